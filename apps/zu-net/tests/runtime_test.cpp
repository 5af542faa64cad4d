#include "bramble_native/runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

namespace bramble_native {
namespace {

// Threads of this process now.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A task that says it is over only once the runtime counts it finished: the
// promise is kept when the task itself is destroyed, after it ran, not from
// inside it (where the runtime would still count it as running).
std::function<void()> task_signalling(std::promise<void>& over) {
  std::shared_ptr<void> signal(nullptr, [&over](void*) { over.set_value(); });
  return [signal] {};
}

TEST(ZuNetRuntime, StartsItsThreadsWithTheFirstWork) {
  const std::size_t before = thread_count();
  Runtime runtime;
  EXPECT_EQ(thread_count(), before);

  std::promise<void> ran;
  runtime.spawn(task_signalling(ran));
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_GT(thread_count(), before);
  EXPECT_TRUE(runtime.stop_or_abandon());
}

TEST(ZuNetRuntime, WorkAfterStoppingIsDropped) {
  for (bool used_before : {false, true}) {
    const std::size_t before = thread_count();
    Runtime runtime;
    if (used_before) {
      std::promise<void> ran;
      runtime.spawn(task_signalling(ran));
      ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    EXPECT_TRUE(runtime.stop_or_abandon()) << used_before;
    std::promise<void> late;
    runtime.spawn([&late] { late.set_value(); });
    runtime.spawn_blocking([] { return zu::Expected<int, std::string>(1); },
                           [&late](zu::Expected<int, std::string>) { late.set_value(); });
    EXPECT_EQ(late.get_future().wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << used_before;
    if (!used_before) {
      EXPECT_EQ(thread_count(), before);
    }
  }
}

}  // namespace
}  // namespace bramble_native
