#pragma once
// The supervisor's background jobs over time: updating a cell (pull, build,
// the caller's restart action, start) and reproducing a cell that has no
// local copy (clone from the cell index, check, build, start). Both answer
// at once with a note; the job's outcome goes to standard error as
//   zu-door: update <api>: started
//   zu-door: reproduce <api> from <source>: <failure text>
// and, on failure, to a "failed" event. A cell has at most one job at a time
// (the job registry, shared with the background build).

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "zu/expected.hpp"

namespace zu_wire::name {

// Where cells are cloned to and searched: ZU_WIRE_APPS when set, else
// home()/dev.
std::filesystem::path apps_root();

// Run once, after a successful pull and build and before the new start; on
// the job thread. Dropped unrun when the update does not get that far.
using RestartAction = std::function<void()>;

// Starts an update job: "git pull --ff-only --progress" in the manifest's
// folder (logged as "clone"), build, `action`, then a start unless another
// starter is named or a start is already claimed; the job then reports
// "built; not started, as <starter> starts it, not the door" or "built; not
// started, as a start is already in flight" in place of "started". A start
// that fails releases its claim. Answers
//   "<api>: updating (git pull, build, restart)"   (job started)
//   "<api>: already building"                       (a job was in flight; action dropped)
// and fails only with "<api>: no cell.toml here".
zu::Expected<std::string, std::string> update(std::string_view api, RestartAction action);

// Starts a reproduction job for the first cell index entry of `api`: clone
// "git clone --progress --depth 1 <source> <apps root>/<dir>" unless that
// path exists, find the manifest, check it, build, reproduce missing
// dependencies that the index lists, each once (without waiting for them),
// start. Answers
//   "<api>: reproducing from <source> (clone, build, start), retry"   (job started)
//   "<api>: reproducing from <source>, retry"                          (a job was in flight)
// and fails only with "<api>: no cell.toml here and not in the cell index".
// An entry whose source begins with "-" (it would be read as an option) or
// whose directory is empty, absolute, climbs out with ".." or lies below a
// link in the apps root is refused by the job.
zu::Expected<std::string, std::string> reproduce(std::string_view api);

}  // namespace zu_wire::name
