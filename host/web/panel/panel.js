// SPDX-License-Identifier: Apache-2.0
// The panel: one live stream from the server (a snapshot, then batches of
// changes), tables that draw only the rows on screen, batched to one
// redraw per animation frame, a trend of the selected variables, and writes
// with the token. Text from the server only ever goes in as textContent.
'use strict';

const ROW = 28;
const state = { controllers: [], offset: 0, writes: false, token: '', selected: new Map(), dirty: false };
const $ = (id) => document.getElementById(id);

function authHeaders() {
  return state.token ? { Authorization: 'Bearer ' + state.token } : {};
}

// ---- the live stream ------------------------------------------------------
async function stream() {
  for (let delay = 500; ; delay = Math.min(delay * 2, 5000)) {
    try {
      const res = await fetch('/api/events', { headers: authHeaders(), cache: 'no-store' });
      if (res.status === 401) setConn(false, 'this server needs the token to be read');
      else if (!res.ok) setConn(false, 'server answered ' + res.status);
      else {
        await readEvents(res.body.getReader());
        delay = 500;
      }
    } catch (e) { /* the server is gone; say so below and retry */ }
    setConn(false, 'connection to the server lost; retrying…');
    await new Promise((r) => setTimeout(r, delay));
  }
}

async function readEvents(reader) {
  const decoder = new TextDecoder();
  let buf = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buf += decoder.decode(value, { stream: true });
    let end;
    while ((end = buf.indexOf('\n\n')) >= 0) {
      onBlock(buf.slice(0, end));
      buf = buf.slice(end + 2);
    }
  }
}

function onBlock(block) {
  let event = 'message', data = '';
  for (const line of block.split('\n')) {
    if (line.startsWith('event: ')) event = line.slice(7);
    else if (line.startsWith('data: ')) data += line.slice(6);
  }
  if (!data) return;
  const msg = JSON.parse(data);
  state.offset = msg.now - Date.now();
  if (event === 'snapshot') onSnapshot(msg);
  else if (event === 'update') onUpdate(msg);
  setConn(true, 'live');
}

function setConn(live, text) {
  const el = $('conn');
  el.textContent = text;
  el.className = 'conn ' + (live ? 'live' : 'lost');
}

// ---- the model ------------------------------------------------------------
function onSnapshot(msg) {
  state.writes = msg.writes;
  $('writes-off').hidden = msg.writes;
  $('token-form').hidden = !msg.writes;
  const box = $('controllers');
  box.replaceChildren();
  state.controllers = msg.controllers.map((c, ci) => {
    const ctl = Object.assign({}, c, {
      index: ci,
      vars: c.variables.map((v) => ({ name: v[0], station: v[1], unit: v[2], writable: !!v[3], text: v[4], quality: v[5], ts: v[6], outcome: null })),
      filter: '', filtered: [], rows: [],
    });
    delete ctl.variables;
    buildController(ctl, box);
    return ctl;
  });
  state.selected.clear();
  state.controllers.forEach((ctl) => applyFilter(ctl));
  trendChanged();
  schedule();
}

function onUpdate(msg) {
  for (const s of msg.controllers) Object.assign(state.controllers[s.i] || {}, s);
  for (const [c, i, text, quality, ts] of msg.values) {
    const v = state.controllers[c] && state.controllers[c].vars[i];
    if (v) Object.assign(v, { text, quality, ts });
  }
  schedule();
}

// One redraw per animation frame, however many batches came meanwhile.
function schedule() {
  if (state.dirty) return;
  state.dirty = true;
  requestAnimationFrame(() => {
    state.dirty = false;
    state.controllers.forEach(drawController);
  });
}

// ---- drawing --------------------------------------------------------------
function buildController(ctl, box) {
  const el = $('controller-tpl').content.firstElementChild.cloneNode(true);
  el.dataset.controller = ctl.name;
  ctl.el = el;
  ctl.viewport = el.querySelector('.viewport');
  ctl.spacer = el.querySelector('.spacer');
  ctl.viewport.addEventListener('scroll', () => drawRows(ctl));
  el.addEventListener('toggle', () => drawRows(ctl));
  el.querySelector('.filter').addEventListener('input', (e) => { ctl.filter = e.target.value.toLowerCase(); applyFilter(ctl); });
  box.appendChild(el);
}

function applyFilter(ctl) {
  ctl.filtered = [];
  ctl.vars.forEach((v, i) => { if (!ctl.filter || v.name.toLowerCase().includes(ctl.filter)) ctl.filtered.push(i); });
  ctl.spacer.style.height = ctl.filtered.length * ROW + 'px';
  ctl.el.querySelector('.count').textContent = ctl.filtered.length + ' of ' + ctl.vars.length + ' variables';
  drawRows(ctl);
}

function drawController(ctl) {
  const q = (s) => ctl.el.querySelector(s);
  q('.name').textContent = ctl.name;
  const link = q('.link');
  link.textContent = ctl.link + (ctl.up || !ctl.cause ? '' : ': ' + ctl.cause);
  link.className = 'link ' + (ctl.up ? 'up' : 'down');
  q('.rate').textContent = ctl.rate + ' requests/s';
  q('.error').textContent = ctl.lastError ? 'last error: ' + ctl.lastError : '';
  drawRows(ctl);
}

function ageText(v) {
  if (v.ts < 0) return '-';
  const s = Math.max(0, (Date.now() + state.offset - v.ts) / 1000);
  return s < 60 ? s.toFixed(1) + ' s' : s < 3600 ? (s / 60).toFixed(1) + ' min' : (s / 3600).toFixed(1) + ' h';
}

// Only the rows in view exist; they are reused as the view scrolls.
function drawRows(ctl) {
  if (!ctl.el.open) return;
  const top = ctl.viewport.scrollTop, height = ctl.viewport.clientHeight || ROW * 16;
  const first = Math.floor(top / ROW), count = Math.min(Math.ceil(height / ROW) + 1, ctl.filtered.length - first);
  while (ctl.rows.length < count) ctl.rows.push(makeRow(ctl));
  ctl.rows.forEach((row, k) => {
    if (k >= count) { row.el.hidden = true; return; }
    fillRow(ctl, row, ctl.filtered[first + k], first + k);
  });
}

function makeRow(ctl) {
  const el = document.createElement('div');
  el.className = 'row';
  const cell = (cls) => { const s = document.createElement('span'); s.className = cls; el.appendChild(s); return s; };
  const row = { el, trend: cell('c-trend'), name: cell('c-name'), value: cell('c-value'), unit: cell('c-unit'),
    quality: cell('c-quality'), age: cell('c-age'), station: cell('c-station'), write: cell('c-write'), index: -1 };
  row.check = document.createElement('input');
  row.check.type = 'checkbox';
  row.check.title = 'show in the trend';
  row.check.addEventListener('change', () => toggleTrend(ctl, row.index, row.check.checked));
  row.trend.appendChild(row.check);
  row.badge = document.createElement('span');
  row.quality.appendChild(row.badge);
  row.form = document.createElement('form');
  row.input = document.createElement('input');
  row.input.setAttribute('aria-label', 'new value');
  const button = document.createElement('button');
  button.textContent = 'write';
  row.outcome = document.createElement('span');
  row.outcome.className = 'outcome';
  row.form.append(row.input, button, row.outcome);
  row.form.addEventListener('submit', (e) => { e.preventDefault(); write(ctl, row.index, row.input.value); });
  row.write.appendChild(row.form);
  ctl.spacer.appendChild(el);
  return row;
}

function fillRow(ctl, row, i, position) {
  const v = ctl.vars[i];
  if (row.index !== i) {
    row.index = i;
    row.input.value = '';
    row.el.dataset.variable = v.name;
  }
  row.el.hidden = false;
  row.el.style.top = position * ROW + 'px';
  row.check.checked = state.selected.has(ctl.index + '/' + i);
  row.name.textContent = v.name;
  row.name.title = v.name;
  row.value.textContent = v.text;
  row.unit.textContent = v.unit;
  row.badge.textContent = v.quality;
  row.badge.className = 'q q-' + v.quality.replace(/ /g, '-');
  row.age.textContent = ageText(v);
  row.station.textContent = v.station;
  row.form.hidden = !(v.writable && state.writes);
  row.outcome.textContent = v.outcome ? v.outcome.text : '';
  row.outcome.className = 'outcome' + (v.outcome ? (v.outcome.ok ? ' ok' : ' bad') : '');
}

// ---- writes ---------------------------------------------------------------
async function write(ctl, i, text) {
  const v = ctl.vars[i];
  const url = '/api/controllers/' + encodeURIComponent(ctl.name) + '/variables/' + encodeURIComponent(v.name);
  const value = text.trim() !== '' && !isNaN(Number(text)) ? Number(text) : text;
  v.outcome = { text: 'sending…', ok: true };
  schedule();
  try {
    let res = await fetch(url, { method: 'POST', headers: Object.assign({ 'Content-Type': 'application/json' }, authHeaders()),
      body: JSON.stringify({ value }) });
    let body = await res.json();
    // Not final in time: the server says where the outcome will be.
    for (let n = 0; res.status === 202 && n < 30; n++) {
      v.outcome = { text: body.state + '…', ok: true };
      schedule();
      await new Promise((r) => setTimeout(r, 1000));
      res = await fetch(res.headers.get('Location'), { headers: authHeaders() });
      body = await res.json();
      if (body.final) break;
    }
    v.outcome = res.ok ? { text: body.text || body.state, ok: body.state === 'written' } : { text: 'refused: ' + body.error, ok: false };
  } catch (e) {
    v.outcome = { text: 'not sent: ' + e.message, ok: false };
  }
  schedule();
}

$('token-form').addEventListener('submit', (e) => {
  e.preventDefault();
  state.token = $('token').value.trim();
  $('token').value = '';
  $('token-state').textContent = state.token ? 'token set (kept in this page only)' : 'no token';
});

// ---- the trend ------------------------------------------------------------
let chart = null;
const COLOURS = ['#1565c0', '#c62828', '#2e7d32', '#6a1b9a', '#ef6c00', '#00838f'];

function toggleTrend(ctl, i, on) {
  const key = ctl.index + '/' + i;
  if (on) state.selected.set(key, { c: ctl.index, i, label: ctl.name + ' / ' + ctl.vars[i].name });
  else state.selected.delete(key);
  trendChanged();
}

function trendChanged() {
  trendGeneration++;
  if (chart) { chart.destroy(); chart = null; }
  $('trend-box').hidden = state.selected.size === 0;
  if (state.selected.size) refreshTrend();
}

let trendGeneration = 0;
async function refreshTrend() {
  const sel = [...state.selected.values()], generation = ++trendGeneration;
  if (!sel.length) return;
  if (!window.uPlot) { $('trend-note').textContent = 'unavailable: the server was built without its plotting library'; return; }
  const series = await Promise.all(sel.map((s) => {
    const ctl = state.controllers[s.c];
    const url = '/api/controllers/' + encodeURIComponent(ctl.name) + '/variables/' + encodeURIComponent(ctl.vars[s.i].name) + '/trend';
    return fetch(url, { headers: authHeaders() }).then((r) => r.json()).catch(() => ({ times: [], values: [] }));
  }));
  if (generation !== trendGeneration) return;  // the selection changed meanwhile
  // All variables are sampled at the same instants; the longest series has them all.
  const times = series.reduce((a, s) => (s.times && s.times.length > a.length ? s.times : a), []);
  const data = [times.map((t) => t / 1000)].concat(series.map((s) => {
    const at = new Map((s.times || []).map((t, k) => [t, s.values[k]]));
    return times.map((t) => (at.has(t) ? at.get(t) : null));
  }));
  const points = data.slice(1).reduce((n, d) => n + d.filter((x) => x !== null).length, 0);
  $('trend').dataset.points = points;
  $('trend-note').textContent = points + ' points, one every ' + ((series[0] && series[0].intervalMs) || 1000) / 1000 + ' s';
  if (!chart) {
    const opts = { width: Math.max(320, $('trend-box').clientWidth - 32), height: 240, scales: { x: { time: true } },
      series: [{}].concat(sel.map((s, k) => ({ label: s.label, stroke: COLOURS[k % COLOURS.length], spanGaps: false }))) };
    chart = new window.uPlot(opts, data, $('trend'));
  } else chart.setData(data);
}

setInterval(() => { if (state.selected.size) refreshTrend(); }, 2000);
setInterval(schedule, 1000);  // ages move on
stream();
