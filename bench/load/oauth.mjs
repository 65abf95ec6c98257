// The OAuth side of the load run: the program runs a quick tunnel (a fake
// cloudflared on its PATH announces the public host), a loopback TLS front
// stands in for the tunnel's edge, and access tokens come from the built-in
// OAuth server the way remote clients get them: registrations, then one
// authorisation per token, each allowed by the owner through the control
// panel's API, and the code exchanged with PKCE. Nothing leaves the machine:
// the clients' fetch connects only to the front.
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { dirname } from 'node:path';

const e2e = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'e2e');
const sdk = createRequire(join(e2e, 'package.json'));
const auth = sdk('@modelcontextprotocol/sdk/client/auth.js');
const { hostCertificate, requestAuthorization, routedClient, startTlsFront } = await import(join(e2e, 'harness.mjs'));
const { installFakeCloudflared } = await import(join(e2e, 'fake_tunnel.mjs'));

export const PUBLIC_HOST = 'veldrin-load.trycloudflare.com';
const ORIGIN = `https://${PUBLIC_HOST}`;
const REDIRECT_URI = 'https://client.example.com/oauth/callback'; // never fetched
const WAIT_MS = 20000;
// The server keeps eight token families per client and ends the oldest when a
// ninth is granted; each registered client here takes five.
const TOKENS_PER_CLIENT = 5;

// Puts the fake cloudflared into dir; the program finds it on PATH.
export function fakeTunnel(dir) {
  return installFakeCloudflared(dir, PUBLIC_HOST);
}

// The front and a fetch routed to it, once the program announces the public
// address; answers the front, the routed fetch and the MCP resource's URL.
export async function publicSide({ certDir, mcpPort, status }) {
  const tls = hostCertificate(certDir, PUBLIC_HOST);
  const front = await startTlsFront(tls);
  front.backendPort = mcpPort;
  const net = routedClient(front, tls.cert, PUBLIC_HOST);
  const deadline = Date.now() + WAIT_MS;
  let url;
  while (Date.now() < deadline) {
    url = (await status())?.service?.connection_url;
    if (url?.startsWith(ORIGIN)) break;
    await delay(50);
  }
  if (!url?.startsWith(ORIGIN)) throw new Error(`the tunnel's address was not announced (last: ${url})`);
  return { front, net, resource: url };
}

// count access tokens, each from its own authorisation that the owner allows
// through decide(requestId), five to a registered client.
export async function obtainTokens({ count, fetchFn, resource, decide }) {
  const prm = await auth.discoverOAuthProtectedResourceMetadata(resource, undefined, fetchFn);
  const metadata = await auth.discoverAuthorizationServerMetadata(ORIGIN, { fetchFn });
  const register = (n) =>
    auth.registerClient(ORIGIN, {
      metadata,
      clientMetadata: {
        client_name: `veldrin-load-${n}`,
        redirect_uris: [REDIRECT_URI],
        grant_types: ['authorization_code', 'refresh_token'],
        response_types: ['code'],
        token_endpoint_auth_method: 'client_secret_basic',
      },
      fetchFn,
    });
  const tokens = [];
  let clientInformation;
  for (let i = 0; i < count; i++) {
    if (i % TOKENS_PER_CLIENT === 0) clientInformation = await register(i / TOKENS_PER_CLIENT);
    const state = `load-${i}`;
    const { status, waiting, codeVerifier } = await requestAuthorization(ORIGIN, {
      fetchFn,
      metadata,
      clientInformation,
      redirectUrl: REDIRECT_URI,
      state,
      resource: prm.resource,
    });
    if (status !== 303) throw new Error(`authorisation ${i}: HTTP ${status}`);
    await decide(waiting.searchParams.get('request'));
    const back = await fetchFn(waiting, { redirect: 'manual' });
    await back.body?.cancel();
    const callback = new URL(back.headers.get('location') ?? 'about:blank');
    const code = callback.searchParams.get('code');
    if (back.status !== 302 || callback.searchParams.get('state') !== state || !code) {
      throw new Error(`authorisation ${i}: no code (HTTP ${back.status}, ${callback.href})`);
    }
    const t = await auth.exchangeAuthorization(ORIGIN, {
      metadata,
      clientInformation,
      authorizationCode: code,
      codeVerifier,
      redirectUri: REDIRECT_URI,
      resource: prm.resource,
      fetchFn,
    });
    tokens.push(t);
  }
  return tokens;
}
