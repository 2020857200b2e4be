// A user's browser for the sign-in test: headless Chromium opens the application's page, then a
// storage-account sign-in in a second tab of the same browser, and prints, as JSON, what the
// application's tab heard on its broadcast channel once it heard something.
//   node browser_sign_in.mjs <program's base address> <provider>
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "..", "tools", "node", "package.json"));
const { chromium } = require("playwright-core");

const [base, provider] = process.argv.slice(2);
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ["--no-sandbox"] });
try {
  // The provider's sign-in page is served with the test's own certificate authority.
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const app = await context.newPage();
  await app.goto(base + "/");
  await app.waitForFunction(() => window.listening === true);
  const tab = await context.newPage();
  // The completion page closes its own tab, which may end the navigation's wait.
  await tab.goto(base + "/proxy/oauth/" + provider).catch(() => {});
  await app.waitForFunction(() => window.heard.length > 0, null, { timeout: 120000 });
  console.log(JSON.stringify(await app.evaluate(() => window.heard)));
} finally {
  await browser.close();
}
