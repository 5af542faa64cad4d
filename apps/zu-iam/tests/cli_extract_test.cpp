// Extraction from hand-built matches: the failures the parser itself never
// lets through.

#include <gtest/gtest.h>

#include <stdexcept>

#include "zu_iam/main/cli.hpp"

namespace zu_iam::main {
namespace {

using cli::Value;

// Nested calls build a command path from the inside out: with_sub("role", with_sub("Compact",
// Matches{})) stands for role followed by Compact. Nothing here checks the name, so spellings the
// parser would refuse can reach the extraction.
Matches with_sub(const std::string& name, Matches sub) {
  Matches m;
  m.set_subcommand(name, std::move(sub));
  return m;
}

// Takes its matches by value because the extraction needs a modifiable object. An unexpected
// success gives an empty string, so the caller's comparison fails as well.
std::string extract_error(Matches m) {
  auto c = Commands::from_arg_matches_mut(m);
  if (c) {
    ADD_FAILURE() << "extraction succeeded";
    return {};
  }
  return c.error().message;
}

TEST(ZuIamCliExtract, NoSubcommand) {
  Matches m;
  auto c = Commands::from_arg_matches_mut(m);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, cli::ErrorKind::MissingSubcommand);
  EXPECT_EQ(c.error().message, "a subcommand is required but one was not provided");

  // The same failure one level down. The message does not name the parent, so the loop prints it
  // on a mismatch.
  for (const char* parent : {"policy", "role", "wallet", "root", "device", "secret", "name", "attest", "account"}) {
    EXPECT_EQ(extract_error(with_sub(parent, Matches{})), "a subcommand is required but one was not provided")
        << parent;
  }
}

TEST(ZuIamCliExtract, NamesCompareExactly) {
  Matches top = with_sub("Whoami", Matches{});
  auto c = Commands::from_arg_matches_mut(top);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, cli::ErrorKind::UnrecognizedSubcommand);
  EXPECT_EQ(c.error().message, "the subcommand 'Whoami' wasn't recognized");
  EXPECT_EQ(extract_error(with_sub("role", with_sub("Compact", Matches{}))),
            "the subcommand 'Compact' wasn't recognized");
  // list is a subcommand of role, wallet and secret, but name spells it ls, so names are looked up
  // per parent.
  EXPECT_EQ(extract_error(with_sub("name", with_sub("list", Matches{}))), "the subcommand 'list' wasn't recognized");
}

TEST(ZuIamCliExtract, MissingValuesNameTheirId) {
  // A flag needs an entry even when it was not given: extraction does not read an absent json as
  // false.
  EXPECT_EQ(extract_error(with_sub("whoami", Matches{})), "the following required argument was not provided: json");

  // The parser fills days with 365 when --days is left out; extraction has no such fallback.
  Matches bind;
  bind.add("name", Value::of_text("n"));
  bind.add("node", Value::of_text("x"));
  EXPECT_EQ(extract_error(with_sub("name", with_sub("bind", std::move(bind)))),
            "the following required argument was not provided: days");

  // subject and the vault options are absent as well, but being optional they are not reported.
  Matches google;
  google.add("days", Value::of_number(cli::Kind::U64, 30));
  EXPECT_EQ(extract_error(with_sub("attest", with_sub("google", std::move(google)))),
            "the following required argument was not provided: json");

  Matches node_auth;
  node_auth.add("label", Value::of_text(""));
  EXPECT_EQ(extract_error(with_sub("node-auth", std::move(node_auth))),
            "the following required argument was not provided: api");

  // The first missing field in record order is the one reported.
  Matches grant;
  // nonce is absent too, yet the message names just to.
  grant.add("json", Value::of_flag(false));
  EXPECT_EQ(extract_error(with_sub("grant", std::move(grant))), "the following required argument was not provided: to");
}

TEST(ZuIamCliExtract, PresentFalseFlagExtractsFalse) {
  Matches whoami;
  whoami.add("json", Value::of_flag(false));
  Matches top = with_sub("whoami", std::move(whoami));
  auto c = Commands::from_arg_matches_mut(top);
  ASSERT_TRUE(c);
  EXPECT_TRUE(*c == Commands{WhoamiArgs{false}});
}

TEST(ZuIamCliExtract, SharedPayloadsStayDistinctVariants) {
  auto device = [](const char* which) {
    Matches id;
    id.add("device_id", Value::of_text("D"));
    Matches top = with_sub("device", with_sub(which, std::move(id)));
    return Commands::from_arg_matches_mut(top);
  };
  auto approve = device("approve");
  auto revoke = device("revoke");
  ASSERT_TRUE(approve && revoke);
  const auto& a = std::get<DeviceCommands>(approve->value);
  const auto& r = std::get<DeviceCommands>(revoke->value);
  ASSERT_TRUE(std::holds_alternative<DeviceApprove>(a.args));
  ASSERT_TRUE(std::holds_alternative<DeviceRevoke>(r.args));
  // The two types share the base DeviceIdArgs, and the cast compares that common part, which holds
  // D in both.
  EXPECT_TRUE(static_cast<const DeviceIdArgs&>(std::get<DeviceApprove>(a.args)) == std::get<DeviceRevoke>(r.args));
}

TEST(ZuIamCliExtract, ReadingAnIdAsAnotherKindIsAProgrammingError) {
  Matches whoami;
  // json is read as a flag, so a text under that id throws std::logic_error instead of giving an
  // error result.
  whoami.add("json", Value::of_text("yes"));
  Matches top = with_sub("whoami", std::move(whoami));
  try {
    (void)Commands::from_arg_matches_mut(top);
    FAIL() << "no mismatch reported";
  } catch (const std::logic_error& e) {
    // rfind from position 0 tests for a prefix, so the wording after it may vary.
    EXPECT_EQ(std::string(e.what()).rfind("Mismatch between definition and access of `json`. ", 0), 0u) << e.what();
  }
}

TEST(ZuIamCliExtract, CliTakesTheGlobalsFirst) {
  // name ls is complete in itself, so the failure comes from the missing node. data_dir is absent
  // too, but optional.
  Matches top = with_sub("name", with_sub("ls", Matches{}));
  auto cli = Cli::from_matches(top);
  ASSERT_FALSE(cli);
  EXPECT_EQ(cli.error().message, "the following required argument was not provided: node");

  Matches ok = with_sub("name", with_sub("ls", Matches{}));
  ok.add("node", Value::of_text("http://n"));
  ok.add("data_dir", Value::of_path("D"));
  auto parsed = Cli::from_matches(ok);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->node, "http://n");
  EXPECT_EQ(parsed->data_dir, std::filesystem::path("D"));
  EXPECT_TRUE(std::holds_alternative<NameLs>(std::get<NameCommands>(parsed->command.value).args));
}

TEST(ZuIamCliExtract, ValuesAreTakenOut) {
  Matches m;
  m.add("tags", Value::of_text("a"));
  m.add("tags", Value::of_text("b"));
  EXPECT_EQ(m.take_texts("tags"), (std::vector<std::string>{"a", "b"}));
  // Taking removes the id itself: a second take gives an empty list, and the single-value form
  // gives nothing.
  EXPECT_FALSE(m.contains("tags"));
  EXPECT_TRUE(m.take_texts("tags").empty());
  EXPECT_FALSE(m.take_text("tags"));
}

}  // namespace
}  // namespace zu_iam::main
