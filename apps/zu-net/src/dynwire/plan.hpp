#pragma once
// The descriptor as one decode reads it: a node for every type and shape
// expression the walk reaches, read the first time it is reached, so a list
// of many items reads its types once and each item follows pointers. A failed
// read is not kept: the walk stops there with its text and nothing else
// changes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bramble_native/dynwire/codec.hpp"
#include "types.hpp"

namespace bramble_native::dynwire::detail {

struct TypeNode;
struct ShapeNode;

// A type or shape expression of the descriptor and, once read, its node.
struct TypeRef {
  const Value* expr = nullptr;
  TypeNode* node = nullptr;
};
struct ShapeRef {
  const Value* expr = nullptr;
  ShapeNode* node = nullptr;
};

// A short text kept also in a slot of fixed size, so that a writer with room
// copies it with one copy of known size.
struct SlotText {
  static constexpr std::size_t kSlot = 32;
  std::string text;
  std::size_t size = 0;
  std::array<char, kSlot> slot{};  // the text when it fits

  SlotText() = default;
  explicit SlotText(std::string whole) : text(std::move(whole)), size(text.size()) {
    if (size <= kSlot) std::memcpy(slot.data(), text.data(), size);
  }
  std::string_view view() const { return text; }
};

// A name that becomes an object's only key ("Ok", a variant's name) or, for
// a variant without payload, a string: as it is, quoted, and as the opening
// of the object.
struct Tag {
  std::string_view name;  // the descriptor's text, or a constant
  std::string quoted;     // "Name"
  std::string opening;    // {"Name":

  static Tag of(std::string_view name);
};

// A named shape's members: each entry's key, whether a later entry of the
// same name replaces it, and the order of the kept ones by key.
struct Members {
  struct Entry {
    TypeRef type;
    const std::string* name = nullptr;
    SlotText key;          // "name":
    bool dropped = false;  // a later entry has the same name
    std::uint32_t kept = 0;  // of the kept entries, which one, in the answer's order
  };
  std::vector<Entry> entries;
  std::size_t bad_at = SIZE_MAX;  // the first entry that is not a field, and why
  std::string bad;
  std::vector<std::uint32_t> order;  // kept entries, numbered in the answer's order, by key; empty when in order
  // Whether every entry is a kept primitive that takes bytes, so that the
  // members can be read whole before any is written; known once every
  // entry's type has been read.
  enum class Plain : std::uint8_t { Unknown, Yes, No } plain = Plain::Unknown;
  std::size_t room = 0;  // a plain one's longest text, but for its strings' and byte lists' bytes
};

// One variant of an enum, read when the answer first chooses it.
struct VariantPlan {
  bool ready = false;
  bool unit = false;
  Tag tag;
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

struct ShapeNode {
  Shape shape;
  std::vector<TypeRef> items;  // a tuple's types
  Members members;             // a named shape's fields
};

// A primitive that always takes bytes of the answer: read straight, with no
// check of the budget of empty values.
inline bool takes_bytes(const TypeRef& ref) { return ref.node != nullptr && ref.node->type.form < Form::Unit; }

// The fields of a struct with named fields, once the walk has read it that far.
Members* struct_fields(TypeRef& ref);

// Nodes do not move; the expressions are the descriptor's own, which do not
// move while it is decoded with.
class Plan {
 public:
  explicit Plan(const Api& api) : api_(api) {}

  const Api& api() const { return api_; }

  // None when the expression does not read; read_type or read_shape tells why.
  TypeNode* type(const Value& expr);
  ShapeNode* shape(const Value& expr);

 private:
  const Api& api_;
  std::unordered_map<const Value*, std::unique_ptr<TypeNode>> types_;
  std::unordered_map<const Value*, std::unique_ptr<ShapeNode>> shapes_;
};

}  // namespace bramble_native::dynwire::detail
