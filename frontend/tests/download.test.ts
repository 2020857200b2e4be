// What a failed download of a bundle says: always its address, and whether nothing answered or
// the server answered without letting the page read the reply.
import { afterEach, expect, it, vi } from "vitest";
import { download } from "../src/lib/download";

afterEach(() => {
  vi.unstubAllGlobals();
});

// A fetch that fails as a browser's does for a page of another origin: "Failed to fetch" for an
// ordinary request, and in "no-cors" mode an opaque answer when the server answered at all.
function browserFetch(server: "none" | "no-leave" | number) {
  return vi.fn(async (_url: string, init?: RequestInit) => {
    if (server === "none") throw new TypeError("Failed to fetch");
    if (init?.mode === "no-cors") return new Response(null, { status: 200 });
    if (server === "no-leave") throw new TypeError("Failed to fetch");
    return new Response("gone", { status: server });
  });
}

it.each([
  ["none", "http://127.0.0.1:9/b.szip could not be reached"],
  ["no-leave", "http://127.0.0.1:9/b.szip answered, but its server does not let this page read the reply"],
  [404, "http://127.0.0.1:9/b.szip answered: gone"],
] as const)("a download from a server that answers %s names the address", async (server, text) => {
  vi.stubGlobal("fetch", browserFetch(server));
  await expect(download("http://127.0.0.1:9/b.szip")).rejects.toThrow(text);
});

it("a download that arrives gives its bytes", async () => {
  vi.stubGlobal("fetch", vi.fn(async () => new Response(new Uint8Array([1, 2, 3]), { status: 200 })));
  expect([...(await download("http://127.0.0.1:9/b.szip"))]).toEqual([1, 2, 3]);
});
