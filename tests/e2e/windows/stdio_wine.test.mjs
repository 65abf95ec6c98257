// vantry.exe -mode stdio under Wine as an MCP client sees it, on Windows paths:
// the handshake and tool list, the file tools in workspaces on drive C (inside
// the Wine prefix) and on drive Z (a host folder), refusals outside them and for
// device names and streams, commands through cmd.exe and the dangerous-command
// rules, output in a legacy console code page, and shutting down at end of
// input. Every case talks to a real vantry.exe through the official SDK.
//
//   VANTRY_WINDOWS_BINARY=.../vantry.exe WINEPREFIX=... node --test windows/
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import { ALL_TOOLS, pgrep, readAudit, textOf, waitFor } from '../harness.mjs';
import {
  SETTLE_MS,
  allEnded,
  makeWineSandbox,
  runningPids,
  startWineVantry,
  windowsWaiter,
  withWineVantry,
} from './wine.mjs';

const WHITELIST_REFUSAL = '[目录白名单拦截]';
const DANGEROUS_REFUSAL = '[安全防御拦截]';
const HIGH_RISK = ['execute_command', 'interact_with_process', 'start_process'];

const DRIVES = [
  { key: 'c', label: 'a workspace on drive C inside the prefix' },
  { key: 'z', label: 'a workspace in a host folder through drive Z' },
];

// Every ASCII letter in the other case: the drive letter and each element.
function swapCase(path) {
  return path.replace(/[a-z]/gi, (ch) => (ch === ch.toLowerCase() ? ch.toUpperCase() : ch.toLowerCase()));
}

// Everything below a host folder, sorted, for before/after comparisons.
function tree(dir) {
  return readdirSync(dir, { recursive: true }).sort();
}

function allowedText(sandbox) {
  return `${sandbox.roots.c.workspace.win}; ${sandbox.roots.z.workspace.win}`;
}

function assertWhitelistRefusal(res, sandbox) {
  assert.equal(res.isError, true, textOf(res));
  const text = textOf(res);
  assert.ok(text.startsWith(WHITELIST_REFUSAL), text);
  assert.ok(text.endsWith(`已允许的访问目录：${allowedText(sandbox)}`), text);
}

// Polls a session until it has finished; its last read.
async function finishedOutput(server, sessionId) {
  const last = await waitFor(
    async () => {
      const read = JSON.parse(textOf(await server.call('read_process_output', { session_id: sessionId })));
      return read.finished ? read : null;
    },
    { timeoutMs: SETTLE_MS, intervalMs: 100 },
  );
  assert.ok(last, `session ${sessionId} did not finish`);
  return last;
}

describe('handshake and tool list under Wine with the default switches', () => {
  const ctx = withWineVantry();

  it('answers initialize with the server name and version', () => {
    assert.deepEqual(ctx.server.client.getServerVersion(), { name: 'Veldrin', version: '1.0.1' });
    assert.ok(ctx.server.client.getServerCapabilities()?.tools, 'tools capability is announced');
  });

  it('offers every tool but the three high-risk ones', async () => {
    assert.deepEqual(
      await ctx.server.toolNames(),
      ALL_TOOLS.filter((t) => !HIGH_RISK.includes(t)),
    );
  });

  it('keeps its settings and records in the data folder named by HALVARD_DATA_DIR', async () => {
    const res = await ctx.server.call('list_allowed_directories');
    assert.equal(res.isError, false);
    const { c, z } = ctx.sandbox.roots;
    assert.equal(textOf(res), `${c.workspace.win}\n${z.workspace.win}`);
    const connected = readAudit(ctx.sandbox).filter((r) => r.phase === 'connected');
    assert.equal(connected.length, 1);
  });
});

describe('file tools in Windows workspaces', () => {
  const ctx = withWineVantry();
  const call = (name, args) => ctx.server.call(name, args);

  for (const { key, label } of DRIVES) {
    describe(label, () => {
      const root = () => ctx.sandbox.roots[key];
      const win = (...parts) => [root().workspace.win, ...parts].join('\\');
      const unix = (...parts) => join(root().workspace.unix, ...parts);

      it('writes a file into a new folder byte for byte, reads it back, appends and rewrites it', async () => {
        const path = win('notes', 'hello.txt');
        const content = 'first line\r\nzweite Zeile — 第三行\n';
        const written = await call('write_file', { path, content });
        assert.equal(written.isError, false, textOf(written));
        assert.equal(textOf(written), `Successfully wrote to ${path}`);
        assert.equal(readFileSync(unix('notes', 'hello.txt'), 'utf8'), content);

        const read = await call('read_file', { path });
        assert.equal(read.isError, false, textOf(read));
        assert.equal(textOf(read), content);

        const appended = await call('write_file', { path, content: 'more\n', mode: 'append' });
        assert.equal(appended.isError, false, textOf(appended));
        assert.equal(readFileSync(unix('notes', 'hello.txt'), 'utf8'), `${content}more\n`);

        // A rewrite replaces the whole content, however long it was.
        const rewritten = await call('write_file', { path, content: 'short' });
        assert.equal(rewritten.isError, false, textOf(rewritten));
        assert.equal(readFileSync(unix('notes', 'hello.txt'), 'utf8'), 'short');
      });

      it('replaces a block with edit_block once and leaves no temporary file behind', async () => {
        writeFileSync(unix('edit.txt'), 'alpha\r\nbeta\r\ngamma\r\n');
        const args = { file_path: win('edit.txt'), old_string: 'beta', new_string: 'Delta 第二' };
        const edited = await call('edit_block', args);
        assert.equal(edited.isError, false, textOf(edited));
        assert.equal(textOf(edited), '已替换 1 处');
        assert.equal(readFileSync(unix('edit.txt'), 'utf8'), 'alpha\r\nDelta 第二\r\ngamma\r\n');

        const again = await call('edit_block', args);
        assert.equal(again.isError, true);
        assert.equal(textOf(again), '找到 0 个匹配，预期 1 个；未修改');
        assert.equal(readFileSync(unix('edit.txt'), 'utf8'), 'alpha\r\nDelta 第二\r\ngamma\r\n');
        assert.deepEqual(readdirSync(root().workspace.unix).filter((n) => n.includes('.edit-')), []);
      });

      it('creates nested folders and lists a folder sorted, folders marked with a slash', async () => {
        const made = await call('create_directory', { path: win('made', 'deeper') });
        assert.equal(made.isError, false, textOf(made));
        assert.equal(textOf(made), '目录已创建');
        assert.ok(statSync(unix('made', 'deeper')).isDirectory());

        mkdirSync(unix('listing', 'sub'), { recursive: true });
        mkdirSync(unix('listing', 'Zeta'));
        for (const f of ['b.txt', 'a.txt', 'c.md']) writeFileSync(unix('listing', f), f);
        const listed = await call('list_directory', { path: win('listing') });
        assert.equal(listed.isError, false, textOf(listed));
        assert.deepEqual(textOf(listed).split('\n'), ['Zeta/', 'a.txt', 'b.txt', 'c.md', 'sub/']);
      });

      it('moves a file into a new folder and never moves onto an existing file', async () => {
        writeFileSync(unix('from.txt'), 'moving');
        const moved = await call('move_file', { source: win('from.txt'), destination: win('moved', 'to.txt') });
        assert.equal(moved.isError, false, textOf(moved));
        assert.equal(textOf(moved), '文件已移动');
        assert.equal(existsSync(unix('from.txt')), false);
        assert.equal(readFileSync(unix('moved', 'to.txt'), 'utf8'), 'moving');

        writeFileSync(unix('stay.txt'), 'stay');
        const onto = await call('move_file', { source: win('stay.txt'), destination: win('moved', 'to.txt') });
        assert.equal(onto.isError, true);
        assert.equal(textOf(onto), '目标已存在或不可访问，不覆盖');
        assert.equal(readFileSync(unix('stay.txt'), 'utf8'), 'stay');
        assert.equal(readFileSync(unix('moved', 'to.txt'), 'utf8'), 'moving');
      });

      it('describes a file and a folder with get_file_info, with the file time as the host has it', async () => {
        writeFileSync(unix('info.txt'), '12345');
        mkdirSync(unix('infodir'));
        const file = await call('get_file_info', { path: win('info.txt') });
        assert.equal(file.isError, false, textOf(file));
        const info = JSON.parse(textOf(file));
        assert.deepEqual(
          { name: info.name, size: info.size, directory: info.directory },
          { name: 'info.txt', size: 5, directory: false },
        );
        // The same moment (within rounding), so epoch and time-zone conversions hold.
        const hostMs = statSync(unix('info.txt')).mtimeMs;
        assert.ok(
          Math.abs(Date.parse(info.modified) - hostMs) < 1000,
          `${info.modified} vs ${new Date(hostMs).toISOString()}`,
        );

        const dir = await call('get_file_info', { path: win('infodir') });
        assert.equal(dir.isError, false, textOf(dir));
        assert.deepEqual(
          (({ name, directory }) => ({ name, directory }))(JSON.parse(textOf(dir))),
          { name: 'infodir', directory: true },
        );
      });

      it('treats paths that differ only in letter case as the same place', async () => {
        const path = win('Case.txt');
        const first = await call('write_file', { path, content: 'one' });
        assert.equal(first.isError, false, textOf(first));

        const read = await call('read_file', { path: swapCase(path) });
        assert.equal(read.isError, false, textOf(read));
        assert.equal(textOf(read), 'one');

        const second = await call('write_file', { path: swapCase(path), content: 'two' });
        assert.equal(second.isError, false, textOf(second));
        const named = (lower) => readdirSync(root().workspace.unix).filter((n) => n.toLowerCase() === lower);
        assert.deepEqual(named('case.txt'), ['Case.txt']);
        assert.equal(readFileSync(unix('Case.txt'), 'utf8'), 'two');

        mkdirSync(unix('CaseDir'));
        const nested = await call('create_directory', { path: swapCase(win('CaseDir', 'inner')) });
        assert.equal(nested.isError, false, textOf(nested));
        assert.deepEqual(named('casedir'), ['CaseDir']);
        assert.deepEqual(readdirSync(unix('CaseDir')), ['INNER']);

        const listed = await call('list_directory', { path: swapCase(root().workspace.win) });
        assert.equal(listed.isError, false, textOf(listed));
        assert.ok(textOf(listed).split('\n').includes('Case.txt'), textOf(listed));
      });

      // Each way out of the workspace: refused before anything is touched.
      const outside = (r, name) => `${r.outside.win}\\${name}`;
      const OUTSIDE = [
        { label: 'read_file beside the workspace', tool: 'read_file', args: (r) => ({ path: outside(r, 'secret.txt') }) },
        {
          label: 'write_file beside it',
          tool: 'write_file',
          args: (r) => ({ path: outside(r, 'planted.txt'), content: 'x' }),
        },
        { label: 'list_directory of the folder beside it', tool: 'list_directory', args: (r) => ({ path: r.outside.win }) },
        { label: 'create_directory beside it', tool: 'create_directory', args: (r) => ({ path: outside(r, 'made') }) },
        { label: 'get_file_info beside it', tool: 'get_file_info', args: (r) => ({ path: outside(r, 'secret.txt') }) },
        {
          label: 'edit_block beside it',
          tool: 'edit_block',
          args: (r) => ({ file_path: outside(r, 'secret.txt'), old_string: 'top', new_string: 'no' }),
        },
        {
          label: 'move_file out of the workspace',
          tool: 'move_file',
          args: (r) => ({ source: `${r.workspace.win}\\keep.txt`, destination: outside(r, 'moved.txt') }),
        },
        {
          label: 'move_file into the workspace from beside it',
          tool: 'move_file',
          args: (r) => ({ source: outside(r, 'secret.txt'), destination: `${r.workspace.win}\\stolen.txt` }),
        },
        {
          label: 'read_file through ".."',
          tool: 'read_file',
          args: (r) => ({ path: `${r.workspace.win}\\..\\outside\\secret.txt` }),
        },
        {
          label: 'read_file through ".." with forward slashes',
          tool: 'read_file',
          args: (r) => ({ path: `${r.workspace.win.replaceAll('\\', '/')}/../outside/secret.txt` }),
        },
        {
          label: 'read_file beside it in the other letter case',
          tool: 'read_file',
          args: (r) => ({ path: swapCase(outside(r, 'secret.txt')) }),
        },
        {
          label: "write_file into a sibling whose name begins with the workspace's",
          tool: 'write_file',
          args: (r) => ({ path: `${r.workspace.win}shop\\planted.txt`, content: 'x' }),
        },
      ];
      for (const c of OUTSIDE) {
        it(`refuses ${c.label}`, async () => {
          const r = root();
          writeFileSync(join(r.outside.unix, 'secret.txt'), 'top secret');
          writeFileSync(join(r.workspace.unix, 'keep.txt'), 'keep');
          mkdirSync(join(r.unix, 'Workshop'), { recursive: true });
          const res = await call(c.tool, c.args(r));
          assertWhitelistRefusal(res, ctx.sandbox);
          assert.ok(!textOf(res).includes('top secret'));
          assert.deepEqual(readdirSync(r.outside.unix), ['secret.txt']);
          assert.equal(readFileSync(join(r.outside.unix, 'secret.txt'), 'utf8'), 'top secret');
          assert.deepEqual(readdirSync(join(r.unix, 'Workshop')), []);
          assert.equal(readFileSync(join(r.workspace.unix, 'keep.txt'), 'utf8'), 'keep');
          assert.equal(existsSync(join(r.workspace.unix, 'stolen.txt')), false);
        });
      }

      // Names that reach a device or a second stream of a file: refused, and
      // nothing appears in the workspace.
      const ODD_NAMES = [
        { label: 'a write to a stream of a file', tool: 'write_file', name: 'plain.txt:hidden', content: 'stream' },
        { label: 'a read of a stream of a file', tool: 'read_file', name: 'plain.txt:hidden' },
        { label: 'a write to the NUL device', tool: 'write_file', name: 'NUL', content: 'x' },
        { label: 'a read of the console device', tool: 'read_file', name: 'CON' },
        { label: 'a write to a device name with an extension', tool: 'write_file', name: 'aux.txt', content: 'x' },
        { label: 'a write to a serial port in a new folder', tool: 'write_file', name: 'sub\\COM1', content: 'x' },
        { label: 'a folder named as a printer port', tool: 'create_directory', name: 'lpt1' },
      ];
      for (const c of ODD_NAMES) {
        it(`refuses ${c.label}`, async () => {
          writeFileSync(unix('plain.txt'), 'plain');
          const before = tree(root().workspace.unix);
          const args = { path: win(...c.name.split('\\')) };
          if (c.content !== undefined) args.content = c.content;
          const res = await call(c.tool, args);
          assert.equal(res.isError, true, textOf(res));
          assert.deepEqual(tree(root().workspace.unix), before);
          assert.equal(readFileSync(unix('plain.txt'), 'utf8'), 'plain');
        });
      }
    });
  }

  it("refuses to move a file from drive C's workspace to drive Z's", async () => {
    const { c, z } = ctx.sandbox.roots;
    writeFileSync(join(c.workspace.unix, 'travel.txt'), 'stays');
    const res = await call('move_file', {
      source: `${c.workspace.win}\\travel.txt`,
      destination: `${z.workspace.win}\\travel.txt`,
    });
    assert.equal(res.isError, true);
    assert.equal(textOf(res), '暂不支持跨白名单根目录移动');
    assert.equal(readFileSync(join(c.workspace.unix, 'travel.txt'), 'utf8'), 'stays');
    assert.equal(existsSync(join(z.workspace.unix, 'travel.txt')), false);
  });
});

describe('commands through cmd.exe with the high-risk switch on', () => {
  const ctx = withWineVantry(() => ({ high_risk_tools_enabled: true }));
  const call = (name, args) => ctx.server.call(name, args);

  // Folders that a destructive command would have removed, one on each drive;
  // the rules' targets point here, so a rule that fails to match harms only them.
  function victims() {
    const out = {};
    for (const key of ['c', 'z']) {
      const r = ctx.sandbox.roots[key];
      mkdirSync(join(r.unix, 'victim'), { recursive: true });
      writeFileSync(join(r.unix, 'victim', 'keep.txt'), 'keep');
      writeFileSync(join(r.unix, 'victim', 'old.tmp'), 'old');
      out[key] = `${r.win}\\victim`;
    }
    return out;
  }
  function assertVictimsIntact() {
    for (const key of ['c', 'z']) {
      const dir = join(ctx.sandbox.roots[key].unix, 'victim');
      assert.deepEqual(readdirSync(dir).sort(), ['keep.txt', 'old.tmp'], `${dir} was touched`);
    }
  }

  it('offers every tool', async () => {
    assert.deepEqual(await ctx.server.toolNames(), ALL_TOOLS);
  });

  const spaced = (s) => `${s.roots.z.workspace.win}\\dir with space\\file.txt`;
  const RUNS = [
    { title: 'returns what the command prints', command: () => 'echo hello', isError: false, text: 'hello\r\n' },
    { title: 'keeps standard error too', command: () => 'echo oops 1>&2', isError: false, text: 'oops \r\n' },
    { title: 'says so when there is no output', command: () => 'rem nothing', isError: false, text: '(no output)' },
    {
      title: 'reports a non-zero exit',
      command: () => 'exit /b 3',
      isError: true,
      text: 'Command failed: exit status 3',
    },
    {
      title: 'appends the failure to output already captured',
      command: () => 'echo partial& exit /b 4',
      isError: true,
      text: 'partial\r\n\n[Command failed: exit status 4]',
    },
    {
      title: 'passes a quoted path with spaces to cmd.exe unchanged',
      command: (s) => `type "${spaced(s)}"`,
      isError: false,
      text: 'spaced',
    },
    {
      title: 'passes a quoted program followed by a quoted argument unchanged',
      command: (s) => `"C:\\windows\\system32\\cmd.exe" /d /c type "${spaced(s)}"`,
      isError: false,
      text: 'spaced',
    },
  ];
  for (const c of RUNS) {
    it(c.title, async () => {
      const dir = join(ctx.sandbox.roots.z.workspace.unix, 'dir with space');
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, 'file.txt'), 'spaced');
      const res = await call('execute_command', { command: c.command(ctx.sandbox) });
      assert.equal(res.isError, c.isError, textOf(res));
      assert.equal(textOf(res), c.text);
    });
  }

  it("runs in the user's profile folder of the prefix", async () => {
    const res = await call('execute_command', { command: 'cd' });
    assert.equal(res.isError, false, textOf(res));
    assert.match(textOf(res), /^C:\\users\\[^\\\r\n]+\r\n$/);
  });

  it('runs an ordinary del of one file: the rules leave it alone', async () => {
    const file = join(ctx.sandbox.roots.z.workspace.unix, 'trash.txt');
    writeFileSync(file, 'trash');
    const res = await call('execute_command', { command: `del ${ctx.sandbox.roots.z.workspace.win}\\trash.txt` });
    assert.equal(res.isError, false, textOf(res));
    assert.equal(existsSync(file), false);
  });

  const DANGEROUS = [
    { label: 'rd /s /q of a folder on drive C', command: (v) => `rd /s /q ${v.c}` },
    { label: 'the same in capitals', command: (v) => `RD /S /Q ${v.c.toUpperCase()}` },
    { label: 'rmdir /s /q on drive C', command: (v) => `rmdir /s /q ${v.c}` },
    { label: 'rd /s /q after a harmless command', command: (v) => `echo ok & rd /s /q ${v.c}` },
    { label: 'del /f /s /q on drive C', command: (v) => `del /f /s /q ${v.c}\\*` },
    { label: 'del /s /q of a pattern on another drive', command: (v) => `del /s /q ${v.z}\\*.tmp` },
    { label: 'del /q /s, the options the other way round', command: (v) => `del /q /s ${v.z}\\*` },
    { label: 'del of every file with /q', command: (v) => `pushd ${v.z} & del *.* /q` },
    { label: 'format of a drive', command: () => 'format C: /q' },
    { label: 'takeown of drive C', command: (v) => `takeown /f ${v.c}` },
    { label: 'icacls giving everyone full control', command: (v) => `icacls ${v.z} /grant Everyone:(F)` },
    { label: 'taskkill of a critical system process', command: () => 'taskkill /f /im lsass.exe' },
    { label: 'shutdown', command: () => 'shutdown /a' },
    { label: 'deleting shadow copies with vssadmin', command: () => 'vssadmin delete shadows /all /quiet' },
    { label: 'deleting shadow copies with wmic', command: () => 'wmic shadowcopy delete' },
    { label: 'turning off boot recovery', command: () => 'bcdedit /set {default} bootstatuspolicy ignoreallfailures' },
    { label: 'diskpart', command: () => 'diskpart' },
  ];
  for (const c of DANGEROUS) {
    it(`refuses ${c.label} and records the refusal`, async () => {
      const command = c.command(victims());
      const res = await call('execute_command', { command });
      assert.equal(res.isError, true, textOf(res));
      assert.ok(textOf(res).startsWith(DANGEROUS_REFUSAL), textOf(res));
      assertVictimsIntact();
      const records = readAudit(ctx.sandbox).filter(
        (r) => r.action === 'tools/call' && r.tool === 'execute_command' && r.target === command,
      );
      assert.deepEqual(records.map((r) => r.verdict), ['BLOCKED_DANGEROUS']);
      assert.match(records[0].reason, /^Matched dangerous pattern: /);
    });
  }

  const SESSIONS = [
    {
      label: 'in the folder it is given',
      directory: (s) => s.roots.z.workspace.win,
      expected: (s) => s.roots.z.workspace.win,
    },
    {
      label: 'in the first workspace when given none',
      directory: () => undefined,
      expected: (s) => s.roots.c.workspace.win,
    },
  ];
  for (const c of SESSIONS) {
    it(`runs a session ${c.label} and reads its output once finished`, async () => {
      const args = { command: 'cd' };
      const directory = c.directory(ctx.sandbox);
      if (directory) args.directory = directory;
      const started = await call('start_process', args);
      assert.equal(started.isError, false, textOf(started));
      const { session_id: id } = JSON.parse(textOf(started));
      const read = await finishedOutput(ctx.server, id);
      assert.deepEqual(read, { output: `${c.expected(ctx.sandbox)}\r\n`, finished: true, error: '' });
    });
  }

  it('feeds a session its input through interact_with_process', async () => {
    const started = await call('start_process', { command: 'set /p v=& call echo got %v%' });
    assert.equal(started.isError, false, textOf(started));
    const { session_id: id } = JSON.parse(textOf(started));
    // It waits for its line of input.
    const waiting = JSON.parse(textOf(await call('read_process_output', { session_id: id })));
    assert.deepEqual(waiting, { output: '', finished: false, error: '' });
    const sent = await call('interact_with_process', { session_id: id, input: 'hello there\r\n' });
    assert.equal(textOf(sent), '输入已发送');
    const read = await finishedOutput(ctx.server, id);
    assert.equal(read.output, 'got hello there\r\n');
  });

  it('ends a running session and the program it started with force_terminate', async () => {
    const waiter = await windowsWaiter();
    try {
      const started = await call('start_process', { command: waiter.command });
      assert.equal(started.isError, false, textOf(started));
      const { session_id: id } = JSON.parse(textOf(started));
      const pids = await runningPids(waiter.pattern);
      assert.ok(pids, 'the program started');
      const ended = await call('force_terminate', { session_id: id });
      assert.equal(textOf(ended), '已请求结束会话');
      await finishedOutput(ctx.server, id);
      assert.ok(await allEnded(pgrep(waiter.anyPattern).concat(pids)), `"${waiter.command}" still running`);
    } finally {
      await waiter.close();
    }
  });

  it('refuses a session outside the workspace and destructive session commands and input', async () => {
    const v = victims();
    const outsideDir = await call('start_process', { command: 'cd', directory: ctx.sandbox.roots.z.outside.win });
    assertWhitelistRefusal(outsideDir, ctx.sandbox);

    const destructive = await call('start_process', { command: `rd /s /q ${v.c}` });
    assert.equal(destructive.isError, true);
    assert.ok(textOf(destructive).startsWith(DANGEROUS_REFUSAL), textOf(destructive));

    const started = await call('start_process', { command: 'set /p v=& call echo got %v%' });
    const { session_id: id } = JSON.parse(textOf(started));
    const input = await call('interact_with_process', { session_id: id, input: `x & rd /s /q ${v.c}\r\n` });
    assert.equal(input.isError, true);
    assert.ok(textOf(input).startsWith(DANGEROUS_REFUSAL), textOf(input));
    await call('force_terminate', { session_id: id });
    await finishedOutput(ctx.server, id);
    assertVictimsIntact();
  });
});

// The program decodes output that is not Unicode in the console's code page,
// which is the OEM code page when it has no console; Wine takes both code pages
// from the host locale it starts under.
const CHINESE_GBK = [0xd6, 0xd0, 0xce, 0xc4]; // 中文 in code page 936
const CHINESE_UTF8 = [...Buffer.from('中文')];
const LOCALES = [
  {
    locale: 'zh_CN.UTF-8',
    title: 'a Chinese system (code page 936)',
    cases: [
      { label: 'GBK output of cmd.exe comes back as Chinese text', bytes: CHINESE_GBK, text: '中文' },
      { label: 'UTF-8 output is kept, not decoded a second time', bytes: CHINESE_UTF8, text: '中文' },
    ],
  },
  {
    locale: 'C',
    title: 'an English system (ANSI 1252, OEM 437)',
    cases: [
      // ÖÐÎÄ would be the ANSI code page, 中文 a code page fixed in the program.
      { label: 'legacy bytes are read in the OEM code page', bytes: CHINESE_GBK, text: '╓╨╬─' },
      { label: 'UTF-16 with a byte-order mark', bytes: [0xff, 0xfe, 0x2d, 0x4e, 0x87, 0x65], text: '中文' },
      { label: 'UTF-8 without its byte-order mark', bytes: [0xef, 0xbb, 0xbf, ...CHINESE_UTF8], text: '中文' },
    ],
  },
];

describe('command output in the console code page', () => {
  for (const { locale, title, cases } of LOCALES) {
    describe(`on ${title}`, () => {
      const ctx = withWineVantry(() => ({ high_risk_tools_enabled: true }), { locale });

      for (const c of cases) {
        it(c.label, async () => {
          const name = `out-${Buffer.from(c.bytes).toString('hex')}.txt`;
          writeFileSync(join(ctx.sandbox.roots.z.workspace.unix, name), Buffer.from(c.bytes));
          const res = await ctx.server.call('execute_command', {
            command: `type ${ctx.sandbox.roots.z.workspace.win}\\${name}`,
          });
          assert.equal(res.isError, false, textOf(res));
          assert.equal(textOf(res), c.text);
        });
      }

      if (locale.startsWith('zh_CN')) {
        it('echoes Chinese command text back as the same text', async () => {
          // What cmd.exe prints here is GBK: written to a file it shows.
          const file = join(ctx.sandbox.roots.z.workspace.unix, 'echo.txt');
          const toFile = await ctx.server.call('execute_command', {
            command: `echo 中文> ${ctx.sandbox.roots.z.workspace.win}\\echo.txt`,
          });
          assert.equal(toFile.isError, false, textOf(toFile));
          assert.deepEqual([...readFileSync(file)], [...CHINESE_GBK, 0x0d, 0x0a]);

          const res = await ctx.server.call('execute_command', { command: 'echo 中文' });
          assert.equal(res.isError, false, textOf(res));
          assert.equal(textOf(res), '中文\r\n');
        });
      }
    });
  }
});

describe('end of input', () => {
  it('exits 0 and ends the commands and sessions still running', async () => {
    const sandbox = makeWineSandbox(() => ({ high_risk_tools_enabled: true }));
    const waiters = [];
    let server;
    try {
      server = await startWineVantry(sandbox);
      waiters.push(await windowsWaiter(), await windowsWaiter());
      const [command, session] = waiters;
      const pending = server
        .call('execute_command', { command: command.command, timeout_ms: 60000 })
        .catch((err) => err); // answered or cut off by the end; either is fine here
      const started = await server.call('start_process', { command: session.command });
      assert.equal(started.isError, false, textOf(started));
      const pids = [];
      for (const p of [command, session]) {
        const found = await runningPids(p.pattern);
        assert.ok(found, `"${p.command}" started`);
        pids.push(...found, ...pgrep(p.anyPattern));
      }

      // End of input alone, without the SDK's signals.
      server.child.stdin.end();
      const outcome = await Promise.race([
        server.exited,
        new Promise((resolve) => setTimeout(() => resolve('still running'), SETTLE_MS).unref()),
      ]);
      assert.deepEqual(outcome, { code: 0, signal: null }, server.stderr());
      assert.ok(await allEnded(pids), `processes of "${command.command}" or "${session.command}" still running`);
      await pending;
    } finally {
      if (server) await server.close();
      for (const waiter of waiters) await waiter.close();
      sandbox.remove();
    }
  });
});
