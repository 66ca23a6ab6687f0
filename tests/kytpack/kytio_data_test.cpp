// Binary data of kyt blocks: round trips through every type, byte order,
// value offset, compression and raster arrangement, the conversion rules,
// the bytes of a written file, and broken data.
#include "datafile/cmpr.h"
#include "datafile/kytio.h"
#include "geometry/raster.h"
#include "kytio_open.h"

#include "capture.h"
#include "kyt_example.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

// Every request to operator new in this program passes here, so that a test
// can see the largest single allocation that a read makes. Kept out of line:
// the compiler would otherwise pair the inlined free with operator new.
namespace {
// Holds the largest single request seen since a test last set it to zero. The huge-claim test sets
// it to zero just before a read and reads it just after.
std::size_t largest_allocation = 0;
} // namespace

// malloc(0) may return null, so a zero-byte request asks for one byte. A failed malloc throws
// bad_alloc, as replaceable operator new must. The default array new calls this function, so array
// allocations are counted too.
__attribute__((noinline)) void *operator new(std::size_t n) {
  largest_allocation = std::max(largest_allocation, n);
  if (void *p = std::malloc(n > 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both deletes release with free, matching the malloc above for every path that frees.
__attribute__((noinline)) void operator delete(void *p) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete(void *p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using test_support::read_file;
using test_support::write_file;

class KytData : public testing::Test {
protected:
  // The library's type, compression, offset and header-size settings are global. Resetting them
  // keeps one test's settings out of the next.
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    reset_settings();
  }
  void TearDown() override { reset_settings(); }
  static void reset_settings() {
    // The type, compression and offset go back to zero and the minimum header size back to 8192.
    kyt_free_all();
    kyt_set_datatype(0);
    kyt_set_datacompression(0);
    kyt_set_datavalueoffset(0);
    kyt_set_minimumheadersize(8192);
  }

  // EXPECT rather than ASSERT lets the test go on after a failed open, with the negative handle
  // reported.
  int open(const std::string &name, const char *mode) {
    int err = 0, status = 0;
    const int s = kyt_open_data_file(dir.path(name).c_str(), mode, &err, &status);
    EXPECT_GE(s, 0) << name << " " << err;
    return s;
  }
  void close(int s) {
    int err = 0, status = 0;
    kyt_close_data_file(s, &err, &status);
    EXPECT_EQ(status, status_success) << err;
  }
  // Reads block `n` as floats, with the error value of the read.
  std::vector<float> read_floats(int s, long n, int *perr) {
    // Null dimension and data pointers make the read supply its own arrays. A non-null data
    // pointer is taken as the caller's buffer, as DimensionsAndCallerArrays shows.
    long *dim = nullptr;
    std::size_t size = 0;
    void *data = nullptr;
    int status = 0;
    kyt_read_data(s, n, 1, &dim, &size, &data, MFloat, perr, &status);
    // A failed read gives an empty vector. Callers tell an empty success from a failure through
    // the error value.
    if (status != status_success) return {};
    const auto *f = static_cast<const float *>(data);
    return std::vector<float>(f, f + size / sizeof(float));
  }

  test_support::TempDir dir;
};

// A 70 x 50 image of values from 4 to 28 in steps of 1.5, exact in every type
// and repetitive enough to compress in every type.
std::vector<float> sample_image() {
  // 3500 = 70 · 50 elements. The values run over a period of 17, from 4 to 4 + 16 · 1.5 = 28.
  std::vector<float> image(3500);
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = 4.0f + static_cast<float>(i % 17) * 1.5f;
  return image;
}

// The image as stored in type T with value offset `offset`, rounded half up
// for integer types, written independently of the library.
template <class T> std::vector<unsigned char> stored(const std::vector<float> &image, long offset) {
  std::vector<unsigned char> bytes(image.size() * sizeof(T));
  for (std::size_t i = 0; i < image.size(); ++i) {
    // Integer types store floor(x + 0.5) − offset, so 5.5 with offset 3 is stored as 3. Floating
    // types store x − offset. Either way the values 1 to 28 fit every type, signed byte included.
    const double v = std::is_integral_v<T>
                         ? std::floor(image[i] + 0.5) - static_cast<double>(offset)
                         : image[i] - static_cast<double>(offset);
    const T t = static_cast<T>(v);
    std::memcpy(bytes.data() + i * sizeof(T), &t, sizeof(T));
  }
  return bytes;
}

std::vector<unsigned char> stored_as(int type, const std::vector<float> &image, long offset) {
  // The default case serves DoubleValue.
  switch (type) {
  case UnsignedByte:
    return stored<std::uint8_t>(image, offset);
  case SignedByte:
    return stored<std::int8_t>(image, offset);
  case UnsignedShort:
    return stored<std::uint16_t>(image, offset);
  case SignedShort:
    return stored<std::int16_t>(image, offset);
  case UnsignedInteger:
    return stored<std::uint32_t>(image, offset);
  case SignedInteger:
    return stored<std::int32_t>(image, offset);
  case FloatValue:
    return stored<float>(image, offset);
  default:
    return stored<double>(image, offset);
  }
}

TEST_F(KytData, EveryStoredTypeByteOrderOffsetAndCompressionReadsBack) {
  const long dim[] = {2, 70, 50, 0};
  const std::vector<float> image = sample_image();
  std::vector<float> rounded = image;
  for (float &v : rounded)
    v = std::floor(v + 0.5f);
  const int types[] = {UnsignedByte,    SignedByte,    UnsignedShort, SignedShort,
                       UnsignedInteger, SignedInteger, FloatValue,    DoubleValue};
  const int other = kyt_byteorder() == LowByteFirst ? HighByteFirst : LowByteFirst;
  struct Case {
    int type, compression, order;
    long offset;
  };
  // Eight types, three compressions, two byte orders and two offsets give 96 cases. Each case is
  // written as its own block, numbered n + 1, in one file.
  std::vector<Case> cases;
  for (int type : types)
    for (int compression : {CMPR_NONE, CMPR_GZIP, CMPR_ZLIB})
      for (int order : {kyt_byteorder(), other})
        for (long offset : {0L, 3L})
          cases.push_back({type, compression, order, offset});

  const int s = open("types.kyt", "new");
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case &c = cases[n];
    std::vector<unsigned char> bytes = stored_as(c.type, image, c.offset);
    // For the foreign order the bytes are swapped before writing, so what is stored matches the
    // order the header states.
    if (c.order != kyt_byteorder())
      kyt_bswap(bytes.data(), bytes.data(), kyt_data_sizeof(c.type), image.size());
    // Compression is a global setting, taken from it when each block is written.
    kyt_set_datacompression(c.compression);
    int err = 0, status = 0;
    kyt_write_data_raw(s, static_cast<long>(n + 1), 1, dim, bytes.data(), c.type, c.offset, c.order,
                       1, &err, &status);
    ASSERT_EQ(status, status_success) << n << " error " << err;
  }
  close(s);

  const int r = open("types.kyt", "read");
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case &c = cases[n];
    int err = 0;
    const bool integral = c.type != FloatValue && c.type != DoubleValue;
    // Reading back as float adds the offset again. Integer types therefore return the rounded
    // image and floating types the image itself.
    EXPECT_EQ(read_floats(r, static_cast<long>(n + 1), &err), integral ? rounded : image)
        << "type " << c.type << " compression " << c.compression << " order " << c.order
        << " offset " << c.offset << " error " << err;
  }
  close(r);
}

TEST_F(KytData, WriteConvertsToTheOutputType) {
  const long dim[] = {2, 70, 50, 0};
  const std::vector<float> image = sample_image();
  std::vector<float> rounded = image;
  for (float &v : rounded)
    v = std::floor(v + 0.5f);
  struct Row {
    int type;
    bool converts;
  };
  // UnsignedByte and UnsignedInteger are expected to fail with DataConversionFailed. They map to
  // MUnsignedChar and MUnsignedLong, which the element conversion refuses as destinations.
  const Row rows[] = {{UnsignedShort, true},   {SignedShort, true}, {SignedInteger, true},
                      {FloatValue, true},      {DoubleValue, true}, {UnsignedByte, false},
                      {UnsignedInteger, false}};
  const int s = open("converted.kyt", "new");
  long n = 0;
  for (const Row &row : rows)
    for (long offset : {0L, 3L}) {
      kyt_set_datatype(row.type);
      kyt_set_datavalueoffset(offset);
      // Each write gets a fresh copy. The check after it proves that the conversion did not reuse
      // the caller's array.
      std::vector<float> copy = image;
      int err = 0, status = 0;
      kyt_write_data(s, ++n, 1, dim, copy.data(), MFloat, &err, &status);
      EXPECT_EQ(copy, image); // the caller's array is left as it was
      EXPECT_EQ(err, row.converts ? RoutineSucceeded : DataConversionFailed) << row.type;
      if (!row.converts) continue;
      const bool integral = row.type != FloatValue && row.type != DoubleValue;
      // The block is read back through the same stream that wrote it.
      EXPECT_EQ(read_floats(s, n, &err), integral ? rounded : image) << row.type << " " << offset;
    }
  close(s);
}

TEST_F(KytData, ByteOrderAndArrangementOfStoredArrays) {
  const long dim[] = {2, 4, 3, 0};
  std::vector<float> image(12);
  for (int i = 0; i < 12; ++i)
    image[static_cast<std::size_t>(i)] = static_cast<float>(i + 1);
  const int other = kyt_byteorder() == LowByteFirst ? HighByteFirst : LowByteFirst;
  const int s = open("orders.kyt", "new");
  int err = 0, status = 0;
  std::vector<float> swapped(12);
  // Block 1 holds the floats swapped into the foreign order. The read must swap them back.
  kyt_bswap(swapped.data(), image.data(), 4, 12);
  kyt_write_data_raw(s, 1, 1, dim, swapped.data(), FloatValue, 0, other, 1, &err, &status);
  ASSERT_EQ(status, status_success);
  // The same image stored in arrangement 5: transposed, 3 x 4.
  const long tdim[] = {2, 3, 4, 0};
  std::vector<float> transposed(12);
  // Element (x, y) of the 4-wide image moves to x·3 + y, so the image is stored as 3 rows of 4
  // read by columns.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      transposed[static_cast<std::size_t>(x * 3 + y)] = image[static_cast<std::size_t>(y * 4 + x)];
  std::vector<float> normal(12);
  // Converting back with the library's arrangement 5 must give the image. This shows the
  // transposition above is the one the library calls 5.
  ASSERT_EQ(raster_normalization(normal.data(), transposed.data(), dim, 5, 4, &err), 0);
  ASSERT_EQ(normal, image);
  kyt_write_data_raw(s, 2, 1, dim, transposed.data(), FloatValue, 0, kyt_byteorder(), 5, &err,
                     &status);
  ASSERT_EQ(status, status_success);
  (void)tdim;
  close(s);
  const std::string bytes = read_file(dir.path("orders.kyt"));
  // The header records the foreign order by its printed name, and the arrangement as 5.
  EXPECT_NE(bytes.find(std::string("ByteOrder = ") + kyt_byteorder2string(other)),
            std::string::npos);
  EXPECT_NE(bytes.find("DataRasterConfiguration = 5 ;"), std::string::npos);

  const int r = open("orders.kyt", "read");
  // Both blocks read back in native order and normal arrangement.
  EXPECT_EQ(read_floats(r, 1, &err), image);
  EXPECT_EQ(read_floats(r, 2, &err), image);
  close(r);
}

TEST_F(KytData, ConversionExamples) {
  const long dim[] = {1, 2, 0};
  int err = 0, status = 0;
  const int s = open("conversions.kyt", "new");
  // Output type UnsignedShort with offset 100.
  kyt_set_datatype(UnsignedShort);
  kyt_set_datavalueoffset(100);
  float pixels[] = {99.4f, 150.5f};
  // As in StoredWithOffsetAndReadBack, 99.4 is stored as 0 and 150.5 as 51.
  kyt_write_data(s, 1, 1, dim, pixels, MFloat, &err, &status);
  ASSERT_EQ(status, status_success);
  // The type and offset are reset so that blocks 2 to 4 are not written as UnsignedShort with
  // offset 100.
  kyt_set_datatype(0);
  kyt_set_datavalueoffset(0);
  std::uint32_t big[] = {70000, 1};
  kyt_write_data_raw(s, 2, 1, dim, big, UnsignedInteger, 0, kyt_byteorder(), 1, &err, &status);
  float bigf[] = {70000.0f, -1e9f};
  // Written as floats under the reset type. Read as short, 70000 clips to 32767 and −1e9 to
  // −32768.
  kyt_write_data(s, 3, 1, dim, bigf, MFloat, &err, &status);
  std::int64_t wide[] = {5, 6};
  kyt_write_data_raw(s, 4, 1, dim, wide, Signed64, 0, kyt_byteorder(), 1, &err, &status);
  ASSERT_EQ(status, status_success);
  close(s);
  EXPECT_NE(read_file(dir.path("conversions.kyt")).find("DataValueOffset = 100 ;"),
            std::string::npos);

  const int r = open("conversions.kyt", "read");
  long *rdim = nullptr;
  std::size_t size = 0;
  void *data = nullptr;
  int type = 0, order = 0, raster = 0;
  long offset = 0;
  // A raw read returns the stored values together with their type and offset, without converting
  // them.
  kyt_read_data_raw(r, 1, 1, &rdim, &size, &data, &type, &offset, &order, &raster, &err, &status);
  ASSERT_EQ(status, status_success);
  EXPECT_EQ(type, UnsignedShort);
  EXPECT_EQ(offset, 100);
  EXPECT_EQ(static_cast<const std::uint16_t *>(data)[0], 0);
  EXPECT_EQ(static_cast<const std::uint16_t *>(data)[1], 51);
  EXPECT_EQ(read_floats(r, 1, &err), (std::vector<float>{100.0f, 151.0f}));

  struct Row {
    long block;
    std::int16_t expected0;
    std::int16_t expected1;
  };
  // Block 2 holds the unsigned integers 70000 and 1. Read as short, 70000 wraps to 70000 − 65536 =
  // 4464.
  for (const Row &row : {Row{2, 4464, 1}, Row{3, 32767, -32768}}) {
    // The pointers are cleared because a non-null data pointer would be taken as a caller's buffer
    // for the next read.
    data = nullptr;
    rdim = nullptr;
    kyt_read_data(r, row.block, 1, &rdim, &size, &data, MShort, &err, &status);
    ASSERT_EQ(status, status_success) << row.block;
    EXPECT_EQ(static_cast<const std::int16_t *>(data)[0], row.expected0);
    EXPECT_EQ(static_cast<const std::int16_t *>(data)[1], row.expected1);
  }
  // 64-bit integers are readable raw but not convertible.
  data = nullptr;
  kyt_read_data_raw(r, 4, 1, &rdim, &size, &data, &type, &offset, &order, &raster, &err, &status);
  EXPECT_EQ(status, status_success);
  EXPECT_EQ(static_cast<const std::int64_t *>(data)[1], 6);
  // Signed64 has no machine type, so the conversion to float fails.
  read_floats(r, 4, &err);
  EXPECT_EQ(err, DataConversionFailed);
  close(r);
}

TEST_F(KytData, FirstImageFileIsByteIdenticalToTheDocumentedLayout) {
  const long dim[] = {2, 32, 32, 0};
  // 1024 floats of 2.5 make the 4096 data bytes that follow the header.
  std::vector<float> image(1024, 2.5f);
  const int s = open("image.kyt", "new");
  int err = 0, status = 0;
  kyt_write_data(s, 1, 1, dim, image.data(), MFloat, &err, &status);
  ASSERT_EQ(status, status_success);
  close(s);
  std::string data(4096, '\0');
  std::memcpy(data.data(), image.data(), 4096);
  // The expected bytes are compared only on hosts that store the low byte first. On other hosts
  // nothing is checked.
  if (kyt_byteorder() == LowByteFirst) {
    EXPECT_EQ(read_file(dir.path("image.kyt")), test_support::first_image_header() + data);
  }
}

TEST_F(KytData, DimensionsAndCallerArrays) {
  // A third extent of 1 lets the block be read as two-dimensional. A third extent of 3 in dim3
  // does not.
  const long dim[] = {3, 100, 200, 1, 0};
  const long dim3[] = {3, 10, 20, 3, 0};
  std::vector<float> image(20000, 1.0f);
  int err = 0, status = 0;
  const int s = open("dims.kyt", "new");
  kyt_write_data(s, 1, 1, dim, image.data(), MFloat, &err, &status);
  kyt_write_data(s, 2, 1, dim3, image.data(), MFloat, &err, &status);
  close(s);
  const int r = open("dims.kyt", "read");
  // This caller's dimension array has room for two extents, which the read fills in.
  long two[] = {2, 0, 0};
  long *pdim = two;
  std::size_t size = 0;
  // The result is 1 when the block exists. size is in bytes: 100 · 200 · 4 = 80000.
  EXPECT_EQ(kyt_read_data_dimension(r, 1, 1, &pdim, &size, &err, &status), 1);
  EXPECT_EQ(two[1], 100);
  EXPECT_EQ(two[2], 200);
  EXPECT_EQ(size, 80000u);
  // For a block that does not exist the result is 0.
  EXPECT_EQ(kyt_read_data_dimension(r, 9, 1, &pdim, &size, &err, &status), 0);
  EXPECT_EQ(err, CouldNotFindHeader);
  // A caller's buffer of exactly the right size is filled.
  std::vector<float> buffer(20000, 0.0f);
  void *data = buffer.data();
  // A buffer of exactly the array's size is filled in place, and the data pointer is left
  // unchanged.
  size = buffer.size() * sizeof(float);
  kyt_read_data(r, 1, 1, &pdim, &size, &data, MFloat, &err, &status);
  EXPECT_EQ(status, status_success);
  EXPECT_EQ(data, buffer.data());
  EXPECT_EQ(buffer[19999], 1.0f);
  // A third dimension of 3 does not fit into two dimensions.
  kyt_read_data(r, 2, 1, &pdim, &size, &data, MFloat, &err, &status);
  EXPECT_EQ(err, NotNdData);
  close(r);
}

TEST_F(KytData, UnwritableDimensionsWriteNothing) {
  std::vector<float> image(100, 1.0f);
  std::vector<long> too_many(KytMaxDimensions + 2, 1);
  too_many[0] = KytMaxDimensions + 1;
  // The dimension lists cover a negative extent in each position, a negative count, and one more
  // dimension than KytMaxDimensions.
  const std::vector<long> dims[] = {{2, -5, 10}, {2, 5, -1}, {3, 2, -2, 2}, {-1}, too_many};
  int err = 0, status = 0;
  const int s = open("unwritable.kyt", "new");
  for (const std::vector<long> &dim : dims) {
    kyt_write_data(s, 1, 1, dim.data(), image.data(), MFloat, &err, &status);
    EXPECT_EQ(err, CouldNotWriteDimension) << dim[1];
    EXPECT_EQ(status, status_error);
    kyt_write_data_raw(s, 1, 1, dim.data(), image.data(), FloatValue, 0, kyt_byteorder(), 1, &err,
                       &status);
    EXPECT_EQ(err, CouldNotWriteDimension) << dim[1];
  }
  // The refused writes leave no header for block 1, and the file stays empty.
  EXPECT_EQ(kyt_test_header(s, 1, 1, &err, &status), 0);
  close(s);
  EXPECT_EQ(read_file(dir.path("unwritable.kyt")), "");
}

// Readers number blocks by the header's integer expressions, which stop at
// 32 bits: a block beyond them would make the whole file unreadable, so every
// write to it is refused and the file keeps the blocks that readers can take.
TEST_F(KytData, BlockNumbersReadersCannotTakeAreNeverWritten) {
  std::vector<float> image(6, 2.0f);
  const long dim[] = {2, 3, 2};
  struct Case {
    long number;
    bool written;
  };
  // The extreme numbers are accepted, and one past either end is refused with
  // NumberConversionFailed, as are 2^40 and LONG_MIN.
  const Case cases[] = {{KytLargestBlockNumber, true},
                        {KytLargestBlockNumber + 1, false},
                        {KytSmallestBlockNumber, true},
                        {KytSmallestBlockNumber - 1, false},
                        {1L << 40, false},
                        {LONG_MIN, false}};
  int err = 0, status = 0;
  const int s = open("numbers.kyt", "new");
  for (const Case &c : cases) {
    kyt_write_data(s, c.number, 1, dim, image.data(), MFloat, &err, &status);
    EXPECT_EQ(status == status_success, c.written) << c.number;
    if (!c.written) {
      EXPECT_EQ(err, NumberConversionFailed) << c.number;
    }
    // A header string is written, with −1 in place of the 1 used for the data, only to the numbers
    // whose data write succeeded.
    EXPECT_EQ(kyt_write_header_string(s, c.number, -1, "Title", "t", &err, &status), c.written)
        << c.number;
  }
  close(s);
  const int r = open("numbers.kyt", "read");
  for (int chain : {1, -1}) {
    const long *numbers = kyt_block_numbers(r, chain, &err, &status);
    ASSERT_EQ(status, status_success) << chain << " " << err;
    ASSERT_NE(numbers, nullptr);
    // The first entry is the count. The two numbers follow, smallest first, in both lists.
    EXPECT_EQ(std::vector<long>(numbers, numbers + numbers[0] + 1),
              (std::vector<long>{2, KytSmallestBlockNumber, KytLargestBlockNumber}))
        << chain;
  }
  close(r);
}
TEST_F(KytData, EmptyArrayInAnotherByteOrderReadsAsEmpty) {
  // An extent of 0 means no elements. The null data pointer, the foreign order and arrangement 5
  // are accepted for it.
  const long dim[] = {2, 0, 5, 0};
  const int other = kyt_byteorder() == LowByteFirst ? HighByteFirst : LowByteFirst;
  int err = 0, status = 0;
  const int s = open("empty.kyt", "new");
  kyt_write_data_raw(s, 1, 1, dim, nullptr, FloatValue, 0, other, 5, &err, &status);
  ASSERT_EQ(status, status_success) << err;
  close(s);
  const int r = open("empty.kyt", "read");
  // e starts at −1 so the check shows the read set it. An empty vector alone could also mean a
  // failed read.
  int e = -1;
  EXPECT_TRUE(read_floats(r, 1, &e).empty());
  EXPECT_EQ(e, RoutineSucceeded);
  close(r);
}

TEST_F(KytData, CallersArraysAreNeverTouchedAfterTheirRead) {
  kyt_set_datatype(UnsignedShort);
  const long dim[] = {2, 4, 2, 0};
  std::vector<float> image{1, 2, 3, 4, 5, 6, 7, 8};
  int err = 0, status = 0;
  int s = open("raw.kyt", "new");
  kyt_write_data(s, 1, 1, dim, image.data(), MFloat, &err, &status);
  close(s);
  // The file is reopened in "old" mode so the same stream can both read and edit the header.
  s = open("raw.kyt", "old");
  // Raw reads into a caller's array, also one that ends in an error.
  long one[] = {1, 0};
  // The second pass gives a one-dimensional array for a two-dimensional block, so that raw read
  // ends in an error.
  for (long *caller_dim : {static_cast<long *>(nullptr), one}) {
    // Room enough for the array converted to float.
    std::vector<std::uint16_t> raw(16, 0);
    void *data = raw.data();
    std::size_t size = raw.size() * sizeof(std::uint16_t);
    long *pdim = caller_dim;
    kyt_read_data_raw(s, 1, 1, &pdim, &size, &data, nullptr, nullptr, nullptr, nullptr, &err,
                      &status);
    // Snapshot of the caller's array right after the raw read. The float read and the header edit
    // that follow must not change it.
    const std::vector<std::uint16_t> delivered = raw;
    int e = 0;
    EXPECT_EQ(read_floats(s, 1, &e), image);
    kyt_write_header_string(s, 1, 1, "Title", "edited", &err, &status);
    EXPECT_EQ(raw, delivered) << "the caller's array was converted in place";
  }
  close(s);
  s = open("raw.kyt", "read");
  int e = 0;
  // After the header edit the file still reads back as the image.
  EXPECT_EQ(read_floats(s, 1, &e), image);
  close(s);
}

TEST_F(KytData, TemporaryFilesKeepTheirArrays) {
  const long dim[] = {1, 3, 0};
  float v[] = {1, 2, 3};
  int err = 0, status = 0;
  const int s = open("mem", "temp");
  kyt_write_data(s, 1, 1, dim, v, MFloat, &err, &status);
  // The read must return what was written, not the caller's changed array.
  v[0] = 99; // the caller reuses its array
  int e = 0;
  EXPECT_EQ(read_floats(s, 1, &e), (std::vector<float>{1, 2, 3}));
  // A second read checks that the first read left the block's array intact.
  EXPECT_EQ(read_floats(s, 1, &e), (std::vector<float>{1, 2, 3}));
  close(s);
}

// `bytes` with the first `from` replaced by `to`; the header padding takes up
// the difference, so the end marker stays on its block boundary.
std::string with_replaced(std::string bytes, const std::string &from, const std::string &to) {
  const std::size_t at = bytes.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at == std::string::npos) return bytes;
  bytes.replace(at, from.size(), to);
  // The search for the end marker starts after the replacement, so it finds this header's marker.
  const std::size_t end = bytes.find("\r\n}\n", at);
  // Growing by k bytes removes k padding bytes just before the marker. Replacing "Dim_1 = 4 ;"
  // with "Dim_1 = -4 ;" removes one byte. The header keeps its length, so the binary data stays
  // where the file says it is.
  if (to.size() > from.size())
    bytes.erase(end - (to.size() - from.size()), to.size() - from.size());
  if (to.size() < from.size()) bytes.insert(end, from.size() - to.size(), ' ');
  return bytes;
}

TEST_F(KytData, BrokenDataFailsWithItsErrorValue) {
  const long dim[] = {2, 4, 4, 0};
  std::vector<float> image(16, 3.0f);
  int err = 0, status = 0;
  {
    const int s = open("good.kyt", "new");
    kyt_write_data(s, 1, 1, dim, image.data(), MFloat, &err, &status);
    close(s);
    // The gzip file serves the case whose stream inflates to fewer bytes than the header claims.
    kyt_set_datacompression(CMPR_GZIP);
    const int z = open("zipped.kyt", "new");
    kyt_write_data(z, 1, 1, dim, image.data(), MFloat, &err, &status);
    close(z);
    kyt_set_datacompression(0);
  }
  const std::string good = read_file(dir.path("good.kyt"));
  struct Row {
    const char *name;
    std::string bytes;
    int error;
  };
  // These headers claim an overflowing size, a size larger than the file holds, a negative extent,
  // no extents, an unknown type, 5 · 4 floats over a stream of 4 · 4, and an external binary file
  // that does not exist.
  const Row rows[] = {
      {"overflow.kyt", with_replaced(good, "Dim_1 = 4 ;", "Dim_1 = 4000000000*4000000000 ;"),
       CouldNotGetBinaryArray},
      {"huge.kyt", with_replaced(good, "Dim_1 = 4 ;", "Dim_1 = 400000 ;"), CouldNotGetBinaryArray},
      {"negative.kyt", with_replaced(good, "Dim_1 = 4 ;", "Dim_1 = -4 ;"), CouldNotGetBinaryArray},
      {"no_dims.kyt",
       with_replaced(with_replaced(good, "Dim_1 = 4 ;", "Dum_1 = 4 ;"), "Dim_2", "Dum_2"),
       MissingArrayDimensions},
      {"bad_type.kyt", with_replaced(good, "DataType = FloatValue ;", "DataType = Bogus ;"),
       DataConversionFailed},
      {"inflate.kyt",
       with_replaced(read_file(dir.path("zipped.kyt")), "Dim_1 = 4 ;", "Dim_1 = 5 ;"),
       CouldNotGetBinaryArray},
      {"external.kyt",
       with_replaced(
           good, "KYT_HeaderSize",
           "KYT_BinaryFileName = missing.bin ;\r\nKYT_BinaryFilePosition = 0 ;\r\nKYT_HeaderSize"),
       CouldNotGetBinaryArray},
  };
  for (const Row &r : rows) {
    write_file(dir.path(r.name), r.bytes);
    const int s = open(r.name, "read");
    int e = 0;
    std::vector<float> got;
    // stderr is captured so that the failures' messages do not clutter the test output.
    test_support::capture_stderr([&] { got = read_floats(s, 1, &e); });
    EXPECT_EQ(e, r.error) << r.name;
    EXPECT_TRUE(got.empty()) << r.name;
    close(s);
    // A failed read leaves the file byte for byte as it was.
    EXPECT_EQ(read_file(dir.path(r.name)), r.bytes) << r.name;
  }
}

// A compressed array many times larger than its stream reads back whole, into
// the block's own buffer (again, when the block reads it a second time) and
// straight into a caller's buffer that is large enough.
TEST_F(KytData, CompressedArrayFarLargerThanItsStreamReadsBack) {
  const long dim[] = {2, 1024, 1024, 0};
  std::vector<float> image(1024 * 1024);
  // The values repeat every 17 elements and step up by 1 every 65536 elements, which compresses
  // well.
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<float>(i % 17) * 1.5f + static_cast<float>(i / 65536);
  kyt_set_datacompression(CMPR_GZIP);
  const int s = open("large.kyt", "new");
  int err = 0, status = 0;
  kyt_write_data(s, 1, 1, dim, image.data(), MFloat, &err, &status);
  ASSERT_EQ(status, status_success) << err;
  close(s);
  // The stream is small enough that its buffer has to grow several times.
  EXPECT_LT(read_file(dir.path("large.kyt")).size(), image.size() * sizeof(float) / 64);

  const int r = open("large.kyt", "read");
  int e = 0;
  EXPECT_EQ(read_floats(r, 1, &e), image);
  EXPECT_EQ(e, RoutineSucceeded);
  EXPECT_EQ(read_floats(r, 1, &e), image);
  std::vector<float> buffer(image.size(), -1.0f);
  void *data = buffer.data();
  long *pdim = nullptr;
  // The size is exact, so the read goes straight into the caller's buffer.
  std::size_t size = buffer.size() * sizeof(float);
  kyt_read_data(r, 1, 1, &pdim, &size, &data, MFloat, &e, &status);
  EXPECT_EQ(status, status_success) << e;
  EXPECT_EQ(data, buffer.data());
  EXPECT_EQ(buffer, image);
  close(r);
}

// Data that do not deflate into fewer bytes (a tiny array of varied values)
// are stored uncompressed and labelled so, instead of failing half-written.
TEST_F(KytData, IncompressibleArraysAreStoredAsTheyAre) {
  const long dim[] = {2, 3, 2, 0};
  const std::vector<float> image = {1.5f, -2.25f, 3e7f, 0.1f, -7.0f, 42.0f};
  for (int compression : {CMPR_GZIP, CMPR_ZLIB}) {
    SCOPED_TRACE(compression);
    kyt_set_datacompression(compression);
    const int s = open("tiny.kyt", "new");
    int err = 0, status = 0;
    // The write takes a non-const pointer. The image itself is checked through the readback.
    kyt_write_data(s, 1, 1, dim, const_cast<float *>(image.data()), MFloat, &err, &status);
    EXPECT_EQ(status, status_success) << err;
    kyt_write_data(s, 2, 1, dim, const_cast<float *>(image.data()), MFloat, &err, &status);
    EXPECT_EQ(status, status_success) << err;
    close(s);

    const int r = open("tiny.kyt", "read");
    int e = 0;
    EXPECT_EQ(read_floats(r, 1, &e), image);
    EXPECT_EQ(read_floats(r, 2, &e), image);
    const char *stored = nullptr;
    // The stored Compression entry reads "None" although gzip or zlib was requested.
    kyt_read_header_string(r, 2, 1, "Compression", &stored, &err, &status);
    ASSERT_EQ(status, status_success) << err;
    EXPECT_STREQ(stored, kyt_compression2string(CMPR_NONE));
    close(r);
  }
}

// A block that claims a huge compressed array over junk, or over a stream of
// far fewer bytes, fails with its error value and message, having allocated
// no more than a small part of the claim.
TEST_F(KytData, HugeCompressedClaimCostsOnlyWhatItsStreamBearsOut) {
  // The claim is 2^28 bytes: 2^26 floats of 4 bytes each.
  const std::size_t claim = std::size_t{1} << 28; // Dim_1 = 2^26 floats
  std::mt19937 generator(29);
  const auto random_text = [&](std::size_t n) {
    std::string text(n, '\0');
    for (char &c : text)
      c = static_cast<char>(generator() & 0xFF);
    return text;
  };
  // 256 KiB of random bytes is not a valid gzip stream, so inflating it fails at once.
  const std::string junk = random_text(262144);
  const std::string noise = random_text(300000); // incompressible
  // 1024 bytes above the input leaves room for the overhead of deflating random data, which does
  // not shrink.
  std::vector<char> stream(noise.size() + 1024);
  std::size_t stream_bytes = 0;
  ASSERT_EQ(cmpr_deflate(stream.data(), stream.size(), noise.data(), noise.size(), CMPR_GZIP,
                         &stream_bytes, nullptr),
            0);
  stream.resize(stream_bytes);
  ASSERT_GT(stream.size(), claim / 1100); // the stream passes the size test
  struct Row {
    const char *name;
    std::string binary; // the stored bytes behind the claim
    std::string message;
  };
  const Row rows[] = {
      {"junk.kyt", junk, "ERROR: get_binary_array: cmpr_frinflate errval=-3\n"},
      {"short.kyt", std::string(stream.begin(), stream.end()),
       "ERROR: get_binary_array: read bytes 300000 less than array size 268435456\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // The bytes are first written as an uncompressed UnsignedByte array sized to the binary. The
    // header is then edited to claim the huge gzip float array.
    const long dim[] = {1, static_cast<long>(row.binary.size()), 0};
    int err = 0, status = 0;
    const int s = open(row.name, "new");
    std::string binary = row.binary;
    kyt_write_data_raw(s, 1, 1, dim, binary.data(), UnsignedByte, 0, kyt_byteorder(), 1, &err,
                       &status);
    ASSERT_EQ(status, status_success) << err;
    close(s);
    std::string bytes = read_file(dir.path(row.name));
    bytes = with_replaced(bytes, "Dim_1 = " + std::to_string(row.binary.size()) + " ;",
                          "Dim_1 = " + std::to_string(claim / sizeof(float)) + " ;");
    bytes = with_replaced(bytes, "DataType = UnsignedByte ;", "DataType = FloatValue ;");
    bytes = with_replaced(bytes, "Compression = None ;", "Compression = GzipCompression ;");
    write_file(dir.path(row.name), bytes);

    const int r = open(row.name, "read");
    int e = 0;
    std::vector<float> got;
    // The counter is cleared just before the read, so only the read's allocations count.
    largest_allocation = 0;
    const std::string message = test_support::capture_stderr([&] { got = read_floats(r, 1, &e); });
    const std::size_t largest = largest_allocation;
    EXPECT_EQ(e, CouldNotGetBinaryArray);
    EXPECT_TRUE(got.empty());
    EXPECT_NE(message.find(row.message), std::string::npos) << message;
    // 2^28 / 16 is 16 MiB. The read must fail before allocating anything near the full claim.
    EXPECT_LT(largest, claim / 16);
    close(r);
  }
}

} // namespace
