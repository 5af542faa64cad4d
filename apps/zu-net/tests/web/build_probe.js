// Reads the exported shell as a user would see it, and drives its bridge.

import { outcome } from './values.js';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The shell's load event comes before the browser build has installed its
// bridge (web.js waits for the grant and the face list first).
async function settled(limit = 15000) {
  const deadline = performance.now() + limit;
  const ready = () => window.__ZU__ && (document.querySelector('#tabs button[data-face]') || document.querySelector('#faces > .err'));
  while (!ready() && performance.now() < deadline) await sleep(50);
}

export async function bridgeState() {
  await settled();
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

// The face frame titled `title` once its tab has settled (and, with
// `output`, once the face wrote its answer or its failure).
export async function face(arg) {
  const deadline = performance.now() + (arg.limit ?? 20000);
  for (;;) {
    const frame = [...document.querySelectorAll('#faces iframe')].find((f) => f.title === arg.title);
    const tab = [...document.querySelectorAll('#tabs button[data-face]')].find((b) => b.textContent === arg.title);
    const doc = frame ? frame.contentDocument : null;
    const text = (id) => (doc && doc.getElementById(id) ? doc.getElementById(id).textContent : '');
    const seen = {
      state: tab ? tab.dataset.state : null,
      out: text('out'),
      err: text('err'),
      text: doc && doc.body ? doc.body.innerText : null,
    };
    const settled = seen.state === 'ready' || seen.state === 'error';
    if ((settled && (!arg.output || seen.out || seen.err)) || performance.now() > deadline) return seen;
    await sleep(50);
  }
}

export async function storage() {
  await settled();
  return { link: localStorage.getItem('zu-net.grant-link'), end: localStorage.getItem('zu-net.grant-end') };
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
