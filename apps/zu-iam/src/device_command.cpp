/*
 * Carries out the device subcommands against the device store found through the CLI's data
 * directory. device_command picks a handler by the type of the parsed arguments, and each handler
 * opens the store afresh, makes one call on it and either writes the outcome to stdout or returns
 * an error. Claim and request first settle a node id, so a bad one stops them before the store is
 * opened. A store call can fail outright or succeed with a refusal, and both end as a zu::Error.
 */
#include "zu_iam/main/device_command.hpp"

#include "zu/overload.hpp"
#include "zu/text.hpp"
#include "zu_iam/grant/checker.hpp"
#include "zu_iam/main/helpers.hpp"
#include "zu_iam/main/listing_rows.hpp"
#include "zu_iam/main/output.hpp"
#include "zu_iam/store/data_dir.hpp"
#include "zu_json/json.hpp"

namespace zu_iam::main {
namespace {

using zu_iam_core::device_store::DeviceStore;
using zu_iam_core::device_store::RevokeOutcome;

// Keeps the columns of the listing visible when a field is empty: "" becomes "-".
std::string or_dash(const std::string& text) { return text.empty() ? "-" : text; }

zu::Expected<void, zu::Error> claim(const Cli& cli, const DeviceClaimArgs& args) {
  auto node_id = device_node_id(cli, args.node_id);
  if (!node_id) return zu::unexpected(std::move(node_id).error());
  auto store = open_device_store(cli);
  if (!store) return zu::unexpected(std::move(store).error());
  auto claimed = store->claim(args.device_id, args.pub_b64, *node_id);
  if (!claimed) return zu::unexpected(std::move(claimed).error());
  // The call itself worked, but the store declined. That is an error and not a quiet success, so
  // the user learns that the request and approve route is needed.
  if (!*claimed) {
    return zu::unexpected(zu::Error("an admin device already exists \xE2\x80\x94 use `device request` then `device approve`"));
  }
  return write_stdout("claimed device '" + zu::escape_label(args.device_id) + "' as admin (node_id=" + *node_id +
                      ")\n");
}

zu::Expected<void, zu::Error> request(const Cli& cli, const DeviceRequestArgs& args) {
  auto node_id = device_node_id(cli, args.node_id);
  if (!node_id) return zu::unexpected(std::move(node_id).error());
  auto store = open_device_store(cli);
  if (!store) return zu::unexpected(std::move(store).error());
  auto role = store->request(args.device_id, args.pub_b64, *node_id, args.label);
  if (!role) return zu::unexpected(std::move(role).error());
  // Prints the role the store returned instead of assuming one, so the message reflects what the
  // store decided.
  return write_stdout("device '" + zu::escape_label(args.device_id) + "' is now " + *role + " (node_id=" + *node_id +
                      ")\n");
}

zu::Expected<void, zu::Error> list(const Cli& cli, const DeviceListArgs& args) {
  auto store = open_device_store(cli);
  if (!store) return zu::unexpected(std::move(store).error());
  const auto devices = store->list();
  // Handled before the empty check, so a script asking for JSON never receives the plain-text
  // hint.
  if (args.json) {
    return write_stdout(zu_json::to_pretty(zu_json::Value(device_row_json(devices))) + "\n");
  }
  if (devices.empty()) return write_stdout("(no devices enrolled \xE2\x80\x94 run `device claim`)\n");
  // The file may have been written elsewhere, and a requester picks its own
  // id and label: control characters are shown as escapes, never sent to
  // the terminal.
  using zu::escape_label;
  std::string out;
  for (const auto& [id, device] : devices) {
    out += escape_label(id) + "  " + escape_label(device.role) + "  " + or_dash(escape_label(device.label)) +
           "  node_id=" + or_dash(escape_label(device.node_id)) + "\n";
  }
  return write_stdout(out);
}

zu::Expected<void, zu::Error> approve(const Cli& cli, const DeviceIdArgs& args) {
  auto store = open_device_store(cli);
  if (!store) return zu::unexpected(std::move(store).error());
  auto approved = store->approve(args.device_id);
  if (!approved) return zu::unexpected(std::move(approved).error());
  // False means there was nothing pending under that id, which is reported as an error so that a
  // mistyped id doesn't look approved.
  if (!*approved) return zu::unexpected(zu::Error("no pending device '" + args.device_id + "' to approve"));
  return write_stdout("approved device '" + zu::escape_label(args.device_id) + "' (now admin)\n");
}

zu::Expected<void, zu::Error> revoke(const Cli& cli, const DeviceIdArgs& args) {
  auto store = open_device_store(cli);
  if (!store) return zu::unexpected(std::move(store).error());
  auto outcome = store->revoke(args.device_id);
  if (!outcome) return zu::unexpected(std::move(outcome).error());
  switch (*outcome) {
    case RevokeOutcome::Revoked:
      return write_stdout("revoked device '" + zu::escape_label(args.device_id) + "'\n");
    case RevokeOutcome::NoSuchDevice:
      return zu::unexpected(zu::Error("no such device '" + args.device_id + "'"));
    case RevokeOutcome::LastAdmin:
      // Leaves the switch for the refusal below it, which also gives the function a return on
      // every path.
      break;
  }
  return zu::unexpected(zu::Error("refusing to revoke the last admin device (would lock the operator out)"));
}

}  // namespace

// An explicit id takes precedence and the identity is then not loaded. Parsing serves only as a
// check: the text is returned exactly as given, not in a normalised form. Without an id, the
// node's own identity supplies it, and a failure to load that is returned.
zu::Expected<std::string, zu::Error> device_node_id(const Cli& cli, const std::optional<std::string>& node_id) {
  if (node_id) {
    auto parsed = grant::parse_principal(*node_id);
    if (!parsed) return zu::unexpected(zu::Error(parsed.error()).context("parsing --node-id"));
    return *node_id;
  }
  auto identity = store::load_identity(cli.data_dir);
  if (!identity) return zu::unexpected(std::move(identity).error());
  return identity->node_id_hex();
}

zu::Expected<DeviceStore, zu::Error> open_device_store(const Cli& cli) {
  auto dir = iam_dir_of(cli.data_dir);
  if (!dir) return zu::unexpected(std::move(dir).error());
  auto opened = DeviceStore::open(*dir, {});
  // The added context tells a failure to open the store apart from a failure to find its
  // directory, which is returned as it is.
  if (!opened) return zu::unexpected(std::move(opened).error().context("opening device store"));
  return std::move(*opened);
}

zu::Expected<void, zu::Error> device_command(const Cli& cli, const DeviceCommands& command) {
  // std::visit needs a handler for every alternative, so adding a device subcommand type without a
  // lambda here fails to compile.
  return std::visit(zu::Overload{
                        [&](const DeviceClaimArgs& a) { return claim(cli, a); },
                        [&](const DeviceRequestArgs& a) { return request(cli, a); },
                        [&](const DeviceListArgs& a) { return list(cli, a); },
                        [&](const DeviceApprove& a) { return approve(cli, a); },
                        [&](const DeviceRevoke& a) { return revoke(cli, a); },
                    },
                    command.args);
}

}  // namespace zu_iam::main
