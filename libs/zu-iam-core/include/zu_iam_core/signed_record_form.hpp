#pragma once
// The JSON form of a signed record whose body members stand beside "sig" in
// one flat object (attestations, account records):
//
//   {"provider": [...], "subject": [...], ..., "sig": "<128 hex>"}
//
// Written: the body's members in their declared order, then "sig".
// Read from objects only, in this order of checks:
//   1. not an object: "invalid type: ..., expected struct <Name>";
//   2. "sig" is read at once as a string; a second "sig" is a duplicate;
//   3. every other member is held aside as a generic value;
//   4. no "sig" at the end of the object: "missing field `sig`", before any
//      body member is looked at;
//   5. the body is read from the members held aside (undeclared ones are
//      ignored); its errors are reported where the object ended.

#include <string>
#include <string_view>
#include <utility>

#include "zu_json/form.hpp"

namespace zu_iam_core {

template <class T, class Body>
struct SignedRecordForm {
  std::string_view name;  // "Attestation" -> "struct Attestation" in messages
  Body T::*body;
  std::string T::*sig;

  template <class Src>
  bool read(Src& src, T& out) const {
    const std::string type = "struct " + std::string(name);
    if (src.peek() != zu_json::Next::Object) return src.fail_type(type);
    if (!src.begin_object(type)) return false;
    zu_json::Members kept;
    bool have_sig = false;
    for (std::size_t i = 0;; ++i) {
      bool more = false;
      std::string_view key;
      if (!src.next_key(i, more, key)) return false;
      if (!more) break;
      if (key == "sig") {
        if (have_sig) return src.fail(zu_json::msg::duplicate_field("sig"));
        have_sig = true;
        if (!src.colon() || !src.read_string(out.*sig)) return false;
        continue;
      }
      std::string member(key);
      zu_json::Value value;
      if (!src.colon() || !src.read_value(value)) return false;
      kept.emplace_back(std::move(member), std::move(value));
    }
    if (!src.end_object()) return false;
    if (!have_sig) return src.fail(zu_json::msg::missing_field("sig"));
    zu_json::ValueReader members(kept, zu_json::ValueReader::Flavor::Kept);
    if (!zu_json::Codec<Body>::read(members, out.*body)) return src.fail(members.take_error().message);
    return true;
  }

  template <class Sink>
  void write(Sink& w, const T& v) const {
    static constexpr auto body_form = json_form(zu_json::Tag<Body>{});
    w.begin_object();
    zu_json::detail::write_fields(w, v.*body, body_form.fields);
    w.key("sig");
    w.string(v.*sig);
    w.end_object();
  }
};

template <class T, class Body>
constexpr SignedRecordForm<T, Body> signed_record(std::string_view name, Body T::*body, std::string T::*sig) {
  return {name, body, sig};
}

}  // namespace zu_iam_core
