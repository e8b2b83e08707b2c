// The service worker: keeps the page's shell so that it opens without a network, with
// the last state the page saved, and shows the notices the program pushes while the page
// is closed. Live data comes over the database's own connection, which this worker never
// sees. The build fills in the cache version and the shell list.
const CACHE = 'vantrel-shell-__VERSION__';
const SHELL = __SHELL__;

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(SHELL)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(caches.keys()
    .then((keys) => Promise.all(keys.filter((key) => key.startsWith('vantrel-shell-') && key !== CACHE)
      .map((key) => caches.delete(key))))
    .then(() => self.clients.claim()));
});

// The page and its settings: the network first, so a deployment shows at once; the rest
// of the shell from the cache. Other origins (the database) are not touched.
self.addEventListener('fetch', (event) => {
  const request = event.request;
  const url = new URL(request.url);
  if (request.method !== 'GET' || url.origin !== self.location.origin) return;
  const fresh = request.mode === 'navigate' || url.pathname.endsWith('/config.json');
  if (fresh) {
    event.respondWith(fetch(request).then((response) => {
      if (response.ok) {
        const copy = response.clone();
        caches.open(CACHE).then((cache) => cache.put(request.mode === 'navigate' ? './' : request, copy));
      }
      return response;
    }).catch(() => caches.match(request.mode === 'navigate' ? './' : request, { ignoreSearch: true })));
    return;
  }
  event.respondWith(caches.match(request, { ignoreSearch: true }).then((hit) => hit || fetch(request)));
});

// A pushed notice, as the page words its own: "<name> is done" / "Finished after 4 min
// 12 s in <folder> on <host>", or "<name> needs you" / "<what it waits for> in <folder>
// on <host>". One tag per instance, so a newer notice replaces the older.
const ICON = 'icons/icon-192.png';
const GENERIC = {
  title: 'Vantrel',
  options: { body: 'A Claude instance on a paired machine has news. Open the companion to see it.', tag: 'vantrel-push', icon: ICON, badge: ICON },
};

function text(value) {
  return typeof value === 'string' && value ? value : null;
}

// "12 s", "4 min 12 s", "1 h 05 min", as the page says it.
function runTime(seconds) {
  const whole = Math.max(0, Math.floor(seconds));
  if (whole < 60) return `${whole} s`;
  const minutes = Math.floor(whole / 60);
  if (minutes < 60) return `${minutes} min ${whole % 60} s`;
  return `${Math.floor(minutes / 60)} h ${String(minutes % 60).padStart(2, '0')} min`;
}

function noticeFor(data) {
  let payload;
  try {
    payload = data ? data.json() : null;
  } catch {
    return GENERIC;
  }
  const { ref, pid, state } = payload ?? {};
  if (payload?.v !== 1 || !/^[0-9a-f]{12}$/.test(ref ?? '') || !Number.isSafeInteger(pid) || pid <= 0
    || (state !== 'done' && state !== 'waiting')) return GENERIC;
  const name = text(payload.name) ?? `PID ${pid}`;
  const where = text(payload.folder) ? ` in ${payload.folder}` : '';
  const on = text(payload.host) ? ` on ${payload.host}` : '';
  const options = {
    tag: `vantrel-${ref}-${pid}`,
    renotify: true,
    icon: ICON,
    badge: ICON,
    data: { ref, pid },
  };
  if (Number.isFinite(payload.at)) options.timestamp = payload.at;
  if (state === 'done') {
    const ran = Number.isFinite(payload.seconds) && payload.seconds >= 0 ? ` after ${runTime(payload.seconds)}` : '';
    // The task's prompt comes only from a machine whose user shares task titles.
    const task = text(payload.task) ? `“${payload.task}” — ` : '';
    const verb = payload.failed === true ? 'Failed' : 'Finished';
    return { title: `${name} is done`, options: { ...options, body: `${task}${task ? verb.toLowerCase() : verb}${ran}${where}${on}` } };
  }
  return { title: `${name} needs you`, options: { ...options, body: `${text(payload.waitingFor) ?? 'Waiting for you'}${where}${on}` } };
}

// Every push shows a notice, one that does not parse too: browsers take the subscription
// of a site whose pushes show nothing.
self.addEventListener('push', (event) => {
  const { title, options } = noticeFor(event.data);
  event.waitUntil(self.registration.showNotification(title, options));
});

// A tap brings the page forward at the notice's machine: an open page is told which, a
// closed one opens at ./?machine=<ref>.
self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  const ref = event.notification.data?.ref;
  const known = typeof ref === 'string' && /^[0-9a-f]{12}$/.test(ref);
  const address = new URL(known ? `./?machine=${ref}` : './', self.registration.scope).href;
  event.waitUntil(self.clients.matchAll({ type: 'window', includeUncontrolled: true }).then((windows) => {
    const open = windows.find((client) => client.url.startsWith(self.registration.scope));
    if (!open) return self.clients.openWindow(address);
    if (known) open.postMessage({ type: 'vantrel-show-machine', ref });
    return open.focus();
  }));
});
