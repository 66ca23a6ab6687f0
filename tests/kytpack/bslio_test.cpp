// BSL input: header files of memories opened as read-only kyt streams, their
// chains, blocks and keys, frame data read from the binary files, and the
// header files that cannot be opened.
#include "datafile/bslio.h"
#include "datafile/kytio.h"
#include "kytio_open.h"

#include "capture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using test_support::read_file;
using test_support::write_file;

// Each test gets a fresh temporary folder holding data.bsl, a header of two memories: memory 1 of
// ten 256 x 256 frames naming mem1.bin, which is never written, and memory 2 of two 4 x 3 frames
// whose floats are in mem2.bin.
class Bsl : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    // Streams left open by an earlier test are freed first, and the input byte order is set back
    // to 0, so a test that changes it cannot affect the next.
    kyt_free_all();
    kyt_set_bsl_input_byteorder(0);
    // Memory 2: two frames of 4 x 3 floats, frame f holding 100 f + i.
    std::vector<float> frames(24);
    for (std::size_t i = 0; i < frames.size(); ++i)
      frames[i] = static_cast<float>(100 * (1 + i / 12) + i % 12);
    std::string bytes(frames.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), frames.data(), bytes.size());
    write_file(dir.path("mem2.bin"), bytes);
    header = dir.path("data.bsl");
    // The title line has spaces and a carriage return around it; the Title key is expected without
    // them.
    write_file(header, "  Title line \r\nSub title\n256 256 10 0 0 0 0 0 0 0\nmem1.bin\n"
                       "4 3 2 0 0 0 0 0 0 0\nmem2.bin\n");
  }
  void TearDown() override {
    kyt_free_all();
    kyt_set_bsl_input_byteorder(0);
  }

  // Reads one header key; a failed lookup yields "<error N>" with the error code, so a mismatch
  // shows the cause in the expectation's message.
  std::string key(int s, long number, int chain, const char *k) {
    const char *value = nullptr;
    int err = 0, status = 0;
    kyt_read_header_string(s, number, chain, k, &value, &err, &status);
    return status == status_success ? value : "<error " + std::to_string(err) + ">";
  }

  test_support::TempDir dir;
  std::string header;
};

TEST_F(Bsl, MemoriesBecomeChainsAndFramesBlocks) {
  const std::string before = read_file(header);
  int err = 0, status = 0;
  const int s = kyt_open_data_file(header.c_str(), "read", &err, &status);
  ASSERT_GE(s, 0) << err;
  const long *chains = kyt_chain_numbers(s, &err, &status);
  ASSERT_NE(chains, nullptr);
  // The first entry is the count of chains: the general chain 0 and one chain for each of the two
  // memories.
  EXPECT_EQ(std::vector<long>(chains, chains + 4), (std::vector<long>{3, 0, 1, 2}));
  const long *blocks = kyt_block_numbers(s, 1, &err, &status);
  ASSERT_NE(blocks, nullptr);
  // blocks[0] is the number of blocks of chain 1, the ten frames of memory 1.
  EXPECT_EQ(blocks[0], 10);
  EXPECT_EQ(kyt_test_header(s, 2, 2, &err, &status), 1);
  // Memory 2 has only two frames, so block 3 of chain 2 does not exist.
  EXPECT_EQ(kyt_test_header(s, 3, 2, &err, &status), 0);

  EXPECT_EQ(key(s, 3, 1, "Dim_1"), "256");
  EXPECT_EQ(key(s, 3, 1, "Dim_2"), "256");
  EXPECT_EQ(key(s, 3, 1, "DataType"), "FloatValue");
  EXPECT_EQ(key(s, 3, 1, "ByteOrder"), kyt_byteorder2string(kyt_byteorder()));
  EXPECT_EQ(key(s, 3, 1, "Compression"), "None");
  EXPECT_EQ(key(s, 1, 2, "Title"), "Title line");
  EXPECT_EQ(key(s, 1, 2, "SubTitle"), "Sub title");
  int e = 0;
  const DBlock *third = open_read_block(s, 3, 1, &e);
  ASSERT_NE(third, nullptr);
  // Frames of memory 1 are 256 x 256 floats of 4 bytes, 262144 bytes each, so frame 3 starts after
  // two of them at 524288.
  EXPECT_EQ(third->BinaryFilePos, 524288);
  EXPECT_EQ(third->BinaryFileLen, 262144u);
  EXPECT_EQ(third->BinaryFileName, dir.path("mem1.bin"));

  // Frame 2 of memory 2 read as floats; memory 1 has no binary file.
  long *dim = nullptr;
  std::size_t size = 0;
  void *data = nullptr;
  kyt_read_data(s, 2, 2, &dim, &size, &data, MFloat, &err, &status);
  ASSERT_EQ(status, status_success) << err;
  // 12 floats of 4 bytes.
  ASSERT_EQ(size, 48u);
  EXPECT_EQ(static_cast<const float *>(data)[0], 200.0f);
  EXPECT_EQ(static_cast<const float *>(data)[11], 211.0f);
  test_support::capture_stderr(
      [&] { kyt_read_data(s, 1, 1, &dim, &size, &data, MFloat, &err, &status); });
  // mem1.bin was never written, so its frame cannot be read; the printed message goes to the
  // capture.
  EXPECT_EQ(err, CouldNotGetBinaryArray);
  // The stream is read-only, so writing a key fails with 0, and closing must leave the header file
  // as it was.
  EXPECT_EQ(kyt_write_header_string(s, 1, 1, "Title", "x", &err, &status), 0);
  kyt_close_data_file(s, &err, &status);
  EXPECT_EQ(status, status_success);
  EXPECT_EQ(read_file(header), before);
}

// Keys of memories and frames in the three modes; an unknown mode is said
// and taken as 0, and the process goes on.
TEST(BslKeys, CompareInEveryMode) {
  // Mode 0 compares bytes ('a' after 'B'), mode 1 ignores case and compares text ("10" before
  // "9"), mode 2 compares numbers ("007" equals "7", "x" after "9"); a null key equals an empty
  // one.
  const struct {
    const char *a, *b;
    int smode, expected;
  } rows[] = {{"a", "B", 0, 1},   {"a", "B", 1, -1}, {"a", "A", 1, 0},   {"10", "9", 2, 1},
              {"10", "9", 1, -1}, {"x", "9", 2, 1},  {"007", "7", 2, 0}, {nullptr, "", 0, 0}};
  for (const auto &row : rows)
    EXPECT_EQ(compare_bsl_keys(row.a, row.b, row.smode), row.expected)
        << (row.a ? row.a : "null") << " " << row.b << " " << row.smode;
  int r = 2;
  // Mode 3 prints the message, then compares as mode 0: 'a' after 'B' gives 1.
  EXPECT_EQ(test_support::capture_stderr([&] { r = compare_bsl_keys("a", "B", 3); }),
            "compare: Invalid smode\n");
  EXPECT_EQ(r, 1);
}

TEST_F(Bsl, InputByteOrderSetting) {
  // The byte order set before opening shows in the ByteOrder key instead of the machine's order;
  // TearDown sets it back.
  kyt_set_bsl_input_byteorder(HighByteFirst);
  int err = 0, status = 0;
  const int s = kyt_open_data_file(header.c_str(), "old", &err, &status);
  ASSERT_GE(s, 0);
  EXPECT_EQ(key(s, 1, 2, "ByteOrder"), "HighByteFirst");
}

// A binary name that is a folder (here an empty name line) holds no frames:
// a folder opens as a stream, but its size must not be taken for bytes.
TEST_F(Bsl, BinaryNameOfAFolderReadsNothing) {
  const std::string name = dir.path("folder.bsl");
  // The dimensions claim 100000 x 100000 floats a frame; the read must fail at fopen rather than
  // take the folder's size as data.
  write_file(name, "T\nS\n100000 100000 2 0 0 0 0 0 0 0\n\n");
  int err = 0, status = 0;
  const int s = kyt_open_data_file(name.c_str(), "read", &err, &status);
  ASSERT_GE(s, 0) << err;
  long *dim = nullptr;
  std::size_t size = 0;
  void *data = nullptr;
  const std::string messages = test_support::capture_stderr(
      [&] { kyt_read_data(s, 1, 1, &dim, &size, &data, MFloat, &err, &status); });
  EXPECT_EQ(err, CouldNotGetBinaryArray);
  EXPECT_EQ(data, nullptr);
  EXPECT_NE(messages.find("get_binary_array: fopen"), std::string::npos) << messages;
  kyt_close_data_file(s, &err, &status);
}

TEST_F(Bsl, HeaderFilesThatCannotBeOpened) {
  struct Row {
    const char *name;
    std::string text;
    const char *mode;
    int error;
    long memories; // when it opens
  };
  // Rows: a title alone, nine numbers instead of ten on the dimension line, a last name line
  // without end of line (only the first memory then counts), an unknown mode, and "new"; memories
  // -1 marks a file whose text is not compared.
  const Row rows[] = {
      {"one_line.bsl", "Title only\n", "read", CannotOpenAsBslFile, 0},
      {"nine.bsl", "T\nS\n4 3 2 0 0 0 0 0 0\nmem2.bin\n", "read", CannotOpenAsBslFile, 0},
      {"no_eol.bsl", "T\nS\n4 3 2 0 0 0 0 0 0 0\nmem2.bin\n4 3 2 0 0 0 0 0 0 0\nmem2.bin", "read",
       RoutineSucceeded, 1},
      {"any.bsl", "T\nS\n4 3 2 0 0 0 0 0 0 0\nmem2.bin\n", "any", ErrorReadingGeneralBlock, 0},
      {"new.bsl", "T\nS\n4 3 2 0 0 0 0 0 0 0\nmem2.bin\n", "new", RoutineSucceeded, -1},
  };
  for (const Row &r : rows) {
    const std::string name = dir.path(r.name);
    write_file(name, r.text);
    int err = 0, status = 0, s = -1;
    test_support::capture_stderr(
        [&] { s = kyt_open_data_file(name.c_str(), r.mode, &err, &status); });
    EXPECT_EQ(err, r.error) << r.name;
    if (r.memories > 0) {
      ASSERT_GE(s, 0) << r.name;
      const long *chains = kyt_chain_numbers(s, &err, &status);
      // chains[0] counts the general chain plus each memory.
      EXPECT_EQ(chains[0], r.memories + 1) << r.name; // the general chain and the memories
    }
    if (s >= 0) kyt_close_data_file(s, &err, &status);
    // A header that failed to open, or one opened for reading, must keep its text.
    if (r.memories >= 0) {
      EXPECT_EQ(read_file(name), r.text) << r.name;
    }
  }
}

} // namespace
