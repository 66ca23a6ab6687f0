// Tests of the conditioning of images in memory: clip, gnaw, bin, value and
// variance programs, factor and constant, the dummy stamp and the turning of
// data and header into another raster orientation.
#include "VeskImage.h"

#include "VeskError.h"
#include "VeskExpression.h"
#include "capture.h"
#include "expr/numio.h"
#include "geometry/ipol.h"
#include "geometry/raster.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace {

// A quiet NaN, used where results are compared bit for bit.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// A header block with the defaults, holding the caller's arrays.
ImgHeadBlk make_block(long dim1, long dim2, std::vector<float> &data, std::vector<float> *var,
                      float dummy, float ddummy) {
  // Two blocks are declared; block index 1 is copied out after init_header_block fills in its
  // defaults. The copy then gets a 2-D shape, the caller's arrays and a dummy and tolerance with
  // flag 1.
  ImgHeadBlk blocks[2];
  init_header_block(blocks, 1);
  ImgHeadBlk b = blocks[1];
  b.I = 1;
  b.Dim[0] = 2;
  b.Dim[1] = dim1;
  b.Dim[2] = dim2;
  b.Data = data.data();
  b.VarDat = var ? var->data() : nullptr;
  // ImgByteLen is the data size in bytes; binning is expected to shrink it (see
  // BinningUpdatesHeader).
  b.ImgByteLen = data.size() * sizeof(float);
  b.Dummy = {dummy, 1};
  b.DDummy = {ddummy, 1};
  return b;
}

// The arguments of condition_2d, all unset except averaging.
struct Settings {
  // Limits of plus and minus FLT_MAX, gnaw 0, bin 1, null programs, factor 1 and constant 0 all
  // carry flag 0, which leaves a step unset. Only ave has flag 1, meaning averaging is on.
  IO_float min{-FLT_MAX, 0}, max{FLT_MAX, 0};
  IO_long gnaw1{0, 0}, gnaw2{0, 0}, bin1{1, 0}, bin2{1, 0};
  IO_prog val{nullptr, 0}, err{nullptr, 0};
  IO_float factor{1.0f, 0}, constant{0.0f, 0};
  IO_long ave{1, 1};
};

// Passes every setting on to condition_2d; status starts at -99, so a path that never sets it
// shows up.
int condition(ImgHeadBlk &b, const Settings &s, int simulate = 0, int debug = 0) {
  int status = -99;
  condition_2d(&b, s.min, s.max, s.gnaw1, s.gnaw2, s.bin1, s.bin2, s.val, s.err, s.factor,
               s.constant, s.ave, simulate, debug, &status);
  return status;
}

// Compares raw bytes, so -0.0 against 0.0 and NaN against NaN are told apart, which == cannot do.
bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

class ConditionTest : public ::testing::Test {
protected:
  // numio_reset runs after every test; the NumProg pointers built in a test are not used after it.
  void TearDown() override { numio_reset(); }

  // A program of the value (and variance) of input block 1.
  static NumProg *value_program(const char *expression) {
    int err = NumSuccess;
    // A program named val1 with the single variable i1val, which expressions write as _i1val.
    NumProg *p = num_str2prog("val1", expression, nullptr, &err, 1, "i1val");
    EXPECT_EQ(err, NumSuccess) << expression;
    return p;
  }
  static NumProg *variance_program(const char *expression) {
    int err = NumSuccess;
    // A program named err1 with the variables i1val and i1err, in the order num_runprog receives
    // them.
    NumProg *p = num_str2prog("err1", expression, nullptr, &err, 2, "i1val", "i1err");
    EXPECT_EQ(err, NumSuccess) << expression;
    return p;
  }
};

// ------------------------------------------------------------------ clip

TEST_F(ConditionTest, ClipTable) {
  // With an undefined dummy, pixels past a limit become the limit itself. With a defined dummy,
  // they become the dummy. Either way, their variance becomes -1. Pixels that already count as
  // dummies (-1.05 within tolerance 0.1) keep their value and variance. A limit with flag 0 does
  // nothing, even when it would exclude every pixel.
  const struct {
    const char *what;
    float dummy, ddummy;
    float min;
    int minI;
    float max;
    int maxI;
    std::vector<float> in, out, var;
  } cases[] = {
      {"undefined dummy: values below become the limit",
       0.0f,
       0.1f,
       0.5f,
       1,
       0.0f,
       0,
       {0.0f, 0.4f, 0.5f, 2.0f},
       {0.5f, 0.5f, 0.5f, 2.0f},
       {-1, -1, 1, 1}},
      {"dummy: values below become the dummy, dummies stay as they are",
       -1.0f,
       0.1f,
       0.5f,
       1,
       0.0f,
       0,
       {-1.05f, 0.4f, 1.0f, 2.0f},
       {-1.05f, -1.0f, 1.0f, 2.0f},
       {1, -1, 1, 1}},
      {"dummy: values above become the dummy",
       -1.0f,
       0.1f,
       0.0f,
       0,
       1.5f,
       1,
       {-1.0f, 0.4f, 1.5f, 2.0f},
       {-1.0f, 0.4f, 1.5f, -1.0f},
       {1, 1, 1, -1}},
      {"undefined dummy, both limits",
       0.0f,
       0.0f,
       0.5f,
       1,
       1.5f,
       1,
       {0.0f, 0.4f, 1.0f, 2.0f},
       {0.5f, 0.5f, 1.0f, 1.5f},
       {-1, -1, 1, -1}},
      {"limits without flags do nothing",
       -1.0f,
       0.1f,
       10.0f,
       0,
       -10.0f,
       0,
       {0.0f, 0.4f, 1.0f, 2.0f},
       {0.0f, 0.4f, 1.0f, 2.0f},
       {1, 1, 1, 1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> data = c.in;
    std::vector<float> var(data.size(), 1.0f);
    clip_data_2d(data.data(), var.data(), 2, 2, c.dummy, c.ddummy, c.min, c.minI, c.max, c.maxI);
    EXPECT_EQ(data, c.out);
    EXPECT_EQ(var, c.var);
    // without variance the data change the same way
    data = c.in;
    // A null variance array is accepted and the data change in the same way.
    clip_data_2d(data.data(), nullptr, 2, 2, c.dummy, c.ddummy, c.min, c.minI, c.max, c.maxI);
    EXPECT_EQ(data, c.out);
  }
}

// ------------------------------------------------------------------ gnaw

// The dummy region grown by the ellipse test, pixel by pixel.
void gnaw_reference(std::vector<float> &data, std::vector<float> &var, long n1, long n2, float d,
                    float dd, long g1, long g2) {
  // Negative radii count as 0. Nothing changes when both radii are 0 or when the dummy is
  // undefined.
  g1 = std::max(g1, 0L);
  g2 = std::max(g2, 0L);
  if ((g1 == 0 && g2 == 0) || !DUMMYDEFINED(d, dd)) return;
  // With a = g1² + 1 and b = g2² + 1, an offset (d1, d2) inside the box is covered when d2²·a +
  // d1²·b ≤ a·b. Example g1 = g2 = 2: a = b = 5; offset (2, 1) gives 20 + 5 = 25 ≤ 25 and is
  // covered, while (2, 2) gives 40 and is not.
  const double a = static_cast<double>(g1) * g1 + 1;
  const double b = static_cast<double>(g2) * g2 + 1;
  // The mask grows only from the dummies present before gnawing, so pixels that become dummies do
  // not grow further.
  std::vector<char> mask(data.size(), 0);
  for (long i2 = 0; i2 < n2; ++i2)
    for (long i1 = 0; i1 < n1; ++i1) {
      if (!DUMMY(data[i1 + i2 * n1], d, dd)) continue;
      for (long j2 = 0; j2 < n2; ++j2)
        for (long j1 = 0; j1 < n1; ++j1) {
          const double d1 = j1 - i1;
          const double d2 = j2 - i2;
          if (std::abs(d1) <= g1 && std::abs(d2) <= g2 && d2 * d2 * a + d1 * d1 * b <= a * b)
            mask[j1 + j2 * n1] = 1;
        }
    }
  // Covered pixels become exactly d with variance -1, including the near-dummy at d + 0.05.
  for (std::size_t i = 0; i < data.size(); ++i)
    if (mask[i]) {
      data[i] = d;
      var[i] = -1.0f;
    }
}

// Values 1 to 7 never come near -1. Dummies sit on corners and borders, a run of three lies along
// axis 1, and the radii include negative, zero, unequal and larger-than-image cases.
TEST_F(ConditionTest, GnawMatchesReference) {
  const long n1 = 13, n2 = 11;
  const float d = -1.0f, dd = 0.1f;
  std::vector<float> image(n1 * n2);
  for (long i = 0; i < n1 * n2; ++i)
    image[i] = static_cast<float>(i % 7) + 1.0f;
  // single dummies inside and on the borders, a run along axis 1, one near
  // the dummy value (within the tolerance)
  for (long i :
       {0L, n1 - 1, 5 + 4 * n1, 6 + 4 * n1, 7 + 4 * n1, 10 + 4 * n1, 2 + 8 * n1, n1 * n2 - 1})
    image[i] = d;
  // Within tolerance 0.1, so it counts as a dummy. With radii (0, 0) it keeps its value d + 0.05;
  // otherwise it is rewritten to exactly -1.
  image[10 + 9 * n1] = d + 0.05f;
  const struct {
    long g1, g2;
  } radii[] = {{1, 1}, {2, 2}, {3, 1},  {1, 3},  {0, 2},   {2, 0}, {-1, 2},
               {5, 5}, {4, 7}, {20, 0}, {0, 20}, {-3, -3}, {0, 0}};
  for (const auto &r : radii) {
    SCOPED_TRACE(testing::Message() << "gnaw " << r.g1 << " x " << r.g2);
    std::vector<float> data = image, var(image.size(), 2.0f);
    std::vector<float> want = image, want_var = var;
    gnaw_reference(want, want_var, n1, n2, d, dd, r.g1, r.g2);
    int status = -99;
    // All variances start at 2, so every pixel that gnawing covers shows up as -1.
    gnaw_data_2d(data.data(), var.data(), n1, n2, d, dd, r.g1, r.g2, &status);
    EXPECT_EQ(status, Success);
    EXPECT_EQ(data, want);
    EXPECT_EQ(var, want_var);
  }
}

TEST_F(ConditionTest, GnawEllipseShape) {
  // one dummy in the middle of a 7 x 7 image; rows listed from i2 = 0
  const struct {
    long g1, g2;
    std::vector<std::string> shape;
  } cases[] = {
      {2, 2, {".......", "..###..", ".#####.", ".#####.", ".#####.", "..###..", "......."}},
      {2, 1, {".......", ".......", "..###..", ".#####.", "..###..", ".......", "......."}},
      {1, 1, {".......", ".......", "..###..", "..###..", "..###..", ".......", "......."}},
      {0, 2, {".......", "...#...", "...#...", "...#...", "...#...", "...#...", "......."}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "gnaw " << c.g1 << " x " << c.g2);
    std::vector<float> data(49, 5.0f);
    // The single dummy is pixel (3, 3), the image centre.
    data[3 + 3 * 7] = -1.0f;
    int status = -99;
    gnaw_data_2d(data.data(), nullptr, 7, 7, -1.0f, 0.1f, c.g1, c.g2, &status);
    EXPECT_EQ(status, Success);
    for (long i2 = 0; i2 < 7; ++i2) {
      std::string row;
      for (long i1 = 0; i1 < 7; ++i1)
        row += data[i1 + i2 * 7] == -1.0f ? '#' : '.';
      EXPECT_EQ(row, c.shape[i2]) << "row " << i2;
    }
  }
}

// Dummy 0 counts as undefined, so even radius 1 leaves the data bit for bit the same.
TEST_F(ConditionTest, GnawWithoutDefinedDummyChangesNothing) {
  std::vector<float> data = {0.0f, 1.0f, 2.0f, 0.0f};
  const std::vector<float> before = data;
  int status = -99;
  gnaw_data_2d(data.data(), nullptr, 2, 2, 0.0f, 0.1f, 1, 1, &status);
  EXPECT_EQ(status, Success);
  EXPECT_TRUE(same_bits(data, before));
}

// ----------------------------------------------------------------- rebin

// Binning into fresh arrays, block by block.
void rebin_reference(const std::vector<float> &in, const std::vector<float> &vin, long n1, long n2,
                     float d, float dd, long b1, long b2, int ave, std::vector<float> &out,
                     std::vector<float> &vout) {
  // Bin sizes below 1 count as 1. Output sizes are n / b rounded down, so partial edge blocks are
  // dropped: 5 x 3 by 2 x 2 gives 2 x 1.
  b1 = std::max(b1, 1L);
  b2 = std::max(b2, 1L);
  out.clear();
  vout.clear();
  for (long o2 = 0; o2 < n2 / b2; ++o2)
    for (long o1 = 0; o1 < n1 / b1; ++o1) {
      double s = 0, v = 0;
      long n = 0;
      for (long i2 = o2 * b2; i2 < (o2 + 1) * b2; ++i2)
        for (long i1 = o1 * b1; i1 < (o1 + 1) * b1; ++i1) {
          const float x = in[i1 + i2 * n1];
          // Dummies are left out, and a negative (unknown) variance adds 0 through the max.
          if (DUMMY(x, d, dd)) continue;
          s += x;
          v += std::max(vin[i1 + i2 * n1], 0.0f);
          ++n;
        }
      // A block of only dummies becomes the dummy with variance -1. Averaging gives mean s / n and
      // variance v / n²; summing keeps s and v as they are.
      if (n == 0) {
        out.push_back(d);
        vout.push_back(-1.0f);
      } else if (ave) {
        out.push_back(static_cast<float>(s / n));
        vout.push_back(static_cast<float>(v / (static_cast<double>(n) * n)));
      } else {
        out.push_back(static_cast<float>(s));
        vout.push_back(static_cast<float>(v));
      }
    }
}

// Cases include bins wider or taller than the image (3 x 2 by 4 x 1 gives no columns), a 1 x 1
// image by 2 x 2, and bins 0 and -2, which act as 1.
TEST_F(ConditionTest, RebinMatchesReference) {
  const struct {
    long n1, n2, b1, b2;
  } cases[] = {{5, 3, 2, 2}, {4, 4, 2, 2}, {7, 5, 3, 2}, {6, 6, 1, 3},  {6, 6, 3, 1}, {5, 5, 5, 5},
               {3, 2, 4, 1}, {3, 2, 1, 4}, {1, 1, 2, 2}, {4, 3, 0, -2}, {9, 4, 2, 1}};
  for (const float dummy : {-1.0f, 0.0f}) {
    for (const auto &c : cases) {
      std::vector<float> image(c.n1 * c.n2), variance(image.size());
      for (std::size_t i = 0; i < image.size(); ++i) {
        // Every pixel with i % 4 == 1 is the dummy, and every pixel with i % 5 == 0 has variance
        // -1.
        image[i] = static_cast<float>((i * 7) % 11) * 0.5f + 0.25f;
        variance[i] = i % 5 == 0 ? -1.0f : static_cast<float>(i % 3) + 0.5f;
        if (i % 4 == 1) image[i] = dummy;
      }
      for (int ave : {1, 0}) {
        for (bool in_place : {true, false}) {
          SCOPED_TRACE(testing::Message()
                       << c.n1 << "x" << c.n2 << " by " << c.b1 << "x" << c.b2 << " ave " << ave
                       << " in place " << in_place << " dummy " << dummy);
          std::vector<float> want, want_var;
          rebin_reference(image, variance, c.n1, c.n2, dummy, 0.1f, c.b1, c.b2, ave, want,
                          want_var);
          // In place with no binning, the arrays are left untouched. Into another array, the same
          // call still rewrites dummies to variance -1 and negative variances to 0, as the
          // reference does.
          if (in_place && c.b1 <= 1 && c.b2 <= 1) {
            // no binning in place leaves everything as it is
            want = image;
            want_var = variance;
          }
          std::vector<float> data = image, var = variance;
          // The output arrays are filled with 77, so writes past the binned size can be detected.
          std::vector<float> out(image.size(), 77.0f), vout(image.size(), 77.0f);
          float *pout = in_place ? data.data() : out.data();
          float *pvout = in_place ? var.data() : vout.data();
          long n1 = c.n1, n2 = c.n2;
          // n1 and n2 are passed by pointer and come back as the binned sizes.
          rebin_data_2d(data.data(), pout, var.data(), pvout, &n1, &n2, dummy, 0.1f, c.b1, c.b2,
                        ave);
          ASSERT_EQ(n1 * n2, static_cast<long>(want.size()));
          EXPECT_EQ(n1, c.n1 / std::max(c.b1, 1L));
          for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_FLOAT_EQ(pout[i], want[i]) << i;
            EXPECT_FLOAT_EQ(pvout[i], want_var[i]) << i;
          }
          if (!in_place) {
            // nothing written beyond the binned image, input untouched
            EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(want.size()), out.end(),
                                    [](float v) { return v == 77.0f; }));
            EXPECT_TRUE(same_bits(data, image));
          }
          // the data alone bin the same way
          data = image;
          n1 = c.n1, n2 = c.n2;
          // rebin_float_2d, on the data alone, must give the same values as rebin_data_2d.
          rebin_float_2d(data.data(), data.data(), &n1, &n2, dummy, 0.1f, c.b1, c.b2, ave);
          for (std::size_t i = 0; i < want.size(); ++i)
            EXPECT_FLOAT_EQ(data[i], want[i]) << i;
        }
      }
    }
  }
}

// 2 x 2 blocks without variances keep the bits of sums in double in block
// order: signed zeros, NaN (skipped while dummies are in use), sums beyond
// the float range, rows longer than the pieces the rows are taken in, with
// and without dummies, in place and into another array.
TEST_F(ConditionTest, TwoByTwoBlocksKeepTheBits) {
  // n1 = 1203 is odd, so the last column is dropped; n2 = 5, so the last row is dropped. The
  // specials give an all -0.0 block, NaN, FLT_MAX pairs whose sums leave the float range, an
  // all-dummy block, a subnormal, and large values of opposite sign in neighbouring blocks.
  const float nan_f = std::numeric_limits<float>::quiet_NaN();
  const long n1 = 1203, n2 = 5;
  std::vector<float> image(static_cast<std::size_t>(n1 * n2));
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<float>((i * 37) % 101) * 0.37f - 11.0f;
  const std::pair<long, float> specials[] = {
      {0, -0.0f},           {1, -0.0f},         {n1, -0.0f},         {n1 + 1, -0.0f},
      {2, nan_f},           {4, FLT_MAX},       {5, FLT_MAX},        {6, -FLT_MAX},
      {7, -FLT_MAX},        {n1 + 6, -FLT_MAX}, {8, 3e38f},          {9, 1e38f},
      {1100, -1.0f},        {1101, -1.0f},      {n1 + 1100, -1.0f},  {n1 + 1101, -1.0f},
      {2 * n1 + 3, 1e-45f}, {1050, 1e30f},      {n1 + 1051, -1e30f}, {12, 0.0f}};
  for (const auto &[i, v] : specials)
    image[static_cast<std::size_t>(i)] = v;
  for (const float dummy : {-1.0f, 0.0f})
    for (int ave : {0, 1})
      for (bool in_place : {true, false}) {
        SCOPED_TRACE(testing::Message()
                     << "dummy " << dummy << " ave " << ave << " in place " << in_place);
        std::vector<float> want;
        for (long o2 = 0; o2 < n2 / 2; ++o2)
          for (long o1 = 0; o1 < n1 / 2; ++o1) {
            double sum = 0.0;
            long n = 0;
            for (long j2 = 0; j2 < 2; ++j2)
              for (long j1 = 0; j1 < 2; ++j1) {
                const float v = image[static_cast<std::size_t>((2 * o2 + j2) * n1 + 2 * o1 + j1)];
                // Pixels that NODUMMY rejects are left out of both sum and count. With dummy -1
                // this also drops the NaN.
                if (!NODUMMY(v, dummy, 0.1f)) continue;
                sum += v;
                ++n;
              }
            // The block sum is formed in double in row order and rounded once through
            // double2float, so the last bits are fixed.
            want.push_back(n == 0 ? dummy : double2float(ave ? sum / static_cast<double>(n) : sum));
          }
        std::vector<float> data = image, out(image.size(), 77.0f);
        float *pout = in_place ? data.data() : out.data();
        long d1 = n1, d2 = n2;
        rebin_float_2d(data.data(), pout, &d1, &d2, dummy, 0.1f, 2, 2, ave);
        ASSERT_EQ(d1 * d2, static_cast<long>(want.size()));
        // The comparison is bitwise, so a different order of summation or an earlier rounding to
        // float shows up.
        EXPECT_TRUE(same_bits(std::vector<float>(pout, pout + want.size()), want));
      }
}

// Sums case: 1 + 3 + 4 = 8, and the variances of those pixels 1 + 1 + 2 = 4; the dummy's own
// variance is left out.
TEST_F(ConditionTest, RebinBlocks) {
  const float D = -1.0f;
  const struct {
    const char *what;
    std::vector<float> data, var;
    int ave;
    float value, variance;
  } cases[] = {
      {"two dummies: mean of the others, variance sum / 4",
       {1.0f, D, 3.0f, D},
       {0.5f, 7.0f, 1.5f, 7.0f},
       1,
       2.0f,
       0.5f},
      {"only dummies", {D, D, D, D}, {1.0f, 1.0f, 1.0f, 1.0f}, 1, D, -1.0f},
      {"an unknown variance counts as 0",
       {1.0f, 2.0f, 3.0f, 4.0f},
       {-1.0f, 1.0f, 1.0f, 1.0f},
       1,
       2.5f,
       3.0f / 16.0f},
      {"sums", {1.0f, D, 3.0f, 4.0f}, {1.0f, 1.0f, 1.0f, 2.0f}, 0, 8.0f, 4.0f},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> data = c.data, var = c.var;
    long n1 = 2, n2 = 2;
    rebin_data_2d(data.data(), data.data(), var.data(), var.data(), &n1, &n2, D, 0.1f, 2, 2, c.ave);
    EXPECT_EQ(n1, 1);
    EXPECT_EQ(n2, 1);
    EXPECT_FLOAT_EQ(data[0], c.value);
    EXPECT_FLOAT_EQ(var[0], c.variance);
  }
}

// 5 x 3 by 2 x 2 gives 2 x 1. Offset and Center are divided by 2 (3 → 1.5, 4 → 2) and Center[2]
// keeps flag -1. PixSiz and BinSiz double, and both BinSiz flags become 1 even where BinSiz[2] had
// flag 0. A simulated run changes the header in the same way but leaves the arrays alone.
TEST_F(ConditionTest, BinningUpdatesHeader) {
  // 5 x 3 by 2 x 2: the last column and row are dropped
  std::vector<float> data(15), var(15, 1.0f);
  for (long i2 = 0; i2 < 3; ++i2)
    for (long i1 = 0; i1 < 5; ++i1)
      data[i1 + 5 * i2] = static_cast<float>(i1 + 10 * i2);
  for (int simulate : {0, 1}) {
    SCOPED_TRACE(simulate ? "simulated" : "with data");
    std::vector<float> d = data, v = var;
    ImgHeadBlk b = make_block(5, 3, d, &v, -1.0f, 0.1f);
    b.Offset[1] = {3.0f, 1};
    b.Offset[2] = {-2.0f, 1};
    b.Center[1] = {4.0f, 1};
    b.Center[2] = {2.0f, -1};
    b.PixSiz[1] = {1e-4f, 1};
    b.PixSiz[2] = {2e-4f, 1};
    b.BinSiz[2] = {3.0f, 0};
    Settings s;
    s.bin1 = {2, -1};
    s.bin2 = {2, -1};
    EXPECT_EQ(condition(b, s, simulate), Success);
    EXPECT_EQ(b.Dim[1], 2);
    EXPECT_EQ(b.Dim[2], 1);
    EXPECT_FLOAT_EQ(b.Offset[1].V, 1.5f);
    EXPECT_FLOAT_EQ(b.Offset[2].V, -1.0f);
    EXPECT_FLOAT_EQ(b.Center[1].V, 2.0f);
    EXPECT_FLOAT_EQ(b.Center[2].V, 1.0f);
    EXPECT_EQ(b.Center[2].I, -1);
    EXPECT_FLOAT_EQ(b.PixSiz[1].V, 2e-4f);
    EXPECT_FLOAT_EQ(b.PixSiz[2].V, 4e-4f);
    EXPECT_FLOAT_EQ(b.BinSiz[1].V, 2.0f);
    EXPECT_FLOAT_EQ(b.BinSiz[2].V, 6.0f);
    EXPECT_EQ(b.BinSiz[1].I, 1);
    EXPECT_EQ(b.BinSiz[2].I, 1);
    if (simulate) {
      EXPECT_TRUE(same_bits(d, data));
      EXPECT_TRUE(same_bits(v, var));
    } else {
      EXPECT_EQ(d[0], 5.5f); // (0 + 1 + 10 + 11) / 4
      EXPECT_EQ(d[1], 7.5f); // (2 + 3 + 12 + 13) / 4
      // Four unit variances, averaged: 4 / 16 = 0.25.
      EXPECT_EQ(v[0], 0.25f);
      EXPECT_EQ(b.ImgByteLen, 2 * sizeof(float));
    }
  }
}

// With ave flag 1 and value 0, blocks are summed: 1 + 2 + 3 = 6 and 4 + 5 + 6 = 15, and the result
// is 1 x 2.
TEST_F(ConditionTest, BinningSumsWithoutAveraging) {
  std::vector<float> data = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
  ImgHeadBlk b = make_block(3, 2, data, nullptr, -1.0f, 0.1f);
  Settings s;
  s.bin1 = {3, 1};
  s.ave = {0, 1};
  EXPECT_EQ(condition(b, s), Success);
  EXPECT_EQ(b.Dim[1], 1);
  EXPECT_EQ(b.Dim[2], 2);
  EXPECT_EQ(data[0], 6.0f);
  EXPECT_EQ(data[1], 15.0f);
}

// -------------------------------------------------------------- programs

TEST_F(ConditionTest, ValueProgramTable) {
  // For _i1val*2+1 at x = 1 with variance 4: y(1) = 3, y(1 + 2) = 7, so the variance becomes (3 -
  // 7)² = 16. With dummy 0, the pixel 0 is computed too: y = 1, y(3) = 7, variance 36. In the sqrt
  // case, x = 5 fails and keeps 5 and 4. x = 1 gives 0, but the run at 1 + 2 fails and the
  // variance stays 4. x = 0 gives 1, and its variance 0 stays 0.
  const struct {
    const char *expression;
    float dummy;
    std::vector<float> x, var, want_x, want_var;
  } cases[] = {
      // linear: variance (y(x) - y(x + s))^2, dummies kept with variance -1,
      // variances <= 0 kept while dummies are in use
      {"_i1val*2+1",
       -1.0f,
       {1.0f, -1.0f, 2.0f, 3.0f},
       {4.0f, 9.0f, 0.0f, -1.0f},
       {3.0f, -1.0f, 5.0f, 7.0f},
       {16.0f, -1.0f, 0.0f, -1.0f}},
      // without dummies every pixel counts and variances <= 0 become 0
      {"_i1val*2+1",
       0.0f,
       {1.0f, 0.0f, 2.0f, 3.0f},
       {4.0f, 9.0f, 0.0f, -1.0f},
       {3.0f, 1.0f, 5.0f, 7.0f},
       {16.0f, 36.0f, 0.0f, 0.0f}},
      {"_i1val*_i1val", -1.0f, {3.0f}, {1.0f}, {9.0f}, {49.0f}},
      // a program that ignores its variable makes every variance 0
      {"5",
       -1.0f,
       {1.0f, -1.0f, 2.0f},
       {4.0f, 9.0f, -1.0f},
       {5.0f, -1.0f, 5.0f},
       {0.0f, -1.0f, 0.0f}},
      // a failing run leaves the pixel and its variance as they were; a
      // failing second run leaves the variance
      {"sqrt(1-_i1val)",
       -100.0f,
       {5.0f, 1.0f, 0.0f},
       {4.0f, 4.0f, 0.0f},
       {5.0f, 0.0f, 1.0f},
       {4.0f, 4.0f, 0.0f}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.expression << " dummy " << c.dummy);
    NumProg *p = value_program(c.expression);
    std::vector<float> x = c.x, var = c.var;
    const long n = static_cast<long>(x.size());
    int status = -99;
    // Run once as n x 1 and once as 1 x n: the programs work pixel by pixel, so the shape does not
    // matter.
    prog_data_2d(x.data(), var.data(), n, 1, c.dummy, 0.1f, p, &status);
    EXPECT_EQ(status, Success);
    EXPECT_EQ(x, c.want_x);
    EXPECT_EQ(var, c.want_var);
    // the values alone
    x = c.x;
    prog_data_2d(x.data(), nullptr, 1, n, c.dummy, 0.1f, p, &status);
    EXPECT_EQ(status, Success);
    EXPECT_EQ(x, c.want_x);
  }
}

// The program receives the value and the variance, with an unknown variance as 0, and its result
// replaces the variance; the data stay bit for bit the same. Example: x = 2, variance -1 gives 0·2
// + 2 = 2. For sqrt(_i1err-1), variance 0 fails and stays 0, while variance 5 gives 2.
TEST_F(ConditionTest, VarianceProgramTable) {
  const struct {
    const char *expression;
    float dummy;
    std::vector<float> x, var, want_var;
  } cases[] = {
      // an unknown variance enters as 0; dummies get variance -1
      {"_i1err*2+_i1val", -1.0f, {1.0f, -1.0f, 2.0f}, {3.0f, 5.0f, -1.0f}, {7.0f, -1.0f, 2.0f}},
      {"_i1err*2+_i1val", 0.0f, {0.0f, 1.0f}, {3.0f, -1.0f}, {6.0f, 1.0f}},
      // a failing run leaves the variance
      {"sqrt(_i1err-1)", -1.0f, {1.0f, 1.0f}, {0.0f, 5.0f}, {0.0f, 2.0f}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.expression << " dummy " << c.dummy);
    NumProg *p = variance_program(c.expression);
    std::vector<float> x = c.x, var = c.var;
    int status = -99;
    prog_vardat_2d(x.data(), var.data(), static_cast<long>(x.size()), 1, c.dummy, 0.1f, p, &status);
    EXPECT_EQ(status, Success);
    EXPECT_TRUE(same_bits(x, c.x));
    EXPECT_EQ(var, c.want_var);
  }
}

// Images larger than the blocks the programs run in: every pixel as a
// run of its own would give it, across block boundaries, with dummies,
// failing runs, results beyond the float range, and a program that jumps.
TEST_F(ConditionTest, ProgramsOnLargeImagesMatchSingleRuns) {
  // Values (i % 23 - 6) · 0.5 run from -3 to 8. They include the dummy -1, the value 2 that makes
  // 1/(_i1val-2) divide by zero, non-positive values for log, and values whose product with 1e38
  // leaves the float range.
  constexpr long n1 = 53, n2 = 47; // 2491 pixels
  constexpr float dummy = -1.0f;
  std::vector<float> image(n1 * n2), variance(image.size());
  for (std::size_t i = 0; i < image.size(); ++i) {
    image[i] = static_cast<float>(static_cast<long>(i % 23) - 6) * 0.5f;
    variance[i] = i % 7 == 0 ? -1.0f : static_cast<float>(i % 5) * 0.75f;
  }
  for (const char *expression :
       {"1/(_i1val-2)*3+_i1val", "log(_i1val)*2", "_i1val*1e38", "_i1val>0?sqrt(_i1val):7"}) {
    SCOPED_TRACE(expression);
    NumProg *p = value_program(expression);
    // the pixels one by one
    std::vector<float> want = image, want_var = variance;
    int err = NumSuccess;
    for (std::size_t i = 0; i < want.size(); ++i) {
      const float x = want[i];
      if (DUMMY(x, dummy, 0.1f)) {
        want_var[i] = VarDummy;
        continue;
      }
      const double y = num_runprog(p, &err, static_cast<double>(x));
      if (err != NumSuccess) continue;
      want[i] = static_cast<float>(y);
      if (want_var[i] > 0.0f) {
        const double y1 = num_runprog(
            p, &err, static_cast<double>(x) + std::sqrt(static_cast<double>(want_var[i])));
        if (err == NumSuccess) want_var[i] = static_cast<float>((y - y1) * (y - y1));
      }
    }
    std::vector<float> data = image, var = variance;
    int status = -99;
    prog_data_2d(data.data(), var.data(), n1, n2, dummy, 0.1f, p, &status);
    EXPECT_EQ(status, Success);
    EXPECT_TRUE(same_bits(data, want));
    EXPECT_TRUE(same_bits(var, want_var));
    data = image;
    // Without a variance array the values must match the same reference.
    prog_data_2d(data.data(), nullptr, n1, n2, dummy, 0.1f, p, &status);
    EXPECT_TRUE(same_bits(data, want));
  }

  // Variance reference: a dummy gets VarDummy, an unknown variance enters as 0, and a failing run
  // keeps the old variance.
  NumProg *e = variance_program("_i1err/(_i1val-2)+_i1err");
  std::vector<float> want_var = variance;
  int err = NumSuccess;
  for (std::size_t i = 0; i < want_var.size(); ++i) {
    if (DUMMY(image[i], dummy, 0.1f)) {
      want_var[i] = VarDummy;
      continue;
    }
    const double r = num_runprog(e, &err, static_cast<double>(image[i]),
                                 static_cast<double>(std::max(want_var[i], 0.0f)));
    if (err == NumSuccess) want_var[i] = static_cast<float>(r);
  }
  std::vector<float> data = image, var = variance;
  int status = -99;
  prog_vardat_2d(data.data(), var.data(), n1, n2, dummy, 0.1f, e, &status);
  EXPECT_EQ(status, Success);
  EXPECT_TRUE(same_bits(data, image));
  EXPECT_TRUE(same_bits(var, want_var));
}

// A null program is a no-op that reports Success, for both the value and the variance program.
TEST_F(ConditionTest, ProgramsWithoutProgramDoNothing) {
  std::vector<float> x = {1.0f, 2.0f}, var = {-1.0f, 3.0f};
  int status = -99;
  prog_data_2d(x.data(), var.data(), 2, 1, 0.0f, 0.0f, nullptr, &status);
  EXPECT_EQ(status, Success);
  prog_vardat_2d(x.data(), var.data(), 2, 1, 0.0f, 0.0f, nullptr, &status);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(x, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(var, (std::vector<float>{-1.0f, 3.0f}));
}

// ----------------------------------------------------- factor and constant

TEST_F(ConditionTest, FactorOneConstantZeroKeepsBits) {
  // Factor 1 and constant 0 with flags set must skip the arithmetic: x·1 + 0 would turn -0.0 into
  // +0.0. Data and variances, including NaN and the subnormal, keep their bits with either dummy.
  const std::vector<float> image = {-0.0f, NaN, 1e-42f, -1.0f, 3.5f, -FLT_MAX};
  for (const float dummy : {-1.0f, 0.0f}) {
    std::vector<float> data = image, var = {-0.0f, 1.0f, -1.0f, 2.0f, NaN, 0.0f};
    const std::vector<float> var_before = var;
    ImgHeadBlk b = make_block(3, 2, data, &var, dummy, 0.1f);
    Settings s;
    s.factor = {1.0f, -1};
    s.constant = {0.0f, -1};
    EXPECT_EQ(condition(b, s), Success);
    EXPECT_TRUE(same_bits(data, image));
    EXPECT_TRUE(same_bits(var, var_before));
  }
}

// Data {-1, 0, 3} and variances {0.25, 0.5, -1}. With factor 2 and constant 1, the dummy -1 keeps
// its value, but its variance 0.25 still becomes 1. With dummy 0, -1 is computed and happens to
// give 2·(-1) + 1 = -1. A flag of 0 turns off the factor or the constant alone.
TEST_F(ConditionTest, FactorAndConstant) {
  // variances: factor squared, no constant, unknown ones kept
  const struct {
    const char *what;
    float dummy;
    IO_float factor, constant;
    std::vector<float> want, want_var;
  } cases[] = {
      {"dummies kept", -1.0f, {2.0f, -1}, {1.0f, -1}, {-1.0f, 1.0f, 7.0f}, {1.0f, 2.0f, -1.0f}},
      {"no dummies: every pixel",
       0.0f,
       {2.0f, -1},
       {1.0f, -1},
       {-1.0f, 1.0f, 7.0f},
       {1.0f, 2.0f, -1.0f}},
      {"constant alone", 0.0f, {5.0f, 0}, {-1.0f, 1}, {-2.0f, -1.0f, 2.0f}, {0.25f, 0.5f, -1.0f}},
      {"factor alone", -1.0f, {-3.0f, 1}, {9.0f, 0}, {-1.0f, 0.0f, -9.0f}, {2.25f, 4.5f, -1.0f}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> data = {-1.0f, 0.0f, 3.0f}, var = {0.25f, 0.5f, -1.0f};
    ImgHeadBlk b = make_block(3, 1, data, &var, c.dummy, 0.1f);
    Settings s;
    s.factor = c.factor;
    s.constant = c.constant;
    EXPECT_EQ(condition(b, s), Success);
    EXPECT_EQ(data, c.want);
    EXPECT_EQ(var, c.want_var);
  }
}

// ------------------------------------------------------------ dummy stamp

// The pixels that mark_float_2d changes on an image of only dummies.
std::vector<char> stamp_of(long n1, long n2) {
  // An all-dummy image: each pixel the stamp changes must become exactly -1 + 0.05, which still
  // counts as a dummy within tolerance 0.1.
  std::vector<float> data(n1 * n2, -1.0f);
  mark_float_2d(data.data(), n1, n2, -1.0f, 0.1f);
  std::vector<char> changed(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    changed[i] = data[i] != -1.0f;
    if (changed[i]) {
      EXPECT_EQ(data[i], -1.0f + 0.05f);
      EXPECT_TRUE(DUMMY(data[i], -1.0f, 0.1f));
    }
  }
  return changed;
}

TEST_F(ConditionTest, MarkStampsOnlyDummies) {
  // on a large image only the first 8 columns of the first 80 rows change
  const long n1 = 12, n2 = 90;
  const std::vector<char> full = stamp_of(n1, n2);
  long marked = 0;
  for (long i2 = 0; i2 < n2; ++i2)
    for (long i1 = 0; i1 < n1; ++i1)
      if (full[i1 + i2 * n1]) {
        ++marked;
        EXPECT_LT(i1, 8);
        EXPECT_LT(i2, 80);
      }
  EXPECT_GT(marked, 0);

  // a smaller image takes the last rows of the stamp and its first columns
  const long m1 = 5, m2 = 30;
  // A 5 x 30 image matches the first 5 columns of rows 50 to 79 of the full stamp; part row 0 is
  // full row 80 - 30 = 50.
  const std::vector<char> part = stamp_of(m1, m2);
  for (long i2 = 0; i2 < m2; ++i2)
    for (long i1 = 0; i1 < m1; ++i1)
      EXPECT_EQ(part[i1 + i2 * m1], full[i1 + (i2 + 80 - m2) * n1]) << i1 << "," << i2;

  // valid pixels stay, whether or not dummies are in use
  std::vector<float> data(n1 * n2);
  // Every third pixel is the dummy; only the other pixels are checked for being unchanged.
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = i % 3 ? static_cast<float>(i) : -1.0f;
  std::vector<float> before = data;
  mark_float_2d(data.data(), n1, n2, -1.0f, 0.1f);
  for (std::size_t i = 0; i < data.size(); ++i)
    if (i % 3) {
      EXPECT_EQ(data[i], before[i]);
    }
  // In an image without dummies, or with dummy 0, which is undefined, nothing changes, not even
  // the pixel that equals 0.
  for (const float dummy : {-1.0f, 0.0f}) {
    std::vector<float> plain(n1 * n2, 2.0f);
    plain[7] = 0.0f;
    before = plain;
    mark_float_2d(plain.data(), n1, n2, dummy, 0.1f);
    EXPECT_TRUE(same_bits(plain, before));
  }
}

// ----------------------------------------------------------- condition_2d

TEST_F(ConditionTest, StepsRunInOrder) {
  // clip before binning, binning before the program, the program before
  // factor and constant
  std::vector<float> data = {1.0f, 3.0f, -5.0f, 4.0f, 3.0f, 1.0f, 2.0f, 6.0f};
  // Clip turns -5 into the dummy. The 2 x 2 bins give (1 + 3 + 3 + 1) / 4 = 2 and (4 + 2 + 6) / 3
  // = 4. The squares are 4 and 16, and 2x + 1 gives 9 and 33.
  std::vector<float> var(8, 1.0f);
  ImgHeadBlk b = make_block(4, 2, data, &var, -1.0f, 0.1f);
  Settings s;
  s.min = {0.0f, -1};
  s.bin1 = {2, -1};
  s.bin2 = {2, -1};
  s.val = {value_program("_i1val*_i1val"), -1};
  s.factor = {2.0f, -1};
  s.constant = {1.0f, -1};
  EXPECT_EQ(condition(b, s), Success);
  ASSERT_EQ(b.Dim[1], 2);
  ASSERT_EQ(b.Dim[2], 1);
  EXPECT_FLOAT_EQ(data[0], 9.0f);  // mean 2, squared 4, 2*4+1
  EXPECT_FLOAT_EQ(data[1], 33.0f); // -5 clipped, mean 4, squared 16, 2*16+1
  // binned variances 4/16 and 3/9, through the square, times factor^2
  const auto through = [](double x, double v) {
    const double d = x * x - (x + std::sqrt(v)) * (x + std::sqrt(v));
    return 4.0 * d * d;
  };
  EXPECT_NEAR(var[0], through(2.0, 0.25), 1e-4);
  // 1/3 is rounded to float first, as the stored binned variance is.
  EXPECT_NEAR(var[1], through(4.0, static_cast<double>(1.0f / 3.0f)), 1e-4);

  // clip before gnaw, gnaw before binning
  std::vector<float> row = {1.0f, 2.0f, -3.0f, 4.0f, 5.0f};
  // Clip turns -3 at index 2 into the dummy, and gnaw radius 1 spreads it to indices 1 and 3. The
  // bins (1, dummy) and (dummy, dummy) give 1 and -1, and the fifth pixel is dropped. Had gnaw run
  // before clip, there would be no dummy to spread, and row[0] would be 1.5.
  ImgHeadBlk r = make_block(5, 1, row, nullptr, -1.0f, 0.1f);
  Settings g;
  g.min = {0.0f, -1};
  g.gnaw1 = {1, -1};
  g.bin1 = {2, -1};
  EXPECT_EQ(condition(r, g), Success);
  ASSERT_EQ(r.Dim[1], 2);
  EXPECT_EQ(row[0], 1.0f);
  EXPECT_EQ(row[1], -1.0f);

  // the variance program after the value program, factor^2 last
  std::vector<float> x = {2.0f}, v = {1.0f};
  // The value program gives 3. The one-step variance is (3 - 4)² = 1. The variance program sees
  // the new value: 1 + 3 = 4. The factor 3 then gives x = 9 and variance 4·9 = 36.
  ImgHeadBlk p = make_block(1, 1, x, &v, -1.0f, 0.1f);
  Settings e;
  e.val = {value_program("_i1val+1"), -1};
  e.err = {variance_program("_i1err+_i1val"), -1};
  e.factor = {3.0f, -1};
  EXPECT_EQ(condition(p, e), Success);
  EXPECT_EQ(x[0], 9.0f);
  EXPECT_EQ(v[0], 36.0f); // (1 + 3) * 9
}

// Every step is set, but simulation leaves data and variances bit for bit the same. Only the
// header changes: 4 x 4 by 2 x 1 becomes 2 x 4, with BinSiz 2 and 1.
TEST_F(ConditionTest, SimulateChangesOnlyTheHeader) {
  std::vector<float> data(16), var(16, 1.0f);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = i % 5 ? static_cast<float>(i) - 4.0f : -1.0f;
  const std::vector<float> data_before = data, var_before = var;
  ImgHeadBlk b = make_block(4, 4, data, &var, -1.0f, 0.1f);
  Settings s;
  s.min = {0.0f, -1};
  s.max = {5.0f, -1};
  s.gnaw1 = {1, -1};
  s.gnaw2 = {1, -1};
  s.bin1 = {2, -1};
  s.val = {value_program("_i1val*2"), -1};
  s.err = {variance_program("_i1err*2"), -1};
  s.factor = {3.0f, -1};
  s.constant = {1.0f, -1};
  EXPECT_EQ(condition(b, s, 1), Success);
  EXPECT_TRUE(same_bits(data, data_before));
  EXPECT_TRUE(same_bits(var, var_before));
  EXPECT_EQ(b.Dim[1], 2);
  EXPECT_EQ(b.Dim[2], 4);
  EXPECT_EQ(b.BinSiz[1].V, 2.0f);
  EXPECT_EQ(b.BinSiz[2].V, 1.0f);
}

// Debug level 2 prints one line for each step that runs. The maximum is unset, yet a single clip
// line still appears. With a variance array, binning is rebin_data_2d, followed by prog_vardat_2d
// and a second transform line for the variance array.
TEST_F(ConditionTest, DebugLinesNameEachStep) {
  std::vector<float> data(16, 2.0f), var(16, 1.0f);
  ImgHeadBlk b = make_block(4, 4, data, &var, -1.0f, 0.1f);
  Settings s;
  s.min = {0.0f, -1};
  s.gnaw1 = {1, -1};
  s.bin1 = {2, -1};
  s.val = {value_program("_i1val*2"), -1};
  s.err = {variance_program("_i1err*2"), -1};
  s.constant = {1.0f, -1};
  // The expected 0 here is Success.
  std::string out = test_support::capture_stdout([&] { EXPECT_EQ(condition(b, s, 0, 2), 0); });
  EXPECT_EQ(out, " condition_2d (blkno = 1)\n"
                 " --- clip_data_2d\n"
                 " --- gnaw_data_2d\n"
                 " --- rebin_data_2d\n"
                 " --- prog_data_2d\n"
                 " --- prog_vardat_2d\n"
                 " --- transform_float_2d\n"
                 " --- transform_float_2d variance array\n");

  // Without a variance array, binning is rebin_float_2d and the two variance-only lines are gone.
  // Debug 0 prints nothing.
  ImgHeadBlk c = make_block(4, 4, data, nullptr, -1.0f, 0.1f);
  out = test_support::capture_stdout([&] { EXPECT_EQ(condition(c, s, 0, 2), 0); });
  EXPECT_EQ(out, " condition_2d (blkno = 1)\n"
                 " --- clip_data_2d\n"
                 " --- gnaw_data_2d\n"
                 " --- rebin_float_2d\n"
                 " --- prog_data_2d\n"
                 " --- transform_float_2d\n");
  ImgHeadBlk d = make_block(4, 4, data, &var, -1.0f, 0.1f);
  out = test_support::capture_stdout([&] { EXPECT_EQ(condition(d, s, 0, 0), 0); });
  EXPECT_EQ(out, "");
}

// ------------------------------------------------------------ orientation

TEST_F(ConditionTest, OrientationMovesDataAndHeaderTogether) {
  // a 5 x 3 image with one marked pixel whose centre is the header's centre
  const long n1 = 5, n2 = 3, m1 = 3, m2 = 1;
  // A 5 x 3 image holds 0 to 14, and 100 marks pixel (3, 1).
  std::vector<float> image(n1 * n2);
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<float>(i);
  image[m1 + m2 * n1] = 100.0f;
  for (long r = -8; r <= 8; ++r) {
    if (r == 0) continue;
    SCOPED_TRACE(testing::Message() << "relative orientation " << r);
    // A negative relative orientation is mapped to a positive one through raster_inversion.
    // Orientations above 4 exchange the axes, so the two sizes swap.
    const long positive = r < 0 ? raster_inversion(-r) : r;
    const bool exchanged = positive > 4;

    // the data as the raster module normalises them
    std::vector<float> want(image.size());
    const long dim[3] = {2, exchanged ? n2 : n1, exchanged ? n1 : n2};
    int err = 0;
    // raster_normalization gives the expected data. orientation_float_2d must match it bit for bit
    // into another array and in place, and -r must bring the image back.
    ASSERT_EQ(raster_normalization(want.data(), image.data(), dim, positive, 4, &err), 0);
    std::vector<float> out(image.size(), -7.0f);
    int status = -99;
    orientation_float_2d(image.data(), out.data(), n1, n2, r, &status);
    EXPECT_EQ(status, Success);
    EXPECT_TRUE(same_bits(out, want));
    // in place and back again
    std::vector<float> data = image;
    orientation_float_2d(data.data(), data.data(), n1, n2, r, &status);
    EXPECT_TRUE(same_bits(data, want));
    orientation_float_2d(data.data(), data.data(), dim[1], dim[2], -r, &status);
    EXPECT_EQ(status, Success);
    EXPECT_TRUE(same_bits(data, image));

    // the header follows: the new centre lies on the marked pixel
    std::vector<float> dummy_data;
    ImgHeadBlk b = make_block(n1, n2, dummy_data, nullptr, 0.0f, 0.0f);
    // Each centre lies in the middle of the marked pixel, index + 0.5 + offset: on axis 1, 3 + 0.5
    // + 0.5 = 4.
    b.Offset[1] = {0.5f, 1};
    b.Offset[2] = {-2.0f, -1};
    b.Center[1] = {m1 + 0.5f + 0.5f, 1};
    b.Center[2] = {m2 + 0.5f - 2.0f, -1};
    b.PixSiz[1] = {1e-4f, 1};
    b.PixSiz[2] = {3e-4f, 0};
    b.BinSiz[1] = {2.0f, 1};
    b.BinSiz[2] = {4.0f, -1};
    b.Orientation = {positive, 1};
    const ImgHeadBlk before = b;
    // Starting from Orientation positive, turning by r returns 1 and leaves Orientation 1. Turning
    // back by -r returns positive.
    EXPECT_EQ(orientation_header_2d(&b, r), 1);
    EXPECT_EQ(b.Orientation.V, 1);
    EXPECT_EQ(b.Dim[1], dim[1]);
    EXPECT_EQ(b.Dim[2], dim[2]);
    // Wherever 100 lands in the turned data, the new centre must sit in the middle of that pixel.
    const long at = std::find(out.begin(), out.end(), 100.0f) - out.begin();
    EXPECT_FLOAT_EQ(b.Center[1].V, static_cast<float>(at % dim[1]) + 0.5f + b.Offset[1].V);
    EXPECT_FLOAT_EQ(b.Center[2].V, static_cast<float>(at / dim[1]) + 0.5f + b.Offset[2].V);
    // When the axes are exchanged, every per-axis value and flag must come from the other axis.
    const int a1 = exchanged ? 2 : 1, a2 = exchanged ? 1 : 2;
    EXPECT_EQ(b.Offset[1].V, before.Offset[a1].V);
    EXPECT_EQ(b.Offset[2].I, before.Offset[a2].I);
    EXPECT_EQ(b.Center[1].I, before.Center[a1].I);
    EXPECT_EQ(b.PixSiz[1].V, before.PixSiz[a1].V);
    EXPECT_EQ(b.PixSiz[2].I, before.PixSiz[a2].I);
    EXPECT_EQ(b.BinSiz[1].V, before.BinSiz[a1].V);
    EXPECT_EQ(b.BinSiz[2].I, before.BinSiz[a2].I);

    // and back to where it was
    EXPECT_EQ(orientation_header_2d(&b, -r), positive);
    EXPECT_EQ(b.Dim[1], n1);
    EXPECT_FLOAT_EQ(b.Center[1].V, before.Center[1].V);
    EXPECT_FLOAT_EQ(b.Center[2].V, before.Center[2].V);
    EXPECT_EQ(b.PixSiz[2].V, before.PixSiz[2].V);
  }
}

// 0, ±9 and the long extremes are no orientations: the data call fails without writing, and the
// header call returns 0 and leaves the block as it was.
TEST_F(ConditionTest, OrientationRefusesNonOrientations) {
  std::vector<float> data(6, 1.0f), out(6, 2.0f);
  std::vector<float> none;
  for (long r : {0L, 9L, -9L, LONG_MIN, LONG_MAX}) {
    int status = -99;
    orientation_float_2d(data.data(), out.data(), 3, 2, r, &status);
    EXPECT_EQ(status, Failed) << r;
    EXPECT_EQ(out, std::vector<float>(6, 2.0f));
    ImgHeadBlk b = make_block(3, 2, none, nullptr, 0.0f, 0.0f);
    b.Center[1] = {1.0f, 1};
    EXPECT_EQ(orientation_header_2d(&b, r), 0);
    EXPECT_EQ(b.Orientation.V, 1);
    EXPECT_EQ(b.Center[1].V, 1.0f);
  }
}

// ------------------------------------------------------------ robustness

TEST_F(ConditionTest, BadSizesAndMissingArraysAreHarmless) {
  // Negative, zero and overflowing sizes (LONG_MAX·2, 2^40·2^40), with and without arrays, must
  // leave the one-element arrays untouched.
  std::vector<float> one = {-1.0f};
  std::vector<float> var1 = {1.0f};
  NumProg *val = value_program("_i1val+1");
  NumProg *err = variance_program("_i1err+1");
  const struct {
    long n1, n2;
  } sizes[] = {{-1, 1}, {1, -1}, {LONG_MAX, 2}, {LONG_MIN, LONG_MIN}, {0, 5}, {1L << 40, 1L << 40}};
  for (const auto &sz : sizes) {
    SCOPED_TRACE(testing::Message() << sz.n1 << " x " << sz.n2);
    for (float *p : {one.data(), static_cast<float *>(nullptr)}) {
      float *v = p ? var1.data() : nullptr;
      int status = -99;
      clip_data_2d(p, v, sz.n1, sz.n2, -1.0f, 0.1f, 0.0f, 1, 0.0f, 1);
      gnaw_data_2d(p, v, sz.n1, sz.n2, -1.0f, 0.1f, 1, 1, &status);
      EXPECT_EQ(status, Success);
      prog_data_2d(p, v, sz.n1, sz.n2, -1.0f, 0.1f, val, &status);
      prog_vardat_2d(p, v, sz.n1, sz.n2, -1.0f, 0.1f, err, &status);
      transform_float_2d(p, sz.n1, sz.n2, -1.0f, 0.1f, 2.0f, 1.0f);
      mark_float_2d(p, sz.n1, sz.n2, -1.0f, 0.1f);
      long n1 = sz.n1, n2 = sz.n2;
      rebin_data_2d(p, p, v, v, &n1, &n2, -1.0f, 0.1f, 2, 2, 1);
      rebin_float_2d(p, p, &n1, &n2, -1.0f, 0.1f, 2, 2, 1);
      orientation_float_2d(p, p, sz.n1, sz.n2, 5, &status);
    }
    EXPECT_EQ(one[0], -1.0f);
    EXPECT_EQ(var1[0], 1.0f);
  }
  // null size pointers, no block
  rebin_float_2d(one.data(), one.data(), nullptr, nullptr, -1.0f, 0.1f, 2, 2, 1);
  rebin_data_2d(one.data(), one.data(), var1.data(), var1.data(), nullptr, nullptr, -1.0f, 0.1f, 2,
                2, 1);
  int status = -99;
  Settings s;
  // A null block gives Failed and leaves condition_2d as the routine name in the error context.
  condition_2d(nullptr, s.min, s.max, s.gnaw1, s.gnaw2, s.bin1, s.bin2, s.val, s.err, s.factor,
               s.constant, s.ave, 0, 0, &status);
  EXPECT_EQ(status, Failed);
  EXPECT_EQ(VeskErrorBlock.RoutineName.value_or(""), "condition_2d");
  EXPECT_EQ(orientation_header_2d(nullptr, 1), 0);

  // a block without data: refused unless simulated or empty
  std::vector<float> none;
  // With a null Data pointer and bin 2, the real run fails and leaves Dim alone. A simulated run
  // succeeds and halves Dim[1]. A size of 0 succeeds even unsimulated. A negative size fails even
  // when simulated.
  ImgHeadBlk b = make_block(4, 4, none, nullptr, -1.0f, 0.1f);
  b.Data = nullptr;
  s.bin1 = {2, -1};
  EXPECT_EQ(condition(b, s), Failed);
  EXPECT_EQ(b.Dim[1], 4);
  EXPECT_EQ(condition(b, s, 1), Success);
  EXPECT_EQ(b.Dim[1], 2);
  b.Dim[1] = 0;
  EXPECT_EQ(condition(b, s), Success);
  b.Dim[1] = -3;
  EXPECT_EQ(condition(b, s, 1), Failed);

  // a huge gnaw radius grows a dummy over the whole image
  std::vector<float> data(12, 3.0f);
  data[5] = -1.0f;
  gnaw_data_2d(data.data(), nullptr, 4, 3, -1.0f, 0.1f, LONG_MAX, LONG_MAX, &status);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(data, std::vector<float>(12, -1.0f));
}

} // namespace
