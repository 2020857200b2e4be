#!/usr/bin/env python3
"""A fake of the Google Drive API v3, for the Drive client's tests.

Listens on 127.0.0.1 only, on a free port, prints "PORT <n>" first; HTTPS with
--tls-cert/--tls-key. Stops when its standard input closes.

Every request outside /_test/ is logged. Requests must carry "Authorization: Bearer <token>"
with the accepted token ("tok" until /_test/token changes it), else 401 with Google's error
JSON. Then the next queued answer, when there is one; then the documented routes under
/drive/v3/:
  GET about?fields=user                 the user
  GET files/<id>[?fields=..]            the file ("root" is My Drive's folder); without fields
                                        only kind, id, name and mimeType, as the service does
  GET files/<id>?alt=media              the content; 403 for Google Docs formats
  GET files/<id>/export?mimeType=..     a Doc as DOCX, a form as PDF; other asks 400
  GET files?q='<id>' in parents&fields=..&spaces=drive&corpora=user[&pageToken=..]
                                        My Drive's children, 3 a page, "nextPageToken" while
                                        more follow; a shared drive's folder has none there
  GET files?q='<id>' in parents&..&corpora=drive&driveId=<drive>
      &includeItemsFromAllDrives=true&supportsAllDrives=true
                                        the children of a folder of that shared drive (the
                                        drive's id is its root folder's); without the three
                                        parameters 400, as the service answers
  GET drives[?pageSize=..&pageToken=..]  the account's shared drives, 10 a page unless pageSize
                                        (1 to 100) says otherwise, "nextPageToken" while more
                                        follow; another pageSize answers 400, as the service does
Unknown ids answer 404 "File not found: <id>."; so do the files of a shared drive (its root
folder included) asked for without supportsAllDrives=true, as the service answers.

Fixture tree (root): Docs/ (inner.txt, whose time has no milliseconds), Plan (a Google Doc),
Survey (a Google form), empty.bin (0 bytes), "naïve ☃.txt". Shared drive "Team A" (sd1):
Specs/ (spec.txt), notes.txt, Roadmap (a Google Doc); "Team B" (sd2) is empty.

Control routes: POST /_test/queue (one answer or a list: {"status", "headers", "body" |
"json"}), GET /_test/requests, POST /_test/reset, POST /_test/token, POST /_test/shared-drives
(a count N: the account has N shared drives, "Team A" and "Team B" first, then "Team 3" (sd3) to
"Team N", which are listed only and hold nothing; 2 at the start).
"""

import argparse
import http.server
import json
import re
import threading
import urllib.parse

import fakeserver

PAGE = 3
FOLDER = "application/vnd.google-apps.folder"
DOC = "application/vnd.google-apps.document"
FORM = "application/vnd.google-apps.form"
DOCX = "application/vnd.openxmlformats-officedocument.wordprocessingml.document"
TIME = "2024-01-02T03:04:05.678Z"

FILES = {
    "root": {"name": "My Drive", "mimeType": FOLDER, "parent": None},
    "docs": {"name": "Docs", "mimeType": FOLDER, "parent": "root"},
    "inner": {"name": "inner.txt", "mimeType": "text/plain", "parent": "docs", "content": b"inner",
              "modifiedTime": "2024-01-02T03:04:05Z"},
    "plan": {"name": "Plan", "mimeType": DOC, "parent": "root", "export": {DOCX: b"PK\x03\x04 plan as docx"}},
    "form": {"name": "Survey", "mimeType": FORM, "parent": "root",
             "export": {"application/pdf": b"%PDF-1.4 survey"}},
    "empty": {"name": "empty.bin", "mimeType": "application/octet-stream", "parent": "root", "content": b""},
    "uni": {"name": "na\u00efve \u2603.txt", "mimeType": "text/plain", "parent": "root",
            "content": "\u2603 snow".encode()},
    "sd1": {"name": "Team A", "mimeType": FOLDER, "parent": None, "drive": "sd1"},
    "sd1specs": {"name": "Specs", "mimeType": FOLDER, "parent": "sd1", "drive": "sd1"},
    "sd1spec": {"name": "spec.txt", "mimeType": "text/plain", "parent": "sd1specs", "drive": "sd1",
                "content": b"team spec"},
    "sd1notes": {"name": "notes.txt", "mimeType": "text/plain", "parent": "sd1", "drive": "sd1",
                 "content": b"team notes"},
    "sd1road": {"name": "Roadmap", "mimeType": DOC, "parent": "sd1", "drive": "sd1",
                "export": {DOCX: b"PK\x03\x04 roadmap as docx"}},
    "sd2": {"name": "Team B", "mimeType": FOLDER, "parent": None, "drive": "sd2"},
}


def resource(ident, with_fields):
    f = FILES[ident]
    out = {"kind": "drive#file", "id": "0AFakeRootId" if ident == "root" else ident, "name": f["name"],
           "mimeType": f["mimeType"]}
    if with_fields:
        if "content" in f:
            out["size"] = str(len(f["content"]))
        out["modifiedTime"] = f.get("modifiedTime", TIME)
    return out


def google_error(code, message, reason):
    return {"error": {"code": code, "message": message,
                      "errors": [{"domain": "global", "reason": reason, "message": message}]}}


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
        self.send_answer(status, {"Content-Type": "application/json; charset=UTF-8"}, json.dumps(value).encode())

    def do_GET(self):
        state = self.server.state
        target = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if target.path.startswith("/_test/"):
            return self.control(target.path, body)
        with state.lock:
            state.requests.append({"method": self.command, "path": target.path, "query": target.query,
                                   "headers": [[k, v] for k, v in self.headers.items()]})
            token = state.token
        if self.headers.get("Authorization") != "Bearer " + token:
            return self.send_json(401, {"error": {"code": 401, "status": "UNAUTHENTICATED",
                                                  "message": "Request had invalid authentication credentials."}})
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
        q = dict(urllib.parse.parse_qsl(target.query, keep_blank_values=True))
        self.route(target.path, q)

    do_POST = do_GET

    def route(self, path, q):
        prefix = "/drive/v3/"
        if not path.startswith(prefix):
            return self.send_answer(404, {"Content-Type": "text/html"}, b"<html>Not Found</html>")
        segs = [urllib.parse.unquote(s) for s in path[len(prefix):].split("/")]
        if segs == ["about"]:
            if q.get("fields") != "user":
                return self.send_json(400, google_error(400, "The 'fields' parameter is required.", "required"))
            return self.send_json(200, {"user": {"kind": "drive#user", "displayName": "Ada Lovelace",
                                                 "emailAddress": "ada@example.invalid", "me": True,
                                                 "permissionId": "0123"}})
        if segs == ["drives"]:
            return self.list_drives(q)
        if segs == ["files"]:
            return self.list_files(q)
        if len(segs) in (2, 3) and segs[0] == "files":
            ident = segs[1]
            hidden = ident in FILES and FILES[ident].get("drive") and q.get("supportsAllDrives") != "true"
            if ident not in FILES or (hidden and len(segs) == 2):
                return self.send_json(404, google_error(404, "File not found: %s." % ident, "notFound"))
            f = FILES[ident]
            if len(segs) == 3 and segs[2] == "export":
                data = f.get("export", {}).get(q.get("mimeType"))
                if data is None:
                    return self.send_json(400, google_error(400, "Export only supports Docs Editors files.",
                                                            "fileNotExportable"))
                return self.send_answer(200, {"Content-Type": q["mimeType"]}, data)
            if len(segs) == 2 and q.get("alt") == "media":
                if "content" not in f:
                    return self.send_json(403, google_error(
                        403, "Only files with binary content can be downloaded. Use Export with Docs Editors files.",
                        "fileNotDownloadable"))
                return self.send_answer(200, {"Content-Type": f["mimeType"]}, f["content"])
            if len(segs) == 2:
                return self.send_json(200, resource(ident, bool(q.get("fields"))))
        self.send_json(404, google_error(404, "Not Found", "notFound"))

    def list_files(self, q):
        m = re.fullmatch(r"'([A-Za-z0-9_-]*)' in parents", q.get("q", ""))
        corpora = q.get("corpora")
        if m is None or q.get("spaces") != "drive" or corpora not in ("user", "drive"):
            return self.send_json(400, google_error(400, "Invalid Value", "invalid"))
        drive = None
        if corpora == "drive":
            drive = q.get("driveId")
            if not drive:
                return self.send_json(400, google_error(
                    400, "The driveId parameter must be specified if and only if corpora is set to drive.",
                    "invalid"))
            if q.get("includeItemsFromAllDrives") != "true":
                return self.send_json(400, google_error(
                    400, "The includeItemsFromAllDrives parameter must be set to true when corpora is set to drive.",
                    "invalid"))
            if q.get("supportsAllDrives") != "true":
                return self.send_json(403, google_error(
                    403, "The includeItemsFromAllDrives parameter can only be set to true when supportsAllDrives "
                    "is also set to true.", "invalid"))
            if FILES.get(drive, {}).get("drive") != drive:
                return self.send_json(404, google_error(404, "Shared drive not found: %s" % drive, "notFound"))
        elif "driveId" in q:
            return self.send_json(400, google_error(
                400, "The driveId parameter must be specified if and only if corpora is set to drive.", "invalid"))
        parent = m.group(1)
        if parent not in FILES:
            return self.send_json(404, google_error(404, "File not found: %s." % parent, "notFound"))
        kids = [resource(i, True) for i, f in FILES.items() if f["parent"] == parent and f.get("drive") == drive]
        offset = int(q.get("pageToken") or 0)
        out = {"files": kids[offset:offset + PAGE]}
        if offset + PAGE < len(kids):
            out["nextPageToken"] = str(offset + PAGE)
        self.send_json(200, out)

    def list_drives(self, q):
        size = q.get("pageSize", "10")
        if not size.isdigit() or not 1 <= int(size) <= 100:
            return self.send_json(400, google_error(
                400, "Invalid value '%s'. Values must be within the range: [1, 100]" % size, "invalid"))
        with self.server.state.lock:
            count = self.server.state.shared_drives
        names = {1: "Team A", 2: "Team B"}
        drives = [{"kind": "drive#drive", "id": "sd%d" % n, "name": names.get(n, "Team %d" % n)}
                  for n in range(1, count + 1)]
        offset = int(q.get("pageToken") or 0)
        out = {"kind": "drive#driveList", "drives": drives[offset:offset + int(size)]}
        if offset + int(size) < len(drives):
            out["nextPageToken"] = str(offset + int(size))
        self.send_json(200, out)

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
            elif path == "/_test/shared-drives":
                state.shared_drives = int(body)
        self.send_json(200, {"ok": True})


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.queue = []
        self.requests = []
        self.token = "tok"
        self.shared_drives = 2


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
