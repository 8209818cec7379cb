// The front end's side of vadok's exchange files, reached through the web server that serves
// the folder the daemon sees as /var/www/html. Plain fetch() with relative paths; nothing else.
'use strict';

const exchange = (() => {
  const STATUS_BYTES = 80;
  const SETTINGS_COUNT = 20;
  const TABLES = [
    { name: 'sc', bytes: 234 },
    { name: 'lc', bytes: 234 },
    { name: 'ph', bytes: 72 },
  ];
  const READ_TRIES = 5;       // a file caught while the daemon rewrites it is read again
  const READ_RETRY_MS = 40;
  // The demo's simulated MSP only: the web server maps these to the demo's control files.
  const SIMULATED_MSP_TRIGGERS = { readback: 'simulated-msp/readback', download: 'simulated-msp/download' };

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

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

  // Reads a byte-list file of n values. Resolves to { bytes, text } for a complete file, or to
  // null when the file does not exist or stayed incomplete over a few quick reads.
  async function readByteList(url, n) {
    for (let attempt = 0; attempt < READ_TRIES; attempt++) {
      if (attempt > 0)
        await sleep(READ_RETRY_MS);
      let text;
      try {
        const response = await fetch(url, { cache: 'no-store' });
        if (response.status === 404)
          return null;
        if (!response.ok)
          continue;
        text = await response.text();  // fails too when the daemon truncated it mid-answer
      } catch (e) {
        continue;
      }
      const bytes = parseByteList(text, n);
      if (bytes)
        return { bytes, text };
    }
    return null;
  }

  const readStatus = () => readByteList('ramdisk/status.csv', STATUS_BYTES);

  // The three read-back tables; each is { bytes, text } or null.
  async function readTables() {
    const files = await Promise.all(TABLES.map((t) => readByteList(`ramdisk/${t.name}.csv`, t.bytes)));
    const tables = {};
    TABLES.forEach((t, i) => { tables[t.name] = files[i]; });
    return tables;
  }

  // The settings now in sets.csv, as the daemon reads them: the first line, its first 20 fields.
  async function readSettings() {
    const response = await fetch('ramdisk/sets.csv', { cache: 'no-store' });
    if (!response.ok)
      return null;
    const line = (await response.text()).split('\n')[0];
    return line.split(',').slice(0, SETTINGS_COUNT).map((f) => parseInt(f, 10) || 0);
  }

  async function expect(response, what) {
    if (!response.ok)
      throw new Error(`${what}: ${response.status} ${response.statusText}`);
  }

  // Does the file exist right now?
  async function exists(url) {
    const response = await fetch(url, { method: 'HEAD', cache: 'no-store' });
    if (response.status === 404)
      return false;
    await expect(response, `HEAD ${url}`);
    return true;
  }

  // Writes sets.csv as one line. The server stores a PUT's body under a temporary name and
  // renames it into place, so the daemon never reads half of it. Deleting sets.ack afterwards
  // (not before) means the next sets.ack to appear comes from a heartbeat that read the new file.
  async function writeSettings(values) {
    const line = values.map((v) => String(v)).join(',') + '\n';
    await expect(await fetch('ramdisk/sets.csv', { method: 'PUT', body: line }), 'PUT ramdisk/sets.csv');
    const gone = await fetch('ramdisk/sets.ack', { method: 'DELETE' });
    if (gone.status !== 404)
      await expect(gone, 'DELETE ramdisk/sets.ack');
  }

  const settingsTaken = () => exists('ramdisk/sets.ack');

  // Asks for one 2-second pulse on line 17: the file's presence is the request.
  async function requestPulse() {
    await expect(await fetch('ramdisk/gpio17.txt', { method: 'PUT', body: '' }), 'PUT ramdisk/gpio17.txt');
  }

  // True until the daemon has taken the request (it deletes the file as line 17 goes HIGH).
  const pulsePending = () => exists('ramdisk/gpio17.txt');

  // The demo's simulated MSP: raise its read-back or download line. On a board only the MSP can.
  async function simulatedMsp(trigger) {
    const url = SIMULATED_MSP_TRIGGERS[trigger];
    await expect(await fetch(url, { method: 'PUT', body: '' }), `PUT ${url}`);
  }

  const simulatedMspPending = (trigger) => exists(SIMULATED_MSP_TRIGGERS[trigger]);

  return {
    STATUS_BYTES, SETTINGS_COUNT, TABLES,
    parseByteList, readByteList, readStatus, readTables, readSettings,
    writeSettings, settingsTaken, requestPulse, pulsePending,
    simulatedMsp, simulatedMspPending,
  };
})();
