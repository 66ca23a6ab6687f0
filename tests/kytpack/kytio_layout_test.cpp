// Layout of stored arrays: the bytes at the position given are the block's
// stored array, in every type and byte order, and blocks that do not lie
// as they are in the named file are never called direct.
#include "datafile/cmpr.h"
#include "datafile/kytio.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class KytLayout : public testing::Test {
protected:
  // Each test starts and ends with an empty stream table, so streams or open files left by an
  // earlier test cannot affect the next.
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    kyt_free_all();
  }
  void TearDown() override {
    kyt_free_all();
    // Data compression is a global setting that the second test turns on. Resetting it here keeps
    // later tests writing uncompressed blocks even when a test stops partway.
    kyt_set_datacompression(0);
  }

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
  // Writes images 1 and 2 (a 7 x 5 ramp, the second its negative) as `type`
  // in `order`, with `raster`, and their variance chain.
  void write(const std::string &name, int type, int order, long raster) {
    const int s = open(name, "new");
    for (long n = 1; n <= 2; ++n)
      for (int chain : {1, -1}) {
        std::vector<double> values(35);
        // Image 1 holds 0..34 and image 2 holds 100 down to 66, each shifted by the chain. For
        // example, value 3 of image 2 in chain -1 is 100 - 3 - 1 = 96, so no two blocks are alike.
        for (std::size_t i = 0; i < values.size(); ++i)
          values[i] = static_cast<double>(n == 1 ? i : 100 - i) + chain;
        // Each double is converted to the machine type of `type`, taking kyt_data_sizeof(type)
        // bytes per value.
        std::vector<unsigned char> raw(values.size() * kyt_data_sizeof(type));
        ASSERT_EQ(kyt_machine2machine(raw.data(), kyt_datatype2machinetype(type), values.data(), 0,
                                      MDouble, values.size()),
                  0);
        // When `order` differs from the host order the values are swapped in place, so `raw`
        // already holds the array in the byte order it is to be stored in.
        if (order != kyt_byteorder())
          kyt_bswap(raw.data(), raw.data(), kyt_data_sizeof(type), values.size());
        // The dimension count comes first, then the extents: 7 x 5 gives the 35 values written.
        const long dim[] = {2, 7, 5, 0};
        int err = 0, status = 0;
        kyt_write_data_raw(s, n, chain, dim, raw.data(), type, 0, order, raster, &err, &status);
        ASSERT_EQ(status, status_success) << err;
      }
    close(s);
  }

  test_support::TempDir dir;
};

struct Stored {
  int type, order;
  long raster;
};

TEST_F(KytLayout, DirectBlocksHoldTheStoredArrayAtTheirPosition) {
  const Stored table[] = {
      {FloatValue, LowByteFirst, 1},   {FloatValue, HighByteFirst, 1},
      {SignedShort, HighByteFirst, 1}, {UnsignedShort, LowByteFirst, 1},
      {DoubleValue, LowByteFirst, 1},  {SignedInteger, HighByteFirst, 3},
  };
  // Each row rewrites a.kyt as new and reads the whole file. It then compares the bytes at the
  // reported position with what kyt_read_data_raw returns for every image and chain.
  for (const Stored &t : table) {
    SCOPED_TRACE(std::string(kyt_datatype2string(t.type)) + " " + kyt_byteorder2string(t.order));
    write("a.kyt", t.type, t.order, t.raster);
    const std::string bytes = test_support::read_file(dir.path("a.kyt"));
    const int s = open("a.kyt", "read");
    for (long n = 1; n <= 2; ++n)
      for (int chain : {1, -1}) {
        KytDataLayout layout;
        int err = 0, status = 0;
        ASSERT_EQ(kyt_data_layout(s, n, chain, &layout, &err, &status), 1);
        ASSERT_EQ(status, status_success) << err;
        EXPECT_EQ(layout.Direct, 1);
        EXPECT_EQ(layout.DataType, t.type);
        EXPECT_EQ(layout.ByteOrder, t.order);
        EXPECT_EQ(layout.RasterConfiguration, t.raster);
        ASSERT_EQ(layout.Bytes, 35 * kyt_data_sizeof(t.type));
        // The stored array as the library reads it raw.
        std::vector<unsigned char> raw(layout.Bytes);
        void *data = raw.data();
        std::size_t size = raw.size();
        int rtype = 0, order = 0, raster = 0;
        long offset = 0;
        kyt_read_data_raw(s, n, chain, nullptr, &size, &data, &rtype, &offset, &order, &raster,
                          &err, &status);
        ASSERT_EQ(status, status_success) << err;
        // Checked before memcmp, so a position or size past the end of the file fails the test
        // instead of reading outside `bytes`.
        ASSERT_LE(static_cast<std::size_t>(layout.Position) + layout.Bytes, bytes.size());
        EXPECT_EQ(std::memcmp(bytes.data() + layout.Position, raw.data(), layout.Bytes), 0)
            << "image " << n << " chain " << chain;
      }
    close(s);
    // Releases the stream table so the next row can open a.kyt as new again.
    kyt_free_all();
  }
}

TEST_F(KytLayout, BlocksThatDoNotLieAsTheyAreAreNotDirect) {
  write("plain.kyt", FloatValue, LowByteFirst, 1);
  // With gzip set, packed.kyt stores its data compressed inside an otherwise plain file.
  // whole.kyt.gz is compressed as a whole through its name, and plain.kyt is opened "old" to show
  // that a writable stream is not direct either.
  kyt_set_datacompression(CMPR_GZIP);
  write("packed.kyt", FloatValue, LowByteFirst, 1);
  kyt_set_datacompression(0);
  write("whole.kyt.gz", FloatValue, LowByteFirst, 1);
  struct Case {
    const char *name, *mode;
  };
  for (const Case c :
       {Case{"packed.kyt", "read"}, Case{"whole.kyt.gz", "read"}, Case{"plain.kyt", "old"}}) {
    SCOPED_TRACE(std::string(c.name) + " " + c.mode);
    const int s = open(c.name, c.mode);
    KytDataLayout layout;
    // Preset to 1 so the check below shows that kyt_data_layout clears it, rather than leaving it
    // as it was.
    layout.Direct = 1;
    int err = 0, status = 0;
    EXPECT_EQ(kyt_data_layout(s, 1, 1, &layout, &err, &status), 1);
    EXPECT_EQ(status, status_success) << err;
    EXPECT_EQ(layout.Direct, 0);
    // Bytes still gives the size of the 35 floats, 140 bytes, even where the block is stored
    // compressed.
    EXPECT_EQ(layout.Bytes, 35 * sizeof(float));
    close(s);
  }
}

TEST_F(KytLayout, MissingBlocksAndStreamsAreErrors) {
  write("a.kyt", FloatValue, LowByteFirst, 1);
  const int s = open("a.kyt", "read");
  struct Case {
    int stream;
    long number;
    int result, error;
  };
  // Only the missing block returns 0. A stream that is not open, or one out of range, returns 1
  // but still reports its error and a failed status.
  for (const Case c : {Case{s, 3, 0, CouldNotFindHeader}, Case{s + 1, 1, 1, NoFileOpen},
                       Case{-1, 1, 1, InvalidStream}}) {
    int err = 0, status = 0;
    KytDataLayout layout;
    EXPECT_EQ(kyt_data_layout(c.stream, c.number, 1, &layout, &err, &status), c.result);
    EXPECT_EQ(err, c.error);
    EXPECT_NE(status, status_success);
  }
  close(s);
}

} // namespace
