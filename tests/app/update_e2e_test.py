"""The running program updates itself from a loopback store (tests/tools/fake_update_store.py):
builds signed with RSA-PSS by the build's development trust root (openssl), written into the
cache folder, started with the launcher's arguments; the updating launcher answers once the new
copy serves (on a port of its own) and then ends, or, when the copy does not start, goes on
itself. Also the CORS-bypass relay of a large body in bounded memory."""
import atexit
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import launcher_harness as h  # noqa: E402

STORE = os.path.join(HERE, "..", "tools", "fake_update_store.py")


class Store:
    def __init__(self, folder=None):
        self.root = tempfile.mkdtemp(prefix="varnic-store-", dir=folder)
        atexit.register(shutil.rmtree, self.root, True)
        self.proc = subprocess.Popen([sys.executable, STORE, "--root", self.root],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline().split()[1])

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def publish(self, name, data, version):
        path = os.path.join(self.root, name)
        with open(path, "wb") as f:
            f.write(data)
        sig = subprocess.run(["openssl", "dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                              "rsa_pss_saltlen:32", "-sign", os.path.join(h.TRUST_DIR, "root.key"), path],
                             check=True, capture_output=True).stdout
        return json.dumps({"version": version, "os": "darwin", "arch": "amd64", "url": self.url("/" + name),
                           "signature": base64.b64encode(sig).decode()}).encode()

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=h.STOP)


def latest_secret(p):
    urls = [line for line in p.stdout_lines() if line.startswith("URL: ")]
    return urls[-1].split("secret=", 1)[1], len(urls)


def follow_latest(p):
    """Points `p` at the copy that printed its address last (the copies share its output)."""
    lines = p.stdout_lines()
    p.base_url = [line for line in lines if line.startswith("BaseURL: ")][-1][len("BaseURL: "):]
    p.secret, _ = latest_secret(p)


class SelfUpdate(unittest.TestCase):
    def setUp(self):
        self.store = Store()
        self.p = h.Program(args=["-app-frontend-dir", "/nonexistent/apps dir"]).wait_started()

    def tearDown(self):
        # Whichever copy serves last is stopped through its own secret.
        follow_latest(self.p)
        try:
            self.p.request("POST", "/connect/stop", secret=True)
        except Exception:
            pass
        time.sleep(5)
        self.p.stop()
        self.store.stop()

    def build(self, tag):
        # The build records how it was started, then runs the real program in its place.
        return ("#!/bin/sh\nprintf '%%s\\n' \"$VARNIC_CONNECT_UPDATED\" \"$@\" > %s\nexec %s \"$@\"\n" % (
            os.path.join(self.p.home, "started-" + tag), h.BINARY)).encode()

    def update(self, tag, version):
        follow_latest(self.p)
        _, copies = latest_secret(self.p)
        status, _, body = self.p.request("POST", "/connect/update", self.store.publish(tag, self.build(tag), version),
                                         secret=True)
        self.assertEqual(status, 200, body)
        # The updating launcher answers only once the new copy serves: its address is out already.
        self.assertGreater(latest_secret(self.p)[1], copies)
        follow_latest(self.p)
        self.assertEqual(self.p.request("GET", "/connect/os")[2], b"darwin")

    def test_updates_start_the_new_build_which_takes_over(self):
        self.p.request("PUT", "/connect/settings",
                       json.dumps({"connectUpdateBaseURL": self.store.url("/store")}).encode(), secret=True)
        status, headers, body = self.p.request("GET", "/connect/update")
        self.assertEqual(status, 200)
        info = json.loads(body)
        self.assertEqual(info["baseURL"], self.store.url("/store/"))
        self.assertEqual(info["manifestURL"], self.store.url("/store/varnicConnect_darwin_amd64.manifest.json"))

        self.update("one", "4.0.17")
        self.assertEqual(self.p.proc.wait(timeout=30), 0)  # the original launcher has ended
        installed = os.path.join(self.p.cache, "varnicConnect")
        self.assertEqual(os.stat(installed).st_mode & 0o777, 0o755)
        self.assertFalse(os.path.exists(installed + ".old"))
        with open(os.path.join(self.p.home, "started-one")) as f:
            self.assertEqual(f.read(), "1\n-app-frontend-dir\n/nonexistent/apps dir\n")

        self.update("two", "4.0.18")
        with open(installed + ".old", "rb") as f:
            self.assertEqual(f.read(), self.build("one"))
        with open(installed, "rb") as f:
            self.assertEqual(f.read(), self.build("two"))
        with open(os.path.join(self.p.home, "started-two")) as f:
            self.assertEqual(f.read(), "1\n-app-frontend-dir\n/nonexistent/apps dir\n")


    def test_a_build_that_ends_at_once_leaves_this_launcher_serving(self):
        self.p.request("PUT", "/connect/settings",
                       json.dumps({"connectUpdateBaseURL": self.store.url("/store")}).encode(), secret=True)
        before = self.p.stdout_lines()
        bad = b"#!/bin/sh\necho 'bad build starting' >&2\nexit 3\n"
        status, _, body = self.p.request("POST", "/connect/update", self.store.publish("bad", bad, "4.0.17"), secret=True)
        self.assertEqual((status, body), (500, b"The new version 4.0.17 did not start (exit status 3: bad build "
                                               b"starting). This version goes on.\n"))
        # Half a minute later the same launcher serves, with the same address and secret.
        time.sleep(30)
        self.assertIsNone(self.p.proc.poll())
        self.assertEqual(self.p.request("GET", "/connect/running", secret=True)[0], 200)
        self.assertEqual([line for line in self.p.stdout_lines() if line.startswith("URL: ")],
                         [line for line in before if line.startswith("URL: ")])
        log = self.p.log_text()
        self.assertIn("The new version 4.0.17 did not start (exit status 3: bad build starting); this version goes on",
                      log)
        # The copy's standard error reached the launcher's own.
        self.assertIn("bad build starting", self.p.stderr_text())
        installed = os.path.join(self.p.cache, "varnicConnect")
        self.assertFalse(os.path.exists(installed + ".old"))
        # It holds the single-instance lock again: a later start hands over to it.
        env = dict(os.environ, HOME=self.p.home)
        for name in ("XDG_CACHE_HOME", "DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        second = subprocess.run([h.BINARY], env=env, capture_output=True, timeout=h.STOP)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn(b"already running", second.stdout)

        # A later update with a good build still works.
        self.update("good", "4.0.18")
        self.assertEqual(self.p.proc.wait(timeout=30), 0)
        with open(installed, "rb") as f:
            self.assertEqual(f.read(), self.build("good"))


def memory_folder():
    """A sanitizer build of the program is hundreds of MiB: the window update's copies of it go to
    memory when the machine has a memory file system."""
    return "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None


# The launcher page's background, which a dialog's backdrop darkens.
LAUNCHER_BACKGROUND = (244, 246, 250)


class SelfUpdateInTheWindow(unittest.TestCase):
    """The program in its window on a virtual display updates itself to a real build of itself:
    the copy written into the cache folder opens the window again."""

    def setUp(self):
        sys.path.insert(0, os.path.join(HERE, "..", "shell", "gtk"))
        global window_harness, xshot
        import window_harness  # noqa: E402
        import xshot  # noqa: E402
        self.display = window_harness.Display()
        self.addCleanup(self.display.stop)
        folder = memory_folder()
        self.home = tempfile.mkdtemp(prefix="varnic-window-update-", dir=folder)
        self.addCleanup(shutil.rmtree, self.home, True)
        self.store = Store(folder)
        self.addCleanup(shutil.rmtree, self.store.root, True)
        self.addCleanup(self.store.stop)

    def test_the_updated_copy_opens_its_window(self):
        wh = window_harness
        p = wh.Program(h.BINARY, self.display, self.home)
        self.addCleanup(p.stop)

        def addresses():
            return [line[5:] for line in p.output().splitlines() if line.startswith("URL: ")]
        url = wh.wait_for("the program's address", addresses)[0]
        base, secret = url.split("/connect", 1)[0], url.split("secret=", 1)[1]

        def wait_for_window():
            return wh.wait_for("the main window", lambda: (self.display.windows(p.proc.pid) or [None])[0])
        wait_for_window()

        def request(method, path, body=None, secret=secret, base=base):
            req = urllib.request.Request(base + path, data=body, method=method, headers={"Secret": secret})
            try:
                with urllib.request.urlopen(req, timeout=120) as r:
                    return r.status, r.read()
            except urllib.error.HTTPError as e:
                return e.code, e.read()

        status, body = request("PUT", "/connect/settings",
                               json.dumps({"connectUpdateBaseURL": self.store.url("/store")}).encode())
        self.assertEqual(status, 200, body)

        # First the store offers a build that ends at once. Reloaded, the page offers it with the
        # keyboard on Update; accepted there, the window stays, says that the new version did not
        # start, and the program goes on.
        os.makedirs(os.path.join(self.store.root, "store"))
        with open(os.path.join(self.store.root, "store", "varnicConnect_darwin_amd64.manifest.json"), "wb") as f:
            f.write(self.store.publish("bad", b"#!/bin/sh\necho 'bad build starting' >&2\nexit 3\n", "4.0.17"))
        main_window = wait_for_window()
        failed_red = (201, 59, 59)

        def offered():
            shot = xshot.take(self.display.name, main_window)
            return LAUNCHER_BACKGROUND not in shot.colours()  # the page behind the dialog is darkened
        self.display.keys_until_shown(main_window, ["ctrl+r"], "the program update dialog", offered)
        self.display.keys_until_shown(main_window, ["Return"], "the failed update's reason",
                                      lambda: failed_red in xshot.take(self.display.name, main_window).colours(),
                                      each=60)
        time.sleep(30)
        self.assertIsNone(p.proc.poll(), p.output()[-4000:])
        self.assertEqual(self.display.windows(p.proc.pid), [main_window])
        self.assertIn(failed_red, xshot.take(self.display.name, main_window).colours())
        self.assertEqual(request("GET", "/connect/running")[0], 200)
        with open(os.path.join(p.cache, "launcher.log"), encoding="utf-8", errors="replace") as f:
            self.assertIn("did not start (exit status 3: bad build starting); this version goes on", f.read())
        shot = xshot.take(self.display.name, main_window)
        shot.png(os.path.join(self.home, "failed-update-window.png"))
        # The store offers nothing now: the new copy's page below shows no update dialog.
        os.unlink(os.path.join(self.store.root, "store", "varnicConnect_darwin_amd64.manifest.json"))

        # Then a build that starts. The build the store offers is this program itself, without its debugging sections.
        build = os.path.join(self.store.root, "build")
        subprocess.run(["objcopy", "--strip-all", h.BINARY, build], check=True)
        with open(build, "rb") as f:
            manifest = self.store.publish("varnic-connect-new", f.read(), "4.0.17")
        os.unlink(build)
        status, body = request("POST", "/connect/update", manifest)
        self.assertEqual(status, 200, body)
        self.assertEqual(p.wait(), 0, p.output()[-4000:])  # the updating launcher has ended

        installed = os.path.join(p.cache, "varnicConnect")
        # The new copy's own window, painted with the launcher page.
        def new_window():
            for w in self.display.run("xdotool", "search", "--onlyvisible", "--name", "^Varnic Connect$").split():
                pid = self.display.run("xdotool", "getwindowpid", w).strip()
                if pid and os.path.realpath("/proc/%s/exe" % pid) == os.path.realpath(installed):
                    return int(w), int(pid)
            return None
        window, pid = wh.wait_for("the updated copy's window", new_window)
        # (The window system may give the new window the old one's id: the process tells them apart.)
        self.assertNotEqual(pid, p.proc.pid)

        def painted():
            # Until the toolkit has mapped it the window cannot be read; it may also be made anew.
            found = new_window()
            if found is None:
                return None
            try:
                shot = xshot.take(self.display.name, found[0])
            except subprocess.CalledProcessError:
                return None
            colours = shot.colours()
            return shot if (244, 246, 250) in colours and len(colours) > 8 else None
        shot = wh.wait_for("the launcher page in the new window", painted)
        shot.png(os.environ.get("VARNIC_UPDATE_SCREENSHOT") or os.path.join(self.home, "updated-window.png"))
        self.assertNotIn("cannot open its window", p.output())

        # It serves on a port of its own: the updating launcher held its port until then.
        new_url = wh.wait_for("the new copy's address", lambda: addresses()[1:])[0]
        self.assertNotEqual(new_url.split("/connect", 1)[0], base)
        status, _ = request("POST", "/connect/stop", secret=new_url.split("secret=", 1)[1],
                            base=new_url.split("/connect", 1)[0])
        self.assertEqual(status, 202)
        wh.wait_for("the new copy to end", lambda: not os.path.exists("/proc/%d" % pid)
                    or open("/proc/%d/stat" % pid).read().split()[2] == "Z")


class Bypass(unittest.TestCase):
    def test_a_large_body_is_relayed_in_bounded_memory(self):
        store = Store()
        p = h.Program().wait_started()
        try:
            before = h.proc_status(p.proc.pid, "VmRSS")
            status, _, body = p.request("GET", "/connect/bypass-cors-get-url?url=" +
                                        store.url("/zeros?n=%d" % (60 << 20)).replace("?", "%3F").replace("=", "%3D"),
                                        secret=True)
            self.assertEqual((status, len(body)), (200, 60 << 20))
            self.assertLess(h.proc_status(p.proc.pid, "VmRSS") - before, 16 << 10)
            with self.assertRaises(Exception):
                p.request("GET", "/connect/bypass-cors-get-url?url=" +
                          store.url("/zeros?n=%d" % (100 << 20)).replace("?", "%3F").replace("=", "%3D"), secret=True)
            h.wait_until(lambda: "Failed to forward response for GET" in p.log_text(), "the relay's failure in the log")
        finally:
            p.stop()
            store.stop()


if __name__ == "__main__":
    h.BINARY = sys.argv.pop(1)
    h.TRUST_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
