/*
 * Finds an API's JSON descriptor on disk and loads it into an Api. load_api takes the path from
 * descriptor_path, which refuses names that could point outside the wire folder, then reads and
 * parses the file, checks the name, version and schema in that order, and keeps the whole document
 * in the result. Any failure returns a CallError of the Descriptor kind instead of a half-filled
 * Api. The schema number is read from hexadecimal text, and schema_hex writes such a number back
 * in a fixed width.
 */
#include "bramble_native/dynwire/descriptor.hpp"

#include <cstdint>
#include <cstdio>

#include "bramble_native/faces.hpp"
#include "zu/file_io.hpp"
#include "zu/text.hpp"
#include "zu_json/json.hpp"

namespace bramble_native::dynwire {
namespace fs = std::filesystem;

namespace {

// Descriptors are small hand-written files; the limit only guards against
// reading something huge by mistake.
constexpr std::size_t kMaxDescriptor = 16u << 20;

using Kind = CallError::Kind;

}  // namespace

// Each leading 0x is stripped, so "1f", "0x1f" and "0x0x1f" all give 31. The prefix must be lower
// case: in "0X1f" the X is refused as a digit.
zu::Expected<std::uint64_t, std::string> schema_number(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.empty()) return zu::unexpected(std::string("invalid digit found in string"));
  }
  if (text.empty()) return zu::unexpected(std::string("cannot parse integer from empty string"));
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return zu::unexpected(std::string("invalid digit found in string"));
    }
    // Digits are taken left to right; the first that does not fit fails.
    if (value > (UINT64_MAX >> 4)) return zu::unexpected(std::string("number too large to fit in target type"));
    // The check above guarantees that the top four bits are clear, so the shift loses nothing.
    value = (value << 4) | digit;
  }
  return value;
}

std::string schema_hex(std::uint64_t schema) {
  // Two characters for 0x, sixteen digits and the terminating null make 19.
  char text[19];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(schema));
  return text;
}

zu::Expected<fs::path, CallError> descriptor_path(std::string_view api) {
  // The explicit length 3 keeps the null byte in the set; without it the literal would end after
  // the backslash.
  const bool plain = !api.empty() && api != "." && api != ".." &&
                     api.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  if (!plain) {
    return zu::unexpected(
        CallError::plain(Kind::Descriptor, "api " + zu::debug_quote(api) + " is not a plain file name"));
  }
  return faces_folder() / "wire" / (std::string(api) + ".json");
}

zu::Expected<Api, CallError> load_api(std::string_view api) {
  auto path = descriptor_path(api);
  if (!path) return zu::unexpected(std::move(path).error());
  auto bytes = zu::read_file(*path, kMaxDescriptor);
  if (!bytes) return zu::unexpected(CallError::of(Kind::Descriptor, path->string(), bytes.error().message()));
  auto document = zu_json::parse(zu::as_text(*bytes));
  if (!document) return zu::unexpected(CallError::plain(Kind::Descriptor, document.error().to_string()));

  Api out;
  const std::string* name = document->member("api").if_string();
  if (name == nullptr) return zu::unexpected(CallError::of(Kind::Descriptor, "descriptor", "no api"));
  out.name = *name;
  const std::uint64_t* version = document->member("version").if_unsigned();
  if (version == nullptr) return zu::unexpected(CallError::of(Kind::Descriptor, "descriptor", "no version"));
  out.version = static_cast<std::uint32_t>(*version);
  const std::string* schema = document->member("schema").if_string();
  if (schema == nullptr) return zu::unexpected(CallError::of(Kind::Descriptor, "descriptor", "no schema"));
  auto number = schema_number(*schema);
  if (!number) return zu::unexpected(CallError::of(Kind::Descriptor, "schema " + *schema, std::move(number).error()));
  out.schema = *number;
  // Moved last, because `name`, `version` and `schema` point into the document until here.
  out.descriptor = std::move(*document);
  return out;
}

}  // namespace bramble_native::dynwire
