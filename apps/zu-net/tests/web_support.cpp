/*
 * Encodes bytes as text, serves the test modules to a headless page, and builds the grants that
 * page can carry. BrowserTest::open_blank starts the host with test_file as its handler, then
 * opens the page; BrowserTest::call then runs one function of a module in that page. make_grant
 * keeps the encoded chain beside the key, so that PageGrant::fragment only has to turn both into
 * base64url. A helper that must return a value records a failure with EXPECT and hands back an
 * empty one, so the test runs on after it.
 */
#include "web_support.hpp"

#include "test_support.hpp"
#include "zu/hex.hpp"
#include "zu/random.hpp"
#include "zu_gate/proof.hpp"

namespace zu_net_web_test {

std::string spaced(zu::ByteView bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    std::string digits = zu::hex_encode(bytes.subspan(i, 1));
    // The cast to unsigned char comes first because std::toupper is undefined for negative values
    // other than EOF.
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out += digits;
  }
  return out;
}

std::string plain_hex(zu::ByteView bytes) { return zu::hex_encode(bytes); }

zu::Bytes from_hex(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact += c;
  }
  auto bytes = zu::hex_decode(compact);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(zu::Bytes{});
}

std::string base64url(zu::ByteView bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out += kDigits[(v >> shift) & 63];
  }
  // One byte left gives two digits and two bytes give three, the missing low bits being zero: FF
  // becomes "_w". A 32-byte seed is ten full groups and two bytes, so 43 digits.
  if (bytes.size() - i == 1) {
    const unsigned v = bytes[i] << 16;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    for (int shift : {18, 12, 6}) out += kDigits[(v >> shift) & 63];
  }
  return out;
}

Value json(std::string_view text) {
  auto value = zu_json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : Value();
}

std::string text_of(const Value& value) { return value.is_string() ? *value.if_string() : std::string(); }

std::optional<zu_net_test::WebAnswer> test_file(const std::string& target) {
  const std::string path = target.substr(0, target.find('?'));
  // Refuses ".." anywhere in the path, even inside a file name. The query is already cut off, so
  // "/test/a.js?x=1" reads a.js.
  if (!path.starts_with("/test/") || path.find("..") != std::string::npos) return std::nullopt;
  const auto file = zu_net_test::source_dir() / "tests/web" / path.substr(6);
  if (!std::filesystem::is_regular_file(file)) return std::nullopt;
  const std::string type = path.ends_with(".html") ? "text/html" : "text/javascript";
  return zu_net_test::WebAnswer{200, zu_net_test::read_text(file), type, {}, false};
}

std::string PageGrant::fragment(const std::string& door) const {
  // The dot is not a base64url digit, so it marks clearly where the seed ends.
  std::string out = "g=" + base64url(seed) + "." + base64url(chain_bytes);
  if (!door.empty()) out += "&w=" + door;
  return out;
}

PageGrant make_grant(const std::string& ability, std::uint64_t lifetime_s) {
  zu::Bytes seed(32);
  EXPECT_TRUE(zu::random_bytes(seed).has_value());
  auto identity = zu_identity::Identity::from_secret_bytes(std::span<const std::uint8_t, 32>(seed.data(), 32));
  auto chain = zu_gate::self_chain(identity, {ability}, lifetime_s);
  EXPECT_TRUE(chain.has_value());
  zu_cap::Chain links = chain.value_or(zu_cap::Chain{});
  // Encode before the return below moves links away.
  zu::Bytes bytes = zu_cap::encode_chain_bytes(links);
  return PageGrant{std::move(seed), identity, std::move(links), std::move(bytes)};
}

void BrowserTest::open_blank() {
  zu_net_test::WebPeerConfig config;
  config.root = zu_net_test::repo_dir() / "frontend";
  config.handler = [](const std::string&, const std::string& target) { return test_file(target); };
  host = std::make_unique<zu_net_test::WebPeer>(std::move(config));
  // ASSERT returns from this function only; the calling test goes on unless it checks for a fatal
  // failure.
  ASSERT_TRUE(browser.ok()) << browser.error();
  auto opened = browser.open(host->base_url() + "/test/blank.html");
  ASSERT_TRUE(opened.has_value()) << opened.error();
}

Value BrowserTest::call(const std::string& module, const std::string& fn, const Value& arg,
                        std::chrono::seconds limit) {
  auto result = browser.call("/test/" + module, fn, arg, limit);
  EXPECT_TRUE(result.has_value()) << fn << ": " << (result ? "" : result.error()) << "\n" << browser.console_text();
  return result ? std::move(*result) : Value();
}

}  // namespace zu_net_web_test
