/*
 * Walks a cell's needs depth first, with one walker object per call, and appends notes as it goes,
 * so those of dependencies precede the cell that needs them. An unregistered cell passes manifest
 * lookup, the checks, its dependencies and the spawn claim before its build or start. The first
 * failure unwinds the whole walk and replaces the notes; cells started by then are not stopped.
 */
#include "zu_wire/supervisor/ensure.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include "zu_wire/name.hpp"
#include "zu_wire/supervisor/jobs.hpp"
#include "zu_wire/supervisor/manifest_checks.hpp"

namespace zu_wire::name {
namespace {

using Step = zu::Expected<void, std::string>;

// One ensure call: the names already seen (ending dependency cycles and
// repeats) and the notes gathered, in order.
class EnsureRun {
 public:
  EnsureRun(const Registered& registered, Clock::duration lifetime) : registered_(registered), lifetime_(lifetime) {}

  Step step(const std::string& name);
  std::vector<std::string> notes;

 private:
  Step without_manifest(const std::string& name, bool asked);
  Step reproduce_note(const std::string& name);
  Step await_registration(const std::string& name);

  const Registered& registered_;
  Clock::duration lifetime_;
  std::vector<std::string> visited_;
};

Step EnsureRun::step(const std::string& name) {
  // A registered cell has finished starting, so its claim goes now; otherwise an ensure soon after
  // the cell ends would attach to a start that is over.
  if (registered_(name)) SPAWNING.release(name);
  if (std::find(visited_.begin(), visited_.end(), name) != visited_.end()) return {};
  if (registered_(name)) return {};
  // Read before the push: the list is empty only for the name the caller asked for.
  const bool asked = visited_.empty();
  // Marked before its dependencies are walked: if a needs b and b needs a, the inner visit to a
  // returns at once, b starts, then a.
  visited_.push_back(name);

  const auto manifest = find_manifest(name);
  if (!manifest) return without_manifest(name, asked);
  if (auto reason = unmet(*manifest)) return zu::unexpected(name + ": not runnable here, " + *reason);
  if (auto starter = launched_by(*manifest)) {
    return zu::unexpected(name + ": not running; started by " + *starter + ", not the door");
  }
  for (const auto& dependency : needs(*manifest)) {
    if (auto done = step(dependency); !done) return done;
  }
  // Claimed only after the dependencies succeed, so their failure leaves no claim of this cell
  // behind. After a good start the claim stays, which keeps a second ensure from starting another
  // copy meanwhile.
  if (!claim_spawn(name, lifetime_)) {
    notes.push_back(name + ": starting (attached to the spawn in flight)");
    return {};
  }
  if (unbuilt(*manifest)) {
    notes.push_back(build_then_spawn(name, *manifest));
    return {};
  }
  auto pid = spawn_pid(*manifest);
  if (!pid) {
    SPAWNING.release(name);  // nothing is starting: the next ensure tries again
    return zu::unexpected(name + ": " + pid.error().debug());
  }
  notes.push_back("started " + name);
  return {};
}

Step EnsureRun::without_manifest(const std::string& name, bool asked) {
  if (asked) return reproduce_note(name);
  const auto index = cells_index();
  const bool listed =
      std::any_of(index.begin(), index.end(), [&](const CellEntry& entry) { return entry.api == name; });
  if (listed) return reproduce_note(name);
  return await_registration(name);
}

Step EnsureRun::reproduce_note(const std::string& name) {
  auto note = reproduce(name);
  if (!note) return zu::unexpected(std::move(note).error());
  notes.push_back(std::move(*note));
  return {};
}

// A dependency that no manifest or index entry describes may belong to
// another supervisor; give it a moment to register.
Step EnsureRun::await_registration(const std::string& name) {
  const auto start = Clock::now();
  for (;;) {
    if (registered_(name)) {
      notes.push_back(name + ": registered by its own supervisor");
      return {};
    }
    // Tested after the registration check, so even a slow thread checks at least once.
    if (Clock::now() - start >= std::chrono::milliseconds(NEED_WAIT_MS)) break;
    std::this_thread::sleep_for(kNeedPoll);
  }
  return zu::unexpected(name + ": no cell.toml here and not in the cell index, and it did not register");
}

std::string joined(const std::vector<std::string>& notes) {
  std::string out;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) out += "; ";
    out += notes[i];
  }
  return out;
}

}  // namespace

zu::Expected<std::string, std::string> ensure(std::string_view api, const Registered& registered) {
  return ensure_in(api, registered, kClaimLifetime);
}

zu::Expected<std::string, std::string> ensure_in(std::string_view api, const Registered& registered,
                                                 Clock::duration claim_lifetime) {
  EnsureRun run(registered, claim_lifetime);
  const std::string name(api);
  if (auto done = run.step(name); !done) return zu::unexpected(std::move(done).error());
  // Each successful path for an unregistered cell leaves a note, so no notes means the asked cell
  // was already registered.
  if (run.notes.empty()) return name + ": running";
  return joined(run.notes);
}

}  // namespace zu_wire::name
