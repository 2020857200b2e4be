#!/usr/bin/env node
// Page weight as sent and time to the first painted deployment grid, in headless Chromium against
// the real program on loopback, beside a static page of the same grid served by nginx (the
// grid's DOM as the program's page painted it, without scripts, with the same stylesheets and
// images) and the Swagger UI page the same program serves: each run loads all three in fresh
// browser contexts, the order turned around every other run; medians, ranges, same-run ratios
// and the machine's load. A page is painted at the later of its first frame after the first tile
// exists and its first contentful paint (a static page's tiles exist before its stylesheet has
// arrived, so the frame alone would come before anything is painted).
//
//   node bench/page/run.mjs build/release/app/varnic-connect [runs]
//
// The build folder (two levels above the binary) holds the built page (frontend/dist) and the
// development trust root (trust/) that signs the deployment fixtures.
import fs from "node:fs";
import path from "node:path";
import os from "node:os";
import { fileURLToPath } from "node:url";
import { spawn, execFileSync } from "node:child_process";

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = path.resolve(process.argv[2] ?? "build/release/app/varnic-connect");
const runs = Number(process.argv[3] ?? 10);
const build = path.dirname(path.dirname(binary));
process.env.VARNIC_BINARY = binary;
process.env.VARNIC_TRUST_DIR = path.join(build, "trust");
const { browser, config, FakeDeployment, Fixtures, Program } = await import(path.join(here, "../../tests/app/frontend/harness.mjs"));

const assets = path.join(build, "frontend", "dist", "assets");
let raw = 0;
for (const name of fs.readdirSync(assets)) {
  if (/\.(js|css)$/.test(name)) raw += fs.statSync(path.join(assets, name)).size;
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const spread = (list, digits = 1) =>
  `${median(list).toFixed(digits)} (${Math.min(...list).toFixed(digits)}–${Math.max(...list).toFixed(digits)})`;
const load = () => os.loadavg()[0];
const loadText = () => `load ${os.loadavg().map((l) => l.toFixed(1)).join(" / ")} (1 / 5 / 15 min) on ${os.cpus().length} cores`;
const kib = (n) => (n / 1024).toFixed(1);
const fx = new Fixtures();
const fake = await FakeDeployment.start();
const program = await Program.start();
const chrome = await browser();
// The static reference's files and its nginx (see snapshot below).
const staticDir = fs.mkdtempSync(path.join(os.tmpdir(), "varnic-page-static-"));
const nginxWork = fs.mkdtempSync(path.join(os.tmpdir(), "varnic-page-nginx-"));
let nginx = null;
try {
  for (const name of ["Acme Lab", "Beta Lab", "Gamma Lab", "Delta Lab"]) {
    const reply = await program.request("POST", "/connect/deployments", fs.readFileSync(fx.deployment(config(name, fake.baseURL))));
    if (reply.status !== 201) throw new Error(`import ${name}: ${reply.status} ${reply.body}`);
  }
  const grid = [];
  const still = [];
  const swagger = [];
  const loads = [];
  let sent = null;
  // The grid page: time to its first painted grid, and what went over the wire until then
  // (bodies as sent, and with their heads), by the browser's own count.
  // Opens `url` in a fresh context; the time it was painted, and the open page.
  const painted = async (url) => {
    const context = await chrome.newContext({ viewport: { width: 1040, height: 912 } });
    const page = await context.newPage();
    // Marks the first frame painted after the first tile exists.
    await page.addInitScript(() => {
      const seen = new MutationObserver(() => {
        if (!document.querySelector(".tile")) return;
        seen.disconnect();
        requestAnimationFrame(() => { window.__gridPainted = performance.now(); });
      });
      seen.observe(document, { childList: true, subtree: true });
    });
    await page.goto(url);
    await page.waitForFunction(() => window.__gridPainted !== undefined &&
      performance.getEntriesByName("first-contentful-paint").length > 0);
    const t = await page.evaluate(() =>
      Math.max(window.__gridPainted, performance.getEntriesByName("first-contentful-paint")[0].startTime));
    return { t, page, context };
  };
  const gridRun = async () => {
    const { t, page, context } = await painted(`${program.baseURL}/connect?secret=${program.secret}`);
    if (!staticPort) await snapshot(page);
    const bytes = await page.evaluate(() => {
      const nav = performance.getEntriesByType("navigation")[0];
      const out = { code: 0, codeWire: 0, all: nav.encodedBodySize, allWire: nav.transferSize, count: 1 };
      for (const r of performance.getEntriesByType("resource")) {
        out.all += r.encodedBodySize;
        out.allWire += r.transferSize;
        out.count += 1;
        if (/\.(js|css)(\?|$)/.test(r.name)) {
          out.code += r.encodedBodySize;
          out.codeWire += r.transferSize;
        }
      }
      return out;
    });
    if (process.env.VERBOSE) console.log(await page.evaluate(() => JSON.stringify({ nav: performance.getEntriesByType("navigation")[0].toJSON(), res: performance.getEntriesByType("resource").map((r) => [r.name.split("/").pop(), Math.round(r.startTime), Math.round(r.responseEnd), r.encodedBodySize, r.decodedBodySize]), paint: performance.getEntriesByType("paint").map((p) => [p.name, Math.round(p.startTime)]) })));
    await context.close();
    return { t, bytes };
  };
  // The static reference: the painted grid page's DOM without its scripts, every link made a
  // path of the same server, and the stylesheets and images it fetched, served by nginx.
  let staticPort = null;
  const snapshot = async (page) => {
    const { html, files } = await page.evaluate(async () => {
      const doc = document.documentElement.cloneNode(true);
      for (const s of doc.querySelectorAll("script, link[rel=modulepreload]")) s.remove();
      for (const el of doc.querySelectorAll("[href], [src]")) {
        for (const a of ["href", "src"]) {
          if (el.hasAttribute(a)) el.setAttribute(a, new URL(el.getAttribute(a), location.href).pathname);
        }
      }
      const files = {};
      for (const r of performance.getEntriesByType("resource")) {
        const u = new URL(r.name);
        if (u.origin !== location.origin || /\.js$/.test(u.pathname) || r.initiatorType === "fetch" ||
            r.initiatorType === "xmlhttprequest") continue;
        const bytes = new Uint8Array(await (await fetch(r.name)).arrayBuffer());
        let bin = "";
        for (const b of bytes) bin += String.fromCharCode(b);
        files[u.pathname] = btoa(bin);
      }
      return { html: "<!doctype html>\n" + doc.outerHTML, files };
    });
    fs.writeFileSync(path.join(staticDir, "grid.html"), html);
    for (const [name, data] of Object.entries(files)) {
      const file = path.join(staticDir, name);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, Buffer.from(data, "base64"));
    }
    const conf = execFileSync("python3", ["-c",
      "import sys; sys.path.insert(0, sys.argv[1]); from reference import free_port, write_nginx_conf; " +
      "p = free_port(); print(p, write_nginx_conf(sys.argv[2], sys.argv[3], p, single=True))",
      path.join(here, "../common"), nginxWork, staticDir], { encoding: "utf8" }).trim().split(" ");
    staticPort = Number(conf[0]);
    nginx = spawn("nginx", ["-c", conf[1], "-p", nginxWork], { stdio: "ignore" });
    for (let i = 0; i < 200; i++) {
      if ((await fetch(`http://127.0.0.1:${staticPort}/grid.html`).catch(() => null))?.ok) return;
      await new Promise((r) => setTimeout(r, 25));
    }
    throw new Error("nginx did not start");
  };
  const staticRun = async () => {
    const { t, context } = await painted(`http://127.0.0.1:${staticPort}/grid.html`);
    await context.close();
    return t;
  };
  const swaggerRun = async () => {
    const context = await chrome.newContext({ viewport: { width: 1040, height: 912 } });
    const page = await context.newPage();
    await page.goto(`${program.baseURL}/swagger/`, { waitUntil: "load" });
    const s = await page.evaluate(() => performance.getEntriesByType("navigation")[0].loadEventEnd);
    await context.close();
    return s;
  };
  console.log(`${runs} runs after one that warms the browser's own caches; ${loadText()}`);
  for (let i = 0; i < runs + 1; i++) {
    let g, n, s;
    if (i % 2 === 0) {
      g = await gridRun();
      n = await staticRun();
      s = await swaggerRun();
    } else {
      s = await swaggerRun();
      n = await staticRun();
      g = await gridRun();
    }
    if (i === 0) continue;
    grid.push(g.t);
    still.push(n);
    swagger.push(s);
    loads.push(load());
    sent = g.bytes;
  }
  console.log(`page JavaScript+CSS: ${kib(raw)} KiB on disk; as sent ${kib(sent.code)} KiB of bodies, ` +
    `${kib(sent.codeWire)} KiB with their heads (target < 150 KiB)`);
  console.log(`everything the grid page fetched until painted (${sent.count} responses): ${kib(sent.all)} KiB of bodies, ` +
    `${kib(sent.allWire)} KiB with their heads`);
  console.log(`navigation to first painted grid (4 tiles, 1040x912), ms: median ${spread(grid)} (target < 300 ms)`);
  console.log(`static nginx page of the same grid, navigation to painted, ms: median ${spread(still)}`);
  console.log(`grid page / static page: ${spread(grid.map((g, i) => g / still[i]), 2)}x`);
  console.log(`Swagger UI page from the same program, navigation to load, ms: median ${spread(swagger)}`);
  console.log(`load at each run: median ${spread(loads)}; now ${loadText().slice(5)}`);
} finally {
  if (nginx) {
    nginx.kill();
    await new Promise((r) => nginx.on("exit", r));
  }
  fs.rmSync(staticDir, { recursive: true, force: true });
  fs.rmSync(nginxWork, { recursive: true, force: true });
  await chrome.close();
  await program.stop();
  fake.stop();
  fx.close();
}
