/*
 * Fixes the text format of the catalog's operation log: its exact pretty-printed layout, the
 * compact form of single operations and the messages for texts that are refused. Most tests write
 * a value, read it back and compare, or feed a literal text to CatalogLog::from_json or
 * CatalogOp::from_json. The log is a list of pairs, an operation and an optional actor, and each
 * operation is wrapped under its own name. Principals are checked while reading, but actors are
 * taken as any text. The shared kHex and node_id() are the same id as text and as bytes.
 */
#include "zu_iam/catalog/catalog_file.hpp"

#include <gtest/gtest.h>

#include "zu_json/json.hpp"

namespace zu_iam::catalog {
namespace {

const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Builds the bytes that kHex spells: (i % 16) * 0x11 gives 0x00, 0x11 and so on up to 0xff at byte
// 15, then starts again at byte 16. Change one and the other must follow, since the tests compare
// them.
NodeId node_id() {
  NodeId id{};
  for (std::size_t i = 0; i < 32; ++i) id[i] = static_cast<std::uint8_t>((i % 16) * 0x11);
  return id;
}

// Keeps the line and column in the text; op_message drops them, for cases where only the wording
// is under test.
std::string log_error(std::string_view text) {
  auto r = CatalogLog::from_json(text);
  return r ? std::string("<read>") : r.error().to_string();
}

std::string op_message(std::string_view text) {
  auto r = CatalogOp::from_json(text);
  return r ? std::string("<read>") : r.error().message;
}

// Effect and resource are left at their defaults, which the written file shows as Allow and any.
// The absent description gets no line there at all.
policy::Role reader_role() {
  policy::Statement s;
  s.actions = {"storage:read"};
  return policy::Role{"reader", std::nullopt, policy::Policy{std::string(policy::kPolicyVersion), {s}}};
}

TEST(IamCatalogFile, EmptyLog) {
  EXPECT_EQ(CatalogLog{}.serialize(), "{\n  \"entries\": []\n}");
  // The last form gives the struct as an array of its fields: the outer brackets are the log, the
  // inner ones its empty entries. In a bare [] the entries field itself is lacking, hence the
  // length 0 error further down.
  for (std::string_view empty : {R"({"entries": []})", R"({"entries": [], "other": 1})", "[[]]"}) {
    auto r = CatalogLog::from_json(empty);
    ASSERT_TRUE(r) << empty;
    EXPECT_TRUE(r->entries.empty()) << empty;
  }
  EXPECT_EQ(log_error("{}"), "missing field `entries` at line 1 column 2");
  EXPECT_EQ(log_error("[]"), "invalid length 0, expected struct CatalogLog with 1 element at line 1 column 2");
  EXPECT_EQ(log_error("null"), "invalid type: null, expected struct CatalogLog at line 1 column 4");
}

TEST(IamCatalogFile, FileAfterTwoCommits) {
  CatalogLog log;
  log.entries.emplace_back(CatalogOp::PutRole{reader_role()}, kHex);
  log.entries.emplace_back(CatalogOp::AttachRole{node_id(), "reader"}, std::nullopt);
  const std::string text = log.serialize();
  // The text must match byte for byte: two-space indents, fields in a fixed order that is not
  // alphabetical (version before statements), and no newline at the end. A missing actor is
  // written as null, so that the pair still has two elements.
  EXPECT_EQ(text,
            "{\n"
            "  \"entries\": [\n"
            "    [\n"
            "      {\n"
            "        \"PutRole\": {\n"
            "          \"name\": \"reader\",\n"
            "          \"policy\": {\n"
            "            \"version\": \"zu-iam-policy-v1\",\n"
            "            \"statements\": [\n"
            "              {\n"
            "                \"effect\": \"Allow\",\n"
            "                \"actions\": [\n"
            "                  \"storage:read\"\n"
            "                ],\n"
            "                \"resource\": \"any\"\n"
            "              }\n"
            "            ]\n"
            "          }\n"
            "        }\n"
            "      },\n"
            "      \"" + kHex + "\"\n"
            "    ],\n"
            "    [\n"
            "      {\n"
            "        \"AttachRole\": {\n"
            "          \"principal\": \"" + kHex + "\",\n"
            "          \"role\": \"reader\"\n"
            "        }\n"
            "      },\n"
            "      null\n"
            "    ]\n"
            "  ]\n"
            "}");
  auto back = CatalogLog::from_json(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, log);
}

TEST(IamCatalogFile, EveryOperationRoundTrips) {
  policy::Policy p;
  p.statements.push_back(reader_role().policy.statements[0]);
  // This list and names run in parallel and follow the order of the variant's alternatives, as
  // index() is compared with the position. A new operation has to go to the same place in both.
  const CatalogOp ops[] = {
      CatalogOp::PutRole{reader_role()},         CatalogOp::RemoveRole{"reader"},
      CatalogOp::PutPolicy{"read-all", p},       CatalogOp::RemovePolicy{"read-all"},
      CatalogOp::AttachRole{node_id(), "reader"}, CatalogOp::DetachRole{node_id(), "reader"},
  };
  const std::string_view names[] = {"PutRole", "RemoveRole", "PutPolicy", "RemovePolicy", "AttachRole", "DetachRole"};
  for (std::size_t i = 0; i < std::size(ops); ++i) {
    EXPECT_EQ(ops[i].variant_name(), names[i]);
    EXPECT_EQ(ops[i].index(), i);
    const std::string compact = zu_json::to_compact(ops[i]);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the operation's name must be the outer key.
    EXPECT_EQ(compact.rfind("{\"" + std::string(names[i]) + "\":", 0), 0u) << compact;
    for (const std::string& text : {compact, ops[i].to_json_pretty()}) {
      auto back = CatalogOp::from_json(text);
      ASSERT_TRUE(back) << text << ": " << back.error().to_string();
      EXPECT_EQ(*back, ops[i]);
    }
  }
  // An operation with a single field writes that field's value directly under its name; one with
  // two fields writes an object.
  EXPECT_EQ(zu_json::to_compact(ops[1]), R"({"RemoveRole":"reader"})");
  EXPECT_EQ(zu_json::to_compact(ops[5]), R"({"DetachRole":{"principal":")" + kHex + R"(","role":"reader"}})");
}

TEST(IamCatalogFile, EntriesArePairs) {
  const std::string op = R"({"RemoveRole":"x"})";
  // Columns count from 1. The operation is 18 characters long and starts at column 14, so the pair
  // is found too short at its closing bracket, column 32. With ,null,1 after it, the surplus 1
  // stands at column 38.
  EXPECT_EQ(log_error(R"({"entries":[[)" + op + "]]}"),
            "invalid length 1, expected a tuple of size 2 at line 1 column 32");
  EXPECT_EQ(log_error(R"({"entries":[[)" + op + R"(,null,1]]})"), "trailing characters at line 1 column 38");
  EXPECT_EQ(log_error(R"({"entries":[)" + op + "]}"),
            "invalid type: map, expected a tuple of size 2 at line 1 column 12");
  // Reading the log does not check that an actor is a node id. A principal, by contrast, must be
  // one or the whole text is refused.
  auto odd_actor = CatalogLog::from_json(R"({"entries":[[)" + op + R"(,"not a node id"]]})");
  ASSERT_TRUE(odd_actor);
  EXPECT_EQ(odd_actor->entries[0].second, "not a node id");
  auto no_actor = CatalogLog::from_json(R"({"entries":[[)" + op + R"(,null]]})");
  ASSERT_TRUE(no_actor);
  EXPECT_FALSE(no_actor->entries[0].second);
}

TEST(IamCatalogFile, OperationRefusals) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Operation names are matched with their case. A bare string is taken as an operation without
  // content, which these operations refuse. For principals, 'xyz' already fails as hex, while
  // 'abcd' is good hex but only 2 bytes long.
  const Case cases[] = {
      {R"({"removeRole": "x"})",
       "unknown variant `removeRole`, expected one of `PutRole`, `RemoveRole`, `PutPolicy`, `RemovePolicy`, "
       "`AttachRole`, `DetachRole`"},
      {R"("RemoveRole")", "invalid type: unit variant, expected newtype variant"},
      {R"("PutRole")", "invalid type: unit variant, expected newtype variant"},
      {R"("AttachRole")", "invalid type: unit variant, expected struct variant"},
      {R"("PutPolicy")", "invalid type: unit variant, expected struct variant"},
      {R"({"AttachRole": "x"})", "invalid type: string \"x\", expected struct variant CatalogOp::AttachRole"},
      {R"({"PutPolicy": 5})", "invalid type: integer `5`, expected struct variant CatalogOp::PutPolicy"},
      {R"({"RemoveRole": "a", "RemovePolicy": "b"})", "expected value"},
      {R"({"AttachRole": {"role": "r"}})", "missing field `principal`"},
      {R"({"AttachRole": {"principal": "xyz", "role": "r"}})", "principal 'xyz' is not valid hex"},
      {R"({"AttachRole": {"principal": "abcd", "role": "r"}})", "principal 'abcd' is not a 32-byte node id"},
      {R"({"PutRole": {"name": "r"}})", "missing field `policy`"},
  };
  for (const auto& c : cases) EXPECT_EQ(op_message(c.text), c.message) << c.text;
  // The principal message carries the position like every reader error.
  auto bad = CatalogOp::from_json(R"({"AttachRole":{"principal":"xyz","role":"r"}})");
  ASSERT_FALSE(bad);
  // Column 32 is the closing quote of "xyz", so the error points at the principal and not at the
  // end of the object.
  EXPECT_EQ(bad.error().to_string(), "principal 'xyz' is not valid hex at line 1 column 32");
}

TEST(IamCatalogFile, PrincipalReadsInEitherCaseWithSpaces) {
  std::string upper = kHex;
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // before the call.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto op = CatalogOp::from_json(R"({"AttachRole":{"principal":"  )" + upper + R"( ","role":"r"}})");
  ASSERT_TRUE(op) << op.error().to_string();
  EXPECT_EQ(std::get<CatalogOp::AttachRole>(*op).principal, node_id());
  // Writing gives one normal form, lower case and without the blanks, whatever form was read.
  EXPECT_EQ(zu_json::to_compact(*op), R"({"AttachRole":{"principal":")" + kHex + R"(","role":"r"}})");
  auto struct_array = CatalogOp::from_json(R"({"AttachRole":[")" + kHex + R"(","r"]})");
  ASSERT_TRUE(struct_array);
  EXPECT_EQ(*struct_array, *op);
  EXPECT_EQ(op_message(R"({"DetachRole":[")" + kHex + R"("]})"),
            "invalid length 1, expected struct variant CatalogOp::DetachRole with 2 elements");
  // Dropping one digit leaves 63, which cannot form whole bytes and fails as hex. Dropping two
  // leaves 62, good hex for 31 bytes, which fails on the length instead.
  EXPECT_EQ(op_message(R"({"AttachRole":{"principal":")" + kHex.substr(1) + R"(","role":"r"}})"),
            "principal '" + kHex.substr(1) + "' is not valid hex");
  EXPECT_EQ(op_message(R"({"AttachRole":{"principal":")" + kHex.substr(2) + R"(","role":"r"}})"),
            "principal '" + kHex.substr(2) + "' is not a 32-byte node id");
}

}  // namespace
}  // namespace zu_iam::catalog
