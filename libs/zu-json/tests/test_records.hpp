/*
 * Plain value types paired with constexpr json_form overloads that describe their JSON form:
 * records, a unit enumeration and two tagged variants. An overload takes a Tag of its type, so
 * argument-dependent lookup can find it in this namespace without registration. Types nest through
 * their members, as when Mixed holds an Effect and an optional Shape. The two templates at the end
 * parse text as a chosen type and reduce the outcome to a string that a test can compare.
 */
#pragma once
// Small records shaped like the programs' own, for testing the JSON layer
// without depending on the libraries that own the real ones.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zu_json/json.hpp"

namespace zu_json_test {

// Three required members, the second one a list of pairs.
struct CachedRevocationSet {
  // A vector keeps the order of the pairs and any repeated first element, both of which a map
  // would lose.
  std::vector<std::pair<std::string, std::uint64_t>> pairs;
  std::uint64_t fetched_at = 0;
  std::uint64_t ttl_secs = 0;
  friend bool operator==(const CachedRevocationSet&, const CachedRevocationSet&) = default;
};
// constexpr makes the function implicitly inline, so several test sources can include this header
// without duplicate definitions.
constexpr auto json_form(zu_json::Tag<CachedRevocationSet>) {
  using R = CachedRevocationSet;
  return zu_json::record<R>("CachedRevocationSet", zu_json::field("pairs", &R::pairs),
                            zu_json::field("fetched_at", &R::fetched_at), zu_json::field("ttl_secs", &R::ttl_secs));
}

struct Roots {
  // The map iterates in key order and holds one value per key, so insertion order is not kept.
  std::map<std::string, std::string> roots;
};
constexpr auto json_form(zu_json::Tag<Roots>) {
  return zu_json::record<Roots>("Roots", zu_json::field("roots", &Roots::roots));
}

using Key32 = std::array<std::uint8_t, 32>;

struct Keys {
  // The braces zero the bytes. Without them a default Keys would hold indeterminate values, which
  // operator== would then read.
  Key32 array_key{};
  Key32 hex_key{};
  friend bool operator==(const Keys&, const Keys&) = default;
};
constexpr auto json_form(zu_json::Tag<Keys>) {
  // Both members have the same C++ type, so the type alone cannot select two text forms; the codec
  // is attached to this one field instead.
  return zu_json::record<Keys>("Keys", zu_json::field("array_key", &Keys::array_key),
                               zu_json::field("hex_key", &Keys::hex_key).with_codec(zu_json::Hex32Codec{}));
}

enum class Effect { Allow, Deny };
// The names come without enumerator values beside them, so their order has to follow the
// declaration: Allow, then Deny.
constexpr auto json_form(zu_json::Tag<Effect>) { return zu_json::unit_enum<Effect>("Effect", "Allow", "Deny"); }

namespace shape {
struct Any {
  // With no members to compare, two Any values are always equal. The variant's own comparison
  // needs this operator on each alternative.
  friend bool operator==(const Any&, const Any&) = default;
};
struct Node {
  std::string id;
  friend bool operator==(const Node&, const Node&) = default;
};
struct Custom {
  std::string first;
  std::string second;
  friend bool operator==(const Custom&, const Custom&) = default;
};
struct Put {
  std::string key;
  zu_json::Value value;
  friend bool operator==(const Put&, const Put&) = default;
};
}  // namespace shape

// Externally tagged, one variant of each kind.
struct Shape : std::variant<shape::Any, shape::Node, shape::Custom, shape::Put> {
  using variant::variant;
};
// The entries follow the order of the variant's alternatives. Custom is described by position, and
// both its members are strings, so swapping the two pointers would still compile but change the
// JSON.
constexpr auto json_form(zu_json::Tag<Shape>) {
  return zu_json::tagged_enum<Shape>(
      "Shape", zu_json::unit_variant<shape::Any>("any"), zu_json::newtype_variant("node", &shape::Node::id),
      zu_json::tuple_variant<shape::Custom>("Custom", &shape::Custom::first, &shape::Custom::second),
      zu_json::struct_variant<shape::Put>("Put", zu_json::field("key", &shape::Put::key),
                                          zu_json::field("value", &shape::Put::value)));
}

namespace request {
struct Get {
  std::string key;
  std::string caps;
  friend bool operator==(const Get&, const Get&) = default;
};
struct List {
  std::string prefix;
  std::uint64_t limit = 0;
  friend bool operator==(const List&, const List&) = default;
};
struct Status {
  friend bool operator==(const Status&, const Status&) = default;
};
}  // namespace request

// Internally tagged by "op".
struct Request : std::variant<request::Get, request::List, request::Status> {
  using variant::variant;
};
constexpr auto json_form(zu_json::Tag<Request>) {
  using namespace request;
  // Only key lacks a default, so {"op":"list"} reads as an empty prefix and a limit of 0, while a
  // "get" without key is an error.
  return zu_json::internal_enum<Request>(
      "Request", "op",
      zu_json::struct_variant<Get>("get", zu_json::field("key", &Get::key),
                                   zu_json::field("caps", &Get::caps).with_default())
          .with_type_name("Get"),
      zu_json::struct_variant<List>("list", zu_json::field("prefix", &List::prefix).with_default(),
                                    zu_json::field("limit", &List::limit).with_default())
          .with_type_name("List"),
      zu_json::struct_variant<Status>("status").with_type_name("Status"));
}

// Every member option once.
struct Mixed {
  std::string name;                         // required
  std::optional<std::string> label;         // optional, omitted when absent
  std::optional<std::uint64_t> revoked;     // optional, null when absent
  std::vector<std::string> tags;            // default empty, omitted when empty
  Effect effect = Effect::Allow;            // default
  std::optional<Shape> shape;               // optional enumeration
  friend bool operator==(const Mixed&, const Mixed&) = default;
};
constexpr auto json_form(zu_json::Tag<Mixed>) {
  // with_default governs reading and the omit options govern writing, so a member that may be left
  // out needs both to be read back. A Mixed with only name set to "a" gives
  // {"name":"a","revoked":null,"effect":"Allow"}.
  return zu_json::record<Mixed>("Mixed", zu_json::field("name", &Mixed::name),
                                zu_json::field("label", &Mixed::label).with_default().omit_if_absent(),
                                zu_json::field("revoked", &Mixed::revoked),
                                zu_json::field("tags", &Mixed::tags).with_default().omit_if_empty(),
                                zu_json::field("effect", &Mixed::effect).with_default(),
                                zu_json::field("shape", &Mixed::shape).with_default().omit_if_absent());
}

// Integer members of every width.
struct Numbers {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  // Doubles compare by value here: a NaN in f64 makes a record unequal to itself, and -0.0 equals
  // 0.0.
  friend bool operator==(const Numbers&, const Numbers&) = default;
};
constexpr auto json_form(zu_json::Tag<Numbers>) {
  // Every member has a default, so a test can give just the one it probes, such as {"u8":255}, and
  // the others stay 0.
  return zu_json::record<Numbers>(
      "Numbers", zu_json::field("u8", &Numbers::u8).with_default(), zu_json::field("u16", &Numbers::u16).with_default(),
      zu_json::field("u32", &Numbers::u32).with_default(), zu_json::field("u64", &Numbers::u64).with_default(),
      zu_json::field("i64", &Numbers::i64).with_default(), zu_json::field("f64", &Numbers::f64).with_default());
}

// A generic value inside a record.
struct Holder {
  zu_json::Value value;
};
constexpr auto json_form(zu_json::Tag<Holder>) {
  return zu_json::record<Holder>("Holder", zu_json::field("value", &Holder::value));
}

// T cannot be deduced and must be named by the caller. A successful parse gives "<read>", so a
// test expecting an error fails with a readable mismatch instead of calling error() on a result
// that has none.
template <class T>
std::string read_error(std::string_view text) {
  auto r = zu_json::from_text<T>(text);
  return r ? std::string("<read>") : r.error().to_string();
}

// Like read_error, but compares the message member alone rather than the full to_string() text.
template <class T>
std::string read_message(std::string_view text) {
  auto r = zu_json::from_text<T>(text);
  return r ? std::string("<read>") : r.error().message;
}

}  // namespace zu_json_test
