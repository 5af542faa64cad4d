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
//   open_members(members) -> object             an object: member() before each kept
//     member(object, entry, members) end_member()  member's value, end_member() after it
//     close_members(object, members)
// and says by kChecksText whether the walk checks strings are UTF-8 (the
// second text walk reads bytes the first checked), and by kWantsKeyOrder
// whether it takes the members of a struct of primitives in key order
// (opened by open_members_in_key_order()) rather than the answer's.

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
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

// A primitive value between its reading and its writing. Left uninitialised:
// each form's reading sets what its writing reads.
struct Scalar {
  std::uint64_t bits;        // an integer (a signed one as its two's complement), a byte, a double's bits
  const std::uint8_t* data;  // a string's or a byte list's bytes
  std::size_t size;
};

// Calls `step` with a primitive form as a compile-time constant, the widths
// that read alike as one: the unsigned integers as U64, the signed as I64.
// A composite form comes as Vec, which no primitive step reads. Always
// inlined: called for each member of a record, a call costs about as much as
// the step, and each place it is used gets a branch on the form of its own.
template <class Step>
[[gnu::always_inline]] inline bool with_form(Form form, Step&& step) {
  switch (form) {
    case Form::U8: return step(std::integral_constant<Form, Form::U8>{});
    case Form::I8: return step(std::integral_constant<Form, Form::I8>{});
    case Form::Bool: return step(std::integral_constant<Form, Form::Bool>{});
    case Form::U16:
    case Form::U32:
    case Form::U64:
    case Form::U128: return step(std::integral_constant<Form, Form::U64>{});
    case Form::I16:
    case Form::I32:
    case Form::I64:
    case Form::I128: return step(std::integral_constant<Form, Form::I64>{});
    case Form::F32: return step(std::integral_constant<Form, Form::F32>{});
    case Form::F64: return step(std::integral_constant<Form, Form::F64>{});
    case Form::Str: return step(std::integral_constant<Form, Form::Str>{});
    case Form::Bytes: return step(std::integral_constant<Form, Form::Bytes>{});
    case Form::Unit: return step(std::integral_constant<Form, Form::Unit>{});
    default: return step(std::integral_constant<Form, Form::Vec>{});
  }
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

  // The reader's steps, their failure's text in error(). The steps of the
  // inner loops are always inlined: left to itself, the compiler stops
  // inlining in a walk this large, and a call per number costs more than
  // reading it.
  [[gnu::always_inline]] bool varint(u128& out) {
    if (rd_.next_varint(out)) return true;
    return fail(std::move(rd_.varint().error()));
  }
  [[gnu::always_inline]] bool take(u128 count, zu::ByteView& out) {
    if (rd_.next_bytes(count, out)) return true;
    return fail(std::move(rd_.take(count).error()));
  }

  bool resolve(TypeRef& ref) {
    if (ref.node == nullptr) ref.node = plan_.type(*ref.expr);
    return ref.node != nullptr;
  }

  bool value_of(TypeRef& ref, int depth);
  // One value of a primitive form, the form known when compiled: a list of
  // numbers runs one form's steps only. Read, then given to the sink.
  template <Form F>
  [[gnu::always_inline]] inline bool read(Scalar& out);
  // Given to the walk's sink, or to the Cursor that Emit writes with.
  template <Form F, class Sink>
  [[gnu::always_inline]] static inline void give(Sink& sink, const Scalar& value);
  template <Form F>
  [[gnu::always_inline]] inline bool primitive() {
    Scalar value;
    if (!read<F>(value)) return false;
    give<F>(out_, value);
    return true;
  }
  // `n` primitives of one form, a comma before each but the first.
  template <Form F>
  bool primitives(std::uint64_t n);
  bool primitive(Form form) {
    return with_form(form, [&](auto form_constant) { return primitive<decltype(form_constant)::value>(); });
  }
  bool items(TypeRef& element, u128 count, int depth);
  bool byte_list(u128 count) {
    zu::ByteView bytes;
    if (!take(count, bytes)) return false;
    out_.byte_list(bytes);
    return true;
  }
  bool named(TypeNode& node, int depth);
  bool variant(TypeNode& node, int depth);
  bool members(Members& plan, int depth);
  // A struct of primitives (plain): for a sink that writes members in key
  // order, read whole, then given in that order.
  static constexpr std::size_t kMaxStaged = 16;
  bool plain(Members& plan);
  bool members_in_key_order(Members& plan);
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
      u128 count = 0;
      if (!varint(count)) return false;
      return items(node.element, count, depth);
    }
    case Form::Opt: {
      zu::ByteView tag;
      if (!take(1, tag)) return false;
      if (tag[0] == 0) {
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
      u128 tag = 0;
      if (!varint(tag)) return false;
      const bool ok = tag == 0;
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
    // Each item takes a byte at least: one more item than the answer has
    // bytes left fails, so no more are counted.
    const std::uint64_t n = count > rd_.remaining() ? rd_.remaining() + 1 : static_cast<std::uint64_t>(count);
    const bool read = with_form(element.node->type.form,
                                [&](auto form_constant) { return primitives<decltype(form_constant)::value>(n); });
    if (!read) return false;
  } else {
    u128 i = 0;
    for (; i < count; ++i) {
      // Items that are structs go straight to their fields once the first
      // item has read the struct, with the one check the steps in between
      // would make.
      if (i > 0 && depth + 2 <= kMaxDepth && struct_fields(element) != nullptr) break;
      if (i > 0) out_.next_item();
      if (!value(element, depth + 1)) return false;
    }
    if (i < count) {
      Members& fields = *struct_fields(element);
      for (; i < count; ++i) {
        out_.next_item();
        const std::size_t before = rd_.position();
        if (!members(fields, depth + 2)) return false;
        if (rd_.position() == before && !rd_.spend_empty_item()) return too_many_empty();
      }
    }
  }
  out_.close_list();
  return true;
}

template <class Out>
template <Form F>
bool Walk<Out>::primitives(std::uint64_t n) {
  if constexpr (requires { out_.with_room(0, [](auto&) {}); } && F != Form::Str && F != Form::Bytes) {
    // A sink that writes with a Cursor: numbers have a longest text, so a run
    // of them is written with no check per byte where the text has room for
    // the run's longest. (The writing steps are inlined by force, here and in
    // members_in_key_order: a cursor that a call takes by reference lives in
    // memory, as Emit's position does.)
    constexpr std::uint64_t kRun = 64;
    std::uint64_t i = 0;
    bool read_all = true;
    while (read_all && i < n) {
      const std::uint64_t run_end = n - i > kRun ? i + kRun : n;
      out_.with_room((run_end - i) * (most_text(F) + 1), [&](auto& sink) __attribute__((always_inline)) {
        for (; i < run_end; ++i) {
          if (i > 0) sink.next_item();
          Scalar value;
          if (!read<F>(value)) {
            read_all = false;
            return;
          }
          give<F>(sink, value);
        }
      });
    }
    return read_all;
  } else {
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i > 0) out_.next_item();
      if (!primitive<F>()) return false;
    }
    return true;
  }
}

template <class Out>
template <Form F>
bool Walk<Out>::read(Scalar& out) {
  if constexpr (F == Form::U8 || F == Form::I8 || F == Form::Bool) {
    zu::ByteView byte;
    if (!take(1, byte)) return false;
    out.bits = byte[0];
  } else if constexpr (F == Form::U64 || F == Form::I64) {
    u128 v = 0;
    if (!varint(v)) return false;
    if constexpr (F == Form::I64) v = (v >> 1) ^ (u128{0} - (v & 1));
    out.bits = static_cast<std::uint64_t>(v);  // its low 64 bits, whatever the width
  } else if constexpr (F == Form::F32 || F == Form::F64) {
    constexpr bool kWide = F == Form::F64;
    zu::ByteView bytes;
    if (!take(kWide ? 8 : 4, bytes)) return false;
    std::uint64_t bits = 0;  // little-endian on the wire
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&bits, bytes.data(), kWide ? 8 : 4);
    } else {
      for (std::size_t i = 0; i < bytes.size(); ++i) bits |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    }
    if constexpr (kWide) {
      out.bits = bits;
    } else {
      out.bits = std::bit_cast<std::uint64_t>(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits))));
    }
  } else if constexpr (F == Form::Str || F == Form::Bytes) {
    u128 length = 0;
    zu::ByteView bytes;
    if (!varint(length) || !take(static_cast<std::uint64_t>(length), bytes)) return false;
    if constexpr (F == Form::Str && Out::kChecksText) {
      if (auto fault = zu::first_utf8_fault(zu::as_text(bytes))) return fail(utf8_fault_text(*fault));
    }
    out.data = bytes.data();
    out.size = bytes.size();
  } else if constexpr (F != Form::Unit) {
    return fail("bad type");  // composites are handled by value()
  }
  return true;
}

template <class Out>
template <Form F, class Sink>
void Walk<Out>::give(Sink& sink, const Scalar& value) {
  if constexpr (F == Form::U8 || F == Form::U64) {
    sink.number(value.bits);
  } else if constexpr (F == Form::I8) {
    sink.number(std::int64_t{static_cast<std::int8_t>(value.bits)});
  } else if constexpr (F == Form::I64) {
    sink.number(static_cast<std::int64_t>(value.bits));
  } else if constexpr (F == Form::Bool) {
    sink.boolean(value.bits != 0);
  } else if constexpr (F == Form::F32 || F == Form::F64) {
    const auto d = std::bit_cast<double>(value.bits);
    if (std::isfinite(d)) {
      sink.number(d);
    } else {
      sink.null();
    }
  } else if constexpr (F == Form::Str) {
    sink.string(zu::ByteView(value.data, value.size));
  } else if constexpr (F == Form::Bytes) {
    sink.byte_list(zu::ByteView(value.data, value.size));
  } else {
    sink.null();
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
  u128 read = 0;
  if (!varint(read)) return false;
  const auto index = static_cast<std::uint64_t>(read);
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
  if (depth + 1 <= kMaxDepth && plain(plan)) {
    if constexpr (Out::kWantsKeyOrder) {
      if (!plan.order.empty()) return members_in_key_order(plan);
    }
    // Primitives one after another, with nothing to decide between them;
    // each member's form is branched on here, with no call per member.
    const auto object = out_.open_members(plan);
    for (const Members::Entry& entry : plan.entries) {
      out_.member(object, entry, plan);
      const auto one = [&](auto form) { return primitive<decltype(form)::value>(); };
      if (!with_form(entry.type.node->type.form, one)) return false;
      out_.end_member();
    }
    out_.close_members(object, plan);
    return true;
  }
  const auto object = out_.open_members(plan);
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
    out_.member(object, entry, plan);
    if (depth + 1 <= kMaxDepth && takes_bytes(entry.type)) {
      if (!primitive(entry.type.node->type.form)) return false;
    } else if (!value(entry.type, depth + 1)) {
      return false;
    }
    out_.end_member();
  }
  if (plan.bad_at != SIZE_MAX) return fail(plan.bad);
  out_.close_members(object, plan);
  return true;
}

template <class Out>
bool Walk<Out>::plain(Members& plan) {
  if (plan.plain == Members::Plain::Unknown) {
    bool plain = plan.bad_at == SIZE_MAX && plan.entries.size() <= kMaxStaged;
    for (const Members::Entry& entry : plan.entries) {
      if (entry.type.node == nullptr) return false;  // not read yet
      plain = plain && !entry.dropped && takes_bytes(entry.type);
    }
    plan.plain = plain ? Members::Plain::Yes : Members::Plain::No;
    if (plain) plan.room = plain_room(plan);
  }
  return plan.plain == Members::Plain::Yes;
}

template <class Out>
bool Walk<Out>::members_in_key_order(Members& plan) {
  Scalar staged[kMaxStaged];
  std::size_t room = plan.room;
  for (const Members::Entry& entry : plan.entries) {
    Scalar& value = staged[entry.kept];
    const auto read_one = [&](auto form) {
      constexpr Form F = decltype(form)::value;
      if (!read<F>(value)) return false;
      if constexpr (F == Form::Str || F == Form::Bytes) room += text_room(F, value.size);
      return true;
    };
    if (!with_form(entry.type.node->type.form, read_one)) return false;
  }
  // Where the text has room for the longest these members could take,
  // written with no check per byte.
  out_.with_room(room, [&](auto& sink) __attribute__((always_inline)) {
    const auto object = sink.open_members_in_key_order();
    for (const std::uint32_t kept : plan.order) {
      const Members::Entry& entry = plan.entries[kept];  // a plain struct drops no entry
      sink.member(object, entry, plan);
      const Scalar& value = staged[kept];
      with_form(entry.type.node->type.form, [&](auto form) {
        give<decltype(form)::value>(sink, value);
        return true;
      });
      sink.end_member();
    }
    sink.close_members(object, plan);
  });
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
