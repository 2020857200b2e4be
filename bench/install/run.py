#!/usr/bin/env python3
"""Install benchmark: POST "/connect/apps" of a 100 MB signed bundle to the running program,
against `openssl dgst -sha256 -verify` over the same archive bytes in the same run. The figure
is the ratio of the two medians; installing verifies the signature once and writes the file
once (flushed to disk before it is renamed into place), so it should stay within 1.5x of
openssl's verification alone. The same body POSTed to a path without a route is timed too, to
show what receiving 100 MB over the loopback costs by itself.

Usage: bench/install/run.py [path/to/varnic-connect] [runs] [size-MiB]
The trust folder (root.pem, root.key) is the build folder's "trust", beside "app".
"""
import http.client
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "tests", "tools", "make-fixtures")


def wait_port(port, deadline):
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/app/varnic-connect"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    size_mib = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    trust = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(binary))), "trust")
    work = tempfile.mkdtemp(prefix="varnic-bench-install-")
    try:
        app = os.path.join(work, "app")
        os.makedirs(app)
        # Incompressible content, so the archive is as large as the files.
        with open(os.path.join(app, "assets.bin"), "wb") as f:
            for _ in range(size_mib):
                f.write(os.urandom(1 << 20))
        with open(os.path.join(app, "index.html"), "w") as f:
            f.write("<!doctype html>")
        bundle_path = os.path.join(work, "big.szip")
        subprocess.run([TOOL, "bundle", os.path.join(trust, "root.key"), app, "portal_9_9_9", bundle_path], check=True)
        with open(bundle_path, "rb") as f:
            bundle = f.read()
        with open(os.path.join(work, "archive.zip"), "wb") as f:
            f.write(bundle[512:])
        with open(os.path.join(work, "sig"), "wb") as f:
            f.write(bundle[256:512])
        subprocess.run(["openssl", "x509", "-in", os.path.join(trust, "root.pem"), "-pubkey", "-noout",
                        "-out", os.path.join(work, "pub.pem")], check=True)

        home = os.path.join(work, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home)
        env.pop("DISPLAY", None)
        env.pop("XDG_CACHE_HOME", None)
        out = open(os.path.join(work, "stdout"), "w+")
        proc = subprocess.Popen([binary], env=env, stdout=out, stderr=subprocess.DEVNULL)
        try:
            secret, port = None, None
            deadline = time.time() + 30
            while secret is None and time.time() < deadline:
                out.seek(0)
                for line in out.read().splitlines():
                    if line.startswith("BaseURL: "):
                        port = int(line.rsplit(":", 1)[1])
                    if line.startswith("URL: "):
                        secret = line.split("secret=", 1)[1]
                time.sleep(0.02)
            if secret is None or port is None or not wait_port(port, deadline):
                raise SystemExit("the program did not start")

            def send(path):
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
                start = time.perf_counter()
                conn.request("POST", path, body=bundle, headers={"Secret": secret})
                reply = conn.getresponse()
                reply.read()
                conn.close()
                return time.perf_counter() - start, reply.status

            post, transfer, verify = [], [], []
            for _ in range(runs):
                took, status = send("/connect/apps")
                if status != 201:
                    raise SystemExit("install answered %d" % status)
                post.append(took)
                # The same body to a path without a route: what receiving it costs by itself.
                took, status = send("/connect/no-such-route")
                if status != 404:
                    raise SystemExit("the unrouted path answered %d" % status)
                transfer.append(took)

                start = time.perf_counter()
                subprocess.run(["openssl", "dgst", "-sha256", "-verify", os.path.join(work, "pub.pem"),
                                "-signature", os.path.join(work, "sig"), os.path.join(work, "archive.zip")],
                               check=True, stdout=subprocess.DEVNULL)
                verify.append(time.perf_counter() - start)
            installed = os.path.join(home, ".cache", "com.zandmark", "Varnic Connect", "1.szip")
            subprocess.run(["cmp", installed, bundle_path], check=True)
        finally:
            proc.terminate()
            proc.wait(timeout=10)
        p, t, v = statistics.median(post), statistics.median(transfer), statistics.median(verify)
        mib = len(bundle) / (1 << 20)
        print("bundle: %.1f MiB, runs: %d" % (mib, runs))
        print("POST /connect/apps:           median %.3f s (%.0f MiB/s)  min %.3f s" % (p, mib / p, min(post)))
        print("POST to no route (transfer):  median %.3f s (%.0f MiB/s)  min %.3f s" % (t, mib / t, min(transfer)))
        print("openssl dgst -sha256 -verify: median %.3f s (%.0f MiB/s)  min %.3f s" % (v, mib / v, min(verify)))
        print("ratio install / openssl: %.2f" % (p / v))
        print("ratio (install - transfer) / openssl: %.2f" % ((p - t) / v))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
