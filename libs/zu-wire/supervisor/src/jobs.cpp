#include "zu_wire/supervisor/jobs.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <unordered_set>

#include "job_thread.hpp"
#include "zu/env.hpp"
#include "zu_wire/name.hpp"
#include "zu_wire/supervisor/events.hpp"
#include "zu_wire/supervisor/manifest_checks.hpp"
#include "zu_wire/supervisor/run_logged.hpp"
#include "zu_wire/supervisor/start.hpp"

namespace zu_wire::name {
namespace {

using Outcome = detail::JobOutcome;

// A job has no terminal to answer on: git must fail rather than wait for
// credentials that never come.
const ExtraEnv kNoPrompt = {{"GIT_TERMINAL_PROMPT", "0"}};

Outcome update_job(const std::string& name, const std::filesystem::path& folder, const std::filesystem::path& manifest,
                   RestartAction& action) {
  if (auto pulled = run_logged({"git", "pull", "--ff-only", "--progress"}, folder, name, "clone", kNoPrompt); !pulled) {
    return zu::unexpected(std::move(pulled).error());
  }
  if (auto built = build(manifest); !built) return zu::unexpected(std::move(built).error());
  if (action) {
    // A throwing action must not end the process from a job thread.
    try {
      action();
    } catch (const std::exception& e) {
      return zu::unexpected(name + ": restart action failed: " + e.what());
    } catch (...) {
      return zu::unexpected(name + ": restart action failed");
    }
  }
  if (auto starter = launched_by(manifest)) return "built; not started, as " + *starter + " starts it, not the door";
  if (!claim_spawn(name, kClaimLifetime)) return std::string("built; not started, as a start is already in flight");
  if (auto pid = spawn_pid(manifest); !pid) {
    SPAWNING.release(name);
    return zu::unexpected(pid.error().debug());
  }
  return std::string("started");
}

// Index entries come from a shared file: a source that git would read as an
// option, or a folder outside the apps root, is not followed. A folder leads
// out through "..", or through a link on the way to it (the folder itself
// may be one: it is used as it is, never cloned into).
Outcome check_entry(const CellEntry& entry, const std::filesystem::path& root) {
  if (entry.source.starts_with('-')) {
    return zu::unexpected("cell index source " + entry.source + " looks like an option");
  }
  const std::filesystem::path dir(entry.dir);
  bool climbs = dir.empty() || dir.is_absolute();
  for (const auto& part : dir) climbs = climbs || part == "..";
  std::filesystem::path on_the_way = root;
  for (const auto& part : dir.parent_path()) {
    on_the_way /= part;
    std::error_code ec;
    climbs = climbs || std::filesystem::is_symlink(std::filesystem::symlink_status(on_the_way, ec));
  }
  if (climbs) return zu::unexpected("cell index folder " + entry.dir + " is not inside the apps root");
  return std::string();
}

Outcome reproduce_job(const std::string& name, const std::filesystem::path& root, const CellEntry& entry) {
  if (auto safe = check_entry(entry, root); !safe) return safe;
  std::filesystem::path destination = root / entry.dir;
  // Under an empty apps root a folder that begins with "-" would reach git
  // as an option.
  if (destination.native().starts_with('-')) destination = "." / destination;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(destination, ec))) {
    // The folder is made here, so a clone that fails (killed at the time
    // limit, it cannot clean up) leaves no part of a cell that the next
    // reproduction would take as it is; one another supervisor made in the
    // meantime is used as it is, never cloned into or removed.
    std::filesystem::path folder = destination.lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();  // "x/" or "x/."
    std::filesystem::create_directories(folder.parent_path(), ec);
    const bool made = std::filesystem::create_directory(folder, ec);
    if (made || ec) {
      auto cloned = run_logged({"git", "clone", "--progress", "--depth", "1", entry.source, destination.string()},
                               root, name, "clone", kNoPrompt);
      if (!cloned) {
        if (made) std::filesystem::remove_all(folder, ec);
        return zu::unexpected(std::move(cloned).error());
      }
    }
  }
  const auto manifest = find_manifest(name);
  if (!manifest) return zu::unexpected("cloned " + entry.source + " but no cell.toml with api " + name);
  if (auto reason = unmet(*manifest)) return zu::unexpected(name + ": not runnable here, " + *reason);
  if (auto built = build(*manifest); !built) return zu::unexpected(std::move(built).error());
  // Only names the index lists can be reproduced, each once: the manifest
  // may name a million others, or one name a million times, and each look
  // for a manifest walks the apps root.
  std::unordered_set<std::string> listed;
  for (auto& indexed : cells_index()) listed.insert(std::move(indexed.api));
  for (const auto& dependency : needs(*manifest)) {
    if (listed.erase(dependency) == 1 && !find_manifest(dependency)) (void)reproduce(dependency);
  }
  if (auto pid = spawn_pid(*manifest); !pid) return zu::unexpected(pid.error().display());
  return std::string("started");
}

}  // namespace

std::filesystem::path apps_root() {
  if (auto value = zu::env_var("ZU_WIRE_APPS")) return std::filesystem::path(*value);
  return home() / "dev";
}

zu::Expected<std::string, std::string> update(std::string_view api, RestartAction action) {
  const std::string name(api);
  const auto manifest = find_manifest(name);
  if (!manifest) return zu::unexpected(name + ": no cell.toml here");
  if (!REPRODUCING.add(name)) return name + ": already building";
  const std::filesystem::path folder = manifest_dir(*manifest);
  emit("update", name, folder.string());
  auto started = detail::run_detached([name, folder, manifest = *manifest, action = std::move(action)]() mutable {
    const Outcome outcome = update_job(name, folder, manifest, action);
    detail::finish_job("update " + name, name, outcome);
  });
  if (!started) {
    REPRODUCING.remove(name);
    return zu::unexpected(name + ": cannot start the update job: " + started.error());
  }
  return name + ": updating (git pull, build, restart)";
}

zu::Expected<std::string, std::string> reproduce(std::string_view api) {
  const std::string name(api);
  const auto index = cells_index();
  const auto entry = std::find_if(index.begin(), index.end(), [&](const CellEntry& e) { return e.api == name; });
  if (entry == index.end()) return zu::unexpected(name + ": no cell.toml here and not in the cell index");
  if (!REPRODUCING.add(name)) return name + ": reproducing from " + entry->source + ", retry";
  emit("reproduce", name, entry->source);
  auto started = detail::run_detached([name, root = apps_root(), entry = *entry] {
    const Outcome outcome = reproduce_job(name, root, entry);
    detail::finish_job("reproduce " + name + " from " + entry.source, name, outcome);
  });
  if (!started) {
    REPRODUCING.remove(name);
    return zu::unexpected(name + ": cannot start the reproduction job: " + started.error());
  }
  return name + ": reproducing from " + entry->source + " (clone, build, start), retry";
}

}  // namespace zu_wire::name
