"""The launcher's own page in the real program's window on a virtual display: a deployment
imported by typing its address into the page's address field (a file chooser cannot be driven
here), then launched with the keyboard, every request of the page going through the window's
bound methods. The screen is read back to see the launcher page and then the application.

The deployment's platform and the file's address are tests/tools/fake_deployment.py; the
deployment file and the bundle are signed by tests/tools/make-fixtures with the build's
development trust root."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools")
sys.path.insert(0, os.path.join(HERE, "..", "..", "shell", "gtk"))
sys.path.insert(0, TOOLS)
sys.path.insert(0, os.path.join(HERE, ".."))
import launcher_harness as h  # noqa: E402
import xshot  # noqa: E402
from fake_deployment import FakeDeployment  # noqa: E402
from window_harness import Display, Program, wait_for  # noqa: E402

BINARY = h.BINARY = os.environ.get("VARNIC_BINARY", "")
TRUST = os.environ.get("VARNIC_TRUST_DIR", "")
LAUNCHER_BACKGROUND = (244, 246, 250)
# The colour of the page's primary buttons, such as the empty page's "Upload .dep file".
PRIMARY_BUTTON = (30, 111, 217)
# A dialog's line of a good outcome, and the test application's page.
OUTCOME_GREEN = (46, 139, 87)
APPLICATION_GREEN = (20, 160, 60)
TOKEN = "portal_4_2_1"


def fixtures(*args):
    subprocess.run([os.path.join(TOOLS, "make-fixtures"), *args], check=True, stdout=subprocess.DEVNULL)


class WindowPage(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="varnic-window-page-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.fake = FakeDeployment().start()
        self.addCleanup(self.fake.stop)
        self.display = Display()
        self.addCleanup(self.display.stop)

    def signed_files(self):
        work = os.path.join(self.home, "fixtures")
        chain = os.path.join(work, "chain")
        os.makedirs(work)
        fixtures("chain", os.path.join(TRUST, "root.pem"), os.path.join(TRUST, "root.key"), chain)
        config = os.path.join(work, "config.json")
        with open(config, "w") as f:
            json.dump({"applicationName": "portal", "deploymentName": "Acme Lab",
                       "logoAddress": self.fake.base_url + "/logo.svg", "baseURL": self.fake.base_url,
                       "registrationToken": "tok", "releases": [""], "passwordLength": 0,
                       "updateRepo": self.fake.base_url + "/versions.json"}, f)
        deployment = os.path.join(work, "acme.dep")
        fixtures("deployment", os.path.join(chain, "signer.key"), config, deployment,
                 os.path.join(chain, "signer.pem"), os.path.join(chain, "intermediate.pem"))
        app = os.path.join(work, "app")
        os.makedirs(app)
        with open(os.path.join(app, "index.html"), "w") as f:
            f.write("<!DOCTYPE html><title>%s</title><body style='background: rgb(20, 160, 60)'><p>%s</p>" % (
                TOKEN, TOKEN))
        bundle = os.path.join(work, TOKEN + ".szip")
        fixtures("bundle", os.path.join(TRUST, "root.key"), app, TOKEN, bundle)
        return deployment, bundle

    def request(self, base_url, secret, method, route, body=None):
        req = urllib.request.Request(base_url + route, data=body, method=method, headers={"Secret": secret})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def test_import_by_address_and_launch_in_the_window(self):
        deployment, bundle = self.signed_files()
        self.fake.set_routes({
            "/acme.dep": {"file": deployment},
            "/logo.svg": {"body": "<svg xmlns='http://www.w3.org/2000/svg'/>", "content_type": "image/svg+xml"},
            "/versions.json": {"body": json.dumps({"4.2.1": {"notes": []}}), "content_type": "application/json"},
            "/info/deployment": {"status": 404, "body": "none"},
        })
        # A first run without a display leaves the program's settings and the installed bundle in
        # its cache folder: its own update store is the fake too, so that nothing leaves the machine.
        first = h.Program(home=self.home).wait_started()
        try:
            status, _, body = first.request("PUT", "/connect/settings", json.dumps(
                {"connectUpdateBaseURL": self.fake.base_url + "/store"}).encode(), secret=True)
            self.assertEqual(status, 200, body)
            with open(bundle, "rb") as f:
                status, _, body = first.request("POST", "/connect/apps", f.read(), secret=True)
            self.assertEqual(status, 201, body)
        finally:
            first.stop()
        self.assertEqual(first.proc.returncode, 0)

        p = Program(BINARY, self.display, self.home, extra_env={"ASAN_OPTIONS": "detect_leaks=0"})
        self.addCleanup(p.stop)

        def started():
            lines = p.output().splitlines()
            base = [line[9:] for line in lines if line.startswith("BaseURL: ")]
            url = [line[5:] for line in lines if line.startswith("URL: ")]
            return base and url and (base[0], url[0].split("secret=", 1)[1])
        base_url, secret = wait_for("the program's address", started)
        window = wait_for("the main window", lambda: (self.display.windows(p.proc.pid) or [None])[0])

        wait_for("the empty launcher page on screen", lambda: empty_page_drawn(self.display, window))
        # The empty page's address field has the keyboard.
        self.display.activate(window)
        self.display.run("xdotool", "type", "--delay", "20", self.fake.base_url + "/acme.dep", check=True)
        self.display.keys("Return")

        def imported():
            status, body = self.request(base_url, secret, "GET", "/connect/deployments")
            return status == 200 and "Acme Lab" in body
        wait_for("the deployment in the launcher", imported)
        self.assertIn("/acme.dep", [r["path"] for r in self.fake.requests()])

        # Return launches once the launch button can launch and has the keyboard; until then a
        # key does nothing, so it is pressed again until the launch reaches the platform.
        def launched():
            self.display.activate(window)
            self.display.keys("Return")
            return wait_for_quietly(lambda: any(r["path"] == "/info/deployment" for r in self.fake.requests()), 10)
        wait_for("the launch", launched)

        def running():
            status, body = self.request(base_url, secret, "GET", "/connect/running")
            return status == 200 and json.loads(body or "null") and json.loads(body)
        state = wait_for("the running application", running)
        self.assertEqual(state["deployment"], "Acme Lab")
        self.assertEqual((state["version"]["maj"], state["version"]["min"], state["version"]["pat"]), (4, 2, 1))

        # The window now shows the application's page, served from its bundle.
        def application_page():
            colours = xshot.take(self.display.name, window).colours()
            return (20, 160, 60) in colours and LAUNCHER_BACKGROUND not in colours
        wait_for("the application's page in the window", application_page)

    def test_tab_and_return_behind_the_installing_dialog_do_nothing(self):
        # The platform's list offers the version, so it installs in its dialog; once it has
        # installed, Tab and Return go to the dialog's Close, not to "Launch Acme Lab" behind it.
        deployment, bundle = self.signed_files()
        self.fake.set_routes({
            "/acme.dep": {"file": deployment},
            "/logo.svg": {"body": "<svg xmlns='http://www.w3.org/2000/svg'/>", "content_type": "image/svg+xml"},
            "/versions.json": {"body": json.dumps({"4.2.1": {"notes": ["First"], "url": self.fake.base_url + "/b.szip"}}),
                               "content_type": "application/json"},
            "/b.szip": {"file": bundle, "headers": {"Access-Control-Allow-Origin": "*"}},
            "/info/deployment": {"status": 404, "body": "none"},
        })
        p = Program(BINARY, self.display, self.home, extra_env={"ASAN_OPTIONS": "detect_leaks=0"})
        self.addCleanup(p.stop)

        def started():
            lines = p.output().splitlines()
            base = [line[9:] for line in lines if line.startswith("BaseURL: ")]
            url = [line[5:] for line in lines if line.startswith("URL: ")]
            return base and url and (base[0], url[0].split("secret=", 1)[1])
        base_url, secret = wait_for("the program's address", started)
        window = wait_for("the main window", lambda: (self.display.windows(p.proc.pid) or [None])[0])
        wait_for("the empty launcher page on screen", lambda: empty_page_drawn(self.display, window))
        self.display.activate(window)
        self.display.run("xdotool", "type", "--delay", "20", self.fake.base_url + "/acme.dep", check=True)
        self.display.keys("Return")

        def installed():
            status, body = self.request(base_url, secret, "GET", "/connect/apps")
            return status == 200 and json.loads(body or "{}").get("portal")
        wait_for("the offered version installed", installed)
        # The dialog shows its outcome in green over the darkened page, whose own background is
        # then nowhere on the screen.
        def outcome_shown():
            colours = xshot.take(self.display.name, window).colours()
            return OUTCOME_GREEN in colours and LAUNCHER_BACKGROUND not in colours
        wait_for("the installing dialog's outcome", outcome_shown)

        self.display.activate(window)
        self.display.keys("Tab")
        self.display.keys("Return")

        # Closed: the launcher with its launch button (a launch would show its spinner instead,
        # then the application).
        def settled():
            shot = xshot.take(self.display.name, window)
            if APPLICATION_GREEN in shot.colours():
                return "launched"
            return empty_page_drawn(self.display, window, shot) and "closed"
        self.assertEqual(wait_for("the dialog closed or the application shown", settled), "closed")
        status, body = self.request(base_url, secret, "GET", "/connect/running")
        self.assertEqual((status, json.loads(body or "{}")), (200, {}))
        self.assertFalse(any(r["path"] == "/info/deployment" for r in self.fake.requests()))

        # With the dialog gone the keyboard is on the launch button again, and Return launches.
        def launched():
            self.display.activate(window)
            self.display.keys("Return")
            return wait_for_quietly(lambda: any(r["path"] == "/info/deployment" for r in self.fake.requests()), 10)
        wait_for("the launch", launched)

    def test_a_bundle_chosen_in_the_window_installs_through_the_hand_over(self):
        # The version manager's file button, reached with the keyboard as a user without a mouse
        # would, opens the window's chooser; the launcher reads the chosen bundle itself.
        _, bundle = self.signed_files()
        p = Program(BINARY, self.display, self.home, extra_env={"ASAN_OPTIONS": "detect_leaks=0"})
        self.addCleanup(p.stop)

        def started():
            lines = p.output().splitlines()
            base = [line[9:] for line in lines if line.startswith("BaseURL: ")]
            url = [line[5:] for line in lines if line.startswith("URL: ")]
            return base and url and (base[0], url[0].split("secret=", 1)[1])
        base_url, secret = wait_for("the program's address", started)
        window = wait_for("the main window", lambda: (self.display.windows(p.proc.pid) or [None])[0])

        wait_for("the empty launcher page on screen", lambda: empty_page_drawn(self.display, window))
        log = os.path.join(p.cache, "launcher.log")
        reached = []

        def open_chooser():
            self.display.activate(window)
            if not reached:
                # From the empty page's address field back over its file button and the toolbar's
                # last two buttons to "Manage versions"; the dialog's first button adds a version,
                # whose address field then has the keyboard, with the file button just before it.
                for _ in range(4):
                    self.display.keys("shift+Tab")
                self.display.keys("Return")
                self.display.keys("Return")
                self.display.keys("shift+Tab")
                reached.append(True)
            # The file button keeps the keyboard after its chooser closes.
            self.display.keys("Return")

        def answers():
            # The page hands each chosen file to the launcher, which names it in its log.
            try:
                with open(log, encoding="utf-8", errors="replace") as f:
                    text = f.read()
            except FileNotFoundError:
                return []
            return re.findall(r"POST /connect/apps reads the chosen file (.*) \(\d+ bytes\)", text)

        self.display.choose_file(p.proc.pid, window, bundle, open_chooser, answers)

        def installed():
            status, body = self.request(base_url, secret, "GET", "/connect/apps")
            return status == 200 and json.loads(body or "{}")
        apps = wait_for("the installed bundle", installed)
        self.assertEqual({name: [(v["maj"], v["min"], v["pat"]) for v in versions] for name, versions in apps.items()},
                         {"portal": [(4, 2, 1)]})
        with open(log, encoding="utf-8", errors="replace") as f:
            self.assertIn("POST /connect/apps reads the chosen file %s (%d bytes)" % (
                os.path.basename(bundle), os.path.getsize(bundle)), f.read())


def empty_page_drawn(display, window, shot=None):
    """Whether the window shows the empty launcher page: its file button is drawn, which it is
    only once the deployment list has answered (before, a small spinner shows). With one
    deployment, the same tells its launch button drawn, with no dialog over it."""
    shot = shot or xshot.take(display.name, window)
    blue = sum(1 for y in range(0, shot.height, 2) for x in range(0, shot.width, 2) if shot.pixel(x, y) == PRIMARY_BUTTON)
    return LAUNCHER_BACKGROUND in shot.colours() and blue >= 200


def wait_for_quietly(check, timeout):
    try:
        return wait_for("", check, timeout)
    except AssertionError:
        return False


if __name__ == "__main__":
    unittest.main()
