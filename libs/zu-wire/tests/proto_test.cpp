/*
 * Pins down the texts of wire errors, the rules by which a caller's rights are matched, and the
 * properties of session keys. Errors have a debug form that names the variant and a display form
 * for messages. A caller is just a list of right strings, which has, grants and path_prefix each
 * read in their own way. Session keys are drawn from one thread and then from two at once to show
 * that they do not repeat.
 */
#include "zu_wire/proto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace zu_wire::proto {
namespace {

using codec::Refusal;

TEST(WireProto, WireErrorDebugAndDisplay) {
  EXPECT_EQ(WireError{WireError::Timeout{}}.debug(), "Timeout");
  EXPECT_EQ(WireError{WireError::Closed{}}.debug(), "Closed");
  EXPECT_EQ(WireError{WireError::Refused{Refusal{Refusal::UnknownOp{4}}}}.debug(), "Refused(UnknownOp(4))");
  EXPECT_EQ(WireError{WireError::Io{"Connection refused (os error 111)"}}.debug(),
            "Io(\"Connection refused (os error 111)\")");
  EXPECT_EQ(WireError{WireError::Decode{"TooBig(16777217)"}}.debug(), "Decode(\"TooBig(16777217)\")");
  // Display of a refusal still embeds the debug form of its reason, so quotes inside the text come
  // out escaped.
  EXPECT_EQ(WireError{WireError::Refused{Refusal{Refusal::Gate{"a \"b\""}}}}.display(),
            "Refused(Gate(\"a \\\"b\\\"\"))");

  const find::Unreachable u{"x", 1, std::nullopt, "door", "gone"};
  const WireError unreachable{WireError::Unreachable{u}};
  // Only name, version and the final reason are shown here; the "door" field appears in neither
  // part of this text.
  EXPECT_EQ(unreachable.display(), "x@1 not reachable: gone");
  EXPECT_EQ(unreachable.debug(), "Unreachable(" + u.debug() + ")");
}

TEST(WireProto, IoCarriesTheSystemText) {
  // The code comes from the generic category, yet the text must carry the Linux error number, 111
  // for ECONNREFUSED.
  const WireError e = io(std::make_error_code(std::errc::connection_refused));
  ASSERT_TRUE(std::holds_alternative<WireError::Io>(e.value));
  EXPECT_EQ(std::get<WireError::Io>(e.value).text, "Connection refused (os error 111)");
  EXPECT_EQ(e.debug(), "Io(\"Connection refused (os error 111)\")");
}

TEST(WireProto, CallerHas) {
  EXPECT_TRUE(Caller{{"*"}}.has("x"));
  EXPECT_TRUE(Caller{{"x"}}.has("x"));
  EXPECT_FALSE(Caller{{"y"}}.has("x"));
  // The comparison is with the whole string, so an ability right does not count as the plain right
  // of the same name.
  EXPECT_FALSE(Caller{{"ability:x"}}.has("x"));
  EXPECT_FALSE(Caller{{}}.has("x"));
}

TEST(WireProto, CallerGrants) {
  struct Case {
    std::vector<std::string> rights;
    std::string_view ability;
    bool want;
  };
  // A star counts only as the whole ability or right after a colon, and it must stand for at least
  // one character: "ability:kv:*" covers "kv:read" but not "kv:". The bare "*" that satisfies
  // has() grants no ability.
  const Case cases[] = {
      {{"ability:kv:read"}, "kv:read", true},
      {{"ability:*"}, "kv:read", true},
      {{"ability:kv:*"}, "kv:read", true},
      {{"*"}, "kv:read", false},
      {{"ability:kv"}, "kv:read", false},
      {{"ability:kv:read:*"}, "kv:read", false},
      {{"ability:kv:*"}, "kv:", false},
      {{"ability:kv*"}, "kv:read", false},
      {{"x", "ability:kv:read"}, "kv:read", true},
      {{"ability:kv:read"}, "kv:readx", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Caller{c.rights}.grants(c.ability), c.want) << c.rights.back() << " / " << c.ability;
  }
}

TEST(WireProto, CallerPathPrefix) {
  const Caller two{{"caveat:path_prefix=/a", "caveat:path_prefix=/b"}};
  EXPECT_EQ(two.path_prefix(), "/a");
  // A caveat with an empty value is still present, so it gives "" and not nullopt; with several
  // caveats the first one counts.
  const Caller empty{{"ability:x", "caveat:path_prefix="}};
  EXPECT_EQ(empty.path_prefix(), "");
  const Caller none{{"ability:x"}};
  EXPECT_EQ(none.path_prefix(), std::nullopt);
}

TEST(WireProto, SessionKeysAreNonZeroAndDistinct) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t k = session_key();
    EXPECT_NE(k, 0u);
    // The low bit is set in each key, which by itself rules out zero.
    EXPECT_EQ(k & 1, 1u);
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), 1000u);

  // Each thread fills its own vector, and both are joined before the vectors are read, so the
  // generator is the only thing they share. 1000 earlier keys plus 2 times 500 must leave 2000
  // distinct ones.
  std::vector<std::uint64_t> a(500), b(500);
  std::thread t1([&] { for (auto& k : a) k = session_key(); });
  std::thread t2([&] { for (auto& k : b) k = session_key(); });
  t1.join();
  t2.join();
  seen.insert(a.begin(), a.end());
  seen.insert(b.begin(), b.end());
  EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace zu_wire::proto
