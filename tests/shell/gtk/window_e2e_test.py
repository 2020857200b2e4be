"""The real program with its window, each test on a virtual display of its own with a small
window manager: the page and the bridge, the menu keys, the quit question, the second launch,
the sign-in window on top, and the headless fallback without a display.

A test page served with -connect-frontend-dir posts what it saw to a loopback recorder; xdotool
plays the user's keys; xprop and xdotool read what the window manager knows."""
import http.server
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import xshot  # noqa: E402
from window_harness import PATIENCE, Display, Program, wait_for  # noqa: E402

BINARY = os.environ.get("VARNIC_BINARY", "")
SCREENSHOT = os.environ.get("VARNIC_SCREENSHOT", "")

PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>window test</title></head>
<body style="background: rgb(200, 40, 90); color: white"><h1>window test</h1>
<script>
const recorder = RECORDER;
const settle = (p) => p.then((v) => ["resolved", v], (e) => ["rejected", e]);
(async () => {
  const r = {};
  r.os = await varnic.Http("GET", "/connect/os");
  r.with_body = await varnic.HttpWBody("GET", "/connect/os", "");
  r.binary = await varnic.HttpBinary("GET", "/connect/os", "");
  r.bad_binary = await varnic.HttpBinary("POST", "/connect/os", "a+b/");
  r.info = await varnic.Info();
  r.rejected = await settle(varnic.OpenURL());
  r.fetched = await (await fetch("/connect/os")).text();
  BEFORE_REPORT
  await fetch(recorder + "/load", { method: "POST", body: JSON.stringify(r), mode: "no-cors" });
  AFTER_REPORT
})();
</script></body></html>
"""


class Recorder:
    """Keeps what pages post and which addresses they visit."""

    def __init__(self):
        self.lock = threading.Lock()
        self.posts = []
        self.visits = []
        self.pages = {}  # path: HTML served at it instead of the visited page
        recorder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with recorder.lock:
                    recorder.posts.append((self.path, body.decode()))
                self.answer("ok")

            def do_GET(self):
                with recorder.lock:
                    recorder.visits.append(self.path)
                    page = recorder.pages.get(self.path)
                self.answer(page or "<!DOCTYPE html><title>visited</title><p>visited</p>", "text/html")

            def answer(self, text, kind="text/plain"):
                data = text.encode()
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(data)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def loads(self, path="/load"):
        with self.lock:
            return [json.loads(body) for p, body in self.posts if p == path]

    def visited(self):
        with self.lock:
            return list(self.visits)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class WindowTest(unittest.TestCase):
    def setUp(self):
        self.display = Display()
        self.addCleanup(self.display.stop)
        self.recorder = Recorder()
        self.addCleanup(self.recorder.stop)
        self.home = tempfile.mkdtemp(prefix="varnic-window-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.page_dir = os.path.join(self.home, "page")
        os.makedirs(self.page_dir)
        self.write_page()
        # The system opener, as the program finds it on PATH, only notes what it was given.
        self.opened = os.path.join(self.home, "opened.txt")
        bin_dir = os.path.join(self.home, "bin")
        os.makedirs(bin_dir)
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$1" >> "$VARNIC_OPENED"\n')
        os.chmod(opener, 0o755)
        self.path = bin_dir + os.pathsep + os.environ.get("PATH", "")

    def write_page(self, before_report="", after_report=""):
        text = PAGE.replace("RECORDER", json.dumps(self.recorder.url))
        text = text.replace("BEFORE_REPORT", before_report).replace("AFTER_REPORT", after_report)
        with open(os.path.join(self.page_dir, "index.html"), "w") as f:
            f.write(text)

    def opened_urls(self):
        try:
            with open(self.opened) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def start(self, *args, page=True):
        args = list(args) + (["-connect-frontend-dir=" + self.page_dir] if page else [])
        p = Program(BINARY, self.display, self.home, args, {"PATH": self.path, "VARNIC_OPENED": self.opened})
        self.addCleanup(p.stop)
        return p

    def main_window(self, p):
        return wait_for("the main window", lambda: (self.display.windows(p.proc.pid) or [None])[0])

    def loads(self, n):
        return wait_for("%d page loads" % n, lambda: len(self.recorder.loads()) >= n and self.recorder.loads())

    def test_launcher_page_on_screen(self):
        p = self.start(page=False)
        window = self.main_window(p)
        # The page has painted once its text is on the launcher page's background colour.
        def painted():
            shot = xshot.take(self.display.name, window)
            colours = shot.colours()
            return shot if (244, 246, 250) in colours and len(colours) > 8 else None
        shot = wait_for("the launcher page on screen", painted)
        _, _, width, height = self.display.geometry(window)
        self.assertEqual((shot.width, shot.height), (width, height))
        self.assertEqual((width, height), (520, 456))
        if SCREENSHOT:
            # The picture for the README: the window with the decorations the window manager drew.
            x, y, _, _ = self.display.geometry(window)
            extents = self.display.run("xprop", "-id", str(window), "_NET_FRAME_EXTENTS").split("=")[-1]
            left, right, top, bottom = [int(v) for v in extents.split(",")]
            screen = xshot.take(self.display.name)
            screen.crop(x - left, y - top, width + left + right, height + top + bottom).png(SCREENSHOT)

    def test_page_reaches_the_route_table_through_the_bridge(self):
        self.start()
        r = self.loads(1)[0]
        self.assertEqual(r["os"]["body"], "darwin")
        self.assertEqual(r["os"]["status"], 0)
        self.assertIn("Access-Control-Allow-Origin", r["os"]["Header"])
        self.assertEqual(r["with_body"]["body"], "darwin")
        self.assertEqual(r["binary"]["body"], "darwin")
        self.assertEqual(r["bad_binary"]["status"], 500)
        self.assertTrue(r["bad_binary"]["body"].startswith("Request body not base64 encoded: "))
        self.assertIsNone(r["bad_binary"]["Header"])
        self.assertEqual(r["info"]["OS"], "darwin")
        self.assertEqual(r["rejected"], ["rejected", "expected 1 arguments"])
        self.assertEqual(r["fetched"], "darwin")

    def test_a_foreign_frame_cannot_use_the_window_routes(self):
        # A launched application may show a page of another site in a frame: that frame neither
        # reads a route of the window's scheme nor sets one off (a sign-in window here).
        self.recorder.pages["/frame"] = """<!DOCTYPE html><script>
        (async () => {
          const out = {};
          try {
            const r = await fetch("varnic://app/connect/info");
            out.read = [r.status, await r.text()];
          } catch (e) { out.read = "failed"; }
          const mfa = "varnic://app/connect/mfa?url=" + encodeURIComponent(location.origin + "/from-frame");
          try { out.blind = (await fetch(mfa, { mode: "no-cors" })).type; } catch (e) { out.blind = "failed"; }
          const quiet = { mode: "no-cors", referrerPolicy: "no-referrer" };
          try { out.quiet = (await fetch(mfa + "2", quiet)).type; } catch (e) { out.quiet = "failed"; }
          await fetch("/frame-result", { method: "POST", body: JSON.stringify(out) });
        })();
        </script>"""
        self.write_page(before_report="""
          const own = await fetch("/connect/os");
          r.own = [await own.text(), own.headers.get("Access-Control-Allow-Origin")];
          const frame = document.createElement("iframe");
          frame.src = recorder + "/frame";
          document.body.appendChild(frame);""")
        p = self.start()
        self.assertEqual(self.loads(1)[0]["own"], ["darwin", None])
        result = wait_for("the frame's report", lambda: self.recorder.loads("/frame-result"))[0]
        self.assertEqual(result["read"], "failed")
        # The refused request was answered at once, without reaching the route's handler.
        self.assertIn(result["blind"], ("opaque", "failed"))
        self.assertNotIn("Got MFA url", p.output())
        self.assertIn(result["quiet"], ("opaque", "failed"))
        self.assertFalse([v for v in self.recorder.visited() if v.startswith("/from-frame")])

    def test_bytes_the_page_sends_reach_a_streaming_route_whole(self):
        # 24 MiB through the window's scheme to the route that reads its body as it arrives: it
        # receives every byte (and refuses them, as they are no signed bundle). The page sends
        # bytes, as the launcher page does: the engine cannot give the scheme a Blob's body.
        self.write_page(before_report="""
          const bytes = new Uint8Array(24 << 20);
          for (let i = 0; i < bytes.length; i += 4096) bytes[i] = i & 255;
          const sent = await fetch("/connect/apps", { method: "POST", body: bytes });
          r.sent = [sent.status, await sent.text()];""")
        p = self.start()
        r = self.loads(1)[0]
        self.assertEqual(r["sent"][0], 400)
        self.assertIn("not a Varnic application", r["sent"][1])
        wait_for("the route's count", lambda: "Received %d bytes of application data." % (24 << 20) in p.output()
                 or "Received %d bytes of application data." % (24 << 20) in self.log(p))

    def test_a_file_chosen_in_the_window_is_handed_over_once(self):
        # The page names the chosen file by its token instead of sending it: the program reads the
        # file itself into the streaming route (which refuses it whole: no signed bundle). The
        # token serves one request; a made-up one and a file the chooser did not give have none;
        # a file replaced after its choice is not read; the next page is offered nothing.
        # A click on the page opens the chooser, whose input never has the keyboard: a key meant
        # for a closing chooser cannot open another. The page tells of every chooser's answer,
        # and only junk.bin starts a round.
        self.write_page(before_report="""
          r.stale = await varnic.chosenFile(new File([new Uint8Array(3 << 20)], "junk.bin"));
          const input = document.createElement("input");
          input.type = "file";
          input.style = "display: none";
          document.body.appendChild(input);
          document.body.style = "position: fixed; inset: 0; margin: 0";
          document.addEventListener("click", (e) => { if (e.target !== input) input.click(); });
          let round = 0;
          const answer = (what) => fetch(recorder + "/answer", { method: "POST", body: JSON.stringify(what), mode: "no-cors" });
          const send = async (token) => {
            const r = await fetch("/connect/apps", { method: "POST", headers: { "Varnic-Chosen-File": token } });
            return [r.status, await r.text()];
          };
          input.addEventListener("cancel", () => answer(null));
          input.addEventListener("change", async () => {
            const file = input.files[0];
            input.value = "";
            if (file.name !== "junk.bin") {
              await answer(file.name);
              return;
            }
            const n = ++round;
            const out = { name: file.name, size: file.size };
            const token = await varnic.chosenFile(file);
            out.token = typeof token === "string" && token.length >= 32;
            out.other = await varnic.chosenFile(new File(["x"], file.name));
            await answer(file.name);
            while ((await (await fetch(recorder + "/go" + n)).text()) !== "go") {
              await new Promise((resolve) => setTimeout(resolve, 100));
            }
            out.first = await send(token);
            out.again = await send(token);
            out.forged = await send("00".repeat(24));
            await fetch(recorder + "/chosen", { method: "POST", body: JSON.stringify(out), mode: "no-cors" });
          });""")
        size = 3 << 20
        junk = os.path.join(self.home, "junk.bin")
        with open(junk, "wb") as f:
            f.write(os.urandom(size))
        p = self.start()
        window = self.main_window(p)
        self.loads(1)

        def choose():
            self.display.choose_file(p.proc.pid, window, junk, lambda: self.display.click_middle(window),
                                     lambda: self.recorder.loads("/answer"))

        self.recorder.pages["/go1"] = "go"
        choose()
        r = wait_for("the page's report", lambda: self.recorder.loads("/chosen"))[0]
        self.assertEqual((r["name"], r["size"], r["token"], r["other"]), ("junk.bin", size, True, None))
        self.assertEqual(r["first"][0], 400)
        self.assertIn("not a Varnic application", r["first"][1])
        gone = [400, "the chosen file is no longer offered: choose it again\n"]
        self.assertEqual(r["again"], gone)
        self.assertEqual(r["forged"], gone)
        wait_for("the route's count", lambda: "Received %d bytes of application data." % size in self.log(p))
        self.assertIn("reads the chosen file junk.bin (%d bytes)" % size, self.log(p))

        # Chosen again, then replaced by another file under its name before the page sends it.
        choose()
        with open(junk + ".new", "wb") as f:
            f.write(os.urandom(size))
        os.replace(junk + ".new", junk)
        self.recorder.pages["/go2"] = "go"
        r = wait_for("the page's second report", lambda: self.recorder.loads("/chosen")[1:])[0]
        self.assertEqual(r["first"], [400, "the chosen file junk.bin was replaced after it was chosen: choose it again\n"])
        self.assertEqual(r["again"], gone)

        # Chosen a third time and left unsent: the reloaded page does not find it.
        choose()
        self.display.activate(window)
        self.display.keys("ctrl+r")
        self.assertEqual([load["stale"] for load in self.loads(2)], [None, None])

    def log(self, p):
        try:
            with open(os.path.join(p.cache, "launcher.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_menu_keys_reload_and_return_to_connect(self):
        p = self.start()
        window = self.main_window(p)
        self.loads(1)
        self.display.activate(window)
        self.display.keys("ctrl+r")
        self.loads(2)
        self.display.run("xdotool", "windowsize", str(window), "800", "640", check=True)
        self.display.run("xdotool", "windowmove", str(window), "0", "0", check=True)
        wait_for("the larger window", lambda: self.display.geometry(window)[2:] == (800, 640))
        self.display.activate(window)
        self.display.keys("ctrl+d")
        self.loads(3)

        def centred():
            x, y, w, h = self.display.geometry(window)
            # The frame is centred; the client sits inside its decorations.
            return (w, h) == (520, 456) and abs(x + w / 2 - 640) <= 16 and abs(y + h / 2 - 512) <= 40
        wait_for("520x456 and centred", centred)

    def test_closing_asks_no_keeps_the_window_yes_ends_with_0(self):
        p = self.start()
        window = self.main_window(p)
        self.loads(1)
        # The window manager's close.
        question = self.display.keys_until_shown(window, ["alt+F4"], "the quit question",
                                                 lambda: self.display.window_named("Quit\\?"))
        self.display.keys_until_gone(question, "alt+n")
        self.assertIsNone(p.proc.poll())
        self.assertIn(window, self.display.windows(p.proc.pid))
        db = os.path.join(p.cache, "cache.db")
        rows = wait_for("the saved geometry",
                        lambda: sqlite3.connect(db, timeout=60).execute("SELECT x, y, w, h FROM appWindow").fetchall())
        self.assertEqual(rows[0][2:], (520, 456))

        # The menu's Close Window asks the same question, and Return answers it safely.
        question = self.display.keys_until_shown(window, ["ctrl+w"], "the quit question",
                                                 lambda: self.display.window_named("Quit\\?"))
        self.display.keys_until_gone(question, "Return")
        self.assertIsNone(p.proc.poll())
        self.assertIn(window, self.display.windows(p.proc.pid))

        # The menu's quit.
        question = self.display.keys_until_shown(window, ["ctrl+q"], "the quit question",
                                                 lambda: self.display.window_named("Quit\\?"))
        self.display.activate(question)
        self.display.keys("alt+y")
        self.assertEqual(p.wait(), 0)

    def test_foreign_addresses_leave_for_the_system_browser(self):
        self.write_page(after_report="""
  if (!sessionStorage.getItem("left")) {
    sessionStorage.setItem("left", "1");
    location.href = recorder + "/foreign";
  }
  const link = document.createElement("a");
  link.href = recorder + "/popup";
  link.target = "_blank";
  link.textContent = "new window";
  link.style = "position: fixed; inset: 0; display: block; font-size: 40px";
  document.body.appendChild(link);""")
        p = self.start()
        window = self.main_window(p)
        self.loads(1)
        wait_for("the page's address at the opener", lambda: self.recorder.url + "/foreign" in self.opened_urls())
        self.display.activate(window)
        self.display.run("xdotool", "mousemove", "--window", str(window), "260", "300", "click", "1", check=True)
        wait_for("the new window's address at the opener", lambda: self.recorder.url + "/popup" in self.opened_urls())
        # The window still shows the launcher's page: a reload runs it again.
        self.display.activate(window)
        self.display.keys("ctrl+r")
        self.loads(2)
        self.display.keys("ctrl+alt+b")  # "Open in browser"
        wait_for("the launcher's address at the opener",
                 lambda: any(u.startswith("http://127.0.0.1:") and "/connect?secret=" in u for u in self.opened_urls()))

    def test_edit_menu_reaches_the_page(self):
        self.write_page(after_report="""
  const from = document.createElement("textarea");
  const to = document.createElement("textarea");
  const post = (where, body) => fetch(recorder + where, { method: "POST", body, mode: "no-cors" });
  from.value = "copied through the menu";
  to.addEventListener("focus", () => post("/focus", "to"));
  to.addEventListener("input", () => post("/paste", to.value));
  document.addEventListener("copy", () => {
    if (document.activeElement === from) post("/copied", from.value.substring(from.selectionStart, from.selectionEnd));
  });
  document.body.append(from, to);
  from.focus();
  document.addEventListener("keydown", (e) => { if (e.key === "Escape") from.focus(); });
  post("/ready", "");""")
        p = self.start()
        window = self.main_window(p)
        self.loads(1)

        def posted(where):
            with self.recorder.lock:
                return [body for path, body in self.recorder.posts if path == where]

        def step(keys, what, check):
            self.display.keys(*keys)
            # A slow step is tried again, harmlessly; the last try waits as long as it takes.
            wait_for(what, check, timeout=20 if attempt < 2 else PATIENCE)

        wait_for("the text fields", lambda: posted("/ready"))
        # The menu's editing commands reach the page apart from its key events, so a command can
        # overtake a key sent just before it: each step waits for the page to show the last one.
        # On a loaded machine the first keys can also reach the window before the view has the
        # keyboard focus; Escape makes the page start over from its first field.
        for attempt in range(3):
            copied, focused = len(posted("/copied")), len(posted("/focus"))
            try:
                self.display.activate(window)
                step(["Escape", "ctrl+a", "ctrl+c"], "the copied text",
                     lambda: "copied through the menu" in posted("/copied")[copied:])
                step(["Tab"], "the second field's focus", lambda: len(posted("/focus")) > focused)
                step(["ctrl+a", "ctrl+v"], "the pasted text", lambda: "copied through the menu" in posted("/paste"))
                break
            except AssertionError:
                if attempt == 2:
                    raise

    def test_save_and_information_dialogs(self):
        self.write_page(before_report="""
  r.saved = await varnic.SaveFile(btoa("saved bytes"), "saved.txt");
  r.shown = await settle(varnic.ShowDialog());""")
        p = self.start()
        window = self.main_window(p)
        chooser = wait_for("the save dialog", lambda: self.display.window_named("Save file"))
        self.display.activate(chooser)
        target = os.path.join(self.home, "chosen.txt")
        self.display.keys("ctrl+a")
        self.display.run("xdotool", "type", target, check=True)
        self.display.keys_until_gone(chooser, "Return")
        info = wait_for("the information dialog",
                        lambda: [w for w in self.display.dialogs(p.proc.pid) if w != window])
        self.display.keys_until_gone(info[0], "Return")
        r = self.loads(1)[0]
        self.assertEqual(r["saved"], "")
        self.assertEqual(r["shown"], ["resolved", None])
        with open(target) as f:
            self.assertEqual(f.read(), "saved bytes")

    def test_second_launch_brings_the_first_window_forward(self):
        first = self.start()
        window = self.main_window(first)
        self.loads(1)
        self.display.run("xdotool", "windowminimize", str(window), check=True)
        wait_for("the window to be minimised", lambda: window not in self.display.windows(first.proc.pid))
        second = self.start()
        self.assertEqual(second.wait(), 0)
        # The later launch only says that it handed over: no address of a server about to end.
        self.assertIn("Varnic Connect is already running: handed over to it", second.output())
        self.assertNotIn("URL: ", second.output())
        wait_for("the first window in front", lambda: self.display.active() == window)
        self.assertIsNone(first.proc.poll())

    def test_mfa_window_on_top_at_its_size_and_address(self):
        p = self.start("-mfa", "-url=" + self.recorder.url + "/signin?step=1", "-x=100", "-y=80", "-w=400",
                       "-h=300", page=False)
        wait_for("the sign-in page's visit", lambda: "/signin?step=1" in self.recorder.visited())
        window = self.main_window(p)
        self.assertIn("_NET_WM_STATE_ABOVE", self.display.run("xprop", "-id", str(window), "_NET_WM_STATE"))
        self.assertEqual(self.display.geometry(window)[2:], (400, 300))

    def test_without_a_display_the_program_runs_headless(self):
        env = dict(os.environ, HOME=self.home, VARNIC_CONNECT_TEST_SHELL="1")
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_CACHE_HOME"):
            env.pop(name, None)
        proc = subprocess.Popen([BINARY], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            sock = os.path.join(self.home, ".cache", "com.zandmark", "Varnic Connect", "shell.sock")
            wait_for("the headless control channel", lambda: os.path.exists(sock))
        finally:
            proc.terminate()
            proc.wait(timeout=30)

    def test_the_executable_alone_opens_its_window_or_says_why_it_runs_without(self):
        # A copy of the executable in a folder of its own, as a self-update leaves it.
        alone = os.path.join(self.home, "alone")
        os.makedirs(alone)
        try:
            os.link(BINARY, os.path.join(alone, "varnic-connect"))  # a sanitizer build is large
        except OSError:
            shutil.copy2(BINARY, os.path.join(alone, "varnic-connect"))
        self.assertEqual(os.listdir(alone), ["varnic-connect"])
        copy = os.path.join(alone, "varnic-connect")
        p = Program(copy, self.display, self.home)
        self.addCleanup(p.stop)
        self.main_window(p)
        p.stop()
        self.assertNotIn("cannot open its window", p.output())

        # A display that cannot be opened: the reason on standard error, then the program serves
        # its address without a window.
        env = dict(os.environ, HOME=self.home, DISPLAY=":%d" % (int(self.display.name[1:]) + 1000))
        for name in ("WAYLAND_DISPLAY", "XDG_CACHE_HOME"):
            env.pop(name, None)
        out_path, err_path = os.path.join(self.home, "out.txt"), os.path.join(self.home, "err.txt")
        with open(out_path, "w") as out, open(err_path, "w") as err:
            proc = subprocess.Popen([copy], env=env, stdout=out, stderr=err)
        try:
            def read(path):
                with open(path) as f:
                    return f.read()
            wait_for("the reason on standard error", lambda: "cannot open its window" in read(err_path))
            url = wait_for("the address", lambda: [l[5:] for l in read(out_path).splitlines() if l.startswith("URL: ")])
            base = url[0].split("/connect", 1)[0]
            with urllib.request.urlopen(base + "/connect/os", timeout=30) as r:
                self.assertEqual(r.read(), b"darwin")
            self.assertIsNone(proc.poll())
            line = [l for l in read(err_path).splitlines() if "cannot open its window" in l][0]
            self.assertEqual(line, "Varnic Connect cannot open its window (the display cannot be opened) and runs "
                                   "without it: open the URL it prints in a browser")
        finally:
            proc.terminate()
            proc.wait(timeout=30)

if __name__ == "__main__":
    if len(sys.argv) > 1:
        BINARY = sys.argv.pop(1)
    unittest.main()
