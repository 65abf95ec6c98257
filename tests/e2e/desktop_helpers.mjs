// Helpers for driving the built program in its two HTTP run modes (desktop and
// http) as separate processes: a sandbox that also holds the start-up lock's
// cache folder, a launcher that keeps every start in a session of its own (so
// what it leaves behind can be found by session and group), plain HTTP requests
// with a chosen Host header, and /proc look-ups.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { closeSync, mkdirSync, openSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { join } from 'node:path';

import { WAIT_MS, makeSandbox, postRpc, processEnded, sandboxEnv, vantryBinary, waitFor, withTimeout } from './harness.mjs';

export const PREFIX = '[vantry] ';
export const QUIT_REPLY = { ok: true, message: '已停止服务和本程序启动的进程，正在退出' };
export const POLITE_TAKEOVER = '已退出占用端口的本程序旧实例';
export const FORCED_TAKEOVER = '旧实例未响应正常退出，已结束经核验的旧进程';

// A takeover of a frozen instance waits for its panel (3 s), then twice for the
// process to go (3 s each), all in a sanitizer build on a busy machine.
export const TAKEOVER_WAIT_MS = 40000;

// A sandbox of the shared harness plus the cache folder that holds the start-up
// lock, so parallel runs never wait on one another's lock.
export function desktopSandbox(configOverrides = {}) {
  const sandbox = makeSandbox(configOverrides);
  sandbox.cache = join(sandbox.root, 'cache');
  sandbox.lockFile = join(sandbox.cache, 'Veldrin', 'startup', 'desktop.lock');
  mkdirSync(sandbox.cache, { recursive: true });
  return sandbox;
}

// extra: more variables for this start (a display for the folder picker).
export function programEnv(sandbox, { legacy = true, pathPrefix, extra = {} } = {}) {
  return {
    ...sandboxEnv(sandbox, { pathPrefix }),
    XDG_CACHE_HOME: sandbox.cache,
    ...(legacy ? { MCP_ALLOW_LEGACY_TOKEN: '1' } : {}),
    ...extra,
  };
}

// Every program a test started, so a failed test never leaves one running.
const started = new Set();

// Starts vantry with args. The program leads a session of its own (detached),
// so its pid is also the id of its group and session.
export function launch(sandbox, args, envOptions = {}) {
  return launchProgram(vantryBinary(), args, { env: programEnv(sandbox, envOptions), cwd: sandbox.root });
}

// Starts command with args as a program under test, detached like launch.
// stderrPath: standard error goes to that file rather than a pipe (a pipe
// would stay open as long as any helper process that inherited it).
export function launchProgram(command, args, { env, cwd, stderrPath }) {
  const stderrFd = stderrPath === undefined ? undefined : openSync(stderrPath, 'w');
  let child;
  try {
    child = spawn(command, args, { env, cwd, stdio: ['ignore', 'pipe', stderrFd ?? 'pipe'], detached: true });
  } finally {
    if (stderrFd !== undefined) closeSync(stderrFd); // the child has its own copy
  }
  let piped = '';
  let stderrClosed = false;
  const stderr = stderrPath === undefined ? () => piped : () => readFileSync(stderrPath, 'utf8');
  const exited = new Promise((resolve) =>
    child.once('exit', (code, signal) => {
      started.delete(program);
      resolve({ code, signal });
    }),
  );
  let stderrDone;
  if (stderrPath === undefined) {
    child.stderr.on('data', (c) => {
      piped += c.toString();
    });
    stderrDone = new Promise((resolve) => child.stderr.once('close', resolve));
  } else {
    stderrDone = exited;
  }
  stderrDone.then(() => {
    stderrClosed = true;
  });
  child.stdout.on('data', () => {});
  const program = {
    child,
    pid: child.pid,
    exited,
    stderr,
    lines: () => stderr().split(/\r?\n/).filter(Boolean),
    running: () => child.exitCode === null && child.signalCode === null,
    // How the program ended, with all it wrote to standard error, within ms.
    // (A process it left behind may still hold the pipe; that is not waited for.)
    async ended(what = 'vantry to exit', ms = WAIT_MS) {
      const status = await withTimeout(exited, `${what} (stderr so far: ${stderr()})`, ms);
      await withTimeout(stderrDone, 'the end of standard error', 5000).catch(() => {});
      return { ...status, stderr: stderr() };
    },
    // Waits until standard error holds the line PREFIX + text; fails early once
    // the program has closed standard error without writing it.
    async logged(text, ms = WAIT_MS) {
      const line = PREFIX + text;
      await waitFor(() => program.lines().includes(line) || stderrClosed, { timeoutMs: ms });
      assert.ok(program.lines().includes(line), `no line ${JSON.stringify(line)} (exited: ${!program.running()}): ${stderr()}`);
    },
  };
  started.add(program);
  return program;
}

// Ends whatever a failed test left running: its whole session, frozen or not.
export async function killLeftovers() {
  for (const program of [...started]) {
    for (const sig of ['SIGCONT', 'SIGKILL']) {
      try {
        process.kill(-program.pid, sig);
      } catch {
        // already gone
      }
    }
    await withTimeout(program.exited, `leftover vantry ${program.pid} to end`).catch(() => {});
  }
}

// Ports that were free a moment ago, all different: the listeners are kept open
// until every port is chosen.
export async function freePorts(n) {
  const servers = [];
  try {
    for (let i = 0; i < n; i++) {
      const s = net.createServer();
      await withTimeout(new Promise((resolve, reject) => s.once('error', reject).listen(0, '127.0.0.1', resolve)), 'a free port');
      servers.push(s);
    }
    return servers.map((s) => s.address().port);
  } finally {
    await Promise.all(servers.map((s) => new Promise((resolve) => s.close(resolve))));
  }
}

// Whether this process can listen on 127.0.0.1:port right now.
export async function canBind(port) {
  const s = net.createServer();
  const ok = await withTimeout(
    new Promise((resolve) => {
      s.once('error', () => resolve(false));
      s.listen({ port, host: '127.0.0.1', exclusive: true }, () => resolve(true));
    }),
    `binding port ${port}`,
  );
  if (ok) await new Promise((resolve) => s.close(resolve));
  return ok;
}

// One request to 127.0.0.1:port with exactly the given headers; Host defaults
// to 127.0.0.1:port, as a browser on the panel's own address sends it.
export function request(port, { method = 'GET', path = '/', headers = {}, body } = {}) {
  return withTimeout(
    new Promise((resolve, reject) => {
      const req = http.request(
        {
          host: '127.0.0.1',
          port,
          method,
          path,
          agent: false,
          headers: { Host: `127.0.0.1:${port}`, ...headers, ...(body !== undefined ? { 'Content-Length': Buffer.byteLength(body) } : {}) },
        },
        (res) => {
          let text = '';
          res.setEncoding('utf8');
          res.on('data', (c) => {
            text += c;
          });
          res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
          res.on('error', reject);
        },
      );
      req.on('error', reject);
      req.end(body);
    }),
    `${method} ${path} on port ${port}`,
  );
}

// The control panel's page: status, the pid it names and the session token.
// send: how the request is made (request's signature; a client of another
// system under test can stand in).
export async function panelPage(port, send = request) {
  const res = await send(port);
  const token = /const vantryToken = "([a-f0-9]{48})"/.exec(res.text)?.[1];
  return { ...res, token, pid: Number(res.headers['x-veldrin-pid']) };
}

// The page as the program serves it: the mark a newer instance looks for and
// the session token.
export function assertPanelPage(page) {
  assert.equal(page.status, 200, page.text);
  assert.ok(page.text.includes('<meta name="application-name" content="Veldrin">'), page.text);
  assert.match(page.token ?? '', /^[a-f0-9]{48}$/, 'the page carries the session token');
}

// Waits until the program has said its panel is up, then checks that the page
// on port is this program's (by the pid it names) and returns its token.
export async function servingPanel(program, port, ms = WAIT_MS) {
  await program.logged(`控制面板: http://127.0.0.1:${port}`, ms);
  const page = await panelPage(port);
  assertPanelPage(page);
  assert.equal(page.pid, program.pid, 'the page is served by the program just started');
  return page.token;
}

export async function apiCall(port, token, method, path, body, send = request) {
  const headers = { 'X-Vantry-Token': token };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const res = await send(port, { method, path, headers, body });
  let json;
  try {
    json = JSON.parse(res.text);
  } catch {
    // left undefined: the assertion on it shows the text
  }
  return { ...res, json };
}

// Asks the program to quit through its panel, the way the page does.
export async function quitThroughPanel(port, token, send = request) {
  const res = await apiCall(port, token, 'POST', '/api/app/quit', '{}', send);
  assert.equal(res.status, 200, res.text);
  assert.deepEqual(res.json, QUIT_REPLY);
}

// The status of an MCP initialize on 127.0.0.1:port with the fixed bearer
// (the configuration's secret path, which is also the endpoint's path).
export async function mcpInitializeStatus(port, secret) {
  const initialize = {
    jsonrpc: '2.0',
    id: 1,
    method: 'initialize',
    params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'veldrin-e2e', version: '0.0.1' } },
  };
  const res = await postRpc(`http://127.0.0.1:${port}/${secret}`, initialize, {
    headers: { Authorization: `Bearer ${secret}` },
  });
  return res.status;
}

// ---- /proc -------------------------------------------------------------------

// ppid, group and session of a live process; null once it has ended.
export function procIds(pid) {
  if (processEnded(pid)) return null;
  let stat;
  try {
    stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return null;
  }
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return { ppid: Number(f[1]), pgrp: Number(f[2]), session: Number(f[3]) };
}

function livePids() {
  return readdirSync('/proc')
    .filter((name) => /^\d+$/.test(name))
    .map(Number)
    .filter((pid) => procIds(pid) !== null);
}

// Whether some process holds a lock on the file at path (/proc/locks names
// locked files by device and inode).
export function fileLocked(path) {
  const { dev, ino } = statSync(path);
  const major = (dev >> 8) & 0xfff;
  const minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
  const hex = (n) => n.toString(16).padStart(2, '0');
  const id = `${hex(major)}:${hex(minor)}:${ino}`;
  return readFileSync('/proc/locks', 'utf8')
    .split('\n')
    .some((line) => line.split(/\s+/).includes(id));
}

// Live processes below root (children, their children, ...).
export function descendants(root) {
  const parent = new Map();
  for (const pid of livePids()) parent.set(pid, procIds(pid)?.ppid);
  return [...parent.keys()].filter((pid) => {
    for (let p = parent.get(pid), hops = 0; p && hops < 64; p = parent.get(p), hops++) {
      if (p === root) return true;
    }
    return false;
  });
}

// Live processes other than id itself in the group or session that id leads.
export function groupOrSessionMembers(id) {
  return livePids().filter((pid) => {
    if (pid === id) return false;
    const ids = procIds(pid);
    return ids !== null && (ids.pgrp === id || ids.session === id);
  });
}

// A stand-in for a Chromium-family browser: records its arguments and its pid,
// then sleeps until it is ended, or with `exit` ({code, stderr}) writes that
// line to standard error and ends at once. Returns the folder to put first on
// PATH.
export function fakeBrowser(sandbox, name = 'chromium', { exit } = {}) {
  const bin = join(sandbox.root, 'fake-bin');
  mkdirSync(bin, { recursive: true });
  const record = join(sandbox.root, `${name}-started`);
  const end = exit ? [`printf '%s\\n' '${exit.stderr ?? ''}' >&2`, `exit ${exit.code}`] : ['exec sleep 300'];
  writeFileSync(
    join(bin, name),
    ['#!/bin/sh', `printf '%s\\n' "$$" "$@" > '${record}.part'`, `mv '${record}.part' '${record}'`, ...end, ''].join('\n'),
    { mode: 0o755 },
  );
  return {
    bin,
    record,
    // {pid, args} once the browser has started, else null.
    read() {
      let text;
      try {
        text = readFileSync(record, 'utf8');
      } catch {
        return null;
      }
      const [pid, ...args] = text.replace(/\n$/, '').split('\n');
      return { pid: Number(pid), args };
    },
  };
}
