#pragma once
// The local node's answers as the identity program reads them, and the mesh
// message it passes on. Readers take objects (members in any order, unknown
// ones skipped) or the array form; see each record for what may be left out.
//
//   NodeStatus   {"node_id":"…","peer_id":"…","listen_port":7,"economy":true}
//   AppMessage   {"from":"…","topic":"…","payload_hex":"…","received_at":7[,"reply_token":9]}
//   R            {"issuer":"…","nonce":1}          GET /capabilities/revoked: [R, ...]
//   RevokeReply  {"tx_id":"…"}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/bytes.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_json/form.hpp"

namespace zu_node_client {

// GET /status. Only node_id must be given.
struct NodeStatus {
  std::string node_id;
  std::string peer_id;
  std::uint16_t listen_port = 0;
  std::optional<bool> economy;

  static zu::Expected<NodeStatus, zu_json::ReadError> from_json(std::string_view body);
  friend bool operator==(const NodeStatus&, const NodeStatus&) = default;
};
constexpr auto json_form(zu_json::Tag<NodeStatus>) {
  return zu_json::record<NodeStatus>(
      "NodeStatus", zu_json::field("node_id", &NodeStatus::node_id),
      zu_json::field("peer_id", &NodeStatus::peer_id).with_default(),
      zu_json::field("listen_port", &NodeStatus::listen_port).with_default(),
      zu_json::field("economy", &NodeStatus::economy).with_default().omit_if_absent());
}

// One message of the node's mesh message stream.
struct AppMessage {
  std::string from;         // the sender's node id as the node reports it
  std::string topic;
  std::string payload_hex;  // lower case when we write it; either case reads
  std::uint64_t received_at = 0;
  std::optional<std::uint64_t> reply_token;  // present on directed requests awaiting a reply

  static zu::Expected<AppMessage, zu_json::ReadError> from_json(std::string_view data);
  // Compact; "reply_token" left out when absent.
  std::string to_json() const;
  // The payload bytes, or "bad payload hex: {}" with the decoder's message.
  zu::Expected<zu::Bytes, zu::Error> payload() const;

  friend bool operator==(const AppMessage&, const AppMessage&) = default;
};
constexpr auto json_form(zu_json::Tag<AppMessage>) {
  return zu_json::record<AppMessage>(
      "AppMessage", zu_json::field("from", &AppMessage::from), zu_json::field("topic", &AppMessage::topic),
      zu_json::field("payload_hex", &AppMessage::payload_hex),
      zu_json::field("received_at", &AppMessage::received_at),
      zu_json::field("reply_token", &AppMessage::reply_token).with_default().omit_if_absent());
}

// One revoked capability link.
struct R {
  std::string issuer;  // the issuer's key as the node reports it
  std::uint64_t nonce = 0;

  friend bool operator==(const R&, const R&) = default;
};
constexpr auto json_form(zu_json::Tag<R>) {
  return zu_json::record<R>("R", zu_json::field("issuer", &R::issuer), zu_json::field("nonce", &R::nonce));
}

// The body of GET /capabilities/revoked: an array of R, each an object or a
// two-element array.
zu::Expected<std::vector<R>, zu_json::ReadError> read_revoked(std::string_view body);

// POST /capabilities/revoke. {} and [] both read as no id.
struct RevokeReply {
  std::optional<std::string> tx_id;

  static zu::Expected<RevokeReply, zu_json::ReadError> from_json(std::string_view body);
  friend bool operator==(const RevokeReply&, const RevokeReply&) = default;
};
constexpr auto json_form(zu_json::Tag<RevokeReply>) {
  return zu_json::record<RevokeReply>("RevokeReply",
                                      zu_json::field("tx_id", &RevokeReply::tx_id).with_default().omit_if_absent());
}

}  // namespace zu_node_client
