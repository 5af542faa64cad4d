#pragma once
// Shared pieces of the browser build's tests: a page on a loopback web host
// that serves the frontend and the test modules (tests/web), grants the page
// can carry, and byte helpers.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "headless.hpp"
#include "web_peer.hpp"
#include "zu/bytes.hpp"
#include "zu_cap/capability.hpp"
#include "zu_identity/identity.hpp"
#include "zu_json/json.hpp"

namespace zu_net_web_test {

using zu_json::Value;

std::string spaced(zu::ByteView bytes);     // "AC 02"
std::string plain_hex(zu::ByteView bytes);  // "ac02"
zu::Bytes from_hex(std::string_view text);  // spaces allowed
std::string base64url(zu::ByteView bytes);  // without padding
Value json(std::string_view text);
std::string text_of(const Value& value);  // the string, or "" for any other kind

// "/test/<file>" from tests/web; nullopt for any other target.
std::optional<zu_net_test::WebAnswer> test_file(const std::string& target);

// A key the page signs with and a chain it presents: issued by that key to
// itself for one ability.
struct PageGrant {
  zu::Bytes seed;
  zu_identity::Identity identity;
  zu_cap::Chain chain;
  zu::Bytes chain_bytes;

  // The fragment of a grant link: "g=<seed>.<chain>", with "&w=<door>" when given.
  std::string fragment(const std::string& door = {}) const;
};
PageGrant make_grant(const std::string& ability, std::uint64_t lifetime_s = 3600);

// One headless page on a web host of its own.
class BrowserTest : public ::testing::Test {
 protected:
  // A host for the repository's frontend folder and the test modules, and
  // the page opened on its blank test page.
  void open_blank();

  // Calls `fn` of /test/<module>; a failure fails the test (and answers null).
  Value call(const std::string& module, const std::string& fn, const Value& arg = Value::object(),
             std::chrono::seconds limit = std::chrono::seconds(60));

  zu_net_test::Headless browser;
  std::unique_ptr<zu_net_test::WebPeer> host;
};

}  // namespace zu_net_web_test
