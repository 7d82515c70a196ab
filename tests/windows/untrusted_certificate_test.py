#!/usr/bin/env python3
"""The Windows program refuses a server whose certificate no authority it trusts has signed.

Under Wine, curl with the system's TLS and no certificate bundle of its own accepted such a
server; the launcher therefore always hands curl the bundle built into it. A loopback HTTPS
server with a fresh self-signed certificate serves the remote manifest: the program must open
the connection, refuse the handshake, and so never send its request.

    untrusted_certificate_test.py LAUNCHER_EXE

Runs under the Wine server the caller started (WINEPREFIX in the environment).
"""

import os
import pathlib
import socket
import ssl
import subprocess
import sys
import tempfile
import threading


# The default local manifest the launcher ships; the remote one it names is replaced below.
LOCAL_MANIFEST = pathlib.Path(__file__).resolve().parents[2] / "ui" / "manifest.local.json"


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


class SelfSignedServer:
    """Counts the connections it accepts and the HTTP requests that get through the handshake."""

    def __init__(self, work):
        certificate, key = work / "cert.pem", work / "key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", str(key), "-out", str(certificate)],
                       check=True, capture_output=True)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(certificate, key)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.5)
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        self.requests = 0
        self.stopping = False
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        while not self.stopping:
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            self.connections += 1
            connection.settimeout(10)
            try:
                with self.context.wrap_socket(connection, server_side=True) as tls:
                    if tls.recv(4096):
                        self.requests += 1
                        body = b'{"channelLabel":"Untrusted","releases":[]}'
                        tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                    b"Content-Length: " + str(len(body)).encode() +
                                    b"\r\nConnection: close\r\n\r\n" + body)
            except (ssl.SSLError, OSError):
                pass  # the refused handshake this test expects

    def close(self):
        self.stopping = True
        self.thread.join()
        self.listener.close()


def main():
    program = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="brackwen-untrusted-") as temp:
        work = pathlib.Path(temp)
        server = SelfSignedServer(work)
        try:
            env = dict(os.environ)
            env.pop("BRACKWEN_LAUNCHER_OFFLINE", None)
            env.update({
                "BRACKWEN_INSTALL_ROOT": windows_path(work / "root"),
                "BRACKWEN_LAUNCHER_MANIFEST": windows_path(LOCAL_MANIFEST),
                "BRACKWEN_LAUNCHER_REMOTE_MANIFEST": f"https://127.0.0.1:{server.port}/a.json",
                "no_proxy": "*",
            })
            result = subprocess.run(["wine", program, "invoke", "launcher_manifest"], env=env,
                                    text=True, stdin=subprocess.DEVNULL, capture_output=True,
                                    timeout=180)
        finally:
            server.close()
        if server.connections == 0:
            raise AssertionError(f"the program never connected: {result.stderr!r}")
        if server.requests != 0:
            raise AssertionError("the program sent its request to a server it cannot trust")
    return 0


if __name__ == "__main__":
    sys.exit(main())
