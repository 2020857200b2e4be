// The window's bound methods stand in for the launcher here: they exist only inside the
// program's window.
import { expect, it } from "vitest";
import type { BoundMethods } from "../src/lib/bridge";
import { base64Url, Transport } from "../src/lib/transport";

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
  else await expect(sent).rejects.toThrow(`HTTP POST /connect/running failed: ${status} Application already running.`);
});

it("chooses the bound method by body and sends bytes as URL-safe base64 with padding", async () => {
  const calls: unknown[][] = [];
  const t = new Transport(null, bridge({ body: "", status: 200, Header: null }, calls));
  await t.send("DELETE", "/connect/running");
  await t.send("POST", "/connect/deployments", "text");
  await t.send("POST", "/connect/apps", new Uint8Array([0xfb, 0xff, 0xfe, 0x01]));
  expect(calls).toEqual([
    ["Http", "DELETE", "/connect/running"],
    ["HttpWBody", "POST", "/connect/deployments", "text"],
    ["HttpBinary", "POST", "/connect/apps", "-__-AQ=="],
  ]);
});

it("encodes long byte runs whole", () => {
  const bytes = new Uint8Array(100000).map((_, i) => i % 256);
  const text = base64Url(bytes);
  const back = Uint8Array.from(atob(text.replace(/-/g, "+").replace(/_/g, "/")), (ch) => ch.charCodeAt(0));
  expect(back).toEqual(bytes);
});
