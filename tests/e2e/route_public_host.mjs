// Preloaded (node --import) into a real MCP client that the tests run as its
// own process, so that the client runs unchanged: a TLS connection to the
// public host on port 443 goes to the loopback TLS front instead, and the
// client still checks the front's certificate for that name (the test CA is
// trusted through NODE_EXTRA_CA_CERTS). Routing happens where sockets are
// made, not in one HTTP library's dispatcher, because clients bring their own
// (mcp-remote its own undici; the Inspector an agent per request with its own
// name lookup). Name lookups know only the public host (as 127.0.0.1) and
// loopback; every other name fails, so nothing leaves the machine.
//
//   E2E_ROUTE_HOST  the public host name
//   E2E_ROUTE_PORT  the front's port on 127.0.0.1
import dns from 'node:dns';
import { syncBuiltinESMExports } from 'node:module';
import net from 'node:net';
import tls from 'node:tls';

const host = process.env.E2E_ROUTE_HOST;
const frontPort = Number(process.env.E2E_ROUTE_PORT);
if (!host || !(frontPort > 0)) throw new Error('E2E_ROUTE_HOST and E2E_ROUTE_PORT must name the public host and the front');

const LOOPBACK_NAMES = new Set(['localhost', 'localhost.']);

const tlsConnect = tls.connect;
tls.connect = function routedConnect(...args) {
  const [first] = args;
  if (first && typeof first === 'object' && first.host === host && [undefined, 443, '443'].includes(first.port)) {
    args[0] = { ...first, host: '127.0.0.1', port: frontPort, servername: first.servername || host };
  }
  return tlsConnect.apply(this, args);
};

function refused(name) {
  return Object.assign(new Error(`routed client resolves no name but ${host} and loopback: ${name}`), {
    code: 'ENOTFOUND',
    hostname: name,
  });
}

// What a lookup of name answers here: the public host is the front's address,
// loopback and literal addresses go to the system, anything else is refused.
function answer(name, options) {
  if (name === host) {
    const one = { address: '127.0.0.1', family: 4 };
    return { routed: options?.all ? [one] : one };
  }
  if (LOOPBACK_NAMES.has(String(name).toLowerCase()) || net.isIP(String(name))) return { system: true };
  return { error: refused(name) };
}

const lookup = dns.lookup;
dns.lookup = function routedLookup(name, options, callback) {
  const cb = typeof options === 'function' ? options : callback;
  const opts = typeof options === 'function' ? undefined : typeof options === 'number' ? { family: options } : options;
  const a = answer(name, opts);
  if (a.system) return lookup.apply(this, arguments);
  process.nextTick(() => {
    if (a.error) cb(a.error);
    else if (opts?.all) cb(null, a.routed);
    else cb(null, a.routed.address, a.routed.family);
  });
  return {};
};

const promisesLookup = dns.promises.lookup;
dns.promises.lookup = async function routedPromisesLookup(name, options) {
  const a = answer(name, typeof options === 'number' ? { family: options } : options);
  if (a.system) return promisesLookup.call(this, name, options);
  if (a.error) throw a.error;
  return a.routed;
};

// Named imports (import { lookup } from 'node:dns/promises') see the patched
// functions too.
syncBuiltinESMExports();
