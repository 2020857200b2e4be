"""What the window tests share: a virtual display of its own (Xvfb with openbox as the window
manager) that xdotool, xprop and xwininfo drive and read, and the real program started on it in
a home folder of the test's."""
import ctypes
import os
import subprocess
import tempfile
import time

# Only a hang ever waits this long; VARNIC_TEST_TIME_SCALE multiplies it for a slower machine,
# as it does the end-to-end harness's deadlines.
PATIENCE = 120 * float(os.environ.get("VARNIC_TEST_TIME_SCALE", "1") or 1)


def ends_with_test():
    """Run in a started child before its program: the kernel ends it when the test process ends,
    however that ends (also when ctest kills it at its time-out, when no clean-up runs). The
    display is started on the test's main thread, which lives as long as the test."""
    ctypes.CDLL(None, use_errno=True).prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL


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
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=ends_with_test)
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
                                           stdout=subprocess.DEVNULL, stderr=log, preexec_fn=ends_with_test)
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

    def query(self, *args):
        """What a read of the display prints. xdotool's search walks every window on the display
        and ends on an X error, printing nothing, when any window goes away under it (a menu or a
        completion list closing), which is no answer: the walk is made again."""
        def read():
            r = subprocess.run(list(args), env=self.env, capture_output=True, text=True, timeout=60)
            return None if "X Error" in r.stderr else [r.stdout]
        return wait_for("an answer of " + args[0], read)[0]

    def windows(self, pid):
        out = self.query("xdotool", "search", "--onlyvisible", "--pid", str(pid))
        return [int(w) for w in out.split()]

    def dialogs(self, pid):
        """The program's visible windows the window manager knows as dialogs (popups such as the
        file chooser's completion list are left out: they cannot be activated). A window gone
        before its type is read is none."""
        return [w for w in self.windows(pid)
                if "_NET_WM_WINDOW_TYPE_DIALOG" in self.run("xprop", "-id", str(w), "_NET_WM_WINDOW_TYPE")]

    def window_named(self, name):
        out = self.query("xdotool", "search", "--onlyvisible", "--name", "^%s$" % name)
        ids = [int(w) for w in out.split()]
        return ids[0] if ids else None

    def shown(self, window):
        """Whether `window` is on the screen: asked of that window alone, so the answer is its
        own (an X error here means that it is gone)."""
        return "Map State: IsViewable" in self.run("xwininfo", "-id", str(window))

    def geometry(self, window):
        """The client area's place on the screen and its size."""
        g = {}
        for line in self.run("xwininfo", "-id", str(window)).splitlines():
            key, _, value = line.strip().partition(":")
            g[key] = value.strip()
        return (int(g["Absolute upper-left X"]), int(g["Absolute upper-left Y"]), int(g["Width"]),
                int(g["Height"]))

    def active(self):
        out = self.query("xdotool", "getactivewindow").strip()
        return int(out) if out else None

    def activate(self, window):
        wait_for("window %d to be active" % window,
                 lambda: self.run("xdotool", "windowactivate", str(window)) is not None and self.active() == window)

    def activate_while_shown(self, window):
        """Makes `window` active, or tells that it left the screen first."""
        def done():
            if not self.shown(window):
                return "gone"
            self.run("xdotool", "windowactivate", str(window))
            return self.active() == window and "active"
        return wait_for("window %d to be active" % window, done) == "active"

    def keys(self, *keys):
        self.run("xdotool", "key", "--clearmodifiers", *keys, check=True)

    def keys_until_gone(self, window, *keys):
        """Presses `keys` in `window` until it leaves the screen. A key can go to a popup of the
        window (a completion list) instead, or reach it before it is ready: then they are pressed
        again, while the window is still there."""
        for _ in range(20):
            if not self.activate_while_shown(window):
                return
            self.keys(*keys)
            try:
                wait_for("window %d to go" % window, lambda: not self.shown(window), 3)
                return
            except AssertionError:
                continue
        raise AssertionError("window %d stayed after %s" % (window, keys))

    def keys_until_shown(self, window, keys, what, find, tries=8, each=15):
        """Presses `keys` in `window` until `find()` gives what they bring up, and returns it. A
        key can reach the window before the window manager has given it the focus, and is lost
        then: it is pressed again, after long enough for the first press to have shown it."""
        for _ in range(tries):
            self.activate(window)
            self.keys(*keys)
            try:
                return wait_for(what, find, each)
            except AssertionError:
                continue
        raise AssertionError("timed out waiting for " + what)

    def click_middle(self, window):
        self.activate(window)
        x, y, w, h = self.geometry(window)
        self.run("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1", check=True)

    def choose_file(self, pid, window, path, open_chooser, answers):
        """Chooses `path` in the file chooser that `open_chooser()` has the program's window
        `window` open, typing its name as a user does, until the page has it: `answers()` lists
        what the page got from each chooser so far, the file's name or None for one closed
        without a file. A chooser that gave the page something else (a key lost on a busy
        display) is opened and chosen again."""
        name = os.path.basename(path)
        for _opening in range(5):
            seen = len(answers())
            open_chooser()
            chooser = wait_for("the file chooser", lambda: [d for d in self.dialogs(pid) if d != window])[0]
            for _typing in range(8):
                # The name is typed again over whatever the location field holds, should the
                # chooser still be there after the keys that open the file.
                if len(answers()) > seen or not self.activate_while_shown(chooser):
                    break
                self.keys("ctrl+l")
                self.keys("ctrl+a")
                self.run("xdotool", "type", "--delay", "5", path, check=True)
                # The first Return may go to the location field's completion; the chooser closes
                # on the one that opens the file.
                for _return in range(3):
                    if len(answers()) > seen or not self.activate_while_shown(chooser):
                        break
                    self.keys("Return")
                    try:
                        wait_for("the chooser to close", lambda: not self.shown(chooser), 3)
                    except AssertionError:
                        continue
                    break
                if not self.shown(chooser):
                    break
            else:
                raise AssertionError("the file chooser did not take " + path)
            # The page hears of every chooser that closed: the file it got, or none.
            got = wait_for("the page to hear of the chooser", lambda: answers()[seen:])[0]
            if got == name:
                return
        raise AssertionError("the file chooser did not give the page " + path)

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
