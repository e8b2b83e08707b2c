// The web companion's own logic, without a browser: the code's format as typed, scanned
// or linked, and what a person reads of the documents.
import assert from 'node:assert/strict';
import nodeCrypto from 'node:crypto';
import { test } from 'node:test';

import { checkTypedCode, codeFromFragment, codeFromScan, isWellFormedCode, normaliseCode } from '../../companion/src/code.js';
import {
  codeState, formatAgo, formatDuration, formatMemory, formatRunTime, instanceRows, isMachineOffline, lastHeard,
  machineStoppedAt, newlyDone, newlyWaiting, stoppedText,
} from '../../companion/src/format.js';
import { chooseSlot, isVapidPublicKey, pushRef, subscriptionRecord } from '../../companion/src/push.js';

test('well-formed codes are exactly the program\'s format', () => {
  const cases = [
    ['ABC-123-deadbeef', true], ['XYZ-000-00000000', true],
    ['abc-123-deadbeef', false], ['ABC-123-DEADBEEF', false], ['ABC-12-deadbeef', false],
    ['ABC-123-deadbeef0', false], ['ABC_123_deadbeef', false], ['ÄBC-123-deadbeef', false],
    [' ABC-123-deadbeef', false], ['', false], [null, false],
  ];
  for (const [text, expected] of cases) assert.equal(isWellFormedCode(text), expected, String(text));
});

test('typed codes forgive a phone keyboard\'s case and spacing, nothing else', () => {
  const cases = [
    ['  abc-123-DEADBEEF ', 'ABC-123-deadbeef'],
    ['ABC 123 deadbeef', 'ABC-123-deadbeef'],
    ['ABC123deadbeef', 'ABC-123-deadbeef'],
    ['ABC‐123‐deadbeef', 'ABC-123-deadbeef'], // typographic hyphens
    ['ABC-123-deadbeeg', 'ABC-123-deadbeeg'], // left as it is, and so refused
  ];
  for (const [typed, expected] of cases) assert.equal(normaliseCode(typed), expected, typed);
});

test('the code is checked as it is typed', () => {
  const cases = [
    ['', 'empty', /Format: ABC-123-deadbeef/],
    ['AB', 'partial', /14 more/],
    ['ab', 'partial', /14 more/],
    ['ABC-12', 'partial', /10 more/],
    ['ABC-123-dead', 'partial', /4 more/],
    ['ABC-123-deadbeef', 'complete', /Looks right/],
    ['abc-123-DEADBEEF', 'complete', /Looks right/],
    ['A1', 'invalid', /Character 2 should be a letter/],
    ['ABC1', 'invalid', /Character 4 should be "-"/],
    ['ABC-12x', 'invalid', /Character 7 should be a digit/],
    ['ABC-123-deadbeeg', 'invalid', /Character 16 should be a hex digit/],
    ['ABC-123-deadbeef1', 'invalid', /Too long/],
  ];
  for (const [typed, state, message] of cases) {
    const check = checkTypedCode(typed);
    assert.equal(check.state, state, typed);
    assert.match(check.message, message, typed);
  }
});

test('links carry the code in the fragment; a QR code may be bare or such a link', () => {
  assert.equal(codeFromFragment('#code=ABC-123-deadbeef'), 'ABC-123-deadbeef');
  assert.equal(codeFromFragment('#code=abc-123-deadbeef&x=1'), 'ABC-123-deadbeef');
  assert.equal(codeFromFragment('#other=1'), null);
  assert.equal(codeFromFragment(''), null);
  assert.equal(codeFromScan('ABC-123-deadbeef'), 'ABC-123-deadbeef');
  assert.equal(codeFromScan('https://example.test/#code=ABC-123-deadbeef'), 'ABC-123-deadbeef');
  assert.equal(codeFromScan('https://example.test/?code=ABC-123-deadbeef'), null);
  assert.equal(codeFromScan('hello'), null);
});

test('durations, ages and sizes read at a glance', () => {
  const cases = [[0, '0 s'], [59999, '59 s'], [60000, '1 min'], [3599999, '59 min'], [3600000, '1 h 00 min'],
    [3600000 * 2 + 5 * 60000, '2 h 05 min'], [86400000 * 3 + 3600000 * 4, '3 d 4 h'], [-5000, '0 s']];
  for (const [ms, text] of cases) assert.equal(formatDuration(ms), text, String(ms));
  assert.equal(formatAgo(1000, 9000), 'just now');
  assert.equal(formatAgo(1000, 20000), '19 s ago');
  assert.equal(formatAgo(1000, 1000 + 5 * 60000), '5 min ago');
  assert.equal(formatAgo(50000, 1000), 'just now'); // a clock ahead of ours
  assert.equal(formatMemory(300), '300 MB');
  assert.equal(formatMemory(2048), '2.0 GB');
  assert.equal(formatMemory(undefined), '–');
});

test('rows: running first, then done, then idle; odd documents do not break the list', () => {
  const now = 1765900000000;
  const rows = instanceRows({
    11: { pid: 11, name: 'Claude #2', status: 'idle', cpu: 0, memory: 100, command: 'claude', timestamp: now },
    // stateChangeTime moves on every busy tick: a running row counts from runningSince.
    12: { pid: 12, name: 'Claude #10', status: 'running', cpu: 85.25, memory: 300, command: 'claude -p x', stateChangeTime: now - 2000, runningSince: now - 65000 },
    13: { pid: 13, name: 'Claude #1', status: 'done', cpu: 0.5, memory: 200, command: 'claude' },
    14: { pid: 14, name: 'Claude #3', status: 'running', cpu: 40, memory: 300, command: 'claude' },
    15: 'garbage',
    16: { pid: 16, status: 'exploded' },
  }, now);
  assert.deepEqual(rows.map((r) => r.name), ['Claude #3', 'Claude #10', 'Claude #1', 'Claude #2', 'PID 16']);
  assert.equal(rows[1].cpu, '85.3 %');
  assert.equal(rows[1].inStatus, 'Running for 1 min');
  assert.equal(rows[1].statusLabel, 'Running');
  assert.equal(rows[4].statusLabel, 'Idle');
  assert.deepEqual(instanceRows(null, now), []);
});

test('a machine is offline only when its heartbeat is older than the limit', () => {
  const now = 1765900000000;
  assert.equal(isMachineOffline({ lastSeen: now - 119000 }, now, 120000), false);
  assert.equal(isMachineOffline({ lastSeen: now - 121000 }, now, 120000), true);
  assert.equal(isMachineOffline(null, now, 120000), false);
  assert.equal(isMachineOffline({ lastSeen: 'yesterday' }, now, 120000), false);
});

test('a monitor that quit says when, in the local time; the date too when not today', () => {
  const quit = new Date(2026, 11, 17, 20, 14, 30).getTime(); // local time
  const time = new Date(quit).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  assert.equal(stoppedText(quit, new Date(2026, 11, 17, 23, 59).getTime()), `Monitor quit at ${time}`);
  assert.match(stoppedText(quit, new Date(2026, 11, 18, 0, 1).getTime()), new RegExp(`^Monitor quit on .*17.* at ${time}$`));
  const cases = [
    [{ lastSeen: quit, stoppedAt: quit }, quit], [{ lastSeen: quit }, null], [{ stoppedAt: 'yesterday' }, null],
    [null, null], [undefined, null],
  ];
  for (const [machine, expected] of cases) assert.equal(machineStoppedAt(machine), expected, JSON.stringify(machine));
});

test('"done" is announced once per task, only when it turned done in view', () => {
  const announced = new Set();
  const idle = { 7: { pid: 7, status: 'running', stateChangeTime: 100 } };
  const done = { 7: { pid: 7, status: 'done', stateChangeTime: 200 } };
  assert.deepEqual(newlyDone(null, done, announced), []); // already done when first seen
  const first = newlyDone(idle, done, announced);
  assert.deepEqual(first.map((f) => f.task), ['7@200']);
  announced.add('7@200');
  assert.deepEqual(newlyDone(done, done, announced), []);
  assert.deepEqual(newlyDone(idle, done, announced), []); // the same task again
  const again = { 7: { pid: 7, status: 'done', stateChangeTime: 900 } };
  assert.deepEqual(newlyDone({ 7: { status: 'running', stateChangeTime: 500 } }, again, announced).map((f) => f.task), ['7@900']);
});

test('an empty branch tells an unused code from a replaced one', () => {
  const machine = { host: 'box', os: 'Debian', version: '0.1.0', lastSeen: 1 };
  const cases = [
    [null, false, 'unknown'], [undefined, false, 'unknown'], [null, true, 'replaced'],
    [{ machine }, false, 'used'], [{ machine }, true, 'used'], [{ instances: { 42: {} } }, false, 'used'],
    // A phone's push subscription left under the code is no machine.
    [{ push: { s0: {} } }, false, 'unknown'], [{ push: { s0: {} } }, true, 'replaced'], [{ machine, push: { s0: {} } }, true, 'used'],
  ];
  for (const [value, seen, expected] of cases) assert.equal(codeState(value, seen), expected, JSON.stringify([value, seen]));
});

test('rows name the folder, a rename, a wait, and how long a finished task ran', () => {
  const now = 1765900000000;
  const rows = instanceRows({
    21: { pid: 21, name: 'Claude #1', customName: 'my api', folder: 'api', status: 'running', runningSince: now - 30000,
      stateChangeTime: now - 1000, waitingFor: 'permission prompt' },
    22: { pid: 22, name: 'Claude #2', folder: 'web', status: 'done', runningSince: now - 300000, stateChangeTime: now - 47600,
      task: 'fix the login bug' },
    23: { pid: 23, name: 'Claude #3', status: 'idle', stateChangeTime: now - 5000, customName: '' },
  }, now);
  // A task title comes only from a machine whose user shares them.
  assert.deepEqual(rows.map((r) => r.task), [null, 'fix the login bug', null]);
  assert.deepEqual(rows.map((r) => [r.name, r.folder, r.waitingFor, r.status, r.inStatus]), [
    ['my api', 'api', 'permission prompt', 'running', 'Running for 30 s'],
    ['Claude #2', 'web', null, 'done', 'Finished after 4 min 12 s'],
    ['Claude #3', null, null, 'idle', 'Idle for 5 s'],
  ]);
  assert.deepEqual([5000, 252400, 3725000].map(formatRunTime), ['5 s', '4 min 12 s', '1 h 02 min']);
});

test('a wait is announced once, when it begins in view', () => {
  const wait = { status: 'running', waitingFor: 'permission prompt' };
  const busy = { status: 'running' };
  assert.deepEqual(newlyWaiting({ 1: busy }, { 1: wait }).map((f) => f.key), ['1']);
  assert.deepEqual(newlyWaiting({ 1: wait }, { 1: wait }), []); // the same wait
  assert.deepEqual(newlyWaiting({}, { 1: wait }), []); // already waiting when first seen
  assert.deepEqual(newlyWaiting({ 1: wait }, { 1: busy }), []);
});

test('"seen" counts from the newest of the heartbeat and the documents', () => {
  assert.equal(lastHeard({ machine: { lastSeen: 100 }, instances: { 1: { timestamp: 250 }, 2: { timestamp: 90 }, 3: 'x' } }), 250);
  assert.equal(lastHeard({ machine: { lastSeen: 300 }, instances: { 1: { timestamp: 250 } } }), 300);
  assert.equal(lastHeard({ instances: {} }), null);
  assert.equal(lastHeard(null), null);
});

test('a notice names its machine by a digest of the code, as the program computes it', async () => {
  for (const code of ['ABC-123-deadbeef', 'QRS-907-0badf00d']) {
    const expected = nodeCrypto.createHash('sha256').update(`vantrel-push:${code}`, 'utf8').digest('hex').slice(0, 12);
    assert.equal(await pushRef(code), expected);
  }
});

test('a phone takes its old slot while it still holds the phone, else its endpoint\'s, else a free one, else the oldest', () => {
  const sub = (endpoint, createdAt) => ({ endpoint, keys: { p256dh: 'p', auth: 'a' }, createdAt });
  const full = Object.fromEntries(Array.from({ length: 10 }, (_, i) => [`s${i}`, sub(`https://p/${i}`, 1000 - i)]));
  const me = ['https://p/me'];
  const cases = [
    ['empty', null, undefined, me, 's0'],
    ['remembered, empty', { s0: sub('https://p/x', 1) }, 's4', me, 's4'],
    ['remembered, holding it', { s0: sub('https://p/x', 1), s4: sub('https://p/me', 2) }, 's4', me, 's4'],
    ['remembered, holding its earlier endpoint', { s2: sub('https://p/old', 2) }, 's2', ['https://p/me', 'https://p/old'], 's2'],
    // Two phones that once chose the same slot, or one whose slot was taken while it was away.
    ['remembered, now another phone\'s', { s0: sub('https://p/x', 1) }, 's0', me, 's1'],
    ['remembered, another phone\'s, all full: the oldest', full, 's0', me, 's9'],
    ['remembered empty, its endpoint elsewhere', { s3: sub('https://p/me', 2) }, 's1', me, 's3'],
    ['a remembered id the rules refuse', {}, 's10', me, 's0'],
    ['its endpoint already there', { s0: sub('https://p/x', 1), s1: sub('https://p/me', 2) }, undefined, me, 's1'],
    ['the first gap', { s0: sub('https://p/x', 1), s2: sub('https://p/y', 2) }, undefined, me, 's1'],
    ['all full: the oldest', full, undefined, me, 's9'],
    ['all full, one without a time', { ...full, s3: { endpoint: 'https://p/3' } }, undefined, me, 's3'],
    ['a slot without an endpoint is no phone\'s', { s0: { createdAt: 1 } }, 's0', me, 's1'],
  ];
  for (const [what, slots, remembered, endpoints, expected] of cases) {
    assert.equal(chooseSlot(slots, remembered, endpoints), expected, what);
  }
});

test('only a subscription of the stored shape is kept; only a P-256 point is a push key', () => {
  const keys = { p256dh: 'BNcRdreALRFXTkOOUHK1EtK2wtaz5Ry4YfYCA_0QTpQtUbVlUls0VJXg7A8u-Ts1XbjhazAkj7I99e8QcYP7DkM', auth: 'tBHItJI5svbpez7KI4CCXg' };
  assert.deepEqual(subscriptionRecord({ endpoint: 'https://push.example/x', expirationTime: null, keys }, 5.5),
    { endpoint: 'https://push.example/x', keys, createdAt: 5 });
  // What the database rules refuse is not offered to them.
  for (const json of [
    null, { keys }, { endpoint: 'http://push.example/x', keys }, { endpoint: `https://push.example/${'x'.repeat(1000)}`, keys },
    { endpoint: 'https://push.example/x', keys: { p256dh: 'a+b', auth: 'c' } }, { endpoint: 'https://push.example/x', keys: { p256dh: 'a' } },
    { endpoint: 'https://push.example/x', keys: { ...keys, p256dh: 'BNcRdreALRFXTkOOUHK1' } },
    { endpoint: 'https://push.example/x', keys: { ...keys, auth: 'tBHItJI5svbpez7KI4CCX' } },
    ...['http://127.0.0.1:9/push', 'https://127.0.0.1/x', 'https://10.0.0.1:22/x', 'https://user:pass@push.example/x',
      'https://foo.localhost/x', 'https://localhost./x', 'https://push.example:8443/x', 'https://push.example/x\ny',
    ].map((endpoint) => ({ endpoint, keys })),
  ]) assert.equal(subscriptionRecord(json, 1), null, JSON.stringify(json));
  assert.ok(subscriptionRecord({ endpoint: 'https://push.example:443/x', keys }, 1));

  const point = nodeCrypto.createECDH('prime256v1');
  point.generateKeys();
  assert.equal(isVapidPublicKey(point.getPublicKey().toString('base64url')), true);
  for (const key of ['', point.getPublicKey(null, 'compressed').toString('base64url'), nodeCrypto.randomBytes(65).toString('base64url').replace(/^./, 'A'), 42]) {
    assert.equal(isVapidPublicKey(key), false, String(key));
  }
});
