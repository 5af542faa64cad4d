#pragma once
// The error of every wire operation, and the server-side pieces that need no
// transport: the caller's rights and session numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "zu_wire/find_records.hpp"
#include "zu_wire/hello.hpp"

namespace zu_wire::proto {

struct WireError {
  struct Timeout {
    bool operator==(const Timeout&) const = default;
  };
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  struct Io {
    std::string text;  // the operating system's message
    bool operator==(const Io&) const = default;
  };
  struct Refused {
    codec::Refusal refusal;
    bool operator==(const Refused&) const = default;
  };
  struct Decode {
    std::string text;
    bool operator==(const Decode&) const = default;
  };
  struct Unreachable {
    find::Unreachable record;
    bool operator==(const Unreachable&) const = default;
  };

  std::variant<Timeout, Closed, Io, Refused, Decode, Unreachable> value;

  // Timeout, Closed, Io("..."), Refused(<refusal>), Decode("..."), Unreachable(<record>).
  std::string debug() const;
  // The record's own text for Unreachable, the Debug form otherwise.
  std::string display() const;
  bool operator==(const WireError&) const = default;
};

// WireError::Io with the error's text ("Connection refused (os error 111)").
WireError io(const std::error_code& error);

// What a server knows of the caller of one connection.
struct Caller {
  // In the order the server gathered them:
  //   "*"                        every right (has only)
  //   "ability:<a>"              ability a; "ability:*" every ability
  //   "ability:<prefix:>*"       every ability longer than and starting with prefix:
  //   "caveat:path_prefix=<p>"   limited to paths under p
  std::vector<std::string> rights;

  bool has(std::string_view right) const;
  bool grants(std::string_view ability) const;
  // The first path_prefix caveat's value (possibly empty), if any.
  std::optional<std::string_view> path_prefix() const;
};

// A new session number for an accepting hello answer: never 0, distinct per
// call. SipHash-1-3 of a process-wide counter and the wall-clock nanoseconds,
// keyed per thread from the system's random source.
std::uint64_t session_key();

}  // namespace zu_wire::proto
