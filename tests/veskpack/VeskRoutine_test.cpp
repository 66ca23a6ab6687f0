// Tests of VeskRoutine (reference pairs, output header update) and of the
// index/world conversions of reference.h.
#include "VeskError.h"
#include "VeskOption.h"
#include "VeskRoutine.h"
#include "capture.h"
#include "geometry/reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

using test_support::capture_stderr;
using test_support::capture_stdout;

namespace {

// Quiet NaN, fed into header fields and pixel-size arrays to test the FloatingPointError paths of
// GetReferenceC and UpdateImageParametersC.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
// Marks an output entry that no routine wrote.
constexpr float Untouched = -777.0f;

// ------------------------------------------------------------ reference.h

// Index and world coordinates: the table's formulas on exactly representable
// values, evaluated at compile time.
static_assert(WORLD(2.0, 0.5, 4.0) == 10.0);
// This inverts the WORLD check above: 10 / 4 - 0.5 = 2. Both checks agree with world = (index +
// Off) * Ps.
static_assert(INDEX(10.0, 0.5, 4.0) == 2.0);
// The scale matches SystemUnitConversions, where a WaveLength of 1e-10 gives a wave number of 10.
static_assert(WAVENUMBER(1e-9) == 1.0);
// The array pair is (0.5, 1), so the index is 0.5 / 1 - 0.5 = 0.
static_assert(A2INDEX(0.5) == 0.0);            // centre of the first pixel
// With the centre pair of the table below, the offset is 0 + 0.5 - 10 = -9.5, so world 0 maps to
// index 0 - (-9.5) = 9.5.
static_assert(C2INDEX(0.0, 0.0, 10.0) == 9.5); // lower border of pixel 10
// SETCTRDEF halves the pixel count, so an odd count yields a half-pixel centre.
static_assert(SETCTRDEF(100) == 50.0 && SETCTRDEF(1) == 0.5);
static_assert(RASREG(0.5, 100.0) == 50.0);
static_assert(CSWAP(10.0, 0.0, 100.0) == 90.0);
// Mirroring an axis of 50 pixels at offset 10 inside 100 pixels of size 2.
static_assert(OSWAP2(200.0, 2.0, 10.0, 50.0) == 40.0);
static_assert(CSWAP2(40.0, 20.0, 10.0, 50.0) == 80.0);
// LOWERBORDER and INDEXSTART are the constants that the offset and rebinning tests below build
// their border coordinates from.
static_assert(ARRAYSTART + LOWERBORDER == INDEXSTART && NUMBERSTART == 1.0 && DAI == 0.5);

// The exact text is compared, so any edit to reference_version makes this test fail.
TEST(Reference, VersionText) {
  EXPECT_STREQ(reference_version, "reference : V2.34 Marvane 2011-05-14");
}

// Header values of one axis used by the identity tables.
constexpr double O = 3.0, P = 0.25, C = 12.5, S = 2.0, Wl = 1e-10;

// The x2INDEX / INDEX2x operations agree with WORLD / INDEX on the pair that
// the system's setter produces, and invert each other.
TEST(Reference, IndexOperationsMatchTheirPairs) {
  // One reference system: its (Off, Ps) pair from the setter, plus its conversions as plain
  // function pointers. Capture-less lambdas convert to these pointers.
  struct Row {
    const char *name;
    double off, ps;
    double (*to_index)(double);
    double (*to_world)(double);
  };
  // Calls a setter on two zeroed doubles and returns what it wrote as (Off, Ps). A setter that
  // skipped an output would show up as 0.
  auto pair = [](auto set) {
    double off = 0, ps = 0;
    set(off, ps);
    return std::pair{off, ps};
  };
  // Worked pairs for O 3, P 0.25, C 12.5, S 2, Wl 1e-10: image Off = 3 + 0.5 = 3.5; centre Off =
  // 3.5 - 12.5 = -9; tangens Ps = 0.25 / 2 = 0.125; vesk Ps = 0.125 * 10 = 1.25.
  const auto a = pair([](double &o, double &p) { ARRAYREF(o, p); });
  const auto i = pair([](double &o, double &p) { IMAGEREF(o, p, O); });
  const auto c = pair([](double &o, double &p) { CENTERREF(o, p, O, C); });
  const auto r = pair([](double &o, double &p) { REALREF(o, p, O, P); });
  const auto n = pair([](double &o, double &p) { NORMALREF(o, p, O, P, C); });
  const auto t = pair([](double &o, double &p) { TANGENSREF(o, p, O, P, C, S); });
  const auto v = pair([](double &o, double &p) { VESKREF(o, p, O, P, C, S, Wl); });
  const Row rows[] = {
      {"array", a.first, a.second, [](double w) { return A2INDEX(w); },
       [](double k) { return INDEX2A(k); }},
      {"image", i.first, i.second, [](double w) { return I2INDEX(w, O); },
       [](double k) { return INDEX2I(k, O); }},
      {"center", c.first, c.second, [](double w) { return C2INDEX(w, O, C); },
       [](double k) { return INDEX2C(k, O, C); }},
      {"real", r.first, r.second, [](double w) { return R2INDEX(w, O, P); },
       [](double k) { return INDEX2R(k, O, P); }},
      {"normal", n.first, n.second, [](double w) { return N2INDEX(w, O, P, C); },
       [](double k) { return INDEX2N(k, O, P, C); }},
      {"tangens", t.first, t.second, [](double w) { return T2INDEX(w, O, P, C, S); },
       [](double k) { return INDEX2T(k, O, P, C, S); }},
      {"vesk", v.first, v.second, [](double w) { return V2INDEX(w, O, P, C, S, Wl); },
       [](double k) { return INDEX2V(k, O, P, C, S, Wl); }},
  };
  // Hand values of the pairs: (Off, Ps) per system.
  const double expected[][2] = {{0.5, 1.0},   {3.5, 1.0},    {-9.0, 1.0}, {3.5, 0.25},
                                {-9.0, 0.25}, {-9.0, 0.125}, {-9.0, 1.25}};
  // Rows and expected are read with the same k, so both tables must list the systems in the same
  // order.
  for (std::size_t k = 0; k < std::size(rows); ++k) {
    const Row &row = rows[k];
    SCOPED_TRACE(row.name);
    EXPECT_DOUBLE_EQ(row.off, expected[k][0]);
    EXPECT_DOUBLE_EQ(row.ps, expected[k][1]);
    // The indices cover negative, zero, fractional and large values, so an offset or scale error
    // shows on at least one of them.
    for (double idx : {-0.5, 0.0, 7.25, 511.5}) {
      // Checks the conversion against the generic formula, then the round trip with both the
      // system-specific and the generic inverses.
      EXPECT_DOUBLE_EQ(row.to_world(idx), WORLD(idx, row.off, row.ps));
      EXPECT_DOUBLE_EQ(row.to_index(row.to_world(idx)), idx);
      EXPECT_DOUBLE_EQ(INDEX(WORLD(idx, row.off, row.ps), row.off, row.ps), idx);
    }
  }
}

// x2OFFSET gives the Offset that puts the lower border of the first pixel
// at the requested world coordinate.
TEST(Reference, OffsetPutsLowerBorderAtCoordinate) {
  // Index coordinate of the lower border of the first pixel. Each x2OFFSET result is passed as the
  // header Offset argument of the matching INDEX2x, not as the pair's Off.
  const double border = INDEXSTART + LOWERBORDER;
  for (double w : {-3.0, 0.0, 1.75}) {
    SCOPED_TRACE(w);
    // I2OFFSET(w) must make INDEX2I(border, offset) return w exactly, for negative, zero and
    // fractional w alike.
    EXPECT_DOUBLE_EQ(INDEX2I(border, I2OFFSET(w)), w);
    EXPECT_DOUBLE_EQ(INDEX2C(border, C2OFFSET(w, C), C), w);
    EXPECT_DOUBLE_EQ(INDEX2R(border, R2OFFSET(w, P), P), w);
    EXPECT_DOUBLE_EQ(INDEX2N(border, N2OFFSET(w, P, C), P, C), w);
    EXPECT_DOUBLE_EQ(INDEX2T(border, T2OFFSET(w, P, C, S), P, C, S), w);
    EXPECT_DOUBLE_EQ(INDEX2V(border, V2OFFSET(w, P, C, S, Wl), P, C, S, Wl), w);
  }
}

// Both systems describe the same pixels. Converting goes reference -> index -> user, each step
// using its own (Off, Ps) pair.
TEST(Reference, UserAndReferenceCoordinates) {
  // Reference: real system (Off 3.5, Ps 0.25); user: center system (Off -9, Ps 1).
  const double ROff = 3.5, RPs = 0.25, UOff = -9.0, UPs = 1.0;
  // Index 6.5 is reference coordinate 2.5 and user coordinate -2.5.
  EXPECT_DOUBLE_EQ(REF2USER(2.5, ROff, RPs, UOff, UPs), -2.5);
  // Inverse of the check above: user -2.5 gives index -2.5 / 1 + 9 = 6.5, and (6.5 + 3.5) * 0.25 =
  // 2.5.
  EXPECT_DOUBLE_EQ(USER2REF(-2.5, ROff, RPs, UOff, UPs), 2.5);
  // Round trip over negative, zero and fractional reference values.
  for (double w : {-4.0, 0.0, 17.125})
    EXPECT_DOUBLE_EQ(USER2REF(REF2USER(w, ROff, RPs, UOff, UPs), ROff, RPs, UOff, UPs), w);
  // A length is the difference of two converted coordinates.
  EXPECT_DOUBLE_EQ(DREF2DUSER(1.5, RPs, UPs),
                   REF2USER(4.0, ROff, RPs, UOff, UPs) - REF2USER(2.5, ROff, RPs, UOff, UPs));
  // Worked example: 1.5 reference units is 6 pixels at Ps 0.25, which is 6 user units at Ps 1.
  // Indeed REF2USER(4.0) - REF2USER(2.5) = 3.5 - (-2.5) = 6.
  EXPECT_DOUBLE_EQ(DUSER2DREF(DREF2DUSER(1.5, RPs, UPs), RPs, UPs), 1.5);
}

// Unit conversions between the normal, tangens and vesk systems, with SampleDistance 2 and
// WaveLength 1e-10 (wave number 10).
TEST(Reference, SystemUnitConversions) {
  // WaveLength 1e-10 is a wave number of 10.
  EXPECT_DOUBLE_EQ(N2VCOORD(4.0, 2.0, 1e-10), 20.0);
  // The inverse of N2VCOORD: 20 / 10 * 2 = 4.
  EXPECT_DOUBLE_EQ(V2NCOORD(20.0, 2.0, 1e-10), 4.0);
  // Worked values: the tangens pixel size is 0.5 / 2 = 0.25, and the vesk size scales that by the
  // wave number: 0.25 * 10 = 2.5.
  EXPECT_DOUBLE_EQ(PSIZE2T(0.5, 2.0), 0.25);
  EXPECT_DOUBLE_EQ(PSIZE2V(0.5, 2.0, 1e-10), 2.5);
  // The T2PSIZE and V2PSIZE forms must undo PSIZE2T and PSIZE2V exactly.
  EXPECT_DOUBLE_EQ(T2PSIZE(PSIZE2T(0.5, 2.0), 2.0), 0.5);
  EXPECT_DOUBLE_EQ(V2PSIZE(PSIZE2V(0.5, 2.0, 1e-10), 2.0, 1e-10), 0.5);
  // Each of the four conversions returns 0.5 unchanged here, so the sum is 4 * 0.5 = 2. Real and
  // normal pixel sizes are identical.
  EXPECT_DOUBLE_EQ(R2PSIZE(0.5) + N2PSIZE(0.5) + PSIZE2R(0.5) + PSIZE2N(0.5), 2.0);
  EXPECT_DOUBLE_EQ(R2CENTER(CENTER2R(12.5, 0.25), 0.25), 12.5);
  // 12.5 pixels at a pixel size of 0.25 is 3.125.
  EXPECT_DOUBLE_EQ(CENTER2R(12.5, 0.25), 3.125);
}

// AREBIN by bin b divides Offset and Center by b and multiplies BinSiz and PixSiz by b. For
// example, b 2 turns (10, 1, 0.1, 50) into (5, 2, 0.2, 25).
TEST(Reference, Rebinning) {
  struct Row {
    double bin;
    double O, B, P, C; // after AREBIN of (10, 1, 0.1, 50)
  };
  // Bins 0 and -3 leave every value as it was, like bin 1.
  const Row rows[] = {
      {2.0, 5.0, 2.0, 0.2, 25.0},   {4.0, 2.5, 4.0, 0.4, 12.5},
      {1.0, 10.0, 1.0, 0.1, 50.0},  {0.0, 10.0, 1.0, 0.1, 50.0}, // below 1 counts as 1
      {-3.0, 10.0, 1.0, 0.1, 50.0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.bin);
    // Fresh values for each row, because AREBIN changes its arguments in place.
    double o = 10.0, b = 1.0, p = 0.1, c = 50.0;
    AREBIN(o, b, p, c, row.bin);
    EXPECT_DOUBLE_EQ(o, row.O);
    EXPECT_DOUBLE_EQ(b, row.B);
    EXPECT_DOUBLE_EQ(p, row.P);
    EXPECT_DOUBLE_EQ(c, row.C);
  }
  // Region coordinates of a detector point do not change: the lower border
  // of the first unbinned pixel stays where it was.
  float o = 10.0f, b = 1.0f, p = 0.1f, c = 50.0f;
  // The region pair is (Offset + DAI, BinSiz). AREBIN here takes float variables and a long bin,
  // so it is used on mixed argument types.
  const double before = WORLD(LOWERBORDER, o + DAI, b);
  AREBIN(o, b, p, c, 2L);
  // After binning by 2 the float values are 5 and 2, which are exact, so the border position can
  // be compared with EXPECT_DOUBLE_EQ.
  EXPECT_DOUBLE_EQ(WORLD(LOWERBORDER, o + DAI, b), before);
}

// ------------------------------------------------------------ VeskRoutine

TEST(VeskRoutine, VersionText) {
  // Exact-text check of the module version string.
  EXPECT_STREQ(VeskRoutineVersion(), "VeskRoutine : V1.54 Marvane 2016-04-01");
}

// Header parameters of an axis, to clear or fix one of them by name.
enum Field { FOffset, FCenter, FBinSiz, FPixSiz, FSample, FWave };

// Returns a reference, so a test can clear the flag (.I) or overwrite the value (.V) of any
// parameter by name. SampleDistance and WaveLength have no axis, so c is ignored for them, and the
// default case sends FWave to WaveLength.
IO_float &field(ImgHeadBlk &b, Field f, int c) {
  switch (f) {
  case FOffset:
    return b.Offset[c];
  case FCenter:
    return b.Center[c];
  case FBinSiz:
    return b.BinSiz[c];
  case FPixSiz:
    return b.PixSiz[c];
  case FSample:
    return b.SampleDistance;
  default:
    return b.WaveLength;
  }
}

// A block with every reference parameter set (flag 1):
//   axis 1: Offset 4, Center 10, BinSiz 2, PixSiz 0.5
//   axis 2: Offset -3, Center 20.5, BinSiz 4, PixSiz 0.25
//   SampleDistance 2, WaveLength 1e-10 (wave number 10).
void set_geometry(ImgHeadBlk *ihb, int blkno) {
  init_header_block(ihb, blkno);
  ImgHeadBlk &b = ihb[blkno];
  b.Offset[1] = {4.0f, 1};
  b.Center[1] = {10.0f, 1};
  b.BinSiz[1] = {2.0f, 1};
  b.PixSiz[1] = {0.5f, 1};
  b.Offset[2] = {-3.0f, 1};
  b.Center[2] = {20.5f, 1};
  b.BinSiz[2] = {4.0f, 1};
  b.PixSiz[2] = {0.25f, 1};
  b.SampleDistance = {2.0f, 1};
  b.WaveLength = {1e-10f, 1};
}

// Owns n header blocks that all share the geometry of set_geometry. Block 0 serves as the output
// and the others as inputs; routines receive ihb.get().
struct Blocks {
  // The default of 3 gives blocks 0..2, matching the three-entry arrays of Arrays.
  explicit Blocks(int n = 3) : ihb(std::make_unique<ImgHeadBlk[]>(n)), n(n) {
    for (int k = 0; k < n; ++k)
      set_geometry(ihb.get(), k);
  }
  // Returns a reference, so tests change flags and values of the owned blocks in place.
  ImgHeadBlk &operator[](int k) { return ihb[k]; }
  std::unique_ptr<ImgHeadBlk[]> ihb;
  int n;
};

// A command block after InitOptions (no image blocks needed here).
struct Command {
  // Three image blocks are allocated alongside the command block and handed to InitOptions. They
  // are owned here so they live as long as cb.
  Command() : cb(std::make_unique<CmdBlk>()), ib(std::make_unique<ImgBlk[]>(3)) {
    InitOptions("<in> <out>", "prog V1.0", nullptr, 1, cb.get(), ib.get(), 3);
  }
  // Lets tests write cb->RSys or cb->TestBit directly.
  CmdBlk *operator->() { return cb.get(); }
  CmdBlk *get() { return cb.get(); }
  std::unique_ptr<CmdBlk> cb;
  std::unique_ptr<ImgBlk[]> ib;
};

// Expected pair of one system for both axes of block 1. The needed list names the parameters whose
// cleared flag must make that system fail.
struct SystemRow {
  long rsys;
  const char *name;
  float off1, ps1, off2, ps2; // hand-computed from the geometry above
  std::vector<Field> needed;
};

// Worked from set_geometry: image off1 = 4 + 0.5 = 4.5; centre off2 = -3 + 0.5 - 20.5 = -23;
// region Ps = BinSiz; tangens ps1 = 0.5 / 2 = 0.25; vesk ps1 = 0.25 * 10 = 2.5.
const SystemRow system_rows[] = {
    {IO_Array, "Array", 0.5f, 1.0f, 0.5f, 1.0f, {}},
    {IO_Image, "Image", 4.5f, 1.0f, -2.5f, 1.0f, {FOffset}},
    {IO_Center, "Center", -5.5f, 1.0f, -23.0f, 1.0f, {FOffset, FCenter}},
    {IO_Region, "Region", 4.5f, 2.0f, -2.5f, 4.0f, {FOffset}},
    {IO_Real, "Real", 4.5f, 0.5f, -2.5f, 0.25f, {FOffset, FPixSiz}},
    {IO_Normal, "Normal", -5.5f, 0.5f, -23.0f, 0.25f, {FOffset, FPixSiz, FCenter}},
    {IO_Tangens, "Tangens", -5.5f, 0.25f, -23.0f, 0.125f, {FOffset, FPixSiz, FCenter, FSample}},
    {IO_Vesk, "Vesk", -5.5f, 2.5f, -23.0f, 1.25f, {FOffset, FPixSiz, FCenter, FSample, FWave}},
};

// GetReference fills both axes of block 1 in one call.
TEST(GetReference, PairsOfEverySystem) {
  Blocks ihb;
  for (const SystemRow &row : system_rows) {
    SCOPED_TRACE(row.name);
    // Outputs start at Untouched and status at Failed, so a pass requires the routine to write all
    // of them.
    float off1 = Untouched, off2 = Untouched, ps1 = Untouched, ps2 = Untouched;
    int status = Failed;
    GetReference(row.rsys, 1, ihb.ihb.get(), &off1, &off2, &ps1, &ps2, &status);
    EXPECT_EQ(status, Success);
    EXPECT_FLOAT_EQ(off1, row.off1);
    EXPECT_FLOAT_EQ(ps1, row.ps1);
    EXPECT_FLOAT_EQ(off2, row.off2);
    EXPECT_FLOAT_EQ(ps2, row.ps2);
  }
}

// Only the listed parameters matter: with every other flag cleared the pair
// is the same; the region system takes BinSiz without looking at its flag.
TEST(GetReference, OnlyListedParametersAreNeeded) {
  for (const SystemRow &row : system_rows) {
    SCOPED_TRACE(row.name);
    // A new Blocks for each row, since the loop below clears flags that must not leak into the
    // next system.
    Blocks ihb;
    for (Field f : {FOffset, FCenter, FBinSiz, FPixSiz, FSample, FWave}) {
      // Needed fields are skipped, so only the parameters the system should ignore lose their
      // flag.
      if (std::find(row.needed.begin(), row.needed.end(), f) != row.needed.end()) continue;
      for (int c : {1, 2})
        field(ihb[1], f, c).I = 0;
    }
    float off1 = Untouched, off2 = Untouched, ps1 = Untouched, ps2 = Untouched;
    int status = Failed;
    GetReference(row.rsys, 1, ihb.ihb.get(), &off1, &off2, &ps1, &ps2, &status);
    EXPECT_EQ(status, Success);
    EXPECT_FLOAT_EQ(off1, row.off1);
    EXPECT_FLOAT_EQ(ps2, row.ps2);
  }
}

// Clears each needed parameter on each axis in turn, and expects a failure with a two-line message
// naming the system, the key and the option.
TEST(GetReference, EachMissingParameterFailsNamingTheSystem) {
  for (const SystemRow &row : system_rows) {
    for (Field f : row.needed) {
      for (int c : {1, 2}) {
        SCOPED_TRACE(std::string(row.name) + " field " + std::to_string(f) + " axis " +
                     std::to_string(c));
        Blocks ihb;
        field(ihb[1], f, c).I = 0;
        float off = Untouched, ps = Untouched;
        // Status starts at Success, so the test sees it turned into Failed.
        int status = Success;
        const std::string err = capture_stderr(
            [&] { GetReferenceC(row.rsys, ihb.ihb.get(), c, 1, &off, &ps, &status); });
        EXPECT_EQ(status, Failed);
        // The system's line, then the key and the option that give it.
        const std::string axis = std::to_string(c);
        // BinSiz has no entry because it never appears in a needed list, so names.at never throws.
        // SampleDistance and WaveLength keys carry no axis suffix.
        const std::map<Field, std::pair<std::string, std::string>> names{
            {FOffset, {"Offset_" + axis, "-i1off"}},
            {FCenter, {"Center_" + axis, "-i1cen"}},
            {FPixSiz, {"PSize_" + axis, "-i1pix"}},
            {FSample, {"SampleDistance", "-i1dis"}},
            {FWave, {"WaveLength", "-i1wvl"}}};
        const auto &[key, option] = names.at(f);
        // The whole stderr text is compared, so any change of wording, order or newlines in the
        // two lines breaks this test.
        EXPECT_EQ(err, std::string("GetReferenceC : Missing parameters for the chosen "
                                   "reference system (") +
                           row.name + ")\nGetReferenceC : image block 1 has no " + key + ": give " +
                           option + ", or the key in its header\n");
        // On failure the output pair keeps its old contents.
        EXPECT_EQ(off, Untouched);
        EXPECT_EQ(ps, Untouched);
      }
    }
  }
}

TEST(GetReference, UnknownSystemFails) {
  Blocks ihb;
  // Covers IO_NoRSys (0), a value just past IO_Vesk (8), and a negative value.
  for (long rsys : {IO_NoRSys, 9L, -1L}) {
    float off = Untouched, ps = Untouched;
    int status = Success;
    const std::string err =
        capture_stderr([&] { GetReferenceC(rsys, ihb.ihb.get(), 1, 1, &off, &ps, &status); });
    EXPECT_EQ(status, Failed);
    EXPECT_EQ(err, "GetReferenceC : Unknown reference system " + std::to_string(rsys) + "\n");
    EXPECT_EQ(off, Untouched);
  }
}

// Axis 1 is stored before axis 2 fails; axis 2 is left alone.
TEST(GetReference, SecondAxisFailureKeepsFirstAxis) {
  // Under the normal system, the Center flag of axis 2 is cleared, so axis 1 succeeds and axis 2
  // fails.
  Blocks ihb;
  ihb[1].Center[2].I = 0;
  float off1 = Untouched, off2 = Untouched, ps1 = Untouched, ps2 = Untouched;
  int status = Success;
  const std::string err = capture_stderr(
      [&] { GetReference(IO_Normal, 1, ihb.ihb.get(), &off1, &off2, &ps1, &ps2, &status); });
  EXPECT_EQ(status, Failed);
  EXPECT_NE(err.find("(Normal)"), std::string::npos);
  // Axis 1 keeps its computed pair: -5.5 = 4 + 0.5 - 10, and Ps 0.5.
  EXPECT_FLOAT_EQ(off1, -5.5f);
  EXPECT_FLOAT_EQ(ps1, 0.5f);
  EXPECT_EQ(off2, Untouched);
  EXPECT_EQ(ps2, Untouched);
}

// Header values that would give no usable pair: statuses, the pair unchanged.
TEST(GetReference, UnusableValues) {
  struct Row {
    const char *what;
    long rsys;
    Field f;
    float value;
    int status;
  };
  // Zero divisors give DivByZero. NaN, infinity and a subnormal sample distance give
  // FloatingPointError. Every row still has its flag set, so these failures come from the value
  // alone.
  const Row rows[] = {
      {"sample distance 0", IO_Tangens, FSample, 0.0f, DivByZero},
      {"wave length 0", IO_Vesk, FWave, 0.0f, DivByZero},
      {"pixel size 0", IO_Real, FPixSiz, 0.0f, DivByZero},
      {"pixel size 0", IO_Normal, FPixSiz, 0.0f, DivByZero},
      {"bin size 0", IO_Region, FBinSiz, 0.0f, DivByZero},
      {"offset NaN", IO_Image, FOffset, NaN, FloatingPointError},
      {"centre infinite", IO_Center, FCenter, INFINITY, FloatingPointError},
      {"tiny sample distance", IO_Tangens, FSample, 1e-40f, FloatingPointError},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Blocks ihb;
    // Only the value of axis 1 changes; its flag stays 1 from set_geometry.
    field(ihb[1], row.f, 1).V = row.value;
    float off = Untouched, ps = Untouched;
    int status = Success;
    GetReferenceC(row.rsys, ihb.ihb.get(), 1, 1, &off, &ps, &status);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(off, Untouched);
    EXPECT_EQ(ps, Untouched);
  }
}

TEST(GetReference, BadArguments) {
  Blocks ihb;
  float off = Untouched, ps = Untouched;
  int status = Success;
  // A null header array fails first, then a null output pointer, then a negative block number.
  GetReferenceC(IO_Array, nullptr, 1, 1, &off, &ps, &status);
  EXPECT_EQ(status, Failed);
  GetReferenceC(IO_Array, ihb.ihb.get(), 1, 1, nullptr, &ps, &status);
  EXPECT_EQ(status, Failed);
  GetReferenceC(IO_Array, ihb.ihb.get(), 1, -1, &off, &ps, &status);
  EXPECT_EQ(status, Failed);
  // Axis numbers outside 1..2 are rejected.
  for (int c : {0, 3, -1}) {
    status = Success;
    GetReferenceC(IO_Array, ihb.ihb.get(), c, 1, &off, &ps, &status);
    EXPECT_EQ(status, Failed);
  }
  // None of the rejected calls wrote the offset.
  EXPECT_EQ(off, Untouched);
  // A null status pointer is accepted without a crash.
  GetReferenceC(IO_Array, ihb.ihb.get(), 1, 1, &off, &ps, nullptr); // no crash
}

// ------------------------------------------------- GetReferenceParameters

struct Arrays {
  // One entry per block 0..2, preset to Untouched so skipped blocks can be detected.
  float off1[3] = {Untouched, Untouched, Untouched};
  float off2[3] = {Untouched, Untouched, Untouched};
  float ps1[3] = {Untouched, Untouched, Untouched};
  float ps2[3] = {Untouched, Untouched, Untouched};
};

TEST(GetReferenceParameters, AllBlocksBothAxesWithOutputShift) {
  Command cb;
  // GetReferenceParameters takes the system from cb->RSys.
  cb->RSys.V = IO_Real;
  Blocks ihb;
  // Worked shift: the real system gives 10 + 0.5 = 10.5 and the Shift of 3 is subtracted, giving
  // 7.5. On axis 2, -2.5 - (-1.5) = -1. The shift is applied with flag -1 as well as 1.
  ihb[0].Offset[1].V = 10.0f; // the output has an offset of its own
  ihb[0].Shift[1] = {3.0f, -1};
  ihb[0].Shift[2] = {-1.5f, 1};
  Arrays a;
  int status = Failed;
  // Resets the error block so the module and routine names read below come from this call.
  VeskError_init();
  GetReferenceParameters(cb.get(), ihb.ihb.get(), 0, 2, a.off1, a.off2, a.ps1, a.ps2, &status);
  ASSERT_EQ(status, Success);
  EXPECT_FLOAT_EQ(a.off1[0], 10.5f - 3.0f);
  EXPECT_FLOAT_EQ(a.off2[0], -2.5f + 1.5f);
  for (int b : {1, 2}) {
    EXPECT_FLOAT_EQ(a.off1[b], 4.5f);
    EXPECT_FLOAT_EQ(a.off2[b], -2.5f);
  }
  for (int b : {0, 1, 2}) {
    EXPECT_FLOAT_EQ(a.ps1[b], 0.5f);
    EXPECT_FLOAT_EQ(a.ps2[b], 0.25f);
  }
  // The recorded routine is the per-axis GetReferenceParametersC, with no message on success.
  EXPECT_EQ(VeskErrorBlock.ModuleName, "VeskRoutine");
  EXPECT_EQ(VeskErrorBlock.RoutineName, "GetReferenceParametersC");
  EXPECT_FALSE(VeskErrorBlock.Message.has_value());
}

// The shift belongs to the output block: applied only when block 0 is in
// the range and its Shift flag is set.
TEST(GetReferenceParameters, ShiftOnlyForTheOutputBlock) {
  struct Row {
    int min_image;
    int shift_flag;
    float off0; // expected Off_1[0]
  };
  // Array off 0.5 minus shift 3 gives -2.5 for flag 1 or -1. Flag 0 keeps 0.5. With min_image 1,
  // block 0 is never computed and stays Untouched.
  const Row rows[] = {{0, 1, -2.5f}, {0, -1, -2.5f}, {0, 0, 0.5f}, {1, 1, Untouched}};
  for (const Row &row : rows) {
    // Folds the row's two numbers into one trace value, for example 1 for (0, 1) and 10 for (1,
    // 0).
    SCOPED_TRACE(row.min_image * 10 + row.shift_flag);
    Blocks ihb;
    ihb[0].Shift[1] = {3.0f, row.shift_flag};
    // Block 1 still gets 0.5, because only block 0's Shift is applied.
    ihb[1].Shift[1] = {5.0f, 1}; // an input's shift is not an output shift
    Arrays a;
    int status = Failed;
    // The C variant takes the system as an argument and is called here with a null command block.
    // The arguments are axis 1 and the block range min_image..2.
    GetReferenceParametersC(IO_Array, nullptr, ihb.ihb.get(), 1, row.min_image, 2, a.off1, a.ps1,
                            &status);
    ASSERT_EQ(status, Success);
    EXPECT_EQ(a.off1[0], row.off0);
    EXPECT_FLOAT_EQ(a.off1[1], 0.5f);
  }
}

TEST(GetReferenceParameters, StopsAtFirstFailingBlock) {
  Command cb;
  Blocks ihb;
  ihb[0].Shift[1] = {3.0f, 1};
  // Block 1 lacks PixSiz on axis 1, so the loop over blocks 0..2 stops there.
  ihb[1].PixSiz[1].I = 0;
  Arrays a;
  int status = Success;
  const std::string err = capture_stderr([&] {
    GetReferenceParametersC(IO_Real, cb.get(), ihb.ihb.get(), 1, 0, 2, a.off1, a.ps1, &status);
  });
  EXPECT_EQ(status, Failed);
  EXPECT_NE(err.find("(Real)"), std::string::npos);
  // Block 0 was computed before the failure but not shifted, so the shift is applied only after
  // every block succeeds.
  EXPECT_FLOAT_EQ(a.off1[0], 4.5f); // computed, not shifted
  EXPECT_EQ(a.off1[1], Untouched);
  EXPECT_EQ(a.off1[2], Untouched);

  // Axis 2 is not attempted after axis 1 failed.
  cb->RSys.V = IO_Real;
  Arrays b;
  capture_stderr([&] {
    // The range 1..2 fails at block 1 on axis 1, and off2 shows that axis 2 is never tried.
    GetReferenceParameters(cb.get(), ihb.ihb.get(), 1, 2, b.off1, b.off2, b.ps1, b.ps2, &status);
  });
  EXPECT_EQ(status, Failed);
  EXPECT_EQ(b.off2[1], Untouched);
}

TEST(GetReferenceParameters, TraceWithTestBit) {
  Command cb;
  // With TestBit set, the routine prints the system name and one line per block on stdout.
  cb->TestBit = 1;
  Blocks ihb;
  ihb[0].Shift[2] = {3.0f, 1};
  Arrays a;
  int status = Failed;
  const std::string out = capture_stdout([&] {
    // Axis 2 of the tangens system: Ps = 0.25 / 2 = 0.125, Off = -23, and block 0 is shifted by 3
    // to -26.
    GetReferenceParametersC(IO_Tangens, cb.get(), ihb.ihb.get(), 2, 0, 1, a.off2, a.ps2, &status);
  });
  EXPECT_EQ(status, Success);
  // Exact stdout is compared, including the padding before the Ps values.
  EXPECT_EQ(out, "GetReferenceParametersC : Tangens\n"
                 "Off_2[0] = -26, Ps_2[0] =  0.125\n"
                 "Off_2[1] = -23, Ps_2[1] =  0.125\n");
}

TEST(GetReferenceParameters, BadArguments) {
  Command cb;
  Blocks ihb;
  Arrays a;
  int status = Success;
  // The wrapper rejects a null command block, unlike the C variant used earlier with nullptr.
  GetReferenceParameters(nullptr, ihb.ihb.get(), 0, 2, a.off1, a.off2, a.ps1, a.ps2, &status);
  EXPECT_EQ(status, Failed);
  status = Success;
  GetReferenceParameters(cb.get(), nullptr, 0, 2, a.off1, a.off2, a.ps1, a.ps2, &status);
  EXPECT_EQ(status, Failed);
  status = Success;
  // A negative first block and axis 3 are both rejected.
  GetReferenceParametersC(IO_Array, cb.get(), ihb.ihb.get(), 1, -1, 2, a.off1, a.ps1, &status);
  EXPECT_EQ(status, Failed);
  status = Success;
  GetReferenceParametersC(IO_Array, cb.get(), ihb.ihb.get(), 3, 0, 2, a.off1, a.ps1, &status);
  EXPECT_EQ(status, Failed);
  // An empty range computes nothing and does not shift.
  ihb[0].Shift[1] = {3.0f, 1};
  // max -1 below min 0 is an empty range: Success, nothing written, and no shift even though block
  // 0's Shift flag is set.
  GetReferenceParametersC(IO_Array, cb.get(), ihb.ihb.get(), 1, 0, -1, a.off1, a.ps1, &status);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(a.off1[0], Untouched);
}

// ---------------------------------------------------- UpdateImageParameters

// Output block 0 with PixSiz 1, BinSiz 1, Center 10 on both axes; input
// pixel size 0.5 on both axes.
struct Update {
  // Two blocks: output 0 with unit sizes and Center 10, and input 1 keeping set_geometry's values.
  // Its BinSiz[1] of 2 is what NothingToDo checks.
  Update() : ihb(2) {
    for (int c : {1, 2}) {
      ihb[0].PixSiz[c] = {1.0f, 1};
      ihb[0].BinSiz[c] = {1.0f, 1};
      ihb[0].Center[c] = {10.0f, 1};
    }
    cb->RSys.V = IO_Real;
  }
  // Status starts at 12345, a value no status constant in use here takes, so callers can see it
  // was written.
  int run(int min_image = 1, int max_image = 1) {
    int status = 12345;
    UpdateImageParameters(cb.get(), ihb.ihb.get(), min_image, max_image, a.off1, a.off2, a.ps1,
                          a.ps2, &status);
    return status;
  }
  Command cb;
  Blocks ihb;
  Arrays a;
};

// The output header is scaled by r = output Ps / input Ps. For real with r 2: BinSiz 1 * 2 = 2 and
// Center 10 / 2 = 5, PixSiz unchanged. Region scales PixSiz instead. Normal and array keep the
// centre.
TEST(UpdateImageParameters, AdaptsOutputHeaderToItsPixelSize) {
  struct Row {
    const char *what;
    long rsys;
    float ps_out; // input pixel size 0.5 on axis 1
    Field fixed;  // flag -1 on this field of axis 1 (FWave: none)
    float pixsiz, binsiz, center;
  };
  const Row rows[] = {
      {"real, twice", IO_Real, 1.0f, FWave, 1.0f, 2.0f, 5.0f},
      {"real, half", IO_Real, 0.25f, FWave, 1.0f, 0.5f, 20.0f},
      {"real, centre fixed", IO_Real, 1.0f, FCenter, 1.0f, 2.0f, 10.0f},
      {"real, bin size fixed", IO_Real, 1.0f, FBinSiz, 1.0f, 1.0f, 5.0f},
      {"real, equal", IO_Real, 0.5f, FWave, 1.0f, 1.0f, 10.0f},
      {"region, twice", IO_Region, 1.0f, FWave, 2.0f, 1.0f, 5.0f},
      {"region, pixel size fixed", IO_Region, 1.0f, FPixSiz, 1.0f, 1.0f, 5.0f},
      {"region, centre fixed", IO_Region, 1.0f, FCenter, 2.0f, 1.0f, 10.0f},
      {"normal, twice", IO_Normal, 1.0f, FWave, 1.0f, 2.0f, 10.0f},
      {"normal, bin size fixed", IO_Normal, 1.0f, FBinSiz, 1.0f, 1.0f, 10.0f},
      {"array, twice", IO_Array, 1.0f, FWave, 1.0f, 2.0f, 10.0f},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Update u;
    u.cb->RSys.V = row.rsys;
    // Flag -1 on a field keeps its value; FWave marks a row with no fixed field, since the update
    // does not touch WaveLength.
    if (row.fixed != FWave) field(u.ihb[0], row.fixed, 1).I = -1;
    u.a.ps1[0] = row.ps_out;
    u.a.ps1[1] = 0.5f;
    // Axis 2 has ratio 0.5 / 0.5 = 1, so its fields must stay as they were.
    u.a.ps2[0] = 0.5f; // axis 2 keeps its pixel size
    u.a.ps2[1] = 0.5f;
    ASSERT_EQ(u.run(), Success);
    const ImgHeadBlk &out = u.ihb[0];
    EXPECT_FLOAT_EQ(out.PixSiz[1].V, row.pixsiz);
    EXPECT_FLOAT_EQ(out.BinSiz[1].V, row.binsiz);
    EXPECT_FLOAT_EQ(out.Center[1].V, row.center);
    // The update changes values only; each field's flag, 1 or -1, is kept.
    EXPECT_EQ(out.Center[1].I, row.fixed == FCenter ? -1 : 1); // flags stay
    EXPECT_EQ(out.BinSiz[1].I, row.fixed == FBinSiz ? -1 : 1);
    EXPECT_EQ(out.PixSiz[2].V, 1.0f);
    EXPECT_EQ(out.BinSiz[2].V, 1.0f);
    EXPECT_EQ(out.Center[2].V, 10.0f);
  }
}

TEST(UpdateImageParameters, AxesAreIndependent) {
  Update u;
  // Axis 1 has ratio 1. Axis 2 has ratio 1.5 / 0.5 = 3, giving BinSiz 3 and Center 10 / 3.
  u.a.ps1[0] = 0.5f;
  u.a.ps1[1] = 0.5f;
  u.a.ps2[0] = 1.5f;
  u.a.ps2[1] = 0.5f;
  ASSERT_EQ(u.run(), Success);
  EXPECT_FLOAT_EQ(u.ihb[0].BinSiz[1].V, 1.0f);
  EXPECT_FLOAT_EQ(u.ihb[0].BinSiz[2].V, 3.0f);
  EXPECT_FLOAT_EQ(u.ihb[0].Center[2].V, 10.0f / 3.0f);

  // The input axis picks the pixel sizes, the output axis the fields.
  Update v;
  v.a.ps1[0] = v.a.ps1[1] = 0.5f;
  v.a.ps2[0] = 2.0f;
  v.a.ps2[1] = 0.5f;
  int status = Failed;
  // Output axis 1 from input axis 2, block 0 from input range 1..1, with null offset arrays. The
  // ratio 2 / 0.5 = 4 lands in BinSiz[1], while BinSiz[2] stays 1.
  UpdateImageParametersC(IO_Real, v.cb.get(), v.ihb.ihb.get(), 1, 2, 0, 1, 1, nullptr, nullptr,
                         v.a.ps1, v.a.ps2, &status);
  EXPECT_EQ(status, Success);
  EXPECT_FLOAT_EQ(v.ihb[0].BinSiz[1].V, 4.0f);
  EXPECT_FLOAT_EQ(v.ihb[0].BinSiz[2].V, 1.0f);
}

TEST(UpdateImageParameters, NothingToDo) {
  struct Row {
    const char *what;
    int out, min, max;
  };
  // Cases where no output is updated: the output is block 1 with inputs starting at 1, the output
  // is -1, the first input is negative, or the range is empty.
  const Row rows[] = {{"output is the first input", 1, 1, 1},
                      {"no output", -1, 1, 1},
                      {"negative first input", 0, -1, 1},
                      {"empty range", 0, 2, 1}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Update u;
    // A zero ratio would divide by zero, so a Success status shows that nothing was computed.
    u.a.ps1[0] = u.a.ps1[1] = 0.0f; // would be a division by zero
    int status = Failed;
    UpdateImageParametersC(IO_Real, u.cb.get(), u.ihb.ihb.get(), 1, 1, row.out, row.min, row.max,
                           nullptr, nullptr, u.a.ps1, u.a.ps2, &status);
    EXPECT_EQ(status, Success);
    EXPECT_EQ(u.ihb[0].BinSiz[1].V, 1.0f);
    EXPECT_EQ(u.ihb[1].BinSiz[1].V, 2.0f);
  }
}

TEST(UpdateImageParameters, VanishingOrNonFinitePixelSizes) {
  struct Row {
    const char *what;
    long rsys;
    float ps_out, ps_in;
    int status;
    float pixsiz, binsiz, center;
  };
  // Zero or tiny sizes give DivByZero and non-finite results give FloatingPointError. In the
  // zero-output rows the size field is already scaled to 0 before the status is set, and normal
  // succeeds since it touches no centre.
  const Row rows[] = {
      {"input 0", IO_Real, 1.0f, 0.0f, DivByZero, 1.0f, 1.0f, 10.0f},
      {"input tiny", IO_Region, 1.0f, 1e-31f, DivByZero, 1.0f, 1.0f, 10.0f},
      // The size is multiplied before the centre finds the ratio 0.
      {"output 0, region", IO_Region, 0.0f, 0.5f, DivByZero, 0.0f, 1.0f, 10.0f},
      {"output 0, real", IO_Real, 0.0f, 0.5f, DivByZero, 1.0f, 0.0f, 10.0f},
      {"output 0, normal", IO_Normal, 0.0f, 0.5f, Success, 1.0f, 0.0f, 10.0f},
      {"input NaN", IO_Real, 1.0f, NaN, FloatingPointError, 1.0f, 1.0f, 10.0f},
      {"output infinite", IO_Real, INFINITY, 0.5f, FloatingPointError, 1.0f, 1.0f, 10.0f},
      {"product overflows", IO_Real, 3e38f, 1e-29f, FloatingPointError, 1.0f, 1.0f, 10.0f},
  };
  // Each row uses a fresh Update so partial writes from one row cannot affect the next.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Update u;
    u.a.ps1[0] = row.ps_out;
    u.a.ps1[1] = row.ps_in;
    int status = Failed;
    UpdateImageParametersC(row.rsys, u.cb.get(), u.ihb.ihb.get(), 1, 1, 0, 1, 1, nullptr, nullptr,
                           u.a.ps1, u.a.ps2, &status);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(u.ihb[0].PixSiz[1].V, row.pixsiz);
    EXPECT_EQ(u.ihb[0].BinSiz[1].V, row.binsiz);
    EXPECT_EQ(u.ihb[0].Center[1].V, row.center);
  }
}

TEST(UpdateImageParameters, TraceAndBadArguments) {
  Update u;
  u.cb->TestBit = 1;
  u.a.ps1[0] = u.a.ps1[1] = u.a.ps2[0] = u.a.ps2[1] = 0.5f;
  int status = Failed;
  // The trace prints one line per pair of output and input axes.
  const std::string out = capture_stdout([&] { status = u.run(); });
  EXPECT_EQ(status, Success);
  EXPECT_EQ(out, "UpdateImageParametersC : (OutCoordinate 1, InCoordinate 1)\n"
                 "UpdateImageParametersC : (OutCoordinate 2, InCoordinate 2)\n");
  u.cb->TestBit = 0;

  status = Success;
  // A null command block and a null ps1 array both fail.
  UpdateImageParameters(nullptr, u.ihb.ihb.get(), 1, 1, nullptr, nullptr, u.a.ps1, u.a.ps2,
                        &status);
  EXPECT_EQ(status, Failed);
  status = Success;
  UpdateImageParameters(u.cb.get(), u.ihb.ihb.get(), 1, 1, nullptr, nullptr, nullptr, u.a.ps2,
                        &status);
  EXPECT_EQ(status, Failed);
  status = Success;
  // Output axis 3 is rejected with Failed, whereas an undefined input axis ends the program (next
  // test).
  UpdateImageParametersC(IO_Real, u.cb.get(), u.ihb.ihb.get(), 3, 1, 0, 1, 1, nullptr, nullptr,
                         u.a.ps1, u.a.ps2, &status);
  EXPECT_EQ(status, Failed);
}

TEST(UpdateImageParametersDeathTest, UndefinedInputCoordinateEndsTheProgram) {
  // The threadsafe style runs the death test in a freshly started process, so exiting does not end
  // the rest of the suite.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Update u;
  u.a.ps1[0] = u.a.ps1[1] = 0.5f;
  int status = Failed;
  // Input axis 3 does not end with a status: the process exits with code 255 after printing the
  // message.
  EXPECT_EXIT(UpdateImageParametersC(IO_Real, u.cb.get(), u.ihb.ihb.get(), 1, 3, 0, 1, 1, nullptr,
                                     nullptr, u.a.ps1, u.a.ps2, &status),
              testing::ExitedWithCode(255),
              "ERROR: Undefined input coordinate 3 in UpdateImageParametersC");
}

} // namespace
