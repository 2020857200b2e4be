#!/usr/bin/env python3
"""Start-up benchmark: time from exec to the first answer of GET /connect/os, and the resident
memory once idle, over several runs of the program in fresh home folders.

Usage: bench/startup/run.py [path/to/varnic-connect] [runs]
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def first_answer(port, deadline):
    request = b"GET /connect/os HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    while time.perf_counter() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(request)
                if s.recv(64).startswith(b"HTTP/1.1 200"):
                    return True
        except OSError:
            time.sleep(0.001)
    return False


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/app/varnic-connect"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    times, rss = [], []
    for _ in range(runs):
        home = tempfile.mkdtemp(prefix="varnic-bench-")
        env = dict(os.environ, HOME=home)
        env.pop("DISPLAY", None)
        env.pop("XDG_CACHE_HOME", None)
        start = time.perf_counter()
        proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not first_answer(8080, start + 30):
                sys.exit("no answer on 127.0.0.1:8080")
            times.append((time.perf_counter() - start) * 1000)
            time.sleep(1.0)
            rss.append(rss_kib(proc.pid))
        finally:
            proc.terminate()
            proc.wait()
            shutil.rmtree(home, ignore_errors=True)
    print(f"runs: {runs}")
    print(f"exec to first answer: median {statistics.median(times):.1f} ms, "
          f"min {min(times):.1f} ms, max {max(times):.1f} ms")
    print(f"resident memory when idle: median {statistics.median(rss) / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
