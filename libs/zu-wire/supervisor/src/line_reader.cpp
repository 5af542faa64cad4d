#include "line_reader.hpp"

namespace zu_wire::name::detail {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at text[i], or 0 when the bytes
// there are not one; `invalid_len` then says how many bytes make up the
// maximal invalid subpart.
std::size_t valid_sequence(std::string_view text, std::size_t i, std::size_t& invalid_len) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  invalid_len = 1;
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= text.size()) return 0;
    const auto b = static_cast<unsigned char>(text[i + k]);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : is_continuation(b);
    if (!ok) return 0;
    invalid_len = k + 1;
  }
  return len;
}

}  // namespace

void LineSplitter::feed(std::string_view bytes, std::vector<std::string>& out) {
  while (!bytes.empty()) {
    const auto lf = bytes.find('\n');
    const std::size_t content = lf == std::string_view::npos ? bytes.size() : lf;
    const std::size_t room = max_line_ - pending_.size();
    if (lf != std::string_view::npos && content <= room) {
      pending_.append(bytes.substr(0, lf + 1));
      out.push_back(std::move(pending_));
      pending_.clear();
      bytes.remove_prefix(lf + 1);
      continue;
    }
    const std::size_t part = content < room ? content : room;
    pending_.append(bytes.substr(0, part));
    bytes.remove_prefix(part);
    if (pending_.size() >= max_line_) {
      const std::size_t cut = cut_point();
      out.push_back(pending_.substr(0, cut));
      pending_.erase(0, cut);
    }
  }
}

std::size_t LineSplitter::cut_point() const {
  if (soft_break_) {
    const auto at = pending_.rfind(*soft_break_);
    if (at != std::string::npos && at + 1 < pending_.size()) return at + 1;
  }
  std::size_t cut = pending_.size();
  // Back to the start of the sequence the cut falls into, unless the bytes
  // there are no sequence anyway.
  std::size_t back = 0;
  while (back < 3 && cut - back > 0 && is_continuation(static_cast<unsigned char>(pending_[cut - back - 1]))) ++back;
  if (back < 3 && cut - back > 1) {
    const auto lead = static_cast<unsigned char>(pending_[cut - back - 1]);
    const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (len > back + 1) cut -= back + 1;
  }
  return cut;
}

std::optional<std::string> LineSplitter::finish() {
  if (pending_.empty()) return std::nullopt;
  std::string rest = std::move(pending_);
  pending_.clear();
  return rest;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t invalid_len = 1;
    const std::size_t len = valid_sequence(bytes, i, invalid_len);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += invalid_len;
    }
  }
  return out;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace zu_wire::name::detail
