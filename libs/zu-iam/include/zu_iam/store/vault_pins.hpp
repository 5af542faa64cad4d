#pragma once
// What this device remembers of each vault namespace it used, kept in
// <iam dir>/vault-pins.json:
//
//   {"<namespace>": {"host": "<64-hex node id>", "master": "<16-hex master id>",
//                    "secrets": {"<name>": {"createdAt": "<time text>", "version": <n>}, ...}}, ...}
//
// "host" is the node that served the namespace on its first use (a later
// discovery answer naming another node is refused until the user accepts it
// with ZU_KV_NODE); "master" is the id of the vault master this device last
// used there (the vault core decides when it changes); "secrets" holds, per
// secret, the newest record this device opened or wrote there. Each change
// re-reads the file under vault-pins.json.lock and saves it whole,
// atomically (0600).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_json/value.hpp"

namespace zu_iam::store {

class VaultPins {
 public:
  static constexpr std::string_view kFileName = "vault-pins.json";
  static constexpr std::string_view kHost = "host";
  static constexpr std::string_view kMaster = "master";
  static constexpr std::string_view kSecrets = "secrets";

  explicit VaultPins(const std::filesystem::path& iam_dir);

  // The namespace's member `what` ("host" or "master"), none when unset.
  zu::Expected<std::optional<std::string>, zu::Error> get(std::string_view ns, std::string_view what) const;
  zu::Expected<void, zu::Error> set(std::string_view ns, std::string_view what, const std::string& value) const;
  // Sets it only while the file still holds `held` there (none: unset), and
  // says whether it did: another command may have changed it since `held`
  // was read.
  zu::Expected<bool, zu::Error> set_if(std::string_view ns, std::string_view what,
                                       const std::optional<std::string>& held, const std::string& value) const;
  // The member `name` of the namespace's "secrets" object, none when unset.
  zu::Expected<std::optional<zu_json::Value>, zu::Error> get_secret(std::string_view ns, std::string_view name) const;
  // Sets it, unless the file already holds the same secret ("createdAt") at
  // a higher "version": commands that run at once may land in any order.
  zu::Expected<void, zu::Error> set_secret(std::string_view ns, std::string_view name, zu_json::Value value) const;

 private:
  // Re-reads the file under its lock, lets `change` edit the namespace's
  // object and saves the file whole, unless `change` refuses.
  using Change = std::function<zu::Expected<void, zu::Error>(zu_json::Value&)>;
  zu::Expected<void, zu::Error> update(std::string_view ns, const Change& change) const;

  std::filesystem::path file_;
};

}  // namespace zu_iam::store
