"""The running program's other local listeners and its waits: a forwarded tunnel port serves the
user alone and holds both loopback addresses; a sign-in whose window has gone gives way to the
next; a route that asks a silent platform answers within its limit; delayed redirects hold up
no other request."""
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import launcher_harness as h  # noqa: E402
from launcher_harness import OTHER_USER, echo_through, other_user_runs, wait_until  # noqa: E402

TEST_END = ""

# Run as another user against 127.0.0.1:argv[2] (and [::1]). "bind6": tries to listen on
# [::1]:PORT. "send": connects on each address, sends a few bytes and reads; prints "closed"
# when the connection ended without a byte, else what came back. "hold N": opens N connections,
# prints how many, and keeps them until its standard input ends.
OTHER = r"""
import socket, sys
mode, port = sys.argv[1], int(sys.argv[2])
if mode == "bind6":
    s = socket.socket(socket.AF_INET6)
    try:
        s.bind(("::1", port))
        s.listen(1)
        print("bound")
    except OSError as e:
        print("refused %d" % e.errno)
elif mode == "send":
    out = []
    for host in ("127.0.0.1", "::1"):
        try:
            s = socket.create_connection((host, port), timeout=30)
            s.sendall(b"from another user")
            data = s.recv(100)
        except OSError:
            data = b""
        out.append(data.decode() if data else "closed")
    print(" ".join(out))
else:
    held = []
    for _ in range(int(sys.argv[3])):
        held.append(socket.create_connection(("127.0.0.1", port), timeout=30))
    print("held %d" % len(held), flush=True)
    sys.stdin.read()
"""


def as_other_user(*args):
    out = subprocess.run([*OTHER_USER, sys.executable, "-c", OTHER, *map(str, args)], capture_output=True,
                         text=True, timeout=120)
    if out.returncode != 0:
        raise AssertionError(out.stderr)
    return out.stdout.strip()


class SilentServer(h.LoopbackServer):
    """Takes every connection on 127.0.0.1 and never answers."""

    def __init__(self):
        self.held = []
        super().__init__()

    def take(self, conn):
        self.held.append(conn)

    def close(self):
        super().close()
        for c in self.held:
            c.close()


class Application(unittest.TestCase):
    """A launched application with a tunnel to a VM end whose private service echoes."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="varnic-listeners-e2e-")
        cls.app = h.InstalledApplication()
        cls.p = cls.app.program
        cls.echo = h.EchoServer()
        cls.silent = SilentServer()
        status, _, body = cls.call("POST", "/connect/running", h.LAUNCH)
        assert status == 200, (status, body)
        _, _, cert = cls.call("GET", "/proxy/tunnel/certificate")
        cls.end = h.TunnelEnd(TEST_END, cls.dir, cert)
        cls.vm_pem = cls.end.pem

    @classmethod
    def tearDownClass(cls):
        cls.end.stop()
        cls.echo.close()
        cls.silent.close()
        cls.app.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def call(cls, method, path, body=None, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", cls.p.port, timeout=timeout)
        raw = None if body is None else json.dumps(body).encode()
        conn.request(method, path, body=raw, headers={"Secret": cls.p.secret})
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return r.status, dict(r.getheaders()), data

    def forwarded_port(self, vm):
        status, _, body = self.call("POST", "/proxy/tunnel/forward", {
            "id": vm, "host": "127.0.0.1:%d" % self.end.port, "certificatePEM": self.vm_pem,
            "ports": [self.echo.port]})
        self.assertEqual(status, 200, body)
        reply = json.loads(body)
        self.assertIsNone(reply["forwardErrors"], reply)
        return reply["ports"][0]["local"]

    def test_a_forwarded_port_holds_both_loopback_addresses(self):
        port = self.forwarded_port("vm-both")
        for host in ("127.0.0.1", "::1"):
            with self.subTest(host=host):
                self.assertEqual(echo_through(port, b"the user's own", host), b"the user's own")
        if other_user_runs():
            self.assertEqual(as_other_user("bind6", port), "refused 98")  # EADDRINUSE

    def test_another_users_connection_reaches_nothing(self):
        if not other_user_runs():
            self.skipTest("needs root to run a client as another user")
        port = self.forwarded_port("vm-other")
        before = self.echo.bytes_received()
        self.assertEqual(as_other_user("send", port), "closed closed")
        # The user's own connection after it works, and it is the only one that reached the VM.
        self.assertEqual(echo_through(port, b"mine"), b"mine")
        self.assertEqual(self.echo.bytes_received(), before + len(b"mine"))

    def test_another_users_connections_lock_nobody_out(self):
        if not other_user_runs():
            self.skipTest("needs root to run a client as another user")
        port = self.forwarded_port("vm-held")
        # More connections than a tunnel carries channels, held by the other user.
        holder = subprocess.Popen([*OTHER_USER, sys.executable, "-c", OTHER, "hold", str(port), "300"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "held 300")
            for i in range(3):
                data = b"still the user's %d" % i
                self.assertEqual(echo_through(port, data), data)
        finally:
            holder.stdin.close()
            holder.wait(timeout=60)
            holder.stdout.close()
        self.assertNotIn("the tunnel already holds", self.p.log_text())

    def test_a_silent_platform_gets_an_answer_within_the_limit(self):
        started = time.monotonic()
        status, _, body = self.call("POST", "/proxy/tunnel/direct", {
            "id": "vm-silent", "url": "http://127.0.0.1:%d" % self.silent.port, "secret": "session-1",
            "certificatePEM": self.vm_pem, "ports": [self.echo.port]}, timeout=120)
        self.assertEqual(status, 500, body)
        error = json.loads(body)["error"]
        self.assertTrue(error.startswith("failed to connect to open proxy connection to backend: "), error)
        self.assertIn("timed out", error.lower().replace("timeout", "timed out"), error)
        # The limit is the platform request's own (30 s); the call waited for it.
        self.assertGreaterEqual(time.monotonic() - started, 29)


class SignInWindow(h.StartedProgram, unittest.TestCase):
    """GET "/connect/mfa" after its window was killed."""

    SIGN_IN = h.SIGN_IN

    def windows(self):
        return h.sign_in_windows(self.p.proc.pid, running_only=True)

    def waiting_get(self):
        reply = []
        t = threading.Thread(target=lambda: reply.append(self.p.request("GET", self.SIGN_IN)), daemon=True)
        t.start()
        return t, reply

    def started_sign_in(self):
        """A GET waiting with its window; asked again while the main window is not ready yet."""
        return h.waiting_sign_in(self.p, running_only=True)

    def test_a_killed_window_gives_way_to_the_next_sign_in(self):
        first, first_reply = self.started_sign_in()
        window = self.windows()[0]
        # While it is open a second sign-in is refused.
        self.assertEqual(self.p.request("GET", self.SIGN_IN)[::2], (409, b"an MFA sign-in is already waiting\n"))
        os.kill(window, 9)
        wait_until(lambda: not self.windows(), "the window to end")
        # The first sign-in still waits: a closed window does not end it.
        first.join(0.5)
        self.assertTrue(first.is_alive())
        second, second_reply = self.waiting_get()
        first.join(1)
        self.assertFalse(first.is_alive(), "the replaced sign-in is answered within 1 s")
        self.assertEqual(first_reply[0][::2], (409, b"the MFA sign-in was replaced by a new one\n"))
        # The new sign-in waits with a window of its own, and gets the result.
        wait_until(lambda: self.windows(), "the second sign-in window")
        second.join(0.5)
        self.assertTrue(second.is_alive())
        status, _, body = self.p.request("POST", "/connect/mfa", b'{"second":1}', {"Origin": "https://sso.example"})
        self.assertEqual((status, body), (200, b"MFA setup complete."))
        second.join(60)
        self.assertEqual(second_reply[0][::2], (200, b'{"second":1}'))


class DelayedRedirects(unittest.TestCase):
    """Delayed "/connect/redirect" replies wait on the launcher's timer, not in the door."""

    COUNT = 600
    DELAY = 12

    def setUp(self):
        # For this test's sockets, and for the program, which lets a quarter of its descriptors
        # hold waiting redirects.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
        self.p = h.Program().wait_started()

    def tearDown(self):
        self.p.stop()
        shutil.rmtree(self.p.home, ignore_errors=True)

    def probe(self):
        """Seconds until "/connect/os" answered on a new connection (None when it did not in 5 s)."""
        started = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", self.p.port), timeout=5) as s:
                s.sendall(b"GET /connect/os HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % self.p.port)
                data = b""
                while b"darwin" not in data:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    data += chunk
        except OSError:
            return None
        return time.monotonic() - started if b"darwin" in data else None

    def test_six_hundred_waiting_redirects_hold_up_no_probe(self):
        waiting = []
        for i in range(self.COUNT):
            s = socket.create_connection(("127.0.0.1", self.p.port), timeout=60)
            s.sendall(b"GET /connect/redirect?url=/x%d&delay=%ds HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                      % (i, self.DELAY, self.p.port))
            waiting.append(s)
        sent = time.monotonic()
        worst = 0.0
        while time.monotonic() - sent < self.DELAY - 4:
            took = self.probe()
            self.assertIsNotNone(took, "a probe got no answer while redirects wait")
            worst = max(worst, took)
            time.sleep(0.2)
        # A redirect that held a worker left probes unanswered for as long as it waited (the
        # probe's own 5 s limit); a loaded sanitizer build can take over a second for one answer.
        self.assertLess(worst, 3.0)
        # Every redirect is answered once its time has come.
        for i, s in enumerate(waiting):
            data = h.read_until(s, b"\r\n\r\n")
            self.assertTrue(data.startswith(b"HTTP/1.1 307 "), data[:100])
            self.assertIn(b"\r\nLocation: /x%d\r\n" % i, data)
            s.close()
        self.assertGreaterEqual(time.monotonic() - sent, self.DELAY - 1)


if __name__ == "__main__":
    h.BINARY = sys.argv.pop(1)
    h.TRUST_DIR = sys.argv.pop(1)
    TEST_END = sys.argv.pop(1)
    unittest.main(verbosity=2)
