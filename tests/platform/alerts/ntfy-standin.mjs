// A loopback stand-in for an ntfy server's publish API, and a plain receiver.
//
//   node ntfy-standin.mjs [--token tk_…] [--user NAME --password WORD] [--hold-ms N]
//   node ntfy-standin.mjs --receiver [--hold-ms N]
//
// Prints {"port": N} on its first line once it listens on 127.0.0.1.
//
// ntfy (as documented at docs.ntfy.sh/publish): a message is published with
//   - POST or PUT /<topic>, the body the message, and the headers Title (X-Title, t),
//     Priority (X-Priority, prio, p: 1-5 or min/low/default/high/max/urgent), Tags
//     (X-Tags, tag, ta: comma separated), Click (X-Click);
//   - or POST/PUT / with a JSON body {"topic", "message", "title", "priority", "tags",
//     "click"}.
// Topics are 1-64 of [-_A-Za-z0-9]. With --token or --user, publishing needs
// "Authorization: Bearer <token>" or "Basic base64(user:password)", else 401
// {"code":40101,"http":401,"error":"unauthorized"}. A message over 4,096 bytes is
// refused with 413 (this server keeps no attachments). The answer to a publish is the
// message as JSON (event "message").
//
// For the tests, under /_test/:
//   GET  /_test/requests  every request so far: {at (ms since the epoch), method, path, headers, body, message?}
//   POST /_test/script    {"status": 429, "retryAfter": "2", "times": 1}: the next publishes answered so
//   POST /_test/hold      {"ms": N}: answers wait N ms (a slow server)
// --receiver records every request and answers 200 {} (Apprise's json:// target).

import http from 'node:http';

const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : undefined;
};
const receiver = args.includes('--receiver');
const token = option('--token');
const user = option('--user');
const password = option('--password');
let holdMs = Number(option('--hold-ms') ?? 0);

const requests = [];
const script = [];
let nextId = 1;

const topicPattern = /^[-_A-Za-z0-9]{1,64}$/;
const priorityNames = { min: 1, low: 2, default: 3, high: 4, max: 5, urgent: 5 };

function header(request, ...names) {
  for (const name of names) {
    const value = request.headers[name.toLowerCase()];
    if (value !== undefined) return value;
  }
  return undefined;
}

function answer(response, status, body, headers = {}) {
  const text = JSON.stringify(body);
  response.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  response.end(text + '\n');
}

function error(response, status, code, text, headers) {
  answer(response, status, { code, http: status, error: text }, headers);
}

function parsePriority(value) {
  if (value === undefined || value === null || value === '') return 3;
  if (typeof value === 'number') return value;
  if (priorityNames[value.toLowerCase()] !== undefined) return priorityNames[value.toLowerCase()];
  const number = Number(value);
  return Number.isInteger(number) ? number : NaN;
}

function authorized(request) {
  if (!token && !user) return true;
  const given = request.headers.authorization ?? '';
  if (token && given === `Bearer ${token}`) return true;
  if (user && given === `Basic ${Buffer.from(`${user}:${password ?? ''}`).toString('base64')}`) return true;
  return false;
}

function publish(request, response, path, body) {
  let message;
  if (path === '/') {
    let json;
    try {
      json = JSON.parse(body.toString('utf8'));
    } catch {
      return error(response, 400, 40024, 'invalid request: request body must be message JSON');
    }
    message = {
      form: 'json',
      topic: json.topic,
      title: json.title ?? '',
      message: json.message ?? '',
      priority: parsePriority(json.priority),
      tags: json.tags ?? [],
      click: json.click ?? '',
    };
  } else {
    message = {
      form: 'headers',
      topic: path.slice(1),
      title: header(request, 'Title', 'X-Title', 't') ?? '',
      message: body.toString('utf8'),
      priority: parsePriority(header(request, 'Priority', 'X-Priority', 'prio', 'p')),
      tags: (header(request, 'Tags', 'X-Tags', 'tag', 'ta') ?? '').split(',').map((t) => t.trim()).filter(Boolean),
      click: header(request, 'Click', 'X-Click') ?? '',
    };
  }
  if (typeof message.topic !== 'string' || !topicPattern.test(message.topic))
    return error(response, 400, 40009, 'invalid request: topic invalid');
  if (!(message.priority >= 1 && message.priority <= 5))
    return error(response, 400, 40007, 'invalid priority');
  if (!authorized(request)) return error(response, 401, 40101, 'unauthorized');
  if (Buffer.byteLength(message.message, 'utf8') > 4096)
    return error(response, 413, 41301, 'attachments not allowed, or message too large');
  const scripted = script[0];
  if (scripted) {
    if (--scripted.times <= 0) script.shift();
    const headers = scripted.retryAfter !== undefined ? { 'Retry-After': String(scripted.retryAfter) } : {};
    return error(response, scripted.status, scripted.status * 100, scripted.error ?? 'scripted answer', headers);
  }
  requests[requests.length - 1].message = message;
  answer(response, 200, {
    id: `m${nextId++}`,
    time: Math.floor(Date.now() / 1000),
    event: 'message',
    topic: message.topic,
    title: message.title || undefined,
    message: message.message,
    priority: message.priority === 3 ? undefined : message.priority,
    tags: message.tags.length ? message.tags : undefined,
    click: message.click || undefined,
  });
}

const server = http.createServer((request, response) => {
  const chunks = [];
  request.on('data', (chunk) => chunks.push(chunk));
  request.on('end', () => {
    const body = Buffer.concat(chunks);
    const path = new URL(request.url, 'http://x').pathname;
    if (path === '/_test/requests') return answer(response, 200, requests);
    if (path === '/_test/script') {
      script.push(JSON.parse(body.toString('utf8')));
      return answer(response, 200, {});
    }
    if (path === '/_test/hold') {
      holdMs = JSON.parse(body.toString('utf8')).ms;
      return answer(response, 200, {});
    }
    requests.push({ at: Date.now(), method: request.method, path: request.url, headers: request.headers, body: body.toString('utf8') });
    setTimeout(() => {
      if (receiver) return answer(response, 200, {});
      if (request.method !== 'POST' && request.method !== 'PUT') return error(response, 405, 40501, 'method not allowed');
      if (path !== '/' && !topicPattern.test(path.slice(1))) return error(response, 404, 40401, 'page not found');
      publish(request, response, path, body);
    }, holdMs);
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
