// Load with integrity: N concurrent MCP clients over streamable HTTP against a
// built vantry (http mode with a quick tunnel), each making M mixed tool calls
// in its own folder of a confirmed workspace. K of them (--oauth, half by
// default) come the way a remote client does, through the tunnel's public
// address with an access token of the built-in OAuth server (see oauth.mjs);
// the others use the fixed bearer, through the same address (with a quick
// tunnel the endpoint answers only for the tunnel's host). The calls:
// read_file, write_file,
// edit_block, start_search, execute_command (echo) and start_process of a short
// command followed by read_process_output until it has finished.
//
// Afterwards it checks what load must not break, and prints it:
//   - every call answered; errors counted by tool and text;
//   - every client's files hold exactly what it last wrote (read from disk);
//   - audit.log: every line one whole JSON record, a "started" and a "finished"
//     activity record per tool call, matched by operation_id, counts equal to
//     the calls made, and neither the secret path nor any access token in it;
//   - no child of vantry left after the run, and no process of the run left
//     after quit;
//   - VmRSS at start, peak (VmHWM and the highest sample) and after the run
//     plus an idle spell.
// Loopback only, scratch sandbox; every wait is bounded.
//
//   node measure.mjs --vantry PATH [--clients 50] [--oauth 25] [--calls 1000] [--idle 30]
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import { cpus, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as delay } from 'node:timers/promises';
import { parseArgs } from 'node:util';

import { freePorts, makeSandbox } from '../lib/sandbox.mjs';
import { fakeTunnel, obtainTokens, publicSide } from './oauth.mjs';

// The official SDK client, from the end-to-end tests' locked install.
const here = dirname(fileURLToPath(import.meta.url));
const sdk = createRequire(join(here, '..', '..', 'tests', 'e2e', 'package.json'));
const { Client } = sdk('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = sdk('@modelcontextprotocol/sdk/client/streamableHttp.js');

const { values: opt } = parseArgs({
  options: {
    vantry: { type: 'string' },
    clients: { type: 'string', default: '50' },
    oauth: { type: 'string' },
    calls: { type: 'string', default: '1000' },
    idle: { type: 'string', default: '30' },
  },
});
if (!opt.vantry) throw new Error('--vantry PATH is required');
const VANTRY = resolve(opt.vantry);
const CLIENTS = Number(opt.clients);
const OAUTH_CLIENTS = opt.oauth === undefined ? Math.floor(CLIENTS / 2) : Number(opt.oauth);
if (!(OAUTH_CLIENTS >= 0 && OAUTH_CLIENTS <= CLIENTS)) throw new Error('--oauth is between 0 and --clients');
const CALLS = Number(opt.calls);
const IDLE_S = Number(opt.idle);
const WAIT_MS = 20000; // bound of any one wait
const CALL_MS = 60000; // bound of any one tool call under load
const FILES = 4; // files per client

const now = () => Number(process.hrtime.bigint()) / 1e6; // ms
const root = mkdtempSync(join(tmpdir(), 'veldrin-bench-load-'));
const RUN = `vdload${randomBytes(6).toString('hex')}`; // in every command line we start
let program;
process.on('exit', () => {
  if (program && program.child.exitCode === null) {
    try {
      process.kill(-program.pid, 'SIGKILL');
    } catch {
      // gone
    }
  }
  rmSync(root, { recursive: true, force: true });
});
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(130));

// ---- the program -----------------------------------------------------------

const { dirs, env } = makeSandbox(root, ['workspace', 'bin', 'certs']);
const tunnel = fakeTunnel(dirs.bin);
env.PATH = `${dirs.bin}:${env.PATH}`;
const secret = randomBytes(24).toString('hex');
writeFileSync(
  join(dirs.data, 'config.json'),
  JSON.stringify(
    {
      strict_whitelist_mode: true,
      file_tools_enabled: true,
      terminal_tools_enabled: true,
      high_risk_tools_enabled: true,
      workspace_whitelist: [dirs.workspace],
      workspace_confirmed: true,
      dangerous_command_blocking: true,
      secret_path: secret,
      tunnel_mode: 'quick',
    },
    null,
    2,
  ),
  { mode: 0o600 },
);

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

// One request to the control panel's API with its token; answers the status
// and the decoded body (null when it is not JSON).
function panel(port, token, method, path, body) {
  const data = method === 'POST' ? JSON.stringify(body ?? {}) : undefined;
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: '127.0.0.1',
        port,
        method,
        path,
        agent: false,
        timeout: WAIT_MS,
        headers: {
          'X-Vantry-Token': token,
          ...(data ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } : {}),
        },
      },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (c) => {
          text += c;
        });
        res.on('end', () => {
          let json = null;
          try {
            json = JSON.parse(text);
          } catch {
            // not JSON
          }
          resolve({ status: res.statusCode, json });
        });
      },
    );
    req.on('timeout', () => req.destroy(new Error(`${path}: timed out`)));
    req.on('error', reject);
    req.end(data);
  });
}

const [panelPort, mcpPort] = await freePorts(2);
{
  const child = spawn(
    VANTRY,
    ['-mode', 'http', '-addr', `127.0.0.1:${mcpPort}`, '-dashboard-addr', `127.0.0.1:${panelPort}`],
    { env, cwd: root, stdio: ['ignore', 'ignore', 'pipe'], detached: true },
  );
  let stderr = '';
  child.stderr.on('data', (c) => {
    stderr += c;
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  program = { child, pid: child.pid, exited, stderr: () => stderr };
}

let panelToken;
{
  const deadline = now() + WAIT_MS;
  while (now() < deadline && !panelToken) {
    const res = await get(panelPort);
    if (res?.status === 200 && res.pid === program.pid) {
      panelToken = /const vantryToken = "([a-f0-9]{48})"/.exec(res.body)?.[1];
    }
    if (program.child.exitCode !== null) break;
    if (!panelToken) await delay(10);
  }
  if (!panelToken) throw new Error(`the panel did not answer: ${program.stderr()}`);
}
const api = (method, path, body) => panel(panelPort, panelToken, method, path, body);

// ---- access tokens ------------------------------------------------------------

// The public side (front and routed fetch) and one access token per OAuth client.
const remote = await publicSide({ certDir: dirs.certs, mcpPort, status: async () => (await api('GET', '/api/status')).json });
let oauthTokens = [];
if (OAUTH_CLIENTS > 0) {
  const t = now();
  oauthTokens = await obtainTokens({
    count: OAUTH_CLIENTS,
    fetchFn: remote.net.fetchFn,
    resource: remote.resource,
    decide: async (requestId) => {
      const r = await api('POST', '/api/oauth/decision', { request_id: requestId, allow: true });
      if (r.status !== 200) throw new Error(`allowing ${requestId}: HTTP ${r.status} ${JSON.stringify(r.json)}`);
    },
  });
  console.log(`oauth: ${oauthTokens.length} access tokens through ${remote.resource.replace(secret, '<secret>')} in ${((now() - t) / 1000).toFixed(1)} s`);
}

// ---- memory ----------------------------------------------------------------

function memoryKiB(pid) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(status)?.[1] ?? NaN);
    return { rss: field('VmRSS'), hwm: field('VmHWM') };
  } catch {
    return null;
  }
}
const rssStart = memoryKiB(program.pid);
let rssSampledPeak = rssStart.rss;
const sampler = setInterval(() => {
  const m = memoryKiB(program.pid);
  if (m && m.rss > rssSampledPeak) rssSampledPeak = m.rss;
}, 100);

// ---- processes -------------------------------------------------------------

function allProcesses() {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const cmdline = readFileSync(`/proc/${name}/cmdline`, 'utf8').replaceAll('\0', ' ').trim();
      out.push({ pid: Number(name), state: rest[0], ppid: Number(rest[1]), cmdline });
    } catch {
      // ended while we looked
    }
  }
  return out;
}

// Live descendants of pid (zombies count: nobody has reaped them yet).
function descendants(pid) {
  const procs = allProcesses();
  const found = [];
  let frontier = [pid];
  while (frontier.length) {
    const next = procs.filter((p) => frontier.includes(p.ppid));
    found.push(...next);
    frontier = next.map((p) => p.pid);
  }
  return found;
}

// Processes anywhere whose command line carries this run's marker.
const ofThisRun = () => allProcesses().filter((p) => p.pid !== process.pid && p.cmdline.includes(RUN));

// ---- the clients -----------------------------------------------------------

const latencies = new Map(); // tool -> [ms]
const errors = new Map(); // "tool: text" -> count
let callsMade = 0;
let unanswered = 0; // calls that ended in a thrown error (time-out, lost connection) rather than a reply

function countError(tool, text) {
  const key = `${tool}: ${String(text).replace(/\s+/g, ' ').slice(0, 100)}`;
  errors.set(key, (errors.get(key) ?? 0) + 1);
}

function textOf(result) {
  return (result.content ?? [])
    .filter((b) => b.type === 'text')
    .map((b) => b.text)
    .join('');
}

// One timed tool call. Returns the text of a successful result, or undefined
// after counting the failure.
async function call(client, tool, args) {
  callsMade++;
  const t0 = now();
  let result;
  try {
    result = await client.callTool({ name: tool, arguments: args }, undefined, { timeout: CALL_MS });
  } catch (e) {
    unanswered++;
    countError(tool, `thrown: ${e.message}`);
    return undefined;
  } finally {
    if (!latencies.has(tool)) latencies.set(tool, []);
    latencies.get(tool).push(now() - t0);
  }
  const text = textOf(result);
  if (result.isError) {
    countError(tool, text);
    return undefined;
  }
  return text;
}

// The mix, by weight; a session is start_process plus its reads.
const MIX = [
  ['read', 25],
  ['write', 20],
  ['edit', 15],
  ['search', 10],
  ['exec', 15],
  ['session', 15],
];
const MIX_TOTAL = MIX.reduce((s, [, w]) => s + w, 0);
function pick() {
  let r = Math.random() * MIX_TOTAL;
  for (const [kind, w] of MIX) {
    if ((r -= w) < 0) return kind;
  }
  return MIX[0][0];
}

// Every other client (up to --oauth of them) has an OAuth token of its own.
const remoteIndex = new Map();
for (let i = 0, k = 0; i < CLIENTS && k < OAUTH_CLIENTS; i++) {
  if (i % 2 === 1 || CLIENTS - i <= OAUTH_CLIENTS - k) remoteIndex.set(i, k++);
}

async function runClient(i) {
  const dir = join(dirs.workspace, `c${i}`);
  mkdirSync(dir);
  const bearer = remoteIndex.has(i) ? oauthTokens[remoteIndex.get(i)].access_token : secret;
  const transport = new StreamableHTTPClientTransport(new URL(remote.resource), {
    requestInit: { headers: { Authorization: `Bearer ${bearer}` } },
    fetch: remote.net.fetchFn,
  });
  const client = new Client({ name: `veldrin-load-${i}`, version: '0.0.1' });
  let timer;
  await Promise.race([
    client.connect(transport),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`client ${i}: handshake timed out`)), WAIT_MS);
    }),
  ]).finally(() => clearTimeout(timer));

  const expected = new Map(); // path -> what the client believes the file holds
  const marks = new Map(); // path -> the one mark line in it
  let made = 0;
  let j = 0;
  while (made < CALLS) {
    j++;
    let kind = pick();
    if (expected.size === 0 && (kind === 'read' || kind === 'edit' || kind === 'search')) kind = 'write';
    const paths = [...expected.keys()];
    const some = () => paths[Math.floor(Math.random() * paths.length)];
    if (kind === 'write') {
      const path = join(dir, `f${Math.floor(Math.random() * FILES)}.txt`);
      const mark = `mark w-${i}-${j}`;
      const content = `client ${i} wrote call ${j}\n${mark}\n${'x'.repeat(Math.floor(Math.random() * 2048))}\n`;
      made++;
      // Only an answered write is known to have happened; a failed one leaves
      // the file in doubt, so the check below would name it.
      if ((await call(client, 'write_file', { path, content })) !== undefined) {
        expected.set(path, content);
        marks.set(path, mark);
      }
    } else if (kind === 'read') {
      const path = some();
      made++;
      const text = await call(client, 'read_file', { path });
      if (text !== undefined && text !== expected.get(path)) countError('read_file', 'content differs from the last write');
    } else if (kind === 'edit') {
      const path = some();
      const mark = `mark e-${i}-${j}`;
      made++;
      const text = await call(client, 'edit_block', { file_path: path, old_string: marks.get(path), new_string: mark });
      if (text !== undefined) {
        expected.set(path, expected.get(path).replace(marks.get(path), mark));
        marks.set(path, mark);
      }
    } else if (kind === 'search') {
      made++;
      const text = await call(client, 'start_search', { path: dir, pattern: `client ${i} wrote` });
      if (text !== undefined) {
        const found = JSON.parse(text).results?.length;
        if (found !== expected.size) countError('start_search', `found ${found} files, expected ${expected.size}`);
      }
    } else if (kind === 'exec') {
      const word = `${RUN}-${i}-${j}`;
      made++;
      const text = await call(client, 'execute_command', { command: `echo ${word}` });
      if (text !== undefined && !text.includes(word)) countError('execute_command', 'output lacks the echoed word');
    } else {
      const word = `${RUN}-s${i}-${j}`;
      made++;
      const text = await call(client, 'start_process', { command: `echo ${word}`, timeout_ms: 10000 });
      if (text === undefined) continue;
      const id = JSON.parse(text).session_id;
      // Read until the command has finished, each read a counted call; bounded.
      for (let polls = 0; polls < 200 && made < CALLS; polls++) {
        made++;
        const out = await call(client, 'read_process_output', { session_id: id });
        if (out === undefined) break;
        const o = JSON.parse(out);
        if (o.finished) {
          if (!o.output.includes(word)) countError('read_process_output', 'finished without the echoed word');
          break;
        }
        await delay(5);
      }
    }
  }
  await client.close().catch(() => {});
  return { dir, expected };
}

console.log(`vantry: ${opt.vantry} (pid ${program.pid})`);
console.log(`machine: ${cpus().length} x ${cpus()[0]?.model ?? '?'}, node ${process.version}`);
console.log(
  `load: ${CLIENTS} clients x ${CALLS} calls over streamable HTTP through the tunnel's address (a loopback TLS front): ${CLIENTS - OAUTH_CLIENTS} with the fixed bearer, ${OAUTH_CLIENTS} with OAuth access tokens`,
);

const t0 = now();
const settled = await Promise.allSettled(Array.from({ length: CLIENTS }, (_, i) => runClient(i)));
const wall = now() - t0;
const failedClients = settled.filter((s) => s.status === 'rejected');
let problems = 0;
const bad = (what) => {
  problems++;
  console.log(`FAIL ${what}`);
};
for (const f of failedClients) bad(`client: ${f.reason?.message ?? f.reason}`);

// ---- results ---------------------------------------------------------------

const q = (v, p) => v[Math.min(v.length - 1, Math.round(p * (v.length - 1)))];
const f1 = (x) => (x >= 100 ? x.toFixed(0) : x.toFixed(1));
console.log(`\ncalls: ${callsMade} in ${(wall / 1000).toFixed(1)} s = ${(callsMade / (wall / 1000)).toFixed(0)} calls/s`);
for (const [tool, v] of [...latencies.entries()].sort()) {
  v.sort((a, b) => a - b);
  console.log(
    `  ${tool.padEnd(20)} n=${String(v.length).padStart(6)}  p50 ${f1(q(v, 0.5)).padStart(6)} ms  p99 ${f1(q(v, 0.99)).padStart(6)} ms  max ${f1(v.at(-1)).padStart(6)} ms`,
  );
}
const errorCount = [...errors.values()].reduce((s, n) => s + n, 0);
console.log(`errors: ${errorCount}`);
for (const [k, n] of [...errors.entries()].sort((a, b) => b[1] - a[1])) console.log(`  ${String(n).padStart(6)}  ${k}`);
console.log(`answered: ${callsMade - unanswered} of ${callsMade} calls (replies, errors included)`);
if (unanswered) bad(`${unanswered} calls got no reply`);

// Files: exactly what each client last wrote (or edited), nothing else.
let filesChecked = 0;
for (const s of settled) {
  if (s.status !== 'fulfilled') continue;
  const { dir, expected } = s.value;
  const onDisk = readdirSync(dir).map((n) => join(dir, n));
  for (const path of onDisk) {
    if (!expected.has(path)) bad(`file not known to its client: ${path}`);
  }
  for (const [path, content] of expected) {
    filesChecked++;
    let actual;
    try {
      actual = readFileSync(path, 'utf8');
    } catch (e) {
      bad(`${path}: ${e.code}`);
      continue;
    }
    if (actual !== content) bad(`${path} differs from its client's last write`);
  }
}
console.log(`files: ${filesChecked} checked against their clients' last writes`);

// No child of vantry left once every call has been answered (sessions and
// commands here are short; a few moments for the last waiter threads).
// The tunnel client (and anything under it) is the program's child by design.
const tunnelPid = tunnel.pid();
const underTunnel = (p) => p.pid === tunnelPid || descendants(tunnelPid).some((d) => d.pid === p.pid);
let left = [];
for (let k = 0; k < 50; k++) {
  left = descendants(program.pid).filter((p) => !underTunnel(p));
  if (left.length === 0) break;
  await delay(100);
}
console.log(`children of vantry after the run (the tunnel client aside): ${left.length}`);
for (const p of left) bad(`left child ${p.pid} (${p.state}) ${p.cmdline}`);

const afterRun = memoryKiB(program.pid);
console.log(`idle ${IDLE_S} s ...`);
await delay(IDLE_S * 1000);
const afterIdle = memoryKiB(program.pid);
clearInterval(sampler);

await remote.net.agent.close();
await remote.front.close();
const quitAnswer = await api('POST', '/api/app/quit', {});
if (quitAnswer.status !== 200) bad(`quit: HTTP ${quitAnswer.status}`);
const ended = await Promise.race([program.exited, delay(WAIT_MS).then(() => null)]);
if (!ended) bad('vantry did not exit within the bound after quit');
else if (ended.code !== 0) bad(`vantry ended with ${JSON.stringify(ended)}`);
let tunnelLeft = false;
if (tunnelPid) {
  try {
    process.kill(tunnelPid, 0);
    tunnelLeft = true;
  } catch {
    // ended with the program
  }
}
if (tunnelLeft) bad(`the tunnel client ${tunnelPid} outlived the program`);
const strays = ofThisRun();
console.log(`processes of this run after quit: ${strays.length}`);
for (const p of strays) bad(`left process ${p.pid} (${p.state}) ${p.cmdline}`);

// Audit log: every line whole JSON; a started and a finished record per call.
const auditText = readFileSync(join(dirs.data, 'audit.log'), 'utf8');
const lines = auditText.split('\n');
if (lines.at(-1) !== '') bad('audit.log does not end with a newline');
let unparsable = 0;
const started = new Map();
const finished = new Map();
let records = 0;
for (const line of lines.slice(0, -1)) {
  let r;
  try {
    r = JSON.parse(line);
  } catch {
    unparsable++;
    continue;
  }
  records++;
  if (r.action !== 'activity' || r.tool === 'initialize') continue;
  const into = r.phase === 'started' ? started : r.phase === 'finished' ? finished : null;
  if (!into) continue;
  if (into.has(r.operation_id)) bad(`audit: operation ${r.operation_id} ${r.phase} twice`);
  into.set(r.operation_id, r);
}
if (unparsable) bad(`audit: ${unparsable} lines are not whole JSON records`);
const unmatched = [...started.keys()].filter((id) => !finished.has(id)).length;
const orphans = [...finished.keys()].filter((id) => !started.has(id)).length;
console.log(
  `audit.log: ${records} records, ${unparsable} unparsable; activity started ${started.size}, finished ${finished.size}, calls made ${callsMade}; started without finish ${unmatched}, finish without start ${orphans}`,
);
if (started.size !== callsMade || finished.size !== callsMade) bad('audit: activity counts differ from the calls made');
if (unmatched || orphans) bad('audit: started and finished records do not pair up');
const secretSeen = auditText.includes(secret);
console.log(`audit.log holds the secret path: ${secretSeen ? 'YES' : 'no'}`);
if (secretSeen) bad('audit: the secret path is in audit.log');
const tokensSeen = oauthTokens.filter((t) => auditText.includes(t.access_token) || (t.refresh_token && auditText.includes(t.refresh_token)));
console.log(`audit.log holds an access or refresh token: ${tokensSeen.length ? `YES (${tokensSeen.length})` : 'no'}`);
if (tokensSeen.length) bad('audit: OAuth tokens are in audit.log');

const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;
console.log(
  `RSS of vantry: start ${mib(rssStart.rss)}; peak ${mib(afterIdle?.hwm ?? afterRun.hwm)} (VmHWM), highest 100 ms sample ${mib(rssSampledPeak)}; after the run ${mib(afterRun.rss)}; after ${IDLE_S} s idle ${mib(afterIdle.rss)}`,
);
console.log(problems === 0 ? '\nintegrity: all checks passed' : `\nintegrity: ${problems} check(s) FAILED`);
process.exitCode = problems === 0 ? 0 : 1;
