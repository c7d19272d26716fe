// boardsim live page. Talks only to the boardsim that served it:
//   /api/events   server-sent status and serial output,
//   /api/frame    the panel's changed rectangle after the version we have,
//   /api/command  what the user does (JSON).
'use strict';

const $ = (id) => document.getElementById(id);

const state = {
  frameVersion: 0,
  ended: false,
  status: null,
  ports: ['USART1', 'USART2'],
  port: 'USART1',
  text: {},      // port -> console text
  unread: {},    // port -> bool
  held: new Set(),
  editing: new Set(), // inputs the user is changing: status does not overwrite them
};

// --- Commands ---

function notice(text, error) {
  const n = $('notice');
  n.textContent = text || '';
  n.classList.toggle('error', !!error);
}

async function command(cmd) {
  if (cmd.cmd !== 'reset') state.resetAt = undefined;
  try {
    const r = await fetch('/api/command', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(cmd),
    });
    const j = await r.json().catch(() => ({}));
    if (!r.ok) notice(j.error || cmd.cmd + ': ' + r.status, true);
    else if (j.message) notice(j.message, false);
    else if (r.status === 200) notice('', false);
    return { status: r.status, body: j };
  } catch (e) {
    notice(cmd.cmd + ': boardsim does not answer', true);
    return { status: 0, body: {} };
  }
}

// --- Time and numbers ---

function seconds(psText) {
  // Picoseconds come as decimal text (they pass 2^53): split off the seconds.
  const ps = BigInt(psText);
  const s = ps / 1000000000000n;
  const frac = (ps % 1000000000000n).toString().padStart(12, '0').slice(0, 6);
  return s.toString() + '.' + frac;
}

function paceText(p) {
  if (p === 'realtime') return 'real time';
  if (p === 'max') return 'max';
  return p.replace('x', '×');
}

// --- The panel ---

const canvas = $('panel');
const ctx = canvas.getContext('2d', { alpha: false });
ctx.fillStyle = '#000';
ctx.fillRect(0, 0, 320, 240);

// RGB565 to 8-bit channels with the high bits copied into the low ones, as
// the PNG writer does, so that the canvas equals a --screenshot.
function drawFrame(buf) {
  const dv = new DataView(buf);
  const version = dv.getUint32(0, true);
  const x = dv.getUint16(4, true), y = dv.getUint16(6, true);
  const w = dv.getUint16(8, true), h = dv.getUint16(10, true);
  if (w > 0 && h > 0) {
    const img = ctx.createImageData(w, h);
    const px = img.data;
    for (let i = 0, o = 12, p = 0; i < w * h; i++, o += 2, p += 4) {
      const v = dv.getUint16(o, true);
      const r5 = (v >> 11) & 0x1f, g6 = (v >> 5) & 0x3f, b5 = v & 0x1f;
      px[p] = (r5 << 3) | (r5 >> 2);
      px[p + 1] = (g6 << 2) | (g6 >> 4);
      px[p + 2] = (b5 << 3) | (b5 >> 2);
      px[p + 3] = 255;
    }
    ctx.putImageData(img, x, y);
  }
  state.frameVersion = version;
  canvas.dataset.version = String(version);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function frameLoop() {
  while (!state.ended) {
    try {
      const r = await fetch('/api/frame?have=' + state.frameVersion, { cache: 'no-store' });
      if (r.status === 200) drawFrame(await r.arrayBuffer());
      else if (r.status !== 204) await sleep(1000);
    } catch (e) {
      await sleep(1000);
    }
  }
}

function setZoom(z) {
  zoom = z;
  document.documentElement.style.setProperty('--zoom', String(z));
  for (const n of [1, 2, 3]) $('zoom-' + n).classList.toggle('on', n === z);
  try { localStorage.setItem('boardsim.zoom', String(z)); } catch (e) { /* private mode */ }
}

// --- Status ---

function showStatus(s) {
  state.status = s;
  const pill = $('state');
  pill.dataset.state = s.state;
  pill.textContent = s.state === 'debugger' ? 'running (gdb)' : s.state;
  $('time').textContent = seconds(s.now_ps) + ' s';
  $('time').dataset.ps = s.now_ps;
  const running = s.state === 'running' || s.state === 'debugger';
  $('speed').textContent = running ? s.speed.toFixed(s.speed >= 10 ? 0 : 2) + '× real' : '–';
  $('pace-now').textContent = paceText(s.pace);

  const msg = $('message');
  if (s.message) {
    msg.hidden = false;
    showMessage(msg, s.message);
    msg.classList.toggle('info', !(s.state === 'lockup' || s.state === 'failed'));
  } else {
    msg.hidden = true;
  }
  showResetNotice(s.now_ps);

  s.leds.forEach((on, i) => {
    const lamp = $('led-' + (i + 1));
    lamp.classList.toggle('lit', on);
    lamp.dataset.lit = on ? '1' : '0';
  });
  for (const b of document.querySelectorAll('[data-button]'))
    b.classList.toggle('pressed', s.buttons.includes(b.dataset.button) || state.held.has(b.dataset.button));

  const pause = $('pause');
  const attached = s.state === 'debugger' || s.state === 'halted';
  pause.textContent = s.state === 'running' || s.state === 'debugger' ? 'Pause' : 'Resume';
  const stuck = s.state === 'lockup' || s.state === 'failed' || s.state === 'exited';
  pause.disabled = s.state === 'ended' || s.state === 'halted' || stuck;
  for (const id of ['step', 'run-to']) $(id).disabled = attached || stuck || s.state === 'ended';
  $('reset').disabled = attached || s.state === 'ended';

  if (!state.editing.has('temp')) {
    $('temp-range').value = s.temp;
    $('temp-number').value = s.temp;
  }
  if (!state.editing.has('sensor')) $('sensor-fault').value = s.sensor;
  if (!state.editing.has('pot')) {
    $('pot-range').value = s.pot;
    $('pot-value').textContent = s.pot.toFixed(2) + ' V';
  }
  $('pot-label').textContent = s.pot.toFixed(2) + ' V';
  $('pot-knob').style.setProperty('--angle', (-135 + (s.pot / 3.3) * 270).toFixed(1) + 'deg');
  if (!state.editing.has('pace')) selectPace(s.pace);

  for (const p of s.serial_ports) if (!state.ports.includes(p)) { state.ports.push(p); sortPorts(); }
  for (const [p, text] of Object.entries(s.serial)) appendSerial(p, text);
  for (const [p, n] of Object.entries(s.serial_skipped)) appendSerial(p, '\n[… ' + n + ' bytes not kept …]\n');
  renderTabs();
  if (s.can && s.can.length) appendCan(s.can);

  if (s.state === 'ended') ended(s.message || 'the run has ended');
}

// After a reset from the page: when it was, and the virtual time since.
function showResetNotice(nowPs) {
  if (state.resetAt === undefined) return;
  const since = Number(BigInt(nowPs) - BigInt(state.resetAt)) / 1e12;
  if (since >= 0) notice('reset at ' + seconds(state.resetAt) + ' s; ' + since.toFixed(3) + ' s since', false);
}

// A lockup's message in three parts: the fault, the place, the registers.
// It reads "locked up in HANDLER (EXCEPTION) at ADDRESS after T s: " and
// then parts between "; ": what happened, the faulting instruction (or PC)
// and the fault status registers ("CFSR 0x00000400 (IMPRECISERR), HFSR ...").
function showMessage(box, text) {
  const m = /^locked up in (.*?) \((.*?)\)( at 0x[0-9A-F]+)?( after [0-9.]+ s)?: (.*)$/.exec(text);
  if (!m) {
    box.textContent = text;
    return;
  }
  box.textContent = '';
  const parts = m[5].split(/;\s+/);
  const isRegs = (p) => /^[A-Z]{3,5} 0x[0-9A-F]+/.test(p);
  const isPlace = (p) => /^faulting (instruction|PC)/.test(p);
  const regs = parts.filter(isRegs).flatMap((p) => p.split(/,\s+(?=[A-Z]{3,5} 0x)/));
  const place = parts.filter(isPlace);
  const rows = [
    ['Fault', m[2] + ', locked up in ' + m[1] + (m[3] || '') + (m[4] || '') + '\n' +
      parts.filter((p) => !isRegs(p) && !isPlace(p)).join('\n')],
  ];
  if (place.length) rows.push(['Place', place.join('\n')]);
  if (regs.length) rows.push(['Registers', regs.join('\n')]);
  const dl = document.createElement('dl');
  dl.className = 'fault';
  for (const [k, v] of rows) {
    const dt = document.createElement('dt');
    dt.textContent = k;
    const dd = document.createElement('dd');
    dd.textContent = v;
    dl.append(dt, dd);
  }
  box.appendChild(dl);
}

function selectPace(p) {
  const sel = $('pace');
  if (![...sel.options].some((o) => o.value === p)) {
    const o = document.createElement('option');
    o.value = p;
    o.textContent = paceText(p);
    sel.appendChild(o);
  }
  sel.value = p;
}

function ended(why) {
  if (state.ended) return;
  state.ended = true;
  $('state').dataset.state = 'ended';
  $('state').textContent = 'ended';
  $('speed').textContent = '–';
  const msg = $('message');
  msg.hidden = false;
  msg.classList.add('info');
  msg.textContent = why + ' — boardsim has stopped; the page shows the board as it was last.';
  for (const b of document.querySelectorAll('button, input, select')) b.disabled = true;
}

function connect() {
  const es = new EventSource('/api/events');
  es.addEventListener('state', (e) => showStatus(JSON.parse(e.data)));
  es.onerror = () => {
    if (state.ended) { es.close(); return; }
    $('state').dataset.state = 'disconnected';
    $('state').textContent = 'disconnected';
  };
  return es;
}

// --- Serial consoles ---

const kMaxConsole = 200000;

function sortPorts() {
  const order = ['USART1', 'USART2', 'USART3', 'UART4', 'UART5', 'USB', 'semihosting'];
  state.ports.sort((a, b) => order.indexOf(a) - order.indexOf(b));
}

function appendSerial(port, text) {
  // A console shows lines: CR LF and LF end one, a lone CR is dropped,
  // a backspace takes back the last character.
  let t = state.text[port] || '';
  for (const ch of text) {
    if (ch === '\r') continue;
    if (ch === '\b') { t = t.slice(0, -1); continue; }
    const c = ch.charCodeAt(0);
    t += c < 0x20 && ch !== '\n' && ch !== '\t' ? '\u00b7' : ch;
  }
  if (t.length > kMaxConsole) t = t.slice(t.length - kMaxConsole);
  state.text[port] = t;
  if (port !== state.port) state.unread[port] = true;
  else renderConsole();
}

// The CAN bus's frame list: the newest lines at the bottom, the last 500.
function appendCan(lines) {
  const out = $('can-out');
  $('can').hidden = false;
  const atEnd = out.scrollTop + out.clientHeight >= out.scrollHeight - 4;
  const all = (out.textContent ? out.textContent.split('\n') : []).concat(lines);
  out.textContent = all.slice(-500).join('\n');
  if (atEnd) out.scrollTop = out.scrollHeight;
}

function renderConsole() {
  const out = $('serial-out');
  const atEnd = out.scrollTop + out.clientHeight >= out.scrollHeight - 4;
  const t = state.text[state.port] || '';
  out.textContent = t;
  if (!t) {
    const e = document.createElement('span');
    e.className = 'empty';
    e.textContent = 'Nothing received on ' + state.port + ' yet.';
    out.appendChild(e);
  }
  out.dataset.port = state.port;
  if (atEnd) out.scrollTop = out.scrollHeight;
}

function renderTabs() {
  const tabs = $('serial-tabs');
  const have = [...tabs.children].map((t) => t.dataset.port).join(',');
  if (have !== state.ports.join(',')) {
    tabs.textContent = '';
    for (const p of state.ports) {
      const b = document.createElement('button');
      b.className = 'tab';
      b.id = 'tab-' + p;
      b.dataset.port = p;
      b.setAttribute('role', 'tab');
      b.append(p);
      const dot = document.createElement('span');
      dot.className = 'dot';
      b.appendChild(dot);
      b.addEventListener('click', () => selectPort(p));
      tabs.appendChild(b);
    }
  }
  for (const t of tabs.children) {
    t.classList.toggle('on', t.dataset.port === state.port);
    t.classList.toggle('unread', !!state.unread[t.dataset.port]);
  }
}

function selectPort(p) {
  state.port = p;
  state.unread[p] = false;
  // The semihosting console only shows what the program writes.
  const input = p !== 'semihosting';
  $('serial-input').disabled = !input;
  $('serial-send').disabled = !input;
  $('serial-input').placeholder = input ? 'Text to send to ' + p : 'The semihosting console takes no input';
  renderTabs();
  renderConsole();
}

// --- Buttons and joystick: held while pressed ---

function press(name, down) {
  if (down === state.held.has(name)) return;
  if (down) state.held.add(name); else state.held.delete(name);
  for (const b of document.querySelectorAll('[data-button="' + name + '"]')) b.classList.toggle('pressed', down);
  command({ cmd: 'button', name, pressed: down });
}

function wireButtons() {
  for (const b of document.querySelectorAll('[data-button]')) {
    const name = b.dataset.button;
    b.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      b.setPointerCapture(e.pointerId);
      press(name, true);
      e.preventDefault();
    });
    const up = () => press(name, false);
    b.addEventListener('pointerup', up);
    b.addEventListener('pointercancel', up);
    b.addEventListener('lostpointercapture', up);
    // Keyboard focus plus Space/Enter on the button itself.
    b.addEventListener('keydown', (e) => {
      if ((e.key === ' ' || e.key === 'Enter') && !e.repeat) { press(name, true); e.preventDefault(); e.stopPropagation(); }
    });
    b.addEventListener('keyup', (e) => {
      if (e.key === ' ' || e.key === 'Enter') { press(name, false); e.preventDefault(); e.stopPropagation(); }
    });
  }
  const keys = {
    ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right', Enter: 'sel',
    w: 'wakeup', W: 'wakeup', t: 'tamper', T: 'tamper', k: 'key', K: 'key',
  };
  const typing = (e) => e.target instanceof HTMLInputElement || e.target instanceof HTMLSelectElement ||
    e.target instanceof HTMLTextAreaElement || e.target instanceof HTMLButtonElement;
  document.addEventListener('keydown', (e) => {
    const name = keys[e.key];
    if (!name || typing(e) || e.ctrlKey || e.metaKey || e.altKey) return;
    e.preventDefault();
    if (!e.repeat) press(name, true);
  });
  document.addEventListener('keyup', (e) => {
    const name = keys[e.key];
    if (name && state.held.has(name)) press(name, false);
  });
  // Nothing stays pressed when the page loses the keyboard.
  window.addEventListener('blur', () => { for (const n of [...state.held]) press(n, false); });
}

// --- Controls ---

function editing(key, el) {
  el.addEventListener('focus', () => state.editing.add(key));
  el.addEventListener('blur', () => state.editing.delete(key));
  el.addEventListener('pointerdown', () => state.editing.add(key));
  el.addEventListener('pointerup', () => setTimeout(() => { if (document.activeElement !== el) state.editing.delete(key); }, 0));
}

function wireControls() {
  $('pause').addEventListener('click', () => {
    const s = state.status;
    command({ cmd: s && (s.state === 'running' || s.state === 'debugger') ? 'pause' : 'resume' });
  });
  $('reset').addEventListener('click', async () => {
    const r = await command({ cmd: 'reset' });
    if (r.status === 200 && r.body.at_ps) {
      state.resetAt = r.body.at_ps;
      showResetNotice(r.body.at_ps);
    }
  });
  $('step').addEventListener('click', () => command({ cmd: 'step', for: $('step-for').value.trim() }));
  $('run-to').addEventListener('click', () => command({ cmd: 'run-to', at: $('run-to-at').value.trim() }));
  for (const [input, button] of [['step-for', 'step'], ['run-to-at', 'run-to']])
    $(input).addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); $(button).click(); } });
  editing('pace', $('pace'));
  $('pace').addEventListener('change', () => command({ cmd: 'pace', value: $('pace').value }));
  for (const n of [1, 2, 3]) $('zoom-' + n).addEventListener('click', () => setZoom(n));

  const range = $('temp-range'), number = $('temp-number');
  editing('temp', range);
  editing('temp', number);
  const sendTemp = (v) => command({ cmd: 'temp', value: String(v) });
  range.addEventListener('input', () => { number.value = range.value; });
  range.addEventListener('change', () => sendTemp(range.value));
  number.addEventListener('change', () => { range.value = number.value; sendTemp(number.value); });

  editing('sensor', $('sensor-fault'));
  $('sensor-fault').addEventListener('change', () => command({ cmd: 'sensor', fault: $('sensor-fault').value }));

  const pot = $('pot-range');
  editing('pot', pot);
  pot.addEventListener('input', () => { $('pot-value').textContent = Number(pot.value).toFixed(2) + ' V'; });
  pot.addEventListener('change', () => command({ cmd: 'pot', volts: Number(pot.value).toFixed(2) }));

  const eol = { lf: '\n', cr: '\r', crlf: '\r\n', none: '' };
  $('serial-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const input = $('serial-input');
    const text = input.value + eol[$('serial-eol').value];
    if (!text) return;
    const r = await command({ cmd: 'serial', port: state.port, text });
    if (r.status === 200 || r.status === 202) input.value = '';
  });
}

async function info() {
  try {
    const r = await fetch('/api/info');
    const j = await r.json();
    $('image').textContent = j.image;
    $('panel-kind').textContent = j.panel;
    document.title = j.image + ' — boardsim live';
    $('foot').textContent = 'boardsim ' + j.version + ' · ' +
      (j.unbounded ? 'the run goes on until boardsim is stopped' : 'the run ends at ' + seconds(j.end_ps) + ' s') +
      (j.gdb ? ' · a GDB server runs the board' : '');
  } catch (e) { /* the status says what is wrong */ }
}

// The zoom asked for (saved), shown at the largest that fits the window: the
// board (320 x 240 panel pixels times the zoom, plus the board around it)
// must leave the width without a scroll bar and the controls below it in
// view.
function fitting(z) {
  while (z > 1 && (320 * z + 340 > window.innerWidth || 240 * z + 420 > window.innerHeight)) z -= 1;
  return z;
}
let zoom = 2;
try { zoom = Number(localStorage.getItem('boardsim.zoom')) || 2; } catch (e) { /* private mode */ }
if (![1, 2, 3].includes(zoom)) zoom = 2;
document.documentElement.style.setProperty('--zoom', String(fitting(zoom)));
for (const n of [1, 2, 3]) $('zoom-' + n).classList.toggle('on', n === fitting(zoom));
window.addEventListener('resize', () =>
  document.documentElement.style.setProperty('--zoom', String(fitting(zoom))));
wireButtons();
wireControls();
selectPort('USART1');
info();
connect();
frameLoop();
