/*
 * Makes a signed proof for one request and prints it either as three header lines or as one
 * compact JSON object. The caller's fields are checked first, then the node identity is loaded,
 * the body is hashed in chunks, and a message carrying the time and a fresh nonce is signed with
 * the identity's key. A failure at an earlier step returns before standard input is read or
 * anything is printed.
 */
#include "zu_iam/main/sign_command.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "zu/clock.hpp"
#include "zu/hex.hpp"
#include "zu/random.hpp"
#include "zu_iam/grant/checker.hpp"
#include "zu_iam/main/output.hpp"
#include "zu_iam/pop/pop.hpp"
#include "zu_iam/store/data_dir.hpp"
#include "zu_json/json.hpp"

namespace zu_iam::main {
namespace {

// SHA-256 of everything `fd` yields, as 64 lower-case hex digits. Streamed:
// a request body may be larger than memory wants to hold.
zu::Expected<std::string, zu::Error> sha256_of_fd(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // A null context is caught first, so the init call never sees one.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return zu::unexpected(zu::Error("SHA-256 is not available"));
  }
  std::array<std::uint8_t, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal that interrupts the read loses no data, so the hash goes on where it was.
      if (errno == EINTR) continue;
      return zu::unexpected(zu::Error::from_errno(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
  return zu::hex_encode(digest);
}

zu::Expected<std::string, zu::Error> body_digest(const std::optional<std::filesystem::path>& body_file) {
  // No body file gives an empty string, while an empty file gives the 64-digit hash of zero bytes;
  // the signed message tells the two apart.
  if (!body_file) return std::string();
  if (*body_file == "-") {
    auto digest = sha256_of_fd(STDIN_FILENO);
    if (!digest) return zu::unexpected(std::move(digest).error().context("reading stdin"));
    return digest;
  }
  const int fd = ::open(body_file->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zu::unexpected(zu::Error::from_errno(errno).context("reading " + body_file->string()));
  // The result is kept until the descriptor is closed, so a failed read does not leak it.
  auto digest = sha256_of_fd(fd);
  ::close(fd);
  if (!digest) return zu::unexpected(std::move(digest).error().context("reading " + body_file->string()));
  return digest;
}

}  // namespace

zu::Expected<void, zu::Error> sign_command(const Cli& cli, const SignArgs& args) {
  // The message is one field per line: a value holding a line feed would
  // sign a proof that every verifier refuses.
  for (const auto& [option, value] : {std::pair<std::string_view, const std::string&>{"--action", args.action},
                                      {"--method", args.method},
                                      {"--path", args.path}}) {
    if (value.find('\n') != std::string::npos) {
      return zu::unexpected(zu::Error(std::string(option) +
                                      " holds a line feed, which a proof cannot carry: no verifier would accept it"));
    }
  }
  auto dir = store::identity_dir(cli.data_dir);
  if (!dir) return zu::unexpected(std::move(dir).error());
  struct stat st;
  // Any stat failure ends here, a denied directory as well as an absent file, so the identity is
  // loaded only when its key file can be seen.
  if (::stat((*dir / zu_identity::kKeyFileName).c_str(), &st) != 0) {
    return zu::unexpected(zu::Error("no identity/node.key under " + dir->string() + ": nothing to sign with"));
  }
  auto identity = store::load_identity(cli.data_dir);
  if (!identity) return zu::unexpected(std::move(identity).error());
  const std::string requester = identity->node_id_hex();

  std::string on_node = requester;
  // The parsed key is written out again through hex32, so the message carries that form and not
  // the text as typed.
  if (args.on_node) {
    auto key = grant::parse_principal(*args.on_node);
    if (!key) return zu::unexpected(zu::Error(key.error()).context("parsing --on-node"));
    on_node = grant::hex32(*key);
  }
  auto digest = body_digest(args.body_file);
  if (!digest) return zu::unexpected(std::move(digest).error());

  // 16 random bytes become 32 hex digits, so two proofs for the same request differ even within
  // one second.
  std::array<std::uint8_t, 16> nonce_bytes{};
  if (auto drawn = zu::random_bytes(nonce_bytes); !drawn) return zu::unexpected(std::move(drawn).error());

  pop::PopMessage message;
  message.action = args.action;
  message.on_node = on_node;
  message.requester = requester;
  message.time = zu::unix_s();
  message.nonce = zu::hex_encode(nonce_bytes);
  message.method = args.method;
  message.path = args.path;
  message.body_sha256 = std::move(*digest);
  // Serialized once: the signature covers these exact bytes, and pop_msg is their hex form.
  // Building the text separately for each could let them drift apart.
  const std::string text = message.to_text();
  const std::string msg_hex = zu::hex_encode(zu::as_bytes(text));
  const std::string sig_hex = zu::hex_encode(identity->sign(zu::as_bytes(text)));

  // The header form has no separate nonce or time; they travel only inside the hex message.
  if (args.headers) {
    return write_stdout("X-ZU-Requester: " + requester + "\nX-ZU-Pop-Msg: " + msg_hex + "\nX-ZU-Pop-Sig: " + sig_hex +
                        "\n");
  }
  zu_json::Value out = zu_json::Value::object();
  out["nonce"] = message.nonce;
  out["pop_msg"] = msg_hex;
  out["pop_sig"] = sig_hex;
  out["requester"] = requester;
  out["time"] = message.time;
  return write_stdout(zu_json::to_compact(out) + "\n");
}

}  // namespace zu_iam::main
