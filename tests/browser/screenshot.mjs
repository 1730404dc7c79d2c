// node screenshot.mjs URL OUT.png [--ride]: a picture of the board page as a
// rider sees it; with --ride, after starting the trip computer (calibration,
// 08:15 22/12/26, radius 35 cm, 75 kg) and riding a little faster on page 1
// (the README's picture, docs/board-page.png).
import { launch } from './chromium.mjs';
import { Rider } from './rider.mjs';

const [url, out, ride] = process.argv.slice(2);
if (!url || !out) {
  console.error('usage: node screenshot.mjs URL OUT.png [--ride]');
  process.exit(2);
}
const browser = await launch();
const page = await browser.newPage({ viewport: { width: 1180, height: 1000 } });
await page.goto(url);
await page.waitForFunction(() => Number(document.getElementById('lcd').dataset.frames || 0) > 0);
if (ride === '--ride') {
  const rider = new Rider(page, url);
  await rider.speed('as fast as possible');
  await rider.calibrate();
  await rider.enterSettings('0815221226', '35', '075');
  await rider.touch(100, 100);
  await rider.waitText(174, 130, 2, 'VELOCIDAD');
  await rider.clickButton('right', 1500);
  await rider.speed('real time');
  await page.waitForTimeout(3000);
  await page.mouse.move(0, 0);
}
await page.waitForTimeout(500);
await page.screenshot({ path: out, fullPage: true });
await browser.close();
