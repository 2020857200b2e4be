"""The running program's local VM server against peers that misbehave on purpose
(tests/tools/secure_channel_server/hostile_peer.cpp): what one peer, or many, can make the
program hold is bounded by the connection's budget and the program-wide limit, a peer that stops
reading is ended, a reply never waits for the peer's next message, and idle or half-made
connections hold little. After each, stopping the application answers within 10 s."""
import base64
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import launch_e2e_test as launch  # noqa: E402
import launcher_harness as h  # noqa: E402

PEER = ""
MIB = 1 << 20
BUDGET = 64 * MIB  # one connection's
PROGRAM_LIMIT = 256 * MIB
# Beyond the bounds: threads' stacks, the allocator's own and what a sanitizer build adds.
SLACK = 48 * MIB
DRIVE = "8a5edab282632443219e051e4ade2d1d5bbc671c781051bf1437897cbdfea0f1"


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, check=True, capture_output=True).stdout


class Sampler:
    """The program's peak resident size, sampled every 50 ms while it runs. Once it passes
    `ceiling`, `over` runs (the test ends the peers, so that a program without bounds does not
    take the machine's memory)."""

    def __init__(self, pid, ceiling=None, over=None):
        self.pid, self.peak, self.done = pid, 0, False
        self.ceiling, self.over = ceiling, over
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done:
            self.peak = max(self.peak, status(self.pid, "VmRSS") * 1024)
            if self.ceiling is not None and self.peak > self.ceiling:
                self.over()
                return
            time.sleep(0.05)

    def stop(self):
        self.done = True
        self.thread.join()
        return self.peak


def figure(text):
    """A measured figure, for the log of the run (the report of a run against another build)."""
    print("    figure: " + text, file=sys.stderr, flush=True)


def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        return int(next(l for l in f if l.startswith(key + ":")).split()[1])


class Peers(unittest.TestCase):
    """A started program with the test application launched and a VM owner set up; each class
    of cases starts a program of its own."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="varnic-vm-hostile-")
        cls.app = h.InstalledApplication()
        cls.p = cls.app.program
        cls.key = os.path.join(cls.dir, "owner.pem")
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", cls.key)
        cls.der = base64.b64encode(openssl("pkey", "-in", cls.key, "-pubout", "-outform", "DER")).decode()
        cls.big = os.path.join(cls.dir, "big.bin")
        with open(cls.big, "wb") as f:
            f.write(os.urandom(16 * MIB))

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def call(self, method, path, body=None, timeout=120):
        conn = http.client.HTTPConnection("127.0.0.1", self.p.port, timeout=timeout)
        raw = None if body is None else json.dumps(body).encode()
        conn.request(method, path, body=raw, headers={"Secret": self.p.secret})
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return r.status, data

    def setUp(self):
        self.call("DELETE", "/connect/running")
        self.assertEqual(self.call("POST", "/connect/running", launch.LAUNCH)[0], 200)
        status, body = self.call("POST", "/proxy/vm/setup",
                                 {"userID": "owner", "publicKeyDER": self.der, "varnicHost": "127.0.0.1:9"})
        self.assertEqual(status, 200, body)
        self.server_key = json.loads(body)["publicKeyDER"]
        self.assertEqual(self.call("POST", "/proxy/vm/refresh")[0], 204)
        self.peers = []

    def tearDown(self):
        # Stopping answers within 10 s with the hostile peers still there.
        started = time.monotonic()
        self.assertEqual(self.call("DELETE", "/connect/running", timeout=10)[0], 200)
        self.assertLess(time.monotonic() - started, 10)
        for peer in self.peers:
            peer.kill()
            peer.wait(timeout=60)
            peer.stdout.close()
            peer.stdin.close()

    def peer(self, mode, **options):
        args = [PEER, mode, "--port", str(self.p.port), "--server-key", self.server_key, "--user", "owner",
                "--key", self.key, "--drive", DRIVE, "--file", self.big.lstrip("/")]
        for name, value in options.items():
            args += ["--" + name.replace("_", "-"), str(value)]
        proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.peers.append(proc)
        return proc

    def line(self, proc):
        text = proc.stdout.readline()
        self.assertTrue(text, "the peer ended: rc %r" % proc.poll())
        answer = json.loads(text)
        self.assertNotIn("fail", answer)
        return answer

    def tell(self, proc, what):
        proc.stdin.write(what + "\n")
        proc.stdin.flush()

    def rss(self):
        return status(self.p.proc.pid, "VmRSS") * 1024

    def threads(self):
        return status(self.p.proc.pid, "Threads")



class HostilePeers(Peers):
    def held_by_flood(self, conns, count, length, bound):
        """What the program holds while `conns` peers that never read have sent `count` reads of
        `length` bytes each: the peak resident growth over 5 s, which must stay within `bound`."""
        before = self.rss()
        peers = []
        sampler = Sampler(self.p.proc.pid, before + 2 * bound, lambda: [p.kill() for p in peers])
        peer = self.peer("flood", conns=conns, count=count, length=length, rcvbuf=4096)
        peers.append(peer)
        sent = peer.stdout.readline()
        if not sent:
            grown = sampler.stop() - before
            self.fail("the peers were ended once the program had grown by %d MiB, twice the bound of %d MiB"
                      % (grown // MIB, bound // MIB))
        self.assertEqual(json.loads(sent), {"sent": conns * count})
        time.sleep(5)
        grown = sampler.stop() - before
        figure("%d connection(s) x %d reads of %d MiB never read: peak RSS grew %d MiB (bound %d MiB)"
               % (conns, count, length // MIB, grown // MIB, bound // MIB))
        self.assertLessEqual(grown, bound, "%d MiB" % (grown // MIB))
        return peer

    # --- what the program holds for peers that never read ---

    def test_large_replies_never_read_hold_at_most_the_budget_and_one_reply(self):
        self.held_by_flood(1, 64, 16 * MIB, BUDGET + 16 * MIB + SLACK)

    def test_many_connections_hold_at_most_the_program_wide_limit(self):
        self.held_by_flood(8, 64, 16 * MIB, PROGRAM_LIMIT + SLACK)

    def test_requests_beyond_the_budget_are_refused_and_served_again_once_read(self):
        peer = self.held_by_flood(1, 600, MIB, BUDGET + MIB + SLACK)
        self.tell(peer, "read")
        counts = self.line(peer)
        self.assertEqual(counts["other"], 0, counts)
        self.assertGreater(counts["ok"], 0, counts)
        self.assertGreater(counts["busy"], 0, counts)
        self.assertEqual(self.line(peer), {"again": "ok"})

    def ended_connections(self):
        return sum(1 for l in self.p.log_text().splitlines() if "[vmcontrol] " in l and "error reading input" in l)

    def test_a_peer_that_stops_reading_is_ended_within_35_s(self):
        # The end shows in the program's log (the peer's side of the socket stays open: what
        # the program had sent waits in front of its close).
        before = self.ended_connections()
        peer = self.peer("flood", conns=1, count=64, length=4 * MIB, rcvbuf=4096)
        self.assertEqual(self.line(peer), {"sent": 64})
        sent = time.monotonic()
        while self.ended_connections() == before and time.monotonic() - sent < 120:
            time.sleep(0.25)
        ended = time.monotonic() - sent
        figure("a peer that stopped reading was ended after %.1f s" % ended)
        self.assertLessEqual(ended, 35, "ended after %.1f s" % ended)

    # --- replies are never held across a wait ---

    def test_a_reply_leaves_at_once_whatever_follows_its_request(self):
        answer = self.line(self.peer("cork", count=3, length=64))
        figure("replies after a ping / a next frame's first bytes: %s / %s ms" % (answer.get("ping_ms"), answer.get("partial_ms")))
        # Generous against scheduling; a held reply takes seconds.
        for case in ("ping_ms", "partial_ms"):
            self.assertEqual(len(answer[case]), 3, answer)
            self.assertTrue(all(ms < 100 for ms in answer[case]), answer)


class IdleAndHalfMadeSockets(Peers):
    """What idle and half-made connections hold, each case measured on a program that has
    served nothing else: memory freed by earlier cases and kept by the allocator would hide what
    new sockets take."""

    def sanitized(self):
        with open("/proc/%d/maps" % self.p.proc.pid) as f:
            return "libasan" in f.read()

    def test_upgraded_sockets_without_a_hello_hold_little(self):
        # Run it against a Release build (the suite takes the program as its first argument:
        # build/release/app/varnic-connect and build/release/trust).
        if self.sanitized():
            self.skipTest("a sanitizer's shadow memory and stacks cost each socket's thread more than the bound")
        before = self.rss()
        peer = self.peer("upgraded", conns=300)
        self.assertEqual(self.line(peer), {"ready": 300})
        time.sleep(1)
        grown = self.rss() - before
        figure("300 upgraded sockets without a hello: RSS grew %d KB, %d bytes each" % (grown // 1000, grown // 300))
        self.assertLess(grown / 300, 100 * 1000, grown // 300)


class IdleConnections(Peers):
    def settled_threads(self):
        """The program's threads once those of earlier connections have ended: the same count
        over three seconds, longer than a spare thread lingers."""
        count, deadline = self.threads(), time.monotonic() + 30
        while time.monotonic() < deadline:
            time.sleep(3)
            now, count = count, self.threads()
            if now == count:
                break
        return count

    def idle_threads(self, conns, **options):
        before = self.settled_threads()
        peer = self.peer("idle", conns=conns, **options)
        self.assertEqual(self.line(peer), {"ready": conns})
        # Threads kept for a next request end after two seconds of nothing.
        time.sleep(5)
        held = self.threads() - before
        figure("%d idle connections (%r): %d threads more (%.2f each)" % (conns, options, held, held / conns))
        self.assertLessEqual(held, conns + 8, held)

    def test_idle_connections_hold_one_thread_each(self):
        self.idle_threads(400)

    def test_connections_idle_after_a_long_request_hold_one_thread_each(self):
        # A reply of 16 MiB takes its request well past the moment the reading moves to another
        # thread; once the request has ended and the peer is quiet, one thread is left.
        self.idle_threads(32, reads=1, length=16 * MIB)


if __name__ == "__main__":
    h.BINARY = sys.argv.pop(1)
    launch.TRUST_DIR = sys.argv.pop(1)
    PEER = sys.argv.pop(1)
    unittest.main(verbosity=2)
