// The service worker: keeps the page's shell so that it opens without a network, with
// the last state the page saved. Live data comes over the database's own connection,
// which this worker never sees. The build fills in the cache version and the shell list.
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

// A tap on a "done" notification brings the page forward.
self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  event.waitUntil(self.clients.matchAll({ type: 'window' }).then((windows) => {
    if (windows.length) return windows[0].focus();
    return self.clients.openWindow('./');
  }));
});
