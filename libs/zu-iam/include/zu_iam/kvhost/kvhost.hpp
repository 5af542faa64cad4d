#pragma once
// The KV host: this node serving vault key-value namespaces to the mesh.
//
// It starts from the local node (its id from GET /status, its replicated-log
// router), hosts namespaces on demand, each with a log of which this node is
// the writer, a journal "<iam>/kvhost/<ns>.json" and a service task on
// "zu-kv/<ns>/1", keeps the hosted names in "<iam>/kvhost-namespaces.json"
// so the next start hosts them again, and advertises "zu-iam-kvhost" and
// "zu-kv-<ns>" for each hosted name every 30 s.
//
// At most 256 namespaces, named by 1-64 characters of [a-z0-9:._-]. Nothing
// stops hosting a namespace once started.
//
// One host per data folder: start() takes "<iam>/kvhost.lock" and the host
// holds it for its life, since two hosts writing one folder's journals would
// cut each other's changes. The journal folder "<iam>/kvhost" must be a
// folder of its own, not a link. A clean stop folds every change log into
// its map file (fold_journals).

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu/file_lock.hpp"
#include "zu_coord/coord.hpp"
#include "zu_coord/replicated/replicated.hpp"
#include "zu_iam/authkv/authkv.hpp"
#include "zu_iam/grant/checker.hpp"
#include "zu_iam/kvhost/ctl_records.hpp"
#include "zu_iam/revocation/revocation_set.hpp"
#include "zu_node_client/node_api.hpp"
#include "zu_node_client/serve.hpp"

namespace zu_iam::kvhost {

inline constexpr std::chrono::seconds kAdvertisePeriod{30};
inline constexpr std::string_view kPersistFileName = "kvhost-namespaces.json";
inline constexpr std::string_view kJournalDirName = "kvhost";
inline constexpr std::string_view kLockFileName = "kvhost.lock";

// The links the node lists as revoked, as last fetched; every hosted
// namespace's write and catch-up checks consult it. Unknown until a fetch
// succeeds: the checks then refuse every chain, and contains() holds every
// link revoked.
class LinkRevocations {
 public:
  void replace(revocation::RevocationSet set);
  bool known() const;
  bool contains(const grant::NodeId& issuer, std::uint64_t nonce) const;

 private:
  mutable std::mutex mutex_;
  std::optional<revocation::RevocationSet> set_;
};

// The revocation test of the capability checks: the links `revoked` holds
// when a check runs.
zu_cap::RevocationTest revocation_test(std::shared_ptr<const LinkRevocations> revoked);

class KvHost {
 public:
  KvHost(zu_node_client::NodeApi api, grant::GrantChecker checker, std::filesystem::path persist_path,
         std::shared_ptr<zu_coord::Coord> coord, std::string node_id, grant::NodeId node_key, zu::FileLock lock);

  const zu_node_client::NodeApi api;
  const grant::GrantChecker checker;  // for remote "host" requests; each namespace gets a copy
  const std::filesystem::path persist_path;
  const std::shared_ptr<zu_coord::Coord> coord;
  const std::string node_id;  // as the node reported it
  const grant::NodeId node_key;
  const std::shared_ptr<LinkRevocations> revoked = std::make_shared<LinkRevocations>();
  const std::shared_ptr<authkv::VerifiedLinks> verified_links = std::make_shared<authkv::VerifiedLinks>();
  // The namespaces' logs publish their entries from this thread, so a
  // change is answered once it is on disk and applied, whatever the node's
  // pace.
  const std::shared_ptr<zu_coord::Publisher> publisher = zu_coord::Publisher::start();

  // The hosted names in byte order.
  std::vector<std::string> hosted() const;
  // A hosted namespace's service state, or none.
  std::shared_ptr<authkv::AuthKv> namespace_state(std::string_view ns) const;
  // Keeps a name that failed to host in the list file, so a passing fault
  // does not drop it for good.
  void keep_listed(std::string ns);
  // The names the list file holds: hosted and kept, in byte order.
  std::vector<std::string> listed() const;

 private:
  struct Hosted {
    zu_node_client::serve::StopSignal stop;  // ends the namespace's service task
    std::shared_ptr<authkv::AuthKv> state;
  };
  friend boost::asio::awaitable<zu::Expected<bool, zu::Error>> host_namespace(std::shared_ptr<KvHost> host,
                                                                              std::string ns);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Hosted> hosted_;
  std::vector<std::string> kept_;
  // The names host_namespace last saved: a hosting that leaves them as they
  // are (every name of a start is listed before the first is hosted) does
  // not write the file again.
  std::vector<std::string> saved_;
  zu::FileLock lock_;  // this data folder's, for the host's life
};

// Takes the data folder's host lock (another host holding it refuses the
// start), asks the node for this node's id, starts the router on the
// current executor and builds the host; no namespace is hosted yet.
boost::asio::awaitable<zu::Expected<std::shared_ptr<KvHost>, zu::Error>> start(zu_node_client::NodeApi api,
                                                                               grant::GrantChecker checker,
                                                                               const std::filesystem::path& iam_dir);

// True when this call started hosting `ns`, false when it was hosted already.
boost::asio::awaitable<zu::Expected<bool, zu::Error>> host_namespace(std::shared_ptr<KvHost> host, std::string ns);

bool valid_namespace(std::string_view ns);
// valid_namespace as a refusal: "namespace {} is not hostable: ...".
zu::Expected<void, zu::Error> check_namespace(std::string_view ns);

// "<iam>/kvhost", made (0700) when missing; refused when it is a link.
zu::Expected<std::filesystem::path, zu::Error> journal_folder(const std::filesystem::path& iam_dir);

// Folds each hosted namespace's change log into its map file, as a clean
// stop does; the names that failed, each with its cause.
std::vector<std::pair<std::string, std::string>> fold_journals(const KvHost& host);

// The names in the list file, in file order; empty when it is missing or
// does not read.
std::vector<std::string> load_persisted(const std::filesystem::path& iam_dir);
// Rewrites the list file with the listed names; a failure leaves the old
// one, is reported as an event and returned.
zu::Expected<void, zu::Error> save_persisted(const KvHost& host);

// Fetches the node's revoked links into `host.revoked`; a failure keeps the
// last set (or none) and is reported as an event.
boost::asio::awaitable<void> refresh_revocations(const KvHost& host);

// Advertises the control service and every hosted namespace, then waits
// kAdvertisePeriod, forever.
boost::asio::awaitable<void> advertise_loop(std::shared_ptr<KvHost> host);

// Refreshes the revoked links, then waits kAdvertisePeriod, forever. A loop
// of its own: advertising every namespace may take each call's whole time
// limit, and a revocation must not wait for that.
boost::asio::awaitable<void> revocation_loop(std::shared_ptr<KvHost> host);

}  // namespace zu_iam::kvhost
