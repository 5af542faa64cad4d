/*
 * Cuts chunks of any size into lines, holding the text that has no line feed yet in `pending_`
 * between calls. feed() either completes a line or fills `pending_` up to `max_line_`, where
 * cut_point() decides how much goes out and how much stays for the next round. With a `max_line_`
 * above zero each cut removes at least one byte, so `pending_` is below the bound again before the
 * room is computed. finish() comes after the last feed().
 */
#include "line_reader.hpp"

namespace zu_wire::name::detail {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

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
  // With E2 82 at the end, `back` is 1 and the lead asks for 3 bytes, so the cut moves back by 2
  // and both wait for the third.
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

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace zu_wire::name::detail
