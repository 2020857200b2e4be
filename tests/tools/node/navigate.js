// Loads a page in headless Chromium and prints, as one JSON line, the address the browser ends
// on and that page's text, once the address starts with the given prefix (or the wait fails).
//   node navigate.js <page url> <prefix of the final address>
const path = require('path');
const { chromium } = require(path.join(__dirname, 'node_modules', 'playwright-core'));

(async () => {
  const [pageUrl, prefix] = process.argv.slice(2);
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  try {
    const page = await browser.newPage();
    let scripts = 0;
    page.on('dialog', (d) => { scripts++; d.dismiss(); });
    page.on('pageerror', (e) => console.error('page error: ' + String(e)));
    page.on('requestfailed', (q) => console.error('failed: ' + q.url() + ' ' + q.failure().errorText));
    await page.goto(pageUrl);
    try {
      await page.waitForURL((u) => u.toString().startsWith(prefix), { timeout: 30000 });
    } catch (e) {
      throw new Error('still at ' + page.url() + ': ' + String(e));
    }
    await page.waitForLoadState('load');
    const text = await page.evaluate(() => document.body ? document.body.innerText : '');
    console.log(JSON.stringify({ url: page.url(), text, dialogs: scripts }));
  } finally {
    await browser.close();
  }
})().catch((e) => { console.error(String(e)); process.exit(1); });
