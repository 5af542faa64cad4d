/*
 * Exercises the lookups that turn environment variables and a peers file into directories, peer
 * addresses, a port and a revision suffix. The environment is shared by the whole process, so
 * tests that depend on it set or unset their variables through a ScopedEnv before calling the
 * lookup. Peer text goes through parse_peers directly in the table tests, and through
 * mesh_peer_ids or mesh_peers where the choice between variable and file matters. The narrowing
 * test works on peers built in place.
 */
#include "zu_wire/name.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"

namespace zu_wire::name {
namespace {

using zu_testing::ScopedEnv;

tcp::IpAddr ip(std::string_view text) { return tcp::IpAddr::parse(text).value(); }

// The temporary stream closes at the end of its statement, so the content is on disk before a test
// reads it. Binary mode keeps line ends and odd bytes as given.
void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

TEST(WireName, HomeAndDataDirectory) {
  ScopedEnv env;
  // Values inherited from the shell running the tests would otherwise decide the results.
  env.unset("HOME").unset("ZU_DATA_DIR").unset("XDG_DATA_HOME");
  EXPECT_EQ(home(), "/");
  EXPECT_EQ(peers_file(), "/.config/zu-wire/peers");
  EXPECT_EQ(zu_data_dir(), "/.local/share/zu");

  env.set("HOME", "/home/ana");
  EXPECT_EQ(zu_data_dir(), "/home/ana/.local/share/zu");
  // An empty XDG_DATA_HOME counts as unset.
  env.set("XDG_DATA_HOME", "");
  EXPECT_EQ(zu_data_dir(), "/home/ana/.local/share/zu");
  env.set("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(zu_data_dir(), "/xdg/zu");
  // An empty ZU_DATA_DIR, by contrast, is taken as it stands and does not fall back to the other
  // variables.
  env.set("ZU_DATA_DIR", "");
  EXPECT_EQ(zu_data_dir(), "");
  env.set("ZU_DATA_DIR", "/data");
  EXPECT_EQ(zu_data_dir(), "/data");

  // Only an unset HOME becomes "/"; an empty one stays empty, which makes the peers path relative.
  env.set("HOME", "");
  EXPECT_EQ(home(), "");
  EXPECT_EQ(peers_file(), ".config/zu-wire/peers");
}

// The data directory holds the node key: a relative XDG_DATA_HOME (which
// the XDG rules call invalid) must not put it under whatever folder the
// program was started from.
TEST(WireName, RelativeXdgDataHomeIsPassedOver) {
  ScopedEnv env;
  env.unset("ZU_DATA_DIR").set("HOME", "/home/ana");
  // The tilde is an ordinary character here, since no shell expands it, so "~/xdg" is relative
  // too.
  for (const char* xdg : {"xdg", "./xdg", "../xdg", "~/xdg"}) {
    env.set("XDG_DATA_HOME", xdg);
    EXPECT_EQ(zu_data_dir(), "/home/ana/.local/share/zu") << xdg;
  }
}

TEST(WireName, PeersTextTable) {
  struct Case {
    std::string_view text;
    PeerReading reading;
    std::vector<Peer> peers;
  };
  // Both readings take an address and an optional id and ignore further words, as in "ef gh ij".
  // Full also accepts a port and drops it, while Strict passes over such an entry. Repeated peers
  // are kept, not merged.
  const Case cases[] = {
      {"10.0.0.5 ab12,10.0.0.6", PeerReading::Full, {{ip("10.0.0.5"), "ab12"}, {ip("10.0.0.6"), std::nullopt}}},
      {"10.0.0.5 # lab, kitchen", PeerReading::Strict, {{ip("10.0.0.5"), std::nullopt}}},
      {"[::1]:7700", PeerReading::Full, {{ip("::1"), std::nullopt}}},
      {"[::1]:7700", PeerReading::Strict, {}},
      {"10.0.0.7:9000 cd", PeerReading::Full, {{ip("10.0.0.7"), "cd"}}},
      {"10.0.0.7:9000 cd", PeerReading::Strict, {}},
      {"\n\n ,, # only comments\n", PeerReading::Full, {}},
      {"10.0.0.8\tef gh ij\r\n::2", PeerReading::Strict, {{ip("10.0.0.8"), "ef"}, {ip("::2"), std::nullopt}}},
      {"10.0.0.5 a,10.0.0.5 a", PeerReading::Full, {{ip("10.0.0.5"), "a"}, {ip("10.0.0.5"), "a"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_peers(c.text, c.reading), c.peers) << c.text;
}

TEST(WireName, RejectedPeerIsReportedInTheFullReadingOnly) {
  ::testing::internal::CaptureStderr();
  // The Full reading splits at commas even inside a comment, so "kitchen" becomes an entry of its
  // own and is rejected.
  EXPECT_EQ(parse_peers("10.0.0.5 # lab, kitchen", PeerReading::Full),
            (std::vector<Peer>{{ip("10.0.0.5"), std::nullopt}}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "zu-wire: peer \"kitchen\" is not an ip address; skipped\n");

  ::testing::internal::CaptureStderr();
  (void)parse_peers("kitchen \"x\"", PeerReading::Strict);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ::testing::internal::CaptureStderr();
  (void)parse_peers("a\"b", PeerReading::Full);
  // A quote inside the word is escaped, so the quoted part of the message stays unambiguous.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "zu-wire: peer \"a\\\"b\" is not an ip address; skipped\n");
}

// A peers file of megabytes holding one long word: its line on standard
// error shows a bounded start of it, cut between characters, and its size.
TEST(WireName, AHugeRejectedPeerIsShownCut) {
  const std::string x64(64, 'x');
  std::string two_byte;
  for (int i = 0; i < 100; ++i) two_byte += "\u00e9";
  // At most 64 bytes are shown. In the last case byte 64 would be the first half of a two-byte
  // character, so the cut moves back to 63 bytes: the "x" and 31 whole characters. The size given
  // is that of the full word, 1 + 100 * 2 = 201.
  const std::pair<std::string, std::string> cases[] = {
      {x64, "\"" + x64 + "\""},
      {std::string(1 << 20, 'x'), "\"" + x64 + "\"... (1048576 bytes)"},
      {"x" + two_byte, "\"x" + two_byte.substr(0, 62) + "\"... (201 bytes)"},
  };
  for (const auto& [word, shown] : cases) {
    ::testing::internal::CaptureStderr();
    // The id after the word is neither shown nor counted in the size.
    EXPECT_TRUE(parse_peers(word + " node", PeerReading::Full).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "zu-wire: peer " + shown + " is not an ip address; skipped\n");
  }
}

TEST(WireName, PeersFromTheVariableOrTheFile) {
  zu_testing::TempDir dir;
  ScopedEnv env;
  // HOME points into the temporary directory, so the real peers file of whoever runs the test is
  // not read.
  env.set("HOME", dir.path().string()).unset("ZU_WIRE_PEERS");
  EXPECT_TRUE(mesh_peer_ids().empty());  // no file yet
  write_file(dir / ".config/zu-wire/peers", "10.0.0.5 aa\n10.0.0.6\n");
  EXPECT_EQ(mesh_peers(), (std::vector<tcp::IpAddr>{ip("10.0.0.5"), ip("10.0.0.6")}));
  // A variable that is set but empty still wins over the file and means no peers.
  env.set("ZU_WIRE_PEERS", "");
  EXPECT_TRUE(mesh_peer_ids().empty());
  env.set("ZU_WIRE_PEERS", "10.0.0.9 zz");
  EXPECT_EQ(mesh_peer_ids(), (std::vector<Peer>{{ip("10.0.0.9"), "zz"}}));
  env.unset("ZU_WIRE_PEERS");
  // The byte 0xFF cannot occur in UTF-8, and the address in front of it is not salvaged.
  write_file(dir / ".config/zu-wire/peers", "10.0.0.5\xff\n");
  EXPECT_TRUE(mesh_peer_ids().empty());  // not text
}

// A peers file an editor saved with a byte-order mark keeps its first peer,
// whose node id is also a trust root.
TEST(WireName, AByteOrderMarkDoesNotHideTheFirstPeer) {
  zu_testing::TempDir dir;
  ScopedEnv env;
  env.set("HOME", dir.path().string()).unset("ZU_WIRE_PEERS");
  // The literal is split because a hex escape takes in every hex digit that follows, so the "10"
  // of the address would become part of it.
  write_file(dir / ".config/zu-wire/peers", "\xEF\xBB\xBF" "10.0.0.5 aa\n10.0.0.6 bb\n");
  const std::vector<Peer> both = {{ip("10.0.0.5"), "aa"}, {ip("10.0.0.6"), "bb"}};
  EXPECT_EQ(mesh_peer_ids(PeerReading::Full), both);
  EXPECT_EQ(mesh_peer_ids(PeerReading::Strict), both);
}

TEST(WireName, DoorPortTable) {
  ScopedEnv env;
  env.unset("ZU_DOOR_PORT");
  EXPECT_EQ(door_port(), 7700);
  // The whole text must be decimal digits with at most one leading plus and fit in 16 bits;
  // anything else gives 7700. Zero is accepted, and leading zeros do not mean octal.
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"65536", 7700}, {"-1", 7700},  {" 80", 7700}, {"", 7700},    {"+80", 80},      {"0", 0},
      {"65535", 65535}, {"+", 7700},  {"8o", 7700},  {"80 ", 7700}, {"++80", 7700},   {"0080", 80},
      {"99999999999999999999", 7700},
  };
  for (const auto& [text, port] : cases) {
    env.set("ZU_DOOR_PORT", text);
    EXPECT_EQ(door_port(), port) << text;
  }
}

TEST(WireName, NarrowingToProviders) {
  const Peer a{ip("10.0.0.5"), "A"};
  const Peer b{ip("10.0.0.6"), "B"};
  const Peer bare{ip("10.0.0.7"), std::nullopt};
  using Ips = std::vector<tcp::IpAddr>;
  using Ids = std::vector<std::string>;
  // Peers whose id is listed are kept. When no id matches, or no list is given, the full list
  // comes back, so narrowing does not leave a caller with nobody to ask.
  EXPECT_EQ(narrow({a, b}, Ids{"B"}), (Ips{ip("10.0.0.6")}));
  EXPECT_EQ(narrow({a, b}, Ids{"B", "A"}), (Ips{ip("10.0.0.5"), ip("10.0.0.6")}));  // peer order
  // A peer without an id cannot be ruled out by the list, so it stays.
  EXPECT_EQ(narrow({a, bare}, Ids{"A"}), (Ips{ip("10.0.0.5"), ip("10.0.0.7")}));   // a peer without id
  EXPECT_EQ(narrow({a, b}, Ids{"b"}), (Ips{ip("10.0.0.5"), ip("10.0.0.6")}));      // case counts; none match
  EXPECT_EQ(narrow({a, b}, Ids{}), (Ips{ip("10.0.0.5"), ip("10.0.0.6")}));
  EXPECT_EQ(narrow({a, b}, std::nullopt), (Ips{ip("10.0.0.5"), ip("10.0.0.6")}));
  EXPECT_TRUE(narrow({}, Ids{"A"}).empty());
}

TEST(WireName, RevisionSuffix) {
  ScopedEnv env;
  env.unset("ZU_CELL_REV");
  EXPECT_EQ(rev_field(), "");
  env.set("ZU_CELL_REV", "a1b2");
  // The leading space belongs to the result, so it can be appended directly to other text.
  EXPECT_EQ(rev_field(), " rev=a1b2");
  env.set("ZU_CELL_REV", "a b");
  // Whitespace inside the value would split the field in two, so the whole field is left out, for
  // Unicode spaces as well.
  EXPECT_EQ(rev_field(), "");
  env.set("ZU_CELL_REV", "a\xe2\x80\x83" "b");  // em space
  EXPECT_EQ(rev_field(), "");
  env.set("ZU_CELL_REV", "");
  EXPECT_EQ(rev_field(), "");
}

}  // namespace
}  // namespace zu_wire::name
