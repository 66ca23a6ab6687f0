// Both programs in every reference system on an output grid that coincides
// with the input's. World coordinates in metres (pixel sizes such as 1e-4,
// which no float holds exactly) must not move a footprint off its input
// pixel: every system gives the bits of the image system, data and
// variances, and no known variance becomes unknown next to an unknown one.
#include "program_support.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using program_test::Block;
using program_test::Image;
using program_test::read_block;
using program_test::run;
using program_test::write_sequence;

constexpr float dummy = -1.0f;

// The input: values 10 .. 1000 without a pattern, a masked patch of
// dummies, valid pixels of unknown variance (a patch and the last row), and a
// centre that is no pixel border.
Image input(long w, long h, const std::string &pixel) {
  Image im;
  im.dim1 = w;
  im.dim2 = h;
  std::uint32_t state = 12345;
  for (long i2 = 0; i2 < h; ++i2)
    for (long i1 = 0; i1 < w; ++i1) {
      state = state * 1664525u + 1013904223u;
      const float v = 10.0f + static_cast<float>(state >> 8) * (990.0f / 16777216.0f);
      const bool masked = i2 >= 5 && i2 < 8 && i1 >= 3 && i1 < 6;
      const bool unknown = (i2 >= 10 && i2 < 13 && i1 >= 20 && i1 < 24) || i2 == h - 1;
      im.data.push_back(masked ? dummy : v);
      im.variance.push_back(masked || unknown ? -1.0f : 0.5f * v);
    }
  im.keys = {{"Dummy", "-1"},        {"Center_1", "33.28"}, {"Center_2", "22.56"},
             {"PSize_1", pixel},     {"PSize_2", pixel},    {"SampleDistance", "2.5"},
             {"WaveLength", "1e-10"}};
  return im;
}

bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

class ReferenceSystems : public testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(dir.ok()); }

  // Output image 1 and its variance (empty without) of one run.
  struct Output {
    Block data, variance;
  };
  Output program(const std::string &exe, const std::vector<std::string> &args,
                 const std::string &out) {
    std::remove(dir.path(out).c_str());
    const program_test::Result r = run(exe, args, dir.path(""));
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    return {read_block(dir.path(out), 1), read_block(dir.path(out), 1, -1)};
  }

  test_support::TempDir dir;
};

TEST_F(ReferenceSystems, CoincidingGridsGiveTheBitsOfTheImageSystem) {
  struct Geometry {
    long w, h;
    const char *pixel;
    std::vector<std::string> options;
  };
  const std::vector<Geometry> geometries = {
      {64, 48, "1e-4", {}},
      {64, 48, "172e-6", {}},
      {64, 48, "75e-6", {}},
      {63, 47, "1e-4", {}},
      {63, 47, "172e-6", {}},
      {63, 47, "75e-6", {}},
      // output moved by whole pixels, output binned
      {63, 47, "172e-6", {"-shft", "3", "-2"}},
      {64, 48, "75e-6", {"-obin", "2", "2"}},
  };
  struct Program {
    const char *exe;
    std::vector<std::string> options, inputs;
  };
  // A power of 0 makes the factor 3 in every system; the radius would not.
  const Program programs[] = {{VESK_CIRCLE, {"-pow", "0", "-slop", "3"}, {"in.kyt"}},
                              {VESK_SUBCOL, {}, {"in.kyt", "in.kyt"}}};

  for (const Geometry &g : geometries) {
    const Image in = input(g.w, g.h, g.pixel);
    write_sequence(dir.path("in.kyt"), {in});
    for (const Program &p : programs)
      for (const char *variance : {"+var", "-var"}) {
        auto args_in = [&](const char *system) {
          std::vector<std::string> a = {"-rsys", system, variance};
          a.insert(a.end(), g.options.begin(), g.options.end());
          a.insert(a.end(), p.options.begin(), p.options.end());
          a.insert(a.end(), p.inputs.begin(), p.inputs.end());
          a.push_back("out.kyt");
          return a;
        };
        SCOPED_TRACE(std::string(p.exe) + " " + variance + " " + std::to_string(g.w) + "x" +
                     std::to_string(g.h) + " pixel " + g.pixel + " " +
                     (g.options.empty() ? "" : g.options[0]));
        const Output image = program(p.exe, args_in("image"), "out.kyt");
        ASSERT_TRUE(image.data.found);
        ASSERT_EQ(image.variance.found, variance[0] == '+');
        for (const char *system : {"center", "normal", "real"}) {
          SCOPED_TRACE(system);
          const Output o = program(p.exe, args_in(system), "out.kyt");
          EXPECT_TRUE(same_bits(o.data.data, image.data.data));
          EXPECT_TRUE(same_bits(o.variance.data, image.variance.data));
        }

        // Without a change of grid, vesk_circle multiplies every pixel by 3
        // and its known variance by 3 twice; dummies and unknown variances
        // stay what they are (the writer may store them as another value
        // within the dummy's tolerance).
        if (p.exe != std::string(VESK_CIRCLE) || !g.options.empty()) continue;
        auto unknown = [](float v) { return std::fabs(v - dummy) <= 0.1f; };
        for (std::size_t k = 0; k < in.data.size(); ++k) {
          const bool valid = in.data[k] != dummy;
          if (valid)
            EXPECT_EQ(image.data.data[k], in.data[k] * 3.0f) << k;
          else
            EXPECT_TRUE(unknown(image.data.data[k])) << k;
          if (!image.variance.found || !valid) continue;
          if (in.variance[k] >= 0.0f)
            EXPECT_EQ(image.variance.data[k], in.variance[k] * 3.0f * 3.0f) << k;
          else
            EXPECT_TRUE(unknown(image.variance.data[k])) << k;
        }
      }
  }
}

} // namespace
