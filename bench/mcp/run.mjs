// vantry -mode stdio against @modelcontextprotocol/server-filesystem, both driven
// by the same MCP SDK client in one run: start-up to the initialize answer,
// sequential read_file calls on a 4 KiB and a 1 MiB file, peak memory, and
// searches of a tree of 20,000 small files (vantry's start_search by content and
// by name, the peer's search_files by name). Then, outside the SDK client:
// 5,000 read_file requests on the 4 KiB file written to each server's standard
// input at once as raw JSON-RPC lines (errors, calls/s, every id answered); and
// list_directory of a folder of 10,000 entries through the SDK client.
//
//   node bench/mcp/run.mjs --vantry build/release/src/vantry [--starts 10]
//        [--reads-small 2000] [--reads-large 200] [--searches 20]
//        [--pipelined 5000] [--list-entries 10000] [--lists 20]
//        [--phases starts,reads,search,pipelined,list] [--json out.json]
import { spawn } from 'node:child_process';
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
    searches: { type: 'string', default: '20' },
    pipelined: { type: 'string', default: '5000' },
    'list-entries': { type: 'string', default: '10000' },
    lists: { type: 'string', default: '20' },
    phases: { type: 'string', default: 'starts,reads,search,pipelined,list' },
    json: { type: 'string' },
  },
});
const STARTS = Number(opts.starts);
const READS_SMALL = Number(opts['reads-small']);
const READS_LARGE = Number(opts['reads-large']);
const WARMUP = Number(opts.warmup);
const SEARCHES = Number(opts.searches);
const PIPELINED = Number(opts.pipelined);
const LIST_ENTRIES = Number(opts['list-entries']);
const LISTS = Number(opts.lists);
const PHASES = new Set(opts.phases.split(',').filter(Boolean));
for (const ph of PHASES) {
  if (!['starts', 'reads', 'search', 'pipelined', 'list'].includes(ph)) throw new Error(`unknown phase ${ph}`);
}
for (const [k, v] of Object.entries({ STARTS, READS_SMALL, READS_LARGE, WARMUP, SEARCHES, PIPELINED, LIST_ENTRIES, LISTS })) {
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

// The search tree, written only when the search phase starts: TREE.top × TREE.mid
// directories of TREE.files files of TREE.size bytes each,
// tree/d00/e00/f000.txt … tree/d19/e19/f049.txt.
const TREE = { top: 20, mid: 20, files: 50, size: 2048, dir: join(dirs.ws, 'tree') };
const pad = (n, w) => String(n).padStart(w, '0');
// vantry's start_search stops after this many visited entries, the start included.
const VANTRY_VISIT_CAP = 20_000;
// The timed searches look for this: it occurs in no name and no content, as
// neither the names nor the filler's alphabet have a z.
const ABSENT = 'zqxj-absent';
const CONTENT_ALPHABET = 'abcdefghijklmnoprstuvwy0123456789 ';
// One file carries a token on one line: an untimed call checks that content mode
// really reads the files.
const CONTROL = { rel: 'd07/e03/f021.txt', line: 5, token: 'needle 7321' };

// Deterministic content: 32 lines of 64 bytes, each led by the file's own path
// and line number, then filler from a generator seeded by the file's index.
function treeFileText(rel, index) {
  let x = (index * 2654435761 + 12345) >>> 0;
  const lines = [];
  for (let k = 1; k * 64 <= TREE.size; k++) {
    let l = `${rel} ${pad(k, 2)} ${k === CONTROL.line && rel === CONTROL.rel ? CONTROL.token + ' ' : ''}`;
    while (l.length < 63) {
      x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
      l += CONTENT_ALPHABET[x % CONTENT_ALPHABET.length];
    }
    lines.push(l + '\n');
  }
  return lines.join('');
}

// The entries below the tree in the order vantry walks them (depth first, names
// in byte order; the zero padding makes that numeric order), the start first.
function treeEntries() {
  const out = [{ rel: '', name: 'tree', file: false }];
  for (let d = 0; d < TREE.top; d++) {
    const dn = `d${pad(d, 2)}`;
    out.push({ rel: dn, name: dn, file: false });
    for (let e = 0; e < TREE.mid; e++) {
      const en = `e${pad(e, 2)}`;
      out.push({ rel: `${dn}/${en}`, name: en, file: false });
      for (let f = 0; f < TREE.files; f++) {
        const fn = `f${pad(f, 3)}.txt`;
        out.push({ rel: `${dn}/${en}/${fn}`, name: fn, file: true });
      }
    }
  }
  return out;
}

// Writes the tree, then reads every file once so that the page cache holds it.
function writeTree() {
  const t0 = performance.now();
  let index = 0;
  for (const e of treeEntries()) {
    const p = join(TREE.dir, e.rel);
    if (e.file) writeFileSync(p, treeFileText(e.rel, index++));
    else mkdirSync(p, { recursive: true });
  }
  const writeMs = performance.now() - t0;
  let bytes = 0;
  let count = 0;
  for (const e of treeEntries()) {
    if (e.file) {
      bytes += readFileSync(join(TREE.dir, e.rel)).length;
      count++;
    }
  }
  if (count !== TREE.top * TREE.mid * TREE.files || bytes !== count * TREE.size) {
    throw new Error(`tree: ${count} files of ${bytes} bytes in all, not what was written`);
  }
  return { files: count, bytes, writeMs, warmMs: performance.now() - t0 - writeMs };
}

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

// CPU time in seconds: the whole machine's busy time (all cores), and one
// process's user and system time. /proc counts in ticks of 1/100 s.
const TICK_S = 0.01;
function machineBusyS() {
  const f = readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
  const total = f.slice(0, 8).reduce((a, b) => a + b, 0);
  return (total - f[3] - f[4]) * TICK_S;
}
function processCpuS(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) * TICK_S;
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

const SEARCH_TIMEOUT_MS = 60_000;

// One tool call whose answer `check` accepts (it returns why not, or nothing).
async function callChecked(conn, tool, args, check) {
  const res = await conn.client.callTool({ name: tool, arguments: args }, undefined, { timeout: SEARCH_TIMEOUT_MS });
  const text = res.content?.[0]?.text;
  let why = res.isError || typeof text !== 'string' ? 'an error or no text' : undefined;
  if (!why) {
    try {
      why = check(text);
    } catch (e) {
      why = e.message;
    }
  }
  if (why) throw new Error(`${conn.name}: ${tool} ${JSON.stringify(args)}: ${why}; reply ${JSON.stringify(res).slice(0, 400)}`);
  return text;
}

// vantry's start_search answer: {results, visited, truncated}.
function searchAnswer(text) {
  const a = JSON.parse(text);
  if (!Array.isArray(a.results) || !Number.isInteger(a.visited) || typeof a.truncated !== 'boolean') {
    throw new Error('not a {results, visited, truncated} answer');
  }
  return a;
}

// The part of a path below the tree, for comparing answers.
function belowTree(p) {
  const i = p.lastIndexOf('/tree/');
  if (i < 0) throw new Error(`path ${p} is not below the tree`);
  return p.slice(i + '/tree/'.length);
}

// What vantry can see of the tree: its walk stops at the visit after the cap.
function vantryWalk() {
  const all = treeEntries();
  const seen = all.slice(0, Math.min(all.length, VANTRY_VISIT_CAP));
  return {
    entries: all.length,
    seen,
    filesRead: seen.filter((e) => e.file).length,
    visited: Math.min(all.length, VANTRY_VISIT_CAP + 1),
    truncated: all.length > VANTRY_VISIT_CAP,
  };
}

// Untimed calls whose answers say what each server's search covers.
async function searchControls(vantry, peer) {
  const walk = vantryWalk();
  const out = {};

  // Content mode finds the one planted line, with its number and text.
  await callChecked(vantry, 'start_search', { path: TREE.dir, pattern: CONTROL.token.toUpperCase(), searchType: 'content' }, (t) => {
    const a = searchAnswer(t);
    const r = a.results;
    if (r.length !== 1 || belowTree(r[0].path) !== CONTROL.rel || r[0].line !== CONTROL.line || !r[0].text.includes(CONTROL.token)) {
      return `expected the one line ${CONTROL.rel}:${CONTROL.line}`;
    }
    out.vantryContentControl = `"${CONTROL.token.toUpperCase()}" → ${CONTROL.rel}:${r[0].line}, visited ${a.visited}, truncated ${a.truncated}`;
  });

  // Name mode: every f049.txt it walks past, up to 100 results.
  const nameHits = walk.seen.filter((e) => e.name.includes('f049.txt')).map((e) => e.rel);
  await callChecked(vantry, 'start_search', { path: TREE.dir, pattern: 'F049.TXT', searchType: 'files' }, (t) => {
    const a = searchAnswer(t);
    const got = a.results.map((r) => belowTree(r.path));
    const want = nameHits.slice(0, 100);
    if (JSON.stringify(got) !== JSON.stringify(want)) return `expected ${want.length} paths in walk order, got ${got.length}`;
    if (a.truncated !== (nameHits.length >= 100 || walk.truncated)) return 'unexpected truncated flag';
    out.vantryNameControl = `"F049.TXT" → ${got.length} results (${nameHits.length} within the first ${walk.seen.length} entries), visited ${a.visited}, truncated ${a.truncated}`;
  });

  // The peer's glob for the same names: every one in the tree.
  const all = treeEntries().filter((e) => e.name === 'f049.txt').map((e) => e.rel);
  await callChecked(peer, 'search_files', { path: TREE.dir, pattern: '**/f049.txt' }, (t) => {
    const got = t.split('\n').map(belowTree).sort();
    if (JSON.stringify(got) !== JSON.stringify([...all].sort())) return `expected the ${all.length} f049.txt files`;
    const last = `d${pad(TREE.top - 1, 2)}/e${pad(TREE.mid - 1, 2)}/f049.txt`;
    out.peerNameControl = `"**/f049.txt" → ${got.length} paths, the last entry of the tree (${last}) among them: ${got.includes(last)}`;
  });
  return out;
}

// The timed searches: a pattern found nowhere, so each walks as far as it goes.
function searchKinds(vantry, peer) {
  const walk = vantryWalk();
  const vantryCheck = (t) => {
    const a = searchAnswer(t);
    if (a.results.length !== 0) return 'results for a pattern that occurs nowhere';
    if (a.visited !== walk.visited || a.truncated !== walk.truncated) {
      return `expected visited ${walk.visited} and truncated ${walk.truncated}`;
    }
    return undefined;
  };
  return [
    { key: 'vantryContent', conn: vantry, tool: 'start_search', args: { path: TREE.dir, pattern: ABSENT, searchType: 'content' }, check: vantryCheck },
    { key: 'vantryName', conn: vantry, tool: 'start_search', args: { path: TREE.dir, pattern: ABSENT, searchType: 'files' }, check: vantryCheck },
    {
      key: 'peerName',
      conn: peer,
      tool: 'search_files',
      args: { path: TREE.dir, pattern: `**/*${ABSENT}*` },
      check: (t) => (t === 'No matches found' ? undefined : 'expected "No matches found"'),
    },
  ];
}

// One warm-up call each, then SEARCHES rounds that go round the three kinds.
async function searchRounds(vantry, peer) {
  const kinds = searchKinds(vantry, peer);
  const lat = Object.fromEntries(kinds.map((k) => [k.key, []]));
  let lastVantry;
  for (const k of kinds) await callChecked(k.conn, k.tool, k.args, k.check);
  // CPU spent during the timed rounds by the machine, the two servers and this
  // client: what is left was used by other programs on the machine meanwhile.
  const cpu0 = { machine: machineBusyS(), vantry: processCpuS(vantry.pid), peer: processCpuS(peer.pid), client: process.cpuUsage() };
  const wall0 = performance.now();
  for (let i = 0; i < SEARCHES; i++) {
    for (const k of kinds) {
      const t0 = performance.now();
      const text = await callChecked(k.conn, k.tool, k.args, k.check);
      lat[k.key].push(performance.now() - t0);
      if (k.conn === vantry) lastVantry = searchAnswer(text);
    }
  }
  const wallS = (performance.now() - wall0) / 1000;
  const cpu = {
    vantry: processCpuS(vantry.pid) - cpu0.vantry,
    peer: processCpuS(peer.pid) - cpu0.peer,
    client: (({ user, system }) => (user + system) / 1e6)(process.cpuUsage(cpu0.client)),
  };
  cpu.others = Math.max(0, machineBusyS() - cpu0.machine - cpu.vantry - cpu.peer - cpu.client);
  const out = { wallS, cpuS: cpu };
  for (const [key, l] of Object.entries(lat)) {
    const sorted = [...l].sort((a, b) => a - b);
    out[key] = { samplesMs: l, medianMs: median(sorted), minMs: sorted[0], maxMs: sorted[sorted.length - 1] };
  }
  out.vantryVisited = lastVantry?.visited;
  out.vantryTruncated = lastVantry?.truncated;
  return out;
}

// A server on raw pipes: JSON-RPC lines out, answers in by id. Nothing of the
// SDK client sits between, so a burst of requests reaches the server's
// standard input as fast as the pipe takes it.
function rawServer(name) {
  const s = servers[name];
  const child = spawn(s.command, s.args, { env: s.env, cwd: root, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (c) => {
    if (stderr.length < 64 * 1024) stderr += c.toString();
  });
  const waiting = new Map(); // id -> resolve
  const answers = new Map(); // id -> [answer, arrival ms]
  let duplicates = 0;
  let pending = '';
  child.stdout.on('data', (c) => {
    const now = performance.now();
    pending += c.toString();
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      if (!line.trim()) continue;
      const msg = JSON.parse(line);
      if (msg.id === undefined || msg.id === null) continue;
      if (answers.has(msg.id)) duplicates++;
      answers.set(msg.id, [msg, now]);
      waiting.get(msg.id)?.(msg);
      waiting.delete(msg.id);
    }
  });
  const exited = new Promise((res) => child.on('exit', res));
  const send = (msg) => child.stdin.write(JSON.stringify(msg) + '\n');
  const ask = (id, method, params) =>
    new Promise((res, rej) => {
      const t = setTimeout(() => rej(new Error(`${name}: no answer to ${method} in ${CALL_TIMEOUT_MS} ms\n${stderr}`)), CALL_TIMEOUT_MS);
      waiting.set(id, (m) => {
        clearTimeout(t);
        res(m);
      });
      send({ jsonrpc: '2.0', id, method, params });
    });
  const close = async () => {
    child.stdin.end();
    const t = setTimeout(() => child.kill('SIGKILL'), 10_000);
    await exited;
    clearTimeout(t);
  };
  return { child, send, ask, answers, close, duplicates: () => duplicates, stderr: () => stderr };
}

// COUNT read_file requests written in one go after the handshake; waits until
// every id is answered or PIPELINE_TIMEOUT_MS passes. An answer counts as an
// error when it carries a JSON-RPC error or a tool error, or lacks the whole file.
const PIPELINE_TIMEOUT_MS = 120_000;
async function pipelinedReads(name, file, count) {
  const srv = rawServer(name);
  try {
    const init = await srv.ask('init', 'initialize', {
      protocolVersion: '2025-06-18',
      capabilities: {},
      clientInfo: { name: 'veldrin-bench-raw', version: '0.0.1' },
    });
    if (!init.result) throw new Error(`${name}: initialize: ${JSON.stringify(init).slice(0, 300)}`);
    srv.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    const list = await srv.ask('tools', 'tools/list', {});
    const names = (list.result?.tools ?? []).map((t) => t.name);
    const tool = names.includes('read_text_file') ? 'read_text_file' : 'read_file';
    const lines = [];
    for (let i = 1; i <= count; i++) {
      lines.push(JSON.stringify({ jsonrpc: '2.0', id: i, method: 'tools/call', params: { name: tool, arguments: { path: file.path } } }));
    }
    const text = lines.join('\n') + '\n';
    const cpu0 = processCpuS(srv.child.pid);
    const t0 = performance.now();
    srv.child.stdin.write(text);
    const deadline = t0 + PIPELINE_TIMEOUT_MS;
    const done = () => {
      for (let i = 1; i <= count; i++) if (!srv.answers.has(i)) return false;
      return true;
    };
    while (!done() && performance.now() < deadline && srv.child.exitCode === null) {
      await new Promise((r) => setTimeout(r, 5));
    }
    const cpuS = processCpuS(srv.child.pid) - cpu0;
    let answered = 0;
    let last = t0;
    const errors = new Map(); // message -> count
    for (let i = 1; i <= count; i++) {
      const a = srv.answers.get(i);
      if (!a) continue;
      answered++;
      const [msg, at] = a;
      last = Math.max(last, at);
      let why;
      if (msg.error) why = `${msg.error.code} ${msg.error.message}`;
      else if (msg.result?.isError) why = `tool error: ${msg.result.content?.[0]?.text ?? ''}`.slice(0, 120);
      else if (msg.result?.content?.[0]?.text?.length !== file.size) why = 'not the whole file';
      if (why) errors.set(why, (errors.get(why) ?? 0) + 1);
    }
    const errorCount = [...errors.values()].reduce((a, b) => a + b, 0);
    const seconds = (last - t0) / 1000;
    return {
      tool,
      count,
      answered,
      duplicates: srv.duplicates(),
      errors: errorCount,
      errorKinds: Object.fromEntries(errors),
      seconds,
      callsPerSec: (answered - errorCount) / seconds,
      answersPerSec: answered / seconds,
      cpuUsPerCall: (cpuS * 1e6) / count,
      vmHWMKiB: procStatusKiB(srv.child.pid, 'VmHWM'),
    };
  } finally {
    await srv.close();
  }
}

// The listing folder: LIST_ENTRIES empty files, l00000.txt ….
function writeListDir() {
  const dir = join(dirs.ws, 'list');
  mkdirSync(dir, { recursive: true });
  const names = [];
  for (let i = 0; i < LIST_ENTRIES; i++) names.push(`l${pad(i, 5)}.txt`);
  for (const n of names) writeFileSync(join(dir, n), '');
  return { dir, names };
}

// One uncounted list_directory each, then LISTS rounds that go round the two
// servers; each answer must name every entry once.
async function listRounds(vantry, peer) {
  const { dir, names } = writeListDir();
  const want = JSON.stringify(names);
  const check = {
    // vantry: names sorted, one a line.
    vantry: (t) => (JSON.stringify(t.split('\n')) === want ? undefined : `expected the ${names.length} names sorted`),
    // the peer: "[FILE] name" a line, in the order the folder gives them.
    peer: (t) => {
      const got = t.split('\n').map((l) => l.replace(/^\[FILE\] /, ''));
      return JSON.stringify(got.sort()) === want ? undefined : `expected the ${names.length} names`;
    },
  };
  const lat = { vantry: [], peer: [] };
  for (const c of [vantry, peer]) await callChecked(c, 'list_directory', { path: dir }, check[c.name]);
  for (let i = 0; i < LISTS; i++) {
    for (const c of [vantry, peer]) {
      const t0 = performance.now();
      await callChecked(c, 'list_directory', { path: dir }, check[c.name]);
      lat[c.name].push(performance.now() - t0);
    }
  }
  const out = { entries: names.length };
  for (const [k, l] of Object.entries(lat)) {
    const sorted = [...l].sort((a, b) => a - b);
    out[k] = { samplesMs: l, medianMs: median(sorted), minMs: sorted[0], maxMs: sorted[sorted.length - 1] };
  }
  return out;
}

async function main() {
  const results = { vantry: { starts: [] }, peer: { starts: [] }, startFloor: { starts: [] }, readFloor: {} };
  results.loadBefore = loadavg();

  // Start-up: interleaved, so that machine noise falls on all alike. Round 0 is
  // not counted: it warms the client's own code paths (the first spawn of the
  // run is slow whichever server it starts) and the page cache.
  for (let i = 0; PHASES.has('starts') && i <= STARTS; i++) {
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
    for (const name of PHASES.has('reads') ? ['vantry', 'peer', 'readFloor'] : []) {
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

  // Search: a fresh session of each server on the tree, written now.
  if (PHASES.has('search') && SEARCHES > 0) {
    const search = { tree: writeTree(), walk: (({ seen, ...w }) => w)(vantryWalk()) };
    const sconns = [];
    try {
      for (const name of ['vantry', 'peer']) {
        const conn = await connect(name);
        conn.name = name;
        sconns.push(conn);
      }
      const [vantry, peer] = sconns;
      const { tools } = await peer.client.listTools();
      const peerTool = tools.find((t) => t.name === 'search_files');
      if (!peerTool) throw new Error(`the peer publishes no search_files: ${tools.map((t) => t.name).join(', ')}`);
      search.peerArguments = Object.keys(peerTool.inputSchema?.properties ?? {});
      search.controls = await searchControls(vantry, peer);
      Object.assign(search, await searchRounds(vantry, peer));
      search.vantryVmHWMKiB = procStatusKiB(vantry.pid, 'VmHWM');
      search.peerVmHWMKiB = procStatusKiB(peer.pid, 'VmHWM');
    } finally {
      for (const c of sconns) await c.client.close();
    }
    results.search = search;
  }
  if (PHASES.has('pipelined') && PIPELINED > 0) {
    results.pipelined = {};
    for (const name of ['vantry', 'peer']) results.pipelined[name] = await pipelinedReads(name, files.small, PIPELINED);
  }

  if (PHASES.has('list') && LISTS > 0) {
    const lconns = [];
    try {
      for (const name of ['vantry', 'peer']) {
        const conn = await connect(name);
        conn.name = name;
        lconns.push(conn);
      }
      results.list = await listRounds(lconns[0], lconns[1]);
    } finally {
      for (const c of lconns) await c.client.close();
    }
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

  if (PHASES.has('starts')) {
    const startRatio = p.startMedianMs / v.startMedianMs;
    row(`start-up to initialize answer, median of ${STARTS}`, fmtMs(v.startMedianMs), fmtMs(p.startMedianMs),
      fmtMs(r.startFloor.startMedianMs), `${x(startRatio)} faster`, '< 5 ms; ≥ 40× faster',
      `${verdict(v.startMedianMs < 5)}; ${verdict(startRatio >= 40)}`);
  }
  for (const [key, label, target] of PHASES.has('reads') ? [
    ['small', `4 KiB read ×${READS_SMALL}`, 4],
    ['large', `1 MiB read ×${READS_LARGE}`, 5],
  ] : []) {
    const f = r.readFloor[key];
    row(`${label}: median latency`, fmtMs(v[key].medianMs), fmtMs(p[key].medianMs), fmtMs(f.medianMs),
      `${x(p[key].medianMs / v[key].medianMs)} lower`, '', '');
    row(`${label}: p99 latency`, fmtMs(v[key].p99Ms), fmtMs(p[key].p99Ms), fmtMs(f.p99Ms),
      `${x(p[key].p99Ms / v[key].p99Ms)} lower`, '', '');
    const ratio = v[key].callsPerSec / p[key].callsPerSec;
    row(`${label}: calls/s`, v[key].callsPerSec.toFixed(0), p[key].callsPerSec.toFixed(0), f.callsPerSec.toFixed(0),
      `${x(ratio)} more`, `≥ ${target}×`, verdict(ratio >= target));
  }
  if (PHASES.has('reads')) {
    const rssRatio = p.vmHWMKiB / v.vmHWMKiB;
    row('peak RSS (VmHWM) after all reads', `${(v.vmHWMKiB / 1024).toFixed(1)} MiB`, `${(p.vmHWMKiB / 1024).toFixed(1)} MiB`,
      '', `1/${rssRatio.toFixed(1)}`, '≤ 1/5', verdict(rssRatio >= 5));
  }
  const pl = r.pipelined;
  if (pl) {
    const pv = pl.vantry;
    const pp = pl.peer;
    const label = `${PIPELINED} read_file (4 KiB) written at once`;
    row(`${label}: answers with an error`, String(pv.errors), String(pp.errors), '', '', '0', verdict(pv.errors === 0));
    row(`${label}: ids answered`, `${pv.answered} of ${pv.count}`, `${pp.answered} of ${pp.count}`, '', '', 'all',
      verdict(pv.answered === pv.count && pv.duplicates === 0));
    const ratio = pv.callsPerSec / pp.callsPerSec;
    row(`${label}: good answers/s (first write to last answer)`, pv.callsPerSec.toFixed(0), pp.callsPerSec.toFixed(0), '',
      `${x(ratio)} more`, '≥ 10×', verdict(ratio >= 10 && pv.errors === 0));
    row(`${label}: server CPU per call`, `${pv.cpuUsPerCall.toFixed(0)} µs`, `${pp.cpuUsPerCall.toFixed(0)} µs`, '', '', '', '');
  }
  const ls = r.list;
  if (ls) {
    const ratio = ls.peer.medianMs / ls.vantry.medianMs;
    row(`list_directory of ${ls.entries.toLocaleString('en-US')} entries, median of ${LISTS}`, fmtMs(ls.vantry.medianMs),
      fmtMs(ls.peer.medianMs), '', `${x(ratio)} faster`, 'at least as fast', verdict(ls.vantry.medianMs <= ls.peer.medianMs));
  }

  const s = r.search;
  if (s) {
    const files = s.tree.files.toLocaleString('en-US');
    const c = s.vantryContent.medianMs;
    row(`content search, ${files} files of 2 KiB (start_search), median of ${SEARCHES}`, fmtMs(c), 'no content search', '', '',
      '< 300 ms', c < 300 ? `met, ${(300 - c).toFixed(0)} ms under` : `NOT met, ${(c - 300).toFixed(0)} ms over`);
    const nameRatio = s.peerName.medianMs / s.vantryName.medianMs;
    row(`name search, same tree (start_search "files" / search_files), median of ${SEARCHES}`, fmtMs(s.vantryName.medianMs),
      fmtMs(s.peerName.medianMs), '', `${x(nameRatio)} faster`, '≥ 10× faster',
      nameRatio >= 10 ? 'met' : `NOT met (${(10 / nameRatio).toFixed(1)}× short)`);
    const sr = s.peerVmHWMKiB / s.vantryVmHWMKiB;
    row('peak RSS (VmHWM) after the searches', `${(s.vantryVmHWMKiB / 1024).toFixed(1)} MiB`,
      `${(s.peerVmHWMKiB / 1024).toFixed(1)} MiB`, '', `1/${sr.toFixed(1)}`, '', '');
  }

  const head = ['measure', 'vantry', `server-filesystem (${p.tool ?? pl?.peer.tool ?? 'read_text_file'})`, 'client floor', 'vantry vs peer', 'target', ''];
  const md = [head, head.map(() => '---'), ...rows].map((l) => `| ${l.join(' | ')} |`);
  const cpu = cpus();
  console.log(`node ${process.version}, ${cpu.length} cores (${cpu[0]?.model ?? '?'}), ${new Date().toISOString()}`);
  console.log(`load average at start ${r.loadBefore.map((l) => l.toFixed(2)).join(' ')}, at end ${r.loadAfter.map((l) => l.toFixed(2)).join(' ')}`);
  console.log(`vantry: ${servers.vantry.command}`);
  console.log(`peer:   @modelcontextprotocol/server-filesystem ${peerPkg.version}, ${peerEntry}`);
  for (const name of PHASES.has('starts') ? ['vantry', 'peer', 'startFloor'] : []) {
    console.log(`start-up samples, ${name}: ${r[name].starts.map((t) => t.toFixed(2)).join(' ')} ms`);
  }
  if (s) {
    const w = s.walk;
    console.log(`search tree: ${s.tree.files} files of ${TREE.size} bytes in ${TREE.top} × ${TREE.mid} directories ` +
      `(${w.entries} entries with the directories and the start), written in ${s.tree.writeMs.toFixed(0)} ms, ` +
      `read once to warm the page cache in ${s.tree.warmMs.toFixed(0)} ms`);
    console.log(`vantry start_search on "${ABSENT}": visited ${s.vantryVisited}, truncated ${s.vantryTruncated}, ` +
      `no results; the cap of ${VANTRY_VISIT_CAP} visited entries leaves ${w.filesRead} of ${s.tree.files} files read ` +
      `(content mode) or named (name mode)`);
    console.log(`peer search_files arguments: ${s.peerArguments.join(', ')}; timed with pattern "**/*${ABSENT}*", answer "No matches found"`);
    console.log(`control, vantry content: ${s.controls.vantryContentControl}`);
    console.log(`control, vantry name:    ${s.controls.vantryNameControl}`);
    console.log(`control, peer name:      ${s.controls.peerNameControl}`);
    const cs = s.cpuS;
    console.log(`CPU during the ${s.wallS.toFixed(1)} s of timed searches, in cores on average: vantry ${(cs.vantry / s.wallS).toFixed(2)}, ` +
      `peer ${(cs.peer / s.wallS).toFixed(2)}, client ${(cs.client / s.wallS).toFixed(2)}, other programs on the machine ${(cs.others / s.wallS).toFixed(2)}`);
    for (const k of ['vantryContent', 'vantryName', 'peerName']) {
      console.log(`search samples, ${k}: min ${s[k].minMs.toFixed(1)}, max ${s[k].maxMs.toFixed(1)}: ` +
        `${s[k].samplesMs.map((t) => t.toFixed(1)).join(' ')} ms`);
    }
  }
  if (pl) {
    for (const name of ['vantry', 'peer']) {
      const q = pl[name];
      console.log(`pipelined, ${name} (${q.tool}): ${q.answered} of ${q.count} ids answered (${q.duplicates} twice) in ${q.seconds.toFixed(3)} s, ` +
        `${q.errors} errors${q.errors ? ': ' + JSON.stringify(q.errorKinds) : ''}, VmHWM ${(q.vmHWMKiB / 1024).toFixed(1)} MiB`);
    }
  }
  if (ls) {
    for (const k of ['vantry', 'peer']) {
      console.log(`list_directory samples, ${k}: min ${ls[k].minMs.toFixed(2)}, max ${ls[k].maxMs.toFixed(2)}: ` +
        `${ls[k].samplesMs.map((t) => t.toFixed(2)).join(' ')} ms`);
    }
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
