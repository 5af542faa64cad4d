// Two devices' `account` commands over one namespace, interleaved at every
// store request: the first stopped after k requests while the second runs
// whole, then the first finished; or the first stopped for good, the second
// run, and the first run again. After each schedule every device told it is
// in the account must act as one, a revoked device must not, and the
// account key and its custodied root must stay one.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "zu/clock.hpp"
#include "zu/hex.hpp"
#include "zu_iam/account/enroll.hpp"
#include "zu_iam/main/account_command.hpp"
#include "zu_iam/main/vault_context.hpp"
#include "zu_iam/account/roots.hpp"
#include "zu_iam/store/data_dir.hpp"
#include "zu_iam/store/store.hpp"
#include "zu_iam/wallet/wallet.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/heap.hpp"
#include "zu_testing/run_async.hpp"
#include "zu_testing/temp_dir.hpp"
#include "zu_iam_core_testing/gated_kv.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zu_iam_core::secrets;
using zu_iam::main::Cli;
using zu_json::Value;
using zu_iam_core_testing::GatedKv;

// The namespace, held in memory.
class MemoryKv : public VaultKv {
 public:
  boost::asio::awaitable<Result<std::optional<Value>>> get(std::string key) const override {
    auto it = data.find(key);
    if (it == data.end() || it->second.is_null()) co_return std::optional<Value>();
    co_return std::optional<Value>(it->second);
  }
  boost::asio::awaitable<Result<void>> put(std::string key, Value value) const override {
    data[key] = std::move(value);
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> del(std::string key) const override {
    data.erase(key);
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<Entries>> list(std::string prefix) const override {
    Entries out;
    for (auto it = data.lower_bound(prefix); it != data.end() && it->first.starts_with(prefix); ++it) {
      out.emplace_back(it->first, it->second);
    }
    co_return out;
  }
  mutable std::map<std::string, Value> data;
};

struct Op {
  std::string label;
  std::string device;             // its data folder
  std::vector<std::string> args;  // after "account"
};

struct Outcome {
  bool ok = false;
  std::string out;
  std::string error;
  std::string warned;  // standard error
};

class AccountScheduleTest : public ::testing::Test {
 protected:
  fs::path dir(const std::string& device) const { return tmp_ / "now" / device; }

  Cli cli_of(const std::string& device, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"zu-iam", "--data-dir", dir(device).string(), "account"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto cli = Cli::from_arg_matches(argv);
    EXPECT_TRUE(cli);
    return *cli;
  }

  // The device's account vault, over `kv`, on the test's clock.
  Vault vault_of(const Cli& cli, const zu_iam::main::VaultArgs& args, std::shared_ptr<const VaultKv> kv) {
    auto vault = zu_iam::main::account_vault_context(cli, args);
    EXPECT_TRUE(vault) << vault.error().message();
    vault->kv = std::move(kv);
    vault->clock_secs = [this] { return secs_; };
    vault->clock_rfc3339 = [this] { return rfc3339_of_ms(secs_ * 1000); };
    return std::move(*vault);
  }
  Vault vault(const std::string& device) {
    const std::shared_ptr<const VaultKv> kv = store_;
    return vault_of(cli_of(device, {"devices"}), {}, kv);
  }

  boost::asio::awaitable<Outcome> perform(Op op, std::shared_ptr<const VaultKv> kv) {
    const Cli cli = cli_of(op.device, op.args);
    const auto& command = std::get<zu_iam::main::AccountCommands>(cli.command.value);
    const zu_iam::main::AccountVaultOpener open = [this, kv](const Cli& c, const zu_iam::main::VaultArgs& a) {
      return zu::Expected<Vault, zu::Error>(vault_of(c, a, kv));
    };
    auto done = co_await zu_iam::main::account_command(cli, command, open);
    if (!done) co_return Outcome{false, "", zu_iam::account::error_chain_text(done.error()), ""};
    co_return Outcome{true, "", "", ""};
  }
  Outcome run_whole(const Op& op) {
    boost::asio::io_context io;
    const std::shared_ptr<const VaultKv> kv = store_;
    return zu_testing::run_async(io, perform(op, kv));
  }

  // Saves the folders and the namespace that every schedule starts from.
  void snapshot() {
    fs::remove_all(tmp_ / "start");
    fs::copy(tmp_ / "now", tmp_ / "start", fs::copy_options::recursive);
    start_ = store_->data;
  }
  void restore() {
    fs::remove_all(tmp_ / "now");
    fs::copy(tmp_ / "start", tmp_ / "now", fs::copy_options::recursive);
    store_ = std::make_shared<MemoryKv>();
    store_->data = start_;
    secs_ = start_secs_;
  }

  void start(boost::asio::io_context& io, const Op& op, std::shared_ptr<const VaultKv> kv,
             std::optional<Outcome>& done) {
    boost::asio::co_spawn(io, zu_testing::keep(perform(op, std::move(kv)), done), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }

  // `op` stopped for good after k requests; whether it ran whole within k.
  bool cut_after(const Op& op, int k) {
    boost::asio::io_context io;
    auto view = std::make_shared<GatedKv>(store_, io);
    std::optional<Outcome> done;
    view->allow(k);
    start(io, op, view, done);
    io.poll();
    const bool whole = done.has_value();
    view->cut();
    io.poll();
    if (!done) std::abort();
    return whole;
  }

  // cut_after with what the command printed dropped.
  bool cut_quietly(const Op& op, int k) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const bool whole = cut_after(op, k);
    (void)::testing::internal::GetCapturedStdout();
    (void)::testing::internal::GetCapturedStderr();
    return whole;
  }

  // a stopped after k requests while b runs whole, then a let on; with
  // `cut`, a stops there for good and runs again after b. Whether a ran
  // whole within k.
  bool schedule(const Op& a, const Op& b, int k, bool cut, Outcome& out_a, Outcome& out_b) {
    boost::asio::io_context io;
    auto view_a = std::make_shared<GatedKv>(store_, io);
    auto view_b = std::make_shared<GatedKv>(store_, io);
    std::optional<Outcome> done_a, done_b;
    view_a->allow(k);
    view_b->allow(0);
    start(io, a, view_a, done_a);
    start(io, b, view_b, done_b);
    io.poll();
    const bool a_whole = done_a.has_value();
    if (cut) view_a->cut();
    view_b->allow(-1);
    io.poll();
    view_a->allow(-1);
    io.poll();
    // Both end within the polls: nothing here waits on a timer.
    if (!done_a || !done_b) std::abort();
    out_a = *done_a;
    out_b = *done_b;
    if (cut && !a_whole) {
      secs_ += kClaimLifetimeSecs + 1;
      out_a = run_whole(a);
    }
    return a_whole;
  }

  // What must hold after a schedule; the faults found, one a line.
  std::string check(const Op& a, const Op& b, const Outcome& out_a, const Outcome& out_b) {
    std::ostringstream faults;
    auto meta = run(zu_iam::account::read_account_meta(vault("a")));
    if (!meta) return "the account metadata does not read: " + meta.error().message() + "\n";
    std::map<std::string, bool> revoked;
    for (const auto& [op, out] : {std::pair{&a, &out_a}, std::pair{&b, &out_b}}) {
      if (out->ok && op->args[0] == "revoke") revoked[device_of(op->args[1])] = true;
    }
    for (const std::string device : {"a", "b", "c"}) {
      Vault v = vault(device);
      const bool vault_member = store_->data.count("d." + v.device.id) > 0;
      auto root = run(zu_iam::account::open_account_root(v));
      if (*meta && vault_member && !root) {
        faults << device << " is in the vault but cannot open the account root: " << root.error().message() << "\n";
      }
      if (revoked[device] && root) faults << device << " was revoked but opens the account root\n";
      bool told = false;
      for (const auto& [op, out] : {std::pair{&a, &out_a}, std::pair{&b, &out_b}}) {
        const std::string& word = op->args[0];
        told =
            told || (out->ok && op->device == device && (word == "create" || word == "join" || word == "enroll-local"));
      }
      if (!told || revoked[device]) continue;
      if (!*meta) {
        faults << device << " was told it is in the account, and there is none\n";
        continue;
      }
      if (!root) faults << device << " was told it is in the account but cannot open its root\n";
      Outcome voucher = run_whole(Op{"voucher", device, {"voucher"}});
      if (!voucher.ok)
        faults << device << " was told it is in the account but issues no voucher: " << voucher.error << "\n";
      const std::string key = zu::hex_encode((*meta)->body.account);
      auto record = run(zu_iam::account::list_device_records(v, (*meta)->body.account));
      bool listed = false;
      const auto node = zu_iam::store::load_identity(dir(device));
      for (const auto& r : record ? record->records : std::vector<zu_iam::account::SignedDeviceRecord>{}) {
        listed = listed || (r.body.device == node->public_key() && !r.body.revoked);
      }
      if (!listed) faults << device << " was told it is in the account " << key << " and has no record in it\n";
    }
    return faults.str();
  }

  std::string device_of(const std::string& node_hex) {
    for (const std::string device : {"a", "b", "c"}) {
      if (zu_iam::store::load_identity(dir(device))->node_id_hex() == node_hex) return device;
    }
    return "";
  }

  void explore(const std::vector<std::pair<Op, Op>>& pairs) {
    snapshot();
    for (const auto& [a, b] : pairs) {
      for (bool cut : {false, true}) {
        for (int k = 0;; ++k) {
          restore();
          Outcome out_a, out_b;
          // The commands' own output is not judged here.
          ::testing::internal::CaptureStdout();
          ::testing::internal::CaptureStderr();
          const bool whole = schedule(a, b, k, cut, out_a, out_b);
          const std::string faults = check(a, b, out_a, out_b);
          (void)::testing::internal::GetCapturedStdout();
          (void)::testing::internal::GetCapturedStderr();
          EXPECT_EQ(faults, "") << a.label << " | " << b.label << " k=" << k << (cut ? " cut" : "")
                                << " a: " << (out_a.ok ? "ok" : out_a.error)
                                << " b: " << (out_b.ok ? "ok" : out_b.error);
          if (whole) break;
        }
      }
    }
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    return zu_testing::run_async(io, std::move(task));
  }

  // Both devices enrolled in the account vault, no account yet.
  void two_vault_members() {
    for (const std::string device : {"a", "b", "c"}) ASSERT_TRUE(zu_iam::store::load_identity(dir(device)));
    ASSERT_TRUE(run(vault("a").init("")));
    auto token = run(vault("a").issue_enrol_token("", 600));
    ASSERT_TRUE(token);
    ASSERT_TRUE(run(vault("b").redeem_enrol_token(*token, "")));
  }

  // a created the account, and b and c joined it.
  void account_of_three() {
    for (const std::string device : {"a", "b", "c"}) ASSERT_TRUE(zu_iam::store::load_identity(dir(device)));
    ASSERT_TRUE(quietly(Op{"", "a", {"create"}}).ok);
    for (const std::string device : {"b", "c"}) {
      const std::string voucher = quietly(Op{"", "a", {"voucher"}}).out;
      const Outcome joined = quietly(Op{"", device, {"join", voucher.substr(0, voucher.find('\n'))}});
      ASSERT_TRUE(joined.ok) << joined.error;
    }
  }
  // `op` run whole, what it printed kept.
  Outcome quietly(const Op& op) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Outcome done = run_whole(op);
    done.out = ::testing::internal::GetCapturedStdout();
    done.warned = ::testing::internal::GetCapturedStderr();
    return done;
  }
  std::string hex(const std::string& device) { return zu_iam::store::load_identity(dir(device))->node_id_hex(); }
  bool opens_root(const std::string& device) {
    return run(zu_iam::account::open_account_root(vault(device))).has_value();
  }

  zu_testing::TempDir tmp_;
  std::shared_ptr<MemoryKv> store_ = std::make_shared<MemoryKv>();
  std::map<std::string, Value> start_;
  std::int64_t start_secs_ = static_cast<std::int64_t>(zu::unix_s());
  std::int64_t secs_ = start_secs_;
};

// Two members of the account vault creating the account at once: each wrote
// its own root secret and metadata, so one was told it was in an account
// that had no record of it, or the metadata named a key the custodied root
// was not and no device could open the account again.
TEST_F(AccountScheduleTest, TwoMembersCreatingTheAccount) {
  two_vault_members();
  const Op a{"a creates", "a", {"create", "--name", "one"}}, b{"b creates", "b", {"create", "--name", "two"}};
  explore({{a, b}, {b, a}});
}

// a's revoke of b stopped for good after any number of store requests (a
// re-key cut short after a's vault record took the new master left the
// account root under the old one): every later revoke on a failed opening
// the account root, so nothing finished the re-key, and a could neither
// invite nor revoke again. The next revoke on a, of b again or of c,
// finishes it and goes on; meanwhile a voucher there says how to get out.
TEST_F(AccountScheduleTest, ARevokeCutShortIsFinishedByTheNextRevoke) {
  account_of_three();
  const Op a_revokes_b{"a revokes b", "a", {"revoke", hex("b")}}, a_revokes_c{"a revokes c", "a", {"revoke", hex("c")}};
  snapshot();
  for (const auto& [next, revoked, kept] : {std::tuple{&a_revokes_b, "b", "c"}, std::tuple{&a_revokes_c, "c", "b"}}) {
    for (int k = 0;; ++k) {
      restore();
      const bool whole = cut_quietly(a_revokes_b, k);
      const std::string a_record = "d." + vault("a").device.id;
      const bool unfinished = store_->data.at(a_record).find("revoking") != nullptr;
      const Outcome voucher = quietly(Op{"", "a", {"voucher"}});
      const Outcome again = quietly(*next);
      const std::string at = next->label + " after a revoke of b cut at k=" + std::to_string(k);
      const std::string b_vault = vault("b").device.id;
      const std::string told = "this device has not finished the vault re-key that revokes '" + b_vault +
                               "'; run `zu-iam account revoke` again here to finish it: opening the account root";
      EXPECT_TRUE(voucher.ok || voucher.error.starts_with(told)) << at << ": " << voucher.error;
      EXPECT_TRUE(again.ok) << at << ": " << again.error;
      if (unfinished) {
        EXPECT_TRUE(again.warned.starts_with("finished the vault re-key that revokes '" + b_vault +
                                             "', cut short by an earlier revoke\nvault re-keyed: "))
            << at << ": " << again.warned;
        // The finish removed b from the vault: nothing may say it was not.
        EXPECT_EQ(again.warned.find("not removed"), std::string::npos) << at << ": " << again.warned;
        EXPECT_EQ(again.out.find("vault enrollment '" + b_vault + "' removed") != std::string::npos,
                  next == &a_revokes_b)
            << at << ": " << again.out;
      }
      EXPECT_EQ(store_->data.at(a_record).find("revoking"), nullptr) << at;
      EXPECT_TRUE(opens_root("a")) << at;
      EXPECT_FALSE(opens_root(revoked)) << at;
      if (store_->data.count("d." + vault(kept).device.id) > 0) {
        EXPECT_TRUE(opens_root(kept)) << at;
      }
      if (whole) break;
    }
  }
}

#if ZU_TESTING_UNDER_ASAN
// The namespace, watching the freed heap for the voucher from the moment
// its record is stored: the voucher begins with the record's id and a dot.
class VoucherWatchingKv : public MemoryKv {
 public:
  boost::asio::awaitable<Result<void>> put(std::string key, Value value) const override {
    if (key.starts_with("enrol.") && key.find('.', 6) == std::string::npos && !watch) {
      needle = key.substr(6) + ".";
      watch.emplace(needle);  // the needle itself is freed only after the watch
    }
    co_return co_await MemoryKv::put(std::move(key), std::move(value));
  }
  mutable std::string needle;
  mutable std::optional<zu_testing::FreedBlocksHolding> watch;
};

// The voucher opens the account vault for whoever holds it: printing it
// freed a copy of it unwiped.
TEST_F(AccountScheduleTest, AVoucherIsPrintedWithoutFreeingACopyOfIt) {
  ASSERT_TRUE(zu_iam::store::load_identity(dir("a")));
  ASSERT_TRUE(quietly(Op{"", "a", {"create"}}).ok);
  auto watching = std::make_shared<VoucherWatchingKv>();
  watching->data = store_->data;
  store_ = watching;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const Outcome issued = run_whole(Op{"", "a", {"voucher"}});
  ASSERT_TRUE(watching->watch);
  const bool hooked = watching->watch->hooked();
  const int found = watching->watch->found();
  watching->watch.reset();
  const std::string voucher = ::testing::internal::GetCapturedStdout();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(issued.ok) << issued.error;
  if (!hooked) GTEST_SKIP() << "the sanitizer gave no free hook";
  EXPECT_EQ(found, 0);
  // Still printed whole, and it still lets a device in.
  ASSERT_TRUE(zu_iam::store::load_identity(dir("b")));
  const Outcome joined = quietly(Op{"", "b", {"join", voucher.substr(0, voucher.find('\n'))}});
  EXPECT_TRUE(joined.ok) << joined.error;
}
#endif

// The namespace with the chosen requests (counted from 0) failing.
class FailingKv : public VaultKv {
 public:
  FailingKv(std::shared_ptr<const VaultKv> store, std::set<int> failing)
      : store_(std::move(store)), failing_(std::move(failing)) {}
  boost::asio::awaitable<Result<std::optional<Value>>> get(std::string key) const override {
    if (fails()) co_return zu::unexpected(zu::Error("failed once"));
    co_return co_await store_->get(std::move(key));
  }
  boost::asio::awaitable<Result<void>> put(std::string key, Value value) const override {
    if (fails()) co_return zu::unexpected(zu::Error("failed once"));
    co_return co_await store_->put(std::move(key), std::move(value));
  }
  boost::asio::awaitable<Result<void>> del(std::string key) const override {
    if (fails()) co_return zu::unexpected(zu::Error("failed once"));
    if (key == watched) watched_gone_at = made_ - 1;
    co_return co_await store_->del(std::move(key));
  }
  boost::asio::awaitable<Result<Entries>> list(std::string prefix) const override {
    if (fails()) co_return zu::unexpected(zu::Error("failed once"));
    co_return co_await store_->list(std::move(prefix));
  }
  int made() const { return made_; }
  // The request that deleted this key, if any did.
  std::string watched;
  mutable int watched_gone_at = -1;

 private:
  bool fails() const { return failing_.count(made_++) > 0; }
  std::shared_ptr<const VaultKv> store_;
  std::set<int> failing_;
  mutable int made_ = 0;
};

// a's revoke of b cut short, with c's vault record proving nothing (a
// writer of the namespace took its proof out) and a planted secret that
// opens under no master; then a revokes c, the store failing no request,
// the first (finishing the cut-short re-key fails), or the first and any
// one after it. The re-key, finished, removes c as unproven: the revoke
// printed that c was not removed as there was no record of it left, and,
// when the vault step finished the re-key, or the revoke of c after it
// failed, nowhere what that re-key removed or could not reseal.
TEST_F(AccountScheduleTest, ARevokeThatFinishesAnEarlierReKeyTellsWhatThatReKeyDid) {
  account_of_three();
  const std::string c_vault = vault("c").device.id;
  store_->data.at("d." + c_vault).if_object()->erase("memberProof");
  Value planted = Value::object();
  planted["name"] = "planted";
  store_->data["s.planted"] = planted;
  const Op a_revokes_b{"a revokes b", "a", {"revoke", hex("b")}}, a_revokes_c{"a revokes c", "a", {"revoke", hex("c")}};
  const std::string a_record = "d." + vault("a").device.id;
  snapshot();
  int finished_by_the_vault_step = 0;
  for (int k = 0;; ++k) {
    for (int second = -1;; ++second) {
      restore();
      const bool whole = cut_quietly(a_revokes_b, k);
      if (whole) {
        EXPECT_GT(finished_by_the_vault_step, 0);
        return;
      }
      // Past that, the cut run itself removed c, and told nothing.
      if (store_->data.at(a_record).find("revoking") == nullptr || store_->data.count("d." + c_vault) == 0) break;
      std::set<int> failing;
      if (second >= 0) failing.insert(0);
      if (second >= 1) failing.insert(second);
      auto view = std::make_shared<FailingKv>(store_, failing);
      view->watched = "d." + c_vault;
      ::testing::internal::CaptureStdout();
      ::testing::internal::CaptureStderr();
      boost::asio::io_context io;
      Outcome next = zu_testing::run_async(io, perform(a_revokes_c, view));
      next.out = ::testing::internal::GetCapturedStdout();
      next.warned = ::testing::internal::GetCapturedStderr();
      const std::string at = "a revoke of b cut at k=" + std::to_string(k) + ", then one of c failing at " +
                             ::testing::PrintToString(failing) + ": " + (next.ok ? "ok" : next.error) + "\n" +
                             next.out + next.warned;
      if (second == 0 && next.ok) ++finished_by_the_vault_step;
      if (store_->data.at(a_record).find("revoking") == nullptr) {
        EXPECT_NE(next.warned.find("secret 'planted' was not sealed under the new master"), std::string::npos) << at;
      }
      // A run that failed after it removed c does not tell it, nor does the
      // run that finishes what it began (it finds no record of c).
      if (store_->data.count("d." + c_vault) == 0 && view->watched_gone_at > second) {
        EXPECT_TRUE(next.out.find("vault enrollment '" + c_vault + "' removed") != std::string::npos ||
                    next.warned.find("vault device '" + c_vault + "' was removed as well") != std::string::npos)
            << at;
        EXPECT_EQ(next.warned.find("not removed: the account vault holds no record"), std::string::npos) << at;
      }
      if (second >= 1 && view->made() <= second) break;
    }
  }
}

// The namespace failing the `nth` request (counted from 0) that begins with
// `request` ("get account.meta"), with the host's text `why`.
class HostileKv : public VaultKv {
 public:
  HostileKv(std::shared_ptr<const VaultKv> store, std::string request, int nth, std::string why)
      : store_(std::move(store)), request_(std::move(request)), nth_(nth), why_(std::move(why)) {}
  boost::asio::awaitable<Result<std::optional<Value>>> get(std::string key) const override {
    if (fails("get " + key)) co_return zu::unexpected(zu::Error(why_));
    co_return co_await store_->get(std::move(key));
  }
  boost::asio::awaitable<Result<void>> put(std::string key, Value value) const override {
    if (fails("put " + key)) co_return zu::unexpected(zu::Error(why_));
    co_return co_await store_->put(std::move(key), std::move(value));
  }
  boost::asio::awaitable<Result<void>> del(std::string key) const override {
    if (fails("del " + key)) co_return zu::unexpected(zu::Error(why_));
    co_return co_await store_->del(std::move(key));
  }
  boost::asio::awaitable<Result<Entries>> list(std::string prefix) const override {
    if (fails("list " + prefix)) co_return zu::unexpected(zu::Error(why_));
    co_return co_await store_->list(std::move(prefix));
  }
  bool failed() const { return seen_ > nth_; }

 private:
  bool fails(const std::string& request) const { return request.starts_with(request_) && seen_++ == nth_; }
  std::shared_ptr<const VaultKv> store_;
  std::string request_;
  int nth_;
  std::string why_;
  mutable int seen_ = 0;
};

// A KV host's failure texts reach the warnings of `devices` and `revoke`:
// control characters in them are shown as escapes, never sent to the
// terminal.
TEST_F(AccountScheduleTest, WarningsShowTheHostsTextWithEscapes) {
  account_of_three();
  ASSERT_TRUE(quietly(Op{"", "a", {"devices"}}).ok);  // the mirror the fallback shows
  snapshot();
  const std::string why = "host says \x1b]0;owned\x07\n\xC2\x9B" "2J\r";
  const std::string shown = "host says \\u{1b}]0;owned\\u{7}\n\\u{9b}2J\\u{d}";  // line breaks kept
  const Op devices{"", "a", {"devices"}}, revoke{"", "a", {"revoke", hex("b")}};
  struct Case {
    const Op& op;
    std::string request;
    int nth;
    std::string warning;
  };
  const Case cases[] = {
      {devices, "get account.meta", 0, "warning: the mesh index is unreachable (" + shown + "); showing the local mirror"},
      {devices, "get account.google", 0, "warning: google link unusable: " + shown + "\n"},
      {devices, "list account.dev.", 1, "warning: could not refresh the device-index mirror: " + shown + "\n"},
      {revoke, "put rekey.claim.", 0, "warning: vault enrollment not removed: " + shown + "\n"},
      {revoke, "list account.dev.", 0, "warning: could not refresh the device-index mirror: " + shown + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op.args[0] + " failing " + c.request);
    restore();
    auto view = std::make_shared<HostileKv>(store_, c.request, c.nth, why);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    boost::asio::io_context io;
    Outcome done = zu_testing::run_async(io, perform(c.op, view));
    done.out = ::testing::internal::GetCapturedStdout();
    done.warned = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(view->failed());
    EXPECT_TRUE(done.ok) << done.error;
    EXPECT_NE(done.warned.find(c.warning), std::string::npos) << done.warned;
    EXPECT_EQ(done.warned.find_first_of("\x1b\x07\r"), std::string::npos) << done.warned;
    EXPECT_EQ(done.warned.find("\xC2\x9B"), std::string::npos) << done.warned;
  }
}

}  // namespace

// Four members (a created the account; b, c and d joined); c is away (runs
// nothing) until the steps marked as its return. A step marked `cut` is
// stopped for good after each number of store requests in turn, and the
// sequence run on; a step marked `must` has to succeed (what c does back,
// or what an earlier message said to do). At the end the devices `kept`
// open the account root and invite, and the devices `gone` open nothing.
namespace {

struct AwayStep {
  std::string device;
  std::vector<std::string> args;  // "<voucher>" is the last voucher issued; "@x" device x's node id
  bool must = true;
  bool cut = false;
  // What a failure, or a vault enrolment not removed, must say while a
  // re-key is unfinished ("%x" is device x's vault id).
  std::string told = {};
};
struct AwayCase {
  std::string label;
  std::vector<AwayStep> steps;
  std::vector<std::string> kept, gone;
};
void PrintTo(const AwayCase& c, std::ostream* os) { *os << c.label; }

// Each case is a test of its own: each explores every cut of its steps,
// thousands of commands with their files' syncs.
const std::vector<AwayCase>& away_cases();

}  // namespace

class AccountThreeMembersTest : public AccountScheduleTest, public ::testing::WithParamInterface<AwayCase> {
 protected:
  using Step = AwayStep;
  using Case = AwayCase;

  Op op_of(const Step& s) {
    std::vector<std::string> args = s.args;
    for (auto& arg : args) {
      if (arg == "<voucher>") arg = voucher_;
      if (arg.starts_with("@")) arg = hex(arg.substr(1));
    }
    return Op{"", s.device, args};
  }

  void explore_sequences(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      for (int k = 0;; ++k) {
        restore();
        voucher_.clear();
        std::ostringstream trace, faults;
        bool whole = true;
        for (const Step& s : c.steps) {
          const Op op = op_of(s);
          // The advice is owed only while a re-key is unfinished.
          const bool unfinished = std::any_of(store_->data.begin(), store_->data.end(), [](const auto& entry) {
            return entry.first.starts_with("d.") && entry.second.find("revoking") != nullptr;
          });
          Outcome out;
          if (s.cut) {
            whole = cut_quietly(op, k);
            out.error = whole ? "(whole)" : "(cut)";
          } else {
            out = quietly(op);
          }
          if (op.args[0] == "voucher" && out.ok) voucher_ = out.out.substr(0, out.out.find('\n'));
          trace << "  " << s.device << " " << s.args[0] << ": " << (out.ok ? "ok" : out.error) << " | "
                << out.warned << "\n";
          if (s.must && !out.ok) faults << s.device << " " << s.args[0] << " failed: " << out.error << "\n";
          std::string told = s.told;
          for (std::size_t at = told.find('%'); at != std::string::npos; at = told.find('%', at + 1)) {
            told.replace(at, 2, vault(told.substr(at + 1, 1)).device.id);
          }
          const bool not_removed = out.warned.find("not removed") != std::string::npos;
          if (unfinished && !told.empty() && ((!out.ok && out.error.find(told) == std::string::npos) ||
                                (not_removed && out.warned.find(told) == std::string::npos))) {
            faults << s.device << " " << s.args[0] << " does not say \"" << told << "\": " << out.error << out.warned
                   << "\n";
          }
          secs_ += kClaimLifetimeSecs + 1;  // minutes pass: claims of a cut run lapse
        }
        for (const std::string& device : c.kept) {
          auto root = run(zu_iam::account::open_account_root(vault(device)));
          if (!root) faults << device << " cannot open the account root: " << root.error().message() << "\n";
          const Outcome voucher = quietly(Op{"", device, {"voucher"}});
          if (!voucher.ok) faults << device << " issues no voucher: " << voucher.error << "\n";
        }
        for (const std::string& device : c.gone) {
          if (opens_root(device)) faults << device << " was revoked but opens the account root\n";
        }
        EXPECT_EQ(faults.str(), "") << c.label << " k=" << k << "\n" << trace.str();
        if (whole || HasFailure()) break;
      }
    }
  }

  std::string voucher_;
};

namespace {

const std::vector<AwayCase>& away_cases() {
  static const std::vector<AwayCase> cases = [] {
    const AwayStep c_voucher{"c", {"voucher"}}, e_joins{"e", {"join", "<voucher>"}};
    const auto cut = [](AwayStep s) {
      s.cut = true;
      s.must = false;
      return s;
    };
    const auto may = [](AwayStep s) {
      s.must = false;
      return s;
    };
    const std::string a_unfinished = "device %a has not finished the re-key that revokes %b; run the revoke again";
    const auto told = [](AwayStep s, std::string text) {
      s.must = false;
      s.told = std::move(text);
      return s;
    };
    return std::vector<AwayCase>{
        {"a revokes b, c back",
         {cut({"a", {"revoke", "@b"}}), {"a", {"revoke", "@b"}}, c_voucher, e_joins, {"c", {"revoke", "@e"}}},
         {"a", "c", "d"},
         {"b", "e"}},
        {"a enrols e, c back",
         {{"a", {"voucher"}}, cut(e_joins), c_voucher, e_joins, {"c", {"revoke", "@d"}}},
         {"a", "c", "e"},
         {"d"}},
        {"two re-keys in a row",
         {{"a", {"revoke", "@b"}}, cut({"a", {"revoke", "@d"}}), {"a", {"revoke", "@d"}}, c_voucher, e_joins,
          {"c", {"revoke", "@a"}}},
         {"c", "e"},
         {"a", "b", "d"}},
        {"c's revoke cut short",
         {cut({"c", {"revoke", "@d"}}),
          told({"a", {"revoke", "@b"}}, "device %c has not finished the re-key that "
                                        "revokes %d; run the revoke again on that device"),
          {"c", {"revoke", "@d"}},
          {"a", {"revoke", "@b"}}},
         {"a", "c"},
         {"b", "d"}},
        {"a away with its revoke cut short",
         {cut({"a", {"revoke", "@b"}}), told(c_voucher, a_unfinished), may(e_joins),
          told({"c", {"revoke", "@d"}}, a_unfinished),
          {"a", {"revoke", "@b"}}, {"c", {"revoke", "@d"}}},
         {"a", "c"},
         {"b", "d"}},
        {"c finishes a's revoke cut short",
         {cut({"a", {"revoke", "@b"}}), told({"c", {"revoke", "@b"}}, a_unfinished), {"a", {"revoke", "@b"}},
          {"c", {"revoke", "@b"}}, c_voucher, e_joins},
         {"a", "c", "d", "e"},
         {"b"}},
        {"d revokes a after a revoked b",
         {{"a", {"revoke", "@b"}}, cut({"d", {"revoke", "@a"}}), {"d", {"revoke", "@a"}}, c_voucher, e_joins},
         {"c", "d", "e"},
         {"a", "b"}},
    };
  }();
  return cases;
}

}  // namespace

TEST_P(AccountThreeMembersTest, OneMemberAwayWhileTheOthersAct) {
  account_of_three();
  ASSERT_TRUE(zu_iam::store::load_identity(dir("d")));
  const std::string voucher = quietly(Op{"", "a", {"voucher"}}).out;
  ASSERT_TRUE(quietly(Op{"", "d", {"join", voucher.substr(0, voucher.find('\n'))}}).ok);
  ASSERT_TRUE(zu_iam::store::load_identity(dir("e")));
  snapshot();
  explore_sequences({GetParam()});
}

INSTANTIATE_TEST_SUITE_P(Cases, AccountThreeMembersTest, ::testing::ValuesIn(away_cases()));

// One device's `account` command stopped for good after each number of
// store requests in turn. What it printed and its exit status must match
// what it left: told it failed, the same command run again, or the command
// its message names, leads to a working device; told it succeeded, the
// device is in the account in full.
class AccountCutShortTest : public AccountScheduleTest {
 protected:
  // The namespace as seen by a device stopped after k requests: the
  // request after them fails, done first when its reply is `lost`, and so
  // does every one after it.
  class CutKv : public VaultKv {
   public:
    CutKv(std::shared_ptr<const VaultKv> store, int k, bool lost) : store_(std::move(store)), k_(k), lost_(lost) {}
    boost::asio::awaitable<Result<std::optional<Value>>> get(std::string key) const override {
      const int at = made_++;
      if (at < k_) co_return co_await store_->get(std::move(key));
      co_return zu::unexpected(zu::Error("cut"));
    }
    boost::asio::awaitable<Result<void>> put(std::string key, Value value) const override {
      const int at = made_++;
      if (at < k_ || (at == k_ && lost_)) {
        auto done = co_await store_->put(std::move(key), std::move(value));
        if (at < k_) co_return done;
      }
      co_return zu::unexpected(zu::Error("cut"));
    }
    boost::asio::awaitable<Result<void>> del(std::string key) const override {
      const int at = made_++;
      if (at < k_ || (at == k_ && lost_)) {
        auto done = co_await store_->del(std::move(key));
        if (at < k_) co_return done;
      }
      co_return zu::unexpected(zu::Error("cut"));
    }
    boost::asio::awaitable<Result<Entries>> list(std::string prefix) const override {
      const int at = made_++;
      if (at < k_) co_return co_await store_->list(std::move(prefix));
      co_return zu::unexpected(zu::Error("cut"));
    }
    int made() const { return made_; }

   private:
    std::shared_ptr<const VaultKv> store_;
    int k_;
    bool lost_;
    mutable int made_ = 0;
  };

  // `op` stopped for good after k requests, its output kept; `whole` when
  // it ran whole within k.
  Outcome cut_outcome(const Op& op, int k, bool lost, bool& whole) {
    boost::asio::io_context io;
    auto view = std::make_shared<CutKv>(store_, k, lost);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Outcome out = zu_testing::run_async(io, perform(op, view));
    out.out = ::testing::internal::GetCapturedStdout();
    out.warned = ::testing::internal::GetCapturedStderr();
    whole = view->made() <= k;
    return out;
  }

  // What is missing for `device` to be in the account in full, one a line.
  // A mirror left stale is told as a warning, and does not fail the command.
  std::string missing(const std::string& device, const std::string& warned) {
    std::ostringstream faults;
    auto meta = run(zu_iam::account::read_account_meta(vault("a")));
    if (!meta || !*meta) return "there is no readable account\n";
    const auto account = (*meta)->body.account;
    Vault v = vault(device);
    if (store_->data.count("d." + v.device.id) == 0) faults << "not in the account vault\n";
    if (!opens_root(device)) faults << "cannot open the account root\n";
    const auto node = zu_iam::store::load_identity(dir(device));
    auto listing = run(zu_iam::account::list_device_records(v, account));
    const auto has_record = [&](const std::vector<zu_iam::account::SignedDeviceRecord>& records) {
      return std::any_of(records.begin(), records.end(), [&](const auto& r) {
        return r.body.device == node->public_key() && !r.body.revoked;
      });
    };
    if (!listing || !has_record(listing->records)) faults << "has no device record\n";
    const auto iam = zu_iam::store::iam_dir(cli_of(device, {"devices"}).data_dir);
    auto roots = zu_iam::account::Roots::load(*iam);
    if (!roots || roots->accepts(account, static_cast<std::uint64_t>(secs_)) == nullptr) {
      faults << "its roots do not accept the account key\n";
    }
    auto wallet = zu_iam::wallet::Wallet::load(*iam);
    if (!wallet || !wallet->cap_of(zu_iam::account::kWalletAlias)) faults << "its wallet holds no account cap\n";
    auto mirror = zu_iam::account::DeviceIndexMirror::load(*iam);
    const bool stale_told = warned.find("could not refresh the device-index mirror") != std::string::npos;
    if (!stale_told && (!mirror || !has_record(mirror->records))) faults << "its device-index mirror does not list it\n";
    Outcome voucher = quietly(Op{"", device, {"voucher"}});
    if (!voucher.ok) faults << "issues no voucher: " << voucher.error << "\n";
    return faults.str();
  }

  // The command a failure's text names (`zu-iam account ...`) in the place
  // `choice`, as an Op on `device`; a voucher it needs is issued on a.
  std::optional<Op> advised(const std::string& device, const std::string& error, int choice) {
    const std::string lead = "`zu-iam account ";
    auto at = error.find(lead);
    for (int i = 0; i < choice && at != std::string::npos; ++i) at = error.find(lead, at + lead.size());
    if (at == std::string::npos) return std::nullopt;
    const auto end = error.find('`', at + lead.size());
    std::istringstream words(error.substr(at + lead.size(), end - at - lead.size()));
    std::vector<std::string> args;
    for (std::string word; words >> word;) {
      if (word == "<voucher>") {
        const std::string issued = quietly(Op{"", "a", {"voucher"}}).out;
        word = issued.substr(0, issued.find('\n'));
      }
      if (word.starts_with("[")) break;  // optional flags
      args.push_back(word);
    }
    return Op{"advised", device, args};
  }

  // `op` cut at k, then what its messages say done, taking the advice in
  // the place `choice`; `joins` is the device that ends up in the account.
  // Whether advice was left to take; `whole` when `op` ran whole within k.
  bool cut_and_follow(const Op& op, const std::string& joins, int k, bool lost, int choice, bool& whole) {
    restore();
    const Outcome cut = cut_outcome(op, k, lost, whole);
    std::ostringstream trace;
    trace << op.label << " k=" << k << (lost ? " (its reply lost)" : "") << ": " << (cut.ok ? "ok" : cut.error)
          << " | " << cut.out << " | " << cut.warned << "\n";
    Outcome last = cut;
    bool advice_left = false;
    if (!cut.ok) {
      secs_ += kClaimLifetimeSecs + 1;  // a claim the cut left lapses
      last = quietly(op);
      trace << "  again: " << (last.ok ? "ok" : last.error) << "\n";
      if (!last.ok) {
        auto next = advised(op.device, last.error, choice);
        if (!next) next = advised(op.device, cut.error, choice);
        advice_left = next.has_value();
        if (!next && choice > 0) return false;  // every piece of advice was followed
        // A join cut after its voucher was spent: the device is in the
        // vault, and enroll-local finishes it (its message does not say so).
        if (!next && op.args[0] == "join" && last.error.find("enrol token not found") != std::string::npos) {
          next = Op{"", op.device, {"enroll-local"}};
        }
        for (int step = 0; next && step < 2; ++step) {
          last = quietly(*next);
          trace << "  " << next->args[0] << " as advised: " << (last.ok ? "ok" : last.error) << "\n";
          // The refusal of a revoked device names the flag to add.
          if (last.ok || last.error.find("(CLI: --re-enroll)") == std::string::npos) break;
          next->args.push_back("--re-enroll");
        }
      }
    }
    if (last.ok && op.args[0] == "voucher") {
      last = quietly(Op{"", joins, {"join", last.out.substr(0, last.out.find('\n'))}});
      trace << "  join with the voucher: " << (last.ok ? "ok" : last.error) << "\n";
    }
    EXPECT_EQ(missing(joins, last.warned), "") << trace.str();
    return advice_left;
  }

  // a created the account; d has a node key and nothing else.
  void account_of_a_and_d() {
    for (const std::string device : {"a", "d"}) ASSERT_TRUE(zu_iam::store::load_identity(dir(device)));
    ASSERT_TRUE(quietly(Op{"", "a", {"create"}}).ok);
  }
  std::string voucher_of(const std::string& device) {
    const std::string printed = quietly(Op{"", device, {"voucher"}}).out;
    return printed.substr(0, printed.find('\n'));
  }

  void explore_cuts(const Op& op, const std::string& joins) {
    snapshot();
    for (bool lost : {false, true}) {
      bool whole = false;
      for (int k = 0; !whole; ++k) {
        for (int choice = 0; cut_and_follow(op, joins, k, lost, choice, whole); ++choice) {
        }
      }
    }
  }
};

TEST_F(AccountCutShortTest, CreateOnAFreshNamespace) {
  ASSERT_TRUE(zu_iam::store::load_identity(dir("a")));
  explore_cuts(Op{"a creates", "a", {"create", "--name", "one"}}, "a");
}

TEST_F(AccountCutShortTest, CreateInAVaultAlreadyMade) {
  two_vault_members();
  explore_cuts(Op{"a creates", "a", {"create"}}, "a");
}

TEST_F(AccountCutShortTest, Voucher) {
  account_of_a_and_d();
  explore_cuts(Op{"a issues a voucher", "a", {"voucher"}}, "d");
}

TEST_F(AccountCutShortTest, Join) {
  account_of_a_and_d();
  explore_cuts(Op{"d joins", "d", {"join", voucher_of("a")}}, "d");
}

TEST_F(AccountCutShortTest, EnrollLocal) {
  two_vault_members();
  ASSERT_TRUE(quietly(Op{"", "a", {"create"}}).ok);
  explore_cuts(Op{"b enrolls", "b", {"enroll-local"}}, "b");
}

TEST_F(AccountCutShortTest, JoinOfARevokedDevice) {
  account_of_a_and_d();
  ASSERT_TRUE(quietly(Op{"", "d", {"join", voucher_of("a")}}).ok);
  const Outcome revoked = quietly(Op{"", "a", {"revoke", hex("d")}});
  ASSERT_TRUE(revoked.ok) << revoked.error;
  explore_cuts(Op{"revoked d joins", "d", {"join", voucher_of("a")}}, "d");
}
