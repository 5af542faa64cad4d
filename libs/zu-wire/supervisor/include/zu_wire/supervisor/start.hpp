#pragma once
// Building and starting one cell, and the two process-wide lists that keep
// concurrent callers from doing it twice: spawn claims (a start is in
// flight) and the job registry (a background build, update or reproduction
// is in flight). Each list has its own lock, held only for one
// check-and-update; none is held while running or emitting anything.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu/expected.hpp"
#include "zu_wire/proto.hpp"

namespace zu_wire::name {

using Clock = std::chrono::steady_clock;

// (API name, when the claim was taken) pairs. A claim lapses after the
// lifetime its claimer gives; lapsed claims of every name are removed at the
// next claim attempt.
class SpawnClaims {
 public:
  SpawnClaims() = default;
  SpawnClaims(const SpawnClaims&) = delete;
  SpawnClaims& operator=(const SpawnClaims&) = delete;

  // True (claim taken) unless a claim of `api` younger than `lifetime` exists.
  bool claim(std::string_view api, Clock::duration lifetime);
  void release(std::string_view api);
  bool holds(std::string_view api) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Clock::time_point>> claims_;
};

// API names with a background job in flight, at most one job per name.
class JobRegistry {
 public:
  JobRegistry() = default;
  JobRegistry(const JobRegistry&) = delete;
  JobRegistry& operator=(const JobRegistry&) = delete;

  // False when `api` already has a job.
  bool add(std::string_view api);
  void remove(std::string_view api);
  bool contains(std::string_view api) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

// Process-wide, never destroyed (threads that use them are never joined).
extern SpawnClaims& SPAWNING;
extern JobRegistry& REPRODUCING;

// The claim lifetime of every claimer here.
inline constexpr std::chrono::seconds kClaimLifetime{30};

// SPAWNING.claim.
bool claim_spawn(std::string_view api, Clock::duration lifetime);

// Starts the cell of `manifest` without waiting for it: the start command
// (spawn_cmd) in the manifest's folder, standard input from /dev/null,
// standard output and error inherited, the environment plus the cell's
// environment file plus ZU_CELL_REV = `revision` when given. Logs a "start"
// event; a watcher thread reaps the cell and logs "exited" with its status.
// The cell is never stopped by the supervisor. Errors, all Io:
//   "<path>: needs os [...], this is linux" (and the other unmet reasons)
//   the manifest's read error
//   "<path>: no [cell] crate or spawn"
//   "spawn [\"prog\", \"arg\"]: No such file or directory (os error 2)"
zu::Expected<std::uint32_t, proto::WireError> spawn_pid(const std::filesystem::path& manifest,
                                                        const std::optional<std::string>& revision = std::nullopt);
// spawn_pid without a revision, the process id dropped.
zu::Expected<void, proto::WireError> spawn(const std::filesystem::path& manifest);

// Builds the cell in the manifest's folder through run_logged (kind "build",
// CARGO_TARGET_DIR = target_dir()): with crate C, "nice -n 19 cargo build
// --release -j2 -p C"; else the "build" list; without one (or an empty one)
// there is nothing to build. The failure is run_logged's, or the manifest's
// read error.
zu::Expected<void, std::string> build(const std::filesystem::path& manifest);

// Registers a job for `api` and builds then starts the cell on a job thread;
// the job's outcome goes to standard error ("zu-door: build <api>: started")
// and, when it failed, to a "failed" event. The caller holds the spawn claim
// of `api`; a job that fails (or cannot be made) releases it, so the next
// ensure tries again rather than waiting for a start that never comes.
// Answers at once:
//   "<api>: building (cargo build --release), retry"   (job started)
//   "<api>: building, retry"                           (a job was in flight)
std::string build_then_spawn(std::string_view api, const std::filesystem::path& manifest);

}  // namespace zu_wire::name
