// The owner's operations against a plain test store. Pairing requests here
// are all refused before the scan: scans run only in a private network
// namespace (poller_test.cpp).

#include "printer_pair/owner.hpp"

#include <gtest/gtest.h>

#include "printer_pair_testing/run.hpp"
#include "zu/text.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"

namespace printer_pair::owner {
namespace {

using zu_testing::ScopedEnv;
using printer_pair_testing::run_sync;

// The three messages are compared whole, through PairError::invalid, so rewording one in the
// checks means rewording it here too.
const char* kCodeMessage = "the LAN code is the 8 letters and digits on the printer's screen (Settings > Network)";
const char* kSerialMessage = "serial: letters and digits as the printer announced it";
const char* kIpMessage = "ip: the printer's LAN address, e.g. 192.168.1.14";

// Each test gets its own store file in a temporary directory, named to the code through the
// environment variable. `dir` must stay declared before `env`, whose initializer uses it. `table`
// is a shared pointer because pair takes it that way, while list and unpair take the table itself.
class PrinterPairOwnerOps : public ::testing::Test {
 protected:
  zu_testing::TempDir dir;
  ScopedEnv env{"PRINTER_PAIR_TEST_STORE", (dir / "store.json").string()};
  Live table = std::make_shared<LiveTable>();

  // The last two fields, the certificate fingerprint and the LAN code, stay empty: no test on this
  // fixture gets as far as connecting with them.
  static Pairing pairing(std::string serial) { return Pairing{std::move(serial), "127.0.0.1", "C12", "Shop", "", ""}; }
};

TEST(PrinterPairPairChecks, Code) {
  // The trimming has to know UTF-8: U+00A0 is two bytes there, which a check for ASCII blanks
  // would leave on the code. The letters keep their case.
  EXPECT_EQ(checked_code(" \tAb3dE6g8\u00A0").value(), "Ab3dE6g8");
  // One too short, one too long, eight characters with a hyphen among them, nothing at all, and
  // eight good digits followed by a letter outside ASCII, which must not be trimmed away like a
  // blank.
  for (const char* bad : {"1234567", "123456789", "1234-678", "", "12345678\u00E9"}) {
    auto r = checked_code(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), PairError::invalid(kCodeMessage));
  }
}

TEST(PrinterPairPairChecks, Serial) {
  // 32 characters is the longest serial accepted; the loop below starts with 33.
  EXPECT_TRUE(checked_serial(std::string(32, 'A')).has_value());
  EXPECT_TRUE(checked_serial("01p00a").has_value());
  // Unlike the code, a serial is not trimmed: "S1 " is refused for its trailing space.
  for (std::string bad : {std::string(33, 'A'), std::string("S1 "), std::string(""), std::string("S-1")}) {
    EXPECT_EQ(checked_serial(bad).error(), PairError::invalid(kSerialMessage)) << bad;
  }
}

TEST(PrinterPairPairChecks, Ip) {
  for (const char* good : {"192.168.1.14", "0.0.0.0", "255.255.255.255", "fe80::1", "::1", "2001:db8::8:800:200c:417a",
                           "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(checked_ip(good).has_value()) << good;
  }
  // Only a bare address passes: a port, a host name, octets with leading zeros or above 255, three
  // or five parts, brackets, a zone and a leading space are each refused.
  for (const char* bad : {"192.168.1.14:8883", "printer.local", "192.168.001.14", "256.1.1.1", "1.2.3", "1.2.3.4.5",
                          "[::1]", "fe80::1%eth0", " 192.168.1.14", ""}) {
    EXPECT_EQ(checked_ip(bad).error(), PairError::invalid(kIpMessage)) << bad;
  }
  // A NUL ends the text for the address parser, not for the pairing that
  // stores and shows it: "fe80::1" must not vouch for what follows.
  for (const std::string& bad : {std::string("fe80::1\0, 10.0.0.9", 18), std::string("::1\0", 4),
                                 std::string("10.0.0.1\0", 9)}) {
    // The lengths are spelled out because a plain literal would stop at the NUL. In the first, 7
    // bytes of address, the NUL and 10 bytes after it make 18.
    auto r = checked_ip(bad);
    ASSERT_FALSE(r.has_value()) << zu::debug_quote(bad);
    EXPECT_EQ(r.error(), PairError::invalid(kIpMessage));
  }
}

TEST_F(PrinterPairOwnerOps, PairReportsTheFirstBrokenRule) {
  struct Case {
    PairReq req;
    const char* message;
  };
  // The rows fix the order code, serial, ip. The first breaks all three rules and reports the
  // code, the second breaks the last two and reports the serial, and the third, whose code is good
  // once trimmed, reports the ip.
  const Case cases[] = {
      {{"bad serial", "x", "short"}, kCodeMessage},
      {{"bad serial", "x", "12345678"}, kSerialMessage},
      {{"S1", "x", " 12345678 "}, kIpMessage},
  };
  for (const auto& c : cases) {
    auto r = run_sync(pair(c.req, table));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), PairError::invalid(c.message));
  }
  // A refused request leaves no trace, neither a row in the live table nor a pairing in the store.
  EXPECT_TRUE(table->printers.empty());
  EXPECT_TRUE(load().value().empty());
}

TEST_F(PrinterPairOwnerOps, ListGivesStubsUntilRead) {
  // B is saved before A so that the result shows whose order list follows: the store's, not the
  // order of the serials.
  ASSERT_TRUE(save({pairing("B"), pairing("A")}).has_value());
  table->printers["A"] = Printer{"A", "C12", "Shop", "127.0.0.1", "RUNNING", 50.0, 3.0, "job", {}, {}, 100, ""};
  // A row whose serial is not in the store is left out: the store decides what is listed, and the
  // table only fills in what was read.
  table->printers["GONE"] = Printer{"GONE", "", "", "", "", {}, {}, "", {}, {}, 5, ""};
  auto printers = list(*table).value();
  ASSERT_EQ(printers.size(), 2u);
  EXPECT_EQ(printers[0], stub(pairing("B"), "not read yet"));
  EXPECT_EQ(printers[1].state, "RUNNING");
  EXPECT_EQ(printers[1].t, 100);
}

// Nothing has been saved yet, and that reads as an empty list, not as an error.
TEST_F(PrinterPairOwnerOps, ListWithNothingPaired) { EXPECT_TRUE(list(*table).value().empty()); }

TEST_F(PrinterPairOwnerOps, Unpair) {
  auto missing = unpair("S9", *table);
  EXPECT_EQ(missing.error(), PairError::not_found("S9 is not paired here"));

  ASSERT_TRUE(save({pairing("S1"), pairing("S2")}).has_value());
  EXPECT_TRUE(unpair("S2", *table).has_value()) << "no table entry is fine";
  // With a row in place, the last call has to clear both the table and the store. The "s1" attempt
  // before it must leave S1 paired, or that call would fail.
  table->printers["S1"] = stub(pairing("S1"), "x");
  EXPECT_EQ(unpair("s1", *table).error().kind, PairError::Kind::NotFound) << "compared exactly";
  EXPECT_TRUE(unpair("S1", *table).has_value());
  EXPECT_TRUE(table->printers.empty());
  EXPECT_TRUE(load().value().empty());
}

TEST_F(PrinterPairOwnerOps, MachineInventory) {
  EXPECT_TRUE(machines().value().empty());
  // An empty id asks for a new machine. The kind is trimmed and put in lower case before it is
  // checked, so " FDM " is stored as "fdm".
  Machine m{"", " FDM ", "Acme", "Box", {}, {"PLA"}, 1, ""};
  Machine first = add_machine(m).value();
  EXPECT_EQ(first.kind, "fdm");
  ASSERT_GE(first.id.size(), 2u);
  EXPECT_EQ(first.id[0], 'm');
  // The search starts at index 1 because the leading 'm' is not a hex digit; the rest must be
  // lower-case hex.
  EXPECT_EQ(first.id.find_first_not_of("0123456789abcdef", 1), std::string::npos) << first.id;

  Machine second = add_machine(Machine{"", "sls", "EOS", "P 396", {}, {}, 2, ""}).value();
  EXPECT_NE(second.id, first.id);

  // Editing moves the entry to the end.
  Machine edited = first;
  edited.note = "moved";
  // The id is trimmed before it is looked up, so the padded one still finds the first machine, and
  // the result carries the trimmed id.
  edited.id = " " + first.id + " ";
  EXPECT_EQ(add_machine(edited)->id, first.id);
  auto list = machines().value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, second.id);
  EXPECT_EQ(list[1].note, "moved");

  // An id that is given but not listed is an error; it does not create a machine under that id.
  EXPECT_EQ(add_machine(Machine{"m999", "fdm", "A", "B", {}, {}, 1, ""}).error(),
            PairError::not_found("m999 is not listed here"));
  EXPECT_EQ(add_machine(Machine{"", "fff", "A", "B", {}, {}, 1, ""}).error().kind, PairError::Kind::Invalid);

  EXPECT_EQ(remove_machine("m999").error(), PairError::not_found("m999 is not listed here"));
  EXPECT_TRUE(remove_machine(second.id).has_value());
  ASSERT_EQ(machines()->size(), 1u);
  EXPECT_EQ(machines()->front().id, first.id);
}

// Each add rewrites the whole store, and a face can add in a loop: past the
// bound a new machine is refused and the store stays as it was, while an
// entry already listed can still be edited.
TEST_F(PrinterPairOwnerOps, MachineInventoryIsBounded) {
  // The full list is saved in one write, with ids m1 up to the bound, instead of going through
  // add_machine and rewriting the store for each machine.
  std::vector<Machine> full;
  for (std::size_t i = 0; i < kMostMachines; ++i) {
    full.push_back(Machine{"m" + std::to_string(i + 1), "fdm", "Acme", "Box", {}, {}, 1, ""});
  }
  ASSERT_TRUE(save_machines(full).has_value());
  // The raw text is kept so that the check after the refusals covers the stored bytes, not just
  // the parsed list.
  const auto stored = load_raw().value();

  for (int attempt = 0; attempt < 3; ++attempt) {
    auto added = add_machine(Machine{"", "fdm", "Acme", "Box", {}, {}, 1, ""});
    ASSERT_FALSE(added.has_value()) << "added as machine " << kMostMachines + 1 + attempt;
    // The message spells out 1000, so a change to kMostMachines has to be matched here.
    EXPECT_EQ(added.error(), PairError::invalid("the inventory holds at most 1000 machines: remove one first"));
  }
  EXPECT_EQ(load_raw().value(), stored);

  // This is m1. Editing replaces it and moves it to the end, so the count stays at the bound, and
  // m2 is still there to be removed. That one removal makes room for one new machine.
  Machine edited = full.front();
  edited.note = "moved";
  ASSERT_TRUE(add_machine(edited).has_value());
  auto list = machines().value();
  ASSERT_EQ(list.size(), kMostMachines);
  EXPECT_EQ(list.back().note, "moved");
  ASSERT_TRUE(remove_machine("m2").has_value());
  EXPECT_TRUE(add_machine(Machine{"", "sls", "EOS", "P 396", {}, {}, 1, ""}).has_value());
}

// A clock before the epoch gives every new machine "m0", and one set back
// can give an id already listed: the add would then replace that machine.
TEST(PrinterPairMachineIds, NeverOneAlreadyListed) {
  using std::chrono::nanoseconds;
  const std::chrono::system_clock::time_point epoch{};
  const auto listed = [](std::initializer_list<const char*> ids) {
    std::vector<Machine> out;
    for (const char* id : ids) out.push_back(Machine{id, "fdm", "Acme", "Box", {}, {}, 1, ""});
    return out;
  };
  struct Case {
    std::chrono::system_clock::time_point now;
    std::vector<Machine> listed;
    const char* id;
  };
  // The id is 'm' and the nanoseconds since the epoch in hex, with earlier times counted as 0,
  // raised by one until it is free. 0xff gives mff; with m0 listed, 0 gives m1; 0x2a passes m2a,
  // m2b and m2c, listed out of order, and ends at m2d.
  const Case cases[] = {
      {epoch - std::chrono::seconds(1), {}, "m0"},
      {epoch + nanoseconds(0xff), listed({"m0", "m1"}), "mff"},
      {epoch - std::chrono::seconds(1), listed({"m0"}), "m1"},
      {epoch + nanoseconds(0x2a), listed({"m2b", "m2a", "m2c"}), "m2d"},
  };
  for (const Case& c : cases) EXPECT_EQ(new_machine_id(c.listed, c.now), c.id) << c.id;
}

TEST(PrinterPairOwnerWhy, IsTheMessageWhateverTheKind) {
  EXPECT_EQ(why(PairError::refused("r")), "r");
  EXPECT_EQ(why(PairError::failed("f")), "f");
}

}  // namespace
}  // namespace printer_pair::owner
