#include "datafile/pending_file.h"
#include "pending_file_sync.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

int (*pending_file_fsync)(int fd) = ::fsync;

namespace {

constexpr const char *kPrefix = ".partial-";
// Room for the prefix within the longest name a folder entry may have; the
// end of a long name is kept, since it carries the extension.
constexpr std::size_t kMaxBase = 200;

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `path` still names the open file `fd`.
bool still_named(int fd, const std::string &path) {
  struct stat open {
  }, named{};
  return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(open, named);
}

mode_t new_file_mode() {
  // The umask can only be read by setting it; the library runs in one thread.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

} // namespace

fs::path link_target(const std::string &name) {
  fs::path path = name;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    const fs::path to = fs::read_symlink(path, ec);
    if (ec || to.empty()) return {};
    path = to.is_absolute() ? to : path.parent_path() / to;
  }
  return {};
}

void sync_folder(const fs::path &target) {
  const fs::path folder = target.parent_path();
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

PendingFile::PendingFile(const std::string &target) {
  const fs::path t = link_target(target);
  if (t.empty()) {
    error_ = ELOOP;
    return;
  }
  target_ = t.string();
  if ((error_ = lock_target()) != 0) return;
  std::string base = t.filename().string();
  if (base.size() > kMaxBase) base = base.substr(base.size() - kMaxBase);
  const std::string path = (t.parent_path() / (kPrefix + base)).string();
  // A writer that held the name before us may have moved it onto its target
  // while we waited for the lock: then the name is taken anew.
  for (int tries = 0; tries < 8 && fd_ < 0; ++tries) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      error_ = errno;
      close_file();
      return;
    }
    if (const int rc = lock_.acquire(fd)) {
      ::close(fd);
      error_ = rc;
      close_file();
      return;
    }
    if (still_named(fd, path)) {
      fd_ = fd;
    } else {
      lock_.release();
      ::close(fd);
    }
  }
  if (fd_ < 0) {
    error_ = EAGAIN;
    close_file();
    return;
  }
  // What a killed writer left there is dropped.
  if (::ftruncate(fd_, 0) != 0 || ::fchmod(fd_, new_file_mode()) != 0) {
    error_ = errno;
    ::unlink(path.c_str());
    close_file();
    return;
  }
  path_ = path;
}

PendingFile::~PendingFile() {
  discard();
}

void PendingFile::close_file() {
  lock_.release();
  if (fd_ >= 0) ::close(fd_);
  if (target_fd_ >= 0) ::close(target_fd_);
  fd_ = target_fd_ = -1;
}

int PendingFile::lock_target() {
  if (target_fd_ >= 0 && still_named(target_fd_, target_)) return 0;
  // A file put in the target's place since is held anew.
  if (target_fd_ >= 0) ::close(target_fd_);
  target_fd_ = -1;
  const int fd = ::open(target_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0; // nothing there yet to hold
  if (const int rc = take_writer_lock(fd)) {
    ::close(fd);
    return rc;
  }
  target_fd_ = fd;
  return 0;
}

int PendingFile::commit(bool replace) {
  if (path_.empty()) return error_ ? error_ : ENOENT;
  struct stat st {};
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  if (exists && (!replace || !S_ISREG(st.st_mode))) return EEXIST;
  if (exists) {
    // Appended to by another writer right now: not to be replaced under it.
    if (const int rc = lock_target()) return rc;
    // The owner of a replaced file stays where that is allowed; set-id bits
    // go only with the owner.
    mode_t mode = st.st_mode & 07777;
    if (::fchown(fd_, st.st_uid, st.st_gid) != 0) mode &= 0777;
    if (::fchmod(fd_, mode) != 0) return errno;
  }
  if (pending_file_fsync(fd_) != 0) return errno;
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
  sync_folder(target_);
  path_.clear();
  close_file();
  return 0;
}

void PendingFile::discard() {
  // The lock is still held: the name is ours until the file is gone.
  if (!path_.empty() && fd_ >= 0 && still_named(fd_, path_)) ::unlink(path_.c_str());
  path_.clear();
  close_file();
}
