/*
 * Walks the text line by line and carries the last accepted seq and hash along in the Verdict,
 * starting from 0 and the zero hash. Each row is tested for its number, link, digest and signed
 * head, in that order, and counted only after them, so a failed Verdict still tells how far the
 * chain held.
 */
#pragma once
// The chain check done the plain way, every line read as JSON and hashed
// over the row written again: what verify_text must agree with, whichever
// way it hashes a line. Shared by the tests and the fuzz target.

#include <string>
#include <string_view>

#include "zu/text.hpp"
#include "zu_gate/audit.hpp"

namespace zu_gate::audit::reference {

inline Verdict verify(std::string_view text, const std::optional<Head>& head = std::nullopt) {
  Verdict v;
  v.last_hash = zero_hash();
  // Without a head there is nothing to wait for.
  bool head_seen = !head;
  std::uint64_t line_no = 0;
  const auto broken = [&v](std::uint64_t at, std::string problem) {
    v.broken_at = at;
    v.problem = std::move(problem);
    return v;
  };
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool fed = end != std::string_view::npos;
    if (!fed) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A carriage return is dropped only before a line feed, not at the end of an unfinished last
    // line.
    if (fed && line.ends_with('\r')) line.remove_suffix(1);
    start = fed ? end + 1 : end;

    ++line_no;
    if (zu::trim_unicode(line).empty()) continue;
    auto row = row_from_json(line);
    if (!row) return broken(line_no, "line " + std::to_string(line_no) + " is not a row: " + row.error());
    // At the highest seq, adding 1 would wrap to 0 and let a row of seq 0 pass, so that case is
    // refused first.
    if (v.last_seq == ~std::uint64_t{0} || row->seq != v.last_seq + 1) {
      const std::string next =
          v.last_seq == ~std::uint64_t{0} ? "18446744073709551616" : std::to_string(v.last_seq + 1);
      return broken(row->seq, "seq " + std::to_string(row->seq) + " where " + next + " was next");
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
    v.last_hash = row->hash;
  }
  if (!head_seen) {
    return broken(v.last_seq + 1, "the signed head is seq " + std::to_string(head->seq) + " but the file ends at seq " +
                                      std::to_string(v.last_seq) + ": rows were removed");
  }
  return v;
}

// Compares the problem text as well, so both checks must word a fault alike.
inline bool same(const Verdict& a, const Verdict& b) {
  return a.broken_at == b.broken_at && a.problem == b.problem && a.last_hash == b.last_hash && a.rows == b.rows &&
         a.last_seq == b.last_seq;
}

}  // namespace zu_gate::audit::reference
