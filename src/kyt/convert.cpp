// kyt import and kyt export: images between kyt data files and TIFF, NumPy
// and raw binary files.
//
// Rows keep their order in both directions: TIFF row 0 and the NumPy array's
// row 0 (a[0, :]) are the first data row (i_2 = 0), and a row runs along
// axis 1, so a NumPy array has the shape (Dim_2, Dim_1).
#include "commands.h"
#include "common.h"
#include "hdf5.h"
#include "progress.h"

#include "datafile/kytio.h"
#include "geometry/ipol.h"

#include <CLI/CLI.hpp>
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace kyt {
namespace {

namespace fs = std::filesystem;

// ---- plain files -------------------------------------------------------------------

std::uint64_t file_size(const std::string &path) {
  // Uses stat instead of opening the file, so a missing path, a folder or a device is refused
  // before anything is read; the size returned is st_size of a regular file.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw Error("cannot open " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw Error(path + " is not a regular file");
  return static_cast<std::uint64_t>(st.st_size);
}

// Reads `count` bytes from `offset` on; the caller has checked the file size.
std::vector<unsigned char> read_bytes(const std::string &path, std::uint64_t offset,
                                      std::size_t count) {
  // The unique_ptr with fclose as deleter closes the file on every throw below as well as on
  // return.
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) throw Error("cannot open " + path + ": " + std::strerror(errno));
  // An offset beyond the largest off_t would wrap in the cast to off_t, so it is refused before
  // fseeko is tried.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      ::fseeko(f.get(), static_cast<off_t>(offset), SEEK_SET) != 0)
    throw Error("cannot read " + path + ": " + std::strerror(errno));
  std::vector<unsigned char> bytes(count);
  // A short fread count means the file ended before `count` bytes. A count of 0 skips the read and
  // returns an empty vector.
  if (count > 0 && std::fread(bytes.data(), 1, count, f.get()) != count)
    throw Error("cannot read " + path + ": it ended early");
  return bytes;
}

void swap_bytes(std::vector<unsigned char> &bytes, std::size_t item) {
  // Swaps in place over bytes.size() / item whole elements; one-byte items need no swap and are
  // left alone.
  if (item > 1) kyt_bswap(bytes.data(), bytes.data(), item, bytes.size() / item);
}

// ---- TIFF ----------------------------------------------------------------------------

std::string &tiff_message() {
  // The last error text of the TIFF library, shared by tiff_error and the TIFF readers and
  // writers: each clears it before its calls and checks it afterwards, so it only ever holds the
  // latest failure.
  static std::string message;
  return message;
}

void tiff_error(const char *module, const char *fmt, va_list ap) {
  char text[512];
  // vsnprintf cuts the text at 511 characters plus the terminator instead of overrunning the
  // buffer.
  std::vsnprintf(text, sizeof text, fmt, ap);
  // The module name and ": " are prefixed only when the library passes a module; each error
  // overwrites the one before.
  tiff_message() = std::string(module ? module : "") + (module ? ": " : "") + text;
}

// Errors are kept in tiff_message; warnings get a null handler and are dropped. This is called
// before every TIFF open, for reading and for writing.
void quiet_tiff() {
  TIFFSetErrorHandler(tiff_error);
  TIFFSetWarningHandler(nullptr);
}

using TiffPtr = std::unique_ptr<TIFF, void (*)(TIFF *)>;

// Maps a TIFF sample format and bit depth to the library's element type, or 0 for anything else.
// Example: SAMPLEFORMAT_INT with 16 bits gives SignedShort; SAMPLEFORMAT_IEEEFP with 64 bits gives
// 0.
int tiff_type(std::uint16_t format, std::uint16_t bits) {
  if (format == SAMPLEFORMAT_IEEEFP) return bits == 32 ? FloatValue : 0;
  const bool is_signed = format == SAMPLEFORMAT_INT;
  // Any format other than unsigned integer, signed integer or IEEE float gives 0, whatever its bit
  // depth.
  if (format != SAMPLEFORMAT_UINT && !is_signed) return 0;
  switch (bits) {
  case 8:
    return is_signed ? SignedByte : UnsignedByte;
  case 16:
    return is_signed ? SignedShort : UnsignedShort;
  case 32:
    return is_signed ? SignedInteger : UnsignedInteger;
  default:
    return 0;
  }
}

// Reads the current directory of `tif` into a Page whose rows follow each other top down, w * item
// bytes each, with no padding between rows.
Page read_tiff_page(TIFF *tif, const std::string &path, int index) {
  // `index` counts from 0, but the message counts pages from 1.
  const std::string what = path + " page " + std::to_string(index + 1);
  std::uint32_t w = 0, h = 0;
  std::uint16_t bits = 0, spp = 0, format = 0, planar = 0;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h))
    throw Error(what + ": no image size");
  // A tag that the page lacks is filled with the TIFF default value, so only width and height are
  // required.
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  // A page with a zero width or height is refused.
  if (w == 0 || h == 0) throw Error(what + " is empty");
  if (spp != 1) throw Error(what + " has " + std::to_string(spp) + " channels, not one");
  const int type = tiff_type(format, bits);
  if (type == 0)
    throw Error(what + ": " + std::to_string(bits) + "-bit samples of format " +
                std::to_string(format) + " (only 8, 16 and 32-bit integers and 32-bit floats)");
  Page p;
  p.w = static_cast<long>(w);
  p.h = static_cast<long>(h);
  p.type = type;
  // tiff_type accepted only 8, 16 and 32 bits, so item is 1, 2 or 4 bytes.
  const std::size_t item = bits / 8;
  // Both products are checked for overflow: the row size is kept, while the page size is computed
  // only for its check.
  const std::size_t row = checked_product(w, item, what);
  checked_product(row, h, what);
  // The rows are appended as they are read: a page that claims more rows
  // than its file holds fails before its size is allocated.
  tiff_message().clear();
  // For a tiled page, each horizontal band of tiles is assembled into `band` at full row width,
  // then appended to the page.
  if (TIFFIsTiled(tif)) {
    std::uint32_t tw = 0, th = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    // The tile buffer must hold tw * th samples, since every memcpy below reads full tile rows
    // from it.
    const tmsize_t tile_size = TIFFTileSize(tif);
    if (tw == 0 || th == 0 || tile_size <= 0 ||
        static_cast<std::uint64_t>(tile_size) <
            static_cast<std::uint64_t>(tw) * th * static_cast<std::uint64_t>(item))
      throw Error(what + ": bad tile size");
    std::vector<unsigned char> tile(static_cast<std::size_t>(tile_size));
    std::vector<unsigned char> band;
    for (std::uint32_t y0 = 0; y0 < h; y0 += th) {
      // The last band may be shorter: for h = 100 and th = 64 the bands have 64 and 36 rows.
      const std::uint32_t rows = std::min(th, h - y0);
      // The band is resized and zeroed for `rows` rows of `row` bytes each.
      band.assign(checked_product(row, rows, what), 0);
      for (std::uint32_t x0 = 0; x0 < w; x0 += tw) {
        // TIFFReadTile fills the whole tile, even at the image's edges; sample 0 of plane 0 is
        // read.
        if (TIFFReadTile(tif, tile.data(), x0, y0, 0, 0) < 0)
          throw Error(what + ": " + (tiff_message().empty() ? "unreadable tile" : tiff_message()));
        // The tiles at the right edge are clipped: for w = 100 and tw = 64, 64 and then 36 columns
        // are copied.
        const std::uint32_t cols = std::min(tw, w - x0);
        for (std::uint32_t r = 0; r < rows; ++r)
          std::memcpy(band.data() + static_cast<std::size_t>(r) * row + x0 * item,
                      tile.data() + static_cast<std::size_t>(r) * tw * item, cols * item);
      }
      p.bytes.insert(p.bytes.end(), band.begin(), band.end());
    }
  } else {
    // For a strip page, a scanline may be longer than `row`; only the first `row` bytes of each
    // line are kept.
    const tmsize_t line = TIFFScanlineSize(tif);
    if (line <= 0 || static_cast<std::uint64_t>(line) < row) throw Error(what + ": bad row size");
    std::vector<unsigned char> buf(static_cast<std::size_t>(line));
    for (std::uint32_t y = 0; y < h; ++y) {
      if (TIFFReadScanline(tif, buf.data(), y, 0) < 0)
        throw Error(what + ": " + (tiff_message().empty() ? "unreadable row" : tiff_message()));
      p.bytes.insert(p.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(row));
    }
  }
  return p;
}

// Reads every page of a TIFF file; each directory becomes one Page.
std::vector<Page> read_tiff(const std::string &path) {
  quiet_tiff();
  tiff_message().clear();
  // TiffPtr closes the TIFF on every path out of this function.
  TiffPtr tif(TIFFOpen(path.c_str(), "r"), TIFFClose);
  if (!tif)
    throw Error("cannot read " + path + " as TIFF" +
                (tiff_message().empty() ? "" : ": " + tiff_message()));
  std::vector<Page> pages;
  int index = 0;
  do {
    pages.push_back(read_tiff_page(tif.get(), path, index++));
  } while (TIFFReadDirectory(tif.get()) == 1);
  // read_tiff_page clears the message before its reads, so a message left here was set by the last
  // TIFFReadDirectory. That failure makes the whole read fail, rather than the file just ending.
  if (!tiff_message().empty()) throw Error(path + ": " + tiff_message());
  return pages;
}

// ---- NumPy .npy -------------------------------------------------------------------------

constexpr char kNpyMagic[] = "\x93NUMPY";

// The header of a .npy file, a Python dict literal such as
// {'descr': '<f4', 'fortran_order': False, 'shape': (3, 4), }
struct NpyHeader {
  // The element type text, such as "<f4": byte order, kind and size in bytes.
  std::string descr;
  bool fortran = false;
  // The sizes per axis; in C order the first one is the row count.
  std::vector<std::uint64_t> shape;
};

// A small descent parser over the header text. s_ and path_ are references, so a parser must not
// outlive the strings it was built on; it is only used as a temporary.
class NpyParser {
public:
  NpyParser(const std::string &text, const std::string &path) : s_(text), path_(path) {}

  // The keys may come in any order, and a trailing comma is accepted. A duplicated key overwrites
  // the earlier one, an unknown key fails, and all three known keys must be present.
  NpyHeader parse() {
    NpyHeader h;
    bool descr = false, fortran = false, shape = false;
    expect('{');
    while (true) {
      skip();
      // A '}' straight after '{' or after a comma ends the dict; an empty dict then fails at the
      // check for the three keys.
      if (peek() == '}') break;
      const std::string key = string();
      skip();
      expect(':');
      skip();
      if (key == "descr") {
        h.descr = string();
        descr = true;
      } else if (key == "fortran_order") {
        h.fortran = boolean();
        fortran = true;
      } else if (key == "shape") {
        h.shape = tuple();
        shape = true;
      } else {
        fail("unknown key '" + key + "'");
      }
      skip();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() != '}') fail("',' or '}' expected");
    }
    // Steps over the closing '}'.
    ++i_;
    skip();
    // Only whitespace may follow the dict, as in the spaces and newline that pad the header.
    if (i_ != s_.size()) fail("text after the dict");
    if (!descr || !fortran || !shape) fail("'descr', 'fortran_order' and 'shape' are needed");
    return h;
  }

private:
  [[noreturn]] void fail(const std::string &why) const {
    throw Error(path_ + ": bad .npy header: " + why);
  }
  // Returns '\0' at the end, so every check on the next character fails there instead of reading
  // past the text.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  void expect(char c) {
    skip();
    if (peek() != c) fail(std::string("'") + c + "' expected");
    ++i_;
  }
  // Reads a text quoted with ' or ", ending at the next quote of the same kind. A backslash
  // anywhere inside is refused, since escapes are not decoded.
  std::string string() {
    const char q = peek();
    if (q != '\'' && q != '"') fail("a quoted text expected");
    const std::size_t end = s_.find(q, i_ + 1);
    if (end == std::string::npos) fail("unterminated text");
    std::string v = s_.substr(i_ + 1, end - i_ - 1);
    if (v.find('\\') != std::string::npos) fail("escapes in texts are not supported");
    i_ = end + 1;
    return v;
  }
  // compare clamps its length at the end of the text, so a header that ends early fails instead of
  // matching.
  bool boolean() {
    if (s_.compare(i_, 4, "True") == 0) {
      i_ += 4;
      return true;
    }
    if (s_.compare(i_, 5, "False") == 0) {
      i_ += 5;
      return false;
    }
    fail("True or False expected");
  }
  // Reads a tuple of decimal sizes: "(3, 4)" gives {3, 4}, "(5,)" gives {5} and "()" gives an
  // empty vector. An L after a size is skipped.
  std::vector<std::uint64_t> tuple() {
    std::vector<std::uint64_t> v;
    expect('(');
    while (true) {
      skip();
      if (peek() == ')') break;
      if (!std::isdigit(static_cast<unsigned char>(peek()))) fail("a size expected");
      std::uint64_t n = 0;
      while (std::isdigit(static_cast<unsigned char>(peek()))) {
        // Overflow is checked digit by digit, so a size above 2^64 - 1 fails instead of wrapping.
        if (__builtin_mul_overflow(n, 10u, &n) ||
            __builtin_add_overflow(n, static_cast<unsigned>(s_[i_] - '0'), &n))
          fail("a size is too large");
        ++i_;
      }
      if (peek() == 'L') ++i_;
      v.push_back(n);
      skip();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() != ')') fail("',' or ')' expected");
    }
    ++i_;
    return v;
  }

  const std::string &s_;
  const std::string &path_;
  std::size_t i_ = 0;
};

// Reads the whole .npy file into memory: the prefix, the header dict and then the data of one
// 2-dimensional array.
Page read_npy(const std::string &path) {
  const std::uint64_t size = file_size(path);
  // A size beyond ptrdiff_t is refused before the whole file is allocated.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
    throw Error(path + " is too large");
  const std::vector<unsigned char> file = read_bytes(path, 0, static_cast<std::size_t>(size));
  // 10 bytes is the smallest prefix: 6 bytes of magic, 2 of version and 2 of header length.
  if (file.size() < 10 || std::memcmp(file.data(), kNpyMagic, 6) != 0)
    throw Error(path + " is not a .npy file");
  // Only the major version at byte 6 decides the layout; the minor version at byte 7 is not read.
  const int major = file[6];
  std::size_t start = 0, length = 0;
  if (major == 1) {
    // Version 1 stores the header length as a 16-bit little-endian number in bytes 8 and 9: bytes
    // 0x76 0x00 give 118. Versions 2 and 3 store it in 32 bits, in bytes 8 to 11.
    length = file[8] | (static_cast<std::size_t>(file[9]) << 8);
    start = 10;
  } else if (major == 2 || major == 3) {
    if (file.size() < 12) throw Error(path + ": truncated .npy header");
    length = file[8] | (static_cast<std::size_t>(file[9]) << 8) |
             (static_cast<std::size_t>(file[10]) << 16) |
             (static_cast<std::size_t>(file[11]) << 24);
    start = 12;
  } else {
    throw Error(path + ": .npy version " + std::to_string(major) + " is not supported");
  }
  // Written as a subtraction so that a large length cannot overflow; start is at most file.size()
  // here, given the checks above.
  if (length > file.size() - start) throw Error(path + ": truncated .npy header");
  const std::string text(reinterpret_cast<const char *>(file.data() + start), length);
  const NpyHeader h = NpyParser(text, path).parse();

  // Only 2-dimensional arrays are imported.
  if (h.shape.size() != 2)
    throw Error(path + ": the array has " + std::to_string(h.shape.size()) + " dimensions, not 2");
  if (h.descr.size() < 3) throw Error(path + ": unknown element type '" + h.descr + "'");
  // "<u2" splits into order '<', kind 'u' and size text "2", which the table below maps to
  // UnsignedShort.
  const char order = h.descr[0], kind = h.descr[1];
  const std::string bytes_text = h.descr.substr(2);
  static const struct {
    char kind;
    const char *size;
    int type;
  } types[] = {{'f', "4", FloatValue},    {'f', "8", DoubleValue},    {'i', "1", SignedByte},
               {'u', "1", UnsignedByte},  {'i', "2", SignedShort},    {'u', "2", UnsignedShort},
               {'i', "4", SignedInteger}, {'u', "4", UnsignedInteger}};
  int type = 0;
  // The size is compared as text, so "4" matches but "04" does not; with no match, type stays 0.
  for (const auto &t : types)
    if (t.kind == kind && bytes_text == t.size) type = t.type;
  const std::size_t item = kyt_data_sizeof(type);
  // The order '|' is accepted only for one-byte types, and '=' means the host's own order.
  if (type == 0 || (order != '<' && order != '>' && order != '=' && order != '|') ||
      (order == '|' && item != 1))
    throw Error(path + ": element type '" + h.descr +
                "' is not supported (f4 f8 i1 u1 i2 u2 i4 u4)");
  // In C order, shape[0] is the row count (height) and shape[1] is the column count (width).
  const std::uint64_t rows = h.shape[0], cols = h.shape[1];
  if (rows == 0 || cols == 0) throw Error(path + ": the array is empty");
  // Each size must fit a long, since a Page keeps its width and height as long.
  if (rows > static_cast<std::uint64_t>(std::numeric_limits<long>::max()) ||
      cols > static_cast<std::uint64_t>(std::numeric_limits<long>::max()))
    throw Error(path + ": the array is too large");
  const std::size_t n = checked_product(static_cast<std::size_t>(rows),
                                        static_cast<std::size_t>(cols), path + ": the array");
  const std::size_t data = checked_bytes(n, item, path + ": the array");
  // The data must fill exactly the rest of the file: shape (3, 4) of f4 needs 48 bytes after the
  // header.
  if (file.size() - start - length != data)
    throw Error(path + ": the data take " + std::to_string(file.size() - start - length) +
                " bytes, the header announces " + std::to_string(data));

  Page p;
  p.w = static_cast<long>(cols);
  p.h = static_cast<long>(rows);
  p.type = type;
  const unsigned char *src = file.data() + start + length;
  // In C order the rows are already contiguous and are copied as they are.
  if (!h.fortran) {
    p.bytes.assign(src, src + data);
  } else {
    // Column after column: element (r, c) at r + c * rows.
    p.bytes.resize(data);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < cols; ++c)
        std::memcpy(p.bytes.data() + (r * cols + c) * item, src + (r + c * rows) * item, item);
  }
  // '=' and '|' give 0, so no swap is done for them; '<' and '>' cause a swap only when they
  // differ from the host's order.
  const int file_order = order == '>' ? HighByteFirst : order == '<' ? LowByteFirst : 0;
  if (file_order != 0 && file_order != kyt_byteorder()) swap_bytes(p.bytes, item);
  return p;
}

// ---- raw binary ------------------------------------------------------------------------

struct ImportOptions {
  std::string in, out;
  // Number of the first image when the numbers are not kept from the input; it must be 1 or above.
  long first = 1;
  std::optional<double> dummy;
  std::vector<double> psize, center;
  std::optional<double> distance, wavelength;
  std::optional<std::string> title;
  // Width and height of raw data; a non-empty value makes read_input read the file as raw data.
  std::vector<long> dim;
  std::string type, byteorder;
  std::uint64_t offset = 0;
  // `frames` is the A:B text, checked by parse_frames; `dataset` is the HDF5 path chosen.
  std::string dataset, frames;
  std::string mask;
  std::optional<double> invalid_below, invalid_above;
  bool no_pixel_mask = false;
  // Set from the command line after parsing: true only when --first was given, so an explicit 1
  // can be told apart from the default.
  bool first_given = false;
  bool force = false;
  bool quiet = false;
};

// Accepts "little" and "big" in any case, or the library's own byte order names. Any other value
// gives 0, which run_import reports as unknown.
int byteorder_of(const std::string &name) {
  if (strcasecmp(name.c_str(), "little") == 0) return LowByteFirst;
  if (strcasecmp(name.c_str(), "big") == 0) return HighByteFirst;
  const int b = kyt_string2byteorder(name.c_str());
  return b == LowByteFirst || b == HighByteFirst ? b : 0;
}

// Only types numbered from UnsignedByte to DoubleValue in the library's numbering are accepted;
// anything else gives 0.
int raw_type_of(const std::string &name) {
  const int t = kyt_string2datatype(name.c_str());
  return t >= UnsignedByte && t <= DoubleValue ? t : 0;
}

// run_import has already checked that --dim has two positive values and that the type and byte
// order are known.
Page read_raw(const ImportOptions &opt) {
  Page p;
  p.w = opt.dim.at(0);
  p.h = opt.dim.at(1);
  p.type = raw_type_of(opt.type);
  const std::size_t item = kyt_data_sizeof(p.type);
  const std::size_t n =
      checked_product(static_cast<std::size_t>(p.w), static_cast<std::size_t>(p.h), "the image");
  const std::size_t bytes = checked_bytes(n, item, "the image");
  const std::uint64_t size = file_size(opt.in);
  // The offset is tested first so that size - offset cannot wrap. Example: 16 x 16 UnsignedShort
  // needs 512 bytes; from offset 600 in a 1000-byte file only 400 remain, so this throws.
  if (opt.offset > size || size - opt.offset < bytes)
    throw Error(opt.in + " has " + std::to_string(size) + " bytes, too few for " +
                std::to_string(bytes) + " bytes of data from offset " + std::to_string(opt.offset));
  p.bytes = read_bytes(opt.in, opt.offset, bytes);
  // byteorder_of gives LowByteFirst or HighByteFirst here, compared with the host's order.
  if (byteorder_of(opt.byteorder) != kyt_byteorder()) swap_bytes(p.bytes, item);
  return p;
}

// ---- import -------------------------------------------------------------------------------

// "A:B", "A:", ":B" or "A": frames A up to B (not included), counted from 0.
std::pair<long, long> parse_frames(const std::string &text) {
  // An empty text selects every frame: from 0, with -1 as the open end.
  if (text.empty()) return {0, -1};
  // Parses in base 10 and refuses trailing text, a negative number and overflow, which sets errno;
  // an empty part takes `fallback`.
  auto number = [&](const std::string &t, long fallback) {
    if (t.empty()) return fallback;
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(t.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < 0)
      throw UsageError("--frames wants A:B with frame numbers from 0 on, not " + text);
    return v;
  };
  const std::size_t colon = text.find(':');
  // A single number takes one frame: "5" gives {5, 6}.
  if (colon == std::string::npos) {
    const long a = number(text, 0);
    return {a, a + 1};
  }
  // "3:" gives {3, -1} and ":7" gives {0, 7}; "4:4" and "5:2" select nothing and fail below.
  const long a = number(text.substr(0, colon), 0), b = number(text.substr(colon + 1), -1);
  if (b >= 0 && b <= a) throw UsageError("--frames " + text + " selects no frame");
  return {a, b};
}

// Width, height and element type of an image to import.
struct PageShape {
  long w = 0, h = 0;
  int type = 0;
};

// The images to import: TIFF, .npy and raw files are read whole; an HDF5
// stack is read a frame at a time, into one buffer, when a frame is asked
// for.
struct Input {
  std::vector<Page> pages;
  std::unique_ptr<Hdf5Stack> stack;
  std::string dataset; // the HDF5 dataset taken
  Geometry geometry;
  // kyt_headers: the HDF5 file carries the library's own headers, so image numbers and keys can be
  // taken over from it.
  bool hdf5 = false, kyt_headers = false;
  std::optional<double> dummy; // the value masked pixels were given
  // Why the dummy has its value, for the import report.
  const char *dummy_why = "given";
  long first_frame = 0; // of the HDF5 dataset
  Page frame;           // the frame of the stack read last

  std::size_t count() const { return stack ? stack->count() : pages.size(); }
  // Every frame of a stack has the same shape, so `k` is used only for in-memory pages.
  PageShape shape(std::size_t k) const {
    if (stack) return {stack->width(), stack->height(), stack->type()};
    return {pages[k].w, pages[k].h, pages[k].type};
  }
  // Page k; a frame of the stack stays valid until the next call.
  Page &page(std::size_t k) {
    if (!stack) return pages[k];
    // Each read of the stack overwrites `frame`; a reference returned before becomes the new
    // frame's.
    stack->read(k, frame);
    return frame;
  }
};

Input in_memory(std::vector<Page> pages) {
  Input in;
  in.pages = std::move(pages);
  return in;
}

// --dim selects raw data before any sniffing of the file. Otherwise file_size is called only for
// its checks (the file exists and is regular), and its result is dropped.
Input read_input(const ImportOptions &opt) {
  if (!opt.dim.empty()) return in_memory({read_raw(opt)});
  file_size(opt.in);
  if (is_hdf5_file(opt.in)) {
    const auto [first, last] = parse_frames(opt.frames);
    // Tells the stack which geometry values the command line gives, the first pixel size and
    // whether to use the detector's pixel mask.
    GeometryGiven given;
    given.psize = !opt.psize.empty();
    given.center = !opt.center.empty();
    given.distance = opt.distance.has_value();
    given.wavelength = opt.wavelength.has_value();
    if (given.psize) given.psize_1 = opt.psize[0];
    given.no_pixel_mask = opt.no_pixel_mask;
    Input in;
    in.stack = std::make_unique<Hdf5Stack>(opt.in, opt.dataset, first, last, given);
    in.dataset = in.stack->dataset();
    in.geometry = in.stack->geometry();
    in.hdf5 = true;
    in.kyt_headers = in.stack->kyt_headers();
    in.first_frame = first;
    return in;
  }
  if (!opt.dataset.empty() || !opt.frames.empty())
    throw UsageError("--dataset and --frames are for HDF5 files");
  // Reads up to 8 leading bytes; `starts` compares only when the file is long enough for the
  // magic.
  const std::vector<unsigned char> head =
      read_bytes(opt.in, 0, std::min<std::uint64_t>(8, file_size(opt.in)));
  auto starts = [&](const char *magic, std::size_t n) {
    return head.size() >= n && std::memcmp(head.data(), magic, n) == 0;
  };
  // The classic and the BigTIFF byte-order marks, each in little-endian and big-endian form.
  if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4))
    return in_memory(read_tiff(opt.in));
  if (starts(kNpyMagic, 6)) return in_memory({read_npy(opt.in)});
  throw Error(opt.in + " is neither TIFF, .npy nor HDF5 (for raw data give --dim, --type and "
                       "--byteorder)");
}

// ---- masks ---------------------------------------------------------------------------

// The default tolerance of the dummy rule, in decimal: max(0.1, |D| * 1e-5).
double dummy_tolerance(double dummy) {
  // Example: D = -1 gives 0.1, while D = 65535 gives 0.65535.
  return std::max(0.1, std::fabs(dummy) * 1e-5);
}

// Element i of a page as a double.
double element(const Page &p, const std::vector<unsigned char> &bytes, std::size_t i) {
  // memcpy avoids unaligned reads; the type of `v` chooses the element width, and `i` counts
  // elements, not bytes.
  auto get = [&](auto v) {
    std::memcpy(&v, bytes.data() + i * sizeof v, sizeof v);
    return static_cast<double>(v);
  };
  switch (p.type) {
  case UnsignedByte:
    return get(std::uint8_t{});
  case SignedByte:
    return get(std::int8_t{});
  case UnsignedShort:
    return get(std::uint16_t{});
  case SignedShort:
    return get(std::int16_t{});
  case UnsignedInteger:
    return get(std::uint32_t{});
  case SignedInteger:
    return get(std::int32_t{});
  case FloatValue:
    return get(float{});
  case DoubleValue:
    return get(double{});
  default:
    throw Error("unexpected element type");
  }
}

// Casts the value to the page's type and writes it at element i. Any type not listed is written as
// a double; it is only called with the planned dummy, which storable has checked.
void set_element(Page &p, std::size_t i, double value) {
  auto put = [&](auto v) { std::memcpy(p.bytes.data() + i * sizeof v, &v, sizeof v); };
  switch (p.type) {
  case UnsignedByte:
    return put(static_cast<std::uint8_t>(value));
  case SignedByte:
    return put(static_cast<std::int8_t>(value));
  case UnsignedShort:
    return put(static_cast<std::uint16_t>(value));
  case SignedShort:
    return put(static_cast<std::int16_t>(value));
  case UnsignedInteger:
    return put(static_cast<std::uint32_t>(value));
  case SignedInteger:
    return put(static_cast<std::int32_t>(value));
  case FloatValue:
    return put(static_cast<float>(value));
  default:
    return put(value);
  }
}

// The range of an integer element type; none for floats.
std::optional<std::pair<double, double>> integer_range(int type) {
  switch (type) {
  case UnsignedByte:
    return std::pair{0.0, 255.0};
  case SignedByte:
    return std::pair{-128.0, 127.0};
  case UnsignedShort:
    return std::pair{0.0, 65535.0};
  case SignedShort:
    return std::pair{-32768.0, 32767.0};
  case UnsignedInteger:
    return std::pair{0.0, 4294967295.0};
  case SignedInteger:
    return std::pair{-2147483648.0, 2147483647.0};
  default:
    return std::nullopt;
  }
}

// An integer type needs a whole number within its range, a float needs a magnitude within FLT_MAX
// (NaN fails both), and any other type accepts every value. Example: -1 is not storable in
// UnsignedShort, but 65535 is.
bool storable(double v, int type) {
  const auto range = integer_range(type);
  if (!range) return type != FloatValue || std::fabs(v) <= std::numeric_limits<float>::max();
  return v == std::floor(v) && v >= range->first && v <= range->second;
}

// The mask as one flag per pixel: TIFF (first page), .npy, or FILE:/dataset
// of an HDF5 file. Non-zero marks an invalid pixel.
std::vector<bool> read_mask(const std::string &spec, long &w, long &h) {
  // A spec that names an existing file is taken whole. Otherwise it is split at the last ":/", and
  // the dataset keeps its leading '/': "m.h5:/entry/mask" gives "m.h5" and "/entry/mask".
  std::string path = spec, dataset;
  std::error_code ec;
  const std::size_t colon = spec.rfind(":/");
  if (!fs::exists(spec, ec) && colon != std::string::npos) {
    path = spec.substr(0, colon);
    dataset = spec.substr(colon + 1);
  }
  std::vector<bool> mask;
  if (is_hdf5_file(path)) {
    if (dataset.empty()) throw UsageError("--mask of an HDF5 file needs FILE:/dataset");
    // read_hdf5_plane sets w and h to the plane's size.
    const std::vector<double> v = read_hdf5_plane(path, dataset, w, h);
    for (double x : v)
      mask.push_back(x != 0);
    return mask;
  }
  const std::vector<unsigned char> head =
      read_bytes(path, 0, std::min<std::uint64_t>(8, file_size(path)));
  Page p;
  // The NumPy magic selects .npy; a first byte of 'I' or 'M' is taken as TIFF.
  if (head.size() >= 6 && std::memcmp(head.data(), kNpyMagic, 6) == 0)
    p = read_npy(path);
  else if (head.size() >= 4 && (head[0] == 'I' || head[0] == 'M'))
    p = read_tiff(path).front();
  else
    throw Error("mask " + path + " is neither TIFF, .npy nor HDF5");
  w = p.w;
  h = p.h;
  const std::size_t n = static_cast<std::size_t>(p.w) * static_cast<std::size_t>(p.h);
  for (std::size_t i = 0; i < n; ++i)
    mask.push_back(element(p, p.bytes, i) != 0);
  return mask;
}

// The pixels to make dummies, masked or outside the valid range, and the
// value they get.
struct Masking {
  // active: at least one of a mask, a valid range or a detector mask applies, so apply() is to be
  // called on every image.
  bool active = false;
  std::vector<bool> mask; // --mask and the detector's pixel mask; empty without
  // Bounds of the valid range: a pixel strictly below `below` or strictly above `above` becomes a
  // dummy.
  std::optional<double> below, above;
  double dummy = 0;
  std::size_t least = 0, most = 0; // pixels made dummies in one image
  std::size_t frames = 0;          // images masked so far

  // Pixel i of `p` is to become a dummy.
  bool invalid(const Page &p, std::size_t i) const {
    // A masked pixel is invalid without reading its value; values are read only when a range is
    // given.
    if (!mask.empty() && mask[i]) return true;
    if (!below && !above) return false;
    const double v = element(p, p.bytes, i);
    return (below && v < *below) || (above && v > *above);
  }
  // Makes the invalid pixels of `p` dummies.
  void apply(Page &p) {
    const std::size_t n = static_cast<std::size_t>(p.w) * static_cast<std::size_t>(p.h);
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (invalid(p, i)) {
        set_element(p, i, dummy);
        ++count;
      }
    // `least` starts at the first image's count: counts of 5, 3 and 7 give least 3 and most 7.
    least = frames == 0 ? count : std::min(least, count);
    most = std::max(most, count);
    ++frames;
  }
};

// Counts the pixels of images that hold the largest value of their integer
// type, as detectors mark gaps and defects, and that are no dummies.
struct Saturated {
  // pixels: total count; images: images with at least one such pixel; top: the largest value of
  // the last type seen.
  std::size_t pixels = 0, images = 0;
  double top = 0;

  void count(const Page &p, std::optional<double> dummy) {
    const auto range = integer_range(p.type);
    // Float and one-byte types are skipped; counting is done only for 16-bit and 32-bit integers.
    if (!range || p.type == UnsignedByte || p.type == SignedByte) return;
    top = range->second;
    // When the top value lies within the dummy's tolerance, those pixels are read as dummies and
    // are not counted: a dummy of 65535 for UnsignedShort.
    if (dummy && DUMMY(static_cast<float>(top), static_cast<float>(*dummy),
                       static_cast<float>(dummy_tolerance(*dummy))))
      return;
    const std::size_t n = static_cast<std::size_t>(p.w) * static_cast<std::size_t>(p.h);
    std::size_t here = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (element(p, p.bytes, i) == top) ++here;
    pixels += here;
    // Adds 1 for an image with at least one such pixel.
    images += here > 0;
  }
};

// Plans the dummies of the masks and the valid range before anything is
// written: the mask's size, and one value for every image: --dummy, else
// the file's own Dummy, else the first of -1, the type's largest and its
// smallest value that no valid pixel is taken for (a pass over the images,
// one at a time).
Masking plan_masks(Input &in, const ImportOptions &opt) {
  Masking m;
  const std::vector<bool> none;
  // Only an HDF5 stack has a detector mask; other inputs get the empty vector.
  const std::vector<bool> &detector = in.stack ? in.stack->pixel_mask() : none;
  // With nothing to mask, the plan stays inactive and in.dummy stays unset.
  if (opt.mask.empty() && !opt.invalid_below && !opt.invalid_above && detector.empty()) return m;
  m.active = true;
  m.below = opt.invalid_below;
  m.above = opt.invalid_above;
  long mw = 0, mh = 0;
  // read_mask sets mw and mh to the mask's size.
  if (!opt.mask.empty()) m.mask = read_mask(opt.mask, mw, mh);
  if (!detector.empty()) {
    // The detector's own mask and the user's both count.
    if (m.mask.empty()) {
      m.mask = detector;
      mw = in.stack->width();
      mh = in.stack->height();
    } else if (m.mask.size() == detector.size()) {
      for (std::size_t i = 0; i < detector.size(); ++i)
        if (detector[i]) m.mask[i] = true;
    }
  }
  // Every image's size is checked against the mask before any file is written.
  for (std::size_t k = 0; k < in.count(); ++k) {
    const PageShape s = in.shape(k);
    if (!m.mask.empty() && (mw != s.w || mh != s.h))
      throw Error("the mask is " + std::to_string(mw) + " x " + std::to_string(mh) + ", image " +
                  std::to_string(k + 1) + " " + std::to_string(s.w) + " x " + std::to_string(s.h));
  }
  std::optional<double> dummy = opt.dummy;
  if (!dummy) {
    // For a stack, in.page(0) reads frame 0. When several keys are named Dummy, the last one
    // counts.
    for (const auto &[key, value] : in.page(0).keys)
      if (key == "Dummy") {
        // strtod gives 0 for text that is no number; the tolerance check in the else branch below
        // then refuses it.
        dummy = std::strtod(value.c_str(), nullptr);
        if (!std::isfinite(*dummy))
          throw Error("the file's Dummy " + value + " is no finite number; give one with --dummy");
        in.dummy_why = "of the file";
      }
  }
  if (!dummy) {
    // Candidates are tried in order: -1, then the integer type's largest and smallest values, or
    // -FLT_MAX for a type with no integer range.
    std::vector<double> candidates{-1};
    if (const auto range = integer_range(in.shape(0).type)) {
      candidates.push_back(range->second);
      candidates.push_back(range->first);
    } else {
      candidates.push_back(-std::numeric_limits<float>::max());
    }
    // A value is free when no valid pixel falls within its tolerance; a
    // dummy of 0 means no dummy.
    std::vector<bool> free(candidates.size());
    for (std::size_t c = 0; c < candidates.size(); ++c)
      free[c] = candidates[c] != 0;
    // This pass reads every image; a stack frame is read here and again when it is written.
    for (std::size_t k = 0; k < in.count(); ++k) {
      const Page &p = in.page(k);
      const std::size_t n = static_cast<std::size_t>(p.w) * static_cast<std::size_t>(p.h);
      for (std::size_t c = 0; c < candidates.size(); ++c) {
        const double d = candidates[c];
        // A candidate that any one image cannot store is ruled out.
        if (free[c] && !storable(d, p.type)) free[c] = false;
        // Pixels that will become dummies are skipped, and the scan stops at the first valid pixel
        // within the candidate's tolerance.
        for (std::size_t i = 0; free[c] && i < n; ++i)
          if (!m.invalid(p, i) &&
              DUMMY(static_cast<float>(element(p, p.bytes, i)), static_cast<float>(d),
                    static_cast<float>(dummy_tolerance(d))))
            free[c] = false;
      }
    }
    for (std::size_t c = 0; c < candidates.size() && !dummy; ++c)
      if (free[c]) dummy = candidates[c];
    if (!dummy) throw Error("no dummy value is free of valid pixels; give one with --dummy");
    in.dummy_why = "chosen: no valid pixel has it";
  } else {
    // A Dummy within the tolerance of 0 says that an image has no dummies.
    if (!(std::fabs(*dummy) > dummy_tolerance(*dummy)))
      throw Error("the dummy " + number_text(*dummy) +
                  " cannot mark pixels: a Dummy of 0.1 or less (in magnitude) means an image "
                  "has no dummies; give another with --dummy");
    // A dummy that is given or read must be storable in every image, since set_element writes it
    // into the image's own type.
    for (std::size_t k = 0; k < in.count(); ++k)
      if (!storable(*dummy, in.shape(k).type))
        throw Error("the dummy " + number_text(*dummy) + " cannot be stored in these images");
  }
  m.dummy = *dummy;
  // image_keys and the count of saturated pixels take the dummy from here.
  in.dummy = dummy;
  return m;
}

// Keys the library writes itself with every block.
bool library_key(const std::string &key) {
  // Keys the library writes with each block; copying them from an input would duplicate or
  // contradict them.
  static const char *const keys[] = {"ByteOrder", "DataType",    "HeaderID", "Compression",
                                     "Image",     "Image.Error", "Size"};
  // rfind at position 0 is a prefix test: "Dim_1" and "Dim_2" match.
  if (key.rfind("Dim_", 0) == 0) return true;
  return std::any_of(std::begin(keys), std::end(keys), [&](const char *k) { return key == k; });
}

// Replaces the value of the first key with this name, keeping its place, or appends the key at the
// end.
void set_key(KeyList &keys, const std::string &key, const std::string &value) {
  for (auto &kv : keys)
    if (kv.first == key) {
      kv.second = value;
      return;
    }
  keys.emplace_back(key, value);
}

// The keys of one image: those its file kept, then the geometry of the file
// with where each value came from, the command line winning over both.
KeyList image_keys(const Page &p, const ImportOptions &opt, const Input &in) {
  // Order of precedence: the input's keys first, then title, dummy and geometry, then the origin
  // keys, with each later set_key replacing an earlier value.
  KeyList keys;
  for (const auto &kv : p.keys)
    if (!library_key(kv.first)) keys.push_back(kv);
  if (opt.title) set_key(keys, "Title", *opt.title);
  // in.dummy is set when masks were planned; otherwise --dummy is used. D = -1 writes Dummy -1 and
  // DDummy 0.1.
  if (const std::optional<double> dummy = in.dummy ? in.dummy : opt.dummy) {
    set_key(keys, "Dummy", number_text(*dummy));
    set_key(keys, "DDummy", number_text(dummy_tolerance(*dummy)));
  }
  // An HDF5 import says where each geometry value came from; other imports
  // keep their headers as they always were.
  const bool sourced = in.hdf5 && !in.kyt_headers;
  // An option wins over the file. A value from the file always gets a _Source key; a value from an
  // option gets one only for a sourced HDF5 import.
  auto value = [&](const char *key, const std::optional<double> &option, const char *flag,
                   const std::optional<SourcedValue> &file) {
    if (option) {
      set_key(keys, key, number_text(*option));
      if (sourced) set_key(keys, std::string(key) + "_Source", std::string("option ") + flag);
    } else if (file) {
      set_key(keys, key, number_text(file->value));
      set_key(keys, std::string(key) + "_Source", file->source);
    }
  };
  // --center and --psize take exactly two values, so index 1 exists whenever the vector is not
  // empty.
  auto pick = [](const std::vector<double> &v, std::size_t i) {
    return v.empty() ? std::nullopt : std::optional<double>(v[i]);
  };
  value("Center_1", pick(opt.center, 0), "--center", in.geometry.center[0]);
  value("Center_2", pick(opt.center, 1), "--center", in.geometry.center[1]);
  value("PSize_1", pick(opt.psize, 0), "--psize", in.geometry.psize[0]);
  value("PSize_2", pick(opt.psize, 1), "--psize", in.geometry.psize[1]);
  value("SampleDistance", opt.distance, "--distance", in.geometry.distance);
  value("WaveLength", opt.wavelength, "--wavelength", in.geometry.wavelength);
  // The origin keys are set last and replace any earlier value of the same key.
  for (const auto &[key, text] : p.origin)
    set_key(keys, key, text);
  return keys;
}

// Writes one block from the page's own buffer (the library only reads it).
void write_block(int stream, long number, int chain, const KeyList &keys, const Page &p,
                 std::vector<unsigned char> &bytes, int type) {
  // Each header line is written and checked in turn, so the first failure throws before the data
  // are written.
  int err = 0, status = 0;
  for (const auto &[key, value] : keys) {
    kyt_write_header_line(stream, number, chain, key.c_str(), value.c_str(), &err, &status);
    check(status, err, "writing " + key);
  }
  // Rank 2, then width (Dim_1) and height (Dim_2).
  const long dim[3] = {2, p.w, p.h};
  // The data are written from `bytes` in the host's byte order, with the element type given.
  kyt_write_data_raw(stream, number, chain, dim, bytes.data(), type, 0, kyt_byteorder(), 1, &err,
                     &status);
  check(status, err,
        "writing " + std::string(chain == kImageChain ? "image " : "variance of image ") +
            std::to_string(number));
}

// Checks every image number before anything is written: each fits a 32-bit
// integer, as readers need, and none comes twice (a second image of a number
// would replace the first).
void check_numbers(const Input &in, const ImportOptions &opt, bool keep_numbers) {
  // Without kept numbers, the images get first, first + 1, and so on; otherwise every number comes
  // from the stack.
  const std::size_t count = in.count();
  if (!keep_numbers) {
    if (opt.first > KytLargestBlockNumber)
      throw UsageError("image number " + std::to_string(opt.first) + " is beyond " +
                       std::to_string(KytLargestBlockNumber) + ", the largest image number");
    // Compared as count - 1 against the room left, so first + count is never formed: with first =
    // largest - 1 and three images, 2 > 1 fails.
    if (count - 1 > static_cast<std::size_t>(KytLargestBlockNumber - opt.first))
      throw Error("image numbers " + std::to_string(opt.first) + " to " +
                  std::to_string(static_cast<unsigned long long>(opt.first) + count - 1) +
                  " go beyond " + std::to_string(KytLargestBlockNumber) +
                  ", the largest image number");
    return;
  }
  // keep_numbers requires kyt_headers, which only an HDF5 stack sets, so `stack` is present here.
  const std::vector<long> &numbers = in.stack->numbers();
  // Maps each number to its frame, so a repeated number can name both frames.
  std::map<long, std::size_t> seen; // number, frame
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const long n = numbers[i];
    // Frames are reported as counted in the dataset, shifted by the first frame selected.
    const std::size_t frame = static_cast<std::size_t>(in.first_frame) + i;
    if (n > KytLargestBlockNumber || n < KytSmallestBlockNumber)
      throw Error(opt.in + ": image number " + std::to_string(n) + " of frame " +
                  std::to_string(frame) + " is beyond the 32-bit image numbers");
    const auto [it, fresh] = seen.emplace(n, frame);
    if (!fresh)
      throw Error(opt.in + ": image number " + std::to_string(n) + " comes twice (frames " +
                  std::to_string(it->second) + " and " + std::to_string(frame) + ")");
  }
}

// What an import did beyond copying: the masks applied, pixels at the top
// of their type that no mask covers, geometry the file did not give, and
// where the images came from.
void report_import(const ImportOptions &opt, const Input &in, const Masking &masking,
                   const Saturated &saturated) {
  const std::size_t count = in.count();
  // The detector's mask is the same for every image, so it is reported once with its pixel count.
  if (in.stack && !in.stack->pixel_mask_path().empty()) {
    const auto &mask = in.stack->pixel_mask();
    const auto masked = static_cast<std::size_t>(std::count(mask.begin(), mask.end(), true));
    std::printf("kyt import: the detector's pixel mask %s marks %zu pixel%s of each image%s\n",
                in.stack->pixel_mask_path().c_str(), masked, masked == 1 ? "" : "s",
                opt.mask.empty() ? "" : ", besides --mask");
  }
  if (masking.active) {
    // Gives "5 pixels" when every image had the same count, or "3 to 7 pixels" when counts
    // differed.
    const std::string per =
        masking.least == masking.most
            ? std::to_string(masking.most) + " pixel" + (masking.most == 1 ? "" : "s")
            : std::to_string(masking.least) + " to " + std::to_string(masking.most) + " pixels";
    std::printf("kyt import: %s of each image made dummies of value %s (%s)\n", per.c_str(),
                number_text(masking.dummy).c_str(), in.dummy_why);
  }
  if (saturated.pixels > 0)
    std::printf("kyt import: %zu pixel%s in %zu image%s hold %s, the largest value of their "
                "type, and no mask covers them (give --mask or --invalid-above)\n",
                saturated.pixels, saturated.pixels == 1 ? "" : "s", saturated.images,
                saturated.images == 1 ? "" : "s", number_text(saturated.top).c_str());
  if (in.hdf5 && !in.kyt_headers) {
    // Geometry that neither the file nor the command line gave.
    std::string missing, options;
    auto note = [&](bool given, const char *key, const char *flag) {
      if (given) return;
      missing += (missing.empty() ? "" : ", ") + std::string(key);
      options += (options.empty() ? "" : ", ") + std::string(flag);
    };
    // psize[0] and center[0] are optionals; a value counts as given when the file or the command
    // line has it.
    note(!opt.psize.empty() || in.geometry.psize[0], "PSize_1/2", "--psize");
    note(!opt.center.empty() || in.geometry.center[0], "Center_1/2", "--center");
    note(opt.distance || in.geometry.distance, "SampleDistance", "--distance");
    note(opt.wavelength || in.geometry.wavelength, "WaveLength", "--wavelength");
    if (!missing.empty())
      std::printf("kyt import: the file gives no %s (give %s)\n", missing.c_str(), options.c_str());
  }
  std::string from;
  if (in.hdf5) {
    const std::vector<std::string> &sets = in.stack->datasets();
    from = sets.size() == 1 ? " from dataset " + sets.front()
                            : " from " + std::to_string(sets.size()) + " datasets " + sets.front() +
                                  " to " + sets.back();
  }
  std::printf("kyt import: wrote %s: %zu image%s%s\n", opt.out.c_str(), count,
              count == 1 ? "" : "s", from.c_str());
}

int run_import(const ImportOptions &opt) {
  // Any one raw-data option requires all three of --dim, --type and --byteorder.
  if (!opt.dim.empty() || !opt.type.empty() || !opt.byteorder.empty() || opt.offset != 0) {
    if (opt.dim.empty() || opt.type.empty() || opt.byteorder.empty())
      throw UsageError("raw data need --dim, --type and --byteorder");
    if (raw_type_of(opt.type) == 0) throw UsageError("unknown data type " + opt.type);
    if (byteorder_of(opt.byteorder) == 0)
      throw UsageError("unknown byte order " + opt.byteorder + " (little or big)");
  }
  if (opt.dummy && !std::isfinite(*opt.dummy)) throw UsageError("--dummy must be finite");
  const std::pair<const char *, std::vector<double>> geometry[] = {
      {"--psize", opt.psize},
      {"--center", opt.center},
      {"--distance", opt.distance ? std::vector<double>{*opt.distance} : std::vector<double>{}},
      {"--wavelength",
       opt.wavelength ? std::vector<double>{*opt.wavelength} : std::vector<double>{}}};
  for (const auto &[flag, values] : geometry)
    for (double v : values)
      if (!std::isfinite(v)) throw UsageError(std::string(flag) + " must be finite");
  if (opt.first < 1) throw UsageError("image numbers start at 1 or above");
  // Called only for its UsageError, so a bad --frames fails before the input is opened.
  parse_frames(opt.frames);
  // Every check, read and plan up to plan_masks runs before the output is created, so a failure
  // there leaves no file behind.
  check_target(opt.out, opt.force);
  Input in = read_input(opt);
  // The numbers an export kept, unless the command line numbers afresh.
  const bool keep_numbers = in.kyt_headers && !opt.first_given;
  check_numbers(in, opt, keep_numbers);
  Masking masking = plan_masks(in, opt);

  // The image blocks go into the hidden file; the stream is closed, and its failure reported,
  // before commit() moves it onto the target.
  OutputFile file(opt.out);
  OpenStream out(file.path());
  const std::size_t count = in.count();
  Progress progress("kyt import", "image", count, opt.quiet);
  Saturated saturated;
  for (std::size_t k = 0; k < count; ++k) {
    progress.next();
    // For a stack, p refers to the single frame buffer, which masking changes in place before it
    // is written.
    Page &p = in.page(k);
    if (masking.active) masking.apply(p);
    // Counted after masking, so masked pixels hold the dummy, and top values that fall within the
    // dummy's tolerance are skipped.
    saturated.count(p, in.dummy ? in.dummy : opt.dummy);
    const long n = keep_numbers ? p.number : opt.first + static_cast<long>(k);
    write_block(out.stream(), n, kImageChain, image_keys(p, opt, in), p, p.bytes, p.type);
    // A variance goes out under the same number on the variance chain, without the library's own
    // keys and with the image's width and height.
    if (!p.variance.empty()) {
      KeyList vkeys;
      for (const auto &kv : p.variance_keys)
        if (!library_key(kv.first)) vkeys.push_back(kv);
      write_block(out.stream(), n, kVarianceChain, vkeys, p, p.variance, p.variance_type);
    }
  }
  progress.finish();
  out.close(opt.out);
  file.commit(opt.force);
  // The report is printed only after the file has been committed.
  report_import(opt, in, masking, saturated);
  return 0;
}

// ---- export --------------------------------------------------------------------------------

struct ExportOptions {
  std::string file, out;
  std::optional<long> number;
  // HDF5 compression: "lz4" or, by default, "gzip"; the option check allows only these two.
  std::string compression = "gzip";
  std::string chain = "image";
  bool force = false;
  bool quiet = false;
};

// Compares only the last extension, ignoring case: "A.TIF" matches ".tif", and "x.tar.npy" gives
// ".npy".
bool has_extension(const std::string &name, const char *ext) {
  const std::string e = fs::path(name).extension().string();
  return strcasecmp(e.c_str(), ext) == 0;
}

// Writes a version 1 .npy file of host-order float32 in C order, with shape (h, w).
void write_npy(const std::string &path, const std::vector<float> &v, long w, long h) {
  std::string dict = std::string("{'descr': '") + (kyt_byteorder() == LowByteFirst ? '<' : '>') +
                     "f4', 'fortran_order': False, 'shape': (" + std::to_string(h) + ", " +
                     std::to_string(w) + "), }";
  // Magic, version and length take 10 bytes; the header ends with a newline
  // on a 64-byte boundary.
  const std::size_t total = (10 + dict.size() + 1 + 63) / 64 * 64;
  dict.append(total - 10 - dict.size() - 1, ' ');
  dict += '\n';
  // Version 1 stores the header length in 16 bits.
  if (dict.size() > 0xffff) throw Error("the .npy header is too long");
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f) throw Error("cannot write " + path + ": " + std::strerror(errno));
  const unsigned char pre[10] = {0x93,
                                 'N',
                                 'U',
                                 'M',
                                 'P',
                                 'Y',
                                 1,
                                 0,
                                 static_cast<unsigned char>(dict.size() & 0xff),
                                 static_cast<unsigned char>(dict.size() >> 8)};
  bool ok = std::fwrite(pre, 1, sizeof pre, f.get()) == sizeof pre &&
            std::fwrite(dict.data(), 1, dict.size(), f.get()) == dict.size() &&
            std::fwrite(v.data(), sizeof(float), v.size(), f.get()) == v.size();
  // The file is released and closed here so that a failure to flush counts; errno is taken from
  // the last failing call.
  ok = std::fclose(f.release()) == 0 && ok;
  if (!ok) throw Error("cannot write " + path + ": " + std::strerror(errno));
}

void write_tiff(const std::string &path, const std::vector<float> &v, long w, long h) {
  if (w > 0xffffffffL || h > 0xffffffffL) throw Error("the image is too large for TIFF");
  quiet_tiff();
  tiff_message().clear();
  // Beyond 4 GiB of data the classic format cannot hold the image.
  const bool big = static_cast<std::uint64_t>(v.size()) * 4 > 0xf0000000ull;
  TiffPtr tif(TIFFOpen(path.c_str(), big ? "w8" : "w"), TIFFClose);
  if (!tif) throw Error("cannot write " + path + ": " + tiff_message());
  TIFF *t = tif.get();
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(w));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(h));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 32);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  // TIFFDefaultStripSize with 0 lets the library choose the rows per strip.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  // Each row is copied into a buffer of its own because TIFFWriteScanline takes a non-const
  // pointer while `v` is const.
  std::vector<float> row(static_cast<std::size_t>(w));
  for (long y = 0; y < h; ++y) {
    std::copy_n(v.begin() + static_cast<std::ptrdiff_t>(y * w), w, row.begin());
    if (TIFFWriteScanline(t, row.data(), static_cast<std::uint32_t>(y), 0) < 0)
      throw Error("cannot write " + path + ": " + tiff_message());
  }
  if (!TIFFWriteDirectory(t)) throw Error("cannot write " + path + ": " + tiff_message());
  // Closing before the last check lets errors raised while the file is flushed reach tiff_message.
  TIFF *raw = tif.release();
  TIFFClose(raw);
  if (!tiff_message().empty()) throw Error("cannot write " + path + ": " + tiff_message());
}

int run_export(const ExportOptions &opt) {
  // The output's extension alone chooses the format; an unknown extension is a usage error.
  const bool npy = has_extension(opt.out, ".npy");
  const bool hdf5 = has_extension(opt.out, ".h5") || has_extension(opt.out, ".hdf5") ||
                    has_extension(opt.out, ".nxs");
  if (!npy && !hdf5 && !has_extension(opt.out, ".tif") && !has_extension(opt.out, ".tiff"))
    throw UsageError("OUT must end with .npy, .tif, .tiff, .h5, .hdf5 or .nxs");
  if (hdf5) {
    // The whole file goes into one stack.
    if (opt.number) throw UsageError("an HDF5 export takes every image; leave out -n");
    check_target(opt.out, opt.force);
    OutputFile pending(opt.out);
    // "lz4" selects LZ4, and every other value selects gzip.
    write_hdf5(opt.file, pending.path(), opt.compression == "lz4", opt.quiet);
    pending.commit(opt.force);
    return 0;
  }
  if (!opt.number) throw UsageError("-n N is needed for one image to .npy or TIFF");
  check_target(opt.out, opt.force);
  ReadFile file(opt.file);
  // One image, but a large one takes its time to read and write.
  Progress progress("kyt export", "image", 1, opt.quiet);
  progress.next();
  // read_image turns a 1-dimensional block into one row; the chain text was already checked by
  // chain_check while the command line was parsed.
  const Array a = read_image(file, {*opt.number, parse_chain(opt.chain)});
  std::vector<float> v(a.values.size());
  // Doubles are narrowed to float, and dummies keep their values.
  std::transform(a.values.begin(), a.values.end(), v.begin(),
                 [](double x) { return static_cast<float>(x); });
  // The pending file is created only after the read has succeeded, so a failed read leaves no
  // hidden file.
  OutputFile pending(opt.out);
  if (npy)
    write_npy(pending.path(), v, a.width(), a.height());
  else
    write_tiff(pending.path(), v, a.width(), a.height());
  pending.commit(opt.force);
  return 0;
}

} // namespace

CLI::App *add_import_command(CLI::App &app, Runner &run) {
  // The options live in a shared_ptr held by the `run` closure, so they outlive this function
  // until the command runs.
  auto opt = std::make_shared<ImportOptions>();
  CLI::App *cmd = app.add_subcommand(
      "import",
      "Write the images of a TIFF file (8, 16, 32-bit integers or 32-bit floats, one channel; "
      "every page one image), an HDF5 dataset (2-D, or a 3-D stack with every frame one image; "
      "8, 16, 32-bit integers, 32 and 64-bit floats; its NeXus geometry taken along), a NumPy "
      ".npy file (2-D; f4 f8 i1 u1 i2 u2 i4 u4, either byte "
      "order, C or Fortran order) or a raw binary file (with --dim, --type and --byteorder) "
      "to a new data file, keeping the element type. Rows keep their order: TIFF row 0 and "
      "a[0, :] of an array of shape (Dim_2, Dim_1) become the first data row.");
  cmd->add_option("IN", opt->in, "TIFF, HDF5, .npy or raw file")->required()->type_name("IN");
  cmd->add_option("OUT", opt->out,
                  "Data file to write (an extension .gz or .Z compresses the whole file)")
      ->required()
      ->type_name("OUT.kyt");
  cmd->add_option("-n,--first", opt->first, "Number of the first image")
      ->type_name("FIRST")
      ->capture_default_str();
  cmd->add_option("--dummy", opt->dummy,
                  "Value of invalid pixels (keys Dummy and DDummy = max(0.1, |D| * 1e-5))")
      ->type_name("D");
  cmd->add_option("--psize", opt->psize, "Pixel sizes along axes 1 and 2 in metres (PSize_1/2)")
      ->expected(2)
      ->type_name("P1 P2");
  cmd->add_option("--center", opt->center,
                  "Point of normal incidence in pixel coordinates (Center_1/2)")
      ->expected(2)
      ->type_name("C1 C2");
  cmd->add_option("--distance", opt->distance, "Sample to detector distance in metres")
      ->type_name("M");
  cmd->add_option("--wavelength", opt->wavelength, "Wavelength in metres")->type_name("M");
  cmd->add_option("--title", opt->title, "Title of every image")->type_name("T");
  cmd->add_option("--dim", opt->dim, "Raw data: width (Dim_1) and height (Dim_2) in pixels")
      ->expected(2)
      ->type_name("W H")
      ->check(CLI::PositiveNumber);
  cmd->add_option("--type", opt->type,
                  "Raw data: element type (UnsignedByte, SignedShort, FloatValue, DoubleValue, "
                  "Signed32, ...)")
      ->type_name("T");
  cmd->add_option("--byteorder", opt->byteorder,
                  "Raw data: little or big (LowByteFirst, HighByteFirst)")
      ->type_name("B");
  cmd->add_option("--offset", opt->offset, "Raw data: bytes to skip at the start")
      ->type_name("BYTES");
  cmd->add_option("--dataset", opt->dataset,
                  "HDF5: path of the 2-D dataset or 3-D stack (default: the NeXus default "
                  "signal, else the first 2-D or 3-D dataset)")
      ->type_name("PATH");
  cmd->add_option("--frames", opt->frames,
                  "HDF5: frames A up to B (not included) of a stack, counted from 0; A: and :B "
                  "leave an end open, A alone takes one frame")
      ->type_name("A:B");
  cmd->add_option("--mask", opt->mask,
                  "Pixels to make dummies: non-zero pixels of a TIFF, .npy or HDF5 dataset "
                  "(FILE.h5:/path) of the images' size")
      ->type_name("FILE");
  cmd->add_option("--invalid-below", opt->invalid_below, "Make pixels below V dummies")
      ->type_name("V");
  cmd->add_option("--invalid-above", opt->invalid_above, "Make pixels above V dummies")
      ->type_name("V");
  cmd->add_flag("--no-pixel-mask", opt->no_pixel_mask,
                "HDF5: leave out the detector's pixel_mask beside the data (NXdetector "
                "pixel_mask or detectorSpecific/pixel_mask), which is otherwise applied as --mask");
  cmd->add_flag("--force", opt->force, "Replace OUT when it exists");
  add_quiet_flag(*cmd, opt->quiet);
  run = [opt, cmd] {
    // Read when the command runs, after parsing, when CLI11 knows whether --first was given.
    opt->first_given = cmd->count("--first") > 0;
    return run_command("import", [&] { return run_import(*opt); });
  };
  return cmd;
}

CLI::App *add_export_command(CLI::App &app, Runner &run) {
  // As with import, the closure owns the options, and run_command turns errors into the exit
  // status.
  auto opt = std::make_shared<ExportOptions>();
  CLI::App *cmd = app.add_subcommand(
      "export", "Write one image as 32-bit floats to a NumPy .npy file (shape (Dim_2, Dim_1), "
                "C order) or a one-page TIFF file; row 0 is the first data row. Dummies keep "
                "their values. An HDF5 file (.h5, .hdf5, .nxs) takes every image instead: one "
                "NeXus entry with the stack /entry/data/data of shape (n, Dim_2, Dim_1) as "
                "32-bit floats (dummies as NaN), the variances beside it in "
                "/entry/data/variance, the geometry in /entry/instrument and every header key "
                "in /entry/kyt, so that kyt import gives the same file back.");
  cmd->add_option("FILE", opt->file, "Data file")->required()->type_name("FILE");
  cmd->add_option("-n,--number", opt->number, "Image number (.npy and TIFF)")->type_name("N");
  cmd->add_option("OUT", opt->out, "File to write: .npy, .tif, .tiff, .h5, .hdf5 or .nxs")
      ->required()
      ->type_name("OUT");
  cmd->add_option("--compression", opt->compression, "HDF5: gzip or lz4, one frame per chunk")
      ->check(CLI::IsMember({"gzip", "lz4"}))
      ->capture_default_str();
  cmd->add_option("--chain", opt->chain, "Chain: image, variance or a number")
      ->check(chain_check())
      ->capture_default_str();
  cmd->add_flag("--force", opt->force, "Replace OUT when it exists");
  add_quiet_flag(*cmd, opt->quiet);
  run = [opt] { return run_command("export", [&] { return run_export(*opt); }); };
  return cmd;
}

} // namespace kyt
