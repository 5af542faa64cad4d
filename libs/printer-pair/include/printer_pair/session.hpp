#pragma once
// One bounded status conversation with a printer over its LAN interface:
// MQTT 3.1.1 inside TLS. It records the fingerprint of the certificate the
// printer shows, compares it with the pin before the access code is written,
// logs in as "bblp", subscribes to the report topic, asks for a full status
// push, merges the reports that arrive within the report wait, says goodbye
// and returns the fingerprint and the merged status. Nothing survives the
// call but the TLS client context, which every conversation of the process
// shares; it never retries.
//
// Limits: 5 s for the TCP connection, 5 s for the handshake, 5 s for the
// CONNACK, then the report wait. Each write also gets 5 s, so a peer that
// stops reading cannot hold a conversation open. The report phase also ends
// at the bounds of ReportMerge (mqtt.hpp) on packets read and on what the
// merged report holds.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "printer_pair_api/records.hpp"
#include "zu/bytes.hpp"
#include "zu/expected.hpp"
#include "zu_json/value.hpp"

namespace printer_pair {

using printer_pair_api::PairError;

inline constexpr std::uint16_t kPrinterPort = 8883;
inline constexpr std::chrono::seconds kPairReportWait{10};
inline constexpr std::chrono::seconds kPollReportWait{8};

// What one conversation learned.
struct Read {
  std::string pin;       // SHA-256 of the certificate shown, 64 lower-case hex digits
  zu_json::Value report;  // the "print" members of the reports, merged
};

// Lower-case hexadecimal, two digits per byte.
std::string hex(zu::ByteView bytes);

// The certificate fingerprint the TLS client's verifier recorded. The
// verifier accepts any chain: trust comes from the pin, compared after the
// handshake and before anything is written.
class Pinning {
 public:
  void record(std::string fingerprint) {
    std::lock_guard lock(mu_);
    seen_ = std::move(fingerprint);
  }
  std::string seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string debug_text() const;

 private:
  mutable std::mutex mu_;
  std::string seen_;
};

// The conversation. `pin` empty is learn mode: any certificate is accepted
// and its fingerprint returned. `ip` is an IP address literal.
boost::asio::awaitable<zu::Expected<Read, PairError>> read(std::string ip, std::string serial, std::string code,
                                                           std::string pin, std::uint16_t port,
                                                           std::chrono::milliseconds report_wait);

// The TLS server name for a serial: the serial when it is a DNS name, none
// (empty) for an IP address text, else "printer".
std::string server_name(std::string_view serial);

}  // namespace printer_pair
