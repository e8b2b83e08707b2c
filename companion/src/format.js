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

// The instances of one machine as rows: running first, then done, then idle; by name
// within a status. Documents that are not objects are left out.
export function instanceRows(instances, nowMs) {
  const rows = [];
  for (const [key, doc] of Object.entries(instances ?? {})) {
    if (!doc || typeof doc !== 'object') continue;
    const status = STATUS_LABEL[doc.status] ? doc.status : 'idle';
    const since = Number.isFinite(doc.stateChangeTime) ? doc.stateChangeTime : null;
    rows.push({
      key,
      pid: Number.isFinite(doc.pid) ? doc.pid : Number(key),
      name: typeof doc.name === 'string' && doc.name ? doc.name : `PID ${key}`,
      status,
      statusLabel: STATUS_LABEL[status],
      cpu: formatCpu(doc.cpu),
      memory: formatMemory(doc.memory),
      command: typeof doc.command === 'string' ? doc.command : '',
      inStatus: since === null ? '' : formatDuration(nowMs - since),
      stateChangeTime: since,
    });
  }
  rows.sort((a, b) => STATUS_ORDER[a.status] - STATUS_ORDER[b.status]
    || a.name.localeCompare(b.name, undefined, { numeric: true }) || a.pid - b.pid);
  return rows;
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
export const CODE_REPLACED_TEXT =
  'This code was replaced on the computer (Generate New Code). Pair again with the new code from Show Pairing Code.';

// What a code's branch says about the code: 'used' while a machine writes under it;
// 'unknown' when nothing is there and never was; 'replaced' when a machine once wrote
// there and the branch is gone, which is what Generate New Code does to the old code.
export function codeState(value, seenBefore) {
  if (value !== null && value !== undefined) return 'used';
  return seenBefore ? 'replaced' : 'unknown';
}
