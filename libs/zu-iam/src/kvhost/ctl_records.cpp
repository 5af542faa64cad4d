/*
 * Turns the control service's records into JSON and back. Requests and the saved list go through
 * zu_json's typed readers and writers, while replies are built key by key and ControlAnswer reads
 * one on the asking side.
 */
#include "zu_iam/kvhost/ctl_records.hpp"

#include "zu_json/json.hpp"

namespace zu_iam::kvhost {

zu::Expected<CtlReq, zu_json::ReadError> CtlReq::from_json(zu::ByteView payload) {
  return zu_json::from_bytes<CtlReq>(payload);
}

std::string Persisted::to_json_pretty() const { return zu_json::to_pretty(*this); }

zu::Expected<Persisted, zu_json::ReadError> Persisted::from_json(zu::ByteView bytes) {
  return zu_json::from_bytes<Persisted>(bytes);
}

zu_json::Value host_reply(std::string_view node, std::string_view ns, bool started) {
  zu_json::Value reply;
  reply["node"] = node;
  reply["ns"] = ns;
  reply["ok"] = true;
  reply["started"] = started;
  return reply;
}

zu_json::Value status_reply(const std::vector<std::string>& namespaces, std::string_view node) {
  zu_json::Value reply;
  reply["max"] = kMaxHostedNamespaces;
  zu_json::Array names(namespaces.begin(), namespaces.end());
  reply["namespaces"] = zu_json::Value(std::move(names));
  reply["node"] = node;
  reply["ok"] = true;
  return reply;
}

zu_json::Value describe_reply() {
  zu_json::Value reply;
  reply["abilities"]["host (remote)"] = "kv:host";
  reply["ops"] = zu_json::Value(zu_json::Array{"describe", "status", "host"});
  reply["service"] = kControlService;
  reply["summary"] = kDescribeSummary;
  reply["topic"] = kControlTopic;
  return reply;
}

zu_json::Value error_reply(std::string_view text) {
  zu_json::Value reply;
  reply["error"] = text;
  return reply;
}

// Only a boolean true under "ok" counts as success; the string "true" does not. Otherwise a string
// under "error" becomes the reason. A describe reply has neither key, so it reads as a failure
// with "(no reason)".
ControlAnswer ControlAnswer::from_value(const zu_json::Value& reply) {
  const auto* ok = reply.find("ok");
  if (ok != nullptr && ok->if_bool() != nullptr && *ok->if_bool()) return {true, {}};
  const auto* error = reply.find("error");
  if (error != nullptr && error->is_string()) return {false, *error->if_string()};
  return {false, "(no reason)"};
}

}  // namespace zu_iam::kvhost
