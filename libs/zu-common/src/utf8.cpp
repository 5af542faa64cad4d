/*
 * Checks, repairs, decodes and encodes UTF-8. Validation and repair classify each sequence through
 * utf8_step, while decode_utf8_at skips such checks and expects valid text. Utf8ChunkDecoder
 * repairs a stream: feed holds back a character cut off at a chunk's end until the next call, so
 * finish must follow the last chunk to account for one that never completed.
 */
#include "zu/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace zu {

bool is_valid_utf8(std::string_view bytes) { return !first_utf8_fault(bytes); }

std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) {
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  const char* p = begin;
  while (p != end) {
    // Eight ASCII bytes at a time: most text is mostly ASCII.
    if (end - p >= 8) {
      std::uint64_t word = 0;
      // Copied rather than cast, as p may not be aligned for a 64-bit read.
      std::memcpy(&word, p, sizeof word);
      // Tests the top bit of all eight bytes at once; the order of bytes in the word does not
      // matter.
      if ((word & 0x8080808080808080) == 0) {
        p += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const Utf8Step step = utf8_step(p, end);
    const auto at = static_cast<std::size_t>(p - begin);
    switch (step.kind) {
      case Utf8Step::Kind::Valid:
        p += step.length;
        break;
      case Utf8Step::Kind::Invalid:
        return Utf8Fault{at, step.length};
      case Utf8Step::Kind::Truncated:
        // No length marks input that ends inside a character, which more bytes might still
        // complete.
        return Utf8Fault{at, std::nullopt};
    }
  }
  return std::nullopt;
}

void append_lossy_utf8(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Step step = utf8_step(bytes, i);
    if (step.kind == Utf8Step::Kind::Valid) {
      out.append(bytes.substr(i, step.length));
    } else {
      out.append(kReplacementCharacter);
    }
    i += step.length;
  }
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_lossy_utf8(out, bytes);
  return out;
}

// Unlike lossy_utf8, moves on by a single byte after a fault, so E2 82 followed by 'A' gives two
// replacement characters and then 'A'.
std::string lossy_utf8_per_byte(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Step step = utf8_step(bytes, i);
    if (step.kind == Utf8Step::Kind::Valid) {
      out.append(bytes.substr(i, step.length));
      i += step.length;
    } else {
      out.append(kReplacementCharacter);
      ++i;
    }
  }
  return out;
}

void Utf8ChunkDecoder::feed(std::string_view chunk, std::string& out) {
  std::string joined;
  if (!pending_.empty()) {
    // chunk becomes a view into joined, which therefore has to outlive the loop.
    joined = std::move(pending_);
    joined.append(chunk);
    chunk = joined;
  }
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  pending_.clear();
  std::size_t i = 0;
  while (i < chunk.size()) {
    if (static_cast<unsigned char>(chunk[i]) < 0x80) {
      // Copy the whole ASCII run at once: the common case.
      std::size_t j = i + 1;
      while (j < chunk.size() && static_cast<unsigned char>(chunk[j]) < 0x80) ++j;
      out.append(chunk.substr(i, j - i));
      i = j;
      continue;
    }
    const Utf8Step step = utf8_step(chunk, i);
    switch (step.kind) {
      case Utf8Step::Kind::Valid:
        out.append(chunk.substr(i, step.length));
        break;
      case Utf8Step::Kind::Invalid:
        out.append(kReplacementCharacter);
        break;
      case Utf8Step::Kind::Truncated:
        // Nothing is output for these bytes yet: E2 82 waits here, and a next chunk starting with
        // AC completes the character.
        pending_.assign(chunk.substr(i));
        return;
    }
    i += step.length;
  }
}

void Utf8ChunkDecoder::finish(std::string& out) {
  if (pending_.empty()) return;
  pending_.clear();
  // One replacement stands for the whole unfinished sequence, however many bytes it had.
  out.append(kReplacementCharacter);
}

// Needs i below the text's size and at the start of a character. Returns the bytes used, so
// callers can step by it.
std::size_t decode_utf8_at(std::string_view text, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  const std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  // The mask keeps the lead byte's payload bits. For E2 82 AC the length is 3 and the mask 0x0F,
  // so c goes from 0x2 to 0x82 to 0x20AC.
  char32_t c = b0 & (0x7F >> length);
  std::size_t k = 1;
  for (; k < length && i + k < text.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  out = c;
  return k;
}

// Does not check c, so the caller must pass a valid code point. U+00E9 takes the two-byte branch
// and gives C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // Stops at U+200A, so the zero-width space U+200B does not count as white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace zu
