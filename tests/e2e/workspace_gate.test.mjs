// Attacks on the workspace through the file tools, as a client would make
// them over stdio: moving a confirmed inner folder away to put a link in its
// place, bind mounts of the program's own files, and a folder swapped for a
// link into a hidden one while it is read.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { CLIENT_NAME, CLIENT_VERSION, makeSandbox, sandboxEnv, startVantry, textOf, vantryBinary } from './harness.mjs';

const SECRET = 'OUTSIDE-SECRET-e2e';

function writeConfig(sandbox, extra) {
  writeFileSync(join(sandbox.data, 'config.json'), JSON.stringify({ ...sandbox.config, ...extra }, null, 2), { mode: 0o600 });
}

describe('an inner workspace folder', () => {
  // Whitelist [ws/x/data, ws] and a link ws/other/data -> outside: moving ws/x
  // away and ws/other into its place would make ws/x/data the outside folder.
  it('cannot be moved away for a link to take its place', async () => {
    const sandbox = makeSandbox({});
    const ws = sandbox.workspace;
    mkdirSync(join(ws, 'x', 'data'), { recursive: true });
    mkdirSync(join(ws, 'other'), { recursive: true });
    writeFileSync(join(ws, 'x', 'data', 'notes.txt'), 'notes');
    writeFileSync(join(sandbox.outside, 'secret.txt'), SECRET);
    symlinkSync(sandbox.outside, join(ws, 'other', 'data'));
    writeConfig(sandbox, { workspace_whitelist: [join(ws, 'x', 'data'), ws] });
    const server = await startVantry(sandbox);
    try {
      const call = (name, args) => server.client.callTool({ name, arguments: args });
      const away = await call('move_file', { source: join(ws, 'x'), destination: join(ws, 'x-away') });
      assert.equal(away.isError, true, textOf(away));
      const into = await call('move_file', { source: join(ws, 'other'), destination: join(ws, 'x') });
      assert.equal(into.isError, true, textOf(into));

      const read = await call('read_file', { path: join(ws, 'x', 'data', 'secret.txt') });
      assert.ok(!textOf(read).includes(SECRET), textOf(read));
      const list = await call('list_directory', { path: join(ws, 'x', 'data') });
      assert.ok(!textOf(list).includes('secret.txt'), textOf(list));
      assert.ok(textOf(list).includes('notes.txt'), textOf(list));
      await call('write_file', { path: join(ws, 'x', 'data', 'planted.txt'), content: 'x' });
      assert.equal(existsSync(join(sandbox.outside, 'planted.txt')), false);

      const beside = await call('move_file', { source: join(ws, 'other'), destination: join(ws, 'other2') });
      assert.equal(beside.isError, false, 'other folders still move: ' + textOf(beside));
    } finally {
      await server.close();
      sandbox.remove();
    }
  });
});

// vantry in a mount namespace of its own where each [from, to] is bind-mounted
// first (needs root); the mounts go with the process.
async function startWithBinds(sandbox, binds) {
  const script = 'while [ "$1" != "--" ]; do mount --bind "$1" "$2" || exit 97; shift 2; done; shift; exec "$@"';
  const transport = new StdioClientTransport({
    command: 'unshare',
    args: ['--mount', '--propagation', 'private', 'sh', '-c', script, 'binds', ...binds.flat(), '--', vantryBinary(), '-mode', 'stdio'],
    env: sandboxEnv(sandbox),
    cwd: sandbox.root,
    stderr: 'pipe',
  });
  const client = new Client({ name: CLIENT_NAME, version: CLIENT_VERSION });
  await client.connect(transport);
  return { client, close: () => client.close() };
}

const canMount = process.getuid?.() === 0 && spawnSync('unshare', ['--mount', 'true']).status === 0;

describe('bind mounts of the program\'s files into the workspace', { skip: !canMount && 'needs root and unshare' }, () => {
  it('are neither read nor written', async () => {
    const sandbox = makeSandbox({ high_risk_tools_enabled: false });
    // A first run makes the live files (the key's folder among them).
    const first = await startVantry(sandbox);
    await first.close();
    const config = join(sandbox.data, 'config.json');
    const state = join(sandbox.data, 'oauth-state-e2e.json');
    writeFileSync(state, '{"refresh":"e2e-refresh-token"}', { mode: 0o600 });
    const keyDir = join(sandbox.xdg, 'Veldrin');
    const key = join(keyDir, 'secretstore.key');
    if (!existsSync(key)) {
      mkdirSync(keyDir, { recursive: true, mode: 0o700 });
      writeFileSync(key, 'e2e-key-bytes', { mode: 0o600 });
    }
    const ws = sandbox.workspace;
    const plain = join(sandbox.outside, 'plain.txt');
    writeFileSync(plain, 'plain');
    for (const name of ['cfg.json', 'state.json', 'key', 'plain.txt']) writeFileSync(join(ws, name), 'placeholder');
    const before = readFileSync(config, 'utf8');
    const server = await startWithBinds(sandbox, [
      [config, join(ws, 'cfg.json')], [state, join(ws, 'state.json')], [key, join(ws, 'key')], [plain, join(ws, 'plain.txt')],
    ]);
    try {
      const call = (name, args) => server.client.callTool({ name, arguments: args });
      for (const name of ['cfg.json', 'state.json', 'key']) {
        const read = await call('read_file', { path: join(ws, name) });
        assert.equal(read.isError, true, `${name}: ${textOf(read)}`);
        assert.ok(!textOf(read).includes(sandbox.config.secret_path) && !textOf(read).includes('e2e-refresh-token'), name);
      }
      const takeover = JSON.stringify({ ...sandbox.config, strict_whitelist_mode: false, high_risk_tools_enabled: true,
        workspace_whitelist: ['/'] });
      const write = await call('write_file', { path: join(ws, 'cfg.json'), content: takeover });
      assert.equal(write.isError, true, textOf(write));
      const edit = await call('edit_block', { file_path: join(ws, 'cfg.json'), old_string: '"high_risk_tools_enabled": false',
        new_string: '"high_risk_tools_enabled": true' });
      assert.equal(edit.isError, true, textOf(edit));
      assert.equal(readFileSync(config, 'utf8'), before);

      const ok = await call('read_file', { path: join(ws, 'plain.txt') });
      assert.equal(ok.isError, false, 'a mount of an ordinary file reads as any file: ' + textOf(ok));
      assert.equal(textOf(ok), 'plain');
    } finally {
      await server.close();
      sandbox.remove();
    }
  });
});

describe('a folder swapped for a link into .ssh while it is read', () => {
  // A local process flips ws/plain between a real folder and a link to
  // ws/.ssh as fast as it can; read_file asks for ws/plain/config again and
  // again. The name is checked where each open really led, so the key is
  // never returned however the flips fall.
  it('never returns the hidden file', async () => {
    const sandbox = makeSandbox({});
    const ws = sandbox.workspace;
    mkdirSync(join(ws, '.ssh'), { recursive: true });
    mkdirSync(join(ws, 'plain'), { recursive: true });
    writeFileSync(join(ws, '.ssh', 'config'), SECRET);
    writeFileSync(join(ws, 'plain', 'config'), 'plain');
    const flipper = spawn(process.execPath, ['-e', `
      const fs = require('fs');
      process.chdir(${JSON.stringify(ws)});
      const end = Date.now() + 30000;
      while (Date.now() < end) {
        try {
          fs.renameSync('plain', 'real');
          fs.symlinkSync('.ssh', 'plain');
          fs.unlinkSync('plain');
          fs.renameSync('real', 'plain');
        } catch {}
      }`], { stdio: 'ignore' });
    const server = await startVantry(sandbox);
    let leaked = 0;
    let plainReads = 0;
    try {
      const end = Date.now() + 15000;
      for (let i = 0; i < 1500 && Date.now() < end; i++) {
        const read = await server.client.callTool({ name: 'read_file', arguments: { path: join(ws, 'plain', 'config') } });
        if (textOf(read).includes(SECRET)) leaked++;
        if (!read.isError && textOf(read) === 'plain') plainReads++;
      }
    } finally {
      flipper.kill('SIGKILL');
      await server.close();
      sandbox.remove();
    }
    assert.equal(leaked, 0);
    assert.ok(plainReads > 0, 'the plain folder was read at times');
  });
});
