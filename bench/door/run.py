#!/usr/bin/env python3
"""TCP door benchmark: the http library's server (the small door_server program built beside the
tests) against nginx in the same run, on 127.0.0.1 only.

1. GET throughput: `wrk -d<secs>` at 1 connection (one thread) and 64 (four threads) on a 6-byte reply ("ok" from the
   door; a 6-byte static file from nginx with one worker per core and its access log on).
   The figure is the door's requests per second over nginx's, with both p99 latencies.
2. Body receive: POST of a <size> MiB body (sent with sendfile), read whole and streamed to the handler,
   against `openssl dgst -sha256` over the same file (the install route's yardstick); medians.

Usage: bench/door/run.py [path/to/http_door_server] [wrk-seconds] [body-MiB] [runs]
Build the server in Release:
    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNIC_TESTS=ON
    cmake --build build/bench --target http_door_server
Needs wrk, nginx and openssl (scripts/install-deps).
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from reference import start_nginx, wrk  # noqa: E402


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
    secs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    size_mib = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    work = tempfile.mkdtemp(prefix="varnic-bench-door-")
    os.chmod(work, 0o755)
    root = os.path.join(work, "www")
    os.makedirs(root)
    with open(os.path.join(root, "os"), "w") as f:
        f.write("darwin")
    nginx, nginx_port = start_nginx(work, root)
    door, door_port = start_door(binary)
    try:
        print(f"GET throughput, wrk -d{secs}s (req/s, p99 ms)")
        for conns in (1, 64):
            n_rps, n_p99, _ = wrk(f"http://127.0.0.1:{nginx_port}/os", conns, secs)
            d_rps, d_p99, d_err = wrk(f"http://127.0.0.1:{door_port}/os", conns, secs)
            print(f"  c={conns:<3} door {d_rps:10.0f} p99 {d_p99:6.2f}   nginx {n_rps:10.0f} p99 {n_p99:6.2f}"
                  f"   ratio {d_rps / n_rps:.2f}" + (f"   ({d_err} non-2xx)" if d_err else ""))

        body = os.path.join(work, "body.bin")
        with open(body, "wb") as f:
            for _ in range(size_mib):
                f.write(os.urandom(1 << 20))
        want = str(size_mib << 20).encode()
        results = {"openssl dgst -sha256": [], "door, read whole": [], "door, streamed": []}
        for _ in range(runs):
            results["openssl dgst -sha256"].append(timed(["openssl", "dgst", "-sha256", body])[0])
            for name, path in (("door, read whole", "/whole"), ("door, streamed", "/stream")):
                t, out = post_file(door_port, path, body)
                if out != want:
                    raise SystemExit(f"{name}: unexpected reply {out[:80]!r}")
                results[name].append(t)
        ref = statistics.median(results["openssl dgst -sha256"])
        print(f"Body receive, {size_mib} MiB, median of {runs} (s)")
        for name, ts in results.items():
            m = statistics.median(ts)
            print(f"  {name:<22} {m:7.3f}   x{m / ref:.2f} of openssl")
    finally:
        door.stdin.close()
        door.wait(timeout=30)
        nginx.terminate()
        nginx.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
