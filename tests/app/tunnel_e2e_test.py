"""The running program's tunnels: a launched application fetches its client certificate, opens
tunnels to a VM end (tests/tools/tunnel-test-end, which trusts that certificate and presents
its own), forwards ports to a loopback echo server, lists and stops them, and opens a tunnel
through the proxy address that the fake platform (tests/tools/fake_platform.py) registers."""
import http.client
import json
import os
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import launcher_harness as h  # noqa: E402
from launcher_harness import Helper, echo_through  # noqa: E402

TEST_END = ""
FAKE_PLATFORM = os.path.join(HERE, "..", "tools", "fake_platform.py")
LAUNCH = h.LAUNCH


class Firehose:
    """Sends without end to every connection on 127.0.0.1, as a VM's service streaming out."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self.pour, args=(conn,), daemon=True).start()

    @staticmethod
    def pour(conn):
        block = b"f" * 65536
        try:
            while True:
                conn.sendall(block)
        except OSError:
            pass

    def close(self):
        self.sock.close()
        for c in self.conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()


def probe(port, text, bound):
    """One round trip of `text` through the local port within `bound` seconds: how long it took,
    or None."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=bound) as c:
            c.sendall(text)
            got = b""
            while len(got) < len(text):
                part = c.recv(4096)
                if not part:
                    break
                got += part
    except OSError:
        return None
    took = time.monotonic() - start
    return took if got == text and took <= bound else None


class Tunnels(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="varnic-tunnel-e2e-")
        cls.app = h.InstalledApplication()
        cls.p = cls.app.program
        cls.platform = Helper(sys.executable, FAKE_PLATFORM)
        cls.echo = h.EchoServer()
        cls.ends = []

    @classmethod
    def tearDownClass(cls):
        for end in cls.ends:
            end.stop()
        cls.platform.stop()
        cls.echo.close()
        cls.app.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    # --- helpers ---

    def call(self, method, path, body=None, port=None, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", port or self.p.port, timeout=timeout)
        headers = {"Secret": self.p.secret}
        if body is not None:
            headers["Content-Type"] = "application/json"
        raw = body if body is None or isinstance(body, bytes) else json.dumps(body).encode()
        conn.request(method, path, body=raw, headers=headers)
        r = conn.getresponse()
        data = r.read()
        headers = {k.lower(): v for k, v in r.getheaders()}
        conn.close()
        return r.status, headers, data

    def json_call(self, method, path, body=None):
        status, _, data = self.call(method, path, body)
        return status, json.loads(data)

    def launch(self):
        status, _, body = self.call("POST", "/connect/running", LAUNCH)
        self.assertEqual(status, 200, body)

    def stop_app(self, timeout=60):
        return self.call("DELETE", "/connect/running", timeout=timeout)

    def vm_end(self, client_pem, hostile=None):
        """A VM end trusting `client_pem`; its address and its own certificate."""
        end = h.TunnelEnd(TEST_END, self.dir, client_pem, hostile)
        self.ends.append(end)
        return end.host, end.pem

    def platform_call(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.platform.port, timeout=30)
        conn.request(method, path, body=None if body is None else json.dumps(body).encode())
        r = conn.getresponse()
        data = json.loads(r.read())
        conn.close()
        return data

    # --- the flow ---

    def test_a_vm_that_stops_reading_holds_up_no_stop(self):
        self.stop_app()
        self.launch()
        _, _, cert = self.call("GET", "/proxy/tunnel/certificate")
        host, vm_pem = self.vm_end(cert.decode(), "stop-reading")
        status, reply = self.json_call("POST", "/proxy/tunnel/forward",
                                       {"id": "vm5", "host": host, "certificatePEM": vm_pem, "ports": [self.echo.port]})
        self.assertEqual(status, 200, reply)
        local = socket.create_connection(("127.0.0.1", reply["ports"][0]["local"]), timeout=30)

        def push():
            try:
                while True:
                    local.sendall(b"z" * 65536)
            except OSError:
                pass
        pusher = threading.Thread(target=push, daemon=True)
        pusher.start()
        time.sleep(1)  # until the tunnel's writes back up behind the VM that reads nothing
        # Stopping answers within 10 s whatever the VM does.
        self.assertEqual(self.stop_app(timeout=10)[0], 200)
        pusher.join(timeout=30)
        local.close()
        self.assertIn('tunnel "vm5": peer tried to forward to forbidden port (22)', self.p.log_text())

    def test_a_local_client_that_never_reads_stalls_no_other_port(self):
        self.stop_app()
        self.launch()
        _, _, cert = self.call("GET", "/proxy/tunnel/certificate")
        host, vm_pem = self.vm_end(cert.decode())
        firehose = Firehose()
        self.addCleanup(firehose.close)
        status, reply = self.json_call("POST", "/proxy/tunnel/forward", {
            "id": "vm6", "host": host, "certificatePEM": vm_pem, "ports": [firehose.port, self.echo.port]})
        self.assertEqual(status, 200, reply)
        local = {p["remote"]: p["local"] for p in reply["ports"]}
        stuck = socket.create_connection(("127.0.0.1", local[firehose.port]), timeout=30)
        self.addCleanup(stuck.close)
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        # The stuck client never reads; the other port answers every probe meanwhile.
        seconds = float(os.environ.get("VARNIC_SLOW_READER_SECONDS", "12"))
        until = time.monotonic() + seconds
        slowest, failed, n = 0.0, [], 0
        while time.monotonic() < until:
            took = probe(local[self.echo.port], b"probe-%d" % n, 2.0)
            if took is None:
                failed.append(n)
            else:
                slowest = max(slowest, took)
            n += 1
            time.sleep(0.25)
        print("%d probes in %.0f s, the slowest answered in %.3f s" % (n, seconds, slowest), file=sys.stderr)
        self.assertEqual(failed, [], self.p.log_text()[-4000:])
        status, info = self.json_call("GET", "/proxy/tunnel/info?id=vm6")
        self.assertTrue(info["active"], info)
        log = self.p.log_text()
        self.assertNotIn("CODING ERROR", log)
        self.assertEqual(log.count("; resetting it"), 1, log[-4000:])
        self.assertEqual(self.stop_app()[0], 200)

    def test_tunnels_of_a_launched_application(self):
        self.stop_app()
        self.launch()
        self.assertEqual(self.json_call("GET", "/proxy/tunnel/info"), (200, []))

        status, headers, cert = self.call("GET", "/proxy/tunnel/certificate")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/x-pem-file")
        self.assertEqual(headers["content-length"], str(len(cert)))
        self.assertTrue(cert.startswith(b"-----BEGIN CERTIFICATE-----\n"), cert)
        host, vm_pem = self.vm_end(cert.decode())
        echo = self.echo.port

        # Two equal ports give two equal pairs, and bytes go through.
        status, reply = self.json_call("POST", "/proxy/tunnel/forward",
                                       {"id": "vm1", "host": host, "certificatePEM": vm_pem, "ports": [echo, echo]})
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["id"], "vm1")
        self.assertIsNone(reply["forwardErrors"])
        self.assertEqual(len(reply["ports"]), 2)
        self.assertEqual(reply["ports"][0], reply["ports"][1])
        self.assertEqual(reply["ports"][0]["remote"], echo)
        local = reply["ports"][0]["local"]
        self.assertEqual(echo_through(local, b"through the program's tunnel"), b"through the program's tunnel")

        # Reuse with no ports; a bad certificate for another VM.
        self.assertEqual(self.call("POST", "/proxy/tunnel/forward", {"id": "vm1", "host": "x:1", "ports": []})[::2],
                         (200, b'{"id":"vm1","ports":null,"forwardErrors":null}'))
        self.assertEqual(
            self.call("POST", "/proxy/tunnel/forward", {"id": "vm2", "host": host, "certificatePEM": "no pem"})[::2],
            (500, b'{"code":"","error":"failed to connect to VM: Invalid host certificate: failed to decode PEM block"}'))

        info = {"id": "vm1", "active": True, "ports": [{"local": local, "remote": echo}]}
        self.assertEqual(self.json_call("GET", "/proxy/tunnel/info?id=vm1"), (200, info))
        self.assertEqual(self.json_call("GET", "/proxy/tunnel/info"), (200, [info]))
        self.assertEqual(self.json_call("GET", "/proxy/tunnel/info?id="), (200, {"id": "", "active": False,
                                                                              "ports": None}))

        # Stopping an unknown port changes nothing; a whole stop closes the tunnel.
        self.assertEqual(self.json_call("POST", "/proxy/tunnel/stop", {"id": "vm1", "ports": [5432]}), (200, info))
        self.assertEqual(self.json_call("POST", "/proxy/tunnel/stop", {"id": "vm1"}),
                         (200, {"id": "vm1", "active": False, "ports": []}))
        self.assertEqual(self.json_call("GET", "/proxy/tunnel/info?id=vm1"),
                         (200, {"id": "vm1", "active": False, "ports": []}))
        self.assertEqual(self.json_call("POST", "/proxy/tunnel/stop", {"id": "vm1", "ports": []}),
                         (500, {"code": "", "error": "use of closed network connection"}))
        self.assertIn("Tunnel for vm1 down: ", self.p.log_text())
        self.assertEqual(self.json_call("POST", "/proxy/tunnel/stop", {"id": "nobody"}),
                         (200, {"id": "nobody", "active": False, "ports": None}))

        # A body that is not JSON.
        status, reply = self.json_call("POST", "/proxy/tunnel/forward", b"{")
        self.assertEqual(status, 400)
        self.assertTrue(reply["error"].startswith("bad request body: {: "), reply)

        # Through the proxy address the platform registers.
        _, vm_port = host.rsplit(":", 1)
        self.platform_call("POST", "/_test/proxy", {"vmID": "vm3", "host": "127.0.0.1", "port": int(vm_port)})
        base = "http://127.0.0.1:%d" % self.platform.port
        status, reply = self.json_call("POST", "/proxy/tunnel/direct", {
            "id": "vm3", "url": base, "secret": "session-1", "certificatePEM": vm_pem, "ports": [echo]})
        self.assertEqual(status, 200, reply)
        self.assertEqual(echo_through(reply["ports"][0]["local"], b"direct"), b"direct")
        asked = [r for r in self.platform_call("GET", "/_test/requests") if r["path"] == "/vm/machines/vm3/proxy"]
        self.assertEqual([(r["method"], r["cookie"]) for r in asked], [("POST", "VN_AUTH=session-1")])
        count = len(self.platform_call("GET", "/_test/requests"))
        for url, error in [("", "Could not connect to varnic backend: varnic: no host specified for client"),
                           ("http://platform.example",
                            "Could not connect to varnic backend: platform address must use https")]:
            with self.subTest(url=url):
                self.assertEqual(self.json_call("POST", "/proxy/tunnel/direct", {
                    "id": "vm4", "url": url, "secret": "session-1", "certificatePEM": vm_pem, "ports": [echo]}),
                    (500, {"code": "", "error": error}))
        self.assertEqual(len(self.platform_call("GET", "/_test/requests")), count)
        self.assertNotIn("session-1", self.p.log_text())

        # A new launch has an empty table and a certificate of its own.
        self.assertEqual(self.stop_app()[0], 200)
        self.launch()
        self.assertEqual(self.json_call("GET", "/proxy/tunnel/info"), (200, []))
        status, _, second = self.call("GET", "/proxy/tunnel/certificate")
        self.assertEqual(status, 200)
        self.assertNotEqual(second, cert)
        self.assertEqual(self.stop_app()[0], 200)


if __name__ == "__main__":
    h.BINARY = sys.argv.pop(1)
    h.TRUST_DIR = sys.argv.pop(1)
    TEST_END = sys.argv.pop(1)
    unittest.main(verbosity=2)
