"""The running program's door against other OS users: a request whose socket has closed before
the door took it names no owner and is never read; both loopback addresses of the port are the
program's; a range of ports others hold stops the start with a reason on standard error; and
slow bodies cost the memory of what they sent."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import launcher_harness as h  # noqa: E402
import door_e2e_test as door  # noqa: E402
from door_e2e_test import OTHER_USER, other_user_runs, rss_mib  # noqa: E402


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def taken_by_door(port, client_ports):
    """How many of the connections from `client_ports` to the door on `port` it has read all
    that was sent on."""
    taken = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, remote, queues = fields[1], fields[2], fields[4]
            if int(local.split(":")[1], 16) == port and int(remote.split(":")[1], 16) in client_ports \
                    and int(queues.split(":")[1], 16) == 0:
                taken += 1
    return taken


def hold_idle(port, count):
    """`count` connections of the user's own that send nothing: the door's places fill and later
    clients wait in the listener's backlog."""
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        held.append(s)
    return held


# Run as the other user: argv[2] senders at once, each making argv[3] connections to
# 127.0.0.1:argv[1] that send a GET marked "forged-<sender>-<n>" and close at once.
SEND_AND_CLOSE = r"""
import os, socket, sys
port, senders, each = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
def send(k):
    for n in range(each):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        import select
        if select.select([], [s], [], 0.5)[1]:
            try:
                s.send(("GET /connect/os?forged-%d-%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (k, n, port)).encode())
            except OSError:
                pass
        s.close()
children = []
for k in range(senders):
    pid = os.fork()
    if pid == 0:
        send(k)
        os._exit(0)
    children.append(pid)
for pid in children:
    os.waitpid(pid, 0)
"""


class ClosedSockets(unittest.TestCase):
    """Requests of another user that close at once, queued while the door is busy."""

    def setUp(self):
        self.p = h.Program().wait_started()

    def tearDown(self):
        self.p.stop()
        shutil.rmtree(self.p.home, ignore_errors=True)

    def test_requests_sent_and_closed_while_queued_are_never_served(self):
        if not other_user_runs():
            self.skipTest("needs root to run a client as another user")
        port = self.p.port
        for rnd in range(3):
            with self.subTest(round=rnd):
                # More than the door's 512 places: the rest queue in the backlog behind them.
                held = hold_idle(port, 520)
                try:
                    subprocess.run([*OTHER_USER, sys.executable, "-c", SEND_AND_CLOSE, str(port), "3", "1000"],
                                   check=True, timeout=300)
                finally:
                    for s in held:
                        s.close()
                # The backlog drains: the user's own request behind it is answered.
                deadline = time.time() + 60
                while True:
                    status, _, body = self.p.request("GET", "/connect/os?probe-%d" % rnd)
                    if status == 200 or time.time() > deadline:
                        break
                self.assertEqual((status, body), (200, b"darwin"))
                self.assertIn("URI: /connect/os?probe-%d" % rnd, self.p.log_text())
        forged = [line for line in self.p.log_text().splitlines() if "forged" in line]
        self.assertEqual(len(forged), 0, forged[:5])


class BothLoopbacks(unittest.TestCase):
    """The door holds [::1] of its port as well as 127.0.0.1, with the same rules."""

    @classmethod
    def setUpClass(cls):
        cls.p = h.Program().wait_started()

    @classmethod
    def tearDownClass(cls):
        cls.p.stop()
        shutil.rmtree(cls.p.home, ignore_errors=True)

    def test_another_user_cannot_take_the_ipv6_loopback_of_the_port(self):
        if not has_ipv6_loopback():
            self.skipTest("no IPv6 loopback here")
        if not other_user_runs():
            self.skipTest("needs root to run a client as another user")
        bind = ("import socket\ns = socket.socket(socket.AF_INET6)\n"
                "try:\n    s.bind(('::1', %d)); s.listen(); print('bound')\n"
                "except OSError as e:\n    print('refused', e.errno)\n" % self.p.port)
        out = subprocess.run([*OTHER_USER, sys.executable, "-c", bind], capture_output=True, text=True, timeout=60)
        self.assertTrue(out.stdout.startswith("refused"), out.stdout + out.stderr)

    def test_the_ipv6_loopback_answers_by_the_same_rules(self):
        if not has_ipv6_loopback():
            self.skipTest("no IPv6 loopback here")
        url = "http://[::1]:%d/connect/os" % self.p.port
        host = "localhost:%d" % self.p.port
        out = subprocess.run(["curl", "-sS", "-g", "-H", "Host: " + host, "-w", " %{http_code}", url],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.stdout, "darwin 200", out.stderr)
        out = subprocess.run(["curl", "-sS", "-g", "-H", "Host: evil.example:%d" % self.p.port, "-o", "/dev/null",
                              "-w", "%{http_code}", url], capture_output=True, text=True, timeout=60)
        self.assertEqual(out.stdout, "403")
        if other_user_runs():
            out = subprocess.run([*OTHER_USER, "curl", "-sS", "-g", "-H", "Host: " + host, "-w", " %{http_code}", url],
                                 capture_output=True, text=True, timeout=60)
            self.assertNotEqual(out.returncode, 0)
            self.assertNotIn("darwin", out.stdout)


# Run in a network namespace of its own: holds, as the user argv[1] names ("other" or "own",
# "-no-ipv6" after it taking the IPv6 address off the loopback device first),
# the ports and addresses of argv[2] (a JSON list of [address, port]), then starts the program
# (argv[3:]) and prints, as JSON, its exit status (or null while it still runs after the
# program printed its address) and its standard error.
HOLD_AND_START = r"""
import json, os, socket, subprocess, sys, time
who, holds, program = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3:]
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
if who.endswith("-no-ipv6"):
    with open("/proc/sys/net/ipv6/conf/lo/disable_ipv6", "w") as f:
        f.write("1")
holder = (["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if who.startswith("other") else []) + [
    sys.executable, "-c",
    "import json, socket, sys, time\n"
    "held = []\n"
    "for a, p in json.loads(sys.argv[1]):\n"
    "    s = socket.socket(socket.AF_INET6 if ':' in a else socket.AF_INET)\n"
    "    s.bind((a, p)); s.listen(); held.append(s)\n"
    "print('held', flush=True)\n"
    "time.sleep(600)\n", json.dumps(holds)]
hp = subprocess.Popen(holder, stdout=subprocess.PIPE, text=True)
assert hp.stdout.readline().strip() == "held"
home = os.environ["HOME"]
out = open(os.path.join(home, "out.txt"), "w+")
err = open(os.path.join(home, "err.txt"), "w+")
pp = subprocess.Popen(program, stdout=out, stderr=err)
status, base = None, None
deadline = time.time() + 60
while time.time() < deadline:
    status = pp.poll()
    out.seek(0)
    lines = [l for l in out.read().splitlines() if l.startswith("BaseURL: ")]
    if status is not None or lines:
        base = lines[0][len("BaseURL: "):] if lines else None
        break
    time.sleep(0.05)
if status is None:
    pp.kill()
    pp.wait()
hp.kill()
err.seek(0)
print(json.dumps({"status": status, "base": base, "stderr": err.read()}))
"""


class Ports(unittest.TestCase):
    """The choice of port when others hold some of 8080-8090, each start in a namespace of its own."""

    def start_holding(self, holds, who="other"):
        home = tempfile.mkdtemp(prefix="varnic-home-")
        try:
            env = dict(os.environ, HOME=home, **h.TEST_SHELL)
            for name in ("XDG_CACHE_HOME", "DISPLAY", "WAYLAND_DISPLAY"):
                env.pop(name, None)
            out = subprocess.run(["unshare", "--net", sys.executable, "-c", HOLD_AND_START, who, json.dumps(holds),
                                  h.BINARY], capture_output=True, text=True, timeout=300, env=env)
            self.assertEqual(out.returncode, 0, out.stderr)
            return json.loads(out.stdout.splitlines()[-1])
        finally:
            shutil.rmtree(home, ignore_errors=True)

    def setUp(self):
        if not other_user_runs():
            self.skipTest("needs root for a namespace of its own and a holder of another user")

    def test_no_port_to_be_had_ends_the_start_with_the_reason_on_standard_error(self):
        for what, addresses in (("127.0.0.1", ["127.0.0.1"]), ("both", ["127.0.0.1", "::1"]), ("::1", ["::1"])):
            if "::1" in addresses and not has_ipv6_loopback():
                continue
            with self.subTest(what):
                got = self.start_holding([[a, p] for p in range(8080, 8091) for a in addresses])
                self.assertEqual(got["status"], 1, got)
                self.assertIn("Failed to obtain a port to serve HTTP on: could not find a valid port between 8080 and 8090",
                              got["stderr"])
                for port in range(8080, 8090):
                    self.assertIn(":%d: bind: Address already in use" % port, got["stderr"])

    def test_a_port_counts_as_free_only_when_both_its_addresses_are(self):
        if not has_ipv6_loopback():
            self.skipTest("no IPv6 loopback here")
        got = self.start_holding([["::1", 8080], ["127.0.0.1", 8081]])
        self.assertEqual(got["base"], "http://127.0.0.1:8082", got)

    def test_without_an_ipv6_loopback_127_0_0_1_alone_serves(self):
        got = self.start_holding([["127.0.0.1", 8080]], who="other-no-ipv6")
        self.assertEqual((got["status"], got["base"]), (None, "http://127.0.0.1:8081"), got)


class SlowBodies(unittest.TestCase):
    """Bodies that declare much and send little cost what they sent."""

    def setUp(self):
        self.p = h.Program().wait_started()

    def tearDown(self):
        self.p.stop()
        shutil.rmtree(self.p.home, ignore_errors=True)

    def test_520_slow_bodies_cost_the_memory_of_what_arrived(self):
        port = self.p.port
        head = ("PUT /connect/settings HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nSecret: %s\r\n"
                "Content-Length: 1000000\r\n\r\n" % (port, self.p.secret)).encode()
        before = rss_mib(self.p.proc.pid)
        socks = []
        try:
            for _ in range(520):
                s = socket.create_connection(("127.0.0.1", port), timeout=30)
                s.sendall(head + b"{")
                socks.append(s)
            # The door has begun every body it has a place for (512) once it has read all they sent.
            ports = {s.getsockname()[1] for s in socks}
            door.wait_until(lambda: taken_by_door(port, ports) >= 512, "the door to take the bodies' first bytes",
                            timeout=120)
            grown = rss_mib(self.p.proc.pid) - before
        finally:
            for s in socks:
                s.close()
        # 520 × 1,000,000 bytes declared; two bytes each arrived.
        self.assertLess(grown, 120, "RSS grew by %d MiB" % grown)


class FrontEndFolder(unittest.TestCase):
    """The -connect-frontend-dir folder serves nothing outside it, and the log shows no secret."""

    @classmethod
    def setUpClass(cls):
        cls.outside = tempfile.mkdtemp(prefix="varnic-outside-")
        with open(os.path.join(cls.outside, "private.txt"), "w") as f:
            f.write("private words")
        cls.frontend = tempfile.mkdtemp(prefix="varnic-frontend-")
        with open(os.path.join(cls.frontend, "index.html"), "w") as f:
            f.write("front end")
        os.symlink("/etc/passwd", os.path.join(cls.frontend, "link-passwd"))
        os.symlink(cls.outside, os.path.join(cls.frontend, "out"))
        os.symlink("index.html", os.path.join(cls.frontend, "home.html"))
        cls.p = h.Program(args=["-connect-frontend-dir", cls.frontend]).wait_started()

    @classmethod
    def tearDownClass(cls):
        cls.p.stop()
        for d in (cls.p.home, cls.frontend, cls.outside):
            shutil.rmtree(d, ignore_errors=True)

    def test_no_link_leads_out_of_the_folder(self):
        for path in ("/connect/link-passwd", "/connect/out/private.txt", "/connect/out/", "/link-passwd"):
            status, _, body = self.p.request("GET", path)
            self.assertEqual(status, 404, path)
            self.assertNotIn(b"root:", body)
            self.assertNotIn(b"private words", body)
        self.assertEqual(self.p.request("GET", "/connect/home.html")[::2], (200, b"front end"))

    def test_a_name_with_a_nul_answers_404(self):
        for path in ("/connect/%00", "/connect/index.html%00.js", "/%00"):
            self.assertEqual(self.p.request("GET", path)[0], 404, path)

    def test_a_secret_inside_a_redirect_address_is_not_logged(self):
        for url in ("/x%3Fsecret%3D" + self.p.secret, "/a%3Fnext%3D%252Fb%253Fsecret%253D" + self.p.secret):
            status, _, _ = self.p.request("GET", "/connect/redirect?url=" + url + "&secret=" + self.p.secret)
            self.assertIn(status, (307, 200, 404), url)
        self.assertIn("/connect/redirect?url=", self.p.log_text())
        self.assertNotIn(self.p.secret, self.p.log_text())


if __name__ == "__main__":
    h.BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
