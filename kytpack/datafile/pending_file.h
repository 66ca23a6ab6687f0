// A new file written under a hidden name beside its target and moved onto the
// target in one step once it is complete: a write that fails or stops half way
// never leaves a damaged file in the target's place, and never touches a file
// that is already there until the new one is whole.
//
// The hidden name is fixed for a target, ".partial-<name of the target>", and
// the file is held under the writer's lock while it is written: what a killed
// writer left behind is taken over and emptied by the next writer of the same
// target, and a second writer of the same target at the same time is refused
// instead of racing the first to the rename. The target itself is held under
// the writer's lock as well, from the start when it exists: a file that
// another writer is changing is never replaced.
#pragma once

#include "datafile/file_lock.h"

#include <filesystem>
#include <string>

class PendingFile {
public:
  // Creates (or takes over) the hidden file in the folder of the target,
  // empty, with the permissions of a new file; symbolic links of the target
  // are followed, so that the file they point to is the one replaced. It
  // keeps the target's extension, so that the kyt library compresses it the
  // same way. On failure error() gives the system's error number
  // (EWOULDBLOCK: another writer of the target or of its hidden file is at
  // work) and path() is empty.
  explicit PendingFile(const std::string &target);
  // Removes the hidden file unless it was committed.
  ~PendingFile();
  PendingFile(const PendingFile &) = delete;
  PendingFile &operator=(const PendingFile &) = delete;

  int error() const { return error_; }
  const std::string &path() const { return path_; }
  // The file that commit() replaces: the target with its links followed.
  const std::string &target() const { return target_; }
  // The open hidden file, -1 without one; it is closed by commit() or
  // discard().
  int fd() const { return fd_; }

  // Makes the file durable and moves it onto the target in one step; a
  // replaced file passes its owner and permissions on where that is allowed.
  // Without `replace` an existing target stays as it is and the result is
  // EEXIST; a target that is no regular file is never replaced (EEXIST),
  // nor one that another writer holds (EWOULDBLOCK). Returns 0 or the
  // system's error number; the hidden file stays until the destructor or
  // discard() when the move fails.
  int commit(bool replace);
  // Removes the hidden file now.
  void discard();

private:
  std::string target_;
  std::string path_;
  int fd_ = -1;
  int target_fd_ = -1; // the target under the writer's lock
  int error_ = 0;
  FileLockHold lock_;

  void close_file();
  // Takes the writer's lock of an existing target (0 when there is none).
  int lock_target();
};

// The file a name stands for: symbolic links are followed to the name they
// end at, which need not exist yet; a relative link counts from its own
// folder. Empty when the links go round in circles.
std::filesystem::path link_target(const std::string &name);
// Makes a rename in the folder of `target` durable; a folder that cannot be
// synchronised is no failure of the file.
void sync_folder(const std::filesystem::path &target);
