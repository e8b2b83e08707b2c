// Builds the web companion into a folder a static host can serve as it is:
//
//   node build.mjs [--out DIR] [--database-url URL] [--vapid-public-key KEY]
//
// DIR defaults to ../build/companion; URL to $VANTREL_DATABASE_URL, else empty (the page
// then says the site is not configured); KEY, the deployment's VAPID public key for phone
// alerts (base64url, an uncompressed P-256 point), to $VANTREL_VAPID_PUBLIC_KEY, else empty
// (the page then says alerts are not set up for the site). The Firebase SDK and the QR decoder are bundled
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
const vapidPublicKey = option('--vapid-public-key', process.env.VANTREL_VAPID_PUBLIC_KEY ?? '').trim();
// A key the browser would refuse at "Turn on alerts" fails the build instead.
if (vapidPublicKey) {
  const point = /^[A-Za-z0-9_-]+$/.test(vapidPublicKey) ? Buffer.from(vapidPublicKey, 'base64url') : Buffer.alloc(0);
  let usable = point.length === 65 && point[0] === 4;
  if (usable) {
    try {
      crypto.createPublicKey({ key: { kty: 'EC', crv: 'P-256', x: point.subarray(1, 33).toString('base64url'),
        y: point.subarray(33).toString('base64url') }, format: 'jwk' });
    } catch {
      usable = false;
    }
  }
  if (!usable) {
    console.error('companion: the VAPID public key is not a base64url P-256 public key (65 bytes, uncompressed);'
      + ' scripts/companion --make-push-keys prints one');
    process.exit(1);
  }
}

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

fs.writeFileSync(path.join(out, 'config.json'), `${JSON.stringify({ databaseURL, vapidPublicKey }, null, 2)}\n`);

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

console.log(`companion: built into ${out}${databaseURL ? '' : ' (no database URL: the page says it is not configured)'}`
  + `${vapidPublicKey ? '' : ' (no VAPID public key: phone alerts are not set up for the site)'}`);
