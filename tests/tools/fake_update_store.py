#!/usr/bin/env python3
"""A loopback web server standing in for an update store and for outside pages the launcher
fetches. Listens on 127.0.0.1 only, on a free port, and prints "PORT <n>" as its first line;
ends when its standard input closes or on SIGTERM.

  --root DIR             GET /<path> serves DIR/<path> (404 "not found" when absent)
  /zeros?n=N             N zero bytes, sent as they are made, without a length
  /status?code=N&body=T  status N with the body T
  /where?...             "WHERE:" and the request target as it arrived, in hex
"""

import argparse
import http.server
import os
import signal
import sys
import threading
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = None

    def log_message(self, *args):
        pass

    def reply(self, code, body, length=True):
        self.send_response(code)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Store", "yes")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(url.query)
        if url.path == "/zeros":
            n = int(q.get("n", ["0"])[0])
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            block = b"\0" * (1 << 20)
            try:
                while n > 0:
                    self.wfile.write(block[:min(n, len(block))])
                    n -= min(n, len(block))
            except OSError:
                pass
            self.close_connection = True
            return
        if url.path == "/where":
            self.reply(200, b"WHERE:" + self.path.encode("latin-1").hex().encode())
            return
        if url.path == "/status":
            self.reply(int(q.get("code", ["200"])[0]), q.get("body", [""])[0].encode())
            return
        path = os.path.normpath(urllib.parse.unquote(url.path)).lstrip("/")
        full = os.path.join(self.root or "/nonexistent", path)
        if self.root and not path.startswith("..") and os.path.isfile(full):
            with open(full, "rb") as f:
                self.reply(200, f.read())
        else:
            self.reply(404, b"not found")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root")
    args = ap.parse_args()
    Handler.root = args.root
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    signal.signal(signal.SIGTERM, lambda *a: os._exit(0))
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
