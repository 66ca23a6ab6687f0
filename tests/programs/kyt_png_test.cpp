// kyt png end to end: the written PNG file decoded with libpng: size,
// orientation (first data row at the bottom, as the help says), grey values
// for a given range, transparency of dummies, --log, the default percentile
// range, colour maps and the errors.
#include "kyt_tool_support.h"
#include "program_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using program_test::Result;

class KytPng : public program_test::KytTool {
protected:
  // Writes image 1 (w x h, row after row) with Dummy -1 and makes its PNG.
  kyt_test::Rgba picture(long w, long h, const std::vector<float> &data,
                         std::vector<std::string> options) {
    program_test::Image im;
    im.dim1 = w;
    im.dim2 = h;
    im.data = data;
    im.keys = {{"Dummy", "-1"}, {"DDummy", "0.1"}};
    std::filesystem::remove(path("in.kyt"));
    std::filesystem::remove(path("out.png"));
    program_test::write_sequence(path("in.kyt"), {im});
    std::vector<std::string> args{"png", "in.kyt", "-n", "1", "-o", "out.png"};
    args.insert(args.end(), options.begin(), options.end());
    const Result r = kyt(args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return kyt_test::read_png(path("out.png"));
  }
};

// The grey value of picture pixel (x, y), y counted from the top; -1 when
// the pixel is transparent or not grey.
int grey(const kyt_test::Rgba &p, std::uint32_t x, std::uint32_t y) {
  const unsigned char *c = p.at(x, y);
  if (c[3] != 255 || c[0] != c[1] || c[1] != c[2]) return -1;
  return c[0];
}

TEST_F(KytPng, FirstDataValueIsTheLowerLeftPixel) {
  // 3 x 2: data (0, 0) marked; (2, 1), the last value, at half the range.
  const kyt_test::Rgba p = picture(3, 2, {100, 0, 0, 0, 0, 50}, {"--range", "0", "100"});
  ASSERT_EQ(p.w, 3u);
  ASSERT_EQ(p.h, 2u);
  EXPECT_EQ(grey(p, 0, 1), 255); // bottom left
  EXPECT_EQ(grey(p, 0, 0), 0);   // top left
  EXPECT_EQ(grey(p, 2, 1), 0);   // bottom right
  EXPECT_EQ(grey(p, 2, 0), 128); // top right: the last data value
}

TEST_F(KytPng, RangeMapsLinearlyAndClips) {
  // Picture row 0 is data row 1.
  const std::vector<float> data{20, 40, -50, 300, 60, 80, 100, 120};
  const kyt_test::Rgba p = picture(4, 2, data, {"--range", "20", "120"});
  struct Case {
    std::uint32_t x, y;
    int grey;
  };
  for (const Case &c : {Case{0, 1, 0}, Case{1, 1, 51}, Case{2, 1, 0}, Case{3, 1, 255},
                        Case{0, 0, 102}, Case{1, 0, 153}, Case{2, 0, 204}, Case{3, 0, 255}})
    EXPECT_EQ(grey(p, c.x, c.y), c.grey) << c.x << ", " << c.y;
}

TEST_F(KytPng, DummiesAreTransparentEverythingElseOpaque) {
  const std::vector<float> data{-1, 5, -1.05f, 7, 8, -0.85f};
  const kyt_test::Rgba p = picture(3, 2, data, {"--range", "0", "10"});
  // Data row 0 is picture row 1; -0.85 is outside the tolerance 0.1.
  EXPECT_EQ(p.at(0, 1)[3], 0);
  EXPECT_EQ(p.at(1, 1)[3], 255);
  EXPECT_EQ(p.at(2, 1)[3], 0);
  EXPECT_EQ(p.at(0, 0)[3], 255);
  EXPECT_EQ(p.at(1, 0)[3], 255);
  EXPECT_EQ(p.at(2, 0)[3], 255);
  EXPECT_EQ(grey(p, 2, 0), 0); // -0.85 clipped to the dark end
}

TEST_F(KytPng, LogMapsDecades) {
  const std::vector<float> data{1, 10, 100, 0.5f, 5, 1000};
  const kyt_test::Rgba p = picture(3, 2, data, {"--log", "--range", "1", "100"});
  EXPECT_EQ(grey(p, 0, 1), 0);
  EXPECT_EQ(grey(p, 1, 1), 128);
  EXPECT_EQ(grey(p, 2, 1), 255);
  EXPECT_EQ(grey(p, 0, 0), 0);  // 0.5, below LO
  EXPECT_EQ(grey(p, 1, 0), 89); // 5: 0.699 of the 2 decades, 89.1
  EXPECT_EQ(grey(p, 2, 0), 255);
}

// On the log scale 0 and negative values take the lowest colour of the map;
// only the dummy (-1 within 0.1; -0.85 is none) is transparent or, with
// --mask-colour, painted in that colour.
TEST_F(KytPng, LogShowsValuesNotAboveZeroInTheLowestColourAndDummiesAsDummies) {
  const std::vector<float> data{0, -5, -1, -0.85f, 100, 1};
  const unsigned char low[4] = {68, 1, 84, 255}, high[4] = {253, 231, 37, 255};
  for (const bool masked : {false, true}) {
    SCOPED_TRACE(masked ? "--mask-colour red" : "dummies transparent");
    std::vector<std::string> options{"--log", "--range", "1", "100", "--colormap", "viridis"};
    if (masked) options.insert(options.end(), {"--mask-colour", "red"});
    const kyt_test::Rgba p = picture(3, 2, data, options);
    ASSERT_EQ(p.w, 3u);
    // Data row 0 is picture row 1.
    for (const auto &[x, y] : {std::pair{0u, 1u}, {1u, 1u}, {0u, 0u}, {2u, 0u}})
      for (int k = 0; k < 4; ++k)
        EXPECT_EQ(p.at(x, y)[k], low[k]) << x << ", " << y;
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(p.at(1, 0)[k], high[k]);
    const unsigned char *dummy = p.at(2, 1);
    if (masked) {
      EXPECT_EQ(dummy[0], 255);
      EXPECT_EQ(dummy[1], 0);
      EXPECT_EQ(dummy[2], 0);
      EXPECT_EQ(dummy[3], 255);
    } else {
      EXPECT_EQ(dummy[3], 0);
    }
  }
}

TEST_F(KytPng, LogDefaultRangeTakesOnlyValuesAboveZero) {
  // The decades 0, 1, 2 of 1, 10, 100: the 1st percentile is 0.02, the
  // 99.5th 1.99; 0 and -5 take the lowest colour, -1 is the dummy.
  const kyt_test::Rgba p = picture(3, 2, {1, 10, 100, 0, -5, -1}, {"--log"});
  EXPECT_EQ(grey(p, 0, 1), 0);
  EXPECT_EQ(grey(p, 1, 1), 127); // (1 - 0.02) / 1.97 * 255 = 126.85
  EXPECT_EQ(grey(p, 2, 1), 255);
  EXPECT_EQ(grey(p, 0, 0), 0);
  EXPECT_EQ(grey(p, 1, 0), 0);
  EXPECT_EQ(p.at(2, 0)[3], 0);
}

TEST_F(KytPng, DefaultRangeRunsFromThe1stToThe995thPercentile) {
  // 0 ... 99 and a dummy that must not count: the 1st percentile is 0.99,
  // the 99.5th 98.505.
  std::vector<float> data;
  for (int i = 0; i < 100; ++i)
    data.push_back(static_cast<float>(i));
  data.push_back(-1);
  data.push_back(-1);
  const kyt_test::Rgba p = picture(102, 1, data, {});
  ASSERT_EQ(p.w, 102u);
  EXPECT_EQ(grey(p, 0, 0), 0);
  EXPECT_EQ(grey(p, 1, 0), 0);
  EXPECT_EQ(grey(p, 2, 0), 3);    // (2 - 0.99) / 97.515 * 255 = 2.64
  EXPECT_EQ(grey(p, 50, 0), 128); // 128.16
  EXPECT_EQ(grey(p, 98, 0), 254); // 253.68
  EXPECT_EQ(grey(p, 99, 0), 255);
  EXPECT_EQ(p.at(100, 0)[3], 0);
}

TEST_F(KytPng, ColourMapsRunBetweenTheirEndColours) {
  struct Case {
    const char *name;
    unsigned char low[3], high[3];
  };
  for (const Case &c :
       {Case{"gray", {0, 0, 0}, {255, 255, 255}}, Case{"viridis", {68, 1, 84}, {253, 231, 37}},
        Case{"magma", {0, 0, 4}, {252, 253, 191}}}) {
    SCOPED_TRACE(c.name);
    const kyt_test::Rgba p = picture(2, 1, {0, 1}, {"--range", "0", "1", "--colormap", c.name});
    ASSERT_EQ(p.w, 2u);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(p.at(0, 0)[k], c.low[k]);
      EXPECT_EQ(p.at(1, 0)[k], c.high[k]);
    }
  }
}

TEST_F(KytPng, Errors) {
  program_test::Image im;
  im.dim1 = 2;
  im.dim2 = 2;
  im.data = {1, 2, 3, 4};
  program_test::write_sequence(path("in.kyt"), {im});
  test_support::write_file(path("text.txt"), "no data\n");
  test_support::write_file(path("taken.png"), "precious");
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases{
      {"missing file", {"none.kyt", "-n", "1", "-o", "o.png"}, 1},
      {"not a kyt file", {"text.txt", "-n", "1", "-o", "o.png"}, 1},
      {"missing image", {"in.kyt", "-n", "3", "-o", "o.png"}, 1},
      {"missing variance", {"in.kyt", "-n", "1", "--chain", "variance", "-o", "o.png"}, 1},
      {"existing output", {"in.kyt", "-n", "1", "-o", "taken.png"}, 1},
      {"unknown chain", {"in.kyt", "-n", "1", "--chain", "mask", "-o", "o.png"}, 2},
      {"empty range", {"in.kyt", "-n", "1", "-o", "o.png", "--range", "5", "5"}, 2},
      {"reversed range", {"in.kyt", "-n", "1", "-o", "o.png", "--range", "5", "1"}, 2},
      {"range not a number", {"in.kyt", "-n", "1", "-o", "o.png", "--range", "a", "1"}, 2},
      {"log of a range from 0",
       {"in.kyt", "-n", "1", "-o", "o.png", "--log", "--range", "0", "1"},
       2},
      {"unknown colour map", {"in.kyt", "-n", "1", "-o", "o.png", "--colormap", "jet"}, 2},
      {"no output", {"in.kyt", "-n", "1"}, 2},
      {"no number", {"in.kyt", "-o", "o.png"}, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = kyt(args);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_FALSE(r.err.empty());
    EXPECT_FALSE(std::filesystem::exists(path("o.png")));
  }
  EXPECT_EQ(test_support::read_file(path("taken.png")), "precious");
}

TEST_F(KytPng, HelpStatesTheOrientation) {
  const Result r = kyt({"png", "--help"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.out.find("BOTTOM"), std::string::npos) << r.out;
}

} // namespace
