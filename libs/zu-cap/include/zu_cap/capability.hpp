#pragma once
// Capability links and chains. A link lets its audience use some abilities on
// a resource within caveats; each link after the root is issued by the
// audience of the link before it and names that link by its id. A chain
// travels as a grant token: the lower-case hex of its fixed-width encoding.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu/bytes.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"

namespace zu_identity {
class Identity;
}

namespace zu_cap {

using NodeId = std::array<std::uint8_t, 32>;
using LinkId = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// Which nodes a grant applies to. Variant indexes are part of the encoding.
struct Resource {
  struct Any {
    bool operator==(const Any&) const = default;
  };
  struct Node {
    NodeId id{};
    bool operator==(const Node&) const = default;
  };
  struct Tag {
    std::string tag;
    bool operator==(const Tag&) const = default;
  };
  struct AllOf {
    std::vector<std::string> tags;
    bool operator==(const AllOf&) const = default;
  };
  using Value = std::variant<Any, Node, Tag, AllOf>;

  Value value = Any{};

  static Resource any() { return {Any{}}; }
  static Resource node(const NodeId& id) { return {Node{id}}; }
  static Resource tag(std::string t) { return {Tag{std::move(t)}}; }
  static Resource all_of(std::vector<std::string> tags) { return {AllOf{std::move(tags)}}; }

  bool matches(const NodeId& node, std::span<const std::string> node_tags) const;
  // True when this resource is no broader than `parent`.
  bool is_subset_of(const Resource& parent) const;

  bool operator==(const Resource&) const = default;
};

// Limits of a link; times are Unix seconds, both bounds inclusive.
struct Caveats {
  std::uint64_t not_before = 0;  // 0 = from the beginning
  std::uint64_t not_after = 0;   // 0 = no expiry
  std::optional<std::uint32_t> max_cpu;
  std::optional<std::uint32_t> max_mem_mb;
  std::optional<std::uint64_t> max_credits;
  std::optional<std::vector<std::uint16_t>> allowed_ports;
  std::optional<std::string> path_prefix;

  zu::Expected<void, std::string> valid_at(std::uint64_t now) const;
  // True when these caveats are no looser than `parent`'s.
  bool is_narrower_or_equal(const Caveats& parent) const;

  bool operator==(const Caveats&) const = default;
};

struct Capability {
  NodeId issuer{};
  NodeId audience{};
  std::vector<std::string> abilities;
  Resource resource;
  Caveats caveats;
  std::uint64_t nonce = 0;
  std::optional<LinkId> parent;  // absent on a root link

  bool operator==(const Capability&) const = default;
};

struct SignedCapability {
  Capability cap;
  Signature sig{};

  static SignedCapability issue(const zu_identity::Identity& signer, const NodeId& audience,
                                std::vector<std::string> abilities, Resource resource, Caveats caveats,
                                std::uint64_t nonce, std::optional<LinkId> parent);

  LinkId id() const;
  zu::Expected<void, zu::Error> verify_sig() const;

  bool operator==(const SignedCapability&) const = default;
};

// Root first.
using Chain = std::vector<SignedCapability>;

// The signing input: the capability domain tag as a byte string, then the
// capability's fields.
zu::Bytes cap_bytes(const Capability& cap);
// SHA-256 of the signing input; the signature is not part of it.
LinkId cap_id(const Capability& cap);

std::string encode_chain(std::span<const SignedCapability> chain);
zu::Bytes encode_chain_bytes(std::span<const SignedCapability> chain);

// Errors: "capability token is not valid hex", "malformed capability chain: {}".
// Bytes after the last link are ignored; an empty chain decodes.
zu::Expected<Chain, std::string> decode_chain(std::string_view token);
zu::Expected<Chain, std::string> decode_chain_bytes(zu::ByteView bytes);

}  // namespace zu_cap
