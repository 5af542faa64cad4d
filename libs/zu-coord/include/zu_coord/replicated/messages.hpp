#pragma once
// What the single-writer replicated log sends between its writer and its
// followers, and the one operation it replicates. Every record travels as
// compact JSON, members in the order below:
//
//   Entry         {"version":3,"op":[123,34,68,...]}   op: the operation's own
//                 compact JSON text, one array element per byte
//   CatchUp       {"from":12} or {"from":12,"caps":"<hex chain>"}
//   CatchUpReply  {"tail":[<Entry>...],"redirect":null | <Checkpoint>}
//   Checkpoint    {"base":40,"cid":"..."}
//   KvOp          {"Put":{"key":"a","value":1}} | {"Del":{"key":"a"}}
//
// Readers take members in any order, skip unknown ones, and also take the
// array form ([3,[123,125]] is an Entry). Only "redirect" may be absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu/bytes.hpp"
#include "zu/expected.hpp"
#include "zu_json/form.hpp"
#include "zu_json/value.hpp"

namespace zu_coord::replicated {

// The replicated state: text keys (in byte order) to JSON values.
using StateMap = zu_json::Object;

struct Entry {
  std::uint64_t version = 0;
  zu::Bytes op;  // compact JSON text of one operation, byte for byte

  // Compact text of {version, op}.
  static std::string to_json(std::uint64_t version, zu::ByteView op);
  std::string to_json() const { return to_json(version, op); }
  static zu::Expected<Entry, zu_json::ReadError> from_json(zu::ByteView payload);

  friend bool operator==(const Entry&, const Entry&) = default;
};
constexpr auto json_form(zu_json::Tag<Entry>) {
  return zu_json::record<Entry>("Entry", zu_json::field("version", &Entry::version),
                                zu_json::field("op", &Entry::op));
}

struct CatchUp {
  std::uint64_t from = 0;  // the first version wanted
  // A capability chain the writer may ask of a reader on another node;
  // written only when present.
  std::optional<std::string> caps;

  static std::string to_json(std::uint64_t from, const std::optional<std::string>& caps = std::nullopt);
  std::string to_json() const { return to_json(from, caps); }
  static zu::Expected<CatchUp, zu_json::ReadError> from_json(zu::ByteView payload);

  friend bool operator==(const CatchUp&, const CatchUp&) = default;
};
constexpr auto json_form(zu_json::Tag<CatchUp>) {
  return zu_json::record<CatchUp>("CatchUp", zu_json::field("from", &CatchUp::from),
                                  zu_json::field("caps", &CatchUp::caps));
}

struct Checkpoint {
  std::uint64_t base = 0;  // the last version the snapshot covers
  std::string cid;         // the snapshot's content id

  std::string to_json() const;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};
constexpr auto json_form(zu_json::Tag<Checkpoint>) {
  return zu_json::record<Checkpoint>("Checkpoint", zu_json::field("base", &Checkpoint::base),
                                     zu_json::field("cid", &Checkpoint::cid));
}

struct CatchUpReply {
  std::vector<Entry> tail;              // held entries from the asked version on
  std::optional<Checkpoint> redirect;   // written as null when absent

  std::string to_json() const;
  static zu::Expected<CatchUpReply, zu_json::ReadError> from_json(zu::ByteView payload);

  friend bool operator==(const CatchUpReply&, const CatchUpReply&) = default;
};
constexpr auto json_form(zu_json::Tag<CatchUpReply>) {
  // "redirect" may be absent from the object but is needed in the array form.
  return zu_json::record<CatchUpReply>("CatchUpReply", zu_json::field("tail", &CatchUpReply::tail),
                                       zu_json::field("redirect", &CatchUpReply::redirect));
}

namespace kv_op {
struct Put {
  std::string key;
  zu_json::Value value;  // any JSON value, null included
  friend bool operator==(const Put&, const Put&) = default;
};
struct Del {
  std::string key;
  friend bool operator==(const Del&, const Del&) = default;
};
}  // namespace kv_op

// One change of a namespace's map: the operation the vault's log carries.
struct KvOp : std::variant<kv_op::Put, kv_op::Del> {
  using Put = kv_op::Put;
  using Del = kv_op::Del;
  using variant::variant;

  // Compact text; the same bytes whether proposed or restored.
  std::string to_json() const;
  void serialize(zu::Bytes& out) const;
  static zu::Expected<KvOp, zu_json::ReadError> from_json(zu::ByteView text);

  // Put replaces (or inserts) the key's value; Del removes the key, and
  // removing an absent key changes nothing. Never fails.
  void apply(StateMap& map) const;
};
constexpr auto json_form(zu_json::Tag<KvOp>) {
  using kv_op::Del;
  using kv_op::Put;
  return zu_json::tagged_enum<KvOp>(
      "KvOp",
      zu_json::struct_variant<Put>("Put", zu_json::field("key", &Put::key), zu_json::field("value", &Put::value)),
      zu_json::struct_variant<Del>("Del", zu_json::field("key", &Del::key)));
}

}  // namespace zu_coord::replicated

namespace zu_coord {
using replicated::CatchUp;
using replicated::CatchUpReply;
using replicated::Checkpoint;
using replicated::Entry;
using replicated::KvOp;
}  // namespace zu_coord
