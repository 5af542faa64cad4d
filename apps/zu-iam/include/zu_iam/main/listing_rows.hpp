#pragma once
// The rows that listings print as plain JSON objects rather than typed
// records. Each row's members come out sorted by name:
//
//   secret   {"created_at","fp","name","public" (null when none),"type","version"}
//   device   {"added_ts","id","label","node_id" ("" when none),"role"}
//   revoked  {"issuer","nonce"}
//
// Each builder takes the whole listing and returns its rows in order; none
// can fail.

#include <string>
#include <utility>
#include <vector>

#include "zu_iam_core/device_store.hpp"
#include "zu_iam_core/secrets.hpp"
#include "zu_json/value.hpp"
#include "zu_node_client/records.hpp"

namespace zu_iam::main {

std::vector<zu_json::Value> secret_meta_json(const std::vector<zu_iam_core::secrets::SecretSummary>& secrets);

std::vector<zu_json::Value> device_row_json(
    const std::vector<std::pair<std::string, zu_iam_core::device_store::Device>>& devices);

std::vector<zu_json::Value> revoked_pair_json(const std::vector<zu_node_client::R>& pairs);

}  // namespace zu_iam::main
