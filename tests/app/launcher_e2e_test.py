"""The running program, headless, in a fresh home folder: start-up, the launcher API on its
doors, settings, the port choice, notifications and the stop sequence, the single instance."""
import json
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import launcher_harness as h  # noqa: E402

CORS = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Methods": "GET",
    "Access-Control-Allow-Headers": "Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization",
}


class Running(unittest.TestCase):
    """One program for the read-only checks."""

    @classmethod
    def setUpClass(cls):
        cls.p = h.Program().wait_started()

    @classmethod
    def tearDownClass(cls):
        cls.p.stop()

    def test_start_output_and_log(self):
        self.assertEqual(self.p.base_url, "http://127.0.0.1:8080")
        self.assertRegex(self.p.url, r"^http://127\.0\.0\.1:8080/connect\?secret=[A-Za-z0-9_-]{43}$")
        first = self.p.log_text().splitlines()[0]
        self.assertRegex(first, r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Starting Varnic Connect$")

    def test_libraries_for_later_are_not_loaded_at_start(self):
        # libcurl and libssh load with the first outgoing request or SSH connection, the window
        # module and its toolkit only with a display.
        with open(f"/proc/{self.p.proc.pid}/maps") as f:
            mapped = {" ".join(line.split()[5:]) for line in f}
        for part in ("libcurl", "libssh", "gtk", "webkit", "varnic-shell"):
            self.assertFalse([m for m in mapped if part in m], part)

    def test_os_and_cors_headers(self):
        status, headers, body = self.p.request("GET", "/connect/os")
        self.assertEqual((status, body), (200, b"darwin"))
        for k, v in CORS.items():
            self.assertEqual(headers.get(k), v)

    def test_info(self):
        status, _, body = self.p.request("GET", "/connect/info")
        self.assertEqual((status, body), (200, b'{"version":"4.0.16"}\n'))

    def test_secret_required_on_the_network_door(self):
        self.assertEqual(self.p.request("GET", "/connect/apps")[0], 401)
        status, _, body = self.p.request("GET", "/connect/apps", secret=True)
        self.assertEqual(status, 200)
        status, _, body = self.p.request("GET", "/connect/running")
        self.assertEqual((status, body), (401, b"unauthorized\n"))
        status, _, _ = self.p.request("GET", "/connect/running?secret=" + "A" * 43)
        self.assertEqual(status, 401)
        status, _, _ = self.p.request("GET", "/connect/running?secret=" + self.p.secret)
        self.assertNotEqual(status, 401)
        status, _, _ = self.p.request("GET", "/connect/running", secret=True)
        self.assertNotEqual(status, 401)

    def test_foreign_hosts_and_sites_are_refused(self):
        port = self.p.base_url.rsplit(":", 1)[1]
        self.assertEqual(self.p.request("GET", "/connect/os", headers={"Host": "evil.example:" + port})[0], 403)
        self.assertEqual(self.p.request("GET", "/connect/os", headers={"Host": "localhost:" + port})[0], 200)
        self.assertEqual(self.p.request("GET", "/connect/os", headers={"Origin": "http://evil.example"})[0], 403)
        self.assertEqual(self.p.request("GET", "/connect/os", headers={"Origin": self.p.base_url})[0], 200)
        self.assertEqual(self.p.request("GET", "/connect/info", headers={"Sec-Fetch-Site": "cross-site",
                                                                        "Sec-Fetch-Mode": "cors"})[0], 403)
        # A link from another site may open the launcher's page, never the MFA window.
        nav = {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "document"}
        self.assertEqual(self.p.request("GET", "/", headers=nav)[0], 200)
        self.assertEqual(self.p.request("GET", "/connect/mfa?url=https://x.example/", headers=nav)[0], 403)
        # The platform's sign-in page posts the MFA result from its own origin.
        status, _, _ = self.p.request("POST", "/connect/mfa", body=b"{}", headers={"Origin": "https://platform.example"})
        self.assertNotEqual(status, 403)

    def test_swagger_and_unknown_routes(self):
        status, headers, body = self.p.request("GET", "/swagger/")
        self.assertEqual(status, 200)
        self.assertIn(b"swagger-ui-bundle.js", body)
        status, headers, body = self.p.request("GET", "/swagger/swagger.json")
        doc = json.loads(body)
        self.assertEqual((doc["swagger"], doc["info"]["title"], doc["info"]["version"]), ("2.0", "Varnic-Connect", "3.3.1"))
        self.assertEqual(sum(len(ops) for ops in doc["paths"].values()), 31)
        self.assertEqual(self.p.request("PATCH", "/connect/apps")[0], 404)
        self.assertEqual(self.p.request("GET", "/connect/swagger/swagger.json")[0], 404)

    def test_front_end_from_both_addresses(self):
        for path in ("/", "/connect?secret=" + self.p.secret):
            status, _, body = self.p.request("GET", path)
            self.assertEqual(status, 200, path)
            self.assertIn(b"Varnic Connect", body)

    def test_in_memory_door(self):
        answer = self.p.control({"cmd": "call", "method": "Http", "args": ["GET", "/connect/os"]})
        self.assertTrue(answer["ok"], answer)
        reply = answer["result"]
        self.assertEqual((reply["body"], reply["status"]), ("darwin", 0))
        for k, v in CORS.items():
            self.assertEqual(reply["Header"][k], [v])
        # No secret travels on the window's door, and none is needed there.
        answer = self.p.control({"cmd": "call", "method": "Http", "args": ["GET", "/connect/running"]})
        self.assertNotEqual(answer["result"]["status"], 401)

    def test_schema(self):
        # The first start makes its database beside the door's opening: an answer that read the
        # cache comes once it is there. The reader never makes the file, and waits for the lock.
        self.assertEqual(self.p.request("GET", "/connect/apps", secret=True)[0], 200)
        out = subprocess.run(["sqlite3", "-readonly", "-cmd", ".timeout 60000", os.path.join(self.p.cache, "cache.db"), ".tables"],
                             capture_output=True, text=True, check=True).stdout.split()
        self.assertEqual(sorted(out), ["appWindow", "apps", "deps", "meta", "settings"])


class Settings(unittest.TestCase):
    def test_round_trip_bad_input_and_preferred_port(self):
        p = h.Program().wait_started()
        try:
            self.assertEqual(p.request("GET", "/connect/settings")[2], b"{}")
            # Changing the settings needs the secret on the TCP door.
            self.assertEqual(p.request("PUT", "/connect/settings", b'{"applicationPort": 8085}')[0], 401)
            self.assertEqual(p.request("GET", "/connect/settings")[2], b"{}")
            status, _, body = p.request("PUT", "/connect/settings", b'{"applicationPort": 8085, "extra": 1}', secret=True)
            self.assertEqual((status, body), (200, b""))
            stored = b'{"applicationPort":8085,"preferredBrowser":null,"connectUpdateBaseURL":"","sortDeps":false}'
            self.assertEqual(p.request("GET", "/connect/settings")[2], stored)
            for bad in (b"not json", b'{"sortDeps": "yes"}', b'{"applicationPort": "8085"}'):
                status, _, body = p.request("PUT", "/connect/settings", bad, secret=True)
                self.assertEqual((status, body), (400, b""), bad)
                self.assertEqual(p.request("GET", "/connect/settings")[2], stored)
        finally:
            p.stop()
        again = h.Program(home=p.home).wait_started()
        try:
            self.assertEqual(again.base_url, "http://127.0.0.1:8085")
        finally:
            again.stop()

    def test_no_free_port(self):
        taken = []
        try:
            for port in range(8080, 8090):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", port))
                s.listen()
                taken.append(s)
            p = h.Program()
            self.assertEqual(p.proc.wait(timeout=60), 1)
            self.assertIn("could not find a valid port between 8080 and 8090", p.log_text())
        finally:
            for s in taken:
                s.close()


class Stop(unittest.TestCase):
    def test_listener_gets_server_closed_and_the_process_ends(self):
        p = h.Program().wait_started()
        try:
            refused = h.WebSocket("127.0.0.1", p.port, "/connect/listen")
            self.assertEqual(refused.status, 401)
            refused.close()
            ws = h.WebSocket("127.0.0.1", p.port, "/connect/listen?secret=" + p.secret)
            self.assertEqual(ws.status, 101)
            started = time.time()
            result = {}
            t = threading.Thread(target=lambda: result.update(r=p.request("POST", "/connect/stop", secret=True)))
            t.start()
            opcode, data = ws.read_message()
            self.assertEqual(opcode, 1)
            event = json.loads(data)
            self.assertEqual(list(event), ["__type__", "unixTime"])
            self.assertEqual(event["__type__"], "server_closed")
            self.assertLess(abs(event["unixTime"] - time.time()), 5)
            t.join(timeout=30)
            answered = time.time() - started
            self.assertEqual(result["r"][0], 202)
            self.assertEqual(result["r"][2], b"")
            self.assertGreaterEqual(answered, 0.9)
            self.assertEqual(p.proc.wait(timeout=10), 0)
            self.assertLess(time.time() - started, answered + 6)
            self.assertIn("Attempted to close all connections, shutting down in 3s...", p.log_text())
            ws.close()
        finally:
            p.stop()

    def test_closing_the_window_asks_and_saves_the_geometry(self):
        p = h.Program().wait_started()
        try:
            self.assertTrue(p.control({"cmd": "dialog", "answer": "No"})["ok"])
            self.assertEqual(p.control({"cmd": "close"}), {"ok": True, "closed": False})
            rows = sqlite3.connect(os.path.join(p.cache, "cache.db"), timeout=60).execute("SELECT x, y, w, h FROM appWindow").fetchall()
            self.assertEqual(len(rows), 1)
            self.assertEqual(rows[0][2:], (520, 456))
            self.assertIsNone(p.proc.poll())
            self.assertTrue(p.control({"cmd": "dialog", "answer": "Yes"})["ok"])
            self.assertEqual(p.control({"cmd": "close"}), {"ok": True, "closed": True})
            self.assertEqual(p.proc.wait(timeout=15), 0)
        finally:
            p.stop()

    def test_cache_closed_answers_503(self):
        p = h.Program().wait_started()
        try:
            t = threading.Thread(target=lambda: p.request("POST", "/connect/stop", secret=True))
            t.start()
            time.sleep(0.5)  # inside the stop's one-second wait: cache closed, listener still open
            self.assertEqual(p.request("GET", "/connect/settings")[0], 503)
            t.join()
        finally:
            p.stop()


class Instances(unittest.TestCase):
    def test_second_launch_hands_over_and_exits(self):
        first = h.Program().wait_started()
        try:
            second = h.Program(home=first.home)
            self.assertEqual(second.proc.wait(timeout=60), 0)
            # It takes no port and prints no address of a server that would end a moment later;
            # without a window to bring forward, it prints the running program's address.
            self.assertEqual(second.stdout_lines(), ["Varnic Connect is already running: handed over to it",
                                                     "URL: " + first.url])
            deadline = time.time() + 10
            trace = ""
            while time.time() < deadline:
                with open(os.path.join(first.cache, "shell-trace.jsonl")) as f:
                    trace = f.read()
                if '"unminimise"' in trace and '"show"' in trace:
                    break
                time.sleep(0.1)
            calls = [json.loads(line) for line in trace.splitlines() if line]
            names = [c.get("call") or c.get("method") or c.get("name") for c in calls]
            self.assertIn("unminimise", names)
            self.assertIn("show", names[names.index("unminimise"):])
            self.assertEqual(first.request("GET", "/connect/os")[2], b"darwin")
        finally:
            first.stop()

    def test_a_home_of_120_characters_serves_and_a_second_start_hands_over(self):
        # The lock's socket lies in the cache folder, whose path here is far longer than a Unix
        # socket's address can hold.
        home = tempfile.mkdtemp(prefix="varnic-home-")
        self.addCleanup(shutil.rmtree, home, True)
        home = os.path.join(home, "h" * (120 - len(home) - 1))
        os.mkdir(home)
        self.assertEqual(len(home), 120)
        first = h.Program(home=home, test_shell=False).wait_started()
        try:
            self.assertEqual(first.request("GET", "/connect/os")[2], b"darwin")
            lock_socket = os.path.join(first.cache, "VarnicConnect.sock")
            deadline = time.time() + 60
            while not os.path.exists(lock_socket) and time.time() < deadline:
                time.sleep(0.05)
            self.assertEqual(oct(os.stat(lock_socket).st_mode & 0o777), "0o600")
            second = h.Program(home=home, test_shell=False)
            self.assertEqual(second.proc.wait(timeout=60), 0, second.stderr_text())
            self.assertEqual(second.stdout_lines(), ["Varnic Connect is already running: handed over to it",
                                                     "URL: " + first.url])
            self.assertIsNone(first.proc.poll())
            self.assertEqual(first.request("GET", "/connect/os")[2], b"darwin")
        finally:
            first.stop()
        self.assertEqual(first.proc.returncode, 0)
        self.assertNotIn("single-instance socket", first.log_text())

    def test_a_normal_start_opens_no_test_socket_and_writes_no_trace(self):
        p = h.Program(test_shell=False).wait_started()
        try:
            # The shell runs once it holds the single-instance lock's socket.
            lock_socket = os.path.join(p.cache, "VarnicConnect.sock")
            deadline = time.time() + 60
            while not os.path.exists(lock_socket) and time.time() < deadline:
                time.sleep(0.05)
            self.assertTrue(os.path.exists(lock_socket))
            self.assertEqual(p.request("GET", "/connect/os")[2], b"darwin")
            self.assertFalse(os.path.exists(os.path.join(p.cache, "shell.sock")))
            self.assertFalse(os.path.exists(os.path.join(p.cache, "shell-trace.jsonl")))
        finally:
            p.stop()
        self.assertEqual(p.proc.returncode, 0)
        self.assertEqual(sorted(f for f in os.listdir(p.cache) if f.startswith("shell")), [])

    def test_mfa_mode_opens_no_log_and_no_port(self):
        p = h.Program(args=["-mfa", "-url", "https://127.0.0.1:9/mfa", "-x=150", "-y=130", "-w=940", "-h=812"])
        try:
            # The window reports its geometry once it is up; a loaded machine can take a while.
            deadline = time.time() + 60
            while "x: 150, y: 130, w: 940, h: 812" not in p.stderr_text() and time.time() < deadline:
                time.sleep(0.1)
            self.assertIn("x: 150, y: 130, w: 940, h: 812", p.stderr_text())
            self.assertIsNone(p.proc.poll())
            self.assertFalse(os.path.exists(os.path.join(p.cache, "launcher.log")))
            with socket.socket() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", 8080))  # free: the sign-in window takes no port
        finally:
            p.proc.kill()
            p.proc.wait()

    def test_bad_option_exits_2(self):
        p = h.Program(args=["-x", "abc"])
        self.assertEqual(p.proc.wait(timeout=60), 2)
        err = p.stderr_text()
        self.assertIn('invalid value "abc" for flag -x: parse error', err)
        self.assertIn("Usage of", err)
        self.assertFalse(os.path.exists(os.path.join(p.cache, "launcher.log")))


class CacheFolder(unittest.TestCase):
    def test_made_with_mode_0755_whatever_the_umask(self):
        for mask in ("002", "077"):
            p = h.Program(prefix=("sh", "-c", 'umask %s && exec "$@"' % mask, "sh")).wait_started()
            try:
                made = [p.cache, os.path.dirname(p.cache), os.path.dirname(os.path.dirname(p.cache))]
                for folder in made:
                    self.assertEqual(oct(os.stat(folder).st_mode & 0o7777), "0o755", (mask, folder))
            finally:
                p.stop()

    def test_a_database_that_cannot_be_made_ends_the_start_with_the_opening_text(self):
        # A folder where the new database's file would go: it cannot be cleared away.
        home = tempfile.mkdtemp(prefix="varnic-home-")
        self.addCleanup(shutil.rmtree, home, True)
        cache = os.path.join(home, ".cache", "com.zandmark", "Varnic Connect")
        os.makedirs(os.path.join(cache, "cache.db-new", "in-the-way"))
        p = h.Program(home=home)
        self.assertEqual(p.proc.wait(timeout=60), 1)
        with open(os.path.join(cache, "launcher.log"), encoding="utf-8") as f:
            log = f.read()
        want = "Error opening database [%s]: open %s-new: " % (os.path.join(cache, "cache.db"), os.path.join(cache, "cache.db"))
        self.assertIn(want, log)
        self.assertIn(want, p.stderr_text())
        self.assertNotIn("Error making database", log)


class Migration(unittest.TestCase):
    def test_old_database_is_migrated_rows_kept(self):
        home = h.tempfile.mkdtemp(prefix="varnic-home-")
        cache = os.path.join(home, ".cache", "com.zandmark", "Varnic Connect")
        os.makedirs(cache)
        db = sqlite3.connect(os.path.join(cache, "cache.db"), timeout=60)
        db.executescript("""
            CREATE TABLE deps (name TEXT PRIMARY KEY, app TEXT NOT NULL, logo TEXT NOT NULL,
                               conf TEXT NOT NULL, csig TEXT NOT NULL);
            INSERT INTO deps (name, app, logo, conf, csig) VALUES ('kept', 'portal', 'l', '{}', 'c2ln');
        """)
        db.commit()
        db.close()
        p = h.Program(home=home).wait_started()
        try:
            applied = [l for l in p.log_text().splitlines() if "Migration applied: " in l]
            self.assertEqual(len(applied), 7, applied)
            self.assertTrue(applied[0].endswith("Migration applied: ALTER TABLE deps ADD COLUMN cert TEXT NOT NULL default \"\";"))
            rows = sqlite3.connect(os.path.join(cache, "cache.db"), timeout=60).execute("SELECT name, conf FROM deps").fetchall()
            self.assertEqual(rows, [("kept", "{}")])
        finally:
            p.stop()
        again = h.Program(home=home).wait_started()
        try:
            self.assertNotIn("Migration applied", again.log_text().split("Starting Varnic Connect")[-1])
        finally:
            again.stop()


if __name__ == "__main__":
    h.BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
