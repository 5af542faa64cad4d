// The descriptor-driven decoder: an answer's bytes to JSON values.

#include <cmath>
#include <cstring>
#include <optional>

#include "bramble_native/dynwire/codec.hpp"
#include "types.hpp"
#include "zu/utf8.hpp"

namespace bramble_native::dynwire {
namespace {

using namespace detail;

using Result = zu::Expected<Value, std::string>;

std::uint64_t get_le(zu::ByteView bytes) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) bits |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return bits;
}

Value finite_or_null(double d) { return std::isfinite(d) ? Value(d) : Value(); }

// {name: inner}, without copying `inner`.
Value tagged(std::string_view name, Value inner) {
  Value out = Value::object();
  out[name] = std::move(inner);
  return out;
}

class Decoder {
 public:
  Decoder(const Api& api, AnswerReader& answer) : api_(api), rd_(answer) {}

  Result value(const Value& type_expr, int depth);
  Result shape(const Value& shape_expr, int depth);

 private:
  Result value_of(const Value& type_expr, int depth);
  Result primitive(const Type& type);
  // `count` items of `element`, the list growing only as items are read.
  Result items(const Value& element, u128 count, int depth);
  Result byte_list(u128 count);
  Result named(const Value& param, int depth);
  Result variant(const zu_json::Array& variants, int depth);

  const Api& api_;
  AnswerReader& rd_;
};

Result Decoder::value(const Value& type_expr, int depth) {
  const std::size_t before = rd_.position();
  auto out = value_of(type_expr, depth);
  // Values that take no bytes are budgeted: neither a huge count nor types
  // that branch into each other can make work that the answer did not pay for.
  if (out && rd_.position() == before && !rd_.spend_empty_item()) {
    return zu::unexpected("more than " + std::to_string(kMaxEmptyItems) + " values without bytes in the answer");
  }
  return out;
}

Result Decoder::value_of(const Value& type_expr, int depth) {
  if (depth > kMaxDepth) return zu::unexpected(too_deep());
  auto type = read_type(type_expr);
  if (!type) return zu::unexpected(std::move(type).error());
  switch (type->form) {
    case Form::Vec: {
      auto count = rd_.varint();
      if (!count) return zu::unexpected(std::move(count).error());
      return items(*type->param, *count, depth);
    }
    case Form::Opt: {
      auto tag = rd_.take(1);
      if (!tag) return zu::unexpected(std::move(tag).error());
      if ((*tag)[0] == 0) return Value();
      return value(*type->param, depth + 1);
    }
    case Form::Arr: {
      const ArrParams arr = arr_params(*type->param);
      return items(*arr.element, arr.count, depth);
    }
    case Form::Fixed:
      return byte_list(fixed_count(*type->param));
    case Form::Tup: {
      auto types = tup_types(*type->param);
      if (!types) return zu::unexpected(std::move(types).error());
      zu_json::Array list;
      for (const auto& element : **types) {
        auto item = value(element, depth + 1);
        if (!item) return item;
        list.push_back(std::move(*item));
      }
      return Value(std::move(list));
    }
    case Form::Res: {
      auto tag = rd_.varint();
      if (!tag) return zu::unexpected(std::move(tag).error());
      const bool ok = *tag == 0;
      auto inner = value(ok ? res_ok(*type->param) : res_err(*type->param), depth + 1);
      if (!inner) return inner;
      return tagged(ok ? "Ok" : "Err", std::move(*inner));
    }
    case Form::Named:
      return named(*type->param, depth);
    default:
      return primitive(*type);
  }
}

Result Decoder::items(const Value& element, u128 count, int depth) {
  zu_json::Array list;  // never reserved from `count`: the answer may not hold that many
  for (u128 i = 0; i < count; ++i) {
    auto item = value(element, depth + 1);
    if (!item) return item;
    list.push_back(std::move(*item));
  }
  return Value(std::move(list));
}

Result Decoder::byte_list(u128 count) {
  auto bytes = rd_.take(count);
  if (!bytes) return zu::unexpected(std::move(bytes).error());
  zu_json::Array list;
  list.reserve(bytes->size());  // the bytes are there
  for (std::uint8_t b : *bytes) list.emplace_back(b);
  return Value(std::move(list));
}

Result Decoder::primitive(const Type& type) {
  switch (type.form) {
    case Form::U8:
    case Form::I8:
    case Form::Bool: {
      auto byte = rd_.take(1);
      if (!byte) return zu::unexpected(std::move(byte).error());
      const std::uint8_t b = (*byte)[0];
      if (type.form == Form::U8) return Value(b);
      if (type.form == Form::I8) return Value(static_cast<std::int8_t>(b));
      return Value(b != 0);
    }
    case Form::U16:
    case Form::U32:
    case Form::U64:
    case Form::U128: {
      auto v = rd_.varint();
      if (!v) return zu::unexpected(std::move(v).error());
      return Value(static_cast<std::uint64_t>(*v));  // its low 64 bits, whatever the width
    }
    case Form::I16:
    case Form::I32:
    case Form::I64:
    case Form::I128: {
      auto v = rd_.varint();
      if (!v) return zu::unexpected(std::move(v).error());
      const u128 decoded = (*v >> 1) ^ (u128{0} - (*v & 1));
      return Value(static_cast<std::int64_t>(static_cast<std::uint64_t>(decoded)));
    }
    case Form::F32: {
      auto bytes = rd_.take(4);
      if (!bytes) return zu::unexpected(std::move(bytes).error());
      const auto bits = static_cast<std::uint32_t>(get_le(*bytes));
      float f = 0;
      std::memcpy(&f, &bits, sizeof f);
      return finite_or_null(static_cast<double>(f));
    }
    case Form::F64: {
      auto bytes = rd_.take(8);
      if (!bytes) return zu::unexpected(std::move(bytes).error());
      const std::uint64_t bits = get_le(*bytes);
      double d = 0;
      std::memcpy(&d, &bits, sizeof d);
      return finite_or_null(d);
    }
    case Form::Str: {
      auto length = rd_.varint();
      if (!length) return zu::unexpected(std::move(length).error());
      auto bytes = rd_.take(static_cast<std::uint64_t>(*length));
      if (!bytes) return zu::unexpected(std::move(bytes).error());
      if (auto fault = zu::first_utf8_fault(zu::as_text(*bytes))) return zu::unexpected(utf8_fault_text(*fault));
      return Value(std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    }
    case Form::Bytes: {
      auto length = rd_.varint();
      if (!length) return zu::unexpected(std::move(length).error());
      return byte_list(static_cast<std::uint64_t>(*length));
    }
    case Form::Unit:
      return Value();
    default:
      return zu::unexpected(std::string("bad type"));  // composites are handled by value()
  }
}

Result Decoder::named(const Value& param, int depth) {
  auto def = definition(api_, param);
  if (!def) return zu::unexpected(std::move(def).error());
  if (def->struct_shape != nullptr) return shape(*def->struct_shape, depth + 1);
  return variant(*def->variants, depth);
}

Result Decoder::variant(const zu_json::Array& variants, int depth) {
  auto read = rd_.varint();
  if (!read) return zu::unexpected(std::move(read).error());
  const auto index = static_cast<std::uint64_t>(*read);
  if (index >= variants.size()) return zu::unexpected("variant " + std::to_string(index) + " out of range");
  const Value& entry = variants[index];
  const std::string* name = variant_name(entry);
  if (name == nullptr) return zu::unexpected("bad variant " + json_text(entry));
  if (entry.size() < 2) return zu::unexpected("variant " + *name + " has no shape");
  const Value& shape_expr = entry.element(1);
  if (const std::string* text = shape_expr.if_string(); text != nullptr && *text == "unit") return Value(*name);
  auto payload = shape(shape_expr, depth + 1);
  if (!payload) return payload;
  return tagged(*name, std::move(*payload));
}

Result Decoder::shape(const Value& shape_expr, int depth) {
  if (depth > kMaxDepth) return zu::unexpected(too_deep());
  auto read = read_shape(shape_expr);
  if (!read) return zu::unexpected(std::move(read).error());
  switch (read->kind) {
    case Shape::Kind::Unit:
      return Value();
    case Shape::Kind::Tuple: {
      const auto& types = *read->items;
      if (types.size() == 1) return value(types[0], depth + 1);
      zu_json::Array list;
      for (const auto& element : types) {
        auto item = value(element, depth + 1);
        if (!item) return item;
        list.push_back(std::move(*item));
      }
      return Value(std::move(list));
    }
    case Shape::Kind::Named: {
      zu_json::Object object;
      for (const auto& entry : *read->items) {
        auto field = read_field(entry);
        if (!field) return zu::unexpected(std::move(field).error());
        auto item = value(*field->type, depth + 1);
        if (!item) return item;
        object.insert_or_assign(*field->name, std::move(*item));  // a repeated name: the later value wins
      }
      return Value(std::move(object));
    }
  }
  return Value();
}

}  // namespace

zu::Expected<zu_json::Value, std::string> Api::decode(const zu_json::Value& type, AnswerReader& answer) const {
  return Decoder(*this, answer).value(type, 0);
}

zu::Expected<zu_json::Value, std::string> Api::decode_shape(const zu_json::Value& shape, AnswerReader& answer) const {
  return Decoder(*this, answer).shape(shape, 0);
}

}  // namespace bramble_native::dynwire
