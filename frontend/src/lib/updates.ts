// Reading deployment update manifests and gathering, over all deployments, the application
// versions they list that are not installed.
import { compareVersions, newestFirst, parseVersion, versionText, type Version } from "./version";

export interface ManifestEntry {
  notes: string[];
  urls: string[];
}

// A manifest as read: version and entry per readable key. Keys that are no version are skipped
// and written to the console.
export function readManifest(value: unknown): { version: Version; entry: ManifestEntry }[] {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return [];
  const out: { version: Version; entry: ManifestEntry }[] = [];
  for (const [key, raw] of Object.entries(value as Record<string, unknown>)) {
    const version = parseVersion(key);
    if (!version) {
      console.warn("update manifest: skipping unreadable version", key);
      continue;
    }
    const item = (typeof raw === "object" && raw !== null ? raw : {}) as Record<string, unknown>;
    const texts = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
    const urls = texts(item.urls);
    if (typeof item.url === "string" && item.url !== "") urls.push(item.url);
    out.push({ version, entry: { notes: texts(item.notes), urls } });
  }
  return out;
}

export interface AvailableUpdate {
  application: string;
  version: Version;
  // Names of the deployments that list it, sorted.
  deployments: string[];
  // Download addresses: per deployment its "urls" in order, then its "url".
  urls: string[];
  // Release notes per deployment, in the order the deployments listed the version.
  notes: { deployment: string; notes: string[] }[];
}

export interface ManifestOfDeployment {
  deployment: string;
  application: string;
  manifest: unknown;
}

export interface DeploymentVersions {
  recommended: Version[];
  other: Version[];
  uninstalled: Version[];
}

// Splits each deployment's installed versions into those its manifest lists and the others,
// and gathers what the manifests list that is not installed, per application and version in
// ascending order.
export function gatherUpdates(
  manifests: ManifestOfDeployment[],
  installed: (application: string) => Version[],
): { perDeployment: Map<string, DeploymentVersions>; available: AvailableUpdate[] } {
  const perDeployment = new Map<string, DeploymentVersions>();
  const available = new Map<string, AvailableUpdate>();
  for (const m of manifests) {
    const have = installed(m.application);
    const haveKeys = new Set(have.map(versionText));
    const listed = new Set<string>();
    const recommended: Version[] = [];
    const uninstalled: Version[] = [];
    for (const { version, entry } of readManifest(m.manifest)) {
      const key = versionText(version);
      if (listed.has(key)) continue;
      listed.add(key);
      if (haveKeys.has(key)) {
        recommended.push(version);
        continue;
      }
      uninstalled.push(version);
      const id = `${m.application}\u0000${key}`;
      let update = available.get(id);
      if (!update) {
        update = { application: m.application, version, deployments: [], urls: [], notes: [] };
        available.set(id, update);
      }
      if (!update.deployments.includes(m.deployment)) update.deployments.push(m.deployment);
      for (const url of entry.urls) if (!update.urls.includes(url)) update.urls.push(url);
      update.notes.push({ deployment: m.deployment, notes: entry.notes });
    }
    perDeployment.set(m.deployment, {
      recommended: newestFirst(recommended),
      other: newestFirst(have.filter((v) => !listed.has(versionText(v)))),
      uninstalled: newestFirst(uninstalled),
    });
  }
  const list = [...available.values()];
  for (const u of list) u.deployments.sort();
  list.sort((a, b) => (a.application === b.application ? compareVersions(a.version, b.version) : a.application < b.application ? -1 : 1));
  return { perDeployment, available: list };
}

// The manifest address with the cache breaker the page adds before it asks the launcher.
export function uncachedAddress(address: string, now: number): string {
  return `${address}${address.includes("?") ? "&" : "?"}nocache=${now}`;
}
