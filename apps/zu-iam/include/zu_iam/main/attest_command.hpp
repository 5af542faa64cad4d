#pragma once
// `zu-iam attest`: google (sign in, issue an e-mail attestation about a
// subject, store it, print it), show (the held attestations) and verify (one
// attestation from a file or standard input, or every held one; status 1
// when a check fails). An attestation counts as VALID only when it verifies
// and its provider is this node or one of its accepted roots.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_iam/main/cli.hpp"
#include "zu_iam/main/outcome.hpp"
#include "zu_iam_core/attestation.hpp"

namespace zu_iam::main {

// Where the sign-in's client id and secret are looked for when the
// environment holds no client id (--ns names another namespace).
inline constexpr std::string_view kGoogleVaultNamespace = "iam:google";

boost::asio::awaitable<Outcome> attest_command(const Cli& cli, const AttestCommands& command);

zu::Expected<void, zu::Error> attest_show(const Cli& cli, const AttestShowArgs& args);
// Status 1 after a "DENY: ..." line when a check fails.
Outcome attest_verify(const Cli& cli, const AttestVerifyArgs& args);

// "[{position}] {claim} level={} subject={16 hex}… provider={16 hex}… issued={} expires={|never} {VALID|INVALID (why)}\n"
std::string attestation_line(std::uint64_t position, const zu_iam_core::attestation::Attestation& attestation,
                             std::uint64_t now, std::span<const zu_iam_core::attestation::Key> trusted);

// "freshly issued attestation does not verify: {the error's message}"
zu::Error attestation_check_context(const zu::Error& error);

}  // namespace zu_iam::main
