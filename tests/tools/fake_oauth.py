#!/usr/bin/env python3
"""A fake OAuth 2.0 provider (authorization-code flow with PKCE S256) for the sign-in tests.

Listens on 127.0.0.1 only, on a free port, prints "PORT <n>" on its first output line and
stops when its standard input closes. HTTPS with --tls-cert/--tls-key, else plain HTTP. The
client it knows is --client-id / --client-secret.

  GET  /authorize?...   checks response_type=code, the client id, an http loopback redirect_uri,
                        a scope, a state and code_challenge_method=S256 with a 43-character
                        challenge; answers 302 to redirect_uri with a fresh "code" and the "state".
                        A bad request answers 400 with the reason as text.
  POST /token           form body: grant_type=authorization_code, a code it gave (each works
                        once), the client id and secret, the redirect_uri the code was given for
                        and a code_verifier whose S256 digest is the code's challenge; answers
                        {"access_token", "token_type", "refresh_token", "expires_in"}, else 400
                        (401 for the client) {"error", "error_description"}.
  POST /token/html      200 with an HTML page
  POST /token/cut       a JSON answer whose body ends before its Content-Length
  POST /token/empty     200 {"token_type": "bearer"} without an access token

Control routes: POST /_test/next-token (the body is the access token the next good exchange
gives, once; otherwise each is random), GET /_test/exchanges ({"count"}: POSTs to /token so far).
"""

import argparse
import base64
import hashlib
import json
import os
import secrets
import threading
import urllib.parse

import fakeserver

import http.server

CLIENT = {"id": "", "secret": ""}
CODES = {}  # code -> {"challenge", "redirect_uri"}
CONTROL = {"next_token": None, "exchanges": 0}
LOCK = threading.Lock()


def s256(verifier):
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body, content_type="application/json", headers=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def oauth_error(self, status, error, description):
        self.reply(status, json.dumps({"error": error, "error_description": description}))

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/_test/exchanges":
            with LOCK:
                return self.reply(200, json.dumps({"count": CONTROL["exchanges"]}))
        if url.path != "/authorize":
            return self.reply(404, "not found", "text/plain")
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        redirect = q.get("redirect_uri", "")
        target = urllib.parse.urlsplit(redirect)
        problems = [
            (q.get("response_type") != "code", "response_type must be code"),
            (q.get("client_id") != CLIENT["id"], "unknown client_id"),
            (target.scheme != "http" or target.hostname not in ("127.0.0.1", "localhost"), "bad redirect_uri"),
            (not q.get("scope"), "missing scope"),
            (not q.get("state"), "missing state"),
            (q.get("code_challenge_method") != "S256", "code_challenge_method must be S256"),
            (len(q.get("code_challenge", "")) != 43, "bad code_challenge"),
        ]
        for bad, why in problems:
            if bad:
                return self.reply(400, why, "text/plain")
        code = secrets.token_urlsafe(18)
        with LOCK:
            CODES[code] = {"challenge": q["code_challenge"], "redirect_uri": redirect}
        location = redirect + "?" + urllib.parse.urlencode({"code": code, "state": q["state"]})
        self.reply(302, "", "text/plain", [("Location", location)])

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length).decode()
        form = dict(urllib.parse.parse_qsl(raw, keep_blank_values=True))
        path = urllib.parse.urlsplit(self.path).path
        if path == "/_test/next-token":
            with LOCK:
                CONTROL["next_token"] = raw.strip() or None
            return self.reply(200, "{}")
        if path == "/token":
            with LOCK:
                CONTROL["exchanges"] += 1
        if path == "/token/html":
            return self.reply(200, "<html><body>Sign-in</body></html>", "text/html")
        if path == "/token/cut":
            body = b'{"access_token": "cut-token", "token_type": "Bearer"}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body) + 100))
            self.end_headers()
            self.wfile.write(body[:20])
            self.wfile.flush()
            self.close_connection = True
            return
        if path == "/token/empty":
            return self.reply(200, json.dumps({"token_type": "bearer"}))
        if path != "/token":
            return self.reply(404, "not found", "text/plain")
        if self.headers.get("Authorization"):
            return self.oauth_error(400, "invalid_request", "client credentials belong in the body")
        if form.get("client_id") != CLIENT["id"] or form.get("client_secret") != CLIENT["secret"]:
            return self.oauth_error(401, "invalid_client", "client authentication failed")
        if form.get("grant_type") != "authorization_code":
            return self.oauth_error(400, "unsupported_grant_type", "grant_type must be authorization_code")
        with LOCK:
            grant = CODES.pop(form.get("code", ""), None)
        if grant is None:
            return self.oauth_error(400, "invalid_grant", "unknown or used code")
        if form.get("redirect_uri") != grant["redirect_uri"]:
            return self.oauth_error(400, "invalid_grant", "redirect_uri does not match")
        if s256(form.get("code_verifier", "")) != grant["challenge"]:
            return self.oauth_error(400, "invalid_grant", "code_verifier does not match the challenge")
        with LOCK:
            token, CONTROL["next_token"] = CONTROL["next_token"] or "at-" + secrets.token_hex(8), None
        self.reply(200, json.dumps({"access_token": token, "token_type": "Bearer",
                                    "refresh_token": "rt-" + secrets.token_hex(8), "expires_in": 3600}))


class Server(fakeserver.Server):
    def __init__(self, tls):
        super().__init__(Handler, tls)


def main():
    ap = argparse.ArgumentParser()
    fakeserver.add_tls_arguments(ap)
    ap.add_argument("--client-id", required=True)
    ap.add_argument("--client-secret", required=True)
    args = ap.parse_args()
    CLIENT["id"], CLIENT["secret"] = args.client_id, args.client_secret
    fakeserver.serve_until_stdin_closes(Server(fakeserver.tls_context(args)))
    os._exit(0)


if __name__ == "__main__":
    main()
