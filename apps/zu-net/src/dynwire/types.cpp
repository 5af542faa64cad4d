/*
 * Decodes the slow and failing cases of the answer reader's varints, and turns the JSON of a
 * descriptor into small structs that say which type, shape or definition it names. The readers
 * look at one level only: a nested type comes back as a pointer to its JSON, to be read when a
 * walk reaches it. Those pointers borrow from the descriptor, which must outlive them. Failures
 * come back as texts that quote the offending JSON or name.
 */
#include "types.hpp"

#include <array>
#include <utility>

#include "zu_json/json.hpp"

namespace bramble_native::dynwire {

// Low groups come first, seven bits a byte: AC 02 gives 0x2C + (2 << 7) = 300. On failure neither
// `out` nor the position changes, which varint_failure() relies on to tell the two causes apart.
bool AnswerReader::next_long_varint(u128& out) {
  u128 value = 0;
  for (std::size_t i = 0; i < kMaxVarintBytes && pos_ + i < bytes_.size(); ++i) {
    const std::uint8_t byte = bytes_[pos_ + i];
    if (i == kMaxVarintBytes - 1) {
      if (byte & 0x80) return false;
      // 18 groups of 7 bits fill 126 bits; the last byte has room for two.
      value |= static_cast<u128>(byte & 0x03) << 126;
    } else {
      value |= static_cast<u128>(byte & 0x7F) << (7 * i);
      if (byte & 0x80) continue;
    }
    // `i` counts from the old position, so the last byte read is included by the + 1.
    pos_ += i + 1;
    out = value;
    return true;
  }
  // Reached only when the bytes run out before one with a clear high bit, or when there were none.
  return false;
}

// Call it only after a failed read, with the position still at the varint's start: 18 bytes left
// means the answer ended, 19 or more means too long.
zu::Unexpected<std::string> AnswerReader::varint_failure() const {
  // Every byte up to the 19th has its high bit set: either the answer ends
  // first, or the 19th has it too.
  if (remaining() < kMaxVarintBytes) return ended_early();
  return zu::unexpected(std::string("varint too long"));
}

zu::Unexpected<std::string> AnswerReader::ended_early() { return zu::unexpected(std::string(detail::kEndedEarly)); }

// The budget stops at zero rather than wrapping, so once it is spent each further call fails. It
// is shared by all walks over the same reader, skipped members included.
bool AnswerReader::spend_empty_item() {
  if (empty_budget_ == 0) return false;
  --empty_budget_;
  return true;
}

}  // namespace bramble_native::dynwire

namespace bramble_native::dynwire::detail {
namespace {

constexpr std::array<std::pair<std::string_view, Form>, 16> kPrimitives = {{
    {"u8", Form::U8},     {"i8", Form::I8},     {"u16", Form::U16},   {"u32", Form::U32},
    {"u64", Form::U64},   {"u128", Form::U128}, {"i16", Form::I16},   {"i32", Form::I32},
    {"i64", Form::I64},   {"i128", Form::I128}, {"f32", Form::F32},   {"f64", Form::F64},
    {"bool", Form::Bool}, {"str", Form::Str},   {"bytes", Form::Bytes}, {"unit", Form::Unit},
}};

constexpr std::array<std::pair<std::string_view, Form>, 7> kComposites = {{
    {"vec", Form::Vec}, {"opt", Form::Opt}, {"arr", Form::Arr}, {"fixed", Form::Fixed},
    {"tup", Form::Tup}, {"res", Form::Res}, {"named", Form::Named},
}};

}  // namespace

// The name in the result views the table's literal, not the JSON text, so it stays valid; `param`
// points into `type`.
zu::Expected<Type, std::string> read_type(const Value& type) {
  if (const std::string* name = type.if_string()) {
    for (const auto& [text, form] : kPrimitives) {
      if (*name == text) return Type{form, text, nullptr};
    }
    return zu::unexpected("unknown type " + *name);
  }
  const auto* object = type.if_object();
  // With {"opt": "u8", "vec": "u8"} the form is Opt, and the "vec" member is ignored.
  if (object == nullptr || object->empty()) return zu::unexpected(std::string("bad type"));
  // Members are held in byte order: the first one chooses the form.
  const auto& [key, param] = *object->begin();
  for (const auto& [text, form] : kComposites) {
    if (key == text) return Type{form, text, &param};
  }
  return zu::unexpected("unknown type " + key);
}

// [3, "u16"] gives count 3 and a pointer to "u16". A malformed count is no failure here: it reads
// as an array of no items.
ArrParams arr_params(const Value& param) {
  ArrParams out;
  const std::uint64_t* count = param.element(0).if_unsigned();
  if (count != nullptr) out.count = *count;
  out.element = &param.element(1);
  return out;
}

std::uint64_t fixed_count(const Value& param) {
  const std::uint64_t* count = param.if_unsigned();
  return count != nullptr ? *count : 0;
}

const Value& res_ok(const Value& param) { return param.element(0); }
const Value& res_err(const Value& param) { return param.element(1); }

zu::Expected<const zu_json::Array*, std::string> tup_types(const Value& param) {
  const auto* types = param.if_array();
  if (types == nullptr) return zu::unexpected("tup needs a list of types, got " + json_text(param));
  return types;
}

// When both "tuple" and "named" are lists, the tuple wins. The item types are not checked here.
zu::Expected<Shape, std::string> read_shape(const Value& shape) {
  if (const std::string* text = shape.if_string(); text != nullptr && *text == "unit") return Shape{};
  if (shape.is_object()) {
    if (const auto* types = shape.member("tuple").if_array()) return Shape{Shape::Kind::Tuple, types};
    // A "tuple" that is not a list leaves a named shape.
    if (const auto* fields = shape.member("named").if_array()) return Shape{Shape::Kind::Named, fields};
  }
  return zu::unexpected("bad shape " + json_text(shape));
}

// Only the name is checked. A missing type passes as null and fails later, when read_type()
// answers "bad type".
zu::Expected<Field, std::string> read_field(const Value& entry) {
  const std::string* name = entry.element(0).if_string();
  if (name == nullptr) return zu::unexpected("bad field " + json_text(entry));
  return Field{name, &entry.element(1)};
}

zu::Expected<Definition, std::string> definition(const Api& api, const Value& param) {
  // Static because the returned definition may keep its address after the call.
  static const std::string kEmpty;
  const std::string* name = param.if_string();
  if (name == nullptr) name = &kEmpty;
  const Value* found = api.descriptor.member("types").find(*name);
  if (found == nullptr) return zu::unexpected(api.name + ": unknown type " + *name);
  Definition out;
  out.name = name;
  // A "struct" member wins over "enum" whatever its value; read_shape() judges that value later.
  if (const Value* shape = found->find("struct")) {
    out.struct_shape = shape;
    return out;
  }
  out.variants = found->member("enum").if_array();
  if (out.variants == nullptr) return zu::unexpected("type " + *name + " is neither a struct nor an enum");
  return out;
}

const std::string* variant_name(const Value& entry) { return entry.element(0).if_string(); }

std::string json_text(const Value& value) { return zu_json::to_compact(value); }

std::string expected(std::string_view kind, const Value& got) {
  return "expected " + std::string(kind) + ", got " + json_text(got);
}

std::string expected_items(std::uint64_t count, const Value& got) {
  return "expected " + std::to_string(count) + " items, got " + json_text(got);
}

std::string too_deep() { return "types nest deeper than " + std::to_string(kMaxDepth) + " levels"; }

// A set `bad_length` means bytes that can't be UTF-8; without it, the text stops inside a
// sequence. Either way the index is the count of valid bytes before the fault.
std::string utf8_fault_text(const zu::Utf8Fault& fault) {
  if (fault.bad_length) {
    return "invalid utf-8 sequence of " + std::to_string(*fault.bad_length) + " bytes from index " +
           std::to_string(fault.valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(fault.valid_up_to);
}

}  // namespace bramble_native::dynwire::detail
