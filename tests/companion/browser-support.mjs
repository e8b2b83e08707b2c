// What the browser tests of the web companion start, each stopped by its pid or handle:
// the real program (headless, with preferences of its own), real `claude` children,
// the built page on a loopback server, and Debian's Chromium driven over the DevTools
// protocol with a fresh profile.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import puppeteer from 'puppeteer-core';

import { startServer } from '../../companion/serve.mjs';

export const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run through ctest (tests/support/with-firebase-server.sh)`);
  return value;
};

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it returns something truthy; returns that, or throws after timeoutMs.
export async function waitFor(what, probe, timeoutMs, everyMs = 250) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what} (last: ${last})`);
    await sleep(everyMs);
  }
}

// A code of the program's format, from a secure source.
export function newPairingCode() {
  const letters = Array.from(crypto.randomBytes(3), (b) => String.fromCharCode(65 + (b % 26))).join('');
  const digits = String(crypto.randomInt(0, 1000)).padStart(3, '0');
  return `${letters}-${digits}-${crypto.randomBytes(4).toString('hex')}`;
}

export function temporaryFolder(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// The built program, headless, as a returning user with `code` stored.
export class Program {
  constructor(code, { heartbeatMs } = {}) {
    this.code = code;
    this.config = temporaryFolder('vantrel-config-');
    fs.mkdirSync(path.join(this.config, 'Vantrel'));
    fs.writeFileSync(path.join(this.config, 'Vantrel', 'vantrel-monitor.conf'),
      `[General]\npairingCode=${code}\nfirstLaunchDone=true\n`);
    const environment = { ...process.env, XDG_CONFIG_HOME: this.config, VANTREL_DATABASE_URL: env('VANTREL_TEST_DATABASE_URL') };
    for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'QT_QPA_PLATFORM']) delete environment[name];
    if (heartbeatMs) environment.VANTREL_HEARTBEAT_INTERVAL_MS = String(heartbeatMs);
    this.lines = [];
    this.process = spawn(path.join(env('VANTREL_BINARY_DIR'), 'vantrel-monitor'), [], {
      env: environment,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.exited = new Promise((resolve) => this.process.once('exit', resolve));
    readline.createInterface({ input: this.process.stdout }).on('line', (line) => this.lines.push(line));
    this.process.stderr.resume();
  }

  get pid() {
    return this.process.pid;
  }

  // The pids of the instances the program holds now, from its own lines: this machine
  // may run claude processes of its own besides the test's.
  instances() {
    const held = new Set();
    for (const line of this.lines) {
      const added = /^✅ New Claude process detected: PID (\d+)$/.exec(line);
      if (added) held.add(added[1]);
      const removed = /^❌ Process (\d+) removed$/.exec(line);
      if (removed) held.delete(removed[1]);
    }
    return held;
  }

  waitForLine(match, timeoutMs) {
    const test = typeof match === 'string' ? (line) => line === match : (line) => match.test(line);
    return waitFor(`the program to print ${match}`, () => this.lines.find(test), timeoutMs, 100);
  }

  async stop() {
    if (this.process.exitCode !== null || this.process.signalCode !== null) return;
    this.process.kill('SIGTERM');
    const ended = await Promise.race([this.exited.then(() => true), sleep(3000).then(() => false)]);
    if (!ended) {
      this.process.kill('SIGKILL');
      await this.exited;
    }
  }

  // Ends as by a crash: nothing is written on the way out.
  async crash() {
    if (this.process.exitCode !== null || this.process.signalCode !== null) return;
    this.process.kill('SIGKILL');
    await this.exited;
  }

  cleanUp() {
    fs.rmSync(this.config, { recursive: true, force: true });
  }
}

// Processes named `claude`: copies of the activity helper in a folder whose path holds
// neither "monitor" nor "tracker" (the process listing drops such lines).
export class ClaudeChildren {
  constructor() {
    this.folder = temporaryFolder('vantrel-claude-');
    this.program = path.join(this.folder, 'claude');
    fs.copyFileSync(env('VANTREL_ACTIVITY_CHILD'), this.program);
    fs.chmodSync(this.program, 0o755);
    this.children = [];
  }

  // e.g. start('idle', '6', 'busy', '14', 'idle', '600')
  start(...script) {
    const child = spawn(this.program, script, { stdio: 'ignore' });
    child.exited = new Promise((resolve) => child.once('exit', resolve));
    this.children.push(child);
    return child;
  }

  async stop(child) {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await child.exited;
    }
  }

  async stopAll() {
    for (const child of this.children) await this.stop(child);
    fs.rmSync(this.folder, { recursive: true, force: true });
  }
}

// The built page, with config.json answering the test's own settings.
export function serveCompanion(config) {
  return startServer({ root: path.join(env('VANTREL_BINARY_DIR'), 'companion'), config });
}

const CHROMIUM_FLAGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage',
];

// Chromium with a fresh profile (the test server speaks only the websocket transport, and
// a profile must not carry one run's state into the next). Returns { browser, close() }.
export async function launchBrowser(extraArgs = []) {
  const profile = temporaryFolder('vantrel-chromium-');
  const browser = await puppeteer.launch({
    executablePath: process.env.VANTREL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    userDataDir: profile,
    args: [...CHROMIUM_FLAGS, ...extraArgs],
    protocolTimeout: 60000,
  });
  return {
    browser,
    async close() {
      const pid = browser.process()?.pid;
      await browser.close().catch(() => {});
      if (pid) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Before any script of the page: records the notifications that were shown (through the
// service worker or the page), vibrations, permission requests and each time the "done"
// banner appears.
export const RECORDER = () => {
  window.__shown = [];
  window.__vibrations = 0;
  window.__permissionRequests = 0;
  window.__bannerShows = 0;
  window.__banners = []; // the text of each appearance
  if (window.ServiceWorkerRegistration) {
    const show = ServiceWorkerRegistration.prototype.showNotification;
    ServiceWorkerRegistration.prototype.showNotification = function recorded(title, options) {
      return show.call(this, title, options).then((result) => {
        window.__shown.push({ title, body: options?.body, tag: options?.tag, via: 'worker' });
        return result;
      });
    };
  }
  if (window.Notification) {
    const Original = window.Notification;
    const request = Original.requestPermission.bind(Original);
    const Recorded = class extends Original {
      constructor(title, options) {
        super(title, options);
        window.__shown.push({ title, body: options?.body, tag: options?.tag, via: 'page' });
      }

      static requestPermission(...args) {
        window.__permissionRequests += 1;
        return request(...args);
      }
    };
    Object.defineProperty(Recorded, 'permission', { get: () => Original.permission });
    window.Notification = Recorded;
  }
  if (navigator.vibrate) {
    const vibrate = navigator.vibrate.bind(navigator);
    navigator.vibrate = (pattern) => {
      window.__vibrations += 1;
      return vibrate(pattern);
    };
  }
  document.addEventListener('DOMContentLoaded', () => {
    const banner = document.getElementById('banner');
    if (!banner) return;
    let shown = !banner.hidden;
    new MutationObserver(() => {
      if (!banner.hidden && !shown) {
        window.__bannerShows += 1;
        window.__banners.push(banner.textContent);
      }
      shown = !banner.hidden;
    }).observe(banner, { attributes: true, attributeFilter: ['hidden'], childList: true });
  });
};

// A new phone-sized page with the recorder installed.
export async function phonePage(browser, { dark = false } = {}) {
  const page = await browser.newPage();
  await page.setViewport({ width: 390, height: 844, deviceScaleFactor: 1, isMobile: true, hasTouch: true });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: dark ? 'dark' : 'light' }]);
  await page.evaluateOnNewDocument(RECORDER);
  page.on('pageerror', (error) => console.log(`[page error] ${error.message}`));
  return page;
}

export function screenshotFolder() {
  const folder = path.join(env('VANTREL_BINARY_DIR'), 'screenshots');
  fs.mkdirSync(folder, { recursive: true });
  return folder;
}

// The text of an instance's row on the page, or null when it is not listed.
export function instanceRow(page, code, pid) {
  return page.evaluate((c, p) => {
    const row = document.querySelector(`section[data-code="${c}"] li.instance[data-pid="${p}"]`);
    if (!row) return null;
    return {
      name: row.querySelector('.instance-name')?.textContent,
      status: row.querySelector('.status')?.textContent,
      text: row.textContent,
    };
  }, code, String(pid));
}

export function machineCardText(page, code) {
  return page.evaluate((c) => document.querySelector(`section[data-code="${c}"]`)?.textContent ?? null, code);
}
