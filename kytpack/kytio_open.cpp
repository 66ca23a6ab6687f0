// The life of a stream: opening in one of six modes, reading the general block
// and locating every block of a file, the one active block per file, and
// closing with compression of the whole file when its name asks for it.
#include "kytio_open.h"

#include "bslio.h"
#include "cmpr.h"
#include "file_lock.h"
#include "filename.h"
#include "kytio_convert.h"
#include "kytio_format.h"
#include "numio.h"
#include "pending_file.h"
#include "raster.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>

namespace {

// Decompressed files up to this size are read from memory, larger ones
// from a temporary file.
std::size_t inflate_memory_limit = std::size_t{64} << 20;
// The buffer of a kyt stream: a header of a few blocks is read with one call
// into the system, where reading it byte by byte would take one per block.
constexpr std::size_t kStreamBufferSize = 65536;

constexpr const char *kSequenceNumber = "SequenceNumber";
constexpr const char *kImageError = "Image.Error";
constexpr const char *kErrorReadingHeaderValues = "Error reading header values";
constexpr const char *kHeaderEndNotFound = "Header end marker not found";
constexpr const char *kRequires = "ERROR: The key \"%s\" requires the key \"%s\"\n";

// Block addresses ------------------------------------------------------------

// Chain key and block key of an address; false when the chain key cannot be
// formed.
bool block_keys(DFile &file, long number, int chain, std::string &chainkey, std::string &blockkey) {
  chainkey = chain_key(file, chain);
  if (chainkey.empty()) return false;
  blockkey = chain == 0 ? std::string(KytGeneralBlockKey) : std::to_string(number);
  return true;
}

DBlock *find_block(DFile &file, long number, int chain, int *perrval) {
  std::string chainkey, blockkey;
  if (!block_keys(file, number, chain, chainkey, blockkey)) {
    *perrval = MissingKeyDefinition;
    return nullptr;
  }
  DChain *c = search_data_chain(file, chainkey.c_str());
  DBlock *b = c ? search_data_block(*c, blockkey.c_str()) : nullptr;
  if (!b) *perrval = CouldNotFindHeader;
  return b;
}

// Loads the keys of a block from disk.
bool get_data_header(DFile &file, DBlock &block) {
  std::FILE *in = file.Channel.get();
  if (!in || std::fseek(in, block.TextPos, SEEK_SET) != 0) {
    print_system_error("get_data_header->fseek");
    return false;
  }
  if (check_start(in) != 1) {
    print_system_error("get_data_header->check_start");
    return false;
  }
  free_symbol_list(block);
  if (!get_symbol_list(in, block, false, block.TextPos + static_cast<long>(block.TextLen))) {
    print_system_error("get_data_header->get_symbol_list");
    return false;
  }
  block.Flags.DiskBlockUsed = 1;
  block.Flags.DiskBlockFixed = 1;
  block.Flags.HeaderExternal = 0;
  block.Flags.HeaderChanged = 0;
  return true;
}

// Makes `block` the active block, writing the previous one first.
bool make_active(DFile &file, DBlock &block, int *perrval) {
  if (file.ActiveBlock == &block) return true;
  if (file.ActiveBlock && !disk_write_block(file, *file.ActiveBlock, perrval)) return false;
  file.ActiveBlock = &block;
  return true;
}

// Locating ----------------------------------------------------------------------

enum LocateResult {
  Located = 0,
  EndOfFile = 1,
  Unreadable = 2,
  // The file ends inside the block: its header has no end marker, or its
  // binary section goes past the end. What a writer stopped half way leaves.
  Torn = 3,
  Duplicated = -2,
  NoId = -3,
  LocateFailed = -1
};

bool value_of(DBlock &scratch, const char *key, std::string &value) {
  SElement *s = search_string(scratch, key);
  if (!s) return false;
  value = s->String;
  return true;
}

// A non-negative byte count from a header value: plain decimal digits (of any
// size that fits), or an integer expression.
bool read_size(const std::string &text, unsigned long &size) {
  const std::size_t b = text.find_first_not_of(' ');
  const std::size_t e = text.find_last_not_of(' ');
  if (b != std::string::npos && text.find_first_not_of("0123456789", b) > e) {
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str() + b, nullptr, 10);
    if (errno == ERANGE || v > static_cast<unsigned long long>(LONG_MAX)) return false;
    size = static_cast<unsigned long>(v);
    return true;
  }
  int err = NumSuccess;
  const long v = num_str2long(text.c_str(), nullptr, &err);
  if (err != NumSuccess || v < 0) return false;
  size = static_cast<unsigned long>(v);
  return true;
}

// Binary size of a version-1 block from its dimensions and data type.
bool size_from_dimensions(DBlock &scratch, unsigned long &size) {
  std::string text;
  unsigned long count = 0;
  for (int n = 1; n <= KytMaxDimensions; ++n) {
    if (!value_of(scratch, ("Dim_" + std::to_string(n)).c_str(), text)) break;
    unsigned long dim = 0;
    if (!read_size(text, dim)) return false;
    if (n == 1)
      count = dim;
    else if (dim != 0 && count > std::numeric_limits<unsigned long>::max() / dim)
      return false;
    else
      count *= dim;
  }
  int type = FloatValue;
  if (value_of(scratch, "DataType", text)) type = kyt_string2datatype(text.c_str());
  const unsigned long item = kyt_data_sizeof(type);
  if (item && count > std::numeric_limits<unsigned long>::max() / item) return false;
  size = count * item;
  return true;
}

// The directory of a file name, with its trailing "/", or "" for none.
std::string directory_of(const std::string &name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// A header that ends off the block boundary: a warning for a binary section
// there, after which the file is read with boundary 1.
void check_alignment(DFile &file, long end, bool has_data, bool general) {
  if (file.BlockBoundary > 1 && static_cast<unsigned long>(end) % file.BlockBoundary != 0) {
    if (has_data) {
      std::fprintf(stderr, "WARNING: The binary section of this block starts at position %lu.\n",
                   static_cast<unsigned long>(end));
      std::fprintf(stderr,
                   general ? "         This is not a multiple of the block boundary %lu.\n"
                           : "         This is not a multiple of the block boundary %lu\n",
                   file.BlockBoundary);
    }
    std::fprintf(stderr, "\nINFO: Reading the file %s with block boundary 1.\n\n",
                 file.Name.c_str());
    file.BlockBoundary = 1;
    file.Flags.Misaligned = 1;
  }
}

// Where the header of the block at `start` ends, checked against the block
// boundary; -1 when there is no end marker.
long header_end(DFile &file, long start, bool has_data, bool general) {
  const long end = find_header_end(file.Channel.get(), start, file.BlockBoundary);
  if (end >= 0) check_alignment(file, end, has_data, general);
  return end;
}

// Whether the "{" just read ends its line, as it does in every header a
// writer begins: only then is a header without end marker one cut short.
bool opens_header(std::FILE *in) {
  int c = std::getc(in);
  if (c == '\r') c = std::getc(in);
  return c == '\n' || c == EOF;
}

// Reads the keys of the header at `start` up to its end marker at `end`
// (all keys, or the format keys first); false when they cannot be read.
bool read_header_keys(std::FILE *in, long start, long end, DBlock &into, bool format_keys_only) {
  return std::fseek(in, start, SEEK_SET) == 0 && check_start(in) == 1 &&
         get_symbol_list(in, into, format_keys_only, end);
}

// The external binary file of a block: false when the position is missing.
bool external_binary(DFile &file, DBlock &scratch, DBlock &block) {
  std::string name;
  if (!value_of(scratch, KeyBinaryFileName, name)) return true;
  std::string text;
  unsigned long pos = 0;
  if (!value_of(scratch, KeyBinaryFilePosition, text) || !read_size(text, pos) ||
      pos > static_cast<unsigned long>(LONG_MAX)) {
    std::fprintf(stderr, kRequires, KeyBinaryFileName, KeyBinaryFilePosition);
    return false;
  }
  unsigned long size = 0;
  if (value_of(scratch, KeyBinaryFileSize, text) && !read_size(text, size)) return false;
  block.BinaryFileName = directory_of(file.Name) + name;
  block.BinaryFilePos = static_cast<long>(pos);
  block.BinaryFileLen = size;
  return true;
}

// Identification of a block by its keys: the key used, block key and chain
// key; false with the message when none is there or it cannot be read.
LocateResult identify(DFile &file, DBlock &scratch, std::string &method, std::string &blockkey,
                      std::string &chainkey) {
  std::string value;
  if (value_of(scratch, KeyDataBlockID, value)) {
    method = KeyDataBlockID;
    split_block_id(value.c_str(), blockkey, chainkey);
    if (blockkey.empty()) {
      print_file_warning(file, "Error reading block id");
      return Unreadable;
    }
    if (chainkey.empty()) {
      print_file_warning(file, "Error reading block id.");
      return Unreadable;
    }
    return Located;
  }
  const bool v1 = file.Version.Major < 2;
  if (v1 && value_of(scratch, KeyImage, value)) {
    method = KeyImage;
    blockkey = value;
    chainkey = KytImageChainKey;
  } else if (v1 && value_of(scratch, kImageError, value)) {
    method = kImageError;
    blockkey = value;
    chainkey = kImageError;
  } else if (v1 && value_of(scratch, KeyHeaderID, value)) {
    method = KeyHeaderID;
    const std::size_t colon = value.find(':');
    unsigned long n = 0;
    if (colon == std::string::npos ||
        !read_size(value.substr(colon + 1, value.find(':', colon + 1) - colon - 1), n)) {
      print_file_warning(file, "Error reading V1.xx header id");
      return Unreadable;
    }
    blockkey = std::to_string(n);
    chainkey = KytImageChainKey;
  } else {
    std::fprintf(stderr, "WARNING: Missing block id\n");
    return NoId;
  }
  if (blockkey.empty()) {
    print_file_warning(file, "Error reading block id");
    return Unreadable;
  }
  return Located;
}

// Locates the block that starts at *pos and moves *pos to the next one. The
// file is `size` bytes long.
LocateResult locate_block(DFile &file, long *pos, const char *sequencing, long size) {
  std::FILE *in = file.Channel.get();
  if (std::fseek(in, *pos, SEEK_SET) != 0) {
    print_file_warning(file, "Cannot find start of next block");
    return Unreadable;
  }
  const int start = check_start(in);
  if (start == 0) return EndOfFile;
  if (start < 0) {
    print_file_warning(file, "Expecting EOF or header start");
    return Unreadable;
  }
  // The end marker first, so that the keys are read up to it and never into
  // the next header.
  const bool header_line = opens_header(in);
  const long end = find_header_end(in, *pos, file.BlockBoundary);
  if (end < 0) {
    if (header_line) return Torn;
    print_file_warning(file, kHeaderEndNotFound);
    return Unreadable;
  }
  const bool v1 = file.Version.Major < 2;
  DBlock scratch;
  if (!read_header_keys(in, *pos, end, scratch, !v1)) {
    print_file_warning(file, v1 ? "Error reading header values V1.xx" : kErrorReadingHeaderValues);
    return Unreadable;
  }

  unsigned long binlen = 0;
  std::string text;
  bool sized = false;
  if (value_of(scratch, KeyBinarySize, text) || value_of(scratch, KeySize, text)) {
    sized = read_size(text, binlen);
  } else {
    sized = size_from_dimensions(scratch, binlen);
  }
  if (!sized) {
    print_file_warning(file, v1 ? "Error reading header values V1.xx" : kErrorReadingHeaderValues);
    return Unreadable;
  }
  DBlock located;
  if (!external_binary(file, scratch, located)) {
    print_file_warning(file, "Missing binary file position");
    return Unreadable;
  }
  if (located.BinaryFileName.empty() && binlen > static_cast<unsigned long>(size - end))
    return Torn;
  check_alignment(file, end, binlen > 0, false);

  std::string method, blockkey, chainkey;
  if (strncasecmp(sequencing, kSequenceNumber, std::strlen(kSequenceNumber)) == 0) {
    method = kSequenceNumber;
    blockkey = std::to_string(file.NextSequenceNumber);
    chainkey = KytImageChainKey;
  } else {
    const LocateResult r = identify(file, scratch, method, blockkey, chainkey);
    if (r != Located) return r;
  }
  file.SequencingMode = method;

  DChain *chain = search_data_chain(file, chainkey.c_str());
  if (chain && search_data_block(*chain, blockkey.c_str())) {
    if (method == kSequenceNumber) {
      std::fprintf(stderr, "ERROR: Duplicated %s (%s), file is corrupted.\n", method.c_str(),
                   blockkey.c_str());
      return LocateFailed;
    }
    if (method == KeyDataBlockID || method == KeyImage)
      std::fprintf(stderr, "WARNING: Duplicated %s (%s) found\n", method.c_str(), blockkey.c_str());
    else
      std::fprintf(stderr, "WARNING: Duplicated %s (%s)\n", method.c_str(), blockkey.c_str());
    return Duplicated;
  }

  if (binlen > static_cast<unsigned long>(LONG_MAX - end)) {
    print_file_warning(file, "Cannot find start of next block");
    return Unreadable;
  }

  chain = insert_data_chain(file, chainkey.c_str());
  DBlock *block = insert_data_block(*chain, blockkey.c_str());
  block->TextPos = *pos;
  block->TextLen = static_cast<unsigned long>(end - *pos);
  block->BinaryPos = end;
  block->BinaryLen = binlen;
  block->BinaryFileName = located.BinaryFileName;
  block->BinaryFilePos = located.BinaryFilePos;
  block->BinaryFileLen = located.BinaryFileLen;
  block->Flags.DiskBlockUsed = 1;
  block->Flags.DiskBlockFixed = 1;
  block->Flags.HeaderExternal = 1;
  block->SequenceNumber = file.NextSequenceNumber++;
  file.LastBlockInFile = block;
  *pos = end + static_cast<long>(binlen);
  return Located;
}

// Reads the general block at the start of an existing file, or finds that
// the file has none. *pos receives the start of the first data block; a
// first block without end marker is an incomplete block (file.TornTail 0).
bool read_general_block(DFile &file, long *pos) {
  std::FILE *in = file.Channel.get();
  *pos = 0;
  std::rewind(in);
  const int start = check_start(in);
  if (start == 0) return true; // an empty file
  if (start < 0) {
    print_file_error(file, "This file is not a KYT file");
    return false;
  }
  // The boundary is not known before the first header has been read: its keys
  // go up to the first end marker.
  const bool header_line = opens_header(in);
  const long first_end = find_header_end(in, 0, 1);
  if (first_end < 0 && header_line) {
    file.TornTail = 0;
    return true;
  }
  DBlock first;
  if (!read_header_keys(in, 0, first_end, first, false)) {
    print_file_error(file, kErrorReadingHeaderValues);
    return false;
  }
  std::string text;
  DBlock &general = *file.GeneralBlock;
  if (!value_of(first, KeyDataFormatVersion, text)) {
    // No general block on disk: version 2.00 when the first block has a block id.
    const bool v2 = search_symbol(first, KeyDataBlockID) != nullptr;
    file.Version = v2 ? DFVersion{2, 0} : DFVersion{1, 0};
    if (!v2) file.BlockBoundary = 1;
    file.Flags.NoGeneralHeader = 1;
    general.Flags.InternalHeader = 1;
    general.Flags.InternalData = 1;
    return true;
  }
  if (!str2version(text.c_str(), file.Version)) {
    print_file_error(file, kErrorReadingHeaderValues);
    return false;
  }
  if (value_of(first, KeyBlockBoundary, text)) {
    unsigned long boundary = 0;
    if (!read_size(text, boundary) || boundary == 0) {
      print_file_error(file, kErrorReadingHeaderValues);
      return false;
    }
    file.BlockBoundary = boundary;
  }
  unsigned long binlen = 0;
  if (value_of(first, KeyBinarySize, text) && !read_size(text, binlen)) {
    print_file_error(file, kErrorReadingHeaderValues);
    return false;
  }
  if (!external_binary(file, first, general)) {
    // The message names both keys.
    return false;
  }
  const long end = header_end(file, 0, binlen > 0, true);
  if (end < 0) {
    print_file_error(file, kHeaderEndNotFound);
    return false;
  }
  if (binlen > static_cast<unsigned long>(LONG_MAX - end)) {
    print_file_error(file, kErrorReadingHeaderValues);
    return false;
  }
  // The general block read from disk replaces the one made in memory.
  general.Symbols = std::move(first.Symbols);
  general.TextPos = 0;
  general.TextLen = static_cast<unsigned long>(end);
  general.BinaryPos = end;
  general.BinaryLen = binlen;
  general.Flags = DBFlags{};
  general.Flags.DiskBlockUsed = 1;
  general.Flags.DiskBlockFixed = 1;
  general.SequenceNumber = file.NextSequenceNumber++;
  file.LastBlockInFile = &general;
  file.Flags.NoGeneralHeader = 0;
  *pos = end + static_cast<long>(binlen);
  return true;
}

// fopen that refuses a folder: reading one would show an empty data file.
std::FILE *open_file(const char *name, const char *mode) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(name, mode));
  struct stat st {};
  if (f && ::fstat(::fileno(f.get()), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return nullptr;
  }
  return f.release();
}

enum class Writing { existing, anew, at_end };

// Opens a file for writing under the writer's lock: an existing file read and
// written (refused when it is a folder), a new or emptied one, or one that
// every write extends. A file is emptied only once the lock is held, so a
// second writer never destroys what the first one writes. Null with errno,
// or with FileInUse when another writer holds the lock (message printed).
std::FILE *open_for_writing(const char *name, Writing how, int *perrval) {
  int flags = O_RDWR | O_CLOEXEC;
  if (how != Writing::existing) flags |= O_CREAT;
  if (how == Writing::at_end) flags |= O_APPEND;
  const int fd = ::open(name, flags, 0666);
  if (fd < 0) return nullptr;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (take_writer_lock(fd) != 0) {
    ::close(fd);
    std::fprintf(stderr, "ERROR: %s%s\n", name, KytInUseText);
    *perrval = FileInUse;
    return nullptr;
  }
  if (how == Writing::anew && regular && st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return nullptr;
  }
  std::FILE *f = ::fdopen(fd, how == Writing::at_end ? "ab+" : "rb+");
  if (!f) ::close(fd);
  return f;
}

bool file_exists(const char *name) {
  struct stat st {};
  return ::stat(name, &st) == 0;
}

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

// Decompresses a whole compressed file from its start for reading. Null on
// failure: errval is the error value of the decompression, or 0 when no
// stream could be made.
std::FILE *unpack_for_reading(DFile &file, std::FILE *packed, int method, int &errval) {
  errval = 0;
  Unpacked unpacked(method == CMPR_GZIP ? claimed_gzip_size(packed) : 0);
  if (cmpr_inflatefile(unpacked, packed, method, nullptr, &errval) != 0) {
    if (errval == 0) errval = -1;
    return nullptr;
  }
  return unpacked.stream(file);
}

// Opens the stream of an entry by its mode; false with the error value.
bool open_stream(DFile &file, const char *mode, int *perrval) {
  const char *name = file.Name.c_str();
  const bool compressed = cmpr_checkfiletype(name) > 1;
  const std::string m = mode;
  auto refuse_compressed = [&] {
    std::fprintf(stderr, "%s: The file opening mode of %s does not allow compression\n",
                 "ERROR: open_as_kyt_file:", name);
    *perrval = CouldNotOpenFile;
    return false;
  };
  std::FILE *f = nullptr;
  if (m == "new") {
    if (compressed) {
      f = std::tmpfile();
      file.Flags.CompressBeforeClosing = 1;
    } else {
      f = open_for_writing(name, Writing::anew, perrval);
    }
  } else if (m == "old") {
    if (compressed) return refuse_compressed();
    f = open_for_writing(name, Writing::existing, perrval);
    file.Flags.ExistingFile = 1;
  } else if (m == "any") {
    if (compressed) return refuse_compressed();
    file.Flags.ExistingFile = file_exists(name);
    f = open_for_writing(name, file.Flags.ExistingFile ? Writing::existing : Writing::anew,
                         perrval);
  } else if (m == "read") {
    file.Flags.ExistingFile = 1;
    file.Flags.ReadOnlyFile = 1;
    if (compressed) {
      std::unique_ptr<std::FILE, FileCloser> packed(open_file(name, "rb"));
      if (!packed) {
        std::fprintf(stderr, "%s fopen(%s,\"rb\")\n", "ERROR: open_as_kyt_file:", name);
        *perrval = CouldNotOpenFile;
        return false;
      }
      int errval = 0;
      f = unpack_for_reading(file, packed.get(), cmpr_checkfiletype(name), errval);
      if (!f && errval != 0) {
        std::fprintf(stderr, "%s cmpr_inflatefile errval=%d (%s)\n",
                     "ERROR: open_as_kyt_file:", errval, cmpr_errval2string(errval));
        *perrval = CompressionError;
        return false;
      }
    } else {
      f = open_file(name, "rb");
    }
  } else if (m == "append") {
    file.Flags.ExistingFile = file_exists(name);
    file.Flags.AppendOnlyFile = 1;
    file.Flags.NoGeneralHeader = 1;
    if (compressed) {
      // The blocks go to a temporary file whose compressed form is appended
      // to the named file as a new stream at closing.
      f = std::tmpfile();
      file.Flags.CompressBeforeClosing = 1;
    } else {
      f = open_for_writing(name, Writing::at_end, perrval);
    }
  } else if (m == "temp") {
    file.Flags.TemporaryFile = 1;
    return true;
  } else {
    *perrval = CouldNotOpenFile;
    return false;
  }
  if (!f) {
    if (*perrval == RoutineSucceeded) *perrval = CouldNotOpenFile;
    return false;
  }
  file.Channel.reset(f);
  if (f) std::rewind(f);
  file.Buffer.reset(new (std::nothrow) char[kStreamBufferSize]);
  if (!file.Buffer) {
    *perrval = CouldNotMallocMemory;
    return false;
  }
  if (std::setvbuf(f, file.Buffer.get(), _IOFBF, kStreamBufferSize) != 0) {
    *perrval = CouldNotSetBuffer;
    return false;
  }
  return true;
}

// Says once in a process that a file ends in an incomplete block: a program
// opens its files more than once.
void warn_torn_tail(const DFile &file, long size) {
  static std::set<std::string> told;
  const std::string what =
      file.Name + "@" + std::to_string(file.TornTail) + "-" + std::to_string(size);
  if (!told.insert(what).second) return;
  std::fprintf(stderr,
               "WARNING: %s ends in an incomplete block (bytes %ld to %ld), which is ignored\n",
               file.Name.c_str(), file.TornTail, size);
}

// The length of the file a stream reads, found once when it is opened; -1
// when it cannot be told. A file on disk is asked without moving the stream,
// which would drop what its buffer holds.
long file_size(std::FILE *f) {
  struct stat st {};
  const int fd = ::fileno(f);
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return static_cast<long>(st.st_size);
  if (std::fseek(f, 0, SEEK_END) != 0) return -1;
  const long size = std::ftell(f);
  std::rewind(f);
  return size;
}

// Opens a kyt file with the given block identification. Returns the stream,
// -1 on failure, or -2 when block ids are duplicated or missing.
int open_as_kyt_file(const char *fname, const char *mode, const char *sequencing, int *perrval) {
  const int stream = new_file_entry(fname, perrval);
  if (stream < 0) return -1;
  DFile &file = file_table()[stream];
  auto fail = [&](int err, int result = -1) {
    *perrval = err;
    free_data_file(file);
    return result;
  };
  if (!open_stream(file, mode, perrval)) return fail(*perrval);
  DBlock *general = file.GeneralBlock;
  if (file.Flags.NoGeneralHeader || file.Flags.TemporaryFile) {
    general->Flags.InternalHeader = 1;
    general->Flags.InternalData = 1;
  }
  if (!file.Flags.ExistingFile || file.Flags.AppendOnlyFile) {
    general->Flags.HeaderChanged = 1;
    return stream;
  }

  long pos = 0;
  if (!read_general_block(file, &pos)) return fail(ErrorReadingGeneralBlock);
  const long size = file_size(file.Channel.get());
  for (;;) {
    if (file.TornTail >= 0) break;
    const LocateResult r = locate_block(file, &pos, sequencing, size);
    if (r == Located) continue;
    if (r == Torn) file.TornTail = pos;
    if (r == Unreadable) file.Flags.UnreadTail = 1;
    if (r == EndOfFile || r == Unreadable || r == Torn) break;
    if (r == Duplicated) return fail(BlockIdDuplication, -2);
    if (r == NoId) return fail(NoDataBlocksFound, -2);
    return fail(ErrorLocatingBlocks);
  }
  if (file.TornTail >= 0) warn_torn_tail(file, size);
  if (std::strcmp(mode, "old") == 0 && !file.LastBlockInFile) return fail(CouldNotFindHeader);
  return stream;
}

// Whether the first bytes of a file, after at most one CR and one LF, are
// "{" or nothing: a kyt file. -1 when the file cannot be opened.
int looks_like_kyt(const char *fname) {
  std::unique_ptr<std::FILE, FileCloser> f(open_file(fname, "rb"));
  if (!f) return -1;
  return check_start(f.get()) >= 0 ? 1 : 0;
}

// A pipe, socket or character device: what it gives can be read only once,
// and opening a pipe waits for a writer.
bool is_stream_device(const char *fname) {
  struct stat st {};
  return ::stat(fname, &st) == 0 &&
         (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode));
}

bool mode_allowed(const DFile &file, const char *mode) {
  const std::string m = mode ? mode : "";
  if (m == "read") return true;
  if (file.Flags.ReadOnlyFile) return false;
  if (m == "old") return file.Flags.ExistingFile;
  if (m == "new") return !file.Flags.ExistingFile;
  return m == "any" || m == "append";
}

// Cuts the incomplete block at the end off the file; the writer's lock keeps
// every other writer away meanwhile.
bool cut_torn_tail(DFile &file) {
  std::FILE *f = file.Channel.get();
  if (!f || file.Flags.AppendOnlyFile) return false;
  if (std::fflush(f) != 0 || ::ftruncate(::fileno(f), file.TornTail) != 0) {
    print_system_error("open_write_block->ftruncate");
    note_system_error("cutting the incomplete block off the end of", file.Name);
    return false;
  }
  std::fprintf(stderr,
               "WARNING: The incomplete block at the end of %s (from byte %ld) was cut off\n",
               file.Name.c_str(), file.TornTail);
  file.TornTail = -1;
  return true;
}

} // namespace

// ---- internal block access ------------------------------------------------------

std::size_t kyt_set_inflate_memory_limit(std::size_t limit) {
  const std::size_t before = inflate_memory_limit;
  inflate_memory_limit = limit;
  return before;
}

void kyt_set_result(int *pErrorValue, int *pstatus, int error_value) {
  if (pErrorValue) *pErrorValue = error_value;
  if (pstatus) *pstatus = error_value == RoutineSucceeded ? status_success : status_error;
}

int new_file_entry(const char *fname, int *perrval) {
  const int stream = new_stream();
  if (stream < 0) {
    *perrval = NoMoreStreamsAvailable;
    return -1;
  }
  DFile &file = file_table()[stream];
  free_data_file(file);
  file.Used = 1;
  file.Name = fname;
  file.Flags.NoGeneralHeader = kyt_settings().WriteGeneralBlock ? 0 : 1;
  DBlock *general =
      insert_data_block(*insert_data_chain(file, KytGeneralChainKey), KytGeneralBlockKey);
  insert_string(*general, (std::string(KeyDataKey) + "1").c_str(), KytImageChainKey);
  general->Flags.InternalHeader = file.Flags.NoGeneralHeader;
  general->Flags.InternalData = file.Flags.NoGeneralHeader;
  file.GeneralBlock = general;
  file.ActiveBlock = general;
  return stream;
}

DFile *kyt_file(int stream, int *perrval) {
  if (stream < 0 || stream >= KytMaxFiles) {
    *perrval = InvalidStream;
    return nullptr;
  }
  DFile &file = file_table()[stream];
  if (!file.Used) {
    *perrval = NoFileOpen;
    return nullptr;
  }
  return &file;
}

bool activate_for_reading(DFile &file, DBlock &block, int *perrval) {
  if (!make_active(file, block, perrval)) return false;
  if (block.Flags.HeaderExternal && !get_data_header(file, block)) {
    *perrval = ReadDataError;
    return false;
  }
  return true;
}

DBlock *open_read_block(int stream, long number, int chain, int *perrval) {
  DFile *file = kyt_file(stream, perrval);
  if (!file) return nullptr;
  DBlock *block = find_block(*file, number, chain, perrval);
  return block && activate_for_reading(*file, *block, perrval) ? block : nullptr;
}

DBlock *open_write_block(int stream, long number, int chain, int *perrval) {
  DFile *file = kyt_file(stream, perrval);
  if (!file) return nullptr;
  if (chain == 0 && file->ActiveBlock != file->GeneralBlock) {
    *perrval = GeneralBlockNotFirst;
    return nullptr;
  }
  if (file->Flags.ReadOnlyFile) {
    *perrval = FileIsNotWritable;
    return nullptr;
  }
  // The library writes no version-1 headers, and a header of the newer
  // version in such a file would change how the whole file is read; nor
  // headers into a file whose headers do not end on its block boundary.
  if (file->Version.Major < 2 || file->Flags.Misaligned) {
    *perrval = FileIsNotWritable;
    return nullptr;
  }
  std::string chainkey, blockkey;
  if (!block_keys(*file, number, chain, chainkey, blockkey)) {
    *perrval = MissingKeyDefinition;
    return nullptr;
  }
  // The block as it is, before anything is made for a refused write.
  DChain *existing_chain = search_data_chain(*file, chainkey.c_str());
  const DBlock *existing =
      existing_chain ? search_data_block(*existing_chain, blockkey.c_str()) : nullptr;
  const bool on_disk = existing && existing->Flags.DiskBlockFixed;
  const bool needs_place = !on_disk && !(existing && existing->Flags.InternalHeader);
  // Every write of an append-only stream goes to the end of the file, so a
  // block already there cannot be rewritten in place.
  if (file->Flags.AppendOnlyFile && on_disk) {
    *perrval = FileIsNotWritable;
    return nullptr;
  }
  // A new block would go where locating stopped, over what could not be read.
  if (file->Flags.UnreadTail && needs_place) {
    *perrval = FileIsNotWritable;
    return nullptr;
  }
  // An incomplete block at the end is no block of the file: the first new
  // block takes its place, and nothing of it may remain behind the new one.
  if (file->TornTail >= 0 && needs_place && !cut_torn_tail(*file)) {
    *perrval = WriteDataError;
    return nullptr;
  }
  DChain *c = insert_data_chain(*file, chainkey.c_str());
  if (!c) {
    *perrval = CouldNotInsertChain;
    return nullptr;
  }
  DBlock *block = insert_data_block(*c, blockkey.c_str());
  if (!block) {
    *perrval = CouldNotInsertBlock;
    return nullptr;
  }
  if (file->Flags.TemporaryFile) {
    block->Flags.InternalHeader = 1;
    block->Flags.InternalData = 1;
  }
  if (!make_active(*file, *block, perrval)) return nullptr;
  if (block->Flags.HeaderExternal && !get_data_header(*file, *block)) {
    *perrval = ReadDataError;
    return nullptr;
  }
  return block;
}

bool disk_write_block(DFile &file, DBlock &block, int *perrval) {
  const bool general = &block == file.GeneralBlock;
  const int method = block.DataCompression;
  if (block.Flags.DataChanged && (method == CMPR_GZIP || method == CMPR_ZLIB) &&
      !block.Flags.InternalData && block.Data && block.DataLen) {
    // Room for a stream a little larger than the data, so that data which do
    // not get smaller can be told from a failure.
    // Left uninitialised: only the part the stream fills is ever touched.
    constexpr std::size_t slack = 1024;
    const std::size_t extra = block.DataLen / 100 + slack;
    const bool fits = block.DataLen <= std::numeric_limits<std::size_t>::max() - extra;
    const std::size_t room = fits ? block.DataLen + extra : 0;
    const std::unique_ptr<unsigned char[]> packed(fits ? new (std::nothrow) unsigned char[room]
                                                       : nullptr);
    if (!packed) {
      std::fprintf(stderr, "%s malloc\n", "ERROR: put_compressed_block");
      *perrval = RoutineFailed;
      return false;
    }
    std::size_t produced = 0;
    int errval = 0;
    if (cmpr_deflate(reinterpret_cast<char *>(packed.get()), room,
                     static_cast<const char *>(block.Data), block.DataLen, method, &produced,
                     &errval) != 0) {
      std::fprintf(stderr, "%s cmpr_deflate (errval=%d)\n", "ERROR: put_compressed_block", errval);
      block.Raw.clear();
      *perrval = errval;
      return false;
    }
    if (produced < block.DataLen) {
      try {
        block.Raw.assign(packed.get(), packed.get() + produced);
      } catch (...) {
        std::fprintf(stderr, "%s malloc\n", "ERROR: put_compressed_block");
        *perrval = RoutineFailed;
        return false;
      }
    } else {
      // Data that do not get smaller are stored as they are, and say so.
      block.Raw.clear();
      block.DataCompression = CMPR_NONE;
      if (!insert_string(block, "Compression", kyt_compression2string(CMPR_NONE))) {
        *perrval = CouldNotWriteBinary;
        return false;
      }
    }
  }
  if (!file.Flags.TemporaryFile && !put_data_block(file, block)) {
    block.Raw.clear();
    *perrval = WriteDataError;
    return false;
  }
  block.Raw.clear();
  block.Raw.shrink_to_fit();
  // What is on disk can be read again; a block never written keeps its keys.
  const bool on_disk = block.Flags.DiskBlockUsed;
  if (!general && !block.Flags.InternalHeader && on_disk) {
    free_symbol_list(block);
    block.Flags.HeaderExternal = 1;
  }
  if (!general && !block.Flags.InternalData && on_disk) {
    block.DataStore.clear();
    block.DataStore.shrink_to_fit();
    block.Data = nullptr;
    block.DataBufferLen = 0;
    block.DataLen = 0;
    block.DataByteOrder = block.DataRasterConfiguration = block.DataCompression = 0;
    block.DataType = 0;
    block.DataValueOffset = 0;
    block.DataDimStore.clear();
    block.DataDim = nullptr;
    block.Flags.ExternalDataAlloc = 0;
    block.Flags.ExternalDimAlloc = 0;
    block.Flags.DataExternal = 1;
  }
  return true;
}

// ---- public operations ------------------------------------------------------------

int kyt_open_data_file(const char *fname, const char *mode, int *pErrorValue, int *pstatus) {
  return kyt_guarded(pErrorValue, pstatus, -1, [&]() -> int {
    int err = RoutineSucceeded;
    if (!fname || !mode) {
      kyt_set_result(pErrorValue, pstatus, CouldNotOpenFile);
      return -1;
    }
    const std::string m = mode;
    const bool reads = m == "old" || m == "read" || m == "any";
    if (reads && cmpr_checkfiletype(fname) <= 1 && is_stream_device(fname)) {
      // Finding the blocks reads the file more than once.
      std::fprintf(stderr,
                   "ERROR: %s is a pipe or device, which cannot be read as a data file: "
                   "copy it to a file first\n",
                   fname);
      kyt_set_result(pErrorValue, pstatus, CouldNotOpenFile);
      return -1;
    }
    if ((m == "old" || m == "read") && cmpr_checkfiletype(fname) <= 1) {
      const int kyt = looks_like_kyt(fname);
      if (kyt < 0) {
        kyt_set_result(pErrorValue, pstatus, CouldNotOpenFile);
        return -1;
      }
      if (kyt == 0) return open_as_bsl_file(fname, mode, pErrorValue, pstatus);
    }
    int stream = open_as_kyt_file(fname, mode, KeyDataBlockID, &err);
    if (stream == -2) {
      std::fprintf(stderr, "WARNING: Using sequence number, block ids and types could be wrong.\n");
      std::fprintf(stderr, "         Error data cannot be distinguished from image data\n");
      err = RoutineSucceeded;
      stream = open_as_kyt_file(fname, mode, kSequenceNumber, &err);
      if (stream < 0 && err == RoutineSucceeded) err = ErrorLocatingBlocks;
      if (stream < 0) stream = -1;
    }
    kyt_set_result(pErrorValue, pstatus, stream >= 0 ? RoutineSucceeded : err);
    return stream;
  });
}

int kyt_search_stream(const char *fname, const char *mode, int *pErrorValue, int *pstatus) {
  return kyt_guarded(pErrorValue, pstatus, -1, [&]() -> int {
    DFile *table = file_table();
    for (int i = 0; i < KytMaxFiles; ++i) {
      if (!table[i].Used || !fname || table[i].Name != fname) continue;
      kyt_set_result(pErrorValue, pstatus,
                     mode_allowed(table[i], mode) ? RoutineSucceeded : IncompatibleOpeningModes);
      return i;
    }
    kyt_set_result(pErrorValue, pstatus, RoutineSucceeded);
    return -1;
  });
}

namespace {

// Closing a stream whose file is compressed as a whole ------------------------

using OutFile = std::unique_ptr<std::FILE, FileCloser>;

// How compressing a stream into its named file ended.
enum class Packing { done, not_opened, not_compressed, not_closed, in_use };

// Compresses `in` into the file `path` opened with `mode`, in place. When
// anything fails, a regular file is cut back to the size it had and a file
// that was not there is removed, so an appended stream arrives whole or not
// at all.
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

// Compresses `in` into a new file beside the one named and renames it over
// that one only when it is complete and on disk, so a failure leaves the
// named file as it was and no other file behind. The new file has the
// permissions of the one it replaces, or those a new file gets.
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

void close_data_file(int stream, int *pErrorValue, int *pstatus) {
  kyt_set_result(pErrorValue, pstatus, RoutineSucceeded);
  if (stream < 0 || stream >= KytMaxFiles || !file_table()[stream].Used) return;
  DFile &file = file_table()[stream];
  int err = RoutineSucceeded;
  if (file.ActiveBlock && !disk_write_block(file, *file.ActiveBlock, &err)) {
    kyt_set_result(pErrorValue, pstatus, err);
    return;
  }
  file.ActiveBlock = nullptr;
  if (file.Flags.CompressBeforeClosing) {
    const char *prefix = "ERROR: kyt_close_data_file";
    const int method = cmpr_checkfiletype(file.Name.c_str());
    if (method <= 1) {
      std::fprintf(stderr, "%s >>%s<< is not the name of a compressed file\n", prefix,
                   file.Name.c_str());
      kyt_set_result(pErrorValue, pstatus, CompressionError);
      return;
    }
    if (file.Flags.ReadOnlyFile) {
      std::fprintf(stderr, "%s File is read-only %s\n", prefix, file.Name.c_str());
      kyt_set_result(pErrorValue, pstatus, FileIsNotWritable);
      return;
    }
    // On any failure the named file stays as it was, and so does the stream.
    int errval = 0;
    std::FILE *in = file.Channel.get();
    std::rewind(in);
    const Packing packing =
        file.Flags.AppendOnlyFile
            ? pack_in_place(in, link_target(file.Name).string(), "ab", method, errval)
            : pack_replacing(in, file.Name, method, errval);
    switch (packing) {
    case Packing::done:
      break;
    case Packing::not_opened:
      note_system_error("creating", file.Name);
      std::fprintf(stderr, "%s fopen(%s,\"wb+\")\n", prefix, file.Name.c_str());
      kyt_set_result(pErrorValue, pstatus, CouldNotOpenFile);
      return;
    case Packing::not_compressed:
      note_system_error("writing the compressed file", file.Name);
      std::fprintf(stderr, "%s cmpr_deflatefile errval=%d (%s)\n", prefix, errval,
                   cmpr_errval2string(errval));
      kyt_set_result(pErrorValue, pstatus, CompressionError);
      return;
    case Packing::not_closed:
      note_system_error("closing", file.Name);
      kyt_set_result(pErrorValue, pstatus, CouldNotCloseFile);
      return;
    case Packing::in_use:
      std::fprintf(stderr, "ERROR: %s%s\n", file.Name.c_str(), KytInUseText);
      kyt_set_result(pErrorValue, pstatus, FileInUse);
      return;
    }
  }
  std::FILE *channel = file.Channel.release();
  const bool closed = !channel || std::fclose(channel) == 0;
  if (!closed) note_system_error("closing", file.Name);
  free_data_file(file);
  if (!closed) kyt_set_result(pErrorValue, pstatus, CouldNotCloseFile);
}

} // namespace

void kyt_close_data_file(int stream, int *pErrorValue, int *pstatus) {
  kyt_guarded(pErrorValue, pstatus, 0, [&] {
    close_data_file(stream, pErrorValue, pstatus);
    return 0;
  });
}

void kyt_release_data_file(int stream, int *pErrorValue, int *pstatus) {
  if (stream >= 0 && stream < KytMaxFiles) free_data_file(file_table()[stream]);
  kyt_set_result(pErrorValue, pstatus, RoutineSucceeded);
}

int kyt_test_header(int stream, long DataNumber, int DataChain, int *pErrorValue, int *pstatus) {
  return kyt_guarded(pErrorValue, pstatus, 0, [&]() -> int {
    int err = RoutineSucceeded;
    DFile *file = kyt_file(stream, &err);
    if (!file) {
      kyt_set_result(pErrorValue, pstatus, err);
      return 0;
    }
    const DBlock *block = find_block(*file, DataNumber, DataChain, &err);
    kyt_set_result(pErrorValue, pstatus, err == MissingKeyDefinition ? err : RoutineSucceeded);
    return block ? 1 : 0;
  });
}

const long *kyt_chain_numbers(int stream, int *pErrorValue, int *pstatus) {
  return kyt_guarded(pErrorValue, pstatus, static_cast<const long *>(nullptr),
                     [&]() -> const long * {
                       int err = RoutineSucceeded;
                       DFile *file = kyt_file(stream, &err);
                       if (!file || !update_file_info(*file)) {
                         kyt_set_result(pErrorValue, pstatus, file ? CouldNotUpdateFileInfo : err);
                         return nullptr;
                       }
                       kyt_set_result(pErrorValue, pstatus, RoutineSucceeded);
                       return file->ChainNumbers.data();
                     });
}

const long *kyt_block_numbers(int stream, int DataChain, int *pErrorValue, int *pstatus) {
  return kyt_guarded(pErrorValue, pstatus, static_cast<const long *>(nullptr),
                     [&]() -> const long * {
                       int err = RoutineSucceeded;
                       DFile *file = kyt_file(stream, &err);
                       if (!file) {
                         kyt_set_result(pErrorValue, pstatus, err);
                         return nullptr;
                       }
                       const std::string chainkey = chain_key(*file, DataChain);
                       if (chainkey.empty()) {
                         kyt_set_result(pErrorValue, pstatus, MissingKeyDefinition);
                         return nullptr;
                       }
                       kyt_set_result(pErrorValue, pstatus, RoutineSucceeded);
                       DChain *chain = search_data_chain(*file, chainkey.c_str());
                       if (!chain) return nullptr;
                       if (!update_chain_info(*chain)) {
                         kyt_set_result(pErrorValue, pstatus, CouldNotUpdateChainInfo);
                         return nullptr;
                       }
                       return chain->BlockNumbers.data();
                     });
}

int kyt_search_minmax_number(int stream, int DataChain, long *pMinNumber, long *pMaxNumber,
                             int *pErrorValue, int *pstatus) {
  return kyt_guarded(pErrorValue, pstatus, 0, [&]() -> int {
    int err = RoutineSucceeded;
    DFile *file = kyt_file(stream, &err);
    if (!file) {
      kyt_set_result(pErrorValue, pstatus, err);
      return 0;
    }
    const std::string chainkey = chain_key(*file, DataChain);
    if (chainkey.empty()) {
      kyt_set_result(pErrorValue, pstatus, MissingKeyDefinition);
      return 0;
    }
    DChain *chain = search_data_chain(*file, chainkey.c_str());
    if (!chain) {
      kyt_set_result(pErrorValue, pstatus, CouldNotFindHeader);
      return 0;
    }
    if (chain->BlockList.empty()) {
      kyt_set_result(pErrorValue, pstatus, NoDataBlocksFound);
      return 0;
    }
    int e1 = NumSuccess, e2 = NumSuccess;
    const long lo = num_str2long(chain->BlockList.front().BlockKey.c_str(), nullptr, &e1);
    const long hi = num_str2long(chain->BlockList.back().BlockKey.c_str(), nullptr, &e2);
    if (e1 != NumSuccess || e2 != NumSuccess) {
      kyt_set_result(pErrorValue, pstatus, CouldNotUpdateChainInfo);
      return 0;
    }
    if (pMinNumber) *pMinNumber = lo;
    if (pMaxNumber) *pMaxNumber = hi;
    kyt_set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
  });
}

void kyt_free_all() {
  kyt_clear_system_error();
  kyt_free_all_history();
  kyt_free_all_header_lists();
  kyt_free_data_file();
  bsl_free_all();
}

void kytio_debug(int flag) {
  kyt_settings().Debug = flag;
  cmpr_debug(flag);
  raster_debug(flag);
  numio_debug(flag);
}
