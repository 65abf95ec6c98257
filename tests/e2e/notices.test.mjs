// End to end in desktop mode: a new connection request at the built-in OAuth
// server (behind a fake quick tunnel) raises one desktop notice on a private
// session bus, whose notification service is the tests' recorder; clicking
// the notice opens the panel on the approval card in a stand-in browser; with
// no notification service one log line is all that changes.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, describe, it } from 'node:test';

import { apiCall, desktopSandbox, fakeBrowser, freePorts, killLeftovers, launch, quitThroughPanel, request, servingPanel } from './desktop_helpers.mjs';
import { installFakeCloudflared } from './fake_tunnel.mjs';
import { WAIT_MS, assertCleanExit, registrationBody, requiredBinary, startLineDriver, waitFor, withTimeout } from './harness.mjs';

const HOST = 'e2e-notice.trycloudflare.com';
const REDIRECT = 'https://client.example.com/oauth/callback';
const NOTICE_FAILED = '桌面通知失败: ';

after(killLeftovers);

// dbus-daemon on a socket in dir; resolves to its address once it listens.
async function privateBus(dir) {
  const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address', `--address=unix:path=${join(dir, 'bus')}`], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const address = await withTimeout(
    new Promise((resolve, reject) => {
      daemon.once('error', reject);
      createInterface({ input: daemon.stdout }).once('line', resolve);
    }),
    'dbus-daemon to print its address',
  );
  return { address: address.trim(), stop: () => daemon.kill('SIGTERM') };
}

// The program in desktop mode with a quick tunnel, no window at the start,
// the stand-in browser on PATH and the given session bus.
async function startDesktop(busAddress) {
  const [panel, mcp] = await freePorts(2);
  const sandbox = desktopSandbox({ port: mcp, dashboard_port: panel, tunnel_mode: 'quick' });
  writeFileSync(join(sandbox.data, 'config.json'), JSON.stringify(sandbox.config, null, 2), { mode: 0o600 });
  const browser = fakeBrowser(sandbox);
  installFakeCloudflared(browser.bin, HOST);
  const args = ['-mode', 'desktop', '-no-browser', '-addr', `127.0.0.1:${mcp}`, '-dashboard-addr', `127.0.0.1:${panel}`];
  const program = launch(sandbox, args, { pathPrefix: browser.bin, extra: { DBUS_SESSION_BUS_ADDRESS: busAddress } });
  const token = await servingPanel(program, panel);
  const status = async () => (await apiCall(panel, token, 'GET', '/api/status')).json;
  const resource = `https://${HOST}/${sandbox.config.secret_path}`;
  await waitFor(async () => (await status())?.service?.connection_url === resource, { timeoutMs: WAIT_MS });
  assert.equal((await status()).service.connection_url, resource, 'the tunnel is up');
  const publicCall = (options) => request(mcp, { ...options, headers: { Host: HOST, ...(options.headers ?? {}) } });
  return {
    sandbox,
    browser,
    program,
    panel,
    status,
    // A registered client's authorisation request, left waiting for the owner.
    async ask(name) {
      const reg = await publicCall({ method: 'POST', path: '/oauth/register', headers: { 'Content-Type': 'application/json' }, body: registrationBody(name, REDIRECT) });
      assert.equal(reg.status, 201, reg.text);
      const challenge = createHash('sha256').update(randomBytes(32).toString('base64url')).digest('base64url');
      const query = new URLSearchParams({
        response_type: 'code',
        client_id: JSON.parse(reg.text).client_id,
        redirect_uri: REDIRECT,
        code_challenge: challenge,
        code_challenge_method: 'S256',
        resource,
        state: 'st',
      });
      const res = await publicCall({ path: `/oauth/authorize?${query}` });
      assert.equal(res.status, 303, res.text);
      const waiting = res.headers.location;
      const pending = (await status()).service.oauth_pending;
      assert.equal(pending.length, 1, JSON.stringify(pending));
      return { match: pending[0].match_code, waiting: () => publicCall({ path: waiting }) };
    },
    async stop() {
      await quitThroughPanel(panel, token);
      assertCleanExit(await program.ended());
      sandbox.remove();
    },
  };
}

describe('a desktop notice for each new connection request', { timeout: 120000 }, () => {
  it('names the client and its match code, and a click opens the approval card', async () => {
    const app0 = desktopSandbox(); // only a folder for the bus
    const bus = await privateBus(app0.root);
    const recorder = await startLineDriver(requiredBinary('VANTRY_NOTICE_SERVICE', 'notice service'), [], {
      env: { PATH: process.env.PATH, DBUS_SESSION_BUS_ADDRESS: bus.address },
    });
    try {
      assert.deepEqual(recorder.hello, { ready: true });
      const app = await startDesktop(bus.address);
      const { match } = await app.ask('notice-client');
      await waitFor(async () => (await recorder.command('notices')).length > 0, { timeoutMs: WAIT_MS });
      const notices = await recorder.command('notices');
      assert.equal(notices.length, 1, JSON.stringify(notices));
      const [n] = notices;
      assert.deepEqual(
        { app: n.app, summary: n.summary, body: n.body, actions: n.actions },
        { app: 'Veldrin', summary: '新的连接请求', body: `notice-client 请求连接，核对码 ${match}`, actions: ['default', '打开控制台'] },
      );
      assert.equal(app.browser.read(), null, 'no window before the click');
      await recorder.command(`click ${n.id} default`);
      const window = await waitFor(() => app.browser.read(), { timeoutMs: WAIT_MS });
      assert.ok(window, `the panel opened: ${app.program.stderr()}`);
      assert.ok(window.args.includes(`--app=http://127.0.0.1:${app.panel}/#approvals`), window.args.join(' '));
      assert.ok(!app.program.lines().some((l) => l.includes(NOTICE_FAILED)), app.program.stderr());
      await app.stop();
    } finally {
      await recorder.stop().catch(() => recorder.kill());
      bus.stop();
      app0.remove();
    }
  });

  it('with no notification service on the bus logs one line and the request waits as usual', async () => {
    const app0 = desktopSandbox();
    const bus = await privateBus(app0.root);
    try {
      const app = await startDesktop(bus.address);
      const { waiting } = await app.ask('quiet-client');
      await app.program.logged(`${NOTICE_FAILED}桌面通知服务不可用`);
      const page = await waiting();
      assert.equal(page.status, 200, 'the waiting page is served');
      assert.equal((await app.status()).service.oauth_pending.length, 1);
      assert.equal(app.program.lines().filter((l) => l.includes(NOTICE_FAILED)).length, 1, app.program.stderr());
      await app.stop();
    } finally {
      bus.stop();
      app0.remove();
    }
  });
});
