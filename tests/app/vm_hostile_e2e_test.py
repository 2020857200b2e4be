"""The running program's local VM server against peers that misbehave on purpose
(tests/tools/secure_channel_server/hostile_peer.cpp): what one peer, or many, can make the
program hold is bounded by the connection's budget and the program-wide limit, a peer that stops
reading is ended, a reply never waits for the peer's next message, and idle or half-made
connections hold little. Stopping the application with hundreds of such peers connected answers
within 10 s."""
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
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import launcher_harness as h  # noqa: E402
import vm_harness as vm  # noqa: E402
from vm_harness import DRIVE, WIDE_ENTRIES, figure, make_wide, stop_asked  # noqa: E402

PEER = ""
MIB = 1 << 20
BUDGET = 64 * MIB  # one connection's
PROGRAM_LIMIT = 256 * MIB
# Beyond the bounds: threads' stacks and the allocator's own. A sanitizer build adds its own to
# every thread (each request that waits for room holds one, up to 64 per connection), which
# is what SANITIZED_SLACK allows for; the Release program is held to SLACK.
SLACK = 48 * MIB
SANITIZED_SLACK = 128 * MIB
# What a sanitizer build's thread holds of its own, beyond its stack: each thread the program
# starts during a case adds this to the case's bound there.
SANITIZED_THREAD = MIB // 2
# What the sockets of one connection take in before the program holds a reply itself: its send
# buffer and the peer's receive buffer (which the flooding peer keeps at 4 KiB).
SOCKET_HOLDS = MIB
# A sanitizer build keeps what the program frees in a quarantine (256 MiB unless told): resident,
# but no longer the program's. Its programs run with a small one, however the suite is started,
# so that what is measured is what the program holds; the last setting of a flag counts.
PROGRAM_ENV = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=1"]))}


class Sampler:
    """The program's peak resident size, sampled every 50 ms while it runs. Once it passes
    `ceiling`, `over` runs (the test ends the peers, so that a program without bounds does not
    take the machine's memory)."""

    def __init__(self, pid, ceiling=None, over=None):
        self.pid, self.peak, self.done, self.tripped = pid, 0, False, False
        self.threads_before = self.peak_threads = h.proc_status(pid, "Threads")
        self.ceiling, self.over = ceiling, over
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done:
            try:
                rss, threads = h.proc_status(self.pid, "VmRSS"), h.proc_status(self.pid, "Threads")
            except (AssertionError, OSError):
                return  # the program has ended (a case that failed stops it before the sampler)
            self.peak = max(self.peak, rss * 1024)
            self.peak_threads = max(self.peak_threads, threads)
            if self.ceiling is not None and self.peak > self.ceiling:
                self.tripped = True
                self.over()
                return
            time.sleep(0.05)

    def stop(self):
        self.done = True
        self.thread.join()
        return self.peak


class Started:
    """A started program with the test application installed, its log followed and a VM owner's
    key made; what the cases of one program share."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="varnic-vm-hostile-")
        try:
            self.app = h.InstalledApplication(env=PROGRAM_ENV)
        except BaseException:
            shutil.rmtree(self.dir, ignore_errors=True)
            raise
        self.p = self.app.program
        with open("/proc/%d/maps" % self.p.proc.pid) as f:
            self.sanitized = "libasan" in f.read()
        self.slack = SANITIZED_SLACK if self.sanitized else SLACK
        self.per_thread = SANITIZED_THREAD if self.sanitized else 0
        # The suite logs past the log's rotation: counts of its lines are kept as they come.
        self.log = self.p.follow_log()
        self.ended = 0
        self.key = os.path.join(self.dir, "owner.pem")
        self.der = vm.user_key(self.key)
        self.big = os.path.join(self.dir, "big.bin")
        with open(self.big, "wb") as f:
            f.write(os.urandom(16 * MIB))

    def close(self):
        self.log.close()
        self.app.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Peers(unittest.TestCase):
    """A started program with the test application launched and a VM owner set up; each class
    of cases starts a program of its own, and so does each case run beside others
    (side_by_side)."""

    @classmethod
    def setUpClass(cls):
        cls.started = Started()

    @classmethod
    def tearDownClass(cls):
        cls.started.close()

    # What the program's cases share, from the class's program or a case's own.
    p = property(lambda self: self.started.p)
    key = property(lambda self: self.started.key)
    der = property(lambda self: self.started.der)
    big = property(lambda self: self.started.big)
    slack = property(lambda self: self.started.slack)
    per_thread = property(lambda self: self.started.per_thread)

    def side_by_side(self, cases):
        """Runs the cases of `cases` (name: a function of a case of this class) at the same time,
        each on a program of its own, launched and stopped as for a test of its own, and checks
        each on its own: each case's failure is its own subtest. For cases that mostly wait on
        the program's own limits; no case sees another's memory, threads or log."""
        failed = {}

        def run(name, case):
            side = type(self)(self._testMethodName)
            try:
                side.started = Started()
            except BaseException as e:
                failed[name] = e
                return
            try:
                side.setUp()
                try:
                    case(side)
                finally:
                    side.tearDown()
            except BaseException as e:
                failed[name] = e
            finally:
                side.started.close()

        threads = [threading.Thread(target=run, args=item) for item in cases.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for name in cases:
            with self.subTest(case=name):
                if name in failed:
                    raise failed[name]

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
        self.assertEqual(self.call("POST", "/connect/running", h.LAUNCH)[0], 200)
        status, body = self.call("POST", "/proxy/vm/setup",
                                 {"userID": "owner", "publicKeyDER": self.der, "varnicHost": "127.0.0.1:9"})
        self.assertEqual(status, 200, body)
        self.server_key = json.loads(body)["publicKeyDER"]
        self.assertEqual(self.call("POST", "/proxy/vm/refresh")[0], 204)
        self.peers = []
        self.stopped = False

    def stop(self):
        """Stops the application with the peers still there; the seconds from the moment the
        stop request reached the program, as its log stamps it (at a second's grain), to its
        answer. A client's clock alone would also count the delays of a crowded machine in front
        of the request."""
        self.ended_connections()
        self.assertEqual(self.call("DELETE", "/connect/running", timeout=h.REPLY)[0], 200)
        took = time.time() - stop_asked(self.logged())
        figure("the stop answered %.1f s after its request's second in the program's log" % took)
        self.stopped = True
        return took

    def tearDown(self):
        if not self.stopped:
            self.stop()
        vm.end_peers(self.peers)

    def logged(self):
        """The log's lines since the last look, counting the connections ended among them."""
        lines = self.started.log.lines()
        self.started.ended += vm.connections_ended(lines)
        return lines

    def ended_connections(self):
        """The connections the program has ended since it started."""
        self.logged()
        return self.started.ended

    def peer(self, mode, **options):
        proc = vm.hostile_peer(PEER, mode, self.p.port, self.server_key, "owner", self.key, self.big, **options)
        self.peers.append(proc)
        return proc

    def answer(self, mode, **options):
        """The one JSON line of a peer that prints it and ends."""
        proc = self.peer(mode, **options)
        got = self.line(proc)
        proc.wait(timeout=60)
        return got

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
        return h.proc_status(self.p.proc.pid, "VmRSS") * 1024

    def threads(self):
        return h.proc_status(self.p.proc.pid, "Threads")


class HostilePeers(Peers):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wide = make_wide(cls.started.dir)

    def held_by_flood(self, conns, count, length, bound):
        """What the program holds while `conns` peers that never read have sent `count` reads of
        `length` bytes each: the peak resident growth over 5 s, which must stay within `bound`."""
        before = self.rss()
        peers = []
        sampler = Sampler(self.p.proc.pid, before + 2 * bound + 4096 * self.per_thread, lambda: [p.kill() for p in peers])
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
        bound += (sampler.peak_threads - sampler.threads_before) * self.per_thread
        figure("%d connection(s) x %d reads of %d MiB never read: peak RSS grew %d MiB (bound %d MiB; threads %d -> %d)"
               % (conns, count, length // MIB, grown // MIB, bound // MIB, sampler.threads_before, sampler.peak_threads))
        self.assertLessEqual(grown, bound, "%d MiB" % (grown // MIB))
        return peer

    # --- what the program holds for peers that never read ---

    def test_large_replies_never_read_hold_at_most_the_budget_and_one_reply(self):
        self.held_by_flood(1, 64, 16 * MIB, BUDGET + 16 * MIB + self.slack)

    def test_many_connections_hold_at_most_the_program_wide_limit(self):
        # The program's limit, its one message beyond it, and a fair share: a connection below
        # its share (the limit over the 8) is let in whatever the others hold, so while the 8
        # fill the limit at uneven paces the last ones in take theirs on top of it.
        self.held_by_flood(8, 64, 16 * MIB, PROGRAM_LIMIT + 16 * MIB + PROGRAM_LIMIT // 8 + self.slack)

    def test_requests_beyond_the_budget_are_refused_and_served_again_once_read(self):
        peer = self.held_by_flood(1, 600, MIB, BUDGET + MIB + self.slack)
        self.tell(peer, "read")
        counts = self.line(peer)
        self.assertEqual(counts["other"], 0, counts)
        self.assertGreater(counts["ok"], 0, counts)
        self.assertGreater(counts["busy"], 0, counts)
        self.assertEqual(self.line(peer), {"again": "ok"})

    # --- every method, whatever its reply ---

    # The methods whose reply can be large, with the parameters that make it so; each is flooded
    # on a connection that never reads.
    def large_replies(self):
        return {
            "fs:list_dir": {"driveID": DRIVE, "path": self.wide.lstrip("/")},
            "fs:read": {"driveID": DRIVE, "path": self.big.lstrip("/"), "length": 16 * MIB},
            "accessDirectories:list": {"userID": "owner"},
            "drives:list": {},
        }

    # The methods whose reply is one small record whatever the peer asks, and why; and those
    # whose large part goes on a stream to the platform.
    SMALL_REPLIES = {
        "core:service_info": "the program's services and their method names",
        "core:permissions": "the fixed table of permissions",
        "core:documentation": "a fixed table", "fs:documentation": "a fixed table",
        "um:documentation": "a fixed table", "drives:documentation": "a fixed table",
        "accessDirectories:documentation": "a fixed table",
        "drives:status": "one drive's state", "drives:usage": "the figures of the drives attached",
        "core:system_info": "two names",
        "core:session_info": "the session's one user",
        "core:system_status": "a date and a flag",
        "core:repair_db": "nil or an error",
        "core:stop": "nil or an error",
        "fs:create_dir": "the one folder made",
        "fs:create": "nil or an error",
        "fs:write": "nil or an error",
        "fs:delete_path": "nil or an error",
        "fs:move": "the one entry moved",
        "fs:rename": "the one entry renamed",
        "fs:create_symlink": "the one link made",
        "drives:attach": "the one drive",
        "drives:create": "the one drive",
        "drives:trim": "answered as an unknown method",
        "drives:detach": "nil or an error",
        "drives:resize": "the one drive",
        "accessDirectories:create": "the one folder",
        "accessDirectories:update": "the one folder",
        "accessDirectories:delete": "nil or an error",
        "accessDirectories:refreshPermissions": "nil or an error",
        "accessDirectories:fixAccessDirectories": "nil or an error",
        "um:register": "the one user",
        "um:delete": "nil or an error",
        "um:set_perms": "the one user",
        "um:set_role": "the one user",
        "um:change_own_password": "nil or an error",
        "um:fixUserHomes": "nil or an error",
    }
    # Large replies the test's set-up cannot ask for, and why (their replies take their room
    # at the reply writer before they are queued, as every reply does).
    UNREACHED = {
        "um:list": "the set-up's owner holds no PermUsers, so the list is refused",
    }
    STREAMED = {
        "fs:upload": "its bytes go to the platform; its progress records are counted as stream chunks",
        "fs:download_file": "its bytes come from the platform; its progress records are counted as stream chunks",
    }

    def test_every_method_is_classified_by_what_its_reply_can_hold(self):
        served = self.answer("methods")["methods"]
        names = {"%s:%s" % (ns, m) for ns, methods in served.items() for m in methods + ["documentation"]}
        known = set(self.large_replies()) | set(self.SMALL_REPLIES) | set(self.STREAMED) | set(self.UNREACHED)
        self.assertEqual(sorted(names - known), [], "methods served with no case here: add a large-reply case or say why their reply is small")
        # The table lists the services core serves beside itself, not core's own methods.
        self.assertEqual(sorted(m for m in known - names if not m.startswith("core:")), [],
                         "cases for methods no longer served")

    def flood_method(self, method, conns, bound_of):
        """Floods `method` with its large parameters from `conns` connections that never read;
        `bound_of(one)` is the bound, given the bytes of one reply read alone."""
        params = json.dumps(self.large_replies()[method])
        ended = self.ended_connections()
        one = self.answer("size", method=method, params=params)["bytes"]
        # The end of that connection (the peer left without a close) is logged first.
        ended += 1
        h.wait_until(lambda: self.ended_connections() >= ended, "the end of the connection that read one reply", h.REPLY)
        bound = bound_of(one)
        before = self.rss()
        peers = []
        sampler = Sampler(self.p.proc.pid, before + 2 * bound, lambda: [p.kill() for p in peers])
        peer = self.peer("flood", conns=conns, count=64, method=method, params=params, rcvbuf=4096)
        peers.append(peer)
        sent = peer.stdout.readline()
        if not sent:
            grown = sampler.stop() - before
            self.fail("%s: the peers were ended once the program had grown by %d MiB, twice the bound of %d MiB"
                      % (method, grown // MIB, bound // MIB))
        self.assertEqual(json.loads(sent), {"sent": conns * 64})
        if 64 * one <= SOCKET_HOLDS:
            # The replies all fit what the sockets hold, so the program holds none of them for
            # long and ends no connection: once the peer has read them all, every one was made.
            self.tell(peer, "read")
            counts = self.line(peer)
            self.assertEqual(counts, {"ok": conns * 64, "busy": 0, "other": 0}, counts)
        else:
            # Until the program has ended a connection that does not read: its replies filled
            # what the peer would not take, and the others waited for room meanwhile (or the
            # peers were ended for it).
            # A bound of a fault only: beside many listings that wait for room, a crowded
            # machine may take minutes to get there.
            h.wait_until(lambda: self.ended_connections() > ended or sampler.tripped,
                         "the end of a connection that does not read", h.scaled(300))
        grown = sampler.stop() - before
        bound += (sampler.peak_threads - sampler.threads_before) * self.per_thread
        figure("%s, %d connection(s) x 64 never read, reply of %d KiB: peak RSS grew %d MiB (bound %d MiB; threads %d -> %d)"
               % (method, conns, one // 1024, grown // MIB, bound // MIB, sampler.threads_before, sampler.peak_threads))
        # The peer's connections end before the next case counts ended ones.
        peer.kill()
        h.wait_until(lambda: self.ended_connections() >= ended + conns, "the end of the flood's connections", h.REPLY)
        self.assertLessEqual(grown, bound, "%s: %d MiB" % (method, grown // MIB))

    def large_replies_of_a_method_hold_at_most_the_budget_and_one_reply(self, method):
        # The reply as it is made (its records) and as it is sent (its bytes).
        self.flood_method(method, 1, lambda one: BUDGET + 3 * one + self.slack)

    def large_listings_of_many_connections_hold_at_most_the_program_wide_limit(self):
        self.flood_method("fs:list_dir", 8, lambda one: PROGRAM_LIMIT + self.slack)

    def a_connection_that_holds_nothing_is_served_while_many_hold_unread_replies(self):
        # 32 connections hold unread replies, as much as the program lets them; a fresh
        # connection that holds nothing asks every 3 s meanwhile, and is served each time.
        self.held_by_flood(32, 64, 4 * MIB, PROGRAM_LIMIT + 32 * 4 * MIB + self.slack)
        answer = self.answer("probe", count=7, every=3000, length=64 * 1024)
        figure("a fresh connection asking every 3 s beside 32 that hold unread replies: %s" % answer)
        self.assertEqual(answer["answers"], ["ok"] * 7, answer)

    # --- frames still arriving ---

    def held_by_partial_frames(self, conns, announce, length, bound):
        before = self.rss()
        peers = []
        sampler = Sampler(self.p.proc.pid, before + 2 * bound, lambda: [p.kill() for p in peers])
        peer = self.peer("partial", conns=conns, announce=announce, length=length)
        peers.append(peer)
        got = peer.stdout.readline()
        grown = sampler.stop() - before
        self.assertTrue(got, "the peers were ended once the program had grown by %d MiB, twice the bound of %d MiB"
                        % (grown // MIB, bound // MIB))
        figure("%d connection(s) each sent %d MiB of a frame of %d MiB: %s, peak RSS grew %d MiB (bound %d MiB)"
               % (conns, length // MIB, announce // MIB, got.strip(), grown // MIB, bound // MIB))
        self.assertLessEqual(grown, bound, "%d MiB" % (grown // MIB))
        return peer, json.loads(got)

    def test_frames_announced_longer_than_the_budget_are_refused_at_their_head(self):
        _, answer = self.held_by_partial_frames(4, 512 * MIB, 128 * MIB, self.slack)
        self.assertEqual(answer["refused"], 4, answer)

    def frames_still_arriving_hold_at_most_the_program_wide_limit(self):
        ended = self.ended_connections()
        peer, answer = self.held_by_partial_frames(8, BUDGET - MIB, BUDGET - 2 * MIB, PROGRAM_LIMIT + self.slack)
        self.assertGreater(answer["stopped"], 0, answer)
        # Connections whose frames wait for room end, their peers gone or not, and what they
        # held goes back: held until the program ends, it would leave the others nothing.
        peer.kill()
        h.wait_until(lambda: self.ended_connections() >= ended + 8,
                     "the end of the connections whose peers left with their frames unfinished")

    def a_peer_that_stops_reading_is_ended_within_35_s(self):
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

    # --- the cases that wait for the program to end a connection that takes nothing ---

    def test_cases_that_wait_on_the_programs_limits_run_side_by_side(self):
        # Each of these waits out the program's 30 s for a connection that takes nothing (or
        # whose frame waits for room) before it can check its end, or asks for 21 s beside
        # connections that hold what they can: they wait at the same time, each on a program of
        # its own, and each is checked as it would be alone.
        cases = {"large replies of %s hold at most the budget and one reply" % method:
                 (lambda m: lambda case: case.large_replies_of_a_method_hold_at_most_the_budget_and_one_reply(m))(method)
                 for method in sorted(self.large_replies())}
        for name in ("large_listings_of_many_connections_hold_at_most_the_program_wide_limit",
                     "frames_still_arriving_hold_at_most_the_program_wide_limit",
                     "a_peer_that_stops_reading_is_ended_within_35_s",
                     "a_connection_that_holds_nothing_is_served_while_many_hold_unread_replies"):
            cases[name.replace("_", " ")] = getattr(type(self), name)
        self.side_by_side(cases)

    # --- replies are never held across a wait ---

    def test_a_reply_leaves_at_once_whatever_follows_its_request(self):
        answer = self.line(self.peer("cork", count=3, length=64))
        figure("replies after a ping / a next frame's first bytes: %s / %s ms" % (answer.get("ping_ms"), answer.get("partial_ms")))
        # Generous against scheduling; a held reply takes seconds.
        for case in ("ping_ms", "partial_ms"):
            self.assertEqual(len(answer[case]), 3, answer)
            self.assertTrue(all(ms < 100 for ms in answer[case]), answer)


class Stop(Peers):
    def test_a_stop_with_400_hostile_peers_answers_within_10_s(self):
        # Peers of each kind at once: connections that flooded reads they never take, idle ones
        # and upgraded sockets that never sent their hello. Of the 10 s, up to 5 are the one wait
        # for all the peers' closes.
        flood = self.peer("flood", conns=100, count=4, length=MIB, rcvbuf=4096)
        self.assertEqual(self.line(flood), {"sent": 400})
        self.assertEqual(self.line(self.peer("idle", conns=150)), {"ready": 150})
        self.assertEqual(self.line(self.peer("upgraded", conns=150)), {"ready": 150})
        self.assertLess(self.stop(), 10 + 1)


class PatternUploads(Peers):
    """Uploads whose paths are patterns. A program of their own: the uploads a case leaves
    running go on after its peer has gone."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wide = make_wide(cls.started.dir)

    def test_uploads_of_a_pattern_of_many_files_hold_at_most_the_budget(self):
        # Each upload's one pattern matches every entry of the wide folder, and every match is
        # looked at before anything goes to the platform (which is not there: each file fails
        # at once). 64 such uploads on a connection that never reads are work the connection
        # holds, within its budget like its replies.
        params = json.dumps({"driveID": DRIVE, "paths": [self.wide.lstrip("/") + "/*"], "project": "p",
                             "parentID": "x"})
        bound = BUDGET + self.slack
        before = self.rss()
        peers = []
        sampler = Sampler(self.p.proc.pid, before + 2 * bound, lambda: [p.kill() for p in peers])
        peer = self.peer("flood", conns=1, count=64, method="fs:upload", params=params, rcvbuf=4096)
        peers.append(peer)
        sent = peer.stdout.readline()
        if sent:
            self.assertEqual(json.loads(sent), {"sent": 64})
            # The matches of every upload are made within seconds: the peak comes early.
            deadline = time.monotonic() + 30
            while not sampler.tripped and time.monotonic() < deadline:
                time.sleep(0.25)
        grown = sampler.stop() - before
        bound += (sampler.peak_threads - sampler.threads_before) * self.per_thread
        figure("64 uploads of a pattern of %d files, never read: peak RSS grew %d MiB (bound %d MiB; threads %d -> %d)"
               % (WIDE_ENTRIES, grown // MIB, bound // MIB, sampler.threads_before, sampler.peak_threads))
        self.assertLessEqual(grown, bound, "%d MiB" % (grown // MIB))


class DesktopOpenFileLimit(Peers):
    """The program started under the open-file limit a desktop session gives a program by
    default (1024; the hard limit as it is)."""

    SOFT = 1024

    @classmethod
    def setUpClass(cls):
        limits = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(cls.SOFT, limits[1]), limits[1]))
        try:
            super().setUpClass()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, limits)

    def test_requests_waiting_for_room_leave_the_door_open(self):
        # 48 connections that never read fill the program-wide limit with reads of 4 MiB, and
        # their further requests wait for room. A fresh connection is then served, and the
        # door answers its routes.
        peer = self.peer("flood", conns=48, count=64, length=4 * MIB, rcvbuf=4096)
        self.assertEqual(self.line(peer), {"sent": 48 * 64})
        time.sleep(5)
        figure("48 connections x 64 reads of 4 MiB never read: %d threads, %d descriptors"
               % (self.threads(), len(os.listdir("/proc/%d/fd" % self.p.proc.pid))))
        answer = self.answer("probe", count=1, length=64 * 1024)
        self.assertEqual(answer["answers"], ["ok"], answer)
        self.assertEqual(self.call("POST", "/proxy/vm/refresh")[0], 204)


class IdleAndHalfMadeSockets(Peers):
    """What idle and half-made connections hold, each case measured on a program that has
    served nothing else: memory freed by earlier cases and kept by the allocator would hide what
    new sockets take."""

    def test_upgraded_sockets_without_a_hello_hold_little(self):
        # Run it against a Release build (the suite takes the program as its first argument:
        # build/release/app/varnic-connect and build/release/trust).
        if self.started.sanitized:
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
    h.TRUST_DIR = sys.argv.pop(1)
    PEER = sys.argv.pop(1)
    unittest.main(verbosity=2)
