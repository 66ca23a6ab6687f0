// Packing and unpacking whole compressed files: decompressing one opened for
// reading, and compressing a closed stream into its named file so that the
// file is replaced, or extended, whole or not at all.
#include "kytio_pack.h"

#include "datafile/cmpr.h"
#include "datafile/file_lock.h"
#include "datafile/pending_file.h"
#include "kytio_open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>

namespace {

// Decompressed files up to this size are read from memory, larger ones
// from a temporary file.
std::size_t inflate_memory_limit = std::size_t{64} << 20;

// The size a gzip file claims to inflate to (that of its last member, modulo
// 2^32), but no more than deflate can make of its size; 0 when unknown. Only
// a hint for how much memory to set aside.
std::size_t claimed_gzip_size(std::FILE *packed) {
  // A deflate stream inflates to at most about 1032 times its size.
  constexpr std::size_t max_ratio = 1100;
  unsigned char tail[4];
  const bool ended = std::fseek(packed, 0, SEEK_END) == 0;
  const long size = ended ? std::ftell(packed) : -1;
  const bool got =
      size >= 4 && std::fseek(packed, -4, SEEK_END) == 0 && std::fread(tail, 1, 4, packed) == 4;
  std::rewind(packed);
  if (!got) return 0;
  const std::size_t claimed =
      static_cast<std::size_t>(tail[0]) | static_cast<std::size_t>(tail[1]) << 8 |
      static_cast<std::size_t>(tail[2]) << 16 | static_cast<std::size_t>(tail[3]) << 24;
  const auto bytes = static_cast<std::size_t>(size);
  return bytes > std::numeric_limits<std::size_t>::max() / max_ratio
             ? claimed
             : std::min(claimed, bytes * max_ratio);
}

// Decompressed contents of a file: in memory up to inflate_memory_limit
// bytes, in a temporary file beyond that or when memory runs short.
class Unpacked : public CmprSink {
public:
  explicit Unpacked(std::size_t hint) : hint_(std::min(hint, inflate_memory_limit)) {}

  bool room(unsigned char *&at, std::size_t &n) override {
    if (!spill_ && used_ == capacity_ && !grow() && !start_spill()) return false;
    if (spill_) {
      at = chunk_.get();
      n = kSpillChunk;
    } else {
      at = memory_.get() + used_;
      n = capacity_ - used_;
    }
    return true;
  }
  bool filled(std::size_t n) override {
    if (!spill_) {
      used_ += n;
      return true;
    }
    return n == 0 || std::fwrite(chunk_.get(), 1, n, spill_.get()) == n;
  }

  // The stream that reads the contents; those in memory go to `file`. Null
  // when no stream could be made.
  std::FILE *stream(DFile &file) {
    if (!spill_ && used_ > 0) {
      if (std::FILE *f = ::fmemopen(memory_.get(), used_, "rb")) {
        file.Contents = std::move(memory_);
        return f;
      }
    }
    if (!spill_ && !start_spill()) return nullptr;
    return spill_.release();
  }

private:
  static constexpr std::size_t kSpillChunk = 262144;
  static constexpr std::size_t kFirstSize = std::size_t{1} << 20;

  // More memory: the hint first, then twice as much, never beyond the limit.
  bool grow() {
    const std::size_t limit = inflate_memory_limit;
    if (capacity_ >= limit) return false;
    std::size_t want = capacity_ == 0          ? std::max(hint_, kFirstSize)
                       : capacity_ > limit / 2 ? limit
                                               : 2 * capacity_;
    want = std::min(want, limit);
    std::unique_ptr<unsigned char[]> larger(new (std::nothrow) unsigned char[want]);
    if (!larger) return false;
    if (used_ > 0) std::memcpy(larger.get(), memory_.get(), used_);
    memory_ = std::move(larger);
    capacity_ = want;
    return true;
  }
  // Moves what is in memory to a temporary file, which takes all from now on.
  bool start_spill() {
    chunk_.reset(new (std::nothrow) unsigned char[kSpillChunk]);
    spill_.reset(std::tmpfile());
    if (!chunk_ || !spill_ ||
        (used_ > 0 && std::fwrite(memory_.get(), 1, used_, spill_.get()) != used_)) {
      spill_.reset();
      return false;
    }
    memory_.reset();
    capacity_ = used_ = 0;
    return true;
  }

  std::size_t hint_;
  std::unique_ptr<unsigned char[]> memory_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::unique_ptr<unsigned char[]> chunk_;
  std::unique_ptr<std::FILE, FileCloser> spill_;
};

using OutFile = std::unique_ptr<std::FILE, FileCloser>;

} // namespace

std::size_t kyt_set_inflate_memory_limit(std::size_t limit) {
  const std::size_t before = inflate_memory_limit;
  inflate_memory_limit = limit;
  return before;
}

std::FILE *unpack_for_reading(DFile &file, std::FILE *packed, int method, int &errval) {
  errval = 0;
  Unpacked unpacked(method == CMPR_GZIP ? claimed_gzip_size(packed) : 0);
  if (cmpr_inflatefile(unpacked, packed, method, nullptr, &errval) != 0) {
    if (errval == 0) errval = -1;
    return nullptr;
  }
  return unpacked.stream(file);
}

Packing pack_in_place(std::FILE *in, const std::string &path, const char *mode, int method,
                      int &errval) {
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  OutFile out(std::fopen(path.c_str(), mode));
  if (!out) return Packing::not_opened;
  // Unbuffered: nothing is held back that could land after the cut.
  std::setvbuf(out.get(), nullptr, _IONBF, 0);
  const int fd = ::fileno(out.get());
  if (take_writer_lock(fd) != 0) return Packing::in_use;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const off_t size = existed ? st.st_size : 0;
  const auto restore = [&] {
    if (!existed) {
      if (::unlink(path.c_str()) != 0) print_system_error("kyt_close_data_file->unlink");
    } else if (regular && ::truncate(path.c_str(), size) != 0) {
      print_system_error("kyt_close_data_file->truncate");
    }
  };
  if (cmpr_deflatefile(out.get(), in, method, nullptr, &errval) != 0 ||
      std::fflush(out.get()) != 0 || (regular && ::fsync(fd) != 0)) {
    restore();
    return Packing::not_compressed;
  }
  if (std::fclose(out.release()) != 0) {
    restore();
    return Packing::not_closed;
  }
  return Packing::done;
}

Packing pack_replacing(std::FILE *in, const std::string &name, int method, int &errval) {
  const std::filesystem::path target = link_target(name);
  if (target.empty()) return Packing::not_opened;
  struct stat st {};
  // A device or pipe has no contents to keep: it is written as it is.
  if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return pack_in_place(in, target.string(), "wb+", method, errval);
  PendingFile packed(target.string());
  if (packed.error() == EWOULDBLOCK) return Packing::in_use;
  const int fd = packed.error() ? -1 : ::dup(packed.fd());
  OutFile out(fd >= 0 ? ::fdopen(fd, "wb") : nullptr);
  if (!out) {
    if (fd >= 0) ::close(fd);
    return Packing::not_opened;
  }
  if (cmpr_deflatefile(out.get(), in, method, nullptr, &errval) != 0 || std::fflush(out.get()) != 0)
    return Packing::not_compressed;
  if (std::fclose(out.release()) != 0) return Packing::not_closed;
  if (packed.commit(true) != 0) return Packing::not_opened;
  return Packing::done;
}
