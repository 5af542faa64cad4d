/*
 * Holds the conversions and input readers that command handlers share. Errors of type GrantError
 * become zu::Error here, input comes from a file or standard input under a size limit, and
 * command-line condition options become policy conditions with absolute times. A decoded token's
 * scope is also laid out here as text for the terminal.
 */
#include "zu_iam/main/helpers.hpp"

#include <unistd.h>

#include <cerrno>

#include "zu/clock.hpp"
#include "zu/file_io.hpp"
#include "zu/saturating.hpp"
#include "zu/text.hpp"
#include "zu_iam/main/output.hpp"
#include "zu_iam/store/store.hpp"

namespace zu_iam::main {

using zu::saturating_add;

zu::Error display_error(const grant::GrantError& error) { return zu::Error(error.display()); }

zu::Expected<std::filesystem::path, zu::Error> iam_dir_of(const std::optional<std::filesystem::path>& data_dir) {
  auto dir = store::iam_dir(data_dir);
  if (!dir) return zu::unexpected(display_error(dir.error()));
  return std::move(*dir);
}

zu::Expected<zu::Bytes, zu::Error> read_stdin(std::size_t max_bytes) {
  zu::Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read is not a failure; the read is simply tried again.
      if (errno == EINTR) continue;
      return zu::unexpected(zu::Error::from_errno(errno));
    }
    if (n == 0) return out;
    // Checked before appending, so out never grows past max_bytes. With a limit of 100000, chunks
    // of 65536 and 40000 add up to 105536 and give EFBIG, while exactly 100000 bytes are accepted.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return zu::unexpected(zu::Error::from_errno(EFBIG));
    out.insert(out.end(), buf, buf + n);
  }
}

zu::Expected<zu::Bytes, zu::Error> read_input(const std::optional<std::filesystem::path>& path) {
  // No path means standard input; either way the error says which source was being read.
  if (!path) {
    auto bytes = read_stdin();
    if (!bytes) return zu::unexpected(std::move(bytes).error().context("reading stdin"));
    return bytes;
  }
  auto bytes = zu::read_file(*path, kMaxInputBytes);
  if (!bytes) return zu::unexpected(std::move(bytes).error().context("reading " + path->string()));
  return bytes;
}

policy::Conditions conditions_from_args(const ConditionArgs& args) {
  // The clock is read once, so both ends of the window are measured from the same moment.
  const std::uint64_t now = zu::unix_s();
  policy::Conditions c;
  // An offset of 0 means the option is not in use and leaves the default bound. An offset too
  // large for 64 bits ends at the largest time instead of wrapping into the past.
  if (args.activates_in != 0) c.not_before = saturating_add(now, args.activates_in);
  if (args.expires_in != 0) c.not_after = saturating_add(now, args.expires_in);
  c.max_cpu = args.max_cpu;
  c.max_mem_mb = args.max_mem_mb;
  c.max_credits = args.max_credits;
  if (!args.allowed_ports.empty()) c.allowed_ports = args.allowed_ports;
  c.path_prefix = args.path_prefix;
  return c;
}

std::string token_summary(const grant::ScopeView& view) {
  // The token may be anyone's and is summarised unverified: control
  // characters in its texts are shown as escapes.
  using zu::escape_label;
  std::string abilities;
  for (std::size_t i = 0; i < view.abilities.size(); ++i) {
    if (i > 0) abilities += ", ";
    abilities += escape_label(view.abilities[i]);
  }
  std::string out;
  out += "root issuer : " + view.root_issuer + "\n";
  out += "audience    : " + view.audience + "\n";
  out += "depth       : " + std::to_string(view.depth) + "\n";
  out += "abilities   : " + abilities + "\n";
  out += "resource    : " + escape_label(view.resource) + "\n";
  out += "expires     : " + (view.not_after == 0 ? std::string("never") : std::to_string(view.not_after)) + "\n";
  return out;
}

zu::Expected<void, zu::Error> print_token_summary(const grant::ScopeView& view) {
  return write_stdout(token_summary(view));
}

}  // namespace zu_iam::main
