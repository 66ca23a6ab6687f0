// Image files and image reading: open modes, numbered and referenced names,
// shared streams, the header keys with their conversions, the dummy rules,
// options over header values, variance chains, and broken files that must
// fail cleanly.
#include "VeskImageRead.h"

#include "VeskError.h"
#include "VeskOption.h"
#include "capture.h"
#include "datafile/kytio.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

using test_support::capture_stderr;

// A header key and its value as written into a test file; the pointers are not owned, so each must
// stay alive until make_file has written the line (string literals, or strings such as a.c_str()
// that outlive the call).
struct Key {
  const char *key;
  const char *value;
};

// One image (or variance) block of a test file.
struct Image {
  long number;
  // Chain of the block; pixel() tells variance blocks apart by a negative chain, and the tests use
  // -1 for them.
  int chain;
  // Sizes of the two axes; the block holds dim1 * dim2 floats, so 3 x 2 gives 6 pixels.
  long dim1, dim2;
  std::vector<Key> keys;
};

// Turns a mode text such as "o+fp" into the numeric open mode through ScanMode; the scan status is
// dropped, and the value starts at -1, which is returned if ScanMode leaves it untouched.
long mode(const char *text) {
  long value = -1;
  int status = 0;
  ScanMode(text, &value, &status);
  return value;
}

// A command block with an output block and two input blocks, and the header
// blocks of the loop.
class ImageRead : public testing::Test {
protected:
  // Order matters: library state left by an earlier test is freed, the error state is reset and
  // the history is started before InitOptions sets up the command block and blocks 0 to 2; only
  // then are the three header blocks made.
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    kyt_free_all();
    VeskError_init();
    kyt_history_new(VeskHistoryKey);
    InitOptions("", "test V1", nullptr, 1, cb.get(), ib.get(), 3);
    ihb = vesk_new_all_images(3);
    ASSERT_TRUE(ihb);
  }
  void TearDown() override {
    // The image arrays of the blocks are freed through the routine before kyt_free_all drops the
    // library's own state.
    vesk_free_all_images(cb.get(), ihb.get());
    kyt_free_all();
  }

  // Pixel k of image n holds 100 n + k (variance blocks: 1000 n + k).
  static float pixel(long number, int chain, long k) {
    // Worked values: image 2, chain 1, pixel 4 gives 204; image 1, chain -1, pixel 3 gives 1003,
    // so data and variance never collide.
    return static_cast<float>((chain < 0 ? 1000 : 100) * number + k);
  }

  // Writes every Image as a 2-d float block of a new file, followed by its header lines; failures
  // are EXPECTs, so the test goes on with whatever file resulted.
  std::string make_file(const std::string &name, const std::vector<Image> &images) {
    const std::string path = dir.path(name);
    int err = 0, status = 0;
    const int stream = kyt_open_data_file(path.c_str(), "new", &err, &status);
    EXPECT_GE(stream, 0);
    for (const Image &im : images) {
      // The leading 2 gives the number of axes, matching the 1-based Dim[1], Dim[2] of the header
      // blocks.
      long dim[3] = {2, im.dim1, im.dim2};
      std::vector<float> data(static_cast<std::size_t>(im.dim1 * im.dim2));
      for (std::size_t k = 0; k < data.size(); ++k)
        data[k] = pixel(im.number, im.chain, static_cast<long>(k));
      kyt_write_data(stream, im.number, im.chain, dim, data.data(), MFloat, &err, &status);
      EXPECT_EQ(status, status_success);
      for (const Key &k : im.keys)
        kyt_write_header_line(stream, im.number, im.chain, k.key, k.value, &err, &status);
      EXPECT_EQ(status, status_success);
    }
    kyt_close_data_file(stream, &err, &status);
    EXPECT_EQ(status, status_success);
    return path;
  }

  // Image 1 (3 x 2) of "one.kyt" with the given keys, opened by block 1.
  void open_one(const std::vector<Key> &keys) {
    // An ASSERT inside this helper returns only from the helper, so callers carry on after a
    // failed open.
    const std::string path = make_file("one.kyt", {{1, 1, 3, 2, keys}});
    // -99 is a status no routine is expected to set, so a call that never writes the status fails
    // the check.
    int status = -99;
    OpenImageFile(cb.get(), ib.get(), 1, path.c_str(), 1, mode("o+fp"), &status);
    ASSERT_EQ(status, Success);
  }

  // The routines take the whole number array, so the wanted image number is stored at the block's
  // index first; the header-only path leaves Data null, and the result is 1 for a found image and
  // 0 for a missing one.
  int read(int blkno, long image, int *pstatus, bool header_only = false) {
    Num[blkno] = image;
    return header_only ? ReadImageHeader(cb.get(), ib.get(), blkno, Num, ihb.get(), pstatus)
                       : ReadImage(cb.get(), ib.get(), blkno, Num, ihb.get(), pstatus);
  }

  // Fills an option's text, cut to the size of V by snprintf, and sets its flag to 1.
  static void set(IO_flexp &opt, const char *text) {
    std::snprintf(opt.V, sizeof opt.V, "%s", text);
    opt.I = 1;
  }

  test_support::TempDir dir;
  std::unique_ptr<CmdBlk> cb = std::make_unique<CmdBlk>();
  std::unique_ptr<ImgBlk[]> ib = std::make_unique<ImgBlk[]>(3);
  std::unique_ptr<ImgHeadBlk[]> ihb;
  // One image number per block, indexed by block number.
  long Num[3] = {1, 1, 1};
};

TEST_F(ImageRead, OpenModes) {
  const std::string existing = make_file("old.kyt", {{1, 1, 2, 2, {}}});
  const std::string before = test_support::read_file(existing);
  const struct {
    std::string name;
    const char *mode;
    int status;
    bool stream;
    // For "/dev/null" no stream is opened and IO_Dummy is added to the stored mode.
    long extra_mode; // added to the open mode by the routine
  } cases[] = {
      {existing, "o", Success, true, 0},
      {existing, "o+fp", Success, true, 0},
      {existing, "a", Success, true, 0},
      {existing, "a+fp", Success, true, 0},
      {dir.path("missing.kyt"), "o", FileNotFound, false, 0},
      {dir.path("missing.kyt"), "o+fp", FileNotFound, false, 0},
      {dir.path("created_n.kyt"), "n", Success, true, 0},
      {dir.path("created_a.kyt"), "a", Success, true, 0},
      {"/dev/null", "o", Success, false, IO_Dummy},
      {"/dev/null", "n", Success, false, IO_Dummy},
  };
  // Each case closes block 1 again, so the next case starts from Stream -1 and an empty name, as
  // checked at the end of the loop.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name + " " + c.mode);
    int status = -99;
    OpenImageFile(cb.get(), ib.get(), 1, c.name.c_str(), 1, mode(c.mode), &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(ib[1].Stream >= 0, c.stream);
    EXPECT_EQ(ib[1].StreamOpenMode, mode(c.mode) | c.extra_mode);
    if (c.status == Success) {
      EXPECT_STREQ(ib[1].FileName, c.name.c_str());
    }
    CloseImageFile(cb.get(), ib.get(), 1, &status);
    EXPECT_EQ(status, Success);
    EXPECT_EQ(ib[1].Stream, -1);
    EXPECT_STREQ(ib[1].FileName, "");
  }
  // Neither "o" nor "a" may change a file that is only read.
  EXPECT_EQ(test_support::read_file(existing), before);
  // Opening with "o" must not create a missing file.
  EXPECT_FALSE(std::filesystem::exists(dir.path("missing.kyt")));
}

TEST_F(ImageRead, SecondOpenOfABlockIsRefused) {
  const std::string path = make_file("old.kyt", {{1, 1, 2, 2, {}}});
  int status = -99;
  OpenImageFile(cb.get(), ib.get(), 1, path.c_str(), 1, mode("o"), &status);
  ASSERT_EQ(status, Success);
  const int stream = ib[1].Stream;
  // The second open is refused, yet the stored open mode already takes the new mode while the
  // stream stays the first one.
  OpenImageFile(cb.get(), ib.get(), 1, path.c_str(), 1, mode("o+fp"), &status);
  EXPECT_EQ(status, FileAlreadyOpen);
  EXPECT_EQ(ib[1].Stream, stream);
  EXPECT_EQ(ib[1].StreamOpenMode, mode("o+fp"));
}

TEST_F(ImageRead, NumberedNames) {
  make_file("img007.kyt", {{1, 1, 2, 2, {}}});
  const std::string pattern = dir.path("img%%%.kyt");
  int status = -99;
  // The file number 7 fills the three % places with leading zeros, giving img007.kyt.
  OpenImageFile(cb.get(), ib.get(), 1, (pattern + ",1,9").c_str(), 7, mode("o"), &status);
  ASSERT_EQ(status, Success);
  EXPECT_GE(ib[1].Stream, 0);
  EXPECT_EQ(ib[1].FileNumber, 7);
  EXPECT_EQ(std::string(ib[1].FileName), dir.path("img007.kyt"));
  // Only the same block with the same pattern and number counts as open; number 8 or block 2 give
  // 0.
  EXPECT_EQ(AlreadyOpen(cb.get(), ib.get(), 1, pattern.c_str(), 7, &status), 1);
  EXPECT_EQ(AlreadyOpen(cb.get(), ib.get(), 1, pattern.c_str(), 8, &status), 0);
  EXPECT_EQ(AlreadyOpen(cb.get(), ib.get(), 2, pattern.c_str(), 7, &status), 0);
}

// A name of block 2 referring to a header key of block 1 takes the first
// image of block 1: the lowest with a positive increment, else the highest.
TEST_F(ImageRead, HeaderKeyReferenceInName) {
  const std::string a = make_file("a.kyt", {{1, 1, 2, 2, {}}});
  const std::string b = make_file("b.kyt", {{1, 1, 2, 2, {}}});
  const std::string seq = make_file(
      "seq.kyt", {{3, 1, 2, 2, {{"Partner", a.c_str()}}}, {5, 1, 2, 2, {{"Partner", b.c_str()}}}});
  for (const auto &[inc, expected] : {std::pair{1L, a}, std::pair{-1L, b}}) {
    int status = -99;
    // The increment must be set before the open, since the open resolves the first image: with +1
    // it is image 3 (file a), with -1 image 5 (file b).
    ib[1].Inc.V = inc;
    OpenImageFile(cb.get(), ib.get(), 1, seq.c_str(), 1, mode("o+fp"), &status);
    ASSERT_EQ(status, Success);
    OpenImageFile(cb.get(), ib.get(), 2, "[Partner,1]", 1, mode("o+fp"), &status);
    ASSERT_EQ(status, Success);
    EXPECT_EQ(std::string(ib[2].FileName), expected);
    CloseImageFile(cb.get(), ib.get(), 2, &status);
    CloseImageFile(cb.get(), ib.get(), 1, &status);
  }
  // A given first image wins.
  int status = -99;
  // A first image given with its flag wins over the increment: image 5 resolves to b although the
  // increment is +1.
  ib[1].First = {5, 1};
  ib[1].Inc.V = 1;
  OpenImageFile(cb.get(), ib.get(), 1, seq.c_str(), 1, mode("o+fp"), &status);
  OpenImageFile(cb.get(), ib.get(), 2, "[Partner,1]", 1, mode("o+fp"), &status);
  ASSERT_EQ(status, Success);
  EXPECT_EQ(std::string(ib[2].FileName), b);
}

TEST_F(ImageRead, TwoBlocksShareOneStream) {
  const std::string path = make_file("seq.kyt", {{1, 1, 3, 2, {}}, {2, 1, 3, 2, {}}});
  int status = -99;
  OpenImageFile(cb.get(), ib.get(), 1, path.c_str(), 1, mode("o+fp"), &status);
  OpenImageFile(cb.get(), ib.get(), 2, path.c_str(), 1, mode("o+fp"), &status);
  ASSERT_EQ(status, Success);
  ASSERT_GE(ib[1].Stream, 0);
  // Both blocks open the same path, so the second reuses the first block's stream, and
  // StreamCanBeClosed reports 0 while block 2 still needs it.
  EXPECT_EQ(ib[2].Stream, ib[1].Stream);
  EXPECT_EQ(StreamCanBeClosed(cb.get(), ib.get(), 1, &status), 0);

  // Closing block 1 resets only its own stream entry; block 2 can still read image 2, whose pixel
  // 4 is 204.
  CloseImageFile(cb.get(), ib.get(), 1, &status);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(ib[1].Stream, -1);
  EXPECT_EQ(read(2, 2, &status), 1);
  ASSERT_EQ(status, Success);
  EXPECT_EQ(ihb[2].Data[4], pixel(2, 1, 4));

  long lowest = 0, highest = 0;
  EXPECT_EQ(SearchMinMaxImage(cb.get(), ib.get(), 2, &lowest, &highest, &status), 1);
  EXPECT_EQ(lowest, 1);
  EXPECT_EQ(highest, 2);

  CloseImageFile(cb.get(), ib.get(), 2, &status);
  int err = 0, st = 0;
  // Once both blocks are closed the library no longer knows a stream for the path, so the search
  // returns -1.
  EXPECT_EQ(kyt_search_stream(path.c_str(), "read", &err, &st), -1);
}

TEST_F(ImageRead, HeaderKeysAndConversions) {
  // Unit suffixes are converted to base units: 100_um to 1e-4, 1_nm to 1e-9, 30_deg to radians;
  // plain numbers are taken as given, so DetectorRotation_3 stays 0.25.
  open_one({{"Dummy", "-1"},
            {"DDummy", "0.5"},
            {"Offset_1", "1.5"},
            {"Offset_2", "-2"},
            {"Center_1", "10"},
            {"Center_2", "20"},
            {"BSize_1", "2"},
            {"BSize_2", "3"},
            {"PSize_1", "100_um"},
            {"PSize_2", "2e-4"},
            {"SampleDistance", "2.5"},
            {"WaveLength", "1_nm"},
            {"DetectorRotation_1", "30_deg"},
            {"DetectorRotation_2", "-10_deg"},
            {"DetectorRotation_3", "0.25"},
            {"Title", "a  title"},
            {"Time", "2016-01-11 10:00"},
            {"RasterOrientation", "3"},
            {"ProjectionType", "Waxs"},
            {"AxisType_1", "Angle"},
            {"AxisType_2", "Numerator"}});
  int status = -99;
  ASSERT_EQ(read(1, 1, &status, true), 1);
  ASSERT_EQ(status, Success);
  const ImgHeadBlk &h = ihb[1];
  EXPECT_EQ(h.Data, nullptr);
  const float deg = static_cast<float>(std::numbers::pi / 180.0);
  const struct {
    const char *name;
    // A reference into the header block, so the table reads the live fields rather than copies.
    const IO_float &field;
    float expected;
  } floats[] = {
      {"Dummy", h.Dummy, -1.0f},
      {"DDummy", h.DDummy, 0.5f},
      {"Offset_1", h.Offset[1], 1.5f},
      {"Offset_2", h.Offset[2], -2.0f},
      {"Center_1", h.Center[1], 10.0f},
      {"Center_2", h.Center[2], 20.0f},
      {"BSize_1", h.BinSiz[1], 2.0f},
      {"BSize_2", h.BinSiz[2], 3.0f},
      {"PSize_1", h.PixSiz[1], 100e-6f},
      {"PSize_2", h.PixSiz[2], 2e-4f},
      {"SampleDistance", h.SampleDistance, 2.5f},
      {"WaveLength", h.WaveLength, 1e-9f},
      {"DetectorRotation_1", h.DetRot[1], 30 * deg},
      {"DetectorRotation_2", h.DetRot[2], -10 * deg},
      {"DetectorRotation_3", h.DetRot[3], 0.25f},
  };
  for (const auto &f : floats) {
    SCOPED_TRACE(f.name);
    EXPECT_FLOAT_EQ(f.field.V, f.expected);
    // Flag 1 here marks a value set from the header; options give -1, as the override test shows.
    EXPECT_EQ(f.field.I, 1);
  }
  // Inner spaces of a text value are kept as written.
  EXPECT_STREQ(h.Title.V, "a  title");
  EXPECT_EQ(h.Title.I, 1);
  EXPECT_STREQ(h.Time.V, "2016-01-11 10:00");
  EXPECT_EQ(h.Orientation.V, 3);
  EXPECT_EQ(h.Orientation.I, 1);
  EXPECT_EQ(h.Projection.V, IO_ProWaxs);
  EXPECT_EQ(h.AxisType[1].V, IO_AxisTypeAngle);
  EXPECT_EQ(h.AxisType[2].V, IO_AxisTypeNumerator);
  EXPECT_EQ(h.AxisType[1].I, 1);
  // The distance with rotations completes the beam values.
  EXPECT_NE(h.BeamDistance.I, 0);
  EXPECT_NE(h.BeamCenter[1].I, 0);
  EXPECT_EQ(h.Dim[1], 3);
  EXPECT_EQ(h.Dim[2], 2);
  // The header block's own flag 1 marks it as filled; a failed read leaves it 0.
  EXPECT_EQ(h.I, 1);
}

TEST_F(ImageRead, BeamKeysCompleteThePoni) {
  open_one({{"PSize_1", "1e-4"},
            {"PSize_2", "1e-4"},
            {"BeamDistance", "2"},
            {"BeamCenter_1", "5"},
            {"BeamCenter_2", "6"},
            {"DetectorTilt_1", "0"},
            {"DetectorTilt_2", "0"},
            {"DetectorTilt_3", "0"}});
  int status = -99;
  ASSERT_EQ(read(1, 1, &status, true), 1);
  ASSERT_EQ(status, Success);
  const ImgHeadBlk &h = ihb[1];
  EXPECT_FLOAT_EQ(h.BeamDistance.V, 2.0f);
  EXPECT_FLOAT_EQ(h.BeamCenter[1].V, 5.0f);
  EXPECT_FLOAT_EQ(h.BeamCenter[2].V, 6.0f);
  EXPECT_EQ(h.DetTilt[1].I, 1);
  // Without tilts the PONI is the beam centre.
  EXPECT_NE(h.Center[1].I, 0);
  EXPECT_FLOAT_EQ(h.Center[1].V, 5.0f);
  EXPECT_FLOAT_EQ(h.Center[2].V, 6.0f);
  EXPECT_FLOAT_EQ(h.SampleDistance.V, 2.0f);
}

// Rows as seen: no keys give Dummy 0 with DDummy 0.1; Dummy 1e7 gives DDummy 100 even over a
// header 0.01, but an option 0.01 is kept with flag -1; a header DDummy 0.01 beside Dummy -1
// becomes 0.1; a Dummy option makes both flags -1 and ignores the header DDummy 3.
TEST_F(ImageRead, DummyRules) {
  const struct {
    std::vector<Key> keys;
    const char *dum;  // option, or none
    const char *ddum; // option, or none
    float dummy, ddummy;
    int dummy_flag, ddummy_flag;
  } cases[] = {
      {{}, nullptr, nullptr, 0.0f, 0.1f, 1, 1},
      {{{"Dummy", "1e7"}}, nullptr, nullptr, 1e7f, 100.0f, 1, 1},
      {{{"Dummy", "1e7"}, {"DDummy", "0.01"}}, nullptr, nullptr, 1e7f, 100.0f, 1, 1},
      {{{"Dummy", "1e7"}}, nullptr, "0.01", 1e7f, 0.01f, 1, -1},
      {{{"Dummy", "-1"}, {"DDummy", "0.5"}}, nullptr, nullptr, -1.0f, 0.5f, 1, 1},
      {{{"Dummy", "-1"}, {"DDummy", "0.01"}}, nullptr, nullptr, -1.0f, 0.1f, 1, 1},
      {{{"Dummy", "-1"}, {"DDummy", "3"}}, "-5", nullptr, -5.0f, 0.1f, -1, -1},
      {{}, "2e6", nullptr, 2e6f, 20.0f, -1, -1},
      {{}, "-5", "0.001", -5.0f, 0.001f, -1, -1},
  };
  int row = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(row++);
    // Each row makes a fresh file, so library state is cleared, the stream mark reset to avoid
    // FileAlreadyOpen, and the option flags cleared so a former row's options don't carry over.
    kyt_free_all();
    kyt_history_new(VeskHistoryKey);
    ib[1].Stream = -1;
    ib[1].Dummy.I = ib[1].DDummy.I = 0;
    if (c.dum) set(ib[1].Dummy, c.dum);
    if (c.ddum) set(ib[1].DDummy, c.ddum);
    std::filesystem::remove(dir.path("one.kyt"));
    open_one(c.keys);
    int status = -99;
    ASSERT_EQ(read(1, 1, &status, true), 1);
    ASSERT_EQ(status, Success);
    EXPECT_EQ(ihb[1].Dummy.V, c.dummy);
    EXPECT_EQ(ihb[1].DDummy.V, c.ddummy);
    EXPECT_EQ(ihb[1].Dummy.I, c.dummy_flag);
    EXPECT_EQ(ihb[1].DDummy.I, c.ddummy_flag);
  }
}

TEST_F(ImageRead, OptionsOverrideHeaderValues) {
  // Header values that the options below replace or refer to.
  open_one({{"Offset_1", "5"}, {"Title", "run"}, {"PSize_2", "1e-3"}, {"RasterOrientation", "2"}});
  set(ib[1].Offset[1], "7");
  set(ib[1].PixSiz[1], "[PSize_2]*2");
  // A bracketed key in an option stands for the header value: "[PSize_2]*2" gives 1e-3 * 2 = 2e-3
  // and "[Title]-x" gives "run-x".
  std::snprintf(ib[1].Title.V, sizeof ib[1].Title.V, "%s", "[Title]-x");
  ib[1].Title.I = 1;
  std::snprintf(ib[1].Orientation.V, sizeof ib[1].Orientation.V, "%s", "4");
  ib[1].Orientation.I = 1;
  ib[1].AxisType[1] = {IO_AxisTypeAngle, 1};
  int status = -99;
  ASSERT_EQ(read(1, 1, &status, true), 1);
  // On failure the library's error message, if any, is printed with the assertion.
  ASSERT_EQ(status, Success) << (VeskErrorBlock.Message ? *VeskErrorBlock.Message : "");
  const ImgHeadBlk &h = ihb[1];
  EXPECT_EQ(h.Offset[1].V, 7.0f);
  EXPECT_EQ(h.Offset[1].I, -1);
  EXPECT_EQ(h.Offset[2].V, 0.0f); // neither header nor option: 0, flag 1
  EXPECT_EQ(h.Offset[2].I, 1);
  EXPECT_FLOAT_EQ(h.PixSiz[1].V, 2e-3f);
  EXPECT_EQ(h.PixSiz[1].I, -1);
  EXPECT_EQ(h.PixSiz[2].I, 1);
  EXPECT_STREQ(h.Title.V, "run-x");
  EXPECT_EQ(h.Title.I, -1);
  EXPECT_EQ(h.Orientation.V, 4);
  EXPECT_EQ(h.rori, 4);
  EXPECT_EQ(h.AxisType[1].V, IO_AxisTypeAngle);
  EXPECT_EQ(h.AxisType[1].I, -1);
}

// Data arrive as stored; the options condition them afterwards.
TEST_F(ImageRead, DataVarianceAndConditioning) {
  const std::string path = make_file("v.kyt", {{1, 1, 3, 2, {{"Dummy", "-1"}}}, {1, -1, 3, 2, {}}});
  int status = -99;
  // The value and flag pair asks for the variance chain to be read with the data.
  cb->CreateVariance = {1, 1};
  set(ib[1].Factor, "2");
  OpenImageFile(cb.get(), ib.get(), 1, path.c_str(), 1, mode("o+fp"), &status);
  ASSERT_EQ(read(1, 1, &status), 1);
  ASSERT_EQ(status, Success);
  ASSERT_NE(ihb[1].Data, nullptr);
  ASSERT_NE(ihb[1].VarDat, nullptr);
  for (long k = 0; k < 6; ++k) {
    // Factor 2 scales data by 2 and variances by 4: pixel 3 gives 206 and variance 4012.
    EXPECT_EQ(ihb[1].Data[k], 2 * pixel(1, 1, k));
    EXPECT_EQ(ihb[1].VarDat[k], 4 * pixel(1, -1, k));
  }
}

// Stored data keep their stored dimensions whatever the "dim" options say;
// the sizes of the options stand where no image is read.
TEST_F(ImageRead, DimensionOptions) {
  open_one({});
  // Dim options of 1 show only in the header-only read; the full read keeps the stored 3 x 2.
  ib[1].Dim[1] = {"1", 1};
  ib[1].Dim[2] = {"1", 1};
  int status = -99;
  ASSERT_EQ(read(1, 1, &status, true), 1);
  EXPECT_EQ(ihb[1].Dim[1], 1);
  ASSERT_EQ(read(1, 1, &status), 1);
  ASSERT_EQ(status, Success);
  EXPECT_EQ(ihb[1].Dim[1], 3);
  EXPECT_EQ(ihb[1].Dim[2], 2);
  EXPECT_EQ(ihb[1].Data[5], pixel(1, 1, 5));

  long d1 = 0, d2 = 0;
  // With Dim[1]'s flag cleared, the first size comes from the image (3) while the second still
  // comes from the option (1).
  ib[1].Dim[1].I = 0;
  EXPECT_EQ(ReadImageDimension(cb.get(), 1, ihb.get(), &d1, &d2, &status), 1);
  EXPECT_EQ(d1, 3);
  EXPECT_EQ(d2, 1);
  ib[1].Dim[2].I = 0;
  // Both flags cleared and image 2 absent from the file: the call returns 0 and both sizes -1.
  ihb[1].ImNum = 2;
  EXPECT_EQ(ReadImageDimension(cb.get(), 1, ihb.get(), &d1, &d2, &status), 0);
  EXPECT_EQ(d1, -1);
  EXPECT_EQ(d2, -1);
}

TEST_F(ImageRead, HeaderReaderTraces) {
  open_one({{"Exposure", "0.5"}});
  int status = -99;
  ASSERT_EQ(read(1, 1, &status, true), 1);
  // Tracing is switched on only after the read, so the captured output holds just the reader's
  // lines.
  cb->TestBit = 1;
  float f = 0;
  const std::string out = test_support::capture_stdout(
      [&] { ReadHeaderFloat(cb.get(), 1, ihb.get(), "Exposure", &f, &status); });
  EXPECT_EQ(out, " ReadHeaderFloat (blkno = 1, keyword = Exposure)\n Exposure = 0.5\n");
}

TEST_F(ImageRead, VarianceOfOtherDimensionsFails) {
  const std::string path = make_file("v.kyt", {{1, 1, 3, 2, {}}, {1, -1, 2, 2, {}}});
  int status = -99;
  cb->CreateVariance = {1, 1};
  OpenImageFile(cb.get(), ib.get(), 1, path.c_str(), 1, mode("o+fp"), &status);
  int result = -1;
  const std::string err = capture_stderr([&] { result = read(1, 1, &status); });
  // The image is found, so the result is 1, yet the status fails and both arrays are freed.
  EXPECT_EQ(result, 1);
  EXPECT_EQ(status, Failed);
  EXPECT_EQ(err, "ERROR: Dimensions of data array and variance array are different\n"
                 "           2d data array[ 3, 2]\n"
                 "       2d variance array[ 2, 2]\n");
  EXPECT_EQ(ihb[1].Data, nullptr);
  EXPECT_EQ(ihb[1].VarDat, nullptr);
}

TEST_F(ImageRead, BrokenFilesFailCleanly) {
  // A key value that is no number: the status of the library and a message
  // with the key, the image, the file and the value.
  for (const auto &[key, value] :
       {Key{"Dummy", "("}, Key{"Offset_2", "1/0"}, Key{"DetectorTilt_3", "("},
        Key{"Center_1", "12abc"}, Key{"Center_2", "abc"}, Key{"Dummy", "-1x("}}) {
    SCOPED_TRACE(std::string(key) + " = " + value);
    kyt_free_all();
    kyt_history_new(VeskHistoryKey);
    ib[1].Stream = -1;
    std::filesystem::remove(dir.path("one.kyt"));
    open_one({{key, value}});
    int status = -99;
    EXPECT_EQ(read(1, 1, &status), 1);
    EXPECT_EQ(status, ExternalErrorReport);
    EXPECT_EQ(VeskErrorBlock.Message.value_or(""), std::string(key) + " of image 1 of " +
                                                       dir.path("one.kyt") +
                                                       " is not a number: " + value);
    EXPECT_EQ(ihb[1].Data, nullptr);
  }

  // Data that fall short: a block cut off at the end of the file is no
  // block (the image is missing); a header that claims more data than its
  // block holds fails the read.
  const struct {
    const char *what;
    std::function<void(std::string &)> spoil;
    int result;
  } broken[] = {
      {"cut off", [](std::string &bytes) { bytes.resize(bytes.size() - 1000); }, 0},
      {"more data claimed",
       [](std::string &bytes) { bytes.replace(bytes.find("Dim_2 = 64 ;"), 12, "Dim_2 = 640;"); },
       1},
  };
  for (const auto &b : broken) {
    SCOPED_TRACE(b.what);
    kyt_free_all();
    const std::string path = make_file("broken.kyt", {{1, 1, 64, 64, {}}});
    std::string bytes = test_support::read_file(path);
    b.spoil(bytes);
    test_support::write_file(path, bytes);
    ib[1].Stream = -1;
    int status = -99;
    // Messages the open may print about the spoiled file are captured and dropped.
    test_support::capture_stderr(
        [&] { OpenImageFile(cb.get(), ib.get(), 1, path.c_str(), 1, mode("o+fp"), &status); });
    ASSERT_EQ(status, Success);
    EXPECT_EQ(read(1, 1, &status), b.result);
    EXPECT_NE(status, Success);
    EXPECT_EQ(ihb[1].Data, nullptr);
    // A failed read leaves the header block unmarked.
    EXPECT_EQ(ihb[1].I, 0);
  }
}

TEST_F(ImageRead, Orientation) {
  const struct {
    const char *value;
    long orientation; // 0: the value must be refused
  } cases[] = {
      {"1", 1}, {"8", 8}, {"-1,2,3", 2}, {"2,-1,3", 6},
      {"x", 0}, {"0", 0}, {"1,2", 0},    {"17", 0}, // no orientation of a 2-d image
  };
  // A value that is no raster orientation names the key, the image and the
  // file.
  const std::vector<std::string> unreadable = {"x", "0", "1,2"};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    kyt_free_all();
    kyt_history_new(VeskHistoryKey);
    ib[1].Stream = -1;
    std::filesystem::remove(dir.path("one.kyt"));
    open_one({{"RasterOrientation", c.value}});
    int status = -99;
    // The image exists, so the read returns 1 even when the orientation is refused.
    EXPECT_EQ(read(1, 1, &status), 1);
    if (c.orientation) {
      EXPECT_EQ(status, Success);
      EXPECT_EQ(ihb[1].Orientation.V, c.orientation);
      // The library delivers the data in the normal raster arrangement.
      ASSERT_NE(ihb[1].Data, nullptr);
    } else {
      EXPECT_NE(status, Success);
      EXPECT_EQ(ihb[1].Data, nullptr);
      // Only these values have their message checked; "17" is refused without a fixed text.
      if (std::find(unreadable.begin(), unreadable.end(), c.value) != unreadable.end()) {
        EXPECT_EQ(VeskErrorBlock.Message.value_or(""),
                  "RasterOrientation of image 1 of " + dir.path("one.kyt") +
                      " is not a raster orientation: " + c.value);
      }
    }
  }
}

TEST_F(ImageRead, DummyFileGivesAnImageOfTheOptions) {
  int status = -99;
  cb->CreateVariance = {1, 1};
  OpenImageFile(cb.get(), ib.get(), 1, DUMMYFILENAME, 1, mode("o"), &status);
  ASSERT_EQ(status, Success);
  // The dummy file opens no stream, and its image range is empty: lowest 1 above highest 0.
  EXPECT_EQ(ib[1].Stream, -1);
  long lowest = 0, highest = 0;
  EXPECT_EQ(SearchMinMaxImage(cb.get(), ib.get(), 1, &lowest, &highest, &status), 1);
  EXPECT_EQ(lowest, 1);
  EXPECT_EQ(highest, 0);

  ib[1].Dim[1] = {"3", 1};
  ib[1].Dim[2] = {"2", 1};
  set(ib[1].Dummy, "-7");
  long d1 = 0, d2 = 0;
  EXPECT_EQ(ReadImageDimension(cb.get(), 1, ihb.get(), &d1, &d2, &status), 1);
  EXPECT_EQ(d1, 3);
  EXPECT_EQ(d2, 2);
  // Any image number is accepted; every pixel is the Dummy option -7 and every variance 0.
  ASSERT_EQ(read(1, 4, &status), 1);
  ASSERT_EQ(status, Success);
  ASSERT_NE(ihb[1].Data, nullptr);
  EXPECT_EQ(ihb[1].ImNum, 4);
  for (long k = 0; k < 6; ++k) {
    EXPECT_EQ(ihb[1].Data[k], -7.0f);
    EXPECT_EQ(ihb[1].VarDat[k], 0.0f);
  }
  float value = 0;
  // No header exists behind a dummy file, so a key read returns 0.
  EXPECT_EQ(ReadHeaderFloat(cb.get(), 1, ihb.get(), "Dummy", &value, &status), 0);
}

TEST_F(ImageRead, MissingImageAndMissingStream) {
  int status = -99;
  // Without an open stream the read fails with FileMustBeOpen before any image is looked for.
  EXPECT_EQ(read(1, 1, &status), 0);
  EXPECT_EQ(status, FileMustBeOpen);
  open_one({});
  EXPECT_EQ(read(1, 9, &status), 0);
  EXPECT_EQ(status, ExternalErrorReport);
  EXPECT_EQ(VeskErrorBlock.ExternalError, CouldNotFindHeader);
  // The absent image leaves the header block's sizes at 0.
  EXPECT_EQ(ihb[1].Dim[1], 0);
  // The routine's message for a library code equals the library's own text.
  EXPECT_EQ(ReportVeskImageError(CouldNotFindHeader), kyt_report_data_error(CouldNotFindHeader));
}

TEST_F(ImageRead, HeaderReaders) {
  open_one({{"Exposure", "0.5_s"}, {"Frames", "12"}, {"Note", "some text"}});
  int status = -99;
  ASSERT_EQ(read(1, 1, &status, true), 1);
  float f = 0;
  long l = 0;
  char line[8];
  EXPECT_EQ(ReadHeaderFloat(cb.get(), 1, ihb.get(), "Exposure", &f, &status), 1);
  EXPECT_EQ(f, 0.5f);
  EXPECT_EQ(ReadHeaderLong(cb.get(), 1, ihb.get(), "Frames", &l, &status), 1);
  EXPECT_EQ(l, 12);
  // The 8-byte buffer keeps 7 characters and the terminator, giving "some te".
  EXPECT_EQ(ReadHeaderLine(cb.get(), 1, ihb.get(), "Note", line, sizeof line, &status), 1);
  EXPECT_STREQ(line, "some te");
  // An absent key returns 0 with Success and leaves the target unchanged at 12.
  EXPECT_EQ(ReadHeaderLong(cb.get(), 1, ihb.get(), "Absent", &l, &status), 0);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(l, 12);
  // The key exists, so the result is 1, but text that is no number sets ExternalErrorReport.
  EXPECT_EQ(ReadHeaderLong(cb.get(), 1, ihb.get(), "Note", &l, &status), 1);
  EXPECT_EQ(status, ExternalErrorReport);
}

TEST_F(ImageRead, PassHeaderCopiesTheHeader) {
  open_one({{"Sample", "water"}});
  cb->PassHeader = {1, 1};
  int status = -99;
  ASSERT_EQ(read(1, 1, &status, true), 1);
  ASSERT_EQ(status, Success);
  // The header is copied into a library header named after the block, "i1" for block 1, whose keys
  // can then be searched.
  EXPECT_STREQ(ihb[1].Header.V, "i1");
  EXPECT_EQ(ihb[1].Header.I, 1);
  const char *value = nullptr;
  int err = 0, st = 0;
  EXPECT_EQ(kyt_search_header_element("i1", "Sample", &value, &err, &st), 1);
  EXPECT_STREQ(value, "water");
}

TEST_F(ImageRead, GeometryMapping) {
  ImgHeadBlk h[1];
  init_header_block(h, 0);
  h[0].SampleDistance = {2.0f, 1};
  // Flag -1 marks a rotation set by option; the mapping still reports it with flag 1 while no tilt
  // is given.
  h[0].DetRot[2] = {0.5f, -1};
  SXParams p;
  int status = -99;
  vesk_header2params(&h[0], &p, &status);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(p.rot1.I, 1); // a distance without tilts: rotations given
  EXPECT_EQ(p.rot2.I, 1);
  EXPECT_EQ(p.rot2.V, 0.5);
  // Once a tilt is given, rot1 is marked unset and rot2 takes flag -1.
  h[0].DetTilt[1] = {0.0f, 1};
  vesk_header2params(&h[0], &p, &status);
  EXPECT_EQ(p.rot1.I, 0);
  EXPECT_EQ(p.rot2.I, -1);
  // A null header or null parameters end in Failed.
  vesk_header2params(nullptr, &p, &status);
  EXPECT_EQ(status, Failed);
  vesk_beamparams2header(&h[0], nullptr, &status);
  EXPECT_EQ(status, Failed);
}

} // namespace
