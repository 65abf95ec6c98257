// Scratch data directories, vantry processes and test drivers for the
// end-to-end tests, plus the clients that reach them (stdio, streamable HTTP,
// and HTTPS through a loopback TLS front). Each sandbox gets its own data
// directory, key folder, home and workspace, so a run never touches the owner's
// settings and runs cannot see each other's files.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { accessSync, constants, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as delay } from 'node:timers/promises';
import tls from 'node:tls';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { startAuthorization } from '@modelcontextprotocol/sdk/client/auth.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { Agent } from 'undici';

export const CLIENT_NAME = 'veldrin-e2e';
export const CLIENT_VERSION = '0.0.1';
export const WAIT_MS = 15000; // bound for every single exchange with a program under test

// Every tool, as offered when the high-risk switch is on.
export const ALL_TOOLS = [
  'create_directory',
  'edit_block',
  'execute_command',
  'force_terminate',
  'get_config',
  'get_file_info',
  'interact_with_process',
  'list_allowed_directories',
  'list_directory',
  'list_sessions',
  'move_file',
  'read_file',
  'read_multiple_files',
  'read_process_output',
  'start_process',
  'start_search',
  'write_file',
];

// Binaries come from CTest ($<TARGET_FILE:...>) through an environment variable;
// without it the suite fails rather than passing with nothing run.
export function requiredBinary(variable, what) {
  const bin = process.env[variable];
  if (!bin) throw new Error(`${variable} is not set: run through ctest, or export the path of the built ${what}`);
  accessSync(bin, constants.X_OK);
  return bin;
}

export function vantryBinary() {
  return requiredBinary('VANTRY_BINARY', 'vantry');
}

export function withTimeout(promise, what, ms = WAIT_MS) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Makes the folders and writes config.json before vantry starts: the program
// re-reads the file only every few seconds, so a later edit would race the test.
export function makeSandbox(overrides = {}) {
  const root = mkdtempSync(join(tmpdir(), 'veldrin-e2e-'));
  const dirs = {
    root,
    data: join(root, 'data'),
    xdg: join(root, 'xdg'),
    home: join(root, 'home'),
    workspace: join(root, 'workspace'),
    outside: join(root, 'outside'),
  };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true });
  const config = {
    strict_whitelist_mode: true,
    file_tools_enabled: true,
    terminal_tools_enabled: true,
    high_risk_tools_enabled: false,
    workspace_whitelist: [dirs.workspace],
    workspace_confirmed: true,
    dangerous_command_blocking: true,
    secret_path: randomBytes(24).toString('hex'),
    ...overrides,
  };
  writeFileSync(join(dirs.data, 'config.json'), JSON.stringify(config, null, 2), { mode: 0o600 });
  return {
    ...dirs,
    config,
    auditPath: join(dirs.data, 'audit.log'),
    remove() {
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// The environment a program under test gets: only what it needs, all of it
// pointing into the sandbox. pathPrefix goes in front of PATH (for fake clients).
export function sandboxEnv(sandbox, { pathPrefix } = {}) {
  const path = process.env.PATH ?? '/usr/bin:/bin';
  return {
    PATH: pathPrefix ? `${pathPrefix}:${path}` : path,
    HOME: sandbox.home,
    HALVARD_DATA_DIR: sandbox.data,
    XDG_CONFIG_HOME: sandbox.xdg,
    XDG_DATA_HOME: join(sandbox.home, '.local', 'share'),
  };
}

// Starts `vantry -mode stdio` through the SDK's transport with an environment
// that holds only what the program needs (and `env` on top), and connects an
// SDK client to it.
export async function startVantry(sandbox, { clientName = CLIENT_NAME, env = {} } = {}) {
  const transport = new StdioClientTransport({
    command: vantryBinary(),
    args: ['-mode', 'stdio'],
    env: { ...sandboxEnv(sandbox), ...env },
    cwd: sandbox.root,
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (chunk) => {
    stderr += chunk.toString();
  });
  const client = new Client({ name: clientName, version: CLIENT_VERSION });
  await client.connect(transport);
  // The SDK drops its handle on the child when closing; keep one to read the exit
  // status afterwards.
  const child = transport._process;
  if (!child) throw new Error('the SDK transport has no child process after connect');
  return {
    client,
    transport,
    child,
    stderr: () => stderr,
    // Ends the session the way a client does (end of input, SIGTERM only as the
    // SDK's fallback) and says how the process ended.
    async close() {
      await client.close();
      return { code: child.exitCode, signal: child.signalCode, stderr };
    },
  };
}

// The text of a tool result's single text block.
export function textOf(result) {
  const blocks = result.content ?? [];
  if (blocks.length !== 1 || blocks[0].type !== 'text') {
    throw new Error(`expected one text block, got ${JSON.stringify(result.content)}`);
  }
  return blocks[0].text;
}

export function readAudit(sandbox) {
  let text;
  try {
    text = readFileSync(sandbox.auditPath, 'utf8');
  } catch (e) {
    if (e.code === 'ENOENT') return [];
    throw e;
  }
  return text
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map((l) => JSON.parse(l));
}

// Pids whose full command line matches pattern (pgrep's extended regex).
export function pgrep(pattern) {
  try {
    return execFileSync('pgrep', ['-f', pattern], { encoding: 'utf8' })
      .split('\n')
      .filter(Boolean)
      .map(Number)
      .filter((pid) => pid !== process.pid);
  } catch (e) {
    if (e.status === 1) return []; // pgrep: nothing matched
    throw e;
  }
}

// A process that has ended: gone from /proc, or a zombie waiting for its reaper.
export function processEnded(pid) {
  let stat;
  try {
    stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return true;
  }
  const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
  return state === 'Z' || state === 'X';
}

// Polls check every intervalMs until it returns a truthy value or timeoutMs runs out.
export async function waitFor(check, { timeoutMs, intervalMs = 50 }) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() >= deadline) return value;
    await delay(intervalMs);
  }
}

// One sandbox and one vantry per group: settings are read at start-up, and a
// group's cases share the process the way one client session would.
export function withVantry(configOverrides) {
  const ctx = {};
  before(async () => {
    ctx.sandbox = makeSandbox(configOverrides);
    ctx.server = await startVantry(ctx.sandbox);
    ctx.client = ctx.server.client;
  });
  after(async () => {
    try {
      if (ctx.server) {
        // A clean exit at the end of each session also catches what the sanitizer
        // builds report only when the process ends.
        assertCleanExit(await ctx.server.close());
      }
    } finally {
      ctx.sandbox?.remove();
    }
  });
  return ctx;
}

// A process that ended on its own with status 0 and without a sanitizer report.
export function assertCleanExit({ code, signal, stderr }) {
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, stderr);
  assert.doesNotMatch(stderr, /AddressSanitizer|LeakSanitizer|runtime error/);
}

// A test driver program that prints one JSON line when it is up, then answers
// each command line on its standard input with one JSON line, in order; end of
// input tells it to shut down.
export async function startLineDriver(bin, args, { env, cwd } = {}) {
  const child = spawn(bin, args, { env, cwd, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (c) => {
    stderr += c.toString();
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const lines = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    const w = waiters.shift();
    if (w) w(line);
    else lines.push(line);
  });
  const nextLine = (what) =>
    withTimeout(
      Promise.race([
        new Promise((resolve) => (lines.length ? resolve(lines.shift()) : waiters.push(resolve))),
        exited.then(({ code, signal }) => {
          throw new Error(`${bin} exited (${code}, ${signal}) before ${what}: ${stderr}`);
        }),
      ]),
      what,
    ).then((l) => {
      try {
        return JSON.parse(l);
      } catch {
        throw new Error(`${bin} answered ${what} with a line that is not JSON: ${l}`);
      }
    });

  const kill = () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  };
  let hello;
  try {
    hello = await nextLine('the driver to start');
  } catch (e) {
    kill();
    throw e;
  }
  return {
    hello,
    pid: child.pid,
    exited,
    stderr: () => stderr,
    async command(text) {
      child.stdin.write(`${text}\n`);
      return nextLine(`the answer to "${text}"`);
    },
    // End of input is the driver's signal to shut down; a kill only if it hangs.
    async stop() {
      child.stdin.end();
      try {
        return { ...(await withTimeout(exited, 'the driver to exit')), stderr };
      } catch (e) {
        kill();
        await exited;
        throw e;
      }
    },
    kill,
  };
}

// vd_service_host: the connection service of the program with its MCP endpoint,
// its authorisation and its tunnel, driven through standard input.
export function serviceHostBinary() {
  return requiredBinary('VANTRY_SERVICE_HOST', 'vd_service_host');
}

export async function startServiceHost(sandbox, args, { pathPrefix } = {}) {
  const host = await startLineDriver(serviceHostBinary(), args, {
    env: sandboxEnv(sandbox, { pathPrefix }),
    cwd: sandbox.root,
  });
  if (host.hello.error !== undefined) {
    const ended = await host.stop().catch((e) => ({ error: e.message }));
    throw new Error(`the service did not start: ${host.hello.error} (${JSON.stringify(ended)})`);
  }
  return host;
}

// An SDK client connected over streamable HTTP; headers go on every request.
export async function connectHttp(url, { headers = {}, fetchFn, name = CLIENT_NAME } = {}) {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers },
    ...(fetchFn ? { fetch: fetchFn } : {}),
  });
  const client = new Client({ name, version: CLIENT_VERSION });
  await withTimeout(client.connect(transport), `the MCP handshake with ${url}`);
  return { client, transport };
}

// One JSON-RPC message POSTed by hand. The answer is read whether it comes as
// JSON or as an event stream; `message` is the reply to this request's id (or
// the body's only message), undefined when there is none.
export async function postRpc(url, body, { headers = {}, fetchFn = fetch, signal } = {}) {
  const res = await fetchFn(url, {
    method: 'POST',
    headers: {
      'Content-Type': 'application/json',
      Accept: 'application/json, text/event-stream',
      ...headers,
    },
    body: typeof body === 'string' ? body : JSON.stringify(body),
    signal: signal ?? AbortSignal.timeout(WAIT_MS),
  });
  const text = await res.text();
  const type = res.headers.get('content-type') ?? '';
  let message;
  if (type.startsWith('text/event-stream')) {
    const messages = text
      .split('\n')
      .filter((l) => l.startsWith('data:'))
      .map((l) => l.slice(5).trim())
      .filter(Boolean)
      .map((l) => JSON.parse(l));
    message = messages.find((m) => m.id !== undefined && m.id === body.id) ?? messages.at(-1);
  } else if (type.startsWith('application/json') && text !== '') {
    message = JSON.parse(text);
  }
  return { status: res.status, headers: res.headers, text, message };
}

// TLS on 127.0.0.1 with a certificate for a public host, relaying plaintext to
// the backend's current port (which changes when the backend restarts).
export async function startTlsFront({ cert, key }) {
  const sockets = new Set();
  const front = { backendPort: 0, serverNames: [] };
  const server = tls.createServer({ cert, key }, (client) => {
    front.serverNames.push(client.servername || '');
    const upstream = net.connect(front.backendPort, '127.0.0.1');
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
      s.on('error', () => {}); // either side going away ends both below
    }
    client.pipe(upstream);
    upstream.pipe(client);
    client.on('close', () => upstream.destroy());
    upstream.on('close', () => client.destroy());
  });
  server.on('tlsClientError', () => {});
  await withTimeout(new Promise((resolve) => server.listen(0, '127.0.0.1', resolve)), 'the TLS front to listen');
  front.port = server.address().port;
  front.close = () =>
    new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      server.close(() => resolve());
    });
  return front;
}

// An authorisation request (scope "mcp", PKCE) sent as a browser would, without
// following the answer: its status, the waiting page it points to (where the
// built-in server holds the request for the owner; its "request" parameter is
// the request's id) and the code verifier for the exchange.
// The body of a dynamic client registration as an MCP client sends it.
export function registrationBody(name, redirectUri) {
  return JSON.stringify({
    client_name: name,
    redirect_uris: [redirectUri],
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
    token_endpoint_auth_method: 'client_secret_basic',
  });
}

export async function requestAuthorization(origin, { fetchFn, metadata, clientInformation, redirectUrl, state, resource }) {
  const { authorizationUrl, codeVerifier } = await startAuthorization(origin, {
    metadata,
    clientInformation,
    redirectUrl,
    scope: 'mcp',
    state,
    resource,
  });
  const start = await fetchFn(authorizationUrl, { redirect: 'manual' });
  await start.body?.cancel();
  const location = start.headers.get('location');
  return { status: start.status, waiting: location ? new URL(location, authorizationUrl) : null, codeVerifier };
}

// A self-signed certificate for host, which is also the client's only trusted
// authority: the loopback TLS front presents it.
export function hostCertificate(dir, host) {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const cert = join(dir, 'cert.pem');
  const key = join(dir, 'key.pem');
  execFileSync(
    'openssl',
    [
      'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', key, '-out', cert, '-days', '2', '-subj', `/CN=${host}`,
      '-addext', `subjectAltName=DNS:${host}`,
    ],
    { stdio: ['ignore', 'ignore', 'pipe'] },
  );
  return { cert: readFileSync(cert, 'utf8'), key: readFileSync(key, 'utf8') };
}

// A fetch whose every connection goes to the loopback front, verified against
// the test CA for the public host name; any other host is refused, so nothing
// leaves the machine. Clients use port-less https URLs of that host and so send
// the Host header a tunnel would deliver.
export function routedClient(front, ca, publicHost) {
  const agent = new Agent({
    connect(opts, callback) {
      if (opts.hostname !== publicHost || opts.protocol !== 'https:') {
        callback(new Error(`test client refuses to connect to ${opts.protocol}//${opts.hostname}`), null);
        return;
      }
      const socket = tls.connect({ host: '127.0.0.1', port: front.port, servername: publicHost, ca });
      let done = false;
      socket.once('secureConnect', () => {
        if (!done) callback(null, socket);
        done = true;
      });
      socket.once('error', (e) => {
        if (!done) callback(e, null);
        done = true;
      });
    },
  });
  const fetchFn = (url, init = {}) =>
    fetch(url, { ...init, dispatcher: agent, signal: init.signal ?? AbortSignal.timeout(WAIT_MS) });
  return { agent, fetchFn };
}
