// A Firebase-compatible Realtime Database on loopback, for tests.
//
//   node database-server.mjs [--address 127.0.0.1] [--port 0] [--rules FILE]
//
// --rules names a rules file as deployed ({"rules": {...}}); without it everything is
// open. firebase-server applies rules only to its websocket side, so every REST request
// here passes the same rules engine (its targaryen instance) first: a refused one is
// answered 401 {"error": "Permission denied"}, an allowed write becomes the engine's
// current data, so later checks (on either side) see it.
//
// firebase-server holds the data and speaks the websocket protocol that the official
// SDK reads through. The REST API is served here, on the same port, rather than by
// firebase-server's own (-e): that one keeps percent-escapes in keys ("a%20b" instead
// of "a b") and dies on a malformed body, where the hosted service decodes each path
// segment and answers 400.
//
// Prints "listening http://ADDRESS:PORT" once it answers; see requestLog below for a
// count of the requests. Faults on demand:
//   SIGSTOP / SIGCONT  stall and resume the whole server (requests hang);
//   SIGUSR1            close the port (connections are refused), keeping the data;
//   SIGUSR2            open the same port again.
import fs from 'node:fs';
import http from 'node:http';
import FirebaseServer from 'firebase-server';

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}
const address = option('--address', '127.0.0.1');
let port = Number(option('--port', '0'));
const rulesFile = option('--rules', '');
const rules = rulesFile ? JSON.parse(fs.readFileSync(rulesFile, 'utf8')) : null;
// VANTREL_TEST_DATABASE_REQUEST_LOG names a file that gets a line per REST request,
// "METHOD BODY-BYTES PATH", so that a benchmark can count what a client writes.
const requestLog = process.env.VANTREL_TEST_DATABASE_REQUEST_LOG || null;

let engine = null; // firebase-server: the websocket side and the rules engine
let database = null; // firebase-server's own copy of the v8 SDK, kept offline: the store

// Asks the rules engine; an allowed write replaces its data. Unauthenticated, as the
// monitor and the companion are. Throws on what the engine cannot take (bad keys).
function permitted(method, path, value) {
  const now = Date.now();
  const as = engine.targaryen.as(null);
  let result;
  if (method === 'GET') result = as.read(path, now);
  else if (method === 'PATCH') result = as.update(path, value, now);
  else result = as.write(path, method === 'DELETE' ? null : value, now);
  if (result.allowed && method !== 'GET') engine.targaryen = result.newDatabase;
  return result.allowed;
}

function refuse(response) {
  reply(response, 401, { error: 'Permission denied' });
}

function reply(response, status, payload) {
  if (payload === undefined) {
    response.writeHead(status);
    response.end();
    return;
  }
  const body = JSON.stringify(payload);
  response.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(body),
  });
  response.end(body);
}

// "/users/a%20b/instances/7.json" -> "users/a b/instances/7", or null when undecodable.
function databasePath(pathname) {
  try {
    return pathname.slice(0, -'.json'.length).split('/').filter((s) => s !== '')
      .map((s) => decodeURIComponent(s)).join('/');
  } catch {
    return null;
  }
}

function readBody(request) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    request.on('error', reject);
  });
}

async function serve(request, response) {
  const url = new URL(request.url, 'http://localhost');
  if (!url.pathname.endsWith('.json')) {
    reply(response, 404, { error: 'Not found' });
    return;
  }
  const path = databasePath(url.pathname);
  let ref;
  try {
    if (path === null) throw new Error('undecodable');
    ref = path === '' ? database.ref() : database.ref(path);
  } catch {
    reply(response, 400, { error: 'Invalid path: Invalid token in path' });
    return;
  }
  const silent = url.searchParams.get('print') === 'silent';
  const body = await readBody(request);
  if (requestLog !== null) {
    fs.appendFileSync(requestLog, `${request.method} ${Buffer.byteLength(body)} ${path}\n`);
  }

  switch (request.method) {
    case 'GET': {
      if (!permitted('GET', path)) {
        refuse(response);
        return;
      }
      const snapshot = await ref.once('value');
      const value = snapshot.val();
      // As Firebase's REST API: shallow=true gives an object's keys, each with true.
      const shallow = url.searchParams.get('shallow') === 'true' && value !== null && typeof value === 'object';
      reply(response, 200, shallow ? Object.fromEntries(Object.keys(value).map((key) => [key, true])) : value);
      return;
    }
    case 'PUT':
    case 'PATCH': {
      let value;
      try {
        value = JSON.parse(body);
      } catch {
        reply(response, 400, { error: "Invalid data; couldn't parse JSON object, array, or value." });
        return;
      }
      try {
        if (request.method === 'PATCH' && (value === null || typeof value !== 'object' || Array.isArray(value))) {
          throw new Error('Invalid data; an update must be an object.');
        }
        if (!permitted(request.method, path, value)) {
          refuse(response);
          return;
        }
        // The local store applies at once; the promise is only for the (absent) server.
        if (request.method === 'PUT') ref.set(value).catch(() => {});
        else ref.update(value).catch(() => {});
      } catch (error) {
        reply(response, 400, { error: String(error.message || error) });
        return;
      }
      reply(response, silent ? 204 : 200, silent ? undefined : value);
      return;
    }
    case 'DELETE':
      if (!permitted('DELETE', path)) {
        refuse(response);
        return;
      }
      ref.remove().catch(() => {});
      reply(response, silent ? 204 : 200, silent ? undefined : null);
      return;
    default:
      reply(response, 405, { error: 'Method not allowed' });
  }
}

const server = http.createServer((request, response) => {
  serve(request, response).catch((error) => {
    if (!response.headersSent) reply(response, 500, { error: String(error) });
  });
});

server.listen(port, address, () => {
  port = server.address().port;
  engine = new FirebaseServer({ server }, `${address}:${port}`, {});
  if (rules) engine.setRules(rules);
  database = engine.app.database();
  console.log(`listening http://${address}:${port}`);
});

// Stays up while the port is closed, with nothing else to wait for.
setInterval(() => {}, 1 << 30);
process.on('SIGUSR1', () => {
  if (!server.listening) return;
  server.close();
  server.closeAllConnections();
  console.log('port closed');
});
process.on('SIGUSR2', () => {
  if (server.listening) return;
  server.listen(port, address, () => console.log('port open'));
});
process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));
