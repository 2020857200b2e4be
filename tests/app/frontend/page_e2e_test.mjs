// The launcher page in headless Chromium against the running program, in browser mode. The
// page's clock is held, so its 2 s poll of the running application runs only when a test lets
// time pass, and notices stay until a newer one replaces them; requests run at their own pace.
// Where a test must see a state between a request and its answer, it holds that request of the
// page until it has looked (`hold`), instead of counting on how long the answer takes.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { browser, closedPort, config, FakeDeployment, Fixtures, Program } from "./harness.mjs";

// Each case starts its own program (in a fresh home) and its own page, with the deployments and
// bundles it needs put in through the launcher's API first, so that any one of them runs alone
// (`--test-name-pattern`) or in any order. The fixtures, the fake platform and the browser are
// shared: they keep no state a case depends on.

let fake, fx, chrome;

before(async () => {
  fx = new Fixtures();
  fake = await FakeDeployment.start();
  await fake.routes({ "/logo.svg": { body: "<svg xmlns='http://www.w3.org/2000/svg'/>", content_type: "image/svg+xml" } });
  chrome = await browser();
});

after(async () => {
  await chrome?.close();
  fake?.stop();
  fx?.close();
});

// Holds the page's requests to the launcher's `route` that `match` accepts until `release()`:
// `arrived` resolves with the first one. Only that route's requests pass through the test.
async function hold(target, route, match) {
  const matches = (url) => url.pathname === route;
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  let arrived;
  const first = new Promise((resolve) => { arrived = resolve; });
  const passed = [];
  const handler = async (intercepted) => {
    if (!match(intercepted.request())) return intercepted.fallback();
    arrived(intercepted.request());
    let done;
    passed.push(new Promise((resolve) => { done = resolve; }));
    await released;
    await intercepted.fallback();
    done();
  };
  await target.route(matches, handler);
  return {
    arrived: first,
    // The held requests go on before the route is given up, so none is left waiting for it.
    release: async () => {
      release();
      await Promise.all(passed);
      await target.unroute(matches, handler);
    },
  };
}

// A program with `deployments` (signed files) and `bundles` (fixture tokens) already in its
// cache, and a page on it at the window's size; `beforeOpen(page)` runs before the page loads.
async function fresh(t, { deployments = [], bundles = [], beforeOpen } = {}) {
  const program = await Program.start();
  t.after(() => program.stop());
  for (const token of bundles) {
    const r = await program.request("POST", "/connect/apps", fx.bundle(token));
    assert.equal(r.status, 201, r.body);
  }
  for (const file of deployments) {
    const r = await program.request("POST", "/connect/deployments", fs.readFileSync(file, "utf8"),
      { "Content-Type": "com.zandmark/deployment" });
    assert.ok(r.status < 300, r.body);
  }
  const context = await chrome.newContext({ viewport: { width: 520, height: 456 } });
  t.after(() => context.close());
  const page = await context.newPage();
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 60000);
  const requests = [];
  page.on("request", (r) => {
    if (r.url().startsWith(program.baseURL)) requests.push(r);
  });
  const held = beforeOpen ? await beforeOpen(page) : undefined;
  await page.goto(`${program.baseURL}/connect?secret=${program.secret}`);
  return { program, context, page, requests, held };
}

const notice = (page, text) => page.locator(".notice", { hasText: text }).first().waitFor();
const state = (page) => page.locator(".page").getAttribute("data-state");

async function importFileThroughDialog(page, filePath) {
  await page.getByRole("button", { name: "Add deployment" }).click();
  await importFile(page, filePath);
}

async function importFile(page, filePath) {
  const dialogOpen = await page.locator(".dialog[data-kind=import]").count();
  const scope = dialogOpen ? page.locator(".dialog[data-kind=import]") : page.locator("main");
  await scope.locator("[data-testid=file-input]").setInputFiles(filePath);
}

// The notices on the page and the rectangles of each and of the control that has the keyboard.
async function noticesAndFocus(page) {
  return page.evaluate(() => {
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
    };
    const focused = document.activeElement && document.activeElement !== document.body ? document.activeElement : null;
    return {
      notices: [...document.querySelectorAll(".notice")].map((n) => ({ text: n.textContent, ...box(n) })),
      focused: focused ? { tag: focused.tagName, name: focused.getAttribute("aria-label") ?? focused.textContent, ...box(focused) } : null,
    };
  });
}

const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

test("before the deployment list has answered the page does not say there is none", async (t) => {
  const { page, held: firstList } = await fresh(t, {
    beforeOpen: (pg) => hold(pg, "/connect/deployments", (r) => r.method() === "GET"),
  });
  try {
    await firstList.arrived;
    await page.locator(".page[data-state=loading]").waitFor();
    assert.equal(await page.getByText("Add a deployment").count(), 0);
    assert.equal(await page.getByPlaceholder("Paste a deployment URL").count(), 0);
  } finally {
    await firstList.release();
  }
  await page.getByText("Add a deployment").waitFor();
});

test("the secret leaves the address and rides on every request of the page", async (t) => {
  const { page, program, requests } = await fresh(t);
  await page.getByText("Add a deployment").waitFor();
  assert.equal(new URL(page.url()).pathname, "/connect");
  assert.equal(new URL(page.url()).search, "");
  const fetches = requests.filter((r) => ["fetch", "xhr"].includes(r.resourceType()));
  assert.ok(fetches.some((r) => r.url().endsWith("/connect/settings")));
  assert.ok(fetches.some((r) => r.url().endsWith("/connect/running")));
  for (const r of fetches) assert.equal(r.headers()["secret"], program.secret, r.url());
});

test("with no deployment the import panel shows and a text without the marker is refused unsent", async (t) => {
  const { page, requests } = await fresh(t);
  await page.getByRole("button", { name: "Upload .dep file" }).waitFor();
  await page.getByPlaceholder("Paste a deployment URL").waitFor();
  const bad = `${fx.dir}/no-marker.dep`;
  fs.writeFileSync(bad, JSON.stringify(config("Acme Lab", fake.baseURL)));
  const before = requests.length;
  await importFile(page, bad);
  await notice(page, "Invalid deployment: missing end-of-configuration marker");
  assert.ok(!requests.slice(before).some((r) => r.method() === "POST"));
});

test("an address that cannot be reached says so, not an empty reason", async (t) => {
  const { page } = await fresh(t);
  const address = `http://127.0.0.1:${await closedPort()}/lab.dep`;
  const field = page.locator("main").getByPlaceholder("Paste a deployment URL");
  await field.fill(address);
  await field.press("Enter");
  // The launcher's relay answers 500 without a body when nothing answered at the address.
  await notice(page, `Failed to import deployment: ${address} could not be reached`);
});

test("a version address that cannot be reached, or is refused to the page, names it and says which", async (t) => {
  const { page } = await fresh(t);
  const closed = `http://127.0.0.1:${await closedPort()}/portal_4_3_0.szip`;
  // Its server answers, but without leave for other sites to read the reply.
  const refused = `${fake.baseURL}/refused/portal_4_3_0.szip`;
  await fake.routes({ "/refused/portal_4_3_0.szip": { status: 404, body: "gone" } });
  await page.getByRole("button", { name: "Manage versions" }).click();
  const dialog = page.getByRole("dialog", { name: "Manage application versions" });
  await dialog.getByRole("button", { name: "Add a version" }).click();
  const field = dialog.getByPlaceholder("Paste a version URL");
  for (const [address, why] of [
    [closed, `${closed} could not be reached`],
    [refused, `${refused} answered, but its server does not let this page read the reply`],
  ]) {
    await field.fill(address);
    await field.press("Enter");
    await notice(page, `Failed to import version: ${why}`);
    // The field is usable again for another address.
    await dialog.getByRole("button", { name: "Download" }).waitFor();
  }
  assert.equal(await page.getByText("Failed to fetch").count(), 0);
});

test("one notice shows at a time, and never over the control that has the keyboard", async (t) => {
  const { page } = await fresh(t);
  const texts = [
    ["not-json.dep", "{[ENDCONFIGURATION]", "Invalid deployment: configuration is not valid JSON"],
    ["not-object.dep", "[1][ENDCONFIGURATION]", "Invalid deployment: configuration is not an object"],
    ["no-base.dep", '{"deploymentName": "x"}[ENDCONFIGURATION]', "Invalid deployment: field 'baseURL' is missing or not a valid URL"],
  ];
  const field = page.locator("main").getByPlaceholder("Paste a deployment URL");
  await field.focus();
  await field.pressSequentially("https://", { delay: 5 });
  for (const [name, text, message] of texts) {
    fs.writeFileSync(`${fx.dir}/${name}`, text);
    await importFile(page, `${fx.dir}/${name}`);
    await notice(page, message);
  }
  const seen = await noticesAndFocus(page);
  assert.deepEqual(seen.notices.map((n) => n.text), [texts[2][2]]);
  assert.equal(seen.focused?.name, "Paste a deployment URL");
  assert.ok(!overlap(seen.notices[0], seen.focused), JSON.stringify(seen));
  // The notice goes back to its place once the keyboard leaves the field.
  await page.getByRole("button", { name: "Upload .dep file" }).focus();
  await page.waitForFunction(() => !document.querySelector(".notices")?.classList.contains("top"));
  const moved = await noticesAndFocus(page);
  assert.ok(!overlap(moved.notices[0], moved.focused), JSON.stringify(moved));
});

test("a backend that does not answer ends in an error and cannot be launched", async (t) => {
  const { page } = await fresh(t);
  const dead = `http://127.0.0.1:${await closedPort()}`;
  await importFile(page, fx.deployment(config("Dead Lab", dead)));
  await notice(page, "Imported Dead Lab");
  const launch = page.getByRole("button", { name: "Launch Dead Lab" });
  // The check ends (at the latest after the page's request time limit) in a line that says so,
  // not in a picture that keeps loading.
  await page.getByRole("alert").filter({ hasText: `Cannot reach the platform of Dead Lab: ${dead} does not answer.` }).waitFor();
  assert.equal(await page.locator("img.logo[src='/connect/assets/img/loading.svg']").count(), 0);
  assert.equal(await launch.isDisabled(), true);
  // The only deployment is the one the toolbar offers to delete.
  await page.getByRole("button", { name: "Delete Dead Lab" }).waitFor();
});

test("in the grid a platform that does not answer says which address, beside its tile", async (t) => {
  const dead = `http://127.0.0.1:${await closedPort()}`;
  const { page } = await fresh(t, {
    deployments: [fx.deployment(config("Acme Lab", fake.baseURL)), fx.deployment(config("Dead Lab", dead))],
  });
  await page.locator(".tile", { hasText: "Dead Lab" }).getByText("Not reachable").waitFor();
  await page.getByRole("alert").filter({ hasText: `Cannot reach the platform of Dead Lab: ${dead} does not answer.` }).waitFor();
  assert.equal(await page.getByText("Cannot reach the platform of Acme Lab").count(), 0);
});

test("while a version list has not answered, its deployment says it waits for it", async (t) => {
  await fake.routes({ "/slow.json": { body: JSON.stringify({}), content_type: "application/json" } });
  const slow = encodeURIComponent(fake.baseURL + "/slow.json");
  const { page, held: list } = await fresh(t, {
    deployments: [fx.deployment(config("Slow Lab", fake.baseURL, { updateRepo: fake.baseURL + "/slow.json" }))],
    beforeOpen: (pg) => hold(pg, "/connect/bypass-cors-get-url", (r) => r.url().includes(slow)),
  });
  try {
    await list.arrived;
    await page.getByText("Waiting for the version list of Slow Lab…").waitFor();
    assert.equal(await page.getByRole("button", { name: "Launch Slow Lab" }).isDisabled(), true);
  } finally {
    await list.release();
  }
  await page.getByText("Waiting for the version list of Slow Lab…").waitFor({ state: "detached" });
});

test("importing a new name adds it, the same name again overwrites it", async (t) => {
  const dead = `http://127.0.0.1:${await closedPort()}`;
  const { page } = await fresh(t, { deployments: [fx.deployment(config("Dead Lab", dead))] });
  const acme = fx.deployment(config("Acme Lab", fake.baseURL));
  await page.getByRole("button", { name: "Add deployment" }).click();
  await importFile(page, acme);
  await notice(page, "Imported Acme Lab");
  await page.getByText("Select a deployment").waitFor();
  await page.getByRole("button", { name: "Add deployment" }).click();
  await importFile(page, acme);
  await notice(page, "Overwrote Acme Lab");
  assert.equal(await page.locator(".tile").count(), 2);
});

test("a typed address is fetched only on Enter, and a failed one gives one notice", async (t) => {
  const { page, requests } = await fresh(t, { deployments: [fx.deployment(config("Acme Lab", fake.baseURL))] });
  const web = `${fake.baseURL}/web.dep`;
  await fake.routes({ "/web.dep": { file: fx.deployment(config("Web Lab", fake.baseURL)) } });
  const asked = (address) => requests.filter((r) => r.url().includes(encodeURIComponent(address))).length;
  await page.getByRole("button", { name: "Add deployment" }).click();
  const field = page.locator(".dialog[data-kind=import]").getByPlaceholder("Paste a deployment URL");
  // The import dialog puts the keyboard in its address field, as the empty page does.
  await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Paste a deployment URL" &&
    document.activeElement.closest(".dialog[data-kind=import]") !== null);
  const notices = await page.locator(".notice").count();
  const fetchedBefore = (await fake.requests()).filter((r) => r.path === "/web.dep").length;
  await page.keyboard.type(web, { delay: 5 });
  assert.equal(await page.locator(".notice").count(), notices);
  assert.equal(requests.filter((r) => r.url().includes("bypass-cors-get-url") && r.url().includes("web.dep")).length, 0);
  assert.equal((await fake.requests()).filter((r) => r.path === "/web.dep").length, fetchedBefore);
  await field.press("Enter");
  await notice(page, "Imported Web Lab");
  assert.equal(asked(web), 1);
  await page.locator(".dialog[data-kind=import]").waitFor({ state: "detached" });

  // An address that leads nowhere: one notice, and the dialog stays for another try.
  await page.getByRole("button", { name: "Add deployment" }).click();
  const missing = `${fake.baseURL}/missing.dep`;
  await page.locator(".dialog[data-kind=import]").getByPlaceholder("Paste a deployment URL").fill(missing);
  await page.locator(".dialog[data-kind=import]").getByRole("button", { name: "Add", exact: true }).click();
  const failed = page.locator(".notice.error", { hasText: "Failed to import deployment" });
  await failed.waitFor();
  assert.equal(await failed.count(), 1);
  assert.equal(asked(missing), 1);
  await page.keyboard.press("Escape");
  await page.locator(".dialog[data-kind=import]").waitFor({ state: "detached" });
});

test("one deployment, then four: the toolbar offers delete mode", async (t) => {
  const { page } = await fresh(t, { deployments: ["Acme Lab", "Web Lab", "Dead Lab"].map((n) => fx.deployment(config(n, fake.baseURL))) });
  await importFileThroughDialog(page, fx.deployment(config("Zeta Lab", fake.baseURL)));
  await notice(page, "Imported Zeta Lab");
  assert.equal(await page.locator(".tile").count(), 4);
  assert.equal(await page.getByRole("button", { name: /^Delete (Dead|Acme|Web|Zeta) Lab$/ }).count(), 0);
  await page.getByRole("button", { name: "Delete a deployment" }).click();
  await page.getByText("Click on a deployment to delete it").waitFor();
  await page.getByRole("button", { name: "Cancel deletion" }).click();
  await page.getByText("Select a deployment").waitFor();
});

test("the change log opens from the toolbar, renders its headings and closes with Escape", async (t) => {
  const { page } = await fresh(t);
  await page.getByRole("button", { name: "Open changelog" }).click();
  const dialog = page.locator(".dialog[data-kind=changelog]");
  await dialog.getByRole("heading", { name: /^4\.0\.16 \(\d{4}\.\d{2}\.\d{2}\)$/ }).waitFor();
  assert.ok(await dialog.locator("li strong", { hasText: "New" }).count() > 0);
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
});

// Every dialog the page can open from its own controls: the keyboard is inside it when it shows,
// Tab and Shift+Tab go round its controls only, and Escape closes it.
test("every dialog a control opens holds the keyboard and closes with Escape", async (t) => {
  const { page } = await fresh(t, { deployments: [fx.deployment(config("Acme Lab", fake.baseURL))], bundles: ["portal_4_2_1"] });
  await page.getByRole("button", { name: "Launch Acme Lab" }).waitFor();
  const inDialog = () => page.evaluate(() => document.activeElement?.closest("[role=dialog]") !== null);
  for (const [button, kind] of [
    ["Manage versions", "versions"], ["Add deployment", "import"], ["Delete Acme Lab", "delete"], ["Open changelog", "changelog"],
  ]) {
    await page.getByRole("button", { name: button }).click();
    const dialog = page.locator(`.dialog[data-kind=${kind}]`);
    await dialog.waitFor();
    await page.waitForFunction(() => document.activeElement?.closest("[role=dialog]") !== null);
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press(i % 3 === 2 ? "Shift+Tab" : "Tab");
      assert.equal(await inDialog(), true, `${kind}: the keyboard left the dialog after ${i + 1} keys`);
    }
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
  }
});

test("a launch with nothing installed says no version is selected", async (t) => {
  const { page } = await fresh(t, {
    deployments: [fx.deployment(config("Acme Lab", fake.baseURL)), fx.deployment(config("Web Lab", fake.baseURL))],
  });
  const tile = page.locator(".tile[title^='Acme Lab']");
  await page.waitForFunction(() => [...document.querySelectorAll(".tile")].some((x) => x.title.startsWith("Acme Lab") && !x.disabled));
  await tile.click();
  await notice(page, "No version selected");
});

test("a launch refused by the launcher shows its reply and brings the grid back", async (t) => {
  const dead = `http://127.0.0.1:${await closedPort()}`;
  const { page, program } = await fresh(t, {
    deployments: [
      fx.deployment(config("Dead Lab", dead)),
      ...["Acme Lab", "Web Lab", "Zeta Lab"].map((n) => fx.deployment(config(n, fake.baseURL))),
    ],
    bundles: ["portal_4_2_1"],
  });
  await page.locator(".tile[title='Acme Lab v4.2.1 stable']").waitFor();
  // The page keeps its secret for the tab: a reload, and the bare address, still reach the launcher.
  await page.reload();
  await page.locator(".tile[title='Acme Lab v4.2.1 stable']").waitFor();
  await page.goto(`${program.baseURL}/connect`);
  await page.locator(".tile[title='Acme Lab v4.2.1 stable']").waitFor();
  assert.equal(await state(page), "deployment-grid");
  await page.locator(".tile", { hasText: "Dead Lab" }).getByText("Not reachable").waitFor();
  await page.screenshot({ path: process.env.VARNIC_SCREENSHOT || `${fx.dir}/grid.png` });
  const started = await program.request("POST", "/connect/running",
    JSON.stringify({ application: "portal", deployment: "Acme Lab", version: { maj: 4, min: 2, pat: 1 } }),
    { "Content-Type": "application/json" });
  assert.equal(started.status, 200, started.body);
  // The page has not polled since: it still offers the tiles.
  await page.locator(".tile[title='Acme Lab v4.2.1 stable']").click();
  await notice(page, "Failed to launch: Application already running.");
  await page.locator(".tile").first().waitFor();
  assert.equal(await page.locator(".launching").count(), 0);
  assert.equal((await program.request("DELETE", "/connect/running")).status, 200);
});

test("a page of another tab without the secret says how to open the program's address", async (t) => {
  const { program } = await fresh(t);
  const other = await (await chrome.newContext()).newPage();
  await other.goto(`${program.baseURL}/connect`);
  await other.getByText("Open Varnic Connect's own address").waitFor();
  assert.equal(await other.locator(".page").getAttribute("data-state"), "no-secret");
  assert.equal(await other.getByText("has closed").count(), 0);
  await other.context().close();
});

test("a launch shows the spinner, then success, the running state and the application's tab", async (t) => {
  await fake.routes({ "/info/deployment": { status: 404, body: "none" } });
  const { page, program, context } = await fresh(t, {
    deployments: [fx.deployment(config("Acme Lab", fake.baseURL)), fx.deployment(config("Web Lab", fake.baseURL))],
    bundles: ["portal_4_2_1"],
  });
  await page.locator(".tile[title='Acme Lab v4.2.1 stable']:not([disabled])").waitFor();
  // The launch is held until the spinner has been seen.
  const launch = await hold(page, "/connect/running", (r) => r.method() === "POST");
  const tab = context.waitForEvent("page");
  await page.locator(".tile[title='Acme Lab v4.2.1 stable']").click();
  await launch.arrived;
  await page.getByText("Launching Acme Lab ...").waitFor();
  await launch.release();
  await notice(page, "Application launch successful!");
  assert.equal(await state(page), "running");
  const opened = await tab;
  // The tab exists before it has navigated anywhere (its address is still empty or
  // "about:blank"): its address is read once its navigation to the launcher has committed.
  await opened.waitForURL((url) => url.origin === program.baseURL);
  await opened.close();
  const running = JSON.parse((await program.request("GET", "/connect/running")).body);
  assert.equal(running.deployment, "Acme Lab");
  assert.equal((await program.request("DELETE", "/connect/running")).status, 200);
});

test("a tile can be launched only once its deployment's version list has answered", async (t) => {
  await fake.routes({
    "/info/deployment": { status: 404, body: "none" },
    "/early.json": { body: JSON.stringify({ "4.2.1": { notes: [] } }), content_type: "application/json" },
  });
  // Two installed versions; the deployment's list recommends the older one, which a launch must
  // use however soon the tile is clicked.
  const early = encodeURIComponent(fake.baseURL + "/early.json");
  const { page, context, program, held: list } = await fresh(t, {
    deployments: [
      fx.deployment(config("Acme Lab", fake.baseURL)),
      fx.deployment(config("Early Lab", fake.baseURL, { updateRepo: fake.baseURL + "/early.json" })),
    ],
    bundles: ["portal_4_2_1", "portal_4_4_0"],
    beforeOpen: (pg) => hold(pg, "/connect/bypass-cors-get-url", (r) => r.url().includes(early)),
  });
  const tile = page.locator(".tile", { hasText: "Early Lab" });
  try {
    await list.arrived;
    await tile.waitFor();
    // The platform has answered: only the version list is missing, and the tile says so.
    await page.waitForFunction(() => ![...document.querySelectorAll("img.logo")].some((i) => i.src.endsWith("/loading.svg")));
    assert.equal(await tile.isDisabled(), true);
    assert.equal(await tile.getAttribute("title"), "Early Lab");
    await tile.getByText("Waiting for its versions…").waitFor();
  } finally {
    await list.release();
  }
  await page.locator(".tile[title='Early Lab v4.2.1 stable']:not([disabled])").waitFor();
  const launched = page.waitForRequest((r) => r.url().endsWith("/connect/running") && r.method() === "POST");
  const tab = context.waitForEvent("page");
  await tile.click();
  assert.deepEqual(JSON.parse((await launched).postData()).version, { maj: 4, min: 2, pat: 1 });
  await notice(page, "Application launch successful!");
  await (await tab).close();
  assert.equal((await program.request("DELETE", "/connect/running")).status, 200);
});

test("the launcher stopping puts the page into shutdown, which says the tab may be closed", async (t) => {
  const { page, program } = await fresh(t);
  await page.getByText("Add a deployment").waitFor();
  const stopped = await program.request("POST", "/connect/stop");
  assert.equal(stopped.status, 202);
  await program.exited;
  await page.clock.runFor(2000);
  await page.locator(".page[data-state=shutdown]").waitFor();
  await page.getByText("Varnic Connect has stopped. You can close this tab.").waitFor();
  assert.equal(await page.getByText("closes by itself").count(), 0);
});

// A listener that takes connections and never answers; `accepted()` counts them.
async function silentListener(t) {
  const net = await import("node:net");
  const sockets = [];
  const server = net.createServer((s) => sockets.push(s));
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  t.after(() => {
    for (const s of sockets) s.destroy();
    server.close();
  });
  return { url: (p) => `http://127.0.0.1:${server.address().port}${p}`, accepted: () => sockets.length };
}

test("a browser launch ends in a page that shows the application running, with Open and Stop, in every tab", async (t) => {
  await fake.routes({ "/info/deployment": { status: 404, body: "none" } });
  const { page, program, context } = await fresh(t, {
    deployments: [fx.deployment(config("Acme Lab", fake.baseURL))],
    bundles: ["portal_4_2_1"],
  });
  const launch = page.getByRole("button", { name: "Launch Acme Lab" });
  await page.locator("button.launch:not([disabled])").waitFor();
  const tab = context.waitForEvent("page");
  await launch.click();
  await notice(page, "Application launch successful!");
  const application = await tab;
  await application.waitForURL((url) => url.origin === program.baseURL);
  await application.close();

  // This tab and another one of the launcher both show what is true, and offer both ways on.
  const other = await context.newPage();
  await other.clock.install();
  await other.clock.pauseAt(Date.now() + 60000);
  await other.goto(`${program.baseURL}/connect?secret=${program.secret}`);
  for (const p of [page, other]) {
    await p.getByRole("heading", { name: "Acme Lab is running" }).waitFor();
    assert.equal(await p.getByText("Launching Acme Lab").count(), 0);
    await p.getByRole("button", { name: "Open", exact: true }).waitFor();
    await p.getByRole("button", { name: "Stop", exact: true }).waitFor();
    assert.equal(await state(p), "running");
  }
  const reopened = context.waitForEvent("page");
  await other.getByRole("button", { name: "Open", exact: true }).click();
  const again = await reopened;
  await again.waitForURL((url) => url.origin === program.baseURL);
  await again.close();

  // Stop in one tab: the application ends, that tab shows the deployment again at once, the
  // other at its next look.
  await page.getByRole("button", { name: "Stop", exact: true }).click();
  await page.locator("button.launch:not([disabled])").waitFor();
  assert.equal(JSON.parse((await program.request("GET", "/connect/running")).body || "{}")?.address, undefined);
  await other.clock.runFor(2000);
  await other.locator("button.launch:not([disabled])").waitFor();
});

// The empty page and the import dialog alike: the fetch shows that it runs at once, a second
// press sends nothing, and when the page gives up it names the address.
for (const where of ["the empty page", "the import dialog"]) {
  test(`an import from an address that never answers shows it runs, takes one press and names the address (${where})`, async (t) => {
    const silent = await silentListener(t);
    const address = silent.url("/try.dep");
    // The page's requests that have not ended yet.
    const pending = new Set();
    const { page, requests, program } = await fresh(t, {
      deployments: where === "the empty page" ? [] : [fx.deployment(config("Acme Lab", fake.baseURL))],
      beforeOpen: (pg) => {
        pg.on("request", (r) => pending.add(r));
        pg.on("requestfinished", (r) => pending.delete(r));
        pg.on("requestfailed", (r) => pending.delete(r));
      },
    });
    let scope = page.locator("main");
    if (where === "the import dialog") {
      await page.getByRole("button", { name: "Launch Acme Lab" }).waitFor();
      await page.getByRole("button", { name: "Add deployment" }).click();
      scope = page.locator(".dialog[data-kind=import]");
    }
    const field = scope.getByPlaceholder("Paste a deployment URL");
    await field.fill(address);
    await field.press("Enter");
    await scope.locator(".address-row .spinner").waitFor();
    assert.equal(await scope.getByRole("button", { name: "Add", exact: true }).isDisabled(), true);
    assert.equal(await scope.getByRole("button", { name: "Upload .dep file" }).isDisabled(), true);
    await field.press("Enter");
    await scope.getByRole("button", { name: "Add", exact: true }).click({ force: true });
    const relayed = () => requests.filter((r) => r.url().includes("bypass-cors-get-url") &&
      r.url().includes(encodeURIComponent(address))).length;
    assert.equal(relayed(), 1);
    // The page's time limit, on its held clock. Its jump would pass the limit of any other request
    // of the page to the launcher still on its way, so those have ended first.
    for (let i = 0; [...pending].some((r) => r.url().startsWith(program.baseURL) && !r.url().includes(encodeURIComponent(address))); i++) {
      assert.ok(i < 1200, "the page's other requests did not end");
      await new Promise((r) => setTimeout(r, 50));
    }
    await page.clock.runFor(15000);
    await notice(page, `Failed to import deployment: ${address} did not answer within 15 s`);
    assert.equal(await scope.getByRole("button", { name: "Add", exact: true }).isEnabled(), true);
    assert.equal(await scope.locator(".address-row .spinner").count(), 0);
    assert.equal(relayed(), 1);
    assert.equal(silent.accepted(), 1);
  });
}

test("one deployment's version list that never answers holds back no other's installing dialog", async (t) => {
  const silent = await silentListener(t);
  const bundle = `${fx.dir}/portal_4_3_0.bundle`;
  fs.writeFileSync(bundle, fx.bundle("portal_4_3_0"));
  await fake.routes({
    "/try-versions.json": {
      body: JSON.stringify({ "4.3.0": { url: fake.baseURL + "/portal_4_3_0.szip", notes: ["Faster"] } }),
      content_type: "application/json",
    },
    "/portal_4_3_0.szip": { file: bundle, headers: { "Access-Control-Allow-Origin": "*" } },
  });
  const hang = encodeURIComponent(silent.url("/versions.json"));
  const started = Date.now();
  const { page, requests } = await fresh(t, {
    deployments: [
      fx.deployment(config("Hang Lab", fake.baseURL, { updateRepo: silent.url("/versions.json") })),
      fx.deployment(config("Try Lab", fake.baseURL, { updateRepo: fake.baseURL + "/try-versions.json" })),
    ],
    bundles: ["portal_4_2_1"],
  });
  const dialog = page.getByRole("dialog", { name: "Installing portal v4.3.0 stable!" });
  await dialog.waitFor();
  console.log(`installing dialog ${Date.now() - started} ms after the program's start`);
  // Hang Lab's list was asked for and has not answered (the page's clock is held, so its time
  // limit has not passed): Try Lab's offer did not wait for it.
  assert.ok(requests.some((r) => r.url().includes(hang)));
  assert.equal(silent.accepted(), 1);
  await page.locator(".tile", { hasText: "Hang Lab" }).getByText("Waiting for its versions…").waitFor();
  await dialog.getByText("A new version of portal has been installed.").waitFor();
});

test("a tile's logo says nothing the tile does not, and a disabled tile's texts keep their contrast", async (t) => {
  const dead = `http://127.0.0.1:${await closedPort()}`;
  const { page } = await fresh(t, {
    deployments: [fx.deployment(config("Acme Lab", fake.baseURL)), fx.deployment(config("Dead Lab", dead))],
  });
  const tile = page.locator(".tile", { hasText: "Dead Lab" });
  await tile.getByText("Not reachable").waitFor();
  assert.equal(await page.getByRole("button", { name: "Dead Lab Not reachable", exact: true }).count(), 1);
  assert.deepEqual(await page.locator(".tile img.logo").evaluateAll((imgs) => imgs.map((i) => i.alt)), ["", ""]);
  // The contrast of the text's colour, at the opacity it is drawn with, over the tile's white.
  const ratio = await tile.locator(".tile-error").evaluate((el) => {
    let alpha = 1;
    for (let e = el; e; e = e.parentElement) alpha *= Number(getComputedStyle(e).opacity);
    const [r, g, b] = getComputedStyle(el).color.match(/\d+/g).map(Number);
    const mix = (c) => (c * alpha + 255 * (1 - alpha)) / 255;
    const lin = (c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
    const l = 0.2126 * lin(mix(r)) + 0.7152 * lin(mix(g)) + 0.0722 * lin(mix(b));
    return 1.05 / (l + 0.05);
  });
  assert.ok(ratio >= 4.5, `contrast ${ratio.toFixed(2)}:1`);
});

test("when a dialog on the grid closes, the keyboard goes back to the control that opened it", async (t) => {
  const { page } = await fresh(t, {
    deployments: [fx.deployment(config("Acme Lab", fake.baseURL)), fx.deployment(config("Web Lab", fake.baseURL))],
  });
  await page.getByText("Select a deployment").waitFor();
  for (const [button, kind] of [["Open changelog", "changelog"], ["Add deployment", "import"], ["Manage versions", "versions"]]) {
    await page.getByRole("button", { name: button }).focus();
    await page.keyboard.press("Enter");
    const dialog = page.locator(`.dialog[data-kind=${kind}]`);
    await dialog.waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.waitForFunction((name) => document.activeElement?.getAttribute("aria-label") === name, button);
  }
});

test("a platform that comes back is reachable again without a reload, once the page has the focus", async (t) => {
  const port = await closedPort();
  const { page } = await fresh(t, {
    deployments: [fx.deployment(config("Acme Lab", fake.baseURL)), fx.deployment(config("Back Lab", `http://127.0.0.1:${port}`))],
  });
  const tile = page.locator(".tile", { hasText: "Back Lab" });
  await tile.getByText("Not reachable").waitFor();
  const http = await import("node:http");
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end("{}");
  });
  await new Promise((r) => server.listen(port, "127.0.0.1", r));
  t.after(() => server.close());
  // The page is looked at again (the check each minute is frontend_unit's).
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await page.locator(".tile[title^='Back Lab']:not([disabled])").waitFor();
  assert.equal(await tile.getByText("Not reachable").count(), 0);
  assert.equal(await page.getByText("Cannot reach the platform of Back Lab").count(), 0);
});
