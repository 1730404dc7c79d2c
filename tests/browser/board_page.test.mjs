// The board page in a real browser: a rider starts the trip computer with the
// mouse and the keyboard, turns the pages, and records what they did; the
// recording replays on the command line to the same screen. Beside event
// streams that another program holds, the controlling page keeps working
// and a page that lost its stream comes back; a recording outlives a model
// that is killed.
//
// Environment: NERK_SIM, the s3cev40-sim program (it serves the page with
// `--ui --port 0` and replays with `--scenario`); NERK_FIRMWARE, the
// firmware it is given, by a relative path as `make run` gives it;
// NERK_UI_COMMAND, if set, the command that serves the page instead (words
// separated by spaces).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, appendFileSync, rmSync } from 'node:fs';
import { join, relative } from 'node:path';
import { launch } from './chromium.mjs';
import { Rider, WAIT_MS } from './rider.mjs';

const SIM = process.env.NERK_SIM;
const work = mkdtempSync(join(process.cwd(), 'work-'));  // in the build tree; the page's recordings too
const UI_COMMAND = process.env.NERK_UI_COMMAND
  ? process.env.NERK_UI_COMMAND.split(' ')
  : [SIM, '--ui', '--port', '0', '--out-dir', work, relative(process.cwd(), process.env.NERK_FIRMWARE)];

let server, url, browser, page, rider;

// Serves the page with `command`; resolves with the process and its address.
// `onLog` hears what it writes on standard error.
function serve(command, onLog = (d) => process.stderr.write(d)) {
  return new Promise((resolve, reject) => {
    const child = spawn(command[0], command.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/Board page: (http:\/\/\S+)/);
      if (m) resolve({ child, url: m[1] });
    });
    child.stderr.on('data', onLog);
    child.on('exit', (code) => reject(new Error(`the board page server stopped (${code}): ${out}`)));
  });
}

async function startBoard() {
  const started = await serve(UI_COMMAND);
  server = started.child;
  return started.url;
}

// An event stream that another program holds open, reading it as it comes;
// resolves once the server has said hello, with the stream's credential.
async function holdStream(at) {
  const abort = new AbortController();
  const res = await fetch(`${at}api/events`, { signal: abort.signal });
  assert.equal(res.status, 200);
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let text = '';
  while (!/"client":"[0-9a-f]+"/.test(text)) {
    const { value, done } = await reader.read();
    if (done) break;
    text += decoder.decode(value);
  }
  (async () => {
    try {
      for (;;) if ((await reader.read()).done) break;
    } catch { /* closed by us */ }
  })();
  return { client: text.match(/"client":"([0-9a-f]+)"/)[1], close: () => abort.abort() };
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
  rmSync(work, { recursive: true, force: true });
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

test('the whole board saved as a file comes back as it was when the file is loaded', async () => {
  if ((await page.locator('#pause').textContent()) === 'Resume') await page.locator('#pause').click();
  await page.locator('#pause', { hasText: 'Pause' }).waitFor();
  await rider.waitText(80, 130, 2, 'CRONOMETRO');
  const [saved] = await Promise.all([page.waitForEvent('download'), page.locator('#save-state').click()]);
  assert.match(saved.suggestedFilename(), /^board-\d+-\d\d-\d\d-\d{3}\.snap$/);
  const file = join(work, 'board.snap');
  await saved.saveAs(file);
  assert.equal(readFileSync(file).subarray(0, 8).toString(), 'NERKSNAP');

  // On to another page, then back by the file.
  await rider.touch(100, 100);
  const away = Date.now() + WAIT_MS;
  while ((await rider.lcdText(80, 130, 2, 10)) === 'CRONOMETRO' && Date.now() < away) await page.waitForTimeout(50);
  assert.notEqual(await rider.lcdText(80, 130, 2, 10), 'CRONOMETRO');
  await page.locator('#state-file').setInputFiles(file);
  await page.locator('#state-status', { hasText: 'loaded board.snap' }).waitFor();
  await rider.waitText(80, 130, 2, 'CRONOMETRO');

  // A file that is no snapshot changes nothing, and the page says why.
  const junk = join(work, 'junk.snap');
  writeFileSync(junk, 'not a snapshot at all');
  await page.locator('#state-file').setInputFiles(junk);
  await page.locator('#state-status', { hasText: 'not loaded: the uploaded file: not a snapshot file of this model' }).waitFor();
  await rider.waitText(80, 130, 2, 'CRONOMETRO');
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

test('eight streams that another program holds lock the controlling page out of nothing, and a page that lost its stream comes back', async () => {
  const watcher = await browser.newPage();
  await watcher.goto(url);
  await watcher.locator('#role.watch').waitFor();
  const lost = watcher.waitForFunction(
    () => document.getElementById('role').textContent.startsWith('Connection to the board lost'));
  const hostile = [];
  for (let i = 0; i < 8; i++) hostile.push(await holdStream(url));
  // The watcher, the oldest, gave its place up, and says so.
  await lost;

  // The controller still controls: its presses are taken.
  const statuses = [];
  const heard = (r) => { if (r.url().endsWith('/api/input')) statuses.push(r.status()); };
  page.on('response', heard);
  await page.locator('#role.control').waitFor();
  await rider.clickKey(7);
  await page.waitForTimeout(300);
  page.off('response', heard);
  assert.deepEqual(statuses, [204, 204]);

  // The slots free: the watcher is back on its own, and sees the board again.
  for (const h of hostile) h.close();
  await watcher.locator('#role.watch').waitFor({ timeout: 40000 });
  const frames = await watcher.evaluate(() => Number(document.getElementById('lcd').dataset.frames || 0));
  assert.ok(frames > 0);
  await watcher.close();
});

test('a recording on disk survives the model being killed, and replays up to its last input', async () => {
  let log = '';
  const { child, url: at } = await serve(
    [SIM, '--ui', '--port', '0', '--out-dir', work, relative(process.cwd(), process.env.NERK_FIRMWARE)],
    (d) => { log += d; });
  try {
    const me = await holdStream(at);
    const post = async (message) => {
      const r = await fetch(`${at}api/input`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ client: me.client, ...message }),
      });
      assert.equal(r.status, 204, JSON.stringify(message));
    };
    const rider = new Rider(null, at);
    await post({ type: 'speed', speed: 'max' });
    await rider.waitText(10, 216, 1, 'Pulse la esquina superior izquierda:');
    await post({ type: 'record', action: 'start' });
    await post({ type: 'touch', x: 1, y: 1, down: true });
    await new Promise((r) => setTimeout(r, 150));
    await post({ type: 'touch', down: false });
    await rider.waitText(10, 216, 1, 'Pulse la esquina inferior derecha:');
    // The download is there while recording.
    const download = await fetch(`${at}api/recording.yaml`);
    assert.equal(download.status, 200);
    assert.match(await download.text(), /touch: \{x: 1, y: 1, hold: /);
    me.close();
  } finally {
    child.kill('SIGKILL');
  }
  await new Promise((r) => child.once('exit', r));
  const kept = log.match(/recording the page's inputs to (\S+\.yaml)/);
  assert.ok(kept, `where the recording is kept, in the log: ${log}`);
  const scenario = kept[1];
  assert.ok(scenario.startsWith(work), scenario);
  assert.match(readFileSync(scenario, 'utf8'), /- touch-down: \{x: 1, y: 1\}\n  - wait: [^\n]+\n  - touch-up:/);
  // What the touch led to, once the replay has run a little past it.
  appendFileSync(scenario, [
    '  - wait-text: {text: "Pulse la esquina inferior derecha:", x: 10, y: 216, size: 1, timeout: 5s}',
    '',
  ].join('\n'));
  const replay = spawnSync(SIM, ['--scenario', scenario, '--out-dir', work], { cwd: work, encoding: 'utf8' });
  assert.equal(replay.status, 0, `replay failed:\n${replay.stdout}\n${replay.stderr}`);
});
