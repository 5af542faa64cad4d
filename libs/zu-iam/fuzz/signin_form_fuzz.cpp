// What the sign-in reads from outside: the browser's redirect target and its
// query, and the token endpoint's JSON answer. Whatever the bytes, the pairs
// are UTF-8 text, and what form_urlencode writes of them reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zu/bytes.hpp"
#include "zu/utf8.hpp"
#include "zu_iam/attest/id_token.hpp"
#include "zu_iam/attest/url.hpp"

namespace {

using zu_iam::attest::FormPairs;

void check_pairs(const FormPairs& pairs) {
  for (const auto& [name, value] : pairs) {
    if (!zu::is_valid_utf8(name) || !zu::is_valid_utf8(value)) __builtin_trap();
  }
  if (zu_iam::attest::parse_form(zu_iam::attest::form_urlencode(pairs)) != pairs) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zu::as_text(zu::ByteView(data, size));

  const std::string lossy = zu_iam::attest::lossy_utf8(text);
  if (!zu::is_valid_utf8(lossy) || zu_iam::attest::lossy_utf8(lossy) != lossy) __builtin_trap();
  if (zu::is_valid_utf8(text) && lossy != text) __builtin_trap();

  check_pairs(zu_iam::attest::parse_form(text));
  if (auto target = zu_iam::attest::parse_request_target(text)) {
    if (text.empty() || text.front() != '/') __builtin_trap();
    if (target->path.find_first_of("?#") != std::string::npos || target->query.find('#') != std::string::npos) {
      __builtin_trap();
    }
    check_pairs(zu_iam::attest::parse_form(target->query));
  }

  (void)zu_iam::attest::TokenResponse::from_json(text);
  return 0;
}
