/*
 * Checks the JSON forms of the control service's records: requests read from text, the saved
 * namespace list, the replies a host builds, and how a client reads them. Requests go through the
 * parser and, for the accepted ones, back out through the writer and in again. Replies and the
 * saved list are compared as whole strings, so a change of key order, spacing or wording fails
 * here. Nothing touches a mesh or disk.
 */
#include "zu_iam/kvhost/ctl_records.hpp"

#include <gtest/gtest.h>

#include "zu_json/json.hpp"

namespace zu_iam::kvhost {
namespace {

zu::ByteView bytes(std::string_view text) { return zu::as_bytes(text); }

TEST(IamKvHostRecords, ControlRequests) {
  struct Case {
    std::string_view text;
    CtlReq expected;
  };
  // A request is an object tagged by "op", in any key order and with unknown fields ignored, or an
  // array led by the tag. Left-out caps become "", so ["host","vault"] equals Host{"vault", ""}.
  const Case cases[] = {
      {R"({"op":"status","ns":"x"})", CtlReq::Status{}},
      {R"({"op":"describe","anything":[1,{}]})", CtlReq::Describe{}},
      {R"({"op":"host","ns":"vault"})", CtlReq::Host{"vault", ""}},
      {R"({"caps":"t","ns":"vault","op":"host"})", CtlReq::Host{"vault", "t"}},
      {R"(["host","vault"])", CtlReq::Host{"vault", ""}},
      {R"(["status"])", CtlReq::Status{}},
  };
  for (const auto& c : cases) {
    auto r = CtlReq::from_json(bytes(c.text));
    ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  for (const auto& c : cases) {
    // The compact text is a temporary that lives until the end of this statement, so the byte view
    // stays valid while from_json reads it.
    auto back = CtlReq::from_json(bytes(zu_json::to_compact(zu_json::to_value(c.expected))));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.expected);
  }
  struct Bad {
    std::string_view text;
    std::string_view message;
  };
  // Array lengths are counted after the tag: ["host"] reports 0 and ["status","x"] reports 1. Caps
  // may be absent, but an explicit null is refused.
  const Bad bads[] = {
      {R"({"op":"host"})", "missing field `ns`"},
      {R"(["host"])", "invalid length 0, expected struct variant CtlReq::Host with 2 elements"},
      {R"(["status","x"])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"op":"Status"})", "unknown variant `Status`, expected one of `host`, `status`, `describe`"},
      {R"({"op":"host","ns":"v","caps":null})", "invalid type: null, expected a string"},
      {"null", "invalid type: null, expected internally tagged enum CtlReq"},
  };
  for (const auto& b : bads) {
    auto r = CtlReq::from_json(bytes(b.text));
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message, b.message) << b.text;
  }
}

TEST(IamKvHostRecords, PersistedNamespaces) {
  EXPECT_EQ(Persisted{}.to_json_pretty(), "{\n  \"namespaces\": []\n}");
  const Persisted two{{"a", "vault"}};
  EXPECT_EQ(two.to_json_pretty(), "{\n  \"namespaces\": [\n    \"a\",\n    \"vault\"\n  ]\n}");
  auto back = Persisted::from_json(bytes(two.to_json_pretty()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, two);
  // Unknown fields such as "v" are skipped, while a missing "namespaces" is an error and not an
  // empty list.
  auto extra = Persisted::from_json(bytes(R"({"v":2,"namespaces":["x"]})"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->namespaces, std::vector<std::string>{"x"});
  auto missing = Persisted::from_json(bytes("{}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `namespaces`");
  auto short_array = Persisted::from_json(bytes("[]"));
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message, "invalid length 0, expected struct Persisted with 1 element");
}

TEST(IamKvHostRecords, ControlReplies) {
  EXPECT_EQ(zu_json::to_compact(host_reply("n1", "vault", true)),
            R"({"node":"n1","ns":"vault","ok":true,"started":true})");
  EXPECT_EQ(zu_json::to_compact(status_reply({"a", "b"}, "n1")),
            R"({"max":256,"namespaces":["a","b"],"node":"n1","ok":true})");
  EXPECT_EQ(kDescribeSummary.size(), 171u);
  // The x delimiter is needed because the text contains )" after "remote", which would end a plain
  // raw string early.
  EXPECT_EQ(zu_json::to_compact(describe_reply()),
            R"x({"abilities":{"host (remote)":"kv:host"},"ops":["describe","status","host"],)x"
            R"x("service":"zu-iam-kvhost","summary":"the self-provisioning vault KV host: ask `host {ns}` and this )x"
            R"x(node serves zu-kv/<ns>/1 (persisted across restarts). Local callers are trusted; remote callers )x"
            R"x(need kv:host.","topic":"zu-iam/kvhost/ctl"})x");
  EXPECT_EQ(zu_json::to_compact(error_reply("full")), R"({"error":"full"})");
}

TEST(IamKvHostRecords, ClientReadingOfControlReplies) {
  // The parse result is dereferenced unchecked, so every text passed in must be valid JSON.
  const auto read = [](std::string_view text) { return ControlAnswer::from_value(*zu_json::parse(text)); };
  EXPECT_TRUE(read(R"({"ok":true,"started":false})").accepted);
  const ControlAnswer refused = read(R"({"error":"remote callers need kv:host"})");
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.reason, "remote callers need kv:host");
  // An absent error and one that is not a string, here 5, both give the fallback reason.
  EXPECT_EQ(read(R"({"ok":"true"})").reason, "(no reason)");
  EXPECT_EQ(read(R"({"ok":1,"error":5})").reason, "(no reason)");
  EXPECT_FALSE(read("[]").accepted);
}

}  // namespace
}  // namespace zu_iam::kvhost
