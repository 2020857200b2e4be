#!/usr/bin/env python3
"""Builds of the tunnel against each other in the same alternated rounds: BYTES from the
loopback sender to the sink through each build's tunnel-bench-client and tunnel-test-end (as
run.py's "tunnel" way), beside the direct copy, with the median and range of MB/s and of the
same-round ratios (each build against the first and against the direct copy), and the load at
each round. For a change against the build before it.

Usage: bench/tunnels/compare.py [--bytes N] [--rounds N] [--streams N,...] BUILD BUILD...
Each build dir holds bench/tunnels/tunnel-bench-client and
tests/tools/tunnel-test-end/tunnel-test-end (a copy of just those two, in the same places, will
do); the copy ends are the last build's, or build/bench's. Defaults: 1 GiB, 5 rounds, 1 stream.
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "common"))
import run  # noqa: E402
from rounds import Rounds, load_text, spread  # noqa: E402


def main():
    args = sys.argv[1:]
    count, rounds, stream_counts = 1 << 30, 5, [1]
    while args and args[0].startswith("--") and len(args) > 1:
        flag, value = args.pop(0), args.pop(0)
        if flag == "--bytes":
            count = int(value)
        elif flag == "--rounds":
            rounds = int(value)
        elif flag == "--streams":
            stream_counts = [int(v) for v in value.split(",")]
        else:
            sys.exit(__doc__)
    if len(args) < 2:
        sys.exit(__doc__)
    builds = [os.path.abspath(p) for p in args]
    names = [os.path.basename(b.rstrip("/")) for b in builds]
    if len(set(names)) != len(names):
        names = ["build%d" % i for i in range(len(builds))]
    ends = os.path.join(builds[-1], "bench/tunnels/copy-ends")
    if not os.path.exists(ends):
        ends = os.path.join(run.ROOT, "build/bench/bench/tunnels/copy-ends")
    work = tempfile.mkdtemp(prefix="varnic-tunnel-compare-")
    tunnels = []
    try:
        subprocess.run([os.path.join(run.ROOT, "tests/tools/test-ca"), os.path.join(work, "pki")], check=True,
                       stdout=subprocess.DEVNULL)
        tunnels = [run.Tunnel(b, os.path.join(work, "pki")) for b in builds]
        print("bytes per run: %d, %d alternated rounds; %s" % (count, rounds, load_text()))
        for conns in stream_counts:
            ways = [(name, (lambda t: lambda: run.transfer(ends, t.target, count, conns))(t))
                    for name, t in zip(names, tunnels)]
            ways.append(("direct", lambda: run.transfer(ends, lambda p: (p, None), count, conns)))
            r = Rounds(ways).run(rounds)
            print("== %d stream%s" % (conns, "" if conns == 1 else "s in parallel"))
            for name, _ in ways:
                print("%-10s MB/s median %s   rounds %s" % (name, spread(r.figures[name]),
                                                            " ".join("%.0f" % v for v in r.figures[name])))
            pairs = [(n, names[0]) for n in names[1:]] + [(n, "direct") for n in names]
            for way, ref in pairs:
                print("%-10s / %-10s %sx" % (way, ref + ":", spread(r.ratios(way, ref), "%.2f")))
            print(r.load_line())
    finally:
        for t in tunnels:
            t.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
