#!/usr/bin/env python3
"""Upload from an SFTP drive into the platform, against sftp and openssl doing the same work.

Starts tests/tools/test-sshd (root only) with one cipher and one MAC forced, fills the test user's home
with a tree of 4 folders x 64 files x 4 MiB (1 GiB), then times both in --runs alternated
rounds (the order turned around every other round):
  ours       remote_upload_bench: Upload of the tree through the SFTP client, every 4 MiB chunk
             encrypted and sent by the real platform client to bench/transfer's loopback
             platform (transfer_bench --serve);
  reference  sftp -b "get -r" of the tree into /dev/shm with openssl enc -aes-256-cbc of every
             file to /dev/null at the same time: each file is encrypted as soon as sftp has
             closed it (inotify), one openssl after another, while sftp fetches the next ones;
             the time runs from sftp's start to the end of the last openssl. OpenSSH's sftp client
             bounds this one more than the SSH transport does (it reads at a third or a half of
             what the same sshd gives one channel);
  channel    one ssh channel of the same sshd and cipher, `cat` of every file of the tree, piped
             into openssl enc -aes-256-cbc (to /dev/null): the transport's own bound, and what
             the target is measured against.
The target is ours >= 0.9 x the channel's throughput (median of the same-round ratios); the
sftp reference is printed beside it. Prints medians, ranges and the machine's load. Needs a Release build with the benchmarks (make bench,
or cmake -DVARNIC_BENCH=ON into build/bench).

    bench/remote_upload/run.py [--build build/bench] [--runs 5] [--cipher aes128-ctr]
        [--mac hmac-sha2-256-etm@openssh.com] [--other-build DIR]
"""

import argparse
import ctypes
import os
import queue
import struct
import threading
import secrets
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UID = 64999
FOLDERS, FILES, FILE_MIB, CHUNK_MIB = 4, 64, 4, 4
sys.path.insert(0, os.path.join(ROOT, "bench", "common"))
from rounds import Rounds, load_text, spread  # noqa: E402


def start_sshd(workdir, cipher, mac):
    macs = ["--sshd-option", "MACs " + mac] if mac else []
    server = subprocess.Popen([os.path.join(ROOT, "tests/tools/test-sshd"), os.path.join(workdir, "sshd"),
                               "--sshd-option", "Ciphers " + cipher] + macs,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = server.stdout.readline().strip()
    if not line.startswith("PORT "):
        sys.exit("test-sshd did not start: " + line)
    return server, int(line.split()[1])


def make_tree(home):
    tree = os.path.join(home, "tree")
    for d in range(FOLDERS):
        folder = os.path.join(tree, "d%d" % d)
        os.makedirs(folder)
        for f in range(FILES):
            with open(os.path.join(folder, "f%02d.bin" % f), "wb") as out:
                out.write(os.urandom(FILE_MIB << 20))
    subprocess.run(["chown", "-R", "%d:%d" % (UID, UID), tree], check=True)
    return FOLDERS * FILES * (FILE_MIB << 20)


def ours(build, port, password, known_hosts, total):
    arena = total + FOLDERS * FILES * 2 * 4096 + (64 << 20)
    out = subprocess.run([os.path.join(build, "bench/remote_upload/remote_upload_bench"),
                          os.path.join(build, "bench/transfer/transfer_bench"), str(port), "varnictest", password,
                          known_hosts, "tree", str(CHUNK_MIB), str(arena)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit("remote_upload_bench failed: " + out.stderr)
    line = [l for l in out.stdout.splitlines() if l.startswith("seconds ")]
    if not line:
        sys.exit("remote_upload_bench printed no figures: " + out.stdout)
    fields = line[0].split()
    seconds, sent, read = float(fields[1]), int(fields[3]), float(fields[7])
    if sent != total:
        sys.exit("ours sent %d bytes of %d" % (sent, total))
    return seconds, read


class Closed:
    """The files closed after writing anywhere under a folder, by inotify (its folders are
    watched as they appear)."""
    IN_CLOSE_WRITE, IN_CREATE, IN_ISDIR = 0x8, 0x100, 0x40000000

    def __init__(self, root):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            sys.exit("inotify_init1 failed")
        self.folders = {}
        self.add(root)

    def add(self, folder):
        wd = self.libc.inotify_add_watch(self.fd, folder.encode(), self.IN_CLOSE_WRITE | self.IN_CREATE)
        if wd < 0:
            sys.exit("inotify_add_watch failed for " + folder)
        self.folders[wd] = folder

    def closed(self, timeout):
        """The files closed since the last call, waiting up to `timeout` s for the first."""
        out = []
        if not select.select([self.fd], [], [], timeout)[0]:
            return out
        while True:
            try:
                data = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                return out
            at = 0
            while at < len(data):
                wd, mask, _, size = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + size].rstrip(b"\0").decode()
                at += 16 + size
                path = os.path.join(self.folders[wd], name)
                if mask & self.IN_CREATE and mask & self.IN_ISDIR:
                    self.add(path)
                elif mask & self.IN_CLOSE_WRITE:
                    out.append(path)

    def close(self):
        os.close(self.fd)


def askpass_env(workdir, password):
    """The environment in which ssh and sftp take the test user's password from a script."""
    askpass = os.path.join(workdir, "askpass")
    with open(askpass, "w") as f:
        f.write("#!/bin/sh\nprintf '%s\\n' '" + password + "'\n")
    os.chmod(askpass, 0o700)
    return dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force", DISPLAY=":0")


def ssh_options(known_hosts):
    # BatchMode first: ssh keeps the first value it is given, and sftp -b would turn password
    # log-ins off.
    return ["-o", "BatchMode=no", "-o", "UserKnownHostsFile=" + known_hosts, "-o", "GlobalKnownHostsFile=/dev/null",
            "-o", "StrictHostKeyChecking=yes", "-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1"]


# Every file of the tree, in one stream, on the remote side.
CAT_TREE = "cat tree/d*/f*.bin"


def channel_bytes(env, port, known_hosts, cipher):
    """What one channel's `cat` of the tree carries, counted on the far side (checked once)."""
    out = subprocess.run(["ssh", "-q", "-p", str(port), "-c", cipher] + ssh_options(known_hosts) +
                         ["varnictest@127.0.0.1", CAT_TREE + " | wc -c"],
                         env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit("ssh failed: " + out.stderr)
    return int(out.stdout.split()[0])


def channel(env, port, known_hosts, cipher):
    """ssh … cat of the tree piped straight into openssl enc; seconds from ssh's start to
    openssl's end."""
    key, iv = secrets.token_hex(32), secrets.token_hex(16)
    t0 = time.monotonic()
    ssh = subprocess.Popen(["ssh", "-q", "-p", str(port), "-c", cipher] + ssh_options(known_hosts) +
                           ["varnictest@127.0.0.1", CAT_TREE],
                           env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    enc = subprocess.Popen(["openssl", "enc", "-aes-256-cbc", "-K", key, "-iv", iv, "-out", "/dev/null"],
                           stdin=ssh.stdout)
    ssh.stdout.close()
    enc.wait()
    _, err = ssh.communicate()
    seconds = time.monotonic() - t0
    if ssh.returncode != 0 or enc.returncode != 0:
        sys.exit("ssh | openssl failed: %r" % err)
    return seconds


def reference(workdir, env, port, known_hosts, cipher, total):
    dest = tempfile.mkdtemp(prefix="varnic-remote-upload-", dir="/dev/shm")
    batch = os.path.join(workdir, "batch")
    with open(batch, "w") as f:
        f.write("get -r tree %s/\n" % dest)
    cmd = ["sftp", "-q"] + ssh_options(known_hosts) + ["-b", batch, "-P", str(port), "-c", cipher,
                                                        "varnictest@127.0.0.1"]
    key, iv = secrets.token_hex(32), secrets.token_hex(16)
    encrypt = queue.Queue()
    done = []

    def encryptor():
        while (path := encrypt.get()) is not None:
            subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", key, "-iv", iv, "-in", path, "-out", "/dev/null"],
                           check=True)
            done.append(os.path.getsize(path))

    # The folders sftp makes are made first (it takes them as they are), so that each is watched
    # before its first file arrives.
    watch = Closed(dest)
    for d in range(FOLDERS):
        os.makedirs(os.path.join(dest, "tree", "d%d" % d))
        watch.add(os.path.join(dest, "tree", "d%d" % d))
    worker = threading.Thread(target=encryptor)
    worker.start()
    try:
        t0 = time.monotonic()
        sftp = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        files = FOLDERS * FILES
        seen = 0
        while seen < files and sftp.poll() is None:
            for path in watch.closed(0.2):
                encrypt.put(path)
                seen += 1
        for path in watch.closed(0):
            encrypt.put(path)
            seen += 1
        _, err = sftp.communicate()
        fetched = time.monotonic() - t0
        if sftp.returncode != 0:
            sys.exit("sftp failed: " + err)
        encrypt.put(None)
        worker.join()
        encrypted = time.monotonic() - t0
        if seen != files or sum(done) != total:
            sys.exit("sftp fetched a different tree")
    finally:
        encrypt.put(None)
        worker.join()
        watch.close()
        shutil.rmtree(dest, ignore_errors=True)
    return fetched, encrypted


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build/bench"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--cipher", default="aes128-ctr")
    # The MAC the program's SSH library (libssh) takes first, so that every client pays the same
    # one: left to choose, OpenSSH's ssh and sftp take umac-64-etm, which libssh does not offer.
    # "" leaves the sshd's own list.
    ap.add_argument("--mac", default="hmac-sha2-256-etm@openssh.com")
    ap.add_argument("--other-build", help="another build's benchmark (an older one: before and after) as one more way")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("run.py needs root (the test sshd runs as its own user)")
    workdir = tempfile.mkdtemp(prefix="varnic-remote-upload-bench-")
    server = None
    try:
        os.chmod(workdir, 0o711)
        server, port = start_sshd(workdir, args.cipher, args.mac)
        sshd_dir = os.path.join(workdir, "sshd")
        password = open(os.path.join(sshd_dir, "password")).read()
        known_hosts = os.path.join(sshd_dir, "known_hosts")
        total = make_tree(os.path.join(sshd_dir, "home"))
        mib = total / (1 << 20)
        env = askpass_env(workdir, password)
        if channel_bytes(env, port, known_hosts, args.cipher) != total:
            sys.exit("the channel's cat of the tree carries a different number of bytes")
        print("%d alternated rounds; %s" % (args.runs, load_text()))
        other = [("other", lambda: ours(args.other_build, port, password, known_hosts, total))] \
            if args.other_build else []
        r = Rounds([("ours", lambda: ours(args.build, port, password, known_hosts, total))] + other + [
                    ("channel", lambda: channel(env, port, known_hosts, args.cipher)),
                    ("reference", lambda: (lambda f, e: (e, f))(
                        *reference(workdir, env, port, known_hosts, args.cipher, total)))]).run(args.runs)
        print("cipher %s, MAC %s, tree %d x %d x %d MiB = %.0f MiB, chunk %d MiB"
              % (args.cipher, args.mac or "the sshd's choice", FOLDERS, FILES, FILE_MIB, mib, CHUNK_MIB))
        print("ours       Upload                 s %s  (the SFTP client reading alone: %s s)"
              % (spread(r.figures["ours"], "%.2f"), spread([e[0] for e in r.extra["ours"]], "%.2f")))
        if args.other_build:
            print("other      Upload (%s)  s %s  (reading alone: %s s); ours / other %s"
                  % (args.other_build, spread(r.figures["other"], "%.2f"), spread([e[0] for e in r.extra["other"]], "%.2f"),
                     spread(r.ratios("ours", "other", invert=True), "%.2f")))
            print("other / channel throughput: %s" % spread(r.ratios("other", "channel", invert=True), "%.2f"))
        print("channel    ssh cat | openssl      s %s" % spread(r.figures["channel"], "%.2f"))
        print("reference  sftp get -r | openssl  s %s  (sftp alone ends after %s s)"
              % (spread(r.figures["reference"], "%.2f"), spread([e[0] for e in r.extra["reference"]], "%.2f")))
        ratios = r.ratios("ours", "channel", invert=True)
        ratio = statistics.median(ratios)
        print("ours / channel throughput: %s (target >= 0.90 at the median: %s)"
              % (spread(ratios, "%.2f"), "met" if ratio >= 0.9 else "missed"))
        print("ours / sftp reference throughput: %s" % spread(r.ratios("ours", "reference", invert=True), "%.2f"))
        print(r.load_line())
    finally:
        if server:
            server.stdin.close()
            server.wait()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
