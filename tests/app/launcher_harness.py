"""Starts the real program in a fresh home folder and talks to it as its users do."""
import atexit
import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

BINARY = os.environ.get("VARNIC_BINARY", "")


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
    def __init__(self, home=None, args=(), prefix=(), test_shell=True):
        if home is None:
            # Removed when the test process ends, whether or not the test removes it first.
            home = tempfile.mkdtemp(prefix="varnic-home-")
            atexit.register(shutil.rmtree, home, True)
        self.home = home
        self.cache = os.path.join(self.home, ".cache", "com.zandmark", "Varnic Connect")
        self.test_shell = test_shell
        env = dict(os.environ, HOME=self.home, **(TEST_SHELL if test_shell else {}))
        env.pop("XDG_CACHE_HOME", None)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        # Output goes to files, so a long run never blocks on a full pipe.
        self.stdout_path = os.path.join(self.home, "stdout.txt")
        self.stderr_path = os.path.join(self.home, "stderr.txt")
        with open(self.stdout_path, "w") as out, open(self.stderr_path, "w") as err:
            # `prefix` runs the program through another command (a namespace, a limit).
            self.proc = subprocess.Popen([*prefix, BINARY, *args], env=env, stdout=out, stderr=err)
        self.base_url = None
        self.url = None
        self.secret = None

    def wait_started(self, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline and self.url is None:
            for line in self.stdout_lines():
                if line.startswith("BaseURL: "):
                    self.base_url = line[len("BaseURL: "):]
                if line.startswith("URL: "):
                    self.url = line[len("URL: "):]
                    self.secret = self.url.split("secret=", 1)[1]
            if self.url is None:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
        if self.url is None:
            raise AssertionError("program did not start: %r %r" % (self.stdout_lines(), self.stderr_text()))
        # The shell's control socket appears once the window runs.
        sock = os.path.join(self.cache, "shell.sock")
        while self.test_shell and time.time() < deadline and not os.path.exists(sock):
            time.sleep(0.05)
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
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, dict(r.headers), r.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def control(self, command, timeout=30):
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

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.request("POST", "/connect/stop", secret=True)
            except Exception:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class InstalledApplication:
    """A started program in a fresh home with the launch suite's test application and its
    deployment "Acme Lab" installed; the deployment's platform is the fake deployment server on
    loopback, knowing no "/info/deployment". Suites that launch that application start here."""

    def __init__(self, home=None):
        # Imported here, as the launch suite imports this module itself.
        import launch_e2e_test as launch
        from fake_deployment import FakeDeployment
        self.fx = launch.Fixtures()
        self.deployment = FakeDeployment().start()
        self.deployment.set_routes({"/info/deployment": {"status": 404, "body": ""}})
        self.program = Program(home).wait_started()
        bundle = self.fx.bundle("portal_4_2_1_rc2", {"index.html": b"portal"})
        config = launch.config_for("Acme Lab", self.deployment.base_url)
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
        self.sock = socket.create_connection((host, port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((
            "GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (path, host, port, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise AssertionError("no upgrade answer")
            head += chunk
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
