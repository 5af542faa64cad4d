#pragma once
// Small pieces the command handlers share: whole inputs, conditions from the
// condition options, the six-line grant summary and passing a grant error on.

#include <filesystem>
#include <optional>
#include <string>

#include "zu/bytes.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/grant/grant_error.hpp"
#include "zu_iam/grant/scope_view.hpp"
#include "zu_iam/main/cli.hpp"
#include "zu_iam/policy/documents.hpp"

namespace zu_iam::main {

// The most any whole input is read to: the JSON store's bound.
inline constexpr std::size_t kMaxInputBytes = 64ull * 1024 * 1024;

// The grant error's display as the message, no causes.
zu::Error display_error(const grant::GrantError& error);

// <data dir>/iam as store::iam_dir finds (and makes) it; its failure as
// display_error gives it.
zu::Expected<std::filesystem::path, zu::Error> iam_dir_of(const std::optional<std::filesystem::path>& data_dir);

// All bytes of standard input, at most `max_bytes` (more is EFBIG).
zu::Expected<zu::Bytes, zu::Error> read_stdin(std::size_t max_bytes = kMaxInputBytes);

// The file's bytes, or all of standard input without a path. Errors:
// "reading {path}" / "reading stdin" over the system's error; an input over
// 64 MiB is refused the same way ("File too large").
zu::Expected<zu::Bytes, zu::Error> read_input(const std::optional<std::filesystem::path>& path);

// not_before / not_after counted from now (absent for 0, saturating), the
// ceilings and the path prefix copied, the ports absent when none are given.
policy::Conditions conditions_from_args(const ConditionArgs& args);

// root issuer, audience, depth, abilities, resource, expires ("never" for 0),
// each label padded to 12 characters.
std::string token_summary(const grant::ScopeView& view);
zu::Expected<void, zu::Error> print_token_summary(const grant::ScopeView& view);

}  // namespace zu_iam::main
