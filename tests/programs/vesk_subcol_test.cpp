// vesk_subcol end to end: the built program on sequences written here, its
// output files against a direct computation of image 1 minus the averaged
// columns of image 2.
#include "program_support.h"

#include <string>
#include <vector>

namespace {

using program_test::Image;
using program_test::read_block;
using program_test::Result;
using program_test::run;
using program_test::write_sequence;

constexpr long W = 4, H = 3;

float first_value(long number, long i1, long i2) {
  return static_cast<float>(number * 1000 + i2 * 40 + i1 * 3);
}
float second_value(long number, long i1, long i2) {
  return static_cast<float>(number * 10 + i2 * 2 + i1 * i1);
}

Image image(long number, float (*value)(long, long, long), bool variance = false) {
  Image im;
  im.number = number;
  im.dim1 = W;
  im.dim2 = H;
  for (long i2 = 0; i2 < H; ++i2)
    for (long i1 = 0; i1 < W; ++i1) {
      im.data.push_back(value(number, i1, i2));
      if (variance) im.variance.push_back(1.0f + static_cast<float>(i1 + i2));
    }
  im.keys = {{"Dummy", "-1"}};
  return im;
}

// How a run is expected to combine the two images.
struct Expect {
  long first_col = 0, last_col = W - 1; // averaged columns of image 2
  bool average = true;                  // mean or sum of the columns
  float f1 = 1, c1 = 0, f2 = 1, c2 = 0, fo = 1, co = 0;
};

// Row profile of image 2 (number n2) and the output pixel, computed directly.
float profile(const Expect &e, long n2, long i2) {
  float sum = 0.0f;
  for (long c = e.first_col; c <= e.last_col; ++c)
    sum += second_value(n2, c, i2) * e.f2 + e.c2;
  return e.average ? sum / static_cast<float>(e.last_col - e.first_col + 1) : sum;
}
float output(const Expect &e, long n1, long n2, long i1, long i2) {
  return ((first_value(n1, i1, i2) * e.f1 + e.c1) - profile(e, n2, i2)) * e.fo + e.co;
}

class Subcol : public testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(dir.ok()); }

  Result subcol(const std::vector<std::string> &args) {
    return run(VESK_SUBCOL, args, dir.path(""));
  }

  // Output image `n` made of image n1 and image n2.
  void check(const std::string &name, long n, long n1, long n2, const Expect &e) {
    const program_test::Block b = read_block(dir.path(name), n);
    ASSERT_TRUE(b.found) << name << " image " << n;
    ASSERT_EQ(b.dim1, W);
    ASSERT_EQ(b.dim2, H);
    for (long i2 = 0; i2 < H; ++i2)
      for (long i1 = 0; i1 < W; ++i1)
        EXPECT_FLOAT_EQ(b.data[static_cast<std::size_t>(i2 * W + i1)], output(e, n1, n2, i1, i2))
            << "image " << n << " pixel (" << i1 << ", " << i2 << ")";
  }

  test_support::TempDir dir;
};

// The averaged band of columns: all of image 2, a band given by "col1" and
// "col2" as world coordinates (pixel k spans k + 0.5 +- 0.5 in the image
// system), the same band reversed, and sums instead of means.
TEST_F(Subcol, ColumnBands) {
  struct Row {
    const char *what;
    std::vector<std::string> options;
    Expect expect;
  };
  const std::vector<Row> rows = {
      {"whole width", {}, {}},
      {"columns 1 and 2", {"-col1", "1", "-col2", "3"}, {1, 2}},
      {"reversed", {"-col1", "3", "-col2", "1"}, {1, 2}},
      {"beyond the image", {"-col1", "2", "-col2", "100"}, {2, 3}},
      {"sums on block 2", {"-i2ave", "-col1", "0", "-col2", "2"}, {0, 1, false}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove(dir.path("a.kyt"));
    std::filesystem::remove(dir.path("b.kyt"));
    std::filesystem::remove(dir.path("out.kyt"));
    write_sequence(dir.path("a.kyt"), {image(1, first_value)});
    write_sequence(dir.path("b.kyt"), {image(1, second_value)});
    std::vector<std::string> args = row.options;
    args.insert(args.end(), {"a.kyt", "b.kyt", "out.kyt"});
    const Result r = subcol(args);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    check("out.kyt", 1, 1, 1, row.expect);
  }
}

// Factors and constants of all three blocks as positional answers, and a
// second sequence of one image used for every step of the first.
TEST_F(Subcol, FactorsConstantsAndReusedImage) {
  write_sequence(dir.path("a.kyt"),
                 {image(1, first_value), image(2, first_value), image(3, first_value)});
  write_sequence(dir.path("b.kyt"), {image(5, second_value)});
  const Result r = subcol({"a.kyt", "b.kyt", "out.kyt", "1", "3", "1", "5", "...", "...", "...",
                           "2", "1", "0.5", "-3", "4", "10"});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  Expect e;
  e.f1 = 2, e.c1 = 1, e.f2 = 0.5f, e.c2 = -3, e.fo = 4, e.co = 10;
  for (long n = 1; n <= 3; ++n)
    check("out.kyt", n, n, 5, e);
  EXPECT_NE(r.out.find("image in 2         : 5\n"), std::string::npos) << r.out;
}

// A row of image 2 that holds only dummies leaves that output row at the
// dummy; the other rows are computed.
TEST_F(Subcol, DummyRows) {
  Image b = image(1, second_value);
  for (long i1 = 0; i1 < W; ++i1)
    b.data[static_cast<std::size_t>(1 * W + i1)] = -1.0f;
  write_sequence(dir.path("a.kyt"), {image(1, first_value)});
  write_sequence(dir.path("b.kyt"), {b});
  const Result r = subcol({"a.kyt", "b.kyt", "out.kyt"});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  const program_test::Block out = read_block(dir.path("out.kyt"), 1);
  ASSERT_TRUE(out.found);
  for (long i2 = 0; i2 < H; ++i2)
    for (long i1 = 0; i1 < W; ++i1)
      if (i2 == 1) // a dummy; the writer may stamp it with another dummy value
        EXPECT_NEAR(out.data[static_cast<std::size_t>(i2 * W + i1)], -1.0f, 0.1f) << i1;
      else
        EXPECT_FLOAT_EQ(out.data[static_cast<std::size_t>(i2 * W + i1)],
                        output(Expect{}, 1, 1, i1, i2))
            << i1 << ", " << i2;
}

// Variance: that of image 1 plus that of the averaged profile.
TEST_F(Subcol, Variance) {
  write_sequence(dir.path("a.kyt"), {image(1, first_value, true)});
  write_sequence(dir.path("b.kyt"), {image(1, second_value, true)});
  const Result r = subcol({"-col1", "1", "-col2", "3", "a.kyt", "b.kyt", "out.kyt"});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  check("out.kyt", 1, 1, 1, Expect{1, 2});
  const program_test::Block var = read_block(dir.path("out.kyt"), 1, -1);
  ASSERT_TRUE(var.found);
  for (long i2 = 0; i2 < H; ++i2)
    for (long i1 = 0; i1 < W; ++i1) {
      const float v1 = 1.0f + static_cast<float>(i1 + i2);
      const float profile_var =
          ((1.0f + static_cast<float>(1 + i2)) + (1.0f + static_cast<float>(2 + i2))) / 4.0f;
      EXPECT_FLOAT_EQ(var.data[static_cast<std::size_t>(i2 * W + i1)], v1 + profile_var)
          << i1 << ", " << i2;
    }
}

// Inputs stored otherwise: a gzip-compressed file and big-endian 32-bit
// integers; the result is the same as from plain floats. The second
// sequence follows the first only with an increment of its own.
TEST_F(Subcol, CompressedAndBigEndianInputs) {
  write_sequence(dir.path("a.kyt.gz"), {image(1, first_value), image(2, first_value)});
  write_sequence(dir.path("b.kyt"), {image(1, second_value), image(2, second_value)},
                 {SignedInteger, HighByteFirst});
  Result r = subcol({"a.kyt.gz", "b.kyt", "out.kyt", "1", "2"});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  for (long n = 1; n <= 2; ++n)
    check("out.kyt", n, n, 1, Expect{});

  r = subcol({"-i2inc", "1", "a.kyt.gz", "b.kyt", "stepped.kyt", "1", "2"});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  for (long n = 1; n <= 2; ++n)
    check("stepped.kyt", n, n, n, Expect{});
}

// Numbered file patterns: three files gathered into one output file, and
// one file split into numbered output files.
TEST_F(Subcol, NumberedFiles) {
  for (long f = 1; f <= 3; ++f) {
    Image a = image(f, first_value); // the values of image f as image 1 of file f
    a.number = 1;
    write_sequence(dir.path("a" + std::to_string(f) + ".kyt"), {a});
  }
  write_sequence(dir.path("b.kyt"), {image(1, second_value)});
  Result r = subcol({"-i1nam", "a%.kyt,1,3", "-i2nam", "b.kyt", "-onam", "all.kyt"});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(program_test::block_numbers(dir.path("all.kyt")), (std::vector<long>{1, 2, 3}));
  for (long n = 1; n <= 3; ++n)
    check("all.kyt", n, n, 1, Expect{});

  write_sequence(dir.path("many.kyt"), {image(1, first_value), image(2, first_value)});
  r = subcol({"-i1nam", "many.kyt", "-i2nam", "b.kyt", "-onam", "part%%.kyt"});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  check("part01.kyt", 1, 1, 1, Expect{});
  check("part02.kyt", 1, 2, 1, Expect{});
}

// Runs that fail name what failed, and leave no output file behind.
TEST_F(Subcol, FailedRuns) {
  struct Row {
    const char *what;
    std::vector<std::pair<std::string, std::string>> keys_b; // of the image of b.kyt
    std::vector<std::string> options;
    int exit_status;
    std::string report; // a line of standard error; "DIR/" is the test folder
  };
  const std::vector<Row> rows = {
      {"a dummy of the second sequence that is no number",
       {{"Dummy", "-1x("}},
       {},
       100,
       "Dummy of image 1 of DIR/b.kyt is not a number: -1x("},
      {"a first column that is no number", {}, {"-col1", "abc"}, 255, "abc"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove(dir.path("out.kyt"));
    Image b = image(1, second_value);
    b.keys.insert(b.keys.end(), row.keys_b.begin(), row.keys_b.end());
    write_sequence(dir.path("a.kyt"), {image(1, first_value)});
    write_sequence(dir.path("b.kyt"), {b});
    std::vector<std::string> args = row.options;
    args.insert(args.end(), {"a.kyt", "b.kyt", "out.kyt"});
    const Result r = subcol(args);
    EXPECT_EQ(r.exit_status, row.exit_status) << r.out << r.err;
    std::string report = row.report;
    if (const std::size_t at = report.find("DIR/"); at != std::string::npos)
      report.replace(at, 4, dir.path(""));
    EXPECT_NE(r.err.find("\n" + report + "\n"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path("out.kyt")));
  }
}

} // namespace
