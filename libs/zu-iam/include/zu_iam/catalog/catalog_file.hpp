#pragma once
// The role catalog's file "catalog.json": every committed change, oldest
// first, each with the node that committed it (null when unknown). Pretty:
//
//   {
//     "entries": [
//       [
//         {
//           "AttachRole": {
//             "principal": "<64 lower-case hex>",
//             "role": "reader"
//           }
//         },
//         null
//       ]
//     ]
//   }
//
// A CatalogOp is externally tagged with these six names, in this order (the
// order is the variant index the operation log uses): PutRole (a Role),
// RemoveRole (a name), PutPolicy {name, policy}, RemovePolicy (a name),
// AttachRole {principal, role}, DetachRole {principal, role}. A principal is
// written in hex form and read with the principal rule (trimmed, either
// case, exactly 32 bytes). Any refusal refuses the whole file.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zu/bytes.hpp"
#include "zu/expected.hpp"
#include "zu/hex.hpp"
#include "zu_iam/policy/documents.hpp"
#include "zu_json/form.hpp"

namespace zu_iam::catalog {

using NodeId = std::array<std::uint8_t, 32>;

// The principal rule's own messages ("principal '{}' is not valid hex", "…
// is not a 32-byte node id") become the reader's error.
zu::Expected<NodeId, std::string> parse_principal_text(std::string_view text);

struct PrincipalCodec {
  template <class Src>
  static bool read(Src& src, NodeId& out) {
    std::string_view text;
    if (!src.read_string_view(text)) return false;
    auto id = parse_principal_text(text);
    if (!id) return src.fail(std::move(id.error()));
    out = *id;
    return true;
  }
  template <class Sink>
  static void write(Sink& w, const NodeId& id) {
    w.string(zu::hex_encode(id));
  }
};

namespace catalog_op {
struct PutRole {
  policy::Role role;
  friend bool operator==(const PutRole&, const PutRole&) = default;
};
struct RemoveRole {
  std::string name;
  friend bool operator==(const RemoveRole&, const RemoveRole&) = default;
};
struct PutPolicy {
  std::string name;
  policy::Policy policy;
  friend bool operator==(const PutPolicy&, const PutPolicy&) = default;
};
struct RemovePolicy {
  std::string name;
  friend bool operator==(const RemovePolicy&, const RemovePolicy&) = default;
};
struct AttachRole {
  NodeId principal{};
  std::string role;
  friend bool operator==(const AttachRole&, const AttachRole&) = default;
};
struct DetachRole {
  NodeId principal{};
  std::string role;
  friend bool operator==(const DetachRole&, const DetachRole&) = default;
};
}  // namespace catalog_op

struct CatalogOp : std::variant<catalog_op::PutRole, catalog_op::RemoveRole, catalog_op::PutPolicy,
                                catalog_op::RemovePolicy, catalog_op::AttachRole, catalog_op::DetachRole> {
  using PutRole = catalog_op::PutRole;
  using RemoveRole = catalog_op::RemoveRole;
  using PutPolicy = catalog_op::PutPolicy;
  using RemovePolicy = catalog_op::RemovePolicy;
  using AttachRole = catalog_op::AttachRole;
  using DetachRole = catalog_op::DetachRole;
  using variant::variant;

  // "PutRole", "RemoveRole", ...: the tag this operation is written under.
  std::string_view variant_name() const;
  std::string to_json_pretty() const;
  static zu::Expected<CatalogOp, zu_json::ReadError> from_json(std::string_view text);
};
constexpr auto json_form(zu_json::Tag<CatalogOp>) {
  using namespace catalog_op;
  return zu_json::tagged_enum<CatalogOp>(
      "CatalogOp", zu_json::newtype_variant("PutRole", &PutRole::role),
      zu_json::newtype_variant("RemoveRole", &RemoveRole::name),
      zu_json::struct_variant<PutPolicy>("PutPolicy", zu_json::field("name", &PutPolicy::name),
                                         zu_json::field("policy", &PutPolicy::policy)),
      zu_json::newtype_variant("RemovePolicy", &RemovePolicy::name),
      zu_json::struct_variant<AttachRole>(
          "AttachRole", zu_json::field("principal", &AttachRole::principal).with_codec(PrincipalCodec{}),
          zu_json::field("role", &AttachRole::role)),
      zu_json::struct_variant<DetachRole>(
          "DetachRole", zu_json::field("principal", &DetachRole::principal).with_codec(PrincipalCodec{}),
          zu_json::field("role", &DetachRole::role)));
}

// One committed change: the operation and the committing node's id text
// (any string reads; the log decides what a text that is not a node id means).
using LogEntry = std::pair<CatalogOp, std::optional<std::string>>;

struct CatalogLog {
  std::vector<LogEntry> entries;

  // The pretty file text; no line break after the last brace.
  std::string serialize() const;
  static zu::Expected<CatalogLog, zu_json::ReadError> from_json(std::string_view text);
  static zu::Expected<CatalogLog, zu_json::ReadError> from_json(zu::ByteView bytes) {
    return from_json(zu::as_text(bytes));
  }

  friend bool operator==(const CatalogLog&, const CatalogLog&) = default;
};
constexpr auto json_form(zu_json::Tag<CatalogLog>) {
  return zu_json::record<CatalogLog>("CatalogLog", zu_json::field("entries", &CatalogLog::entries));
}

}  // namespace zu_iam::catalog
