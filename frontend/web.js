// The browser build: answers the shell page's host commands inside the page,
// in place of the window's IPC, so the shell runs from any static web host.
// Face files, the face list and the API descriptors are read next to the page;
// cell operations go over a websocket door with the grant the page was opened
// with (or that the page host's `grant` endpoint hands a signed-in user).

import { dynCall, grantFromLink } from './webwire.js';

// The same global the window's bridge uses (main.js).
const BRIDGE = '__ZU__';
// Base address of the web gate (as in main.js).
const GATE = 'https://gate.zu.example';

const LINK_KEY = 'zu-net.grant-link';
const END_KEY = 'zu-net.grant-end';
// A signed-in grant is renewed this long before its end, at most once a minute.
const RENEW_AHEAD_MS = 300000;
const RENEW_MIN_MS = 60000;
// A kept signed-in grant this close to its end is not used.
const END_MARGIN_S = 60;

let grant = null;

function hasGrantFragment(address) {
  return new URLSearchParams(new URL(address).hash.replace(/^#/, '')).has('g');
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

// The end of a stored signed-in grant (Unix seconds), or null when none is
// stored or it is not a number.
function storedEnd() {
  const text = localStorage.getItem(END_KEY);
  if (text === null) return null;
  const end = Number(text);
  return Number.isNaN(end) ? null : end;
}

function keptGrant() {
  const here = location.href;
  try {
    if (hasGrantFragment(here)) {
      localStorage.setItem(LINK_KEY, here);
      localStorage.removeItem(END_KEY);
      return grantOf(here);
    }
    const end = storedEnd();
    if (end !== null && end !== 0 && end - Date.now() / 1000 < END_MARGIN_S) return null;
    const link = localStorage.getItem(LINK_KEY);
    return link === null ? null : grantOf(link);
  } catch {
    return grantOf(here);
  }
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

// Asks the page host for a signed-in user's grant; null when there is none.
async function signedInGrant() {
  let answer;
  try {
    const response = await fetch('grant', { credentials: 'same-origin', cache: 'no-store' });
    if (!response.ok) return null;
    answer = await response.json();
  } catch {
    return null;
  }
  const address = `${location.href.split('#')[0]}#${answer.fragment}`;
  try {
    localStorage.setItem(LINK_KEY, address);
    localStorage.setItem(END_KEY, String(answer.not_after));
  } catch {
    // a page without storage still uses the grant it was given
  }
  // A missing or non-numeric end would make a zero delay and a tight loop.
  const untilEnd = Number(answer.not_after) * 1000 - Date.now() - RENEW_AHEAD_MS;
  const delay = Number.isFinite(untilEnd) ? Math.max(RENEW_MIN_MS, untilEnd) : RENEW_MIN_MS;
  setTimeout(async () => {
    const renewed = await signedInGrant();
    if (renewed !== null) grant = renewed;
  }, delay);
  return grantOf(address);
}

// ---- host commands ---------------------------------------------------------------

const descriptors = new Map();  // api -> promise of the parsed wire/<api>.json

function descriptor(api) {
  if (!descriptors.has(api)) {
    const loading = (async () => {
      const response = await fetch(`wire/${api}.json`);
      if (!response.ok) throw new Error(`no wire/${api}.json`);
      return response.json();
    })();
    loading.catch(() => {});  // the failure is kept for the callers, not reported twice
    descriptors.set(api, loading);
  }
  return descriptors.get(api);
}

async function cellCall(api, op, req) {
  if (grant === null) throw new Error('this link carries no grant: open it from a tolvane mint link');
  return dynCall(grant, await descriptor(api), op, req);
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
        if (path.includes('..')) throw new Error('path may not leave the face folder');
        const response = await fetch(`faces/${encodeURIComponent(args.face)}/${path}`);
        if (!response.ok) throw new Error(`${args.face}/${path}: ${response.status}`);
        return response.text();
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

const kept = keptGrant();
grant = kept;
if (signedInGrantWanted(kept)) {
  const signedIn = await signedInGrant();
  if (signedIn !== null) grant = signedIn;
}

if ('serviceWorker' in navigator) {
  navigator.serviceWorker.register(new URL('./sw.js', import.meta.url)).catch(() => {});
}

const listing = await fetch('faces.json');
if (!listing.ok) throw new Error(`faces.json: ${listing.status}`);
const faces = await listing.json();

window[BRIDGE] = {
  core: { invoke: makeInvoke(Array.isArray(faces) ? faces : []) },
  event: { listen: async () => () => {} },
  noGrant: grant === null,
};
