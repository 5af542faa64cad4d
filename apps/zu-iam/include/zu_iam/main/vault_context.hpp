#pragma once
// The vault handle of one command: this device's vault key, the namespace
// (--ns, else the key's id), a KV client reaching the mesh through --kv-node
// (else --node) and presenting the capability that --caps names (a raw hex
// chain of more than 64 digits, or a wallet alias: as typed, else trimmed),
// else the wallet's single entry that grants a kv: action. What the device
// remembers of the namespace (vault-pins.json: the host it first used, the
// master it last used) goes with the handle, so that another host or a
// master it cannot trace is refused.

#include <memory>
#include <span>
#include <string>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/kv_store/kv_store.hpp"
#include "zu_iam/main/cli.hpp"
#include "zu_iam_core/secrets.hpp"

namespace zu_iam::main {

inline constexpr std::string_view kAccountNamespace = "iam:account";

zu::Expected<zu_iam_core::secrets::Vault, zu::Error> vault_context(const Cli& cli, const VaultArgs& args);
// vault_context with "iam:account" in place of an absent --ns.
zu::Expected<zu_iam_core::secrets::Vault, zu::Error> account_vault_context(const Cli& cli, const VaultArgs& args);

// The capability text to present: --caps resolved as above, or none.
zu::Expected<std::optional<std::string>, zu::Error> vault_capability(const Cli& cli,
                                                                     const std::optional<std::string>& caps);

// Whether one of the abilities is a kv action ("kv:" and an action, such as
// "kv:read" or "kv:*"), read ability by ability: a "kv:" elsewhere in a
// capability (a resource tag, another area's action) does not count.
bool grants_kv_action(std::span<const std::string> abilities);

// A KV client as the vault's store; its errors become plain errors.
std::shared_ptr<const zu_iam_core::secrets::VaultKv> vault_kv(kv_store::KvStore store);

}  // namespace zu_iam::main
