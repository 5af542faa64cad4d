#pragma once
// A real MQTT broker (Debian's mosquitto) for one test, on 127.0.0.1 only:
// a TLS listener with the test certificate and a plain listener through
// which the test publishes, both behind a password file with the one user
// "bblp".

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "printer_pair_testing/child.hpp"
#include "printer_pair_testing/test_cert.hpp"
#include "zu/expected.hpp"

namespace printer_pair_testing {

struct BrokerOptions {
  std::filesystem::path dir;  // config, password file and log go here
  TestCert cert;
  std::string code;            // the password of "bblp"
  std::uint16_t tls_port = 0;  // 0: a free port
  std::uint16_t plain_port = 0;
  // Off, the broker's own default: each small answer then waits until the
  // one before is acknowledged (Nagle).
  bool tcp_nodelay = false;
};

class Broker {
 public:
  static zu::Expected<std::unique_ptr<Broker>, std::string> start(BrokerOptions options);

  std::uint16_t tls_port() const { return options_.tls_port; }
  const BrokerOptions& options() const { return options_; }

  // Publishes a retained message (QoS 1, so it is stored when this returns).
  zu::Expected<void, std::string> publish_retained(const std::string& topic, const std::string& payload);

  std::string log() const;

 private:
  Broker(BrokerOptions options, zu_testing::Background child)
      : options_(std::move(options)), child_(std::move(child)) {}
  BrokerOptions options_;
  zu_testing::Background child_;
};

}  // namespace printer_pair_testing
