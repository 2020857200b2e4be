#!/usr/bin/env python3
"""A deployment's platform and update store for tests, on 127.0.0.1.

Every path answers what the test configured for it (the query is not part of the match):
GET "/info/deployment?token=..." the platform's deployment configuration, an update manifest,
a bundle download. Unconfigured paths answer 404.

Configuration, over HTTP so that any test can use it:
  POST /_control/routes  {"/info/deployment": {"status": 200, "body": "{...}"},
                          "/bundles/a.szip": {"file": "/path/to/bundle"},
                          "/slow": {"status": 200, "body": "", "delay": 3}}
      adds or replaces routes ("status" defaults to 200; "body" is text, "body_b64" bytes,
      "file" a file read at each request; "headers" extra reply headers, such as
      {"Access-Control-Allow-Origin": "*"} for a page of another origin)
  POST /_control/reset   forgets routes and the request log
  GET  /_control/requests  the request log: [{"method", "path", "query", "headers"}, ...]

Run as a program it prints "PORT <n>" on its first line and serves until standard input is
closed or the process is ended; as a module, FakeDeployment().start() does the same in a thread.
"""
import base64
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class _State:
    def __init__(self):
        self.lock = threading.Lock()
        self.routes = {}
        self.requests = []


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body, content_type="application/octet-stream", headers=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _control(self, path):
        state = self.server.state
        if path == "/_control/requests" and self.command == "GET":
            with state.lock:
                body = json.dumps(state.requests).encode()
            return self._send(200, body, "application/json")
        length = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(length) if length else b""
        if path == "/_control/routes" and self.command == "POST":
            routes = json.loads(data or b"{}")
            with state.lock:
                state.routes.update(routes)
            return self._send(200, b"ok", "text/plain")
        if path == "/_control/reset" and self.command == "POST":
            with state.lock:
                state.routes.clear()
                state.requests.clear()
            return self._send(200, b"ok", "text/plain")
        return self._send(404, b"unknown control", "text/plain")

    def _serve(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/_control/"):
            return self._control(url.path)
        state = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        with state.lock:
            state.requests.append({"method": self.command, "path": url.path, "query": url.query,
                                   "headers": dict(self.headers)})
            route = state.routes.get(url.path)
        if route is None:
            return self._send(404, b"404 page not found\n", "text/plain; charset=utf-8")
        if route.get("delay"):
            time.sleep(float(route["delay"]))
        if "file" in route:
            with open(route["file"], "rb") as f:
                body = f.read()
        elif "body_b64" in route:
            body = base64.b64decode(route["body_b64"])
        else:
            body = route.get("body", "").encode()
        return self._send(int(route.get("status", 200)), body, route.get("content_type", "application/octet-stream"),
                          route.get("headers"))

    do_GET = _serve
    do_POST = _serve
    do_HEAD = _serve


class FakeDeployment:
    def __init__(self, port=0):
        self.httpd = ThreadingHTTPServer(("127.0.0.1", port), _Handler)
        self.httpd.daemon_threads = True
        self.httpd.state = _State()
        self.port = self.httpd.server_address[1]
        self.base_url = "http://127.0.0.1:%d" % self.port
        self.thread = None

    def start(self):
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def set_routes(self, routes):
        with self.httpd.state.lock:
            self.httpd.state.routes.update(routes)

    def reset(self):
        with self.httpd.state.lock:
            self.httpd.state.routes.clear()
            self.httpd.state.requests.clear()

    def requests(self):
        with self.httpd.state.lock:
            return list(self.httpd.state.requests)


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    fake = FakeDeployment(port).start()
    print("PORT %d" % fake.port, flush=True)
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    fake.stop()


if __name__ == "__main__":
    main()
