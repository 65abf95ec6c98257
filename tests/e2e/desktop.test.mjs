// The built program in its HTTP run modes, as separate processes on loopback:
// the control panel and the MCP endpoint in http mode, quitting from the panel,
// taking over from an older instance (politely, and by force when it is
// frozen), refusing ports held by another program or addresses that are not
// loopback, a connection service that cannot start, and in desktop mode the
// app window (a stand-in browser on PATH) and the missing tray.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { after, afterEach, describe, it } from 'node:test';

import { WAIT_MS, assertCleanExit, connectHttp, postRpc, processEnded, waitFor, withTimeout } from './harness.mjs';
import {
  FORCED_TAKEOVER,
  POLITE_TAKEOVER,
  PREFIX,
  TAKEOVER_WAIT_MS,
  apiCall,
  canBind,
  descendants,
  desktopSandbox,
  fakeBrowser,
  fileLocked,
  freePorts,
  groupOrSessionMembers,
  killLeftovers,
  launch,
  mcpInitializeStatus,
  quitThroughPanel,
  request,
  servingPanel,
} from './desktop_helpers.mjs';

const TRAY_MISSING = '系统托盘启动失败: 无法添加系统托盘图标';
const NO_AUTHORISATION =
  '没有可用的连接授权方式：请在连接设置中开启固定令牌（兼容模式），或选择使用内置 OAuth 的隧道（快速隧道、cpolar 或 NATAPP）';

const sandboxes = [];
function sandbox(config) {
  const sb = desktopSandbox(config);
  sandboxes.push(sb);
  return sb;
}

afterEach(killLeftovers);
after(() => {
  for (const sb of sandboxes) sb.remove();
});

const addressArgs = (panel, mcp) => ['-no-tunnel', '-addr', `127.0.0.1:${mcp}`, '-dashboard-addr', `127.0.0.1:${panel}`];

// A web server of some other program, answering every request with "foreign".
async function foreignServer(port) {
  const server = http.createServer((req, res) => res.end('foreign'));
  await withTimeout(
    new Promise((resolve, reject) => server.once('error', reject).listen(port, '127.0.0.1', resolve)),
    `the foreign server to listen on ${port}`,
  );
  return {
    close: () => new Promise((resolve) => server.close(resolve)),
    closeAll: () => server.closeAllConnections(),
  };
}

// The program led its own group and session; once it has exited, nothing may
// be left in either (a moment is allowed for killed processes to go).
async function assertNothingLeftIn(pid) {
  await waitFor(() => groupOrSessionMembers(pid).length === 0, { timeoutMs: 5000 });
  assert.deepEqual(groupOrSessionMembers(pid), [], `processes left in the group or session of ${pid}`);
}

async function assertForeignAnswers(port) {
  const res = await request(port);
  assert.deepEqual({ status: res.status, text: res.text }, { status: 200, text: 'foreign' });
}

describe('http mode', { timeout: 120000 }, () => {
  it('serves the panel and the MCP endpoint, and quits from the panel leaving no process and no port behind', async () => {
    const sb = sandbox({ high_risk_tools_enabled: true });
    const [panel, mcp] = await freePorts(2);
    const program = launch(sb, ['-mode', 'http', ...addressArgs(panel, mcp)]);
    const token = await servingPanel(program, panel);
    // A running instance holds no start-up lock: it is released once the services are up.
    assert.ok(await waitFor(() => !fileLocked(sb.lockFile), { timeoutMs: WAIT_MS }), 'the start-up lock is released');

    // The page's token is the one the API takes.
    const status = await apiCall(panel, token, 'GET', '/api/status');
    assert.equal(status.status, 200, status.text);
    assert.equal(status.json.service.running, true, status.text);
    assert.equal(status.json.service.oauth_mode, 'bearer_only');
    const wrong = await apiCall(panel, randomBytes(24).toString('hex'), 'GET', '/api/status');
    assert.equal(wrong.status, 403);

    // The MCP endpoint with the fixed bearer: the secret path of config.json.
    const secret = sb.config.secret_path;
    const url = `http://127.0.0.1:${mcp}/${secret}`;
    const unauthorised = await postRpc(url, { jsonrpc: '2.0', id: 1, method: 'tools/list' });
    assert.equal(unauthorised.status, 401);
    const { client } = await connectHttp(url, { headers: { Authorization: `Bearer ${secret}` } });
    assert.deepEqual(client.getServerVersion(), { name: 'Veldrin', version: '1.0.1' });

    // A command that keeps a child in its shell's group and one in a session of
    // its own, so that the quit has something to end.
    const file = join(sb.workspace, `pids-${randomBytes(4).toString('hex')}`);
    const command = `sleep 300 & a=$!; setsid sleep 300 & b=$!; echo "$$ $a $b" > '${file}.part' && mv '${file}.part' '${file}'; wait`;
    const started = await client.callTool({ name: 'start_process', arguments: { command } });
    assert.equal(started.isError, false, JSON.stringify(started));
    const pids = await waitFor(
      () => (existsSync(file) ? readFileSync(file, 'utf8').trim().split(/\s+/).map(Number) : null),
      { timeoutMs: WAIT_MS },
    );
    assert.equal(pids?.length, 3, `the command wrote its pids: ${pids}`);
    const before = descendants(program.pid);
    for (const pid of pids) assert.ok(before.includes(pid), `${pid} runs below vantry ${program.pid}: ${before}`);

    await quitThroughPanel(panel, token);
    assertCleanExit(await program.ended());
    await client.close().catch(() => {});

    // A kill is delivered, not awaited, for processes that are not its children:
    // a moment is allowed for them to go, nothing more.
    const left = await waitFor(() => (before.every(processEnded) ? [] : null), { timeoutMs: 5000 });
    assert.deepEqual(left, [], `still running after the program exited: ${before.filter((p) => !processEnded(p))}`);
    await assertNothingLeftIn(program.pid);
    assert.equal(await canBind(panel), true, 'the panel port is free');
    assert.equal(await canBind(mcp), true, 'the MCP port is free');
  });

  it('takes its ports from config.json and leaves the file as it was when they are not the former defaults', async () => {
    const [panel, mcp] = await freePorts(2);
    const sb = sandbox({ port: mcp, dashboard_port: panel });
    const configPath = join(sb.data, 'config.json');
    const written = readFileSync(configPath, 'utf8');
    const program = launch(sb, ['-mode', 'http', '-no-tunnel']);
    const token = await servingPanel(program, panel);
    assert.equal(await mcpInitializeStatus(mcp, sb.config.secret_path), 200);
    await quitThroughPanel(panel, token);
    assertCleanExit(await program.ended());
    assert.equal(readFileSync(configPath, 'utf8'), written);
  });

  it('keeps running with the panel when the connection service cannot start', async () => {
    // No tunnel, no external verifier and the fixed token not allowed: the
    // service has no way to authorise and refuses to start.
    const sb = sandbox({ allow_legacy_token: false });
    const [panel, mcp] = await freePorts(2);
    const program = launch(sb, ['-mode', 'http', ...addressArgs(panel, mcp)], { legacy: false });
    const token = await servingPanel(program, panel);
    await program.logged(`服务启动: ${NO_AUTHORISATION}`);

    const status = await apiCall(panel, token, 'GET', '/api/status');
    assert.equal(status.status, 200, status.text);
    assert.equal(status.json.service.running, false, status.text);
    const logs = await apiCall(panel, token, 'GET', '/api/logs');
    assert.equal(logs.status, 200, logs.text);
    const lines = logs.json.lines.join('\n');
    for (const text of [`控制面板: http://127.0.0.1:${panel}`, `服务启动: ${NO_AUTHORISATION}`]) {
      assert.ok(lines.includes(text), `the panel's log shows ${text}: ${lines}`);
    }
    assert.equal(await canBind(mcp), true, 'nothing listens on the MCP port');
    assert.equal(program.running(), true);

    await quitThroughPanel(panel, token);
    assertCleanExit(await program.ended());
  });
});

describe('taking over from an older instance', { timeout: 180000 }, () => {
  // One sandbox and one pair of ports for every instance of a case.
  const instances = async () => {
    const sb = sandbox();
    const [panel, mcp] = await freePorts(2);
    const secret = sb.config.secret_path;
    return {
      sb,
      panel,
      start: () => launch(sb, ['-mode', 'http', ...addressArgs(panel, mcp)]),
      mcpStatus: () => mcpInitializeStatus(mcp, secret),
    };
  };

  it('asks a running instance to quit through its panel and serves in its place', async () => {
    const run = await instances();
    const first = run.start();
    const firstToken = await servingPanel(first, run.panel);

    const second = run.start();
    await second.logged(POLITE_TAKEOVER, TAKEOVER_WAIT_MS);
    assertCleanExit(await first.ended('the first instance to exit'));
    const secondToken = await servingPanel(second, run.panel);
    assert.notEqual(secondToken, firstToken);
    assert.ok(!second.lines().includes(PREFIX + FORCED_TAKEOVER), second.stderr());
    assert.equal(await run.mcpStatus(), 200);

    await quitThroughPanel(run.panel, secondToken);
    assertCleanExit(await second.ended());
  });

  it('ends an instance that is frozen and serves in its place', async () => {
    const run = await instances();
    const frozen = run.start();
    await servingPanel(frozen, run.panel);
    // Frozen only once fully started: one frozen while starting would hold the
    // start-up lock, and the next start would rightly give up waiting for it.
    assert.ok(await waitFor(() => !fileLocked(run.sb.lockFile), { timeoutMs: WAIT_MS }), 'the start-up lock is released');
    // A stopped process still holds its ports, and its panel answers nothing.
    frozen.child.kill('SIGSTOP');

    const next = run.start();
    await next.logged(FORCED_TAKEOVER, TAKEOVER_WAIT_MS);
    assert.ok(!next.lines().includes(PREFIX + POLITE_TAKEOVER), next.stderr());
    const ended = await frozen.ended('the frozen instance to be ended');
    assert.notEqual(ended.signal, null, `the frozen instance was killed: ${JSON.stringify(ended)}`);
    const token = await servingPanel(next, run.panel);
    assert.equal(await run.mcpStatus(), 200);

    await quitThroughPanel(run.panel, token);
    assertCleanExit(await next.ended());
  });
});

describe('ports the program may not take', { timeout: 120000 }, () => {
  const held = [
    { mode: 'http', holder: 'panel' },
    { mode: 'http', holder: 'MCP endpoint' },
    { mode: 'desktop', holder: 'panel' },
  ];
  for (const { mode, holder } of held) {
    it(`fails a ${mode} start when another program listens on the ${holder} port, and leaves it alone`, async () => {
      const sb = sandbox();
      const [panel, mcp] = await freePorts(2);
      const port = holder === 'panel' ? panel : mcp;
      const foreign = await foreignServer(port);
      try {
        const browser = fakeBrowser(sb);
        const program = launch(sb, ['-mode', mode, ...addressArgs(panel, mcp)], { pathPrefix: browser.bin });
        const ended = await program.ended();
        assert.equal(ended.code, 1, ended.stderr);
        assert.deepEqual(
          program.lines(),
          [`${PREFIX}端口 ${port} 被其他程序或无法核验的进程占用（PID ${process.pid}），请先释放该端口`],
        );
        await assertForeignAnswers(port);
        assert.equal(browser.read(), null, 'no window was opened');
        const other = holder === 'panel' ? mcp : panel;
        assert.equal(await canBind(other), true, `port ${other} was not kept`);
      } finally {
        foreign.closeAll();
        await foreign.close();
      }
    });
  }

  const notLoopback = [
    { flag: '-dashboard-addr', other: '-addr' },
    { flag: '-addr', other: '-dashboard-addr' },
  ];
  for (const { flag, other } of notLoopback) {
    it(`refuses ${flag} 0.0.0.0:<port> before binding anything`, async () => {
      const sb = sandbox();
      const [port, otherPort] = await freePorts(2);
      const address = `0.0.0.0:${port}`;
      const program = launch(sb, ['-mode', 'http', '-no-tunnel', flag, address, other, `127.0.0.1:${otherPort}`]);
      const ended = await program.ended();
      assert.equal(ended.code, 1, ended.stderr);
      assert.deepEqual(program.lines(), [`${PREFIX}检查启动端口 ${address}: 只检查本机回环端口`]);
    });
  }
});

describe('desktop mode', { timeout: 120000 }, () => {
  it('is the default mode, opens the panel in an app window and closes the window when quitting', async () => {
    const sb = sandbox();
    const browser = fakeBrowser(sb);
    const [panel, mcp] = await freePorts(2);
    const program = launch(sb, addressArgs(panel, mcp), { pathPrefix: browser.bin });
    const token = await servingPanel(program, panel);
    await program.logged(TRAY_MISSING);

    const window = await waitFor(() => browser.read(), { timeoutMs: WAIT_MS });
    assert.ok(window, `the browser was started: ${program.stderr()}`);
    assert.deepEqual(window.args, [
      `--app=http://127.0.0.1:${panel}`,
      '--window-size=1180,820',
      `--user-data-dir=${join(sb.data, 'ui-browser')}`,
      '--no-first-run',
      '--no-default-browser-check',
      '--disable-background-mode',
      '--class=Veldrin',
    ]);
    assert.ok(descendants(program.pid).includes(window.pid), 'the window is the program\'s child');
    assert.ok(!program.lines().some((l) => l.startsWith(`${PREFIX}请在浏览器打开`)), program.stderr());

    await quitThroughPanel(panel, token);
    assertCleanExit(await program.ended());
    assert.ok(await waitFor(() => processEnded(window.pid), { timeoutMs: 5000 }), `the app window ${window.pid} was closed`);
    await assertNothingLeftIn(program.pid);
  });

  it('logs an app browser that refuses to run and opens the page in the default browser instead', async () => {
    const sb = sandbox();
    // What Chromium prints, and how it ends, when run as root without its sandbox.
    const refusal =
      '[13516:13516:0104/025636.961575:ERROR:content/browser/zygote_host/zygote_host_impl_linux.cc:103] ' +
      'Running as root without --no-sandbox is not supported. See https://crbug.com/638180.';
    const browser = fakeBrowser(sb, 'chromium', { exit: { code: 1, stderr: refusal } });
    const opener = fakeBrowser(sb, 'xdg-open', { exit: { code: 0 } });
    const [panel, mcp] = await freePorts(2);
    const program = launch(sb, addressArgs(panel, mcp), { pathPrefix: browser.bin });
    const token = await servingPanel(program, panel);
    const line =
      '应用窗口未能打开: chromium 启动后立即退出（exit status 1: Running as root without --no-sandbox is not supported. ' +
      'See https://crbug.com/638180.），已改用默认浏览器打开';
    await program.logged(line);
    assert.ok(browser.read(), 'the app browser was tried first');
    assert.deepEqual(opener.read()?.args, [`http://127.0.0.1:${panel}`]);
    // The owner reads it in the activity view too.
    const logs = await apiCall(panel, token, 'GET', '/api/logs');
    assert.ok(logs.json.lines.some((l) => l.endsWith(` ${line}`)), JSON.stringify(logs.json.lines));
    await quitThroughPanel(panel, token);
    assertCleanExit(await program.ended());
  });

  it('opens no window with -no-browser', async () => {
    const sb = sandbox();
    const browser = fakeBrowser(sb);
    const [panel, mcp] = await freePorts(2);
    const program = launch(sb, ['-mode', 'desktop', '-no-browser', ...addressArgs(panel, mcp)], {
      pathPrefix: browser.bin,
    });
    const token = await servingPanel(program, panel);
    await program.logged(TRAY_MISSING);
    await quitThroughPanel(panel, token);
    assertCleanExit(await program.ended());
    // The program has ended, so a window it would have opened has been started by now.
    assert.equal(browser.read(), null, 'no window was opened');
    assert.ok(!existsSync(`${browser.record}.part`), 'the browser never ran');
  });
});
