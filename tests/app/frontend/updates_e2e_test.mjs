// The launcher page's update dialogs in headless Chromium against the running program: a
// deployment whose version list names a version not installed, and a newer build of the program
// in its update store. Both lists and the bundle download come from the fake platform. The page's
// clock is held so that notices stay until a test has read them.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { browser, closedPort, config, FakeDeployment, Fixtures, Program } from "./harness.mjs";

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
  // After a self-update the copy it started holds the port: it is stopped through its own secret.
  if (program && program.proc.exitCode !== null) {
    await program.request("POST", "/connect/stop").catch(() => {});
    await until("the updated copy to end", async () => !(await answers(program.baseURL)));
  }
  await program?.stop();
  fake?.stop();
  fx?.close();
});

const open = () => page.goto(`${program.baseURL}/connect?secret=${program.secret}`);
const notice = (text) => page.locator(".notice", { hasText: text }).first().waitFor();

// Waits for a condition the test cannot be told of (another process's output or end), looking
// again every 50 ms for at most a minute.
async function until(what, check) {
  for (let i = 0; i < 1200; i++) {
    if (await check()) return;
    await sleep(50);
  }
  throw new Error(`gave up waiting for ${what}`);
}

async function answers(baseURL) {
  try {
    await fetch(baseURL + "/connect/os");
    return true;
  } catch {
    return false;
  }
}

// Publishes a build of the program in the fake update store: a script that starts the program
// under test, signed as an update with the development trust root (RSA-PSS, openssl).
function publishBuild(version) {
  const build = path.join(fx.dir, `build-${version}`);
  fs.writeFileSync(build, `#!/bin/sh\nexec ${process.env.VARNIC_BINARY} "$@"\n`);
  const signature = execFileSync("openssl", ["dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
    "rsa_pss_saltlen:32", "-sign", path.join(process.env.VARNIC_TRUST_DIR, "root.key"), build]);
  return {
    file: build,
    manifest: { version, os: "darwin", arch: "amd64", url: `${fake.baseURL}/store/build-${version}`, signature: signature.toString("base64") },
  };
}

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
  // The dialog holds the keyboard although none of its buttons can take it yet: Tab and Return
  // reach nothing behind it (the launch button there would launch, or say no version is chosen).
  const keyboardInDialog = () => page.evaluate(() => document.activeElement?.closest("[role=dialog]") !== null);
  const launches = [];
  page.on("request", (r) => { if (r.url().endsWith("/connect/running") && r.method() === "POST") launches.push(r); });
  assert.equal(await keyboardInDialog(), true);
  for (const key of ["Tab", "Tab", "Shift+Tab", "Enter", " "]) {
    await page.keyboard.press(key);
    assert.equal(await keyboardInDialog(), true, key);
  }
  assert.equal(await page.locator(".notice", { hasText: "No version selected" }).count(), 0);
  assert.equal(await page.locator(".launching").count(), 0);

  release();
  await notice("Installed portal v4.3.0 stable");
  // Its Close takes the keyboard as soon as it can close the dialog.
  await page.waitForFunction(() => document.activeElement?.textContent === "Close" &&
    document.activeElement.closest(".dialog[data-kind=installing]") !== null && !document.activeElement.disabled);
  assert.deepEqual(await installed("portal"), ["4.3.0"]);
  // The dialog itself says how the installation ended.
  await dialog.locator(".outcome.ok", { hasText: "Installed portal v4.3.0 stable" }).waitFor();
  await dialog.getByText("A new version of portal has been installed.").waitFor();
  assert.equal(await dialog.getByText("is installing").count(), 0);
  // Tab keeps to the dialog's one control, and Escape does not dismiss it; Return on Close does.
  await page.keyboard.press("Tab");
  await page.keyboard.press("Escape");
  assert.equal(await dialog.count(), 1);
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Close");
  await page.keyboard.press("Enter");
  await dialog.waitFor({ state: "detached" });
  assert.equal(launches.length, 0);
  // Once the dialog has gone the keyboard is back on the Launch button.
  await page.waitForFunction(() => document.activeElement?.textContent === "Launch Acme Lab");
  // The deployment now launches the version it was offered.
  const launched = page.waitForRequest((r) => r.url().endsWith("/connect/running") && r.method() === "POST");
  await page.getByRole("button", { name: "Launch Acme Lab" }).click();
  assert.deepEqual(JSON.parse((await launched).postData()).version, { maj: 4, min: 3, pat: 0 });
  await notice("Application launch successful!");
  assert.equal((await program.request("DELETE", "/connect/running")).status, 200);
});

// The page's import panel: on the empty page, else in the import dialog.
async function importDeployment(file) {
  await page.locator(".page[data-state=deployment-grid]").waitFor();
  if (await page.locator("main [data-testid=file-input]").count() === 0) {
    await page.getByRole("button", { name: "Add deployment" }).click();
    await page.locator(".dialog[data-kind=import] [data-testid=file-input]").setInputFiles(file);
  } else {
    await page.locator("main [data-testid=file-input]").setInputFiles(file);
  }
}

test("a listed version whose address cannot be reached, or is refused to the page, names the address and which", async () => {
  const closed = `http://127.0.0.1:${await closedPort()}/portal_4_7_0.szip`;
  // Its server answers, but without leave for other sites to read the reply.
  const refused = `${fake.baseURL}/bundles/portal_4_8_0.szip`;
  await fake.routes({
    "/far.json": {
      body: JSON.stringify({ "4.7.0": { notes: ["Seven"], url: closed }, "4.8.0": { notes: ["Eight"], url: refused } }),
      content_type: "application/json",
    },
    "/bundles/portal_4_8_0.szip": { status: 404, body: "gone" },
  });
  await open();
  await importDeployment(fx.deployment(config("Far Lab", fake.baseURL, { updateRepo: fake.baseURL + "/far.json" })));
  try {
    for (const [version, address, why] of [
      ["v4.7.0", closed, `${closed} could not be reached`],
      ["v4.8.0", refused, `${refused} answered, but its server does not let this page read the reply`],
    ]) {
      // Once it has failed, its title says so too.
      const dialog = page.getByRole("dialog", { name: `Could not install portal ${version} stable` });
      await dialog.locator(".outcome.failed", { hasText: `Failed to install: ${why}` }).waitFor();
      assert.ok(why.includes(address));
      // What the dialog says is what happened, not what was about to.
      await dialog.getByText("The new version of portal could not be installed.").waitFor();
      assert.equal(await dialog.getByText("is installing").count(), 0);
      assert.equal(await page.getByText("Failed to fetch").count(), 0);
      await page.waitForFunction(() => document.activeElement?.textContent === "Close" &&
        document.activeElement.closest(".dialog[data-kind=installing]") !== null);
      await page.keyboard.press("Enter");
      await dialog.waitFor({ state: "detached" });
    }
  } finally {
    // Its list would open these dialogs again at every later load of the page.
    const removed = await program.request("DELETE", "/connect/deployments", "Far Lab");
    assert.ok(removed.status < 300, removed.body);
  }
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

test("a failed program update shows why, and the dialog can then be closed", async () => {
  // The store offers a build whose download fails.
  const manifest = { version: "4.0.17", os: "darwin", arch: "amd64", url: fake.baseURL + "/store/missing", signature: "AAAA" };
  await fake.routes({ [STORE_MANIFEST]: { body: JSON.stringify(manifest) } });
  await open();
  const dialog = page.getByRole("dialog", { name: "New version of Varnic Connect available!" });
  await dialog.waitFor();
  // Until an attempt has failed, the dialog offers the update only.
  await page.keyboard.press("Escape");
  assert.equal(await dialog.count(), 1);
  assert.equal(await dialog.getByRole("button", { name: "Close" }).count(), 0);
  await dialog.getByRole("button", { name: "Update" }).click();
  const why = "Failed to update Connect: Failed to download and verify application: HTTP response returned status code 404";
  await dialog.locator(".outcome.failed", { hasText: why }).waitFor();
  // The reason shows once, in the dialog, and the keyboard is on its Close, not behind it.
  assert.equal(await page.locator(".notice", { hasText: why }).count(), 0);
  await page.waitForFunction(() => document.activeElement?.textContent === "Close" &&
    document.activeElement.closest("[role=dialog]") !== null);
  // The update may be tried again, or the dialog closed; the launcher is usable again.
  assert.equal(await dialog.getByRole("button", { name: "Update" }).isEnabled(), true);
  await page.keyboard.press("Enter");
  await dialog.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Manage versions" }).click();
  await page.getByRole("dialog", { name: "Manage application versions" }).waitFor();
  await page.keyboard.press("Escape");
});

// Signs `script` as a build of version `version` in the fake update store and offers it.
async function offerScript(version, script) {
  const build = path.join(fx.dir, `script-${version}`);
  fs.writeFileSync(build, script);
  const signature = execFileSync("openssl", ["dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
    "rsa_pss_saltlen:32", "-sign", path.join(process.env.VARNIC_TRUST_DIR, "root.key"), build]);
  const manifest = { version, os: "darwin", arch: "amd64", url: `${fake.baseURL}/store/script-${version}`, signature: signature.toString("base64") };
  await fake.routes({ [STORE_MANIFEST]: { body: JSON.stringify(manifest) }, [`/store/script-${version}`]: { file: build } });
}

test("an update whose new build ends at once leaves this version running, and the page says so", async () => {
  await offerScript("4.0.17", "#!/bin/sh\necho 'bad build starting' >&2\nexit 3\n");
  const secret = program.secret;
  await open();
  const dialog = page.getByRole("dialog", { name: "New version of Varnic Connect available!" });
  await dialog.getByRole("button", { name: "Update" }).click();
  const why = "Failed to update Connect: The new version 4.0.17 did not start (exit status 3: bad build starting). This version goes on.";
  await dialog.locator(".outcome.failed", { hasText: why }).waitFor();
  assert.notEqual(await page.locator(".page").getAttribute("data-state"), "updating");
  // Half a minute later the same program still serves, and the page's next look finds it. (The
  // page's clock moves by one poll only: a longer jump would pass the time limit of a request
  // that is still on its way.)
  await sleep(30000);
  assert.equal(program.proc.exitCode, null);
  assert.equal(program.secret, secret);
  assert.equal((await program.request("GET", "/connect/running")).status, 200);
  const polled = page.waitForResponse((r) => r.url().endsWith("/connect/running"));
  await page.clock.runFor(2000);
  assert.equal((await polled).status(), 200);
  assert.notEqual(await page.locator(".page").getAttribute("data-state"), "shutdown");
  await dialog.getByRole("button", { name: "Close" }).click();
  await dialog.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Manage versions" }).click();
  await page.getByRole("dialog", { name: "Manage application versions" }).waitFor();
  await page.keyboard.press("Escape");
  const log = fs.readFileSync(path.join(program.home, ".cache", "com.zandmark", "Varnic Connect", "launcher.log"), "utf8");
  assert.match(log, /The new version 4\.0\.17 did not start \(exit status 3: bad build starting\); this version goes on/);
});

// The launcher answers the update once the new copy serves in its place, and then ends.
test("a later update to a good build still works: the page says the new version runs", async () => {
  const { file, manifest } = publishBuild("4.0.17");
  await fake.routes({
    [STORE_MANIFEST]: { body: JSON.stringify(manifest) },
    "/store/build-4.0.17": { file },
  });
  const firstSecret = program.secret;
  await open();
  const dialog = page.getByRole("dialog", { name: "New version of Varnic Connect available!" });
  await dialog.getByRole("button", { name: "Update" }).click();
  await dialog.getByText("Installing and starting the new version…").waitFor();
  await notice("Updated Connect to 4.0.17");
  await page.getByText("Varnic Connect has been updated to 4.0.17 and runs again.").waitFor();
  await page.getByText("Open Varnic Connect's own address").waitFor();
  assert.equal(await page.locator(".page").getAttribute("data-state"), "no-secret");
  // The new copy answered before the launcher did; it prints its own address, the old one ends.
  assert.notEqual(program.secret, firstSecret);
  assert.equal(await answers(program.baseURL), true);
  await program.exited;
});
