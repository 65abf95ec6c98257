// The peer of the MCP streamable-HTTP benchmark: the TypeScript SDK's server in
// session mode, one transport per session, JSON responses instead of SSE, with
// one trivial tool `get_config` that returns a small JSON text and a tool
// `read_file` that returns a file's text as `fs.readFile` gives it. Requests must
// carry the same fixed bearer the load generator sends to ours, so both servers
// check it.
//
//   node sdk_server.mjs HOST:PORT BEARER     (port 0 picks a free one)
//
// Prints "HOST:PORT" of the listener on its first line; ends on SIGTERM.
import { randomUUID } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { z } from 'zod';

const [addr = '127.0.0.1:0', bearer = ''] = process.argv.slice(2);
const colon = addr.lastIndexOf(':');
const host = addr.slice(0, colon);
const port = Number(addr.slice(colon + 1));

const CONFIG_TEXT = JSON.stringify({
  strict_whitelist_mode: false,
  file_tools_enabled: true,
  terminal_tools_enabled: true,
  high_risk_tools_enabled: false,
  dangerous_command_blocking: true,
  workspace_whitelist: ['/tmp/workspace'],
});

function newServer() {
  const server = new McpServer({ name: 'sdk-bench', version: '1.0.0' });
  server.registerTool(
    'get_config',
    { description: 'Get the current security configuration (non-sensitive view).' },
    async () => ({ content: [{ type: 'text', text: CONFIG_TEXT }] }),
  );
  server.registerTool(
    'read_file',
    { description: 'Read the complete contents of a file.', inputSchema: { path: z.string() } },
    async ({ path }) => ({ content: [{ type: 'text', text: await readFile(path, 'utf8') }] }),
  );
  return server;
}

const transports = new Map(); // session id -> transport

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
  });
}

function fail(res, status, message) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32000, message }, id: null }));
}

const httpServer = http.createServer(async (req, res) => {
  try {
    if (req.headers.authorization !== `Bearer ${bearer}`) return fail(res, 401, 'Unauthorized');
    const sid = req.headers['mcp-session-id'];
    if (req.method !== 'POST') {
      const t = sid && transports.get(sid);
      if (!t) return fail(res, 400, 'No valid session');
      return await t.handleRequest(req, res);
    }
    const raw = await readBody(req);
    let body;
    try {
      body = JSON.parse(raw.toString('utf8'));
    } catch {
      return fail(res, 400, 'Parse error');
    }
    let t = sid ? transports.get(sid) : undefined;
    if (!t) {
      if (sid || !isInitializeRequest(body)) return fail(res, sid ? 404 : 400, 'No valid session');
      t = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: true,
        onsessioninitialized: (id) => transports.set(id, t),
      });
      t.onclose = () => {
        if (t.sessionId) transports.delete(t.sessionId);
      };
      await newServer().connect(t);
    }
    await t.handleRequest(req, res, body);
  } catch (e) {
    if (!res.headersSent) fail(res, 500, String(e?.message ?? e));
    else res.end();
  }
});
httpServer.keepAliveTimeout = 60_000;

httpServer.listen(port, host, () => {
  const a = httpServer.address();
  process.stdout.write(`${a.address}:${a.port}\n`);
});

function stop() {
  httpServer.close();
  httpServer.closeAllConnections();
  process.exit(0);
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
