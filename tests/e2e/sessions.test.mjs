// Interactive process sessions as an MCP client drives them through vantry
// -mode stdio: start a shell, feed it lines, read its output back, end it; and a
// session whose lifetime runs out takes its background children with it.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { pgrep, processEnded, textOf, waitFor, withVantry } from './harness.mjs';


async function call(client, name, args) {
  const res = await client.callTool({ name, arguments: args });
  assert.equal(res.isError, false, `${name}: ${textOf(res)}`);
  return textOf(res);
}

async function readOutput(client, sessionId) {
  return JSON.parse(await call(client, 'read_process_output', { session_id: sessionId }));
}

// Polls the session until check holds; ten seconds at most (a hang guard).
async function readUntil(client, sessionId, check) {
  const seen = await waitFor(
    async () => {
      const out = await readOutput(client, sessionId);
      return check(out) ? out : null;
    },
    { timeoutMs: 10000, intervalMs: 50 },
  );
  assert.ok(seen, `session ${sessionId} never reached the expected state: ${JSON.stringify(await readOutput(client, sessionId))}`);
  return seen;
}

describe('interactive process sessions', () => {
  const ctx = withVantry({ high_risk_tools_enabled: true });

  it('feeds a shell two lines, reads both answers back and ends it', async () => {
    const started = JSON.parse(await call(ctx.client, 'start_process', { command: 'sh' }));
    assert.match(started.session_id, /^[0-9a-f]{24}$/);
    assert.equal(started.timeout_ms, 120000);
    const id = started.session_id;

    assert.equal(await call(ctx.client, 'interact_with_process', { session_id: id, input: 'echo one\n' }), '输入已发送');
    await readUntil(ctx.client, id, (o) => o.output === 'one\n');
    await call(ctx.client, 'interact_with_process', { session_id: id, input: 'echo two\n' });
    const both = await readUntil(ctx.client, id, (o) => o.output.length > 4);
    assert.equal(both.output, 'one\ntwo\n');
    assert.equal(both.finished, false);

    const listed = JSON.parse(await call(ctx.client, 'list_sessions', {}));
    assert.deepEqual(
      listed.filter((s) => s.session_id === id).map((s) => ({ pid: s.pid, finished: s.finished })),
      [{ pid: started.pid, finished: false }],
    );

    assert.equal(await call(ctx.client, 'force_terminate', { session_id: id }), '已请求结束会话');
    const ended = await readUntil(ctx.client, id, (o) => o.finished);
    assert.equal(ended.error, 'signal: killed');
    assert.equal(ended.output, 'one\ntwo\n');
    assert.ok(processEnded(started.pid), `shell ${started.pid} still runs`);
  });

  it('ends a session and its background children when its lifetime runs out', async () => {
    // A marker no other process on the machine will carry.
    const marker = `sleep 33.${process.pid}${Math.floor(Math.random() * 1000)}`;
    const pattern = `^${marker.replace('.', '\\.')}$`;
    const started = JSON.parse(
      await call(ctx.client, 'start_process', { command: `${marker} & ${marker}`, timeout_ms: 1000 }),
    );
    assert.equal(started.timeout_ms, 1000);

    const sleeps = await waitFor(
      () => {
        const pids = pgrep(pattern);
        return pids.length === 2 ? pids : null;
      },
      { timeoutMs: 5000 },
    );
    assert.ok(sleeps, `expected both sleeps to run, saw ${JSON.stringify(pgrep(pattern))}`);

    const ended = await readUntil(ctx.client, started.session_id, (o) => o.finished);
    assert.equal(ended.error, 'signal: killed');
    for (const pid of [started.pid, ...sleeps]) assert.ok(processEnded(pid), `process ${pid} outlived its session`);
    assert.deepEqual(pgrep(pattern), []);
  });
});
