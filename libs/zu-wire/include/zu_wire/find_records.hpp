#pragma once
// The net.find contract: its records, its one operation and the record a
// caller reports when an API stayed out of reach after a lookup.
//
// Wire forms (compact encoding):
//   FindReq    name: text, major: u16
//   FindReply  replicas: [Replica], spawned: bool
//   Replica    addr: text, node: text, version: text, schema_hash: u64, healthy_ms: u32
//   FindError  0 Unauthorized | 1 NotFound | 2 NoStartSpec
//              | 3 StartFailed{cell: text, dep_chain: [text], cause: text} | 4 Timeout{after_ms: u32}
//   answer     0 FindReply | 1 FindError

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "zu_wire/codec.hpp"
#include "zu_wire/shape.hpp"

namespace zu_wire::find {

struct FindReq {
  std::string name;
  std::uint16_t major = 0;

  static constexpr auto wire_fields() { return std::tuple{&FindReq::name, &FindReq::major}; }
  bool operator==(const FindReq&) const = default;
};

struct Replica {
  std::string addr;     // "host:port" answering the replica's hello
  std::string node;     // node id, 64 hex digits
  std::string version;  // semantic version of the cell's build
  std::uint64_t schema_hash = 0;
  std::uint32_t healthy_ms = 0;  // since its health operation last answered

  static constexpr auto wire_fields() {
    return std::tuple{&Replica::addr, &Replica::node, &Replica::version, &Replica::schema_hash, &Replica::healthy_ms};
  }
  bool operator==(const Replica&) const = default;
};

struct FindReply {
  std::vector<Replica> replicas;  // nearest first
  bool spawned = false;

  static constexpr auto wire_fields() { return std::tuple{&FindReply::replicas, &FindReply::spawned}; }
  bool operator==(const FindReply&) const = default;
};

// The variants of FindError, named as FindError::NotFound, ...
namespace find_error {

struct Unauthorized {
  static constexpr auto wire_fields() { return std::tuple{}; }
  bool operator==(const Unauthorized&) const = default;
};
struct NotFound {
  static constexpr auto wire_fields() { return std::tuple{}; }
  bool operator==(const NotFound&) const = default;
};
struct NoStartSpec {
  static constexpr auto wire_fields() { return std::tuple{}; }
  bool operator==(const NoStartSpec&) const = default;
};
struct StartFailed {
  std::string cell;
  std::vector<std::string> dep_chain;  // from the asked name to `cell`
  std::string cause;
  static constexpr auto wire_fields() {
    return std::tuple{&StartFailed::cell, &StartFailed::dep_chain, &StartFailed::cause};
  }
  bool operator==(const StartFailed&) const = default;
};
struct Timeout {
  std::uint32_t after_ms = 0;
  static constexpr auto wire_fields() { return std::tuple{&Timeout::after_ms}; }
  bool operator==(const Timeout&) const = default;
};

}  // namespace find_error

struct FindError {
  using Unauthorized = find_error::Unauthorized;
  using NotFound = find_error::NotFound;
  using NoStartSpec = find_error::NoStartSpec;
  using StartFailed = find_error::StartFailed;
  using Timeout = find_error::Timeout;

  std::variant<Unauthorized, NotFound, NoStartSpec, StartFailed, Timeout> value;

  static constexpr auto wire_fields() { return std::tuple{&FindError::value}; }
  std::string debug() const;
  bool operator==(const FindError&) const = default;
};

using FindAnswer = zu::Expected<FindReply, FindError>;

struct NetFind {
  static constexpr std::string_view NAME = "net.find";
  static constexpr std::uint32_t MAJOR = 1;
  static constexpr std::uint64_t SCHEMA = 0xe3ef4bbd3bf3ddd8ull;
  static constexpr std::array<std::string_view, 4> TYPES = {
      R"(#[doc = " One running copy of a named cell."]
pub struct Replica {
    #[doc = " host:port that answers the replica's hello: a door or the cell itself."]
    pub addr: String,
    pub node: String,
    pub version: String,
    pub schema_hash: u64,
    #[doc = " Milliseconds since its health operation last answered; 0 is just now."]
    pub healthy_ms: u32,
})",
      R"(pub struct FindReq { pub name: String, pub major: u16 })",
      R"(pub struct FindReply {
    #[doc = " Healthy replicas of the asked major version, nearest first."]
    pub replicas: Vec<Replica>,
    pub spawned: bool,
})",
      R"(pub enum FindError {
    Unauthorized,
    NotFound,
    NoStartSpec,
    StartFailed { cell: String, dep_chain: Vec<String>, cause: String },
    Timeout { after_ms: u32 },
})",
  };
  static constexpr std::array<OpShape, 1> OPS = {
      OpShape{"Find", "FindReq", "Result<FindReply, FindError>", 1, false},
  };
};

struct Find {
  using Api = NetFind;
  using Req = FindReq;
  using Resp = FindAnswer;
  static constexpr std::uint32_t ID = 1;
};

// A caller's report that an API could not be reached after a lookup.
struct Unreachable {
  std::string api;
  std::uint16_t major = 0;
  std::optional<FindError> find;  // what net.find answered, when it refused
  std::string tried;              // shown only in the Debug form
  std::string cause;              // the last failure

  // "{api}@{major} not reachable: {cause}", or for StartFailed
  // "{api}@{major} could not start: {cell} failed ({chain joined by " -> "}): {its cause}",
  // or "{api}@{major} not reachable: net.find {FindError debug}; {cause}".
  std::string display() const;
  std::string debug() const;
  bool operator==(const Unreachable&) const = default;
};

}  // namespace zu_wire::find
