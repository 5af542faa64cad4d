// The page's descriptor codec against the host's, row by row: the C++ test
// hands in what the host wrote and read, the page does the same and says
// where the two differ.

import * as ww from '/webwire.js';
import { failure, revive, spaced, unhex } from './values.js';

// What the page would see of a decoded answer: the host's NaN and infinities
// arrive as null, so the page's are compared as null too.
function same(a, b) {
  if (typeof a === 'number' && !Number.isFinite(a)) a = null;
  if (typeof b === 'number' && !Number.isFinite(b)) b = null;
  if (typeof a === 'number' || typeof b === 'number') return Object.is(a, b);
  if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return a === b;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  return ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) && same(a[k], b[k]));
}

const shown = (v) => JSON.stringify(v, (_, x) => (typeof x === 'number' && !Number.isFinite(x) ? String(x) : x));

// batch: { desc: JSON text, rows: JSON text of [{ type, value?, hex, host: { ok: text, pos } | { error } }] }.
// Each row answers { enc?: hex | failure, dec: { ok, pos, same } | { error } }.
export function diffRows(batch) {
  const desc = JSON.parse(batch.desc);
  // The rows come as JSON text: in a script's object literal a "__proto__" key would not be a member.
  return JSON.parse(batch.rows).map((row) => {
    const out = {};
    if ('value' in row) {
      try {
        out.enc = { ok: spaced(ww.dynEnc(desc, row.type, revive(row.value))) };
      } catch (e) {
        out.enc = { error: failure(e) };
      }
    }
    const r = new ww.Reader(unhex(row.hex));
    try {
      const value = ww.dynDec(desc, row.type, r);
      out.dec = { ok: shown(value), pos: r.pos };
      if ('ok' in row.host) out.dec.same = same(value, JSON.parse(row.host.ok));
    } catch (e) {
      out.dec = { error: failure(e) };
    }
    return out;
  });
}
