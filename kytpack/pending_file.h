// A new file written under a hidden name beside its target and moved onto the
// target in one step once it is complete: a write that fails or stops half way
// never leaves a damaged file in the target's place, and never touches a file
// that is already there until the new one is whole.
#pragma once

#include <string>

class PendingFile {
public:
  // Creates the hidden file ".<random>-<name of the target>" in the target's
  // folder, with the permissions of a new file. It keeps the target's
  // extension, so that the kyt library compresses it the same way. On failure
  // error() gives the system's error number and path() is empty.
  explicit PendingFile(const std::string &target);
  // Removes the hidden file unless it was committed.
  ~PendingFile();
  PendingFile(const PendingFile &) = delete;
  PendingFile &operator=(const PendingFile &) = delete;

  int error() const { return error_; }
  const std::string &path() const { return path_; }
  const std::string &target() const { return target_; }

  // Moves the file onto the target in one step. Without `replace` an existing
  // target stays as it is and the result is EEXIST. Returns 0 or the
  // system's error number; the hidden file stays until the destructor or
  // discard() when the move fails.
  int commit(bool replace);
  // Removes the hidden file now.
  void discard();

private:
  std::string target_;
  std::string path_;
  int error_ = 0;
};
