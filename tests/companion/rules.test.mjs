// The shipped database rules (companion/database.rules.json) as the test server enforces
// them, over REST as the monitor writes and over the websocket as the companion reads.
// Runs through tests/support/with-firebase-server.sh with its default, the shipped rules.
//
//   node --test rules.test.mjs
import assert from 'node:assert/strict';
import { after, test } from 'node:test';

import { initializeApp } from 'firebase/app';
import { getDatabase, goOffline, onValue, ref } from 'firebase/database';

const base = process.env.VANTREL_TEST_DATABASE_URL;
assert.ok(base, 'run through tests/support/with-firebase-server.sh');

const code = 'ABC-123-deadbeef';
const other = 'QRS-907-0badf00d';
const now = Date.now();

function instance(pid, changes = {}) {
  return {
    pid,
    cpu: 12.5,
    memory: 300,
    status: 'running',
    command: 'claude --resume',
    name: 'Claude #1',
    timestamp: now,
    stateChangeTime: now - 4000,
    runningStartTime: now - 9000,
    ...changes,
  };
}

const machine = { host: 'workstation', os: 'Debian GNU/Linux 12 (bookworm)', version: '0.1.0', lastSeen: now };

async function rest(method, path, body) {
  const response = await fetch(`${base}/${path}.json`, {
    method,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: response.status, body: await response.json().catch(() => undefined) };
}

const without = (object, key) => Object.fromEntries(Object.entries(object).filter(([k]) => k !== key));

// The shape a browser's PushSubscription.toJSON() gives (65-byte point, 16-byte secret).
const P256DH = 'BNcRdreALRFXTkOOUHK1EtK2wtaz5Ry4YfYCA_0QTpQtUbVlUls0VJXg7A8u-Ts1XbjhazAkj7I99e8QcYP7DkM';
const AUTH = 'tBHItJI5svbpez7KI4CCXg';
const subscription = (changes = {}) => ({
  endpoint: 'https://push.example.com/send/dGhpcy1pcy1hLXRlc3Q', keys: { p256dh: P256DH, auth: AUTH }, createdAt: now, ...changes,
});

// A phone's key request and a signed answer, of their shapes (the signature: 64 bytes).
const SIG = 'A'.repeat(86);
const keyRequest = (changes = {}) => ({ key: P256DH, label: 'Pixel 8', requestedAt: now, ...changes });
const answer = (changes = {}) => ({
  pid: 4242, promptAt: now - 3000, toolUseId: 'toolu_01ABC', choice: 'allow-once', at: now, key: P256DH, sig: SIG, ...changes,
});

// [what, method, path, body, expected status]; in order, since later rows see earlier writes.
const cases = [
  ['a stranger lists users', 'GET', 'users', undefined, 401],
  ['a stranger reads the root', 'GET', '', undefined, 401],
  ['a write at the root', 'PATCH', '', { users: {} }, 401],
  ['a write of users', 'PUT', 'users', { [code]: { machine } }, 401],
  ['an instance under a well-formed code', 'PUT', `users/${code}/instances/4242`, instance(4242), 200],
  ['its owner reads the code', 'GET', `users/${code}`, undefined, 200],
  ['a malformed code: lower-case letters', 'PUT', `users/abc-123-deadbeef/instances/4242`, instance(4242), 401],
  ['a malformed code: upper-case hex', 'PUT', `users/ABC-123-DEADBEEF/instances/4242`, instance(4242), 401],
  ['a malformed code: too long', 'PUT', `users/ABC-123-deadbeef0/instances/4242`, instance(4242), 401],
  ['a malformed code is not readable', 'GET', 'users/ABC-123', undefined, 401],
  ['a bad status', 'PUT', `users/${code}/instances/4242`, instance(4242, { status: 'busy' }), 401],
  ['an extra key', 'PUT', `users/${code}/instances/4242`, instance(4242, { colour: 'red' }), 401],
  ['a missing key', 'PUT', `users/${code}/instances/4242`, without(instance(4242), 'command'), 401],
  ['the pid of another key', 'PUT', `users/${code}/instances/4242`, instance(4343), 401],
  ['a key that is no pid', 'PUT', `users/${code}/instances/x1`, instance(1), 401],
  ['a pid given as text', 'PUT', `users/${code}/instances/4242`, instance('4242'), 401],
  ['memory with a fraction', 'PUT', `users/${code}/instances/4242`, instance(4242, { memory: 1.5 }), 401],
  ['a timestamp given as text', 'PUT', `users/${code}/instances/4242`, instance(4242, { timestamp: `${now}` }), 401],
  ['a long name', 'PUT', `users/${code}/instances/4242`, instance(4242, { name: 'n'.repeat(201) }), 401],
  ['a long command', 'PUT', `users/${code}/instances/4242`, instance(4242, { command: 'c'.repeat(1001) }), 401],
  ['without the optional times', 'PUT', `users/${code}/instances/4242`,
    without(without(instance(4242, { status: 'idle' }), 'stateChangeTime'), 'runningStartTime'), 200],
  ['one key of a document', 'PUT', `users/${code}/instances/4242/status`, 'done', 200],
  ['one key with a bad value', 'PUT', `users/${code}/instances/4242/status`, 'finished', 401],
  ['a valid PATCH batch', 'PATCH', `users/${code}/instances`,
    { 11: instance(11), 12: instance(12, { status: 'done', cpu: 0 }) }, 200],
  ['a PATCH batch with one bad document', 'PATCH', `users/${code}/instances`,
    { 13: instance(13), 14: instance(14, { status: 'busy' }) }, 401],
  ['a delete of an instance', 'DELETE', `users/${code}/instances/11`, undefined, 200],
  ['the machine node', 'PUT', `users/${code}/machine`, machine, 200],
  ['the machine node with an extra key', 'PUT', `users/${code}/machine`, { ...machine, user: 'alice' }, 401],
  ['the machine node without lastSeen', 'PUT', `users/${code}/machine`, without(machine, 'lastSeen'), 401],
  ['lastSeen given as text', 'PUT', `users/${code}/machine/lastSeen`, `${now}`, 401],
  ['the machine node of a monitor that quit', 'PUT', `users/${code}/machine`, { ...machine, stoppedAt: now }, 200],
  ['stoppedAt given as text', 'PUT', `users/${code}/machine/stoppedAt`, `${now}`, 401],
  ['stoppedAt two days ahead', 'PUT', `users/${code}/machine/stoppedAt`, now + 2 * 86400000, 401],
  ['the machine node back to running', 'PUT', `users/${code}/machine`, machine, 200],
  ['another node under the code', 'PUT', `users/${code}/notes`, { text: 'hello' }, 401],
  // What a hostile probe sent: values where objects are meant, numbers out of bounds.
  ['a 5 MB string as the code\'s node', 'PUT', `users/${code}`, 'x'.repeat(5 * 1024 * 1024), 401],
  ['a string as the code\'s node of an unused code', 'PUT', `users/${other}`, 'junk', 401],
  ['a number as the code\'s node', 'PUT', `users/${other}`, 42, 401],
  ['a string as the instances', 'PUT', `users/${code}/instances`, 'x', 401],
  ['a string as the machine node', 'PUT', `users/${code}/machine`, 'x', 401],
  ['a string as an instance', 'PUT', `users/${code}/instances/4242`, 'x', 401],
  ['an unlisted node beside instances and machine', 'PATCH', `users/${code}`, { junk: 'x'.repeat(1000) }, 401],
  ['a cpu of -1e308', 'PUT', `users/${code}/instances/4242`, instance(4242, { cpu: -1e308 }), 401],
  ['a cpu above 10,000', 'PUT', `users/${code}/instances/4242`, instance(4242, { cpu: 10000.1 }), 401],
  ['a cpu of 1e308', 'PUT', `users/${code}/instances/4242/cpu`, 1e308, 401],
  ['negative memory', 'PUT', `users/${code}/instances/4242`, instance(4242, { memory: -1 }), 401],
  ['a timestamp two days ahead', 'PUT', `users/${code}/instances/4242`, instance(4242, { timestamp: now + 2 * 86400000 }), 401],
  ['a stateChangeTime two days ahead', 'PUT', `users/${code}/instances/4242/stateChangeTime`, now + 2 * 86400000, 401],
  ['a runningStartTime of 1e300', 'PUT', `users/${code}/instances/4242/runningStartTime`, 1e300, 401],
  ['lastSeen two days ahead', 'PUT', `users/${code}/machine/lastSeen`, now + 2 * 86400000, 401],
  ['an object as a command', 'PUT', `users/${code}/instances/4242/command`, { x: 'y' }, 401],
  // The bounds themselves, and clocks a little ahead, pass.
  ['a cpu of 0 and of 10,000', 'PATCH', `users/${code}/instances`,
    { 21: instance(21, { cpu: 0 }), 22: instance(22, { cpu: 10000 }) }, 200],
  ['times an hour ahead', 'PUT', `users/${code}/instances/23`,
    instance(23, { timestamp: now + 3600000, stateChangeTime: now + 3600000, runningStartTime: now + 3600000 }), 200],
  // Fields documents will carry: accepted within bounds, refused beyond them.
  ['the added fields', 'PUT', `users/${code}/instances/24`,
    instance(24, { waitingFor: 'permission to run npm test', folder: 'api-server', customName: 'API work', runningSince: now - 5000 }), 200],
  ['a long waitingFor', 'PUT', `users/${code}/instances/24/waitingFor`, 'w'.repeat(201), 401],
  ['a long folder', 'PUT', `users/${code}/instances/24/folder`, 'f'.repeat(201), 401],
  ['a long customName', 'PUT', `users/${code}/instances/24/customName`, 'n'.repeat(201), 401],
  ['a shared task title', 'PUT', `users/${code}/instances/24/task`, 'fix the login bug', 200],
  ['a long task title', 'PUT', `users/${code}/instances/24/task`, 't'.repeat(201), 401],
  ['a customName given as a number', 'PUT', `users/${code}/instances/24/customName`, 7, 401],
  ['a runningSince given as text', 'PUT', `users/${code}/instances/24/runningSince`, `${now}`, 401],
  ['a runningSince two days ahead', 'PUT', `users/${code}/instances/24/runningSince`, now + 2 * 86400000, 401],
  ['a delete of the bounds\' instances', 'PATCH', `users/${code}/instances`, { 21: null, 22: null, 23: null, 24: null }, 200],
  // A phone's push subscription: ten slots s0..s9 under the code, of one shape, bounded.
  ['a subscription', 'PUT', `users/${code}/push/s0`, subscription(), 200],
  ['the last slot', 'PUT', `users/${code}/push/s9`, subscription(), 200],
  ['a subscription under an unused code', 'PUT', `users/${other}/push/s3`, subscription(), 200],
  // Endpoints: https to a push service's host name on its port, nothing that leads to
  // this machine or a network's own services, no user name, no control character.
  ...[
    'http://127.0.0.1:8990/push/abc', 'http://localhost/push/abc', 'http://[::1]:8990/push/abc',
    'http://127.0.0.1:6379/x', 'https://169.254.169.254/latest/meta-data/', 'https://10.0.0.1:22/x',
    'https://127.0.0.1/x', 'https://[::1]/x', 'https://[2001:db8::1]/x', 'https://user:pass@push.example.com/x',
    'https://push.example.com@10.0.0.1/x', 'https://localhost/x', 'https://localhost./x', 'https://foo.localhost/x',
    'https://foo.LocalHost:443/x', 'https://push.example.com./x', 'https://push.example.com:8443/x',
    'https://push.example.com/x\ny', 'https://push.example.com/x\n', 'https://push.example.com/x\u0007',
    'https://push.example.com/x y', 'https://push.example.com/\u202Ex', 'https://push.example.com',
    'https://-push.example.com/x', 'https://push.example.123/x',
  ].map((endpoint) => [`the endpoint ${JSON.stringify(endpoint)}`, 'PUT', `users/${code}/push/s4`, subscription({ endpoint }), 401]),
  ...['https://push.example.com:443/x', 'https://fcm.googleapis.com/fcm/send/c1:APA91b-x_y',
    'https://updates.push.services.mozilla.com/wpush/v2/gAAAAA?x=1&y=%2F', 'https://web.push.apple.com/QGx~.',
  ].map((endpoint) => [`the endpoint ${JSON.stringify(endpoint)}`, 'PUT', `users/${code}/push/s4`, subscription({ endpoint }), 200]),
  // Keys of their sizes: a 65-byte uncompressed point (87 characters, 0x04 first), a 16-byte secret (22).
  ...[['p256dh', 'A'], ['p256dh', P256DH.slice(0, 86)], ['p256dh', P256DH + 'A'], ['p256dh', 'A' + P256DH.slice(1)],
    ['p256dh', `${P256DH.slice(0, 86)}=`], ['auth', AUTH.slice(0, 21)], ['auth', AUTH + 'A'], ['auth', `${AUTH.slice(0, 21)}\n`],
  ].map(([name, value]) => [`a ${name} of ${JSON.stringify(value).length - 2} characters`, 'PUT', `users/${code}/push/s4/keys/${name}`, value, 401]),
  ['an 11th slot', 'PUT', `users/${code}/push/s10`, subscription(), 401],
  ['a numeric slot', 'PUT', `users/${code}/push/0`, subscription(), 401],
  ['a slot named otherwise', 'PUT', `users/${code}/push/phone`, subscription(), 401],
  ['a subscription under a malformed code', 'PUT', 'users/abc-123-deadbeef/push/s0', subscription(), 401],
  ['a string as the push node', 'PUT', `users/${code}/push`, 'x', 401],
  ['a string as a slot', 'PUT', `users/${code}/push/s4`, 'x', 401],
  ['a subscription without keys', 'PUT', `users/${code}/push/s4`, without(subscription(), 'keys'), 401],
  ['a subscription without createdAt', 'PUT', `users/${code}/push/s4`, without(subscription(), 'createdAt'), 401],
  ['a subscription without auth', 'PUT', `users/${code}/push/s4`, subscription({ keys: { p256dh: P256DH } }), 401],
  ['a subscription with an extra field', 'PUT', `users/${code}/push/s4`, subscription({ label: 'my phone' }), 401],
  ['keys with an extra field', 'PUT', `users/${code}/push/s4`, subscription({ keys: { p256dh: P256DH, auth: AUTH, x: 'y' } }), 401],
  ['a plain-http endpoint elsewhere', 'PUT', `users/${code}/push/s4`, subscription({ endpoint: 'http://push.example.com/x' }), 401],
  ['http to a name that begins like loopback', 'PUT', `users/${code}/push/s4`,
    subscription({ endpoint: 'http://127.0.0.1.example.com/x' }), 401],
  ['an endpoint that is no URL', 'PUT', `users/${code}/push/s4`, subscription({ endpoint: 'javascript:alert(1)' }), 401],
  ['an endpoint of 1001 characters', 'PUT', `users/${code}/push/s4`,
    subscription({ endpoint: `https://push.example.com/${'e'.repeat(1001 - 25)}` }), 401],
  ['an endpoint of 1000 characters', 'PUT', `users/${code}/push/s4`,
    subscription({ endpoint: `https://push.example.com/${'e'.repeat(1000 - 25)}` }), 200],
  ['a p256dh of 201 characters', 'PUT', `users/${code}/push/s4/keys/p256dh`, 'p'.repeat(201), 401],
  ['an auth of 51 characters', 'PUT', `users/${code}/push/s4/keys/auth`, 'a'.repeat(51), 401],
  ['a key that is not base64url', 'PUT', `users/${code}/push/s4/keys/auth`, 'a+b/c==', 401],
  ['a key given as a number', 'PUT', `users/${code}/push/s4/keys/auth`, 12345, 401],
  ['createdAt given as text', 'PUT', `users/${code}/push/s4/createdAt`, `${now}`, 401],
  ['createdAt two days ahead', 'PUT', `users/${code}/push/s4/createdAt`, now + 2 * 86400000, 401],
  ['the holder lists the subscriptions', 'GET', `users/${code}/push`, undefined, 200],
  ['a delete of a slot', 'DELETE', `users/${code}/push/s4`, undefined, 200],
  ['a delete of the last slot of an unused code', 'DELETE', `users/${other}/push/s3`, undefined, 200],
  ['a delete of the other slots', 'PATCH', `users/${code}/push`, { s0: null, s1: null, s2: null, s3: null, s9: null }, 200],
  // A prompt on an instance's document, while phones may answer it.
  ['a prompt', 'PUT', `users/${code}/instances/25`,
    instance(25, { status: 'idle', promptAt: now - 3000, promptId: 'toolu_01ABC-x', promptTool: 'Bash', promptInput: 'npm test' }), 200],
  ...[['promptAt', `${now}`], ['promptAt', now + 2 * 86400000], ['promptId', 'toolu/1'], ['promptId', ''], ['promptId', 'i'.repeat(101)],
    ['promptTool', 't'.repeat(201)], ['promptInput', 'c'.repeat(1001)], ['promptInput', 7],
  ].map(([name, value]) => [`a ${name} of ${JSON.stringify(value).slice(0, 20)}`, 'PUT', `users/${code}/instances/25/${name}`, value, 401]),
  ['a delete of the prompt\'s instance', 'DELETE', `users/${code}/instances/25`, undefined, 200],
  // A phone's key asking to answer prompts, and its answers: ten slots k0..k9 each, one shape.
  ['a key request', 'PUT', `users/${code}/keys/k0`, keyRequest(), 200],
  ['a key request marked allowed', 'PUT', `users/${code}/keys/k9`, keyRequest({ state: 'allowed', decidedAt: now }), 200],
  ['an answer', 'PUT', `users/${code}/answers/k0`, answer(), 200],
  ...[['an 11th key slot', 'keys/k10', keyRequest()], ['a key slot named otherwise', 'keys/phone', keyRequest()],
    ['a key of 86 characters', 'keys/k1', keyRequest({ key: P256DH.slice(0, 86) })],
    ['a key not of a point', 'keys/k1', keyRequest({ key: `A${P256DH.slice(1)}` })],
    ['a long label', 'keys/k1', keyRequest({ label: 'l'.repeat(41) })],
    ['a state of its own', 'keys/k1', keyRequest({ state: 'trusted' })],
    ['a key request with an extra field', 'keys/k1', keyRequest({ secret: 'x' })],
    ['a key request without its time', 'keys/k1', without(keyRequest(), 'requestedAt')],
    ['a string as the keys', 'keys', 'x'],
    ['an 11th answer slot', 'answers/k10', answer()], ['an answer slot named otherwise', 'answers/4242', answer()],
    ['an answer without its signature', 'answers/k1', without(answer(), 'sig')],
    ['a signature of 87 characters', 'answers/k1', answer({ sig: `${SIG}A` })],
    ['a signature that is not base64url', 'answers/k1', answer({ sig: `${SIG.slice(0, 84)}+/` })],
    ['a choice of its own', 'answers/k1', answer({ choice: 'always' })],
    ['a pid with a fraction', 'answers/k1', answer({ pid: 42.5 })],
    ['a pid of 0', 'answers/k1', answer({ pid: 0 })],
    ['a tool id with a slash', 'answers/k1', answer({ toolUseId: 'toolu/1' })],
    ['an answer two days ahead', 'answers/k1', answer({ at: now + 2 * 86400000 })],
    ['an answer with an extra field', 'answers/k1', answer({ note: 'x' })],
    ['a string as the answers', 'answers', 'x'],
  ].map(([what, path, body]) => [what, 'PUT', `users/${code}/${path}`, body, 401]),
  ['a delete of the keys and answers', 'PATCH', `users/${code}`, { keys: null, answers: null }, 200],
  ['a second machine', 'PUT', `users/${other}/machine`, machine, 200],
  ['a delete of all users', 'DELETE', 'users', undefined, 401],
  ['a delete of one code', 'DELETE', `users/${other}`, undefined, 200],
];

for (const [what, method, path, body, expected] of cases) {
  test(`${method} ${what}: ${expected}`, async () => {
    const answer = await rest(method, path, body);
    assert.equal(answer.status, expected, JSON.stringify(answer.body));
    if (expected === 401) assert.deepEqual(answer.body, { error: 'Permission denied' });
  });
}

test('the allowed writes, and only they, are in the database', async () => {
  const answer = await rest('GET', `users/${code}`);
  assert.equal(answer.status, 200);
  assert.deepEqual(Object.keys(answer.body).sort(), ['instances', 'machine']);
  assert.deepEqual(answer.body.machine, machine);
  assert.deepEqual(Object.keys(answer.body.instances).sort(), ['12', '4242']);
  assert.equal(answer.body.instances['4242'].status, 'done');
  assert.equal((await rest('GET', `users/${other}`)).body, null);
});

// The companion's side: the SDK's listen requests pass the same rules.
const app = initializeApp({ databaseURL: `${base}?ns=vantrel-test` });
const database = getDatabase(app);
after(() => goOffline(database));

function listen(path) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve({ outcome: 'no answer' }), 15000);
    onValue(ref(database, path), (snapshot) => {
      clearTimeout(timer);
      resolve({ outcome: 'value', value: snapshot.val() });
    }, (error) => {
      clearTimeout(timer);
      resolve({ outcome: 'refused', error: String(error.message || error) });
    }, { onlyOnce: true });
  });
}

test('through the SDK a stranger cannot list users, nor read a malformed code', async () => {
  const users = await listen('users');
  assert.equal(users.outcome, 'refused');
  assert.match(users.error, /permission/i);
  assert.equal((await listen('users/abc-123-deadbeef')).outcome, 'refused');
});

test('through the SDK the holder of a code reads its machine and instances', async () => {
  const answer = await listen(`users/${code}`);
  assert.equal(answer.outcome, 'value');
  assert.deepEqual(answer.value.machine, machine);
  assert.deepEqual(Object.keys(answer.value.instances).sort(), ['12', '4242']);
});
