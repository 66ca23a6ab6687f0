// Tests of the ranges of several images along one axis and of the traced
// projections. The (Off, Ps) arrays are built directly: block 0 is the
// output image, blocks 1.. the inputs.
#include "VeskOption.h"
#include "VeskRoutine.h"

#include "capture.h"
#include "geometry/ipol.h"

#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr float untouched = 1234.5f;

// One axis of one block.
struct Axis {
  float Off, Ps;
  long Dim;
  int DoNotScale = 0;
};

// Command block, image header blocks and the per-block arrays of both axes;
// the result arrays start at `untouched`.
struct Blocks {
  std::unique_ptr<CmdBlk> cb = std::make_unique<CmdBlk>();
  std::unique_ptr<ImgBlk[]> ib;
  std::unique_ptr<ImgHeadBlk[]> ihb;
  int n;
  std::vector<float> Off_1, Ps_1, Off_2, Ps_2;
  std::vector<float> f1, f3, Df;

  // Axis 1 from `axis1`, axis 2 from `axis2` (a copy of axis 1 when empty).
  explicit Blocks(const std::vector<Axis> &axis1, std::vector<Axis> axis2 = {})
      : n(static_cast<int>(axis1.size())) {
    if (axis2.empty()) axis2 = axis1;
    ib = std::make_unique<ImgBlk[]>(n);
    InitOptions("<in> <out>", "test V1.0", nullptr, 1, cb.get(), ib.get(), n);
    ihb = std::make_unique<ImgHeadBlk[]>(n);
    for (int b = 0; b < n; ++b) {
      init_header_block(ihb.get(), b);
      ihb[b].Dim[0] = 2;
      ihb[b].Dim[1] = axis1[b].Dim;
      ihb[b].Dim[2] = axis2[b].Dim;
      ihb[b].DoNotScale = axis1[b].DoNotScale;
      Off_1.push_back(axis1[b].Off);
      Ps_1.push_back(axis1[b].Ps);
      Off_2.push_back(axis2[b].Off);
      Ps_2.push_back(axis2[b].Ps);
    }
    f1.assign(n, untouched);
    f3.assign(n, untouched);
    Df.assign(n, untouched);
  }

  void small(int out, int min, float *W1, float *W3) {
    GetSmallRectangle(cb.get(), ihb.get(), 1, 1, out, min, n - 1, Off_1.data(), Ps_1.data(),
                      Off_2.data(), Ps_2.data(), W1, W3);
  }
  void large(int out, int min, float *W1, float *W3) {
    GetLargeRectangle(cb.get(), ihb.get(), 1, 1, out, min, n - 1, Off_1.data(), Ps_1.data(),
                      Off_2.data(), Ps_2.data(), W1, W3);
  }

  struct Range {
    int Imin, Imax;
    float Wmin, Wmax, DW;
  };
  Range linear(int out, int mode, int W1InI = 0, float W1In = 0, int W3InI = 0, float W3In = 0) {
    Range r{};
    GetLinearRange(cb.get(), ihb.get(), 1, 1, out, 1, n - 1, W1InI, W1In, W3InI, W3In, Off_1.data(),
                   Ps_1.data(), Off_2.data(), Ps_2.data(), f1.data(), f3.data(), Df.data(), &r.Imin,
                   &r.Imax, &r.Wmin, &r.Wmax, &r.DW, mode);
    return r;
  }
};

const Axis out100{0.5f, 1.0f, 100};
const Axis same100{0.5f, 1.0f, 100};
const Axis shifted100{10.5f, 1.0f, 100};

// ------------------------------------------------------------ rectangles

struct RectRow {
  const char *name;
  std::vector<Axis> blocks;
  int out; // output block, or -1
  float small1, small3, large1, large3;
};

// clang-format off
const RectRow rect_rows[] = {
    // name, blocks, output block, small W1, W3, large W1, W3
    {"shifted images, no output", {{0, 0, 0}, same100, shifted100}, -1, 10, 100, 0, 110},
    {"shifted images with output", {out100, same100, shifted100}, 0, 10, 100, 0, 110},
    {"DoNotScale block ignored", {out100, same100, {200.5f, 1, 10, 1}, shifted100}, 0, 10, 100, 0, 110},
    {"first input ignored without output", {{0, 0, 0}, {200.5f, 1, 10, 1}, same100, shifted100}, -1, 10, 100, 0, 110},
    {"negative pixel size", {{-99.5f, -1, 100}, {0.5f, 2, 30}}, 0, 0, 60, 0, 100},
    {"no overlap", {{0, 0, 0}, {0.5f, 1, 20}, {50.5f, 1, 20}}, -1, 50, 20, 0, 70},
};
// clang-format on

TEST(Rectangles, SmallIsIntersectionLargeIsUnion) {
  for (const RectRow &row : rect_rows) {
    SCOPED_TRACE(row.name);
    Blocks b(row.blocks);
    float W1 = untouched, W3 = untouched;
    b.small(row.out, 1, &W1, &W3);
    EXPECT_FLOAT_EQ(W1, row.small1);
    EXPECT_FLOAT_EQ(W3, row.small3);
    b.large(row.out, 1, &W1, &W3);
    EXPECT_FLOAT_EQ(W1, row.large1);
    EXPECT_FLOAT_EQ(W3, row.large3);
  }
}

// ---------------------------------------------------------- linear range

struct Limits {
  int W1InI;
  float W1In;
  int W3InI;
  float W3In;
};
struct OutResult {
  int Imin, Imax;
  float Wmin, Wmax, DW;
  float f1, f3, Df; // of the output block, when there is one
};
struct InResult {
  int blk; // the input block checked
  float f1, f3, Df;
};
struct RangeRow {
  const char *name;
  std::vector<Axis> blocks;
  int out, mode;
  Limits lim;
  OutResult o;
  InResult in;
};

const Limits none{0, 0, 0, 0};

// clang-format off
const RangeRow range_rows[] = {
    // name, blocks, output block, mode, limits,
    //   {Imin, Imax, Wmin, Wmax, DW, f1, f3, Df of the output}, {block, f1, f3, Df}
    {"output equals input", {out100, same100}, 0, 1, none,
     {0, 99, 0.5f, 99.5f, 1, -0.5f, 99.5f, 1}, {1, -0.5f, 99.5f, 1}},
    {"output equals input, DW = Ps", {{0.5f, 0.25f, 100}, {0.5f, 0.25f, 100}}, 0, 1, none,
     {0, 99, 0.125f, 24.875f, 0.25f, -0.5f, 99.5f, 1}, {1, -0.5f, 99.5f, 1}},
    {"input binned by 2", {out100, {0.5f, 2, 50}}, 0, 1, none,
     {0, 99, 0.5f, 99.5f, 1, -0.5f, 99.5f, 1}, {1, -0.5f, 49.5f, 0.5f}},
    {"shifted images, small", {out100, same100, shifted100}, 0, 1, none,
     {10, 99, 10.5f, 99.5f, 1, 9.5f, 99.5f, 1}, {2, -0.5f, 89.5f, 1}},
    {"shifted images, large", {out100, same100, shifted100}, 0, 2, none,
     {0, 99, 0.5f, 99.5f, 1, -0.5f, 99.5f, 1}, {2, -10.5f, 89.5f, 1}},
    // Snapping: a low end at output index 2.4 starts at pixel 2, at 2.5 at
    // pixel 3; a high end at 5.5 ends at pixel 5, at 5.6 at pixel 6.
    {"low end at 2.4", {out100, same100}, 0, 1, {1, 2.9f, 0, 0},
     {2, 99, 2.5f, 99.5f, 1, 1.5f, 99.5f, 1}, {1, 1.5f, 99.5f, 1}},
    {"low end at 2.5", {out100, same100}, 0, 1, {1, 3.0f, 0, 0},
     {3, 99, 3.5f, 99.5f, 1, 2.5f, 99.5f, 1}, {1, 2.5f, 99.5f, 1}},
    {"high end at 5.5", {out100, same100}, 0, 1, {0, 0, 1, 6.0f},
     {0, 5, 0.5f, 5.5f, 1, -0.5f, 5.5f, 1}, {1, -0.5f, 5.5f, 1}},
    {"high end at 5.6", {out100, same100}, 0, 1, {0, 0, 1, 6.1f},
     {0, 6, 0.5f, 6.5f, 1, -0.5f, 6.5f, 1}, {1, -0.5f, 6.5f, 1}},
    {"limits in either order", {out100, same100}, 0, 1, {1, 60, 1, 20},
     {20, 59, 20.5f, 59.5f, 1, 19.5f, 59.5f, 1}, {1, 19.5f, 59.5f, 1}},
    // A limit below the range narrows nothing in mode 1 and widens in mode 2.
    {"low limit, mode 1", {out100, same100}, 0, 1, {1, -50, 0, 0},
     {0, 99, 0.5f, 99.5f, 1, -0.5f, 99.5f, 1}, {1, -0.5f, 99.5f, 1}},
    {"low limit, mode 1, no output", {{0, 0, 0}, same100}, -1, 1, {1, -50, 0, 0},
     {0, -1, 0, 0, 0, 0, 0, 0}, {1, -0.5f, 99.5f, 0}},
    {"low limit, mode 2, no output", {{0, 0, 0}, same100}, -1, 2, {1, -50, 0, 0},
     {0, -1, 0, 0, 0, 0, 0, 0}, {1, -50.5f, 99.5f, 0}},
    // The input intervals follow the index direction of the output.
    {"negative output pixel size", {{-99.5f, -1, 100}, same100}, 0, 1, none,
     {0, 99, 99.5f, 0.5f, -1, -0.5f, 99.5f, 1}, {1, 99.5f, -0.5f, -1}},
    {"images without overlap", {out100, {0.5f, 1, 20}, {50.5f, 1, 20}}, 0, 1, none,
     {20, 49, 20.5f, 49.5f, 1, 19.5f, 49.5f, 1}, {2, -30.5f, -0.5f, 1}},
    {"range beyond the output", {out100, {150.5f, 1, 50}}, 0, 1, none,
     {100, 99, 100.5f, 99.5f, 0, 99.5f, 99.5f, 0}, {1, -50.5f, -50.5f, 0}},
};
// clang-format on

TEST(GetLinearRange, Table) {
  for (const RangeRow &row : range_rows) {
    SCOPED_TRACE(row.name);
    Blocks b(row.blocks);
    const Blocks::Range r =
        b.linear(row.out, row.mode, row.lim.W1InI, row.lim.W1In, row.lim.W3InI, row.lim.W3In);
    EXPECT_EQ(r.Imin, row.o.Imin);
    EXPECT_EQ(r.Imax, row.o.Imax);
    EXPECT_FLOAT_EQ(r.Wmin, row.o.Wmin);
    EXPECT_FLOAT_EQ(r.Wmax, row.o.Wmax);
    EXPECT_FLOAT_EQ(r.DW, row.o.DW);
    const int blk = row.in.blk;
    if (row.out >= 0) {
      EXPECT_FLOAT_EQ(b.f1[0], row.o.f1);
      EXPECT_FLOAT_EQ(b.f3[0], row.o.f3);
      EXPECT_FLOAT_EQ(b.Df[0], row.o.Df);
      EXPECT_FLOAT_EQ(b.Df[blk], row.in.Df);
    } else {
      // Without an output block neither it nor any Df is written.
      EXPECT_EQ(b.f1[0], untouched);
      EXPECT_EQ(b.Df[blk], untouched);
    }
    EXPECT_FLOAT_EQ(b.f1[blk], row.in.f1);
    EXPECT_FLOAT_EQ(b.f3[blk], row.in.f3);
  }
}

TEST(GetLinearRange, DoNotScaleBlockGetsNoInterval) {
  Blocks b({out100, same100, {50.5f, 1, 10, 1}});
  const Blocks::Range r = b.linear(0, 1);
  EXPECT_EQ(r.Imin, 0);
  EXPECT_EQ(r.Imax, 99);
  EXPECT_EQ(b.f1[2], untouched);
  EXPECT_EQ(b.f3[2], untouched);
  EXPECT_EQ(b.Df[2], untouched);
}

// Over images that do not overlap, the intervals lie outside the inputs and
// the area sums give no value for any output pixel.
TEST(GetLinearRange, NoOverlapGivesNoValues) {
  Blocks b({out100, {0.5f, 1, 20}, {50.5f, 1, 20}});
  const Blocks::Range r = b.linear(0, 1);
  ASSERT_LE(r.Imin, r.Imax);
  std::vector<float> data(20, 3.0f);
  for (int blk : {1, 2})
    for (int k = r.Imin; k <= r.Imax; ++k) {
      const float a = b.f1[blk] + static_cast<float>(k - r.Imin) * b.Df[blk];
      float sum = 0, weight = 0;
      EXPECT_EQ(Isum2ldw(data.data(), 20, 1, 0, 0, a, -0.5f, a + b.Df[blk], 0.5f, &sum, &weight), 0)
          << blk << " " << k;
    }
}

// Output pixel k lies over f1[b] + (k - Imin) * Df[b] .. + Df[b]: with an
// input binned by 2 pixel k integrates input indices -0.5 + 0.5 k to 0.5 k.
TEST(GetLinearRange, BinnedInputIntervals) {
  Blocks b({out100, {0.5f, 2, 50}});
  const Blocks::Range r = b.linear(0, 1);
  for (int k : {0, 1, 37, 99}) {
    const float lo = b.f1[1] + static_cast<float>(k - r.Imin) * b.Df[1];
    EXPECT_FLOAT_EQ(lo, -0.5f + 0.5f * static_cast<float>(k)) << k;
    EXPECT_FLOAT_EQ(lo + b.Df[1], 0.5f * static_cast<float>(k)) << k;
  }
}

// Images without pixels or without a usable index map give an empty range,
// and every value written is finite.
TEST(GetLinearRange, BadInputGivesEmptyRange) {
  const float nan = std::nanf("");
  const float inf = HUGE_VALF;
  const struct {
    const char *name;
    Axis out, in;
  } rows[] = {
      {"output pixel size 0", {0.5f, 0, 100}, same100},
      {"input pixel size 0", out100, {0.5f, 0, 100}},
      {"input pixel size tiny", out100, {0.5f, 1e-35f, 100}},
      {"output offset NaN", {nan, 1, 100}, same100},
      {"input offset infinite", out100, {inf, 1, 100}},
      {"input offset -infinite", out100, {-inf, 1, 100}},
      {"input pixel size NaN", out100, {0.5f, nan, 100}},
      {"input pixel size infinite", out100, {0.5f, inf, 100}},
      {"output without pixels", {0.5f, 1, 0}, same100},
      {"input without pixels", out100, {50.5f, 1, 0}},
      {"input without pixels at a pixel centre", out100, {51.0f, 1, 0}},
      {"negative dimension", out100, {0.5f, 1, -5}},
  };
  for (const auto &row : rows)
    for (int mode : {1, 2}) {
      SCOPED_TRACE(row.name);
      SCOPED_TRACE(mode);
      Blocks b({row.out, row.in});
      const Blocks::Range r = b.linear(0, mode);
      EXPECT_LT(r.Imax, r.Imin);
      for (float v : {r.Wmin, r.Wmax, r.DW, b.f1[0], b.f3[0], b.Df[0], b.f1[1], b.f3[1], b.Df[1]})
        EXPECT_TRUE(std::isfinite(v)) << v;
    }
}

// A user limit that is not a number is no limit; an infinite one in mode 2
// widens the range to the whole output.
TEST(GetLinearRange, NonFiniteLimits) {
  Blocks b({out100, {20.5f, 1, 50}});
  Blocks::Range r = b.linear(0, 1, 1, std::nanf(""), 1, std::nanf(""));
  EXPECT_EQ(r.Imin, 20);
  EXPECT_EQ(r.Imax, 69);
  r = b.linear(0, 2, 1, -HUGE_VALF, 1, HUGE_VALF);
  EXPECT_EQ(r.Imin, 0);
  EXPECT_EQ(r.Imax, 99);
  EXPECT_FLOAT_EQ(b.f1[1], -20.5f);
  EXPECT_FLOAT_EQ(b.f3[1], 79.5f);
}

// Both axes, with the array arguments in the order Off_1, Off_2, Ps_1, Ps_2.
TEST(GetImageRange, BothAxes) {
  Blocks b({out100, {0.5f, 2, 50}}, {{0.5f, 1, 60}, {10.5f, 1, 60}});
  std::vector<float> f1_1(2, untouched), f3_1(2, untouched), Df_1(2, untouched);
  std::vector<float> f1_2(2, untouched), f3_2(2, untouched), Df_2(2, untouched);
  int Imin_1, Imax_1, Imin_2, Imax_2;
  float Wmin_1, Wmax_1, DW_1, Wmin_2, Wmax_2, DW_2;
  GetImageRange(b.cb.get(), b.ihb.get(), 0, 1, b.Off_1.data(), b.Off_2.data(), b.Ps_1.data(),
                b.Ps_2.data(), f1_1.data(), f3_1.data(), Df_1.data(), f1_2.data(), f3_2.data(),
                Df_2.data(), &Imin_1, &Imax_1, &Imin_2, &Imax_2, &Wmin_1, &Wmax_1, &DW_1, &Wmin_2,
                &Wmax_2, &DW_2, 1);
  EXPECT_EQ(Imin_1, 0);
  EXPECT_EQ(Imax_1, 99);
  EXPECT_FLOAT_EQ(f1_1[1], -0.5f);
  EXPECT_FLOAT_EQ(f3_1[1], 49.5f);
  EXPECT_FLOAT_EQ(Df_1[1], 0.5f);
  EXPECT_FLOAT_EQ(DW_1, 1.0f);

  EXPECT_EQ(Imin_2, 10);
  EXPECT_EQ(Imax_2, 59);
  EXPECT_FLOAT_EQ(f1_2[0], 9.5f);
  EXPECT_FLOAT_EQ(f3_2[0], 59.5f);
  EXPECT_FLOAT_EQ(f1_2[1], -0.5f);
  EXPECT_FLOAT_EQ(f3_2[1], 49.5f);
  EXPECT_FLOAT_EQ(Df_2[1], 1.0f);
  EXPECT_FLOAT_EQ(Wmin_2, 10.5f);
  EXPECT_FLOAT_EQ(Wmax_2, 59.5f);
}

// An axis in the normal system (world coordinates in metres), with its pair
// rounded to float as the header values give it: Off = Offset - Center + 0.5,
// Ps = PixSiz; `shift` moves the output by whole or part pixels.
Axis normal_axis(double offset, double center, float pixel, long dim, float shift = 0.0f) {
  return {static_cast<float>(offset - center + 0.5) - shift, pixel, dim};
}

// Grids that coincide (equal pixel size, whole pixels apart, or binned by 2
// on the input's borders) map every output border exactly onto an input
// border, although no world coordinate in metres is exact in float: every
// footprint is then whole input pixels. A part-pixel shift keeps its
// fraction.
TEST(GetLinearRange, CoincidingMetricGridsMeetOnPixelBorders) {
  struct Row {
    const char *name;
    Axis out, in;
    float f1, f3, Df; // of the input
  };
  const std::vector<Row> rows = {
      {"same header, 1e-4 m", normal_axis(0, 33.28, 1e-4f, 64), normal_axis(0, 33.28, 1e-4f, 64),
       -0.5f, 63.5f, 1},
      {"same header, odd size, 172e-6 m", normal_axis(0, 1021.7, 172e-6f, 2047),
       normal_axis(0, 1021.7, 172e-6f, 2047), -0.5f, 2046.5f, 1},
      {"offsets 7 apart, 75e-6 m", normal_axis(7, 512.3, 75e-6f, 100),
       normal_axis(0, 512.3, 75e-6f, 100), 6.5f, 99.5f, 1},
      {"output shifted by 3 pixels", normal_axis(0, 31.2, 172e-6f, 64, 3.0f),
       normal_axis(0, 31.2, 172e-6f, 64), -0.5f, 60.5f, 1},
      {"output binned by 2",
       {static_cast<float>(0 - 33.28 / 2 + 0.5), 2e-4f, 32},
       normal_axis(0, 33.28, 1e-4f, 64),
       -0.5f,
       63.5f,
       2},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Blocks b({row.out, row.in});
    b.linear(0, 1);
    EXPECT_EQ(b.f1[1], row.f1);
    EXPECT_EQ(b.f3[1], row.f3);
    EXPECT_EQ(b.Df[1], row.Df);
  }

  // A third of a pixel stays a third of a pixel (to float rounding).
  Blocks b({normal_axis(0, 33.28, 1e-4f, 64, 1.0f / 3), normal_axis(0, 33.28, 1e-4f, 64)});
  b.linear(0, 1);
  EXPECT_NEAR(b.f1[1], -0.5f - 1.0f / 3, 1e-5f);
  EXPECT_NE(b.f1[1], -0.5f);
}

// Without an output block an input's own extent is exactly its outer
// borders, as the column band of the column subtraction takes it.
TEST(GetLinearRange, OwnExtentInMetresIsTheOuterBorders) {
  Blocks b({{0, 0, 0}, normal_axis(0, 1021.7, 172e-6f, 2047)});
  b.linear(-1, 1);
  EXPECT_EQ(b.f1[1], -0.5f);
  EXPECT_EQ(b.f3[1], 2046.5f);
}

TEST(GetLinearRange, TraceWithTestBit) {
  Blocks b({out100, same100});
  b.cb->TestBit = 1;
  const std::string text = test_support::capture_stdout([&] { b.linear(0, 1, 1, 2.9f, 0, 0); });
  EXPECT_NE(text.find("GetLinearRange : mode=1 (OutCoordinate 1, InCoordinate 1)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("W1In = 2.9, W3In = (none) \n"), std::string::npos) << text;
  EXPECT_NE(text.find("  Imin      = 2, Imax    = 99\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    f1[  1] = 1.5, f3[  1] = 99.5, Df[  1] = 1\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("intermediate"), std::string::npos) << text;
}

TEST(Projection, TraceNamesTheRoutine) {
  std::vector<float> data(4, 1.0f), line(2), lw(2), vlw(2);
  const std::string text = test_support::capture_stdout([&] {
    Projection_2(line.data(), nullptr, 2, 0, 1, 0, 1, data.data(), nullptr, 2, 2, -0.5f, 1.5f,
                 -0.5f, 0, 1, 0, 0, 0, 1);
    Projection_1(line.data(), nullptr, 2, 0, 1, 0, 1, data.data(), nullptr, 2, 2, -0.5f, 0, 1,
                 -0.5f, 1.5f, 0, 0, 0, 1);
    Projection_1U(line.data(), nullptr, lw.data(), vlw.data(), 2, 0, 1, 0, 1, data.data(), nullptr,
                  2, 2, -0.5f, 0, 1, -0.5f, 1.5f, 0, 0, 0, 1);
    Projection_2(line.data(), nullptr, 2, 0, 1, 0, 1, data.data(), nullptr, 2, 2, -0.5f, 1.5f,
                 -0.5f, 0, 1, 0, 0, 0, 0);
  });
  EXPECT_EQ(text, "+++ Projection_2\n+++ Projection_1\n+++ Projection_1U\n");
  EXPECT_FLOAT_EQ(line[1], 2.0f); // the last call ran: column integral of two pixels
}

// Axis numbers and modes outside their ranges are programming errors.
TEST(RangeDeathTest, UndefinedCoordinatesAndModes) {
  Blocks b({out100, same100});
  float W1, W3;
  int Imin, Imax;
  float Wmin, Wmax, DW;
  EXPECT_EXIT(GetSmallRectangle(b.cb.get(), b.ihb.get(), 1, 3, 0, 1, 1, b.Off_1.data(),
                                b.Ps_1.data(), b.Off_2.data(), b.Ps_2.data(), &W1, &W3),
              ::testing::ExitedWithCode(255),
              "ERROR: Undefined input coordinate 3 in GetSmallRectangle\n");
  EXPECT_EXIT(GetLargeRectangle(b.cb.get(), b.ihb.get(), 0, 1, 0, 1, 1, b.Off_1.data(),
                                b.Ps_1.data(), b.Off_2.data(), b.Ps_2.data(), &W1, &W3),
              ::testing::ExitedWithCode(255),
              "ERROR: Undefined output coordinate 0 in GetLargeRectangle\n");
  EXPECT_EXIT(GetLinearRange(b.cb.get(), b.ihb.get(), 1, 0, 0, 1, 1, 0, 0, 0, 0, b.Off_1.data(),
                             b.Ps_1.data(), b.Off_2.data(), b.Ps_2.data(), b.f1.data(), b.f3.data(),
                             b.Df.data(), &Imin, &Imax, &Wmin, &Wmax, &DW, 1),
              ::testing::ExitedWithCode(255),
              "ERROR: Undefined input coordinate 0 in GetLinearRange\n");
  EXPECT_EXIT(GetLinearRange(b.cb.get(), b.ihb.get(), 1, 1, 0, 1, 1, 0, 0, 0, 0, b.Off_1.data(),
                             b.Ps_1.data(), b.Off_2.data(), b.Ps_2.data(), b.f1.data(), b.f3.data(),
                             b.Df.data(), &Imin, &Imax, &Wmin, &Wmax, &DW, 3),
              ::testing::ExitedWithCode(255), "GetLinearRange : undefined mode 3\n");
}

} // namespace
