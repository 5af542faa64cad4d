#pragma once
// The asynchronous runtime of the window: a pool of task threads for the
// asynchronous IPC commands and a separate pool for their blocking work
// (network requests), so a slow request never holds a task thread.
//
// Quitting never waits for network work: stop_or_abandon() ends the pools at
// once when they are idle and otherwise leaves the work running, so the
// program can end without joining it.
//
// The threads start with the first piece of work, not with the runtime: the
// window is built and its first face shown before any command needs them.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "zu/expected.hpp"

namespace bramble_native {

class Runtime {
 public:
  Runtime();
  ~Runtime();  // stops taking work and joins both pools (waits for work in flight)
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Stops taking work and drops what is queued or comes later. True when
  // nothing was running: the threads are then joined. False when work is
  // still in flight: it is abandoned, and this runtime must stay alive until
  // the process ends, because the running work still refers to it.
  bool stop_or_abandon();

  // Runs `task` on a task thread; its handle is not kept.
  void spawn(std::function<void()> task);

  // Runs `work` (giving a zu::Expected<T, E>) on the blocking pool, then
  // `then` on a task thread with its result, or with the runtime's error
  // text when `work` threw: as it is for E = std::string, else E::thrown(text).
  template <class Work, class Then>
  void spawn_blocking(Work work, Then then) {
    using Result = std::invoke_result_t<Work&>;
    post_blocking([this, work = std::move(work), then = std::move(then)]() mutable {
      Result result = run_guarded<Result>(work);
      spawn([then = std::move(then), result = std::move(result)]() mutable { then(std::move(result)); });
    });
  }

 private:
  // Runs `job` on the blocking pool; a job that throws is dropped.
  void post_blocking(std::function<void()> job);

  template <class Result, class Work>
  static Result run_guarded(Work& work) {
    try {
      return work();
    } catch (const std::exception& e) {
      return Result(
          zu::unexpected(failure<typename Result::error_type>(std::string(kBlockingFailed) + ": " + e.what())));
    } catch (...) {
      return Result(zu::unexpected(failure<typename Result::error_type>(kBlockingFailed)));
    }
  }

  // The error type keeps its own form: a typed error is not made from a bare text.
  template <class E>
  static E failure(std::string text) {
    if constexpr (std::is_same_v<E, std::string>) {
      return text;
    } else {
      return E::thrown(std::move(text));
    }
  }

  static constexpr const char* kBlockingFailed = "a blocking task failed";

  struct Pools;
  // The pools, started on first use; null once stopped before any use.
  Pools* pools();

  std::once_flag started_;
  std::unique_ptr<Pools> pools_;
};

}  // namespace bramble_native
