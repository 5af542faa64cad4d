/*
 * Turns the tests' simple options into zu::ChildSpec settings and starts programs with them.
 * run_program hands everything to zu::run and returns when the program is over, while Background
 * keeps a zu::Child and polls it. In Background, running() is the one place that records status_;
 * wait() and stop() go through it, and ended() shows what it recorded. A start that fails comes
 * back as text, not as an exception.
 */
#include "zu_testing/program.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

namespace zu_testing {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<zu::EnvChange> env_changes(const EnvChanges& env) {
  std::vector<zu::EnvChange> out;
  for (const auto& [name, value] : env) out.push_back({name, value});
  return out;
}

zu::ChildStream output_to(const std::filesystem::path& path, bool append) {
  return path.empty() ? zu::ChildStream::null() : zu::ChildStream::to_file(path, append);
}

// A file holding `text`, removed when this goes; a child opens it as its
// standard input, so feeding it can neither block nor raise SIGPIPE.
class InputFile {
 public:
  explicit InputFile(const std::string& text) {
    std::string templ = (std::filesystem::temp_directory_path() / "zu-test-input-XXXXXX").string();
    const int fd = ::mkstemp(templ.data());
    // An empty path_ is how the caller learns that no file could be made; the destructor then has
    // nothing to remove.
    if (fd < 0) return;
    ::close(fd);
    path_ = templ;
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before a child can open it.
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~InputFile() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove(path_, ignored);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv, const EnvChanges& env, std::chrono::seconds limit,
                       const std::filesystem::path& cwd, const std::optional<std::string>& input,
                       const std::filesystem::path& stdout_path) {
  zu::ChildSpec spec(argv);
  spec.dir = cwd;
  spec.env = env_changes(env);
  spec.in = zu::ChildStream::null();
  spec.out = stdout_path.empty() ? zu::ChildStream::pipe() : zu::ChildStream::to_file(stdout_path);
  spec.err = zu::ChildStream::pipe();
  spec.group = zu::ChildSpec::Group::Own;
  zu::RunOptions run;
  run.input = input;
  run.limit = limit;
  // Sets the capture cap as high as it goes, so that long output is not held to a smaller limit.
  run.max_capture = std::numeric_limits<std::size_t>::max();
  ProgramRun out;
  auto done = zu::run(std::move(spec), run);
  if (!done) {
    out.err = "cannot start " + (argv.empty() ? std::string() : argv.front()) + ": " + done.error().message();
    return out;
  }
  out.timed_out = done->timed_out;
  // A timeout reports -1 whatever status the killed program left.
  out.status = done->timed_out ? -1 : done->status.code();
  out.out = std::move(done->out);
  out.err = std::move(done->err);
  return out;
}

zu::Expected<Background, std::string> Background::start(const std::vector<std::string>& argv,
                                                        const BackgroundOptions& options) {
  zu::ChildSpec spec(argv);
  spec.env = env_changes(options.env);
  // Declared outside the branch so that the file outlives zu::Child::start below. It is unlinked
  // when this function returns, and a descriptor already open on it keeps reading.
  std::optional<InputFile> input;
  if (options.input) {
    input.emplace(*options.input);
    if (input->path().empty()) return zu::unexpected(std::string("cannot write the input file"));
    spec.in = zu::ChildStream::to_file(input->path());
  } else {
    spec.in = zu::ChildStream::null();
  }
  spec.out = output_to(options.out_path, options.append);
  // Two separate opens of one file would have an offset each, and the streams would write over
  // each other. The paths are compared as written: "a.log" and "./a.log" count as different.
  if (!options.err_path.empty() && options.err_path == options.out_path) {
    spec.err_to_out = true;
  } else {
    spec.err = output_to(options.err_path, options.append);
  }
  spec.group = zu::ChildSpec::Group::Own;
  spec.end_with_parent = true;
  auto child = zu::Child::start(spec);
  if (!child) return zu::unexpected(argv.front() + ": " + child.error().message());
  return Background(std::move(*child));
}

zu::Expected<int, std::string> Background::run(const std::vector<std::string>& argv, const BackgroundOptions& options,
                                               std::chrono::milliseconds limit) {
  auto started = start(argv, options);
  if (!started) return zu::unexpected(std::move(started).error());
  // On a timeout `started` is dropped on return, which ends the program.
  if (auto status = started->wait(limit)) return *status;
  return zu::unexpected(argv.front() + " did not end in time");
}

bool Background::running() {
  if (status_) return false;
  auto ended = child_.try_wait();
  // Both layers of the result must hold something before there is a status to keep.
  if (ended && *ended) status_ = **ended;
  // A child already reaped without a status here counts as not running; otherwise wait() would
  // poll it until the deadline.
  return !status_ && !child_.reaped();
}

void Background::signal(int sig) const {
  if (!child_.reaped()) ::kill(child_.pid(), sig);
}

std::optional<int> Background::wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // The state is checked before the clock, so a limit of zero still notices a program that has
  // ended. Sleeping in steps of 10 ms, the wait can overrun the limit by about one step.
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop also ends for a child reaped with no status recorded; there is then no code to give.
  if (!status_) return std::nullopt;
  return status_->shell_code();
}

void Background::stop(std::chrono::milliseconds grace) {
  if (!running()) return;
  child_.signal(SIGTERM);
  // wait() records the status when the program ends within the grace time; the kill path does not
  // set status_ itself.
  if (!wait(grace)) child_.kill();
}

std::string read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace zu_testing
