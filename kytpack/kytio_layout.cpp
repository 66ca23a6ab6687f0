// Where a block's stored array lies on disk, read from its keys and the
// position the library found for it while locating the blocks.
#include "kytio_layout.h"

#include "cmpr.h"
#include "kytio.h"
#include "kytio_open.h"
#include "numio.h"

#include <string>

namespace {

const char *key_value(DBlock &block, const char *key) {
  SElement *s = search_general(block, key);
  return s ? s->String.c_str() : nullptr;
}

// A whole number of a key, `fallback` when the key is missing; false when
// the key holds no number.
bool long_key(DBlock &block, const char *key, long fallback, long &value) {
  value = fallback;
  const char *text = key_value(block, key);
  if (!text) return true;
  int err = NumSuccess;
  value = num_str2long(text, nullptr, &err);
  return err == NumSuccess;
}

// The dimensions of the "Dim_" keys and the bytes of an array of them;
// false for a key that is no size or a product that overflows.
bool array_bytes(DBlock &block, std::size_t item, std::size_t &bytes) {
  std::size_t count = 1;
  bool any = false, empty = false;
  for (long n = 1; n <= KytMaxDimensions; ++n) {
    const std::string key = "Dim_" + std::to_string(n);
    long v = 0;
    if (!key_value(block, key.c_str())) break;
    if (!long_key(block, key.c_str(), 0, v) || v < 0) return false;
    any = true;
    if (v == 0) empty = true;
    if (__builtin_mul_overflow(count, static_cast<std::size_t>(v), &count)) return false;
  }
  if (!any || empty) count = 0;
  return !__builtin_mul_overflow(count, item, &bytes);
}

} // namespace

int kyt_data_layout(int stream, long DataNumber, int DataChain, KytDataLayout *pLayout,
                    int *pErrorValue, int *pstatus) {
  return kyt_guarded(pErrorValue, pstatus, 1, [&]() -> int {
    int err = RoutineSucceeded;
    DBlock *block = open_read_block(stream, DataNumber, DataChain, &err);
    if (!block) {
      kyt_set_result(pErrorValue, pstatus, err);
      return err == CouldNotFindHeader ? 0 : 1;
    }
    DFile &file = *block->Chain->File;
    KytDataLayout layout;
    layout.DataType = FloatValue;
    layout.ByteOrder = HighByteFirst;
    int compression = CMPR_NONE;
    if (const char *t = key_value(*block, "DataType")) layout.DataType = kyt_string2datatype(t);
    if (const char *t = key_value(*block, "ByteOrder")) layout.ByteOrder = kyt_string2byteorder(t);
    if (const char *t = key_value(*block, "Compression")) compression = kyt_string2compression(t);
    if (!array_bytes(*block, kyt_data_sizeof(layout.DataType), layout.Bytes)) {
      kyt_set_result(pErrorValue, pstatus, CouldNotReadDimension);
      return 1;
    }
    // Keys that the library's readers take with a warning and a default are
    // left to those readers.
    const bool described =
        long_key(*block, "DataValueOffset", 0, layout.DataValueOffset) &&
        long_key(*block, "DataRasterConfiguration", 1, layout.RasterConfiguration);
    // Only a file read as it is on disk holds the array at the located
    // position: a compressed file is read from its decompressed copy.
    layout.Direct = described && file.Flags.ReadOnlyFile && !file.Flags.TemporaryFile &&
                    !file.Contents && cmpr_checkfiletype(file.Name.c_str()) <= 1 &&
                    block->BinaryFileName.empty() && !block->Flags.InternalData &&
                    !block->Flags.DataChanged && compression == CMPR_NONE &&
                    block->BinaryLen >= layout.Bytes;
    layout.Position = layout.Direct ? block->BinaryPos : 0;
    if (pLayout) *pLayout = layout;
    kyt_set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
  });
}
