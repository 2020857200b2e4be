"""The running program's door against other OS users: a request whose socket has closed before
the door took it names no owner and is never read; both loopback addresses of the port are the
program's; a range of ports others hold stops the start with a reason on standard error; and
slow bodies cost the memory of what they sent. Where socket diagnostics are refused, another
user's flood of connections does not shut the user out; in a user namespace that does not map
the program's uid, every caller is refused."""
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
from launcher_harness import OTHER_USER, hold_idle, other_user_runs, rss_mib  # noqa: E402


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
            h.wait_until(lambda: taken_by_door(port, ports) >= 512, "the door to take the bodies' first bytes",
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


# Built at test time: makes every netlink socket fail, as a sandbox that allows only INET,
# INET6 and UNIX sockets does, so that the owner of a connection cannot be asked of the
# kernel's socket diagnostics and is read from /proc/net/tcp instead.
NO_NETLINK_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>
int socket(int domain, int type, int protocol) {
  static int (*real)(int, int, int);
  if (domain == AF_NETLINK) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  if (!real) real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
  return real(domain, type, protocol);
}
"""

# Run as the other user: argv[2] processes that connect to 127.0.0.1:argv[1] and close at
# once, for argv[3] seconds; prints the number of connections made.
CONNECT_FLOOD = r"""
import os, socket, sys, time
port, procs, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
r, w = os.pipe()
for k in range(procs):
    if os.fork() == 0:
        os.close(r)
        n, end = 0, time.time() + seconds
        while time.time() < end:
            s = socket.socket()
            try:
                s.connect(("127.0.0.1", port))
                n += 1
            except OSError:
                pass
            s.close()
        os.write(w, b"%d\n" % n)
        os._exit(0)
os.close(w)
total = 0
with os.fdopen(r) as f:
    for line in f:
        total += int(line)
for _ in range(procs):
    os.wait()
print(total)
"""


def get_os(family, address, port, timeout):
    """GET /connect/os on its own connection from a socket of `family`: the body, or "closed" when
    the door closed the connection without a byte, or "timeout"."""
    try:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect((address, port))
            s.sendall(b"GET /connect/os HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port)
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
    except socket.timeout:
        return "timeout"
    except ConnectionResetError:
        return "closed"
    if not data:
        return "closed"
    return data.split(b"\r\n\r\n", 1)[-1].decode()


def other_user_get(address, port):
    """What the other user's GET /connect/os gets: the body or "closed"."""
    out = subprocess.run([*OTHER_USER, "curl", "-sS", "-g", "-m", "30", "-H", "Host: 127.0.0.1:%d" % port,
                          "http://%s:%d/connect/os" % (address, port)], capture_output=True, text=True, timeout=60)
    return out.stdout if out.returncode == 0 else "closed"


# How long one probe of the user's may take while another user floods the door: a bound of a
# fault (a door that answers nobody), far above what a pass over the tables takes.
PROBE = h.scaled(15)


class WithoutSocketDiagnostics(unittest.TestCase):
    """The door where the owner of a connection cannot be asked of socket diagnostics and is read
    from the kernel's tables: another user's flood of connections costs one read of the table
    per burst, off the accepting thread, and an IPv6 client of 127.0.0.1 is found."""

    @classmethod
    def setUpClass(cls):
        if not other_user_runs():
            raise unittest.SkipTest("needs root to run a client as another user")
        if shutil.which("cc") is None:
            raise unittest.SkipTest("needs a C compiler for the shim")
        cls.shim_dir = tempfile.mkdtemp(prefix="varnic-shim-")
        source = os.path.join(cls.shim_dir, "no_netlink.c")
        with open(source, "w") as f:
            f.write(NO_NETLINK_SHIM)
        shim = os.path.join(cls.shim_dir, "no_netlink.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-o", shim, source, "-ldl"], check=True, timeout=120)
        # A sanitized program wants its runtime first among the preloaded libraries.
        asan = os.environ.get("ASAN_OPTIONS", "")
        prefix = ["env", "LD_PRELOAD=" + shim, "ASAN_OPTIONS=" + (asan + ":" if asan else "") + "verify_asan_link_order=0"]
        cls.p = h.Program(prefix=prefix).wait_started()
        with open("/proc/%d/maps" % cls.p.proc.pid) as f:
            assert shim in f.read(), "the shim is not loaded"
        assert cls.p.request("GET", "/connect/os")[0] == 200

    @classmethod
    def tearDownClass(cls):
        cls.p.stop()
        shutil.rmtree(cls.p.home, ignore_errors=True)
        shutil.rmtree(cls.shim_dir, ignore_errors=True)

    def test_another_users_connect_flood_does_not_shut_the_user_out(self):
        port = self.p.port
        flood = subprocess.Popen([*OTHER_USER, sys.executable, "-c", CONNECT_FLOOD, str(port), "3", "20"],
                                 stdout=subprocess.PIPE, text=True)
        answers = []
        try:
            # Probes through the whole flood, each on a connection of its own, one after another.
            while flood.poll() is None:
                answers.append(get_os(socket.AF_INET, "127.0.0.1", port, PROBE))
        finally:
            made = int(flood.communicate(timeout=120)[0] or 0)
        self.assertGreater(made, 100, "the flood made too few connections to show anything")
        self.assertGreater(len(answers), 0)
        self.assertEqual(answers, ["darwin"] * len(answers), "%d connections of the other user" % made)
        self.assertEqual(get_os(socket.AF_INET, "127.0.0.1", port, 15), "darwin")

    def test_an_ipv6_client_of_127_0_0_1_is_the_users(self):
        if not has_ipv6_loopback():
            self.skipTest("no IPv6 loopback here")
        self.assertEqual(get_os(socket.AF_INET6, "::ffff:127.0.0.1", self.p.port, 30), "darwin")
        self.assertEqual(get_os(socket.AF_INET6, "::1", self.p.port, 30), "darwin")

    def test_another_user_is_refused_on_every_address(self):
        addresses = ["127.0.0.1"] + (["::1", "::ffff:127.0.0.1"] if has_ipv6_loopback() else [])
        for address in addresses:
            with self.subTest(address):
                self.assertEqual(other_user_get("[%s]" % address if ":" in address else address, self.p.port),
                                 "closed")
        self.assertEqual(get_os(socket.AF_INET, "127.0.0.1", self.p.port, 30), "darwin")


class UnmappedUid(unittest.TestCase):
    """The program in a user namespace that does not map its uid: its own uid and every other
    user's show as the overflow uid, so no caller can be told apart and every one is refused."""

    def test_other_users_are_refused(self):
        if not other_user_runs():
            self.skipTest("needs root to run clients as other users")
        p = h.Program(prefix=["unshare", "--user"]).wait_started()
        try:
            with open("/proc/%d/uid_map" % p.proc.pid) as f:
                self.assertEqual(f.read().strip(), "", "the program's uid is mapped")
            port = p.port
            clients = {"root": [], "nobody": OTHER_USER, "uid 1234": ["setpriv", "--reuid=1234", "--regid=1234",
                                                                        "--clear-groups"]}
            for who, prefix in clients.items():
                with self.subTest(who):
                    out = subprocess.run([*prefix, "curl", "-sS", "-m", "30", "-H", "Host: 127.0.0.1:%d" % port,
                                          "http://127.0.0.1:%d/connect/os" % port],
                                         capture_output=True, text=True, timeout=60)
                    self.assertNotEqual(out.returncode, 0, out.stdout)
                    self.assertNotIn("darwin", out.stdout)
            h.wait_until(lambda: "overflow uid" in p.log_text(), "the refusal's reason in the log")
        finally:
            # Its own user is refused too, so the stop request cannot reach it.
            p.proc.terminate()
            p.stop()
            shutil.rmtree(p.home, ignore_errors=True)


if __name__ == "__main__":
    h.BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
