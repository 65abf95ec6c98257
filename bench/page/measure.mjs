// The control panel page in headless Chromium against a built vantry
// (-mode desktop -no-browser -no-tunnel, fixed bearer), from the outside:
//   load    N first loads, each in a fresh browser context (empty cache): the
//           bytes every response of the load took on the wire (CDP
//           Network.loadingFinished encodedDataLength, headers included), per
//           file; the time from navigation start to the page showing its first
//           status reply, to the first /api/logs answer, and the Navigation
//           Timing marks domInteractive and domContentLoadedEventEnd, and the
//           renderer's main-thread time; then the same for a floor page of
//           about a kilobyte with the same requests, from Node on loopback,
//           which shows what this browser on this machine needs anyway.
//   memory  one page kept open with its timers sped up (3 s and 1 s become
//           300 ms and 100 ms at --speedup 10), so it polls /api/status,
//           /api/logs and /api/audit at ten times its rate; the program's
//           VmRSS sampled every 10 s after a warm-up, with a least-squares
//           slope extrapolated to one hour of polling at the normal rate.
// Everything is on 127.0.0.1 in a scratch sandbox; every wait is bounded.
//
//   node measure.mjs --vantry PATH [--runs 20] [--minutes 10] [--warmup 30]
//                    [--sample 10] [--speedup 10] [--part all|load|memory]
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import { cpus, loadavg, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as delay } from 'node:timers/promises';
import { parseArgs } from 'node:util';

import { freePorts, makeSandbox } from '../lib/sandbox.mjs';

const { values: opt } = parseArgs({
  options: {
    vantry: { type: 'string' },
    runs: { type: 'string', default: '20' },
    minutes: { type: 'string', default: '10' },
    warmup: { type: 'string', default: '30' },
    sample: { type: 'string', default: '10' },
    speedup: { type: 'string', default: '10' },
    part: { type: 'string', default: 'all' },
  },
});
if (!opt.vantry) throw new Error('--vantry PATH is required');
if (!['all', 'load', 'memory'].includes(opt.part)) throw new Error('--part is all, load or memory');
const RUNS = Number(opt.runs);
const MINUTES = Number(opt.minutes);
const WARMUP_S = Number(opt.warmup);
const SAMPLE_S = Number(opt.sample);
const SPEEDUP = Number(opt.speedup);
const WAIT_MS = 20000; // bound of any one wait
const BROWSER_START_MS = 60000; // Chromium's first start on a busy 2-core machine
const VIEWPORT = { width: 1180, height: 820 }; // the program's own app window
const LOAD_TARGET_BYTES = 400 * 1024;
const INTERACTIVE_TARGET_MS = 300;
// Growth over an hour of normal polling (3,600 requests) below which the memory
// counts as flat. RSS moves in 4 KiB pages and the allocator keeps what was
// freed, so a page or two either way is noise; 64 KiB an hour is about 18 bytes
// per request, which a 10-minute run at 10x (6,000 requests) shows as 100 KiB.
const FLAT_KB_PER_HOUR = 64;

// playwright-core comes from the end-to-end tests' lock file.
const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const { chromium } = createRequire(join(repo, 'tests', 'e2e', 'package.json'))('playwright-core');
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const root = mkdtempSync(join(tmpdir(), 'veldrin-bench-page-'));
const started = new Set();
let browser = null;
process.on('exit', () => {
  for (const child of started) {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // gone
    }
  }
  rmSync(root, { recursive: true, force: true });
});
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(130));

function withTimeout(promise, what, ms = WAIT_MS) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

function sandbox(name) {
  return makeSandbox(join(root, name));
}

function get(port, path, headers = {}) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path, headers, agent: false, timeout: 2000 }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => {
        body += c;
      });
      res.on('end', () => resolve({ status: res.statusCode, pid: Number(res.headers['x-veldrin-pid']), body }));
      res.on('error', () => resolve(null));
    });
    req.on('timeout', () => req.destroy());
    req.on('error', () => resolve(null));
  });
}

// Starts the program on two free ports and waits for its panel to answer with
// its pid and a session token.
async function startProgram(name) {
  const box = sandbox(name);
  const [panel, mcp] = await freePorts(2);
  const args = ['-mode', 'desktop', '-no-browser', '-no-tunnel'];
  args.push('-addr', `127.0.0.1:${mcp}`, '-dashboard-addr', `127.0.0.1:${panel}`);
  const child = spawn(opt.vantry, args, { env: box.env, stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  started.add(child);
  let stderr = '';
  child.stderr.on('data', (c) => {
    stderr = (stderr + c).slice(-16384);
  });
  const exited = new Promise((resolve) =>
    child.once('exit', (code, signal) => {
      started.delete(child);
      resolve({ code, signal });
    }),
  );
  const program = { child, pid: child.pid, panel, mcp, box, exited, stderr: () => stderr };
  const deadline = Date.now() + WAIT_MS;
  while (Date.now() < deadline) {
    const res = await get(panel, '/');
    const token = res?.status === 200 && res.pid === child.pid && /const vantryToken = "([a-f0-9]{48})"/.exec(res.body)?.[1];
    if (token) return { ...program, token };
    if (child.exitCode !== null || child.signalCode !== null) break;
    await delay(5);
  }
  throw new Error(`the panel on ${panel} did not answer for pid ${child.pid}: ${stderr}`);
}

async function stopProgram(program) {
  await new Promise((resolve) => {
    const req = http.request(
      {
        host: '127.0.0.1',
        port: program.panel,
        method: 'POST',
        path: '/api/app/quit',
        agent: false,
        timeout: 5000,
        headers: { 'X-Vantry-Token': program.token, 'Content-Type': 'application/json', 'Content-Length': 2 },
      },
      (res) => {
        res.resume();
        res.on('end', resolve);
      },
    );
    req.on('timeout', () => req.destroy());
    req.on('error', resolve);
    req.end('{}');
  });
  await withTimeout(program.exited, `pid ${program.pid} to exit`).catch(() => process.kill(-program.pid, 'SIGKILL'));
}

function launchBrowser() {
  return withTimeout(
    chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, timeout: BROWSER_START_MS }),
    'chromium to start',
    BROWSER_START_MS + 5000,
  );
}

function stats(values) {
  const v = [...values].sort((a, b) => a - b);
  const q = (p) => v[Math.min(v.length - 1, Math.round(p * (v.length - 1)))];
  return { n: v.length, min: v[0], median: q(0.5), p90: q(0.9), max: v.at(-1) };
}

const ms = (x) => (x >= 100 ? x.toFixed(0) : x.toFixed(1));
const kb = (bytes) => (bytes / 1024).toFixed(1);

// ---- load -----------------------------------------------------------------------

// Records, in the page's own clock (milliseconds since navigation start), when
// the first status reply replaced the text of #service-state (the parser's
// insertion of the initial text removes nothing, a status render does) and the
// first frame after that.
const MARK_STATUS_SHOWN = () => {
  new MutationObserver((records, observer) => {
    for (const r of records) {
      if (r.target.id === 'service-state' && r.removedNodes.length > 0) {
        window.__statusShown = performance.now();
        requestAnimationFrame(() => {
          window.__statusFrame = performance.now();
        });
        observer.disconnect();
        return;
      }
    }
  }).observe(document, { childList: true, subtree: true });
};

const MAIN_THREAD = {
  taskTime: 'TaskDuration',
  scriptTime: 'ScriptDuration',
  styleTime: 'RecalcStyleDuration',
  layoutTime: 'LayoutDuration',
};

// The floor: the same shape of first load (a document that asks for the
// status, then the logs, and the audit, and shows the status in
// #service-state), but about a kilobyte in all, served by Node on loopback
// to the same browser. What the page takes beyond it is the page's own.
const FLOOR_PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>floor</title></head><body>
<div id="service-state">服务已停止</div>
<script>
fetch("/api/audit").then((r) => r.text());
fetch("/api/status").then((r) => r.json()).then((s) => {
  document.getElementById("service-state").textContent = s.state;
  return fetch("/api/logs").then((r) => r.text());
});
</script></body></html>`;

async function floorServer() {
  const server = http.createServer((req, res) => {
    const page = req.url === '/';
    res.setHeader('Content-Type', page ? 'text/html; charset=utf-8' : 'application/json');
    res.setHeader('Cache-Control', 'no-store');
    res.end(page ? FLOOR_PAGE : req.url === '/api/status' ? '{"state":"本机运行中"}' : '{}');
  });
  await new Promise((resolve, reject) => server.once('error', reject).listen(0, '127.0.0.1', resolve));
  return server;
}

async function oneLoad(context, url) {
  await context.addInitScript(MARK_STATUS_SHOWN);
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  const requests = new Map();
  cdp.on('Network.requestWillBeSent', (e) => {
    requests.set(e.requestId, { url: e.request.url, type: e.type ?? '', status: 0, bytes: 0, done: false });
  });
  cdp.on('Network.responseReceived', (e) => {
    const r = requests.get(e.requestId);
    if (r) r.status = e.response.status;
  });
  cdp.on('Network.loadingFinished', (e) => {
    const r = requests.get(e.requestId);
    if (r) Object.assign(r, { bytes: e.encodedDataLength, done: true });
  });
  cdp.on('Network.loadingFailed', (e) => {
    const r = requests.get(e.requestId);
    if (r) Object.assign(r, { failed: e.errorText, done: true });
  });
  await cdp.send('Network.enable');
  await cdp.send('Performance.enable');
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });

  const firstLogs = page.waitForResponse((res) => new URL(res.url()).pathname === '/api/logs', { timeout: WAIT_MS });
  const firstAudit = page.waitForResponse((res) => new URL(res.url()).pathname === '/api/audit', { timeout: WAIT_MS });
  await page.goto(url, { waitUntil: 'load', timeout: WAIT_MS });
  await Promise.all([firstLogs, firstAudit]);
  // The first load is over when the fonts the first render asked for are in
  // and nothing has been in flight for 300 ms (the page's next poll is 3 s away).
  await withTimeout(page.evaluate(() => document.fonts.ready.then(() => true)), 'the page fonts');
  const deadline = Date.now() + WAIT_MS;
  let quietSince = Date.now();
  while (Date.now() - quietSince < 300) {
    if (Date.now() > deadline) throw new Error(`the first load of ${url} did not settle`);
    if ([...requests.values()].some((r) => !r.done)) quietSince = Date.now();
    await delay(20);
  }
  await page.waitForFunction(() => window.__statusFrame !== undefined, null, { timeout: WAIT_MS });
  const marks = await page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    const entry = (path) => performance.getEntriesByType('resource').find((e) => new URL(e.name).pathname === path);
    const logs = entry('/api/logs');
    const status = entry('/api/status');
    return {
      htmlReceived: nav.responseEnd,
      statusWait: status ? status.responseEnd - status.requestStart : NaN,
      statusShown: window.__statusShown,
      statusFrame: window.__statusFrame,
      logsAnswered: logs ? logs.responseEnd : NaN,
      domInteractive: nav.domInteractive,
      domContentLoaded: nav.domContentLoadedEventEnd,
      loadEnd: nav.loadEventEnd,
    };
  });
  // The renderer's main-thread work so far (CDP gives seconds).
  const { metrics } = await cdp.send('Performance.getMetrics');
  const metric = (name) => 1000 * (metrics.find((m) => m.name === name)?.value ?? NaN);
  for (const [key, name] of Object.entries(MAIN_THREAD)) marks[key] = metric(name);
  await cdp.detach();
  await page.close();
  return { requests: [...requests.values()], marks };
}

const load = () => loadavg().map((x) => x.toFixed(2)).join(' ');

const TIME_LABELS = {
  htmlReceived: 'the HTML received (responseEnd)',
  statusWait: 'first /api/status: request sent to answer in',
  domInteractive: 'domInteractive',
  domContentLoaded: 'domContentLoadedEventEnd',
  loadEnd: 'loadEventEnd',
  statusShown: 'first status reply shown (#service-state)',
  statusFrame: 'first frame after it (interactive)',
  logsAnswered: 'first /api/logs answered',
  taskTime: 'renderer main thread busy, whole load',
  scriptTime: '  of which script',
  styleTime: '  of which style',
  layoutTime: '  of which layout',
};

// N first loads of url, the first one uncounted (Chromium's own first-use
// costs are not the page's).
async function loadRuns(url) {
  const perFile = new Map(); // path -> { type, sizes[] }
  const totals = { page: [], api: [], all: [] };
  const times = Object.fromEntries(Object.keys(TIME_LABELS).map((key) => [key, []]));
  const failures = [];
  for (let i = 0; i <= RUNS; i++) {
    const context = await browser.newContext({ viewport: VIEWPORT, serviceWorkers: 'block' });
    try {
      const { requests, marks } = await oneLoad(context, url);
      if (i === 0) continue;
      let page = 0;
      let api = 0;
      const seen = new Set();
      for (const r of requests) {
        const path = new URL(r.url).pathname;
        // A slow load can outlast the page's first 3-s poll; a poll is not part of it.
        if (seen.has(path)) continue;
        seen.add(path);
        if (r.failed || r.status !== 200) failures.push(`${path}: ${r.failed ?? r.status}`);
        const entry = perFile.get(path) ?? { type: r.type, sizes: [] };
        entry.sizes.push(r.bytes);
        perFile.set(path, entry);
        if (path.startsWith('/api/')) api += r.bytes;
        else page += r.bytes;
      }
      totals.page.push(page);
      totals.api.push(api);
      totals.all.push(page + api);
      for (const k of Object.keys(times)) times[k].push(marks[k]);
    } finally {
      await context.close();
    }
  }
  return { perFile, totals, times, failures };
}


function timeRow(label, s, target) {
  console.log(
    `  ${label.padEnd(44)} n=${String(s.n).padStart(2)}  median ${ms(s.median).padStart(6)} ms  min ${ms(s.min).padStart(6)}  p90 ${ms(s.p90).padStart(6)}  max ${ms(s.max).padStart(6)}${target}`,
  );
}

async function loads() {
  const program = await startProgram('load');
  const loadBefore = load();
  const { perFile, totals, times, failures } = await loadRuns(`http://127.0.0.1:${program.panel}/`);
  await stopProgram(program);
  const floor = await floorServer();
  const floorRuns = await loadRuns(`http://127.0.0.1:${floor.address().port}/`);
  floor.close();

  console.log(`\nfirst load, ${RUNS} runs, each in a fresh browser context; load average ${loadBefore} before, ${load()} after`);
  console.log('bytes on the wire (headers included), median per file:');
  const rows = [...perFile.entries()].sort((a, b) => a[0].localeCompare(b[0]));
  for (const [path, e] of rows) {
    const s = stats(e.sizes);
    const seen = e.sizes.length === RUNS ? '' : `  (in ${e.sizes.length} of ${RUNS} loads)`;
    console.log(`  ${path.padEnd(40)} ${e.type.padEnd(11)} ${kb(s.median).padStart(8)} KB${seen}`);
  }
  for (const f of new Set(failures)) console.log(`  FAILED: ${f}`);
  const page = stats(totals.page);
  const api = stats(totals.api);
  const all = stats(totals.all);
  const met = page.max < LOAD_TARGET_BYTES ? 'met' : 'NOT met';
  console.log(`  page files (HTML, CSS, fonts, icons): median ${kb(page.median)} KB, max ${kb(page.max)} KB  ${met} (< ${kb(LOAD_TARGET_BYTES)} KB)`);
  console.log(`  first API answers (status, logs, audit): median ${kb(api.median)} KB`);
  console.log(`  everything: median ${kb(all.median)} KB, max ${kb(all.max)} KB`);

  console.log('\ntimes in the page\'s clock, from navigation start but for the status request:');
  for (const [k, label] of Object.entries(TIME_LABELS)) {
    const s = stats(times[k]);
    const target = k === 'statusFrame' ? (s.median < INTERACTIVE_TARGET_MS ? '  met' : '  NOT met') + ` (< ${INTERACTIVE_TARGET_MS} ms)` : '';
    timeRow(label, s, target);
  }
  const floorBytes = stats(floorRuns.totals.all).median;
  console.log(`\nthe floor: the same load's shape in ${kb(floorBytes)} KB from Node on loopback, same browser; load average ${load()} after`);
  for (const f of new Set(floorRuns.failures)) console.log(`  FAILED: ${f}`);
  for (const [k, label] of Object.entries(TIME_LABELS)) timeRow(label, stats(floorRuns.times[k]), '');
}

// ---- memory -----------------------------------------------------------------------

async function rpc(program, secret, session, body) {
  const headers = {
    'Content-Type': 'application/json',
    Accept: 'application/json, text/event-stream',
    Authorization: `Bearer ${secret}`,
  };
  if (session) headers['Mcp-Session-Id'] = session;
  const res = await fetch(`http://127.0.0.1:${program.mcp}/${secret}`, {
    method: 'POST',
    headers,
    body: JSON.stringify(body),
    signal: AbortSignal.timeout(WAIT_MS),
  });
  const text = await res.text();
  if (res.status >= 300) throw new Error(`${body.method}: HTTP ${res.status}: ${text}`);
  return { session: res.headers.get('mcp-session-id') ?? session, text };
}

// A handful of tool calls, so that the logs and the audit the page reads are not empty.
async function someToolCalls(program) {
  const secret = JSON.parse(readFileSync(join(program.box.dirs.data, 'config.json'), 'utf8')).secret_path;
  if (!secret) throw new Error('config.json holds no secret_path');
  const init = await rpc(program, secret, null, {
    jsonrpc: '2.0',
    id: 1,
    method: 'initialize',
    params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'veldrin-bench-page', version: '0.0.1' } },
  });
  await rpc(program, secret, init.session, { jsonrpc: '2.0', method: 'notifications/initialized' });
  let id = 2;
  for (const name of ['get_config', 'list_allowed_directories', 'get_config', 'get_config', 'list_allowed_directories']) {
    const r = await rpc(program, secret, init.session, { jsonrpc: '2.0', id: id++, method: 'tools/call', params: { name, arguments: {} } });
    if (!r.text.includes('"result"')) throw new Error(`tools/call ${name}: ${r.text}`);
  }
  return id - 2;
}

function rssKb(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(status)?.[1]);
  return { rss: field('VmRSS'), hwm: field('VmHWM') };
}

function slope(points) {
  const n = points.length;
  const mx = points.reduce((a, p) => a + p.x, 0) / n;
  const my = points.reduce((a, p) => a + p.y, 0) / n;
  let sxy = 0;
  let sxx = 0;
  for (const p of points) {
    sxy += (p.x - mx) * (p.y - my);
    sxx += (p.x - mx) ** 2;
  }
  return sxx === 0 ? 0 : sxy / sxx;
}

async function memory() {
  const program = await startProgram('memory');
  const calls = await someToolCalls(program);
  const context = await browser.newContext({ viewport: VIEWPORT, serviceWorkers: 'block' });
  // The page's own timers, sped up: its polling code runs unchanged.
  await context.addInitScript(
    ({ speedup }) => {
      const original = window.setInterval;
      window.setInterval = function (fn, delay, ...rest) {
        if (delay === 3000 || delay === 1000) delay /= speedup;
        return original.call(window, fn, delay, ...rest);
      };
    },
    { speedup: SPEEDUP },
  );
  const page = await context.newPage();
  const counts = new Map();
  let counting = false;
  let failed = 0;
  page.on('request', (req) => {
    if (!counting) return;
    const path = new URL(req.url()).pathname;
    counts.set(path, (counts.get(path) ?? 0) + 1);
  });
  page.on('response', (res) => {
    if (counting && res.status() !== 200) failed++;
  });
  page.on('requestfailed', () => {
    if (counting) failed++;
  });
  await page.goto(`http://127.0.0.1:${program.panel}/`, { waitUntil: 'load', timeout: WAIT_MS });
  const before = rssKb(program.pid);
  console.log(`\npolling memory: pid ${program.pid}, ${calls} tool calls made, RSS after the first load ${before.rss} KB; warm-up ${WARMUP_S} s at ${SPEEDUP}x`);
  await delay(WARMUP_S * 1000);

  counting = true;
  const t0 = Date.now();
  const samples = [];
  const total = MINUTES * 60;
  for (let s = 0; s <= total; s += SAMPLE_S) {
    const wait = t0 + s * 1000 - Date.now();
    if (wait > 0) await delay(wait);
    if (program.child.exitCode !== null || program.child.signalCode !== null) {
      throw new Error(`the program ended during the run: ${program.stderr()}`);
    }
    const m = rssKb(program.pid);
    samples.push({ x: (Date.now() - t0) / 60000, y: m.rss, hwm: m.hwm });
    if (s % 60 === 0) console.log(`  ${String(s / 60).padStart(3)} min  VmRSS ${m.rss} KB`);
  }
  counting = false;
  const minutes = (Date.now() - t0) / 60000;
  await context.close();
  const end = rssKb(program.pid);
  await stopProgram(program);

  const requests = [...counts.values()].reduce((a, b) => a + b, 0);
  const perMinute = requests / minutes;
  const perHourNormal = (perMinute / SPEEDUP) * 60;
  const kbPerMinute = slope(samples);
  const kbPerRequest = kbPerMinute / perMinute;
  const perHour = kbPerRequest * perHourNormal;
  const start = samples[0].y;
  const last = samples.at(-1).y;
  const peak = Math.max(...samples.map((p) => p.y));
  console.log(`  load average at the end ${load()}`);
  console.log(`  requests the page made in ${minutes.toFixed(1)} min: ${requests} (${perMinute.toFixed(0)}/min; ${failed} not answered 200)`);
  for (const [path, n] of [...counts.entries()].sort()) console.log(`    ${path.padEnd(14)} ${n}`);
  console.log(`  VmRSS start ${start} KB (after the warm-up), end ${last} KB (${last - start >= 0 ? '+' : ''}${last - start} KB), peak ${peak} KB; VmHWM at the end ${end.hwm} KB`);
  console.log(`  least-squares slope ${kbPerMinute.toFixed(2)} KB/min at ${SPEEDUP}x = ${(kbPerRequest * 1024).toFixed(3)} bytes per request`);
  const verdict = perHour < FLAT_KB_PER_HOUR ? 'met' : 'NOT met';
  console.log(
    `  one hour at the normal rate (${perHourNormal.toFixed(0)} requests): ${perHour >= 0 ? '+' : ''}${perHour.toFixed(1)} KB  ${verdict} (< ${FLAT_KB_PER_HOUR} KB an hour)`,
  );
}

console.log(`vantry: ${opt.vantry}`);
console.log(`machine: ${cpus().length} x ${cpus()[0]?.model ?? '?'}, node ${process.version}`);
browser = await launchBrowser();
console.log(`chromium ${browser.version()}`);
try {
  if (opt.part !== 'memory') await loads();
  if (opt.part !== 'load') await memory();
} finally {
  await withTimeout(browser.close(), 'chromium to close').catch(() => {});
}
