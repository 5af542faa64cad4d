// Keeps the shell usable without a network: every successful same-origin GET
// is copied into one cache, and the cache answers when the network does not.
// Cell traffic is websocket traffic and never passes through here.

const CACHE = 'zu-net-shell-v1';
const SHELL = [
  './', 'index.html', 'app.css', 'main.js', 'web.js', 'webwire.js', 'faces.json', 'manifest.webmanifest',
  'icon-192.png',
];

self.addEventListener('install', (event) => {
  event.waitUntil((async () => {
    const cache = await caches.open(CACHE);
    await cache.addAll(SHELL);
    await self.skipWaiting();
  })());
});

self.addEventListener('activate', (event) => {
  event.waitUntil((async () => {
    const names = await caches.keys();
    await Promise.all(names.filter((name) => name !== CACHE).map((name) => caches.delete(name)));
    await self.clients.claim();
  })());
});

// Network first; the cache (query ignored) only when the network fails.
self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET' || new URL(request.url).origin !== self.location.origin) return;
  event.respondWith((async () => {
    try {
      const response = await fetch(request);
      if (response.ok) {
        const copy = response.clone();
        event.waitUntil(caches.open(CACHE).then((cache) => cache.put(request, copy)));
      }
      return response;
    } catch {
      const cache = await caches.open(CACHE);
      return (await cache.match(request, { ignoreSearch: true })) ?? Response.error();
    }
  })());
});
