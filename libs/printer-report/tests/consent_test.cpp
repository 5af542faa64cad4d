/*
 * Pins down where the owner's answer and the sign-in grant are looked up, how their files are read
 * and what recording an answer leaves on disk. The tests steer the code through environment
 * variables alone, pointing them into a temporary folder. Most are tables of file contents with
 * the expected value or the exact error text. Recording is checked both through the raw bytes of
 * the file and by reading it back with consent().
 */
#include "printer_report/consent.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "printer_report/report.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"

namespace printer_report {
namespace {

namespace fs = std::filesystem;

using Env = zu_testing::ScopedEnv;

// The stream closes on return, so the bytes are in the file before the code under test opens it.
void write(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The ranking is PRINTER_REPORT_CONSENT, APPDATA, XDG_CONFIG_HOME, HOME, USERPROFILE, then a
// relative path. The first wins even when empty, and a relative XDG_CONFIG_HOME such as "rel" is
// passed over for HOME.
TEST(PrinterReportConsentPath, Rules) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string path;
  };
  // Unset and empty are different inputs here. Rows unset the higher-ranked variables by name,
  // because the environment of the test run may hold them.
  const std::optional<std::string> unset;
  const Case cases[] = {
      {{{"PRINTER_REPORT_CONSENT", "/x/c.json"}, {"APPDATA", "/app"}}, "/x/c.json"},
      {{{"PRINTER_REPORT_CONSENT", ""}, {"APPDATA", "/app"}}, ""},
      {{{"PRINTER_REPORT_CONSENT", unset}, {"APPDATA", "/app"}, {"XDG_CONFIG_HOME", "/xdg"}},
       "/app/zu-net/printer-report-consent.json"},
      {{{"PRINTER_REPORT_CONSENT", unset}, {"APPDATA", unset}, {"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/h"}},
       "/xdg/zu-net/printer-report-consent.json"},
      {{{"PRINTER_REPORT_CONSENT", unset}, {"APPDATA", unset}, {"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}},
       "/h/.config/zu-net/printer-report-consent.json"},
      {{{"PRINTER_REPORT_CONSENT", unset}, {"APPDATA", unset}, {"XDG_CONFIG_HOME", unset}, {"HOME", unset},
        {"USERPROFILE", "/u"}},
       "/u/.config/zu-net/printer-report-consent.json"},
      {{{"PRINTER_REPORT_CONSENT", unset}, {"APPDATA", unset}, {"XDG_CONFIG_HOME", unset}, {"HOME", unset},
        {"USERPROFILE", unset}},
       ".config/zu-net/printer-report-consent.json"},
  };
  for (const auto& c : cases) {
    Env env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    EXPECT_EQ(consent_path().string(), c.path);
  }
}

class PrinterReportConsent : public ::testing::Test {
 protected:
  // Declared before file, whose initializer uses it; members are initialized in this order.
  zu_testing::TempDir dir;
  fs::path file = dir / "consent.json";
  Env env;
  void SetUp() override { env.set("PRINTER_REPORT_CONSENT", file.string()); }
};

// A missing file is an answer, not an error. An empty file, by contrast, fails to parse in
// FilesThatDoNotRead.
TEST_F(PrinterReportConsent, NoFileIsNoAtTimeZero) {
  auto c = consent();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, (Consent{false, 0}));
}

// Only a JSON true counts as yes; the string "true" and the number 1 do not. An at_ms that is
// negative, fractional or a string becomes 0 without cancelling the yes, while the largest 64-bit
// value is kept exactly. Valid JSON that is not an object reads as no at time 0.
TEST_F(PrinterReportConsent, WhatAFileSays) {
  struct Case {
    std::string text;
    Consent want;
  };
  const Case cases[] = {
      {R"({"at_ms":5,"yes":true})", {true, 5}},
      {" {\"yes\":true}\n", {true, 0}},
      {R"({"yes":"true","at_ms":5})", {false, 5}},
      {R"({"yes":1,"at_ms":5})", {false, 5}},
      {R"({"at_ms":-1,"yes":true})", {true, 0}},
      {R"({"at_ms":1.5,"yes":true})", {true, 0}},
      {R"({"at_ms":"5","yes":true})", {true, 0}},
      {R"({"at_ms":18446744073709551615,"yes":false,"other":[1]})", {false, 18446744073709551615u}},
      {"[true]", {false, 0}},
      {"null", {false, 0}},
  };
  for (const auto& c : cases) {
    write(file, c.text);
    auto got = consent();
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Columns count from 1, so the x in "{} x" is at column 4, and empty input reports column 0. The
// last row is one byte over the limit and all spaces: without a size check it would give a parse
// error instead.
TEST_F(PrinterReportConsent, FilesThatDoNotRead) {
  struct Case {
    std::string text;
    std::string why;
  };
  const Case cases[] = {
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"yes\":\xff}", "stream did not contain valid UTF-8"},
      {std::string(kMaxConsentFile + 1, ' '), "File too large (os error 27)"},
  };
  for (const auto& c : cases) {
    write(file, c.text);
    auto got = consent();
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), ReportError::failed(file.string() + ": " + c.why));
  }
  // With a folder in the file's place, consent() must report the read failure and not treat it as
  // a missing file.
  fs::remove(file);
  fs::create_directory(file);
  auto got = consent();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, file.string() + ": Is a directory (os error 21)");
}

TEST_F(PrinterReportConsent, RecordingWritesTheFileAndReadsBack) {
  // Neither a nor a/b exists yet, so set_consent has to create both.
  env.set("PRINTER_REPORT_CONSENT", (dir / "a/b/consent.json").string());
  const auto before = now_ms();
  auto yes = set_consent(true);
  ASSERT_TRUE(yes.has_value()) << yes.error().message;
  EXPECT_TRUE(yes->yes);
  EXPECT_GE(yes->at_ms, before);
  const fs::path written = dir / "a/b/consent.json";
  // Compared as raw text, which fixes the key order and the absence of spaces, not just the
  // values.
  EXPECT_EQ(read(written), R"({"at_ms":)" + std::to_string(yes->at_ms) + R"(,"yes":true})");
  EXPECT_EQ(consent().value(), *yes);
  struct stat st {};
  ASSERT_EQ(::stat(written.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. The file is for its owner alone, and so is the
  // created folder below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Recording again replaces the whole content, so the earlier yes and its time are gone.
  auto no = set_consent(false);
  ASSERT_TRUE(no.has_value());
  EXPECT_EQ(read(written), R"({"at_ms":)" + std::to_string(no->at_ms) + R"(,"yes":false})");
  EXPECT_EQ(consent().value(), (Consent{false, no->at_ms}));
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a/b"), fs::directory_iterator()), 1);
}

TEST_F(PrinterReportConsent, RecordingFailuresNameThePlace) {
  // A plain file stands where the folder is needed, so the error names that path and not the
  // consent file below it.
  write(dir / "plain", "x");
  env.set("PRINTER_REPORT_CONSENT", (dir / "plain/consent.json").string());
  auto r = set_consent(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ReportError::failed((dir / "plain").string() + ": File exists (os error 17)"));

  // A folder where the file should be: the write fails, the folder stays.
  fs::create_directory(dir / "taken");
  env.set("PRINTER_REPORT_CONSENT", (dir / "taken").string());
  r = set_consent(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, (dir / "taken").string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir / "taken"));
}

class PrinterReportGrant : public ::testing::Test {
 protected:
  zu_testing::TempDir dir;
  Env env;
  // The join file's place under HOME, which SetUp points at the temporary folder. SetUp makes the
  // parent folders but no file.
  fs::path join = dir / ".config/bramble/join.json";
  void SetUp() override {
    // The variable outranks the join file, so it must be unset for the file to be consulted.
    env.set("PRINTER_REPORT_GRANT", std::nullopt).set("HOME", dir.path().string());
    fs::create_directories(join.parent_path());
  }
};

// The join file holds another grant, so a fallback would show up as "abcd". Even an empty variable
// wins, and whitespace is kept; delivery trims it later.
TEST_F(PrinterReportGrant, TheVariableWinsUnchanged) {
  write(join, R"({"grant":"abcd"})");
  for (const char* value : {"  ab01 \n", ""}) {
    env.set("PRINTER_REPORT_GRANT", value);
    EXPECT_EQ(grant().value(), value);
  }
}

// A file that is not UTF-8 counts as not joined, like a missing one, whereas broken JSON is
// reported with the path. An empty, null, non-string or absent grant gives "no grant", and so does
// JSON that is not an object.
TEST_F(PrinterReportGrant, TheJoinFile) {
  struct Case {
    std::optional<std::string> text;  // nullopt: no file
    std::string want;                 // the grant, or "error: " and the message
  };
  const std::string path = join.string();
  const Case cases[] = {
      {R"({"expires_at":1,"grant":"ab01","issuer":"x","node":"y"})", "ab01"},
      {R"({"grant":" ab01 "})", " ab01 "},
      {std::nullopt, "error: this computer has not joined zu-net yet (sign in first)"},
      {"{\"grant\":\"\xff\"}", "error: this computer has not joined zu-net yet (sign in first)"},
      {"{", "error: " + path + ": EOF while parsing an object at line 1 column 1"},
      {R"({"grant":""})", "error: " + path + ": no grant"},
      {R"({"grant":null})", "error: " + path + ": no grant"},
      {R"({"grant":5})", "error: " + path + ": no grant"},
      {R"({"other":"ab"})", "error: " + path + ": no grant"},
      {R"(["ab"])", "error: " + path + ": no grant"},
  };
  for (const auto& c : cases) {
    // Clears the previous row's file so that the nullopt row really has none; removing an absent
    // file is not an error.
    fs::remove(join);
    if (c.text) write(join, *c.text);
    auto g = grant();
    // Both outcomes are folded into one string, so a single column can hold either the grant or
    // the message.
    EXPECT_EQ(g ? *g : "error: " + g.error().message, c.want) << c.text.value_or("(none)");
    if (!g) {
      EXPECT_EQ(g.error().kind, ReportError::Kind::Failed);
    }
  }
}

// join_file() reads the environment at each call, so the second expectation sees the new
// USERPROFILE.
TEST_F(PrinterReportGrant, WithoutAHomeTheJoinFileIsRelative) {
  env.set("HOME", std::nullopt).set("USERPROFILE", std::nullopt);
  EXPECT_EQ(join_file().string(), ".config/bramble/join.json");
  env.set("USERPROFILE", "/profile");
  EXPECT_EQ(join_file().string(), "/profile/.config/bramble/join.json");
}

}  // namespace
}  // namespace printer_report
