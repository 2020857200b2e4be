import { expect, it } from "vitest";
import { deploymentProblem } from "../src/lib/import_check";

const good = { baseURL: "https://acme.example", applicationName: "portal", deploymentName: "Acme Lab" };
const file = (config: unknown) => JSON.stringify(config) + "[ENDCONFIGURATION]-----BEGIN SIGNATURE-----";

it.each([
  ["no marker", JSON.stringify(good), "missing end-of-configuration marker"],
  ["not JSON", "{baseURL:[ENDCONFIGURATION]", "configuration is not valid JSON"],
  ["empty configuration", "[ENDCONFIGURATION]", "configuration is not valid JSON"],
  ["an array", file([good]), "configuration is not an object"],
  ["null", file(null), "configuration is not an object"],
  ["a text", file("x"), "configuration is not an object"],
  ["no baseURL", file({ ...good, baseURL: undefined }), "field 'baseURL' is missing or not a valid URL"],
  ["ftp baseURL", file({ ...good, baseURL: "ftp://acme.example" }), "field 'baseURL' is missing or not a valid URL"],
  ["relative baseURL", file({ ...good, baseURL: "/acme" }), "field 'baseURL' is missing or not a valid URL"],
  ["numeric baseURL", file({ ...good, baseURL: 5 }), "field 'baseURL' is missing or not a valid URL"],
  ["javascript updateRepo", file({ ...good, updateRepo: "javascript:alert(1)" }), "field 'updateURL' is not a valid URL"],
  ["numeric updateRepo", file({ ...good, updateRepo: 3 }), "field 'updateURL' is not a valid URL"],
  ["no applicationName", file({ ...good, applicationName: undefined }), "field 'applicationName' is missing/incorrect"],
  ["numeric applicationName", file({ ...good, applicationName: 1 }), "field 'applicationName' is missing/incorrect"],
  ["no deploymentName", file({ ...good, deploymentName: undefined }), "field 'deploymentName' is missing/incorrect"],
  ["good", file(good), null],
  ["good, http, with updateRepo", file({ ...good, baseURL: "http://127.0.0.1:9", updateRepo: "https://u.example/m.json" }), null],
  ["good, empty updateRepo", file({ ...good, updateRepo: "" }), null],
])("%s", (_name, text, reason) => {
  expect(deploymentProblem(text)).toBe(reason);
});
