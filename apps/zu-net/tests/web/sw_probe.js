// The service worker seen from its page: its cache, and fetches through it.

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const CACHE = 'zu-net-shell-v2';

export async function controlled() {
  await navigator.serviceWorker.ready;
  const deadline = performance.now() + 15000;
  while (!navigator.serviceWorker.controller && performance.now() < deadline) await sleep(50);
  return Boolean(navigator.serviceWorker.controller);
}

const where = (url) => {
  const u = new URL(url);
  return u.origin === location.origin ? u.pathname + u.search : u.href;
};

export async function cacheState() {
  const names = (await caches.keys()).sort();
  const entries = {};
  for (const name of names) entries[name] = (await (await caches.open(name)).keys()).map((r) => where(r.url)).sort();
  return { names, entries };
}

// The cached text for `url` once it equals `want` (or whatever is there
// after `limit` ms; null for nothing).
export async function cachedText(arg) {
  const deadline = performance.now() + (arg.limit ?? 5000);
  for (;;) {
    const hit = await (await caches.open(CACHE)).match(arg.url);
    const text = hit ? await hit.text() : null;
    if (text === arg.want || performance.now() > deadline) return text;
    await sleep(50);
  }
}

// Each fetch's text, "{status}:{text}" when not a success, or "failed: {name}".
export async function fetchTexts(arg) {
  const out = [];
  for (const url of arg.urls) {
    try {
      const response = await fetch(url, arg.init);
      const text = await response.text();
      out.push(response.ok ? text : `${response.status}:${text}`);
    } catch (e) {
      out.push(`failed: ${e.name}`);
    }
  }
  return out;
}

// The cached addresses whose body holds `text`.
export async function cachedHolding(arg) {
  const out = [];
  for (const name of await caches.keys()) {
    const cache = await caches.open(name);
    for (const request of await cache.keys()) {
      if ((await (await cache.match(request)).text()).includes(arg.text)) out.push(where(request.url));
    }
  }
  return out;
}

export async function makeCache(arg) {
  await caches.open(arg.name);
  return (await caches.keys()).sort();
}

// Checks for a new sw.js and waits until it controls the page and the old
// caches are gone.
export async function updateWorker(arg) {
  const registration = await navigator.serviceWorker.getRegistration();
  const before = navigator.serviceWorker.controller;
  await registration.update();
  const deadline = performance.now() + 15000;
  while (performance.now() < deadline) {
    const names = await caches.keys();
    if (navigator.serviceWorker.controller !== before && !names.includes(arg.gone)) break;
    await sleep(50);
  }
  return { replaced: navigator.serviceWorker.controller !== before, names: (await caches.keys()).sort() };
}
