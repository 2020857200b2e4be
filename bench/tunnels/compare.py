#!/usr/bin/env python3
"""One build of the tunnel against another in the same alternated rounds: BYTES from the
loopback sender to the sink through each build's tunnel-bench-client and tunnel-test-end (as
run.py's "tunnel" way), beside the direct copy, with the median and range of MB/s and of the
same-round ratios, and the load at each round. For a change against the build before it.

Usage: bench/tunnels/compare.py BEFORE-BUILD AFTER-BUILD [bytes] [rounds] [streams...]
Each build dir holds bench/tunnels/tunnel-bench-client and
tests/tools/tunnel-test-end/tunnel-test-end (a copy of just those two, in the same places, will
do). Defaults: 1 GiB, 5 rounds, 1 stream.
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
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    before, after = (os.path.abspath(p) for p in sys.argv[1:3])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 1 << 30
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    stream_counts = [int(a) for a in sys.argv[5:]] or [1]
    ends = os.path.join(after, "bench/tunnels/copy-ends")
    if not os.path.exists(ends):
        ends = os.path.join(run.ROOT, "build/bench/bench/tunnels/copy-ends")
    work = tempfile.mkdtemp(prefix="varnic-tunnel-compare-")
    tunnels = []
    try:
        subprocess.run([os.path.join(run.ROOT, "tests/tools/test-ca"), os.path.join(work, "pki")], check=True,
                       stdout=subprocess.DEVNULL)
        tunnels = [run.Tunnel(before, os.path.join(work, "pki")), run.Tunnel(after, os.path.join(work, "pki"))]
        print("bytes per run: %d, %d alternated rounds; %s" % (count, rounds, load_text()))
        for conns in stream_counts:
            ways = [("before", lambda: run.transfer(ends, tunnels[0].target, count, conns)),
                    ("after", lambda: run.transfer(ends, tunnels[1].target, count, conns)),
                    ("direct", lambda: run.transfer(ends, lambda p: (p, None), count, conns))]
            r = Rounds(ways).run(rounds)
            print("== %d stream%s" % (conns, "" if conns == 1 else "s in parallel"))
            for name, _ in ways:
                print("%-7s MB/s median %s   rounds %s" % (name, spread(r.figures[name]),
                                                         " ".join("%.0f" % v for v in r.figures[name])))
            for way, ref in (("after", "before"), ("before", "direct"), ("after", "direct")):
                print("%-7s / %-7s %sx" % (way, ref + ":", spread(r.ratios(way, ref), "%.2f")))
            print(r.load_line())
    finally:
        for t in tunnels:
            t.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
