#!/usr/bin/env python3
"""Serving benchmark on the running program, against nginx in the same run, on 127.0.0.1 only.

1. GET "/connect/os" with `wrk` at 1 connection (one thread) and 64, 256 and 512 (four threads):
   requests per second and p99, against nginx serving a 6-byte file with its access log on (the
   program logs every "/connect" request too), both with one worker per core the run may use
   and as one process.
2. A launched application's 200 KiB file, stored deflated in its signed bundle, at 64
   connections, against nginx serving the same bytes unzipped.

Each figure runs in alternated rounds (5 by default): one `wrk` run of each server per round,
the order turned around every other round. Prints medians, ranges, same-round ratios and the
machine's load.

Usage: bench/serve/run.py [path/to/varnic-connect] [wrk-seconds] [rounds]
The trust folder (root.pem, root.key) is the build folder's "trust", beside "app"; the bundle and
the deployment are signed with it, and tests/tools/fake_deployment.py answers for the platform.
Needs wrk, nginx and openssl (scripts/install-deps).
"""
import json
import os
import random
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
import launcher_harness as h  # noqa: E402
from fake_deployment import FakeDeployment  # noqa: E402
from reference import start_nginx, wrk  # noqa: E402
from rounds import Rounds, load_text, spread  # noqa: E402


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/app/varnic-connect"
    secs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    trust = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(binary))), "trust")
    h.BINARY = os.path.abspath(binary)
    h.TRUST_DIR = trust
    fixtures = h.Fixtures()
    fake = FakeDeployment().start()
    program = h.Program().wait_started()
    nginxes = []
    work = tempfile.mkdtemp(prefix="varnic-bench-serve-")
    try:
        # A script-like file that deflates about as well as a real application bundle's.
        rng = random.Random(7)
        words = [("w%d" % i).encode() for i in range(4000)]
        content = b" ".join(rng.choice(words) for _ in range(60000))[:200 * 1024]
        root = os.path.join(work, "root")
        os.makedirs(root)
        with open(os.path.join(root, "app.js"), "wb") as f:
            f.write(content)
        with open(os.path.join(root, "os"), "wb") as f:
            f.write(b"darwin")
        bundle = fixtures.bundle("portal_4_2_1_rc2", {"index.html": h.INDEX, "app.js": content})
        for path, body in (("/connect/apps", bundle),
                           ("/connect/deployments", fixtures.deployment(h.config_for("Acme Lab", fake.base_url)))):
            status, _, reply = program.request("POST", path, body, secret=True)
            if status not in (200, 201):
                raise SystemExit(f"{path} answered {status}: {reply!r}")
        fake.set_routes({"/info/deployment": {"status": 200, "body": "{}"}})
        status, _, reply = program.request("POST", "/connect/running", json.dumps(h.LAUNCH).encode(), secret=True)
        if status != 200:
            raise SystemExit(f"the launch answered {status}: {reply!r}")
        status, _, served = program.request("GET", "/app.js")
        if status != 200 or served != content:
            raise SystemExit("the application's file was not served as stored")

        refs = {}
        for name, single in (("nginx-8", False), ("nginx-1", True)):
            folder = os.path.join(work, name)
            os.makedirs(folder)
            proc, port = start_nginx(folder, root, single)
            nginxes.append(proc)
            refs[name] = f"http://127.0.0.1:{port}"
        base = program.base_url
        print(f"wrk {secs} s per run, {rounds} alternated rounds; {load_text()}")
        for label, ours, theirs, conns in (("GET /connect/os, 1 connection", "/connect/os", "/os", 1),
                                           ("GET /connect/os, 64 connections", "/connect/os", "/os", 64),
                                           ("GET /connect/os, 256 connections", "/connect/os", "/os", 256),
                                           ("GET /connect/os, 512 connections", "/connect/os", "/os", 512),
                                           ("200 KiB application file, 64 connections", "/app.js", "/app.js", 64)):
            def way(url, who):
                def run():
                    rps, p99, failed = wrk(url, conns, secs)
                    if failed:
                        raise SystemExit(f"{label}: {failed} failed replies from {who}")
                    return rps, p99
                return run
            r = Rounds([("program", way(base + ours, "the program")),
                        ("nginx-8", way(refs["nginx-8"] + theirs, "nginx")),
                        ("nginx-1", way(refs["nginx-1"] + theirs, "nginx"))]).run(rounds)
            print(f"== {label}")
            for name, what in (("program", "program"), ("nginx-8", "nginx, one worker per core"),
                               ("nginx-1", "nginx, one process")):
                p99 = [e[0] for e in r.extra[name]]
                print(f"  {what:<27} req/s {spread(r.figures[name], '%.0f')}, p99 ms {spread(p99, '%.2f')}")
            print(f"  program / nginx with workers: {spread(r.ratios('program', 'nginx-8'), '%.2f')}x; "
                  f"/ one-process nginx: {spread(r.ratios('program', 'nginx-1'), '%.2f')}x")
            # The same-round ratio of the p99s, the program's over nginx's with workers.
            p99_ratios = [a[0] / b[0] for a, b in zip(r.extra["program"], r.extra["nginx-8"])]
            verdict = ""
            if ours == "/connect/os" and conns >= 64:
                rate = statistics.median(r.ratios("program", "nginx-8"))
                verdict = (f" (targets: p99 <= 1.10x: {'met' if statistics.median(p99_ratios) <= 1.1 else 'missed'}; "
                           f"rate >= 0.90x: {'met' if rate >= 0.9 else 'missed'})")
            print(f"  p99, program / nginx with workers: {spread(p99_ratios, '%.2f')}x{verdict}")
            print("  " + r.load_line())
    finally:
        for proc in nginxes:
            proc.terminate()
            proc.wait(timeout=10)
        program.stop()
        fake.stop()
        fixtures.close()
        shutil.rmtree(program.home, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
