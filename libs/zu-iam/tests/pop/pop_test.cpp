/*
 * Checks the signed proof-of-possession text in two stages. Parsing turns bytes into a message,
 * into Unbound when the first line is not the expected tag, or into an error text once the tag has
 * matched. Checking then compares a parsed message with what the receiver expects, including its
 * clock. Most cases start from one valid sample and change a single part of it, so the error can
 * be traced to that part.
 */
#include "zu_iam/pop/pop.hpp"

#include <gtest/gtest.h>

#include "zu/domain_tags.hpp"

namespace {

using namespace zu_iam::pop;

// Serves both as the required first line of the text and as the prefix of every error checked
// here.
const std::string kTag(zu::tags::kProofOfPossession);

// The path holds an equals sign on purpose: a value must run to the end of its line, not stop at a
// second "=".
PopMessage sample() {
  return {"storage:read", std::string(64, 'a'), std::string(64, 'b'), 1000, std::string(32, 'c'), "GET", "/a=b",
          std::string(64, 'd')};
}

// Folds the three possible parse results into one string; a real error is returned word for word.
std::string outcome(const std::string& text) {
  auto r = PopMessage::parse(zu::as_bytes(text));
  if (std::holds_alternative<Unbound>(r)) return "unbound";
  if (auto* e = std::get_if<std::string>(&r)) return *e;
  return "bound";
}

// Replaces the first occurrence of a piece of text, not necessarily a whole line. The piece must
// be present: otherwise find returns npos and replace throws std::out_of_range.
std::string replace_line(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  return text.replace(at, from.size(), to);
}

TEST(IamPop, RoundTrip) {
  auto m = sample();
  auto text = m.to_text();
  auto r = PopMessage::parse(zu::as_bytes(text));
  ASSERT_TRUE(std::holds_alternative<PopMessage>(r)) << outcome(text);
  EXPECT_EQ(std::get<PopMessage>(r), m);
  EXPECT_EQ(std::get<PopMessage>(r).path, "/a=b");
  PopMessage empty = m;
  // A request without HTTP details still binds: the three lines stay in the text with empty
  // values.
  empty.method = empty.path = empty.body_sha256 = "";
  EXPECT_EQ(outcome(empty.to_text()), "bound");
}

TEST(IamPop, ParseOutcomes) {
  const auto good = sample().to_text();
  struct Case {
    std::string text;
    std::string expected;
  };
  // A carriage return after the tag already makes the first line differ, hence "unbound". The time
  // may have a plus sign but no minus or space, and must fit 64 bits, which a 1 followed by 20
  // zeros does not. The row with both a bad nonce and trailing data reports the trailing data, so
  // the line structure is checked before the nonce's value.
  const Case cases[] = {
      {good + "\n", kTag + ": trailing data after body_sha256"},
      {kTag + "\r\naction=x", "unbound"},
      {"", "unbound"},
      {"\xff\xfe", "unbound"},
      {kTag, kTag + ": missing field action"},
      {kTag + "\n", kTag + ": expected field action, got \"\""},
      {replace_line(good, "action=", "on_node="), kTag + ": expected field action, got \"on_node=storage:read\""},
      {replace_line(good, "time=1000", "time=+17"), "bound"},
      {replace_line(good, "time=1000", "time=-1"), kTag + ": time is not unix seconds"},
      {replace_line(good, "time=1000", "time="), kTag + ": time is not unix seconds"},
      {replace_line(good, "time=1000", "time= 1"), kTag + ": time is not unix seconds"},
      {replace_line(good, "time=1000", "time=100000000000000000000"), kTag + ": time is not unix seconds"},
      {replace_line(good, "nonce=" + std::string(32, 'c'), "nonce=" + std::string(32, 'C')), "bound"},
      {replace_line(good, "nonce=" + std::string(32, 'c'), "nonce=" + std::string(31, 'c')),
       kTag + ": nonce must be 32 hex characters"},
      {replace_line(good, "nonce=" + std::string(32, 'c'), "nonce=" + std::string(33, 'c')),
       kTag + ": nonce must be 32 hex characters"},
      {replace_line(good, "nonce=" + std::string(32, 'c'), "nonce=" + std::string(31, 'c') + "g"),
       kTag + ": nonce must be 32 hex characters"},
      {replace_line(good, "nonce=" + std::string(32, 'c'), "nonce=x") + "\n", kTag + ": trailing data after body_sha256"},
      {replace_line(good, "path=/a=b", "path=\t\"q"), "bound"},
      {replace_line(good, "method=GET", "meth\"od=GET"), kTag + ": expected field method, got \"meth\\\"od=GET\""},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(IamPop, CheckTable) {
  auto m = sample();
  const std::string node = m.on_node, req = m.requester;
  // The receiver's clock is fixed at 1000 and only the signed time and the allowed age vary; the
  // three unset fields are not compared.
  auto expect = [&](std::uint64_t time, std::uint64_t max_age) {
    PopMessage x = m;
    x.time = time;
    PopExpectation e{"storage:read", node, req, 1000, max_age, std::nullopt, std::nullopt, std::nullopt};
    auto r = x.check(e);
    return r ? std::string("ok") : r.error();
  };
  // A signed time may run 5 seconds ahead of the clock: 1005 passes and 1006 does not. The age
  // limit is inclusive, so 970 is exactly 30 seconds old and passes, while 969 fails.
  EXPECT_EQ(expect(1005, 30), "ok");
  EXPECT_EQ(expect(1006, 30), kTag + ": time is in the future");
  EXPECT_EQ(expect(970, 30), "ok");
  EXPECT_EQ(expect(969, 30), kTag + ": older than 30 s");
  // An allowed age of 3600 is cut to 300, so an age of 400 is refused and the message names the
  // limit that was applied. An allowed age of 0 accepts the same second.
  EXPECT_EQ(expect(600, 3600), kTag + ": older than 300 s");
  EXPECT_EQ(expect(1000, 0), "ok");
  EXPECT_EQ(expect(999, 0), kTag + ": older than 0 s");
}

TEST(IamPop, CheckComparisons) {
  auto m = sample();
  std::string upper_node(64, 'A'), upper_req(64, 'B'), upper_body(64, 'D');
  // Node, requester and body hash are given in upper case and the method in lower case, and all
  // still match. Action and path are compared exactly, as the cases below show.
  PopExpectation e{"storage:read", upper_node, upper_req, 1000, 30, "get", "/a=b", upper_body};
  EXPECT_TRUE(m.check(e));
  auto fail = [&](PopExpectation x) { return m.check(x).error(); };
  PopExpectation a = e;
  a.action = "Storage:read";
  EXPECT_EQ(fail(a), kTag + ": signed for action \"storage:read\", presented for \"Storage:read\"");
  PopExpectation n = e;
  n.on_node = std::string_view("x");
  EXPECT_EQ(fail(n), kTag + ": signed for a different target node");
  PopExpectation r = e;
  r.requester = "";
  EXPECT_EQ(fail(r), kTag + ": signed for a different requester");
  PopExpectation meth = e;
  meth.method = "POST";
  EXPECT_EQ(fail(meth), kTag + ": signed for a different HTTP method");
  PopExpectation p = e;
  p.path = "/A=B";
  EXPECT_EQ(fail(p), kTag + ": signed for a different path");
  const std::string other_body(64, 'e');
  PopExpectation b = e;
  b.body_sha256 = other_body;
  EXPECT_EQ(fail(b), kTag + ": signed for a different body");
  PopExpectation skip = e;
  // An unset expectation skips its comparison, so a message with another method and path passes.
  skip.method = skip.path = skip.body_sha256 = std::nullopt;
  PopMessage other = m;
  other.method = "DELETE";
  other.path = "/x";
  EXPECT_TRUE(other.check(skip));
}

TEST(IamPop, Sha256Hex) {
  // The digest of no bytes at all, which is a real hash and not the empty string that a message
  // may carry as body_sha256.
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
