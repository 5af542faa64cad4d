#pragma once
// Opening the accepted roots of a data directory, with the errors the
// commands show.

#include <filesystem>
#include <optional>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/account/roots.hpp"

namespace zu_iam::account {

// "opening roots: {display}"
zu::Error opening_roots_context(const grant::GrantError& error);

// The accepted roots of the iam directory under `data_dir` (the default data
// directory when absent).
zu::Expected<Roots, zu::Error> open_roots(const std::optional<std::filesystem::path>& data_dir);

// The same, loaded for update (Roots::load_for_update), for the commands
// that change the set.
zu::Expected<Roots, zu::Error> open_roots_for_update(const std::optional<std::filesystem::path>& data_dir);

}  // namespace zu_iam::account
