#!/usr/bin/env node
// Samples a real claude CLI once per second through each phase a monitor has to tell apart
// (idle, streaming, running a tool, burning a core, waiting for the model, waiting at a
// permission prompt) and prints min/median/max tables plus the raw series as markdown.
//
// Usage: node measure.mjs [--seconds 20] [--phases idle,stream,sleep,burn,think,ask] [--json FILE]

import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

const here = dirname(fileURLToPath(import.meta.url));
const driver = join(here, 'claude-session.sh');
const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const seconds = Number(opt('--seconds', '20'));
const phases = opt('--phases', 'idle,stream,sleep,burn,think,ask').split(',');
const jsonOut = opt('--json', '');
const TICK = 100; // clock ticks per second on Linux

const run = (...a) => execFileSync(driver, a, { encoding: 'utf8', timeout: 90_000 }).trim();

function procStat(pid) {
  const raw = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = raw.slice(raw.lastIndexOf(')') + 2).split(' ');
  // f[0] is field 3 (state); utime is field 14 -> f[11].
  return { ppid: Number(f[1]), utime: Number(f[11]), stime: Number(f[12]), cutime: Number(f[13]), cstime: Number(f[14]) };
}

function allStats() {
  const map = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try { map.set(Number(d), procStat(d)); } catch { /* gone */ }
  }
  return map;
}

function treeTicks(root) {
  const stats = allStats();
  const kids = new Map();
  for (const [pid, s] of stats) {
    if (!kids.has(s.ppid)) kids.set(s.ppid, []);
    kids.get(s.ppid).push(pid);
  }
  let total = 0;
  let count = 0;
  const queue = [root];
  while (queue.length) {
    const pid = queue.shift();
    const s = stats.get(pid);
    if (!s) continue;
    count++;
    total += s.utime + s.stime;
    // Children already waited for are in cutime/cstime; count them at the root only, as the
    // shells below fold their own children in too.
    if (pid === root) total += s.cutime + s.cstime;
    queue.push(...(kids.get(pid) || []));
  }
  return { total, count };
}

function io(pid) {
  const out = {};
  for (const line of readFileSync(`/proc/${pid}/io`, 'utf8').split('\n')) {
    const [k, v] = line.split(':');
    if (k) out[k.trim()] = Number(v);
  }
  return out;
}

function sessionFile(home, pid) {
  const path = join(home, '.claude', 'sessions', `${pid}.json`);
  try {
    const st = statSync(path);
    const json = JSON.parse(readFileSync(path, 'utf8'));
    return { status: json.status, mtimeMs: st.mtimeMs, ino: st.ino };
  } catch { return { status: 'none', mtimeMs: 0, ino: 0 }; }
}

async function sample(pid, home, n) {
  const rows = [];
  let prev = null;
  for (let i = 0; i <= n; i++) {
    const t = performance.now();
    const s = procStat(pid);
    const tree = treeTicks(pid);
    const cur = { t, own: s.utime + s.stime, tree: tree.total, procs: tree.count, io: io(pid), file: sessionFile(home, pid) };
    if (prev) {
      const dt = (cur.t - prev.t) / 1000;
      rows.push({
        cpu: ((cur.own - prev.own) / TICK / dt) * 100,
        tree: ((cur.tree - prev.tree) / TICK / dt) * 100,
        wchar: (cur.io.wchar - prev.io.wchar) / dt,
        syscw: (cur.io.syscw - prev.io.syscw) / dt,
        rchar: (cur.io.rchar - prev.io.rchar) / dt,
        syscr: (cur.io.syscr - prev.io.syscr) / dt,
        procs: cur.procs,
        status: cur.file.status,
        fileWritten: cur.file.mtimeMs !== prev.file.mtimeMs,
        ino: cur.file.ino,
      });
    }
    prev = cur;
    await sleep(Math.max(0, 1000 - (performance.now() - t)));
  }
  return rows;
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const med = s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  return [s[0], med, s[s.length - 1]];
};
const fmt = (x) => (Math.abs(x) >= 100 ? x.toFixed(0) : x.toFixed(1));

async function main() {
  const api = spawn(process.execPath, [join(here, 'messages-api.mjs')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    api.stdout.on('data', (d) => { const m = /listening (\d+)/.exec(String(d)); if (m) resolve(Number(m[1])); });
    api.on('exit', () => reject(new Error('api exited')));
  });
  const url = `http://127.0.0.1:${port}`;
  const socket = `vtl-measure-${process.pid}`;
  const results = {};
  try {
    for (const phase of phases) {
      const home = mkdtempSync('/tmp/vtl-claude.');
      const name = `m-${phase}`;
      const perms = phase === 'ask' ? '--default-permissions' : '--skip-permissions';
      const pid = Number(run('start', '--socket', socket, '--name', name, '--home', home, '--workdir', join(home, 'work'),
        '--api-url', url, perms).split(' ')[1]);
      await sleep(3000); // let start-up work settle before the idle baseline
      const prompt = { idle: null, stream: `@stream ${seconds}`, sleep: `@sleep ${seconds}`, burn: '@burn 10',
                       think: '@think 15', ask: '@ask' }[phase];
      if (prompt) run('prompt', '--socket', socket, '--name', name, '--text', prompt);
      if (phase === 'ask') await sleep(2000); // reach the prompt before sampling
      const rows = await sample(pid, home, seconds);
      results[phase] = rows;
      process.stderr.write(`measured ${phase}\n`);
      run('stop', '--socket', socket, '--name', name);
    }
  } finally {
    try { run('stop', '--socket', socket); } catch { /* already gone */ }
    api.kill('SIGTERM');
  }

  const keys = ['cpu', 'tree', 'wchar', 'syscw', 'rchar', 'syscr'];
  let md = `| phase | ${keys.map((k) => `${k} min/med/max`).join(' | ')} | statuses | file writes |\n`;
  md += `|---|${keys.map(() => '---').join('|')}|---|---|\n`;
  for (const [phase, rows] of Object.entries(results)) {
    const cells = keys.map((k) => stats(rows.map((r) => r[k])).map(fmt).join(' / '));
    const statuses = [...new Set(rows.map((r) => r.status))].join(',');
    md += `| ${phase} | ${cells.join(' | ')} | ${statuses} | ${rows.filter((r) => r.fileWritten).length} |\n`;
  }
  md += '\nRaw series (one value per second):\n\n';
  for (const [phase, rows] of Object.entries(results)) {
    md += `### ${phase}\n`;
    for (const k of [...keys, 'procs']) md += `- ${k}: ${rows.map((r) => fmt(r[k])).join(' ')}\n`;
    md += `- status: ${rows.map((r) => r.status).join(' ')}\n`;
    md += `- session file rewritten in that second: ${rows.map((r) => (r.fileWritten ? 1 : 0)).join('')}\n\n`;
  }
  process.stdout.write(md);
  if (jsonOut) writeFileSync(jsonOut, JSON.stringify(results, null, 1));
}

main().catch((err) => { process.stderr.write(`${err.stack}\n`); process.exit(1); });
