// Faults from outside against the built program in http mode: a tunnel client
// that keeps dying, clients that vanish in the middle of a call or of an event
// stream, and a flood of idle and slow connections on the MCP port.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { after, afterEach, describe, it } from 'node:test';
import { setTimeout as delay } from 'node:timers/promises';

import { WAIT_MS, assertCleanExit, postRpc, processEnded, waitFor, withTimeout } from './harness.mjs';
import {
  apiCall,
  descendants,
  desktopSandbox,
  freePorts,
  killLeftovers,
  launch,
  mcpInitializeStatus,
  quitThroughPanel,
  request,
  servingPanel,
} from './desktop_helpers.mjs';

const sandboxes = [];
function sandbox(config) {
  const sb = desktopSandbox(config);
  sb.tmp = join(sb.root, 'tmp');
  mkdirSync(sb.tmp);
  sandboxes.push(sb);
  return sb;
}
afterEach(killLeftovers);
after(() => {
  for (const sb of sandboxes) sb.remove();
});

// The program in http mode on free ports, its panel up; its temporary folders
// go to the sandbox's own tmp.
async function startHttp(sb, { tunnel = false, pathPrefix } = {}) {
  const [panel, mcp] = await freePorts(2);
  const args = ['-mode', 'http', '-addr', `127.0.0.1:${mcp}`, '-dashboard-addr', `127.0.0.1:${panel}`];
  if (!tunnel) args.push('-no-tunnel');
  const program = launch(sb, args, { pathPrefix, extra: { TMPDIR: sb.tmp } });
  const token = await servingPanel(program, panel);
  return { program, panel, mcp, token };
}

async function quit(p) {
  await quitThroughPanel(p.panel, p.token);
  assertCleanExit(await p.program.ended());
}

// ---- /proc -------------------------------------------------------------------

function stat(pid) {
  try {
    const s = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
    return { state: f[0], ppid: Number(f[1]) };
  } catch {
    return null;
  }
}

// Zombies whose parent is root or one of its descendants: children that ended
// and were not waited for.
function zombiesBelow(root) {
  const parents = new Set([root, ...descendants(root)]);
  return readdirSync('/proc')
    .filter((n) => /^\d+$/.test(n))
    .map(Number)
    .filter((pid) => {
      const s = stat(pid);
      return s !== null && s.state === 'Z' && parents.has(s.ppid);
    });
}

// A zombie may be seen for the moment between its exit and its parent's wait;
// one that is still there a while later was never waited for.
async function lastingZombies(root) {
  const seen = zombiesBelow(root);
  if (seen.length === 0) return [];
  await delay(1000);
  const still = new Set(zombiesBelow(root));
  return seen.filter((pid) => still.has(pid));
}

function cmdline(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
  } catch {
    return [];
  }
}

// ---- a tunnel client that keeps dying ----------------------------------------

// The restart delay of the tunnel manager.
const RESTART_DELAY_MS = 3000;
// A minute of a client that dies a second after each start: one run and one
// delay per cycle, so about fifteen runs; fewer than ten would mean the
// restarts slowed down or stopped.
const DYING_FOR_MS = 60000;
const FEWEST_RUNS = 10;

// A cloudflared that announces a quick-tunnel address, lives one second and
// dies; each run appends "start <pid> <ms>" and "exit <pid> <ms>" to a log.
function installDyingCloudflared(dir, origin) {
  mkdirSync(dir, { recursive: true });
  const log = join(dir, 'runs.log');
  writeFileSync(
    join(dir, 'cloudflared'),
    `#!/bin/sh
echo "start $$ $(($(date +%s%N) / 1000000))" >> '${log}'
echo "2025-01-01T00:00:01Z INF |  ${origin}  |" >&2
sleep 1
echo "exit $$ $(($(date +%s%N) / 1000000))" >> '${log}'
exit 1
`,
  );
  chmodSync(join(dir, 'cloudflared'), 0o755);
  return () => {
    const runs = [];
    const text = existsSync(log) ? readFileSync(log, 'utf8') : '';
    for (const line of text.split('\n').filter(Boolean)) {
      const [what, pid, ms] = line.split(' ');
      if (what === 'start') runs.push({ pid: Number(pid), start: Number(ms) });
      else {
        const run = runs.find((r) => r.pid === Number(pid));
        if (run) run.exit = Number(ms);
      }
    }
    return runs;
  };
}

const tunnelTemps = (sb) => readdirSync(sb.tmp).filter((n) => n.startsWith('kestrune-'));

describe('a tunnel client that dies every second', { timeout: 180000 }, () => {
  it('is restarted no sooner than the restart delay, waited for, and its temporary folder removed each time', async () => {
    const sb = sandbox({ tunnel_mode: 'quick' });
    const bin = join(sb.root, 'bin');
    const runs = installDyingCloudflared(bin, 'https://dying-client.trycloudflare.com');
    const p = await startHttp(sb, { tunnel: true, pathPrefix: bin });

    // At each new start: the earlier runs are gone and waited for, and only the
    // running client's folder exists.
    let seen = 0;
    const started = Date.now();
    while (Date.now() - started < DYING_FOR_MS) {
      const now = runs();
      if (now.length > seen) {
        seen = now.length;
        assert.deepEqual(await lastingZombies(p.program.pid), [], `zombies below vantry at start ${seen}`);
        for (const r of now.slice(0, -1)) assert.ok(processEnded(r.pid), `run ${r.pid} still alive at start ${seen}`);
        assert.ok(tunnelTemps(sb).length <= 1, `temporary folders at start ${seen}: ${tunnelTemps(sb)}`);
      }
      await delay(50);
    }
    const all = runs();
    assert.ok(all.length >= FEWEST_RUNS, `only ${all.length} runs in a minute: ${JSON.stringify(all)}`);
    for (let i = 1; i < all.length; i++) {
      const prev = all[i - 1];
      assert.ok(prev.exit !== undefined, `run ${i - 1} never recorded its exit`);
      // The exit is recorded before the process really ends, so the true gap is
      // longer still.
      assert.ok(all[i].start - prev.exit >= RESTART_DELAY_MS, `restart ${i} after ${all[i].start - prev.exit} ms`);
    }

    console.log(`${all.length} runs; restarts after ${all.slice(1).map((r, i) => r.start - all[i].exit).join(', ')} ms`);

    await quit(p);
    assert.deepEqual(tunnelTemps(sb), [], 'temporary folders left after the quit');
    for (const r of runs()) assert.ok(processEnded(r.pid), `run ${r.pid} outlived the program`);
  });
});

// ---- clients that vanish -----------------------------------------------------

// An HTTP/1.1 request on a raw socket that the test can cut at any moment.
function rawRequest(port, { method, path, headers, body = '' }) {
  const socket = net.connect(port, '127.0.0.1');
  let received = '';
  socket.on('data', (c) => {
    received += c.toString();
  });
  socket.on('error', () => {});
  const lines = [`${method} ${path} HTTP/1.1`, `Host: 127.0.0.1:${port}`];
  for (const [k, v] of Object.entries(headers)) lines.push(`${k}: ${v}`);
  if (body !== '') lines.push(`Content-Length: ${Buffer.byteLength(body)}`);
  socket.write(`${lines.join('\r\n')}\r\n\r\n${body}`);
  return { socket, received: () => received };
}

// A session on the MCP endpoint with the fixed bearer; the headers its
// requests carry.
async function openSession(port, secret) {
  const url = `http://127.0.0.1:${port}/${secret}`;
  const auth = { Authorization: `Bearer ${secret}` };
  const init = await postRpc(
    url,
    {
      jsonrpc: '2.0',
      id: 1,
      method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'veldrin-e2e-faults', version: '0.0.1' } },
    },
    { headers: auth },
  );
  assert.equal(init.status, 200, init.text);
  const headers = { ...auth, 'Mcp-Session-Id': init.headers.get('mcp-session-id'), 'MCP-Protocol-Version': '2025-06-18' };
  const ready = await postRpc(url, { jsonrpc: '2.0', method: 'notifications/initialized' }, { headers });
  assert.equal(ready.status, 202, ready.text);
  return headers;
}

function callRequest(secret, headers, command) {
  const body = JSON.stringify({
    jsonrpc: '2.0',
    id: 7,
    method: 'tools/call',
    params: { name: 'execute_command', arguments: { command, timeout_ms: 120000 } },
  });
  return {
    method: 'POST',
    path: `/${secret}`,
    headers: { ...headers, 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' },
    body,
  };
}

describe('a client that vanishes', { timeout: 150000 }, () => {
  const cases = [
    {
      how: 'cuts the connection of its call',
      open(p, secret, headers, command) {
        return [rawRequest(p.mcp, callRequest(secret, headers, command))];
      },
    },
    {
      how: "cuts its session's event stream and its call's connection",
      open(p, secret, headers, command) {
        const stream = rawRequest(p.mcp, {
          method: 'GET',
          path: `/${secret}`,
          headers: { ...headers, Accept: 'text/event-stream' },
        });
        return [stream, rawRequest(p.mcp, callRequest(secret, headers, command))];
      },
    },
  ];

  it('ends the call\'s sleep in every way of leaving', async () => {
    const sb = sandbox({ high_risk_tools_enabled: true });
    const p = await startHttp(sb);
    const secret = sb.config.secret_path;
    for (const [i, c] of cases.entries()) {
      const headers = await openSession(p.mcp, secret);
      // A duration no other process on the machine uses, to find this sleep by.
      const seconds = `3${i}.${randomBytes(2).readUInt16BE() % 1000}`;
      const sockets = c.open(p, secret, headers, `sleep ${seconds}`);
      const sleeper = await waitFor(
        () => descendants(p.program.pid).find((pid) => cmdline(pid).join(' ') === `sleep ${seconds}`),
        { timeoutMs: WAIT_MS },
      );
      assert.ok(sleeper, `${c.how}: the sleep runs below vantry`);
      for (const s of sockets) s.socket.destroy();
      const ended = await waitFor(() => processEnded(sleeper), { timeoutMs: 20000 });
      assert.ok(ended, `${c.how}: sleep ${sleeper} still runs 20 s after the client left`);
    }
    // The program still serves.
    assert.equal(await mcpInitializeStatus(p.mcp, secret), 200);
    await quit(p);
  });
});

// ---- a connection flood ------------------------------------------------------

const IDLE = 10000;
const SLOW = 1000;

// The descriptor limit this test process runs with (a child shell inherits it).
function fdLimit() {
  const out = spawnSync('sh', ['-c', 'ulimit -n'], { encoding: 'utf8' }).stdout.trim();
  return out === 'unlimited' ? Infinity : Number(out);
}

function connect(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('error', () => {});
    s.once('connect', () => resolve(s));
    // A refused or reset connection counts as made and gone.
    s.once('close', () => resolve(s));
  });
}

async function timed(fn) {
  const t0 = process.hrtime.bigint();
  const res = await fn();
  return { res, ms: Number(process.hrtime.bigint() - t0) / 1e6 };
}

describe('a flood of idle and slow connections on the MCP port', { timeout: 240000 }, () => {
  it('leaves the control panel answering', async () => {
    // Two descriptors per connection are not needed here (the program runs in
    // its own process), but this process needs one for each plus some room.
    const limit = fdLimit();
    let idle = IDLE;
    let slow = SLOW;
    if (limit < IDLE + SLOW + 500) {
      const room = Math.max(limit - 500, 110);
      idle = Math.floor((room * 10) / 11);
      slow = room - idle;
      console.log(`descriptor limit ${limit}: scaled down to ${idle} idle and ${slow} slow connections`);
    }
    const sb = sandbox({});
    const p = await startHttp(sb);
    const secret = sb.config.secret_path;
    const sockets = [];
    let trickle;
    try {
      for (let i = 0; i < idle; i += 500) {
        const batch = await withTimeout(
          Promise.all(Array.from({ length: Math.min(500, idle - i) }, () => connect(p.mcp))),
          'a batch of idle connections',
          60000,
        );
        sockets.push(...batch);
      }
      const loris = [];
      for (let i = 0; i < slow; i += 500) {
        const batch = await withTimeout(
          Promise.all(Array.from({ length: Math.min(500, slow - i) }, () => connect(p.mcp))),
          'a batch of slow connections',
          60000,
        );
        for (const s of batch) {
          if (!s.destroyed) s.write(`POST /${secret} HTTP/1.1\r\nHost: 127.0.0.1:${p.mcp}\r\n`);
        }
        loris.push(...batch);
      }
      sockets.push(...loris);
      // One more header line a second on every slow connection.
      let n = 0;
      trickle = setInterval(() => {
        n++;
        for (const s of loris) if (!s.destroyed) s.write(`X-Slow-${n}: ${n}\r\n`);
      }, 1000);
      const open = sockets.filter((s) => !s.destroyed).length;

      const figures = [];
      for (let round = 0; round < 5; round++) {
        const page = await timed(() => request(p.panel));
        assert.equal(page.res.status, 200, page.res.text);
        const status = await timed(() => apiCall(p.panel, p.token, 'GET', '/api/status'));
        assert.equal(status.res.status, 200, status.res.text);
        assert.equal(status.res.json.service.running, true, status.res.text);
        figures.push({ page: page.ms, status: status.ms });
        await delay(200);
      }
      console.log(
        `flood of ${idle} idle + ${slow} slow connections (${open} still open on our side): ` +
          `panel GET / ${figures.map((f) => f.page.toFixed(1)).join(', ')} ms; ` +
          `GET /api/status ${figures.map((f) => f.status.toFixed(1)).join(', ')} ms`,
      );
    } finally {
      clearInterval(trickle);
      for (const s of sockets) s.destroy();
    }
    // Once the flood is gone the endpoint serves again.
    const served = await waitFor(async () => (await mcpInitializeStatus(p.mcp, secret).catch(() => 0)) === 200, {
      timeoutMs: 30000,
      intervalMs: 500,
    });
    assert.ok(served, 'the MCP endpoint answers after the flood');
    await quit(p);
  });
});
