// A fake cloudflared that also plays the tunnel's edge: it announces a quick
// tunnel at https://<host> as the real client does, and serves TLS for that
// host on loopback inside its own process, relaying each connection's
// plaintext to the service's listener. So every request a test sends through
// it reaches the service on a connection that comes from the tunnel client the
// service started, as a request from the internet does.
import { chmodSync, existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

// The relay itself, run by node (CommonJS: the file has no extension). Its
// settings are written into it as one JSON literal.
const RELAY_SCRIPT = String.raw`
'use strict';
const fs = require('node:fs');
const net = require('node:net');
const tls = require('node:tls');

const conf = JSON.parse(CONF);

function writeAtomic(path, text) {
  fs.writeFileSync(path + '.part', text);
  fs.renameSync(path + '.part', path);
}

writeAtomic(conf.pidFile, String(process.pid));
process.stderr.on('error', () => {});
process.stderr.write(conf.banner);

// The driver writes the certificate only once the service runs, after this
// client has been started: read it at the first connection.
let context = null;
function secureContext() {
  if (!context) context = tls.createSecureContext({ cert: fs.readFileSync(conf.cert), key: fs.readFileSync(conf.key) });
  return context;
}

// Read for every connection: the service's port changes when it restarts.
function backendPort() {
  const port = Number(fs.readFileSync(conf.backendFile, 'utf8').trim());
  if (!Number.isInteger(port) || port <= 0) throw new Error('no backend port yet');
  return port;
}

const server = net.createServer((raw) => {
  raw.on('error', () => {});
  let client;
  let upstream;
  try {
    client = new tls.TLSSocket(raw, { isServer: true, secureContext: secureContext() });
    upstream = net.connect(backendPort(), '127.0.0.1');
  } catch {
    raw.destroy();
    return;
  }
  for (const s of [client, upstream]) s.on('error', () => {});
  client.pipe(upstream);
  upstream.pipe(client);
  // Either side going away ends both, as the edge drops a request whose
  // origin connection is gone.
  client.on('close', () => upstream.destroy());
  upstream.on('close', () => client.destroy());
  raw.on('close', () => upstream.destroy());
});
server.on('error', (e) => {
  process.stderr.write('relay: ' + e.message + '\n');
  process.exit(1);
});
server.listen(0, '127.0.0.1', () => writeAtomic(conf.portFile, String(server.address().port)));

// A tunnel client outlives nothing: when the process that started it goes
// away, so does it.
const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) process.exit(0);
}, 200);
`;

// What cloudflared prints on standard error for a quick tunnel.
function banner(host) {
  return `2025-01-01T00:00:00Z INF Thank you for trying Cloudflare Tunnel. Doing so, without a Cloudflare account, is a quick way to experiment and try it out.
2025-01-01T00:00:00Z INF Requesting new quick Tunnel on trycloudflare.com...
2025-01-01T00:00:01Z INF +--------------------------------------------------------------------------------------------+
2025-01-01T00:00:01Z INF |  Your quick Tunnel has been created! Visit it at (it may take some time to be reachable):  |
2025-01-01T00:00:01Z INF |  https://${host}                                                       |
2025-01-01T00:00:01Z INF +--------------------------------------------------------------------------------------------+
2025-01-01T00:00:02Z INF Registered tunnel connection connIndex=0 connection=00000000-0000-0000-0000-000000000000 event=0 ip=198.41.192.7 location=fra08 protocol=quic
`;
}

// Writes dir/cloudflared. cert and key are the files the service's driver
// will write; the relay's port, its pid and the backend port the test sets
// live beside it.
export function installRelayCloudflared(dir, host, { cert, key }) {
  mkdirSync(dir, { recursive: true });
  const pidFile = join(dir, 'cloudflared.pid');
  const portFile = join(dir, 'relay.port');
  const backendFile = join(dir, 'backend.port');
  const conf = { pidFile, portFile, backendFile, cert, key, banner: banner(host) };
  const script = `#!${process.execPath}\nconst CONF = ${JSON.stringify(JSON.stringify(conf))};\n${RELAY_SCRIPT}`;
  const path = join(dir, 'cloudflared');
  writeFileSync(path, script);
  chmodSync(path, 0o755);
  const readNumber = (file) => (existsSync(file) ? Number(readFileSync(file, 'utf8').trim()) : 0);
  return {
    path,
    pid: () => readNumber(pidFile),
    // 0 until the relay listens.
    port: () => readNumber(portFile),
    setBackendPort(port) {
      writeFileSync(`${backendFile}.part`, String(port));
      renameSync(`${backendFile}.part`, backendFile);
    },
  };
}
