"""A cache folder another user made in a shared cache place: the program refuses it, says why on
standard error and stops, before it reads or writes anything there."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import launcher_harness as h  # noqa: E402

OTHER = 65534


class SharedCacheFolder(unittest.TestCase):
    def environment(self, shared):
        home = tempfile.mkdtemp(prefix="varnic-home-")
        self.addCleanup(shutil.rmtree, home, True)
        env = dict(os.environ, HOME=home, XDG_CACHE_HOME=shared)
        for key in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(key, None)
        return env, home

    def shared_place(self):
        shared = tempfile.mkdtemp(prefix="varnic-shared-cache-")
        self.addCleanup(shutil.rmtree, shared, True)
        os.chmod(shared, 0o1777)
        return shared

    def test_another_users_cache_folder_and_database_are_refused(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to give the folder to another user")
        for planted in ("vendor", "cache"):
            with self.subTest(owned_by_the_other=planted):
                shared = self.shared_place()
                vendor = os.path.join(shared, "com.zandmark")
                cache = os.path.join(vendor, "Varnic Connect")
                os.makedirs(cache)
                theirs = [vendor, cache] if planted == "vendor" else [cache]
                for path in theirs:
                    os.chown(path, OTHER, OTHER)
                    os.chmod(path, 0o777)
                db = os.path.join(cache, "cache.db")
                with open(db, "wb") as f:
                    f.write(b"planted")
                os.chown(db, OTHER, OTHER)
                os.chmod(db, 0o666)

                r = subprocess.run([h.BINARY], env=self.environment(shared)[0], capture_output=True, text=True,
                                   timeout=h.LONG)
                self.assertEqual(r.returncode, 1, (r.stdout, r.stderr))
                self.assertIn("the cache folder must be this user's own and writable by no one else: \"%s\" belongs to "
                              "uid %d, not to this user (uid %d)" % (theirs[0], OTHER, os.geteuid()), r.stderr)
                self.assertNotIn("URL: ", r.stdout)
                # Nothing of it was used, nothing was added to it.
                self.assertEqual(os.listdir(cache), ["cache.db"])
                with open(db, "rb") as f:
                    self.assertEqual(f.read(), b"planted")

    def test_a_cache_folder_of_the_users_own_in_a_shared_place_is_taken(self):
        shared = self.shared_place()
        env, home = self.environment(shared)
        out = os.path.join(home, "out")
        with open(out, "w") as o:
            p = subprocess.Popen([h.BINARY], env=env, stdout=o, stderr=subprocess.DEVNULL)
        try:
            end = time.time() + h.REPLY
            while time.time() < end and p.poll() is None:
                with open(out) as f:
                    if "URL: " in f.read():
                        break
                time.sleep(0.05)
            with open(out) as f:
                self.assertIn("URL: ", f.read())
            # A first start makes its database beside the opening door.
            db = os.path.join(shared, "com.zandmark", "Varnic Connect", "cache.db")
            while time.time() < end and not os.path.exists(db):
                time.sleep(0.05)
            self.assertTrue(os.path.exists(db))
        finally:
            p.terminate()
            p.wait(timeout=h.LONG)


if __name__ == "__main__":
    h.BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
