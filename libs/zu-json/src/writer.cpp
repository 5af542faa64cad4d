#include "zu_json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "zu/utf8.hpp"

namespace zu_json {
namespace {

enum : std::uint8_t { kCopy = 0, kEscape, kNonAscii };

constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kEscape;
  t['"'] = kEscape;
  t['\\'] = kEscape;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kNonAscii;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void append_double(std::string& out, double value) {
  // The shortest digits come from to_chars; the layout is ours: plain
  // decimals with ".0" for whole numbers up to 16 digits, 0.000ddd down to
  // 1e-5, exponent form (no '+', no leading zeros) beyond.
  char buffer[40];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const char* p = buffer;
  const char* end = result.ptr;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  int count = 0;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exponent = 0;
  bool negative_exponent = false;
  if (p != end) ++p;  // 'e'
  if (p != end && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
  for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;

  // value = digits * 10^k, 10^(kk-1) <= value < 10^kk
  const int k = exponent - (count - 1);
  const int kk = count + k;
  const std::string_view all(digits, static_cast<std::size_t>(count));
  const auto append_exponent = [&out](int e) {
    out += 'e';
    out += std::to_string(e);
  };
  if (k >= 0 && kk <= 16) {
    out += all;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += all.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += all.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += all;
  } else if (count == 1) {
    out += all;
    append_exponent(kk - 1);
  } else {
    out += all[0];
    out += '.';
    out += all.substr(1);
    append_exponent(kk - 1);
  }
}

std::string format_double(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    const std::uint8_t cls = kByteClass[c];
    if (cls == kCopy) {
      ++p;
      continue;
    }
    if (cls == kNonAscii) {
      const std::size_t n = zu::utf8_valid_length(p, end);
      if (n != 0) {
        p += n;
        continue;
      }
      out.append(run, p);
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
      run = ++p;
      continue;
    }
    out.append(run, p);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    run = ++p;
  }
  out.append(run, p);
  out += '"';
}

void Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::u64(std::uint64_t v) {
  before_value();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  out_.append(buffer, result.ptr);
}

void Writer::i64(std::int64_t v) {
  before_value();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  out_.append(buffer, result.ptr);
}

void Writer::f64(double v) {
  if (!std::isfinite(v)) {
    null();
    return;
  }
  before_value();
  append_double(out_, v);
}

void Writer::value(const Value& root) {
  struct Frame {
    const Array* array;
    const Object* object;
    std::size_t index;
    Object::const_iterator it;
  };
  std::vector<Frame> stack;
  const Value* v = &root;
  while (v != nullptr) {
    switch (v->kind()) {
      case Value::Kind::Null:
        null();
        break;
      case Value::Kind::Bool:
        boolean(*v->if_bool());
        break;
      case Value::Kind::Unsigned:
        u64(*v->if_unsigned());
        break;
      case Value::Kind::Signed:
        i64(*v->if_signed());
        break;
      case Value::Kind::Float:
        f64(*v->if_float());
        break;
      case Value::Kind::String:
        string(*v->if_string());
        break;
      case Value::Kind::Array:
        begin_array();
        stack.push_back({v->if_array(), nullptr, 0, {}});
        break;
      case Value::Kind::Object:
        begin_object();
        stack.push_back({nullptr, v->if_object(), 0, v->if_object()->begin()});
        break;
    }
    v = nullptr;
    while (v == nullptr && !stack.empty()) {
      Frame& frame = stack.back();
      if (frame.array != nullptr) {
        if (frame.index < frame.array->size()) {
          v = &(*frame.array)[frame.index++];
        } else {
          end_array();
          stack.pop_back();
        }
      } else if (frame.it != frame.object->end()) {
        key(frame.it->first);
        v = &frame.it->second;
        ++frame.it;
      } else {
        end_object();
        stack.pop_back();
      }
    }
  }
}

void ValueBuilder::f64(double v) {
  if (std::isfinite(v)) {
    place(Value(v));
  } else {
    place(Value());
  }
}

Value* ValueBuilder::place(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  Value& top = *stack_.back();
  if (auto* array = top.if_array()) {
    array->push_back(std::move(v));
    return &array->back();
  }
  auto [it, inserted] = top.if_object()->insert_or_assign(key_, std::move(v));
  return &it->second;
}

}  // namespace zu_json
