import { expect, it, vi } from "vitest";
import { failureText } from "../src/lib/errors";
import { HttpError, TIMEOUT_TEXT } from "../src/lib/transport";

it.each([
  ["JSON with code and message", '{"code": 409, "message": "Application already running."}', "Application already running."],
  ["JSON with a text code", '{"code": "busy", "message": "x"}', "(open console for details)"],
  ["other JSON", '{"errorCode": "x", "message": "y"}', "(open console for details)"],
  ["a JSON number", "42", "(open console for details)"],
  ["plain text", "Application already running.", "Application already running."],
  ["an empty body", "", ""],
])("a failed reply with %s", (_name, body, want) => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  expect(failureText(new HttpError(409, body))).toBe(want);
});

it("any other failure shows its message", () => {
  expect(failureText(new Error(TIMEOUT_TEXT))).toBe("the server took longer than 15s to reply");
  expect(failureText("odd")).toBe("odd");
});
