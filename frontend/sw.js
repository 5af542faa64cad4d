// Keeps the shell usable without a network. Only the exported site's own
// files are kept: the shell, the face list, the faces' files and the
// descriptors. Everything else passes by untouched and is never stored; the
// page host's `grant` answer carries a signing seed. Cell traffic is
// websocket traffic and never passes through here.

// A new name when what is kept changes: activation drops the caches of
// other names (v1 kept one copy per query).
const CACHE = 'zu-net-shell-v2';
const SHELL = [
  './', 'index.html', 'app.css', 'main.js', 'web.js', 'webwire.js', 'faces.json', 'manifest.webmanifest',
  'icon-192.png',
];
const KEPT_FILES = new Set([...SHELL, 'icon-512.png']);
const KEPT_FOLDERS = ['faces/', 'wire/'];

// Whether `url` is one of the site's files, relative to the worker's scope.
// Also as many hosts read it, escapes decoded first: an escaped slash
// ("..%2f") is no step up to the browser but takes such a host out of the
// folder, to the `grant` answer say.
function kept(url) {
  const scope = new URL(self.registration.scope);
  if (url.origin !== scope.origin || !url.pathname.startsWith(scope.pathname)) return false;
  const path = url.pathname.slice(scope.pathname.length) || './';
  let decoded;
  try {
    decoded = decodeURIComponent(path);
  } catch {
    return false;  // an escape no host reads the same way
  }
  if (decoded.split(/[/\\]/).includes('..')) return false;
  return KEPT_FILES.has(path) || KEPT_FOLDERS.some((folder) => path.startsWith(folder));
}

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

// Network first; the cache (query ignored) when the network fails, or when
// it has not answered within NETWORK_WAIT_MS and the cache holds a copy (a
// network that hangs would otherwise hold the page until its own limit).
// Without a copy the network is waited for.
const NETWORK_WAIT_MS = 4000;

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET' || !kept(new URL(request.url))) return;
  event.respondWith((async () => {
    const abort = new AbortController();
    const network = (async () => {
      const response = await fetch(request, { signal: abort.signal });
      if (response.ok) {
        // Kept under the address without its query, as it is looked up: one
        // copy per file, the newest, however many queries ask for it.
        const copy = response.clone();
        const key = new URL(request.url);
        key.search = '';
        event.waitUntil(caches.open(CACHE).then((cache) => cache.put(key.href, copy)));
      }
      return response;
    })();
    network.catch(() => {});  // a failure after the cache answered goes nowhere
    const cached = async () => (await caches.open(CACHE)).match(request, { ignoreSearch: true });
    let timer;
    const late = new Promise((resolve) => {
      timer = setTimeout(resolve, NETWORK_WAIT_MS);
    });
    try {
      const first = await Promise.race([network, late]);
      if (first instanceof Response) return first;
      const copy = await cached();
      if (copy) {
        abort.abort();
        return copy;
      }
      return await network;
    } catch {
      return (await cached()) ?? Response.error();
    } finally {
      clearTimeout(timer);
    }
  })());
});
