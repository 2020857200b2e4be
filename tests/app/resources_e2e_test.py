"""What a peer can make the program hold, walked resource by resource as docs/architecture.md
lists them ("What a peer can make the program hold"): threads, in a pids cgroup of the test's own
and under an open-file limit the test sets; the door's places, against every upgraded socket a
peer may open; and the bytes of a platform reply read whole. For each, an attack takes the
resource to its bound, and the program must refuse the one task that asked, with an error, and
go on serving everybody else: its page, its routes and the stop."""
import http.client
import json
import os
import resource
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import launcher_harness as h  # noqa: E402

TEST_END = ""


def call(p, method, path, body=None, timeout=h.REPLY):
    """One request of the user's to program `p` on a connection of its own: (status, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", p.port, timeout=timeout)
    try:
        headers = {"Secret": p.secret}
        raw = None
        if body is not None:
            headers["Content-Type"] = "application/json"
            raw = json.dumps(body).encode()
        conn.request(method, path, body=raw, headers=headers)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def served_within(p, method, path, seconds):
    """The status of the request when it is answered within `seconds` (scaled), else None."""
    try:
        return call(p, method, path, timeout=h.scaled(seconds))[0]
    except OSError:
        return None


class PidsCgroup:
    """A pids cgroup of the test's own, at most `most` tasks: the v1 pids hierarchy where the
    machine has one, else the v2 one. `prefix` runs a command inside it."""

    def __init__(self, most):
        self.path = None
        for root in ("/sys/fs/cgroup/pids", "/sys/fs/cgroup"):
            if not os.path.exists(os.path.join(root, "cgroup.procs")):
                continue
            if root == "/sys/fs/cgroup":
                try:
                    with open(os.path.join(root, "cgroup.subtree_control")) as f:
                        if "pids" not in f.read().split():
                            with open(os.path.join(root, "cgroup.subtree_control"), "w") as w:
                                w.write("+pids")
                except OSError:
                    continue
            try:
                self.path = tempfile.mkdtemp(prefix="varnic-resources-", dir=root)
                with open(os.path.join(self.path, "pids.max"), "w") as f:
                    f.write(str(most))
                break
            except OSError:
                if self.path:
                    os.rmdir(self.path)
                self.path = None
        self.prefix = ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', self.path] if self.path else None

    def refusals(self):
        """How many starts of a task the cgroup's limit has refused."""
        with open(os.path.join(self.path, "pids.events")) as f:
            return int(dict(line.split() for line in f).get("max", 0))

    def close(self):
        if not self.path:
            return
        # Removable once every task of it has ended.
        def empty():
            with open(os.path.join(self.path, "cgroup.procs")) as f:
                return not f.read().strip()

        h.wait_until(empty, "the cgroup's tasks to end", h.STOP)
        os.rmdir(self.path)


def threads_of(pid):
    return h.proc_status(pid, "Threads")


class Threads(unittest.TestCase):
    """In a pids cgroup of 1,000 and under an open-file limit of 1,024, tunnels whose channels
    hold the program's threads up to its budget: a further tunnel is refused with an error,
    the door answers, the program lives, three times over; once the channels end a tunnel
    opens again."""

    PIDS = 1000
    NOFILE = 1024

    @classmethod
    def setUpClass(cls):
        cls.cgroup = PidsCgroup(cls.PIDS)
        if cls.cgroup.prefix is None:
            raise unittest.SkipTest("no pids cgroup can be made here")
        cls.dir = tempfile.mkdtemp(prefix="varnic-resources-e2e-")
        cls.echo = h.EchoServer()
        cls.ends = []
        prefix = [*cls.cgroup.prefix, "prlimit", "--nofile=%d:%d" % (cls.NOFILE, cls.NOFILE), "--"]
        try:
            cls.app = h.InstalledApplication(prefix=prefix)
        except BaseException:
            cls.echo.close()
            cls.cgroup.close()
            raise
        cls.p = cls.app.program

    @classmethod
    def tearDownClass(cls):
        for end in cls.ends:
            end.stop()
        cls.echo.close()
        cls.app.close()
        cls.cgroup.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def forward(self, vm_id, cert):
        end = h.TunnelEnd(TEST_END, self.dir, cert)
        self.ends.append(end)
        return call(self.p, "POST", "/proxy/tunnel/forward",
                    {"id": vm_id, "host": end.host, "certificatePEM": end.pem, "ports": [self.echo.port]})

    def alive(self):
        return self.p.proc.poll() is None

    def test_a_tunnel_beyond_the_thread_budget_is_refused_and_the_program_lives(self):
        pid = self.p.proc.pid
        status, body = call(self.p, "POST", "/connect/running", h.LAUNCH)
        self.assertEqual(status, 200, body)
        status, cert = call(self.p, "GET", "/proxy/tunnel/certificate")
        self.assertEqual(status, 200, cert)
        cert = cert.decode()
        log = self.p.follow_log()
        self.addCleanup(log.close)
        for round_ in range(3):
            with self.subTest(round=round_):
                held = []
                # Two tunnels of their own, of 256 channels each, would take 1,024 threads: more
                # than the cgroup allows.
                tunnels, locals_ = ["vm-a-%d" % round_, "vm-b-%d" % round_], []
                for vm_id in tunnels:
                    status, body = self.forward(vm_id, cert)
                    self.assertEqual(status, 200, body)
                    locals_.append(json.loads(body)["ports"][0]["local"])
                log.lines()  # what the rounds before logged
                try:
                    # Channels, each carrying a byte both ways, until several in a row are
                    # refused: then no two threads are left (or, where nothing bounds them,
                    # until the cgroup's limit is in sight).
                    for port in locals_:
                        refused_in_a_row = 0
                        for _ in range(256):
                            if refused_in_a_row >= 5 or not self.alive() or threads_of(pid) >= self.PIDS - 20:
                                break
                            c = None
                            try:
                                c = socket.create_connection(("127.0.0.1", port), timeout=h.scaled(10))
                                c.sendall(b"x")
                                if c.recv(1) == b"x":
                                    held.append(c)
                                    refused_in_a_row = 0
                                    continue
                            except OSError:
                                pass
                            if c is not None:
                                c.close()
                            refused_in_a_row += 1
                    self.assertTrue(self.alive(), self.p.stderr_text()[-3000:])
                    self.assertTrue(any("cannot start a thread" in line for line in log.lines()) or
                                    threads_of(pid) >= self.PIDS - 20, "no refusal with %d channels" % len(held))
                    # A tunnel now is refused with the error. The channels fill the budget two
                    # threads at a time, so the room left may still hold the tunnel's own
                    # threads: then the refusal falls on its port's accept loop, which the
                    # forward's answer names among its errors. Either way no port is forwarded,
                    # and the program lives.
                    status, body = self.forward("vm-late-%d" % round_, cert)
                    self.assertTrue(self.alive(), self.p.stderr_text()[-3000:])
                    if status == 500:
                        self.assertRegex(body, rb"cannot start (a thread|the tunnel's thread)")
                    elif json.loads(body)["ports"]:
                        # A channel that ended since the last refusal (its client reset) may have given
                        # its threads back, and they then hold the late tunnel: it is served.
                        self.assertEqual(status, 200, body)
                    else:
                        self.assertEqual(status, 200, body)
                        reply = json.loads(body)
                        self.assertTrue(reply["forwardErrors"], body)
                        # The tunnel may also have got its own thread and then been refused its
                        # stream's: it ends at once, saying why in the log, and its port finds
                        # it closed.
                        errors = [error["Error"] for error in reply["forwardErrors"]]
                        if any("client is closed" in error for error in errors):
                            down = "vm-late-%d down: cannot start a thread" % round_
                            h.wait_until(lambda: any(down in line for line in log.lines()), "the log's " + down)
                        for error in errors:
                            if "client is closed" not in error:
                                self.assertIn("cannot start a thread", error, body)
                    # The program's own budget refused, never the system: no start of a thread
                    # or a process met the cgroup's limit.
                    self.assertEqual(self.cgroup.refusals(), 0, "threads %d" % threads_of(pid))
                    # The door's own routes are served meanwhile.
                    self.assertEqual(served_within(self.p, "GET", "/connect/os", 10), 200)
                    self.assertEqual(served_within(self.p, "GET", "/proxy/tunnel/info", 10), 200)
                finally:
                    for c in held:
                        c.close()
                    for vm_id in tunnels + ["vm-late-%d" % round_]:
                        call(self.p, "POST", "/proxy/tunnel/stop", {"id": vm_id})
                h.wait_until(lambda: not self.alive() or threads_of(pid) < 300, "the channels' end")
                self.assertTrue(self.alive(), self.p.stderr_text()[-3000:])
        # With the threads back, a tunnel opens and carries bytes.
        status, body = self.forward("vm-after", cert)
        self.assertEqual(status, 200, body)
        local = json.loads(body)["ports"][0]["local"]
        self.assertEqual(h.echo_through(local, b"after the budget came back"), b"after the budget came back")
        self.assertEqual(served_within(self.p, "DELETE", "/connect/running", 10), 200)


class Places(unittest.TestCase):
    """Every upgraded socket a peer can open: the door keeps its places for its own routes, so
    the page, the routes and the stop are served while they stay."""

    SOCKETS = 520

    @classmethod
    def setUpClass(cls):
        cls.app = h.InstalledApplication()
        cls.p = cls.app.program

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def test_upgraded_sockets_leave_the_door_its_own_places(self):
        status, body = call(self.p, "POST", "/connect/running", h.LAUNCH)
        self.assertEqual(status, 200, body)
        held, refused, unanswered = [], 0, 0
        try:
            for _ in range(self.SOCKETS):
                try:
                    s = socket.create_connection(("127.0.0.1", self.p.port), timeout=h.scaled(5))
                except OSError:
                    unanswered += 1
                    continue
                held.append(s)
                s.sendall(("GET /connect/listen?secret=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n" % (self.p.secret, self.p.port)).encode())
                try:
                    head = h.read_until(s, b"\r\n\r\n")
                except OSError:
                    unanswered += 1
                    continue
                if not head.startswith(b"HTTP/1.1 101"):
                    refused += 1
                    self.assertTrue(head.startswith(b"HTTP/1.1 503"), head)
            # Those beyond the upgraded sockets' places are told so at once.
            self.assertEqual(unanswered, 0)
            self.assertGreater(refused, 0)
            for path in ("/connect/os", "/connect/settings"):
                self.assertEqual(served_within(self.p, "GET", path, 10), 200, path)
            self.assertEqual(served_within(self.p, "DELETE", "/connect/running", 10), 200)
        finally:
            for s in held:
                s.close()
        # Once they are gone, the places come back to upgrades.
        ws = h.wait_until(lambda: (lambda w: w if w.status == 101 else w.close())(
            h.WebSocket("127.0.0.1", self.p.port, "/connect/listen?secret=" + self.p.secret)), "an upgrade's place")
        ws.close()


class KeptAliveConnections(unittest.TestCase):
    """As many kept-alive connections as the door has places, each served once and then idle:
    the door closes the one idle longest for each client that waits, so the page, the routes
    and the stop are served at once. A request under way is never cut, and a connection that
    pauses between its requests while the door has room goes on."""

    PLACES = 512

    @classmethod
    def setUpClass(cls):
        cls.app = h.InstalledApplication()
        cls.p = cls.app.program

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def kept_alive(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.p.port, timeout=h.REPLY)
        conn.request("GET", "/connect/os", headers={"Secret": self.p.secret})
        r = conn.getresponse()
        r.read()
        self.assertEqual(r.status, 200)
        return conn

    def test_idle_kept_alive_connections_make_room_for_the_stop(self):
        status, body = call(self.p, "POST", "/connect/running", h.LAUNCH)
        self.assertEqual(status, 200, body)
        idle, half = [], None
        try:
            idle = [self.kept_alive() for _ in range(self.PLACES)]
            # A request whose header comes in two halves while the door is full.
            half = socket.create_connection(("127.0.0.1", self.p.port), timeout=h.REPLY)
            half.sendall(b"GET /connect/os HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % self.p.port)
            asked = time.monotonic()
            for path in ("/connect/os", "/connect/settings"):
                self.assertEqual(served_within(self.p, "GET", path, 5), 200, path)
            self.assertEqual(served_within(self.p, "DELETE", "/connect/running", 10), 200)
            print("    figure: with %d kept-alive connections idle, the routes and the stop answered in %.2f s"
                  % (self.PLACES, time.monotonic() - asked), file=sys.stderr, flush=True)
            time.sleep(1)
            half.sendall(b"Secret: %s\r\nConnection: close\r\n\r\n" % self.p.secret.encode())
            reply = b""
            while True:
                chunk = half.recv(65536)
                if not chunk:
                    break
                reply += chunk
            self.assertTrue(reply.startswith(b"HTTP/1.1 200"), reply[:200])
        finally:
            if half is not None:
                half.close()
            for conn in idle:
                conn.close()
        # With room in the door, a connection that pauses between requests is served again on
        # the same connection.
        conn = self.kept_alive()
        where = conn.sock.getsockname()
        time.sleep(2)
        conn.request("GET", "/connect/settings", headers={"Secret": self.p.secret})
        r = conn.getresponse()
        r.read()
        self.assertEqual((r.status, conn.sock.getsockname()), (200, where))
        conn.close()


class SilentAndStalledPeers(unittest.TestCase):
    """Peers that hold places without a request: connections that never send a byte, and
    listeners that never read. The stop answers within 10 s whatever they hold."""

    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
        self.p = h.Program().wait_started()
        self.held = []

    def tearDown(self):
        for s in self.held:
            s.close()
        self.p.close()

    def test_connections_that_never_send_a_byte_leave_the_stop_its_answer(self):
        # The door's places and as many again waiting behind them.
        for _ in range(1024):
            self.held.append(socket.create_connection(("127.0.0.1", self.p.port), timeout=h.REPLY))
        asked = time.monotonic()
        self.assertEqual(served_within(self.p, "GET", "/connect/os", 10), 200)
        # Nothing runs: the stop's answer says so.
        self.assertEqual(served_within(self.p, "DELETE", "/connect/running", 10), 412)
        print("    figure: beside 1,024 silent connections the route and the stop answered in %.2f s"
              % (time.monotonic() - asked), file=sys.stderr, flush=True)

    def test_listeners_that_never_read_leave_the_stop_its_answer(self):
        ping = bytes([0x89, 0x80 | 125, 0, 0, 0, 0]) + b"p" * 125  # masked with zeros
        for _ in range(4):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(h.REPLY)
            s.connect(("127.0.0.1", self.p.port))
            self.held.append(s)
            s.sendall(("GET /connect/listen?secret=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n" % (self.p.secret, self.p.port)).encode())
            head = b""
            while b"\r\n\r\n" not in head:
                head += s.recv(1)
            self.assertTrue(head.startswith(b"HTTP/1.1 101"), head)
            # Pings whose answers it never reads, until the program takes no more of them.
            s.setblocking(False)
            moved = time.monotonic()
            while time.monotonic() - moved < 1:
                try:
                    s.send(ping * 64)
                    moved = time.monotonic()
                except BlockingIOError:
                    time.sleep(0.05)
        asked = time.monotonic()
        status, _ = call(self.p, "POST", "/connect/stop", timeout=h.scaled(10))
        took = time.monotonic() - asked
        print("    figure: beside 4 listeners that never read the stop answered in %.2f s" % took,
              file=sys.stderr, flush=True)
        self.assertEqual(status, 202)
        self.assertLess(took, h.scaled(10))
        self.assertEqual(self.p.proc.wait(timeout=h.scaled(30)), 0)


class BigReply(h.LoopbackServer):
    """A platform on loopback whose every reply is `size` bytes of white space and then "{}",
    with its length announced or chunked."""

    def __init__(self, size, chunked):
        self.size, self.chunked = size, chunked
        self.sent = 0
        super().__init__(8)

    def take(self, conn):
        threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        block = b" " * (1 << 20)
        try:
            if b"\r\n\r\n" not in h.read_until(conn, b"\r\n\r\n", 65536):
                return
            framing = b"Transfer-Encoding: chunked" if self.chunked else b"Content-Length: %d" % (self.size + 2)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + framing + b"\r\n\r\n")
            left = self.size
            while left > 0:
                piece = block[:min(left, len(block))]
                conn.sendall(b"%x\r\n%s\r\n" % (len(piece), piece) if self.chunked else piece)
                self.sent += len(piece)
                left -= len(piece)
            conn.sendall(b"2\r\n{}\r\n0\r\n\r\n" if self.chunked else b"{}")
        except OSError:
            pass
        finally:
            conn.close()


class PlatformReplies(unittest.TestCase):
    """A platform that answers 1 GiB to the call behind "/proxy/tunnel/direct": a clear error,
    and the program's memory stays within 64 MiB of where it was."""

    @classmethod
    def setUpClass(cls):
        cls.app = h.InstalledApplication()
        cls.p = cls.app.program
        status, body = call(cls.p, "POST", "/connect/running", h.LAUNCH)
        assert status == 200, body

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def test_a_reply_beyond_the_bound_is_refused_and_never_held(self):
        pid = self.p.proc.pid
        for chunked in (False, True):
            with self.subTest(chunked=chunked):
                platform = BigReply(1 << 30, chunked)
                self.addCleanup(platform.close)
                start = h.proc_status(pid, "VmRSS")
                with open("/proc/%d/clear_refs" % pid, "w") as f:
                    f.write("5")  # the peak starts again from here
                status, body = call(self.p, "POST", "/proxy/tunnel/direct", {
                    "id": "vm-big", "url": "http://127.0.0.1:%d" % platform.port, "secret": "session-1",
                    "certificatePEM": "-", "ports": [1]})
                peak = h.proc_status(pid, "VmHWM")
                rss = "RSS %d kB at the start, %d kB at the peak" % (start, peak)
                self.assertEqual(status, 500, (body, rss))
                self.assertIn(b"the platform's reply is larger than 16 MiB", body, rss)
                self.assertLess(peak - start, 64 << 10, rss)
                self.assertLess(platform.sent, 1 << 30, "the reply was read to its end")
        self.assertEqual(served_within(self.p, "GET", "/connect/os", 10), 200)


if __name__ == "__main__":
    h.BINARY = sys.argv.pop(1)
    h.TRUST_DIR = sys.argv.pop(1)
    TEST_END = sys.argv.pop(1)
    unittest.main(verbosity=2)
