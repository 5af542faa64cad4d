#include "zu_iam/account/roots_file.hpp"

#include <cstdio>

#include "zu/file_io.hpp"
#include "zu/text.hpp"
#include "zu/utf8.hpp"
#include "zu_iam/wallet/atomic_write.hpp"

namespace zu_iam::roots_file {
namespace {

// The root set holds at most 1024 keys; this leaves ample room for labels
// while keeping a stray huge file from being read into memory.
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A label as one comment: valid UTF-8 (the reader refuses a file that is
// not), with line breaks and other control characters written as escapes, so
// no label can start a line of its own and add a key.
std::string comment_text(std::string_view label) {
  const std::string text = zu::lossy_utf8(label);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t n = zu::decode_utf8_at(text, i, c);
    const bool control = c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
    if (!control) {
      out.append(text, i, n);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%X}", static_cast<unsigned>(c));
      out += buf;
    }
    i += n;
  }
  return out;
}

}  // namespace

std::vector<std::string> read(const std::filesystem::path& folder) {
  auto bytes = zu::read_file(folder / kFileName, kMaxFileBytes);
  if (!bytes) return {};
  std::string_view text = zu::as_text(*bytes);
  if (!zu::is_valid_utf8(text)) return {};

  std::vector<std::string> keys;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = zu::trim_unicode(line);
    if (is_hex64(line)) keys.push_back(ascii_lower(line));
  }
  return keys;
}

std::string render(const std::vector<Root>& roots) {
  std::string text(kHeader);
  for (const auto& root : roots) {
    if (!is_hex64(root.key)) continue;
    text += ascii_lower(root.key);
    std::string_view label = root.label ? zu::trim_unicode(*root.label) : std::string_view();
    if (!label.empty()) {
      text += "  # ";
      text += comment_text(label);
    }
    text += '\n';
  }
  return text;
}

zu::Expected<void, zu::Error> write(const std::filesystem::path& folder, const std::vector<Root>& roots) {
  const std::string text = render(roots);
  return wallet::write_atomic(folder / kFileName, zu::as_bytes(text));
}

}  // namespace zu_iam::roots_file
