/*
 * Checks an advisory file lock against real files in a temporary directory: exclusion while it is
 * held, release when the owner goes, a bounded wait, and refusal of a symlink. The contention is
 * all within one process, because flock conflicts between separate open file descriptions, so a
 * second acquire or the probe below plays the other process. The last test locks nothing and
 * instead puts a pipe in place of descriptor 2 to see what the notice stream writes.
 */
#include "zu/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "zu/stderr_stream.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Another open file description: flock conflicts with it as with another
// process.
bool lockable_elsewhere(const fs::path& path) {
  zu::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  // LOCK_NB turns a conflict into an immediate false. A path that cannot be opened gives false
  // too, so only true proves that the file exists and is free.
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

TEST(CommonFileLock, HeldUntilDropped) {
  zu_testing::TempDir dir;
  const fs::path path = dir / "x.lock";
  {
    auto lock = zu::FileLock::acquire(path, 0600, 10s);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_FALSE(lockable_elsewhere(path));
    // Moving must hand the lock over without a gap; both objects live until the closing brace,
    // after which the file must be free.
    zu::FileLock moved = std::move(*lock);
    EXPECT_FALSE(lockable_elsewhere(path));
  }
  EXPECT_TRUE(lockable_elsewhere(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // 0600 has no group or other bits, so common umasks such as 022 leave it unchanged.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CommonFileLock, GivesUpAfterTheBoundAndSaysSoOnce) {
  zu_testing::TempDir dir;
  const fs::path path = dir / "x.lock";
  auto holder = zu::FileLock::acquire(path, 0600, 10s);
  ASSERT_TRUE(holder);
  std::ostringstream notice;
  auto waiter = zu::FileLock::acquire(path, 0600, 150ms, &notice);
  ASSERT_FALSE(waiter);
  EXPECT_EQ(waiter.error().message(),
            "another process has held the lock for 150 ms; try again once it has finished");
  // Comparing the whole text means a notice repeated on each retry would fail here.
  EXPECT_EQ(notice.str(), "waiting for " + path.string() + ": another process holds its lock\n");
}

TEST(CommonFileLock, WaitsForAHolderThatLetsGo) {
  zu_testing::TempDir dir;
  const fs::path path = dir / "x.lock";
  // Held through a pointer so that the thread can end the lock's life with reset() while this
  // thread is still waiting in acquire.
  auto holder = std::make_unique<zu::FileLock>(std::move(*zu::FileLock::acquire(path, 0600, 10s)));
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    holder.reset();
  });
  auto waiter = zu::FileLock::acquire(path, 0600, 60s);
  // Joined before the check, since the thread refers to the local holder.
  release.join();
  EXPECT_TRUE(waiter) << waiter.error().message();
}

TEST(CommonFileLock, RefusesALinkInPlaceOfTheLockFile) {
  zu_testing::TempDir dir;
  const fs::path target = dir / "elsewhere";
  fs::create_symlink(target, dir / "x.lock");
  auto lock = zu::FileLock::acquire(dir / "x.lock", 0600, 10s);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().os_code(), ELOOP);
  // The link dangles, so an open that followed it and created the file would leave the target
  // behind.
  EXPECT_FALSE(fs::exists(target));
}

TEST(CommonFileLock, LocksAFileTheCallerOpened) {
  zu_testing::TempDir dir;
  const fs::path path = dir / "log";
  zu::UniqueFd file(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(file);
  // Read before the move, after which file no longer owns the descriptor.
  const int fd = file.get();
  auto lock = zu::FileLock::lock(std::move(file), path, 10s);
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->fd(), fd);
  EXPECT_FALSE(lockable_elsewhere(path));
}

// The lock notices' stream holds nothing back: its text and direct writes
// to descriptor 2 arrive in the order they were made.
TEST(CommonFileLock, NoticeStreamWritesThroughToDescriptorTwo) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(pipe_fds[1], STDERR_FILENO), 0);
  zu::stderr_stream() << "waiting " << 42;
  // The result is kept and checked later, because a failed fatal assertion here would return with
  // descriptor 2 still on the pipe.
  const bool direct = ::write(STDERR_FILENO, "|", 1) == 1;
  zu::stderr_stream() << " done\n";
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipe_fds[1]);
  std::string got;
  char buf[64];
  // read reports the end only when every write end is closed, which is why descriptor 2 was
  // restored and pipe_fds[1] closed first; otherwise this loop would block.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  EXPECT_TRUE(direct);
  EXPECT_EQ(got, "waiting 42| done\n");
  EXPECT_TRUE(zu::stderr_stream().good());
}

}  // namespace
