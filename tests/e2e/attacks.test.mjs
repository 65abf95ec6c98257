// Attacks from the internet on the connection service with a quick tunnel and
// its built-in OAuth server, sent through the door a stranger has: the public
// host, over TLS, into the relaying fake tunnel client that the service itself
// started (so the service sees them on its tunnel client's connections and
// believes their Cf-Connecting-Ip, as it must for the real edge). Each group
// runs one attack and checks that the owner's own client is still served
// within LIVE_MS while it runs, or that the owner still gets in once it ends.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { after, before, describe, it } from 'node:test';
import { setTimeout as delay } from 'node:timers/promises';
import tls from 'node:tls';

import {
  discoverAuthorizationServerMetadata,
  discoverOAuthProtectedResourceMetadata,
  exchangeAuthorization,
  refreshAuthorization,
  startAuthorization,
} from '@modelcontextprotocol/sdk/client/auth.js';

import {
  WAIT_MS,
  assertCleanExit,
  connectHttp,
  makeSandbox,
  postRpc,
  processEnded,
  registrationBody,
  requestAuthorization,
  routedClient,
  startServiceHost,
  textOf,
  waitFor,
  withTimeout,
} from './harness.mjs';
import { installRelayCloudflared } from './relay_tunnel.mjs';

const PUBLIC_HOST = 'e2e-check.trycloudflare.com';
const ORIGIN = `https://${PUBLIC_HOST}`;
// Never fetched: the client reads the code off the redirect's Location.
const REDIRECT_URI = 'https://client.example.com/oauth/callback';
// Where the owner's AI client reaches the tunnel from, as the edge reports it.
const OWNER_IP = '198.51.100.20';
// How long the owner's client may wait for an answer while an attack runs.
// The faults made it wait 40 to 200 s; a healthy service answers in
// milliseconds, also in the sanitizer builds.
const LIVE_MS = 1000;
const SESSION_VERSION = '2025-11-25';

const initialize = (name = 'veldrin-e2e-attacks') => ({
  jsonrpc: '2.0',
  id: 1,
  method: 'initialize',
  params: { protocolVersion: SESSION_VERSION, capabilities: {}, clientInfo: { name, version: '0.0.1' } },
});

// ---- the service behind the relaying tunnel client ---------------------------

// One service per group: each attack leaves its own traces in the tables.
function tunnelService({ legacy = false } = {}) {
  const svc = { clients: [] };

  before(async () => {
    svc.sandbox = makeSandbox({ tunnel_mode: 'quick', workspace_whitelist: [], workspace_confirmed: false });
    const bin = join(svc.sandbox.root, 'bin');
    const certs = join(svc.sandbox.root, 'certs');
    mkdirSync(certs, { mode: 0o700 });
    svc.relay = installRelayCloudflared(bin, PUBLIC_HOST, { cert: join(certs, 'cert.pem'), key: join(certs, 'key.pem') });
    const args = ['--tunnel-mode', 'quick', '--workspace', svc.sandbox.workspace, '--cert-dir', certs];
    if (legacy) args.push('--legacy');
    svc.host = await startServiceHost(svc.sandbox, args, { pathPrefix: bin });
    const { hello } = svc.host;
    svc.relay.setBackendPort(hello.port);
    svc.port = hello.port;
    svc.secret = hello.token;
    svc.resource = `${ORIGIN}${hello.path}`;
    svc.ca = readFileSync(hello.ca, 'utf8');
    const connected = await waitFor(async () => (await svc.host.command('snapshot')).tunnel_connected, {
      timeoutMs: 20000,
      intervalMs: 100,
    });
    assert.ok(connected, `the tunnel never connected: ${JSON.stringify(await svc.host.command('snapshot'))}`);
    svc.relayPort = await waitFor(() => svc.relay.port(), { timeoutMs: WAIT_MS });
    assert.ok(svc.relayPort, 'the relay never listened');
    svc.net = routedClient({ port: svc.relayPort }, svc.ca, PUBLIC_HOST);
    const prm = await discoverOAuthProtectedResourceMetadata(svc.resource, undefined, svc.edge(OWNER_IP));
    assert.equal(prm.resource, svc.resource);
    svc.asMeta = await discoverAuthorizationServerMetadata(ORIGIN, { fetchFn: svc.edge(OWNER_IP) });
    assert.equal(svc.asMeta?.issuer, ORIGIN);
  });

  after(async () => {
    try {
      for (const c of svc.clients) await c.client.close().catch(() => {});
      await svc.net?.agent.close().catch(() => {});
      if (svc.host) assertCleanExit(await svc.host.stop());
    } finally {
      svc.host?.kill();
      const pid = svc.relay?.pid();
      if (pid && !processEnded(pid)) process.kill(pid, 'SIGKILL');
      svc.sandbox?.remove();
    }
  });

  // A fetch through the tunnel for a request from `ip`: the edge adds the
  // address of whoever reached it.
  svc.edge = (ip, net = svc.net) => (url, init = {}) => {
    const headers = new Headers(init.headers);
    headers.set('Cf-Connecting-Ip', ip);
    return net.fetchFn(url, { ...init, headers });
  };

  // A fetch that reaches the loopback port straight, as any local program may,
  // with the Host the public requests carry.
  svc.direct = (url, init = {}) => directRequest(svc.port, url, init);

  // A dynamic registration as an MCP client sends it; the answer's status and body.
  svc.register = async (fetchFn, name) => {
    const res = await fetchFn(`${ORIGIN}/oauth/register`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: registrationBody(name, REDIRECT_URI),
    });
    const text = await res.text();
    let body;
    try {
      body = JSON.parse(text);
    } catch {
      body = text;
    }
    return { status: res.status, body };
  };

  svc.authorize = (fetchFn, clientInformation, state = randomBytes(8).toString('hex')) =>
    requestAuthorization(ORIGIN, {
      fetchFn,
      metadata: svc.asMeta,
      clientInformation,
      redirectUrl: REDIRECT_URI,
      state,
      resource: svc.resource,
    });

  // A registered client's way to tokens, the owner allowing it on the driver.
  svc.tokens = async (fetchFn, clientInformation) => {
    const auth = await svc.authorize(fetchFn, clientInformation);
    assert.equal(auth.status, 303, 'the authorisation request is held for the owner');
    const id = auth.waiting.searchParams.get('request');
    assert.deepEqual(await svc.host.command(`decide ${id} allow`), { ok: true });
    const back = await fetchFn(auth.waiting, { redirect: 'manual' });
    await back.body?.cancel();
    assert.equal(back.status, 302);
    const code = new URL(back.headers.get('location')).searchParams.get('code');
    assert.ok(code, back.headers.get('location'));
    return exchangeAuthorization(ORIGIN, {
      metadata: svc.asMeta,
      clientInformation,
      authorizationCode: code,
      codeVerifier: auth.codeVerifier,
      redirectUri: REDIRECT_URI,
      resource: svc.resource,
      fetchFn,
    });
  };

  // The owner's client: registered, allowed, its tokens.
  svc.owner = async (name = 'owner-client') => {
    const fetchFn = svc.edge(OWNER_IP);
    const reg = await svc.register(fetchFn, name);
    assert.equal(reg.status, 201, JSON.stringify(reg.body));
    return { info: reg.body, tokens: await svc.tokens(fetchFn, reg.body), fetchFn };
  };

  // An SDK client on the MCP endpoint through the tunnel with that bearer.
  svc.connect = async (bearer, fetchFn = svc.edge(OWNER_IP)) => {
    const c = await connectHttp(svc.resource, { headers: { Authorization: `Bearer ${bearer}` }, fetchFn });
    svc.clients.push(c);
    return c;
  };

  // A TLS connection through the relay, for requests written by hand.
  svc.open = () => openThroughTunnel(svc.relayPort, svc.ca);

  return svc;
}

// A request on its own connection to the loopback port, for what fetch will
// not send (a Host of our choosing).
function directRequest(port, url, { method = 'GET', headers = {}, body } = {}) {
  const u = new URL(url);
  const h = new Headers(headers);
  const out = { Host: u.host };
  h.forEach((v, k) => {
    out[k] = v;
  });
  if (body !== undefined) out['Content-Length'] = Buffer.byteLength(body);
  return withTimeout(
    new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port, path: u.pathname + u.search, method, agent: false, headers: out }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const headers = new Headers();
          for (const [k, v] of Object.entries(res.headers)) headers.set(k, Array.isArray(v) ? v.join(', ') : v);
          resolve(new Response(res.statusCode === 204 ? null : Buffer.concat(chunks), { status: res.statusCode, headers }));
        });
        res.on('error', reject);
      });
      req.on('error', reject);
      req.end(body);
    }),
    `${method} ${url} on the loopback port`,
  );
}

// Resolves once the TLS handshake is done, or once the connection is gone
// (also when the handshake takes longer than WAIT_MS).
function openThroughTunnel(port, ca) {
  return new Promise((resolve) => {
    const socket = tls.connect({ host: '127.0.0.1', port, servername: PUBLIC_HOST, ca });
    const slow = setTimeout(() => socket.destroy(), WAIT_MS);
    socket.once('secureConnect', () => clearTimeout(slow));
    socket.once('close', () => clearTimeout(slow));
    const conn = { socket, received: '', gone: false };
    conn.closed = new Promise((r) => socket.once('close', r)).then(() => {
      conn.gone = true;
    });
    socket.setEncoding('utf8');
    socket.on('data', (c) => {
      conn.received += c;
    });
    socket.on('error', () => {});
    socket.once('secureConnect', () => resolve(conn));
    socket.once('close', () => resolve(conn));
  });
}

function requestHead(method, path, headers) {
  const lines = [`${method} ${path} HTTP/1.1`, `Host: ${PUBLIC_HOST}`];
  for (const [k, v] of Object.entries(headers)) lines.push(`${k}: ${v}`);
  return `${lines.join('\r\n')}\r\n\r\n`;
}

// Runs one request of the owner's while an attack goes on: answered (fn
// resolved and its own checks passed), failed, or no answer within the bound.
async function live(what, fn, ms = LIVE_MS) {
  const t0 = performance.now();
  let outcome = 'answered';
  try {
    await withTimeout(Promise.resolve().then(fn), what, ms);
  } catch (e) {
    outcome = e.message === `timed out waiting for ${what}` ? `no answer within ${ms} ms` : `failed: ${e.message}`;
  }
  return { what, outcome, ms: Math.round(performance.now() - t0) };
}

function assertAllAnswered(outcomes) {
  assert.deepEqual(
    outcomes.map(({ what, outcome }) => ({ what, outcome })),
    outcomes.map(({ what }) => ({ what, outcome: 'answered' })),
    `while the attack ran: ${JSON.stringify(outcomes)}`,
  );
}

async function getConfig(client) {
  const r = await client.callTool({ name: 'get_config', arguments: {} });
  assert.equal(r.isError, false, textOf(r));
  assert.match(textOf(r), /^strict_whitelist_mode=true$/m);
}

// initialize with the bearer: the answer of an endpoint that serves.
async function initializeAnswered(fetchFn, resource, bearer) {
  const res = await postRpc(resource, initialize(), { fetchFn, headers: { Authorization: `Bearer ${bearer}` } });
  assert.equal(res.status, 200, res.text);
  assert.ok(res.message?.result?.serverInfo, res.text);
  return res;
}

// The descriptor limit this process runs with (children inherit it).
function fdLimit() {
  const out = spawnSync('sh', ['-c', 'ulimit -n'], { encoding: 'utf8' }).stdout.trim();
  return out === 'unlimited' ? Infinity : Number(out);
}

// ---- 1. a slow body at the OAuth server ---------------------------------------

describe('a registration whose body trickles in', { timeout: 120000 }, () => {
  const svc = tunnelService();
  const owner = {};

  before(async () => {
    Object.assign(owner, await svc.owner());
    owner.mcp = await svc.connect(owner.tokens.access_token);
    await getConfig(owner.mcp.client);
  });

  // The registration document, sent a byte at a time after its first one;
  // spaces before the rest keep it valid whatever number of them got through.
  const document = JSON.stringify({
    client_name: 'slow-client',
    redirect_uris: [REDIRECT_URI],
    token_endpoint_auth_method: 'none',
  }).slice(1);
  const PAD = 64;
  const bodies = [
    {
      how: 'chunked',
      head: { 'Transfer-Encoding': 'chunked' },
      first: '1\r\n{\r\n',
      byte: '1\r\n \r\n',
      rest: () => `${document.length.toString(16)}\r\n${document}\r\n0\r\n\r\n`,
    },
    {
      how: 'announced by Content-Length with Expect: 100-continue',
      head: { 'Content-Length': String(1 + PAD + document.length), Expect: '100-continue' },
      continues: true,
      first: '{',
      byte: ' ',
      rest: (sent) => ' '.repeat(PAD - sent) + document,
    },
  ];

  for (const b of bodies) {
    it(`(${b.how}) holds up no bearer check, token request or status snapshot`, async () => {
      // A family of its own to refresh: a refresh cut off by the bound would
      // leave its token redeemed behind our back.
      const family = await svc.tokens(owner.fetchFn, owner.info);
      const conn = await svc.open();
      assert.ok(!conn.gone, 'the attacker connects');
      let sent = 0;
      let trickle;
      try {
        conn.socket.write(
          requestHead('POST', '/oauth/register', { 'Cf-Connecting-Ip': '2001:db8:51::7', 'Content-Type': 'application/json', ...b.head }),
        );
        if (b.continues) {
          // The handler asks for the body: from here on it is reading it.
          assert.ok(
            await waitFor(() => conn.received.startsWith('HTTP/1.1 100 '), { timeoutMs: WAIT_MS }),
            `no 100 Continue: ${JSON.stringify(conn.received)}`,
          );
        }
        conn.socket.write(b.first);
        trickle = setInterval(() => {
          if (sent < PAD) {
            sent++;
            conn.socket.write(b.byte);
          }
        }, 2000);
        await delay(300);

        const outcomes = await Promise.all([
          live('get_config over the MCP endpoint', () => getConfig(owner.mcp.client)),
          live('a token refresh', async () => {
            const t = await refreshAuthorization(ORIGIN, {
              metadata: svc.asMeta,
              clientInformation: owner.info,
              refreshToken: family.refresh_token,
              resource: svc.resource,
              fetchFn: owner.fetchFn,
            });
            assert.ok(t.access_token);
          }),
          live("the driver's snapshot", async () => {
            const s = await svc.host.command('snapshot');
            assert.equal(s.running, true, JSON.stringify(s));
          }),
        ]);
        console.log(`${b.how}: ${JSON.stringify(outcomes)}`);
        assertAllAnswered(outcomes);
        // The attack was still going on all along.
        assert.ok(!conn.gone, 'the trickling connection is still open');
        assert.doesNotMatch(conn.received, /^HTTP\/1\.1 (?!100 )\d{3} /m, 'the registration has no answer yet');

        // A slow body that does arrive whole is an ordinary registration.
        clearInterval(trickle);
        conn.socket.write(b.rest(sent));
        await waitFor(() => /HTTP\/1\.1 (?!100 )\d{3} /.test(conn.received), { timeoutMs: WAIT_MS });
        assert.match(conn.received, /HTTP\/1\.1 201 /, conn.received);
      } finally {
        // Also ends what the attack holds should a check above have failed.
        clearInterval(trickle);
        conn.socket.destroy();
      }
    });
  }
});

// ---- 2. connection pressure ---------------------------------------------------

describe('slow uploads that fill the connections', { timeout: 170000 }, () => {
  const svc = tunnelService();
  const owner = {};
  const FLOOD = 4200;
  const PER_SOURCE = 64;

  before(async () => {
    Object.assign(owner, await svc.owner());
    owner.mcp = await svc.connect(owner.tokens.access_token);
  });

  // A request that announces a 60,000-byte body and has sent one byte of it.
  const slowUpload = (path, ip) =>
    requestHead('POST', path, { 'Cf-Connecting-Ip': ip, 'Content-Type': 'application/json', 'Content-Length': '60000' }) + '{';

  it(`answers requests beyond ${PER_SOURCE} in progress from one /64 with 429 and closes them`, async () => {
    const path = new URL(svc.resource).pathname;
    const held = [];
    try {
      // Every address a different one of the same /64: it counts as one source.
      for (let i = 0; i < PER_SOURCE; i += 16) {
        const batch = await Promise.all(Array.from({ length: 16 }, () => svc.open()));
        batch.forEach((c, j) => {
          const n = i + j;
          c.socket.write(slowUpload(n % 2 ? path : '/oauth/register', `2001:db8:64:1::${(n + 1).toString(16)}`));
        });
        held.push(...batch);
      }
      await delay(300);
      const extra = await svc.open();
      extra.socket.write(slowUpload(path, '2001:db8:64:1:ffff:ffff:ffff:ffff'));
      await withTimeout(extra.closed, 'one more request of the source to be answered and closed', 5000).catch(
        (e) => assert.fail(`${e.message}; it got ${JSON.stringify(extra.received)}`),
      );
      assert.match(extra.received, /^HTTP\/1\.1 429 /, extra.received);
      assert.match(extra.received, /\r\ncontent-type: text\/plain/i, extra.received);
      assert.equal(extra.received.slice(extra.received.indexOf('\r\n\r\n') + 4).trim(), '429 Too Many Requests');
      // The ones in progress are left to go on.
      assert.deepEqual(
        held.filter((c) => c.gone || c.received !== '').map((c) => c.received),
        [],
        'requests within the bound were answered or closed',
      );
      // Other sources are served meanwhile.
      await initializeAnswered(owner.fetchFn, svc.resource, owner.tokens.access_token);
    } finally {
      for (const c of held) c.socket.destroy();
    }
    // Once its requests are gone the source is served again.
    const again = svc.edge('2001:db8:64:1::1');
    const served = await waitFor(
      async () => {
        try {
          await initializeAnswered(again, svc.resource, owner.tokens.access_token);
          return true;
        } catch {
          return false;
        }
      },
      { timeoutMs: WAIT_MS, intervalMs: 200 },
    );
    assert.ok(served, 'the source is still refused after its slow requests ended');
  });

  it(`lets an approved client connect and be answered while ${FLOOD} connections trickle their bodies`, async () => {
    // This process holds every attacking connection, the relay two
    // descriptors for each of them; CTest raises the soft limit to the hard one.
    const limit = fdLimit();
    assert.ok(limit >= 2 * FLOOD + 500, `descriptor limit ${limit} is too low for ${FLOOD} connections: raise ulimit -n`);
    const path = new URL(svc.resource).pathname;
    const flood = [];
    let trickle;
    try {
      const started = performance.now();
      for (let i = 0; i < FLOOD; i += 300) {
        const batch = await withTimeout(
          Promise.all(Array.from({ length: Math.min(300, FLOOD - i) }, () => svc.open())),
          'a batch of attacking connections',
          60000,
        );
        // Each from a /64 of its own, so no per-source bound stops them: a
        // stranger with a large network, or many strangers.
        batch.forEach((c, j) => {
          const n = i + j;
          if (!c.gone) c.socket.write(slowUpload(n % 2 ? path : '/oauth/register', `2001:db8:f:${n.toString(16)}::1`));
        });
        flood.push(...batch);
      }
      trickle = setInterval(() => {
        for (const c of flood) if (!c.gone) c.socket.write(' ');
      }, 5000);
      await delay(1000);
      const building = Math.round(performance.now() - started);

      const fresh = routedClient({ port: svc.relayPort }, svc.ca, PUBLIC_HOST);
      let outcomes;
      try {
        outcomes = [
          await live('initialize on a new connection', () =>
            initializeAnswered(svc.edge(OWNER_IP, fresh), svc.resource, owner.tokens.access_token),
          ),
          await live('get_config of the connected SDK client', () => getConfig(owner.mcp.client)),
        ];
      } finally {
        await fresh.agent.destroy().catch(() => {});
      }
      const open = flood.filter((c) => !c.gone).length;
      console.log(`${FLOOD} connections made in ${building} ms, ${open} still open: ${JSON.stringify(outcomes)}`);
      assertAllAnswered(outcomes);
      // The pressure was real: the service had its fill of strangers.
      assert.ok(open >= 4000, `only ${open} attacking connections were still open`);
    } finally {
      clearInterval(trickle);
      for (const c of flood) c.socket.destroy();
      await withTimeout(Promise.all(flood.map((c) => c.closed)), 'the attacking connections to close', 30000);
    }
    const served = await waitFor(
      async () => {
        try {
          await initializeAnswered(owner.fetchFn, svc.resource, owner.tokens.access_token);
          return true;
        } catch {
          return false;
        }
      },
      { timeoutMs: 30000, intervalMs: 500 },
    );
    assert.ok(served, 'the endpoint serves once the attackers have gone');
  });
});

// ---- 3. the registration table -----------------------------------------------

describe('a registration table filled by strangers', { timeout: 120000 }, () => {
  const svc = tunnelService();

  it("still takes the owner's registration after 16 from each of 8 /64s, and its authorisation works", async () => {
    const statuses = [];
    for (let net = 1; net <= 8; net++) {
      for (let i = 1; i <= 16; i++) {
        const r = await svc.register(svc.edge(`2001:db8:${net}:3::${i.toString(16)}`), `flood-${net}-${i}`);
        statuses.push(r.status);
      }
    }
    assert.deepEqual(statuses, Array(128).fill(201), 'the strangers register');

    const owner = await svc.register(svc.edge(OWNER_IP), 'owner-client');
    assert.equal(owner.status, 201, JSON.stringify(owner.body));
    const tokens = await svc.tokens(svc.edge(OWNER_IP), owner.body);
    const mcp = await svc.connect(tokens.access_token);
    await getConfig(mcp.client);
  });
});

describe('unapproved registrations per source', { timeout: 120000 }, () => {
  const sources = [
    {
      what: 'addresses of one /64 through the tunnel',
      fetchFor: (svc, i) => svc.edge(`2001:db8:77:1::${(i + 1).toString(16)}`),
    },
    {
      // No address is known for them, so all of them are one source, whatever
      // address they claim.
      what: 'local programs straight at the loopback port',
      fetchFor: (svc, i) => (url, init = {}) =>
        svc.direct(url, i % 2 ? { ...init, headers: { ...init.headers, 'Cf-Connecting-Ip': `203.0.113.${i}` } } : init),
    },
  ];
  for (const s of sources) {
    describe(s.what, () => {
      const svc = tunnelService();
      it('are bounded at 16, while other sources still register', async () => {
        const statuses = [];
        for (let i = 0; i < 17; i++) statuses.push((await svc.register(s.fetchFor(svc, i), `share-${i}`)).status);
        assert.deepEqual(statuses, [...Array(16).fill(201), 429]);
        const refused = await svc.register(s.fetchFor(svc, 17), 'share-17');
        assert.deepEqual(refused, { status: 429, body: { error: 'registration_limit' } });
        assert.equal((await svc.register(svc.edge(OWNER_IP), 'owner-client')).status, 201);
      });
    });
  }
});

// ---- 4. denied requests --------------------------------------------------------

describe('authorisation requests the owner denies', { timeout: 120000 }, () => {
  describe('32 of them from 4 /64s', () => {
    const svc = tunnelService();

    it("make room for the owner's request at once, and their waiting pages learn the denial", async () => {
      const owner = await svc.owner();
      // 32 requests from 4 /64s: two clients per network, four requests per client.
      const requests = [];
      for (let net = 1; net <= 4; net++) {
        for (let k = 1; k <= 2; k++) {
          const fetchFn = svc.edge(`2001:db8:${net}:4::${k}`);
          const reg = await svc.register(fetchFn, `flood-${net}-${k}`);
          assert.equal(reg.status, 201, JSON.stringify(reg.body));
          for (let j = 0; j < 4; j++) {
            const state = `flood-${net}-${k}-${j}`;
            const auth = await svc.authorize(fetchFn, reg.body, state);
            assert.equal(auth.status, 303, `request ${requests.length + 1}`);
            requests.push({ id: auth.waiting.searchParams.get('request'), waiting: auth.waiting, state, fetchFn });
          }
        }
      }
      const pending = await svc.host.command('pending');
      assert.deepEqual(pending.map((p) => p.id).sort(), requests.map((r) => r.id).sort());
      for (const r of requests) assert.deepEqual(await svc.host.command(`decide ${r.id} deny`), { ok: true }, r.id);
      assert.deepEqual(await svc.host.command('pending'), []);

      const mine = await svc.authorize(owner.fetchFn, owner.info);
      assert.equal(mine.status, 303, "the owner's request is held for the owner");
      const id = mine.waiting.searchParams.get('request');
      assert.deepEqual((await svc.host.command('pending')).map((p) => p.id), [id]);

      // The oldest denied request gave its slot to the owner's; every other
      // one's page still sends its client back with the denial.
      const pages = [];
      for (const r of requests) {
        const res = await r.fetchFn(r.waiting, { redirect: 'manual' });
        const text = await res.text();
        const to = res.headers.get('location') ? new URL(res.headers.get('location')) : null;
        pages.push(
          res.status === 302
            ? { status: 302, error: to.searchParams.get('error'), state: to.searchParams.get('state') }
            : { status: res.status, body: text.trim() },
        );
      }
      assert.deepEqual(pages, [
        { status: 400, body: JSON.stringify({ error: 'expired_authorization_request' }) },
        ...requests.slice(1).map((r) => ({ status: 302, error: 'access_denied', state: r.state })),
      ]);
    });
  });

  describe('a full share of one source', () => {
    const svc = tunnelService();

    it('stop counting against their source and their client once denied', async () => {
      const fetchFn = svc.edge('2001:db8:99:4::1');
      const clients = [];
      for (let k = 0; k < 2; k++) {
        const reg = await svc.register(fetchFn, `denied-${k}`);
        assert.equal(reg.status, 201, JSON.stringify(reg.body));
        clients.push(reg.body);
      }
      // The source's and each client's full share, all of it denied.
      for (let j = 0; j < 8; j++) {
        const auth = await svc.authorize(fetchFn, clients[j % 2]);
        assert.equal(auth.status, 303, `request ${j + 1}`);
        assert.deepEqual(await svc.host.command(`decide ${auth.waiting.searchParams.get('request')} deny`), { ok: true });
      }
      const again = await svc.authorize(fetchFn, clients[0]);
      assert.equal(again.status, 303, 'a new request of the same source and client is held for the owner');
    });
  });
});

// ---- 5. who asked ---------------------------------------------------------------

describe('who asked, as the approval card shows it', { timeout: 120000 }, () => {
  const svc = tunnelService();
  const client = {};
  const claimed = { 'Cf-Connecting-Ip': '203.0.113.9', 'Cf-Ray': '8f00000000000000-FRA', 'User-Agent': 'ChatGPT-User/1.0' };

  before(async () => {
    const reg = await svc.register(svc.edge(OWNER_IP), 'owner-client');
    assert.equal(reg.status, 201, JSON.stringify(reg.body));
    client.info = reg.body;
  });

  const doors = [
    {
      door: 'a local program straight at the loopback port',
      fetchFn: () => svc.direct,
      card: { remote_addr: '127.0.0.1', requester_local: true },
    },
    {
      door: 'the tunnel client',
      fetchFn: () => svc.net.fetchFn,
      card: { remote_addr: '203.0.113.9', requester_local: false, user_agent: 'ChatGPT-User/1.0' },
    },
  ];
  for (const d of doors) {
    it(`believes the address the edge reports only from ${d.door}`, async () => {
      const { authorizationUrl } = await startAuthorization(ORIGIN, {
        metadata: svc.asMeta,
        clientInformation: client.info,
        redirectUrl: REDIRECT_URI,
        scope: 'mcp',
        state: 'who-asked',
        resource: svc.resource,
      });
      const res = await d.fetchFn()(authorizationUrl.href, { headers: claimed, redirect: 'manual' });
      await res.body?.cancel();
      assert.equal(res.status, 303);
      const id = new URL(res.headers.get('location'), ORIGIN).searchParams.get('request');
      const card = (await svc.host.command('pending')).find((p) => p.id === id);
      assert.ok(card, `request ${id} is not waiting`);
      assert.deepEqual(Object.fromEntries(Object.keys(d.card).map((k) => [k, card[k]])), d.card, JSON.stringify(card));
      assert.deepEqual(await svc.host.command(`decide ${id} deny`), { ok: true });
    });
  }
});

// ---- 6. sessions -----------------------------------------------------------------

describe('one principal opening sessions by the hundred', { timeout: 150000 }, () => {
  const svc = tunnelService({ legacy: true });
  const SESSIONS = 300;
  const who = {};

  before(async () => {
    who.victim = await svc.owner('victim-client');
    who.attacker = await svc.owner('greedy-client');
  });

  const attackers = [
    { name: 'an approved OAuth client', bearer: () => who.attacker.tokens.access_token },
    { name: 'the fixed bearer', bearer: () => svc.secret },
  ];
  for (const a of attackers) {
    it(`(${a.name}) ends only its own sessions`, async () => {
      const victim = await svc.connect(who.victim.tokens.access_token);
      await getConfig(victim.client);
      const fetchFn = svc.edge('2001:db8:6::1');
      const headers = { Authorization: `Bearer ${a.bearer()}` };
      const ids = [];
      for (let i = 0; i < SESSIONS; i += 10) {
        const batch = await Promise.all(
          Array.from({ length: 10 }, () => postRpc(svc.resource, initialize('greedy'), { fetchFn, headers })),
        );
        for (const r of batch) {
          assert.equal(r.status, 200, r.text);
          ids.push(r.headers.get('mcp-session-id'));
        }
      }
      assert.equal(new Set(ids).size, SESSIONS);
      // The other client's session serves on.
      await getConfig(victim.client);
      // The greedy one's first session is the one that went.
      const first = await postRpc(
        svc.resource,
        { jsonrpc: '2.0', id: 2, method: 'tools/list' },
        { fetchFn, headers: { ...headers, 'Mcp-Session-Id': ids[0], 'MCP-Protocol-Version': SESSION_VERSION } },
      );
      assert.equal(first.status, 404, first.text);
    });
  }
});

// ---- 7. Origin ------------------------------------------------------------------

const ORIGIN_REFUSED = { jsonrpc: '2.0', id: null, error: { code: -32600, message: 'Forbidden: Origin not allowed' } };

// The endpoint's answer to initialize with that Origin (none when undefined).
async function withOrigin(send, url, bearer, origin) {
  const headers = {
    Authorization: `Bearer ${bearer}`,
    'Content-Type': 'application/json',
    Accept: 'application/json, text/event-stream',
  };
  if (origin !== undefined) headers.Origin = origin;
  const res = await send(url, { method: 'POST', headers, body: JSON.stringify(initialize()) });
  const text = await res.text();
  const type = res.headers.get('content-type') ?? '';
  if (res.status === 200) return { status: 200, served: text.includes('"serverInfo"') };
  return { status: res.status, type: type.split(';')[0], body: type.startsWith('application/json') ? JSON.parse(text) : text };
}

const refused = { status: 403, type: 'application/json', body: ORIGIN_REFUSED };
const served = { status: 200, served: true };

describe('Origin on the MCP endpoint behind the tunnel', { timeout: 120000 }, () => {
  const svc = tunnelService();
  const owner = {};
  before(async () => {
    Object.assign(owner, await svc.owner());
  });

  const cases = [
    { origin: undefined, answer: served },
    { origin: ORIGIN, answer: served },
    { origin: 'http://evil.example.com', answer: refused },
    { origin: `${ORIGIN}.evil.example.com`, answer: refused },
    { origin: 'null', answer: refused },
    // A page on this computer has no business with the tunnel's endpoint.
    { origin: 'http://127.0.0.1:8080', answer: { status: 403, type: 'application/json', body: { error: 'invalid_origin' } } },
  ];
  it('serves the public origin and no Origin, and refuses any other', async () => {
    const got = [];
    for (const c of cases) got.push({ origin: c.origin, answer: await withOrigin(owner.fetchFn, svc.resource, owner.tokens.access_token, c.origin) });
    assert.deepEqual(got, cases.map(({ origin, answer }) => ({ origin, answer })));
  });
});

describe('Origin on the MCP endpoint with the fixed bearer on loopback', { timeout: 120000 }, () => {
  const ctx = {};
  before(async () => {
    ctx.sandbox = makeSandbox({ workspace_whitelist: [], workspace_confirmed: false });
    ctx.host = await startServiceHost(ctx.sandbox, ['--no-tunnel', '--legacy', '--workspace', ctx.sandbox.workspace]);
    ctx.port = ctx.host.hello.port;
  });
  after(async () => {
    try {
      if (ctx.host) assertCleanExit(await ctx.host.stop());
    } finally {
      ctx.host?.kill();
      ctx.sandbox?.remove();
    }
  });

  it('serves loopback origins and no Origin, and refuses any other', async () => {
    const { port } = ctx;
    const cases = [
      { origin: undefined, answer: served },
      { origin: `http://127.0.0.1:${port}`, answer: served },
      { origin: `http://localhost:${port}`, answer: served },
      { origin: `http://[::1]:${port}`, answer: served },
      { origin: 'http://localhost', answer: served },
      { origin: 'http://evil.example.com', answer: refused },
      { origin: `http://localhost.evil.example.com:${port}`, answer: refused },
      { origin: `http://127.0.0.1.evil.example.com`, answer: refused },
      { origin: 'null', answer: refused },
    ];
    const url = `http://127.0.0.1:${port}${ctx.host.hello.path}`;
    const send = (u, init) => fetch(u, { ...init, signal: AbortSignal.timeout(WAIT_MS) });
    const got = [];
    for (const c of cases) got.push({ origin: c.origin, answer: await withOrigin(send, url, ctx.host.hello.token, c.origin) });
    assert.deepEqual(got, cases.map(({ origin, answer }) => ({ origin, answer })));
  });
});
