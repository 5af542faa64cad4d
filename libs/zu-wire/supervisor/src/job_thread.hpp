#pragma once
// The background jobs' common ends: a detached job thread, and the report
// of a job's outcome.

#include <functional>
#include <string>
#include <string_view>

#include "zu/expected.hpp"

namespace zu_wire::name::detail {

// Runs `job` on a thread that is never joined; the failure is the reason no
// thread could be made (then `job` is dropped unrun).
zu::Expected<void, std::string> run_detached(std::function<void()> job);

// A job's end: what it did ("started", or why it started nothing), or why
// it failed.
using JobOutcome = zu::Expected<std::string, std::string>;

// Writes "zu-door: <head>: <what it did>" (or the failure text) to standard
// error, logs a "failed" event on failure, and removes `api` from the job
// registry, in that order.
void finish_job(std::string_view head, std::string_view api, const JobOutcome& outcome);

}  // namespace zu_wire::name::detail
