#!/usr/bin/env node
// Page weight and time to the first painted deployment grid, in headless Chromium against the
// real program on loopback, beside the Swagger UI page the same program serves.
//
//   node bench/page/run.mjs build/release/app/varnic-connect [runs]
//
// The build folder (two levels above the binary) holds the built page (frontend/dist) and the
// development trust root (trust/) that signs the deployment fixtures.
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = path.resolve(process.argv[2] ?? "build/release/app/varnic-connect");
const runs = Number(process.argv[3] ?? 10);
const build = path.dirname(path.dirname(binary));
process.env.VARNIC_BINARY = binary;
process.env.VARNIC_TRUST_DIR = path.join(build, "trust");
const { browser, config, FakeDeployment, Fixtures, Program } = await import(path.join(here, "../../tests/app/frontend/harness.mjs"));

const assets = path.join(build, "frontend", "dist", "assets");
let raw = 0;
let gzip = 0;
for (const name of fs.readdirSync(assets)) {
  if (!/\.(js|css)$/.test(name)) continue;
  const bytes = fs.readFileSync(path.join(assets, name));
  raw += bytes.length;
  gzip += zlib.gzipSync(bytes, { level: 9 }).length;
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const fx = new Fixtures();
const fake = await FakeDeployment.start();
const program = await Program.start();
const chrome = await browser();
try {
  for (const name of ["Acme Lab", "Beta Lab", "Gamma Lab", "Delta Lab"]) {
    const reply = await program.request("POST", "/connect/deployments", fs.readFileSync(fx.deployment(config(name, fake.baseURL))));
    if (reply.status !== 201) throw new Error(`import ${name}: ${reply.status} ${reply.body}`);
  }
  const grid = [];
  const swagger = [];
  for (let i = 0; i < runs + 1; i++) {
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
    await page.goto(`${program.baseURL}/connect?secret=${program.secret}`);
    await page.waitForFunction(() => window.__gridPainted !== undefined);
    const t = await page.evaluate(() => window.__gridPainted);
    if (process.env.VERBOSE) console.log(await page.evaluate(() => JSON.stringify({ nav: performance.getEntriesByType("navigation")[0].toJSON(), res: performance.getEntriesByType("resource").map((r) => [r.name.split("/").pop(), Math.round(r.startTime), Math.round(r.responseEnd)]), paint: performance.getEntriesByType("paint").map((p) => [p.name, Math.round(p.startTime)]) })));
    await page.goto(`${program.baseURL}/swagger/`, { waitUntil: "load" });
    const s = await page.evaluate(() => performance.getEntriesByType("navigation")[0].loadEventEnd);
    await context.close();
    if (i > 0) { grid.push(t); swagger.push(s); } // the first run warms the browser's own caches
  }
  console.log(`page JavaScript+CSS: ${(raw / 1024).toFixed(1)} KiB, ${(gzip / 1024).toFixed(1)} KiB gzip (target < 150 KiB)`);
  console.log(`navigation to first painted grid (4 tiles, 1040x912), median of ${runs}: ${median(grid).toFixed(1)} ms ` +
    `(min ${Math.min(...grid).toFixed(1)}, max ${Math.max(...grid).toFixed(1)}; target < 300 ms)`);
  console.log(`Swagger UI page from the same program, navigation to load, median: ${median(swagger).toFixed(1)} ms`);
} finally {
  await chrome.close();
  await program.stop();
  fake.stop();
  fx.close();
}
