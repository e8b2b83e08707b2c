// Smoke test of the harness itself: the real claude CLI, driven through claude-session.sh against
// messages-api.mjs, reports idle and busy in its session file as the scripted phases go by.
// Run: node --test tests/claude/cli-harness.test.mjs

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

const here = dirname(fileURLToPath(import.meta.url));
const driver = join(here, 'claude-session.sh');
const socket = `vtl-test-${process.pid}`;
const name = 'smoke';

let api;
let home;
let pid;

const run = (...args) => execFileSync(driver, args, { encoding: 'utf8', timeout: 120_000 }).trim();
const sessionPath = () => join(home, '.claude', 'sessions', `${pid}.json`);

function readStatus() {
  try {
    return JSON.parse(readFileSync(sessionPath(), 'utf8')).status;
  } catch {
    return undefined; // not there yet, or caught mid-write
  }
}

async function waitForStatus(status, seconds) {
  const deadline = Date.now() + seconds * 1000;
  let last;
  while (Date.now() < deadline) {
    last = readStatus();
    if (last === status) return;
    await sleep(200);
  }
  assert.fail(`status stayed ${last} instead of ${status} for ${seconds} s; screen:\n` +
    run('screen', '--socket', socket, '--name', name));
}

before(async () => {
  api = spawn(process.execPath, [join(here, 'messages-api.mjs')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    api.stdout.on('data', (d) => {
      out += d;
      const m = /^listening (\d+)$/m.exec(out);
      if (m) resolve(Number(m[1]));
    });
    api.on('exit', (code) => reject(new Error(`messages-api exited with ${code}`)));
  });
  home = mkdtempSync('/tmp/vtl-claude.');
  const started = run('start', '--socket', socket, '--name', name, '--home', home,
    '--workdir', join(home, 'work'), '--api-url', `http://127.0.0.1:${port}`, '--timeout', '90');
  const m = /^pid (\d+)$/.exec(started);
  assert.ok(m, `unexpected start output: ${started}`);
  pid = Number(m[1]);
});

after(() => {
  if (pid) {
    try { run('stop', '--socket', socket); } catch { /* reported by the test below if it matters */ }
    try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  if (api) api.kill('SIGTERM');
  if (home) rmSync(home, { recursive: true, force: true });
});

test('the started process is the claude CLI', () => {
  const argv = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
  assert.equal(argv[0], 'claude');
  assert.equal(readFileSync(`/proc/${pid}/comm`, 'utf8').trim(), 'claude');
});

test('the session file goes idle -> busy -> idle for each phase', async (t) => {
  await waitForStatus('idle', 30);
  const cases = [
    { prompt: '@sleep 6', why: 'a Bash tool runs, then the final answer' },
    { prompt: '@stream 5', why: 'the answer streams' },
  ];
  for (const c of cases) {
    await t.test(c.prompt, async () => {
      run('prompt', '--socket', socket, '--name', name, '--text', c.prompt);
      await waitForStatus('busy', 20);
      await waitForStatus('idle', 60);
    });
  }
});

test('stop ends the CLI and it removes its session file', async () => {
  const file = sessionPath();
  const out = run('stop', '--socket', socket);
  assert.match(out, new RegExp(`^stopped.*\\b${pid}\\b`));
  const deadline = Date.now() + 15_000;
  while (Date.now() < deadline && (existsSync(`/proc/${pid}`) || existsSync(file))) await sleep(200);
  assert.equal(existsSync(`/proc/${pid}`), false, 'claude process still there');
  assert.equal(existsSync(file), false, 'session file left behind');
  pid = undefined;
});
