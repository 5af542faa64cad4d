// The wire client's codecs against byte vectors the C++ tests hand in.

import * as ww from '/webwire.js';
import { failure, plain, revive, spaced, unhex } from './values.js';

// Records the C++ tests also encode (the same layouts as their test types).
let refOf = null;
ww.defineTypes(({ struct, enm, ref }) => {
  refOf = ref;
  return {
    Inner: struct([['a', ww.u32], ['b', ww.str]]),
    Variant3: enm([['A', []], ['B', [['text', ww.str]]], ['C', [['x', ww.u8], ['y', ww.bool]]]]),
    Tree: struct([['kids', ww.vec(ref('Tree'))]]),
    // Records that hold themselves other than through a list.
    Chain: struct([['next', ww.opt(ref('Chain'))]]),
    Expr: enm([['Leaf', []], ['Neg', [['inner', ref('Expr')]]]]),
    Loop: struct([['again', ref('Loop')]]),
    Hello: struct([['api', ww.str], ['version', ww.u32], ['schema', ww.u64], ['proof', ww.bytes], ['spawn', ww.bool]]),
  };
});

// A codec from its spec: a primitive's name, or { form: parameter }.
function codecOf(spec) {
  if (typeof spec === 'string') return ww[spec];
  const [form, p] = Object.entries(spec)[0];
  switch (form) {
    case 'opt': return ww.opt(codecOf(p));
    case 'vec': return ww.vec(codecOf(p));
    case 'tup': return ww.tup(...p.map(codecOf));
    case 'arr': return ww.arr(p[0], codecOf(p[1]));
    case 'res': return ww.res(codecOf(p[0]), codecOf(p[1]));
    case 'fixedBytes': return ww.fixedBytes(p);
    case 'named': return refOf(p);
    default: throw new Error(`no codec spec ${form}`);
  }
}

function attempt(fn) {
  try {
    return { ok: plain(fn()) };
  } catch (e) {
    return { error: failure(e) };
  }
}

// Each row: { codec, value } to encode and/or { codec, hex } to decode as a
// whole record. Answers per row { enc, dec }, each { ok } or { error }.
export function codecRows(rows) {
  return rows.map((row) => {
    const codec = codecOf(row.codec);
    const out = {};
    if ('value' in row) out.enc = attempt(() => spaced(ww.toBytes(codec, revive(row.value))));
    if ('hex' in row) out.dec = attempt(() => ww.fromBytes(codec, unhex(row.hex)));
    return out;
  });
}

// Each row: { desc, type } as JSON texts (key order matters), then { value }
// (a JSON text, {"$big": digits} for a BigInt; absent for undefined) and/or { hex }.
export function dynRows(rows) {
  return rows.map((row) => {
    const desc = JSON.parse(row.desc);
    const type = JSON.parse(row.type);
    const out = {};
    if ('hex' in row) out.dec = attempt(() => ww.dynDec(desc, type, unhex(row.hex)));
    if (row.encode) {
      const value = row.value === undefined ? undefined : revive(JSON.parse(row.value));
      out.enc = attempt(() => spaced(ww.dynEnc(desc, type, value)));
    }
    return out;
  });
}

// Each row: { kind, id, op, hex } -> the frame's bytes.
export function frameRows(rows) {
  return rows.map((row) => attempt(() => spaced(ww.frameBytes(row.kind, row.id, row.op, unhex(row.hex)))));
}

// Frames at the payload limit and one byte over it: the header and length, or the failure.
export function limitFrames() {
  const frame = (size) => attempt(() => {
    const bytes = ww.frameBytes(ww.K_RESP, 1, 2, new Uint8Array(size));
    return { header: spaced(bytes.subarray(0, ww.HEADER)), length: bytes.length };
  });
  return { exact: frame(ww.MAX_PAYLOAD), over: frame(ww.MAX_PAYLOAD + 1) };
}

// Refusal records of the oldest revision, as the hello answer reads them.
export function refusals(hexes) {
  return hexes.map((h) => attempt(() => {
    const record = ww.readRefusal(unhex(h));
    return record instanceof ww.Refused ? failure(record) : { session: record.session };
  }));
}

// The readers' own limits.
export function readerLimits() {
  const read = (h, how) => attempt(() => new ww.Reader(unhex(h))[how]());
  return {
    number8: read('80 80 80 80 80 80 80 01', 'varint'),
    number10: read('80 80 80 80 80 80 80 80 80 00', 'varint'),
    number11: read('80 80 80 80 80 80 80 80 80 80 00', 'varint'),
    big19: read(`${'FF '.repeat(18)}03`, 'bigVarint'),
    big21: read('80 '.repeat(20) + '00', 'bigVarint'),
    short: read('80', 'varint'),
  };
}

// Each row: { lists } -> how many lists deep the Tree read from "01" for
// each list but the innermost ("00") is, or the failure (the value itself
// nests too deep for the tests' JSON reader).
export function nestedTrees(rows) {
  return rows.map(({ lists }) => attempt(() => {
    const bytes = new Uint8Array(lists).fill(1);
    bytes[lists - 1] = 0;
    let tree = ww.fromBytes(refOf('Tree'), bytes);
    let depth = 1;
    for (; tree.kids.length > 0; tree = tree.kids[0]) depth++;
    return depth;
  }));
}

// Each row: { type, ones } -> how many records deep the value read from
// `ones` bytes 01 and a last 00 is (none at all for 0), or the failure.
export function selfHolding(rows) {
  return rows.map(({ type, ones }) => attempt(() => {
    const bytes = new Uint8Array(ones > 0 ? ones + 1 : 0).fill(1);
    if (ones > 0) bytes[ones] = 0;
    let value = ww.fromBytes(refOf(type), bytes);
    let depth = 1;
    for (; value !== null && typeof value === 'object'; depth++) value = value.next ?? value.inner;
    return depth - 1;
  }));
}
