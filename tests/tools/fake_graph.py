#!/usr/bin/env python3
"""A fake of the OneDrive part of Microsoft Graph v1.0 for the OneDrive client's tests.

Listens on 127.0.0.1 only, on a free port, prints "PORT <n>" on its first output line and
stops when its standard input closes. HTTPS with --tls-cert/--tls-key (a certificate for
127.0.0.1 and localhost, as tests/tools/test-ca makes), else plain HTTP.

Graph routes, under /v1.0/ (the drive form me/drives/{drive}/... works wherever me/drive/...
does, for the drives "drive-1" and "drive-2"):
  GET    me                                   the signed-in user (keys in odd letter case)
  GET    me/drive | me/drives/{d} | me/drives  the default drive, one drive, the drive list
  GET    me/drive/root/children | me/drive/items/{id}/children
                                              two children a page: "@odata.count", "@odata.nextLink"
  GET    me/drive/special/{name}[/children]   "documents" is the folder "folder-1"
  GET    me/drive/root/search(q='...') | me/drive/search(q='...')   names containing the text
  GET    me/drive/items/{id}                  the item; files carry a download address on
                                              https://localhost:<port>/download/{id}
  POST   me/drive/items/{id}/children         new folder: the body must hold "folder": {}
  PATCH  me/drive/items/{id}                  move ("parentReference") or rename ("name")
  DELETE me/drive/items/{id}                  204
  POST   me/drive/items/{id}/copy             202, a Location under /test-onedrive-api, no body
  POST   me/drive/items/{id}/createLink       a new sharing permission
  GET    me/drive/items/{id}/permissions      {"value": [...]}
  DELETE me/drive/items/{id}/permissions/{p}  204
  PUT    me/drive/items/{parent}:/{name}:/content?...   simple upload (type from Content-Type)
  PUT    me/drive/items/{id}/content                   replacement
  POST   me/drive/items/{parent}:/{name}:/createUploadSession
                                              an upload address on https://localhost:<port>/upload/
Other routes:
  GET /test-onedrive-api/monitor/{job} and GET /v1.0/monitor/{job}   the copy job's state
  PUT /upload/{session}   one chunk: its Content-Range must start at the bytes received so far
                          and match the body's length and the total; 202 with
                          "nextExpectedRanges" until the last, then 201 with the item
  GET /download/{id}      the file's bytes (the item "lost" points at /download/missing: 404)
Outside the root's tree: the folder "paged" with five files (three pages) and the file "lost".
Every item carries "lastModifiedDateTime" 2024-01-02T03:04:05Z.
Missing items answer 404 {"error": {"code": "itemNotFound", "message": "Item not found",
"innerError": {"date", "request-id", "client-request-id"}}}.

Test routes (not logged):
  POST /_test/reset      the fixture tree again; forgets log, scripts and settings
  GET  /_test/requests   every request so far: method, target, authorization, content type,
                         content range, body (text when short, else its length and SHA-256)
  POST /_test/script     {"path", "method"?, "status", "headers"?, "body"?}: from now on a
                         request for that path (without query) gets this answer, in place
                         of any earlier script for the same path and method
  POST /_test/config     {"omitFinalId": true} leaves the id out of a session's last answer
  GET  /_test/items      every item: id, name, parent, size, SHA-256 of the content
"""

import argparse
import hashlib
import http.server
import json
import os
import re
import threading
import urllib.parse

import fakeserver

PNG = b"\x89PNG\r\n\x1a\n" + b"\x00" * 24
DRIVES = ("drive-1", "drive-2")
PAGE = 2


def fixture_items():
    def file(id_, name, parent, content, mime):
        return {"id": id_, "name": name, "parent": parent, "kind": "file", "content": content, "mime": mime}

    def folder(id_, name, parent):
        return {"id": id_, "name": name, "parent": parent, "kind": "folder"}

    items = [
        folder("root", "root", None),
        folder("folder-1", "Documents", "root"),
        file("file-1", "hello.txt", "root", b"hello world\n", "text/plain"),
        file("odd/id", "odd name's.txt", "root", b"odd\n", "text/plain"),
        file("img-1", "pixel.png", "folder-1", PNG, "image/png"),
        # Outside the root's tree, so that the listings above stay as they are.
        folder("paged", "Paged", None),
        file("lost", "lost.txt", None, b"never served\n", "text/plain"),
    ] + [file("paged-%d" % n, "p%d.txt" % n, "paged", b"%d" % n, "text/plain") for n in range(1, 6)]
    return {i["id"]: i for i in items}


class GraphError(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


def not_found():
    return GraphError(404, "itemNotFound", "Item not found")


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.items = fixture_items()
        self.log = []
        self.scripts = []
        self.config = {}
        self.sessions = {}
        self.jobs = {}
        self.permissions = {}
        self.counter = 0

    def next_id(self, prefix):
        self.counter += 1
        return "%s-%d" % (prefix, self.counter)


STATE = State()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    # ---- plumbing ----

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def reply(self, status, body=b"", headers=()):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            headers = list(headers) + [("Content-Type", "application/json")]
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def error_reply(self, err):
        body = {"error": {"code": err.code, "message": err.message,
                          "innerError": {"date": "2026-12-15T08:00:00", "request-id": "req-1",
                                         "client-request-id": "creq-1"}}}
        self.reply(err.status, body)

    def host(self):
        return "localhost:%d" % self.server.server_address[1]

    def log_request_entry(self, body):
        entry = {
            "method": self.command,
            "target": self.path,
            "authorization": self.headers.get("Authorization"),
            "contentType": self.headers.get("Content-Type"),
            "contentRange": self.headers.get("Content-Range"),
            "bodyLength": len(body),
            "bodySha256": hashlib.sha256(body).hexdigest(),
        }
        if len(body) <= 4096:
            entry["body"] = body.decode("utf-8", "replace")
        with STATE.lock:
            STATE.log.append(entry)

    def handle_any(self):
        path, _, query = self.path.partition("?")
        body = self.read_body()
        if path.startswith("/_test/"):
            return self.control(path, body)
        self.log_request_entry(body)
        with STATE.lock:
            script = next((s for s in STATE.scripts
                           if s["path"] == path and s.get("method", self.command) == self.command), None)
        if script is not None:
            return self.reply(script["status"], script.get("body", "").encode(),
                              [tuple(h) for h in script.get("headers", {}).items()])
        try:
            with STATE.lock:
                status, out, headers = self.route(path, query, body)
            self.reply(status, out, headers)
        except GraphError as e:
            self.error_reply(e)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any

    def control(self, path, body):
        with STATE.lock:
            if path == "/_test/reset":
                STATE.reset()
                return self.reply(200, {})
            if path == "/_test/requests":
                return self.reply(200, list(STATE.log))
            if path == "/_test/script":
                script = json.loads(body)
                STATE.scripts = [s for s in STATE.scripts
                                 if (s["path"], s.get("method")) != (script["path"], script.get("method"))]
                STATE.scripts.append(script)
                return self.reply(200, {})
            if path == "/_test/config":
                STATE.config.update(json.loads(body))
                return self.reply(200, {})
            if path == "/_test/items":
                out = []
                for i in STATE.items.values():
                    content = i.get("content", b"")
                    out.append({"id": i["id"], "name": i["name"], "parent": i["parent"], "kind": i["kind"],
                                "size": len(content), "sha256": hashlib.sha256(content).hexdigest()})
                return self.reply(200, out)
        return self.reply(404, b"no such test route")

    # ---- records ----

    def item_json(self, item, with_id=True):
        out = {"name": item["name"], "lastModifiedDateTime": "2024-01-02T03:04:05Z", "webUrl": "https://onedrive.test/" + urllib.parse.quote(item["id"], safe="")}
        if with_id:
            out["id"] = item["id"]
        if item["parent"] is not None:
            out["parentReference"] = {"id": item["parent"], "driveId": "drive-1", "path": "/drive/root:"}
        if item["kind"] == "file":
            out["size"] = len(item["content"])
            out["file"] = {"mimeType": item["mime"], "hashes": {}}
            out["@microsoft.graph.downloadUrl"] = "https://%s/download/%s" % (
                self.host(), "missing" if item["id"] == "lost" else urllib.parse.quote(item["id"], safe=""))
        else:
            out["size"] = sum(len(c.get("content", b"")) for c in self.children(item["id"]))
            out["folder"] = {"childCount": len(self.children(item["id"]))}
        return out

    def drive_json(self, drive_id):
        return {"id": drive_id, "driveType": "personal",
                "owner": {"user": {"id": "user-1", "displayName": "Test User"}},
                "quota": {"used": 100, "deleted": 0, "remaining": 900, "total": 1000, "state": "normal"}}

    def children(self, folder_id):
        return [i for i in STATE.items.values() if i["parent"] == folder_id]

    def item(self, item_id):
        item = STATE.items.get(item_id)
        if item is None:
            raise not_found()
        return item

    def folder(self, item_id):
        item = self.item(item_id)
        if item["kind"] != "folder":
            raise GraphError(400, "invalidRequest", "Item is not a folder")
        return item

    def free_name(self, parent, name):
        taken = {c["name"] for c in self.children(parent)}
        if name not in taken:
            return name
        stem, dot, ext = name.rpartition(".")
        if not dot:
            stem, ext = name, ""
        n = 1
        while True:
            candidate = "%s %d%s" % (stem, n, "." + ext if ext else "")
            if candidate not in taken:
                return candidate
            n += 1

    def listing(self, folder_id, query, path):
        kids = sorted(self.children(self.folder(folder_id)["id"]), key=lambda i: i["name"])
        skip = int(urllib.parse.parse_qs(query).get("$skiptoken", ["0"])[0])
        page = kids[skip:skip + PAGE]
        out = {"@odata.context": "https://%s/v1.0/$metadata#items" % self.host(),
               "@odata.count": len(kids), "value": [self.item_json(i) for i in page]}
        if skip + PAGE < len(kids):
            out["@odata.nextLink"] = "https://127.0.0.1:%d%s?$skiptoken=%d" % (
                self.server.server_address[1], path, skip + PAGE)
        return out

    # ---- routes ----

    def route(self, path, query, body):
        m = re.fullmatch(r"/(?:test-onedrive-api|v1\.0)/monitor/([^/]+)", path)
        if m:
            job = STATE.jobs.get(m.group(1))
            if job is None:
                raise not_found()
            return 200, job, ()
        m = re.fullmatch(r"/upload/([^/]+)", path)
        if m and self.command == "PUT":
            return self.upload_chunk(m.group(1), body)
        m = re.fullmatch(r"/download/([^/]+)", path)
        if m and self.command == "GET":
            item = self.item(urllib.parse.unquote(m.group(1)))
            return 200, item.get("content", b""), [("Content-Type", "application/octet-stream")]
        if not path.startswith("/v1.0/"):
            raise GraphError(404, "invalidRequest", "Invalid API or resource")
        raw = path[len("/v1.0/"):].split("/")
        segs = [urllib.parse.unquote(s) for s in raw]
        if segs == ["me"] and self.command == "GET":
            return 200, {"@odata.context": "x", "ID": "user-1", "DisplayName": "Test User",
                         "MAIL": "test@example.test"}, ()
        if segs == ["me", "drive"] and self.command == "GET":
            return 200, self.drive_json("drive-1"), ()
        if segs == ["me", "drives"] and self.command == "GET":
            return 200, {"@odata.context": "x", "value": [self.drive_json(d) for d in DRIVES]}, ()
        if len(segs) >= 3 and segs[:2] == ["me", "drives"]:
            if segs[2] not in DRIVES:
                raise GraphError(404, "itemNotFound", "Drive not found")
            if len(segs) == 3 and self.command == "GET":
                return 200, self.drive_json(segs[2]), ()
            rest, raw_rest = segs[3:], raw[3:]
        elif len(segs) >= 3 and segs[:2] == ["me", "drive"]:
            rest, raw_rest = segs[2:], raw[2:]
        else:
            raise GraphError(400, "invalidRequest", "Invalid request")
        return self.drive_route(rest, raw_rest, query, body, path)

    def drive_route(self, rest, raw, query, body, path):
        cmd = self.command
        if rest == ["root", "children"] and cmd == "GET":
            return 200, self.listing("root", query, path), ()
        if len(rest) in (1, 2) and rest[-1].startswith("search(") and cmd == "GET":
            if len(rest) == 2 and rest[0] != "root":
                raise GraphError(400, "invalidRequest", "Invalid request")
            m = re.fullmatch(r"search\(q='(.*)'\)", rest[-1], re.S)
            if m is None:
                raise GraphError(400, "invalidRequest", "Bad search")
            text = m.group(1).replace("''", "'").lower()
            found = [self.item_json(i) for i in STATE.items.values()
                     if i["id"] != "root" and text in i["name"].lower()]
            return 200, {"@odata.context": "x", "value": found}, ()
        if len(rest) >= 2 and rest[0] == "special":
            if rest[1] != "documents":
                raise not_found()
            if len(rest) == 2 and cmd == "GET":
                return 200, self.item_json(self.item("folder-1")), ()
            if rest[2:] == ["children"] and cmd == "GET":
                return 200, self.listing("folder-1", query, path), ()
        if len(rest) < 2 or rest[0] != "items":
            raise GraphError(400, "invalidRequest", "Invalid request")
        if len(rest) == 4 and raw[1].endswith(":") and raw[2].endswith(":"):
            parent = self.folder(rest[1][:-1])
            name = rest[2][:-1]
            if rest[3] == "content" and cmd == "PUT":
                return self.simple_upload(parent, name, query, body)
            if rest[3] == "createUploadSession" and cmd == "POST":
                return self.create_session(parent, name, body)
        item_id, tail = rest[1], rest[2:]
        if not tail:
            item = self.item(item_id)
            if cmd == "GET":
                return 200, self.item_json(item), ()
            if cmd == "DELETE":
                del STATE.items[item_id]
                return 204, b"", ()
            if cmd == "PATCH":
                req = json.loads(body)
                if "parentReference" in req:
                    item["parent"] = self.folder(req["parentReference"]["id"])["id"]
                if req.get("name"):
                    item["name"] = req["name"]
                return 200, self.item_json(item), ()
        if tail == ["children"]:
            parent = self.folder(item_id)
            if cmd == "GET":
                return 200, self.listing(parent["id"], query, path), ()
            if cmd == "POST":
                req = json.loads(body)
                if req.get("folder") != {} or not req.get("name"):
                    raise GraphError(400, "invalidRequest", "A folder facet and a name are required")
                name = req["name"]
                if req.get("@microsoft.graph.conflictBehavior") == "rename":
                    name = self.free_name(parent["id"], name)
                new = {"id": STATE.next_id("folder"), "name": name, "parent": parent["id"], "kind": "folder"}
                STATE.items[new["id"]] = new
                return 201, self.item_json(new), ()
        if tail == ["copy"] and cmd == "POST":
            source = self.item(item_id)
            req = json.loads(body)
            dest = self.folder(req["parentReference"]["id"])
            new = dict(source, id=STATE.next_id("copy"), name=req.get("name") or source["name"], parent=dest["id"])
            STATE.items[new["id"]] = new
            job = STATE.next_id("job")
            STATE.jobs[job] = {"operation": "ItemCopy", "percentageCompleted": 100.0, "resourceId": new["id"],
                               "status": "completed"}
            return 202, b"", [("Location", "/test-onedrive-api/monitor/" + job)]
        if tail == ["content"] and cmd == "PUT":
            item = self.item(item_id)
            if item["kind"] != "file":
                raise GraphError(400, "invalidRequest", "Not a file")
            item["content"] = body
            return 200, self.item_json(item), ()
        if tail == ["createLink"] and cmd == "POST":
            self.item(item_id)
            req = json.loads(body)
            perm = {"id": STATE.next_id("perm"), "roles": ["write" if req.get("type") == "edit" else "read"],
                    "link": {"type": req.get("type"), "scope": req.get("scope"),
                             "webUrl": "https://onedrive.test/s/%d" % STATE.counter}}
            STATE.permissions.setdefault(item_id, []).append(perm)
            return 201, perm, ()
        if tail == ["permissions"] and cmd == "GET":
            self.item(item_id)
            owner = {"id": "owner", "roles": ["owner"],
                     "grantedTo": {"user": {"id": "user-1", "displayName": "Test User"}}}
            return 200, {"value": [owner] + STATE.permissions.get(item_id, [])}, ()
        if len(tail) == 2 and tail[0] == "permissions" and cmd == "DELETE":
            perms = STATE.permissions.get(item_id, [])
            kept = [p for p in perms if p["id"] != tail[1]]
            if len(kept) == len(perms):
                raise not_found()
            STATE.permissions[item_id] = kept
            return 204, b"", ()
        raise GraphError(400, "invalidRequest", "Invalid request")

    def simple_upload(self, parent, name, query, body):
        if urllib.parse.parse_qs(query).get("@microsoft.graph.conflictBehavior") != ["rename"]:
            raise GraphError(400, "invalidRequest", "conflictBehavior=rename expected")
        new = {"id": STATE.next_id("file"), "name": self.free_name(parent["id"], name), "parent": parent["id"],
               "kind": "file", "content": body,
               "mime": self.headers.get("Content-Type") or "application/octet-stream"}
        STATE.items[new["id"]] = new
        return 201, self.item_json(new), ()

    def create_session(self, parent, name, body):
        req = json.loads(body)
        if req.get("item", {}).get("@microsoft.graph.conflictBehavior") != "rename":
            raise GraphError(400, "invalidRequest", "conflictBehavior rename expected")
        sid = STATE.next_id("session")
        STATE.sessions[sid] = {"parent": parent["id"], "name": name, "total": None, "data": bytearray()}
        return 200, {"uploadUrl": "https://%s/upload/%s" % (self.host(), sid),
                     "expirationDateTime": "2030-01-01T00:00:00Z"}, ()

    def upload_chunk(self, sid, body):
        session = STATE.sessions.get(sid)
        if session is None:
            raise GraphError(404, "itemNotFound", "Upload session not found")
        m = re.fullmatch(r"bytes (\d+)-(\d+)/(\d+)", self.headers.get("Content-Range") or "")
        if m is None:
            raise GraphError(400, "invalidRequest", "Content-Range missing or malformed")
        first, last, total = (int(g) for g in m.groups())
        have = len(session["data"])
        if session["total"] is None:
            session["total"] = total
        if (first != have or last - first + 1 != len(body) or total != session["total"] or last >= total):
            raise GraphError(416, "invalidRange", "Expected range %d- of %d" % (have, session["total"]))
        session["data"] += body
        if len(session["data"]) < total:
            return 202, {"expirationDateTime": "2030-01-01T00:00:00Z",
                         "nextExpectedRanges": ["%d-" % len(session["data"])]}, ()
        new = {"id": STATE.next_id("file"), "name": self.free_name(session["parent"], session["name"]),
               "parent": session["parent"], "kind": "file", "content": bytes(session["data"]),
               "mime": "application/octet-stream"}
        STATE.items[new["id"]] = new
        del STATE.sessions[sid]
        return 201, self.item_json(new, with_id=not STATE.config.get("omitFinalId")), ()


class Server(fakeserver.Server):
    def __init__(self, tls):
        super().__init__(Handler, tls)


def main():
    ap = argparse.ArgumentParser()
    fakeserver.add_tls_arguments(ap)
    fakeserver.serve_until_stdin_closes(Server(fakeserver.tls_context(ap.parse_args())))
    os._exit(0)


if __name__ == "__main__":
    main()
