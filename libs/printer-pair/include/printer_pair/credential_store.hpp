#pragma once
// The operating system's store of generic secrets, as the pairing store uses
// it: read, write and delete one secret by its target name, telling "there is
// none" apart from a failure. Each platform gives one implementation in its
// own folder (platform/secret_service/ for the Secret Service on Linux);
// nothing else talks to the platform's store.

#include <optional>
#include <string>
#include <string_view>

#include "zu/expected.hpp"

namespace printer_pair {

// One generic secret: found by its target name ("{user}.{service}").
struct CredentialEntry {
  std::string target;
  std::string user;
  std::string service;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret, or nothing when there is no such credential. Failures are
  // the store's own description.
  zu::Expected<std::optional<std::string>, std::string> read(const CredentialEntry& entry) {
    return read_impl(entry);
  }
  // Creates or replaces the credential.
  zu::Expected<void, std::string> write(const CredentialEntry& entry, std::string_view secret) {
    return write_impl(entry, secret);
  }
  // True when a credential was deleted, false when there was none.
  zu::Expected<bool, std::string> remove(const CredentialEntry& entry) { return remove_impl(entry); }

 protected:
  virtual zu::Expected<std::optional<std::string>, std::string> read_impl(const CredentialEntry& entry) = 0;
  virtual zu::Expected<void, std::string> write_impl(const CredentialEntry& entry, std::string_view secret) = 0;
  virtual zu::Expected<bool, std::string> remove_impl(const CredentialEntry& entry) = 0;
};

// This platform's store, alive for the whole run.
CredentialStore& platform_credential_store();

}  // namespace printer_pair
