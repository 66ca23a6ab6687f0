// The writer's lock of a data file: an advisory lock that every writer of a
// file takes before it changes anything, so that a second writer fails at
// once instead of losing the images of the first.
#pragma once

// Takes the writer's lock of the open file `fd` without waiting. 0 when it is
// held (or when the file is no regular file, or its file system keeps no
// locks), EWOULDBLOCK when another writer holds it. A file whose lock this
// process already holds through a FileLockHold is taken as locked.
int take_writer_lock(int fd);

// Holds the writer's lock of a file for this process, so that the library's
// own streams of the same file share it. Used by files that are written
// under another name before they replace their target.
class FileLockHold {
public:
  FileLockHold() = default;
  ~FileLockHold() { release(); }
  FileLockHold(const FileLockHold &) = delete;
  FileLockHold &operator=(const FileLockHold &) = delete;

  // Locks the open file `fd`; the same results as take_writer_lock. The lock
  // lasts until release() or until `fd` is closed.
  int acquire(int fd);
  // Forgets the file; the lock itself goes with its descriptor.
  void release();

private:
  bool held_ = false;
  unsigned long long dev_ = 0, ino_ = 0;
};
