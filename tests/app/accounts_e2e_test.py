"""The running program's storage accounts: a launched application signs in to the four cloud
providers through a fake OAuth provider (tests/tools/fake_oauth.py over TLS, trusted through
"storage-providers.json") whose accounts live in the providers' API fakes, connects SFTP
accounts on a throwaway sshd (tests/tools/test-sshd) whose host key the program's home trusts,
asks the fake platform (tests/tools/fake_platform.py) before a read-write SFTP account, and
mounts account drives. The program runs with HOME in a temporary folder."""
import http.client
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
import launch_e2e_test as launch  # noqa: E402
import launcher_harness as h  # noqa: E402
from fake_deployment import FakeDeployment  # noqa: E402

LAUNCH = launch.LAUNCH
CLIENT_ID, CLIENT_SECRET = "varnic-test-client", "varnic-test-secret"
PROVIDERS = ("dropbox", "googledrive", "onedrive", "box")


class Helper:
    """A loopback server started for the test: it prints "PORT <n>" (or "SKIP <why>") first and
    stops when its input closes or on SIGTERM."""

    def __init__(self, *cmd):
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        self.skip = line[5:].strip() if line.startswith("SKIP ") else None
        if self.skip is None:
            assert line.startswith("PORT "), line
            self.port = int(line.split()[1])

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def fake(name, *args):
    return Helper(sys.executable, os.path.join(TOOLS, name), *args)


def raw_call(port, method, path, body=None, headers=None, host=None, tls=None):
    if tls is None:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    else:
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=60, context=tls)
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


def write_settings(cache, ca_pem, oauth_port, roots, without_client=()):
    os.makedirs(cache, exist_ok=True)
    with open(ca_pem) as f:
        settings = {"trustedRootsPEM": f.read()}
    for provider in PROVIDERS:
        entry = {"authURL": "https://127.0.0.1:%d/authorize" % oauth_port,
                 "tokenURL": "https://127.0.0.1:%d/token" % oauth_port, "apiRoots": roots[provider]}
        if provider not in without_client:
            entry.update(clientID=CLIENT_ID, clientSecret=CLIENT_SECRET)
        settings[provider] = entry
    path = os.path.join(cache, "storage-providers.json")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(settings, f)


class Accounts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="varnic-accounts-e2e-")
        cls.pki = os.path.join(cls.dir, "pki")
        subprocess.run([os.path.join(TOOLS, "test-ca"), cls.pki], check=True)
        cls.tls = ssl.create_default_context(cafile=os.path.join(cls.pki, "ca.pem"))
        cls.oauth = fake("fake_oauth.py", "--tls-cert", os.path.join(cls.pki, "server.pem"),
                         "--tls-key", os.path.join(cls.pki, "server.key"),
                         "--client-id", CLIENT_ID, "--client-secret", CLIENT_SECRET)
        cls.apis = {"dropbox": fake("fake_dropbox.py"), "googledrive": fake("fake_gdrive.py"),
                    "onedrive": fake("fake_graph.py"), "box": fake("fake_box.py")}
        origin = {k: "http://127.0.0.1:%d" % v.port for k, v in cls.apis.items()}
        cls.roots = {"dropbox": {"api": origin["dropbox"] + "/2/", "content": origin["dropbox"] + "/2/"},
                     "googledrive": {"api": origin["googledrive"] + "/drive/v3/"},
                     "onedrive": {"graph": origin["onedrive"] + "/v1.0/"},
                     "box": {"api": origin["box"]}}
        cls.platform = fake("fake_platform.py", "--tls-cert", os.path.join(cls.pki, "server.pem"),
                            "--tls-key", os.path.join(cls.pki, "server.key"))
        cls.sshd_dir = os.path.join(cls.dir, "sshd")
        cls.sshd = Helper(os.path.join(TOOLS, "test-sshd"), cls.sshd_dir)
        cls.fx = launch.Fixtures()
        cls.deployment = FakeDeployment().start()
        cls.deployment.set_routes({"/info/deployment": {"status": 404, "body": ""}})
        home = tempfile.mkdtemp(prefix="varnic-home-")
        cache = os.path.join(home, ".cache", "com.zandmark", "Varnic Connect")
        write_settings(cache, os.path.join(cls.pki, "ca.pem"), cls.oauth.port, cls.roots)
        cls.p = h.Program(home=home, prefix=cls.trusting_test_ca()).wait_started()
        cls.install(cls.p)

    @classmethod
    def trusting_test_ca(cls):
        """A command that runs the program in a private mount namespace whose system roots also
        hold the test CA, so that the platform it asks before a read-write SFTP account can be
        the fake on loopback; none where no namespace can be made (those steps then skip)."""
        system = "/etc/ssl/certs/ca-certificates.crt"
        probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True)
        cls.platform_trusted = probe.returncode == 0 and os.path.exists(system)
        if not cls.platform_trusted:
            return ()
        bundle = os.path.join(cls.dir, "roots.pem")
        with open(system) as a, open(os.path.join(cls.pki, "ca.pem")) as b, open(bundle, "w") as out:
            out.write(a.read() + "\n" + b.read())
        return ("unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                'mount --bind "$0" %s && exec "$@"' % system, bundle)

    @classmethod
    def install(cls, p):
        bundle = cls.fx.bundle("portal_4_2_1_rc2", {"index.html": b"portal"})
        config = launch.config_for("Acme Lab", cls.deployment.base_url)
        status, _, body = p.request("POST", "/connect/apps", bundle, secret=True)
        assert status == 201, (status, body)
        status, _, body = p.request("POST", "/connect/deployments", cls.fx.deployment(config), secret=True)
        assert status in (200, 201), (status, body)
        status, _, body = raw_call(p.port, "POST", "/connect/running", LAUNCH,
                                   {"Secret": p.secret, "Content-Type": "application/json"})
        assert status == 200, (status, body)

    @classmethod
    def tearDownClass(cls):
        cls.p.stop()
        for helper in [cls.oauth, cls.platform, cls.sshd, *cls.apis.values()]:
            helper.stop()
        cls.deployment.stop()
        cls.fx.close()
        shutil.rmtree(cls.p.home, ignore_errors=True)
        shutil.rmtree(cls.dir, ignore_errors=True)

    # --- helpers ---

    def call(self, method, path, body=None, headers=None, host=None):
        headers = dict(headers or {})
        if body is not None:
            headers.setdefault("Content-Type", "application/json")
        return raw_call(self.p.port, method, path, body, headers, host)

    def accounts(self):
        status, _, body = self.call("GET", "/proxy/oauth")
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def oauth_call(self, method, path, body=None):
        return raw_call(self.oauth.port, method, path, body, tls=self.tls)

    def exchanges(self):
        return json.loads(self.oauth_call("GET", "/_test/exchanges")[2])["count"]

    def start_sign_in(self, provider):
        """The program's redirect and the provider's answer to it: the return address."""
        status, headers, body = self.call("GET", "/proxy/oauth/" + provider)
        self.assertEqual(status, 307, body)
        authorize = urllib.parse.urlsplit(headers["location"])
        self.assertEqual((authorize.scheme, authorize.netloc, authorize.path),
                         ("https", "127.0.0.1:%d" % self.oauth.port, "/authorize"))
        query = urllib.parse.parse_qs(authorize.query)
        redirect = "http://%s:%d/proxy/oauth/%s/accesstoken" % (
            "localhost" if provider == "onedrive" else "127.0.0.1", self.p.port, provider)
        self.assertEqual(query["redirect_uri"], [redirect])
        self.assertEqual(query["client_id"], [CLIENT_ID])
        self.assertEqual(query["code_challenge_method"], ["S256"])
        self.assertEqual(len(query["state"][0]), 24)
        status, headers, body = self.oauth_call("GET", authorize.path + "?" + authorize.query)
        self.assertEqual(status, 302, body)
        return urllib.parse.urlsplit(headers["location"])

    def finish_sign_in(self, back):
        """Follows the return as a browser does, through OneDrive's hop to 127.0.0.1."""
        target = back.path + "?" + back.query
        status, headers, body = self.call("GET", target, host=back.netloc)
        if back.hostname == "localhost":
            self.assertEqual(status, 301, body)
            self.assertEqual(headers["location"], "http://127.0.0.1:%d%s" % (self.p.port, target))
            status, headers, body = self.call("GET", target)
        return status, headers, body

    def sign_in(self, provider):
        status, headers, body = self.finish_sign_in(self.start_sign_in(provider))
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        for text in (b"Varnic providers redirection", b"Varnic-creds", b"auth-complete"):
            self.assertIn(text, body)

    def sftp_args(self, password=None, session=""):
        if password is None:
            with open(os.path.join(self.sshd_dir, "password")) as f:
                password = f.read().strip()
        return {"hostname": "127.0.0.1", "port": self.sshd.port, "username": "varnictest", "password": password,
                "rootdir": "", "session": session}

    def trust_sshd(self):
        ssh = os.path.join(self.p.home, ".ssh")
        os.makedirs(ssh, exist_ok=True)
        with open(os.path.join(self.sshd_dir, "known_hosts")) as f, open(os.path.join(ssh, "known_hosts"), "w") as out:
            out.write(f.read())

    def output(self):
        return "\n".join(self.p.stdout_lines()) + self.p.log_text()

    # --- the flows ---

    def test_1_providers_and_routes_before_set_up(self):
        status, _, body = self.call("GET", "/proxy/drives/providers")
        self.assertEqual(status, 200)
        rows = json.loads(body)["StorageProviders"]
        self.assertEqual([(r["id"], r["oauthURL"]) for r in rows], [
            ("dropbox", "/proxy/oauth/dropbox"), ("googledrive", "/proxy/oauth/googledrive"),
            ("onedrive", "/proxy/oauth/onedrive"), ("sftpreadwrite", ""), ("sftpreadonly", ""),
            ("box", "/proxy/oauth/box")])
        self.assertIn(b'"oauthURL":""', body)
        for method, path, body in (("GET", "/proxy/drives", None), ("GET", "/proxy/drive/mounted", None),
                                   ("DELETE", "/proxy/drive", {"id": "x"})):
            self.assertEqual(self.call(method, path, body)[::2], (424, b"no local VM server available\n"), path)
        self.assertEqual(self.call("DELETE", "/proxy/oauth", {"id": "nobody"})[::2], (200, b""))
        self.assertEqual(self.call("POST", "/proxy/sftprw", self.sftp_args())[::2], (500, json.dumps(
            {"errorCode": "unknown",
             "message": "failed to create varnic client: varnic: no host specified for client"},
            separators=(",", ":")).encode() + b"\n"))
        self.assertEqual(self.accounts(), [])

        status, _, body = self.call("POST", "/proxy/vm/setup", {
            "userID": "owner-1", "publicKeyDER": "", "varnicHost": "127.0.0.1:%d" % self.platform.port})
        self.assertEqual(status, 200, body)
        self.assertEqual(self.call("GET", "/proxy/drives")[::2], (200, b"[]"))
        # Without a window the local VM server is the WebSocket kind, whose drives a refresh makes.
        self.assertEqual(self.call("GET", "/proxy/drive/mounted")[::2], (200, b"[]"))
        self.assertEqual(self.call("POST", "/proxy/vm/refresh")[0], 204)
        status, _, body = self.call("GET", "/proxy/drive/mounted")
        self.assertEqual(status, 200, body)
        self.assertEqual([d["name"] for d in json.loads(body)], ["My Computer"])

    def test_2_oauth_sign_ins(self):
        for provider in PROVIDERS:
            with self.subTest(provider=provider):
                if provider in ("dropbox", "googledrive"):
                    self.oauth_call("POST", "/_test/next-token", b"tok")
                before = self.exchanges()
                self.sign_in(provider)
                self.assertEqual(self.exchanges(), before + 1)
        accounts = self.accounts()
        self.assertEqual(sorted(a["provider"] for a in accounts), sorted(PROVIDERS))
        for a in accounts:
            self.assertEqual(list(a), ["id", "account_id", "name", "email", "country", "provider"])
            self.assertEqual(a["id"], a["account_id"] + "-" + a["provider"])
        # Nothing of a return reaches the request lines.
        self.assertNotIn("code=" + "x", self.output())
        for line in self.p.stdout_lines():
            if "/accesstoken?" in line:
                self.assertIn("code=\u2026", line)
                self.assertIn("state=\u2026", line)

    def test_3_returns_that_do_not_complete(self):
        count = len(self.accounts())
        back = self.start_sign_in("dropbox")
        query = urllib.parse.parse_qs(back.query)
        code, state = query["code"][0], query["state"][0]
        cors = json.dumps({"errorCode": "unknown", "message": "CORS Failed"}, separators=(",", ":")).encode() + b"\n"
        path = "/proxy/oauth/%s/accesstoken?code=%s&state=%s"
        # Another provider's return, then a stale state, leave the pending flow as it is.
        self.assertEqual(self.call("GET", path % ("box", code, state))[::2], (500, cors))
        self.assertEqual(self.call("GET", path % ("dropbox", code, "stale"))[::2], (500, cors))
        # A code the provider refuses is answered once; the flow is then over.
        before = self.exchanges()
        status, _, body = self.call("GET", path % ("dropbox", "not-" + code, state))
        self.assertEqual(status, 500)
        self.assertTrue(json.loads(body)["message"].startswith("could not get access token "), body)
        self.assertEqual(self.exchanges(), before + 1)
        self.assertEqual(self.call("GET", path % ("dropbox", code, state))[::2], (500, cors))
        self.assertEqual(self.exchanges(), before + 1)
        self.assertEqual(len(self.accounts()), count)

    def test_4_a_second_sign_in_keeps_one_account(self):
        self.oauth_call("POST", "/_test/next-token", b"tok")
        self.sign_in("dropbox")
        self.assertEqual([a["provider"] for a in self.accounts()].count("dropbox"), 1)
        # The provider revokes the first token: the account's drives list again once a second
        # sign-in has renewed its client.
        gdrive = self.apis["googledrive"].port
        raw_call(gdrive, "POST", "/_test/token", b"tok-2")
        self.assertNotIn("googledrive", [r["provider"] for r in json.loads(self.call("GET", "/proxy/drives")[2])])
        self.oauth_call("POST", "/_test/next-token", b"tok-2")
        self.sign_in("googledrive")
        self.assertEqual([a["provider"] for a in self.accounts()].count("googledrive"), 1)
        rows = [r for r in json.loads(self.call("GET", "/proxy/drives")[2]) if r["provider"] == "googledrive"]
        self.assertEqual(rows[0]["name"], "My Drive")

        # A Dropbox drive mounted and marked.
        dropbox = [a for a in self.accounts() if a["provider"] == "dropbox"][0]["id"]
        status, _, body = self.call("POST", "/proxy/drive", {"name": "Home", "metadata": {"user_id": dropbox}})
        self.assertEqual((status, json.loads(body)), (200, {
            "name": "Home", "drive_id": "Home-" + dropbox, "user_id": dropbox, "provider": "dropbox",
            "mounted": True, "mainDrive": False}))
        rows = [r for r in json.loads(self.call("GET", "/proxy/drives")[2]) if r["provider"] == "dropbox"]
        self.assertEqual([(r["name"], r["mounted"], r["drive_id"]) for r in rows], [("Home", True, "Home-" + dropbox)])

    def test_5_start_oauth_bound_method(self):
        trace_path = os.path.join(self.p.cache, "shell-trace.jsonl")
        # Any start makes a new pending flow, an unsupported provider's too: "Box" comes first.
        answer = self.p.control({"cmd": "call", "method": "StartOAuth", "args": ["Box"]})
        self.assertEqual(answer.get("result"), "unsupported provider", answer)
        answer = self.p.control({"cmd": "call", "method": "StartOAuth", "args": ["dropbox"]})
        self.assertEqual(answer.get("result"), "", answer)
        with open(trace_path) as f:
            opened = [c for c in map(json.loads, f.read().splitlines()) if c.get("method") == "open_url"]
        self.assertEqual(len(opened), 1, opened)
        url = urllib.parse.urlsplit(opened[0]["args"][0])
        self.assertEqual((url.netloc, url.path), ("127.0.0.1:%d" % self.oauth.port, "/authorize"))
        # The page opened is the pending flow: its return completes.
        status, headers, _ = self.oauth_call("GET", url.path + "?" + url.query)
        self.assertEqual(status, 302)
        self.oauth_call("POST", "/_test/next-token", b"tok")
        self.assertEqual(self.finish_sign_in(urllib.parse.urlsplit(headers["location"]))[0], 200)

    def test_6_sftp_accounts(self):
        if self.sshd.skip:
            self.skipTest(self.sshd.skip)
        password = self.sftp_args()["password"]
        # Unknown host key: refused with its fingerprint.
        status, _, body = self.call("POST", "/proxy/sftp", self.sftp_args())
        self.assertEqual(status, 500)
        message = json.loads(body)["message"]
        self.assertTrue(message.startswith("unable to connect to [127.0.0.1:%d]: " % self.sshd.port), message)
        self.assertIn("SHA256:", message)
        self.trust_sshd()
        status, _, body = self.call("POST", "/proxy/sftp", self.sftp_args("wrong"))
        self.assertEqual(status, 500)
        self.assertTrue(json.loads(body)["message"].startswith("unable to connect to [127.0.0.1:%d]: " % self.sshd.port))
        self.assertEqual(self.call("POST", "/proxy/sftp", self.sftp_args())[::2], (200, b""))
        sftp_id = "varnictest@127.0.0.1:%d" % self.sshd.port
        self.assertIn({"id": sftp_id, "account_id": "varnictest", "name": "varnictest", "email": "", "country": "",
                       "provider": "sftpreadonly"}, self.accounts())
        # A body that is not JSON is answered and logged without the body.
        status, _, body = self.call("POST", "/proxy/sftp", b'{"password":"' + password.encode() + b'"')
        self.assertEqual(status, 400)
        self.assertNotIn(password, self.output())
        self.assertIn("error parsing request body: ", self.p.log_text())
        self.assertEqual(self.call("DELETE", "/proxy/oauth", {"id": sftp_id})[::2], (200, b""))
        self.assertNotIn(sftp_id, [a["id"] for a in self.accounts()])

        if not self.platform_trusted:
            self.skipTest("no private mount namespace here: the program cannot trust the fake platform")
        status, _, body = self.call("POST", "/proxy/sftprw", self.sftp_args(session="sess-1"))
        self.assertEqual(status, 500)
        message = json.loads(body)["message"]
        self.assertTrue(message.startswith("sftp not allowed for [127.0.0.1:%d], " % self.sshd.port), message)
        raw_call(self.platform.port, "POST", "/_test/reply",
                 {"method": "GET", "path": "/sftp/external/can", "status": 200, "body": None}, tls=self.tls)
        self.assertEqual(self.call("POST", "/proxy/sftprw", self.sftp_args(session="sess-1"))[::2], (200, b""))
        asked = json.loads(raw_call(self.platform.port, "GET", "/_test/requests", tls=self.tls)[2])
        self.assertIn("sess-1", json.dumps([r for r in asked if r["path"] == "/sftp/external/can"]))
        self.assertIn({"id": sftp_id, "account_id": "varnictest", "name": "varnictest", "email": "", "country": "",
                       "provider": "sftpreadwrite"}, self.accounts())

        mount = {"name": "SFTP", "metadata": {"user_id": sftp_id}}
        status, _, body = self.call("POST", "/proxy/drive", mount)
        self.assertEqual((status, body), (200, json.dumps({
            "name": "SFTP", "drive_id": "SFTP-" + sftp_id, "user_id": sftp_id, "provider": "sftpreadwrite",
            "mounted": True, "mainDrive": False}, separators=(",", ":")).encode()))
        status, _, body = self.call("POST", "/proxy/drive", mount)
        self.assertEqual(status, 500)
        self.assertEqual(json.loads(body)["errorCode"], "unknown")
        for bad, ending in (({"name": "SFTP", "metadata": "x"}, b"failed to parse metadata\n"),
                            ({"name": "SFTP", "metadata": {"user_id": "nope"}},
                             b"client for the user id :nope , does not existfailed to get user\n"),
                            ({"name": "SFTP", "driveType": "native", "metadata": {"user_id": sftp_id}},
                             b"driveType does not match the account's provider\n")):
            status, _, body = self.call("POST", "/proxy/drive", bad)
            self.assertEqual(status, 400, bad)
            self.assertTrue(body.endswith(ending), body)
        rows = [r for r in json.loads(self.call("GET", "/proxy/drives")[2]) if r["user_id"] == sftp_id]
        self.assertEqual([(r["name"], r["mounted"], r["drive_id"]) for r in rows], [("SFTP", True, "SFTP-" + sftp_id)])
        drives = json.loads(self.call("GET", "/proxy/drive/mounted")[2])
        drive = [d for d in drives if d["id"] == "SFTP-" + sftp_id][0]
        self.assertEqual((drive["diskNum"], drive["mountPath"], drive["device"], drive["type"]),
                         (-1, drive["id"], drive["id"], "sftpreadwrite"))
        self.assertEqual(sorted(drive["metadata"]), sorted(["id", "account_id", "name", "email", "country", "provider"]))

        # Signing out drops the account, its drive and its rows; the rest stays.
        self.assertEqual(self.call("DELETE", "/proxy/oauth", {"id": sftp_id})[::2], (200, b""))
        self.assertNotIn("SFTP-" + sftp_id, [d["id"] for d in json.loads(self.call("GET", "/proxy/drive/mounted")[2])])
        self.assertNotIn(sftp_id, [r["user_id"] for r in json.loads(self.call("GET", "/proxy/drives")[2])])
        self.assertEqual(self.call("DELETE", "/proxy/drive", {"id": "nope"})[::2], (200, b""))

    def test_7_door_guard(self):
        before = self.sshd_log()
        status, _, _ = self.call("POST", "/proxy/sftp", self.sftp_args(), {"Origin": "https://evil.example"})
        self.assertEqual(status, 403)
        self.assertEqual(self.sshd_log(), before)
        for path in ("/proxy/oauth", "/proxy/oauth/dropbox"):
            status, _, _ = self.call("GET", path, headers={"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "cors"})
            self.assertEqual(status, 403, path)
        self.assertEqual(self.call("POST", "/proxy/drive", {"name": "Home"}, {"Origin": "https://evil.example"})[0],
                         403)
        # The provider's return is a top-level navigation from its own site, and passes.
        status, _, _ = self.call("GET", "/proxy/oauth/dropbox/accesstoken?code=x&state=y",
                                 headers={"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate",
                                          "Sec-Fetch-Dest": "document"})
        self.assertEqual(status, 500)

    def sshd_log(self):
        """What sshd logged of connections, less the ends of earlier sessions, which arrive
        whenever their client lets go."""
        try:
            with open(os.path.join(self.sshd_dir, "sshd.log")) as f:
                return [line for line in f.read().splitlines() if "disconnect" not in line.lower()]
        except OSError:
            return []


class WithoutAClient(unittest.TestCase):
    """A provider whose settings name no client cannot start a sign-in."""

    def test_no_client_configured(self):
        d = tempfile.mkdtemp(prefix="varnic-accounts-e2e-")
        try:
            pki = os.path.join(d, "pki")
            subprocess.run([os.path.join(TOOLS, "test-ca"), pki], check=True)
            home = os.path.join(d, "home")
            cache = os.path.join(home, ".cache", "com.zandmark", "Varnic Connect")
            roots = {p: {} for p in PROVIDERS}
            write_settings(cache, os.path.join(pki, "ca.pem"), 1, roots, without_client=("box",))
            Accounts.fx = launch.Fixtures()
            Accounts.deployment = FakeDeployment().start()
            Accounts.deployment.set_routes({"/info/deployment": {"status": 404, "body": ""}})
            p = h.Program(home=home).wait_started()
            try:
                Accounts.install(p)
                status, _, body = raw_call(p.port, "GET", "/proxy/oauth/box")
                self.assertEqual((status, json.loads(body)), (500, {
                    "errorCode": "unknown",
                    "message": "could not get auth token url no OAuth client configured for box"}))
                self.assertEqual(raw_call(p.port, "GET", "/proxy/oauth/dropbox")[0], 307)
            finally:
                p.stop()
                Accounts.deployment.stop()
                Accounts.fx.close()
        finally:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    h.BINARY = sys.argv.pop(1)
    launch.TRUST_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
