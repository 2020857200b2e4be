#!/usr/bin/env python3
"""A fake of the Dropbox API v2 (the RPC host and the content host on one port), for the
Dropbox client's tests.

Listens on 127.0.0.1 only, on a free port, prints "PORT <n>" first; HTTPS with
--tls-cert/--tls-key. Stops when its standard input closes.

Every request outside /_test/ is logged. Requests must carry "Authorization: Bearer <token>"
with the accepted token ("tok" until /_test/token changes it), else 401 with Dropbox's error
JSON. Then the next queued answer, when there is one; then the documented routes:
  POST /2/users/get_current_account   the account (body "null" or empty)
  POST /2/files/get_metadata          {"path"}: a file, a folder, a deleted entry ("/gone.txt")
                                      or 409 path/not_found
  POST /2/files/list_folder           {"path"}: at most 2 entries a page, "cursor", "has_more"
  POST /2/files/list_folder/continue  {"cursor"}
  POST /2/files/download              the path in the "Dropbox-API-Arg" header (JSON, ASCII with
                                      \\u escapes); the content, its metadata in
                                      "Dropbox-API-Result"

Fixture tree: /a/b/c, /c, /empty.txt (0 bytes), /é/☃/😀.txt, /pages with five files, /gone.txt
(deleted).

Control routes: POST /_test/queue (one answer or a list: {"status", "headers", "body" |
"json"}), GET /_test/requests, POST /_test/reset, POST /_test/token (the body is the new
accepted token).
"""

import argparse
import http.server
import json
import threading
import urllib.parse

import fakeserver

PAGE = 2
MODIFIED = "2024-01-02T03:04:05Z"

FILES = {
    "/a/b/c": b"hello c",
    "/c": b"top c",
    "/empty.txt": b"",
    "/\u00e9/\u2603/\U0001F600.txt": "snow\u2603".encode(),
    "/pages/1": b"1", "/pages/2": b"2", "/pages/3": b"3", "/pages/4": b"4", "/pages/5": b"5",
}
FOLDERS = ["", "/a", "/a/b", "/\u00e9", "/\u00e9/\u2603", "/pages"]
DELETED = ["/gone.txt"]


def metadata(path):
    name = path.rsplit("/", 1)[1]
    if path in FILES:
        return {".tag": "file", "name": name, "id": "id:" + path, "path_lower": path.lower(),
                "path_display": path, "client_modified": MODIFIED, "server_modified": MODIFIED,
                "rev": "0123456789abcdef", "size": len(FILES[path]), "content_hash": "0" * 64}
    if path in FOLDERS:
        return {".tag": "folder", "name": name, "id": "id:" + path, "path_lower": path.lower(),
                "path_display": path}
    if path in DELETED:
        return {".tag": "deleted", "name": name, "path_lower": path.lower(), "path_display": path}
    return None


def children(folder):
    out = []
    for p in list(FOLDERS) + list(FILES):
        if p and p.rsplit("/", 1)[0] == folder:
            out.append(metadata(p))
    return sorted(out, key=lambda m: m["name"])


def error(summary, tag, inner):
    return {"error_summary": summary, "error": {".tag": tag, tag: {".tag": inner}}}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_answer(self, status, headers, body):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_json(self, status, value):
        self.send_answer(status, {"Content-Type": "application/json"}, json.dumps(value).encode())

    def do_POST(self):
        state = self.server.state
        path = urllib.parse.urlsplit(self.path).path
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if path.startswith("/_test/"):
            return self.control(path, body)
        with state.lock:
            state.requests.append({"method": self.command, "path": path,
                                   "headers": [[k, v] for k, v in self.headers.items()],
                                   "body": body.decode("latin-1")})
            token = state.token
        if self.headers.get("Authorization") != "Bearer " + token:
            return self.send_json(401, {"error_summary": "invalid_access_token/...",
                                        "error": {".tag": "invalid_access_token"}})
        with state.lock:
            queued = state.queue.pop(0) if state.queue else None
        if queued is not None:
            headers = dict(queued.get("headers") or {})
            if "json" in queued:
                headers.setdefault("Content-Type", "application/json")
                data = json.dumps(queued["json"]).encode()
            else:
                data = queued.get("body", "").encode("latin-1")
            return self.send_answer(int(queued.get("status", 200)), headers, data)
        try:
            self.route(path, body)
        except (ValueError, KeyError, TypeError) as e:
            self.send_answer(400, {"Content-Type": "text/plain"}, ("Error in call: %s" % e).encode())

    do_GET = do_POST

    def route(self, path, body):
        if path == "/2/users/get_current_account":
            return self.send_json(200, {"account_id": "dbid:AAH4f99T0taONIb-OurWxbNQ6ywGRopQngc",
                                        "name": {"given_name": "Ada", "surname": "Lovelace",
                                                 "familiar_name": "Ada", "display_name": "Ada Lovelace",
                                                 "abbreviated_name": "AL"},
                                        "email": "ada@example.invalid", "email_verified": True,
                                        "disabled": False, "country": "GB", "locale": "en"})
        if path == "/2/files/get_metadata":
            p = json.loads(body)["path"]
            m = metadata(p) if p else None
            if m is None:
                return self.send_json(409, error("path/not_found/..", "path", "not_found"))
            return self.send_json(200, m)
        if path == "/2/files/list_folder":
            p = json.loads(body)["path"]
            if p not in FOLDERS:
                return self.send_json(409, error("path/not_found/..", "path", "not_found"))
            return self.page(p, 0)
        if path == "/2/files/list_folder/continue":
            cursor = json.loads(body)["cursor"]
            folder, _, offset = cursor.rpartition("@")
            if folder not in FOLDERS or not offset.isdigit():
                return self.send_json(409, error("reset/..", "reset", "reset"))
            return self.page(folder, int(offset))
        if path == "/2/files/download":
            p = json.loads(self.headers.get("Dropbox-API-Arg", "{}"))["path"]
            if p not in FILES:
                return self.send_json(409, error("path/not_found/..", "path", "not_found"))
            return self.send_answer(200, {"Content-Type": "application/octet-stream",
                                          "Dropbox-API-Result": json.dumps(metadata(p))}, FILES[p])
        self.send_answer(404, {"Content-Type": "text/plain"}, b"Unknown API function")

    def page(self, folder, offset):
        entries = children(folder)
        more = offset + PAGE < len(entries)
        self.send_json(200, {"entries": entries[offset:offset + PAGE], "cursor": "%s@%d" % (folder, offset + PAGE),
                             "has_more": more})

    def control(self, path, body):
        state = self.server.state
        with state.lock:
            if path == "/_test/queue":
                value = json.loads(body or b"[]")
                state.queue.extend(value if isinstance(value, list) else [value])
            elif path == "/_test/requests":
                log = list(state.requests)
                return self.send_json(200, log)
            elif path == "/_test/reset":
                state.requests.clear()
                state.queue.clear()
            elif path == "/_test/token":
                state.token = body.decode()
        self.send_json(200, {"ok": True})


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.queue = []
        self.requests = []
        self.token = "tok"


class Server(fakeserver.Server):
    def __init__(self, tls):
        super().__init__(Handler, tls)
        self.state = State()


def main():
    ap = argparse.ArgumentParser()
    fakeserver.add_tls_arguments(ap)
    fakeserver.serve_until_stdin_closes(Server(fakeserver.tls_context(ap.parse_args())))


if __name__ == "__main__":
    main()
