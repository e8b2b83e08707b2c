// Builds the web companion into a folder a static host can serve as it is:
//
//   node build.mjs [--out DIR] [--database-url URL]
//
// DIR defaults to ../build/companion; URL to $VANTREL_DATABASE_URL, else empty (the page
// then says the site is not configured). The Firebase SDK and the QR decoder are bundled
// from node_modules (see package-lock.json): nothing is loaded from elsewhere at run time.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

let esbuild;
try {
  esbuild = await import('esbuild');
} catch {
  console.error('companion: esbuild is not installed in companion/node_modules; run scripts/setup');
  process.exit(1);
}

const here = path.dirname(fileURLToPath(import.meta.url));

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const out = path.resolve(option('--out', path.join(here, '..', 'build', 'companion')));
const databaseURL = option('--database-url', process.env.VANTREL_DATABASE_URL ?? '').trim();

fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(out, { recursive: true });
fs.cpSync(path.join(here, 'public'), out, { recursive: true });

await esbuild.build({
  entryPoints: [path.join(here, 'src', 'main.js')],
  outfile: path.join(out, 'app.js'),
  bundle: true,
  format: 'esm',
  platform: 'browser',
  target: ['es2020', 'safari15'],
  minify: true,
  sourcemap: 'linked',
  legalComments: 'linked',
  logLevel: 'warning',
});

fs.writeFileSync(path.join(out, 'config.json'), `${JSON.stringify({ databaseURL }, null, 2)}\n`);

// The service worker caches every file of the shell; its cache name changes with them.
const shell = [];
const walk = (folder) => {
  for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) walk(full);
    else if (!entry.name.endsWith('.map') && !entry.name.endsWith('.LEGAL.txt')) shell.push(path.relative(out, full).split(path.sep).join('/'));
  }
};
walk(out);
shell.sort();
const hash = crypto.createHash('sha256');
for (const file of shell) {
  if (file === 'config.json') continue; // a deployer may replace it without a new worker
  hash.update(file).update(fs.readFileSync(path.join(out, file)));
}
const worker = fs.readFileSync(path.join(here, 'src', 'sw.js'), 'utf8')
  .replace('__VERSION__', hash.digest('hex').slice(0, 12))
  .replace('__SHELL__', JSON.stringify(['./', ...shell]));
fs.writeFileSync(path.join(out, 'sw.js'), worker);

console.log(`companion: built into ${out}${databaseURL ? '' : ' (no database URL: the page says it is not configured)'}`);
