// The listings' plain JSON rows and the debug texts of values that have no
// record form.

#include "zu_iam/main/listing_rows.hpp"

#include <gtest/gtest.h>

#include "zu_iam/kv_store/kv_store.hpp"
#include "zu_iam/main/role_command.hpp"
#include "zu_json/json.hpp"

namespace zu_iam::main {
namespace {

// Takes the rows by value so that they can be moved into the array.
std::string pretty(std::vector<zu_json::Value> rows) { return zu_json::to_pretty(zu_json::Value(std::move(rows))); }

TEST(ZuIamListingRows, SecretRowsAreSortedAndKeepANullPublic) {
  // The fifth value, absent here and a date in the next record, appears in neither row.
  zu_iam_core::secrets::SecretSummary with{"db", "token", "fp1", "2026-01-01", std::nullopt, "pk", 3};
  zu_iam_core::secrets::SecretSummary without{"api", "password", "fp2", "2026-02-02", "2026-03-03", std::nullopt, 1};
  // "db" stays ahead of "api": the rows keep the order they are given in, and it is the members
  // within a row that are sorted. A missing public part is written as null, so each row has the
  // same members.
  EXPECT_EQ(zu_json::to_compact(zu_json::Value(secret_meta_json({with, without}))),
            R"([{"created_at":"2026-01-01","fp":"fp1","name":"db","public":"pk","type":"token","version":3},)"
            R"({"created_at":"2026-02-02","fp":"fp2","name":"api","public":null,"type":"password","version":1}])");
  EXPECT_EQ(pretty(secret_meta_json({})), "[]");
}

TEST(ZuIamListingRows, DeviceRowsKeepListingOrderAndAnEmptyNodeId) {
  // "z" stands before "a" to show that the function does not sort. The public keys are left out of
  // the rows.
  const std::vector<std::pair<std::string, zu_iam_core::device_store::Device>> devices{
      {"z", {"pub", "admin", "desk", 7, "ab"}},
      {"a", {"pub2", "pending", "", 9, ""}},
  };
  EXPECT_EQ(pretty(device_row_json(devices)),
            "[\n  {\n    \"added_ts\": 7,\n    \"id\": \"z\",\n    \"label\": \"desk\",\n    \"node_id\": \"ab\",\n"
            "    \"role\": \"admin\"\n  },\n  {\n    \"added_ts\": 9,\n    \"id\": \"a\",\n    \"label\": \"\",\n"
            "    \"node_id\": \"\",\n    \"role\": \"pending\"\n  }\n]");
}

TEST(ZuIamListingRows, RevokedPairsCarryNumericNonces) {
  // The second nonce is the largest 64-bit value. Passed through a double it would be rounded up
  // by one, so the exact digits show that it stays an integer.
  EXPECT_EQ(zu_json::to_compact(zu_json::Value(revoked_pair_json({{"ab", 1}, {"cd", 18446744073709551615ull}}))),
            R"([{"issuer":"ab","nonce":1},{"issuer":"cd","nonce":18446744073709551615}])");
}

TEST(ZuIamDebugTexts, ResourcesAndNoKvHost) {
  EXPECT_EQ(resource_diagnostic(policy::ResourceMatch::AllOf{}), "AllOf([])");
  EXPECT_EQ(resource_diagnostic(policy::ResourceMatch::AllOf{{"a", "b\"c"}}), R"(AllOf(["a", "b\"c"]))");
  EXPECT_EQ((kv_store::NoKvHost{"ns", "zu-kv-ns", {}}.debug_text()),
            R"(NoKvHost { ns: "ns", service: "zu-kv-ns", tried: [] })");
  // In the raw string \n is a backslash and an n: the line break in the name is escaped, and the
  // debug text stays on one line.
  EXPECT_EQ((kv_store::NoKvHost{"a\nb", "s", {"known host: none", "discovery: \"x\""}}.debug_text()),
            R"(NoKvHost { ns: "a\nb", service: "s", tried: ["known host: none", "discovery: \"x\""] })");
}

}  // namespace
}  // namespace zu_iam::main
