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

async function importFileThroughDialog(filePath) {
  await page.getByRole("button", { name: "Add deployment" }).click();
  await importFile(filePath);
}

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

test("a backend that does not answer ends in an error and cannot be launched", async () => {
  const dead = `http://127.0.0.1:${await closedPort()}`;
  await importFile(fx.deployment(config("Dead Lab", dead)));
  await notice("Imported Dead Lab");
  const launch = page.getByRole("button", { name: "Launch Dead Lab" });
  // The check ends (at the latest after the page's request time limit) in a line that says so,
  // not in a picture that keeps loading.
  await page.getByRole("alert").filter({ hasText: `Cannot reach the platform of Dead Lab: ${dead} does not answer.` }).waitFor();
  assert.equal(await page.locator("img.logo[src='/connect/assets/img/loading.svg']").count(), 0);
  assert.equal(await launch.isDisabled(), true);
  // The only deployment is the one the toolbar offers to delete.
  await page.getByRole("button", { name: "Delete Dead Lab" }).waitFor();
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

test("a typed address is fetched only on Enter, and a failed one gives one notice", async () => {
  const web = `${fake.baseURL}/web.dep`;
  await fake.routes({ "/web.dep": { file: fx.deployment(config("Web Lab", fake.baseURL)) } });
  const asked = (address) => launcherRequests.filter((r) => r.url().includes(encodeURIComponent(address))).length;
  await page.getByRole("button", { name: "Add deployment" }).click();
  const field = page.locator(".dialog[data-kind=import]").getByPlaceholder("Paste a deployment URL");
  const notices = await page.locator(".notice").count();
  await field.pressSequentially(web, { delay: 5 });
  assert.equal(await page.locator(".notice").count(), notices);
  assert.equal(launcherRequests.filter((r) => r.url().includes("bypass-cors-get-url") && r.url().includes("web.dep")).length, 0);
  assert.ok(!(await fake.requests()).some((r) => r.path === "/web.dep"));
  await field.press("Enter");
  await notice("Imported Web Lab");
  assert.equal(asked(web), 1);
  await page.locator(".dialog[data-kind=import]").waitFor({ state: "detached" });

  // An address that leads nowhere: one notice, and the dialog stays for another try.
  await page.getByRole("button", { name: "Add deployment" }).click();
  const missing = `${fake.baseURL}/missing.dep`;
  await page.locator(".dialog[data-kind=import]").getByPlaceholder("Paste a deployment URL").fill(missing);
  await page.locator(".dialog[data-kind=import]").getByRole("button", { name: "Add" }).click();
  const failed = page.locator(".notice.error", { hasText: "Failed to import deployment" });
  await failed.waitFor();
  assert.equal(await failed.count(), 1);
  assert.equal(asked(missing), 1);
  await page.keyboard.press("Escape");
});

test("one deployment, then four: the toolbar offers delete mode", async () => {
  await importFileThroughDialog(fx.deployment(config("Zeta Lab", fake.baseURL)));
  await notice("Imported Zeta Lab");
  assert.equal(await page.locator(".tile").count(), 4);
  assert.equal(await page.getByRole("button", { name: /^Delete (Dead|Acme|Web|Zeta) Lab$/ }).count(), 0);
  await page.getByRole("button", { name: "Delete a deployment" }).click();
  await page.getByText("Click on a deployment to delete it").waitFor();
  await page.getByRole("button", { name: "Cancel deletion" }).click();
  await page.getByText("Select a deployment").waitFor();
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
  // The page keeps its secret for the tab: a reload, and the bare address, still reach the launcher.
  await page.reload();
  await page.locator(".tile[title='Acme Lab v4.2.1 stable']").waitFor();
  await page.goto(`${program.baseURL}/connect`);
  await page.locator(".tile[title='Acme Lab v4.2.1 stable']").waitFor();
  assert.equal(await state(), "deployment-grid");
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

test("a page of another tab without the secret says how to open the program's address", async () => {
  const other = await (await chrome.newContext()).newPage();
  await other.goto(`${program.baseURL}/connect`);
  await other.getByText("Open Varnic Connect's own address").waitFor();
  assert.equal(await other.locator(".page").getAttribute("data-state"), "no-secret");
  assert.equal(await other.getByText("has closed").count(), 0);
  await other.context().close();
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
  // The tab exists before it has navigated anywhere: its address is known once its page loads.
  await opened.waitForLoadState("domcontentloaded");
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
