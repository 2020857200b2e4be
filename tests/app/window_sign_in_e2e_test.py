"""A storage-account sign-in started by the application. In the window, the provider returns to
the program through the system browser, whose pages are of another origin than the window's,
and the application still hears the completion on its own broadcast channel "Varnic-creds"; in
a browser, the completion page in another tab of the application's origin tells it. The window
is the program's on a virtual display of the test's own (tests/shell/gtk/window_harness.py),
whose system browser is a stand-in on PATH that notes the address it is given, which the test
then visits as the browser would; the browser is headless Chromium (browser_sign_in.mjs). The
provider is the fake OAuth server over TLS with the Dropbox API fake, as in
accounts_e2e_test.py."""
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "tools")
sys.path.insert(0, HERE)
sys.path.insert(0, TOOLS)
sys.path.insert(0, os.path.join(HERE, "..", "shell", "gtk"))
import accounts_harness as accounts  # noqa: E402
import launcher_harness as h  # noqa: E402
import window_harness as wh  # noqa: E402
from fake_deployment import FakeDeployment  # noqa: E402

# The application: what it hears on the channel, numbered, and the outcome of its sign-in start
# reach the program as requests of its own origin, whose request lines the program prints.
APP = b"""<!DOCTYPE html><html><head><meta charset="utf-8"><title>Portal</title></head>
<body>portal<script>
window.heard = [];
const channel = new BroadcastChannel("Varnic-creds");
channel.onmessage = (e) => {
  window.heard.push(e.data);
  fetch("/heard/" + window.heard.length + "/" + encodeURIComponent(String(e.data)));
};
window.listening = true;
if (window.varnic) varnic.StartOAuth("dropbox").then((r) => fetch(r === "" ? "/started" : "/not-started"));
</script></body></html>"""


class SignIn(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="varnic-window-sign-in-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        pki = os.path.join(self.dir, "pki")
        subprocess.run([os.path.join(TOOLS, "test-ca"), pki], check=True)
        self.tls = ssl.create_default_context(cafile=os.path.join(pki, "ca.pem"))
        self.oauth = h.fake("fake_oauth.py", "--tls-cert", os.path.join(pki, "server.pem"),
                                   "--tls-key", os.path.join(pki, "server.key"),
                                   "--client-id", accounts.CLIENT_ID, "--client-secret", accounts.CLIENT_SECRET)
        self.addCleanup(self.oauth.stop)
        self.dropbox = h.fake("fake_dropbox.py")
        self.addCleanup(self.dropbox.stop)
        self.deployment = FakeDeployment().start()
        self.addCleanup(self.deployment.stop)
        self.deployment.set_routes({"/info/deployment": {"status": 404, "body": ""}})
        self.fx = h.Fixtures()
        self.addCleanup(self.fx.close)

        self.home = os.path.join(self.dir, "home")
        cache = os.path.join(self.home, ".cache", "com.zandmark", "Varnic Connect")
        dropbox = "http://127.0.0.1:%d/2/" % self.dropbox.port
        roots = {p: {} for p in accounts.PROVIDERS}
        roots["dropbox"] = {"api": dropbox, "content": dropbox}
        accounts.write_settings(cache, os.path.join(pki, "ca.pem"), self.oauth.port, roots)
        self.opened = os.path.join(self.dir, "opened.txt")
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$1" >> "$VARNIC_OPENED"\n')
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        self.path = bin_dir + os.pathsep + os.environ.get("PATH", "")

    def start_in_the_window(self):
        self.display = wh.Display()
        self.addCleanup(self.display.stop)
        self.p = wh.Program(h.BINARY, self.display, self.home, extra_env={"PATH": self.path,
                                                                           "VARNIC_OPENED": self.opened})
        self.addCleanup(self.p.stop)
        url = wh.wait_for("the program's address",
                          lambda: [l[5:] for l in self.p.output().splitlines() if l.startswith("URL: ")])[0]
        self.port = int(urllib.parse.urlsplit(url).port)
        self.secret = url.split("secret=", 1)[1]
        wh.wait_for("the main window", lambda: self.display.windows(self.p.proc.pid))
        self.output = self.p.output

    def start_without_a_window(self):
        p = h.Program(home=self.home).wait_started()
        self.addCleanup(p.stop)
        self.port, self.secret = p.port, p.secret
        self.output = lambda: "\n".join(p.stdout_lines()) + p.stderr_text()

    def launch(self):
        status, _, body = self.call("POST", "/connect/apps", self.fx.bundle("portal_4_2_1_rc2", {"index.html": APP}),
                                    secret=True)
        self.assertEqual(status, 201, body)
        config = h.config_for("Acme Lab", self.deployment.base_url)
        status, _, body = self.call("POST", "/connect/deployments", self.fx.deployment(config), secret=True)
        self.assertIn(status, (200, 201), body)
        status, _, body = self.call("POST", "/connect/running", h.LAUNCH, secret=True)
        self.assertEqual(status, 200, body)

    def next_token(self):
        """The token the provider gives next: the one the Dropbox fake accepts."""
        h.raw_call(self.oauth.port, "POST", "/_test/next-token", b"tok", tls=self.tls)

    def accounts(self):
        status, _, body = self.call("GET", "/proxy/oauth")
        self.assertEqual(status, 200, body)
        return [a["provider"] for a in json.loads(body)]

    def call(self, method, path, body=None, host=None, secret=False):
        headers = {"Secret": self.secret} if secret else {}
        if isinstance(body, dict):
            headers["Content-Type"] = "application/json"
        return h.raw_call(self.port, method, path, body, headers, host)

    def opened_lines(self):
        try:
            with open(self.opened) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def lines(self, prefix):
        return [l for l in self.output().splitlines() if prefix in l]

    def test_the_application_in_the_window_hears_the_completion(self):
        self.start_in_the_window()
        self.launch()

        # The application, now the window's page, started the sign-in in the system browser.
        wh.wait_for("the sign-in start", lambda: self.lines("/started") or self.lines("/not-started"))
        self.assertFalse(self.lines("/not-started"), self.output()[-4000:])
        # The opener runs as a process of its own: its line may land after the log's.
        authorize = urllib.parse.urlsplit(wh.wait_for("the browser opener's line", self.opened_lines)[-1])
        self.assertEqual(authorize.netloc, "127.0.0.1:%d" % self.oauth.port)
        status, headers, _ = h.raw_call(self.oauth.port, "GET", authorize.path + "?" + authorize.query,
                                               tls=self.tls)
        self.assertEqual(status, 302)
        back = urllib.parse.urlsplit(headers["location"])
        self.assertEqual((back.netloc, back.path), ("127.0.0.1:%d" % self.port, "/proxy/oauth/dropbox/accesstoken"))

        # A return whose state is not the pending one completes nothing; the browser's return
        # completes the sign-in and shows the completion page there.
        stale = dict(urllib.parse.parse_qsl(back.query), state="stale")
        status, _, body = self.call("GET", back.path + "?" + urllib.parse.urlencode(stale))
        self.assertEqual((status, json.loads(body)["message"]), (500, "CORS Failed"))
        self.next_token()
        status, headers, body = self.call("GET", back.path + "?" + back.query)
        self.assertEqual(status, 200, body)
        self.assertIn(b"Varnic-creds", body)

        # The application in the window hears it once, as the completion page says it.
        heard = wh.wait_for("the application to hear the completion", lambda: self.lines("/heard/"))
        self.assertIn("/heard/1/auth-complete", heard[0])
        self.assertEqual(self.accounts(), ["dropbox"])
        self.assertFalse(self.lines("/heard/2"), heard)

    def test_the_application_in_a_browser_hears_the_completion_page(self):
        self.start_without_a_window()
        self.launch()
        self.next_token()
        base = "http://127.0.0.1:%d" % self.port
        heard = subprocess.run(["node", os.path.join(HERE, "browser_sign_in.mjs"), base, "dropbox"],
                               capture_output=True, text=True, timeout=300)
        self.assertEqual(heard.returncode, 0, heard.stderr)
        self.assertEqual(json.loads(heard.stdout.splitlines()[-1])[0], "auth-complete", heard.stdout)
        self.assertEqual(self.accounts(), ["dropbox"])


if __name__ == "__main__":
    h.BINARY = sys.argv.pop(1)
    h.TRUST_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
