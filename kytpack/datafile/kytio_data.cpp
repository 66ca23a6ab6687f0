// Binary data of kyt blocks: writing an array with its description keys,
// loading the stored array of a block (from this file or an external binary
// file, raw or compressed) and delivering it in the caller's machine type, in
// native byte order and the normal raster arrangement.
#include "datafile/kytio_data.h"

#include "datafile/cmpr.h"
#include "expr/numio.h"
#include "geometry/raster.h"
#include "kytio_open.h"
#include "text/diag.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char *kLoad = "ERROR: get_binary_array:";
constexpr const char *kRenorm = "ERROR: renorm_data_array:";
constexpr const char *kDataType = "DataType";
constexpr const char *kByteOrder = "ByteOrder";
constexpr const char *kCompression = "Compression";
constexpr const char *kDataValueOffset = "DataValueOffset";
constexpr const char *kRasterConfiguration = "DataRasterConfiguration";
// A deflate stream inflates to at most about 1032 times its size.
constexpr unsigned long kMaxInflateRatio = 1100;
// The buffer a compressed array is inflated into starts at this many times
// the compressed bytes, but no smaller than kInflateStartMin, and doubles.
constexpr std::size_t kInflateStartRatio = 4;
constexpr std::size_t kInflateStartMin = 65536;
// Error value of the inflater when its buffer cannot grow.
constexpr int kInflateOutOfMemory = -4;

std::string dim_key(long n) {
  return "Dim_" + std::to_string(n);
}

// a * b, or false when it does not fit.
bool checked_mul(std::size_t a, std::size_t b, std::size_t &r) {
  return !__builtin_mul_overflow(a, b, &r);
}

// Bytes of an array of dimensions `dim` and elements of `item` bytes.
bool array_bytes(const long *dim, std::size_t item, std::size_t &bytes) {
  bytes = 0;
  if (!dim || dim[0] <= 0) return true;
  std::size_t count = 1;
  for (long i = 1; i <= dim[0]; ++i) {
    if (dim[i] <= 0) return true;
    if (!checked_mul(count, static_cast<std::size_t>(dim[i]), count)) return false;
  }
  return checked_mul(count, item, bytes);
}

// A dimension array that can be written: at most KytMaxDimensions sizes, none
// negative (a size of 0 gives an empty array).
bool writable_dimensions(const long *dim) {
  if (!dim || dim[0] < 0 || dim[0] > KytMaxDimensions) return false;
  for (long i = 1; i <= dim[0]; ++i)
    if (dim[i] < 0) return false;
  return true;
}

// The description of a block's stored array, from its keys.
struct Description {
  std::vector<long> dim{0};
  int type = FloatValue;
  int order = HighByteFirst;
  int compression = CMPR_NONE;
  long offset = 0;
  long raster = 1;
  bool plain = true; // false: a key taken with its default, as it is no number
};

const char *key_value(DBlock &block, const char *key) {
  SElement *s = search_general(block, key);
  return s ? s->String.c_str() : nullptr;
}

// A long header value; `fallback` when it is missing, or when it is no number
// (then with the warning when `warn`, and `*plain` cleared).
long long_value(DBlock &block, const char *key, long fallback, bool warn, bool *plain = nullptr) {
  const char *text = key_value(block, key);
  if (!text) return fallback;
  int err = NumSuccess;
  const long v = num_str2long(text, nullptr, &err);
  if (err == NumSuccess) return v;
  if (plain) *plain = false;
  if (warn) {
    diag_printf(DiagSeverity::Warning,
                "WARNING: Failed to convert header value %s = %s\n"
                "         Using %s = %ld\n",
                key, text, key, fallback);
  }
  return fallback;
}

// The array description of a block's keys; false for a "Dim_" key that is
// no size. Messages only with `warn`.
bool read_description(DBlock &block, Description &d, bool warn = true) {
  for (long n = 1; n <= KytMaxDimensions; ++n) {
    const std::string key = dim_key(n);
    const char *text = key_value(block, key.c_str());
    if (!text) break;
    int err = NumSuccess;
    const long v = num_str2long(text, nullptr, &err);
    if (err != NumSuccess || v < 0) {
      if (warn)
        diag_printf(DiagSeverity::Error, "ERROR: Failed to read header value %s\n", key.c_str());
      return false;
    }
    d.dim.push_back(v);
  }
  d.dim[0] = static_cast<long>(d.dim.size() - 1);
  d.dim.push_back(0);
  if (const char *t = key_value(block, kDataType)) d.type = kyt_string2datatype(t);
  if (const char *t = key_value(block, kByteOrder)) d.order = kyt_string2byteorder(t);
  if (const char *t = key_value(block, kCompression)) d.compression = kyt_string2compression(t);
  d.offset = long_value(block, kDataValueOffset, 0, warn, &d.plain);
  d.raster = long_value(block, kRasterConfiguration, 1, warn, &d.plain);
  return true;
}

using File = std::unique_ptr<std::FILE, FileCloser>;

// Bytes from `pos` to the end of a stream, or -1.
long bytes_after(std::FILE *f, long pos) {
  const long here = std::ftell(f);
  if (std::fseek(f, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(f);
  if (here >= 0) std::fseek(f, here, SEEK_SET);
  return end < pos ? 0 : end - pos;
}

// Opens an external binary file for reading; only a regular file will do (a
// directory opens, but has no bytes and no meaningful size).
std::FILE *open_binary_file(const std::string &name) {
  File f(std::fopen(name.c_str(), "rb"));
  struct stat st {};
  if (f && (::fstat(::fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode))) f.reset();
  return f.release();
}

// Loads the stored array of a block into the caller's buffer (when given and
// large enough; for a raw read it must be) or into the block's own buffer.
bool get_binary_array(DFile &file, DBlock &block, void *buffer, std::size_t buflen, bool raw) {
  Description d;
  if (!read_description(block, d)) return false;
  std::size_t bytes = 0;
  if (!array_bytes(d.dim.data(), kyt_data_sizeof(d.type), bytes)) {
    diag_printf(DiagSeverity::Error, "%s malloc\n", kLoad);
    return false;
  }
  // Where the bytes are, and how many the file holds there.
  File external;
  std::FILE *in = file.Channel.get();
  long pos = block.BinaryPos;
  unsigned long available = block.BinaryLen;
  if (!block.BinaryFileName.empty()) {
    external.reset(open_binary_file(block.BinaryFileName));
    if (!external && block.BinaryFileName.find('.') == std::string::npos) {
      external.reset(open_binary_file(block.BinaryFileName + "."));
      if (!external) diag_printf(DiagSeverity::Error, "%s fopen 2\n", kLoad);
    } else if (!external) {
      diag_printf(DiagSeverity::Error, "%s fopen\n", kLoad);
    }
    if (!external) return false;
    in = external.get();
    pos = block.BinaryFilePos;
    const long rest = bytes_after(in, pos);
    available = block.BinaryFileLen ? block.BinaryFileLen : static_cast<unsigned long>(rest);
    if (rest >= 0 && available > static_cast<unsigned long>(rest))
      available = static_cast<unsigned long>(rest);
  } else if (in) {
    const long rest = bytes_after(in, pos);
    if (rest >= 0 && available > static_cast<unsigned long>(rest))
      available = static_cast<unsigned long>(rest);
  }
  const bool compressed = d.compression == CMPR_GZIP || d.compression == CMPR_ZLIB;
  // Refuse before allocating what the file cannot hold.
  if (!compressed && bytes > available) {
    diag_printf(DiagSeverity::Error, "%s fread: bytes_read=%lu < bytes_to_read=%lu)\n", kLoad,
                available, static_cast<unsigned long>(bytes));
    return false;
  }
  if (compressed && available < bytes / kMaxInflateRatio) {
    diag_printf(DiagSeverity::Error, "%s read bytes %lu less than array size %lu\n", kLoad,
                available, static_cast<unsigned long>(bytes));
    return false;
  }
  void *dest = nullptr;
  if (buffer && buflen >= bytes) {
    dest = buffer;
  } else if (raw && buffer) {
    diag_printf(DiagSeverity::Error, "%s supplied buffer < %lu bytes\n", kLoad,
                static_cast<unsigned long>(bytes));
    return false;
  }
  // A compressed array that needs a new buffer of the block's own inflates
  // into one that grows with the output: a claimed size costs memory only
  // as far as the stream bears it out.
  const bool needs_store = block.Flags.ExternalDataAlloc || block.DataStore.size() < bytes;
  const bool grow = !dest && compressed && bytes > 0 && needs_store;
  if (!dest && !grow) {
    try {
      if (needs_store) {
        // The block holds no array until the read below succeeds.
        block.Data = nullptr;
        block.Flags.DataExternal = 1;
        block.DataStore.assign(bytes, 0);
        block.Flags.ExternalDataAlloc = 0;
      }
    } catch (...) {
      diag_printf(DiagSeverity::Error, "%s malloc\n", kLoad);
      return false;
    }
    dest = block.DataStore.data();
  }
  if (bytes > 0) {
    if (!in || std::fseek(in, pos, SEEK_SET) != 0) {
      diag_printf(DiagSeverity::Error, "%s fseek\n", kLoad);
      return false;
    }
    std::size_t got = 0;
    if (compressed) {
      int errval = 0;
      int result = 0;
      if (grow) {
        const std::size_t start =
            available > bytes / kInflateStartRatio ? bytes : available * kInflateStartRatio;
        std::vector<unsigned char> grown;
        result = cmpr_frinflate(grown, bytes, std::max(start, kInflateStartMin), in, available,
                                d.compression, &got, &errval);
        if (result == 0 && got == bytes) {
          block.DataStore = std::move(grown);
          block.Flags.ExternalDataAlloc = 0;
          dest = block.DataStore.data();
        }
      } else {
        result = cmpr_frinflate(static_cast<char *>(dest), bytes, in, available, d.compression,
                                &got, &errval);
      }
      if (result != 0) {
        if (grow && errval == kInflateOutOfMemory)
          diag_printf(DiagSeverity::Error, "%s malloc\n", kLoad);
        else
          diag_printf(DiagSeverity::Error, "%s cmpr_frinflate errval=%d\n", kLoad, errval);
        return false;
      }
    } else {
      got = std::fread(dest, 1, bytes, in);
      if (got < bytes) {
        diag_printf(DiagSeverity::Error, "%s fread: bytes_read=%lu < bytes_to_read=%lu)\n", kLoad,
                    static_cast<unsigned long>(got), static_cast<unsigned long>(bytes));
        return false;
      }
    }
    if (got != bytes) {
      diag_printf(DiagSeverity::Error, "%s read bytes %lu less than array size %lu\n", kLoad,
                  static_cast<unsigned long>(got), static_cast<unsigned long>(bytes));
      return false;
    }
  }
  if (external && std::fclose(external.release()) != 0) {
    diag_printf(DiagSeverity::Error, "%s fclose\n", kLoad);
    return false;
  }
  block.Data = dest;
  block.Flags.ExternalDataAlloc = dest == buffer ? 1 : 0;
  block.DataBufferLen = dest == buffer ? buflen : block.DataStore.size();
  block.DataLen = bytes;
  block.DataType = d.type;
  block.DataByteOrder = d.order;
  block.DataRasterConfiguration = static_cast<int>(d.raster);
  block.DataValueOffset = d.offset;
  block.DataCompression = CMPR_NONE;
  block.DataDimStore = std::move(d.dim);
  block.DataDim = block.DataDimStore.data();
  block.Flags.ExternalDimAlloc = 0;
  block.Flags.DataExternal = 0;
  return true;
}

// Converts the loaded array of a block into machine type `mtype` in native
// order and arrangement 1, into the caller's buffer when given; *pout points
// to the result. The block then no longer holds its stored array, except a
// block whose data never goes to disk, which keeps it and delivers a copy.
int renorm_data_array(DBlock &block, int mtype, void *buffer, std::size_t buflen, void **pout) {
  if (block.Flags.DataExternal) return ExternalData;
  if (!block.DataDim || block.DataDim[0] <= 0) return MissingArrayDimensions;
  std::size_t out_bytes = 0;
  const std::size_t item = kyt_data_sizeof(block.DataType);
  if (!array_bytes(block.DataDim, kyt_machine_sizeof(mtype), out_bytes)) return DataBufferTooSmall;
  const std::size_t count = item ? block.DataLen / item : 0;
  const int src_mtype = kyt_datatype2machinetype(block.DataType);
  if (src_mtype == InvalidMType || kyt_machine_sizeof(mtype) == 0) return DataConversionFailed;
  if (buffer && buflen < out_bytes) {
    diag_printf(DiagSeverity::Error, "%s supplied buffer < %lu bytes\n", kRenorm,
                static_cast<unsigned long>(out_bytes));
    return DataBufferTooSmall;
  }
  const bool keep_stored = block.Flags.InternalData;
  if (!buffer && !keep_stored && block.Flags.ExternalDataAlloc && block.DataBufferLen < out_bytes) {
    diag_printf(DiagSeverity::Error, "%s allocated buffer < %lu bytes\n", kRenorm,
                static_cast<unsigned long>(out_bytes));
    return DataBufferTooSmall;
  }
  std::vector<unsigned char> work;
  void *stored = block.Data;
  if (keep_stored) {
    const auto *bytes = static_cast<const unsigned char *>(block.Data);
    work.assign(bytes, bytes + block.DataLen);
    stored = work.data();
  }
  if (count > 0 && block.DataByteOrder != kyt_byteorder()) kyt_bswap(stored, stored, item, count);
  std::vector<unsigned char> arranged;
  const void *src = stored;
  if (count > 0 && block.DataRasterConfiguration != 1) {
    try {
      arranged.resize(block.DataLen);
    } catch (...) {
      diag_printf(DiagSeverity::Error, "%s malloc of %lu bytes failed\n", kRenorm,
                  static_cast<unsigned long>(block.DataLen));
      return CouldNotMallocMemory;
    }
    int err = 0;
    if (raster_normalization(arranged.data(), stored, block.DataDim, block.DataRasterConfiguration,
                             item, &err) != 0)
      return DataConversionFailed;
    src = arranged.data();
  }
  // The destination: the caller's buffer, the block's buffer when large
  // enough (conversion in place runs in the safe direction), or a new one.
  void *dest = buffer;
  std::vector<unsigned char> fresh;
  if (!dest && keep_stored) {
    block.Converted.resize(out_bytes);
    dest = block.Converted.data();
  } else if (!dest) {
    if (block.Flags.ExternalDataAlloc || block.DataStore.size() >= out_bytes) {
      dest = block.Data;
    } else {
      fresh.resize(out_bytes);
      dest = fresh.data();
    }
  }
  if (count > 0 &&
      kyt_machine2machine(dest, mtype, src, block.DataValueOffset, src_mtype, count) != 0)
    return DataConversionFailed;
  *pout = dest;
  if (keep_stored) return RoutineSucceeded;
  if (!fresh.empty()) {
    block.DataStore = std::move(fresh);
    block.Flags.ExternalDataAlloc = 0;
    dest = block.DataStore.data();
  }
  if (dest == buffer) {
    block.Flags.ExternalDataAlloc = 1;
    block.DataBufferLen = buflen;
  } else if (!block.Flags.ExternalDataAlloc) {
    block.DataBufferLen = block.DataStore.size();
  }
  *pout = dest;
  block.Data = dest;
  block.DataLen = out_bytes;
  block.DataValueOffset = 0;
  block.DataType = 0;
  block.DataByteOrder = kyt_byteorder();
  block.DataRasterConfiguration = 1;
  block.Flags.DataExternal = 1; // no longer the stored array
  return RoutineSucceeded;
}

// Lets go of a caller's array when a read returns, whatever its outcome: the
// block keeps no pointer to it, so no later call converts or writes into it.
class CallerArray {
public:
  CallerArray(DBlock &block, const void *buffer) : block_(block), buffer_(buffer) {}
  CallerArray(const CallerArray &) = delete;
  CallerArray &operator=(const CallerArray &) = delete;
  ~CallerArray() {
    if (!buffer_ || block_.Data != buffer_) return;
    block_.Data = nullptr;
    block_.DataLen = block_.DataBufferLen = 0;
    block_.Flags.ExternalDataAlloc = 0;
    block_.Flags.DataExternal = 1;
  }

private:
  DBlock &block_;
  const void *buffer_;
};

// Copies the block's dimensions into a caller's array of N dimensions: the
// missing ones are 1, any block dimension beyond N must be 1.
bool copydim(long *buffer, const long *dim) {
  const long n = buffer[0];
  for (long i = 1; i <= n; ++i)
    buffer[i] = i <= dim[0] ? dim[i] : 1;
  for (long i = n + 1; i <= dim[0]; ++i)
    if (dim[i] != 1) return false;
  return true;
}

// Writes the description keys of an array; false when one cannot be stored.
bool write_description(DBlock &block, const long *dim, int type, long offset, int order, int raster,
                       int compression, int *perrval) {
  for (long n = 1; n <= dim[0]; ++n)
    if (!insert_string(block, dim_key(n).c_str(), std::to_string(dim[n]).c_str())) {
      *perrval = CouldNotWriteDimension;
      return false;
    }
  // Dimensions left over from an earlier array of more dimensions.
  for (long n = dim[0] + 1; remove_string(block, dim_key(n).c_str()); ++n) {
  }
  const bool ok =
      insert_string(block, kDataType, kyt_datatype2string(type)) &&
      (offset != 0
           ? insert_string(block, kDataValueOffset, std::to_string(offset).c_str()) != nullptr
           : (remove_string(block, kDataValueOffset), true)) &&
      insert_string(block, kByteOrder, kyt_byteorder2string(order)) &&
      (raster != 1
           ? insert_string(block, kRasterConfiguration, std::to_string(raster).c_str()) != nullptr
           : (remove_string(block, kRasterConfiguration), true)) &&
      insert_string(block, kCompression, kyt_compression2string(compression));
  if (!ok) *perrval = CouldNotWriteBinary;
  return ok;
}

int write_data_raw(int stream, long number, int chain, const long *dim, void *data, int type,
                   long offset, int order, int raster) {
  int err = RoutineSucceeded;
  if (!writable_dimensions(dim)) return CouldNotWriteDimension;
  std::size_t bytes = 0;
  if (!array_bytes(dim, kyt_data_sizeof(type), bytes)) return CouldNotWriteBinary;
  if (bytes && !data) return CouldNotWriteBinary;
  DBlock *block = open_write_block(stream, number, chain, &err);
  if (!block) return err;
  DFile &file = *block->Chain->File;
  const int compression =
      kyt_settings().OutputCompression ? kyt_settings().OutputCompression : CMPR_NONE;
  if (!write_description(*block, dim, type, offset, order, raster, compression, &err)) return err;
  // The array stays the caller's while it is written; a block that never
  // goes to disk keeps a copy instead.
  block->DataDimStore.assign(dim, dim + dim[0] + 1);
  block->DataDim = block->DataDimStore.data();
  if (block->Flags.InternalData) {
    block->DataStore.assign(static_cast<unsigned char *>(data),
                            static_cast<unsigned char *>(data) + bytes);
    block->Data = block->DataStore.data();
    block->Flags.ExternalDataAlloc = 0;
  } else {
    block->Data = data;
    block->Flags.ExternalDataAlloc = 1;
  }
  block->DataBufferLen = bytes;
  block->DataLen = bytes;
  block->DataType = type;
  block->DataValueOffset = offset;
  block->DataByteOrder = order;
  block->DataRasterConfiguration = raster;
  block->DataCompression = compression;
  block->Flags.DataExternal = 0;
  block->Flags.HeaderChanged = 1;
  block->Flags.DataChanged = 1;
  const bool written = disk_write_block(file, *block, &err);
  if (block->Flags.ExternalDataAlloc) {
    // Never keep the caller's array beyond this call.
    block->Data = nullptr;
    block->DataLen = block->DataBufferLen = 0;
    block->Flags.ExternalDataAlloc = 0;
    block->Flags.DataExternal = 1;
  }
  if (!written) return err;
  if (!block->Flags.InternalHeader) file.ActiveBlock = nullptr;
  return RoutineSucceeded;
}

} // namespace

// ---- settings ----------------------------------------------------------------------

void kyt_set_datatype(int type) {
  kyt_settings().OutputDataType = type;
}
void kyt_set_datacompression(int compression) {
  kyt_settings().OutputCompression = compression;
}
void kyt_set_datavalueoffset(long offset) {
  kyt_settings().OutputValueOffset = offset;
}

// ---- writing ----------------------------------------------------------------------

void kyt_write_data_raw(int stream, long DataNumber, int DataChain, const long *Dim, void *pData,
                        int DataType, long DataValueOffset, int ByteOrder, int RasterConfiguration,
                        int *pErrorValue, int *pstatus) {
  kyt_guarded(pErrorValue, pstatus, 0, [&] {
    kyt_set_result(pErrorValue, pstatus,
                   write_data_raw(stream, DataNumber, DataChain, Dim, pData, DataType,
                                  DataValueOffset, ByteOrder, RasterConfiguration));
    return 0;
  });
}

void kyt_write_data(int stream, long DataNumber, int DataChain, const long *Dim, void *pData,
                    int MachineType, int *pErrorValue, int *pstatus) {
  kyt_guarded(pErrorValue, pstatus, 0, [&] {
    const KytSettings &settings = kyt_settings();
    const int type =
        settings.OutputDataType ? settings.OutputDataType : kyt_machinetype2datatype(MachineType);
    const int store = kyt_datatype2machinetype(type);
    const long offset = settings.OutputValueOffset;
    if (!writable_dimensions(Dim)) {
      kyt_set_result(pErrorValue, pstatus, CouldNotWriteDimension);
      return 0;
    }
    std::vector<unsigned char> converted;
    void *data = pData;
    if (store != MachineType || offset != 0) {
      const std::size_t count = static_cast<std::size_t>(std::max(0L, kyt_dim_product(Dim)));
      std::size_t bytes = 0;
      if (store == InvalidMType || !checked_mul(count, kyt_machine_sizeof(store), bytes) ||
          (count && !pData)) {
        kyt_set_result(pErrorValue, pstatus, DataConversionFailed);
        return 0;
      }
      try {
        converted.resize(bytes);
      } catch (...) {
        kyt_set_result(pErrorValue, pstatus, CouldNotMallocMemory);
        return 0;
      }
      if (count &&
          kyt_machine2machine(converted.data(), store, pData, -offset, MachineType, count) != 0) {
        kyt_set_result(pErrorValue, pstatus, DataConversionFailed);
        return 0;
      }
      data = converted.data();
    }
    kyt_set_result(
        pErrorValue, pstatus,
        write_data_raw(stream, DataNumber, DataChain, Dim, data, type, offset, kyt_byteorder(), 1));
    return 0;
  });
}

// ---- reading ----------------------------------------------------------------------

int kyt_read_data(int stream, long DataNumber, int DataChain, long **pDim,
                  std::size_t *pDataArraySize, void **ppData, int MachineType, int *pErrorValue,
                  int *pstatus) {
  return kyt_guarded(pErrorValue, pstatus, 1, [&]() -> int {
    int err = RoutineSucceeded;
    DBlock *block = open_read_block(stream, DataNumber, DataChain, &err);
    if (!block) {
      kyt_set_result(pErrorValue, pstatus, err);
      return err == CouldNotFindHeader ? 0 : 1;
    }
    // A caller's buffer that holds both the stored and the delivered array
    // receives the bytes straight from the file and is converted in place.
    void *buffer = ppData ? *ppData : nullptr;
    const std::size_t buflen = pDataArraySize ? *pDataArraySize : 0;
    Description d;
    std::size_t stored = 0, needed = 0;
    const bool described = block->Flags.DataExternal ? read_description(*block, d) : false;
    const long *dim = described ? d.dim.data() : block->DataDim;
    if (!array_bytes(dim, kyt_machine_sizeof(MachineType), needed) ||
        (described && !array_bytes(dim, kyt_data_sizeof(d.type), stored)))
      needed = stored = std::numeric_limits<std::size_t>::max();
    if (buffer && (buflen < needed || buflen < stored)) buffer = nullptr;
    const CallerArray release(*block, buffer);
    if (block->Flags.DataExternal &&
        !get_binary_array(*block->Chain->File, *block, buffer, buflen, false)) {
      kyt_set_result(pErrorValue, pstatus, CouldNotGetBinaryArray);
      return 1;
    }
    if (pDim && *pDim && block->DataDim && !copydim(*pDim, block->DataDim)) {
      kyt_set_result(pErrorValue, pstatus, NotNdData);
      return 1;
    }
    void *out = nullptr;
    err = renorm_data_array(*block, MachineType, buffer, buflen, &out);
    if (err != RoutineSucceeded) {
      kyt_set_result(pErrorValue, pstatus, err);
      return 1;
    }
    if (pDim && !*pDim) *pDim = block->DataDim;
    if (ppData) *ppData = out;
    if (pDataArraySize)
      *pDataArraySize = buffer                      ? buflen
                        : block->Flags.InternalData ? block->Converted.size()
                                                    : block->DataLen;
    kyt_set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
  });
}

int kyt_read_data_raw(int stream, long DataNumber, int DataChain, long **pDim,
                      std::size_t *pDataArraySize, void **ppData, int *pDataType,
                      long *pDataValueOffset, int *pByteOrder, int *pRasterConfiguration,
                      int *pErrorValue, int *pstatus) {
  return kyt_guarded(pErrorValue, pstatus, 1, [&]() -> int {
    int err = RoutineSucceeded;
    void *buffer = ppData ? *ppData : nullptr;
    const std::size_t buflen = pDataArraySize ? *pDataArraySize : 0;
    DBlock *block = open_read_block(stream, DataNumber, DataChain, &err);
    if (!block) {
      kyt_set_result(pErrorValue, pstatus, err);
      return err == CouldNotFindHeader ? 0 : 1;
    }
    const CallerArray release(*block, buffer);
    // The stored array, loaded afresh unless it is in memory unconverted.
    if ((block->Flags.DataExternal || buffer) &&
        !get_binary_array(*block->Chain->File, *block, buffer, buflen, true)) {
      kyt_set_result(pErrorValue, pstatus, CouldNotGetBinaryArray);
      return 1;
    }
    if (pDim && *pDim && !copydim(*pDim, block->DataDim)) {
      kyt_set_result(pErrorValue, pstatus, NotNdData);
      return 1;
    }
    if (pDim && !*pDim) *pDim = block->DataDim;
    if (ppData) *ppData = block->Data;
    if (pDataArraySize) *pDataArraySize = buffer ? buflen : block->DataLen;
    if (pDataType) *pDataType = block->DataType;
    if (pDataValueOffset) *pDataValueOffset = block->DataValueOffset;
    if (pByteOrder) *pByteOrder = block->DataByteOrder;
    if (pRasterConfiguration) *pRasterConfiguration = block->DataRasterConfiguration;
    kyt_set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
  });
}

int kyt_read_data_dimension(int stream, long DataNumber, int DataChain, long **pDim,
                            std::size_t *pDataArraySize, int *pErrorValue, int *pstatus) {
  return kyt_guarded(pErrorValue, pstatus, 1, [&]() -> int {
    int err = RoutineSucceeded;
    DBlock *block = open_read_block(stream, DataNumber, DataChain, &err);
    if (!block) {
      kyt_set_result(pErrorValue, pstatus, err);
      return err == CouldNotFindHeader ? 0 : 1;
    }
    Description d;
    if (!read_description(*block, d)) {
      kyt_set_result(pErrorValue, pstatus, CouldNotReadDimension);
      return 1;
    }
    std::size_t bytes = 0;
    if (!array_bytes(d.dim.data(), kyt_data_sizeof(d.type), bytes)) {
      kyt_set_result(pErrorValue, pstatus, CouldNotReadDimension);
      return 1;
    }
    if (pDim && *pDim) {
      if (!copydim(*pDim, d.dim.data())) {
        kyt_set_result(pErrorValue, pstatus, NotNdData);
        return 1;
      }
    } else if (pDim) {
      // Kept with the block until it changes, like the arrays of kyt_read_data.
      if (block->Flags.DataExternal) {
        block->DataDimStore = std::move(d.dim);
        block->DataDim = block->DataDimStore.data();
      }
      *pDim = block->DataDim;
    }
    if (pDataArraySize) *pDataArraySize = bytes;
    kyt_set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
  });
}

// ---- raster wrappers -----------------------------------------------------------------

int kyt_raster_normalization(void *dest, const void *src, const long *dim,
                             long raster_configuration, std::size_t item) {
  int err = 0;
  return raster_normalization(dest, src, dim, raster_configuration, item, &err);
}

long kyt_raster_multiplication(long a, long x) {
  return raster_multiplication(a, x);
}
long kyt_raster_inversion(long x) {
  return raster_inversion(x);
}
long kyt_raster_order2number(const long *order) {
  return raster_order2number(order);
}

int kyt_data_layout(int stream, long DataNumber, int DataChain, KytDataLayout *pLayout,
                    int *pErrorValue, int *pstatus) {
  return kyt_guarded(pErrorValue, pstatus, 1, [&]() -> int {
    int err = RoutineSucceeded;
    DBlock *block = open_read_block(stream, DataNumber, DataChain, &err);
    if (!block) {
      kyt_set_result(pErrorValue, pstatus, err);
      return err == CouldNotFindHeader ? 0 : 1;
    }
    const DFile &file = *block->Chain->File;
    Description d;
    KytDataLayout layout;
    if (!read_description(*block, d, false) ||
        !array_bytes(d.dim.data(), kyt_data_sizeof(d.type), layout.Bytes)) {
      kyt_set_result(pErrorValue, pstatus, CouldNotReadDimension);
      return 1;
    }
    layout.DataType = d.type;
    layout.ByteOrder = d.order;
    layout.RasterConfiguration = d.raster;
    layout.DataValueOffset = d.offset;
    // Only a file read as it is on disk holds the array at the located
    // position: a compressed file is read from its decompressed copy. Keys
    // that the readers take with a warning and a default are left to them.
    layout.Direct = d.plain && file.Flags.ReadOnlyFile && !file.Flags.TemporaryFile &&
                    !file.Contents && cmpr_checkfiletype(file.Name.c_str()) <= 1 &&
                    block->BinaryFileName.empty() && !block->Flags.InternalData &&
                    !block->Flags.DataChanged && d.compression == CMPR_NONE &&
                    block->BinaryLen >= layout.Bytes;
    layout.Position = layout.Direct ? block->BinaryPos : 0;
    if (pLayout) *pLayout = layout;
    kyt_set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
  });
}
