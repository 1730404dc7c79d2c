// The board page: draws what the model pushes (event stream /api/events) and
// sends the rider's inputs to /api/input, one at a time and in order.
'use strict';

const LCD_W = 320, LCD_H = 240;
const COMMANDS = { 11: 'reset', 12: 'start/stop', 13: 'config', 14: 'cancel', 15: 'OK' };

// The panel's 16 grey levels (0 white .. 15 black) in the tones of a
// reflective STN panel, as RGBA words for the canvas.
const PALETTE = new Uint32Array(16);
for (let level = 0; level < 16; level++) {
  const mix = (light, dark) => Math.round(light + (dark - light) * level / 15);
  const r = mix(0xc6, 0x1e), g = mix(0xcf, 0x25), b = mix(0xba, 0x22);
  PALETTE[level] = (0xff << 24) | (b << 16) | (g << 8) | r;  // little-endian RGBA
}
const PANEL_OFF = (0xff << 24) | (0xa4 << 16) | (0xac << 8) | 0xa2;

const page = {
  client: null,
  control: false,
  recording: false,
  paused: false,
  speed: 1,  // chosen: 1, 2, 10, 0 = as fast as possible
  queue: Promise.resolve(),
};

const $ = (id) => document.getElementById(id);
const lcd = $('lcd');
const lcdContext = lcd.getContext('2d');
const lcdImage = lcdContext.createImageData(LCD_W, LCD_H);
const lcdWords = new Uint32Array(lcdImage.data.buffer);

// --- to the model ------------------------------------------------------------

function send(message) {
  if (!page.control) return page.queue;
  message.client = page.client;
  const body = JSON.stringify(message);
  // Chained, so a press never overtakes its release on another connection.
  page.queue = page.queue.then(() =>
    fetch('/api/input', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body })
      .then((r) => { if (!r.ok) console.warn('board refused', body, r.status); })
      .catch((e) => console.warn('board unreachable', e)));
  return page.queue;
}

// What the rider holds down: each key, button and the touch panel hears one
// press when the first of the mouse and the keyboard takes hold and one
// release when the last lets go. A window that loses focus lets go of all
// (the keyup or mouseup would go to another window, and the key would stay
// down on the board).
const holds = new Map();  // element -> { sources: Set, press(e), release() }
function take(element, source, e) {
  const hold = holds.get(element);
  if (hold.sources.has(source)) return;  // a key's auto-repeat
  hold.sources.add(source);
  if (hold.sources.size > 1) return;
  element.classList.add('held');
  hold.press(e);
}
function letGo(element, source) {
  const hold = holds.get(element);
  if (!hold.sources.delete(source) || hold.sources.size > 0) return;
  element.classList.remove('held');
  hold.release();
}
function letGoOfAll() {
  for (const [element, hold] of holds) {
    for (const source of [...hold.sources]) letGo(element, source);
  }
}
window.addEventListener('blur', letGoOfAll);

// Press-and-hold on an element with the mouse (or a finger).
function holdable(element, press, release) {
  holds.set(element, { sources: new Set(), press, release });
  element.addEventListener('pointerdown', (e) => {
    if (!page.control || e.button !== 0) return;
    e.preventDefault();
    element.setPointerCapture(e.pointerId);
    take(element, 'pointer', e);
  });
  for (const end of ['pointerup', 'pointercancel', 'lostpointercapture']) {
    element.addEventListener(end, () => letGo(element, 'pointer'));
  }
}

// --- keypad and buttons ------------------------------------------------------

const keyElements = [];
for (let code = 0; code < 16; code++) {
  const key = document.createElement('button');
  key.className = 'key' + (COMMANDS[code] ? ' command' : '');
  key.dataset.key = code;
  key.textContent = code.toString(16).toUpperCase();
  if (COMMANDS[code]) {
    const meaning = document.createElement('small');
    meaning.textContent = COMMANDS[code];
    key.appendChild(meaning);
  }
  holdable(key, () => send({ type: 'key', key: code, down: true }),
    () => send({ type: 'key', key: code, down: false }));
  keyElements.push(key);
  $('keys').appendChild(key);
}

for (const pb of document.querySelectorAll('.pb')) {
  const button = pb.dataset.button;
  holdable(pb, () => send({ type: 'button', button, down: true }),
    () => send({ type: 'button', button, down: false }));
}

// --- touch panel -------------------------------------------------------------

function panelPoint(e) {
  const box = lcd.getBoundingClientRect();
  const x = Math.floor((e.clientX - box.left) * LCD_W / box.width);
  const y = Math.floor((e.clientY - box.top) * LCD_H / box.height);
  return { x: Math.min(LCD_W - 1, Math.max(0, x)), y: Math.min(LCD_H - 1, Math.max(0, y)) };
}
holdable(lcd, (e) => send({ type: 'touch', down: true, ...panelPoint(e) }),
  () => send({ type: 'touch', down: false }));

// --- keyboard ----------------------------------------------------------------

function keyboardTarget(e) {
  if (/^[0-9a-f]$/i.test(e.key)) return keyElements[parseInt(e.key, 16)];
  if (e.key === 'ArrowLeft') return $('pb-left');
  if (e.key === 'ArrowRight') return $('pb-right');
  return null;
}
// Only a press is a shortcut's or the console line's: a key released
// anywhere, with anything else held, lets go.
function keyboard(e, down) {
  if (down && (e.target === $('console-input') || e.ctrlKey || e.altKey || e.metaKey)) return;
  const element = keyboardTarget(e);
  if (!element || !page.control) return;
  e.preventDefault();
  if (down) take(element, 'keyboard'); else letGo(element, 'keyboard');
}
document.addEventListener('keydown', (e) => keyboard(e, true));
document.addEventListener('keyup', (e) => keyboard(e, false));

// --- console -----------------------------------------------------------------

$('console-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const input = $('console-input');
  if (!input.value) return;
  send({ type: 'serial', text: input.value + '\r' });
  input.value = '';
});

function appendConsole(text) {
  const out = $('console');
  const atBottom = out.scrollTop + out.clientHeight >= out.scrollHeight - 4;
  out.textContent = (out.textContent + text).slice(-100000);
  if (atBottom) out.scrollTop = out.scrollHeight;
}

// --- controls ----------------------------------------------------------------

$('pause').addEventListener('click', () => send({ type: page.paused ? 'resume' : 'pause' }));
for (const radio of document.querySelectorAll('input[name="speed"]')) {
  radio.addEventListener('change', () =>
    send({ type: 'speed', speed: radio.value === 'max' ? 'max' : Number(radio.value) }));
}
// The recording can be downloaded as it grows, and after it stops.
$('record').addEventListener('click', () => {
  send({ type: 'record', action: page.recording ? 'stop' : 'start' });
});
$('screenshot').addEventListener('click', () => {
  // The model's own picture of the panel, as the scenarios' screenshots are.
  const a = document.createElement('a');
  a.href = '/api/screen.png?scale=2';
  a.download = 'lcd-' + $('vtime').textContent.replace(/[:.]/g, '-') + '.png';
  a.click();
});

// The whole board: saved as a file the browser downloads, loaded from one
// the rider picks. Only the controlling page may; the model says why not.
function stateStatus(text) {
  $('state-status').textContent = text;
}
$('save-state').addEventListener('click', () => {
  if (!page.control) return;
  const name = 'board-' + $('vtime').textContent.replace(/[:.]/g, '-') + '.snap';
  fetch('/api/snapshot/save', { method: 'POST', headers: { 'X-Board-Client': page.client } })
    .then((r) => (r.ok ? r.blob() : r.text().then((why) => Promise.reject(new Error(why)))))
    .then((blob) => {
      const a = document.createElement('a');
      a.href = URL.createObjectURL(blob);
      a.download = name;
      a.click();
      setTimeout(() => URL.revokeObjectURL(a.href), 10000);
      stateStatus('saved ' + name);
    })
    .catch((e) => stateStatus('not saved: ' + e.message.trim()));
});
$('load-state').addEventListener('click', () => { if (page.control) $('state-file').click(); });
$('state-file').addEventListener('change', () => {
  const file = $('state-file').files[0];
  $('state-file').value = '';
  if (!file || !page.control) return;
  letGoOfAll();
  fetch('/api/snapshot/load', {
    method: 'POST',
    headers: { 'X-Board-Client': page.client, 'Content-Type': 'application/octet-stream' },
    body: file,
  })
    .then((r) => (r.ok ? stateStatus('loaded ' + file.name)
      : r.text().then((why) => stateStatus('not loaded: ' + why.trim()))))
    .catch((e) => stateStatus('not loaded: ' + e.message));
});

// --- from the model ----------------------------------------------------------

function drawFrame(base64, on) {
  const bytes = atob(base64);
  if (!on) {
    lcdWords.fill(PANEL_OFF);
  } else {
    for (let i = 0; i < bytes.length; i++) {
      const pair = bytes.charCodeAt(i);
      lcdWords[2 * i] = PALETTE[pair >> 4];
      lcdWords[2 * i + 1] = PALETTE[pair & 15];
    }
  }
  lcdContext.putImageData(lcdImage, 0, 0);
  lcd.dataset.frames = String(Number(lcd.dataset.frames || 0) + 1);
}

// The ratio reached, beside the speed chosen. A chosen speed that the host
// falls short of (below 90 % of it for longer than the ratio's half-second
// window takes to follow a change) is marked, the ratio with it.
const SHORT_AFTER_MS = 1500;
let shortSince = null;
function showRatio(ratio) {
  $('ratio').textContent = '\u00d7' + ratio.toFixed(ratio < 100 ? 2 : 0);
  const below = !page.paused && page.speed > 0 && ratio < 0.9 * page.speed;
  if (!below) shortSince = null;
  else if (shortSince === null) shortSince = performance.now();
  const short = shortSince !== null && performance.now() - shortSince >= SHORT_AFTER_MS;
  $('ratio').classList.toggle('short', short);
  $('ratio').title = short
    ? `the host reaches \u00d7${ratio.toFixed(2)} of the \u00d7${page.speed} chosen`
    : 'virtual seconds per real second, measured';
  for (const radio of document.querySelectorAll('input[name="speed"]')) {
    radio.parentElement.classList.toggle('short', short && radio.checked);
  }
}

function formatTime(seconds) {
  const h = Math.floor(seconds / 3600), m = Math.floor(seconds / 60) % 60, s = seconds % 60;
  return h + ':' + String(m).padStart(2, '0') + ':' + s.toFixed(3).padStart(6, '0');
}

function showRole() {
  const role = $('role');
  role.className = 'role ' + (page.control ? 'control' : 'watch');
  role.textContent = page.control ? 'You control the board'
    : 'Another page controls the board: this one only watches';
  document.body.classList.toggle('watching', !page.control);
  if (!page.control) letGoOfAll();  // the server has let go of them already
  for (const el of document.querySelectorAll('[data-control], .key, .pb, #console-form button, #console-input')) {
    el.disabled = !page.control;
  }
}

function applyState(s) {
  $('vtime').textContent = formatTime(s.t);
  $('vtime').dataset.seconds = s.t;
  if ('frame' in s) drawFrame(s.frame, s.lcd);
  if ('leds' in s) s.leds.forEach((lit, i) => { $('led' + i).dataset.state = lit ? 'on' : 'off'; });
  if ('segments' in s) {
    for (const seg of document.querySelectorAll('#segments [data-bit]')) {
      seg.classList.toggle('lit', (s.segments & (1 << seg.dataset.bit)) === 0);
    }
  }
  if ('console' in s) appendConsole(s.console);
  if ('failure' in s) {
    $('role').className = 'role lost';
    $('role').textContent = 'The model stopped: ' + s.failure;
    page.control = false;
    letGoOfAll();
  }
  if ('halted' in s) $('halted').classList.toggle('on', s.halted);
  if ('paused' in s) {
    page.paused = s.paused;
    $('pause').textContent = s.paused ? 'Resume' : 'Pause';
  }
  if ('speed' in s) {
    page.speed = s.speed;
    shortSince = null;
    const value = s.speed === 0 ? 'max' : String(s.speed);
    for (const radio of document.querySelectorAll('input[name="speed"]')) radio.checked = radio.value === value;
  }
  if ('recording' in s) {
    page.recording = s.recording;
    $('record').classList.toggle('recording', s.recording);
    $('record').textContent = s.recording ? 'Stop recording' : 'Record';
    if (s.recording) $('download').classList.remove('disabled');
  }
  if ('recording_file' in s) {
    // Where the model keeps it on disk, whole up to its last input even if the model is killed.
    $('download').title = s.recording_file
      ? 'the recorded inputs as a scenario; the model also keeps them in ' + s.recording_file
      : 'the recorded inputs as a scenario file';
  }
  showRatio(s.ratio);
}

// The event stream. One that ends (the model went away, or a newer page
// took this one's place) is opened again after a second, then after a
// pause that doubles up to half a minute; a stream that says hello starts
// the count again. A new stream sends the console's kept tail
// again, so the console starts afresh with it.
const RETRY_FIRST_MS = 1000, RETRY_MOST_MS = 30000;
let retryMs = RETRY_FIRST_MS;
function lost(why) {
  page.control = false;
  letGoOfAll();
  showRole();
  $('role').className = 'role lost';
  $('role').textContent = why;
}
function connect() {
  const events = new EventSource('/api/events');
  let welcomed = false;
  events.addEventListener('hello', (e) => {
    const hello = JSON.parse(e.data);
    if (!welcomed) $('console').textContent = '';
    welcomed = true;
    retryMs = RETRY_FIRST_MS;
    page.client = hello.client;
    page.control = hello.control;
    showRole();
  });
  events.addEventListener('state', (e) => applyState(JSON.parse(e.data)));
  events.addEventListener('error', () => {
    events.close();
    const wait = retryMs;
    retryMs = Math.min(2 * retryMs, RETRY_MOST_MS);
    lost(`Connection to the board lost: trying again in ${Math.round(wait / 1000)} s`);
    setTimeout(connect, wait);
  });
}
connect();
