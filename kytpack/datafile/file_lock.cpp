#include "datafile/file_lock.h"

#include <cerrno>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <utility>

namespace {

using FileId = std::pair<unsigned long long, unsigned long long>;

// Files whose lock this process holds through a FileLockHold.
std::set<FileId> &held_files() {
  static std::set<FileId> files;
  return files;
}

// A lock on the open file description: unlike a record lock it is not lost
// when another descriptor of the same file is closed. Failures other than a
// lock held elsewhere mean a file system without locks, which is no reason to
// refuse writing.
int lock(int fd) {
  int rc;
  do
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  return rc == 0 || errno != EWOULDBLOCK ? 0 : EWOULDBLOCK;
}

// The identity of the open file `fd`; false for anything but a regular file,
// which is never locked.
bool regular_file(int fd, FileId &id) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  id = {st.st_dev, st.st_ino};
  return true;
}

} // namespace

int take_writer_lock(int fd) {
  FileId id;
  if (!regular_file(fd, id) || held_files().count(id)) return 0;
  return lock(fd);
}

int FileLockHold::acquire(int fd) {
  release();
  FileId id;
  if (!regular_file(fd, id)) return 0;
  if (const int rc = lock(fd)) return rc;
  try {
    held_files().insert(id);
  } catch (...) {
    return 0; // still locked; only the sharing with the library's streams is lost
  }
  held_ = true;
  dev_ = id.first;
  ino_ = id.second;
  return 0;
}

void FileLockHold::release() {
  if (held_) held_files().erase({dev_, ino_});
  held_ = false;
}
