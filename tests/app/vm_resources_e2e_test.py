"""What one VM user's peers can make the running program hold, walked resource by resource
(docs/architecture.md, "What a peer can make the program hold"): the threads of requests that
wait for room, the connection places of one user, the descriptors of listings that wait, and the
bytes of a frame left unfinished; and, on the other side of each bound, that a steady slow
client and a short pause are served. After each attack a fresh connection is served and the
stop answers within 10 s."""
import http.client
import json
import os
import resource
import shutil
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import launcher_harness as h  # noqa: E402
import vm_harness as vm  # noqa: E402
from vm_harness import DRIVE, figure, make_wide, stop_asked  # noqa: E402

PEER = ""
MIB = 1 << 20
# The VM-control connections one VM user may hold at once; the users other than the owner
# together; the sockets whose hello has not come yet; the door's places for upgraded sockets.
USER_CONNECTIONS = 64
OTHER_USERS_CONNECTIONS = 256
HANDSHAKING_CONNECTIONS = 64
UPGRADE_PLACES = 448
# Users of the VM beside the owner and the visitor.
GUESTS = ["guest-%d" % i for i in range(1, 7)]
# The request threads of all connections together, and what each connection holds beside them
# at most: the thread that serves it, one the reading moved to, the watcher of the reading, the
# sender and the writer of large chunks, and its one request let in beyond the program's bound.
PROGRAM_REQUESTS = 256
PER_CONNECTION = 6


class Threads:
    """The program's peak thread count, sampled every 50 ms; once it passes `ceiling`, `over`
    runs (the test ends its peers, so that a program without the bound does not take the
    machine's threads)."""

    def __init__(self, pid, ceiling, over):
        self.pid, self.ceiling, self.over = pid, ceiling, over
        self.before = self.peak = h.proc_status(pid, "Threads")
        self.done = self.tripped = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done:
            try:
                self.peak = max(self.peak, h.proc_status(self.pid, "Threads"))
            except (AssertionError, OSError):
                return
            if self.peak > self.ceiling and not self.tripped:
                self.tripped = True
                self.over()
            time.sleep(0.05)

    def stop(self):
        self.done = True
        self.thread.join()
        return self.peak


class Resources(unittest.TestCase):
    """A started program of the class's own with the test application launched, the owner and
    a second VM user ("visitor") set up before each case."""

    NOFILE = None  # an open-file limit (soft and hard) the program is held to once started

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="varnic-vm-resources-")
        cls.app = h.InstalledApplication()
        cls.p = cls.app.program
        if cls.NOFILE is not None:
            resource.prlimit(cls.p.proc.pid, resource.RLIMIT_NOFILE, (cls.NOFILE, cls.NOFILE))
        cls.log = cls.p.follow_log()
        cls.ended = 0
        cls.keys = vm.user_keys(cls.dir, ["owner", "visitor"] + GUESTS)
        cls.big = os.path.join(cls.dir, "big.bin")
        with open(cls.big, "wb") as f:
            f.write(os.urandom(16 * MIB))

    @classmethod
    def tearDownClass(cls):
        cls.log.close()
        cls.app.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def call(self, method, path, body=None, timeout=h.REPLY):
        conn = http.client.HTTPConnection("127.0.0.1", self.p.port, timeout=timeout)
        raw = None if body is None else json.dumps(body).encode()
        conn.request(method, path, body=raw, headers={"Secret": self.p.secret})
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return r.status, data

    def setUp(self):
        self.call("DELETE", "/connect/running")
        self.assertEqual(self.call("POST", "/connect/running", h.LAUNCH)[0], 200)
        for who in ("owner", "visitor"):
            self.set_up_user(who)
        self.assertEqual(self.call("POST", "/proxy/vm/refresh")[0], 204)
        self.peers = []
        self.lines = []
        self.logged()
        self.lines = []

    def set_up_user(self, who):
        status, body = self.call("POST", "/proxy/vm/setup",
                                 {"userID": who, "publicKeyDER": self.keys[who][1], "varnicHost": "127.0.0.1:9"})
        self.assertEqual(status, 200, body)
        self.server_key = json.loads(body)["publicKeyDER"]

    def tearDown(self):
        # The stop answers within 10 s with the peers still there, counted from its request's
        # second in the program's log.
        self.logged()
        self.assertEqual(self.call("DELETE", "/connect/running", timeout=h.REPLY)[0], 200)
        took = time.time() - stop_asked(self.logged())
        figure("the stop answered %.1f s after its request's second in the program's log" % took)
        self.assertLess(took, 10 + 1)
        vm.end_peers(self.peers)

    def logged(self):
        lines = self.log.lines()
        self.lines += lines
        type(self).ended += vm.connections_ended(lines)
        return lines

    def refusals(self, who):
        """The connections of `who` the program has refused for its places since the case began."""
        self.logged()
        return sum(1 for l in self.lines if "refusing a VM-control connection of user %s:" % who in l)

    def ended_connections(self):
        self.logged()
        return type(self).ended

    def peer(self, mode, who="owner", **options):
        proc = vm.hostile_peer(PEER, mode, self.p.port, self.server_key, who, self.keys[who][0], self.big, **options)
        self.peers.append(proc)
        return proc

    def line(self, proc, timeout=h.WAIT, what="the peer's answer"):
        """The peer's next JSON line, within `timeout`."""
        got = {}
        reader = threading.Thread(target=lambda: got.setdefault("text", proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(timeout)
        self.assertIn("text", got, "no line in %d s: %s" % (timeout, what))
        self.assertTrue(got["text"], "the peer ended: rc %r" % proc.poll())
        answer = json.loads(got["text"])
        self.assertNotIn("fail", answer)
        return answer

    def threads(self):
        return h.proc_status(self.p.proc.pid, "Threads")

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.p.proc.pid))

    def fresh_connection_served(self, who):
        """A fresh connection of `who` asks for its session and is answered; the door answers
        one of its routes too."""
        asked = time.monotonic()
        answer = self.line(self.peer("probe", who=who, count=1, method="core:session_info", params="{}"),
                           what="a fresh connection's answer")
        took = time.monotonic() - asked
        figure("a fresh connection of %s: %s in %.1f s" % (who, answer["answers"], took))
        self.assertEqual(answer["answers"], ["ok"], answer)
        self.assertEqual(self.call("POST", "/proxy/vm/refresh", timeout=h.REPLY)[0], 204)
        return took


class RequestThreads(Resources):
    def test_requests_waiting_for_room_hold_no_thread_of_their_own(self):
        # 100 connections of the owner each send 64 reads of 16 MiB and never read: after the
        # first replies fill what the program may hold, the rest wait for room. The user's
        # connections beyond its places are refused; the waiting requests hold no thread.
        bound = PROGRAM_REQUESTS + PER_CONNECTION * USER_CONNECTIONS
        peers = []
        sampler = Threads(self.p.proc.pid, 2 * bound + 100, lambda: [p.kill() for p in peers])
        peer = self.peer("flood", conns=100, count=64, length=16 * MIB, rcvbuf=4096)
        peers.append(peer)
        sent = self.line(peer, timeout=h.LONG, what="the flood's sends")
        time.sleep(5)
        peak = sampler.stop()
        figure("100 connections x 64 reads of 16 MiB never read (%s): threads %d -> peak %d (bound %d more)"
               % (sent, sampler.before, peak, bound))
        self.assertFalse(sampler.tripped, "the peers were ended at %d threads" % peak)
        self.assertLessEqual(peak - sampler.before, bound)
        self.assertEqual(self.refusals("owner"), 100 - USER_CONNECTIONS)
        self.fresh_connection_served("visitor")


class ConnectionPlaces(Resources):
    def test_one_users_idle_connections_leave_every_other_served(self):
        # A second user's 520 authenticated connections that then send nothing: more than the
        # door's places. The user keeps its own places, and the owner, the door's routes and the
        # stop are served meanwhile.
        idle = self.peer("idle", who="visitor", conns=520)
        self.assertEqual(self.line(idle, timeout=h.LONG, what="the 520 idle connections"), {"ready": 520})
        more = self.line(self.peer("served", who="visitor", conns=2), what="the visitor's further connections")
        figure("the visitor's connections beyond its 520 idle ones: %s" % more)
        self.assertEqual(more, {"ok": 0, "closed": 2, "other": 0})
        took = self.fresh_connection_served("owner")
        self.assertLess(took, 5 * h.TIME_SCALE)

    def test_the_other_users_together_leave_the_owner_its_places(self):
        # Seven users beside the owner, each with as many idle connections as a user may hold:
        # as many as the door has places for upgraded sockets. The other users together hold at
        # most their share, the rest are refused at their hello, and the owner is served.
        for who in GUESTS:
            self.set_up_user(who)
        users = ["visitor"] + GUESTS
        # One user after the other: a peer makes 16 handshakes at once, and more at once than the
        # places for hellos would close the oldest of them.
        for who in users:
            self.assertEqual(self.line(self.peer("idle", who=who, conns=USER_CONNECTIONS), timeout=h.LONG,
                                       what="a user's idle connections"), {"ready": USER_CONNECTIONS})
        took = self.fresh_connection_served("owner")
        self.assertLess(took, 5 * h.TIME_SCALE)
        refused = sum(self.refusals(who) for who in users)
        figure("7 users x %d idle connections: %d refused" % (USER_CONNECTIONS, refused))
        self.assertEqual(refused, len(users) * USER_CONNECTIONS - OTHER_USERS_CONNECTIONS)

    def test_upgrades_that_never_send_a_hello_hold_no_users_place(self):
        # As many upgrades as the door has places for upgraded sockets, none of which sends its
        # hello, twice over: each beyond the places for hellos closes the one that came first,
        # and the owner's fresh connection is served after each round.
        before = sum(1 for l in self.lines if "waited longest for its hello" in l)
        for round_ in range(2):
            silent = self.peer("upgraded", conns=UPGRADE_PLACES)
            self.assertEqual(self.line(silent, timeout=h.LONG, what="the silent upgrades"), {"ready": UPGRADE_PLACES})
            took = self.fresh_connection_served("owner")
            figure("round %d: %d upgrades without a hello, then a fresh connection of the owner served in %.1f s"
                   % (round_, UPGRADE_PLACES, took))
            self.assertLess(took, 5 * h.TIME_SCALE)
        self.logged()
        closed = sum(1 for l in self.lines if "waited longest for its hello" in l) - before
        self.assertGreaterEqual(closed, 2 * UPGRADE_PLACES - HANDSHAKING_CONNECTIONS)


class ListingDescriptors(Resources):
    NOFILE = 1024

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wide = make_wide(cls.dir)

    def test_listings_waiting_for_room_hold_no_folder_open(self):
        # 200 connections of the owner each ask for 64 listings of a folder of 50,000 entries and
        # never read, under an open-file limit of 1,024: the listings wait for room with no
        # folder open, and a fresh connection of another user is served.
        params = json.dumps({"driveID": DRIVE, "path": self.wide.lstrip("/")})
        peer = self.peer("flood", conns=200, count=64, method="fs:list_dir", params=params, rcvbuf=4096)
        sent = self.line(peer, timeout=h.LONG, what="the flood's sends")
        time.sleep(5)
        held = self.descriptors()
        figure("200 connections x 64 listings never read (%s): %d threads, %d descriptors"
               % (sent, self.threads(), held))
        self.fresh_connection_served("visitor")
        self.assertLess(held, USER_CONNECTIONS * 3 + 100)


class UnfinishedFrames(Resources):
    def test_a_frame_left_unfinished_ends_its_connection(self):
        # Four connections each send the first MiB of a frame of 16 MiB and then nothing.
        before = self.ended_connections()
        peer = self.peer("partial", conns=4, announce=16 * MIB, length=MIB)
        self.assertEqual(self.line(peer)["sent"], 4)
        sent = time.monotonic()
        h.wait_until(lambda: self.ended_connections() >= before + 4, "the end of the connections whose frames stopped",
                     timeout=h.scaled(60), every=0.25)
        figure("4 frames left unfinished: their connections ended within %.1f s" % (time.monotonic() - sent))

    def test_a_steady_slow_client_and_a_short_pause_are_served(self):
        # A request of 512 KiB sent 8 KiB every 100 ms (6.4 s in all, longer than a frame may
        # go without progress), and one that pauses for 2 s half way.
        read = json.dumps({"driveID": DRIVE, "path": self.big.lstrip("/"), "length": 16})
        cases = {"steady": {"piece": 8192, "every": 100, "pause": 0},
                 "paused": {"piece": 65536, "every": 0, "pause": 2000}}
        for name, pace in cases.items():
            with self.subTest(case=name):
                answer = self.line(self.peer("slow", method="fs:read", params=read, pad=512 * 1024, **pace),
                                   what="the slow request's answer")
                figure("a request sent %s: %s" % (name, answer))
                self.assertEqual(answer["answer"], "ok", answer)


if __name__ == "__main__":
    h.BINARY = sys.argv.pop(1)
    h.TRUST_DIR = sys.argv.pop(1)
    PEER = sys.argv.pop(1)
    unittest.main(verbosity=2)
