// The browser-side wire client. It reaches a cell through a websocket door
// (one frame per binary message), introduces itself with the bare Hello of the
// oldest wire revision and a hello proof signed in the page, and encodes
// requests and decodes answers from the same descriptor files as the desktop
// program. Typed clients get composite codecs, streams and a reconnecting link.
//
// Frame: a 17-byte little-endian header, then the payload.
//   offset 0  u32  payload length (at most MAX_PAYLOAD)
//          4  u8   kind (K_*)
//          5  u64  call or stream id (0 in the hello)
//         13  u32  operation number (0 in the hello)
//
// Hello payload (compact encoding): api text, version u32, schema u64,
// proof byte string, spawn byte (always 0 here).
//
// Hello proof: the signing input and the proof record, compact encoding.
//   signing input              proof
//   tag      text (16 bytes)   key    32 bytes raw
//   service  text              at_ms  u64
//   schema   u64               nonce  16 bytes raw
//   at_ms    u64               chain  byte string
//   nonce    16 bytes raw      sig    byte string (64 bytes)
//   key      32 bytes raw
//   chain    byte string
// The key moves: last but one in the signing input, first in the proof.

export const HEADER = 17;
export const MAX_PAYLOAD = 16 * 2 ** 20;
export const K_HELLO = 0;
export const K_REQ = 1;
export const K_RESP = 2;
export const K_ERR = 3;
export const K_SUB = 5;
export const K_ITEM = 6;
export const K_END = 7;
export const DEADLINE_MS = 1000;
export const SPAWN_WAIT_MS = 10000;
export const DOOR_PORT = 7700;

// The native gate signs and checks hello proofs under the same 16 bytes.
const HELLO_PROOF_TAG = 'zu-gate/hello/v1';
// A descriptor call waits longer than the default: the cell may be starting.
const CALL_DEADLINE_MS = 30000;
// The browser's timers count milliseconds in 32 signed bits: a longer delay
// (a limit of a month) would run at once, so `later` waits it out in steps.
const TIMER_MAX_MS = 2 ** 31 - 1;
// RFC 8410 PKCS #8 wrapping of a bare 32-byte Ed25519 seed.
const PKCS8_ED25519 = Uint8Array.of(
  0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20);

// Runs `fn` after `ms` milliseconds, also when that is beyond one timer's
// range; cancel() stops it.
function later(fn, ms) {
  let timer;
  const step = (left) => {
    timer = left > TIMER_MAX_MS ? setTimeout(() => step(left - TIMER_MAX_MS), TIMER_MAX_MS) : setTimeout(fn, left);
  };
  step(ms);
  return { cancel: () => clearTimeout(timer) };
}

// ---- failures ------------------------------------------------------------------

export class WireError extends Error {
  constructor(message) {
    super(message);
    this.name = 'WireError';
  }
}

export class Timeout extends WireError {
  constructor(message) {
    super(message);
    this.name = 'Timeout';
  }
}

export class Closed extends WireError {
  constructor(message) {
    super(message);
    this.name = 'Closed';
  }
}

export class DecodeError extends WireError {
  constructor(message) {
    super(message);
    this.name = 'DecodeError';
  }
}

// `kind` is the refusal variant's name; `detail` its text (or number), null
// when it has none; `extra` the Schema variant's three values.
export class Refused extends WireError {
  constructor(kind, detail = null, extra = null) {
    super(detail == null ? kind : `${kind}: ${detail}`);
    this.name = 'Refused';
    this.kind = kind;
    this.detail = detail;
    this.extra = extra;
  }
}

// `find` is the net.find failure, when there was one: { tag, cell, dep_chain, cause }.
export class Unreachable extends Error {
  constructor({ api, major, find = null, tried = '', cause = '' }) {
    super(unreachableText(api, major, find, cause));
    this.name = 'Unreachable';
    this.api = api;
    this.major = major;
    this.find = find;
    this.tried = tried;
    this.cause = cause;
  }
}

function unreachableText(api, major, find, cause) {
  if (find && find.tag === 'StartFailed') {
    const chain = Array.isArray(find.dep_chain) ? find.dep_chain.join(' -> ') : '';
    return `${api}@${major} could not start: ${find.cell} failed (${chain}): ${find.cause}`;
  }
  if (find) return `${api}@${major} not reachable: net.find ${find.tag}; ${cause}`;
  return `${api}@${major} not reachable: ${cause}`;
}

// JSON text for failure messages; big integers as their bare digits.
const bigJson = typeof JSON.rawJSON === 'function' ? (v) => JSON.rawJSON(v.toString()) : (v) => v.toString();
function jsonText(value) {
  if (value === undefined) return 'undefined';
  return JSON.stringify(value, (_, v) => (typeof v === 'bigint' ? bigJson(v) : v));
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const has = (obj, key) => isObject(obj) && Object.prototype.hasOwnProperty.call(obj, key);

// ---- writer and reader -------------------------------------------------------------

// A lone surrogate becomes U+FFFD, as TextEncoder writes it.
function utf8Length(text) {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) {
      n += 1;
    } else if (c < 0x800) {
      n += 2;
    } else if (c >= 0xd800 && c < 0xdc00 && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      n += 4;
      i++;
    } else {
      n += 3;
    }
  }
  return n;
}

const UTF8_IN = new TextEncoder();
// A leading byte order mark is part of the text, not a note to drop.
const UTF8_OUT = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
// Texts up to this long are copied by hand: a page allocates array buffers slowly.
const SHORT_TEXT = 64;

// Values that take no bytes (unit, empty shapes, lists of them) allowed in
// one answer, so a count from the answer cannot make work it did not pay for.
const MAX_EMPTY_VALUES = 1 << 16;
// Lists nested in one answer, as deep as the native reader takes them: only
// a record that holds a list of itself nests deeper, and the page's stack
// would end first.
const MAX_LIST_DEPTH = 128;
// Records (references by name) nested in one answer: two to each list the
// native reader takes. A record may also hold itself through an option or a
// variant, which the native codec cannot express and no list bound stops.
const MAX_RECORD_DEPTH = 2 * MAX_LIST_DEPTH;

export class Writer {
  constructor() {
    this.buf = new Uint8Array(64);
    this.view = new DataView(this.buf.buffer);
    this.len = 0;
  }

  room(n) {
    const need = this.len + n;
    if (need <= this.buf.length) return;
    const grown = new Uint8Array(Math.max(this.buf.length * 2, need));
    grown.set(this.buf.subarray(0, this.len));
    this.buf = grown;
    this.view = new DataView(grown.buffer);
  }

  byte(b) {
    this.room(1);
    this.buf[this.len++] = b & 0xff;
  }

  raw(bytes) {
    this.room(bytes.length);
    this.buf.set(bytes, this.len);
    this.len += bytes.length;
  }

  float(size, v) {
    this.room(size);
    if (size === 4) this.view.setFloat32(this.len, v, true);
    else this.view.setFloat64(this.len, v, true);
    this.len += size;
  }

  // A text's UTF-8 length as a varint, then its bytes.
  text(text) {
    const n = utf8Length(text);
    this.varint(n);
    this.room(n);
    if (n !== text.length || n > SHORT_TEXT) {
      UTF8_IN.encodeInto(text, this.buf.subarray(this.len, this.len + n));
    } else {
      for (let i = 0; i < n; i++) this.buf[this.len + i] = text.charCodeAt(i);
    }
    this.len += n;
  }

  // An unsigned LEB128 varint from a non-negative number or big integer.
  varint(v) {
    if (typeof v === 'bigint') {
      while (v >= 0x80n) {
        this.byte(Number(v & 0x7fn) | 0x80);
        v >>= 7n;
      }
      this.byte(Number(v));
      return;
    }
    while (v >= 0x80) {
      this.byte((v % 0x80) | 0x80);
      v = Math.floor(v / 0x80);
    }
    this.byte(v);
  }

  finish() {
    return this.buf.slice(0, this.len);
  }
}

export class Reader {
  constructor(bytes) {
    this.buf = bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes);
    this.view = null;  // made on the first float
    this.pos = 0;
    this.empty = MAX_EMPTY_VALUES;
    this.lists = 0;  // lists being read, one inside the other
    this.records = 0;  // records being read, one inside the other
  }

  // Ends a value read from position `before`: one that took no bytes uses
  // up one of the answer's values without bytes.
  paid(before) {
    if (this.pos === before && --this.empty < 0) {
      throw new DecodeError(`more than ${MAX_EMPTY_VALUES} values without bytes in the answer`);
    }
  }

  get left() {
    return this.buf.length - this.pos;
  }

  take(n) {
    if (n > this.left) throw new DecodeError('unexpected end of data');
    const out = this.buf.subarray(this.pos, this.pos + n);
    this.pos += n;
    return out;
  }

  byte() {
    if (this.pos >= this.buf.length) throw new DecodeError('unexpected end of data');
    return this.buf[this.pos++];
  }

  float(size) {
    if (size > this.left) throw new DecodeError('unexpected end of data');
    this.view ??= new DataView(this.buf.buffer, this.buf.byteOffset, this.buf.byteLength);
    const v = size === 4 ? this.view.getFloat32(this.pos, true) : this.view.getFloat64(this.pos, true);
    this.pos += size;
    return v;
  }

  // `n` bytes of strict UTF-8 as a text.
  text(n) {
    if (n > this.left) throw new DecodeError('unexpected end of data');
    if (n <= SHORT_TEXT) {
      let out = '';
      let i = 0;
      for (; i < n && this.buf[this.pos + i] < 0x80; i++) out += String.fromCharCode(this.buf[this.pos + i]);
      if (i === n) {
        this.pos += n;
        return out;
      }
    }
    const bytes = this.take(n);
    try {
      return UTF8_OUT.decode(bytes);
    } catch (e) {
      throw new DecodeError(e.message);
    }
  }

  // At most 10 bytes, as the native reader takes a count; a value past 2^53
  // is not exact, and fails as a count (no answer holds that many bytes).
  varint() {
    let value = 0;
    let scale = 1;
    for (let i = 0; i < 10; i++) {
      const b = this.byte();
      if (i === 9 && b > 0x01) break;  // past 64 bits
      value += (b & 0x7f) * scale;
      if ((b & 0x80) === 0) return value;
      scale *= 0x80;
    }
    throw new DecodeError('varint too long for a number');
  }

  bigVarint() {
    let value = 0n;
    let shift = 0n;
    for (let i = 0; i < 20; i++) {
      const b = this.byte();
      value |= BigInt(b & 0x7f) << shift;
      if ((b & 0x80) === 0) return value;
      shift += 7n;
    }
    throw new DecodeError('varint too long');
  }
}

// ---- primitive codecs -----------------------------------------------------------------

// The most bytes the native reader takes for an integer of `width` bits.
const varintBytes = (width) => Math.ceil(width / 7);

// Fails when the varint read from `start` took more bytes than `width` bits need.
function checkLength(r, start, width, name) {
  if (r.pos - start > varintBytes(width)) throw new DecodeError(`${name} varint too long`);
}

function unsignedSmall(width) {
  const max = 2 ** width - 1;
  return {
    enc(w, v) {
      if (!Number.isInteger(v) || v < 0 || v > max) throw new RangeError(`u${width} out of range: ${v}`);
      w.varint(v);
    },
    dec(r) {
      const start = r.pos;
      const v = r.varint();
      if (v > max) throw new DecodeError(`u${width} overflow`);
      checkLength(r, start, width, `u${width}`);
      return v;
    },
  };
}

function signedSmall(width) {
  const max = 2 ** (width - 1) - 1;
  const min = -(2 ** (width - 1));
  return {
    enc(w, v) {
      if (!Number.isInteger(v) || v < min || v > max) throw new RangeError(`i${width} out of range: ${v}`);
      w.varint(v >= 0 ? v * 2 : -v * 2 - 1);
    },
    dec(r) {
      const start = r.pos;
      const z = r.varint();
      const v = z % 2 === 0 ? z / 2 : -(z + 1) / 2;
      if (v < min || v > max) throw new DecodeError(`i${width} overflow`);
      checkLength(r, start, width, `i${width}`);
      return v;
    },
  };
}

// Safe whole numbers are taken too, so a typed client may pass small values
// plainly; a larger number may already be rounded and is refused.
function asBig(v, name) {
  if (typeof v === 'bigint') return v;
  if (Number.isSafeInteger(v)) return BigInt(v);
  if (Number.isInteger(v)) throw new RangeError(`${name} out of range: ${v} is beyond 2^53; give it as a BigInt`);
  throw new RangeError(`${name} out of range: ${v}`);
}

function unsignedBig(width) {
  const max = (1n << BigInt(width)) - 1n;
  const name = `u${width}`;
  return {
    enc(w, v) {
      const big = asBig(v, name);
      if (big < 0n || big > max) throw new RangeError(`${name} out of range: ${v}`);
      w.varint(big);
    },
    dec(r) {
      const start = r.pos;
      const v = r.bigVarint();
      if (v > max) throw new DecodeError(`${name} overflow`);
      checkLength(r, start, width, name);
      return v;
    },
  };
}

function signedBig(width) {
  const max = (1n << BigInt(width - 1)) - 1n;
  const min = -(1n << BigInt(width - 1));
  const name = `i${width}`;
  return {
    enc(w, v) {
      const big = asBig(v, name);
      if (big < min || big > max) throw new RangeError(`${name} out of range: ${v}`);
      w.varint(big >= 0n ? big << 1n : (-big << 1n) - 1n);
    },
    dec(r) {
      const start = r.pos;
      const z = r.bigVarint();
      const v = (z & 1n) === 0n ? z >> 1n : -((z + 1n) >> 1n);
      if (v < min || v > max) throw new DecodeError(`${name} overflow`);
      checkLength(r, start, width, name);
      return v;
    },
  };
}

function float(size) {
  return {
    enc: (w, v) => w.float(size, v),
    dec: (r) => r.float(size),
  };
}

export const u8 = {
  enc(w, v) {
    if (!Number.isInteger(v) || v < 0 || v > 255) throw new RangeError(`u8 out of range: ${v}`);
    w.byte(v);
  },
  dec: (r) => r.byte(),
};
export const i8 = {
  enc(w, v) {
    if (!Number.isInteger(v) || v < -128 || v > 127) throw new RangeError(`i8 out of range: ${v}`);
    w.byte(v & 0xff);
  },
  dec: (r) => (r.byte() << 24) >> 24,
};
export const u16 = unsignedSmall(16);
export const u32 = unsignedSmall(32);
export const i16 = signedSmall(16);
export const i32 = signedSmall(32);
export const u64 = unsignedBig(64);
export const u128 = unsignedBig(128);
export const i64 = signedBig(64);
export const i128 = signedBig(128);
export const f32 = float(4);
export const f64 = float(8);
export const bool = {
  enc: (w, v) => w.byte(v ? 1 : 0),
  dec(r) {
    const b = r.byte();
    if (b > 1) throw new DecodeError('bad bool');
    return b === 1;
  },
};
export const str = {
  enc(w, v) {
    if (typeof v !== 'string') throw new RangeError(`expected a string, got ${jsonText(v)}`);
    w.text(v);
  },
  dec: (r) => r.text(r.varint()),
};
export const unit = {
  enc() {},
  dec: () => null,
};
export const bytes = {
  enc(w, v) {
    const b = v instanceof Uint8Array ? v : byteList(v);
    w.varint(b.length);
    w.raw(b);
  },
  dec: (r) => r.take(r.varint()).slice(),
};

// A list of numbers as bytes; each must be a byte, not wrapped silently.
function byteList(v) {
  const items = listOf(v);
  const out = new Uint8Array(items.length);
  items.forEach((x, i) => {
    if (!Number.isInteger(x) || x < 0 || x > 255) throw new RangeError(`u8 out of range: ${x}`);
    out[i] = x;
  });
  return out;
}

function listOf(v) {
  if (Array.isArray(v) || (ArrayBuffer.isView(v) && !(v instanceof DataView))) return v;
  throw new RangeError(`expected a list, got ${jsonText(v)}`);
}

// ---- composite codecs -------------------------------------------------------------------

export function fixedBytes(n) {
  return {
    enc(w, v) {
      const b = v instanceof Uint8Array ? v : byteList(v);
      if (b.length !== n) throw new RangeError(`expected ${n} bytes, got ${b.length}`);
      w.raw(b);
    },
    dec: (r) => r.take(n).slice(),
  };
}

export function vec(item) {
  return {
    enc(w, v) {
      const items = listOf(v);
      w.varint(items.length);
      for (const x of items) item.enc(w, x);
    },
    dec(r) {
      const count = r.varint();
      if (count > MAX_PAYLOAD) throw new DecodeError('vec too long');
      if (++r.lists > MAX_LIST_DEPTH) throw new DecodeError(`lists nest deeper than ${MAX_LIST_DEPTH} levels`);
      const out = [];
      for (let i = 0; i < count; i++) {
        const before = r.pos;
        out.push(item.dec(r));
        r.paid(before);
      }
      r.lists--;
      return out;
    },
  };
}

export function opt(codec) {
  return {
    enc(w, v) {
      if (v == null) {
        w.byte(0);
      } else {
        w.byte(1);
        codec.enc(w, v);
      }
    },
    dec(r) {
      const tag = r.byte();
      if (tag === 0) return null;
      if (tag === 1) return codec.dec(r);
      throw new DecodeError('bad option tag');
    },
  };
}

export function res(ok, err) {
  return {
    enc(w, v) {
      if (v != null && typeof v === 'object' && 'ok' in v) {
        w.byte(0);
        ok.enc(w, v.ok);
      } else {
        w.byte(1);
        err.enc(w, v == null ? undefined : v.err);
      }
    },
    dec(r) {
      const tag = u32.dec(r);  // the native reader's index, not a byte
      if (tag === 0) return { ok: ok.dec(r) };
      if (tag === 1) return { err: err.dec(r) };
      throw new DecodeError('bad result tag');
    },
  };
}

export function tup(...codecs) {
  return {
    enc(w, v) {
      if (!Array.isArray(v) || v.length !== codecs.length) throw new RangeError(`expected a ${codecs.length}-tuple`);
      codecs.forEach((c, i) => c.enc(w, v[i]));
    },
    dec: (r) => codecs.map((c) => c.dec(r)),
  };
}

export function arr(n, codec) {
  return {
    enc(w, v) {
      const items = listOf(v);
      if (items.length !== n) throw new RangeError(`expected ${n} items, got ${items.length}`);
      for (const x of items) codec.enc(w, x);
    },
    dec(r) {
      const out = [];
      for (let i = 0; i < n; i++) {
        const before = r.pos;
        out.push(codec.dec(r));
        r.paid(before);
      }
      return out;
    },
  };
}

// Records, enumerations and references by name are made only by generated
// typed clients, through defineTypes; references look the name up at each
// use so records may refer to themselves.
const TYPES = new Map();

function struct(fields) {
  return {
    enc(w, v) {
      for (const [name, codec] of fields) codec.enc(w, v == null ? undefined : v[name]);
    },
    dec: (r) => Object.fromEntries(fields.map(([name, codec]) => [name, codec.dec(r)])),
  };
}

function enm(variants) {
  return {
    enc(w, v) {
      const index = variants.findIndex(([name]) => v != null && v.tag === name);
      if (index < 0) throw new RangeError(`not a variant of this enum: ${jsonText(v)}`);
      w.varint(index);
      for (const [name, codec] of variants[index][1]) codec.enc(w, v[name]);
    },
    dec(r) {
      const index = u32.dec(r);
      if (index >= variants.length) throw new DecodeError(`enum variant ${index} out of range`);
      const [tag, fields] = variants[index];
      return Object.fromEntries([['tag', tag], ...fields.map(([name, codec]) => [name, codec.dec(r)])]);
    },
  };
}

function ref(name) {
  const target = () => {
    const codec = TYPES.get(name);
    if (!codec) throw new WireError(`unknown type ${name}`);
    return codec;
  };
  return {
    enc: (w, v) => target().enc(w, v),
    dec(r) {
      if (++r.records > MAX_RECORD_DEPTH) throw new DecodeError(`records nest deeper than ${MAX_RECORD_DEPTH} levels`);
      const out = target().dec(r);
      r.records--;
      return out;
    },
  };
}

// Fills the type table: `define` receives the record builders
// { struct, enm, ref } and answers an object of type name -> codec.
export function defineTypes(define) {
  for (const [name, codec] of Object.entries(define({ struct, enm, ref }))) TYPES.set(name, codec);
}

// One writer kept between encodings, for a page allocates array buffers
// slowly. An encoding never waits, so only a nested one (a getter of the
// value encoding something else) finds it taken, and makes its own.
let spare = null;
const SPARE_LIMIT = 1 << 20;

function encoded(fill) {
  const w = spare ?? new Writer();
  spare = null;
  try {
    fill(w);
    return w.finish();
  } finally {
    w.len = 0;
    if (w.buf.length <= SPARE_LIMIT) spare = w;
  }
}

export function toBytes(codec, value) {
  return encoded((w) => codec.enc(w, value));
}

export function fromBytes(codec, input) {
  const r = new Reader(input);
  const value = codec.dec(r);
  if (r.left !== 0) throw new DecodeError('trailing bytes');
  return value;
}

// ---- descriptor-driven codec -----------------------------------------------------------------
//
// The browser's own reading of the descriptors' type language, as a face
// author reads it. Primitives are the codecs above, with their range checks
// and texts; a missing or null value encodes as 0 (false for "bool", an empty
// byte string for "bytes"); a 64- or 128-bit integer may be a number, a
// numeric text or a BigInt, and such an answer decodes to the nearest
// ordinary number, so every answer is plain JSON. A composite is chosen by
// its first key as written; lists are written as given, without count checks.
// Bounds of this reader's own: how deep types nest, and how many values
// without bytes one answer may hold.

const MAX_DEPTH = 128;
const TOO_DEEP = `types nest deeper than ${MAX_DEPTH} levels`;

const PRIMITIVES = { u8, i8, u16, u32, i16, i32, u64, u128, i64, i128, f32, f64, bool, str, unit, bytes };
const WIDE = new Set(['u64', 'u128', 'i64', 'i128']);
const COMPOSITES = new Set(['vec', 'opt', 'arr', 'fixed', 'tup', 'res', 'named']);
const shown = (v) => jsonText(v === undefined ? null : v);

function primitive(name) {
  if (!Object.prototype.hasOwnProperty.call(PRIMITIVES, name)) throw new WireError(`unknown type ${name}`);
  return PRIMITIVES[name];
}

// A whole number or a numeric text as a BigInt, for the wide codecs; a text
// that is no integer literal fails with the browser's own message, anything
// else goes to the codec as it is (which refuses it).
function wide(v) {
  if (typeof v === 'number' && Number.isInteger(v)) return BigInt(v);
  if (typeof v === 'string') return BigInt(v);
  return v;
}

function encPrimitive(name, v, w) {
  const codec = primitive(name);
  if (v == null && name !== 'str' && name !== 'unit') {
    // A missing number, flag or byte string: 0, false or none.
    v = name === 'bool' ? false : name === 'bytes' ? [] : 0;
  }
  codec.enc(w, WIDE.has(name) ? wide(v) : v);
}

function decPrimitive(name, r) {
  const v = primitive(name).dec(r);
  if (WIDE.has(name)) return Number(v);
  if (name === 'bytes') return Array.from(v);
  return v;
}

function element(list, i) {
  return Array.isArray(list) && i < list.length ? list[i] : null;
}

// A count in a descriptor: a non-negative integer, else 0.
const countOf = (n) => (Number.isInteger(n) && n > 0 ? n : 0);

// What a descriptor's objects were read as, so each is read once: a
// descriptor is never changed while it is in use.
const READ_TYPES = new WeakMap();   // composite type expression -> [form, parameter]
const READ_FIELDS = new WeakMap();  // named shape's list -> [[name, type]], or null when an entry is bad

// [form, parameter] of a composite type expression: its first key as written.
function readType(ty) {
  let read = isObject(ty) ? READ_TYPES.get(ty) : undefined;
  if (read === undefined) {
    const key = isObject(ty) ? Object.keys(ty)[0] : undefined;
    if (key === undefined) throw new WireError('bad type');
    if (!COMPOSITES.has(key)) throw new WireError(`unknown type ${key}`);
    read = [key, ty[key]];
    READ_TYPES.set(ty, read);
  }
  return read;
}

function readShape(shape) {
  if (shape === 'unit') return { unit: true };
  if (isObject(shape)) {
    if (Array.isArray(shape.tuple)) return { tuple: shape.tuple };
    if (Array.isArray(shape.named)) return { named: shape.named };
  }
  throw new WireError(`bad shape ${shown(shape)}`);
}

// A named shape's field entry: [name, type]; the type is null when missing.
function checkField(entry) {
  if (!Array.isArray(entry) || typeof entry[0] !== 'string') throw new WireError(`bad field ${shown(entry)}`);
}

// The field entries of a named shape, their names made property keys once
// (a text read from JSON is not one yet); the list itself when an entry is
// bad, which then fails in its turn.
function fieldsOf(named) {
  let fields = READ_FIELDS.get(named);
  if (fields === undefined) {
    const good = named.every((e) => Array.isArray(e) && typeof e[0] === 'string');
    fields = good ? named.map((e) => [Object.keys({ [e[0]]: 0 })[0], e.length > 1 ? e[1] : null]) : null;
    READ_FIELDS.set(named, fields);
  }
  return fields ?? named;
}

// [name, definition] of a named type: { struct } or { variants }.
function definition(desc, param) {
  const name = typeof param === 'string' ? param : '';
  const types = isObject(desc) ? desc.types : undefined;
  if (!has(types, name)) throw new WireError(`${isObject(desc) ? desc.api : undefined}: unknown type ${name}`);
  const def = types[name];
  if (has(def, 'struct')) return [name, { struct: def.struct }];
  if (isObject(def) && Array.isArray(def.enum)) return [name, { variants: def.enum }];
  throw new WireError(`type ${name} is neither a struct nor an enum`);
}

const variantName = (entry) => (Array.isArray(entry) && typeof entry[0] === 'string' ? entry[0] : null);
const member = (v, name) => (v !== null && typeof v === 'object' ? v[name] : undefined);

function encValue(desc, ty, v, w, depth) {
  if (depth > MAX_DEPTH) throw new WireError(TOO_DEEP);
  if (typeof ty === 'string') {
    encPrimitive(ty, v, w);
    return;
  }
  const [form, p] = readType(ty);
  switch (form) {
    case 'vec': {
      const items = listOf(v);
      w.varint(items.length);
      for (const x of items) encValue(desc, p, x, w, depth + 1);
      return;
    }
    case 'opt':
      if (v == null) {
        w.byte(0);
        return;
      }
      w.byte(1);
      encValue(desc, p, v, w, depth + 1);
      return;
    case 'arr':
      for (const x of listOf(v)) encValue(desc, element(p, 1), x, w, depth + 1);
      return;
    case 'fixed':
      w.raw(v instanceof Uint8Array ? v : byteList(v));
      return;
    case 'tup': {
      if (!Array.isArray(p)) throw new WireError(`tup needs a list of types, got ${shown(p)}`);
      const items = listOf(v);
      p.forEach((t, i) => encValue(desc, t, items[i], w, depth + 1));
      return;
    }
    case 'res':
      if (has(v, 'Ok')) {
        w.byte(0);
        encValue(desc, element(p, 0), v.Ok, w, depth + 1);
      } else {
        w.byte(1);
        encValue(desc, element(p, 1), member(v, 'Err'), w, depth + 1);
      }
      return;
    default:  // named
      encNamed(desc, p, v, w, depth);
  }
}

// An enum's names, each to its first entry of that name: a request of many
// values of an enum of many variants would search the list for every value.
const VARIANT_INDEX = new WeakMap();  // variants list -> Map(name -> index)
function variantIndex(variants) {
  let index = VARIANT_INDEX.get(variants);
  if (index === undefined) {
    index = new Map();
    variants.forEach((entry, i) => {
      const name = variantName(entry);
      if (name !== null && !index.has(name)) index.set(name, i);
    });
    VARIANT_INDEX.set(variants, index);
  }
  return index;
}

function encNamed(desc, p, v, w, depth) {
  const [typeName, def] = definition(desc, p);
  if (def.struct !== undefined) return encShape(desc, def.struct, v, w, depth + 1);
  const name = typeof v === 'string' ? v : v !== null && typeof v === 'object' ? Object.keys(v)[0] : undefined;
  const index = variantIndex(def.variants).get(name);
  if (index === undefined) throw new RangeError(`${typeName}: no variant ${name}`);
  w.varint(index);
  const entry = def.variants[index];
  const payload = member(v, name);
  if (entry.length >= 2) {
    if (entry[1] !== 'unit') encShape(desc, entry[1], payload, w, depth + 1);
    return undefined;
  }
  // A variant listed by name alone carries nothing.
  if (payload != null) throw new RangeError(`variant ${name} has no shape`);
  return undefined;
}

function encShape(desc, shape, v, w, depth) {
  if (depth > MAX_DEPTH) throw new WireError(TOO_DEEP);
  const read = readShape(shape);
  if (read.unit) return;
  if (read.tuple) {
    const types = read.tuple;
    // One positional field is a newtype: the value itself, not a list.
    if (types.length === 1) {
      encValue(desc, types[0], v, w, depth + 1);
      return;
    }
    const items = listOf(v);
    types.forEach((t, i) => encValue(desc, t, items[i], w, depth + 1));
    return;
  }
  for (const entry of fieldsOf(read.named)) {
    checkField(entry);
    const name = entry[0];
    const field = v !== null && typeof v === 'object' && Object.prototype.hasOwnProperty.call(v, name) ? v[name] : undefined;
    encValue(desc, entry.length > 1 ? entry[1] : null, field, w, depth + 1);
  }
}

// The reader of one answer (which keeps its budget of values without bytes).
class DynReader {
  constructor(desc, r) {
    this.desc = desc;
    this.r = r;
  }

  value(ty, depth) {
    const before = this.r.pos;
    const out = this.valueOf(ty, depth);
    this.r.paid(before);
    return out;
  }

  valueOf(ty, depth) {
    if (depth > MAX_DEPTH) throw new WireError(TOO_DEEP);
    if (typeof ty === 'string') return decPrimitive(ty, this.r);
    const [form, p] = readType(ty);
    const r = this.r;
    switch (form) {
      case 'vec': return this.items(r.varint(), p, depth);
      case 'opt': return r.byte() === 0 ? null : this.value(p, depth + 1);
      case 'arr': return this.items(countOf(element(p, 0)), element(p, 1), depth);
      case 'fixed': return Array.from(r.take(countOf(p)));
      case 'tup':
        if (!Array.isArray(p)) throw new WireError(`tup needs a list of types, got ${shown(p)}`);
        return p.map((t) => this.value(t, depth + 1));
      case 'res':
        return r.varint() === 0 ? { Ok: this.value(element(p, 0), depth + 1) } : { Err: this.value(element(p, 1), depth + 1) };
      default: return this.named(p, depth);
    }
  }

  items(count, ty, depth) {
    if (count > MAX_PAYLOAD) throw new DecodeError('vec too long');
    const out = [];  // grows as items arrive: the count may lie
    for (let i = 0; i < count; i++) out.push(this.value(ty, depth + 1));
    return out;
  }

  named(p, depth) {
    const [, def] = definition(this.desc, p);
    if (def.struct !== undefined) return this.shape(def.struct, depth + 1);
    const index = this.r.varint();
    if (index >= def.variants.length) throw new DecodeError(`variant ${index} out of range`);
    const entry = def.variants[index];
    const name = variantName(entry);
    if (name === null) throw new WireError(`bad variant ${shown(entry)}`);
    if (entry.length < 2) throw new WireError(`variant ${name} has no shape`);
    if (entry[1] === 'unit') return name;
    return { [name]: this.shape(entry[1], depth + 1) };
  }

  shape(shape, depth) {
    if (depth > MAX_DEPTH) throw new WireError(TOO_DEEP);
    const read = readShape(shape);
    if (read.unit) return null;
    if (read.tuple) {
      if (read.tuple.length === 1) return this.value(read.tuple[0], depth + 1);
      return read.tuple.map((t) => this.value(t, depth + 1));
    }
    const out = {};
    for (const entry of fieldsOf(read.named)) {
      checkField(entry);
      const value = this.value(entry.length > 1 ? entry[1] : null, depth + 1);
      // Defined, not assigned, so a field named __proto__ stays a field.
      if (entry[0] === '__proto__') Object.defineProperty(out, entry[0], { value, enumerable: true, writable: true, configurable: true });
      else out[entry[0]] = value;
    }
    return out;
  }
}

// Encodes `value` by the type expression; the bytes (appended to `w` when given).
export function dynEnc(desc, ty, value, w = null) {
  if (w === null) return encoded((own) => encValue(desc, ty, value, own, 0));
  encValue(desc, ty, value, w, 0);
  return w.finish();
}

// Decodes one value by the type expression; bytes after it are left unread.
export function dynDec(desc, ty, reader) {
  return new DynReader(desc, reader instanceof Reader ? reader : new Reader(reader)).value(ty, 0);
}

function dynCodec(desc, ty) {
  return {
    enc: (w, v) => encValue(desc, ty, v, w, 0),
    dec: (r) => new DynReader(desc, r).value(ty, 0),
  };
}

// ---- hello, proof and refusals ----------------------------------------------------------------

// The API the next Hello and proof are made for. Read synchronously before
// any wait, so overlapping calls for different APIs cannot mix them up.
const API = { name: '', version: 0, schema: 0n };

export function useApi(name, version, schema) {
  API.name = name;
  API.version = version;
  API.schema = schema;
}

function fromBase64Url(text) {
  let b64 = text.replace(/-/g, '+').replace(/_/g, '/');
  while (b64.length % 4 !== 0) b64 += '=';
  return Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
}

// The signing input of a hello proof for `service` and `schema`, with the
// proof's key, time, nonce and chain.
export function signedBytes(service, schema, proof) {
  const w = new Writer();
  str.enc(w, HELLO_PROOF_TAG);
  str.enc(w, service);
  u64.enc(w, schema);
  u64.enc(w, proof.at_ms);
  w.raw(proof.nonce);
  w.raw(proof.key);
  bytes.enc(w, proof.chain);
  return w.finish();
}

// The grant with its seed turned into a signing key that cannot be exported,
// so not even the page can read the seed back: { door, chain, key, id }, the
// id being the public key (the proof's node id). The caller wipes the seed.
export async function grantKey(grant) {
  const pkcs8 = new Uint8Array(PKCS8_ED25519.length + grant.seed.length);
  pkcs8.set(PKCS8_ED25519);
  pkcs8.set(grant.seed, PKCS8_ED25519.length);
  try {
    // Only an extractable key shows its public half; this one lives for two steps.
    const loose = await crypto.subtle.importKey('pkcs8', pkcs8, { name: 'Ed25519' }, true, ['sign']);
    const jwk = await crypto.subtle.exportKey('jwk', loose);
    const key = await crypto.subtle.importKey('jwk', jwk, { name: 'Ed25519' }, false, ['sign']);
    return { door: grant.door, chain: grant.chain, key, id: fromBase64Url(jwk.x) };
  } finally {
    pkcs8.fill(0);
  }
}

// A fresh proof for the current API, signed with the grant's key (made from
// its seed first when the grant carries only the seed).
export async function webProof(grant) {
  const service = API.name;
  const schema = API.schema;
  const signer = grant.key ? grant : await grantKey(grant);
  const proof = {
    key: signer.id,
    at_ms: BigInt(Math.max(0, Date.now())),
    nonce: crypto.getRandomValues(new Uint8Array(16)),
    chain: grant.chain,
  };
  const signing = signedBytes(service, schema, proof);
  const sig = new Uint8Array(await crypto.subtle.sign({ name: 'Ed25519' }, signer.key, signing));
  const w = new Writer();
  w.raw(proof.key);
  u64.enc(w, proof.at_ms);
  w.raw(proof.nonce);
  bytes.enc(w, proof.chain);
  bytes.enc(w, sig);
  return w.finish();
}

function helloPayload(api, proof) {
  const w = new Writer();
  str.enc(w, api.name);
  u32.enc(w, api.version);
  u64.enc(w, api.schema);
  bytes.enc(w, proof);
  w.byte(0);
  return w.finish();
}

const TEXT_REFUSALS = { 2: 'Gate', 3: 'Right', 5: 'NoCell', 6: 'Decode', 7: 'Remote' };

// A refusal record of the oldest revision: { session } for Ok, else a
// Refused (returned, not thrown). Throws DecodeError when unreadable.
export function readRefusal(payload) {
  const r = new Reader(payload);
  const index = r.varint();
  if (index === 0) return { session: u64.dec(r) };
  if (index === 1) {
    const ours = u64.dec(r);
    const theirs = u64.dec(r);
    const api = str.dec(r);
    return new Refused('Schema', `server has schema 0x${ours.toString(16)}, this client 0x${theirs.toString(16)} (api ${api})`,
      { ours, theirs, api });
  }
  if (index === 4) return new Refused('UnknownOp', u32.dec(r));
  if (Object.prototype.hasOwnProperty.call(TEXT_REFUSALS, index)) return new Refused(TEXT_REFUSALS[index], str.dec(r));
  throw new DecodeError(`unknown Refusal variant ${index}`);
}

// The failure a refusal frame stands for.
function refusalOf(payload) {
  let record;
  try {
    record = readRefusal(payload);
  } catch {
    return new Refused('Remote', 'bad error body');
  }
  return record instanceof Refused ? record : new Refused('Ok');
}

// ---- connection -------------------------------------------------------------------------------

const CLOSED = 'closed';
// A receive buffer up to this size is kept between messages.
const KEEP_RX = 256 * 1024;

// One frame: the header, then the payload (at most MAX_PAYLOAD bytes).
export function frameBytes(kind, id, op, payload) {
  if (payload.length > MAX_PAYLOAD) {
    throw new WireError(`a frame of ${payload.length} bytes is over the ${MAX_PAYLOAD}-byte limit`);
  }
  const frame = new Uint8Array(HEADER + payload.length);
  const view = new DataView(frame.buffer);
  view.setUint32(0, payload.length, true);
  view.setUint8(4, kind);
  view.setUint32(5, id % 2 ** 32, true);
  view.setUint32(9, Math.floor(id / 2 ** 32), true);
  view.setUint32(13, op, true);
  frame.set(payload, HEADER);
  return frame;
}

export class ConnBase {
  constructor(ws) {
    this.ws = ws;
    this.session = 0n;
    this.deadline = DEADLINE_MS;
    this.nextId = 1;
    this.rx = new Uint8Array(0);  // receive buffer; bytes rxStart..rxEnd are pending
    this.rxStart = 0;
    this.rxEnd = 0;
    this.calls = new Map();    // id -> receiver of the answer frame
    this.streams = new Map();  // id -> Subscription
    this.closed = false;
    this.first = null;         // receiver of the first frame
    ws.binaryType = 'arraybuffer';
    ws.addEventListener('message', (e) => this.onMessage(e.data));
    ws.addEventListener('close', () => this.onClosed());
  }

  // Opens the socket, says `hello` and waits for the answer, each within `limit` ms.
  static async open(address, hello, limit = SPAWN_WAIT_MS) {
    const ws = new WebSocket(address);
    ws.binaryType = 'arraybuffer';
    await new Promise((resolve, reject) => {
      const done = () => {
        timer.cancel();
        ws.removeEventListener('open', opened);
        ws.removeEventListener('error', failed);
        ws.removeEventListener('close', failed);
      };
      const opened = () => {
        done();
        resolve();
      };
      const failed = () => {
        done();
        reject(new WireError(`connect ${address}: refused or unreachable`));
      };
      const timer = later(() => {
        done();
        ws.close();
        reject(new Timeout(`connect ${address}`));
      }, limit);
      ws.addEventListener('open', opened);
      ws.addEventListener('error', failed);
      ws.addEventListener('close', failed);
    });

    const conn = new ConnBase(ws);
    let timer;
    const first = await new Promise((resolve, reject) => {
      conn.first = resolve;
      timer = later(() => {
        conn.first = null;
        conn.close();
        reject(new Timeout('no Hello answer'));
      }, limit);
      conn.send(K_HELLO, 0, 0, hello);
    }).finally(() => timer.cancel());
    if (first === CLOSED) throw new Closed('connection closed');
    let record;
    try {
      record = readRefusal(first.payload);
    } catch (e) {
      conn.close();
      throw e;
    }
    if (first.kind !== K_HELLO || record instanceof Refused) {
      conn.close();
      throw record instanceof Refused ? record : new Refused('Ok');
    }
    conn.session = record.session;
    return conn;
  }

  send(kind, id, op, payload) {
    if (this.closed || this.ws.readyState !== WebSocket.OPEN) throw new Closed('connection closed');
    this.ws.send(frameBytes(kind, id, op, payload));
  }

  // One call: the answer decoded by `respCodec`, or the failure.
  async call(op, reqCodec, respCodec, req) {
    const payload = toBytes(reqCodec, req);
    const id = this.nextId++;
    const deadline = this.deadline;
    return new Promise((resolve, reject) => {
      const timer = later(() => {
        this.calls.delete(id);
        reject(new Timeout(`op ${op} took over ${deadline} ms`));
      }, deadline);
      this.calls.set(id, (frame) => {
        timer.cancel();
        if (frame === CLOSED) return reject(new Closed('connection closed'));
        if (frame.kind !== K_RESP) return reject(refusalOf(frame.payload));
        try {
          resolve(fromBytes(respCodec, frame.payload));
        } catch (e) {
          reject(e);
        }
      });
      try {
        this.send(K_REQ, id, op, payload);
      } catch (e) {
        timer.cancel();
        this.calls.delete(id);
        reject(e);
      }
    });
  }

  subscribeOp(op, reqCodec, itemCodec, req) {
    const payload = toBytes(reqCodec, req);
    const id = this.nextId++;
    if (this.closed) throw new Closed('connection closed');
    const stream = new Subscription(this, id, op, itemCodec);
    this.streams.set(id, stream);
    try {
      this.send(K_SUB, id, op, payload);
    } catch (e) {
      this.streams.delete(id);
      throw e;
    }
    return stream;
  }

  close() {
    try {
      this.ws.close();
    } catch {
      // already closing
    }
    this.onClosed();
  }

  onMessage(data) {
    if (this.closed || !(data instanceof ArrayBuffer)) return;
    this.append(new Uint8Array(data));
    while (this.rxEnd - this.rxStart >= HEADER) {
      const view = new DataView(this.rx.buffer, this.rxStart, HEADER);
      const len = view.getUint32(0, true);
      if (len > MAX_PAYLOAD) {
        this.close();
        return;
      }
      if (this.rxEnd - this.rxStart < HEADER + len) break;
      const frame = {
        kind: view.getUint8(4),
        id: view.getUint32(5, true) + view.getUint32(9, true) * 2 ** 32,
        op: view.getUint32(13, true),
        payload: this.rx.slice(this.rxStart + HEADER, this.rxStart + HEADER + len),
      };
      this.rxStart += HEADER + len;
      this.deliver(frame);
      if (this.closed) return;
    }
    // A buffer grown for one large message is let go once it is mostly read:
    // a message has no bound, and the server would choose what stays.
    const pending = this.rxEnd - this.rxStart;
    if (this.rx.length > KEEP_RX && pending * 4 < this.rx.length) {
      this.rx = this.rx.slice(this.rxStart, this.rxEnd);
      this.rxStart = 0;
      this.rxEnd = pending;
    }
  }

  append(chunk) {
    if (this.rxStart === this.rxEnd) {
      this.rxStart = 0;
      this.rxEnd = 0;
    }
    if (this.rxEnd + chunk.length > this.rx.length) {
      const pending = this.rxEnd - this.rxStart;
      const needed = pending + chunk.length;
      if (needed > this.rx.length) {
        const grown = new Uint8Array(Math.max(needed, this.rx.length * 2));
        grown.set(this.rx.subarray(this.rxStart, this.rxEnd));
        this.rx = grown;
      } else {
        this.rx.copyWithin(0, this.rxStart, this.rxEnd);
      }
      this.rxStart = 0;
      this.rxEnd = pending;
    }
    this.rx.set(chunk, this.rxEnd);
    this.rxEnd += chunk.length;
  }

  deliver(frame) {
    if (this.first) {
      const first = this.first;
      this.first = null;
      first(frame);
      return;
    }
    if (frame.kind === K_ITEM || frame.kind === K_END || frame.kind === K_ERR) {
      const stream = this.streams.get(frame.id);
      if (stream) {
        if (frame.kind !== K_ITEM) this.streams.delete(frame.id);
        stream.push(frame);
        return;
      }
    }
    const call = this.calls.get(frame.id);
    if (call) {
      this.calls.delete(frame.id);
      call(frame);
    }
  }

  onClosed() {
    if (this.closed) return;
    this.closed = true;
    const first = this.first;
    const calls = [...this.calls.values()];
    const streams = [...this.streams.values()];
    this.first = null;
    this.calls.clear();
    this.streams.clear();
    if (first) first(CLOSED);
    for (const call of calls) call(CLOSED);
    for (const stream of streams) stream.push(CLOSED);
  }
}

// ---- streams -------------------------------------------------------------------------------------

export class Subscription {
  constructor(conn, id, op, itemCodec) {
    this.conn = conn;
    this.id = id;
    this.op = op;
    this.itemCodec = itemCodec;
    this.queue = [];
    this.waiter = null;
    this.done = false;
  }

  push(message) {
    if (this.waiter) {
      const waiter = this.waiter;
      this.waiter = null;
      waiter(message);
    } else {
      this.queue.push(message);
    }
  }

  // The next item; undefined at the end. With `limit` (ms), waiting longer
  // fails with Timeout and leaves the stream open.
  async next(limit) {
    if (this.done) return undefined;
    const message = this.queue.length > 0 ? this.queue.shift() : await this.wait(limit);
    if (message === undefined) return undefined;  // closed by us while waiting
    if (message === CLOSED) {
      this.finish();
      throw new Closed('connection closed');
    }
    if (message.kind === K_ITEM) return fromBytes(this.itemCodec, message.payload);
    this.finish();
    if (message.kind === K_END) return undefined;
    throw refusalOf(message.payload);
  }

  wait(limit) {
    return new Promise((resolve, reject) => {
      let timer = null;
      this.waiter = (message) => {
        if (timer !== null) timer.cancel();
        resolve(message);
      };
      if (limit != null) {
        timer = later(() => {
          this.waiter = null;
          reject(new Timeout('no item'));
        }, limit);
      }
    });
  }

  finish() {
    this.done = true;
    if (this.conn.streams.get(this.id) === this) this.conn.streams.delete(this.id);
  }

  // Cancels an open stream with an end frame; nothing for a finished one.
  close() {
    if (this.done) return;
    this.finish();
    try {
      this.conn.send(K_END, this.id, this.op, new Uint8Array(0));
    } catch {
      // the connection is gone; nothing left to cancel
    }
    if (this.waiter) this.push(undefined);
  }

  async *[Symbol.asyncIterator]() {
    try {
      for (;;) {
        const item = await this.next();
        if (item === undefined) return;
        yield item;
      }
    } finally {
      this.close();
    }
  }
}

// ---- link ----------------------------------------------------------------------------------------

export const LINK_DEFAULTS = { firstWaitMs: 1000, longestWaitMs: 20000, tries: 0, staleMs: 30000 };

const FINAL_REFUSALS = new Set(['Gate', 'Right', 'Schema', 'UnknownOp']);

export function retryable(failure) {
  return !(failure instanceof Refused && FINAL_REFUSALS.has(failure.kind));
}

export function linkWait(attempt, first = LINK_DEFAULTS.firstWaitMs, longest = LINK_DEFAULTS.longestWaitMs) {
  const k = Math.min(Math.max(attempt - 1, 0), 20);
  return Math.min(first * 2 ** k, longest);
}

export function linkLine(s) {
  switch (s.state) {
    case 'finding':
      return 'finding the cell';
    case 'stale':
      return `live, nothing for ${Math.floor(s.quiet_ms / 1000)} s`;
    case 'reconnecting':
      return `reconnecting in ${Math.ceil(s.wait_ms / 1000)} s (try ${s.attempt}): ${s.why}`;
    case 'refused':
    case 'failed':
      return `${s.state}: ${s.why}`;
    default:
      return s.state;
  }
}

const messageOf = (e) => (e && typeof e.message === 'string' ? e.message : String(e));

function closeQuietly(conn) {
  try {
    conn.close();
  } catch {
    // closing is best effort
  }
}

// Keeps a connection, or a stream over one, alive: retries with growing
// waits and reports every change of state as { state, ... }.
export class Link {
  constructor(connect, onState = () => {}, config = {}) {
    this.connectFn = connect;
    this.onState = onState;
    this.config = { ...LINK_DEFAULTS, ...config };
    this.stopped = false;
    this.current = null;
    this.wake = null;
    this.state = { state: 'idle' };
  }

  setState(state) {
    this.state = state;
    this.onState(state);
  }

  sleep(ms) {
    return new Promise((resolve) => {
      const timer = later(() => {
        this.wake = null;
        resolve();
      }, ms);
      this.wake = () => {
        timer.cancel();
        this.wake = null;
        resolve();
      };
    });
  }

  // The next attempt count after `failure`, or null when the link gives up.
  async failStep(count, failure) {
    const why = messageOf(failure);
    if (!retryable(failure)) {
      this.setState({ state: 'refused', why });
      return null;
    }
    const attempt = count + 1;
    const { tries, firstWaitMs, longestWaitMs } = this.config;
    if (tries > 0 && attempt >= tries) {
      this.setState({ state: 'failed', why: `${attempt} tries: ${why}` });
      return null;
    }
    const wait = linkWait(attempt, firstWaitMs, longestWaitMs);
    this.setState({ state: 'reconnecting', attempt, wait_ms: wait, why });
    await this.sleep(wait);
    return this.stopped ? null : attempt;
  }

  // A connection, or undefined when the link gave up or was stopped.
  async connect() {
    let count = 0;
    while (!this.stopped) {
      this.setState({ state: 'finding' });
      try {
        const conn = await this.connectFn();
        this.setState({ state: 'live', since_ms: Date.now() });
        return conn;
      } catch (e) {
        const next = await this.failStep(count, e);
        if (next === null) return undefined;
        count = next;
      }
    }
    return undefined;
  }

  // Follows a stream across reconnects; answers the final state.
  async follow(openStream, onItem) {
    let count = 0;
    while (!this.stopped) {
      const conn = await this.connect();
      if (!conn) {
        if (this.stopped) break;
        return this.state;
      }
      this.current = conn;
      if (this.stopped) {
        this.current = null;
        closeQuietly(conn);
        break;
      }
      let failure;
      try {
        const stream = await openStream(conn);
        let quiet = 0;
        for (;;) {
          let item;
          try {
            item = await stream.next(this.config.staleMs);
          } catch (e) {
            if (!(e instanceof Timeout)) throw e;
            quiet += this.config.staleMs;
            this.setState({ state: 'stale', quiet_ms: quiet });
            continue;
          }
          if (item === undefined) {
            failure = new Closed('stream ended');
            break;
          }
          if (this.state.state !== 'live') this.setState({ state: 'live', since_ms: Date.now() });
          quiet = 0;
          count = 0;
          onItem(item);
        }
      } catch (e) {
        failure = e;
      }
      this.current = null;
      closeQuietly(conn);
      if (this.stopped) break;
      const next = await this.failStep(count, failure);
      if (next === null) {
        if (this.stopped) break;
        return this.state;
      }
      count = next;
    }
    this.setState({ state: 'idle' });
    return this.state;
  }

  stop() {
    this.stopped = true;
    if (this.wake) this.wake();
    if (this.current) closeQuietly(this.current);
  }
}

// ---- grants and descriptor calls ---------------------------------------------------------------------

// The grant a page address carries in its fragment, or null:
//   #g=<seed>.<chain>[&w=<door address>]   (both base64url, "=" optional)
export function grantFromLink(address = globalThis.location.href) {
  const url = new URL(address);
  const params = new URLSearchParams(url.hash.replace(/^#/, ''));
  const g = params.get('g');
  if (g === null) return null;
  const [seedText, chainText = ''] = g.split('.');
  const door = params.get('w') || `${url.protocol === 'https:' ? 'wss' : 'ws'}://${url.host}/wire`;
  return { door, seed: fromBase64Url(seedText), chain: fromBase64Url(chainText) };
}

// One operation of the API `desc` describes, over a websocket of its own:
// opening it within `openMs` and the answer within `callMs`.
export async function dynCall(grant, desc, opName, req, { openMs = SPAWN_WAIT_MS, callMs = CALL_DEADLINE_MS } = {}) {
  const ops = isObject(desc) ? desc.ops : undefined;
  const entry = has(ops, opName) ? ops[opName] : undefined;
  if (!isObject(entry)) throw new WireError(`${desc && desc.api} has no op ${opName}`);
  if (entry.stream) throw new WireError(`${opName} is a stream; streams are not wired yet`);

  useApi(desc.api, desc.version, BigInt(desc.schema));
  const api = { ...API };
  const proof = webProof(grant);
  const hello = helloPayload(api, await proof);
  const conn = await ConnBase.open(grant.door, hello, openMs);
  try {
    conn.deadline = callMs;
    const answer = await conn.call(entry.id ?? 0, dynCodec(desc, entry.req), dynCodec(desc, entry.resp), req);
    if (has(entry.resp, 'res')) {
      if (has(answer, 'Err')) throw new WireError(jsonText(answer.Err));
      return answer.Ok;
    }
    return answer;
  } finally {
    conn.close();
  }
}
