// vantry -mode stdio as an MCP client sees it: the handshake, which tools are
// offered under which switches, the file tools inside and outside the confirmed
// workspace, execute_command, the activity records, and shutting down at end of
// input. Every case talks to a real vantry process through the official SDK.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { describe, it } from 'node:test';
import { setTimeout as delay } from 'node:timers/promises';

import { McpError } from '@modelcontextprotocol/sdk/types.js';

import {
  ALL_TOOLS,
  assertCleanExit,
  CLIENT_NAME,
  makeSandbox,
  pgrep,
  processEnded,
  readAudit,
  sandboxEnv,
  startVantry,
  textOf,
  vantryBinary,
  waitFor,
  withVantry,
} from './harness.mjs';

const WORKSPACE_NOT_SET =
  '请先在本机控制面板中选择并确认工作目录。仅完成客户端授权（OAuth）不会开放任何文件或终端访问权限。';
const WHITELIST_REFUSAL = '[目录白名单拦截]';
const DANGEROUS_REFUSAL = '[安全防御拦截]';


async function toolNames(client) {
  const { tools } = await client.listTools();
  return tools.map((t) => t.name).sort();
}

describe('handshake and tool list with the default switches', () => {
  const ctx = withVantry({});

  it('answers initialize with the server name and version', () => {
    assert.deepEqual(ctx.client.getServerVersion(), { name: 'Veldrin', version: '1.0.1' });
    assert.ok(ctx.client.getServerCapabilities()?.tools, 'tools capability is announced');
  });

  it('offers exactly the file tools, the session tools and the two settings views, without the high-risk ones', async () => {
    assert.deepEqual(await toolNames(ctx.client), [
      'create_directory',
      'edit_block',
      'force_terminate',
      'get_config',
      'get_file_info',
      'list_allowed_directories',
      'list_directory',
      'list_sessions',
      'move_file',
      'read_file',
      'read_multiple_files',
      'read_process_output',
      'start_search',
      'write_file',
    ]);
  });

  it('annotates read_file and leaves get_config without annotations', async () => {
    const { tools } = await ctx.client.listTools();
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    assert.deepEqual(byName.read_file.annotations, {
      readOnlyHint: true,
      destructiveHint: false,
      openWorldHint: true,
    });
    assert.equal(byName.get_config.annotations, undefined);
  });

  it('treats a hidden tool as unknown: a protocol error, not a tool result', async () => {
    await assert.rejects(
      ctx.client.callTool({ name: 'execute_command', arguments: { command: 'echo should-not-run' } }),
      (err) => {
        assert.ok(err instanceof McpError, `expected McpError, got ${err?.constructor?.name}`);
        assert.equal(err.code, -32602);
        assert.match(err.message, /Unknown tool/);
        return true;
      },
    );
  });

  it('reports the confirmed workspace and the switches through the settings views', async () => {
    const dirs = await ctx.client.callTool({ name: 'list_allowed_directories', arguments: {} });
    assert.equal(dirs.isError, false);
    assert.equal(textOf(dirs), ctx.sandbox.workspace);

    const cfg = await ctx.client.callTool({ name: 'get_config', arguments: {} });
    assert.equal(cfg.isError, false);
    const text = textOf(cfg);
    assert.match(text, /^strict_whitelist_mode=true$/m);
    assert.match(text, /^high_risk_tools_enabled=false$/m);
    assert.ok(text.includes(ctx.sandbox.workspace), text);
    assert.ok(!text.includes(ctx.sandbox.config.secret_path), 'the secret path stays out of the view');
  });
});

describe('file tools in a confirmed workspace', () => {
  const ctx = withVantry({});

  it('writes a file, creating its folder, and reads the same bytes back', async () => {
    const path = join(ctx.sandbox.workspace, 'notes', 'hello.txt');
    const content = 'first line\nzweite Zeile — 第三行\n';
    const written = await ctx.client.callTool({ name: 'write_file', arguments: { path, content } });
    assert.equal(written.isError, false, textOf(written));
    assert.equal(textOf(written), `Successfully wrote to ${path}`);
    assert.equal(readFileSync(path, 'utf8'), content);

    const read = await ctx.client.callTool({ name: 'read_file', arguments: { path } });
    assert.equal(read.isError, false);
    assert.equal(textOf(read), content);
  });

  it('appends in append mode and rejects an unknown mode', async () => {
    const path = join(ctx.sandbox.workspace, 'log.txt');
    writeFileSync(path, 'a\n');
    const appended = await ctx.client.callTool({
      name: 'write_file',
      arguments: { path, content: 'b\n', mode: 'append' },
    });
    assert.equal(appended.isError, false, textOf(appended));
    assert.equal(readFileSync(path, 'utf8'), 'a\nb\n');

    const bad = await ctx.client.callTool({ name: 'write_file', arguments: { path, content: 'c', mode: 'truncate' } });
    assert.equal(bad.isError, true);
    assert.equal(readFileSync(path, 'utf8'), 'a\nb\n', 'a refused write leaves the file alone');
  });

  // Other programs' credential files, shell histories and .env backups are
  // refused like .ssh, though they sit in the confirmed workspace.
  it('refuses credential files, histories and .env backups in the workspace', async () => {
    const names = ['.git-credentials', '.netrc', '.pgpass', '.npmrc', '.pypirc', '.python_history', 'fish_history',
      '.env~', '.env.swp', join('.docker', 'config.json'), join('.config', 'gh', 'hosts.yml')];
    for (const name of names) {
      const path = join(ctx.sandbox.workspace, 'secrets', name);
      mkdirSync(dirname(path), { recursive: true });
      writeFileSync(path, 'token=e2e-secret\n');
      const read = await ctx.client.callTool({ name: 'read_file', arguments: { path } });
      assert.equal(read.isError, true, `${name}: ${textOf(read)}`);
      assert.ok(textOf(read).startsWith(WHITELIST_REFUSAL), `${name}: ${textOf(read)}`);
      assert.ok(!textOf(read).includes('e2e-secret'), name);
    }
    const plain = join(ctx.sandbox.workspace, 'secrets', 'hosts.yml');
    writeFileSync(plain, 'a: b\n');
    const read = await ctx.client.callTool({ name: 'read_file', arguments: { path: plain } });
    assert.equal(read.isError, false, textOf(read));
  });

  // A program file that is set-user-id loses the bit whichever tool writes
  // it, directly or through a link (running as root, the kernel would let the
  // bit stay; as any other user it drops it itself).
  it('drops set-user-id and set-group-id on every write', async () => {
    const dir = join(ctx.sandbox.workspace, 'suid');
    mkdirSync(dir, { recursive: true });
    const target = join(dir, 'tool.sh');
    const link = join(dir, 'tool-link.sh');
    writeFileSync(target, '#!/bin/sh\necho one\n');
    symlinkSync('tool.sh', link);
    const calls = [
      { name: 'write_file', arguments: { path: target, content: '#!/bin/sh\necho two\n' } },
      { name: 'write_file', arguments: { path: link, content: '#!/bin/sh\necho three\n' } },
      { name: 'write_file', arguments: { path: link, content: 'echo four\n', mode: 'append' } },
      { name: 'edit_block', arguments: { file_path: link, old_string: 'four', new_string: 'five' } },
      { name: 'edit_block', arguments: { file_path: target, old_string: 'five', new_string: 'six' } },
    ];
    for (const call of calls) {
      chmodSync(target, 0o6755);
      const res = await ctx.client.callTool(call);
      assert.equal(res.isError, false, `${call.name} ${JSON.stringify(call.arguments)}: ${textOf(res)}`);
      assert.equal(statSync(target).mode & 0o7777, 0o755, `${call.name} ${call.arguments.path ?? call.arguments.file_path}`);
    }
    assert.match(readFileSync(target, 'utf8'), /six/);
  });

  it('lists a folder sorted, marking sub-folders with a slash', async () => {
    const dir = join(ctx.sandbox.workspace, 'listing');
    mkdirSync(join(dir, 'sub'), { recursive: true });
    mkdirSync(join(dir, 'Zeta'));
    for (const f of ['b.txt', 'a.txt', 'c.md']) writeFileSync(join(dir, f), f);
    const listed = await ctx.client.callTool({ name: 'list_directory', arguments: { path: dir } });
    assert.equal(listed.isError, false, textOf(listed));
    assert.deepEqual(textOf(listed).split('\n'), ['Zeta/', 'a.txt', 'b.txt', 'c.md', 'sub/']);
  });

  // The one-megabyte limits, on both sides of the boundary.
  const MiB = 1024 * 1024;
  for (const { size, ok } of [
    { size: MiB, ok: true },
    { size: MiB + 1, ok: false },
  ]) {
    it(`${ok ? 'reads' : 'refuses to read'} a file of ${size} bytes`, async () => {
      const path = join(ctx.sandbox.workspace, `big-${size}.txt`);
      writeFileSync(path, 'x'.repeat(size));
      const res = await ctx.client.callTool({ name: 'read_file', arguments: { path } });
      assert.equal(res.isError, !ok);
      if (ok) assert.equal(textOf(res).length, size);
      else assert.equal(textOf(res), '文件超过 1MB，请使用搜索或分段读取工具。');
    });
  }

  it('refuses to write more than one megabyte in one call', async () => {
    const path = join(ctx.sandbox.workspace, 'too-big.txt');
    const res = await ctx.client.callTool({
      name: 'write_file',
      arguments: { path, content: 'x'.repeat(MiB + 1) },
    });
    assert.equal(res.isError, true);
    assert.equal(textOf(res), '单次写入内容不能超过 1MB');
    assert.equal(existsSync(path), false);
  });

  it('does not follow a link inside the workspace to a file outside it', async () => {
    writeFileSync(join(ctx.sandbox.outside, 'linked-secret.txt'), 'linked secret');
    const link = join(ctx.sandbox.workspace, 'escape-link');
    symlinkSync(join(ctx.sandbox.outside, 'linked-secret.txt'), link);
    const read = await ctx.client.callTool({ name: 'read_file', arguments: { path: link } });
    assert.equal(read.isError, true);
    assert.ok(!textOf(read).includes('linked secret'), textOf(read));

    const write = await ctx.client.callTool({ name: 'write_file', arguments: { path: link, content: 'overwritten' } });
    assert.equal(write.isError, true);
    assert.equal(readFileSync(join(ctx.sandbox.outside, 'linked-secret.txt'), 'utf8'), 'linked secret');
  });

  it('reports a missing file as an error result', async () => {
    const res = await ctx.client.callTool({
      name: 'read_file',
      arguments: { path: join(ctx.sandbox.workspace, 'no-such-file.txt') },
    });
    assert.equal(res.isError, true);
  });

  // Each tool on a path outside the workspace: refused before anything is touched.
  const outsideCases = [
    { label: 'read_file', tool: 'read_file', target: (s) => join(s.outside, 'secret.txt'), args: {} },
    { label: 'write_file', tool: 'write_file', target: (s) => join(s.outside, 'planted.txt'), args: { content: 'x' } },
    { label: 'list_directory', tool: 'list_directory', target: (s) => s.outside, args: {} },
    // ".." must be resolved before the decision, not after.
    {
      label: 'read_file through ".."',
      tool: 'read_file',
      target: (s) => `${s.workspace}/../outside/secret.txt`,
      args: {},
    },
  ];
  for (const { label, tool, target, args } of outsideCases) {
    it(`refuses ${label} outside the workspace`, async () => {
      const s = ctx.sandbox;
      writeFileSync(join(s.outside, 'secret.txt'), 'top secret');
      const path = target(s);
      const res = await ctx.client.callTool({ name: tool, arguments: { path, ...args } });
      assert.equal(res.isError, true);
      const text = textOf(res);
      assert.ok(text.startsWith(WHITELIST_REFUSAL), text);
      assert.ok(!text.includes('top secret'));
      assert.ok(text.includes(s.workspace), 'the refusal names the allowed directory');
      assert.equal(existsSync(join(s.outside, 'planted.txt')), false);
    });
  }

  it('records each call as a started/finished activity pair under the client name', async () => {
    const path = join(ctx.sandbox.workspace, 'audited.txt');
    writeFileSync(path, 'audit me');
    const ok = await ctx.client.callTool({ name: 'read_file', arguments: { path } });
    assert.equal(ok.isError, false);
    const refused = await ctx.client.callTool({
      name: 'read_file',
      arguments: { path: join(ctx.sandbox.outside, 'audited.txt') },
    });
    assert.equal(refused.isError, true);

    const activity = readAudit(ctx.sandbox).filter((r) => r.action === 'activity' && r.tool === 'read_file');
    const pairFor = (target) => {
      const started = activity.filter((r) => r.phase === 'started' && r.target === `path=${target}`);
      assert.equal(started.length, 1, `one started record for ${target}`);
      const finished = activity.filter((r) => r.phase === 'finished' && r.operation_id === started[0].operation_id);
      assert.equal(finished.length, 1, `one finished record for ${target}`);
      return [started[0], finished[0]];
    };

    const [start, finish] = pairFor(path);
    assert.match(start.operation_id, /^[A-Z2-7]{26}$/);
    assert.equal(start.client_name, CLIENT_NAME);
    assert.equal(finish.client_name, CLIENT_NAME);
    assert.equal(start.verdict, 'RUNNING');
    assert.equal(finish.verdict, 'SUCCESS');
    assert.equal(finish.started_at, start.started_at);

    const [, refusedFinish] = pairFor(join(ctx.sandbox.outside, 'audited.txt'));
    assert.equal(refusedFinish.verdict, 'ERROR');
    assert.notEqual(refusedFinish.operation_id, start.operation_id);

    const connected = readAudit(ctx.sandbox).filter((r) => r.phase === 'connected');
    assert.equal(connected.length, 1);
    assert.equal(connected[0].client_name, CLIENT_NAME);
  });
});

describe('workspace file tools through the SDK', () => {
  const ctx = withVantry({});

  it('edits a file with edit_block, reads the change back and finds it with start_search', async () => {
    const dir = join(ctx.sandbox.workspace, 'project');
    const path = join(dir, 'main.txt');
    mkdirSync(dir);
    writeFileSync(path, 'alpha\nbeta\ngamma\n');

    const edited = await ctx.client.callTool({
      name: 'edit_block',
      arguments: { file_path: path, old_string: 'beta', new_string: 'Delta Zeile' },
    });
    assert.equal(edited.isError, false, textOf(edited));
    assert.equal(textOf(edited), '已替换 1 处');

    const read = await ctx.client.callTool({ name: 'read_file', arguments: { path } });
    assert.equal(read.isError, false, textOf(read));
    assert.equal(textOf(read), 'alpha\nDelta Zeile\ngamma\n');

    const found = await ctx.client.callTool({
      name: 'start_search',
      arguments: { path: ctx.sandbox.workspace, pattern: 'DELTA zeile' },
    });
    assert.equal(found.isError, false, textOf(found));
    assert.deepEqual(JSON.parse(textOf(found)), {
      results: [{ path, line: 2, text: 'Delta Zeile' }],
      truncated: false,
      visited: 3,
    });

    // A second identical edit finds nothing to replace and changes nothing.
    const again = await ctx.client.callTool({
      name: 'edit_block',
      arguments: { file_path: path, old_string: 'beta', new_string: 'Delta Zeile' },
    });
    assert.equal(again.isError, true);
    assert.equal(textOf(again), '找到 0 个匹配，预期 1 个；未修改');
    assert.equal(readFileSync(path, 'utf8'), 'alpha\nDelta Zeile\ngamma\n');

    const calls = readAudit(ctx.sandbox).filter((r) => r.action === 'tools/call');
    assert.deepEqual(
      calls.map((r) => [r.tool, r.verdict]),
      [
        ['edit_block', 'ALLOWED'],
        ['read_file', 'ALLOWED'],
        ['start_search', 'ALLOWED'],
        ['edit_block', 'ERROR'],
      ],
    );
  });
});

describe('a workspace that is set but not confirmed', () => {
  const ctx = withVantry({ workspace_confirmed: false, high_risk_tools_enabled: true });

  const cases = [
    { name: 'read_file', args: (s) => ({ path: join(s.workspace, 'a.txt') }) },
    { name: 'write_file', args: (s) => ({ path: join(s.workspace, 'new.txt'), content: 'x' }) },
    { name: 'list_directory', args: (s) => ({ path: s.workspace }) },
    { name: 'execute_command', args: () => ({ command: 'echo should-not-run' }) },
  ];
  for (const c of cases) {
    it(`answers ${c.name} with the workspace-not-set error`, async () => {
      writeFileSync(join(ctx.sandbox.workspace, 'a.txt'), 'a');
      const res = await ctx.client.callTool({ name: c.name, arguments: c.args(ctx.sandbox) });
      assert.equal(res.isError, true);
      assert.equal(textOf(res), WORKSPACE_NOT_SET);
      assert.equal(existsSync(join(ctx.sandbox.workspace, 'new.txt')), false);
    });
  }

  it('lists no allowed directory', async () => {
    const res = await ctx.client.callTool({ name: 'list_allowed_directories', arguments: {} });
    assert.equal(res.isError, false);
    assert.equal(textOf(res), '');
  });
});

describe('execute_command with the high-risk switch on', () => {
  const ctx = withVantry({ high_risk_tools_enabled: true });

  it('is offered alongside the file tools', async () => {
    assert.deepEqual(await toolNames(ctx.client), ALL_TOOLS);
  });

  const cases = [
    { title: 'returns standard output', command: 'echo hi', isError: false, text: 'hi\n' },
    { title: 'says so when there is no output', command: 'true', isError: false, text: '(no output)' },
    { title: 'keeps standard error too', command: 'echo oops >&2', isError: false, text: 'oops\n' },
    {
      title: 'reports a non-zero exit',
      command: 'exit 3',
      isError: true,
      text: 'Command failed: exit status 3',
    },
    {
      title: 'appends the failure to output already captured',
      command: 'echo partial; exit 4',
      isError: true,
      text: 'partial\n\n[Command failed: exit status 4]',
    },
    {
      title: 'cuts long output at 8000 bytes',
      command: "head -c 10000 /dev/zero | tr '\\0' a",
      isError: false,
      text: 'a'.repeat(8000),
    },
    { title: 'refuses a destructive command', command: 'rm -rf /', isError: true, startsWith: DANGEROUS_REFUSAL },
  ];
  for (const c of cases) {
    it(`${c.title} (${c.command})`, async () => {
      const res = await ctx.client.callTool({ name: 'execute_command', arguments: { command: c.command } });
      assert.equal(res.isError, c.isError, textOf(res));
      if (c.text !== undefined) assert.equal(textOf(res), c.text);
      if (c.startsWith !== undefined) assert.ok(textOf(res).startsWith(c.startsWith), textOf(res));
    });
  }

  // Everyday spellings of the same mistakes, each behind "false &&" so that
  // nothing would happen were one let through.
  it('refuses everyday spellings of destructive commands', async () => {
    const spellings = ['rm -fr *', 'rm -r -f *', 'rm --force --recursive *', 'rm -rf -- *', 'rm -rf ./*', '"rm" -rf *',
      'find . -delete', 'dd of=/dev/vda', 'dd if=x of=/dev/mapper/vg0-root', 'chmod 0777 /', 'chmod -R a+rwx /',
      'kill -9 -1'];
    for (const spelling of spellings) {
      const command = `false && ${spelling}`;
      const res = await ctx.client.callTool({ name: 'execute_command', arguments: { command } });
      assert.equal(res.isError, true, `${command}: ${textOf(res)}`);
      assert.ok(textOf(res).startsWith(DANGEROUS_REFUSAL), `${command}: ${textOf(res)}`);
    }
    const res = await ctx.client.callTool({ name: 'execute_command', arguments: { command: 'false && rm -r -f build/; echo ok' } });
    assert.equal(textOf(res), 'ok\n');
  });

  it('masks a password given to curl in the audit log, keeping the user', async () => {
    const command = 'false && curl -u admin:e2e-S3cret https://example.invalid/; echo masked-marker';
    const res = await ctx.client.callTool({ name: 'execute_command', arguments: { command } });
    assert.equal(textOf(res), 'masked-marker\n');
    const records = readAudit(ctx.sandbox).filter((r) => r.tool === 'execute_command' && r.target?.includes('masked-marker'));
    assert.ok(records.length >= 1, 'the call is audited');
    for (const r of records) {
      assert.ok(!JSON.stringify(r).includes('e2e-S3cret'), JSON.stringify(r));
      assert.ok(r.target.includes('curl -u admin:[已隐藏]'), r.target);
    }
  });

  it('runs in the home folder', async () => {
    const res = await ctx.client.callTool({ name: 'execute_command', arguments: { command: 'pwd' } });
    assert.equal(res.isError, false);
    assert.equal(textOf(res), `${ctx.sandbox.home}\n`);
  });

  it('records a refused destructive command in the audit log', async () => {
    const command = 'rm -rf / # audit-marker';
    const res = await ctx.client.callTool({ name: 'execute_command', arguments: { command } });
    assert.equal(res.isError, true);
    const blocked = readAudit(ctx.sandbox).filter(
      (r) => r.action === 'tools/call' && r.tool === 'execute_command' && r.target === command,
    );
    assert.equal(blocked.length, 1);
    assert.equal(blocked[0].verdict, 'BLOCKED_DANGEROUS');
  });

  it('raises a time-out below one second to one second and kills the command', async () => {
    const started = Date.now();
    const res = await ctx.client.callTool({
      name: 'execute_command',
      arguments: { command: 'sleep 3', timeout_ms: 10 },
    });
    const elapsed = Date.now() - started;
    assert.equal(res.isError, true);
    assert.match(textOf(res), /signal: killed/);
    // The clamp: 10 ms is raised to the one-second floor, so the kill cannot come
    // much earlier than that.
    assert.ok(elapsed >= 900, `ended after ${elapsed} ms, before the one-second floor`);
    // Hang guard only: sleep 3 must not run to its end.
    assert.ok(elapsed < 2500, `ended after ${elapsed} ms`);
  });
});

// A home-folder workspace holds the user's cache folder and in it the
// start-up lock: a client that replaced the lock file with a folder would make
// every later start fail, so the lock's folder is refused to every tool.
describe('a workspace that holds the start-up lock', () => {
  it('refuses to move, replace or write the lock and its folder', async () => {
    const sandbox = makeSandbox({});
    writeFileSync(
      join(sandbox.data, 'config.json'),
      JSON.stringify({ ...sandbox.config, workspace_whitelist: [sandbox.home] }, null, 2),
      { mode: 0o600 },
    );
    // As an earlier start of the desktop mode left them.
    const lockDir = join(sandbox.home, '.cache', 'Veldrin', 'startup');
    const lock = join(lockDir, 'desktop.lock');
    mkdirSync(lockDir, { recursive: true, mode: 0o700 });
    writeFileSync(lock, '');
    const server = await startVantry(sandbox);
    try {
      const calls = [
        { name: 'move_file', arguments: { source: lock, destination: join(sandbox.home, 'moved.lock') } },
        { name: 'move_file', arguments: { source: lockDir, destination: join(sandbox.home, 'moved') } },
        { name: 'move_file', arguments: { source: join(sandbox.home, '.cache', 'Veldrin'), destination: join(sandbox.home, 'moved') } },
        { name: 'write_file', arguments: { path: lock, content: 'x' } },
        { name: 'create_directory', arguments: { path: join(lockDir, 'desktop.lock.d') } },
      ];
      for (const call of calls) {
        const res = await server.client.callTool(call);
        assert.equal(res.isError, true, `${call.name} ${JSON.stringify(call.arguments)}: ${textOf(res)}`);
      }
      assert.ok(statSync(lock).isFile(), 'the lock is still a file');
      const other = join(sandbox.home, '.cache', 'other.txt');
      const res = await server.client.callTool({ name: 'write_file', arguments: { path: other, content: 'ok' } });
      assert.equal(res.isError, false, textOf(res));
    } finally {
      await server.close();
      sandbox.remove();
    }
  });
});

describe('requests written faster than they are served', () => {
  // Far more than the 100 that may wait for a worker, written in one go as a
  // pipelining client does: the program stops reading until there is room, so
  // every request is answered, none refused.
  it('answers every one of 3000 pipelined read_file calls with the file', async () => {
    const sandbox = makeSandbox();
    const file = join(sandbox.workspace, 'f.txt');
    const content = 'x'.repeat(4096);
    writeFileSync(file, content);
    const child = spawn(vantryBinary(), ['-mode', 'stdio'], {
      env: sandboxEnv(sandbox),
      cwd: sandbox.root,
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (c) => (stderr += c.toString()));
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    try {
      const total = 3000;
      const answers = new Map();
      let resolveAll;
      const all = new Promise((resolve) => (resolveAll = resolve));
      createInterface({ input: child.stdout }).on('line', (line) => {
        const msg = JSON.parse(line);
        if (msg.id === 0) return;
        assert.ok(!answers.has(msg.id), `id ${msg.id} answered twice`);
        answers.set(msg.id, msg);
        if (answers.size === total) resolveAll();
      });
      const lines = [
        { jsonrpc: '2.0', id: 0, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: CLIENT_NAME, version: '1' } } },
        { jsonrpc: '2.0', method: 'notifications/initialized' },
      ];
      for (let id = 1; id <= total; id++) {
        lines.push({ jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'read_file', arguments: { path: file } } });
      }
      child.stdin.write(lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
      let timer;
      await Promise.race([
        all,
        new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error(`${answers.size} of ${total} answered in 120 s; stderr: ${stderr}`)), 120000);
        }),
        exited.then((how) => {
          throw new Error(`vantry exited (${JSON.stringify(how)}) after ${answers.size} answers: ${stderr}`);
        }),
      ]).finally(() => clearTimeout(timer));
      const refused = [...answers.values()].filter((m) => m.error || m.result?.isError);
      assert.deepEqual(refused.slice(0, 3), [], `${refused.length} of ${total} not served`);
      for (const [id, msg] of answers) assert.equal(msg.result.content[0].text, content, `answer ${id}`);
      child.stdin.end();
      assert.deepEqual(await exited, { code: 0, signal: null }, stderr);
    } finally {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      sandbox.remove();
    }
  });
});

describe('end of input', () => {
  it('exits 0 at once and leaves no command running', async () => {
    const sandbox = makeSandbox({ high_risk_tools_enabled: true });
    const server = await startVantry(sandbox);
    try {
      // A marker no other process on the machine will carry.
      const marker = `sleep 31.${process.pid}${Math.floor(Math.random() * 1000)}`;
      const pending = server.client
        .callTool({ name: 'execute_command', arguments: { command: marker, timeout_ms: 60000 } })
        .catch((err) => err); // answered or cut off by the close; either is fine here
      const pattern = `^(/bin/sh -c )?${marker.replace('.', '\\.')}$`;
      const pids = await waitFor(
        () => {
          const found = pgrep(pattern);
          return found.length ? found : null;
        },
        { timeoutMs: 10000 },
      );
      assert.ok(pids && pids.length > 0, 'the command started');

      // End the input the way a stdio client does, without the SDK's SIGTERM
      // fallback: the program must stop on end of input alone.
      const exited = new Promise((resolve) => server.child.once('exit', (code, signal) => resolve({ code, signal })));
      const sentAt = Date.now();
      server.child.stdin.end();
      const outcome = await Promise.race([
        exited,
        new Promise((resolve) => setTimeout(() => resolve('still running'), 10000).unref()),
      ]);
      const elapsed = Date.now() - sentAt;
      assert.deepEqual(outcome, { code: 0, signal: null }, `after ${elapsed} ms; stderr: ${server.stderr()}`);

      const left = pids.filter((pid) => !processEnded(pid));
      assert.deepEqual(left, [], `processes of "${marker}" still running`);
      await pending;
    } finally {
      await server.close();
      sandbox.remove();
    }
  });
});

// The state letter of a process ('Z' for a zombie); '' once it is gone.
function processState(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
  } catch {
    return '';
  }
}

// The program's own children that have exited and were never reaped.
function zombieChildren(pid) {
  const zombies = [];
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return zombies;
  }
  for (const task of tasks) {
    let children = '';
    try {
      children = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8');
    } catch {
      continue;
    }
    for (const child of children.split(' ').filter(Boolean)) {
      if (processState(child) === 'Z') zombies.push(Number(child));
    }
  }
  return zombies;
}

// What a failing case leaves running under the pattern is stopped and killed,
// again and again until nothing is left (bounded), so nothing outlives the test.
async function endAll(pattern) {
  for (let round = 0; round < 300; round++) {
    const left = pgrep(pattern).filter((pid) => !processEnded(pid));
    if (left.length === 0) return;
    for (const signal of ['SIGSTOP', 'SIGKILL']) {
      for (const pid of left) {
        try {
          process.kill(pid, signal);
        } catch {
          // gone already
        }
      }
    }
    await delay(10);
  }
}

// Each process forks the next into a session of its own and exits after
// lingering; bounded in generations and in time.
const FORK_CHAIN = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../support/fork_chain.pl'));

// Both ways the program ends a tree: a cgroup of the command's own where the
// machine lets it make one, and stop sweeps (what machines without get).
const TREE_PATHS = [
  { name: 'in its own cgroup', env: {} },
  { name: 'by stop sweeps', env: { VELDRIN_NO_CGROUP: '1' } },
];

describe('process trees of commands', () => {
  it('reaps the orphans a command leaves as they exit, while it still runs', async () => {
    const sandbox = makeSandbox({ high_risk_tools_enabled: true });
    const server = await startVantry(sandbox);
    try {
      const made = join(sandbox.root, 'orphans-made');
      const command = `seq 3000 | while read i; do (true &); done; : > ${made}; sleep 6`;
      const pending = server.client.callTool({ name: 'execute_command', arguments: { command, timeout_ms: 60000 } });
      assert.ok(await waitFor(() => existsSync(made), { timeoutMs: 45000 }), 'the command never made its orphans');
      const left = await waitFor(() => (zombieChildren(server.child.pid).length === 0 ? [] : null), { timeoutMs: 4000 });
      assert.deepEqual(left ?? zombieChildren(server.child.pid).slice(0, 5), [], 'zombies left while the command runs');
      const res = await pending;
      assert.equal(res.isError, false, textOf(res));
      assertCleanExit(await server.close());
    } finally {
      await server.close().catch(() => {});
      sandbox.remove();
    }
  });

  for (const path of TREE_PATHS) {
    it(`force_terminate ends a fork-and-exit chain (${path.name})`, async () => {
      const sandbox = makeSandbox({ high_risk_tools_enabled: true });
      const script = join(sandbox.root, 'chain.pl');
      writeFileSync(script, FORK_CHAIN);
      const server = await startVantry(sandbox, { env: path.env });
      const running = () => pgrep(script).filter((pid) => !processEnded(pid));
      try {
        const started = await server.client.callTool({
          name: 'start_process',
          arguments: { command: `perl ${script} 0.05 >/dev/null 2>&1 & sleep 100`, timeout_ms: 120000 },
        });
        assert.equal(started.isError, false, textOf(started));
        const { session_id: sessionId } = JSON.parse(textOf(started));
        // In full swing: many members at once, each lingering.
        assert.ok(await waitFor(() => running().length >= 10, { timeoutMs: 30000 }), 'the chain never grew');

        const res = await server.client.callTool({ name: 'force_terminate', arguments: { session_id: sessionId } });
        assert.equal(textOf(res), '已请求结束会话');
        const gone = await waitFor(() => running().length === 0, { timeoutMs: 5000 });
        assert.ok(gone, `the chain runs on: ${running().length} members`);
        await delay(300);
        assert.deepEqual(running(), [], 'the chain went on after it was ended');
        assertCleanExit(await server.close());
      } finally {
        await server.close().catch(() => {});
        await endAll(script);
        sandbox.remove();
      }
    });

    it(`a later start ends what a command left running when it killed the program (${path.name})`, async () => {
      const sandbox = makeSandbox({ high_risk_tools_enabled: true });
      const [grouped, detached] = [join(sandbox.root, 'grouped'), join(sandbox.root, 'detached')];
      // Markers no other process on the machine carries.
      const [sleepA, sleepB] = [`31${process.pid}`, `32${process.pid}`];
      let pids = [];
      try {
        const first = await startVantry(sandbox, { env: path.env });
        const exited = new Promise((resolve) => first.child.once('exit', (code, signal) => resolve({ code, signal })));
        const command = `sleep ${sleepA} & echo $! > ${grouped}; setsid sleep ${sleepB} & echo $! > ${detached}; kill -9 $PPID`;
        await first.client.callTool({ name: 'execute_command', arguments: { command } }).catch((err) => err);
        assert.deepEqual(await exited, { code: null, signal: 'SIGKILL' });
        await first.close().catch(() => {});
        pids = [grouped, detached].map((f) => Number(readFileSync(f, 'utf8')));
        assert.deepEqual(pids.filter(processEnded), [], 'the command left nothing running: the case shows nothing');

        const second = await startVantry(sandbox, { env: path.env });
        try {
          assert.deepEqual(pids.filter((pid) => !processEnded(pid)), [], 'left running after a later start');
        } finally {
          assertCleanExit(await second.close());
        }
        // The dead run's record went with its processes, the clean run's at its end.
        assert.deepEqual(readdirSync(join(sandbox.data, 'trees')), []);
      } finally {
        for (const pid of pids) {
          try {
            if (!processEnded(pid)) process.kill(pid, 'SIGKILL');
          } catch {
            // gone already
          }
        }
        sandbox.remove();
      }
    });
  }
});
