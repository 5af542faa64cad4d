/*
 * Builds a locale with localedef in a temporary folder and puts it in force for the whole process
 * until the object goes; on failure why_not_ holds the reason.
 */
#include "zu_testing/user_locale.hpp"

#include <clocale>

#include "zu_testing/program.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"

namespace zu_testing {

struct UserLocale::Folder {
  TempDir dir;
};

UserLocale::UserLocale(std::string_view source, std::string_view charset) : folder_(std::make_unique<Folder>()) {
  // Serves as both the folder localedef writes and the name setlocale looks up, such as
  // "en_US.UTF-8".
  const std::string name = std::string(source) + "." + std::string(charset);
  const ProgramRun built = run_program(
      {"localedef", "-i", std::string(source), "-f", std::string(charset), (folder_->dir / name).string()});
  if (built.status != 0) {
    why_not_ = "localedef could not build " + name + " (Debian's locales package has its sources): " + built.err;
    return;
  }
  const char* in_force = std::setlocale(LC_ALL, nullptr);
  // Copied before the switch, since a later setlocale may overwrite the string it returned.
  before_ = in_force != nullptr ? in_force : "C";
  // The C library reads LOCPATH as it loads a locale, and keeps what it loaded.
  const ScopedEnv path("LOCPATH", folder_->dir.path().string());
  if (std::setlocale(LC_ALL, name.c_str()) == nullptr) why_not_ = "the built locale " + name + " did not load";
}

UserLocale::~UserLocale() {
  if (active()) std::setlocale(LC_ALL, before_.c_str());
}

}  // namespace zu_testing
