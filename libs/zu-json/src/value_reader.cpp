/*
 * Reads typed data from values already in memory, through much the same calls as the text reader.
 * current_ marks what is read next, either a value or a kept member list that acts as an object,
 * and a successful read clears it. Entering a container pushes a frame that holds the position;
 * each step points current_ at the next child, and the end call pops the frame. Values are
 * borrowed, so the source must outlive the reader and the views it returns. After the first error,
 * later reads return false.
 */
#include "zu_json/value_reader.hpp"

namespace zu_json {

// Describes the current value for error messages. An absent value is described as null, so this
// must run before take clears current_.
Found ValueReader::found() const {
  if (current_.members != nullptr) return Found::map();
  const Value* v = current_.value;
  if (v == nullptr) return Found::null();
  switch (v->kind()) {
    case Value::Kind::Null:
      return Found::null();
    case Value::Kind::Bool:
      return Found::of_bool(*v->if_bool());
    case Value::Kind::Unsigned:
      return Found::of_unsigned(*v->if_unsigned());
    case Value::Kind::Signed:
      return Found::of_signed(*v->if_signed());
    case Value::Kind::Float:
      return Found::of_float(*v->if_float());
    case Value::Kind::String:
      return Found::of_string(*v->if_string());
    case Value::Kind::Array:
      return Found::sequence();
    case Value::Kind::Object:
      return Found::map();
  }
  return Found::null();
}

// An absent value gives Other here, not Null, so that callers can tell it from a real null.
Next ValueReader::peek() const {
  if (current_.members != nullptr) return Next::Object;
  const Value* v = current_.value;
  if (v == nullptr) return Next::Other;
  switch (v->kind()) {
    case Value::Kind::Null:
      return Next::Null;
    case Value::Kind::Bool:
      return Next::Bool;
    case Value::Kind::Unsigned:
    case Value::Kind::Signed:
    case Value::Kind::Float:
      return Next::Number;
    case Value::Kind::String:
      return Next::String;
    case Value::Kind::Array:
      return Next::Array;
    case Value::Kind::Object:
      return Next::Object;
  }
  return Next::Other;
}

// Keeps the first message only. No line or column is set, as there is no text to point into.
bool ValueReader::fail(std::string message) {
  if (failed_) return false;
  failed_ = true;
  error_.message = std::move(message);
  return false;
}

bool ValueReader::fail_type(std::string_view expected) {
  // Returns early to keep a later failure from building a message that would be dropped.
  if (failed_) return false;
  return fail(msg::invalid_type(found(), expected));
}

// Consumes the current value; kept members are only read as an object.
bool ValueReader::take(const Value*& v) {
  if (failed_) return false;
  v = current_.value;
  // Only the pointer is cleared; v still refers to the value in the source. A second take without
  // moving on finds nothing and fails as if the input had ended.
  current_ = {};
  return v != nullptr || fail(std::string(msg::kEofValue));
}

bool ValueReader::read_null_if_null(bool& was_null) {
  if (failed_) return false;
  // Kept members and an absent value both count as not null and are left for the next call.
  was_null = current_.members == nullptr && current_.value != nullptr && current_.value->is_null();
  if (was_null) current_ = {};
  return true;
}

// Null is a unit in both flavors; under Flavor::Kept an empty object is one as well.
bool ValueReader::read_unit() {
  const Value* v = current_.value;
  if (current_.members == nullptr && v != nullptr &&
      (v->is_null() || (flavor_ == Flavor::Kept && v->is_object() && v->size() == 0))) {
    current_ = {};
    return !failed_;
  }
  return fail_type("unit");
}

bool ValueReader::read_bool(bool& out) {
  // The kind is tested before take, so that on a mismatch current_ is still there for fail_type to
  // describe. The other typed reads follow the same order.
  if (current_.members != nullptr || current_.value == nullptr || !current_.value->is_bool()) {
    return fail_type("a boolean");
  }
  const Value* v = nullptr;
  if (!take(v)) return false;
  out = *v->if_bool();
  return true;
}

// Follows the text reader's split: an integer outside the range is an invalid value, while a float
// is an invalid type even when whole.
bool ValueReader::read_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  if (current_.members != nullptr || current_.value == nullptr || !current_.value->is_number()) {
    return fail_type(expected);
  }
  const Value* v = nullptr;
  if (!take(v)) return false;
  if (const auto* u = v->if_unsigned()) {
    if (*u > max) return fail(msg::invalid_value(Found::of_unsigned(*u), expected));
    out = *u;
    return true;
  }
  if (const auto* i = v->if_signed()) return fail(msg::invalid_value(Found::of_signed(*i), expected));
  return fail(msg::invalid_type(Found::of_float(*v->if_float()), expected));
}

bool ValueReader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected,
                              std::int64_t& out) {
  if (current_.members != nullptr || current_.value == nullptr || !current_.value->is_number()) {
    return fail_type(expected);
  }
  const Value* v = nullptr;
  if (!take(v)) return false;
  if (const auto* u = v->if_unsigned()) {
    // The limit is compared as unsigned, so max must not be negative.
    if (*u > static_cast<std::uint64_t>(max)) {
      return fail(msg::invalid_value(Found::of_unsigned(*u), expected));
    }
    out = static_cast<std::int64_t>(*u);
    return true;
  }
  if (const auto* i = v->if_signed()) {
    if (*i < min) return fail(msg::invalid_value(Found::of_signed(*i), expected));
    out = *i;
    return true;
  }
  return fail(msg::invalid_type(Found::of_float(*v->if_float()), expected));
}

bool ValueReader::read_double(double& out) {
  if (current_.members != nullptr || current_.value == nullptr || !current_.value->is_number()) {
    return fail_type("f64");
  }
  const Value* v = nullptr;
  if (!take(v)) return false;
  out = v->as_double();
  return true;
}

// The view points into the source value and not into a buffer of the reader, so later reads do not
// disturb it.
bool ValueReader::read_string_view(std::string_view& out, std::string_view expected) {
  if (current_.members != nullptr || current_.value == nullptr || !current_.value->is_string()) {
    return fail_type(expected);
  }
  const Value* v = nullptr;
  if (!take(v)) return false;
  out = *v->if_string();
  return true;
}

bool ValueReader::read_string(std::string& out) {
  std::string_view view;
  if (!read_string_view(view)) return false;
  out.assign(view);
  return true;
}

// Copies, leaving the source as it was. Kept members are gathered into an object first, and a
// repeated key takes its last value, as when reading text.
bool ValueReader::read_value(Value& out) {
  if (failed_) return false;
  if (current_.members != nullptr) {
    Object object;
    for (const auto& [key, member] : *current_.members) object.insert_or_assign(key, member);
    out = Value(std::move(object));
    current_ = {};
    return true;
  }
  const Value* v = nullptr;
  if (!take(v)) return false;
  out = *v;
  return true;
}

bool ValueReader::skip_value() {
  if (failed_) return false;
  current_ = {};
  return true;
}

bool ValueReader::begin_array(std::string_view expected) {
  if (current_.members != nullptr || current_.value == nullptr || !current_.value->is_array()) {
    return fail_type(expected);
  }
  const Value* v = nullptr;
  if (!take(v)) return false;
  Frame frame;
  frame.array = v->if_array();
  frames_.push_back(frame);
  return true;
}

// The frame counts its own position, so the index argument is not needed. Must be called between
// begin_array and end_array, since it relies on the top frame being an array.
bool ValueReader::next_element(std::size_t /*index*/, bool& more) {
  if (failed_) return false;
  Frame& frame = frames_.back();
  more = frame.index < frame.array->size();
  if (more) current_.value = &(*frame.array)[frame.index++];
  return true;
}

bool ValueReader::end_array(std::size_t consumed) {
  if (failed_) return false;
  // Copied because pop_back would leave a reference dangling, and the counts are still needed for
  // the message.
  const Frame frame = frames_.back();
  frames_.pop_back();
  // Elements left unread are an error. With 5 elements and 3 read, 2 remain: Flavor::Value reports
  // the length 5, and otherwise 3 + 2 gives the same length with a message naming the 3 that were
  // wanted.
  const std::size_t remaining = frame.array->size() - frame.index;
  if (remaining == 0) return true;
  if (flavor_ == Flavor::Value) return fail(msg::invalid_length(frame.array->size(), "fewer elements in array"));
  return fail(msg::invalid_length(consumed + remaining, msg::elements_in_sequence(consumed)));
}

// The frame records one of two sources, a kept list walked by index or an object walked by
// iterator; next_key picks its path by which is set.
bool ValueReader::begin_object(std::string_view expected) {
  if (failed_) return false;
  Frame frame;
  if (current_.members != nullptr) {
    frame.members = current_.members;
  } else if (current_.value != nullptr && current_.value->is_object()) {
    frame.object = current_.value->if_object();
    frame.it = frame.object->begin();
  } else {
    return fail_type(expected);
  }
  current_ = {};
  frames_.push_back(frame);
  return true;
}

// Returns the key and points current_ at its value in one step. A kept list is walked in its
// stored order, with repeated keys each returned. A value the caller leaves unread is simply
// replaced by the next one.
bool ValueReader::next_key(std::size_t /*index*/, bool& more, std::string_view& key) {
  if (failed_) return false;
  Frame& frame = frames_.back();
  if (frame.members != nullptr) {
    more = frame.index < frame.members->size();
    if (more) {
      const auto& [name, value] = (*frame.members)[frame.index++];
      key = name;
      current_.value = &value;
    }
    return true;
  }
  more = frame.it != frame.object->end();
  if (more) {
    key = frame.it->first;
    current_.value = &frame.it->second;
    ++frame.it;
  }
  return true;
}

// Unlike end_array, accepts members that were never visited.
bool ValueReader::end_object() {
  if (failed_) return false;
  frames_.pop_back();
  return true;
}

// No frame is pushed: for a variant with data, current_ moves straight to the payload, which the
// caller reads next. A bare name leaves nothing to read.
bool ValueReader::begin_enum(EnumHead& head, std::string_view& name) {
  if (failed_) return false;
  if (current_.members == nullptr && current_.value != nullptr) {
    const Value& v = *current_.value;
    if (const auto* text = v.if_string()) {
      head = EnumHead::NameOnly;
      name = *text;
      current_ = {};
      return true;
    }
    if (const auto* object = v.if_object()) {
      // The single key names the variant, so an empty object or one with several keys gives no
      // clear choice.
      if (object->size() != 1) return fail(msg::invalid_value(Found::map(), "map with a single key"));
      head = EnumHead::WithData;
      name = object->begin()->first;
      current_.value = &object->begin()->second;
      return true;
    }
  }
  return fail_type("string or map");
}

}  // namespace zu_json
