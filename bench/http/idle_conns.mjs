// Holds many idle keep-alive connections open against an HTTP server, to see
// what they cost it while it serves load on others.
//
//   node idle_conns.mjs HOST:PORT [N=1000] [--hold SECONDS=120] [--setup SECONDS=30]
//
// Opens N TCP connections (at most 100 connecting at a time), sends one
// complete GET on each and reads its whole response, then leaves them all
// idle. Prints "ready N" once every connection has had its answer, and
// "closed K: ..." (which one, and when) when the server closes the K-th one.
// Exits by itself after --hold seconds of idling (or with status 1 when setup
// takes longer than --setup seconds or a connection fails before it is
// ready); SIGINT and SIGTERM end it at once.
import net from 'node:net';

function usage() {
  console.error('usage: node idle_conns.mjs HOST:PORT [N] [--hold SECONDS] [--setup SECONDS]');
  process.exit(2);
}

const args = process.argv.slice(2);
let hold = 120;
let setup = 30;
const positional = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--hold') hold = Number(args[++i]);
  else if (args[i] === '--setup') setup = Number(args[++i]);
  else positional.push(args[i]);
}
if (positional.length < 1 || positional.length > 2) usage();
const colon = positional[0].lastIndexOf(':');
const host = positional[0].slice(0, colon);
const port = Number(positional[0].slice(colon + 1));
const count = Number(positional[1] ?? 1000);
if (colon <= 0 || !Number.isInteger(port) || !Number.isInteger(count) || count < 1 || !(hold > 0) || !(setup > 0)) usage();

const request = `GET / HTTP/1.1\r\nHost: ${host}:${port}\r\nUser-Agent: idle-conns\r\n\r\n`;
const sockets = [];
let ready = 0;
let closed = 0;
let started = 0;
let inFlight = 0;
let allReady = false;
let readyAt = 0;

function fail(msg) {
  console.error(`idle_conns: ${msg} (${ready} of ${count} ready)`);
  process.exit(1);
}

// Reads one response (headers, then a Content-Length body; that is all a
// trivial handler sends) and calls done once it is complete.
function open(index, done) {
  const sock = net.connect({ host, port });
  let localPort = 0;
  sockets.push(sock);
  let buf = Buffer.alloc(0);
  let answered = false;
  let answeredAt = 0;
  sock.setNoDelay(true);
  sock.on('connect', () => {
    localPort = sock.localPort;
    sock.write(request);
  });
  sock.on('data', (chunk) => {
    if (answered) return;  // nothing more is expected; keep the socket idle
    buf = Buffer.concat([buf, chunk]);
    const end = buf.indexOf('\r\n\r\n');
    if (end < 0) {
      if (buf.length > 65536) fail('response headers too long');
      return;
    }
    const head = buf.subarray(0, end).toString('latin1');
    const status = /^HTTP\/1\.[01] (\d{3})/.exec(head);
    if (!status || status[1] !== '200') fail(`unexpected response: ${head.split('\r\n')[0]}`);
    const len = /\r\ncontent-length:\s*(\d+)/i.exec(head);
    if (!len) fail('response without Content-Length');
    if (buf.length - end - 4 < Number(len[1])) return;
    if (/\r\nconnection:\s*close/i.test(head)) fail('server asked to close the connection');
    answered = true;
    answeredAt = Date.now();
    buf = null;
    done();
  });
  sock.on('error', (err) => {
    if (!answered) fail(`connection failed: ${err.message}`);
  });
  sock.on('close', () => {
    if (!answered) fail('connection closed before its response');
    closed++;
    const now = Date.now();
    const since = readyAt ? `${((now - readyAt) / 1000).toFixed(1)} s after ready` : 'before all were ready';
    const idle = ((now - answeredAt) / 1000).toFixed(2);
    console.log(`closed ${closed}: connection ${index + 1} (local port ${localPort}), ${idle} s after its response, ${since}`);
  });
}

function next() {
  while (started < count && inFlight < 100) {
    inFlight++;
    open(started++, () => {
      inFlight--;
      ready++;
      if (ready === count) {
        allReady = true;
        readyAt = Date.now();
        clearTimeout(setupTimer);
        console.log(`ready ${count}`);
        setTimeout(() => process.exit(0), hold * 1000);
      } else {
        next();
      }
    });
  }
}

const setupTimer = setTimeout(() => fail(`setup took longer than ${setup} s`), setup * 1000);
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => {
    for (const s of sockets) s.destroy();
    process.exit(allReady ? 0 : 1);
  });
}
next();
