"""Access rules on the running program cannot be taken: the user whose set-up made the local VM
owns it, and a second VM user, set up after it and a manager as every set-up user is, cannot
make, change or delete the owner's rules, lists only its own, and so never reaches the owner's
files. Nor does it take the owner's drives away, nor slip a rule onto the owner's folder by
swapping the folder it makes the rule on for a link, nor rename a folder it was given into a name
beside it, where it may not write. The program has no window here; both users
reach the VM-control services over "/proxy/vm/ws" with the independent node client
(tests/tools/node/secure_client.mjs)."""
import base64
import ctypes
import glob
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
from vm_harness import DRIVE  # noqa: E402


class RulesOfTheOwner(vm.TwoUsers, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_class_program("varnic-rules-e2e-")

    @classmethod
    def tearDownClass(cls):
        cls.end_class_program()

    def rel(self, path):
        return os.path.realpath(path).lstrip("/")

    def refused(self, answer, what):
        self.assertTrue(answer.get("isError"), (what, answer))
        self.assertEqual(answer["payload"]["code"], "permission-denied", (what, answer))

    def test_a_second_user_takes_no_rule_of_the_owner(self):
        home = os.path.realpath(self.p.home)
        ssh = os.path.join(home, ".ssh")
        os.makedirs(ssh, exist_ok=True)
        keys_file = os.path.join(ssh, "authorized_keys")
        with open(keys_file, "w") as f:
            f.write("ssh-ed25519 AAAA owner\n")
        secret = os.path.join(home, "secret.txt")
        with open(secret, "wb") as f:
            f.write(b"THE-OWNERS-SECRET")
        # A folder outside the home that no rule governs.
        loose = os.path.join(self.dir, "loose")
        os.makedirs(loose)

        owner, second = self.start_both()
        listed = owner.call("accessDirectories:list", {"userID": ""})
        self.assertFalse(listed["isError"], listed)
        homes = [d for d in listed["payload"] if d["name"] == "Home"]
        self.assertEqual([d["path"] for d in homes], [self.rel(home)], listed)
        home_rule = homes[0]

        # The attack: a directory over ~/.ssh naming itself owner, then its key appended.
        over_ssh = second.call("accessDirectories:create", {
            "driveID": DRIVE, "path": self.rel(ssh), "name": "keys",
            "acl": {"owner": {"objectID": "second", "perms": 8}, "users": [], "groups": [], "otherPerms": 0}})
        self.refused(over_ssh, "a directory over ~/.ssh")
        appended = second.call("fs:write", {"driveID": DRIVE, "path": self.rel(keys_file), "mode": "append",
                                            "data": {"$bytes": base64.b64encode(b"ssh-ed25519 AAAA second\n").decode()}})
        self.assertTrue(appended.get("isError"), appended)
        with open(keys_file) as f:
            self.assertEqual(f.read(), "ssh-ed25519 AAAA owner\n")

        # The owner's "Home" rule, rewritten, renamed or deleted.
        rewrite = second.call("accessDirectories:update", {
            "id": home_rule["id"], "name": "",
            "acl": {"owner": {"objectID": "second", "perms": 8}, "users": [], "groups": [], "otherPerms": 7}})
        self.refused(rewrite, "a rewrite of Home")
        self.refused(second.call("accessDirectories:update", {"id": home_rule["id"], "name": "Mine"}), "a rename")
        self.refused(second.call("accessDirectories:delete", {"id": home_rule["id"]}), "a delete of Home")

        # A directory inside the owner's home, naming the owner or itself; one where it holds no write.
        for path, owner_id in ((os.path.join(home, "docs"), "owner"), (home, "second"),
                               (loose, "second"), (os.path.join(loose, "x"), "second")):
            made = second.call("accessDirectories:create", {
                "driveID": DRIVE, "path": self.rel(path), "name": "made",
                "acl": {"owner": {"objectID": owner_id, "perms": 8}, "users": [], "groups": [], "otherPerms": 0}})
            self.refused(made, path)
        self.refused(second.call("accessDirectories:fixAccessDirectories"), "a repair of user homes")

        # It lists its own only, whichever user it names; it has none.
        for asked in ("", "owner", "second"):
            mine = second.call("accessDirectories:list", {"userID": asked})
            self.assertFalse(mine["isError"], mine)
            self.assertEqual(mine["payload"], [], asked)

        # And reads nothing of the owner's afterwards.
        read = second.call("fs:read", {"driveID": DRIVE, "path": self.rel(secret), "length": 64})
        self.assertTrue(read.get("isError"), read)
        self.assertIn("User cannot read in this path", json.dumps(read["payload"]))

        # The owner's rules are as they were, and no other came.
        after = owner.call("accessDirectories:list", {"userID": ""})
        self.assertEqual(after["payload"], listed["payload"])

        # What the owner gives the second user, the second user may divide.
        shared = os.path.join(self.dir, "shared")
        os.makedirs(os.path.join(shared, "inner"))
        given = owner.call("accessDirectories:create", {
            "driveID": DRIVE, "path": self.rel(shared), "name": "shared",
            "acl": {"owner": {"objectID": "second", "perms": 8}, "users": [], "groups": [], "otherPerms": 0}})
        self.assertFalse(given["isError"], given)
        inner = second.call("accessDirectories:create", {
            "driveID": DRIVE, "path": self.rel(os.path.join(shared, "inner")), "name": "inner",
            "acl": {"owner": {"objectID": "second", "perms": 8}, "users": [], "groups": [], "otherPerms": 4}})
        self.assertFalse(inner["isError"], inner)
        mine = second.call("accessDirectories:list", {"userID": "owner"})
        self.assertEqual(sorted(d["name"] for d in mine["payload"]), ["inner", "shared"])
        self.assertFalse(second.call("accessDirectories:delete", {"id": inner["payload"]["id"]})["isError"])

        self.stop_both(owner, second)

    def test_b_the_drives_are_the_owners(self):
        home = os.path.realpath(self.p.home)
        secret = os.path.join(home, "secret.txt")
        with open(secret, "wb") as f:
            f.write(b"THE-OWNERS-SECRET")
        owner, second = self.start_both()
        drives = owner.call("drives:list")
        self.assertFalse(drives["isError"], drives)
        self.assertEqual([d["id"] for d in drives["payload"]], [DRIVE], drives)
        for method, payload in (("drives:detach", {"id": DRIVE}),
                                ("drives:attach", {"id": "mine", "name": "mine", "preferredSlot": 1}),
                                ("drives:create", {"id": "mine", "name": "mine", "preferredSlot": 1}),
                                ("drives:resize", {"id": DRIVE, "name": "My Computer"})):
            answer = second.call(method, payload)
            self.refused(answer, method)
            self.assertIn("only the VM's owner changes its drives", json.dumps(answer["payload"]), answer)
        self.assertEqual(owner.call("drives:list")["payload"], drives["payload"])
        read = owner.call("fs:read", {"driveID": DRIVE, "path": self.rel(secret), "length": 64})
        self.assertFalse(read["isError"], read)
        self.stop_both(owner, second)

    def test_c_a_rule_made_on_a_folder_swapped_for_a_link_lands_nowhere_else(self):
        """The second user makes rules on a folder it was given while a local process swaps that
        folder with a link to the owner's ~/docs; meanwhile it reads and writes there."""
        seconds = float(os.environ.get("RACE_SECONDS", "8"))
        home = os.path.realpath(self.p.home)
        docs = os.path.join(home, "docs")
        os.makedirs(docs, exist_ok=True)
        with open(os.path.join(docs, "f.txt"), "wb") as f:
            f.write(b"THE-OWNERS-DOCS")
        given = os.path.join(self.dir, "given")
        os.makedirs(os.path.join(given, "sub"))
        link = os.path.join(given, "l")
        os.symlink(docs, link)
        owner, second = self.start_both()
        made = owner.call("accessDirectories:create", {
            "driveID": DRIVE, "path": self.rel(given), "name": "given",
            "acl": {"owner": {"objectID": "second", "perms": 8}, "users": [], "groups": [], "otherPerms": 0}})
        self.assertFalse(made["isError"], made)

        libc = ctypes.CDLL(None, use_errno=True)
        stop = threading.Event()
        swaps = [0]

        def swapper():
            a, b = os.path.join(given, "sub").encode(), link.encode()
            while not stop.is_set():
                libc.renameat2(-100, a, -100, b, 2)  # AT_FDCWD, RENAME_EXCHANGE
                swaps[0] += 1

        sub_path = self.rel(given) + "/sub"  # spelled before the swaps begin
        t = threading.Thread(target=swapper)
        t.start()
        creates = made_rules = reads_ok = writes_ok = 0
        try:
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                creates += 1
                r = second.call("accessDirectories:create", {
                    "driveID": DRIVE, "path": sub_path, "name": "Sub%d" % creates,
                    "acl": {"owner": {"objectID": "second", "perms": 8}, "users": [], "groups": [], "otherPerms": 7}})
                if not r["isError"]:
                    made_rules += 1
                    # Stored where it was judged: the folder's real path then, inside "given".
                    self.assertTrue(r["payload"]["path"].startswith(self.rel(given) + "/"), r)
                    self.assertFalse(second.call("accessDirectories:delete", {"id": r["payload"]["id"]})["isError"])
                read = second.call("fs:read", {"driveID": DRIVE, "path": self.rel(os.path.join(docs, "f.txt")),
                                               "length": 64})
                reads_ok += not read.get("isError")
                wrote = second.call("fs:write", {"driveID": DRIVE, "path": self.rel(os.path.join(docs, "f.txt")),
                                                 "mode": "truncate",
                                                 "data": {"$bytes": base64.b64encode(b"second was here").decode()}})
                writes_ok += not wrote.get("isError")
        finally:
            stop.set()
            t.join()
        print("rule creation against a link swap for %.0f s: %d creates, %d made, %d swaps; "
              "second's reads of ~/docs that succeeded %d, writes %d" % (seconds, creates, made_rules, swaps[0],
                                                                        reads_ok, writes_ok))
        self.assertEqual(reads_ok, 0)
        self.assertEqual(writes_ok, 0)
        with open(os.path.join(docs, "f.txt"), "rb") as f:
            self.assertEqual(f.read(), b"THE-OWNERS-DOCS")
        # The rules of the second user that were made and deleted leave no link behind, and
        # none of its rules stays.
        mine = second.call("accessDirectories:list", {"userID": ""})
        self.assertEqual([d["name"] for d in mine["payload"] if d["name"].startswith("Sub")], [], mine)
        self.stop_both(owner, second)
        folders = glob.glob(os.path.join(self.p.home, "**", "local-vm", "*", "accessDirectories"), recursive=True,
                            include_hidden=True)
        self.assertTrue(folders)
        for folder in folders:
            for name in os.listdir(folder):
                target = os.readlink(os.path.join(folder, name))
                self.assertFalse(target == docs or target.startswith(docs + "/"), (name, target))


    def test_d_a_rename_makes_no_name_where_the_user_cannot_write(self):
        """The owner gives the second user a folder of its home. The second user may write inside
        it, not beside it: renaming that folder makes a name in the owner's home, so it is refused
        as a new folder there is, and nothing it put inside turns up under another name."""
        home = os.path.realpath(self.p.home)
        given = os.path.join(home, "given")
        os.makedirs(given)
        owner, second = self.start_both()
        made = owner.call("accessDirectories:create", {
            "driveID": DRIVE, "path": self.rel(given), "name": "given",
            "acl": {"owner": {"objectID": "second", "perms": 8}, "users": [], "groups": [], "otherPerms": 0}})
        self.assertFalse(made["isError"], made)
        self.assertFalse(second.call("fs:create", {"driveID": DRIVE, "path": self.rel(given), "name": "run.sh",
                                                   "mode": "create"})["isError"])
        beside = second.call("fs:create_dir", {"driveID": DRIVE, "path": self.rel(home), "name": "bin"})
        self.assertTrue(beside.get("isError"), beside)
        renamed = second.call("fs:rename", {"driveID": DRIVE, "path": self.rel(given), "newName": "bin"})
        self.assertTrue(renamed.get("isError"), renamed)
        self.assertIn("User cannot write in this path", json.dumps(renamed["payload"]), renamed)
        self.assertFalse(os.path.exists(os.path.join(home, "bin")))
        self.assertTrue(os.path.isfile(os.path.join(given, "run.sh")))
        self.stop_both(owner, second)

if __name__ == "__main__":
    h.BINARY = sys.argv.pop(1)
    h.TRUST_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
