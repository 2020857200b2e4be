// Application versions as the page reads, writes and orders them. The launcher sends versions as
// records {"maj", "min", "pat", "rel"}; manifests and the self-update store use texts such as
// "4.2.1-beta2".

export interface Version {
  major: number;
  minor: number;
  patch: number;
  // The release tag ("beta2"); empty for a release without one.
  tag: string;
}

// The launcher's form of a version ("rel" is left out when there is no tag).
export interface IVersion {
  maj: number;
  min: number;
  pat: number;
  rel?: string;
}

const NUMBER = /^\d+$/;

// Reads "MAJOR.MINOR.PATCH" with an optional "-TAG". A leading "v" is read like the text
// without it. Anything else gives null.
export function parseVersion(text: string): Version | null {
  let rest = text.trim();
  if (rest.startsWith("v")) rest = rest.slice(1);
  const dash = rest.indexOf("-");
  const numbers = dash < 0 ? rest : rest.slice(0, dash);
  const tag = dash < 0 ? "" : rest.slice(dash + 1);
  const parts = numbers.split(".");
  if (parts.length !== 3 || !parts.every((p) => NUMBER.test(p))) return null;
  const [major, minor, patch] = parts.map((p) => Number.parseInt(p, 10));
  return { major, minor, patch, tag };
}

export function fromIVersion(v: IVersion): Version {
  return { major: v.maj, minor: v.min, patch: v.pat, tag: v.rel ?? "" };
}

export function toIVersion(v: Version): IVersion {
  const out: IVersion = { maj: v.major, min: v.minor, pat: v.patch };
  if (v.tag !== "") out.rel = v.tag;
  return out;
}

// "1.2.3", or "1.2.3.beta2" with a tag: the key for membership tests.
export function versionText(v: Version): string {
  const base = `${v.major}.${v.minor}.${v.patch}`;
  return v.tag === "" ? base : `${base}.${v.tag}`;
}

// "v1.2.3 beta2", or "v1.2.3 stable" without a tag.
export function versionDisplay(v: Version): string {
  return `v${v.major}.${v.minor}.${v.patch} ${v.tag === "" ? "stable" : v.tag}`;
}

function versionNumber(v: Version): number {
  return v.major * 65536 + v.minor * 256 + v.patch;
}

// Negative when a orders before b. On equal numbers a tagged version comes before the untagged
// one, and two tags order as texts.
export function compareVersions(a: Version, b: Version): number {
  const d = versionNumber(a) - versionNumber(b);
  if (d !== 0) return d;
  if (a.tag === b.tag) return 0;
  if (a.tag === "") return 1;
  if (b.tag === "") return -1;
  return a.tag < b.tag ? -1 : 1;
}

export function newestFirst(list: Version[]): Version[] {
  return [...list].sort((a, b) => compareVersions(b, a));
}

export function sameVersion(a: Version | null | undefined, b: Version | null | undefined): boolean {
  return !!a && !!b && compareVersions(a, b) === 0;
}
