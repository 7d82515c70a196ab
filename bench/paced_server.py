#!/usr/bin/env python3
"""Serves a directory on 127.0.0.1 like `python3 -m http.server`, optionally at a fixed rate.

    paced_server.py DIRECTORY PORT [MEGABYTES_PER_SECOND]

Without a rate (or with 0) bodies go out as fast as the loopback takes them. With one, every
response body is sent in 1 MB pieces, each held back until the body's average would stay at
or below that many megabytes (10^6 bytes) per second, the way a real link caps a download.
"""

import functools
import http.server
import sys
import time

PIECE = 1 << 20


class Handler(http.server.SimpleHTTPRequestHandler):
    rate = 0.0

    def copyfile(self, source, outputfile):
        start = time.monotonic()
        sent = 0
        while True:
            piece = source.read(PIECE)
            if not piece:
                return
            outputfile.write(piece)
            sent += len(piece)
            if self.rate:
                ahead = sent / self.rate - (time.monotonic() - start)
                if ahead > 0:
                    time.sleep(ahead)

    def log_message(self, format, *args):
        pass


def main():
    directory, port = sys.argv[1], int(sys.argv[2])
    Handler.rate = float(sys.argv[3]) * 1e6 if len(sys.argv) > 3 else 0.0
    handler = functools.partial(Handler, directory=directory)
    with http.server.ThreadingHTTPServer(("127.0.0.1", port), handler) as server:
        server.serve_forever()


if __name__ == "__main__":
    main()
