#!/usr/bin/env python3
"""Every place in src/ that accepts connections is classified here: a TCP listener passes each
connection through local::OwnerCheck before it reads a byte, and any other says why it needs
not. A new accept() fails this check until it is added to the table."""
import os
import re
import sys

# file → how its accepted connections are told apart
ACCEPTING = {
    "src/net/http/server.cpp": "owner check",   # the TCP door
    "src/tunnels/tcp.cpp": "owner check",       # forwarded ports, and the SSH forwarders' listeners
    "src/shell/unix_socket.cpp": "a Unix socket in a folder of the user's own, mode 0600",
}
# The system's accept calls: accept4 by any spelling, accept as ::accept (the project's own
# accept() methods and functions are qualified by their class or namespace).
ACCEPT = re.compile(r"(?<![\w:.>])(?:::)?accept4\s*\(|(?<![\w:])::accept\s*\(")


def main(root):
    failures = []
    found = set()
    for folder, _, files in os.walk(os.path.join(root, "src")):
        for name in files:
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            with open(path, encoding="utf-8") as f:
                code = "\n".join(line.split("//", 1)[0] for line in f)
            if not ACCEPT.search(code):
                continue
            found.add(rel)
            how = ACCEPTING.get(rel)
            if how is None:
                failures.append("%s accepts connections but is not classified in %s" % (rel, __file__))
            elif how == "owner check" and not re.search(r"\bowner_check\w*(?:->|\.)pass\s*\(", code):
                failures.append("%s accepts TCP connections without passing them through the owner check" % rel)
    for rel in sorted(set(ACCEPTING) - found):
        failures.append("%s is classified but accepts nothing any more" % rel)
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
