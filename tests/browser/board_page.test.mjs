// The board page in a real browser: a rider starts the trip computer with the
// mouse and the keyboard, turns the pages, and records what they did; the
// recording replays on the command line to the same screen.
//
// Environment: NERK_SIM, the s3cev40-sim program (it serves the page with
// `--ui --port 0` and replays with `--scenario`); NERK_UI_COMMAND, if set,
// the command that serves the page instead (words separated by spaces).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, appendFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch } from './chromium.mjs';

const SIM = process.env.NERK_SIM;
const UI_COMMAND = process.env.NERK_UI_COMMAND
  ? process.env.NERK_UI_COMMAND.split(' ')
  : [SIM, '--ui', '--port', '0'];
const WAIT_MS = 120000;  // the firmware's own waits pass in virtual time; this bounds a broken run

let server, url, browser, page;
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

async function lcdText(x, y, size, count) {
  const r = await fetch(`${url}api/text?x=${x}&y=${y}&size=${size}&count=${count}`);
  assert.equal(r.status, 200);
  return r.text();
}

// Waits until the LCD shows `text` at (x, y).
async function waitText(x, y, size, text) {
  const deadline = Date.now() + WAIT_MS;
  let seen = '';
  while (Date.now() < deadline) {
    seen = await lcdText(x, y, size, text.length);
    if (seen === text) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`the LCD shows ${JSON.stringify(seen)} at (${x}, ${y}), not ${JSON.stringify(text)}`);
}

// A press-and-hold of the mouse on LCD pixel (x, y).
async function touch(x, y, holdMs = 150) {
  const box = await page.locator('#lcd').boundingBox();
  await page.mouse.move(box.x + (x + 0.5) * box.width / 320, box.y + (y + 0.5) * box.height / 240);
  await page.mouse.down();
  await page.waitForTimeout(holdMs);
  await page.mouse.up();
  await page.waitForTimeout(100);
}

// Presses and holds a keypad key on the page with the mouse.
async function clickKey(code, holdMs = 150) {
  const key = page.locator(`.key[data-key="${code}"]`);
  await key.hover();
  await page.mouse.down();
  await page.waitForTimeout(holdMs);
  await page.mouse.up();
  await page.waitForTimeout(100);
}

// Types keys on the computer's keyboard (0-9, a-f).
async function typeKeys(keys, holdMs = 150) {
  for (const k of keys) {
    await page.keyboard.down(k);
    await page.waitForTimeout(holdMs);
    await page.keyboard.up(k);
    await page.waitForTimeout(100);
  }
}

before(async () => {
  url = await startBoard();
  browser = await launch();
  page = await browser.newPage({ viewport: { width: 1200, height: 1000 }, acceptDownloads: true });
  await page.goto(url);
  await page.locator('#role.control').waitFor();
});

after(async () => {
  await browser?.close();
  server?.kill('SIGTERM');
});

test('a rider starts the trip computer on the page, and the recording replays the same', async () => {
  // As fast as the host allows: the firmware's delays pass in virtual time.
  await page.locator('.speed label', { hasText: 'as fast as possible' }).click();
  await page.locator('input[name="speed"][value="max"]:checked').waitFor({ state: 'attached' });
  await page.locator('#record').click();
  await page.locator('#record.recording').waitFor();

  // The start-up report on the console.
  await page.locator('#console', { hasText: 'S3C44B0X' }).waitFor();

  // Touch calibration: the two corners, then the cross.
  await waitText(10, 216, 1, 'Pulse la esquina superior izquierda:');
  await touch(1, 1);
  await waitText(304, 216, 1, 'OK');
  await waitText(10, 216, 1, 'Pulse la esquina inferior derecha:');
  await touch(318, 238);
  await waitText(288, 216, 1, 'OK');
  await waitText(10, 216, 1, 'Pulse sobre la cruz:');
  await touch(160, 120);

  // Time 10:30 and date 22/12/26, with the mouse on the keypad.
  await waitText(20, 16, 1, 'Introduzca la hora inicial');
  for (const k of [1, 0, 3, 0]) await clickKey(k);
  await waitText(20, 64, 1, 'Introduzca la fecha: (dd/mm/aa)');
  for (const k of [2, 2, 1, 2, 2, 6]) await clickKey(k);
  await waitText(20, 144, 1, 'Pulse ok para continuar');
  assert.equal(await lcdText(20, 80, 2, 2), '22');
  await clickKey(15);

  // Wheel radius 35 cm and weight 075 kg, on the computer's keyboard.
  await waitText(20, 16, 1, 'Introduzca radio de la rueda');
  await typeKeys('35');
  await waitText(20, 144, 1, 'Pulse ok para continuar');
  await typeKeys('f');
  await waitText(20, 16, 1, 'Introduzca su peso');
  await typeKeys('075');
  await waitText(20, 144, 1, 'Pulse ok para continuar');
  await typeKeys('f');

  // Page 0: time and date.
  await waitText(210, 120, 2, 'HORA');
  await waitText(35, 120, 2, 'FECHA');
  assert.equal(await lcdText(20, 180, 2, 8), '22/12/26');

  // A touch turns to page 1 (speed and distance); the right button makes
  // the wheel faster.
  await touch(100, 100);
  await waitText(174, 130, 2, 'VELOCIDAD');
  await waitText(10, 130, 2, 'DISTANCIA');
  const speed = async () => parseInt((await lcdText(194, 180, 2, 3)).trim(), 10);
  const before = await speed();
  assert.ok(before > 0, `speed shown: ${before}`);
  const pb = page.locator('#pb-right');
  await pb.hover();
  await page.mouse.down();
  await page.waitForTimeout(200);
  await page.mouse.up();
  await page.keyboard.down('ArrowRight');
  await page.waitForTimeout(200);
  await page.keyboard.up('ArrowRight');
  const deadline = Date.now() + WAIT_MS;
  while (!(await speed() > before) && Date.now() < deadline) await page.waitForTimeout(50);
  assert.ok(await speed() > before, `the speed stays at ${await speed()} km/h`);

  // A screenshot of the panel comes down as a PNG picture.
  const [shot] = await Promise.all([page.waitForEvent('download'), page.locator('#screenshot').click()]);
  const shotPath = join(work, 'shot.png');
  await shot.saveAs(shotPath);
  assert.equal(readFileSync(shotPath).subarray(1, 4).toString(), 'PNG');

  // Page 2: the chronometer, started with C.
  await touch(100, 100);
  await waitText(80, 130, 2, 'CRONOMETRO');
  await clickKey(12);
  await waitText(80, 180, 2, '00:00:0');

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
  const scenario = join(work, 'recording.yaml');
  await download.saveAs(scenario);
  const screen = Buffer.from(await (await fetch(`${url}api/screen.png`)).arrayBuffer());
  writeFileSync(join(work, 'screen.png'), screen);
  const consoleText = await (await fetch(`${url}api/console`)).text();
  assert.match(consoleText, /S3C44B0X/);
  assert.match(readFileSync(scenario, 'utf8'), /touch: \{x: 1, y: 1/);

  // The replay on the command line ends on the very same screen.
  appendFileSync(scenario, [
    '  - expect-text: {text: "CRONOMETRO", x: 80, y: 130, size: 2}',
    '  - expect-uart: "S3C44B0X"',
    '  - expect-screen: screen.png',
    '',
  ].join('\n'));
  const replay = spawnSync(SIM, ['--scenario', scenario, '--out-dir', work], { encoding: 'utf8' });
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
