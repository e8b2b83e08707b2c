// Turning documents into what a person reads. Pure functions, shared with the tests.

export const STATUS_LABEL = { idle: 'Idle', running: 'Running', done: 'Done' };
const STATUS_ORDER = { running: 0, done: 1, idle: 2 };

// "45 s", "3 min", "2 h 05 min", "3 d 4 h"
export function formatDuration(ms) {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  if (seconds < 60) return `${seconds} s`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours} h ${String(minutes % 60).padStart(2, '0')} min`;
  return `${Math.floor(hours / 24)} d ${hours % 24} h`;
}

// "just now", "5 min ago", "2 h 10 min ago"; a time ahead of ours (a clock apart) is "just now".
export function formatAgo(thenMs, nowMs) {
  const ms = nowMs - thenMs;
  if (!(ms >= 10000)) return 'just now';
  return `${formatDuration(ms)} ago`;
}

export function formatCpu(cpu) {
  return Number.isFinite(cpu) ? `${cpu.toFixed(1)} %` : '–';
}

// The document's memory is in megabytes.
export function formatMemory(megabytes) {
  if (!Number.isFinite(megabytes)) return '–';
  if (megabytes >= 1024) return `${(megabytes / 1024).toFixed(1)} GB`;
  return `${Math.round(megabytes)} MB`;
}

// A short text field of a document, or null.
function text(value) {
  return typeof value === 'string' && value ? value : null;
}

// The permission prompt an instance waits at, as the program mirrors it while phones may
// answer: { at, id, tool, input }, or null.
export function promptOf(doc) {
  if (!Number.isSafeInteger(doc?.promptAt) || typeof doc.promptId !== 'string' || !/^[A-Za-z0-9_-]{1,100}$/.test(doc.promptId)) {
    return null;
  }
  return { at: doc.promptAt, id: doc.promptId, tool: text(doc.promptTool) ?? 'A tool', input: typeof doc.promptInput === 'string' ? doc.promptInput : '' };
}

// "4 min 12 s", "12 s", "1 h 05 min": how long a task ran, to the second while short.
export function formatRunTime(ms) {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  if (seconds < 60) return `${seconds} s`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes} min ${seconds % 60} s`;
  return `${Math.floor(minutes / 60)} h ${String(minutes % 60).padStart(2, '0')} min`;
}

// The instances of one machine as rows: running first, then done, then idle; by name
// within a status. Documents that are not objects are left out. The name given on the
// computer (customName) wins over the document's name; the folder is shown beside it.
// A running row counts from the start of its running stretch (runningSince); a done row
// says how long its task ran; a waiting session "needs you", its status unchanged.
export function instanceRows(instances, nowMs) {
  const rows = [];
  for (const [key, doc] of Object.entries(instances ?? {})) {
    if (!doc || typeof doc !== 'object') continue;
    const status = STATUS_LABEL[doc.status] ? doc.status : 'idle';
    const since = Number.isFinite(doc.stateChangeTime) ? doc.stateChangeTime : null;
    const runningSince = Number.isFinite(doc.runningSince) ? doc.runningSince : null;
    let inStatus = '';
    if (status === 'running') inStatus = runningSince === null ? '' : `Running for ${formatDuration(nowMs - runningSince)}`;
    else if (status === 'done' && runningSince !== null && since !== null && since >= runningSince) {
      inStatus = `Finished after ${formatRunTime(since - runningSince)}`;
    } else if (since !== null) inStatus = `${STATUS_LABEL[status]} for ${formatDuration(nowMs - since)}`;
    rows.push({
      key,
      pid: Number.isFinite(doc.pid) ? doc.pid : Number(key),
      name: text(doc.customName) ?? text(doc.name) ?? `PID ${key}`,
      folder: text(doc.folder),
      waitingFor: text(doc.waitingFor),
      task: text(doc.task),
      status,
      statusLabel: STATUS_LABEL[status],
      cpu: formatCpu(doc.cpu),
      memory: formatMemory(doc.memory),
      command: typeof doc.command === 'string' ? doc.command : '',
      inStatus,
      stateChangeTime: since,
      prompt: promptOf(doc),
    });
  }
  rows.sort((a, b) => STATUS_ORDER[a.status] - STATUS_ORDER[b.status]
    || a.name.localeCompare(b.name, undefined, { numeric: true }) || a.pid - b.pid);
  return rows;
}

// When the machine was last heard of: the newest of its heartbeat and its documents'
// timestamps (every sync writes those), or null.
export function lastHeard(machineValue) {
  let newest = Number.isFinite(machineValue?.machine?.lastSeen) ? machineValue.machine.lastSeen : null;
  for (const doc of Object.values(machineValue?.instances ?? {})) {
    if (doc && Number.isFinite(doc.timestamp) && (newest === null || doc.timestamp > newest)) newest = doc.timestamp;
  }
  return newest;
}

// The waits to announce: instances that wait on their user now and were seen not
// waiting before (one alert per wait).
export function newlyWaiting(previous, current) {
  const found = [];
  for (const [key, doc] of Object.entries(current ?? {})) {
    if (!doc || !text(doc.waitingFor)) continue;
    const before = previous?.[key];
    if (!before || text(before.waitingFor)) continue;
    found.push({ key, doc });
  }
  return found;
}

// When the machine's monitor quit, in milliseconds since the epoch, or null while it runs
// (a start writes the machine node anew, without stoppedAt).
export function machineStoppedAt(machine) {
  return Number.isFinite(machine?.stoppedAt) ? machine.stoppedAt : null;
}

// "Monitor quit at 20:14" in the phone's own time format; the date too when not today.
export function stoppedText(stoppedAtMs, nowMs) {
  const then = new Date(stoppedAtMs);
  const time = then.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  if (then.toDateString() === new Date(nowMs).toDateString()) return `Monitor quit at ${time}`;
  return `Monitor quit on ${then.toLocaleDateString([], { day: 'numeric', month: 'short' })} at ${time}`;
}

// Whether a machine's heartbeat has lapsed. Without a heartbeat node nothing can be said.
export function isMachineOffline(machine, nowMs, offlineAfterMs) {
  if (!machine || !Number.isFinite(machine.lastSeen)) return false;
  return nowMs - machine.lastSeen > offlineAfterMs;
}

// The "done" transitions to announce: instances that are done now, were seen in another
// status before (so they turned done while the page was open), and whose task, keyed on
// stateChangeTime, has not been announced yet.
export function newlyDone(previous, current, announced) {
  const found = [];
  for (const [key, doc] of Object.entries(current ?? {})) {
    if (!doc || doc.status !== 'done') continue;
    const task = `${key}@${doc.stateChangeTime ?? ''}`;
    const before = previous?.[key];
    if (announced.has(task) || !before || before.status === 'done') continue;
    found.push({ key, task, doc });
  }
  return found;
}

export const CODE_UNKNOWN_TEXT = 'No machine has used this code yet — check it on the computer';
export const CODE_REPLACED_TEXT = 'This code was replaced: this machine now uses a new code (Generate New Code on the '
  + 'computer). Pair again with the new code from Show Pairing Code; the name you gave the machine here is kept.';

// What a code's branch says about the code: 'used' while a machine writes under it;
// 'unknown' when nothing is there and never was; 'replaced' when a machine once wrote
// there and the branch is gone, which is what Generate New Code does to the old code.
// The phones' own push subscriptions (push) are no sign of a machine.
export function codeState(value, seenBefore) {
  if (machineWrote(value)) return 'used';
  return seenBefore ? 'replaced' : 'unknown';
}

// Whether a code's branch holds anything a machine wrote, rather than nothing or only
// what phones keep there.
export function machineWrote(value) {
  if (value === null || value === undefined) return false;
  return typeof value !== 'object' || Object.keys(value).some((key) => key !== 'push');
}
