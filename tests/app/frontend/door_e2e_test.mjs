// Pages in headless Chromium against the running program's TCP door: a page served from another
// port of 127.0.0.1 is "same-site" with the door yet reads nothing and starts nothing there,
// while the launched application's own page keeps its configuration, its "/proxy" calls and
// its VM WebSocket.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import { browser, config, FakeDeployment, Fixtures, Program } from "./harness.mjs";

let program, fake, fx, chrome, other;

// The sign-in windows the program has started: processes whose parent it is, run with "-mfa".
function signInWindows() {
  const found = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      const args = fs.readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
      if (ppid === program.proc.pid && args.includes("-mfa")) found.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

before(async () => {
  fx = new Fixtures();
  fake = await FakeDeployment.start();
  program = await Program.start();
  chrome = await browser();
  const installed = await program.request("POST", "/connect/apps", fx.bundle("portal_4_2_1"));
  assert.equal(installed.status, 201, installed.body);
  const deployment = fs.readFileSync(fx.deployment(config("Acme Lab", fake.baseURL)));
  const added = await program.request("POST", "/connect/deployments", deployment);
  assert.ok([200, 201].includes(added.status), added.body);
  const started = await program.request("POST", "/connect/running",
    JSON.stringify({ application: "portal", deployment: "Acme Lab", version: { maj: 4, min: 2, pat: 1 } }),
    { "Content-Type": "application/json" });
  assert.equal(started.status, 200, started.body);
  // Another site on this machine: its page loads the door's script and image by address.
  other = http.createServer((req, res) => {
    res.setHeader("Content-Type", "text/html");
    res.end(`<!DOCTYPE html><title>other</title>
<script>window.loaded = {};</script>
<script src="${program.baseURL}/config.js" onload="loaded.script = 'load'" onerror="loaded.script = 'error'"></script>
<img src="${program.baseURL}/connect/mfa?url=https://x.example/" onload="loaded.img = 'load'" onerror="loaded.img = 'error'">`);
  });
  await new Promise((r) => other.listen(0, "127.0.0.1", r));
});

after(async () => {
  await chrome?.close();
  other?.close();
  await program?.stop();
  fake?.stop();
  fx?.close();
});

test("a page on another port reads no configuration and starts no sign-in", async () => {
  const page = await chrome.newPage();
  const answers = [];
  page.on("response", (r) => {
    if (r.url().startsWith(program.baseURL)) answers.push([new URL(r.url()).pathname, r.status()]);
  });
  await page.goto(`http://127.0.0.1:${other.address().port}/`);
  await page.waitForFunction(() => window.loaded.script && window.loaded.img);
  assert.deepEqual(await page.evaluate(() => window.loaded), { script: "error", img: "error" });
  assert.equal(await page.evaluate(() => typeof window.settings), "undefined");
  assert.deepEqual(answers.sort(), [["/config.js", 403], ["/connect/mfa", 403]]);
  assert.deepEqual(signInWindows(), []);
  await page.close();
});

test("the launched application's own page keeps its configuration, proxy calls and VM WebSocket", async () => {
  const page = await chrome.newPage();
  await page.goto(`${program.baseURL}/`);
  const { publicKey } = crypto.generateKeyPairSync("rsa", {
    modulusLength: 2048, publicKeyEncoding: { type: "spki", format: "der" }, privateKeyEncoding: { type: "pkcs8", format: "pem" },
  });
  const seen = await page.evaluate(async (key) => {
    const script = document.createElement("script");
    script.src = "/config.js";
    await new Promise((resolve, reject) => {
      script.onload = resolve;
      script.onerror = reject;
      document.head.append(script);
    });
    const setup = await fetch("/proxy/vm/setup", {
      method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ userID: "owner", publicKeyDER: key, varnicHost: "127.0.0.1:9" }),
    });
    const opened = await new Promise((resolve) => {
      const ws = new WebSocket(`ws://${location.host}/proxy/vm/ws`);
      ws.onopen = () => { ws.close(); resolve("open"); };
      ws.onerror = () => resolve("error");
    });
    return { token: window.settings?.registrationToken, setup: setup.status, opened };
  }, publicKey.toString("base64"));
  assert.deepEqual(seen, { token: "tok", setup: 200, opened: "open" });
  await page.close();
});

// A page that links to the program's storage-account sign-in, served on `host` by a server of the
// test's own, which the caller closes.
async function linkingPage(host) {
  const server = http.createServer((req, res) => {
    res.setHeader("Content-Type", "text/html");
    res.end(`<!DOCTYPE html><title>links</title><a href="${program.baseURL}/proxy/oauth/dropbox">sign in</a>`);
  });
  await new Promise((r) => server.listen(0, host, r));
  return server;
}

// Following a link to the sign-in start from another site (127.0.0.2 is a site of its own) or
// from another port of this machine is refused at the door, so that no page replaces the
// pending sign-in; the application's own page still starts one.
test("a page of another site starts no storage sign-in; the application's own page does", async () => {
  const start = `${program.baseURL}/proxy/oauth/dropbox`;
  const page = await chrome.newPage();
  for (const host of ["127.0.0.2", "127.0.0.1"]) {
    const server = await linkingPage(host);
    try {
      await page.goto(`http://${host}:${server.address().port}/`);
      const [answer] = await Promise.all([page.waitForResponse((r) => r.url() === start), page.click("a")]);
      assert.equal(answer.status(), 403, host);
      assert.match(await answer.text(), /site navigation refused/);
    } finally {
      server.close();
    }
  }
  await page.goto(`${program.baseURL}/`);
  const [own] = await Promise.all([
    page.waitForResponse((r) => r.url() === start),
    page.evaluate(() => { location.href = "/proxy/oauth/dropbox"; }),
  ]);
  // The route itself answers: a redirect to the provider, or why none is configured.
  assert.notEqual(own.status(), 403);
  assert.ok([307, 500].includes(own.status()), String(own.status()));
  await page.close();
});
