/*
 * Works out which addresses to try for an API, and reads related settings from the environment.
 * The peers text, from a variable or a file, is parsed into addresses with optional node ids;
 * candidates() then narrows that list to the nodes find_providers names. Whenever narrowing has
 * too little to go on, the full list is used.
 */
#include "zu_wire/name.hpp"

#include <cstdio>

#include "zu/env.hpp"
#include "zu/file_io.hpp"
#include "zu/text.hpp"
#include "zu/utf8.hpp"

namespace zu_wire::name {
namespace {

// Larger peers files are treated as unreadable.
constexpr std::size_t kMaxPeersFile = 16 * 1024 * 1024;

std::string peers_text() {
  // When the variable gives a value, the file is not read at all. A file that is missing, too
  // large or not UTF-8 counts as an empty list.
  if (auto value = zu::env_var("ZU_WIRE_PEERS")) return *value;
  auto bytes = zu::read_file(peers_file(), kMaxPeersFile);
  if (!bytes) return {};
  const std::string_view text = zu::as_text(*bytes);
  if (!zu::is_valid_utf8(text)) return {};
  return std::string(zu::without_byte_order_mark(text));
}

// What a rejected peer's report shows of its word: the file may hold one
// word of megabytes, and the report is made at every lookup.
constexpr std::size_t kShownPeerWord = 64;

// The word quoted, cut between characters past kShownPeerWord bytes and
// its size noted.
std::string shown_peer(std::string_view word) {
  if (word.size() <= kShownPeerWord) return zu::debug_quote(word);
  return zu::debug_quote(word.substr(0, zu::utf8_cut(word, kShownPeerWord))) + "... (" +
         std::to_string(word.size()) + " bytes)";
}

std::optional<tcp::IpAddr> peer_ip(std::string_view word, PeerReading reading) {
  if (auto ip = tcp::IpAddr::parse(word)) return ip;
  if (reading == PeerReading::Strict) return std::nullopt;
  if (auto addr = tcp::SockAddr::parse(word)) return addr->ip();
  const std::string line = "zu-wire: peer " + shown_peer(word) + " is not an ip address; skipped\n";
  std::fputs(line.c_str(), stderr);
  return std::nullopt;
}

}  // namespace

std::filesystem::path home() {
  if (auto value = zu::env_var("HOME")) return *value;
  return "/";
}

std::filesystem::path zu_data_dir() {
  if (auto value = zu::env_var("ZU_DATA_DIR")) return *value;
  // A relative XDG_DATA_HOME is no data folder (the XDG rules call it
  // invalid): the node key would land wherever the program was started.
  if (auto xdg = zu::env_var("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg) / "zu";
  }
  return home() / ".local/share/zu";
}

std::filesystem::path peers_file() { return home() / ".config/zu-wire/peers"; }

std::vector<Peer> parse_peers(std::string_view text, PeerReading reading) {
  std::vector<Peer> out;
  std::size_t start = 0;
  // A text ending in a separator brings start to text.size(); the pass then sees an empty entry,
  // adds nothing and ends.
  while (start <= text.size()) {
    const auto end = text.find_first_of(",\n", start);
    std::string_view entry = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Entries are split before '#' is looked for, so a comment ends at the next comma as well as
    // at the line's end.
    if (const auto hash = entry.find('#'); hash != std::string_view::npos) entry = entry.substr(0, hash);
    const auto words = zu::split_unicode_words(entry);
    if (!words.empty()) {
      if (auto ip = peer_ip(words[0], reading)) {
        Peer peer{*ip, std::nullopt};
        // The second word is the node id; further words are ignored.
        if (words.size() > 1) peer.node = std::string(words[1]);
        out.push_back(std::move(peer));
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<Peer> mesh_peer_ids(PeerReading reading) { return parse_peers(peers_text(), reading); }

std::vector<tcp::IpAddr> mesh_peers() {
  std::vector<tcp::IpAddr> out;
  for (const auto& peer : mesh_peer_ids()) out.push_back(peer.ip);
  return out;
}

std::uint16_t door_port() {
  const auto value = zu::env_var("ZU_DOOR_PORT");
  if (!value) return kDefaultDoorPort;
  std::string_view text = *value;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefaultDoorPort;
  unsigned port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultDoorPort;
    port = port * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so the number cannot overflow however long the text is.
    if (port > 0xFFFF) return kDefaultDoorPort;
  }
  return static_cast<std::uint16_t>(port);
}

// Keeps the peers whose node id is among the providers, in peer order. Peers a (n1) and b (n2)
// with providers [n2] give [b]; with [n9] nothing matches and both are returned.
std::vector<tcp::IpAddr> narrow(const std::vector<Peer>& peers,
                                const std::optional<std::vector<std::string>>& providers) {
  std::vector<tcp::IpAddr> all;
  for (const auto& peer : peers) all.push_back(peer.ip);
  if (!providers || providers->empty()) return all;
  for (const auto& peer : peers) {
    // A peer without an id might be a provider, so one such peer turns narrowing off. The loop
    // below relies on this when it dereferences every id.
    if (!peer.node) return all;
  }
  std::vector<tcp::IpAddr> chosen;
  for (const auto& peer : peers) {
    for (const auto& id : *providers) {
      if (*peer.node == id) {
        chosen.push_back(peer.ip);
        // An id listed twice among the providers must not add the peer twice.
        break;
      }
    }
  }
  return chosen.empty() ? all : chosen;
}

std::vector<tcp::IpAddr> candidates(std::string_view api, PeerReading reading) {
  const auto peers = mesh_peer_ids(reading);
  // This asks the local node over HTTP and may wait for it. A failed request gives no providers,
  // which leaves all peers as candidates.
  return narrow(peers, find_providers(api));
}

}  // namespace zu_wire::name
