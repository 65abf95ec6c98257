// vantry.exe in its HTTP run modes under Wine, as separate processes on
// loopback ports picked at run time: the MCP endpoint over streamable HTTP
// with the fixed bearer as a remote client meets it (the official SDK client;
// file tools in workspaces on drive C and drive Z, commands through cmd.exe,
// requests without the right bearer, a client that leaves mid-command), the
// control panel as the owner's Windows programs meet it (requests made by
// WinHTTP inside the prefix) and as a client whose owner cannot be told meets
// it, quitting from the panel, starts that may not take their ports, and
// desktop mode on a display of its own (the tray comes up; a failed start is
// shown in the message box). Taking over from a running instance is
// skipped: Wine cannot show it (see there).
//
//   VANTRY_WINDOWS_BINARY=.../vantry.exe WINEPREFIX=... node --test windows/http_wine.test.mjs
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  ALL_TOOLS,
  WAIT_MS,
  assertCleanExit,
  connectHttp,
  pgrep,
  postRpc,
  textOf,
  waitFor,
  withTimeout,
} from '../harness.mjs';
import {
  PREFIX,
  apiCall,
  assertPanelPage,
  canBind,
  freePorts,
  killLeftovers,
  mcpInitializeStatus,
  panelPage,
  quitThroughPanel,
  request,
} from '../desktop_helpers.mjs';
import {
  SETTLE_MS,
  START_MS,
  allEnded,
  launchWineVantry,
  makeWineSandbox,
  runWindowsProgram,
  runningPids,
  winePrefix,
  windowsRequest,
  windowsWaiter,
} from './wine.mjs';

const BEARER_CHALLENGE = 'Bearer realm="Veldrin"';
const WHITELIST_REFUSAL = '[目录白名单拦截]';

const DRIVES = [
  { key: 'c', label: 'a workspace on drive C inside the prefix' },
  { key: 'z', label: 'a workspace in a host folder through drive Z' },
];

const addressArgs = (panel, mcp) => [
  '-no-tunnel',
  '-addr',
  `127.0.0.1:${mcp}`,
  '-dashboard-addr',
  `127.0.0.1:${panel}`,
];

after(killLeftovers);

// Starts vantry.exe in mode on two free ports and waits until its panel and
// its connection service are up (the status route waits while the service
// starts). The panel is reached from a Windows program: see windowsRequest.
async function startServing(sandbox, mode, extraArgs = []) {
  const [panel, mcp] = await freePorts(2);
  const program = launchWineVantry(sandbox, ['-mode', mode, ...extraArgs, ...addressArgs(panel, mcp)]);
  await program.logged(`控制面板: http://127.0.0.1:${panel}`, START_MS);
  const page = await panelPage(panel, windowsRequest);
  assertPanelPage(page);
  const status = await apiCall(panel, page.token, 'GET', '/api/status', undefined, windowsRequest);
  assert.equal(status.status, 200, status.text);
  assert.equal(status.json.service.running, true, `${status.text}\n${program.stderr()}`);
  const secret = sandbox.config.secret_path;
  return { program, panel, mcp, page, token: page.token, secret, url: `http://127.0.0.1:${mcp}/${secret}` };
}

// The pid of the process whose cmd.exe ran the command, from the system's
// process list: wmic.exe's parent is that cmd.exe, and its parent the program.
async function commandParentPid(client) {
  const command = 'wmic process get name,parentprocessid,processid';
  const res = await client.callTool({ name: 'execute_command', arguments: { command } }, undefined, { timeout: WAIT_MS });
  assert.equal(res.isError, false, textOf(res));
  const [head, ...rows] = textOf(res).split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
  const columns = head.toLowerCase().split(/\s+/);
  const list = rows.map((row) => {
    const cells = row.split(/\s+/);
    const at = (name) => cells[columns.indexOf(name)];
    return { name: at('name').toLowerCase(), ppid: Number(at('parentprocessid')), pid: Number(at('processid')) };
  });
  const byPid = new Map(list.map((p) => [p.pid, p]));
  const parents = list
    .filter((p) => p.name === 'wmic.exe' && byPid.get(p.ppid)?.name === 'cmd.exe')
    .map((p) => byPid.get(p.ppid).ppid);
  assert.equal(parents.length, 1, textOf(res));
  assert.equal(byPid.get(parents[0])?.name, 'vantry.exe', textOf(res));
  return parents[0];
}

describe('http mode under Wine', { timeout: 300000 }, () => {
  const ctx = {};

  before(async () => {
    ctx.sandbox = makeWineSandbox(() => ({ high_risk_tools_enabled: true }));
    Object.assign(ctx, await startServing(ctx.sandbox, 'http'));
    ctx.auth = { Authorization: `Bearer ${ctx.secret}` };
    ctx.main = await connectHttp(ctx.url, { headers: ctx.auth });
    ctx.client = ctx.main.client;
  });

  after(async () => {
    try {
      await ctx.client?.close().catch(() => {});
      await killLeftovers();
    } finally {
      ctx.sandbox?.remove();
    }
  });

  const call = (name, args) => ctx.client.callTool({ name, arguments: args }, undefined, { timeout: WAIT_MS });

  describe('the control panel', () => {
    it("serves a Windows program of the owner, and takes the page's token on its API", async () => {
      const status = await apiCall(ctx.panel, ctx.token, 'GET', '/api/status', undefined, windowsRequest);
      assert.equal(status.status, 200, status.text);
      assert.equal(status.json.service.oauth_mode, 'bearer_only', status.text);
      assert.equal(status.json.service.local_url, ctx.url);
      const { c, z } = ctx.sandbox.roots;
      assert.deepEqual(status.json.config.workspace_whitelist, [c.workspace.win, z.workspace.win]);

      const logs = await apiCall(ctx.panel, ctx.token, 'GET', '/api/logs', undefined, windowsRequest);
      assert.equal(logs.status, 200, logs.text);
      const panelLine = `控制面板: http://127.0.0.1:${ctx.panel}`;
      assert.ok(logs.json.records.some((r) => r.message === panelLine), logs.text);

      // Refused by the token check, past the checks that set the common headers.
      const other = randomBytes(24).toString('hex');
      const almost = ctx.token.slice(0, -1) + (ctx.token.endsWith('0') ? '1' : '0');
      for (const token of [other, almost, '']) {
        const res = await apiCall(ctx.panel, token, 'GET', '/api/status', undefined, windowsRequest);
        assert.equal(res.status, 403, `token ${JSON.stringify(token)}: ${res.text}`);
        assert.equal(res.text, 'Forbidden\n');
        const policy = res.headers['content-security-policy'] ?? '';
        assert.ok(policy.includes(`'nonce-${ctx.token}'`), JSON.stringify(res.headers));
      }
    });

    it('names in its page the process that runs the tools', async () => {
      assert.equal(ctx.page.pid, await commandParentPid(ctx.client));
    });

    // Wine names no owner for a connection from a host process; the panel
    // refuses a peer whose user it cannot tell before it sets any header, so
    // neither the page nor the token in the policy header reaches it.
    it('refuses a client whose owner the system cannot name, even with the token', async () => {
      for (const res of [await request(ctx.panel), await apiCall(ctx.panel, ctx.token, 'GET', '/api/status')]) {
        assert.equal(res.status, 403, res.text);
        assert.equal(res.text, 'Forbidden\n');
        assert.equal(res.headers['content-security-policy'], undefined);
        assert.equal(res.headers['x-veldrin-pid'], undefined);
      }
    });
  });

  describe('the MCP endpoint with the fixed bearer', () => {
    it('answers initialize with the server name and a session id, and lists every tool', async () => {
      assert.deepEqual(ctx.client.getServerVersion(), { name: 'Veldrin', version: '1.0.1' });
      assert.match(ctx.main.transport.sessionId ?? '', /^[\x21-\x7E]+$/);
      const { tools } = await ctx.client.listTools(undefined, { timeout: WAIT_MS });
      assert.deepEqual(tools.map((t) => t.name).sort(), ALL_TOOLS);
    });

    for (const { key, label } of DRIVES) {
      it(`writes, reads and lists files in ${label} and refuses a path beside it`, async () => {
        const r = ctx.sandbox.roots[key];
        const dir = `${r.workspace.win}\\http`;
        const path = `${dir}\\note.txt`;
        const content = 'über HTTP\r\nzweite Zeile — 第三行\n';
        const written = await call('write_file', { path, content });
        assert.equal(written.isError, false, textOf(written));
        assert.equal(readFileSync(join(r.workspace.unix, 'http', 'note.txt'), 'utf8'), content);

        const read = await call('read_file', { path });
        assert.equal(read.isError, false, textOf(read));
        assert.equal(textOf(read), content);

        writeFileSync(join(r.workspace.unix, 'http', 'a.txt'), 'a');
        mkdirSync(join(r.workspace.unix, 'http', 'sub'));
        const listed = await call('list_directory', { path: dir });
        assert.equal(listed.isError, false, textOf(listed));
        assert.deepEqual(textOf(listed).split('\n'), ['a.txt', 'note.txt', 'sub/']);

        const refused = await call('write_file', { path: `${r.outside.win}\\planted.txt`, content: 'x' });
        assert.equal(refused.isError, true);
        assert.ok(textOf(refused).startsWith(WHITELIST_REFUSAL), textOf(refused));
        assert.equal(existsSync(join(r.outside.unix, 'planted.txt')), false);
      });
    }

    const RUNS = [
      { label: 'what it prints', command: () => 'echo hello', isError: false, text: 'hello\r\n' },
      {
        label: 'a non-zero exit after its output',
        command: () => 'echo partial& exit /b 4',
        isError: true,
        text: 'partial\r\n\n[Command failed: exit status 4]',
      },
      {
        label: 'a file of the workspace on drive C',
        command: (s) => `type ${s.roots.c.workspace.win}\\typed.txt`,
        isError: false,
        text: 'typed on C',
      },
    ];
    for (const c of RUNS) {
      it(`runs execute_command through cmd.exe: ${c.label}`, async () => {
        writeFileSync(join(ctx.sandbox.roots.c.workspace.unix, 'typed.txt'), 'typed on C');
        const res = await call('execute_command', { command: c.command(ctx.sandbox) });
        assert.equal(res.isError, c.isError, textOf(res));
        assert.equal(textOf(res), c.text);
      });
    }

    it('challenges a request without the right bearer', async () => {
      const initialize = {
        jsonrpc: '2.0',
        id: 1,
        method: 'initialize',
        params: {
          protocolVersion: '2025-11-25',
          capabilities: {},
          clientInfo: { name: 'veldrin-e2e-raw', version: '0.0.1' },
        },
      };
      const cases = [
        { label: 'no Authorization header', headers: {} },
        { label: 'another token', headers: { Authorization: `Bearer ${randomBytes(24).toString('hex')}` } },
        { label: 'the token with a third field', headers: { Authorization: `Bearer ${ctx.secret} extra` } },
        { label: 'another scheme', headers: { Authorization: `Basic ${ctx.secret}` } },
        { label: 'the token without a scheme', headers: { Authorization: ctx.secret } },
      ];
      for (const { label, headers } of cases) {
        const res = await postRpc(ctx.url, initialize, { headers });
        assert.equal(res.status, 401, `${label}: ${res.text}`);
        assert.equal(res.headers.get('www-authenticate'), BEARER_CHALLENGE, label);
        assert.equal(res.headers.get('cache-control'), 'no-store', label);
        assert.equal(res.text.trimEnd(), 'Bearer token required', label);
        assert.equal(res.headers.get('mcp-session-id'), null, label);
      }
    });

    it("ends a command's processes when its client goes away in the middle", async () => {
      const leaver = await connectHttp(ctx.url, { headers: ctx.auth, name: 'veldrin-e2e-leaver' });
      const waiter = await windowsWaiter();
      try {
        const pending = leaver.client
          .callTool({ name: 'execute_command', arguments: { command: waiter.command, timeout_ms: 120000 } })
          .catch((e) => e);
        const pids = await runningPids(waiter.pattern);
        assert.ok(pids, `"${waiter.command}" started`);
        const all = pids.concat(pgrep(waiter.anyPattern));
        await leaver.client.close();
        assert.ok((await pending) instanceof Error, 'the call was cut off');
        assert.ok(await allEnded(all), `"${waiter.command}" still running`);
      } finally {
        await waiter.close();
      }
    });
  });

  it('quits through the panel with exit status 0, ending its session processes and freeing both ports', async () => {
    const waiter = await windowsWaiter();
    try {
      const started = await call('start_process', { command: waiter.command });
      assert.equal(started.isError, false, textOf(started));
      const pids = await runningPids(waiter.pattern);
      assert.ok(pids, `"${waiter.command}" started`);
      const all = pids.concat(pgrep(waiter.anyPattern));

      await quitThroughPanel(ctx.panel, ctx.token, windowsRequest);
      assertCleanExit(await ctx.program.ended('vantry.exe to exit after the quit request', SETTLE_MS));
      assert.ok(await allEnded(all), `"${waiter.command}" still running`);
      assert.equal(await canBind(ctx.panel), true, 'the panel port is free');
      assert.equal(await canBind(ctx.mcp), true, 'the MCP port is free');
    } finally {
      await waiter.close();
    }
  });
});

// A web server of a host program on port (Wine names no owner for its socket);
// resolves to the function that closes it.
async function foreignServer(port) {
  const server = http.createServer((req, res) => res.end('foreign'));
  await withTimeout(
    new Promise((resolve, reject) => server.once('error', reject).listen(port, '127.0.0.1', resolve)),
    `the foreign server to listen on ${port}`,
  );
  return async () => {
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
  };
}

describe('desktop mode under Wine on a display of its own', { timeout: 180000 }, () => {
  it('shows the tray, serves the panel and the MCP endpoint with -no-browser, and quits with exit status 0', async () => {
    const sandbox = makeWineSandbox();
    try {
      const run = await startServing(sandbox, 'desktop', ['-no-browser']);
      assert.equal(await mcpInitializeStatus(run.mcp, run.secret), 200);
      await quitThroughPanel(run.panel, run.token, windowsRequest);
      assertCleanExit(await run.program.ended('vantry.exe to exit after the quit request', SETTLE_MS));
      assert.equal(await canBind(run.panel), true, 'the panel port is free');
      assert.equal(await canBind(run.mcp), true, 'the MCP port is free');
      // The tray came up: its failure is the one line a start without it logs.
      const trayFailures = run.program.lines().filter((line) => line.includes('系统托盘启动失败'));
      assert.deepEqual(trayFailures, [], run.program.stderr());
    } finally {
      await killLeftovers();
      sandbox.remove();
    }
  });

  it('opens the panel in Edge as an app window, branded, and closes that window at quit', async () => {
    // A stand-in plays Edge where Windows installs it (edge_stand_in.cpp): it
    // records what it was given and what reached its window.
    const standIn = process.env.VANTRY_EDGE_STAND_IN;
    assert.ok(standIn, 'VANTRY_EDGE_STAND_IN names the Edge stand-in (scripts/test-windows sets it)');
    const edgeDir = join(winePrefix(), 'drive_c', 'Program Files (x86)', 'Microsoft', 'Edge', 'Application');
    mkdirSync(edgeDir, { recursive: true });
    copyFileSync(standIn, join(edgeDir, 'msedge.exe'));
    const sandbox = makeWineSandbox();
    try {
      const run = await startServing(sandbox, 'desktop');
      const recordPath = join(sandbox.data.unix, 'ui-browser', 'stand-in.txt');
      const record = () => (existsSync(recordPath) ? readFileSync(recordPath, 'utf8').split('\n') : []);
      const opened = await waitFor(() => record().some((l) => l.startsWith('window ')), { timeoutMs: START_MS });
      assert.ok(opened, `the panel window did not open: ${record().join(' | ')}\n${run.program.stderr()}`);
      // The branding finds the window within a search round (200 ms) and sets its
      // icons; Wine does not pass WM_SETICON between processes, so the icons
      // never show here (they do on Windows) and this only gives the search its
      // time before the quit, which closes the windows the branding recorded.
      const icons = () => record().includes('icon 0') && record().includes('icon 1');
      await waitFor(icons, { timeoutMs: 5000 });
      const args = record().filter((l) => l.startsWith('arg ')).map((l) => l.slice(4));
      assert.deepEqual(args, [
        `--app=http://127.0.0.1:${run.panel}`,
        '--window-size=1180,820',
        `--user-data-dir=${sandbox.data.win}\\ui-browser`,
        '--no-first-run',
        '--no-default-browser-check',
        '--disable-background-mode',
      ]);
      assert.ok(record().includes('startup 1 0'), 'Edge is asked to hide its first window');
      await quitThroughPanel(run.panel, run.token, windowsRequest);
      assertCleanExit(await run.program.ended('vantry.exe to exit after the quit request', SETTLE_MS));
      assert.ok(record().includes('closed'), `the window was not closed at quit: ${record().join(' | ')}`);
    } finally {
      rmSync(join(edgeDir, 'msedge.exe'), { force: true });
      await killLeftovers();
      sandbox.remove();
    }
  });

  it('shows a failed start in the message box and exits 1 once the owner closes it', async () => {
    const probe = process.env.VANTRY_WINDOW_PROBE;
    assert.ok(probe, 'VANTRY_WINDOW_PROBE names the window probe (scripts/test-windows sets it)');
    const sandbox = makeWineSandbox();
    const [panel, mcp] = await freePorts(2);
    const close = await foreignServer(panel);
    try {
      const program = launchWineVantry(sandbox, ['-no-browser', ...addressArgs(panel, mcp)]);
      const title = Buffer.from('Veldrin 1.01 · 无法启动', 'utf8').toString('hex');
      const box = await runWindowsProgram(probe, [title, String(START_MS)], START_MS);
      assert.equal(box.code, 0, `no message box appeared\n${program.stderr()}`);
      const ended = await program.ended('vantry.exe to exit once its box is closed', SETTLE_MS);
      assert.equal(ended.code, 1, ended.stderr);
      const [line] = program.lines();
      const reason = line.replace(/^\[vantry\] /, '');
      assert.match(reason, new RegExp(`^端口 ${panel} 被其他程序或无法核验的进程占用`));
      assert.equal(
        box.out.replace(/\r\n/g, '\n').trim(),
        `桌面程序启动失败：\n${reason}\n\n请检查是否已有其他程序占用控制面板端口。\n控制台端口以本机配置为准，请勿关闭其他正式程序。`,
      );
    } finally {
      await close();
      await killLeftovers();
      sandbox.remove();
    }
  });
});

// A second start asks a running instance to quit only after it has found that
// instance behind its ports in the system's table of listeners. Under Wine a
// listening socket's host descriptor is held by wineserver, not by vantry.exe,
// so the table names no owner (pid 0) and the second start refuses the ports
// as it must for a listener it cannot verify (see the case below). On Windows
// it takes over.
describe('a second instance', () => {
  it('takes over from a running instance', {
    skip: 'Wine names no owner (pid 0) for a listening socket, so the first instance cannot be verified',
  });
});

describe('ports the program may not take', { timeout: 120000 }, () => {
  for (const holder of ['panel', 'MCP endpoint']) {
    it(`fails an http start when another program listens on the ${holder} port, and leaves it alone`, async () => {
      const sandbox = makeWineSandbox();
      const [panel, mcp] = await freePorts(2);
      const port = holder === 'panel' ? panel : mcp;
      const close = await foreignServer(port);
      try {
        const program = launchWineVantry(sandbox, ['-mode', 'http', ...addressArgs(panel, mcp)]);
        const ended = await program.ended('vantry.exe to give up the start', START_MS);
        assert.equal(ended.code, 1, ended.stderr);
        const lines = program.lines();
        assert.equal(lines.length, 1, ended.stderr);
        assert.match(
          lines[0],
          new RegExp(`^\\[vantry\\] 端口 ${port} 被其他程序或无法核验的进程占用（PID \\d+），请先释放该端口$`),
        );
        const res = await request(port);
        assert.deepEqual({ status: res.status, text: res.text }, { status: 200, text: 'foreign' });
        const other = holder === 'panel' ? mcp : panel;
        assert.equal(await canBind(other), true, `port ${other} was not kept`);
      } finally {
        await close();
        await killLeftovers();
        sandbox.remove();
      }
    });
  }

  for (const { flag, other } of [
    { flag: '-dashboard-addr', other: '-addr' },
    { flag: '-addr', other: '-dashboard-addr' },
  ]) {
    it(`refuses ${flag} 0.0.0.0:<port> before binding anything`, async () => {
      const sandbox = makeWineSandbox();
      try {
        const [port, otherPort] = await freePorts(2);
        const address = `0.0.0.0:${port}`;
        const args = ['-mode', 'http', '-no-tunnel', flag, address, other, `127.0.0.1:${otherPort}`];
        const program = launchWineVantry(sandbox, args);
        const ended = await program.ended('vantry.exe to refuse the address', START_MS);
        assert.equal(ended.code, 1, ended.stderr);
        assert.deepEqual(program.lines(), [`${PREFIX}检查启动端口 ${address}: 只检查本机回环端口`]);
      } finally {
        await killLeftovers();
        sandbox.remove();
      }
    });
  }
});
