// The web companion: pairs with one or more machines by their codes and shows, live, the
// Claude instances each one's Vantrel Monitor mirrors to the Realtime Database.
import morphdom from 'morphdom';
import { initializeApp } from 'firebase/app';
import { getDatabase, onValue, ref, remove, runTransaction, set } from 'firebase/database';

import { checkTypedCode, codeFromFragment, codeFromScan, isWellFormedCode, normaliseCode, CODE_EXAMPLE } from './code.js';
import {
  CODE_REPLACED_TEXT, CODE_UNKNOWN_TEXT, codeState, formatAgo, formatRunTime, instanceRows, isMachineOffline, lastHeard,
  machineStoppedAt, machineWrote, newlyDone, newlyWaiting, stoppedText,
} from './format.js';
import { base64UrlToBytes, bytesToBase64Url, chooseSlot, isVapidPublicKey, pushRef, subscriptionRecord } from './push.js';
import { chooseKeySlot, keyState, loadSlots, phoneKey, saveSlot, signedAnswer } from './answer.js';
import { startScanning } from './scanner.js';
import * as store from './store.js';

const DEFAULT_OFFLINE_AFTER_MS = 2 * 60 * 1000;
const REFRESH_MS = 5000;
const CONNECT_GRACE_MS = 8000;
const WORKER_WAIT_MS = 15000;
// How long the browser's push service may take to hand out a subscription. Chrome's and
// Firefox's wait for ever when it cannot be reached (a blocked network, a VPN).
const DEFAULT_PUSH_WAIT_MS = 20000;

const page = {
  config: null,
  database: null,
  connected: null, // null: not yet known; then the SDK's .info/connected
  machines: [], // { code, label, host, value, live, savedAt, error, unsubscribe, previous }
  announced: store.loadAnnounced(),
  view: 'list', // 'list' | 'pair'
  pairMessage: null, // { kind: 'error' | 'info', text }
  scanner: null,
  editing: null, // code whose label is being edited
  selected: null, // code of the machine a tapped notice opened
  // Alerts while the page is closed: on/slots as stored; subscription: what the database
  // keeps of this browser's push subscription while on; busy: turning on or off.
  push: { ...store.loadPush(), subscription: null, busy: false, note: null },
  // Answering prompts: this phone's key once made or asked for ({ publicKey, fingerprint,
  // privateKey }), its slot under each code, the answers given ("<code>/<pid>" -> { at, state, choice }).
  key: null,
  keySlots: loadSlots(),
  keyNote: {}, // code -> a problem to show beside the request
  answers: {},
};

// ---------------------------------------------------------------- small DOM helpers

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (key in node && typeof value !== 'string') node[key] = value;
    else node.setAttribute(key, value === true ? '' : value);
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

const $ = (selector) => document.querySelector(selector);

// ---------------------------------------------------------------- configuration

async function loadConfig() {
  try {
    const response = await fetch('config.json', { cache: 'no-store' });
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    const config = await response.json();
    const vapidPublicKey = typeof config.vapidPublicKey === 'string' ? config.vapidPublicKey.trim() : '';
    return {
      databaseURL: typeof config.databaseURL === 'string' ? config.databaseURL.trim() : '',
      vapidPublicKey: isVapidPublicKey(vapidPublicKey) ? vapidPublicKey : '',
      offlineAfterMs: Number.isFinite(config.offlineAfterMs) && config.offlineAfterMs > 0
        ? config.offlineAfterMs : DEFAULT_OFFLINE_AFTER_MS,
      pushWaitMs: Number.isFinite(config.pushWaitMs) && config.pushWaitMs > 0 ? config.pushWaitMs : DEFAULT_PUSH_WAIT_MS,
    };
  } catch {
    return {
      databaseURL: '', vapidPublicKey: '', offlineAfterMs: DEFAULT_OFFLINE_AFTER_MS, pushWaitMs: DEFAULT_PUSH_WAIT_MS, unreadable: true,
    };
  }
}

// A database outside Firebase's own hosts (an emulator, a test server) names its
// namespace in the query, as the SDK requires.
function sdkDatabaseUrl(text) {
  const url = new URL(text);
  const hosted = /\.(firebaseio\.com|firebasedatabase\.app)$/.test(url.hostname);
  if (!hosted && !url.searchParams.has('ns')) url.searchParams.set('ns', 'vantrel');
  return url.toString();
}

// ---------------------------------------------------------------- machines

function defaultLabel(index) {
  return `Machine ${index + 1}`;
}

function machineLabel(machine, index) {
  if (machine.label) return machine.label;
  const host = machine.value?.machine?.host;
  return typeof host === 'string' && host ? host : defaultLabel(index);
}

function persistMachines() {
  store.saveMachines(page.machines);
}

// The machine's name as it writes it. A machine paired again under a new code (the old
// one replaced) takes the label it had here, unless another paired machine that is
// still in use has the same name (two computers both called "debian").
function learnHost(machine, value) {
  const host = value?.machine?.host;
  if (typeof host !== 'string' || !host || host === machine.host) return;
  machine.host = host;
  const kept = store.loadLabels()[host];
  const taken = page.machines.some((other) => other !== machine && other.host === host
    && (!other.live || codeState(other.value, other.seen) === 'used'));
  if (!machine.label && kept && !taken) machine.label = kept;
  else if (machine.label) store.saveLabel(host, machine.label);
  persistMachines();
}

function subscribe(machine) {
  if (!page.database || machine.unsubscribe) return;
  machine.refReady ??= pushRef(machine.code).then((value) => { machine.ref = value; return value; }, () => null);
  machine.unsubscribe = onValue(ref(page.database, `users/${machine.code}`), (snapshot) => {
    const value = snapshot.val();
    const previous = machine.live ? machine.value?.instances : null;
    machine.value = value;
    machine.live = true;
    machine.error = null;
    machine.savedAt = Date.now();
    store.saveLastState(machine.code, value, machine.savedAt);
    learnHost(machine, value);
    // Remembered, so that the branch's later removal reads as a replaced code.
    if (machineWrote(value) && !machine.seen) {
      machine.seen = true;
      persistMachines();
    }
    // A replaced code's slot goes with it; any other code holds this browser's subscription.
    if (codeState(value, machine.seen) === 'replaced') dropSlot(machine.code);
    else keepSlot(machine);
    announceDone(machine, previous, value?.instances);
    announceWaits(machine, previous, value?.instances);
    render();
  }, (error) => {
    machine.unsubscribe = null;
    machine.error = /permission/i.test(String(error?.message ?? error))
      ? 'The database refused this code.' : 'The database could not be read.';
    render();
  });
}

function addMachine(code) {
  const normalised = normaliseCode(code);
  if (!isWellFormedCode(normalised)) {
    page.pairMessage = {
      kind: 'error',
      text: `That is not a pairing code. A code looks like ${CODE_EXAMPLE}: three letters, three digits, eight hex digits.`,
    };
    page.view = 'pair';
    render();
    return false;
  }
  if (page.machines.some((m) => m.code === normalised)) {
    page.pairMessage = { kind: 'info', text: 'That machine is already paired.' };
    page.view = 'list';
    stopScanner();
    render();
    setTimeout(() => {
      if (page.pairMessage?.kind === 'info') page.pairMessage = null;
      render();
    }, 6000);
    return true;
  }
  const machine = { code: normalised, label: '', host: '', seen: false, value: null, live: false, savedAt: null, error: null };
  page.machines.push(machine);
  persistMachines();
  subscribe(machine);
  page.pairMessage = null;
  page.view = 'list';
  stopScanner();
  render();
  return true;
}

// confirm: false for a replaced code's card, which shows nothing any more.
function removeMachine(code, confirm = true) {
  const machine = page.machines.find((m) => m.code === code);
  if (!machine) return;
  if (confirm && !window.confirm(`Remove “${machineLabel(machine, page.machines.indexOf(machine))}” from this phone?`)) return;
  dropSlot(code);
  machine.unsubscribe?.();
  page.machines = page.machines.filter((m) => m !== machine);
  store.forgetMachine(code);
  persistMachines();
  render(true);
}

function renameMachine(code, label) {
  const machine = page.machines.find((m) => m.code === code);
  if (!machine) return;
  machine.label = label.trim().slice(0, 60);
  if (machine.host) store.saveLabel(machine.host, machine.label);
  page.editing = null;
  persistMachines();
  render(true);
}

// ---------------------------------------------------------------- "done"

function announceDone(machine, previous, current) {
  const found = newlyDone(previous, current, new Set(
    [...page.announced].filter((t) => t.startsWith(`${machine.code}/`)).map((t) => t.slice(machine.code.length + 1)),
  ));
  if (!found.length) return;
  const label = machineLabel(machine, page.machines.indexOf(machine));
  for (const { key, task, doc } of found) {
    page.announced.add(`${machine.code}/${task}`);
    const name = docName(doc);
    const ran = Number.isFinite(doc.runningSince) && Number.isFinite(doc.stateChangeTime)
      && doc.stateChangeTime >= doc.runningSince ? ` after ${formatRunTime(doc.stateChangeTime - doc.runningSince)}` : '';
    const where = typeof doc.folder === 'string' && doc.folder ? ` in ${doc.folder}` : '';
    showBanner(`${name} is done`, `finished${ran}${where} on ${label}`);
    notify(`${name} is done`, `Finished${ran}${where} on ${label}`, machine, Number.isFinite(doc.pid) ? doc.pid : key);
  }
  store.saveAnnounced(page.announced);
  if (navigator.vibrate) navigator.vibrate([180, 90, 180]);
}

function docName(doc) {
  for (const name of [doc.customName, doc.name]) if (typeof name === 'string' && name) return name;
  return `PID ${doc.pid}`;
}

// One alert when a session starts waiting on its user (a permission prompt).
function announceWaits(machine, previous, current) {
  const found = newlyWaiting(previous, current);
  if (!found.length) return;
  const label = machineLabel(machine, page.machines.indexOf(machine));
  for (const { key, doc } of found) {
    const where = typeof doc.folder === 'string' && doc.folder ? ` in ${doc.folder}` : '';
    showBanner(`${docName(doc)} needs you`, `${doc.waitingFor}${where} on ${label}`, '!');
    notify(`${docName(doc)} needs you`, `${doc.waitingFor}${where} on ${label}`, machine, Number.isFinite(doc.pid) ? doc.pid : key);
  }
  if (navigator.vibrate) navigator.vibrate([180, 90, 180]);
}

function showBanner(title, detail, icon = '✓') {
  const banner = $('#banner');
  banner.replaceChildren(
    el('span', { class: 'banner-icon', 'aria-hidden': 'true' }, icon),
    el('span', { class: 'banner-text' }, el('strong', {}, title), ' ', detail),
    el('button', { class: 'banner-close', type: 'button', 'aria-label': 'Dismiss', onclick: () => { banner.hidden = true; } }, '×'),
  );
  banner.classList.toggle('needs-you', icon === '!');
  banner.hidden = false;
}

// The tag is the one the program's push for the instance carries: a notice from the
// page and one from the push replace each other instead of piling up.
async function notify(title, body, machine, pid) {
  if (!('Notification' in window) || Notification.permission !== 'granted') return;
  const machineRef = machine.ref ?? await machine.refReady;
  const tag = machineRef ? `vantrel-${machineRef}-${pid}` : `${machine.code}/${pid}`;
  const options = {
    body, tag, renotify: true, icon: 'icons/icon-192.png', badge: 'icons/icon-192.png', data: { ref: machineRef },
  };
  try {
    // Phones show notifications only through the service worker.
    const registration = await navigator.serviceWorker?.getRegistration();
    if (registration) {
      await registration.showNotification(title, options);
      return;
    }
  } catch {
    // fall through to the page's own notification
  }
  try {
    new Notification(title, options); // eslint-disable-line no-new
  } catch {
    // no way to notify here; the banner remains
  }
}

async function askForNotifications() {
  if (!('Notification' in window)) return;
  await Notification.requestPermission();
  render();
}

// ---------------------------------------------------------------- scanning

async function startScanner() {
  stopScanner();
  const video = $('#scan-video');
  if (!video) return;
  page.pairMessage = { kind: 'info', text: 'Point the camera at the QR code in the pairing window.' };
  renderPairMessage();
  try {
    page.scanner = await startScanning(video, (text) => {
      const code = codeFromScan(text);
      if (!code) {
        page.pairMessage = { kind: 'error', text: 'That QR code is not a Vantrel pairing code.' };
        renderPairMessage();
        return false;
      }
      page.scanner = null;
      addMachine(code);
      return true;
    });
    $('#scan-area')?.classList.add('scanning');
  } catch (error) {
    page.pairMessage = { kind: 'error', text: `The camera is not available: ${error.message || error}` };
    renderPairMessage();
  }
}

function stopScanner() {
  page.scanner?.stop();
  page.scanner = null;
}

// ---------------------------------------------------------------- rendering

function connectionState() {
  if (!page.database) return { kind: 'off', text: 'Not configured' };
  if (page.connected === true) return { kind: 'live', text: 'Live' };
  if (page.connected === null) return { kind: 'wait', text: 'Connecting…' };
  return { kind: 'off', text: 'Offline' };
}

function renderHeader() {
  const state = connectionState();
  const connection = $('#connection');
  connection.className = `connection ${state.kind}`;
  connection.textContent = state.text;

  const alerts = $('#alerts');
  if (!('Notification' in window)) {
    alerts.hidden = true;
  } else {
    alerts.hidden = false;
    const permission = Notification.permission;
    if (permission !== 'denied' && canPush()) {
      // The switch of alerts while the page is closed.
      const on = page.push.on && permission === 'granted';
      alerts.textContent = page.push.busy ? (on ? 'Turning off…' : 'Turning on…') : on ? 'Turn off alerts' : 'Turn on alerts';
      alerts.className = `small alerts ${on ? 'granted' : 'default'}`;
      alerts.disabled = page.push.busy;
    } else {
      // Notices while the page is open only.
      alerts.textContent = permission === 'granted' ? 'Alerts on' : permission === 'denied' ? 'Alerts blocked' : 'Turn on alerts';
      alerts.className = `small alerts ${permission}`;
      alerts.disabled = permission !== 'default';
    }
  }
}

// ---------------------------------------------------------------- alerts while the page is closed

// The site has a push key, the browser takes pushes and a database is there to keep them.
function canPush() {
  return Boolean(page.config?.vapidPublicKey && page.database && pushSupported());
}

function pushSupported() {
  return 'serviceWorker' in navigator && 'PushManager' in window && 'Notification' in window;
}

function savePush() {
  store.savePush(page.push);
}

function onAlertsClick() {
  if (page.push.busy) return;
  if (!canPush() || Notification.permission === 'denied') {
    askForNotifications();
  } else if (page.push.on && Notification.permission === 'granted') {
    turnOffAlerts();
  } else {
    turnOnAlerts();
  }
}

// The promise's outcome, or `message` as an error once `ms` have passed without one.
function withDeadline(promise, ms, message) {
  let timer;
  const late = new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error(message)), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

function pushServiceSilent() {
  const seconds = Math.round(page.config.pushWaitMs / 1000);
  return `the browser's push service did not answer within ${seconds} s. Check that this device is online `
    + 'and that no VPN, firewall, ad blocker or data saver blocks the browser\'s push service, then try again';
}

// This browser's subscription under the deployment's key, made if there is none.
async function browserSubscription(create) {
  // A worker that cannot start (a site without https, say) would leave this waiting for ever.
  const registration = await withDeadline(navigator.serviceWorker.ready, WORKER_WAIT_MS,
    'the page\'s service worker did not start');
  const key = base64UrlToBytes(page.config.vapidPublicKey);
  let subscription = await withDeadline(registration.pushManager.getSubscription(), page.config.pushWaitMs,
    pushServiceSilent());
  const held = subscription?.options?.applicationServerKey;
  if (subscription && held && bytesToBase64Url(held) !== page.config.vapidPublicKey) {
    // Made for another key (the site's key was made anew): the program could not use it.
    await subscription.unsubscribe().catch(() => {});
    subscription = null;
  }
  if (!subscription && create) {
    // A subscription that arrives after the deadline stays with the browser, and the next
    // Turn on alerts finds it at once.
    subscription = await withDeadline(
      registration.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: key }),
      page.config.pushWaitMs, pushServiceSilent());
  }
  return subscription;
}

async function turnOnAlerts() {
  page.push.busy = true;
  page.push.note = null;
  render();
  try {
    const permission = await Notification.requestPermission();
    if (permission !== 'granted') {
      page.push.note = permission === 'denied'
        ? { kind: 'error', text: 'Alerts are blocked for this site in the browser\'s settings.' } : null;
      return;
    }
    const subscription = await browserSubscription(true);
    const record = subscriptionRecord(subscription.toJSON(), Date.now());
    if (!record) throw new Error('the browser gave a subscription of an unknown form');
    page.push.subscription = record;
    page.push.on = true;
    savePush();
    for (const machine of page.machines) machine.pushKept = false;
    // The slots are written once the database answers, which the SDK waits for on its own:
    // the switch does not wait longer than the push service may.
    const kept = await withDeadline(Promise.all(page.machines.map((machine) => keepSlot(machine))).then(() => true),
      page.config.pushWaitMs, 'late').catch(() => false);
    if (!kept) {
      page.push.note = {
        kind: 'info',
        text: 'Alerts are on. The database has not answered yet: they reach this phone once it has this phone\'s address.',
      };
    }
  } catch (error) {
    page.push.note = { kind: 'error', text: `Alerts could not be turned on: ${error?.message || error}.` };
  } finally {
    page.push.busy = false;
    render();
  }
}

async function turnOffAlerts() {
  page.push.busy = true;
  page.push.note = null;
  render();
  try {
    // Off first, so that a slot being written meanwhile sees it and takes itself back.
    page.push.on = false;
    savePush();
    await Promise.all(Object.keys(page.push.slots).map((code) => dropSlot(code)));
    page.push.subscription = null;
    const subscription = await browserSubscription(false);
    await subscription?.unsubscribe();
  } catch (error) {
    page.push.note = { kind: 'error', text: `Alerts could not be turned off: ${error?.message || error}` };
  } finally {
    page.push.busy = false;
    render();
  }
}

// This browser's endpoints: its subscription now, and the one last written (if renewed since).
function ownEndpoints() {
  return [...new Set([page.push.subscription?.endpoint, page.push.endpoint].filter(Boolean))];
}

// Keeps this browser's subscription in its slot under a machine's code, once per page
// load and machine (the browser may have renewed it since).
async function keepSlot(machine) {
  const record = page.push.subscription;
  if (!page.push.on || !record || !page.database || machine.pushKept) return;
  if (machine.live && codeState(machine.value, machine.seen) === 'replaced') return;
  machine.pushKept = true;
  const { code } = machine;
  const endpoints = ownEndpoints();
  // Removed, or alerts turned off, while this was under way.
  const unwanted = () => !page.push.on || !page.machines.includes(machine);
  try {
    let slot = null;
    // The choice and the write in one transaction: another phone choosing at the same
    // moment, or the program dropping a gone subscription, makes it choose again.
    const result = await runTransaction(ref(page.database, `users/${code}/push`), (slots) => {
      if (unwanted()) return undefined;
      slot = chooseSlot(slots, page.push.slots[code], endpoints);
      return { ...(slots ?? {}), [slot]: { ...record, createdAt: Date.now() } };
    }, { applyLocally: false });
    if (!result.committed) return;
    if (unwanted()) {
      await removeOwnSlot(code, slot, [record.endpoint]);
      return;
    }
    page.push.slots[code] = slot;
    page.push.endpoint = record.endpoint;
    savePush();
  } catch {
    machine.pushKept = false; // tried again with the machine's next change
  }
}

// Removes a slot while it holds one of these endpoints: another phone that took it since
// keeps it. With none known (alerts turned on before endpoints were remembered) it goes.
async function removeOwnSlot(code, slot, endpoints) {
  const slotRef = ref(page.database, `users/${code}/push/${slot}`);
  if (endpoints.length === 0) {
    await remove(slotRef);
    return;
  }
  // An empty slot is written empty rather than left alone, so that the server, not a
  // local copy that may be stale, says what the slot holds.
  await runTransaction(slotRef, (held) => (held === null || endpoints.includes(held?.endpoint) ? null : held),
    { applyLocally: false });
}

async function dropSlot(code) {
  const slot = page.push.slots[code];
  if (!slot) return;
  const endpoints = ownEndpoints();
  delete page.push.slots[code];
  savePush();
  try {
    await removeOwnSlot(code, slot, endpoints);
  } catch {
    // refused or offline: the program drops it once its push service says it is gone
  }
}

// At load: alerts that were on are kept on, with the subscription the browser holds now.
// Only a withdrawn permission or a site without a push key ends them; anything else (a
// worker slow to start, a push service out of reach) is tried again at the next load,
// the slots left as they are.
async function resumeAlerts() {
  if (!page.push.on) return;
  const keyless = !page.config.unreadable && !page.config.vapidPublicKey;
  if (keyless || ('Notification' in window && Notification.permission !== 'granted')) {
    // Nothing can arrive any more.
    page.push.on = false;
    savePush();
    await Promise.all(Object.keys(page.push.slots).map((code) => dropSlot(code)));
    render();
    return;
  }
  try {
    if (!canPush()) {
      throw new Error(page.config.unreadable ? 'the site\'s settings could not be read'
        : page.database ? 'this browser takes no pushes here' : 'no database is set up');
    }
    const record = subscriptionRecord((await browserSubscription(true)).toJSON(), Date.now());
    if (!record) throw new Error('unknown subscription');
    page.push.subscription = record;
    for (const machine of page.machines) if (machine.live) keepSlot(machine);
  } catch (error) {
    page.push.note = {
      kind: 'error',
      text: `Alerts could not be renewed: ${error?.message || error}. This page tries again when it next opens.`,
    };
  }
  render();
}

function alertsNote() {
  if (!('Notification' in window) || !page.database) return null;
  const lines = [];
  if (page.push.note) lines.push(el('p', { class: `message ${page.push.note.kind}`, role: 'alert' }, page.push.note.text));
  if (!page.config.vapidPublicKey) {
    lines.push(el('p', {}, 'Alerts while this page is closed are not set up for this site.'));
  } else if (!pushSupported()) {
    lines.push(el('p', {}, 'This browser cannot take alerts while the page is closed. On iPhone and iPad, add this page to the Home Screen (Share → Add to Home Screen, iOS 16.4 or later) and open it from there.'));
  } else if (page.push.on && Notification.permission === 'granted') {
    lines.push(el('p', {}, 'Alerts on: this phone is told when a task finishes or needs you, also while this page is closed.'));
  } else {
    lines.push(el('p', {}, 'Turn on alerts to hear when a task finishes or needs you, also while this page is closed. On iPhone and iPad this works once the page is on the Home Screen (iOS 16.4 or later).'));
  }
  return el('div', { id: 'alerts-note', class: 'alerts-note' }, lines);
}

// A tapped notice opens the page at its machine (?machine=<ref>).
async function showMachine(machineRef) {
  if (!/^[0-9a-f]{12}$/.test(machineRef ?? '')) return;
  for (const machine of page.machines) {
    if ((machine.ref ?? await (machine.refReady ??= pushRef(machine.code).then((value) => { machine.ref = value; return value; }))) !== machineRef) continue;
    stopScanner();
    page.view = 'list';
    page.selected = machine.code;
    render(true);
    document.getElementById(`machine-${machine.code}`)?.scrollIntoView({ block: 'start' });
    return;
  }
}

function pairView() {
  const typed = el('input', {
    id: 'code-input',
    type: 'text',
    inputmode: 'text',
    autocomplete: 'off',
    autocapitalize: 'off',
    spellcheck: 'false',
    placeholder: CODE_EXAMPLE,
    maxlength: '24',
    'aria-describedby': 'code-hint',
  });
  const hint = el('p', { id: 'code-hint', class: 'hint', 'aria-live': 'polite' }, `Format: ${CODE_EXAMPLE}`);
  const submit = el('button', { id: 'pair-button', type: 'submit', class: 'primary' }, 'Pair');
  typed.addEventListener('input', () => {
    const check = checkTypedCode(typed.value);
    hint.textContent = check.message;
    hint.className = `hint ${check.state}`;
    typed.classList.toggle('invalid', check.state === 'invalid');
  });
  const form = el('form', {
    id: 'pair-form',
    class: 'card pair',
    autocomplete: 'off',
    onsubmit: (event) => {
      event.preventDefault();
      addMachine(typed.value);
    },
  },
  el('h2', {}, 'Pair a machine'),
  el('p', { class: 'muted' }, 'On the computer, open the Vantrel menu → Settings → Show Pairing Code. Type the code, or scan its QR code.'),
  el('label', { for: 'code-input' }, 'Pairing code'),
  el('div', { class: 'row' }, typed, submit),
  hint,
  el('div', { id: 'pair-message' }),
  el('div', { id: 'scan-area', class: 'scan' },
    el('video', { id: 'scan-video', muted: true, playsinline: true, 'aria-label': 'Camera' }),
    el('button', { id: 'scan-button', type: 'button', onclick: startScanner }, 'Scan QR code')),
  page.machines.length
    ? el('button', { type: 'button', class: 'link', onclick: () => { stopScanner(); page.view = 'list'; page.pairMessage = null; render(); } }, 'Back to the list')
    : null);
  return form;
}

function renderPairMessage() {
  const box = $('#pair-message');
  if (!box) return;
  box.replaceChildren(page.pairMessage
    ? el('p', { class: `message ${page.pairMessage.kind}`, role: page.pairMessage.kind === 'error' ? 'alert' : 'status' }, page.pairMessage.text)
    : '');
}

// stale: the last state seen, not the present one, so no running clock.
// Allow once / Deny for a prompt, with what it would run shown in full (as text, never markup).
function promptControls(machine, row) {
  const given = page.answers[`${machine.code}/${row.pid}`];
  const answered = given && given.at === row.prompt.at ? given : null;
  let state = null;
  if (answered?.state === 'sending') state = 'Sending…';
  else if (answered?.state === 'sent') state = `${answered.choice === 'allow-once' ? 'Allowed once' : 'Denied'} from this phone · waiting for the computer`;
  else if (answered?.state === 'error') state = answered.error;
  return el('div', { id: `prompt-${machine.code}-${row.key}`, class: 'prompt' },
    el('p', { class: 'prompt-tool' }, `${row.prompt.tool} asks to run:`),
    el('code', { class: 'prompt-input' }, row.prompt.input || '(nothing shown)'),
    el('div', { class: 'prompt-actions' },
      el('button', { type: 'button', class: 'primary small allow-once', disabled: answered && answered.state !== 'error',
        onclick: () => sendAnswer(machine, row, 'allow-once') }, 'Allow once'),
      el('button', { type: 'button', class: 'small danger deny', disabled: answered && answered.state !== 'error',
        onclick: () => sendAnswer(machine, row, 'deny') }, 'Deny')),
    state ? el('p', { class: `prompt-state ${answered.state}`, role: 'status' }, state) : null);
}

async function sendAnswer(machine, row, choice) {
  const id = `${machine.code}/${row.pid}`;
  const slot = page.keySlots[machine.code];
  const host = machine.value?.machine?.host;
  page.answers[id] = { at: row.prompt.at, state: 'sending', choice };
  render();
  try {
    if (!page.key || !slot || typeof host !== 'string') throw new Error('This phone cannot answer here yet.');
    const answer = await signedAnswer(page.key, {
      machine: host, pid: row.pid, promptAt: row.prompt.at, toolUseId: row.prompt.id, choice,
    });
    await set(ref(page.database, `users/${machine.code}/answers/${slot}`), answer);
    page.answers[id] = { at: row.prompt.at, state: 'sent', choice };
  } catch (error) {
    page.answers[id] = { at: row.prompt.at, state: 'error', choice, error: error?.message?.startsWith('This phone')
      ? error.message : 'The answer could not be sent.' };
  }
  render();
}

// Asks the computer to let this phone answer its prompts: the key's public half goes under
// the code; the user allows it at the computer, comparing the fingerprint.
async function requestAnswering(machine) {
  try {
    page.key = await phoneKey();
    const slot = chooseKeySlot(machine.value?.keys, page.key.publicKey);
    if (!slot) throw new Error('This machine has no room for another phone.');
    await set(ref(page.database, `users/${machine.code}/keys/${slot}`), {
      key: page.key.publicKey, label: phoneLabel(), requestedAt: Date.now(),
    });
    page.keySlots[machine.code] = slot;
    saveSlot(machine.code, slot);
    delete page.keyNote[machine.code];
  } catch (error) {
    page.keyNote[machine.code] = error?.message?.startsWith('This machine') ? error.message
      : 'This phone could not ask: its browser keeps no keys, or the database refused.';
  }
  render();
}

function phoneLabel() {
  const agent = navigator.userAgent;
  if (/iPhone/.test(agent)) return 'iPhone';
  if (/iPad/.test(agent)) return 'iPad';
  if (/Android/.test(agent)) return 'Android phone';
  return 'Browser';
}

// The state of this phone's request under the machine's code.
function answeringState(machine) {
  const slot = page.keySlots[machine.code];
  return page.key && slot ? keyState(machine.value?.keys, slot, page.key.publicKey) : 'none';
}

function answeringSection(machine) {
  const state = answeringState(machine);
  const fingerprint = page.key ? `key ${page.key.fingerprint}` : '';
  const note = page.keyNote[machine.code];
  let line;
  if (state === 'waiting') {
    line = el('p', { class: 'key-state wait', role: 'status' },
      'Waiting for the computer to allow this phone · ', el('span', { class: 'fingerprint' }, fingerprint));
  } else if (state === 'allowed') {
    line = el('p', { class: 'key-state allowed' }, 'This phone may answer prompts here · ', el('span', { class: 'fingerprint' }, fingerprint));
  } else if (state === 'refused') {
    line = el('p', { class: 'key-state refused' }, 'The computer refused this phone · ', el('span', { class: 'fingerprint' }, fingerprint));
  } else {
    line = el('button', { type: 'button', class: 'small link request-answering', onclick: () => requestAnswering(machine) },
      'Answer prompts from this phone…');
  }
  return el('div', { id: `answering-${machine.code}`, class: 'answering' }, line,
    note ? el('p', { class: 'message error', role: 'alert' }, note) : null);
}

function instanceCard(code, row, stale, machine = null) {
  const waiting = row.waitingFor && !stale;
  const answerable = waiting && row.prompt && machine && answeringState(machine) === 'allowed';
  return el('li', { id: `instance-${code}-${row.key}`, class: `instance ${row.status}${waiting ? ' needs-you' : ''}`, dataset: { pid: String(row.pid) } },
    el('div', { class: 'instance-top' },
      el('span', { class: 'instance-name' }, row.name,
        row.folder ? el('span', { class: 'instance-folder', title: 'Folder' }, ` · ${row.folder}`) : null),
      waiting ? el('span', { class: 'status needs-you' }, 'Needs you')
        : el('span', { class: `status ${row.status}` }, row.statusLabel)),
    waiting ? el('p', { class: 'needs-you-reason', role: 'status' }, `Needs you: ${row.waitingFor}`) : null,
    row.task ? el('p', { class: 'instance-task', title: 'Task' }, row.task) : null,
    el('div', { class: 'instance-facts' },
      el('span', { title: 'CPU' }, el('span', { class: 'fact-label' }, 'CPU '), row.cpu),
      el('span', { title: 'Memory' }, el('span', { class: 'fact-label' }, 'Mem '), row.memory),
      row.inStatus && !stale ? el('span', { class: 'in-status' }, row.inStatus) : null),
    answerable ? promptControls(machine, row) : null,
    row.command ? el('code', { class: 'command', title: row.command }, row.command) : null);
}

function machineCard(machine, index, now) {
  const label = machineLabel(machine, index);
  const info = machine.value?.machine;
  // Without a connection the phone cannot tell: it shows the last state, and says so.
  const stale = !machine.live || page.connected === false;
  // A monitor that quit says so at once, rather than seeming online until its heartbeat lapses.
  const stoppedAt = stale ? null : machineStoppedAt(info);
  const offline = !stale && (stoppedAt !== null || isMachineOffline(info, now, page.config.offlineAfterMs));
  const rows = instanceRows(machine.value?.instances, now);
  const heard = lastHeard(machine.value);
  const savedAt = machine.savedAt
    ? new Date(machine.savedAt).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }) : null;

  // Only a live reading tells an empty branch; a kept state is what was seen then.
  const code = machine.live && !stale ? codeState(machine.value, machine.seen) : 'used';

  let state;
  if (machine.error) state = el('p', { class: 'machine-state error' }, machine.error);
  else if (code === 'unknown') state = el('p', { class: 'machine-state unknown', role: 'status' }, CODE_UNKNOWN_TEXT);
  else if (code === 'replaced') {
    state = el('div', { class: 'machine-state error', role: 'status' },
      el('p', {}, CODE_REPLACED_TEXT),
      el('button', { type: 'button', class: 'small remove-replaced', onclick: () => removeMachine(machine.code, false) },
        'Remove this card'));
  }
  else if (stale && savedAt) state = el('p', { class: 'machine-state stale' }, `Last state from ${savedAt}`);
  else if (stale) state = el('p', { class: 'machine-state wait' }, 'Waiting for data…');
  else if (stoppedAt !== null) state = el('p', { class: 'machine-state offline stopped' }, stoppedText(stoppedAt, now));
  else if (offline) state = el('p', { class: 'machine-state offline' }, `Offline · last seen ${formatAgo(info.lastSeen, now)}`);
  else if (info || heard !== null) state = el('p', { class: 'machine-state online' }, `Online · seen ${formatAgo(heard, now)}`);
  else state = null;

  const title = page.editing === machine.code
    ? el('form', { class: 'rename', onsubmit: (event) => { event.preventDefault(); renameMachine(machine.code, event.target.elements.label.value); } },
      el('input', { name: 'label', value: label, maxlength: '60', 'aria-label': 'Machine name' }),
      el('button', { type: 'submit', class: 'primary small' }, 'Save'))
    : el('h2', { class: 'machine-name' }, label);

  const details = [info?.host && info.host !== label ? info.host : null, info?.os, info?.version ? `v${info.version}` : null]
    .filter(Boolean).join(' · ');

  let body;
  if (code !== 'used') {
    body = null;
  } else if (stoppedAt !== null) {
    body = el('p', { class: 'empty' }, 'Nothing is watched here until Vantrel Monitor starts again on this machine.');
  } else if (offline) {
    body = el('p', { class: 'empty' }, rows.length
      ? (rows.length === 1 ? '1 instance when last seen; its state is not known now.'
        : `${rows.length} instances when last seen; their state is not known now.`)
      : 'No instances when last seen.');
  } else if (!rows.length) {
    body = stale && !savedAt ? null : el('p', { class: 'empty' }, 'No Claude instances running on this machine.');
  } else {
    body = el('ul', { class: 'instances' }, rows.map((row) => instanceCard(machine.code, row, stale, machine)));
  }

  const classes = `card machine${offline ? ' is-offline' : ''}${page.selected === machine.code ? ' selected' : ''}`;
  return el('section', { id: `machine-${machine.code}`, class: classes, dataset: { code: machine.code } },
    el('div', { class: 'machine-head' },
      title,
      el('div', { class: 'machine-actions' },
        el('button', { type: 'button', class: 'small', onclick: () => { page.editing = machine.code; render(true); $(`section[data-code="${machine.code}"] input`)?.focus(); } }, 'Rename'),
        el('button', { type: 'button', class: 'small danger', onclick: () => removeMachine(machine.code) }, 'Remove'))),
    details ? el('p', { class: 'machine-details' }, details) : null,
    state,
    body,
    code === 'used' && !stale && !offline ? answeringSection(machine) : null);
}

function listView(now) {
  const pairedOffline = page.connected === false && page.machines.length;
  return el('div', { id: 'machine-list', class: 'list' },
    pairedOffline ? el('p', { class: 'notice offline', role: 'status' }, 'You are offline: showing the last state this phone saw.') : null,
    page.pairMessage?.kind === 'info' ? el('p', { class: 'notice' }, page.pairMessage.text) : null,
    page.machines.map((machine, index) => machineCard(machine, index, now)),
    el('button', { id: 'add-machine', type: 'button', class: 'add', onclick: () => { page.view = 'pair'; page.pairMessage = null; render(); } }, '+ Pair another machine'),
    alertsNote());
}

function notConfiguredView() {
  return el('div', { class: 'card' },
    el('h2', {}, 'This site is not configured'),
    el('p', {}, page.config?.unreadable
      ? 'Its config.json could not be read.'
      : 'Its config.json names no database. Whoever runs this site sets "databaseURL" there; see docs/companion.md.'));
}

// force: draw the list even while a label is being edited (the edit starts or ends).
function render(force = false) {
  renderHeader();
  const main = $('#main');
  const focused = document.activeElement?.id;
  const typed = $('#code-input')?.value;
  if (!page.database) {
    main.replaceChildren(notConfiguredView());
    return;
  }
  const now = Date.now();
  if (page.view === 'pair' || !page.machines.length) {
    // The pairing form keeps what was typed and the camera across re-renders.
    if (!$('#pair-form')) main.replaceChildren(pairView());
    renderPairMessage();
    if (typed !== undefined && $('#code-input').value !== typed) $('#code-input').value = typed;
    if (focused === 'code-input') $('#code-input').focus();
    return;
  }
  if (page.editing && !force) return; // the rename field is being typed in: redraw afterwards
  // The list is redrawn every few seconds and on every change: only what differs is
  // touched, so a button keeps its node under a finger (elements are keyed by id).
  morphdom(main, el('main', {}, listView(now)), { childrenOnly: true });
}

// ---------------------------------------------------------------- start

function restoreMachines() {
  page.machines = store.loadMachines().map(({ code, label, seen, host }) => {
    const last = store.loadLastState(code);
    return {
      code, label: typeof label === 'string' ? label : '', host: typeof host === 'string' ? host : '', seen: seen === true,
      value: last?.value ?? null, live: false,
      savedAt: last?.savedAt ?? null, error: null,
    };
  }).filter((m) => isWellFormedCode(m.code));
}

function takeCodeFromLink() {
  if (!location.hash) return;
  const code = codeFromFragment(location.hash);
  if (code === null) return;
  // The code leaves the address bar and the history at once.
  history.replaceState(null, '', location.pathname + location.search);
  addMachine(code);
}

async function start() {
  $('#alerts').addEventListener('click', onAlertsClick);
  page.config = await loadConfig();
  restoreMachines();
  if (page.config.databaseURL) {
    try {
      const app = initializeApp({ databaseURL: sdkDatabaseUrl(page.config.databaseURL) });
      page.database = getDatabase(app);
      // The SDK says "not connected" before its first connection too: that reads as
      // "Connecting…" for a few seconds, then as offline.
      let everConnected = false;
      onValue(ref(page.database, '.info/connected'), (snapshot) => {
        const connected = snapshot.val() === true;
        everConnected ||= connected;
        page.connected = connected ? true : everConnected || !navigator.onLine ? false : page.connected;
        render();
      });
      setTimeout(() => {
        if (!everConnected) {
          page.connected = false;
          render();
        }
      }, CONNECT_GRACE_MS);
    } catch {
      page.database = null;
    }
  }
  // A key asked for before is loaded again; none is made until the user asks.
  if (Object.keys(page.keySlots).length) page.key = await phoneKey().catch(() => null);
  if (page.database) {
    for (const machine of page.machines) subscribe(machine);
    takeCodeFromLink();
    window.addEventListener('hashchange', takeCodeFromLink);
  }
  render();
  setInterval(render, REFRESH_MS);
  window.addEventListener('online', render);
  window.addEventListener('offline', () => { page.connected = false; render(); });

  if ('serviceWorker' in navigator) {
    navigator.serviceWorker.register('sw.js').catch(() => {});
    navigator.serviceWorker.addEventListener('message', (event) => {
      if (event.data?.type === 'vantrel-show-machine') showMachine(event.data.ref);
    });
  }
  const opened = new URLSearchParams(location.search).get('machine');
  if (opened !== null) {
    // The address goes back to the page's own, so a reload shows the list as usual.
    history.replaceState(null, '', location.pathname + location.hash);
    await showMachine(opened);
  }
  await resumeAlerts();
}

start();
