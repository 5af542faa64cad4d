/*
 * Builds and reads the payloads that open a session, and renders refusals as text. A hello is a
 * Hello, a HelloExt and an OpTable written back to back; the answer is a Refusal, with a table
 * after it when it is Ok and the client is new enough. Readers take the front part with dec_prefix
 * and pass the rest on. Only that front part must decode: whatever is missing or unreadable behind
 * it falls back to defaults instead of failing.
 */
#include "zu_wire/hello.hpp"

#include "zu/overload.hpp"
#include "zu_wire/debug.hpp"

namespace zu_wire::codec {

std::string AdaptError::debug() const {
  // There is no catch-all handler, so an alternative added to the variant fails to compile until
  // it gets its text here.
  return std::visit(
      zu::Overload{
          [](const Narrow& v) { return DebugStruct("Narrow").text("field", v.field).text("value", v.value).finish(); },
          [](const NoVariant& v) {
            return DebugStruct("NoVariant").text("field", v.field).text("variant", v.variant).finish();
          },
          [](const Missing& v) { return DebugStruct("Missing").text("field", v.field).finish(); },
          [](const NoPath&) { return std::string("NoPath"); },
          [](const Decode& v) { return debug_tuple("Decode", quoted(v.text)); },
      },
      value);
}

std::string Refusal::debug() const {
  return std::visit(
      zu::Overload{
          [](const Ok& v) { return DebugStruct("Ok").number("session", v.session).finish(); },
          [](const Schema& v) {
            return DebugStruct("Schema").number("ours", v.ours).number("theirs", v.theirs).text("api", v.api).finish();
          },
          [](const Gate& v) { return debug_tuple("Gate", quoted(v.text)); },
          [](const Right& v) { return debug_tuple("Right", quoted(v.text)); },
          [](const UnknownOp& v) { return debug_tuple("UnknownOp", std::to_string(v.op)); },
          [](const NoCell& v) { return debug_tuple("NoCell", quoted(v.text)); },
          [](const Decode& v) { return debug_tuple("Decode", quoted(v.text)); },
          [](const Remote& v) { return debug_tuple("Remote", quoted(v.text)); },
          [](const SchemaAt& v) {
            return DebugStruct("SchemaAt")
                .number("ours", v.ours)
                .number("theirs", v.theirs)
                .text("api", v.api)
                .text("update", v.update)
                .finish();
          },
          [](const Adapt& v) {
            return DebugStruct("Adapt")
                .text("api", v.api)
                .number("op", v.op)
                .text("op_name", v.op_name)
                .number("ours", v.ours)
                .number("theirs", v.theirs)
                .field("why", v.why.debug())
                .finish();
          },
          [](const SchemaMismatch& v) {
            return DebugStruct("SchemaMismatch")
                .text("api", v.api)
                .number("op", v.op)
                .text("op_name", v.op_name)
                .number("ours", v.ours)
                .number("theirs", v.theirs)
                .finish();
          },
      },
      value);
}

bool Refusal::update_pending() const {
  const auto* at = std::get_if<SchemaAt>(&value);
  if (at == nullptr) return false;
  const std::string_view u = at->update;
  // "queued" may be followed by more text and still counts; the other two words must match
  // exactly.
  return u == "checking" || u == "updating" || u.starts_with("queued");
}

// Looks at the variant index with a reader of its own, then decodes the payload again from its
// start. With known_variants at 9, indexes 0 to 8 go on to the decoder and 9 is a BadValue,
// whatever the decoder itself would accept.
zu::Expected<Refusal, CodecError> dec_refusal(zu::ByteView payload, std::uint32_t known_variants) {
  Reader r(payload);
  std::uint32_t index;
  if (!r.varint(index)) return zu::unexpected(*r.error());
  if (index >= known_variants) return zu::unexpected(CodecError::BadValue);
  return dec<Refusal>(payload);
}

std::string debug_result(const zu::Expected<Refusal, CodecError>& read) {
  if (read) return debug_tuple("Ok", read->debug());
  return debug_tuple("Err", debug_name(read.error()));
}

std::uint32_t deadline_ms(std::chrono::nanoseconds deadline) {
  constexpr std::uint32_t kMax = 0xFFFFFFFF;
  const auto ns = deadline.count();
  // Has to come before the unsigned cast, which would turn a deadline already past into a huge
  // one.
  if (ns <= 0) return 0;
  // Rounds down: 1,999,999 ns becomes 1 ms, and anything under 1,000,000 ns becomes 0, the same as
  // a deadline that has passed. Values beyond 32 bits stick at kMax.
  const auto ms = static_cast<std::uint64_t>(ns) / 1'000'000;
  return ms >= kMax ? kMax : static_cast<std::uint32_t>(ms);
}

zu::Bytes hello_payload_ops(const Hello& hello, std::chrono::nanoseconds deadline, const OpTable& table) {
  Writer w;
  encode_to(w, hello);
  // split_hello_ops peels the parts off in this same order, and it looks for a table only when the
  // version written here is at least 3.
  encode_to(w, HelloExt{3, deadline_ms(deadline)});
  encode_to(w, table);
  return std::move(w).take();
}

zu::Bytes hello_payload(const Hello& hello, std::chrono::nanoseconds deadline) {
  return hello_payload_ops(hello, deadline, OpTable{});
}

zu::Expected<HelloParts, std::string> split_hello_ops(zu::ByteView payload) {
  auto hello = dec_prefix<Hello>(payload);
  if (!hello) return zu::unexpected(std::string(text(hello.error())));
  // These defaults stand when the payload holds nothing readable after the Hello: version 1,
  // deadline field 0, empty table.
  HelloParts parts{std::move(hello->value), HelloExt{1, 0}, OpTable{}};
  auto ext = dec_prefix<HelloExt>(hello->rest);
  if (!ext) return parts;
  parts.ext = ext->value;
  if (parts.ext.ext_version >= 3) {
    auto table = dec<OpTable>(ext->rest);
    // A table that does not decode is dropped without an error; the extension read before it is
    // kept.
    if (table) parts.table = std::move(*table);
  }
  return parts;
}

zu::Expected<std::pair<Hello, HelloExt>, std::string> split_hello(zu::ByteView payload) {
  auto parts = split_hello_ops(payload);
  if (!parts) return zu::unexpected(std::move(parts.error()));
  return std::pair<Hello, HelloExt>{std::move(parts->hello), parts->ext};
}

zu::Bytes ok_payload(std::uint64_t session, std::uint32_t client_ext_version, const OpTable& table) {
  Writer w;
  encode_to(w, Refusal{Refusal::Ok{session}});
  // A client that announced version 1 or 2 gets the bare Refusal, with no bytes after it.
  if (client_ext_version >= 3) encode_to(w, table);
  return std::move(w).take();
}

zu::Expected<Answer, std::string> split_answer(zu::ByteView payload) {
  auto refusal = dec_prefix<Refusal>(payload);
  if (!refusal) return zu::unexpected(std::string(text(refusal.error())));
  Answer answer{std::move(refusal->value), OpTable{}};
  // Bytes after any other refusal are ignored. After Ok, a missing or unreadable table leaves
  // answer.table empty, so answers with and without one are both accepted.
  if (std::holds_alternative<Refusal::Ok>(answer.refusal.value)) {
    auto table = dec<OpTable>(refusal->rest);
    if (table) answer.table = std::move(*table);
  }
  return answer;
}

// Succeeds only when the payload is Ok and the frame kind is K_HELLO. An Ok in a frame of another
// kind comes back on the error side, so a caller can meet a Refusal that holds Ok there.
// Undecodable payloads are wrapped as Refusal::Decode, which leaves callers one error type to
// handle.
zu::Expected<std::uint64_t, Refusal> Received::hello_answer() const {
  auto refusal = dec<Refusal>(payload);
  if (!refusal) return zu::unexpected(Refusal{Refusal::Decode{std::string(text(refusal.error()))}});
  if (const auto* ok = std::get_if<Refusal::Ok>(&refusal->value); ok != nullptr && kind == K_HELLO) {
    return ok->session;
  }
  return zu::unexpected(std::move(*refusal));
}

}  // namespace zu_wire::codec
