#!/usr/bin/env python3
"""What the running program holds for tunnels whose channels do not read, past the program-wide
bound of what all tunnels hold (256 MiB).

Opens one tunnel after another to a VM end that speaks the framing itself (the tunnel attack
suite's), each with two local clients that read nothing while the VM end sends each 31 MiB: four
tunnels fill the bound, and each one after makes the program reset a stuck channel to make room.
After each tunnel, once the resets are done, prints the program's resident memory; at the end
the growth per tunnel past the bound, and what is left once the clients have gone.

Usage: bench/tunnels/memory.py [path/to/varnic-connect] [tunnels]
Run it on the release program: the sanitizer build's allocator keeps memory its own way.
"""
import os
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "tools"))
import launcher_harness as h  # noqa: E402
import tunnel_attack_e2e_test as attack  # noqa: E402
from tunnel_attack_e2e_test import BULK, ECHO, MiB, usage  # noqa: E402


class Run(attack.Attacks):
    """The attack suite's calls and forwards, on a program started here."""

    def runTest(self):
        pass


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/app/varnic-connect"
    tunnels = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    h.BINARY = os.path.abspath(binary)
    h.TRUST_DIR = os.path.join(os.path.dirname(os.path.dirname(h.BINARY)), "trust")
    run = Run()
    run.dir = tempfile.mkdtemp(prefix="varnic-bench-tunnel-memory-")
    run.app = h.InstalledApplication()
    run.p = run.app.program
    run.pid = run.p.proc.pid
    try:
        status, _, body = run.call("POST", "/connect/running", attack.LAUNCH)
        assert status == 200, body
        _, _, run.cert = run.call("GET", "/proxy/tunnel/certificate")

        def on_conn(c):
            c.default_bulk = 31 * MiB
        start = usage(run.pid)[2]
        print("at start: %d MiB resident" % start)
        stuck, rss = [], []
        for n in range(tunnels):
            _, local = run.forward("m%d" % n, [BULK, ECHO], on_conn)
            for _ in range(2):
                s = socket.create_connection(("127.0.0.1", local[BULK]), timeout=30)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                stuck.append(s)
            time.sleep(4)  # the VM end's bytes, and a reset by the rule a second after the bound
            rss.append(usage(run.pid)[2])
            print("%2d tunnels: %4d MiB resident, %d channels reset" %
                  (n + 1, rss[-1], run.p.log_text().count("resetting it")))
        if tunnels > 5:
            print("past the bound: %.1f MiB a tunnel (tunnels 5 to %d)" % ((rss[-1] - rss[4]) / (tunnels - 5), tunnels))
        for s in stuck:
            s.close()
        time.sleep(3)
        print("the clients gone: %d MiB resident" % usage(run.pid)[2])
    finally:
        run.app.close()


if __name__ == "__main__":
    main()
