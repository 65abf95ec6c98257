// Scratch data directories and vantry processes for the end-to-end tests. Each
// sandbox gets its own data directory, key folder, home and workspace, so a run
// never touches the owner's settings and runs cannot see each other's files.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { accessSync, constants, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export const CLIENT_NAME = 'veldrin-e2e';
export const CLIENT_VERSION = '0.0.1';

// The binary comes from CTest ($<TARGET_FILE:vantry>); without it the suite fails
// rather than passing with nothing run.
export function vantryBinary() {
  const bin = process.env.VANTRY_BINARY;
  if (!bin) throw new Error('VANTRY_BINARY is not set: run through ctest, or export the path of the built vantry');
  accessSync(bin, constants.X_OK);
  return bin;
}

// Makes the folders and writes config.json before vantry starts: the program
// re-reads the file only every few seconds, so a later edit would race the test.
export function makeSandbox(overrides = {}) {
  const root = mkdtempSync(join(tmpdir(), 'veldrin-e2e-'));
  const dirs = {
    root,
    data: join(root, 'data'),
    xdg: join(root, 'xdg'),
    home: join(root, 'home'),
    workspace: join(root, 'workspace'),
    outside: join(root, 'outside'),
  };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true });
  const config = {
    strict_whitelist_mode: true,
    file_tools_enabled: true,
    terminal_tools_enabled: true,
    high_risk_tools_enabled: false,
    workspace_whitelist: [dirs.workspace],
    workspace_confirmed: true,
    dangerous_command_blocking: true,
    secret_path: randomBytes(24).toString('hex'),
    ...overrides,
  };
  writeFileSync(join(dirs.data, 'config.json'), JSON.stringify(config, null, 2), { mode: 0o600 });
  return {
    ...dirs,
    config,
    auditPath: join(dirs.data, 'audit.log'),
    remove() {
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// Starts `vantry -mode stdio` through the SDK's transport with an environment
// that holds only what the program needs, and connects an SDK client to it.
export async function startVantry(sandbox, { clientName = CLIENT_NAME } = {}) {
  const transport = new StdioClientTransport({
    command: vantryBinary(),
    args: ['-mode', 'stdio'],
    env: {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: sandbox.home,
      HALVARD_DATA_DIR: sandbox.data,
      XDG_CONFIG_HOME: sandbox.xdg,
      XDG_DATA_HOME: join(sandbox.home, '.local', 'share'),
    },
    cwd: sandbox.root,
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (chunk) => {
    stderr += chunk.toString();
  });
  const client = new Client({ name: clientName, version: CLIENT_VERSION });
  await client.connect(transport);
  // The SDK drops its handle on the child when closing; keep one to read the exit
  // status afterwards.
  const child = transport._process;
  if (!child) throw new Error('the SDK transport has no child process after connect');
  return {
    client,
    transport,
    child,
    stderr: () => stderr,
    // Ends the session the way a client does (end of input, SIGTERM only as the
    // SDK's fallback) and says how the process ended.
    async close() {
      await client.close();
      return { code: child.exitCode, signal: child.signalCode, stderr };
    },
  };
}

// The text of a tool result's single text block.
export function textOf(result) {
  const blocks = result.content ?? [];
  if (blocks.length !== 1 || blocks[0].type !== 'text') {
    throw new Error(`expected one text block, got ${JSON.stringify(result.content)}`);
  }
  return blocks[0].text;
}

export function readAudit(sandbox) {
  let text;
  try {
    text = readFileSync(sandbox.auditPath, 'utf8');
  } catch (e) {
    if (e.code === 'ENOENT') return [];
    throw e;
  }
  return text
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map((l) => JSON.parse(l));
}

// Pids whose full command line matches pattern (pgrep's extended regex).
export function pgrep(pattern) {
  try {
    return execFileSync('pgrep', ['-f', pattern], { encoding: 'utf8' })
      .split('\n')
      .filter(Boolean)
      .map(Number)
      .filter((pid) => pid !== process.pid);
  } catch (e) {
    if (e.status === 1) return []; // pgrep: nothing matched
    throw e;
  }
}

// A process that has ended: gone from /proc, or a zombie waiting for its reaper.
export function processEnded(pid) {
  let stat;
  try {
    stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return true;
  }
  const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
  return state === 'Z' || state === 'X';
}

// Polls check every intervalMs until it returns a truthy value or timeoutMs runs out.
export async function waitFor(check, { timeoutMs, intervalMs = 50 }) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() >= deadline) return value;
    await delay(intervalMs);
  }
}

// One sandbox and one vantry per group: settings are read at start-up, and a
// group's cases share the process the way one client session would.
export function withVantry(configOverrides) {
  const ctx = {};
  before(async () => {
    ctx.sandbox = makeSandbox(configOverrides);
    ctx.server = await startVantry(ctx.sandbox);
    ctx.client = ctx.server.client;
  });
  after(async () => {
    try {
      if (ctx.server) {
        // A clean exit at the end of each session also catches what the sanitizer
        // builds report only when the process ends.
        const { code, signal, stderr } = await ctx.server.close();
        assert.deepEqual({ code, signal }, { code: 0, signal: null }, stderr);
        assert.doesNotMatch(stderr, /AddressSanitizer|LeakSanitizer|runtime error/);
      }
    } finally {
      ctx.sandbox?.remove();
    }
  });
  return ctx;
}
