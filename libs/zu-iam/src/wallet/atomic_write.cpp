#include "zu_iam/wallet/atomic_write.hpp"

#include "zu/file_io.hpp"
#include "zu/text.hpp"
#include "zu_iam/store/temp_files.hpp"

namespace zu_iam::wallet {
namespace fs = std::filesystem;

zu::Expected<void, zu::Error> write_atomic(const fs::path& target, zu::ByteView data) {
  if (!target.has_relative_path()) return zu::unexpected(zu::Error(target.string() + " has no parent"));
  const fs::path folder = target.parent_path();
  if (!folder.empty()) {
    if (auto made = zu::create_dirs(folder, zu::kSecretDirMode); !made) {
      return zu::unexpected(zu::Error("mkdir " + folder.string() + ": " + made.error().message()));
    }
  }
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == ".." || !zu::is_valid_utf8(name.string())) {
    return zu::unexpected(zu::Error("no file name"));
  }
  const fs::path temp = store::temp_path(target);
  auto written = zu::replace_file_via(target, temp, data, zu::kSecretFileMode);
  if (written) {
    store::remove_stale_temps(target);
    return {};
  }
  const auto& e = written.error();
  const std::string& cause = e.cause.message();
  switch (e.step) {
    case zu::WriteStepError::Step::Create:
      return zu::unexpected(zu::Error("create " + temp.string() + ": " + cause));
    case zu::WriteStepError::Step::Write:
      return zu::unexpected(zu::Error("write " + temp.string() + ": " + cause));
    case zu::WriteStepError::Step::Sync:
      return zu::unexpected(zu::Error("fsync: " + cause));
    case zu::WriteStepError::Step::Rename:
      break;
  }
  return zu::unexpected(zu::Error("rename " + temp.string() + " -> " + target.string() + ": " + cause));
}

}  // namespace zu_iam::wallet
