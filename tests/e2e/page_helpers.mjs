// The control-panel page in a real browser: Debian's Chromium driven by
// playwright-core, against the built program in desktop mode with a data
// directory of its own. Every test gets a fresh program and a fresh browser
// context; the page's console errors, uncaught exceptions and
// Content-Security-Policy violations are collected and must be none, every
// native dialog is recorded and answered as the test planned, and every
// request the page sends is kept for the test to count.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { chromium } from 'playwright-core';

import { WAIT_MS, assertCleanExit, hostCertificate, waitFor, withTimeout } from './harness.mjs';
import { installFakeCloudflared as installTunnel } from './fake_tunnel.mjs';
import { apiCall, desktopSandbox, freePorts, killLeftovers, launch, quitThroughPanel, servingPanel } from './desktop_helpers.mjs';

export const CHROMIUM_PATH = '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
// The size of the program's own app window.
export const VIEWPORT = { width: 1180, height: 820 };

// Chromium's first start on a busy 2-core machine takes a while.
const BROWSER_START_MS = 60000;

export function launchBrowser() {
  return withTimeout(
    chromium.launch({ executablePath: CHROMIUM_PATH, args: CHROMIUM_ARGS, timeout: BROWSER_START_MS }),
    'chromium to start',
    BROWSER_START_MS + 5000,
  );
}

// Retries an assertion until it holds or ms have passed, then throws its last
// failure: the page polls every 3 s, so what it shows lags what it was told.
export async function eventually(check, ms = WAIT_MS) {
  const deadline = Date.now() + ms;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() >= deadline) throw e;
    }
    await delay(100);
  }
}

// ---- the program --------------------------------------------------------------

// The folder picker refuses to run without a display; a fake zenity needs none.
function launchProgram(sandbox, args, { legacy, pathPrefix, display }) {
  return launch(sandbox, args, { legacy, pathPrefix, extra: display ? { DISPLAY: ':99' } : {} });
}

// Starts the program in desktop mode without a window on two free ports
// (also written into config.json as its ports, so the page's local address
// and natapp's target port agree with where it listens). config is the
// overrides of config.json, or a function (sandbox, {panel, mcp}) that makes
// what they need in the sandbox and returns them. tunnel: false passes
// -no-tunnel; pathPrefix (a folder, or a function of the sandbox that makes
// one) goes first on PATH. Returns a handle whose token follows restarts.
export async function startApp(config = {}, { tunnel = false, legacy = true, pathPrefix, display = false } = {}) {
  const [panel, mcp] = await freePorts(2);
  const sandbox = desktopSandbox({ port: mcp, dashboard_port: panel, tunnel_mode: 'none' });
  const overrides = typeof config === 'function' ? config(sandbox, { panel, mcp }) : config;
  // Fake programs live in the sandbox, so their folder may be known only now.
  if (typeof pathPrefix === 'function') pathPrefix = pathPrefix(sandbox);
  sandbox.config = { ...sandbox.config, ...overrides };
  writeFileSync(join(sandbox.data, 'config.json'), JSON.stringify(sandbox.config, null, 2), { mode: 0o600 });
  const args = [
    '-mode',
    'desktop',
    '-no-browser',
    ...(tunnel ? [] : ['-no-tunnel']),
    '-addr',
    `127.0.0.1:${mcp}`,
    '-dashboard-addr',
    `127.0.0.1:${panel}`,
  ];
  const app = {
    sandbox,
    panel,
    mcp,
    secret: sandbox.config.secret_path,
    url: `http://127.0.0.1:${panel}/`,
    program: null,
    token: null,
    api: (method, path, body) => apiCall(panel, app.token, method, path, body),
    async status() {
      const res = await app.api('GET', '/api/status');
      assert.equal(res.status, 200, res.text);
      return res.json;
    },
    async start() {
      app.program = launchProgram(sandbox, args, { legacy, pathPrefix, display });
      app.token = await servingPanel(app.program, panel);
    },
    // Quits through the panel (when still running) and checks a clean exit.
    async stop() {
      if (app.program?.running()) await quitThroughPanel(panel, app.token);
      if (app.program) assertCleanExit(await app.program.ended());
    },
    // A new start on the same ports, and so a new token.
    async restart() {
      await app.stop();
      await app.start();
    },
  };
  try {
    await app.start();
  } catch (e) {
    await killLeftovers();
    sandbox.remove();
    throw e;
  }
  return app;
}

// ---- the page -----------------------------------------------------------------

// Opens the panel in a new context. allowConsole: patterns of console errors
// the test provokes on purpose (a refused or failed request is logged by the
// browser itself). beforeLoad(page) runs before the first navigation.
export async function openPanel(browser, app, { allowConsole = [], beforeLoad } = {}) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  context.setDefaultTimeout(WAIT_MS);
  // A first load fetches style sheets and fonts from a sanitizer build.
  context.setDefaultNavigationTimeout(2 * WAIT_MS);
  const problems = [];
  // Reported through a binding, so violations survive reloads and are seen
  // even when the page's own script is what broke.
  await context.exposeBinding('__veldrinPolicyViolation', (_source, text) => {
    problems.push(`CSP violation: ${text}`);
  });
  await context.addInitScript(() => {
    document.addEventListener(
      'securitypolicyviolation',
      (e) => {
        window.__veldrinPolicyViolation(`${e.violatedDirective} blocked ${e.blockedURI || '(inline)'} at ${e.sourceFile}:${e.lineNumber}`);
      },
      true,
    );
  });
  const page = await context.newPage();
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    if (allowConsole.some((re) => re.test(m.text()))) return;
    problems.push(`console error: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));

  // Native dialogs, answered in the order the test planned; an alert nobody
  // planned is a notice and is accepted, an unplanned confirm is refused.
  const dialogs = [];
  const plan = [];
  page.on('dialog', async (d) => {
    const planned = plan.shift();
    const answer = planned ?? (d.type() === 'alert' ? 'accept' : 'dismiss');
    dialogs.push({ type: d.type(), message: d.message(), answer, planned: planned !== undefined });
    try {
      if (answer === 'accept') await d.accept();
      else await d.dismiss();
    } catch {
      // the page went away meanwhile
    }
  });

  const requests = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    requests.push({ method: r.method(), path: url.pathname, body: r.postData(), at: Date.now() });
  });

  try {
    if (beforeLoad) await beforeLoad(page);
    await page.goto(app.url);
  } catch (e) {
    await context.close().catch(() => {});
    throw e;
  }

  const ui = {
    context,
    page,
    dialogs,
    requests,
    problems,
    $: (selector) => page.locator(selector),
    async text(selector) {
      return ((await page.locator(selector).textContent()) ?? '').trim();
    },
    // Waits (bounded) until the element's text is exactly `expected`.
    async expectText(selector, expected, ms = WAIT_MS) {
      await eventually(async () => assert.equal(await ui.text(selector), expected, selector), ms);
    },
    // Clicks the label around a check box or radio button, as the owner does:
    // the styled control drawn over the input is what takes the click.
    async clickLabelOf(selector) {
      await page.locator('label').filter({ has: page.locator(selector) }).click();
    },
    async setChecked(selector, value) {
      if ((await page.locator(selector).isChecked()) !== value) await ui.clickLabelOf(selector);
      assert.equal(await page.locator(selector).isChecked(), value, selector);
    },
    async visible(selector) {
      return page.locator(selector).isVisible();
    },
    async goTo(view) {
      await page.locator(`button[data-nav="${view}"]`).click();
      await eventually(async () => assert.equal(await ui.visible(`section[data-view="${view}"]`), true, view));
    },
    // Runs action while the next dialog is answered with `answer`; returns the
    // dialog once it has been seen.
    async withDialog(answer, action) {
      const seen = dialogs.length;
      plan.push(answer);
      await action();
      const shown = await waitFor(() => dialogs[seen], { timeoutMs: WAIT_MS });
      if (!shown) {
        plan.splice(plan.indexOf(answer), 1);
        assert.fail(`no dialog appeared (message strip: ${await ui.text('#message').catch(() => '?')})`);
      }
      return shown;
    },
    // Where the page tells the owner something: a native dialog or the
    // message strip. Waits until `text` has been shown in either, exactly.
    async expectNotice(text, { since = 0, places = ['#message'] } = {}) {
      await eventually(async () => {
        if (dialogs.slice(since).some((d) => d.message === text)) return;
        for (const place of places) {
          if ((await ui.text(place).catch(() => '')) === text) return;
        }
        const strips = await Promise.all(places.map((p) => ui.text(p).catch(() => '?')));
        assert.fail(`"${text}" was not shown; dialogs: ${JSON.stringify(dialogs.slice(since).map((d) => d.message))}, ${places.join(', ')}: ${JSON.stringify(strips)}`);
      });
    },
    posts(path) {
      return requests.filter((r) => r.method === 'POST' && r.path === path);
    },
    // Nothing went wrong in the page: no console error, uncaught exception,
    // policy violation, nor a confirmation the test did not expect.
    assertClean() {
      assert.deepEqual(problems, [], 'the page reported problems');
      const unplanned = dialogs.filter((d) => !d.planned && d.type !== 'alert');
      assert.deepEqual(unplanned, [], 'dialogs the test did not expect');
    },
    close: () => context.close().catch(() => {}),
  };
  return ui;
}

// One test's program and page: body gets { app, ui }; afterwards the page
// must be clean and the program must quit cleanly. Both are always ended.
export async function withPanel(browser, { config, program = {}, page = {} } = {}, body) {
  const app = await startApp(config, program);
  let ui;
  let failed = true;
  try {
    ui = await openPanel(browser, app, page);
    await body({ app, ui });
    ui.assertClean();
    failed = false;
  } finally {
    await ui?.close();
    try {
      if (!failed) await app.stop();
    } finally {
      await killLeftovers();
      app.sandbox.remove();
    }
  }
}

// ---- the built-in OAuth server behind a fake quick tunnel ----------------------

export const PUBLIC_HOST = 'e2e-page.trycloudflare.com';

// The fake cloudflared, announcing the public host.
export function installFakeCloudflared(dir) {
  return installTunnel(dir, PUBLIC_HOST);
}

// A certificate for the public host that the loopback TLS front presents.
export function publicHostCertificate(dir) {
  return hostCertificate(dir, PUBLIC_HOST);
}
