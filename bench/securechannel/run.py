#!/usr/bin/env python3
"""Secure-channel benchmark beside its yardsticks, in alternated rounds (the order turned around
every other round), medians, ranges and same-round ratios, with the machine's load:

  echo    64-byte round trips for 3 s with 1 and with 32 in flight: the Release
          secure_channel_server against securechannel-bench ("example:echo" requests, each a
          fresh channel), beside minimal-echo (a blocking WebSocket echo and client apart from
          the program's code), each pair in two processes over loopback
  stream  1 GiB "example:stream" in 64 KiB chunks, beside `openssl speed -elapsed -evp
          aes-256-gcm -bytes 65536 -seconds 3` (both by wall-clock time)
  busy    the echoes again while N busy processes (8 by default) share the cores, against the
          ratios without them (the "quiet" ratios when nothing else runs on the machine)

Usage: bench/securechannel/run.py [build-dir] [rounds] [stream-MiB] [busy-processes] [before-build-dir]
                                  [before-client-build-dir]
The build dir (default build/bench) is a Release build with VARNIC_BENCH=ON (`make bench`). With a
before-build-dir (another such build, of the code before a change) its server and client run as
well, in the same rounds, and each figure is given for both. A before-client-build-dir gives the
client that drives the before build's server instead of its own (a build whose bench client is
older than the batched one, driven by this build's client: `run.py build/bench 5 1024 8 OLD
build/bench`).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "common"))
from rounds import Rounds, load_text, spread  # noqa: E402

SECONDS = 3


def figure(cmd, name):
    out = subprocess.run(cmd, capture_output=True, text=True)
    m = re.search(r"^" + re.escape(name) + r" ([\d.]+)", out.stdout, re.M)
    if out.returncode != 0 or not m:
        raise SystemExit("%s failed: %s%s" % (" ".join(cmd[:2]), out.stdout, out.stderr))
    return float(m.group(1))


def openssl_gcm():
    # By wall-clock time, as the stream is measured: without -elapsed openssl divides by its own
    # CPU time, which on a busy machine is a rate no program that waits its turn could reach.
    out = subprocess.run(["openssl", "speed", "-elapsed", "-evp", "aes-256-gcm", "-bytes", "65536", "-seconds",
                          str(SECONDS), "-mr"], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if line.startswith("+F:"):
            return float(line.split(":")[3]) / 1e6
    raise SystemExit("openssl speed printed no figure")


def verdict(ratios, target, every=False):
    low = min(ratios)
    med = sorted(ratios)[len(ratios) // 2]
    if low >= target:
        return "met every round"
    return "MISSED in %d of %d rounds" % (sum(r < target for r in ratios), len(ratios)) if every or med < target \
        else "met at the median, missed in %d of %d rounds" % (sum(r < target for r in ratios), len(ratios))


def start_server(build, work, client_build=None):
    server = subprocess.Popen(
        [os.path.join(build, "tests/tools/secure_channel_server/secure_channel_server"), "--port", "0", "--key",
         os.path.join(work, "server.pem"), "--owner", "user-1=" + os.path.join(work, "user.pub.pem")],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    port, key = server.stdout.readline().split()
    return server, [os.path.join(client_build or build, "bench/securechannel/securechannel-bench"), "secure",
                    "ws://127.0.0.1:%s/" % port, key, "user-1", os.path.join(work, "user.pem")]


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/bench"))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    stream_mib = int(sys.argv[3]) if len(sys.argv) > 3 else 1024
    busy_count = int(sys.argv[4]) if len(sys.argv) > 4 else 8
    before_build = os.path.abspath(sys.argv[5]) if len(sys.argv) > 5 else None
    before_client = os.path.abspath(sys.argv[6]) if len(sys.argv) > 6 else None
    minimal = os.path.join(build, "bench/securechannel/minimal-echo")
    work = tempfile.mkdtemp(prefix="varnic-securechannel-bench-")
    server = echo = before_server = None
    busy = []
    try:
        for k in ("server", "user"):
            subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-quiet",
                            "-out", os.path.join(work, k + ".pem")], check=True)
            subprocess.run(["openssl", "pkey", "-in", os.path.join(work, k + ".pem"), "-pubout", "-out",
                            os.path.join(work, k + ".pub.pem")], check=True)
        server, secure = start_server(build, work)
        if before_build:
            before_server, before = start_server(before_build, work, before_client)
        echo = subprocess.Popen([minimal, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        echo_port = echo.stdout.readline().split()[1]

        def echoes(depth):
            ways = [("minimal-%d" % depth, lambda: figure([minimal, "client", echo_port, str(depth), str(SECONDS)],
                                                          "minimal-echo-%d" % depth)),
                    ("secure-%d" % depth, lambda: figure(secure + ["echo", str(depth)], "secure-echo-%d" % depth))]
            if before_build:
                ways.append(("before-%d" % depth,
                             lambda: figure(before + ["echo", str(depth)], "secure-echo-%d" % depth)))
            return ways

        def before_echo(rounds_run, depth):
            if before_build:
                print("  before: secure %s round trips/s; ratio %sx"
                      % (spread(rounds_run.figures["before-%d" % depth], "%.0f"),
                         spread(rounds_run.ratios("before-%d" % depth, "minimal-%d" % depth), "%.2f")))

        print("%d alternated rounds; %s" % (rounds, load_text()))
        quiet = Rounds(echoes(1) + echoes(32)).run(rounds)
        quiet_ratio = {}
        for depth in (1, 32):
            ratios = quiet.ratios("secure-%d" % depth, "minimal-%d" % depth)
            quiet_ratio[depth] = sorted(ratios)[len(ratios) // 2]
            target = 0.5 if depth == 1 else 0.15
            print("echo, %2d in flight: secure %s round trips/s, batched minimal echo %s; ratio %sx (target >= %s: %s)"
                  % (depth, spread(quiet.figures["secure-%d" % depth], "%.0f"),
                     spread(quiet.figures["minimal-%d" % depth], "%.0f"), spread(ratios, "%.2f"), target,
                     verdict(ratios, target)))
            before_echo(quiet, depth)
        print("  " + quiet.load_line())

        stream_ways = [("openssl", openssl_gcm),
                       ("secure", lambda: figure(secure + ["stream", str(stream_mib)], "secure-stream"))]
        if before_build:
            stream_ways.append(("before", lambda: figure(before + ["stream", str(stream_mib)], "secure-stream")))
        stream = Rounds(stream_ways).run(rounds)
        ratios = stream.ratios("secure", "openssl")
        print("stream, %d MiB in 64 KiB chunks: secure %s MB/s, openssl AES-256-GCM %s MB/s; ratio %sx "
              "(target >= 0.25 every round: %s)" % (stream_mib, spread(stream.figures["secure"], "%.0f"),
                                                    spread(stream.figures["openssl"], "%.0f"),
                                                    spread(ratios, "%.2f"), verdict(ratios, 0.25, every=True)))
        if before_build:
            print("  before: secure %s MB/s; ratio %sx" % (spread(stream.figures["before"], "%.0f"),
                                                           spread(stream.ratios("before", "openssl"), "%.2f")))
        print("  " + stream.load_line())

        if busy_count > 0:
            for _ in range(busy_count):
                busy.append(subprocess.Popen([sys.executable, "-c", "while True: pass"]))
            loaded = Rounds(echoes(1) + echoes(32)).run(rounds)
            print("with %d busy processes:" % busy_count)
            for depth in (1, 32):
                ratios = loaded.ratios("secure-%d" % depth, "minimal-%d" % depth)
                med = sorted(ratios)[len(ratios) // 2]
                worse = quiet_ratio[depth] / med
                print("echo, %2d in flight: secure %s round trips/s, minimal echo %s; ratio %sx, %.2fx worse than "
                      "without them (target <= 3: %s)" % (depth, spread(loaded.figures["secure-%d" % depth], "%.0f"),
                                                   spread(loaded.figures["minimal-%d" % depth], "%.0f"),
                                                   spread(ratios, "%.2f"), worse, "met" if worse <= 3 else "MISSED"))
                before_echo(loaded, depth)
            print("  " + loaded.load_line())
    finally:
        for p in busy:
            p.kill()
            p.wait()
        for p in (echo, server, before_server):
            if p:
                p.stdin.close()
                p.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
