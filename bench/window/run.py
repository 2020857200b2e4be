#!/usr/bin/env python3
"""Window install benchmark: a signed bundle (60 MiB by default) chosen with the file chooser of
the program's window and handed over to the launcher, against the same bundle POSTed to the TCP
door, in alternated rounds of the same run. While the window's install runs, the page notes the
longest gap between two of its frames (a requestAnimationFrame probe) and the longest round trip
of a bound method call (which the window's main thread answers, so a busy main thread shows
there), and this script samples the program's resident memory.

The window runs on a virtual display of its own (Xvfb and openbox, as the window tests do). Its
page is a small one served with -connect-frontend-dir: it hands the chosen file over as the
launcher page does in the window, by the token the window gives for a file picked in its chooser
(the launcher reads the file itself), and reports to a loopback recorder.

Usage: bench/window/run.py [path/to/varnic-connect] [rounds] [size-MiB]
The trust folder (root.key) is the build folder's "trust", beside "app".
"""
import http.client
import http.server
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
TOOL = os.path.join(ROOT, "tests", "tools", "make-fixtures")
sys.path.insert(0, os.path.join(ROOT, "tests", "shell", "gtk"))
sys.path.insert(0, os.path.join(ROOT, "bench", "common"))
from rounds import Rounds, load_text, spread  # noqa: E402
from window_harness import Display, Program, wait_for  # noqa: E402

PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>window install</title></head>
<body style="margin: 0; background: rgb(30, 136, 229)">
<input type="file" id="chooser" style="position: fixed; inset: 0; width: 100%; height: 100%; opacity: 0">
<script>
const recorder = RECORDER;
const report = (where, data) => fetch(recorder + where, { method: "POST", body: JSON.stringify(data), mode: "no-cors" });
let measuring = false, last = null, frameGap = 0, callGap = 0;
const frame = (t) => {
  if (measuring && last !== null) frameGap = Math.max(frameGap, t - last);
  last = t;
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
async function probeCalls() {
  while (measuring) {
    const t0 = performance.now();
    await varnic.Info();
    callGap = Math.max(callGap, performance.now() - t0);
    await new Promise((r) => setTimeout(r, 10));
  }
}
const chooser = document.getElementById("chooser");
chooser.addEventListener("change", async () => {
  const file = chooser.files[0];
  frameGap = 0; callGap = 0; last = null; measuring = true;
  const probing = probeCalls();
  const t0 = performance.now();
  let status = 0, text = "", handedOver = false;
  try {
    const token = await varnic.chosenFile(file);
    handedOver = typeof token === "string";
    if (handedOver) {
      const r = await fetch("/connect/apps", { method: "POST", headers: { "Varnic-Chosen-File": token } });
      status = r.status;
      text = await r.text();
    }
  } catch (e) {
    text = String(e);
  }
  const ms = performance.now() - t0;
  measuring = false;
  await probing;
  chooser.value = "";
  await report("/done", { status, text, ms, frameGap, callGap, handedOver, size: file.size });
});
report("/ready", {});
</script></body></html>
"""


class Recorder:
    def __init__(self):
        self.lock = threading.Lock()
        self.posts = []
        recorder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with recorder.lock:
                    recorder.posts.append((self.path, json.loads(body or b"null")))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def got(self, path):
        with self.lock:
            return [body for p, body in self.posts if p == path]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def say(text):
    print(text, file=sys.stderr, flush=True)


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Sampler:
    """The program's resident memory every 5 ms while it runs."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0
        self.running = True
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while self.running:
            self.peak = max(self.peak, rss_kib(self.pid))
            time.sleep(0.005)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


def main():
    # The program starts in its home folder, so a relative path is made absolute first.
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release/app/varnic-connect")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    size_mib = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    trust = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(binary))), "trust")
    # The bundle and the cache folder live in memory where the machine has a memory file system,
    # so that neither way is timed against a disk the other did not wait for.
    folder = "/dev/shm" if os.path.isdir("/dev/shm") else None
    display = Display()
    recorder = Recorder()
    program = None
    work = tempfile.mkdtemp(prefix="varnic-bench-window-", dir=folder)
    try:
        app = os.path.join(work, "app")
        os.makedirs(app)
        with open(os.path.join(app, "assets.bin"), "wb") as f:
            for _ in range(size_mib):
                f.write(os.urandom(1 << 20))
        with open(os.path.join(app, "index.html"), "w") as f:
            f.write("<!doctype html>")
        bundle_path = os.path.join(work, "big.szip")
        subprocess.run([TOOL, "bundle", os.path.join(trust, "root.key"), app, "portal_9_9_9", bundle_path],
                       check=True, stdout=subprocess.DEVNULL)
        shutil.rmtree(app)
        with open(bundle_path, "rb") as f:
            bundle = f.read()
        page_dir = os.path.join(work, "page")
        os.makedirs(page_dir)
        with open(os.path.join(page_dir, "index.html"), "w") as f:
            f.write(PAGE.replace("RECORDER", json.dumps(recorder.url)))
        home = os.path.join(work, "home")
        os.makedirs(home)

        say("bundle ready; starting the program")
        program = Program(binary, display, home, ["-connect-frontend-dir=" + page_dir])
        url = wait_for("the program's address",
                       lambda: [l[5:] for l in program.output().splitlines() if l.startswith("URL: ")])[0]
        port = int(url.split("127.0.0.1:", 1)[1].split("/", 1)[0])
        secret = url.split("secret=", 1)[1]
        window = wait_for("the main window", lambda: (display.windows(program.proc.pid) or [None])[0])
        wait_for("the page", lambda: recorder.got("/ready"))

        def tcp(method, path, body=b"", content_type="application/octet-stream"):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
            conn.request(method, path, body=body, headers={"Secret": secret, "Content-Type": content_type})
            r = conn.getresponse()
            data = r.read()
            conn.close()
            return r.status, data

        def remove_installed():
            status, body = tcp("DELETE", "/connect/apps",
                               json.dumps({"name": "portal", "version": {"maj": 9, "min": 9, "pat": 9}}).encode(),
                               "application/json")
            if status not in (200, 204):
                raise SystemExit("cannot remove the installed bundle: %d %r" % (status, body))

        start_rss = rss_kib(program.proc.pid)
        peak_rss = [start_rss]

        def by_tcp():
            t0 = time.perf_counter()
            status, body = tcp("POST", "/connect/apps", bundle)
            took = time.perf_counter() - t0
            if status != 201:
                raise SystemExit("TCP door install failed: %d %r" % (status, body))
            remove_installed()
            return took

        def by_window():
            done = len(recorder.got("/done"))
            display.click_middle(window)
            # Measured from the chooser showing the file's name: what the chooser itself takes is
            # the same whatever a page does with the file.
            sampling = {}

            def named():
                sampling["before"] = rss_kib(program.proc.pid)
                sampling["sampler"] = Sampler(program.proc.pid)
            display.choose_file(program.proc.pid, window, bundle_path, named)
            result = wait_for("the window's install", lambda: recorder.got("/done")[done:], timeout=600)[0]
            peak = sampling["sampler"].stop()
            before = sampling["before"]
            peak_rss.append(peak)
            if not result["handedOver"] or result["status"] != 201:
                raise SystemExit("window install failed: %r" % result)
            remove_installed()
            # A fresh page for the next round, as after a reload by the user.
            ready = len(recorder.got("/ready"))
            display.activate(window)
            display.keys("ctrl+r")
            wait_for("the page again", lambda: len(recorder.got("/ready")) > ready)
            return result["ms"] / 1000, result["frameGap"], result["callGap"], (peak - before) / 1024

        print(load_text(), flush=True)
        rounds = Rounds([("tcp", by_tcp), ("window", by_window)]).run(runs)
        for r in range(runs):
            frame_gap, call_gap, growth = rounds.extra["window"][r]
            print("round %d (load %.1f): TCP door %.3f s, window %.3f s, longest frame gap %.0f ms, longest call "
                  "%.0f ms, memory +%.1f MiB" % (r + 1, rounds.loads[r], rounds.figures["tcp"][r],
                                                 rounds.figures["window"][r], frame_gap, call_gap, growth))

        ratios = rounds.ratios("window", "tcp")
        frame_gaps = [e[0] for e in rounds.extra["window"]]
        call_gaps = [e[1] for e in rounds.extra["window"]]
        growth = [e[2] for e in rounds.extra["window"]]
        print("bundle %d MiB, %d alternated rounds" % (size_mib, runs))
        print("TCP door: %s s" % spread(rounds.figures["tcp"], "%.3f"))
        print("window:   %s s from the choice to the reply" % spread(rounds.figures["window"], "%.3f"))
        print("window / TCP door, same-round ratios: %s (target 2x)" % spread(ratios, "%.2f"))
        print("longest frame gap of the page during the window's install: %s ms, at most %.0f ms (target 100 ms)" % (
            spread(frame_gaps, "%.0f"), max(frame_gaps)))
        print("longest bound-method round trip during it: %s ms" % spread(call_gaps, "%.0f"))
        print("resident memory above its value before each window install: %s MiB" % spread(growth))
        print("resident memory at its peak above the start of the rounds: %.1f MiB (target 64 MiB)" % (
            (max(peak_rss) - start_rss) / 1024))
        print(rounds.load_line())
    finally:
        if program is not None:
            program.stop()
        recorder.stop()
        display.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
