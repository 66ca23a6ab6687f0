// Header edits of blocks whose data is already on disk: the header is
// rewritten in place and the binary section stays byte for byte as it was,
// whatever the block holds in memory; an edit that no longer fits leaves the
// file untouched.
#include "cmpr.h"
#include "kytio.h"

#include "capture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test_support::read_file;

// Header text of every block written here (the minimum header size).
constexpr std::size_t kHeader = 8192;

std::vector<float> sample() {
  std::vector<float> image(64);
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<float>(i % 13) * 3.0f + 1.0f;
  return image;
}

class KytRewrite : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    reset();
  }
  void TearDown() override { reset(); }
  static void reset() {
    kyt_free_all();
    kyt_general_block(0);
    kyt_set_datatype(0);
    kyt_set_datacompression(0);
    kyt_set_minimumheadersize(kHeader);
  }

  int open(const char *mode) {
    const int s = kyt_open_data_file(name.c_str(), mode, &err, &status);
    EXPECT_GE(s, 0) << mode << " " << err;
    return s;
  }
  void close(int s) {
    kyt_close_data_file(s, &err, &status);
    EXPECT_EQ(status, status_success) << err;
  }
  // Images 1 and 2 as 8 x 8 arrays with a "Title", written in the given type
  // and compression; the stream stays open.
  int write_images(int type, int compression) {
    kyt_set_datatype(type);
    kyt_set_datacompression(compression);
    const int s = open("new");
    std::vector<float> image = sample();
    const long dim[] = {2, 8, 8};
    for (long n : {1L, 2L}) {
      kyt_write_header_string(s, n, 1, "Title", "before", &err, &status);
      kyt_write_data(s, n, 1, dim, image.data(), MFloat, &err, &status);
      EXPECT_EQ(status, status_success) << err;
    }
    kyt_set_datatype(0);
    kyt_set_datacompression(0);
    return s;
  }
  std::vector<float> read_floats(int s, long n) {
    long *dim = nullptr;
    std::size_t size = 0;
    void *data = nullptr;
    kyt_read_data(s, n, 1, &dim, &size, &data, MFloat, &err, &status);
    if (status != status_success) return {};
    const auto *f = static_cast<const float *>(data);
    return std::vector<float>(f, f + size / sizeof(float));
  }

  test_support::TempDir dir;
  std::string name = dir.path("images.kyt");
  int err = 0;
  int status = 0;
};

enum class When { AfterDataStillOpen, ReopenedUnread, ReopenedReadAsOtherType };
enum class Edit { Change, Delete };

TEST_F(KytRewrite, HeaderEditsKeepEveryBinarySection) {
  struct Stored {
    int type;
    int other; // a machine type that is not the stored one
  };
  const Stored types[] = {{FloatValue, MDouble},
                          {DoubleValue, MFloat},
                          {UnsignedShort, MFloat},
                          {SignedInteger, MFloat}};
  for (int compression : {CMPR_NONE, CMPR_GZIP, CMPR_ZLIB})
    for (const Stored &t : types)
      for (When when :
           {When::AfterDataStillOpen, When::ReopenedUnread, When::ReopenedReadAsOtherType})
        for (Edit edit : {Edit::Change, Edit::Delete}) {
          SCOPED_TRACE(testing::Message()
                       << "compression " << compression << " type " << t.type << " when "
                       << static_cast<int>(when) << " edit " << static_cast<int>(edit));
          int s = write_images(t.type, compression);
          if (when != When::AfterDataStillOpen) {
            close(s);
            s = open("old");
          }
          const std::string before = read_file(name);
          ASSERT_GT(before.size(), 2 * kHeader);
          if (when == When::ReopenedReadAsOtherType) {
            long *dim = nullptr;
            std::size_t size = 0;
            void *data = nullptr;
            kyt_read_data(s, 1, 1, &dim, &size, &data, t.other, &err, &status);
            ASSERT_EQ(status, status_success) << err;
          }
          if (edit == Edit::Change)
            kyt_write_header_string(s, 1, 1, "Title", "edited", &err, &status);
          else
            kyt_delete_key(s, 1, 1, "Title", &err, &status);
          EXPECT_EQ(status, status_success) << err;
          close(s);

          const std::string after = read_file(name);
          ASSERT_EQ(after.size(), before.size());
          EXPECT_TRUE(after.compare(kHeader, std::string::npos, before, kHeader) == 0)
              << "a binary section or the next block changed";
          s = open("read");
          const char *title = nullptr;
          kyt_read_header_string(s, 1, 1, "Title", &title, &err, &status);
          if (edit == Edit::Change) {
            EXPECT_EQ(status, status_success);
            EXPECT_STREQ(title, "edited");
          } else {
            EXPECT_EQ(err, CouldNotFindSymbol);
          }
          EXPECT_EQ(read_floats(s, 1), sample());
          EXPECT_EQ(read_floats(s, 2), sample());
          close(s);
        }
}

TEST_F(KytRewrite, GeneralBlockEditKeepsItsBinarySection) {
  // A general block with data of its own, as another writer may leave it.
  kyt_general_block(1);
  int s = open("new");
  std::vector<float> image = sample();
  const long dim[] = {1, 64};
  kyt_write_data(s, 0, 0, dim, image.data(), MFloat, &err, &status);
  ASSERT_EQ(status, status_success) << err;
  kyt_write_data(s, 1, 1, dim, image.data(), MFloat, &err, &status);
  close(s);
  const std::string before = read_file(name);

  s = open("old");
  kyt_write_header_string(s, 0, 0, "Title", "file-wide", &err, &status);
  ASSERT_EQ(status, status_success) << err;
  close(s);
  const std::string after = read_file(name);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_TRUE(after.compare(kHeader, std::string::npos, before, kHeader) == 0);
  // The data block behind it is still found.
  s = open("read");
  EXPECT_EQ(read_floats(s, 1), sample());
  close(s);
}

TEST_F(KytRewrite, EditThatNoLongerFitsLeavesTheFileUnchanged) {
  int s = write_images(FloatValue, CMPR_NONE);
  close(s);
  const std::string before = read_file(name);
  s = open("old");
  const std::string huge(9000, 'x');
  kyt_write_header_string(s, 1, 1, "Title", huge.c_str(), &err, &status);
  EXPECT_EQ(status, status_success);
  test_support::capture_stderr([&] { kyt_close_data_file(s, &err, &status); });
  EXPECT_EQ(status, status_error);
  EXPECT_EQ(err, WriteDataError);
  EXPECT_EQ(read_file(name), before);
  // The failed block is given up; the stream then closes.
  close(s);
  EXPECT_EQ(read_file(name), before);
}

TEST_F(KytRewrite, AppendOnlyStreamRefusesToRewriteWrittenBlocks) {
  int s = write_images(FloatValue, CMPR_NONE);
  close(s);
  s = open("append");
  std::vector<float> image = sample();
  const long dim[] = {2, 8, 8};
  kyt_write_data(s, 3, 1, dim, image.data(), MFloat, &err, &status);
  ASSERT_EQ(status, status_success);
  const std::string before = read_file(name);
  // Image 3 is on disk now; every write of this stream would go to the end.
  EXPECT_EQ(kyt_write_header_string(s, 3, 1, "Title", "late", &err, &status), 0);
  EXPECT_EQ(err, FileIsNotWritable);
  kyt_write_data(s, 3, 1, dim, image.data(), MFloat, &err, &status);
  EXPECT_EQ(err, FileIsNotWritable);
  close(s);
  EXPECT_EQ(read_file(name), before);
  s = open("read");
  const long *numbers = kyt_block_numbers(s, 1, &err, &status);
  ASSERT_NE(numbers, nullptr);
  EXPECT_EQ(std::vector<long>(numbers, numbers + numbers[0] + 1), (std::vector<long>{3, 1, 2, 3}));
  EXPECT_EQ(read_floats(s, 3), sample());
  close(s);
}

} // namespace
