// Soak under attack: vantry (-mode http, quick tunnel) carries mixed
// legitimate load for the whole run while the attacks of attack.mjs run beside
// it one after another, each in an equal slice of the run after a first slice
// without attack. The legitimate side:
//   - busy clients (OAuth and fixed bearer) calling get_config, read_file of a
//     small file and list_directory with a short pause between calls;
//   - sparse clients (one of each) calling once every few seconds on a
//     long-lived session, the kind a push-out of sessions ends;
//   - OAuth clients that got their tokens through the real flow
//     (registration, authorisation approved by the owner in the panel, code
//     exchange with PKCE) and refresh them with rotation;
//   - the owner's new client, a few times a slice: registration, authorisation,
//     approval, exchange, one tool call, revocation;
//   - the owner's panel reading /api/status every second.
// Every remote request goes through the fake tunnel's edge
// (tests/e2e/relay_tunnel.mjs), inside the tunnel client process the program
// starts. Per slice it reports the legitimate calls' p50/p99, errors, what
// each attack achieved, the program's CPU and RSS; RSS after the warm-up and
// at the end.
// Loopback only; every loop bounded in count and time.
//
//   node soak.mjs --vantry PATH [--minutes 30] [--warmup-s 60] [--settle-s 30]
//                 [--attacks 1,2,4,5,6,7,3] [--json FILE] ...
import { fork, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { cpus, loadavg, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { monitorEventLoopDelay } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { freePorts, makeSandbox } from '../lib/sandbox.mjs';
import {
  ORIGIN,
  PUBLIC_HOST,
  StepError,
  authorise,
  decide,
  discover,
  edgeFetch,
  now,
  panelCall,
  quantile,
  refresh,
  register,
  revoke,
  sdk,
  sleep,
  tally,
  within,
} from './common.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const { Client } = sdk('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = sdk('@modelcontextprotocol/sdk/client/streamableHttp.js');
const e2e = join(here, '..', '..', 'tests', 'e2e');
const { hostCertificate } = await import(join(e2e, 'harness.mjs'));
// The end-to-end tests' relaying fake cloudflared: the edge's TLS inside the
// tunnel client process the program starts.
const { installRelayCloudflared } = await import(join(e2e, 'relay_tunnel.mjs'));

const { values: opt } = parseArgs({
  options: {
    vantry: { type: 'string' },
    minutes: { type: 'string', default: '30' },
    'warmup-s': { type: 'string', default: '60' },
    'settle-s': { type: 'string', default: '30' },
    attacks: { type: 'string', default: '1,2,4,5,6,7,3' },
    'busy-oauth': { type: 'string', default: '4' },
    'busy-bearer': { type: 'string', default: '4' },
    'think-ms': { type: 'string', default: '100' },
    'sparse-s': { type: 'string', default: '10' },
    'refresh-s': { type: 'string', default: '30' },
    probes: { type: 'string', default: '3' },
    'call-timeout-s': { type: 'string', default: '30' },
    'trickle-gap-s': { type: 'string', default: '5' },
    uploads: { type: 'string', default: '4200' },
    'upload-gap-s': { type: 'string', default: '40' },
    sessions: { type: 'string', default: '300' },
    json: { type: 'string' },
  },
});
if (!opt.vantry) throw new Error('--vantry PATH is required');
const num = (name) => {
  const v = Number(opt[name]);
  if (!Number.isFinite(v) || v < 0) throw new Error(`--${name} needs a number`);
  return v;
};
const VANTRY = resolve(opt.vantry);
const ATTACKS = opt.attacks === '' ? [] : opt.attacks.split(',').map(Number);
for (const a of ATTACKS) if (!(a >= 1 && a <= 7)) throw new Error(`--attacks: no attack ${a} (1 to 7)`);
const SLICES = [null, ...ATTACKS];
const SLICE_MS = (num('minutes') * 60000) / SLICES.length;
const WARMUP_MS = num('warmup-s') * 1000;
const SETTLE_MS = num('settle-s') * 1000;
const CALL_MS = num('call-timeout-s') * 1000;
const THINK_MS = num('think-ms');
const SPARSE_MS = num('sparse-s') * 1000;
const REFRESH_MS = num('refresh-s') * 1000;
const PROBES = Math.max(0, Math.floor(num('probes')));
const WAIT_MS = 20000; // bound of any wait for the program itself
const ATTACK_OPTS = {
  trickleGapS: num('trickle-gap-s'),
  uploads: Math.floor(num('uploads')),
  uploadGapS: num('upload-gap-s'),
  sessions: Math.floor(num('sessions')),
};
const NAMES = {
  1: 'slow chunked /oauth/register trickle',
  2: `${ATTACK_OPTS.uploads} slow uploads`,
  3: 'registration flood from 8 IPv6 /64s',
  4: 'pending-request flood, then denial',
  5: 'forged Cf-Connecting-Ip from a local process',
  6: `one client opening ${ATTACK_OPTS.sessions} MCP sessions a round`,
  7: 'foreign Origin',
};

const root = mkdtempSync(join(tmpdir(), 'veldrin-bench-soak-'));
let program;
const children = new Set(); // attack processes still running
process.on('exit', () => {
  for (const c of children) c.kill('SIGKILL');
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
const log = (line) => console.log(`[${new Date().toISOString().slice(11, 19)}] ${line}`);

// ---- the program -------------------------------------------------------------

const { dirs, env } = makeSandbox(root, ['workspace', 'bin', 'certs']);
env.PATH = `${dirs.bin}:${env.PATH}`;
const secret = randomBytes(24).toString('hex');
writeFileSync(
  join(dirs.data, 'config.json'),
  JSON.stringify(
    {
      strict_whitelist_mode: true,
      file_tools_enabled: true,
      terminal_tools_enabled: false,
      high_risk_tools_enabled: false,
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
// What the tools read: a small file and a folder of 16 entries.
const SMALL = Array.from({ length: 24 }, (_, i) => `line ${i} of the soak's small file\n`).join('');
writeFileSync(join(dirs.workspace, 'small.txt'), SMALL);
mkdirSync(join(dirs.workspace, 'folder'));
for (let i = 0; i < 16; i++) writeFileSync(join(dirs.workspace, 'folder', `entry-${i}.txt`), `${i}\n`);

const tlsFiles = hostCertificate(dirs.certs, PUBLIC_HOST);
const [panelPort, mcpPort] = await freePorts(2);
const tunnel = installRelayCloudflared(dirs.bin, PUBLIC_HOST, { cert: join(dirs.certs, 'cert.pem'), key: join(dirs.certs, 'key.pem') });
tunnel.setBackendPort(mcpPort);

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

{
  const child = spawn(
    VANTRY,
    ['-mode', 'http', '-addr', `127.0.0.1:${mcpPort}`, '-dashboard-addr', `127.0.0.1:${panelPort}`],
    { env, cwd: root, stdio: ['ignore', 'ignore', 'pipe'], detached: true },
  );
  let stderr = '';
  child.stderr.on('data', (c) => {
    stderr = (stderr + c).slice(-20000);
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  program = { child, pid: child.pid, exited, stderr: () => stderr };
}

const panel = { port: panelPort, token: null };
{
  const deadline = now() + WAIT_MS;
  while (now() < deadline && !panel.token && program.child.exitCode === null) {
    const res = await get(panelPort);
    if (res?.status === 200 && res.pid === program.pid) {
      panel.token = /const vantryToken = "([a-f0-9]{48})"/.exec(res.body)?.[1];
    }
    if (!panel.token) await sleep(20);
  }
  if (!panel.token) throw new Error(`the panel did not answer: ${program.stderr()}`);
}

const edge = { port: 0, ca: tlsFiles.cert };
let resource;
{
  const deadline = now() + WAIT_MS;
  while (now() < deadline && !(edge.port && resource)) {
    edge.port = tunnel.port();
    const url = (await panelCall(panel, 'GET', '/api/status').catch(() => null))?.json?.service?.connection_url;
    if (url?.startsWith(ORIGIN)) resource = url;
    if (!(edge.port && resource)) await sleep(50);
  }
  if (!edge.port || !resource) throw new Error(`the tunnel did not come up (edge port ${edge.port}, address ${resource}): ${program.stderr()}`);
}

// ---- measurements ------------------------------------------------------------

// Each sample: category, who, start (ms), duration, error text or null.
const samples = [];
const record = (cat, who, t0, err = null) => samples.push({ cat, who, t0, ms: now() - t0, err });
const short = (e) => String(e?.message ?? e).replace(/\s+/g, ' ').slice(0, 100);
// An error as a short kind: time-outs, HTTP statuses and lost connections
// each count as one, whatever the message around them.
function classify(e) {
  const m = String(e?.message ?? e);
  if (e?.name === 'TimeoutError' || /timed out|aborted due to timeout/i.test(m)) return 'timed out';
  if (typeof e?.code === 'number' && e.code >= 100 && e.code < 600) return `HTTP ${e.code}`;
  const status = /HTTP (\d{3})/.exec(m);
  if (status) return `HTTP ${status[1]}`;
  if (/fetch failed/.test(m)) return `connection failed (${e.cause?.code ?? short(e.cause)})`;
  return short(e);
}

function memory(pid) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(status)?.[1] ?? NaN);
    return { rss: field('VmRSS'), hwm: field('VmHWM') };
  } catch {
    return null;
  }
}
// CPU seconds the program has used (user + system), from /proc.
function cpuSeconds(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(f[11]) + Number(f[12])) / 100; // USER_HZ
  } catch {
    return NaN;
  }
}
let rssPeak = 0;
const rssSampler = setInterval(() => {
  const m = memory(program.pid);
  if (m) rssPeak = Math.max(rssPeak, m.rss);
}, 1000);
const loopDelay = monitorEventLoopDelay({ resolution: 10 });
loopDelay.enable();

// ---- legitimate clients --------------------------------------------------------

let stopLoad = false;
const TOOLS = [
  ['get_config', {}, (t) => t.includes('file_tools_enabled=true')],
  ['read_file', { path: join(dirs.workspace, 'small.txt') }, (t) => t === SMALL],
  ['list_directory', { path: join(dirs.workspace, 'folder') }, (t) => t.includes('entry-15.txt')],
];
const textOf = (r) => (r.content ?? []).filter((b) => b.type === 'text').map((b) => b.text).join('');
let metadata;

// One legitimate MCP client: OAuth (its own registration and tokens) or the
// fixed bearer; busy (a short pause between calls) or sparse.
class Legit {
  constructor(n, kind, mode) {
    this.name = `${kind}-${mode}-${n}`;
    this.kind = kind;
    this.mode = mode;
    // The address the edge reports for this client.
    const ip = `198.51.100.${10 + n + (kind === 'oauth' ? 0 : 50) + (mode === 'sparse' ? 100 : 0)}`;
    this.oauth = edgeFetch(edge, { headers: { 'Cf-Connecting-Ip': ip }, timeoutMs: CALL_MS });
    this.mcp = edgeFetch(edge, {
      headers: { 'Cf-Connecting-Ip': ip },
      bearer: () => (kind === 'oauth' ? this.tokens.access_token : secret),
      timeoutMs: CALL_MS,
    });
    this.client = null;
    this.reauthorisedAt = 0;
  }

  async authorise(cat) {
    const t0 = now();
    try {
      this.tokens = await authorise(this.oauth.fetchFn, {
        metadata,
        client: this.registration,
        resource,
        state: `${this.name}-${Math.floor(t0)}`,
        approve: (id) => decide(panel, id, true, { timeoutMs: CALL_MS }),
      });
      record(cat, this.name, t0);
      return true;
    } catch (e) {
      record(cat, this.name, t0, e instanceof StepError ? e.message.slice(0, 80) : classify(e));
      return false;
    }
  }

  async setup() {
    if (this.kind !== 'oauth') return;
    this.registration = await register(this.oauth.fetchFn, `soak-${this.name}`);
    if (!(await this.authorise('setup'))) throw new Error(`${this.name}: no tokens`);
  }

  async connect() {
    const t0 = now();
    const transport = new StreamableHTTPClientTransport(new URL(resource), { fetch: this.mcp.fetchFn });
    const client = new Client({ name: `soak-${this.name}`, version: '0.0.1' });
    client.onerror = () => {}; // the event stream's troubles; calls report their own
    try {
      await client.connect(transport, { timeout: CALL_MS });
      record('connect', this.name, t0);
      this.client = client;
    } catch (e) {
      record('connect', this.name, t0, classify(e));
      await client.close().catch(() => {});
      throw e;
    }
  }

  async drop() {
    const c = this.client;
    this.client = null;
    await c?.close().catch(() => {});
  }

  // A new authorisation (the owner approves it at once) when the client's
  // tokens are gone or in doubt; at most every 5 s.
  async reauthorise() {
    if (now() - this.reauthorisedAt < 5000) return;
    this.reauthorisedAt = now();
    if (await this.authorise('reauthorise')) {
      this.refreshLost = false;
      await this.drop();
    }
  }

  async callLoop(until) {
    const maxCalls = Math.ceil((until - now()) / Math.max(20, this.mode === 'busy' ? THINK_MS / 2 : SPARSE_MS)) + 10;
    for (let calls = 0; calls < maxCalls && now() < until && !stopLoad; ) {
      if (!this.client) {
        try {
          await this.connect();
        } catch {
          await sleep(1000);
          continue;
        }
      }
      const [tool, args, check] = TOOLS[calls % TOOLS.length];
      calls++;
      const t0 = now();
      let err = null;
      try {
        const r = await this.client.callTool({ name: tool, arguments: args }, undefined, { timeout: CALL_MS });
        const text = textOf(r);
        if (r.isError) err = `tool error: ${text.slice(0, 60)}`;
        else if (!check(text)) err = `unexpected answer from ${tool}: ${JSON.stringify(text.slice(0, 50))}`;
      } catch (e) {
        err = classify(e);
      }
      record(`tool ${this.kind}`, this.name, t0, err);
      if (err === 'HTTP 404') await this.drop(); // the session was ended
      if (err === 'HTTP 401' && this.kind === 'oauth') await this.reauthorise();
      const pause = this.mode === 'busy' ? THINK_MS * (0.5 + Math.random()) : SPARSE_MS;
      await sleep(Math.min(pause, until - now()));
    }
    await this.drop();
  }

  async refreshLoop(until) {
    if (this.kind !== 'oauth') return;
    for (let k = 0; k < 100000 && !stopLoad; k++) {
      const next = now() + REFRESH_MS;
      while (now() < Math.min(next, until) && !stopLoad) await sleep(Math.min(500, next - now()));
      if (now() >= until || stopLoad) break;
      // A refresh whose answer was lost may have been redeemed all the same:
      // presenting that token again would look like a stolen copy and end
      // the family, so the client starts over with a new authorisation.
      if (this.refreshLost) {
        this.reauthorisedAt = 0;
        await this.reauthorise();
        continue;
      }
      const t0 = now();
      try {
        const fresh = await refresh(this.oauth.fetchFn, { metadata, client: this.registration, resource, refreshToken: this.tokens.refresh_token });
        this.tokens = fresh;
        record('refresh', this.name, t0);
      } catch (e) {
        const oauthAnswer = e instanceof StepError && !/TimeoutError|TypeError|AbortError/.test(e.message);
        record('refresh', this.name, t0, e instanceof StepError ? e.message.slice(0, 80) : classify(e));
        if (!oauthAnswer) this.refreshLost = true;
        else if (/invalid_grant/.test(e.message)) await this.reauthorise();
      }
    }
  }
}

// The owner adds a new client: the whole flow, one call with the new token,
// then the session ended and the token revoked.
let probeCount = 0;
async function probe() {
  const n = probeCount++;
  const f = edgeFetch(edge, { headers: { 'Cf-Connecting-Ip': `198.51.100.${200 + (n % 50)}` }, timeoutMs: CALL_MS });
  const t0 = now();
  let err = null;
  let client;
  try {
    const registration = await register(f.fetchFn, `soak-owner-new-${n}`);
    const tokens = await authorise(f.fetchFn, {
      metadata,
      client: registration,
      resource,
      state: `probe-${n}`,
      approve: (id) => decide(panel, id, true, { timeoutMs: CALL_MS }),
    });
    const m = edgeFetch(edge, { headers: { 'Cf-Connecting-Ip': `198.51.100.${200 + (n % 50)}` }, bearer: () => tokens.access_token, timeoutMs: CALL_MS });
    try {
      const transport = new StreamableHTTPClientTransport(new URL(resource), { fetch: m.fetchFn });
      client = new Client({ name: `soak-owner-new-${n}`, version: '0.0.1' });
      client.onerror = () => {};
      await client.connect(transport, { timeout: CALL_MS });
      const r = await client.callTool({ name: 'list_directory', arguments: { path: join(dirs.workspace, 'folder') } }, undefined, { timeout: CALL_MS });
      if (r.isError) err = `tool error: ${textOf(r).slice(0, 60)}`;
      await transport.terminateSession().catch(() => {});
    } catch (e) {
      err = `mcp: ${classify(e)}`;
    } finally {
      await client?.close().catch(() => {});
      await m.agent.close().catch(() => {});
    }
    await revoke(f.fetchFn, { client: registration, token: tokens.refresh_token }).catch(() => {});
  } catch (e) {
    err = e instanceof StepError ? e.message.slice(0, 80) : classify(e);
  }
  record('probe', `probe-${n}`, t0, err);
  await f.agent.close().catch(() => {});
}

async function panelLoop(until) {
  for (let k = 0; k < 1e6 && now() < until && !stopLoad; k++) {
    const t0 = now();
    try {
      const r = await panelCall(panel, 'GET', '/api/status', undefined, { timeoutMs: CALL_MS });
      record('panel', 'owner', t0, r.status === 200 ? null : `HTTP ${r.status}`);
    } catch (e) {
      record('panel', 'owner', t0, classify(e));
    }
    await sleep(Math.min(1000 - (now() - t0), until - now()));
  }
}

// ---- attacks -------------------------------------------------------------------

function startAttack(kind, sliceMs) {
  const child = fork(join(here, 'attack.mjs'), [], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  children.add(child);
  const report = new Promise((resolve) => {
    child.on('message', (m) => {
      if (m?.type === 'report') resolve(m.outcome);
    });
    child.once('exit', (code, signal) => resolve({ failed: `attack process ended (${code}, ${signal}) without a report` }));
  });
  child.once('exit', () => children.delete(child));
  child.send({
    type: 'start',
    kind,
    sliceMs,
    edge: { port: edge.port, ca: edge.ca },
    panel,
    resource,
    secret,
    mcpPort,
    opts: ATTACK_OPTS,
  });
  return {
    async stop() {
      if (child.connected) child.send({ type: 'stop' });
      const outcome = await within(report, 90000, { failed: 'no report within 90 s of the stop' });
      if (child.exitCode === null) child.kill('SIGKILL');
      return outcome;
    },
  };
}

// ---- figures ------------------------------------------------------------------------

function stats(w, cats) {
  const mine = samples.filter((s) => s.t0 >= w.start && s.t0 < w.end && cats.includes(s.cat));
  const ok = mine.filter((s) => !s.err).map((s) => s.ms).sort((a, b) => a - b);
  const errors = {};
  for (const s of mine) if (s.err) tally(errors, `${s.cat}: ${s.err}`);
  const all = mine.map((s) => s.ms).sort((a, b) => a - b);
  return {
    n: mine.length,
    ok: ok.length,
    p50: quantile(ok, 0.5),
    p99: quantile(ok, 0.99),
    max: all.at(-1) ?? NaN,
    within1s: mine.length ? mine.filter((s) => !s.err && s.ms <= 1000).length / mine.length : NaN,
    errors,
  };
}
const ms = (x) => (Number.isNaN(x) ? '–' : x >= 1000 ? `${(x / 1000).toFixed(x >= 10000 ? 0 : 1)} s` : x >= 10 ? `${x.toFixed(0)} ms` : `${x.toFixed(1)} ms`);
const pct = (x) => (Number.isNaN(x) ? '–' : `${(100 * x).toFixed(x < 0.999 && x > 0.99 ? 1 : 0)} %`);
const errCount = (s) => s.n - s.ok;
function summaryLine(w) {
  const t = stats(w, ['tool oauth', 'tool bearer']);
  return `tool calls ${t.n}, p50 ${ms(t.p50)}, p99 ${ms(t.p99)}, errors ${errCount(t)}, within 1 s ${pct(t.within1s)}`;
}

// ---- the run ---------------------------------------------------------------------

const machine = `${cpus().length} cores (nproc), ${cpus()[0]?.model ?? '?'}, node ${process.version}`;
log(`vantry: ${opt.vantry} (pid ${program.pid}), tunnel client pid ${tunnel.pid()}, edge 127.0.0.1:${edge.port}`);
log(`machine: ${machine}`);
log(`plan: warm-up ${WARMUP_MS / 1000} s, ${SLICES.length} slices of ${(SLICE_MS / 1000).toFixed(0)} s (none, ${ATTACKS.join(', ')}), settle ${SETTLE_MS / 1000} s`);

({ metadata } = await discover(edgeFetch(edge, { timeoutMs: CALL_MS }).fetchFn, resource));
const legit = [];
for (let i = 0; i < num('busy-oauth'); i++) legit.push(new Legit(i, 'oauth', 'busy'));
for (let i = 0; i < num('busy-bearer'); i++) legit.push(new Legit(i, 'bearer', 'busy'));
legit.push(new Legit(0, 'oauth', 'sparse'), new Legit(0, 'bearer', 'sparse'));
{
  const t0 = now();
  for (const c of legit) await c.setup();
  log(`legitimate clients: ${legit.length} (${legit.filter((c) => c.kind === 'oauth').length} with OAuth tokens, set up in ${((now() - t0) / 1000).toFixed(1)} s)`);
}

const runEnd = now() + WARMUP_MS + SLICES.length * SLICE_MS + SETTLE_MS + 20 * 60000; // with room for the clean-ups
const loops = [
  ...legit.map((c) => c.callLoop(runEnd)),
  ...legit.map((c) => c.refreshLoop(runEnd)),
  panelLoop(runEnd),
];

const windows = []; // {label, attack, start, end, ...}
const tWarm = now();
await sleep(WARMUP_MS);
const afterWarmup = memory(program.pid);
log(`warm-up done: RSS ${(afterWarmup.rss / 1024).toFixed(1)} MiB`);

for (const [index, kind] of SLICES.entries()) {
  const w = { index, attack: kind, label: kind ? `${kind}: ${NAMES[kind]}` : 'no attack', start: now(), load: [loadavg()[0]] };
  const cpu0 = cpuSeconds(program.pid);
  loopDelay.reset();
  const attack = kind ? startAttack(kind, SLICE_MS) : null;
  const probes = [];
  for (let p = 0; p < PROBES; p++) {
    const at = w.start + ((p + 0.5) * SLICE_MS) / PROBES;
    probes.push(sleep(at - now()).then(probe));
  }
  await sleep(w.start + SLICE_MS - now());
  w.end = now();
  w.cpuCores = (cpuSeconds(program.pid) - cpu0) / ((w.end - w.start) / 1000);
  w.rssEnd = memory(program.pid)?.rss;
  w.loopDelayP99 = loopDelay.percentile(99) / 1e6;
  w.load.push(loadavg()[0]);
  const t = now();
  w.outcome = attack ? await attack.stop() : null;
  await within(Promise.all(probes), CALL_MS * 6);
  w.cleanupS = (now() - t) / 1000;
  windows.push(w);
  log(`${w.label}: ${summaryLine(w)}${attack ? `; attack stopped and cleaned up in ${w.cleanupS.toFixed(1)} s` : ''}`);
  if (kind) log(`  attack's outcome: ${JSON.stringify(w.outcome)}`);
}

await sleep(SETTLE_MS);
const atEnd = memory(program.pid);
stopLoad = true;
await within(Promise.all(loops), CALL_MS + 10000);
clearInterval(rssSampler);
log(`settled: RSS ${(atEnd.rss / 1024).toFixed(1)} MiB; ${samples.length} samples in ${((now() - tWarm) / 60000).toFixed(1)} min`);

// ---- report --------------------------------------------------------------------------

const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;
const out = [];
out.push(`machine: ${machine}; program ${opt.vantry}`);
out.push(
  `run: warm-up ${WARMUP_MS / 1000} s, ${SLICES.length} slices of ${(SLICE_MS / 1000).toFixed(0)} s, settle ${SETTLE_MS / 1000} s; ` +
    `${legit.filter((c) => c.mode === 'busy').length} busy clients (${num('busy-oauth')} OAuth, ${num('busy-bearer')} fixed bearer, ~${THINK_MS} ms between calls), ` +
    `2 sparse (one call every ${SPARSE_MS / 1000} s), refresh every ${REFRESH_MS / 1000} s, ${PROBES} new OAuth clients per slice, panel every 1 s, call time-out ${CALL_MS / 1000} s`,
);
out.push('');
out.push('| slice | tool calls | p50 | p99 | max (answered or not) | answered within 1 s | errors | OAuth p50 / p99 | fixed bearer p50 / p99 | sparse clients: errors |');
out.push('|---|---|---|---|---|---|---|---|---|---|');
for (const w of windows) {
  const t = stats(w, ['tool oauth', 'tool bearer']);
  const o = stats(w, ['tool oauth']);
  const b = stats(w, ['tool bearer']);
  const sparse = samples.filter((s) => s.t0 >= w.start && s.t0 < w.end && s.who.includes('sparse') && s.cat.startsWith('tool'));
  out.push(
    `| ${w.label} | ${t.n} | ${ms(t.p50)} | ${ms(t.p99)} | ${ms(t.max)} | ${pct(t.within1s)} | ${errCount(t)} | ${ms(o.p50)} / ${ms(o.p99)} | ${ms(b.p50)} / ${ms(b.p99)} | ${sparse.filter((s) => s.err).length} of ${sparse.length} |`,
  );
}
out.push('');
out.push('| slice | token refresh n, p50 / p99, errors | new authorisation after lost tokens, ok of n | new client (whole flow) ok of n, p50 | panel /api/status p50 / p99, errors | connects (new sessions) | program CPU | RSS at slice end | load avg | client loop delay p99 |');
out.push('|---|---|---|---|---|---|---|---|---|---|');
for (const w of windows) {
  const r = stats(w, ['refresh']);
  const ra = stats(w, ['reauthorise']);
  const p = stats(w, ['probe']);
  const pn = stats(w, ['panel']);
  const c = stats(w, ['connect']);
  out.push(
    `| ${w.label} | ${r.n}, ${ms(r.p50)} / ${ms(r.p99)}, ${errCount(r)} | ${ra.ok} of ${ra.n} | ${p.ok} of ${p.n}, ${ms(p.p50)} | ${ms(pn.p50)} / ${ms(pn.p99)}, ${errCount(pn)} | ${c.n} (${errCount(c)} failed) | ${w.cpuCores.toFixed(2)} cores | ${mib(w.rssEnd)} | ${w.load.map((x) => x.toFixed(1)).join(' → ')} | ${ms(w.loopDelayP99)} |`,
  );
}
out.push('');
out.push('Errors by slice:');
for (const w of windows) {
  const e = stats(w, ['tool oauth', 'tool bearer', 'refresh', 'probe', 'panel', 'connect', 'reauthorise']).errors;
  const list = Object.entries(e).sort((a, b) => b[1] - a[1]);
  out.push(`- ${w.label}: ${list.length ? list.map(([k, n]) => `${n}× ${k}`).join('; ') : 'none'}`);
}
out.push('');
out.push('What each attack got:');
for (const w of windows) if (w.attack) out.push(`- ${w.label}: ${JSON.stringify(w.outcome)}`);
out.push('');
const delta = atEnd.rss - afterWarmup.rss;
out.push(
  `RSS of vantry: after warm-up ${mib(afterWarmup.rss)}, at the end ${mib(atEnd.rss)} (${delta >= 0 ? '+' : ''}${(delta / 1024).toFixed(1)} MiB: ` +
    `${Math.abs(delta) <= 2048 ? 'within' : 'NOT within'} 2 MiB), highest 1 s sample ${mib(rssPeak)}, VmHWM ${mib(atEnd.hwm)}`,
);

// ---- quit --------------------------------------------------------------------------

let problems = 0;
const quit = await panelCall(panel, 'POST', '/api/app/quit', {}).catch((e) => ({ status: short(e) }));
const ended = await within(program.exited, WAIT_MS, null);
if (quit.status !== 200) {
  problems++;
  out.push(`quit: ${quit.status}`);
}
if (!ended || ended.code !== 0) {
  problems++;
  out.push(`vantry did not end cleanly after quit: ${JSON.stringify(ended)}`);
}
// The tunnel client ends with the program.
const tunnelPid = tunnel.pid();
let tunnelLeft = false;
for (let k = 0; k < 50 && tunnelPid; k++) {
  try {
    process.kill(tunnelPid, 0);
    tunnelLeft = true;
  } catch {
    tunnelLeft = false;
    break;
  }
  await sleep(100);
}
if (tunnelLeft) {
  problems++;
  out.push(`the tunnel client ${tunnelPid} outlived the program`);
}
console.log(`\n${out.join('\n')}`);
if (opt.json) {
  writeFileSync(
    opt.json,
    JSON.stringify({ machine, options: opt, afterWarmup, atEnd, rssPeak, windows: windows.map((w) => ({ ...w, tools: stats(w, ['tool oauth', 'tool bearer']) })), samples }, null, 1),
  );
}
process.exitCode = problems ? 1 : 0;
