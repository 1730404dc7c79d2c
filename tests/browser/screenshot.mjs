// node screenshot.mjs URL OUT.png: a picture of the board page as a rider sees it.
import { launch } from './chromium.mjs';

const [url, out] = process.argv.slice(2);
if (!url || !out) {
  console.error('usage: node screenshot.mjs URL OUT.png');
  process.exit(2);
}
const browser = await launch();
const page = await browser.newPage({ viewport: { width: 1180, height: 1000 } });
await page.goto(url);
await page.waitForFunction(() => Number(document.getElementById('lcd').dataset.frames || 0) > 0);
await page.waitForTimeout(500);
await page.screenshot({ path: out, fullPage: true });
await browser.close();
