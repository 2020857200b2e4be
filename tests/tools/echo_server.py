#!/usr/bin/env python3
"""A small HTTP(S) server for client tests. Listens on 127.0.0.1 only, on a free port, and
prints "PORT <n>" on its first output line. Stop it with SIGTERM.

Routes (the target may also be an absolute URL, so the server can stand in for a proxy):
  /inspect             JSON: what the request looked like (method, headers, body length and hash)
  /set-cookie?c=...    answers with one Set-Cookie header per "c" value
  /bytes?n=N           N bytes of the test pattern (byte i is (i * 31 + (i >> 8)) % 256);
                       with chunked=1 sent chunked, its length not announced
  /echo                the request body back
  /hang                never answers
  /status?code=N&body=TEXT
  /redirect?to=URL     302 to URL
  /multipart           JSON list of the form parts: name, filename, content_type, length, sha256
"""

import argparse
import email.parser
import email.policy
import hashlib
import http.server
import json
import sys
import time
import urllib.parse

import fakeserver


def pattern(start, count):
    return bytes(((i * 31 + (i >> 8)) & 0xFF) for i in range(start, start + count))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_name_arg = ""

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(data), True
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length), False

    def reply(self, code, body, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        target = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(target.query)
        body, chunked = self.read_body()
        route = target.path

        if route == "/inspect":
            info = {
                "name": self.server.name,
                "peer_port": self.client_address[1],
                "method": self.command,
                "target": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "cookie": "; ".join(self.headers.get_all("Cookie") or []),
                "body_length": len(body),
                "body_sha256": hashlib.sha256(body).hexdigest(),
                "chunked": chunked,
                "client_cert": bool(getattr(self.connection, "getpeercert", lambda: None)()),
            }
            self.reply(200, json.dumps(info).encode(), [("Content-Type", "application/json")])
        elif route == "/set-cookie":
            self.reply(200, b"ok", [("Set-Cookie", c) for c in query.get("c", [])])
        elif route == "/bytes":
            n = int(query.get("n", ["0"])[0])
            chunked = query.get("chunked", ["0"])[0] == "1"
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Transfer-Encoding" if chunked else "Content-Length", "chunked" if chunked else str(n))
            self.end_headers()
            sent = 0
            try:
                while sent < n:
                    step = min(65536, n - sent)
                    piece = pattern(sent, step)
                    self.wfile.write(b"%x\r\n%s\r\n" % (step, piece) if chunked else piece)
                    sent += step
                if chunked:
                    self.wfile.write(b"0\r\n\r\n")
            except OSError:
                pass  # the client stopped reading
        elif route == "/echo":
            self.reply(200, body, [("Content-Type", "application/octet-stream")])
        elif route == "/hang":
            while True:
                time.sleep(60)
        elif route == "/status":
            code = int(query.get("code", ["200"])[0])
            self.reply(code, query.get("body", [""])[0].encode())
        elif route == "/redirect":
            self.reply(302, b"", [("Location", query.get("to", ["/"])[0])])
        elif route == "/multipart":
            ctype = self.headers.get("Content-Type", "")
            msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body)
            parts = []
            if msg.is_multipart():
                for part in msg.iter_parts():
                    payload = part.get_payload(decode=True) or b""
                    parts.append({
                        "name": part.get_param("name", header="content-disposition"),
                        "filename": part.get_filename(),
                        "content_type": part.get("Content-Type"),
                        "length": len(payload),
                        "sha256": hashlib.sha256(payload).hexdigest(),
                        "text": payload.decode("latin-1") if len(payload) <= 64 else None,
                        "is_pattern": payload == pattern(0, len(payload)),
                    })
            info = {"content_type": ctype, "parts": parts, "chunked": chunked}
            self.reply(200, json.dumps(info).encode(), [("Content-Type", "application/json")])
        else:
            self.reply(404, b"no such route")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any


class Server(fakeserver.Server):
    def __init__(self, name, tls):
        super().__init__(Handler, tls)
        self.name = name


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--name", default="server")
    fakeserver.add_tls_arguments(ap, client_ca=True)
    args = ap.parse_args()
    fakeserver.start(Server(args.name, fakeserver.tls_context(args)))
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    sys.exit(0)


if __name__ == "__main__":
    main()
