/*
 * Reads and writes URL text: form-encoded pairs, https endpoints with a query added, and request
 * targets split into path and query. Decoding resolves plus signs and percent escapes first and
 * repairs UTF-8 afterwards, because a character may be spread over several escapes.
 */
#include "zu_iam/attest/url.hpp"

#include <unicode/utf8.h>

namespace zu_iam::attest {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works on bytes, so "a b&é" in UTF-8 becomes "a+b%26%C3%A9". The unsigned cast keeps bytes from
// 0x80 up from giving a negative index into kHex.
void encode_into(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past what it read and sets c negative for an ill-formed sequence, which
    // becomes one U+FFFD.
    U8_NEXT(bytes.data(), i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

namespace {

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return lossy_utf8(out);
}

}  // namespace

std::string form_urlencode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least "=", so an empty out means the first pair.
    if (!out.empty()) out += '&';
    encode_into(out, name);
    out += '=';
    encode_into(out, value);
  }
  return out;
}

// Order and duplicates are kept, and a piece splits at its first "=": "a=1&&b&c=x=y" gives (a, 1),
// (b, empty) and (c, x=y).
FormPairs parse_form(std::string_view query) {
  FormPairs out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    out.emplace_back(form_decode(piece.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
  }
  return out;
}

zu::Expected<HttpsUrl, std::string> parse_https_url(std::string_view url) {
  if (zu_http::scheme_is_secure(url) != true) return zu::unexpected(std::string("only https:// addresses are accepted"));
  return zu_http::parse_url(url);
}

zu::Expected<std::string, std::string> with_query(std::string_view endpoint, const FormPairs& pairs) {
  if (auto parsed = parse_https_url(endpoint); !parsed) return zu::unexpected(std::move(parsed).error());
  std::string out(endpoint.substr(0, endpoint.find('#')));
  const std::size_t question = out.find('?');
  // "/p" gets "?", "/p?x=1" gets "&", and "/p?" or "/p?x=1&" need no separator. The fragment was
  // cut off before, as a query after "#" would belong to it.
  if (question == std::string::npos) {
    out += '?';
  } else if (question + 1 < out.size() && out.back() != '&') {
    out += '&';
  }
  out += form_urlencode(pairs);
  return out;
}

// "/cb" leaves the query unset, while "/cb?" gives an empty one.
std::optional<RequestTarget> parse_request_target(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  const std::size_t question = target.find('?');
  RequestTarget out;
  out.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) out.query = std::string(target.substr(question + 1));
  return out;
}

}  // namespace zu_iam::attest
