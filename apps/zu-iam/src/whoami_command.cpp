#include "zu_iam/main/whoami_command.hpp"

#include "zu_iam/main/output.hpp"
#include "zu_iam/store/data_dir.hpp"

namespace zu_iam::main {
namespace {

constexpr std::string_view kOsWord = "linux";

}  // namespace

zu::Expected<void, zu::Error> whoami_command(const Cli& cli, const WhoamiArgs& args) {
  auto identity = store::load_identity(cli.data_dir);
  if (!identity) return zu::unexpected(std::move(identity).error());
  const std::string id = identity->node_id_hex();
  return write_stdout(args.json ? "{\"node_id\":\"" + id + "\"}\n" : id + "\n");
}

std::string default_device_label(std::string_view node_id) {
  return std::string(kOsWord) + "-" + std::string(node_id.substr(0, 8));
}

}  // namespace zu_iam::main
