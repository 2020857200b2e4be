"""Access rules on the running program cannot be taken: the user whose set-up made the local VM
owns it, and a second VM user, set up after it and a manager as every set-up user is, cannot
make, change or delete the owner's rules, lists only its own, and so never reaches the owner's
files. The program has no window here; both users reach the VM-control services over
"/proxy/vm/ws" with the independent node client (tests/tools/node/secure_client.mjs)."""
import base64
import json
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import launch_e2e_test as launch  # noqa: E402
import launcher_harness as h  # noqa: E402
import vm_e2e_test as vm  # noqa: E402

DRIVE = "8a5edab282632443219e051e4ade2d1d5bbc671c781051bf1437897cbdfea0f1"


class RulesOfTheOwner(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="varnic-rules-e2e-")
        cls.app = h.InstalledApplication()
        cls.p = cls.app.program
        cls.keys = vm.user_keys(cls.dir, ("owner", "second"))

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    call = vm.LocalVM.call
    setup = vm.LocalVM.setup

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

        self.assertEqual(self.call("POST", "/connect/running", launch.LAUNCH)[0], 200)
        status, _, body = self.setup("owner", "127.0.0.1:9")
        self.assertEqual(status, 200, body)
        server_key = json.loads(body)["publicKeyDER"]
        self.assertEqual(self.call("POST", "/proxy/vm/refresh")[0], 204)
        self.assertEqual(self.setup("second", "")[0], 200)
        owner = vm.Peer(self.p.port, "owner", self.keys["owner"][0], server_key)
        listed = owner.call("accessDirectories:list", {"userID": ""})
        self.assertFalse(listed["isError"], listed)
        homes = [d for d in listed["payload"] if d["name"] == "Home"]
        self.assertEqual([d["path"] for d in homes], [self.rel(home)], listed)
        home_rule = homes[0]
        second = vm.Peer(self.p.port, "second", self.keys["second"][0], server_key)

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

        self.assertEqual(second.finish()[0], 0)
        self.assertEqual(owner.finish()[0], 0)
        self.assertEqual(self.call("DELETE", "/connect/running")[0], 200)


if __name__ == "__main__":
    h.BINARY = sys.argv.pop(1)
    launch.TRUST_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
