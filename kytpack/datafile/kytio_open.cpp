// The life of a stream: opening a file in one of six modes into its file
// table entry, the one active block per file and its writes to disk, the
// chain and block queries, and closing.
#include "kytio_open.h"

#include "datafile/bslio.h"
#include "datafile/cmpr.h"
#include "datafile/file_lock.h"
#include "datafile/kytio_convert.h"
#include "datafile/pending_file.h"
#include "expr/numio.h"
#include "geometry/raster.h"
#include "kytio_format.h"
#include "kytio_locate.h"
#include "kytio_pack.h"
#include "text/diag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <tuple>

namespace {

// The buffer of a kyt stream: a header of a few blocks is read with one call
// into the system, where reading it byte by byte would take one per block.
constexpr std::size_t kStreamBufferSize = 65536;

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
    diag_printf(DiagSeverity::Error, "ERROR: %s%s\n", name, KytInUseText);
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

// Opens the stream of an entry by its mode; false with the error value.
bool open_stream(DFile &file, const char *mode, int *perrval) {
  const char *name = file.Name.c_str();
  const bool compressed = cmpr_checkfiletype(name) > 1;
  const std::string m = mode;
  auto refuse_compressed = [&] {
    diag_printf(DiagSeverity::Error, "%s: The file opening mode of %s does not allow compression\n",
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
        diag_printf(DiagSeverity::Error, "%s fopen(%s,\"rb\")\n", "ERROR: open_as_kyt_file:", name);
        *perrval = CouldNotOpenFile;
        return false;
      }
      int errval = 0;
      f = unpack_for_reading(file, packed.get(), cmpr_checkfiletype(name), errval);
      if (!f && errval != 0) {
        diag_printf(DiagSeverity::Error, "%s cmpr_inflatefile errval=%d (%s)\n",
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
  diag_printf(DiagSeverity::Warning,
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
  diag_printf(DiagSeverity::Warning,
              "WARNING: The incomplete block at the end of %s (from byte %ld) was cut off\n",
              file.Name.c_str(), file.TornTail);
  file.TornTail = -1;
  return true;
}

} // namespace

// ---- internal block access ------------------------------------------------------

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
  // A block that readers could not number would make the whole file
  // unreadable: it is refused before anything is written.
  if (chain != 0 && !readable_block_number(number)) {
    *perrval = NumberConversionFailed;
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
      diag_printf(DiagSeverity::Error, "%s malloc\n", "ERROR: put_compressed_block");
      *perrval = RoutineFailed;
      return false;
    }
    std::size_t produced = 0;
    int errval = 0;
    if (cmpr_deflate(reinterpret_cast<char *>(packed.get()), room,
                     static_cast<const char *>(block.Data), block.DataLen, method, &produced,
                     &errval) != 0) {
      diag_printf(DiagSeverity::Error, "%s cmpr_deflate (errval=%d)\n",
                  "ERROR: put_compressed_block", errval);
      block.Raw.clear();
      *perrval = errval;
      return false;
    }
    if (produced < block.DataLen) {
      try {
        block.Raw.assign(packed.get(), packed.get() + produced);
      } catch (...) {
        diag_printf(DiagSeverity::Error, "%s malloc\n", "ERROR: put_compressed_block");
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
      diag_printf(DiagSeverity::Error,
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
      diag_write(DiagSeverity::Warning,
                 "WARNING: Using sequence number, block ids and types could be wrong.\n"
                 "         Error data cannot be distinguished from image data\n");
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
      diag_printf(DiagSeverity::Error, "%s >>%s<< is not the name of a compressed file\n", prefix,
                  file.Name.c_str());
      kyt_set_result(pErrorValue, pstatus, CompressionError);
      return;
    }
    if (file.Flags.ReadOnlyFile) {
      diag_printf(DiagSeverity::Error, "%s File is read-only %s\n", prefix, file.Name.c_str());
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
      diag_printf(DiagSeverity::Error, "%s fopen(%s,\"wb+\")\n", prefix, file.Name.c_str());
      kyt_set_result(pErrorValue, pstatus, CouldNotOpenFile);
      return;
    case Packing::not_compressed:
      note_system_error("writing the compressed file", file.Name);
      diag_printf(DiagSeverity::Error, "%s cmpr_deflatefile errval=%d (%s)\n", prefix, errval,
                  cmpr_errval2string(errval));
      kyt_set_result(pErrorValue, pstatus, CompressionError);
      return;
    case Packing::not_closed:
      note_system_error("closing", file.Name);
      kyt_set_result(pErrorValue, pstatus, CouldNotCloseFile);
      return;
    case Packing::in_use:
      diag_printf(DiagSeverity::Error, "ERROR: %s%s\n", file.Name.c_str(), KytInUseText);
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

int kyt_compare_chains(long a, long b) {
  // (group, magnitude, negative) as a tuple: no product can overflow.
  auto rank = [](long c) {
    const unsigned long magnitude =
        c < 0 ? 0UL - static_cast<unsigned long>(c) : static_cast<unsigned long>(c);
    return std::tuple(c == 1 ? 0 : c == -1 ? 1 : 2, magnitude, c < 0);
  };
  const auto ra = rank(a), rb = rank(b);
  return ra < rb ? -1 : rb < ra ? 1 : 0;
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
