/*
 * Sets up the identity that signs operator grants and mints those grants for devices.
 * load_cap_root_identity takes the key from the environment or the identity folder, and the
 * resource and lifetime from the environment with defaults. The resulting CapRoot then serves
 * mint_operator_grant, which turns a device id, an audience and a time into a signed grant. The
 * nonce counter is the only state a mint changes.
 */
#include "zu_iam/nodeauth/cap_root.hpp"

#include "zu/env.hpp"
#include "zu/hex.hpp"
#include "zu/text.hpp"
#include "zu_iam/nodeauth/nonce.hpp"
#include "zu_iam/policy/mint.hpp"
#include "zu_iam/policy/language.hpp"

namespace zu_iam::nodeauth {
namespace fs = std::filesystem;

namespace {

// One optional "+", then decimal digits without overflow; anything else none.
std::optional<std::uint64_t> read_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value never wraps. With 1844674407370955161 read so far, a
    // 5 is accepted and gives UINT64_MAX, while a 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The variable's trimmed text when it is set, valid and not blank.
std::optional<std::string> non_blank_var(const char* name) {
  auto value = zu::env_var(name);
  if (!value) return std::nullopt;
  const std::string_view trimmed = zu::trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// The checker's universe holds just kOperatorAbility, and mint_operator_grant hands that universe
// to mint_root.
CapRoot::CapRoot(policy::ResourceMatch resource_, zu_identity::Identity identity_, std::uint64_t ttl_secs_)
    : resource(std::move(resource_)),
      checker([] {
        const std::string universe[] = {std::string(kOperatorAbility)};
        return grant::GrantChecker{}.with_universe(universe);
      }()),
      identity(std::move(identity_)),
      ttl_secs(ttl_secs_),
      next_nonce(initial_nonce()) {}

// Written out because an atomic cannot be moved: the counter is read and carried over. No mint may
// run on the source during or after the move, or both objects would hand out the same nonces.
CapRoot::CapRoot(CapRoot&& other) noexcept
    : resource(std::move(other.resource)),
      checker(std::move(other.checker)),
      identity(other.identity),
      ttl_secs(other.ttl_secs),
      next_nonce(other.next_nonce.load()) {}

zu::Expected<CapRoot, zu::Error> load_cap_root_identity(const fs::path& dir) {
  std::optional<zu_identity::Identity> identity;
  // A non-blank seed takes precedence and the identity folder is then not touched. A malformed
  // seed is an error and does not fall back to the folder, which would sign with a different key.
  if (auto seed = non_blank_var("ZU_AUTH_CAP_ROOT_SEED")) {
    auto bytes = zu::hex_decode(*seed);
    if (!bytes) {
      return zu::unexpected(zu::Error(bytes.error().message()).context("ZU_AUTH_CAP_ROOT_SEED is not valid hex"));
    }
    if (bytes->size() != 32) return zu::unexpected(zu::Error("ZU_AUTH_CAP_ROOT_SEED must be 32 bytes (64 hex)"));
    std::array<std::uint8_t, 32> secret{};
    std::copy(bytes->begin(), bytes->end(), secret.begin());
    identity.emplace(zu_identity::Identity::from_secret_bytes(secret));
    std::fill(bytes->begin(), bytes->end(), 0);
    std::fill(secret.begin(), secret.end(), 0);
  } else {
    const fs::path folder = dir / "identity";
    auto loaded = zu_identity::Identity::load_or_generate(folder);
    if (!loaded) {
      return zu::unexpected(std::move(loaded).error().context("load/generate cap-root identity in " + folder.string()));
    }
    identity.emplace(std::move(*loaded));
  }

  policy::ResourceMatch resource{policy::ResourceMatch::Any{}};
  // Unset or blank leaves the grant open to any resource; text that does not parse stops the load.
  if (auto text = non_blank_var("ZU_AUTH_CAP_RESOURCE")) {
    auto parsed = policy::parse_resource(*text);
    if (!parsed) return zu::unexpected(zu::Error("ZU_AUTH_CAP_RESOURCE invalid: " + parsed.error().display()));
    resource = std::move(*parsed);
  }

  std::uint64_t ttl = kDefaultOperatorTtlSecs;
  // Unlike the resource, an unusable lifetime is not an error: "0", "1h" or an overflowing number
  // keeps the default, while "+3600" gives 3600.
  if (auto text = zu::env_var("ZU_AUTH_CAP_TTL_SECS")) {
    if (auto value = read_u64(zu::trim_unicode(*text)); value && *value != 0) ttl = *value;
  }
  return CapRoot(std::move(resource), std::move(*identity), ttl);
}

zu::Expected<std::string, zu::Error> mint_operator_grant(const CapRoot& root, std::string_view device_node_id,
                                                         std::string_view audience, std::uint64_t now) {
  auto device = grant::parse_principal(device_node_id);
  if (!device) {
    return zu::unexpected(zu::Error(device.error())
                              .context("device ZU NodeId '" + std::string(device_node_id) + "' is not a valid principal"));
  }
  policy::Conditions conditions;
  // Saturates rather than wrapping to an expiry in the past.
  conditions.not_after = now > UINT64_MAX - root.ttl_secs ? UINT64_MAX : now + root.ttl_secs;
  const auto policy = policy::Policy::single_allow({std::string(kOperatorAbility), "aud:" + std::string(audience)},
                                                   root.resource, conditions);
  // fetch_add gives concurrent mints different nonces. The number is used up even if the mint then
  // fails, so gaps in the sequence are normal.
  const std::uint64_t nonce = root.next_nonce.fetch_add(1);
  auto minted = policy::mint_root(root.checker.universe, root.identity, *device, policy, nonce);
  if (!minted) return zu::unexpected(zu::Error("mint operator grant: " + minted.error().display()));
  return std::move(minted->second);
}

}  // namespace zu_iam::nodeauth
