// Reads the input as a client's hello payload, as a server's answer and as a
// refusal. Whatever reads must rebuild into a payload that reads the same.

#include <cstdint>
#include <cstdlib>

#include "zu_wire/hello.hpp"

namespace {

using namespace zu_wire::codec;

// Aborts rather than using assert, so the checks still hold in builds with NDEBUG, and libFuzzer
// reports the abort as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const zu::ByteView in(data, size);

  if (auto parts = split_hello_ops(in)) {
    // A hello encoded alone, with nothing after it, must read back with the extension defaulted to
    // HelloExt{1, 0}, whatever extension the input carried.
    zu::Bytes rebuilt = enc(parts->hello);
    auto again = split_hello_ops(rebuilt);
    check(again.has_value() && again->hello == parts->hello && again->ext == HelloExt{1, 0});
    if (parts->ext.ext_version >= 3) {
      // The encoding has no names or tags, so the three records must be written in the order the
      // reader takes them.
      Writer w;
      encode_to(w, parts->hello);
      encode_to(w, parts->ext);
      encode_to(w, parts->table);
      auto third = split_hello_ops(std::move(w).take());
      check(third.has_value() && third->ext == parts->ext && third->table == parts->table);
    } else if (parts->ext.ext_version == 1) {
      check(parts->table.ops.empty());
    }
    // The reader without the table must accept whatever the fuller one accepted, and agree on both
    // shared parts.
    auto pair = split_hello(in);
    check(pair.has_value() && pair->first == parts->hello && pair->second == parts->ext);
  }

  if (auto answer = split_answer(in)) {
    const bool ok = std::holds_alternative<Refusal::Ok>(answer->refusal.value);
    if (ok) {
      const auto session = std::get<Refusal::Ok>(answer->refusal.value).session;
      auto again = split_answer(ok_payload(session, 3, answer->table));
      check(again.has_value() && again->refusal == answer->refusal && again->table == answer->table);
    } else {
      // Only an Ok answer may come with operations; any other refusal must leave the table empty.
      check(answer->table.ops.empty());
    }
    check(!answer->refusal.debug().empty());
  }

  for (std::uint8_t kind : {std::uint8_t{0}, std::uint8_t{3}}) {
    Received r;
    r.kind = kind;
    r.payload.assign(in.begin(), in.end());
    r.len = static_cast<std::uint32_t>(r.payload.size());
    auto session = r.hello_answer();
    // The same bytes are tried under both kinds, and a session may come out only under kind 0.
    if (session) check(kind == 0);
  }
  for (std::uint32_t known : {Refusal::kForm1Variants, Refusal::kForm2Variants, Refusal::kVariants}) {
    auto r = dec_refusal(in, known);
    // A reader told of fewer variants must fail on a later index, not return it: with `known` at
    // n, the highest index allowed is n - 1.
    if (r) check(r->value.index() < known);
    check(!debug_result(r).empty());
  }
  return 0;
}
