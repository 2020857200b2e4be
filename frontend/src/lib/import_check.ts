// The checks a deployment file passes in the page before it is sent to the launcher, which
// verifies its signature. Each failure names what is wrong in the user's terms.

const MARKER = "[ENDCONFIGURATION]";

function isWebAddress(value: unknown): boolean {
  if (typeof value !== "string") return false;
  try {
    const url = new URL(value);
    return url.protocol === "http:" || url.protocol === "https:";
  } catch {
    return false;
  }
}

// The reason a deployment text is refused, or null when it may be sent.
export function deploymentProblem(text: string): string | null {
  const end = text.indexOf(MARKER);
  if (end < 0) return "missing end-of-configuration marker";
  let config: unknown;
  try {
    config = JSON.parse(text.slice(0, end));
  } catch {
    return "configuration is not valid JSON";
  }
  if (typeof config !== "object" || config === null || Array.isArray(config)) {
    return "configuration is not an object";
  }
  const fields = config as Record<string, unknown>;
  if (!isWebAddress(fields.baseURL)) return "field 'baseURL' is missing or not a valid URL";
  // An empty or null update address means "none": the maker's default list is used.
  const repo = fields.updateRepo;
  if (repo !== undefined && repo !== null && repo !== "" && !isWebAddress(repo)) {
    return "field 'updateURL' is not a valid URL";
  }
  if (typeof fields.applicationName !== "string") return "field 'applicationName' is missing/incorrect";
  if (typeof fields.deploymentName !== "string") return "field 'deploymentName' is missing/incorrect";
  return null;
}
