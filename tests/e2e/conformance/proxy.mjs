// A loopback proxy that adds "Authorization: Bearer <token>" to every request
// and forwards it to the endpoint, streaming bodies both ways (an SSE answer
// reaches the client event by event). The conformance suite sends no
// credentials of its own; the endpoint under test demands them.
//
// Every exchange is also kept in a log (method, path, headers and body both
// ways, bodies cut at 4 KiB), so that a failing check can be shown with the
// request and the reply that made it fail.
//
//   node proxy.mjs UPSTREAM_PORT TOKEN      (standalone: prints the port it took)
import http from 'node:http';
import { pathToFileURL } from 'node:url';

const KEEP = 4096; // bytes of each body kept in the log

function clip(chunks) {
  const all = Buffer.concat(chunks);
  const text = all.subarray(0, KEEP).toString('utf8');
  return all.length > KEEP ? `${text}…[${all.length} bytes]` : text;
}

// startProxy({upstreamPort, token, host}) → {port, log, close()}. `log` is an
// array of finished exchanges in the order they finished.
export async function startProxy({ upstreamPort, token, host = '127.0.0.1' }) {
  const log = [];
  const agent = new http.Agent({ keepAlive: true });
  const server = http.createServer((req, res) => {
    const started = Date.now();
    const reqChunks = [];
    const resChunks = [];
    const entry = {
      method: req.method,
      path: req.url,
      requestHeaders: { ...req.headers },
      requestBody: '',
      status: 0,
      responseHeaders: {},
      responseBody: '',
    };
    const finish = (note) => {
      if (entry.done) return;
      entry.done = true;
      entry.requestBody = clip(reqChunks);
      entry.responseBody = clip(resChunks);
      entry.ms = Date.now() - started;
      if (note) entry.note = note;
      log.push(entry);
    };

    // Headers go on as they came (Host and Origin included, so that the
    // endpoint sees what the client sent); only the credentials are ours.
    const headers = { ...req.headers, authorization: `Bearer ${token}` };
    delete headers.connection;
    delete headers['keep-alive'];
    const up = http.request({ host, port: upstreamPort, method: req.method, path: req.url, headers, agent }, (upRes) => {
      entry.status = upRes.statusCode;
      entry.responseHeaders = { ...upRes.headers };
      const out = { ...upRes.headers };
      delete out.connection;
      delete out['keep-alive'];
      delete out['transfer-encoding'];
      res.writeHead(upRes.statusCode, upRes.statusMessage, out);
      res.flushHeaders();
      upRes.on('data', (c) => {
        resChunks.push(c);
        res.write(c);
      });
      upRes.on('end', () => {
        finish();
        res.end();
      });
      upRes.on('error', (e) => {
        finish(`upstream reply broke: ${e.message}`);
        res.destroy();
      });
    });
    up.on('error', (e) => {
      finish(`upstream failed: ${e.message}`);
      if (!res.headersSent) {
        res.writeHead(502, { 'content-type': 'text/plain' });
        res.end(`proxy: ${e.message}\n`);
      } else {
        res.destroy();
      }
    });
    // The client leaving (a closed SSE stream) is passed on as the upstream
    // connection closing.
    res.on('close', () => {
      if (!res.writableFinished) {
        finish('client closed the stream');
        up.destroy();
      }
    });
    req.on('data', (c) => {
      reqChunks.push(c);
      up.write(c);
    });
    req.on('end', () => up.end());
  });
  server.keepAliveTimeout = 5000;
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    port: server.address().port,
    log,
    close() {
      agent.destroy();
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const [upstreamPort, token] = process.argv.slice(2);
  if (!upstreamPort || token === undefined) {
    console.error('usage: node proxy.mjs UPSTREAM_PORT TOKEN');
    process.exit(2);
  }
  const p = await startProxy({ upstreamPort: Number(upstreamPort), token });
  console.log(p.port);
  const stop = () => p.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
