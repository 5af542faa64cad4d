#pragma once
// The hello that opens every connection, its answer, and refusals.
//
// Client's first frame (K_HELLO, id 0, op 0), one of three hello forms:
//   form 1  Hello
//   form 2  Hello, HelloExt{ext_version 2}
//   form 3  Hello, HelloExt{ext_version 3}, OpTable (written even when empty: 00)
// Server's first frame (K_HELLO): a Refusal; after Ok, when the client's
// ext_version is 3 or more, the server's OpTable follows.
// Every refusal frame (K_ERR) carries exactly one Refusal.

#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "zu_wire/codec.hpp"
#include "zu_wire/frame.hpp"

namespace zu_wire::codec {

struct Hello {
  std::string api;
  std::uint32_t version = 0;  // the API's major version
  std::uint64_t schema = 0;
  zu::Bytes proof;  // encoded hello proof; empty when the caller has none
  bool spawn = false;  // ask the other side to start the cell when it is not running

  static constexpr auto wire_fields() {
    return std::tuple{&Hello::api, &Hello::version, &Hello::schema, &Hello::proof, &Hello::spawn};
  }
  bool operator==(const Hello&) const = default;
};

struct HelloExt {
  std::uint32_t ext_version = 1;  // 1 stands for "no extension sent"
  std::uint32_t deadline_ms = 0;

  static constexpr auto wire_fields() { return std::tuple{&HelloExt::ext_version, &HelloExt::deadline_ms}; }
  bool operator==(const HelloExt&) const = default;
};

// (operation number, shape hash) per operation, in the API's operation order.
struct OpTable {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> ops;

  static constexpr auto wire_fields() { return std::tuple{&OpTable::ops}; }
  bool operator==(const OpTable&) const = default;
};

// Why converting a body between two schema versions failed.
struct AdaptError {
  struct Narrow {
    std::string field;
    std::string value;
    static constexpr auto wire_fields() { return std::tuple{&Narrow::field, &Narrow::value}; }
    bool operator==(const Narrow&) const = default;
  };
  struct NoVariant {
    std::string field;
    std::string variant;
    static constexpr auto wire_fields() { return std::tuple{&NoVariant::field, &NoVariant::variant}; }
    bool operator==(const NoVariant&) const = default;
  };
  struct Missing {
    std::string field;
    static constexpr auto wire_fields() { return std::tuple{&Missing::field}; }
    bool operator==(const Missing&) const = default;
  };
  struct NoPath {
    static constexpr auto wire_fields() { return std::tuple{}; }
    bool operator==(const NoPath&) const = default;
  };
  struct Decode {
    std::string text;
    static constexpr auto wire_fields() { return std::tuple{&Decode::text}; }
    bool operator==(const Decode&) const = default;
  };

  std::variant<Narrow, NoVariant, Missing, NoPath, Decode> value;

  static constexpr auto wire_fields() { return std::tuple{&AdaptError::value}; }
  std::string debug() const;
  bool operator==(const AdaptError&) const = default;
};

// The variants of Refusal, named as Refusal::Ok, Refusal::Gate, ...
namespace refusal {

struct Ok {
  std::uint64_t session = 0;
  static constexpr auto wire_fields() { return std::tuple{&Ok::session}; }
  bool operator==(const Ok&) const = default;
};
struct Schema {
  std::uint64_t ours = 0;
  std::uint64_t theirs = 0;
  std::string api;
  static constexpr auto wire_fields() { return std::tuple{&Schema::ours, &Schema::theirs, &Schema::api}; }
  bool operator==(const Schema&) const = default;
};
struct Gate {
  std::string text;
  static constexpr auto wire_fields() { return std::tuple{&Gate::text}; }
  bool operator==(const Gate&) const = default;
};
struct Right {
  std::string text;
  static constexpr auto wire_fields() { return std::tuple{&Right::text}; }
  bool operator==(const Right&) const = default;
};
struct UnknownOp {
  std::uint32_t op = 0;
  static constexpr auto wire_fields() { return std::tuple{&UnknownOp::op}; }
  bool operator==(const UnknownOp&) const = default;
};
struct NoCell {
  std::string text;
  static constexpr auto wire_fields() { return std::tuple{&NoCell::text}; }
  bool operator==(const NoCell&) const = default;
};
struct Decode {
  std::string text;
  static constexpr auto wire_fields() { return std::tuple{&Decode::text}; }
  bool operator==(const Decode&) const = default;
};
struct Remote {
  std::string text;
  static constexpr auto wire_fields() { return std::tuple{&Remote::text}; }
  bool operator==(const Remote&) const = default;
};
struct SchemaAt {
  std::uint64_t ours = 0;
  std::uint64_t theirs = 0;
  std::string api;
  std::string update;  // state of an update on the server's side
  static constexpr auto wire_fields() {
    return std::tuple{&SchemaAt::ours, &SchemaAt::theirs, &SchemaAt::api, &SchemaAt::update};
  }
  bool operator==(const SchemaAt&) const = default;
};
struct Adapt {
  std::string api;
  std::uint32_t op = 0;
  std::string op_name;
  std::uint32_t ours = 0;    // API versions, not schemas
  std::uint32_t theirs = 0;
  AdaptError why;
  static constexpr auto wire_fields() {
    return std::tuple{&Adapt::api, &Adapt::op, &Adapt::op_name, &Adapt::ours, &Adapt::theirs, &Adapt::why};
  }
  bool operator==(const Adapt&) const = default;
};
struct SchemaMismatch {
  std::string api;
  std::uint32_t op = 0;
  std::string op_name;
  std::uint64_t ours = 0;
  std::uint64_t theirs = 0;
  static constexpr auto wire_fields() {
    return std::tuple{&SchemaMismatch::api, &SchemaMismatch::op, &SchemaMismatch::op_name, &SchemaMismatch::ours,
                      &SchemaMismatch::theirs};
  }
  bool operator==(const SchemaMismatch&) const = default;
};

}  // namespace refusal

// The hello answer and the body of every refusal frame. Variant index on the wire:
// Ok 0, Schema 1, Gate 2, Right 3, UnknownOp 4, NoCell 5, Decode 6, Remote 7,
// SchemaAt 8, Adapt 9, SchemaMismatch 10.
struct Refusal {
  using Ok = refusal::Ok;
  using Schema = refusal::Schema;
  using Gate = refusal::Gate;
  using Right = refusal::Right;
  using UnknownOp = refusal::UnknownOp;
  using NoCell = refusal::NoCell;
  using Decode = refusal::Decode;
  using Remote = refusal::Remote;
  using SchemaAt = refusal::SchemaAt;
  using Adapt = refusal::Adapt;
  using SchemaMismatch = refusal::SchemaMismatch;

  using Value = std::variant<Ok, Schema, Gate, Right, UnknownOp, NoCell, Decode, Remote, SchemaAt, Adapt,
                             SchemaMismatch>;
  // Variants a client of hello form 1 (0..7) and form 2 (0..8) can read.
  static constexpr std::uint32_t kForm1Variants = 8;
  static constexpr std::uint32_t kForm2Variants = 9;
  static constexpr std::uint32_t kVariants = std::variant_size_v<Value>;

  Value value;

  static constexpr auto wire_fields() { return std::tuple{&Refusal::value}; }

  // True for SchemaAt whose update is "checking" or "updating" or begins with
  // "queued": the server is still being updated and a later hello may pass.
  bool update_pending() const;
  std::string debug() const;
  bool operator==(const Refusal&) const = default;
};

// A refusal read by a client that knows only the first `known_variants`
// variants; a later index fails with BadValue, as in an older client.
zu::Expected<Refusal, CodecError> dec_refusal(zu::ByteView payload, std::uint32_t known_variants);

// Ok(<refusal>) or Err(<error name>): the Debug form of reading a refusal.
std::string debug_result(const zu::Expected<Refusal, CodecError>& read);

// Whole milliseconds of `deadline`, saturated to 0xFFFFFFFF; negative counts as 0.
std::uint32_t deadline_ms(std::chrono::nanoseconds deadline);

// Hello form 3: Hello, HelloExt{3, deadline_ms}, the table (even when empty).
zu::Bytes hello_payload_ops(const Hello& hello, std::chrono::nanoseconds deadline, const OpTable& table);
// Form 3 with an empty table.
zu::Bytes hello_payload(const Hello& hello, std::chrono::nanoseconds deadline);

struct HelloParts {
  Hello hello;
  HelloExt ext;  // ext_version 1, deadline 0 for a form-1 hello
  OpTable table;  // empty unless a readable form-3 table was sent
};

// The server's reading of a hello payload. Only an unreadable Hello fails (its
// error text); a missing or unreadable extension means form 1, an unreadable
// table an empty one; bytes after the records are ignored.
zu::Expected<HelloParts, std::string> split_hello_ops(zu::ByteView payload);
zu::Expected<std::pair<Hello, HelloExt>, std::string> split_hello(zu::ByteView payload);

// Accepting answer: Ok{session}, then `table` when client_ext_version >= 3.
zu::Bytes ok_payload(std::uint64_t session, std::uint32_t client_ext_version, const OpTable& table);

struct Answer {
  Refusal refusal;
  OpTable table;  // the server's table after Ok; empty otherwise or when unreadable
};

// The client's reading of a hello answer; fails with the decoder's text when
// no refusal can be read.
zu::Expected<Answer, std::string> split_answer(zu::ByteView payload);

}  // namespace zu_wire::codec
