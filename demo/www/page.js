// The demo page: shows the status frame, the read-back tables and the progress of each request.
// All file access goes through exchange.js.
'use strict';

const POLL_MS = 250;             // status.csv changes once a heartbeat (exchange.HEARTBEAT_MS)
const STATE_MS = 100;            // how often the header judges the state again, by the clock
const HISTORY_S = 300;           // the charts show the last 5 minutes of uptime
const RUN_CHECK_MS = 2000;       // how often outcomes.csv is read for a restart of vadok
const TABLE_TRIES = 8;           // frames to wait for complete read-back files
// Longest wait for the MSP's answer in its frames once vadok has taken a request: the next
// heartbeat after a pulse of 2 s, delayed like any request.
const ANSWER_LIMIT_MS = exchange.TAKEN_MS;

const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The simulated MSP's status frame (multi-byte values big-endian). A real MSP's firmware
// defines its own; the daemon passes the 80 bytes on unchanged.
function decodeStatus(b) {
  return {
    counter: b[0],
    uptime: ((b[1] << 24) >>> 0) + (b[2] << 16) + (b[3] << 8) + b[4],
    temperature: ((b[5] << 8) | b[6]) / 10,
    sine: b[7],
    settingsFrames: b[8],
    downloads: b[9],
    readBacks: b[10],
    pulses: b[11],
    echo: b.slice(12, 32),
    trace: b.slice(32, 80),
  };
}

// Seconds as days and hh:mm:ss: 90000 is "1 d 01:00:00".
function formatUptime(s) {
  const days = Math.floor(s / 86400);
  const hms = new Date((s % 86400) * 1000).toISOString().substring(11, 19);
  return days > 0 ? `${days} d ${hms}` : hms;
}

// Has a wrapping 8-bit counter moved forward from before to after (by less than half its range)?
function movedForward(before, after) {
  const step = (after - before + 256) % 256;
  return step > 0 && step < 128;
}

// ---------------------------------------------------------------- plots

function sizeCanvas(canvas) {
  const ratio = window.devicePixelRatio || 1;
  const w = Math.round(canvas.clientWidth * ratio), h = Math.round(canvas.clientHeight * ratio);
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
  }
  const ctx = canvas.getContext('2d');
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, canvas.clientWidth, canvas.clientHeight);
  return ctx;
}

// Points { x, y } in a box with y from lo to hi and x from x0 to x1, labelled at both ends of y.
function plot(canvas, points, { lo, hi, x0, x1, color, digits = 0 }) {
  const ctx = sizeCanvas(canvas);
  const w = canvas.clientWidth, h = canvas.clientHeight;
  const left = 34, right = 6, top = 6, bottom = 6;
  const px = (x) => left + (x1 === x0 ? 0 : (x - x0) / (x1 - x0)) * (w - left - right);
  const py = (y) => top + (1 - (y - lo) / (hi - lo)) * (h - top - bottom);
  ctx.font = '12px system-ui, sans-serif';
  ctx.fillStyle = '#5d6778';
  ctx.strokeStyle = '#e3e7ee';
  ctx.lineWidth = 1;
  for (const y of [lo, (lo + hi) / 2, hi]) {
    ctx.beginPath();
    ctx.moveTo(left, py(y));
    ctx.lineTo(w - right, py(y));
    ctx.stroke();
    ctx.fillText(y.toFixed(digits), 2, Math.min(h - 2, Math.max(10, py(y) + 3)));
  }
  if (points.length === 0)
    return;
  ctx.strokeStyle = color;
  ctx.lineWidth = 1.6;
  ctx.beginPath();
  points.forEach((p, i) => (i ? ctx.lineTo(px(p.x), py(p.y)) : ctx.moveTo(px(p.x), py(p.y))));
  ctx.stroke();
}

// The numbers of a chart as a table, for readers who cannot see the chart: head is the column
// headings, rows the rows, each row's first cell its heading.
function fillTable(table, head, rows) {
  const cell = (tag, text, scope) => `<${tag}${scope ? ` scope="${scope}"` : ''}>${text}</${tag}>`;
  table.innerHTML = `<thead><tr>${head.map((h) => cell('th', h, 'col')).join('')}</tr></thead><tbody>` +
    rows.map((r) => `<tr>${cell('th', r[0], 'row')}${r.slice(1).map((v) => cell('td', v)).join('')}</tr>`).join('') +
    '</tbody>';
}

// A byte block as a table of ten to a row: the row's heading is the index of its first value.
function fillByteTable(table, bytes, first = 0) {
  const rows = [];
  for (let i = 0; bytes && i < bytes.length; i += 10)
    rows.push([String(first + i), ...bytes.slice(i, i + 10)]);
  fillTable(table, ['byte', ...Array.from({ length: 10 }, (_, i) => `+${i}`)], rows);
}

const range = (values) => `${Math.min(...values)} to ${Math.max(...values)}`;

// A byte block drawn against its index; the canvas keeps the values it shows, says what it
// shows in its label, and the table beside it holds its numbers. name: the chart's name.
function plotBytes(canvas, bytes, color, name, first = 0) {
  canvas.dataset.values = bytes ? bytes.join(',') : '';
  const points = bytes ? bytes.map((y, x) => ({ x, y })) : [];
  plot(canvas, points, { lo: 0, hi: 255, x0: 0, x1: bytes ? bytes.length - 1 : 1, color });
  canvas.setAttribute('aria-label', bytes ? `${name}: ${bytes.length} values from ${range(bytes)}, ` +
    'in the table of numbers below' : `${name}: no values yet`);
  fillByteTable($(`${canvas.id}-numbers`), bytes, first);
}

// A chart of the last minutes: its label, and its numbers as a table, newest first.
function describeHistory(canvas, name, unit, points, digits) {
  const values = points.map((p) => p.y.toFixed(digits));
  canvas.setAttribute('aria-label', points.length === 0 ? `${name}: no frame yet`
    : `${name}: now ${values[values.length - 1]}${unit}, ${range(points.map((p) => p.y))} over ` +
      `${points.length} frames, in the table of numbers below`);
  fillTable($(`${canvas.id}-numbers`), ['uptime (s)', `${name.split(',')[0]}${unit ? ` (${unit.trim()})` : ''}`],
    points.map((p, i) => [String(p.x), values[i]]).reverse());
}

// ---------------------------------------------------------------- status frame

const history = [];               // { uptime, temperature, sine }, one per frame
let frame = null;                 // the last complete frame shown, decoded
let frameText = '';
const frameListeners = [];        // called with each new frame

function showFrame(bytes, text) {
  const f = decodeStatus(bytes);
  $('v-counter').textContent = f.counter;
  $('v-uptime').textContent = f.uptime;
  $('v-uptime-hms').textContent = formatUptime(f.uptime);
  $('v-temp').textContent = f.temperature.toFixed(1);
  $('v-sine').textContent = f.sine;
  $('v-settings-frames').textContent = f.settingsFrames;
  $('v-downloads').textContent = f.downloads;
  $('v-readbacks').textContent = f.readBacks;
  $('v-pulses').textContent = f.pulses;
  $('frame-raw').textContent = text.trim();

  if (history.length && f.uptime < history[history.length - 1].uptime)
    history.length = 0;           // the MSP started again
  history.push({ uptime: f.uptime, temperature: f.temperature, sine: f.sine });
  while (history[0].uptime < f.uptime - HISTORY_S)
    history.shift();
  const x0 = Math.max(0, f.uptime - HISTORY_S), x1 = Math.max(f.uptime, x0 + 1);
  const temperatures = history.map((p) => ({ x: p.uptime, y: p.temperature }));
  const sines = history.map((p) => ({ x: p.uptime, y: p.sine }));
  plot($('history-temp'), temperatures, { lo: 20, hi: 30, x0, x1, color: '#d9480f', digits: 1 });
  describeHistory($('history-temp'), 'Temperature, last 5 minutes', ' °C', temperatures, 1);
  plot($('history-sine'), sines, { lo: 0, hi: 255, x0, x1, color: '#1f6feb' });
  describeHistory($('history-sine'), 'Sine, last 5 minutes', '', sines, 0);
  plotBytes($('trace'), f.trace, '#2a7a38', 'Trace, bytes 32–79 of this frame', 32);
  showEcho(f.echo);

  frame = f;
  frameText = text;
  for (const listener of [...frameListeners])  // a listener may remove itself
    listener(f);
}

const clock = (t) => new Date(t).toLocaleTimeString();

// What the header says for each state of the status watch (exchange.statusWatch).
function connectionText({ state, since, answeredAt }) {
  switch (state) {
  case 'live':
    return 'live';
  case 'stale':
    return `no new status from vadok since ${since === null ? 'this page was opened' : clock(since)}: ` +
      'is vadok running, and is the MSP raising line 4?';
  case 'no-server':
    return `no answer from the web server${answeredAt === null ? '' : ` since ${clock(answeredAt)}`}: ` +
      'the page cannot tell whether vadok runs';
  default:
    return 'waiting for a new ramdisk/status.csv';
  }
}

let connectionState = 'waiting';

// Sets an element's text only when it changes: a live region says each change once.
function say(element, text) {
  if (element.textContent !== text)
    element.textContent = text;
}

// Tells screen readers, politely, the result of a step (the header's state is a live region of
// its own, and each error an assertive one).
function announce(text) {
  $('announce').textContent = '';
  setTimeout(() => { $('announce').textContent = text; }, 50);  // the same text twice is said twice
}

// What the settings form says beside its button while vadok is not live, by culprit.
const SETTINGS_NOTICES = {
  'no-server': 'The web server does not answer: a write may not reach sets.csv; the page reads it back ' +
    'once the server answers.',
  default: 'vadok is not live: a write goes into sets.csv, and vadok takes it at its next heartbeat once it runs.',
};

// The header, the values marked as old and the controls that depend on a live vadok, for one state.
function showState(seen) {
  connectionState = seen.state;
  const live = seen.state === 'live';
  $('connection').dataset.state = seen.state;
  say($('connection'), connectionText(seen));
  document.body.classList.toggle('stale', !live);
  $('status').classList.toggle('stale', !live);
  const old = seen.since === null ? 'Not new: no status has been read yet.'
    : `Not new: the values below are the last ones read, at ${clock(seen.since)}.`;
  say($('status-stale'), old);
  say($('echo-stale'), old);
  $('pulse').disabled = pulseBusy || !live;
  say($('pulse-reason'), live || pulseBusy ? ''
    : 'Not while vadok is not live: a request left now would fire whenever vadok next starts.');
  say($('settings-notice'), live ? '' : SETTINGS_NOTICES[seen.state] || SETTINGS_NOTICES.default);
}

// Reads status.csv four times a second; the state is judged apart from the reads, by the
// clock, so a read that hangs does not keep the page live.
async function pollStatus() {
  const watch = exchange.statusWatch();
  setInterval(() => showState(watch.state()), STATE_MS);
  for (;;) {
    try {
      const seen = await watch.check();
      if (seen.fresh)
        showFrame(seen.frame.bytes, seen.frame.text);
    } catch (e) {
      // Not an answer of the web server's; the next read tries again.
    }
    showState(watch.state());
    await sleep(POLL_MS);
  }
}

// Resolves with the first frame for which test(frame) holds; rejects with message after limitMs.
function whenFrame(test, limitMs, message) {
  return new Promise((resolve, reject) => {
    let timer = null;
    const listener = (f) => {
      if (test(f)) {
        frameListeners.splice(frameListeners.indexOf(listener), 1);
        clearTimeout(timer);
        resolve(f);
      }
    };
    frameListeners.push(listener);
    if (limitMs !== undefined)
      timer = setTimeout(() => {
        frameListeners.splice(frameListeners.indexOf(listener), 1);
        reject(new Error(message));
      }, limitMs);
    if (frame)
      listener(frame);
  });
}

function steps(list, state) {
  list.dataset.state = state;
}

function step(item, done) {
  item.dataset.done = done ? 'true' : 'false';
}

// ---------------------------------------------------------------- settings

let settingsWanted = null;        // the bytes of the last write, while waiting for their echo

function showEcho(echo) {
  const cells = $('echo').children;
  let differs = false;
  echo.forEach((v, i) => {
    const cellDiffers = settingsWanted !== null && settingsWanted[i] !== v;
    cells[i].textContent = v;
    cells[i].classList.toggle('differs', cellDiffers);
    differs = differs || cellDiffers;
  });
  $('echo-note').textContent = differs && $('settings-steps').dataset.state === 'echoed'
    ? 'Marked with a dashed yellow box: not what this page wrote last. Another writer may have changed ' +
      'sets.csv since.' : '';
}

function settingsInputs() {
  return Array.from($('settings-values').querySelectorAll('input'));
}

// A settings PUT without an answer may still take effect. The page says nothing of the write
// until the web server answers again and sets.csv has been read back: the values landed, and
// the steps go on, or they did not, and nothing changed.
async function putSettingsOrReadBack(values, list) {
  try {
    await exchange.putSettings(values);
    return;
  } catch (e) {
    if (!(e instanceof exchange.NoAnswer))
      throw e;
  }
  steps(list, 'unanswered');
  $('settings-pending').textContent = 'The web server did not answer the write: the page reads sets.csv back ' +
    'once it answers, to tell whether the write took effect.';
  announce('Settings: no answer yet; sets.csv is read back once the web server answers.');
  let back;
  try {
    back = await exchange.settingsReadBack(values);
  } finally {
    $('settings-pending').textContent = '';
  }
  if (!back.landed)
    throw new Error('The web server did not answer the write, and sets.csv read back does not hold it ' +
      `(it holds ${back.line === null ? 'nothing: no file' : back.line}): nothing was changed. Write again.`);
}

async function writeSettings(event) {
  event.preventDefault();
  const values = settingsInputs().map((input) => Number(input.value) || 0);
  const list = $('settings-steps');
  for (const id of ['settings-step-written', 'settings-step-taken', 'settings-step-echoed'])
    step($(id), false);
  $('settings-error').textContent = '';
  $('settings-write').disabled = true;
  try {
    steps(list, 'writing');
    settingsWanted = values.map((v) => v & 0xff);
    await putSettingsOrReadBack(values, list);
    await exchange.markSettings();
    step($('settings-step-written'), true);
    steps(list, 'written');
    announce('Settings: written to sets.csv.');
    await exchange.settingsTaken();
    step($('settings-step-taken'), true);
    steps(list, 'taken');
    announce('Settings: taken by vadok.');
    await whenFrame((f) => f.echo.every((v, i) => v === settingsWanted[i]), ANSWER_LIMIT_MS,
      `vadok took sets.csv, but the MSP's frames did not echo it within ${ANSWER_LIMIT_MS / 1000} s.`);
    step($('settings-step-echoed'), true);
    steps(list, 'echoed');
    announce('Settings: echoed by the MSP. Done.');
  } catch (e) {
    $('settings-error').textContent = e.message;
    steps(list, 'failed');
  } finally {
    $('settings-write').disabled = false;
  }
}

async function setUpSettings() {
  const box = $('settings-values');
  for (let i = 0; i < exchange.SETTINGS_COUNT; i++) {
    const label = document.createElement('label');
    label.textContent = `byte ${i}`;
    const input = document.createElement('input');
    Object.assign(input, { type: 'number', min: 0, max: 255, step: 1, value: 0, required: true, id: `set-${i}` });
    label.appendChild(input);
    box.appendChild(label);
    $('echo').appendChild(document.createElement('li'));
  }
  $('settings-form').addEventListener('submit', writeSettings);
  try {
    const current = await exchange.readSettings();
    if (current)
      current.forEach((v, i) => { settingsInputs()[i].value = v & 0xff; });
  } catch (e) {
    // The form starts at zeros.
  }
}

// ---------------------------------------------------------------- pulse

let pulseBusy = false;            // a pulse asked for by this page is under way
let pulseRequested = false;       // gpio17.txt put by this page and not yet seen taken

// A pulse request still pending when the page goes away is withdrawn: nobody would wait for it,
// and it would fire at vadok's next start. Hiding the page (another tab) withdraws nothing.
window.addEventListener('pagehide', () => {
  if (pulseRequested)
    exchange.withdrawPulseOnLeave();
});

// A pulse PUT without an answer may still put gpio17.txt there, to fire whenever vadok next
// looks. The page withdraws it once the web server answers again, and then says what happened.
async function withdrawUnanswered(list, before) {
  steps(list, 'unanswered');
  $('pulse-error').textContent = 'The web server did not answer the pulse request: it may still arrive, ' +
    'so the page withdraws it (DELETE gpio17.txt) once the web server answers again.';
  let removed;
  try {
    removed = await exchange.withdrawPulse();
  } finally {
    pulseRequested = false;
  }
  const counted = frame && before !== null && movedForward(before, frame.pulses);
  throw new Error(removed ? 'The web server did not answer the pulse request; once it answered, the page ' +
    'withdrew the request (gpio17.txt deleted), so it cannot fire later.'
    : 'The web server did not answer the pulse request; once it answered, no request was left to withdraw: ' +
      (counted ? `vadok took it (pulses ${before} → ${frame.pulses}).` : 'it never arrived.'));
}

async function pulse() {
  const list = $('pulse-steps');
  for (const id of ['pulse-step-requested', 'pulse-step-taken', 'pulse-step-counted'])
    step($(id), false);
  $('pulse-error').textContent = '';
  $('pulse-count').textContent = '';
  pulseBusy = true;
  $('pulse').disabled = true;
  try {
    const before = frame ? frame.pulses : null;
    steps(list, 'requesting');
    pulseRequested = true;
    try {
      await exchange.requestPulse();
    } catch (e) {
      if (!(e instanceof exchange.NoAnswer))
        throw e;
      await withdrawUnanswered(list, before);
      return;
    }
    step($('pulse-step-requested'), true);
    steps(list, 'requested');
    announce('Pulse: requested.');
    try {
      await exchange.pulseTaken((text) => {
        steps(list, 'unanswered');
        $('pulse-error').textContent = text;
      });
    } finally {
      pulseRequested = false;
    }
    $('pulse-error').textContent = '';
    step($('pulse-step-taken'), true);
    steps(list, 'taken');
    announce('Pulse: taken by vadok, line 17 HIGH.');
    if (before === null)
      throw new Error('vadok took the request, but there was no status frame to count the pulse against.');
    const after = await whenFrame((f) => movedForward(before, f.pulses), ANSWER_LIMIT_MS,
      `vadok took the request, but the MSP's pulse count did not move on from ${before} within ` +
      `${ANSWER_LIMIT_MS / 1000} s.`);
    $('pulse-count').textContent = `${before} → ${after.pulses}`;
    step($('pulse-step-counted'), true);
    steps(list, 'counted');
    announce(`Pulse: counted by the MSP, ${before} → ${after.pulses}. Done.`);
  } catch (e) {
    $('pulse-error').textContent = e.message;
    steps(list, 'failed');
  } finally {
    pulseBusy = false;
    $('pulse').disabled = connectionState !== 'live';
  }
}

// ---------------------------------------------------------------- read-back tables

const TABLE_COLORS = { sc: '#1f6feb', lc: '#d9480f', ph: '#7048e8' };
let tablesShownFor = null;        // read-back count of the frame the tables were loaded after

async function loadTables(readBacks) {
  for (let tries = 0; tries < TABLE_TRIES; tries++) {
    const tables = await exchange.readTables();
    const all = exchange.TABLES.every((t) => tables[t.name]);
    if (all || tries === TABLE_TRIES - 1) {
      for (const t of exchange.TABLES)
        plotBytes($(`table-${t.name}`), tables[t.name] ? tables[t.name].bytes : null, TABLE_COLORS[t.name],
          `${t.name}, read back`);
      const when = new Date().toLocaleTimeString();
      $('tables-caption').textContent = all ? `loaded at ${when}, read-back count ${readBacks}`
        : 'no read-back yet';
      return;
    }
    const seen = frame;
    await whenFrame((f) => f !== seen);
  }
}

// Loads the tables once a read-back has been counted, and again whenever the count moves on.
// Until the MSP has counted one the files may not exist, and they are not asked for.
async function followTables() {
  for (;;) {
    const f = await whenFrame((g) => g.readBacks !== tablesShownFor && (g.readBacks !== 0 || tablesShownFor !== null));
    tablesShownFor = f.readBacks;
    try {
      await loadTables(f.readBacks);
    } catch (e) {
      $('tables-caption').textContent = e.message;
    }
  }
}

// ---------------------------------------------------------------- calibration tables

// The values of a table as typed or pasted: numbers separated by commas, blanks or line breaks.
// Anything that is not a whole number stays as it is, so the writer refuses it by its place.
function parseTable(text) {
  return text.split(/[\s,]+/).filter((f) => f !== '').map((f) => (/^[0-9]+$/.test(f) ? Number(f) : f));
}

let calWrites = 0;                // each write starts a new wait for its download
let calLoaded = { name: null, tag: null };  // the table in the editor and its ETag as loaded

function calTableName() {
  return $('cal-name').value;
}

function showCalCount() {
  const n = parseTable($('cal-values').value).length;
  $('cal-count').textContent = `${n} values; the MSP takes ${exchange.CAL_TABLES[calTableName()]}`;
}

// Loads the chosen table into the editor, and keeps its ETag: the write carries it in If-Match,
// so a table that someone else changed since is not overwritten unseen.
async function loadCalTable() {
  $('cal-error').textContent = '';
  $('cal-reload').hidden = true;
  const name = calTableName();
  calLoaded = { name, tag: null };
  try {
    const table = await exchange.readCalTableTagged(name);
    $('cal-values').value = table.text.trim();
    calLoaded = { name, tag: table.tag };
  } catch (e) {
    $('cal-error').textContent = e.message;
  }
  showCalCount();
}

// The outcome of a table in the first download after it was written: from outcomes.csv where
// vadok writes it, else only that a download was counted.
async function calOutcome(name, write, outcomesBefore, downloadsBefore) {
  const f = await whenFrame((g) => movedForward(downloadsBefore, g.downloads));
  if (write !== calWrites)
    return;
  const counted = `downloads ${downloadsBefore} → ${f.downloads}`;
  let outcomes = null;
  try {
    for (let tries = 0; tries < TABLE_TRIES; tries++) {
      outcomes = await exchange.readOutcomes();
      // The download line of a later exchange than the one before the write: a higher count,
      // or another run of vadok.
      const d = outcomes && outcomes.download;
      const before = outcomesBefore && outcomesBefore.download;
      const sameRun = outcomes && outcomesBefore && outcomes.run && outcomesBefore.run &&
        outcomes.run.id === outcomesBefore.run.id;
      if (!outcomes || (d && (!before || !sameRun || d.seq > before.seq)))
        break;
      const seen = frame;
      await whenFrame((g) => g !== seen);
    }
  } catch (e) {
    outcomes = null;
  }
  if (write !== calWrites)
    return;
  const said = outcomes && outcomes.download && outcomes.download.outcomes[name];
  // Only "sent N values" means the MSP got the table: anything else is said as not sent.
  const sent = !said || said.startsWith('sent ');
  $('cal-outcome').textContent = !said ? `downloaded (${counted}); vadok wrote no outcome of ${name}.csv`
    : sent ? `${name}: ${said} (${counted})`
      : `NOT SENT: ${name}: ${said}; the MSP did not get this table (${counted})`;
  $('cal-step-downloaded').dataset.done = sent ? 'true' : 'refused';
  steps($('cal-steps'), sent ? 'downloaded' : 'refused');
  announce(sent ? `Calibration table: downloaded, ${$('cal-outcome').textContent}.`
    : `Calibration table not sent: ${name}: ${said}.`);
  if (!sent)
    $('cal-error').textContent = `The download did not send ${name}.csv: ${said}.`;
}

// A table's PUT without an answer may still take effect: the page says nothing of the write
// until the web server answers again and the table has been read back.
async function writeCalOrReadBack(name, values, tag, list) {
  try {
    return await exchange.writeCalTable(name, values, tag);
  } catch (e) {
    if (!(e instanceof exchange.NoAnswer))
      throw e;
  }
  steps(list, 'unanswered');
  $('cal-pending').textContent = `The web server did not answer the write: the page reads CalFiles/${name}.csv ` +
    'back once it answers, to tell whether the write took effect.';
  announce('Calibration table: no answer yet; the table is read back once the web server answers.');
  let back;
  try {
    back = await exchange.calTableReadBack(name, values);
  } finally {
    $('cal-pending').textContent = '';
  }
  if (!back.landed)
    throw new Error(`The web server did not answer the write, and CalFiles/${name}.csv read back does not hold ` +
      'it: nothing was changed. Write again.');
  return back.tag;
}

async function writeCalTable(event) {
  event.preventDefault();
  const write = ++calWrites;
  const name = calTableName();
  const list = $('cal-steps');
  for (const id of ['cal-step-written', 'cal-step-downloaded'])
    step($(id), false);
  $('cal-error').textContent = '';
  $('cal-outcome').textContent = '';
  $('cal-write').disabled = true;
  try {
    const values = parseTable($('cal-values').value);
    steps(list, 'writing');
    const downloadsBefore = frame ? frame.downloads : null;
    const tag = calLoaded.name === name ? calLoaded.tag : null;
    // Refuses a short table before writing, and a table changed by someone else since it was loaded.
    calLoaded = { name, tag: await writeCalOrReadBack(name, values, tag, list) };
    step($('cal-step-written'), true);
    steps(list, 'written');
    announce(`Calibration table: CalFiles/${name}.csv written.`);
    let outcomesBefore = null;
    try {
      outcomesBefore = await exchange.readOutcomes();
    } catch (e) {
      // Without it, the first download line that comes is taken as this table's.
    }
    if (downloadsBefore !== null)
      calOutcome(name, write, outcomesBefore, downloadsBefore);
  } catch (e) {
    $('cal-error').textContent = e instanceof exchange.Changed
      ? `${e.message}. Reload it to see the other writer's values, then write again.` : e.message;
    $('cal-reload').hidden = !(e instanceof exchange.Changed);
    steps(list, e instanceof exchange.Changed ? 'changed' : 'failed');
  } finally {
    $('cal-write').disabled = false;
  }
}

function setUpCalEditor() {
  for (const name of Object.keys(exchange.CAL_TABLES)) {
    const option = document.createElement('option');
    option.value = name;
    option.textContent = `CalFiles/${name}.csv (${exchange.CAL_TABLES[name]} values)`;
    $('cal-name').appendChild(option);
  }
  $('cal-form').addEventListener('submit', writeCalTable);
  $('cal-load').addEventListener('click', loadCalTable);
  $('cal-reload').addEventListener('click', loadCalTable);
  $('cal-name').addEventListener('change', loadCalTable);
  $('cal-values').addEventListener('input', showCalCount);
  loadCalTable();
}

// ---------------------------------------------------------------- simulated MSP

async function simulatedMsp(trigger) {
  const list = $('msp-steps');
  const counter = trigger === 'readback' ? 'readBacks' : 'downloads';
  for (const id of ['msp-step-requested', 'msp-step-done'])
    step($(id), false);
  $('msp-error').textContent = '';
  $('msp-count').textContent = '';
  for (const b of [$('msp-readback'), $('msp-download')])
    b.disabled = true;
  try {
    const before = frame ? frame[counter] : null;
    const name = trigger === 'readback' ? 'read-backs' : 'downloads';
    if (before === null)
      throw new Error('no status frame yet to count the exchange against');
    steps(list, 'requesting');
    await exchange.simulatedMsp(trigger);
    step($('msp-step-requested'), true);
    steps(list, 'requested');
    // The demo takes its control file within a tenth of a second; the exchange and the frame
    // that counts it follow.
    const after = await whenFrame((f) => movedForward(before, f[counter]), ANSWER_LIMIT_MS,
      `the MSP's ${name} count did not move on from ${before} within ${ANSWER_LIMIT_MS / 1000} s: ` +
      'is vadok running?');
    $('msp-count').textContent = `${name} ${before} → ${after[counter]}`;
    step($('msp-step-done'), true);
    steps(list, 'done');
  } catch (e) {
    $('msp-error').textContent = e.message;
    steps(list, 'failed');
  } finally {
    for (const b of [$('msp-readback'), $('msp-download')])
      b.disabled = false;
  }
}

// ---------------------------------------------------------------- restarts of vadok

// Follows the run line of outcomes.csv: a new RUN_ID is a restart of vadok, after which its
// counts in that file start again at 0. The page says so in the header, with the time the new
// run started. The file outlives vadok, so it is read while vadok is not live too, and a page
// loaded then sees the restart. Where vadok writes no outcome file, it is asked for again only
// once vadok is live again after not being so (a browser logs each 404 as an error).
async function followRuns() {
  let run = null;
  let absent = false;
  let wasLive = true;
  for (;;) {
    const live = connectionState === 'live';
    if (connectionState !== 'no-server' && (!absent || (live && !wasLive))) {
      try {
        const outcomes = await exchange.readOutcomes();
        absent = outcomes === null;
        const now = outcomes && outcomes.run;
        if (now && run && now.id !== run.id) {
          const text = `vadok restarted: a new run began at ${clock(now.started * 1000)} ` +
            `(run ${now.id.slice(0, 8)}…, version ${now.version}); its counts in outcomes.csv start again at 0.`;
          $('restart').textContent = text;
        }
        if (now)
          run = now;
      } catch (e) {
        // Read again next time.
      }
    }
    wasLive = live;
    await sleep(RUN_CHECK_MS);
  }
}

// ---------------------------------------------------------------- start

setUpSettings();
setUpCalEditor();
$('pulse').addEventListener('click', pulse);
$('msp-readback').addEventListener('click', () => simulatedMsp('readback'));
$('msp-download').addEventListener('click', () => simulatedMsp('download'));
for (const t of exchange.TABLES)
  plotBytes($(`table-${t.name}`), null, TABLE_COLORS[t.name], `${t.name}, read back`);
plot($('history-temp'), [], { lo: 20, hi: 30, x0: 0, x1: 1, color: '#d9480f', digits: 1 });
plot($('history-sine'), [], { lo: 0, hi: 255, x0: 0, x1: 1, color: '#1f6feb' });
plotBytes($('trace'), null, '#2a7a38', 'Trace, bytes 32–79 of this frame', 32);
pollStatus();
followTables();
followRuns();
