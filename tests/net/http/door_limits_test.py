#!/usr/bin/env python3
"""The TCP door in a process limited to 1,024 descriptors, against many idle and slow clients,
and against a large body refused at its header.

Usage: door_limits_test.py PATH/TO/http_door_server

Every client is on 127.0.0.1; the loops are bounded in count and time and the test stops the
server itself. The deadlines are liveness bounds only, far beyond the shortened limits.
"""
import resource
import socket
import subprocess
import sys
import time
import unittest

SERVER = None

IDLE_CLIENTS = 1100
SLOW_SENDERS = 20
LIMIT_MS = 1500
DEADLINE_S = 60


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class Door:
    def __init__(self, *args):
        self.proc = subprocess.Popen(
            ["prlimit", "--nofile=1024:1024", SERVER, *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("port "):
            self.stop()
            raise AssertionError(f"server did not start: {line!r}")
        self.port = int(line.split()[1])

    def connect(self, timeout=DEADLINE_S):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

    def get(self, path="/"):
        """One request on a fresh connection; returns the whole reply."""
        with self.connect() as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n".encode())
            return read_all(s)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=DEADLINE_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def read_all(s):
    out = b""
    while True:
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            break
        if not chunk:
            break
        out += chunk
    return out


class DoorLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = IDLE_CLIENTS + SLOW_SENDERS + 256
        if soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))

    def test_idle_and_slow_clients_do_not_stop_the_door(self):
        door = Door("--header-ms", str(LIMIT_MS), "--idle-ms", str(LIMIT_MS), "--stall-ms", str(LIMIT_MS))
        idle, slow = [], []
        try:
            # More idle clients than the process has descriptors: the served ones time out, the
            # rest wait in the backlog.
            for _ in range(IDLE_CLIENTS):
                idle.append(door.connect())
            for i in range(SLOW_SENDERS):
                s = door.connect()
                s.setblocking(False)
                slow.append(s)
            header = b"GET / HTTP/1.1\r\nHost: t\r\nX-Slow: " + b"x" * 200
            # The normal client comes last, behind every idle and slow one.
            normal = door.connect()
            normal.sendall(b"GET /normal HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
            normal.setblocking(False)
            reply = b""
            start = time.monotonic()
            sent = 0
            # Each slow sender sends one byte per second while the normal reply is awaited.
            while time.monotonic() - start < DEADLINE_S:
                for s in slow:
                    try:
                        s.send(header[sent % len(header):sent % len(header) + 1])
                    except (BlockingIOError, BrokenPipeError, ConnectionResetError, OSError):
                        pass
                sent += 1
                t_end = time.monotonic() + 1.0
                while time.monotonic() < t_end:
                    try:
                        chunk = normal.recv(65536)
                    except BlockingIOError:
                        time.sleep(0.05)
                        continue
                    if not chunk:
                        break
                    reply += chunk
                if reply.endswith(b"ok") or (reply and not self._open(normal)):
                    break
            normal.close()
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:200])
            self.assertTrue(reply.endswith(b"ok"), reply[:200])
            self.assertIsNone(door.proc.poll(), "the server stopped")
            # It goes on serving.
            self.assertTrue(door.get("/after").endswith(b"ok"))
        finally:
            for s in idle + slow:
                s.close()
            door.stop()
        self.assertEqual(door.proc.returncode, 0)

    @staticmethod
    def _open(s):
        try:
            return s.recv(1, socket.MSG_PEEK) != b""
        except BlockingIOError:
            return True
        except OSError:
            return False

    def test_a_large_body_refused_at_its_header_is_never_buffered(self):
        door = Door("--guard")
        try:
            self.assertTrue(door.get("/").endswith(b"ok"))
            before = rss_kib(door.proc.pid)
            size = 400 << 20
            with door.connect() as s:
                s.sendall(f"POST /guarded HTTP/1.1\r\nHost: t\r\nContent-Length: {size}\r\n\r\n".encode())
                # Send the body eagerly until the server's refusal ends the connection.
                block = b"z" * (1 << 20)
                sent = 0
                try:
                    while sent < size:
                        s.sendall(block)
                        sent += len(block)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                reply = read_all(s)
            # The reply may be lost to the reset when the server closes with body bytes unread.
            if reply:
                self.assertTrue(reply.startswith(b"HTTP/1.1 401 "), reply[:200])
            self.assertLess(sent, size, "the server read the whole body")
            after = rss_kib(door.proc.pid)
            self.assertLess(after - before, 32 * 1024, f"RSS grew from {before} to {after} KiB")
            # With "Expect: 100-continue" the refusal arrives before any body byte is sent.
            with door.connect() as s:
                s.sendall(f"POST /guarded HTTP/1.1\r\nHost: t\r\nContent-Length: {size}\r\n"
                          "Expect: 100-continue\r\n\r\n".encode())
                reply = read_all(s)
            self.assertTrue(reply.startswith(b"HTTP/1.1 401 "), reply[:200])
            self.assertNotIn(b"100 Continue", reply)
            self.assertTrue(door.get("/").endswith(b"ok"))
        finally:
            door.stop()


if __name__ == "__main__":
    SERVER = sys.argv.pop(1)
    unittest.main(verbosity=2)
