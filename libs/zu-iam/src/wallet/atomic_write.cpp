/*
 * Replaces a wallet file through zu::replace_private_file and turns a failure into an error text
 * for the step that failed. It sets no size limit and takes no lock, so callers that read, change
 * and write must do their own locking.
 */
#include "zu_iam/wallet/atomic_write.hpp"

#include "zu/file_io.hpp"

namespace zu_iam::wallet {
namespace fs = std::filesystem;

zu::Expected<void, zu::Error> write_atomic(const fs::path& target, zu::ByteView data) {
  auto written = zu::replace_private_file(target, data);
  if (written) return {};
  using Step = zu::PrivateWriteError::Step;
  const auto& e = written.error();
  // The path the failed step worked on, which can differ from target; the rename message therefore
  // gives both.
  const std::string where = e.path.string();
  const std::string& cause = e.cause.message();
  switch (e.step) {
    case Step::NoParent:
      return zu::unexpected(zu::Error(target.string() + " has no parent"));
    case Step::MakeDir:
      return zu::unexpected(zu::Error("mkdir " + where + ": " + cause));
    case Step::NoName:
      return zu::unexpected(zu::Error("no file name"));
    case Step::Create:
      return zu::unexpected(zu::Error("create " + where + ": " + cause));
    case Step::Write:
      return zu::unexpected(zu::Error("write " + where + ": " + cause));
    case Step::Sync:
      return zu::unexpected(zu::Error("fsync: " + cause));
    // Leaves the switch for the return below, so the function ends with a value on each path.
    case Step::Rename:
      break;
  }
  return zu::unexpected(zu::Error("rename " + where + " -> " + target.string() + ": " + cause));
}

}  // namespace zu_iam::wallet
