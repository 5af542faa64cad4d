#pragma once
// Reads records from an in-memory value with the same calls as TextReader.
// Errors carry no position. Two flavours differ where the programs' readers
// differ:
//  - Flavor::Value, for values handed over whole (face requests, vault
//    records): an array longer than wanted is "invalid length N, expected
//    fewer elements in array".
//  - Flavor::Kept, for members a text reader held aside (a tagged request's
//    fields, a signed record's body): an over-long array is "invalid length
//    N, expected K elements in sequence", and an empty object also counts as
//    null where a variant carries no data.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zu_json/error.hpp"
#include "zu_json/source.hpp"
#include "zu_json/value.hpp"

namespace zu_json {

class ValueReader {
 public:
  enum class Flavor : std::uint8_t { Value, Kept };

  ValueReader(const zu_json::Value& root, Flavor flavor) : flavor_(flavor) { current_.value = &root; }
  // Kept members read as one object (repeated names stay repeated).
  ValueReader(const Members& members, Flavor flavor) : flavor_(flavor) { current_.members = &members; }
  // The reader keeps references: the value must outlive it.
  ValueReader(zu_json::Value&&, Flavor) = delete;
  ValueReader(Members&&, Flavor) = delete;

  ValueReader(const ValueReader&) = delete;
  ValueReader& operator=(const ValueReader&) = delete;

  Next peek() const;
  bool fail_type(std::string_view expected);
  bool fail(std::string message);

  bool read_null_if_null(bool& was_null);
  bool read_unit();
  bool read_bool(bool& out);
  bool read_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out);
  bool read_signed(std::int64_t min, std::int64_t max, std::string_view expected, std::int64_t& out);
  bool read_double(double& out);
  bool read_string(std::string& out);
  bool read_string_view(std::string_view& out, std::string_view expected = "a string");
  bool read_value(zu_json::Value& out);
  bool skip_value();

  bool begin_array(std::string_view expected);
  bool next_element(std::size_t index, bool& more);
  bool end_array(std::size_t consumed);
  bool begin_object(std::string_view expected);
  bool next_key(std::size_t index, bool& more, std::string_view& key);
  bool colon() { return !failed_; }
  bool end_object();

  bool begin_enum(EnumHead& head, std::string_view& name);
  bool enum_colon() { return !failed_; }
  bool end_enum() { return !failed_; }

  // A value names only the kind of a variant that has the wrong shape
  // ("struct variant").
  std::string_view variant_expectation(std::string_view kind, std::string_view /*full*/) const {
    return kind;
  }

  bool finish() { return !failed_; }

  bool failed() const { return failed_; }
  const ReadError& error() const { return error_; }
  ReadError take_error() { return std::move(error_); }

 private:
  // The next thing to read: a value, or (at the start only) kept members.
  struct Cursor {
    const zu_json::Value* value = nullptr;
    const Members* members = nullptr;
  };
  struct Frame {
    const Array* array = nullptr;
    const Object* object = nullptr;
    const Members* members = nullptr;
    std::size_t index = 0;  // arrays and kept members
    Object::const_iterator it;
  };

  Found found() const;
  bool take(const zu_json::Value*& v);

  Flavor flavor_;
  Cursor current_;
  std::vector<Frame> frames_;
  bool failed_ = false;
  ReadError error_;
};

}  // namespace zu_json
