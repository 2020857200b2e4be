#!/usr/bin/env python3
"""Tunnel throughput: 1 GiB from a loopback sender to a loopback sink, each its own process,
three ways in one run, three times each, median MB/s (10^6 bytes per second):

  tunnel  through one port forwarded by tunnel-bench-client to tunnel-test-end (mutual TLS)
  ssh     through `ssh -N -L` to a throwaway sshd started here on a free loopback port, with
          its own config, host key and user key (never the machine's ssh service)
  direct  from the sender straight to the sink

Usage: bench/tunnels/run.py [build-dir] [bytes]
The build dir (default build/bench, configured with -DVARNIC_BENCH=ON, Release) must hold
tunnel-bench-client and tunnel-test-end; they are built when missing.
"""
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHUNK = 1 << 20


def sink_main():
    with socket.socket() as ls:
        ls.bind(("127.0.0.1", 0))
        ls.listen(1)
        print("PORT", ls.getsockname()[1], flush=True)
        conn, _ = ls.accept()
        buf = bytearray(CHUNK)
        view = memoryview(buf)
        total = 0
        n = conn.recv_into(view)
        start = time.perf_counter()
        while n:
            total += n
            n = conn.recv_into(view)
        elapsed = time.perf_counter() - start
        conn.close()
        print("DONE", total, elapsed, flush=True)


def sender_main(port, count):
    data = memoryview(os.urandom(CHUNK))
    with socket.create_connection(("127.0.0.1", port)) as s:
        left = count
        while left > 0:
            n = min(left, CHUNK)
            s.sendall(data[:n])
            left -= n
        s.shutdown(socket.SHUT_WR)
        s.recv(1)  # the sink closes once it has everything


def read_port(proc):
    line = proc.stdout.readline()
    m = re.match(r"PORT (\d+)", line)
    if not m:
        raise RuntimeError("expected PORT n, got %r" % line)
    return int(m.group(1))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_sink():
    sink = subprocess.Popen([sys.executable, __file__, "--sink"], stdout=subprocess.PIPE, text=True)
    return sink, read_port(sink)


def transfer(target_port_for, count):
    """One run: a sink, something in between that gives the port to send to, a sender."""
    sink, sink_port = start_sink()
    middle = None
    try:
        port, middle = target_port_for(sink_port)
        subprocess.run([sys.executable, __file__, "--send", str(port), str(count)], check=True)
        m = re.match(r"DONE (\d+) ([0-9.e-]+)", sink.stdout.readline())
        if not m or int(m.group(1)) != count:
            raise RuntimeError("sink got %s" % (m.group(1) if m else "nothing"))
        return count / float(m.group(2)) / 1e6
    finally:
        if middle:
            middle()
        sink.wait(timeout=30)


class Tunnel:
    def __init__(self, build, pki):
        self.pki = pki
        self.client_bin = os.path.join(build, "bench/tunnels/tunnel-bench-client")
        end_bin = os.path.join(build, "tests/tools/tunnel-test-end/tunnel-test-end")
        self.end = subprocess.Popen(
            [end_bin, "--cert", pki + "/server.pem", "--key", pki + "/server.key", "--trust", pki + "/ca.pem",
             "--log-level", "1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.end_port = read_port(self.end)

    def target(self, sink_port):
        client = subprocess.Popen(
            [self.client_bin, "--connect", str(self.end_port), "--rport", str(sink_port), "--cert",
             self.pki + "/client.pem", "--key", self.pki + "/client.key", "--trust", self.pki + "/ca.pem"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = read_port(client)

        def stop():
            client.stdin.close()
            client.wait(timeout=30)
        return port, stop

    def close(self):
        self.end.stdin.close()
        self.end.wait(timeout=30)


class Ssh:
    """A throwaway sshd on a free loopback port that lets only our own key in."""

    def __init__(self, work):
        self.work = work
        self.made_privsep = False
        for name in ("host_key", "user_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(work, name)], check=True)
        shutil.copy(os.path.join(work, "user_key.pub"), os.path.join(work, "authorized_keys"))
        self.port = free_port()
        user = os.environ.get("USER") or subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        self.user = user
        config = os.path.join(work, "sshd_config")
        with open(config, "w") as f:
            f.write("\n".join([
                "Port %d" % self.port,
                "ListenAddress 127.0.0.1",
                "HostKey %s/host_key" % work,
                "PidFile %s/sshd.pid" % work,
                "AuthorizedKeysFile %s/authorized_keys" % work,
                "StrictModes no",
                "UsePAM no",
                "PasswordAuthentication no",
                "KbdInteractiveAuthentication no",
                "PubkeyAuthentication yes",
                "PermitRootLogin prohibit-password",
                "AllowUsers %s" % user,
                "AllowTcpForwarding local",
                "PermitOpen 127.0.0.1:*",
                "X11Forwarding no",
                "LogLevel ERROR",
                "",
            ]))
        with open(os.path.join(work, "known_hosts"), "w") as f:
            with open(os.path.join(work, "host_key.pub")) as k:
                f.write("[127.0.0.1]:%d %s" % (self.port, k.read()))
        # sshd running as root wants its privilege-separation folder; make it only if missing.
        if os.geteuid() == 0 and not os.path.isdir("/run/sshd"):
            os.makedirs("/run/sshd", mode=0o755)
            self.made_privsep = True
        sshd = shutil.which("sshd") or "/usr/sbin/sshd"
        self.sshd = subprocess.Popen([sshd, "-D", "-e", "-f", config])
        deadline = time.time() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.time() > deadline or self.sshd.poll() is not None:
                    raise RuntimeError("sshd did not start")
                time.sleep(0.05)
        self.cipher = "?"

    def target(self, sink_port):
        local = free_port()
        log = open(os.path.join(self.work, "ssh.log"), "w+")
        ssh = subprocess.Popen(
            ["ssh", "-v", "-N", "-F", "/dev/null", "-p", str(self.port), "-i", os.path.join(self.work, "user_key"),
             "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes",
             "-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + os.path.join(self.work, "known_hosts"),
             "-L", "127.0.0.1:%d:127.0.0.1:%d" % (local, sink_port), "%s@127.0.0.1" % self.user],
            stdin=subprocess.DEVNULL, stderr=log)
        deadline = time.time() + 20
        while True:
            log.seek(0)
            text = log.read()
            if "Local forwarding listening on 127.0.0.1 port %d" % local in text:
                break
            if time.time() > deadline or ssh.poll() is not None:
                raise RuntimeError("ssh did not forward:\n" + text)
            time.sleep(0.05)
        m = re.search(r"kex: client->server cipher: (\S+)", text)
        if m:
            self.cipher = m.group(1)

        def stop():
            ssh.terminate()
            ssh.wait(timeout=30)
            log.close()
        return local, stop

    def close(self):
        self.sshd.terminate()
        self.sshd.wait(timeout=30)
        if self.made_privsep:
            os.rmdir("/run/sshd")


def ensure_built(build):
    needed = [os.path.join(build, "bench/tunnels/tunnel-bench-client"),
              os.path.join(build, "tests/tools/tunnel-test-end/tunnel-test-end")]
    if all(os.path.exists(p) for p in needed):
        return
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DVARNIC_TESTS=OFF", "-DVARNIC_BENCH=ON"], check=True)
    subprocess.run(["cmake", "--build", build, "--target", "tunnel-bench-client", "tunnel-test-end"], check=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--sink":
        return sink_main()
    if len(sys.argv) > 1 and sys.argv[1] == "--send":
        return sender_main(int(sys.argv[2]), int(sys.argv[3]))
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/bench"))
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1 << 30
    ensure_built(build)
    work = tempfile.mkdtemp(prefix="varnic-tunnel-bench-")
    os.chmod(work, 0o700)
    tunnel = ssh = None
    try:
        subprocess.run([os.path.join(ROOT, "tests/tools/test-ca"), os.path.join(work, "pki")], check=True)
        tunnel = Tunnel(build, os.path.join(work, "pki"))
        ssh = Ssh(work)
        ways = [("tunnel", tunnel.target), ("ssh", ssh.target), ("direct", lambda port: (port, None))]
        results = {name: [] for name, _ in ways}
        for _ in range(3):
            for name, target in ways:
                results[name].append(transfer(target, count))
        med = {name: statistics.median(v) for name, v in results.items()}
        print("bytes per run: %d, runs: 3, ssh cipher: %s" % (count, ssh.cipher))
        for name, _ in ways:
            print("%-7s median %8.1f MB/s   runs %s" % (name, med[name], " ".join("%.1f" % v for v in results[name])))
        print("tunnel / ssh:    %.2fx (target >= 1.5x)" % (med["tunnel"] / med["ssh"]))
        print("tunnel / direct: %.2fx (target >= 0.5x)" % (med["tunnel"] / med["direct"]))
    finally:
        if ssh:
            ssh.close()
        if tunnel:
            tunnel.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
