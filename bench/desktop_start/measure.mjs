// Times the HTTP run modes of a built vantry from the outside:
//   start   spawn to the control panel answering GET "/" with this process's
//           pid and a session token (http mode, and desktop mode with
//           -no-browser), each run a fresh process that then quits through
//           its panel;
//   takeover a second start while one runs (same sandbox, same ports): spawn of
//           the second to its panel answering, and to the first having exited;
//           the polite path, and optionally the path of a frozen first
//           instance (SIGSTOP), which waits out its time limits by design.
// Everything is on 127.0.0.1 in a scratch sandbox; every wait is bounded.
//
//   node measure.mjs --vantry PATH [--runs 20] [--takeovers 10] [--frozen 0]
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import { cpus, tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { parseArgs } from 'node:util';

import { freePorts, makeSandbox } from '../lib/sandbox.mjs';

const { values: opt } = parseArgs({
  options: {
    vantry: { type: 'string' },
    runs: { type: 'string', default: '20' },
    takeovers: { type: 'string', default: '10' },
    frozen: { type: 'string', default: '0' },
  },
});
if (!opt.vantry) throw new Error('--vantry PATH is required');
const RUNS = Number(opt.runs);
const TAKEOVERS = Number(opt.takeovers);
const FROZEN = Number(opt.frozen);
const WAIT_MS = 20000; // bound of any one wait

const now = () => Number(process.hrtime.bigint()) / 1e6; // ms

const root = mkdtempSync(join(tmpdir(), 'veldrin-bench-start-'));
const started = new Set();
process.on('exit', () => {
  for (const child of started) {
    try {
      process.kill(-child.pid, 'SIGCONT');
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // gone
    }
  }
  rmSync(root, { recursive: true, force: true });
});
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(130));

function sandbox(name) {
  return makeSandbox(join(root, name)).env;
}

function launch(env, args) {
  const child = spawn(opt.vantry, args, { env, stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  let stderr = '';
  child.stderr.on('data', (c) => {
    stderr += c;
  });
  started.add(child);
  const exited = new Promise((resolve) =>
    child.once('exit', (code, signal) => {
      started.delete(child);
      resolve({ code, signal, at: now() });
    }),
  );
  return { child, pid: child.pid, exited, stderr: () => stderr };
}

function get(port, path = '/') {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path, agent: false, timeout: 2000 }, (res) => {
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

// Polls GET "/" about every millisecond until the page of program pid answers;
// returns the time it did and the page's token.
async function panelOf(port, program) {
  const deadline = now() + WAIT_MS;
  while (now() < deadline) {
    const res = await get(port);
    if (res?.status === 200 && res.pid === program.pid) {
      const token = /const vantryToken = "([a-f0-9]{48})"/.exec(res.body)?.[1];
      if (token) return { at: now(), token };
    }
    if (program.child.exitCode !== null || program.child.signalCode !== null) break;
    await delay(1);
  }
  throw new Error(`the panel on ${port} did not answer for pid ${program.pid}: ${program.stderr()}`);
}

function quit(port, token) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: '127.0.0.1',
        port,
        method: 'POST',
        path: '/api/app/quit',
        agent: false,
        headers: { 'X-Vantry-Token': token, 'Content-Type': 'application/json', 'Content-Length': 2 },
      },
      (res) => {
        res.resume();
        res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error(`quit: ${res.statusCode}`))));
      },
    );
    req.on('error', reject);
    req.end('{}');
  });
}

async function exitOf(program) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`pid ${program.pid} did not exit: ${program.stderr()}`)), WAIT_MS);
  });
  try {
    return await Promise.race([program.exited, limit]);
  } finally {
    clearTimeout(timer);
  }
}

function stats(values) {
  const v = [...values].sort((a, b) => a - b);
  const q = (p) => v[Math.min(v.length - 1, Math.round(p * (v.length - 1)))];
  return { n: v.length, min: v[0], median: q(0.5), p90: q(0.9), max: v.at(-1) };
}

function row(what, s, target) {
  const f = (x) => (x >= 100 ? x.toFixed(0) : x.toFixed(1));
  const met = target === undefined ? '' : s.median < target ? `met (< ${target} ms)` : `NOT met (< ${target} ms)`;
  console.log(
    `${what.padEnd(46)} n=${String(s.n).padStart(2)}  median ${f(s.median).padStart(6)} ms  min ${f(s.min).padStart(6)}  p90 ${f(s.p90).padStart(6)}  max ${f(s.max).padStart(6)}  ${met}`,
  );
}

async function startups(mode) {
  const env = sandbox(`start-${mode}`);
  const [panel, mcp] = await freePorts(2);
  const args = ['-mode', mode, '-no-tunnel', '-addr', `127.0.0.1:${mcp}`, '-dashboard-addr', `127.0.0.1:${panel}`];
  if (mode === 'desktop') args.push('-no-browser');
  const times = [];
  const quits = [];
  // One uncounted run writes config.json, as any first start does.
  for (let i = 0; i <= RUNS; i++) {
    const t0 = now();
    const program = launch(env, args);
    const { at, token } = await panelOf(panel, program);
    const q0 = now();
    await quit(panel, token);
    const ended = await exitOf(program);
    if (ended.code !== 0) throw new Error(`${mode} run ended with ${JSON.stringify(ended)}: ${program.stderr()}`);
    if (i > 0) {
      times.push(at - t0);
      quits.push(ended.at - q0);
    }
  }
  return { start: stats(times), quit: stats(quits) };
}

async function takeovers(count, freeze) {
  const env = sandbox(freeze ? 'takeover-frozen' : 'takeover');
  const [panel, mcp] = await freePorts(2);
  const args = ['-mode', 'http', '-no-tunnel', '-addr', `127.0.0.1:${mcp}`, '-dashboard-addr', `127.0.0.1:${panel}`];
  const serving = [];
  const gone = [];
  const failed = [];
  let current = launch(env, args);
  let { token } = await panelOf(panel, current);
  for (let i = 0; i < count; i++) {
    const older = current;
    if (freeze) {
      await delay(200); // past the release of the start-up lock
      older.child.kill('SIGSTOP');
    }
    const t0 = now();
    current = launch(env, args);
    let page;
    try {
      page = await panelOf(panel, current);
    } catch (e) {
      // A start that failed is counted and shown; the next round starts afresh.
      failed.push(e.message.trim());
      await exitOf(older).catch(() => older.child.kill('SIGKILL'));
      await exitOf(current).catch(() => current.child.kill('SIGKILL'));
      current = launch(env, args);
      ({ token } = await panelOf(panel, current));
      continue;
    }
    token = page.token;
    const ended = await exitOf(older);
    serving.push(page.at - t0);
    gone.push(ended.at - t0);
    const expected = freeze ? '旧实例未响应正常退出，已结束经核验的旧进程' : '已退出占用端口的本程序旧实例';
    if (!current.stderr().includes(expected)) throw new Error(`takeover without "${expected}": ${current.stderr()}`);
  }
  await quit(panel, token);
  await exitOf(current);
  return { serving: stats(serving), gone: stats(gone), failed };
}

console.log(`vantry: ${opt.vantry}`);
console.log(`machine: ${cpus().length} x ${cpus()[0]?.model ?? '?'}, node ${process.version}`);
for (const [mode, label] of [
  ['http', 'http mode'],
  ['desktop', 'desktop mode -no-browser'],
]) {
  const s = await startups(mode);
  row(`start-up to panel, ${label}`, s.start, 100);
  row(`quit request to exit, ${label}`, s.quit);
}
if (TAKEOVERS > 0) {
  const t = await takeovers(TAKEOVERS, false);
  row('takeover (polite): new panel answers', t.serving, 1000);
  row('takeover (polite): old instance exited', t.gone, 1000);
  for (const f of t.failed) console.log(`takeover (polite) failed: ${f}`);
}
if (FROZEN > 0) {
  const t = await takeovers(FROZEN, true);
  if (t.serving.n > 0) {
    row('takeover (frozen old): new panel answers', t.serving);
    row('takeover (frozen old): old instance exited', t.gone);
  }
  for (const f of t.failed) console.log(`takeover (frozen old) failed: ${f}`);
}
