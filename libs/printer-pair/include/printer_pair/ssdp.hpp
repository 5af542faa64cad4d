#pragma once
// Finding printers on the local network by SSDP: two UDP listeners joined to
// the SSDP group send one search request, every answer and announcement that
// arrives during the wait is collected, one Seen per serial, sorted by serial.
// Scans at the same time share one listening run (its sockets, its search and
// its list), so they hold two sockets in all however many run; nothing is
// kept once the last of them ends.
//
// The search request (121 bytes, CR LF line ends, empty line at the end):
//
//   M-SEARCH * HTTP/1.1
//   HOST: 239.255.255.250:1990
//   MAN: "ssdp:discover"
//   MX: 3
//   ST: urn:bambulab-com:device:3dprinter:1
//
// A printer's message carries its serial in USN and its details in headers
// named "DevModel.bambu.com", "DevName.bambu.com", "DevConnect.bambu.com" and
// "DevBind.bambu.com" (any case).

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "printer_pair_api/records.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"

namespace printer_pair {

using printer_pair_api::PairError;
using printer_pair_api::Seen;

inline constexpr std::string_view kSearchRequest =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1990\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 3\r\n"
    "ST: urn:bambulab-com:device:3dprinter:1\r\n"
    "\r\n";

inline constexpr std::uint32_t kMaxScanSecs = 15;

// Rows of one scan. One local network holds a few printers, a farm some
// hundreds; every answer is at most a 4 KB datagram, so this bounds what a
// flood of made-up serials makes a scan hold to a few MB. Answers past it
// are dropped, with one line on standard error.
inline constexpr std::size_t kMaxScanRows = 1024;

// Listens for `secs` seconds (1 to 15), listing at most kMaxScanRows
// printers. A scan that starts while another of the same event loop runs
// joins that one's listening run (when it began less than kMaxScanSecs ago)
// and lists what the run heard until its own `secs` are over. Fails only for
// a bad `secs` or when neither listener opens; a listener that fails is
// reported on standard error and skipped.
boost::asio::awaitable<zu::Expected<std::vector<Seen>, PairError>> scan(std::uint32_t secs);

// A UDP socket bound to 0.0.0.0:port with address reuse, joined to the SSDP
// group (a failed join is ignored). It may send broadcasts, so the search
// sent to 255.255.255.255 really leaves.
zu::Expected<boost::asio::ip::udp::socket, zu::Error> listener(const boost::asio::any_io_executor& ex,
                                                                std::uint16_t port);

// One printer's answer or announcement; nothing for any other message.
// `sender` is the sending address, used when the message names no location.
std::optional<Seen> parse_ssdp(std::string_view text, std::string_view sender);

// The display name of a model code; an unknown code is its own name.
std::string model_name(std::string_view code);

}  // namespace printer_pair
