#pragma once
// A chain summarised for display: its root, its leaf and every link.
//
// Written as text its members keep the order below (compact for searching a
// held grant's abilities, pretty for `policy inspect --json`); as a JSON
// value (the "scope" member of the grant and wallet outputs) its objects
// list their keys in byte order like every generic value.

#include <cstdint>
#include <string>
#include <vector>

#include "zu_json/value.hpp"

namespace zu_iam::grant {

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

  std::string to_json() const;
  std::string to_json_pretty() const;

  bool operator==(const ScopeView&) const = default;
};

zu_json::Value scope_value(const ScopeView& view);

}  // namespace zu_iam::grant
