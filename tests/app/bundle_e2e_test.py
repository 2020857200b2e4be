"""The running program installs, lists and removes signed application bundles and deployment
files on its TCP door. Every bundle, signature and certificate here is made by the openssl and
zip commands (tests/tools/make-fixtures) with the key of the development root the program was
built with.

Usage: bundle_e2e_test.py <varnic-connect> [<trust folder with root.pem and root.key>]
"""
import base64
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import launcher_harness as h  # noqa: E402

TOOL = os.path.join(os.path.dirname(__file__), "..", "tools", "make-fixtures")
TRUST = ""

NOT_AN_APP = b"The file you uploaded is either not a Varnic application, or has been tampered with."
MALFORMED = b"Malformed configuration file, does not follow standard."
TAMPERED = b"This configuration has been tampered with. Installation refused."

ORDINARY = (b'{"applicationName": "portal", "deploymentName": "Acme", "logoAddress": "https://acme.example/logo.png",\n'
            b' "baseURL": "https://acme.example", "updateRepo": "https://acme.example/updates.json",\n'
            b' "releases": ["stable", "rc"], "termsAndConditions": "none"}\n')
ORDINARY_REPLY = (b'{"application":"portal","name":"Acme","logoURL":"https://acme.example/logo.png",'
                  b'"backendURL":"https://acme.example","updateRepo":"https://acme.example/updates.json",'
                  b'"releases":["stable","rc"],"lastLaunched":0}')


def tool(*args):
    subprocess.run([TOOL, *args], check=True, capture_output=True)


# The program's database is read as it is: never made by the reader (the command makes a missing
# file, which a first start, making its database beside the door's opening, would then find), and
# the lock the program holds while it writes is waited for, as its own connections do, instead of
# failing at once (the command's default).
SQLITE_WAIT = ["-readonly", "-cmd", ".timeout 60000"]


def sqlite(db, sql):
    r = subprocess.run(["sqlite3", *SQLITE_WAIT, db, sql], capture_output=True)
    if r.returncode != 0:
        raise AssertionError("sqlite3 %r failed: %s" % (sql, r.stderr.decode(errors="replace")))
    return r.stdout


class Fixtures:
    """The chain and the bundles, made once."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="varnic-fixtures-")
        self.root_key = os.path.join(TRUST, "root.key")
        self.root_pem = os.path.join(TRUST, "root.pem")
        self.chain = os.path.join(self.dir, "chain")
        tool("chain", self.root_pem, self.root_key, self.chain)
        app = os.path.join(self.dir, "app")
        os.makedirs(os.path.join(app, "js"))
        with open(os.path.join(app, "index.html"), "w") as f:
            f.write("<!doctype html><title>portal</title>")
        with open(os.path.join(app, "js", "main.js"), "w") as f:
            f.write("console.log('portal');\n" * 200)
        self.bundle_path = self.path("portal.szip")
        tool("bundle", self.root_key, app, "portal_4_2_1_rc2", self.bundle_path)
        self.bundle = self.read(self.bundle_path)
        tool("bundle", self.root_key, app, "portal_4_2_1_rc2", self.path("nul.szip"), "--nul")
        self.nul_bundle = self.read(self.path("nul.szip"))
        tool("bundle", self.root_key, app, "admin_1_0_0", self.path("admin.szip"))
        self.admin_bundle = self.read(self.path("admin.szip"))

    def path(self, name):
        return os.path.join(self.dir, name)

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            return f.read()

    def cert(self, name):
        return self.root_pem if name == "root" else os.path.join(self.chain, name + ".pem")

    def deployment(self, config, signer="signer", certs=("signer", "intermediate")):
        cfg = self.path("config-%d.json" % id(config))
        with open(cfg, "wb") as f:
            f.write(config)
        out = self.path("dep.out")
        key = self.root_key if signer == "root" else os.path.join(self.chain, signer + ".key")
        tool("deployment", key, cfg, out, *[self.cert(c) for c in certs])
        return self.read(out)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Installs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fx = Fixtures()
        cls.p = h.Program().wait_started()
        cls.db = os.path.join(cls.p.cache, "cache.db")

    @classmethod
    def tearDownClass(cls):
        cls.p.stop()
        cls.fx.remove()
        shutil.rmtree(cls.p.home, ignore_errors=True)

    def req(self, method, path, body=None, secret=True):
        return self.p.request(method, path, body, secret=secret)

    def cache_files(self):
        # Bundle files and anything left of writing one ("<n>.szip.tmp-...").
        return sorted(n for n in os.listdir(self.p.cache) if ".szip" in n)

    def app_rows(self):
        return sqlite(self.db, "SELECT file, name, vmaj, vmin, vpat, vrel FROM apps ORDER BY file;")

    def test_1_bundle_install_list_and_uninstall(self):
        status, _, body = self.req("GET", "/connect/apps")
        self.assertEqual((status, body), (200, b"{}"))
        self.assertEqual(self.req("POST", "/connect/apps", self.fx.bundle, secret=False)[0], 401)

        status, _, body = self.req("POST", "/connect/apps", self.fx.bundle)
        self.assertEqual((status, body), (201, b'{"name":"portal","version":{"maj":4,"min":2,"pat":1,"rel":"rc2"}}'))
        stored = os.path.join(self.p.cache, "1.szip")
        subprocess.run(["cmp", stored, self.fx.bundle_path], check=True)
        self.assertEqual(stat.S_IMODE(os.stat(stored).st_mode), 0o700)
        self.assertIn("Received %d bytes of application data." % len(self.fx.bundle), self.p.log_text())

        # The same bundle again keeps its number and replaces its file.
        self.assertEqual(self.req("POST", "/connect/apps", self.fx.bundle)[0], 201)
        self.assertEqual(self.req("POST", "/connect/apps", self.fx.admin_bundle)[0], 201)
        self.assertEqual(self.app_rows(), b"1|portal|4|2|1|rc2\n2|admin|1|0|0|\n")
        self.assertEqual(self.cache_files(), ["1.szip", "2.szip"])
        status, _, body = self.req("GET", "/connect/apps")
        self.assertEqual((status, body), (200, b'{"admin":[{"maj":1,"min":0,"pat":0}],'
                                               b'"portal":[{"maj":4,"min":2,"pat":1,"rel":"rc2"}]}'))

        # Refused uploads leave neither a row nor a file.
        flipped = bytearray(self.fx.bundle)
        flipped[len(flipped) // 2 + 256] ^= 0x01
        for bad in (self.fx.bundle[:512], bytes(flipped), self.fx.nul_bundle, b""):
            status, _, body = self.req("POST", "/connect/apps", bad)
            self.assertEqual((status, body), (400, NOT_AN_APP), len(bad))
        self.assertEqual(self.app_rows(), b"1|portal|4|2|1|rc2\n2|admin|1|0|0|\n")
        self.assertEqual(self.cache_files(), ["1.szip", "2.szip"])

        # Uninstall: the body names the version; it changes state, so it needs the secret.
        portal = json.dumps({"name": "portal", "version": {"maj": 4, "min": 2, "pat": 1, "rel": "rc2"}}).encode()
        status, _, body = self.req("DELETE", "/connect/apps", portal, secret=False)
        self.assertEqual((status, body), (401, b"unauthorized\n"))
        self.assertEqual(self.cache_files(), ["1.szip", "2.szip"])
        status, _, body = self.req("DELETE", "/connect/apps", portal)
        self.assertEqual((status, body), (200, b"Application uninstalled!"))
        self.assertEqual(self.cache_files(), ["2.szip"])
        status, _, body = self.req("DELETE", "/connect/apps", portal)
        self.assertEqual((status, body), (404, b"Application not found to delete.\n"))
        status, _, body = self.req("DELETE", "/connect/apps", b'{"name": 5}')
        self.assertEqual((status, body), (400, b"Request is not of type 'iApplication'.\n"))
        self.assertIn('404 - "Application not found to delete."', self.p.log_text())

        # A bundle that was altered or removed on disk can still be uninstalled.
        with open(os.path.join(self.p.cache, "2.szip"), "r+b") as f:
            f.seek(600)
            f.write(b"X")
        admin = b'{"name":"admin","version":{"maj":1,"min":0,"pat":0}}'
        self.assertEqual(self.req("DELETE", "/connect/apps", admin)[:3:2], (200, b"Application uninstalled!"))
        self.assertEqual(self.req("POST", "/connect/apps", self.fx.admin_bundle)[0], 201)
        os.remove(os.path.join(self.p.cache, "3.szip"))
        self.assertEqual(self.req("DELETE", "/connect/apps", admin)[:3:2], (200, b"Application uninstalled!"))
        self.assertEqual(self.app_rows(), b"")
        self.assertEqual(self.cache_files(), [])
        self.assertEqual(self.req("GET", "/connect/apps")[2], b"{}")

    def test_2_deployments(self):
        status, _, body = self.req("GET", "/connect/deployments")
        self.assertEqual((status, body), (200, b"[]\n"))
        self.assertIn('GET /connect/deployments path: "/connect/deployments"', "\n".join(self.p.stdout_lines()))

        good = self.fx.deployment(ORDINARY)
        self.assertEqual(self.req("POST", "/connect/deployments", good, secret=False)[0], 401)
        status, _, body = self.req("POST", "/connect/deployments", good)
        self.assertEqual((status, body), (201, ORDINARY_REPLY))
        status, _, body = self.req("POST", "/connect/deployments", good)
        self.assertEqual((status, body), (200, ORDINARY_REPLY))

        # The stored row: configuration as signed, signature in standard base64, chain with the root last.
        out = tempfile.mkdtemp(prefix="varnic-rows-")
        try:
            sqlite(self.db, "SELECT writefile('%s/conf', conf), writefile('%s/csig', csig), writefile('%s/cert', cert)"
                            " FROM deps WHERE name = 'Acme';" % (out, out, out))
            self.assertEqual(self.fx.read(out + "/conf"), ORDINARY)
            pem_sig = good.split(b"-----BEGIN SIGNATURE-----\n")[1].split(b"-----END SIGNATURE-----")[0]
            self.assertEqual(self.fx.read(out + "/csig"), pem_sig.replace(b"\n", b""))
            self.assertEqual(base64.b64encode(base64.b64decode(self.fx.read(out + "/csig"))), self.fx.read(out + "/csig"))
            chain = b"".join(self.fx.read(self.fx.cert(n)) for n in ("signer", "intermediate", "root"))
            self.assertEqual(self.fx.read(out + "/cert"), chain)
            check = subprocess.run(["openssl", "verify", "-CAfile", self.fx.root_pem, "-untrusted",
                                    self.fx.cert("intermediate"), self.fx.cert("signer")], capture_output=True)
            self.assertEqual(check.returncode, 0, check.stderr)
        finally:
            shutil.rmtree(out)
        self.assertEqual(sqlite(self.db, "SELECT app, vrsn, logo, encl, updt, rels, lastLaunched FROM deps;"),
                         b"portal||https://acme.example/logo.png||https://acme.example/updates.json|stable,rc|0\n")

        # Malformed files and chains that do not hold.
        cases = [
            (ORDINARY, 400, MALFORMED),
            (good.replace(b"[ENDCONFIGURATION]", b"[END]"), 400, MALFORMED),
            (b"not json" + good[good.index(b"[ENDCONFIGURATION]"):], 400, MALFORMED),
            (self.fx.deployment(ORDINARY.replace(b"Acme", b"Foreign"), "foreign-signer",
                                ("foreign-signer", "foreign-intermediate")), 401, TAMPERED),
            (self.fx.deployment(ORDINARY.replace(b"Acme", b"Sha1"), "signer", ("signer", "intermediate-sha1")),
             401, TAMPERED),
            (self.fx.deployment(ORDINARY.replace(b"Acme", b"NoCA"), "signer-under-noca",
                                ("signer-under-noca", "intermediate-noca")), 401, TAMPERED),
            (good.replace(b'"none"', b'"nonE"'), 401, TAMPERED),
            (self.fx.deployment(b'{"name":"BadVault","enclaves":[1,2]}'), 400, MALFORMED),
        ]
        for file, want_status, want_body in cases:
            status, _, body = self.req("POST", "/connect/deployments", file)
            self.assertEqual((status, body), (want_status, want_body), file[:60])
        self.assertEqual(sqlite(self.db, "SELECT name FROM deps;"), b"Acme\n")

        # A chain with a certificate that expired long ago is accepted.
        expired = self.fx.deployment(ORDINARY.replace(b"Acme", b"Expired"), "signer-expired",
                                     ("signer-expired", "intermediate"))
        status, _, body = self.req("POST", "/connect/deployments", expired)
        self.assertEqual(status, 201, body)

        # Enclave files are stored with their servers and listed after the ordinary ones.
        vault = self.fx.deployment(b'{"name":"Vault","logoURL":"https://v/l.png","enclaves":["e1.example","e2.example"]}')
        status, _, body = self.req("POST", "/connect/deployments", vault)
        self.assertEqual((status, body), (201, b'{"name":"Vault","logoURL":"https://v/l.png","enclaves":["e1.example","e2.example"]}'))
        self.assertEqual(sqlite(self.db, "SELECT app, encl FROM deps WHERE name = 'Vault';"), b"|e1.example,e2.example\n")
        status, _, body = self.req("GET", "/connect/deployments")
        self.assertEqual(status, 200)
        self.assertTrue(body.endswith(b"]\n"))
        listed = json.loads(body)
        self.assertEqual([d["name"] for d in listed], ["Acme", "Expired", "Vault"])
        self.assertEqual(listed[2], {"name": "Vault", "logoURL": "https://v/l.png", "enclaves": ["e1.example", "e2.example"]})

        # Preferred version.
        status, _, body = self.req("PUT", "/connect/deployments", b'{"deployment":"Acme","appVersion":"4.2.1-rc2"}', secret=False)
        self.assertEqual((status, body), (401, b"unauthorized\n"))
        status, _, body = self.req("PUT", "/connect/deployments", b'{"deployment":"Acme","appVersion":"4.2.1-rc2"}')
        self.assertEqual((status, body), (200, b""))
        status, _, body = self.req("PUT", "/connect/deployments", b'{"deployment":"Nobody","appVersion":"1.0.0"}')
        self.assertEqual((status, body), (200, b""))
        status, _, body = self.req("PUT", "/connect/deployments", b'{"deployment": 1}')
        self.assertEqual(status, 400)
        self.assertTrue(body.startswith(b"bad json: "), body)
        acme = json.loads(self.req("GET", "/connect/deployments")[2])[0]
        self.assertEqual(acme["appVersion"], "4.2.1-rc2")
        self.assertEqual(list(acme), ["application", "appVersion", "name", "logoURL", "backendURL", "updateRepo",
                                      "releases", "lastLaunched"])
        # Re-installing resets it.
        self.assertEqual(self.req("POST", "/connect/deployments", good)[0], 200)
        self.assertNotIn("appVersion", json.loads(self.req("GET", "/connect/deployments")[2])[0])

        # Removal names the deployment by the raw body.
        status, _, body = self.req("DELETE", "/connect/deployments", b"Acme", secret=False)
        self.assertEqual((status, body), (401, b"unauthorized\n"))
        status, _, body = self.req("DELETE", "/connect/deployments", b'"Acme"')
        self.assertEqual((status, body), (404, b"Deployment not found to delete.\n"))
        status, _, body = self.req("DELETE", "/connect/deployments", b"Acme")
        self.assertEqual((status, body), (200, b"Deployment uninstalled!"))
        status, _, body = self.req("DELETE", "/connect/deployments", b"Acme")
        self.assertEqual((status, body), (404, b"Deployment not found to delete.\n"))
        self.assertEqual(sqlite(self.db, "SELECT name FROM deps ORDER BY name;"), b"Expired\nVault\n")


def leftovers(cache):
    return sorted(n for n in os.listdir(cache) if ".tmp-" in n)


def bundle_files(cache):
    return sorted(int(n[:-5]) for n in os.listdir(cache) if n.endswith(".szip") and n[:-5].isdigit())


class InterruptedInstalls(unittest.TestCase):
    """A 100 MiB install killed at several moments leaves a cache the next start can use."""

    @classmethod
    def setUpClass(cls):
        cls.fx = Fixtures()
        big = cls.fx.path("big")
        os.makedirs(big)
        with open(os.path.join(big, "index.html"), "w") as f:
            f.write("big")
        with open(os.path.join(big, "blob.bin"), "wb") as f:
            f.write(os.urandom(100 << 20))
        cls.big_path = cls.fx.path("big.szip")
        tool("bundle", cls.fx.root_key, big, "big_1_0_0", cls.big_path)
        cls.big = cls.fx.read(cls.big_path)

    @classmethod
    def tearDownClass(cls):
        cls.fx.remove()

    def post_head(self, p, length):
        s = socket.create_connection(("127.0.0.1", p.port))
        s.sendall(b"POST /connect/apps HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nSecret: %s\r\nContent-Length: %d\r\n\r\n"
                  % (p.port, p.secret.encode(), length))
        return s

    def consistent(self, p):
        # An answer that read the cache: the first start's database is there.
        self.assertEqual(p.request("GET", "/connect/apps", secret=True)[0], 200)
        db = os.path.join(p.cache, "cache.db")
        rows = sorted(int(n) for n in sqlite(db, "SELECT file FROM apps;").split())
        self.assertEqual(leftovers(p.cache), [])
        self.assertEqual(bundle_files(p.cache), rows)
        return rows

    def test_kill_at_several_moments_then_restart(self):
        home = tempfile.mkdtemp(prefix="varnic-home-")
        try:
            # Moments: header only, mid-body, the whole body sent (the program killed while it
            # verifies, renames or commits, or just after).
            for sent in (0, 40 << 20, len(self.big), len(self.big)):
                p = h.Program(home=home).wait_started()
                rows = self.consistent(p)
                s = self.post_head(p, len(self.big))
                s.sendall(self.big[:sent])
                if sent:
                    # The program has taken some of the body into its temporary file.
                    while not leftovers(p.cache) and p.proc.poll() is None:
                        time.sleep(0.01)
                p.proc.kill()
                p.proc.wait()
                s.close()
                p = h.Program(home=home).wait_started()
                # The start-up clean-up runs once the single-instance lock is held, which can be
                # just after the door answers.
                deadline = time.time() + 60
                while leftovers(p.cache) and time.time() < deadline:
                    time.sleep(0.05)
                after = self.consistent(p)
                self.assertTrue(after == rows or len(after) == len(rows) + 1, (rows, after))
                p.stop()
            p = h.Program(home=home).wait_started()
            status, _, body = p.request("POST", "/connect/apps", self.big, secret=True)
            self.assertEqual((status, body), (201, b'{"name":"big","version":{"maj":1,"min":0,"pat":0}}'))
            self.assertEqual(len(self.consistent(p)), 1)
            subprocess.run(["cmp", os.path.join(p.cache, "%d.szip" % bundle_files(p.cache)[0]), self.big_path],
                           check=True)
            p.stop()
        finally:
            shutil.rmtree(home, ignore_errors=True)

    def test_a_second_launch_leaves_the_running_install_alone(self):
        home = tempfile.mkdtemp(prefix="varnic-home-")
        try:
            p = h.Program(home=home).wait_started()
            s = self.post_head(p, len(self.big))
            half = len(self.big) // 2
            s.sendall(self.big[:half])
            while not leftovers(p.cache):
                time.sleep(0.01)
            temp = leftovers(p.cache)
            second = h.Program(home=home)
            self.assertEqual(second.proc.wait(timeout=120), 0)
            self.assertEqual(leftovers(p.cache), temp)
            s.sendall(self.big[half:])
            reply = h.read_until(s, b"}")
            s.close()
            self.assertTrue(reply.startswith(b"HTTP/1.1 201 "), reply)
            self.assertEqual(self.consistent(p), [1])
            p.stop()
        finally:
            shutil.rmtree(home, ignore_errors=True)


# Starts the program in a mount namespace of its own with a small tmpfs over its cache folder;
# the namespace, and the mount with it, ends with the program.
def cache_on_tmpfs(cache, size="4m"):
    # The user's own folder, as the program takes none that others may write (a tmpfs's root is
    # open to all unless told otherwise).
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
            'mount -t tmpfs -o size=%s,mode=0700 tmpfs "$0" && exec "$@"' % size, cache]


class UnwritableCache(unittest.TestCase):
    """A full or read-only cache folder answers 500/507 with the reason; the program serves on."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("mounting a tmpfs over the cache folder needs root")
        probe = tempfile.mkdtemp(prefix="varnic-probe-")
        try:
            tried = subprocess.run([*cache_on_tmpfs(probe), "true"], capture_output=True)
        finally:
            os.rmdir(probe)
        if tried.returncode != 0:
            raise unittest.SkipTest("no private mount namespace here: %r" % tried.stderr)
        cls.fx = Fixtures()
        big = cls.fx.path("five-mib")
        os.makedirs(big)
        with open(os.path.join(big, "blob.bin"), "wb") as f:
            f.write(os.urandom(5 << 20))
        tool("bundle", cls.fx.root_key, big, "big_1_0_0", cls.fx.path("big.szip"))
        cls.too_big = cls.fx.read(cls.fx.path("big.szip"))

    @classmethod
    def tearDownClass(cls):
        cls.fx.remove()

    def inside(self, *command, check=True):
        # Runs a command in the program's mount namespace, where the tmpfs is.
        return subprocess.run(["nsenter", "--target", str(self.p.proc.pid), "--mount", "--", *command],
                              capture_output=True, check=check)

    def consistent(self):
        db = os.path.join(self.cache, "cache.db")
        rows = sorted(int(n) for n in self.inside("sqlite3", *SQLITE_WAIT, db, "SELECT file FROM apps;").stdout.split())
        self.assertEqual(leftovers(self.p.cache), [])
        self.assertEqual(bundle_files(self.p.cache), rows)
        return rows

    def test_full_then_read_only_cache(self):
        home = tempfile.mkdtemp(prefix="varnic-home-")
        self.p = None
        try:
            cache = self.cache = os.path.join(home, ".cache", "com.zandmark", "Varnic Connect")
            os.makedirs(cache)
            p = self.p = h.Program(home=home, prefix=cache_on_tmpfs(cache))
            # The folder as the program sees it (sh execs the program, so the pid stays).
            p.cache = "/proc/%d/root%s" % (p.proc.pid, cache)
            p.wait_started()
            settings = p.request("GET", "/connect/settings")[2]
            changed = b'{"sortDeps":true}'
            dep = self.fx.deployment(ORDINARY)

            # Full: a bundle larger than the room left, then writes with no room at all.
            status, _, body = p.request("POST", "/connect/apps", self.too_big, secret=True)
            self.assertEqual(status, 507, body)
            self.assertIn(b"Failed to write new application to disk! ", body)
            self.assertIn(b"No space left on device", body)
            self.assertEqual(p.request("GET", "/connect/apps", secret=True)[::2], (200, b"{}"))
            self.assertEqual(self.consistent(), [])
            self.inside("dd", "if=/dev/zero", "of=" + os.path.join(cache, "fill"), "bs=64k", check=False)
            status, _, body = p.request("POST", "/connect/apps", self.fx.bundle, secret=True)
            self.assertEqual(status, 507, body)
            self.assertIn(b"No space left on device", body)
            self.assertEqual(p.request("PUT", "/connect/settings", changed, secret=True)[0], 507)
            self.assertEqual(p.request("POST", "/connect/deployments", dep, secret=True)[0], 507)
            self.assertEqual(p.request("GET", "/connect/settings")[::2], (200, settings))
            self.assertEqual(p.request("GET", "/connect/deployments", secret=True)[::2], (200, b"[]\n"))
            self.inside("rm", os.path.join(cache, "fill"))
            self.assertEqual(self.consistent(), [])
            status, _, body = p.request("POST", "/connect/apps", self.fx.bundle, secret=True)
            self.assertEqual(status, 201, body)
            self.assertEqual(p.request("PUT", "/connect/settings", changed, secret=True)[0], 200)
            settings = p.request("GET", "/connect/settings")[2]
            self.assertEqual(self.consistent(), [1])

            # Read-only: every write answers 500 with the reason; reads go on. The tmpfs itself
            # cannot turn read-only while the program holds files open for writing, so a read-only
            # bind of the folder over itself refuses every file opened or made from now on.
            self.inside("mount", "--bind", cache, cache)
            self.inside("mount", "-o", "remount,bind,ro", cache)
            status, _, body = p.request("POST", "/connect/apps", self.fx.admin_bundle, secret=True)
            self.assertEqual(status, 500, body)
            self.assertIn(b"Read-only file system", body)
            self.assertEqual(p.request("PUT", "/connect/settings", b'{"sortDeps":false}', secret=True)[0], 500)
            self.assertEqual(p.request("POST", "/connect/deployments", dep, secret=True)[0], 500)
            self.assertEqual(p.request("GET", "/connect/settings")[::2], (200, settings))
            self.assertEqual(p.request("GET", "/connect/apps", secret=True)[::2],
                             (200, b'{"portal":[{"maj":4,"min":2,"pat":1,"rel":"rc2"}]}'))
            self.inside("umount", "--lazy", cache)
            self.assertEqual(p.request("POST", "/connect/apps", self.fx.admin_bundle, secret=True)[0], 201)
            self.assertEqual(p.request("POST", "/connect/deployments", dep, secret=True)[0], 201)
            self.assertEqual(self.consistent(), [1, 2])
            self.assertIsNone(p.proc.poll())
        finally:
            if self.p is not None:
                self.p.stop()
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    h.BINARY = sys.argv.pop(1)
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        TRUST = sys.argv.pop(1)
    else:
        TRUST = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(h.BINARY))), "trust")
    if not os.path.exists(os.path.join(TRUST, "root.key")):
        print("no key of the built-in root in %s: skipped" % TRUST)
        sys.exit(0)
    unittest.main(verbosity=2)
