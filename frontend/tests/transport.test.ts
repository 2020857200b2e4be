// The window's bound methods stand in for the launcher here: they exist only inside the
// program's window.
import { expect, it, vi } from "vitest";
import type { BoundMethods } from "../src/lib/bridge";
import { failureText } from "../src/lib/errors";
import { base64Url, forgetSecret, HttpError, pageSecret, Transport } from "../src/lib/transport";

function bridge(reply: unknown, calls: unknown[][]): BoundMethods {
  const record = (name: string) => async (...args: unknown[]) => {
    calls.push([name, ...args]);
    return reply;
  };
  return { Http: record("Http"), HttpWBody: record("HttpWBody"), HttpBinary: record("HttpBinary"), Info: record("Info") };
}

it.each([
  [0, true],
  [200, true],
  [300, true],
  [301, false],
  [409, false],
])("a bound reply with status %d succeeds: %s", async (status, ok) => {
  const t = new Transport(null, bridge(JSON.stringify({ body: "Application already running.", status, Header: {} }), []));
  const sent = t.send("POST", "/connect/running", "{}");
  if (ok) await expect(sent).resolves.toEqual({ status, body: "Application already running." });
  else {
    // The notice shows the launcher's message alone, as it does for a browser's failed reply.
    const err = await sent.catch((e: unknown) => e);
    expect(err).toBeInstanceOf(HttpError);
    expect(failureText(err)).toBe("Application already running.");
  }
});

class MemoryStorage {
  items = new Map<string, string>();
  getItem(k: string) { return this.items.get(k) ?? null; }
  setItem(k: string, v: string) { this.items.set(k, v); }
  removeItem(k: string) { this.items.delete(k); }
}

function place(href: string) {
  const loc = { href } as Location;
  const history = { state: null, replaceState: (_s: unknown, _t: string, url: string) => { loc.href = new URL(url, href).href; } } as unknown as History;
  return { loc, history };
}

it("keeps the address's secret for the tab, so that a reload or the bare address still has it", () => {
  const storage = new MemoryStorage() as unknown as Storage;
  const first = place("http://127.0.0.1:8080/connect?secret=s3cret&x=1");
  expect(pageSecret(first.loc, first.history, storage)).toBe("s3cret");
  expect(first.loc.href).toBe("http://127.0.0.1:8080/connect?x=1");
  const reload = place("http://127.0.0.1:8080/connect");
  expect(pageSecret(reload.loc, reload.history, storage)).toBe("s3cret");
  forgetSecret(storage);
  expect(pageSecret(reload.loc, reload.history, storage)).toBeNull();
  expect(pageSecret(reload.loc, reload.history, null)).toBeNull();
});

it("chooses the bound method by body, and bytes go as an ordinary request the window's door streams", async () => {
  const calls: unknown[][] = [];
  const fetched: [string, RequestInit][] = [];
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    fetched.push([url, init]);
    return new Response("{}", { status: 201 });
  });
  try {
    const t = new Transport(null, bridge({ body: "", status: 200, Header: null }, calls));
    await t.send("DELETE", "/connect/running");
    await t.send("POST", "/connect/deployments", "text");
    await t.send("POST", "/connect/apps", new Uint8Array([0xfb, 0xff, 0xfe, 0x01]), "com.zandmark/application");
    await t.send("POST", "/connect/apps", new Blob(["chosen file"]), "com.zandmark/application");
    expect(calls).toEqual([
      ["Http", "DELETE", "/connect/running"],
      ["HttpWBody", "POST", "/connect/deployments", "text"],
    ]);
    expect(fetched.map(([url, init]) => [url, init.method])).toEqual([["/connect/apps", "POST"], ["/connect/apps", "POST"]]);
    // Bytes, never a Blob: the window's engine cannot pass a Blob body to its scheme.
    for (const [, init] of fetched) expect(init.body).toBeInstanceOf(Uint8Array);
    expect(fetched[0][1].body).toEqual(new Uint8Array([0xfb, 0xff, 0xfe, 0x01]));
    expect(new TextDecoder().decode(fetched[1][1].body as Uint8Array)).toBe("chosen file");
  } finally {
    vi.unstubAllGlobals();
  }
});

it("hands over a file picked in the window's chooser by its token, and sends any other file's bytes", async () => {
  const fetched: [string, RequestInit][] = [];
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    fetched.push([url, init]);
    return new Response("{}", { status: 201 });
  });
  try {
    const asked: [string, number][] = [];
    const methods = {
      ...bridge({ body: "", status: 200, Header: null }, []),
      chosenFile: async (f: File) => {
        asked.push([f.name, f.size]);
        return f.name === "picked.szip" ? "0a1b2c" : null;
      },
    };
    const t = new Transport(null, methods);
    await t.send("POST", "/connect/apps", new File(["picked bytes"], "picked.szip"), "com.zandmark/application");
    await t.send("POST", "/connect/apps", new File(["dropped bytes"], "dropped.szip"), "com.zandmark/application");
    expect(asked).toEqual([["picked.szip", 12], ["dropped.szip", 13]]);
    const [picked, dropped] = fetched.map(([, init]) => init);
    expect(picked.body).toBeUndefined();
    expect(picked.headers).toEqual({ "Varnic-Chosen-File": "0a1b2c", "Content-Type": "com.zandmark/application" });
    expect(new TextDecoder().decode(dropped.body as Uint8Array)).toBe("dropped bytes");
    expect(dropped.headers).toEqual({ "Content-Type": "com.zandmark/application" });
  } finally {
    vi.unstubAllGlobals();
  }
});

it("encodes long byte runs whole", () => {
  const bytes = new Uint8Array(100000).map((_, i) => i % 256);
  const text = base64Url(bytes);
  const back = Uint8Array.from(atob(text.replace(/-/g, "+").replace(/_/g, "/")), (ch) => ch.charCodeAt(0));
  expect(back).toEqual(bytes);
});
