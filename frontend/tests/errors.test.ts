import { expect, it, vi } from "vitest";
import { failureText, statusMeaning } from "../src/lib/errors";
import { HttpError, TimedOut } from "../src/lib/transport";

it.each([
  ["JSON with code and message", '{"code": 409, "message": "Application already running."}', "Application already running."],
  ["JSON with a text code", '{"code": "busy", "message": "x"}', "(open console for details)"],
  ["other JSON", '{"errorCode": "x", "message": "y"}', "(open console for details)"],
  ["a JSON number", "42", "(open console for details)"],
  ["plain text", "Application already running.", "Application already running."],
  ["JSON with code and an empty message", '{"code": 409, "message": ""}', "(open console for details)"],
])("a failed reply with %s", (_name, body, want) => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  expect(failureText(new HttpError(409, body))).toBe(want);
});

// A failure is never shown without a reason: a reply without a body is told by its status.
it.each([
  [500, "", "the launcher failed to carry out the request (status 500)"],
  [400, "", "the request was refused as malformed (status 400)"],
  [404, " \n", "nothing was found at that address (status 404)"],
  [418, "", "the reply had status 418 and no explanation"],
])("a failed reply %d with the body %j", (status, body, want) => {
  expect(failureText(new HttpError(status, body))).toBe(want);
  expect(statusMeaning(status)).toBe(want);
});

it("any other failure shows its message, or says it gave none", () => {
  expect(failureText(new TimedOut("http://127.0.0.1:8598/try.dep"))).toBe("http://127.0.0.1:8598/try.dep did not answer within 15 s");
  expect(failureText("odd")).toBe("odd");
  expect(failureText(new Error(""))).toBe("the failure gave no reason");
  expect(failureText("")).toBe("the failure gave no reason");
});
