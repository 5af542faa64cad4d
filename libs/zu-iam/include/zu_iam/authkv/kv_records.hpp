#pragma once
// What crosses a hosted KV namespace's boundaries: the requests its service
// reads, the replies it sends, the operation its replicated log carries and
// the journal file that keeps the whole map.
//
// The operation the namespace's replicated log carries, KvOp, is
// zu_coord::replicated::KvOp (its form belongs to the log's messages).
//
//   KvReq      {"op":"get","key":k[,"caps":t]}  {"op":"put","key":k,"value":v[,"caps":t]}
//              {"op":"del","key":k[,"caps":t]}  {"op":"list"[,"prefix":p][,"limit":n][,"caps":t]}
//              or the array form ["get", k, t]; members not listed are ignored
//   replies    {"value":v|null}  {"ok":true}  {"items":[{"key":k,"value":v},...]}  {"error":text}
//   journal    {"m":{"a":"x","b":1},"v":7}   compact, keys in byte order; "v": the
//              version of the namespace's log the map stands at (absent: 0,
//              as files from before it was kept have it)
//
// Requests and replies are built as generic values, so their keys come out
// in byte order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zu/bytes.hpp"
#include "zu/expected.hpp"
#include "zu_json/form.hpp"
#include "zu_json/value.hpp"

namespace zu_iam::authkv {

// "zu-kv/{ns}/1": the topic a namespace's requests travel on.
std::string kv_topic(std::string_view ns);
// "zu-kv-{ns}": the key a namespace's host advertises.
std::string discovery_key(std::string_view ns);

namespace kv_req {
struct Get {
  std::string key;
  std::string caps;  // a grant token; empty when none was sent
  friend bool operator==(const Get&, const Get&) = default;
};
struct Put {
  std::string key;
  zu_json::Value value;  // any value, null included
  std::string caps;
  friend bool operator==(const Put&, const Put&) = default;
};
struct Del {
  std::string key;
  std::string caps;
  friend bool operator==(const Del&, const Del&) = default;
};
struct List {
  std::string prefix;
  std::uint64_t limit = 0;  // 0: the service's default
  std::string caps;
  friend bool operator==(const List&, const List&) = default;
};
}  // namespace kv_req

struct KvReq : std::variant<kv_req::Get, kv_req::Put, kv_req::Del, kv_req::List> {
  using Get = kv_req::Get;
  using Put = kv_req::Put;
  using Del = kv_req::Del;
  using List = kv_req::List;
  using variant::variant;

  // The capability text presented with any request.
  const std::string& caps() const;
  static zu::Expected<KvReq, zu_json::ReadError> from_json(zu::ByteView payload);
};
constexpr auto json_form(zu_json::Tag<KvReq>) {
  using namespace kv_req;
  return zu_json::internal_enum<KvReq>(
      "KvReq", "op",
      zu_json::struct_variant<Get>("get", zu_json::field("key", &Get::key),
                                   zu_json::field("caps", &Get::caps).with_default())
          .with_type_name("Get"),
      zu_json::struct_variant<Put>("put", zu_json::field("key", &Put::key), zu_json::field("value", &Put::value),
                                   zu_json::field("caps", &Put::caps).with_default())
          .with_type_name("Put"),
      zu_json::struct_variant<Del>("del", zu_json::field("key", &Del::key),
                                   zu_json::field("caps", &Del::caps).with_default())
          .with_type_name("Del"),
      zu_json::struct_variant<List>("list", zu_json::field("prefix", &List::prefix).with_default(),
                                    zu_json::field("limit", &List::limit).with_default(),
                                    zu_json::field("caps", &List::caps).with_default())
          .with_type_name("List"));
}

// A namespace's journal file: the whole map, not a list of changes.
struct AuthKvMap {
  zu_json::Object m;
  std::uint64_t v = 0;  // the log's version the map stands at; 0: not kept

  std::string to_json() const;
  static zu::Expected<AuthKvMap, zu_json::ReadError> from_json(zu::ByteView bytes);

  friend bool operator==(const AuthKvMap&, const AuthKvMap&) = default;
};
constexpr auto json_form(zu_json::Tag<AuthKvMap>) {
  return zu_json::record<AuthKvMap>(
      "AuthKvMap", zu_json::field("m", &AuthKvMap::m),
      zu_json::field("v", &AuthKvMap::v).with_default().omit_if(+[](const std::uint64_t& v) { return v == 0; }));
}

// Replies of a namespace's service.
zu_json::Value value_reply(const zu_json::Value* stored);  // {"value": v}, or {"value": null} when absent
zu_json::Value ok_reply();                                 // {"ok": true}
// With `more`, the member "more": true says the host cut the list at its
// limit; without, the reply is {"items":[...]} alone.
zu_json::Value items_reply(const std::vector<std::pair<std::string, zu_json::Value>>& items, bool more = false);
// The levels items_reply nests each value in: the reply, its list, the entry.
inline constexpr int kListAnswerLevels = 3;
zu_json::Value error_reply(std::string_view text);  // {"error": text}

// A reply as the KV client reads it: an "error" string makes it a failure
// (an "error" of another type is ignored); "value" absent or null is no
// value; "items" absent or not an array is an empty list, and only objects
// with a string "key" count as entries (a missing "value" reads as null).
struct KvReply {
  std::optional<std::string> error;
  std::optional<zu_json::Value> value;
  std::vector<std::pair<std::string, zu_json::Value>> items;
  bool more = false;  // the host cut the list at its limit

  static KvReply from_value(const zu_json::Value& reply);
};

}  // namespace zu_iam::authkv
