"""The local VM server's side of the end-to-end harness: VM users' keys, the independent node
client (tests/tools/node/secure_client.mjs) as the application's secure channel, and the calls
a test case makes to set a VM user up."""
import base64
import http.client
import json
import os
import socket
import subprocess

import launcher_harness as h

NODE_CLIENT = os.path.join(h.TOOLS, "node", "secure_client.mjs")


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, check=True, capture_output=True).stdout


def user_key(pem):
    """A new RSA key in the file `pem`; its public key as base64 DER."""
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", pem)
    return base64.b64encode(openssl("pkey", "-in", pem, "-pubout", "-outform", "DER")).decode()


def user_keys(folder, names):
    """A new RSA key for each named VM user, in `folder`: {name: (its PEM file, its public key as
    base64 DER)}."""
    keys = {}
    for who in names:
        pem = os.path.join(folder, who + ".pem")
        keys[who] = (pem, user_key(pem))
    return keys


class Peer:
    """The node client in its "script" scenario: one JSON request per line, one reply per line."""

    def __init__(self, port, user, key_pem, server_key):
        self.proc = subprocess.Popen(
            ["node", NODE_CLIENT, "script", "--url", "ws://127.0.0.1:%d/proxy/vm/ws" % port,
             "--server-key", server_key, "--user", user, "--key", key_pem],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def send(self, step):
        self.proc.stdin.write(json.dumps(step) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("client ended: rc %r" % self.proc.wait())
        if line.startswith("FAIL"):
            return {"fail": line.strip()}
        return json.loads(line)

    def call(self, type_, payload=None):
        return self.send({"type": type_, "payload": payload})

    def finish(self):
        self.proc.stdin.close()
        out = self.proc.stdout.read()
        self.proc.stdout.close()
        return self.proc.wait(timeout=h.LONG), out


class VMCalls:
    """A test case mixin over a started program `self.p` and VM users' keys `self.keys` (from
    user_keys): the program's routes with its secret, and a VM user's set-up."""

    def call(self, method, path, body=None, headers=None, timeout=h.REPLY):
        conn = http.client.HTTPConnection("127.0.0.1", self.p.port, timeout=timeout)
        all_headers = {"Secret": self.p.secret, **(headers or {})}
        raw = body if body is None or isinstance(body, bytes) else json.dumps(body).encode()
        conn.request(method, path, body=raw, headers=all_headers)
        r = conn.getresponse()
        data = r.read()
        out = {k.lower(): v for k, v in r.getheaders()}
        conn.close()
        return r.status, out, data

    def call_within(self, seconds, method, path):
        """The status of a request that must be answered within `seconds`."""
        conn = http.client.HTTPConnection("127.0.0.1", self.p.port, timeout=seconds)
        conn.request(method, path, headers={"Secret": self.p.secret})
        status = conn.getresponse().status
        conn.close()
        return status

    def setup(self, who, host, headers=None):
        return self.call("POST", "/proxy/vm/setup",
                         {"userID": who, "publicKeyDER": self.keys[who][1], "varnicHost": host}, headers)

    def bound(self, method):
        answer = self.p.control({"cmd": "call", "method": method, "args": []}, timeout=h.REPLY)
        self.assertTrue(answer["ok"], answer)
        return answer["result"]

    def upgrade(self, origin=None):
        """A WebSocket upgrade of "/proxy/vm/ws"; the status line's code."""
        with socket.create_connection(("127.0.0.1", self.p.port), timeout=h.REPLY) as s:
            head = ("GET /proxy/vm/ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
                    % (self.p.port, base64.b64encode(os.urandom(16)).decode()))
            if origin:
                head += "Origin: %s\r\n" % origin
            s.sendall((head + "\r\n").encode())
            data = b""
            while b"\r\n" not in data:
                chunk = s.recv(1024)
                if not chunk:
                    break
                data += chunk
            return int(data.split(b" ", 2)[1])

    def peer(self, who, server_key):
        return Peer(self.p.port, who, self.keys[who][0], server_key)
