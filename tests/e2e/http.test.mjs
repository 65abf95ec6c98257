// The connection service's MCP endpoint over streamable HTTP in fixed-bearer
// mode (no tunnel), as remote clients reach it: the official SDK client for the
// session era, hand-made requests for what a client library hides (the bearer
// check, unknown and deleted sessions, the stateless era), and a client that
// goes away in the middle of a command.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  ALL_TOOLS,
  CLIENT_NAME,
  assertCleanExit,
  connectHttp,
  makeSandbox,
  postRpc,
  processEnded,
  readAudit,
  startServiceHost,
  startVantry,
  textOf,
  waitFor,
} from './harness.mjs';

const SESSION_VERSION = '2025-11-25';
const STATELESS_VERSION = '2026-07-28';
const BEARER_CHALLENGE = 'Bearer realm="Veldrin"';

const initialize = (id = 1) => ({
  jsonrpc: '2.0',
  id,
  method: 'initialize',
  params: {
    protocolVersion: SESSION_VERSION,
    capabilities: {},
    clientInfo: { name: 'veldrin-e2e-raw', version: '0.0.1' },
  },
});
const toolsList = (id) => ({ jsonrpc: '2.0', id, method: 'tools/list' });

describe('MCP over streamable HTTP with the fixed bearer', { timeout: 150000 }, () => {
  const ctx = { clients: [] };

  before(async () => {
    // The workspace is confirmed by the driver's --workspace, not by the file.
    ctx.sandbox = makeSandbox({ high_risk_tools_enabled: true, workspace_whitelist: [], workspace_confirmed: false });
    ctx.host = await startServiceHost(ctx.sandbox, ['--no-tunnel', '--legacy', '--workspace', ctx.sandbox.workspace]);
    const { hello } = ctx.host;
    ctx.token = hello.token;
    ctx.path = hello.path;
    ctx.url = `http://127.0.0.1:${hello.port}${hello.path}`;
    ctx.auth = { Authorization: `Bearer ${ctx.token}` };
    ctx.main = await ctx.connect(CLIENT_NAME);
    ctx.client = ctx.main.client;
  });

  ctx.connect = async (name, url = ctx.url) => {
    const c = await connectHttp(url, { headers: ctx.auth, name });
    ctx.clients.push(c);
    return c;
  };

  // A hand-made request inside an SDK client's session.
  ctx.sessionHeaders = ({ transport }) => ({
    ...ctx.auth,
    'Mcp-Session-Id': transport.sessionId,
    'MCP-Protocol-Version': transport.protocolVersion,
  });

  after(async () => {
    try {
      for (const { client } of ctx.clients) await client.close().catch(() => {});
      if (ctx.host) assertCleanExit(await ctx.host.stop());
    } finally {
      ctx.host?.kill();
      ctx.sandbox?.remove();
    }
  });

  it('runs in fixed-bearer mode on the configured secret path', async () => {
    const secret = ctx.sandbox.config.secret_path;
    assert.equal(ctx.token, secret);
    assert.equal(ctx.path, `/${secret}`);
    const snap = await ctx.host.command('snapshot');
    assert.equal(snap.running, true, JSON.stringify(snap));
    assert.equal(snap.oauth_mode, 'bearer_only');
    assert.deepEqual(snap.oauth_pending, []);
    assert.equal(snap.tunnel_connected, false);
    assert.equal(snap.last_error, '');
    assert.ok(snap.connection_url.endsWith(`/${secret}`), snap.connection_url);
    // No built-in OAuth server in this mode, so there is nothing to decide.
    assert.deepEqual(await ctx.host.command('decide some-request allow'), {
      ok: false,
      error: 'Quick OAuth 服务未运行',
    });
  });

  it('answers initialize with the server name and a session id', () => {
    assert.deepEqual(ctx.client.getServerVersion(), { name: 'Veldrin', version: '1.0.1' });
    assert.match(ctx.main.transport.sessionId ?? '', /^[\x21-\x7E]+$/);
    assert.equal(ctx.main.transport.protocolVersion, SESSION_VERSION);
  });

  it('offers the same tools as vantry over stdio', async () => {
    const { tools } = await ctx.client.listTools();
    assert.deepEqual(tools.map((t) => t.name).sort(), ALL_TOOLS);

    // Same settings, so the definitions must match field for field.
    const sandbox = makeSandbox({ high_risk_tools_enabled: true });
    const stdio = await startVantry(sandbox);
    try {
      const byStdio = await stdio.client.listTools();
      const sorted = (list) => [...list].sort((a, b) => a.name.localeCompare(b.name));
      assert.deepEqual(sorted(tools), sorted(byStdio.tools));
    } finally {
      assertCleanExit(await stdio.close());
      sandbox.remove();
    }
  });

  it('writes, reads and lists files in the workspace and refuses a path outside it', async () => {
    const dir = join(ctx.sandbox.workspace, 'http');
    const path = join(dir, 'note.txt');
    const content = 'über HTTP\nzweite Zeile\n';
    const written = await ctx.client.callTool({ name: 'write_file', arguments: { path, content } });
    assert.equal(written.isError, false, textOf(written));
    assert.equal(readFileSync(path, 'utf8'), content);

    const read = await ctx.client.callTool({ name: 'read_file', arguments: { path } });
    assert.equal(read.isError, false, textOf(read));
    assert.equal(textOf(read), content);

    writeFileSync(join(dir, 'a.txt'), 'a');
    mkdirSync(join(dir, 'sub'));
    const listed = await ctx.client.callTool({ name: 'list_directory', arguments: { path: dir } });
    assert.equal(listed.isError, false, textOf(listed));
    assert.deepEqual(textOf(listed).split('\n'), ['a.txt', 'note.txt', 'sub/']);

    const planted = join(ctx.sandbox.outside, 'planted.txt');
    const refused = await ctx.client.callTool({ name: 'write_file', arguments: { path: planted, content: 'x' } });
    assert.equal(refused.isError, true);
    assert.ok(textOf(refused).startsWith('[目录白名单拦截]'), textOf(refused));
    assert.equal(existsSync(planted), false);
  });

  it('shows the settings through get_config without the secret path', async () => {
    const cfg = await ctx.client.callTool({ name: 'get_config', arguments: {} });
    assert.equal(cfg.isError, false, textOf(cfg));
    const text = textOf(cfg);
    assert.match(text, /^strict_whitelist_mode=true$/m);
    assert.match(text, /^high_risk_tools_enabled=true$/m);
    assert.ok(text.includes(ctx.sandbox.workspace), text);
    assert.ok(!text.includes(ctx.token), 'the secret path stays out of the view');
  });

  for (const c of [
    { command: 'echo hi', isError: false, text: 'hi\n' },
    { command: 'echo partial; exit 4', isError: true, text: 'partial\n\n[Command failed: exit status 4]' },
  ]) {
    it(`runs execute_command (${c.command})`, async () => {
      const res = await ctx.client.callTool({ name: 'execute_command', arguments: { command: c.command } });
      assert.equal(res.isError, c.isError, textOf(res));
      assert.equal(textOf(res), c.text);
    });
  }

  it('challenges a request without the right bearer', async () => {
    const cases = [
      { label: 'no Authorization header', headers: {} },
      { label: 'another token', headers: { Authorization: `Bearer ${randomBytes(24).toString('hex')}` } },
      { label: 'the token with a third field', headers: { Authorization: `Bearer ${ctx.token} extra` } },
      { label: 'another scheme', headers: { Authorization: `Basic ${ctx.token}` } },
      { label: 'the token without a scheme', headers: { Authorization: ctx.token } },
    ];
    for (const { label, headers } of cases) {
      const res = await postRpc(ctx.url, initialize(), { headers });
      assert.equal(res.status, 401, `${label}: ${res.text}`);
      assert.equal(res.headers.get('www-authenticate'), BEARER_CHALLENGE, label);
      assert.equal(res.headers.get('cache-control'), 'no-store', label);
      assert.equal(res.text.trimEnd(), 'Bearer token required', label);
      assert.equal(res.headers.get('mcp-session-id'), null, label);
    }
    // The scheme name in any case passes: the same request is not malformed.
    const ok = await postRpc(ctx.url, initialize(), { headers: { Authorization: `bearer ${ctx.token}` } });
    assert.equal(ok.status, 200, ok.text);
    assert.equal(ok.message?.result?.serverInfo?.name, 'Veldrin', ok.text);
    const sid = ok.headers.get('mcp-session-id');
    assert.ok(sid, 'the session handshake minted an id');
    const deleted = await fetch(ctx.url, {
      method: 'DELETE',
      headers: { ...ctx.auth, 'Mcp-Session-Id': sid },
      signal: AbortSignal.timeout(15000),
    });
    assert.ok(deleted.ok, `DELETE answered ${deleted.status}`);
  });

  it('answers 404 beside the endpoint path even with the bearer', async () => {
    for (const path of [`${ctx.path}/`, '/', `${ctx.path}x`]) {
      const url = new URL(path, ctx.url).href;
      const res = await postRpc(url, initialize(), { headers: ctx.auth });
      assert.equal(res.status, 404, `${path}: ${res.text}`);
      assert.equal(res.text.trimEnd(), '404 page not found', path);
    }
  });

  it('answers 404 for an unknown session id and for one deleted by its client', async () => {
    const unknown = await postRpc(ctx.url, toolsList(1), {
      headers: { ...ctx.auth, 'Mcp-Session-Id': randomBytes(16).toString('hex'), 'MCP-Protocol-Version': SESSION_VERSION },
    });
    assert.equal(unknown.status, 404, unknown.text);

    const doomed = await ctx.connect('veldrin-e2e-deleted');
    const headers = ctx.sessionHeaders(doomed);
    const before = await postRpc(ctx.url, toolsList(2), { headers });
    assert.equal(before.status, 200, before.text);
    assert.deepEqual(before.message.result.tools.map((t) => t.name).sort(), ALL_TOOLS);

    const deleted = await fetch(ctx.url, { method: 'DELETE', headers, signal: AbortSignal.timeout(15000) });
    await deleted.body?.cancel();
    assert.ok(deleted.status >= 200 && deleted.status < 300, `DELETE answered ${deleted.status}`);

    const afterDelete = await postRpc(ctx.url, toolsList(3), { headers });
    assert.equal(afterDelete.status, 404, afterDelete.text);
    const again = await fetch(ctx.url, { method: 'DELETE', headers, signal: AbortSignal.timeout(15000) });
    await again.body?.cancel();
    assert.equal(again.status, 404);
    // Other sessions live on.
    assert.ok((await ctx.client.listTools()).tools.length > 0);
  });

  it('answers a stateless-era tools/list with the same tools and caching hints', async () => {
    const body = {
      jsonrpc: '2.0',
      id: 'stateless-1',
      method: 'tools/list',
      params: {
        _meta: {
          'io.modelcontextprotocol/protocolVersion': STATELESS_VERSION,
          'io.modelcontextprotocol/clientCapabilities': {},
        },
      },
    };
    const res = await postRpc(ctx.url, body, {
      headers: { ...ctx.auth, 'MCP-Protocol-Version': STATELESS_VERSION, 'Mcp-Method': 'tools/list' },
    });
    assert.equal(res.status, 200, res.text);
    assert.equal(res.headers.get('mcp-session-id'), null, 'a stateless request gets no session');
    const { id, result, error } = res.message ?? {};
    assert.equal(error, undefined, res.text);
    assert.equal(id, 'stateless-1');
    assert.equal(result.resultType, 'complete');
    assert.ok(Number.isInteger(result.ttlMs) && result.ttlMs >= 0, `ttlMs ${result.ttlMs}`);
    assert.ok(['public', 'private'].includes(result.cacheScope), `cacheScope ${result.cacheScope}`);
    assert.deepEqual(result.tools.map((t) => t.name).sort(), ALL_TOOLS);
  });

  // The command's shell starts one child in its process group and one in a
  // session of its own, writes all three pids to a file, then waits for them.
  const pidCommand = (file) =>
    `sleep 300 & a=$!; setsid sleep 300 & b=$!; echo "$$ $a $b" > '${file}.part' && mv '${file}.part' '${file}'; wait`;

  const goneAway = [
    {
      how: 'closes its SDK transport',
      async start(c, command) {
        const call = c.client
          .callTool({ name: 'execute_command', arguments: { command, timeout_ms: 120000 } })
          .catch((e) => e);
        return {
          async leave() {
            await c.client.close();
            const outcome = await call;
            assert.ok(outcome instanceof Error, `the call ended with ${JSON.stringify(outcome)}`);
          },
        };
      },
    },
    {
      how: 'aborts its request',
      async start(c, command) {
        const abort = new AbortController();
        const call = postRpc(
          ctx.url,
          {
            jsonrpc: '2.0',
            id: 'abandoned-1',
            method: 'tools/call',
            params: { name: 'execute_command', arguments: { command, timeout_ms: 120000 } },
          },
          { headers: ctx.sessionHeaders(c), signal: abort.signal },
        ).catch((e) => e);
        return {
          async leave() {
            abort.abort();
            const outcome = await call;
            assert.ok(outcome instanceof Error, `the call ended with ${JSON.stringify(outcome?.text ?? outcome)}`);
          },
        };
      },
    },
  ];
  for (const [i, { how, start }] of goneAway.entries()) {
    it(`ends the command's process tree when the client ${how}, and records the call under the client's name`, async () => {
      const name = `veldrin-e2e-leaver-${i}`;
      const c = await ctx.connect(name);
      const file = join(ctx.sandbox.workspace, `pids-${i}-${randomBytes(4).toString('hex')}`);
      const command = pidCommand(file);
      const call = await start(c, command);

      const pids = await waitFor(
        () => {
          if (!existsSync(file)) return null;
          const list = readFileSync(file, 'utf8').trim().split(/\s+/).map(Number);
          return list.length === 3 && list.every((p) => p > 0) ? list : null;
        },
        { timeoutMs: 15000 },
      );
      assert.ok(pids, 'the command wrote its pids');
      assert.deepEqual(pids.filter((p) => processEnded(p)), [], 'all three run before the client leaves');

      await call.leave();
      const left = await waitFor(
        () => {
          const running = pids.filter((p) => !processEnded(p));
          return running.length === 0 ? [] : null;
        },
        { timeoutMs: 20000 },
      );
      assert.deepEqual(left, [], `still running: ${pids.filter((p) => !processEnded(p))}`);

      // The call's records carry the name the client gave at initialize, and the
      // cut-off call is still closed with a finished record.
      const started = readAudit(ctx.sandbox).filter(
        (r) => r.action === 'activity' && r.phase === 'started' && r.tool === 'execute_command' && r.target?.includes(file),
      );
      assert.equal(started.length, 1, JSON.stringify(started));
      assert.equal(started[0].client_name, name);
      const finished = await waitFor(
        () =>
          readAudit(ctx.sandbox).find((r) => r.phase === 'finished' && r.operation_id === started[0].operation_id),
        { timeoutMs: 15000 },
      );
      assert.ok(finished, 'the call has a finished record');
      assert.equal(finished.client_name, name);
      assert.equal(finished.verdict, 'ERROR');
      const connected = readAudit(ctx.sandbox).filter((r) => r.phase === 'connected' && r.client_name === name);
      assert.equal(connected.length, 1);
    });
  }

  it('stops, refuses connections, and starts again on a new listener with fresh sessions', async () => {
    const oldHeaders = ctx.sessionHeaders(ctx.main);
    const stopped = await ctx.host.command('stop');
    assert.equal(stopped.ok, true, JSON.stringify(stopped));
    const snap = await ctx.host.command('snapshot');
    assert.equal(snap.running, false, JSON.stringify(snap));
    assert.equal(snap.connection_url, '');
    assert.equal(snap.oauth_mode, 'external');

    // Nothing of ours answers on the old port any more (another program may have
    // taken it, but it cannot know the secret path).
    const old = await postRpc(ctx.url, toolsList(10), { headers: oldHeaders }).catch((e) => e);
    assert.ok(old instanceof Error || old.status !== 200, `the stopped endpoint answered ${old.status}: ${old.text}`);

    const started = await ctx.host.command('start');
    assert.equal(started.ok, true, JSON.stringify(started));
    assert.equal(typeof started.port, 'number');
    const url = `http://127.0.0.1:${started.port}${ctx.path}`;
    const stale = await postRpc(url, toolsList(11), { headers: oldHeaders });
    assert.equal(stale.status, 404, `a session of the last run: ${stale.text}`);

    const fresh = await ctx.connect('veldrin-e2e-restarted', url);
    const { tools } = await fresh.client.listTools();
    assert.deepEqual(tools.map((t) => t.name).sort(), ALL_TOOLS);
    assert.equal((await ctx.host.command('snapshot')).running, true);
  });
});
