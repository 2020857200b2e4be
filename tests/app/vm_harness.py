"""The local VM server's side of the end-to-end harness: VM users' keys, the independent node
client (tests/tools/node/secure_client.mjs) as the application's secure channel, the calls a
test case makes to set a VM user up, and the owner and a second VM user on a program of the
case's own, with the records their requests name."""
import base64
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import launcher_harness as h

NODE_CLIENT = os.path.join(h.TOOLS, "node", "secure_client.mjs")
# The local VM's drive of the file system's root, "/", which its set-up makes ("My Computer";
# its id is the thumbprint of "/").
DRIVE = "8a5edab282632443219e051e4ade2d1d5bbc671c781051bf1437897cbdfea0f1"
# The owner's content that a second user's requests must never get.
SECRET = b"THE-OWNERS-SECRET"


def rel(path):
    """`path` as DRIVE names it: the real path without its leading "/"."""
    return os.path.realpath(path).lstrip("/")


def acl(owner, others=0, users=()):
    """An access directory's rights: `owner` with every right, `others` for everyone else and
    (user, perms) pairs."""
    return {"owner": {"objectID": owner, "perms": 8}, "groups": [], "otherPerms": others,
            "users": [{"objectID": u, "perms": p} for u, p in users]}


def data(b):
    """Bytes as a request's payload carries them."""
    return {"$bytes": base64.b64encode(b).decode()}


# --- the suites of misbehaving peers (tests/tools/secure_channel_server/hostile_peer.cpp) ---

# The entries of the folder make_wide() makes.
WIDE_ENTRIES = 50000


def make_wide(folder):
    """A folder of WIDE_ENTRIES empty files in `folder`: its listing is a large reply, and a
    pattern of its entries matches many files. Its path."""
    wide = os.path.join(folder, "wide")
    os.mkdir(wide)
    for i in range(WIDE_ENTRIES):
        os.close(os.open(os.path.join(wide, "entry-%06d-of-a-folder-with-many-entries" % i), os.O_CREAT | os.O_WRONLY))
    return wide


def hostile_peer(binary, mode, port, server_key, user, key, file, **options):
    """The hostile peer `binary` in `mode` against the program's `port`, as VM user `user` with
    the key file `key`, its reads aimed at `file` on DRIVE; each option is given as --its-name."""
    args = [binary, mode, "--port", str(port), "--server-key", server_key, "--user", user, "--key", key,
            "--drive", DRIVE, "--file", file.lstrip("/")]
    for name, value in options.items():
        args += ["--" + name.replace("_", "-"), str(value)]
    return subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def end_peers(peers):
    """Ends the hostile peers a case started."""
    for peer in peers:
        peer.kill()
        peer.wait(timeout=60)
        peer.stdout.close()
        peer.stdin.close()


def connections_ended(lines):
    """How many of the program's log lines `lines` tell of a VM-control connection it ended."""
    return sum(1 for l in lines if "[vmcontrol] " in l and "error reading input" in l)


def stop_asked(lines):
    """The time of the stop request's line among `lines` (the launcher log's since just before
    the request), to the second."""
    for line in lines:
        if "Method: DELETE URI: /connect/running" in line:
            return time.mktime(time.strptime(line[:19], "%Y/%m/%d %H:%M:%S"))
    raise AssertionError("the stop request is not in the log: %r" % lines[:20])


def figure(text):
    """A measured figure, for the log of the run (the report of a run against another build)."""
    print("    figure: " + text, file=sys.stderr, flush=True)


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, check=True, capture_output=True).stdout


def user_key(pem):
    """A new RSA key in the file `pem`; its public key as base64 DER."""
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", pem)
    return base64.b64encode(openssl("pkey", "-in", pem, "-pubout", "-outform", "DER")).decode()


def user_keys(folder, names):
    """A new RSA key for each named VM user, in `folder`: {name: (its PEM file, its public key as
    base64 DER)}."""
    keys = {}
    for who in names:
        pem = os.path.join(folder, who + ".pem")
        keys[who] = (pem, user_key(pem))
    return keys


class Peer:
    """The node client in its "script" scenario: one JSON request per line, one reply per line."""

    def __init__(self, port, user, key_pem, server_key):
        self.proc = subprocess.Popen(
            ["node", NODE_CLIENT, "script", "--url", "ws://127.0.0.1:%d/proxy/vm/ws" % port,
             "--server-key", server_key, "--user", user, "--key", key_pem],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def send(self, step):
        self.proc.stdin.write(json.dumps(step) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("client ended: rc %r" % self.proc.wait())
        if line.startswith("FAIL"):
            return {"fail": line.strip()}
        return json.loads(line)

    def call(self, type_, payload=None):
        return self.send({"type": type_, "payload": payload})

    def finish(self):
        self.proc.stdin.close()
        out = self.proc.stdout.read()
        self.proc.stdout.close()
        return self.proc.wait(timeout=h.LONG), out


class VMCalls:
    """A test case mixin over a started program `self.p` and VM users' keys `self.keys` (from
    user_keys): the program's routes with its secret, and a VM user's set-up."""

    def call(self, method, path, body=None, headers=None, timeout=h.REPLY):
        conn = http.client.HTTPConnection("127.0.0.1", self.p.port, timeout=timeout)
        all_headers = {"Secret": self.p.secret, **(headers or {})}
        raw = body if body is None or isinstance(body, bytes) else json.dumps(body).encode()
        conn.request(method, path, body=raw, headers=all_headers)
        r = conn.getresponse()
        data = r.read()
        out = {k.lower(): v for k, v in r.getheaders()}
        conn.close()
        return r.status, out, data

    def call_within(self, seconds, method, path):
        """The status of a request that must be answered within `seconds`."""
        conn = http.client.HTTPConnection("127.0.0.1", self.p.port, timeout=seconds)
        conn.request(method, path, headers={"Secret": self.p.secret})
        status = conn.getresponse().status
        conn.close()
        return status

    def setup(self, who, host, headers=None):
        return self.call("POST", "/proxy/vm/setup",
                         {"userID": who, "publicKeyDER": self.keys[who][1], "varnicHost": host}, headers)

    def bound(self, method):
        answer = self.p.control({"cmd": "call", "method": method, "args": []}, timeout=h.REPLY)
        self.assertTrue(answer["ok"], answer)
        return answer["result"]

    def upgrade(self, origin=None):
        """A WebSocket upgrade of "/proxy/vm/ws"; the status line's code."""
        with socket.create_connection(("127.0.0.1", self.p.port), timeout=h.REPLY) as s:
            head = ("GET /proxy/vm/ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
                    % (self.p.port, base64.b64encode(os.urandom(16)).decode()))
            if origin:
                head += "Origin: %s\r\n" % origin
            s.sendall((head + "\r\n").encode())
            return int(h.read_until(s, b"\r\n", 1024).split(b" ", 2)[1])

    def peer(self, who, server_key):
        return Peer(self.p.port, who, self.keys[who][0], server_key)


class TwoUsers(VMCalls):
    """A test case mixin: a started program with the test application installed, in a home of
    its own, and the VM's owner and a second VM user on it; the program is the case's own
    (start_program) or its class's (start_class_program)."""

    @classmethod
    def start_class_program(cls, prefix, home_in_dir=False):
        """For setUpClass: the program of the class's cases, with its home in the class's folder
        `dir` when `home_in_dir`; ended by end_class_program."""
        cls.dir = tempfile.mkdtemp(prefix=prefix)
        cls.home = None
        if home_in_dir:
            cls.home = os.path.join(cls.dir, "home")
            os.makedirs(cls.home)
        cls.app = h.InstalledApplication(home=cls.home)
        cls.p = cls.app.program
        cls.keys = user_keys(cls.dir, ("owner", "second"))

    @classmethod
    def end_class_program(cls):
        cls.app.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def start_program(self, env=None):
        self.dir = tempfile.mkdtemp(prefix="varnic-rules-kept-")
        self.app = h.InstalledApplication(env=env)
        self.p = self.app.program
        self.keys = user_keys(self.dir, ("owner", "second"))
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.addCleanup(lambda: self.app.close())

    def start_both(self):
        """The application launched, the owner set up first and the second user after it: their
        peers."""
        self.assertEqual(self.call("POST", "/connect/running", h.LAUNCH)[0], 200)
        status, _, body = self.setup("owner", "127.0.0.1:9")
        self.assertEqual(status, 200, body)
        key = json.loads(body)["publicKeyDER"]
        self.assertEqual(self.call("POST", "/proxy/vm/refresh")[0], 204)
        self.assertEqual(self.setup("second", "")[0], 200)
        return (Peer(self.p.port, "owner", self.keys["owner"][0], key),
                Peer(self.p.port, "second", self.keys["second"][0], key))

    def stop_both(self, owner, second):
        self.assertEqual(second.finish()[0], 0)
        self.assertEqual(owner.finish()[0], 0)
        self.assertEqual(self.call("DELETE", "/connect/running")[0], 200)

    def ok(self, answer, what):
        self.assertFalse(answer.get("isError"), (what, answer))
        return answer.get("payload")

    def refused(self, answer, what):
        self.assertTrue(answer.get("isError"), (what, answer))

    def link_folder(self):
        """The rule links' folder of the local VM made last."""
        folders = [os.path.join(root, "accessDirectories")
                   for root in sorted(os.scandir(os.path.join(self.p.cache, "local-vm")), key=lambda e: e.stat().st_mtime)]
        self.assertTrue(folders)
        return folders[-1]
