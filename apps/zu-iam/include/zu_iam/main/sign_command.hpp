#pragma once
// `zu-iam sign`: a proof of possession for one request, signed with this
// node's key: the bound message in hex, its signature, the nonce and time,
// as one compact JSON line or as three request header lines (--headers).
// Never creates a key.

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/main/cli.hpp"

namespace zu_iam::main {

zu::Expected<void, zu::Error> sign_command(const Cli& cli, const SignArgs& args);

}  // namespace zu_iam::main
