#!/usr/bin/env python3
"""Serving benchmark on the running program, against nginx in the same run, on 127.0.0.1 only.

1. GET "/connect/os" with `wrk` at 1 connection (one thread) and 64 (four threads): requests per
   second and p99, against nginx serving a 6-byte file with one worker per core and its access
   log on (the program logs every "/connect" request too).
2. A launched application's 200 KiB file, stored deflated in its signed bundle, at 64
   connections, against nginx serving the same bytes unzipped.

Usage: bench/serve/run.py [path/to/varnic-connect] [wrk-seconds]
The trust folder (root.pem, root.key) is the build folder's "trust", beside "app"; the bundle and
the deployment are signed with it, and tests/tools/fake_deployment.py answers for the platform.
Needs wrk, nginx and openssl (scripts/install-deps).
"""
import json
import os
import random
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
import launch_e2e_test as launch  # noqa: E402
import launcher_harness as h  # noqa: E402
from fake_deployment import FakeDeployment  # noqa: E402
from reference import start_nginx, wrk  # noqa: E402


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/app/varnic-connect"
    secs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    trust = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(binary))), "trust")
    h.BINARY = os.path.abspath(binary)
    launch.TRUST_DIR = trust
    work = tempfile.mkdtemp(prefix="varnic-bench-serve-")
    fixtures = launch.Fixtures()
    fake = FakeDeployment().start()
    program = h.Program().wait_started()
    nginx = None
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
        bundle = fixtures.bundle("portal_4_2_1_rc2", {"index.html": launch.INDEX, "app.js": content})
        for path, body in (("/connect/apps", bundle),
                           ("/connect/deployments", fixtures.deployment(launch.config_for("Acme Lab", fake.base_url)))):
            status, _, reply = program.request("POST", path, body, secret=True)
            if status not in (200, 201):
                raise SystemExit(f"{path} answered {status}: {reply!r}")
        fake.set_routes({"/info/deployment": {"status": 200, "body": "{}"}})
        status, _, reply = program.request("POST", "/connect/running", json.dumps(launch.LAUNCH).encode(), secret=True)
        if status != 200:
            raise SystemExit(f"the launch answered {status}: {reply!r}")
        status, _, served = program.request("GET", "/app.js")
        if status != 200 or served != content:
            raise SystemExit("the application's file was not served as stored")

        nginx, nginx_port = start_nginx(work, root)
        base = program.base_url
        reference = f"http://127.0.0.1:{nginx_port}"
        print(f"machine: {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}; wrk {secs} s per figure")
        for label, ours, theirs, conns in (("GET /connect/os, 1 connection", base + "/connect/os", reference + "/os", 1),
                                           ("GET /connect/os, 64 connections", base + "/connect/os", reference + "/os", 64),
                                           ("200 KiB application file, 64 connections", base + "/app.js",
                                            reference + "/app.js", 64)):
            a = wrk(ours, conns, secs)
            b = wrk(theirs, conns, secs)
            if a[2] or b[2]:
                raise SystemExit(f"{label}: {a[2]} failed replies from the program, {b[2]} from nginx")
            print(f"{label}: program {a[0]:.0f} req/s (p99 {a[1]:.2f} ms), nginx {b[0]:.0f} req/s "
                  f"(p99 {b[1]:.2f} ms), ratio {a[0] / b[0]:.2f}")
    finally:
        if nginx is not None:
            nginx.terminate()
            nginx.wait(timeout=10)
        program.stop()
        fake.stop()
        fixtures.close()
        shutil.rmtree(program.home, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
