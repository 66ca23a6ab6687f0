/*
 * Creates a uniquely named file beside a target, then moves it onto the target by rename, or by
 * hard link where no-replace rename is unsupported. path_ stays set only while that file exists,
 * so after a successful commit or a discard the destructor removes nothing.
 */
#include "pending_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

PendingFile::PendingFile(const std::string &target) : target_(target) {
  const std::filesystem::path t(target);
  std::string suffix = "-";
  suffix += t.filename().string();
  // For "/d/a.kyt" this gives "/d/.XXXXXX-a.kyt"; the suffix length, 6, keeps "-a.kyt" out of the
  // randomised part.
  std::string templ = (t.parent_path() / (".XXXXXX" + suffix)).string();
  const int fd = ::mkstemps(templ.data(), static_cast<int>(suffix.size()));
  if (fd < 0) {
    error_ = errno;
    return;
  }
  // mkstemps makes the file private; give it the permissions of a new file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const bool ok = ::fchmod(fd, 0666 & ~mask) == 0;
  error_ = ok ? 0 : errno;
  ::close(fd);
  if (ok)
    path_ = templ;
  else
    ::unlink(templ.c_str());
}

PendingFile::~PendingFile() {
  discard();
}

int PendingFile::commit(bool replace) {
  if (path_.empty()) return error_ ? error_ : ENOENT;
  int rc = 0;
  if (replace) {
    rc = std::rename(path_.c_str(), target_.c_str());
  } else {
    rc = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without that rename: a hard link also refuses to
      // replace anything.
      rc = ::link(path_.c_str(), target_.c_str());
      if (rc == 0) ::unlink(path_.c_str());
    }
  }
  if (rc != 0) return errno;
  path_.clear();
  return 0;
}

void PendingFile::discard() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}
