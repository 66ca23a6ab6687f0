// Times writing and reading back a float image as a kyt file: uncompressed,
// with "GzipCompression" data blocks and as a whole ".gz" file, next to plain
// fwrite/fread of the same bytes and zlib alone (one deflate or inflate call
// over the whole buffer, gzip wrapper, default level) on the same bytes.
//
//   kytio_bench [FILE]
//
// FILE: a kyt file whose first image is used (for instance one written by
// "kyt sample FILE --dim 2048 2048"); without it a seeded 2048 x 2048 image
// of counting noise on a smooth fall-off is made, which compresses like
// measured data rather than like a constant or periodic pattern.
#include "datafile/cmpr.h"
#include "datafile/kytio.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Runs of every figure; the best is kept. Each library figure is taken in
// turn with its reference figure, so that both see the same load of a busy
// machine.
constexpr int repeats = 7;

double ms_of(const std::function<void()> &fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Best times of `reference` and of `measured`, run alternately.
std::pair<double, double> best_pair(const std::function<void()> &reference,
                                    const std::function<void()> &measured) {
  double best_ref = 1e300, best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    best_ref = std::min(best_ref, ms_of(reference));
    best = std::min(best, ms_of(measured));
  }
  return {best_ref, best};
}

int failures = 0;

struct Image {
  long width = 0, height = 0;
  std::vector<float> pixels;
  std::size_t bytes() const { return pixels.size() * sizeof(float); }
};

// Poisson counts around a power-law fall-off from an off-centre beam, with a
// ring: smooth where the counts are high, noisy in every low bit.
Image generated_image() {
  Image image;
  image.width = image.height = 2048;
  image.pixels.resize(static_cast<std::size_t>(image.width * image.height));
  std::mt19937_64 rng(20240611);
  std::normal_distribution<double> gauss;
  const double cx = 1064.96, cy = 962.56;
  for (long y = 0; y < image.height; ++y)
    for (long x = 0; x < image.width; ++x) {
      const double r = std::hypot(x - cx, y - cy) + 1.0;
      const double mean =
          1e5 * std::pow(r, -1.7) * (1.0 + 0.5 * std::exp(-std::pow((r - 600) / 20, 2)));
      // Exact Poisson draws for few counts, the normal limit above.
      double n = mean < 30 ? std::poisson_distribution<int>(mean)(rng)
                           : std::max(0.0, std::round(mean + std::sqrt(mean) * gauss(rng)));
      image.pixels[static_cast<std::size_t>(y * image.width + x)] = static_cast<float>(n);
    }
  return image;
}

// The first image of a kyt file as floats; an empty image on failure.
Image file_image(const char *name) {
  Image image;
  int err = 0, status = 0;
  const int s = kyt_open_data_file(name, "read", &err, &status);
  if (status != status_success) return image;
  long *dim = nullptr;
  std::size_t size = 0;
  void *data = nullptr;
  kyt_read_data(s, 1, 1, &dim, &size, &data, MFloat, &err, &status);
  if (status == status_success && dim && dim[0] == 2) {
    image.width = dim[1];
    image.height = dim[2];
    const auto *p = static_cast<const float *>(data);
    image.pixels.assign(p, p + image.width * image.height);
  }
  kyt_close_data_file(s, &err, &status);
  return image;
}

void write_kyt(const std::string &name, Image &image, int compression) {
  std::remove(name.c_str());
  int err = 0, status = 0;
  kyt_set_datacompression(compression);
  const int s = kyt_open_data_file(name.c_str(), "new", &err, &status);
  const long dim[] = {2, image.width, image.height, 0};
  kyt_write_data(s, 1, 1, dim, image.pixels.data(), MFloat, &err, &status);
  failures += status != status_success;
  kyt_close_data_file(s, &err, &status);
  failures += status != status_success;
  kyt_set_datacompression(0);
}

void read_kyt(const std::string &name, std::vector<float> &into) {
  int err = 0, status = 0;
  const int s = kyt_open_data_file(name.c_str(), "read", &err, &status);
  long dim[] = {2, 0, 0};
  long *pdim = dim;
  void *data = into.data();
  std::size_t size = into.size() * sizeof(float);
  kyt_read_data(s, 1, 1, &pdim, &size, &data, MFloat, &err, &status);
  failures += status != status_success || data != into.data();
  kyt_close_data_file(s, &err, &status);
}

// zlib alone: one deflate call over the whole buffer, as the gzip method does it.
std::size_t zlib_deflate(std::vector<unsigned char> &out, const void *in, std::size_t n) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ++failures;
    return 0;
  }
  z.next_in = static_cast<Bytef *>(const_cast<void *>(in));
  z.avail_in = static_cast<uInt>(n);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  failures += deflate(&z, Z_FINISH) != Z_STREAM_END;
  const std::size_t produced = z.total_out;
  deflateEnd(&z);
  return produced;
}

void zlib_inflate(void *out, std::size_t outlen, const std::vector<unsigned char> &in,
                  std::size_t n) {
  z_stream z{};
  if (inflateInit2(&z, 31) != Z_OK) {
    ++failures;
    return;
  }
  z.next_in = const_cast<Bytef *>(in.data());
  z.avail_in = static_cast<uInt>(n);
  z.next_out = static_cast<Bytef *>(out);
  z.avail_out = static_cast<uInt>(outlen);
  failures += inflate(&z, Z_FINISH) != Z_STREAM_END;
  inflateEnd(&z);
}

} // namespace

int main(int argc, char **argv) {
  Image image = argc > 1 ? file_image(argv[1]) : generated_image();
  if (image.pixels.empty()) {
    std::fprintf(stderr, "kytio_bench: cannot read a 2-dimensional image from %s\n", argv[1]);
    return 2;
  }
  const std::size_t bytes = image.bytes();
  std::vector<float> back(image.pixels.size());
  const std::string dir = "/tmp/kytio_bench_" + std::to_string(getpid());
  const std::string raw = dir + ".bin", kyt = dir + ".kyt", gz = dir + "_gz.kyt",
                    whole = dir + ".kyt.gz";

  // Every write makes its file anew, as the library does.
  const auto write_raw = [&] {
    std::remove(raw.c_str());
    std::FILE *f = std::fopen(raw.c_str(), "wb");
    failures += std::fwrite(image.pixels.data(), 1, bytes, f) != bytes;
    failures += std::fclose(f) != 0;
  };
  const auto read_raw = [&] {
    std::FILE *f = std::fopen(raw.c_str(), "rb");
    failures += std::fread(back.data(), 1, bytes, f) != bytes;
    std::fclose(f);
  };
  std::vector<unsigned char> packed(compressBound(static_cast<uLong>(bytes)) + 64);
  std::size_t packed_len = 0;
  const auto deflate_alone = [&] { packed_len = zlib_deflate(packed, image.pixels.data(), bytes); };
  const auto inflate_alone = [&] { zlib_inflate(back.data(), bytes, packed, packed_len); };

  const auto [fwrite_ms, kyt_write_ms] = best_pair(write_raw, [&] { write_kyt(kyt, image, 0); });
  const auto [fread_ms, kyt_read_ms] = best_pair(read_raw, [&] { read_kyt(kyt, back); });
  failures += back != image.pixels;
  const auto [deflate_ms, gz_write_ms] =
      best_pair(deflate_alone, [&] { write_kyt(gz, image, CMPR_GZIP); });
  const auto [deflate2_ms, whole_write_ms] =
      best_pair(deflate_alone, [&] { write_kyt(whole, image, 0); });
  const auto [inflate_ms, gz_read_ms] = best_pair(inflate_alone, [&] { read_kyt(gz, back); });
  failures += back != image.pixels;
  const auto [inflate2_ms, whole_read_ms] =
      best_pair(inflate_alone, [&] { read_kyt(whole, back); });
  failures += back != image.pixels;
  inflate_alone();
  failures += back != image.pixels;

  std::printf("image               : %ld x %ld float (%zu bytes, %s), best of %d runs each\n",
              image.width, image.height, bytes, argc > 1 ? argv[1] : "generated", repeats);
  std::printf("fwrite              : %8.2f ms\n", fwrite_ms);
  std::printf("kyt write           : %8.2f ms  ratio to fwrite  %.2f\n", kyt_write_ms,
              kyt_write_ms / fwrite_ms);
  std::printf("fread               : %8.2f ms\n", fread_ms);
  std::printf("kyt read            : %8.2f ms  ratio to fread   %.2f\n", kyt_read_ms,
              kyt_read_ms / fread_ms);
  std::printf("zlib deflate (gzip) : %8.2f ms  (%zu bytes)\n", deflate_ms, packed_len);
  std::printf("kyt write gzip      : %8.2f ms  ratio to deflate %.2f\n", gz_write_ms,
              gz_write_ms / deflate_ms);
  std::printf("zlib deflate (gzip) : %8.2f ms\n", deflate2_ms);
  std::printf("kyt write .gz file  : %8.2f ms  ratio to deflate %.2f\n", whole_write_ms,
              whole_write_ms / deflate2_ms);
  std::printf("zlib inflate (gzip) : %8.2f ms\n", inflate_ms);
  std::printf("kyt read gzip       : %8.2f ms  ratio to inflate %.2f\n", gz_read_ms,
              gz_read_ms / inflate_ms);
  std::printf("zlib inflate (gzip) : %8.2f ms\n", inflate2_ms);
  std::printf("kyt read .gz file   : %8.2f ms  ratio to inflate %.2f\n", whole_read_ms,
              whole_read_ms / inflate2_ms);
  for (const std::string &name : {raw, kyt, gz, whole})
    std::remove(name.c_str());
  if (failures) std::printf("FAILURES: %d\n", failures);
  return failures ? 1 : 0;
}
