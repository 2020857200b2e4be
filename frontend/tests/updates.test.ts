import { expect, it, vi } from "vitest";
import { gatherUpdates, uncachedAddress } from "../src/lib/updates";
import { parseVersion, versionText, type Version } from "../src/lib/version";

const v = (t: string) => parseVersion(t)!;
const texts = (list: Version[]) => list.map(versionText);

it("gathers over two deployments that list the same version", () => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  const installed = { portal: [v("4.2.1"), v("4.1.0"), v("4.0.0-beta2")] };
  const { perDeployment, available } = gatherUpdates([
    { deployment: "Zeta", application: "portal", manifest: {
      "4.3.0": { notes: ["Zeta notes"], url: "https://z.example/b.szip", urls: ["https://z.example/a.szip"] },
      "4.2.1": { notes: [] },
      "latest": { url: "https://z.example/skip.szip" },
    } },
    { deployment: "Alpha", application: "portal", manifest: {
      "v4.3.0": { notes: ["Alpha notes"], url: "https://a.example/c.szip" },
      "4.2.2-rc1": { urls: ["https://a.example/rc.szip"] },
      "4.1.0": {},
    } },
    { deployment: "Other", application: "desk", manifest: null },
  ], (app) => installed[app as keyof typeof installed] ?? []);

  expect(available.map((u) => [u.application, versionText(u.version)])).toEqual([["portal", "4.2.2.rc1"], ["portal", "4.3.0"]]);
  const newest = available[1];
  expect(newest.deployments).toEqual(["Alpha", "Zeta"]);
  expect(newest.urls).toEqual(["https://z.example/a.szip", "https://z.example/b.szip", "https://a.example/c.szip"]);
  expect(newest.notes).toEqual([{ deployment: "Zeta", notes: ["Zeta notes"] }, { deployment: "Alpha", notes: ["Alpha notes"] }]);

  expect(texts(perDeployment.get("Zeta")!.recommended)).toEqual(["4.2.1"]);
  expect(texts(perDeployment.get("Zeta")!.other)).toEqual(["4.1.0", "4.0.0.beta2"]);
  expect(texts(perDeployment.get("Zeta")!.uninstalled)).toEqual(["4.3.0"]);
  expect(texts(perDeployment.get("Alpha")!.recommended)).toEqual(["4.1.0"]);
  expect(texts(perDeployment.get("Alpha")!.uninstalled)).toEqual(["4.3.0", "4.2.2.rc1"]);
  expect(perDeployment.get("Other")).toEqual({ recommended: [], other: [], uninstalled: [] });
});

it("adds the cache breaker to the address", () => {
  expect(uncachedAddress("https://u.example/m.json", 17)).toBe("https://u.example/m.json?nocache=17");
  expect(uncachedAddress("https://u.example/m?x=1", 17)).toBe("https://u.example/m?x=1&nocache=17");
});
