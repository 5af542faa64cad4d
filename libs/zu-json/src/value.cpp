/*
 * Adds lookup, in-place building and printing to Value through its if_ accessors. Const lookups
 * insert nothing and answer a wrong kind, missing key or bad index with a shared null, so they can
 * be chained. The mutating calls first replace a value of another kind with an empty container,
 * dropping what it held.
 */
#include "zu_json/value.hpp"

#include <ostream>

#include "zu_json/json.hpp"

namespace zu_json {

// Arrays of numbers cost what the numbers cost: keep the value two words.
static_assert(sizeof(Value) <= 16);

// Integers beyond 2^53 may be rounded. Zero also stands for a value that is not a number, so check
// the kind where that matters.
double Value::as_double() const noexcept {
  switch (kind()) {
    case Kind::Unsigned:
      return static_cast<double>(*if_unsigned());
    case Kind::Signed:
      return static_cast<double>(*if_signed());
    case Kind::Float:
      return *if_float();
    default:
      return 0;
  }
}

const Value* Value::find(std::string_view key) const {
  const auto* object = if_object();
  if (object == nullptr) return nullptr;
  const auto it = object->find(key);
  return it == object->end() ? nullptr : &it->second;
}

namespace {
// Has static storage because member and element return references to it.
const Value kNull;
}  // namespace

const Value& Value::member(std::string_view key) const {
  const Value* found = find(key);
  return found != nullptr ? *found : kNull;
}

const Value& Value::element(std::size_t index) const {
  const auto* array = if_array();
  return array != nullptr && index < array->size() ? (*array)[index] : kNull;
}

Value& Value::operator[](std::string_view key) {
  if (!is_object()) *this = Value(zu_json::Object{});
  auto& object = *if_object();
  auto it = object.find(key);
  // Searching first means the key is copied only when it is new.
  if (it == object.end()) it = object.emplace(std::string(key), Value()).first;
  return it->second;
}

void Value::push_back(Value element) {
  if (!is_array()) *this = Value(zu_json::Array{});
  if_array()->push_back(std::move(element));
}

std::size_t Value::size() const noexcept {
  if (const auto* array = if_array()) return array->size();
  if (const auto* object = if_object()) return object->size();
  return 0;
}

std::ostream& operator<<(std::ostream& out, const Value& value) { return out << to_compact(value); }

zu::Expected<Value, ReadError> parse(std::string_view text) { return from_text<Value>(text); }

}  // namespace zu_json
