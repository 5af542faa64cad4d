// The descriptor-driven encoder: JSON values to the compact encoding.

#include <cfloat>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "bramble_native/dynwire/codec.hpp"
#include "types.hpp"
#include "zu_wire/codec_io.hpp"
#include "zu_wire/frame.hpp"

namespace bramble_native::dynwire {
namespace {

using namespace detail;

using Result = zu::Expected<void, std::string>;

// The largest float below infinity, as a double; values up to half a unit
// above it still round down to it.
constexpr double kFloatMax = FLT_MAX;
// FLT_MAX is 2^128 - 2^104, so floats just below it lie 2^104 apart and half a step is 2^103. A
// double at exactly this sum is a tie, which rounds to even and so to infinity; that is why
// to_float compares with a strict less-than.
constexpr double kFloatRoundsToInfinity = FLT_MAX + 0x1p103;

// A double rounded to single precision, without the undefined conversion of
// a value outside float's range.
float to_float(double value) {
  // NaN fails every comparison, so without the isnan test it would fall through and come out as
  // infinity.
  if (std::fabs(value) <= kFloatMax || std::isnan(value)) return static_cast<float>(value);
  // 3.4028235e38 lies just above FLT_MAX but below the bound and becomes FLT_MAX; 1e39 becomes
  // infinity. The sign is put back afterwards.
  const float magnitude =
      std::fabs(value) < kFloatRoundsToInfinity ? FLT_MAX : std::numeric_limits<float>::infinity();
  return value < 0 ? -magnitude : magnitude;
}

// The integer as unsigned when it is a non-negative integer no larger than `max`.
const std::uint64_t* unsigned_within(const Value& value, std::uint64_t max) {
  // Null covers both a value of the wrong kind and one that is too large, so callers report the
  // two alike.
  const std::uint64_t* u = value.if_unsigned();
  return u != nullptr && *u <= max ? u : nullptr;
}

// The integer as signed when it lies in [min, max].
bool signed_within(const Value& value, std::int64_t min, std::int64_t max, std::int64_t& out) {
  // A non-negative number can be held as unsigned, so both forms are tried. `max` must not be
  // negative, or the cast below would turn it into a huge bound. For an i8, 200 is refused here
  // because it exceeds 127, while -200 is refused by the signed branch.
  if (const std::uint64_t* u = value.if_unsigned()) {
    if (*u > static_cast<std::uint64_t>(max)) return false;
    out = static_cast<std::int64_t>(*u);
    return true;
  }
  if (const std::int64_t* i = value.if_signed()) {
    if (*i < min || *i > max) return false;
    out = *i;
    return true;
  }
  return false;
}

// Writes through the compact encoding's own writer, so every primitive has
// the width and form that compiled records give it.
class Encoder {
 public:
  Encoder(const Api& api, zu_wire::codec::Writer& out) : api_(api), out_(out) {}

  Result value(const Value& type_expr, const Value& v, int depth);
  Result shape(const Value& shape_expr, const Value& v, int depth);

 private:
  Result value_of(const Value& type_expr, const Value& v, int depth);
  Result primitive(const Type& type, const Value& v);
  Result unsigned_int(const Type& type, const Value& v, std::uint64_t max);
  Result signed_int(const Type& type, const Value& v, std::int64_t min, std::int64_t max);
  Result byte_list(const Value& v, std::string_view kind);
  Result items(const Value& element, const zu_json::Array& list, int depth);
  Result named(const Value& param, const Value& v, int depth);
  Result variant(const zu_json::Array& variants, const Value& v, int depth);

  // An enum's names, each to its first entry of that name.
  using VariantIndex = std::unordered_map<std::string_view, std::size_t>;
  // Keyed by the address of the array, and the names inside are views that do not own their text,
  // so the descriptor must stay unchanged and in place while the Encoder lives.
  const VariantIndex& variant_index(const zu_json::Array& variants);

  const Api& api_;
  zu_wire::codec::Writer& out_;
  // Counts down over the whole request and not per list, since one Encoder serves one call of
  // encode or encode_shape.
  std::uint64_t empty_budget_ = kMaxEmptyItems;
  // Built the first time each enum is met: a request of many values of an
  // enum of many variants would otherwise search the list for every value.
  std::unordered_map<const zu_json::Array*, VariantIndex> variant_indexes_;
};

// A field listed twice is written twice from the same member, so types that
// list their fields twice make work that doubles with every level of the
// request: values that write no bytes are budgeted as in an answer, and the
// request stops once it outgrows the one frame that would carry it.
Result Encoder::value(const Value& type_expr, const Value& v, int depth) {
  // Compared again afterwards to see whether the value wrote anything. A unit or an array of zero
  // items adds no bytes.
  const std::size_t before = out_.size();
  if (auto done = value_of(type_expr, v, depth); !done) return done;
  // Nested values come through here too, so a long list stops at the item that crosses the limit
  // instead of after its last one.
  if (out_.size() > zu_wire::kMaxPayload) {
    return zu::unexpected("more than " + std::to_string(zu_wire::kMaxPayload) + " bytes do not fit in one frame");
  }
  if (out_.size() == before) {
    // Every level without bytes is charged: a one-item tuple holding a unit costs two, one for the
    // unit and one for the tuple.
    if (empty_budget_ == 0) {
      return zu::unexpected("more than " + std::to_string(kMaxEmptyItems) + " values without bytes in the request");
    }
    --empty_budget_;
  }
  return {};
}

// Picks the encoding by the form of the type. Composite forms go back through value() for their
// parts, one level deeper, so the size limit and the budget for empty values apply at each level.
Result Encoder::value_of(const Value& type_expr, const Value& v, int depth) {
  // Bounds the recursion for types that refer to themselves; a depth of exactly kMaxDepth still
  // passes.
  if (depth > kMaxDepth) return zu::unexpected(too_deep());
  auto type = read_type(type_expr);
  if (!type) return zu::unexpected(std::move(type).error());
  switch (type->form) {
    case Form::Vec: {
      const auto* list = v.if_array();
      if (list == nullptr) return zu::unexpected(expected("array", v));
      // The length goes first, since the type does not fix it.
      out_.count(list->size());
      return items(*type->param, *list, depth);
    }
    case Form::Opt:
      // Null is always taken by the outermost option: for an option inside an option it writes a
      // single 0, and the inner option is never reached.
      if (v.is_null()) {
        out_.u8(0);
        return {};
      }
      out_.u8(1);
      return value(*type->param, v, depth + 1);
    case Form::Arr: {
      // The count comes from the type and is not written, so the list must have exactly that many
      // items or a reader would lose its place.
      const ArrParams arr = arr_params(*type->param);
      const auto* list = v.if_array();
      if (list == nullptr || list->size() != arr.count) return zu::unexpected(expected_items(arr.count, v));
      return items(*arr.element, *list, depth);
    }
    case Form::Fixed: {
      // Like Arr, no count is written. The bytes are written directly, without a value() call for
      // each.
      const std::uint64_t count = fixed_count(*type->param);
      const auto* list = v.if_array();
      if (list == nullptr || list->size() != count) return zu::unexpected(expected_items(count, v));
      for (const auto& item : *list) {
        const std::uint64_t* byte = unsigned_within(item, 0xFF);
        if (byte == nullptr) return zu::unexpected(expected("u8", item));
        out_.u8(static_cast<std::uint8_t>(*byte));
      }
      return {};
    }
    case Form::Tup: {
      // The parts follow each other with no count or marker; the type alone gives their number and
      // order.
      auto types = tup_types(*type->param);
      if (!types) return zu::unexpected(std::move(types).error());
      const auto* list = v.if_array();
      if (list == nullptr || list->size() != (*types)->size()) return zu::unexpected(expected("tuple", v));
      for (std::size_t i = 0; i < list->size(); ++i) {
        if (auto done = value((**types)[i], (*list)[i], depth + 1); !done) return done;
      }
      return {};
    }
    case Form::Res: {
      const auto* object = v.if_object();
      // The first key in byte order decides, so "Err" wins over "Ok".
      const std::string* arm = object != nullptr && !object->empty() ? &object->begin()->first : nullptr;
      // Only that first key is looked at. {"Ok":1,"Z":2} encodes as Ok and the second member is
      // ignored, but {"A":1,"Ok":2} is refused because "A" comes first.
      if (arm != nullptr && *arm == "Ok") {
        out_.u8(0);
        return value(res_ok(*type->param), object->begin()->second, depth + 1);
      }
      if (arm != nullptr && *arm == "Err") {
        out_.u8(1);
        return value(res_err(*type->param), object->begin()->second, depth + 1);
      }
      return zu::unexpected(expected(R"({"Ok":..} or {"Err":..})", v));
    }
    case Form::Named:
      return named(*type->param, v, depth);
    default:
      return primitive(*type, v);
  }
}

Result Encoder::items(const Value& element, const zu_json::Array& list, int depth) {
  for (const auto& item : list) {
    // Depth grows with nesting and not with the number of items, so all items of a list share one
    // level.
    if (auto done = value(element, item, depth + 1); !done) return done;
  }
  return {};
}

Result Encoder::primitive(const Type& type, const Value& v) {
  switch (type.form) {
    case Form::U8:
      return unsigned_int(type, v, 0xFF);
    case Form::U16:
      return unsigned_int(type, v, 0xFFFF);
    case Form::U32:
      return unsigned_int(type, v, 0xFFFFFFFF);
    case Form::U64:
    // The value is read as a 64-bit integer, so a u128 accepts nothing above 2^64 - 1; i128 is
    // held to the i64 range in the same way.
    case Form::U128:
      return unsigned_int(type, v, std::numeric_limits<std::uint64_t>::max());
    case Form::I8:
      return signed_int(type, v, -128, 127);
    case Form::I16:
      return signed_int(type, v, -32768, 32767);
    case Form::I32:
      return signed_int(type, v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    case Form::I64:
    case Form::I128:
      return signed_int(type, v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    case Form::F32: {
      if (!v.is_number()) return zu::unexpected(expected(type.name, v));
      out_.f32(to_float(v.as_double()));
      return {};
    }
    case Form::F64: {
      if (!v.is_number()) return zu::unexpected(expected(type.name, v));
      out_.f64(v.as_double());
      return {};
    }
    case Form::Bool: {
      const bool* b = v.if_bool();
      if (b == nullptr) return zu::unexpected(expected(type.name, v));
      out_.boolean(*b);
      return {};
    }
    case Form::Str: {
      const std::string* text = v.if_string();
      if (text == nullptr) return zu::unexpected(expected(type.name, v));
      out_.text(*text);
      return {};
    }
    case Form::Bytes:
      return byte_list(v, "byte array");
    // The value is not looked at, so a unit accepts anything. value() then charges it to the
    // budget for empty values.
    case Form::Unit:
      return {};
    default:
      return zu::unexpected(std::string("bad type"));  // composites are handled by value()
  }
}

Result Encoder::unsigned_int(const Type& type, const Value& v, std::uint64_t max) {
  const std::uint64_t* u = unsigned_within(v, max);
  if (u == nullptr) return zu::unexpected(expected(type.name, v));
  // Only the 8-bit form is written as a plain byte. Wider ones share the varint, so 5 gives the
  // same bytes as a u16 or a u64, and the type matters only for the range check.
  if (type.form == Form::U8) {
    out_.u8(static_cast<std::uint8_t>(*u));
  } else {
    out_.varint(*u);
  }
  return {};
}

Result Encoder::signed_int(const Type& type, const Value& v, std::int64_t min, std::int64_t max) {
  std::int64_t i = 0;
  if (!signed_within(v, min, max, i)) return zu::unexpected(expected(type.name, v));
  if (type.form == Form::I8) {
    out_.i8(static_cast<std::int8_t>(i));
  } else {
    // Zigzag folds the sign into the lowest bit: 0, -1, 1, -2 become 0, 1, 2, 3, so small negative
    // numbers stay small.
    out_.zigzag(i);
  }
  return {};
}

// Unlike Fixed, this writes the count first. The items do not pass through value(), so the frame
// limit is checked once, after the whole list is written. `kind` serves only the error message.
Result Encoder::byte_list(const Value& v, std::string_view kind) {
  const auto* list = v.if_array();
  if (list == nullptr) return zu::unexpected(expected(kind, v));
  out_.count(list->size());
  for (const auto& item : *list) {
    const std::uint64_t* byte = unsigned_within(item, 0xFF);
    if (byte == nullptr) return zu::unexpected(expected("u8", item));
    out_.u8(static_cast<std::uint8_t>(*byte));
  }
  return {};
}

Result Encoder::named(const Value& param, const Value& v, int depth) {
  auto def = definition(api_, param);
  if (!def) return zu::unexpected(std::move(def).error());
  // A struct goes one level deeper here; for an enum the depth is passed on unchanged and
  // variant() adds the level when it reaches the payload's shape.
  if (def->struct_shape != nullptr) return shape(*def->struct_shape, v, depth + 1);
  return variant(*def->variants, v, depth);
}

// Accepts "A" for a variant without payload or {"A": x} for one with payload x. What goes out is
// the variant's position in the descriptor's list and not its name, so reordering that list
// changes the encoding.
Result Encoder::variant(const zu_json::Array& variants, const Value& v, int depth) {
  std::string_view name;
  const Value* payload = nullptr;
  static const Value kNone;
  if (const std::string* text = v.if_string()) {
    name = *text;
    payload = &kNone;
  } else if (const auto* object = v.if_object(); object != nullptr && object->size() == 1) {
    name = object->begin()->first;
    payload = &object->begin()->second;
  } else {
    // An object with no members or with several does not name one variant, so it is refused like
    // any other kind of value.
    return zu::unexpected(expected("enum variant", v));
  }
  const VariantIndex& names = variant_index(variants);
  const auto found = names.find(name);
  if (found == names.end()) return zu::unexpected("no variant " + std::string(name));
  const std::size_t index = found->second;
  out_.varint(index);
  // An entry's second element, when there is one, is the shape of its payload.
  const Value* shape_expr = variants[index].if_array()->size() >= 2 ? &variants[index].element(1) : nullptr;
  if (shape_expr == nullptr) {
    // A variant listed by name alone carries nothing; it cannot take a payload.
    if (payload->is_null()) return {};
    return zu::unexpected("variant " + std::string(name) + " has no shape");
  }
  return shape(*shape_expr, *payload, depth + 1);
}

const Encoder::VariantIndex& Encoder::variant_index(const zu_json::Array& variants) {
  // One lookup both finds an existing index and adds an empty one to fill. The returned reference
  // stays valid when nested enums add theirs, because unordered_map does not move its elements on
  // insertion.
  auto [it, added] = variant_indexes_.try_emplace(&variants);
  if (added) {
    it->second.reserve(variants.size());
    // An entry without a name is skipped but still counts as a position, so later indexes match
    // the list. For A, B, A the map holds A at 0 and B at 1.
    for (std::size_t index = 0; index < variants.size(); ++index) {
      // try_emplace keeps the first entry of a name listed twice.
      if (const std::string* entry_name = variant_name(variants[index])) it->second.try_emplace(*entry_name, index);
    }
  }
  return it->second;
}

Result Encoder::shape(const Value& shape_expr, const Value& v, int depth) {
  // Checked here as well as in value_of, because structs and enum payloads come here directly.
  if (depth > kMaxDepth) return zu::unexpected(too_deep());
  auto read = read_shape(shape_expr);
  if (!read) return zu::unexpected(std::move(read).error());
  switch (read->kind) {
    case Shape::Kind::Unit:
      // Whatever value was given is ignored and nothing is written.
      return {};
    case Shape::Kind::Tuple: {
      const auto& types = *read->items;
      // One positional field is a newtype: the value itself, not a list.
      if (types.size() == 1) return value(types[0], v, depth + 1);
      // With no fields or with two or more, the value must be a list of exactly that length; an
      // empty tuple shape takes [].
      const auto* list = v.if_array();
      if (list == nullptr || list->size() != types.size()) return zu::unexpected(expected_items(types.size(), v));
      for (std::size_t i = 0; i < types.size(); ++i) {
        if (auto done = value(types[i], (*list)[i], depth + 1); !done) return done;
      }
      return {};
    }
    case Shape::Kind::Named: {
      if (!v.is_object()) return zu::unexpected("expected an object, got " + json_text(v));
      // Fields go out in the descriptor's order, whatever the order in the object, and without
      // their names. Members that the shape does not list are ignored.
      for (const auto& entry : *read->items) {
        auto field = read_field(entry);
        if (!field) return zu::unexpected(std::move(field).error());
        if (auto done = value(*field->type, v.member(*field->name), depth + 1); !done) {
          // Each enclosing struct puts its field name in front, so an error deep inside reads as a
          // path, such as "outer: inner: " and then the message.
          return zu::unexpected(*field->name + ": " + done.error());
        }
      }
      return {};
    }
  }
  return {};
}

}  // namespace

zu::Expected<void, std::string> Api::encode(const zu_json::Value& type, const zu_json::Value& value,
                                            zu::Bytes& out) const {
  // The buffer is lent to the writer and taken back below even on failure, so after an error `out`
  // can hold part of an encoding and must not be sent.
  zu_wire::codec::Writer writer(std::move(out));
  auto done = Encoder(*this, writer).value(type, value, 0);
  out = std::move(writer).take();
  return done;
}

zu::Expected<void, std::string> Api::encode_shape(const zu_json::Value& shape, const zu_json::Value& value,
                                                  zu::Bytes& out) const {
  zu_wire::codec::Writer writer(std::move(out));
  // The outermost shape does not pass through value(), so it is not charged as an empty value
  // itself; its fields are checked one by one.
  auto done = Encoder(*this, writer).shape(shape, value, 0);
  out = std::move(writer).take();
  return done;
}

}  // namespace bramble_native::dynwire
