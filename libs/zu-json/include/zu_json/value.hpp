#pragma once
// The generic JSON value: what the programs keep or pass on without a declared
// structure (KV values, face requests, descriptors, ad-hoc rows).
//
// Objects keep their keys in ascending byte order, whatever order they were
// added in. Integers stay apart from floating-point numbers: a non-negative
// integer is always held unsigned and a negative one signed, so 1 and 1.0 are
// different values and 1e2 stays the float 100.0.
//
// A value is 16 bytes: strings, arrays and objects live on the heap, so a
// large array of numbers costs no more than the numbers. A moved-from value
// is null.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zu_json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

namespace detail {

// Owns one T on the heap and copies and compares it deeply. Never null while
// held by a live Value (a Value's move leaves its source null, not an empty box).
template <class T>
class Box {
 public:
  explicit Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    Box copy(o);
    p_.swap(copy.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() const noexcept { return *p_; }
  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace detail

class Value {
  using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double,
                               detail::Box<std::string>, detail::Box<zu_json::Array>, detail::Box<zu_json::Object>>;

  template <class T>
  static T* unbox(const Storage& data) noexcept {
    const auto* box = std::get_if<detail::Box<T>>(&data);
    return box != nullptr ? &**box : nullptr;
  }

 public:
  // Index order of the storage.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"  // g++ 12 wrongly sees zu_json::Array/Object shadowed here
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
#pragma GCC diagnostic pop

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : data_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && std::is_unsigned_v<I>)
  Value(I i) noexcept : data_(std::in_place_index<2>, static_cast<std::uint64_t>(i)) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && std::is_signed_v<I>)
  Value(I i) noexcept
      : data_(i < 0 ? Storage(std::in_place_index<3>, static_cast<std::int64_t>(i))
                    : Storage(std::in_place_index<2>, static_cast<std::uint64_t>(i))) {}
  Value(double d) noexcept : data_(d) {}
  Value(std::string s) : data_(std::in_place_index<5>, std::move(s)) {}
  Value(std::string_view s) : data_(std::in_place_index<5>, std::string(s)) {}
  Value(const char* s) : data_(std::in_place_index<5>, std::string(s)) {}
  Value(zu_json::Array a) : data_(std::in_place_index<6>, std::move(a)) {}
  Value(zu_json::Object o) : data_(std::in_place_index<7>, std::move(o)) {}

  Value(const Value&) = default;
  // Copies first: `o` may live inside this value, and a number or boolean
  // would otherwise be read after the container holding it was freed.
  Value& operator=(const Value& o) { return *this = Value(o); }
  Value(Value&& o) noexcept : data_(std::move(o.data_)) { o.data_.emplace<0>(); }
  // Safe when `o` lives inside this value: it is taken out before the old content goes.
  Value& operator=(Value&& o) noexcept {
    Storage taken(std::move(o.data_));
    o.data_.emplace<0>();
    data_ = std::move(taken);
    return *this;
  }
  ~Value() = default;

  static Value array() { return Value(zu_json::Array{}); }
  static Value object() { return Value(zu_json::Object{}); }

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_integer() const noexcept { return kind() == Kind::Unsigned || kind() == Kind::Signed; }
  bool is_number() const noexcept { return is_integer() || kind() == Kind::Float; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  const bool* if_bool() const noexcept { return std::get_if<bool>(&data_); }
  const std::uint64_t* if_unsigned() const noexcept { return std::get_if<std::uint64_t>(&data_); }
  const std::int64_t* if_signed() const noexcept { return std::get_if<std::int64_t>(&data_); }
  const double* if_float() const noexcept { return std::get_if<double>(&data_); }
  const std::string* if_string() const noexcept { return unbox<std::string>(data_); }
  std::string* if_string() noexcept { return unbox<std::string>(data_); }
  const zu_json::Array* if_array() const noexcept { return unbox<zu_json::Array>(data_); }
  zu_json::Array* if_array() noexcept { return unbox<zu_json::Array>(data_); }
  const zu_json::Object* if_object() const noexcept { return unbox<zu_json::Object>(data_); }
  zu_json::Object* if_object() noexcept { return unbox<zu_json::Object>(data_); }

  // Any number as a double (integers converted); 0 for other kinds.
  double as_double() const noexcept;

  // The member's value, or nullptr when this is not an object or has no such key.
  const Value* find(std::string_view key) const;

  // Lookups that never fail, for walking a value of unknown shape: the
  // member (or element), or a null value when this is not an object (an
  // array) or has no such member (element). Chains read as paths:
  // v.member("a").member("b") is null as soon as any step is missing.
  const Value& member(std::string_view key) const;
  const Value& element(std::size_t index) const;

  // Builders: a null value first becomes an empty object (or array). On any
  // other kind they replace the value with an empty container of the kind
  // asked for.
  Value& operator[](std::string_view key);
  void push_back(Value element);

  // Elements of an array or members of an object; 0 for other kinds.
  std::size_t size() const noexcept;

  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  Storage data_;
};

// Writes the compact JSON text (for diagnostics and test failures).
std::ostream& operator<<(std::ostream& out, const Value& value);

// Kept members of an object, in the order read, duplicates included: what a
// reader holds aside until it knows how to read them (a tagged request's
// fields, a signed record's body).
using Members = std::vector<std::pair<std::string, Value>>;

}  // namespace zu_json
