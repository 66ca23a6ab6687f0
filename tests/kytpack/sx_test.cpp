// Tests of the detector geometry parameter sets: reading and printing,
// completion of beam and PONI values, and the transformation of parameters
// and image data between raster orientations.
#include "geometry/sx.h"

#include "capture.h"
#include "expr/numio.h"
#include "geometry/raster.h"
#include "text/strlib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace {

using std::numbers::pi;
using test_support::capture_stdout;

// Quiet NaN and infinity feed the bad-parameter table, where non-finite rotations, tilts,
// distances and centres must be refused with a specific error value.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// One field of a set as a number with its flag, in field order.
struct FieldValue {
  const char *name;
  // Integer fields (SXI, SXL) are widened to double so that every field can be compared and
  // printed the same way; the long values used here are far below 2^53, so they convert exactly.
  double value;
  int flag;
};

// Builds 27 entries in a fixed order that the rest of the file indexes by position: the defaults
// table, the Arguments index and the per-row checks in the reading tests all assume that position
// k here is argument k of sx_rd_params.
std::vector<FieldValue> fields_of(const SXParams &p) {
  auto i = [](const char *n, const SXI &v) { return FieldValue{n, double(v.V), v.I}; };
  auto l = [](const char *n, const SXL &v) { return FieldValue{n, double(v.V), v.I}; };
  auto d = [](const char *n, const SXD &v) { return FieldValue{n, v.V, v.I}; };
  return {i("pro", p.pro),     l("ori", p.ori),     i("axis1", p.axis1), i("axis2", p.axis2),
          l("dim1", p.dim1),   l("dim2", p.dim2),   d("off1", p.off1),   d("off2", p.off2),
          d("bis1", p.bis1),   d("bis2", p.bis2),   d("ras1", p.ras1),   d("ras2", p.ras2),
          d("pix1", p.pix1),   d("pix2", p.pix2),   d("cen1", p.cen1),   d("cen2", p.cen2),
          d("dis", p.dis),     d("rot1", p.rot1),   d("rot2", p.rot2),   d("rot3", p.rot3),
          d("wvl", p.wvl),     d("bcen1", p.bcen1), d("bcen2", p.bcen2), d("bdis", p.bdis),
          d("tilt1", p.tilt1), d("tilt2", p.tilt2), d("tilt3", p.tilt3)};
}

// `rfind(prefix, 0) == 0` is a prefix test, so it matches rot1..rot3 and tilt1..tilt3; these are
// the only fields compared modulo a full turn.
bool is_angle(const std::string &name) {
  return name.rfind("rot", 0) == 0 || name.rfind("tilt", 0) == 0;
}

// Every value within `tolerance` (angles modulo 2 pi), every flag equal.
void expect_same_set(const SXParams &actual, const SXParams &expected, double tolerance,
                     const std::string &what) {
  const auto a = fields_of(actual);
  const auto e = fields_of(expected);
  // Both lists come from fields_of, so they always have the same length and the same name at each
  // position.
  for (std::size_t k = 0; k < a.size(); ++k) {
    double diff = a[k].value - e[k].value;
    // std::remainder maps the difference into [-pi, pi], so angles a full turn apart count as
    // equal. For example, a difference of 6.282 becomes about -0.0012 and passes a 1e-2 tolerance.
    if (is_angle(a[k].name)) diff = std::remainder(diff, 2.0 * pi);
    EXPECT_LE(std::fabs(diff), tolerance)
        << what << ": " << a[k].name << " = " << a[k].value << ", expected " << e[k].value;
    EXPECT_EQ(a[k].flag, e[k].flag) << what << ": flag of " << a[k].name;
  }
}

// Every value bit for bit and every flag equal.
bool identical(const SXParams &a, const SXParams &b) {
  const auto fa = fields_of(a);
  const auto fb = fields_of(b);
  for (std::size_t k = 0; k < fa.size(); ++k)
    if (std::memcmp(&fa[k].value, &fb[k].value, sizeof(double)) != 0 || fa[k].flag != fb[k].flag)
      return false;
  return true;
}

// A set unlike any the module writes: every value -77, every flag 77.
SXParams sentinel() {
  SXParams p;
  // A generic lambda, so the same marking works on SXI, SXL and SXD fields alike.
  auto mark = [](auto &field) {
    field.V = -77;
    field.I = 77;
  };
  // Every field is listed, so identical(x, sentinel()) fails if a call wrote any single field of
  // an output it should have left alone.
  mark(p.pro), mark(p.ori), mark(p.axis1), mark(p.axis2), mark(p.dim1), mark(p.dim2);
  mark(p.off1), mark(p.off2), mark(p.bis1), mark(p.bis2), mark(p.ras1), mark(p.ras2);
  mark(p.pix1), mark(p.pix2), mark(p.cen1), mark(p.cen2), mark(p.dis), mark(p.rot1);
  mark(p.rot2), mark(p.rot3), mark(p.wvl), mark(p.bcen1), mark(p.bcen2), mark(p.bdis);
  mark(p.tilt1), mark(p.tilt2), mark(p.tilt3);
  return p;
}

// ------------------------------------------------------------ test geometries

// A rotated detector with centre, offsets, raster region and pixel sizes.
SXParams rotated_detector() {
  // The 40 x 30 dimensions fix the array size that the image tests use (40 * 30 elements). Every
  // value set here carries flag 1, meaning given; axis1, axis2, the beam fields and the tilts keep
  // their defaults with flag 0.
  SXParams p;
  p.pro = {1, 1};
  p.ori = {1, 1};
  p.dim1 = {40, 1};
  p.dim2 = {30, 1};
  p.off1 = {3.0, 1};
  p.off2 = {-2.0, 1};
  p.bis1 = {2.0, 1};
  p.bis2 = {1.0, 1};
  p.ras1 = {200.0, 1};
  p.ras2 = {80.0, 1};
  p.pix1 = {1e-4, 1};
  p.pix2 = {1.5e-4, 1};
  p.cen1 = {21.3, 1};
  p.cen2 = {9.7, 1};
  p.dis = {0.8, 1};
  p.rot1 = {0.05, 1};
  p.rot2 = {-0.03, 1};
  p.rot3 = {0.4, 1};
  p.wvl = {1e-10, 1};
  return p;
}

// Tilts instead of rotations, no raster region.
SXParams tilted_detector() {
  SXParams p = rotated_detector();
  // The raster region is cleared with flag 0 so that no region enters the orientation changes of
  // this geometry.
  p.ras1 = {0.0, 0};
  p.ras2 = {0.0, 0};
  // Rotations marked not given with flag 0 leave the tilts below as the only angles known.
  p.rot1 = p.rot2 = p.rot3 = {0.0, 0};
  p.tilt1 = {0.7, 1};
  p.tilt2 = {0.1, 1};
  p.tilt3 = {-0.2, 1};
  return p;
}

// Beam centre and beam distance given, PONI and distance to be derived.
SXParams beam_detector() {
  SXParams p = rotated_detector();
  // PONI and distance are flagged not given, so completion has to derive them from bcen1, bcen2
  // and bdis; 1.0 is only the default distance value.
  p.cen1 = p.cen2 = {0.0, 0};
  p.dis = {1.0, 0};
  p.bcen1 = {18.25, 1};
  p.bcen2 = {12.5, 1};
  p.bdis = {1.2, 1};
  return p;
}

// Waxs projection: beam values equal PONI values.
SXParams waxs_detector() {
  SXParams p = rotated_detector();
  p.pro = {2, 1};
  return p;
}

struct Geometry {
  const char *name;
  SXParams params;
};

const std::vector<Geometry> &geometries() {
  // A function-local static, built once on first use and shared by every test that loops over the
  // geometries.
  static const std::vector<Geometry> table = {
      {"rotated", rotated_detector()},
      {"tilted", tilted_detector()},
      {"beam given", beam_detector()},
      {"waxs", waxs_detector()},
  };
  return table;
}

// The set transformed (or, with ori 0, completed); fails the test on error.
SXParams transformed(const SXParams &in, long ori) {
  // err starts at -1 so that a call which never sets it fails the SX_SUCCESS check.
  int err = -1;
  SXParams out;
  // The 1 before &err is the argument that BeamValuesAloneGivePoniValuesWithFlags turns to 0,
  // which leaves the rotations and the derived PONI values unflagged.
  EXPECT_TRUE(sx_tf_params(&out, &in, ori, 1, &err)) << "ori " << ori;
  EXPECT_EQ(err, SX_SUCCESS) << "ori " << ori;
  return out;
}

class SxTest : public ::testing::Test {
protected:
  // Debug flags are process-wide, so they are reset after each test; otherwise a test that
  // switches them on would make later tests print and break their output checks.
  void TearDown() override { sx_debug_set(0); }
};

// ------------------------------------------------------------ sets

TEST_F(SxTest, DefaultsAndOwnership) {
  const SXParams defaults;
  // Default values in fields_of order, from pro = 1 through tilt3 = 0; every default flag is
  // expected to be 0.
  const double expected[] = {1, 1, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 1,
                             0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0};
  const auto f = fields_of(defaults);
  for (std::size_t k = 0; k < f.size(); ++k) {
    EXPECT_EQ(f[k].value, expected[k]) << f[k].name;
    EXPECT_EQ(f[k].flag, 0) << f[k].name;
  }

  SXParams own = sentinel();
  // Given a set, sx_new reinitialises it in place and returns a handle that does not own it, so
  // the sentinel values must all be replaced by defaults.
  SXParamsPtr handle = sx_new(&own);
  EXPECT_EQ(handle.get(), &own);
  EXPECT_FALSE(handle.get_deleter().owned);
  EXPECT_TRUE(identical(own, defaults));
  // sx_free returns nullptr. The deleter's owned flag is false here, so the caller's stack object
  // must survive the release.
  EXPECT_EQ(sx_free(std::move(handle)), nullptr); // must not release the caller's set

  // With nullptr, sx_new allocates a set and the handle owns it.
  SXParamsPtr fresh = sx_new(nullptr);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh.get_deleter().owned);
  EXPECT_TRUE(identical(*fresh, defaults));

  SXParams other = rotated_detector();
  // sx_cp_params returns its destination; sx_init then resets the same set to defaults and also
  // returns it.
  EXPECT_EQ(sx_cp_params(fresh.get(), &other), fresh.get());
  EXPECT_TRUE(identical(*fresh, other));
  EXPECT_EQ(sx_init(fresh.get()), fresh.get());
  EXPECT_TRUE(identical(*fresh, defaults));
  // Every call here with a null set returns nullptr instead of touching memory.
  EXPECT_EQ(sx_cp_params(nullptr, &other), nullptr);
  EXPECT_EQ(sx_cp_params(&other, nullptr), nullptr);
  EXPECT_EQ(sx_init(nullptr), nullptr);
  EXPECT_EQ(sx_init_params(nullptr), nullptr);
}

TEST_F(SxTest, ErrorTexts) {
  // Each error value maps to a fixed text. An offset above SX_RASTER_ERROR, shown here with +3,
  // maps to the same text, and an unknown value such as -1 gives "error value".
  const std::pair<int, const char *> rows[] = {
      {SX_SUCCESS, "success"},
      {SX_NULL_POINTER, "NULL pointer"},
      {SX_INVALID_PROJECTION, "invalid projection"},
      {SX_INVALID_ORIENTATION, "invalid orientation"},
      {SX_INVALID_AXISTYPE, "invalid axis type"},
      {SX_MEMORY_ALLOCATION_ERROR, "memory allocation error"},
      {SX_ORDER_CALCULATION_ERROR, "order calculation error"},
      {SX_MATRIX_CALCULATION_ERROR, "matrix calculation error"},
      {SX_ANGLE_CALCULATION_ERROR, "angle calculation error"},
      {SX_BEAMCENTER_CALCULATION_ERROR, "beam center calculation error"},
      {SX_BEAMDISTANCE_CALCULATION_ERROR, "beam distance calculation error"},
      {SX_CENTER_CALCULATION_ERROR, "center calculation error"},
      {SX_DISTANCE_CALCULATION_ERROR, "distance calculation error"},
      {SX_COPY_ERROR, "copying error"},
      {SX_ARRAY_TOOSMALL, "array size too small"},
      {SX_RASTER_ERROR, "raster error"},
      {SX_RASTER_ERROR + 3, "raster error"},
      {-1, "error value"},
  };
  for (const auto &[errval, text] : rows) {
    char buffer[64];
    EXPECT_STREQ(sx_errval2str(buffer, sizeof buffer, errval), text) << errval;
  }
  char small[8];
  // An 8-byte buffer holds 7 characters plus the terminator, so "invalid orientation" is cut to
  // "invalid".
  EXPECT_STREQ(sx_errval2str(small, sizeof small, SX_INVALID_ORIENTATION), "invalid");
  // A zero buffer size or a null buffer gives nullptr rather than an empty string.
  EXPECT_EQ(sx_errval2str(small, 0, 0), nullptr);
  EXPECT_EQ(sx_errval2str(nullptr, 8, 0), nullptr);
}

// ------------------------------------------------------------ printing

TEST_F(SxTest, PrintsOneLinePerField) {
  SXParams p;
  // Only pro, dim1 and rot1 are flagged as given. In the output, "X" marks flag 1 and a blank
  // marks flag 0.
  p.pro = {2, 1};
  p.dim1 = {512, 1};
  // pi/2 is printed as 1.5708 rad followed by its conversion, 90 deg, which the rot1 line below
  // checks.
  p.rot1 = {pi / 2.0, 1};
  const std::string text = capture_stdout([&] { EXPECT_EQ(sx_pr_params(stdout, &p), 0); });
  const char *expected_lines[] = {
      "  X pro       =          2 : projection type (1,2)\n",
      "    ori       =          1 : orientation number (1-16)\n",
      "    axis2     =          1 : type of axis 2 (1,2,3)\n",
      "  X dim1      =        512 : dimension 1 of 2d array\n",
      "    ras1      =          0 : raster region of axis 1\n",
      "    cen2      =          0 : PONI 2 (point of normal incidence)\n",
      "    dis       =          1 : distance sample-PONI [m]\n",
      "  X rot1      =     1.5708 : detector rotation 1 [rad] (        90 deg)\n",
      "    wvl       =          1 : wavelength [m]\n",
      "    bcen1     =          0 : beam center 1\n",
      "    bdis      =          1 : distance sample-bcen [m]\n",
      "    tilt3     =          0 : detector tilt 3 [rad] (         0 deg)\n",
  };
  for (const char *line : expected_lines)
    EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << "in:\n" << text;
  // One line per field, so the number of newlines equals SX_FIELDS.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), SX_FIELDS);
  EXPECT_EQ(sx_pr_params(stdout, nullptr), -1);
}

TEST_F(SxTest, ParameterLineReadsBack) {
  SXParams p = rotated_detector();
  p.axis2 = {3, 1};
  p.ori = {-6, 1};
  p.bcen1 = {1.0 / 3.0, 1};
  p.tilt2 = {-1e-300, 1};
  p.wvl = {0.0, 0}; // unset: printed as "-"
  // The third argument 1 requests a header line first; that header must equal SXPARAMS, and the
  // values follow on the next line.
  const std::string text = capture_stdout([&] { EXPECT_EQ(sx_pr_params_line(stdout, &p, 1), 0); });
  ASSERT_EQ(text.substr(0, text.find('\n')), SXPARAMS);
  std::string line = text.substr(text.find('\n') + 1);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // Fields with flag 0 print as "-": pro 1, ori -6 as given, axis1 "-" (default, not given), axis2
  // 3, dims 40 30, offsets 3 -2.
  EXPECT_EQ(line.rfind("1 -6 - 3 40 30 3 -2 ", 0), 0u) << line;

  // Room for SX_FIELDS words, a terminating null and one spare; the split must return exactly
  // SX_FIELDS.
  char *words[SX_FIELDS + 2] = {};
  EXPECT_EQ(strlib_split(words, SX_FIELDS + 2, line.data()), SX_FIELDS);
  int err = -1;
  // A null first argument makes sx_rd_params allocate the set it fills.
  SXParamsPtr back = sx_rd_params(nullptr, words, &err);
  ASSERT_TRUE(back) << err;
  SXParams expected = p;
  expected.ori.V = 7; // -6 reads back as the arrangement it names
  // wvl was written as "-", so reading keeps the default wavelength with flag 0 instead of the 0.0
  // held in p.
  expected.wvl = SXParams{}.wvl;
  // An absolute 1e-15 tolerance requires values such as 1/3 to be printed with enough digits to
  // read back almost exactly.
  expect_same_set(*back, expected, 1e-15, "line read back");

  const SXParams defaults;
  // With 0 no header is printed, and since every default flag is 0, each field appears as "-".
  const std::string bare = capture_stdout([&] { sx_pr_params_line(stdout, &defaults, 0); });
  std::string dashes;
  for (int k = 0; k < SX_FIELDS; ++k)
    dashes += "- ";
  EXPECT_EQ(bare, dashes + "\n");
}

// ------------------------------------------------------------ reading

// An argument list of "-" entries with `text` at field `index`.
struct Arguments {
  std::vector<std::string> texts;
  std::vector<char *> argv;
  // texts is filled once and never resized afterwards, so the pointers in argv stay valid for as
  // long as the Arguments object lives; index must lie in [0, SX_FIELDS).
  Arguments(int index, const char *text) : texts(SX_FIELDS, "-") {
    texts[static_cast<std::size_t>(index)] = text;
    for (std::string &t : texts)
      argv.push_back(t.data());
    // The list ends with a null entry, as sx_rd_params expects.
    argv.push_back(nullptr);
  }
};

TEST_F(SxTest, ReadsEveryFieldByNameOrNumber) {
  struct Row {
    int index;
    const char *text;
    double expected;
  };
  // Each row puts one text at one field position. The rows show that names are matched regardless
  // of case ("WAXS", "AnGle"), that expressions are evaluated ("1+2" gives 3, " 2*8 " gives 16),
  // that units convert to SI ("-2_mm" gives -0.002, "90_deg" gives pi/2, "0.1_nm" gives 1e-10),
  // and that ori accepts axis lists ("2,1,3" gives 5) and negative numbers ("-6" gives 7).
  const Row rows[] = {
      {0, "vesk", 1},       {0, "V", 1},          {0, "None", 1},
      {0, "WAXS", 2},       {0, "sp", 2},         {0, "Ewald", 2},
      {0, "2", 2},          {0, "1+2", 3},        {1, "5", 5},
      {1, "2,1,3", 5},      {1, "-6", 7},         {1, "12", 12},
      {2, "Angle", 2},      {3, "NUMERATOR", 3},  {3, "distance", 1},
      {2, "0", 0},          {4, "1024", 1024},    {5, " 2*8 ", 16},
      {6, "1.5", 1.5},      {7, "-2_mm", -0.002}, {8, "2", 2},
      {9, "0.5", 0.5},      {10, "2048", 2048},   {11, "1e3", 1000},
      {12, "75_um", 75e-6}, {13, "1e-4", 1e-4},   {14, "512.5", 512.5},
      {15, "-3", -3},       {16, "2.5", 2.5},     {17, "90_deg", pi / 2},
      {18, "-0.25", -0.25}, {19, "pi", pi},       {20, "0.1_nm", 1e-10},
      {21, "17.5", 17.5},   {22, "18", 18},       {23, "1.25", 1.25},
      {24, "-1", -1},       {25, "0.3", 0.3},     {26, "2", 2},
  };
  for (const Row &row : rows) {
    Arguments args(row.index, row.text);
    int err = -1;
    // Each row reads into a newly allocated set, so only the row's own field may differ from the
    // defaults.
    SXParamsPtr p = sx_rd_params(nullptr, args.argv.data(), &err);
    ASSERT_TRUE(p) << row.text << " err " << err;
    EXPECT_EQ(err, SX_SUCCESS);
    const auto f = fields_of(*p);
    const auto d = fields_of(SXParams{});
    for (int k = 0; k < SX_FIELDS; ++k) {
      if (k == row.index) {
        // The tolerance is relative to the expected value; for the row expecting 0 it is 0, so
        // that value must be exact.
        EXPECT_NEAR(f[k].value, row.expected, 1e-15 * std::fabs(row.expected)) << row.text;
        EXPECT_EQ(f[k].flag, 1) << row.text;
      } else {
        EXPECT_EQ(f[k].value, d[k].value) << row.text << ": " << f[k].name << " untouched";
        EXPECT_EQ(f[k].flag, 0) << row.text << ": " << f[k].name << " untouched";
      }
    }
  }
}

TEST_F(SxTest, ReadingSkipsKeepMarksStopsAtNullAndLowersNames) {
  // In field order the four entries land on pro, ori, axis1 and axis2. The keep marks "..." and
  // "." leave ori and axis2 as they were.
  std::string pro = "WAXS", ori = "...", axis = "AnGle", dim = ".";
  char *argv[] = {pro.data(), ori.data(), axis.data(), dim.data(), nullptr};
  SXParams own = sentinel();
  int err = -1;
  // The given set is first reset to defaults, which is why the sentinel flags end up 0 rather than
  // 77.
  SXParamsPtr p = sx_rd_params(&own, argv, &err);
  ASSERT_EQ(p.get(), &own);
  EXPECT_FALSE(p.get_deleter().owned);
  EXPECT_EQ(err, SX_SUCCESS);
  EXPECT_EQ(own.pro.V, 2);
  EXPECT_EQ(own.ori.I, 0);
  EXPECT_EQ(own.axis1.V, 2);
  EXPECT_EQ(own.dim1.I, 0);
  SXParams expected;
  expected.pro = {2, 1};
  expected.axis1 = {2, 1};
  EXPECT_TRUE(identical(own, expected)) << "fields after the null entry keep their defaults";
  // The reader lowers the case of the caller's strings in place, so the entries must be writable.
  EXPECT_EQ(pro, "waxs");
  EXPECT_EQ(axis, "angle");

  // A null list reads nothing and returns an allocated default set.
  SXParamsPtr none = sx_rd_params(nullptr, nullptr, &err);
  ASSERT_TRUE(none);
  EXPECT_TRUE(identical(*none, SXParams{}));
}

TEST_F(SxTest, UnreadableEntryGivesNoSetAndTheReadersError) {
  struct Row {
    int index;
    const char *text;
    int expected; // the reader's error value
  };
  const Row rows[] = {
      {0, "xyz", NumNoIntegerNumber}, // not a projection name, not an integer
      {1, "0", 4},                    // raster text: a value that is no arrangement
      {1, "2,1", 6},                  // raster text: too few axes
      {1, "5 x", 0},                  // text left over (raster reader's own value)
      {3, "2.5", NumScanError},       // axis type: not an integer
      {4, "1x", NumScanError},        // text left after the number
      {6, "", 0},                     // empty expression
      {16, "1/0", NumDivByZero},      //
      {26, "sqrt(-1)", NumDomainError},
  };
  for (const Row &row : rows) {
    Arguments args(row.index, row.text);
    // err starts at 0 so the test can see that the reader set a nonzero value.
    int err = 0;
    EXPECT_FALSE(sx_rd_params(nullptr, args.argv.data(), &err)) << row.text;
    EXPECT_NE(err, 0) << row.text;
    // A zero expected value means the exact error is not checked, only that err became nonzero.
    if (row.expected != 0) {
      EXPECT_EQ(err, row.expected) << row.text;
    }

    // Even into a filled set a failed read returns nothing; every other field then has flag 0,
    // which shows the set was reset to defaults before reading began.
    SXParams own = rotated_detector();
    EXPECT_FALSE(sx_rd_params(&own, args.argv.data(), &err)) << row.text;
    for (int k = 0; k < SX_FIELDS; ++k)
      if (k != row.index) {
        EXPECT_EQ(fields_of(own)[k].flag, 0) << "re-initialised";
      }
  }
}

TEST_F(SxTest, ReadingEchoesEntriesWhenDebugging) {
  std::string a = "1", b = "-";
  char *argv[] = {a.data(), b.data(), nullptr};
  // sx_debug_set prints a flag summary when debugging is switched on, so that output is captured
  // and thrown away.
  capture_stdout([] { sx_debug_set(SX_DEBUG); });
  int err = -1;
  // The "-" entry is echoed like any other, and the echo lines sit between the BEGIN and END trace
  // lines.
  const std::string text = capture_stdout([&] { sx_rd_params(nullptr, argv, &err); });
  EXPECT_NE(text.find("reading pro from >>1<<\n"), std::string::npos) << text;
  EXPECT_NE(text.find("reading ori from >>-<<\n"), std::string::npos) << text;
  EXPECT_NE(text.find("sx_rd_params BEGIN\n"), std::string::npos) << text;
  EXPECT_NE(text.find("sx_rd_params END\n"), std::string::npos) << text;
}

// ------------------------------------------------------------ completion

TEST_F(SxTest, ZeroAnglesGiveBeamValuesEqualToPoniValues) {
  SXParams p;
  p.cen1 = {12.5, 1};
  p.cen2 = {-3.0, 1};
  p.dis = {0.7, 1};
  p.pix1 = {1e-4, 1};
  p.pix2 = {2e-4, 1};
  // Zero rotations marked as given mean the beam is normal to the detector, so completion with
  // target 0 must copy the PONI and distance to the beam values and flag them.
  p.rot1 = p.rot2 = p.rot3 = {0.0, 1};
  const SXParams c = transformed(p, 0);
  EXPECT_DOUBLE_EQ(c.bcen1.V, 12.5);
  EXPECT_DOUBLE_EQ(c.bcen2.V, -3.0);
  EXPECT_DOUBLE_EQ(c.bdis.V, 0.7);
  EXPECT_EQ(c.bcen1.I, 1);
  EXPECT_EQ(c.bcen2.I, 1);
  EXPECT_EQ(c.bdis.I, 1);
}

TEST_F(SxTest, BeamValuesAloneGivePoniValuesWithFlags) {
  SXParams p;
  p.bcen1 = {100.0, 1};
  p.bcen2 = {-20.0, 1};
  p.bdis = {1.5, 1};
  p.pix1 = {1e-4, 1};
  p.pix2 = {1e-4, 1};
  // Beam centre and beam distance alone, with default angles, must produce the same PONI and
  // distance, all flagged.
  const SXParams c = transformed(p, 0);
  EXPECT_DOUBLE_EQ(c.cen1.V, 100.0);
  EXPECT_DOUBLE_EQ(c.cen2.V, -20.0);
  EXPECT_DOUBLE_EQ(c.dis.V, 1.5);
  EXPECT_EQ(c.cen1.I, 1);
  EXPECT_EQ(c.cen2.I, 1);
  EXPECT_EQ(c.dis.I, 1);
  EXPECT_EQ(c.rot1.I, 1) << "a given beam distance makes the rotations known";

  // Without the rotation argument nothing is known about the rotations.
  int err = -1;
  SXParams out;
  // With the rotation argument 0, the values are still computed but left unflagged, and the
  // rotations stay unknown.
  ASSERT_TRUE(sx_tf_params(&out, &p, 0, 0, &err));
  EXPECT_DOUBLE_EQ(out.cen1.V, 100.0);
  EXPECT_EQ(out.cen1.I, 0);
  EXPECT_EQ(out.dis.I, 0);
  EXPECT_EQ(out.rot1.I, 0);
}

TEST_F(SxTest, TiltedDetectorBeamCentreMovesAlongTheTilt) {
  // A detector tilted by tilt2 about a tilt axis along axis 2 (tilt1 = 0):
  // the beam hits dis * tan(tilt2) away from the PONI along axis 1.
  SXParams p;
  p.cen1 = {0.0, 1};
  p.cen2 = {0.0, 1};
  p.dis = {1.0, 1};
  p.pix1 = {1e-3, 1};
  p.pix2 = {1e-3, 1};
  p.tilt1 = {0.0, 1};
  p.tilt2 = {0.2, 1};
  p.tilt3 = {0.0, 1};
  const SXParams c = transformed(p, 0);
  // fabs because only the size of the shift is fixed here, not its sign: tan(0.2) / 1e-3 is about
  // 202.7 pixels along axis 1.
  EXPECT_NEAR(std::fabs(c.bcen1.V), std::tan(0.2) / 1e-3, 1e-9);
  EXPECT_NEAR(c.bcen2.V, 0.0, 1e-9);
  // The beam travels along the hypotenuse, so bdis = 1 / cos(0.2), about 1.0203 m.
  EXPECT_NEAR(c.bdis.V, 1.0 / std::cos(0.2), 1e-12);
  EXPECT_NEAR(c.tilt2.V, 0.2, 1e-12);
}

TEST_F(SxTest, TransformToTheSameOrientationOnlyRecomputesBeamValues) {
  SXParams p = rotated_detector();
  // rotated_detector already has orientation 1, so target 1 changes nothing except that the beam
  // values are computed again from the PONI.
  p.bcen1 = {-500.0, 1}; // disagrees with the PONI: the PONI wins
  const SXParams c = transformed(p, 1);
  const SXParams reference = transformed(rotated_detector(), 1);
  expect_same_set(c, reference, 1e-12, "1 to 1");
  const auto in = fields_of(p);
  const auto out = fields_of(c);
  // Angles are skipped because they may come back normalised, and so are names starting with "b"
  // (this also skips bis1 and bis2) and ori; every other value must be unchanged.
  for (int k = 0; k < SX_FIELDS; ++k)
    if (!is_angle(in[k].name) && std::string(in[k].name).rfind("b", 0) != 0 &&
        std::string(in[k].name) != "ori") {
      EXPECT_EQ(out[k].value, in[k].value) << in[k].name;
    }
}

// ------------------------------------------------------------ orientation changes

TEST_F(SxTest, ReversingAxisOneMirrorsTheCentre) {
  SXParams p;
  p.dim1 = {100, 1};
  p.off1 = {0.0, 1};
  p.cen1 = {30.0, 1};
  // Orientation 2 reverses axis 1. With dim1 100 and no region, cen1 30 becomes 100 - 30 = 70 and
  // off1 stays 0.
  const SXParams t = transformed(p, 2);
  EXPECT_EQ(t.ori.V, 2);
  EXPECT_EQ(t.ori.I, 1);
  EXPECT_EQ(t.off1.V, 0.0);
  EXPECT_EQ(t.cen1.V, 70.0);
  EXPECT_EQ(t.cen1.I, 1);

  // With a raster region the offset moves to the other end of the region.
  p.ras1 = {400.0, 1};
  p.bis1 = {2.0, 1};
  // The region spans ras1 / bis1 = 200 binned pixels, and the array covers 10 to 110 of it. After
  // mirroring the array starts at 200 - 110 = 90, and cen1 becomes 200 - 30 = 170, written as 90 +
  // 110 - 30.
  p.off1 = {10.0, 1};
  const SXParams r = transformed(p, 2);
  EXPECT_EQ(r.off1.V, 90.0);                // 400/2 - (10 + 100)
  EXPECT_EQ(r.cen1.V, 90.0 + 110.0 - 30.0); // mirrored about the region: 200 - 30
}

TEST_F(SxTest, ExchangingTheAxesSwapsEveryAxisValue) {
  SXParams p = rotated_detector();
  p.axis1 = {2, 1};
  // Different values and flags on the two axes make a swap visible in both value and flag.
  p.axis2 = {3, 0};
  const SXParams t = transformed(p, 5);
  const std::pair<const char *, const char *> pairs[] = {
      {"axis1", "axis2"}, {"dim1", "dim2"}, {"off1", "off2"}, {"bis1", "bis2"},
      {"ras1", "ras2"},   {"pix1", "pix2"}, {"cen1", "cen2"},
  };
  const auto in = fields_of(p);
  const auto out = fields_of(t);
  // Looks a field up by name; an unknown name gives an empty FieldValue with a null name.
  auto at = [](const std::vector<FieldValue> &f, const char *name) {
    for (const FieldValue &v : f)
      if (std::string(v.name) == name) return v;
    return FieldValue{};
  };
  for (const auto &[one, two] : pairs) {
    EXPECT_EQ(at(out, one).value, at(in, two).value) << one;
    EXPECT_EQ(at(out, one).flag, at(in, two).flag) << one;
    EXPECT_EQ(at(out, two).value, at(in, one).value) << two;
    EXPECT_EQ(at(out, two).flag, at(in, one).flag) << two;
  }
  // The beam values are computed again rather than copied, so they are compared with the
  // orientation 1 result within 1e-9 instead of with the input.
  const SXParams c = transformed(p, 1);
  EXPECT_NEAR(t.bcen1.V, c.bcen2.V, 1e-9);
  EXPECT_NEAR(t.bcen2.V, c.bcen1.V, 1e-9);
  EXPECT_EQ(t.dis.V, p.dis.V);
  EXPECT_EQ(t.wvl.V, p.wvl.V);
}

TEST_F(SxTest, BeamCentreThatCannotBeRecomputedIsMovedLikeTheCentre) {
  SXParams p;
  p.dim1 = {100, 1};
  p.dim2 = {50, 1};
  // With zero pixel sizes the beam centre cannot be derived from the PONI, so the transform has to
  // move it as pixel coordinates.
  p.pix1 = {0.0, 1}; // no beam values can be computed
  p.pix2 = {0.0, 1};
  p.cen1 = {30.0, 1};
  p.bcen1 = {40.0, 1};
  p.bcen2 = {5.0, 1};
  // Reversing axis 1 maps 30 to 70 and bcen1 40 to 100 - 40 = 60; bcen2 is untouched.
  const SXParams r = transformed(p, 2);
  EXPECT_EQ(r.cen1.V, 70.0);
  EXPECT_EQ(r.bcen1.V, 60.0);
  EXPECT_EQ(r.bcen2.V, 5.0);
  // Orientation 5 exchanges the axes, so bcen1 and bcen2 trade values and keep their flags.
  const SXParams s = transformed(p, 5);
  EXPECT_EQ(s.bcen1.V, 5.0);
  EXPECT_EQ(s.bcen2.V, 40.0);
  EXPECT_EQ(s.bcen1.I, 1);
}

TEST_F(SxTest, ReversedThirdAxisNegatesTheInPlaneAngles) {
  SXParams p = rotated_detector();
  const SXParams one = transformed(p, 1);
  const SXParams nine = transformed(p, 9);
  EXPECT_EQ(nine.ori.V, 9);
  EXPECT_NEAR(nine.rot1.V, one.rot1.V, 1e-12);
  EXPECT_NEAR(nine.rot2.V, one.rot2.V, 1e-12);
  // Compared with orientation 1, orientation 9 keeps rot1, rot2 and tilt2 but negates rot3, tilt1
  // and tilt3.
  EXPECT_NEAR(nine.rot3.V, -one.rot3.V, 1e-12);
  EXPECT_NEAR(nine.tilt1.V, -one.tilt1.V, 1e-12);
  EXPECT_NEAR(nine.tilt2.V, one.tilt2.V, 1e-12);
  EXPECT_NEAR(nine.tilt3.V, -one.tilt3.V, 1e-12);
  // Read in orientation 9, the given rot3 counts with the opposite sign.
  p.ori.V = 9;
  const SXParams back = transformed(p, 1);
  EXPECT_NEAR(back.rot3.V, -p.rot3.V, 1e-12);
}

// Transforming to any orientation and back gives the set again.
TEST_F(SxTest, EveryOrientationChangeAndBackGivesTheInput) {
  for (const Geometry &g : geometries()) {
    // Completing first gives every derived field a value and a flag, so a round trip has nothing
    // left to fill in that could make it differ.
    const SXParams complete = transformed(g.params, 0);
    for (long from = 1; from <= 16; ++from) {
      const SXParams a = transformed(complete, from);
      for (long to = 1; to <= 16; ++to) {
        const std::string what =
            std::string(g.name) + " " + std::to_string(from) + " -> " + std::to_string(to);
        const SXParams b = transformed(a, to);
        EXPECT_EQ(b.ori.V, to) << what;
        // Four geometries times 16 x 16 pairs gives 1024 round trips, each checked field by field
        // within 1e-9.
        expect_same_set(transformed(b, from), a, 1e-9, what + " -> back");
      }
    }
  }
}

// Where the pixels of a 2-d image of int32 values 0..n-1 went: for array
// coordinates (index + 0.5) the output position is origin + a1 * step1 +
// a2 * step2.
struct PixelMap {
  double origin[2];
  double step1[2];
  double step2[2];
  // Maps array coordinates of the input to array coordinates of the output by an affine map whose
  // steps are plus or minus one pixel along one axis.
  std::array<double, 2> operator()(double a1, double a2) const {
    return {origin[0] + a1 * step1[0] + a2 * step2[0], origin[1] + a1 * step1[1] + a2 * step2[1]};
  }
};

// In the input, value k sits at index k, so value 0 is pixel (0,0), value 1 is pixel (1,0) and
// value in_dim1 is pixel (0,1). Finding them in the output gives the step vectors. For example,
// with axis 1 reversed and out_dim1 40, value 0 lies at (39.5, 0.5) and value 1 at (38.5, 0.5),
// giving step1 = (-1, 0) and origin x = 40.
PixelMap pixel_map(const std::vector<std::int32_t> &out, long out_dim1, long in_dim1) {
  auto where = [&](std::int32_t value) {
    for (std::size_t k = 0; k < out.size(); ++k)
      if (out[k] == value)
        return std::array<double, 2>{double(long(k) % out_dim1) + 0.5,
                                     double(long(k) / out_dim1) + 0.5};
    // A missing value means the transform lost data; the test fails and (0,0) is returned so the
    // remaining checks can still run.
    ADD_FAILURE() << "value " << value << " lost";
    return std::array<double, 2>{};
  };
  const auto p00 = where(0), p10 = where(1), p01 = where(static_cast<std::int32_t>(in_dim1));
  PixelMap m{};
  for (int c = 0; c < 2; ++c) {
    m.step1[c] = p10[c] - p00[c];
    m.step2[c] = p01[c] - p00[c];
    // Pixel (0, 0) has its centre at array coordinates (0.5, 0.5).
    m.origin[c] = p00[c] - 0.5 * m.step1[c] - 0.5 * m.step2[c];
  }
  return m;
}

// The beam centre and the PONI after an orientation change lie on the same
// physical pixel, at the same place within it, as before.
TEST_F(SxTest, BeamCentreStaysOnTheSamePhysicalPixel) {
  for (const Geometry &g : geometries()) {
    const SXParams complete = transformed(g.params, 0);
    // Only orientations 1 to 8 are looped over here, each with its own image and its own geometry
    // a.
    for (long from = 1; from <= 8; ++from) {
      const SXParams a = transformed(complete, from);
      const std::size_t n = static_cast<std::size_t>(a.dim1.V * a.dim2.V);
      std::vector<std::int32_t> data(n);
      for (std::size_t k = 0; k < n; ++k)
        data[k] = static_cast<std::int32_t>(k);
      for (long to = 1; to <= 8; ++to) {
        const std::string what =
            std::string(g.name) + " " + std::to_string(from) + " -> " + std::to_string(to);
        SXParams b;
        // Filled with -1, which is never a data value, so a pixel left unwritten shows up as a
        // lost value.
        std::vector<std::int32_t> out(n, -1);
        int err = -1;
        ASSERT_EQ(sx_tf_img(&b, out.data(), nullptr, n, &a, data.data(), nullptr,
                            sizeof(std::int32_t), to, 1, &err),
                  0)
            << what << " err " << err;
        const PixelMap map = pixel_map(out, b.dim1.V, a.dim1.V);
        // Subtracting the offset turns a centre into input array coordinates; the map then gives
        // where that point must lie in the output array.
        const auto bcen = map(a.bcen1.V - a.off1.V, a.bcen2.V - a.off2.V);
        EXPECT_NEAR(b.bcen1.V - b.off1.V, bcen[0], 1e-9) << what;
        EXPECT_NEAR(b.bcen2.V - b.off2.V, bcen[1], 1e-9) << what;
        const auto cen = map(a.cen1.V - a.off1.V, a.cen2.V - a.off2.V);
        EXPECT_NEAR(b.cen1.V - b.off1.V, cen[0], 1e-9) << what;
        EXPECT_NEAR(b.cen2.V - b.off2.V, cen[1], 1e-9) << what;
        EXPECT_NEAR(b.bdis.V, a.bdis.V, 1e-12) << what;
        EXPECT_NEAR(b.dis.V, a.dis.V, 1e-12) << what;
      }
    }
  }
}

// ------------------------------------------------------------ image data

// A normal d1 x d2 image stored in orientation `ori` (dimensions swapped for
// 5..8): the array whose normalisation in `ori` is `normal`.
std::vector<float> stored(const std::vector<float> &normal, long d1, long d2, long ori) {
  // The leading 2 is the number of dimensions. raster_inversion gives the orientation that undoes
  // ori, so normalising the result in ori gives back `normal`.
  const long dim[3] = {2, ori > 4 ? d2 : d1, ori > 4 ? d1 : d2};
  std::vector<float> s(normal.size());
  int err = 0;
  EXPECT_EQ(raster_normalization(s.data(), normal.data(), dim, raster_inversion(ori), sizeof(float),
                                 &err),
            0);
  return s;
}

std::vector<float> normalised(const std::vector<float> &s, long d1, long d2, long ori) {
  const long dim[3] = {2, d1, d2};
  std::vector<float> n(s.size());
  int err = 0;
  EXPECT_EQ(raster_normalization(n.data(), s.data(), dim, ori, sizeof(float), &err), 0);
  return n;
}

TEST_F(SxTest, ImageDataAndVarianceFollowTheOrientation) {
  // A non-square 5 x 4 image makes any exchange of the axes show up in the dimensions.
  const long d1 = 5, d2 = 4;
  const std::size_t n = static_cast<std::size_t>(d1 * d2);
  std::vector<float> image(n), variance(n);
  for (std::size_t k = 0; k < n; ++k) {
    image[k] = static_cast<float>(k);
    // Variance values are offset by 1000 so that data and variance cannot be confused.
    variance[k] = static_cast<float>(1000 + k);
  }
  for (long from = 1; from <= 8; ++from)
    for (long to = 1; to <= 8; ++to) {
      const std::string what = std::to_string(from) + " -> " + std::to_string(to);
      SXParams in;
      in.ori = {from, 1};
      in.dim1 = {from > 4 ? d2 : d1, 1};
      in.dim2 = {from > 4 ? d1 : d2, 1};
      const std::vector<float> data = stored(image, d1, d2, from);
      // Not const, because the variance is transformed in place through the same buffer.
      std::vector<float> var = stored(variance, d1, d2, from);

      // Data out of place, variance in place.
      SXParams out;
      std::vector<float> data_out(n, -1.0f);
      int err = -1;
      ASSERT_EQ(sx_tf_img(&out, data_out.data(), var.data(), n, &in, data.data(), var.data(),
                          sizeof(float), to, 1, &err),
                0)
          << what;
      EXPECT_EQ(out.ori.V, to) << what;
      EXPECT_EQ(out.dim1.V, to > 4 ? d2 : d1) << what;
      EXPECT_EQ(out.dim2.V, to > 4 ? d1 : d2) << what;
      // Normalising the output in its new orientation must give back the original image, and the
      // variance must match likewise.
      EXPECT_EQ(normalised(data_out, d1, d2, to), image) << what;
      EXPECT_EQ(normalised(var, d1, d2, to), variance) << what;
      EXPECT_EQ(data_out, stored(image, d1, d2, to)) << what;

      // Everything in place, the parameter set included.
      std::vector<float> same = data;
      SXParams inout = in;
      // The parameter set is both input and output; the result must equal the out-of-place run, so
      // the function must not read input fields after overwriting them.
      ASSERT_EQ(sx_tf_img(&inout, same.data(), nullptr, n, &inout, same.data(), nullptr,
                          sizeof(float), to, 1, &err),
                0)
          << what;
      EXPECT_EQ(same, data_out) << what;
      EXPECT_TRUE(identical(inout, out)) << what;
    }
}

TEST_F(SxTest, TooSmallArrayIsRefusedBeforeAnythingIsWritten) {
  SXParams in = rotated_detector();
  // From orientation 2 to 1 the data would have to move, so the size check is the only thing that
  // stops the copy.
  in.ori = {2, 1};
  const std::size_t n = 40 * 30;
  std::vector<float> data(n, 1.0f), out(n, 7.0f);
  SXParams params_out = sentinel();
  int err = -1;
  EXPECT_EQ(sx_tf_img(&params_out, out.data(), nullptr, n - 1, &in, data.data(), nullptr,
                      sizeof(float), 1, 1, &err),
            -1);
  EXPECT_EQ(err, SX_ARRAY_TOOSMALL);
  // The output array and the sentinel set show the refusal happened before any write.
  EXPECT_EQ(out, std::vector<float>(n, 7.0f));
  EXPECT_TRUE(identical(params_out, sentinel()));

  // In place with the parameter set as its own output: both stay as they were.
  SXParams same = in;
  // The same check in place, with the set as its own output and only 10 elements for a 40 x 30
  // image.
  EXPECT_EQ(sx_tf_img(&same, data.data(), nullptr, 10, &same, data.data(), nullptr, sizeof(float),
                      1, 1, &err),
            -1);
  EXPECT_EQ(err, SX_ARRAY_TOOSMALL);
  EXPECT_TRUE(identical(same, in));

  // Dimensions whose product does not fit into a size.
  in.dim1 = {std::numeric_limits<long>::max() / 2, 1};
  in.dim2 = {5, 1};
  EXPECT_EQ(sx_tf_img(&params_out, out.data(), nullptr, n, &in, data.data(), nullptr, sizeof(float),
                      1, 1, &err),
            -1);
  EXPECT_EQ(err, SX_ARRAY_TOOSMALL);
}

TEST_F(SxTest, ImageTransformRefusals) {
  std::vector<float> data(12, 1.0f), out(12, 7.0f);
  struct Row {
    const char *what;
    long ori_in;
    long dim1;
    long dim2;
    std::size_t item_size;
    bool half_pair;
    int expected;
  };
  // Raster failures come back as offsets from SX_RASTER_ERROR: +1 for a dimension below 1 and +4
  // for item size 0. half_pair passes a null output array while the input array is given.
  const Row rows[] = {
      {"input orientation 0", 0, 3, 4, 4, false, SX_INVALID_ORIENTATION},
      {"input orientation 17", 17, 3, 4, 4, false, SX_INVALID_ORIENTATION},
      {"zero dimension", 1, 0, 4, 4, false, SX_RASTER_ERROR + 1},
      {"negative dimension", 1, 3, -4, 4, false, SX_RASTER_ERROR + 1},
      {"item size 0", 1, 3, 4, 0, false, SX_RASTER_ERROR + 4},
      {"output array missing", 1, 3, 4, 4, true, SX_NULL_POINTER},
  };
  for (const Row &row : rows) {
    SXParams in;
    in.ori = {row.ori_in, 1};
    in.dim1 = {row.dim1, 1};
    in.dim2 = {row.dim2, 1};
    SXParams params_out = sentinel();
    int err = -1;
    int rc = 0;
    // Error messages on stderr are captured so they stay out of the test log.
    test_support::capture_stderr([&] {
      rc = sx_tf_img(&params_out, row.half_pair ? nullptr : out.data(), nullptr, 12, &in,
                     data.data(), nullptr, row.item_size, 1, 1, &err);
    });
    EXPECT_EQ(rc, -1) << row.what;
    EXPECT_EQ(err, row.expected) << row.what;
    EXPECT_TRUE(identical(params_out, sentinel())) << row.what;
    EXPECT_EQ(out, std::vector<float>(12, 7.0f)) << row.what;
  }
  int err = -1;
  SXParams in;
  // A null output set gives SX_NULL_POINTER.
  EXPECT_EQ(sx_tf_img(nullptr, nullptr, nullptr, 0, &in, nullptr, nullptr, 4, 1, 1, &err), -1);
  EXPECT_EQ(err, SX_NULL_POINTER);
  SXParams out_params;
  // With null arrays and size 0, only the parameters are transformed; the call succeeds and the
  // target orientation 2 is stored.
  EXPECT_EQ(sx_tf_img(&out_params, nullptr, nullptr, 0, &in, nullptr, nullptr, 4, 2, 1, &err), 0)
      << "parameters alone";
  EXPECT_EQ(out_params.ori.V, 2);
}

// ------------------------------------------------------------ bad parameters

TEST_F(SxTest, BadParametersGiveErrorValuesAndLeaveTheOutputAlone) {
  struct Row {
    const char *what;
    void (*change)(SXParams &p);
    long ori;
    int expected;
  };
  // Each row changes one field of rotated_detector. The expected value names the calculation that
  // fails first, so for example a NaN distance is reported as a beam-centre error once a beam
  // distance is given.
  const Row rows[] = {
      {"orientation 17", [](SXParams &p) { p.ori.V = 17; }, 0, SX_INVALID_ORIENTATION},
      {"orientation -17", [](SXParams &p) { p.ori.V = -17; }, 0, SX_INVALID_ORIENTATION},
      {"orientation LONG_MIN", [](SXParams &p) { p.ori.V = std::numeric_limits<long>::min(); }, 0,
       SX_INVALID_ORIENTATION},
      {"target 17", [](SXParams &) {}, 17, SX_INVALID_ORIENTATION},
      {"target -49", [](SXParams &) {}, -49, SX_INVALID_ORIENTATION},
      {"target LONG_MIN", [](SXParams &) {}, std::numeric_limits<long>::min(),
       SX_INVALID_ORIENTATION},
      {"projection 3", [](SXParams &p) { p.pro.V = 3; }, 0, SX_INVALID_PROJECTION},
      {"projection -1", [](SXParams &p) { p.pro.V = -1; }, 0, SX_INVALID_PROJECTION},
      {"axis type 4", [](SXParams &p) { p.axis1.V = 4; }, 0, SX_INVALID_AXISTYPE},
      {"axis type -1", [](SXParams &p) { p.axis2.V = -1; }, 0, SX_INVALID_AXISTYPE},
      {"rotation NaN", [](SXParams &p) { p.rot1.V = nan; }, 0, SX_ANGLE_CALCULATION_ERROR},
      {"rotation infinite", [](SXParams &p) { p.rot2.V = inf; }, 0, SX_ANGLE_CALCULATION_ERROR},
      {"tilt NaN",
       [](SXParams &p) {
         p.tilt2 = {nan, 1};
       },
       0, SX_ANGLE_CALCULATION_ERROR},
      {"distance NaN", [](SXParams &p) { p.dis.V = nan; }, 0, SX_BEAMDISTANCE_CALCULATION_ERROR},
      {"distance NaN, beam distance given",
       [](SXParams &p) {
         p.dis.V = nan;
         p.bdis = {1.0, 1};
       },
       0, SX_BEAMCENTER_CALCULATION_ERROR},
      {"beam distance infinite",
       [](SXParams &p) {
         p.dis.I = 0;
         p.bdis = {inf, 1};
       },
       0, SX_DISTANCE_CALCULATION_ERROR},
      {"centre NaN", [](SXParams &p) { p.cen1.V = nan; }, 0, SX_BEAMCENTER_CALCULATION_ERROR},
      {"pixel size 2 zero", [](SXParams &p) { p.pix2.V = 0.0; }, 0,
       SX_BEAMCENTER_CALCULATION_ERROR},
      {"pixel size 2 zero, beam centre given",
       [](SXParams &p) {
         p.pix2.V = 0.0;
         p.cen2.I = 0;
         p.bcen2 = {5.0, 1};
       },
       0, SX_CENTER_CALCULATION_ERROR},
      {"binning size zero with raster region", [](SXParams &p) { p.bis1.V = 0.0; }, 2,
       SX_CENTER_CALCULATION_ERROR},
  };
  for (const Row &row : rows) {
    SXParams p = rotated_detector();
    row.change(p);
    SXParams out = sentinel();
    int err = -1;
    SXParamsPtr result;
    test_support::capture_stderr([&] {
      result = sx_tf_params(&out, &p, row.ori, 1, &err);
      // Letting the function allocate the output must fail in the same way and return nothing.
      EXPECT_FALSE(sx_tf_params(nullptr, &p, row.ori, 1, &err)) << row.what;
    });
    EXPECT_FALSE(result) << row.what;
    EXPECT_EQ(err, row.expected) << row.what;
    // The sentinel shows that a failed call writes nothing to the output set.
    EXPECT_TRUE(identical(out, sentinel())) << row.what << ": output untouched";
  }
  int err = -1;
  EXPECT_FALSE(sx_tf_params(nullptr, nullptr, 1, 1, &err));
  EXPECT_EQ(err, SX_NULL_POINTER);
}

TEST_F(SxTest, DefaultsAndNegativeOrientationsAreFilledIn) {
  SXParams p = rotated_detector();
  // Zero for projection, orientation and axis type is replaced by the default 1.
  p.pro.V = 0;
  p.ori.V = 0;
  p.axis1.V = 0;
  SXParams c = transformed(p, 0);
  EXPECT_EQ(c.pro.V, 1);
  EXPECT_EQ(c.ori.V, 1);
  EXPECT_EQ(c.axis1.V, 1);

  // -6 is the inverse of 6, which is 7, as an input and as a target.
  p = rotated_detector();
  p.ori.V = -6;
  SXParams seven = rotated_detector();
  seven.ori.V = 7;
  // A tolerance of 0 requires -6 and 7 to give exactly the same set, both as an input and as a
  // target.
  expect_same_set(transformed(p, 0), transformed(seven, 0), 0.0, "input -6");
  expect_same_set(transformed(rotated_detector(), -6), transformed(rotated_detector(), 7), 0.0,
                  "target -6");

  // A zero first pixel size leaves the beam values uncompleted, no division.
  p = rotated_detector();
  // With pix1 zero, completion leaves bcen1 at 0 with flag 0 instead of dividing by the pixel
  // size.
  p.pix1.V = 0.0;
  c = transformed(p, 0);
  EXPECT_EQ(c.bcen1.V, 0.0);
  EXPECT_EQ(c.bcen1.I, 0);
  const SXParams t = transformed(p, 4);
  // Orientation 4 with the same zero size must still produce only finite values, with no infinity
  // or NaN from a division.
  for (const FieldValue &f : fields_of(t))
    EXPECT_TRUE(std::isfinite(f.value)) << f.name;
}

TEST_F(SxTest, AllocatesAnOutputSetOnlyWhenNoneIsGiven) {
  const SXParams in = rotated_detector();
  int err = -1;
  // With a null output the set is allocated and owned; with a given output it is used and not
  // owned, and both hold the same values.
  SXParamsPtr fresh = sx_tf_params(nullptr, &in, 3, 1, &err);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh.get_deleter().owned);
  SXParams mine;
  SXParamsPtr given = sx_tf_params(&mine, &in, 3, 1, &err);
  EXPECT_EQ(given.get(), &mine);
  EXPECT_FALSE(given.get_deleter().owned);
  EXPECT_TRUE(identical(*fresh, mine));

  SXParams same = in;
  // The input and output are the same object and must give the same result as separate sets.
  SXParamsPtr self = sx_tf_params(&same, &same, 3, 1, &err);
  EXPECT_EQ(self.get(), &same);
  EXPECT_TRUE(identical(same, mine));
}

// ------------------------------------------------------------ debug output

TEST_F(SxTest, DebugFlagsUsageAndVersion) {
  const std::string text =
      capture_stdout([] { EXPECT_EQ(sx_debug_set(SX_DEBUG | SX_SHOWDATA | 0x4), 0); });
  EXPECT_EQ(text, "debug      = 0x2c\n"
                  "verbose    = 0\n"
                  "level      = 2\n"
                  "showdata   = 1\n"
                  "showtemp   = 0\n"
                  "sxdebug    = 1\n"
                  "sxraster   = 0\n");
  EXPECT_EQ(sx_debug(), 0x2c);
  EXPECT_EQ(sx_level(), 2);
  // Setting flags without SX_DEBUG prints no summary.
  EXPECT_EQ(capture_stdout([] { sx_debug_set(SX_SHOWDATA); }), "");
  // The usage text lists each flag name with its mask, matching the bits decoded above.
  EXPECT_STREQ(sx_usage2str(),
               "verbose:0x1,level:0x6,showdata:0x8,showtemp:0x10,sxdebug:0x20,sxraster:0x40");
  EXPECT_STREQ(sx_version(), "sx : V1.12 Marvane 2014-07-06");
}

TEST_F(SxTest, DebugOutputShowsSetsTracesAndTheRasterCopy) {
  const SXParams in = rotated_detector();
  std::vector<float> data(40 * 30, 0.0f);
  SXParams out;
  int err = -1;
  const std::string text = capture_stdout([&] {
    // The flags are set inside the capture so that their summary lands in the text too.
    // SX_RASTER_DEBUG adds the raster trace lines checked below.
    sx_debug_set(SX_SHOWDATA | SX_DEBUG | SX_SHOWTEMP | SX_RASTER_DEBUG);
    sx_tf_img(&out, data.data(), nullptr, data.size(), &in, data.data(), nullptr, sizeof(float), 6,
              1, &err);
  });
  // Flags are cleared before the second run, which must print nothing at all.
  sx_debug_set(0);
  EXPECT_EQ(err, SX_SUCCESS);
  for (const char *part :
       {"sx_tf_img BEGIN\n", "  Input parameters\n", "  Output parameters\n",
        "  X ori       =          6 : orientation number (1-16)\n", "             T \n",
        "raster_order_normalization BEGIN\n", "sx_tf_img END\n"})
    EXPECT_NE(text.find(part), std::string::npos) << "missing " << part;

  const std::string quiet = capture_stdout([&] {
    sx_tf_img(&out, data.data(), nullptr, data.size(), &in, data.data(), nullptr, sizeof(float), 6,
              1, &err);
  });
  EXPECT_EQ(quiet, "");
}

} // namespace
