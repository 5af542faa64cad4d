/*
 * Turns lists of secrets, devices and revoked pairs into JSON rows, one object per input element
 * and in input order. The functions share no state and copy named fields one by one, so a field
 * added to a source struct stays out of the output until it is added here.
 */
#include "zu_iam/main/listing_rows.hpp"

namespace zu_iam::main {

std::vector<zu_json::Value> secret_meta_json(const std::vector<zu_iam_core::secrets::SecretSummary>& secrets) {
  std::vector<zu_json::Value> rows;
  rows.reserve(secrets.size());
  for (const auto& s : secrets) {
    zu_json::Value row = zu_json::Value::object();
    row["created_at"] = s.created_at;
    row["fp"] = s.fp;
    row["name"] = s.name;
    // The key is present in every row; a secret without public text gets a default-constructed
    // value instead of losing the key.
    row["public"] = s.public_text ? zu_json::Value(*s.public_text) : zu_json::Value();
    row["type"] = s.type;
    row["version"] = s.version;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<zu_json::Value> device_row_json(
    const std::vector<std::pair<std::string, zu_iam_core::device_store::Device>>& devices) {
  std::vector<zu_json::Value> rows;
  rows.reserve(devices.size());
  // The id is the first half of the pair, not a field of the device.
  for (const auto& [id, device] : devices) {
    zu_json::Value row = zu_json::Value::object();
    row["added_ts"] = device.added_ts;
    row["id"] = id;
    row["label"] = device.label;
    row["node_id"] = device.node_id;
    row["role"] = device.role;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<zu_json::Value> revoked_pair_json(const std::vector<zu_node_client::R>& pairs) {
  std::vector<zu_json::Value> rows;
  rows.reserve(pairs.size());
  for (const auto& pair : pairs) {
    zu_json::Value row = zu_json::Value::object();
    row["issuer"] = pair.issuer;
    row["nonce"] = pair.nonce;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace zu_iam::main
