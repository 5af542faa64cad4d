#include "zu_iam/main/entry.hpp"

#include <exception>
#include <memory>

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
namespace {

// `text` with every line after the first indented by `indent`.
std::string continued(std::string_view text, std::string_view indent) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

}  // namespace

std::string error_report(const zu::Error& error) {
  std::string out = "Error: " + error.message() + "\n";
  const auto& causes = error.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) return out + "    " + continued(causes.front(), "    ") + "\n";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    std::string index = std::to_string(i);
    if (index.size() < 5) index.insert(0, 5 - index.size(), ' ');
    out += index + ": " + continued(causes[i], "       ") + "\n";
  }
  return out;
}

zu::Error not_available(std::string_view name) {
  return zu::Error("`" + std::string(name) + "` is not available in this build yet");
}

Outcome outcome_of(zu::Expected<void, zu::Error> result) {
  if (!result) return std::move(result).error();
  return ExitStatus{0};
}

boost::asio::awaitable<Outcome> ready(Outcome outcome) { co_return outcome; }

boost::asio::awaitable<Outcome> outcome_after(boost::asio::awaitable<zu::Expected<void, zu::Error>> handler) {
  co_return outcome_of(co_await std::move(handler));
}

boost::asio::awaitable<Outcome> dispatch(const Cli& cli) {
  const auto& command = cli.command.value;
  if (const auto* whoami = std::get_if<WhoamiArgs>(&command)) {
    co_return outcome_of(whoami_command(cli, *whoami));
  }
  if (const auto* grant = std::get_if<GrantArgs>(&command)) co_return outcome_of(grant_command(cli, *grant));
  if (const auto* verify = std::get_if<VerifyArgs>(&command)) co_return co_await verify_command(cli, *verify);
  if (const auto* sign = std::get_if<SignArgs>(&command)) co_return outcome_of(sign_command(cli, *sign));
  if (const auto* revoke = std::get_if<RevokeArgs>(&command)) co_return co_await revoke_command(cli, *revoke);
  if (const auto* revoked = std::get_if<RevokedArgs>(&command)) co_return co_await revoked_command(cli, *revoked);
  if (const auto* policy = std::get_if<PolicyCommands>(&command)) co_return outcome_of(policy_command(cli, *policy));
  if (const auto* role = std::get_if<RoleCommands>(&command)) co_return outcome_of(role_command(cli, *role));
  if (const auto* wallet = std::get_if<WalletCommands>(&command)) co_return outcome_of(wallet_command(cli, *wallet));
  if (const auto* node_auth = std::get_if<NodeAuthArgs>(&command)) {
    co_return outcome_of(co_await node_auth_command(cli, *node_auth));
  }
  if (const auto* daemon_args = std::get_if<DaemonArgs>(&command)) {
    co_return outcome_of(co_await daemon(cli, *daemon_args));
  }
  if (const auto* kv_host = std::get_if<KvHostArgs>(&command)) {
    co_return outcome_of(co_await kv_host_command(cli, *kv_host));
  }
  if (const auto* root = std::get_if<RootCommands>(&command)) co_return outcome_of(root_command(cli, *root));
  if (const auto* device = std::get_if<DeviceCommands>(&command)) co_return outcome_of(device_command(cli, *device));
  if (const auto* name = std::get_if<NameCommands>(&command)) co_return outcome_of(name_command(cli, *name));
  if (const auto* secret = std::get_if<SecretCommands>(&command)) co_return co_await secret_command(cli, *secret);
  if (const auto* attest = std::get_if<AttestCommands>(&command)) co_return co_await attest_command(cli, *attest);
  if (const auto* account = std::get_if<AccountCommands>(&command)) {
    co_return outcome_of(co_await account_command(cli, *account));
  }
  co_return Outcome{not_available(cli.command.name())};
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
  co_return co_await dispatch(*parsed);
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::unique_ptr<Runtime> runtime;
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
