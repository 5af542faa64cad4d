#include "bramble_native/join.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>

#include "bramble_native/faces.hpp"
#include "bramble_native/gate.hpp"
#include "bramble_native/http_get.hpp"
#include "bramble_native/resource_dir.hpp"
#include "bramble_native/runtime.hpp"
#include "zu/child_process.hpp"
#include "zu/clock.hpp"
#include "zu/error.hpp"
#include "zu/file_io.hpp"
#include "zu/hex.hpp"
#include "zu/text.hpp"
#include "zu/utf8.hpp"
#include "zu_cap/capability.hpp"
#include "zu_json/json.hpp"

namespace bramble_native {
namespace fs = std::filesystem;
using zu_json::Value;

namespace {

constexpr std::chrono::seconds kStatusLimit{15};
// Reading a key or a host name is instant, but nothing waits on these (they
// run off the window thread), so a busy computer gets room before the
// program is called broken; the wallet may also wait for its lock.
constexpr std::chrono::seconds kQuickChildLimit{15};
constexpr std::chrono::seconds kWalletLimit{30};
constexpr std::size_t kMaxJoinFile = 1u << 20;
constexpr std::size_t kMaxHostName = 63;
constexpr const char* kWalletAlias = "zu-net";

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string seconds_text(std::chrono::seconds limit) { return std::to_string(limit.count()) + " s"; }

// Runs a program with no input and both outputs captured (1 MiB of each
// kept), in a group of its own that is killed after `limit` (timed_out is
// then set); the failure to start is the system's text. A quit that leaves
// the wait behind would also leave the limit unkept, so the child ends with
// the program.
zu::Expected<zu::RunResult, std::string> run_captured(std::vector<std::string> argv, std::chrono::seconds limit) {
  zu::ChildSpec spec(std::move(argv));
  spec.in = zu::ChildStream::null();
  spec.out = zu::ChildStream::pipe();
  spec.err = zu::ChildStream::pipe();
  spec.group = zu::ChildSpec::Group::Own;
  spec.end_with_parent = true;
  zu::RunOptions options;
  options.limit = limit;
  auto run = zu::run(std::move(spec), options);
  if (!run) return zu::unexpected(run.error().message());
  return std::move(*run);
}

// Why the gate's grant is of no use to this node, or nothing: kept, it would
// show the computer as joined with a grant that gets it nowhere.
std::optional<std::string> unusable_grant(const std::string& node, const std::string& grant) {
  auto chain = zu_cap::decode_chain(grant);
  if (!chain || chain->empty()) return "the sign-in server's grant is not one I can read";
  zu_cap::NodeId self{};
  if (!zu::hex_decode_into(node, self) || chain->back().cap.audience != self) {
    return "the sign-in server's grant is for another computer";
  }
  const std::uint64_t now = zu::unix_s();
  for (const zu_cap::SignedCapability& link : *chain) {
    const std::uint64_t not_after = link.cap.caveats.not_after;
    if (not_after != 0 && not_after < now) return "the sign-in server's grant has already expired";
  }
  return std::nullopt;
}

std::string trimmed_text(const std::string& bytes) { return std::string(zu::trim_unicode(zu::lossy_utf8(bytes))); }

std::string text_member(const Value& object, const char* key) {
  const std::string* text = object.member(key).if_string();
  return text != nullptr ? *text : std::string();
}

// The saved join, when join.json can be read and parsed.
std::optional<Value> read_join_file() {
  const fs::path file = join_file();
  auto bytes = zu::read_file(file, kMaxJoinFile);
  if (!bytes) return std::nullopt;
  // It holds a grant: one found open to others (restored from a copy) is
  // closed to them now. A read-only mount, or another user's file behind a
  // link, cannot be.
  if (auto closed = zu::close_to_others(file);
      !closed && closed.error().os_code() != EROFS && closed.error().os_code() != EPERM) {
    std::cerr << file.string() << " is open to other users and could not be closed to them: "
              << closed.error().message() << std::endl;
  }
  auto parsed = zu_json::parse(zu::as_text(*bytes));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Hands the grant to the identity program's wallet. Its failure is only a
// note: the grant is safe in join.json either way.
void store_in_wallet(const std::string& issuer, const std::string& grant) {
  // "--" ends the options: the server's issuer is never read as one.
  zu::ChildSpec spec({zu_iam(), "wallet", "add", "--", kWalletAlias, issuer});
  spec.out = zu::ChildStream::null();
  spec.err = zu::ChildStream::null();
  spec.group = zu::ChildSpec::Group::Own;
  zu::RunOptions feed;
  feed.input = grant;
  feed.limit = kWalletLimit;
  auto result = zu::run(std::move(spec), feed);
  if (result && result->timed_out) {
    std::cerr << "zu-iam wallet add did not finish in " << seconds_text(kWalletLimit) << " and was stopped; the grant is in "
              << join_file().string() << std::endl;
  } else if (!result || result->input_error || result->status.code() != 0) {
    std::cerr << "zu-iam wallet add did not take the grant; it is in " << join_file().string() << std::endl;
  }
}

zu::Expected<std::string, std::string> status_address(const std::string& node) {
  auto base = gate_base_url();
  if (!base) return base;
  return *base + "/__gate/join/status?node=" + node;
}

}  // namespace

std::string zu_iam() {
  if (auto resources = resource_dir()) {
    fs::path bundled = *resources / "bin" / "zu-iam";
    std::error_code ec;
    if (fs::is_regular_file(bundled, ec)) return bundled.string();
  }
  return "zu-iam";
}

zu::Expected<std::string, std::string> node_key() {
  auto run = run_captured({zu_iam(), "whoami"}, kQuickChildLimit);
  if (!run) return zu::unexpected("zu is not installed on this computer (zu-iam: " + run.error() + ")");
  if (run->timed_out) {
    return zu::unexpected("zu-iam whoami did not finish in " + seconds_text(kQuickChildLimit) +
                          " and was stopped; check that zu is installed correctly, then open this app again");
  }
  std::string out = trimmed_text(run->out);
  if (out.size() == 64 && std::all_of(out.begin(), out.end(), zu::is_hex_digit)) return out;
  return zu::unexpected("zu-iam whoami gave no node key: " + trimmed_text(run->err));
}

std::string clean_hostname(std::string_view raw) {
  std::string name;
  for (char c : zu::trim_unicode(raw)) {
    if (name.size() == kMaxHostName) break;
    if (is_ascii_alnum(c) || c == '.' || c == '-') name.push_back(c);
  }
  if (name.empty() || !is_ascii_alnum(name.front())) return "computer";
  return name;
}

std::string hostname() {
  auto run = run_captured({"hostname"}, kQuickChildLimit);
  return clean_hostname(run && !run->timed_out ? zu::lossy_utf8(run->out) : std::string());
}

fs::path join_file() { return home_dir() / ".config/bramble/join.json"; }

zu::Expected<void, std::string> write_private(const fs::path& path, std::string_view bytes) {
  // Through a synced temporary file: a write cut short (a full disk, a stop,
  // a lost machine) leaves the previous join whole, never a part of either.
  auto written = zu::replace_file(path, zu::as_bytes(bytes), zu::kSecretFileMode);
  if (!written) return zu::unexpected(written.error().message());
  return {};
}

zu::Expected<std::string, std::string> invite_code(std::string_view invite) {
  std::string_view text = zu::trim_unicode(invite);
  auto slash = text.rfind('/');
  std::string_view piece = slash == std::string_view::npos ? text : text.substr(slash + 1);
  for (char c : piece) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_') {
      return zu::unexpected(std::string("that invite link is not one of ours"));
    }
  }
  return std::string(piece);
}

zu::Expected<void, std::string> join_start(const std::optional<std::string>& invite) {
  auto node = node_key();
  if (!node) return zu::unexpected(std::move(node).error());
  auto base = gate_base_url();
  if (!base) return zu::unexpected(std::move(base).error());
  std::string address = *base + "/__gate/join?node=" + *node + "&host=" + hostname();
  if (invite) {
    auto code = invite_code(*invite);
    if (!code) return zu::unexpected(std::move(code).error());
    if (!code->empty()) address += "&invite=" + *code;
  }
  if (auto opened = zu::open_in_browser(address, zu::ChildStream::null()); !opened) {
    return zu::unexpected("could not open the browser: " + opened.error().message());
  }
  return {};
}

Value join_state() {
  auto saved = read_join_file();
  auto node = node_key();
  if (!node) return zu_json::Object{{"error", node.error()}, {"joined", false}, {"node", nullptr}};
  Value expires_at;
  bool joined = false;
  if (saved) {
    expires_at = saved->member("expires_at");
    const std::string* saved_node = saved->member("node").if_string();
    joined = saved_node != nullptr && *saved_node == *node && !unusable_grant(*node, text_member(*saved, "grant"));
  }
  return zu_json::Object{{"expires_at", expires_at}, {"host", hostname()}, {"joined", joined}, {"node", *node}};
}

zu::Expected<std::string, std::string> join_settle(const std::string& node, const std::string& status_body) {
  auto parsed = zu_json::parse(status_body);
  if (!parsed) return zu::unexpected(std::string("the sign-in server gave an answer I could not read"));
  const Value& answer = *parsed;
  if (text_member(answer, "state") != "approved") return std::string("waiting");
  const std::string grant = text_member(answer, "grant");
  const std::string issuer = text_member(answer, "issuer");
  if (grant.empty()) return zu::unexpected(std::string("approved without a grant"));

  const Value saved = zu_json::Object{
      {"expires_at", answer.member("expires_at")}, {"grant", grant}, {"issuer", issuer}, {"node", node}};
  const std::string text = zu_json::to_compact(saved);
  // What is saved must read back: the file adds to the answer the client took.
  if (text.size() > kMaxJoinFile) return zu::unexpected(std::string("the sign-in server's approval is too large to keep"));
  if (auto unusable = unusable_grant(node, grant)) return zu::unexpected(std::move(*unusable));
  const fs::path file = join_file();
  if (auto made = zu::create_dirs(file.parent_path(), zu::kSecretDirMode); !made) {
    return zu::unexpected(made.error().message());
  }
  if (auto written = write_private(file, text); !written) return zu::unexpected(written.error());

  // Only an issuer that can be a node id goes to the wallet; zu-iam checks the rest.
  if (issuer.size() == 64) store_in_wallet(issuer, grant);
  return std::string("joined");
}

zu::Expected<std::string, std::string> join_poll() {
  auto node = node_key();
  if (!node) return zu::unexpected(std::move(node).error());
  auto address = status_address(*node);
  if (!address) return zu::unexpected(std::move(address).error());
  auto body = http_get_text(*address, kStatusLimit);
  if (!body) return zu::unexpected("the sign-in server did not answer (" + body.error() + ")");
  return join_settle(*node, *body);
}

void join_poll_async(Runtime& runtime, std::function<void(zu::Expected<std::string, std::string>)> done) {
  runtime.spawn([&runtime, done = std::move(done)]() mutable {
    auto node = node_key();
    if (!node) {
      done(zu::unexpected(std::move(node).error()));
      return;
    }
    auto address = status_address(*node);
    if (!address) {
      done(zu::unexpected(std::move(address).error()));
      return;
    }
    runtime.spawn_blocking(
        [url = std::move(*address)]() -> zu::Expected<std::string, std::string> {
          auto body = http_get_text(url, kStatusLimit);
          if (!body) return zu::unexpected("the sign-in server did not answer (" + body.error() + ")");
          return body;
        },
        [node = *node, done = std::move(done)](zu::Expected<std::string, std::string> body) {
          if (!body) {
            done(zu::unexpected(std::move(body).error()));
            return;
          }
          done(join_settle(node, *body));
        });
  });
}

}  // namespace bramble_native
