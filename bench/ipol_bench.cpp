// Times the area integrals as the programs call them: per output row a running
// position advanced by the footprint size (float additions), one rectangle
// from (g1, g2) to (g1 + Df1, g2 + Df2) per output pixel over a 2048 x 2048
// input. Footprints on whole input pixels (equal geometry, 2 x 2 binning),
// shifted by half a pixel and fractional. Reports nanoseconds per output
// pixel, the best of a few runs.
#include "geometry/ipol.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

constexpr int dim = 2048;
constexpr float dummy = -1.0f;
constexpr float ddummy = 0.1f;
constexpr int runs = 3;

struct Footprint {
  const char *name;
  float df_1, df_2; // footprint size, also the step between output pixels
  float shift;      // offset of the first footprint from the pixel border -0.5
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `integrate` once per output pixel of the grid that `f` lays over the
// input; returns ns per output pixel and adds the valid sums to `check` so
// that the work cannot be dropped.
template <class Integrate>
double time_per_pixel(const Footprint &f, Integrate &&integrate, double &check) {
  const int out_1 = static_cast<int>(dim / f.df_1);
  const int out_2 = static_cast<int>(dim / f.df_2);
  double best = 1e30;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    double total = 0;
    float g2 = -0.5f + f.shift;
    for (int j = 0; j < out_2; ++j) {
      float g1 = -0.5f + f.shift;
      for (int i = 0; i < out_1; ++i) {
        float sum = 0;
        if (integrate(g1, g2, g1 + f.df_1, g2 + f.df_2, sum)) total += sum;
        g1 += f.df_1;
      }
      g2 += f.df_2;
    }
    best = std::min(best, seconds_since(start));
    check += total;
  }
  return best * 1e9 / (static_cast<double>(out_1) * out_2);
}

} // namespace

int main() {
  std::vector<float> data(static_cast<std::size_t>(dim) * dim);
  std::vector<float> var(data.size());
  for (std::size_t k = 0; k < data.size(); ++k) {
    data[k] = static_cast<float>(k % 977) * 0.5f + 1.0f;
    var[k] = static_cast<float>(k % 13) + 1.0f;
    if (k % 101 == 0) data[k] = dummy; // about one pixel in a hundred is a dummy
  }
  float *d = data.data();
  float *v = var.data();

  const Footprint footprints[] = {
      {"1 x 1 whole pixels", 1.0f, 1.0f, 0.0f},        {"2 x 2 whole pixels", 2.0f, 2.0f, 0.0f},
      {"1 x 1 shifted by 0.5", 1.0f, 1.0f, 0.5f},      {"2 x 2 shifted by 0.5", 2.0f, 2.0f, 0.5f},
      {"fractional 1.37 x 0.73", 1.37f, 0.73f, 0.21f},
  };

  double check = 0;
  std::printf("ns per output pixel, %d x %d input pixels, best of %d runs\n", dim, dim, runs);
  std::printf("%-24s %-12s %10s %10s %10s\n", "footprint", "mode", "Isum2ldw", "E equal",
              "E weighted");
  for (int mode : {IPOL_NORMAL, IPOL_ANTIALIASED}) {
    Ipolmode(mode);
    for (const auto &f : footprints) {
      const double plain = time_per_pixel(
          f,
          [&](float x1, float y1, float x3, float y3, float &sum) {
            float weight = 0;
            return Isum2ldw(d, dim, dim, dummy, ddummy, x1, y1, x3, y3, &sum, &weight);
          },
          check);
      double with_var[2] = {0, 0};
      int k = 0;
      for (int method : {IPOL_EQUAL, IPOL_WEIGHTED}) {
        Ipolweight(method);
        with_var[k++] = time_per_pixel(
            f,
            [&](float x1, float y1, float x3, float y3, float &sum) {
              float weight = 0, varsum = 0, varweight = 0;
              return Isum2ldwE(d, v, dim, dim, dummy, ddummy, x1, y1, x3, y3, &sum, &weight,
                               &varsum, &varweight);
            },
            check);
      }
      std::printf("%-24s %-12s %10.2f %10.2f %10.2f\n", f.name, Ipolmode2str(mode), plain,
                  with_var[0], with_var[1]);
    }
  }
  std::printf("checksum %.6g\n", check);
  return 0;
}
