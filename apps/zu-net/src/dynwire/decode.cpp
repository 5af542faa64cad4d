// The descriptor-driven decoder that writes compact JSON text straight from
// an answer's bytes, with no value tree in between: the page's path for
// answers of up to a frame (16 MiB).
//
// Two walks over the answer. The first checks everything and counts the
// text's exact length; the second writes into a string of that length, so the
// only memory in proportion to the answer is the text itself. Both walks are
// the same code over a different sink, and give the same text as decode()
// followed by zu_json::to_compact, errors included: objects list their keys
// in byte order (a repeated name keeps its later value), and integers, floats
// and strings are written by the same rules.

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "bramble_native/dynwire/codec.hpp"
#include "text_sink.hpp"
#include "types.hpp"
#include "zu/utf8.hpp"
#include "zu_json/writer.hpp"

namespace bramble_native::dynwire {
namespace {

using namespace detail;

constexpr std::string_view kNull = "null";

struct TypeNode;
struct ShapeNode;

// A type or shape expression of the descriptor and, once read, its node. The
// walk reads an expression the first time it reaches it; a failed read is
// not kept, so the walk stops there with its text and nothing else changes.
struct TypeRef {
  const Value* expr = nullptr;
  TypeNode* node = nullptr;
};
struct ShapeRef {
  const Value* expr = nullptr;
  ShapeNode* node = nullptr;
};

// A named shape's members: each entry's key as text, whether a later entry of
// the same name replaces it, and the order of the kept ones by key.
struct Members {
  struct Entry {
    TypeRef type;
    std::string key;       // "name":
    bool dropped = false;  // a later entry has the same name
  };
  std::vector<Entry> entries;
  std::size_t bad_at = SIZE_MAX;  // the first entry that is not a field, and why
  std::string bad;
  std::vector<std::uint32_t> order;  // kept entries, numbered in the answer's order, by key; empty when in order
};

// One variant of an enum, read when the answer first chooses it.
struct VariantPlan {
  bool ready = false;
  bool unit = false;
  std::string quoted;  // "Name"
  ShapeRef shape;
};

// What a type expression says, with what its parts resolve to.
struct TypeNode {
  Type type;
  TypeRef element;  // vec, opt and arr: the item; res: the ok type
  TypeRef second;   // res: the error type
  std::uint64_t count = 0;  // arr
  bool tup_ready = false;
  std::vector<TypeRef> tup;
  bool def_ready = false;
  Definition def;
  ShapeRef body;                      // a struct's shape
  std::vector<VariantPlan> variants;  // an enum's, sized once the definition is read
};

// A primitive that always takes bytes of the answer: read straight, with no
// check of the budget of empty values.
bool takes_bytes(const TypeRef& ref) {
  return ref.node != nullptr && ref.node->type.form < Form::Unit;
}

struct ShapeNode {
  Shape shape;
  std::vector<TypeRef> items;  // a tuple's types
  Members members;             // a named shape's fields
};

// The fields of a struct with named fields, once the walk has read it that far.
Members* struct_fields(TypeRef& ref) {
  TypeNode* node = ref.node;
  if (node == nullptr || node->type.form != Form::Named || !node->def_ready) return nullptr;
  ShapeNode* body = node->body.node;
  if (body == nullptr || body->shape.kind != Shape::Kind::Named) return nullptr;
  return &body->members;
}

Members read_members(const zu_json::Array& fields) {
  Members out;
  std::vector<const std::string*> names;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto field = read_field(fields[i]);
    if (!field) {
      out.bad_at = i;
      out.bad = std::move(field).error();
      break;
    }
    Members::Entry entry;
    entry.type.expr = field->type;
    zu_json::append_quoted(entry.key, *field->name);
    entry.key += ':';
    out.entries.push_back(std::move(entry));
    names.push_back(field->name);
  }
  // The last entry of each name is kept; kept entries are numbered in order.
  std::vector<std::uint32_t> kept;  // entry index of each kept member
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool later = std::any_of(names.begin() + static_cast<std::ptrdiff_t>(i) + 1, names.end(),
                                   [&](const std::string* n) { return *n == *names[i]; });
    out.entries[i].dropped = later;
    if (!later) kept.push_back(static_cast<std::uint32_t>(i));
  }
  out.order.resize(kept.size());
  for (std::uint32_t k = 0; k < kept.size(); ++k) out.order[k] = k;
  std::sort(out.order.begin(), out.order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return *names[kept[a]] < *names[kept[b]]; });
  if (std::is_sorted(out.order.begin(), out.order.end())) out.order.clear();
  return out;
}

// The descriptor as read by one decode: a node per expression reached, so a
// list of many items reads its types once and each item follows pointers.
// Nodes do not move; the expressions are the descriptor's own, which do not
// move while it is decoded with.
class Plan {
 public:
  explicit Plan(const Api& api) : api_(api) {}

  const Api& api() const { return api_; }

  TypeNode* type(const Value& expr) {
    if (auto it = types_.find(&expr); it != types_.end()) return it->second.get();
    auto read = read_type(expr);
    if (!read) return nullptr;
    auto node = std::make_unique<TypeNode>();
    node->type = *read;
    switch (read->form) {
      case Form::Vec:
      case Form::Opt:
        node->element.expr = read->param;
        break;
      case Form::Arr: {
        const ArrParams arr = arr_params(*read->param);
        node->element.expr = arr.element;
        node->count = arr.count;
        break;
      }
      case Form::Res:
        node->element.expr = &res_ok(*read->param);
        node->second.expr = &res_err(*read->param);
        break;
      default:
        break;
    }
    return types_.emplace(&expr, std::move(node)).first->second.get();
  }

  ShapeNode* shape(const Value& expr) {
    if (auto it = shapes_.find(&expr); it != shapes_.end()) return it->second.get();
    auto read = read_shape(expr);
    if (!read) return nullptr;
    auto node = std::make_unique<ShapeNode>();
    node->shape = *read;
    if (read->kind == Shape::Kind::Tuple) {
      for (const Value& item : *read->items) node->items.push_back(TypeRef{&item, nullptr});
    } else if (read->kind == Shape::Kind::Named) {
      node->members = read_members(*read->items);
    }
    return shapes_.emplace(&expr, std::move(node)).first->second.get();
  }

 private:
  const Api& api_;
  std::unordered_map<const Value*, std::unique_ptr<TypeNode>> types_;
  std::unordered_map<const Value*, std::unique_ptr<ShapeNode>> shapes_;
};

// The walk, the same for both sinks: each step mirrors the value decoder's.
// Steps answer false on failure, its text in error(): a walk over many small
// items passes no failure values around.
template <class Out>
class TextDecoder {
 public:
  TextDecoder(Plan& plan, AnswerReader& answer, Out& out) : plan_(plan), rd_(answer), out_(out) {}

  bool value(TypeRef& type, int depth) {
    const std::size_t before = rd_.position();
    if (!value_of(type, depth)) return false;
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
    out_.put('[');
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (i > 0) out_.put(',');
      if (!value(types[i], depth + 1)) return false;
    }
    out_.put(']');
    return true;
  }

  Plan& plan_;
  AnswerReader& rd_;
  Out& out_;
  std::string error_;
};

template <class Out>
bool TextDecoder<Out>::value_of(TypeRef& ref, int depth) {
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
        out_.put(kNull);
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
      out_.put(ok ? std::string_view("{\"Ok\":") : std::string_view("{\"Err\":"));
      if (!value(ok ? node.element : node.second, depth + 1)) return false;
      out_.put('}');
      return true;
    }
    case Form::Named:
      return named(node, depth);
    default:
      return primitive(node.type.form);
  }
}

template <class Out>
bool TextDecoder<Out>::items(TypeRef& element, u128 count, int depth) {
  // A list of u8 is written as the byte list it is: one byte per item, so
  // neither the depth nor the budget of empty values can stop it part way.
  if (count > 0 && depth + 1 <= kMaxDepth && resolve(element) && element.node->type.form == Form::U8) {
    return byte_list(count);
  }
  out_.put('[');
  if (count > 0 && depth + 1 <= kMaxDepth && takes_bytes(element)) {
    const Form form = element.node->type.form;
    for (u128 i = 0; i < count; ++i) {
      if (i > 0) out_.put(',');
      if (!primitive(form)) return false;
    }
  } else if (Members* fields = count > 0 && depth + 2 <= kMaxDepth ? struct_fields(element) : nullptr) {
    // Items that are structs go straight to their fields, with the one check
    // the steps in between would make.
    for (u128 i = 0; i < count; ++i) {
      if (i > 0) out_.put(',');
      const std::size_t before = rd_.position();
      if (!members(*fields, depth + 2)) return false;
      if (rd_.position() == before && !rd_.spend_empty_item()) return too_many_empty();
    }
  } else {
    for (u128 i = 0; i < count; ++i) {
      if (i > 0) out_.put(',');
      if (!value(element, depth + 1)) return false;
    }
  }
  out_.put(']');
  return true;
}

template <class Out>
bool TextDecoder<Out>::primitive(Form form) {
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
        out_.put(b != 0 ? std::string_view("true") : std::string_view("false"));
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
        out_.put(kNull);
      }
      return true;
    }
    case Form::Str: {
      auto length = rd_.varint();
      if (!length) return failed(length);
      auto bytes = rd_.take(static_cast<std::uint64_t>(*length));
      if (!bytes) return failed(bytes);
      // Checked on the first walk; the second reads the same bytes.
      if constexpr (!Out::kWrites) {
        if (auto fault = zu::first_utf8_fault(zu::as_text(*bytes))) return fail(utf8_fault_text(*fault));
      }
      out_.quoted(*bytes);
      return true;
    }
    case Form::Bytes: {
      auto length = rd_.varint();
      if (!length) return failed(length);
      return byte_list(static_cast<std::uint64_t>(*length));
    }
    case Form::Unit:
      out_.put(kNull);
      return true;
    default:
      return fail("bad type");  // composites are handled by value()
  }
}

template <class Out>
bool TextDecoder<Out>::named(TypeNode& node, int depth) {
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
bool TextDecoder<Out>::variant(TypeNode& node, int depth) {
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
    zu_json::append_quoted(plan.quoted, *name);
    plan.shape.expr = &shape_expr;
    plan.ready = true;
  }
  if (plan.unit) {
    out_.put(plan.quoted);
    return true;
  }
  out_.put('{');
  out_.put(plan.quoted);
  out_.put(':');
  if (!shape(plan.shape, depth + 1)) return false;
  out_.put('}');
  return true;
}

template <class Out>
bool TextDecoder<Out>::shape(ShapeRef& ref, int depth) {
  if (depth > kMaxDepth) return fail(too_deep());
  if (ref.node == nullptr) ref.node = plan_.shape(*ref.expr);
  if (ref.node == nullptr) return fail(read_shape(*ref.expr).error());
  ShapeNode& node = *ref.node;
  switch (node.shape.kind) {
    case Shape::Kind::Unit:
      out_.put(kNull);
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
bool TextDecoder<Out>::members(Members& plan, int depth) {
  const std::size_t start = out_.mark() + 1;
  out_.put('{');
  const std::size_t count = plan.entries.size();
  for (std::size_t i = 0; i < count; ++i) {
    Members::Entry& entry = plan.entries[i];
    if (entry.dropped) {
      // Read, checked, and left out of the text.
      if constexpr (Out::kWrites) {
        Measure skipped;
        TextDecoder<Measure> skip(plan_, rd_, skipped);
        if (!skip.value(entry.type, depth + 1)) return fail(std::move(skip.error()));
      } else {
        const std::size_t mark = out_.mark();
        if (!value(entry.type, depth + 1)) return false;
        out_.rewind(mark);
      }
      continue;
    }
    if constexpr (Out::kWrites) {
      if (!plan.order.empty()) out_.member_starts().push_back(out_.mark());
    }
    out_.put(entry.key);
    if (depth + 1 <= kMaxDepth && takes_bytes(entry.type)) {
      if (!primitive(entry.type.node->type.form)) return false;
    } else if (!value(entry.type, depth + 1)) {
      return false;
    }
    out_.put(',');
  }
  if (plan.bad_at != SIZE_MAX) return fail(plan.bad);
  if (plan.order.empty()) {
    // Members already in key order: the last comma becomes the brace.
    if (out_.mark() == start) {
      out_.put('}');
    } else {
      out_.close_in_order();
    }
  } else {
    out_.close_object(start, plan.order);
  }
  return true;
}

// Room for `size` bytes of text. A large buffer asks for huge pages: one
// written page by page takes a fault for every 4 KiB, which costs more than
// decoding its text where faults are dear (virtual machines).
std::string text_buffer(std::size_t size) {
  std::string out;
  out.reserve(size);
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (size >= 2 * kHuge) {
    const auto from = (reinterpret_cast<std::uintptr_t>(out.data()) + kHuge - 1) & ~(kHuge - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(out.data()) + size) & ~(kHuge - 1);
    // Only a hint: where it is refused the pages come as they are written.
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
#endif
  out.resize(size);
  return out;
}

template <class Walk>
zu::Expected<std::string, std::string> two_walks(const Api& api, AnswerReader& answer, Walk walk) {
  Plan plan(api);
  AnswerReader first = answer;
  Measure measure;
  TextDecoder<Measure> measuring(plan, first, measure);
  if (!walk(measuring)) return zu::unexpected(std::move(measuring.error()));
  std::string text = text_buffer(measure.mark());
  Emit emit(text.data(), text.size());
  TextDecoder<Emit> writing(plan, answer, emit);
  if (!walk(writing) || !emit.complete() || answer.position() != first.position()) {
    return zu::unexpected(std::string("internal error: the answer's text came out differently on its second reading"));
  }
  return text;
}

}  // namespace

zu::Expected<std::string, std::string> Api::decode_text(const zu_json::Value& type, AnswerReader& answer) const {
  return two_walks(*this, answer, [&type](auto&& decoder) {
    TypeRef ref{&type, nullptr};
    return decoder.value(ref, 0);
  });
}

zu::Expected<std::string, std::string> Api::decode_shape_text(const zu_json::Value& shape,
                                                              AnswerReader& answer) const {
  return two_walks(*this, answer, [&shape](auto&& decoder) {
    ShapeRef ref{&shape, nullptr};
    return decoder.shape(ref, 0);
  });
}

}  // namespace bramble_native::dynwire
