// The front end's side of vadok's exchange files, reached through the web server that serves
// the folder the daemon sees as /var/www/html. Plain fetch() with relative paths; nothing else.
// Copy this file as it is; the rules a front end must keep are written beside the code.
'use strict';

const exchange = (() => {
  // The MSP raises line 4, and vadok rewrites status.csv, once a second.
  const HEARTBEAT_MS = 1000;
  // status.csv unchanged for three heartbeats: vadok has stopped, or the MSP no longer raises
  // line 4. The files cannot tell these two apart; neither sends new status.
  const STALE_MS = 3 * HEARTBEAT_MS;
  // Longest wait for vadok to take a request: sets.ack comes with the next heartbeat, and
  // gpio17.txt goes within vadok's 1 s wait for edges, both delayed by at most one 2 s pulse
  // in progress, during which vadok serves nothing. Two seconds more for a busy board.
  const TAKEN_MS = 5000;
  // Longest wait for the web server's answer to one request; one that has not answered by then
  // is abandoned and counts as no answer.
  const ANSWER_MS = 3000;
  // A read that has waited this long for its answer says the web server is not answering
  // (a status.csv comes back within milliseconds from a server that works). It names the
  // culprit only: the state stays live until STALE_MS after the last change all the same, and
  // is then 'no-server' rather than 'stale'.
  const SLOW_MS = 1000;
  // While the web server does not answer, one request at a time tries it, at most once in this
  // long: every request that fails leaves an error in the browser's console.
  const RETRY_MS = 1000;
  const POLL_MS = 250;        // how often a waiting request looks again

  const STATUS_BYTES = 80;
  const SETTINGS_COUNT = 20;
  const TABLES = [
    { name: 'sc', bytes: 234 },
    { name: 'lc', bytes: 234 },
    { name: 'ph', bytes: 72 },
  ];
  // The calibration tables a download sends, and how many values the MSP takes of each.
  const CAL_TABLES = { sc: 234, lc: 234, ph: 72, calTrg: 36 };
  const READ_TRIES = 5;       // a file caught while the daemon rewrites it is read again
  const READ_RETRY_MS = 40;
  // The demo's simulated MSP only: the web server maps these to the demo's control files.
  const SIMULATED_MSP_TRIGGERS = { readback: 'simulated-msp/readback', download: 'simulated-msp/download' };

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const seconds = (ms) => `${ms / 1000} s`;

  // The web server did not answer (refused, broken off or silent for ANSWER_MS). A PUT or a
  // DELETE without an answer may still take effect: a server that was only slow carries it out
  // when it goes on.
  class NoAnswer extends Error {}
  // A PUT with If-Match refused with 412: another writer changed the file since it was read.
  class Changed extends Error {}

  let serverAway = false;     // the last request got no answer
  let nextTry = 0;            // while away: when the next request may try the server
  const answerWaiters = [];   // whenAnswering() calls waiting for the server's next answer

  // fetch() with a time limit; a request without an HTTP answer throws NoAnswer. The limit
  // runs on while the body is read, so a body that stops coming fails the read too. While the
  // server is away, requests wait their turn: one tries every RETRY_MS, and the first answer
  // lets the others go.
  async function request(url, options = {}) {
    while (serverAway && Date.now() < nextTry)
      await sleep(Math.min(POLL_MS, nextTry - Date.now()));
    if (serverAway)
      nextTry = Date.now() + RETRY_MS;
    const abort = new AbortController();
    setTimeout(() => abort.abort(), ANSWER_MS);
    try {
      const response = await fetch(url, { cache: 'no-store', ...options, signal: abort.signal });
      serverAway = false;
      for (const resolve of answerWaiters.splice(0))
        resolve();
      return response;
    } catch (e) {
      if (!serverAway)
        nextTry = Date.now() + RETRY_MS;
      serverAway = true;
      throw new NoAnswer(`no answer from the web server (${options.method || 'GET'} ${url})`);
    }
  }

  // Resolves once the web server has answered a request after the last one it left without an
  // answer; at once when the last request was answered. Requests that got no answer before it
  // reached the server are carried out by then, ahead of the one answered.
  function whenAnswering() {
    return new Promise((resolve) => (serverAway ? answerWaiters.push(resolve) : resolve()));
  }

  async function expect(response, what) {
    if (!response.ok)
      throw new Error(`${what}: ${response.status} ${response.statusText}`);
  }

  // A byte-list file as the daemon writes it: exactly n values 0..255 separated by commas, then
  // one "\n". The daemon rewrites its files in place, so a read can see an empty file or the
  // first part of one; anything short of the whole form is that, and gives null.
  function parseByteList(text, n) {
    if (typeof text !== 'string' || !text.endsWith('\n'))
      return null;
    const fields = text.slice(0, -1).split(',');
    if (fields.length !== n)
      return null;
    const bytes = new Array(n);
    for (let i = 0; i < n; i++) {
      if (!/^(0|[1-9][0-9]{0,2})$/.test(fields[i]))
        return null;
      bytes[i] = Number(fields[i]);
      if (bytes[i] > 255)
        return null;
    }
    return bytes;
  }

  // Reads a byte-list file of n values. Resolves to { bytes, text, modified, age, tag } for a
  // complete file, or to null when the file does not exist or stayed incomplete over a few
  // quick reads. modified is the Last-Modified header as a time value, age how long before the
  // server's Date that was (both to the second; null without the headers), tag the ETag.
  // Throws NoAnswer as soon as a read gets no answer from the web server: only a file caught
  // half written is read again.
  async function readByteList(url, n) {
    for (let attempt = 0; attempt < READ_TRIES; attempt++) {
      if (attempt > 0)
        await sleep(READ_RETRY_MS);
      const response = await request(url);
      let text;
      try {
        if (response.status === 404)
          return null;
        if (!response.ok)
          continue;
        text = await response.text();  // fails too when the daemon truncated it mid-answer
      } catch (e) {
        if (e.name === 'AbortError')
          throw new NoAnswer(`the web server stopped answering (GET ${url})`);
        continue;
      }
      const bytes = parseByteList(text, n);
      if (bytes) {
        const modified = Date.parse(response.headers.get('Last-Modified'));
        const date = Date.parse(response.headers.get('Date'));
        const known = !Number.isNaN(modified) && !Number.isNaN(date);
        return { bytes, text, modified: known ? modified : null, age: known ? Math.max(0, date - modified) : null,
          tag: response.headers.get('ETag') };
      }
    }
    return null;
  }

  const readStatus = () => readByteList('ramdisk/status.csv', STATUS_BYTES);

  // Follows status.csv and says whether vadok is live. The rule: live only within STALE_MS of
  // the last change of the file (its bytes, its ETag or its Last-Modified); a file that is
  // there but no longer changes is no sign of life, since the web server and the file outlive
  // the daemon. The state is judged by the clock, whatever the reads are doing: a read that
  // hangs does not keep the page live.
  // check() reads the file once and resolves to { frame, fresh }: frame is the last complete
  // frame read ({ bytes, text, ... }) or null, fresh is true when this read brought a new one.
  // state() says, at any moment, { state, frame, since }:
  //   state: 'live' (a change within STALE_MS), 'stale' (none for longer, and the web server
  //   answers), 'no-server' (none for longer, and the web server does not answer: its last
  //   read failed or has waited SLOW_MS), 'waiting' (no complete status.csv seen yet);
  //   since: the browser's time of the last change, null if none; answeredAt: the browser's
  //   time of the web server's last answer, null if none.
  function statusWatch() {
    let last = null;
    let changedAt = null;
    let askedAt = null;       // start of the read in progress
    let failed = false;       // the last read got no answer
    let answeredAt = null;
    async function check() {
      askedAt = Date.now();
      let read;
      try {
        read = await readStatus();
      } catch (e) {
        if (!(e instanceof NoAnswer))
          throw e;
        failed = true;
        return { frame: last, fresh: false };
      } finally {
        askedAt = null;
      }
      failed = false;
      const now = Date.now();
      answeredAt = now;
      let fresh = false;
      if (read && (!last || read.text !== last.text || read.tag !== last.tag || read.modified !== last.modified)) {
        fresh = !last || read.text !== last.text;
        if (last)
          changedAt = now;
        else if (read.age !== null)
          // A first read, after a reload, may find a file that stopped changing a while ago.
          // Both headers count whole seconds, so the true age is less than the difference of
          // the two plus one second: taken as that, the page is never live for longer.
          changedAt = now - read.age - 1000;
        last = read;
      }
      return { frame: last, fresh };
    }
    function state(now = Date.now()) {
      const silent = failed || (askedAt !== null && now - askedAt >= SLOW_MS);
      let s = 'waiting';      // also until the first change where the server gives no dates
      if (changedAt !== null && now - changedAt <= STALE_MS)
        s = 'live';
      else if (silent)
        s = 'no-server';
      else if (changedAt !== null)
        s = 'stale';
      return { state: s, frame: last, since: changedAt, answeredAt };
    }
    return { check, state };
  }

  // The three read-back tables; each is { bytes, text } or null.
  async function readTables() {
    const files = await Promise.all(TABLES.map((t) => readByteList(`ramdisk/${t.name}.csv`, t.bytes)));
    const tables = {};
    TABLES.forEach((t, i) => { tables[t.name] = files[i]; });
    return tables;
  }

  // The first line of sets.csv, the one the daemon reads; null when there is no sets.csv.
  async function readSettingsLine() {
    const response = await request('ramdisk/sets.csv');
    if (!response.ok)
      return null;
    return (await response.text()).split('\n')[0];
  }

  // The settings now in sets.csv, as the daemon reads them: the first line, its first 20 fields.
  async function readSettings() {
    const line = await readSettingsLine();
    return line === null ? null : line.split(',').slice(0, SETTINGS_COUNT).map((f) => parseInt(f, 10) || 0);
  }

  const settingsLine = (values) => values.map((v) => String(v)).join(',');

  // Does the file exist right now?
  async function exists(url) {
    const response = await request(url, { method: 'HEAD' });
    if (response.status === 404)
      return false;
    await expect(response, `HEAD ${url}`);
    return true;
  }

  let ackDeletedAt = null;     // status.csv as it was when this page last deleted sets.ack

  // Writes sets.csv as one line. The server stores a PUT's body under a temporary name and
  // renames it into place, so the daemon never reads half of it. Deleting sets.ack afterwards
  // (not before) means the next sets.ack to appear comes from a heartbeat that read the new file.
  // vadok makes sets.ack on every heartbeat, so with status.csv unchanged since this page's
  // last delete it is not there, and is not asked for (a browser logs each 404 as an error).
  // A sets.ack that is not there all the same (another writer deleted it) is fine.
  // writeSettings() is putSettings() then markSettings(); a PUT that got no answer throws
  // NoAnswer, and settingsReadBack() then tells whether it took effect.
  async function writeSettings(values) {
    await putSettings(values);
    await markSettings();
  }

  async function putSettings(values) {
    const line = settingsLine(values) + '\n';
    await expect(await request('ramdisk/sets.csv', { method: 'PUT', body: line }), 'PUT ramdisk/sets.csv');
  }

  async function markSettings() {
    const status = await readStatus();
    if (ackDeletedAt !== null && status && status.text === ackDeletedAt.text && status.tag === ackDeletedAt.tag)
      return;
    const gone = await request('ramdisk/sets.ack', { method: 'DELETE' });
    if (gone.status !== 404)
      await expect(gone, 'DELETE ramdisk/sets.ack');
    ackDeletedAt = status;
  }

  // After a settings PUT without an answer, which may still have taken effect: waits until the
  // web server answers again, then reads sets.csv back. Resolves to { landed, line }: landed is
  // true when the first line of sets.csv is the one written, line what it is (null: no file).
  async function settingsReadBack(values) {
    for (;;) {
      await whenAnswering();
      try {
        const line = await readSettingsLine();
        return { landed: line === settingsLine(values), line };
      } catch (e) {
        if (!(e instanceof NoAnswer))
          throw e;
      }
    }
  }

  // After writeSettings(): resolves once sets.ack is back, that is once a heartbeat has read the
  // new sets.csv; throws after TAKEN_MS. sets.ack is asked for only after status.csv has
  // changed since the delete: that heartbeat has made the marker already, so the page never
  // asks for a file that is not there (a browser logs each 404 as an error).
  async function settingsTaken() {
    const end = Date.now() + TAKEN_MS;
    const base = await readStatus();
    let seen = base;
    while (Date.now() < end) {
      await sleep(POLL_MS);
      const now = await readStatus();
      if (!now || (seen && now.text === seen.text && now.modified === seen.modified))
        continue;
      seen = now;
      if (await exists('ramdisk/sets.ack'))
        return;
    }
    throw new Error(`sets.ack did not appear within ${seconds(TAKEN_MS)}: is vadok running? ` +
      'sets.csv holds the new values; vadok sends them on every heartbeat once it runs.');
  }

  // Asks for one 2-second pulse on line 17: the file's presence is the request. Throws NoAnswer
  // when the PUT got no answer: the request may still arrive, so withdraw it (withdrawPulse()).
  async function requestPulse() {
    await expect(await request('ramdisk/gpio17.txt', { method: 'PUT', body: '' }), 'PUT ramdisk/gpio17.txt');
  }

  const pulsePending = () => exists('ramdisk/gpio17.txt');

  // Withdraws a pulse request as the page goes away (pagehide): a keepalive request outlives
  // the page, where sendBeacon could only POST. Nothing waits for its answer.
  function withdrawPulseOnLeave() {
    fetch('ramdisk/gpio17.txt', { method: 'DELETE', keepalive: true }).catch(() => {});
  }

  // Withdraws a pulse request given up on, once the web server answers again: a PUT without an
  // answer may have put gpio17.txt there after all, or be carried out just before. Resolves to
  // true when it deleted a request, false when none was there (it never arrived, or vadok took
  // it: the MSP's pulse count tells). Throws when the server refuses the delete.
  async function withdrawPulse() {
    for (;;) {
      await whenAnswering();
      let response;
      try {
        response = await request('ramdisk/gpio17.txt', { method: 'DELETE' });
      } catch (e) {
        if (!(e instanceof NoAnswer))
          throw e;
        continue;
      }
      if (response.status === 404)
        return false;
      await expect(response, 'DELETE ramdisk/gpio17.txt');
      return true;
    }
  }

  // After requestPulse(): resolves once the daemon has taken the request (it deletes the file as
  // line 17 goes HIGH). A request still there after TAKEN_MS is withdrawn: a gpio17.txt left
  // while vadok is stopped would fire at its next start, long after anyone wanted it. Throws
  // saying what happened; a withdrawal that the server refuses leaves the request standing, one
  // it does not answer is made again once it answers (onPending is told meanwhile).
  async function pulseTaken(onPending = () => {}) {
    const end = Date.now() + TAKEN_MS;
    while (Date.now() < end) {
      try {
        if (!(await pulsePending()))
          return;
      } catch (e) {
        if (!(e instanceof NoAnswer))
          throw e;
      }
      await sleep(POLL_MS);
    }
    const waited = `gpio17.txt was not taken within ${seconds(TAKEN_MS)}: is vadok running?`;
    let withdrawn;
    try {
      withdrawn = await request('ramdisk/gpio17.txt', { method: 'DELETE' });
    } catch (e) {
      if (!(e instanceof NoAnswer))
        throw e;
      onPending(`${waited} Its withdrawal got no answer (${e.message}): ` +
        'the page deletes gpio17.txt once the web server answers again.');
      if (await withdrawPulse())
        throw new Error(`${waited} The request was withdrawn once the web server answered again ` +
          '(gpio17.txt deleted), so it cannot fire later.');
      return;  // taken meanwhile
    }
    if (withdrawn.status === 404)
      return;  // taken at the last moment
    if (!withdrawn.ok)
      throw new Error(`${waited} It could not be withdrawn (DELETE ramdisk/gpio17.txt: ${withdrawn.status}): ` +
        'it fires when vadok next runs.');
    throw new Error(`${waited} The request was withdrawn (gpio17.txt deleted), so it cannot fire later.`);
  }

  // Writes a calibration table for the next download, as one line. A table with fewer values
  // than the MSP takes is refused here, before anything is written: the download would skip
  // it, and the MSP, which sees only the writes that happen, would take the next table in its
  // place. The server writes the body under a temporary name and renames it into place, as
  // for sets.csv, so a download never reads half a table.
  // With tag (the ETag of the file as read, readCalTableTagged()) the PUT carries If-Match, and
  // a file that another writer changed since is not overwritten: Changed is thrown. Resolves to
  // the tag of the file as written, for the next write; where another writer came between the
  // write and the read that gets it, to the old tag, so that the next write is refused too.
  async function writeCalTable(name, values, tag = null) {
    const n = CAL_TABLES[name];
    if (n === undefined)
      throw new Error(`${name}: not a calibration table (${Object.keys(CAL_TABLES).join(', ')})`);
    if (!Array.isArray(values) || values.length < n)
      throw new Error(`${name}.csv: ${Array.isArray(values) ? values.length : 'no'} values, the MSP takes ${n}; not written`);
    const bad = values.findIndex((v) => !Number.isInteger(v) || v < 0 || v > 255);
    if (bad >= 0)
      throw new Error(`${name}.csv: value ${bad + 1} (${values[bad]}) is not a byte 0..255; not written`);
    const url = `CalFiles/${name}.csv`;
    const body = values.join(',') + '\n';
    const response = await request(url, { method: 'PUT', body, headers: tag ? { 'If-Match': tag } : {} });
    if (response.status === 412)
      throw new Changed(`CalFiles/${name}.csv was changed by someone else since you loaded it; not written`);
    await expect(response, `PUT ${url}`);
    const now = await readCalTableTagged(name);
    return now.text === body ? now.tag : tag;
  }

  // The text of a calibration table as it is now, with its ETag: { text, tag }.
  async function readCalTableTagged(name) {
    const url = `CalFiles/${name}.csv`;
    const response = await request(url);
    await expect(response, `GET ${url}`);
    return { text: await response.text(), tag: response.headers.get('ETag') };
  }

  // After a table's PUT without an answer, which may still have taken effect: waits until the
  // web server answers again, then reads the table back. Resolves to { landed, tag }: landed is
  // true when the file holds the table written, tag the file's ETag as read.
  async function calTableReadBack(name, values) {
    for (;;) {
      await whenAnswering();
      try {
        const now = await readCalTableTagged(name);
        return { landed: now.text === values.join(',') + '\n', tag: now.tag };
      } catch (e) {
        if (!(e instanceof NoAnswer))
          throw e;
      }
    }
  }

  // The text of a calibration table as it is now.
  const readCalTable = async (name) => (await readCalTableTagged(name)).text;

  // The outcome of each kind of exchange since vadok started, from ramdisk/outcomes.csv:
  // { run: { version, started, id }, readback|download: { seq, ended, outcomes: { name: text } },
  //   pulse: { seq, ended } }, or null where the file is not there (a vadok that does not
  // write it). Lines and fields not known here are passed over.
  async function readOutcomes() {
    const response = await request('ramdisk/outcomes.csv');
    if (response.status === 404)
      return null;
    await expect(response, 'GET ramdisk/outcomes.csv');
    const found = {};
    for (const line of (await response.text()).split('\n')) {
      const [kind, ...fields] = line.split(',');
      if (kind === 'run' && fields.length >= 3) {
        found.run = { version: fields[0], started: Number(fields[1]), id: fields[2] };
      } else if (['readback', 'download', 'pulse'].includes(kind) && fields.length >= 2) {
        const outcomes = {};
        for (const field of fields.slice(2)) {
          const eq = field.indexOf('=');
          if (eq > 0)
            outcomes[field.slice(0, eq)] = field.slice(eq + 1);
        }
        found[kind] = { seq: Number(fields[0]), ended: Number(fields[1]), outcomes };
      }
    }
    return found;
  }

  // The demo's simulated MSP: raise its read-back or download line. On a board only the MSP can.
  async function simulatedMsp(trigger) {
    const url = SIMULATED_MSP_TRIGGERS[trigger];
    await expect(await request(url, { method: 'PUT', body: '' }), `PUT ${url}`);
  }

  return {
    HEARTBEAT_MS, STALE_MS, TAKEN_MS, ANSWER_MS, SLOW_MS, RETRY_MS, STATUS_BYTES, SETTINGS_COUNT, TABLES,
    CAL_TABLES, NoAnswer, Changed, whenAnswering, parseByteList, readByteList, readStatus, statusWatch, readTables,
    readSettings, readSettingsLine, writeSettings, putSettings, markSettings, settingsReadBack, settingsTaken,
    requestPulse, pulsePending, pulseTaken, withdrawPulse, withdrawPulseOnLeave, writeCalTable, readCalTable,
    readCalTableTagged, calTableReadBack, readOutcomes, simulatedMsp,
  };
})();
