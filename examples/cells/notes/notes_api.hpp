#pragma once
// The contract of the example notes cell: a list of short notes kept in
// memory. examples/wire/notes.json describes the same API to zu-net; the
// notes tests hold the two together.
//
// Wire forms (compact encoding):
//   Note     id: u64, text: text, at_ms: u64 (Unix milliseconds when added)
//   NewNote  text: text
//   List     () -> [Note]                       oldest first
//   Add      NewNote -> 0 Note | 1 text          the text says why it was not kept

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "zu/expected.hpp"
#include "zu_wire/shape.hpp"

namespace zu_examples::notes {

struct Note {
  std::uint64_t id = 0;
  std::string text;
  std::uint64_t at_ms = 0;

  static constexpr auto wire_fields() { return std::tuple{&Note::id, &Note::text, &Note::at_ms}; }
  bool operator==(const Note&) const = default;
};

struct NewNote {
  std::string text;

  static constexpr auto wire_fields() { return std::tuple{&NewNote::text}; }
  bool operator==(const NewNote&) const = default;
};

struct NotesApi {
  static constexpr std::string_view NAME = "notes";
  static constexpr std::uint32_t MAJOR = 1;
  static constexpr std::uint64_t SCHEMA = 0x6e6f7465730a0001ull;
  static constexpr std::array<std::string_view, 2> TYPES = {
      R"(pub struct Note { pub id: u64, pub text: String, pub at_ms: u64 })",
      R"(pub struct NewNote { pub text: String })",
  };
  static constexpr std::array<zu_wire::OpShape, 2> OPS = {
      zu_wire::OpShape{"List", "()", "Vec<Note>", 1, false},
      zu_wire::OpShape{"Add", "NewNote", "Result<Note, String>", 2, false},
  };
};

struct List {
  using Api = NotesApi;
  using Req = std::monostate;
  using Resp = std::vector<Note>;
  static constexpr std::uint32_t ID = 1;
};

struct Add {
  using Api = NotesApi;
  using Req = NewNote;
  using Resp = zu::Expected<Note, std::string>;
  static constexpr std::uint32_t ID = 2;
};

}  // namespace zu_examples::notes
