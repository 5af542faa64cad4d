#!/usr/bin/env python3
"""A second implementation of the vault's formats, over python3-cryptography.

Reads a JSON file of values our C++ code made (argv[1]), checks each of them
independently and writes a JSON answer (stdout) with what it found and with
values of its own for the C++ side to open. Labels are spelled out here on
purpose: a change on the C++ side shows up as a mismatch.
"""
import base64
import hmac
import json
import os
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, utils
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

OWNER_SALT = b"zu-vms/v1"
OWNER_INFO = b"zu-vmk/v1"
WRAP_INFO = b"zu-vault/master-wrap/v1.0"
RECORD_TAG = b"zu-vault/record-sig/v2"
FP_KEY_INFO = b"zu-vault/fp-key/v1"
MASTER_ID_INFO = b"zu-vault/master-id/v1"


def b64u(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64u(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def num(text):
    return int.from_bytes(unb64u(text), "big")


def public_key(jwk):
    return ec.EllipticCurvePublicNumbers(num(jwk["x"]), num(jwk["y"]), ec.SECP256R1()).public_key()


def private_key(jwk):
    return ec.derive_private_key(num(jwk["d"]), ec.SECP256R1())


def jwk_of(key):
    n = key.public_numbers()
    return {"kty": "EC", "crv": "P-256", "x": b64u(n.x.to_bytes(32, "big")), "y": b64u(n.y.to_bytes(32, "big"))}


def hkdf(salt, ikm, info, length=32):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def compact(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def complete_text(record):
    body = {k: v for k, v in record.items() if k != "sig"}
    return RECORD_TAG + compact(body).encode()


def partial_text(record):
    names = sorted((k for k in record if k != "sig"), key=lambda k: k.encode())

    def write(value):
        if isinstance(value, dict):
            return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + write(value[k]) for k in names if k in value) + "}"
        if isinstance(value, list):
            return "[" + ",".join(write(e) for e in value) + "]"
        return json.dumps(value, ensure_ascii=False)

    return write({k: v for k, v in record.items() if k != "sig"}).encode()


def verifies(jwk, text, sig):
    raw = unb64u(sig)
    der = utils.encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
    try:
        public_key(jwk).verify(der, text, ec.ECDSA(hashes.SHA256()))
        return True
    except InvalidSignature:
        return False


def sign(key, text):
    r, s = utils.decode_dss_signature(key.sign(text, ec.ECDSA(hashes.SHA256())))
    return b64u(r.to_bytes(32, "big") + s.to_bytes(32, "big"))


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        given = json.load(f)
    device = given["device"]
    master = bytes.fromhex(given["master"])
    ecdh = private_key(device["ecdhPriv"])

    sealed = given["sealed"]
    opened = AESGCM(master).decrypt(unb64u(sealed["iv"]), unb64u(sealed["ct"]), None)

    blob = given["wrapped"]
    kek = hkdf(bytes(32), ecdh.exchange(ec.ECDH(), public_key(blob["eph"])), WRAP_INFO)
    unwrapped = AESGCM(kek).decrypt(unb64u(blob["iv"]), unb64u(blob["ct"]), None)

    owner = hkdf(OWNER_SALT + given["ns"].encode(), num(device["ecdhPriv"]["d"]).to_bytes(32, "big"), OWNER_INFO)

    keyed_fp = hmac.new(hkdf(None, master, FP_KEY_INFO), opened, "sha256").hexdigest()[:16]
    master_id = hkdf(None, master, MASTER_ID_INFO, 8).hex()

    complete = given["complete"]
    partial = given["partial"]
    tampered = dict(complete, ecdhPub=dict(complete["ecdhPub"], x=jwk_of(ec.generate_private_key(ec.SECP256R1()).public_key())["x"]))

    # Values of our own for the C++ side.
    iv = os.urandom(12)
    own_sealed = {"iv": b64u(iv), "ct": b64u(AESGCM(master).encrypt(iv, b"sealed by python", None))}
    eph = ec.generate_private_key(ec.SECP256R1())
    own_kek = hkdf(bytes(32), eph.exchange(ec.ECDH(), public_key(device["ecdhPub"])), WRAP_INFO)
    iv = os.urandom(12)
    own_wrapped = {"eph": jwk_of(eph.public_key()), "iv": b64u(iv), "ct": b64u(AESGCM(own_kek).encrypt(iv, master, None))}
    signer = ec.generate_private_key(ec.SECP256R1())
    own_record = {"name": "py", "nested": {"a": [1, {"b": "c"}]}, "sigVersion": 2, "writer": "python"}
    own_record["sig"] = sign(signer, complete_text(own_record))

    json.dump({
        "opened": opened.decode(),
        "unwrapped": unwrapped.hex(),
        "owner_master": owner.hex(),
        "keyed_fp": keyed_fp,
        "master_id": master_id,
        "complete_verifies": verifies(device["ecdsaPub"], complete_text(complete), complete["sig"]),
        "partial_verifies": verifies(device["ecdsaPub"], partial_text(partial), partial["sig"]),
        "tampered_verifies": verifies(device["ecdsaPub"], complete_text(tampered), complete["sig"]),
        "sealed": own_sealed,
        "wrapped": own_wrapped,
        "record": own_record,
        "record_key": jwk_of(signer.public_key()),
    }, sys.stdout, sort_keys=True)


main()
