// The report's signature checked by a program that shares no code with
// ours: the openssl command line verifies Ed25519 over the report tag and
// the body, with the public key made from the report's own node id.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <sstream>

#include "printer_report/report.hpp"
#include "zu/hex.hpp"
#include "zu_testing/temp_dir.hpp"

extern char** environ;

namespace printer_report {
namespace {

namespace fs = std::filesystem;

// The tag as the report format fixes it, written out here rather than taken
// from the code under test.
constexpr std::string_view kTag = "zu-printer-report1";

struct Ran {
  int status = -1;  // the exit status; -1 when it did not run or end normally
  std::string output;
};

// Runs argv (argv[0] looked up on PATH), its output and errors into `log`.
Ran run(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &files, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  Ran out;
  if (spawned != 0) return out;
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) out.status = WEXITSTATUS(status);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  out.output = text.str();
  return out;
}

std::string base64(const zu::Bytes& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 3; ++j) v = v << 8 | (j < n ? bytes[i + j] : 0u);
    for (std::size_t j = 0; j < 4; ++j) out += j <= n ? kDigits[(v >> (18 - 6 * j)) & 63] : '=';
  }
  return out;
}

// The PEM public key of an Ed25519 node id: SubjectPublicKeyInfo, a fixed
// 12-byte prefix followed by the 32 key bytes.
std::string public_key_pem(std::string_view node_hex) {
  zu::Bytes der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  const auto key = zu::hex_decode(node_hex).value();
  der.insert(der.end(), key.begin(), key.end());
  return "-----BEGIN PUBLIC KEY-----\n" + base64(der) + "\n-----END PUBLIC KEY-----\n";
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

zu_identity::Identity signer_identity(std::uint8_t first) {
  std::array<std::uint8_t, 32> seed{};
  std::iota(seed.begin(), seed.end(), first);
  return zu_identity::Identity::from_secret_bytes(seed);
}

TEST(PrinterReportOpenssl, TheSignatureVerifiesWithTheNodeIdAloneAndOnlyForThatBody) {
  SendReq req;
  req.machines = {{" FDM ", "Ünïcode \"maker\"", "M1\t", {256, 256, 256}, {"PLA", "PETG"}, 2}};
  req.printers = {{"X1C", serial_sha("01S00A123456789"), "RUNNING", {"0.4"}, {"PLA\\basic"}}};
  const auto signed_report = sign(req, signer_identity(1), 1'700'000'000'123).value();
  const std::string other_node = signer_identity(50).node_id_hex();
  const auto sig = zu::hex_decode(signed_report.sig).value();

  zu_testing::TempDir dir;
  write_bytes(dir / "sig", std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
  struct Case {
    const char* what;
    std::string node;
    std::string message;
    bool verifies;
  };
  std::string changed = signed_report.body;
  changed[changed.find("RUNNING")] = 'r';
  const Case cases[] = {
      {"the report as signed", signed_report.node, std::string(kTag) + signed_report.body, true},
      {"one character of the body changed", signed_report.node, std::string(kTag) + changed, false},
      {"the body without the tag", signed_report.node, signed_report.body, false},
      {"another node's key", other_node, std::string(kTag) + signed_report.body, false},
  };
  for (const auto& c : cases) {
    write_bytes(dir / "pub.pem", public_key_pem(c.node));
    write_bytes(dir / "message", c.message);
    const Ran ran = run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", (dir / "pub.pem").string(), "-rawin",
                         "-in", (dir / "message").string(), "-sigfile", (dir / "sig").string()},
                        dir / "log");
    ASSERT_NE(ran.status, -1) << "openssl did not run: " << ran.output;
    EXPECT_EQ(ran.status == 0, c.verifies) << c.what << ": " << ran.output;
    if (c.verifies) {
      EXPECT_EQ(ran.output, "Signature Verified Successfully\n") << c.what;
    }
  }
}

}  // namespace
}  // namespace printer_report
