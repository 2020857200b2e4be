// The launcher page's update dialogs in headless Chromium against the running program: a
// deployment whose version list names a version not installed, and a newer build of the program
// in its update store. Both lists and the bundle download come from the fake platform. The page's
// clock is held so that notices stay until a test has read them.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { browser, config, FakeDeployment, Fixtures, Program } from "./harness.mjs";

let program, fake, fx, chrome, page;
const STORE_MANIFEST = "/store/varnicConnect_darwin_amd64.manifest.json";

before(async () => {
  fx = new Fixtures();
  fake = await FakeDeployment.start();
  program = await Program.start();
  // The program's own update store is the fake too, so that nothing leaves the machine; it
  // offers no newer build until the second test.
  const stored = await program.request("PUT", "/connect/settings",
    JSON.stringify({ connectUpdateBaseURL: fake.baseURL + "/store" }), { "Content-Type": "application/json" });
  assert.equal(stored.status, 200, stored.body);
  await fake.routes({
    "/logo.svg": { body: "<svg xmlns='http://www.w3.org/2000/svg'/>", content_type: "image/svg+xml" },
    [STORE_MANIFEST]: { body: JSON.stringify({ version: "4.0.16", os: "darwin", arch: "amd64" }) },
  });
  chrome = await browser();
  const context = await chrome.newContext({ viewport: { width: 520, height: 456 } });
  page = await context.newPage();
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 60000);
});

after(async () => {
  await chrome?.close();
  await program?.stop();
  fake?.stop();
  fx?.close();
});

const open = () => page.goto(`${program.baseURL}/connect?secret=${program.secret}`);
const notice = (text) => page.locator(".notice", { hasText: text }).first().waitFor();

async function installed(application) {
  const apps = JSON.parse((await program.request("GET", "/connect/apps")).body || "{}");
  return (apps[application] ?? []).map((v) => `${v.maj}.${v.min}.${v.pat}`);
}

test("a listed version that is not installed installs in a dialog that cannot close before the end", async () => {
  const bundle = path.join(fx.dir, "portal_4_3_0.bundle");
  fs.writeFileSync(bundle, fx.bundle("portal_4_3_0"));
  await fake.routes({
    "/versions.json": {
      body: JSON.stringify({ "4.3.0": { notes: ["Faster **start**"], url: fake.baseURL + "/bundles/portal_4_3_0.szip" } }),
      content_type: "application/json",
    },
    "/bundles/portal_4_3_0.szip": { file: bundle, headers: { "Access-Control-Allow-Origin": "*" } },
  });
  // The download waits until the test has seen the dialog while it runs.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let downloading;
  const asked = new Promise((resolve) => { downloading = resolve; });
  await page.route(`${fake.baseURL}/bundles/**`, async (route) => {
    downloading();
    await held;
    await route.continue();
  });

  await open();
  const deployment = fx.deployment(config("Acme Lab", fake.baseURL, { updateRepo: fake.baseURL + "/versions.json" }));
  await page.locator("main [data-testid=file-input]").setInputFiles(deployment);
  await notice("Imported Acme Lab");

  const dialog = page.getByRole("dialog", { name: "Installing portal v4.3.0 stable!" });
  await dialog.waitFor();
  await dialog.locator("li strong", { hasText: "start" }).waitFor();
  await asked;
  await dialog.getByText("Installing...").waitFor();
  const close = dialog.getByRole("button", { name: "Close" });
  assert.equal(await close.isDisabled(), true);
  await page.keyboard.press("Escape");
  assert.equal(await dialog.count(), 1);
  assert.deepEqual(await installed("portal"), []);

  release();
  await notice("Installed portal v4.3.0 stable");
  await page.waitForFunction(() => {
    const d = document.querySelector(".dialog[data-kind=installing]");
    return d && [...d.querySelectorAll("button")].some((b) => b.textContent === "Close" && !b.disabled);
  });
  assert.deepEqual(await installed("portal"), ["4.3.0"]);
  // The dialog itself says how the installation ended.
  await dialog.locator(".outcome.ok", { hasText: "Installed portal v4.3.0 stable" }).waitFor();
  await close.click();
  await dialog.waitFor({ state: "detached" });
  // The deployment now launches the version it was offered.
  const launched = page.waitForRequest((r) => r.url().endsWith("/connect/running") && r.method() === "POST");
  await page.getByRole("button", { name: "Launch Acme Lab" }).click();
  assert.deepEqual(JSON.parse((await launched).postData()).version, { maj: 4, min: 3, pat: 0 });
  await notice("Application launch successful!");
  assert.equal((await program.request("DELETE", "/connect/running")).status, 200);
});

test("a newer build in the program's update store opens the program update dialog", async () => {
  await fake.routes({ [STORE_MANIFEST]: { body: JSON.stringify({ version: "4.0.17", os: "darwin", arch: "amd64" }) } });
  const before = (await fake.requests()).length;
  await open();
  const dialog = page.getByRole("dialog", { name: "New version of Varnic Connect available!" });
  await dialog.waitFor();
  await dialog.getByText("Version 4.0.17 is ready").waitFor();
  assert.equal(await dialog.getByRole("button", { name: "Update" }).isEnabled(), true);
  // The page asked the launcher, which fetched the store's manifest.
  assert.ok((await fake.requests()).slice(before).some((r) => r.path === STORE_MANIFEST));
});
