#pragma once
// The pull tokenizer over JSON text. It reads one value at a time at the
// caller's request, never recursing except into generic values (bounded by
// the nesting limit); undeclared members are skipped iteratively, so their
// depth costs no stack. The position of an error is worked out from the
// byte offset only when an error is made.
//
// Whitespace is space, tab, line feed and carriage return. Strings must be
// UTF-8. Numbers: an integer literal that fits 64 bits is an integer
// (unsigned, or signed when negative; "-0" is the float -0.0), anything else
// a double.

#include <cstdint>
#include <string>
#include <string_view>

#include "zu_json/error.hpp"
#include "zu_json/source.hpp"
#include "zu_json/value.hpp"

namespace zu_json {

class TextReader {
 public:
  explicit TextReader(std::string_view text, Quoting quoting = Quoting::Input)
      : begin_(text.data()), pos_(text.data()), end_(text.data() + text.size()), quoting_(quoting) {}

  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  Next peek();

  // Describes the next value (consuming a scalar to do so) and fails with
  // "invalid type: {found}, expected {expected}"; on a character that starts
  // no value, with the syntax error instead.
  bool fail_type(std::string_view expected);
  // Fails with `message` at the current position.
  bool fail(std::string message);

  // Consumes a null when one comes next.
  bool read_null_if_null(bool& was_null);
  bool read_unit();  // null, else invalid type expecting "unit"
  bool read_bool(bool& out);
  // An integer literal in [0, max]; `expected` names the type ("u16").
  bool read_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out);
  bool read_signed(std::int64_t min, std::int64_t max, std::string_view expected, std::int64_t& out);
  bool read_double(double& out);
  bool read_string(std::string& out);
  // The view lives until the next read.
  bool read_string_view(std::string_view& out, std::string_view expected = "a string");
  bool read_value(Value& out);
  bool skip_value();

  // Containers. begin_* checks the kind (failing with `expected`) and the
  // nesting limit. next_* take how many elements or members came before.
  bool begin_array(std::string_view expected);
  bool next_element(std::size_t index, bool& more);
  // After the elements a reader wanted: anything more is "trailing characters".
  bool end_array(std::size_t consumed);
  bool begin_object(std::string_view expected);
  // The key view lives until the next read.
  bool next_key(std::size_t index, bool& more, std::string_view& key);
  bool colon();
  bool end_object();

  // Externally tagged enumerations: the name, then (WithData) enum_colon,
  // the data and end_enum. The name view lives until the next read.
  bool begin_enum(EnumHead& head, std::string_view& name);
  bool enum_colon() { return colon(); }
  bool end_enum();

  // Text names the type being read in full ("struct variant E::V").
  std::string_view variant_expectation(std::string_view /*kind*/, std::string_view full) const {
    return full;
  }

  // Only whitespace may follow the document.
  bool finish();

  bool failed() const { return failed_; }
  const ReadError& error() const { return error_; }
  ReadError take_error() { return std::move(error_); }

 private:
  struct Number {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  int peek_ws() {
    while (pos_ != end_) {
      const char c = *pos_;
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return -1;
  }
  bool fail_at(const char* at, std::string_view message);
  bool fail_here(std::string_view message) { return fail_at(pos_, message); }
  // At the character just after the current position (the one peeked).
  bool fail_peek(std::string_view message) { return fail_at(pos_ == end_ ? pos_ : pos_ + 1, message); }
  bool enter();
  void leave() { ++remaining_depth_; }

  bool parse_ident(std::string_view rest);
  // Without `convert`, only the form is checked (a skipped value).
  bool parse_number(Number& out, bool convert = true);
  bool parse_float(const char* start, Number& out);
  // After the opening quote. Gives a view into the text when the string has
  // no escapes, else into `scratch`. Without `decode`, only the form is
  // checked: a \u escape needs its four digits, not a paired surrogate.
  bool parse_string(std::string_view& out, std::string& scratch, bool decode = true);
  bool parse_escape(std::string& scratch, bool decode);
  bool parse_hex4(std::uint32_t& out);
  bool read_value_at(Value& out);
  bool skip_string();

  const char* begin_;
  const char* pos_;
  const char* end_;
  Quoting quoting_;
  int remaining_depth_ = kMaxDepth + 1;
  bool failed_ = false;
  ReadError error_;
  std::string scratch_;      // string values
  std::string key_scratch_;  // keys and variant names
  std::string skip_stack_;   // open containers of a skipped value
};

}  // namespace zu_json
