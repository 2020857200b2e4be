#!/usr/bin/env python3
"""Start-up benchmark: time from exec to the first answer of GET /connect/os, and the resident
memory once idle, over several runs of the program in fresh home folders; nginx, started the same
way and asked for a file, is the reference in the same rounds, twice: as one process
(`master_process off`, which starts without forking) and with one worker per core under its
master. Each round starts the three once, the order turned around every other round; every start
stays up an idle second before it is stopped. Prints medians, ranges, same-round ratios and the
machine's load.

The program's port is read from its own output ("BaseURL: http://127.0.0.1:PORT"), so another
instance on 8080 is never the one timed. A second build given as the third argument (an earlier
one, say) is started the same way in the same rounds, and compared with the first and with nginx.

Usage: bench/startup/run.py [path/to/varnic-connect] [runs] [path/to/other/varnic-connect]
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from reference import free_port, spawn_nginx, write_nginx_conf  # noqa: E402
from rounds import Rounds, load_text, spread  # noqa: E402


def first_answer(port, deadline, path=b"/connect/os"):
    request = b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port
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


def announced_port(proc, deadline):
    """The port of the program's "BaseURL: " line, read on this thread (a reader thread would
    add Python's thread hand-over, up to its 5 ms switch interval, to every figure)."""
    for line in proc.stdout:
        if line.startswith(b"BaseURL: "):
            return int(line.split(b":")[-1])
        if time.perf_counter() > deadline:
            break
    return None


def drain(proc):
    """Reads the rest of the program's output on a thread of its own, started once the start is
    timed: starting a thread is the harness's cost, not the program's."""
    def read_all():
        for _ in proc.stdout:
            pass

    threading.Thread(target=read_all, daemon=True).start()


def nginx_start(single):
    work = tempfile.mkdtemp(prefix="varnic-bench-nginx-")
    proc = None
    try:
        root = os.path.join(work, "www")
        os.makedirs(root)
        with open(os.path.join(root, "os"), "w") as f:
            f.write("darwin")
        port = free_port()
        conf = write_nginx_conf(work, root, port, single)
        start = time.perf_counter()
        proc = spawn_nginx(conf, work)
        if not first_answer(port, start + 30, b"/os"):
            sys.exit("nginx gave no answer")
        took = (time.perf_counter() - start) * 1000
        # As long as the program's runs stay up for their memory figure: a start right after
        # another one finds warmer processors and caches than one after an idle second.
        time.sleep(1.0)
        return took
    finally:
        if proc:
            proc.terminate()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


def program_start(binary):
    home = tempfile.mkdtemp(prefix="varnic-bench-")
    proc = None
    try:
        env = dict(os.environ, HOME=home)
        env.pop("DISPLAY", None)
        env.pop("XDG_CACHE_HOME", None)
        start = time.perf_counter()
        proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        port = announced_port(proc, start + 30)
        if port is None or not first_answer(port, start + 30):
            sys.exit("the program gave no answer")
        took = (time.perf_counter() - start) * 1000
        drain(proc)
        time.sleep(1.0)
        return took, rss_kib(proc.pid)
    finally:
        if proc:
            proc.terminate()
            proc.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/app/varnic-connect"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    other = sys.argv[3] if len(sys.argv) > 3 else None
    if not shutil.which("nginx"):
        sys.exit("nginx is needed as the reference (scripts/install-deps)")
    print(f"{runs} alternated rounds; {load_text()}")
    ways = [("program", lambda: program_start(binary))]
    if other:
        ways.append(("other", lambda: program_start(other)))
    ways += [("nginx-1", lambda: nginx_start(True)), ("nginx-8", lambda: nginx_start(False))]
    r = Rounds(ways).run(runs)
    print(f"exec to first answer, ms: program {spread(r.figures['program'])}")
    if other:
        print(f"  other build ({other}): {spread(r.figures['other'])}")
    print(f"  nginx, one process:         {spread(r.figures['nginx-1'])}")
    print(f"  nginx, one worker per core: {spread(r.figures['nginx-8'])}")
    for ref, label in (("nginx-1", "one-process nginx (target <= 2x)"), ("nginx-8", "nginx with workers")):
        for name in ("program", "other") if other else ("program",):
            ratios = r.ratios(name, ref)
            print(f"{name} / {label}: same-round ratios {spread(ratios, '%.2f')}x")
    if other:
        print(f"program / other build: same-round ratios {spread(r.ratios('program', 'other'), '%.2f')}x")
    for name in ("program", "other") if other else ("program",):
        rss = [e[0] for e in r.extra[name]]
        print(f"{name}'s resident memory when idle: median {statistics.median(rss) / 1024:.1f} MiB "
              f"({min(rss) / 1024:.1f}–{max(rss) / 1024:.1f})")
    print(r.load_line())


if __name__ == "__main__":
    main()
