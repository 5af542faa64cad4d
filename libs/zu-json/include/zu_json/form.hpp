/*
 * Turns a compile-time list of members or variants into the reading and writing code for a type.
 * Codec<T> calls read or write on the form that json_form returns; the form peeks at the input,
 * picks the object or array path, and runs each member's codec through its member pointer. Folds
 * over index sequences turn a position found at run time into the compile-time position that
 * selects the right type. Each read step returns false on failure, and callers stop there, so the
 * order of checks decides which error is reported. Reading does not reset a record first, so
 * members that are not given keep what the target already held.
 */
#pragma once
// Declaring a record's JSON form once. Beside a record, a json_form function
// lists its members; reading (object and array form), compact and pretty
// writing and the value form all follow from that list:
//
//   struct CatchUp { std::uint64_t from = 0; };
//   constexpr auto json_form(zu_json::Tag<CatchUp>) {
//     return zu_json::record<CatchUp>("CatchUp", zu_json::field("from", &CatchUp::from));
//   }
//
// Members are written in the order listed and read in any order; undeclared
// members are skipped; a declared member given twice is "duplicate field";
// the first missing required one, in list order, is "missing field". A
// member is required unless it is .with_default() (missing leaves the value
// the record's default constructor gave it) or a std::optional (missing from
// an object reads as absent; null always does). The array form takes the
// members in list order; missing trailing members need a default.
//
// Enumerations: unit_enum (names only), tagged_enum (externally tagged: "name"
// or {"name": data}) and internal_enum (an object whose tag member names the
// variant beside its fields). A tagged enumeration is a struct deriving from
// std::variant whose alternatives are listed in the same order.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "zu_json/codec.hpp"
#include "zu_json/error.hpp"
#include "zu_json/source.hpp"
#include "zu_json/value.hpp"
#include "zu_json/value_reader.hpp"

namespace zu_json {

// How the messages name a type: "struct Entry", "struct variant KvOp::Put".
struct TypeName {
  std::string_view kind;   // "struct", "struct variant", "tuple variant"
  std::string_view owner;  // the enumeration of a variant; empty otherwise
  std::string_view name;
  std::string text() const;
};

namespace detail {
// This and is_empty are plain function templates so that their addresses fit the omit pointer and
// can be used in a constexpr form.
template <class M>
bool is_absent(const M& v) {
  return !v.has_value();
}
template <class M>
bool is_empty(const M& v) {
  return v.empty();
}
}  // namespace detail

// Describes one member by name and member pointer. The codec is part of the type, not a stored
// value, and the modifiers return changed copies, so they can be chained inside a constexpr
// json_form.
template <class Owner, class M, class C = Codec<M>>
struct Field {
  using codec = C;
  using member_type = M;

  std::string_view name;
  M Owner::*member;
  bool defaulted = false;
  bool (*omit)(const M&) = nullptr;  // writers leave the member out when this says so

  constexpr Field with_default() const {
    Field f = *this;
    f.defaulted = true;
    return f;
  }
  // Affects writing only. A captureless lambda also converts to this pointer type, but one with
  // captures does not.
  constexpr Field omit_if(bool (*predicate)(const M&)) const {
    Field f = *this;
    f.omit = predicate;
    return f;
  }
  constexpr Field omit_if_absent() const
    requires detail::kIsOptional<M>
  {
    return omit_if(&detail::is_absent<M>);
  }
  // Pair this with with_default() when the output must read back: an empty vector is left out by
  // the writer, and without a default the reader would then report a missing field.
  constexpr Field omit_if_empty() const { return omit_if(&detail::is_empty<M>); }
  // The argument serves only to deduce C2. Since defaulted and omit are carried over, it does not
  // matter whether this comes before or after the other modifiers.
  template <class C2>
  constexpr Field<Owner, M, C2> with_codec(C2) const {
    return {name, member, defaulted, omit};
  }
};

template <class Owner, class M>
constexpr Field<Owner, M> field(std::string_view name, M Owner::*member) {
  return {name, member};
}

namespace detail {

// Gives the list position of the member called key, or -1. The || fold stops at the first match,
// and for a record without members it is simply false, leaving -1.
template <class Fields, std::size_t... Is>
int find_field([[maybe_unused]] const Fields& fields, [[maybe_unused]] std::string_view key,
               std::index_sequence<Is...>) {
  int found = -1;
  (void)((std::get<Is>(fields).name == key ? (found = static_cast<int>(Is), true) : false) || ...);
  return found;
}

// Runs the codec of the field at a run-time index. The comma expression yields true after a match
// whatever the codec returned, so the fold stops there, and ok alone carries the result.
template <class Src, class T, class Fields, std::size_t... Is>
bool read_field_at([[maybe_unused]] Src& src, [[maybe_unused]] T& out, [[maybe_unused]] const Fields& fields,
                   [[maybe_unused]] int index, std::index_sequence<Is...>) {
  bool ok = false;
  (void)((index == static_cast<int>(Is)
              ? (ok = std::tuple_element_t<Is, Fields>::codec::read(src, out.*(std::get<Is>(fields).member)), true)
              : false) ||
         ...);
  return ok;
}

// A member may be absent if it was seen, has a default or is optional. Nothing is assigned here,
// so "absent" for an optional holds only if the target came in empty, as in a freshly built
// record.
template <class Src, class F>
bool missing_ok(Src& src, const F& f, bool seen) {
  if (seen || f.defaulted || kIsOptional<typename F::member_type>) return true;
  return src.fail(msg::missing_field(f.name));
}

template <class Src, class Fields, std::size_t... Is>
bool check_missing([[maybe_unused]] Src& src, [[maybe_unused]] const Fields& fields,
                   [[maybe_unused]] std::uint64_t seen, std::index_sequence<Is...>) {
  // The && fold stops at the first field that fails, which makes the reported one the first in
  // list order. With fields 0 to 2 and seen = 5 (binary 101), bits 0 and 2 pass and field 1 is
  // tested for a default.
  return (missing_ok(src, std::get<Is>(fields), (seen >> Is) & 1) && ...);
}

template <class Src, class T, class Fields>
bool read_object(Src& src, T& out, const Fields& fields) {
  constexpr std::size_t kCount = std::tuple_size_v<Fields>;
  // seen keeps one bit per member in 64 bits, so a longer list would shift past its width.
  static_assert(kCount <= 64, "a record has at most 64 members");
  constexpr auto kIndices = std::make_index_sequence<kCount>{};
  if (!src.begin_object("a map")) return false;
  std::uint64_t seen = 0;
  for (std::size_t i = 0;; ++i) {
    bool more = false;
    std::string_view key;
    if (!src.next_key(i, more, key)) return false;
    if (!more) break;
    const int index = find_field(fields, key, kIndices);
    if (index < 0) {
      // The value still has to be consumed to reach the next key. Undeclared members are not
      // recorded in seen, so repeats of them are accepted.
      if (!src.colon() || !src.skip_value()) return false;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    // Tested before the colon and value are read, so a repeated member cannot overwrite the first
    // value, and key is still valid for the message.
    if ((seen & bit) != 0) return src.fail(msg::duplicate_field(key));
    seen |= bit;
    if (!src.colon() || !read_field_at(src, out, fields, index, kIndices)) return false;
  }
  // Missing members are looked for only after the object has closed, so an error in closing is
  // reported first.
  if (!src.end_object()) return false;
  return check_missing(src, fields, seen, kIndices);
}

template <std::size_t I, class Src, class T, class Fields>
bool read_element(Src& src, T& out, const Fields& fields, std::size_t& given, bool& ended, const TypeName& type) {
  const auto& f = std::get<I>(fields);
  if (!ended) {
    bool more = false;
    if (!src.next_element(given, more)) return false;
    if (more) {
      if (!std::tuple_element_t<I, Fields>::codec::read(src, out.*(f.member))) return false;
      ++given;
      return true;
    }
    ended = true;
  }
  // Unlike in an object, being a std::optional is not enough here; a missing trailing element
  // needs with_default().
  if (f.defaulted) return true;
  // end_array gets the number of elements read, while the message uses the field's own position.
  // For two required fields and [1], both are 1, reported against a type with 2 elements.
  return src.end_array(given) &&
         src.fail(msg::invalid_length(I, msg::with_elements(type.text(), std::tuple_size_v<Fields>)));
}

template <class Src, class T, class Fields, std::size_t... Is>
bool read_elements([[maybe_unused]] Src& src, [[maybe_unused]] T& out, [[maybe_unused]] const Fields& fields,
                   [[maybe_unused]] std::size_t& given, [[maybe_unused]] const TypeName& type,
                   std::index_sequence<Is...>) {
  // One flag for the whole fold, which runs left to right in list order and stops at the first
  // failure.
  [[maybe_unused]] bool ended = false;
  return (read_element<Is>(src, out, fields, given, ended, type) && ...);
}

template <class Src, class T, class Fields>
bool read_array(Src& src, T& out, const Fields& fields, const TypeName& type) {
  if (!src.begin_array("a sequence")) return false;
  std::size_t given = 0;
  if (!read_elements(src, out, fields, given, type, std::make_index_sequence<std::tuple_size_v<Fields>>{})) {
    return false;
  }
  // Reached both when the end was already seen and when every field took an element; in the second
  // case surplus elements are left for end_array to deal with.
  return src.end_array(given);
}

// A structure (or struct variant) from an object or, when allowed, its array form.
template <class Src, class T, class Fields>
bool read_struct(Src& src, T& out, const Fields& fields, const TypeName& type, bool array_form, bool variant) {
  // peek picks the path before anything is opened. The variant flag changes only the wording of
  // the type error, not what is accepted.
  const Next next = src.peek();
  if (next == Next::Object) return read_object(src, out, fields);
  if (next == Next::Array && array_form) return read_array(src, out, fields, type);
  // Held in a local because the expectation is passed on as a view, which must stay valid until
  // fail_type has built its message.
  const std::string full = type.text();
  return src.fail_type(variant ? src.variant_expectation(type.kind, full) : std::string_view(full));
}

template <class Sink, class T, class F>
void write_field(Sink& w, const T& v, const F& f) {
  const auto& member = v.*(f.member);
  // Must come before the key is written, since a key without a value would break the object.
  if (f.omit != nullptr && f.omit(member)) return;
  w.key(f.name);
  F::codec::write(w, member);
}

// Writes the members without the braces, so that an internally tagged enumeration can put its tag
// into the same object first.
template <class Sink, class T, class Fields>
void write_fields(Sink& w, const T& v, const Fields& fields) {
  std::apply([&](const auto&... f) { (write_field(w, v, f), ...); }, fields);
}

template <class Sink, class T, class Fields>
void write_struct(Sink& w, const T& v, const Fields& fields) {
  w.begin_object();
  write_fields(w, v, fields);
  w.end_object();
}

}  // namespace detail

template <class T, class Fields>
struct RecordForm {
  TypeName type;
  Fields fields;
  // Only reading looks at this; write produces an object either way.
  bool array_form = true;

  // For records read from objects only (a signed record with merged members).
  constexpr RecordForm objects_only() const {
    RecordForm r = *this;
    r.array_form = false;
    return r;
  }

  template <class Src>
  bool read(Src& src, T& out) const {
    return detail::read_struct(src, out, fields, type, array_form, false);
  }
  template <class Sink>
  void write(Sink& w, const T& v) const {
    detail::write_struct(w, v, fields);
  }
};

// The fields' owner is not tied to T by the signature. Access goes through out.*member, so a
// record can also list members of an accessible base class.
template <class T, class... Fs>
constexpr RecordForm<T, std::tuple<Fs...>> record(std::string_view name, Fs... fields) {
  return {TypeName{"struct", {}, name}, std::tuple<Fs...>(fields...)};
}

// --- enumerations without data: enumerators 0, 1, ... in the order named.

template <class E, std::size_t N>
struct UnitEnumForm {
  std::string_view name;
  // The position in this list is the enumerator's value: read casts the position to E and write
  // uses the value as the index.
  std::array<std::string_view, N> names;

  template <class Src>
  bool read(Src& src, E& out) const {
    EnumHead head = EnumHead::NameOnly;
    std::string_view variant;
    if (!src.begin_enum(head, variant)) return false;
    // Stops at N when no name matches. With names {"a","b"}, "b" ends at i = 1 and becomes
    // enumerator 1, while "c" ends at i = 2 and is reported with the full list.
    std::size_t i = 0;
    while (i < N && names[i] != variant) ++i;
    if (i == N) return src.fail(msg::unknown_variant(variant, names));
    out = static_cast<E>(i);
    // A bare name is complete. Otherwise the name came as a member key, and its colon, empty data
    // and closing must still be consumed in that order.
    if (head == EnumHead::NameOnly) return true;
    return src.enum_colon() && src.read_unit() && src.end_enum();
  }
  template <class Sink>
  void write(Sink& w, E v) const {
    // v must be one of the N named enumerators, since its value is used directly as the index.
    w.string(names[static_cast<std::size_t>(v)]);
  }
};

template <class E, class... Names>
constexpr UnitEnumForm<E, sizeof...(Names)> unit_enum(std::string_view name, Names... names) {
  return {name, {std::string_view(names)...}};
}

// --- variants of tagged enumerations.

template <class Alt>
struct UnitVariant {
  static constexpr bool kUnit = true;
  static constexpr std::string_view kKind = "unit variant";
  std::string_view name;

  template <class Src>
  bool read_data(Src& src, Alt&, std::string_view) const {
    // There is nothing to store: the caller has already put a default-built Alt in place, and only
    // the empty data has to be consumed.
    return src.read_unit();
  }
  // Does nothing because TaggedEnumForm writes a unit variant as its bare name and does not ask
  // for data.
  template <class Sink>
  void write_data(Sink&, const Alt&) const {}
};

// The data is the single member's own JSON with no wrapper, so a numeric member n = 5 in a variant
// "A" gives {"A":5}.
template <class Alt, class M, class C = Codec<M>>
struct NewtypeVariant {
  static constexpr bool kUnit = false;
  static constexpr std::string_view kKind = "newtype variant";
  std::string_view name;
  M Alt::*member;

  template <class Src>
  bool read_data(Src& src, Alt& alt, std::string_view) const {
    return C::read(src, alt.*member);
  }
  template <class Sink>
  void write_data(Sink& w, const Alt& alt) const {
    C::write(w, alt.*member);
  }
};

// The data is an array with one element per listed member, in order. There are no defaults: each
// member must be given.
template <class Alt, class... Ms>
struct TupleVariant {
  static constexpr bool kUnit = false;
  static constexpr std::string_view kKind = "tuple variant";
  std::string_view name;
  std::tuple<Ms Alt::*...> members;

  template <class Src>
  bool read_data(Src& src, Alt& alt, std::string_view owner) const {
    const TypeName type{kKind, owner, name};
    // Checked before begin_array so that the error names this variant rather than just "a
    // sequence".
    if (src.peek() != Next::Array) {
      const std::string full = type.text();
      return src.fail_type(src.variant_expectation(kKind, full));
    }
    if (!src.begin_array("a sequence")) return false;
    std::size_t given = 0;
    const bool ok = std::apply(
        [&](auto... member) {
          // Each read_one advances given, so the left-to-right order of the fold is what matches
          // elements to members.
          return (read_one(src, alt.*member, given, type) && ...);
        },
        members);
    return ok && src.end_array(given);
  }
  template <class Sink>
  void write_data(Sink& w, const Alt& alt) const {
    w.begin_array();
    // alt is const here, so the member expression has a const reference type; stripping it gives
    // the plain type that Codec is specialized for.
    std::apply([&](auto... member) { (Codec<std::remove_cvref_t<decltype(alt.*member)>>::write(w, alt.*member), ...); },
               members);
    w.end_array();
  }

 private:
  template <class Src, class M>
  static bool read_one(Src& src, M& out, std::size_t& given, const TypeName& type) {
    bool more = false;
    if (!src.next_element(given, more)) return false;
    if (!more) {
      // For three members and [1,2], the third call finds no more, closes the array with 2 and
      // reports length 2 against 3 elements.
      return src.end_array(given) && src.fail(msg::invalid_length(given, msg::with_elements(type.text(), sizeof...(Ms))));
    }
    if (!Codec<M>::read(src, out)) return false;
    ++given;
    return true;
  }
};

template <class Alt, class Fields>
struct StructVariant {
  static constexpr bool kUnit = false;
  static constexpr std::string_view kKind = "struct variant";
  std::string_view name;
  Fields fields;
  std::string_view type_name{};  // in messages, when it differs from the tag ("Get" for "get")

  // Changes only the name shown in errors; the tag that is matched and written stays name.
  constexpr StructVariant with_type_name(std::string_view shown) const {
    StructVariant v = *this;
    v.type_name = shown;
    return v;
  }
  constexpr std::string_view shown_name() const { return type_name.empty() ? name : type_name; }

  template <class Src>
  bool read_data(Src& src, Alt& alt, std::string_view owner) const {
    // The first true allows the array form as well as the object, and the second selects the
    // variant wording for type errors.
    return detail::read_struct(src, alt, fields, TypeName{kKind, owner, shown_name()}, true, true);
  }
  template <class Sink>
  void write_data(Sink& w, const Alt& alt) const {
    detail::write_struct(w, alt, fields);
  }
};

template <class Alt>
constexpr UnitVariant<Alt> unit_variant(std::string_view name) {
  return {name};
}
template <class Alt, class M>
constexpr NewtypeVariant<Alt, M> newtype_variant(std::string_view name, M Alt::*member) {
  return {name, member};
}
template <class Alt, class... Ms>
constexpr TupleVariant<Alt, Ms...> tuple_variant(std::string_view name, Ms Alt::*... members) {
  return {name, {members...}};
}
template <class Alt, class... Fs>
constexpr StructVariant<Alt, std::tuple<Fs...>> struct_variant(std::string_view name, Fs... fields) {
  return {name, std::tuple<Fs...>(fields...)};
}

namespace detail {

// Gathers the names in list order; the readers call it only when they must report an unknown
// variant.
template <class Variants, std::size_t... Is>
constexpr std::array<std::string_view, sizeof...(Is)> variant_names(const Variants& variants,
                                                                    std::index_sequence<Is...>) {
  return {std::get<Is>(variants).name...};
}

// The position returned, or -1, is also used as the std::variant alternative index, which is why
// both lists must be in the same order.
template <class Variants, std::size_t... Is>
int find_variant(const Variants& variants, std::string_view name, std::index_sequence<Is...>) {
  int found = -1;
  (void)((std::get<Is>(variants).name == name ? (found = static_cast<int>(Is), true) : false) || ...);
  return found;
}

}  // namespace detail

// Externally tagged: a variant without data is its name in a string; one
// with data an object with one member, name -> data.
template <class T, class Variants>
struct TaggedEnumForm {
  static constexpr std::size_t kCount = std::tuple_size_v<Variants>;
  std::string_view name;
  Variants variants;

  template <class Src>
  bool read(Src& src, T& out) const {
    EnumHead head = EnumHead::NameOnly;
    std::string_view variant;
    if (!src.begin_enum(head, variant)) return false;
    const int index = detail::find_variant(variants, variant, std::make_index_sequence<kCount>{});
    if (index < 0) {
      // A named local, because the message builder takes a span over it.
      const auto names = detail::variant_names(variants, std::make_index_sequence<kCount>{});
      return src.fail(msg::unknown_variant(variant, names));
    }
    return read_at(src, out, head, index, std::make_index_sequence<kCount>{});
  }

  template <class Sink>
  void write(Sink& w, const T& v) const {
    write_at(w, v, std::make_index_sequence<kCount>{});
  }

 private:
  template <std::size_t I, class Src>
  bool read_variant(Src& src, T& out, EnumHead head) const {
    const auto& variant = std::get<I>(variants);
    // Replaces whatever out held with a default-built alternative, so fields left out of the data
    // take the defaults of Alt's constructor. After a failed read, out stays on this alternative.
    auto& alt = out.template emplace<I>();
    // Only the name was given, as in "Put". That completes a unit variant; one with data fails
    // with a unit variant found where, for example, a newtype variant was expected.
    if (head == EnumHead::NameOnly) {
      if constexpr (std::tuple_element_t<I, Variants>::kUnit) {
        return true;
      } else {
        return src.fail(msg::invalid_type(Found::unit_variant(), std::tuple_element_t<I, Variants>::kKind));
      }
    }
    // The order follows the text: the colon after the name, the data, then the end of the
    // one-member object. end_enum runs only if the data was read.
    return src.enum_colon() && variant.read_data(src, alt, name) && src.end_enum();
  }
  // Turns the run-time index into a template argument, since emplace and std::get need it at
  // compile time; ok keeps the result while the fold stops at the match.
  template <class Src, std::size_t... Is>
  bool read_at(Src& src, T& out, EnumHead head, int index, std::index_sequence<Is...>) const {
    bool ok = false;
    (void)((index == static_cast<int>(Is) ? (ok = read_variant<Is>(src, out, head), true) : false) || ...);
    return ok;
  }
  template <std::size_t I, class Sink>
  void write_variant(Sink& w, const T& v) const {
    const auto& variant = std::get<I>(variants);
    // Decided at compile time: a unit variant "A" is written as the string "A", one with data as
    // {"A":data}.
    if constexpr (std::tuple_element_t<I, Variants>::kUnit) {
      w.string(variant.name);
    } else {
      w.begin_object();
      w.key(variant.name);
      variant.write_data(w, std::get<I>(v));
      w.end_object();
    }
  }
  template <class Sink, std::size_t... Is>
  void write_at(Sink& w, const T& v, std::index_sequence<Is...>) const {
    (void)((v.index() == Is ? (write_variant<Is>(w, v), true) : false) || ...);
  }
};

template <class T, class... Vs>
constexpr TaggedEnumForm<T, std::tuple<Vs...>> tagged_enum(std::string_view name, Vs... variants) {
  return {name, std::tuple<Vs...>(variants...)};
}

// Internally tagged by a member: {"op": "get", "key": ...}. Every variant is
// a struct_variant. The tag may stand anywhere; the other members are held
// aside until the tag is known, then read as the variant's fields. The array
// form is [tag, fields...].
template <class T, class Variants>
struct InternalEnumForm {
  static constexpr std::size_t kCount = std::tuple_size_v<Variants>;
  std::string_view name;
  // No variant may have a field of this name: read_object takes every member with this key as the
  // tag, so such a field would never be filled.
  std::string_view tag;
  Variants variants;

  template <class Src>
  bool read(Src& src, T& out) const {
    // Only objects and arrays are accepted; even a variant without fields cannot be given as a
    // bare string, because the tag needs a container.
    const Next next = src.peek();
    if (next == Next::Object) return read_object(src, out);
    if (next == Next::Array) return read_array(src, out);
    return src.fail_type(type_text());
  }

  template <class Sink>
  void write(Sink& w, const T& v) const {
    write_at(w, v, std::make_index_sequence<kCount>{});
  }

 private:
  std::string type_text() const { return "internally tagged enum " + std::string(name); }

  // Reads the tag's value and leaves in index the matching position. On success index is 0 or
  // more, which read_object also uses as its sign that the tag has been seen.
  template <class Src>
  bool read_tag(Src& src, int& index) const {
    std::string_view variant;
    if (!src.read_string_view(variant, "variant identifier")) return false;
    index = detail::find_variant(variants, variant, std::make_index_sequence<kCount>{});
    if (index >= 0) return true;
    const auto names = detail::variant_names(variants, std::make_index_sequence<kCount>{});
    return src.fail(msg::unknown_variant(variant, names));
  }

  template <class Src>
  bool read_object(Src& src, T& out) const {
    if (!src.begin_object("a map")) return false;
    // Appended to in input order with repeats kept, so read_struct later finds duplicates among
    // the variant's fields itself. For {"key":"k","op":"get"} with tag "op", key is held aside, op
    // selects the variant, and key is then read as its field.
    Members kept;
    int index = -1;
    for (std::size_t i = 0;; ++i) {
      bool more = false;
      std::string_view key;
      if (!src.next_key(i, more, key)) return false;
      if (!more) break;
      if (key == tag) {
        // Any second tag is an error, even with the same value.
        if (index >= 0) return src.fail(msg::duplicate_field(tag));
        if (!src.colon() || !read_tag(src, index)) return false;
        continue;
      }
      // Copied because reading the value may invalidate the key view.
      std::string member(key);
      Value value;
      if (!src.colon() || !src.read_value(value)) return false;
      kept.emplace_back(std::move(member), std::move(value));
    }
    if (!src.end_object()) return false;
    // Checked after the object has closed, so malformed input is reported ahead of a missing tag.
    if (index < 0) return src.fail(msg::missing_field(tag));
    // fields reads from kept, which stays alive in this function until read_fields returns.
    ValueReader fields(kept, ValueReader::Flavor::Kept);
    return read_fields(src, fields, out, index);
  }

  template <class Src>
  bool read_array(Src& src, T& out) const {
    if (!src.begin_array("a sequence")) return false;
    bool more = false;
    if (!src.next_element(0, more)) return false;
    // An empty array has no tag, so this is reported as a missing field, not as a wrong length.
    if (!more) return src.end_array(0) && src.fail(msg::missing_field(tag));
    int index = -1;
    if (!read_tag(src, index)) return false;
    Array rest;
    // Starts at 1 because the tag was element 0. For ["get","k"], rest ends with one entry and the
    // array is closed with 1 + 1 = 2.
    for (std::size_t i = 1;; ++i) {
      if (!src.next_element(i, more)) return false;
      if (!more) break;
      rest.emplace_back();
      if (!src.read_value(rest.back())) return false;
    }
    if (!src.end_array(rest.size() + 1)) return false;
    // Wrapped as an array value so that read_struct sees an array and matches the elements to the
    // fields in list order, without the tag.
    const Value kept(std::move(rest));
    ValueReader fields(kept, ValueReader::Flavor::Kept);
    return read_fields(src, fields, out, index);
  }

  // The variant's fields come from what was held aside; a failure there is
  // reported at the end of the request.
  template <class Src>
  bool read_fields(Src& src, ValueReader& fields, T& out, int index) const {
    bool ok = false;
    read_at(fields, out, index, ok, std::make_index_sequence<kCount>{});
    // Only the message is carried over from the inner reader. Failing through src attaches the
    // error to the outer input, which has been read to the end of this value by now.
    return ok || src.fail(fields.take_error().message);
  }
  template <std::size_t... Is>
  void read_at(ValueReader& fields, T& out, int index, bool& ok, std::index_sequence<Is...>) const {
    (void)((index == static_cast<int>(Is) ? (ok = read_variant<Is>(fields, out), true) : false) || ...);
  }
  // Uses variant.fields directly, so a variant kind without a field list does not compile here. As
  // in the externally tagged form, the alternative is built anew before its fields are read.
  template <std::size_t I>
  bool read_variant(ValueReader& fields, T& out) const {
    const auto& variant = std::get<I>(variants);
    auto& alt = out.template emplace<I>();
    return detail::read_struct(fields, alt, variant.fields, TypeName{"struct variant", name, variant.shown_name()},
                               true, true);
  }

  template <std::size_t I, class Sink>
  void write_variant(Sink& w, const T& v) const {
    const auto& variant = std::get<I>(variants);
    w.begin_object();
    // The tag is written first and the fields follow in the same object, giving
    // {"op":"get","key":"k"}; a variant whose fields are all omitted still writes its tag.
    w.key(tag);
    w.string(variant.name);
    detail::write_fields(w, std::get<I>(v), variant.fields);
    w.end_object();
  }
  // Compares the held alternative with each position until one matches, so that std::get receives
  // a constant index.
  template <class Sink, std::size_t... Is>
  void write_at(Sink& w, const T& v, std::index_sequence<Is...>) const {
    (void)((v.index() == Is ? (write_variant<Is>(w, v), true) : false) || ...);
  }
};

// List the variants in the order of T's alternatives, and only ones made by struct_variant, since
// both reading and writing go through their fields.
template <class T, class... Vs>
constexpr InternalEnumForm<T, std::tuple<Vs...>> internal_enum(std::string_view name, std::string_view tag,
                                                                Vs... variants) {
  return {name, tag, std::tuple<Vs...>(variants...)};
}

}  // namespace zu_json
