"""The running program's tunnels against a VM end that speaks the framing by hand and
misbehaves on purpose, and against local clients that do: data for channels that were never
opened or were given up, a VM end that never reads, local clients that half-close, reset or
come and go by the thousand, channels that together pass the tunnel's bound beside a healthy
reader, and a program held to a small pids cgroup. Each case watches the program's threads,
descriptors and memory while it runs."""
import http.client
import json
import os
import shutil
import socket
import ssl
import struct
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

LAUNCH = h.LAUNCH
MiB = 1 << 20
PACKET = 16384 - 8

# The VM end's services, by the remote port a local client's channel is dialled to.
ECHO, BULK, SINK = 7001, 7002, 7003


def pattern(start, n):
    return bytes((start + i) % 251 for i in range(n))


PATTERN_BLOCK = pattern(0, 251 * 261)  # a whole number of periods, 65,511 bytes


def usage(pid):
    """Threads, descriptors and resident MiB of process `pid`."""
    threads, rss = 0, 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1]) // 1024
    return threads, len(os.listdir("/proc/%d/fd" % pid)), rss


class Peak:
    """Samples a process's threads, descriptors and RSS every 50 ms while it lives."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = [0, 0, 0]
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            try:
                now = usage(self.pid)
            except OSError:
                return
            self.peak = [max(a, b) for a, b in zip(self.peak, now)]
            time.sleep(0.05)

    def stop(self):
        self.stopping = True
        self.thread.join()
        return tuple(self.peak)


class RawVM(h.LoopbackServer):
    """A VM's tunnel end on 127.0.0.1 that speaks the framing itself. Every tunnel the program
    opens to it is a `Conn`; `on_conn(conn)` may change how that one behaves."""

    def __init__(self, folder, client_pem, on_conn=None):
        self.key = os.path.join(folder, "vm-%d.key" % id(self))
        self.crt = os.path.join(folder, "vm-%d.pem" % id(self))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", self.key, "-out", self.crt, "-days", "2", "-subj", "/CN=vm",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        with open(self.crt) as f:
            self.pem = f.read()
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(self.crt, self.key)
        self.ctx.verify_mode = ssl.CERT_REQUIRED
        self.ctx.load_verify_locations(cadata=client_pem if isinstance(client_pem, str) else client_pem.decode())
        self.on_conn = on_conn
        self.conns = []
        super().__init__()
        self.host = "127.0.0.1:%d" % self.port

    def take(self, raw):
        try:
            tls = self.ctx.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            return
        conn = Conn(tls)
        self.conns.append(conn)
        if self.on_conn:
            self.on_conn(conn)
        conn.start()

    def close(self):
        super().close()
        for c in self.conns:
            c.close()


class Conn:
    """One tunnel's VM end. By default it answers each dial with dialSuccess and serves the
    channel as its remote port says: ECHO sends back what comes, BULK sends `bulk_bytes` of
    pattern() then `closed` (0: without end), SINK takes what comes and sends nothing; ECHO and
    SINK end their side when the client's data ends."""

    def __init__(self, tls):
        self.tls = tls
        self.wmu = threading.Lock()
        self.channels = {}  # id -> port
        self.bulk_bytes = {}  # id -> bytes to send (BULK)
        self.default_bulk = 64 * MiB
        self.reading = True
        self.ended = threading.Event()
        self.given_up = []  # ids the program sent dialFailure for
        self.received = {}  # id -> bytes of data received
        self.dials = []
        self.pour_mu = threading.Lock()
        self.pours = {}  # id -> [bytes sent, bytes to send] of the BULK channels being poured
        self.pouring = False

    def start(self):
        self.send(b"\x01\x00\x02")
        threading.Thread(target=self.loop, daemon=True).start()

    def send(self, data):
        with self.wmu:
            self.tls.sendall(data)

    def data(self, cid, payload):
        return b"\x03\x00" + struct.pack(">IH", cid, len(payload)) + payload

    def idmsg(self, kind, cid):
        return bytes([kind]) + struct.pack(">I", cid)

    def read_exact(self, n):
        out = b""
        while len(out) < n:
            part = self.tls.recv(n - len(out))
            if not part:
                raise EOFError
            out += part
        return out

    def loop(self):
        try:
            self.read_exact(3)
            while True:
                while not self.reading:
                    time.sleep(0.1)
                kind = self.read_exact(1)[0]
                if kind == 0:
                    cid, port, _ = struct.unpack(">IHI", self.read_exact(10))
                    self.dials.append(cid)
                    self.on_dial(cid, port)
                elif kind in (1, 2, 4):
                    (cid,) = struct.unpack(">I", self.read_exact(4))
                    if kind == 2:
                        self.given_up.append(cid)
                        self.channels.pop(cid, None)
                    elif kind == 4 and self.channels.get(cid) in (ECHO, SINK):
                        # The service ends its side too once the client's data has ended.
                        self.channels.pop(cid, None)
                        self.send(self.idmsg(4, cid))
                elif kind == 3:
                    _, cid, n = struct.unpack(">BIH", self.read_exact(7))
                    payload = self.read_exact(n)
                    self.received[cid] = self.received.get(cid, 0) + n
                    if self.channels.get(cid) == ECHO:
                        self.send(self.data(cid, payload))
                elif kind == 5:
                    return
                else:
                    return
        except (EOFError, OSError, ssl.SSLError):
            pass
        finally:
            self.ended.set()

    def on_dial(self, cid, port):
        self.channels[cid] = port
        self.send(self.idmsg(1, cid))
        if port == BULK:
            with self.pour_mu:
                self.pours[cid] = [0, self.bulk_bytes.get(cid, self.default_bulk)]
                if not self.pouring:
                    self.pouring = True
                    threading.Thread(target=self.pour, daemon=True).start()

    def pour(self):
        """Sends the BULK channels their bytes, one message to each in turn, from one thread:
        every channel gets data however many there are (a thread each would starve most of
        them, and the program learns that a local client closed only when data comes for it)."""
        try:
            while True:
                with self.pour_mu:
                    turn = list(self.pours.items())
                    if not turn:
                        self.pouring = False
                        return
                for cid, state in turn:
                    sent, total = state
                    done = cid not in self.channels or (total and sent >= total)
                    if done:
                        with self.pour_mu:
                            self.pours.pop(cid, None)
                        if cid in self.channels:
                            self.send(self.idmsg(4, cid))
                        continue
                    n = PACKET if total == 0 else min(PACKET, total - sent)
                    start = sent % 251
                    self.send(self.data(cid, PATTERN_BLOCK[start:start + n]))
                    state[0] = sent + n
        except (OSError, ssl.SSLError):
            with self.pour_mu:
                self.pouring = False

    def close(self):
        try:
            self.tls.close()
        except OSError:
            pass


def read_checked(sock, pace=None, pause_at=None, pause=0.0, paced_until=None):
    """Reads `sock` to its end, checking pattern(): (bytes, right, clean end, reset). `pace` is a
    rate in bytes a second, kept until `paced_until` bytes have come when that is given; `pause`
    seconds are slept once `pause_at` bytes have come."""
    got, right, start, paused = 0, True, time.monotonic(), False
    try:
        while True:
            if pause_at is not None and not paused and got >= pause_at:
                paused = True
                time.sleep(pause)
                start += pause  # the pace goes on after the pause, without catching up
            if pace and (paced_until is None or got < paced_until):
                due = start + got / pace
                now = time.monotonic()
                if due > now:
                    time.sleep(due - now)
            part = sock.recv(65536 if pace is None else 32768)
            if not part:
                return got, right, True, False
            if part != pattern(got % 251, len(part)):
                right = False
            got += len(part)
    except ConnectionResetError:
        return got, right, False, True
    except OSError:
        return got, right, False, False


class Attacks(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="varnic-tunnel-attack-")
        self.app = h.InstalledApplication()
        self.p = self.app.program
        self.pid = self.p.proc.pid
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.addCleanup(self.app.close)
        status, _, body = self.call("POST", "/connect/running", LAUNCH)
        self.assertEqual(status, 200, body)
        _, _, self.cert = self.call("GET", "/proxy/tunnel/certificate")

    def call(self, method, path, body=None, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", self.p.port, timeout=timeout)
        headers = {"Secret": self.p.secret}
        raw = None if body is None else json.dumps(body).encode()
        if raw is not None:
            headers["Content-Type"] = "application/json"
        conn.request(method, path, body=raw, headers=headers)
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, data

    def forward(self, tid, ports, on_conn=None):
        vm = RawVM(self.dir, self.cert, on_conn)
        self.addCleanup(vm.close)
        status, _, body = self.call("POST", "/proxy/tunnel/forward",
                                    {"id": tid, "host": vm.host, "certificatePEM": vm.pem, "ports": ports})
        self.assertEqual(status, 200, body)
        reply = json.loads(body)
        local = {p["remote"]: p["local"] for p in reply["ports"]}
        h.wait_until(lambda: vm.conns, "the tunnel's connection", h.scaled(20))
        return vm, local

    def probe(self, port, text=b"probe", bound=2.0):
        start = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=bound) as c:
                c.sendall(text)
                got = b""
                while len(got) < len(text):
                    part = c.recv(4096)
                    if not part:
                        break
                    got += part
        except OSError:
            return None
        took = time.monotonic() - start
        return took if got == text else None

    def alive(self):
        self.assertIsNone(self.p.proc.poll(), self.p.stderr_text()[-3000:])

    def report(self, what, *figures):
        print("[%s] %s" % (what, " ".join(str(f) for f in figures)), file=sys.stderr)

    # --- the VM end's misdeeds ---

    def test_data_for_channels_never_opened_or_given_up_is_dropped(self):
        vm, local = self.forward("t1", [ECHO, SINK])
        conn = vm.conns[0]
        before = usage(self.pid)
        peak = Peak(self.pid)
        # A channel that the local client then resets: the program gives it up.
        c = socket.create_connection(("127.0.0.1", local[SINK]))
        h.wait_until(lambda: conn.dials, "the dial", h.scaled(10))
        given = conn.dials[-1]
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()
        h.wait_until(lambda: given in conn.given_up, "the give-up", h.scaled(10))
        payload = b"x" * 65535
        start = time.monotonic()
        sent = 0
        for i in range(3000):  # ~190 MiB for ids never opened and the one given up
            conn.send(conn.data(given if i % 2 else 1000000 + i, payload))
            sent += len(payload)
        took = time.monotonic() - start
        waits = [self.probe(local[ECHO], b"after-%d" % i) for i in range(5)]
        peak_now = peak.stop()
        self.report("unknown ids", "%d MiB in %.1f s" % (sent // MiB, took), "before", before, "peak", peak_now,
                    "probes", waits)
        self.assertTrue(all(w is not None for w in waits), waits)
        self.assertLess(peak_now[2] - before[2], 64)
        log = self.p.log_text()
        self.assertLess(log.count("\n"), 2000)
        self.alive()

    def test_a_vm_end_that_never_reads_holds_fixed_threads_and_bytes(self):
        vm, local = self.forward("t2", [SINK, ECHO])
        conn = vm.conns[0]
        before = usage(self.pid)
        peak = Peak(self.pid)
        stop = threading.Event()

        def push(s):
            try:
                while not stop.is_set():
                    s.sendall(b"z" * 65536)
            except OSError:
                pass
        # 200 channels opened while the VM end reads; then it reads nothing more and every
        # local client writes without end.
        clients = self.many_channels(local[SINK], 200)
        h.wait_until(lambda: len(conn.dials) >= len(clients), "the dials", h.scaled(30))
        time.sleep(0.5)
        conn.reading = False
        for s in clients:
            threading.Thread(target=push, args=(s,), daemon=True).start()
        time.sleep(h.scaled(5))
        mid = usage(self.pid)
        start = time.monotonic()
        status = self.call("DELETE", "/connect/running", timeout=10)[0]
        took = time.monotonic() - start
        stop.set()
        for s in clients:
            s.close()
        peak_now = peak.stop()
        self.report("vm never reads", "clients", len(clients), "before", before, "after 5 s", mid, "peak", peak_now,
                    "stop %.2f s" % took)
        self.assertEqual(status, 200)
        self.assertLess(peak_now[0], before[0] + 2 * 200 + 64)
        self.assertLess(peak_now[2] - before[2], 300)
        self.alive()

    # --- local clients ---

    def test_local_clients_that_half_close_reset_or_come_and_go(self):
        vm, local = self.forward("t3", [ECHO, BULK])
        conn = vm.conns[0]
        # Half-close: the echo's answer still comes after the client shut its sending side.
        with socket.create_connection(("127.0.0.1", local[ECHO]), timeout=10) as c:
            c.sendall(b"half-closed")
            c.shutdown(socket.SHUT_WR)
            got = b""
            while True:
                part = c.recv(4096)
                if not part:
                    break
                got += part
                if got == b"half-closed":
                    break
        self.assertEqual(got, b"half-closed")
        # Reset mid-write: a client that writes and resets at once, 200 times.
        for _ in range(200):
            s = socket.create_connection(("127.0.0.1", local[ECHO]), timeout=10)
            s.sendall(b"q" * 200000)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        time.sleep(1)
        base = usage(self.pid)
        peak = Peak(self.pid)
        # 10,000 clients that open and close at once.
        start = time.monotonic()
        refused = 0
        for i in range(10000):
            try:
                s = socket.create_connection(("127.0.0.1", local[BULK]), timeout=10)
            except OSError:
                refused += 1
                continue
            if i % 2:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        took = time.monotonic() - start
        # A channel whose client closed is given up once data for it finds the client gone.
        gone = time.monotonic()
        h.wait_until(lambda: usage(self.pid)[1] <= base[1] + 2, "the descriptors back", h.scaled(20))
        back = time.monotonic() - gone
        after = usage(self.pid)
        peak_now = peak.stop()
        waits = [self.probe(local[ECHO], b"after-%d" % i) for i in range(3)]
        self.report("10,000 clients", "%.1f s" % took, "refused", refused, "dials", len(conn.dials), "base", base,
                    "peak", peak_now, "after", after, "descriptors back in %.2f s" % back, "probes", waits)
        self.assertTrue(all(w is not None for w in waits), waits)
        self.assertLess(peak_now[0], base[0] + 2 * 256 + 8)
        self.alive()

    # --- bounds ---

    def test_channels_just_under_their_bound_beside_a_healthy_reader(self):
        def on_conn(c):
            c.default_bulk = 31 * MiB
        vm, local = self.forward("t4", [BULK, ECHO], on_conn)
        stuck = []
        for _ in range(3):  # 93 MiB held by readers that take nothing
            s = socket.create_connection(("127.0.0.1", local[BULK]), timeout=30)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            stuck.append(s)
        time.sleep(0.5)
        results = {}

        def healthy(name, **kw):
            s = socket.create_connection(("127.0.0.1", local[BULK]), timeout=60)
            results[name] = read_checked(s, **kw)
            s.close()
        readers = [threading.Thread(target=healthy, args=("steady",)),
                   threading.Thread(target=healthy, args=("2 MiB/s",), kwargs={"pace": 2 * MiB}),
                   threading.Thread(target=healthy, args=("pause 0.9 s",),
                                    kwargs={"pause_at": 4 * MiB, "pause": 0.9})]
        peak = Peak(self.pid)
        for t in readers:
            t.start()
        waits = []
        while any(t.is_alive() for t in readers):
            waits.append(self.probe(local[ECHO], b"p", bound=20))
            time.sleep(0.25)
        peak_now = peak.stop()
        for s in stuck:
            s.close()
        log = self.p.log_text()
        self.report("under the bound", results, "probes", len(waits), "slowest",
                    max((w for w in waits if w is not None), default=None), "failed",
                    sum(1 for w in waits if w is None), "peak", peak_now)
        for name, (got, right, clean, reset) in results.items():
            with self.subTest(reader=name):
                self.assertEqual((got, right, clean, reset), (31 * MiB, True, True, False),
                                 [line for line in log.splitlines() if "reset" in line][-10:])
        self.alive()

    def test_tunnels_past_the_program_bound_beside_a_healthy_reader(self):
        def on_conn(c):
            c.default_bulk = 31 * MiB
        before = usage(self.pid)
        peak = Peak(self.pid)
        stuck, ports = [], []
        for n in range(8):  # 8 tunnels x 2 readers that take nothing: 496 MiB asked for
            vm, local = self.forward("p%d" % n, [BULK, ECHO], on_conn)
            ports.append(local)
            for _ in range(2):
                s = socket.create_connection(("127.0.0.1", local[BULK]), timeout=30)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                stuck.append(s)
        time.sleep(0.5)
        result = {}

        def healthy():
            s = socket.create_connection(("127.0.0.1", ports[2][BULK]), timeout=60)
            result["steady"] = read_checked(s)
            s.close()
        reader = threading.Thread(target=healthy)
        reader.start()
        waits = []
        while reader.is_alive():
            for local in ports:
                waits.append(self.probe(local[ECHO], b"p", bound=20))
            time.sleep(0.25)
        time.sleep(h.scaled(3))
        waits += [self.probe(local[ECHO], b"p", bound=20) for local in ports]
        peak_now = peak.stop()
        for s in stuck:
            s.close()
        self.report("program bound", result, "probes", len(waits), "slowest",
                    max((w for w in waits if w is not None), default=None), "failed",
                    sum(1 for w in waits if w is None), "before", before, "peak", peak_now)
        self.assertEqual(result["steady"], (31 * MiB, True, True, False))
        self.assertEqual([w for w in waits if w is None], [])
        # The program holds less than the stuck readers were sent: its bound bites.
        self.assertLess(peak_now[2] - before[2], 16 * 31)
        self.alive()

    def test_a_reader_at_2_mib_s_that_pauses_half_a_second_at_its_bound(self):
        def on_conn(c):
            c.default_bulk = 48 * MiB
        vm, local = self.forward("t7", [BULK, ECHO], on_conn)
        # The pause falls at a different phase of the tunnel's drain samples each time; the
        # reader keeps its pace for over twice the drain window after it, then takes the rest at once.
        results = []
        for _ in range(10):
            s = socket.create_connection(("127.0.0.1", local[BULK]), timeout=60)
            got = read_checked(s, pace=2 * MiB, pause_at=3 * MiB, pause=0.5, paced_until=12 * MiB)
            s.close()
            results.append(got)
        log = self.p.log_text()
        self.report("2 MiB/s with a pause", results)
        self.assertEqual(results, [(48 * MiB, True, True, False)] * 10,
                         [line for line in log.splitlines() if "reset" in line][-10:])

    # --- the system's limits ---

    def pids_cgroup(self, most):
        """Moves the program into a pids cgroup of its own that allows `most` tasks; None where
        none can be made."""
        for root in ("/sys/fs/cgroup", "/sys/fs/cgroup/pids"):
            if os.path.exists(os.path.join(root, "pids.max")) or os.path.exists(os.path.join(root, "cgroup.procs")):
                path = os.path.join(root, "varnic-tunnel-attack-%d" % os.getpid())
                try:
                    os.mkdir(path)
                    with open(os.path.join(path, "pids.max"), "w") as f:
                        f.write(str(most))
                    threads = os.listdir("/proc/%d/task" % self.pid)
                    with open(os.path.join(path, "cgroup.procs"), "w") as f:
                        f.write(str(self.pid))
                except OSError:
                    self.leave_cgroup(root, path, tries=1)
                    continue
                self.addCleanup(self.leave_cgroup, root, path)
                return path, len(threads)
        return None

    def leave_cgroup(self, root, path, tries=50):
        try:
            with open(os.path.join(root, "cgroup.procs"), "w") as f:
                f.write(str(self.pid))
        except OSError:
            pass
        for _ in range(tries):
            try:
                os.rmdir(path)
                return
            except OSError:
                time.sleep(0.1)

    def many_channels(self, port, count):
        """`count` local clients of `port` that read nothing; those the program kept open."""
        clients = []
        for _ in range(count):
            try:
                clients.append(socket.create_connection(("127.0.0.1", port), timeout=5))
            except OSError:
                pass
        return clients

    def test_a_small_pids_cgroup_refuses_channels_and_the_program_lives(self):
        vm, local = self.forward("t5", [SINK, ECHO])
        made = self.pids_cgroup("max")
        if made is None:
            self.skipTest("no pids cgroup can be made here")
        path, threads = made
        most = threads + 150
        with open(os.path.join(path, "pids.max"), "w") as f:
            f.write(str(most))
        conn = vm.conns[0]
        clients = self.many_channels(local[ECHO], 250)
        time.sleep(h.scaled(2))
        during = usage(self.pid)
        given_up = len(conn.given_up)
        for c in clients:
            c.close()
        h.wait_until(lambda: usage(self.pid)[0] <= threads + 8, "the threads back", h.scaled(20))
        waits = [self.probe(local[ECHO], b"after-%d" % i, bound=5) for i in range(3)]
        self.report("pids cgroup", "pids.max", most, "threads at start", threads, "during", during,
                    "dials", len(conn.dials), "given up", given_up, "probes", waits)
        self.alive()
        self.assertTrue(all(w is not None for w in waits), waits)
        self.assertGreater(given_up, 0)
        # The program also opens another tunnel afterwards.
        vm2, local2 = self.forward("t5b", [ECHO])
        self.assertIsNotNone(self.probe(local2[ECHO], b"second", bound=5))


if __name__ == "__main__":
    h.BINARY = sys.argv.pop(1)
    h.TRUST_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
