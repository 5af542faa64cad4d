#include "zu_iam/main/secret_helpers.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <string>
#include <vector>

#include "zu/file_io.hpp"
#include "zu/random.hpp"
#include "zu/text.hpp"
#include "zu_iam/main/helpers.hpp"
#include "zu_iam/main/output.hpp"
#include "zu_secrets/enc.hpp"

namespace zu_iam::main {
namespace fs = std::filesystem;
using zu_secrets::SecretBytes;

namespace {

constexpr std::string_view kPrompt = "paste value (hidden): ";
constexpr std::string_view kPasswordAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789!@#$%^&*-_=+";
static_assert(kPasswordAlphabet.size() == 69);
constexpr std::size_t kDefaultBytes = 32;
constexpr std::size_t kDefaultPasswordLength = 24;
// A key file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

zu::Expected<SecretBytes, zu::Error> random_secret(std::size_t size) {
  SecretBytes bytes(size);
  if (auto drawn = zu::random_bytes(bytes.span()); !drawn) return zu::unexpected(std::move(drawn).error());
  return bytes;
}

SecretBytes text_secret(std::string text) {
  SecretBytes out(zu::as_bytes(text));
  zu_secrets::wipe(text);
  return out;
}

zu::Error unsupported_type(std::string_view lowered) {
  return zu::Error("unsupported secret type '" + std::string(lowered) +
                   "'. Supported: token, hex, password, base64, uuid, aes-256. (Key-pair types ed25519, x25519 "
                   "and rsa-* need key export through a web crypto interface that this command line does not have; "
                   "generate them with the separate `zu-secrets` tool for now).");
}

// One line of the descriptor, without trailing CR/LF; bounded.
zu::Expected<SecretBytes, zu::Error> read_line(int fd) {
  std::vector<std::uint8_t> line;
  std::uint8_t chunk[1];
  for (;;) {
    // One byte at a time: nothing after the line is taken from the input.
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      zu_secrets::wipe(std::span<std::uint8_t>(line));
      return zu::unexpected(zu::Error::from_errno(err));
    }
    if (n == 0) break;
    if (line.size() >= kMaxInputBytes) {
      zu_secrets::wipe(std::span<std::uint8_t>(line));
      return zu::unexpected(zu::Error::from_errno(EFBIG));
    }
    if (line.size() == line.capacity()) {
      // Grow by hand so that no earlier buffer is freed unwiped.
      std::vector<std::uint8_t> bigger;
      bigger.reserve(line.capacity() == 0 ? 64 : line.capacity() * 2);
      bigger.assign(line.begin(), line.end());
      zu_secrets::wipe(std::span<std::uint8_t>(line));
      line.swap(bigger);
    }
    line.push_back(chunk[0]);
    if (chunk[0] == '\n') break;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  SecretBytes out{zu::ByteView(line)};
  zu_secrets::wipe(std::span<std::uint8_t>(line.data(), line.capacity()));
  chunk[0] = 0;
  if (!zu::is_valid_utf8(zu::as_text(out.view()))) {
    return zu::unexpected(zu::Error("stream did not contain valid UTF-8"));
  }
  return out;
}

// Signals that end the program by default. One of them at the hidden prompt
// would leave the terminal without echo: the handler puts it back first.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
volatile sig_atomic_t g_quiet_fd = -1;
termios g_loud{};
struct sigaction g_before[std::size(kEndingSignals)];

extern "C" void restore_echo_and_end(int sig) {
  const int saved_errno = errno;
  if (g_quiet_fd >= 0) ::tcsetattr(g_quiet_fd, TCSANOW, &g_loud);
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    // Delivered again once this handler returns, as before it was caught.
    if (kEndingSignals[i] == sig) ::sigaction(sig, &g_before[i], nullptr);
  }
  ::raise(sig);
  errno = saved_errno;
}

// Echo off on the terminal for as long as it lives; the settings it found
// come back when it goes, also on an early return or an ending signal.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    g_loud = saved_;
    g_quiet_fd = fd_;
    struct sigaction catcher {};
    catcher.sa_handler = restore_echo_and_end;
    sigemptyset(&catcher.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], nullptr, &g_before[i]);
      // An ignored signal (nohup) stays ignored.
      caught_[i] = g_before[i].sa_handler != SIG_IGN && ::sigaction(kEndingSignals[i], &catcher, nullptr) == 0;
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      if (caught_[i]) ::sigaction(kEndingSignals[i], &g_before[i], nullptr);
    }
    g_quiet_fd = -1;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
  bool caught_[std::size(kEndingSignals)] = {};
};

// The key file, or nullopt when it does not exist (and only then: any other
// failure, and a blank or unreadable file, is an error and the file stays).
zu::Expected<std::optional<zu_secrets::DeviceKey>, zu::Error> read_key_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<zu_secrets::DeviceKey>();
    return zu::unexpected(zu::Error::from_errno(err).context("read " + path.string()));
  }
  auto bytes = zu::read_file(path, kMaxKeyFileBytes);
  if (!bytes) return zu::unexpected(std::move(bytes).error().context("read " + path.string()));
  SecretBytes content{zu::ByteView(*bytes)};
  zu_secrets::wipe(std::span<std::uint8_t>(*bytes));
  const std::string_view text = zu::as_text(content.view());
  if (!zu::is_valid_utf8(text)) {
    return zu::unexpected(zu::Error("stream did not contain valid UTF-8").context("read " + path.string()));
  }
  if (zu::trim_unicode(text).empty()) {
    return zu::unexpected(zu::Error("the device key file " + path.string() +
                                    " is blank; it is left as it is. Restore it from a backup, or move it away to "
                                    "generate a new key (vaults enrolled with the old key must then enrol this "
                                    "device again)"));
  }
  auto key = zu_secrets::DeviceKey::from_json(text);
  if (!key) return zu::unexpected(std::move(key).error().context("parse device key"));
  return std::optional<zu_secrets::DeviceKey>(std::move(*key));
}

}  // namespace

zu::Expected<SecretBytes, zu::Error> read_secret_input() {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  // Echo goes off before the prompt, so nothing typed after it shows.
  std::optional<EchoOff> quiet;
  if (terminal) quiet.emplace(STDIN_FILENO);
  if (terminal) write_stderr(kPrompt);
  auto line = read_line(STDIN_FILENO);
  if (terminal) {
    quiet.reset();
    write_stderr("\n");  // the typed newline was not echoed
  }
  if (!line) return zu::unexpected(std::move(line).error().context(terminal ? "reading value" : "reading value from stdin"));
  return std::move(*line);
}

zu::Expected<SecretBytes, zu::Error> generate_secret_value(std::string_view type, std::optional<std::size_t> length) {
  const std::string kind = zu::change_case(type, zu::LetterCase::Lower);
  const bool hex = kind == "token" || kind == "hex";
  const bool base64 = kind == "base64";
  const bool password = kind == "password" || kind == "pass";
  if (kind == "uuid") {
    auto bytes = random_secret(16);
    if (!bytes) return zu::unexpected(std::move(bytes).error());
    bytes->data()[6] = static_cast<std::uint8_t>((bytes->data()[6] & 0x0F) | 0x40);
    bytes->data()[8] = static_cast<std::uint8_t>((bytes->data()[8] & 0x3F) | 0x80);
    std::string digits = zu_secrets::enc::hex_encode(bytes->view());
    std::string text = digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
                       digits.substr(16, 4) + "-" + digits.substr(20, 12);
    zu_secrets::wipe(digits);
    return text_secret(std::move(text));
  }
  if (kind == "aes-256" || kind == "aes256") {
    auto bytes = random_secret(32);
    if (!bytes) return zu::unexpected(std::move(bytes).error());
    return text_secret(zu_secrets::enc::hex_encode(bytes->view()));
  }
  if (!hex && !base64 && !password) return zu::unexpected(unsupported_type(kind));

  const std::size_t size = length.value_or(password ? kDefaultPasswordLength : kDefaultBytes);
  if (size > kMaxGeneratedLength) {
    return zu::unexpected(zu::Error("secret length " + std::to_string(size) + " exceeds the limit of " +
                                    std::to_string(kMaxGeneratedLength)));
  }
  auto bytes = random_secret(size);
  if (!bytes) return zu::unexpected(std::move(bytes).error());
  if (hex) return text_secret(zu_secrets::enc::hex_encode(bytes->view()));
  if (base64) return text_secret(zu_secrets::enc::b64u_encode(bytes->view()));
  SecretBytes out(size);
  std::size_t filled = password_chars_from(bytes->view(), out.span());
  while (filled < size) {
    // About one byte in five is passed over; draw again for the rest.
    auto more = random_secret(size - filled + 16);
    if (!more) return zu::unexpected(std::move(more).error());
    filled += password_chars_from(more->view(), out.span().subspan(filled));
  }
  return out;
}

std::size_t password_chars_from(zu::ByteView random, std::span<std::uint8_t> out) {
  // 207 = 3 * 69: the bytes below it map evenly onto the alphabet.
  constexpr std::size_t kLimit = 256 - 256 % kPasswordAlphabet.size();
  std::size_t written = 0;
  for (std::uint8_t byte : random) {
    if (written == out.size()) break;
    if (byte >= kLimit) continue;
    out[written++] = static_cast<std::uint8_t>(kPasswordAlphabet[byte % kPasswordAlphabet.size()]);
  }
  return written;
}

std::string secret_env_name(std::string_view name) {
  const std::string upper = zu::change_case(name, zu::LetterCase::Upper);
  std::string out;
  out.reserve(upper.size());
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(upper.size());
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(upper.data(), i, length, c);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

zu::Expected<int, zu::Error> spawn_context(zu::Expected<int, zu::Error> started, std::string_view program) {
  if (!started) return zu::unexpected(std::move(started).error().context("spawning " + std::string(program)));
  return started;
}

zu::Expected<zu_secrets::DeviceKey, zu::Error> device_key(const std::optional<fs::path>& data_dir) {
  auto dir = iam_dir_of(data_dir);
  if (!dir) return zu::unexpected(std::move(dir).error());
  if (auto made = zu::create_dirs(*dir, zu::kSecretDirMode); !made) {
    return zu::unexpected(std::move(made).error().context("create " + dir->string()));
  }
  const fs::path path = *dir / kDeviceKeyFileName;
  // Two rounds at most: when another process creates the file between our
  // look and our write, the second round reads the key that won.
  for (int round = 0; round < 2; ++round) {
    auto existing = read_key_file(path);
    if (!existing) return zu::unexpected(std::move(existing).error());
    if (*existing) return std::move(**existing);

    auto key = zu_secrets::DeviceKey::generate();
    if (!key) return zu::unexpected(std::move(key).error().context("generate device key"));
    std::string text = key->to_json();
    // Never replaces a file: one that appeared meanwhile wins the next round.
    auto written = zu::create_file_once(path, zu::as_bytes(text), zu::kSecretFileMode);
    zu_secrets::wipe(text);
    if (!written) return zu::unexpected(std::move(written).error().context("write " + path.string()));
    if (!*written) continue;
    write_stderr("(generated this device's vault key in " + zu::escape_label(path.string()) + ")\n");
    return std::move(*key);
  }
  return zu::unexpected(zu::Error("device key file " + path.string() + " changed while it was being created"));
}

}  // namespace zu_iam::main
