#pragma once
// A chain summarised for display: its root, its leaf and every link.

#include <cstdint>
#include <string>
#include <vector>

namespace zu_iam::main {

struct LinkView {
  std::string issuer;    // 64 lower-case hex digits
  std::string audience;  // 64 lower-case hex digits
  std::vector<std::string> abilities;
  std::string resource;  // resource text form
  std::uint64_t nonce = 0;
  std::uint64_t not_after = 0;  // 0 = none

  bool operator==(const LinkView&) const = default;
};

struct ScopeView {
  std::string root_issuer;
  std::string audience;
  std::uint64_t depth = 0;
  std::vector<std::string> abilities;
  std::string resource;
  std::uint64_t not_after = 0;
  std::vector<LinkView> links;

  bool operator==(const ScopeView&) const = default;
};

}  // namespace zu_iam::main
