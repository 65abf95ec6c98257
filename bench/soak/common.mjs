// What the soak's load and its attacks share: the public host the fake
// tunnel announces, fetches and raw TLS sockets that reach the program only
// through that tunnel's loopback edge, the control panel's API, and the OAuth
// steps a remote client takes. Nothing here connects anywhere but 127.0.0.1.
import http from 'node:http';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import tls from 'node:tls';
import { fileURLToPath } from 'node:url';

const e2e = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'e2e');
export const sdk = createRequire(join(e2e, 'package.json'));
const { Agent } = sdk('undici');
const auth = sdk('@modelcontextprotocol/sdk/client/auth.js');
const { startAuthorization } = auth;
const { registrationBody } = await import(join(e2e, 'harness.mjs'));

export const PUBLIC_HOST = 'veldrin-soak.trycloudflare.com';
export const ORIGIN = `https://${PUBLIC_HOST}`;
export const REDIRECT_URI = 'https://client.example.com/oauth/callback'; // never fetched

export const now = () => Number(process.hrtime.bigint()) / 1e6; // ms
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, Math.max(0, ms)));

// The promise's value, or fallback once ms have passed; the timer goes with
// it, so that nothing left over keeps the process alive.
export function within(promise, ms, fallback) {
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve(fallback), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// One TLS connection to the tunnel's edge, verified for the public host.
export function edgeSocket(edge, { timeoutMs = 30000 } = {}) {
  return new Promise((resolve, reject) => {
    edge.context ??= tls.createSecureContext({ ca: edge.ca }); // parsed once, not per connection
    const socket = tls.connect({ host: '127.0.0.1', port: edge.port, servername: PUBLIC_HOST, secureContext: edge.context });
    const timer = setTimeout(() => socket.destroy(new Error('TLS connect timed out')), timeoutMs);
    socket.once('secureConnect', () => {
      clearTimeout(timer);
      resolve(socket);
    });
    socket.once('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
  });
}

// A fetch whose every connection goes to the edge (whatever the URL's host,
// so a client can also send a foreign Host); extra headers go on every
// request, the Authorization header from bearer() when it is given. Every
// request is bounded by timeoutMs but a session's event stream (a GET that
// accepts text/event-stream), which lives as long as its session.
export function edgeFetch(edge, { headers = {}, bearer, timeoutMs = 30000, connections } = {}) {
  const agent = new Agent({
    ...(connections ? { connections } : {}),
    connect(opts, callback) {
      edgeSocket(edge, { timeoutMs }).then(
        (s) => callback(null, s),
        (e) => callback(e, null),
      );
    },
  });
  const fetchFn = (url, init = {}) => {
    const h = new Headers(init.headers ?? {});
    for (const [k, v] of Object.entries(headers)) h.set(k, v);
    if (bearer) h.set('Authorization', `Bearer ${bearer()}`);
    const method = (init.method ?? 'GET').toUpperCase();
    const stream = method === 'GET' && (h.get('accept') ?? '').includes('text/event-stream');
    const bound = stream ? null : AbortSignal.timeout(timeoutMs);
    const signal = init.signal && bound ? AbortSignal.any([init.signal, bound]) : (init.signal ?? bound ?? undefined);
    return fetch(url, { ...init, headers: h, dispatcher: agent, signal });
  };
  return { fetchFn, agent };
}

// One request to the control panel's API with its token: { status, json }.
export function panelCall(panel, method, path, body, { timeoutMs = 30000 } = {}) {
  const data = method === 'POST' ? JSON.stringify(body ?? {}) : undefined;
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: '127.0.0.1',
        port: panel.port,
        method,
        path,
        agent: false,
        timeout: timeoutMs,
        headers: {
          'X-Vantry-Token': panel.token,
          ...(data ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } : {}),
        },
      },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (c) => {
          text += c;
        });
        res.on('end', () => {
          let json = null;
          try {
            json = JSON.parse(text);
          } catch {
            // not JSON
          }
          resolve({ status: res.statusCode, json });
        });
        res.on('error', reject);
      },
    );
    req.on('timeout', () => req.destroy(new Error(`${path}: timed out after ${timeoutMs} ms`)));
    req.on('error', reject);
    req.end(data);
  });
}

// The owner's answer to one waiting request, as the panel's button gives it.
export async function decide(panel, requestId, allow, opts) {
  const r = await panelCall(panel, 'POST', '/api/oauth/decision', { request_id: requestId, allow }, opts);
  if (r.status !== 200) throw new StepError('decide', r.status, JSON.stringify(r.json));
  return r;
}

// A step of the OAuth flow that did not give what a client needs next.
export class StepError extends Error {
  constructor(step, status, detail = '') {
    super(`${step}: ${status}${detail ? ` ${detail}` : ''}`);
    this.step = step;
    this.status = status;
  }
}

async function errorCode(res) {
  const text = await res.text().catch(() => '');
  try {
    return JSON.parse(text).error ?? text.slice(0, 60);
  } catch {
    return text.slice(0, 60);
  }
}

// The authorisation server's metadata, found as a client finds it.
export async function discover(fetchFn, resource) {
  const prm = await auth.discoverOAuthProtectedResourceMetadata(resource, undefined, fetchFn);
  const metadata = await auth.discoverAuthorizationServerMetadata(ORIGIN, { fetchFn });
  return { prm, metadata };
}

// Dynamic client registration; answers the client's information or throws a
// StepError with the status and OAuth error code.
export async function register(fetchFn, name) {
  const res = await fetchFn(`${ORIGIN}/oauth/register`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: registrationBody(name, REDIRECT_URI),
  });
  if (res.status !== 201) throw new StepError('register', res.status, await errorCode(res));
  return res.json();
}

// An authorisation request as a browser sends it, not followed: the waiting
// page's URL (its "request" parameter is the request's id) and the verifier.
export async function requestAuthorization(fetchFn, { metadata, client, resource, state }) {
  const { authorizationUrl, codeVerifier } = await startAuthorization(ORIGIN, {
    metadata,
    clientInformation: client,
    redirectUrl: REDIRECT_URI,
    scope: 'mcp',
    state,
    resource,
  });
  const res = await fetchFn(authorizationUrl, { method: 'GET', redirect: 'manual' });
  const location = res.headers.get('location');
  if (res.status !== 303 || !location) throw new StepError('authorize', res.status, await errorCode(res));
  await res.body?.cancel();
  const waiting = new URL(location, authorizationUrl);
  return { waiting, id: waiting.searchParams.get('request'), codeVerifier };
}

// The waiting page once the owner has decided: the redirect it answers.
export async function collect(fetchFn, waiting) {
  const res = await fetchFn(waiting, { method: 'GET', redirect: 'manual' });
  const location = res.headers.get('location');
  const body = location ? '' : await errorCode(res);
  if (location) await res.body?.cancel();
  return { status: res.status, location: location ? new URL(location) : null, body };
}

// The whole flow of one authorisation: request, the owner's approval through
// approve(id), the redirect with the code, and the code exchange with PKCE.
export async function authorise(fetchFn, { metadata, client, resource, approve, state }) {
  const { waiting, id, codeVerifier } = await requestAuthorization(fetchFn, { metadata, client, resource, state });
  await approve(id);
  const back = await collect(fetchFn, waiting);
  const code = back.location?.searchParams.get('code');
  if (back.status !== 302 || !code) throw new StepError('collect', back.status, back.location?.search ?? back.body);
  try {
    return await auth.exchangeAuthorization(ORIGIN, {
      metadata,
      clientInformation: client,
      authorizationCode: code,
      codeVerifier,
      redirectUri: REDIRECT_URI,
      resource: new URL(resource),
      fetchFn,
    });
  } catch (e) {
    throw new StepError('exchange', e.errorCode ?? e.name, e.message);
  }
}

// A refresh with rotation: the new token set.
export async function refresh(fetchFn, { metadata, client, resource, refreshToken }) {
  try {
    return await auth.refreshAuthorization(ORIGIN, {
      metadata,
      clientInformation: client,
      refreshToken,
      resource: new URL(resource),
      fetchFn,
    });
  } catch (e) {
    throw new StepError('refresh', e.errorCode ?? e.name, e.message);
  }
}

// Revocation of a token (and with it its family).
export async function revoke(fetchFn, { client, token }) {
  const basic = Buffer.from(`${encodeURIComponent(client.client_id)}:${encodeURIComponent(client.client_secret)}`).toString('base64');
  const res = await fetchFn(`${ORIGIN}/oauth/revoke`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Authorization: `Basic ${basic}` },
    body: new URLSearchParams({ token }).toString(),
  });
  await res.body?.cancel();
  return res.status;
}

// p-th quantile by nearest rank of sorted values.
export function quantile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(p * sorted.length) - 1))];
}

// Counts of things by name, for answers and errors.
export function tally(into, key, n = 1) {
  into[key] = (into[key] ?? 0) + n;
  return into;
}

// fetchFn with more headers on every request.
export function withHeaders(fetchFn, extra) {
  return (url, init = {}) => {
    const h = new Headers(init.headers ?? {});
    for (const [k, v] of Object.entries(extra)) h.set(k, v);
    return fetchFn(url, { ...init, headers: h });
  };
}

// One plain HTTP request straight to a loopback port, as any local process
// can send it (Host and forwarding headers included): { status, headers, body }.
export function loopbackRequest(port, { method = 'GET', path = '/', headers = {}, body, timeoutMs = 30000 } = {}) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : Buffer.from(body);
    const req = http.request(
      {
        host: '127.0.0.1',
        port,
        method,
        path,
        agent: false,
        timeout: timeoutMs,
        headers: { ...headers, ...(data ? { 'Content-Length': data.length } : {}) },
      },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (c) => {
          text += c;
        });
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
        res.on('error', reject);
      },
    );
    req.on('timeout', () => req.destroy(new Error(`timed out after ${timeoutMs} ms`)));
    req.on('error', reject);
    req.end(data);
  });
}

// Runs fn over items with at most `width` at once.
export async function pool(items, width, fn) {
  let next = 0;
  const lanes = Array.from({ length: Math.min(width, items.length) }, async () => {
    while (next < items.length) {
      const i = next++;
      await fn(items[i], i);
    }
  });
  await Promise.all(lanes);
}
