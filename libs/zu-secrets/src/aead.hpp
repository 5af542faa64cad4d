#pragma once
// AES-256-GCM with a given nonce: the core of crypto::aes_gcm_encrypt,
// apart so that known-answer vectors can reach it. Nothing else may choose
// a nonce.

#include "zu_secrets/crypto.hpp"

namespace zu_secrets::crypto::detail {

zu::Expected<zu::Bytes, zu::Error> aes_gcm_encrypt_with_nonce(AesKey key, const Nonce& nonce, zu::ByteView plaintext);

}  // namespace zu_secrets::crypto::detail
