/*
 * Builds the JSON answers of the key-value service and turns such an answer back into a KvReply on
 * the asking side. The reply builders and from_value share the field names value, items, more and
 * error, so both ends must change together. Requests and the stored map go through the JSON
 * library's typed readers, which report unreadable input as a ReadError.
 */
#include "zu_iam/authkv/kv_records.hpp"

#include "zu_json/json.hpp"

namespace zu_iam::authkv {

std::string kv_topic(std::string_view ns) { return "zu-kv/" + std::string(ns) + "/1"; }

std::string discovery_key(std::string_view ns) { return "zu-kv-" + std::string(ns); }

// Each request alternative has a caps member, so one generic visitor serves them all. The
// reference points into this request and must not outlive it.
const std::string& KvReq::caps() const {
  return std::visit([](const auto& request) -> const std::string& { return request.caps; },
                    static_cast<const variant&>(*this));
}

zu::Expected<KvReq, zu_json::ReadError> KvReq::from_json(zu::ByteView payload) {
  return zu_json::from_bytes<KvReq>(payload);
}

std::string AuthKvMap::to_json() const { return zu_json::to_compact(*this); }

zu::Expected<AuthKvMap, zu_json::ReadError> AuthKvMap::from_json(zu::ByteView bytes) {
  return zu_json::from_bytes<AuthKvMap>(bytes);
}

// A null pointer gives {"value":null}, the same answer as a stored null; from_value reads both as
// no value.
zu_json::Value value_reply(const zu_json::Value* stored) {
  zu_json::Value reply;
  reply["value"] = stored != nullptr ? *stored : zu_json::Value();
  return reply;
}

zu_json::Value ok_reply() {
  zu_json::Value reply;
  reply["ok"] = true;
  return reply;
}

zu_json::Value items_reply(const std::vector<std::pair<std::string, zu_json::Value>>& items, bool more) {
  zu_json::Array list;
  list.reserve(items.size());
  for (const auto& [key, value] : items) {
    zu_json::Value entry;
    entry["key"] = key;
    entry["value"] = value;
    list.push_back(std::move(entry));
  }
  zu_json::Value reply;
  reply["items"] = zu_json::Value(std::move(list));
  if (more) reply["more"] = true;
  return reply;
}

zu_json::Value error_reply(std::string_view text) {
  zu_json::Value reply;
  reply["error"] = text;
  return reply;
}

// Reads leniently: a field that is missing or of the wrong type leaves the default in place
// instead of failing. An item without a string key is dropped, and one without a value is kept
// with an empty Value.
KvReply KvReply::from_value(const zu_json::Value& reply) {
  KvReply out;
  if (const auto* error = reply.find("error"); error != nullptr && error->is_string()) {
    out.error = *error->if_string();
  }
  if (const auto* value = reply.find("value"); value != nullptr && !value->is_null()) out.value = *value;
  if (const auto* more = reply.find("more"); more != nullptr && more->is_bool()) out.more = *more->if_bool();
  if (const auto* items = reply.find("items"); items != nullptr && items->is_array()) {
    for (const auto& entry : *items->if_array()) {
      const auto* key = entry.find("key");
      if (key == nullptr || !key->is_string()) continue;
      const auto* value = entry.find("value");
      out.items.emplace_back(*key->if_string(), value != nullptr ? *value : zu_json::Value());
    }
  }
  return out;
}

}  // namespace zu_iam::authkv
