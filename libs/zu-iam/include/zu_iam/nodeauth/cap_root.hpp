#pragma once
// A cap root: a signing identity kept apart from the node's own key that
// mints short-lived operator grants for devices. Each grant is one root
// link giving the device "auth:operator" and "aud:<audience>", limited to
// the cap root's resource and expiring ttl_secs after the time given.
//
// Loaded from the environment or a key folder:
//   ZU_AUTH_CAP_ROOT_SEED   the secret key as 64 hexadecimal digits; else
//                           <dir>/identity/node.key (created on first use)
//   ZU_AUTH_CAP_RESOURCE    the resource text of the command line; else any
//   ZU_AUTH_CAP_TTL_SECS    the lifetime; 600 when unset, blank, 0 or unreadable
//
// No command uses it; it is a facility of the grant code.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/grant/checker.hpp"
#include "zu_iam/policy/documents.hpp"
#include "zu_identity/identity.hpp"

namespace zu_iam::nodeauth {

inline constexpr std::uint64_t kDefaultOperatorTtlSecs = 600;
inline constexpr std::string_view kOperatorAbility = "auth:operator";

struct CapRoot {
  CapRoot(policy::ResourceMatch resource, zu_identity::Identity identity, std::uint64_t ttl_secs);
  CapRoot(CapRoot&& other) noexcept;

  policy::ResourceMatch resource;
  grant::GrantChecker checker;  // universe: "auth:operator" alone
  zu_identity::Identity identity;
  std::uint64_t ttl_secs;
  mutable std::atomic<std::uint64_t> next_nonce;  // starts at initial_nonce()

  std::string node_id_hex() const { return identity.node_id_hex(); }
};

zu::Expected<CapRoot, zu::Error> load_cap_root_identity(const std::filesystem::path& dir);

// The grant token for `device_node_id` (64 hexadecimal digits).
zu::Expected<std::string, zu::Error> mint_operator_grant(const CapRoot& root, std::string_view device_node_id,
                                                         std::string_view audience, std::uint64_t now);

}  // namespace zu_iam::nodeauth
