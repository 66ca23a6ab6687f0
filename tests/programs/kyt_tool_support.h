// Making and reading the foreign files of the kyt conversion commands: .npy
// bytes, TIFF files through libtiff and PNG files through libpng.
#pragma once

#include <png.h>
#include <tiffio.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kyt_test {

// A .npy file (version 1.0) with a header dict made of the given parts.
inline std::string npy_file(const std::string &descr, bool fortran, const std::string &shape,
                            const std::string &data) {
  std::string dict = "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") +
                     ", 'shape': " + shape + ", }";
  while ((10 + dict.size() + 1) % 64 != 0)
    dict += ' ';
  dict += '\n';
  std::string out = "\x93NUMPY";
  out += '\x01';
  out += '\x00';
  out += static_cast<char>(dict.size() & 0xff);
  out += static_cast<char>(dict.size() >> 8);
  return out + dict + data;
}

// The elements as bytes of `size` bytes each, high byte first when `big`.
template <class T> std::string element_bytes(const std::vector<T> &v, bool big) {
  std::string out;
  for (const T &x : v) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &x, sizeof(T));
    const std::uint16_t probe = 1;
    const bool native_big = *reinterpret_cast<const unsigned char *>(&probe) == 0;
    for (std::size_t k = 0; k < sizeof(T); ++k)
      out += static_cast<char>(b[big != native_big ? sizeof(T) - 1 - k : k]);
  }
  return out;
}

// The float data of a .npy file written by kyt export ('<f4' on this
// machine, C order) with its shape; empty when it is not such a file.
struct NpyFloats {
  std::string descr;
  long rows = 0, cols = 0;
  std::vector<float> data;
};

inline NpyFloats read_npy_floats(const std::string &bytes) {
  NpyFloats r;
  if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0) return r;
  const std::size_t len = static_cast<unsigned char>(bytes[8]) |
                          (static_cast<std::size_t>(static_cast<unsigned char>(bytes[9])) << 8);
  if (10 + len > bytes.size() || (10 + len) % 64 != 0) return r;
  const std::string dict = bytes.substr(10, len);
  const std::size_t d = dict.find("'descr': '");
  if (d != std::string::npos) r.descr = dict.substr(d + 10, 3);
  const std::size_t s = dict.find("'shape': (");
  if (s == std::string::npos) return r;
  if (std::sscanf(dict.c_str() + s + 10, "%ld, %ld", &r.rows, &r.cols) != 2) return r;
  r.data.resize((bytes.size() - 10 - len) / 4);
  std::memcpy(r.data.data(), bytes.data() + 10 + len, r.data.size() * 4);
  return r;
}

// One page of a TIFF file: w x h samples of `bits` bits in `format`, raw.
struct TiffPage {
  std::uint32_t w = 0, h = 0;
  std::uint16_t bits = 32, format = SAMPLEFORMAT_IEEEFP, channels = 1;
  std::string data;       // row after row, this machine's byte order
  std::uint32_t tile = 0; // tile side, 0 for strips
};

inline bool write_tiff(const std::string &path, const std::vector<TiffPage> &pages) {
  TIFF *t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  bool ok = true;
  for (const TiffPage &p : pages) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, p.channels);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, p.bits);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, p.format);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    const std::size_t row = static_cast<std::size_t>(p.w) * p.bits / 8 * p.channels;
    if (p.tile) {
      TIFFSetField(t, TIFFTAG_TILEWIDTH, p.tile);
      TIFFSetField(t, TIFFTAG_TILELENGTH, p.tile);
      const std::size_t item = p.bits / 8 * p.channels;
      std::string tile(static_cast<std::size_t>(p.tile) * p.tile * item, '\0');
      for (std::uint32_t y0 = 0; y0 < p.h; y0 += p.tile)
        for (std::uint32_t x0 = 0; x0 < p.w; x0 += p.tile) {
          std::fill(tile.begin(), tile.end(), '\0');
          for (std::uint32_t r = 0; r < p.tile && y0 + r < p.h; ++r)
            for (std::uint32_t c = 0; c < p.tile && x0 + c < p.w; ++c)
              std::memcpy(&tile[(r * p.tile + c) * item],
                          &p.data[(static_cast<std::size_t>(y0 + r) * p.w + x0 + c) * item], item);
          ok = ok && TIFFWriteTile(t, tile.data(), x0, y0, 0, 0) >= 0;
        }
    } else {
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2u);
      std::string buf;
      for (std::uint32_t y = 0; y < p.h; ++y) {
        buf = p.data.substr(y * row, row);
        ok = ok && TIFFWriteScanline(t, buf.data(), y, 0) >= 0;
      }
    }
    ok = ok && TIFFWriteDirectory(t);
  }
  TIFFClose(t);
  return ok;
}

// The first page of a 32-bit float TIFF file; empty when it is none.
inline std::vector<float> read_tiff_floats(const std::string &path, std::uint32_t *w,
                                           std::uint32_t *h) {
  std::vector<float> v;
  TIFF *t = TIFFOpen(path.c_str(), "r");
  if (!t) return v;
  std::uint16_t bits = 0, format = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
  if (bits == 32 && format == SAMPLEFORMAT_IEEEFP) {
    v.resize(static_cast<std::size_t>(*w) * *h);
    for (std::uint32_t y = 0; y < *h; ++y)
      if (TIFFReadScanline(t, v.data() + static_cast<std::size_t>(y) * *w, y, 0) < 0) v.clear();
  }
  TIFFClose(t);
  return v;
}

// A PNG file decoded to 8-bit RGBA, row 0 at the top.
struct Rgba {
  std::uint32_t w = 0, h = 0;
  std::vector<unsigned char> px;
  const unsigned char *at(std::uint32_t x, std::uint32_t y) const {
    return px.data() + (static_cast<std::size_t>(y) * w + x) * 4;
  }
};

inline Rgba read_png(const std::string &path) {
  Rgba r;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return r;
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> px(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) {
    png_image_free(&image);
    return r;
  }
  r.w = image.width;
  r.h = image.height;
  r.px = std::move(px);
  return r;
}

} // namespace kyt_test
