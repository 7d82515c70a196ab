#!/usr/bin/env python3
"""Serves one directory on 127.0.0.1 with single byte ranges, as a package host does.

    range_server.py DIRECTORY PORT LOG [--no-ranges] [--rate MB/s]

Answers "Range: bytes=A-B" / "bytes=A-" / "bytes=-N" with 206 and a Content-Range (unless
--no-ranges, which sends every file whole), honours If-Range against its strong ETag, and
appends one line per request to LOG: the Range header ("-" when none) and the body bytes sent.
With --rate, all bodies together go out no faster than that many megabytes (10^6 bytes) per
second, as through one link of that speed.
"""

import http.server
import os
import re
import sys
import threading
import time

DIRECTORY, PORT, LOG = sys.argv[1], int(sys.argv[2]), sys.argv[3]
RANGES = "--no-ranges" not in sys.argv[4:]
RATE = float(sys.argv[sys.argv.index("--rate") + 1]) * 1e6 if "--rate" in sys.argv[4:] else 0.0
log_lock = threading.Lock()


class Link:
    """A link shared by every response: each piece waits for its turn at RATE bytes a second."""

    def __init__(self, rate):
        self.rate = rate
        self.lock = threading.Lock()
        self.free_at = 0.0

    def send(self, length):
        if not self.rate:
            return
        with self.lock:
            self.free_at = max(time.monotonic(), self.free_at) + length / self.rate
            done_at = self.free_at
        delay = done_at - time.monotonic()
        if delay > 0:
            time.sleep(delay)


link = Link(RATE)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = os.path.join(DIRECTORY, self.path.split("?")[0].lstrip("/"))
        if not os.path.isfile(path):
            self.send_error(404)
            return
        size = os.path.getsize(path)
        stat = os.stat(path)
        etag = f'"{stat.st_ino:x}-{stat.st_size:x}-{stat.st_mtime_ns:x}"'
        asked = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        first, last, status = 0, size - 1, 200
        match = re.fullmatch(r"bytes=(\d*)-(\d*)", asked or "")
        if RANGES and match and (if_range is None or if_range == etag):
            if match.group(1):
                first = int(match.group(1))
                last = min(int(match.group(2)), size - 1) if match.group(2) else size - 1
            else:
                first = max(0, size - int(match.group(2)))
            if first > last:
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = 206
        self.send_response(status)
        self.send_header("ETag", etag)
        self.send_header("Accept-Ranges", "bytes" if RANGES else "none")
        self.send_header("Content-Length", str(last - first + 1))
        if status == 206:
            self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
        self.end_headers()
        sent = 0
        with open(path, "rb") as f:
            f.seek(first)
            left = last - first + 1
            try:
                while left:
                    piece = f.read(min(left, 1 << 20))
                    link.send(len(piece))
                    self.wfile.write(piece)
                    sent += len(piece)
                    left -= len(piece)
            finally:
                with log_lock, open(LOG, "a") as log:
                    log.write(f"{asked or '-'} {sent}\n")


http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
