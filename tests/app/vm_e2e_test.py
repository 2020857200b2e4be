"""The running program's local VM server: a launched application sets it up through
"/proxy/vm/setup", gets the server's key, refreshes its drives and, the program having no
window here, reaches the VM-control services over "/proxy/vm/ws" through the secure channel,
with the independent node client (tests/tools/node/secure_client.mjs) as the application."""
import base64
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import launcher_harness as h  # noqa: E402
import vm_harness as vm  # noqa: E402
from vm_harness import Peer, openssl, user_keys  # noqa: E402

LAUNCH = h.LAUNCH
FOREIGN = "http://evil.example"


class LocalVM(vm.VMCalls, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="varnic-vm-e2e-")
        cls.app = h.InstalledApplication()
        cls.p = cls.app.program
        cls.keys = user_keys(cls.dir, ("owner", "second", "stranger"))

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    # --- the flow ---

    def test_a_peer_that_stops_reading_holds_up_no_stop(self):
        self.call("DELETE", "/connect/running")
        self.assertEqual(self.call("POST", "/connect/running", LAUNCH)[0], 200)
        status, _, body = self.setup("owner", "127.0.0.1:9")
        self.assertEqual(status, 200, body)
        self.assertEqual(self.call("POST", "/proxy/vm/refresh")[0], 204)
        big = os.path.join(self.dir, "big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(1 << 20))
        owner = self.peer("owner", json.loads(body)["publicKeyDER"])
        self.assertFalse(owner.call("core:session_info")["isError"])
        before = self.threads()
        # 400 replies of 1 MiB each back up behind a client that reads nothing: the program's
        # writers sit in full socket buffers, and the requests beyond the connection's 64
        # running ones wait without a thread of their own.
        drive = vm.DRIVE
        flood = {"type": "fs:read", "payload": {"driveID": drive, "path": big.lstrip("/"), "length": 1 << 20},
                 "count": 400}
        self.assertEqual(owner.send({"flood": flood}), {"sent": 400})
        time.sleep(3)
        held = self.threads()
        self.assertLessEqual(held, before + 64 + 8, (before, held))
        # Stopping answers within 10 s all the same.
        self.assertEqual(self.call_within(10, "DELETE", "/connect/running"), 200)
        owner.proc.kill()
        owner.proc.wait(timeout=60)
        os.unlink(big)

    def threads(self):
        with open("/proc/%d/status" % self.p.proc.pid) as f:
            return int(next(l for l in f if l.startswith("Threads:")).split()[1])

    def test_local_vm_of_a_launched_application(self):
        self.call("DELETE", "/connect/running")
        self.assertEqual(self.bound("Connect"), "No running VM server found")
        self.assertEqual(self.call("POST", "/connect/running", LAUNCH)[0], 200)
        status, _, script = self.call("GET", "/config.js")
        self.assertIn(b'"webview":false', script)

        # Before set-up.
        for method in ("GET", "POST"):
            path = "/proxy/vm/ws" if method == "GET" else "/proxy/vm/refresh"
            self.assertEqual(self.call(method, path)[::2], (424, b"no local VM server available\n"), path)
        self.assertEqual(self.upgrade(), 424)
        self.assertEqual(self.bound("Connect"), "No VM server found")
        self.assertEqual(self.setup("owner", "")[::2], (400, b"varnicHost field is blank\n"))
        self.assertEqual(self.setup("owner", "127.0.0.1:9", {"Origin": FOREIGN})[0], 403)

        # Set-up: the server's RSA key, the same for a second user.
        status, headers, body = self.setup("owner", "127.0.0.1:9")
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
        self.assertEqual(headers["content-length"], str(len(body)))
        self.assertTrue(body.endswith(b"}\n"), body)
        server_key = json.loads(body)["publicKeyDER"]
        self.assertEqual(body, json.dumps({"publicKeyDER": server_key}, separators=(",", ":")).encode() + b"\n")
        text = openssl("pkey", "-pubin", "-inform", "DER", "-text", "-noout", data=base64.b64decode(server_key))
        self.assertIn(b"Public-Key: (2048 bit)", text)
        status, _, again = self.setup("second", "")
        self.assertEqual((status, again), (200, body))

        self.assertEqual(self.call("POST", "/proxy/vm/refresh")[::2], (204, b""))
        self.assertEqual(self.call("POST", "/proxy/vm/refresh", headers={"Origin": FOREIGN})[0], 403)
        self.assertEqual(self.bound("Connect"), "no WebSocket connection to serve")
        self.assertEqual(self.upgrade(FOREIGN), 403)

        # The application as the owner, over the secure channel.
        owner = self.peer("owner", server_key)
        info = owner.call("core:service_info")
        self.assertFalse(info["isError"], info)
        self.assertEqual((info["payload"]["arch"], info["payload"]["os"]), ("amd64", "darwin"))
        services = info["payload"]["services"]
        self.assertNotIn("core", services)
        self.assertIn("um", services)
        permissions = owner.call("core:permissions")
        self.assertEqual(len(permissions["payload"]), 16)
        self.assertIn("drives", services)
        drives = owner.call("drives:list")
        self.assertFalse(drives["isError"], drives)
        self.assertEqual([d["name"] for d in drives["payload"]], ["My Computer"])
        self.assertIn("fs", services)
        sample = os.path.join(self.dir, "sample.txt")
        content = b"bytes of the sample"
        with open(sample, "wb") as f:
            f.write(content)
        drive = vm.DRIVE
        read = owner.call("fs:read", {"driveID": drive, "path": sample.lstrip("/"), "length": len(content)})
        self.assertFalse(read["isError"], read)
        self.assertEqual(base64.b64decode(read["payload"]["$bytes"]), content)
        hidden = owner.call("fs:read", {"driveID": drive, "path": ".varnic/x"})
        self.assertEqual(hidden["payload"]["code"], "restricted-action", hidden)
        # A named pipe is answered at once, never waited on.
        pipe = os.path.join(self.dir, "pipe")
        os.mkfifo(pipe)
        piped = owner.call("fs:read", {"driveID": drive, "path": pipe.lstrip("/"), "length": 8})
        self.assertEqual(piped["payload"]["code"], "not-a-regular-file", piped)
        # A listing through a link names its entries under the link.
        os.symlink(self.dir, os.path.join(self.dir, "..", os.path.basename(self.dir) + "-link"))
        linked = self.dir + "-link"
        listed = owner.call("fs:list_dir", {"driveID": drive, "path": linked.lstrip("/")})
        self.assertFalse(listed["isError"], listed)
        # On the drive mounted at "/", entries are named without a leading "/".
        self.assertIn(linked.lstrip("/") + "/sample.txt", [e["path"] for e in listed["payload"]])
        os.unlink(linked)
        # The drive's own folder is never renamed, moved or deleted.
        for method, extra in (("fs:rename", {"newName": "renamed"}), ("fs:delete_path", {"recurse": True}),
                              ("fs:move", {"newDriveID": drive, "newDir": "tmp"})):
            for root in ("", ".", "/", "/../..", "x/.."):
                refused = owner.call(method, {"driveID": drive, "path": root, **extra})
                self.assertEqual(refused["payload"]["code"], "restricted-action", (method, root, refused))
        self.assertTrue(os.path.isfile(sample))
        users = owner.call("um:list")
        self.assertTrue(users["isError"])
        self.assertEqual(users["payload"]["message"], "[permission-denied]: um:list: missing permission: {PermUsers}")
        stop = owner.call("core:stop", {"force": True})
        self.assertTrue(stop["isError"], stop)
        self.assertEqual(stop["payload"]["code"], "permission-denied")
        self.assertIsNone(self.p.proc.poll())

        # The second user connects; a stranger does not.
        second = self.peer("second", server_key)
        self.assertFalse(second.call("core:session_info")["isError"])
        self.assertEqual(second.finish()[0], 0)
        stranger = self.peer("stranger", server_key)
        self.assertIn("fail", stranger.call("core:session_info"))
        self.assertEqual(stranger.finish()[0], 1)

        # The VM-control log goes to launcher.log under its own prefix: the normal end above at
        # Info, and a peer that vanishes without a close at Error.
        vanishing = self.peer("second", server_key)
        self.assertFalse(vanishing.call("core:session_info")["isError"])
        vanishing.proc.kill()
        vanishing.proc.wait(timeout=60)
        lines = []
        for _ in range(100):
            lines = [l for l in self.p.log_text().splitlines() if "[vmcontrol] " in l]
            if any('"log_level":"Error"' in l and "error reading input" in l for l in lines):
                break
            time.sleep(0.1)
        self.assertTrue(any('"log_level":"Error"' in l and "error reading input" in l for l in lines), lines)
        self.assertTrue(any('"log_level":"Info"' in l and "connection closed by user" in l for l in lines), lines)
        self.assertFalse(any(self.keys["second"][1][:40] in l for l in lines))

        # Stopping the application closes the owner's socket as going away.
        owner.proc.stdin.write(json.dumps({"await": "close"}) + "\n")
        owner.proc.stdin.flush()
        self.assertEqual(self.call("DELETE", "/connect/running")[0], 200)
        self.assertEqual(json.loads(owner.proc.stdout.readline()), {"closed": 1001})
        self.assertEqual(owner.finish()[0], 0)

        # The next application starts without a local VM and gets a key of its own.
        self.assertEqual(self.call("POST", "/connect/running", LAUNCH)[0], 200)
        self.assertEqual(self.call("POST", "/proxy/vm/refresh")[0], 424)
        status, _, other = self.setup("owner", "127.0.0.1:9")
        self.assertEqual(status, 200, other)
        self.assertNotEqual(json.loads(other)["publicKeyDER"], server_key)
        self.assertEqual(self.call("DELETE", "/connect/running")[0], 200)


class LinkedHome(vm.VMCalls, unittest.TestCase):
    """The program's user has his home under a link, and the program no window: the first refresh
    after the set-up brings the drive and the owner's "Home" rule, kept as the real path, and a
    second VM user is refused the home whichever way he names it."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="varnic-vm-home-")
        os.makedirs(os.path.join(cls.dir, "real", "owner"))
        os.symlink(os.path.join(cls.dir, "real"), os.path.join(cls.dir, "link"))
        cls.home = os.path.join(cls.dir, "link", "owner")
        cls.app = h.InstalledApplication(home=cls.home)
        cls.p = cls.app.program
        cls.keys = user_keys(cls.dir, ("owner", "second"))

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_the_home_rule_holds_through_the_link_from_the_first_refresh(self):
        self.assertEqual(self.call("POST", "/connect/running", LAUNCH)[0], 200)
        status, _, body = self.setup("owner", "127.0.0.1:9")
        self.assertEqual(status, 200, body)
        server_key = json.loads(body)["publicKeyDER"]
        self.assertEqual(self.call("POST", "/proxy/vm/refresh")[::2], (204, b""))

        real_home = os.path.realpath(self.home)
        owner = Peer(self.p.port, "owner", self.keys["owner"][0], server_key)
        listed = owner.call("accessDirectories:list")
        self.assertFalse(listed["isError"], listed)
        homes = [d for d in listed["payload"] if d["name"] == "Home"]
        self.assertEqual([d["path"] for d in homes], [real_home.lstrip("/")], listed)

        secret = b"the owner's own notes"
        with open(os.path.join(real_home, "notes.txt"), "wb") as f:
            f.write(secret)
        public = os.path.join(self.dir, "public.txt")
        with open(public, "wb") as f:
            f.write(b"for all")
        drive = vm.DRIVE

        def read(peer, path):
            return peer.call("fs:read", {"driveID": drive, "path": path.lstrip("/"), "length": 64})

        mine = read(owner, os.path.join(self.home, "notes.txt"))
        self.assertFalse(mine["isError"], mine)
        self.assertEqual(base64.b64decode(mine["payload"]["$bytes"]), secret)

        self.assertEqual(self.setup("second", "")[0], 200)
        second = Peer(self.p.port, "second", self.keys["second"][0], server_key)
        for path in (os.path.join(self.home, "notes.txt"), os.path.join(real_home, "notes.txt")):
            refused = read(second, path)
            self.assertTrue(refused["isError"], (path, refused))
            self.assertIn("User cannot read in this path", json.dumps(refused["payload"]), path)
        allowed = read(second, public)
        self.assertFalse(allowed["isError"], allowed)
        self.assertEqual(base64.b64decode(allowed["payload"]["$bytes"]), b"for all")
        self.assertEqual(second.finish()[0], 0)

        # Files named like the in-memory store's data-source name in the program's working folder
        # are no copy of it: the repair answers as for any in-memory store and nothing is lost.
        decoys = [os.path.join(os.getcwd(), "file:persistmemdb%d?mode=memory&cache=shared" % n) for n in range(8)]
        try:
            for decoy in decoys:
                with open(decoy, "wb") as f:
                    f.write(b"decoy")
            repaired = owner.call("core:repair_db")
            self.assertTrue(repaired["isError"], repaired)
            self.assertIn("No such file or directory", json.dumps(repaired["payload"]))
            for decoy in decoys:
                with open(decoy, "rb") as f:
                    self.assertEqual(f.read(), b"decoy")
        finally:
            for decoy in decoys:
                if os.path.exists(decoy):
                    os.unlink(decoy)
        again = Peer(self.p.port, "second", self.keys["second"][0], server_key)
        self.assertFalse(again.call("core:session_info")["isError"])
        refused = read(again, os.path.join(self.home, "notes.txt"))
        self.assertIn("User cannot read in this path", json.dumps(refused["payload"]))
        self.assertEqual(again.finish()[0], 0)
        self.assertEqual(owner.finish()[0], 0)
        self.assertEqual(self.call("DELETE", "/connect/running")[0], 200)


if __name__ == "__main__":
    h.BINARY = sys.argv.pop(1)
    h.TRUST_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
