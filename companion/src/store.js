// What the browser keeps: the paired machines and the last state seen of each, so the
// page opens offline with something to show. Nothing here leaves the phone.

const MACHINES_KEY = 'vantrel.machines';
const STATE_PREFIX = 'vantrel.state.';
const ANNOUNCED_KEY = 'vantrel.announced';
const ANNOUNCED_LIMIT = 200;
const PUSH_KEY = 'vantrel.push';

function read(key, fallback) {
  try {
    const text = localStorage.getItem(key);
    return text === null ? fallback : JSON.parse(text);
  } catch {
    return fallback;
  }
}

function write(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // Private mode or a full store: the page still works, it just forgets.
  }
}

// [{ code, label, seen, host }] in the order they were paired. seen: a machine has once
// written under the code, so a branch that is gone later was taken away (the code was
// replaced) rather than never used. host: the machine's name as it last wrote it.
export function loadMachines() {
  const list = read(MACHINES_KEY, []);
  return Array.isArray(list) ? list.filter((m) => m && typeof m.code === 'string') : [];
}

export function saveMachines(machines) {
  write(MACHINES_KEY, machines.map(({ code, label, seen, host }) => ({
    code, label, seen: seen === true, ...(typeof host === 'string' && host ? { host } : {}),
  })));
}

// The names given to machines, by host, so that a machine paired again under a new code
// keeps the name it had here ({ <host>: <label> }).
const LABELS_KEY = 'vantrel.labels';
const LABELS_LIMIT = 50;

export function loadLabels() {
  const labels = read(LABELS_KEY, {});
  return labels && typeof labels === 'object' && !Array.isArray(labels) ? labels : {};
}

export function saveLabel(host, label) {
  const labels = loadLabels();
  delete labels[host]; // newest last, so the oldest go first past the limit
  if (label) labels[host] = label;
  write(LABELS_KEY, Object.fromEntries(Object.entries(labels).slice(-LABELS_LIMIT)));
}

// { value, savedAt } of users/<code> as last seen, or null.
export function loadLastState(code) {
  const state = read(STATE_PREFIX + code, null);
  return state && typeof state === 'object' ? state : null;
}

export function saveLastState(code, value, savedAt) {
  write(STATE_PREFIX + code, { value, savedAt });
}

export function forgetMachine(code) {
  try {
    localStorage.removeItem(STATE_PREFIX + code);
  } catch {
    // nothing kept, nothing to forget
  }
}

// The tasks already announced ("<code>/<pid>@<stateChangeTime>"), newest last, bounded.
export function loadAnnounced() {
  const list = read(ANNOUNCED_KEY, []);
  return new Set(Array.isArray(list) ? list : []);
}

export function saveAnnounced(announced) {
  write(ANNOUNCED_KEY, [...announced].slice(-ANNOUNCED_LIMIT));
}

// Alerts while the page is closed: whether they are on, the slot this phone holds under
// each code, and the endpoint last written there, by which a renewed subscription finds
// its old slots ({ on, slots: { <code>: 's0' }, endpoint }).
export function loadPush() {
  const push = read(PUSH_KEY, null);
  const slots = push?.slots && typeof push.slots === 'object' ? push.slots : {};
  return { on: push?.on === true, slots: { ...slots }, endpoint: typeof push?.endpoint === 'string' ? push.endpoint : null };
}

export function savePush(push) {
  write(PUSH_KEY, { on: push.on === true, slots: push.slots, endpoint: push.endpoint ?? null });
}
