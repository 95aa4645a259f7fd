// SPDX-License-Identifier: Apache-2.0
// The web panel in a real browser: Debian's chromium, headless, driven by
// puppeteer-core, against tarvik-gateway serving two simulated controllers
// (tarvik-sim --control, whose registers the test reads and sets).
// BUILD_DIR names the build (default build/); SCREENSHOT a PNG to write.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const build = path.resolve(process.env.BUILD_DIR || path.join(root, 'build'));
const puppeteer = createRequire(path.join(root, 'host/web/package.json'))('puppeteer-core');
const TOKEN = 'browser-test-token-0123456789';
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-panel-'));
const children = [];

// A simulator whose registers the test reads and sets on its stdin.
class Sim {
  // machine: registers that change by themselves (a counter at 0, a wave at 1).
  async start(machine) {
    const args = ['--port', '0', '--control'].concat(machine ? ['--machine'] : []);
    this.proc = spawn(path.join(build, 'tarvik-sim'), args, { stdio: ['pipe', 'pipe', 'inherit'] });
    children.push(this.proc);
    this.lines = readline.createInterface({ input: this.proc.stdout });
    this.waiting = [];
    const port = new Promise((resolve) => {
      this.lines.on('line', (line) => {
        const m = line.match(/^listening on .*:(\d+)$/);
        if (m) return resolve(Number(m[1]));
        const w = this.waiting.shift();
        if (w) w(line);
      });
    });
    this.port = await port;
  }
  command(line) {
    return new Promise((resolve) => { this.waiting.push(resolve); this.proc.stdin.write(line + '\n'); });
  }
  async word(address) {
    const answer = await this.command(`get 0 2 ${address} 1`);
    assert.match(answer, /^ok \d+$/);
    return Number(answer.slice(3));
  }
  kill() { this.proc.kill('SIGKILL'); }
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

function controller(name, port) {
  return { name, host: '127.0.0.1', port, timeoutMs: 200, retryLimit: 1, pollIntervalMs: 100, maxAgeMs: 1000,
    variables: [
      { name: 'counter', type: 6, address: '0' },
      { name: 'wave', type: 6, address: '1' },
      { name: 'speed', type: 6, address: '100', format: 'uint16', unit: 'rpm', writable: true },
      { name: 'temp', type: 6, address: '120', format: 'float32', unit: 'degC' },
      { name: 'lamps', type: 2, address: '2000', count: 4, writable: true },
    ] };
}

const sims = [new Sim(), new Sim()];
let gateway, browser, url;

async function waitForServer(deadline) {
  for (;;) {
    try {
      const r = await fetch(url + 'api/controllers');
      if (r.ok) return;
    } catch (e) { /* not listening yet */ }
    if (Date.now() > deadline) throw new Error('the gateway never served ' + url);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function chromiumPath() {
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
}

before(async () => {
  await Promise.all(sims.map((s, i) => s.start(i === 0)));
  const port = await freePort();
  url = `http://127.0.0.1:${port}/`;
  const tokenFile = path.join(tmp, 'token');
  fs.writeFileSync(tokenFile, TOKEN + '\n', { mode: 0o600 });
  const plant = { driver: path.join(build, 'libtarvik.so'), http: { listen: `127.0.0.1:${port}`, tokenFile },
    controllers: [controller('press', sims[0].port), controller('oven', sims[1].port)] };
  fs.writeFileSync(path.join(tmp, 'plant.json'), JSON.stringify(plant, null, 2));
  gateway = spawn(path.join(build, 'tarvik-gateway'), ['--config', path.join(tmp, 'plant.json')], { stdio: ['ignore', 'inherit', 'inherit'] });
  children.push(gateway);
  await waitForServer(Date.now() + 10000);
  // The sandbox cannot start as root; users are not root, so only then is it off.
  const root = process.getuid && process.getuid() === 0;
  browser = await puppeteer.launch({
    executablePath: chromiumPath(), headless: true, protocolTimeout: 20000, userDataDir: path.join(tmp, 'profile'),
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
      '--disable-sync'].concat(root ? ['--no-sandbox'] : []),
  });
});

after(async () => {
  if (browser) await browser.close();
  for (const c of children) c.kill('SIGKILL');
  fs.rmSync(tmp, { recursive: true, force: true });
});

async function openPanel() {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 860 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  // A refused request is logged by the browser itself; only the page's own errors count.
  page.on('console', (m) => { if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) errors.push(m.text()); });
  await page.goto(url);
  await page.waitForFunction(() => document.querySelectorAll('details.controller').length > 0, { timeout: 5000 });
  page.errors = errors;
  return page;
}

const row = (ctl, name) => `details.controller[data-controller="${ctl}"] .row[data-variable="${name}"]`;
const cell = (page, ctl, name, cls) => page.$eval(`${row(ctl, name)} ${cls}`, (e) => e.textContent);
// Waits until the cell's text includes `text` (the page's policy allows no
// eval, so the test passes data, not code).
function waitCell(page, ctl, name, cls, text, timeout) {
  return page.waitForFunction((sel, want) => {
    const e = document.querySelector(sel);
    return e && e.textContent.includes(want);
  }, { timeout }, `${row(ctl, name)} ${cls}`, text);
}

let panel;

test('the overview shows every controller, live', async () => {
  panel = await openPanel();
  const names = await panel.$$eval('details.controller .name', (es) => es.map((e) => e.textContent));
  assert.deepEqual(names, ['press', 'oven']);
  await panel.waitForFunction(() => document.querySelector('#conn').textContent === 'live', { timeout: 3000 });
  await waitCell(panel, 'oven', 'counter', '.c-quality', 'good', 3000);
  assert.equal(await cell(panel, 'press', 'speed', '.c-unit'), 'rpm');
  assert.match(await panel.$eval('details.controller[data-controller="press"] .link', (e) => e.textContent), /online/);
});

test('a value changed in the simulator appears within 2 s', async () => {
  await sims[0].command('set 0 2 100 4242');
  const t0 = Date.now();
  await waitCell(panel, 'press', 'speed', '.c-value', '4242', 2000);
  assert.ok(Date.now() - t0 < 2000);
  assert.equal(await cell(panel, 'oven', 'speed', '.c-value'), '0', 'the other controller keeps its own value');
});

async function writeFrom(page, ctl, name, value) {
  await page.$eval(`${row(ctl, name)} .c-write input`, (e, v) => { e.value = v; }, value);
  await page.click(`${row(ctl, name)} .c-write button`);
}

test('a write with the token shows "written" and reaches the simulator', async () => {
  await panel.type('#token', TOKEN);
  await panel.click('#token-form button');
  await writeFrom(panel, 'press', 'speed', '321');
  await waitCell(panel, 'press', 'speed', '.outcome', 'written', 5000);
  assert.equal(await sims[0].word(100), 321);
  await waitCell(panel, 'press', 'speed', '.c-value', '321', 2000);
});

test('without the token a write is refused and nothing is written', async () => {
  const page = await openPanel();
  await waitCell(page, 'press', 'speed', '.c-value', '321', 3000);
  await writeFrom(page, 'press', 'speed', '999');
  await waitCell(page, 'press', 'speed', '.outcome', 'refused', 5000);
  assert.match(await cell(page, 'press', 'speed', '.outcome'), /Authorization: Bearer/);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await sims[0].word(100), 321);
  assert.deepEqual(page.errors, []);
  await page.close();
  await panel.bringToFront();  // a tab in the background gets no animation frames
});

test('the trend of a selected variable has points', async () => {
  await panel.click(`${row('press', 'wave')} .c-trend input`);
  await panel.waitForFunction(() => Number(document.querySelector('#trend').dataset.points || 0) >= 3, { timeout: 6000 });
  assert.ok(await panel.$('#trend canvas'), 'the plotting library drew a canvas');
});

test('a stopped simulator turns its values stale on the page', async () => {
  sims[1].kill();
  await waitCell(panel, 'oven', 'speed', '.c-quality', 'stale', 6000);
  await waitCell(panel, 'press', 'speed', '.c-quality', 'good', 1000);
  if (process.env.SCREENSHOT) {
    // For the picture: the link's verdict, and a trend of some length.
    await panel.waitForFunction(() => !document.querySelector('details.controller[data-controller="oven"] .link')
      .textContent.startsWith('online'), { timeout: 10000 });
    await new Promise((r) => setTimeout(r, 6000));
    await panel.screenshot({ path: process.env.SCREENSHOT });
  }
  assert.deepEqual(panel.errors, []);
});

test('the page says when its own connection is lost', async () => {
  gateway.kill('SIGTERM');
  await panel.waitForFunction(() => document.querySelector('#conn').textContent.includes('lost'), { timeout: 8000 });
});
