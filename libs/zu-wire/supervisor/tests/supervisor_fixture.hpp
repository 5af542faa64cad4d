#pragma once
// A private world for supervisor tests: home, apps root, cell index, build
// target folder, environment-file folder and a bin folder first on PATH, all
// in one temporary folder. Cells are small shell scripts; the build tool is a
// fake script in the bin folder. The registries and the event log are
// process-wide, so every test uses API names of its own.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"
#include "zu_wire/supervisor.hpp"

namespace zu_wire::name::testing {

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline void write_script(const std::filesystem::path& path, std::string_view body) {
  write_file(path, "#!/bin/sh\n" + std::string(body));
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An answer as one text, failures marked, for comparing in one step.
inline std::string ok(const zu::Expected<std::string, std::string>& answer) {
  return answer ? *answer : "failed: " + answer.error();
}

// A name no other test of this process uses.
inline std::string unique_api(std::string_view stem) {
  static std::atomic<int> counter{0};
  return std::string(stem) + "-" + std::to_string(counter.fetch_add(1));
}

// One event line taken apart at its first three spaces.
struct Event {
  std::string time;
  std::string kind;
  std::string name;
  std::string detail;
};

inline Event parse_event(const std::string& line) {
  Event e;
  const auto a = line.find(' ');
  const auto b = line.find(' ', a + 1);
  const auto c = line.find(' ', b + 1);
  e.time = line.substr(0, a);
  e.kind = line.substr(a + 1, b - a - 1);
  e.name = line.substr(b + 1, c - b - 1);
  e.detail = line.substr(c + 1);
  return e;
}

inline constexpr std::chrono::seconds kPatience{30};

// Events of `name` as they arrive, for waiting on a job or a cell.
class EventTap {
 public:
  explicit EventTap(std::string name) : name_(std::move(name)), receiver_(watch().second) {}

  // Every queued event of the name, without waiting.
  std::vector<Event> drain() {
    while (auto line = receiver_.try_recv()) keep(*line);
    return std::exchange(seen_, {});
  }

  // Waits until an event of `kind` arrives; all events of the name up to and
  // including it are returned (and consumed).
  std::vector<Event> until(std::string_view kind, std::chrono::seconds patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      for (std::size_t i = 0; i < seen_.size(); ++i) {
        if (seen_[i].kind == kind) {
          std::vector<Event> out(seen_.begin(), seen_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
          seen_.erase(seen_.begin(), seen_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
          return out;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << "no " << kind << " event of " << name_;
        return std::exchange(seen_, {});
      }
      if (auto line = receiver_.recv_for(left)) keep(*line);
    }
  }

 private:
  void keep(const std::string& line) {
    Event e = parse_event(line);
    if (e.name == name_) seen_.push_back(std::move(e));
  }

  std::string name_;
  EventReceiver receiver_;
  std::vector<Event> seen_;
};

inline std::vector<std::string> kinds(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.kind);
  return out;
}

inline std::vector<std::string> details(const std::vector<Event>& events, std::string_view kind) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.kind == kind) out.push_back(e.detail);
  }
  return out;
}

// Waits (boundedly) until `api` has no background job in flight.
inline void await_job(std::string_view api) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (REPRODUCING.contains(api)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "job of " << api << " did not end";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Waits (boundedly) until `path` exists.
inline bool await_file(const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A depends_on list of names "<stem>0@1", "<stem>1@1", ... of about
// `bytes` bytes, as a cloned manifest (up to 16 MiB) may hold: the text
// between its brackets and the number of names.
inline std::pair<std::string, std::size_t> many_names(std::string_view stem, std::size_t bytes) {
  std::string list;
  std::size_t count = 0;
  while (list.size() < bytes) {
    if (count > 0) list += ", ";
    list += "\"" + std::string(stem) + std::to_string(count++) + "@1\"";
  }
  return {std::move(list), count};
}

// Runs `job` in a forked child of this process and gives back the text it
// returns, or nothing when the whole text has not come within `bound` (a
// bound that only stops a hang; the child is killed then). For a job that
// needs a process of its own (a terminal), or that must not leave a
// running thread behind when it fails by hanging.
inline std::optional<std::string> in_forked_child(const std::function<std::string()>& job,
                                                  std::chrono::milliseconds bound) {
  int answer[2];
  if (::pipe(answer) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(answer[0]);
    const std::string text = job();
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(answer[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string text;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (char buffer[4096];;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd in{answer[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&in, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(answer[0], buffer, sizeof buffer);
    if (n <= 0) {
      ended = n == 0;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(answer[0]);
  if (child > 0) {
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  if (child < 0 || !ended) return std::nullopt;
  return text;
}

class SupervisorWorld : public ::testing::Test {
 protected:
  SupervisorWorld() {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(apps());
    std::filesystem::create_directories(bin());
    env_.set("HOME", home().string())
        .set("ZU_WIRE_APPS", apps().string())
        .set("ZU_CELLS_INDEX", index_file().string())
        .set("CARGO_TARGET_DIR", target().string())
        .set("ZU_DOOR_ENV_DIR", env_dir().string())
        .set("PATH", bin().string() + ":/usr/bin:/bin")
        .set("GIT_CONFIG_NOSYSTEM", "1")
        .set("GIT_AUTHOR_NAME", "t")
        .set("GIT_AUTHOR_EMAIL", "t@example.invalid")
        .set("GIT_COMMITTER_NAME", "t")
        .set("GIT_COMMITTER_EMAIL", "t@example.invalid")
        .unset("ZU_CELL_REV");
  }

  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path apps() const { return dir_ / "apps"; }
  std::filesystem::path bin() const { return dir_ / "bin"; }
  std::filesystem::path target() const { return dir_ / "target"; }
  std::filesystem::path env_dir() const { return dir_ / "env"; }
  std::filesystem::path index_file() const { return dir_ / "cells.index"; }

  // apps/<folder>/cell.toml with `api` and the given [cell] lines, beside a
  // script cell "cell.sh" that records its arguments, revision, FOO and
  // working folder in "started.txt" and exits with `exit_code`.
  std::filesystem::path script_cell(const std::string& folder, const std::string& api, const std::string& lines = "",
                                    int exit_code = 0) {
    const auto at = apps() / folder;
    write_script(at / "cell.sh", "echo \"$* rev=$ZU_CELL_REV foo=$FOO pwd=$(pwd)\" > started.txt\nexit " +
                                     std::to_string(exit_code) + "\n");
    write_file(at / "cell.toml", "[cell]\napi = \"" + api + "\"\nspawn = [\"./cell.sh\"]\n" + lines);
    return at / "cell.toml";
  }

  // The fake build tool: records its arguments, niceness and target folder
  // in <target>/cargo-args, then creates the built program
  // <target>/release/<last argument> as a script cell. With `gate` it first
  // waits for that file to appear; with `fail` it exits 1 instead.
  void fake_cargo(const std::optional<std::filesystem::path>& gate = std::nullopt, bool fail = false) {
    std::string body;
    if (gate) {
      body += "i=0; while [ ! -e '" + gate->string() + "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n";
    }
    body += "echo \"$(nice) $* $CARGO_TARGET_DIR\" > \"$CARGO_TARGET_DIR/cargo-args\"\n";
    body += "echo compiling\necho 'warning: fake' >&2\n";
    if (fail) {
      body += "exit 1\n";
    } else {
      body += "for last; do :; done\nmkdir -p \"$CARGO_TARGET_DIR/release\"\n";
      body += "printf '#!/bin/sh\\necho \"built $*\" > started.txt\\n' > \"$CARGO_TARGET_DIR/release/$last\"\n";
      body += "chmod +x \"$CARGO_TARGET_DIR/release/$last\"\n";
    }
    std::filesystem::create_directories(target());
    write_script(bin() / "cargo", body);
  }

  // Runs a command for the test's own setup (git), failing the test when it
  // does not succeed.
  void run(const std::vector<std::string>& words, const std::filesystem::path& dir) {
    auto done = run_logged(words, dir, "test-setup", "test", {});
    ASSERT_TRUE(done) << done.error();
  }

  zu_testing::TempDir dir_;
  zu_testing::ScopedEnv env_;
};

}  // namespace zu_wire::name::testing
