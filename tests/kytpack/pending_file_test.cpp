#include "datafile/pending_file.h"
#include "pending_file_sync.h"
#include "temp_dir.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// Names in the folder of `dir`, hidden ones included.
std::vector<std::string> entries(const TempDir &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(fs::path(dir.path("x")).parent_path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PendingFile, HiddenBesideTheTargetWithItsExtensionAndTheRightsOfANewFile) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const mode_t mask = ::umask(022);
  {
    PendingFile file(dir.path("out.kyt.gz"));
    ASSERT_EQ(file.error(), 0);
    const fs::path p(file.path());
    EXPECT_EQ(p.parent_path(), fs::path(dir.path("out.kyt.gz")).parent_path());
    const std::string name = p.filename().string();
    EXPECT_EQ(name.front(), '.');
    EXPECT_TRUE(name.ends_with("-out.kyt.gz")) << name;
    struct stat st {};
    ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  ::umask(mask);
  // Released without commit: nothing is left.
  EXPECT_TRUE(entries(dir).empty());
}

TEST(PendingFile, CommitReplacesOnlyWhenAsked) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string target = dir.path("out.kyt");

  // No target yet: either way the file moves into place.
  for (bool replace : {false, true}) {
    fs::remove(target);
    PendingFile file(target);
    write_file(file.path(), "new");
    EXPECT_EQ(file.commit(replace), 0);
    EXPECT_TRUE(file.path().empty());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"out.kyt"});
  }

  // An existing target stays unless replace is given.
  write_file(target, "old");
  {
    PendingFile file(target);
    write_file(file.path(), "new");
    EXPECT_EQ(file.commit(false), EEXIST);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(entries(dir).size(), 2u);
  }
  EXPECT_EQ(entries(dir), std::vector<std::string>{"out.kyt"});
  {
    PendingFile file(target);
    write_file(file.path(), "new");
    file.discard();
    EXPECT_EQ(file.commit(true), ENOENT);
    EXPECT_EQ(read_file(target), "old");
  }
  PendingFile file(target);
  write_file(file.path(), "new");
  EXPECT_EQ(file.commit(true), 0);
  EXPECT_EQ(read_file(target), "new");
}

// A file that cannot be made durable is never moved onto its target: the
// error comes back, the old target (or its absence) stays as it was, and the
// hidden file goes with the writer.
TEST(PendingFile, FailedSyncLeavesTheTargetAsItWas) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string target = dir.path("out.kyt");
  struct FailingSync {
    FailingSync() {
      pending_file_fsync = [](int) {
        errno = EIO;
        return -1;
      };
    }
    ~FailingSync() { pending_file_fsync = ::fsync; }
  };
  for (const bool replace : {true, false}) {
    fs::remove(target);
    if (replace) write_file(target, "old");
    {
      PendingFile file(target);
      ASSERT_EQ(file.error(), 0);
      write_file(file.path(), "new");
      const FailingSync failing;
      EXPECT_EQ(file.commit(replace), EIO) << replace;
      EXPECT_FALSE(file.path().empty()) << replace;
    }
    EXPECT_EQ(entries(dir),
              replace ? std::vector<std::string>{"out.kyt"} : std::vector<std::string>{})
        << replace;
    if (replace) {
      EXPECT_EQ(read_file(target), "old");
    }
  }
}

TEST(PendingFile, MissingFolderIsAnErrorValue) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  PendingFile file(dir.path("no/such/folder/out.kyt"));
  EXPECT_EQ(file.error(), ENOENT);
  EXPECT_TRUE(file.path().empty());
  EXPECT_EQ(file.commit(true), ENOENT);
  EXPECT_TRUE(entries(dir).empty());
}

TEST(PendingFile, ATargetAnotherWriterHoldsIsNeverReplaced) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string target = dir.path("out.kyt");
  write_file(target, "old");
  // Another writer holds the target: refused from the start.
  int held = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  {
    PendingFile file(target);
    EXPECT_EQ(file.error(), EWOULDBLOCK);
    EXPECT_TRUE(file.path().empty());
  }
  ::close(held);
  // A writer that takes it up meanwhile: the move is refused, the old
  // contents stay.
  {
    PendingFile file(target);
    ASSERT_EQ(file.error(), 0);
    write_file(file.path(), "new");
    ::unlink(target.c_str());
    write_file(target, "appended to");
    held = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(file.commit(true), EWOULDBLOCK);
    EXPECT_EQ(read_file(target), "appended to");
    ::close(held);
  }
  // A second writer of the same target waits for nothing: it is refused,
  // and what a writer left behind is taken over by the next one.
  {
    PendingFile first(target);
    ASSERT_EQ(first.error(), 0);
    write_file(first.path(), "left behind");
    PendingFile second(target);
    EXPECT_EQ(second.error(), EWOULDBLOCK);
  }
  write_file(dir.path(".partial-out.kyt"), "left by a killed writer");
  PendingFile next(target);
  ASSERT_EQ(next.error(), 0);
  EXPECT_EQ(read_file(next.path()), "");
  write_file(next.path(), "new");
  EXPECT_EQ(next.commit(true), 0);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"out.kyt"});
}

} // namespace
