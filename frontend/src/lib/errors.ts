// The text a notice shows for a failure. It always gives a reason: a reply without a body is
// told by what its status means.
import { HttpError } from "./transport";

const STATUS_MEANINGS: Record<number, string> = {
  400: "the request was refused as malformed",
  401: "the launcher did not accept this page's secret",
  403: "the request was refused",
  404: "nothing was found at that address",
  408: "the request took too long",
  413: "the request was too large",
  500: "the launcher failed to carry out the request",
  502: "the server behind the address failed",
  503: "the server is not available",
  504: "the server behind the address did not answer in time",
};

// What a reply's status says when its body says nothing.
export function statusMeaning(status: number): string {
  const meaning = STATUS_MEANINGS[status];
  return meaning ? `${meaning} (status ${status})` : `the reply had status ${status} and no explanation`;
}

export function failureText(err: unknown): string {
  if (err instanceof HttpError) {
    if (err.body.trim() === "") return statusMeaning(err.status);
    let parsed: unknown;
    try {
      parsed = JSON.parse(err.body);
    } catch {
      return err.body;
    }
    const fields = parsed as { code?: unknown; message?: unknown } | null;
    if (fields && typeof fields === "object" && typeof fields.code === "number" && typeof fields.message === "string" &&
        fields.message.trim() !== "") {
      return fields.message;
    }
    console.error("request failed", err.status, err.body);
    return "(open console for details)";
  }
  const text = err instanceof Error ? err.message : String(err);
  return text.trim() === "" ? "the failure gave no reason" : text;
}
