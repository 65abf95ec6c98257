// The control-panel page in Chromium against the built program in desktop
// mode: what it shows of the service and how it follows changes, its views and
// theme, starting and stopping the service, workspace directories (typed, from
// a fake folder picker, pending ones), tool switches, tunnel settings and
// their refusals, the secret path, approving an AI client at the built-in
// OAuth server behind a fake quick tunnel, the activity and audit records of
// real MCP calls, a page left open across a restart, and quitting.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { after, before, describe, it } from 'node:test';

import {
  discoverAuthorizationServerMetadata,
  discoverOAuthProtectedResourceMetadata,
  exchangeAuthorization,
  registerClient,
} from '@modelcontextprotocol/sdk/client/auth.js';

import { WAIT_MS, connectHttp, processEnded, requestAuthorization, routedClient, startTlsFront, textOf, waitFor } from './harness.mjs';
import { killLeftovers, mcpInitializeStatus, request } from './desktop_helpers.mjs';
import {
  PUBLIC_HOST,
  VIEWPORT,
  eventually,
  installFakeCloudflared,
  launchBrowser,
  openPanel,
  publicHostCertificate,
  startApp,
  withPanel,
} from './page_helpers.mjs';

// What the program says when it has no way to authorise a client.
const NO_AUTHORISATION =
  '没有可用的连接授权方式：请在连接设置中开启固定令牌（兼容模式），或选择使用内置 OAuth 的隧道（快速隧道、cpolar 或 NATAPP）';
const SERVICE_STOPPED = '服务、隧道及本程序启动的命令进程已停止；控制面板仍运行。';
// Running without a tunnel (mode none, or -no-tunnel as these tests start it).
const LOCAL_PILL = '本机运行 · 不使用隧道';
const NOT_REACHED = '无法连接 Veldrin 程序，它可能已经退出';
const NEEDS_SERVICE = '请先启动服务，再生成验收命令。';
// A failed request is logged by the browser itself.
const FAILED_LOAD = /^Failed to load resource/;

const VIEWS = [
  { view: 'overview', nav: '概览', title: '连接工作台', desc: '查看运行状态，管理 AI 与这台电脑的连接。' },
  { view: 'connection', nav: '连接设置', title: '连接设置', desc: '选择网络通道，管理 MCP 地址与客户端接入方式。' },
  { view: 'security', nav: '目录与权限', title: '目录与权限', desc: '指定 AI 可以访问的目录，按需开放文件和命令工具。' },
  { view: 'activity', nav: '运行记录', title: '运行记录', desc: '查看服务日志与安全审计，定位连接及工具调用问题。' },
];

const MODE_NAMES = {
  quick: 'Cloudflare 快速通道',
  custom: '自有 Cloudflare 隧道',
  cpolar: 'cpolar 极点云',
  natapp: 'NATAPP',
  none: '本机直连',
};

// The value of each switch that opens the machine wider, and so asks first.
const RISKY = { high_risk_tools_enabled: true, dangerous_command_blocking: false, strict_whitelist_mode: false };

const SWITCHES = [
  'high_risk_tools_enabled',
  'dangerous_command_blocking',
  'file_tools_enabled',
  'terminal_tools_enabled',
  'strict_whitelist_mode',
  'allow_legacy_token',
];

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const panelTest = (options, body) => () => withPanel(browser, options, body);
// Per test: a suite's timeout would cover all of its tests together.
const T = { timeout: 120000 };

// The lines of a dialog's message, trimmed, without empty ones.
const linesOf = (message) =>
  message
    .split('\n')
    .map((l) => l.trim())
    .filter(Boolean);

// The message strip's border colour: green for information, red for errors.
const INFO_BORDER = 'rgb(16, 185, 129)';
const ERROR_BORDER = 'rgb(251, 113, 133)';
const borderOf = (ui, selector) => ui.page.$eval(selector, (m) => getComputedStyle(m).borderLeftColor);

// The ids of the views not hidden.
const shownViews = (ui) =>
  ui.page.$$eval('section[data-view]', (sections) => sections.filter((s) => !s.hidden).map((s) => s.dataset.view));

describe('loading and following the status', () => {
  it(
    'loads with the product name and the overview, running locally, without inline handlers',
    T,
    panelTest({}, async ({ app, ui }) => {
      assert.match(await ui.page.title(), /Veldrin/);
      assert.equal(await ui.page.getAttribute('html', 'lang'), 'zh-CN');
      assert.equal(await ui.page.getAttribute('meta[name="theme-color"]', 'content'), '#2563eb');
      const manifest = await ui.page.getAttribute('link[rel="manifest"]', 'href');
      assert.equal((await request(app.panel, { path: manifest })).status, 200, manifest);
      assert.deepEqual(await shownViews(ui), ['overview']);
      assert.match(await ui.text('#footer-version'), /1\.01/);
      for (const notice of ['/assets/COMMERCIAL-USE-AND-DATA.txt', '/assets/PROJECT-LICENSE.txt']) {
        assert.equal(await ui.$(`footer a[href="${notice}"]`).count(), 1, notice);
        assert.equal((await request(app.panel, { path: notice })).status, 200, notice);
      }
      // The policy forbids inline handlers; none may be written into the page.
      const inline = await ui.page.$$eval('*', (all) =>
        all.flatMap((el) => [...el.attributes].filter((a) => a.name.startsWith('on')).map((a) => `${el.tagName} ${a.name}`)),
      );
      assert.deepEqual(inline, []);
      const scripts = await ui.page.$$eval('script', (all) => all.map((el) => el.nonce !== ''));
      assert.ok(scripts.length > 0 && scripts.every(Boolean), 'every script carries the nonce');

      await ui.expectText('#status-pill', LOCAL_PILL);
      await ui.expectText('#service-state', '本机运行中');
      await ui.expectText('#service-mode', MODE_NAMES.none);
      await ui.expectText('#dir-count', '1 个目录');
      await ui.expectText('#mcp-url', `http://127.0.0.1:${app.mcp}/${app.secret}`);
      await ui.expectText('#auth-line', '当前使用固定 Bearer 认证');
      await ui.expectText(
        '#conditions',
        '本机直连（不使用隧道） / 固定 Bearer 认证 / 工作目录已确认。不使用隧道：只有这台电脑上的 MCP 客户端能连接，远程 AI 应用无法连接。',
      );
      await ui.expectText('#local-url', `http://127.0.0.1:${app.mcp}/${app.secret}`);
      assert.equal(await ui.visible('#approvals'), false, 'no approval panel without the built-in OAuth server');
      assert.equal(await ui.visible('#pending-count'), false);
      assert.equal(await ui.$('#message').getAttribute('hidden'), '', 'the message strip is hidden while empty');
    }),
  );

  it(
    'enforces the page policy: an injected inline handler is blocked and reported',
    T,
    panelTest({}, async ({ ui }) => {
      // Proves both the server's policy and this suite's violation watch.
      const ran = await ui.page.evaluate(() => {
        const b = document.createElement('button');
        b.setAttribute('onclick', 'window.__inlineRan = true');
        document.body.append(b);
        b.click();
        b.remove();
        return window.__inlineRan === true;
      });
      assert.equal(ran, false);
      await eventually(() => assert.match(ui.problems.join('\n'), /CSP violation: script-src/));
      ui.problems.length = 0;
    }),
  );

  it(
    'follows changes made elsewhere within a few polls',
    T,
    panelTest({
      config: (sb) => {
        mkdirSync(join(sb.root, 'second'));
        return {};
      },
    }, async ({ app, ui }) => {
      await ui.expectText('#status-pill', LOCAL_PILL);
      const stop = await app.api('POST', '/api/service/stop', '{}');
      assert.equal(stop.status, 200, stop.text);
      await ui.expectText('#status-pill', '服务已停止');
      await ui.expectText('#service-state', '服务已停止');
      await ui.expectText('#mcp-url', '-');

      const dirs = [app.sandbox.workspace, join(app.sandbox.root, 'second')];
      const auth = await app.api('POST', '/api/workspace/authorize', JSON.stringify({ workspace_whitelist: dirs, confirm: true }));
      assert.equal(auth.status, 200, auth.text);
      await ui.expectText('#dir-count', '2 个目录');

      const start = await app.api('POST', '/api/service/start', '{}');
      assert.equal(start.status, 200, start.text);
      await ui.expectText('#status-pill', LOCAL_PILL);

      // Every status read is followed by a log read.
      const reads = ui.requests.filter((r) => r.method === 'GET').map((r) => r.path);
      const statusReads = reads.filter((p) => p === '/api/status').length;
      assert.ok(statusReads >= 2, `the page polled: ${reads}`);
      assert.ok(reads.filter((p) => p === '/api/logs').length >= statusReads - 1, `logs follow status: ${reads}`);
    }),
  );
});

describe('views and theme', () => {
  it(
    'shows one view at a time with its breadcrumb, title and description',
    T,
    panelTest({}, async ({ ui }) => {
      // Last the overview, so every entry is a change.
      for (const { view, nav, title, desc } of [...VIEWS.slice(1), VIEWS[0]]) {
        const entry = ui.$(`button[data-nav="${view}"]`);
        assert.equal((await entry.innerText()).trim(), nav, view);
        await entry.click();
        await ui.expectText('#breadcrumb', nav);
        await ui.expectText('#view-title', title);
        await ui.expectText('#view-desc', desc);
        assert.deepEqual(await shownViews(ui), [view]);
        assert.equal(await ui.page.evaluate(() => document.activeElement?.id), 'view-title', `focus after choosing ${view}`);
      }
    }),
  );

  it(
    'cycles the theme, keeps it across a reload and follows the system appearance',
    T,
    panelTest({}, async ({ ui }) => {
      const { page } = ui;
      const theme = () => page.getAttribute('html', 'data-theme');
      const stored = () => page.evaluate(() => localStorage.getItem('mcp-theme'));
      assert.equal(await theme(), 'auto');
      await ui.expectText('#theme-toggle', '跟随系统');
      for (const [value, label] of [
        ['light', '浅色'],
        ['dark', '深色'],
        ['auto', '跟随系统'],
        ['light', '浅色'],
        ['dark', '深色'],
      ]) {
        await ui.$('#theme-toggle').click();
        await ui.expectText('#theme-toggle', label);
        assert.equal(await theme(), value);
        assert.equal(await stored(), value);
      }
      await page.reload();
      assert.equal(await theme(), 'dark', 'set before the body is drawn');
      await ui.expectText('#theme-toggle', '深色');

      // The system's appearance applies while the theme follows it.
      await ui.$('#theme-toggle').click();
      assert.equal(await theme(), 'auto');
      for (const scheme of ['dark', 'light', 'dark']) {
        await page.emulateMedia({ colorScheme: scheme });
        await eventually(async () => assert.equal(await page.getAttribute('html', 'data-appearance'), scheme));
      }
    }),
  );
});

describe('the connection service on the overview', () => {
  it(
    'stops and starts the service, with the address, buttons and acceptance commands following',
    T,
    panelTest({}, async ({ app, ui }) => {
      const url = `http://127.0.0.1:${app.mcp}/${app.secret}`;
      const commands = () => ui.page.$$eval('pre.acceptance-cmd', (pres) => pres.map((p) => p.textContent.trim()));
      await ui.expectText('#mcp-url', url);
      assert.equal(await ui.$('#start-service').isDisabled(), true);
      const running = await commands();
      assert.equal(running.length, 6);
      for (const cmd of running) {
        assert.ok(cmd.includes(url), `a command for the current address: ${cmd}`);
        assert.ok(cmd.includes('ACCESS_TOKEN'), `the bearer comes from the environment: ${cmd}`);
        assert.ok(!cmd.includes(`Bearer ${app.secret}`), `no token in the command: ${cmd}`);
      }
      assert.equal(await ui.$('.copy-cmd').count(), 6);

      // The copy button copies exactly the address.
      await ui.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.url.replace(/\/$/, '') });
      await ui.$('#copy-url').click();
      await eventually(async () => assert.equal(await ui.page.evaluate(() => navigator.clipboard.readText()), url));

      const since = ui.dialogs.length;
      await ui.$('#stop-service').click();
      await ui.expectNotice(SERVICE_STOPPED, { since, places: ['#service-msg'] });
      assert.equal(await borderOf(ui, '#service-msg'), INFO_BORDER);
      await ui.expectText('#status-pill', '服务已停止');
      await ui.expectText('#service-state', '服务已停止');
      await ui.expectText('#mcp-url', '-');
      await eventually(async () => assert.equal(await ui.$('#stop-service').isDisabled(), true));
      assert.equal(await ui.$('#start-service').isDisabled(), false);
      assert.equal(await ui.$('#copy-url').isDisabled(), true, 'nothing to copy while stopped');
      assert.deepEqual(await commands(), Array(6).fill(NEEDS_SERVICE));
      assert.equal((await app.status()).service.running, false);
      assert.notEqual(await mcpInitializeStatus(app.mcp, app.secret).catch(() => 'refused'), 200);

      await ui.$('#start-service').click();
      await ui.expectText('#status-pill', LOCAL_PILL);
      await ui.expectText('#mcp-url', url);
      await eventually(async () => assert.equal(await ui.$('#start-service').isDisabled(), true));
      assert.equal((await app.status()).service.running, true);
      assert.equal(await mcpInitializeStatus(app.mcp, app.secret), 200);
      assert.equal(ui.posts('/api/service/stop').length, 1);
      assert.equal(ui.posts('/api/service/start').length, 1);
    }),
  );

  it(
    'shows a failed start in a dialog',
    T,
    panelTest(
      { config: { allow_legacy_token: false }, program: { legacy: false }, page: { allowConsole: [FAILED_LOAD] } },
      async ({ app, ui }) => {
        await ui.expectText('#status-pill', '服务已停止');
        const shown = await ui.withDialog('accept', () => ui.$('#start-service').click());
        assert.equal(shown.message, `网络异常: ${NO_AUTHORISATION}`);
        assert.equal((await app.status()).service.running, false);
        await ui.expectText('#status-pill', '服务已停止');
      },
    ),
  );
});

// ---- directories ---------------------------------------------------------------

// A stand-in for zenity: records its arguments, then prints `choice` (exit 0),
// or exits 1 without output as a closed dialog does, or waits to be ended.
function fakeZenity(sandbox, behaviour) {
  const bin = join(sandbox.root, 'fake-bin');
  mkdirSync(bin, { recursive: true });
  const record = join(sandbox.root, 'zenity-args');
  const pidFile = join(sandbox.root, 'zenity-pid');
  const tail = {
    choose: (dir) => `printf '%s\\n' '${dir}'`,
    cancel: () => 'exit 1',
    wait: () => 'exec sleep 300',
  }[behaviour.kind](behaviour.dir);
  writeFileSync(
    join(bin, 'zenity'),
    ['#!/bin/sh', `echo $$ > '${pidFile}'`, `printf '%s\\n' "$@" > '${record}'`, tail, ''].join('\n'),
    { mode: 0o755 },
  );
  return bin;
}

const readIfThere = (path) => {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return null;
  }
};

describe('workspace directories', () => {
  const withDirs =
    (names, extra = {}) =>
    (sb) => {
      for (const n of names) mkdirSync(join(sb.root, n));
      return extra;
    };

  it(
    'adds a typed directory with Enter and with the add button, after a dialog listing each directory on its own line',
    T,
    panelTest({ config: withDirs(['alpha', 'beta']) }, async ({ app, ui }) => {
      const ws = app.sandbox.workspace;
      const alpha = join(app.sandbox.root, 'alpha');
      const beta = join(app.sandbox.root, 'beta');
      await ui.goTo('security');
      await eventually(async () => assert.equal(await ui.$(`.dir-tag[data-dir="${ws}"]`).count(), 1));

      await ui.$('#dir-input').fill(alpha);
      const first = await ui.withDialog('accept', () => ui.$('#dir-input').press('Enter'));
      assert.equal(first.type, 'confirm');
      for (const dir of [ws, alpha]) assert.ok(linesOf(first.message).includes(dir), `${dir} on a line of: ${first.message}`);
      await eventually(async () => assert.deepEqual((await app.status()).config.workspace_whitelist, [ws, alpha]));
      assert.deepEqual(JSON.parse(ui.posts('/api/workspace/authorize')[0].body), { workspace_whitelist: [ws, alpha], confirm: true });
      await eventually(async () => assert.equal(await ui.$(`.dir-tag[data-dir="${alpha}"]`).count(), 1));

      await ui.$('#dir-input').fill(beta);
      const second = await ui.withDialog('accept', () => ui.$('#add-dir').click());
      for (const dir of [ws, alpha, beta]) assert.ok(linesOf(second.message).includes(dir), `${dir} on a line of: ${second.message}`);
      await eventually(async () => assert.deepEqual((await app.status()).config.workspace_whitelist, [ws, alpha, beta]));
      await ui.expectText('#dir-count', '3 个目录');
    }),
  );

  it(
    'adds nothing when the dialog is declined or the directory is already listed',
    T,
    panelTest({ config: withDirs(['alpha']) }, async ({ app, ui }) => {
      const ws = app.sandbox.workspace;
      const alpha = join(app.sandbox.root, 'alpha');
      await ui.goTo('security');
      await eventually(async () => assert.equal(await ui.$(`.dir-tag[data-dir="${ws}"]`).count(), 1));

      await ui.$('#dir-input').fill(alpha);
      await ui.withDialog('dismiss', () => ui.$('#add-dir').click());
      // An already listed directory asks nothing; the next addition's dialog
      // shows that the page has handled it by then.
      await ui.$('#dir-input').fill(ws);
      await ui.$('#dir-input').press('Enter');
      await ui.expectText('#dir-msg', `该目录已在列表中：${ws}`);
      const before = ui.dialogs.length;
      await ui.$('#dir-input').fill(alpha);
      await ui.withDialog('dismiss', () => ui.$('#add-dir').click());
      assert.equal(ui.dialogs.length, before + 1, 'the listed directory asked nothing');
      assert.deepEqual(ui.posts('/api/workspace/authorize'), []);
      assert.deepEqual((await app.status()).config.workspace_whitelist, [ws]);
    }),
  );

  it(
    'removes a directory only after asking, and says it did',
    T,
    panelTest(
      {
        config: (sb) => {
          mkdirSync(join(sb.root, 'alpha'));
          return { workspace_whitelist: [sb.workspace, join(sb.root, 'alpha')] };
        },
      },
      async ({ app, ui }) => {
        const ws = app.sandbox.workspace;
        const alpha = join(app.sandbox.root, 'alpha');
        await ui.goTo('security');
        await eventually(async () => assert.equal(await ui.$(`.dir-tag[data-dir="${alpha}"]`).count(), 1));
        const remove = ui.$(`.dir-tag[data-dir="${alpha}"] .remove-dir`);
        const declined = await ui.withDialog('dismiss', () => remove.click());
        assert.ok(declined.message.includes(alpha), declined.message);
        await ui.expectText('#dir-msg', '未做改动：目录列表保持不变。');
        assert.deepEqual(ui.posts('/api/workspace/authorize'), [], 'nothing is sent when the owner declines');
        await ui.withDialog('accept', () => remove.click());
        await eventually(async () => assert.deepEqual((await app.status()).config.workspace_whitelist, [ws]));
        assert.deepEqual(JSON.parse(ui.posts('/api/workspace/authorize')[0].body), { workspace_whitelist: [ws], confirm: true });
        await ui.expectText('#dir-msg', `已移除目录：${alpha}`);
        await eventually(async () => assert.equal(await ui.$(`.dir-tag[data-dir="${alpha}"]`).count(), 0));
        await ui.expectText('#dir-count', '1 个目录');
      },
    ),
  );

  it(
    'checks a directory before asking, beside the field: relative, missing, a file',
    T,
    panelTest({ page: { allowConsole: [FAILED_LOAD] } }, async ({ app, ui }) => {
      const missing = join(app.sandbox.root, 'no-such-dir');
      const file = join(app.sandbox.workspace, 'a-file.txt');
      writeFileSync(file, 'x');
      await ui.goTo('security');
      for (const [typed, text] of [
        ['relative/dir', '白名单目录必须为绝对路径'],
        [missing, `白名单目录不存在: ${missing}`],
        [file, `不是目录，请选择文件夹: ${file}`],
      ]) {
        await ui.$('#dir-input').fill(typed);
        await ui.$('#add-dir').click();
        await ui.expectText('#dir-msg', text);
        assert.match(await ui.$('#dir-msg').getAttribute('class'), /\bis-error\b/);
        assert.equal(await borderOf(ui, '#dir-msg'), ERROR_BORDER);
        assert.equal(await ui.$('#dir-msg').isVisible(), true);
      }
      assert.deepEqual(ui.dialogs, [], 'the owner is asked nothing about a path that cannot be confirmed');
      assert.deepEqual(ui.posts('/api/workspace/authorize'), []);
      assert.deepEqual((await app.status()).config.workspace_whitelist, [app.sandbox.workspace]);
    }),
  );

  it(
    'adds the directory the folder picker returns',
    T,
    panelTest(
      {
        config: withDirs(['picked']),
        program: { display: true, pathPrefix: (sb) => fakeZenity(sb, { kind: 'choose', dir: join(sb.root, 'picked') }) },
      },
      async ({ app, ui }) => {
        const picked = join(app.sandbox.root, 'picked');
        await ui.goTo('security');
        const shown = await ui.withDialog('accept', () => ui.$('#browse-dir').click());
        assert.ok(linesOf(shown.message).includes(picked), shown.message);
        await eventually(async () =>
          assert.deepEqual((await app.status()).config.workspace_whitelist, [app.sandbox.workspace, picked]),
        );
        const args = readIfThere(join(app.sandbox.root, 'zenity-args'))?.split('\n');
        assert.ok(args?.includes('--directory'), `the picker asked for a folder: ${args}`);
        assert.equal(ui.posts('/api/fs/choose-folder').length, 1);
      },
    ),
  );

  it(
    'says so when the picker is closed without a choice',
    T,
    panelTest(
      { program: { display: true, pathPrefix: (sb) => fakeZenity(sb, { kind: 'cancel' }) } },
      async ({ app, ui }) => {
        await ui.goTo('security');
        await ui.$('#browse-dir').click();
        await ui.expectNotice('已取消目录选择，可重新选择或手工输入路径。', { places: ['#dir-msg'] });
        assert.deepEqual(ui.posts('/api/workspace/authorize'), []);
        assert.ok(readIfThere(join(app.sandbox.root, 'zenity-args')), 'the picker ran');
      },
    ),
  );

  it(
    'stops waiting for the picker when the owner cancels, and the picker is closed',
    T,
    panelTest(
      { program: { display: true, pathPrefix: (sb) => fakeZenity(sb, { kind: 'wait' }) } },
      async ({ app, ui }) => {
        await ui.goTo('security');
        assert.equal(await ui.visible('#cancel-browse'), false);
        await ui.$('#browse-dir').click();
        const pidFile = join(app.sandbox.root, 'zenity-pid');
        const pid = Number(await waitFor(() => readIfThere(pidFile)?.trim(), { timeoutMs: WAIT_MS }));
        assert.ok(pid > 0, 'the picker started');
        await ui.$('#cancel-browse').click();
        await eventually(async () => assert.equal(await ui.$('#browse-dir').isDisabled(), false));
        assert.equal(await ui.visible('#cancel-browse'), false);
        assert.ok(await waitFor(() => processEnded(pid), { timeoutMs: WAIT_MS }), `the picker ${pid} was closed`);
        assert.deepEqual(ui.posts('/api/workspace/authorize'), []);
      },
    ),
  );

  it(
    'offers pending directories for confirmation when none is confirmed',
    T,
    panelTest(
      {
        config: (sb) => {
          const dirs = ['older-a', 'older-b'].map((n) => join(sb.root, n));
          for (const d of dirs) mkdirSync(d);
          return { workspace_whitelist: dirs, workspace_confirmed: false };
        },
      },
      async ({ app, ui }) => {
        const dirs = ['older-a', 'older-b'].map((n) => join(app.sandbox.root, n));
        assert.deepEqual((await app.status()).pending_workspace_whitelist, dirs);
        await ui.expectText('#dir-count', '0 个目录');
        await ui.goTo('security');
        await eventually(async () => assert.equal(await ui.visible('#confirm-pending'), true));
        const shown = await ui.withDialog('accept', () => ui.$('#confirm-pending').click());
        for (const dir of dirs) assert.ok(linesOf(shown.message).includes(dir), `${dir} on a line of: ${shown.message}`);
        await eventually(async () => {
          const s = await app.status();
          assert.deepEqual([s.config.workspace_whitelist, s.config.workspace_confirmed, s.pending_workspace_whitelist], [dirs, true, null]);
        });
        await eventually(async () => assert.equal(await ui.visible('#confirm-pending'), false));
        await ui.expectText('#dir-count', '2 个目录');
      },
    ),
  );
});

// ---- switches and secret path --------------------------------------------------

describe('tool switches', () => {
  it(
    'saves each switch on change with the whole configuration',
    T,
    panelTest({}, async ({ app, ui }) => {
      await ui.goTo('security');
      const initial = (await app.status()).config;
      for (const key of SWITCHES) {
        const box = ui.$(`input[type=checkbox][data-switch="${key}"]`);
        await eventually(async () => assert.equal(await box.isChecked(), initial[key] === true, `${key} shows the stored value`));
      }
      for (const key of SWITCHES) {
        const box = ui.$(`input[type=checkbox][data-switch="${key}"]`);
        for (const value of [initial[key] !== true, initial[key] === true]) {
          const posted = ui.posts('/api/config').length;
          const click = () => ui.clickLabelOf(`input[type=checkbox][data-switch="${key}"]`);
          if (RISKY[key] === value) await ui.withDialog('accept', click);
          else await click();
          await eventually(async () => assert.equal((await app.status()).config[key], value, `${key} saved as ${value}`));
          const body = JSON.parse(ui.posts('/api/config')[posted].body);
          assert.equal(body[key], value);
          // Never a partial save: every field of the last read goes back.
          const stored = (await app.status()).config;
          for (const field of Object.keys(stored)) assert.ok(field in body, `${key}: the save carries ${field}`);
          await eventually(async () => assert.equal(await box.isEnabled(), true));
        }
      }
      assert.deepEqual((await app.status()).config, initial, 'every switch is back where it was');
      // The overview's summary follows the shell switch.
      const shellPill = () => ui.page.locator('#permission-summary').getByText(/^高危开关 · /).textContent();
      assert.equal(await shellPill(), '高危开关 · 关');
      await ui.withDialog('accept', () => ui.clickLabelOf('input[type=checkbox][data-switch="high_risk_tools_enabled"]'));
      await eventually(async () => assert.equal((await app.status()).config.high_risk_tools_enabled, true));
      await eventually(async () => assert.equal(await shellPill(), '高危开关 · 开'));
    }),
  );

  it('refuses a switch save before the first status read', T, async () => {
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    // The first status reply is held back until the refusal has been seen.
    const holdStatus = (page) =>
      page.route('**/api/status', async (route) => {
        await held;
        await route.continue().catch(() => {});
      });
    try {
      await withPanel(browser, { page: { beforeLoad: holdStatus } }, async ({ app, ui }) => {
        await ui.goTo('security');
        await ui.clickLabelOf('input[type=checkbox][data-switch="file_tools_enabled"]');
        await ui.expectNotice('请等待配置读取完成后再保存', { places: ['#switch-msg'] });
        assert.deepEqual(ui.posts('/api/config'), []);
        release();
        await ui.page.unroute('**/api/status');
        await ui.expectText('#status-pill', LOCAL_PILL);
        assert.deepEqual(ui.posts('/api/config'), []);
        assert.equal((await app.status()).config.file_tools_enabled, true);
      });
    } finally {
      release();
    }
  });
});

describe('secret path', () => {
  it(
    'makes random paths from the allowed alphabet without saving them',
    T,
    panelTest({}, async ({ app, ui }) => {
      await ui.goTo('security');
      const made = new Set();
      for (let i = 0; i < 3; i++) {
        await ui.$('#random-secret').click();
        const value = await ui.$('#secret-path').inputValue();
        assert.match(value, /^mcp_[abcdefghjkmnpqrstuvwxyz23456789]{32}$/);
        made.add(value);
      }
      assert.equal(made.size, 3, 'each one new');
      assert.equal((await app.status()).config.secret_path, app.secret);
      assert.deepEqual(ui.posts('/api/config'), []);
    }),
  );

  it(
    'refuses an empty path, saves a trimmed one without leading slashes, and serves the endpoint there',
    T,
    panelTest({}, async ({ app, ui }) => {
      await ui.goTo('security');
      // Only blanks and slashes: nothing is left once trimmed and stripped.
      await ui.$('#secret-path').fill(' // ');
      await ui.$('#save-secret').click();
      await ui.expectNotice('请输入有效的安全路径', { places: ['#secret-msg'] });
      assert.deepEqual(ui.posts('/api/config'), []);

      const next = 'mcp_abcdefghjkmnpqrstuvwxyz2345678';
      await ui.$('#secret-path').fill(`  //${next}  `);
      await ui.$('#save-secret').click();
      await eventually(async () => assert.equal((await app.status()).config.secret_path, next));
      assert.equal(JSON.parse(ui.posts('/api/config')[0].body).secret_path, next);
      // The save restarts the service on the new path; the status may show the
      // path a moment before the restart is done.
      await eventually(async () => assert.equal(await mcpInitializeStatus(app.mcp, next), 200));
      await ui.goTo('connection');
      await ui.expectText('#local-url', `http://127.0.0.1:${app.mcp}/${next}`);
      await ui.expectText('#bearer-token', next);
    }),
  );
});

// ---- tunnel ---------------------------------------------------------------------

// Fills the provider fields of the selected mode.
async function fillProvider(ui, { token, domain, region, natappConfirm }) {
  if (token !== undefined) await ui.$('#provider-token').fill(token);
  if (domain !== undefined) await ui.$('#provider-domain').fill(domain);
  if (region !== undefined) await ui.$('#cpolar-region').fill(region);
  if (natappConfirm !== undefined) await ui.setChecked('#natapp-confirm', natappConfirm);
}

const chooseMode = (ui, mode) => ui.setChecked(`input[name="tunnel-mode"][value="${mode}"]`, true);

describe('tunnel settings', () => {
  const saves = [
    { mode: 'quick', from: 'none', fields: {}, saved: {}, pill: ' · 本次不启动' },
    {
      mode: 'custom',
      fields: { token: 'cf-token-for-e2e', domain: 'mcp.example.com' },
      saved: { custom_domain: 'mcp.example.com' },
      provider: 'custom',
      pill: ' · 本次不启动',
    },
    {
      mode: 'cpolar',
      fields: { token: 'cpolar-token-for-e2e', domain: 'veldrin-e2e', region: 'us' },
      saved: { cpolar_subdomain: 'veldrin-e2e', cpolar_region: 'us' },
      provider: 'cpolar',
      pill: ' · 本次不启动',
    },
    {
      mode: 'natapp',
      fields: { token: 'natapp-token-for-e2e', natappConfirm: true },
      saved: { natapp_target_port: 'the MCP port' },
      provider: 'natapp',
      pill: ' · 本次不启动',
    },
    { mode: 'none', from: 'quick', fields: {}, saved: {}, pill: ' · 已就绪' },
  ];
  for (const { mode, from = 'none', fields, saved, provider, pill } of saves) {
    it(
      `saves mode ${mode}${provider ? ' with its provider fields' : ''}`,
      T,
      panelTest({ config: { tunnel_mode: from } }, async ({ app, ui }) => {
        await ui.goTo('connection');
        await eventually(async () =>
          assert.equal(await ui.$(`input[name="tunnel-mode"][value="${from}"]`).isChecked(), true, 'the stored mode is selected'),
        );
        await chooseMode(ui, mode);
        assert.equal(await ui.visible('#provider-fields'), provider !== undefined, 'provider fields only for a provider');
        await fillProvider(ui, fields);
        const since = ui.dialogs.length;
        await ui.$('#save-tunnel').click();
        await ui.expectNotice('隧道配置已保存！正在应用新模式…', { since, places: ['#tunnel-error'] });

        const expected = { tunnel_mode: mode, ...saved };
        if ('natapp_target_port' in expected) expected.natapp_target_port = app.mcp;
        const status = await app.status();
        for (const [key, value] of Object.entries(expected)) assert.equal(status.config[key], value, key);
        if (provider) assert.equal(status.provider_tokens_configured[provider], true, 'the token was stored');
        const body = JSON.parse(ui.posts('/api/config').at(-1).body);
        for (const [key, value] of Object.entries(expected)) assert.equal(body[key], value, `posted ${key}`);
        if (fields.token) assert.ok(!JSON.stringify(status).includes(fields.token), 'the status never shows a token');

        await ui.expectText('#tunnel-pill', MODE_NAMES[mode] + pill);
        await ui.expectText('#service-mode', MODE_NAMES[mode]);
        assert.equal(status.service.running, true, 'with -no-tunnel the service runs on in any mode');
      }),
    );
  }

  it(
    'refuses incomplete provider settings without saving',
    T,
    panelTest({}, async ({ app, ui }) => {
      const refusals = [
        { mode: 'custom', fields: { domain: 'mcp.example.com' }, text: `请先输入 ${MODE_NAMES.custom} 的 Token` },
        { mode: 'cpolar', fields: { domain: 'veldrin-e2e' }, text: `请先输入 ${MODE_NAMES.cpolar} 的 Token` },
        { mode: 'natapp', fields: { natappConfirm: true }, text: `请先输入 ${MODE_NAMES.natapp} 的 Token` },
        { mode: 'natapp', fields: { token: 'natapp-token-for-e2e', natappConfirm: false }, text: '请先按提示配置 NATAPP 官网的本地端口并确认' },
        // A reserved name needs its region.
        {
          mode: 'cpolar',
          fields: { token: 'cpolar-token-for-e2e', domain: 'veldrin-e2e', region: '' },
          text: '已填写保留子域名时必须选择区域（例如 cn 或 cn_top），请与 cpolar 官网保留的区域一致。',
        },
      ];
      await ui.goTo('connection');
      await eventually(async () => assert.equal(await ui.$('input[name="tunnel-mode"][value="none"]').isChecked(), true));
      for (const { mode, fields, text } of refusals) {
        await chooseMode(ui, 'none');
        await chooseMode(ui, mode);
        await fillProvider(ui, fields);
        await ui.$('#save-tunnel').click();
        await ui.expectText('#tunnel-error', text);
      }
      assert.deepEqual(ui.dialogs, [], 'refusals are shown beside the button, not in dialogs');
      assert.deepEqual(ui.posts('/api/config'), []);
      const status = await app.status();
      assert.equal(status.config.tunnel_mode, 'none');
      assert.deepEqual(status.provider_tokens_configured, { custom: false, cpolar: false, natapp: false });
    }),
  );

  it(
    'suggests the cpolar region from the subdomain and clears unsaved entries when the mode changes',
    T,
    panelTest({}, async ({ ui }) => {
      await ui.goTo('connection');
      await chooseMode(ui, 'cpolar');
      const region = () => ui.$('#cpolar-region').inputValue();
      assert.equal(await region(), 'cn_top');
      await ui.$('#provider-domain').fill('veldrin-e2e');
      assert.equal(await region(), 'cn');
      await ui.$('#provider-domain').fill('');
      assert.equal(await region(), 'cn_top');
      await ui.$('#cpolar-region').fill('hk');
      await ui.$('#provider-domain').fill('veldrin-e2e');
      assert.equal(await region(), 'hk', 'the owner\'s own region is kept');
      const suggestions = await ui.page.$$eval('#cpolar-regions option', (os) => os.map((o) => o.value));
      assert.deepEqual(suggestions, ['cn_top', 'cn', 'cn_vip', 'cn_vip_top', 'cn_nas', 'us', 'hk', 'tw', 'eu', 'au', 'ap', 'zaf']);

      await chooseMode(ui, 'custom');
      await fillProvider(ui, { token: 'typed-not-saved', domain: 'typed.example.com' });
      await chooseMode(ui, 'natapp');
      await chooseMode(ui, 'custom');
      assert.deepEqual(
        [await ui.$('#provider-token').inputValue(), await ui.$('#provider-domain').inputValue()],
        ['', ''],
        'unsaved entries are gone after switching',
      );
      await chooseMode(ui, 'quick');
      assert.equal(await ui.visible('#provider-fields'), false);
    }),
  );

  it(
    'checks the NATAPP confirmation when the stored target port is the MCP port',
    T,
    panelTest(
      { config: (sb, { mcp }) => ({ tunnel_mode: 'natapp', natapp_token: 'stored-natapp-token', natapp_target_port: mcp }) },
      async ({ ui }) => {
        await ui.goTo('connection');
        await eventually(async () => assert.equal(await ui.$('input[name="tunnel-mode"][value="natapp"]').isChecked(), true));
        await eventually(async () => assert.equal(await ui.$('#natapp-confirm').isChecked(), true));
      },
    ),
  );

  it(
    'clears a stored token only after confirmation, and says when there is none',
    T,
    panelTest({ config: { tunnel_mode: 'cpolar', cpolar_token: 'stored-cpolar-token' } }, async ({ app, ui }) => {
      assert.equal((await app.status()).provider_tokens_configured.cpolar, true);
      await ui.goTo('connection');
      await eventually(async () => assert.equal(await ui.$('input[name="tunnel-mode"][value="cpolar"]').isChecked(), true));
      const stored = await ui.text('#token-state');

      await ui.withDialog('dismiss', () => ui.$('#clear-token').click());
      assert.deepEqual(ui.posts('/api/config'), []);

      await ui.withDialog('accept', () => ui.$('#clear-token').click());
      await eventually(async () => assert.equal((await app.status()).provider_tokens_configured.cpolar, false));
      assert.equal(JSON.parse(ui.posts('/api/config')[0].body).clear_cpolar_token, true);
      await eventually(async () => assert.notEqual(await ui.text('#token-state'), stored, 'the token state follows'));

      const since = ui.dialogs.length;
      await ui.$('#clear-token').click();
      await ui.expectNotice('没有已保存的 Token', { since, places: ['#tunnel-error'] });
      assert.equal(ui.posts('/api/config').length, 1);
    }),
  );

  // The program's own failures are covered where they happen; here the page's
  // reading of each kind of failed save, with the reply made by the test.
  it(
    'tells whether a failed save stored the settings',
    T,
    panelTest({ page: { allowConsole: [FAILED_LOAD] } }, async ({ app, ui }) => {
      const json = (body) => ({ status: 400, contentType: 'application/json', body: JSON.stringify(body) });
      const failures = [
        { reply: (r) => r.fulfill(json({ ok: false, config_saved: true, message: 'restart refused' })), text: '配置已保存，但连接启动失败: restart refused' },
        { reply: (r) => r.fulfill(json({ ok: false, message: 'invalid value' })), text: '配置未保存: invalid value' },
        { reply: (r) => r.fulfill({ status: 502, contentType: 'text/plain', body: 'bad gateway\n' }), text: '配置未保存: 请求失败（HTTP 502）' },
        { reply: (r) => r.abort('connectionreset'), text: `保存请求未完成: ${NOT_REACHED}` },
      ];
      await ui.goTo('connection');
      await eventually(async () => assert.equal(await ui.$('input[name="tunnel-mode"][value="none"]').isChecked(), true));
      for (const { reply, text } of failures) {
        await ui.page.route('**/api/config', reply);
        await chooseMode(ui, 'quick');
        const since = ui.dialogs.length;
        await ui.$('#save-tunnel').click();
        await ui.expectNotice(text, { since, places: ['#tunnel-error'] });
        await ui.page.unroute('**/api/config');
      }
      assert.equal((await app.status()).config.tunnel_mode, 'none', 'nothing reached the program');
    }),
  );
});

// ---- approving an AI client ------------------------------------------------------

describe('approving an AI client at the built-in OAuth server', () => {
  const ORIGIN = `https://${PUBLIC_HOST}`;
  const REDIRECT_URI = 'https://client.example.com/oauth/callback';
  const CLIENT_NAME = 'veldrin-page-e2e-client';

  it(
    'shows a waiting request, allows it after a dialog naming the client, and refuses another',
    T,
    async () => {
      let fake;
      let tunnelPid = 0;
      let front;
      let net;
      try {
        await withPanel(
          browser,
          {
            config: { tunnel_mode: 'quick' },
            program: {
              tunnel: true,
              pathPrefix: (sb) => {
                const bin = join(sb.root, 'fake-bin');
                fake = installFakeCloudflared(bin);
                return bin;
              },
            },
          },
          async ({ app, ui }) => {
            const resource = `${ORIGIN}/${app.secret}`;
            const tls = publicHostCertificate(join(app.sandbox.root, 'certs'));
            front = await startTlsFront(tls);
            front.backendPort = app.mcp;
            net = routedClient(front, tls.cert, PUBLIC_HOST);
            const { fetchFn } = net;

            await eventually(async () => assert.equal((await app.status()).service.connection_url, resource));
            tunnelPid = fake.pid();
            await ui.expectText('#status-pill', '云端已连接');
            await ui.expectText('#service-state', '公网已连接');
            await ui.expectText('#mcp-url', resource);
            await ui.expectText('#auth-line', 'OAuth / 固定 Bearer 均可连接');
            await ui.expectText(
              '#conditions',
              '隧道已连接 / 本机 OAuth（连接须本人确认） / 工作目录已确认。仍需完成真实 OAuth 与 MCP 工具调用验证。',
            );
            await eventually(async () => assert.equal(await ui.visible('#approvals'), true));
            await ui.expectText('#approvals-empty', '当前没有等待授权的连接请求。');

            const prm = await discoverOAuthProtectedResourceMetadata(resource, undefined, fetchFn);
            const asMeta = await discoverAuthorizationServerMetadata(ORIGIN, { fetchFn });
            const clientInfo = await registerClient(ORIGIN, {
              metadata: asMeta,
              clientMetadata: {
                client_name: CLIENT_NAME,
                redirect_uris: [REDIRECT_URI],
                grant_types: ['authorization_code', 'refresh_token'],
                response_types: ['code'],
                token_endpoint_auth_method: 'client_secret_basic',
              },
              fetchFn,
            });
            // An authorisation request, left waiting for the owner.
            const ask = async (state) => {
              const { status, waiting, codeVerifier } = await requestAuthorization(ORIGIN, {
                fetchFn,
                metadata: asMeta,
                clientInformation: clientInfo,
                redirectUrl: REDIRECT_URI,
                state,
                resource: prm.resource,
              });
              assert.equal(status, 303);
              return { waiting, id: waiting.searchParams.get('request'), codeVerifier };
            };
            const answer = async (waiting) => {
              const back = await fetchFn(waiting, { redirect: 'manual' });
              await back.body?.cancel();
              assert.equal(back.status, 302);
              return new URL(back.headers.get('location'));
            };

            const first = await ask('state-one');
            const card = ui.$(`.approval-card[data-request-id="${first.id}"]`);
            await eventually(async () => assert.equal(await card.count(), 1));
            const cardText = await card.textContent();
            for (const part of [CLIENT_NAME, `返回地址：${REDIRECT_URI}`, `资源：${resource}`]) {
              assert.ok(cardText.replace(/\s+/g, '').includes(part.replace(/\s+/g, '')), `the card shows ${part}: ${cardText}`);
            }
            await eventually(async () => assert.equal(await ui.visible('#pending-count'), true));
            await ui.expectText('#pending-count', '1');

            const confirm = await ui.withDialog('accept', () => card.locator('.approval-allow').click());
            assert.equal(confirm.type, 'confirm');
            assert.ok(confirm.message.includes(CLIENT_NAME) && confirm.message.includes(REDIRECT_URI), confirm.message);
            await ui.expectNotice('已允许连接，请返回 ChatGPT 的授权页面。', { since: ui.dialogs.length - 1 });
            assert.deepEqual(JSON.parse(ui.posts('/api/oauth/decision')[0].body), { request_id: first.id, allow: true });

            const callback = await answer(first.waiting);
            assert.equal(callback.searchParams.get('state'), 'state-one');
            const code = callback.searchParams.get('code');
            assert.ok(code, callback.href);
            const tokens = await exchangeAuthorization(ORIGIN, {
              metadata: asMeta,
              clientInformation: clientInfo,
              authorizationCode: code,
              codeVerifier: first.codeVerifier,
              redirectUri: REDIRECT_URI,
              resource: prm.resource,
              fetchFn,
            });
            assert.equal(tokens.token_type, 'Bearer');
            await eventually(async () => assert.equal(await card.count(), 0));
            await eventually(async () => assert.equal(await ui.visible('#pending-count'), false));

            // The second: allow declined at the dialog (nothing sent), then refused.
            const second = await ask('state-two');
            const other = ui.$(`.approval-card[data-request-id="${second.id}"]`);
            await eventually(async () => assert.equal(await other.count(), 1));
            await ui.withDialog('dismiss', () => other.locator('.approval-allow').click());
            assert.equal(ui.posts('/api/oauth/decision').length, 1);
            const since = ui.dialogs.length;
            await other.locator('.approval-deny').click();
            await ui.expectNotice('已拒绝连接', { since });
            assert.deepEqual(JSON.parse(ui.posts('/api/oauth/decision')[1].body), { request_id: second.id, allow: false });
            const refused = await answer(second.waiting);
            assert.equal(refused.searchParams.get('error'), 'access_denied');
            await eventually(async () => assert.equal(await other.count(), 0));
            await ui.expectText('#approvals-empty', '当前没有等待授权的连接请求。');

            // The allowed client is listed as connected; the owner revokes it
            // after a dialog naming it, and its token is refused from then on.
            const endpoint = async () => {
              const res = await fetchFn(resource, {
                method: 'POST',
                headers: {
                  Authorization: `Bearer ${tokens.access_token}`,
                  'Content-Type': 'application/json',
                  Accept: 'application/json, text/event-stream',
                },
                body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: {
                  protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: CLIENT_NAME, version: '1' } } }),
              });
              await res.body?.cancel();
              return res.status;
            };
            assert.equal(await endpoint(), 200);
            await eventually(async () => assert.equal(await ui.visible('#connected-apps'), true));
            const connected = ui.$(`#connected-list .approval-card[data-client-id="${clientInfo.client_id}"]`);
            await eventually(async () => assert.equal(await connected.count(), 1));
            assert.ok((await connected.textContent()).includes(CLIENT_NAME));
            await ui.withDialog('dismiss', () => connected.locator('button').click());
            assert.equal(ui.posts('/api/oauth/revoke').length, 0, 'nothing is sent when the dialog is dismissed');
            const beforeRevoke = ui.dialogs.length;
            const asked = await ui.withDialog('accept', () => connected.locator('button').click());
            assert.ok(asked.message.includes(CLIENT_NAME), asked.message);
            await ui.expectNotice('已撤销该应用的授权并结束其会话', { since: beforeRevoke });
            assert.deepEqual(JSON.parse(ui.posts('/api/oauth/revoke')[0].body), { client_id: clientInfo.client_id });
            await eventually(async () => assert.equal(await connected.count(), 0));
            await ui.expectText('#connected-empty', '还没有已允许连接的应用。');
            assert.equal(await endpoint(), 401);
          },
        );
        assert.ok(tunnelPid > 0, 'the tunnel client ran');
        assert.ok(await waitFor(() => processEnded(tunnelPid), { timeoutMs: WAIT_MS }), 'the tunnel client ended with the program');
      } finally {
        if (tunnelPid && !processEnded(tunnelPid)) process.kill(tunnelPid, 'SIGKILL');
        await net?.agent.close();
        await front?.close();
      }
    },
  );
});

// ---- records ---------------------------------------------------------------------

// An audit log written before the program starts: records as the program
// writes them, in file order (oldest first), times in whole seconds.
const at = (seconds) => new Date((Math.floor(Date.now() / 1000) + seconds) * 1000).toISOString().replace('.000Z', 'Z');
const op = (id, tool, fields) => ({
  operation_id: id,
  client_name: 'fixture-client',
  client_version: '2.0',
  action: 'activity',
  tool,
  duration_ms: 0,
  ...fields,
});
const connectedAt = (seconds) => ({
  client_name: 'fixture-client',
  client_version: '2.0',
  phase: 'connected',
  timestamp: at(seconds),
  action: 'activity',
  tool: 'initialize',
  verdict: 'CONNECTED',
  duration_ms: 0,
});
function writeAuditFixture(sandbox, lines) {
  writeFileSync(sandbox.auditPath, lines.map((l) => (typeof l === 'string' ? l : JSON.stringify(l))).join('\n') + '\n');
}
// The AI items of the activity view, in order, each showing its parts.
async function assertFixtureItems(ui, expected) {
  await ui.goTo('activity');
  const ai = ui.$('.activity-item[data-kind="ai"]');
  await eventually(async () => assert.equal(await ai.count(), expected.length));
  const items = (await ai.allTextContents()).map((t) => t.replace(/\s+/g, ' '));
  expected.forEach((parts, i) => {
    for (const part of ['fixture-client 2.0', ...parts]) {
      assert.ok(items[i]?.includes(part), `item ${i} shows ${part}: ${JSON.stringify(items)}`);
    }
  });
}

describe('activity and audit records', () => {
  const CLIENT = 'veldrin-page-e2e';

  it(
    'shows each AI call once with its state, the summary, the filters and the audit verdicts',
    T,
    panelTest({ config: { high_risk_tools_enabled: true } }, async ({ app, ui }) => {
      const { sandbox } = app;
      writeFileSync(join(sandbox.workspace, 'notes.txt'), 'inside\n');
      writeFileSync(join(sandbox.outside, 'secret.txt'), 'outside\n');
      const { client } = await connectHttp(`http://127.0.0.1:${app.mcp}/${app.secret}`, {
        headers: { Authorization: `Bearer ${app.secret}` },
        name: CLIENT,
      });
      try {
        const calls = [
          { name: 'get_config', arguments: {}, ok: true },
          { name: 'read_file', arguments: { path: join(sandbox.workspace, 'notes.txt') }, ok: true },
          { name: 'read_file', arguments: { path: join(sandbox.outside, 'secret.txt') }, ok: false },
          // Matches a dangerous pattern and would be harmless if it ran.
          { name: 'execute_command', arguments: { command: 'echo del /s /q nothing' }, ok: false },
        ];
        for (const call of calls) {
          const result = await client.callTool({ name: call.name, arguments: call.arguments });
          assert.equal(result.isError === true, !call.ok, `${call.name}: ${textOf(result)}`);
        }
      } finally {
        await client.close().catch(() => {});
      }

      await ui.goTo('activity');
      const ai = ui.$('.activity-item[data-kind="ai"]');
      const system = ui.$('.activity-item[data-kind="system"]');
      // One connection record and one item per call, started and finished merged.
      await eventually(async () => assert.equal(await ai.count(), 5));
      const items = (await ai.allTextContents()).map((t) => t.replace(/\s+/g, ' '));
      // Each call's item, found by what only it shows (the order within one
      // second of records is the fixture test's business).
      const expected = [
        ['建立 MCP 连接', 'initialize', '连接已建立（历史记录）'],
        ['读取安全配置', 'get_config', '已完成', '无文件或命令参数'],
        ['读取文件', 'read_file', '已完成', join(sandbox.workspace, 'notes.txt')],
        ['读取文件', 'read_file', '失败 / 被拒绝', join(sandbox.outside, 'secret.txt')],
        ['执行命令', 'execute_command', '失败 / 被拒绝', 'echo del /s /q nothing'],
      ];
      for (const parts of expected) {
        // The fixed bearer's calls name it beside the client's own name.
        const matching = items.filter((t) => [CLIENT, '固定 Bearer', ...parts].every((p) => t.includes(p)));
        assert.equal(matching.length, 1, `one item with ${parts}: ${JSON.stringify(items)}`);
      }

      const records = (await app.api('GET', '/api/logs')).json.records.length;
      await eventually(async () => assert.equal(await system.count(), records));
      await ui.expectText('#activity-summary', `最近记录：5 项 AI 操作 · ${records} 项系统事件 · 执行中：0 项`);

      const filters = [
        { text: 'read_file', type: 'all', ai: 2 },
        { text: 'READ_FILE', type: 'all', ai: 2 },
        { text: 'secret.txt', type: 'all', ai: 1 },
        { text: '固定 Bearer', type: 'all', ai: 5 },
        { text: '已登记应用', type: 'all', ai: 0 },
        { text: '', type: 'ai', ai: 5, system: 0 },
        { text: '', type: 'system', ai: 0, system: records },
        { text: '', type: 'failure', ai: 2 },
      ];
      for (const f of filters) {
        await ui.$('#activity-filter').fill(f.text);
        await ui.$('#activity-type').selectOption(f.type);
        const what = `filter "${f.text}" / ${f.type}`;
        await eventually(async () => assert.equal(await ai.count(), f.ai, what));
        if (f.system !== undefined) assert.equal(await system.count(), f.system, what);
      }
      // The copy button copies what is shown, one record per line.
      await ui.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.url.replace(/\/$/, '') });
      await ui.$('#activity-filter').fill('read_file');
      await ui.$('#activity-type').selectOption('all');
      await eventually(async () => assert.equal(await ai.count(), 2));
      await ui.$('#copy-activity').click();
      await eventually(async () => {
        const copied = (await ui.page.evaluate(() => navigator.clipboard.readText())).split('\n');
        assert.equal(copied.length, 2, copied.join('\n'));
        for (const line of copied) assert.ok(line.includes('read_file') && line.includes(CLIENT), line);
      });
      await ui.$('#activity-filter').fill('');

      const verdicts = [
        { badge: '放行', tool: 'read_file', target: join(sandbox.workspace, 'notes.txt') },
        { badge: '越界拦截', tool: 'read_file', target: join(sandbox.outside, 'secret.txt') },
        { badge: '高危阻断', tool: 'execute_command', target: 'echo del /s /q nothing' },
      ];
      await ui.$('#refresh-audit').click();
      await eventually(async () => {
        const audit = await ui.$('.audit-item').allTextContents();
        for (const { badge, tool, target } of verdicts) {
          assert.ok(
            audit.some((t) => t.includes(badge) && t.includes(tool) && t.includes(target)),
            `an audit item ${badge} ${tool} ${target}: ${JSON.stringify(audit)}`,
          );
        }
        assert.ok(!audit.some((t) => t.includes('连接已建立')), 'activity records stay out of the audit list');
      });
    }),
  );

  it(
    'lists a call of a switched-off tool, which the client is told does not exist',
    T,
    panelTest({}, async ({ app, ui }) => {
      const { client } = await connectHttp(`http://127.0.0.1:${app.mcp}/${app.secret}`, {
        headers: { Authorization: `Bearer ${app.secret}` },
        name: CLIENT,
      });
      try {
        // The high-risk switch is off: the tool is not listed and not run.
        await assert.rejects(client.callTool({ name: 'execute_command', arguments: { command: 'echo hi' } }), /Unknown tool: execute_command/);
      } finally {
        await client.close().catch(() => {});
      }
      await ui.goTo('activity');
      const ai = ui.$('.activity-item[data-kind="ai"]');
      await eventually(async () => {
        const items = (await ai.allTextContents()).map((t) => t.replace(/\s+/g, ' '));
        const parts = [CLIENT, '执行命令', 'execute_command', '失败 / 被拒绝', 'command=echo hi', '此工具已在控制面板中关闭，未执行'];
        assert.equal(items.filter((t) => parts.every((p) => t.includes(p))).length, 1, JSON.stringify(items));
      });
      await ui.$('#activity-type').selectOption('failure');
      await eventually(async () => assert.equal(await ai.count(), 1));
    }),
  );

  it(
    'merges, dates and orders records from the audit log, newest first',
    T,
    panelTest(
      {
        config: (sb) => {
          writeAuditFixture(sb, [
            connectedAt(-600),
            op('op-1', 'list_directory', { phase: 'started', started_at: at(-590), timestamp: at(-590), target: '/srv/one', verdict: 'RUNNING' }),
            op('op-1', 'list_directory', { phase: 'finished', started_at: at(-590), timestamp: at(-589), target: '/srv/one', verdict: 'SUCCESS', duration_ms: 1234 }),
            'a line that is not JSON',
            // Started long ago and never finished.
            op('op-2', 'create_directory', { phase: 'started', started_at: at(-501), timestamp: at(-501), target: '/srv/two', verdict: 'RUNNING' }),
            op('op-3', 'move_file', { phase: 'started', started_at: at(-500), timestamp: at(-500), target: '/srv/three', verdict: 'RUNNING' }),
            op('op-3', 'move_file', { phase: 'finished', started_at: at(-500), timestamp: at(-499), target: '/srv/three', verdict: 'ERROR', reason: 'refused here', duration_ms: 7 }),
            // Started moments ago, not finished yet.
            op('op-4', 'start_search', { phase: 'started', started_at: at(0), timestamp: at(0), target: '/srv/four', verdict: 'RUNNING' }),
          ]);
          return {};
        },
      },
      async ({ app, ui }) => {
        await assertFixtureItems(ui, [
          ['搜索文件', 'start_search', '执行中', '/srv/four'],
          ['移动文件', 'move_file', '失败 / 被拒绝', '/srv/three', '7 ms', 'refused here'],
          ['创建目录', 'create_directory', '未收到结束记录', '/srv/two'],
          ['浏览目录', 'list_directory', '已完成', '/srv/one', '1234 ms'],
          ['建立 MCP 连接', 'initialize', '连接已建立（历史记录）'],
        ]);
        const records = (await app.api('GET', '/api/logs')).json.records.length;
        await ui.expectText('#activity-summary', `最近记录：5 项 AI 操作 · ${records} 项系统事件 · 执行中：1 项`);
      },
    ),
  );

  it(
    'lists the later of two records written within one second first',
    T,
    panelTest(
      {
        config: (sb) => {
          // The log's timestamps have whole seconds; the file's order tells
          // which of two records of one second is newer.
          writeAuditFixture(sb, [
            op('op-a', 'get_file_info', { phase: 'finished', started_at: at(-60), timestamp: at(-60), target: '/srv/a', verdict: 'SUCCESS' }),
            op('op-b', 'list_directory', { phase: 'finished', started_at: at(-60), timestamp: at(-60), target: '/srv/b', verdict: 'SUCCESS' }),
          ]);
          return {};
        },
      },
      async ({ ui }) => {
        await assertFixtureItems(ui, [
          ['浏览目录', 'list_directory', '/srv/b'],
          ['查询文件信息', 'get_file_info', '/srv/a'],
        ]);
      },
    ),
  );

  it(
    'says when there is no audit record',
    T,
    panelTest({}, async ({ ui }) => {
      await ui.goTo('activity');
      const empty = ui.page.locator('section[data-view="activity"]').getByText('暂无安全审计记录', { exact: true });
      await eventually(async () => assert.equal(await empty.isVisible(), true));
      assert.equal(await ui.$('.audit-item').count(), 0);
    }),
  );
});

// ---- a page from an earlier start, and quitting -----------------------------------

describe('a page left open and quitting', () => {
  it(
    'shows 403 once the program has been started again with a new token',
    T,
    panelTest({ page: { allowConsole: [FAILED_LOAD] } }, async ({ app, ui }) => {
      await ui.expectText('#status-pill', LOCAL_PILL);
      const oldToken = app.token;
      await app.restart();
      assert.notEqual(app.token, oldToken);
      await ui.goTo('activity');
      await ui.$('#refresh-audit').click();
      await ui.expectText('#message', '请求失败（HTTP 403）');
      assert.match(await ui.$('#message').getAttribute('class'), /\bis-error\b/);
      await ui.expectText('#status-pill', '状态读取失败');
    }),
  );

  it(
    'quits after confirmation, then shows that the program has exited and sends nothing more',
    T,
    panelTest({}, async ({ app, ui }) => {
      await ui.expectText('#status-pill', LOCAL_PILL);
      await ui.withDialog('dismiss', () => ui.$('#quit').click());
      assert.deepEqual(ui.posts('/api/app/quit'), []);
      assert.equal(app.program.running(), true);

      await ui.withDialog('accept', () => ui.$('#quit').click());
      const ended = await app.program.ended();
      assert.equal(ended.code, 0, ended.stderr);
      await ui.expectText('#status-pill', '程序已退出');
      await ui.expectText('#mcp-url', '程序已退出');
      // The service card no longer claims a running service.
      await ui.expectText('#service-state', '程序已退出');
      await eventually(async () => {
        const enabled = await ui.page.$$eval('button', (bs) => bs.filter((b) => !b.disabled).map((b) => b.id || b.textContent.trim()));
        assert.deepEqual(enabled, [], 'every button is disabled');
      });
      assert.equal(ui.posts('/api/app/quit').length, 1);

      const mark = ui.requests.length;
      await delay(10000);
      assert.deepEqual(ui.requests.slice(mark), [], 'no request after quitting');
    }),
  );
});

// ---- where the owner looks: messages beside their actions, one story of the state ----

// Whether the element is drawn inside the window (the owner can see it
// without scrolling).
const inView = (ui, selector) =>
  ui.page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect();
    return !el.hidden && r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight;
  });

describe('messages beside the action that caused them', () => {
  const SMALL = { width: 800, height: 600 };

  it(
    'shows a refusal inside the visible area of a small window, next to its button',
    T,
    panelTest({ page: { allowConsole: [FAILED_LOAD] } }, async ({ ui }) => {
      await ui.page.setViewportSize(SMALL);
      const cases = [
        { view: 'connection', prepare: () => chooseMode(ui, 'custom'), button: '#save-tunnel', slot: '#tunnel-error', text: `请先输入 ${MODE_NAMES.custom} 的 Token` },
        {
          view: 'security',
          prepare: () => ui.$('#secret-path').fill('short'),
          button: '#save-secret',
          slot: '#secret-msg',
          text: '安全路径未保存: 连接路径至少 24 位，不能包含空格或路径分隔符',
        },
      ];
      for (const c of cases) {
        await ui.goTo(c.view);
        await c.prepare();
        await ui.$(c.button).scrollIntoViewIfNeeded();
        await ui.$(c.button).click();
        await ui.expectText(c.slot, c.text);
        assert.equal(await inView(ui, c.slot), true, `${c.slot} is in the window`);
        assert.equal(await ui.visible('#message'), false, 'not sent to the strip above');
      }
    }),
  );

  it(
    'replaces what a card said with the outcome of its next action, and acknowledges every action',
    T,
    panelTest({ config: (sb) => (mkdirSync(join(sb.root, 'alpha')), {}), page: { allowConsole: [FAILED_LOAD] } }, async ({ app, ui }) => {
      // The tunnel card: a refusal goes when another mode is chosen.
      await ui.goTo('connection');
      await chooseMode(ui, 'natapp');
      await ui.$('#save-tunnel').click();
      await ui.expectText('#tunnel-error', `请先输入 ${MODE_NAMES.natapp} 的 Token`);
      await chooseMode(ui, 'cpolar');
      await eventually(async () => assert.equal(await ui.visible('#tunnel-error'), false));

      // The directory card: an error, then a declined confirmation.
      await ui.goTo('security');
      await ui.$('#dir-input').fill(join(app.sandbox.root, 'missing'));
      await ui.$('#add-dir').click();
      await ui.expectText('#dir-msg', `白名单目录不存在: ${join(app.sandbox.root, 'missing')}`);
      await ui.$('#dir-input').fill(join(app.sandbox.root, 'alpha'));
      await ui.withDialog('dismiss', () => ui.$('#add-dir').click());
      await ui.expectText('#dir-msg', '未做改动：目录列表保持不变。');
      assert.doesNotMatch(await ui.$('#dir-msg').getAttribute('class'), /is-error/);

      // A switch save says what it saved.
      await ui.clickLabelOf('input[type=checkbox][data-switch="file_tools_enabled"]');
      await ui.expectText('#switch-msg', '已保存：文件工具已关闭');
      await eventually(async () => assert.equal((await app.status()).config.file_tools_enabled, false));
    }),
  );
});

describe('one story of the service state', () => {
  it(
    'in local-only mode every view says that no tunnel runs, and a start says so too',
    T,
    panelTest({}, async ({ ui }) => {
      await ui.expectText('#status-pill', LOCAL_PILL);
      await ui.expectText('#service-state', '本机运行中');
      await ui.expectText('#service-note', '不启动隧道：只有这台电脑上的 MCP 客户端能连接。');
      await ui.$('#stop-service').click();
      await ui.expectText('#status-pill', '服务已停止');
      await ui.$('#start-service').click();
      await ui.expectText('#service-msg', '连接服务已启动；本次不使用隧道，只能在这台电脑上连接');
      await ui.goTo('connection');
      await ui.expectText('#tunnel-pill', `${MODE_NAMES.none} · 已就绪`);
      assert.match(await ui.text('#conditions'), /^本机直连（不使用隧道）/);
      assert.doesNotMatch(await ui.text('#conditions'), /未满足|隧道未连接/);
    }),
  );

  it(
    'with -no-tunnel in a tunnel mode it says that this start runs no tunnel',
    T,
    panelTest({ config: { tunnel_mode: 'quick' } }, async ({ ui }) => {
      await ui.expectText('#service-state', '本机运行中');
      await ui.expectText('#status-pill', LOCAL_PILL);
      await ui.expectText('#service-note', '本次以 -no-tunnel 启动，不启动隧道：只能在这台电脑上连接。');
      await ui.goTo('connection');
      await ui.expectText('#tunnel-pill', `${MODE_NAMES.quick} · 本次不启动`);
      assert.match(await ui.text('#conditions'), /^隧道未启动（-no-tunnel）/);
    }),
  );

  it(
    'says why the service is down at the first start without cloudflared, and what to do',
    T,
    panelTest({ config: { tunnel_mode: 'quick' }, program: { tunnel: true } }, async ({ app, ui }) => {
      const missing = '未找到 cloudflared，请安装 cloudflared 或将其放置在程序目录中';
      assert.equal((await app.status()).service.last_error, missing);
      await ui.expectText('#status-pill', '服务已停止 · 未能启动');
      const note = await eventually(async () => {
        const text = await ui.text('#service-note');
        assert.ok(text.startsWith(`未能启动：${missing}`), text);
        return text;
      });
      assert.match(note, /下载 cloudflared/);
      assert.match(note, /本机直连/);
      await ui.goTo('connection');
      await ui.expectText('#tunnel-last-error', `未能启动：${missing}`);
    }),
  );
});

describe('a program that is gone', () => {
  it('shows one clear state with the controls disabled when the program was killed', T, async () => {
    const app = await startApp();
    let ui;
    try {
      ui = await openPanel(browser, app, { allowConsole: [FAILED_LOAD] });
      await ui.expectText('#status-pill', LOCAL_PILL);
      process.kill(-app.program.pid, 'SIGKILL');
      await app.program.ended();
      await ui.expectText('#status-pill', '程序未运行');
      await ui.expectText('#service-state', '程序未运行');
      assert.match(await ui.text('#message'), /^Veldrin 程序没有运行/);
      assert.match(await ui.$('#message').getAttribute('class'), /\bis-error\b/);
      await eventually(async () => {
        const enabled = await ui.page.$$eval('button, input, select', (els) => els.filter((e) => !e.disabled).map((e) => e.id));
        assert.deepEqual(enabled, ['theme-toggle'], 'only the theme button stays usable');
      });
      assert.doesNotMatch(await ui.page.innerText('body'), /Failed to fetch/);
      ui.assertClean();
    } finally {
      await ui?.close();
      await killLeftovers();
      app.sandbox.remove();
    }
  });
});

describe('asking before what opens the machine wider', () => {
  const cases = [
    { key: 'high_risk_tools_enabled', from: false, says: /任意 Shell 命令/, kept: '未做改动：命令执行保持关闭。' },
    { key: 'dangerous_command_blocking', from: true, says: /破坏性命令将不再被阻断/, kept: '未做改动：高危指令拦截保持开启。' },
    { key: 'strict_whitelist_mode', from: true, says: /不能限制在授权目录内的工具/, kept: '未做改动：严格白名单保持开启。' },
  ];
  it(
    'asks before each risky switch, naming the consequence; declined, nothing is sent',
    T,
    panelTest({}, async ({ app, ui }) => {
      await ui.goTo('security');
      for (const { key, from, says, kept } of cases) {
        const box = `input[type=checkbox][data-switch="${key}"]`;
        await eventually(async () => assert.equal(await ui.$(box).isChecked(), from, key));
        const asked = await ui.withDialog('dismiss', () => ui.clickLabelOf(box));
        assert.equal(asked.type, 'confirm');
        assert.match(asked.message, says);
        await ui.expectText('#switch-msg', kept);
        assert.equal(await ui.$(box).isChecked(), from, `${key} is back`);
        assert.deepEqual(ui.posts('/api/config'), [], `${key}: nothing sent`);
        // Back the safe way: no question.
      }
      // The safe direction asks nothing.
      await ui.withDialog('accept', () => ui.clickLabelOf('input[type=checkbox][data-switch="dangerous_command_blocking"]'));
      await eventually(async () => assert.equal((await app.status()).config.dangerous_command_blocking, false));
      const asked = ui.dialogs.length;
      await ui.clickLabelOf('input[type=checkbox][data-switch="dangerous_command_blocking"]');
      await eventually(async () => assert.equal((await app.status()).config.dangerous_command_blocking, true));
      assert.equal(ui.dialogs.length, asked, 'turning blocking back on asks nothing');
    }),
  );

  it(
    'warns more strongly before a whole volume or the home folder',
    T,
    panelTest({}, async ({ app, ui }) => {
      await ui.goTo('security');
      for (const [dir, says] of [
        ['/', /整个磁盘的根目录/],
        [app.sandbox.home, /用户主目录/],
      ]) {
        await ui.$('#dir-input').fill(dir);
        const asked = await ui.withDialog('dismiss', () => ui.$('#add-dir').click());
        assert.match(asked.message, says, dir);
        assert.ok(linesOf(asked.message).includes(dir), asked.message);
      }
      // An ordinary folder gets the plain question.
      mkdirSync(join(app.sandbox.root, 'project'));
      await ui.$('#dir-input').fill(join(app.sandbox.root, 'project'));
      const plain = await ui.withDialog('dismiss', () => ui.$('#add-dir').click());
      assert.doesNotMatch(plain.message, /警告/);
      assert.deepEqual(ui.posts('/api/workspace/authorize'), []);
    }),
  );
});

describe('the owner\'s own actions in the activity view', () => {
  it(
    'lists starting and stopping the service, saved settings and directories',
    T,
    panelTest({ config: (sb) => (mkdirSync(join(sb.root, 'alpha')), {}) }, async ({ app, ui }) => {
      await ui.$('#stop-service').click();
      await ui.expectText('#status-pill', '服务已停止');
      await ui.$('#start-service').click();
      await ui.expectText('#status-pill', LOCAL_PILL);
      await ui.goTo('security');
      await ui.clickLabelOf('input[type=checkbox][data-switch="terminal_tools_enabled"]');
      await ui.expectText('#switch-msg', '已保存：终端会话已关闭');
      const alpha = join(app.sandbox.root, 'alpha');
      await ui.$('#dir-input').fill(alpha);
      await ui.withDialog('accept', () => ui.$('#add-dir').click());
      await ui.expectText('#dir-msg', `已添加目录：${alpha}`);
      await ui.goTo('activity');
      const system = ui.$('.activity-item[data-kind="system"]');
      await eventually(async () => {
        const shown = (await system.allTextContents()).join('\n');
        for (const line of ['控制面板：已停止连接服务', '控制面板：已启动连接服务', '控制面板：已保存设置：终端会话 关闭', `控制面板：已添加工作目录 ${alpha}`]) {
          assert.ok(shown.includes(line), `${line} in ${shown}`);
        }
      });
    }),
  );
});

describe('keyboard and accessibility', () => {
  it(
    'keeps the focus on a switch saved with Space, so a second Space saves it back',
    T,
    panelTest({}, async ({ app, ui }) => {
      await ui.goTo('security');
      const box = ui.$('input[type=checkbox][data-switch="file_tools_enabled"]');
      await eventually(async () => assert.equal(await box.isChecked(), true));
      await box.focus();
      for (const value of [false, true]) {
        await ui.page.keyboard.press('Space');
        // The page's save is over once it says so (a change during a save is undone).
        await ui.expectText('#switch-msg', `已保存：文件工具${value ? '已开启' : '已关闭'}`);
        assert.equal((await app.status()).config.file_tools_enabled, value);
        assert.equal(await ui.page.evaluate(() => document.activeElement?.dataset.switch), 'file_tools_enabled');
      }
    }),
  );

  it(
    'has no critical or serious axe-core violation in any view, light or dark',
    { timeout: 240000 },
    panelTest({}, async ({ ui }) => {
      const axe = readFileSync(new URL('./node_modules/axe-core/axe.min.js', import.meta.url), 'utf8');
      await ui.expectText('#status-pill', LOCAL_PILL);
      const found = [];
      for (const scheme of ['light', 'dark']) {
        await ui.page.evaluate((t) => localStorage.setItem('mcp-theme', t), scheme);
        await ui.page.reload();
        await ui.expectText('#status-pill', LOCAL_PILL);
        // Injected through the debugger, so the page's policy has no say.
        await ui.page.evaluate(axe);
        for (const view of ['overview', 'connection', 'security', 'activity']) {
          await ui.goTo(view);
          const violations = await ui.page.evaluate(async () => {
            // eslint-disable-next-line no-undef
            const r = await axe.run(document, { resultTypes: ['violations'] });
            return r.violations
              .filter((v) => v.impact === 'critical' || v.impact === 'serious')
              .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
          });
          for (const v of violations) found.push(`${scheme}/${view}: ${v}`);
        }
      }
      assert.deepEqual(found, []);
    }),
  );
});

describe('smaller things', () => {
  it(
    'is not offered for translation, loads no .ico, leaves no gap above an empty list and names tokens without stray blanks',
    T,
    panelTest({ config: { workspace_whitelist: [], workspace_confirmed: false } }, async ({ ui }) => {
      assert.equal(await ui.page.getAttribute('html', 'translate'), 'no');
      assert.equal(await ui.page.getAttribute('meta[name="google"]', 'content'), 'notranslate');
      await ui.goTo('security');
      await eventually(async () => assert.equal(await ui.visible('#dir-empty'), true));
      assert.equal(await ui.visible('#dir-tags'), false);
      await ui.goTo('connection');
      await chooseMode(ui, 'custom');
      await ui.expectText('#token-label', '自有 Cloudflare 隧道的 Token');
      await chooseMode(ui, 'natapp');
      await ui.expectText('#token-label', 'NATAPP 的 Token');
      assert.deepEqual(ui.requests.filter((r) => r.path.endsWith('.ico')), []);
    }),
  );

  it(
    'gets its style sheets compressed and, loaded again, only asks whether its files changed',
    T,
    () => {
      const seen = [];
      const watch = (page) =>
        page.on('response', async (r) => {
          const sent = await r.request().allHeaders();
          const got = await r.allHeaders();
          seen.push({ path: new URL(r.url()).pathname, status: r.status(), encoding: got['content-encoding'], asked: sent['if-none-match'] });
        });
      return withPanel(browser, { page: { beforeLoad: watch } }, async ({ ui }) => {
        await ui.expectText('#status-pill', LOCAL_PILL);
        const first = seen.splice(0);
        const sheets = first.filter((r) => r.path.endsWith('.css'));
        assert.equal(sheets.length, 3, JSON.stringify(first));
        for (const r of sheets) assert.deepEqual([r.status, r.encoding], [200, 'gzip'], r.path);
        await ui.page.reload();
        await ui.expectText('#status-pill', LOCAL_PILL);
        // The files the page itself loads (the icon is the browser's own
        // business: fetched, or not, and reported as it pleases).
        const again = seen.filter((r) => r.path.startsWith('/assets/') && /\.(css|woff2)$/.test(r.path));
        assert.ok(again.length >= 3, JSON.stringify(seen));
        for (const r of again) assert.deepEqual([r.status, Boolean(r.asked)], [304, true], `${r.path} is asked about with its tag`);
        assert.equal(seen.find((r) => r.path === '/')?.status, 200, 'the page itself is fetched whole');
      });
    },
  );

  it(
    'keeps the content to a readable width on a wide screen and folds the side bar in a narrow window',
    T,
    panelTest({}, async ({ ui }) => {
      await ui.page.setViewportSize({ width: 1920, height: 1080 });
      await ui.expectText('#status-pill', LOCAL_PILL);
      const width = (sel) => ui.page.$eval(sel, (el) => el.getBoundingClientRect().width);
      assert.ok((await width('.content')) <= 1320, `content ${await width('.content')} px`);
      await ui.page.setViewportSize({ width: 800, height: 600 });
      assert.ok((await width('.sidebar')) <= 80, `side bar ${await width('.sidebar')} px`);
      assert.equal(await ui.$('button[data-nav="security"]').getAttribute('aria-current'), null);
      assert.equal((await ui.$('button[data-nav="security"]').innerText()).trim(), '目录与权限', 'the entry keeps its name');
    }),
  );

  it(
    'paints the side bar down the whole of a long page and keeps its entries in view',
    T,
    panelTest({}, async ({ ui }) => {
      await ui.expectText('#status-pill', LOCAL_PILL);
      for (const size of [{ width: 800, height: 600 }, VIEWPORT]) {
        await ui.page.setViewportSize(size);
        for (const view of ['overview', 'connection']) {
          await ui.goTo(view);
          const m = await ui.page.evaluate((v) => {
            window.scrollTo(0, document.documentElement.scrollHeight);
            const bar = document.querySelector('.sidebar').getBoundingClientRect();
            const entry = document.querySelector(`button[data-nav="${v}"]`).getBoundingClientRect();
            return { page: document.documentElement.scrollHeight, top: bar.top + scrollY, bar: bar.height, entry: entry.top, inner: innerHeight };
          }, view);
          const what = `${size.width}x${size.height} ${view}: ${JSON.stringify(m)}`;
          assert.ok(m.page > m.inner + 100, `a long page: ${what}`);
          assert.equal(m.top, 0, what);
          assert.ok(Math.abs(m.bar - m.page) <= 1, `the side bar is as tall as the page: ${what}`);
          assert.ok(m.entry >= 0 && m.entry < m.inner, `the view's entry is in view at the bottom: ${what}`);
        }
      }
    }),
  );

  it(
    'says that the folder dialog is open while it is',
    T,
    panelTest(
      { program: { display: true, pathPrefix: (sb) => fakeZenity(sb, { kind: 'wait' }) } },
      async ({ ui }) => {
        await ui.goTo('security');
        await ui.$('#browse-dir').click();
        await ui.expectText('#dir-msg', '目录选择窗口已打开，请在弹出的窗口中选择目录（它可能在本窗口后面）。');
        await ui.$('#cancel-browse').click();
        await ui.expectText('#dir-msg', '已取消目录选择，可重新选择或手工输入路径。');
      },
    ),
  );
});
