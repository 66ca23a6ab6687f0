// kyt sample end to end: the built tool writes files that are read back with
// the library: dimensions, geometry keys, mask, variance, types, compression,
// reproducibility, refusal to overwrite and the usage errors.
#include "program_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using program_test::Block;
using program_test::read_block;
using program_test::Result;

class KytSample : public program_test::KytTool {
protected:
  // The arguments are taken by value, so putting the "sample" subcommand in front leaves the
  // caller's vector unchanged before the fixture's kyt runs the tool.
  Result sample(std::vector<std::string> args) {
    args.insert(args.begin(), "sample");
    return kyt(args);
  }

  // Every entry of the test folder, hidden ones included.
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir.path("")))
      names.push_back(e.path().filename().string());
    // Sorting makes the listing independent of directory iteration order, so it can be compared
    // with an expected vector.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// A missing key gives NAN, so every EXPECT_FLOAT_EQ, EXPECT_GT or EXPECT_LT on it fails instead of
// passing on a default of 0; a value that strtof cannot read gives 0.
float key_float(const Block &b, const char *key) {
  const auto it = b.keys.find(key);
  return it == b.keys.end() ? NAN : std::strtof(it->second.c_str(), nullptr);
}

// Rows (axis 2 index) and columns (axis 1 index) made of dummies only.
std::vector<long> full_rows(const Block &b, float dummy) {
  std::vector<long> rows;
  // Data is row-major with dim1 pixels per row, so pixel (x, y) sits at y * dim1 + x; the inner
  // loop stops at the first pixel that is not the dummy.
  for (long y = 0; y < b.dim2; ++y) {
    bool all = true;
    for (long x = 0; x < b.dim1 && all; ++x)
      all = b.data[static_cast<std::size_t>(y * b.dim1 + x)] == dummy;
    if (all) rows.push_back(y);
  }
  return rows;
}
std::vector<long> full_columns(const Block &b, float dummy) {
  std::vector<long> cols;
  for (long x = 0; x < b.dim1; ++x) {
    bool all = true;
    for (long y = 0; y < b.dim2 && all; ++y)
      all = b.data[static_cast<std::size_t>(y * b.dim1 + x)] == dummy;
    if (all) cols.push_back(x);
  }
  return cols;
}

TEST_F(KytSample, WritesNumberedImagesWithGeometryMaskAndVariance) {
  const Result r = sample({"s.kyt", "--dim", "96", "64", "--images", "3", "--variance"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // Standard output is exactly one line, and it names the written file.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_NE(r.out.find("s.kyt"), std::string::npos) << r.out;
  EXPECT_EQ(program_test::block_numbers(path("s.kyt"), 1), (std::vector<long>{1, 2, 3}));
  // With -1, the same selector that read_block uses for the variance below, the variance blocks
  // carry the same numbers 1 to 3 as the images.
  EXPECT_EQ(program_test::block_numbers(path("s.kyt"), -1), (std::vector<long>{1, 2, 3}));

  std::vector<float> first;
  for (long n = 1; n <= 3; ++n) {
    SCOPED_TRACE("image " + std::to_string(n));
    const Block b = read_block(path("s.kyt"), n);
    ASSERT_TRUE(b.found);
    ASSERT_EQ(b.dim1, 96);
    ASSERT_EQ(b.dim2, 64);
    EXPECT_FALSE(b.keys.at("Title").empty());
    EXPECT_FLOAT_EQ(key_float(b, "Dummy"), -1.0f);
    EXPECT_FLOAT_EQ(key_float(b, "DDummy"), 0.1f);
    EXPECT_FLOAT_EQ(key_float(b, "PSize_1"), 100e-6f);
    EXPECT_FLOAT_EQ(key_float(b, "PSize_2"), 100e-6f);
    EXPECT_GT(key_float(b, "SampleDistance"), 0.1f);
    EXPECT_GT(key_float(b, "WaveLength"), 1e-12f);
    EXPECT_LT(key_float(b, "WaveLength"), 1e-8f);
    const float c1 = key_float(b, "Center_1"), c2 = key_float(b, "Center_2");
    ASSERT_TRUE(c1 > 0 && c1 < 96 && c2 > 0 && c2 < 64) << c1 << " " << c2;

    // Pixel (x, y) has its centre at (x + 0.5, y + 0.5), the beam centre's
    // coordinates. The pixel under the beam centre is masked; every masked
    // pixel off the gap bands lies in a small disc around the centre.
    const auto at = [&](long x, long y) { return b.data[static_cast<std::size_t>(y * 96 + x)]; };
    // Truncating the centre gives the pixel that contains it: for example, c1 = 47.3 selects
    // column 47, whose centre at 47.5 lies within half a pixel.
    EXPECT_EQ(at(static_cast<long>(c1), static_cast<long>(c2)), -1.0f);
    // Rows and columns that are fully masked count as gap bands, and between one and eight of each
    // must exist.
    const std::vector<long> rows = full_rows(b, -1.0f), cols = full_columns(b, -1.0f);
    EXPECT_GE(rows.size(), 1u);
    EXPECT_LE(rows.size(), 8u);
    EXPECT_GE(cols.size(), 1u);
    EXPECT_LE(cols.size(), 8u);
    double inner = 0, outer = 0;
    long n_inner = 0, n_outer = 0;
    for (long y = 0; y < 64; ++y)
      for (long x = 0; x < 96; ++x) {
        const float v = at(x, y);
        const bool gap =
            std::count(rows.begin(), rows.end(), y) || std::count(cols.begin(), cols.end(), x);
        const double rad = std::hypot(x + 0.5 - c1, y + 0.5 - c2);
        if (v == -1.0f) {
          // A masked pixel is allowed only on a gap band or within 8 pixels of the beam centre.
          EXPECT_TRUE(gap || rad < 8.0) << x << "," << y << " r=" << rad;
          continue;
        }
        ASSERT_GE(v, 0.0f);
        ASSERT_EQ(v, std::floor(v)) << "counts are whole numbers";
        // The inner disc (radius under 12) and the outer region (beyond 30) give mean counts; the
        // ASSERTs below keep the divisions from being by zero.
        if (rad < 12) inner += v, ++n_inner;
        if (rad > 30) outer += v, ++n_outer;
      }
    ASSERT_GT(n_inner, 0);
    ASSERT_GT(n_outer, 0);
    // The inner mean must be more than ten times the outer mean; for example, an outer mean of 2
    // needs an inner mean above 20.
    EXPECT_GT(inner / n_inner, 10 * outer / n_outer) << "intensity falls off from the centre";

    // The variance is the counts, -1 (unknown) where masked.
    const Block v = read_block(path("s.kyt"), n, -1);
    ASSERT_TRUE(v.found);
    ASSERT_EQ(v.data.size(), b.data.size());
    for (std::size_t i = 0; i < b.data.size(); ++i)
      ASSERT_EQ(v.data[i], b.data[i] == -1.0f ? -1.0f : b.data[i]) << i;

    // The first image's data is kept so that images 2 and 3 can be checked to differ from it.
    if (n == 1)
      first = b.data;
    else
      EXPECT_NE(b.data, first) << "each image has its own noise";
  }
  // There is no fourth block, so exactly the three requested images were written.
  EXPECT_FALSE(read_block(path("s.kyt"), 4).found);
}

TEST_F(KytSample, SameSeedGivesSameBytes) {
  ASSERT_EQ(sample({"a.kyt", "--images", "2", "--seed", "5", "--variance"}).exit_status, 0);
  ASSERT_EQ(sample({"b.kyt", "--images", "2", "--seed", "5", "--variance"}).exit_status, 0);
  ASSERT_EQ(sample({"c.kyt", "--images", "2", "--seed", "6", "--variance"}).exit_status, 0);
  const std::string a = program_test::slurp(path("a.kyt"));
  // With the default dimensions, the file must exceed two 256 x 256 float images, that is 2 * 256
  // * 256 * 4 = 524,288 bytes.
  ASSERT_GT(a.size(), 2u * 256 * 256 * 4);
  // Comparing with == inside EXPECT_TRUE keeps a failure from printing both whole files.
  EXPECT_TRUE(a == program_test::slurp(path("b.kyt")));
  EXPECT_FALSE(a == program_test::slurp(path("c.kyt")));
}

// Every type and compression reads back with its keys, the dummy in the mask
// and the variance of -1 there.
TEST_F(KytSample, TypesAndCompressionsReadBack) {
  // Cases with UnsignedShort or UnsignedByte data expect a FloatValue variance, which can hold the
  // -1 that an unsigned type cannot; the signed types keep their own type. The type and
  // compression spellings in args ("double", "Signed16", "Z", "zlib") map to the canonical names
  // in the later fields.
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *datatype, *compression;
    float dummy;
    const char *variance_type;
  };
  const std::vector<Case> cases = {
      {"f.kyt", {}, "FloatValue", "None", -1, "FloatValue"},
      {"d.kyt",
       {"--type", "double", "--compression", "gzip"},
       "DoubleValue",
       "GzipCompression",
       -1,
       "DoubleValue"},
      {"s.kyt",
       {"--type", "Signed16", "--compression", "zlib", "--dummy", "-7"},
       "SignedShort",
       "ZCompression",
       -7,
       "SignedShort"},
      {"u.kyt",
       {"--type", "UnsignedShort", "--dummy", "65535"},
       "UnsignedShort",
       "None",
       65535,
       "FloatValue"},
      {"b.kyt",
       {"--type", "unsigned8", "--dummy", "255", "--compression", "Z"},
       "UnsignedByte",
       "ZCompression",
       255,
       "FloatValue"},
      {"i.kyt",
       {"--type", "SignedInteger", "--dummy", "-2"},
       "SignedInteger",
       "None",
       -2,
       "SignedInteger"},
      {"whole.kyt.gz", {}, "FloatValue", "None", -1, "FloatValue"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Every case shares 40 x 30 pixels with variance, and the case's own options come after these.
    std::vector<std::string> args = {c.name, "--dim", "40", "30", "--variance"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = sample(args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const Block b = read_block(path(c.name), 1);
    ASSERT_TRUE(b.found);
    ASSERT_EQ(b.data.size(), 40u * 30u);
    EXPECT_EQ(b.keys.at("DataType"), c.datatype);
    EXPECT_EQ(b.keys.at("Compression"), c.compression);
    EXPECT_FLOAT_EQ(key_float(b, "Dummy"), c.dummy);
    const Block v = read_block(path(c.name), 1, -1);
    ASSERT_TRUE(v.found);
    EXPECT_EQ(v.keys.at("DataType"), c.variance_type);
    long masked = 0, valid = 0;
    for (std::size_t i = 0; i < b.data.size(); ++i) {
      // A pixel counts as masked when its data equals the case's dummy; its variance must then be
      // -1, and elsewhere the variance must equal the data.
      if (b.data[i] == c.dummy) {
        ++masked;
        EXPECT_EQ(v.data[i], -1.0f) << i;
      } else {
        ++valid;
        EXPECT_EQ(v.data[i], b.data[i]) << i;
      }
    }
    EXPECT_GT(masked, 0);
    EXPECT_GT(valid, masked);
  }
  // The block compression really shrinks the data, the whole-file one too.
  const auto size = [&](const char *n) { return std::filesystem::file_size(path(n)); };
  // The bound for the gzip double file is 2 * (8192 + 40 * 30 * 8) = 35,584 bytes.
  EXPECT_LT(size("d.kyt"), 2 * (8192 + 40 * 30 * 8));
  // whole.kyt.gz was written with no block compression (its key reads "None"), yet it must still
  // be smaller than f.kyt.
  EXPECT_LT(size("whole.kyt.gz"), size("f.kyt"));
}

// A positive dummy inside the range of the counts: no count may read as a
// dummy, so the dummies are exactly the mask of a run with another dummy.
TEST_F(KytSample, CountsNeverLookLikeTheDummy) {
  const std::vector<std::string> common = {"--dim", "128", "128", "--type", "UnsignedByte"};
  auto with = [&](const char *name, const char *dummy) {
    std::vector<std::string> a = {name, "--dummy", dummy};
    a.insert(a.end(), common.begin(), common.end());
    return a;
  };
  ASSERT_EQ(sample(with("far.kyt", "255")).exit_status, 0);
  ASSERT_EQ(sample(with("near.kyt", "3")).exit_status, 0);
  const Block far = read_block(path("far.kyt"), 1), near = read_block(path("near.kyt"), 1);
  ASSERT_EQ(far.data.size(), near.data.size());
  long masked = 0;
  for (std::size_t i = 0; i < far.data.size(); ++i) {
    // Pixel by pixel, 255 in the far run and 3 in the near run must appear together, so a count of
    // 3 never shows up outside the mask.
    ASSERT_EQ(far.data[i] == 255.0f, near.data[i] == 3.0f) << i;
    masked += far.data[i] == 255.0f;
  }
  EXPECT_GT(masked, 0);
}

TEST_F(KytSample, RefusesToReplaceAFileWithoutForce) {
  std::FILE *f = std::fopen(path("keep.kyt").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("precious", f);
  std::fclose(f);

  // Both a plain write and a gzip write must stop with status 1, name the file and --force in the
  // message, and leave the contents "precious" untouched.
  for (const char *compression : {"none", "gzip"}) {
    const Result r = sample({"keep.kyt", "--compression", compression});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("keep.kyt"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
    EXPECT_EQ(program_test::slurp(path("keep.kyt")), "precious");
  }
  // The folder listing includes hidden entries, so a leftover partial or temporary file would also
  // fail this check.
  EXPECT_EQ(folder(), std::vector<std::string>{"keep.kyt"}) << "nothing left behind";

  // With --force the file is replaced by a readable kyt file, and still no other entry appears.
  const Result r = sample({"keep.kyt", "--force"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(read_block(path("keep.kyt"), 1).found);
  EXPECT_EQ(folder(), std::vector<std::string>{"keep.kyt"});
}

// Bad command lines: the status, a message naming the problem, and no file.
TEST_F(KytSample, BadCommandLinesFailWithAMessage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *message;
  };
  // Status 2 marks malformed command lines. Status 1 marks lines that parse but cannot be carried
  // out: UnsignedShort with the default dummy (the UnsignedShort case above passes with --dummy
  // 65535), a fractional dummy for SignedByte, and a folder that does not exist.
  const std::vector<Case> cases = {
      {{"o.kyt", "--dim", "0", "16"}, 2, "0"},
      {{"o.kyt", "--dim", "16", "-3"}, 2, "-3"},
      {{"o.kyt", "--dim", "70000", "16"}, 2, "70000"},
      {{"o.kyt", "--dim", "16"}, 2, "--dim"},
      {{"o.kyt", "--dim", "16", "x"}, 2, "x"},
      {{"o.kyt", "--images", "0"}, 2, "--images"},
      {{"o.kyt", "--type", "nonsense"}, 2, "nonsense"},
      {{"o.kyt", "--type", "QuadrupleValue"}, 2, "Quadruple"},
      {{"o.kyt", "--compression", "lzma"}, 2, "lzma"},
      {{"o.kyt", "--dummy", "0"}, 2, "--dummy"},
      {{"o.kyt", "--bogus"}, 2, "--bogus"},
      {{}, 2, "OUT"},
      {{"o.kyt", "--type", "UnsignedShort"}, 1, "UnsignedShort"},
      {{"o.kyt", "--type", "SignedByte", "--dummy", "2.5"}, 1, "2.5"},
      {{"missing/o.kyt"}, 1, "missing/o.kyt"},
  };
  for (const Case &c : cases) {
    std::string line;
    for (const std::string &a : c.args)
      line += a + " ";
    SCOPED_TRACE(line);
    const Result r = sample(c.args);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // None of the cases may leave any file, not even a partial one.
    EXPECT_TRUE(folder().empty());
  }
}

// 65536 x 65536 pixels in double with variance and compression take far more
// memory than a test machine has: refused before anything is allocated.
TEST_F(KytSample, RefusesImagesLargerThanTheMemory) {
  // Physical memory is the number of pages times the page size.
  const double memory =
      static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
  if (memory > 100e9) GTEST_SKIP() << "machine too large for this test";
  // One 65536 x 65536 double image takes 65536 * 65536 * 8 = 34,359,738,368 bytes, and its
  // variance doubles this to about 68.7e9 bytes; the skip above applies to machines with more than
  // 100e9 bytes.
  const Result r = sample({"o.kyt", "--dim", "65536", "65536", "--type", "double", "--variance",
                           "--compression", "gzip"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("memory"), std::string::npos) << r.err;
  EXPECT_TRUE(folder().empty());
}

TEST_F(KytSample, HelpForTheToolAndTheCommand) {
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"sample", "--help"}}) {
    // program_test::run is used directly because the tool-level --help has no "sample" in front of
    // it; the test folder is the working directory.
    const Result r = program_test::run(KYT_TOOL, args, path(""));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.out.find("sample"), std::string::npos) << r.out;
  }
  const Result r = program_test::run(KYT_TOOL, {"sample", "--help"}, path(""));
  for (const char *option : {"--dim", "--images", "--variance", "--dummy", "--seed", "--type",
                             "--compression", "--force"})
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  // Running with no arguments at all is a usage error with status 2.
  EXPECT_EQ(program_test::run(KYT_TOOL, {}, path("")).exit_status, 2);
}

} // namespace
