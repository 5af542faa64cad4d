#pragma once
// What the record readers ask of an input. Two inputs offer the same calls:
// TextReader (JSON text, errors with line and column) and ValueReader (an
// in-memory value, errors without position). Every call returns false once
// an error is set; the error is then final.

#include <cstdint>

namespace zu_json {

// The kind of the next value, by its first character (text) or its kind.
// Other: not the start of any value (text only; includes the end of input).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"  // g++ 12 wrongly sees zu_json::Array/Object shadowed here
enum class Next : std::uint8_t { Null, Bool, Number, String, Array, Object, Other };
#pragma GCC diagnostic pop

// How an externally tagged enumeration was given: its name alone ("Allow")
// or an object with one member naming it ({"Deny": null}).
enum class EnumHead : std::uint8_t { NameOnly, WithData };

// Whether an error message may quote a string of the input. Readers of key
// files take None: the string in the wrong place may be the key itself, and
// error texts are printed and logged.
enum class Quoting : std::uint8_t { Input, None };

// The largest number of nested arrays and objects read into a record or a
// value; opening one more is refused with "recursion limit exceeded".
inline constexpr int kMaxDepth = 127;

}  // namespace zu_json
