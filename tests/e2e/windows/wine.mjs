// vantry.exe under Wine for the end-to-end tests: scratch folders on both sides
// of the Wine prefix (on drive C inside it, and on the host through drive Z,
// which Wine maps to the host's root), each with a Windows name, and the
// program started through the SDK's stdio transport.
//
// Wine sets USERPROFILE and LOCALAPPDATA itself from the prefix, whatever the
// host environment says, so each sandbox hands the program its data folder
// through HALVARD_DATA_DIR, which Wine passes through unchanged.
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
import { tmpdir } from 'node:os';
import { join, resolve, sep } from 'node:path';
import { after, before } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { assertCleanExit, CLIENT_NAME, CLIENT_VERSION, requiredBinary, WAIT_MS, withTimeout } from '../harness.mjs';

// Wine starts more slowly than a native program: the first exchange gets longer.
export const START_MS = 60000;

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

// Starts `wine vantry.exe -mode stdio` through the SDK's transport, headless and
// quiet, and connects an SDK client. locale is the host locale Wine takes its
// code pages from ("C": ANSI 1252, OEM 437).
//
// Standard error goes to a file: the Wine helper processes that the first
// program of a prefix starts inherit it and keep a pipe open for seconds after
// vantry.exe has gone.
export async function startWineVantry(sandbox, { locale = 'C' } = {}) {
  const stderrPath = join(sandbox.data.unix, `stderr-${randomBytes(4).toString('hex')}.log`);
  const stderrFd = openSync(stderrPath, 'w');
  const stderr = () => readFileSync(stderrPath, 'utf8');
  const transport = new StdioClientTransport({
    command: 'wine',
    args: [windowsBinary(), '-mode', 'stdio'],
    env: {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: process.env.HOME ?? '/root',
      WINEPREFIX: sandbox.prefix,
      WINEDEBUG: '-all',
      WINEDLLOVERRIDES: 'mscoree,mshtml=',
      LANG: locale,
      LC_ALL: locale,
      HALVARD_DATA_DIR: sandbox.data.win,
    },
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
