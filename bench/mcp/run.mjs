// vantry -mode stdio against @modelcontextprotocol/server-filesystem, both driven
// by the same MCP SDK client in one run: start-up to the initialize answer,
// sequential read_file calls on a 4 KiB and a 1 MiB file, and peak memory.
//
//   node bench/mcp/run.mjs --vantry build/release/src/vantry [--starts 10]
//        [--reads-small 2000] [--reads-large 200] [--json out.json]
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { cpus, loadavg, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const here = dirname(fileURLToPath(import.meta.url));
const { values: opts } = parseArgs({
  options: {
    vantry: { type: 'string', default: resolve(here, '../../build/release/src/vantry') },
    starts: { type: 'string', default: '10' },
    'reads-small': { type: 'string', default: '2000' },
    'reads-large': { type: 'string', default: '200' },
    warmup: { type: 'string', default: '20' },
    json: { type: 'string' },
  },
});
const STARTS = Number(opts.starts);
const READS_SMALL = Number(opts['reads-small']);
const READS_LARGE = Number(opts['reads-large']);
const WARMUP = Number(opts.warmup);
for (const [k, v] of Object.entries({ STARTS, READS_SMALL, READS_LARGE, WARMUP })) {
  if (!Number.isInteger(v) || v < 0 || v > 1_000_000) throw new Error(`bad count for ${k}: ${v}`);
}
// Every call has to answer within this; a stuck server ends the run instead of hanging it.
const CALL_TIMEOUT_MS = 30_000;

const require = createRequire(import.meta.url);
const peerPkgPath = require.resolve('@modelcontextprotocol/server-filesystem/package.json');
const peerPkg = JSON.parse(readFileSync(peerPkgPath, 'utf8'));
const peerEntry = join(dirname(peerPkgPath), typeof peerPkg.bin === 'string' ? peerPkg.bin : Object.values(peerPkg.bin)[0]);

// One scratch tree: vantry's data directory and key folder, and the folder both
// servers are given, holding the two files.
const root = mkdtempSync(join(tmpdir(), 'veldrin-bench-mcp-'));
const dirs = { data: join(root, 'data'), xdg: join(root, 'xdg'), home: join(root, 'home'), ws: join(root, 'ws') };
for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true });
writeFileSync(
  join(dirs.data, 'config.json'),
  JSON.stringify(
    {
      strict_whitelist_mode: true,
      file_tools_enabled: true,
      terminal_tools_enabled: true,
      high_risk_tools_enabled: false,
      workspace_whitelist: [dirs.ws],
      workspace_confirmed: true,
      dangerous_command_blocking: true,
      secret_path: randomBytes(24).toString('hex'),
    },
    null,
    2,
  ),
);
// Printable ASCII, so both servers hand back the bytes unchanged as text.
function textOfSize(n) {
  const line = 'abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-_\n';
  return line.repeat(Math.ceil(n / line.length)).slice(0, n);
}
const files = {
  small: { path: join(dirs.ws, 'small-4k.txt'), size: 4096 },
  large: { path: join(dirs.ws, 'large-1m.txt'), size: 1024 * 1024 },
};
for (const f of Object.values(files)) writeFileSync(f.path, textOfSize(f.size));

const servers = {
  vantry: {
    command: resolve(opts.vantry),
    args: ['-mode', 'stdio'],
    env: {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: dirs.home,
      HALVARD_DATA_DIR: dirs.data,
      XDG_CONFIG_HOME: dirs.xdg,
    },
  },
  peer: {
    command: process.execPath,
    args: [peerEntry, dirs.ws],
    env: { PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: dirs.home },
  },
  // Floors, to show what the client, the pipes and the spawn cost by themselves.
  startFloor: {
    command: '/bin/sh',
    args: [join(here, 'floor-start.sh')],
    env: { PATH: process.env.PATH ?? '/usr/bin:/bin' },
  },
  // Reads: a server that answers each read_file from memory.
  readFloor: {
    command: process.execPath,
    args: [join(here, 'floor-server.mjs')],
    env: { PATH: process.env.PATH ?? '/usr/bin:/bin' },
  },
};

async function connect(name) {
  const s = servers[name];
  const transport = new StdioClientTransport({ command: s.command, args: s.args, env: s.env, cwd: root, stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', (c) => {
    if (stderr.length < 64 * 1024) stderr += c.toString();
  });
  const client = new Client({ name: 'veldrin-bench', version: '0.0.1' });
  const t0 = performance.now();
  try {
    await client.connect(transport, { timeout: CALL_TIMEOUT_MS });
  } catch (e) {
    throw new Error(`${name} did not start: ${e.message}\n${stderr}`);
  }
  const startMs = performance.now() - t0;
  return { client, transport, pid: transport.pid, startMs, stderr: () => stderr };
}

// The peer's current read tool is read_text_file; older releases call it read_file.
async function readToolOf(client) {
  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  if (names.includes('read_text_file')) return 'read_text_file';
  if (names.includes('read_file')) return 'read_file';
  throw new Error(`no read tool in ${names.join(', ')}`);
}

function procStatusKiB(pid, key) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'));
  return m ? Number(m[1]) : NaN;
}

// The middle value, or the mean of the two middle values.
function median(sorted) {
  const n = sorted.length;
  if (n === 0) return NaN;
  return n % 2 ? sorted[(n - 1) / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

// Nearest rank.
function quantile(sorted, q) {
  if (sorted.length === 0) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1));
  return sorted[i];
}

// One read_file call, checked: a fast wrong answer must not count.
async function readOnce(conn, file) {
  const res = await conn.client.callTool({ name: conn.tool, arguments: { path: file.path } }, undefined, {
    timeout: CALL_TIMEOUT_MS,
  });
  const text = res.content?.[0]?.text;
  if (res.isError || typeof text !== 'string' || text.length !== file.size) {
    throw new Error(`${conn.name}: ${conn.tool} on ${file.path}: unexpected reply ${JSON.stringify(res).slice(0, 300)}`);
  }
}

// count sequential reads per server, taken in rounds of `block` calls that go
// round the servers, so that a burst of load elsewhere on the machine falls on
// all of them rather than on whichever happened to be running.
async function readRounds(conns, file, count, block) {
  const stats = new Map(conns.map((c) => [c.name, { lat: [], busyMs: 0 }]));
  for (const c of conns) for (let i = 0; i < Math.min(WARMUP, count); i++) await readOnce(c, file);
  for (let done = 0; done < count; done += block) {
    const n = Math.min(block, count - done);
    for (const c of conns) {
      const st = stats.get(c.name);
      const t0 = performance.now();
      for (let i = 0; i < n; i++) {
        const s = performance.now();
        await readOnce(c, file);
        st.lat.push(performance.now() - s);
      }
      st.busyMs += performance.now() - t0;
    }
  }
  const out = {};
  for (const [name, st] of stats) {
    st.lat.sort((a, b) => a - b);
    out[name] = { count, medianMs: median(st.lat), p99Ms: quantile(st.lat, 0.99), callsPerSec: count / (st.busyMs / 1000) };
  }
  return out;
}

async function main() {
  const results = { vantry: { starts: [] }, peer: { starts: [] }, startFloor: { starts: [] }, readFloor: {} };
  results.loadBefore = loadavg();

  // Start-up: interleaved, so that machine noise falls on all alike. Round 0 is
  // not counted: it warms the client's own code paths (the first spawn of the
  // run is slow whichever server it starts) and the page cache.
  for (let i = 0; i <= STARTS; i++) {
    for (const name of ['vantry', 'peer', 'startFloor']) {
      const conn = await connect(name);
      if (i > 0) results[name].starts.push(conn.startMs);
      await conn.client.close();
    }
  }
  for (const name of ['vantry', 'peer', 'startFloor']) {
    results[name].startMedianMs = median([...results[name].starts].sort((a, b) => a - b));
  }

  // Reads and memory: the three sessions stay open side by side; only one is
  // ever busy, the others wait on their pipes.
  const conns = [];
  try {
    for (const name of ['vantry', 'peer', 'readFloor']) {
      const conn = await connect(name);
      conns.push(conn);
      conn.name = name;
      conn.tool = await readToolOf(conn.client);
      results[name].tool = conn.tool;
    }
    const small = await readRounds(conns, files.small, READS_SMALL, 100);
    const large = await readRounds(conns, files.large, READS_LARGE, 10);
    for (const c of conns) {
      results[c.name].small = small[c.name];
      results[c.name].large = large[c.name];
      results[c.name].vmHWMKiB = procStatusKiB(c.pid, 'VmHWM');
    }
  } finally {
    for (const c of conns) await c.client.close();
  }
  results.loadAfter = loadavg();
  return results;
}

function fmtMs(ms) {
  return ms < 1 ? `${(ms * 1000).toFixed(0)} µs` : `${ms.toFixed(2)} ms`;
}

function report(r) {
  const v = r.vantry;
  const p = r.peer;
  const rows = [];
  const row = (what, a, b, floor, ratio, target, met) => rows.push([what, a, b, floor, ratio, target, met]);
  const x = (n) => `${n.toFixed(1)}×`;
  const verdict = (ok) => (ok ? 'met' : 'NOT met');

  const startRatio = p.startMedianMs / v.startMedianMs;
  row(`start-up to initialize answer, median of ${STARTS}`, fmtMs(v.startMedianMs), fmtMs(p.startMedianMs),
    fmtMs(r.startFloor.startMedianMs), `${x(startRatio)} faster`, '≥ 40× faster', verdict(startRatio >= 40));
  for (const [key, label, target] of [
    ['small', `4 KiB read ×${READS_SMALL}`, 4],
    ['large', `1 MiB read ×${READS_LARGE}`, 5],
  ]) {
    const f = r.readFloor[key];
    row(`${label}: median latency`, fmtMs(v[key].medianMs), fmtMs(p[key].medianMs), fmtMs(f.medianMs),
      `${x(p[key].medianMs / v[key].medianMs)} lower`, '', '');
    row(`${label}: p99 latency`, fmtMs(v[key].p99Ms), fmtMs(p[key].p99Ms), fmtMs(f.p99Ms),
      `${x(p[key].p99Ms / v[key].p99Ms)} lower`, '', '');
    const ratio = v[key].callsPerSec / p[key].callsPerSec;
    row(`${label}: calls/s`, v[key].callsPerSec.toFixed(0), p[key].callsPerSec.toFixed(0), f.callsPerSec.toFixed(0),
      `${x(ratio)} more`, `≥ ${target}×`, verdict(ratio >= target));
  }
  const rssRatio = p.vmHWMKiB / v.vmHWMKiB;
  row('peak RSS (VmHWM) after all reads', `${(v.vmHWMKiB / 1024).toFixed(1)} MiB`, `${(p.vmHWMKiB / 1024).toFixed(1)} MiB`,
    '', `1/${rssRatio.toFixed(1)}`, '≤ 1/5', verdict(rssRatio >= 5));

  const head = ['measure', 'vantry', `server-filesystem (${p.tool})`, 'client floor', 'vantry vs peer', 'target', ''];
  const md = [head, head.map(() => '---'), ...rows].map((l) => `| ${l.join(' | ')} |`);
  const cpu = cpus();
  console.log(`node ${process.version}, ${cpu.length} cores (${cpu[0]?.model ?? '?'}), ${new Date().toISOString()}`);
  console.log(`load average at start ${r.loadBefore.map((l) => l.toFixed(2)).join(' ')}, at end ${r.loadAfter.map((l) => l.toFixed(2)).join(' ')}`);
  console.log(`vantry: ${servers.vantry.command}`);
  console.log(`peer:   @modelcontextprotocol/server-filesystem ${peerPkg.version}, ${peerEntry}`);
  for (const name of ['vantry', 'peer', 'startFloor']) {
    console.log(`start-up samples, ${name}: ${r[name].starts.map((t) => t.toFixed(2)).join(' ')} ms`);
  }
  console.log(md.join('\n'));
}

try {
  const results = await main();
  report(results);
  if (opts.json) writeFileSync(opts.json, JSON.stringify({ peerVersion: peerPkg.version, ...results }, null, 2));
} finally {
  rmSync(root, { recursive: true, force: true });
}
