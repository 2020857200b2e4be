// The launcher page in headless Chromium against the running program, in browser mode. The
// page's clock is held, so its 2 s poll of the running application runs only when a test lets
// time pass; requests run at their own pace.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { browser, closedPort, config, FakeDeployment, Fixtures, Program } from "./harness.mjs";

let program, fake, fx, chrome, context, page;
const launcherRequests = [];

before(async () => {
  fx = new Fixtures();
  fake = await FakeDeployment.start();
  program = await Program.start();
  chrome = await browser();
  context = await chrome.newContext({ viewport: { width: 520, height: 456 } });
  page = await context.newPage();
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 60000);
  page.on("request", (r) => {
    if (r.url().startsWith(program.baseURL)) launcherRequests.push(r);
  });
  await page.goto(`${program.baseURL}/connect?secret=${program.secret}`);
});

after(async () => {
  await chrome?.close();
  await program?.stop();
  fake?.stop();
  fx?.close();
});

const notice = (text) => page.locator(".notice", { hasText: text }).first().waitFor();
const state = () => page.locator(".page").getAttribute("data-state");

async function importFile(filePath) {
  const dialogOpen = await page.locator(".dialog[data-kind=import]").count();
  const scope = dialogOpen ? page.locator(".dialog[data-kind=import]") : page.locator("main");
  await scope.locator("[data-testid=file-input]").setInputFiles(filePath);
}

test("the secret leaves the address and rides on every request of the page", async () => {
  await page.getByText("Add a deployment").waitFor();
  assert.equal(new URL(page.url()).pathname, "/connect");
  assert.equal(new URL(page.url()).search, "");
  const fetches = launcherRequests.filter((r) => ["fetch", "xhr"].includes(r.resourceType()));
  assert.ok(fetches.some((r) => r.url().endsWith("/connect/settings")));
  assert.ok(fetches.some((r) => r.url().endsWith("/connect/running")));
  for (const r of fetches) assert.equal(r.headers()["secret"], program.secret, r.url());
});

test("with no deployment the import panel shows and a text without the marker is refused unsent", async () => {
  await page.getByRole("button", { name: "Upload .dep file" }).waitFor();
  await page.getByPlaceholder("Paste a deployment URL").waitFor();
  const bad = `${fx.dir}/no-marker.dep`;
  fs.writeFileSync(bad, JSON.stringify(config("Acme Lab", fake.baseURL)));
  const before = launcherRequests.length;
  await importFile(bad);
  await notice("Invalid deployment: missing end-of-configuration marker");
  assert.ok(!launcherRequests.slice(before).some((r) => r.method() === "POST"));
});

test("a backend that does not answer shows the loading picture and cannot be launched", async () => {
  const dead = `http://127.0.0.1:${await closedPort()}`;
  await importFile(fx.deployment(config("Dead Lab", dead)));
  await notice("Imported Dead Lab");
  const launch = page.getByRole("button", { name: "Launch Dead Lab" });
  await page.locator("img.logo[src='/connect/assets/img/loading.svg']").waitFor();
  await page.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent === "Launch Dead Lab" && b.disabled));
  assert.equal(await launch.isDisabled(), true);
});

test("importing a new name adds it, the same name again overwrites it", async () => {
  await fake.routes({ "/logo.svg": { body: "<svg xmlns='http://www.w3.org/2000/svg'/>", content_type: "image/svg+xml" } });
  const acme = fx.deployment(config("Acme Lab", fake.baseURL));
  await page.getByRole("button", { name: "Add deployment" }).click();
  await importFile(acme);
  await notice("Imported Acme Lab");
  await page.getByText("Select a deployment").waitFor();
  await page.getByRole("button", { name: "Add deployment" }).click();
  await importFile(acme);
  await notice("Overwrote Acme Lab");
  assert.equal(await page.locator(".tile").count(), 2);
});

test("the change log opens from the toolbar, renders its headings and closes with Escape", async () => {
  await page.getByRole("button", { name: "Open changelog" }).click();
  const dialog = page.locator(".dialog[data-kind=changelog]");
  await dialog.getByRole("heading", { name: /^4\.0\.16 \(\d{4}\.\d{2}\.\d{2}\)$/ }).waitFor();
  assert.ok(await dialog.locator("li strong", { hasText: "New" }).count() > 0);
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
});

test("a launch with nothing installed says no version is selected", async () => {
  const tile = page.locator(".tile[title^='Acme Lab']");
  await page.waitForFunction(() => [...document.querySelectorAll(".tile")].some((t) => t.title.startsWith("Acme Lab") && !t.disabled));
  await tile.click();
  await notice("No version selected");
});

test("a launch refused by the launcher shows its reply and brings the grid back", async () => {
  assert.equal((await program.request("POST", "/connect/apps", fx.bundle("portal_4_2_1"))).status, 201);
  // A reload would lose the secret, which the page keeps only in memory.
  await page.goto(`${program.baseURL}/connect?secret=${program.secret}`);
  await page.locator(".tile[title='Acme Lab v4.2.1 stable']").waitFor();
  await page.screenshot({ path: process.env.VARNIC_SCREENSHOT || `${fx.dir}/grid.png` });
  const started = await program.request("POST", "/connect/running",
    JSON.stringify({ application: "portal", deployment: "Acme Lab", version: { maj: 4, min: 2, pat: 1 } }),
    { "Content-Type": "application/json" });
  assert.equal(started.status, 200, started.body);
  // The page has not polled since: it still offers the tiles.
  await page.locator(".tile[title='Acme Lab v4.2.1 stable']").click();
  await notice("Failed to launch: Application already running.");
  await page.locator(".tile").first().waitFor();
  assert.equal(await page.locator(".launching").count(), 0);
  assert.equal((await program.request("DELETE", "/connect/running")).status, 200);
});

test("a launch shows the spinner, then success, the running state and the application's tab", async () => {
  // A slow platform holds the launch long enough to see the spinner.
  await fake.routes({ "/info/deployment": { status: 404, body: "none", delay: 2 } });
  const tab = context.waitForEvent("page");
  await page.locator(".tile[title='Acme Lab v4.2.1 stable']").click();
  await page.getByText("Launching Acme Lab ...").waitFor();
  await notice("Application launch successful!");
  assert.equal(await state(), "running");
  const opened = await tab;
  assert.equal(new URL(opened.url()).origin, program.baseURL);
  await opened.close();
  const running = JSON.parse((await program.request("GET", "/connect/running")).body);
  assert.equal(running.deployment, "Acme Lab");
  assert.equal((await program.request("DELETE", "/connect/running")).status, 200);
});

test("the launcher stopping puts the page into shutdown", async () => {
  const stopped = await program.request("POST", "/connect/stop");
  assert.equal(stopped.status, 202);
  await program.exited;
  await page.clock.runFor(2000);
  await page.locator(".page[data-state=shutdown]").waitFor();
});
