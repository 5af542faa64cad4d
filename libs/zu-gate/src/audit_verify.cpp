// The chain check: one pass over the lines, fed in pieces. Lines in the
// writer's own form are hashed as they stand; others are read as JSON and
// hashed over the row written again, which for such lines is the same.

#include <array>
#include <string>

#include "canonical_row.hpp"
#include "zu/sha.hpp"
#include "zu/text.hpp"
#include "zu_gate/audit.hpp"

namespace zu_gate::audit {
namespace {

// No row can follow this seq.
constexpr std::uint64_t kLastSeq = ~std::uint64_t{0};

std::string next_seq_text(std::uint64_t seq) {
  return seq == kLastSeq ? "18446744073709551616" : std::to_string(seq + 1);
}

// Only white space, as trimming would find it; a row starts with "{".
bool blank(std::string_view line) {
  if (line.empty()) return true;
  if (line.front() == '{' || line.front() == '[') return false;
  return zu::trim_unicode(line).empty();
}

using HexDigest = std::array<char, 64>;

// Row::digest of a canonical line, from the line's own bytes, without an
// allocation.
HexDigest digest_of(std::string_view prev, std::string_view body) {
  constexpr char kHex[] = "0123456789abcdef";
  const auto sum = zu::sha256({zu::as_bytes(prev), zu::as_bytes("\n"), zu::as_bytes(body), zu::as_bytes("}")});
  HexDigest out{};
  for (std::size_t i = 0; i < sum.size(); ++i) {
    out[2 * i] = kHex[sum[i] >> 4];
    out[2 * i + 1] = kHex[sum[i] & 0xF];
  }
  return out;
}

}  // namespace

ChainCheck::ChainCheck(std::optional<Head> head, std::size_t max_line)
    : head_(std::move(head)), max_line_(max_line), head_seen_(!head_) {
  verdict_.last_hash = zero_hash();
}

void ChainCheck::stop(std::uint64_t at, std::string problem) {
  verdict_.broken_at = at;
  verdict_.problem = std::move(problem);
}

void ChainCheck::too_long() {
  ++line_no_;
  carry_too_long_ = false;
  std::string().swap(carry_);
  stop(line_no_,
       "line " + std::to_string(line_no_) + " is not a row: longer than " + std::to_string(max_line_) + " bytes");
}

void ChainCheck::line(std::string_view text) {
  ++line_no_;
  if (blank(text)) return;

  std::uint64_t seq = 0;
  std::string_view prev;
  std::string_view hash;
  HexDigest canonical_digest;
  std::string read_digest;
  std::string_view digest;
  std::optional<Row> read;  // owns the texts when the line was read as JSON
  if (const auto canonical = detail::scan_canonical(text)) {
    seq = canonical->seq;
    prev = canonical->prev;
    hash = canonical->hash;
    canonical_digest = digest_of(prev, canonical->body);
    digest = std::string_view(canonical_digest.data(), canonical_digest.size());
  } else {
    auto row = row_from_json(text);
    if (!row) return stop(line_no_, "line " + std::to_string(line_no_) + " is not a row: " + row.error());
    read = std::move(*row);
    seq = read->seq;
    prev = read->prev;
    hash = read->hash;
    read_digest = read->digest();
    digest = read_digest;
  }

  const std::uint64_t last_seq = verdict_.last_seq;
  if (last_seq == kLastSeq || seq != last_seq + 1) {
    return stop(seq, "seq " + std::to_string(seq) + " where " + next_seq_text(last_seq) + " was next");
  }
  if (prev != verdict_.last_hash) {
    return stop(seq, "seq " + std::to_string(seq) + ": prev is not the hash of seq " + std::to_string(last_seq));
  }
  if (digest != hash) return stop(seq, "seq " + std::to_string(seq) + ": the row was changed after it was written");
  if (head_ && seq == head_->seq) {
    head_seen_ = true;
    if (hash != head_->hash) {
      return stop(head_->seq, "seq " + std::to_string(head_->seq) + " differs from the signed head");
    }
  }
  ++verdict_.rows;
  verdict_.last_seq = seq;
  verdict_.last_hash.assign(hash);
}

bool ChainCheck::feed(std::string_view text) {
  while (verdict_.ok() && !text.empty()) {
    const std::size_t feed = text.find('\n');
    const std::string_view part = text.substr(0, feed);
    // A line already too long to be a row is not kept, only counted.
    if (!carry_too_long_ && part.size() > max_line_ - carry_.size()) {
      carry_too_long_ = true;
      std::string().swap(carry_);
    }
    if (feed == std::string_view::npos) {
      if (!carry_too_long_) carry_ += part;  // cut at the end of the piece
      return true;
    }
    text.remove_prefix(feed + 1);
    if (carry_too_long_) {
      too_long();
      break;
    }
    std::string_view whole = part;
    if (!carry_.empty()) {
      carry_ += part;
      whole = carry_;
    }
    if (whole.ends_with('\r')) whole.remove_suffix(1);
    line(whole);
    carry_.clear();
  }
  return verdict_.ok();
}

Verdict ChainCheck::finish() {
  if (verdict_.ok() && carry_too_long_) too_long();
  if (verdict_.ok() && !carry_.empty()) line(carry_);  // no line feed after it, so a carriage return stays
  carry_.clear();
  if (verdict_.ok() && !head_seen_) {
    stop(verdict_.last_seq + 1, "the signed head is seq " + std::to_string(head_->seq) + " but the file ends at seq " +
                                    std::to_string(verdict_.last_seq) + ": rows were removed");
  }
  return verdict_;
}

Verdict verify_text(std::string_view text, const std::optional<Head>& head) {
  ChainCheck check(head);
  check.feed(text);
  return check.finish();
}

}  // namespace zu_gate::audit
