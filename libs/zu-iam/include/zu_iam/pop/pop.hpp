#pragma once
// A bound proof of possession: one signed statement tied to one request
// (ability, target node, requester, time, one-time nonce and, for HTTP, the
// method, path and body digest). The signature covers the exact bytes of the
// canonical text:
//
//   <kind tag>
//   action=<action>
//   on_node=<64 hex>
//   requester=<64 hex>
//   time=<unix seconds>
//   nonce=<32 hex>
//   method=<method or empty>
//   path=<path or empty>
//   body_sha256=<64 hex or empty>
//
// lines joined by "\n", no line feed after the last one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zu/bytes.hpp"
#include "zu/expected.hpp"

namespace zu_iam::pop {

struct PopExpectation {
  std::string_view action;
  std::string_view on_node;
  std::string_view requester;
  std::uint64_t now = 0;
  std::uint64_t max_age = 0;  // capped at 300 s
  std::optional<std::string_view> method;
  std::optional<std::string_view> path;
  std::optional<std::string_view> body_sha256;
};

struct PopMessage;

// The presented bytes are not a message of this kind at all; the caller
// decides whether that is acceptable.
struct Unbound {};

using ParseOutcome = std::variant<PopMessage, Unbound, std::string>;

struct PopMessage {
  std::string action;
  std::string on_node;
  std::string requester;
  std::uint64_t time = 0;
  std::string nonce;
  std::string method;
  std::string path;
  std::string body_sha256;

  std::string to_text() const;
  static std::variant<PopMessage, Unbound, std::string> parse(zu::ByteView bytes);
  zu::Expected<void, std::string> check(const PopExpectation& expected) const;

  bool operator==(const PopMessage&) const = default;
};

std::string sha256_hex(zu::ByteView bytes);

}  // namespace zu_iam::pop
