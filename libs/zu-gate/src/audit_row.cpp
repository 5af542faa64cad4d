// Rows of the call audit log: their JSON form, digest, the call row, and
// the chain check.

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

// No row can follow this seq.
constexpr std::uint64_t kLastSeq = ~std::uint64_t{0};

std::string next_seq_text(std::uint64_t seq) {
  return seq == kLastSeq ? "18446744073709551616" : std::to_string(seq + 1);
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
  row.detail = first_chars(std::move(facts.detail), kMaxDetailChars);
  row.us = facts.elapsed_us;
  return row;
}

Verdict verify_text(std::string_view text, const std::optional<Head>& head) {
  Verdict v;
  v.last_hash = zero_hash();
  bool head_seen = !head;
  std::uint64_t line_no = 0;
  const auto broken = [&v](std::uint64_t at, std::string problem) {
    v.broken_at = at;
    v.problem = std::move(problem);
    return v;
  };
  for (std::string_view line : zu::split_lines(text)) {
    ++line_no;
    if (zu::trim_unicode(line).empty()) continue;
    auto row = row_from_json(line);
    if (!row) return broken(line_no, "line " + std::to_string(line_no) + " is not a row: " + row.error());
    if (v.last_seq == kLastSeq || row->seq != v.last_seq + 1) {
      return broken(row->seq, "seq " + std::to_string(row->seq) + " where " + next_seq_text(v.last_seq) + " was next");
    }
    if (row->prev != v.last_hash) {
      return broken(row->seq,
                    "seq " + std::to_string(row->seq) + ": prev is not the hash of seq " + std::to_string(v.last_seq));
    }
    if (row->digest() != row->hash) {
      return broken(row->seq, "seq " + std::to_string(row->seq) + ": the row was changed after it was written");
    }
    if (head && row->seq == head->seq) {
      head_seen = true;
      if (row->hash != head->hash) {
        return broken(head->seq, "seq " + std::to_string(head->seq) + " differs from the signed head");
      }
    }
    ++v.rows;
    v.last_seq = row->seq;
    v.last_hash = std::move(row->hash);
  }
  if (!head_seen) {
    return broken(v.last_seq + 1, "the signed head is seq " + std::to_string(head->seq) + " but the file ends at seq " +
                                      std::to_string(v.last_seq) + ": rows were removed");
  }
  return v;
}

}  // namespace zu_gate::audit
