#pragma once
// `zu-iam role`: put, get, list, rm, attach, detach, effective-grants, audit
// and compact over the role catalog. Every write is recorded with this
// node's id as actor when the node key loads, without one otherwise.

#include <string>
#include <string_view>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/main/cli.hpp"
#include "zu_iam/policy/documents.hpp"

namespace zu_iam::main {

// "no such role '{}'".
zu::Error no_such_role_error(std::string_view name);

// How effective-grants shows a resource: Any, Node("…"), Tag("…"),
// AllOf(["a", "b"]), texts in diagnostic quotes.
std::string resource_diagnostic(const policy::ResourceMatch& resource);

zu::Expected<void, zu::Error> role_command(const Cli& cli, const RoleCommands& command);

}  // namespace zu_iam::main
