// vesk_circle end to end: the built program on sequences written here, its
// output files against a direct computation of input * slop * radius^pow.
#include "program_support.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using program_test::Image;
using program_test::read_block;
using program_test::Result;
using program_test::run;
using program_test::write_sequence;

constexpr long W = 5, H = 4;

float value_at(long number, long i1, long i2) {
  return static_cast<float>(number * 100 + i2 * 10 + i1 + 1);
}

// An image of W x H pixels with centre (1.5, 2.5) in image coordinates, so
// that pixel (1, 2) lies exactly on it, and 0.5 mm pixels.
Image input_image(long number, bool variance = false,
                  std::vector<std::pair<std::string, std::string>> extra = {}) {
  Image im;
  im.number = number;
  im.dim1 = W;
  im.dim2 = H;
  for (long i2 = 0; i2 < H; ++i2)
    for (long i1 = 0; i1 < W; ++i1) {
      im.data.push_back(value_at(number, i1, i2));
      if (variance) im.variance.push_back(0.25f * value_at(number, i1, i2));
    }
  im.keys = {{"Dummy", "-1"},
             {"Center_1", "1.5"},
             {"Center_2", "2.5"},
             {"PSize_1", "0.5e-3"},
             {"PSize_2", "0.5e-3"}};
  im.keys.insert(im.keys.end(), extra.begin(), extra.end());
  return im;
}

// World coordinate of pixel i in the reference systems used here.
enum class Sys { image, center, normal };
float world(Sys sys, long i, float center, float psize) {
  const float image = static_cast<float>(i) + 0.5f;
  switch (sys) {
  case Sys::image:
    return image;
  case Sys::center:
    return image - center;
  case Sys::normal:
    return (image - center) * psize;
  }
  return 0.0f;
}

// The expected output pixel, or the dummy -1 where the program leaves it.
float expected(float v, Sys sys, long i1, long i2, float slop, float power) {
  const float w1 = world(sys, i1, 1.5f, 0.5e-3f), w2 = world(sys, i2, 2.5f, 0.5e-3f);
  const float r = std::sqrt(w1 * w1 + w2 * w2);
  if (power < 0.0f && r <= 0.0f) return -1.0f;
  return v * (slop * std::pow(r, power));
}

class Circle : public testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(dir.ok()); }

  Result circle(std::vector<std::string> args, const std::string &input = "") {
    return run(VESK_CIRCLE, args, dir.path(""), input);
  }

  // Every pixel of output image `number` (chain `chain`) against `expect`.
  void check(const std::string &path, long number, const std::function<float(long, long)> &expect,
             int chain = 1) {
    const program_test::Block b = read_block(path, number, chain);
    ASSERT_TRUE(b.found) << path << " image " << number << " chain " << chain;
    ASSERT_EQ(b.dim1, W);
    ASSERT_EQ(b.dim2, H);
    for (long i2 = 0; i2 < H; ++i2)
      for (long i1 = 0; i1 < W; ++i1) {
        const float got = b.data[static_cast<std::size_t>(i2 * W + i1)], want = expect(i1, i2);
        if (want == -1.0f) // a dummy; the writer may stamp it with another dummy value
          EXPECT_NEAR(got, -1.0f, 0.1f) << "pixel (" << i1 << ", " << i2 << ")";
        else
          EXPECT_FLOAT_EQ(got, want) << "image " << number << " pixel (" << i1 << ", " << i2 << ")";
      }
  }

  test_support::TempDir dir;
};

// The weighting for each combination that matters: defaults, a power of 0
// (also at radius 0), a negative power at radius 0, the three reference
// systems, options against positional answers.
TEST_F(Circle, Weighting) {
  struct Row {
    const char *what;
    std::vector<std::string> options;    // before the file names
    std::vector<std::string> positional; // after them
    Sys sys;
    float slop, power;
  };
  const std::vector<Row> rows = {
      {"defaults", {}, {}, Sys::image, 1.0f, 1.0f},
      {"power 0", {"-pow", "0", "-slop", "3"}, {}, Sys::center, 3.0f, 0.0f},
      {"negative power at the centre",
       {"-rsys", "center", "-pow", "-2"},
       {},
       Sys::center,
       1.0f,
       -2.0f},
      {"normal system",
       {"-rsys", "normal", "-slop", "1e3", "-pow", "1.5"},
       {},
       Sys::normal,
       1e3f,
       1.5f},
      {"expressions as options",
       {"-rsys", "center", "-slop", "2*3", "-pow", "1/2"},
       {},
       Sys::center,
       6.0f,
       0.5f},
      {"positional slope and power",
       {"-rsys", "center"},
       {"1", "1", "1", "...", "...", "...", "1.0", "0.0", "2.5", "2"},
       Sys::center,
       2.5f,
       2.0f},
      {"positional answers replace options",
       {"-slop", "7", "-pow", "3"},
       {"1", "1", "1", "...", "...", "...", "1.0", "0.0", "0.5", "1"},
       Sys::image,
       0.5f,
       1.0f},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const std::string in = dir.path("in.kyt"), out = dir.path("out.kyt");
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    write_sequence(in, {input_image(1)});
    std::vector<std::string> args = row.options;
    args.push_back("in.kyt");
    args.push_back("out.kyt");
    args.insert(args.end(), row.positional.begin(), row.positional.end());
    const Result r = circle(args);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    check(out, 1, [&](long i1, long i2) {
      return expected(value_at(1, i1, i2), row.sys, i1, i2, row.slop, row.power);
    });
  }
}

// Several images, output factor and constant, and the variance scaled by the
// square of the factor.
TEST_F(Circle, SequenceFactorsAndVariance) {
  write_sequence(dir.path("in.kyt"),
                 {input_image(1, true), input_image(2, true), input_image(3, true)});
  const Result r = circle({"-rsys", "center", "-ofac", "2", "-ocon", "5", "-slop", "1.5", "in.kyt",
                           "out.kyt", "2", "3"});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(program_test::block_numbers(dir.path("out.kyt")), (std::vector<long>{2, 3}));
  for (long n = 2; n <= 3; ++n) {
    check(dir.path("out.kyt"), n, [&](long i1, long i2) {
      return 2.0f * expected(value_at(n, i1, i2), Sys::center, i1, i2, 1.5f, 1.0f) + 5.0f;
    });
    check(
        dir.path("out.kyt"), n,
        [&](long i1, long i2) {
          const float f = expected(1.0f, Sys::center, i1, i2, 1.5f, 1.0f);
          return 0.25f * value_at(n, i1, i2) * f * f * 4.0f;
        },
        -1);
  }
  EXPECT_NE(r.out.find("Writing : out.kyt, Image : 2"), std::string::npos) << r.out;
}

// The factors of a power are kept from image to image: they must follow
// every change of the geometry, along either axis alone, and come back
// when it does.
TEST_F(Circle, FactorsFollowTheGeometryOfEveryImage) {
  struct Geometry {
    float center_1, center_2, offset_2;
  };
  struct Row {
    const char *what;
    Geometry images[3];
  };
  const std::vector<Row> rows = {
      {"both centres", {{1.5f, 2.5f, 0.0f}, {2.25f, 0.75f, 0.0f}, {1.5f, 2.5f, 0.0f}}},
      {"Center_2 only", {{1.5f, 2.5f, 0.0f}, {1.5f, 1.25f, 0.0f}, {1.5f, 2.5f, 0.0f}}},
      {"Offset_2 only", {{1.5f, 2.5f, 0.0f}, {1.5f, 2.5f, 2.0f}, {1.5f, 2.5f, 0.0f}}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove(dir.path("in.kyt"));
    std::filesystem::remove(dir.path("out.kyt"));
    std::vector<Image> images;
    for (long n = 1; n <= 3; ++n) {
      const Geometry &g = row.images[n - 1];
      images.push_back(input_image(n, false,
                                   {{"Center_1", std::to_string(g.center_1)},
                                    {"Center_2", std::to_string(g.center_2)},
                                    {"Offset_2", std::to_string(g.offset_2)}}));
    }
    write_sequence(dir.path("in.kyt"), images);
    const Result r = circle({"-rsys", "center", "-pow", "-1.5", "in.kyt", "out.kyt"});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    for (long n = 1; n <= 3; ++n)
      check(dir.path("out.kyt"), n, [&](long i1, long i2) {
        const Geometry &g = row.images[n - 1];
        const float w1 = static_cast<float>(i1) + 0.5f - g.center_1;
        const float w2 = static_cast<float>(i2) + g.offset_2 + 0.5f - g.center_2;
        const float radius = std::sqrt(w1 * w1 + w2 * w2);
        return radius <= 0.0f ? -1.0f : value_at(n, i1, i2) * std::pow(radius, -1.5f);
      });
  }
}

// Runs that fail: the exit status, the line of the final report that says
// what failed, and no output file left behind unless it was there before
// (then it keeps the images it had).
TEST_F(Circle, FailedRuns) {
  struct Edit {
    const char *block, *from, *to; // see program_test::edit_header
  };
  struct Row {
    const char *what;
    std::vector<std::pair<std::string, std::string>> keys; // of every input image
    std::vector<Edit> edits;                               // of the input file
    bool output_before;   // out.kyt holds image 1 of an earlier run
    long file_size_limit; // bytes, 0: none
    std::vector<std::string> args;
    int exit_status;
    std::string report;             // a line of standard error; "DIR/" is the test folder
    std::vector<long> output_after; // images of out.kyt (none: no file)
  };
  const std::vector<Row> rows = {
      {"letters after a number",
       {{"Center_1", "12abc"}},
       {},
       false,
       0,
       {"in.kyt", "out.kyt"},
       100,
       "Center_1 of image 1 of DIR/in.kyt is not a number: 12abc",
       {}},
      {"letters for a number",
       {{"Center_2", "abc"}},
       {},
       false,
       0,
       {"in.kyt", "out.kyt"},
       100,
       "Center_2 of image 1 of DIR/in.kyt is not a number: abc",
       {}},
      {"a call after the dummy",
       {{"Dummy", "-1x("}},
       {},
       false,
       0,
       {"in.kyt", "out.kyt"},
       100,
       "Dummy of image 1 of DIR/in.kyt is not a number: -1x(",
       {}},
      {"a unit after white space",
       {{"SampleDistance", "2.1 m"}, {"WaveLength", "1e-10 m"}},
       {},
       false,
       0,
       {"in.kyt", "out.kyt", "1", "1"},
       0,
       "",
       {1}},
      // More than any address space holds, so that no setting of the
      // system lends it.
      {"an image too large for memory",
       {},
       {{"1.Image.Psd", "Dim_1 = 5 ;", "Dim_1 = 2147483647 ;"},
        {"1.Image.Psd", "Dim_2 = 4 ;", "Dim_2 = 2147483647 ;"}},
       false,
       0,
       {"in.kyt", "out.kyt"},
       21,
       "out of memory for image 1 of DIR/in.kyt: 2147483647 x 2147483647 floats "
       "(18446744056529682436 bytes)",
       {}},
      {"an image with less data than its header says, after one written",
       {},
       {{"2.Image.Psd", "Dim_2 = 4 ;", "Dim_2 = 400 ;"}},
       false,
       0,
       {"in.kyt", "out.kyt"},
       100,
       "image 2 of DIR/in.kyt",
       {}},
      {"a power that is no number",
       {},
       {},
       false,
       0,
       {"-pow", "abc", "in.kyt", "out.kyt"},
       255,
       "abc",
       {}},
      {"a full disk",
       {},
       {},
       false,
       12000,
       {"in.kyt", "out.kyt"},
       100,
       "writing image 2 to DIR/out.kyt: File too large",
       {}},
      {"a full disk, output there before",
       {},
       {},
       true,
       12000,
       {"in.kyt", "out.kyt", "2", "3"},
       100,
       "writing image 2 to DIR/out.kyt: File too large",
       {1}},
  };
  const std::string folder = dir.path("");
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const std::string in = dir.path("in.kyt"), out = dir.path("out.kyt");
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    write_sequence(in, {input_image(1, false, row.keys), input_image(2, false, row.keys),
                        input_image(3, false, row.keys)});
    if (row.output_before) {
      write_sequence(dir.path("first.kyt"), {input_image(1)});
      ASSERT_EQ(circle({"first.kyt", "out.kyt"}).exit_status, 0);
    }
    for (const Edit &e : row.edits)
      program_test::edit_header(in, e.block, e.from, e.to);
    const Result r = run(VESK_CIRCLE, row.args, folder, "", row.file_size_limit);
    EXPECT_EQ(r.exit_status, row.exit_status) << r.out << r.err;
    std::string report = row.report;
    if (const std::size_t at = report.find("DIR/"); at != std::string::npos)
      report.replace(at, 4, folder);
    if (!report.empty()) {
      EXPECT_NE(r.err.find("\n" + report + "\n"), std::string::npos) << r.err;
    }
    EXPECT_EQ(std::filesystem::exists(out), !row.output_after.empty());
    if (!row.output_after.empty()) {
      EXPECT_EQ(program_test::block_numbers(out), row.output_after);
      check(out, 1, [](long i1, long i2) {
        return expected(value_at(1, i1, i2), Sys::image, i1, i2, 1.0f, 1.0f);
      });
    }
  }
}

} // namespace
