#pragma once
// What the tests of the real program in its real window share: the fixture
// with its private X server and a door that never answers.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "call_support.hpp"
#include "test_support.hpp"
#include "x_window.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/temp_dir.hpp"

namespace zu_net_window_test {

inline const std::string kNode = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";

inline zu_json::Value parsed(const std::string& text) {
  auto value = zu_json::parse(text);
  if (!value) return zu_json::Value();
  return std::move(*value);
}

class ZuNetWindow : public ::testing::Test {
 protected:
  zu_testing::TempDir dir;
  zu_net_test::Xvfb x;

  void SetUp() override {
    ASSERT_TRUE(x.ok()) << "the window tests need Xvfb: " << x.error();
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::copy_file(zu_net_test::source_dir() / "tests/fake_zu_iam.sh", dir / "bin/zu-iam");
  }

  zu_testing::EnvChanges env() {
    auto e = zu_net_test::window_env(x, dir / "home");
    e["BRAMBLE_FACES"] = (dir / "faces.toml").string();
    e["PATH"] = (dir / "bin").string() + ":" + std::getenv("PATH");
    e["FAKE_ZU_IAM_NODE"] = kNode;
    return e;
  }

  // env() for cell calls that reach the door at `door_port` only: no finder,
  // node or peer answers.
  zu_testing::EnvChanges env_with_door(std::uint16_t door_port) {
    auto e = env();
    e["ZU_DOOR_PORT"] = std::to_string(door_port);
    e["ZU_NET_FIND"] = "127.0.0.1:" + std::to_string(zu_net_call_test::closed_port());
    e["ZU_NODE"] = "127.0.0.1:" + std::to_string(zu_net_call_test::closed_port());
    e["ZU_WIRE_PEERS"] = "";
    e["ZU_DATA_DIR"] = (dir / "data").string();
    return e;
  }
};

// A door that takes connections into its backlog and never answers a hello.
class SilentDoor {
 public:
  SilentDoor() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 256) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentDoor() { ::close(fd_); }
  SilentDoor(const SilentDoor&) = delete;
  SilentDoor& operator=(const SilentDoor&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace zu_net_window_test
