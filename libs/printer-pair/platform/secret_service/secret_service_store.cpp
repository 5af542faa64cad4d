// The credential store on Linux: the desktop's Secret Service (GNOME Keyring,
// KWallet) through libsecret. A credential is one item of the default
// collection, found by its target name; the secret is stored as UTF-8 text.
// This is the only file that includes libsecret.

#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "printer_pair/credential_store.hpp"

namespace printer_pair {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema out{};
    out.name = "net.zu.GenericCredential";
    out.flags = SECRET_SCHEMA_NONE;
    out.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[2] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return out;
  }();
  return &s;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// No session bus, or no keyring on it: the usual state of a machine where
// no desktop keyring runs, which the D-Bus text alone does not tell.
bool unreachable(const GError& e) {
  if (e.domain == G_IO_ERROR) return true;
  return e.domain == G_DBUS_ERROR && (e.code == G_DBUS_ERROR_SERVICE_UNKNOWN || e.code == G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

std::string describe(const ErrorPtr& e) {
  if (!e || e->message == nullptr) return "the Secret Service failed";
  if (!unreachable(*e)) return e->message;
  return "no Secret Service (desktop keyring) could be reached (" + std::string(e->message) +
         "); start a keyring such as GNOME Keyring or KWallet, then try again";
}

class SecretServiceStore final : public CredentialStore {
 protected:
  zu::Expected<std::optional<std::string>, std::string> read_impl(const CredentialEntry& entry) override {
    GError* raw = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &raw, "target", entry.target.c_str(), nullptr);
    ErrorPtr error(raw);
    if (error) return zu::unexpected(describe(error));
    if (secret == nullptr) return std::optional<std::string>();
    std::string out(secret);
    secret_password_free(secret);  // clears it before freeing
    return std::optional<std::string>(std::move(out));
  }

  zu::Expected<void, std::string> write_impl(const CredentialEntry& entry, std::string_view secret) override {
    const std::string text(secret);
    GError* raw = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, entry.target.c_str(),
                                                   text.c_str(), nullptr, &raw, "target", entry.target.c_str(),
                                                   "user", entry.user.c_str(), "service", entry.service.c_str(),
                                                   nullptr);
    ErrorPtr error(raw);
    if (error || !ok) return zu::unexpected(describe(error));
    return {};
  }

  zu::Expected<bool, std::string> remove_impl(const CredentialEntry& entry) override {
    GError* raw = nullptr;
    const gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &raw, "target", entry.target.c_str(), nullptr);
    ErrorPtr error(raw);
    if (error) return zu::unexpected(describe(error));
    return removed != FALSE;
  }
};

}  // namespace

CredentialStore& platform_credential_store() {
  // Never destroyed: the poller may still use it while the program exits.
  static auto* store = new SecretServiceStore();
  return *store;
}

}  // namespace printer_pair
