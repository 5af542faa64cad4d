// Feeds the input to the supervisor's readers of manifest and environment
// text and to its cutting of a child's output into lines. Each must end
// without fault and keep its documented shape.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "line_reader.hpp"
#include "zu/text.hpp"
#include "zu_wire/supervisor/manifest_checks.hpp"
#include "zu_wire/supervisor/restart.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_env_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Pieces put back together give the input; none is longer than the bound,
// and only a piece's last byte may be a line feed.
void check_lines(std::string_view bytes, std::size_t max_line, std::optional<char> soft_break) {
  zu_wire::name::detail::LineSplitter splitter(max_line, soft_break);
  std::vector<std::string> pieces;
  // Fed in uneven chunks, as pipes deliver them.
  std::size_t at = 0;
  for (std::size_t step = 1; at < bytes.size(); step = step * 2 + 1) {
    splitter.feed(bytes.substr(at, step), pieces);
    at += std::min(step, bytes.size() - at);
  }
  if (auto rest = splitter.finish()) pieces.push_back(std::move(*rest));
  std::string joined;
  for (const auto& piece : pieces) {
    check(!piece.empty());
    const std::size_t content = piece.ends_with('\n') ? piece.size() - 1 : piece.size();
    check(content <= max_line);
    check(piece.find('\n') == std::string::npos || piece.find('\n') == piece.size() - 1);
    joined += piece;
  }
  check(joined == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string lossy = zu::lossy_utf8(bytes);
  check(zu::is_valid_utf8(lossy));
  if (zu::is_valid_utf8(bytes)) check(lossy == bytes);

  check_lines(bytes, 7, std::nullopt);
  check_lines(bytes, 16, '\r');

  if (!zu::is_valid_utf8(bytes)) return 0;
  for (const auto& [name, value] : zu_wire::name::parse_cell_env(bytes)) {
    check(is_env_name(name));
    check(value.find('\n') == std::string::npos);
  }
  if (const auto pair = zu_wire::name::restart_backoff_in(bytes)) {
    check(pair->first > 0 && pair->second >= pair->first);
    const auto wait = zu_wire::name::restart_wait(pair->first, pair->second, 40);
    check(wait >= pair->first && wait <= pair->second);
    check(wait == zu_wire::name::restart_wait(pair->first, pair->second, 30));
  }
  if (const auto starter = zu_wire::name::launched_by_in(bytes)) {
    check(!starter->empty() && *starter != "door");
  }
  (void)zu_wire::name::unmet_in(bytes, std::nullopt);
  return 0;
}
