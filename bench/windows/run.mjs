// The Windows build under Wine beside the Linux build, both driven by the same
// MCP SDK client: the size of each program, start-up to the initialize answer,
// and sequential read_file calls on a 4 KiB file in a confirmed workspace.
//
//   node bench/windows/run.mjs --linux build/release/src/vantry --exe build/windows/src/vantry.exe
//        [--rounds 3] [--starts 10] [--reads 2000] [--warmup 20] [--cold-starts 1] [--json out.json]
//
// WINEPREFIX must name a prefix of its own (made with wineboot --init): the
// script stops and restarts that prefix's wineserver. It never touches another.
import { spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import {
  accessSync,
  closeSync,
  constants,
  copyFileSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readdirSync,
  readFileSync,
  rmSync,
  statSync,
  writeFileSync,
} from 'node:fs';
import { cpus, loadavg, tmpdir } from 'node:os';
import { dirname, join, resolve, sep } from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../..');

// The SDK comes from bench/mcp's node modules (installed from its lock file),
// loaded from the same ES module build that bench/mcp/run.mjs uses.
const sdkDir = join(here, '../mcp/node_modules/@modelcontextprotocol/sdk');
const sdkVersion = JSON.parse(readFileSync(join(sdkDir, 'package.json'), 'utf8')).version;
const { Client } = await import(pathToFileURL(join(sdkDir, 'dist/esm/client/index.js')).href);
const { StdioClientTransport } = await import(pathToFileURL(join(sdkDir, 'dist/esm/client/stdio.js')).href);

const { values: opts } = parseArgs({
  options: {
    linux: { type: 'string', default: join(repo, 'build/release/src/vantry') },
    exe: { type: 'string', default: join(repo, 'build/windows/src/vantry.exe') },
    wine: { type: 'string', default: 'wine' },
    rounds: { type: 'string', default: '3' },
    starts: { type: 'string', default: '10' },
    reads: { type: 'string', default: '2000' },
    warmup: { type: 'string', default: '20' },
    'cold-starts': { type: 'string', default: '1' },
    json: { type: 'string' },
  },
});
const ROUNDS = Number(opts.rounds);
const STARTS = Number(opts.starts);
const READS = Number(opts.reads);
const WARMUP = Number(opts.warmup);
const COLD = Number(opts['cold-starts']);
for (const [k, v] of Object.entries({ ROUNDS, STARTS, READS, WARMUP, COLD })) {
  if (!Number.isInteger(v) || v < 0 || v > 1_000_000) throw new Error(`bad count for ${k}: ${v}`);
}
if (ROUNDS < 1) throw new Error('--rounds must be at least 1');

// Every exchange has to finish within these; a stuck program ends the run.
const CALL_TIMEOUT_MS = 30_000;
const WINE_START_TIMEOUT_MS = 60_000; // a cold Wine start brings up its services first
const WINESERVER_TIMEOUT_MS = 60_000;

const prefix = process.env.WINEPREFIX ? resolve(process.env.WINEPREFIX) : '';
if (!prefix) throw new Error('WINEPREFIX is not set: give the bench a Wine prefix of its own');
if (prefix === join(repo, 'build/windows/wine-prefix')) {
  throw new Error(`${prefix} belongs to scripts/test-windows: give the bench a prefix of its own`);
}
accessSync(join(prefix, 'system.reg'), constants.R_OK);

// Both programs are copied into the scratch folder first, so that a build
// running meanwhile in the tree cannot change them under the run.
const root = mkdtempSync(join(tmpdir(), 'veldrin-bench-win-'));
const bin = { linux: join(root, 'bin', 'vantry'), exe: join(root, 'bin', 'vantry.exe') };
mkdirSync(join(root, 'bin'));
copyFileSync(resolve(opts.linux), bin.linux);
copyFileSync(resolve(opts.exe), bin.exe);

// Drive Z is the host's root under Wine.
const toWindows = (p) => `Z:${resolve(p).split(sep).join('\\')}`;

// One workspace for both builds, each with its own data folder whose
// config.json confirms that workspace (by its Linux or its Windows name).
const dirs = {
  ws: join(root, 'ws'),
  dataLinux: join(root, 'data-linux'),
  dataWine: join(root, 'data-wine'),
  xdg: join(root, 'xdg'),
  home: join(root, 'home'),
};
for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true });
function writeConfig(dataDir, workspace) {
  const config = {
    strict_whitelist_mode: true,
    file_tools_enabled: true,
    terminal_tools_enabled: true,
    high_risk_tools_enabled: false,
    workspace_whitelist: [workspace],
    workspace_confirmed: true,
    dangerous_command_blocking: true,
    secret_path: randomBytes(24).toString('hex'),
  };
  writeFileSync(join(dataDir, 'config.json'), JSON.stringify(config, null, 2), { mode: 0o600 });
}
writeConfig(dirs.dataLinux, dirs.ws);
writeConfig(dirs.dataWine, toWindows(dirs.ws));

// Printable ASCII, so the bytes come back unchanged as text.
const FILE_SIZE = 4096;
const line = 'abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-_\n';
const smallFile = join(dirs.ws, 'small-4k.txt');
writeFileSync(smallFile, line.repeat(Math.ceil(FILE_SIZE / line.length)).slice(0, FILE_SIZE));

const wineEnv = {
  PATH: process.env.PATH ?? '/usr/bin:/bin',
  HOME: process.env.HOME ?? '/root',
  WINEPREFIX: prefix,
  WINEDEBUG: '-all',
  WINEDLLOVERRIDES: 'mscoree,mshtml=',
  LANG: 'C',
  LC_ALL: 'C',
};
const programs = {
  linux: {
    command: bin.linux,
    args: ['-mode', 'stdio'],
    env: {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: dirs.home,
      HALVARD_DATA_DIR: dirs.dataLinux,
      XDG_CONFIG_HOME: dirs.xdg,
    },
    readPath: smallFile,
  },
  wine: {
    command: opts.wine,
    args: [bin.exe, '-mode', 'stdio'],
    // Wine sets USERPROFILE and LOCALAPPDATA from the prefix; the data folder
    // comes through HALVARD_DATA_DIR, which Wine passes through unchanged.
    env: { ...wineEnv, HALVARD_DATA_DIR: toWindows(dirs.dataWine) },
    readPath: toWindows(smallFile),
  },
};

// The prefix's wineserver: stopped (with every Wine process of the prefix), or
// started persistent, so that it and Wine's helper processes stay up between
// programs.
function wineserver(...args) {
  const r = spawnSync('wineserver', args, { env: wineEnv, timeout: WINESERVER_TIMEOUT_MS, stdio: 'ignore' });
  if (r.error) throw new Error(`wineserver ${args.join(' ')}: ${r.error.message}`);
  return r.status;
}
function stopWineserver() {
  wineserver('-k'); // 1 when none was running
  if (wineserver('-w') !== 0) throw new Error('the prefix\'s wineserver did not stop');
}
function startPersistentWineserver() {
  stopWineserver();
  const status = wineserver('-p');
  if (status !== 0) throw new Error(`wineserver -p exited with ${status}`);
}

// Standard error goes to a file: Wine's helper processes, started by the first
// program of a prefix, inherit it and would hold a pipe open after the program.
let stderrCount = 0;
async function connect(name, timeoutMs = CALL_TIMEOUT_MS) {
  const p = programs[name];
  const stderrPath = join(root, `stderr-${name}-${stderrCount++}.log`);
  const fd = openSync(stderrPath, 'w');
  const transport = new StdioClientTransport({ command: p.command, args: p.args, env: p.env, cwd: root, stderr: fd });
  const client = new Client({ name: 'veldrin-bench', version: '0.0.1' });
  const t0 = performance.now();
  try {
    await client.connect(transport, { timeout: timeoutMs });
  } catch (e) {
    await transport.close();
    throw new Error(`${name} did not start: ${e.message}\n${readFileSync(stderrPath, 'utf8')}`);
  } finally {
    closeSync(fd);
  }
  const startMs = performance.now() - t0;
  return { name, client, pid: transport.pid, startMs, readPath: p.readPath };
}

// Ends the input and waits for the program to go (the SDK's close, bounded).
async function disconnect(conn) {
  await conn.client.close();
}

function median(sorted) {
  const n = sorted.length;
  if (n === 0) return NaN;
  return n % 2 ? sorted[(n - 1) / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}
function quantile(sorted, q) {
  if (sorted.length === 0) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1));
  return sorted[i];
}
const sortNum = (a) => [...a].sort((x, y) => x - y);

// CPU seconds from /proc, in ticks of 1/100 s: the machine's busy time (all
// cores), and what this run used: this process with the children it has reaped,
// and every live process that is its child or runs in this Wine prefix.
const TICK_S = 0.01;
function machineBusyS() {
  const f = readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
  const total = f.slice(0, 8).reduce((a, b) => a + b, 0);
  return (total - f[3] - f[4]) * TICK_S;
}
function statFields(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
}
function ownCpu() {
  const self = statFields('self');
  const procs = new Map();
  const marker = Buffer.from(`WINEPREFIX=${prefix}\0`);
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      const f = statFields(entry);
      const child = Number(f[1]) === process.pid;
      if (child || readFileSync(`/proc/${entry}/environ`).includes(marker)) {
        procs.set(entry, { ticks: Number(f[11]) + Number(f[12]), child });
      }
    } catch {
      // gone meanwhile, or not readable: not ours
    }
  }
  // This process and the children it has reaped.
  return { self: Number(self[11]) + Number(self[12]) + Number(self[13]) + Number(self[14]), procs };
}
// CPU seconds this run used between two snapshots. A process that has gone
// since the first counts nothing more; a child of this process that has gone is
// in the reaped children's time, whole, so its share seen before comes off.
function ownCpuDeltaS(a, b) {
  let ticks = b.self - a.self;
  for (const [pid, p] of b.procs) ticks += p.ticks - (a.procs.get(pid)?.ticks ?? 0);
  for (const [pid, p] of a.procs) if (!b.procs.has(pid) && p.child) ticks -= p.ticks;
  return ticks * TICK_S;
}
// The prefix's wineserver: the process of this prefix named wineserver*.
function wineserverPid() {
  const marker = Buffer.from(`WINEPREFIX=${prefix}\0`);
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (!readFileSync(`/proc/${entry}/comm`, 'utf8').startsWith('wineserver')) continue;
      if (statFields(entry)[0] === 'Z') continue;
      if (readFileSync(`/proc/${entry}/environ`).includes(marker)) return Number(entry);
    } catch {
      // gone meanwhile
    }
  }
  return undefined;
}
function processCpuS(pid) {
  const f = statFields(pid);
  return (Number(f[11]) + Number(f[12])) * TICK_S;
}
function cpuMark() {
  return { wall: performance.now(), machine: machineBusyS(), own: ownCpu(), load: loadavg()[0] };
}
// Cores used on average by other programs between two marks.
function othersCores(a, b) {
  const wallS = (b.wall - a.wall) / 1000;
  return Math.max(0, b.machine - a.machine - ownCpuDeltaS(a.own, b.own)) / wallS;
}

async function readOnce(conn) {
  const res = await conn.client.callTool({ name: 'read_file', arguments: { path: conn.readPath } }, undefined, {
    timeout: CALL_TIMEOUT_MS,
  });
  const text = res.content?.[0]?.text;
  if (res.isError || typeof text !== 'string' || text.length !== FILE_SIZE) {
    throw new Error(`${conn.name}: read_file on ${conn.readPath}: unexpected reply ${JSON.stringify(res).slice(0, 300)}`);
  }
}

// READS sequential calls per build after WARMUP uncounted ones, in blocks of 100
// that go round the builds, so a burst of load elsewhere falls on both.
async function reads(conns) {
  const stats = new Map(conns.map((c) => [c.name, { lat: [], busyMs: 0, blocks: [] }]));
  for (const c of conns) for (let i = 0; i < WARMUP; i++) await readOnce(c);
  const block = 100;
  for (let done = 0; done < READS; done += block) {
    const n = Math.min(block, READS - done);
    for (const c of conns) {
      const st = stats.get(c.name);
      const t0 = performance.now();
      for (let i = 0; i < n; i++) {
        const s = performance.now();
        await readOnce(c);
        st.lat.push(performance.now() - s);
      }
      st.busyMs += performance.now() - t0;
      st.blocks.push(median(sortNum(st.lat.slice(-n))));
    }
  }
  const out = {};
  for (const [name, st] of stats) {
    const sorted = sortNum(st.lat);
    out[name] = {
      medianMs: median(sorted),
      p99Ms: quantile(sorted, 0.99),
      callsPerSec: READS / (st.busyMs / 1000),
      blockMediansMs: st.blocks,
    };
  }
  return out;
}

async function round() {
  const r = { cold: [], starts: { linux: [], wine: [] } };
  const m0 = cpuMark();

  // Cold: no wineserver for the prefix, so the start includes bringing up the
  // server and Wine's helper processes (the files are in the page cache).
  for (let i = 0; i < COLD; i++) {
    stopWineserver();
    const conn = await connect('wine', WINE_START_TIMEOUT_MS);
    r.cold.push(conn.startMs);
    await disconnect(conn);
  }

  // Warm: a persistent wineserver; the first start of each build is not
  // counted (it brings up Wine's helpers, and warms the client's own paths).
  startPersistentWineserver();
  for (let i = 0; i <= STARTS; i++) {
    for (const name of ['linux', 'wine']) {
      const conn = await connect(name, name === 'wine' ? WINE_START_TIMEOUT_MS : CALL_TIMEOUT_MS);
      if (i > 0) r.starts[name].push(conn.startMs);
      await disconnect(conn);
    }
  }
  const m1 = cpuMark();

  // Reads: one session of each build open side by side.
  const conns = [];
  try {
    for (const name of ['linux', 'wine']) conns.push(await connect(name, WINE_START_TIMEOUT_MS));
    // CPU of each program and of the wineserver over the warm-up and the reads.
    const server = wineserverPid();
    const cpu = () => ({
      linux: processCpuS(conns[0].pid),
      wine: processCpuS(conns[1].pid),
      wineserver: server ? processCpuS(server) : NaN,
    });
    const c0 = cpu();
    r.reads = await reads(conns);
    const c1 = cpu();
    const calls = READS + WARMUP;
    r.cpuPerCallUs = Object.fromEntries(Object.keys(c0).map((k) => [k, ((c1[k] - c0[k]) / calls) * 1e6]));
  } finally {
    for (const c of conns) await disconnect(c);
  }
  const m2 = cpuMark();

  for (const name of ['linux', 'wine']) r[`${name}StartMedianMs`] = median(sortNum(r.starts[name]));
  r.startsOthersCores = othersCores(m0, m1);
  r.readsOthersCores = othersCores(m1, m2);
  r.othersCores = othersCores(m0, m2);
  r.load = [m0.load, m2.load];
  r.wallS = (m2.wall - m0.wall) / 1000;
  return r;
}

function sizes() {
  const out = {};
  for (const [name, path, strip] of [
    ['linux', bin.linux, 'strip'],
    ['wine', bin.exe, 'x86_64-w64-mingw32-strip'],
  ]) {
    const stripped = `${path}.stripped`;
    const s = spawnSync(strip, ['--strip-all', '-o', stripped, path], { timeout: 60_000, encoding: 'utf8' });
    const f = spawnSync('file', ['-b', path], { timeout: 10_000, encoding: 'utf8' });
    out[name] = {
      sha256: createHash('sha256').update(readFileSync(path)).digest('hex'),
      bytes: statSync(path).size,
      strippedBytes: s.status === 0 ? statSync(stripped).size : undefined,
      file: f.status === 0 ? f.stdout.trim() : '?',
    };
  }
  return out;
}

const fmtMs = (ms) => (ms < 1 ? `${(ms * 1000).toFixed(0)} µs` : `${ms.toFixed(2)} ms`);
const fmtMiB = (b) => `${(b / 1048576).toFixed(2)} MiB (${b.toLocaleString('en-US')} bytes)`;

function report(res) {
  const cpu = cpus();
  const wineVersion = spawnSync(opts.wine, ['--version'], { env: wineEnv, timeout: 30_000, encoding: 'utf8' }).stdout?.trim();
  console.log(`node ${process.version}, MCP SDK ${sdkVersion}, ${cpu.length} cores (${cpu[0]?.model ?? '?'}), ${wineVersion}`);
  const affinity = spawnSync('taskset', ['-cp', String(process.pid)], { timeout: 10_000, encoding: 'utf8' }).stdout?.trim();
  console.log(`started ${res.startedAt}, WINEPREFIX ${prefix}; ${affinity ?? 'CPU affinity unknown'}`);
  for (const [name, from] of [['linux', opts.linux], ['wine', opts.exe]]) {
    const s = res.sizes[name];
    const built = statSync(resolve(from)).mtime.toISOString();
    console.log(`${name}: ${resolve(from)} of ${built} (run from a copy, sha256 ${s.sha256.slice(0, 16)}): ${s.file}`);
  }
  res.rounds.forEach((r, i) => {
    console.log(
      `round ${i + 1}: ${r.wallS.toFixed(1)} s, load average ${r.load.map((l) => l.toFixed(2)).join(' → ')}, ` +
        `other programs used ${r.othersCores.toFixed(2)} cores on average (starts ${r.startsOthersCores.toFixed(2)}, reads ${r.readsOthersCores.toFixed(2)})`,
    );
    if (r.cold.length) console.log(`  cold Wine start (no wineserver): ${r.cold.map(fmtMs).join(', ')}`);
    for (const name of ['linux', 'wine']) {
      console.log(`  start-up samples, ${name}: ${r.starts[name].map((t) => t.toFixed(2)).join(' ')} ms`);
    }
    for (const name of ['linux', 'wine']) {
      const b = r.reads[name].blockMediansMs;
      console.log(`  4 KiB read, median of each block of 100 calls, ${name}: ${b.map(fmtMs).join(', ')}`);
    }
    const c = r.cpuPerCallUs;
    console.log(`  CPU per 4 KiB read (ticks of 10 ms, so rough): vantry ${c.linux.toFixed(0)} µs; ` +
      `vantry.exe ${c.wine.toFixed(0)} µs plus the wineserver ${c.wineserver.toFixed(0)} µs`);
  });
  const head = ['measure', ...res.rounds.flatMap((_, i) => [`round ${i + 1}: Linux`, `round ${i + 1}: Wine`])];
  const rows = [];
  const row = (what, f) => rows.push([what, ...res.rounds.flatMap((r) => [f(r, 'linux'), f(r, 'wine')])]);
  row(`start-up to initialize answer, median of ${STARTS}`, (r, n) => fmtMs(r[`${n}StartMedianMs`]));
  row(`4 KiB read ×${READS}: median latency`, (r, n) => fmtMs(r.reads[n].medianMs));
  row(`4 KiB read ×${READS}: p99 latency`, (r, n) => fmtMs(r.reads[n].p99Ms));
  row(`4 KiB read ×${READS}: calls/s`, (r, n) => r.reads[n].callsPerSec.toFixed(0));
  row('other programs on the machine, cores', (r, n) => (n === 'linux' ? r.othersCores.toFixed(2) : ''));
  console.log([head, head.map(() => '---'), ...rows].map((l) => `| ${l.join(' | ')} |`).join('\n'));

  // Summary: Linux and Wine side by side, the range over the rounds.
  const range = (f, fmt) => {
    const v = sortNum(res.rounds.map(f));
    return v.length === 1 || fmt(v[0]) === fmt(v[v.length - 1]) ? fmt(v[0]) : `${fmt(v[0])} – ${fmt(v[v.length - 1])}`;
  };
  const int = (n) => n.toFixed(0);
  const s = res.sizes;
  const sum = [
    ['program as built', fmtMiB(s.linux.bytes), fmtMiB(s.wine.bytes)],
    ['the same, stripped (a copy, for comparison)', s.linux.strippedBytes ? fmtMiB(s.linux.strippedBytes) : '?', s.wine.strippedBytes ? fmtMiB(s.wine.strippedBytes) : '?'],
    [`start-up, median of ${STARTS}`, range((r) => r.linuxStartMedianMs, fmtMs), range((r) => r.wineStartMedianMs, fmtMs)],
  ];
  if (COLD) sum.push(['cold Wine start (no wineserver running)', '', range((r) => median(sortNum(r.cold)), fmtMs)]);
  for (const [label, key, fmt] of [
    ['median latency', 'medianMs', fmtMs],
    ['p99 latency', 'p99Ms', fmtMs],
    ['calls/s', 'callsPerSec', int],
  ]) {
    sum.push([`4 KiB read ×${READS}: ${label}`, range((r) => r.reads.linux[key], fmt), range((r) => r.reads.wine[key], fmt)]);
  }
  const sh = ['measure', 'Linux (vantry)', 'Wine (vantry.exe)'];
  console.log(`\nrange over ${res.rounds.length} rounds:`);
  console.log([sh, sh.map(() => '---'), ...sum].map((l) => `| ${l.join(' | ')} |`).join('\n'));
}

try {
  const res = { startedAt: new Date().toISOString(), sizes: sizes(), rounds: [] };
  for (let i = 0; i < ROUNDS; i++) res.rounds.push(await round());
  report(res);
  if (opts.json) writeFileSync(opts.json, JSON.stringify(res, null, 2));
} finally {
  try {
    stopWineserver();
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}
