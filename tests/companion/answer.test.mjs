// A phone answers a permission prompt: the real companion in headless Chromium makes its
// key and asks under the code (the shipped rules, the loopback database), shows the key's
// fingerprint, and signs an answer that the program's own gate (phone_answer_check, built
// from the program's code) accepts; what a writer who knows only the code puts there is
// refused. The test stands in for the program's writes: the machine node, the waiting
// instance's document and the mark of the key it allowed.
//
// Runs through tests/support/with-firebase-server.sh; ctest gives it VANTREL_BINARY_DIR and
// VANTREL_PHONE_ANSWER_CHECK.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import path from 'node:path';
import { after, test } from 'node:test';

import { env, launchBrowser, newPairingCode, phonePage, screenshotFolder, serveCompanion, waitFor } from './browser-support.mjs';

const databaseURL = env('VANTREL_TEST_DATABASE_URL');
const check = env('VANTREL_PHONE_ANSWER_CHECK');
const cleanups = [];
after(async () => {
  for (const cleanUp of cleanups.reverse()) await cleanUp();
});

async function database(method, pathName, body) {
  const response = await fetch(`${databaseURL}/${pathName}.json`, {
    method, body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: response.status, body: await response.json().catch(() => undefined) };
}

const fingerprint = (key) => {
  const hex = crypto.createHash('sha256').update(Buffer.from(key, 'base64url')).digest().subarray(0, 4).toString('hex').toUpperCase();
  return `${hex.slice(0, 4)} ${hex.slice(4)}`;
};

// The program's verdict on `answer`, with `allowed` the keys allowed at the computer.
function verdict(request) {
  const lines = execFileSync(check, { input: JSON.stringify(request) }).toString().trim().split('\n');
  return lines.at(-1);
}

test('the real page enrols its key and signs an answer the program accepts; the code alone answers nothing',
  { timeout: 120000 }, async () => {
    const code = newPairingCode();
    const host = 'workstation-7';
    const pid = 4242;
    const promptAt = Date.now() - 5000;
    const toolUseId = 'toolu_01PhoneTest';
    const command = 'rm -rf build && npm test -- --runInBand <b>not markup</b>';
    assert.equal((await database('PUT', `users/${code}/machine`, { host, os: 'Debian 12', version: '0.1.0', lastSeen: Date.now() })).status, 200);
    assert.equal((await database('PUT', `users/${code}/instances/${pid}`, {
      pid, cpu: 0, memory: 120, status: 'idle', command: 'claude', name: 'Claude #1', timestamp: Date.now(),
      waitingFor: 'permission to use Bash', promptAt, promptId: toolUseId, promptTool: 'Bash', promptInput: command,
    })).status, 200);

    const site = await serveCompanion({ databaseURL });
    cleanups.push(() => site.close());
    const chromium = await launchBrowser();
    cleanups.push(() => chromium.close());
    const page = await phonePage(chromium.browser);
    await page.goto(`${site.url}#code=${code}`, { waitUntil: 'load' });
    const card = `section[data-code="${code}"]`;
    await page.waitForSelector(`${card} .request-answering`, { timeout: 20000 });
    // Not enrolled: the prompt is not offered.
    assert.equal(await page.$(`${card} .prompt`), null);

    await page.click(`${card} .request-answering`);
    const request = await waitFor('the key request', async () => (await database('GET', `users/${code}/keys/k0`)).body, 15000);
    assert.match(request.key, /^B[A-Za-z0-9_-]{86}$/);
    const shown = await waitFor('the fingerprint', () => page.evaluate((c) => document.querySelector(`${c} .key-state.wait`)?.textContent, card), 10000);
    assert.match(shown, /Waiting for the computer to allow this phone/);
    assert.ok(shown.includes(fingerprint(request.key)), shown);
    // The private half never left the browser: only the public point is in the database.
    assert.deepEqual(Object.keys(request).sort(), ['key', 'label', 'requestedAt']);

    // The user allows it at the computer, which marks the request.
    assert.equal((await database('PUT', `users/${code}/keys/k0`, { ...request, state: 'allowed', decidedAt: Date.now() })).status, 200);
    await page.waitForSelector(`${card} .prompt .allow-once`, { timeout: 10000 });
    const promptText = await page.evaluate((c) => document.querySelector(`${c} .prompt-input`).textContent, card);
    assert.equal(promptText, command, 'the command in full, as text');
    assert.equal(await page.$(`${card} .prompt-input b`), null);
    await page.screenshot({ path: path.join(screenshotFolder(), 'companion-answer-prompt.png') });

    await page.click(`${card} .prompt .allow-once`);
    const answer = await waitFor('the answer', async () => (await database('GET', `users/${code}/answers/k0`)).body, 15000);
    await page.waitForSelector(`${card} .prompt-state.sent`, { timeout: 10000 });

    const asked = { machine: host, pid, promptAt, toolUseId, now: Date.now() };
    assert.equal(verdict({ ...asked, allowed: [request.key], answer }), 'Accepted');
    const lines = execFileSync(check, { input: JSON.stringify({ ...asked, allowed: [request.key], answer }) }).toString();
    assert.ok(lines.includes(`taken: PID ${pid} allowed once from phone ${fingerprint(request.key).slice(0, 4)}`), lines);
    // The same answer on another machine, or after the user revoked the key, is nothing.
    assert.equal(verdict({ ...asked, machine: 'another-host', allowed: [request.key], answer }), 'BadSignature');
    assert.equal(verdict({ ...asked, allowed: [], answer }), 'KeyNotAllowed');

    // Whoever knows only the code: may write an answer of the right shape (the rules cannot
    // tell), with a key of its own or with the phone's key and a signature it made up, and
    // may even mark its own key allowed; none of it is taken.
    const forger = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
    const forgerKey = forger.publicKey.export({ format: 'jwk' });
    const forgerRaw = Buffer.concat([Buffer.from([4]), Buffer.from(forgerKey.x, 'base64url'), Buffer.from(forgerKey.y, 'base64url')]).toString('base64url');
    const forged = { pid, promptAt, toolUseId, choice: 'allow-once', at: Date.now() };
    const message = ['vantrel-answer/1', host, pid, promptAt, toolUseId, 'allow-once', forged.at].join('\n');
    const sig = crypto.sign('sha256', Buffer.from(message), { key: forger.privateKey, dsaEncoding: 'ieee-p1363' }).toString('base64url');
    assert.equal((await database('PUT', `users/${code}/keys/k1`, { key: forgerRaw, label: 'x', requestedAt: Date.now(), state: 'allowed' })).status, 200);
    for (const [written, expected] of [
      [{ ...forged, key: forgerRaw, sig }, 'KeyNotAllowed'],
      [{ ...forged, key: request.key, sig }, 'BadSignature'],
    ]) {
      assert.equal((await database('PUT', `users/${code}/answers/k1`, written)).status, 200);
      const stored = (await database('GET', `users/${code}/answers/k1`)).body;
      assert.equal(verdict({ ...asked, allowed: [request.key], answer: stored }), expected);
    }
  });
