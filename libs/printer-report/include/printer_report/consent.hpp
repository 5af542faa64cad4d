#pragma once
// The owner's consent file and the lookup of this computer's joining grant.
// Both read the environment afresh on every call; nothing is cached.
//
// The consent file is compact JSON with exactly two keys, "at_ms" first:
//   {"at_ms":1718000000000,"yes":true}
// with no white space and no line end. It lies at PRINTER_REPORT_CONSENT when
// that is set (as it is, even empty), else at
//   {base}/zu-net/printer-report-consent.json
// where base is APPDATA when set, else XDG_CONFIG_HOME when it is an absolute
// path, else {home}/.config, and home is HOME, else USERPROFILE, else empty
// (paths then relative to the working folder). It is written whole through a
// temporary file and a rename, readable by the owner only (0600, new folders
// 0700), so a failed write leaves the earlier answer in place.

#include <filesystem>
#include <string>

#include "printer_report_api/records.hpp"
#include "zu/expected.hpp"

namespace printer_report {

using printer_report_api::Consent;
using printer_report_api::ReportError;

// Reads larger than these are refused: both files are a few hundred bytes.
inline constexpr std::size_t kMaxConsentFile = 64 * 1024;
inline constexpr std::size_t kMaxJoinFile = 1024 * 1024;

std::filesystem::path consent_path();

// The recorded answer; no file is "no" at time 0. A file that cannot be
// read or is not JSON fails with "{path}: {why}". A "yes" that is not a JSON
// boolean reads as no, an "at_ms" that is not a non-negative integer as 0.
zu::Expected<Consent, ReportError> consent();

// Records the answer with the current time, refusals the same way as yes.
// "{folder}: {why}" when the folder cannot be made, "{path}: {why}" when the
// file cannot be written.
zu::Expected<Consent, ReportError> set_consent(bool yes);

// {home}/.config/bramble/join.json, home as above.
std::filesystem::path join_file();

// PRINTER_REPORT_GRANT when set (as it is, not trimmed, possibly empty),
// else the non-empty text under "grant" in the join file:
//   join file unreadable   "this computer has not joined zu-net yet (sign in first)"
//   not JSON               "{path}: {parser's message}"
//   no non-empty text      "{path}: no grant"
zu::Expected<std::string, ReportError> grant();

}  // namespace printer_report
