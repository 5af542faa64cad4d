#pragma once
// Converting call and stream bodies for a peer on an older schema.
//
// A server keeps an Older set per older client schema it still serves; a
// client keeps an OlderServer set per older server schema it can still call.
// Adapter (server side) and ServerAdapter (client side) apply one set and turn
// every failure into an Adapt refusal. Sets are immutable once registered and
// shared between connections; converters must be safe to call concurrently.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zu/bytes.hpp"
#include "zu/expected.hpp"
#include "zu_wire/hello.hpp"

namespace zu_wire::adapt {

// One encoded body to another, or why not.
using Converter = std::function<zu::Expected<zu::Bytes, codec::AdaptError>(zu::ByteView)>;

struct Entry {
  std::uint32_t other_op = 0;  // the operation's number on the other side
  Converter forward;           // what a client sends: requests, subscriptions
  Converter backward;          // what a server sends: responses, items
};

struct Older {
  std::map<std::uint32_t, Entry> calls;
  std::map<std::uint32_t, std::string> call_names;
  std::map<std::uint32_t, Entry> streams;
  std::map<std::uint32_t, std::string> stream_names;
  std::uint64_t schema = 0;   // the older client schema this set serves
  std::uint32_t version = 0;  // the older clients' API version (`theirs`)
};

struct OlderServer {
  codec::OpTable ops;  // announced in the hello instead of the client's own
  std::map<std::uint32_t, Entry> calls;
  std::map<std::uint32_t, std::string> names;  // calls and streams alike
  std::map<std::uint32_t, Entry> streams;
  std::uint64_t schema = 0;   // announced as the hello's schema
  std::uint32_t version = 0;  // announced as the hello's version; `theirs`
};

// A server's registry, schema -> set. Copies share the map until one changes.
class Olders {
 public:
  void add(Older set);  // replaces a set already under its schema
  std::vector<std::uint64_t> schemas() const;  // ascending
  std::shared_ptr<const Older> find(std::uint64_t schema) const;

 private:
  std::shared_ptr<const std::map<std::uint64_t, std::shared_ptr<const Older>>> sets_;
};

// A client's registry, schema -> set. Copies share the map until one changes.
class OlderServers {
 public:
  OlderServers with(OlderServer set) &&;  // replaces a set already under its schema
  std::vector<std::uint64_t> schemas() const;  // in no particular order
  std::shared_ptr<const OlderServer> find(std::uint64_t schema) const;

 private:
  std::shared_ptr<const std::unordered_map<std::uint64_t, std::shared_ptr<const OlderServer>>> sets_;
};

// (operation number on the receiving side, converted body)
using Routed = std::pair<std::uint32_t, zu::Bytes>;

// Server side, facing an older client.
class Adapter {
 public:
  Adapter(std::string api, std::shared_ptr<const Older> set, std::uint32_t ours)
      : api_(std::move(api)), set_(std::move(set)), ours_(ours) {}

  zu::Expected<Routed, codec::Refusal> req_in(std::uint32_t op, zu::ByteView body) const;
  zu::Expected<zu::Bytes, codec::Refusal> resp_out(std::uint32_t op, zu::ByteView body) const;
  zu::Expected<Routed, codec::Refusal> sub_in(std::uint32_t op, zu::ByteView body) const;
  zu::Expected<zu::Bytes, codec::Refusal> item_out(std::uint32_t op, zu::ByteView body) const;

  // Adapt refusals; the name comes from the call names ("?" when absent) or
  // the stream names ("stream" when absent).
  codec::Refusal refusal(std::uint32_t op, codec::AdaptError why) const;
  codec::Refusal stream_refusal(std::uint32_t op, codec::AdaptError why) const;

 private:
  std::string api_;
  std::shared_ptr<const Older> set_;
  std::uint32_t ours_;
};

// Client side, facing an older server.
class ServerAdapter {
 public:
  ServerAdapter(std::string api, std::shared_ptr<const OlderServer> set, std::uint32_t ours)
      : api_(std::move(api)), set_(std::move(set)), ours_(ours) {}

  zu::Expected<Routed, codec::Refusal> req_out(std::uint32_t op, zu::ByteView body) const;
  zu::Expected<zu::Bytes, codec::Refusal> resp_in(std::uint32_t op, zu::ByteView body) const;
  zu::Expected<Routed, codec::Refusal> sub_out(std::uint32_t op, zu::ByteView body) const;
  zu::Expected<zu::Bytes, codec::Refusal> item_in(std::uint32_t op, zu::ByteView body) const;

  // The Adapt refusal; the name comes from the set's names ("?" when absent).
  codec::Refusal refusal(std::uint32_t op, codec::AdaptError why) const;

  const OlderServer& set() const { return *set_; }

 private:
  std::string api_;
  std::shared_ptr<const OlderServer> set_;
  std::uint32_t ours_;
};

}  // namespace zu_wire::adapt
