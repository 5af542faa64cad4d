/*
 * Turns the node's JSON text into typed records through zu_json's reader. Malformed input comes
 * back as an error value for the caller to test before it uses the record.
 */
#include "zu_node_client/records.hpp"

#include "zu/hex.hpp"
#include "zu_json/json.hpp"

namespace zu_node_client {

zu::Expected<NodeStatus, zu_json::ReadError> NodeStatus::from_json(std::string_view body) {
  return zu_json::from_text<NodeStatus>(body);
}

zu::Expected<AppMessage, zu_json::ReadError> AppMessage::from_json(std::string_view data) {
  return zu_json::from_text<AppMessage>(data);
}

std::string AppMessage::to_json() const { return zu_json::to_compact(*this); }

zu::Expected<zu::Bytes, zu::Error> AppMessage::payload() const {
  auto bytes = zu::hex_decode(payload_hex);
  // The decoder's own reason follows the prefix, since handle_one puts this text in its warning
  // when it drops the request.
  if (!bytes) return zu::unexpected(zu::Error("bad payload hex: " + bytes.error().message()));
  return std::move(bytes).value();
}

zu::Expected<std::vector<R>, zu_json::ReadError> read_revoked(std::string_view body) {
  return zu_json::from_text<std::vector<R>>(body);
}

zu::Expected<RevokeReply, zu_json::ReadError> RevokeReply::from_json(std::string_view body) {
  return zu_json::from_text<RevokeReply>(body);
}

}  // namespace zu_node_client
