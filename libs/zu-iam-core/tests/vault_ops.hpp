#pragma once
// The vault operations that the schedule tests run, by kind, and what each
// did.

#include <string>
#include <vector>

#include "vault_fixture.hpp"

namespace zu_iam_core_testing {

enum class Kind { put, del, open, revoke, issue, redeem, recover, init };

struct Outcome {
  bool ok = false;
  std::string error;
  std::string token;                      // issue
  std::vector<std::string> not_resealed;  // revoke: the secrets it warned of
};

template <class T>
Outcome outcome_of(const Result<T>& result) {
  return result ? Outcome{true, "", "", {}} : Outcome{false, describe(result.error()), "", {}};
}

// `name` and `value` for put, del and open; `token` for redeem; `target` (a
// device id) for revoke. Issued tokens are valid for a day.
inline boost::asio::awaitable<Outcome> perform(Vault vault, Kind kind, std::string name, std::string value,
                                               std::string token, std::string target) {
  switch (kind) {
    case Kind::put:
      co_return outcome_of(co_await vault.put_secret(name, bytes(value), "t"));
    case Kind::del:
      co_return outcome_of(co_await vault.delete_secret(name));
    case Kind::open:
      co_return outcome_of(co_await vault.open_secret(name));
    case Kind::revoke: {
      auto report = co_await vault.revoke_device(target);
      Outcome out = outcome_of(report);
      if (report) {
        for (const auto& [secret, why] : report->not_resealed) out.not_resealed.push_back(secret);
      }
      co_return out;
    }
    case Kind::issue: {
      auto issued = co_await vault.issue_enrol_token("", 86'400);
      Outcome out = outcome_of(issued);
      if (issued) out.token = *issued;
      co_return out;
    }
    case Kind::redeem:
      co_return outcome_of(co_await vault.redeem_enrol_token(token, ""));
    case Kind::recover:
      co_return outcome_of(co_await vault.recover_owner(""));
    case Kind::init: {
      auto made = co_await vault.init("");
      if (made && !*made) co_return Outcome{false, "the vault exists", "", {}};
      co_return outcome_of(made);
    }
  }
  co_return Outcome{};
}

}  // namespace zu_iam_core_testing
