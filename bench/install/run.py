#!/usr/bin/env python3
"""Install benchmark: POST "/connect/apps" of a 100 MB signed bundle to the running program,
against two references over the same bytes in the same run:

  openssl   `openssl dgst -sha256 -verify` over the archive: the verification alone;
  durable   the same verification, then what keeps an installed bundle through a crash: the
            bundle copied into a new file beside the installed one (1 MiB reads and writes),
            `fdatasync`, the rename into place and an `fsync` of the folder.

Installing verifies the signature once and writes the file once, flushed to disk before it is
renamed into place, so "durable" is the like reference: the program must stay within 1.3x of it
(and the figure beside openssl alone shows what the durable write costs). The same bundle with one byte of its signature changed is POSTed to
"/connect/apps" too: its body is read on the same path (streamed into a temporary file and
hashed on its way), and it is refused once the signature is checked, so it shows what receiving,
hashing and writing the body cost without the flush and the rename into place.

The three run in alternated rounds (7 by default, the order turned around every other round);
prints medians, ranges, same-round ratios and the machine's load.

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
sys.path.insert(0, os.path.join(HERE, "..", "common"))
from rounds import Rounds, load_text, spread  # noqa: E402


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
        tampered = bytearray(bundle)
        tampered[256] ^= 0x01
        tampered = bytes(tampered)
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

            def send(body):
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
                start = time.perf_counter()
                conn.request("POST", "/connect/apps", body=body, headers={"Secret": secret})
                reply = conn.getresponse()
                reply.read()
                conn.close()
                return time.perf_counter() - start, reply.status

            def install():
                took, status = send(bundle)
                if status != 201:
                    raise SystemExit("install answered %d" % status)
                return took

            def refused():
                took, status = send(tampered)
                if status != 400:
                    raise SystemExit("the tampered bundle was answered %d" % status)
                return took

            def verify():
                start = time.perf_counter()
                subprocess.run(["openssl", "dgst", "-sha256", "-verify", os.path.join(work, "pub.pem"),
                                "-signature", os.path.join(work, "sig"), os.path.join(work, "archive.zip")],
                               check=True, stdout=subprocess.DEVNULL)
                return time.perf_counter() - start

            copies = os.path.join(home, "durable")
            os.makedirs(copies)

            def durable():
                start = time.perf_counter()
                subprocess.run(["openssl", "dgst", "-sha256", "-verify", os.path.join(work, "pub.pem"),
                                "-signature", os.path.join(work, "sig"), os.path.join(work, "archive.zip")],
                               check=True, stdout=subprocess.DEVNULL)
                part = os.path.join(copies, "1.szip.part")
                buf = bytearray(1 << 20)
                with open(bundle_path, "rb", buffering=0) as src, open(part, "wb", buffering=0) as dst:
                    while n := src.readinto(buf):
                        dst.write(memoryview(buf)[:n])
                    os.fdatasync(dst.fileno())
                os.rename(part, os.path.join(copies, "1.szip"))
                folder = os.open(copies, os.O_RDONLY | os.O_DIRECTORY)
                try:
                    os.fsync(folder)
                finally:
                    os.close(folder)
                return time.perf_counter() - start

            print("%d alternated rounds; home in %s; %s" % (runs, home, load_text()))
            r = Rounds([("install", install), ("refused", refused), ("openssl", verify),
                        ("durable", durable)]).run(runs)
            installed = os.path.join(home, ".cache", "com.zandmark", "Varnic Connect", "1.szip")
            subprocess.run(["cmp", installed, bundle_path], check=True)
        finally:
            proc.terminate()
            proc.wait(timeout=10)
        mib = len(bundle) / (1 << 20)
        f = r.figures
        print("bundle: %.1f MiB" % mib)
        print("POST /connect/apps:                    s %s, median %.0f MiB/s" % (spread(f["install"], "%.3f"),
                                                                                    mib / statistics.median(f["install"])))
        print("  the same, signature changed (400):   s %s" % spread(f["refused"], "%.3f"))
        print("openssl dgst -sha256 -verify:          s %s, median %.0f MiB/s" % (spread(f["openssl"], "%.3f"),
                                                                                    mib / statistics.median(f["openssl"])))
        print("verify + durable write:                s %s" % spread(f["durable"], "%.3f"))
        ratios = r.ratios("install", "durable")
        print("install / durable (target <= 1.3): %sx, %s" % (
            spread(ratios, "%.2f"), "met at the median" if statistics.median(ratios) <= 1.3 else "MISSED"))
        print("install / openssl:                 %sx" % spread(r.ratios("install", "openssl"), "%.2f"))
        print("(install - refused) / openssl:     %sx" % spread(
            [(a - b) / c for a, b, c in zip(f["install"], f["refused"], f["openssl"])], "%.2f"))
        print(r.load_line())
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
