/*
 * Forks a child that does the work under a file size limit, and tells from its wait status whether
 * SIGXFSZ ended it.
 */
#include "zu_testing/killed_writer.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace zu_testing {

bool killed_mid_write(const std::function<void()>& work, rlim_t bytes) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    const rlimit no_core{0, 0};
    // The hard limit is lowered too, so unprivileged work cannot raise it again.
    const rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(SIGXFSZ, SIG_DFL);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    work();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ;
}

}  // namespace zu_testing
