// The web companion in a real browser (Debian's Chromium over the DevTools protocol),
// against the loopback database under the shipped rules and the real program watching
// real `claude` processes. Screenshots at 390 x 844 go to build/screenshots/.
//
// Runs through tests/support/with-firebase-server.sh; ctest gives it VANTREL_BINARY_DIR,
// VANTREL_ACTIVITY_CHILD and VANTREL_PAIRING_WINDOW_FRAME.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import {
  ClaudeChildren, Program, env, instanceRow, launchBrowser, machineCardText, newPairingCode, phonePage,
  screenshotFolder, serveCompanion, sleep, temporaryFolder, waitFor,
} from './browser-support.mjs';

const databaseURL = env('VANTREL_TEST_DATABASE_URL');
const shots = screenshotFolder();
const cleanups = [];
after(async () => {
  for (const cleanUp of cleanups.reverse()) await cleanUp();
});

// Everything a test starts is stopped at its end, also when it fails.
function owned(stop) {
  cleanups.push(stop);
  return stop;
}

// A write or read of the database as the program (or a test standing in for it) does it.
async function database(method, pathName, body) {
  const response = await fetch(`${databaseURL}/${pathName}.json`, {
    method, body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(response.status, 200, `${method} ${pathName}: ${response.status}`);
  return response.json();
}

const machineNode = (host) => ({ host, os: 'Debian 12', version: '0.1.0', lastSeen: Date.now() });

test('an instance shows up live, its "done" is announced once, and its exit removes it', { timeout: 240000 }, async () => {
  const code = newPairingCode();
  const program = new Program(code);
  owned(async () => { await program.stop(); program.cleanUp(); });
  const children = new ClaudeChildren();
  owned(() => children.stopAll());
  const site = await serveCompanion({ databaseURL });
  owned(() => site.close());
  const chromium = await launchBrowser();
  owned(() => chromium.close());
  await chromium.browser.defaultBrowserContext().overridePermissions(site.url.replace(/\/$/, ''), ['notifications']);

  const page = await phonePage(chromium.browser);
  // A link carrying the code in its fragment pairs the page.
  await page.goto(`${site.url}#code=${code}`, { waitUntil: 'load' });
  await page.waitForSelector(`section[data-code="${code}"]`, { timeout: 15000 });
  assert.equal(await page.evaluate(() => location.hash), '', 'the code stays in the address bar');
  await page.waitForFunction(() => document.querySelector('#connection')?.textContent === 'Live', { timeout: 20000 });

  // The heartbeat names this machine, and it is online.
  await program.waitForLine('🔵 [Monitor] Setting up Firebase with pairing code: •••', 15000);
  await waitFor('the machine to show online', async () => {
    const text = await machineCardText(page, code);
    return text && text.includes(os.hostname()) && text.includes('Online') ? text : null;
  }, 20000);

  const child = children.start('idle', '8', 'busy', '16', 'idle', '600');
  const found = `✅ New Claude process detected: PID ${child.pid}`;
  await program.waitForLine(found, 20000);
  const foundAt = Date.now();
  const first = await waitFor('the instance on the page', () => instanceRow(page, code, child.pid), 15000, 100);
  const delay = Date.now() - foundAt;
  console.log(`the page showed the instance ${delay} ms after the program found it`);
  assert.ok(delay < 10000, `shown ${delay} ms after the program found it`);
  assert.match(first.name, /^Claude #\d+$/);
  assert.equal(first.status, 'Idle');

  await waitFor('"Running"', async () => (await instanceRow(page, code, child.pid))?.status === 'Running', 45000);
  // What a person sees with a live, busy instance, light and dark.
  await page.screenshot({ path: path.join(shots, 'companion-list-light.png') });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  await page.screenshot({ path: path.join(shots, 'companion-list-dark.png') });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  // Only what concerns the test's own instance counts: the machine may run others.
  const doneTitle = `${first.name} is done`;
  const ours = () => page.evaluate((title) => ({
    shown: window.__shown.filter((notice) => notice.title === title),
    banners: window.__banners.filter((text) => text.includes(title)),
    all: window.__shown.length,
    vibrations: window.__vibrations,
  }), doneTitle);
  assert.equal((await ours()).shown.length, 0, 'nothing announced before "done"');

  await waitFor('"Done"', async () => (await instanceRow(page, code, child.pid))?.status === 'Done', 60000);
  await waitFor('the notification', async () => (await ours()).shown.length > 0, 10000);
  const banner = await page.$eval('#banner', (node) => ({ hidden: node.hidden, text: node.textContent }));
  assert.equal(banner.hidden, false);
  assert.match(banner.text, new RegExp(doneTitle));
  await page.screenshot({ path: path.join(shots, 'companion-done-banner.png') });

  // The document is written again every tick while done, then the instance returns to
  // idle: still one notification, one banner, one vibration.
  await waitFor('the return to "Idle"', async () => (await instanceRow(page, code, child.pid))?.status === 'Idle', 30000);
  await sleep(3000);
  const record = await ours();
  assert.equal(record.shown.length, 1, JSON.stringify(record.shown));
  assert.equal(record.banners.length, 1, JSON.stringify(record.banners));
  assert.equal(record.vibrations, record.all, 'one vibration for each task announced');

  // Its exit removes it from the page.
  await children.stop(child);
  await program.waitForLine(`❌ Process ${child.pid} removed`, 20000);
  await waitFor('the instance to leave the page', async () => (await instanceRow(page, code, child.pid)) === null, 15000);
  if (program.instances().size === 0) {
    await waitFor('the empty state', async () => /No Claude instances running on this machine/.test(await machineCardText(page, code)), 10000);
  }
  assert.equal(await page.evaluate(() => window.__permissionRequests), 0, 'the page never asked by itself');
});

test('two paired codes are two machines; a crashed program turns offline after its heartbeat lapses', { timeout: 180000 }, async () => {
  const codes = [newPairingCode(), newPairingCode()];
  const programs = codes.map((code) => new Program(code, { heartbeatMs: 1000 }));
  for (const program of programs) owned(async () => { await program.stop(); program.cleanUp(); });
  const children = new ClaudeChildren();
  owned(() => children.stopAll());
  for (const program of programs) await program.waitForLine('🔵 [Monitor] Setting up Firebase with pairing code: •••', 15000);
  const sleeper = children.start('idle', '600');

  // A short offline limit for the test; the page's own is two minutes.
  const site = await serveCompanion({ databaseURL, offlineAfterMs: 6000 });
  owned(() => site.close());
  const chromium = await launchBrowser();
  owned(() => chromium.close());
  const page = await phonePage(chromium.browser);
  await page.goto(site.url, { waitUntil: 'load' });

  // Pairing by typing, the second one from the list.
  for (const [index, code] of codes.entries()) {
    if (index > 0) await page.click('#add-machine');
    await page.waitForSelector('#code-input');
    await page.type('#code-input', code);
    assert.equal(await page.$eval('#code-hint', (node) => node.textContent), 'Looks right');
    await page.click('#pair-button');
    await page.waitForSelector(`section[data-code="${code}"]`, { timeout: 15000 });
  }
  // Each machine lists the sleeping child, once found by its program.
  for (const code of codes) {
    await waitFor(`the child under ${code.slice(0, 7)}`, () => instanceRow(page, code, sleeper.pid), 20000);
  }
  const labels = await page.$$eval('section.machine h2', (nodes) => nodes.map((node) => node.textContent));
  assert.equal(labels.length, 2);
  // Redrawn on every change and every few seconds, the list keeps its nodes: a button
  // stays the same element under a finger.
  await page.$eval('#add-machine', (node) => { node.kept = true; });
  await sleep(6000);
  assert.equal(await page.$eval('#add-machine', (node) => node.kept === true), true);

  // A label of the user's own, kept in the browser.
  await page.click(`section[data-code="${codes[0]}"] .machine-actions button`);
  await page.waitForSelector(`section[data-code="${codes[0]}"] input[name="label"]`);
  await page.$eval(`section[data-code="${codes[0]}"] input[name="label"]`, (input) => { input.value = ''; });
  await page.type(`section[data-code="${codes[0]}"] input[name="label"]`, 'Work laptop');
  await page.keyboard.press('Enter');
  await page.waitForFunction((c) => document.querySelector(`section[data-code="${c}"] h2`)?.textContent === 'Work laptop',
    { timeout: 5000 }, codes[0]);

  const heldAtStop = programs[1].instances().size;
  await programs[1].crash(); // a clean quit says so at once (below)
  await waitFor('the stopped machine to show offline', async () => {
    const text = await machineCardText(page, codes[1]);
    return text && /Offline · last seen/.test(text) ? text : null;
  }, 30000);
  const offline = await machineCardText(page, codes[1]);
  assert.doesNotMatch(offline, /Running|Idle/, 'no stale status for an offline machine');
  assert.match(offline, new RegExp(`${heldAtStop} instances? when last seen`));
  assert.match(await machineCardText(page, codes[0]), /Online/);
  await page.screenshot({ path: path.join(shots, 'companion-offline-light.png'), fullPage: true });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  await page.screenshot({ path: path.join(shots, 'companion-offline-dark.png'), fullPage: true });

  // The pairings and the label survive a reload; a removed machine stays removed.
  page.on('dialog', (dialog) => dialog.accept());
  await page.click(`section[data-code="${codes[1]}"] .machine-actions button.danger`);
  await page.waitForFunction((c) => !document.querySelector(`section[data-code="${c}"]`), { timeout: 5000 }, codes[1]);
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector(`section[data-code="${codes[0]}"]`, { timeout: 15000 });
  assert.equal(await page.$eval(`section[data-code="${codes[0]}"] h2`, (node) => node.textContent), 'Work laptop');
  assert.equal(await page.$(`section[data-code="${codes[1]}"]`), null);

  // Without a network the installed shell still opens, with the last state, and says so.
  await page.evaluate(() => navigator.serviceWorker.ready);
  await waitFor('the last state to be kept', () => page.evaluate(
    (c) => JSON.parse(localStorage.getItem(`vantrel.state.${c}`) ?? 'null')?.value?.instances, codes[0]), 10000);
  await page.setOfflineMode(true);
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector('.notice.offline', { timeout: 15000 });
  assert.match(await page.$eval('.notice.offline', (node) => node.textContent), /offline/i);
  assert.match(await machineCardText(page, codes[0]), /Last state from/);
  assert.ok(await instanceRow(page, codes[0], sleeper.pid), 'the last state lists the instance');
  await page.screenshot({ path: path.join(shots, 'companion-phone-offline-dark.png') });
  await page.setOfflineMode(false);
});

test('a malformed code is refused with a clear message; a stranger cannot list users', { timeout: 90000 }, async () => {
  const site = await serveCompanion({ databaseURL });
  owned(() => site.close());
  const chromium = await launchBrowser();
  owned(() => chromium.close());
  const page = await phonePage(chromium.browser);
  await page.goto(site.url, { waitUntil: 'load' });
  await page.waitForSelector('#code-input');
  await page.screenshot({ path: path.join(shots, 'companion-pairing-light.png') });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  await page.screenshot({ path: path.join(shots, 'companion-pairing-dark.png') });

  // Checked as it is typed...
  await page.type('#code-input', 'ABC-12x');
  assert.match(await page.$eval('#code-hint', (node) => node.textContent), /Character 7 should be a digit/);
  assert.equal(await page.$eval('#code-input', (node) => node.classList.contains('invalid')), true);
  // ...and refused when sent.
  await page.click('#pair-button');
  const message = await page.waitForSelector('#pair-message .message.error', { timeout: 5000 });
  assert.match(await message.evaluate((node) => node.textContent), /not a pairing code.*ABC-123-deadbeef/);
  await page.screenshot({ path: path.join(shots, 'companion-malformed-dark.png') });
  assert.equal(await page.$('section.machine'), null);

  // A link with a malformed code pairs nothing and says why.
  await page.goto(`${site.url}#code=ABC-123-DEADBEEG`, { waitUntil: 'load' });
  await page.waitForSelector('#pair-message .message.error', { timeout: 10000 });
  assert.equal(await page.evaluate(() => localStorage.getItem('vantrel.machines')), null);

  // Alerts are asked for on a click, never on load.
  assert.equal(await page.evaluate(() => window.__permissionRequests), 0);
  await page.click('#alerts');
  await waitFor('the permission request', () => page.evaluate(() => window.__permissionRequests === 1), 5000);

  // A site built without a database URL says so rather than failing quietly.
  const unconfigured = await serveCompanion({ databaseURL: '' });
  owned(() => unconfigured.close());
  await page.goto(unconfigured.url, { waitUntil: 'load' });
  await page.waitForFunction(() => document.querySelector('main h2')?.textContent === 'This site is not configured',
    { timeout: 10000 });
  assert.equal(await page.$eval('#connection', (node) => node.textContent), 'Not configured');

  // A stranger's browser opening the list of codes is refused by the shipped rules.
  const response = await page.goto(`${databaseURL}/users.json`);
  assert.equal(response.status(), 401);
  assert.deepEqual(JSON.parse(await response.text()), { error: 'Permission denied' });
});

// The pairing window's QR code as the camera sees it: the bare code (no companion
// address set), read by the page's scanner; and the companion's link, which the page's
// scanner reads too and which a phone's camera app opens as the page, already paired.
test('the pairing window\'s QR code pairs the page, as a bare code and as the companion\'s link', { timeout: 180000 }, async () => {
  const site = await serveCompanion({ databaseURL });
  owned(() => site.close());
  const folder = temporaryFolder('vantrel-camera-');
  owned(async () => (await import('node:fs')).rmSync(folder, { recursive: true, force: true }));

  for (const companion of ['', site.url]) {
    const code = newPairingCode();
    const frame = path.join(folder, `pairing-window${companion ? '-link' : ''}.y4m`);
    execFileSync(env('VANTREL_PAIRING_WINDOW_FRAME'), companion ? [code, frame, companion] : [code, frame], { stdio: 'inherit' });
    // What the window's QR code holds, read from its image as a phone would.
    const held = execFileSync('zbarimg', ['--quiet', '--raw', `${frame}.png`]).toString().trim();
    assert.equal(held, companion ? `${companion}#code=${code}` : code);

    const chromium = await launchBrowser([
      '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', `--use-file-for-fake-video-capture=${frame}`,
    ]);
    owned(() => chromium.close());
    const page = await phonePage(chromium.browser);
    await page.goto(site.url, { waitUntil: 'load' });
    await page.waitForSelector('#scan-button');
    await page.click('#scan-button');
    await page.waitForSelector(`section[data-code="${code}"]`, { timeout: 30000 });
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('vantrel.machines')));
    assert.deepEqual(stored.map((m) => m.code), [code]);
    // The camera is released once the code is read.
    assert.equal(await page.evaluate(() => document.querySelector('video')?.srcObject ?? null), null);

    if (companion) {
      // A phone's camera app opens the link: a fresh browser lands on the page, paired.
      const phone = await phonePage(await chromium.browser.createBrowserContext());
      await phone.goto(held, { waitUntil: 'load' });
      await phone.waitForSelector(`section[data-code="${code}"]`, { timeout: 15000 });
      assert.equal(await phone.evaluate(() => location.hash), '', 'the code leaves the address bar');
    }
    await chromium.close();
  }
});

// A code no machine writes under says so instead of an empty list; a code whose
// branch disappeared after a machine had used it (what Generate New Code does to the
// old code) says it was replaced, also after a reload.
test('an unused code and a replaced code are told apart', { timeout: 120000 }, async () => {
  const unused = newPairingCode();
  const replaced = newPairingCode();
  const program = new Program(replaced);
  owned(async () => { await program.stop(); program.cleanUp(); });
  await program.waitForLine('🔵 [Monitor] Setting up Firebase with pairing code: •••', 15000);

  const site = await serveCompanion({ databaseURL });
  owned(() => site.close());
  const chromium = await launchBrowser();
  owned(() => chromium.close());
  const page = await phonePage(chromium.browser);
  await page.goto(`${site.url}#code=${unused}`, { waitUntil: 'load' });
  await waitFor('the unused code\'s words', async () => (await machineCardText(page, unused))
    ?.includes('No machine has used this code yet — check it on the computer'), 20000);
  assert.doesNotMatch(await machineCardText(page, unused), /No Claude instances running/);
  await page.screenshot({ path: path.join(shots, 'companion-code-unknown-light.png') });

  await page.goto(`${site.url}#code=${replaced}`, { waitUntil: 'load' });
  await waitFor('the machine online', async () => /Online/.test(await machineCardText(page, replaced) ?? ''), 20000);
  // The program stops, and its branch goes as Generate New Code removes it.
  await program.stop();
  const removal = await fetch(`${databaseURL}/users/${replaced}.json`, { method: 'DELETE' });
  assert.equal(removal.status, 200);
  const replacedText = 'This code was replaced: this machine now uses a new code (Generate New Code on the computer). '
    + 'Pair again with the new code from Show Pairing Code; the name you gave the machine here is kept.';
  await waitFor('the replaced code\'s words', async () => (await machineCardText(page, replaced))?.includes(replacedText), 20000);
  assert.match(await machineCardText(page, unused), /No machine has used this code yet/);
  await page.screenshot({ path: path.join(shots, 'companion-code-replaced-light.png'), fullPage: true });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  await page.screenshot({ path: path.join(shots, 'companion-code-replaced-dark.png'), fullPage: true });

  await page.reload({ waitUntil: 'load' });
  await waitFor('the replaced code after a reload', async () => (await machineCardText(page, replaced))?.includes(replacedText), 20000);
  assert.match(await machineCardText(page, unused), /No machine has used this code yet/);
});

// A monitor that quits cleanly says so in its machine node: the phone shows when at once,
// long before the heartbeat would lapse, and the next start shows it online again.
test('a monitor that quits shows "Monitor quit at" its time at once; started again it is online', { timeout: 120000 }, async () => {
  const code = newPairingCode();
  const program = new Program(code);
  owned(async () => { await program.stop(); program.cleanUp(); });
  const children = new ClaudeChildren();
  owned(() => children.stopAll());
  await program.waitForLine('🔵 [Monitor] Setting up Firebase with pairing code: •••', 15000);
  const sleeper = children.start('idle', '600');

  const site = await serveCompanion({ databaseURL }); // the page's own two-minute offline limit
  owned(() => site.close());
  const chromium = await launchBrowser();
  owned(() => chromium.close());
  const page = await phonePage(chromium.browser);
  await page.goto(`${site.url}#code=${code}`, { waitUntil: 'load' });
  await waitFor('the child listed', () => instanceRow(page, code, sleeper.pid), 20000);
  assert.match(await machineCardText(page, code), /Online/);

  const quitAt = Date.now();
  await program.stop(); // SIGTERM, as the menu's Quit ends it
  const text = await waitFor('the quit to show', async () => {
    const card = await machineCardText(page, code);
    return card && /Monitor quit at/.test(card) ? card : null;
  }, 10000);
  assert.ok(Date.now() - quitAt < 10000);
  // The phone's own time format, as the page writes it.
  const stoppedAt = (await database('GET', `users/${code}/machine`)).stoppedAt;
  const time = await page.evaluate((t) => new Date(t).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }), stoppedAt);
  assert.ok(text.includes(`Monitor quit at ${time}`), text);
  assert.match(text, /Nothing is watched here until Vantrel Monitor starts again on this machine\./);
  assert.doesNotMatch(text, /Online|Running|Idle/);
  assert.equal(await instanceRow(page, code, sleeper.pid), null);
  await page.screenshot({ path: path.join(shots, 'companion-monitor-quit-light.png'), fullPage: true });

  // Started again: online, the child listed again.
  const again = new Program(code);
  owned(async () => { await again.stop(); again.cleanUp(); });
  await waitFor('the machine online again', async () => /Online/.test(await machineCardText(page, code) ?? ''), 20000);
  await waitFor('the child listed again', () => instanceRow(page, code, sleeper.pid), 20000);
  assert.doesNotMatch(await machineCardText(page, code), /Monitor quit/);
});

// Generate New Code on the computer: the old code's card says the machine uses a new code
// and offers to go; paired again under the new code, the machine keeps the name it had.
test('a replaced code\'s card offers to remove itself; the machine keeps its name under the new code', { timeout: 120000 }, async () => {
  const [old, renewed, stranger] = [newPairingCode(), newPairingCode(), newPairingCode()];
  await database('PUT', `users/${old}/machine`, machineNode('desk-box'));
  await database('PUT', `users/${stranger}/machine`, machineNode('other-box'));
  const site = await serveCompanion({ databaseURL });
  owned(() => site.close());
  const chromium = await launchBrowser();
  owned(() => chromium.close());
  const page = await phonePage(chromium.browser);
  let dialogs = 0;
  page.on('dialog', (dialog) => { dialogs += 1; dialog.accept(); });
  await page.goto(`${site.url}#code=${old}`, { waitUntil: 'load' });
  await waitFor('the machine online', async () => /Online/.test(await machineCardText(page, old) ?? ''), 20000);
  await page.click(`section[data-code="${old}"] .machine-actions button`);
  await page.waitForSelector(`section[data-code="${old}"] input[name="label"]`);
  await page.$eval(`section[data-code="${old}"] input[name="label"]`, (input) => { input.value = ''; });
  await page.type(`section[data-code="${old}"] input[name="label"]`, 'Desk PC');
  await page.keyboard.press('Enter');
  await page.waitForFunction((c) => document.querySelector(`section[data-code="${c}"] h2`)?.textContent === 'Desk PC',
    { timeout: 5000 }, old);

  // The computer makes a new code: the old branch goes, the machine writes under the new one.
  await database('DELETE', `users/${old}`);
  await database('PUT', `users/${renewed}/machine`, machineNode('desk-box'));
  await waitFor('the replaced card', async () => /this machine now uses a new code/.test(await machineCardText(page, old) ?? ''), 20000);
  assert.equal(await page.$eval(`section[data-code="${old}"] h2`, (node) => node.textContent), 'Desk PC');
  assert.ok(await page.$(`section[data-code="${old}"] button.remove-replaced`), 'the card offers to remove itself');
  await page.screenshot({ path: path.join(shots, 'companion-code-replaced-remove-light.png'), fullPage: true });

  // Paired with the new code (from its link): the name comes along; a machine of another
  // name does not take it.
  for (const code of [renewed, stranger]) {
    await page.evaluate((c) => { location.hash = `#code=${c}`; }, code);
    await page.waitForSelector(`section[data-code="${code}"]`, { timeout: 15000 });
  }
  await page.waitForFunction((c) => document.querySelector(`section[data-code="${c}"] h2`)?.textContent === 'Desk PC',
    { timeout: 15000 }, renewed);
  await waitFor('the other machine online', async () => /Online/.test(await machineCardText(page, stranger) ?? ''), 20000);
  assert.equal(await page.$eval(`section[data-code="${stranger}"] h2`, (node) => node.textContent), 'other-box');

  // The dead card goes at a tap, without asking: it shows nothing any more.
  await page.click(`section[data-code="${old}"] button.remove-replaced`);
  await page.waitForFunction((c) => !document.querySelector(`section[data-code="${c}"]`), { timeout: 5000 }, old);
  assert.equal(dialogs, 0);
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector(`section[data-code="${renewed}"]`, { timeout: 15000 });
  assert.equal(await page.$eval(`section[data-code="${renewed}"] h2`, (node) => node.textContent), 'Desk PC');
  assert.equal(await page.$(`section[data-code="${old}"]`), null);

  // Removed from the phone and paired again later, a machine still finds its name.
  await page.click(`section[data-code="${renewed}"] .machine-actions button.danger`);
  await page.waitForFunction((c) => !document.querySelector(`section[data-code="${c}"]`), { timeout: 5000 }, renewed);
  await page.evaluate((c) => { location.hash = `#code=${c}`; }, renewed);
  await page.waitForFunction((c) => document.querySelector(`section[data-code="${c}"] h2`)?.textContent === 'Desk PC',
    { timeout: 15000 }, renewed);
  for (const code of [renewed, stranger]) await database('DELETE', `users/${code}`);
});

// What the monitor writes for real sessions, put in place as the monitor would (REST,
// under the shipped rules): a session waiting on its user, a renamed one with its folder,
// one that has just finished after 4 min 12 s.
test('sessions show their folder and a rename; a wait needs you, alerts once and goes when answered', { timeout: 120000 }, async () => {
  const code = newPairingCode();
  const site = await serveCompanion({ databaseURL });
  owned(() => site.close());
  const chromium = await launchBrowser();
  owned(() => chromium.close());
  await chromium.browser.defaultBrowserContext().overridePermissions(site.url.replace(/\/$/, ''), ['notifications']);
  const now = Date.now();
  const base = { cpu: 3.2, memory: 240, command: 'claude', timestamp: now };
  const documents = {
    101: { ...base, pid: 101, name: 'Claude #1', status: 'running', stateChangeTime: now - 2000, runningStartTime: now - 95000, runningSince: now - 95000, folder: 'api' },
    102: { ...base, pid: 102, name: 'Claude #2', status: 'idle', stateChangeTime: now - 60000, folder: 'web-shop', customName: 'checkout fix' },
    103: { ...base, pid: 103, name: 'Claude #3', status: 'done', stateChangeTime: now - 1000, runningStartTime: now - 253400, runningSince: now - 253400, folder: 'docs' },
  };
  const put = async (pathName, value, method = 'PUT') => {
    const response = await fetch(`${databaseURL}/users/${code}/${pathName}.json`, { method, body: JSON.stringify(value) });
    assert.equal(response.status, 200, `${method} ${pathName}: ${await response.text()}`);
  };
  await put('machine', { host: 'build-box', os: 'Debian 12', version: '1.0.0', lastSeen: now - 50000 });
  await put('instances', documents);

  const page = await phonePage(chromium.browser);
  await page.goto(`${site.url}#code=${code}`, { waitUntil: 'load' });
  await page.waitForSelector(`section[data-code="${code}"] li.instance[data-pid="103"]`, { timeout: 20000 });
  const rows = {};
  for (const pid of [101, 102, 103]) rows[pid] = await instanceRow(page, code, pid);
  assert.equal(rows[101].name, 'Claude #1 · api');
  assert.equal(rows[102].name, 'checkout fix · web-shop'); // the rename wins
  assert.match(rows[101].text, /Running for 1 min/);
  assert.match(rows[103].text, /Finished after 4 min 12 s/);
  // "seen" counts from the newest document, not the minute-old heartbeat.
  assert.match(await machineCardText(page, code), /Online · seen just now/);

  // The session stops at its permission prompt: the row says so, one alert.
  await put('instances/101', { ...documents[101], waitingFor: 'permission prompt', timestamp: Date.now() });
  await waitFor('"Needs you"', async () => (await instanceRow(page, code, 101))?.status === 'Needs you', 15000);
  assert.match((await instanceRow(page, code, 101)).text, /Needs you: permission prompt/);
  await waitFor('the alert', () => page.evaluate(() => window.__shown.some((n) => n.title === 'Claude #1 needs you')), 10000);
  const banner = await page.$eval('#banner', (node) => node.textContent);
  assert.match(banner, /Claude #1 needs you/);
  assert.match(banner, /permission prompt in api/);
  await page.screenshot({ path: path.join(shots, 'companion-needs-you-light.png') });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  await page.screenshot({ path: path.join(shots, 'companion-needs-you-dark.png') });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);

  // Written again while it waits: still one alert. Answered: the badge goes.
  await put('instances/101', { ...documents[101], waitingFor: 'permission prompt', timestamp: Date.now() });
  await sleep(1500);
  await put('instances/101', { ...documents[101], timestamp: Date.now() });
  await waitFor('"Running" again', async () => (await instanceRow(page, code, 101))?.status === 'Running', 15000);
  const alerts = await page.evaluate(() => window.__shown.filter((n) => n.title === 'Claude #1 needs you').length);
  assert.equal(alerts, 1);
  await fetch(`${databaseURL}/users/${code}.json`, { method: 'DELETE' });
});
