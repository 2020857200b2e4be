// The page's state as the launcher's replies change it, with a stand-in for the launcher's
// replies: the order in which replies arrive is the test's to choose.
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { Controller, DISMISSABLE, dismissable, UPDATE_WAIT_MS, type Dialog } from "../src/controller";
import { HttpError, TimedOut, Transport, type Reply } from "../src/lib/transport";
import type { BoundMethods } from "../src/lib/bridge";

type Answer = () => Promise<Reply>;

// Answers each GET by the first rule whose path prefix matches; POSTs and other sends likewise.
class Replies extends Transport {
  gets: [string, Answer][] = [];
  sends: [string, Answer][] = [];
  constructor() {
    super("secret", null);
  }
  private answer(rules: [string, Answer][], path: string): Promise<Reply> {
    const rule = rules.find(([prefix]) => path.startsWith(prefix));
    return rule ? rule[1]() : Promise.reject(new TypeError("Failed to fetch"));
  }
  override async get(path: string): Promise<Reply> {
    return this.answer(this.gets, path);
  }
  override async send(_method: string, path: string): Promise<Reply> {
    return this.answer(this.sends, path);
  }
}

class WindowReplies extends Replies {
  override readonly bridge = {} as BoundMethods;
}

const ok = (body: string): Answer => () => Promise.resolve({ status: 200, body });
const refused = (status: number, body = ""): Answer => () => Promise.reject(new HttpError(status, body));
const nothing: Answer = () => Promise.reject(new TypeError("Failed to fetch"));

function deferred(): { answer: Answer; resolve: (body: string) => void } {
  let resolve!: (body: string) => void;
  const body = new Promise<string>((r) => { resolve = r; });
  return { answer: () => body.then((b) => ({ status: 200, body: b })), resolve };
}

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.stubGlobal("window", { close: vi.fn() });
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

it("shows one notice at a time: those of one turn together, a later one in their place", async () => {
  const c = new Controller(new Replies());
  c.notify("Installed portal v4.4.0 stable");
  c.notify("Temporarily switched to v4.4.0 stable");
  expect(c.state.notices.map((n) => n.text)).toEqual(["Installed portal v4.4.0 stable", "Temporarily switched to v4.4.0 stable"]);
  await flush();
  c.notifyError("Failed to launch", new HttpError(500, ""));
  expect(c.state.notices.map((n) => n.text)).toEqual(["Failed to launch: the launcher failed to carry out the request (status 500)"]);
  vi.advanceTimersByTime(3000);
  expect(c.state.notices).toEqual([]);
});

function programUpdateDialog(c: Controller): Extract<Dialog, { kind: "program-update" }> {
  const d = c.state.dialogs.find((x) => x.kind === "program-update");
  if (!d || d.kind !== "program-update") throw new Error("no program update dialog");
  return d;
}

const MANIFEST = { version: "4.0.17", os: "darwin", arch: "amd64", url: "http://127.0.0.1:1/b", signature: "" };

it("the program update dialog can be closed only after an attempt failed", async () => {
  const t = new Replies();
  t.sends.push(["/connect/update", refused(400, "Failed to download and verify application: HTTP response returned status code 404: 404 Not Found\n")]);
  const c = new Controller(t);
  c.openDialog({ kind: "program-update", manifest: MANIFEST, busy: false });
  const shown = programUpdateDialog(c);
  expect(dismissable(shown)).toBe(false);
  const attempt = c.acceptProgramUpdate(shown.id, MANIFEST);
  expect(dismissable(programUpdateDialog(c))).toBe(false);
  await attempt;
  const failed = programUpdateDialog(c);
  expect(failed.failure).toBe("Failed to update Connect: Failed to download and verify application: HTTP response returned status code 404: 404 Not Found\n");
  expect(failed.busy).toBe(false);
  expect(dismissable(failed)).toBe(true);
  c.closeDialog(failed.id);
  expect(c.state.dialogs).toEqual([]);
  expect(c.screen().kind).not.toBe("shutdown");
});

// Every kind of dialog is in the table (the type checker refuses a kind left out); the
// installing dialog is never dismissed, whatever its outcome.
it("each kind of dialog is dismissable as its table says", () => {
  const d = (kind: Dialog["kind"], extra: object = {}) => ({ id: 1, kind, ...extra }) as Dialog;
  const update = { application: "portal", version: { major: 4, minor: 3, patch: 0, tag: "" }, deployments: [], urls: [], notes: [] };
  const cases: [Dialog, boolean][] = [
    [d("import"), true],
    [d("delete", { name: "x", busy: false }), true],
    [d("versions", { adding: false, downloading: false }), true],
    [d("changelog"), true],
    [d("installing", { update, running: true, started: true }), false],
    [d("installing", { update, running: false, started: true, outcome: { ok: true, text: "Installed" } }), false],
    [d("installing", { update, running: false, started: true, outcome: { ok: false, text: "Failed" } }), false],
    [d("program-update", { manifest: MANIFEST, busy: false }), false],
    [d("program-update", { manifest: MANIFEST, busy: true, failure: "x" }), false],
    [d("program-update", { manifest: MANIFEST, busy: false, failure: "x" }), true],
  ];
  expect(new Set(cases.map(([x]) => x.kind))).toEqual(new Set(Object.keys(DISMISSABLE)));
  for (const [dialog, want] of cases) expect([dialog.kind, dismissable(dialog)]).toEqual([dialog.kind, want]);
});

it("a failed program update says why in its dialog only, not in a notice as well", async () => {
  const t = new Replies();
  t.sends.push(["/connect/update", refused(400, "no such build")]);
  const c = new Controller(t);
  c.openDialog({ kind: "program-update", manifest: MANIFEST, busy: false });
  await c.acceptProgramUpdate(programUpdateDialog(c).id, MANIFEST);
  expect(programUpdateDialog(c).failure).toBe("Failed to update Connect: no such build");
  expect(c.state.notices).toEqual([]);
});

// The launcher answers the update only once the new copy serves in its place.
it("in a browser, an accepted update says at once that the new version runs and how to open it", async () => {
  const t = new Replies();
  t.sends.push(["/connect/update", ok("")]);
  const c = new Controller(t);
  c.openDialog({ kind: "program-update", manifest: MANIFEST, busy: false });
  await c.acceptProgramUpdate(programUpdateDialog(c).id, MANIFEST);
  expect(c.screen()).toEqual({ kind: "no-secret", updatedTo: "4.0.17" });
  expect(c.openDialog({ kind: "changelog" })).toBeNull();
});

it("a new version that did not start leaves this one running and says so in the dialog", async () => {
  const t = new Replies();
  const why = "The new version 4.0.17 did not start (exit status 3: bad build starting). This version goes on.\n";
  t.sends.push(["/connect/update", refused(500, why)]);
  t.gets = [["/connect/running", ok("{}")]];
  const c = new Controller(t);
  c.openDialog({ kind: "program-update", manifest: MANIFEST, busy: false });
  await c.acceptProgramUpdate(programUpdateDialog(c).id, MANIFEST);
  expect(programUpdateDialog(c).failure).toBe("Failed to update Connect: " + why);
  expect(dismissable(programUpdateDialog(c))).toBe(true);
  await c.checkRunning();
  expect(c.screen().kind).toBe("loading");
  vi.advanceTimersByTime(UPDATE_WAIT_MS);
  expect(c.screen().kind).toBe("loading");
});

// The window's page goes with the launcher that shows it; one still there long after says so.
it("in the window, an accepted update shows updating until the window goes", async () => {
  const t = new WindowReplies();
  t.sends.push(["/connect/update", ok("")]);
  const c = new Controller(t);
  await c.acceptProgramUpdate(0, MANIFEST);
  expect(c.screen()).toEqual({ kind: "updating", version: "4.0.17" });
  vi.advanceTimersByTime(UPDATE_WAIT_MS - 1);
  await flush();
  expect(c.screen().kind).toBe("updating");
  vi.advanceTimersByTime(1);
  expect(c.screen().kind).toBe("shutdown");
});

it("says nothing about the deployments before their list has answered", async () => {
  const t = new Replies();
  const list = deferred();
  t.gets = [["/connect/apps", ok("{}")], ["/connect/deployments", list.answer]];
  const c = new Controller(t);
  const refreshed = c.refresh();
  expect(c.screen().kind).toBe("loading");
  list.resolve("[]");
  await refreshed;
  expect(c.screen()).toMatchObject({ kind: "deployment-grid", none: true });
});

it("a deployment is launchable only once its version list has answered or failed", async () => {
  const t = new Replies();
  const newer = { maj: 4, min: 4, pat: 0, rel: "" };
  const older = { maj: 4, min: 2, pat: 1, rel: "" };
  const record = (name: string) => ({ name, application: "portal", logoURL: "", backendURL: "", updateRepo: `http://lists/${name}` });
  const acme = deferred();
  const beta = deferred();
  t.gets = [
    ["/connect/apps", ok(JSON.stringify({ portal: [older, newer] }))],
    ["/connect/deployments", ok(JSON.stringify([record("Acme"), record("Beta")]))],
    ["/connect/bypass-cors-get-url?url=" + encodeURIComponent("http://lists/Acme"), acme.answer],
    ["/connect/bypass-cors-get-url?url=" + encodeURIComponent("http://lists/Beta"), beta.answer],
  ];
  const c = new Controller(t);
  const refreshed = c.refresh();
  await flush();
  const of = (name: string) => c.state.deployments.find((d) => d.name === name)!;
  expect([of("Acme").listed, of("Beta").listed]).toEqual([false, false]);
  acme.resolve(JSON.stringify({ "4.2.1": { notes: [] } }));
  await flush();
  expect(of("Acme")).toMatchObject({ listed: true, selected: { major: 4, minor: 2, patch: 1 } });
  expect(of("Beta").listed).toBe(false);
  beta.resolve("not a list");
  await refreshed;
  expect(of("Beta")).toMatchObject({ listed: true, selected: { major: 4, minor: 4, patch: 0 } });
});

it("a relay reply without a body says which address could not be reached", async () => {
  const t = new Replies();
  t.gets = [["/connect/bypass-cors-get-url", refused(500)]];
  const c = new Controller(t);
  expect(await c.importAddress("http://127.0.0.1:9/lab.dep")).toBe(false);
  expect(c.state.notices.map((n) => n.text)).toEqual(["Failed to import deployment: http://127.0.0.1:9/lab.dep could not be reached"]);
});

// A press while an import runs adds nothing: one request per press, and the page says it runs.
it("an import runs once however often it is asked for, and shows that it runs", async () => {
  const t = new Replies();
  const answer = deferred();
  let asked = 0;
  t.gets = [["/connect/bypass-cors-get-url", () => { asked++; return answer.answer(); }]];
  const c = new Controller(t);
  const first = c.importAddress("http://127.0.0.1:8598/try.dep");
  expect(c.state.importing).toBe(true);
  expect(await c.importAddress("http://127.0.0.1:8598/try.dep")).toBe(false);
  expect(await c.importText("anything")).toBe(false);
  expect(asked).toBe(1);
  answer.resolve("not a deployment");
  expect(await first).toBe(false);
  expect(c.state.importing).toBe(false);
});

it("an address that does not answer in time is named", async () => {
  const t = new Replies();
  t.gets = [["/connect/bypass-cors-get-url", () => Promise.reject(new TimedOut("Varnic Connect"))]];
  const c = new Controller(t);
  expect(await c.importAddress("http://127.0.0.1:8598/try.dep")).toBe(false);
  expect(c.state.notices.map((n) => n.text)).toEqual(["Failed to import deployment: http://127.0.0.1:8598/try.dep did not answer within 15 s"]);
});

it("a deployment's new version is offered as soon as its own list answers, whatever another's does", async () => {
  const t = new Replies();
  const older = { maj: 4, min: 2, pat: 1, rel: "" };
  const record = (name: string) => ({ name, application: "portal", logoURL: "", backendURL: "", updateRepo: `http://lists/${name}` });
  const never = deferred();
  t.gets = [
    ["/connect/apps", ok(JSON.stringify({ portal: [older] }))],
    ["/connect/deployments", ok(JSON.stringify([record("Hang"), record("Try")]))],
    ["/connect/bypass-cors-get-url?url=" + encodeURIComponent("http://lists/Hang"), never.answer],
    ["/connect/bypass-cors-get-url?url=" + encodeURIComponent("http://lists/Try"),
      ok(JSON.stringify({ "4.6.0": { url: "http://store/portal_4_6_0.szip", notes: [] } }))],
  ];
  const c = new Controller(t);
  void c.refresh();
  await flush();
  const installing = c.state.dialogs.filter((x) => x.kind === "installing");
  expect(installing).toHaveLength(1);
  expect(installing[0]).toMatchObject({ update: { application: "portal", version: { major: 4, minor: 6, patch: 0 } } });
  expect(c.state.deployments.find((d) => d.name === "Try")!.listed).toBe(true);
  expect(c.state.deployments.find((d) => d.name === "Hang")!.listed).toBe(false);
});

it("a platform that did not answer is asked again every minute", async () => {
  let up = false;
  vi.stubGlobal("window", { close: vi.fn(), addEventListener: vi.fn() });
  vi.stubGlobal("fetch", vi.fn(() => (up ? Promise.resolve(new Response("{}")) : Promise.reject(new TypeError("Failed to fetch")))));
  const t = new Replies();
  t.gets = [
    ["/connect/apps", ok("{}")],
    ["/connect/deployments", ok(JSON.stringify([{ name: "Back Lab", application: "portal", logoURL: "", backendURL: "http://platform", updateRepo: "http://lists/back" }]))],
    ["/connect/running", ok("{}")],
  ];
  const c = new Controller(t);
  await c.start();
  await flush();
  expect(c.state.deployments[0]).toMatchObject({ checking: false, unreachable: true });
  up = true;
  vi.advanceTimersByTime(59000);
  await flush();
  expect(c.state.deployments[0].unreachable).toBe(true);
  vi.advanceTimersByTime(1000);
  await flush();
  expect(c.state.deployments[0]).toMatchObject({ checking: false, unreachable: false });
});
