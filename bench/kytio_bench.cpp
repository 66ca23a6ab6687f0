// Times writing and reading back a 2048 x 2048 float image as a kyt file,
// uncompressed and with "GzipCompression", next to plain fwrite/fread of the
// same bytes and zlib alone on the same buffer.
#include "cmpr.h"
#include "kytio.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr long side = 2048;
constexpr std::size_t pixels = static_cast<std::size_t>(side) * side;
constexpr std::size_t bytes = pixels * sizeof(float);
constexpr int repeats = 5;

// Best time of `repeats` runs of `fn`, in milliseconds.
template <typename Fn> double best_ms(Fn &&fn) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best * 1e3;
}

int failures = 0;

void write_kyt(const std::string &name, std::vector<float> &image, int compression) {
  int err = 0, status = 0;
  kyt_set_datacompression(compression);
  const int s = kyt_open_data_file(name.c_str(), "new", &err, &status);
  const long dim[] = {2, side, side, 0};
  kyt_write_data(s, 1, 1, dim, image.data(), MFloat, &err, &status);
  failures += status != status_success;
  kyt_close_data_file(s, &err, &status);
  kyt_set_datacompression(0);
}

void read_kyt(const std::string &name, std::vector<float> &into) {
  int err = 0, status = 0;
  const int s = kyt_open_data_file(name.c_str(), "read", &err, &status);
  long dim[] = {2, 0, 0};
  long *pdim = dim;
  void *data = into.data();
  std::size_t size = bytes;
  kyt_read_data(s, 1, 1, &pdim, &size, &data, MFloat, &err, &status);
  failures += status != status_success || data != into.data();
  kyt_close_data_file(s, &err, &status);
}

} // namespace

int main() {
  std::vector<float> image(pixels);
  for (std::size_t i = 0; i < pixels; ++i)
    image[i] = static_cast<float>((i * 7919) % 4093) * 0.25f; // a detector-like spread of counts
  std::vector<float> back(pixels);
  const std::string dir = "/tmp/kytio_bench_" + std::to_string(getpid());
  const std::string raw = dir + ".bin", kyt = dir + ".kyt", gz = dir + "_gz.kyt";

  const double fwrite_ms = best_ms([&] {
    std::FILE *f = std::fopen(raw.c_str(), "wb");
    failures += std::fwrite(image.data(), 1, bytes, f) != bytes;
    std::fclose(f);
  });
  const double fread_ms = best_ms([&] {
    std::FILE *f = std::fopen(raw.c_str(), "rb");
    failures += std::fread(back.data(), 1, bytes, f) != bytes;
    std::fclose(f);
  });
  std::vector<char> packed(bytes);
  std::size_t packed_len = 0;
  const double deflate_ms = best_ms([&] {
    failures += cmpr_deflate(packed.data(), packed.size(), reinterpret_cast<char *>(image.data()),
                             bytes, CMPR_GZIP, &packed_len, nullptr) != 0;
  });
  const double inflate_ms = best_ms([&] {
    failures += cmpr_inflate(reinterpret_cast<char *>(back.data()), bytes, packed.data(),
                             packed_len, CMPR_GZIP, nullptr, nullptr) != 0;
  });
  const double kyt_write_ms = best_ms([&] { write_kyt(kyt, image, 0); });
  const double kyt_read_ms = best_ms([&] { read_kyt(kyt, back); });
  failures += back != image;
  const double gz_write_ms = best_ms([&] { write_kyt(gz, image, CMPR_GZIP); });
  const double gz_read_ms = best_ms([&] { read_kyt(gz, back); });
  failures += back != image;

  std::printf("image               : %ld x %ld float (%zu bytes), best of %d runs\n", side, side,
              bytes, repeats);
  std::printf("fwrite              : %8.2f ms\n", fwrite_ms);
  std::printf("kyt write           : %8.2f ms  ratio to fwrite  %.2f\n", kyt_write_ms,
              kyt_write_ms / fwrite_ms);
  std::printf("fread               : %8.2f ms\n", fread_ms);
  std::printf("kyt read            : %8.2f ms  ratio to fread   %.2f\n", kyt_read_ms,
              kyt_read_ms / fread_ms);
  std::printf("zlib deflate (gzip) : %8.2f ms  (%zu bytes)\n", deflate_ms, packed_len);
  std::printf("kyt write gzip      : %8.2f ms  ratio to deflate %.2f\n", gz_write_ms,
              gz_write_ms / deflate_ms);
  std::printf("zlib inflate (gzip) : %8.2f ms\n", inflate_ms);
  std::printf("kyt read gzip       : %8.2f ms  ratio to inflate %.2f\n", gz_read_ms,
              gz_read_ms / inflate_ms);
  for (const std::string &name : {raw, kyt, gz})
    std::remove(name.c_str());
  if (failures) std::printf("FAILURES: %d\n", failures);
  return failures ? 1 : 0;
}
