// Alerts while the page is closed, in a real browser (Debian's Chromium over the DevTools
// protocol) against the loopback database under the shipped rules: "Turn on alerts"
// keeps the browser's push subscription under each paired code and takes it away again;
// the service worker shows what the program pushes and a tap opens its machine.
// Screenshots at 390 x 844 go to build/screenshots/.
//
// Runs through tests/support/with-firebase-server.sh; ctest gives it VANTREL_BINARY_DIR.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import net from 'node:net';
import path from 'node:path';
import { after, test } from 'node:test';

import {
  env, launchBrowser, machineCardText, newPairingCode, phonePage, screenshotFolder, serveCompanion, sleep, waitFor,
} from './browser-support.mjs';

const databaseURL = env('VANTREL_TEST_DATABASE_URL');
const shots = screenshotFolder();
const cleanups = [];
after(async () => {
  for (const cleanUp of cleanups.reverse()) await cleanUp();
});

function owned(stop) {
  cleanups.push(stop);
  return stop;
}

// The deployment's push key as scripts/companion makes it: a P-256 key pair whose public
// half, an uncompressed point in base64url, goes to config.json.
function vapidPublicKey() {
  const pair = crypto.createECDH('prime256v1');
  pair.generateKeys();
  return pair.getPublicKey().toString('base64url');
}

const pushRef = (code) => crypto.createHash('sha256').update(`vantrel-push:${code}`).digest('hex').slice(0, 12);

async function database(method, pathName, body) {
  const response = await fetch(`${databaseURL}/${pathName}.json`, {
    method, body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(response.status, 200, `${method} ${pathName}: ${response.status}`);
  return response.json();
}

const machineNode = (host) => ({ host, os: 'Debian 12', version: '1.0.0', lastSeen: Date.now() });
// Other phones' keys, of their real sizes (the rules refuse others).
const OTHER_P256DH = 'BNcRdreALRFXTkOOUHK1EtK2wtaz5Ry4YfYCA_0QTpQtUbVlUls0VJXg7A8u-Ts1XbjhazAkj7I99e8QcYP7DkM';

// A real subscription needs the browser's push service, which cannot be reached from
// this offline machine: PushManager hands the page an object of the same shape instead,
// kept across reloads as the browser keeps its own, and records how it was asked.
// localStorage '__pushServiceDown' makes subscribing fail as it does offline.
const FAKE_PUSH_SERVICE = (endpoint) => {
  const KEPT = '__testSubscription';
  window.__subscribeRequests = [];
  window.__unsubscribed = 0;
  const make = (key) => ({
    endpoint,
    expirationTime: null,
    options: { userVisibleOnly: true, applicationServerKey: Uint8Array.from(atob(key), (c) => c.charCodeAt(0)).buffer },
    toJSON: () => ({
      endpoint,
      expirationTime: null,
      keys: {
        p256dh: 'BNcRdreALRFXTkOOUHK1EtK2wtaz5Ry4YfYCA_0QTpQtUbVlUls0VJXg7A8u-Ts1XbjhazAkj7I99e8QcYP7DkM',
        auth: 'tBHItJI5svbpez7KI4CCXg',
      },
    }),
    unsubscribe: async () => {
      localStorage.removeItem(KEPT);
      window.__unsubscribed += 1;
      return true;
    },
  });
  PushManager.prototype.getSubscription = async function getSubscription() {
    const key = localStorage.getItem(KEPT);
    return key === null ? null : make(key);
  };
  PushManager.prototype.subscribe = async function subscribe(options) {
    if (localStorage.getItem('__pushServiceDown')) {
      throw new DOMException('Registration failed - push service not available', 'AbortError');
    }
    const key = btoa(String.fromCharCode(...new Uint8Array(options.applicationServerKey)));
    window.__subscribeRequests.push({ userVisibleOnly: options.userVisibleOnly, key });
    localStorage.setItem(KEPT, key);
    return make(key);
  };
};

async function alertsPage(browser, siteUrl, endpoint) {
  await browser.defaultBrowserContext().overridePermissions(siteUrl.replace(/\/$/, ''), ['notifications']);
  const page = await phonePage(browser);
  await page.evaluateOnNewDocument(FAKE_PUSH_SERVICE, endpoint);
  return page;
}

const alertsButton = (page) => page.$eval('#alerts', (node) => ({ text: node.textContent, disabled: node.disabled }));
const alertsNote = (page) => page.$eval('#alerts-note', (node) => node.textContent);
const slotsOf = (code) => database('GET', `users/${code}/push`);

test('"Turn on alerts" keeps the subscription under each code; off, a removed machine and a replaced code take it away', { timeout: 120000 }, async () => {
  const [work, home, unused] = [newPairingCode(), newPairingCode(), newPairingCode()];
  await database('PUT', `users/${work}/machine`, machineNode('work-box'));
  await database('PUT', `users/${home}/machine`, machineNode('home-box'));
  // Another phone already holds the first slot under one code.
  const otherPhone = { endpoint: 'https://push.example.com/other-phone', keys: { p256dh: OTHER_P256DH, auth: 'A'.repeat(22) }, createdAt: Date.now() - 1000 };
  await database('PUT', `users/${home}/push/s0`, otherPhone);

  const key = vapidPublicKey();
  const site = await serveCompanion({ databaseURL, vapidPublicKey: key });
  owned(() => site.close());
  const chromium = await launchBrowser();
  owned(() => chromium.close());
  const endpoint = 'https://push.example.com/send/this-phone';
  const page = await alertsPage(chromium.browser, site.url, endpoint);
  await page.goto(`${site.url}#code=${work}`, { waitUntil: 'load' });
  await page.waitForSelector(`section[data-code="${work}"]`, { timeout: 15000 });
  for (const code of [home, unused]) {
    await page.evaluate((c) => { location.hash = `#code=${c}`; }, code);
    await page.waitForSelector(`section[data-code="${code}"]`, { timeout: 15000 });
  }
  await waitFor('the machines online', async () => /Online/.test(await machineCardText(page, home) ?? ''), 20000);
  assert.deepEqual(await alertsButton(page), { text: 'Turn on alerts', disabled: false });
  assert.match(await alertsNote(page), /also while this page is closed.*Home Screen \(iOS 16\.4 or later\)/);

  await page.click('#alerts');
  await page.waitForFunction(() => document.querySelector('#alerts')?.textContent === 'Turn off alerts', { timeout: 15000 });
  const requests = await page.evaluate(() => window.__subscribeRequests);
  assert.deepEqual(requests, [{ userVisibleOnly: true, key: Buffer.from(key, 'base64url').toString('base64') }]);
  const expected = { endpoint, keys: { p256dh: 'BNcRdreALRFXTkOOUHK1EtK2wtaz5Ry4YfYCA_0QTpQtUbVlUls0VJXg7A8u-Ts1XbjhazAkj7I99e8QcYP7DkM', auth: 'tBHItJI5svbpez7KI4CCXg' } };
  // One slot under each code, the other phone's left alone.
  const written = {};
  for (const code of [work, home, unused]) {
    written[code] = await waitFor(`the slot under ${code.slice(0, 7)}`, async () => {
      const slots = await slotsOf(code);
      return Object.entries(slots ?? {}).find(([, value]) => value.endpoint === endpoint);
    }, 10000);
    const [, value] = written[code];
    assert.deepEqual({ endpoint: value.endpoint, keys: value.keys }, expected);
    assert.ok(Math.abs(value.createdAt - Date.now()) < 60000, 'createdAt is now');
  }
  assert.equal(written[work][0], 's0');
  assert.equal(written[home][0], 's1');
  assert.deepEqual((await slotsOf(home)).s0, otherPhone);
  assert.match(await alertsNote(page), /Alerts on: this phone is told when a task finishes or needs you/);
  // A code no machine wrote under yet stays unused, though this phone's slot is there.
  assert.match(await machineCardText(page, unused), /No machine has used this code yet/);
  await page.screenshot({ path: path.join(shots, 'companion-alerts-on-light.png') });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  await page.screenshot({ path: path.join(shots, 'companion-alerts-on-dark.png') });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);

  // A reload keeps alerts on in the same slots.
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => document.querySelector('#alerts')?.textContent === 'Turn off alerts', { timeout: 15000 });
  await sleep(2000);
  for (const code of [work, home, unused]) {
    const ours = Object.entries(await slotsOf(code)).filter(([, value]) => value.endpoint === endpoint);
    assert.deepEqual(ours.map(([id]) => id), [written[code][0]], `one slot under ${code.slice(0, 7)}`);
  }

  // Another phone took this one's slot meanwhile (it chose the same, or found it oldest):
  // at the next load this phone moves to a free slot and leaves the other one's alone.
  const newcomer = { endpoint: 'https://push.example.com/newcomer', keys: { p256dh: OTHER_P256DH, auth: 'B'.repeat(22) }, createdAt: Date.now() };
  await database('PUT', `users/${work}/push/s0`, newcomer);
  await page.reload({ waitUntil: 'load' });
  await waitFor('this phone in another slot', async () => (await slotsOf(work))?.s1?.endpoint === endpoint, 10000);
  await sleep(2000);
  assert.deepEqual(Object.keys(await slotsOf(work)).sort(), ['s0', 's1']);
  assert.deepEqual((await slotsOf(work)).s0, newcomer);

  // Removing a machine from the phone takes its slot away.
  page.on('dialog', (dialog) => dialog.accept());
  await page.click(`section[data-code="${unused}"] .machine-actions button.danger`);
  await waitFor('the removed machine\'s slot to go', async () => (await slotsOf(unused)) === null, 10000);

  // The code replaced on the computer (its branch removed): the page lets it go and does
  // not write it back, not even after a reload.
  await database('DELETE', `users/${home}`);
  await waitFor('the replaced code', async () => /This code was replaced/.test(await machineCardText(page, home) ?? ''), 15000);
  await page.reload({ waitUntil: 'load' });
  await waitFor('the replaced code after a reload', async () => /This code was replaced/.test(await machineCardText(page, home) ?? ''), 15000);
  await sleep(2000);
  assert.equal(await database('GET', `users/${home}`), null);
  assert.deepEqual(Object.keys(JSON.parse(await page.evaluate(() => localStorage.getItem('vantrel.push'))).slots), [work]);

  // "Turn off alerts": the slot goes and the browser's subscription with it; the
  // newcomer's slot stays.
  await page.click('#alerts');
  await page.waitForFunction(() => document.querySelector('#alerts')?.textContent === 'Turn on alerts', { timeout: 15000 });
  await waitFor('the slot to go', async () => !Object.values(await slotsOf(work) ?? {}).some((v) => v.endpoint === endpoint), 10000);
  assert.deepEqual(await slotsOf(work), { s0: newcomer });
  assert.equal(await page.evaluate(() => window.__unsubscribed), 1);

  // Turned on again, and its slot taken by yet another phone while the page is open:
  // turning off leaves that phone's subscription where it is.
  await page.click('#alerts');
  await waitFor('this phone\'s slot again', async () => (await slotsOf(work))?.s1?.endpoint === endpoint, 10000);
  const evictor = { endpoint: 'https://push.example.com/evictor', keys: { p256dh: OTHER_P256DH, auth: 'C'.repeat(22) }, createdAt: Date.now() };
  await database('PUT', `users/${work}/push/s1`, evictor);
  await page.click('#alerts');
  await page.waitForFunction(() => document.querySelector('#alerts')?.textContent === 'Turn on alerts', { timeout: 15000 });
  await sleep(2000);
  assert.deepEqual(await slotsOf(work), { s0: newcomer, s1: evictor });
  assert.ok(await database('GET', `users/${work}/machine`), 'the machine\'s own node stays');
  await database('DELETE', `users/${work}`);
});

test('alerts stay on through a load that cannot renew them; a withdrawn permission ends them', { timeout: 120000 }, async () => {
  const code = newPairingCode();
  await database('PUT', `users/${code}/machine`, machineNode('box'));
  const site = await serveCompanion({ databaseURL, vapidPublicKey: vapidPublicKey() });
  owned(() => site.close());
  const chromium = await launchBrowser();
  owned(() => chromium.close());
  const endpoint = 'https://push.example.com/send/this-phone';
  const page = await alertsPage(chromium.browser, site.url, endpoint);
  await page.goto(`${site.url}#code=${code}`, { waitUntil: 'load' });
  await page.waitForSelector(`section[data-code="${code}"]`, { timeout: 15000 });
  await page.click('#alerts');
  await page.waitForFunction(() => document.querySelector('#alerts')?.textContent === 'Turn off alerts', { timeout: 15000 });
  const slot = await waitFor('the slot', async () => (await slotsOf(code))?.s0, 10000);
  const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem('vantrel.push')));

  // The browser dropped its subscription and its push service cannot be reached now.
  await page.evaluate(() => {
    localStorage.removeItem('__testSubscription');
    localStorage.setItem('__pushServiceDown', '1');
  });
  await page.reload({ waitUntil: 'load' });
  await waitFor('the note', async () => /Alerts could not be renewed: Registration failed - push service not available\. This page tries again when it next opens\./
    .test(await alertsNote(page)), 20000);
  assert.deepEqual(await alertsButton(page), { text: 'Turn off alerts', disabled: false });
  assert.equal((await stored()).on, true);
  assert.deepEqual(await slotsOf(code), { s0: slot }, 'the slot stays');

  // The next load renews it in the same slot.
  await page.evaluate(() => localStorage.removeItem('__pushServiceDown'));
  await page.reload({ waitUntil: 'load' });
  await waitFor('the slot renewed', async () => (await slotsOf(code))?.s0?.createdAt > slot.createdAt, 15000);
  assert.doesNotMatch(await alertsNote(page), /could not/);
  assert.deepEqual(Object.keys(await slotsOf(code)), ['s0']);

  // The permission taken back in the browser's settings: nothing can arrive, alerts end.
  await chromium.browser.defaultBrowserContext().clearPermissionOverrides();
  await page.reload({ waitUntil: 'load' });
  await waitFor('the slot to go', async () => (await slotsOf(code)) === null, 15000);
  assert.equal((await stored()).on, false);
  await database('DELETE', `users/${code}`);
});

// The page's writes to the database held back once __held is an array, and sent later
// in the order a test chooses: the SDK speaks to the server over one WebSocket.
const WRITE_GATE = () => {
  const send = WebSocket.prototype.send;
  window.__held = null;
  WebSocket.prototype.send = function gated(data) {
    if (Array.isArray(window.__held) && typeof data === 'string' && data.includes('"a":"p"')) {
      window.__held.push({ socket: this, data });
      return undefined;
    }
    return send.call(this, data);
  };
  window.__heldPaths = () => (window.__held ?? []).map(({ data }) => JSON.parse(data).d.b.p);
  // Sends the held writes under `first`, then the rest as they came, and stops holding.
  window.__release = (first) => {
    const held = window.__held;
    window.__held = null;
    const under = ({ data }) => JSON.parse(data).d.b.p.startsWith(first);
    held.sort((a, b) => under(b) - under(a));
    for (const { socket, data } of held) send.call(socket, data);
  };
};

test('turning alerts off while a slot is being written leaves none behind', { timeout: 60000 }, async () => {
  const [first, later] = [newPairingCode(), newPairingCode()];
  for (const code of [first, later]) await database('PUT', `users/${code}/machine`, machineNode('box'));
  const site = await serveCompanion({ databaseURL, vapidPublicKey: vapidPublicKey() });
  owned(() => site.close());
  const chromium = await launchBrowser();
  owned(() => chromium.close());
  const page = await alertsPage(chromium.browser, site.url, 'https://push.example.com/send/this-phone');
  await page.evaluateOnNewDocument(WRITE_GATE);
  await page.goto(`${site.url}#code=${first}`, { waitUntil: 'load' });
  await page.waitForSelector(`section[data-code="${first}"]`, { timeout: 15000 });
  await page.click('#alerts');
  await page.waitForFunction(() => document.querySelector('#alerts')?.textContent === 'Turn off alerts', { timeout: 15000 });
  await waitFor('the first slot', async () => (await slotsOf(first))?.s0, 10000);

  // A machine paired now gets its slot written; "Turn off alerts" comes while that write
  // is on its way, and the server answers it before the removal of the first slot.
  await page.evaluate(() => { window.__held = []; });
  await page.evaluate((c) => { location.hash = `#code=${c}`; }, later);
  await waitFor('the later slot\'s write', () => page.evaluate((c) => window.__heldPaths().some((p) => p.startsWith(`/users/${c}/push`)), later), 15000);
  await page.click('#alerts');
  await waitFor('the first slot\'s removal', () => page.evaluate((c) => window.__heldPaths().includes(`/users/${c}/push/s0`), first), 10000);
  await page.evaluate((c) => window.__release(`/users/${c}/push`), later);
  await page.waitForFunction(() => document.querySelector('#alerts')?.textContent === 'Turn on alerts', { timeout: 15000 });
  await waitFor('both slots to go', async () => (await slotsOf(first)) === null && (await slotsOf(later)) === null, 10000);
  await sleep(1000);
  assert.equal(await slotsOf(later), null);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('vantrel.push'))).slots, {});
  for (const code of [first, later]) await database('DELETE', `users/${code}`);
});

// The browser's own push service out of reach in a way that never fails: Chromium's push
// client (GCM) is pointed at a loopback stand-in that takes the connection and never
// answers, so pushManager.subscribe() stays pending, as behind a firewall that drops
// packets. Turn on alerts gives up after the site's pushWaitMs and says why.
test('"Turn on alerts" gives up when the browser\'s push service never answers, and says what to try', { timeout: 120000 }, async () => {
  const held = [];
  const silent = net.createServer((socket) => { held.push(socket); });
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  owned(() => {
    for (const socket of held) socket.destroy();
    return new Promise((resolve) => silent.close(resolve));
  });
  const pushService = `127.0.0.1:${silent.address().port}`;
  const code = newPairingCode();
  await database('PUT', `users/${code}/machine`, machineNode('box'));
  const site = await serveCompanion({ databaseURL, vapidPublicKey: vapidPublicKey(), pushWaitMs: 4000 });
  owned(() => site.close());
  const chromium = await launchBrowser([
    `--gcm-checkin-url=http://${pushService}/checkin`, `--gcm-registration-url=http://${pushService}/register`,
    `--gcm-mcs-endpoint=https://${pushService}`,
  ]);
  owned(() => chromium.close());
  await chromium.browser.defaultBrowserContext().overridePermissions(site.url.replace(/\/$/, ''), ['notifications']);
  const page = await phonePage(chromium.browser); // the browser's real PushManager
  await page.goto(`${site.url}#code=${code}`, { waitUntil: 'load' });
  await waitFor('the machine online', async () => /Online/.test(await machineCardText(page, code) ?? ''), 20000);

  const clicked = Date.now();
  await page.click('#alerts');
  await waitFor('the switch busy', async () => (await alertsButton(page)).text === 'Turning on…', 5000, 50);
  await waitFor('the browser to reach the push service', () => held.length > 0, 10000);
  await page.waitForFunction(() => document.querySelector('#alerts')?.textContent === 'Turn on alerts', { timeout: 30000 });
  const gaveUpAfter = Date.now() - clicked;
  assert.ok(gaveUpAfter >= 3500 && gaveUpAfter < 20000, `gave up after ${gaveUpAfter} ms`);
  assert.deepEqual(await alertsButton(page), { text: 'Turn on alerts', disabled: false });
  assert.match(await alertsNote(page), /^Alerts could not be turned on: the browser's push service did not answer within 4 s\. Check that this device is online and that no VPN, firewall, ad blocker or data saver blocks the browser's push service, then try again\.Turn on alerts to hear/);
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('vantrel.push')) ?? '{}').on ?? false, false);
  assert.equal(await database('GET', `users/${code}/push`), null);
  await page.screenshot({ path: path.join(shots, 'companion-alerts-push-service-silent.png') });

  // Tried again: busy once more, and again it gives up rather than hanging.
  await page.click('#alerts');
  await waitFor('the switch busy again', async () => (await alertsButton(page)).text === 'Turning on…', 5000, 50);
  await page.waitForFunction(() => document.querySelector('#alerts')?.textContent === 'Turn on alerts', { timeout: 30000 });
  assert.match(await alertsNote(page), /did not answer within 4 s/);
  await database('DELETE', `users/${code}`);
});

test('a site without a push key says alerts while closed are not set up; the switch asks for notices in the page', { timeout: 60000 }, async () => {
  const code = newPairingCode();
  await database('PUT', `users/${code}/machine`, machineNode('box'));
  const site = await serveCompanion({ databaseURL });
  owned(() => site.close());
  const chromium = await launchBrowser();
  owned(() => chromium.close());
  const page = await phonePage(chromium.browser);
  await page.evaluateOnNewDocument(FAKE_PUSH_SERVICE, 'https://push.example.com/x');
  await page.goto(`${site.url}#code=${code}`, { waitUntil: 'load' });
  await page.waitForSelector('#alerts-note');
  assert.equal(await alertsNote(page), 'Alerts while this page is closed are not set up for this site.');
  await page.click('#alerts');
  await waitFor('the permission request', () => page.evaluate(() => window.__permissionRequests === 1), 5000);
  assert.deepEqual(await page.evaluate(() => window.__subscribeRequests), []);
  assert.equal(await database('GET', `users/${code}/push`), null);
  await database('DELETE', `users/${code}`);
});

// What the program pushes, delivered to the worker as a push service would, through the
// DevTools protocol; the notices shown are read back from the registration.
test('the worker shows the pushed notice, one per instance, and a tap opens its machine', { timeout: 120000 }, async () => {
  const [work, home] = [newPairingCode(), newPairingCode()];
  await database('PUT', `users/${work}/machine`, machineNode('work-box'));
  await database('PUT', `users/${home}/machine`, machineNode('home-box'));
  const site = await serveCompanion({ databaseURL, vapidPublicKey: vapidPublicKey() });
  owned(() => site.close());
  const chromium = await launchBrowser();
  owned(() => chromium.close());
  const page = await alertsPage(chromium.browser, site.url, 'https://push.example.com/send/this-phone');
  await page.goto(`${site.url}#code=${work}`, { waitUntil: 'load' });
  await page.waitForSelector(`section[data-code="${work}"]`, { timeout: 15000 });
  await page.evaluate((c) => { location.hash = `#code=${c}`; }, home);
  await page.waitForSelector(`section[data-code="${home}"]`, { timeout: 15000 });
  await page.evaluate(() => navigator.serviceWorker.ready);

  const cdp = await page.createCDPSession();
  const registrations = [];
  cdp.on('ServiceWorker.workerRegistrationUpdated', ({ registrations: list }) => registrations.push(...list));
  await cdp.send('ServiceWorker.enable');
  const { registrationId } = await waitFor('the worker\'s registration',
    () => registrations.find((r) => r.scopeURL === site.url && !r.isDeleted), 10000);
  const origin = new URL(site.url).origin;
  const deliver = (data) => cdp.send('ServiceWorker.deliverPushMessage', {
    origin, registrationId, data: typeof data === 'string' ? data : JSON.stringify(data),
  });
  const shown = () => page.evaluate(async () => (await (await navigator.serviceWorker.ready).getNotifications())
    .map(({ title, body, tag, icon, badge, renotify, data, timestamp }) => ({ title, body, tag, icon, badge, renotify, data, timestamp })));

  const ref = pushRef(home);
  const at = Date.now() - 5000;
  const done = { v: 1, ref, host: 'home-box', pid: 4242, name: 'Claude #2', folder: 'api-server', state: 'done', seconds: 252, at };
  // [payload, the notice expected under its tag]
  const cases = [
    [done, { title: 'Claude #2 is done', body: 'Finished after 4 min 12 s in api-server on home-box', tag: `vantrel-${ref}-4242` }],
    [{ v: 1, ref, host: 'home-box', pid: 77, name: 'checkout fix', folder: '', state: 'waiting', waitingFor: 'permission to run npm test', at },
      { title: 'checkout fix needs you', body: 'permission to run npm test on home-box', tag: `vantrel-${ref}-77` }],
    [{ v: 1, ref: pushRef(work), host: 'work-box', pid: 9, name: 'Claude #1', folder: 'web', state: 'done', at },
      { title: 'Claude #1 is done', body: 'Finished in web on work-box', tag: `vantrel-${pushRef(work)}-9` }],
    // The same instance again: its newer notice replaces the older.
    [{ ...done, state: 'waiting', waitingFor: 'an answer', seconds: undefined },
      { title: 'Claude #2 needs you', body: 'an answer in api-server on home-box', tag: `vantrel-${ref}-4242` }],
    [{ ...done, name: 'Claude #2', seconds: 4000 },
      { title: 'Claude #2 is done', body: 'Finished after 1 h 06 min in api-server on home-box', tag: `vantrel-${ref}-4242` }],
  ];
  for (const [payload, notice] of cases) {
    await deliver(payload);
    const found = await waitFor(`"${notice.title}"`, async () => (await shown()).find((n) => n.tag === notice.tag
      && n.title === notice.title && n.body === notice.body), 10000);
    assert.equal(found.renotify, true);
    assert.deepEqual(found.data, { ref: payload.ref, pid: payload.pid });
    assert.equal(found.icon, `${site.url}icons/icon-192.png`);
    assert.equal(found.timestamp, at);
  }
  const tags = (await shown()).map((n) => n.tag).sort();
  assert.deepEqual(tags, [`vantrel-${pushRef(work)}-9`, `vantrel-${ref}-4242`, `vantrel-${ref}-77`].sort(), 'one notice per instance');

  // A push that does not parse, or is not of this form, still shows something.
  for (const data of ['not json', { v: 2, ref, pid: 1, state: 'done' }, { v: 1, ref: 'XYZ', pid: 1, state: 'done' }]) {
    await page.evaluate(async () => {
      for (const notice of await (await navigator.serviceWorker.ready).getNotifications({ tag: 'vantrel-push' })) notice.close();
    });
    await deliver(data);
    const generic = await waitFor('the generic notice', async () => (await shown()).find((n) => n.tag === 'vantrel-push'), 10000);
    assert.equal(generic.title, 'Vantrel', JSON.stringify(data));
    assert.match(generic.body, /Open the companion/);
  }

  // The notice as a phone draws it, from what the worker showed.
  const notice = (await shown()).find((n) => n.tag === `vantrel-${ref}-4242`);
  const drawn = await chromium.browser.newPage();
  await drawn.setViewport({ width: 390, height: 240, deviceScaleFactor: 1 });
  await drawn.setContent(`<!doctype html><meta charset="utf-8"><body style="margin:0;background:#3b4a66;font:15px/1.35 system-ui,sans-serif">
    <div style="margin:24px 10px;padding:12px 14px;border-radius:18px;background:rgba(245,246,250,.94);display:flex;gap:12px;align-items:flex-start">
      <img src="${notice.icon}" width="38" height="38" style="border-radius:9px">
      <div style="flex:1;min-width:0"><div style="display:flex;color:#555;font-size:13px"><span style="flex:1">Vantrel</span><span>now</span></div>
        <div id="title" style="font-weight:700;color:#111"></div><div id="body" style="color:#222"></div></div></div>`);
  await drawn.evaluate((n) => {
    document.getElementById('title').textContent = n.title;
    document.getElementById('body').textContent = n.body;
  }, notice);
  await drawn.waitForFunction(() => document.querySelector('img').complete);
  await drawn.screenshot({ path: path.join(shots, 'companion-push-notice.png') });
  console.log(`the notice shown: ${JSON.stringify(notice)}`);
  await drawn.close();

  // A tap on the notice with the page open: the page shows that machine.
  const workerTarget = await chromium.browser.waitForTarget((t) => t.type() === 'service_worker' && t.url().startsWith(site.url));
  const worker = await workerTarget.worker();
  await worker.evaluate(async (tag) => {
    const [tapped] = await self.registration.getNotifications({ tag });
    // A tap made here is not trusted: the worker's waitUntil refuses it, the rest runs.
    try {
      self.dispatchEvent(new NotificationEvent('notificationclick', { notification: tapped }));
    } catch {
      // see above
    }
  }, `vantrel-${ref}-4242`);
  await page.waitForFunction((c) => document.querySelector(`section[data-code="${c}"]`)?.classList.contains('selected'),
    { timeout: 10000 }, home);
  assert.equal(await page.$eval(`section[data-code="${work}"]`, (node) => node.classList.contains('selected')), false);
  assert.equal((await shown()).some((n) => n.tag === `vantrel-${ref}-4242`), false, 'the tapped notice is closed');

  // A closed page opens at ./?machine=<ref>: it shows that machine, and the address is the page's again.
  await page.goto(`${site.url}?machine=${pushRef(work)}`, { waitUntil: 'load' });
  await page.waitForFunction((c) => document.querySelector(`section[data-code="${c}"]`)?.classList.contains('selected'),
    { timeout: 10000 }, work);
  assert.equal(await page.evaluate(() => location.search), '');
  await page.screenshot({ path: path.join(shots, 'companion-opened-at-machine-light.png') });
  for (const code of [work, home]) await database('DELETE', `users/${code}`);
});
