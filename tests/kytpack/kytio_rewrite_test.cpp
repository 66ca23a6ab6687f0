// Header edits of blocks whose data is already on disk: the header is
// rewritten in place and the binary section stays byte for byte as it was,
// whatever the block holds in memory; an edit that no longer fits leaves the
// file untouched.
#include "datafile/cmpr.h"
#include "datafile/kytio.h"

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

// `bytes` with `from` replaced by `to`, the header padding taking up the
// difference so that the end marker stays on its block boundary.
std::string with_replaced(std::string bytes, const std::string &from, const std::string &to) {
  const std::size_t at = bytes.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at == std::string::npos) return bytes;
  bytes.replace(at, from.size(), to);
  const std::size_t end = bytes.find("\r\n}\n", at + to.size());
  if (to.size() > from.size())
    bytes.erase(end - (to.size() - from.size()), to.size() - from.size());
  if (to.size() < from.size()) bytes.insert(end, from.size() - to.size(), ' ');
  return bytes;
}

TEST_F(KytRewrite, HeadersOfOtherWritersKeepTheirMeaningWhenRewritten) {
  struct Row {
    const char *what;
    const char *lines; // in place of "Title = before ;" of image 2
    const char *key;   // a key that reads back unchanged
    const char *value;
    const char *gone; // a key the rewrite drops, or null
  };
  const Row rows[] = {
      // Raw line ends in a value; "}" and a line end must not become an end marker.
      {"raw line ends", "Title = a\r\n}\nb ;", "Title", "a}b", nullptr},
      // A key after ";" on the same line may begin with "#".
      {"hash key", "Title = before ; #Note = n ;", "#Note", "n", nullptr},
      // Format keys after other keys are not read while locating (except in
      // the first block of a file, which may be its general block).
      {"stray format keys",
       "Title = before ;\r\nKYT_BinaryFileName = elsewhere.bin ;\r\n"
       "KYT_DataFormatVersion = 2.42 ;",
       "Title", "before", "KYT_BinaryFileName"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    close(write_images(FloatValue, CMPR_NONE));
    const std::string bytes = read_file(name);
    const std::size_t second = kHeader + 512; // image 2: behind 64 floats and padding
    const std::string made =
        bytes.substr(0, second) + with_replaced(bytes.substr(second), "Title = before ;", r.lines);
    test_support::write_file(name, made);
    int s = open("old");
    kyt_write_header_string(s, 2, 1, "Edited", "yes", &err, &status);
    ASSERT_EQ(status, status_success) << err;
    close(s);
    const std::string after = read_file(name);
    ASSERT_EQ(after.size(), made.size());
    EXPECT_EQ(after.substr(0, second), made.substr(0, second));
    EXPECT_EQ(after.substr(second + kHeader), made.substr(second + kHeader));
    EXPECT_EQ(after.find("}\n", second), second + kHeader - 2)
        << "a second end marker in the header";

    s = open("read");
    const long *numbers = kyt_block_numbers(s, 1, &err, &status);
    ASSERT_NE(numbers, nullptr);
    EXPECT_EQ(numbers[0], 2);
    const char *text = nullptr;
    kyt_read_header_string(s, 2, 1, r.key, &text, &err, &status);
    EXPECT_EQ(status, status_success);
    EXPECT_STREQ(text, r.value);
    kyt_read_header_string(s, 2, 1, "Edited", &text, &err, &status);
    EXPECT_STREQ(text, "yes");
    if (r.gone) {
      EXPECT_EQ(kyt_read_header_string(s, 2, 1, r.gone, &text, &err, &status), 0);
    }
    EXPECT_EQ(read_floats(s, 1), sample());
    EXPECT_EQ(read_floats(s, 2), sample());
    close(s);
  }
}

TEST_F(KytRewrite, FilesReadWithBoundaryOneAreNotWritten) {
  // A version-1 file, and one whose header does not end on the boundary: a
  // header written there may end on a boundary and hide the blocks before.
  const std::string files[] = {
      "{\r\nImage = 1 ;\r\nSize = 16 ;\r\nDim_1 = 4 ;\r\n}\n" + std::string(16, '\0'),
      "{\r\nKYT_DataBlockID = 1.Image.Psd ;\r\nKYT_BinarySize = 16 ;\r\nDim_1 = 4 ;\r\n}\n" +
          std::string(16, '\0'),
  };
  for (const std::string &bytes : files) {
    test_support::write_file(name, bytes);
    int s = -1;
    test_support::capture_stderr([&] { s = open("old"); });
    EXPECT_EQ(kyt_write_header_string(s, 1, 1, "Title", "t", &err, &status), 0);
    EXPECT_EQ(err, FileIsNotWritable);
    kyt_delete_key(s, 1, 1, "Dim_1", &err, &status);
    EXPECT_EQ(err, FileIsNotWritable);
    std::vector<float> image = sample();
    const long dim[] = {1, 64};
    kyt_write_data(s, 2, 1, dim, image.data(), MFloat, &err, &status);
    EXPECT_EQ(err, FileIsNotWritable);
    close(s);
    EXPECT_EQ(read_file(name), bytes);
  }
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
