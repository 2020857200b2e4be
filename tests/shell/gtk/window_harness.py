"""What the window tests share: a virtual display of its own (Xvfb with openbox as the window
manager) that xdotool, xprop and xwininfo drive and read, and the real program started on it in
a home folder of the test's."""
import os
import subprocess
import tempfile
import time

# Only a hang ever waits this long.
PATIENCE = 120


def wait_for(what, check, timeout=PATIENCE):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


class Display:
    """Xvfb on a display it chooses itself, with openbox as the window manager."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start")
        self.name = ":" + number
        self.env = dict(os.environ, DISPLAY=self.name)
        self.env.pop("WAYLAND_DISPLAY", None)
        # Should openbox end before it manages the screen, it is
        # started again, twice at most, and what it printed is part of the failure.
        said = []
        for _ in range(3):
            with tempfile.TemporaryFile("w+") as log:
                self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                           stdout=subprocess.DEVNULL, stderr=log)
                wait_for("the window manager",
                         lambda: self.wm.poll() is not None
                         or "window id" in self.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"))
                if self.wm.poll() is None:
                    break
                log.seek(0)
                said.append(log.read().strip())
        else:
            raise AssertionError("the window manager did not start: %r" % said)

    def run(self, *args, check=False):
        r = subprocess.run(list(args), env=self.env, capture_output=True, text=True, timeout=60)
        if check and r.returncode != 0:
            raise AssertionError("%s failed: %s" % (args, r.stderr))
        return r.stdout

    def windows(self, pid):
        out = self.run("xdotool", "search", "--onlyvisible", "--pid", str(pid))
        return [int(w) for w in out.split()]

    def dialogs(self, pid):
        """The program's visible windows the window manager knows as dialogs (popups such as the
        file chooser's completion list are left out: they cannot be activated)."""
        return [w for w in self.windows(pid)
                if "_NET_WM_WINDOW_TYPE_DIALOG" in self.run("xprop", "-id", str(w), "_NET_WM_WINDOW_TYPE")]

    def window_named(self, name):
        out = self.run("xdotool", "search", "--onlyvisible", "--name", "^%s$" % name)
        ids = [int(w) for w in out.split()]
        return ids[0] if ids else None

    def geometry(self, window):
        """The client area's place on the screen and its size."""
        g = {}
        for line in self.run("xwininfo", "-id", str(window)).splitlines():
            key, _, value = line.strip().partition(":")
            g[key] = value.strip()
        return (int(g["Absolute upper-left X"]), int(g["Absolute upper-left Y"]), int(g["Width"]),
                int(g["Height"]))

    def active(self):
        out = self.run("xdotool", "getactivewindow").strip()
        return int(out) if out else None

    def activate(self, window):
        wait_for("window %d to be active" % window,
                 lambda: self.run("xdotool", "windowactivate", str(window)) is not None and self.active() == window)

    def keys(self, *keys):
        self.run("xdotool", "key", "--clearmodifiers", *keys, check=True)

    def click_middle(self, window):
        self.activate(window)
        x, y, w, h = self.geometry(window)
        self.run("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1", check=True)

    def choose_file(self, pid, window, path, named=None):
        """Names `path` in the file chooser the program's window `window` has opened, as a user
        types it, and opens it; `named` is called once the name is typed, before it is opened."""
        chooser = wait_for("the file chooser", lambda: [d for d in self.dialogs(pid) if d != window])[0]
        for typing in range(4):
            # On a busy display typed keys can be lost before the location field has the focus,
            # so a name the chooser did not take is typed again over whatever the field holds.
            if chooser not in self.windows(pid):
                return
            self.activate(chooser)
            self.keys("ctrl+l")
            self.keys("ctrl+a")
            self.run("xdotool", "type", "--delay", "5", path, check=True)
            if named is not None and typing == 0:
                named()
            # The first Return may go to the location field's completion; the chooser closes on
            # the one that opens the file.
            for _ in range(3):
                self.keys("Return")
                try:
                    wait_for("the chooser to close", lambda: chooser not in self.windows(pid), 2)
                    return
                except AssertionError:
                    continue
        raise AssertionError("the file chooser did not take " + path)

    def stop(self):
        for p in (self.wm, self.xvfb):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()


class Program:
    def __init__(self, binary, display, home, args=(), extra_env=None):
        self.home = home
        self.cache = os.path.join(home, ".cache", "com.zandmark", "Varnic Connect")
        env = dict(display.env, HOME=home, **(extra_env or {}))
        env.pop("XDG_CACHE_HOME", None)
        self.out = open(os.path.join(home, "out-%d.txt" % time.monotonic_ns()), "w")
        self.proc = subprocess.Popen([binary, *args], env=env, cwd=home, stdout=self.out, stderr=subprocess.STDOUT)

    def output(self):
        with open(self.out.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait(self, timeout=PATIENCE):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end: " + self.output())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
