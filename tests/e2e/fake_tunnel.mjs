// A fake cloudflared for the tests that run the program with a quick tunnel.
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

// Writes dir/cloudflared: it prints on standard error what cloudflared prints
// for a quick tunnel at https://<host>, then runs until it is stopped. Each run
// leaves its pid and arguments beside itself.
export function installFakeCloudflared(dir, host) {
  mkdirSync(dir, { recursive: true });
  const pidFile = join(dir, 'cloudflared.pid');
  const argsFile = join(dir, 'cloudflared.args');
  const script = `#!/bin/sh
printf '%s\\n' "$@" > '${argsFile}.part' && mv '${argsFile}.part' '${argsFile}'
echo $$ > '${pidFile}.part' && mv '${pidFile}.part' '${pidFile}'
cat >&2 <<'EOF'
2025-01-01T00:00:00Z INF Thank you for trying Cloudflare Tunnel. Doing so, without a Cloudflare account, is a quick way to experiment and try it out.
2025-01-01T00:00:00Z INF Requesting new quick Tunnel on trycloudflare.com...
2025-01-01T00:00:01Z INF +--------------------------------------------------------------------------------------------+
2025-01-01T00:00:01Z INF |  Your quick Tunnel has been created! Visit it at (it may take some time to be reachable):  |
2025-01-01T00:00:01Z INF |  https://${host}                                                       |
2025-01-01T00:00:01Z INF +--------------------------------------------------------------------------------------------+
2025-01-01T00:00:01Z INF Starting metrics server on 127.0.0.1:20241/metrics
2025-01-01T00:00:02Z INF Registered tunnel connection connIndex=0 connection=00000000-0000-0000-0000-000000000000 event=0 ip=198.41.192.7 location=fra08 protocol=quic
EOF
exec sleep 300
`;
  const path = join(dir, 'cloudflared');
  writeFileSync(path, script);
  chmodSync(path, 0o755);
  return {
    pid: () => (existsSync(pidFile) ? Number(readFileSync(pidFile, 'utf8').trim()) : 0),
    args: () => (existsSync(argsFile) ? readFileSync(argsFile, 'utf8').split('\n').filter(Boolean) : null),
  };
}
