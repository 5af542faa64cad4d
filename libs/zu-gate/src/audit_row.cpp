// Rows of the call audit log: their JSON form, digest and the call row.

#include <string>

#include "zu/clock.hpp"
#include "zu/file_io.hpp"
#include "zu/hex.hpp"
#include "zu/sha.hpp"
#include "zu/text.hpp"
#include "zu_gate/audit.hpp"
#include "zu_json/json.hpp"

namespace zu_gate::audit {
namespace {

// /etc/hostname holds one short name; anything larger is not one.
constexpr std::size_t kMaxHostnameFile = 64 * 1024;

std::string host_name() {
  auto bytes = zu::read_file("/etc/hostname", kMaxHostnameFile);
  if (!bytes) return {};
  const std::string_view text = zu::as_text(*bytes);
  if (!zu::is_valid_utf8(text)) return {};
  return std::string(zu::trim_unicode(text));
}

// The first `max_chars` characters of `text` (UTF-8 lead bytes counted).
std::string first_chars(std::string text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) {
      text.resize(i);
      break;
    }
    ++chars;
  }
  return text;
}

}  // namespace

std::string Row::digest() const {
  Row bare = *this;
  bare.hash.clear();
  const std::string body = to_json(bare);
  const auto sum = zu::sha256({zu::as_bytes(prev), zu::as_bytes("\n"), zu::as_bytes(body)});
  return zu::hex_encode(sum);
}

std::string to_json(const Row& row) { return zu_json::to_compact(row); }

zu::Expected<Row, std::string> row_from_json(std::string_view text) {
  auto row = zu_json::from_text<Row>(text);
  if (!row) return zu::unexpected(row.error().to_string());
  return std::move(*row);
}

const std::string& zero_hash() {
  static const std::string zeros(64, '0');
  return zeros;
}

Row call_row(CallFacts facts) {
  Row row;
  row.at_ms = zu::unix_ms();
  row.node = host_name();
  row.kind = "call";
  row.api = std::move(facts.api);
  row.op = std::move(facts.op);
  row.right = std::move(facts.right);
  row.caller = std::move(facts.caller);
  row.grant = std::move(facts.grant);
  row.ok = facts.ok;
  // Cut as the row will be written: each byte that is not UTF-8 becomes a
  // U+FFFD there, so counting only lead bytes would keep stray continuation
  // bytes without limit.
  if (!zu::is_valid_utf8(facts.detail)) facts.detail = zu::lossy_utf8_per_byte(facts.detail);
  row.detail = first_chars(std::move(facts.detail), kMaxDetailChars);
  row.us = facts.elapsed_us;
  return row;
}

}  // namespace zu_gate::audit
