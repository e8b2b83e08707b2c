// A Web Push service on loopback for tests: npm web-push-testing, which checks each
// message's VAPID signature against the subscription's key and decrypts it, run in this
// process on a free port.
//
//   node push-service.mjs [--port 0]
//
// Prints "listening http://localhost:PORT" once it answers. Its own API (POST, JSON):
//   /subscribe {applicationServerKey}   a subscription: {data: {endpoint, keys, clientHash}}
//   /get-notifications {clientHash}     the decrypted messages: {data: {messages: [...]}}
//   /expire-subscription/<clientHash>   later messages to it are answered 410
// and, for tests of a sender's back-off:
//   /throttle/<clientHash> {count, retryAfter}  the next `count` messages to it are answered
//                                               429 with "Retry-After: <retryAfter>"
//   /attempts/<clientHash>              every message posted to it: {data: [{at, status,
//                                       headers}]}, `at` in ms since the epoch
import net from 'node:net';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { PushApiModel } = require('web-push-testing/src/PushApiModel');
const WebPushTestingServer = require('web-push-testing/src/server');

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

let port = Number(option('--port', '0'));
if (!port) port = await freePort();

const server = new WebPushTestingServer(new PushApiModel(), port);
const throttles = new Map(); // clientHash -> {count, retryAfter}
const attempts = new Map(); // clientHash -> [{at, status, headers}]
const app = server._app;

app.post('/throttle/:clientHash', (request, response) => {
  throttles.set(request.params.clientHash, {
    count: Number(request.body.count ?? 1),
    retryAfter: String(request.body.retryAfter ?? '1'),
  });
  response.sendStatus(200);
});
app.post('/attempts/:clientHash', (request, response) => {
  response.status(200).send({ data: attempts.get(request.params.clientHash) ?? [] });
});
// Before the service's own handler: every message is recorded, and a throttled one answered 429.
app.use('/notify/:clientHash', (request, response, next) => {
  const { clientHash } = request.params;
  const record = {
    at: Date.now(),
    headers: {
      ttl: request.get('TTL') ?? null,
      urgency: request.get('Urgency') ?? null,
      topic: request.get('Topic') ?? null,
      contentEncoding: request.get('X-Content-Encoding') ?? request.get('Content-Encoding') ?? null,
      authorization: request.get('Authorization') ?? null,
    },
    status: 0,
  };
  if (!attempts.has(clientHash)) attempts.set(clientHash, []);
  attempts.get(clientHash).push(record);
  response.on('finish', () => { record.status = response.statusCode; });
  const throttle = throttles.get(clientHash);
  if (throttle && throttle.count > 0) {
    throttle.count -= 1;
    response.set('Retry-After', throttle.retryAfter).status(429).send({ error: { message: 'slow down' } });
    return;
  }
  next();
});

server.startServer();
server._server.once('listening', () => console.log(`listening http://localhost:${port}`));
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
