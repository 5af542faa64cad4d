#pragma once
// A writer killed in the middle of a write, as a crash or a power cut stops
// one: `work` runs in a child process whose files may not grow past `bytes`,
// and the write that would pass that kills the child (SIGXFSZ, no core).

#include <sys/resource.h>

#include <functional>

namespace zu_testing {

// True when the child ended so; false when `work` finished (or the child
// ended otherwise).
bool killed_mid_write(const std::function<void()>& work, rlim_t bytes = 16);

}  // namespace zu_testing
