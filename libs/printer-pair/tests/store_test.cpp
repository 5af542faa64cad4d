#include "printer_pair/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "printer_pair/credential_store.hpp"
#include "printer_pair/credentials.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"

namespace printer_pair {
namespace {

using zu_testing::ScopedEnv;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

Machine printer3d(std::string id) {
  return Machine{std::move(id), "fdm", "Acme", "Box 1", {200, 200, 200}, {"PLA"}, 1, ""};
}

// Another program of the user: a process that runs `change` once a byte
// comes through `go`, and exits 0 when it succeeded.
struct OtherProgram {
  pid_t pid = -1;
  int go = -1;  // write one byte to start it
};

OtherProgram other_program(const std::function<bool()>& change) {
  int go[2];
  if (::pipe(go) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    char c = 0;
    ::close(go[1]);
    if (::read(go[0], &c, 1) != 1) ::_exit(2);
    ::_exit(change() ? 0 : 1);
  }
  ::close(go[0]);
  return OtherProgram{pid, go[1]};
}

class PrinterPairPlainStore : public ::testing::Test {
 protected:
  zu_testing::TempDir dir;
  std::filesystem::path file = dir / "store.json";
  ScopedEnv env{"PRINTER_PAIR_TEST_STORE", file.string()};
};

TEST_F(PrinterPairPlainStore, NothingStoredReadsEmpty) {
  EXPECT_TRUE(load().value().empty());
  EXPECT_TRUE(load_machines().value().empty());
  EXPECT_EQ(load_raw().value(), "");
}

TEST_F(PrinterPairPlainStore, SaveWritesTheObjectFormOwnerOnly) {
  Pairing p{"S1", "192.168.1.14", "C12", "Shop", std::string(64, 'a'), "12345678"};
  ASSERT_TRUE(save({p}).has_value());
  EXPECT_EQ(read_text(file), R"({"machines":[],"printers":[{"code":"12345678","ip":"192.168.1.14","model":"C12",)"
                             R"("name":"Shop","pin":")" +
                                 std::string(64, 'a') + R"(","serial":"S1"}]})");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(load().value(), std::vector<Pairing>{p});
}

TEST_F(PrinterPairPlainStore, AnExistingFileBecomesOwnerOnly) {
  write_text(file, "[]");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(save_raw("{}").has_value());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_text(file), "{}");
}

// Found open to others (restored from a copy): the access codes and pins in
// it are closed to them when it is read, not only at the next save.
TEST_F(PrinterPairPlainStore, AFileFoundOpenToOthersIsClosedWhenRead) {
  const std::string text = R"({"machines":[],"printers":[{"code":"12345678","serial":"S1"}]})";
  for (const mode_t found : {0644u, 0660u, 0604u}) {
    write_text(file, text);
    ::chmod(file.c_str(), found);
    EXPECT_EQ(load().value().size(), 1u) << std::oct << found;
    EXPECT_EQ(mode_of(file), 0600u) << std::oct << found;
    EXPECT_EQ(read_text(file), text);
  }
}

TEST(PrinterPairPlainStoreFolder, MissingFolderReadsEmptyAndFailsToSave) {
  zu_testing::TempDir dir;
  ScopedEnv env("PRINTER_PAIR_TEST_STORE", (dir / "no/such/store.json").string());
  EXPECT_TRUE(load().value().empty());
  auto r = save({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST_F(PrinterPairPlainStore, OlderBareArrayFormIsRead) {
  write_text(file, R"( [{"serial":"S9","code":"abcdefgh"}] )");
  auto pairings = load().value();
  ASSERT_EQ(pairings.size(), 1u);
  EXPECT_EQ(pairings[0], (Pairing{"S9", "", "", "", "", "abcdefgh"}));
  EXPECT_TRUE(load_machines().value().empty());
  ASSERT_TRUE(save(pairings).has_value());
  EXPECT_EQ(read_text(file),
            R"({"machines":[],"printers":[{"code":"abcdefgh","ip":"","model":"","name":"","pin":"","serial":"S9"}]})");
}

TEST(PrinterPairStoreFromJson, Table) {
  struct Case {
    const char* text;
    std::vector<std::string> serials;
  };
  const Case cases[] = {
      {"", {}},
      {"not json", {}},
      {"null", {}},
      {R"({"printers":{}})", {}},
      {R"([{"serial":5},{"serial":"A"},7,{"serial":""},{"serial":"B","ip":3}])", {"A", "B"}},
      {R"({"printers":[{"serial":"X"}],"machines":"junk"})", {"X"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> serials;
    for (const auto& p : from_json(c.text)) serials.push_back(p.serial);
    EXPECT_EQ(serials, c.serials) << c.text;
  }
  EXPECT_EQ(from_json(R"([{"serial":"B","ip":3}])")[0].ip, "");
}

TEST(PrinterPairStoreMachinesFromJson, OneBadEntryEmptiesTheInventory) {
  const std::string good = zu_json::to_compact(printer3d("m1").to_value());
  EXPECT_EQ(machines_from_json(R"({"machines":[)" + good + "]}").size(), 1u);
  EXPECT_TRUE(machines_from_json(R"({"machines":[)" + good + R"(,{"id":"m2"}]})").empty());
  EXPECT_TRUE(machines_from_json(R"([{"serial":"S"}])").empty());
  EXPECT_TRUE(machines_from_json(R"({"machines":{}})").empty());
  EXPECT_TRUE(machines_from_json("nope").empty());
}

TEST(PrinterPairStoreJson, KeysInByteOrderAtEveryLevel) {
  EXPECT_EQ(store_json({}, {printer3d("m1")}),
            R"({"machines":[{"count":1,"id":"m1","kind":"fdm","maker":"Acme","materials":["PLA"],"model":"Box 1",)"
            R"("note":"","volume_mm":[200,200,200]}],"printers":[]})");
  EXPECT_EQ(to_json({}), R"({"machines":[],"printers":[]})");
}

TEST_F(PrinterPairPlainStore, EachHalfIsWrittenBackWhenTheOtherChanges) {
  ASSERT_TRUE(save_machines({printer3d("m1")}).has_value());
  Pairing p{"S1", "10.0.0.2", "", "", "ab", "12345678"};
  ASSERT_TRUE(save({p}).has_value());
  EXPECT_EQ(load_machines().value(), std::vector<Machine>{printer3d("m1")});
  ASSERT_TRUE(save_machines({}).has_value());
  EXPECT_EQ(load().value(), std::vector<Pairing>{p});
}

// A store whose inventory holds one entry that does not read.
TEST_F(PrinterPairPlainStore, AnUnreadableMachineNeverWipesTheInventory) {
  const std::string good = zu_json::to_compact(printer3d("m1").to_value());
  const std::string bad = R"({"id":"m2","kind":"fdm"})";
  write_text(file, R"({"machines":[)" + good + "," + bad + R"(],"printers":[]})");
  EXPECT_TRUE(load_machines().value().empty());

  // Pairing changes carry the stored inventory over untouched.
  ASSERT_TRUE(save({Pairing{"S1", "10.0.0.2", "", "", "ab", "12345678"}}).has_value());
  const std::string after = read_text(file);
  EXPECT_NE(after.find(bad), std::string::npos) << after;
  EXPECT_NE(after.find(good), std::string::npos) << after;

  // A change of the inventory itself is refused and writes nothing.
  auto r = save_machines({printer3d("m3")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "a stored machine could not be read, so the machine list was not overwritten");
  EXPECT_EQ(read_text(file), after);
}

TEST_F(PrinterPairPlainStore, AnUnreadablePairingIsNeverDropped) {
  write_text(file, R"({"machines":[],"printers":[{"serial":5,"code":"x"},{"serial":"S1"}]})");
  EXPECT_EQ(load().value().size(), 1u);
  auto r = save({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "a stored printer pairing could not be read, so the pairings were not overwritten");

  ASSERT_TRUE(save_machines({printer3d("m1")}).has_value());
  EXPECT_NE(read_text(file).find(R"({"code":"x","serial":5})"), std::string::npos) << read_text(file);
}

TEST_F(PrinterPairPlainStore, TextThatDoesNotReadIsNeverOverwritten) {
  for (const char* text : {"{not json", "42", "\"x\""}) {
    write_text(file, text);
    EXPECT_TRUE(load().value().empty());
    auto r = save({});
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), "the stored printer pairings and machines could not be read, so they were not overwritten");
    EXPECT_FALSE(save_machines({}).has_value());
    EXPECT_EQ(read_text(file), text);
  }
}

TEST_F(PrinterPairPlainStore, AFileThatIsNotUtf8IsNeverOverwritten) {
  write_text(file, "{\"printers\":[\xFF]}");
  EXPECT_EQ(load_raw().value(), "");
  auto r = save({});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("is not UTF-8 text"), std::string::npos) << r.error();
  EXPECT_EQ(read_text(file), "{\"printers\":[\xFF]}");
}

// A link whose file is away (on a folder not mounted now) is no empty store:
// a save over it would replace the link and drop the pairings its file holds.
TEST_F(PrinterPairPlainStore, ALinkToAMissingFileIsNeverOverwritten) {
  const auto away = dir / "unmounted" / "store.json";
  std::filesystem::create_symlink(away, file);
  EXPECT_EQ(load_raw().value(), "");
  auto r = save({Pairing{"S1", "10.0.0.2", "", "", "ab", "12345678"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the printer store " + file.string() +
                           " is a link to a missing file; restore the file it names, or remove the link, "
                           "so it was not overwritten");
  EXPECT_FALSE(save_machines({printer3d("m1")}).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(file));
  EXPECT_EQ(std::filesystem::read_symlink(file), away);
}

TEST_F(PrinterPairPlainStore, OverlappingChangesKeepEveryUpdate) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 5; ++i) {
        const std::string serial = "S" + std::to_string(t) + "x" + std::to_string(i);
        auto r = change_pairings([&](std::vector<Pairing>& list) -> zu::Expected<void, PairError> {
          list.push_back(Pairing{serial, "10.0.0.1", "", "", "ab", "12345678"});
          return {};
        });
        ASSERT_TRUE(r.has_value());
        auto m = change_machines([&](std::vector<Machine>& list) -> zu::Expected<void, PairError> {
          list.push_back(printer3d("m" + serial));
          return {};
        });
        ASSERT_TRUE(m.has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(load().value().size(), 40u);
  EXPECT_EQ(load_machines().value().size(), 40u);
}

TEST_F(PrinterPairPlainStore, AFailedChangeWritesNothing) {
  ASSERT_TRUE(save({Pairing{"S1", "10.0.0.2", "", "", "ab", "12345678"}}).has_value());
  const std::string before = read_text(file);
  auto r = change_pairings([](std::vector<Pairing>& list) -> zu::Expected<void, PairError> {
    list.clear();
    return zu::unexpected(PairError::not_found("nope"));
  });
  EXPECT_EQ(r.error(), PairError::not_found("nope"));
  EXPECT_EQ(read_text(file), before);
}

// Two programs of one user change the store at once (two windows, or a
// window and a screenshot run): the second one's change runs while the
// first one is between its read and its write, and neither is lost.
TEST_F(PrinterPairPlainStore, AChangeOfAnotherProcessInTheMiddleIsKept) {
  const OtherProgram other = other_program([] {
    return change_pairings([](std::vector<Pairing>& list) -> zu::Expected<void, PairError> {
             list.push_back(Pairing{"OTHER", "10.0.0.3", "", "", "ab", "12345678"});
             return {};
           })
        .has_value();
  });
  ASSERT_GT(other.pid, 0);
  int status = 0;
  bool reaped = false;
  auto r = change_pairings([&](std::vector<Pairing>& list) -> zu::Expected<void, PairError> {
    // The other process runs now; its change either ends or waits for this one.
    EXPECT_EQ(::write(other.go, "g", 1), 1);
    for (int i = 0; i < 100 && !reaped; ++i) {
      reaped = ::waitpid(other.pid, &status, WNOHANG) == other.pid;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    list.push_back(Pairing{"MINE", "10.0.0.4", "", "", "ab", "12345678"});
    return {};
  });
  ::close(other.go);
  ASSERT_TRUE(r.has_value());
  if (!reaped) {
    ASSERT_EQ(::waitpid(other.pid, &status, 0), other.pid);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other process's change failed";
  std::vector<std::string> serials;
  const auto stored = load();
  for (const auto& p : stored.value()) serials.push_back(p.serial);
  std::sort(serials.begin(), serials.end());
  EXPECT_EQ(serials, (std::vector<std::string>{"MINE", "OTHER"}));
}

// The credential store in memory, each call atomic as a keyring's is. A
// read (or, when asked, a write) of the held target waits until release(),
// the first one only.
class HeldStore : public CredentialStore {
 public:
  enum class Call { Read, Write };
  void hold(std::string target, Call call = Call::Read) {
    std::lock_guard lock(mu_);
    held_ = std::move(target);
    held_call_ = call;
    entered_ = false;
  }
  void wait_until_held() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_.clear();
    }
    changed_.notify_all();
  }
  // The next write or delete of `target` fails, as a keyring that stops
  // answering part-way through a document.
  void fail_once(std::string target) {
    std::lock_guard lock(mu_);
    failing_ = std::move(target);
  }
  // From the next write or delete of `target` on, every write and delete
  // fails until answer_again(): a keyring that was killed part-way.
  void fail_from(std::string target) {
    std::lock_guard lock(mu_);
    failing_ = std::move(target);
    failing_on_ = true;
  }
  void answer_again() {
    std::lock_guard lock(mu_);
    failing_.clear();
    failing_on_ = false;
    down_ = false;
  }

 protected:
  zu::Expected<std::optional<std::string>, std::string> read_impl(const CredentialEntry& e) override {
    std::unique_lock lock(mu_);
    wait_if_held(lock, e, Call::Read);
    auto it = items_.find(e.target);
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  zu::Expected<void, std::string> write_impl(const CredentialEntry& e, std::string_view secret) override {
    std::unique_lock lock(mu_);
    wait_if_held(lock, e, Call::Write);
    if (fails(e)) return zu::unexpected(std::string("the keyring did not answer"));
    items_[e.target] = std::string(secret);
    return {};
  }
  zu::Expected<bool, std::string> remove_impl(const CredentialEntry& e) override {
    std::lock_guard lock(mu_);
    if (fails(e)) return zu::unexpected(std::string("the keyring did not answer"));
    return items_.erase(e.target) > 0;
  }

  void pause_if_held(const CredentialEntry& e, Call call) {
    std::unique_lock lock(mu_);
    wait_if_held(lock, e, call);
  }

 private:
  // Under mu_.
  void wait_if_held(std::unique_lock<std::mutex>& lock, const CredentialEntry& e, Call call) {
    if (held_.empty() || e.target != held_ || call != held_call_ || entered_) return;
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return held_.empty(); });
  }
  bool fails(const CredentialEntry& e) {
    if (down_) return true;
    if (failing_.empty() || e.target != failing_) return false;
    failing_.clear();
    down_ = failing_on_;
    return true;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::string> items_;
  std::string held_;
  Call held_call_ = Call::Read;
  std::string failing_;
  bool failing_on_ = false;  // fail_from: down_ once failing_ is met
  bool down_ = false;
  bool entered_ = false;
};

class PrinterPairKeyringStore : public ::testing::Test {
 protected:
  PrinterPairKeyringStore() { use_credential_store(&store); }
  ~PrinterPairKeyringStore() override { use_credential_store(nullptr); }

  static std::string chunk(int i) { return "tester.zu-key:printer-pair#" + std::to_string(i); }
  // A pairing whose long name makes a document of several chunks.
  static Pairing named(std::string serial, char fill) {
    return Pairing{std::move(serial), "10.0.0.1", "C12", std::string(1500, fill), "ab", "12345678"};
  }
  // After a change cut short: the pairings read as they were before it or
  // after it, and the next change keeps them.
  static void read_whole_and_changed(const std::vector<Pairing>& before, const std::vector<Pairing>& after) {
    const auto stored = load();
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_TRUE(*stored == before || *stored == after) << stored->size() << " pairings read";
    std::vector<Pairing> expected = *stored;
    expected.push_back(named("S9", 'z'));
    auto changed = change_pairings([](std::vector<Pairing>& list) -> zu::Expected<void, PairError> {
      list.push_back(named("S9", 'z'));
      return {};
    });
    EXPECT_TRUE(changed.has_value()) << changed.error().message;
    EXPECT_EQ(load().value(), expected);
  }

  zu_testing::ScopedEnv plain_{"PRINTER_PAIR_TEST_STORE", std::nullopt};
  zu_testing::ScopedEnv user_{"USER", "tester"};
  zu_testing::TempDir settings_;
  zu_testing::ScopedEnv settings_env_{"XDG_CONFIG_HOME", settings_.path().string()};
  HeldStore store;
};

// A read that waits on the keyring holds up neither another read nor a
// change; it then reads again what the change wrote.
TEST_F(PrinterPairKeyringStore, AReadWaitingOnTheKeyringHoldsUpNothing) {
  ASSERT_TRUE(save({named("S1", 'a')}).has_value());
  store.hold(chunk(0));
  auto slow = std::async(std::launch::async, [] { return load(); });
  store.wait_until_held();
  auto others = std::async(std::launch::async, [] {
    auto listed = load();
    auto changed = change_pairings([](std::vector<Pairing>& list) -> zu::Expected<void, PairError> {
      list.push_back(named("S2", 'b'));
      return {};
    });
    return listed.has_value() && listed->size() == 1 && changed.has_value();
  });
  const bool went_on = others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  store.release();
  EXPECT_TRUE(went_on) << "a listing and a change waited for a read of the keyring";
  EXPECT_TRUE(others.get());
  EXPECT_EQ(slow.get().value(), (std::vector<Pairing>{named("S1", 'a'), named("S2", 'b')}));
}

// A write that waits on the keyring holds up no read either: until it ends,
// reads give the document it replaces, whole, whichever chunk it waits at.
TEST_F(PrinterPairKeyringStore, AWriteWaitingOnTheKeyringHoldsUpNoRead) {
  const std::vector<Pairing> before = {named("S1", 'a'), named("S2", 'b')};
  const std::vector<Pairing> after = {named("S1", 'c'), named("S2", 'd')};
  for (int held_chunk : {0, 1}) {
    SCOPED_TRACE("held at chunk " + std::to_string(held_chunk));
    ASSERT_TRUE(save(before).has_value());
    store.hold(chunk(held_chunk), HeldStore::Call::Write);
    auto slow = std::async(std::launch::async, [&] { return save(after); });
    store.wait_until_held();
    auto listed = std::async(std::launch::async, [] { return load(); });
    const bool answered = listed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    store.release();
    EXPECT_TRUE(answered) << "a listing waited for a write of the keyring";
    EXPECT_EQ(listed.get().value(), before);
    EXPECT_TRUE(slow.get().has_value());
    EXPECT_EQ(load().value(), after);
  }
}

// A document is written chunk by chunk: a read that a write overlapped
// never joins the chunks of two documents.
TEST_F(PrinterPairKeyringStore, AReadThatAWriteOverlappedReadsAgain) {
  const std::vector<Pairing> before = {named("S1", 'a'), named("S2", 'b')};
  const std::vector<Pairing> after = {named("S1", 'c'), named("S2", 'd')};
  ASSERT_TRUE(save(before).has_value());
  ASSERT_GE(credentials::chunks(load_raw().value()).size(), 3u);
  store.hold(chunk(1));  // chunk 0 of the old document is read by then
  auto slow = std::async(std::launch::async, [] { return load_raw(); });
  store.wait_until_held();
  auto write = std::async(std::launch::async, [&] { return save(after).has_value(); });
  const bool written = write.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  store.release();
  EXPECT_TRUE(written) << "the write waited for a read of the keyring";
  EXPECT_TRUE(write.get());
  const std::string text = slow.get().value();
  EXPECT_EQ(from_json(text), after) << text.substr(0, 200);
}

// A change whose write stops part-way fails and leaves the stored document
// as it was, never chunks of two documents that read as neither.
TEST_F(PrinterPairKeyringStore, AWriteThatStopsPartWayKeepsTheStoredPairings) {
  struct Case {
    std::vector<Pairing> before, after;
    int failing_chunk;  // its write, or its delete when the new document is shorter
  };
  const Case cases[] = {
      {{named("S1", 'a'), named("S2", 'b')}, {named("S0", 'd'), named("S1", 'a'), named("S2", 'b')}, 1},
      {{named("S1", 'a'), named("S2", 'b'), named("S3", 'c')}, {named("S1", 'a')}, 2},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save(c.before).has_value());
    store.fail_once(chunk(c.failing_chunk));
    auto r = save(c.after);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Credential Manager: the keyring did not answer");
    const std::string text = load_raw().value();
    EXPECT_EQ(from_json(text), c.before) << text.substr(0, 200);
  }
}

// A keyring that stops answering part-way through a change (its service
// killed), so that the stored document cannot be put back either: once it
// answers again, the pairings read whole and change again.
TEST_F(PrinterPairKeyringStore, AKeyringThatStopsPartWayLeavesPairingsThatReadAndChange) {
  const std::vector<Pairing> before = {named("S1", 'a'), named("S2", 'b'), named("S3", 'c')};
  const std::vector<Pairing> after = {named("S0", 'd'), named("S1", 'a'), named("S2", 'b'), named("S3", 'c')};
  struct Writer {
    const char* name;
    std::function<zu::Expected<void, std::string>()> write;
    std::string refusal;
  };
  const Writer writers[] = {
      {"a change", [&] { return save(after); },
       "Credential Manager: the keyring did not answer; nor could the pairings be put back as they were, so the "
       "change is made once the keyring answers again"},
      {"a whole text", [&] { return save_raw(store_json(after, {})); },
       "Credential Manager: the keyring did not answer"},
  };
  for (const auto& writer : writers) {
    for (int failing_chunk : {0, 1, 3}) {
      SCOPED_TRACE(std::string(writer.name) + " stopped at chunk " + std::to_string(failing_chunk));
      ASSERT_TRUE(save(before).has_value());
      store.fail_from(chunk(failing_chunk));
      auto r = writer.write();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), writer.refusal);
      store.answer_again();

      read_whole_and_changed(before, after);
    }
  }
}

// A keyring that several processes share: each item a file in one folder,
// written whole. Held reads wait as HeldStore's do.
class FolderStore : public HeldStore {
 public:
  explicit FolderStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The process is killed (kill -9) at the `n`th write or delete from now,
  // before it is made.
  void kill_at_change(int n) { kill_at_ = n; }

 protected:
  zu::Expected<std::optional<std::string>, std::string> read_impl(const CredentialEntry& e) override {
    pause_if_held(e, Call::Read);
    if (!std::filesystem::exists(item(e))) return std::optional<std::string>();
    return std::optional<std::string>(read_text(item(e)));
  }
  zu::Expected<void, std::string> write_impl(const CredentialEntry& e, std::string_view secret) override {
    killed_if_due();
    const auto temp = folder_ / (e.target + ".new");
    write_text(temp, std::string(secret));
    std::filesystem::rename(temp, item(e));
    return {};
  }
  zu::Expected<bool, std::string> remove_impl(const CredentialEntry& e) override {
    killed_if_due();
    return std::filesystem::remove(item(e));
  }

 private:
  std::filesystem::path item(const CredentialEntry& e) const { return folder_ / e.target; }
  void killed_if_due() {
    if (kill_at_ > 0 && --kill_at_ == 0) ::raise(SIGKILL);
  }

  std::filesystem::path folder_;
  int kill_at_ = 0;
};

// Two programs of one user share the keyring (two windows): a listing in
// one that another's change overlapped never joins the chunks of two
// documents.
TEST_F(PrinterPairKeyringStore, AReadThatAnotherProgramsWriteOverlappedReadsAgain) {
  zu_testing::TempDir keyring;
  FolderStore shared(keyring.path());
  use_credential_store(&shared);
  const std::vector<Pairing> before = {named("S1", 'a'), named("S2", 'b')};
  const std::vector<Pairing> after = {named("S1", 'c'), named("S2", 'd')};
  ASSERT_TRUE(save(before).has_value());

  const OtherProgram other = other_program([&] { return save(after).has_value(); });
  ASSERT_GT(other.pid, 0);
  shared.hold(chunk(1));  // chunk 0 of the old document is read by then
  auto slow = std::async(std::launch::async, [] { return load_raw(); });
  shared.wait_until_held();
  EXPECT_EQ(::write(other.go, "g", 1), 1);
  ::close(other.go);
  int status = 0;
  bool reaped = false;
  // A bound that only stops a hang.
  for (int i = 0; i < 3000 && !reaped; ++i) {
    reaped = ::waitpid(other.pid, &status, WNOHANG) == other.pid;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  shared.release();
  const std::string text = slow.get().value();
  if (!reaped) {
    ::kill(other.pid, SIGKILL);
    ::waitpid(other.pid, &status, 0);
  }
  ASSERT_TRUE(reaped) << "the other program's change waited for a read";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other program's change failed";
  EXPECT_EQ(from_json(text), after) << text.substr(0, 200);
}

// A change killed (a crash, a lost machine) at any step of its keyring
// writes, and the next program killed as well: the one after reads the
// pairings whole, as they were before the change or after it, and changes
// them again.
TEST_F(PrinterPairKeyringStore, AChangeKilledAtAnyStepLeavesPairingsThatReadAndChange) {
  const std::vector<Pairing> before = {named("S1", 'a'), named("S2", 'b'), named("S3", 'c')};
  const std::vector<Pairing> longer = {named("S0", 'd'), named("S1", 'a'), named("S2", 'b'), named("S3", 'c')};
  const std::vector<Pairing> shorter = {named("S1", 'e')};
  for (const auto* after : {&longer, &shorter}) {
    bool finished = false;
    for (int step = 1; !finished; ++step) {
      SCOPED_TRACE("to " + std::to_string(after->size()) + " pairings, killed at change " + std::to_string(step));
      ASSERT_LT(step, 100) << "the change never finished";
      zu_testing::TempDir keyring;
      FolderStore shared(keyring.path());
      use_credential_store(&shared);
      ASSERT_TRUE(save(before).has_value());
      const OtherProgram other = other_program([&] {
        shared.kill_at_change(step);
        return save(*after).has_value();
      });
      ASSERT_GT(other.pid, 0);
      EXPECT_EQ(::write(other.go, "g", 1), 1);
      ::close(other.go);
      int status = 0;
      ASSERT_EQ(::waitpid(other.pid, &status, 0), other.pid);
      if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the change failed";
        finished = true;
      } else {
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        // The next program is killed too, while it puts the store right.
        const OtherProgram next = other_program([&] {
          shared.kill_at_change(2);
          return load().has_value();
        });
        ASSERT_GT(next.pid, 0);
        EXPECT_EQ(::write(next.go, "g", 1), 1);
        ::close(next.go);
        ASSERT_EQ(::waitpid(next.pid, &status, 0), next.pid);
      }

      read_whole_and_changed(before, *after);
      use_credential_store(&store);
    }
  }
}

TEST_F(PrinterPairKeyringStore, ReadsDuringChangesAreAlwaysWhole) {
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        auto text = load_raw();
        if (!text || (!text->empty() && !zu_json::parse(*text))) ++torn;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 5; ++i) {
        auto r = change_pairings([&](std::vector<Pairing>& list) -> zu::Expected<void, PairError> {
          list.push_back(named("S" + std::to_string(t) + "x" + std::to_string(i), static_cast<char>('a' + t)));
          return {};
        });
        EXPECT_TRUE(r.has_value());
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(load().value().size(), 20u);
}

}  // namespace
}  // namespace printer_pair
