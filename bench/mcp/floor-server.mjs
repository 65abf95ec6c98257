// The client's floor for read_file: an MCP stdio server that does no work per
// call. Each file's reply body is serialized once and then answered from memory,
// so what remains of a call is the SDK client, the pipes and the JSON framing.
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

const replies = new Map();
function replyBody(path) {
  let body = replies.get(path);
  if (body === undefined) {
    body = JSON.stringify({ content: [{ type: 'text', text: readFileSync(path, 'utf8') }], isError: false });
    replies.set(path, body);
  }
  return body;
}

const out = (s) => process.stdout.write(s + '\n');
createInterface({ input: process.stdin, crlfDelay: Infinity }).on('line', (line) => {
  if (!line.trim()) return;
  const msg = JSON.parse(line);
  if (msg.id === undefined) return; // notification
  const id = JSON.stringify(msg.id);
  switch (msg.method) {
    case 'initialize':
      out(
        `{"jsonrpc":"2.0","id":${id},"result":${JSON.stringify({
          protocolVersion: msg.params.protocolVersion,
          capabilities: { tools: {} },
          serverInfo: { name: 'floor', version: '0' },
        })}}`,
      );
      break;
    case 'tools/list':
      out(
        `{"jsonrpc":"2.0","id":${id},"result":{"tools":[{"name":"read_file","inputSchema":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}}]}}`,
      );
      break;
    case 'tools/call':
      out(`{"jsonrpc":"2.0","id":${id},"result":${replyBody(msg.params.arguments.path)}}`);
      break;
    default:
      out(`{"jsonrpc":"2.0","id":${id},"error":{"code":-32601,"message":"Method not found"}}`);
  }
});
