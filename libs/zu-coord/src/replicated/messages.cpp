/*
 * Turns the replicated log's messages into JSON and back, and applies a decoded operation to the
 * state map. An entry carries its operation as already encoded bytes, so those are decoded in a
 * second step, by KvOp::from_json, before KvOp::apply can change a map.
 */
#include "zu_coord/replicated/messages.hpp"

#include "zu_json/json.hpp"

namespace zu_coord::replicated {

// Writes the operation as an array of byte values rather than as nested JSON: an op holding the
// two characters {} becomes the numbers 123 and 125.
std::string Entry::to_json(std::uint64_t version, zu::ByteView op) {
  std::string out;
  out.reserve(128);
  zu_json::Writer w(out);
  w.begin_object();
  w.key("version");
  w.u64(version);
  w.key("op");
  w.begin_array();
  for (const std::uint8_t byte : op) w.u64(byte);
  w.end_array();
  w.end_object();
  return out;
}

zu::Expected<Entry, zu_json::ReadError> Entry::from_json(zu::ByteView payload) {
  return zu_json::from_bytes<Entry>(payload);
}

std::string CatchUp::to_json(std::uint64_t from, const std::optional<std::string>& caps) {
  std::string out;
  zu_json::Writer w(out);
  w.begin_object();
  w.key("from");
  w.u64(from);
  if (caps) {
    w.key("caps");
    w.string(*caps);
  }
  w.end_object();
  return out;
}

namespace {
// The one-element array form from before "caps" existed: [12].
struct BareCatchUp {
  std::uint64_t from = 0;
};
constexpr auto json_form(zu_json::Tag<BareCatchUp>) {
  return zu_json::record<BareCatchUp>("CatchUp", zu_json::field("from", &BareCatchUp::from));
}
}  // namespace

// Tries the full form first and the bare one only if that fails, so [12] gives from 12 without
// caps. If neither reads, the caller gets the bare form's error.
zu::Expected<CatchUp, zu_json::ReadError> CatchUp::from_json(zu::ByteView payload) {
  auto full = zu_json::from_bytes<CatchUp>(payload);
  if (full) return full;
  auto bare = zu_json::from_bytes<BareCatchUp>(payload);
  if (!bare) return zu::unexpected(std::move(bare).error());
  return CatchUp{bare->from, std::nullopt};
}

std::string Checkpoint::to_json() const { return zu_json::to_compact(*this); }

std::string CatchUpReply::to_json() const { return zu_json::to_compact(*this); }

zu::Expected<CatchUpReply, zu_json::ReadError> CatchUpReply::from_json(zu::ByteView payload) {
  return zu_json::from_bytes<CatchUpReply>(payload);
}

std::string KvOp::to_json() const { return zu_json::to_compact(*this); }

// Appends to whatever the buffer already holds; it does not clear it.
void KvOp::serialize(zu::Bytes& out) const {
  const std::string text = to_json();
  out.insert(out.end(), text.begin(), text.end());
}

zu::Expected<KvOp, zu_json::ReadError> KvOp::from_json(zu::ByteView text) {
  return zu_json::from_bytes<KvOp>(text);
}

void KvOp::apply(StateMap& map) const {
  if (const auto* put = std::get_if<Put>(this)) {
    map.insert_or_assign(put->key, put->value);
  } else if (const auto* del = std::get_if<Del>(this)) {
    // Deleting an absent key changes nothing.
    if (const auto it = map.find(del->key); it != map.end()) map.erase(it);
  }
}

}  // namespace zu_coord::replicated
