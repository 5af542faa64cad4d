/*
 * Keeps the owner's yes or no in a small file and finds this computer's joining grant. File reads
 * go through read_text, which bounds the size and checks the encoding before the JSON parser sees
 * the text; failed_at puts the path in front of a reason. No state is held here between calls, so
 * a later call sees a changed file or environment.
 */
#include "printer_report/consent.hpp"

#include <cerrno>

#include "printer_report/report.hpp"
#include "zu/env.hpp"
#include "zu/file_io.hpp"
#include "zu/text.hpp"
#include "zu_json/json.hpp"

namespace printer_report {
namespace fs = std::filesystem;
namespace {

fs::path home() {
  if (auto h = zu::env_var("HOME")) return *h;
  if (auto h = zu::env_var("USERPROFILE")) return *h;
  return {};
}

// The file's text; ENOENT stays recognisable in the error's os_code.
zu::Expected<std::string, zu::Error> read_text(const fs::path& path, std::size_t limit) {
  auto bytes = zu::read_file(path, limit);
  if (!bytes) return zu::unexpected(std::move(bytes.error()));
  std::string text(bytes->begin(), bytes->end());
  if (!zu::is_valid_utf8(text)) return zu::unexpected(zu::Error("stream did not contain valid UTF-8"));
  return text;
}

ReportError failed_at(const fs::path& path, const std::string& why) {
  return ReportError::failed(path.string() + ": " + why);
}

}  // namespace

fs::path consent_path() {
  if (auto set = zu::env_var("PRINTER_REPORT_CONSENT")) return *set;
  const auto appdata = zu::env_var("APPDATA");
  const fs::path base = appdata ? fs::path(*appdata) : zu::config_home();
  return base / "zu-net" / "printer-report-consent.json";
}

zu::Expected<Consent, ReportError> consent() {
  const fs::path path = consent_path();
  auto text = read_text(path, kMaxConsentFile);
  if (!text) {
    // Only a missing file means that no answer was given yet. Other read errors must surface, or a
    // recorded yes that cannot be read would pass for a no.
    if (text.error().os_code() == ENOENT) return Consent{false, 0};
    return zu::unexpected(failed_at(path, text.error().message()));
  }
  auto value = zu_json::parse(*text);
  if (!value) return zu::unexpected(failed_at(path, value.error().to_string()));
  // The defaults stand for a value of the wrong type, each key on its own: {"at_ms":5,"yes":1}
  // reads as no at time 5.
  Consent out;
  if (const bool* yes = value->member("yes").if_bool()) out.yes = *yes;
  if (const std::uint64_t* at = value->member("at_ms").if_unsigned()) out.at_ms = *at;
  return out;
}

zu::Expected<Consent, ReportError> set_consent(bool yes) {
  // Taken once, so the returned answer and the file carry the same time.
  const std::uint64_t at = now_ms();
  const fs::path path = consent_path();
  const fs::path folder = path.parent_path();
  // A bare file name has no parent path, and then there is no folder to make.
  if (!folder.empty()) {
    if (auto made = zu::create_dirs(folder, zu::kSecretDirMode); !made) {
      return zu::unexpected(failed_at(folder, made.error().message()));
    }
  }
  const std::string text = "{\"at_ms\":" + std::to_string(at) + ",\"yes\":" + (yes ? "true" : "false") + "}";
  if (auto written = zu::replace_file(path, zu::as_bytes(text), zu::kSecretFileMode); !written) {
    return zu::unexpected(failed_at(path, written.error().message()));
  }
  return Consent{yes, at};
}

fs::path join_file() { return home() / ".config/bramble/join.json"; }

zu::Expected<std::string, ReportError> grant() {
  if (auto set = zu::env_var("PRINTER_REPORT_GRANT")) return *set;
  const fs::path path = join_file();
  auto text = read_text(path, kMaxJoinFile);
  // Every read failure ends here, broken UTF-8 included, so the reader's own reason is not passed
  // on.
  if (!text) return zu::unexpected(ReportError::failed("this computer has not joined zu-net yet (sign in first)"));
  auto value = zu_json::parse(*text);
  if (!value) return zu::unexpected(failed_at(path, value.error().to_string()));
  const std::string* token = value->member("grant").if_string();
  if (token == nullptr || token->empty()) return zu::unexpected(failed_at(path, "no grant"));
  return *token;
}

}  // namespace printer_report
