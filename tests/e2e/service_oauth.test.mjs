// The connection service with a quick tunnel and its built-in OAuth server, as a
// remote MCP client meets it: a fake cloudflared on PATH announces the public
// host, a loopback TLS front stands in for the tunnel's edge, the SDK's OAuth
// helpers obtain tokens while the test plays the owner on the driver's input,
// and the SDK client uses the MCP endpoint with them.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  discoverAuthorizationServerMetadata,
  discoverOAuthProtectedResourceMetadata,
  exchangeAuthorization,
  refreshAuthorization,
  registerClient,
  startAuthorization,
} from '@modelcontextprotocol/sdk/client/auth.js';

import {
  ALL_TOOLS,
  WAIT_MS,
  assertCleanExit,
  connectHttp,
  makeSandbox,
  processEnded,
  routedClient,
  startServiceHost,
  startTlsFront,
  textOf,
  waitFor,
  withTimeout,
} from './harness.mjs';
import { installFakeCloudflared } from './fake_tunnel.mjs';

const PUBLIC_HOST = 'e2e-check.trycloudflare.com';
const ORIGIN = `https://${PUBLIC_HOST}`;
// Never fetched: the client reads the code off the redirect's Location.
const REDIRECT_URI = 'https://client.example.com/oauth/callback';
const CLIENT_NAME = 'veldrin-e2e-service-oauth';
const CONFIGURED_PORT = 18927;

// A request straight to the loopback listener with a Host of our choosing.
function rawPost(port, path, { host, bearer }) {
  const body = JSON.stringify({
    jsonrpc: '2.0',
    id: 1,
    method: 'initialize',
    params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: CLIENT_NAME, version: '0.0.1' } },
  });
  return withTimeout(
    new Promise((resolve, reject) => {
      const req = http.request(
        {
          host: '127.0.0.1',
          port,
          path,
          method: 'POST',
          agent: false,
          headers: {
            Host: host,
            Authorization: `Bearer ${bearer}`,
            'Content-Type': 'application/json',
            Accept: 'application/json, text/event-stream',
            'Content-Length': Buffer.byteLength(body),
          },
        },
        (res) => {
          let text = '';
          res.setEncoding('utf8');
          res.on('data', (c) => {
            text += c;
          });
          res.on('end', () => resolve({ status: res.statusCode, text }));
          res.on('error', reject);
        },
      );
      req.on('error', reject);
      req.end(body);
    }),
    `an answer for Host ${host}`,
  );
}

describe('built-in OAuth behind a quick tunnel', { timeout: 150000 }, () => {
  const ctx = { clients: [] };

  before(async () => {
    ctx.sandbox = makeSandbox({
      tunnel_mode: 'quick',
      port: CONFIGURED_PORT,
      workspace_whitelist: [],
      workspace_confirmed: false,
    });
    const bin = join(ctx.sandbox.root, 'bin');
    ctx.fake = installFakeCloudflared(bin, PUBLIC_HOST);
    const certs = join(ctx.sandbox.root, 'certs');
    mkdirSync(certs, { mode: 0o700 });
    ctx.host = await startServiceHost(
      ctx.sandbox,
      ['--tunnel-mode', 'quick', '--workspace', ctx.sandbox.workspace, '--cert-dir', certs],
      { pathPrefix: bin },
    );
    const { hello } = ctx.host;
    ctx.resource = `${ORIGIN}${hello.path}`;
    ctx.ca = readFileSync(hello.ca, 'utf8');
    ctx.front = await startTlsFront({ cert: readFileSync(hello.cert, 'utf8'), key: readFileSync(hello.key, 'utf8') });
    ctx.front.backendPort = hello.port;
    ctx.net = routedClient(ctx.front, ctx.ca, PUBLIC_HOST);
  });

  after(async () => {
    try {
      for (const { client } of ctx.clients) await client.close().catch(() => {});
      if (ctx.host) assertCleanExit(await ctx.host.stop());
    } finally {
      ctx.host?.kill();
      // A tunnel client left behind by a failed run must not sleep on.
      const pid = ctx.fake?.pid();
      if (pid && !processEnded(pid)) process.kill(pid, 'SIGKILL');
      await ctx.net?.agent.close();
      await ctx.front?.close();
      ctx.sandbox?.remove();
    }
  });

  it('starts the tunnel client from PATH and reports the public address once it is connected', async () => {
    const snap = await waitFor(
      async () => {
        const s = await ctx.host.command('snapshot');
        return s.tunnel_connected ? s : null;
      },
      { timeoutMs: 20000, intervalMs: 100 },
    );
    assert.ok(snap, `never connected: ${JSON.stringify(await ctx.host.command('snapshot'))}`);
    assert.equal(snap.running, true);
    assert.equal(snap.tunnel_mode, 'quick');
    assert.equal(snap.tunnel_url, ORIGIN);
    assert.equal(snap.tunnel_error, '');
    assert.equal(snap.oauth_mode, 'quick_local');
    assert.equal(snap.connection_url, ctx.resource);
    assert.deepEqual(snap.oauth_pending, []);
    // The tunnel points at the configured port, whatever the listener got.
    assert.deepEqual(ctx.fake.args(), ['tunnel', '--url', `http://127.0.0.1:${CONFIGURED_PORT}`]);
  });

  const register = (method) =>
    registerClient(ctx.asUrl, {
      metadata: ctx.asMeta,
      clientMetadata: {
        client_name: CLIENT_NAME,
        redirect_uris: [REDIRECT_URI],
        grant_types: ['authorization_code', 'refresh_token'],
        response_types: ['code'],
        token_endpoint_auth_method: method,
      },
      fetchFn: ctx.net.fetchFn,
    });

  it('discovers the resource and its authorization server and registers a client', async () => {
    const { fetchFn } = ctx.net;
    ctx.prm = await discoverOAuthProtectedResourceMetadata(ctx.resource, undefined, fetchFn);
    assert.equal(ctx.prm.resource, ctx.resource);
    assert.deepEqual(ctx.prm.authorization_servers, [ORIGIN]);

    ctx.asUrl = ctx.prm.authorization_servers[0];
    ctx.asMeta = await discoverAuthorizationServerMetadata(ctx.asUrl, { fetchFn });
    assert.equal(ctx.asMeta?.issuer, ORIGIN);
    assert.equal(ctx.asMeta.token_endpoint, `${ORIGIN}/oauth/token`);

    ctx.clientInfo = await register('client_secret_basic');
    assert.ok(ctx.clientInfo.client_id);
  });

  // A registered client's way to tokens: authorisation request, the owner's
  // decision on the service, the code, the exchange.
  const obtainTokens = async (clientInfo) => {
    const { fetchFn } = ctx.net;
    const state = randomBytes(12).toString('hex');
    const { authorizationUrl, codeVerifier } = await startAuthorization(ctx.asUrl, {
      metadata: ctx.asMeta,
      clientInformation: clientInfo,
      redirectUrl: REDIRECT_URI,
      scope: 'mcp',
      state,
      resource: ctx.prm.resource,
    });
    const start = await fetchFn(authorizationUrl, { redirect: 'manual' });
    await start.body?.cancel();
    assert.equal(start.status, 303);
    const waiting = new URL(start.headers.get('location'), authorizationUrl);
    const requestId = waiting.searchParams.get('request');
    assert.ok(requestId, waiting.href);

    // The owner sees the request in the service's status, with the code the
    // waiting page shows.
    const pending = await ctx.host.command('pending');
    assert.deepEqual(
      pending.map(({ id, client_name, redirect_uri, resource }) => ({ id, client_name, redirect_uri, resource })),
      [{ id: requestId, client_name: CLIENT_NAME, redirect_uri: REDIRECT_URI, resource: ctx.resource }],
    );
    const page = await fetchFn(waiting, { redirect: 'manual' });
    assert.ok((await page.text()).includes(pending[0].match_code), 'the waiting page shows the match code');
    assert.deepEqual(await ctx.host.command(`decide ${requestId} allow`), { ok: true });
    assert.deepEqual(await ctx.host.command('pending'), []);

    const back = await fetchFn(waiting, { redirect: 'manual' });
    await back.body?.cancel();
    assert.equal(back.status, 302);
    const callback = new URL(back.headers.get('location'));
    assert.equal(callback.searchParams.get('state'), state);
    const code = callback.searchParams.get('code');
    assert.ok(code, callback.href);

    const tokens = await exchangeAuthorization(ctx.asUrl, {
      metadata: ctx.asMeta,
      clientInformation: clientInfo,
      authorizationCode: code,
      codeVerifier,
      redirectUri: REDIRECT_URI,
      resource: ctx.prm.resource,
      fetchFn,
    });
    assert.equal(tokens.token_type, 'Bearer');
    assert.ok(tokens.access_token);
    assert.ok(tokens.refresh_token);
    return tokens;
  };

  it('gets tokens once the owner allows the request on the service', async () => {
    ctx.tokens = await obtainTokens(ctx.clientInfo);
  });

  const connect = async (accessToken) => {
    const c = await connectHttp(ctx.resource, {
      headers: { Authorization: `Bearer ${accessToken}` },
      fetchFn: ctx.net.fetchFn,
      name: CLIENT_NAME,
    });
    ctx.clients.push({ ...c, token: accessToken });
    return c.client;
  };

  it('lets an SDK client with the access token list the tools and call get_config', async () => {
    const client = await connect(ctx.tokens.access_token);
    assert.deepEqual(client.getServerVersion(), { name: 'Veldrin', version: '1.0.1' });
    const { tools } = await client.listTools();
    // The high-risk switch is off here.
    const highRisk = ['execute_command', 'interact_with_process', 'start_process'];
    assert.deepEqual(tools.map((t) => t.name).sort(), ALL_TOOLS.filter((n) => !highRisk.includes(n)));

    const cfg = await client.callTool({ name: 'get_config', arguments: {} });
    assert.equal(cfg.isError, false, textOf(cfg));
    assert.match(textOf(cfg), /^strict_whitelist_mode=true$/m);
    assert.ok(textOf(cfg).includes(ctx.sandbox.workspace), textOf(cfg));
    assert.ok(!textOf(cfg).includes(ctx.host.hello.token), 'the secret path stays out of the view');
  });

  it('refreshes into an access token that works', async () => {
    const refreshed = await refreshAuthorization(ctx.asUrl, {
      metadata: ctx.asMeta,
      clientInformation: ctx.clientInfo,
      refreshToken: ctx.tokens.refresh_token,
      resource: ctx.prm.resource,
      fetchFn: ctx.net.fetchFn,
    });
    assert.notEqual(refreshed.access_token, ctx.tokens.access_token);
    ctx.refreshed = refreshed;
    const client = await connect(refreshed.access_token);
    const { tools } = await client.listTools();
    assert.ok(tools.length > 0);
  });

  // The other ways a client may authenticate at the token endpoint: in the
  // form (how Claude registers) and not at all (a public client).
  for (const method of ['client_secret_post', 'none']) {
    it(`works end to end for a client registered with ${method}`, async () => {
      const clientInfo = await register(method);
      assert.equal(clientInfo.token_endpoint_auth_method, method);
      assert.equal(clientInfo.client_secret === undefined, method === 'none');
      const tokens = await obtainTokens(clientInfo);
      const refreshed = await refreshAuthorization(ctx.asUrl, {
        metadata: ctx.asMeta,
        clientInformation: clientInfo,
        refreshToken: tokens.refresh_token,
        resource: ctx.prm.resource,
        fetchFn: ctx.net.fetchFn,
      });
      const client = await connect(refreshed.access_token);
      const cfg = await client.callTool({ name: 'get_config', arguments: {} });
      assert.equal(cfg.isError, false, textOf(cfg));
    });
  }

  it('answers 421 when the Host is not the tunnel public host, even with a valid token', async () => {
    const { port, path } = ctx.host.hello;
    for (const host of [`127.0.0.1:${port}`, 'other-check.trycloudflare.com', `${PUBLIC_HOST}.example.com`]) {
      const res = await rawPost(port, path, { host, bearer: ctx.refreshed.access_token });
      assert.equal(res.status, 421, `Host ${host}: ${res.text}`);
      // Refused by the OAuth layer or by the endpoint's own check, never served.
      assert.match(res.text, /resource_host_mismatch|Tunnel Host is not current/, `Host ${host}`);
    }
    // The same request with the public host goes through, so the token was good.
    const ok = await rawPost(port, path, { host: PUBLIC_HOST, bearer: ctx.refreshed.access_token });
    assert.equal(ok.status, 200, ok.text);
    assert.ok(ok.text.includes('"serverInfo"'), ok.text);
  });

  // The owner's list of connected apps, and cutting one off: its token and
  // its refresh are refused from then on, its MCP session is gone, and the
  // other client goes on.
  it('lets the owner see the connected apps and revoke one while the others go on', async () => {
    const first = ctx.clientInfo.client_id;
    const listed = await ctx.host.command('clients');
    const mine = listed.find((c) => c.client_id === first);
    assert.ok(mine, JSON.stringify(listed));
    assert.deepEqual(Object.keys(mine), ['client_id', 'client_name', 'redirect_uris', 'native', 'approved_at',
      'last_used_at', 'sessions', 'calls_today']);
    assert.equal(mine.client_name, CLIENT_NAME);
    assert.deepEqual(mine.redirect_uris, [REDIRECT_URI]);
    assert.equal(mine.native, false);
    assert.ok(mine.sessions >= 1 && mine.calls_today >= 1, JSON.stringify(mine));
    assert.ok(mine.approved_at && mine.last_used_at, JSON.stringify(mine));

    const other = await register('none');
    const otherTokens = await obtainTokens(other);
    const otherClient = await connect(otherTokens.access_token);
    const firstClient = ctx.clients.find((c) => c.token === ctx.refreshed.access_token)?.client;
    assert.ok(firstClient, 'an SDK client of the first app is connected');

    const unknown = await ctx.host.command('revoke NOSUCHCLIENT');
    assert.equal(unknown.ok, false);
    assert.equal(unknown.error, '找不到该已连接的应用，可能已被撤销');
    assert.deepEqual(await ctx.host.command(`revoke ${first}`), { ok: true });

    const { port, path } = ctx.host.hello;
    const refused = await rawPost(port, path, { host: PUBLIC_HOST, bearer: ctx.refreshed.access_token });
    assert.equal(refused.status, 401, refused.text);
    await assert.rejects(
      refreshAuthorization(ctx.asUrl, {
        metadata: ctx.asMeta,
        clientInformation: ctx.clientInfo,
        refreshToken: ctx.refreshed.refresh_token,
        resource: ctx.prm.resource,
        fetchFn: ctx.net.fetchFn,
      }),
      (err) => /invalid_grant/i.test(`${err.errorCode ?? ''} ${err.name} ${err.message}`),
    );
    await assert.rejects(firstClient.callTool({ name: 'get_config', arguments: {} }));
    const after = await ctx.host.command('clients');
    assert.ok(!after.some((c) => c.client_id === first), JSON.stringify(after));
    assert.ok(after.some((c) => c.client_id === other.client_id), JSON.stringify(after));

    const still = await otherClient.callTool({ name: 'get_config', arguments: {} });
    assert.equal(still.isError, false, textOf(still));
  });

  it('stops the tunnel client with the service', async () => {
    const pid = ctx.fake.pid();
    assert.ok(pid > 0 && !processEnded(pid), `tunnel client ${pid} runs`);
    const stopped = await ctx.host.command('stop');
    assert.equal(stopped.ok, true, JSON.stringify(stopped));
    const snap = await ctx.host.command('snapshot');
    assert.equal(snap.running, false);
    assert.equal(snap.tunnel_connected, false);
    assert.equal(snap.connection_url, '');
    assert.ok(await waitFor(() => processEnded(pid), { timeoutMs: WAIT_MS }), `tunnel client ${pid} outlived the stop`);
  });
});

// Two clients let in by the owner, each with its own token: what one starts
// is not there for the other. Over HTTP, as the attack was made: client B
// listed, read, fed and ended client A's process sessions, and could present
// A's MCP session id.
describe('two OAuth clients with the high-risk switch on', { timeout: 150000 }, () => {
  const ctx = { clients: [] };

  before(async () => {
    ctx.sandbox = makeSandbox({ tunnel_mode: 'quick', port: CONFIGURED_PORT + 1, high_risk_tools_enabled: true });
    const bin = join(ctx.sandbox.root, 'bin');
    ctx.fake = installFakeCloudflared(bin, PUBLIC_HOST);
    const certs = join(ctx.sandbox.root, 'certs');
    mkdirSync(certs, { mode: 0o700 });
    ctx.host = await startServiceHost(
      ctx.sandbox,
      ['--tunnel-mode', 'quick', '--workspace', ctx.sandbox.workspace, '--cert-dir', certs],
      { pathPrefix: bin },
    );
    const { hello } = ctx.host;
    ctx.resource = `${ORIGIN}${hello.path}`;
    const ca = readFileSync(hello.ca, 'utf8');
    ctx.front = await startTlsFront({ cert: readFileSync(hello.cert, 'utf8'), key: readFileSync(hello.key, 'utf8') });
    ctx.front.backendPort = hello.port;
    ctx.net = routedClient(ctx.front, ca, PUBLIC_HOST);
  });

  after(async () => {
    try {
      for (const { client } of ctx.clients) await client.close().catch(() => {});
      if (ctx.host) assertCleanExit(await ctx.host.stop());
    } finally {
      ctx.host?.kill();
      const pid = ctx.fake?.pid();
      if (pid && !processEnded(pid)) process.kill(pid, 'SIGKILL');
      await ctx.net?.agent.close();
      await ctx.front?.close();
      ctx.sandbox?.remove();
    }
  });

  // Registration, the owner's approval on the driver, the code, the tokens.
  async function signIn(name) {
    const { fetchFn } = ctx.net;
    const prm = await discoverOAuthProtectedResourceMetadata(ctx.resource, undefined, fetchFn);
    const metadata = await discoverAuthorizationServerMetadata(ORIGIN, { fetchFn });
    const clientInformation = await registerClient(ORIGIN, {
      metadata,
      clientMetadata: { client_name: name, redirect_uris: [REDIRECT_URI], grant_types: ['authorization_code', 'refresh_token'],
        response_types: ['code'], token_endpoint_auth_method: 'none' },
      fetchFn,
    });
    const { authorizationUrl, codeVerifier } = await startAuthorization(ORIGIN, {
      metadata, clientInformation, redirectUrl: REDIRECT_URI, scope: 'mcp', state: name, resource: prm.resource,
    });
    const start = await fetchFn(authorizationUrl, { redirect: 'manual' });
    await start.body?.cancel();
    const waiting = new URL(start.headers.get('location'), authorizationUrl);
    assert.deepEqual(await ctx.host.command(`decide ${waiting.searchParams.get('request')} allow`), { ok: true });
    const back = await fetchFn(waiting, { redirect: 'manual' });
    await back.body?.cancel();
    const code = new URL(back.headers.get('location')).searchParams.get('code');
    const tokens = await exchangeAuthorization(ORIGIN, {
      metadata, clientInformation, authorizationCode: code, codeVerifier, redirectUri: REDIRECT_URI,
      resource: prm.resource, fetchFn,
    });
    const c = await connectHttp(ctx.resource, { headers: { Authorization: `Bearer ${tokens.access_token}` },
      fetchFn, name });
    ctx.clients.push(c);
    return { ...c, token: tokens.access_token };
  }

  it('keeps each client\'s process sessions and MCP session to itself', async () => {
    const alice = await signIn('alice');
    const bob = await signIn('bob');
    const started = await alice.client.callTool({ name: 'start_process', arguments: { command: 'cat', timeout_ms: 60000 } });
    assert.equal(started.isError, false, textOf(started));
    const sessionId = JSON.parse(textOf(started)).session_id;

    const listed = await bob.client.callTool({ name: 'list_sessions', arguments: {} });
    assert.deepEqual(JSON.parse(textOf(listed)), [], 'bob lists none of alice\'s sessions');
    const attempts = [
      { name: 'read_process_output', arguments: { session_id: sessionId } },
      { name: 'interact_with_process', arguments: { session_id: sessionId, input: 'planted by bob\n' } },
      { name: 'force_terminate', arguments: { session_id: sessionId } },
    ];
    for (const call of attempts) {
      const res = await bob.client.callTool(call);
      assert.equal(res.isError, true, `${call.name}: ${textOf(res)}`);
      assert.equal(textOf(res), '找不到当前程序创建的会话', call.name);
    }
    // Alice's own session is untouched: running, and without bob's input.
    const fed = await alice.client.callTool({ name: 'interact_with_process', arguments: { session_id: sessionId, input: 'from alice\n' } });
    assert.equal(fed.isError, false, textOf(fed));
    let out;
    assert.ok(await waitFor(async () => {
      out = JSON.parse(textOf(await alice.client.callTool({ name: 'read_process_output', arguments: { session_id: sessionId } })));
      return out.output.includes('from alice');
    }, { timeoutMs: WAIT_MS }), JSON.stringify(out));
    assert.equal(out.finished, false);
    assert.ok(!out.output.includes('planted'), out.output);

    // Bob's token with alice's MCP session id finds no session.
    const hijack = await ctx.net.fetchFn(ctx.resource, {
      method: 'POST',
      headers: { Authorization: `Bearer ${bob.token}`, 'Content-Type': 'application/json',
        Accept: 'application/json, text/event-stream', 'Mcp-Session-Id': alice.transport.sessionId,
        'Mcp-Protocol-Version': '2025-11-25' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 9, method: 'tools/call', params: { name: 'list_sessions', arguments: {} } }),
    });
    const hijackText = await hijack.text();
    assert.equal(hijack.status, 404, hijackText);

    // The owner revokes alice: her process session ends with her.
    const apps = await ctx.host.command('clients');
    const aliceApp = apps.find((a) => a.client_name === 'alice');
    assert.ok(aliceApp && aliceApp.sessions >= 1, JSON.stringify(apps));
    const pid = JSON.parse(textOf(started)).pid;
    assert.deepEqual(await ctx.host.command(`revoke ${aliceApp.client_id}`), { ok: true });
    assert.ok(await waitFor(() => processEnded(pid), { timeoutMs: WAIT_MS }), `alice's command ${pid} outlived the revocation`);
    const stillBob = await bob.client.callTool({ name: 'list_sessions', arguments: {} });
    assert.equal(stillBob.isError, false, textOf(stillBob));
  });
});
