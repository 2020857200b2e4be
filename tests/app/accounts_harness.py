"""The storage accounts' side of the end-to-end harness: the fake OAuth provider's client and
the "storage-providers.json" that sends the program's sign-ins to it."""
import json
import os

CLIENT_ID, CLIENT_SECRET = "varnic-test-client", "varnic-test-secret"
PROVIDERS = ("dropbox", "googledrive", "onedrive", "box")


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
