/*
 * Runs the KV namespaces of one node. start claims the iam folder and yields a KvHost;
 * host_namespace then restores a namespace's journal, spawns its server, enters it in hosted_ and
 * saves the list of names. mutex_ guards hosted_, kept_ and saved_, and is let go before any file
 * work or await. The namespaces share one LinkRevocations, which refresh_revocations fills and
 * which treats links as revoked until the first fetch succeeds. advertise_loop and revocation_loop
 * repeat with kAdvertisePeriod between rounds.
 */
#include "zu_iam/kvhost/kvhost.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zu/file_io.hpp"
#include "zu/hex.hpp"
#include "zu/text.hpp"
#include "zu_iam/store/store.hpp"
#include "zu_node_client/events.hpp"

namespace zu_iam::kvhost {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace events = zu_node_client::events;

namespace {

constexpr std::string_view kTarget = "zu_iam::kvhost";
// The list file is small: a few hundred names of at most 64 bytes. Saves
// keep to it too, so that what is written reads back.
constexpr std::size_t kMaxPersistBytes = 1024 * 1024;

// The timer's error goes into ec and is dropped, so a wait that ends with an error returns
// normally instead of throwing into the loop. Both loops wait here, so the two periods change
// together.
asio::awaitable<void> wait_period(asio::any_io_executor executor) {
  asio::steady_timer timer(executor, kAdvertisePeriod);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

std::optional<grant::NodeId> node_key_of(std::string_view node_id) {
  grant::NodeId key{};
  if (!zu::hex_decode_into(zu::trim_unicode(node_id), key)) return std::nullopt;
  return key;
}

}  // namespace

// The folder lock moves into the host and is held for its lifetime. A loop or handler that still
// has a pointer to the host therefore also keeps the folder claimed.
KvHost::KvHost(zu_node_client::NodeApi api_, grant::GrantChecker checker_, fs::path persist_path_,
               std::shared_ptr<zu_coord::Coord> coord_, std::string node_id_, grant::NodeId node_key_,
               zu::FileLock lock)
    : api(std::move(api_)),
      checker(std::move(checker_)),
      persist_path(std::move(persist_path_)),
      coord(std::move(coord_)),
      node_id(std::move(node_id_)),
      node_key(node_key_),
      lock_(std::move(lock)) {}

// A sorted snapshot: the names are copied under the lock and sorted after it is released, so a
// slow caller never holds up hosting.
std::vector<std::string> KvHost::hosted() const {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mutex_);
    names.reserve(hosted_.size());
    for (const auto& [name, entry] : hosted_) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The new set takes the place of the old one rather than adding to it, so a link missing from the
// latest list is no longer counted as revoked.
void LinkRevocations::replace(revocation::RevocationSet set) {
  std::lock_guard lock(mutex_);
  set_ = std::move(set);
}

bool LinkRevocations::known() const {
  std::lock_guard lock(mutex_);
  return set_.has_value();
}

// Without a list the answer is true for each link, so checks made before the first successful
// fetch refuse. Returning false there would accept revoked links.
bool LinkRevocations::contains(const grant::NodeId& issuer, std::uint64_t nonce) const {
  std::lock_guard lock(mutex_);
  return !set_ || set_->contains(issuer, nonce);
}

// The test captures the shared pointer, not a copy of the set, so a namespace that got it at
// hosting time sees each later replace().
zu_cap::RevocationTest revocation_test(std::shared_ptr<const LinkRevocations> revoked) {
  return [revoked = std::move(revoked)](const grant::NodeId& issuer, std::uint64_t nonce) {
    return revoked->contains(issuer, nonce);
  };
}

// Keeps a name in the saved list whether or not it is hosted. A name can be in both kept_ and
// hosted_; listed() merges the two.
void KvHost::keep_listed(std::string ns) {
  std::lock_guard lock(mutex_);
  if (std::find(kept_.begin(), kept_.end(), ns) == kept_.end()) kept_.push_back(std::move(ns));
}

std::vector<std::string> KvHost::listed() const {
  // hosted() takes mutex_ itself, so it is called before the block below; calling it inside would
  // lock the same mutex twice.
  std::vector<std::string> names = hosted();
  {
    std::lock_guard lock(mutex_);
    names.insert(names.end(), kept_.begin(), kept_.end());
  }
  // With a and b hosted and b and c kept, the result is a, b, c. The fixed order lets
  // host_namespace compare the list with saved_ directly.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Null when the namespace is not hosted. The caller shares ownership, so the state stays valid
// after the lock is released even if the entry is replaced.
std::shared_ptr<authkv::AuthKv> KvHost::namespace_state(std::string_view ns) const {
  std::lock_guard lock(mutex_);
  auto it = hosted_.find(std::string(ns));
  return it == hosted_.end() ? nullptr : it->second.state;
}

// The name becomes a file name in the journal folder, so this set matters beyond looks: it has no
// slash, and a name such as ".." turns into the plain file "...json" once the suffix is added.
// Widening it means looking at host_namespace's journal path again.
bool valid_namespace(std::string_view ns) {
  if (ns.empty() || ns.size() > 64) return false;
  return std::all_of(ns.begin(), ns.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '.' || c == '_' || c == '-';
  });
}

zu::Expected<void, zu::Error> check_namespace(std::string_view ns) {
  if (valid_namespace(ns)) return {};
  return zu::unexpected(zu::Error("namespace " + std::string(ns) +
                                  " is not hostable: use 1-64 chars of [a-z0-9:._-] (e.g. `app:kelvaro-ai`)"));
}

zu::Expected<fs::path, zu::Error> journal_folder(const fs::path& iam_dir) {
  const fs::path folder = iam_dir / kJournalDirName;
  // A link here would carry every journal to wherever it points.
  auto ready = store::make_own_folder(folder);
  if (ready) return folder;
  // Make and Inspect carry a system cause worth wrapping. Link leaves the switch for the message
  // below, which tells the operator what to replace.
  zu::Error cause = std::move(ready.error().cause);
  switch (ready.error().step) {
    case store::OwnFolderError::Step::Make:
      return zu::unexpected(std::move(cause).context("make the kv journal folder " + folder.string()));
    case store::OwnFolderError::Step::Inspect:
      return zu::unexpected(std::move(cause).context("kv journal folder " + folder.string()));
    case store::OwnFolderError::Step::Link:
      break;
  }
  return zu::unexpected(
      zu::Error("kv journal folder " + folder.string() + " is a symbolic link; replace it with a folder of its own"));
}

// The steps run from local to remote: folder, lock, journal folder, node status, key, router. The
// lock is a local until the host takes it, so an early return gives the folder back. iam_dir is a
// reference used after suspensions, so the caller must keep the path alive until this completes,
// as boot does.
asio::awaitable<zu::Expected<std::shared_ptr<KvHost>, zu::Error>> start(zu_node_client::NodeApi api,
                                                                        grant::GrantChecker checker,
                                                                        const fs::path& iam_dir) {
  // First, so a second host on this folder changes nothing before it refuses.
  const fs::path lock_path = iam_dir / kLockFileName;
  if (auto made = zu::create_dirs(iam_dir, zu::kSecretDirMode); !made) {
    co_return zu::unexpected(std::move(made).error().context("make the iam folder " + iam_dir.string()));
  }
  // The zero wait makes a second host refuse at once instead of queueing for the folder. The
  // folder has to exist by now, since the lock file lives in it.
  auto lock = zu::FileLock::acquire(lock_path, zu::kSecretFileMode, std::chrono::milliseconds(0));
  // Only a lock held elsewhere fails without a system error; a file that
  // cannot be opened or locked (a link, a folder) is no other host.
  if (!lock && lock.error().os_code() != 0) {
    co_return zu::unexpected(std::move(lock).error().context("open the KV host's lock file " + lock_path.string()));
  }
  if (!lock) {
    co_return zu::unexpected(std::move(lock).error().context(
        "another KV host already serves " + iam_dir.string() + " (it holds " + lock_path.string() +
        "); stop it first, or give this one a data folder of its own"));
  }
  if (auto folder = journal_folder(iam_dir); !folder) co_return zu::unexpected(std::move(folder).error());
  auto status = co_await api.status();
  if (!status) {
    co_return zu::unexpected(
        std::move(status).error().context("connect coord to the local ZU node (is `zu start` running?)"));
  }
  // Checked before the router starts, so a refused start leaves no task behind.
  const auto key = node_key_of(status->node_id);
  if (!key) co_return zu::unexpected(zu::Error("local node id is not 64-hex"));
  auto coord = zu_coord::Coord::create(api);
  coord->spawn(co_await asio::this_coro::executor);
  auto host = std::make_shared<KvHost>(std::move(api), std::move(checker), iam_dir / kPersistFileName, std::move(coord),
                                     status->node_id, *key, std::move(*lock));
  // Awaited once so that the host normally starts with a revocation list. If the fetch fails the
  // host is returned all the same, and remote host requests are refused until revocation_loop
  // succeeds.
  co_await refresh_revocations(*host);
  co_return host;
}

// Gives true when the namespace was started, false when it was already hosted, and an error when
// it was refused. The name enters hosted_ only after its journal has been restored.
asio::awaitable<zu::Expected<bool, zu::Error>> host_namespace(std::shared_ptr<KvHost> host, std::string ns) {
  if (auto hostable = check_namespace(ns); !hostable) co_return zu::unexpected(std::move(hostable).error());
  {
    std::lock_guard lock(host->mutex_);
    // Tested before the limit, so asking again for a hosted name on a full node gives false and
    // not the limit error.
    if (host->hosted_.contains(ns)) co_return false;
    if (host->hosted_.size() >= kMaxHostedNamespaces) {
      co_return zu::unexpected(zu::Error(
          "this node already hosts " + std::to_string(kMaxHostedNamespaces) +
          " KV namespaces — the bound exists so one caller cannot exhaust the host. Retire one, or host " + ns +
          " on another node."));
    }
  }
  // start builds persist_path as a file inside the iam folder, so its parent is that folder. A
  // bare file name has an empty parent and is refused here.
  const fs::path iam_dir = host->persist_path.parent_path();
  if (iam_dir.empty()) co_return zu::unexpected(zu::Error("journal dir"));
  auto folder = journal_folder(iam_dir);  // again: a link may have been planted since the start
  if (!folder) co_return zu::unexpected(std::move(folder).error());
  const fs::path journal = *folder / (ns + ".json");

  // This node writes the namespace's log.
  const auto key = node_key_of(host->node_id);
  if (!key) {
    co_return zu::unexpected(
        zu::Error("local node id is not 64-hex: " + host->node_id).context("open authkv for " + ns));
  }
  // The log's name is the namespace behind a fixed prefix: app:notes is written to
  // "zu-kv/app:notes".
  auto log = zu_coord::Replicated::open_writer(host->coord, "zu-kv/" + ns, host->node_id);
  log->publish_from(host->publisher);
  auto state = std::make_shared<authkv::AuthKv>(ns, host->node_id, *key, host->checker, std::move(log));
  // The revocation hooks are set before the journal is restored and the server spawned, so no
  // request reaches a state that lacks them. They hold the host's LinkRevocations by shared
  // pointer and follow its updates.
  state->revocations = revocation_test(host->revoked);
  state->revocations_known = [revoked = host->revoked] { return revoked->known(); };
  state->verified_links = host->verified_links;
  authkv::guard_catch_up(state);
  // Restoring comes before serving, or early requests would be answered from a map still without
  // its saved entries. A failure ends the call with nothing spawned or entered in hosted_.
  if (auto restored = authkv::restore_journal(*state, journal); !restored) {
    co_return zu::unexpected(std::move(restored).error());
  }

  // The same signal goes to the server and into the hosted_ entry, which is how the server can be
  // stopped later.
  zu_node_client::serve::StopSignal stop;
  asio::co_spawn(co_await asio::this_coro::executor, authkv::serve(host->api, state, stop), asio::detached);
  {
    std::lock_guard lock(host->mutex_);
    // The lock was released after the first check, so another call may have entered the same name
    // meanwhile. Its server is then told to stop and this one takes the entry, leaving one entry
    // for the name.
    auto [it, inserted] = host->hosted_.try_emplace(ns, KvHost::Hosted{stop, state});
    if (!inserted) {
      it->second.stop.fire();
      it->second = KvHost::Hosted{stop, state};
    }
  }
  // At boot all names are kept before the first start. With a, b and c, starting a saves all
  // three; starting b and c then finds the list equal to saved_ and skips the write.
  std::vector<std::string> listed = host->listed();
  bool unchanged = false;
  {
    std::lock_guard lock(host->mutex_);
    unchanged = listed == host->saved_;
  }
  // A failure is reported as an event; the namespace is hosted either way.
  if (!unchanged && save_persisted(*host)) {
    // saved_ changes only after a successful write, so after a failure the next newly hosted
    // namespace tries the save again.
    std::lock_guard lock(host->mutex_);
    host->saved_ = std::move(listed);
  }
  events::emit(events::Event{events::Level::Info, kTarget, "kvhost: hosting", {{"ns", ns}}});
  co_return true;
}

// Writes out the journal of each hosted namespace that has changes, and returns a name and error
// for each that failed. A failure does not keep the others from being folded.
std::vector<std::pair<std::string, std::string>> fold_journals(const KvHost& host) {
  std::vector<std::shared_ptr<authkv::AuthKv>> states;
  for (const auto& name : host.hosted()) {
    if (auto state = host.namespace_state(name)) states.push_back(std::move(state));
  }
  std::vector<std::pair<std::string, std::string>> failed;
  for (const auto& state : states) {
    // Unchanged since its map file was written: nothing to fold.
    std::error_code ignored;
    // Zero counters alone are not enough: if the map file has gone, or its presence cannot be
    // determined, the journal is written again.
    const bool current = state->log_bytes == 0 && state->deleted_bytes == 0 && state->journal &&
                         fs::exists(*state->journal, ignored);
    if (current) continue;
    if (auto folded = authkv::append_journal(*state); !folded) failed.emplace_back(state->ns, folded.error());
  }
  return failed;
}

// A missing, unreadable, oversized or malformed list gives no names and no error, so boot carries
// on with the names from the device and the options.
std::vector<std::string> load_persisted(const fs::path& iam_dir) {
  auto bytes = zu::read_file(iam_dir / kPersistFileName, kMaxPersistBytes);
  if (!bytes) return {};
  auto persisted = Persisted::from_json(*bytes);
  if (!persisted) return {};
  return std::move(persisted->namespaces);
}

// Reports a failure as an event itself, which is why host_namespace can drop the returned error.
zu::Expected<void, zu::Error> save_persisted(const KvHost& host) {
  const Persisted list{host.listed()};
  const fs::path& path = host.persist_path;
  fs::path temp = path;
  // The temporary file sits beside the list: list.json would go through list.json.tmp.
  temp.replace_extension(".json.tmp");
  const std::string text = list.to_json_pretty();
  zu::Expected<void, zu::Error> saved;
  if (text.size() > kMaxPersistBytes) {
    // Kept names (refused at a start) add up: a list written past the read
    // limit would read back as no names at all.
    saved = zu::unexpected(zu::Error("the list would take " + std::to_string(text.size()) + " bytes, more than the " +
                                     std::to_string(kMaxPersistBytes) +
                                     " it can be read back from; remove the names no longer needed from it"));
  } else if (auto made = zu::create_dirs(path.parent_path(), zu::kSecretDirMode); !made) {
    saved = zu::unexpected(std::move(made).error());
  } else if (auto written = zu::replace_file_via(path, temp, zu::as_bytes(text), zu::kSecretFileMode); !written) {
    saved = zu::unexpected(std::move(written).error().cause);
  }
  if (!saved) {
    // The cause, not the context: the path is a field of its own.
    events::emit(events::Event{events::Level::Warn,
                               kTarget,
                               "kvhost: the hosted-namespace list was not saved; a restart will not host the "
                               "namespaces added since",
                               {{"path", path.string()}, {"error", saved.error().message()}}});
    saved = zu::unexpected(std::move(saved).error().context("save the hosted-namespace list " + path.string()));
  }
  return saved;
}

// A failed fetch leaves the current list untouched, so a node outage does not turn known
// revocations back into unknown ones. The set is reached through a pointer, so a const host is
// enough; the host must outlive the await.
asio::awaitable<void> refresh_revocations(const KvHost& host) {
  auto listed = co_await host.api.revoked();
  if (!listed) {
    const char* outcome = host.revoked->known() ? "the last list stays in force"
                                                : "no capability chain is accepted until a fetch succeeds";
    events::emit(events::Event{events::Level::Warn,
                               kTarget,
                               std::string("kvhost: cannot fetch the revoked links; ") + outcome,
                               {{"error", listed.error().message()}}});
    co_return;
  }
  host.revoked->replace(revocation::RevocationSet::from_pairs(*listed));
}

asio::awaitable<void> advertise_loop(std::shared_ptr<KvHost> host) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::vector<std::string> services{std::string(kControlService)};
    // The services are collected anew each round, so a namespace hosted since the last one is
    // advertised in the next without any signal to this loop.
    for (const auto& name : host->hosted()) services.push_back(authkv::discovery_key(name));
    for (auto& service : services) {
      auto advertised = co_await host->api.advertise(service);
      if (!advertised) {
        // Debug in spirit; the events module has information as its lowest level.
        events::emit(events::Event{events::Level::Info,
                                   kTarget,
                                   "advertise failed (retried)",
                                   {{"service", service}, {"error", advertised.error().message()}}});
      }
    }
    co_await wait_period(executor);
  }
}

asio::awaitable<void> revocation_loop(std::shared_ptr<KvHost> host) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    co_await refresh_revocations(*host);
    co_await wait_period(executor);
  }
}

}  // namespace zu_iam::kvhost
