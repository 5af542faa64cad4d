/*
 * Loads the identity from the data directory and prints its node id; the JSON is joined by hand,
 * as hex digits need no escaping.
 */
#include "zu_iam/main/whoami_command.hpp"

#include "zu_iam/main/output.hpp"
#include "zu_iam/store/data_dir.hpp"

namespace zu_iam::main {
zu::Expected<void, zu::Error> whoami_command(const Cli& cli, const WhoamiArgs& args) {
  auto identity = store::load_identity(cli.data_dir);
  if (!identity) return zu::unexpected(std::move(identity).error());
  const std::string id = identity->node_id_hex();
  return write_stdout(args.json ? "{\"node_id\":\"" + id + "\"}\n" : id + "\n");
}

}  // namespace zu_iam::main
