#!/usr/bin/env python3
"""A fake of the platform's REST and WebSocket API for client tests.

Listens on 127.0.0.1 only, on a free port, and prints "PORT <n>" on its first output line.
Plain HTTP by default; HTTPS with --tls-cert/--tls-key. Stop it with SIGTERM.

Platform routes:
  POST /session/new           {"userEmail", "machineID"?}  -> a login challenge for a user
  POST /session/new/vm        {"vmID"}                     -> a login challenge for a VM
  POST /session/response      the signed challenge response -> {"sessionInfo", "user", ...}
  POST /session/response/vm   the signed challenge response -> {"sessionInfo", "vm", ...}
  GET  /session?renew=BOOL    the session the cookie names (renewed when asked)
  POST /session/mailboxes     {"mailboxID"}                -> {"session", "mailbox"}
Responses are checked for real: the signature must be RSA-PSS (SHA-256, MGF1-SHA-256, the
sent salt length) over SHA-256(serverToken bytes || clientToken bytes) under the registered
public key, verified with the `openssl pkeyutl` command. A challenge can be answered once.
Routes that need a session answer 401 with an error body when the cookie names none.

Files, directories, keys and forms (kept in memory):
  POST /files                       NewFileSpec -> FileInfo (chunkSize from /_test/config)
  GET  /files/<id>                  FileInfo
  PUT  /files/<id>/<n>              one chunk: multipart with one part "file", file name <id>,
                                    type application/octet-stream; anything else is a 400
  GET  /files/<id>/<n>              the stored chunk bytes
  POST /files/<id>/keys             {"ownerType", "owner", "key"} -> FileKey
  GET  /users/<id>/publickey        the registered user's RSAPublicKey
  GET  /directories, /directories/group/<g>, /directories/<id>
  POST /directories/<parent>        {"name"} -> the new Directory
  PUT  /directories/<dir>/<name>    {"type", "id"} -> the Directory with the entry
  POST /forms/submit                stored as sent
  POST /vm/machines/<id>/proxy      {"address": {"host", "port"}, "expires"}: the address set for
                                    that VM through /_test/proxy (404 for another VM)
WebSocket upgrades (echo) on /updates/ws/..., /vm/ws/... and /vm/internal/ws/....

Test routes:
  ANY  /status/<code>?body=TEXT&cookie=NAME=VALUE&delay=SECONDS&size=BYTES
                                     that status with that body (and cookie), after a pause;
                                     with size, white space before the text to that many bytes
  GET  /ws/echo                      WebSocket upgrade; echoes text and binary messages
  GET  /ws/silent                    WebSocket upgrade; then reads nothing, a peer that stops reading
  POST /_test/register   {"kind": "user"|"vm", "id", "publicKeyPem", "extraFactors"?}
  POST /_test/config     {"sessionLifetime": seconds, "chunkSize": bytes, "fileOwner": the owner of new files}
  POST /_test/reply      {"method", "path", "status", "body" (any JSON; a text is sent as it is),
                          "delay"?}: that answer, in place of any route, for that method and path
  POST /_test/revoke     forgets every session
  GET  /_test/requests   every request so far: method, path, query, cookie, content type, body
  POST /_test/reset      forgets the request log and the replies set by /_test/reply
  POST /_test/proxy      {"vmID", "host", "port", "expires"?}: the proxy address of that VM

Error bodies have the platform's form {"error": code, "message": text}.
"""

import argparse
import base64
import hashlib
import http.cookies
import http.server
import json
import os
import secrets
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def now_ms():
    return int(time.time() * 1000)


class State:
    def __init__(self, cookie_name, workdir):
        self.lock = threading.Lock()
        self.cookie_name = cookie_name
        self.workdir = workdir
        self.principals = {}   # (kind, id) -> {"pem_path", "extraFactors", "modulus", "exponent"}
        self.challenges = {}   # challID -> {"kind", "id", "serverToken"}
        self.sessions = {}     # session id -> {"kind", "id", "created", "expires"}
        self.session_lifetime = 3600
        self.requests = []
        self.counter = 0
        self.chunk_size = 1024
        self.file_owner = "user-1"
        self.files = {}        # file id -> {"record": FileInfo, "chunks": {n: bytes}}
        self.keys = []
        self.directories = {}  # directory id -> Directory
        self.forms = []
        self.replies = {}      # (method, path) -> {"status", "body", "delay"}
        self.proxies = {}      # VM id -> ProxyRegistration

    def next_id(self, prefix):
        with self.lock:
            self.counter += 1
            return "%s-%d-%s" % (prefix, self.counter, secrets.token_hex(4))


class PlatformError(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


def verify_pss(pem_path, digest, signature, salt_len, workdir):
    """True when `signature` is a valid RSA-PSS signature of the SHA-256 `digest`."""
    with tempfile.TemporaryDirectory(dir=workdir) as d:
        dig = os.path.join(d, "digest")
        sig = os.path.join(d, "sig")
        with open(dig, "wb") as f:
            f.write(digest)
        with open(sig, "wb") as f:
            f.write(signature)
        salt = "digest" if salt_len == -1 else str(salt_len)
        r = subprocess.run(
            ["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pem_path, "-in", dig, "-sigfile", sig,
             "-pkeyopt", "digest:sha256", "-pkeyopt", "rsa_padding_mode:pss",
             "-pkeyopt", "rsa_mgf1_md:sha256", "-pkeyopt", "rsa_pss_saltlen:" + salt],
            capture_output=True)
        return r.returncode == 0


def public_numbers(pem_path):
    r = subprocess.run(["openssl", "rsa", "-pubin", "-in", pem_path, "-noout", "-modulus"],
                       capture_output=True, text=True, check=True)
    modulus = r.stdout.strip().split("=", 1)[1].lower().lstrip("0")
    r = subprocess.run(["openssl", "rsa", "-pubin", "-in", pem_path, "-noout", "-text"],
                       capture_output=True, text=True, check=True)
    exponent = 65537
    for line in r.stdout.splitlines():
        if line.startswith("Exponent:"):
            exponent = int(line.split()[1])
    return modulus, "%x" % exponent


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    @property
    def state(self):
        return self.server.state

    # ---- plumbing ----

    def read_body(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def reply(self, code, body=b"", headers=()):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def reply_json(self, code, obj, headers=()):
        self.reply(code, json.dumps(obj), [("Content-Type", "application/json")] + list(headers))

    def session_id(self):
        raw = "; ".join(self.headers.get_all("Cookie") or [])
        jar = http.cookies.SimpleCookie()
        try:
            jar.load(raw)
        except http.cookies.CookieError:
            return None
        morsel = jar.get(self.state.cookie_name)
        return morsel.value if morsel else None

    def require_session(self):
        sid = self.session_id()
        with self.state.lock:
            s = self.state.sessions.get(sid)
            if s is not None and s["expires"] > now_ms():
                return sid, s
        raise PlatformError(401, "unauthorized", "no valid session")

    def json_body(self, body):
        try:
            obj = json.loads(body or b"null")
        except ValueError:
            raise PlatformError(400, "bad-request", "body is not JSON")
        if not isinstance(obj, dict):
            raise PlatformError(400, "bad-request", "body is not a JSON object")
        return obj

    # ---- records ----

    def new_session(self, kind, principal):
        sid = self.state.next_id("sess")
        created = now_ms()
        with self.state.lock:
            s = {"kind": kind, "id": principal, "created": created,
                 "expires": created + self.state.session_lifetime * 1000}
            self.state.sessions[sid] = s
        return sid, s

    def session_info(self, sid, s):
        return {"id": sid, "userID": s["id"] if s["kind"] == "user" else "",
                "ownerID": s["id"], "ownerType": "VM" if s["kind"] == "vm" else "User",
                "machineID": "", "created": s["created"], "expires": s["expires"],
                "actions": [], "singleUse": False, "refreshable": True, "mailboxID": s.get("mailbox", ""),
                "projects": ["p1"]}

    def pubkey_json(self, principal):
        return {"modulus": principal["modulus"], "publicExponent": principal["exponent"]}

    # ---- platform routes ----

    def new_challenge(self, kind, key, body):
        obj = self.json_body(body)
        pid = obj.get(key)
        with self.state.lock:
            principal = self.state.principals.get((kind, pid))
        if principal is None:
            raise PlatformError(404, "not-found", "no such %s: %s" % (kind, pid))
        chall_id = self.state.next_id("chall")
        token = base64.b64encode(secrets.token_bytes(32)).decode()
        with self.state.lock:
            self.state.challenges[chall_id] = {"kind": kind, "id": pid, "serverToken": token}
        self.reply_json(200, {"challID": chall_id, "serverToken": token,
                              "extraFactors": principal.get("extraFactors", 0),
                              "supportedFactors": [{"id": "totp", "url": "https://mfa.invalid/totp"}]})

    def challenge_response(self, kind, body):
        obj = self.json_body(body)
        refused = PlatformError(401, "unauthorized", "challenge response refused")
        with self.state.lock:
            chall = self.state.challenges.pop(obj.get("challID"), None)
        if chall is None or chall["kind"] != kind or obj.get("serverToken") != chall["serverToken"]:
            raise refused
        with self.state.lock:
            principal = self.state.principals.get((kind, chall["id"]))
        try:
            server_token = base64.b64decode(chall["serverToken"], validate=True)
            client_token = base64.b64decode(obj.get("clientToken", ""), validate=True)
            signature = base64.b64decode(obj.get("signature", ""), validate=True)
            salt_len = int(obj.get("saltLen"))
        except (ValueError, TypeError):
            raise refused
        digest = hashlib.sha256(server_token + client_token).digest()
        if not verify_pss(principal["pem_path"], digest, signature, salt_len, self.state.workdir):
            raise refused
        sid, s = self.new_session(kind, chall["id"])
        info = self.session_info(sid, s)
        if kind == "user":
            user = {"id": chall["id"], "firstName": "Test", "lastName": "User", "email": chall["id"],
                    "joined": 1700000000123, "publickey": self.pubkey_json(principal), "role": "user",
                    "permissions": [], "state": "active", "lastLogin": None}
            self.reply_json(200, {"sessionInfo": info, "user": user, "escrowRequired": False})
        else:
            vm = {"id": chall["id"], "name": "vm " + chall["id"], "owner": "owner-1", "active": True,
                  "pubkey": self.pubkey_json(principal), "drives": {}, "authedUsers": ["owner-1"],
                  "protocolVer": 2, "params": {"k": [1, 2]}}
            self.reply_json(200, {"sessionInfo": info, "vm": vm, "escrowRequired": False})

    def get_session(self, query):
        sid, s = self.require_session()
        if query.get("renew", [""])[0] == "true":
            with self.state.lock:
                s["expires"] = now_ms() + self.state.session_lifetime * 1000
        self.reply_json(200, self.session_info(sid, s))

    def mailbox_session(self, body):
        _, owner = self.require_session()
        obj = self.json_body(body)
        sid, s = self.new_session("mailbox", owner["id"])
        s["mailbox"] = obj.get("mailboxID", "")
        mailbox = {"id": s["mailbox"], "ownerID": owner["id"], "numFreeBytes": 1048576,
                   "directoryID": "dir-1", "message": "hello", "expires": s["expires"]}
        self.reply_json(200, {"session": self.session_info(sid, s), "mailbox": mailbox})

    # ---- files, directories, keys, forms ----

    def create_file(self, body):
        new_file = self.json_body(body)
        fid = self.state.next_id("file")
        size = int(new_file.get("size", 0))
        cs = self.state.chunk_size
        record = {"id": fid, "name": new_file.get("name", ""), "owner": self.state.file_owner,
                  "chunks": (size + cs - 1) // cs,
                  "created": now_ms(), "modified": new_file.get("modified", 0), "mimeType": new_file.get("mimeType", ""),
                  "size": size, "chunkSize": cs}
        with self.state.lock:
            self.state.files[fid] = {"record": record, "chunks": {}}
        self.reply_json(200, record)

    def file_entry(self, fid):
        with self.state.lock:
            f = self.state.files.get(fid)
        if f is None:
            raise PlatformError(404, "not-found", "no such file: %s" % fid)
        return f

    def put_chunk(self, fid, n, body):
        f = self.file_entry(fid)
        ctype = self.headers.get("Content-Type", "")
        if not ctype.startswith("multipart/form-data; boundary="):
            raise PlatformError(400, "bad-request", "not multipart: %s" % ctype)
        boundary = ctype.split("boundary=", 1)[1].strip('"').encode()
        parts = body.split(b"--" + boundary)
        # preamble, the parts, then "--\r\n" after the closing delimiter
        if len(parts) != 3 or not parts[2].startswith(b"--"):
            raise PlatformError(400, "bad-request", "want exactly one part")
        head, _, content = parts[1].partition(b"\r\n\r\n")
        if not content.endswith(b"\r\n"):
            raise PlatformError(400, "bad-request", "part not terminated")
        content = content[:-2]
        lines = [l for l in head.decode().split("\r\n") if l]
        disposition = 'Content-Disposition: form-data; name="file"; filename="%s"' % fid
        if lines != [disposition, "Content-Type: application/octet-stream"]:
            raise PlatformError(400, "bad-request", "unexpected part head: %r" % lines)
        with self.state.lock:
            f["chunks"][n] = content
        self.reply_json(200, {})

    def get_chunk(self, fid, n):
        f = self.file_entry(fid)
        with self.state.lock:
            data = f["chunks"].get(n)
        if data is None:
            raise PlatformError(404, "not-found", "no chunk %d of %s" % (n, fid))
        self.reply(200, data, [("Content-Type", "application/octet-stream")])

    def add_key(self, fid, body):
        self.file_entry(fid)
        obj = self.json_body(body)
        key = {"id": self.state.next_id("key"), "keyType": obj.get("ownerType", ""), "owner": obj.get("owner", ""),
               "file": fid, "key": obj.get("key", ""), "added": now_ms(), "addedBy": "user-1"}
        with self.state.lock:
            self.state.keys.append(key)
        self.reply_json(200, key)

    def user_public_key(self, uid):
        with self.state.lock:
            principal = self.state.principals.get(("user", uid))
        if principal is None:
            raise PlatformError(404, "not-found", "no such user: %s" % uid)
        self.reply_json(200, self.pubkey_json(principal))

    def directory(self, did, group=False):
        with self.state.lock:
            d = self.state.directories.get(did)
            if d is None:
                d = {"id": did, "owner": "user-1", "isGroupDir": group, "entries": {}}
                self.state.directories[did] = d
            self.reply_json(200, d)

    def create_directory(self, parent, body):
        obj = self.json_body(body)
        did = self.state.next_id("dir")
        with self.state.lock:
            d = {"id": did, "owner": "user-1", "isGroupDir": False, "entries": {}}
            self.state.directories[did] = d
            p = self.state.directories.setdefault(parent, {"id": parent, "owner": "user-1", "isGroupDir": False,
                                                           "entries": {}})
            p["entries"][obj.get("name", "")] = {"type": "Directory", "id": did}
        self.reply_json(200, d)

    def add_entry(self, did, name, body):
        obj = self.json_body(body)
        with self.state.lock:
            d = self.state.directories.setdefault(did, {"id": did, "owner": "user-1", "isGroupDir": False,
                                                        "entries": {}})
            d["entries"][name] = {"type": obj.get("type", ""), "id": obj.get("id", "")}
            self.reply_json(200, d)

    def submit_form(self, body):
        obj = self.json_body(body)
        with self.state.lock:
            self.state.forms.append(obj)
        self.reply_json(200, {})

    def prefix_route(self, path, body):
        """Routes with ids in the path; True when one answered."""
        seg = path.strip("/").split("/")
        m = self.command
        if seg[0] == "files" and len(seg) == 2 and m == "GET":
            self.reply_json(200, self.file_entry(seg[1])["record"])
        elif seg[0] == "files" and len(seg) == 3 and seg[2] == "keys" and m == "POST":
            self.add_key(seg[1], body)
        elif seg[0] == "files" and len(seg) == 3 and m in ("PUT", "GET"):
            try:
                n = int(seg[2])
            except ValueError:
                raise PlatformError(400, "bad-request", "bad chunk number %s" % seg[2])
            if m == "PUT":
                self.put_chunk(seg[1], n, body)
            else:
                self.get_chunk(seg[1], n)
        elif seg[0] == "users" and len(seg) == 3 and seg[2] == "publickey" and m == "GET":
            self.user_public_key(seg[1])
        elif seg[0] == "directories" and len(seg) == 3 and seg[1] == "group" and m == "GET":
            self.directory("group-" + seg[2], True)
        elif seg[0] == "directories" and len(seg) == 2 and m == "GET":
            self.directory(seg[1])
        elif seg[0] == "directories" and len(seg) == 2 and m == "POST":
            self.create_directory(seg[1], body)
        elif seg[0] == "directories" and len(seg) == 3 and m == "PUT":
            self.add_entry(seg[1], urllib.parse.unquote(seg[2]), body)
        elif seg[0] == "vm" and len(seg) == 4 and seg[1] == "machines" and seg[3] == "proxy" and m == "POST":
            self.proxy_registration(seg[2])
        elif m == "GET" and (path.startswith("/updates/ws/") or path.startswith("/vm/ws/")
                             or path.startswith("/vm/internal/ws/")):
            self.websocket()
        else:
            return False
        return True

    def canned(self, method, path):
        with self.state.lock:
            c = self.state.replies.get((method, path))
        if c is None:
            return False
        time.sleep(float(c.get("delay", 0)))
        body = c.get("body", "")
        if isinstance(body, str):
            self.reply(int(c["status"]), body)
        else:
            self.reply_json(int(c["status"]), body)
        return True

    def set_proxy(self, body):
        obj = self.json_body(body)
        with self.state.lock:
            self.state.proxies[obj["vmID"]] = {"address": {"host": obj["host"], "port": int(obj["port"])},
                                               "expires": int(obj.get("expires", 0))}
        self.reply_json(200, {})

    def proxy_registration(self, vm_id):
        with self.state.lock:
            registration = self.state.proxies.get(vm_id)
        if registration is None:
            raise PlatformError(404, "not-found", "no proxy for VM %s" % vm_id)
        self.reply_json(200, registration)

    def set_reply(self, body):
        obj = self.json_body(body)
        with self.state.lock:
            self.state.replies[(obj["method"], obj["path"])] = obj
        self.reply_json(200, {})

    def clear_replies(self):
        with self.state.lock:
            self.state.replies.clear()
            self.state.requests.clear()
        self.reply_json(200, {})

    def dump(self, what):
        with self.state.lock:
            value = list(getattr(self.state, what))
        self.reply_json(200, value)

    # ---- test routes ----

    def status(self, path, query):
        code = int(path.rsplit("/", 1)[1])
        time.sleep(float(query.get("delay", ["0"])[0]))
        headers = [("Set-Cookie", c) for c in query.get("cookie", [])]
        body = query.get("body", [""])[0]
        # White space in front of the text, to a body of `size` bytes.
        size = int(query.get("size", ["0"])[0])
        self.reply(code, " " * max(size - len(body.encode()), 0) + body, headers)

    def register(self, body):
        obj = self.json_body(body)
        kind, pid = obj["kind"], obj["id"]
        path = os.path.join(self.state.workdir, "%s-%s.pem" % (kind, hashlib.sha256(pid.encode()).hexdigest()[:16]))
        with open(path, "w") as f:
            f.write(obj["publicKeyPem"])
        modulus, exponent = public_numbers(path)
        with self.state.lock:
            self.state.principals[(kind, pid)] = {"pem_path": path, "extraFactors": obj.get("extraFactors", 0),
                                                  "modulus": modulus, "exponent": exponent}
        self.reply_json(200, {})

    def config(self, body):
        obj = self.json_body(body)
        with self.state.lock:
            if "sessionLifetime" in obj:
                self.state.session_lifetime = int(obj["sessionLifetime"])
            if "chunkSize" in obj:
                self.state.chunk_size = int(obj["chunkSize"])
            if "fileOwner" in obj:
                self.state.file_owner = str(obj["fileOwner"])
        self.reply_json(200, {})

    def clear(self, what):
        with self.state.lock:
            getattr(self.state, what).clear()
        self.reply_json(200, {})

    def request_log(self):
        with self.state.lock:
            log = list(self.state.requests)
        self.reply_json(200, log)

    def websocket(self, reads=True):
        if self.headers.get("Upgrade", "").lower() != "websocket":
            raise PlatformError(400, "bad-request", "not a WebSocket upgrade")
        key = self.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        if not reads:
            # Little room on this side, so that the client's sends fill the way soon.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            threading.Event().wait()
        while True:
            head = self.rfile.read(2)
            if len(head) < 2:
                return
            opcode = head[0] & 0x0F
            length = head[1] & 0x7F
            if length == 126:
                length = struct.unpack("!H", self.rfile.read(2))[0]
            elif length == 127:
                length = struct.unpack("!Q", self.rfile.read(8))[0]
            mask = self.rfile.read(4) if head[1] & 0x80 else b"\0\0\0\0"
            data = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(length)))
            if opcode == 8:
                self.send_frame(8, data[:2])
                # Over TLS the platform ends with a close_notify alert, as clients expect.
                if isinstance(self.connection, ssl.SSLSocket):
                    try:
                        self.connection.unwrap()
                    except (ssl.SSLError, OSError):
                        pass
                return
            if opcode == 9:
                self.send_frame(10, data)
            elif opcode in (1, 2):
                self.send_frame(opcode, data)

    def send_frame(self, opcode, data):
        n = len(data)
        if n < 126:
            head = struct.pack("!BB", 0x80 | opcode, n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x80 | opcode, 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
        self.wfile.write(head + data)
        self.wfile.flush()

    # ---- dispatch ----

    def routes(self):
        """Exact (method, path) routes; handlers take (query, body)."""
        return {
            ("POST", "/session/new"): lambda q, b: self.new_challenge("user", "userEmail", b),
            ("POST", "/session/new/vm"): lambda q, b: self.new_challenge("vm", "vmID", b),
            ("POST", "/session/response"): lambda q, b: self.challenge_response("user", b),
            ("POST", "/session/response/vm"): lambda q, b: self.challenge_response("vm", b),
            ("GET", "/session"): lambda q, b: self.get_session(q),
            ("POST", "/session/mailboxes"): lambda q, b: self.mailbox_session(b),
            ("GET", "/ws/echo"): lambda q, b: self.websocket(),
            ("GET", "/ws/silent"): lambda q, b: self.websocket(reads=False),
            ("POST", "/_test/register"): lambda q, b: self.register(b),
            ("POST", "/_test/config"): lambda q, b: self.config(b),
            ("POST", "/_test/revoke"): lambda q, b: self.clear("sessions"),
            ("GET", "/_test/requests"): lambda q, b: self.request_log(),
            ("POST", "/_test/reset"): lambda q, b: self.clear_replies(),
            ("POST", "/_test/reply"): lambda q, b: self.set_reply(b),
            ("POST", "/_test/proxy"): lambda q, b: self.set_proxy(b),
            ("GET", "/_test/keys"): lambda q, b: self.dump("keys"),
            ("GET", "/_test/forms"): lambda q, b: self.dump("forms"),
            ("POST", "/files"): lambda q, b: self.create_file(b),
            ("GET", "/directories"): lambda q, b: self.directory("root"),
            ("POST", "/forms/submit"): lambda q, b: self.submit_form(b),
        }

    def handle_any(self):
        target = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(target.query, keep_blank_values=True)
        body = self.read_body()
        path = target.path
        if not path.startswith("/_test/"):
            with self.state.lock:
                self.state.requests.append({
                    "method": self.command, "path": path, "query": target.query,
                    "cookie": None if self.headers.get("Cookie") is None
                    else "; ".join(self.headers.get_all("Cookie")),
                    "contentType": self.headers.get("Content-Type"),
                    "body": body.decode("utf-8", "replace"),
                })
        try:
            handler = self.routes().get((self.command, path))
            if self.canned(self.command, path):
                pass
            elif handler is not None:
                handler(query, body)
            elif self.prefix_route(path, body):
                pass
            elif path.startswith("/status/"):
                self.status(path, query)
            else:
                raise PlatformError(404, "not-found", "no route for %s %s" % (self.command, path))
        except PlatformError as e:
            self.reply_json(e.status, {"error": e.code, "message": e.message})

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, state, tls):
        super().__init__(("127.0.0.1", 0), Handler)
        self.state = state
        self.tls = tls

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a stalled client stalls only itself.
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--cookie-name", default="VN_AUTH")
    args = ap.parse_args()

    tls = None
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)

    with tempfile.TemporaryDirectory(prefix="fake-platform-") as workdir:
        server = Server(State(args.cookie_name, workdir), tls)
        print("PORT %d" % server.server_address[1], flush=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            pass


def on_sigterm(signum, frame):
    # Ends the process through the normal exit path, so the work folder is removed.
    raise KeyboardInterrupt()


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, on_sigterm)
    main()
    sys.exit(0)
