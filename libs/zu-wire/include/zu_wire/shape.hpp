#pragma once
// API contracts and operation shape hashes.
//
// A contract is a type with compile-time items:
//   static constexpr std::string_view NAME;      hello `api`
//   static constexpr std::uint32_t MAJOR;        hello `version`
//   static constexpr std::uint64_t SCHEMA;       hello `schema`
//   static constexpr std::array<std::string_view, N> TYPES;  record definitions as source text
//   static constexpr std::array<OpShape, M> OPS;              operations in table order
//
// Each operation's shape hash is FNV-1a-64 of a canonical text built from the
// operation's signature and every record type it reaches, with documentation,
// field, type and variant names and visibility removed: renaming leaves the
// hash alone, a structural change moves it. Both sides exchange the hashes in
// their hello operation tables.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu_wire/hello.hpp"

namespace zu_wire {

struct OpShape {
  std::string_view name;
  std::string_view req;   // request type as written, e.g. "FindReq" or "()"
  std::string_view resp;  // response type as written, e.g. "Result<FindReply, FindError>"
  std::uint32_t id = 0;   // operation number in frames
  bool stream = false;    // answered by a stream of items
};

template <class A>
concept Api = requires {
  { A::NAME } -> std::convertible_to<std::string_view>;
  { A::MAJOR } -> std::convertible_to<std::uint32_t>;
  { A::SCHEMA } -> std::convertible_to<std::uint64_t>;
  A::TYPES.size();
  A::OPS.size();
};

// An operation as a type: the clients' call functions are generic over it.
//   using Api = ...; using Req = ...; using Resp = ...;
//   static constexpr std::uint32_t ID;
template <class O>
concept Op = Api<typename O::Api> && requires {
  typename O::Req;
  typename O::Resp;
  { O::ID } -> std::convertible_to<std::uint32_t>;
};

// Whitespace drops out; a quoted string (escapes honoured, unterminated runs to
// the end), a run of [A-Za-z0-9_], "->" and "::" are one token each; any other
// byte is a token of its own. The views point into `text`.
std::vector<std::string_view> tokens(std::string_view text);

std::uint64_t fnv1a64(std::string_view bytes);

// The text the shape hash is taken of.
std::string canonical_text(std::string_view api, std::span<const std::string_view> types, const OpShape& op);

std::uint64_t shape_hash(std::string_view api, std::span<const std::string_view> types, const OpShape& op);

// (id, shape hash) of every operation in OPS order: the hello's operation table.
template <Api A>
codec::OpTable op_hashes() {
  codec::OpTable table;
  table.ops.reserve(A::OPS.size());
  for (const OpShape& op : A::OPS) {
    table.ops.emplace_back(op.id, shape_hash(A::NAME, std::span<const std::string_view>(A::TYPES), op));
  }
  return table;
}

// The deadline of one call of `O`; no operation here asks for its own.
template <Op O>
std::chrono::nanoseconds op_deadline(std::chrono::nanoseconds fallback) {
  return fallback;
}

}  // namespace zu_wire
