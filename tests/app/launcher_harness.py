"""Starts the real program in a fresh home folder and talks to it as its users do: the set-up
every end-to-end suite shares (signed fixtures, the installed test application, the loopback
helpers the tests start, the waits and the deadlines). Suites import this module and
vm_harness.py, never each other."""
import atexit
import base64
import ctypes
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "tools")
if TOOLS not in sys.path:
    sys.path.insert(0, TOOLS)

# The program under test and the build's development trust root; each suite's command line
# gives them.
BINARY = os.environ.get("VARNIC_BINARY", "")
TRUST_DIR = ""

# Every deadline of the suites, in seconds, in one place. They are generous: a wait ends as soon
# as its state is there, so a long deadline costs nothing on a quiet machine and only keeps a
# crowded one from failing. VARNIC_TEST_TIME_SCALE multiplies them all for a slower machine.
TIME_SCALE = float(os.environ.get("VARNIC_TEST_TIME_SCALE", "1") or 1)


def scaled(seconds):
    return seconds * TIME_SCALE


START = scaled(120)   # the program, until it serves its door and its window runs
WAIT = scaled(120)    # a state a test waits for (a window, a log line, a thread count)
REPLY = scaled(120)   # one request's answer
STOP = scaled(60)     # a started process, asked to end, until it has
LONG = scaled(300)    # a whole helper run (a client's script, a copy of many MiB)


def wait_until(condition, what, timeout=WAIT, every=0.02):
    """Waits until `condition()` is true and returns its value. The state is checked first, so
    a state reached before the wait began is seen; the deadline is only the bound of a fault."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(every)


def proc_status(pid, key):
    """A field of /proc/PID/status in its own unit (kB for the sizes, a count for "Threads")."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s in /proc/%d/status" % (key, pid))


def rss_mib(pid):
    return proc_status(pid, "VmRSS") // 1024


def gone(pid):
    """Whether process `pid` has ended (reaped or waiting to be)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def ends_with_test():
    """Run in a started child before its program: the kernel ends it when the test process ends,
    however that ends (also when ctest kills it at its time-out, when no clean-up runs). The
    helpers are started on the test's main thread, which lives as long as the test."""
    ctypes.CDLL(None, use_errno=True).prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL


def end_process(proc, timeout=STOP):
    """Ends a process the test started: SIGTERM, then SIGKILL if it has not ended in time."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# Another OS user (nobody), for the tests of who may reach the program.
OTHER_USER = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def other_user_runs():
    """Whether this test may run a process as the other user (root outside a user namespace)."""
    return subprocess.run([*OTHER_USER, "true"], capture_output=True).returncode == 0


def sign_in_windows(pid, running_only=False):
    """The processes whose parent is `pid` and that run the sign-in window; with `running_only`,
    not those that have ended and wait to be reaped."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                args = f.read().split(b"\0")
            ppid = int(fields[1])
        except (OSError, IndexError, ValueError):
            continue
        if ppid == pid and b"-mfa" in args and not (running_only and fields[0] == "Z"):
            found.append(int(entry))
    return found


# Asks the program for the headless shell's control socket and trace, which a user's start
# never opens.
TEST_SHELL = {"VARNIC_CONNECT_TEST_SHELL": "1"}


class Program:
    def __init__(self, home=None, args=(), prefix=(), test_shell=True, env=None):
        if home is None:
            # Removed when the test process ends, whether or not the test removes it first.
            home = tempfile.mkdtemp(prefix="varnic-home-")
            atexit.register(shutil.rmtree, home, True)
        self.home = home
        # `env` adds to the program's environment; a cache folder of its own (XDG_CACHE_HOME) moves
        # the program's files there.
        extra = dict(env or {})
        self.cache = os.path.join(extra.get("XDG_CACHE_HOME", os.path.join(self.home, ".cache")), "com.zandmark",
                                  "Varnic Connect")
        self.test_shell = test_shell
        env = dict(os.environ, HOME=self.home, **(TEST_SHELL if test_shell else {}))
        env.pop("XDG_CACHE_HOME", None)
        env.update(extra)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        # Output goes to files, so a long run never blocks on a full pipe.
        self.stdout_path = os.path.join(self.home, "stdout.txt")
        self.stderr_path = os.path.join(self.home, "stderr.txt")
        with open(self.stdout_path, "w") as out, open(self.stderr_path, "w") as err:
            # `prefix` runs the program through another command (a namespace, a limit).
            self.proc = subprocess.Popen([*prefix, BINARY, *args], env=env, stdout=out, stderr=err,
                                         preexec_fn=ends_with_test)
        self.base_url = None
        self.url = None
        self.secret = None

    def wait_started(self, timeout=START):
        def started():
            for line in self.stdout_lines():
                if line.startswith("BaseURL: "):
                    self.base_url = line[len("BaseURL: "):]
                if line.startswith("URL: "):
                    self.url = line[len("URL: "):]
                    self.secret = self.url.split("secret=", 1)[1]
            return self.url is not None or self.proc.poll() is not None

        deadline = time.monotonic() + timeout
        wait_until(lambda: started() or time.monotonic() > deadline, "the program's start", timeout + 1)
        if self.url is None:
            raise AssertionError("program did not start: %r %r" % (self.stdout_lines(), self.stderr_text()))
        if self.test_shell:
            # The shell's control socket appears once the window runs.
            sock = os.path.join(self.cache, "shell.sock")
            wait_until(lambda: os.path.exists(sock) or self.proc.poll() is not None, "the shell's control socket",
                       max(deadline - time.monotonic(), 1))
            if not os.path.exists(sock):
                raise AssertionError("program ended before its window ran: %r" % self.stderr_text())
        return self

    @property
    def port(self):
        return int(self.base_url.rsplit(":", 1)[1])

    def stdout_lines(self):
        with open(self.stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def stderr_text(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def request(self, method, path, body=None, headers=None, secret=False):
        headers = dict(headers or {})
        if secret:
            headers["Secret"] = self.secret
        req = urllib.request.Request(self.base_url + path, data=body, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=REPLY) as r:
                return r.status, dict(r.headers), r.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def control(self, command, timeout=REPLY):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect(os.path.join(self.cache, "shell.sock"))
        s.sendall((json.dumps(command) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        return json.loads(data)

    def log_text(self):
        with open(os.path.join(self.cache, "launcher.log"), encoding="utf-8") as f:
            return f.read()

    def follow_log(self):
        """The lines the program logs from now on (see LogFollower)."""
        return LogFollower(os.path.join(self.cache, "launcher.log"))

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.request("POST", "/connect/stop", secret=True)
            except Exception:
                pass
            try:
                self.proc.wait(timeout=STOP)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def close(self):
        """Stops the program and removes its home."""
        self.stop()
        shutil.rmtree(self.home, ignore_errors=True)


class LogFollower:
    """Follows the program's log across its rotation: at 16 MiB the file is renamed aside and a
    new one begun, so a count taken from the file's text alone falls back. The follower keeps
    the file it reads open; once the path names another file, it reads the rest of the old one
    and goes on with the new one from its start. A suite that logs that much calls `lines` at
    least once per rotation (the renamed file is removed at the next)."""

    def __init__(self, path):
        self.path = path
        self.file = open(path, "rb")
        self.file.seek(0, os.SEEK_END)
        self.partial = b""

    def lines(self):
        """The whole lines logged since the last call."""
        data = self.file.read()
        try:
            moved = os.stat(self.path).st_ino != os.fstat(self.file.fileno()).st_ino
        except FileNotFoundError:
            moved = False  # between the rename and the new file's creation
        if moved:
            data += self.file.read()
            self.file.close()
            self.file = open(self.path, "rb")
            data += self.file.read()
        data = self.partial + data
        whole, _, self.partial = data.rpartition(b"\n")
        return whole.decode("utf-8", "replace").splitlines() if whole else []

    def close(self):
        self.file.close()


class StartedProgram:
    """A test case mixin: each test gets a started program of its own in `self.p`, stopped and
    its home removed after the test."""

    def setUp(self):
        self.p = Program().wait_started()

    def tearDown(self):
        self.p.close()


# --- the signed test application ---

MAKE_FIXTURES = os.path.join(TOOLS, "make-fixtures")
VERSION = {"maj": 4, "min": 2, "pat": 1, "rel": "rc2"}
# The test application's page, and its launch once installed (InstalledApplication does).
INDEX = b"<!DOCTYPE html><html><head><title>Portal</title></head><body>portal app</body></html>"
LAUNCH = {"application": "portal", "deployment": "Acme Lab", "version": VERSION}


def run(*cmd):
    subprocess.run(cmd, check=True, capture_output=True)


class Fixtures:
    """Signed bundles and deployment files in a private folder, signed by the build's
    development trust root (TRUST_DIR)."""

    def __init__(self):
        assert TRUST_DIR, "the suite's command line gives the trust folder"
        self.dir = tempfile.mkdtemp(prefix="varnic-launch-fixtures-")
        atexit.register(shutil.rmtree, self.dir, True)
        self.root_key = os.path.join(TRUST_DIR, "root.key")
        self.root_pem = os.path.join(TRUST_DIR, "root.pem")
        self.chain = os.path.join(self.dir, "chain")
        run(MAKE_FIXTURES, "chain", self.root_pem, self.root_key, self.chain)
        self.foreign_key = os.path.join(self.chain, "foreign-root.key")

    def bundle(self, token, files, key=None):
        folder = tempfile.mkdtemp(dir=self.dir)
        for name, content in files.items():
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
        out = os.path.join(self.dir, token + ".szip")
        run(MAKE_FIXTURES, "bundle", key or self.root_key, folder, token, out)
        with open(out, "rb") as f:
            return f.read()

    def deployment(self, config):
        path = os.path.join(self.dir, "config.json")
        with open(path, "w") as f:
            f.write(json.dumps(config))
        out = os.path.join(self.dir, "deployment")
        run(MAKE_FIXTURES, "deployment", os.path.join(self.chain, "signer.key"), path, out,
            os.path.join(self.chain, "signer.pem"), os.path.join(self.chain, "intermediate.pem"))
        with open(out, "rb") as f:
            return f.read()

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def config_for(name, base_url, token="tok en/&=", **extra):
    config = {
        "applicationName": "portal", "deploymentName": name, "logoAddress": "https://acme.example/logo.png",
        "baseURL": base_url, "registrationToken": token,
        "xssHeaders": {"img-src": ["https://img.acme.example"]},
        "externalServers": {"vm": ["wss://vm.acme.example"]},
        "releases": ["rc"], "passwordLength": 0,
    }
    config.update(extra)
    return config


class InstalledApplication:
    """A started program in a fresh home with the launch suite's test application and its
    deployment "Acme Lab" installed; the deployment's platform is the fake deployment server on
    loopback, knowing no "/info/deployment". Suites that launch that application start here;
    `prefix` runs the program through another command (see Program)."""

    def __init__(self, home=None, env=None, prefix=()):
        from fake_deployment import FakeDeployment
        self.fx = Fixtures()
        self.deployment = FakeDeployment().start()
        self.deployment.set_routes({"/info/deployment": {"status": 404, "body": ""}})
        self.program = Program(home, env=env, prefix=prefix).wait_started()
        bundle = self.fx.bundle("portal_4_2_1_rc2", {"index.html": b"portal"})
        config = config_for("Acme Lab", self.deployment.base_url)
        status, _, body = self.program.request("POST", "/connect/apps", bundle, secret=True)
        assert status == 201, (status, body)
        status, _, body = self.program.request("POST", "/connect/deployments", self.fx.deployment(config),
                                               secret=True)
        assert status in (200, 201), (status, body)

    def close(self):
        self.program.stop()
        self.deployment.stop()
        self.fx.close()
        shutil.rmtree(self.program.home, ignore_errors=True)


class WebSocket:
    """The few frames a listener of the launcher's notifications needs."""

    def __init__(self, host, port, path):
        self.sock = socket.create_connection((host, port), timeout=REPLY)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((
            "GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (path, host, port, key)).encode())
        # Byte by byte: the frames that follow the head are read_message()'s.
        head = read_until(self.sock, b"\r\n\r\n", 1)
        if not head.endswith(b"\r\n\r\n"):
            raise AssertionError("no upgrade answer")
        self.status = int(head.split(b" ", 2)[1])
        self.buffer = b""

    def close(self):
        self.sock.close()

    def _take(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def read_message(self):
        b0, b1 = self._take(2)
        length = b1 & 0x7F
        if length == 126:
            length = int.from_bytes(self._take(2), "big")
        elif length == 127:
            length = int.from_bytes(self._take(8), "big")
        if b1 & 0x80:
            self._take(4)
        return b0 & 0x0F, self._take(length)


def read_until(sock, end, chunk=4096):
    """What `sock` gives, in reads of at most `chunk` bytes, until it holds `end` (the blank line
    after an answer's head, say) or the peer ends its side: all that was read, which may go past
    `end`."""
    data = b""
    while end not in data:
        part = sock.recv(chunk)
        if not part:
            break
        data += part
    return data


# --- helpers the tests start on loopback ---

class Helper:
    """A loopback server started for the test (a VM end, a fake platform or provider, an sshd):
    it prints "PORT <n>" (or "SKIP <why>") first and stops when its input closes or on SIGTERM."""

    def __init__(self, *cmd):
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     preexec_fn=ends_with_test)
        line = self.proc.stdout.readline()
        self.skip = line[5:].strip() if line.startswith("SKIP ") else None
        if self.skip is None:
            if not line.startswith("PORT "):
                end_process(self.proc)
                raise AssertionError("%s did not start: %r" % (cmd[0], line))
            self.port = int(line.split()[1])

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        end_process(self.proc)
        self.proc.stdout.close()


class TunnelEnd(Helper):
    """A VM's tunnel end (tests/tools/tunnel-test-end, the binary `binary`) trusting the client
    certificate `client_pem` of the program's launch; `pem` is its own certificate, `host` its
    address. With `hostile`, it misbehaves as that mode says."""

    def __init__(self, binary, folder, client_pem, hostile=None):
        if isinstance(client_pem, bytes):
            client_pem = client_pem.decode()
        fd, trust = tempfile.mkstemp(dir=folder, prefix="client-", suffix=".pem")
        with os.fdopen(fd, "w") as f:
            f.write(client_pem)
        fd, own = tempfile.mkstemp(dir=folder, prefix="vm-", suffix=".pem")
        os.close(fd)
        super().__init__(binary, "--identity-out", own, "--trust", trust, "--log-level", "0",
                         *(["--hostile", hostile] if hostile else []))
        with open(own) as f:
            self.pem = f.read()
        self.host = "127.0.0.1:%d" % self.port


def fake(name, *args):
    """One of tests/tools' fake servers, run by this Python."""
    return Helper(sys.executable, os.path.join(TOOLS, name), *args)


def raw_call(port, method, path, body=None, headers=None, host=None, tls=None, timeout=REPLY):
    """One request on a connection of its own: (status, headers with lower-case names, body)."""
    if tls is None:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    else:
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout, context=tls)
    headers = dict(headers or {})
    if host is not None:
        headers["Host"] = host
    raw = body if body is None or isinstance(body, bytes) else json.dumps(body).encode()
    conn.request(method, path, body=raw, headers=headers)
    r = conn.getresponse()
    data = r.read()
    out = {k.lower(): v for k, v in r.getheaders()}
    conn.close()
    return r.status, out, data


class LoopbackServer:
    """A server of the test's own on 127.0.0.1, at a port the system picks (`port`): a thread
    accepts every connection and hands it to `take(conn)`, which each kind of server defines;
    it runs on the accepting thread, so one that serves a connection for long starts a thread
    for it. A subclass sets its own fields before it calls this constructor, which starts the
    accepting. close() ends the accepting."""

    def __init__(self, backlog=16):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.take(conn)

    def take(self, conn):
        raise NotImplementedError

    def close(self):
        self.sock.close()


class EchoServer(LoopbackServer):
    """A VM's private service on 127.0.0.1: echoes every connection until the client ends its
    side, and counts the bytes that reach it."""

    def __init__(self):
        self.mu = threading.Lock()
        self.received = 0
        super().__init__(64)

    def take(self, conn):
        threading.Thread(target=self.echo, args=(conn,), daemon=True).start()

    def echo(self, conn):
        with conn:
            while True:
                try:
                    data = conn.recv(65536)
                except OSError:
                    return
                if not data:
                    break
                with self.mu:
                    self.received += len(data)
                conn.sendall(data)
            conn.shutdown(socket.SHUT_WR)

    def bytes_received(self):
        with self.mu:
            return self.received


def echo_through(port, data, host="127.0.0.1"):
    """What comes back on a new connection to `port` that sends `data` and ends its side."""
    with socket.create_connection((host, port), timeout=REPLY) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk


def hold_idle(port, count):
    """`count` connections of the user's own to `port` that send nothing."""
    held = []
    try:
        for _ in range(count):
            held.append(socket.create_connection(("127.0.0.1", port), timeout=REPLY))
    except BaseException:
        for s in held:
            s.close()
        raise
    return held


# --- the sign-in window ---

SIGN_IN = "/connect/mfa?url=https://sso.example/mfa"


def waiting_sign_in(program, path=SIGN_IN, running_only=False):
    """A GET of `path` under way with its sign-in window open: (the thread, the list that gets
    its reply). A GET that comes before the program's main window is ready is answered 503
    "window not ready"; the state waited for is then not there yet, and the GET is made again."""
    while True:
        reply = []

        def get():
            try:
                reply.append(program.request("GET", path))
            except OSError as e:  # the launcher ended meanwhile
                reply.append(e)

        t = threading.Thread(target=get, daemon=True)
        t.start()
        wait_until(lambda: sign_in_windows(program.proc.pid, running_only) or reply, "the sign-in window")
        if not reply:
            return t, reply
        t.join()
        if reply[0][::2] != (503, b"window not ready"):
            raise AssertionError("the sign-in was answered before its window: %r" % (reply[0],))
        time.sleep(0.1)  # the main window's readiness is polled, as it has no event of its own here
