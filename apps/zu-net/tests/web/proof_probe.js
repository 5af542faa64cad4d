// Hello proofs made in the page for the C++ side to check, and the C++
// side's proofs checked in the page.

import * as ww from '/webwire.js';
import { hex, outcome, unhex } from './values.js';

// { seed, chain (hex), service, schema (digits) } -> { proof (hex) }
export async function makeProof(arg) {
  ww.useApi(arg.service, 1, BigInt(arg.schema));
  const proof = await ww.webProof({ door: '', seed: unhex(arg.seed), chain: unhex(arg.chain) });
  return { proof: hex(proof) };
}

// The same with the seed turned into a key first: the key the page keeps.
export async function makeKeyedProof(arg) {
  const grant = await ww.grantKey({ door: '', seed: unhex(arg.seed), chain: unhex(arg.chain) });
  ww.useApi(arg.service, 1, BigInt(arg.schema));
  const proof = await ww.webProof(grant);
  return {
    proof: hex(proof),
    id: hex(grant.id),
    key: { type: grant.key.type, extractable: grant.key.extractable, usages: grant.key.usages },
    exported: await outcome(crypto.subtle.exportKey('pkcs8', grant.key)),
  };
}

// Two proofs started together for different APIs: each is bound to the API
// that was current when it was started.
export async function overlappingProofs(arg) {
  const grant = { door: '', seed: unhex(arg.seed), chain: unhex(arg.chain) };
  ww.useApi(arg.first.service, 1, BigInt(arg.first.schema));
  const first = ww.webProof(grant);
  ww.useApi(arg.second.service, 1, BigInt(arg.second.schema));
  const second = ww.webProof(grant);
  return { first: hex(await first), second: hex(await second) };
}

const proofCodec = ww.tup(ww.fixedBytes(32), ww.u64, ww.fixedBytes(16), ww.bytes, ww.bytes);

// { proof (hex), service, schema, key (hex) } -> whether the signature holds
// for that service and schema, read with the page's own proof layout.
export async function checkProof(arg) {
  const [key, atMs, nonce, chain, sig] = ww.fromBytes(proofCodec, unhex(arg.proof));
  const publicKey = await crypto.subtle.importKey('raw', key, { name: 'Ed25519' }, false, ['verify']);
  const holds = (service, schema) => crypto.subtle.verify({ name: 'Ed25519' }, publicKey, sig,
    ww.signedBytes(service, schema, { key, at_ms: atMs, nonce, chain }));
  return {
    key: hex(key),
    at_ms: atMs.toString(),
    chain: hex(chain),
    holds: await holds(arg.service, BigInt(arg.schema)),
    otherService: await holds(`${arg.service}x`, BigInt(arg.schema)),
    otherSchema: await holds(arg.service, BigInt(arg.schema) + 1n),
  };
}

// Grant links read back: door, seed and chain (hex), or null.
export function grants(addresses) {
  return addresses.map((address) => {
    try {
      const grant = ww.grantFromLink(address);
      return grant && { door: grant.door, seed: hex(grant.seed), chain: hex(grant.chain) };
    } catch (e) {
      return { error: e.name };
    }
  });
}

// A proof from a seed that is not 32 bytes fails with the browser's own text.
export function badSeed() {
  ww.useApi('a', 1, 1n);
  return outcome(ww.webProof({ door: '', seed: new Uint8Array(5), chain: new Uint8Array(0) }));
}
