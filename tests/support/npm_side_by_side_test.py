#!/usr/bin/env python3
"""Two `make` targets started together in a fresh checkout (`make test` and `make bench`, or two
build folders' page builds) install the same npm packages at the same moment. This starts two
scripts/install-deps side by side, and two page steps (cmake/frontend_step.cmake) side by side,
each in a checkout of its own made of copies of those files, with an `npm` that does what
`npm ci` does to node_modules (removes it, then fills it, slowly) and fails when another
install runs in the same folder at the same time; `dpkg-query` answers every package installed,
so nothing reaches apt. Both of each pair must succeed, the packages installed exactly once.

Usage: npm_side_by_side_test.py SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

FAKE_NPM = r"""#!/bin/sh
# Only `npm ci`: remove node_modules, then fill it, while marking the folder as being installed.
[ "$1" = ci ] || { echo "fake npm: only ci, not $*" >&2; exit 2; }
if ! mkdir .npm-ci-running 2>/dev/null; then
  echo "fake npm: another npm ci runs in $(pwd)" >&2
  exit 1
fi
echo x >> "$NPM_CALLS"
rm -rf node_modules
mkdir node_modules
# Long enough for the other install to start meanwhile.
sleep 1
echo installed > node_modules/package.txt
rmdir .npm-ci-running
"""

# Every package asked about is installed: the script then never calls apt.
FAKE_DPKG_QUERY = r"""#!/bin/sh
for a in "$@"; do
  case "$a" in -*) ;; *) printf '%s installed\n' "$a" ;; esac
done
"""


def checkout(work, source):
    """A checkout of its own with the scripts under test and one folder of npm packages."""
    root = os.path.join(work, "checkout")
    for rel in ("scripts/install-deps", "cmake/frontend_step.cmake"):
        os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
        shutil.copy2(os.path.join(source, rel), os.path.join(root, rel))
    for rel in ("tests/tools/node", "frontend"):
        os.makedirs(os.path.join(root, rel))
        with open(os.path.join(root, rel, "package-lock.json"), "w") as f:
            f.write('{"lockfileVersion": 3}\n')
    return root


def fake_tools(work):
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir)
    for name, text in (("npm", FAKE_NPM), ("dpkg-query", FAKE_DPKG_QUERY)):
        path = os.path.join(bin_dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
    return bin_dir


def side_by_side(commands, cwd, env):
    procs = [subprocess.Popen(c, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
             for c in commands]
    return [(p.wait(timeout=300), p.stdout.read()) for p in procs]


def check(what, results, calls_file, installed):
    failures = []
    for i, (code, out) in enumerate(results):
        if code != 0:
            failures.append("%s %d of %d ended with %d:\n%s" % (what, i + 1, len(results), code, out))
    with open(calls_file) as f:
        calls = len(f.read().split())
    if calls != 1:
        failures.append("%s: npm ci ran %d times, not once" % (what, calls))
    if not os.path.exists(os.path.join(installed, "node_modules", "package.txt")):
        failures.append("%s: the packages are not installed whole" % what)
    return failures


def main():
    source = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="varnic-npm-side-by-side-")
    try:
        root = checkout(work, source)
        bin_dir = fake_tools(work)
        failures = []

        calls = os.path.join(work, "install-deps-calls")
        open(calls, "w").close()
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], NPM_CALLS=calls)
        results = side_by_side([[os.path.join(root, "scripts/install-deps")]] * 2, root, env)
        failures += check("install-deps", results, calls, os.path.join(root, "tests/tools/node"))

        calls = os.path.join(work, "page-step-calls")
        open(calls, "w").close()
        env["NPM_CALLS"] = calls
        step = ["cmake", "-DSOURCE_DIR=" + os.path.join(root, "frontend"), "-DNPM=" + os.path.join(bin_dir, "npm"),
                "-P", os.path.join(root, "cmake/frontend_step.cmake"), "--", "test", "-f", "node_modules/package.txt"]
        results = side_by_side([step] * 2, root, env)
        failures += check("page step", results, calls, os.path.join(root, "frontend"))

        if failures:
            print("\n".join(failures))
            return 1
        print("both installs of each pair succeeded, npm ci ran once for each folder")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
