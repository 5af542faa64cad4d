// Three enrolled devices over one vault, one of them away (not running)
// while the others act, then back: sequences of operations, one of them cut
// short after each number of requests and the sequence run on. After each,
// every enrolled device (the returning one too) opens every secret at a
// value last written, the devices share the master "meta" names, nothing
// reported done is missing, and no revoked device's master is current. A
// step marked `must` has to succeed: it is what the device, back, does or
// what an earlier message told it to do.

#include "zu_iam_core/secrets.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "vault_fixture.hpp"
#include "vault_ops.hpp"
#include "zu_iam_core_testing/gated_kv.hpp"
#include "zu_secrets/crypto.hpp"

namespace {

using namespace zu_iam_core_testing;

// 0 alice (created the vault), 1 bob, 2 carol (away), 3 dave (enrolled),
// 4 erin (redeems the last token issued).
enum Device { alice, bob, carol, dave, erin };

struct Step {
  Device device;
  Kind kind;
  std::string name = {};   // put, open
  std::string value = {};  // put
  Device target = alice;   // revoke
  bool must = false;       // has to succeed
  bool cut = false;        // cut short after each number of requests in turn
  // When it fails, its error must name the first device's unfinished
  // re-key that revokes the second, and tell to run that revoke again there.
  std::optional<std::pair<Device, Device>> unfinished = {};
};

Step put(Device d, std::string name, std::string value, bool must = true) {
  return {d, Kind::put, std::move(name), std::move(value), alice, must};
}
Step open(Device d, std::string name) { return {d, Kind::open, std::move(name), "", alice, true}; }
Step revoke(Device d, Device target, bool must = true) { return {d, Kind::revoke, "", "", target, must}; }
Step issue(Device d, bool must = true) { return {d, Kind::issue, "", "", alice, must}; }
Step redeem(Device d, bool must = true) { return {d, Kind::redeem, "", "", alice, must}; }
Step recover(Device d, bool must = true) { return {d, Kind::recover, "", "", alice, must}; }
// An open while `rekeyer`'s re-key of `target` is unfinished: it may fail,
// and then says so.
Step open_while(Device d, std::string name, Device rekeyer, Device target) {
  return {d, Kind::open, std::move(name), "", alice, false, false, std::pair{rekeyer, target}};
}
Step told(Step step, Device rekeyer, Device target) {
  step.unfinished = std::pair{rekeyer, target};
  return step;
}
Step cut(Step step) {
  step.cut = true;
  step.must = false;
  return step;
}

struct Case {
  std::string label;
  std::vector<Step> steps;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class VaultThreeDevicesTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    for (int i = 0; i < 5; ++i) devices_.push_back(*DeviceKey::generate());
  }

  Vault vault_on(std::shared_ptr<const VaultKv> kv, Device d) {
    Vault v(std::move(kv), devices_[d], "ns1");
    v.clock_rfc3339 = [this] { return rfc3339_of_ms(secs_ * 1000); };
    v.clock_secs = [this] { return secs_; };
    auto& pin = pins_[d];
    if (!pin) pin = std::make_shared<MemoryPin>();
    v.pin = pin;
    auto& versions = versions_[d];
    if (!versions) versions = std::make_shared<MemoryVersions>();
    v.versions = versions;
    return v;
  }
  Vault vault(Device d) { return vault_on(store_, d); }

  // Alice creates the vault and enrols bob, carol and dave; each writes a
  // secret.
  void prepare() {
    store_ = std::make_shared<MemoryKv>();
    pins_.clear();
    versions_.clear();
    values_.clear();
    revoked_.clear();
    token_.clear();
    secs_ = 1'000;
    ASSERT_TRUE(*run(vault(alice).init("")));
    for (Device d : {bob, carol, dave}) {
      auto token = run(vault(alice).issue_enrol_token("", 600));
      ASSERT_TRUE(token);
      ASSERT_TRUE(run(vault(d).redeem_enrol_token(*token, "")));
    }
    for (auto [d, name] : {std::pair{alice, "x"}, std::pair{bob, "y"}, std::pair{carol, "z"}, std::pair{dave, "w"}}) {
      ASSERT_TRUE(run(vault(d).put_secret(name, bytes(std::string(name) + "0"), "t")));
      values_[name] = {std::string(name) + "0"};
    }
    for (Device d : {alice, bob, carol, dave}) masters_[d] = *run(vault(d).unwrap_master());
  }

  // Runs one step, cut short after `k` requests when k >= 0; whether it ran
  // whole.
  bool step(const Step& s, int k, Outcome& out) {
    boost::asio::io_context io;
    auto view = std::make_shared<GatedKv>(store_, io);
    view->allow(k);
    std::optional<Outcome> done;
    auto task = perform(vault_on(view, s.device), s.kind, s.name, s.value, token_, devices_[s.target].id);
    boost::asio::co_spawn(io, keep(std::move(task), done), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.poll();
    const bool whole = done.has_value();
    if (!whole) {
      view->cut();
      io.poll();
    }
    EXPECT_TRUE(done.has_value());
    out = done ? *done : Outcome{};
    // Minutes pass between steps: claims left by a cut run lapse.
    secs_ += kClaimLifetimeSecs + 1;
    return whole;
  }

  // What the sequence's outcomes must leave; the faults found, one a line.
  std::string check() {
    std::ostringstream faults;
    std::vector<int> remaining;
    const std::optional<SecretBytes> master =
        shared_master(*store_, 5, [this](int d) { return vault(static_cast<Device>(d)); }, faults, remaining);
    for (Device d : revoked_) {
      if (store_->data.count("d." + devices_[d].id)) faults << "revoked device " << d << " is still enrolled\n";
      auto old = masters_.find(d);
      if (old == masters_.end()) continue;
      if (master && *master == old->second) faults << "revoked device " << d << "'s master is current\n";
      for (const auto& [key, record] : store_->data) {
        if (!key.starts_with("s.")) continue;
        auto sealed = zu_json::from_value<zu_secrets::SealedSecret>(record.member("sealed"));
        if (sealed && zu_secrets::crypto::open_secret(old->second, *sealed)) {
          faults << key << " opens under revoked device " << d << "'s master\n";
        }
      }
    }
    for (const auto& [name, values] : values_) {
      if (!store_->data.count("s." + name)) {
        faults << "secret " << name << " was lost\n";
        continue;
      }
      for (int d : remaining) {
        auto opened = run(vault(static_cast<Device>(d)).open_secret(name));
        if (!opened) {
          faults << "device " << d << " cannot open " << name << ": " << describe(opened.error()) << "\n";
        } else if (!values.count(text(opened->plaintext))) {
          faults << "device " << d << " opens " << name << " to " << text(opened->plaintext)
                 << ", not the value last written\n";
        }
      }
    }
    return faults.str();
  }

  // Runs the sequence once with the cut step cut after `k` requests; -1
  // when that step ran whole (or there is none). Faults are reported.
  bool sequence(const Case& c, int k) {
    prepare();
    std::ostringstream trace;
    std::ostringstream faults;
    bool cut_whole = true;
    for (const Step& s : c.steps) {
      Outcome out;
      const bool whole = step(s, s.cut ? k : -1, out);
      if (s.cut) cut_whole = whole;
      trace << "  " << s.device << " " << static_cast<int>(s.kind) << ": " << (out.ok ? "ok" : out.error) << "\n";
      if (s.must && !out.ok) faults << "a step that must succeed failed: " << out.error << "\n";
      const std::string advice = s.unfinished ? "device " + devices_[s.unfinished->first].id +
                                                    " has not finished the re-key that revokes " +
                                                    devices_[s.unfinished->second].id +
                                                    "; run the revoke again on that device first"
                                              : "";
      if (s.unfinished && !out.ok && out.error.find(advice) == std::string::npos) {
        faults << "a failure does not say that the re-key is unfinished: " << out.error << "\n";
      }
      if (s.kind == Kind::issue && out.ok) token_ = out.token;
      if (s.kind == Kind::put) {
        if (out.ok) {
          values_[s.name] = {s.value};
        } else {
          values_[s.name].insert(s.value);  // it may have landed
        }
      }
      if (s.kind == Kind::revoke && out.ok) revoked_.insert(s.target);
    }
    // A put cut short, of a secret not there before: it may be absent.
    for (auto it = values_.begin(); it != values_.end();) {
      const bool was_new = it->first.size() > 1;
      it = was_new && !store_->data.count("s." + it->first) ? values_.erase(it) : std::next(it);
    }
    const std::string found = faults.str() + check();
    EXPECT_EQ(found, "") << c.label << " k=" << k << "\n" << trace.str();
    return cut_whole;
  }

  void explore(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      const bool any_cut = std::any_of(c.steps.begin(), c.steps.end(), [](const Step& s) { return s.cut; });
      for (int k = 0;; ++k) {
        if (sequence(c, any_cut ? k : -1) || !any_cut) break;
        if (HasFailure()) break;
      }
    }
  }

  std::vector<DeviceKey> devices_;
  std::shared_ptr<MemoryKv> store_;
  std::map<Device, std::shared_ptr<MemoryPin>> pins_;
  std::map<Device, std::shared_ptr<MemoryVersions>> versions_;
  std::map<Device, SecretBytes> masters_;  // as prepared
  std::map<std::string, std::set<std::string>> values_;  // by secret: the values it may hold
  std::set<Device> revoked_;
  std::string token_;
  std::int64_t secs_ = 1'000;
};

// Carol is away (runs nothing) until her steps at the end. Each case is a
// test of its own: each explores every cut of its steps.
const std::vector<Case>& away_cases() {
  static const std::vector<Case> cases = [] {
    const std::vector<Step> carol_back = {open(carol, "x"), open(carol, "y"), open(carol, "z"), open(carol, "w"),
                                          put(carol, "x", "x-carol"), issue(carol), redeem(erin)};
    const auto then = [&carol_back](std::vector<Step> steps, std::vector<Step> more = {}) {
      steps.insert(steps.end(), carol_back.begin(), carol_back.end());
      steps.insert(steps.end(), more.begin(), more.end());
      return steps;
    };
    return std::vector<Case>{
        {"alice revokes bob", then({cut(revoke(alice, bob)), revoke(alice, bob)}, {revoke(carol, erin)})},
        {"alice enrols erin", then({issue(alice), cut(redeem(erin)), put(erin, "ne", "ne-erin", false)},
                                   {revoke(carol, dave)})},
        {"two re-keys in a row", then({revoke(alice, bob), cut(revoke(alice, dave)), revoke(alice, dave)},
                                      {revoke(carol, alice)})},
        {"a re-key cut short, others write, then finished",
         then({cut(revoke(alice, bob)), put(dave, "w", "w-dave"), put(dave, "n", "n-dave"), revoke(alice, bob)})},
        {"carol's put cut short", then({cut(put(carol, "x", "x-cut")), revoke(alice, bob)})},
        {"carol's new secret cut short", then({cut(put(carol, "nc", "nc-cut")), revoke(alice, bob)})},
        {"carol's issue cut short", then({cut(issue(carol)), revoke(alice, bob)})},
        {"carol's revoke cut short",
         then({cut(revoke(carol, dave)), put(alice, "x", "x-alice"), revoke(alice, bob, false), revoke(carol, dave),
               revoke(alice, bob)})},
        {"the creator recovers", then({cut(recover(alice)), recover(alice), put(alice, "x", "x-alice")})},
        {"the creator recovers after a re-key it made",
         then({revoke(alice, bob), cut(recover(alice)), recover(alice, false)})},
        {"re-keys by two devices in turn", then({revoke(alice, bob), cut(revoke(dave, alice)), revoke(dave, alice)})},
        {"erin enrolled after a re-key revokes",
         then({revoke(alice, bob), issue(alice), redeem(erin), put(erin, "ne", "ne-erin"), cut(revoke(erin, alice)),
               revoke(erin, alice)})},
        {"erin's redeem cut short, then a re-key", then({issue(alice), cut(redeem(erin)), revoke(alice, bob)})},
        {"carol back, reads before the re-key is finished",
         then({cut(revoke(alice, bob)), open_while(carol, "x", alice, bob), open_while(carol, "y", alice, bob),
               open_while(carol, "z", alice, bob), open_while(dave, "w", alice, bob), revoke(alice, bob)})},
        {"alice away with her re-key cut short",
         then({cut(revoke(alice, bob)), put(carol, "x", "x-early"), put(dave, "nd", "nd-dave"), issue(carol),
               redeem(erin, false), told(revoke(carol, dave, false), alice, bob), revoke(alice, bob),
               revoke(carol, dave)})},
        {"carol back before the re-key is finished",
         then({cut(revoke(alice, bob)), put(carol, "x", "x-early", false), revoke(carol, dave, false),
               revoke(alice, bob), revoke(carol, dave)})},
    };
  }();
  return cases;
}

TEST_P(VaultThreeDevicesTest, OneDeviceAwayWhileTheOthersAct) { explore({GetParam()}); }

INSTANTIATE_TEST_SUITE_P(Cases, VaultThreeDevicesTest, ::testing::ValuesIn(away_cases()));

}  // namespace
