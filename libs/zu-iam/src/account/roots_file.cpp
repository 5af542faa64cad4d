#include "zu_iam/account/roots_file.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "zu/file_io.hpp"
#include "zu/hex.hpp"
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
  return std::all_of(text.begin(), text.end(), zu::is_hex_digit);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The keys of the file's text and, when a line was passed over although the
// text before its '#' is a key, why: the node may trust that key.
struct Scan {
  std::vector<std::string> keys;
  std::optional<std::string> passed_over;
};

Scan scan(std::string_view text) {
  // The next save would drop a first key a byte-order mark hid.
  text = zu::without_byte_order_mark(text);
  Scan out;
  for (std::size_t number = 1; !text.empty(); ++number) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view key = zu::trim_unicode(line.substr(0, line.find('#')));
    if (!is_hex64(key)) continue;
    if (!zu::is_one_line(line)) {
      if (!out.passed_over) {
        out.passed_over = "line " + std::to_string(number) + " holds the key " + ascii_lower(key) +
                          " beside a control character or line separator, which this program does not write";
      }
      continue;
    }
    out.keys.push_back(ascii_lower(key));
  }
  return out;
}

// The file's bytes (valid UTF-8), or nothing when no file is there.
zu::Expected<std::optional<zu::Bytes>, zu::Error> file_bytes(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kFileName;
  auto bytes = zu::read_file(path, kMaxFileBytes);
  if (!bytes) {
    if (bytes.error().os_code() != ENOENT) return zu::unexpected(std::move(bytes).error());
    // A link to nothing opens as a missing file does, yet it is there: its
    // target may list keys, and a rewrite would replace the link.
    if (zu::name_is_there(path)) return zu::unexpected(zu::Error("a link to a missing file"));
    return std::optional<zu::Bytes>();
  }
  if (!zu::is_valid_utf8(zu::as_text(*bytes))) return zu::unexpected(zu::Error("not valid UTF-8"));
  return std::optional<zu::Bytes>(std::move(*bytes));
}

}  // namespace

std::vector<std::string> read(const std::filesystem::path& folder) {
  auto text = file_bytes(folder);
  if (!text || !*text) return {};
  return scan(zu::as_text(**text)).keys;
}

zu::Expected<std::vector<std::string>, zu::Error> read_checked(const std::filesystem::path& folder) {
  auto text = file_bytes(folder);
  if (!text) return zu::unexpected(std::move(text).error());
  if (!*text) return std::vector<std::string>();
  Scan found = scan(zu::as_text(**text));
  if (found.passed_over) return zu::unexpected(zu::Error(std::move(*found.passed_over)));
  return std::move(found.keys);
}

std::string render(const std::vector<Root>& roots) {
  std::string text(kHeader);
  for (const auto& root : roots) {
    if (!is_hex64(root.key)) continue;
    text += ascii_lower(root.key);
    std::string_view label = root.label ? zu::trim_unicode(*root.label) : std::string_view();
    if (!label.empty()) {
      text += "  # ";
      text += zu::escape_label(label);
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
