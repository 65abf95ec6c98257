// The whole OAuth flow as a remote MCP client runs it, with the MCP SDK's OAuth
// client helpers, against the built-in OAuth server (in vd_oauth_host) behind a
// TLS front with a test certificate for the public tunnel host. The client uses
// port-less URLs of that host, so it sends the Host header the server insists
// on; its connections are routed to the loopback front instead of DNS.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  discoverAuthorizationServerMetadata,
  discoverOAuthProtectedResourceMetadata,
  exchangeAuthorization,
  extractWWWAuthenticateParams,
  refreshAuthorization,
  registerClient,
  startAuthorization,
} from '@modelcontextprotocol/sdk/client/auth.js';
import { InvalidGrantError } from '@modelcontextprotocol/sdk/server/auth/errors.js';

import { assertCleanExit, requiredBinary, routedClient, startLineDriver, startTlsFront } from './harness.mjs';

const PUBLIC_HOST = 'e2e-check.trycloudflare.com';
const ORIGIN = `https://${PUBLIC_HOST}`;
// Never fetched: the client reads the code off the redirect's Location.
const REDIRECT_URI = 'https://client.example.com/oauth/callback';
const CLIENT_NAME = 'veldrin-e2e-oauth';

// The host program: one JSON line per command, answered in order.
function startHost(root, { certDir } = {}) {
  const args = [join(root, 'data')];
  if (certDir) args.push(certDir);
  return startLineDriver(requiredBinary('VANTRY_OAUTH_HOST', 'vd_oauth_host'), args, {
    env: {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: join(root, 'home'),
      // The state file is sealed under a per-user key kept here; a restarted host
      // must find the same key.
      XDG_CONFIG_HOME: join(root, 'xdg'),
    },
  });
}

function makeClient(front, ca) {
  return routedClient(front, ca, PUBLIC_HOST);
}

async function callMcp(fetchFn, resource, bearer) {
  const headers = { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };
  if (bearer !== undefined) headers.Authorization = `Bearer ${bearer}`;
  const res = await fetchFn(resource, {
    method: 'POST',
    headers,
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }),
  });
  return { status: res.status, headers: res.headers, res, body: await res.text() };
}

// A PKCE verifier of the allowed alphabet and length that is not the client's.
function otherVerifier() {
  return randomBytes(32).toString('base64url');
}

describe('OAuth flow of a remote MCP client behind a TLS front', { timeout: 120000 }, () => {
  const ctx = {};
  // The endpoint's own metadata document: the only one served, beside the endpoint.
  const metadataUrl = () => `${ORIGIN}/.well-known/oauth-protected-resource${new URL(ctx.resource).pathname}`;

  before(async () => {
    ctx.root = mkdtempSync(join(tmpdir(), 'veldrin-oauth-e2e-'));
    for (const d of ['data', 'home', 'xdg', 'certs']) mkdirSync(join(ctx.root, d), { recursive: true, mode: 0o700 });
    ctx.host = await startHost(ctx.root, { certDir: join(ctx.root, 'certs') });
    const { hello } = ctx.host;
    assert.equal(typeof hello.port, 'number');
    ctx.resource = hello.resource;
    assert.ok(ctx.resource.startsWith(`${ORIGIN}/`), ctx.resource);
    ctx.ca = readFileSync(hello.ca, 'utf8');
    ctx.front = await startTlsFront({ cert: readFileSync(hello.cert, 'utf8'), key: readFileSync(hello.key, 'utf8') });
    ctx.front.backendPort = hello.port;
    ctx.client = makeClient(ctx.front, ctx.ca);
  });

  after(async () => {
    try {
      if (ctx.host) {
        assertCleanExit(await ctx.host.stop());
      }
    } finally {
      ctx.host?.kill();
      await ctx.client?.agent.close();
      await ctx.front?.close();
      if (ctx.root) rmSync(ctx.root, { recursive: true, force: true });
    }
  });

  // Runs the browser part of an authorization: the request, the waiting page,
  // the owner's decision through the host, and the redirect back to the client.
  async function authorize(verdict) {
    const { fetchFn } = ctx.client;
    const state = randomBytes(12).toString('hex');
    const { authorizationUrl, codeVerifier } = await startAuthorization(ctx.asUrl, {
      metadata: ctx.asMeta,
      clientInformation: ctx.clientInfo,
      redirectUrl: REDIRECT_URI,
      scope: 'mcp',
      state,
      resource: ctx.prm.resource,
    });
    assert.equal(authorizationUrl.origin, ORIGIN);
    assert.equal(authorizationUrl.searchParams.get('code_challenge_method'), 'S256');
    assert.equal(authorizationUrl.searchParams.get('resource'), ctx.resource);

    const start = await fetchFn(authorizationUrl, { redirect: 'manual' });
    await start.body?.cancel();
    assert.equal(start.status, 303);
    const waiting = new URL(start.headers.get('location'), authorizationUrl);
    assert.equal(waiting.origin, ORIGIN);
    const requestId = waiting.searchParams.get('request');
    assert.ok(requestId, waiting.href);

    const page = await fetchFn(waiting, { redirect: 'manual' });
    assert.equal(page.status, 200);
    assert.match(page.headers.get('content-type'), /^text\/html/);
    assert.equal(page.headers.get('location'), null);
    const pageText = await page.text();
    assert.ok(pageText.includes(CLIENT_NAME), 'the waiting page names the client');

    const pending = await ctx.host.command('pending');
    const mine = pending.filter((p) => p.id === requestId);
    assert.deepEqual(
      mine.map(({ client_name, redirect_uri, resource }) => ({ client_name, redirect_uri, resource })),
      [{ client_name: CLIENT_NAME, redirect_uri: REDIRECT_URI, resource: ctx.resource }],
      JSON.stringify(pending),
    );
    // The owner matches the code their browser shows with the one in the panel.
    assert.match(mine[0].match_code, /^[A-HJKMNP-Z2-9]{6}$/);
    assert.ok(pageText.includes(mine[0].match_code), 'the waiting page shows the match code');
    assert.deepEqual(await ctx.host.command(`decide ${requestId} ${verdict}`), { ok: true });
    // A request is decided once.
    const again = await ctx.host.command(`decide ${requestId} allow`);
    assert.equal(again.ok, false, JSON.stringify(again));
    assert.deepEqual(
      (await ctx.host.command('pending')).filter((p) => p.id === requestId),
      [],
    );

    const back = await fetchFn(waiting, { redirect: 'manual' });
    await back.body?.cancel();
    assert.equal(back.status, 302);
    const callback = new URL(back.headers.get('location'));
    assert.equal(`${callback.origin}${callback.pathname}`, REDIRECT_URI);
    assert.equal(callback.searchParams.get('state'), state);
    return { callback, codeVerifier };
  }

  it('discovers the protected resource and its authorization server through the public host', async () => {
    const { fetchFn } = ctx.client;
    ctx.prm = await discoverOAuthProtectedResourceMetadata(ctx.resource, undefined, fetchFn);
    assert.equal(ctx.prm.resource, ctx.resource);
    assert.deepEqual(ctx.prm.authorization_servers, [ORIGIN]);
    assert.deepEqual(ctx.prm.scopes_supported, ['mcp']);

    ctx.asUrl = ctx.prm.authorization_servers[0];
    ctx.asMeta = await discoverAuthorizationServerMetadata(ctx.asUrl, { fetchFn });
    assert.ok(ctx.asMeta, 'authorization server metadata found');
    assert.equal(ctx.asMeta.issuer, ORIGIN);
    assert.equal(ctx.asMeta.authorization_endpoint, `${ORIGIN}/oauth/authorize`);
    assert.equal(ctx.asMeta.token_endpoint, `${ORIGIN}/oauth/token`);
    assert.equal(ctx.asMeta.registration_endpoint, `${ORIGIN}/oauth/register`);
    assert.deepEqual(ctx.asMeta.code_challenge_methods_supported, ['S256']);
    assert.ok(ctx.asMeta.token_endpoint_auth_methods_supported.includes('client_secret_basic'));
  });

  it('registers a confidential client', async () => {
    ctx.clientInfo = await registerClient(ctx.asUrl, {
      metadata: ctx.asMeta,
      clientMetadata: {
        client_name: CLIENT_NAME,
        redirect_uris: [REDIRECT_URI],
        grant_types: ['authorization_code', 'refresh_token'],
        response_types: ['code'],
        token_endpoint_auth_method: 'client_secret_basic',
      },
      fetchFn: ctx.client.fetchFn,
    });
    assert.ok(ctx.clientInfo.client_id);
    assert.ok(ctx.clientInfo.client_secret);
    assert.equal(ctx.clientInfo.token_endpoint_auth_method, 'client_secret_basic');
    assert.deepEqual(ctx.clientInfo.redirect_uris, [REDIRECT_URI]);
  });

  it('refuses the client when the owner denies the request', async () => {
    const { callback } = await authorize('deny');
    assert.equal(callback.searchParams.get('error'), 'access_denied');
    assert.equal(callback.searchParams.get('code'), null);
  });

  it('gives a code once the owner allows, and tokens only for the right verifier', async () => {
    const { callback, codeVerifier } = await authorize('allow');
    assert.equal(callback.searchParams.get('error'), null);
    const code = callback.searchParams.get('code');
    assert.ok(code, callback.href);

    const exchange = (verifier) =>
      exchangeAuthorization(ctx.asUrl, {
        metadata: ctx.asMeta,
        clientInformation: ctx.clientInfo,
        authorizationCode: code,
        codeVerifier: verifier,
        redirectUri: REDIRECT_URI,
        resource: ctx.prm.resource,
        fetchFn: ctx.client.fetchFn,
      });
    await assert.rejects(exchange(otherVerifier()), InvalidGrantError);
    ctx.tokens = await exchange(codeVerifier);
    assert.equal(ctx.tokens.token_type, 'Bearer');
    assert.equal(ctx.tokens.scope, 'mcp');
    assert.ok(ctx.tokens.expires_in > 0);
    assert.ok(ctx.tokens.access_token);
    assert.ok(ctx.tokens.refresh_token);
    // The code is spent, and a replay also ends what its first exchange gave:
    // whoever replays it may have stolen it.
    await assert.rejects(exchange(codeVerifier), InvalidGrantError);
    const revoked = await callMcp(ctx.client.fetchFn, ctx.resource, ctx.tokens.access_token);
    assert.equal(revoked.status, 401, revoked.body);

    const again = await authorize('allow');
    ctx.tokens = await exchangeAuthorization(ctx.asUrl, {
      metadata: ctx.asMeta,
      clientInformation: ctx.clientInfo,
      authorizationCode: again.callback.searchParams.get('code'),
      codeVerifier: again.codeVerifier,
      redirectUri: REDIRECT_URI,
      resource: ctx.prm.resource,
      fetchFn: ctx.client.fetchFn,
    });
    assert.ok(ctx.tokens.access_token);
  });

  it('lets the bearer through to the MCP endpoint and challenges requests without it', async () => {
    const { fetchFn } = ctx.client;
    const ok = await callMcp(fetchFn, ctx.resource, ctx.tokens.access_token);
    assert.equal(ok.status, 200, ok.body);
    assert.deepEqual(JSON.parse(ok.body), { endpoint: 'mcp', path: new URL(ctx.resource).pathname });

    for (const bearer of [undefined, 'not-a-token', ctx.tokens.refresh_token]) {
      const denied = await callMcp(fetchFn, ctx.resource, bearer);
      assert.equal(denied.status, 401, `bearer ${bearer}: ${denied.body}`);
      const params = extractWWWAuthenticateParams(denied.res);
      // Only the endpoint itself is challenged, so the challenge may name its own metadata.
      assert.equal(params.resourceMetadataUrl?.href, metadataUrl());
      assert.equal(params.scope, 'mcp');
    }
    // The challenge leads a client to the same metadata it discovered.
    const viaChallenge = await discoverOAuthProtectedResourceMetadata(
      ctx.resource,
      { resourceMetadataUrl: new URL(metadataUrl()) },
      fetchFn,
    );
    assert.deepEqual(viaChallenge, ctx.prm);
  });

  it('refreshes into new tokens that work', async () => {
    ctx.refreshed = await refreshAuthorization(ctx.asUrl, {
      metadata: ctx.asMeta,
      clientInformation: ctx.clientInfo,
      refreshToken: ctx.tokens.refresh_token,
      resource: ctx.prm.resource,
      fetchFn: ctx.client.fetchFn,
    });
    assert.notEqual(ctx.refreshed.access_token, ctx.tokens.access_token);
    assert.notEqual(ctx.refreshed.refresh_token, ctx.tokens.refresh_token);
    const ok = await callMcp(ctx.client.fetchFn, ctx.resource, ctx.refreshed.access_token);
    assert.equal(ok.status, 200, ok.body);
  });

  it('keeps the refreshed tokens across a restart with the same data directory', async () => {
    const stopped = await ctx.host.stop();
    ctx.host = null;
    assertCleanExit(stopped);
    assert.ok(existsSync(join(ctx.root, 'data', 'oauth-state-quick.json')), 'state file written');

    ctx.host = await startHost(ctx.root);
    ctx.front.backendPort = ctx.host.hello.port;
    // Kept-alive connections led to the old process; start with fresh ones.
    await ctx.client.agent.close();
    ctx.client = makeClient(ctx.front, ctx.ca);

    const ok = await callMcp(ctx.client.fetchFn, ctx.resource, ctx.refreshed.access_token);
    assert.equal(ok.status, 200, ok.body);
    const denied = await callMcp(ctx.client.fetchFn, ctx.resource, 'not-a-token');
    assert.equal(denied.status, 401, denied.body);
  });

  it('after the restart still knows the spent refresh token and revokes its family on reuse', async () => {
    await assert.rejects(
      refreshAuthorization(ctx.asUrl, {
        metadata: ctx.asMeta,
        clientInformation: ctx.clientInfo,
        refreshToken: ctx.tokens.refresh_token,
        resource: ctx.prm.resource,
        fetchFn: ctx.client.fetchFn,
      }),
      InvalidGrantError,
    );
    const revoked = await callMcp(ctx.client.fetchFn, ctx.resource, ctx.refreshed.access_token);
    assert.equal(revoked.status, 401, revoked.body);
  });

  it('reached the server only through the TLS front, named as the public host', () => {
    assert.ok(ctx.front.serverNames.length > 0);
    assert.deepEqual(new Set(ctx.front.serverNames), new Set([PUBLIC_HOST]));
  });
});
