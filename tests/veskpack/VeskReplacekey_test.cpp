// Header-key references: values read from real kyt files, special keys, block
// and word numbers, nesting, traces, evaluation, and bounded output on bad
// references.
#include "VeskReplacekey.h"

#include "VeskError.h"
#include "VeskOption.h"
#include "capture.h"
#include "datafile/kytio.h"
#include "guarded_buffer.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char *kInputName = "/data/run_0001.kyt";
// A key exactly KytMaxKeyLen characters long is stored in seq.kyt, so longer references cut to
// this length still find its value, as the 65- and 2000-character cases in
// BadReferencesStayBounded expect.
const std::string kKey64(KytMaxKeyLen, 'K');

// A command block with an output block and two input blocks; block 1 reads
// "seq.kyt" (images 1 and 2, and the variance of image 1), block 2 reads
// "other.kyt".
class Replacekey : public testing::Test {
protected:
  // The order matters here: streams are freed and the error block reset first, the blocks are
  // initialised by InitOptions, and only then are single fields overridden and the files opened,
  // so block 1 reads seq.kyt and block 2 reads other.kyt.
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    kyt_free_all();
    VeskError_init();
    // Each entry gives the image number, the chain, the key and the value; chain -1 holds the
    // variance of image 1, read only when the block's Memory.V is -1.
    write_file("seq.kyt", {{1, 1, "ExposureTime", "0.5 s"},
                           {1, 1, "Title", "hello  world"},
                           {1, 1, "run_0001_Title", "nested"},
                           {1, 1, "Dummy", "-1"},
                           {1, 1, kKey64.c_str(), "long key"},
                           {2, 1, "ExposureTime", "2 s"},
                           {1, -1, "ExposureTime", "7 v"}});
    write_file("other.kyt", {{1, 1, "Dummy", "-2"}});

    // Three blocks are set up to match the three ImgBlk entries allocated in ib: block 0 for
    // output, and blocks 1 and 2 for input.
    InitOptions("", "test V1", nullptr, 1, cb.get(), ib.get(), 3);
    // These values come back through special keys: [FNUM,0] gives 5, [FNUM] gives 17, [LNUM] gives
    // 4 and [CYCLES] gives 3, while block 2 keeps the file number InitOptions gave it.
    ib[0].FileNumber = 5;
    ib[1].FileNumber = 17;
    ib[1].LoopNumber = 4;
    std::strcpy(ib[1].FileName, kInputName);
    cb->Cycles = 3;
    // The streams are opened last, after the files exist, because replacekey reads header values
    // through these stream numbers.
    ib[1].Stream = open("seq.kyt");
    ib[2].Stream = open("other.kyt");
  }
  // Freeing every stream leaves the next test starting from none open.
  void TearDown() override { kyt_free_all(); }

  // number is the image number and chain the data chain, 1 for the image itself and -1 for its
  // variance in these files.
  struct Key {
    long number;
    int chain;
    const char *key;
    const char *value;
  };
  void write_file(const std::string &name, const std::vector<Key> &keys) {
    int err = 0, status = 0;
    const int stream = kyt_open_data_file(dir.path(name).c_str(), "new", &err, &status);
    ASSERT_GE(stream, 0);
    for (const Key &k : keys)
      kyt_write_header_line(stream, k.number, k.chain, k.key, k.value, &err, &status);
    ASSERT_EQ(status, status_success);
    kyt_close_data_file(stream, &err, &status);
    ASSERT_EQ(status, status_success);
  }
  // The stream returned is not checked here; a negative stream makes header references stay as
  // written.
  int open(const std::string &name) {
    int err = 0, status = 0;
    return kyt_open_data_file(dir.path(name).c_str(), "read", &err, &status);
  }

  std::string replace(const std::string &in, long npar = 1, long blkno = 1, long *Num = nullptr,
                      int *pstatus = nullptr) {
    std::vector<char> buf(4096);
    int status = -99;
    const char *out = replacekey(buf.data(), buf.size(), in.c_str(), npar, cb.get(), ib.get(), Num,
                                 blkno, pstatus ? pstatus : &status);
    return out ? out : "<none>";
  }

  test_support::TempDir dir;
  // The fixture owns the command block and the three image blocks on the heap and passes raw
  // pointers to the code under test.
  std::unique_ptr<CmdBlk> cb = std::make_unique<CmdBlk>();
  std::unique_ptr<ImgBlk[]> ib = std::make_unique<ImgBlk[]>(3);
};

// References read [key,block,word]; blocks above 2 fall to 2 and those below 1 to 1, so 5 reads
// other.kyt's -2 while 0 and -3 read seq.kyt's -1. Block numbers are evaluated, so 1+1 and
// [CYCLES]-1 both give 2.
TEST_F(Replacekey, HeaderValuesByBlockWordAndImage) {
  // Num is indexed by block: Num[1] = 2 makes block 1 read image 2, where ExposureTime is "2 s"
  // and no Dummy exists.
  long Num[] = {1, 2, 1};
  const struct {
    const char *in;
    long npar;
    long blkno;
    long *Num;
    const char *expected;
  } cases[] = {
      {"[ExposureTime]", 0, 1, nullptr, "0.5 s"},
      {"[ExposureTime]", 1, 1, nullptr, "0.5"},
      {"[ExposureTime,1,2]", 1, 1, nullptr, "s"},
      {"[ExposureTime,1,0]", 1, 1, nullptr, "0.5 s"},
      {"[ExposureTime,1,3]", 0, 1, nullptr, ""},
      {"[exposuretime,1,0]", 1, 1, nullptr, "0.5 s"}, // header keys ignore case
      {"[ExposureTime,1,2,7,x]", 1, 1, nullptr, "s"}, // further parameters ignored
      // Two separators delimit an empty word.
      {"<[Title,1,2]><[Title,1,3]>", 1, 1, nullptr, "<><world>"},
      // Blocks limited to 0..2; headers come from blocks 1..2.
      {"[Dummy,5]", 1, 1, nullptr, "-2"},
      {"[Dummy,0]", 1, 2, nullptr, "-1"},
      {"[Dummy,-3]", 1, 2, nullptr, "-1"},
      {"[Dummy]", 1, 2, nullptr, "-2"},
      {"[Dummy,1+1]", 1, 1, nullptr, "-2"},
      {"[Dummy,[CYCLES]-1]", 1, 1, nullptr, "-2"},
      // A block number that is no number keeps the default block.
      {"[Dummy,x]", 1, 2, nullptr, "-2"},
      {"[Dummy,]", 1, 1, nullptr, "-1"},
      {"[Dummy,99999999999999999999999]", 1, 2, nullptr, "-2"},
      {"[Dummy,,]", 1, 2, nullptr, "-2"},
      // The image number of the block, and its memory number.
      {"[ExposureTime,1,0]", 1, 1, Num, "2 s"},
      // References in keys and numbers.
      {"[[FBASE]_Title]", 1, 1, nullptr, "nested"},
      {"[ExposureTime,1,[CYCLES]-1]", 1, 1, nullptr, "s"},
      {"a[FNUM]b[Dummy,2]c", 1, 1, nullptr, "a17b-2c"},
      // Missing values keep the reference as written.
      {"[NoSuchKey]+1", 1, 1, nullptr, "[NoSuchKey]+1"},
      {"[[FNUM]]", 1, 1, nullptr, "[[FNUM]]"},
      {"[Dummy,1]", 1, 1, Num, "[Dummy,1]"}, // image 2 has no Dummy
  };
  for (const auto &c : cases) {
    int status = -99;
    EXPECT_EQ(replace(c.in, c.npar, c.blkno, c.Num, &status), c.expected)
        << c.in << " npar=" << c.npar << " blkno=" << c.blkno;
    // Status stays Success even when a reference is kept as written.
    EXPECT_EQ(status, Success) << c.in;
  }
}

TEST_F(Replacekey, MemoryNumberSelectsTheVarianceChain) {
  // A memory number of -1 switches header reads to chain -1, giving the variance value "7 v", and
  // [MNUM] reports the -1.
  ib[1].Memory.V = -1;
  EXPECT_EQ(replace("[ExposureTime,1,0]"), "7 v");
  EXPECT_EQ(replace("[MNUM]"), "-1");
}

// [INUM] takes Num[block] when Num is given: Num[1] = 2, Num[0] = 8, Num[2] = 6; without Num it is
// 1. FNUMBER and a long key beginning with FNUM give 17, while FNU and lower-case fnum are kept.
TEST_F(Replacekey, SpecialKeys) {
  long Num[] = {8, 2, 6};
  const struct {
    const char *in;
    long *Num;
    const char *expected;
  } cases[] = {
      {"[FNUM]", nullptr, "17"},
      {"[FNUMBER]", nullptr, "17"},
      {"[FNUM,0]", nullptr, "5"},
      {"[FNUM,9]", nullptr, "1"}, // block 2 keeps its initial file number
      {"[LNUM]", nullptr, "4"},
      {"[INUM]", nullptr, "1"},
      {"[INUM]", Num, "2"},
      {"[INUM,0]", Num, "8"},
      {"[INUM,2]", Num, "6"},
      {"[MNUM]", nullptr, "1"},
      {"[FNAME,1,0]", nullptr, kInputName},
      {"[FPATH]", nullptr, "/data/"},
      {"[FBASE]", nullptr, "run_0001"},
      {"[FEXT]", nullptr, ".kyt"},
      {"[FBODY]", nullptr, "/data/run_0001"},
      {"[CYCLES]", nullptr, "3"},
      {"[CYCLES,2]", nullptr, "3"},
      {"[FNUM" /* 64-character key */ "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
       "xxxxxx]",
       nullptr, "17"},
      {"[fnum]", nullptr, "[fnum]"}, // special keys are case-sensitive
      {"[FNU]", nullptr, "[FNU]"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(replace(c.in, 1, 1, c.Num), c.expected) << c.in;
}

TEST_F(Replacekey, UnreadableHeadersKeepTheReference) {
  // With these open modes the header is not read, so header references are kept, but [FNUM] still
  // comes from the block itself.
  for (long mode : {IO_DontReadWrite, IO_Dummy}) {
    ib[1].StreamOpenMode = mode | IO_Old;
    EXPECT_EQ(replace("2*[ExposureTime]"), "2*[ExposureTime]") << mode;
    EXPECT_EQ(replace("[FNUM]"), "17") << mode;
  }
  ib[1].StreamOpenMode = 0;
  ib[1].Stream = -1;
  EXPECT_EQ(replace("[ExposureTime]"), "[ExposureTime]");
  // A program with only an output block has no header to read.
  cb->ImgBlkLen = 1;
  EXPECT_EQ(replace("[Dummy,1][FNUM,2]"), "[Dummy,1]5");
}

// An unresolved key leaves the text as written, but the data-file library's error code is recorded
// as ExternalError, together with a reporter that gives the library's own message for it.
TEST_F(Replacekey, LibraryFailureIsRecordedAsExternalError) {
  EXPECT_EQ(replace("[NoSuchKey]"), "[NoSuchKey]");
  EXPECT_EQ(VeskErrorBlock.ExternalError, CouldNotFindSymbol);
  ASSERT_NE(VeskErrorBlock.ReportError, nullptr);
  EXPECT_EQ(VeskErrorBlock.ReportError(CouldNotFindSymbol),
            kyt_report_data_error(CouldNotFindSymbol));
  // Image 9 is not in seq.kyt, so the failure is a missing header rather than a missing symbol.
  long Num[] = {1, 9, 1};
  replace("[Dummy]", 1, 1, Num);
  EXPECT_EQ(VeskErrorBlock.ExternalError, CouldNotFindHeader);
}

// The text is replaced and then evaluated: 2*0.5 = 1, (0.5)+(-2) = -1.5 and 17*2 = 34; text after
// # is dropped, and "1 2" is read as 12.
TEST_F(Replacekey, ValuesAreEvaluated) {
  int status = -99;
  EXPECT_EQ(doublekeyvalue("2*[ExposureTime]", cb.get(), ib.get(), nullptr, 1, &status), 1.0);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(floatkeyvalue("([ExposureTime])+([Dummy,2])", cb.get(), ib.get(), nullptr, 1, &status),
            -1.5f);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(longkeyvalue("[FNUM]*2 # doubled", cb.get(), ib.get(), nullptr, 1, &status), 34);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(doublekeyvalue("3 # comment", cb.get(), ib.get(), nullptr, 1, &status), 3.0);
  EXPECT_EQ(doublekeyvalue("1 2", cb.get(), ib.get(), nullptr, 1, &status), 12.0);
  EXPECT_EQ(status, Success);
  // Without blocks the text is evaluated as it stands.
  EXPECT_EQ(doublekeyvalue("1+1", nullptr, nullptr, nullptr, 1, &status), 2.0);
  EXPECT_EQ(status, Success);

  // linekeyvalue returns word npar = 2 of the value as text, with no evaluation.
  char line[64];
  EXPECT_STREQ(
      linekeyvalue(line, sizeof line, "[ExposureTime]", 2, cb.get(), ib.get(), nullptr, 1, &status),
      "s");
}

// On failure, Message holds the text after replacement; [Title] gives its first word, so
// "[FNUM]+[Title]" becomes "17+hello".
TEST_F(Replacekey, EvaluationErrorKeepsTheReplacedTextAsMessage) {
  const struct {
    const char *in;
    const char *message;
  } cases[] = {
      {"[NoSuchKey]+1", "[NoSuchKey]+1"},
      {"[FNUM]+[Title]", "17+hello"},
      {"[abc", "[abc"},
  };
  for (const auto &c : cases) {
    // Resetting before each case keeps an earlier case's Message from satisfying has_value.
    VeskError_init();
    int status = Success;
    doublekeyvalue(c.in, cb.get(), ib.get(), nullptr, 1, &status);
    EXPECT_NE(status, Success) << c.in;
    ASSERT_TRUE(VeskErrorBlock.Message.has_value()) << c.in;
    EXPECT_EQ(*VeskErrorBlock.Message, c.message);
    status = Success;
    longkeyvalue(c.in, cb.get(), ib.get(), nullptr, 1, &status);
    EXPECT_NE(status, Success) << c.in;
    status = Success;
    floatkeyvalue(c.in, cb.get(), ib.get(), nullptr, 1, &status);
    EXPECT_NE(status, Success) << c.in;
  }
  // The double conversion reports this failure as NoFloatNumber.
  int status = Success;
  doublekeyvalue("[NoSuchKey]+1", cb.get(), ib.get(), nullptr, 1, &status);
  EXPECT_EQ(status, NoFloatNumber);
}

// A null command block or image-block array skips replacement, and the copy is cut to fit the
// buffer: 8 bytes hold "[FNUM]a" and the terminator.
TEST_F(Replacekey, WithoutBlocksTheTextIsCopied) {
  char buf[8];
  int status = -99;
  EXPECT_STREQ(replacekey(buf, sizeof buf, "[FNUM]", 1, nullptr, ib.get(), nullptr, 1, &status),
               "[FNUM]");
  EXPECT_EQ(status, Success);
  EXPECT_STREQ(
      replacekey(buf, sizeof buf, "[FNUM]abcdef", 1, cb.get(), nullptr, nullptr, 1, &status),
      "[FNUM]a");
  // With a zero-length buffer the result is null and no byte is written.
  GuardedBuffer none(0);
  EXPECT_EQ(replacekey(none.data(), 0, "[FNUM]", 1, cb.get(), ib.get(), nullptr, 1, &status),
            nullptr);
  EXPECT_TRUE(none.untouched());
}

// Brackets that do not pair, keys beyond 64 characters, nesting beyond the
// limit and outputs that fill the buffer: the complete result, and every
// smaller buffer holding its beginning without a byte written past it.
TEST_F(Replacekey, BadReferencesStayBounded) {
  // Bad references are copied as written, and the buffer bound holds on every path.
  const std::string k65(65, 'K'), k2000(2000, 'K');
  const std::string deep_open(200, '['), deep_close(200, ']');
  // "[FNUM[FNUM[...]]]": every level is a file number again.
  std::string nested = "[FNUM]", deep_nested = "[FNUM]";
  // Ten levels of "[FNUM...,1,1]" still resolve to 17; the 200-level forms go past the nesting
  // limit.
  for (int i = 0; i < 10; ++i)
    nested = "[FNUM" + nested + ",1,1]";
  for (int i = 0; i < 200; ++i)
    deep_nested = "[FNUM" + deep_nested + "]";
  const struct {
    std::string in;
    std::string expected;
  } cases[] = {
      {"[abc", "[abc"},
      {"abc]", "abc]"},
      {"[[[", "[[["},
      {"]]][FNUM]", "]]]17"},
      {"[[FNUM]", "[17"},
      {"[x[FNUM]", "[x17"},
      {"[FNUM]]", "17]"},
      {"[]", "[]"},
      {"[,]", "[,]"},
      // Keys are cut at 64 characters, as the data-file library stores them.
      {"[" + kKey64 + "]", "long"},
      {"[" + k65 + "]", "long"},
      {"[" + k2000 + ",1,0]", "long key"},
      {"[" + k2000, "[" + k2000},
      {"[Dummy,x]", "-1"},
      {"[Dummy,[Dummy]]", "-1"},
      {"[Dummy,1,[abc]", "[Dummy,1,[abc]"},
      // Nesting beyond the limit is copied as written into the key.
      {nested, "17"},
      {deep_nested, "17"},
      {deep_open + "FNUM" + deep_close, deep_open + "FNUM" + deep_close},
      {deep_open + "FNUM", deep_open + "FNUM"},
      {"[FNAME,1,0]", kInputName},
      {"12345678[FNUM]", "1234567817"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(replace(c.in), c.expected) << c.in;
    // For each length from 1 to 8 the call must return the buffer, keep its guards, terminate
    // within len and hold the first len-1 characters; for example, "]]][FNUM]" with len 3 gives
    // "]]".
    for (std::size_t len = 1; len <= 8; ++len) {
      GuardedBuffer buf(len);
      int status = -99;
      EXPECT_EQ(
          replacekey(buf.data(), len, c.in.c_str(), 1, cb.get(), ib.get(), nullptr, 1, &status),
          buf.data());
      EXPECT_TRUE(buf.guards_intact()) << c.in << " len=" << len;
      ASSERT_NE(std::memchr(buf.data(), '\0', len), nullptr) << c.in << " len=" << len;
      EXPECT_EQ(buf.text(), c.expected.substr(0, len - 1)) << c.in << " len=" << len;
      EXPECT_EQ(status, Success);
    }
  }
}

// TestBit 1 prints nothing from replacekey; 2 traces the parser levels and failed header reads,
// including the stream number; 3 adds the remaining input text at each step.
TEST_F(Replacekey, TracesFollowTheDebugLevel) {
  auto run = [&](const char *in) { return test_support::capture_stdout([&] { replace(in); }); };
  cb->TestBit = 1;
  EXPECT_EQ(run("[FNUM]"), "");
  cb->TestBit = 2;
  EXPECT_EQ(run("[FNUM]"), " -- replacekey -- spstring (level = 0)\n"
                           " -- spkey (level = 1)\n"
                           " -- spstring (level = 1)\n"
                           "    in spkey: key = FNUM, isblock = 1, ihblock = 1, ipar = 1\n");
  EXPECT_NE(run("[Nope,2]")
                .find(" -- spnum -- spstring (level = 1)\n"
                      "    in spkey: key = Nope, isblock = 2, ihblock = 2, ipar = 1\n"
                      "    in spkey: key cannot be read from file (block=2)\n"
                      "              stream=" +
                      std::to_string(ib[2].Stream) + ", DataNumber=1, DataChain=1, key=Nope\n"),
            std::string::npos);
  cb->TestBit = 3;
  const std::string level3 = run("a[FNUM]");
  EXPECT_NE(level3.find("    in = \"a[FNUM]\"\n"), std::string::npos);
  EXPECT_NE(level3.find("    in = \"FNUM]\"\n    next = \"]\"\n"), std::string::npos);
  EXPECT_NE(level3.find("    next = \"\"\n -- replacekey: value = a17\n"), std::string::npos);

  // At level 1 each value function prints its input, the replaced line and the result on a single
  // line.
  cb->TestBit = 1;
  int status = 0;
  EXPECT_EQ(test_support::capture_stdout([&] {
              doublekeyvalue("2*[ExposureTime]", cb.get(), ib.get(), nullptr, 1, &status);
              longkeyvalue("[FNUM]", cb.get(), ib.get(), nullptr, 1, &status);
              floatkeyvalue("[Dummy]", cb.get(), ib.get(), nullptr, 1, &status);
              char line[16];
              linekeyvalue(line, sizeof line, "[ExposureTime]", 2, cb.get(), ib.get(), nullptr, 1,
                           &status);
            }),
            "doublekeyvalue: string=2*[ExposureTime], line=2*0.5, value=1\n"
            "longkeyvalue: string=[FNUM], line=17, value=17\n"
            "floatkeyvalue: string=[Dummy], line=-1, value=-1\n"
            "linekeyvalue: string=[ExposureTime], npar=2, value=s\n");
}

// Only a '[' followed later by a ']' counts: "][" does not, "x]y[z]" does, and null or empty text
// does not.
TEST(HasReplacekey, NeedsAnOpeningBeforeAClosingBracket) {
  const struct {
    const char *in;
    int expected;
  } cases[] = {
      {nullptr, 0}, {"", 0},   {"abc", 0},   {"[abc", 0}, {"abc]", 0},
      {"][", 0},    {"[]", 1}, {"a[b]c", 1}, {"[a,", 0},  {"x]y[z]", 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(hasreplacekey(c.in) != 0, c.expected != 0) << (c.in ? c.in : "(none)");
}

// The help text must begin with its heading, show "%%%%" literally, name every special key and end
// with the last phrase; the version text is compared exactly.
TEST(ReplacekeyShow, HelpTextAndVersion) {
  const std::string help = replacekey_show();
  EXPECT_EQ(help.rfind("    Header keys (case insensitive)\n", 0), 0u);
  // The pattern is shown as written, not as a format.
  EXPECT_NE(help.find("value of %%%% in name%%%%.kyt\n"), std::string::npos);
  for (const char *key :
       {"FNUM", "LNUM", "INUM", "MNUM", "FNAME", "FPATH", "FBASE", "FEXT", "CYCLES"})
    EXPECT_NE(help.find(key), std::string::npos) << key;
  EXPECT_EQ(help.substr(help.size() - 23), "output image is written");
  EXPECT_STREQ(replacekey_version(), "VeskReplacekey V1.23 Marvane 2015-12-08");
}

} // namespace
