// Trust roots from the peers, the roots and own-key files, and the
// revocation list.

#include "zu_gate/roots.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include "zu/hex.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"

namespace zu_gate {
namespace {

namespace fs = std::filesystem;
using zu_testing::ScopedEnv;

RootKey key_of(std::uint8_t fill) {
  RootKey key;
  key.fill(fill);
  return key;
}

std::string hex_of(std::uint8_t fill) { return zu::hex_encode(key_of(fill)); }

void put(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class GateRoots : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string()).unset("ZU_WIRE_PEERS");
    fs::create_directories(folder());
  }
  fs::path folder() const { return home_ / ".config/zu-wire"; }
  void peers(std::string_view text) { put(folder() / "peers", text); }
  void roots(std::string_view text) { put(folder() / "roots", text); }
  void own_key(std::string_view text) { put(folder() / "own-key", text); }

  zu_testing::TempDir home_;
  ScopedEnv env_;
};

TEST_F(GateRoots, NothingWithoutFiles) {
  EXPECT_TRUE(mesh_roots().empty());
  EXPECT_TRUE(mesh_roots_for("net.find").empty());
  EXPECT_TRUE(plain_roots().empty());
}

TEST_F(GateRoots, KeyTextIsExactlySixtyFourHexDigits) {
  EXPECT_EQ(key_from_text(hex_of(0xAB)), key_of(0xAB));
  std::string upper = hex_of(0xAB);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(key_from_text(upper), key_of(0xAB));
  EXPECT_FALSE(key_from_text(hex_of(1).substr(1)));
  EXPECT_FALSE(key_from_text(hex_of(1) + "0"));
  EXPECT_FALSE(key_from_text("g" + hex_of(1).substr(1)));
  EXPECT_FALSE(key_from_text(""));
}

TEST_F(GateRoots, PeersThenLinesByServiceAndScope) {
  peers("10.0.0.5 " + hex_of(0x50) + "\n10.0.0.6\n10.0.0.7 not-a-key\n10.0.0.8 " + hex_of(0x51) + "\n");
  roots(hex_of(0xA1) + "   # lab root\r\n" +            //
        "\n# only a comment\n" +                        //
        hex_of(0xB1) + " net.find,printer.report\n" +   //
        hex_of(0xC1) + " keys extra words\n" +          //
        hex_of(1).substr(1) + "\n" +                    // 63 digits
        hex_of(2) + "0\n" +                             // 65 digits
        "x" + hex_of(3).substr(1) + "\n" +              // not hex
        hex_of(0xE1) + " net.find, printer.report\n" +  // the space ends the scope
        hex_of(0xF1) + "\n" +                           //
        hex_of(0xA1) + "\n");                           // duplicates stay
  own_key("vault.ctl   # only its own roots\n");

  struct Case {
    std::optional<std::string> service;
    std::vector<std::uint8_t> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {0x50, 0x51, 0xA1, 0xF1, 0xA1}},
      {"net.find", {0x50, 0x51, 0xA1, 0xB1, 0xE1, 0xF1, 0xA1}},
      {"printer.report", {0x50, 0x51, 0xA1, 0xB1, 0xF1, 0xA1}},
      {"keys", {0xC1}},
      {"cell.install", {}},
      {"vault.ctl", {}},
      {"other", {0x50, 0x51, 0xA1, 0xF1, 0xA1}},
      {"net", {0x50, 0x51, 0xA1, 0xF1, 0xA1}},  // a scope names whole services, not their starts
  };
  for (const auto& c : cases) {
    std::vector<RootKey> expected;
    for (std::uint8_t fill : c.expected) expected.push_back(key_of(fill));
    const auto got = c.service ? mesh_roots_for(*c.service) : mesh_roots();
    EXPECT_EQ(got, expected) << c.service.value_or("(none)");
  }
}

TEST_F(GateRoots, OwnKeyServices) {
  own_key("  vault.ctl  # note\nsecrets\r\n#keys2\n");
  EXPECT_TRUE(own_key_only("cell.install"));
  EXPECT_TRUE(own_key_only("keys"));
  EXPECT_TRUE(own_key_only("vault.ctl"));
  EXPECT_TRUE(own_key_only("secrets"));
  EXPECT_FALSE(own_key_only("vault"));
  EXPECT_FALSE(own_key_only("keys2"));
  EXPECT_FALSE(own_key_only("net.find"));

  roots(hex_of(0x11) + " vault.ctl\n" + hex_of(0x12) + "\n");
  EXPECT_EQ(mesh_roots_for("vault.ctl"), std::vector<RootKey>{key_of(0x11)});
}

// The file narrows what a service trusts: one that is there but does not
// read (a link to nothing among them) narrows every service, rather than none.
TEST_F(GateRoots, AnOwnKeyFileThatDoesNotReadNarrowsEveryService) {
  peers("10.0.0.9 " + hex_of(0x21) + "\n");
  roots(hex_of(0x11) + " vault\n" + hex_of(0x12) + "\n");
  const auto unreadable = [&] { fs::create_directory(folder() / "own-key"); };
  const auto not_utf8 = [&] { own_key("vault\xff\n"); };
  const auto link_to_nothing = [&] { fs::create_symlink(folder() / "gone", folder() / "own-key"); };
  for (const auto& plant : {std::function<void()>(unreadable), std::function<void()>(not_utf8),
                            std::function<void()>(link_to_nothing)}) {
    fs::remove_all(folder() / "own-key");
    plant();
    EXPECT_TRUE(own_key_only("vault"));
    EXPECT_TRUE(own_key_only("net.find"));
    EXPECT_EQ(mesh_roots_for("vault"), std::vector<RootKey>{key_of(0x11)});
    EXPECT_EQ(mesh_roots_for("net.find"), std::vector<RootKey>{});
  }
  fs::remove_all(folder() / "own-key");
  EXPECT_FALSE(own_key_only("vault"));  // missing: nothing is narrowed
}

// An editor that starts the file with a byte-order mark must not leave its
// first service trusting the mesh peers.
TEST_F(GateRoots, AByteOrderMarkDoesNotHideTheFirstService) {
  own_key("\xEF\xBB\xBFvault\nsecrets\n");
  EXPECT_TRUE(own_key_only("vault"));
  EXPECT_TRUE(own_key_only("secrets"));
  EXPECT_FALSE(own_key_only("net.find"));
}

// Nor its first root: a byte-order mark is no part of the first line's key.
TEST_F(GateRoots, AByteOrderMarkDoesNotHideTheFirstRoot) {
  roots("\xEF\xBB\xBF" + hex_of(0xA1) + "\n" + hex_of(0xB1) + "\n");
  const std::vector<RootKey> both = {key_of(0xA1), key_of(0xB1)};
  EXPECT_EQ(mesh_roots(), both);
  EXPECT_EQ(plain_roots(), both);
  roots("\xEF\xBB\xBF" + hex_of(0xA1) + " net.find\n");
  EXPECT_EQ(mesh_roots_for("net.find"), std::vector<RootKey>{key_of(0xA1)});
}

TEST_F(GateRoots, PeersFromTheEnvironmentCount) {
  env_.set("ZU_WIRE_PEERS", "10.1.1.1 " + hex_of(0x21) + ", 10.1.1.2 " + hex_of(0x22));
  EXPECT_EQ(mesh_roots(), (std::vector<RootKey>{key_of(0x21), key_of(0x22)}));
}

TEST_F(GateRoots, UnreadableFilesCountAsEmpty) {
  peers("10.0.0.5 " + hex_of(0x50) + "\n");
  roots(hex_of(0xA1) + "\n\xFF\n");  // not UTF-8: the whole file is left out
  EXPECT_EQ(mesh_roots(), std::vector<RootKey>{key_of(0x50)});

  std::string big = hex_of(0xA2) + "\n";
  big.resize(kMaxRootsFile + 1, '#');
  roots(big);
  EXPECT_EQ(mesh_roots(), std::vector<RootKey>{key_of(0x50)});

  fs::remove(folder() / "roots");
  fs::create_directories(folder() / "roots");  // a folder cannot be read as a file
  EXPECT_EQ(mesh_roots(), std::vector<RootKey>{key_of(0x50)});
}

TEST_F(GateRoots, PlainReadingTakesWholeKeyLinesAndStrictPeers) {
  peers("10.0.0.5 " + hex_of(0x50) + "\n10.0.0.6:7700 " + hex_of(0x51) + "\n");
  roots("  " + hex_of(0xA1) + "  # a comment\n" + hex_of(0xB1) + " net.find\n" + hex_of(0xC1) + "\r\n");
  EXPECT_EQ(plain_roots(), (std::vector<RootKey>{key_of(0x50), key_of(0xA1), key_of(0xC1)}));
}

class GateRevocationList : public ::testing::Test {
 protected:
  using Refresh = Revocations::Refresh;

  fs::path file() const { return dir_ / "revoked.json"; }
  // Writes `path` with a modification time of `second` (seconds since 1970).
  static void write_at(const fs::path& path, std::string_view text, std::int64_t second) {
    put(path, text);
    timespec times[2] = {{second, 0}, {second, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  void write(std::string_view text, std::int64_t second) { write_at(file(), text, second); }
  static std::string record(std::uint8_t fill, std::uint64_t nonce) {
    std::string issuer;
    for (int i = 0; i < 32; ++i) issuer += (i ? "," : "") + std::to_string(fill);
    return R"({"issuer":[)" + issuer + R"(],"nonce":)" + std::to_string(nonce) + "}";
  }
  static std::string list_of(std::uint8_t fill, std::uint64_t nonce) {
    return R"({"records":[)" + record(fill, nonce) + "]}";
  }
  static std::string replaced(std::string text, std::string_view what, std::string_view with) {
    return text.replace(text.find(what), what.size(), with);
  }
  // Waits until the file's times would show any further write, so that an
  // untouched file is not read again.
  void settle() const {
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    for (;;) {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
      if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec)) {
        return;
      }
      ::usleep(1000);
    }
  }
  static Refresh refreshed(Revocations& list) {
    auto r = list.refresh();
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(Refresh::Unchanged);
  }

  zu_testing::TempDir dir_;
};

TEST_F(GateRevocationList, StartsEmptyAndAFileNeverThereIsNoError) {
  Revocations list(file());
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(refreshed(list), Refresh::Unchanged);
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.path(), file());
}

TEST_F(GateRevocationList, LoadsRecordsAndCollapsesDuplicates) {
  write(R"({"comment":"x","records":[)" + record(1, 7) + "," + record(1, 7) + "," +
            record(200, 18446744073709551615ull) + "]} \n",
        1000);
  Revocations list(file());
  EXPECT_EQ(refreshed(list), Refresh::Reloaded);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_TRUE(list.contains(key_of(1), 7));
  EXPECT_TRUE(list.contains(key_of(200), 18446744073709551615ull));
  EXPECT_FALSE(list.contains(key_of(1), 8));
  EXPECT_FALSE(list.contains(key_of(2), 7));
  const auto test = list.test();
  EXPECT_TRUE(test(key_of(1), 7));
  EXPECT_FALSE(test(key_of(1), 6));
}

// Every way the file can change is seen, also when size and modification
// time stay the same; an untouched file is not read again.
TEST_F(GateRevocationList, SeesEveryChangeOfTheFile) {
  // Same length as list_of(1, 1): only the issuer bytes differ.
  const std::string next = list_of(2, 1);
  ASSERT_EQ(next.size(), list_of(1, 1).size());
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"new modification time", [&] { write(next, 2001); }},
      {"same size and time, new content", [&] { write(next, 2000); }},
      {"replaced by rename, same size and time",
       [&] {
         write_at(dir_ / "incoming", next, 2000);
         fs::rename(dir_ / "incoming", file());
       }},
      {"replaced by rename with an older time",
       [&] {
         write_at(dir_ / "incoming", next + "  ", 1000);
         fs::rename(dir_ / "incoming", file());
       }},
  };
  for (const auto& c : cases) {
    Revocations list(file());
    write(list_of(1, 1), 2000);
    settle();
    EXPECT_EQ(refreshed(list), Refresh::Reloaded) << c.name;
    EXPECT_EQ(refreshed(list), Refresh::Unchanged) << c.name;
    const auto before = list.test();

    c.change();
    EXPECT_EQ(refreshed(list), Refresh::Reloaded) << c.name;
    EXPECT_FALSE(list.contains(key_of(1), 1)) << c.name;
    EXPECT_TRUE(list.contains(key_of(2), 1)) << c.name;
    EXPECT_TRUE(before(key_of(1), 1)) << c.name;  // a snapshot keeps answering from its own set
  }
}

// A rewrite right after a load may fall in the same clock tick and keep
// every time: such a file is read again until its times can tell.
TEST_F(GateRevocationList, ARewriteInTheTickOfTheLoadIsSeen) {
  Revocations list(file());
  write(list_of(1, 1), 2000);
  EXPECT_EQ(refreshed(list), Refresh::Reloaded);
  write(list_of(2, 1), 2000);
  refreshed(list);
  EXPECT_TRUE(list.contains(key_of(2), 1));
  EXPECT_FALSE(list.contains(key_of(1), 1));
}

TEST_F(GateRevocationList, AnUnusableFileKeepsTheLastGoodSetAndSaysWhy) {
  const std::vector<std::string> bad = {
      "",
      "not json",
      R"({"records":[)" + record(1, 1) + "]} x",
      R"({"records":{}})",
      R"({"other":[]})",
      R"({"records":[{"issuer":[1,2,3],"nonce":1}]})",
      R"({"records":[)" + record(1, 1).replace(11, 1, "256") + "]}",
      R"({"records":[{"nonce":1}]})",
      R"({"records":[)" + replaced(record(1, 1), "\"nonce\":1", "\"nonce\":-1") + "]}",
      R"({"records":[)" + replaced(record(1, 1), "\"nonce\":1", "\"nonce\":1.5") + "]}",
      R"({"records":[)" + replaced(record(1, 1), "\"nonce\":1", "\"nonce\":18446744073709551616") + "]}",
      "\xFF",
      [] {
        std::string big = list_of(1, 1);
        big.resize(kMaxRevocationFile + 1, ' ');
        return big;
      }(),
  };
  std::int64_t second = 3000;
  for (const auto& text : bad) {
    const std::string shown = text.substr(0, 60);
    Revocations list(file());
    write(list_of(9, 9), second++);
    ASSERT_EQ(refreshed(list), Refresh::Reloaded);
    write(text, second++);
    for (int again = 0; again < 2; ++again) {  // reported at every call, not only the first
      auto r = list.refresh();
      ASSERT_FALSE(r.has_value()) << shown;
      EXPECT_TRUE(r.error().message().starts_with("revocation file " + file().string() + ": ")) << r.error().message();
      EXPECT_TRUE(r.error().message().ends_with("; the 1 revocations read before stay in force until it is mended"))
          << r.error().message();
      EXPECT_TRUE(list.contains(key_of(9), 9)) << shown;
      EXPECT_EQ(list.size(), 1u) << shown;
    }
    write(list_of(8, 8), second++);
    EXPECT_EQ(refreshed(list), Refresh::Reloaded) << shown;
    EXPECT_TRUE(list.contains(key_of(8), 8)) << shown;
    EXPECT_FALSE(list.contains(key_of(9), 9)) << shown;
  }
}

TEST_F(GateRevocationList, ErrorsNameTheCause) {
  Revocations list(file());
  write(list_of(9, 9), 4000);
  ASSERT_EQ(refreshed(list), Refresh::Reloaded);
  write("not json", 4001);
  auto r = list.refresh();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "revocation file " + file().string() +
                                     ": not a revocation list: expected ident at line 1 column 2; the 1 revocations "
                                     "read before stay in force until it is mended");
}

// A deleted file is a fault to report, never "nothing revoked": a writer
// that means no revocations writes an empty list.
TEST_F(GateRevocationList, ADeletedFileKeepsTheSetUntilAnEmptyListIsWritten) {
  Revocations list(file());
  write(list_of(1, 1), 5000);
  ASSERT_EQ(refreshed(list), Refresh::Reloaded);
  fs::remove(file());
  for (int again = 0; again < 2; ++again) {
    auto r = list.refresh();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(": missing (write {\"records\":[]} to clear the list)"), std::string::npos)
        << r.error().message();
    EXPECT_TRUE(list.contains(key_of(1), 1));
  }

  fs::create_directories(file());  // a folder where the file was cannot be read
  auto on_dir = list.refresh();
  ASSERT_FALSE(on_dir.has_value());
  EXPECT_NE(on_dir.error().message().find("cannot be read"), std::string::npos) << on_dir.error().message();
  EXPECT_TRUE(list.contains(key_of(1), 1));
  fs::remove(file());

  write(R"({"records":[]})", 5000);  // back, even with the old time
  EXPECT_EQ(refreshed(list), Refresh::Reloaded);
  EXPECT_EQ(list.size(), 0u);
}

// A link whose target is gone is a list that cannot be read, not one that
// was never written: it must not pass for "nothing revoked".
TEST_F(GateRevocationList, ALinkToNothingIsReportedNotTakenForNoList) {
  fs::create_symlink(dir_ / "gone.json", file());
  Revocations list(file());
  for (int again = 0; again < 2; ++again) {
    auto r = list.refresh();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(": cannot be opened: "), std::string::npos) << r.error().message();
  }
  write_at(dir_ / "gone.json", list_of(1, 1), 7000);
  EXPECT_EQ(refreshed(list), Refresh::Reloaded);
  EXPECT_TRUE(list.contains(key_of(1), 1));
}

// A FIFO planted at the path must not stall the refresh until some writer
// comes along; it is a file that cannot be used, and the set stays.
TEST_F(GateRevocationList, AFifoAtThePathIsRefusedWithoutWaiting) {
  Revocations list(file());
  write(list_of(1, 1), 6000);
  ASSERT_EQ(refreshed(list), Refresh::Reloaded);
  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  auto pending = std::async(std::launch::async, [&list] { return list.refresh(); });
  const bool waited = pending.wait_for(std::chrono::seconds(5)) == std::future_status::timeout;
  if (waited) {
    // Let the stuck open go on: a writer comes and goes, the reader sees an end.
    const int writer = ::open(file().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  auto r = pending.get();
  EXPECT_FALSE(waited) << "refresh waited for a writer on the FIFO";
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("not a regular file"), std::string::npos) << r.error().message();
  EXPECT_TRUE(list.contains(key_of(1), 1));
}

}  // namespace
}  // namespace zu_gate
