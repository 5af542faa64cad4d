#pragma once
// The local cell supervisor of zu_wire::name: a library facility for the
// door, the supervisor process of a node. Nothing in the desktop program
// calls it.

#include "zu_wire/supervisor/ensure.hpp"           // ensure, ensure_in
#include "zu_wire/supervisor/events.hpp"           // emit, watch, EVENTS
#include "zu_wire/supervisor/jobs.hpp"             // update, reproduce
#include "zu_wire/supervisor/manifest_checks.hpp"  // needs, unmet, launched_by, spawn_cmd, cell_env, pinned_away
#include "zu_wire/supervisor/restart.hpp"          // restart_backoff, restart_wait
#include "zu_wire/supervisor/run_logged.hpp"       // run_logged
#include "zu_wire/supervisor/start.hpp"            // spawn_pid, build, build_then_spawn, SPAWNING, REPRODUCING
