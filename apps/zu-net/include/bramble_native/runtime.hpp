#pragma once
// The asynchronous runtime of the window: a pool of task threads for the
// asynchronous IPC commands and a separate pool for their blocking work
// (network requests), so a slow request never holds a task thread.

#include <functional>
#include <memory>
#include <string>

#include "zu/expected.hpp"

namespace bramble_native {

class Runtime {
 public:
  Runtime();
  ~Runtime();  // stops taking work and joins both pools
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a task thread; its handle is not kept.
  void spawn(std::function<void()> task);

  // Runs `work` on the blocking pool, then `then` on a task thread with its
  // result, or with the runtime's error text when `work` threw.
  void spawn_blocking(std::function<zu::Expected<std::string, std::string>()> work,
                      std::function<void(zu::Expected<std::string, std::string>)> then);

 private:
  struct Pools;
  std::unique_ptr<Pools> pools_;
};

}  // namespace bramble_native
