// kyt info, kyt header and kyt diff end to end on small files written with
// the library: the table rows and their statistics under the dummy rule, the
// header keys as text and JSON, the comparison verdicts under each tolerance,
// and the errors with their exit status.
#include "program_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using program_test::Image;
using program_test::Result;

// The same fixture as the convert tests. Every test here runs info, header or diff through kyt()
// and reads its standard output.
class KytInspect : public program_test::KytTool {};

// Splits on any run of whitespace, so columns padded with several spaces still give one word each.
std::vector<std::string> words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;)
    w.push_back(s);
  return w;
}

// The rows of an info table whose first two columns are number and chain.
std::vector<std::vector<std::string>> rows(const std::string &out) {
  std::vector<std::vector<std::string>> table;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // Only lines whose first word starts with a digit count as rows, which skips file name lines
    // such as "two.kyt:" and column headings. The cast to unsigned char keeps isdigit within the
    // values it accepts.
    const auto w = words(line);
    if (w.size() >= 2 && std::isdigit(static_cast<unsigned char>(w[0][0]))) table.push_back(w);
  }
  return table;
}

// Two 3 x 2 images with a Dummy of -1 and a variance for image 1.
std::vector<Image> two_images() {
  // Worked figures for image 1: with Dummy -1 and DDummy 0.1, both -1 and -1.05 are dummies,
  // leaving 2, 4, 6 and 8. That gives 4 valid pixels, minimum 2, maximum 8 and mean 5. Image 2 is
  // all dummies. The title holds quotes and a backslash for the escaping checks.
  Image a;
  a.number = 1;
  a.dim1 = 3;
  a.dim2 = 2;
  a.data = {-1, 2, 4, -1.05f, 6, 8}; // two dummies
  a.variance = {1, 1, 2, 2, 3, 3};
  a.keys = {{"Dummy", "-1"}, {"DDummy", "0.1"}, {"Title", "first \"quoted\" \\ title"}};
  Image b;
  b.number = 2;
  b.dim1 = 2;
  b.dim2 = 2;
  b.data = {-1, -1, -1, -1};
  b.keys = {{"Dummy", "-1"}};
  return {a, b};
}

// ---- info ----------------------------------------------------------------------

TEST_F(KytInspect, InfoRowsDescribeEveryBlock) {
  program_test::write_sequence(path("two.kyt"), two_images());
  Image big_endian;
  big_endian.dim1 = 4;
  big_endian.dim2 = 1;
  big_endian.data = {-7, 0, 7, 1000};
  // Big-endian 32-bit integers, so the type and byte-order columns show values other than the
  // defaults. The mean is (-7 + 0 + 7 + 1000) / 4 = 250.
  program_test::write_sequence(path("int.kyt"), {big_endian}, {SignedInteger, HighByteFirst});
  const Result r = kyt({"info", "two.kyt", "int.kyt"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto t = rows(r.out);
  // number chain dims type order compression bytes valid dummies min max mean
  const std::vector<std::vector<std::string>> expected{
      {"1", "image", "3x2", "FloatValue", "*", "None", "*", "4", "2", "2", "8", "5"},
      {"1", "variance", "3x2", "FloatValue", "*", "None", "*", "6", "0", "1", "3", "2"},
      {"2", "image", "2x2", "FloatValue", "*", "None", "*", "0", "4", "-", "-", "-"},
      {"1", "image", "4x1", "SignedInteger", "HighByteFirst", "None", "*", "4", "0", "-7", "1000",
       "250"},
  };
  // "*" cells (native byte order and byte counts) are not compared. Note that the variance row
  // applies no dummy: 6 valid, minimum 1, maximum 3, mean 2. Image 2 has no valid pixel, so its
  // figures are "-".
  ASSERT_EQ(t.size(), expected.size()) << r.out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    ASSERT_EQ(t[i].size(), expected[i].size()) << r.out;
    for (std::size_t k = 0; k < t[i].size(); ++k)
      if (expected[i][k] != "*") {
        EXPECT_EQ(t[i][k], expected[i][k]) << "row " << i << " col " << k;
      }
  }
  // Both files are named, the first before the second.
  EXPECT_LT(r.out.find("two.kyt:"), r.out.find("int.kyt:"));
}

// NaN and infinity count as dummies even though no Dummy key is set. Of NaN, inf, 1 and 3, two are
// valid: minimum 1, maximum 3, mean 2. The columns from index 7 on are valid, dummies, minimum,
// maximum and mean.
TEST_F(KytInspect, InfoCountsNanAndInfinityWithTheDummies) {
  Image im;
  im.dim1 = 4;
  im.dim2 = 1;
  im.data = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1, 3};
  program_test::write_sequence(path("nan.kyt"), {im});
  const Result r = kyt({"info", "nan.kyt"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto t = rows(r.out);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(t[0].begin() + 7, t[0].end()),
            (std::vector<std::string>{"2", "2", "1", "3", "2"}));
}

// The figures of a block do not depend on how it is stored: element type,
// byte order, value offset, arrangement and compression. A block holds a
// 2 x 2 tile of values repeated along axis 2. The tile 2^53, 1, -2^53, 1
// sums in double to 1 in the normal order of the pixels, however often it is
// repeated, and to another value in any other arrangement of one tile or
// with the rows in reverse order.
TEST_F(KytInspect, InfoFiguresDoNotDependOnTheStorage) {
  const int native = kyt_byteorder();
  const int swapped = native == LowByteFirst ? HighByteFirst : LowByteFirst;
  // 2^53 is the point past which doubles no longer hold every integer: 2^53 + 1 rounds back to
  // 2^53.
  const double big = 9007199254740992.0;
  const std::vector<double> ordered{big, 1, -big, 1};
  const std::vector<double> small{5, 7, 9, 11};
  struct Case {
    const char *name;
    int type;
    int order;
    long raster; // exchanging the axes only with one tile (a square block)
    long offset;
    const char *compression;
    const std::vector<double> &tile; // the values less the offset
    long tiles;
    const char *dummy;   // Dummy key, or none
    const char *figures; // valid, dummies, minimum, maximum, mean
  };
  // In pixel order, 2^53 + 1 rounds to 2^53, minus 2^53 gives 0, and plus 1 gives 1, so the mean
  // is 1/4 = 0.25. %.7g prints 2^53 as 9.007199e+15.
  const char *ordered_figures = "4 0 -9.007199e+15 9.007199e+15 0.25";
  // Worked figures: 64 tiles give 256 pixels. Each tile ends the sum at 1 again, since 1 + 2^53
  // rounds to 2^53, so the mean is 1/256 = 0.00390625. Offset 1000 turns 5..11 into 1005..1011.
  // Offset -100 turns 5 into the dummy -95, leaving -93, -91 and -89 per tile: 192 valid, 64
  // dummies. Offset 3 turns 5 into the dummy 8, leaving 10, 12 and 14.
  const std::vector<Case> cases{
      {"doubles", DoubleValue, native, 1, 0, "None", ordered, 1, nullptr, ordered_figures},
      {"doubles swapped, mirrored", DoubleValue, swapped, 3, 0, "None", ordered, 1, nullptr,
       ordered_figures},
      {"doubles, axes exchanged", DoubleValue, native, 6, 0, "None", ordered, 1, nullptr,
       ordered_figures},
      {"64-bit swapped, packed, mirrored", Signed64, swapped, 3, 0, "gzip", ordered, 64, nullptr,
       "256 0 -9.007199e+15 9.007199e+15 0.00390625"},
      {"unsigned 64-bit with offset", Unsigned64, native, 1, 1000, "None", small, 1, nullptr,
       "4 0 1005 1011 1008"},
      {"shorts swapped, packed, turned, with offset and a dummy", UnsignedShort, swapped, 4, -100,
       "z", small, 64, "-95", "192 64 -93 -89 -91"},
      {"bytes with offset, axes exchanged", UnsignedByte, native, 7, 3, "None", small, 1, "8",
       "3 1 10 14 12"},
  };
  int err = 0, st = 0;
  // All cases go into one file as images 1 to 7, so the info rows come in case order.
  const int stream = kyt_open_data_file(path("kinds.kyt").c_str(), "new", &err, &st);
  ASSERT_GE(stream, 0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name);
    // Two axes: 2 pixels along axis 1, and 2 per tile along axis 2, so the tiles stack along axis
    // 2.
    long dim[3] = {2, 2, 2 * c.tiles};
    const std::size_t item = kyt_data_sizeof(c.type), n = 4 * static_cast<std::size_t>(c.tiles);
    std::vector<unsigned char> normal(n * item), bytes(n * item);
    // Builds the block in normal order and native byte order. Each value is cast to the case's
    // element type, and these are stored values, before the offset is added.
    for (std::size_t k = 0; k < n; ++k) {
      const double v = c.tile[k % 4];
      unsigned char *to = normal.data() + k * item;
      switch (c.type) {
      case DoubleValue:
        std::memcpy(to, &v, 8);
        break;
      case Signed64: {
        const auto x = static_cast<std::int64_t>(v);
        std::memcpy(to, &x, 8);
        break;
      }
      case Unsigned64: {
        const auto x = static_cast<std::uint64_t>(v);
        std::memcpy(to, &x, 8);
        break;
      }
      case UnsignedShort: {
        const auto x = static_cast<std::uint16_t>(v);
        std::memcpy(to, &x, 2);
        break;
      }
      default:
        *to = static_cast<unsigned char>(v);
      }
    }
    // Stored in the arrangement that the reader turns back into the normal one.
    ASSERT_EQ(kyt_raster_normalization(bytes.data(), normal.data(), dim,
                                       kyt_raster_inversion(c.raster), item),
              0);
    // Swapped cases get each element's bytes reversed after the rearrangement, so only the byte
    // order differs from the native layout.
    if (c.order != native) kyt_bswap(bytes.data(), bytes.data(), item, n);
    // Compression is a library-wide setting. It is set for this one write and reset to 0 just
    // after, so each block is compressed only as its own case says.
    kyt_set_datacompression(kyt_string2compression(c.compression));
    const long number = static_cast<long>(i) + 1;
    kyt_write_data_raw(stream, number, 1, dim, bytes.data(), c.type, c.offset, c.order, c.raster,
                       &err, &st);
    kyt_set_datacompression(0);
    ASSERT_EQ(st, 0);
    // The Dummy key goes into the block's header after its data has been written.
    if (c.dummy) kyt_write_header_line(stream, number, 1, "Dummy", c.dummy, &err, &st);
    ASSERT_EQ(st, 0);
  }
  kyt_close_data_file(stream, &err, &st);
  ASSERT_EQ(st, 0);

  const Result r = kyt({"info", "kinds.kyt"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto t = rows(r.out);
  ASSERT_EQ(t.size(), cases.size()) << r.out;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Twelve columns per row. The compression column must read None exactly when the case wrote
    // uncompressed data.
    ASSERT_EQ(t[i].size(), 12u) << r.out;
    EXPECT_EQ(t[i][5] == "None", std::string(cases[i].compression) == "None") << r.out;
    EXPECT_EQ(std::vector<std::string>(t[i].begin() + 7, t[i].end()), words(cases[i].figures))
        << r.out;
  }
}

TEST_F(KytInspect, InfoErrors) {
  program_test::write_sequence(path("two.kyt"), two_images());
  test_support::write_file(path("text.txt"), "not data\n");
  std::string cut = test_support::read_file(path("two.kyt"));
  // Cut inside the data of image 1.
  test_support::write_file(path("cut.kyt"), cut.substr(0, 8200));
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *message; // part of standard error
  };
  // A missing file exits 1, yet, as the last check shows, later files are still read. The
  // truncated file exits 0 with a warning, and argument errors exit 2.
  const std::vector<Case> cases{
      {"missing file", {"none.kyt", "two.kyt"}, 1, "none.kyt"},
      {"not a kyt file", {"text.txt"}, 1, "text.txt is not a kyt data file"},
      // An incomplete block at the end is no block: the file shows no image.
      {"truncated file", {"cut.kyt"}, 0, "cut.kyt ends in an incomplete block"},
      {"no file", {}, 2, ""},
      {"unknown option", {"--all", "two.kyt"}, 2, "--all"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"info"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = kyt(args);
    EXPECT_EQ(r.exit_status, c.status);
    // An empty message is found in any standard error, so the "no file" case checks only the
    // status and that something was written.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(r.err.empty());
  }
  // The readable file of a list is still listed after a missing one.
  const Result r = kyt({"info", "none.kyt", "two.kyt"});
  // Three rows, all from two.kyt: image 1, the variance of image 1, and image 2.
  EXPECT_EQ(rows(r.out).size(), 3u) << r.out;
}

// ---- info and diff for scripts ---------------------------------------------------

// The lines of JSON Lines output, each parsed; a line that is no JSON object
// fails the test.
std::vector<nlohmann::json> json_lines(const std::string &out) {
  std::vector<nlohmann::json> objects;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, parse returns a discarded value instead of throwing. is_object is false
    // for it, so a bad line fails the test while the loop goes on.
    objects.push_back(nlohmann::json::parse(line, nullptr, false));
    EXPECT_TRUE(objects.back().is_object()) << line;
  }
  return objects;
}

// A figure of a table as the text form prints it.
std::string figure_text(double v) {
  char buf[64];
  // Seven significant digits, as the table prints them: 2^53 becomes 9.007199e+15 and 0.25 stays
  // 0.25.
  std::snprintf(buf, sizeof buf, "%.7g", v);
  return buf;
}

// One row of doubles as image 1; 1e308 and 1.5e308 overflow a sum.
void write_doubles(const std::string &path, std::vector<double> values) {
  int err = 0, st = 0;
  const int stream = kyt_open_data_file(path.c_str(), "new", &err, &st);
  ASSERT_GE(stream, 0);
  // Two axes, with values.size() pixels along axis 1 and one along axis 2, so the doubles form a
  // single row.
  long dim[3] = {2, static_cast<long>(values.size()), 1};
  kyt_write_data_raw(stream, 1, 1, dim, values.data(), DoubleValue, 0, kyt_byteorder(), 1, &err,
                     &st);
  ASSERT_EQ(st, 0);
  kyt_close_data_file(stream, &err, &st);
  ASSERT_EQ(st, 0);
}

// Every cell of the text table is in the JSON object of its block: numbers
// as numbers (printed as the table prints them), "-" and values that are
// not finite as null, and a block that cannot be read with its error.
TEST_F(KytInspect, InfoJsonHasEveryColumnOfTheTable) {
  program_test::write_sequence(path("two.kyt"), two_images()); // dummies, variance, no valid pixel
  Image im;
  im.dim1 = 4;
  im.dim2 = 1;
  im.data = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity(), 1,
             3};
  program_test::write_sequence(path("nan.kyt"), {im});
  // 1e308 + 1.5e308 passes the largest double, so the sum, and with it the mean, is infinite.
  write_doubles(path("huge.kyt"), {1e308, 1.5e308, -2}); // an infinite mean
  im.data = {1, 2, 3, 4};
  // Below, Dim_1 is raised from 4 to 900, so the header claims 900 pixels while the file holds
  // data for 4.
  program_test::write_sequence(path("bad.kyt"), {im});
  // A header that claims more data than the file holds.
  program_test::edit_header(path("bad.kyt"), "1.Image.Psd", "Dim_1 = 4", "Dim_1 = 900");
  Image be;
  be.dim1 = 2;
  be.dim2 = 1;
  be.data = {-7, 1000};
  program_test::write_sequence(path("int.kyt"), {be}, {SignedInteger, HighByteFirst});

  const std::vector<std::string> files{"two.kyt", "nan.kyt", "huge.kyt", "bad.kyt", "int.kyt"};
  std::vector<std::string> args{"info"};
  args.insert(args.end(), files.begin(), files.end());
  const Result text = kyt(args);
  // The same arguments with --json after "info". Both runs must give the same exit status and the
  // same standard error.
  args.insert(args.begin() + 1, "--json");
  const Result json = kyt(args);
  // Exit 1 comes from bad.kyt; the files after it are still listed.
  EXPECT_EQ(text.exit_status, 1) << text.err;
  EXPECT_EQ(json.exit_status, text.exit_status) << json.err;
  EXPECT_EQ(json.err, text.err);

  const auto table = rows(text.out);
  const auto objects = json_lines(json.out);
  ASSERT_EQ(objects.size(), table.size()) << json.out;
  const char *keys[] = {"image", "chain", "dimensions", "type",    "byte_order", "compression",
                        "bytes", "valid", "dummies",    "minimum", "maximum",    "mean"};
  // The files of the rows, in the order of the table.
  const std::vector<std::string> file_of{"two.kyt",  "two.kyt", "two.kyt", "nan.kyt",
                                         "huge.kyt", "bad.kyt", "int.kyt"};
  // Seven rows: three from two.kyt (image, variance, image 2), then one each from the other four
  // files.
  ASSERT_EQ(table.size(), file_of.size()) << text.out;
  bool saw_null_for_infinite = false, saw_error = false;
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const nlohmann::json &o = objects[i];
    EXPECT_EQ(o["file"], file_of[i]);
    // Each object has the twelve column keys and "file", plus "error" for an unreadable block.
    EXPECT_EQ(o.size(), std::size(keys) + 1 + o.contains("error"));
    for (std::size_t k = 0; k < std::size(keys); ++k) {
      SCOPED_TRACE(keys[k]);
      ASSERT_TRUE(o.contains(keys[k]));
      const nlohmann::json &v = o[keys[k]];
      // An unreadable block's row ends after its size.
      const std::string cell = k < table[i].size() ? table[i][k] : "-";
      // null stands for "-" and for inf, -inf and nan. The mean of huge.kyt must be seen printed
      // as inf.
      if (v.is_null()) {
        EXPECT_TRUE(cell == "-" || cell == "inf" || cell == "-inf" || cell == "nan") << cell;
        saw_null_for_infinite = saw_null_for_infinite || cell == "inf";
      } else if (k == 2) {
        // Dimensions are a JSON array, rebuilt as "3x2" to compare with the table cell.
        ASSERT_TRUE(v.is_array());
        std::string dims;
        for (const auto &d : v)
          dims += (dims.empty() ? "" : "x") + std::to_string(d.get<long>());
        EXPECT_EQ(dims, cell);
      } else if (v.is_string()) {
        EXPECT_EQ(v.get<std::string>(), cell);
      } else if (k >= 9) {
        // Columns 9 to 11 (minimum, maximum, mean) are compared after the same %.7g formatting the
        // table uses. Other numeric columns must be integers.
        ASSERT_TRUE(v.is_number());
        EXPECT_EQ(figure_text(v.get<double>()), cell);
      } else {
        ASSERT_TRUE(v.is_number_integer());
        EXPECT_EQ(std::to_string(v.get<long long>()), cell);
      }
    }
    if (o.contains("error")) {
      saw_error = true;
      // The error text of the object must also appear in the text run's standard error.
      EXPECT_NE(text.err.find(o["error"].get<std::string>()), std::string::npos) << text.err;
    }
  }
  EXPECT_TRUE(saw_null_for_infinite) << text.out;
  EXPECT_TRUE(saw_error) << json.out;
  // The mean of the valid pixels is exact, not rounded to the table's digits.
  EXPECT_EQ(objects[0]["mean"].get<double>(), 5.0);
  EXPECT_EQ(objects[3]["mean"].get<double>(), 2.0);
}

// ---- header ----------------------------------------------------------------------

// The keys of a block as the library lists them.
std::vector<std::pair<std::string, std::string>> library_keys(const std::string &file, long n,
                                                              int chain) {
  std::vector<std::pair<std::string, std::string>> keys;
  int err = 0, st = 0;
  const int stream = kyt_open_data_file(file.c_str(), "read", &err, &st);
  if (stream < 0) return keys;
  // The header is read into a table named "expected" and walked with first/next. The walk stops
  // when no element remains or the key is null, and a null value becomes "".
  if (kyt_read_header(stream, n, chain, "expected", &err, &st) == 1) {
    const char *k = nullptr, *v = nullptr;
    for (int more = kyt_first_header_element("expected", &k, &v, &err, &st); more == 1 && k;
         more = kyt_next_header_element("expected", &k, &v, &err, &st))
      keys.emplace_back(k, v ? v : "");
  }
  // The table is freed and the stream closed even when the read failed.
  kyt_free_header("expected");
  kyt_close_data_file(stream, &err, &st);
  return keys;
}

TEST_F(KytInspect, HeaderPrintsTheKeysOfOneOrAllBlocks) {
  program_test::write_sequence(path("two.kyt"), two_images());
  Result r = kyt({"header", "two.kyt", "-n", "1"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // The text form is "[image 1]" followed by one "key = value" line per key, in the library's
  // order.
  std::string expected = "[image 1]\n";
  for (const auto &[k, v] : library_keys(path("two.kyt"), 1, 1))
    expected += k + " = " + v + "\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_NE(r.out.find("Title = first \"quoted\" \\ title\n"), std::string::npos);

  r = kyt({"header", "two.kyt"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // With no -n every block is printed: image 1, its variance, then image 2.
  const std::size_t i1 = r.out.find("[image 1]"), v1 = r.out.find("[variance of image 1]"),
                    i2 = r.out.find("[image 2]");
  EXPECT_TRUE(i1 < v1 && v1 < i2 && i2 != std::string::npos) << r.out;

  r = kyt({"header", "two.kyt", "--chain", "variance"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // --chain variance prints only variance blocks.
  EXPECT_EQ(r.out.find("[image"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[variance of image 1]"), std::string::npos) << r.out;
}

// A value with line ends would otherwise print lines that read as keys.
TEST_F(KytInspect, HeaderKeepsEveryValueOnItsLine) {
  std::vector<Image> images = two_images();
  // The value holds a line end, a tab and byte 1. Text output must print these as \n, \t and \x01,
  // so that "Key2" never starts a line, while JSON keeps the raw characters.
  images[0].keys.push_back({"Note", "one\nKey2 = x ;\tend\x01"});
  program_test::write_sequence(path("lines.kyt"), images);
  Result r = kyt({"header", "lines.kyt", "-n", "1"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("\nNote = one\\nKey2 = x ;\\tend\\x01\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\nKey2"), std::string::npos) << r.out;
  r = kyt({"header", "lines.kyt", "-n", "1", "--json"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out;
  EXPECT_EQ(doc[0]["header"]["Note"], "one\nKey2 = x ;\tend\x01");
}

TEST_F(KytInspect, HeaderJsonHasOneObjectPerBlockWithKeysInOrder) {
  program_test::write_sequence(path("two.kyt"), two_images());
  const Result r = kyt({"header", "two.kyt", "--json"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // ordered_json keeps the keys in printed order, so they can be compared in order with the
  // library's listing.
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out;
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 3u);
  struct Want {
    long image;
    const char *chain;
    int chain_number;
  };
  // The library is asked for the image chain as 1 and the variance chain as -1.
  const Want want[] = {{1, "image", 1}, {1, "variance", -1}, {2, "image", 1}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(doc[i]["image"], want[i].image);
    EXPECT_EQ(doc[i]["chain"], want[i].chain);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto &[k, v] : doc[i]["header"].items()) {
      ASSERT_TRUE(v.is_string()) << k;
      got.emplace_back(k, v.get<std::string>());
    }
    EXPECT_EQ(got, library_keys(path("two.kyt"), want[i].image, want[i].chain_number));
  }
  EXPECT_EQ(doc[0]["header"]["Title"], "first \"quoted\" \\ title");
  EXPECT_EQ(doc[0]["header"]["Dim_1"], "3");
}

TEST_F(KytInspect, HeaderErrors) {
  program_test::write_sequence(path("two.kyt"), two_images());
  test_support::write_file(path("text.txt"), "not data\n");
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
  };
  // Status 1 for missing files, blocks or chains, including a numeric chain with no blocks. Status
  // 2 for argument errors: an unknown chain name, a non-numeric -n, or no file.
  const std::vector<Case> cases{
      {"missing file", {"none.kyt"}, 1},
      {"not a kyt file", {"text.txt"}, 1},
      {"missing block", {"two.kyt", "-n", "9"}, 1},
      {"missing variance", {"two.kyt", "-n", "2", "--chain", "variance"}, 1},
      {"chain without blocks", {"two.kyt", "--chain", "5"}, 1},
      {"unknown chain", {"two.kyt", "--chain", "noise"}, 2},
      {"number not a number", {"two.kyt", "-n", "one"}, 2},
      {"no file", {}, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"header"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = kyt(args);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_FALSE(r.err.empty());
    // Nothing goes to standard output on error, not even part of a header.
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

// ---- diff ---------------------------------------------------------------------------

TEST_F(KytInspect, DiffVerdictsUnderEachTolerance) {
  const std::vector<Image> base = two_images();
  program_test::write_sequence(path("a.kyt"), base);
  // The next float above 6, one unit in the last place away.
  const float one_ulp = std::nextafter(6.0f, 7.0f);
  struct Case {
    const char *name;
    std::size_t image; // index into the images
    std::size_t pixel; // changed pixel of its data
    float value;       // its new value
    std::vector<std::string> options;
    int status;
  };
  // Worked tolerances: 6.5 differs from 6 by 0.5, inside --atol 0.5 but not 0.4, so a difference
  // equal to the limit passes. 8.4 differs from 8 by 0.4, inside 5 % but outside 1 %. -0.95 and
  // -1.02 lie within DDummy 0.1 of Dummy -1, so they stay dummies and compare equal. A pixel that
  // is a dummy in one file only differs under any tolerance.
  const std::vector<Case> cases{
      {"identical", 0, 1, 2, {}, 0},
      {"one ulp by default", 0, 4, one_ulp, {}, 1},
      {"one ulp allowed", 0, 4, one_ulp, {"--ulps", "1"}, 0},
      {"two ulps, one allowed", 0, 4, std::nextafter(one_ulp, 7.0f), {"--ulps", "1"}, 1},
      {"within atol", 0, 4, 6.5f, {"--atol", "0.5"}, 0},
      {"beyond atol", 0, 4, 6.5f, {"--atol", "0.4"}, 1},
      {"within rtol", 0, 5, 8.4f, {"--rtol", "0.05"}, 0},
      {"beyond rtol", 0, 5, 8.4f, {"--rtol", "0.01"}, 1},
      {"dummy only in B", 0, 1, -1, {"--atol", "1000"}, 1},
      {"valid only in B", 0, 0, 2, {"--atol", "1000"}, 1},
      {"another dummy value within the tolerance", 0, 0, -0.95f, {}, 0},
      {"all-dummy image", 1, 2, -1.02f, {}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Image> other = base;
    // Each case changes one pixel in a copy of the images and writes b.kyt afresh.
    other[c.image].data[c.pixel] = c.value;
    std::filesystem::remove(path("b.kyt"));
    program_test::write_sequence(path("b.kyt"), other);
    std::vector<std::string> args{"diff", "a.kyt", "b.kyt"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Result r = kyt(args);
    EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
    // Every block is reported, whether equal or not.
    EXPECT_NE(r.out.find("image 1:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("variance of image 1:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("image 2:"), std::string::npos) << r.out;
  }
}

TEST_F(KytInspect, DiffReportsTheLargestDifferenceAndItsPlace) {
  std::vector<Image> images = two_images();
  program_test::write_sequence(path("a.kyt"), images);
  // Pixel k of a 3-wide image sits at (k % 3, k / 3), so index 2 is (2, 0) and index 5 is (2, 1).
  // The differences are 0.25 and 2.5, both beyond --atol 0.1.
  images[0].data[2] = 4.25f; // (2, 0)
  images[0].data[5] = 10.5f; // (2, 1): the largest
  program_test::write_sequence(path("b.kyt"), images);
  const Result r = kyt({"diff", "a.kyt", "b.kyt", "--atol", "0.1"});
  EXPECT_EQ(r.exit_status, 1);
  std::istringstream in(r.out);
  std::string first;
  std::getline(in, first);
  EXPECT_NE(first.find("image 1: differs"), std::string::npos) << r.out;
  EXPECT_NE(first.find("largest difference 2.5 at (2, 1)"), std::string::npos) << r.out;
  EXPECT_NE(first.find("2 pixels outside"), std::string::npos) << r.out;
}

TEST_F(KytInspect, DiffOfDifferentShapesBlocksAndHeaders) {
  std::vector<Image> images = two_images();
  program_test::write_sequence(path("a.kyt"), images);
  struct Case {
    const char *name;
    void (*change)(std::vector<Image> &);
    std::vector<std::string> options;
    int status;
    const char *says;
  };
  // keys[2] is Title in two_images. Header keys are compared only with --headers, so the same
  // title change exits 0 without it and 1 with it.
  const std::vector<Case> cases{
      {"other dimensions",
       [](std::vector<Image> &v) {
         v[1].dim1 = 4;
         v[1].dim2 = 1;
       },
       {},
       1,
       "image 2: dimensions 2x2 and 4x1"},
      {"image missing",
       [](std::vector<Image> &v) { v.pop_back(); },
       {},
       1,
       "image 2: only in a.kyt"},
      {"variance missing",
       [](std::vector<Image> &v) { v[0].variance.clear(); },
       {},
       1,
       "variance of image 1: only in a.kyt"},
      {"extra image",
       [](std::vector<Image> &v) {
         v.push_back(v[1]);
         v.back().number = 7;
       },
       {},
       1,
       "image 7: only in b.kyt"},
      {"title differs, headers not compared",
       [](std::vector<Image> &v) { v[0].keys[2].second = "other"; },
       {},
       0,
       "image 1: equal"},
      {"title differs",
       [](std::vector<Image> &v) { v[0].keys[2].second = "other"; },
       {"--headers"},
       1,
       "key Title: first \"quoted\" \\ title | other"},
      {"key only in B",
       [](std::vector<Image> &v) { v[1].keys.emplace_back("Center_1", "4"); },
       {"--headers"},
       1,
       "key Center_1 only in b.kyt: 4"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Image> other = images;
    c.change(other);
    std::filesystem::remove(path("b.kyt"));
    program_test::write_sequence(path("b.kyt"), other);
    std::vector<std::string> args{"diff", "a.kyt", "b.kyt"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Result r = kyt(args);
    EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
}

// The text form of kyt diff about one block, made from its JSON object
// alone: equal to the text kyt prints when the object carries every figure.
std::string diff_text_of(const nlohmann::json &o, const std::string &a, const std::string &b) {
  const std::string n = std::to_string(o["image"].get<long>());
  const std::string chain = o["chain"];
  // An unknown chain gives "?", which no text line holds, so such an object fails the comparison.
  std::string text = (chain == "image"      ? "image "
                      : chain == "variance" ? "variance of image "
                                            : "?") +
                     n + ": ";
  const auto dims = [](const nlohmann::json &d) {
    std::string t;
    for (const auto &x : d)
      t += (t.empty() ? "" : "x") + std::to_string(x.get<long>());
    return t;
  };
  const auto at = [](const nlohmann::json &p) {
    return "(" + std::to_string(p[0].get<long>()) + ", " + std::to_string(p[1].get<long>()) + ")";
  };
  // A block found in one file only has no figures.
  if (o.contains("only_in")) return text + "only in " + o["only_in"].get<std::string>() + "\n";
  if (o.contains("dimensions")) {
    text +=
        "dimensions " + dims(o["dimensions"]["a"]) + " and " + dims(o["dimensions"]["b"]) + "\n";
  } else {
    text += o["equal"].get<bool>() ? "equal" : "differs";
    const nlohmann::json &largest = o["largest_difference"];
    // A null largest difference is printed as inf, as happens when the difference overflows.
    text += ", largest difference " + (largest.is_null() ? "inf" : figure_text(largest));
    if (!o["ulps"].is_null()) text += " (" + std::to_string(o["ulps"].get<long long>()) + " ulps)";
    if (!o["at"].is_null()) text += " at " + at(o["at"]);
    // Counts of zero are left out of the text.
    if (o["outside"] > 0)
      text += ", " + std::to_string(o["outside"].get<long>()) + " pixels outside the tolerance";
    if (o["valid_in_one_file"] > 0)
      text += ", " + std::to_string(o["valid_in_one_file"].get<long>()) +
              " pixels valid in only one file (first at " + at(o["first_valid_in_one_file"]) + ")";
    text += "\n";
  }
  // A missing keys member counts as an empty list. Key lines are indented two spaces, and a null
  // side means the key is only in the other file.
  for (const auto &k : o.value("keys", nlohmann::json::array())) {
    const std::string key = k["key"];
    if (k["b"].is_null())
      text += "  key " + key + " only in " + a + ": " + k["a"].get<std::string>() + "\n";
    else if (k["a"].is_null())
      text += "  key " + key + " only in " + b + ": " + k["b"].get<std::string>() + "\n";
    else
      text += "  key " + key + ": " + k["a"].get<std::string>() + " | " +
              k["b"].get<std::string>() + "\n";
  }
  return text;
}

TEST_F(KytInspect, DiffJsonHasEveryFigureOfTheText) {
  std::vector<Image> images = two_images();
  // The NaN is a dummy in both files, so it must not be reported.
  images[0].data[4] = std::numeric_limits<float>::quiet_NaN(); // a dummy in both files
  program_test::write_sequence(path("a.kyt"), images);
  images[0].data[5] = 10.5f; // (2, 1): the largest difference
  images[0].data[2] = 4.25f;
  // Pixel 1 becomes the dummy -1 in b.kyt only, at (1, 0).
  images[0].data[1] = -1; // valid only in a.kyt
  images[0].keys[2].second = "other";
  images[0].variance.clear(); // only in a.kyt
  images[1].dim1 = 4;         // other dimensions
  images[1].dim2 = 1;
  images[1].keys.emplace_back("Center_1", "4");
  images.push_back(images[1]);
  images.back().number = 7; // only in b.kyt
  // Against a.kyt, b.kyt gives four blocks: image 1 differs, its variance is only in a.kyt, image
  // 2 has other dimensions, and image 7 is only in b.kyt. Equal files give three blocks.
  program_test::write_sequence(path("b.kyt"), images);
  // The same but for a sign: the difference overflows to infinity.
  write_doubles(path("huge.kyt"), {1e308, 1.5e308, -2});
  // 1e308 minus -1e308 is 2e308, past the largest double. The largest difference is therefore
  // infinite: null in JSON and inf in text.
  write_doubles(path("huge2.kyt"), {-1e308, 1.5e308, -2});

  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::size_t blocks;
  };
  const std::vector<Case> cases{
      {"every kind of difference", {"a.kyt", "b.kyt"}, 1, 4},
      {"with the headers", {"a.kyt", "b.kyt", "--headers"}, 1, 4},
      {"absolute tolerance", {"a.kyt", "b.kyt", "--atol", "0.3", "--headers"}, 1, 4},
      {"ulps", {"b.kyt", "a.kyt", "--ulps", "3"}, 1, 4},
      {"equal files", {"a.kyt", "a.kyt", "--headers"}, 0, 3},
      {"infinite difference", {"huge.kyt", "huge2.kyt"}, 1, 1},
      {"infinite difference, relative", {"huge.kyt", "huge2.kyt", "--rtol", "0.5"}, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"diff"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result text = kyt(args);
    args.push_back("--json");
    const Result json = kyt(args);
    EXPECT_EQ(text.exit_status, c.status) << text.err;
    EXPECT_EQ(json.exit_status, c.status) << json.err;
    const auto objects = json_lines(json.out);
    EXPECT_EQ(objects.size(), c.blocks) << json.out;
    std::string rendered;
    for (const auto &o : objects)
      rendered += diff_text_of(o, c.args[0], c.args[1]);
    // The text rebuilt from the objects must equal the text output byte for byte, so every figure
    // of the text must be in the JSON.
    EXPECT_EQ(rendered, text.out);
  }
  // The figures are exact numbers, the places pairs of indices.
  const auto objects = json_lines(kyt({"diff", "a.kyt", "b.kyt", "--json"}).out);
  ASSERT_FALSE(objects.empty());
  // The figures are exact: largest difference 2.5 at (2, 1), and the first pixel valid in one file
  // only at (1, 0).
  EXPECT_EQ(objects[0]["largest_difference"].get<double>(), 2.5);
  EXPECT_EQ(objects[0]["at"], nlohmann::json::array({2, 1}));
  EXPECT_EQ(objects[0]["first_valid_in_one_file"], nlohmann::json::array({1, 0}));
}

TEST_F(KytInspect, DiffErrors) {
  program_test::write_sequence(path("a.kyt"), two_images());
  test_support::write_file(path("text.txt"), "not data\n");
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
  };
  // --ulps excludes --atol. Negative tolerances, non-numeric values and a single file are argument
  // errors with status 2.
  const std::vector<Case> cases{
      {"missing first file", {"none.kyt", "a.kyt"}, 1},
      {"missing second file", {"a.kyt", "none.kyt"}, 1},
      {"not a kyt file", {"a.kyt", "text.txt"}, 1},
      {"ulps and atol", {"a.kyt", "a.kyt", "--ulps", "1", "--atol", "1"}, 2},
      {"negative ulps", {"a.kyt", "a.kyt", "--ulps", "-1"}, 2},
      {"negative atol", {"a.kyt", "a.kyt", "--atol", "-0.5"}, 2},
      {"rtol not a number", {"a.kyt", "a.kyt", "--rtol", "x"}, 2},
      {"one file", {"a.kyt"}, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"diff"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = kyt(args);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_FALSE(r.err.empty());
  }
  // A file compared with itself, headers included, still exits 0.
  EXPECT_EQ(kyt({"diff", "a.kyt", "a.kyt", "--headers"}).exit_status, 0);
}

} // namespace
