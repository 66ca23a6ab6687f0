// kyt sample: synthetic small-angle scattering images.
//
// The expected counts of a file are computed once: a power-law fall-off
// around the beam centre times three Gaussian rings, with a beam-stop disc
// and a horizontal and a vertical detector gap masked out. Every image draws
// its own counting noise from one seeded generator, so the same options give
// the same bytes. The file is written under a hidden name beside the target
// and renamed onto it only when complete: a failed run leaves no file behind
// and never touches an existing one.
#include "sample.h"

#include "common.h"
#include "progress.h"

#include "datafile/cmpr.h"
#include "datafile/kytio.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace kyt {
namespace {

namespace fs = std::filesystem;

using SampleError = Error;

constexpr long kMaxSide = 65536;       // pixels per axis
constexpr double kPixelSize = 100e-6;  // m, both axes
constexpr double kDistance = 2.5;      // m, sample to detector
constexpr double kWaveLength = 0.1e-9; // m
constexpr double kPeakCounts = 1e5;    // brightest unmasked pixel, on average
constexpr double kExactPoissonBelow = 30.0;
constexpr double kDefaultDDummy = 0.1;

// ---- element types ----------------------------------------------------------

// What an element type of the file can hold.
struct TypeRange {
  bool integral = false;
  double lowest = 0; // smallest value
  double beyond = 0; // integral types: first value above the largest; else the largest
};

template <class T> constexpr TypeRange range_of() {
  if constexpr (std::is_floating_point_v<T>) {
    return {false, -static_cast<double>(std::numeric_limits<T>::max()),
            static_cast<double>(std::numeric_limits<T>::max())};
  } else {
    // max / 2 + 1 is a power of two, so the doubling is exact.
    return {true, static_cast<double>(std::numeric_limits<T>::min()),
            2.0 * static_cast<double>(std::numeric_limits<T>::max() / 2 + 1)};
  }
}

// Calls fn(T{}) with the element type that stores data type `type`; false for
// the types this command does not write.
template <class Fn> bool with_element_type(int type, Fn &&fn) {
  switch (type) {
  case UnsignedByte:
    fn(std::uint8_t{});
    return true;
  case SignedByte:
    fn(std::int8_t{});
    return true;
  case UnsignedShort:
    fn(std::uint16_t{});
    return true;
  case SignedShort:
    fn(std::int16_t{});
    return true;
  case UnsignedInteger:
    fn(std::uint32_t{});
    return true;
  case SignedInteger:
    fn(std::int32_t{});
    return true;
  case Unsigned64:
    fn(std::uint64_t{});
    return true;
  case Signed64:
    fn(std::int64_t{});
    return true;
  case FloatValue:
    fn(float{});
    return true;
  case DoubleValue:
    fn(double{});
    return true;
  default:
    return false;
  }
}

TypeRange type_range(int type) {
  TypeRange r;
  with_element_type(type, [&](auto v) { r = range_of<decltype(v)>(); });
  return r;
}

// A value as element type T, clipped to its range (values are whole numbers
// for integral types).
template <class T> T to_element(double v) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else {
    constexpr TypeRange r = range_of<T>();
    if (v <= r.lowest) return std::numeric_limits<T>::min();
    if (v >= r.beyond) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
  }
}

// Stores `counts` as elements of `type` into `bytes`; masked pixels (NaN)
// become `masked`.
void store(int type, const std::vector<float> &counts, double masked, std::vector<char> &bytes) {
  with_element_type(type, [&](auto tag) {
    using T = decltype(tag);
    bytes.resize(counts.size() * sizeof(T));
    T *out = reinterpret_cast<T *>(bytes.data());
    const T fill = to_element<T>(masked);
    for (std::size_t i = 0; i < counts.size(); ++i)
      out[i] = std::isnan(counts[i]) ? fill : to_element<T>(counts[i]);
  });
}

// ---- the scene ----------------------------------------------------------------

// Detector geometry and mask of a w x h image. Pixel (x, y) has its centre at
// the image coordinates (x + 0.5, y + 0.5); the beam centre is given in the
// same coordinates, as the header keys "Center_1" and "Center_2" hold it.
struct Scene {
  long w = 0, h = 0;
  float center1 = 0, center2 = 0;
  double beamstop = 0; // radius in pixels
  long gap_col = 0, gap_row = 0, gap_width = 0;

  explicit Scene(long width, long height) : w(width), h(height) {
    const double m = static_cast<double>(std::min(w, h));
    // Slightly off the middle, so that a reader that swaps or mirrors the
    // axes sees another picture.
    center1 = static_cast<float>(0.52 * static_cast<double>(w));
    center2 = static_cast<float>(0.47 * static_cast<double>(h));
    beamstop = std::max(2.0, 0.04 * m);
    gap_width = std::clamp(std::min(w, h) / 64, 1L, 8L);
    gap_col = w * 3 / 10;
    gap_row = h * 7 / 10;
  }

  bool in_gap(long x, long y) const {
    return (x >= gap_col && x < gap_col + gap_width) || (y >= gap_row && y < gap_row + gap_width);
  }
};

// Expected counts per pixel, -1 where masked; the brightest unmasked pixel
// expects `peak` counts.
std::vector<float> expected_counts(const Scene &s, double peak) {
  const double m = static_cast<double>(std::min(s.w, s.h));
  const double r0 = std::max(1.0, 0.03 * m);
  const double width = std::max(1.0, 0.01 * m);
  const std::array<double, 3> ring_radius{0.18 * m, 0.30 * m, 0.42 * m};
  const std::array<double, 3> ring_height{3.0, 2.0, 1.5};

  std::vector<float> mean(static_cast<std::size_t>(s.w) * static_cast<std::size_t>(s.h));
  double brightest = 0;
  std::size_t i = 0;
  for (long y = 0; y < s.h; ++y) {
    const double dy = static_cast<double>(y) + 0.5 - s.center2;
    for (long x = 0; x < s.w; ++x, ++i) {
      const double dx = static_cast<double>(x) + 0.5 - s.center1;
      const double r = std::sqrt(dx * dx + dy * dy);
      if (r <= s.beamstop || s.in_gap(x, y)) {
        mean[i] = -1.0f;
        continue;
      }
      const double q = r / r0;
      double rings = 1.0;
      for (std::size_t k = 0; k < ring_radius.size(); ++k) {
        const double t = (r - ring_radius[k]) / width;
        if (std::fabs(t) < 6.0) rings += ring_height[k] * std::exp(-t * t);
      }
      const double v = rings / (1.0 + q * q * std::sqrt(q));
      mean[i] = static_cast<float>(v);
      brightest = std::max(brightest, v);
    }
  }
  if (brightest > 0) {
    const double scale = peak / brightest;
    for (float &v : mean)
      if (v >= 0) v = static_cast<float>(v * scale);
  }
  return mean;
}

// Counting noise: exact Poisson draws for small means, a rounded normal
// approximation above, from one 64-bit Mersenne twister. Only the generator
// and plain arithmetic are used, so a seed gives the same numbers everywhere.
class CountingNoise {
public:
  explicit CountingNoise(std::uint64_t seed) : rng_(seed) {}

  double draw(double mean) {
    if (mean < kExactPoissonBelow) return exact(mean);
    const double n = std::floor(mean + std::sqrt(mean) * normal() + 0.5);
    return n < 0 ? 0 : n;
  }

private:
  // Uniform in (0, 1).
  double uniform() { return (static_cast<double>(rng_() >> 11) + 0.5) * 0x1p-53; }

  // Sum of four uniform variates (16 bits each of one draw), scaled to mean 0
  // and variance 1; its tails end at about 3.5 standard deviations.
  double normal() {
    const std::uint64_t b = rng_();
    double sum = 0;
    for (int k = 0; k < 4; ++k)
      sum += static_cast<double>((b >> (16 * k)) & 0xffff) + 0.5;
    return (sum * 0x1p-16 - 2.0) * 1.7320508075688772;
  }

  // Inversion of the cumulative distribution.
  double exact(double mean) {
    const double u = uniform();
    double p = std::exp(-mean);
    double cumulative = p;
    long k = 0;
    while (u > cumulative && k < 1000) {
      ++k;
      p *= mean / static_cast<double>(k);
      cumulative += p;
    }
    return static_cast<double>(k);
  }

  std::mt19937_64 rng_;
};

// The keys that give the readers a complete geometry.
struct ImageKeys {
  std::string title;
  double dummy = 0, ddummy = 0;
  const Scene *scene = nullptr;
};

void write_image_keys(int stream, long number, const ImageKeys &k) {
  int err = 0, status = 0;
  auto line = [&](const char *key, const std::string &value) {
    kyt_write_header_line(stream, number, 1, key, value.c_str(), &err, &status);
    check(status, err, std::string("writing ") + key);
  };
  auto real = [&](const char *key, double value) {
    kyt_write_header_float(stream, number, 1, key, static_cast<float>(value), &err, &status);
    check(status, err, std::string("writing ") + key);
  };
  line("Title", k.title);
  line("Dummy", number_text(k.dummy));
  line("DDummy", number_text(k.ddummy));
  real("Center_1", k.scene->center1);
  real("Center_2", k.scene->center2);
  real("PSize_1", kPixelSize);
  real("PSize_2", kPixelSize);
  real("SampleDistance", kDistance);
  real("WaveLength", kWaveLength);
}

void write_array(int stream, long number, int chain, long w, long h, int type,
                 std::vector<char> &bytes) {
  const long dim[3] = {2, w, h};
  int err = 0, status = 0;
  kyt_write_data_raw(stream, number, chain, dim, bytes.data(), type, 0, kyt_byteorder(), 1, &err,
                     &status);
  check(status, err,
        std::string("writing the ") + (chain < 0 ? "variance of image " : "image ") +
            std::to_string(number));
}

// ---- the command ----------------------------------------------------------------

int data_type_of(const std::string &name) {
  return kyt_string2datatype(name.c_str());
}

int compression_of(const std::string &name) {
  // "zlib" is the usual name of the zlib wrapper.
  if (strcasecmp(name.c_str(), "zlib") == 0) return 3;
  return kyt_string2compression(name.c_str());
}

bool writable_type(int type) {
  return with_element_type(type, [](auto) {});
}

// Variance arrays need -1; unsigned types store them as floats.
int variance_type(int type) {
  const TypeRange r = type_range(type);
  return r.lowest < 0 ? type : static_cast<int>(FloatValue);
}

std::string largest_text(int type) {
  std::string text;
  with_element_type(type, [&](auto v) {
    using T = decltype(v);
    if constexpr (!std::is_floating_point_v<T>)
      text = std::to_string(std::numeric_limits<T>::max());
  });
  return text;
}

void check_dummy(double dummy, int type) {
  const TypeRange r = type_range(type);
  const char *name = kyt_datatype2string(type);
  if (r.integral && (std::floor(dummy) != dummy || dummy < r.lowest || dummy >= r.beyond))
    throw SampleError("--dummy " + number_text(dummy) + " is not a value of type " + name +
                      " (whole numbers from " + number_text(r.lowest) + " to " +
                      largest_text(type) + ")");
  if (!r.integral && std::fabs(dummy) > r.beyond)
    throw SampleError("--dummy " + number_text(dummy) + " is out of the range of type " + name);
}

// Bytes of memory that writing w x h images takes: expected counts and counts
// (4 bytes each), the stored array and, with block compression, the
// library's compressed copy. Refuses what the machine cannot hold, rather
// than being ended half way by the system.
std::size_t check_memory(long w, long h, std::size_t item, int compression) {
  const std::size_t per_pixel = 8 + item + (compression > 1 ? item : 0);
  std::size_t pixels = 0, bytes = 0;
  const std::string what = "images of " + std::to_string(w) + " x " + std::to_string(h) + " pixels";
  if (__builtin_mul_overflow(static_cast<std::size_t>(w), static_cast<std::size_t>(h), &pixels) ||
      __builtin_mul_overflow(pixels, per_pixel, &bytes) ||
      bytes > static_cast<std::size_t>(std::numeric_limits<long>::max()))
    throw SampleError(what + " are too large");
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page > 0 &&
      bytes / static_cast<std::size_t>(page) >= static_cast<std::size_t>(pages)) {
    constexpr double gib = 1024.0 * 1024.0 * 1024.0;
    char text[160];
    std::snprintf(text, sizeof text, " need about %.1f GiB of memory, this machine has %.1f GiB",
                  static_cast<double>(bytes) / gib,
                  static_cast<double>(pages) * static_cast<double>(page) / gib);
    throw SampleError(what + text);
  }
  return bytes;
}

void write_sample(const SampleOptions &opt) {
  const long w = opt.dim.at(0), h = opt.dim.at(1);
  const int type = data_type_of(opt.type);
  const int vtype = variance_type(type);
  const int compression = compression_of(opt.compression);
  check_dummy(opt.dummy, type);
  check_memory(w, h, std::max(kyt_data_sizeof(type), kyt_data_sizeof(vtype)), compression);

  const fs::path target(opt.out);
  if (target.filename().empty()) throw SampleError(opt.out + " is not a file name");
  std::error_code ec;
  if (fs::is_directory(target, ec)) throw SampleError(opt.out + " is a folder");
  if (!opt.force && fs::symlink_status(target, ec).type() != fs::file_type::not_found)
    throw OutputFile::exists_error(target);

  const double ddummy = std::max(kDefaultDDummy, std::fabs(opt.dummy) * 1e-5);
  const TypeRange range = type_range(type);
  // Narrow integer types get fewer counts, so that the rings stay visible
  // instead of being clipped.
  const double peak =
      range.integral && range.beyond <= 65536.0 ? 0.4 * (range.beyond - 1.0) : kPeakCounts;
  const Scene scene(w, h);
  const std::vector<float> mean = expected_counts(scene, peak);
  CountingNoise noise(opt.seed);
  std::vector<float> counts(mean.size());
  std::vector<char> bytes;

  OutputFile file(target);
  OpenStream out(file.path());
  kyt_set_datacompression(compression);
  ImageKeys keys;
  keys.dummy = opt.dummy;
  keys.ddummy = ddummy;
  keys.scene = &scene;
  Progress progress("kyt sample", "image", static_cast<std::size_t>(opt.images), opt.quiet);
  for (long n = 1; n <= opt.images; ++n) {
    progress.next();
    for (std::size_t i = 0; i < mean.size(); ++i) {
      if (mean[i] < 0) {
        counts[i] = std::numeric_limits<float>::quiet_NaN();
        continue;
      }
      double c = noise.draw(mean[i]);
      // A count that a reader would take for a dummy moves just above it.
      if (std::fabs(c - opt.dummy) <= ddummy) c = std::floor(opt.dummy + ddummy) + 1.0;
      counts[i] = static_cast<float>(c);
    }
    keys.title = "Synthetic scattering image " + std::to_string(n) + " of " +
                 std::to_string(opt.images) + " (seed " + std::to_string(opt.seed) + ")";
    write_image_keys(out.stream(), n, keys);
    store(type, counts, opt.dummy, bytes);
    write_array(out.stream(), n, 1, w, h, type, bytes);
    if (opt.variance) {
      store(vtype, counts, -1.0, bytes);
      write_array(out.stream(), n, -1, w, h, vtype, bytes);
    }
  }
  progress.finish();
  out.close(opt.out);
  file.commit(opt.force);

  std::string how = opt.variance ? " with variance" : "";
  if (compression > 1) how += std::string(", ") + kyt_compression2string(compression) + " blocks";
  if (cmpr_checkfiletype(opt.out.c_str()) > 1) how += ", whole file compressed";
  std::printf("kyt sample: wrote %s: %ld image%s of %ld x %ld %s%s\n", opt.out.c_str(), opt.images,
              opt.images == 1 ? "" : "s", w, h, kyt_datatype2string(type), how.c_str());
}

// ---- option checks ----------------------------------------------------------------

CLI::Validator side_check() {
  return CLI::Validator(
      [](std::string &text) -> std::string {
        long v = 0;
        const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
        if (res.ec != std::errc() || res.ptr != text.data() + text.size())
          return "dimension " + text + " is not a whole number";
        if (v < 1 || v > kMaxSide)
          return "dimension " + text + " is outside 1 ... " + std::to_string(kMaxSide) + " pixels";
        return {};
      },
      "");
}

CLI::Validator type_check() {
  return CLI::Validator(
      [](std::string &text) -> std::string {
        const int t = data_type_of(text);
        if (t == 0) return "unknown data type " + text;
        if (!writable_type(t))
          return std::string("data type ") + kyt_datatype2string(t) + " cannot be written";
        return {};
      },
      "TYPE");
}

CLI::Validator compression_check() {
  return CLI::Validator(
      [](std::string &text) -> std::string {
        return compression_of(text) == 0 ? "unknown compression " + text : std::string();
      },
      "METHOD");
}

CLI::Validator dummy_check() {
  return CLI::Validator(
      [](std::string &text) -> std::string {
        char *end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        if (end == text.c_str() || *end != '\0' || !std::isfinite(v))
          return "dummy " + text + " is not a finite number";
        // A dummy within 0.1 of zero marks no pixel as invalid.
        if (std::fabs(v) <= kDefaultDDummy)
          return "dummy " + text + " must differ from 0 by more than 0.1";
        return {};
      },
      "");
}

} // namespace

CLI::App *add_sample_command(CLI::App &app, SampleOptions &opt) {
  CLI::App *cmd = app.add_subcommand(
      "sample", "Write synthetic small-angle scattering images (rings around a beam centre "
                "with counting noise, a beam-stop and detector-gap mask of dummies) to a new "
                "data file");
  cmd->add_option("OUT", opt.out,
                  "Data file to write (an extension .gz or .Z compresses the "
                  "whole file)")
      ->required()
      ->type_name("FILE");
  cmd->add_option("--dim", opt.dim, "Image width and height in pixels")
      ->expected(2)
      ->type_name("W H")
      ->check(side_check())
      ->capture_default_str();
  cmd->add_option("--images", opt.images, "Number of images, numbered 1 ... N")
      ->check(CLI::PositiveNumber)
      ->type_name("N")
      ->capture_default_str();
  cmd->add_flag("--variance", opt.variance,
                "Add a variance array to every image (the counts; -1 where masked)");
  cmd->add_option("--dummy", opt.dummy, "Value of masked pixels")
      ->check(dummy_check())
      ->type_name("D")
      ->capture_default_str();
  cmd->add_option("--seed", opt.seed, "Seed of the noise; the same seed gives the same file")
      ->type_name("S")
      ->capture_default_str();
  cmd->add_option("--type", opt.type,
                  "Data type of the images: float, double, UnsignedShort, SignedInteger, ... "
                  "(variance of unsigned types is stored as float)")
      ->check(type_check())
      ->type_name("T")
      ->capture_default_str();
  cmd->add_option("--compression", opt.compression,
                  "Compression of every data block: none, gzip, zlib (or Z)")
      ->check(compression_check())
      ->type_name("C")
      ->capture_default_str();
  cmd->add_flag("--force", opt.force, "Replace OUT when it exists");
  add_quiet_flag(*cmd, opt.quiet);
  return cmd;
}

int run_sample(const SampleOptions &opt) {
  try {
    write_sample(opt);
    return 0;
  } catch (const SampleError &e) {
    std::fprintf(stderr, "kyt sample: %s\n", e.what());
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "kyt sample: not enough memory for images of %ld x %ld pixels\n",
                 opt.dim.at(0), opt.dim.at(1));
  } catch (const std::exception &e) {
    std::fprintf(stderr, "kyt sample: %s\n", e.what());
  }
  return 1;
}

} // namespace kyt
