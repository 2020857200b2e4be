"""On the running program, a rule governs the folder it was made on for as long as it is stored:
the page's drive refresh (POST "/proxy/vm/refresh") moves no rule onto whatever its folder has
since been made a link to; the program's own folder is the owner's alone wherever it lies; a
drive made after a relaunch takes a folder of its own; and another user's rules never take or
remove the owner's rule links. The second VM user acts through its own requests over
"/proxy/vm/ws" (tests/tools/node/secure_client.mjs), a local process where the file system is
changed behind the program's back."""
import json
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import launcher_harness as h  # noqa: E402
import vm_harness as vm  # noqa: E402
from vm_harness import DRIVE, SECRET, acl, data, rel  # noqa: E402

class RulesKept(vm.TwoUsers, unittest.TestCase):
    def test_the_refresh_moves_no_rule_onto_a_link(self):
        """The four ways a rule's folder becomes a link after the rule was made, each followed by
        the page's drive refresh: the second user reads and writes nothing of the owner's."""
        self.start_program()
        home = os.path.realpath(self.p.home)
        docs = os.path.join(home, "docs")        # the second user reads here, never writes
        hidden = os.path.join(home, "hidden")    # the owner's alone
        loose = os.path.join(self.dir, "loose")  # outside the home, no rule: only the owner writes
        own = os.path.join(home, "own")          # the second user's own
        for folder in (os.path.join(docs, "inner"), hidden, loose, os.path.join(own, "a"), os.path.join(own, "c"),
                       os.path.join(own, "d")):
            os.makedirs(folder)
        for f in (os.path.join(docs, "inner", "f.txt"), os.path.join(hidden, "secret.txt"),
                  os.path.join(loose, "notes.txt")):
            with open(f, "wb") as out:
                out.write(SECRET)
        owner, second = self.start_both()
        self.ok(owner.call("accessDirectories:create", {"driveID": DRIVE, "path": rel(docs), "name": "Docs",
                                                        "acl": acl("owner", users=[("second", 4)])}), "docs")
        self.ok(owner.call("accessDirectories:create", {"driveID": DRIVE, "path": rel(hidden), "name": "Hidden",
                                                        "acl": acl("owner")}), "hidden")
        self.ok(owner.call("accessDirectories:create", {"driveID": DRIVE, "path": rel(own), "name": "Own",
                                                        "acl": acl("second")}), "own")

        def mine(path, name):
            return second.call("accessDirectories:create", {"driveID": DRIVE, "path": rel(path), "name": name,
                                                            "acl": acl("second", others=7)})

        # (a) its own folder renamed and replaced by a link, by its own requests.
        self.ok(mine(os.path.join(own, "a"), "A"), "a rule on own/a")
        self.ok(second.call("fs:rename", {"driveID": DRIVE, "path": rel(os.path.join(own, "a")), "newName": "a-old"}),
                "rename")
        self.ok(second.call("fs:create_symlink", {"driveID": DRIVE, "path": rel(os.path.join(docs, "inner")),
                                                  "symParams": {"driveID": DRIVE, "path": rel(own) + "/a"}}), "link")
        # (b) a rule asked for before its folder exists, then a link under its name.
        before_its_folder = mine(os.path.join(own, "b"), "B")
        self.ok(second.call("fs:create_symlink", {"driveID": DRIVE, "path": rel(os.path.join(docs, "inner")),
                                                  "symParams": {"driveID": DRIVE, "path": rel(own) + "/b"}}), "link b")
        # (c) a link made by a local process, to the owner's own folder.
        self.ok(mine(os.path.join(own, "c"), "C"), "a rule on own/c")
        os.rename(os.path.join(own, "c"), os.path.join(own, "c-old"))
        os.symlink(hidden, os.path.join(own, "c"))
        # (d) a link to a folder no rule governs.
        self.ok(mine(os.path.join(own, "d"), "D"), "a rule on own/d")
        os.rename(os.path.join(own, "d"), os.path.join(own, "d-old"))
        os.symlink(loose, os.path.join(own, "d"))

        self.assertEqual(self.call("POST", "/proxy/vm/refresh")[0], 204)
        rules = self.ok(second.call("accessDirectories:list", {"userID": ""}), "list")
        for d in rules:
            self.assertFalse(d["path"] in (rel(docs) + "/inner", rel(hidden), rel(loose)), rules)
        for path in (rel(hidden) + "/secret.txt", rel(own) + "/c/secret.txt"):
            answer = second.call("fs:read", {"driveID": DRIVE, "path": path, "length": 64})
            self.refused(answer, path)
            self.assertNotIn(SECRET.decode(), json.dumps(answer))
        for path in (rel(docs) + "/inner/f.txt", rel(own) + "/a/f.txt", rel(own) + "/b/f.txt",
                     rel(loose) + "/notes.txt", rel(own) + "/d/notes.txt"):
            self.refused(second.call("fs:write", {"driveID": DRIVE, "path": path, "mode": "truncate",
                                                  "data": data(b"second was here")}), path)
            self.refused(second.call("fs:create", {"driveID": DRIVE, "path": os.path.dirname(path),
                                                   "name": "made.txt", "mode": "create"}), path)
        # A moved rule could be widened: none is.
        for d in rules:
            if d["name"] in ("A", "C", "D"):
                second.call("accessDirectories:update", {"id": d["id"], "name": "", "acl": acl("second", others=7)})
        self.refused(second.call("fs:read", {"driveID": DRIVE, "path": rel(hidden) + "/secret.txt", "length": 64}),
                     "after a widening")
        for f in (os.path.join(docs, "inner", "f.txt"), os.path.join(hidden, "secret.txt"),
                  os.path.join(loose, "notes.txt")):
            with open(f, "rb") as got:
                self.assertEqual(got.read(), SECRET, f)
        self.assertEqual(sorted(os.listdir(os.path.join(docs, "inner"))), ["f.txt"])
        self.assertEqual(sorted(os.listdir(loose)), ["notes.txt"])
        # A rule is made only on a folder that is there.
        self.refused(before_its_folder, "a rule on a folder that is not there")
        self.stop_both(owner, second)

    def test_another_users_rules_leave_the_owners_links(self):
        self.start_program()
        home = os.path.realpath(self.p.home)
        for folder in ("docs", "pub", "own/x", "own/y", "own/z"):
            os.makedirs(os.path.join(home, folder))
        owner, second = self.start_both()
        for name in ("Docs", "Pub"):
            self.ok(owner.call("accessDirectories:create", {"driveID": DRIVE, "path": rel(os.path.join(home, name.lower())),
                                                            "name": name, "acl": acl("owner")}), name)
        self.ok(owner.call("accessDirectories:create", {"driveID": DRIVE, "path": rel(os.path.join(home, "own")),
                                                        "name": "Own", "acl": acl("second")}), "own")
        made = [self.ok(second.call("accessDirectories:create", {"driveID": DRIVE, "path": rel(os.path.join(home, p)),
                                                                 "name": n, "acl": acl("second")}), n)
                for p, n in (("own/x", "docs"), ("own/y", "Pub"), ("own/z", "home"))]
        self.ok(second.call("accessDirectories:refreshPermissions", {"driveID": DRIVE, "path": ""}), "refresh")
        self.assertEqual(self.call("POST", "/proxy/vm/refresh")[0], 204)
        for d in made:
            self.ok(second.call("accessDirectories:delete", {"id": d["id"]}), d["name"])
        self.stop_both(owner, second)  # waits for the work the deletions started
        links = {n: os.readlink(os.path.join(self.link_folder(), n)) for n in os.listdir(self.link_folder())}
        self.assertEqual(links.get("Docs"), os.path.join(home, "docs"), links)
        self.assertEqual(links.get("Pub"), os.path.join(home, "pub"), links)
        for n, target in links.items():
            self.assertFalse(target.startswith(os.path.join(home, "own") + "/"), (n, target))


class CacheOutsideTheHome(vm.TwoUsers, unittest.TestCase):
    def test_the_program_folder_is_the_owners(self):
        outside = tempfile.mkdtemp(prefix="varnic-xdg-cache-")
        self.addCleanup(shutil.rmtree, outside, True)
        self.start_program(env={"XDG_CACHE_HOME": outside})
        self.assertTrue(self.p.cache.startswith(outside))
        owner, second = self.start_both()
        drive = self.ok(owner.call("drives:create", {"id": "data", "name": "data", "device": "sdd"}), "a drive")
        folder = drive["mountPath"]
        self.assertTrue(folder.startswith(os.path.realpath(self.p.cache)), drive)
        os.makedirs(os.path.join(folder, "private"))
        with open(os.path.join(folder, "private", "secret.txt"), "wb") as f:
            f.write(SECRET)
        self.ok(owner.call("accessDirectories:create", {"driveID": "data", "path": "private", "name": "Private",
                                                        "acl": acl("owner")}), "private")
        self.refused(second.call("fs:read", {"driveID": "data", "path": "private/secret.txt", "length": 64}), "data")
        cache = rel(self.p.cache)
        self.refused(second.call("fs:list_dir", {"driveID": DRIVE, "path": cache}), "the cache folder")
        for path in ("cache.db", "launcher.log", os.path.relpath(folder, os.path.realpath(self.p.cache)) +
                     "/private/secret.txt"):
            answer = second.call("fs:read", {"driveID": DRIVE, "path": cache + "/" + path, "length": 64})
            self.refused(answer, path)
            self.assertNotIn(SECRET.decode(), json.dumps(answer))
        self.refused(second.call("fs:create", {"driveID": DRIVE, "path": cache, "name": "x", "mode": "create"}), "write")
        # The owner reaches it.
        self.ok(owner.call("fs:list_dir", {"driveID": DRIVE, "path": cache}), "the owner's listing")
        self.stop_both(owner, second)


class Relaunch(vm.TwoUsers, unittest.TestCase):
    def test_a_new_drive_takes_a_folder_of_its_own(self):
        self.start_program()
        owner, second = self.start_both()
        drive = self.ok(owner.call("drives:create", {"id": "data", "name": "data", "device": "sdd"}), "a drive")
        old = drive["mountPath"]
        os.makedirs(os.path.join(old, "private"))
        with open(os.path.join(old, "private", "secret.txt"), "wb") as f:
            f.write(SECRET)
        self.ok(owner.call("accessDirectories:create", {"driveID": "data", "path": "private", "name": "Private",
                                                        "acl": acl("owner")}), "private")
        self.stop_both(owner, second)
        # The program again on the same home: its store starts anew, with the "Home" rule alone.
        self.p.stop()
        self.app.program = self.p = h.Program(self.p.home).wait_started()
        owner, second = self.start_both()
        again = self.ok(owner.call("drives:create", {"id": "other", "name": "other", "device": "sde"}), "a new drive")
        self.assertNotEqual(os.path.realpath(again["mountPath"]), os.path.realpath(old), again)
        self.assertEqual(os.listdir(again["mountPath"]), [])
        for drive_id, path in (("other", "private/secret.txt"), (DRIVE, rel(old) + "/private/secret.txt")):
            answer = second.call("fs:read", {"driveID": drive_id, "path": path, "length": 64})
            self.refused(answer, path)
            self.assertNotIn(SECRET.decode(), json.dumps(answer))
        self.stop_both(owner, second)
        with open(os.path.join(old, "private", "secret.txt"), "rb") as f:
            self.assertEqual(f.read(), SECRET)


if __name__ == "__main__":
    h.BINARY = sys.argv.pop(1)
    h.TRUST_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
