"""Who reaches the running program's TCP door: only processes of the user who runs it, only
pages of the launcher and of the launched application, and only requests whose route and
credential are known before any body byte is read."""
import base64
import http.client
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import launcher_harness as h  # noqa: E402
from launcher_harness import OTHER_USER, other_user_runs, rss_mib, wait_until  # noqa: E402

# Sends each request of argv[2] (a JSON list of [method, path, headers, body]) on its own
# connection to 127.0.0.1:argv[1]; prints, per request, the reply's status line or "closed"
# when the door closed the connection without a byte.
RAW_CLIENT = r"""
import json, socket, sys
port = int(sys.argv[1])
out = []
for method, path, headers, body in json.loads(sys.argv[2]):
    body = body.encode()
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (method, path, port)
    for k, v in headers.items():
        head += "%s: %s\r\n" % (k, v)
    if body:
        head += "Content-Length: %d\r\n" % len(body)
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    try:
        s.sendall(head.encode() + b"\r\n" + body)
    except OSError:
        pass
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    s.close()
    out.append(data.split(b"\r\n", 1)[0].decode() if data else "closed")
print(json.dumps(out))
"""


def raw_requests(port, requests, prefix=()):
    out = subprocess.run([*prefix, sys.executable, "-c", RAW_CLIENT, str(port), json.dumps(requests)],
                         capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        raise AssertionError(out.stderr)
    return json.loads(out.stdout)


class OnlyTheUser(unittest.TestCase):
    """A launched application, asked by a process of another OS user and by the user's own."""

    @classmethod
    def setUpClass(cls):
        cls.app = h.InstalledApplication()
        cls.p = cls.app.program
        status, _, body = cls.p.request("POST", "/connect/running", json.dumps(h.LAUNCH).encode(), secret=True)
        assert status == 200, (status, body)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def test_another_user_is_refused_every_route(self):
        if not other_user_runs():
            self.skipTest("needs root to run a client as another user")
        secret = {"Secret": self.p.secret}
        key = base64.b64encode(b"\x30" * 40).decode()
        upgrade = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
                   "Sec-WebSocket-Key": base64.b64encode(os.urandom(16)).decode()}
        requests = [
            ["GET", "/connect/os", {}, ""],
            ["GET", "/connect/info", {}, ""],
            ["GET", "/connect/settings", {}, ""],
            ["GET", "/connect/apps", secret, ""],
            ["PUT", "/connect/settings", secret, '{"applicationPort": 8085}'],
            ["DELETE", "/connect/running", secret, ""],
            ["GET", "/connect/listen", {**secret, **upgrade}, ""],
            ["GET", "/connect/mfa?url=https://x.example/", {}, ""],
            ["POST", "/connect/mfa", {"Origin": "https://x.example"}, "{}"],
            ["GET", "/", {}, ""],
            ["GET", "/config.js", {}, ""],
            ["POST", "/proxy/vm/setup", {},
             json.dumps({"userID": "intruder", "publicKeyDER": key, "varnicHost": "127.0.0.1:9"})],
            ["GET", "/proxy/vm/ws", upgrade, ""],
            ["POST", "/proxy/vm/refresh", {}, ""],
            ["GET", "/proxy/drives", {}, ""],
            ["GET", "/proxy/oauth", {}, ""],
            ["POST", "/proxy/tunnel/stop", {}, '{"vmID": "x", "ports": []}'],
            ["POST", "/connect/stop", secret, ""],
        ]
        self.assertEqual(raw_requests(self.p.port, requests, OTHER_USER), ["closed"] * len(requests))
        # Nothing changed: the application runs, no VM server was made, no sign-in window
        # started, the settings are the old ones, and the program still serves.
        self.assertIsNone(self.p.proc.poll())
        self.assertEqual(self.p.request("GET", "/connect/running", secret=True)[0], 200)
        self.assertEqual(self.p.request("POST", "/proxy/vm/refresh")[::2], (424, b"no local VM server available\n"))
        self.assertEqual(h.sign_in_windows(self.p.proc.pid), [])
        self.assertEqual(self.p.request("GET", "/connect/settings")[2], b"{}")
        # The user's own process is served as before, on the same routes.
        own = raw_requests(self.p.port, [r for r in requests if r[1] in ("/connect/os", "/config.js", "/connect/info")])
        self.assertEqual(own, ["HTTP/1.1 200 OK"] * 3)

    def test_a_huge_body_is_refused_at_its_header(self):
        size = 400 << 20
        cases = [
            ("POST", "/proxy/vm/setup", "413"),       # an open route of the application
            ("POST", "/connect/mfa", "409"),          # an open route of the launcher, no sign-in waiting
            ("GET", "/connect/os", "413"),            # a route that takes no body
            ("GET", "/no/such/file", "413"),          # a path no route names
            ("POST", "/connect/settings", "413"),     # a method no route of the path takes
        ]
        before = rss_mib(self.p.proc.pid)
        for method, path, status in cases:
            with self.subTest(path=path):
                s = socket.create_connection(("127.0.0.1", self.p.port), timeout=30)
                s.sendall(("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                           "Content-Length: %d\r\n\r\n" % (method, path, self.p.port, size)).encode())
                # The answer comes before any byte of the body is sent.
                head = s.recv(4096)
                self.assertTrue(head.startswith(("HTTP/1.1 %s " % status).encode()), head)
                # What the client sends anyway is not read: the connection ends.
                sent = 0
                try:
                    while sent < (64 << 20):
                        sent += s.send(b"x" * (1 << 20))
                except OSError:
                    pass
                self.assertLess(sent, 64 << 20)
                s.close()
        self.assertLess(rss_mib(self.p.proc.pid) - before, 32)


class SignIn(h.StartedProgram, unittest.TestCase):
    """GET "/connect/mfa" starts the sign-in window and waits; POST hands it the result."""

    SIGN_IN = h.SIGN_IN

    def waiting_get(self):
        """A sign-in under way: the thread's list gets the GET's reply."""
        return h.waiting_sign_in(self.p)

    def test_a_thousand_callers_that_leave_at_once_leave_no_window(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
        most = [0]
        done = threading.Event()

        def windows():
            # Every look at the windows counts, the waits' own too: on a crowded machine the
            # watcher may not run at all while the one window lives.
            found = h.sign_in_windows(self.p.proc.pid)
            most[0] = max(most[0], len(found))
            return found

        def watch():
            while not done.is_set():
                windows()
                time.sleep(0.01)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            callers = []
            for _ in range(1000):
                s = socket.create_connection(("127.0.0.1", self.p.port), timeout=h.REPLY)
                s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (self.SIGN_IN, self.p.port)).encode())
                callers.append(s)
            wait_until(windows, "the sign-in window")
            for s in callers:
                s.close()
            wait_until(lambda: not windows(), "the sign-in window to end")
        finally:
            done.set()
            watcher.join()
        self.assertEqual(most[0], 1)
        self.assertEqual(self.p.request("GET", "/connect/os")[::2], (200, b"darwin"))
        # The launcher logs the give-up once the window has ended, a moment after it is gone.
        wait_until(lambda: "MFA sign-in given up: its caller left" in self.p.log_text(), "the give-up in the log")

    def test_a_forged_result_is_refused_and_the_real_one_arrives(self):
        t, reply = self.waiting_get()
        second = self.p.request("GET", self.SIGN_IN)
        self.assertEqual(second[::2], (409, b"an MFA sign-in is already waiting\n"))
        for origin in ("https://evil.example", "http://127.0.0.1:%d" % self.p.port, None):
            headers = {"Origin": origin} if origin else {}
            self.assertEqual(self.p.request("POST", "/connect/mfa", b'{"forged":1}', headers)[0], 403, origin)
        status, _, body = self.p.request("POST", "/connect/mfa", b'{"real":1}', {"Origin": "https://sso.example"})
        self.assertEqual((status, body), (200, b"MFA setup complete."))
        t.join(60)
        self.assertEqual(reply[0][::2], (200, b'{"real":1}'))
        wait_until(lambda: not h.sign_in_windows(self.p.proc.pid), "the sign-in window to end")

    def test_a_launcher_that_stops_or_dies_while_a_sign_in_waits_leaves_no_window(self):
        for end in ("stop", "kill"):
            with self.subTest(end=end):
                t, reply = self.waiting_get()
                children = h.sign_in_windows(self.p.proc.pid)
                if end == "stop":
                    self.p.request("POST", "/connect/stop", secret=True)
                else:
                    self.p.proc.kill()
                self.p.proc.wait(timeout=60)
                for pid in children:
                    wait_until(lambda: h.gone(pid), "the sign-in window %d to end" % pid)
                t.join(60)
                shutil.rmtree(self.p.home, ignore_errors=True)
                self.p = h.Program().wait_started()


class Lower(unittest.TestCase):
    """The smaller rules of the door and the cache folder, each on the running program."""

    @classmethod
    def setUpClass(cls):
        cls.frontend = tempfile.mkdtemp(prefix="varnic-frontend-")
        with open(os.path.join(cls.frontend, "index.html"), "w") as f:
            f.write("front end")
        old = os.umask(0o022)
        try:
            cls.p = h.Program(args=["-connect-frontend-dir", cls.frontend]).wait_started()
        finally:
            os.umask(old)

    @classmethod
    def tearDownClass(cls):
        cls.p.stop()
        shutil.rmtree(cls.p.home, ignore_errors=True)
        shutil.rmtree(cls.frontend, ignore_errors=True)

    def test_listen_without_an_upgrade_answers_400(self):
        self.assertEqual(self.p.request("GET", "/connect/listen", secret=True)[0], 400)

    def test_a_missing_file_of_the_front_end_folder_answers_404(self):
        self.assertEqual(self.p.request("GET", "/connect/index.html")[::2], (200, b"front end"))
        for path in ("/connect/missing.js", "/connect/" + "x" * 300, "/connect/index.html/x"):
            self.assertEqual(self.p.request("GET", path)[0], 404, path)

    def test_the_bypass_relay_serves_no_page_of_its_own(self):
        import http.server

        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"<script>alert(1)</script>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.HTTPServer(("127.0.0.1", 0), Page)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            status, headers, body = self.p.request(
                "GET", "/connect/bypass-cors-get-url?url=http://127.0.0.1:%d/" % server.server_port, secret=True)
        finally:
            server.shutdown()
            server.server_close()
        self.assertEqual((status, body), (200, b"<script>alert(1)</script>"))
        self.assertEqual((headers.get("Content-Security-Policy"), headers.get("X-Content-Type-Options")),
                         ("sandbox", "nosniff"))

    def test_a_self_update_from_a_store_that_stalls_gives_up(self):
        listener = socket.create_server(("127.0.0.1", 0))
        held = []

        def store():
            conn, _ = listener.accept()
            held.append(conn)
            data = b""
            while b"\r\n\r\n" not in data:
                data += conn.recv(4096)
            # A head and a first few bytes of a long build, then nothing.
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n" + b"x" * 1000)

        threading.Thread(target=store, daemon=True).start()
        manifest = {"version": "4.0.99", "os": "darwin", "arch": "amd64",
                    "url": "http://127.0.0.1:%d/build" % listener.getsockname()[1], "signature": ""}
        try:
            conn = http.client.HTTPConnection("127.0.0.1", self.p.port, timeout=300)
            conn.request("POST", "/connect/update", json.dumps(manifest).encode(), {"Secret": self.p.secret})
            reply = conn.getresponse()
            status, body = reply.status, reply.read()
            conn.close()
        finally:
            for c in held:
                c.close()
            listener.close()
        self.assertEqual(status, 400, body)
        self.assertIn(b"stalled: no data for 30s", body)

    def test_the_cache_database_and_its_journals_are_private(self):
        import sqlite3
        db = os.path.join(self.p.cache, "cache.db")
        self.assertEqual(os.stat(db).st_mode & 0o777, 0o600)
        # SQLite gives a journal its database's mode: a write under way shows it.
        conn = sqlite3.connect(db, timeout=30, isolation_level=None)
        try:
            conn.execute("BEGIN IMMEDIATE")
            conn.execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('door-test', 'x')")
            self.assertEqual(os.stat(db + "-journal").st_mode & 0o777, 0o600)
            conn.execute("ROLLBACK")
        finally:
            conn.close()

    def test_an_older_wider_database_is_made_private(self):
        home = tempfile.mkdtemp(prefix="varnic-home-")
        cache = os.path.join(home, ".cache", "com.zandmark", "Varnic Connect")
        os.makedirs(cache)
        db = os.path.join(cache, "cache.db")
        open(db, "wb").close()
        os.chmod(db, 0o644)
        p = h.Program(home=home).wait_started()
        try:
            self.assertEqual(os.stat(db).st_mode & 0o777, 0o600)
        finally:
            p.stop()
            shutil.rmtree(home, ignore_errors=True)


class ProviderSettings(unittest.TestCase):
    """"storage-providers.json" is read only when it is the user's own private regular file, and
    a provider with an endpoint that is not https is ignored; each refusal is logged with why. One
    that another user owns or that others may write makes the whole cache folder refused at start,
    as any such file there does."""

    ENTRY = {"clientID": "id", "clientSecret": "secret", "authURL": "https://127.0.0.1:9/authorize",
             "tokenURL": "https://127.0.0.1:9/token"}

    def start_with(self, make):
        home = tempfile.mkdtemp(prefix="varnic-home-")
        cache = os.path.join(home, ".cache", "com.zandmark", "Varnic Connect")
        os.makedirs(cache)
        make(os.path.join(cache, "storage-providers.json"))
        p = h.Program(home=home).wait_started()
        try:
            return p.log_text()
        finally:
            p.stop()
            shutil.rmtree(home, ignore_errors=True)

    def refused_at_start(self, make):
        home = tempfile.mkdtemp(prefix="varnic-home-")
        try:
            cache = os.path.join(home, ".cache", "com.zandmark", "Varnic Connect")
            os.makedirs(cache)
            make(os.path.join(cache, "storage-providers.json"))
            p = h.Program(home=home)
            try:
                self.assertEqual(p.proc.wait(timeout=h.REPLY), 1)
                return p.stderr_text()
            finally:
                p.stop()
        finally:
            shutil.rmtree(home, ignore_errors=True)

    def write(self, path, settings, mode=0o600):
        with open(path, "w") as f:
            json.dump(settings, f)
        os.chmod(path, mode)

    def test_files_others_could_change_or_that_are_not_the_users_are_ignored(self):
        good = {"dropbox": self.ENTRY}

        def link(path):
            self.write(path + ".real", good)
            os.symlink(path + ".real", path)

        def foreign(path):
            self.write(path, good)
            os.chown(path, 65534, 65534)

        cases = [
            ("others may read", lambda path: self.write(path, good, 0o604), "its group or others have access to it"),
            ("a link", link, "it is a symbolic link, not a regular file"),
            ("a folder", os.mkdir, "it is not a regular file"),
        ]
        for what, make, why in cases:
            with self.subTest(what):
                self.assertRegex(self.start_with(make), r"ignoring .*storage-providers\.json: %s" % why)
        self.assertNotIn("ignoring", self.start_with(lambda path: self.write(path, good)))
        refused = [("others may write", lambda path: self.write(path, good, 0o602),
                    r"storage-providers\.json\" may be written by other users \(mode 0602\)")]
        if os.geteuid() == 0:
            refused.append(("another user's", foreign, r"storage-providers\.json\" belongs to uid 65534"))
        for what, make, why in refused:
            with self.subTest(what):
                self.assertRegex(self.refused_at_start(make),
                                 r"the cache folder must be this user's own and writable by no one else: .*" + why)

    def test_a_provider_whose_endpoint_is_not_https_is_ignored(self):
        log = self.start_with(lambda path: self.write(path, {
            "dropbox": {**self.ENTRY, "tokenURL": "http://127.0.0.1:9/token"},
            "box": {**self.ENTRY, "authURL": "http://127.0.0.1:9/authorize"},
            "onedrive": self.ENTRY}))
        self.assertIn("ignoring the dropbox settings of storage-providers.json: its tokenURL is not an https address", log)
        self.assertIn("ignoring the box settings of storage-providers.json: its authURL is not an https address", log)
        self.assertNotIn("onedrive settings", log)


if __name__ == "__main__":
    h.BINARY = sys.argv.pop(1)
    h.TRUST_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
