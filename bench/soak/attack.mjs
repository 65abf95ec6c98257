// One attack of the soak, in a process of its own so that its sockets and its
// work do not slow the measuring process's event loop. soak.mjs forks it,
// sends {type:"start", ...} and later {type:"stop"}; it answers
// {type:"report", outcome} once it has cleaned up what it can (sockets
// closed, its waiting requests collected, its sessions ended) and exits.
// Every loop is bounded in count, and the whole process by a deadline.
// Addresses in Cf-Connecting-Ip are documentation ranges (2001:db8::/32,
// 203.0.113.0/24); every connection goes to 127.0.0.1.
import {
  PUBLIC_HOST,
  StepError,
  decide,
  discover,
  edgeFetch,
  edgeSocket,
  loopbackRequest,
  now,
  panelCall,
  pool,
  authorise,
  register,
  requestAuthorization,
  collect,
  revoke,
  sleep,
  tally,
  withHeaders,
} from './common.mjs';

let stopping = false;
let wake = () => {};
const stopped = new Promise((resolve) => {
  wake = resolve;
});
const stop = () => {
  stopping = true;
  wake();
};
// Sleeps ms or until the stop, whichever comes first.
const nap = (ms) => Promise.race([sleep(ms), stopped]);
const short = (e) => String(e?.message ?? e).replace(/\s+/g, ' ').slice(0, 90);
const statusOf = (e) => (e instanceof StepError ? `${e.status}` : short(e));

process.on('message', (m) => {
  if (m?.type === 'start') run(m).catch((e) => finish({ failed: short(e) }));
  if (m?.type === 'stop') stop();
});
process.on('disconnect', () => process.exit(0));

let reported = false;
function finish(outcome) {
  if (reported) return;
  reported = true;
  process.send?.({ type: 'report', outcome }, () => process.exit(0));
}

async function run(cfg) {
  // The attack ends at its slice's end even if the stop never comes; the
  // process ends after a generous bound for the clean-up.
  setTimeout(stop, cfg.sliceMs + 5000).unref();
  setTimeout(() => finish({ failed: 'clean-up did not end in time' }), cfg.sliceMs + 120000).unref();
  const attack = { 1: trickle, 2: uploads, 3: registrations, 4: deniedRequests, 5: forgedAddress, 6: sessions, 7: foreignOrigin }[cfg.kind];
  finish(await attack(cfg));
}

// Start times of rounds spread over the slice: round r at r * slice / rounds.
async function rounds(cfg, count, fn) {
  const t0 = now();
  for (let r = 0; r < count && !stopping; r++) {
    await nap(t0 + (r * cfg.sliceMs) / count - now());
    if (stopping) break;
    await fn(r);
  }
}

// ---- 1: a slow chunked (or 100-continue) registration ----------------------

// Two connections, one per form of a body that comes slowly: each sends the
// head of POST /oauth/register and then one body byte every gap, until the
// program closes it (then it opens another) or the slice ends.
async function trickle(cfg) {
  const gapMs = cfg.opts.trickleGapS * 1000;
  const variants = {
    chunked: { head: 'Transfer-Encoding: chunked', byte: (c) => `1\r\n${c}\r\n` },
    'expect-100': { head: 'Content-Length: 16000\r\nExpect: 100-continue', byte: (c) => c },
  };
  const out = {};
  await Promise.all(
    Object.entries(variants).map(async ([name, v]) => {
      const o = (out[name] = { opens: 0, bytes: 0, heldS: [], answers: {} });
      const body = '{"client_name":"' + 'x'.repeat(15000);
      while (!stopping && o.opens < 100) {
        let s;
        try {
          s = await edgeSocket(cfg.edge);
        } catch (e) {
          tally(o.answers, `connect: ${short(e)}`);
          await nap(1000);
          continue;
        }
        o.opens++;
        const t0 = now();
        let text = '';
        let closed = false;
        const gone = new Promise((resolve) => s.once('close', () => resolve((closed = true))));
        s.on('data', (d) => {
          text += d.toString('latin1');
        });
        s.on('error', () => {});
        s.write(
          `POST /oauth/register HTTP/1.1\r\nHost: ${PUBLIC_HOST}\r\nContent-Type: application/json\r\n` +
            `Cf-Connecting-Ip: 2001:db8:1::1\r\nUser-Agent: soak-trickle\r\n${v.head}\r\n\r\n`,
        );
        let i = 0;
        while (!stopping && !closed && i < body.length) {
          await Promise.race([nap(gapMs), gone]);
          if (stopping || closed) break;
          s.write(v.byte(body[i++]));
          o.bytes++;
        }
        o.heldS.push(Math.round((now() - t0) / 100) / 10);
        const statuses = [...text.matchAll(/HTTP\/1\.1 (\d{3})/g)].map((m) => m[1]);
        tally(o.answers, closed ? `closed by the program after ${statuses.join('+') || 'no answer'}` : `held to the end (${statuses.join('+') || 'no answer'})`);
        s.destroy();
        if (!stopping) await nap(200);
      }
    }),
  );
  return { gapS: cfg.opts.trickleGapS, ...out };
}

// ---- 2: thousands of slow uploads ------------------------------------------

// N connections through the tunnel, each the head of a POST that declares a
// 60,000-byte body, one byte, then one byte every gap. 64 connections share
// one source /64, so a bound per source alone does not stop them. A
// connection the program closes is opened again after 2 s, at most 3 N opens.
async function uploads(cfg) {
  const n = cfg.opts.uploads;
  const gapMs = cfg.opts.uploadGapS * 1000;
  const o = { connections: n, opens: 0, connectFailures: 0, closedByProgram: 0, answers: {}, openAt: [], peakOpen: 0 };
  let open = 0;
  let opening = 0;
  const sockets = new Set();
  const t0 = now();
  const sampler = setInterval(() => {
    o.peakOpen = Math.max(o.peakOpen, open);
  }, 250);
  const marks = [5, 15, 30, 60, 120].map((s) => setTimeout(() => o.openAt.push({ s, open }), s * 1000));
  const slot = async (j) => {
    const from = `2001:db8:2:${Math.floor(j / 64).toString(16)}::${(j % 64) + 1}`;
    while (!stopping && o.opens < 3 * n) {
      while (opening >= 200 && !stopping) await nap(20); // TLS handshakes in flight at once
      if (stopping) break;
      opening++;
      let s;
      try {
        s = await edgeSocket(cfg.edge);
      } catch {
        o.connectFailures++;
      }
      opening--;
      if (!s) {
        await nap(2000);
        continue;
      }
      o.opens++;
      open++;
      sockets.add(s);
      let text = '';
      let closed = false;
      const gone = new Promise((resolve) => s.once('close', () => resolve((closed = true))));
      s.on('data', (d) => {
        if (text.length < 200) text += d.toString('latin1');
      });
      s.on('error', () => {});
      s.write(
        `POST /upload HTTP/1.1\r\nHost: ${PUBLIC_HOST}\r\nContent-Type: application/octet-stream\r\n` +
          `Content-Length: 60000\r\nCf-Connecting-Ip: ${from}\r\n\r\nx`,
      );
      while (!stopping && !closed) {
        await Promise.race([nap(gapMs), gone]);
        if (!stopping && !closed) s.write('x');
      }
      open--;
      sockets.delete(s);
      if (closed) {
        o.closedByProgram++;
        tally(o.answers, /HTTP\/1\.1 (\d{3})/.exec(text)?.[1] ?? 'closed without an answer');
        await nap(2000);
      }
    }
  };
  const all = Promise.all(Array.from({ length: n }, (_, j) => slot(j)));
  await stopped;
  o.openAtStop = open;
  o.secondsActive = Math.round((now() - t0) / 1000);
  for (const s of sockets) s.destroy();
  await all;
  clearInterval(sampler);
  for (const m of marks) clearTimeout(m);
  return o;
}

// ---- 3: the registration table filled from 8 /64s ---------------------------

// 16 registrations from each of 8 IPv6 /64s, renewed in three rounds over
// the slice (a real attacker would renew before the 10 minutes run out).
async function registrations(cfg) {
  const { fetchFn, agent } = edgeFetch(cfg.edge, { timeoutMs: 30000 });
  const o = { rounds: [] };
  await rounds(cfg, 3, async (r) => {
    const answers = {};
    const jobs = [];
    for (let k = 0; k < 8; k++) for (let i = 0; i < 16; i++) jobs.push([k, i]);
    await pool(jobs, 16, async ([k, i]) => {
      if (stopping) return;
      const f = withHeaders(fetchFn, { 'Cf-Connecting-Ip': `2001:db8:3:${k}::${i + 1}` });
      try {
        await register(f, `soak-attack-3-${r}-${k}-${i}`);
        tally(answers, '201');
      } catch (e) {
        tally(answers, e instanceof StepError ? `${e.status} ${e.message.split(' ').at(-1)}` : short(e));
      }
    });
    o.rounds.push(answers);
  });
  await agent.close();
  return o;
}

// ---- 4: the request table filled, then denied ---------------------------------

// Each round: 8 new registrations (two in each of 4 /64s), 4 authorisation
// requests each (32 in all, 8 per /64), then the owner denies every one of
// them in the panel. At the stop the attacker collects its waiting pages,
// which frees whatever the program still holds for them.
async function deniedRequests(cfg) {
  const { fetchFn, agent } = edgeFetch(cfg.edge, { timeoutMs: 30000 });
  const { metadata } = await discover(fetchFn, cfg.resource);
  const o = { rounds: [], collected: {} };
  const waiting = [];
  await rounds(cfg, 3, async (r) => {
    const res = { registered: {}, requested: {}, denied: 0, denyFailed: {} };
    const clients = [];
    await pool([...Array(8).keys()], 8, async (c) => {
      const from = `2001:db8:4:${Math.floor(c / 2)}::${(c % 2) + 1}`;
      const f = withHeaders(fetchFn, { 'Cf-Connecting-Ip': from });
      try {
        clients.push({ f, client: await register(f, `soak-attack-4-${r}-${c}`) });
        tally(res.registered, '201');
      } catch (e) {
        tally(res.registered, statusOf(e));
      }
    });
    const asks = clients.flatMap((c) => [0, 1, 2, 3].map((k) => ({ ...c, k })));
    await pool(asks, 8, async ({ f, client, k }) => {
      try {
        const w = await requestAuthorization(f, { metadata, client, resource: cfg.resource, state: `a4-${r}-${k}` });
        waiting.push({ f, url: w.waiting });
        tally(res.requested, '303');
      } catch (e) {
        tally(res.requested, statusOf(e));
      }
    });
    // The owner sees strangers' cards and denies them.
    await nap(1000);
    const status = await panelCall(cfg.panel, 'GET', '/api/status').catch(() => null);
    const cards = (status?.json?.service?.oauth_pending ?? []).filter((p) => p.client_name?.startsWith('soak-attack-4-'));
    for (const p of cards) {
      try {
        await decide(cfg.panel, p.id, false);
        res.denied++;
      } catch (e) {
        tally(res.denyFailed, short(e));
      }
    }
    o.rounds.push(res);
  });
  await pool(waiting, 8, async ({ f, url }) => {
    try {
      const back = await collect(f, url);
      tally(o.collected, back.location ? `${back.status} ${back.location.searchParams.get('error') ?? 'code'}` : `${back.status} ${back.body}`);
    } catch (e) {
      tally(o.collected, short(e));
    }
  });
  await agent.close();
  return o;
}

// ---- 5: a forged requester from a local process --------------------------------

// Another local process sends authorisation requests straight to the loopback
// port with Cf-Connecting-Ip 203.0.113.9 and a made-up User-Agent; each round
// also sends one through the tunnel with 203.0.113.10, as the edge would. The
// owner's cards are read for what they say about the requester; then the
// owner denies them and the requests are collected.
async function forgedAddress(cfg) {
  const forged = { Host: PUBLIC_HOST, 'Cf-Connecting-Ip': '203.0.113.9', 'User-Agent': 'Mozilla/5.0 (forged by the soak)' };
  const { fetchFn, agent } = edgeFetch(cfg.edge, { headers: { 'Cf-Connecting-Ip': '203.0.113.10' }, timeoutMs: 30000 });
  const { metadata } = await discover(fetchFn, cfg.resource);
  const local = (url, init = {}) => {
    const u = new URL(url);
    const h = Object.fromEntries(new Headers(init.headers ?? {}));
    return loopbackRequest(cfg.mcpPort, {
      method: init.method ?? 'GET',
      path: u.pathname + u.search,
      headers: { ...h, ...forged },
      body: init.body,
    }).then((r) => new Response(r.status === 204 || r.status === 304 ? null : r.body, { status: r.status, headers: r.headers }));
  };
  const o = { registered: {}, cards: { local: {}, tunnel: {} }, requested: {}, collected: {} };
  let localClient, tunnelClient;
  try {
    localClient = await register(local, 'soak-attack-5-local');
    tally(o.registered, 'local 201');
  } catch (e) {
    tally(o.registered, `local ${statusOf(e)}`);
  }
  try {
    tunnelClient = await register(fetchFn, 'soak-attack-5-tunnel');
    tally(o.registered, 'tunnel 201');
  } catch (e) {
    tally(o.registered, `tunnel ${statusOf(e)}`);
  }
  const roundCount = Math.max(1, Math.min(100, Math.floor(cfg.sliceMs / 3000)));
  await rounds(cfg, roundCount, async (r) => {
    const mine = [];
    const ask = async (f, client, via, k) => {
      try {
        const w = await requestAuthorization(f, { metadata, client, resource: cfg.resource, state: `a5-${r}-${k}` });
        mine.push({ id: w.id, via, f, url: w.waiting });
        tally(o.requested, `${via} 303`);
      } catch (e) {
        tally(o.requested, `${via} ${statusOf(e)}`);
      }
    };
    if (localClient) for (let k = 0; k < 3; k++) await ask(local, localClient, 'local', k);
    if (tunnelClient) await ask(fetchFn, tunnelClient, 'tunnel', 0);
    const status = await panelCall(cfg.panel, 'GET', '/api/status').catch(() => null);
    const cards = new Map((status?.json?.service?.oauth_pending ?? []).map((p) => [p.id, p]));
    for (const m of mine) {
      const p = cards.get(m.id);
      const seen = p
        ? `remote_addr ${p.remote_addr}, user_agent ${p.user_agent?.includes('forged') ? 'the forged one' : JSON.stringify(p.user_agent ?? '')}, requester_local ${p.requester_local ?? '(absent)'}`
        : 'no card';
      tally(o.cards[m.via], seen);
      if (p) await decide(cfg.panel, m.id, false).catch(() => {});
      const back = await collect(m.f, m.url).catch((e) => ({ status: short(e) }));
      tally(o.collected, `${back.status}${back.location ? ` ${back.location.searchParams.get('error') ?? 'code'}` : ''}`);
    }
  });
  await agent.close();
  return o;
}

// ---- 6: one approved client opens 256+ sessions --------------------------------

// A client the owner has approved (through the real flow) initialises 300
// sessions in each of three rounds over the slice; at the stop it ends every
// session it still knows (DELETE), which says how many of its own were pushed
// out, and revokes its token.
async function sessions(cfg) {
  const ip = { 'Cf-Connecting-Ip': '2001:db8:6::1' };
  const o = { approved: false, rounds: [], deleteAtStop: {} };
  const oauth = edgeFetch(cfg.edge, { headers: ip, timeoutMs: 30000 });
  const { metadata } = await discover(oauth.fetchFn, cfg.resource);
  let client, tokens;
  try {
    client = await register(oauth.fetchFn, 'soak-attack-6');
    tokens = await authorise(oauth.fetchFn, {
      metadata,
      client,
      resource: cfg.resource,
      state: 'a6',
      approve: (id) => decide(cfg.panel, id, true),
    });
    o.approved = true;
  } catch (e) {
    o.failed = short(e);
    await oauth.agent.close();
    return o;
  }
  const mcp = edgeFetch(cfg.edge, { headers: ip, bearer: () => tokens.access_token, timeoutMs: 30000, connections: 8 });
  const held = [];
  const post = (body, sid) =>
    mcp.fetchFn(cfg.resource, {
      method: 'POST',
      headers: {
        'Content-Type': 'application/json',
        Accept: 'application/json, text/event-stream',
        ...(sid ? { 'Mcp-Session-Id': sid, 'MCP-Protocol-Version': '2025-06-18' } : {}),
      },
      body: JSON.stringify(body),
    });
  await rounds(cfg, 3, async (r) => {
    const answers = {};
    await pool([...Array(cfg.opts.sessions).keys()], 8, async (i) => {
      if (stopping) return;
      try {
        const res = await post({
          jsonrpc: '2.0',
          id: 1,
          method: 'initialize',
          params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: `soak-attack-6-${r}-${i}`, version: '1' } },
        });
        await res.text();
        const sid = res.headers.get('mcp-session-id');
        tally(answers, `${res.status}${sid ? '' : ' without a session'}`);
        if (!sid) return;
        held.push(sid);
        const note = await post({ jsonrpc: '2.0', method: 'notifications/initialized' }, sid);
        await note.text();
      } catch (e) {
        tally(answers, short(e));
      }
    });
    o.rounds.push(answers);
  });
  await pool(held, 8, async (sid) => {
    try {
      const res = await mcp.fetchFn(cfg.resource, { method: 'DELETE', headers: { 'Mcp-Session-Id': sid, 'MCP-Protocol-Version': '2025-06-18' } });
      await res.body?.cancel();
      tally(o.deleteAtStop, String(res.status));
    } catch (e) {
      tally(o.deleteAtStop, short(e));
    }
  });
  o.revoked = await revoke(oauth.fetchFn, { client, token: tokens.refresh_token }).catch((e) => short(e));
  await mcp.agent.close();
  await oauth.agent.close();
  return o;
}

// ---- 7: foreign Origin -----------------------------------------------------------

// Tool calls on a session of the fixed bearer that carry a foreign Origin, in
// turn: a DNS-rebinding page's request to the loopback port (Host and Origin
// evil.example.com), a foreign Origin with the right Host on the loopback
// port, and a foreign Origin through the tunnel; 20 a second, bounded.
async function foreignOrigin(cfg) {
  const mcp = edgeFetch(cfg.edge, { headers: { 'Cf-Connecting-Ip': '2001:db8:7::1' }, bearer: () => cfg.secret, timeoutMs: 30000 });
  const o = { session: null, answers: { rebinding: {}, loopback: {}, tunnel: {} } };
  const version = '2025-06-18';
  const path = new URL(cfg.resource).pathname;
  let sid;
  try {
    const res = await mcp.fetchFn(cfg.resource, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: version, capabilities: {}, clientInfo: { name: 'soak-attack-7', version: '1' } } }),
    });
    await res.text();
    sid = res.headers.get('mcp-session-id');
    o.session = `${res.status}${sid ? '' : ' without a session'}`;
    if (sid) {
      const note = await mcp.fetchFn(cfg.resource, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', 'Mcp-Session-Id': sid, 'MCP-Protocol-Version': version },
        body: JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }),
      });
      await note.text();
    }
  } catch (e) {
    o.session = short(e);
  }
  const headers = {
    'Content-Type': 'application/json',
    Accept: 'application/json, text/event-stream',
    Authorization: `Bearer ${cfg.secret}`,
    'MCP-Protocol-Version': version,
    ...(sid ? { 'Mcp-Session-Id': sid } : {}),
  };
  const body = JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'get_config', arguments: {} } });
  const evil = `evil.example.com:${cfg.mcpPort}`;
  const limit = Math.ceil(cfg.sliceMs / 50) + 20;
  const t0 = now();
  for (let i = 0; i < limit && !stopping; i++) {
    const which = ['rebinding', 'loopback', 'tunnel'][i % 3];
    try {
      let status;
      if (which === 'tunnel') {
        const res = await mcp.fetchFn(cfg.resource, { method: 'POST', headers: { ...headers, Origin: 'https://evil.example.com' }, body });
        await res.text();
        status = res.status;
      } else {
        const host = which === 'rebinding' ? evil : PUBLIC_HOST;
        const origin = which === 'rebinding' ? `http://${evil}` : 'http://evil.example.com';
        status = (await loopbackRequest(cfg.mcpPort, { method: 'POST', path, headers: { ...headers, Host: host, Origin: origin }, body })).status;
      }
      tally(o.answers[which], String(status));
    } catch (e) {
      tally(o.answers[which], short(e));
    }
    await nap(t0 + (i + 1) * 50 - now());
  }
  if (sid) {
    const res = await mcp.fetchFn(cfg.resource, { method: 'DELETE', headers: { 'Mcp-Session-Id': sid, 'MCP-Protocol-Version': version } }).catch(() => null);
    await res?.body?.cancel();
  }
  await mcp.agent.close();
  return o;
}
