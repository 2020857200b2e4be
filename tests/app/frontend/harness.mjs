// What the page tests share: the real program in a fresh home folder, the deployment's fake
// platform (tests/tools/fake_deployment.py), fixtures signed by openssl with the build's
// development trust root, and Debian's Chromium driven by playwright-core.
import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import net from "node:net";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const tools = path.join(here, "..", "..", "tools");
const require = createRequire(path.join(tools, "node", "package.json"));
export const { chromium } = require("playwright-core");

const BINARY = process.env.VARNIC_BINARY;
const TRUST = process.env.VARNIC_TRUST_DIR;

function lines(stream, onLine) {
  let buffer = "";
  stream.setEncoding("utf8");
  stream.on("data", (chunk) => {
    buffer += chunk;
    let nl;
    while ((nl = buffer.indexOf("\n")) >= 0) {
      onLine(buffer.slice(0, nl));
      buffer = buffer.slice(nl + 1);
    }
  });
}

export class Program {
  static async start() {
    const p = new Program();
    p.home = fs.mkdtempSync(path.join(os.tmpdir(), "varnic-page-home-"));
    const env = { ...process.env, HOME: p.home };
    delete env.XDG_CACHE_HOME;
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    p.proc = spawn(BINARY, [], { env, stdio: ["ignore", "pipe", "pipe"] });
    p.output = [];
    lines(p.proc.stderr, (l) => p.output.push(l));
    await new Promise((resolve, reject) => {
      p.proc.on("exit", (code) => reject(new Error(`program ended (${code}): ${p.output.join("\n")}`)));
      lines(p.proc.stdout, (l) => {
        p.output.push(l);
        if (l.startsWith("BaseURL: ")) p.baseURL = l.slice(9);
        if (l.startsWith("URL: ")) {
          p.url = l.slice(5);
          p.secret = p.url.split("secret=")[1];
          resolve();
        }
      });
    });
    p.proc.removeAllListeners("exit");
    p.exited = new Promise((resolve) => p.proc.on("exit", resolve));
    return p;
  }

  async request(method, route, body, headers = {}) {
    const r = await fetch(this.baseURL + route, { method, body, headers: { Secret: this.secret, ...headers } });
    return { status: r.status, body: await r.text() };
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      await this.request("POST", "/connect/stop").catch(() => {});
      const timer = setTimeout(() => this.proc.kill("SIGKILL"), 10000);
      await this.exited;
      clearTimeout(timer);
    }
    fs.rmSync(this.home, { recursive: true, force: true });
  }
}

export class FakeDeployment {
  static async start() {
    const f = new FakeDeployment();
    f.proc = spawn("python3", [path.join(tools, "fake_deployment.py")], { stdio: ["pipe", "pipe", "inherit"] });
    await new Promise((resolve) => lines(f.proc.stdout, (l) => {
      if (l.startsWith("PORT ")) {
        f.baseURL = `http://127.0.0.1:${l.slice(5)}`;
        resolve();
      }
    }));
    return f;
  }

  async routes(table) {
    await fetch(this.baseURL + "/_control/routes", { method: "POST", body: JSON.stringify(table) });
  }

  async requests() {
    return (await fetch(this.baseURL + "/_control/requests")).json();
  }

  stop() {
    this.proc.stdin.end();
  }
}

export class Fixtures {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "varnic-page-fixtures-"));
    this.chain = path.join(this.dir, "chain");
    this.run("chain", path.join(TRUST, "root.pem"), path.join(TRUST, "root.key"), this.chain);
    this.count = 0;
  }

  run(...args) {
    execFileSync(path.join(tools, "make-fixtures"), args, { stdio: ["ignore", "ignore", "inherit"] });
  }

  // A signed deployment file; returns its path.
  deployment(config) {
    const n = ++this.count;
    const configPath = path.join(this.dir, `config-${n}.json`);
    fs.writeFileSync(configPath, JSON.stringify(config));
    const out = path.join(this.dir, `deployment-${n}.dep`);
    this.run("deployment", path.join(this.chain, "signer.key"), configPath, out,
      path.join(this.chain, "signer.pem"), path.join(this.chain, "intermediate.pem"));
    return out;
  }

  // A signed bundle holding one page; returns its bytes.
  bundle(token) {
    const folder = fs.mkdtempSync(path.join(this.dir, "app-"));
    fs.writeFileSync(path.join(folder, "index.html"), `<!DOCTYPE html><title>${token}</title><p>${token}</p>`);
    const out = path.join(this.dir, `${token}.szip`);
    this.run("bundle", path.join(TRUST, "root.key"), folder, token, out);
    return fs.readFileSync(out);
  }

  close() {
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

export function config(name, baseURL, extra = {}) {
  return {
    applicationName: "portal", deploymentName: name, logoAddress: baseURL + "/logo.svg", baseURL,
    registrationToken: "tok", releases: [""], passwordLength: 0, ...extra,
  };
}

export async function closedPort() {
  const server = net.createServer();
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

export async function browser() {
  return chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ["--no-sandbox"] });
}
