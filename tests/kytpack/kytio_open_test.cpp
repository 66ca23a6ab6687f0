// Streams of kyt files: the open modes, locating the blocks of files of every
// version, the active block written when another is needed, closing with
// compression, and broken files.
#include "datafile/kytio.h"
#include "kytio_open.h"

#include "capture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using test_support::read_file;
using test_support::write_file;

class KytFiles : public testing::Test {
protected:
  // Every test starts with no streams, general blocks off and a minimum header size of 8192 bytes.
  // Each header written here is therefore 8192 bytes long, and the file sizes checked below rely
  // on that.
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    kyt_free_all();
    kyt_general_block(0);
    kyt_set_minimumheadersize(8192);
  }
  void TearDown() override {
    kyt_free_all();
    kyt_general_block(0);
  }

  std::string path(const char *name) const { return dir.path(name); }

  int open(const std::string &name, const char *mode) {
    // Neither -99 value is a result the checks expect, so a check shows whether the call set both.
    last_error = -99;
    last_status = -99;
    return kyt_open_data_file(name.c_str(), mode, &last_error, &last_status);
  }
  void close(int stream) {
    kyt_close_data_file(stream, &last_error, &last_status);
    EXPECT_EQ(last_status, status_success) << last_error;
  }

  // Writes block `number` of chain `chain` with one key and `bytes` of data;
  // the block goes to disk when another block becomes active.
  bool put(int stream, long number, int chain, const char *title, std::size_t bytes = 0) {
    int err = 0;
    // Opening a block may first write out the block that was active, so err can report a failure
    // of that earlier write, as the rewrite test shows.
    DBlock *b = open_write_block(stream, number, chain, &err);
    last_error = err;
    if (!b) return false;
    insert_string(*b, "Title", title);
    if (bytes) {
      // DataStore owns the bytes and Data points into it. Setting DataChanged and HeaderChanged
      // marks the block to be written once it stops being active.
      b->DataStore.assign(bytes, 0x11);
      b->Data = b->DataStore.data();
      b->DataLen = bytes;
      b->Flags.DataChanged = 1;
    }
    b->Flags.HeaderChanged = 1;
    return true;
  }

  std::string title(int stream, long number, int chain = 1) {
    int err = 0;
    DBlock *b = open_read_block(stream, number, chain, &err);
    if (!b) return "<error " + std::to_string(err) + ">";
    // Found through search_general, so the title may come from the general block.
    SElement *s = search_general(*b, "Title");
    return s ? s->String : "<none>";
  }

  std::vector<long> blocks(int stream, int chain = 1) {
    const long *n = kyt_block_numbers(stream, chain, &last_error, &last_status);
    // The first element is the count, so count + 1 entries are copied. A null array gives an empty
    // vector.
    return n ? std::vector<long>(n, n + n[0] + 1) : std::vector<long>{};
  }

  test_support::TempDir dir;
  int last_error = 0;
  int last_status = 0;
};

TEST_F(KytFiles, OpenModesOnMissingEmptyKytAndOtherFiles) {
  write_file(path("empty.kyt"), "");
  write_file(path("text.txt"), "not a data file\n");
  std::filesystem::create_directory(path("folder.kyt"));
  std::filesystem::create_directory(path("folder.kyt.gz"));
  {
    const int s = open(path("one.kyt"), "new");
    ASSERT_TRUE(put(s, 1, 1, "first", 10));
    close(s);
  }
  struct Row {
    const char *file;
    const char *mode;
    bool opens;
    int error;
  };
  // An empty file opens only in "read" and "any", since "old" needs a header. A text file is
  // refused with a different error in "any" than in "read". An unknown mode, a missing .gz file or
  // a folder never opens.
  const Row rows[] = {
      {"missing.kyt", "read", false, CouldNotOpenFile},
      {"missing.kyt", "old", false, CouldNotOpenFile},
      {"empty.kyt", "old", false, CouldNotFindHeader},
      {"empty.kyt", "any", true, RoutineSucceeded},
      {"empty.kyt", "read", true, RoutineSucceeded},
      {"one.kyt", "old", true, RoutineSucceeded},
      {"one.kyt", "read", true, RoutineSucceeded},
      {"one.kyt", "any", true, RoutineSucceeded},
      {"text.txt", "any", false, ErrorReadingGeneralBlock},
      {"text.txt", "read", false, CannotOpenAsBslFile},
      {"x.kyt.gz", "old", false, CouldNotOpenFile},
      {"x.kyt.gz", "any", false, CouldNotOpenFile},
      {"x.kyt.gz", "read", false, CouldNotOpenFile},
      {"new.kyt", "bogus", false, CouldNotOpenFile},
      {"folder.kyt", "read", false, CouldNotOpenFile},
      {"folder.kyt", "old", false, CouldNotOpenFile},
      {"folder.kyt", "any", false, CouldNotOpenFile},
      {"folder.kyt", "new", false, CouldNotOpenFile},
      {"folder.kyt", "append", false, CouldNotOpenFile},
      {"folder.kyt.gz", "read", false, CouldNotOpenFile},
  };
  for (const Row &r : rows) {
    int s = -1;
    test_support::capture_stderr([&] { s = open(path(r.file), r.mode); });
    EXPECT_EQ(s >= 0, r.opens) << r.file << " " << r.mode;
    EXPECT_EQ(last_error, r.error) << r.file << " " << r.mode;
    EXPECT_EQ(last_status, r.opens ? status_success : status_error) << r.file << " " << r.mode;
    if (s >= 0) close(s);
  }
  // Opening a file that is not a kyt file in "any" prints the error report but leaves the file as
  // it was.
  const std::string report = test_support::capture_stderr([&] { open(path("text.txt"), "any"); });
  EXPECT_NE(report.find("   KYT FILE ERROR\n   This file is not a KYT file\n"), std::string::npos);
  EXPECT_EQ(read_file(path("text.txt")), "not a data file\n");
}

TEST_F(KytFiles, TwentyStreamsAtOnce) {
  std::vector<int> streams;
  for (int i = 0; i < KytMaxFiles; ++i) {
    streams.push_back(open(path(("f" + std::to_string(i) + ".kyt").c_str()), "temp"));
    // Streams are numbered from 0 in the order they are opened.
    ASSERT_EQ(streams.back(), i);
  }
  EXPECT_EQ(open(path("one_more.kyt"), "new"), -1);
  EXPECT_EQ(last_error, NoMoreStreamsAvailable);
  close(streams[7]);
  // Closing stream 7 frees it, and the next open takes the lowest free number.
  EXPECT_EQ(open(path("again.kyt"), "temp"), 7);
}

TEST_F(KytFiles, GeneralBlockAndTwoDataBlocks) {
  kyt_general_block(1);
  const std::string name = path("general.kyt");
  int s = open(name, "new");
  // Block 0 of chain 0 is the general block. The data blocks follow in the order 2, then 1.
  ASSERT_TRUE(put(s, 0, 0, "file title"));
  ASSERT_TRUE(put(s, 2, 1, "second", 100));
  ASSERT_TRUE(put(s, 1, 1, "first", 600));
  int err = 0;
  // Once data blocks exist, the general block can no longer be opened for writing.
  EXPECT_EQ(open_write_block(s, 0, 0, &err), nullptr);
  EXPECT_EQ(err, GeneralBlockNotFirst);
  close(s);

  const std::string bytes = read_file(name);
  // The block count ends up in the general block, followed by blanks that keep its value field as
  // wide as before.
  EXPECT_NE(bytes.find("KYT_DataBlocks = 2            ;"), std::string::npos);
  // Three 8192-byte headers, one for the general block and one per image, plus 100 data bytes
  // padded to 512 and 600 padded to 1024.
  EXPECT_EQ(bytes.size(), 8192u * 3 + 512 + 1024);

  kyt_general_block(0);
  s = open(name, "read");
  ASSERT_GE(s, 0);
  // Numbers come back sorted, 1 and 2, although block 2 was written first.
  EXPECT_EQ(blocks(s), (std::vector<long>{2, 1, 2}));
  const long *chains = kyt_chain_numbers(s, &last_error, &last_status);
  ASSERT_NE(chains, nullptr);
  // Two chains: the general chain 0 and image chain 1.
  EXPECT_EQ(std::vector<long>(chains, chains + 3), (std::vector<long>{2, 0, 1}));
  EXPECT_EQ(title(s, 1), "first");
  EXPECT_EQ(title(s, 2), "second");
  // Keys missing in a data block come from the general block.
  int e = 0;
  DBlock *b = open_read_block(s, 1, 1, &e);
  ASSERT_NE(b, nullptr);
  remove_string(*b, "Title");
  EXPECT_EQ(search_general(*b, "Title")->String, "file title");
  long lo = 0, hi = 0;
  // Chain 1 spans blocks 1 to 2. Chain -1 has no blocks, which gives 0 and CouldNotFindHeader.
  EXPECT_EQ(kyt_search_minmax_number(s, 1, &lo, &hi, &last_error, &last_status), 1);
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 2);
  EXPECT_EQ(kyt_search_minmax_number(s, -1, &lo, &hi, &last_error, &last_status), 0);
  EXPECT_EQ(last_error, CouldNotFindHeader);
  EXPECT_EQ(kyt_test_header(s, 2, 1, &last_error, &last_status), 1);
  EXPECT_EQ(kyt_test_header(s, 3, 1, &last_error, &last_status), 0);
  EXPECT_EQ(last_status, status_success);
  EXPECT_EQ(file_table()[s].Version.Minor, 42);
  close(s);
  // Reading and closing leave the file byte for byte unchanged.
  EXPECT_EQ(read_file(name), bytes);
}

TEST_F(KytFiles, ChainsMappedByTheGeneralBlockAreListedUnderTheirNumbers) {
  kyt_general_block(1);
  const std::string name = path("mapped.kyt");
  int s = open(name, "new");
  int err = 0, status = 0;
  // KYT_DataKey-2 in the general block names chain 2 Detector.B, so its blocks carry that name in
  // their block id.
  kyt_write_header_string(s, 0, 0, "KYT_DataKey-2", "Detector.B", &err, &status);
  ASSERT_EQ(status, status_success);
  ASSERT_TRUE(put(s, 1, 1, "image", 16));
  ASSERT_TRUE(put(s, 1, 2, "detector", 16));
  ASSERT_TRUE(put(s, 1, -1, "errors", 16));
  close(s);
  for (const char *mode : {"read", "old"}) {
    s = open(name, mode);
    ASSERT_GE(s, 0);
    const long *chains = kyt_chain_numbers(s, &last_error, &last_status);
    ASSERT_NE(chains, nullptr) << mode << " " << last_error;
    EXPECT_EQ(std::vector<long>(chains, chains + chains[0] + 1),
              (std::vector<long>{4, -1, 0, 1, 2}));
    EXPECT_EQ(title(s, 1, 2), "detector");
    close(s);
  }
  EXPECT_NE(read_file(name).find("KYT_DataBlockID = 1.Detector.B ;"), std::string::npos);
}

TEST_F(KytFiles, ImagesWrittenOutOfOrderAreReadInFileOrder) {
  const std::string name = path("order.kyt");
  int s = open(name, "new");
  ASSERT_TRUE(put(s, 2, 1, "two"));
  ASSERT_TRUE(put(s, 1, 1, "one"));
  close(s);
  const std::string bytes = read_file(name);
  // Block 2 lies before block 1 in the file because it was written first.
  ASSERT_LT(bytes.find("KYT_DataBlockID = 2.Image.Psd"),
            bytes.find("KYT_DataBlockID = 1.Image.Psd"));

  s = open(name, "old");
  ASSERT_GE(s, 0);
  const DFile &f = file_table()[s];
  EXPECT_EQ(f.Version.Major, 2);
  EXPECT_EQ(f.Version.Minor, 0);
  EXPECT_EQ(blocks(s), (std::vector<long>{2, 1, 2}));
  EXPECT_EQ(title(s, 1), "one");
  // LastBlockInFile follows the order in the file, not the numbers, so it is block 1.
  EXPECT_EQ(f.LastBlockInFile->BlockKey, "1");
  // A new block goes after the last one, and keys of existing blocks stay.
  ASSERT_TRUE(put(s, 3, 1, "three"));
  int err = 0;
  // Reopening block 2 for writing and adding a key keeps its Title, as the reread below checks.
  DBlock *two = open_write_block(s, 2, 1, &err);
  ASSERT_NE(two, nullptr);
  insert_string(*two, "Note", "added");
  two->Flags.HeaderChanged = 1;
  close(s);
  s = open(name, "read");
  EXPECT_EQ(blocks(s), (std::vector<long>{3, 1, 2, 3}));
  EXPECT_EQ(title(s, 2), "two");
  EXPECT_EQ(title(s, 3), "three");
  close(s);
}

TEST_F(KytFiles, BlockRewrittenInPlaceButNotGrown) {
  const std::string name = path("rewrite.kyt");
  int s = open(name, "new");
  ASSERT_TRUE(put(s, 1, 1, "short", 4));
  ASSERT_TRUE(put(s, 2, 1, "next", 4));
  close(s);
  const auto size = read_file(name).size();

  s = open(name, "old");
  // The longer title still fits the 8192-byte header, so block 1 is rewritten where it stands and
  // the file keeps its size.
  ASSERT_TRUE(put(s, 1, 1, "changed but fits"));
  close(s);
  EXPECT_EQ(read_file(name).size(), size);
  s = open(name, "old");
  EXPECT_EQ(title(s, 1), "changed but fits");
  EXPECT_EQ(title(s, 2), "next");

  // A 9000-character title no longer fits the header. The failure appears only when block 1 is
  // written out, which happens as block 2 is opened, and the file keeps the earlier title.
  ASSERT_TRUE(put(s, 1, 1, std::string(9000, 'x').c_str()));
  int err = 0;
  test_support::capture_stderr([&] { EXPECT_EQ(open_read_block(s, 2, 1, &err), nullptr); });
  EXPECT_EQ(err, WriteDataError);
  close(s);
  s = open(name, "read");
  EXPECT_EQ(title(s, 1), "changed but fits");
  close(s);
}

TEST_F(KytFiles, CompressedFilesAreWrittenAndRead) {
  for (const char *file : {"packed.kyt.gz", "packed.kyt.Z"}) {
    const std::string name = path(file);
    int s = open(name, "new");
    ASSERT_GE(s, 0);
    ASSERT_TRUE(put(s, 1, 1, "packed", 5000));
    close(s);
    // 5000 equal bytes shrink to well under 2000, which shows that the file was compressed.
    EXPECT_LT(read_file(name).size(), 2000u) << file;
    s = open(name, "read");
    ASSERT_GE(s, 0) << file;
    EXPECT_EQ(title(s, 1), "packed");
    close(s);
  }
}

TEST_F(KytFiles, AppendAddsBlocksAtTheEndOfPlainAndCompressedFiles) {
  for (const char *file : {"append.kyt", "append.kyt.gz"}) {
    const std::string name = path(file);
    int s = open(name, "new");
    ASSERT_TRUE(put(s, 1, 1, "one", 10));
    close(s);
    s = open(name, "append");
    ASSERT_GE(s, 0) << file;
    EXPECT_TRUE(blocks(s).empty()); // existing blocks are not read
    ASSERT_TRUE(put(s, 2, 1, "two", 10));
    close(s);
    s = open(name, "read");
    ASSERT_GE(s, 0) << file;
    // The reread finds the old block and the appended one under their own numbers.
    EXPECT_EQ(blocks(s), (std::vector<long>{2, 1, 2})) << file;
    EXPECT_EQ(title(s, 1), "one");
    EXPECT_EQ(title(s, 2), "two");
    close(s);
  }
  // Numbering restarts in the appended part.
  EXPECT_NE(read_file(path("append.kyt")).rfind("HeaderID = KH:000001:000000:000000"),
            read_file(path("append.kyt")).find("HeaderID = KH:000001:000000:000000"));
}

// A compressed file is read alike whether its contents are kept in memory,
// go to a temporary file from the start, or move there part way through;
// also a file of two streams (appended to) and one that decompresses to
// nothing.
TEST_F(KytFiles, CompressedFileReadsAlikeFromMemoryAndTemporaryFile) {
  std::mt19937 rng(21);
  // The first block's bytes take only seven values and compress well. The second block is random
  // and 70001 bytes long.
  std::vector<unsigned char> first(40000), second(70001);
  for (unsigned char &c : first)
    c = static_cast<unsigned char>(rng() % 7);
  for (unsigned char &c : second)
    c = static_cast<unsigned char>(rng());
  const std::string name = path("limits.kyt.gz");
  const auto write = [&](const char *mode, long number, std::vector<unsigned char> &data) {
    const int s = open(name, mode);
    ASSERT_GE(s, 0);
    const long dim[] = {1, static_cast<long>(data.size()), 0};
    kyt_write_data_raw(s, number, 1, dim, data.data(), UnsignedByte, 0, kyt_byteorder(), 1,
                       &last_error, &last_status);
    ASSERT_EQ(last_status, status_success);
    close(s);
  };
  write("new", 1, first);
  write("append", 2, second);
  const std::string empty = path("empty.kyt.gz");
  write_file(empty, std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00"
                                "\x00\x00\x00\x00\x00",
                                20));
  // Setting a limit returns the one in force, so this call yields the default. The default is
  // tested first and put back at the end.
  const std::size_t default_limit = kyt_set_inflate_memory_limit(0);
  for (const std::size_t limit :
       {default_limit, std::size_t{0}, std::size_t{1}, std::size_t{50000}, std::size_t{200000}}) {
    SCOPED_TRACE(limit);
    kyt_set_inflate_memory_limit(limit);
    const int s = open(name, "read");
    ASSERT_GE(s, 0);
    EXPECT_EQ(blocks(s), (std::vector<long>{2, 1, 2}));
    for (const auto &[number, data] :
         {std::pair<long, const std::vector<unsigned char> *>{1, &first}, {2, &second}}) {
      long *dim = nullptr;
      std::size_t size = 0;
      void *got = nullptr;
      // With size 0 and a null pointer, the call returns the data buffer and its size.
      kyt_read_data_raw(s, number, 1, &dim, &size, &got, nullptr, nullptr, nullptr, nullptr,
                        &last_error, &last_status);
      ASSERT_EQ(last_status, status_success) << number;
      ASSERT_EQ(size, data->size());
      const auto *bytes = static_cast<const unsigned char *>(got);
      EXPECT_TRUE(std::equal(data->begin(), data->end(), bytes)) << number;
    }
    close(s);
    const int e = open(empty, "read");
    EXPECT_GE(e, 0);
    if (e >= 0) {
      // A file that decompresses to nothing opens with no blocks.
      EXPECT_EQ(blocks(e), std::vector<long>{});
      close(e);
    }
  }
  kyt_set_inflate_memory_limit(default_limit);
}

// Every name in a folder, hidden ones included, sorted.
std::vector<std::string> entries(const std::string &folder) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // Sorted because directory iteration order is unspecified.
  std::sort(names.begin(), names.end());
  return names;
}

// Writes block `number` of `bytes` random bytes to a stream; it goes to the
// stream's file at once, so closing has nothing left to write but the file.
void write_random_block(int stream, long number, std::size_t bytes) {
  // Seeding with the block number makes each block's bytes repeatable.
  std::mt19937 rng(static_cast<unsigned>(number));
  std::vector<unsigned char> data(bytes);
  for (unsigned char &c : data)
    c = static_cast<unsigned char>(rng());
  const long dim[] = {1, static_cast<long>(bytes), 0};
  int err = 0, status = 0;
  kyt_write_data_raw(stream, number, 1, dim, data.data(), UnsignedByte, 0, kyt_byteorder(), 1, &err,
                     &status);
  EXPECT_EQ(status, status_success) << err;
}

// While it lives, no file of this process grows beyond `bytes`: a write past
// the limit fails (EFBIG) instead of ending the process, also for root.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    // The soft limit can be lowered only within the hard limit. Otherwise ok() stays false and
    // nothing is changed.
    ok_ = ::getrlimit(RLIMIT_FSIZE, &saved_) == 0 && saved_.rlim_max >= bytes;
    if (!ok_) return;
    // SIGXFSZ is ignored before the limit is lowered, so a write past the limit fails with an
    // error instead of ending the test process.
    handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = saved_;
    lower.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
  }
  ~FileSizeLimit() {
    // handler_ is set only after getrlimit succeeded, so nothing is restored when the limit was
    // never touched.
    if (handler_ == SIG_ERR) return;
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, handler_);
  }
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit &operator=(const FileSizeLimit &) = delete;
  bool ok() const { return ok_; }

private:
  rlimit saved_{};
  void (*handler_)(int) = SIG_ERR;
  bool ok_ = false;
};

// A compressed file that cannot be written whole leaves the file it would
// replace or extend as it was, no other file, and the stream open: closing
// again once there is room writes it.
TEST_F(KytFiles, FailedCompressionKeepsTheOldFileAndTheStream) {
  const std::string message =
      "ERROR: kyt_close_data_file cmpr_deflatefile errval=-1 (error reading or writing data "
      "buffer)\n";
  for (const char *file : {"keep.kyt.gz", "keep.kyt.Z"}) {
    for (const char *mode : {"new", "append"}) {
      SCOPED_TRACE(std::string(file) + " " + mode);
      const std::string name = path(file);
      int s = open(name, "new");
      ASSERT_TRUE(put(s, 1, 1, "old", 10));
      close(s);
      const std::string old = read_file(name);

      s = open(name, mode);
      ASSERT_GE(s, 0);
      // 65536 random bytes hardly compress, so the compressed file outgrows the limit below, which
      // allows only 1000 bytes beyond the old file.
      write_random_block(s, 2, 65536);
      std::string err;
      {
        // The scope lifts the limit right after the failed close.
        FileSizeLimit limit(old.size() + 1000);
        ASSERT_TRUE(limit.ok());
        err = test_support::capture_stderr(
            [&] { kyt_close_data_file(s, &last_error, &last_status); });
      }
      EXPECT_EQ(last_error, CompressionError);
      EXPECT_EQ(last_status, status_error);
      EXPECT_NE(err.find(message), std::string::npos) << err;
      const std::string kept = read_file(name);
      EXPECT_EQ(kept.size(), old.size());
      EXPECT_TRUE(kept == old);
      // Only the original file is in the folder: no temporary or partial file is left behind.
      EXPECT_EQ(entries(dir.path("")), std::vector<std::string>{file});

      // The stream stayed open after the failure, so this close writes it now that the limit is
      // gone.
      close(s);
      EXPECT_EQ(entries(dir.path("")), std::vector<std::string>{file});
      s = open(name, "read");
      ASSERT_GE(s, 0);
      // Mode new replaced block 1, leaving block 2 alone, while append kept block 1 before block
      // 2.
      const std::vector<long> expected =
          std::string(mode) == "new" ? std::vector<long>{1, 2} : std::vector<long>{2, 1, 2};
      EXPECT_EQ(blocks(s), expected);
      close(s);
      std::filesystem::remove(name);
    }
  }
  // No temporary file can be made where the folder is missing; the stream
  // waits for it.
  const std::string name = path("gone/new.kyt.gz");
  const int s = open(name, "new");
  ASSERT_GE(s, 0);
  ASSERT_TRUE(put(s, 1, 1, "waiting", 10));
  const std::string err =
      test_support::capture_stderr([&] { kyt_close_data_file(s, &last_error, &last_status); });
  EXPECT_EQ(last_error, CouldNotOpenFile);
  EXPECT_EQ(err, "ERROR: kyt_close_data_file fopen(" + name + ",\"wb+\")\n");
  // Once the folder exists, closing the waiting stream writes the file there and nothing else.
  ASSERT_TRUE(std::filesystem::create_directory(path("gone")));
  close(s);
  EXPECT_EQ(entries(path("gone")), std::vector<std::string>{"new.kyt.gz"});
  const int r = open(name, "read");
  EXPECT_EQ(title(r, 1), "waiting");
  close(r);
}

// A new compressed file gets the permissions the umask leaves, a replaced one
// keeps its own; a symbolic link is written through (also one that points to
// no file yet, relative to its own folder) and stays a link.
TEST_F(KytFiles, CompressedFileKeepsPermissionsAndLinks) {
  namespace fs = std::filesystem;
  struct UmaskGuard {
    mode_t saved;
    ~UmaskGuard() { ::umask(saved); }
  } umask_guard{::umask(027)};
  const auto write = [&](const std::string &name, const char *mode, long number, const char *t) {
    const int s = open(name, mode);
    ASSERT_GE(s, 0) << name;
    ASSERT_TRUE(put(s, number, 1, t, 10));
    close(s);
  };
  const auto permissions = [](const std::string &name) {
    struct stat st {};
    // 07777 is returned when stat fails, a value no check expects.
    return ::stat(name.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
  };
  write(path("fresh.kyt.gz"), "new", 1, "fresh");
  EXPECT_EQ(permissions(path("fresh.kyt.gz")), 0640u);
  ASSERT_EQ(::chmod(path("fresh.kyt.gz").c_str(), 0604), 0);
  write(path("fresh.kyt.gz"), "new", 1, "rewritten");
  // Rewriting an existing file keeps its own 0604 rather than the umask default.
  EXPECT_EQ(permissions(path("fresh.kyt.gz")), 0604u);

  ASSERT_TRUE(fs::create_directory(path("real")));
  write(path("real/data.kyt.gz"), "new", 1, "old");
  fs::create_symlink("real/data.kyt.gz", path("link.kyt.gz"));
  // The relative target is resolved from the link's folder, so the dangling link points to
  // real/later.kyt.gz.
  fs::create_symlink("real/later.kyt.gz", path("dangling.kyt.gz"));
  write(path("link.kyt.gz"), "new", 1, "new");
  write(path("link.kyt.gz"), "append", 2, "appended");
  write(path("dangling.kyt.gz"), "new", 1, "later");
  EXPECT_TRUE(fs::is_symlink(path("link.kyt.gz")));
  EXPECT_TRUE(fs::is_symlink(path("dangling.kyt.gz")));
  // Writing through the links put the data into real, while both links remain links.
  EXPECT_EQ(entries(path("real")), (std::vector<std::string>{"data.kyt.gz", "later.kyt.gz"}));
  EXPECT_EQ(entries(dir.path("")),
            (std::vector<std::string>{"dangling.kyt.gz", "fresh.kyt.gz", "link.kyt.gz", "real"}));
  int s = open(path("real/data.kyt.gz"), "read");
  EXPECT_EQ(blocks(s), (std::vector<long>{2, 1, 2}));
  EXPECT_EQ(title(s, 1), "new");
  EXPECT_EQ(title(s, 2), "appended");
  close(s);
  s = open(path("real/later.kyt.gz"), "read");
  EXPECT_EQ(title(s, 1), "later");
  close(s);
}

// Header of a version-1 block: only "Size" and an identification key.
std::string v1_block(const std::string &id_key, const std::string &id, int size) {
  // A version-1 header in braces, followed by `size` data bytes of 'd' with no padding.
  return "{\n" + id_key + " = " + id + " ;\nSize = " + std::to_string(size) + " ;\n}\n" +
         std::string(static_cast<std::size_t>(size), 'd');
}

TEST_F(KytFiles, OlderFilesAndDuplicatedIds) {
  struct Row {
    const char *name;
    std::string bytes;
    std::vector<long> images;
    std::vector<long> errors;
    const char *warning;
  };
  // In version-1 ids, Image gives chain 1 and Image.Error chain -1, and a HeaderID of KH:000004
  // gives image 4. A repeated image id switches to sequence numbers 1, 2, 3 and prints a warning.
  const Row rows[] = {
      {"v1_image.kyt", v1_block("Image", "1", 3) + v1_block("Image", "2", 0), {2, 1, 2}, {}, ""},
      {"v1_error.kyt",
       v1_block("Image", "1", 1) + v1_block("Image.Error", "1", 1),
       {1, 1},
       {1, 1},
       ""},
      {"v1_headerid.kyt", v1_block("HeaderID", "KH:000004:000000:000000", 2), {1, 4}, {}, ""},
      {"v1_duplicated.kyt",
       v1_block("Image", "1", 2) + v1_block("Image", "1", 2) + v1_block("Image", "5", 0),
       {3, 1, 2, 3},
       {},
       "WARNING: Duplicated Image (1) found\n"
       "WARNING: Using sequence number, block ids and types could be wrong.\n"
       "         Error data cannot be distinguished from image data\n"},
  };
  for (const Row &r : rows) {
    write_file(path(r.name), r.bytes);
    int s = -1;
    const std::string err = test_support::capture_stderr([&] { s = open(path(r.name), "read"); });
    ASSERT_GE(s, 0) << r.name << err;
    EXPECT_EQ(err, r.warning) << r.name;
    EXPECT_EQ(file_table()[s].Version.Major, 1);
    // Version-1 files have a block boundary of 1, so their data is not padded.
    EXPECT_EQ(file_table()[s].BlockBoundary, 1u);
    EXPECT_EQ(blocks(s, 1), r.images) << r.name;
    EXPECT_EQ(blocks(s, -1), r.errors) << r.name;
    close(s);
  }
}

TEST_F(KytFiles, BrokenFilesFailOrStopWithTheirMessage) {
  std::string good;
  {
    const int s = open(path("good.kyt"), "new");
    ASSERT_TRUE(put(s, 1, 1, "a", 100));
    ASSERT_TRUE(put(s, 2, 1, "b", 100));
    close(s);
    good = read_file(path("good.kyt"));
  }
  // past_end gives block 2 a data size of 9000000 bytes, far beyond the end of the file.
  std::string past_end = good;
  const std::size_t size_at = past_end.rfind("KYT_BinarySize = 512 ;");
  // 22 is the length of "KYT_BinarySize = 512 ;". The new text is 4 characters longer, so 4
  // padding characters before the header end are removed to keep the header at its full size.
  past_end.replace(size_at, 22, "KYT_BinarySize = 9000000 ;");
  past_end.erase(past_end.find("\r\n}\n", size_at) - 4, 4); // the padding keeps the boundary
  std::mt19937 rng(7);
  std::string noise(5000, '\0');
  for (char &c : noise)
    c = static_cast<char>(rng());
  // Random bytes beginning with '{' look like a header start but cannot be read, so opening fails
  // altogether.
  noise[0] = '{';
  struct Row {
    const char *name;
    std::string bytes;
    int error;                // of opening in mode "read"
    std::vector<long> images; // located before the locator stopped
    const char *message;
  };
  const char *torn = "ends in an incomplete block";
  // A version-1 file whose second block is sized by its dimensions alone.
  const auto v1_dims = [](const char *keys) {
    return v1_block("Image", "1", 2) + "{\nImage = 2 ;\n" + keys + "}\n";
  };
  const char *v1_unreadable = "Error reading header values V1.xx";
  // Block 1 ends at 8192 + 512 = 8704: its header plus 100 data bytes padded to 512. truncated.kyt
  // cuts 100 bytes into block 2's header, and garbage_next.kyt puts text right after block 1, so
  // only block 1 is found in both.
  const Row rows[] = {
      {"truncated.kyt", good.substr(0, 8192 + 512 + 100), RoutineSucceeded, {1, 1}, torn},
      {"no_end.kyt",
       "{\r\nKYT_DataBlockID = 1.Image.Psd ;\r\n" + std::string(3000, ' '),
       RoutineSucceeded,
       {},
       torn},
      {"later_no_end.kyt",
       good + "{\r\nKYT_DataBlockID = 3.Image.Psd ;\r\nTitle = x ;\r\n" + std::string(3000, ' '),
       RoutineSucceeded,
       {2, 1, 2},
       torn},
      {"past_end.kyt", past_end, RoutineSucceeded, {1, 1}, torn},
      {"noise.kyt", noise, ErrorReadingGeneralBlock, {}, ""},
      {"garbage_next.kyt",
       good.substr(0, 8704) + "garbage",
       RoutineSucceeded,
       {1, 1},
       "Expecting EOF or header start"},
      // 2^32 * 2^32 elements, and 2^61 elements of 8 bytes: 2^64 bytes both.
      {"v1_dims_overflow.kyt",
       v1_dims("Dim_1 = 4294967296 ;\nDim_2 = 4294967296 ;\n"),
       RoutineSucceeded,
       {1, 1},
       v1_unreadable},
      {"v1_bytes_overflow.kyt",
       v1_dims("DataType = DoubleValue ;\nDim_1 = 2147483648 ;\nDim_2 = 1073741824 ;\n"),
       RoutineSucceeded,
       {1, 1},
       v1_unreadable},
  };
  for (const Row &r : rows) {
    write_file(path(r.name), r.bytes);
    int s = -1;
    const std::string err = test_support::capture_stderr([&] { s = open(path(r.name), "read"); });
    // Files that cannot be opened must give the expected error. The others must open and list the
    // blocks located before the locator stopped.
    if (r.error != RoutineSucceeded) {
      EXPECT_EQ(s, -1) << r.name;
      EXPECT_EQ(last_error, r.error) << r.name;
    } else {
      ASSERT_GE(s, 0) << r.name << err;
      EXPECT_EQ(blocks(s), r.images) << r.name;
      close(s);
    }
    EXPECT_NE(err.find(r.message), std::string::npos) << r.name << ": " << err;
    // Reading a broken file never changes it.
    EXPECT_EQ(read_file(path(r.name)), r.bytes) << r.name;
  }
}

TEST_F(KytFiles, FileWithAnUnreadableTailTakesNoNewBlocks) {
  const std::string name = path("tail.kyt");
  int s = open(name, "new");
  ASSERT_TRUE(put(s, 1, 1, "first", 10));
  close(s);
  // The appended text is no block, so the file's end cannot be trusted as the place for a new
  // block.
  const std::string bytes = read_file(name) + "Bytes that are no block";
  write_file(name, bytes);
  for (const char *mode : {"old", "any"}) {
    test_support::capture_stderr([&] { s = open(name, mode); });
    ASSERT_GE(s, 0) << mode;
    // A new block would overwrite the unreadable tail, so it is refused with FileIsNotWritable.
    EXPECT_FALSE(put(s, 2, 1, "would overwrite the tail", 10)) << mode;
    EXPECT_EQ(last_error, FileIsNotWritable);
    // The blocks that were found can still be edited in place.
    EXPECT_TRUE(put(s, 1, 1, mode));
    close(s);
    const std::string after = read_file(name);
    ASSERT_EQ(after.size(), bytes.size());
    // Everything past the first 8192-byte header, the rest of block 1 and the tail, stays as it
    // was.
    EXPECT_EQ(after.substr(8192), bytes.substr(8192));
    test_support::capture_stderr([&] { s = open(name, "read"); });
    EXPECT_EQ(title(s, 1), mode);
    close(s);
  }
}

TEST_F(KytFiles, StreamNumbersAndModes) {
  int e = 0, st = 0;
  // 20 equals KytMaxFiles, one past the last stream, so it is invalid, while 3 is in range but not
  // open.
  EXPECT_EQ(kyt_test_header(20, 1, 1, &e, &st), 0);
  EXPECT_EQ(e, InvalidStream);
  EXPECT_EQ(st, status_error);
  EXPECT_EQ(kyt_block_numbers(-1, 1, &e, &st), nullptr);
  EXPECT_EQ(e, InvalidStream);
  EXPECT_EQ(kyt_chain_numbers(3, &e, &st), nullptr);
  EXPECT_EQ(e, NoFileOpen);
  // Closing a stream that does not exist still reports success.
  kyt_close_data_file(99, &e, &st);
  EXPECT_EQ(st, status_success);

  const std::string name = path("search.kyt");
  const int s = open(name, "new");
  EXPECT_EQ(kyt_search_stream(name.c_str(), "read", &e, &st), s);
  EXPECT_EQ(st, status_success);
  // The file is found open as new, but that is incompatible with mode old, and the stream is still
  // returned.
  EXPECT_EQ(kyt_search_stream(name.c_str(), "old", &e, &st), s);
  EXPECT_EQ(e, IncompatibleOpeningModes);
  EXPECT_EQ(kyt_search_stream(path("other.kyt").c_str(), "read", &e, &st), -1);
  EXPECT_EQ(st, status_success);
  close(s);

  const int r = open(name, "read");
  int err = 0;
  // A stream opened for reading refuses to open a block for writing.
  EXPECT_EQ(open_write_block(r, 1, 1, &err), nullptr);
  EXPECT_EQ(err, FileIsNotWritable);
  close(r);
}

// Releasing one stream drops what it has pending and its writer's lock, and
// leaves every other stream as it was.
TEST_F(KytFiles, ReleasingOneStreamWritesNothingAndKeepsTheOthers) {
  const std::string dropped = path("dropped.kyt"), kept = path("kept.kyt");
  const int a = open(dropped, "new");
  const int b = open(kept, "new");
  ASSERT_TRUE(put(a, 1, 1, "on disk", 100));
  ASSERT_TRUE(put(a, 2, 1, "pending", 100)); // block 1 is on disk now
  ASSERT_TRUE(put(b, 1, 1, "kept", 100));
  const std::string on_disk = read_file(dropped);

  int e = -99, st = -99;
  kyt_release_data_file(a, &e, &st);
  EXPECT_EQ(e, RoutineSucceeded);
  EXPECT_EQ(st, status_success);
  // The file keeps only block 1, which went to disk when block 2 became active. The pending block
  // 2 is dropped.
  EXPECT_EQ(read_file(dropped), on_disk);
  EXPECT_EQ(kyt_chain_numbers(a, &e, &st), nullptr);
  EXPECT_EQ(e, NoFileOpen);
  // Releasing an out-of-range stream or one already released succeeds without effect.
  for (int outside : {-1, 20, a}) {
    kyt_release_data_file(outside, &e, &st);
    EXPECT_EQ(st, status_success) << outside;
  }

  // The lock went with it: the file can be opened for writing again.
  const int again = open(dropped, "old");
  EXPECT_GE(again, 0);
  EXPECT_EQ(blocks(again), (std::vector<long>{1, 1}));
  close(again);
  close(b);
  const int reader = open(kept, "read");
  EXPECT_EQ(blocks(reader), (std::vector<long>{1, 1}));
  close(reader);
}

TEST_F(KytFiles, TornLastBlockIsIgnoredByReadersAndCutOffByTheNextWriter) {
  const std::string name = path("torn.kyt");
  int s = open(name, "new");
  ASSERT_TRUE(put(s, 1, 1, "first", 1000));
  ASSERT_TRUE(put(s, 2, 1, "second", 1000));
  close(s);
  const std::string whole = read_file(name);
  const std::size_t second = 8192 + 1024; // where block 2 begins
  // Each block has an 8192-byte header and 1000 data bytes padded to 1024, so the file is exactly
  // 2 x 9216 bytes.
  ASSERT_EQ(whole.size(), 2 * second);
  // A writer stopped inside the header, in its padding, just before and
  // after its end marker, and inside the data.
  for (const std::size_t cut : {1ul, 30ul, 4000ul, 8188ul, 8190ul, 8192ul, 8193ul, 9215ul}) {
    SCOPED_TRACE(cut);
    write_file(name, whole.substr(0, second + cut));
    std::string err = test_support::capture_stderr([&] { s = open(name, "read"); });
    ASSERT_GE(s, 0) << err;
    EXPECT_EQ(blocks(s), (std::vector<long>{1, 1}));
    close(s);
    const std::string warning = name + " ends in an incomplete block (bytes " +
                                std::to_string(second) + " to " + std::to_string(second + cut) +
                                "), which is ignored\n";
    // The warning gives the byte range of the torn block, from where block 2 begins to the cut.
    EXPECT_EQ(err, "WARNING: " + warning);

    // A writer lists the same blocks; the image can be written again, and
    // nothing of the torn block stays behind it.
    err = test_support::capture_stderr([&] { s = open(name, "old"); });
    ASSERT_GE(s, 0) << err;
    EXPECT_EQ(blocks(s), (std::vector<long>{1, 1}));
    ASSERT_TRUE(put(s, 2, 1, "again", 1000));
    close(s);
    // The writer cut off the torn bytes before writing block 2 again, so block 1 is untouched and
    // the file again ends at 2 x 9216.
    EXPECT_EQ(read_file(name).substr(0, second), whole.substr(0, second));
    EXPECT_EQ(read_file(name).size(), whole.size());
    s = open(name, "read");
    EXPECT_EQ(blocks(s), (std::vector<long>{2, 1, 2}));
    EXPECT_EQ(title(s, 2), "again");
    close(s);
  }
}

TEST_F(KytFiles, ASecondWriterIsRefusedAndDestroysNothing) {
  const std::string name = path("locked.kyt");
  const int first = open(name, "new");
  ASSERT_TRUE(put(first, 1, 1, "first", 100));
  ASSERT_TRUE(put(first, 2, 1, "second", 100)); // block 1 is on disk now
  const std::string before = read_file(name);
  // Every writing mode is refused while the first writer holds the file, and the file is not
  // touched, not even emptied by new.
  for (const char *mode : {"new", "old", "any", "append"}) {
    int s = 0;
    const std::string err = test_support::capture_stderr([&] { s = open(name, mode); });
    EXPECT_EQ(s, -1) << mode;
    EXPECT_EQ(last_error, FileInUse) << mode;
    EXPECT_EQ(last_status, status_error) << mode;
    EXPECT_EQ(err, "ERROR: " + name + " is in use by another writer\n") << mode;
    EXPECT_EQ(read_file(name), before) << mode;
  }
  // Readers are not held up.
  const int reader = open(name, "read");
  EXPECT_GE(reader, 0);
  close(reader);
  // Once the first writer closes, its lock is gone and a new writer is accepted.
  close(first);
  const int next = open(name, "old");
  EXPECT_GE(next, 0);
  EXPECT_EQ(blocks(next), (std::vector<long>{2, 1, 2}));
  close(next);
}

TEST_F(KytFiles, PipesAreRefusedAtOnce) {
  const std::string name = path("pipe.kyt");
  ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
  for (const char *mode : {"read", "old", "any"}) {
    int s = 0;
    // Nobody writes into the pipe: opening it for reading would wait forever.
    const std::string err = test_support::capture_stderr([&] { s = open(name, mode); });
    EXPECT_EQ(s, -1) << mode;
    EXPECT_EQ(last_error, CouldNotOpenFile) << mode;
    EXPECT_NE(err.find(name + " is a pipe or device"), std::string::npos) << err;
  }
}

TEST_F(KytFiles, AValueWithoutTerminatorEndsAtItsHeaderEnd) {
  // The last value of the first header has no ";": the keys of the second
  // header, a version key among them, must not be taken into the first.
  const std::string first = "{\r\nKYT_DataBlockID = 1.Image.Psd ;\r\nKYT_BinarySize = 0 ;\r\n"
                            "DataType = UnsignedShort ;\r\nNote = a\r\n}\n";
  // The second block uses a block boundary of 1 and 4 data bytes. Its keys, the version key among
  // them, must stay in block 2.
  const std::string second = "{\r\nKYT_BinarySize = 4 ;\r\nKYT_DataBlockID = 2.Image.Psd ;\r\n"
                             "Dim_1 = 2 ;\r\nKYT_DataFormatVersion = 2.42 ;\r\n"
                             "KYT_BlockBoundary = 1 ;\r\n" +
                             std::string(300, ' ') + "\r\n}\n" + std::string("\x01\x00\x02\x00", 4);
  const std::string name = path("unterminated.kyt");
  write_file(name, first + second);
  int s = -1;
  test_support::capture_stderr([&] { s = open(name, "read"); });
  ASSERT_GE(s, 0);
  EXPECT_EQ(blocks(s), (std::vector<long>{2, 1, 2}));
  int err = 0;
  DBlock *b = open_read_block(s, 1, 1, &err);
  ASSERT_NE(b, nullptr);
  SElement *note = search_general(*b, "Note");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->String, "a");
  // Dim_1 belongs to block 2, so block 1 must not have it.
  EXPECT_EQ(search_general(*b, "Dim_1"), nullptr);
  close(s);
}

TEST_F(KytFiles, AFailedWriteLeavesNoPartOfItsBlockAndNamesTheFile) {
  const std::string name = path("full.kyt");
  int s = open(name, "new");
  ASSERT_TRUE(put(s, 1, 1, "first", 4096));
  ASSERT_TRUE(put(s, 2, 1, "second", 65536)); // block 1 goes to disk
  const std::string before = read_file(name);
  // Clears any earlier system error, so the message checked below comes from this close.
  kyt_clear_system_error();
  // Room for a part of block 2 only; the signal would end the process.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto saved = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // 20000 bytes past the current file is less than block 2's 8192-byte header plus 65536 data
  // bytes, so the write stops partway.
  small.rlim_cur = before.size() + 20000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  int err = 0, status = 0;
  test_support::capture_stderr([&] { kyt_close_data_file(s, &err, &status); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, saved);
  EXPECT_EQ(status, status_error);
  EXPECT_EQ(err, WriteDataError);
  EXPECT_EQ(kyt_system_error(), "writing image 2 to " + name + ": File too large");
  // No part of block 2 stays behind: the file is exactly as it was before the close.
  EXPECT_EQ(read_file(name), before);
  // The failed close may leave the stream in the table, so the whole table is reset.
  kyt_free_data_file();
}

} // namespace
