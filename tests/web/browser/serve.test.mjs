// SPDX-License-Identifier: Apache-2.0
// tarvik-host serve: one controller (its built-in simulator) behind the same
// server, reached over HTTP without a browser.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const build = path.resolve(process.env.BUILD_DIR || path.join(root, 'build'));
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-serve-'));
const TOKEN = 'serve-test-token-0123456789';
let serve;

after(() => {
  if (serve) serve.kill('SIGKILL');
  fs.rmSync(tmp, { recursive: true, force: true });
});

test('serve answers for its one controller and writes only with the token', async () => {
  const tokenFile = path.join(tmp, 'token');
  fs.writeFileSync(tokenFile, TOKEN + '\n', { mode: 0o600 });
  serve = spawn(path.join(build, 'tarvik-host'), ['serve', '--simulate', '--listen', '127.0.0.1:0', '--token-file', tokenFile],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  const url = await new Promise((resolve, reject) => {
    readline.createInterface({ input: serve.stderr }).on('line', (l) => {
      const m = l.match(/serving (\S+)/);
      if (m) resolve(m[1]);
    });
    serve.on('exit', (code) => reject(new Error('serve exited with ' + code)));
  });
  const list = await (await fetch(url + 'api/controllers')).json();
  assert.deepEqual(list.controllers.map((c) => c.name), ['controller']);
  assert.equal(list.writes, true);
  const at = url + 'api/controllers/controller/variables/setpoint';
  const post = (headers) => fetch(at, { method: 'POST', headers: Object.assign({ 'Content-Type': 'application/json' }, headers),
    body: JSON.stringify({ value: 1234 }) });
  assert.equal((await post({})).status, 401);
  const ok = await post({ Authorization: 'Bearer ' + TOKEN });
  assert.equal(ok.status, 200);
  assert.equal((await ok.json()).state, 'written');
  const v = await (await fetch(at)).json();
  assert.equal(v.value, 1234);
  assert.equal(v.unit, 'rpm');
  serve.kill('SIGTERM');
  const [code] = await new Promise((r) => serve.once('exit', (...a) => r(a)));
  assert.equal(code, 0, 'serve ends with 0 on SIGTERM');
  serve = null;
});
