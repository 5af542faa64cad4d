/*
 * Turns JSON records into one fixed text, and signs or checks the SHA-256 digest of that text with
 * a device's ECDSA key. There are two texts: the partial one filters members by name, while the
 * complete one starts with a domain tag and covers everything except the top-level "sig". Signer
 * and checker must build the same bytes, so member order and the removal of "sig" matter.
 * check_signed_record picks the text by whether the record has a version member.
 */
#include "zu_secrets/records.hpp"

#include <algorithm>
#include <vector>

#include "zu/domain_tags.hpp"
#include "zu/sha.hpp"
#include "zu_json/json.hpp"
#include "zu_secrets/enc.hpp"

namespace zu_secrets::records {
namespace {

using Names = std::vector<std::string_view>;

// Recursive: record values come from the JSON reader (at most 127 levels)
// or from the vault's own record builders.
void write_canonical(std::string& out, const zu_json::Value& value, const Names& names) {
  // `names` applies at every depth, not just the top. For {"a":{"a":2,"b":1}} the list holds just
  // "a", so the text is {"a":{"a":2}} and the nested "b" is not covered by a partial signature.
  if (const auto* object = value.if_object()) {
    out += '{';
    bool first = true;
    // The object's own members, not the whole list: both are in byte order,
    // and a planted record can pair many names with many small objects.
    for (const auto& [name, member] : *object) {
      // The binary search relies on `names` being sorted in byte order.
      if (!std::binary_search(names.begin(), names.end(), std::string_view(name))) continue;
      if (!first) out += ',';
      first = false;
      zu_json::append_quoted(out, name);
      out += ':';
      write_canonical(out, member, names);
    }
    out += '}';
    return;
  }
  if (const auto* array = value.if_array()) {
    out += '[';
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i > 0) out += ',';
      write_canonical(out, (*array)[i], names);
    }
    out += ']';
    return;
  }
  out += zu_json::to_compact(value);
}

zu::Sha256Digest digest_of(std::string_view text) { return zu::sha256(zu::as_bytes(text)); }

zu::Expected<std::string, zu::Error> sign_text(const device::DeviceKey& key, std::string_view text) {
  auto signer = device::signing_key_from_jwk(key.ecdsa_priv);
  if (!signer) return zu::unexpected(std::move(signer).error());
  auto signature = signer->sign_digest(digest_of(text));
  if (!signature) return zu::unexpected(std::move(signature).error());
  // The 64 signature bytes become 86 characters: 21 groups of three give 84, and the last byte
  // gives 2.
  return enc::b64u_encode(*signature);
}

// An unusable key or undecodable base64url is an error; a signature of the wrong length or one
// that does not match is false.
zu::Expected<bool, zu::Error> verify_text(const device::Jwk& ecdsa_pub, std::string_view text,
                                          std::string_view signature) {
  auto verifier = device::verifying_key_from_jwk(ecdsa_pub);
  if (!verifier) return zu::unexpected(std::move(verifier).error());
  auto raw = enc::b64u_decode(signature);
  if (!raw) return zu::unexpected(std::move(raw).error().context("decode record signature"));
  // Must come before the copy, which writes into a fixed 64-byte array.
  if (raw->size() != 64) return false;
  p256::Signature sig{};
  std::copy(raw->begin(), raw->end(), sig.begin());
  return verifier->verify_digest(digest_of(text), sig);
}

}  // namespace

zu::Expected<std::string, zu::Error> stable_stringify_record(const zu_json::Value& record) {
  const auto* object = record.if_object();
  if (object == nullptr) return zu::unexpected(zu::Error("stable_stringify_record expects a JSON object"));
  // Object keys are already held in byte order.
  Names names;
  names.reserve(object->size());
  // The views point into the record's own keys, so the record must stay unchanged while `names` is
  // in use.
  for (const auto& [name, member] : *object) names.push_back(name);
  std::string out;
  write_canonical(out, record, names);
  return out;
}

zu::Expected<std::string, zu::Error> sign_record(const device::DeviceKey& key, const zu_json::Value& record) {
  auto text = stable_stringify_record(record);
  if (!text) return zu::unexpected(std::move(text).error());
  return sign_text(key, *text);
}

// "sig" is not removed here or in sign_record; a caller whose record holds one must take it out
// first, as check_signed_record does.
zu::Expected<bool, zu::Error> verify_record(const device::Jwk& ecdsa_pub, const zu_json::Value& record,
                                            std::string_view signature) {
  auto text = stable_stringify_record(record);
  if (!text) return zu::unexpected(std::move(text).error());
  return verify_text(ecdsa_pub, *text, signature);
}

zu::Expected<std::string, zu::Error> complete_signed_text(const zu_json::Value& record) {
  const auto* object = record.if_object();
  if (object == nullptr) return zu::unexpected(zu::Error("stable_stringify_record expects a JSON object"));
  std::string text(zu::tags::kVaultRecordSig);
  // The record is copied only when there is a "sig" to drop. Both branches give the same text, so
  // it does not matter that the signer calls this before "sig" is set and the checker after.
  if (object->contains("sig")) {
    zu_json::Value unsigned_record = record;
    unsigned_record.if_object()->erase("sig");
    text += zu_json::to_compact(unsigned_record);
  } else {
    // The writer emits every object, at every depth, in byte order of its keys.
    text += zu_json::to_compact(record);
  }
  return text;
}

// The version is set before the text is built, so the signature covers it, and "sig" is added
// last. If signing fails, the record is left with the version but without its old "sig".
zu::Expected<void, zu::Error> sign_complete(const device::DeviceKey& key, zu_json::Value& record) {
  if (!record.is_object()) return zu::unexpected(zu::Error("stable_stringify_record expects a JSON object"));
  record.if_object()->erase("sig");
  record[kSigVersionMember] = kCompleteSigVersion;
  auto text = complete_signed_text(record);
  if (!text) return zu::unexpected(std::move(text).error());
  auto sig = sign_text(key, *text);
  if (!sig) return zu::unexpected(std::move(sig).error());
  record["sig"] = std::move(*sig);
  return {};
}

// The returned form tells the caller how much the signature vouches for: after a partial one, the
// members in left_out_of_partial and nested members dropped by name are not covered.
zu::Expected<SignedForm, zu::Error> check_signed_record(const device::Jwk& writer_pub, const zu_json::Value& record,
                                                        std::span<const std::string_view> left_out_of_partial) {
  if (!record.is_object()) return zu::unexpected(zu::Error("stable_stringify_record expects a JSON object"));
  const zu_json::Value* sig = record.find("sig");
  if (sig == nullptr || !sig->is_string()) return zu::unexpected(zu::Error("record has no signature"));
  const zu_json::Value* version = record.find(kSigVersionMember);
  zu::Expected<bool, zu::Error> valid = false;
  SignedForm form = SignedForm::partial;
  if (version != nullptr) {
    // A version that is not an unsigned number, or is a different one, is an error and does not
    // fall back to the partial form.
    if (version->if_unsigned() == nullptr || *version->if_unsigned() != kCompleteSigVersion) {
      return zu::unexpected(zu::Error("unknown record signature version " + zu_json::to_compact(*version)));
    }
    form = SignedForm::complete;
    auto text = complete_signed_text(record);
    if (!text) return zu::unexpected(std::move(text).error());
    valid = verify_text(writer_pub, *text, *sig->if_string());
  } else {
    zu_json::Value as_signed = record;
    as_signed.if_object()->erase("sig");
    // Erasing a name here also takes it off the list that stable_stringify_record builds, so
    // nested members of that name drop out unless the list holds it.
    for (std::string_view name : left_out_of_partial) {
      if (auto it = as_signed.if_object()->find(name); it != as_signed.if_object()->end()) {
        as_signed.if_object()->erase(it);
      }
    }
    valid = verify_record(writer_pub, as_signed, *sig->if_string());
  }
  if (!valid) return zu::unexpected(std::move(valid).error());
  if (!*valid) return zu::unexpected(zu::Error("record signature does not verify"));
  return form;
}

}  // namespace zu_secrets::records
