#include "zu_iam/main/vault_context.hpp"

#include <algorithm>

#include "zu/hex.hpp"
#include "zu/text.hpp"
#include "zu_iam/grant/checker.hpp"
#include "zu_iam/main/helpers.hpp"
#include "zu_iam/main/open_wallet.hpp"
#include "zu_iam/main/secret_helpers.hpp"
#include "zu_iam/store/vault_pins.hpp"
#include "zu_node_client/node_api.hpp"

namespace zu_iam::main {
namespace {

using zu_iam_core::secrets::Entries;
using zu_iam_core::secrets::Page;
using zu_iam_core::secrets::Result;

constexpr std::size_t kRawChainMinDigits = 65;

class KvStoreVaultKv final : public zu_iam_core::secrets::VaultKv {
 public:
  explicit KvStoreVaultKv(kv_store::KvStore store) : store_(std::move(store)) {}

  boost::asio::awaitable<Result<std::optional<zu_json::Value>>> get(std::string key) const override {
    auto value = co_await store_.get(std::move(key));
    if (!value) co_return zu::unexpected(value.error().to_error());
    co_return std::move(*value);
  }
  boost::asio::awaitable<Result<void>> put(std::string key, zu_json::Value value) const override {
    auto stored = co_await store_.put(std::move(key), std::move(value));
    if (!stored) co_return zu::unexpected(stored.error().to_error());
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> del(std::string key) const override {
    auto deleted = co_await store_.del(std::move(key));
    if (!deleted) co_return zu::unexpected(deleted.error().to_error());
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<Entries>> list(std::string prefix) const override {
    auto items = co_await store_.list(std::move(prefix));
    if (!items) co_return zu::unexpected(items.error().to_error());
    co_return std::move(*items);
  }
  boost::asio::awaitable<Result<Page>> list_page(std::string prefix) const override {
    auto page = co_await store_.list_page(std::move(prefix));
    if (!page) co_return zu::unexpected(page.error().to_error());
    co_return Page{std::move(page->items), page->more};
  }

 private:
  kv_store::KvStore store_;
};

// The master this device last used in one namespace, in vault-pins.json.
// A change is made from the master this command read: when another command
// moved the pin on meanwhile (a re-key, say), its master stays, since going
// back would let the older master's records in again. A pin left behind
// only makes the next command follow the re-key chain further. A later
// read does not move the base: a master read just before a save (as when
// remembering a re-key) is another command's, not one the new master was
// checked against.
class FileMasterPin final : public zu_iam_core::secrets::MasterPin {
 public:
  FileMasterPin(store::VaultPins pins, std::string ns) : pins_(std::move(pins)), ns_(std::move(ns)) {}
  Result<std::optional<std::string>> get() const override {
    auto held = pins_.get(ns_, store::VaultPins::kMaster);
    if (held && !read_) read_ = *held;
    return held;
  }
  Result<void> set(const std::string& master_id) const override {
    if (!read_) {
      auto written = pins_.set(ns_, store::VaultPins::kMaster, master_id);
      if (written) read_ = master_id;
      return written;
    }
    auto changed = pins_.set_if(ns_, store::VaultPins::kMaster, *read_, master_id);
    if (!changed) return zu::unexpected(std::move(changed).error());
    if (*changed) read_ = master_id;
    return {};
  }

 private:
  store::VaultPins pins_;
  std::string ns_;
  // What this command first read, or last wrote; unset before either.
  mutable std::optional<std::optional<std::string>> read_;
};

// The secret versions this device last used in one namespace, in
// vault-pins.json; an entry not in the form written is refused there.
class FileVersionPin final : public zu_iam_core::secrets::VersionPin {
 public:
  FileVersionPin(store::VaultPins pins, std::string ns) : pins_(std::move(pins)), ns_(std::move(ns)) {}
  Result<std::optional<zu_iam_core::secrets::SeenVersion>> get(const std::string& name) const override {
    auto held = pins_.get_secret(ns_, name);
    if (!held) return zu::unexpected(std::move(held).error());
    const zu_json::Value* created = *held ? (*held)->find("createdAt") : nullptr;
    const zu_json::Value* version = *held ? (*held)->find("version") : nullptr;
    if (created == nullptr || !created->is_string() || version == nullptr || version->if_unsigned() == nullptr) {
      return std::optional<zu_iam_core::secrets::SeenVersion>();
    }
    return std::optional<zu_iam_core::secrets::SeenVersion>(
        zu_iam_core::secrets::SeenVersion{*created->if_string(), *version->if_unsigned()});
  }
  Result<void> set(const std::string& name, const zu_iam_core::secrets::SeenVersion& seen) const override {
    zu_json::Value value = zu_json::Value::object();
    value["createdAt"] = seen.created_at;
    value["version"] = seen.version;
    return pins_.set_secret(ns_, name, std::move(value));
  }

 private:
  store::VaultPins pins_;
  std::string ns_;
};

bool is_raw_chain(std::string_view text) {
  if (text.size() < kRawChainMinDigits) return false;
  return std::all_of(text.begin(), text.end(), zu::is_hex_digit);
}

// `text` with each run of digits long enough for a raw chain replaced by a
// note: a token with a stray character is still a bearer credential.
std::string without_chain_digits(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = i;
    while (end < text.size() && zu::is_hex_digit(text[end])) ++end;
    if (end == i) {
      out += text[i++];
      continue;
    }
    if (end - i < kRawChainMinDigits) {
      out.append(text.substr(i, end - i));
    } else {
      out += "(" + std::to_string(end - i) + " hexadecimal digits hidden)";
    }
    i = end;
  }
  return out;
}

// The one wallet entry whose grant names a kv action.
zu::Expected<std::optional<std::string>, zu::Error> kv_capability_in_wallet(const Cli& cli) {
  auto wallet = open_wallet(cli);
  if (!wallet) return zu::unexpected(std::move(wallet).error());
  const auto checker = grant::GrantChecker::standard();
  std::vector<std::pair<std::string, std::string>> candidates;
  for (const auto& [alias, entry] : wallet->aliases()) {
    if (!entry.cap) continue;
    auto view = grant::inspect(checker, *entry.cap);
    if (!view) continue;  // a token that does not decode is passed over
    if (!grants_kv_action(view->abilities)) continue;
    candidates.emplace_back(alias, *entry.cap);
  }
  if (candidates.empty()) return std::optional<std::string>();
  if (candidates.size() == 1) return std::optional<std::string>(candidates.front().second);
  std::string aliases;
  for (const auto& [alias, token] : candidates) aliases += (aliases.empty() ? "" : ", ") + alias;
  return zu::unexpected(zu::Error("the wallet holds " + std::to_string(candidates.size()) +
                                  " capabilities granting kv actions (" + aliases +
                                  "); name one with --caps <alias>"));
}

}  // namespace

bool grants_kv_action(std::span<const std::string> abilities) {
  constexpr std::string_view kArea = "kv:";
  for (const auto& ability : abilities) {
    if (ability.size() > kArea.size() && std::string_view(ability).starts_with(kArea)) return true;
  }
  return false;
}

std::shared_ptr<const zu_iam_core::secrets::VaultKv> vault_kv(kv_store::KvStore store) {
  return std::make_shared<KvStoreVaultKv>(std::move(store));
}

zu::Expected<std::optional<std::string>, zu::Error> vault_capability(const Cli& cli,
                                                                     const std::optional<std::string>& caps) {
  const std::string_view trimmed = caps ? zu::trim_unicode(*caps) : std::string_view();
  if (trimmed.empty()) return kv_capability_in_wallet(cli);
  if (is_raw_chain(trimmed)) return std::optional<std::string>(std::string(trimmed));
  auto wallet = open_wallet(cli);
  if (!wallet) return zu::unexpected(std::move(wallet).error());
  // The wallet keeps aliases as typed: " ops" may be an entry beside "ops",
  // so the alias as given is looked up before the trimmed one.
  const wallet::WalletEntry* entry = wallet->get(*caps);
  if (entry == nullptr) entry = wallet->get(trimmed);
  if (entry == nullptr || !entry->cap) {
    return zu::unexpected(zu::Error("--caps " + without_chain_digits(trimmed) +
                                    ": no wallet entry by that name (see `zu-iam wallet list`)"));
  }
  return entry->cap;
}

zu::Expected<zu_iam_core::secrets::Vault, zu::Error> vault_context(const Cli& cli, const VaultArgs& args) {
  auto device = device_key(cli.data_dir);
  if (!device) return zu::unexpected(std::move(device).error());
  std::string ns = args.ns ? *args.ns : device->id;
  std::string node = args.kv_node ? *args.kv_node : cli.node;
  auto iam = iam_dir_of(cli.data_dir);
  if (!iam) return zu::unexpected(std::move(iam).error());
  const store::VaultPins pins(*iam);
  auto pinned_host = pins.get(ns, store::VaultPins::kHost);
  if (!pinned_host) return zu::unexpected(std::move(pinned_host).error());
  kv_store::KvStore store(ns, std::move(node), zu_node_client::discover_token());
  store = std::move(store).with_host_pin(kv_store::HostPin{
      std::move(*pinned_host),
      [pins, ns](const std::string& host) { return pins.set(ns, store::VaultPins::kHost, host); }});
  auto caps = vault_capability(cli, args.caps);
  if (!caps) return zu::unexpected(std::move(caps).error());
  if (*caps) store = std::move(store).with_caps(**caps);
  zu_iam_core::secrets::Vault vault(vault_kv(std::move(store)), std::move(*device), ns);
  vault.pin = std::make_shared<FileMasterPin>(pins, ns);
  vault.versions = std::make_shared<FileVersionPin>(pins, ns);
  return vault;
}

zu::Expected<zu_iam_core::secrets::Vault, zu::Error> account_vault_context(const Cli& cli, const VaultArgs& args) {
  VaultArgs copy = args;
  if (!copy.ns) copy.ns = std::string(kAccountNamespace);
  return vault_context(cli, copy);
}

}  // namespace zu_iam::main
