// The text a notice shows for a failure.
import { HttpError } from "./transport";

export function failureText(err: unknown): string {
  if (err instanceof HttpError) {
    let parsed: unknown;
    try {
      parsed = JSON.parse(err.body);
    } catch {
      return err.body;
    }
    const fields = parsed as { code?: unknown; message?: unknown } | null;
    if (fields && typeof fields === "object" && typeof fields.code === "number" && typeof fields.message === "string") {
      return fields.message;
    }
    console.error("request failed", err.status, err.body);
    return "(open console for details)";
  }
  if (err instanceof Error) return err.message;
  return String(err);
}
