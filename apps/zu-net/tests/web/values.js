// Values crossing between the C++ tests and the page as JSON: big integers
// travel as {"$big": "digits"}, byte arrays as {"$bytes": "hex"}, and numbers
// that JSON would not carry exactly (whole numbers beyond 2^53, NaN and the
// infinities) as {"$num": "the page's text of it"}.

export const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');

export const spaced = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0').toUpperCase()).join(' ');

export function unhex(text) {
  const digits = text.replace(/\s+/g, '');
  const out = new Uint8Array(digits.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(digits.slice(2 * i, 2 * i + 2), 16);
  return out;
}

export function revive(v) {
  if (Array.isArray(v)) return v.map(revive);
  if (v !== null && typeof v === 'object') {
    if (typeof v.$big === 'string') return BigInt(v.$big);
    if (typeof v.$bytes === 'string') return unhex(v.$bytes);
    return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, revive(x)]));
  }
  return v;
}

export function plain(v) {
  if (typeof v === 'bigint') return { $big: v.toString() };
  if (typeof v === 'number' && (!Number.isFinite(v) || (Number.isInteger(v) && !Number.isSafeInteger(v)))) {
    return { $num: String(v) };
  }
  if (v instanceof Uint8Array) return { $bytes: hex(v) };
  if (Array.isArray(v)) return v.map(plain);
  if (v !== null && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)]));
  return v;
}

// A failure as the tests compare it.
export function failure(e) {
  return {
    name: e && e.name, message: e && e.message, kind: e && e.kind !== undefined ? e.kind : null,
    detail: e && e.detail !== undefined ? plain(e.detail) : null,
  };
}

export async function outcome(promise) {
  try {
    const value = await promise;
    return { ok: value === undefined ? '(undefined)' : plain(value) };
  } catch (e) {
    return { error: failure(e) };
  }
}
