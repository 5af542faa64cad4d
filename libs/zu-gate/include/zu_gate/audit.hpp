#pragma once
// The call audit log: an append-only, hash-chained record of the calls a
// service served, one compact JSON row per line.
//
//   {"seq":1,"at_ms":...,"node":"...","kind":"call","api":"...","op":"...",
//    "right":"...","caller":"...","grant":"...","target":"","ok":true,
//    "detail":"...","us":12,"prev":"000...000","hash":"9f2c..."}
//
// hash = lower-case hex SHA-256 of  prev, "\n", the row's JSON without "hash".
// The first row of a chain has seq 1 and prev of 64 "0"; every later row has
// the seq after its predecessor's and prev equal to its hash.
//
// Files: the live file (ZU_AUDIT_FILE, else <data dir>/audit/calls.jsonl).
// Once it has reached the size limit (ZU_AUDIT_MAX_BYTES, default 64 MiB) the
// next append seals it: it becomes "<stem>.<last seq, 12+ digits>.jsonl"
// beside it and the chain goes on in a new live file. The whole chain is the
// segments in ascending order, then the live file.
//
// Appenders in any number of processes are serialised by an exclusive flock
// on the live file; one that waits for it more than 10 s fails instead of
// hanging. A seal links the full file to its segment name, writes
// the next row into a fresh file and renames that over the live path, so the
// path always names a file whose last row continues the chain; an appender
// that locked a file which meanwhile became a segment notices and reopens.
// verify_chain holds the live file shared while it reads it.
// A seal cut short after the link is finished by the next append, and
// temporary files of seals cut short are removed by the next seal.
//
// A last line that is not a row: when the file ends inside it (a crash in
// the middle of an append; no caller was told that row was written) and the
// line before is a row or there is none, those bytes are cut off and the
// chain goes on from that row. Any other last line that is not a row stops
// every append with an error until a person has looked at it: a new chain
// after it would leave the rows before it unverifiable.
//
// The log's files are 0600 in folders made 0700: rows name callers and
// grants.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_json/form.hpp"

namespace zu_gate::audit {

inline constexpr std::uint64_t kDefaultMaxBytes = 64ull * 1024 * 1024;
// A row's line may not be longer: the last row must stay findable.
inline constexpr std::size_t kMaxRowLine = 16 * 1024 * 1024;
// The tail searched for the last row grows from 4 KiB by 4x up to this.
inline constexpr std::size_t kMaxTailWindow = 64 * 1024 * 1024;
// read_chain's default limit on the whole chain's text; verify_chain checks
// longer chains in bounded memory.
inline constexpr std::size_t kDefaultMaxChain = 1024 * 1024 * 1024;
// call_row keeps this many characters of the detail.
inline constexpr std::size_t kMaxDetailChars = 300;

struct Row {
  std::uint64_t seq = 0;
  std::uint64_t at_ms = 0;
  std::string node;
  std::string kind;
  std::string api;
  std::string op;
  std::string right;
  std::string caller;
  std::string grant;
  std::string target;
  bool ok = false;
  std::string detail;
  std::uint64_t us = 0;
  std::string prev;
  std::string hash;  // left out of the JSON when empty

  // Lower-case hex SHA-256 of prev, a line feed and the JSON form with the
  // hash left out.
  std::string digest() const;

  bool operator==(const Row&) const = default;
};

constexpr auto json_form(zu_json::Tag<Row>) {
  return zu_json::record<Row>(
      "Row", zu_json::field("seq", &Row::seq), zu_json::field("at_ms", &Row::at_ms), zu_json::field("node", &Row::node),
      zu_json::field("kind", &Row::kind), zu_json::field("api", &Row::api), zu_json::field("op", &Row::op),
      zu_json::field("right", &Row::right), zu_json::field("caller", &Row::caller),
      zu_json::field("grant", &Row::grant), zu_json::field("target", &Row::target), zu_json::field("ok", &Row::ok),
      zu_json::field("detail", &Row::detail), zu_json::field("us", &Row::us), zu_json::field("prev", &Row::prev),
      zu_json::field("hash", &Row::hash).with_default().omit_if_empty());
}

// The compact JSON form (no line feed).
std::string to_json(const Row& row);
// One row from its JSON object (any key order, unknown keys ignored) or
// array form (hash may be left out); the reader's message on failure.
zu::Expected<Row, std::string> row_from_json(std::string_view text);

// 64 "0": the prev of a chain's first row.
const std::string& zero_hash();

// The facts of one served call.
struct CallFacts {
  std::string caller;
  std::string grant;
  std::string api;
  std::string op;
  std::string right;
  bool ok = false;
  std::string detail;  // cut to its first 300 characters
  std::uint64_t elapsed_us = 0;
};

// A "call" row stamped now, with this machine's name from /etc/hostname;
// seq, target, prev and hash are left for append.
Row call_row(CallFacts facts);

// The live file: ZU_AUDIT_FILE when present (used as it is), else the data
// directory's audit/calls.jsonl.
std::filesystem::path path();

// ZU_AUDIT_MAX_BYTES as an optional "+" and decimal digits, else 64 MiB.
std::uint64_t max_bytes();

// Buffered: the row is in the file (seen by every reader) when append
// returns. Synced: it is also on the disk (fdatasync; the folder is synced
// too when the file is new or a seal renamed it).
enum class Durability { Buffered, Synced };

// Appends `row` to the chain at path(); the seq written.
zu::Expected<std::uint64_t, zu::Error> append(Row row, Durability durability = Durability::Buffered);
// Appends `row` to the chain whose live file is `live`, sealing the live
// file first when it has reached max_bytes(). Fills seq, prev and hash. On
// any failure the live file is left as it was.
zu::Expected<std::uint64_t, zu::Error> append_at(const std::filesystem::path& live, Row row,
                                                 Durability durability = Durability::Buffered);

// Fills the chain fields from `last` (a first row without one) and writes
// the row's line to `fd` in one write; a failed write is cut off again. The
// caller holds the log's lock.
zu::Expected<std::uint64_t, zu::Error> write_row(int fd, Row row, const std::optional<Row>& last,
                                                 Durability durability = Durability::Buffered);

// The stem sealed names use: the live file's name without its last
// extension, "calls" when there is none usable.
std::string stem_of(const std::filesystem::path& live);
// <live's directory>/<stem>.<n, at least 12 digits>.jsonl
std::filesystem::path sealed_path(const std::filesystem::path& live, std::uint64_t n);
// The sealed segments beside `live`, ascending; empty when the directory
// cannot be listed. A bare file name lists the working directory.
std::vector<std::filesystem::path> segments(const std::filesystem::path& live);

// The text of every segment, then of the live file (missing counts as
// empty). Fails on an unreadable or non-UTF-8 file, and when the whole text
// would exceed `max_bytes`. To check a chain, verify_chain needs no more
// memory than one row.
zu::Expected<std::string, zu::Error> read_chain(const std::filesystem::path& live,
                                                std::size_t max_bytes = kDefaultMaxChain);

// A (seq, hash) the caller trusts from elsewhere: the check then also finds
// rows cut off after it.
struct Head {
  std::uint64_t seq = 0;
  std::string hash;
};

struct Verdict {
  std::optional<std::uint64_t> broken_at;  // absent when no problem was found
  std::string problem;                     // empty when no problem was found
  std::string last_hash;                   // of the last row that passed; 64 "0" when none
  std::uint64_t rows = 0;
  std::uint64_t last_seq = 0;

  bool ok() const { return !broken_at; }
};

// Checks a chain's text in one pass, stopping at the first problem. Never
// fails: problems are part of the verdict.
Verdict verify_text(std::string_view text, const std::optional<Head>& head = std::nullopt);

// verify_text over the chain of `live` (its segments, then the live file),
// read a piece at a time: memory for one row, whatever the chain's length.
// The live file is read under a shared lock, so rows being appended meanwhile
// are never seen half written. Fails only when a file cannot be read. Bytes
// that are not UTF-8 are reported as a line that is not a row, and a line
// longer than kMaxRowLine as "line {} is not a row: longer than {} bytes".
zu::Expected<Verdict, zu::Error> verify_chain(const std::filesystem::path& live,
                                              const std::optional<Head>& head = std::nullopt);

// The check behind verify_text, fed the chain's text in pieces split
// anywhere: the verdict is the one verify_text gives for the joined text.
class ChainCheck {
 public:
  explicit ChainCheck(std::optional<Head> head = std::nullopt,
                      std::size_t max_line = std::numeric_limits<std::size_t>::max());
  // Checks the complete lines in `text`, keeping a line cut at its end for
  // the next piece. False once a problem has been found: the rest need not
  // be read.
  bool feed(std::string_view text);
  // Checks the last line, if any, and gives the verdict.
  Verdict finish();

 private:
  void line(std::string_view text);
  void too_long();
  void stop(std::uint64_t at, std::string problem);

  std::optional<Head> head_;
  std::size_t max_line_;
  std::string carry_;  // a line cut at the end of the last piece
  bool carry_too_long_ = false;
  bool head_seen_;
  std::uint64_t line_no_ = 0;
  Verdict verdict_;
};

}  // namespace zu_gate::audit
