// The former default ports (8926 for the panel, 8927 for MCP) and the ones that
// replace them (18926, 18927): a start without address flags moves a
// configuration off the former ports, ignores another program on a former port
// and asks an older instance there to quit. These ports are fixed, so the file
// has a CTest entry of its own that runs alone, and it skips when one of them
// is taken (an instance of the owner's own must never be taken over by a test).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { after, afterEach, describe, it } from 'node:test';

import { assertCleanExit, withTimeout } from './harness.mjs';
import {
  POLITE_TAKEOVER,
  TAKEOVER_WAIT_MS,
  canBind,
  desktopSandbox,
  killLeftovers,
  launch,
  mcpInitializeStatus,
  quitThroughPanel,
  request,
  servingPanel,
} from './desktop_helpers.mjs';

const FORMER = { panel: 8926, mcp: 8927 };
const CURRENT = { panel: 18926, mcp: 18927 };

const busy = [];
for (const port of [FORMER.panel, FORMER.mcp, CURRENT.panel, CURRENT.mcp]) {
  if (!(await canBind(port))) busy.push(port);
}
const skip = busy.length
  ? `port ${busy.join(', ')} is in use on this machine; these cases need 8926, 8927, 18926 and 18927 free`
  : false;

const sandboxes = [];
// A sandbox whose configuration still names the former default ports.
function formerSandbox() {
  const sb = desktopSandbox({ port: FORMER.mcp, dashboard_port: FORMER.panel });
  sandboxes.push(sb);
  return sb;
}
afterEach(killLeftovers);
after(() => {
  for (const sb of sandboxes) sb.remove();
});

const storedPorts = (sb) => {
  const cfg = JSON.parse(readFileSync(join(sb.data, 'config.json'), 'utf8'));
  return { port: cfg.port, dashboard_port: cfg.dashboard_port };
};

// Serves on the new default ports, has rewritten config.json, quits cleanly.
async function assertServesOnNewPorts(program, sb) {
  const token = await servingPanel(program, CURRENT.panel);
  assert.equal(await mcpInitializeStatus(CURRENT.mcp, sb.config.secret_path), 200);
  assert.deepEqual(storedPorts(sb), { port: CURRENT.mcp, dashboard_port: CURRENT.panel });
  await quitThroughPanel(CURRENT.panel, token);
  assertCleanExit(await program.ended());
}

describe('former default ports', { skip, timeout: 120000 }, () => {
  it('moves the configuration to the new ports and ignores another program on a former port', async () => {
    const sb = formerSandbox();
    const foreign = http.createServer((req, res) => res.end('foreign'));
    await withTimeout(
      new Promise((resolve, reject) => foreign.once('error', reject).listen(FORMER.panel, '127.0.0.1', resolve)),
      'the foreign server to listen',
    );
    try {
      const program = launch(sb, ['-mode', 'http', '-no-tunnel']);
      await assertServesOnNewPorts(program, sb);
      const res = await request(FORMER.panel);
      assert.deepEqual({ status: res.status, text: res.text }, { status: 200, text: 'foreign' });
    } finally {
      foreign.closeAllConnections();
      await new Promise((resolve) => foreign.close(resolve));
    }
  });

  it('asks an older instance on the former ports to quit through its panel there', async () => {
    const olderSandbox = desktopSandbox();
    sandboxes.push(olderSandbox);
    const older = launch(olderSandbox, [
      '-mode',
      'http',
      '-no-tunnel',
      '-addr',
      `127.0.0.1:${FORMER.mcp}`,
      '-dashboard-addr',
      `127.0.0.1:${FORMER.panel}`,
    ]);
    await servingPanel(older, FORMER.panel);

    const sb = formerSandbox();
    const program = launch(sb, ['-mode', 'http', '-no-tunnel']);
    await program.logged(POLITE_TAKEOVER, TAKEOVER_WAIT_MS);
    assertCleanExit(await older.ended('the older instance to exit'));
    await assertServesOnNewPorts(program, sb);
    assert.equal(await canBind(FORMER.panel), true);
    assert.equal(await canBind(FORMER.mcp), true);
  });
});
