// Node's own HTTP server with the same trivial handler as trivial_server.cpp,
// the reference the load benchmark compares against.
//
//   node node_server.mjs PORT      (0 picks a free port)
//
// Listens on 127.0.0.1 and prints the bound address ("127.0.0.1:PORT") on one line.
import http from 'node:http';

const port = Number(process.argv[2] ?? 0);
if (!Number.isInteger(port) || port < 0 || port > 65535) {
  console.error('usage: node node_server.mjs PORT');
  process.exit(2);
}

const body = 'Hello, World!\n';

// The same limits as our server's benchmark options: 16 KiB of headers, 10 s
// to send them, 60 s of keep-alive between requests (HTTP keep-alive is on by
// default). Ending with the body lets Node send Content-Length, as ours does.
const server = http.createServer({ maxHeaderSize: 16384 }, (req, res) => {
  res.setHeader('Content-Type', 'text/plain');
  res.end(body);
});
server.headersTimeout = 10_000;
server.keepAliveTimeout = 60_000;

server.listen(port, '127.0.0.1', () => {
  const a = server.address();
  console.log(`${a.address}:${a.port}`);
});

for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => {
    server.closeAllConnections();
    server.close(() => process.exit(0));
  });
}
