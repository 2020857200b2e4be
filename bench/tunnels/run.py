#!/usr/bin/env python3
"""Tunnel throughput: 1 GiB from a loopback sender to a loopback sink, each its own process,
over 1 connection and over 8 parallel connections (1/8 GiB each), four ways in alternated rounds
(5 by default, the order turned around every other round), median and range of MB/s (10^6 bytes
per second) and of the same-round ratios, with the machine's load:

  tunnel      through one port forwarded by tunnel-bench-client to tunnel-test-end (mutual TLS;
              the pair negotiates TLS_AES_256_GCM_SHA384)
  ssh-aes     through `ssh -N -L -c aes256-gcm@openssh.com` to a throwaway sshd started here on a
              free loopback port, with its own config, host key and user key (never the
              machine's ssh service): the same cipher as the tunnel's
  ssh         the same, with ssh's default cipher
  relay       through minimal-relay's two ends (bench/tunnels/minimal_relay.cpp): the least a
              pair of relay ends sealing and opening AES-256-GCM records can spend, with a
              connection of its own between the ends for each stream; each end receives, seals
              (or opens) and sends on one thread per stream and direction, one after the other
  pipe-relay  the same ends and wire with those three steps on three threads per stream and
              direction (bench/tunnels/pipe_relay.cpp), as the tunnel's ends run theirs: about the
              least time a pair of relay ends can take
  relay-plain the same ends copying each record instead of sealing it
  direct      from the sender straight to the sink, over as many connections as streams

Every way is carried by the same sender and sink (bench/tunnels/copy_ends.cpp, small blocking
C++ with 1 MiB writes and reads), so the direct copy is what the loopback itself carries and
neither end bounds any figure. A transfer that fails is reported and run once more (a second
failure ends the run); each stream count's figures end with how many transfers failed so far.

Usage: bench/tunnels/run.py [build-dir] [bytes] [rounds] [streams...]
The build dir (default build/bench, configured with -DVARNIC_BENCH=ON, Release) must hold
tunnel-bench-client and tunnel-test-end; they are built when missing. Streams default to 1 8.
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
sys.path.insert(0, os.path.join(ROOT, "bench", "common"))
from rounds import Rounds, load_text, spread  # noqa: E402

SSH_SAME_CIPHER = "aes256-gcm@openssh.com"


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


def read_done(sink, count):
    """The sink's "DONE bytes seconds" line: its seconds, once all `count` bytes came."""
    m = re.match(r"DONE (\d+) ([0-9.e-]+)", sink.stdout.readline())
    if not m or int(m.group(1)) != count:
        raise RuntimeError("sink got %s" % (m.group(1) if m else "nothing"))
    return float(m.group(2))


def transfer(ends, target_port_for, count, conns):
    """One run: a sink, something in between that gives the port to send to, a sender."""
    sink = subprocess.Popen([ends, "sink", str(conns)], stdout=subprocess.PIPE, text=True)
    sink_port = read_port(sink)
    middle = None
    try:
        port, middle = target_port_for(sink_port)
        subprocess.run([ends, "send", str(port), str(count), str(conns)], check=True)
        return count / read_done(sink, count) / 1e6
    finally:
        if middle:
            middle()
        sink.wait(timeout=30)


class Retrying:
    """Runs a way's transfer; one that fails is reported and run once more (a second failure
    ends the run), and the failures are counted for the summary."""

    def __init__(self):
        self.failed = {}

    def way(self, name, run):
        def once_more():
            try:
                return run()
            except (RuntimeError, OSError, subprocess.SubprocessError) as e:
                self.failed[name] = self.failed.get(name, 0) + 1
                print("%s: a transfer failed (%s); running it once more" % (name, e), flush=True)
                return run()
        return name, once_more

    def summary(self):
        if not self.failed:
            return "failed transfers: none"
        return "failed transfers (each run once more): " + ", ".join(
            "%s %d" % (name, n) for name, n in sorted(self.failed.items()))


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
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        port = read_port(client)
        self.client_pid = client.pid

        def stop():
            client.stdin.close()
            client.wait(timeout=30)
        return port, stop

    def close(self):
        self.end.stdin.close()
        self.end.wait(timeout=30)


class MinimalRelay:
    """minimal-relay's (or pipe-relay's) opening end in front of the sink and its sealing end in
    front of that."""

    def __init__(self, build, cipher=True, program="minimal-relay"):
        self.bin = os.path.join(build, "bench/tunnels", program)
        self.extra = [] if cipher else ["--no-cipher"]
        self.key = os.urandom(32).hex()

    def target(self, sink_port):
        ends = self.ends = []
        port = sink_port
        for mode in ("open", "seal"):
            end = subprocess.Popen([self.bin, mode, str(port), self.key, *self.extra],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            ends.append(end)
            port = read_port(end)

        def stop():
            for end in reversed(ends):
                end.stdin.close()
                end.wait(timeout=30)
        return port, stop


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
        # Its log (with a line for the probe below) goes to a file of the work folder.
        self.sshd = subprocess.Popen([sshd, "-D", "-e", "-f", config],
                                     stderr=open(os.path.join(work, "sshd.log"), "w"))
        deadline = time.time() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.time() > deadline or self.sshd.poll() is not None:
                    raise RuntimeError("sshd did not start")
                time.sleep(0.05)
        self.ciphers = {}

    def target(self, sink_port, cipher=None):
        local = free_port()
        log = open(os.path.join(self.work, "ssh.log"), "w+")
        ssh = subprocess.Popen(
            ["ssh", "-v", "-N", "-F", "/dev/null", "-p", str(self.port), "-i", os.path.join(self.work, "user_key"),
             "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes",
             "-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + os.path.join(self.work, "known_hosts"),
             *(["-c", cipher] if cipher else []),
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
        self.ciphers[cipher] = m.group(1) if m else "?"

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
              os.path.join(build, "bench/tunnels/minimal-relay"),
              os.path.join(build, "bench/tunnels/pipe-relay"),
              os.path.join(build, "bench/tunnels/copy-ends"),
              os.path.join(build, "tests/tools/tunnel-test-end/tunnel-test-end")]
    if all(os.path.exists(p) for p in needed):
        return
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DVARNIC_TESTS=OFF", "-DVARNIC_BENCH=ON"], check=True)
    subprocess.run(["cmake", "--build", build, "--target", "tunnel-bench-client", "minimal-relay", "pipe-relay", "copy-ends",
                    "tunnel-test-end"],
                   check=True)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/bench"))
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1 << 30
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    stream_counts = [int(a) for a in sys.argv[4:]] or [1, 8]
    ensure_built(build)
    ends = os.path.join(build, "bench/tunnels/copy-ends")
    work = tempfile.mkdtemp(prefix="varnic-tunnel-bench-")
    os.chmod(work, 0o700)
    tunnel = ssh = None
    try:
        subprocess.run([os.path.join(ROOT, "tests/tools/test-ca"), os.path.join(work, "pki")], check=True,
                       stdout=subprocess.DEVNULL)
        tunnel = Tunnel(build, os.path.join(work, "pki"))
        ssh = Ssh(work)
        relay, relay_plain = MinimalRelay(build), MinimalRelay(build, cipher=False)
        pipe_relay = MinimalRelay(build, program="pipe-relay")
        print("bytes per run: %d, %d alternated rounds; %s" % (count, rounds, load_text()))
        direct = {}
        retrying = Retrying()
        for conns in stream_counts:
            ways = [retrying.way("tunnel", lambda: transfer(ends, tunnel.target, count, conns)),
                    retrying.way("ssh-aes", lambda: transfer(ends, lambda p: ssh.target(p, SSH_SAME_CIPHER), count,
                                                             conns)),
                    retrying.way("ssh", lambda: transfer(ends, ssh.target, count, conns)),
                    retrying.way("relay", lambda: transfer(ends, relay.target, count, conns)),
                    retrying.way("pipe-relay", lambda: transfer(ends, pipe_relay.target, count, conns)),
                    retrying.way("relay-plain", lambda: transfer(ends, relay_plain.target, count, conns)),
                    retrying.way("direct", lambda: transfer(ends, lambda p: (p, None), count, conns))]
            r = Rounds(ways).run(rounds)
            print("== %d stream%s; ssh ciphers: %s (same) and %s (default)"
                  % (conns, "" if conns == 1 else "s in parallel", ssh.ciphers.get(SSH_SAME_CIPHER, "?"),
                     ssh.ciphers.get(None, "?")))
            for name, _ in ways:
                print("%-11s MB/s median %s   rounds %s" % (name, spread(r.figures[name]),
                                                           " ".join("%.0f" % v for v in r.figures[name])))
            one = conns == 1
            for way, ref, target in (("tunnel", "ssh-aes", None if one else 2.0), ("tunnel", "ssh", None),
                                     ("tunnel", "pipe-relay", 1.0 if one else None), ("tunnel", "relay", None),
                                     ("tunnel", "relay-plain", None),
                                     ("tunnel", "direct", 0.5 if one else None), ("pipe-relay", "relay", None),
                                     ("relay", "direct", None), ("relay-plain", "direct", None)):
                ratios = r.ratios(way, ref)
                verdict = ""
                if target is not None:
                    verdict = " (target >= %.1fx: %s)" % (target, "met every round" if min(ratios) >= target else
                                                          "met at the median" if sorted(ratios)[len(ratios) // 2] >= target
                                                          else "MISSED")
                print("%-11s / %-11s %sx%s" % (way, ref + ":", spread(ratios, "%.2f"), verdict))
            print(r.load_line())
            print(retrying.summary())
            direct[conns] = statistics.median(r.figures["direct"])
        if 1 in direct and 8 in direct:
            # The tunnel carries all its streams over one TLS connection.
            print("half the direct copy over 8 connections: %.0f MB/s; the direct copy over one connection: %.0f MB/s"
                  % (direct[8] / 2, direct[1]))
    finally:
        if ssh:
            ssh.close()
        if tunnel:
            tunnel.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
