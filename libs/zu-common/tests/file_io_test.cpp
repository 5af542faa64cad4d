#include "zu/file_io.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zu/utf8.hpp"
#include "zu_testing/failing_file_call.hpp"
#include "zu_testing/killed_writer.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(CommonFileIo, CreateDirsMakesParents) {
  zu_testing::TempDir tmp;
  auto dir = tmp / "a/b/c";
  ASSERT_TRUE(zu::create_dirs(dir, 0700));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_TRUE(zu::create_dirs(dir, 0700));  // existing is fine
}

// The reason names what is wrong: a file stands where a folder is needed
// further up ("not a directory"), or at the folder's own name ("exists").
TEST(CommonFileIo, CreateDirsRefusesAFileInTheWay) {
  zu_testing::TempDir tmp;
  ASSERT_TRUE(zu::replace_file(tmp / "f", zu::as_bytes("x"), 0600));
  const struct {
    const char* below;
    int os_code;
  } cases[] = {{"f", EEXIST}, {"f/sub", ENOTDIR}, {"f/sub/deeper", ENOTDIR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.below);
    auto made = zu::create_dirs(tmp / c.below);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().os_code(), c.os_code) << made.error().message();
  }
}

// A path longer than the system takes: refused before any folder is made.
// (Walking up it one folder at a time once took minutes and gigabytes, and
// overflowed the stack, for a long argument.)
TEST(CommonFileIo, CreateDirsRefusesAPathTooLongWithoutMakingItsStart) {
  zu_testing::TempDir tmp;
  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += "a/";
  auto made = zu::create_dirs(tmp / deep);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().os_code(), ENAMETOOLONG);
  EXPECT_FALSE(fs::exists(tmp / "a"));
}

TEST(CommonFileIo, CreateFileOnceKeepsTheFirstFile) {
  zu_testing::TempDir tmp;
  auto path = tmp / "key";
  auto first = zu::create_file_once(path, zu::as_bytes("first"), 0600);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = zu::create_file_once(path, zu::as_bytes("second"), 0600);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(zu::as_text(*zu::read_file(path)), "first");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(entries(tmp.path()), 1u);  // no temporary file left
}

TEST(CommonFileIo, RacingCreatorsAgreeOnOneWinner) {
  zu_testing::TempDir tmp;
  auto path = tmp / "key";
  std::vector<std::thread> threads;
  std::atomic<int> winners = 0;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      std::string body = "writer-" + std::to_string(i);
      auto r = zu::create_file_once(path, zu::as_bytes(body), 0600);
      if (r && *r) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(entries(tmp.path()), 1u);
}

TEST(CommonFileIo, ReplaceFileOverwritesAtomically) {
  zu_testing::TempDir tmp;
  auto path = tmp / "store.json";
  ASSERT_TRUE(zu::replace_file(path, zu::as_bytes("old"), 0644));
  ASSERT_TRUE(zu::replace_file(path, zu::as_bytes("new"), 0600));
  EXPECT_EQ(zu::as_text(*zu::read_file(path)), "new");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(entries(tmp.path()), 1u);
}

// A name as long as the system allows is written like any other: the
// temporary file beside it must fit too.
// A file others may read is still narrowed by the user's umask, as any new
// file is, and never ends wider than the file it replaces.
TEST(CommonFileIo, ReplaceFileKeepsTheUmaskAndNeverWidensTheFile) {
  zu_testing::TempDir tmp;
  const mode_t old_mask = ::umask(077);
  const bool written = bool(zu::replace_file(tmp / "shot.png", zu::as_bytes("x"), 0644));
  ::umask(022);
  const bool opened_up = bool(zu::replace_file(tmp / "open.png", zu::as_bytes("x"), 0644));
  ASSERT_TRUE(zu::replace_file(tmp / "narrowed.png", zu::as_bytes("x"), 0600));
  const bool replaced = bool(zu::replace_file(tmp / "narrowed.png", zu::as_bytes("y"), 0644));
  ::umask(old_mask);
  ASSERT_TRUE(written && opened_up && replaced);
  EXPECT_EQ(mode_of(tmp / "shot.png"), 0600u);
  EXPECT_EQ(mode_of(tmp / "open.png"), 0644u);
  EXPECT_EQ(mode_of(tmp / "narrowed.png"), 0600u);
  EXPECT_EQ(zu::as_text(zu::read_file(tmp / "narrowed.png").value()), "y");
}

TEST(CommonFileIo, TheLongestFileNamesCanBeWritten) {
  zu_testing::TempDir tmp;
  const std::string name(255, 'x');
  auto replaced = zu::replace_file(tmp / name, zu::as_bytes("one"), 0600);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(zu::as_text(*zu::read_file(tmp / name)), "one");
  fs::remove(tmp / name);
  auto created = zu::create_file_once(tmp / name, zu::as_bytes("two"), 0600);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(*created);
  EXPECT_EQ(entries(tmp.path()), 1u);
}

// The pid of a process that has ended.
pid_t finished_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return child;
}

// The same for the secret-holding write, whose temporary name carries the
// writer's pid; the one a dead writer left beside such a name is still
// found and removed.
TEST(CommonFileIo, TheLongestFileNamesCanBeWrittenPrivately) {
  zu_testing::TempDir tmp;
  // 'x's, and names that a cut could split inside a character.
  for (const std::string& name : {std::string(255, 'x'), std::string(238, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
                                  std::string(237, 'y') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}) {
    const auto target = tmp / "sub" / name;
    auto replaced = zu::replace_private_file(target, zu::as_bytes("one"));
    ASSERT_TRUE(replaced) << replaced.error().path << ": " << replaced.error().cause.message();
    EXPECT_EQ(zu::as_text(*zu::read_file(target)), "one");
    const std::string ours = zu::private_temp_path(target).filename().string();
    const std::string pid_part = "." + std::to_string(::getpid()) + ".tmp";
    ASSERT_TRUE(ours.ends_with(pid_part)) << ours;
    EXPECT_TRUE(zu::is_valid_utf8(ours)) << ours;
    const std::string stale =
        ours.substr(0, ours.size() - pid_part.size()) + "." + std::to_string(finished_pid()) + ".tmp";
    ASSERT_TRUE(zu::replace_file(tmp / "sub" / stale, zu::as_bytes("old secret"), 0600));
    ASSERT_TRUE(zu::replace_private_file(target, zu::as_bytes("two")));
    EXPECT_EQ(zu::as_text(*zu::read_file(target)), "two");
    EXPECT_EQ(entries(tmp / "sub"), 1u);
    fs::remove(target);
  }
}

// A writer killed in the middle of its write leaves its temporary file, a
// copy of part of a secret; the next write of the same file removes it.
TEST(CommonFileIo, AWriterKilledMidWriteLeavesNothingAfterTheNextWrite) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path&, zu::ByteView)> write;
  };
  const std::vector<Case> cases = {
      {"replace_file", [](const fs::path& p, zu::ByteView data) { return zu::replace_file(p, data, 0600).has_value(); }},
      {"create_file_once",
       [](const fs::path& p, zu::ByteView data) { return zu::create_file_once(p, data, 0600).has_value(); }},
  };
  for (const auto& c : cases) {
    zu_testing::TempDir tmp;
    const auto target = tmp / "key";
    ASSERT_TRUE(zu_testing::killed_mid_write([&] { (void)c.write(target, zu::Bytes(4096, 7)); })) << c.name;
    ASSERT_EQ(entries(tmp.path()), 1u) << c.name << ": the killed writer left no temporary file";

    ASSERT_TRUE(c.write(target, zu::as_bytes("whole"))) << c.name;
    EXPECT_EQ(zu::as_text(*zu::read_file(target)), "whole") << c.name;
    EXPECT_EQ(entries(tmp.path()), 1u) << c.name << ": the killed writer's temporary file is still there";
  }
}

TEST(CommonFileIo, FailedReplaceLeavesNoTemporaryFile) {
  zu_testing::TempDir tmp;
  auto target = tmp / "dir-in-the-way";
  fs::create_directory(target);
  fs::create_directory(target / "child");  // rename of a file over a non-empty folder fails
  EXPECT_FALSE(zu::replace_file(target, zu::as_bytes("x"), 0600));
  EXPECT_EQ(entries(tmp.path()), 1u);
}

TEST(CommonFileIo, ReadFileIsBounded) {
  zu_testing::TempDir tmp;
  auto path = tmp / "big";
  ASSERT_TRUE(zu::replace_file(path, zu::Bytes(100, 7), 0600));
  EXPECT_TRUE(zu::read_file(path, 100));
  auto r = zu::read_file(path, 99);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), EFBIG);
  EXPECT_EQ(zu::read_file(tmp / "missing").error().os_code(), ENOENT);
}

TEST(CommonFileIo, ALinkToNothingIsAFileThatDoesNotOpen) {
  zu_testing::TempDir tmp;
  fs::create_symlink(tmp / "gone", tmp / "link");
  ASSERT_TRUE(zu::replace_file(tmp / "file", zu::Bytes(1, 7), 0600));
  EXPECT_TRUE(zu::no_file_at(ENOENT, tmp / "missing"));
  EXPECT_FALSE(zu::no_file_at(zu::read_file(tmp / "link").error().os_code(), tmp / "link"));
  EXPECT_FALSE(zu::no_file_at(ENOENT, tmp / "file"));  // there, whatever the open said
  EXPECT_FALSE(zu::no_file_at(EACCES, tmp / "missing"));
}

TEST(CommonFileIo, ReadFileTakesOnlyRegularFiles) {
  zu_testing::TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  fs::create_directory(tmp / "folder");
  EXPECT_EQ(zu::read_file(tmp / "folder").error().os_code(), EISDIR);
  for (const fs::path& path : {tmp / "fifo", fs::path("/dev/zero")}) {
    // A reader that waited for a writer would hang here: it must not wait.
    auto read = std::async(std::launch::async, [&path] { return zu::read_file(path, 1024); });
    if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << path << ": read_file is waiting";
      // A writer that comes and goes lets the reader finish.
      const int unblock = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (unblock >= 0) ::close(unblock);
      read.wait();
      continue;
    }
    auto r = read.get();
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), path.string() + " is not a regular file");
  }
}

}  // namespace

namespace {

TEST(CommonFileIo, ReplaceViaNamedTemporaryReportsTheStep) {
  zu_testing::TempDir tmp;
  auto target = tmp / "wallet.toml";
  auto temp = tmp / ".wallet.toml.1.tmp";
  ASSERT_TRUE(zu::replace_file(temp, zu::as_bytes("left from an earlier run"), 0600));
  ASSERT_TRUE(zu::replace_file_via(target, temp, zu::as_bytes("new"), 0600));
  EXPECT_EQ(zu::as_text(*zu::read_file(target)), "new");
  EXPECT_FALSE(std::filesystem::exists(temp));

  std::filesystem::create_directories(tmp / "busy" / "child");
  auto r = zu::replace_file_via(tmp / "busy", temp, zu::as_bytes("x"), 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, zu::WriteStepError::Step::Rename);
  EXPECT_FALSE(std::filesystem::exists(temp));

  auto no_dir = zu::replace_file_via(target, tmp / "missing" / "t.tmp", zu::as_bytes("x"), 0600);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().step, zu::WriteStepError::Step::Create);
  EXPECT_EQ(zu::as_text(*zu::read_file(target)), "new");
}

std::string text_of(const fs::path& path) { return std::string(zu::as_text(zu::read_file(path, 1 << 20).value())); }

bool append(zu::AppendFile& file, std::string_view text) { return bool(file.append(zu::as_bytes(text))); }

TEST(CommonFileIo, WritersRefuseAPlantedFifoWithoutWaiting) {
  zu_testing::TempDir tmp;
  const auto fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // At the file written in place, and at the temporary name a replace writes first.
  auto written = std::async(std::launch::async, [&] {
    return std::pair(bool(zu::write_private_file(fifo, "secret")),
                     bool(zu::replace_file_via(tmp / "target", fifo, zu::as_bytes("secret"), 0600)));
  });
  const bool waited = written.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
  // A reader, held until the writers are done, lets a stuck writer finish.
  const int reader = waited ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
  written.wait();
  if (reader >= 0) ::close(reader);
  ASSERT_FALSE(waited) << "a write waited for a reader of the FIFO";
  EXPECT_EQ(written.get(), std::pair(false, false));
  EXPECT_FALSE(fs::exists(tmp / "target"));
}

TEST(CommonFileIo, AppendFileAddsToTheEndAndTruncateCutsBack) {
  zu_testing::TempDir tmp;
  const auto path = tmp / "log";
  auto first = zu::AppendFile::open(path, 0600);
  ASSERT_TRUE(first && append(*first, "one\n"));
  auto file = zu::AppendFile::open(path, 0644);
  ASSERT_TRUE(file && append(*file, "two\n"));
  EXPECT_EQ(text_of(path), "one\ntwo\n");
  EXPECT_EQ(mode_of(path), 0600u);  // the mode it was made with stays
  ASSERT_TRUE(zu::truncate_synced(path, 4));
  EXPECT_EQ(text_of(path), "one\n");
  ASSERT_TRUE(append(*file, "three\n"));  // at the end, wherever that is now
  EXPECT_EQ(text_of(path), "one\nthree\n");
  // A folder where the file should be, or a missing one: reported.
  EXPECT_FALSE(zu::AppendFile::open(tmp.path(), 0600));
  EXPECT_FALSE(zu::truncate_synced(tmp / "absent", 0));
}

TEST(CommonFileIo, AppendFileRefusesPlantedLinksAndFifos) {
  zu_testing::TempDir tmp;
  fs::create_symlink(tmp / "elsewhere", tmp / "link");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  // Both at once, without waiting for a reader of the FIFO.
  auto opened = std::async(std::launch::async, [&] {
    return std::pair(bool(zu::AppendFile::open(tmp / "link", 0600)), bool(zu::AppendFile::open(tmp / "fifo", 0600)));
  });
  // So does cutting one back, as a journal's compaction does.
  auto cut = std::async(std::launch::async, [&] { return bool(zu::truncate_synced(tmp / "fifo", 0)); });
  const bool cut_waited = cut.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
  if (cut_waited) ::close(::open((tmp / "fifo").c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_FALSE(cut_waited) << "cutting the FIFO waited for a reader";
  EXPECT_FALSE(cut.get());
  const bool waited = opened.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!waited) ::close(::open((tmp / "fifo").c_str(), O_RDONLY | O_NONBLOCK));  // a reader lets a stuck writer go
  ASSERT_TRUE(waited) << "the open waited for a reader of the FIFO";
  EXPECT_EQ(opened.get(), std::pair(false, false));
  EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
}

// A link planted where a secret goes (by whoever could write the folder) is
// never followed: the file it points at keeps what it held, whichever writer
// the secret goes through.
TEST(CommonFileIo, ASecretIsNeverWrittenThroughALink) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> write;
  };
  const std::vector<Case> cases = {
      {"write_private_file", [](const fs::path& p) { (void)zu::write_private_file(p, "secret"); }},
      {"replace_file", [](const fs::path& p) { (void)zu::replace_file(p, zu::as_bytes("secret"), 0600); }},
      {"replace_private_file", [](const fs::path& p) { (void)zu::replace_private_file(p, zu::as_bytes("secret")); }},
      {"create_file_once", [](const fs::path& p) { (void)zu::create_file_once(p, zu::as_bytes("secret"), 0600); }},
      {"AppendFile",
       [](const fs::path& p) {
         if (auto file = zu::AppendFile::open(p, 0600)) (void)file->append(zu::as_bytes(std::string_view("secret")));
       }},
  };
  for (const auto& c : cases) {
    zu_testing::TempDir tmp;
    const auto elsewhere = tmp / "elsewhere";
    { std::ofstream(elsewhere) << "theirs"; }
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
    fs::create_symlink(elsewhere, tmp / "link");
    c.write(tmp / "link");
    EXPECT_EQ(text_of(elsewhere), "theirs") << c.name;
    EXPECT_EQ(mode_of(elsewhere), 0644u) << c.name;
  }
}

// Appends `text` under a file size limit of `limit` bytes, which lets
// only part of it through; returns whether the append succeeded.
bool append_over_limit(zu::AppendFile& file, std::string_view text, rlim_t limit) {
  zu_testing::FileSizeLimit limited(limit);
  return append(file, text);
}

TEST(CommonFileIo, AFailedAppendIsCutOffAndClosesTheFile) {
  zu_testing::TempDir tmp;
  const auto path = tmp / "log";
  auto file = zu::AppendFile::open(path, 0600);
  ASSERT_TRUE(file && append(*file, "whole\n"));
  EXPECT_FALSE(append_over_limit(*file, "partial record\n", 10));
  EXPECT_EQ(text_of(path), "whole\n");
  EXPECT_FALSE(append(*file, "later\n"));  // closed: open it again
  EXPECT_EQ(text_of(path), "whole\n");
}

// The cut goes back to the file as it was just before the failed record:
// another writer's record stays, and a file cut shorter meanwhile is not
// lengthened again.
TEST(CommonFileIo, AFailedAppendCutsOnlyItsOwnRecord) {
  zu_testing::TempDir tmp;
  const auto path = tmp / "log";
  auto first = zu::AppendFile::open(path, 0600);
  auto second = zu::AppendFile::open(path, 0600);
  ASSERT_TRUE(first && second && append(*first, "one\n") && append(*second, "two\n"));
  EXPECT_FALSE(append_over_limit(*first, "partial record\n", 12));
  EXPECT_EQ(text_of(path), "one\ntwo\n");

  ASSERT_TRUE(append(*second, "three\n"));
  ASSERT_TRUE(zu::truncate_synced(path, 4));
  EXPECT_FALSE(append_over_limit(*second, "partial record\n", 12));
  EXPECT_EQ(text_of(path), "one\n");
}

// A failed append whose part written could not be cut off either (a disk
// going bad): the file is not left ending in that part, to be followed by
// the next record. The cut is tried again before anything else.
TEST(CommonFileIo, AFailedCutIsTriedAgainBeforeTheFileIsLeft) {
  zu_testing::TempDir tmp;
  const auto path = tmp / "log";
  auto file = zu::AppendFile::open(path, 0600);
  ASSERT_TRUE(file && append(*file, "whole\n"));
  {
    zu_testing::FailingFileCall failing(zu_testing::FailingFileCall::Call::Ftruncate, path);
    EXPECT_FALSE(append_over_limit(*file, "partial record\n", 10));
    EXPECT_FALSE(append(*file, "later\n"));  // the cut fails again: nothing is written
    EXPECT_TRUE(file->cut_pending());
  }
  EXPECT_EQ(text_of(path), "whole\npart");
  auto after = file->append(zu::as_bytes(std::string_view("later\n")));
  ASSERT_FALSE(after);  // cut now, and closed as after any failed append
  EXPECT_EQ(after.error().message(), path.string() + " was closed after a failed append");
  EXPECT_FALSE(file->cut_pending());
  EXPECT_EQ(text_of(path), "whole\n");
}

TEST(CommonFileIo, AnAppendFileMovedAsideTakesNoMoreRecords) {
  zu_testing::TempDir tmp;
  const auto path = tmp / "log";
  auto file = zu::AppendFile::open(path, 0600);
  ASSERT_TRUE(file && append(*file, "one\n"));
  fs::rename(path, tmp / "aside");
  auto moved = file->append(zu::as_bytes(std::string_view("two\n")));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), path.string() + " was moved or replaced while open");
  EXPECT_EQ(text_of(tmp / "aside"), "one\n");
  // Replaced by another file: the same.
  auto again = zu::AppendFile::open(path, 0600);
  ASSERT_TRUE(again);
  std::error_code ec;
  fs::remove(path, ec);
  { std::ofstream(path) << "new\n"; }
  EXPECT_FALSE(append(*again, "three\n"));
  EXPECT_EQ(text_of(path), "new\n");
}

// The new name lasts only once the folder is on disk too: a failed flush
// of the folder is reported, as a failed flush of the file is.
TEST(CommonFileIo, AFailedFlushOfTheFolderIsReported) {
  zu_testing::TempDir tmp;
  const auto dir = tmp / "dir";
  ASSERT_TRUE(zu::create_dirs(dir));
  using Write = std::function<std::optional<std::string>(const fs::path&)>;
  const auto error_of = [](const auto& written) -> std::optional<std::string> {
    if (written) return std::nullopt;
    return written.error().message();
  };
  const std::vector<std::pair<std::string, Write>> writers = {
      {"replace_file", [&](const fs::path& p) { return error_of(zu::replace_file(p, zu::as_bytes("x"), 0600)); }},
      {"create_file_once",
       [&](const fs::path& p) { return error_of(zu::create_file_once(p, zu::as_bytes("x"), 0600)); }},
      // A racing writer flushes the folder only after its link: the file it
      // left, which the caller goes on to use, may not be on the disk yet.
      {"create_file_once, another writer's file there",
       [&](const fs::path& p) {
         { std::ofstream(p) << "theirs"; }
         return error_of(zu::create_file_once(p, zu::as_bytes("x"), 0600));
       }},
      {"AppendFile::open", [&](const fs::path& p) { return error_of(zu::AppendFile::open(p, 0600)); }},
      {"replace_file_via",
       [](const fs::path& p) -> std::optional<std::string> {
         auto written = zu::replace_file_via(p, p.parent_path() / "t.tmp", zu::as_bytes("x"), 0600);
         if (written) return std::nullopt;
         EXPECT_EQ(written.error().step, zu::WriteStepError::Step::Sync);
         return written.error().cause.message();
       }},
      {"replace_private_file",
       [](const fs::path& p) -> std::optional<std::string> {
         auto written = zu::replace_private_file(p, zu::as_bytes("x"));
         if (written) return std::nullopt;
         EXPECT_EQ(written.error().step, zu::PrivateWriteError::Step::Sync);
         return written.error().cause.message();
       }},
  };
  for (const auto& [name, write] : writers) {
    const auto target = dir / name;
    std::optional<std::string> failed;
    {
      zu_testing::FailingFileCall failing(zu_testing::FailingFileCall::Call::Fsync, dir);
      failed = write(target);
    }
    EXPECT_TRUE(failed) << name << " reported a write whose folder was not flushed as done";
    if (failed) {
      EXPECT_EQ(*failed, "flush the folder " + dir.string() + " to disk: " + zu::os_error_text(EIO)) << name;
    }
    fs::remove(target);
    EXPECT_FALSE(write(target)) << name;  // the same write, flushed
  }
}

// A folder made for a file lasts only once the folder holding it is flushed
// too: else a crash can take the new folder, and every file written into it,
// after the write said it was done.
TEST(CommonFileIo, AFailedFlushOfANewFoldersParentIsReported) {
  zu_testing::TempDir tmp;
  using Make = std::function<bool(const fs::path&)>;
  const std::vector<std::pair<std::string, Make>> makers = {
      {"create_dirs", [](const fs::path& p) { return zu::create_dirs(p / "sub", 0700).has_value(); }},
      {"replace_private_file",
       [](const fs::path& p) {
         auto written = zu::replace_private_file(p / "f", zu::as_bytes("x"));
         if (!written) {
           EXPECT_EQ(written.error().step, zu::PrivateWriteError::Step::MakeDir);
         }
         return written.has_value();
       }},
  };
  for (const auto& [name, make] : makers) {
    const auto dir = tmp / name;
    bool made = false;
    {
      zu_testing::FailingFileCall failing(zu_testing::FailingFileCall::Call::Fsync, tmp.path());
      made = make(dir);
    }
    EXPECT_FALSE(made) << name << " reported a folder as made while the folder holding it was not flushed";
    fs::remove_all(dir);
    EXPECT_TRUE(make(dir)) << name;  // the same, flushed
  }
}

// Flushing a folder opens it. When that open fails (here: every descriptor
// the process may have is in use) the folder is not flushed, and a folder
// made in it must not be reported as made.
TEST(CommonFileIo, AFolderThatCannotBeOpenedForItsFlushFailsTheCall) {
  zu_testing::TempDir tmp;
  for (const fs::path& dir : {tmp / "one", tmp / "two" / "three"}) {
    std::optional<zu::Expected<void, zu::Error>> made;
    {
      // The lowest free number is the limit: no descriptor can be opened.
      const int lowest_free = ::dup(0);
      ASSERT_GE(lowest_free, 0);
      ::close(lowest_free);
      rlimit before{};
      ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
      rlimit used_up = before;
      used_up.rlim_cur = static_cast<rlim_t>(lowest_free);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &used_up), 0);
      made = zu::create_dirs(dir);
      ::setrlimit(RLIMIT_NOFILE, &before);
    }
    EXPECT_FALSE(*made) << dir << " reported as made while the folder holding it was not flushed";
    if (!*made) {
      EXPECT_EQ(made->error().message(), "flush the folder " + tmp.path().string() + " to disk: " +
                                             zu::os_error_text(EMFILE));
    }
    EXPECT_TRUE(zu::create_dirs(dir)) << dir;  // there now, and flushed
  }
}

}  // namespace
