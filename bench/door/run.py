#!/usr/bin/env python3
"""TCP door benchmark: the http library's server (the small door_server program built beside the
tests) against nginx in the same run, on 127.0.0.1 only.

1. GET throughput: `wrk -d<secs>` at 1 connection (one thread) and 64 (four threads) on a 6-byte reply ("ok" from the
   door; a 6-byte static file from nginx with one worker per core and its access log on).
   The figure is the door's requests per second over nginx's, with both p99 latencies.
2. Body receive: POST of a <size> MiB body (sent with sendfile), read whole and streamed to the handler,
   against `openssl dgst -sha256` over the same file (the install route's yardstick).

Both run in alternated rounds (5 by default, the order turned around every other round);
prints medians, ranges, same-round ratios and the machine's load.

Usage: bench/door/run.py [path/to/http_door_server] [wrk-seconds] [body-MiB] [runs]
Build the server in Release:
    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNIC_TESTS=ON
    cmake --build build/bench --target http_door_server
Needs wrk, nginx and openssl (scripts/install-deps).
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from reference import start_nginx, wrk  # noqa: E402
from rounds import Rounds, load_text, spread  # noqa: E402


def start_door(binary):
    proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line.startswith("port "):
        proc.kill()
        raise SystemExit(f"door_server did not start: {line!r}")
    return proc, int(line.split()[1])


def post_file(port, path, body_path):
    """POSTs the file with sendfile (the client should cost next to nothing); returns the
    seconds to the end of the reply and the reply body."""
    size = os.path.getsize(body_path)
    t = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as s, open(body_path, "rb") as f:
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {size}\r\n"
                  "Connection: close\r\n\r\n".encode())
        s.sendfile(f)
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    return time.perf_counter() - t, reply.split(b"\r\n\r\n", 1)[-1]


def timed(cmd):
    t = time.perf_counter()
    out = subprocess.run(cmd, capture_output=True, check=True).stdout
    return time.perf_counter() - t, out


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/bench/tests/net/http/http_door_server"
    secs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    size_mib = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    work = tempfile.mkdtemp(prefix="varnic-bench-door-")
    nginx = door = None
    try:
        os.chmod(work, 0o755)
        root = os.path.join(work, "www")
        os.makedirs(root)
        with open(os.path.join(root, "os"), "w") as f:
            f.write("darwin")
        nginx, nginx_port = start_nginx(work, root)
        door, door_port = start_door(binary)
        print(f"{runs} alternated rounds; {load_text()}")
        print(f"GET throughput, wrk -d{secs}s (req/s, p99 ms)")
        for conns in (1, 64):
            def way(port):
                def run():
                    rps, p99, failed = wrk(f"http://127.0.0.1:{port}/os", conns, secs)
                    if failed:
                        raise SystemExit(f"{failed} failed replies")
                    return rps, p99
                return run
            r = Rounds([("door", way(door_port)), ("nginx", way(nginx_port))]).run(runs)
            print(f"  c={conns:<3} door {spread(r.figures['door'], '%.0f')} p99 "
                  f"{spread([e[0] for e in r.extra['door']], '%.2f')}   nginx {spread(r.figures['nginx'], '%.0f')} p99 "
                  f"{spread([e[0] for e in r.extra['nginx']], '%.2f')}   ratio {spread(r.ratios('door', 'nginx'), '%.2f')}")
            print("        " + r.load_line())

        body = os.path.join(work, "body.bin")
        with open(body, "wb") as f:
            for _ in range(size_mib):
                f.write(os.urandom(1 << 20))
        want = str(size_mib << 20).encode()

        def posting(path):
            def run():
                t, out = post_file(door_port, path, body)
                if out != want:
                    raise SystemExit(f"{path}: unexpected reply {out[:80]!r}")
                return t
            return run
        r = Rounds([("openssl dgst -sha256", lambda: timed(["openssl", "dgst", "-sha256", body])[0]),
                    ("door, read whole", posting("/whole")), ("door, streamed", posting("/stream"))]).run(runs)
        print(f"Body receive, {size_mib} MiB (s)")
        for name in r.figures:
            print(f"  {name:<22} {spread(r.figures[name], '%.3f')}   "
                  f"x{spread(r.ratios(name, 'openssl dgst -sha256'), '%.2f')} of openssl")
        print("  " + r.load_line())
    finally:
        if door:
            door.stdin.close()
            door.wait(timeout=30)
        if nginx:
            nginx.terminate()
            nginx.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
