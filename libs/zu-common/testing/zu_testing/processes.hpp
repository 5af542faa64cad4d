#pragma once
// What the system says of processes, for tests that check what a program
// left running: a process's name, state and parent, and a process's
// children.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zu_testing {

struct ProcessStat {
  pid_t pid = 0;
  std::string name;
  char state = 0;  // 'Z': ended, not yet reaped
  pid_t parent = 0;
};

// nullopt once the process is gone (reaped).
inline std::optional<ProcessStat> process_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name stands in parentheses and may hold spaces and parentheses.
  const auto open = line.find(" (");
  const auto close = line.rfind(") ");
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessStat out;
  out.pid = pid;
  out.name = line.substr(open + 2, close - open - 2);
  std::istringstream rest(line.substr(close + 2));
  if (!(rest >> out.state >> out.parent)) return std::nullopt;
  return out;
}

// True while the process lives and has not yet ended (a zombie has).
inline bool process_running(pid_t pid) {
  const auto stat = process_stat(pid);
  return stat && stat->state != 'Z';
}

// The children of `parent` (by default this process) that still have an
// entry (running or zombie).
inline std::vector<ProcessStat> children(pid_t parent = ::getpid()) {
  std::vector<ProcessStat> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = process_stat(static_cast<pid_t>(std::stol(name)));
    if (stat && stat->parent == parent) out.push_back(std::move(*stat));
  }
  return out;
}

}  // namespace zu_testing
