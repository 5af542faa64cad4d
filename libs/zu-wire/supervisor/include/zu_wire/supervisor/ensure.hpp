#pragma once
// Making a named cell run: find its manifest (or reproduce it from the cell
// index), check that it can run here and that the supervisor is its starter,
// ensure the cells it needs first, then build it in the background or start
// it. Answers at once with one line of notes; never waits for a cell it
// started to come up: the caller asks again later.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "zu/expected.hpp"
#include "zu_wire/supervisor/start.hpp"

namespace zu_wire::name {

// Whether a cell of the API name is up and known to the caller. Called
// without any supervisor lock held, possibly from several threads at once.
using Registered = std::function<bool(std::string_view)>;

// How long a dependency without manifest or index entry may take to
// register by itself, polled every kNeedPoll.
inline constexpr std::uint64_t NEED_WAIT_MS = 5000;
inline constexpr std::chrono::milliseconds kNeedPoll{100};

// ensure_in with kClaimLifetime.
zu::Expected<std::string, std::string> ensure(std::string_view api, const Registered& registered);

// On success the notes of every step joined with "; ", dependencies first
// ("auth: registered by its own supervisor; started files"), or
// "<api>: running" when the cell was registered from the start. The
// failures:
//   "<api>: not runnable here, <reason>"
//   "<api>: not running; started by <starter>, not the door"
//   "<dep>: no cell.toml here and not in the cell index, and it did not register"
//   "<api>: Io(\"spawn [\\\"prog\\\"]: No such file or directory (os error 2)\")"  (a start error, Debug form)
//   reproduce's failure for a cell without a manifest
// A dependency's failure is the call's failure, naming the dependency.
zu::Expected<std::string, std::string> ensure_in(std::string_view api, const Registered& registered,
                                                 Clock::duration claim_lifetime);

}  // namespace zu_wire::name
