#pragma once
// Local naming: where this user's wire state lives and which machines may
// serve an API. Plain blocking functions without state: each call reads the
// environment and its files again, and none reports an error; a missing or
// unreadable input gives the documented default.
//
// Environment: HOME, ZU_DATA_DIR, XDG_DATA_HOME, ZU_WIRE_PEERS, ZU_DOOR_PORT,
// ZU_NODE, ZU_CELLS_INDEX, ZU_WIRE_APPS, ZU_CELL_REV. A variable counts as set
// when present and valid UTF-8, an empty value included.
//
// Peers text (ZU_WIRE_PEERS, else the peers file): entries separated by
// commas and line feeds; "#" starts a comment up to the entry's end; the
// first word is an IP address (or a socket address whose port is dropped),
// the optional second word the peer's node id (a byte-order mark at the
// start of the file is passed over):
//   10.0.0.5 ab12...   # lab
//   10.0.0.6, 10.0.0.7

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu_wire/tcp.hpp"

namespace zu_wire::name {

struct Peer {
  tcp::IpAddr ip;
  std::optional<std::string> node;  // as written, not checked

  bool operator==(const Peer&) const = default;
};

// How the first word of a peer entry is read.
enum class PeerReading : std::uint8_t {
  Full,    // an IP address, else a socket address; others are skipped with a line on standard error
           // (showing at most the first 64 bytes of the word, and its size when longer)
  Strict,  // an IP address only; others are skipped silently (the cell call, the plain roots reading)
};

// HOME (also when empty), else "/".
std::filesystem::path home();
// ZU_DATA_DIR as it is (also when empty), else $XDG_DATA_HOME/zu when that is
// an absolute path, else home()/.local/share/zu. Not created here.
std::filesystem::path zu_data_dir();
// home()/.config/zu-wire/peers; the trust-root files lie beside it.
std::filesystem::path peers_file();

std::vector<Peer> parse_peers(std::string_view text, PeerReading reading);
std::vector<Peer> mesh_peer_ids(PeerReading reading = PeerReading::Full);
std::vector<tcp::IpAddr> mesh_peers();

// ZU_DOOR_PORT as decimal digits with one optional leading '+', at most
// 65535 (0 allowed); 7700 otherwise.
std::uint16_t door_port();
inline constexpr std::uint16_t kDefaultDoorPort = 7700;

// One request to the local node's HTTP API (ZU_NODE, else 127.0.0.1:8844),
// with the bearer token of api.token in the data directory: connect within
// 300 ms, 500 ms per read, the answer read until the node closes. The body
// of a 2xx HTTP/1.1 answer, or nothing. A method or path holding white space
// or control characters is not sent.
std::optional<std::string> zu_node_http(std::string_view method, std::string_view path, std::string_view body);

// The body of an HTTP answer: the text after the first blank line when the
// head begins with "HTTP/1.1 2"; no chunked decoding.
std::optional<std::string> http_ok_body(std::string_view answer);

// True for a non-empty name of [A-Za-z0-9._:-] only: what may go into a
// request path without escaping.
bool is_plain_api_name(std::string_view api);

// The node ids the local node lists as providers of `api`, or nothing (no
// answer, or an API name that is not plain).
std::optional<std::vector<std::string>> find_providers(std::string_view api);
// The list after the first `"providers":[` up to the next "]", or nothing.
std::optional<std::vector<std::string>> providers_in(std::string_view body);

// The peers narrowed to those whose node id the local node lists as a
// provider of `api`, in peer order; every peer when the node gives no
// answer or an empty list, when some peer has no node id, or when none
// matches. Empty only without peers.
std::vector<tcp::IpAddr> candidates(std::string_view api, PeerReading reading = PeerReading::Full);
// The same over given peers and provider answer.
std::vector<tcp::IpAddr> narrow(const std::vector<Peer>& peers, const std::optional<std::vector<std::string>>& providers);

struct CellEntry {
  std::string api;
  std::string source;  // where to clone the cell from
  std::string dir;     // relative to the apps root

  bool operator==(const CellEntry&) const = default;
};

// ZU_CELLS_INDEX, else home()/dev/hollowmere/cells.index: lines of at least
// three words (api, source, dir), "#" starting a comment.
std::vector<CellEntry> cells_index();
std::vector<CellEntry> parse_cells_index(std::string_view text);

// The first cell.toml or zuapp.toml declaring `api` in its [wire] or [cell]
// section, searched depth first from ZU_WIRE_APPS (else home()/dev) down to
// three levels, past hidden folders, node_modules, target and links.
std::optional<std::filesystem::path> find_manifest(std::string_view api);

// `key = value` inside a [wire] or [cell] section; the value cut at "#",
// trimmed, then stripped of double quotes at both ends.
std::optional<std::string> wire_field(std::string_view manifest, std::string_view key);
// A wire_field value written as ["a", "b"]: its words, quotes stripped,
// empty pieces dropped.
std::optional<std::vector<std::string>> argv_field(std::string_view manifest, std::string_view key);

// " rev=" and ZU_CELL_REV when that is set, not empty and holds no white
// space; empty otherwise.
std::string rev_field();

}  // namespace zu_wire::name
