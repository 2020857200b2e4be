import { describe, expect, it } from "vitest";
import { compareVersions, fromIVersion, newestFirst, parseVersion, toIVersion, versionDisplay, versionText } from "../src/lib/version";

describe("reading versions", () => {
  it.each([
    ["1.2.3", { major: 1, minor: 2, patch: 3, tag: "" }],
    ["4.2.1-beta2", { major: 4, minor: 2, patch: 1, tag: "beta2" }],
    ["v4.1.0", { major: 4, minor: 1, patch: 0, tag: "" }],
    ["v4.1.0-rc1", { major: 4, minor: 1, patch: 0, tag: "rc1" }],
    ["10.0.255", { major: 10, minor: 0, patch: 255, tag: "" }],
  ])("%s", (text, want) => {
    expect(parseVersion(text)).toEqual(want);
  });

  it.each(["", "1.2", "1.2.3.4", "x1.2.3", "1.a.3", "1..3", "V1.2.3", "-beta", "latest"])("refuses %j", (text) => {
    expect(parseVersion(text)).toBeNull();
  });
});

describe("text and display forms", () => {
  it.each([
    ["1.2.3", "1.2.3", "v1.2.3 stable"],
    ["1.2.3-beta2", "1.2.3.beta2", "v1.2.3 beta2"],
  ])("%s", (text, key, display) => {
    const v = parseVersion(text)!;
    expect(versionText(v)).toBe(key);
    expect(versionDisplay(v)).toBe(display);
  });

  it("round-trips the launcher's records, leaving out an empty tag", () => {
    expect(toIVersion(fromIVersion({ maj: 4, min: 2, pat: 1, rel: "rc2" }))).toEqual({ maj: 4, min: 2, pat: 1, rel: "rc2" });
    expect(toIVersion(fromIVersion({ maj: 4, min: 2, pat: 1 }))).toEqual({ maj: 4, min: 2, pat: 1 });
  });
});

describe("order", () => {
  const v = (t: string) => parseVersion(t)!;
  it.each([
    ["1.2.3", "1.2.4", -1],
    ["1.3.0", "1.2.255", 1],
    ["2.0.0", "1.255.255", 1],
    ["1.2.3-beta2", "1.2.3", -1],
    ["1.2.3", "1.2.3-beta2", 1],
    ["1.2.3-beta1", "1.2.3-beta2", -1],
    ["1.2.3-rc1", "1.2.3-beta2", 1],
    ["1.2.3-beta2", "1.2.3-beta2", 0],
    ["1.2.3", "1.2.3", 0],
    ["1.2.4-beta1", "1.2.3", 1],
  ])("%s against %s", (a, b, sign) => {
    expect(Math.sign(compareVersions(v(a), v(b)))).toBe(sign);
  });

  it("lists newest first", () => {
    const list = ["1.2.3-beta2", "1.10.0", "1.2.3", "1.2.3-alpha", "0.9.9"].map(v);
    expect(newestFirst(list).map(versionText)).toEqual(["1.10.0", "1.2.3", "1.2.3.beta2", "1.2.3.alpha", "0.9.9"]);
  });
});
