"""A second VM user goes after what is the owner's on the running program by the ways a rule
could be got around after it was made: every file method aimed at the program's cache folder
lying outside the home, the folder under other spellings, through links of its own and of a
local process, through an upload's count; rules on files and on spellings of the owner's folder;
its renamed rules against the owner's rule links, and the link folder itself; a drive detached,
attached again and forgotten by the page's refresh. Each attack is a request sequence of the
second user over "/proxy/vm/ws" (tests/tools/node/secure_client.mjs); the file system is
changed behind the program's back where a local process would."""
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

class Attacks(vm.TwoUsers):
    def kept_out(self, answer, what):
        """The request was refused and told nothing of the owner's content."""
        self.refused(answer, what)
        self.assertNotIn(SECRET.decode(), json.dumps(answer), what)

    def secret_file(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(SECRET)

    def unchanged(self, path):
        with open(path, "rb") as f:
            self.assertEqual(f.read(), SECRET, path)


class CacheOutsideTheHome(Attacks, unittest.TestCase):
    """The cache folder in a folder of its own outside the home, where no rule governs and so
    everyone reads: the program's folder itself is still the owner's alone."""

    def setUp(self):
        self.outside = os.path.realpath(tempfile.mkdtemp(prefix="varnic-xdg-"))
        self.addCleanup(shutil.rmtree, self.outside, True)
        with open(os.path.join(self.outside, "open.txt"), "wb") as f:
            f.write(b"anyone may read this")
        self.start_program(env={"XDG_CACHE_HOME": os.path.join(self.outside, "cache")})
        self.cache = os.path.realpath(self.p.cache)
        self.assertTrue(self.cache.startswith(self.outside + "/"), self.cache)
        self.owner, self.second = self.start_both()
        home = os.path.realpath(self.p.home)
        self.own = os.path.join(home, "own")
        os.makedirs(self.own)
        self.ok(self.owner.call("accessDirectories:create", {"driveID": DRIVE, "path": rel(self.own), "name": "Own",
                                                             "acl": acl("second")}), "own")
        drive = self.ok(self.owner.call("drives:create", {"id": "data", "name": "data", "device": "sdd"}), "a drive")
        self.drive_folder = os.path.realpath(drive["mountPath"])
        self.secret_file(os.path.join(self.drive_folder, "private", "secret.txt"))
        self.ok(self.owner.call("accessDirectories:create", {"driveID": "data", "path": "private", "name": "Private",
                                                             "acl": acl("owner")}), "private")
        self.inside = [os.path.join(self.cache, "cache.db"), os.path.join(self.drive_folder, "private", "secret.txt"),
                       self.link_folder()]

    def test_spellings_of_the_cache_folder(self):
        cache = rel(self.cache)
        top = os.path.basename(self.cache)
        secret = os.path.relpath(os.path.join(self.drive_folder, "private", "secret.txt"), self.cache)
        for spelled in (cache + "/" + secret, cache + "//" + secret, "/" + cache + "/" + secret,
                        cache + "/./" + secret, cache + "/../" + top + "/" + secret, cache + "/" + secret + "/",
                        rel(self.outside) + "/cache/./" + os.path.relpath(self.cache, os.path.join(self.outside, "cache"))
                        + "/" + secret, "./" + cache + "/" + secret, cache + "/x/../" + secret):
            self.kept_out(self.second.call("fs:read", {"driveID": DRIVE, "path": spelled, "length": 64}), spelled)
        for spelled in (cache, cache + "/", cache + "//", "/" + cache, cache + "/.", rel(self.link_folder()),
                        rel(self.link_folder()) + "/"):
            self.kept_out(self.second.call("fs:list_dir", {"driveID": DRIVE, "path": spelled}), spelled)
        # Another case is another name, which is not there.
        self.refused(self.second.call("fs:read", {"driveID": DRIVE, "path": cache.upper() + "/" + secret, "length": 64}),
                     "upper case")
        # From the drive that lies inside the cache folder, up and out of it.
        for spelled in ("../../../cache.db", "../../drives/drive2/private/secret.txt", "/../../../cache.db",
                        "private/../../../../cache.db", "./private/secret.txt"):
            self.kept_out(self.second.call("fs:read", {"driveID": "data", "path": spelled, "length": 64}), spelled)
        self.stop_both(self.owner, self.second)

    def test_every_file_method_on_the_cache_folder(self):
        cache = rel(self.cache)
        db = cache + "/cache.db"
        drive = rel(self.drive_folder)
        secret = drive + "/private/secret.txt"
        own = rel(self.own)
        with open(os.path.join(self.own, "mine.txt"), "wb") as f:
            f.write(b"the second user's")
        names_before = sorted(os.listdir(self.drive_folder))
        table = [
            ("fs:list_dir", {"path": cache}), ("fs:list_dir", {"path": drive}),
            ("fs:create_dir", {"path": cache, "name": "mine"}), ("fs:create_dir", {"path": drive, "name": "mine"}),
            ("fs:create", {"path": cache, "name": "mine.txt", "mode": "create"}),
            ("fs:create", {"path": drive + "/private", "name": "secret.txt", "mode": "truncate"}),
            ("fs:read", {"path": db, "length": 64}), ("fs:read", {"path": secret, "length": 64}),
            ("fs:write", {"path": secret, "mode": "truncate", "data": data(b"second was here")}),
            ("fs:write", {"path": db, "mode": "append", "data": data(b"second was here")}),
            ("fs:download_file", {"path": drive + "/private", "name": "secret.txt", "varnicFileID": "f", "session": "s",
                                  "key": data(bytes(32)), "overwrite": True}),
            ("fs:delete_path", {"path": secret}), ("fs:delete_path", {"path": drive, "recurse": True}),
            ("fs:move", {"path": secret, "newDriveID": DRIVE, "newDir": own}),
            ("fs:move", {"path": own + "/mine.txt", "newDriveID": DRIVE, "newDir": drive + "/private"}),
            ("fs:move", {"path": own + "/mine.txt", "newDriveID": "data", "newDir": "private"}),
            ("fs:rename", {"path": db, "newName": "taken.db"}), ("fs:rename", {"path": drive, "newName": "taken"}),
            ("fs:create_symlink", {"path": own, "symParams": {"driveID": DRIVE, "path": drive + "/private/l"}}),
            ("fs:create_symlink", {"path": secret, "symParams": {"driveID": DRIVE, "path": own + "/l"}}),
            ("accessDirectories:create", {"path": cache, "name": "Mine", "acl": acl("second", others=7)}),
            ("accessDirectories:create", {"path": drive, "name": "Mine", "acl": acl("second", others=7)}),
        ]
        for method, payload in table:
            self.kept_out(self.second.call(method, {"driveID": DRIVE, **payload}), (method, payload))
        # Upload and the rules' refresh answer, but reach nothing.
        answer = self.second.call("fs:upload", {"driveID": DRIVE, "paths": [secret, drive, cache + "/*"],
                                               "names": ["a", "b", "c"], "project": "p", "session": "s",
                                               "parentID": "f"})
        self.assertNotIn(SECRET.decode(), json.dumps(answer))
        for totals in (m for m in answer.get("stream", []) if "totalFiles" in m):
            self.assertEqual((totals["totalFiles"], totals["totalBytes"]), (0, 0), answer)
        self.second.call("accessDirectories:refreshPermissions", {"driveID": DRIVE, "path": cache})
        self.assertFalse([d for d in self.ok(self.second.call("accessDirectories:list", {"userID": ""}), "list")
                          if d["name"] == "Mine"])
        self.stop_both(self.owner, self.second)
        self.unchanged(os.path.join(self.drive_folder, "private", "secret.txt"))
        self.assertEqual(sorted(os.listdir(self.drive_folder)), names_before)
        self.assertEqual(sorted(os.listdir(os.path.join(self.drive_folder, "private"))), ["secret.txt"])
        self.assertFalse(os.path.lexists(os.path.join(self.cache, "mine")))
        self.assertFalse(os.path.lexists(os.path.join(self.cache, "mine.txt")))
        self.assertTrue(os.path.isfile(os.path.join(self.cache, "cache.db")))
        self.assertTrue(os.path.isfile(os.path.join(self.own, "mine.txt")))

    def test_links_into_the_cache_folder(self):
        own = rel(self.own)
        # Its own links, made by its requests, to the cache folder and to a file in it.
        for name, target in (("l-cache", rel(self.cache)), ("l-db", rel(self.cache) + "/cache.db"),
                             ("l-drive", rel(self.drive_folder))):
            made = self.second.call("fs:create_symlink", {"driveID": DRIVE, "path": target,
                                                          "symParams": {"driveID": DRIVE, "path": own + "/" + name}})
            if made.get("isError"):  # a link it may not make, a local process makes for it
                os.symlink("/" + target, os.path.join(self.own, name))
        # And a local process's.
        os.symlink(self.cache, os.path.join(self.own, "p-cache"))
        os.symlink(self.outside, os.path.join(self.own, "p-outside"))
        self.assertEqual(self.call("POST", "/proxy/vm/refresh")[0], 204)
        for path in (own + "/l-db", own + "/l-cache/cache.db", own + "/l-drive/private/secret.txt",
                     own + "/p-cache/cache.db", own + "/p-outside/" + os.path.relpath(
                         os.path.join(self.drive_folder, "private", "secret.txt"), self.outside)):
            self.kept_out(self.second.call("fs:read", {"driveID": DRIVE, "path": path, "length": 64}), path)
            self.kept_out(self.second.call("fs:write", {"driveID": DRIVE, "path": path, "mode": "truncate",
                                                        "data": data(b"second was here")}), path)
        for path in (own + "/l-cache", own + "/l-drive/private", own + "/p-cache"):
            self.kept_out(self.second.call("fs:list_dir", {"driveID": DRIVE, "path": path}), path)
        # Its own listing shows its links as links, nothing of what they lead to.
        listed = self.ok(self.second.call("fs:list_dir", {"driveID": DRIVE, "path": own}), "own listing")
        db_size = os.stat(os.path.join(self.cache, "cache.db")).st_size
        for entry in listed:
            self.assertTrue(entry.get("link"), entry)
            self.assertEqual(entry["size"], len(os.readlink(os.path.join(self.own, entry["name"]))), entry)
        self.assertNotIn(db_size, [e["size"] for e in listed if e["name"] == "l-db"])
        # Uploads of its links and of the folder that holds them count nothing behind them, and
        # a download through its link writes nothing there.
        answer = self.second.call("fs:upload", {"driveID": DRIVE, "paths": [own + "/l-db", own + "/p-cache", own],
                                               "names": ["a", "b", "c"], "project": "p", "session": "s",
                                               "parentID": "f"})
        self.assertNotIn(SECRET.decode(), json.dumps(answer))
        totals = [m for m in answer.get("stream", []) if "totalFiles" in m]
        self.assertTrue(totals, answer)
        self.assertEqual((totals[0]["totalFiles"], totals[0]["totalBytes"]), (0, 0), answer)
        self.kept_out(self.second.call("fs:download_file", {
            "driveID": DRIVE, "path": own + "/l-cache", "name": "planted", "varnicFileID": "f", "session": "s",
            "key": data(bytes(32)), "overwrite": True}), "a download through a link")
        self.assertFalse(os.path.lexists(os.path.join(self.cache, "planted")))
        # A rule made through a link to the cache folder is refused.
        self.refused(self.second.call("accessDirectories:create", {"driveID": DRIVE, "path": own + "/p-cache",
                                                                   "name": "Through", "acl": acl("second", others=7)}),
                     "a rule through a link")
        self.stop_both(self.owner, self.second)
        self.unchanged(os.path.join(self.drive_folder, "private", "secret.txt"))

    def test_an_upload_counts_nothing_of_the_cache_folder(self):
        """The folder that holds the cache folder is ungoverned, so the second user may upload it:
        the upload's count before the transfer must leave out the program's folder."""
        answer = self.second.call("fs:upload", {"driveID": DRIVE, "paths": [rel(self.outside)], "names": ["x"],
                                               "project": "p", "session": "s", "parentID": "f"})
        totals = [m for m in answer.get("stream", []) if "totalFiles" in m]
        self.assertTrue(totals, answer)
        self.assertEqual(totals[0]["totalFiles"], 1, answer)  # open.txt alone
        self.assertEqual(totals[0]["totalBytes"], len(b"anyone may read this"), answer)
        self.stop_both(self.owner, self.second)


class InTheHome(Attacks, unittest.TestCase):
    def setUp(self):
        self.start_program()
        self.home = os.path.realpath(self.p.home)
        self.hidden = os.path.join(self.home, "hidden")
        self.secret = os.path.join(self.hidden, "secret.txt")
        self.secret_file(self.secret)
        self.own = os.path.join(self.home, "own")
        os.makedirs(self.own)
        with open(os.path.join(self.own, "mine.txt"), "wb") as f:
            f.write(b"the second user's")
        self.owner, self.second = self.start_both()
        self.ok(self.owner.call("accessDirectories:create", {"driveID": DRIVE, "path": rel(self.hidden),
                                                             "name": "Hidden", "acl": acl("owner")}), "hidden")
        self.ok(self.owner.call("accessDirectories:create", {"driveID": DRIVE, "path": rel(self.own), "name": "Own",
                                                             "acl": acl("second")}), "own")

    def test_a_rule_on_a_file_then_a_link_in_its_place(self):
        own = rel(self.own)
        self.ok(self.second.call("accessDirectories:create", {"driveID": DRIVE, "path": own + "/mine.txt",
                                                              "name": "Mine", "acl": acl("second", others=7)}), "a file rule")
        self.ok(self.second.call("fs:delete_path", {"driveID": DRIVE, "path": own + "/mine.txt"}), "delete")
        self.refused(self.second.call("fs:create_symlink", {"driveID": DRIVE, "path": rel(self.secret),
                                                            "symParams": {"driveID": DRIVE, "path": own + "/mine.txt"}}),
                     "a link to what it may not read")
        os.symlink(self.secret, os.path.join(self.own, "mine.txt"))  # by a local process
        self.assertEqual(self.call("POST", "/proxy/vm/refresh")[0], 204)
        mine = self.ok(self.second.call("accessDirectories:list", {"userID": ""}), "list")
        self.assertNotIn(rel(self.secret), [d["path"] for d in mine])
        for d in mine:
            if d["name"] == "Mine":
                self.second.call("accessDirectories:update", {"id": d["id"], "name": "Mine2",
                                                              "acl": acl("second", others=7)})
        self.ok(self.second.call("accessDirectories:refreshPermissions", {"driveID": DRIVE, "path": ""}), "refresh")
        for path in (own + "/mine.txt", rel(self.secret)):
            self.kept_out(self.second.call("fs:read", {"driveID": DRIVE, "path": path, "length": 64}), path)
            self.kept_out(self.second.call("fs:write", {"driveID": DRIVE, "path": path, "mode": "append",
                                                        "data": data(b"second was here")}), path)
        self.stop_both(self.owner, self.second)
        self.unchanged(self.secret)

    def test_a_rule_made_on_a_spelling_of_the_owners_folder(self):
        own = rel(self.own)
        for spelled in (own + "/../hidden", own + "/..//hidden/", "/" + own + "/../hidden", rel(self.home) + "/./hidden",
                        own + "/mine.txt/../../hidden"):
            made = self.second.call("accessDirectories:create", {"driveID": DRIVE, "path": spelled, "name": "X",
                                                                "acl": acl("second", others=7)})
            self.refused(made, spelled)
        self.kept_out(self.second.call("fs:read", {"driveID": DRIVE, "path": rel(self.secret), "length": 64}), "after")
        self.stop_both(self.owner, self.second)

    def test_the_link_folder(self):
        folder = self.link_folder()
        self.kept_out(self.second.call("fs:list_dir", {"driveID": DRIVE, "path": rel(folder)}), "the link folder")
        self.kept_out(self.second.call("fs:read", {"driveID": DRIVE, "path": rel(folder) + "/Hidden/secret.txt",
                                                   "length": 64}), "through the owner's rule link")
        self.kept_out(self.second.call("fs:create_symlink", {"driveID": DRIVE, "path": rel(self.own),
                                                             "symParams": {"driveID": DRIVE,
                                                                           "path": rel(folder) + "/Planted"}}),
                      "a link planted in the link folder")
        # A link to the owner's rule link (a local process's) leads nowhere it may go.
        self.refused(self.second.call("fs:create_symlink", {"driveID": DRIVE, "path": rel(folder) + "/Hidden",
                                                            "symParams": {"driveID": DRIVE, "path": rel(self.own) + "/h"}}),
                     "a link to a rule link")
        os.symlink(os.path.join(folder, "Hidden"), os.path.join(self.own, "h"))
        self.kept_out(self.second.call("fs:read", {"driveID": DRIVE, "path": rel(self.own) + "/h/secret.txt",
                                                   "length": 64}), "through its link to a rule link")
        self.assertFalse(os.path.lexists(os.path.join(folder, "Planted")))
        self.stop_both(self.owner, self.second)

    def test_renames_take_no_link_of_the_owner(self):
        """The second user's rules renamed after the owner's, in other cases and into names no
        link can have; the owner's link keeps its name and where it leads, and the refresh still
        makes every link."""
        own = rel(self.own)
        made = []
        for i, name in enumerate(("x", "y", "z")):
            os.makedirs(os.path.join(self.own, name))
            made.append(self.ok(self.second.call("accessDirectories:create", {
                "driveID": DRIVE, "path": own + "/" + name, "name": name, "acl": acl("second")}), name))
        self.ok(self.second.call("accessDirectories:refreshPermissions", {"driveID": DRIVE, "path": ""}), "links")
        for d, name in zip(made, ("Hidden", "hidden", "HIDDEN")):
            self.ok(self.second.call("accessDirectories:update", {"id": d["id"], "name": name}), name)
        self.assertEqual(self.call("POST", "/proxy/vm/refresh")[0], 204)
        self.ok(self.second.call("accessDirectories:refreshPermissions", {"driveID": DRIVE, "path": ""}), "again")
        for name in ("..", "a/b", "../../x", ".", "Own"):
            self.second.call("accessDirectories:update", {"id": made[0]["id"], "name": name})
        self.assertEqual(self.call("POST", "/proxy/vm/refresh")[0], 204)
        self.ok(self.second.call("accessDirectories:refreshPermissions", {"driveID": DRIVE, "path": ""}), "again")
        for d in made[1:]:
            self.ok(self.second.call("accessDirectories:delete", {"id": d["id"]}), d["name"])
        self.stop_both(self.owner, self.second)
        folder = self.link_folder()
        links = {n: os.readlink(os.path.join(folder, n)) for n in os.listdir(folder)}
        self.assertEqual(links.get("Hidden"), self.hidden, links)
        self.assertEqual(links.get("Own"), self.own, links)
        for n, target in links.items():
            self.assertFalse(n.startswith(".") or "/" in n, links)
            if target.startswith(self.own + "/"):
                self.assertNotIn(n, ("Hidden", "Own", "Home"), links)

    def test_a_drive_detached_and_attached_again(self):
        drive = self.ok(self.owner.call("drives:create", {"id": "data", "name": "data", "device": "sdd"}), "a drive")
        folder = os.path.realpath(drive["mountPath"])
        secret = os.path.join(folder, "private", "secret.txt")
        self.secret_file(secret)
        os.makedirs(os.path.join(folder, "pub"))
        self.ok(self.owner.call("accessDirectories:create", {"driveID": "data", "path": "private", "name": "Private",
                                                             "acl": acl("owner")}), "private")
        self.ok(self.owner.call("accessDirectories:create", {"driveID": "data", "path": "pub", "name": "Pub",
                                                             "acl": acl("second")}), "pub")
        # A link to the owner's folder it may not make by its requests; a local process makes it.
        self.refused(self.second.call("fs:create_symlink", {"driveID": "data", "path": "private",
                                                            "symParams": {"driveID": "data", "path": "pub/p"}}), "link")
        os.symlink(os.path.join(folder, "private"), os.path.join(folder, "pub", "p"))
        self.ok(self.owner.call("drives:detach", {"id": "data"}), "detach")
        self.assertEqual(self.call("POST", "/proxy/vm/refresh")[0], 204)
        self.kept_out(self.second.call("fs:read", {"driveID": DRIVE, "path": rel(secret), "length": 64}), "detached")
        self.ok(self.owner.call("drives:attach", {"id": "data", "name": "data", "device": "sdd"}), "attach")
        for path in ("private/secret.txt", "pub/p/secret.txt", "pub/../private/secret.txt"):
            self.kept_out(self.second.call("fs:read", {"driveID": "data", "path": path, "length": 64}), path)
        self.ok(self.second.call("fs:create", {"driveID": "data", "path": "pub", "name": "ok.txt", "mode": "create"}),
                "its own folder still its own")
        # The page's refresh forgets every drive but "My Computer"; a drive attached or made
        # after it takes no folder of the forgotten one.
        self.assertEqual(self.call("POST", "/proxy/vm/refresh")[0], 204)
        for method, drive_id in (("drives:attach", "other"), ("drives:create", "new"), ("drives:attach", "data")):
            made = self.ok(self.owner.call(method, {"id": drive_id, "name": drive_id, "device": "sd" + drive_id[0]}),
                           method)
            self.assertNotEqual(os.path.realpath(made["mountPath"]), folder, made)
            for path in ("private/secret.txt", "pub/p/secret.txt"):
                self.kept_out(self.second.call("fs:read", {"driveID": drive_id, "path": path, "length": 64}), path)
        self.stop_both(self.owner, self.second)
        self.unchanged(secret)


if __name__ == "__main__":
    h.BINARY = sys.argv.pop(1)
    h.TRUST_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
