// The board page in a real browser: a rider starts the trip computer with the
// mouse and the keyboard, turns the pages, and records what they did; the
// recording replays on the command line to the same screen.
//
// Environment: NERK_SIM, the s3cev40-sim program (it serves the page with
// `--ui --port 0` and replays with `--scenario`); NERK_FIRMWARE, the
// firmware it is given, by a relative path as `make run` gives it;
// NERK_UI_COMMAND, if set, the command that serves the page instead (words
// separated by spaces).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, appendFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { launch } from './chromium.mjs';
import { Rider, WAIT_MS } from './rider.mjs';

const SIM = process.env.NERK_SIM;
const UI_COMMAND = process.env.NERK_UI_COMMAND
  ? process.env.NERK_UI_COMMAND.split(' ')
  : [SIM, '--ui', '--port', '0', relative(process.cwd(), process.env.NERK_FIRMWARE)];

let server, url, browser, page, rider;
const work = mkdtempSync(join(tmpdir(), 'nerk-board-page-'));

function startBoard() {
  return new Promise((resolve, reject) => {
    server = spawn(UI_COMMAND[0], UI_COMMAND.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    server.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/Board page: (http:\/\/\S+)/);
      if (m) resolve(m[1]);
    });
    server.stderr.on('data', (d) => process.stderr.write(d));
    server.on('exit', (code) => reject(new Error(`the board page server stopped (${code}): ${out}`)));
  });
}

before(async () => {
  url = await startBoard();
  browser = await launch();
  page = await browser.newPage({ viewport: { width: 1200, height: 1000 }, acceptDownloads: true });
  await page.goto(url);
  await page.locator('#role.control').waitFor();
  rider = new Rider(page, url);
});

after(async () => {
  await browser?.close();
  server?.kill('SIGTERM');
});

test('a rider starts the trip computer on the page, and the recording replays the same', async () => {
  // As fast as the host allows: the firmware's delays pass in virtual time.
  await rider.speed('as fast as possible');
  await page.locator('input[name="speed"][value="max"]:checked').waitFor({ state: 'attached' });
  await page.locator('#record').click();
  await page.locator('#record.recording').waitFor();

  // The start-up report on the console.
  await page.locator('#console', { hasText: 'S3C44B0X' }).waitFor();

  // Touch calibration; then 10:30 on 22/12/26, a 35 cm wheel and 75 kg.
  await rider.calibrate();
  // The settings in real time: at full speed the clock set first would be
  // hours on (the entry screens wait for keys) by the time it is read.
  await rider.speed('real time');
  await rider.enterSettings('1030221226', '35', '075');

  // Page 0: time and date.
  await rider.waitText(35, 120, 2, 'FECHA');
  assert.equal(await rider.lcdText(20, 180, 2, 8), '22/12/26');
  assert.equal(await rider.lcdText(194, 180, 2, 3), '10:');

  // A touch turns to page 1 (speed and distance); the right button makes
  // the wheel faster.
  await rider.touch(100, 100);
  await rider.waitText(174, 130, 2, 'VELOCIDAD');
  await rider.waitText(10, 130, 2, 'DISTANCIA');
  const speed = async () => parseInt((await rider.lcdText(194, 180, 2, 3)).trim(), 10);
  // The first wheel pulse comes 0.72 s of virtual time after the wheel starts.
  const first = Date.now() + WAIT_MS;
  while (!(await speed() > 0) && Date.now() < first) await page.waitForTimeout(50);
  const before = await speed();
  assert.ok(before > 0, `speed shown: ${before}`);
  await rider.clickButton('right');
  await rider.typeKeys(['ArrowRight'], 200);
  const deadline = Date.now() + WAIT_MS;
  while (!(await speed() > before) && Date.now() < deadline) await page.waitForTimeout(50);
  assert.ok(await speed() > before, `the speed stays at ${await speed()} km/h`);

  // A screenshot of the panel comes down as a PNG picture named by the virtual time.
  const [shot] = await Promise.all([page.waitForEvent('download'), page.locator('#screenshot').click()]);
  assert.match(shot.suggestedFilename(), /^lcd-\d+-\d\d-\d\d-\d{3}\.png$/);
  const shotPath = join(work, 'shot.png');
  await shot.saveAs(shotPath);
  assert.equal(readFileSync(shotPath).subarray(1, 4).toString(), 'PNG');

  // Page 2: the chronometer, started with C.
  await rider.touch(100, 100);
  await rider.waitText(80, 130, 2, 'CRONOMETRO');
  await rider.clickKey(12);
  await rider.waitText(80, 180, 2, '00:00:0');

  // The left LED blinks with the wheel pulses.
  await page.locator('#led0[data-state="on"]').waitFor({ timeout: WAIT_MS });

  // Stop where we are, so the recording's end is the screen we compare with.
  await page.locator('#pause').click();
  await page.locator('#pause', { hasText: 'Resume' }).waitFor();
  await page.locator('#record').click();
  await page.locator('#record:not(.recording)').waitFor();
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.locator('#download').click(),
  ]);
  // Saved where a browser saves it, far from the build.
  const downloads = join(work, 'Downloads');
  mkdirSync(downloads);
  const scenario = join(downloads, 'recording.yaml');
  await download.saveAs(scenario);
  const screen = Buffer.from(await (await fetch(`${url}api/screen.png`)).arrayBuffer());
  writeFileSync(join(downloads, 'screen.png'), screen);
  const consoleText = await (await fetch(`${url}api/console`)).text();
  assert.match(consoleText, /S3C44B0X/);
  assert.match(readFileSync(scenario, 'utf8'), /touch: \{x: 1, y: 1/);

  // The replay on the command line, from the download's folder, ends on the very same screen.
  appendFileSync(scenario, [
    '  - expect-text: {text: "CRONOMETRO", x: 80, y: 130, size: 2}',
    '  - expect-uart: "S3C44B0X"',
    '  - expect-screen: screen.png',
    '',
  ].join('\n'));
  const replay = spawnSync(SIM, ['--scenario', scenario, '--out-dir', work],
    { cwd: downloads, encoding: 'utf8' });
  assert.equal(replay.status, 0, `replay failed:\n${replay.stdout}\n${replay.stderr}`);
});

test('a second page watches: it sees the board but cannot work it', async () => {
  const watcher = await browser.newPage();
  await watcher.goto(url);
  await watcher.locator('#role.watch').waitFor();
  assert.equal(await watcher.locator('.key[data-key="5"]').isDisabled(), true);
  assert.equal(await watcher.locator('#pause').isDisabled(), true);
  await watcher.waitForFunction(() => Number(document.getElementById('lcd').dataset.frames || 0) > 0);
  await watcher.close();
});

test('a held key or button is let go when the window loses focus, and pressed once by mouse and keyboard together', async () => {
  const sent = [];
  const record = (r) => {
    if (r.url().endsWith('/api/input')) sent.push(JSON.parse(r.postData()));
  };
  page.on('request', record);
  // The messages sent since the last look, without the page's id.
  const settled = async () => {
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    return sent.splice(0).map(({ client, ...m }) => m);
  };
  const loseFocus = () => page.evaluate(() => window.dispatchEvent(new Event('blur')));

  await page.locator('.key[data-key="7"]').hover();
  await page.mouse.down();
  await loseFocus();
  assert.deepEqual(await settled(), [
    { type: 'key', key: 7, down: true }, { type: 'key', key: 7, down: false }]);
  await page.mouse.up();
  assert.deepEqual(await settled(), []);

  await page.mouse.move(0, 0);
  await page.keyboard.down('ArrowLeft');
  await page.keyboard.down('ArrowLeft');  // the keyboard's auto-repeat
  await loseFocus();
  await page.keyboard.up('ArrowLeft');
  assert.deepEqual(await settled(), [
    { type: 'button', button: 'left', down: true }, { type: 'button', button: 'left', down: false }]);

  await page.locator('.key[data-key="7"]').hover();
  await page.mouse.down();
  await page.keyboard.down('7');
  await page.keyboard.up('7');
  assert.equal(await page.locator('.key[data-key="7"].held').count(), 1);
  await page.mouse.up();
  assert.deepEqual(await settled(), [
    { type: 'key', key: 7, down: true }, { type: 'key', key: 7, down: false }]);
  page.off('request', record);
});

test('the page fits an 800 px window and a phone, with the LCD drawn crisply', async () => {
  for (const viewport of [{ width: 800, height: 900 }, { width: 390, height: 844 }]) {
    await page.setViewportSize(viewport);
    const fit = await page.evaluate(() => {
      const lcd = document.getElementById('lcd');
      const box = lcd.getBoundingClientRect();
      return {
        scrollWidth: document.documentElement.scrollWidth,
        clientWidth: document.documentElement.clientWidth,
        lcd: [box.width, box.height],
        rendering: getComputedStyle(lcd).imageRendering,
      };
    });
    const at = `at ${viewport.width} px`;
    assert.ok(fit.scrollWidth <= fit.clientWidth, `${at} the page scrolls sideways: ${fit.scrollWidth} px`);
    const [width, height] = fit.lcd;
    assert.ok(width % 320 === 0 && width > 0 && height === width * 3 / 4, `${at} the LCD is ${width} x ${height}`);
    assert.equal(fit.rendering, 'pixelated', at);
  }
  await page.setViewportSize({ width: 1200, height: 1000 });
});

test('a control that changes its label moves none of the others', async () => {
  // Each control's box, from the top left of the row of controls.
  const places = () => page.locator('.controls > *').evaluateAll((elements) => elements.map((e) => {
    const b = e.getBoundingClientRect(), row = e.parentElement.getBoundingClientRect();
    return [e.id || e.className, b.x - row.x, b.y - row.y, b.width];
  }));
  const togglePause = async () => {
    const other = (await page.locator('#pause').textContent()) === 'Pause' ? 'Resume' : 'Pause';
    await page.locator('#pause').click();
    await page.locator('#pause', { hasText: other }).waitFor();
  };
  for (const viewport of [{ width: 1200, height: 1000 }, { width: 800, height: 900 }]) {
    await page.setViewportSize(viewport);
    const before = await places();
    await togglePause();
    await page.locator('#record').click();
    await page.locator('#record.recording').waitFor();
    assert.deepEqual(await places(), before, `at ${viewport.width} px`);
    await togglePause();
    await page.locator('#record').click();
    await page.locator('#record:not(.recording)').waitFor();
  }
  await page.setViewportSize({ width: 1200, height: 1000 });
});

test('beside the speed chosen, the ratio reached; a speed the host falls short of is marked', async () => {
  const ratio = async () => Number((await page.locator('#ratio').textContent()).replace('\u00d7', ''));
  const marked = async () => (await page.locator('#ratio.short').count()) === 1 &&
    (await page.locator('.speed label.short:has(input:checked)').count()) === 1;

  if ((await page.locator('#pause').textContent()) === 'Resume') await page.locator('#pause').click();
  await page.locator('#pause', { hasText: 'Pause' }).waitFor();

  // As fast as possible shows what it gets, and nothing is short of it.
  await rider.speed('as fast as possible');
  await page.waitForFunction(() => Number(document.getElementById('ratio').textContent.slice(1)) > 1);
  assert.equal(await marked(), false);

  // 10x is marked exactly when the ratio stays below it.
  await rider.speed('10\u00d7');
  const deadline = Date.now() + 10000;
  let seen;
  do {
    await page.waitForTimeout(250);
    seen = { ratio: await ratio(), marked: await marked() };
  } while (seen.marked !== seen.ratio < 9 && Date.now() < deadline);
  assert.equal(seen.marked, seen.ratio < 9, `ratio x${seen.ratio}, marked: ${seen.marked}`);

  // Real time is reached, and the mark goes.
  await rider.speed('real time');
  await page.locator('#ratio:not(.short)').waitFor();
  await page.waitForFunction(() => Math.abs(Number(document.getElementById('ratio').textContent.slice(1)) - 1) < 0.1);
});
