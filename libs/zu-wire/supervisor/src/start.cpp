/*
 * Turns a cell manifest into a running child process, building it first when asked, and reports
 * progress as events. spawn_pid reads the manifest, starts the command and hands the child to a
 * detached watcher thread; build_then_spawn puts build and spawn_pid on one detached job and
 * answers at once. Two process-wide tables guard this: SPAWNING holds timed claims on starts,
 * REPRODUCING the names with a job in flight. A job that got its name into REPRODUCING must end in
 * finish_job, which frees the name, and a failed start must also release its claim.
 */
#include "zu_wire/supervisor/start.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "job_thread.hpp"
#include "line_reader.hpp"
#include "process.hpp"
#include "zu/child_process.hpp"
#include "zu_wire/debug.hpp"
#include "zu_wire/name.hpp"
#include "zu_wire/supervisor/events.hpp"
#include "zu_wire/supervisor/manifest_checks.hpp"
#include "zu_wire/supervisor/run_logged.hpp"

namespace zu_wire::name {

// Both tables are allocated and not destroyed, because detached threads may still use them while
// the process runs its static destructors.
SpawnClaims& SPAWNING = *new SpawnClaims();
JobRegistry& REPRODUCING = *new JobRegistry();

namespace {

proto::WireError io_error(std::string text) { return proto::WireError{proto::WireError::Io{std::move(text)}}; }

}  // namespace

// Lapsed claims go first, then the name is looked up, both under one lock, so two callers cannot
// both win. The lifetime is the caller's and is applied to the claims of other names too; with a
// lifetime of 0 an earlier claim counts as lapsed and is replaced.
bool SpawnClaims::claim(std::string_view api, Clock::duration lifetime) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  std::erase_if(claims_, [&](const auto& claim) { return now - claim.second >= lifetime; });
  const bool live = std::any_of(claims_.begin(), claims_.end(), [&](const auto& claim) { return claim.first == api; });
  if (live) return false;
  claims_.emplace_back(std::string(api), now);
  return true;
}

void SpawnClaims::release(std::string_view api) {
  std::lock_guard lock(mutex_);
  std::erase_if(claims_, [&](const auto& claim) { return claim.first == api; });
}

// Takes no lifetime: a lapsed claim still counts here until a later claim call sweeps it out or
// release removes it.
bool SpawnClaims::holds(std::string_view api) const {
  std::lock_guard lock(mutex_);
  return std::any_of(claims_.begin(), claims_.end(), [&](const auto& claim) { return claim.first == api; });
}

bool JobRegistry::add(std::string_view api) {
  std::lock_guard lock(mutex_);
  if (std::find(names_.begin(), names_.end(), api) != names_.end()) return false;
  names_.emplace_back(api);
  return true;
}

void JobRegistry::remove(std::string_view api) {
  std::lock_guard lock(mutex_);
  std::erase(names_, api);
}

bool JobRegistry::contains(std::string_view api) const {
  std::lock_guard lock(mutex_);
  return std::find(names_.begin(), names_.end(), api) != names_.end();
}

bool claim_spawn(std::string_view api, Clock::duration lifetime) { return SPAWNING.claim(api, lifetime); }

zu::Expected<std::uint32_t, proto::WireError> spawn_pid(const std::filesystem::path& manifest,
                                                        const std::optional<std::string>& revision) {
  // A cell whose conditions are not met fails here, before a "start" event is emitted.
  if (auto reason = unmet(manifest)) return zu::unexpected(io_error(manifest.string() + ": " + *reason));
  auto text = read_manifest(manifest);
  if (!text) return zu::unexpected(io_error(std::move(text).error()));
  auto command = spawn_cmd(*text, manifest_dir(manifest));
  if (!command || command->empty()) {
    return zu::unexpected(io_error(manifest.string() + ": no [cell] crate or spawn"));
  }
  const std::string api = wire_field(*text, "api").value_or("");

  emit("start", api, detail::join_words(*command));
  zu::ChildSpec cell_command(*command);
  cell_command.dir = manifest_dir(manifest);
  for (auto& [variable, value] : cell_env(api)) cell_command.env.push_back({std::move(variable), std::move(value)});
  if (revision) cell_command.env.push_back({"ZU_CELL_REV", *revision});
  // The cell gets a null stdin, so it cannot read from the supervisor's own input.
  cell_command.in = zu::ChildStream::null();
  auto child = zu::Child::start(cell_command);
  if (!child) return zu::unexpected(io_error("spawn " + quoted_list(*command) + ": " + child.error().message()));

  // Read before the child is moved into the watcher thread, after which this object no longer owns
  // the process.
  const int pid = child->pid();
  try {
    // The thread owns the child and its copy of the name, since it outlives this call. Its wait
    // reaps the process and gives the text of the "exited" event.
    std::thread([child = std::move(*child), api]() mutable {
      const auto status = child.wait();
      emit("exited", api, status ? status->text() : status.error().message());
    }).detach();
  } catch (const std::system_error& e) {
    // The watcher never ran: the child went with it, killed and reaped, as
    // nothing would ever reap it otherwise.
    return zu::unexpected(io_error("spawn " + quoted_list(*command) + ": cannot watch the process: " + e.what()));
  }
  return static_cast<std::uint32_t>(pid);
}

zu::Expected<void, proto::WireError> spawn(const std::filesystem::path& manifest) {
  auto pid = spawn_pid(manifest);
  if (!pid) return zu::unexpected(std::move(pid).error());
  return {};
}

zu::Expected<void, std::string> build(const std::filesystem::path& manifest) {
  auto text = read_manifest(manifest);
  if (!text) return zu::unexpected(std::move(text).error());
  std::vector<std::string> command;
  // A crate takes precedence over a build list. With neither, there is nothing to build and the
  // result is success.
  if (const auto crate = wire_field(*text, "crate")) {
    command = {"nice", "-n", "19", "cargo", "build", "--release", "-j2", "-p", *crate};
  } else {
    command = argv_field(*text, "build").value_or(std::vector<std::string>{});
    if (command.empty()) return {};
  }
  const std::string api = wire_field(*text, "api").value_or("");
  return run_logged(command, manifest_dir(manifest), api, "build", {{"CARGO_TARGET_DIR", target_dir()}});
}

// The returned text says only that a job is under way; how it ended is reported through
// finish_job.
std::string build_then_spawn(std::string_view api, const std::filesystem::path& manifest) {
  const std::string name(api);
  if (!REPRODUCING.add(name)) return name + ": building, retry";
  auto started = detail::run_detached([name, manifest] {
    detail::JobOutcome outcome = std::string("started");
    if (auto built = build(manifest); !built) {
      outcome = zu::unexpected(std::move(built).error());
    } else if (auto pid = spawn_pid(manifest); !pid) {
      outcome = zu::unexpected(pid.error().debug());
    }
    // A start that failed is no start in flight: the next ensure tries again.
    if (!outcome) SPAWNING.release(name);
    detail::finish_job("build " + name, name, outcome);
  });
  // The job did not run, so finish_job will not clean up: both entries are taken back here.
  if (!started) {
    REPRODUCING.remove(name);
    SPAWNING.release(name);
    return name + ": cannot start the build job: " + started.error();
  }
  return name + ": building (cargo build --release), retry";
}

namespace detail {

zu::Expected<void, std::string> run_detached(std::function<void()> job) {
  try {
    std::thread(std::move(job)).detach();
  } catch (const std::system_error& e) {
    return zu::unexpected(std::string(e.what()));
  }
  return {};
}

// The name is freed last. Until then a second build_then_spawn for it answers "building, retry",
// and whoever waits for the name to go finds the line and the event already written.
void finish_job(std::string_view head, std::string_view api, const JobOutcome& outcome) {
  std::string line(head);
  line += ": ";
  line += outcome ? *outcome : outcome.error();
  process::say(line);
  if (!outcome) emit("failed", api, outcome.error());
  REPRODUCING.remove(api);
}

}  // namespace detail
}  // namespace zu_wire::name
