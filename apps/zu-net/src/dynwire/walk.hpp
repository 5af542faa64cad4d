#pragma once
// The descriptor-driven decoder: one walk over an answer's bytes, by the
// descriptor's types, into a sink. Three sinks take the same walk:
//
//   Build     the JSON value (value_sink.hpp, decode_value.cpp)
//   Measure   the exact length of its compact JSON text (text_sink.hpp)
//   Emit      that text, into a buffer of the measured length
//
// The text is made in two walks (decode_text.cpp): the first checks
// everything and measures, the second writes, so the only memory in
// proportion to the answer is the text itself. It is the text that
// zu_json::to_compact gives for the value, failures included: objects list
// their keys in byte order (a repeated name keeps its later value), and
// integers, floats and strings are written by the same rules.
//
// A sink takes, in the order of the text:
//   null() boolean(b) number(u64 | i64 | double) string(checked UTF-8 bytes)
//   byte_list(bytes)                            a list of numbers 0..255
//   open_list() next_item() close_list()        next_item() between items
//   name(tag)                                   a variant without payload: its name
//   open_tagged(tag) close_tagged()             {"name": value}
//   open_members() member(entry, members)       an object; member() before each
//     end_member() close_members(members, start)  kept member's value, end_member() after
// and says by kChecksText whether the walk checks strings are UTF-8 (the
// second text walk reads bytes the first checked).

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bramble_native/dynwire/codec.hpp"
#include "plan.hpp"
#include "text_sink.hpp"
#include "types.hpp"
#include "zu/utf8.hpp"

namespace bramble_native::dynwire::detail {

inline const Tag& ok_tag() {
  static const Tag kOk = Tag::of("Ok");
  return kOk;
}
inline const Tag& err_tag() {
  static const Tag kErr = Tag::of("Err");
  return kErr;
}

// Steps answer false on failure, its text in error(): a walk over many small
// items passes no failure values around.
template <class Out>
class Walk {
 public:
  Walk(Plan& plan, AnswerReader& answer, Out& out) : plan_(plan), rd_(answer), out_(out) {}

  bool value(TypeRef& type, int depth) {
    const std::size_t before = rd_.position();
    if (!value_of(type, depth)) return false;
    // Values that take no bytes are budgeted: neither a huge count nor types
    // that branch into each other can make work that the answer did not pay for.
    if (rd_.position() == before && !rd_.spend_empty_item()) return too_many_empty();
    return true;
  }

  bool shape(ShapeRef& shape_ref, int depth);

  std::string& error() { return error_; }

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  template <class T>
  bool failed(zu::Expected<T, std::string>& result) {
    return fail(std::move(result).error());
  }

  bool too_many_empty() {
    return fail("more than " + std::to_string(kMaxEmptyItems) + " values without bytes in the answer");
  }

  bool resolve(TypeRef& ref) {
    if (ref.node == nullptr) ref.node = plan_.type(*ref.expr);
    return ref.node != nullptr;
  }

  bool value_of(TypeRef& ref, int depth);
  bool primitive(Form form);
  bool items(TypeRef& element, u128 count, int depth);
  bool byte_list(u128 count) {
    auto bytes = rd_.take(count);
    if (!bytes) return failed(bytes);
    out_.byte_list(*bytes);
    return true;
  }
  bool named(TypeNode& node, int depth);
  bool variant(TypeNode& node, int depth);
  bool members(Members& plan, int depth);
  bool list(std::vector<TypeRef>& types, int depth) {
    out_.open_list();
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (i > 0) out_.next_item();
      if (!value(types[i], depth + 1)) return false;
    }
    out_.close_list();
    return true;
  }

  Plan& plan_;
  AnswerReader& rd_;
  Out& out_;
  std::string error_;
};

template <class Out>
bool Walk<Out>::value_of(TypeRef& ref, int depth) {
  if (depth > kMaxDepth) return fail(too_deep());
  if (!resolve(ref)) return fail(read_type(*ref.expr).error());
  TypeNode& node = *ref.node;
  switch (node.type.form) {
    case Form::Vec: {
      auto count = rd_.varint();
      if (!count) return failed(count);
      return items(node.element, *count, depth);
    }
    case Form::Opt: {
      auto tag = rd_.take(1);
      if (!tag) return failed(tag);
      if ((*tag)[0] == 0) {
        out_.null();
        return true;
      }
      return value(node.element, depth + 1);
    }
    case Form::Arr:
      return items(node.element, node.count, depth);
    case Form::Fixed:
      return byte_list(fixed_count(*node.type.param));
    case Form::Tup: {
      if (!node.tup_ready) {
        auto types = tup_types(*node.type.param);
        if (!types) return failed(types);
        for (const Value& item : **types) node.tup.push_back(TypeRef{&item, nullptr});
        node.tup_ready = true;
      }
      return list(node.tup, depth);
    }
    case Form::Res: {
      auto tag = rd_.varint();
      if (!tag) return failed(tag);
      const bool ok = *tag == 0;
      out_.open_tagged(ok ? ok_tag() : err_tag());
      if (!value(ok ? node.element : node.second, depth + 1)) return false;
      out_.close_tagged();
      return true;
    }
    case Form::Named:
      return named(node, depth);
    default:
      return primitive(node.type.form);
  }
}

template <class Out>
bool Walk<Out>::items(TypeRef& element, u128 count, int depth) {
  // A list of u8 is the byte list it is: one byte per item, so neither the
  // depth nor the budget of empty values can stop it part way.
  if (count > 0 && depth + 1 <= kMaxDepth && resolve(element) && element.node->type.form == Form::U8) {
    return byte_list(count);
  }
  out_.open_list();
  if (count > 0 && depth + 1 <= kMaxDepth && takes_bytes(element)) {
    const Form form = element.node->type.form;
    for (u128 i = 0; i < count; ++i) {
      if (i > 0) out_.next_item();
      if (!primitive(form)) return false;
    }
  } else if (Members* fields = count > 0 && depth + 2 <= kMaxDepth ? struct_fields(element) : nullptr) {
    // Items that are structs go straight to their fields, with the one check
    // the steps in between would make.
    for (u128 i = 0; i < count; ++i) {
      if (i > 0) out_.next_item();
      const std::size_t before = rd_.position();
      if (!members(*fields, depth + 2)) return false;
      if (rd_.position() == before && !rd_.spend_empty_item()) return too_many_empty();
    }
  } else {
    for (u128 i = 0; i < count; ++i) {
      if (i > 0) out_.next_item();
      if (!value(element, depth + 1)) return false;
    }
  }
  out_.close_list();
  return true;
}

template <class Out>
bool Walk<Out>::primitive(Form form) {
  switch (form) {
    case Form::U8:
    case Form::I8:
    case Form::Bool: {
      auto byte = rd_.take(1);
      if (!byte) return failed(byte);
      const std::uint8_t b = (*byte)[0];
      if (form == Form::U8) {
        out_.number(std::uint64_t{b});
      } else if (form == Form::I8) {
        out_.number(std::int64_t{static_cast<std::int8_t>(b)});
      } else {
        out_.boolean(b != 0);
      }
      return true;
    }
    case Form::U16:
    case Form::U32:
    case Form::U64:
    case Form::U128: {
      auto v = rd_.varint();
      if (!v) return failed(v);
      out_.number(static_cast<std::uint64_t>(*v));  // its low 64 bits, whatever the width
      return true;
    }
    case Form::I16:
    case Form::I32:
    case Form::I64:
    case Form::I128: {
      auto v = rd_.varint();
      if (!v) return failed(v);
      const u128 decoded = (*v >> 1) ^ (u128{0} - (*v & 1));
      out_.number(static_cast<std::int64_t>(static_cast<std::uint64_t>(decoded)));
      return true;
    }
    case Form::F32:
    case Form::F64: {
      const bool wide = form == Form::F64;
      auto bytes = rd_.take(wide ? 8 : 4);
      if (!bytes) return failed(bytes);
      std::uint64_t bits = 0;
      for (std::size_t i = 0; i < bytes->size(); ++i) bits |= static_cast<std::uint64_t>((*bytes)[i]) << (8 * i);
      double d = 0;
      if (wide) {
        std::memcpy(&d, &bits, sizeof d);
      } else {
        const auto narrow = static_cast<std::uint32_t>(bits);
        float f = 0;
        std::memcpy(&f, &narrow, sizeof f);
        d = static_cast<double>(f);
      }
      if (std::isfinite(d)) {
        out_.number(d);
      } else {
        out_.null();
      }
      return true;
    }
    case Form::Str: {
      auto length = rd_.varint();
      if (!length) return failed(length);
      auto bytes = rd_.take(static_cast<std::uint64_t>(*length));
      if (!bytes) return failed(bytes);
      if constexpr (Out::kChecksText) {
        if (auto fault = zu::first_utf8_fault(zu::as_text(*bytes))) return fail(utf8_fault_text(*fault));
      }
      out_.string(*bytes);
      return true;
    }
    case Form::Bytes: {
      auto length = rd_.varint();
      if (!length) return failed(length);
      return byte_list(static_cast<std::uint64_t>(*length));
    }
    case Form::Unit:
      out_.null();
      return true;
    default:
      return fail("bad type");  // composites are handled by value()
  }
}

template <class Out>
bool Walk<Out>::named(TypeNode& node, int depth) {
  if (!node.def_ready) {
    auto def = definition(plan_.api(), *node.type.param);
    if (!def) return failed(def);
    node.def = *def;
    if (def->struct_shape != nullptr) {
      node.body.expr = def->struct_shape;
    } else {
      node.variants.resize(def->variants->size());
    }
    node.def_ready = true;
  }
  if (node.def.struct_shape != nullptr) return shape(node.body, depth + 1);
  return variant(node, depth);
}

template <class Out>
bool Walk<Out>::variant(TypeNode& node, int depth) {
  auto read = rd_.varint();
  if (!read) return failed(read);
  const auto index = static_cast<std::uint64_t>(*read);
  if (index >= node.variants.size()) return fail("variant " + std::to_string(index) + " out of range");
  VariantPlan& plan = node.variants[index];
  if (!plan.ready) {
    const Value& entry = (*node.def.variants)[index];
    const std::string* name = variant_name(entry);
    if (name == nullptr) return fail("bad variant " + json_text(entry));
    if (entry.size() < 2) return fail("variant " + *name + " has no shape");
    const Value& shape_expr = entry.element(1);
    const std::string* text = shape_expr.if_string();
    plan.unit = text != nullptr && *text == "unit";
    plan.tag = Tag::of(*name);
    plan.shape.expr = &shape_expr;
    plan.ready = true;
  }
  if (plan.unit) {
    out_.name(plan.tag);
    return true;
  }
  out_.open_tagged(plan.tag);
  if (!shape(plan.shape, depth + 1)) return false;
  out_.close_tagged();
  return true;
}

template <class Out>
bool Walk<Out>::shape(ShapeRef& ref, int depth) {
  if (depth > kMaxDepth) return fail(too_deep());
  if (ref.node == nullptr) ref.node = plan_.shape(*ref.expr);
  if (ref.node == nullptr) return fail(read_shape(*ref.expr).error());
  ShapeNode& node = *ref.node;
  switch (node.shape.kind) {
    case Shape::Kind::Unit:
      out_.null();
      return true;
    case Shape::Kind::Tuple:
      if (node.items.size() == 1) return value(node.items[0], depth + 1);
      return list(node.items, depth);
    case Shape::Kind::Named:
      return members(node.members, depth);
  }
  return true;
}

template <class Out>
bool Walk<Out>::members(Members& plan, int depth) {
  const std::size_t start = out_.open_members();
  const std::size_t count = plan.entries.size();
  for (std::size_t i = 0; i < count; ++i) {
    Members::Entry& entry = plan.entries[i];
    if (entry.dropped) {
      // Read, checked, and left out.
      Measure skipped;
      Walk<Measure> skip(plan_, rd_, skipped);
      if (!skip.value(entry.type, depth + 1)) return fail(std::move(skip.error()));
      continue;
    }
    out_.member(entry, plan);
    if (depth + 1 <= kMaxDepth && takes_bytes(entry.type)) {
      if (!primitive(entry.type.node->type.form)) return false;
    } else if (!value(entry.type, depth + 1)) {
      return false;
    }
    out_.end_member();
  }
  if (plan.bad_at != SIZE_MAX) return fail(plan.bad);
  out_.close_members(plan, start);
  return true;
}

// Starts a walk at a type expression or at a shape.
inline auto at_type(const Value& type) {
  return [&type](auto& walk) {
    TypeRef ref{&type, nullptr};
    return walk.value(ref, 0);
  };
}
inline auto at_shape(const Value& shape) {
  return [&shape](auto& walk) {
    ShapeRef ref{&shape, nullptr};
    return walk.shape(ref, 0);
  };
}

}  // namespace bramble_native::dynwire::detail
