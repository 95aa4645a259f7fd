// SPDX-License-Identifier: Apache-2.0
// The web server's CPU per update per client: one controller of 10,000
// variables (web_rig, in-process simulator) of which 1,000 change every
// 100 ms, and 0, 8 and 32 clients (the default bound) on the live stream. The rig's own CPU
// time (getrusage) is read at the start and end of each window; the
// clients' cost is the difference to the window without clients, divided
// by the updates each client received. Windows are interleaved over three
// rounds; median and range are printed.
//   node bench/web_load.mjs [BUILD_DIR]
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';

const build = path.resolve(process.argv[2] || 'build');
const VARIABLES = 10000, CHURN = 1000, WINDOW_MS = 5000, CLIENTS = [0, 8, 32], ROUNDS = 3;
const rig = spawn(path.join(build, 'web_rig'), ['--controllers', '1', '--variables', String(VARIABLES), '--poll', '100',
  '--churn', String(CHURN)], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = readline.createInterface({ input: rig.stdout });
const waiting = [];
const url = await new Promise((resolve) => lines.on('line', (l) => {
  if (l.startsWith('serving ')) return resolve(l.slice(8));
  if (l.startsWith('ticks ')) waiting.shift()(Number(l.slice(6)));
}));
const cpuMs = () => new Promise((r) => { waiting.push(r); rig.stdin.write('ticks\n'); });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One live stream that counts the value entries it receives.
function client() {
  const c = { updates: 0, abort: new AbortController() };
  fetch(url + 'api/events', { signal: c.abort.signal }).then(async (res) => {
    const reader = res.body.getReader(), dec = new TextDecoder();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      const text = dec.decode(value, { stream: true });
      for (let at = text.indexOf('"good",'); at >= 0; at = text.indexOf('"good",', at + 1)) c.updates++;
    }
  }).catch(() => {});
  return c;
}

async function window(n) {
  const clients = Array.from({ length: n }, client);
  await sleep(1500);  // the snapshot is sent and the streams settle
  const u0 = clients.map((c) => c.updates), t0 = await cpuMs(), start = Date.now();
  await sleep(WINDOW_MS);
  const t1 = await cpuMs(), secs = (Date.now() - start) / 1000;
  const perClient = n ? clients.reduce((s, c, i) => s + c.updates - u0[i], 0) / n / secs : 0;
  clients.forEach((c) => c.abort.abort());
  return { cpu: (t1 - t0) / secs / 1000, updates: perClient };  // cores, updates/s per client
}

await sleep(3000);  // the first passes and the first snapshot
const results = Object.fromEntries(CLIENTS.map((n) => [n, []]));
for (let r = 0; r < ROUNDS; r++) for (const n of CLIENTS) results[n].push(await window(n));
const med = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const base = med(results[0].map((w) => w.cpu));
console.log(`${VARIABLES} variables, ${CHURN} changing every 100 ms; CPU of the whole process (runtime, feed, streams)`);
for (const n of CLIENTS) {
  const cpu = results[n].map((w) => w.cpu), upd = results[n].map((w) => w.updates);
  let line = `clients ${String(n).padStart(2)}: ${med(cpu).toFixed(3)} cores (${Math.min(...cpu).toFixed(3)}..${Math.max(...cpu).toFixed(3)})`;
  if (n) {
    const perUpdate = results[n].map((w) => ((w.cpu - base) / (n * w.updates)) * 1e6);
    line += `, ${Math.round(med(upd))} updates/s each, ${med(perUpdate).toFixed(2)} us CPU per update per client` +
      ` (${Math.min(...perUpdate).toFixed(2)}..${Math.max(...perUpdate).toFixed(2)})`;
  }
  console.log(line);
}
rig.stdin.end();
