// kyt import and kyt export end to end: TIFF, .npy and raw files made here
// go in, the data files come back out as 32-bit floats with the same values;
// malformed inputs give a message and exit status 1, never a crash or a file.
#include "kyt_tool_support.h"
#include "program_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

using program_test::Block;
using program_test::read_block;
using program_test::Result;

class KytConvert : public program_test::KytTool {
protected:
  void write(const std::string &name, const std::string &bytes) {
    test_support::write_file(path(name), bytes);
  }

  // kyt export of image `n` to a .npy file, read back.
  kyt_test::NpyFloats export_npy(const std::string &kytfile, long n = 1) {
    // back.npy is removed first, so a file left by an earlier call cannot pass for this export's
    // output when the export fails.
    std::filesystem::remove(path("back.npy"));
    const Result r = kyt({"export", kytfile, "-n", std::to_string(n), "back.npy"});
    // EXPECT rather than ASSERT, because gtest's ASSERT cannot return from a function that returns
    // a value; the caller's own comparisons still fail on bad data.
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return kyt_test::read_npy_floats(test_support::read_file(path("back.npy")));
  }

  // Names in the test folder that start with a point (left-over temp files).
  std::vector<std::string> hidden() const {
    // Names starting with .std are left out of the list. Every test that ends with
    // hidden().empty() therefore checks that a refused or replaced write leaves no other dot file
    // behind.
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir.path("")))
      if (e.path().filename().string()[0] == '.' &&
          e.path().filename().string().rfind(".std", 0) != 0)
        names.push_back(e.path().filename().string());
    return names;
  }
};

// 3 columns x 2 rows, values that tell every position apart.
const std::vector<double> kValues{1, 2, 3, 40, 50, 60};

// Each double is rounded to float here exactly as tiff_bytes<float> and npy_data<float> round it.
// A value such as 1e-30, which float cannot hold, therefore still compares equal on both sides.
std::vector<float> as_floats(const std::vector<double> &v) {
  return std::vector<float>(v.begin(), v.end());
}

// ---- TIFF -------------------------------------------------------------------------

// Samples in this machine's byte order, as libtiff takes them.
template <class T> std::string tiff_bytes(const std::vector<double> &v) {
  // Each value is cast to T and serialised by element_bytes. The false flag is the one npy_data
  // sets for big-endian, so here the machine's own order is kept.
  std::vector<T> t;
  for (double x : v)
    t.push_back(static_cast<T>(x));
  return kyt_test::element_bytes(t, false);
}

// One sample type for the TIFF round trip: the bits and sample format to write, six values that
// fit that type, the function making their bytes, and the DataType key that kyt import must write.
struct TiffCase {
  const char *name;
  std::uint16_t bits, format;
  std::vector<double> values;
  std::string (*bytes)(const std::vector<double> &);
  const char *datatype;
};

TEST_F(KytConvert, TiffSampleTypesRoundTripThroughExport) {
  // Each type's values sit at or near its limits. The 32-bit integers stop at plus or minus
  // 16777216 (2^24), the range in which every integer is exact in float, so export to 32-bit
  // floats gives them back unchanged.
  const std::vector<TiffCase> cases{
      {"u8",
       8,
       SAMPLEFORMAT_UINT,
       {0, 1, 2, 128, 254, 255},
       tiff_bytes<std::uint8_t>,
       "UnsignedByte"},
      {"i8",
       8,
       SAMPLEFORMAT_INT,
       {-128, -1, 0, 1, 100, 127},
       tiff_bytes<std::int8_t>,
       "SignedByte"},
      {"u16",
       16,
       SAMPLEFORMAT_UINT,
       {0, 1, 256, 40000, 65534, 65535},
       tiff_bytes<std::uint16_t>,
       "UnsignedShort"},
      {"i16",
       16,
       SAMPLEFORMAT_INT,
       {-32768, -2, 0, 258, 1000, 32767},
       tiff_bytes<std::int16_t>,
       "SignedShort"},
      {"u32",
       32,
       SAMPLEFORMAT_UINT,
       {0, 1, 65536, 16777216, 1e6, 7},
       tiff_bytes<std::uint32_t>,
       "UnsignedInteger"},
      {"i32",
       32,
       SAMPLEFORMAT_INT,
       {-16777216, -70000, 0, 3, 70000, 16777216},
       tiff_bytes<std::int32_t>,
       "SignedInteger"},
      {"f32",
       32,
       SAMPLEFORMAT_IEEEFP,
       {-1.5, 0.25, 1e-30, 3.4e38, -0.0, 7},
       tiff_bytes<float>,
       "FloatValue"},
  };
  // Each case writes a 3 x 2 page, imports it and checks the block's DataType and size. It then
  // exports the block twice, to .npy and to TIFF, and compares both with the input.
  for (const TiffCase &c : cases) {
    SCOPED_TRACE(c.name);
    kyt_test::TiffPage page;
    page.w = 3;
    page.h = 2;
    page.bits = c.bits;
    page.format = c.format;
    page.data = c.bytes(c.values);
    // Input and output names carry the case name, so each case has its own files and none depends
    // on another case's clean-up.
    const std::string in = std::string(c.name) + ".tif", out = std::string(c.name) + ".kyt";
    ASSERT_TRUE(kyt_test::write_tiff(path(in), {page}));
    const Result r = kyt({"import", in, out});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const Block b = read_block(path(out), 1);
    // ASSERT, because the checks below read keys and dimensions from b, which mean nothing when
    // image 1 was not found.
    ASSERT_TRUE(b.found);
    EXPECT_EQ(b.keys.at("DataType"), c.datatype);
    EXPECT_EQ(b.dim1, 3);
    EXPECT_EQ(b.dim2, 2);
    const kyt_test::NpyFloats back = export_npy(out);
    EXPECT_EQ(back.rows, 2);
    EXPECT_EQ(back.cols, 3);
    EXPECT_EQ(back.data, as_floats(c.values));
    // Export to TIFF gives the same numbers to a TIFF reader.
    std::filesystem::remove(path("back.tif"));
    // back.tif was removed just before this export, so read_tiff_floats can only see this export's
    // output.
    ASSERT_EQ(kyt({"export", out, "-n", "1", "back.tif"}).exit_status, 0);
    // w and h start at 0, so a size that read_tiff_floats does not fill in fails the checks below.
    std::uint32_t w = 0, h = 0;
    EXPECT_EQ(kyt_test::read_tiff_floats(path("back.tif"), &w, &h), as_floats(c.values));
    EXPECT_EQ(w, 3u);
    EXPECT_EQ(h, 2u);
  }
}

TEST_F(KytConvert, EveryTiffPageBecomesOneImageFromFirst) {
  // Three 3 x 2 float pages hold kValues plus 100 times the page index, so the pages can be told
  // apart: page 0 holds 1..60 and page 1 holds 101..160.
  std::vector<kyt_test::TiffPage> pages(3);
  for (std::size_t k = 0; k < pages.size(); ++k) {
    std::vector<double> v = kValues;
    for (double &x : v)
      x += 100.0 * static_cast<double>(k);
    pages[k].w = 3;
    pages[k].h = 2;
    pages[k].data = tiff_bytes<float>(v);
  }
  // A tiled page among striped ones, larger than one tile.
  pages[2].w = 20;
  // Page 2 becomes 20 x 18 with 16 x 16 tiles. It needs two tiles across and two down, and the
  // right and bottom tiles are only partly filled.
  pages[2].h = 18;
  // Pixel i holds the value i, so any pixel taken from the wrong tile or place changes the
  // comparison.
  std::vector<double> big(20 * 18);
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<double>(i);
  pages[2].data = tiff_bytes<float>(big);
  pages[2].tile = 16;
  ASSERT_TRUE(kyt_test::write_tiff(path("pages.tif"), pages));
  // -n 5 sets the first image number. The three pages must become images 5, 6 and 7, in page
  // order.
  const Result r = kyt({"import", "pages.tif", "pages.kyt", "-n", "5"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(program_test::block_numbers(path("pages.kyt")), (std::vector<long>{5, 6, 7}));
  EXPECT_EQ(read_block(path("pages.kyt"), 5).data, as_floats(kValues));
  std::vector<float> second = as_floats(kValues);
  for (float &x : second)
    x += 100;
  EXPECT_EQ(read_block(path("pages.kyt"), 6).data, second);
  const Block tiled = read_block(path("pages.kyt"), 7);
  EXPECT_EQ(tiled.dim1, 20);
  EXPECT_EQ(tiled.dim2, 18);
  EXPECT_EQ(tiled.data, as_floats(big));
}

// Each refused case must exit 1, name the input in the message and leave no output file.
TEST_F(KytConvert, UnsupportedTiffPagesAreRefused) {
  struct Case {
    const char *name;
    std::uint16_t bits, format, channels;
  };
  for (const Case &c :
       {Case{"rgb", 8, SAMPLEFORMAT_UINT, 3}, Case{"f64", 64, SAMPLEFORMAT_IEEEFP, 1},
        Case{"f16", 16, SAMPLEFORMAT_IEEEFP, 1}}) {
    SCOPED_TRACE(c.name);
    kyt_test::TiffPage page;
    page.w = 2;
    page.h = 2;
    page.bits = c.bits;
    page.format = c.format;
    page.channels = c.channels;
    // Data size is 4 pixels times bytes per sample times channels: 12 bytes for rgb, 32 for f64
    // and 8 for f16. The file is complete, so only the sample layout can cause the refusal.
    page.data.assign(static_cast<std::size_t>(4) * c.bits / 8 * c.channels, '\x01');
    ASSERT_TRUE(kyt_test::write_tiff(path("bad.tif"), {page}));
    const Result r = kyt({"import", "bad.tif", "bad.kyt"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("bad.tif"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(path("bad.kyt")));
  }
  // A TIFF file cut short after its first bytes.
  kyt_test::TiffPage page;
  // A 64 x 64 float page is written whole and then cut to its first 8 bytes, its first 100 bytes,
  // and half its size.
  page.w = 64;
  page.h = 64;
  page.data.assign(64 * 64 * 4, '\x02');
  ASSERT_TRUE(kyt_test::write_tiff(path("whole.tif"), {page}));
  const std::string whole = test_support::read_file(path("whole.tif"));
  for (std::size_t keep : {std::size_t{8}, std::size_t{100}, whole.size() / 2}) {
    write("cut.tif", whole.substr(0, keep));
    const Result r = kyt({"import", "cut.tif", "cut.kyt"});
    EXPECT_EQ(r.exit_status, 1) << keep;
    EXPECT_FALSE(std::filesystem::exists(path("cut.kyt"))) << keep;
  }
  // Neither a refused page nor a cut file may leave a temporary file in the folder.
  EXPECT_TRUE(hidden().empty());
}

// A little-endian TIFF file written by hand: one strip of `data` that
// claims w x h 32-bit float samples.
std::string claimed_tiff(std::uint32_t w, std::uint32_t h, const std::string &data) {
  // The standard 4-byte little-endian TIFF signature. The next four bytes, written by u32(ifd)
  // below, give the offset of the directory.
  std::string f = std::string("II*\0", 4);
  // u16 and u32 append values low byte first, matching the little-endian signature.
  auto u16 = [&](std::uint16_t v) {
    f += static_cast<char>(v & 0xff);
    f += static_cast<char>(v >> 8);
  };
  auto u32 = [&](std::uint32_t v) {
    for (int k = 0; k < 4; ++k)
      f += static_cast<char>((v >> (8 * k)) & 0xff);
  };
  // Layout: an 8-byte header, sample data from offset 8, then the directory right after the data.
  // With 16 bytes of data the directory starts at 24.
  const std::uint32_t strip = 8, ifd = 8 + static_cast<std::uint32_t>(data.size());
  u32(ifd);
  f += data;
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t value;
  };
  // Ten one-value entries in ascending tag order, as TIFF requires. The strip offset and byte
  // count come from the real data, while width, height and rows per strip come from the arguments,
  // so the claimed size can exceed the strip.
  const Entry entries[] = {
      {256, 4, w}, {257, 4, h}, {258, 3, 32},
      {259, 3, 1}, {262, 3, 1}, {273, 4, strip},
      {277, 3, 1}, {278, 4, h}, {279, 4, static_cast<std::uint32_t>(data.size())},
      {339, 3, 3}};
  // The entry count comes first, then 12 bytes per entry: tag, type, a count of 1 and a 4-byte
  // value field.
  u16(static_cast<std::uint16_t>(std::size(entries)));
  for (const Entry &e : entries) {
    u16(e.tag);
    u16(e.type);
    u32(1);
    // A type 3 entry holds a 16-bit value in the first two bytes of the value field; the other two
    // bytes are zero padding.
    if (e.type == 3) {
      u16(static_cast<std::uint16_t>(e.value));
      u16(0);
    } else {
      u32(e.value);
    }
  }
  // A next-directory offset of 0 ends the chain, so the file has a single page.
  u32(0);
  return f;
}

// The same writer first makes a sound file, so the later refusal can come only from the claimed
// size, not from a flaw in the hand-made layout.
TEST_F(KytConvert, TiffSizesAreCheckedAgainstTheData) {
  // The hand-made file itself is sound: 2 x 2 floats.
  const std::string four = kyt_test::element_bytes(std::vector<float>{1, 2, 3, 4}, false);
  write("sound.tif", claimed_tiff(2, 2, four));
  Result r = kyt({"import", "sound.tif", "sound.kyt"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_block(path("sound.kyt"), 1).data, (std::vector<float>{1, 2, 3, 4}));
  // 60000 x 60000 floats (13 GiB) claimed by a 16-byte strip.
  write("claims.tif", claimed_tiff(60000, 60000, four));
  // Import must fail with status 1 and name the file, rather than allocate for the claimed size or
  // read past the 16-byte strip.
  r = kyt({"import", "claims.tif", "claims.kyt"});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_NE(r.err.find("claims.tif"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(path("claims.kyt")));
  EXPECT_TRUE(hidden().empty());
}

// ---- .npy ---------------------------------------------------------------------------

template <class T> std::string npy_data(const std::vector<double> &v, bool big, bool fortran) {
  // kValues is 2 rows x 3 columns in C order.
  std::vector<T> t;
  // Fortran order lists the values column by column, so kValues 1, 2, 3, 40, 50, 60 is written as
  // 1, 40, 2, 50, 3, 60. The header's fortran_order flag tells the reader to undo this.
  if (fortran) {
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t r = 0; r < 2; ++r)
        t.push_back(static_cast<T>(v[r * 3 + c]));
  } else {
    for (double x : v)
      t.push_back(static_cast<T>(x));
  }
  // big selects big-endian bytes, used for descriptors starting with '>'.
  return kyt_test::element_bytes(t, big);
}

TEST_F(KytConvert, NpyTypesByteOrdersAndLayoutsRoundTrip) {
  struct Case {
    const char *kind;
    std::string (*data)(const std::vector<double> &, bool, bool);
  };
  const std::vector<double> signed_values{-7, 2, 300, -40000, 50, 60};
  // Six element kinds, two byte orders and two layouts make 24 files, each imported and exported
  // back as floats.
  for (const Case &c : {Case{"f4", npy_data<float>}, Case{"f8", npy_data<double>},
                        Case{"i2", npy_data<std::int16_t>}, Case{"u2", npy_data<std::uint16_t>},
                        Case{"i4", npy_data<std::int32_t>}, Case{"u4", npy_data<std::uint32_t>}})
    for (const char order : {'<', '>'})
      for (const bool fortran : {false, true}) {
        const std::string descr = std::string(1, order) + c.kind;
        SCOPED_TRACE(descr + (fortran ? " Fortran" : " C"));
        // Signed kinds get negative values; unsigned kinds keep kValues, all of which fit in 16
        // bits.
        const bool is_signed = c.kind[0] != 'u';
        std::vector<double> v = is_signed ? signed_values : kValues;
        // -40000 does not fit in int16, so the i2 case uses -4000 instead and keeps the other
        // values.
        if (std::string(c.kind) == "i2") v[3] = -4000;
        write("in.npy",
              kyt_test::npy_file(descr, fortran, "(2, 3)", c.data(v, order == '>', fortran)));
        // The target is removed first, because import refuses an existing target without --force.
        std::filesystem::remove(path("in.kyt"));
        const Result r = kyt({"import", "in.npy", "in.kyt"});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        const kyt_test::NpyFloats back = export_npy("in.kyt");
        EXPECT_EQ(back.rows, 2);
        EXPECT_EQ(back.cols, 3);
        EXPECT_EQ(back.data, as_floats(v));
      }
}

TEST_F(KytConvert, MalformedNpyFilesAreRefused) {
  const std::string six = npy_data<float>(kValues, false, false);
  struct Case {
    const char *name;
    std::string bytes;
  };
  // Bytes 8 and 9 of a version-1 .npy file hold the little-endian header length. 0xff, 0x7f claims
  // 32767 bytes of header, far more than the file holds.
  std::string long_header = kyt_test::npy_file("<f4", false, "(2, 3)", six);
  long_header[8] = '\xff';
  long_header[9] = '\x7f';
  std::string version9 = kyt_test::npy_file("<f4", false, "(2, 3)", six);
  // Byte 6 is the major version, and 9 is not one the reader accepts.
  version9[6] = 9;
  // Worked sizes: 2 x 3 floats need 24 bytes, against 20 in "too short" and 28 in "too long". The
  // complex case has 48 bytes, the right size for six 8-byte elements, so only its type is
  // refused. "sizes overflow" claims 2^32 times 2^32, which is 2^64 elements.
  const std::vector<Case> cases{
      {"data too short", kyt_test::npy_file("<f4", false, "(2, 3)", six.substr(0, 20))},
      {"data too long", kyt_test::npy_file("<f4", false, "(2, 3)", six + "xxxx")},
      {"three dimensions", kyt_test::npy_file("<f4", false, "(1, 2, 3)", six)},
      {"one dimension", kyt_test::npy_file("<f4", false, "(6,)", six)},
      {"empty", kyt_test::npy_file("<f4", false, "(0, 3)", "")},
      {"sizes overflow", kyt_test::npy_file("<f4", false, "(4294967296, 4294967296)", six)},
      {"size beyond 64 bits",
       kyt_test::npy_file("<f4", false, "(99999999999999999999999, 1)", six)},
      {"complex", kyt_test::npy_file("<c8", false, "(2, 3)", six + six)},
      {"objects", kyt_test::npy_file("|O", false, "(2, 3)", six)},
      {"two-byte element without order", kyt_test::npy_file("|i2", false, "(2, 3)", six)},
      {"header beyond the file", long_header},
      {"unknown version", version9},
      {"magic only", "\x93NUMPY"},
      {"dict not closed", std::string("\x93NUMPY\x01\x00\x10\x00{'descr': '<f4'")},
      {"missing shape",
       std::string("\x93NUMPY\x01\x00\x2c\x00{'descr': '<f4', 'fortran_order': False}") +
           "       " + six},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write("bad.npy", c.bytes);
    const Result r = kyt({"import", "bad.npy", "bad.kyt"});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find("bad.npy"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(path("bad.kyt")));
  }
  EXPECT_TRUE(hidden().empty());
}

// ---- raw -------------------------------------------------------------------------------

// The offset of the first block's data in an uncompressed data file: the
// header ends with "}" and a line break padded to a multiple of 512 bytes.
std::size_t first_data_offset(const std::string &file) {
  const std::size_t close = file.find('}');
  // The offset rounds up past the brace. A brace at byte 700 gives (700 / 512 + 1) * 512 = 1024,
  // and one at byte 511 gives 512. No brace gives 0, which the caller treats as failure.
  return close == std::string::npos ? 0 : (close / 512 + 1) * 512;
}

TEST_F(KytConvert, RawImportOfALibraryFileGivesTheSameImage) {
  program_test::Image im;
  im.dim1 = 5;
  im.dim2 = 3;
  // The values i*i - 40 for i from 0 to 14 run from -40 to 156. They are whole numbers, exact both
  // in int32 and in float, so the raw import can be compared with ==.
  for (int i = 0; i < 15; ++i)
    im.data.push_back(static_cast<float>(i * i - 40));
  struct Case {
    const char *name;
    program_test::Storage storage;
    const char *type, *order;
  };
  // Three storages of one image: native floats, big-endian 32-bit integers and little-endian
  // 32-bit integers. The raw arguments use two spellings for the type (SignedInteger, Signed32)
  // and for the byte order (little/big, LowByteFirst), so both forms must be accepted.
  for (const Case &c :
       {Case{"float native",
             {FloatValue, 0},
             "FloatValue",
             kyt_byteorder() == LowByteFirst ? "little" : "big"},
        Case{"int32 big", {SignedInteger, HighByteFirst}, "SignedInteger", "big"},
        Case{"int32 little", {SignedInteger, LowByteFirst}, "Signed32", "LowByteFirst"}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path("lib.kyt"));
    std::filesystem::remove(path("raw.kyt"));
    program_test::write_sequence(path("lib.kyt"), {im}, c.storage);
    const std::size_t offset = first_data_offset(test_support::read_file(path("lib.kyt")));
    ASSERT_GT(offset, 0u);
    // The raw import reads 5 x 3 elements of the given type and byte order, starting at the
    // library file's data offset, so it sees exactly the bytes the library wrote.
    const Result r = kyt({"import", "lib.kyt", "raw.kyt", "--dim", "5", "3", "--type", c.type,
                          "--byteorder", c.order, "--offset", std::to_string(offset)});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const Block b = read_block(path("raw.kyt"), 1);
    EXPECT_EQ(b.dim1, 5);
    EXPECT_EQ(b.dim2, 3);
    // The raw result must match both the library's own reading of lib.kyt and the original values.
    EXPECT_EQ(b.data, read_block(path("lib.kyt"), 1).data);
    EXPECT_EQ(b.data, im.data);
  }
}

TEST_F(KytConvert, RawSizesAreCheckedAgainstTheFile) {
  // 100 zero bytes. In every case, dimensions times element size plus offset must not pass 100 for
  // the import to succeed.
  write("raw.bin", std::string(100, '\0'));
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
  };
  // Worked sizes: 5 x 5 floats are 100 bytes and fit exactly. 2 x 3 doubles are 48 bytes and, from
  // offset 52, end at 100. The same 100 bytes from offset 1 would need 101. 11 x 10 bytes are 110.
  // Offset 101 starts past the end, and 18446744073709551615 is 2^64 - 1. 2^32 x 2^32 x 8 bytes
  // overflows 64 bits. Status 1 marks data that does not fit, status 2 arguments that cannot be
  // used.
  const std::vector<Case> cases{
      {"exactly fits", {"--dim", "5", "5", "--type", "FloatValue", "--byteorder", "little"}, 0},
      {"fits after offset",
       {"--dim", "2", "3", "--type", "DoubleValue", "--byteorder", "big", "--offset", "52"},
       0},
      {"one byte short",
       {"--dim", "5", "5", "--type", "FloatValue", "--byteorder", "little", "--offset", "1"},
       1},
      {"too many pixels", {"--dim", "11", "10", "--type", "UnsignedByte", "--byteorder", "big"}, 1},
      {"offset beyond the file",
       {"--dim", "1", "1", "--type", "UnsignedByte", "--byteorder", "big", "--offset", "101"},
       1},
      {"huge offset",
       {"--dim", "1", "1", "--type", "UnsignedByte", "--byteorder", "big", "--offset",
        "18446744073709551615"},
       1},
      {"product overflows",
       {"--dim", "4294967296", "4294967296", "--type", "DoubleValue", "--byteorder", "big"},
       1},
      {"no type", {"--dim", "5", "5", "--byteorder", "little"}, 2},
      {"no byte order", {"--dim", "5", "5", "--type", "FloatValue"}, 2},
      {"unknown type", {"--dim", "5", "5", "--type", "Complex", "--byteorder", "little"}, 2},
      {"unknown byte order",
       {"--dim", "5", "5", "--type", "FloatValue", "--byteorder", "middle"},
       2},
      {"zero width", {"--dim", "0", "5", "--type", "FloatValue", "--byteorder", "little"}, 2},
      {"one size only", {"--dim", "5", "--type", "FloatValue", "--byteorder", "little"}, 2},
      {"first image 0",
       {"--dim", "5", "5", "--type", "FloatValue", "--byteorder", "little", "-n", "0"},
       2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path("raw.kyt"));
    std::vector<std::string> args{"import", "raw.bin", "raw.kyt"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = kyt(args);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    // The output exists only when the import succeeded, so no failing case may leave a partial
    // raw.kyt.
    EXPECT_EQ(std::filesystem::exists(path("raw.kyt")), c.status == 0);
    if (c.status != 0) {
      EXPECT_FALSE(r.err.empty());
    }
  }
  EXPECT_TRUE(hidden().empty());
}

// ---- header keys and targets -------------------------------------------------------------

TEST_F(KytConvert, GeometryOptionsBecomeTheKeysTheProgramsRead) {
  write("in.npy",
        kyt_test::npy_file("<f4", false, "(2, 3)", npy_data<float>(kValues, false, false)));
  // --psize and --center each take two values, one for axis 1 and one for axis 2. The title holds
  // a semicolon and spaces, to check that it is kept whole.
  const Result r = kyt({"import", "in.npy", "in.kyt", "--dummy", "-2", "--psize", "7.5e-05",
                        "0.000172", "--center", "512.5", "-3.25", "--distance", "1.75",
                        "--wavelength", "1.54e-10", "--title", "Glassy carbon; 10 s"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  int err = 0, st = 0;
  // The file is read back with the library rather than the tool, so the keys written must be those
  // the library reads.
  const int stream = kyt_open_data_file(path("in.kyt").c_str(), "read", &err, &st);
  ASSERT_GE(stream, 0);
  auto value = [&](const char *key) {
    // v starts as NaN, so a key that is not read leaves a value that no EXPECT_FLOAT_EQ accepts.
    float v = NAN;
    kyt_read_header_float(stream, 1, 1, key, &v, &err, &st);
    EXPECT_EQ(st, 0) << key;
    return v;
  };
  EXPECT_FLOAT_EQ(value("Dummy"), -2.0f);
  // DDummy was not given on the command line, yet it must be written as 0.1, and below as the
  // exact text "0.1".
  EXPECT_FLOAT_EQ(value("DDummy"), 0.1f);
  EXPECT_FLOAT_EQ(value("PSize_1"), 7.5e-05f);
  EXPECT_FLOAT_EQ(value("PSize_2"), 0.000172f);
  EXPECT_FLOAT_EQ(value("Center_1"), 512.5f);
  EXPECT_FLOAT_EQ(value("Center_2"), -3.25f);
  EXPECT_FLOAT_EQ(value("SampleDistance"), 1.75f);
  EXPECT_FLOAT_EQ(value("WaveLength"), 1.54e-10f);
  char text[1024] = {};
  kyt_read_header_line(stream, 1, 1, "DDummy", text, &err, &st);
  EXPECT_STREQ(text, "0.1");
  char title[1024] = {};
  kyt_read_header_line(stream, 1, 1, "Title", title, &err, &st);
  EXPECT_STREQ(title, "Glassy carbon; 10 s");
  kyt_close_data_file(stream, &err, &st);
}

TEST_F(KytConvert, ExistingTargetsAreKeptUnlessForced) {
  write("in.npy",
        kyt_test::npy_file("<f4", false, "(2, 3)", npy_data<float>(kValues, false, false)));
  write("taken.kyt", "precious");
  write("taken.npy", "precious");
  // Without --force the existing target stays byte for byte as it was, and the message names
  // --force.
  Result r = kyt({"import", "in.npy", "taken.kyt"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
  EXPECT_EQ(test_support::read_file(path("taken.kyt")), "precious");
  ASSERT_EQ(kyt({"import", "in.npy", "taken.kyt", "--force"}).exit_status, 0);
  EXPECT_EQ(read_block(path("taken.kyt"), 1).data, as_floats(kValues));

  // Export follows the same rule for its target file.
  r = kyt({"export", "taken.kyt", "-n", "1", "taken.npy"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(test_support::read_file(path("taken.npy")), "precious");
  ASSERT_EQ(kyt({"export", "taken.kyt", "-n", "1", "taken.npy", "--force"}).exit_status, 0);
  EXPECT_EQ(kyt_test::read_npy_floats(test_support::read_file(path("taken.npy"))).data,
            as_floats(kValues));
  EXPECT_TRUE(hidden().empty());
}

TEST_F(KytConvert, ExportErrors) {
  write("in.npy",
        kyt_test::npy_file("<f4", false, "(2, 3)", npy_data<float>(kValues, false, false)));
  ASSERT_EQ(kyt({"import", "in.npy", "in.kyt"}).exit_status, 0);
  write("text.txt", "no data here\n");
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
  };
  // Status 1 marks files or blocks that cannot be read. Status 2 marks arguments that cannot be
  // used: an unknown chain name, an unknown output extension, or a missing -n.
  const std::vector<Case> cases{
      {"missing file", {"export", "none.kyt", "-n", "1", "o.npy"}, 1},
      {"not a kyt file", {"export", "text.txt", "-n", "1", "o.npy"}, 1},
      {"missing image", {"export", "in.kyt", "-n", "2", "o.npy"}, 1},
      {"missing variance", {"export", "in.kyt", "-n", "1", "--chain", "variance", "o.npy"}, 1},
      {"unknown chain", {"export", "in.kyt", "-n", "1", "--chain", "noise", "o.npy"}, 2},
      {"unknown extension", {"export", "in.kyt", "-n", "1", "o.png"}, 2},
      {"no number", {"export", "in.kyt", "o.npy"}, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = kyt(c.args);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_FALSE(r.err.empty());
    // Neither possible output file may appear in any case.
    EXPECT_FALSE(std::filesystem::exists(path("o.npy")));
    EXPECT_FALSE(std::filesystem::exists(path("o.png")));
  }
}

TEST_F(KytConvert, UnknownInputIsRefused) {
  // Plain text has no recognised format, so the message must point to --dim, the option that
  // starts a raw import.
  write("plain.txt", "0 1 2 3\n");
  const Result r = kyt({"import", "plain.txt", "out.kyt"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("--dim"), std::string::npos) << r.err;
  // A missing input file also exits 1 and creates no output.
  EXPECT_EQ(kyt({"import", "missing.tif", "out.kyt"}).exit_status, 1);
  EXPECT_FALSE(std::filesystem::exists(path("out.kyt")));
}

} // namespace
