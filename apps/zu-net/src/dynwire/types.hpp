#pragma once
// Reading a descriptor's type language, shared by the encoder and decoder:
// what a type expression names, what a shape holds, where a named type is
// defined, and the failure texts they share.

#include <cstdint>
#include <string>
#include <string_view>

#include "bramble_native/dynwire/codec.hpp"
#include "zu/expected.hpp"
#include "zu/utf8.hpp"
#include "zu_json/value.hpp"

namespace bramble_native::dynwire::detail {

using zu_json::Value;

enum class Form : std::uint8_t {
  U8, I8, U16, U32, U64, U128, I16, I32, I64, I128, F32, F64, Bool, Str, Bytes, Unit,  // primitives
  Vec, Opt, Arr, Fixed, Tup, Res, Named,                                               // composites
};

// A type expression read once.
struct Type {
  Form form = Form::Unit;
  std::string_view name;        // a primitive's name as written ("u16"), for messages
  const Value* param = nullptr;  // a composite's parameter
};

// "bad type" for anything that is neither a text nor a non-empty object,
// "unknown type {}" for a name or first key that is not one of ours.
zu::Expected<Type, std::string> read_type(const Value& type);

// The parameters of "arr": the count (0 unless a non-negative integer) and
// the element type (null when missing).
struct ArrParams {
  std::uint64_t count = 0;
  const Value* element = nullptr;
};
ArrParams arr_params(const Value& param);
// The count of "fixed": 0 unless a non-negative integer.
std::uint64_t fixed_count(const Value& param);
// The ok and error types of "res" (null when missing).
const Value& res_ok(const Value& param);
const Value& res_err(const Value& param);
// The types of "tup"; fails when the parameter is not a list.
zu::Expected<const zu_json::Array*, std::string> tup_types(const Value& param);

struct Shape {
  enum class Kind : std::uint8_t { Unit, Tuple, Named } kind = Kind::Unit;
  const zu_json::Array* items = nullptr;  // tuple types, or named field entries
};
zu::Expected<Shape, std::string> read_shape(const Value& shape);

// One entry of a named shape: its name and type (null when missing).
struct Field {
  const std::string* name = nullptr;
  const Value* type = nullptr;
};
zu::Expected<Field, std::string> read_field(const Value& entry);

// The definition of a named type.
struct Definition {
  const std::string* name = nullptr;
  const Value* struct_shape = nullptr;       // set for a struct
  const zu_json::Array* variants = nullptr;  // set for an enum
};
zu::Expected<Definition, std::string> definition(const Api& api, const Value& param);

// A variant entry's name, or none when the entry is not a list that starts with a text.
const std::string* variant_name(const Value& entry);

std::string json_text(const Value& value);
// "expected {kind}, got {value}"
std::string expected(std::string_view kind, const Value& got);
// "expected {count} items, got {value}"
std::string expected_items(std::uint64_t count, const Value& got);
std::string too_deep();
// Why a string of the answer is not UTF-8.
std::string utf8_fault_text(const zu::Utf8Fault& fault);

inline constexpr std::string_view kEndedEarly = "response ended early";

}  // namespace bramble_native::dynwire::detail
