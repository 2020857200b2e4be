"""The running program launches an installed application behind its application server: the
launch routes and their refusals, the bundle's files with their headers, "/config.js", the
window's geometry, the bound methods of the window bridge and platform application updates.
Bundles and deployment files are signed with openssl by the build's development trust root;
the deployment's platform and update store is tests/tools/fake_deployment.py on loopback."""
import base64
import http.client
import json
import os
import shutil
import socket
import sqlite3
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import launcher_harness as h  # noqa: E402
from fake_deployment import FakeDeployment  # noqa: E402

INDEX, LAUNCH, VERSION = h.INDEX, h.LAUNCH, h.VERSION
DEFAULT_CHILD = ["'self'", "blob:", "https://accounts.google.com", "https://www.zandmark.com",
                 "https://challenges.cloudflare.com", "https://player.vimeo.com"]


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def directives(header):
    out = {}
    for part in header.split("; "):
        words = part.split(" ")
        out[words[0]] = words[1:]
    return out


class LaunchFlow(unittest.TestCase):
    """One program through a whole launch, its refusals, a stop and updates."""

    @classmethod
    def setUpClass(cls):
        cls.fx = h.Fixtures()
        cls.fake = FakeDeployment().start()
        cls.p = h.Program().wait_started()
        cls.bundle = cls.fx.bundle("portal_4_2_1_rc2", {
            "index.html": INDEX, "app.js": b"console.log('portal');", "css/site.css": b"body{}"})
        cls.config = h.config_for("Acme Lab", cls.fake.base_url, updateRepo=cls.fake.base_url + "/manifest.json",
                                extra={"n": 1.50, "big": 1e21, "small": 1e-7, "html": "<b>&</b>", "sep": "\u2028"})
        cls.install(cls.bundle, cls.fx.deployment(cls.config))
        cls.rdp_path = None
        cls.rdp_made = None

    @classmethod
    def tearDownClass(cls):
        cls.p.stop()
        cls.fake.stop()
        cls.fx.close()
        shutil.rmtree(cls.p.home, ignore_errors=True)

    @classmethod
    def install(cls, bundle=None, deployment=None):
        if bundle is not None:
            status, _, body = cls.p.request("POST", "/connect/apps", bundle, secret=True)
            assert status == 201, (status, body)
        if deployment is not None:
            status, _, body = cls.p.request("POST", "/connect/deployments", deployment, secret=True)
            assert status in (200, 201), (status, body)

    def setUp(self):
        # Each test starts with nothing running, whatever the one before left.
        self.stop_app()

    # --- helpers ---

    def get(self, path, method="GET", body=None, secret=True):
        """One request with every header value kept."""
        conn = http.client.HTTPConnection("127.0.0.1", int(self.p.base_url.rsplit(":", 1)[1]), timeout=60)
        headers = {"Secret": self.p.secret} if secret else {}
        conn.request(method, path, body=body, headers=headers)
        r = conn.getresponse()
        data = r.read()
        all_headers = {}
        for k, v in r.getheaders():
            all_headers.setdefault(k.lower(), []).append(v)
        conn.close()
        return r.status, all_headers, data

    def launch(self, request=None, body=None):
        raw = body if body is not None else json.dumps(request or LAUNCH).encode()
        return self.get("/connect/running", "POST", raw)

    def stop_app(self):
        return self.get("/connect/running", "DELETE")

    def call(self, method, *args):
        answer = self.p.control({"cmd": "call", "method": method, "args": list(args)}, timeout=120)
        self.assertTrue(answer["ok"], answer)
        return answer["result"]

    def trace(self):
        with open(os.path.join(self.p.cache, "shell-trace.jsonl")) as f:
            return [json.loads(line) for line in f if line.strip()]

    def window_calls(self, since):
        keep = ("set_position", "set_size", "centre", "reload")
        return [(t["method"], t.get("args") or None) for t in self.trace()[since:] if t["method"] in keep]

    def platform_answers(self, status=200, body="{}", delay=0):
        self.fake.set_routes({"/info/deployment": {"status": status, "body": body, "delay": delay}})

    def stdout_since(self, mark):
        return self.p.stdout_lines()[mark:]

    # --- the flow ---

    def test_1_launch_serve_describe_stop(self):
        self.assertEqual(self.get("/connect/running")[::2], (200, b"{}"))
        self.assertEqual(self.stop_app()[::2], (412, b"No running application to stop.\n"))

        self.platform_answers(body=json.dumps({
            "prioritize": ["passwordLength"], "passwordLength": 14,
            "xssHeaders": {"img-src": ["https://cdn.platform.example"], "script-src": ["https://evil.example"]},
            "updateURL": self.fake.base_url + "/manifest-from-platform.json"}))
        mark = len(self.trace())
        out = len(self.p.stdout_lines())
        status, _, body = self.launch()
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {"application": "portal", "deployment": "Acme Lab",
                                            "logoURL": "https://acme.example/logo.png", "version": VERSION,
                                            "address": self.p.base_url})
        self.assertEqual(body, json.dumps(json.loads(body), separators=(",", ":")).encode())
        platform_requests = [r for r in self.fake.requests() if r["path"] == "/info/deployment"]
        self.assertEqual(platform_requests[-1]["query"], "token=tok+en%2F%26%3D")
        self.assertIn("Deployment configuration obtained successfully.", self.stdout_since(out))
        # No saved geometry: centred, then the application's size. Without a window the
        # application is no page of the window's, so nothing is reloaded.
        self.assertEqual(self.window_calls(mark), [("centre", None), ("set_size", [1040, 912])])

        # The bundle's start page, with the policy built from the merged configuration.
        status, headers, page = self.get("/", secret=False)
        self.assertEqual((status, page), (200, INDEX))
        self.assertEqual(headers["content-type"], ["text/html; charset=utf-8"])
        self.assertEqual(headers["cache-control"], ["no-cache", "no-store", "must-revalidate"])
        self.assertEqual(len(headers["content-security-policy"]), 1)
        csp = directives(headers["content-security-policy"][0])
        base = self.fake.base_url + "/"
        self.assertEqual(csp["connect-src"], ["'self'", "blob:", base, "ws" + base[4:], "wss://vm.acme.example"])
        self.assertEqual(set(csp["img-src"][:3]), {"'self'", "data:", "blob:"})
        self.assertEqual(set(csp["img-src"][3:]),
                         {"https://img.acme.example", "https://cdn.platform.example", base})
        self.assertEqual(csp["script-src"], ["'self'", "'unsafe-eval'", "'unsafe-inline'"])
        self.assertEqual(csp["child-src"], DEFAULT_CHILD + [self.p.base_url])
        self.assertEqual(csp["frame-src"], csp["child-src"])
        self.assertEqual(len(csp), 12)

        status, headers, script = self.get("/config.js", secret=False)
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], ["application/javascript; charset=utf-8"])
        self.assertEqual(headers["content-length"], [str(len(script))])
        expected = ('var settings = {"appName":"Acme Lab","applicationName":"portal","baseURL":"%s",'
                    '"baseUrl":"%s","connectVersion":"4.0.16","deploymentName":"Acme Lab",'
                    '"externalServers":{"vm":["wss://vm.acme.example"]},'
                    '"extra":{"big":1e+21,"html":"\\u003cb\\u003e\\u0026\\u003c/b\\u003e","n":1.5,'
                    '"sep":"\\u2028","small":1e-7},'
                    '"logoAddress":"https://acme.example/logo.png","passwordLength":0,"regToken":"tok en/\\u0026=",'
                    '"registrationToken":"tok en/\\u0026=","releases":["rc"],'
                    '"updateRepo":"%s/manifest.json","webview":false,'
                    '"xssHeaders":{"img-src":["https://img.acme.example"]}};'
                    % (self.fake.base_url, self.fake.base_url, self.fake.base_url))
        self.assertEqual(script.decode(), expected)
        self.assertNotIn("tok en", self.p.log_text())

        status, headers, js = self.get("/app.js", secret=False)
        self.assertEqual((status, js), (200, b"console.log('portal');"))
        self.assertEqual(headers["content-type"], ["text/javascript; charset=utf-8"])
        self.assertEqual(self.get("/css/site.css", secret=False)[1]["content-type"], ["text/css; charset=utf-8"])
        self.assertEqual(self.get("/nothing.js", secret=False)[0], 404)
        self.assertEqual(self.get("/proxy/vm/setup", "POST", b"{}", secret=False)[0], 400)

        status, _, body = self.get("/connect/running")
        self.assertEqual((status, json.loads(body)), (200, {
            "application": "portal", "deployment": "Acme Lab", "logoURL": "https://acme.example/logo.png",
            "version": VERSION, "address": self.p.base_url}))

        # A second launch is refused, after the geometry step.
        mark = len(self.trace())
        self.assertEqual(self.launch()[::2], (409, b"Application already running."))
        self.assertEqual(self.window_calls(mark), [("centre", None), ("set_size", [1040, 912])])

        # The bridge while the application runs.
        reply = self.call("Http", "GET", "/connect/os")
        self.assertEqual((reply["body"], reply["status"]), ("darwin", 0))
        self.assertEqual(sorted(reply["Header"]), ["Access-Control-Allow-Headers", "Access-Control-Allow-Methods",
                                                   "Access-Control-Allow-Origin"])
        reply = self.call("HttpBinary", "POST", "/connect/apps", "ab+c")
        self.assertEqual(reply["status"], 500)
        self.assertTrue(reply["body"].startswith("Request body not base64 encoded: "), reply)
        self.assertIsNone(reply["Header"])
        reply = self.call("Http", "GET", "/")
        self.assertEqual(reply["body"].encode(), INDEX)
        self.assertEqual(reply["Header"]["Cache-Control"], ["no-cache", "no-store", "must-revalidate"])
        self.assertEqual(self.call("Connect"), "No VM server found")

        mark = len(self.trace())
        type(self).rdp_made = time.time()
        self.assertEqual(self.call("StartRDP", "full address:s:10.1.2.3:3389\n"), "")
        opened = [t for t in self.trace()[mark:] if t["method"] == "open_file"]
        self.assertEqual(len(opened), 1)
        path = opened[0]["args"][0]
        type(self).rdp_path = path
        self.assertRegex(os.path.basename(path), r"^Varnic-.+\.rdp$")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(path) as f:
            self.assertEqual(f.read(), "full address:s:10.1.2.3:3389\n")

        # Stop: the geometry is saved, the launcher front end is back.
        mark = len(self.trace())
        self.assertEqual(self.stop_app()[::2], (200, b"Successfully shut down application!"))
        calls = [t["method"] for t in self.trace()[mark:]]
        self.assertIn("position", calls)
        self.assertIn("size", calls)
        self.assertEqual(self.stop_app()[::2], (412, b"No running application to stop.\n"))
        status, _, page = self.get("/", secret=False)
        self.assertEqual(status, 200)
        self.assertIn(b"Varnic Connect", page)
        self.assertEqual(self.call("Connect"), "No running VM server found")
        window = sqlite3.connect(os.path.join(self.p.cache, "cache.db"), timeout=60).execute(
            "SELECT x, y, w, h FROM appWindow").fetchall()
        self.assertEqual(window, [(440, 84, 1040, 912)])

        # StopApp with nothing running still shrinks, reloads and centres the window.
        mark = len(self.trace())
        self.assertIsNone(self.call("StopApp"))
        self.assertEqual(self.window_calls(mark), [("set_size", [520, 456]), ("reload", None), ("centre", None)])

        # The saved geometry is acceptable now, so the next launch restores it.
        self.platform_answers(status=404)
        mark = len(self.trace())
        self.assertEqual(self.launch()[0], 200)
        self.assertEqual(self.window_calls(mark)[:2], [("set_position", [440, 84]), ("set_size", [1040, 912])])
        # The platform's update address was stored for the deployment at the first launch.
        updt = sqlite3.connect(os.path.join(self.p.cache, "cache.db"), timeout=60).execute(
            "SELECT updt FROM deps WHERE name = 'Acme Lab'").fetchall()
        self.assertEqual(updt, [(self.fake.base_url + "/manifest-from-platform.json",)])
        self.assertEqual(self.stop_app()[0], 200)

    def test_2_refusals_and_platform_answers(self):
        self.assertEqual(self.launch(body=b"{not json")[0], 400)
        status, _, body = self.launch(body=b"[1]")
        self.assertEqual(status, 400)
        self.assertTrue(body.startswith(b"Bad request (") and body.endswith(b")."), body)
        self.assertEqual(self.launch({**LAUNCH, "deployment": "Nobody"})[::2],
                         (404, b"The deployment you specified was not found. Try reinstalling it."))
        self.assertIsNone(self.call("StopApp"))  # the launcher's own size, 520 by 456
        mark = len(self.trace())
        self.assertEqual(self.launch({**LAUNCH, "version": {"maj": 9, "min": 9, "pat": 9}})[::2],
                         (404, b"The requested application is either missing or obstructed. Please reinstall."))
        # A launch that failed gives the window the launcher's place and size back.
        calls = self.window_calls(mark)
        self.assertEqual(calls[-1], ("set_size", [520, 456]), calls)
        self.assertEqual(calls[-2][0], "set_position", calls)

        # A bundle changed after install, then removed.
        self.install(self.fx.bundle("portal_4_2_2", {"index.html": b"two"}))
        file_no = sqlite3.connect(os.path.join(self.p.cache, "cache.db"), timeout=60).execute(
            "SELECT file FROM apps WHERE vmaj = 4 AND vmin = 2 AND vpat = 2").fetchone()[0]
        path = os.path.join(self.p.cache, "%d.szip" % file_no)
        with open(path, "r+b") as f:
            f.seek(-30, os.SEEK_END)
            byte = f.read(1)
            f.seek(-30, os.SEEK_END)
            f.write(bytes([byte[0] ^ 0xFF]))
        v422 = {"maj": 4, "min": 2, "pat": 2}
        self.assertEqual(self.launch({**LAUNCH, "version": v422})[::2],
                         (401, b"Application has been tampered with. Please reinstall."))
        os.remove(path)
        self.assertEqual(self.launch({**LAUNCH, "version": v422})[::2],
                         (404, b"The requested application is either missing or obstructed. Please reinstall."))
        self.assertEqual(self.get("/connect/running")[::2], (200, b"{}"))
        status, _, _ = self.get("/connect/apps", "DELETE", json.dumps({"name": "portal", "version": v422}).encode())
        self.assertEqual(status, 200)

        # The platform's configuration is optional.
        offline = h.config_for("Offline", "http://127.0.0.1:%d" % closed_port())
        self.install(deployment=self.fx.deployment(offline))
        # The registration token is not sent in the clear to another machine.
        self.install(deployment=self.fx.deployment(h.config_for("Plain", "http://platform.example")))
        cases = [
            ("Offline", None, "Deployment Configuration endpoint does not exist in the current backend. (", False),
            ("Plain", None, "Deployment Configuration endpoint does not exist in the current backend. (refusing to "
             "send the registration token over plain http to platform.example).", False),
            ("Acme Lab", (404, "nope"), "Deployment Configuration Request failed with code: 404 Not Found", False),
            ("Acme Lab", (200, "this is not json"), "Deployment configuration obtained successfully.", True),
        ]
        for deployment, answer, printed, merged in cases:
            with self.subTest(deployment=deployment, answer=answer):
                if answer:
                    self.platform_answers(*answer)
                out = len(self.p.stdout_lines())
                status, _, body = self.launch({**LAUNCH, "deployment": deployment})
                self.assertEqual(status, 200, body)
                lines = self.stdout_since(out)
                self.assertTrue(any(l.startswith(printed) for l in lines), lines)
                self.assertEqual("Using local deployment configuration." in lines, not merged)
                csp = directives(self.get("/", secret=False)[1]["content-security-policy"][0])
                self.assertEqual("wss://vm.acme.example" in csp["connect-src"], merged)
                self.assertIn("https://img.acme.example", csp["img-src"])
                script = self.get("/config.js", secret=False)[2]
                self.assertIn(b'"webview":false', script)
                self.assertIn(('"appName":"%s"' % deployment).encode(), script)
                self.assertEqual(self.stop_app()[0], 200)

        # Two launches at once: exactly one runs.
        self.platform_answers(body="{}", delay=1)
        results = []
        threads = [threading.Thread(target=lambda: results.append(self.launch()[0])) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(results), [200, 409])
        self.assertEqual(self.stop_app()[0], 200)
        self.platform_answers()

    def test_3_updates_from_the_manifest(self):
        # Launch once so that the deployment's update repository is known.
        self.fake.set_routes({"/info/deployment": {"status": 404, "body": ""}})
        self.assertEqual(self.launch()[0], 200)
        self.assertEqual(self.stop_app()[0], 200)
        base = self.fake.base_url
        bundles = {
            "4.2.2-rc1": self.fx.bundle("portal_4_2_2_rc1", {"index.html": b"a"}),
            "4.3.0": self.fx.bundle("portal_4_3_0", {"index.html": b"b"}),
            "4.2.0": self.fx.bundle("portal_4_2_0", {"index.html": b"c"}),
            "4.2.1-rc2": self.fx.bundle("portal_4_2_1_rc2", {"index.html": b"d"}),
            "5.0.0": self.fx.bundle("portal_5_0_0", {"index.html": b"e"}, key=self.fx.foreign_key),
        }
        routes = {"/b/" + k: {"body_b64": base64.b64encode(v).decode()} for k, v in bundles.items()}
        manifest = {k: {"url": base + "/b/" + k, "notes": ["n"]} for k in bundles}
        # The update address the platform gave is now the deployment's.
        routes["/manifest-from-platform.json"] = {"body": json.dumps(manifest)}
        self.fake.set_routes(routes)
        count = len(self.fake.requests())
        log_mark = len(self.p.log_text())
        self.assertIsNone(self.call("CheckForUpdatesAndInstall"))
        asked = [r["path"] for r in self.fake.requests()[count:]]
        self.assertEqual(asked[0], "/manifest-from-platform.json")
        self.assertEqual(sorted(asked[1:]), ["/b/4.2.2-rc1", "/b/4.3.0", "/b/5.0.0"])
        apps = json.loads(self.get("/connect/apps")[2])
        self.assertEqual(sorted((v["maj"], v["min"], v["pat"], v.get("rel", "")) for v in apps["portal"]),
                         [(4, 2, 1, "rc2"), (4, 2, 2, "rc1"), (4, 3, 0, "")])
        log = self.p.log_text()[log_mark:]
        self.assertEqual(log.count("bytes of application data."), 3)
        rows = sqlite3.connect(os.path.join(self.p.cache, "cache.db"), timeout=60).execute(
            "SELECT file FROM apps").fetchall()
        files = sorted(f for f in os.listdir(self.p.cache) if f.endswith(".szip") or ".szip" in f)
        self.assertEqual(files, sorted("%d.szip" % r[0] for r in rows))

        # A manifest that is not an object ends the call at once.
        self.fake.set_routes({"/manifest-from-platform.json": {"body": json.dumps([manifest])}})
        count = len(self.fake.requests())
        self.assertIsNone(self.call("CheckForUpdatesAndInstall"))
        self.assertEqual([r["path"] for r in self.fake.requests()[count:]], ["/manifest-from-platform.json"])
        self.assertIn("Error: json: cannot unmarshal array", self.p.log_text())

    def test_4_rdp_file_is_removed_after_30_seconds(self):
        if self.rdp_path is None:
            self.skipTest("no remote-desktop file was made")
        remaining = 31 - (time.time() - self.rdp_made)
        if remaining > 0:
            time.sleep(remaining)
        self.assertFalse(os.path.exists(self.rdp_path))


if __name__ == "__main__":
    h.BINARY = sys.argv.pop(1)
    h.TRUST_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
