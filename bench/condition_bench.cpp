// Times condition_2d on a 2048 x 2048 float image with some dummies, one
// conditioning step at a time, without and with a variance array. The value
// program "_i1val*2+1" stands next to the same formula as factor 2 and
// constant 1.
#include "VeskImage.h"

#include "expr/numio.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The image is 2048 x 2048 floats, 4194304 pixels, and every timing below is divided by this input
// count.
constexpr long dim1 = 2048;
constexpr long dim2 = 2048;
constexpr std::size_t pixels = static_cast<std::size_t>(dim1) * dim2;
constexpr int passes = 5;
constexpr float dummy = -1.0f;
constexpr float ddummy = 0.1f;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The arguments of condition_2d, all unset except averaging.
struct Settings {
  IO_float min{-FLT_MAX, 0}, max{FLT_MAX, 0};
  IO_long gnaw1{0, 0}, gnaw2{0, 0}, bin1{1, 0}, bin2{1, 0};
  IO_prog val{nullptr, 0}, err{nullptr, 0};
  IO_float factor{1.0f, 0}, constant{0.0f, 0};
  IO_long ave{1, 1};
};

struct Step {
  const char *name;
  Settings settings;
};

// Best time per pixel of condition_2d over a few passes; the arrays are
// refilled from the originals before each pass, outside the timing.
double time_step(const Step &step, const std::vector<float> &image,
                 const std::vector<float> &variance, bool with_variance, double *checksum) {
  // Static, so the two blocks outlive each call; only blocks[1] is filled and passed, and
  // init_header_block resets it before every pass.
  static ImgHeadBlk blocks[2];
  std::vector<float> data(pixels), var(pixels);
  // Starts far above any real time, so the first pass always sets it.
  double best = 1e30;
  for (int pass = 0; pass < passes; ++pass) {
    std::memcpy(data.data(), image.data(), pixels * sizeof(float));
    std::memcpy(var.data(), variance.data(), pixels * sizeof(float));
    // The block is set up again each pass because the call may change it, for instance its
    // dimensions, and the next pass must start from the full 2048 x 2048 image.
    init_header_block(blocks, 1);
    ImgHeadBlk &b = blocks[1];
    b.I = 1;
    b.Dim[0] = 2;
    b.Dim[1] = dim1;
    b.Dim[2] = dim2;
    b.ImgByteLen = pixels * sizeof(float);
    b.Data = data.data();
    // Without variance the variance pointer stays null, so the same step is timed on data alone.
    b.VarDat = with_variance ? var.data() : nullptr;
    b.Dummy = {dummy, 1};
    b.DDummy = {ddummy, 1};
    const Settings &s = step.settings;
    int status = 0;
    const auto start = std::chrono::steady_clock::now();
    condition_2d(&b, s.min, s.max, s.gnaw1, s.gnaw2, s.bin1, s.bin2, s.val, s.err, s.factor,
                 s.constant, s.ave, 0, 0, &status);
    // Seconds turned into ns per input pixel: 0.02 s gives 0.02e9 / 4194304, about 4.77 ns.
    best = std::min(best, seconds_since(start) * 1e9 / static_cast<double>(pixels));
    // A failing status is only reported; the time of that pass still counts.
    if (status != 0) std::fprintf(stderr, "%s: status %d\n", step.name, status);
    // The checksum is rewritten each pass, so the last pass's sum is the one returned.
    double sum = 0;
    // Dimensions are read back after the call, so a step that changes them, such as binning, sums
    // only the pixels it left.
    const std::size_t n = static_cast<std::size_t>(b.Dim[1]) * static_cast<std::size_t>(b.Dim[2]);
    for (std::size_t i = 0; i < n; ++i)
      sum += data[i] + (with_variance ? var[i] : 0.0f);
    *checksum = sum;
    // leave no array behind in the block
    b.Data = nullptr;
    // The arrays belong to the vectors of this call, which are freed on return, while the static
    // block lives on.
    b.VarDat = nullptr;
  }
  return best;
}

} // namespace

int main() {
  // values 0 .. 99.9, a dummy every 97th pixel and a dummy square of 64 x 64
  std::vector<float> image(pixels), variance(pixels);
  for (std::size_t i = 0; i < pixels; ++i) {
    image[i] = static_cast<float>(i % 1000) * 0.1f;
    // Every 13th variance is -1 and the rest run from 0.5 to 6.5; image dummies are set
    // independently of these.
    variance[i] = i % 13 == 0 ? -1.0f : 0.5f + static_cast<float>(i % 7);
    // Applied after the value, so pixel 0 and every 97th one end up as dummies whatever their
    // value was.
    if (i % 97 == 0) image[i] = dummy;
  }
  // i1 is the fast index (i1 + i2 * dim1), so the square spans columns 500..563 of rows
  // 1000..1063.
  for (long i2 = 1000; i2 < 1064; ++i2)
    for (long i1 = 500; i1 < 564; ++i1)
      image[static_cast<std::size_t>(i1 + i2 * dim1)] = dummy;
  // Each pixel is counted once, even where the 97th-pixel rule and the square overlap.
  std::size_t dummies = 0;
  for (float v : image)
    dummies += v == dummy;

  int err = 0;
  // The variable names follow their count, and the expression uses them with a leading underscore;
  // the variance program declares both names but uses only _i1err.
  NumProg *val = num_str2prog("benchval", "_i1val*2+1", nullptr, &err, 1, "i1val");
  NumProg *errprog = num_str2prog("bencherr", "_i1err*4", nullptr, &err, 2, "i1val", "i1err");
  // Both programs are compiled before the check, so err holds the code of the last failure.
  if (!val || !errprog) {
    std::fprintf(stderr, "cannot compile the programs (error %d)\n", err);
    return 1;
  }

  // Each step starts from default Settings and changes only the fields set below; steps 4 and 5
  // are read by index for the final ratio, so their order matters.
  std::vector<Step> steps(8);
  steps[0].name = "clip 10 .. 90";
  steps[0].settings.min = {10.0f, -1};
  steps[0].settings.max = {90.0f, -1};
  steps[1].name = "gnaw 1 x 1";
  steps[1].settings.gnaw1 = {1, -1};
  steps[1].settings.gnaw2 = {1, -1};
  steps[2].name = "gnaw 2 x 2";
  steps[2].settings.gnaw1 = {2, -1};
  steps[2].settings.gnaw2 = {2, -1};
  steps[3].name = "bin 2 x 2";
  steps[3].settings.bin1 = {2, -1};
  steps[3].settings.bin2 = {2, -1};
  steps[4].name = "value program _i1val*2+1";
  steps[4].settings.val = {val, -1};
  steps[5].name = "factor 2, constant 1";
  steps[5].settings.factor = {2.0f, -1};
  steps[5].settings.constant = {1.0f, -1};
  steps[6].name = "variance program _i1err*4";
  steps[6].settings.err = {errprog, -1};
  steps[7].name = "factor 1, constant 0";
  steps[7].settings.factor = {1.0f, -1};
  steps[7].settings.constant = {0.0f, -1};

  std::printf("image             : %ld x %ld floats, %zu dummies (best of %d passes)\n", dim1, dim2,
              dummies, passes);
  std::printf("%-28s %14s %14s\n", "step", "ns/pixel", "ns/pixel");
  std::printf("%-28s %14s %14s\n", "", "data", "data+variance");
  std::vector<double> plain(steps.size()), with_var(steps.size());
  // Every step is timed first without, then with, the variance array, and both times are kept for
  // the ratio line.
  for (std::size_t k = 0; k < steps.size(); ++k) {
    double check_data = 0, check_var = 0;
    plain[k] = time_step(steps[k], image, variance, false, &check_data);
    with_var[k] = time_step(steps[k], image, variance, true, &check_var);
    std::printf("%-28s %14.2f %14.2f   (checksums %.6g %.6g)\n", steps[k].name, plain[k],
                with_var[k], check_data, check_var);
  }
  // The value program against the same formula as factor and constant.
  std::printf("%-28s %14.1f %14.1f   (limit 10)\n", "value program / factor", plain[4] / plain[5],
              with_var[4] / with_var[5]);
  // The programs are freed only after every step ran, since the steps hold just their pointers.
  num_rmprog(val, &err);
  num_rmprog(errprog, &err);
  return 0;
}
