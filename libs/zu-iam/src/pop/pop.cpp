/*
 * Turns a proof-of-possession message into line-based text, reads that text back under a strict
 * grammar, and compares its fields with what the receiver expects. to_text and parse share one
 * fixed field order, so a change to one needs the same change in the other. parse keeps two
 * failures apart: Unbound when the bytes are not UTF-8 or do not open with the tag line, an error
 * text once the tag has matched but a field is bad. check then compares fields and time only; it
 * verifies no signature and remembers no nonce.
 */
#include "zu_iam/pop/pop.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "zu/domain_tags.hpp"
#include "zu/hex.hpp"
#include "zu/sha.hpp"
#include "zu/text.hpp"

namespace zu_iam::pop {
namespace {

constexpr std::string_view kTag = zu::tags::kProofOfPossession;
// Ceiling in seconds on the max_age a caller may ask for: 3600 still gives 300, while 60 stays 60.
constexpr std::uint64_t kMaxAgeCap = 300;
constexpr std::uint64_t kFutureSkew = 5;

std::string error(std::string_view what) { return std::string(kTag) + ": " + std::string(what); }

// Folds only A to Z, so other bytes must match exactly and the locale plays no part.
bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Returns at least one element, even for empty text, which is why parse may read lines[0]
// unchecked. Empty lines are kept: "a\n" gives "a" and "". The views point into text and must not
// outlive it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// One leading '+' and leading zeros are accepted, so "+7", "007" and "7" all give 7, and to_text
// need not reproduce the bytes that were parsed.
std::optional<std::uint64_t> parse_seconds(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the next line cannot wrap. At out = 1844674407370955161 a
    // digit 5 reaches exactly the maximum and passes; a digit 6 is refused.
    if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

}  // namespace

// Ends without a newline, because parse would count the empty last line as trailing data.
std::string PopMessage::to_text() const {
  std::string out(kTag);
  out += "\naction=" + action;
  out += "\non_node=" + on_node;
  out += "\nrequester=" + requester;
  out += "\ntime=" + std::to_string(time);
  out += "\nnonce=" + nonce;
  out += "\nmethod=" + method;
  out += "\npath=" + path;
  out += "\nbody_sha256=" + body_sha256;
  return out;
}

std::variant<PopMessage, Unbound, std::string> PopMessage::parse(zu::ByteView bytes) {
  std::string_view text = zu::as_text(bytes);
  if (!zu::is_valid_utf8(text)) return Unbound{};
  auto lines = split_lines(text);
  if (lines[0] != kTag) return Unbound{};

  std::size_t next = 1;
  // take_field: the next line must be "<key>=<value>".
  auto take_field = [&](std::string_view key, std::string& value) -> std::optional<std::string> {
    if (next >= lines.size()) return error("missing field " + std::string(key));
    std::string_view line = lines[next++];
    // The size test comes first so that line[key.size()] is in range. "action=" passes with an
    // empty value.
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != '=') {
      return error("expected field " + std::string(key) + ", got " + zu::debug_quote(line));
    }
    // Only the '=' right after the key separates, so a path like "/a?b=c" is kept whole.
    value.assign(line.substr(key.size() + 1));
    return std::nullopt;
  };

  PopMessage m;
  std::string time_text;
  if (auto e = take_field("action", m.action)) return *e;
  if (auto e = take_field("on_node", m.on_node)) return *e;
  if (auto e = take_field("requester", m.requester)) return *e;
  if (auto e = take_field("time", time_text)) return *e;
  auto seconds = parse_seconds(time_text);
  if (!seconds) return error("time is not unix seconds");
  m.time = *seconds;
  if (auto e = take_field("nonce", m.nonce)) return *e;
  if (auto e = take_field("method", m.method)) return *e;
  if (auto e = take_field("path", m.path)) return *e;
  if (auto e = take_field("body_sha256", m.body_sha256)) return *e;
  if (next < lines.size()) return error("trailing data after body_sha256");
  bool hex_nonce = m.nonce.size() == 32 && std::all_of(m.nonce.begin(), m.nonce.end(), zu::is_hex_digit);
  if (!hex_nonce) return error("nonce must be 32 hex characters");
  return m;
}

zu::Expected<void, std::string> PopMessage::check(const PopExpectation& expected) const {
  if (action != expected.action) {
    return zu::unexpected(error("signed for action " + zu::debug_quote(action) + ", presented for " +
                                zu::debug_quote(expected.action)));
  }
  if (!equal_ignore_ascii_case(on_node, expected.on_node)) {
    return zu::unexpected(error("signed for a different target node"));
  }
  if (!equal_ignore_ascii_case(requester, expected.requester)) {
    return zu::unexpected(error("signed for a different requester"));
  }
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping when now is near the maximum. With now = 1000, a time of 1005
  // passes and 1006 is refused.
  std::uint64_t latest = expected.now > kMax - kFutureSkew ? kMax : expected.now + kFutureSkew;
  if (time > latest) return zu::unexpected(error("time is in the future"));
  std::uint64_t limit = std::min(expected.max_age, kMaxAgeCap);
  // A time inside the allowed skew lies ahead of now; the unsigned subtraction would wrap to a
  // huge age, so it counts as 0.
  std::uint64_t age = time > expected.now ? 0 : expected.now - time;
  if (age > limit) return zu::unexpected(error("older than " + std::to_string(limit) + " s"));
  // method, path and body_sha256 are compared only when the caller supplies them. The path must
  // match byte for byte, the other two ignore ASCII case.
  if (expected.method && !equal_ignore_ascii_case(method, *expected.method)) {
    return zu::unexpected(error("signed for a different HTTP method"));
  }
  if (expected.path && path != *expected.path) return zu::unexpected(error("signed for a different path"));
  if (expected.body_sha256 && !equal_ignore_ascii_case(body_sha256, *expected.body_sha256)) {
    return zu::unexpected(error("signed for a different body"));
  }
  return {};
}

std::string sha256_hex(zu::ByteView bytes) { return zu::hex_encode(zu::sha256(bytes)); }

}  // namespace zu_iam::pop
