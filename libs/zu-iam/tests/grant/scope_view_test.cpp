/*
 * Pins the JSON forms of a ScopeView: compact and indented text keep the order of the view's
 * fields, while the value form sorts its keys. The views are filled in by hand, so no keys or
 * signatures are involved, and the expected strings change whenever a field is renamed, added or
 * moved.
 */
#include "zu_iam/grant/scope_view.hpp"

#include <gtest/gtest.h>

#include "zu_json/json.hpp"

namespace zu_iam::grant {
namespace {

// The links run from a to b to c. The top-level fields repeat the first link's issuer and the last
// link's audience, abilities and resource.
ScopeView two_link_view() {
  ScopeView v;
  v.root_issuer = std::string(64, 'a');
  v.audience = std::string(64, 'c');
  v.depth = 2;
  v.abilities = {"exec"};
  v.resource = "all-of:a,b";
  v.not_after = 0;
  v.links = {{std::string(64, 'a'), std::string(64, 'b'), {"exec", "sync"}, "*", 1, 10},
             {std::string(64, 'b'), std::string(64, 'c'), {"exec"}, "all-of:a,b", 2, 0}};
  return v;
}

TEST(IamScopeViewJson, CompactKeepsTheViewOrder) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  EXPECT_EQ(two_link_view().to_json(),
            R"({"root_issuer":")" + a + R"(","audience":")" + c +
                R"(","depth":2,"abilities":["exec"],"resource":"all-of:a,b","not_after":0,"links":[{"issuer":")" + a +
                R"(","audience":")" + b + R"(","abilities":["exec","sync"],"resource":"*","nonce":1,"not_after":10},)" +
                R"({"issuer":")" + b + R"(","audience":")" + c +
                R"(","abilities":["exec"],"resource":"all-of:a,b","nonce":2,"not_after":0}]})");
}

TEST(IamScopeViewJson, PrettyHasTwoSpacesPerLevel) {
  ScopeView v;
  v.root_issuer = "r";
  v.audience = "a";
  v.depth = 1;
  v.resource = "*";
  v.links = {{"r", "a", {}, "*", 0, 0}};
  // An empty list stays on one line as [], and the text ends at the last brace without a newline.
  EXPECT_EQ(v.to_json_pretty(),
            "{\n  \"root_issuer\": \"r\",\n  \"audience\": \"a\",\n  \"depth\": 1,\n  \"abilities\": [],\n"
            "  \"resource\": \"*\",\n  \"not_after\": 0,\n  \"links\": [\n    {\n      \"issuer\": \"r\",\n"
            "      \"audience\": \"a\",\n      \"abilities\": [],\n      \"resource\": \"*\",\n      \"nonce\": 0,\n"
            "      \"not_after\": 0\n    }\n  ]\n}");
}

TEST(IamScopeViewJson, ValueFormSortsKeys) {
  const std::string text = zu_json::to_compact(scope_value(two_link_view()));
  // rfind with position 0 can only match at the very start, so this is a prefix test.
  EXPECT_EQ(text.rfind(R"({"abilities":["exec"],"audience":")", 0), 0u) << text;
  EXPECT_NE(text.find(R"("links":[{"abilities":["exec","sync"],"audience":")"), std::string::npos);
  EXPECT_NE(text.find(R"(","nonce":1,"not_after":10,"resource":"*"})"), std::string::npos);
  // root_issuer sorts last among the top-level keys, so the closing brace follows its value
  // directly.
  EXPECT_NE(text.find(R"("not_after":0,"resource":"all-of:a,b","root_issuer":")" + std::string(64, 'a') + "\"}"),
            std::string::npos);
}

}  // namespace
}  // namespace zu_iam::grant
