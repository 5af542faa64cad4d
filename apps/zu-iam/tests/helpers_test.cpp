/*
 * Checks the helpers that turn condition arguments into absolute limits, read an input file under
 * a size bound, shorten node ids and print a token's summary. Each test calls its helper directly
 * in this process and compares the returned value or error. The tests share no state: those that
 * need files make their own temporary directory, and the sample token view is built anew on each
 * call.
 */
#include "zu_iam/main/helpers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <limits>

#include "zu/clock.hpp"
#include "zu_iam/main/wallet_command.hpp"
#include "zu_testing/temp_dir.hpp"

namespace zu_iam::main {
namespace {

using grant::ScopeView;

// A chain of two links, a to b to c: the second link is issued by the first one's audience. The
// top-level issuer is that of the first link; audience, abilities and resource match the last.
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

TEST(ZuIamConditionsFromArgs, NothingGivenIsEmpty) {
  EXPECT_TRUE(conditions_from_args(ConditionArgs{}).is_empty());
}

TEST(ZuIamConditionsFromArgs, CountsFromNowAndSaturates) {
  ConditionArgs args;
  args.activates_in = 10;
  // Added to the present time this passes the 64-bit range. Wrapped, the sum would be six seconds
  // ago and the grant already expired; it must stay at the largest value.
  args.expires_in = std::numeric_limits<std::uint64_t>::max() - 5;
  args.max_cpu = 2;
  args.max_mem_mb = 3;
  args.max_credits = 4;
  // The repeated port must come through as given: the list is not reduced to distinct values.
  args.allowed_ports = {443, 443};
  args.path_prefix = "/x";
  // The helper reads the clock itself, so the result is held between two readings; the second may
  // change during the call.
  const std::uint64_t before = zu::unix_s();
  auto c = conditions_from_args(args);
  const std::uint64_t after = zu::unix_s();
  ASSERT_TRUE(c.not_before);
  EXPECT_GE(*c.not_before, before + 10);
  EXPECT_LE(*c.not_before, after + 10);
  EXPECT_EQ(c.not_after, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(c.max_cpu, 2u);
  EXPECT_EQ(c.max_mem_mb, 3u);
  EXPECT_EQ(c.max_credits, 4u);
  EXPECT_EQ(c.allowed_ports, (std::vector<std::uint16_t>{443, 443}));
  EXPECT_EQ(c.path_prefix, "/x");
}

TEST(ZuIamReadInput, FileErrorsNameThePath) {
  zu_testing::TempDir dir;
  const auto file = dir / "doc.json";
  std::ofstream(file) << "{}";
  EXPECT_EQ(zu::as_text(read_input(file).value()), "{}");

  auto missing = read_input(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "reading " + (dir / "none").string());
  EXPECT_EQ(missing.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
}

TEST(ZuIamReadInput, RefusesInputsOverTheStoreBound) {
  zu_testing::TempDir dir;
  const auto big = dir / "big.json";
  { std::ofstream(big) << ""; }
  // Extends the empty file to one byte over the bound without writing any data, so the test stays
  // quick.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxInputBytes + 1)), 0);
  auto r = read_input(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading " + big.string());
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"File too large (os error 27)"});
}

TEST(ZuIamShortNodeId, SixteenBytesOrAll) {
  // A longer ASCII id is cut to 16 bytes; one of 16 bytes or fewer comes back whole.
  EXPECT_EQ(short_node_id(std::string(64, 'f')), std::string(16, 'f'));
  EXPECT_EQ(short_node_id("abc"), "abc");
  EXPECT_EQ(short_node_id(std::string(16, 'a')), std::string(16, 'a'));
  // The cut would fall inside "é" (two bytes at 15 and 16).
  const std::string split = std::string(15, 'a') + "\xC3\xA9" + "zz";
  // Rather than return half a character, the helper gives back all 19 bytes.
  EXPECT_EQ(short_node_id(split), split);
  // Here "é" takes bytes 14 and 15, so the cut at 16 falls just behind it and the id is shortened
  // as usual.
  const std::string clean = std::string(14, 'a') + "\xC3\xA9" + "zz";
  EXPECT_EQ(short_node_id(clean), std::string(14, 'a') + "\xC3\xA9");
}

TEST(ZuIamTokenSummary, SixLines) {
  EXPECT_EQ(token_summary(two_link_view()),
            "root issuer : " + std::string(64, 'a') + "\naudience    : " + std::string(64, 'c') +
                "\ndepth       : 2\nabilities   : exec\nresource    : all-of:a,b\nexpires     : never\n");
  // With no abilities the line stays, empty after its colon. An expiry other than 0 is printed as
  // the plain number.
  ScopeView none;
  none.not_after = 17;
  none.abilities = {};
  const std::string s = token_summary(none);
  EXPECT_NE(s.find("\nabilities   : \n"), std::string::npos);
  EXPECT_NE(s.find("\nexpires     : 17\n"), std::string::npos);
}

}  // namespace
}  // namespace zu_iam::main
