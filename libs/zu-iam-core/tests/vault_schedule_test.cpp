// Two devices' vault operations over one namespace, interleaved at every
// request: the first stopped after k requests, the second run (wholly, or
// j requests at a time), then both finished; or the first cut short for
// good, the second run, and the first run again. After each schedule every
// remaining device must open every secret (a secret the revoked device
// wrote meanwhile only when its put failed or the re-key warned of it),
// nothing that reported success may be missing, a put fails only on a
// revoked device, and a revoked device's master must be gone.

#include "zu_iam_core/secrets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <set>
#include <sstream>

#include "vault_fixture.hpp"
#include "vault_ops.hpp"
#include "zu_iam_core_testing/gated_kv.hpp"
#include "zu_secrets/crypto.hpp"

namespace {

using namespace zu_iam_core_testing;

struct Op {
  std::string label;
  int device;  // index into the test's devices
  Kind kind;
  std::string name;   // put, del
  std::string value;  // put
  int target = -1;    // revoke
};

struct Pins {
  std::map<std::string, std::optional<std::string>> master;
  std::map<std::string, std::map<std::string, SeenVersion>> versions;
};

class VaultScheduleTest : public ::testing::Test {
 protected:
  // 0 alice (created the vault), 1 bob, 2 carol (enrolled), 3 dave (holds an
  // unused token), 4 erin (redeems what an op issues).
  void SetUp() override {
    for (int i = 0; i < 5; ++i) devices_.push_back(*DeviceKey::generate());
  }

  Vault vault_on(std::shared_ptr<const VaultKv> kv, int device) {
    Vault v(std::move(kv), devices_[device], "ns1");
    v.clock_rfc3339 = [this] { return time_text_; };
    v.clock_secs = [this] { return secs_; };
    auto& pin = pins_[devices_[device].id];
    if (!pin) pin = std::make_shared<MemoryPin>();
    v.pin = pin;
    auto& versions = versions_[devices_[device].id];
    if (!versions) versions = std::make_shared<MemoryVersions>();
    v.versions = versions;
    return v;
  }
  Vault vault(int device) { return vault_on(store_, device); }

  // The vault every schedule starts from: empty for creations.
  void prepare(bool empty) {
    store_ = std::make_shared<MemoryKv>();
    pins_.clear();
    versions_.clear();
    secs_ = 1'000;
    if (!empty) {
      ASSERT_TRUE(*run(vault(0).init("")));
      for (int d : {1, 2}) {
        auto token = run(vault(0).issue_enrol_token("", 600));
        ASSERT_TRUE(token);
        ASSERT_TRUE(run(vault(d).redeem_enrol_token(*token, "")));
      }
      ASSERT_TRUE(run(vault(0).put_secret("x", bytes("x0"), "t")));
      ASSERT_TRUE(run(vault(1).put_secret("y", bytes("y0"), "t")));
      ASSERT_TRUE(run(vault(2).put_secret("z", bytes("z0"), "t")));
      auto token = run(vault(0).issue_enrol_token("", 600));
      ASSERT_TRUE(token);
      dave_token_ = *token;
    }
    start_data_ = store_->data;
    for (const auto& [id, pin] : pins_) start_pins_.master[id] = pin->held;
    for (const auto& [id, held] : versions_) start_pins_.versions[id] = held->held;
  }
  void restore() {
    store_ = std::make_shared<MemoryKv>();
    store_->data = start_data_;
    pins_.clear();
    versions_.clear();
    for (const auto& [id, held] : start_pins_.master) {
      pins_[id] = std::make_shared<MemoryPin>();
      pins_[id]->held = held;
    }
    for (const auto& [id, held] : start_pins_.versions) {
      versions_[id] = std::make_shared<MemoryVersions>();
      versions_[id]->held = held;
    }
    secs_ = 1'000;
  }

  // Runs a then b, a stopped after k requests and b let on j at a time
  // (wholly when negative); with `cut`, a stops there for good and runs
  // again after b. The number of requests a made when it was run whole,
  // or -1 when it stopped at k.
  int schedule(const Op& a, const Op& b, int k, int j, bool cut, Outcome& out_a, Outcome& out_b) {
    boost::asio::io_context io;
    auto view_a = std::make_shared<GatedKv>(store_, io);
    auto view_b = std::make_shared<GatedKv>(store_, io);
    std::optional<Outcome> done_a, done_b;
    if (b.kind == Kind::revoke) view_a->rekeying_peer = view_b.get();
    if (a.kind == Kind::revoke) view_b->rekeying_peer = view_a.get();
    view_a->allow(k);
    view_b->allow(0);
    auto start = [&](const Op& op, std::shared_ptr<GatedKv> view, std::optional<Outcome>& done) {
      boost::asio::co_spawn(io,
                            keep(perform(vault_on(view, op.device), op.kind, op.name, op.value, dave_token_,
                                         op.target >= 0 ? devices_[op.target].id : ""),
                                 done),
                            [](std::exception_ptr e) {
                              if (e) std::rethrow_exception(e);
                            });
    };
    start(a, view_a, done_a);
    start(b, view_b, done_b);
    io.poll();
    const bool a_whole = done_a.has_value();
    if (cut) view_a->cut();
    while (!done_b) {
      view_b->allow(j);
      io.poll();
      if (!cut && !done_a) {
        view_a->allow(j < 0 ? -1 : j);
        io.poll();
      }
    }
    view_a->allow(-1);
    io.poll();
    EXPECT_TRUE(done_a && done_b);
    out_a = *done_a;
    out_b = *done_b;
    if (cut && !a_whole) {
      secs_ += kClaimLifetimeSecs + 1;
      out_a = run(perform(vault(a.device), a.kind, a.name, a.value, dave_token_,
                          a.target >= 0 ? devices_[a.target].id : ""));
    }
    raced_ = view_a->raced || view_b->raced;
    return a_whole ? view_a->made() : -1;
  }

  // What must hold after a schedule; the faults found, one a line.
  std::string check(const Op& a, const Op& b, const Outcome& out_a, const Outcome& out_b) {
    std::ostringstream faults;
    std::set<std::string> named = {"x", "y", "z"};
    std::map<std::string, std::set<std::string>> values = {{"x", {"x0"}}, {"y", {"y0"}}, {"z", {"z0"}}};
    for (const Op* op : {&a, &b}) {
      if (op->kind == Kind::put) {
        named.insert(op->name);
        values[op->name].insert(op->value);
      }
    }
    // Erin redeems each token an op issued that is still there.
    for (const Outcome* out : {&out_a, &out_b}) {
      if (!out->token.empty() && store_->data.count("enrol." + out->token.substr(0, 16))) {
        auto redeemed = run(vault(4).redeem_enrol_token(out->token, ""));
        if (!redeemed) faults << "an issued token left in the vault does not redeem: " << redeemed.error().message() << "\n";
      }
    }
    std::vector<int> remaining;
    const std::optional<SecretBytes> master =
        shared_master(*store_, 5, [this](int d) { return vault(d); }, faults, remaining);
    // What the revoked device put while its revoke ran may be left out: when
    // its put failed, or with the re-key's warning.
    std::set<std::string> left_out;
    for (const auto& [op, out] : {std::pair{&a, &out_a}, std::pair{&b, &out_b}}) {
      const Op& other = op == &a ? b : a;
      if (op->kind != Kind::put || other.kind != Kind::revoke || other.target != op->device) continue;
      const Outcome& revoke = op == &a ? out_b : out_a;
      if (!out->ok || std::count(revoke.not_resealed.begin(), revoke.not_resealed.end(), op->name) > 0) {
        left_out.insert(op->name);
      }
    }
    for (const std::string& name : named) {
      const bool there = store_->data.count("s." + name) > 0;
      for (int d : remaining) {
        if (!there) break;
        auto opened = run(vault(d).open_secret(name));
        if (!opened && left_out.count(name) > 0) continue;
        if (!opened) {
          faults << "device " << d << " cannot open " << name << ": " << describe(opened.error()) << "\n";
        } else if (!values[name].count(text(opened->plaintext))) {
          faults << "device " << d << " opens " << name << " to an unwritten value\n";
        }
      }
      bool may_be_gone = false;
      for (const Op* op : {&a, &b}) may_be_gone = may_be_gone || (op->kind == Kind::del && op->name == name);
      const bool put_ok = (a.kind == Kind::put && a.name == name && out_a.ok) ||
                          (b.kind == Kind::put && b.name == name && out_b.ok) || name == "x" || name == "y" ||
                          name == "z";
      if (!there && put_ok && !may_be_gone && !start_data_.empty()) faults << "secret " << name << " was lost\n";
    }
    for (const auto& [op, out] : {std::pair{&a, &out_a}, std::pair{&b, &out_b}}) {
      const Op& other = op == &a ? b : a;
      const bool revoked = other.kind == Kind::revoke && other.target == op->device;
      if (!out->ok) {
        // Only the revoked device may be refused a write: a re-key beside
        // it leaves any other device in the vault.
        if (op->kind == Kind::put && !revoked) faults << op->label << " failed: " << out->error << "\n";
        continue;
      }
      const std::string who = devices_[op->device].id;
      if (op->kind == Kind::revoke) {
        const std::string target = devices_[op->target].id;
        if (store_->data.count("d." + target)) faults << "revoked device's record is still there\n";
        auto old = start_masters_.find(target);
        if (old != start_masters_.end()) {
          for (const auto& [key, record] : store_->data) {
            if (!key.starts_with("s.") || record.find("sealed") == nullptr) continue;
            // What it wrote itself, left out, holds nothing it did not know.
            if (record.find("writer") != nullptr && record.member("writer") == Value(target)) continue;
            auto sealed = zu_json::from_value<zu_secrets::SealedSecret>(record.member("sealed"));
            if (sealed && zu_secrets::crypto::open_secret(old->second, *sealed)) {
              faults << key << " still opens under the revoked device's master\n";
            }
          }
          if (master && *master == old->second) faults << "the revoked device's master is still current\n";
        }
      }
      if (op->kind == Kind::del && store_->data.count("s." + op->name) &&
          !(other.kind == Kind::put && other.name == op->name)) {
        faults << op->label << " reported success, the secret is there\n";
      }
      if (!revoked && (op->kind == Kind::redeem || op->kind == Kind::init || op->kind == Kind::recover)) {
        if (!store_->data.count("d." + who)) faults << op->label << " reported success, device not enrolled\n";
      }
      if (op->kind == Kind::redeem && store_->data.count("enrol." + dave_token_.substr(0, 16))) {
        faults << "redeemed token still there\n";
      }
    }
    for (const auto& [op, out] : {std::pair{&a, &out_a}, std::pair{&b, &out_b}}) {
      // A redemption cut short may have enrolled the device before it
      // stopped: run again, it finds its token used.
      if (op->kind == Kind::redeem && !out->ok && store_->data.count("d." + devices_[op->device].id) && !cut_) {
        faults << "redeem failed (" << out->error << ") but the device is enrolled\n";
      }
    }
    return faults.str();
  }

  // Every schedule of each pair: the first stopped after each k, the second
  // let on `steps` requests at a time (wholly when negative), and the first
  // cut short at each k.
  void explore(const std::vector<std::pair<Op, Op>>& pairs, bool empty, const std::vector<int>& steps) {
    prepare(empty);
    if (!empty) {
      for (int d : {0, 1, 2}) start_masters_[devices_[d].id] = *run(vault(d).unwrap_master());
    }
    for (const auto& [a, b] : pairs) {
      for (bool cut : {false, true}) {
        for (int j : steps) {
          if (cut && j != steps.front()) continue;
          for (int k = 0;; ++k) {
            restore();
            Outcome out_a, out_b;
            cut_ = cut;
            const int whole = schedule(a, b, k, j, cut, out_a, out_b);
            const std::string faults = raced_ ? "" : check(a, b, out_a, out_b);
            EXPECT_EQ(faults, "") << a.label << " | " << b.label << " k=" << k << " j=" << j << (cut ? " cut" : "")
                                  << " a: " << (out_a.ok ? "ok" : out_a.error)
                                  << " b: " << (out_b.ok ? "ok" : out_b.error);
            if (whole >= 0) break;
          }
        }
      }
    }
  }

  std::vector<DeviceKey> devices_;
  std::shared_ptr<MemoryKv> store_;
  std::map<std::string, std::shared_ptr<MemoryPin>> pins_;
  std::map<std::string, std::shared_ptr<MemoryVersions>> versions_;
  std::map<std::string, Value> start_data_;
  Pins start_pins_;
  std::map<std::string, SecretBytes> start_masters_;
  std::string dave_token_;
  bool cut_ = false;
  bool raced_ = false;
  std::string time_text_ = "2024-01-01T00:00:00.000Z";
  std::int64_t secs_ = 1'000;
};

const Op kAlicePutsX{"alice puts x", 0, Kind::put, "x", "x-alice"};
const Op kAlicePutsNew{"alice puts a new secret", 0, Kind::put, "na", "na-alice"};
const Op kAliceDeletesY{"alice deletes y", 0, Kind::del, "y", ""};
const Op kAliceRevokesCarol{"alice revokes carol", 0, Kind::revoke, "", "", 2};
const Op kAliceRecovers{"alice recovers", 0, Kind::recover, "", ""};
const Op kBobRevokesCarol{"bob revokes carol", 1, Kind::revoke, "", "", 2};
const Op kBobRevokesAlice{"bob revokes alice", 1, Kind::revoke, "", "", 0};
const Op kBobIssues{"bob issues a token", 1, Kind::issue, "", ""};
const Op kBobPutsX{"bob puts x", 1, Kind::put, "x", "x-bob"};
const Op kDaveRedeems{"dave redeems", 3, Kind::redeem, "", ""};
const Op kCarolPutsX{"carol puts x", 2, Kind::put, "x", "x-carol"};
const Op kCarolPutsNew{"carol puts a new secret", 2, Kind::put, "nc", "nc-carol"};

// A re-key stopped after its listing of the secrets, while another device
// wrote or deleted one: it used to write back the record it had listed,
// resealed, over the newer one (the write was lost and its writer then
// refused the secret as an older record put back) or over nothing (the
// deleted secret came back).
TEST_F(VaultScheduleTest, TwoDevicesOverOneVault) {
  explore({{kBobRevokesCarol, kAlicePutsX},
           {kBobRevokesCarol, kAliceDeletesY},
           {kAlicePutsX, kBobRevokesCarol},
           {kAlicePutsNew, kBobPutsX},
           {kAliceRevokesCarol, kBobIssues},
           {kAliceRevokesCarol, kDaveRedeems},
           {kDaveRedeems, kAliceRevokesCarol},
           {kBobRevokesAlice, kAliceRecovers},
           {kAliceRevokesCarol, kCarolPutsX},
           {kAliceRevokesCarol, kCarolPutsNew},
           {kCarolPutsX, kAliceRevokesCarol}},
          false, {-1});
}

TEST_F(VaultScheduleTest, TwoDevicesStepByStep) {
  explore({{kBobRevokesCarol, kAlicePutsX}, {kBobRevokesCarol, kAliceDeletesY}, {kAliceRevokesCarol, kCarolPutsX}},
          false, {1, 2});
}

TEST_F(VaultScheduleTest, TwoDevicesCreatingTheVault) {
  const Op alice_init{"alice creates", 0, Kind::init, "", ""}, bob_init{"bob creates", 1, Kind::init, "", ""};
  const Op bob_recover{"bob recovers", 1, Kind::recover, "", ""};
  explore({{alice_init, bob_init}, {bob_init, alice_init}, {alice_init, bob_recover}, {bob_recover, alice_init}},
          true, {-1, 1});
}

}  // namespace
