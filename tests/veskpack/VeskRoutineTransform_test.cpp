// Tests of the whole-image transformations: rebinning, clipping, value
// transformation, gnawing, affine maps of arrays and of image blocks, and the
// intensity factor for cylindrically symmetric patterns.
#include "VeskError.h"
#include "VeskOption.h"
#include "VeskRoutine.h"

#include "capture.h"
#include "geometry/ipol.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using test_support::capture_stderr;
using test_support::capture_stdout;

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr double PiHalf = 1.57079632679489661923;

// An image as text, one character per pixel, rows from the first: '#' for a
// dummy, '.' for any other value.
std::string dummy_map(const std::vector<float> &data, long dim1, float dummy, float ddummy) {
  std::string s;
  for (std::size_t k = 0; k < data.size(); ++k) {
    if (k > 0 && k % static_cast<std::size_t>(dim1) == 0) s += '|';
    s += DUMMY(data[k], dummy, ddummy) ? '#' : '.';
  }
  return s;
}

// ------------------------------------------------------------ value arrays

TEST(RebinFloat2d, Table) {
  struct Row {
    const char *name;
    long dim1, dim2, bin1, bin2, ave;
    float dummy;
    std::vector<float> in;
    long odim1, odim2;
    std::vector<float> out;
  };
  const Row rows[] = {
      // the fifth column does not fill a block and is dropped
      {"incomplete block dropped", 5, 1, 2, 1, 0, 0, {1, 2, 3, 4, 5}, 2, 1, {3, 7}},
      {"2x2 sums", 4, 2, 2, 2, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}, 2, 1, {14, 22}},
      {"2x2 averages", 4, 2, 2, 2, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8}, 2, 1, {3.5, 5.5}},
      // dummies do not count, a block of dummies gives the dummy
      {"dummies skipped", 4, 1, 2, 1, 1, -1, {-1, 4, -1, -1}, 2, 1, {4, -1}},
      {"bins below 1 count as 1", 2, 2, 0, -3, 0, 0, {1, 2, 3, 4}, 2, 2, {1, 2, 3, 4}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    // in place
    std::vector<float> data = r.in;
    long d1 = r.dim1, d2 = r.dim2;
    RebinFloat2d(data.data(), data.data(), &d1, &d2, r.dummy, 0.1f, r.bin1, r.bin2, r.ave);
    EXPECT_EQ(d1, r.odim1);
    EXPECT_EQ(d2, r.odim2);
    EXPECT_EQ(std::vector<float>(data.begin(), data.begin() + d1 * d2), r.out);
    // into another array
    std::vector<float> out(r.in.size(), 99.0f);
    d1 = r.dim1;
    d2 = r.dim2;
    data = r.in;
    RebinFloat2d(data.data(), out.data(), &d1, &d2, r.dummy, 0.1f, r.bin1, r.bin2, r.ave);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + d1 * d2), r.out);
  }
}

TEST(RebinFloat2d, BadSizesAndNullArraysAreHarmless) {
  long d1 = LONG_MAX, d2 = 2;
  RebinFloat2d(nullptr, nullptr, &d1, &d2, 0, 0, 2, 2, 0);
  d1 = -4;
  RebinFloat2d(nullptr, nullptr, &d1, &d2, 0, 0, 2, 2, 0);
  EXPECT_EQ(d1, -4);
  RebinFloat2d(nullptr, nullptr, nullptr, nullptr, 0, 0, 2, 2, 0);
}

TEST(ClipFloat2d, Table) {
  struct Row {
    const char *name;
    float dummy, ddummy, minclip;
    int minI;
    float maxclip;
    int maxI;
    std::vector<float> in, out;
  };
  const Row rows[] = {
      // dummy 0: dummies are not in use, values take the limits
      {"raise to the lower limit", 0, 0, 1, 1, 0, 0, {-5, 0.5, 1, 3}, {1, 1, 1, 3}},
      {"lower to the upper limit", 0, 0, 0, 0, 2, 1, {-5, 2, 3}, {-5, 2, 2}},
      {"both limits", 0, 0, 1, 1, 2, 1, {0, 1.5, 9}, {1, 1.5, 2}},
      // dummies in use: clipped values become the dummy, dummies stay
      {"lower limit gives dummies", -1, 0.1f, 1, 1, 0, 0, {0.5, -1, 3, -7}, {-1, -1, 3, -1}},
      {"upper limit gives dummies", -1, 0.1f, 0, 0, 2, 1, {0.5, -1, 3}, {0.5, -1, -1}},
      {"unset limits do nothing", -1, 0.1f, 1, 0, 2, 0, {-5, 9}, {-5, 9}},
      // the upper limit applies to the result of the lower one
      {"crossed limits", 0, 0, 5, 1, 3, 1, {4, 6, 2}, {3, 3, 3}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<float> data = r.in;
    ClipFloat2d(data.data(), static_cast<long>(data.size()), 1, r.dummy, r.ddummy, r.minclip,
                r.minI, r.maxclip, r.maxI);
    EXPECT_EQ(data, r.out);
  }
  ClipFloat2d(nullptr, 3, 3, 0, 0, 1, 1, 2, 1);
}

TEST(TransformFloat2d, Table) {
  struct Row {
    const char *name;
    float dummy, factor, constant;
    std::vector<float> in, out;
  };
  const Row rows[] = {
      {"factor and constant", 0, 2, 1, {0, 1, -3}, {1, 3, -5}},
      {"dummies kept", -1, 2, 1, {-1, 1, -1.05f}, {-1, 3, -1.05f}},
      {"without dummies all change", 0, 3, 0, {0, 2}, {0, 6}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<float> data = r.in;
    TransformFloat2d(data.data(), static_cast<long>(data.size()), 1, r.dummy, 0.1f, r.factor,
                     r.constant);
    EXPECT_EQ(data, r.out);
  }
  // the identity leaves the data untouched, even a NaN
  std::vector<float> data = {NaN, 4};
  TransformFloat2d(data.data(), 2, 1, 0, 0, 1, 0);
  EXPECT_TRUE(std::isnan(data[0]));
  EXPECT_EQ(data[1], 4);
  TransformFloat2d(nullptr, 2, 1, 0, 0, 2, 1);
}

// ------------------------------------------------------------------ gnaw

TEST(GnawFloat2d, MarksTheEllipseAroundEachDummy) {
  struct Row {
    const char *name;
    long gnaw1, gnaw2;
    const char *map; // 7 x 5 pixels, dummy at (3, 2) before gnawing
  };
  const Row rows[] = {
      {"3 x 3 block", 1, 1, ".......|..###..|..###..|..###..|......."},
      // the corners (+-2, +-1) of the 5 x 3 block are left out
      {"5 x 3 without corners", 2, 1, ".......|..###..|.#####.|..###..|......."},
      {"axis 2 only", 0, 2, "...#...|...#...|...#...|...#...|...#..."},
      {"negative counts as 0", -3, 1, ".......|...#...|...#...|...#...|......."},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<float> data(35, 5.0f), var(35, 0.5f);
    data[3 + 2 * 7] = -1.0f;
    int status = 77;
    GnawFloat2d(data.data(), var.data(), 7, 5, -1.0f, 0.1f, r.gnaw1, r.gnaw2, &status);
    EXPECT_EQ(status, Success);
    EXPECT_EQ(dummy_map(data, 7, -1.0f, 0.1f), r.map);
    // the variances of the gnawed pixels become unknown
    for (std::size_t k = 0; k < data.size(); ++k)
      EXPECT_EQ(var[k], data[k] == -1.0f ? -1.0f : 0.5f) << k;
  }
}

TEST(GnawFloat2d, DoesNotPropagateAndNeedsDummies) {
  // two dummies at the ends of a row: one step of gnawing, not a cascade
  std::vector<float> data = {-1, 1, 1, 1, 1, 1, -1};
  int status = 77;
  GnawFloat2d(data.data(), nullptr, 7, 1, -1.0f, 0.1f, 1, 1, &status);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(dummy_map(data, 7, -1.0f, 0.1f), "##...##");

  // dummy value 0: no pixel is a dummy, nothing changes
  data = {0, 1, 0};
  GnawFloat2d(data.data(), nullptr, 3, 1, 0.0f, 0.0f, 1, 1, &status);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(data, (std::vector<float>{0, 1, 0}));

  GnawFloat2d(nullptr, nullptr, LONG_MAX, LONG_MAX, -1.0f, 0.1f, 1, 1, &status);
  EXPECT_EQ(status, Success);
}

// ------------------------------------------------------------ affine maps

struct Amat {
  double t[3][2];
};

TEST(AffineMatrix, InvertTable) {
  struct Row {
    const char *name;
    Amat t;
    int result;
    Amat p;
  };
  const Row rows[] = {
      {"shift", {{{1, 0}, {0, 1}, {2, 3}}}, 0, {{{1, 0}, {0, 1}, {-2, -3}}}},
      {"scale", {{{2, 0}, {0, 4}, {2, 4}}}, 0, {{{0.5, 0}, {0, 0.25}, {-1, -1}}}},
      {"rotation by 90 degrees", {{{0, 1}, {-1, 0}, {0, 0}}}, 0, {{{0, -1}, {1, 0}, {0, 0}}}},
      {"singular", {{{1, 2}, {2, 4}, {0, 0}}}, -1, {}},
      {"tiny determinant", {{{1e-4, 0}, {0, 1e-3}, {0, 0}}}, -1, {}},
      {"not a number", {{{NaN, 0}, {0, 1}, {0, 0}}}, -1, {}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Amat t = r.t;
    Amat p = {{{7, 7}, {7, 7}, {7, 7}}};
    EXPECT_EQ(invert_amat(t.t, p.t), r.result);
    const Amat &want = r.result == 0 ? r.p : Amat{{{7, 7}, {7, 7}, {7, 7}}};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 2; ++j)
        EXPECT_DOUBLE_EQ(p.t[i][j], want.t[i][j]) << i << j;
    // in place: p may be t; a failure leaves it as it was
    EXPECT_EQ(invert_amat(t.t, t.t), r.result);
    const Amat &inplace = r.result == 0 ? r.p : r.t;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 2; ++j)
        if (!std::isnan(inplace.t[i][j])) {
          EXPECT_DOUBLE_EQ(t.t[i][j], inplace.t[i][j]) << i << j;
        }
  }
}

TEST(AffineMatrix, InverseComposesToIdentity) {
  Amat t = {{{1.5, -0.25}, {0.75, 2}, {3, -4}}}, p{}, back{};
  ASSERT_EQ(invert_amat(t.t, p.t), 0);
  ASSERT_EQ(copy_amat(p.t, back.t), 0);
  ASSERT_EQ(invert_amat(back.t, back.t), 0);
  for (double x : {0.0, 1.0, -2.5})
    for (double y : {0.0, 3.0, 0.5}) {
      const double u = t.t[0][0] * x + t.t[1][0] * y + t.t[2][0];
      const double v = t.t[0][1] * x + t.t[1][1] * y + t.t[2][1];
      EXPECT_NEAR(p.t[0][0] * u + p.t[1][0] * v + p.t[2][0], x, 1e-12);
      EXPECT_NEAR(p.t[0][1] * u + p.t[1][1] * v + p.t[2][1], y, 1e-12);
    }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j)
      EXPECT_NEAR(back.t[i][j], t.t[i][j], 1e-12);
  EXPECT_EQ(copy_amat(nullptr, p.t), -1);
  EXPECT_EQ(invert_amat(t.t, nullptr), -1);
}

class AffineFloat2dTest : public ::testing::Test {
protected:
  void SetUp() override { ipol_reset(); }
  void TearDown() override { ipol_reset(); }
};

constexpr float InDummy = -1.0f;
constexpr float OutDummy = -2.0f;

// A value that is linear in the indices, so that bilinear values and area
// means are exact.
float linear(double i1, double i2) {
  return static_cast<float>(1.0 + 10.0 * i1 + 100.0 * i2);
}

// Input image dim1 x dim2 of linear values, variance 0.25 + k / 8 per pixel
// k (or the constant `var` when given), and one dummy at pixel `dummy_at`.
struct Input {
  long dim1, dim2;
  std::vector<float> data, var;
  Input(long d1, long d2, long dummy_at = -1, float constvar = -1.0f) : dim1(d1), dim2(d2) {
    for (long i2 = 0; i2 < d2; ++i2)
      for (long i1 = 0; i1 < d1; ++i1) {
        data.push_back(linear(static_cast<double>(i1), static_cast<double>(i2)));
        var.push_back(constvar >= 0 ? constvar : 0.25f + static_cast<float>(var.size()) / 8.0f);
      }
    if (dummy_at >= 0) data[static_cast<std::size_t>(dummy_at)] = InDummy;
  }
};

struct Output {
  std::vector<float> data, var;
  Output(long d1, long d2) : data(static_cast<std::size_t>(d1 * d2), 5.0f), var(data) {}
};

// Maps pixels one to one: a shift and a 90 degree rotation, forward maps of
// input indices to output indices, checked against the pixel each output
// pixel comes from, with and without variance.
TEST_F(AffineFloat2dTest, OneToOneMapsAgainstDirectComputation) {
  struct Row {
    const char *name;
    long odim1, odim2;
    Amat forward;
    // the input pixel of output pixel (o1, o2)
    void (*source)(long o1, long o2, long &i1, long &i2);
  };
  const Row rows[] = {
      {"identity",
       4,
       3,
       {{{1, 0}, {0, 1}, {0, 0}}},
       [](long o1, long o2, long &i1, long &i2) { i1 = o1, i2 = o2; }},
      {"shift by (2, -1)",
       5,
       3,
       {{{1, 0}, {0, 1}, {2, -1}}},
       [](long o1, long o2, long &i1, long &i2) { i1 = o1 - 2, i2 = o2 + 1; }},
      // (i1, i2) -> (2 - i2, i1): output 3 x 4
      {"rotation by 90 degrees",
       3,
       4,
       {{{0, 1}, {-1, 0}, {2, 0}}},
       [](long o1, long o2, long &i1, long &i2) { i1 = o2, i2 = 2 - o1; }},
  };
  const Input in(4, 3, 1 + 1 * 4);
  for (const Row &r : rows) {
    for (bool variance : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (variance ? " with variance" : ""));
      Input copy = in;
      Output out(r.odim1, r.odim2);
      Amat t = r.forward;
      int status = 77;
      AffineFloat2d(copy.data.data(), copy.var.data(), in.dim1, in.dim2, InDummy, 0.1f,
                    out.data.data(), variance ? out.var.data() : nullptr, r.odim1, r.odim2,
                    OutDummy, 0.1f, t.t, 0, 1, &status);
      ASSERT_EQ(status, Success);
      for (long o2 = 0; o2 < r.odim2; ++o2)
        for (long o1 = 0; o1 < r.odim1; ++o1) {
          long i1 = 0, i2 = 0;
          r.source(o1, o2, i1, i2);
          const bool inside = i1 >= 0 && i1 < in.dim1 && i2 >= 0 && i2 < in.dim2;
          const std::size_t ki = static_cast<std::size_t>(i1 + i2 * in.dim1);
          const std::size_t ko = static_cast<std::size_t>(o1 + o2 * r.odim1);
          // dummy input pixels and positions outside leave the output dummy
          const bool valid = inside && in.data[ki] != InDummy;
          EXPECT_EQ(out.data[ko], valid ? in.data[ki] : OutDummy) << o1 << "," << o2;
          if (variance) {
            EXPECT_FLOAT_EQ(out.var[ko], valid ? in.var[ki] : -1.0f);
          }
        }
      EXPECT_EQ(copy.data, in.data);
    }
  }
}

// Scaling by 2: every second output pixel falls between two input pixels.
// Bilinear values and unit-square means of a linear image are both the value
// at the position; at the high borders half the pixel lies outside, and a
// corner with a quarter of valid area gives no value.
TEST_F(AffineFloat2dTest, ScalingByTwoAgainstDirectComputation) {
  const Input in(4, 3, -1, 0.5f);
  for (bool variance : {false, true}) {
    SCOPED_TRACE(variance ? "with variance" : "without variance");
    Output out(8, 6);
    Amat t = {{{2, 0}, {0, 2}, {0, 0}}};
    int status = 77;
    AffineFloat2d(const_cast<float *>(in.data.data()), const_cast<float *>(in.var.data()), 4, 3,
                  InDummy, 0.1f, out.data.data(), variance ? out.var.data() : nullptr, 8, 6,
                  OutDummy, 0.1f, t.t, 0, 1, &status);
    ASSERT_EQ(status, Success);
    for (long o2 = 0; o2 < 6; ++o2)
      for (long o1 = 0; o1 < 8; ++o1) {
        const double f1 = o1 / 2.0, f2 = o2 / 2.0;
        const bool out1 = f1 > 3, out2 = f2 > 2;
        const std::size_t k = static_cast<std::size_t>(o1 + 8 * o2);
        if (out1 && out2) {
          EXPECT_EQ(out.data[k], OutDummy) << o1 << "," << o2;
          continue;
        }
        EXPECT_FLOAT_EQ(out.data[k], linear(out1 ? 3 : f1, out2 ? 2 : f2)) << o1 << "," << o2;
        // the variance of a mean over the covered part of the unit square
        if (variance) {
          EXPECT_FLOAT_EQ(out.var[k], (out1 || out2) ? 1.0f : 0.5f) << o1 << "," << o2;
        }
      }
  }
}

// Several inputs into one output: initialize only for the first; pixels hit
// twice add up, pixels hit by none keep the dummy.
TEST_F(AffineFloat2dTest, AccumulatesSeveralInputs) {
  std::vector<float> a = {1, 2}, va = {0.1f, 0.2f};
  std::vector<float> b = {10, 20}, vb = {1, 2};
  for (bool variance : {false, true}) {
    SCOPED_TRACE(variance ? "with variance" : "without variance");
    std::vector<float> out(5, 3.0f), vout(5, 3.0f);
    float *pv = variance ? vout.data() : nullptr;
    Amat ta = {{{1, 0}, {0, 1}, {0, 0}}};
    Amat tb = {{{1, 0}, {0, 1}, {1, 0}}};
    int status = 77;
    AffineFloat2d(a.data(), va.data(), 2, 1, 0, 0, out.data(), pv, 5, 1, OutDummy, 0.1f, ta.t, 0, 1,
                  &status);
    ASSERT_EQ(status, Success);
    AffineFloat2d(b.data(), vb.data(), 2, 1, 0, 0, out.data(), pv, 5, 1, OutDummy, 0.1f, tb.t, 0, 0,
                  &status);
    ASSERT_EQ(status, Success);
    EXPECT_EQ(out, (std::vector<float>{1, 12, 20, OutDummy, OutDummy}));
    if (variance) {
      EXPECT_FLOAT_EQ(vout[0], 0.1f);
      EXPECT_FLOAT_EQ(vout[1], 1.2f);
      EXPECT_FLOAT_EQ(vout[2], 2.0f);
      EXPECT_EQ(vout[3], -1.0f);
    } else {
      EXPECT_EQ(vout, std::vector<float>(5, 3.0f)); // not touched
    }
  }
}

// isw >= 1 takes t as the map of output to input indices already.
TEST_F(AffineFloat2dTest, InverseMapAndInPlace) {
  std::vector<float> data = {1, 2, 3, 4};
  std::vector<float> out(4, 0.0f);
  Amat back = {{{1, 0}, {0, 1}, {1, 0}}}; // output n reads input n + 1
  int status = 77;
  AffineFloat2d(data.data(), nullptr, 4, 1, InDummy, 0.1f, out.data(), nullptr, 4, 1, InDummy, 0.1f,
                back.t, 1, 1, &status);
  ASSERT_EQ(status, Success);
  EXPECT_EQ(out, (std::vector<float>{2, 3, 4, InDummy}));
  EXPECT_EQ(back.t[2][0], 1.0); // not inverted

  // output and input in the same arrays: computed from the unchanged input
  std::vector<float> var = {0.1f, 0.2f, 0.3f, 0.4f};
  AffineFloat2d(data.data(), var.data(), 4, 1, InDummy, 0.1f, data.data(), var.data(), 4, 1,
                InDummy, 0.1f, back.t, 1, 1, &status);
  ASSERT_EQ(status, Success);
  EXPECT_EQ(data, (std::vector<float>{2, 3, 4, InDummy}));
  EXPECT_FLOAT_EQ(var[0], 0.2f);
  EXPECT_FLOAT_EQ(var[2], 0.4f);
  EXPECT_EQ(var[3], -1.0f);
}

TEST_F(AffineFloat2dTest, BadInput) {
  std::vector<float> data(4, 1.0f), out(4, 7.0f), vout(4, 7.0f);
  int status = 77;

  // a singular map: FloatingPointError, t and the output unchanged
  Amat singular = {{{1, 2}, {2, 4}, {5, 0}}};
  AffineFloat2d(data.data(), nullptr, 2, 2, 0, 0, out.data(), nullptr, 2, 2, 0, 0, singular.t, 0, 1,
                &status);
  EXPECT_EQ(status, FloatingPointError);
  EXPECT_EQ(singular.t[2][0], 5.0);
  EXPECT_EQ(out, std::vector<float>(4, 7.0f));

  Amat id = {{{1, 0}, {0, 1}, {0, 0}}};
  // no output array for a non-empty output
  AffineFloat2d(data.data(), nullptr, 2, 2, 0, 0, nullptr, vout.data(), 2, 2, 0, 0, id.t, 1, 1,
                &status);
  EXPECT_EQ(status, Failed);
  // sizes that are negative, beyond the int indices of the input or
  // overflow the count
  for (long d : {-1L, static_cast<long>(INT_MAX) + 1, LONG_MAX}) {
    SCOPED_TRACE(d);
    AffineFloat2d(data.data(), nullptr, d, 2, 0, 0, out.data(), nullptr, 2, 2, 0, 0, id.t, 1, 1,
                  &status);
    EXPECT_EQ(status, Failed);
    if (d == static_cast<long>(INT_MAX) + 1) continue; // a valid output size
    AffineFloat2d(data.data(), nullptr, 2, 2, 0, 0, out.data(), nullptr, 2, d, 0, 0, id.t, 1, 1,
                  &status);
    EXPECT_EQ(status, Failed);
  }
  AffineFloat2d(data.data(), nullptr, 2, 2, 0, 0, out.data(), nullptr, 2, 2, 0, 0, nullptr, 1, 1,
                &status);
  EXPECT_EQ(status, Failed);
  EXPECT_EQ(out, std::vector<float>(4, 7.0f));

  // no input data: every output pixel stays dummy
  AffineFloat2d(nullptr, nullptr, 2, 2, 0, 0, out.data(), vout.data(), 2, 2, OutDummy, 0.1f, id.t,
                1, 1, &status);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(out, std::vector<float>(4, OutDummy));
  EXPECT_EQ(vout, std::vector<float>(4, -1.0f));

  // no input variances: values transferred, output variances stay unknown
  AffineFloat2d(data.data(), nullptr, 2, 2, 0, 0, out.data(), vout.data(), 2, 2, OutDummy, 0.1f,
                id.t, 1, 1, &status);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(out, std::vector<float>(4, 1.0f));
  EXPECT_EQ(vout, std::vector<float>(4, -1.0f));
}

// ------------------------------------------------------------------ Affine

// Command block and n image blocks of dim1 x dim2 pixels with their own
// data and variance arrays. Every block has Offset (2, 0), Center (4, 3),
// BinSiz (1, 1), PixSiz (1e-4, 1e-4), SampleDistance 1, WaveLength 1e-10,
// all set.
struct Blocks {
  std::unique_ptr<CmdBlk> cb = std::make_unique<CmdBlk>();
  std::unique_ptr<ImgBlk[]> ib;
  std::unique_ptr<ImgHeadBlk[]> ihb;
  std::vector<std::vector<float>> data, var;

  Blocks(int n, long dim1, long dim2, long rsys) {
    ib = std::make_unique<ImgBlk[]>(static_cast<std::size_t>(n));
    InitOptions("<in> <out>", "test V1.0", nullptr, 1, cb.get(), ib.get(), n);
    cb->RSys.V = rsys;
    cb->RSys.I = 1;
    ihb = std::make_unique<ImgHeadBlk[]>(static_cast<std::size_t>(n));
    data.resize(static_cast<std::size_t>(n));
    var.resize(static_cast<std::size_t>(n));
    for (int b = 0; b < n; ++b) {
      init_header_block(ihb.get(), b);
      ImgHeadBlk &h = ihb[b];
      h.I = 1;
      h.Dim[0] = 2;
      h.Dim[1] = dim1;
      h.Dim[2] = dim2;
      auto &d = data[static_cast<std::size_t>(b)];
      auto &v = var[static_cast<std::size_t>(b)];
      for (long k = 0; k < dim1 * dim2; ++k) {
        d.push_back(static_cast<float>(k + 1));
        v.push_back(static_cast<float>(k + 1) / 10.0f);
      }
      h.Data = d.data();
      h.VarDat = v.data();
      h.Dummy = {-1.0f, 1};
      h.DDummy = {0.1f, 1};
      h.Offset[1] = {2.0f, 1};
      h.Offset[2] = {0.0f, 1};
      h.Center[1] = {4.0f, 1};
      h.Center[2] = {3.0f, 1};
      for (int c = 1; c <= 2; ++c) {
        h.BinSiz[c] = {1.0f, 1};
        h.PixSiz[c] = {1e-4f, 1};
      }
      h.SampleDistance = {1.0f, 1};
      h.WaveLength = {1e-10f, 1};
    }
  }
};

// A scaling by 2 about the world origin updates the output header by the
// group of the reference system. With Offset (2, 0) and Center (4, 3) the
// image coordinates of the centre are doubled, the array coordinates (centre
// at 2.5, 3.5 with the array border at 0) too.
TEST(Affine, HeaderUpdateByReferenceSystem) {
  struct Row {
    long rsys;
    float binsiz, pixsiz, center1, center2;
  };
  const Row rows[] = {
      {IO_Array, 0.5f, 0.5e-4f, 6.0f, 6.0f},  {IO_Image, 0.5f, 0.5e-4f, 8.0f, 6.0f},
      {IO_Center, 0.5f, 0.5e-4f, 4.0f, 3.0f}, {IO_Region, 1.0f, 0.5e-4f, 8.0f, 6.0f},
      {IO_Real, 0.5f, 1e-4f, 8.0f, 6.0f},     {IO_Normal, 0.5f, 1e-4f, 4.0f, 3.0f},
      {IO_Tangens, 0.5f, 1e-4f, 4.0f, 3.0f},  {IO_Vesk, 0.5f, 1e-4f, 4.0f, 3.0f},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(reftostr(r.rsys));
    Blocks b(2, 8, 6, r.rsys);
    double t[3][2] = {{2, 0}, {0, 2}, {0, 0}};
    int status = 77;
    Affine(b.cb.get(), b.ihb.get(), 1, 0, t, 1, &status);
    ASSERT_EQ(status, Success);
    const ImgHeadBlk &out = b.ihb[0];
    for (int c = 1; c <= 2; ++c) {
      EXPECT_FLOAT_EQ(out.BinSiz[c].V, r.binsiz) << c;
      EXPECT_FLOAT_EQ(out.PixSiz[c].V, r.pixsiz) << c;
    }
    EXPECT_FLOAT_EQ(out.Center[1].V, r.center1);
    EXPECT_FLOAT_EQ(out.Center[2].V, r.center2);
    EXPECT_EQ(t[0][0], 2.0); // the caller's map is not changed
  }
}

// The header of the input is never changed, centres are left alone without
// both input centre flags, and the shift of output block 0 is taken off the
// centre.
TEST(Affine, CentreFlagsAndOutputShift) {
  Blocks b(2, 8, 6, IO_Image);
  b.ihb[1].Center[2].I = 0;
  double t[3][2] = {{2, 0}, {0, 2}, {0, 0}};
  int status = 77;
  Affine(b.cb.get(), b.ihb.get(), 1, 0, t, 1, &status);
  ASSERT_EQ(status, Success);
  EXPECT_EQ(b.ihb[0].Center[1].V, 4.0f);
  EXPECT_EQ(b.ihb[0].Center[2].V, 3.0f);
  EXPECT_EQ(b.ihb[1].BinSiz[1].V, 1.0f);
  EXPECT_EQ(b.ihb[1].Center[1].V, 4.0f);

  // shift 1 along axis 1: the data move by one pixel, the centre stays
  Blocks s(2, 8, 6, IO_Image);
  s.ihb[0].Shift[1] = {1.0f, 1};
  double id[3][2] = {{1, 0}, {0, 1}, {0, 0}};
  Affine(s.cb.get(), s.ihb.get(), 1, 0, id, 1, &status);
  ASSERT_EQ(status, Success);
  EXPECT_FLOAT_EQ(s.ihb[0].Center[1].V, 4.0f);
  EXPECT_FLOAT_EQ(s.ihb[0].Center[2].V, 3.0f);
  EXPECT_EQ(s.data[0][0], -1.0f);
  EXPECT_EQ(s.data[0][1], s.data[1][0]);
  EXPECT_EQ(s.data[0][7], s.data[1][6]);
}

// A world shift in the real system moves the data by the shift over the
// output pixel size; with variance both arrays follow.
TEST(Affine, TransformsDataInWorldCoordinates) {
  Blocks b(3, 4, 2, IO_Real);
  b.ihb[0].PixSiz[1].V = 2e-4f; // output pixels twice as wide along axis 1
  b.ihb[0].Offset[1].V = 1.0f;  // and starting at world 2e-4 * 1.5 = 3e-4
  double t[3][2] = {{1, 0}, {0, 1}, {2e-4, 0}};
  int status = 77;
  Affine(b.cb.get(), b.ihb.get(), 2, 0, t, 1, &status);
  ASSERT_EQ(status, Success);
  // output pixel n, centre at world (n + 1.5) * 2e-4, comes from the world
  // point (n + 0.5) * 2e-4, i.e. input index 2 n - 1.5: the unit square
  // around it covers half of input pixels 2 n - 2 and 2 n - 1
  const auto &in = b.data[2];
  const auto &out = b.data[0];
  EXPECT_EQ(out[0], -1.0f); // square -2 .. -1 left of the image
  EXPECT_FLOAT_EQ(out[1], (in[0] + in[1]) / 2);
  EXPECT_FLOAT_EQ(out[2], (in[2] + in[3]) / 2);
  EXPECT_FLOAT_EQ(b.var[0][1], (b.var[2][0] + b.var[2][1]) / 2);
  EXPECT_EQ(out[3], -1.0f); // square 4 .. 5 right of the image
  // the bin size follows the scale of the index map (0.5 along axis 1)
  EXPECT_FLOAT_EQ(b.ihb[0].BinSiz[1].V, 2.0f);
  EXPECT_FLOAT_EQ(b.ihb[0].BinSiz[2].V, 1.0f);
}

TEST(Affine, Failures) {
  int status = 77;
  double id[3][2] = {{1, 0}, {0, 1}, {0, 0}};
  {
    Blocks b(1, 2, 2, IO_Array);
    const std::string err =
        capture_stderr([&] { Affine(b.cb.get(), b.ihb.get(), 0, 0, id, 1, &status); });
    EXPECT_EQ(status, Failed);
    EXPECT_EQ(err, " ERROR in Affine: Not enough image blocks (1 / 2) found\n");
  }
  {
    // a singular world map
    Blocks b(2, 2, 2, IO_Array);
    double singular[3][2] = {{1, 1}, {1, 1}, {0, 0}};
    Affine(b.cb.get(), b.ihb.get(), 1, 0, singular, 1, &status);
    EXPECT_EQ(status, FloatingPointError);
    EXPECT_EQ(b.data[0][0], 1.0f);
  }
  {
    // missing reference parameters: the status of the reference routines
    Blocks b(2, 2, 2, IO_Normal);
    b.ihb[1].Center[1].I = 0;
    capture_stderr([&] { Affine(b.cb.get(), b.ihb.get(), 1, 0, id, 1, &status); });
    EXPECT_EQ(status, Failed);
  }
  {
    // blocks out of range, null arrays of the blocks
    Blocks b(2, 2, 2, IO_Array);
    Affine(b.cb.get(), b.ihb.get(), 2, 0, id, 1, &status);
    EXPECT_EQ(status, Failed);
    Affine(b.cb.get(), b.ihb.get(), 1, -1, id, 1, &status);
    EXPECT_EQ(status, Failed);
    Affine(nullptr, b.ihb.get(), 1, 0, id, 1, &status);
    EXPECT_EQ(status, Failed);
    b.ihb[1].Data = b.ihb[1].VarDat = nullptr;
    b.ihb[0].VarDat = nullptr;
    Affine(b.cb.get(), b.ihb.get(), 1, 0, id, 1, &status);
    EXPECT_EQ(status, Success);
    EXPECT_EQ(b.data[0], std::vector<float>(4, -1.0f));
    b.ihb[0].Data = nullptr;
    Affine(b.cb.get(), b.ihb.get(), 1, 0, id, 1, &status);
    EXPECT_EQ(status, Failed);
  }
}

TEST(Affine, TraceShowsBothMaps) {
  Blocks b(2, 2, 2, IO_Array);
  b.cb->TestBit = 1;
  double t[3][2] = {{2, 0}, {0, 2}, {0, 0}};
  int status = 77;
  const std::string out =
      capture_stdout([&] { Affine(b.cb.get(), b.ihb.get(), 1, 0, t, 1, &status); });
  ASSERT_EQ(status, Success);
  EXPECT_NE(out.find("tp[0][0] = 2\ntp[0][1] = 0\ntp[1][0] = 0\ntp[1][1] = 2\n"
                     "tp[2][0] = 0.5\ntp[2][1] = 0.5\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("pp[0][0] = 2\n"), std::string::npos) << out;
}

// ------------------------------------------------------------- arc_lfactor

// A 5 x 5 image with the centre on pixel (2, 2): w = P (i - 2).
struct ArcImage {
  std::vector<float> data = std::vector<float>(25, 1.0f);
  std::vector<float> var = std::vector<float>(25, 2.0f);
  int run(int rsys, int csym, int s2, float sangle = 0, float psize = 2, float distance = 4,
          float wavelength = 1e-9f / 3, bool variance = true) {
    int status = 77;
    arc_lfactor(data.data(), variance ? var.data() : nullptr, 5, 5, 0, psize, 2.5f, 0, psize, 2.5f,
                distance, wavelength, -1, 0.1f, sangle, rsys, csym, s2, 0, &status);
    return status;
  }
  float at(long i1, long i2) const { return data[static_cast<std::size_t>(i1 + 5 * i2)]; }
};

// With s2 the factor is r^2 with the pixel sizes of the system.
TEST(ArcLfactor, SquaredRadiusInEachSystem) {
  struct Row {
    int rsys;
    double P; // PSize 2, SampleDistance 4, WaveLength 1e-9 / 3
  };
  const Row rows[] = {{IO_Center, 1}, {IO_Normal, 2}, {IO_Tangens, 0.5}, {IO_Vesk, 1.5}};
  for (const Row &r : rows) {
    SCOPED_TRACE(reftostr(r.rsys));
    ArcImage img;
    img.data[0] = -1; // a dummy stays
    ASSERT_EQ(img.run(r.rsys, 0, 1), Success);
    EXPECT_EQ(img.at(0, 0), -1.0f);
    EXPECT_EQ(img.var[0], 2.0f);
    for (long i2 = 0; i2 < 5; ++i2)
      for (long i1 = 0; i1 < 5; ++i1) {
        if (i1 == 0 && i2 == 0) continue;
        const double r2 =
            r.P * r.P * static_cast<double>((i1 - 2) * (i1 - 2) + (i2 - 2) * (i2 - 2));
        EXPECT_FLOAT_EQ(img.at(i1, i2), static_cast<float>(r2)) << i1 << "," << i2;
        EXPECT_FLOAT_EQ(img.var[static_cast<std::size_t>(i1 + 5 * i2)],
                        static_cast<float>(2 * r2 * r2));
      }
  }
}

// With csym the factor is (pi/2) |sin(phi - sangle)|: 0 on the line through
// the centre at angle sangle and at the centre, pi/2 across it.
TEST(ArcLfactor, CylindricalSymmetry) {
  struct Row {
    const char *name;
    float sangle;
    int s2;
    long i1, i2;
    double factor;
  };
  const double q = 1 / std::sqrt(2.0);
  const Row rows[] = {
      {"on the axis-1 line", 0, 0, 4, 2, 0},
      {"on the axis-2 line", 0, 0, 2, 0, PiHalf},
      {"at the centre", 0, 0, 2, 2, 0},
      {"diagonal", 0, 0, 3, 3, PiHalf * q},
      {"sangle turns the lines", static_cast<float>(PiHalf), 0, 4, 2, PiHalf},
      {"sangle turns the lines 2", static_cast<float>(PiHalf), 0, 2, 4, 0},
      {"with s2", 0, 1, 1, 0, PiHalf * (2.0 / std::sqrt(5.0)) * 5},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    ArcImage img;
    ASSERT_EQ(img.run(IO_Center, 1, r.s2, r.sangle), Success);
    EXPECT_NEAR(img.at(r.i1, r.i2), r.factor, 1e-6);
    EXPECT_NEAR(img.var[static_cast<std::size_t>(r.i1 + 5 * r.i2)], 2 * r.factor * r.factor, 1e-5);
  }
}

TEST(ArcLfactor, RefusalsAndBadInput) {
  for (int rsys : {0, 1, 2, 4, 5, 9}) {
    SCOPED_TRACE(rsys);
    ArcImage img;
    int status = 77;
    const std::string err = capture_stderr([&] { status = img.run(rsys, 1, 1); });
    EXPECT_EQ(status, Failed);
    EXPECT_EQ(err, "Only the following reference systems can be chosen:\n"
                   "Center, Normal, Tangens, Vesk \n");
    EXPECT_EQ(img.data, std::vector<float>(25, 1.0f));
  }

  ArcImage img;
  // neither csym nor s2: nothing to do
  EXPECT_EQ(img.run(IO_Normal, 0, 0), Success);
  EXPECT_EQ(img.data, std::vector<float>(25, 1.0f));
  // an unknown variance stays unknown, even where the factor is 0
  img.var.assign(25, -1.0f);
  EXPECT_EQ(img.run(IO_Center, 1, 0), Success);
  EXPECT_EQ(img.var, std::vector<float>(25, -1.0f));
  // a vanishing sample distance or wave length: no pixel size, data untouched
  img = ArcImage();
  EXPECT_EQ(img.run(IO_Tangens, 1, 1, 0, 2, 0), DivByZero);
  EXPECT_EQ(img.run(IO_Vesk, 1, 1, 0, 2, 4, 0), DivByZero);
  EXPECT_EQ(img.data, std::vector<float>(25, 1.0f));
  // no variance array
  EXPECT_EQ(img.run(IO_Normal, 0, 1, 0, 1, 1, 1, false), Success);
  EXPECT_FLOAT_EQ(img.at(4, 4), 8.0f);

  int status = 77;
  arc_lfactor(nullptr, nullptr, INT_MAX, INT_MAX, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 0, IO_Center, 1, 1,
              0, &status);
  EXPECT_EQ(status, Failed);
  arc_lfactor(nullptr, nullptr, -2, 3, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 0, IO_Center, 1, 1, 0,
              &status);
  EXPECT_EQ(status, Failed);
  arc_lfactor(nullptr, nullptr, 0, 3, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 0, IO_Center, 1, 1, 0, &status);
  EXPECT_EQ(status, Success);
}

} // namespace
