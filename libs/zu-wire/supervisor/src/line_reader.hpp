#pragma once
// Byte streams of a child's output cut into lines, with a bound on what one
// line may hold, and the text forms the supervisor shows.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zu_wire::name::detail {

// Each pipe is read through a buffer of this size.
inline constexpr std::size_t kReadBuffer = 8 * 1024;
// A line longer than this is handed on in pieces, so a child that never
// writes a line feed cannot make the supervisor hold its whole output.
inline constexpr std::size_t kMaxLine = 64 * 1024;

// Cuts a byte stream into lines, each handed on with its line feed. A line
// that reaches `max_line` bytes without one is cut: after the last
// `soft_break` byte in it when there is one, else at `max_line` moved back to
// the start of a UTF-8 sequence; the piece has no line feed.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = kMaxLine, std::optional<char> soft_break = std::nullopt)
      : max_line_(max_line), soft_break_(soft_break) {}

  // Appends `bytes` to the pending text and moves every finished line to `out`.
  void feed(std::string_view bytes, std::vector<std::string>& out);
  // The text after the last line feed at the end of the stream, if any.
  std::optional<std::string> finish();

 private:
  std::size_t cut_point() const;

  std::size_t max_line_;
  std::optional<char> soft_break_;
  std::string pending_;
};

// The words joined with single spaces, no quoting.
std::string join_words(const std::vector<std::string>& words);

}  // namespace zu_wire::name::detail
