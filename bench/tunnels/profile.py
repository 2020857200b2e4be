#!/usr/bin/env python3
"""What the two tunnel ends spend on one transfer: BYTES from the loopback sender through
tunnel-bench-client and tunnel-test-end to the sink (as run.py's "tunnel" way), over STREAMS
parallel connections, and for each end its CPU seconds, context switches (voluntary and not,
summed over its threads from /proc), the same for each of its busy threads (the stages of the
pipeline: the one nearest a whole core bounds the transfer) and, with --strace or --perf, the
counts of its system calls (strace -c -f) or a call-graph profile (perf record -g, summarised
with perf report).

After it, in the same run, what the same bytes cost the least any end can spend here: the direct
copy's own sender and sink (receiving and sending through loopback with nothing in between:
an end that receives and sends pays about both) and minimal-relay's sealing end (receives,
seals AES-256-GCM records and sends, one thread per stream; run.py's relay yardstick). The
client end's figure is read against those.

Usage: bench/tunnels/profile.py [--strace | --perf] [build-dir] [bytes] [streams]
Defaults: build/bench, 1 GiB, 1 stream. The files it makes (the test PKI, the counts and the
profile) are in a private temporary folder, removed at the end whatever happened; the counts and
the profile's summary are printed first.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "common"))
import run  # noqa: E402
from rounds import load_text  # noqa: E402


class Switches:
    """Context switches (voluntary, involuntary) and CPU ticks of every thread of a process,
    sampled every 20 ms while running, so that the copy threads that end with their connection
    still count."""

    def __init__(self, pid):
        self.pid = pid
        self.seen = {}
        self.ticks = {}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.poll)
        self.thread.start()

    def sample(self):
        for task in os.listdir("/proc/%d/task" % self.pid):
            try:
                with open("/proc/%d/task/%s/status" % (self.pid, task)) as f:
                    vol = invol = 0
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches"):
                            vol = int(line.split()[1])
                        elif line.startswith("nonvoluntary_ctxt_switches"):
                            invol = int(line.split()[1])
                    self.seen[task] = (vol, invol)
                with open("/proc/%d/task/%s/stat" % (self.pid, task)) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                    self.ticks[task] = int(fields[11]) + int(fields[12])
            except (FileNotFoundError, ProcessLookupError):
                pass

    def poll(self):
        while not self.stop.wait(0.02):
            self.sample()

    def total(self):
        self.stop.set()
        self.thread.join()
        self.sample()
        return sum(v for v, _ in self.seen.values()), sum(i for _, i in self.seen.values())


def cpu_seconds(pid):
    """CPU seconds (user + system) of a process, its ended threads included."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def child_cpu(proc):
    """Waits for a child process and gives its CPU seconds (user + system)."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError("%s ended with %d" % (" ".join(proc.args), proc.returncode))
    return usage.ru_utime + usage.ru_stime


def floor(build, count, conns):
    """The direct copy's sender and sink, then minimal-relay's sealing end, on the same bytes:
    CPU seconds of each."""
    ends_bin = os.path.join(build, "bench/tunnels/copy-ends")
    sink = subprocess.Popen([ends_bin, "sink", str(conns)], stdout=subprocess.PIPE, text=True)
    port = run.read_port(sink)
    sender = subprocess.Popen([ends_bin, "send", str(port), str(count), str(conns)])
    send_cpu = child_cpu(sender)
    run.read_done(sink, count)
    sink_cpu = child_cpu(sink)

    relay = run.MinimalRelay(build)
    seal_cpu = []

    def measured_relay(sink_port):
        port, stop = relay.target(sink_port)
        sealing_end = [p for p in relay.ends if p.args[1] == "seal"][0]
        before = cpu_seconds(sealing_end.pid)

        def stop_measured():
            seal_cpu.append(cpu_seconds(sealing_end.pid) - before)
            stop()
        return port, stop_measured
    run.transfer(ends_bin, measured_relay, count, conns)
    return send_cpu, sink_cpu, seal_cpu[0]


def main():
    args = sys.argv[1:]
    mode = None
    if args and args[0] in ("--strace", "--perf"):
        mode = args.pop(0)
    build = os.path.abspath(args[0] if args else os.path.join(run.ROOT, "build/bench"))
    count = int(args[1]) if len(args) > 1 else 1 << 30
    conns = int(args[2]) if len(args) > 2 else 1
    run.ensure_built(build)
    # The test PKI (private keys among it) and the profiles' files: removed whatever happens.
    work = tempfile.mkdtemp(prefix="varnic-tunnel-profile-")
    os.chmod(work, 0o700)
    tunnel = None
    watchers = []
    try:
        subprocess.run([os.path.join(run.ROOT, "tests/tools/test-ca"), os.path.join(work, "pki")], check=True,
                       stdout=subprocess.DEVNULL)
        tunnel = run.Tunnel(build, os.path.join(work, "pki"))
        ends_bin = os.path.join(build, "bench/tunnels/copy-ends")
        sink = subprocess.Popen([ends_bin, "sink", str(conns)], stdout=subprocess.PIPE, text=True)
        sink_port = run.read_port(sink)
        port, stop = tunnel.target(sink_port)
        ends = {"client end": tunnel.client_pid, "far end": tunnel.end.pid}
        for name, pid in ends.items():
            tag = name.split()[0]
            if mode == "--strace":
                watchers.append(subprocess.Popen(["strace", "-c", "-f", "-o", "%s/strace-%s.txt" % (work, tag),
                                                  "-p", str(pid)], stderr=subprocess.DEVNULL))
            elif mode == "--perf":
                watchers.append(subprocess.Popen(["perf", "record", "-g", "-q", "-o", "%s/perf-%s.data" % (work, tag),
                                                  "-p", str(pid)], stderr=subprocess.DEVNULL))
        if watchers:
            time.sleep(1)
        before = {name: (cpu_seconds(pid), Switches(pid)) for name, pid in ends.items()}
        base = {name: sw.total() for name, (_, sw) in before.items()}
        base_threads = {name: sw for name, (_, sw) in before.items()}
        before = {name: (cpu_seconds(pid), Switches(pid)) for name, pid in ends.items()}
        start = time.perf_counter()
        subprocess.run([ends_bin, "send", str(port), str(count), str(conns)], check=True)
        sink_seconds = run.read_done(sink, count)
        wall = time.perf_counter() - start
        after = {name: (cpu_seconds(ends[name]), before[name][1].total()) for name in ends}
        threads = {name: before[name][1] for name in ends}
        for w in watchers:
            w.send_signal(2)
            w.wait(timeout=60)
        stop()
        sink.wait(timeout=30)
        gib = count / float(1 << 30)
        print("%d bytes over %d stream(s) in %.2f s (%.2f s by the sink's clock); %s"
              % (count, conns, wall, sink_seconds, load_text()))
        for name in ends:
            cpu = after[name][0] - before[name][0]
            vol = after[name][1][0] - base[name][0]
            invol = after[name][1][1] - base[name][1]
            print("%-10s CPU %.2f s per GiB, context switches per GiB %d voluntary + %d involuntary"
                  % (name, cpu / gib, vol / gib, invol / gib))
            sw, first = threads[name], base_threads[name]
            busy = []
            for task, t in sw.ticks.items():
                spent = (t - first.ticks.get(task, 0)) / os.sysconf("SC_CLK_TCK") / gib
                if spent >= 0.02:
                    busy.append((spent, task, (sw.seen[task][0] - first.seen.get(task, (0, 0))[0]) / gib))
            for spent, task, vol in sorted(busy, reverse=True):
                print("    thread %-8s CPU %.2f s per GiB, %d voluntary switches per GiB" % (task, spent, vol))
        send_cpu, sink_cpu, seal_cpu = floor(build, count, conns)
        print("least spent here, same bytes: the direct copy's sender %.2f and sink %.2f CPU s per GiB "
              "(%.2f together: receiving and sending alone); minimal-relay's sealing end %.2f"
              % (send_cpu / gib, sink_cpu / gib, (send_cpu + sink_cpu) / gib, seal_cpu / gib))
        for name in ends:
            tag = name.split()[0]
            if mode == "--strace":
                print("---- %s: strace -c -f" % name)
                with open("%s/strace-%s.txt" % (work, tag)) as f:
                    print("".join(f.readlines()[:18]))
            elif mode == "--perf":
                print("---- %s: perf report (self, by shared object, then top symbols)" % name)
                data = "%s/perf-%s.data" % (work, tag)
                for sort in ("dso", "sym"):
                    out = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", sort,
                                          "--stdio", "-g", "none", "--percent-limit", "1.5"],
                                         capture_output=True, text=True).stdout
                    print("\n".join(l for l in out.splitlines() if l.strip() and not l.startswith("#")))
    finally:
        for w in watchers:
            if w.poll() is None:
                w.kill()
                w.wait()
        if tunnel:
            tunnel.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
