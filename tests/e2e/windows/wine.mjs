// vantry.exe under Wine for the end-to-end tests: scratch folders on both sides
// of the Wine prefix (on drive C inside it, and on the host through drive Z,
// which Wine maps to the host's root), each with a Windows name, the program
// started through the SDK's stdio transport or, in its HTTP run modes, as a
// process of its own, and requests made by a Windows program in the prefix.
//
// Wine sets USERPROFILE and LOCALAPPDATA itself from the prefix, whatever the
// host environment says, so each sandbox hands the program its data folder
// through HALVARD_DATA_DIR, which Wine passes through unchanged.
import { spawn } from 'node:child_process';
import {
  accessSync,
  closeSync,
  constants,
  mkdirSync,
  mkdtempSync,
  openSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { randomBytes } from 'node:crypto';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve, sep } from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import {
  assertCleanExit,
  CLIENT_NAME,
  CLIENT_VERSION,
  pgrep,
  processEnded,
  requiredBinary,
  WAIT_MS,
  waitFor,
  withTimeout,
} from '../harness.mjs';
import { launchProgram } from '../desktop_helpers.mjs';

// Wine starts more slowly than a native program: the first exchange gets longer.
export const START_MS = 60000;
// Bound for a process under Wine to start or to end.
export const SETTLE_MS = 15000;

export function windowsBinary() {
  return requiredBinary('VANTRY_WINDOWS_BINARY', 'vantry.exe');
}

// The prefix the suite runs in, taken from the environment: a prefix of its own
// keeps the tests away from anyone else's Wine processes.
export function winePrefix() {
  const prefix = process.env.WINEPREFIX;
  if (!prefix) throw new Error('WINEPREFIX is not set: export the Wine prefix to run vantry.exe in');
  accessSync(join(prefix, 'system.reg'), constants.R_OK);
  return resolve(prefix);
}

// The Windows name of a host path: drive Z is the host's root.
export function hostToWindows(path) {
  return `Z:${resolve(path).split(sep).join('\\')}`;
}

// Folders for one group of tests: a data folder and a workspace with a folder
// beside it on each drive. Names are random, so runs never meet.
export function makeWineSandbox(overrides = () => ({})) {
  const prefix = winePrefix();
  const host = mkdtempSync(join(tmpdir(), 'veldrin-wine-'));
  const cName = `veldrin-e2e-${randomBytes(6).toString('hex')}`;
  const cUnix = join(prefix, 'drive_c', cName);
  const roots = {
    z: { unix: host, win: hostToWindows(host) },
    c: { unix: cUnix, win: `C:\\${cName}` },
  };
  // "Work" with a capital letter, so letter-case tests have something to change.
  for (const r of Object.values(roots)) {
    r.workspace = { unix: join(r.unix, 'Work'), win: `${r.win}\\Work` };
    r.outside = { unix: join(r.unix, 'outside'), win: `${r.win}\\outside` };
    mkdirSync(r.workspace.unix, { recursive: true });
    mkdirSync(r.outside.unix, { recursive: true });
  }
  const data = { unix: join(host, 'data'), win: `${roots.z.win}\\data` };
  mkdirSync(data.unix);
  const sandbox = {
    prefix,
    roots,
    data,
    auditPath: join(data.unix, 'audit.log'),
    remove() {
      rmSync(host, { recursive: true, force: true });
      rmSync(cUnix, { recursive: true, force: true });
    },
  };
  const config = {
    strict_whitelist_mode: true,
    file_tools_enabled: true,
    terminal_tools_enabled: true,
    high_risk_tools_enabled: false,
    workspace_whitelist: [roots.c.workspace.win, roots.z.workspace.win],
    workspace_confirmed: true,
    dangerous_command_blocking: true,
    secret_path: randomBytes(24).toString('hex'),
    ...overrides(sandbox),
  };
  // Written before the program starts: it re-reads the file only every few seconds.
  writeFileSync(join(data.unix, 'config.json'), JSON.stringify(config, null, 2), { mode: 0o600 });
  sandbox.config = config;
  return sandbox;
}

// The environment of a Windows program started here: headless (no display
// variable) and quiet. locale is the host locale Wine takes its code pages from
// ("C": ANSI 1252, OEM 437).
function wineEnv({ locale = 'C', extra = {} } = {}) {
  return {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: process.env.HOME ?? '/root',
    WINEPREFIX: winePrefix(),
    WINEDEBUG: '-all',
    WINEDLLOVERRIDES: 'mscoree,mshtml=',
    LANG: locale,
    LC_ALL: locale,
    // The private display scripts/test-windows made, where windows and the
    // tray can be shown; without it Wine makes no windows at all.
    ...(process.env.DISPLAY ? { DISPLAY: process.env.DISPLAY } : {}),
    ...extra,
  };
}

// Runs a Windows program of the tests' own in the prefix to its end (at most
// `limit` ms) and gives its exit code and standard output.
export async function runWindowsProgram(path, args, limit) {
  const child = spawn('wine', [path, ...args], { env: wineEnv(), stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  child.stdout.setEncoding('utf8').on('data', (d) => (out += d));
  try {
    const code = await withTimeout(
      new Promise((resolve, reject) => child.once('exit', resolve).once('error', reject)),
      `${path} to finish`,
      limit + 15000,
    );
    return { code, out };
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
}

// Standard error of a program goes to a file in the data folder: the Wine
// helper processes that the first program of a prefix starts inherit it and
// keep a pipe open for seconds after the program has gone.
function stderrFile(sandbox) {
  return join(sandbox.data.unix, `stderr-${randomBytes(4).toString('hex')}.log`);
}

// Starts `wine vantry.exe -mode stdio` through the SDK's transport and connects
// an SDK client.
export async function startWineVantry(sandbox, { locale = 'C' } = {}) {
  const stderrPath = stderrFile(sandbox);
  const stderrFd = openSync(stderrPath, 'w');
  const stderr = () => readFileSync(stderrPath, 'utf8');
  const transport = new StdioClientTransport({
    command: 'wine',
    args: [windowsBinary(), '-mode', 'stdio'],
    env: wineEnv({ locale, extra: { HALVARD_DATA_DIR: sandbox.data.win } }),
    cwd: sandbox.roots.z.unix,
    stderr: stderrFd,
  });
  const client = new Client({ name: CLIENT_NAME, version: CLIENT_VERSION });
  try {
    await withTimeout(client.connect(transport), 'the MCP handshake with vantry.exe under Wine', START_MS);
  } catch (e) {
    await transport.close();
    closeSync(stderrFd);
    throw new Error(`${e.message}; stderr: ${stderr()}`);
  }
  closeSync(stderrFd); // the child has its own copy
  // The SDK drops its handle on the child when closing; keep one to read the exit
  // status afterwards.
  const child = transport._process;
  if (!child) throw new Error('the SDK transport has no child process after connect');
  const exited =
    child.exitCode !== null || child.signalCode !== null
      ? Promise.resolve({ code: child.exitCode, signal: child.signalCode })
      : new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return {
    client,
    child,
    exited,
    stderr,
    // One tool call, bounded like every other exchange.
    call(name, args = {}) {
      return client.callTool({ name, arguments: args }, undefined, { timeout: WAIT_MS });
    },
    async toolNames() {
      const { tools } = await client.listTools(undefined, { timeout: WAIT_MS });
      return tools.map((t) => t.name).sort();
    },
    // Ends the input the way a client does and says how the process ended. The
    // SDK's close (with its signals) only runs afterwards, to clean up: a
    // signal must not pass for an exit at end of input.
    async close() {
      child.stdin.end();
      let outcome;
      let note = '';
      try {
        outcome = await withTimeout(exited, 'vantry.exe to exit at end of input');
      } catch (e) {
        outcome = { code: null, signal: null };
        note = `${e.message}\n`;
      }
      await client.close();
      return { ...outcome, stderr: note + stderr() };
    },
  };
}

// One sandbox and one vantry.exe per group, as withVantry does for the native
// program: settings are read at start-up and a group's cases share a session.
export function withWineVantry(overrides, { locale } = {}) {
  const ctx = {};
  before(async () => {
    ctx.sandbox = makeWineSandbox(overrides);
    ctx.server = await startWineVantry(ctx.sandbox, { locale });
  });
  after(async () => {
    try {
      if (ctx.server) assertCleanExit(await ctx.server.close());
    } finally {
      ctx.sandbox?.remove();
    }
  });
  return ctx;
}

// Lines that Wine itself writes to a program's standard error, not the
// program's: once in about a hundred refused starts, "wine client error:<thread>:
// sendmsg: Socket operation on non-socket" as the process exited (a thread's
// message to wineserver over Wine's own socket, closed during the exit).
const WINE_OWN_LINE = /^wine( client error:[0-9a-f]+)?: /;

// Starts `wine vantry.exe args` (an HTTP run mode) as a program of
// desktop_helpers' launch: detached, its standard error in a file; lines()
// leaves out Wine's own lines. legacy: the fixed bearer is allowed, as the
// tests of the native program have it.
export function launchWineVantry(sandbox, args, { legacy = true } = {}) {
  const extra = { HALVARD_DATA_DIR: sandbox.data.win, ...(legacy ? { MCP_ALLOW_LEGACY_TOKEN: '1' } : {}) };
  const program = launchProgram('wine', [windowsBinary(), ...args], {
    env: wineEnv({ extra }),
    cwd: sandbox.roots.z.unix,
    stderrPath: stderrFile(sandbox),
  });
  const allLines = program.lines;
  program.lines = () => allLines().filter((line) => !WINE_OWN_LINE.test(line));
  return program;
}

const REQUEST_SCRIPT = fileURLToPath(new URL('./winhttp_request.js', import.meta.url));

// One request to 127.0.0.1:port made by a Windows program in the prefix (the
// script host with WinHTTP), with request()'s arguments and answer (header
// names in lower case). The control panel answers only its own user, and
// Wine's connection table names the owner of a connection only when that is a
// Windows process: for a host process it gives none (pid 0). The Host header is
// WinHTTP's own: 127.0.0.1:port.
export async function windowsRequest(port, { method = 'GET', path = '/', headers = {}, body } = {}) {
  const hex = (text) => (text ? Buffer.from(text, 'utf8').toString('hex') : '-');
  const headerLines = Object.entries(headers).map(([name, value]) => `${name}: ${value}`);
  const outPath = join(tmpdir(), `veldrin-winhttp-${randomBytes(6).toString('hex')}.json`);
  const outFd = openSync(outPath, 'w');
  let child;
  try {
    child = spawn(
      'wine',
      [
        'cscript',
        '//nologo',
        hostToWindows(REQUEST_SCRIPT),
        method,
        `http://127.0.0.1:${port}${path}`,
        hex(headerLines.join('\n')),
        hex(body),
      ],
      { env: wineEnv(), stdio: ['ignore', outFd, 'ignore'] },
    );
  } finally {
    closeSync(outFd);
  }
  const what = `${method} ${path} on port ${port} from a Windows program`;
  try {
    await withTimeout(new Promise((resolve, reject) => child.once('exit', resolve).once('error', reject)), what);
    const out = readFileSync(outPath, 'utf8').trim();
    let answer;
    try {
      answer = JSON.parse(out);
    } catch {
      throw new Error(`${what}: the script printed ${JSON.stringify(out)}`);
    }
    if (answer.error !== undefined) throw new Error(`${what}: ${answer.error}`);
    const parsed = {};
    for (const line of answer.headers.split(/\r?\n/)) {
      const at = line.indexOf(':');
      if (at <= 0 || line.startsWith('HTTP/')) continue;
      const name = line.slice(0, at).trim().toLowerCase();
      const value = line.slice(at + 1).trim();
      parsed[name] = parsed[name] === undefined ? value : `${parsed[name]}, ${value}`;
    }
    return { status: answer.status, headers: parsed, text: answer.text };
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    rmSync(outPath, { force: true });
  }
}

const WAIT_SCRIPT = fileURLToPath(new URL('./wait.js', import.meta.url));

// A command whose Windows program runs until it is ended (wait.js, see there
// why not ping): a loopback server here holds the program's request open
// without answering. pattern finds the program with pgrep, anyPattern also the
// cmd.exe that started it; close() ends the server.
export async function windowsWaiter() {
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('error', () => {}); // the program going away is the point
    socket.on('close', () => sockets.delete(socket));
  });
  await withTimeout(
    new Promise((resolve, reject) => server.once('error', reject).listen(0, '127.0.0.1', resolve)),
    'the waiting server to listen',
  );
  const { port } = server.address();
  const mark = randomBytes(6).toString('hex');
  const tail = `wait\\.js ${port} ${mark}`;
  return {
    command: `cscript //nologo ${hostToWindows(WAIT_SCRIPT)} ${port} ${mark}`,
    pattern: `^cscript //nologo .*${tail}$`,
    anyPattern: tail,
    async close() {
      for (const socket of sockets) socket.destroy();
      await withTimeout(new Promise((resolve) => server.close(resolve)), 'the waiting server to close');
    },
  };
}

// The pids that match pattern (pgrep), once there are any; null if none
// appear in time.
export async function runningPids(pattern) {
  return waitFor(
    () => {
      const found = pgrep(pattern);
      return found.length ? found : null;
    },
    { timeoutMs: SETTLE_MS },
  );
}

// Whether every one of pids has ended in time.
export async function allEnded(pids) {
  return waitFor(() => pids.every(processEnded), { timeoutMs: SETTLE_MS });
}
