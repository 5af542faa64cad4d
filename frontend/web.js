// The browser build: answers the shell page's host commands inside the page,
// in place of the window's IPC, so the shell runs from any static web host.
// Face files, the face list and the API descriptors are read next to the page;
// cell operations go over a websocket door with the grant the page was opened
// with (or that the page host's `grant` endpoint hands a signed-in user).
//
// The grant's seed is a secret: it is taken out of the address bar as soon as
// it is read, turned into a signing key that cannot be exported, and kept as
// that key in IndexedDB (or, where IndexedDB cannot be used, as the link in
// this tab's session storage). Local storage holds only the end of a
// signed-in grant, which says when to renew.
//
// A page host may shorten or lengthen the waits before the shell loads:
//   window.__ZU_WEB_LIMITS__ = { fetchMs, openMs, callMs }

import { dynCall, grantFromLink, grantKey } from './webwire.js';

// The same global the window's bridge uses (main.js).
const BRIDGE = '__ZU__';
// Base address of the web gate (as in main.js).
const GATE = 'https://gate.zu.example';

// Each HTTP answer (the grant, the face list, files, descriptors) is awaited
// this long; opening a door and a call have their own limits (webwire.js).
const LIMITS = { fetchMs: 10000, openMs: undefined, callMs: undefined };
for (const [name, value] of Object.entries(globalThis.__ZU_WEB_LIMITS__ ?? {})) {
  if (Object.prototype.hasOwnProperty.call(LIMITS, name) && Number.isFinite(value) && value > 0) LIMITS[name] = value;
}

// Session storage only, when IndexedDB cannot be used. An earlier build kept
// the whole link in local storage under the same name: it is carried over
// into this storage once and removed there.
const LINK_KEY = 'zu-net.grant-link';
const END_KEY = 'zu-net.grant-end';
const DB_NAME = 'zu-net';
const DB_STORE = 'grant';
const DB_KEY = 'current';
// A signed-in grant is renewed this long before its end, at most once a minute;
// a renewal that got no answer is tried again after 1, 2, 4 then 5 minutes.
const RENEW_AHEAD_MS = 300000;
const RENEW_MIN_MS = 60000;
// The browser's timers hold 32 bits: a longer delay would run at once (and
// renew again and again). A grant that ends later is renewed after this long.
const RENEW_MAX_MS = 2 ** 31 - 1;
// A kept signed-in grant this close to its end is not used.
const END_MARGIN_S = 60;

let grant = null;  // { door, chain, key, id }: the key signs, the seed is gone

// The answer of `url` read whole within the fetch limit: { ok, status, text }.
async function fetchText(url, init = {}) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), LIMITS.fetchMs);
  try {
    const response = await fetch(url, { ...init, signal: abort.signal });
    return { ok: response.ok, status: response.status, text: await response.text() };
  } catch (e) {
    if (abort.signal.aborted) throw new Error(`${url}: no answer within ${LIMITS.fetchMs} ms`);
    throw e;
  } finally {
    clearTimeout(timer);
  }
}

// ---- the kept grant ---------------------------------------------------------------

function within(promise, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${LIMITS.fetchMs} ms`)), LIMITS.fetchMs);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// One request on the grant store; the database is closed again at once.
function store(mode, use) {
  return within(new Promise((resolve, reject) => {
    const opening = indexedDB.open(DB_NAME, 1);
    opening.onupgradeneeded = () => opening.result.createObjectStore(DB_STORE);
    opening.onblocked = () => reject(new Error('IndexedDB is blocked'));
    opening.onerror = () => reject(opening.error);
    opening.onsuccess = () => {
      const db = opening.result;
      try {
        const tx = db.transaction(DB_STORE, mode);
        const request = use(tx.objectStore(DB_STORE));
        tx.oncomplete = () => {
          db.close();
          resolve(request.result);
        };
        tx.onerror = tx.onabort = () => {
          db.close();
          reject(tx.error);
        };
      } catch (e) {
        db.close();
        reject(e);
      }
    };
  }), 'IndexedDB');
}

// Turns a grant read from a link into a key grant and keeps it; the seed is
// wiped. Null when the seed is no signing key.
async function keep(parsed, link) {
  let made;
  try {
    made = await grantKey(parsed);
  } catch (e) {
    console.warn(`zu-net: the grant in this link is unreadable: ${e.message}`);
    return null;
  } finally {
    parsed.seed.fill(0);
  }
  try {
    await store('readwrite', (s) => s.put(made, DB_KEY));
    sessionStorage.removeItem(LINK_KEY);
  } catch {
    // Without IndexedDB the link lives as long as this tab.
    try {
      sessionStorage.setItem(LINK_KEY, link);
    } catch {
      // the grant still serves this page
    }
  }
  return made;
}

// The grant in a link, made a key grant and kept; null when the link holds
// none that serves.
async function keepLink(link) {
  const parsed = grantOf(link);
  return parsed === null ? null : keep(parsed, link);
}

// The grant kept by an earlier page, or null.
async function loadKept() {
  try {
    const kept = await store('readonly', (s) => s.get(DB_KEY));
    if (kept && kept.key instanceof CryptoKey && kept.id instanceof Uint8Array && typeof kept.door === 'string') {
      return kept;
    }
  } catch {
    // fall back to this tab's session storage
  }
  try {
    const link = sessionStorage.getItem(LINK_KEY);
    return link === null ? null : await keepLink(link);
  } catch {
    return null;
  }
}

// A link whose grant does not decode counts as no grant; the shell then
// offers the sign-in instead of failing to start.
function grantOf(address) {
  try {
    return grantFromLink(address);
  } catch (e) {
    console.warn(`zu-net: the grant in this link is unreadable: ${e.message}`);
    return null;
  }
}

// The address with `g` and `w` taken out of its fragment.
function withoutGrant(address) {
  const url = new URL(address);
  const params = new URLSearchParams(url.hash.replace(/^#/, ''));
  params.delete('g');
  params.delete('w');
  const rest = params.toString();
  url.hash = rest === '' ? '' : `#${rest}`;
  return url.href;
}

// The end of a stored signed-in grant (Unix seconds), or null when none is
// stored or it is not a number.
function storedEnd() {
  const text = localStorage.getItem(END_KEY);
  if (text === null) return null;
  const end = Number(text);
  return Number.isNaN(end) ? null : end;
}

// A grant link that an earlier build kept in local storage moves into this
// build's storage, once; local storage keeps no seed after that.
async function carryOver() {
  let link;
  try {
    link = localStorage.getItem(LINK_KEY);
  } catch {
    return;  // no storage: nothing was kept there either
  }
  if (link === null) return;
  await keepLink(link);
  try {
    localStorage.removeItem(LINK_KEY);
  } catch {
    // it goes with the next load that can
  }
}

async function keptGrant() {
  const here = location.href;
  const hasLinkGrant = new URLSearchParams(new URL(here).hash.replace(/^#/, '')).has('g');
  if (hasLinkGrant) {
    // Out of the address bar (and so out of the history and bookmarks) first.
    history.replaceState(history.state, '', withoutGrant(here));
    try {
      // The new link replaces whatever was kept.
      localStorage.removeItem(LINK_KEY);
      localStorage.removeItem(END_KEY);
    } catch {
      // no storage: nothing to clear
    }
    return keepLink(here);
  }
  await carryOver();
  try {
    const end = storedEnd();
    if (end !== null && end !== 0 && end - Date.now() / 1000 < END_MARGIN_S) return null;
  } catch {
    // without local storage the kept grant has no known end
  }
  return loadKept();
}

function signedInGrantWanted(kept) {
  if (kept === null) return true;
  try {
    const end = storedEnd();
    return end !== null && end !== 0;
  } catch {
    return false;
  }
}

// The fragment and the end (Unix seconds) of the page host's `grant` answer,
// or why it is no grant.
function readGrantAnswer(text) {
  let answer;
  try {
    answer = JSON.parse(text);
  } catch (e) {
    return `it is not JSON (${e.message})`;
  }
  if (answer === null || typeof answer !== 'object' || Array.isArray(answer)) return 'it is not a JSON object';
  if (typeof answer.fragment !== 'string') return '"fragment" is not a text';
  const given = answer.not_after;
  const end = typeof given === 'string' && given.trim() !== '' ? Number(given) : given;
  if (typeof end !== 'number' || !Number.isFinite(end)) return '"not_after" is not a number';
  return { fragment: answer.fragment, notAfter: end };
}

// Asks the page host for a signed-in user's grant: { grant, notAfter }, or
// { grant: null, retry } where retry says asking again may bring one (no
// answer, a failing host, or an answer that is no grant). Never throws.
async function signedInGrant() {
  let got;
  try {
    got = await fetchText('grant', { credentials: 'same-origin', cache: 'no-store' });
  } catch {
    return { grant: null, retry: true };
  }
  if (!got.ok) return { grant: null, retry: got.status >= 500 };
  const answer = readGrantAnswer(got.text);
  const link = typeof answer === 'string' ? null : `${location.href.split('#')[0]}#${answer.fragment}`;
  const made = link === null ? null : await keepLink(link);
  if (made === null) {
    const why = typeof answer === 'string' ? answer : 'it carries no usable grant';
    console.warn(`zu-net: the page host's grant answer is not a grant: ${why}; sign in again`);
    return { grant: null, retry: true };
  }
  try {
    localStorage.setItem(END_KEY, String(answer.notAfter));
  } catch {
    // a page without storage still uses the grant it was given
  }
  return { grant: made, notAfter: answer.notAfter };
}

function renewBefore(notAfter) {
  // A missing or non-numeric end would make a zero delay and a tight loop.
  const untilEnd = notAfter * 1000 - Date.now() - RENEW_AHEAD_MS;
  renewAfter(Number.isFinite(untilEnd) ? Math.max(RENEW_MIN_MS, untilEnd) : RENEW_MIN_MS, 0);
}

function renewAfter(delay, failures) {
  setTimeout(async () => {
    const renewed = await signedInGrant();
    if (renewed.grant !== null) {
      grant = renewed.grant;
      renewBefore(renewed.notAfter);
    } else if (renewed.retry) {
      renewAfter(Math.min(RENEW_MIN_MS * 2 ** failures, RENEW_AHEAD_MS), failures + 1);
    }
  }, Math.min(delay, RENEW_MAX_MS));
}

// ---- host commands ---------------------------------------------------------------

// Whether `folder` + `rest` is an address inside `folder` (both relative to
// the page) as the browser reads it: an address drops tabs and line breaks
// and takes "%2e" for a dot, so a path free of ".." may still climb out.
// And as many hosts read it, escapes decoded first: the browser sends an
// escaped slash ("%2f") as it is, which such a host takes for a slash.
function inside(folder, rest) {
  let decoded;
  try {
    decoded = decodeURIComponent(rest);
  } catch {
    return false;  // an escape no host reads the same way
  }
  const base = new URL(folder, document.baseURI);
  return [rest, decoded].every((path) => {
    const address = new URL(folder + path, document.baseURI);
    return address.origin === base.origin && address.pathname.startsWith(base.pathname);
  });
}

const descriptors = new Map();  // api -> promise of the parsed wire/<api>.json

function descriptor(api) {
  if (!descriptors.has(api)) {
    const loading = (async () => {
      // An API name that leaves the folder names no descriptor.
      if (!inside('wire/', `${api}.json`)) throw new Error(`no wire/${api}.json`);
      let got;
      try {
        got = await fetchText(`wire/${api}.json`);
      } catch (e) {
        // No answer (a hang, a network failure) is not kept: the next call asks again.
        if (descriptors.get(api) === loading) descriptors.delete(api);
        throw e;
      }
      if (!got.ok) throw new Error(`no wire/${api}.json`);
      return JSON.parse(got.text);
    })();
    loading.catch(() => {});  // an answer's failure is kept for the callers, not reported twice
    descriptors.set(api, loading);
  }
  return descriptors.get(api);
}

async function cellCall(api, op, req) {
  if (grant === null) throw new Error('this link carries no grant: open it from a tolvane mint link');
  return dynCall(grant, await descriptor(api), op, req, { openMs: LIMITS.openMs, callMs: LIMITS.callMs });
}

const own = (obj, key) =>
  obj !== null && typeof obj === 'object' && !Array.isArray(obj) && Object.prototype.hasOwnProperty.call(obj, key);

// "$name" texts become the argument of that name (null when missing).
function fill(template, args) {
  if (typeof template === 'string' && template.startsWith('$')) {
    const name = template.slice(1);
    return own(args, name) ? args[name] : null;
  }
  if (Array.isArray(template)) return template.map((item) => fill(item, args));
  if (template !== null && typeof template === 'object') {
    return Object.fromEntries(Object.entries(template).map(([key, item]) => [key, fill(item, args)]));
  }
  return template;
}

// The value at a dot path of object members; null once a step is missing.
function pick(value, path) {
  let current = value;
  for (const key of path.split('.')) {
    current = own(current, key) ? current[key] : null;
    if (current === null) return null;
  }
  return current;
}

function makeInvoke(faces) {
  return async function invoke(cmd, args = {}) {
    switch (cmd) {
      case 'faces':
        return faces.map((f) => ({ name: f.name, title: f.title, url: f.url ?? null, cells: f.cmds != null }));
      case 'face_file': {
        const path = String(args.path);
        const folder = `faces/${encodeURIComponent(args.face)}/`;
        if (path.includes('..') || !inside(folder, path)) throw new Error('path may not leave the face folder');
        const got = await fetchText(folder + path);
        if (!got.ok) throw new Error(`${args.face}/${path}: ${got.status}`);
        return got.text;
      }
      case 'face_cmd': {
        const face = faces.find((f) => f.name === args.face);
        const entry = face && own(face.cmds, args.cmd) ? face.cmds[args.cmd] : undefined;
        if (entry == null) throw new Error(`${args.face} has no command ${args.cmd} in faces.toml`);
        const answer = await cellCall(entry.api, entry.op, fill(entry.req ?? null, args.args ?? {}));
        return typeof entry.out === 'string' ? pick(answer, entry.out) : answer;
      }
      case 'cell_call': {
        const desc = await descriptor(args.api);
        const schema = args.schema;
        if (schema != null && schema !== '' && BigInt(schema) !== BigInt(desc.schema)) {
          throw new Error(`schema mismatch for ${args.api}: page ${schema}, cell ${desc.schema}`);
        }
        return cellCall(args.api, args.op, args.req);
      }
      case 'shots':
        return false;
      case 'share':
        location.href = `${GATE}/__gate/share`;
        return null;
      default:
        throw new Error(`${cmd}: not a shell command`);
    }
  };
}

// ---- start ---------------------------------------------------------------------------

const kept = await keptGrant();
grant = kept;
if (signedInGrantWanted(kept)) {
  const signedIn = await signedInGrant();
  if (signedIn.grant !== null) {
    grant = signedIn.grant;
    renewBefore(signedIn.notAfter);
  } else if (signedIn.retry && grant !== null) {
    renewAfter(RENEW_MIN_MS, 1);
  }
}

if ('serviceWorker' in navigator) {
  navigator.serviceWorker.register(new URL('./sw.js', import.meta.url)).catch(() => {});
}

const listing = await fetchText('faces.json');
if (!listing.ok) throw new Error(`faces.json: ${listing.status}`);
const faces = JSON.parse(listing.text);

window[BRIDGE] = {
  core: { invoke: makeInvoke(Array.isArray(faces) ? faces : []) },
  event: { listen: async () => () => {} },
  noGrant: grant === null,
};
