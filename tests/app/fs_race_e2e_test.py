"""File access on the running program holds against a second VM user's own requests: while one
of his connections makes and removes a link in a folder he may write ("pub/x" to the drive's
root) as fast as the program lets him, another reads the owner's file through that link, for
a minute, and never gets a byte of it. A folder that holds an access directory stricter for
him than the folder's own is neither renamed, moved nor deleted by him. And the owner's awkward
requests get the file system's own answers: names holding a backslash, names and paths longer
than it takes, a write onto a folder, a move that fails on one device, entries' paths on the
drive mounted at "/"."""
import base64
import json
import os
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import launcher_harness as h  # noqa: E402
import vm_harness as vm  # noqa: E402
from vm_harness import DRIVE, SECRET  # noqa: E402

SECONDS = 60


class SecondUserRaces(vm.TwoUsers, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_class_program("varnic-fs-race-", home_in_dir=True)

    @classmethod
    def tearDownClass(cls):
        cls.end_class_program()

    def peer(self, who):
        return vm.Peer(self.p.port, who, self.keys[who][0], self.server_key)

    def govern(self, owner, path, name, second_perms):
        made = owner.call("accessDirectories:create", {
            "driveID": DRIVE, "path": path.lstrip("/"), "name": name,
            "acl": {"owner": {"objectID": "owner", "perms": 8},
                    "users": [{"objectID": "second", "perms": second_perms}], "groups": [], "otherPerms": 0}})
        self.assertFalse(made["isError"], made)

    def awkward_requests_get_the_file_systems_answers(self, owner, pub):
        rel = pub.lstrip("/")
        with open(os.path.join(pub, "a\\b"), "wb") as f:
            f.write(b"named with a backslash")
        os.makedirs(os.path.join(pub, "folder", "inner"))
        long_name = "n" * 300
        long_path = rel + "/folder" * 800
        cases = (
            ("a read of a name holding a backslash", "fs:read", {"path": rel + "/a\\b", "length": 64},
             "invalid-file-name", ""),
            ("a new file named with a backslash", "fs:create", {"path": rel, "name": "c\\d", "mode": ""},
             "invalid-file-name", ""),
            ("a rename to a name holding a backslash", "fs:rename", {"path": rel + "/folder", "newName": "e\\f"},
             "invalid-file-name", ""),
            ("a new file of a 300-byte name", "fs:create", {"path": rel, "name": long_name, "mode": ""},
             None, "File name too long"),
            ("a new folder of a 300-byte name", "fs:create_dir", {"path": rel, "name": long_name},
             None, "File name too long"),
            ("a read of a path of 5,600 bytes", "fs:read", {"path": long_path, "length": 64},
             None, "File name too long"),
            ("a write onto a folder", "fs:write", {"path": rel + "/folder", "mode": "truncate",
                                                   "data": {"$bytes": base64.b64encode(b"x").decode()}},
             None, os.strerror(21)),
            ("a move of a folder into itself", "fs:move", {"path": rel + "/folder", "newDriveID": DRIVE,
                                                          "newDir": rel + "/folder/inner"},
             None, "could not move file: failed to move file to different device"),
        )
        for what, method, payload, code, text in cases:
            got = owner.call(method, {"driveID": DRIVE, **payload})
            self.assertTrue(got.get("isError"), (what, got))
            if code:
                self.assertEqual(got["payload"].get("code"), code, (what, got))
            if text:
                self.assertIn(text, got["payload"].get("message", ""), (what, got))
            if method == "fs:move":
                # The move's own text, never a local path.
                self.assertEqual(got["payload"].get("message"), text, (what, got))
        with open(os.path.join(pub, "a\\b"), "rb") as f:
            self.assertEqual(f.read(), b"named with a backslash")
        self.assertTrue(os.path.isdir(os.path.join(pub, "folder", "inner")))
        self.assertFalse(os.path.exists(os.path.join(pub, "c\\d")))

        # On "My Computer", mounted at "/", entries are named without a leading "/".
        listed = owner.call("fs:list_dir", {"driveID": DRIVE, "path": rel})
        self.assertFalse(listed["isError"], listed)
        self.assertIn(rel + "/folder", [e["path"] for e in listed["payload"]])
        made = owner.call("fs:create_dir", {"driveID": DRIVE, "path": rel, "name": "made"})
        self.assertFalse(made["isError"], made)
        self.assertEqual(made["payload"]["path"], rel + "/made")

    def test_the_second_users_own_links_never_reach_the_owners_file(self):
        self.assertEqual(self.call("POST", "/connect/running", h.LAUNCH)[0], 200)
        status, _, body = self.setup("owner", "127.0.0.1:9")
        self.assertEqual(status, 200, body)
        self.server_key = json.loads(body)["publicKeyDER"]
        self.assertEqual(self.call("POST", "/proxy/vm/refresh")[::2], (204, b""))
        self.assertEqual(self.setup("second", "")[0], 200)

        home = os.path.realpath(self.home)
        with open(os.path.join(home, "secret.txt"), "wb") as f:
            f.write(SECRET)
        pub = os.path.join(os.path.realpath(self.dir), "pub")
        os.makedirs(os.path.join(pub, "data", "strict"))
        with open(os.path.join(pub, "data", "strict", "f"), "wb") as f:
            f.write(b"strict")
        owner = self.peer("owner")
        self.govern(owner, pub, "Pub", 6)
        self.govern(owner, os.path.join(pub, "data", "strict"), "Strict", 0)

        second = self.peer("second")
        toggler = self.peer("second")
        link = os.path.join(pub, "x").lstrip("/")
        through = os.path.join(pub, "x", home.lstrip("/"), "secret.txt").lstrip("/")
        refused = second.call("fs:read", {"driveID": DRIVE, "path": home.lstrip("/") + "/secret.txt", "length": 64})
        self.assertIn("User cannot read in this path", json.dumps(refused["payload"]), refused)

        stop = threading.Event()
        toggles = [0]

        def toggle():
            while not stop.is_set():
                made = toggler.call("fs:create_symlink", {"driveID": DRIVE, "path": "",
                                                          "symParams": {"driveID": DRIVE, "path": link}})
                if not made["isError"]:
                    toggles[0] += 1
                toggler.call("fs:delete_path", {"driveID": DRIVE, "path": link, "recurse": True})

        thread = threading.Thread(target=toggle)
        thread.start()
        reads, leaked, answers = 0, 0, set()
        try:
            end = time.monotonic() + SECONDS
            while time.monotonic() < end:
                got = second.call("fs:read", {"driveID": DRIVE, "path": through, "length": 64})
                reads += 1
                if not got["isError"]:
                    leaked += 1
                else:
                    answers.add(got["payload"].get("message", "")[:60])
        finally:
            stop.set()
            thread.join()
        print("%d reads beside %d links made: %s" % (reads, toggles[0], sorted(answers)))
        self.assertEqual(leaked, 0)
        self.assertGreater(toggles[0], 0)

        # A folder holding a stricter directory stays where it is, whichever way it would go.
        data = os.path.join(pub, "data").lstrip("/")
        for method, extra in (("fs:rename", {"newName": "open"}), ("fs:move", {"newDriveID": DRIVE,
                                                                             "newDir": self.dir.lstrip("/")}),
                              ("fs:delete_path", {"recurse": True})):
            refused = second.call(method, {"driveID": DRIVE, "path": data, **extra})
            self.assertTrue(refused["isError"], (method, refused))
            self.assertIn("User cannot write in this path", json.dumps(refused["payload"]), method)
        with open(os.path.join(pub, "data", "strict", "f"), "rb") as f:
            self.assertEqual(f.read(), b"strict")
        self.awkward_requests_get_the_file_systems_answers(owner, pub)
        for peer in (second, toggler, owner):
            self.assertEqual(peer.finish()[0], 0)
        self.assertEqual(self.call("DELETE", "/connect/running")[0], 200)


if __name__ == "__main__":
    h.BINARY = sys.argv.pop(1)
    h.TRUST_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
