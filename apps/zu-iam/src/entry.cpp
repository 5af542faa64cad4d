/*
 * Runs the command-line program from its arguments to an exit status. main prepares the process,
 * builds the runtime and blocks on async_main, which parses the arguments and hands the parsed
 * command to dispatch. A handler ends in an Outcome holding either an exit status or a zu::Error,
 * and main turns that into the return value. Errors that reach main are formatted by error_report
 * and end with status 1, while an exit decided by the parser skips dispatch and carries its own
 * status.
 */
#include "zu_iam/main/entry.hpp"

#include <csignal>
#include <exception>
#include <memory>
#include <variant>

#include "zu/overload.hpp"
#include "zu/text.hpp"
#include "zu/unique_fd.hpp"
#include "zu_iam/main/account_command.hpp"
#include "zu_iam/main/attest_command.hpp"
#include "zu_iam/main/device_command.hpp"
#include "zu_iam/main/grant_command.hpp"
#include "zu_iam/main/name_command.hpp"
#include "zu_iam/main/output.hpp"
#include "zu_iam/main/policy_command.hpp"
#include "zu_iam/main/role_command.hpp"
#include "zu_iam/main/root_command.hpp"
#include "zu_iam/main/secret_command.hpp"
#include "zu_iam/main/service_modes.hpp"
#include "zu_iam/main/sign_command.hpp"
#include "zu_iam/main/verify_command.hpp"
#include "zu_iam/main/wallet_command.hpp"
#include "zu_iam/main/whoami_command.hpp"

namespace zu_iam::main {
// Messages carry texts read from files and from the mesh: each line is shown
// with its control characters as escapes.
std::string error_report(const zu::Error& error) {
  using zu::escape_lines;
  std::string out = "Error: " + escape_lines(error.message()) + "\n";
  const auto& causes = error.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  // A lone cause is printed without a number, and its continuation lines get the same four-space
  // indent.
  if (causes.size() == 1) return out + "    " + escape_lines(causes.front(), "    ") + "\n";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    std::string index = std::to_string(i);
    // Right-aligns the index to five columns; with the ": " after it the text starts at column
    // seven, which is why continuation lines are indented by seven spaces. Index 3 becomes "    3:
    // ".
    if (index.size() < 5) index.insert(0, 5 - index.size(), ' ');
    out += index + ": " + escape_lines(causes[i], "       ") + "\n";
  }
  return out;
}

boost::asio::awaitable<Outcome> dispatch(const Cli& cli) {
  // std::visit needs one return type from all the lambdas, so each yields an awaitable of Outcome.
  // Handlers wrapped in ready have already run when the visit returns; the co_await then just
  // collects their result. A new command type needs its own lambda here or this does not compile.
  co_return co_await std::visit(
      zu::Overload{
          [&](const WhoamiArgs& a) { return ready(outcome_of(whoami_command(cli, a))); },
          [&](const GrantArgs& a) { return ready(outcome_of(grant_command(cli, a))); },
          [&](const VerifyArgs& a) { return verify_command(cli, a); },
          [&](const SignArgs& a) { return ready(outcome_of(sign_command(cli, a))); },
          [&](const RevokeArgs& a) { return revoke_command(cli, a); },
          [&](const RevokedArgs& a) { return revoked_command(cli, a); },
          [&](const PolicyCommands& c) { return ready(outcome_of(policy_command(cli, c))); },
          [&](const RoleCommands& c) { return ready(outcome_of(role_command(cli, c))); },
          [&](const WalletCommands& c) { return ready(outcome_of(wallet_command(cli, c))); },
          [&](const RootCommands& c) { return ready(outcome_of(root_command(cli, c))); },
          [&](const DeviceCommands& c) { return ready(outcome_of(device_command(cli, c))); },
          [&](const SecretCommands& c) { return secret_command(cli, c); },
          [&](const NodeAuthArgs& a) { return outcome_after(node_auth_command(cli, a)); },
          [&](const DaemonArgs& a) { return outcome_after(daemon(cli, a)); },
          [&](const KvHostArgs& a) { return outcome_after(kv_host_command(cli, a)); },
          [&](const NameCommands& c) { return ready(outcome_of(name_command(cli, c))); },
          [&](const AttestCommands& c) { return attest_command(cli, c); },
          [&](const AccountCommands& c) { return outcome_after(account_command(cli, c)); },
      },
      cli.command.value);
}

boost::asio::awaitable<Outcome> async_main(std::vector<std::string> argv) {
  auto parsed = Cli::from_arg_matches(argv);
  if (!parsed) {
    const cli::Exit& exit = parsed.error();
    if (exit.to_stderr) {
      write_stderr(exit.text);
    } else if (auto written = write_stdout(exit.text); !written) {
      // Help or version text that was asked for and not written is a failure.
      co_return Outcome{std::move(written).error()};
    }
    co_return ExitStatus{exit.status};
  }
  // The parsed Cli stays in this coroutine's frame until dispatch ends, so the handlers may hold
  // references to it across suspensions.
  co_return co_await dispatch(*parsed);
}

int main(int argc, char** argv) {
  // Output nobody reads is a write error, reported where it happens, rather
  // than an end in the middle of a change.
  ::signal(SIGPIPE, SIG_IGN);
  // Comes before anything here opens a descriptor: the system hands out the lowest free number, so
  // a file opened while 1 is closed would receive the program's output.
  if (auto filled = zu::fill_closed_standard_streams(); !filled) {
    write_stderr(error_report(filled.error()));
    return 1;
  }
  std::vector<std::string> args(argv, argv + argc);
  std::unique_ptr<Runtime> runtime;
  // Just the construction is guarded, so an exception thrown later by a command is not reported as
  // a failure to build the runtime.
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::exception& e) {
    write_stderr(std::string("Failed building the Runtime: ") + e.what() + "\n");
    return 1;
  }
  Outcome outcome = runtime->block_on(async_main(std::move(args)));
  if (const auto* failure = std::get_if<zu::Error>(&outcome)) {
    write_stderr(error_report(*failure));
    return 1;
  }
  return std::get<ExitStatus>(outcome).code;
}

}  // namespace zu_iam::main
