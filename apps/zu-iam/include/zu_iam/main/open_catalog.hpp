#pragma once
// The role catalog of the data directory that --data-dir names (or the
// default), opened for one command.

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/catalog/catalog.hpp"
#include "zu_iam/grant/grant_error.hpp"
#include "zu_iam/main/cli.hpp"

namespace zu_iam::main {

// "opening catalog: {}" around the error's display.
zu::Error opening_catalog_context(const grant::GrantError& error);

// Finds (and creates) the iam directory, then opens the catalog in it.
// Errors are single messages: the iam directory's display, or
// "opening catalog: node error: ...".
zu::Expected<catalog::Catalog, zu::Error> open_catalog(const Cli& cli);

// open_catalog() holding the catalog's lock until the catalog is destroyed;
// for commands that commit or compact.
zu::Expected<catalog::Catalog, zu::Error> open_catalog_for_update(const Cli& cli);

}  // namespace zu_iam::main
