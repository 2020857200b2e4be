"""Two first starts of the program on one fresh home at the same moment, fifty times: one
serves and the other hands over to it; neither fails, and the cache database is whole."""
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import launcher_harness as h  # noqa: E402


class TwoFirstStarts(unittest.TestCase):
    def start(self, home, name):
        """The program on `home`, with output files of its own (two share the home here)."""
        env = dict(os.environ, HOME=home)
        for key in ("XDG_CACHE_HOME", "DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(key, None)
        out, err = os.path.join(home, name + ".out"), os.path.join(home, name + ".err")
        with open(out, "w") as o, open(err, "w") as e:
            return subprocess.Popen([h.BINARY], env=env, stdout=o, stderr=e), out, err

    def test_fifty_double_first_starts_leave_one_serving_program_and_a_whole_database(self):
        # Each round, two starts on a fresh home at the same moment: one serves, the other hands
        # over to it and ends; neither fails, and the database is whole.
        def read(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        for round_ in range(50):
            with self.subTest(round=round_):
                home = tempfile.mkdtemp(prefix="varnic-home-")
                self.addCleanup(shutil.rmtree, home, True)
                cache = os.path.join(home, ".cache", "com.zandmark", "Varnic Connect")
                pair = [self.start(home, name) for name in ("a", "b")]
                url = None
                try:
                    deadline = time.time() + 120
                    while time.time() < deadline and all(p.poll() is None for p, _, _ in pair):
                        time.sleep(0.02)
                    ended = [x for x in pair if x[0].poll() is not None]
                    self.assertEqual(len(ended), 1, [(read(o), read(e)) for _, o, e in pair])
                    loser = ended[0]
                    winner = pair[1 - pair.index(loser)]
                    self.assertEqual(loser[0].returncode, 0, read(loser[2]))
                    while time.time() < deadline and url is None and winner[0].poll() is None:
                        url = next((l[5:] for l in read(winner[1]).splitlines() if l.startswith("URL: ")), None)
                        time.sleep(0.02)
                    self.assertIsNotNone(url, (read(winner[1]), read(winner[2])))
                    # Without a window, the one that handed over says where the other serves.
                    self.assertEqual(read(loser[1]).splitlines(),
                                     ["Varnic Connect is already running: handed over to it", "URL: " + url])
                    base, secret = url.split("/connect?secret=")
                    req = urllib.request.Request(base + "/connect/deployments", headers={"Secret": secret})
                    with urllib.request.urlopen(req, timeout=60) as r:
                        self.assertEqual(r.status, 200)
                    db = sqlite3.connect(os.path.join(cache, "cache.db"), timeout=60)
                    try:
                        self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
                        tables = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
                    finally:
                        db.close()
                    self.assertTrue({"meta", "settings", "apps", "deps", "appWindow"} <= tables, tables)
                    self.assertFalse(os.path.exists(os.path.join(cache, "cache.db-new")))
                finally:
                    if url is not None:
                        base, secret = url.split("/connect?secret=")
                        try:
                            urllib.request.urlopen(urllib.request.Request(
                                base + "/connect/stop", method="POST", headers={"Secret": secret}), timeout=30).read()
                        except Exception:
                            pass
                    for p, _, _ in pair:
                        try:
                            p.wait(timeout=30)
                        except subprocess.TimeoutExpired:
                            p.kill()
                            p.wait()
                self.assertEqual([p.returncode for p, _, _ in pair], [0, 0])


if __name__ == "__main__":
    h.BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
