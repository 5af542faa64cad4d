// Reads the exported shell as a user would see it, and drives its bridge.

import { hex, outcome } from './values.js';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The shell's load event comes before the browser build has installed its
// bridge (web.js waits for the grant and the face list first).
async function settled(limit) {
  const deadline = performance.now() + (limit ?? 15000);
  const ready = () => window.__ZU__ && (document.querySelector('#tabs button[data-face]') || document.querySelector('#faces > .err'));
  while (!ready() && performance.now() < deadline) await sleep(50);
}

// With `limit`, waits that long at most for the shell to settle.
export async function bridgeState(arg = {}) {
  await settled(arg.limit);
  const bridge = window.__ZU__;
  return {
    present: Boolean(bridge),
    noGrant: bridge ? bridge.noGrant : null,
    keys: bridge ? Object.keys(bridge).sort() : [],
    tabs: [...document.querySelectorAll('#tabs button[data-face]')].map((b) => b.dataset.face),
  };
}

export async function invokeAll(calls) {
  await settled();
  const out = [];
  for (const [cmd, args] of calls) out.push(await outcome(window.__ZU__.core.invoke(cmd, args)));
  return out;
}

// What a face frame shows. A face frame has an origin of its own, so the
// test faces answer a "zu-test:read" message with their texts; a frame that
// runs no script (a note card) is read from the document the shell gave it.
function readFrame(frame) {
  return new Promise((resolve) => {
    const done = (seen) => {
      removeEventListener('message', on);
      resolve(seen);
    };
    const on = (event) => {
      if (event.source === frame.contentWindow && event.data && event.data.zuTest === 'read') done(event.data);
    };
    addEventListener('message', on);
    if (frame.contentWindow) frame.contentWindow.postMessage('zu-test:read', '*');
    setTimeout(() => {
      const html = frame.getAttribute('srcdoc');
      if (html === null) return done({ out: '', err: '', text: null });
      const doc = new DOMParser().parseFromString(html, 'text/html');
      for (const e of doc.querySelectorAll('style, script')) e.remove();
      const text = (id) => (doc.getElementById(id) ? doc.getElementById(id).textContent : '');
      done({ out: text('out'), err: text('err'), text: doc.body.textContent.trim() });
    }, 300);
  });
}

// The face frame titled `title` once its tab has settled (and, with
// `output`, once the face wrote its answer or its failure).
export async function face(arg) {
  const deadline = performance.now() + (arg.limit ?? 20000);
  for (;;) {
    const frame = [...document.querySelectorAll('#faces iframe')].find((f) => f.title === arg.title);
    const tab = [...document.querySelectorAll('#tabs button[data-face]')].find((b) => b.textContent === arg.title);
    const state = tab ? tab.dataset.state : null;
    const settled = state === 'ready' || state === 'error';
    const read = settled && frame ? await readFrame(frame) : { out: '', err: '', text: null };
    const seen = { state, sandbox: frame ? frame.getAttribute('sandbox') : null, ...read };
    delete seen.zuTest;
    if ((settled && (!arg.output || seen.out || seen.err)) || performance.now() > deadline) return seen;
    await sleep(50);
  }
}

// The grant kept in IndexedDB, read the way web.js keeps it: the door, the
// public key (hex) and what the signing key allows; null when none is kept,
// or the failure's text when IndexedDB cannot be used.
async function keptGrant() {
  try {
    if (!(await indexedDB.databases()).some((db) => db.name === 'zu-net')) return null;
    const db = await new Promise((resolve, reject) => {
      const opening = indexedDB.open('zu-net');
      opening.onsuccess = () => resolve(opening.result);
      opening.onerror = () => reject(opening.error);
    });
    const record = await new Promise((resolve, reject) => {
      const request = db.transaction('grant').objectStore('grant').get('current');
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
    db.close();
    if (!record) return null;
    const { type, extractable, usages } = record.key;
    return { door: record.door, id: hex(record.id), key: { type, extractable, usages } };
  } catch (e) {
    return `unavailable: ${e.message}`;
  }
}

// Where the page keeps its grant, and what the address bar shows.
export async function storage() {
  await settled();
  return {
    address: location.pathname + location.search + location.hash,
    local: Object.keys(localStorage).sort(),
    end: localStorage.getItem('zu-net.grant-end'),
    session: sessionStorage.getItem('zu-net.grant-link'),
    kept: await keptGrant(),
  };
}

// Every stored text of the page's origin that holds `text`.
export async function storedHolding(arg) {
  await settled();
  const out = [];
  for (const [where, area] of [['local', localStorage], ['session', sessionStorage]]) {
    for (const key of Object.keys(area)) if (area.getItem(key).includes(arg.text)) out.push(`${where}:${key}`);
  }
  return out;
}

// A grant link where an earlier build kept it.
export function setOldLink(arg) {
  localStorage.setItem('zu-net.grant-link', arg.link);
  return Object.keys(localStorage);
}

export async function setGrantEnd(arg) {
  await settled();
  localStorage.setItem('zu-net.grant-end', String(arg.end));
  return storage();
}

export async function heldTimers() {
  await settled();
  return (window.__zuHeldTimers || []).map((t) => t.delay);
}

export async function runHeldTimer(arg) {
  await window.__zuHeldTimers[arg.index].fn();
  return heldTimers();
}
