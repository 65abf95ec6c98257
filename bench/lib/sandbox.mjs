// What the benchmarks that start vantry from the outside share: a scratch
// sandbox (data, cache, home and config folders) with the environment that
// points the program at it, and free loopback ports.
import { mkdirSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';

// Makes the sandbox's folders under dir (and any extra ones named in extra)
// and returns them with the program's environment: the fixed bearer allowed,
// so the service starts without a tunnel.
export function makeSandbox(dir, extra = []) {
  const dirs = { data: join(dir, 'data'), cache: join(dir, 'cache'), home: join(dir, 'home'), xdg: join(dir, 'xdg') };
  for (const name of extra) dirs[name] = join(dir, name);
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true });
  return {
    dirs,
    env: {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: dirs.home,
      HALVARD_DATA_DIR: dirs.data,
      XDG_CONFIG_HOME: dirs.xdg,
      XDG_CACHE_HOME: dirs.cache,
      MCP_ALLOW_LEGACY_TOKEN: '1',
    },
  };
}

// n loopback ports that were free a moment ago.
export async function freePorts(n) {
  const servers = [];
  for (let i = 0; i < n; i++) {
    const s = net.createServer();
    await new Promise((resolve, reject) => s.once('error', reject).listen(0, '127.0.0.1', resolve));
    servers.push(s);
  }
  const ports = servers.map((s) => s.address().port);
  await Promise.all(servers.map((s) => new Promise((resolve) => s.close(resolve))));
  return ports;
}
