"""The running program's storage accounts: a launched application signs in to the four cloud
providers through a fake OAuth provider (tests/tools/fake_oauth.py over TLS, trusted through
"storage-providers.json") whose accounts live in the providers' API fakes, connects SFTP
accounts on a throwaway sshd (tests/tools/test-sshd) whose host key the program's home trusts,
asks the fake platform (tests/tools/fake_platform.py) before a read-write SFTP account,
mounts account drives, and works on them through the VM-control services over "/proxy/vm/ws"
with the node client (tests/tools/node/secure_client.mjs) as the application. The program runs
with HOME in a temporary folder."""
import base64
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
import launcher_harness as h  # noqa: E402
from accounts_harness import CLIENT_ID, CLIENT_SECRET, PROVIDERS, write_settings  # noqa: E402
from fake_deployment import FakeDeployment  # noqa: E402
from launcher_harness import Helper, fake, raw_call  # noqa: E402
from vm_harness import Peer, openssl, user_key  # noqa: E402

LAUNCH = h.LAUNCH
CHUNK = 16384  # the platform's chunk size for the transfers
SSH_UID = 64999  # the test sshd's user
OWNER = "owner-1"  # the local VM's owner


class Accounts(unittest.TestCase):
    sftp_id = None  # the read-write SFTP account whose drive is mounted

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
        # Not under cls.dir, which only root may enter: the SSH user's session starts in its home.
        cls.sshd_dir = tempfile.mkdtemp(prefix="varnic-sshd-")
        cls.sshd = Helper(os.path.join(TOOLS, "test-sshd"), cls.sshd_dir)
        cls.owner_pem = os.path.join(cls.dir, "owner.pem")
        cls.owner_der = user_key(cls.owner_pem)
        cls.fx = h.Fixtures()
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
        config = h.config_for("Acme Lab", cls.deployment.base_url)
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
        shutil.rmtree(cls.sshd_dir, ignore_errors=True)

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

    def window_posts(self):
        """What the program posted on the broadcast channels of the window's page, from the
        headless shell's trace."""
        with open(os.path.join(self.p.cache, "shell-trace.jsonl")) as f:
            calls = [json.loads(line) for line in f.read().splitlines()]
        return [c["args"][1] for c in calls if c.get("method") == "emit" and c["args"][0] == "varnic:broadcast"]

    def sign_in(self, provider):
        posted = len(self.window_posts())
        status, headers, body = self.finish_sign_in(self.start_sign_in(provider))
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        for text in (b"Varnic providers redirection", b"Varnic-creds", b"auth-complete"):
            self.assertIn(text, body)
        # The window's page hears it too, as the completion page tells it.
        self.assertEqual(self.window_posts()[posted:], [{"channel": "Varnic-creds", "message": "auth-complete"}])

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

    def set_up_local_vm(self):
        """The local VM's set-up for its owner, who talks to the fake platform."""
        return self.call("POST", "/proxy/vm/setup", {"userID": OWNER, "publicKeyDER": self.owner_der,
                                                     "varnicHost": "127.0.0.1:%d" % self.platform.port})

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

        status, _, body = self.set_up_local_vm()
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
        posted = len(self.window_posts())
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
        self.assertEqual(len(self.window_posts()), posted)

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
        type(self).sftp_id = sftp_id

    def test_7_vm_control_on_account_drives(self):
        """The application reaches the mounted account drives through the VM-control services,
        as the node client over "/proxy/vm/ws": listings of the Dropbox and the SFTP drive, an
        upload from the SFTP drive into the platform, a download from the platform into it, and
        the read-only Dropbox drive refusing every change."""
        # The VM's owner, who may write wherever no access rule governs: what refuses a change
        # on the Dropbox drive is then the drive itself.
        status, _, body = self.set_up_local_vm()
        self.assertEqual(status, 200, body)
        peer = Peer(self.p.port, OWNER, self.owner_pem, json.loads(body)["publicKeyDER"])
        try:
            self.dropbox_steps(peer)
            self.google_steps(peer)
            self.native_two_roots_with_a_failing_file(peer)
            if self.sftp_id is None:
                self.skipTest("no read-write SFTP drive mounted (see test_6)")
            self.sftp_steps(peer, self.sftp_id)
        finally:
            self.assertEqual(peer.finish()[0], 0)

    def dropbox_steps(self, peer):
        dropbox = [a for a in self.accounts() if a["provider"] == "dropbox"][0]["id"]
        home = "Home-" + dropbox
        for path, want in (("", [("a", "directory"), ("c", "file"), ("empty.txt", "file"), ("\u00e9", "directory"),
                                 ("pages", "directory")]),
                           ("a", [("b", "directory")]), ("pages", [(n, "file") for n in "12345"])):
            with self.subTest(dropbox=path):
                listing = peer.call("fs:list_dir", {"driveID": home, "path": path})
                self.assertFalse(listing["isError"], listing)
                self.assertEqual(sorted((f["name"], f["type"]) for f in listing["payload"]), sorted(want))
                # Dropbox's ids are the account's own paths, which the entries' paths then are.
                self.assertEqual({(f["driveID"], f["path"]) for f in listing["payload"]},
                                 {(home, "/" + (path + "/" if path else "") + n) for n, _ in want})
        platform_file = self.platform_file(b"not for a read-only drive")
        for method, payload in (
                ("fs:create_dir", {"driveID": home, "path": "", "name": "new"}),
                ("fs:delete_path", {"driveID": home, "path": "c"}),
                ("fs:rename", {"driveID": home, "path": "c", "newName": "d"}),
                ("fs:download_file", {"driveID": home, "path": "", "name": "in.bin", "varnicFileID": platform_file[0],
                                      "session": "sess-1", "key": {"$bytes": platform_file[1]}, "overwrite": True})):
            with self.subTest(write=method):
                refused = peer.call(method, payload)
                self.assertTrue(refused["isError"], refused)
                self.assertEqual(refused["payload"]["code"], "dest-read-only", refused)
        listing = peer.call("fs:list_dir", {"driveID": home, "path": ""})
        self.assertEqual(sorted(f["name"] for f in listing["payload"]), sorted(["a", "c", "empty.txt", "\u00e9", "pages"]))

    def google_steps(self, peer):
        """A Google account's shared drives mount as those drives: their rows carry the shared
        drives' ids, and each mounted drive lists its own files, My Drive's staying My Drive's."""
        google = [a for a in self.accounts() if a["provider"] == "googledrive"][0]["id"]
        rows = [r for r in json.loads(self.call("GET", "/proxy/drives")[2]) if r["user_id"] == google]
        self.assertEqual([(r["name"], r["drive_id"], r["mainDrive"], r["mounted"]) for r in rows],
                         [("My Drive", "", True, False), ("Team A", "sd1", False, False),
                          ("Team B", "sd2", False, False)])
        # My Drive and Team A mounted with their rows as metadata, Team B by its name alone.
        for name, metadata in (("My Drive", rows[0]), ("Team A", rows[1]), ("Team B", {"user_id": google})):
            status, _, body = self.call("POST", "/proxy/drive", {"name": name, "metadata": metadata})
            self.assertEqual((status, json.loads(body)["drive_id"]), (200, name + "-" + google), body)
        status, _, body = self.call("POST", "/proxy/drive", {"name": "Team C",
                                                             "metadata": {"user_id": google, "drive_id": "sd9"}})
        self.assertEqual(status, 500, body)
        self.assertIn("sd9", json.loads(body)["message"])
        rows = [r for r in json.loads(self.call("GET", "/proxy/drives")[2]) if r["user_id"] == google]
        self.assertEqual([(r["name"], r["mounted"], r["drive_id"]) for r in rows],
                         [(n, True, n + "-" + google) for n in ("My Drive", "Team A", "Team B")])
        mine = ["Docs", "Plan.docx", "Survey", "empty.bin", "na\u00efve \u2603.txt"]
        for drive, path, want in (("My Drive", "", mine), ("My Drive", "docs", ["inner.txt"]),
                                  ("Team A", "", ["Specs", "notes.txt", "Roadmap.docx"]),
                                  ("Team A", "sd1specs", ["spec.txt"]), ("Team B", "", [])):
            with self.subTest(google=drive, path=path):
                listing = peer.call("fs:list_dir", {"driveID": drive + "-" + google, "path": path})
                self.assertFalse(listing["isError"], listing)
                self.assertEqual(sorted(f["name"] for f in listing["payload"] or []), sorted(want))
        if not self.platform_trusted:
            return
        # A shared drive's file is read in its drive on its way into the platform.
        self.platform_control("/_test/config", {"chunkSize": CHUNK, "fileOwner": OWNER})
        done = peer.call("fs:upload", {"driveID": "Team A-" + google, "paths": ["sd1notes"], "names": [],
                                       "project": "", "session": "sess-1", "parentID": "team-target"})
        self.assertEqual((done["isError"], done["payload"]), (False, None), done)
        self.assertFalse([m for m in done.get("stream", []) if m.get("error")], done)
        top = self.platform_entries("team-target")
        self.assertEqual([n.split("%")[0] for n in top], ["notes.txt"])
        self.assertEqual(self.platform_content(list(top.values())[0]["id"]), b"team notes")

    def sftp_steps(self, peer, sftp_id):
        drive = "SFTP-" + sftp_id
        home = os.path.join(self.sshd_dir, "home")
        small, big = b"a small file", os.urandom(CHUNK * 3 + CHUNK // 2)
        for name, content in (("up/small.txt", small), ("up/sub/big.bin", big)):
            os.makedirs(os.path.dirname(os.path.join(home, name)), exist_ok=True)
            with open(os.path.join(home, name), "wb") as f:
                f.write(content)
        os.makedirs(os.path.join(home, "dl"), exist_ok=True)
        subprocess.run(["chown", "-R", "%d:%d" % (SSH_UID, SSH_UID), os.path.join(home, "up"), os.path.join(home, "dl")],
                       check=True)
        for path, want in (("", {("up", "directory"), ("dl", "directory")}),
                           ("up", {("small.txt", "file"), ("sub", "directory")})):
            listing = peer.call("fs:list_dir", {"driveID": drive, "path": path})
            self.assertFalse(listing["isError"], listing)
            self.assertTrue(want <= {(f["name"], f["type"]) for f in listing["payload"]}, listing)

        # Up: the tree keeps its shape in the platform and every chunk opens under the user's key.
        # New platform files belong to the owner, so each file's key is wrapped for the owner's key.
        self.platform_control("/_test/config", {"chunkSize": CHUNK, "fileOwner": OWNER})
        self.platform_control("/_test/reset", {})
        done = peer.call("fs:upload", {"driveID": drive, "paths": ["up"], "names": [], "project": "",
                                       "session": "sess-1", "parentID": "upload-target"})
        self.assertEqual((done["isError"], done["payload"]), (False, None), done)
        self.assert_platform_asked_with_the_session()
        # The outcome travels on the stream: the scan's totals first, the running totals last.
        stream = done.get("stream", [])
        self.assertEqual({k: stream[0].get(k) for k in ("totalFiles", "totalDirs", "totalBytes")},
                         {"totalFiles": 2, "totalDirs": 2, "totalBytes": len(small) + len(big)}, stream)
        self.assertEqual((stream[-1]["type"], stream[-1]["transferredFiles"], stream[-1]["transferredBytes"]),
                         ("overall", 2, len(small) + len(big)), stream)
        self.assertFalse([m for m in stream if m.get("error")], stream)
        top = self.platform_entries("upload-target")
        self.assertEqual(list(top), ["up"])
        up = self.platform_entries(top["up"]["id"])
        self.assertEqual(sorted(n.split("%")[0] for n in up), ["small.txt", "sub"])
        small_id = [e["id"] for n, e in up.items() if n.startswith("small.txt%")][0]
        self.assertEqual(self.platform_content(small_id), small)
        sub = self.platform_entries(up["sub"]["id"])
        self.assertEqual([n.split("%")[0] for n in sub], ["big.bin"])
        big_id = list(sub.values())[0]["id"]
        self.assertEqual(self.platform_get("/files/" + big_id)["chunks"], 4)
        self.assertTrue(self.platform_content(big_id) == big, "the uploaded file decrypts to its bytes")

        self.two_roots_with_a_failing_file(peer, drive, home)

        # Down: the platform file, decrypted, lands in the read-write drive.
        key = base64.b64encode(self.file_key(big_id)).decode()
        self.platform_control("/_test/reset", {})
        got = peer.call("fs:download_file", {
            "driveID": drive, "path": "dl", "name": "out.bin", "varnicFileID": big_id, "session": "sess-1",
            "key": {"$bytes": key}, "overwrite": False})
        self.assertFalse(got["isError"], got)
        self.assert_platform_asked_with_the_session()
        self.assertEqual((got["payload"]["bytesTransferred"], got["payload"]["chunksTransferred"]), (len(big), 4), got)
        self.assertEqual(subprocess.run(["cmp", os.path.join(home, "up/sub/big.bin"),
                                         os.path.join(home, "dl/out.bin")]).returncode, 0)
        self.assertEqual(os.stat(os.path.join(home, "dl/out.bin")).st_uid, SSH_UID, "written by the SSH user")
        self.assertEqual(sorted(os.listdir(os.path.join(home, "dl"))), ["out.bin"])

    def native_two_roots_with_a_failing_file(self, peer):
        """The same on "My Computer": a link to a folder reaches the file step and fails there, and
        the records read as the walk took the files."""
        if not self.platform_trusted:
            return
        drives = peer.call("drives:list")
        self.assertFalse(drives["isError"], drives)
        mine = [d["id"] for d in drives["payload"] if d["name"] == "My Computer"]
        self.assertEqual(len(mine), 1, drives)
        base = tempfile.mkdtemp(prefix="varnic-native-up-", dir=self.dir)
        os.makedirs(os.path.join(base, "up", "dir"))
        with open(os.path.join(base, "up", "a.txt"), "wb") as f:
            f.write(b"A" * 100)
        os.symlink(os.path.join(base, "up", "dir"), os.path.join(base, "up", "linkdir"))
        with open(os.path.join(base, "b.txt"), "wb") as f:
            f.write(b"B" * 50)
        self.platform_control("/_test/config", {"chunkSize": CHUNK, "fileOwner": OWNER})
        self.platform_control("/_test/reset", {})
        done = peer.call("fs:upload", {"driveID": mine[0], "paths": [os.path.join(base, "up").lstrip("/"),
                                                                    os.path.join(base, "b.txt").lstrip("/")],
                                       "names": [], "project": "", "session": "sess-1", "parentID": "native-target"})
        self.assertTrue(done["isError"], done)
        self.assertEqual(done["payload"]["code"], "not-all-uploaded", done)
        self.assertEqual(done["payload"]["message"],
                         "1 of 2 paths were not uploaded, the first: 1 of 2 files were not uploaded, the first: "
                         "read failed: read %s: Is a directory" % os.path.join(base, "up", "linkdir"), done)
        stream = done["stream"]
        self.assertEqual({k: stream[0].get(k) for k in ("totalFiles", "totalDirs", "totalBytes")},
                         {"totalFiles": 2, "totalDirs": 2, "totalBytes": 150}, stream)
        self.assertEqual([(m["transferredBytes"], m["transferredFiles"]) for m in stream
                          if m.get("type") == "overall"], [(100, 1), (100, 2), (150, 3)], done)

    def two_roots_with_a_failing_file(self, peer, drive, home):
        """Two roots, the first holding a file the SSH user may not read: every file handled
        counts, the failed one included, and the second root's records go on from the first's."""
        for name, data in (("up2/a.txt", b"A" * 100), ("up2/locked.txt", b"L" * 10), ("b.txt", b"B" * 50)):
            os.makedirs(os.path.dirname(os.path.join(home, name)), exist_ok=True)
            with open(os.path.join(home, name), "wb") as f:
                f.write(data)
        subprocess.run(["chown", "-R", "%d:%d" % (SSH_UID, SSH_UID), os.path.join(home, "up2"),
                        os.path.join(home, "b.txt")], check=True)
        os.chmod(os.path.join(home, "up2/locked.txt"), 0)
        # The drive's walk takes a folder's entries in the order the server lists them.
        listing = peer.call("fs:list_dir", {"driveID": drive, "path": "up2"})
        self.assertFalse(listing["isError"], listing)
        order = [f["name"] for f in listing["payload"]]
        self.platform_control("/_test/reset", {})
        done = peer.call("fs:upload", {"driveID": drive, "paths": ["up2", "b.txt"], "names": [], "project": "",
                                       "session": "sess-1", "parentID": "upload-target"})
        self.assertTrue(done["isError"], done)
        self.assertEqual(done["payload"]["code"], "not-all-uploaded", done)
        self.assertEqual(done["payload"]["message"],
                         "1 of 2 paths were not uploaded, the first: 1 of 2 files were not uploaded, the first: "
                         "sftp: open up2/locked.txt: permission denied", done)
        first = (0, 1) if order == ["locked.txt", "a.txt"] else (100, 1)
        self.assertEqual([(m["transferredBytes"], m["transferredFiles"]) for m in done["stream"]
                          if m.get("type") == "overall"], [first, (100, 2), (150, 3)], done)
        os.chmod(os.path.join(home, "up2/locked.txt"), 0o644)

    # --- the platform's side ---

    def assert_platform_asked_with_the_session(self):
        """Everything the program asked of the platform since the last reset went with the
        request's platform session."""
        asked = self.platform_get("/_test/requests")
        self.assertTrue(asked)
        for r in asked:
            self.assertIn("VN_AUTH=sess-1", r["cookie"] or "", r["path"])

    def platform_control(self, path, body):
        status, _, reply = raw_call(self.platform.port, "POST", path, body, tls=self.tls)
        self.assertEqual(status, 200, reply)

    def platform_get(self, path):
        status, _, reply = raw_call(self.platform.port, "GET", path, tls=self.tls)
        self.assertEqual(status, 200, reply)
        return json.loads(reply)

    def platform_entries(self, directory):
        return self.platform_get("/directories/" + directory)["entries"]

    def file_key(self, file_id):
        """The file's key, unwrapped from what the platform keeps with the user's private key."""
        wrapped = [k["key"] for k in self.platform_get("/_test/keys") if k["file"] == file_id]
        self.assertEqual(len(wrapped), 1, file_id)
        key = openssl("pkeyutl", "-decrypt", "-inkey", self.owner_pem,
                      "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256",
                      "-pkeyopt", "rsa_mgf1_md:sha256", data=base64.b64decode(wrapped[0]))
        self.assertEqual(len(key), 32)
        return key

    def platform_content(self, file_id):
        """The platform file opened by openssl, chunk by chunk: IV, then AES-256-CBC."""
        key = self.file_key(file_id).hex()
        plain = b""
        for n in range(self.platform_get("/files/" + file_id)["chunks"]):
            status, _, chunk = raw_call(self.platform.port, "GET", "/files/%s/%d" % (file_id, n), tls=self.tls)
            self.assertEqual(status, 200)
            plain += openssl("enc", "-d", "-aes-256-cbc", "-K", key, "-iv", chunk[:16].hex(), data=chunk[16:])
        return plain

    def platform_file(self, content):
        """A platform file of one chunk under a key of the test's: its id and the key in base64."""
        record = json.loads(raw_call(self.platform.port, "POST", "/files", {"name": "f.bin", "size": len(content)},
                                     tls=self.tls)[2])
        key, iv = os.urandom(32), os.urandom(16)
        sealed = iv + openssl("enc", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex(), data=content)
        boundary = "varnic-test-boundary"
        body = ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n" % (boundary, record["id"])).encode()
        body += sealed + ("\r\n--%s--\r\n" % boundary).encode()
        status, _, reply = raw_call(self.platform.port, "PUT", "/files/%s/0" % record["id"], body,
                                    {"Content-Type": "multipart/form-data; boundary=" + boundary}, tls=self.tls)
        self.assertEqual(status, 200, reply)
        return record["id"], base64.b64encode(key).decode()

    def test_8_signing_out_drops_the_sftp_drive(self):
        if self.sftp_id is None:
            self.skipTest("no read-write SFTP drive mounted (see test_6)")
        sftp_id = self.sftp_id
        # Signing out drops the account, its drive and its rows; the rest stays.
        self.assertEqual(self.call("DELETE", "/proxy/oauth", {"id": sftp_id})[::2], (200, b""))
        self.assertNotIn("SFTP-" + sftp_id, [d["id"] for d in json.loads(self.call("GET", "/proxy/drive/mounted")[2])])
        self.assertNotIn(sftp_id, [r["user_id"] for r in json.loads(self.call("GET", "/proxy/drives")[2])])
        self.assertEqual(self.call("DELETE", "/proxy/drive", {"id": "nope"})[::2], (200, b""))

    def test_9_door_guard(self):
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
        """The connections sshd was asked for. Only their starts: the ends of earlier sessions
        ("Received disconnect", "Connection closed by") arrive whenever their client lets go."""
        try:
            with open(os.path.join(self.sshd_dir, "sshd.log")) as f:
                return [line for line in f.read().splitlines() if line.startswith("Connection from ")]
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
            Accounts.fx = h.Fixtures()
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
    h.TRUST_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
