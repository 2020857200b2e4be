#!/usr/bin/env python3
"""Packs folders into one blob that the program embeds and serves as a read-only tree.

Usage: pack_tree.py OUT.pack PREFIX=FOLDER [PREFIX=FOLDER ...]
Every regular file below FOLDER is stored under "PREFIX/<relative path>".
Format (little-endian): b"VNPK1\\n", then per file: u32 name length, name, u64 size, bytes.
"""
import os
import struct
import sys


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    out_path = sys.argv[1]
    entries = []
    for spec in sys.argv[2:]:
        prefix, _, folder = spec.partition("=")
        if not folder or not os.path.isdir(folder):
            print(f"pack_tree: not a folder: {spec}", file=sys.stderr)
            return 1
        for root, dirs, files in os.walk(folder):
            dirs.sort()
            for name in sorted(files):
                full = os.path.join(root, name)
                rel = os.path.relpath(full, folder).replace(os.sep, "/")
                entries.append((f"{prefix}/{rel}".lstrip("/"), full))
    tmp = out_path + ".tmp"
    with open(tmp, "wb") as out:
        out.write(b"VNPK1\n")
        for name, full in entries:
            with open(full, "rb") as f:
                data = f.read()
            encoded = name.encode("utf-8")
            out.write(struct.pack("<I", len(encoded)))
            out.write(encoded)
            out.write(struct.pack("<Q", len(data)))
            out.write(data)
    os.replace(tmp, out_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
