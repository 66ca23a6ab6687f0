// The row loops run in a baseline build and an AVX2 build, chosen at run
// time. Both programs on one table of runs, once on each path: the output
// files must be the same bytes.
#include "geometry/vector_path.h"
#include "program_support.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using program_test::Image;
using program_test::run;
using program_test::slurp;
using program_test::write_sequence;

// Odd sizes (vector tails), values without a pattern, a patch of dummies,
// valid pixels of unknown variance and a centre on a half pixel, so that
// mirrored rows and columns share their factors.
Image input(long number, long w, long h) {
  Image im;
  im.number = number;
  im.dim1 = w;
  im.dim2 = h;
  std::uint32_t state = 977u * static_cast<std::uint32_t>(number);
  for (long i2 = 0; i2 < h; ++i2)
    for (long i1 = 0; i1 < w; ++i1) {
      state = state * 1664525u + 1013904223u;
      const float v = -50.0f + static_cast<float>(state >> 8) * (1000.0f / 16777216.0f);
      const bool masked = i2 >= 4 && i2 < 9 && i1 >= 30 && i1 < 37;
      const bool unknown = i2 >= 20 && i2 < 23 && i1 >= 5 && i1 < 12;
      im.data.push_back(masked ? -1.0f : v);
      im.variance.push_back(masked || unknown ? -1.0f : 0.25f * (v < 0 ? -v : v));
    }
  im.keys = {{"Dummy", "-1"}, {"Center_1", "33.5"}, {"Center_2", "20"}};
  return im;
}

TEST(VectorPath, BothPathsWriteTheSameBytes) {
  if (!vector_path::avx2_available()) GTEST_SKIP() << "this processor has no AVX2";
  test_support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  write_sequence(dir.path("a.kyt"), {input(1, 67, 41), input(2, 67, 41)});
  write_sequence(dir.path("b.kyt"), {input(3, 67, 41), input(4, 67, 41)});
  struct Row {
    const char *program;
    std::vector<std::string> options;
  };
  const std::vector<Row> rows = {
      {VESK_CIRCLE, {"-rsys", "center", "+var"}},
      {VESK_CIRCLE, {"-rsys", "center", "-pow", "2", "+var"}},
      {VESK_CIRCLE, {"-rsys", "center", "-pow", "-1", "-slop", "3", "+var"}},
      {VESK_CIRCLE, {"-rsys", "center", "-pow", "0.5", "-i1off", "0.5", "0.5", "+var"}},
      {VESK_CIRCLE, {"-rsys", "center", "-pow", "0", "-obin", "2", "2", "-i1ave", "+var"}},
      {VESK_SUBCOL, {"+var"}},
      {VESK_SUBCOL, {"-col1", "10", "-col2", "40", "-obin", "2", "2", "+var"}},
      {VESK_SUBCOL, {"-i1off", "0", "0.5", "-i1ave", "+var"}},
      {VESK_CIRCLE, {"-rsys", "center", "-obin", "2", "2"}},
      {VESK_CIRCLE, {"-rsys", "center", "-obin", "2", "2", "-i1ave"}},
      {VESK_SUBCOL, {}},
      {VESK_SUBCOL, {"-i1off", "0", "0.5"}},
      {VESK_CIRCLE, {"-rsys", "center", "-i1val", "_i1val*2+1"}},
      {VESK_CIRCLE, {"-rsys", "center", "-i1val", "sqrt(_i1val)", "+var"}},
  };
  for (const Row &row : rows) {
    std::string trace = row.program;
    for (const std::string &o : row.options)
      trace += " " + o;
    SCOPED_TRACE(trace);
    std::string bytes[2];
    for (int baseline = 0; baseline < 2; ++baseline) {
      std::vector<std::string> args = row.options;
      args.insert(args.end(), {"a.kyt"});
      if (std::string(row.program) == VESK_SUBCOL) args.push_back("b.kyt");
      args.push_back("out.kyt");
      std::remove(dir.path("out.kyt").c_str());
      if (baseline) setenv("VESK_VECTOR_PATH", "baseline", 1);
      const program_test::Result r = run(row.program, args, dir.path(""));
      unsetenv("VESK_VECTOR_PATH");
      ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
      bytes[baseline] = slurp(dir.path("out.kyt"));
    }
    EXPECT_FALSE(bytes[0].empty());
    EXPECT_TRUE(bytes[0] == bytes[1]) << "the baseline and the AVX2 loops differ";
  }
}

} // namespace
