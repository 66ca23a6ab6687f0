// vesk_circle: multiplies every pixel by a slope times its radius raised to
// a power. The radius is the distance from the origin of the calculation
// reference system; in the center and normal systems that is the centre.
//
// Image blocks: 0 the output, 1 the input.
#include "VeskError.h"
#include "VeskImageLoop.h"
#include "VeskOption.h"
#include "VeskParameter.h"
#include "VeskProgram.h"
#include "VeskRoutine.h"
#include "geometry/ipol.h"
#include "geometry/vector_path.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>
#include <unordered_map>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace {

constexpr const char *Version = "vesk_circle V4.60 2012-01-31, Marvane";
constexpr const char *Usage =
    "[options] \n"
    "                <i1nam> <onam> <i1fst> <i1lst> <i1inc> \n"
    "                <odum> <odim1> <odim2> <ofac> <ocon> <slop[1.0]> <pow[1.0]>\n"
    "\n"
    "                Special options: -slop <slop>, -pow <pow>\n"
    "                <output> = <input>*<slop>*pow(radius,<pow>)";

constexpr const char *SSlop = "slop"; // slope factor
constexpr const char *SPow = "pow";   // power of the radius

// Radii of a row, radius[k] = sqrt(W1sq[k] + W2sq), four at a time where
// the vector instructions are there: they round every lane as the scalar
// instructions do.
void row_radii(const float *W1sq, float W2sq, float *radius, std::size_t n) {
  std::size_t k = 0;
#if defined(__SSE__)
  const __m128 w2 = _mm_set1_ps(W2sq);
  for (; k + 4 <= n; k += 4)
    _mm_storeu_ps(radius + k, _mm_sqrt_ps(_mm_add_ps(_mm_loadu_ps(W1sq + k), w2)));
#endif
  for (; k < n; ++k)
    radius[k] = std::sqrt(W1sq[k] + W2sq);
}

// What the update of an output row takes: the area sums of the row, the
// factors and radii of its pixels, and the output's dummy rule.
struct RowUpdate {
  const RowSums &sums;
  const float *factor, *radius;
  bool ave, dummies, negative_power;
  float dummy, ddummy;
};

// UPDATE without branches, so that the loops run on vectors: every pixel is
// computed, and those without a sum keep their value. A negative power has
// no value at the origin: that pixel is left alone. The variance dummy is
// always in use.
VESK_ALWAYS_INLINE void update_row_body(const RowUpdate &u, float *data, float *vardat,
                                        std::size_t width) {
  const int *count = u.sums.count.data();
  const float *sum = u.sums.sum.data(), *weight = u.sums.weight.data();
  const float *factor = u.factor, *radius = u.radius;
  const bool ave = u.ave, dummies = u.dummies, negative_power = u.negative_power;
  const float dummy = u.dummy, ddummy = u.ddummy;
  for (std::size_t k = 0; k < width; ++k) {
    const float Product = sum_value(sum[k], weight[k], ave) * factor[k];
    const float Old = data[k];
    const float New = added_to_cell(Old, Product, dummies, dummy, ddummy);
    const bool taken = (count[k] != 0) & !(negative_power & (radius[k] <= 0.0f));
    data[k] = taken ? New : Old;
  }
  if (!vardat) return;
  const float *varsum = u.sums.varsum.data(), *varweight = u.sums.varweight.data();
  for (std::size_t k = 0; k < width; ++k) {
    const float VarSum = varsum[k];
    const float f = factor[k];
    const float Product = variance_value(VarSum, varweight[k], ave) * f * f;
    const float Old = vardat[k];
    const float New = added_to_cell(Old, Product, true, VarDummy, 0.1f);
    const bool taken = (count[k] != 0) & !(negative_power & (radius[k] <= 0.0f)) & (VarSum >= 0.0f);
    vardat[k] = taken ? New : Old;
  }
}

VESK_VECTOR_PATHS(update_row, (const RowUpdate &u, float *data, float *vardat, std::size_t width),
                  (u, data, vardat, width))

// The factors slop * radius^power of an output range, kept from image to
// image: they depend on the geometry, the slope and the power only, and
// the power function costs more than all the rest of a pixel. Made once per
// distinct geometry, with the same power function on the same radius as
// pixel by pixel, so every factor keeps its bits. Columns with the same
// squared coordinate along axis 1, and rows with the same one along axis 2
// (mirror images about the centre), have the same radii and take the
// factors found first.
class FactorMap {
public:
  // What the factors depend on; floats compare by their bits.
  struct Geometry {
    std::uint32_t slop, power, off_1, ps_1, off_2, ps_2;
    int imin_1, imax_1, imin_2, imax_2;
    bool operator==(const Geometry &) const = default;
  };

  // The factors of rows imin_2 ... imax_2, row after row, for the squares
  // W1sq of the world coordinates along axis 1; empty when memory is short.
  const std::vector<float> &factors(const Geometry &g, float slop, float power,
                                    const std::vector<float> &W1sq, float Off_2, float Ps_2) {
    if (made_ && g == geometry_) return factors_;
    made_ = false;
    factors_.clear();
    try {
      make(g, slop, power, W1sq, Off_2, Ps_2);
      made_ = true;
      geometry_ = g;
    } catch (const std::bad_alloc &) {
      factors_.clear();
    }
    return factors_;
  }

private:
  void make(const Geometry &g, float slop, float power, const std::vector<float> &W1sq, float Off_2,
            float Ps_2) {
    const std::size_t width = W1sq.size();
    // twin[k]: the first column with the bits of W1sq[k].
    std::vector<std::size_t> twin(width);
    std::unordered_map<std::uint32_t, std::size_t> first_column;
    for (std::size_t k = 0; k < width; ++k)
      twin[k] = first_column.try_emplace(std::bit_cast<std::uint32_t>(W1sq[k]), k).first->second;
    factors_.resize(width * static_cast<std::size_t>(g.imax_2 - g.imin_2 + 1));
    std::vector<float> radius(width);
    std::unordered_map<std::uint32_t, std::size_t> first_row;
    for (int i_2 = g.imin_2; i_2 <= g.imax_2; ++i_2) {
      const float W_2 = (static_cast<float>(i_2) + Off_2) * Ps_2;
      const float W2sq = W_2 * W_2;
      float *row = factors_.data() + static_cast<std::size_t>(i_2 - g.imin_2) * width;
      const auto [seen, fresh] =
          first_row.try_emplace(std::bit_cast<std::uint32_t>(W2sq), row - factors_.data());
      if (!fresh) {
        std::copy_n(factors_.data() + seen->second, width, row);
        continue;
      }
      row_radii(W1sq.data(), W2sq, radius.data(), width);
      for (std::size_t k = 0; k < width; ++k)
        row[k] = twin[k] == k ? slop * std::pow(radius[k], power) : row[twin[k]];
    }
  }

  bool made_ = false;
  Geometry geometry_{};
  std::vector<float> factors_;
};

// Image blocks of a step.
constexpr int BlockNum = 2;

// The per-image function: output = input * slop * radius^pow.
void vesk_circle(CmdBlk *pcb, long num[], ImgHeadBlk ihb[], int *pstatus) {
  StartCalculation(pcb, ihb, BlockNum, pstatus);
  if (*pstatus != Success) return;

  const float slop = option_float(SSlop, pcb, pcb->ib, num, 1, pstatus).V;
  if (*pstatus != Success) return;
  const float power = option_float(SPow, pcb, pcb->ib, num, 1, pstatus).V;
  if (*pstatus != Success) return;

  float Off_1[BlockNum], Off_2[BlockNum], Ps_1[BlockNum], Ps_2[BlockNum];
  StepReference(pcb, ihb, Off_1, Off_2, Ps_1, Ps_2, pstatus);
  if (*pstatus != Success) return;

  float f1_1[BlockNum], f3_1[BlockNum], Df_1[BlockNum];
  float f1_2[BlockNum], f3_2[BlockNum], Df_2[BlockNum];
  int Imin_1 = 0, Imax_1 = -1, Imin_2 = 0, Imax_2 = -1;
  float Wmin_1, Wmax_1, DW_1, Wmin_2, Wmax_2, DW_2;
  GetImageRange(pcb, ihb, 1, BlockNum - 1, Off_1, Off_2, Ps_1, Ps_2, f1_1, f3_1, Df_1, f1_2, f3_2,
                Df_2, &Imin_1, &Imax_1, &Imin_2, &Imax_2, &Wmin_1, &Wmax_1, &DW_1, &Wmin_2, &Wmax_2,
                &DW_2, 1);

  ImgHeadBlk &out = ihb[0];
  ImgHeadBlk &in = ihb[1];
  const int ave = static_cast<int>(pcb->ib[1].Ave.V);
  const float I0Dummy = out.Dummy.V, I0DDummy = out.DDummy.V;
  const long I0Dim_1 = out.Dim[1];

  // The factor of a pixel depends on its place only: the squares of the
  // world coordinates along axis 1 are the same in every row, and the
  // factors of a row are computed ahead of its area sums. A power of 1 or 0
  // gives exactly the radius or 1, so the power function is left out then.
  // A sum is never a signalling NaN: dividing it by a weight of 1 changes
  // no bit, so the sum is taken as it is then.
  enum class Power { general, one, zero };
  const Power mode = power == 1.0f ? Power::one : power == 0.0f ? Power::zero : Power::general;
  // Kept for the next images of the run.
  static FactorMap factor_map;
  const bool negative_power = power < 0.0f;
  const std::size_t width = Imax_1 >= Imin_1 ? static_cast<std::size_t>(Imax_1 - Imin_1 + 1) : 0;
  std::vector<float> W1sq, radius, factor;
  RowSums sums;
  try {
    W1sq.resize(width);
    radius.resize(width);
    factor.resize(width);
  } catch (const std::bad_alloc &) {
    *pstatus = NotEnoughMemoryAvailable;
    return;
  }
  if (!sums.make(width, out.VarDat != nullptr)) {
    *pstatus = NotEnoughMemoryAvailable;
    return;
  }
  for (std::size_t k = 0; k < width; ++k) {
    const float W_1 = (static_cast<float>(Imin_1 + static_cast<int>(k)) + Off_1[0]) * Ps_1[0];
    W1sq[k] = W_1 * W_1;
  }
  const float *factors = nullptr;
  if (mode == Power::general && width > 0 && Imax_2 >= Imin_2) {
    const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    const FactorMap::Geometry g{bits(slop),     bits(power),   bits(Off_1[0]), bits(Ps_1[0]),
                                bits(Off_2[0]), bits(Ps_2[0]), Imin_1,         Imax_1,
                                Imin_2,         Imax_2};
    const std::vector<float> &map = factor_map.factors(g, slop, power, W1sq, Off_2[0], Ps_2[0]);
    if (map.empty()) {
      *pstatus = NotEnoughMemoryAvailable;
      return;
    }
    factors = map.data();
  }

  // Only the input's footprint is followed (block 1); the corners advance by
  // repeated addition, row by row and pixel by pixel.
  const float Df1 = Df_1[1], Df2 = Df_2[1];
  const bool dummies = DUMMYDEFINED(I0Dummy, I0DDummy);
  float g2 = f1_2[1];
  for (int i_2 = Imin_2; i_2 <= Imax_2; ++i_2, g2 += Df2) {
    const float W_2 = (static_cast<float>(i_2) + Off_2[0]) * Ps_2[0];
    const float W2sq = W_2 * W_2;
    // The radii only where a factor needs them or the origin must be found.
    if (mode == Power::one || negative_power) row_radii(W1sq.data(), W2sq, radius.data(), width);
    const float *factor_row = factor.data();
    switch (mode) {
    case Power::one:
      for (std::size_t k = 0; k < width; ++k)
        factor[k] = slop * radius[k];
      break;
    case Power::zero:
      for (std::size_t k = 0; k < width; ++k)
        factor[k] = slop * 1.0f;
      break;
    case Power::general:
      factor_row = factors + static_cast<std::size_t>(i_2 - Imin_2) * width;
      break;
    }

    const float g2end = g2 + Df2;
    float *pI0Data = out.Data + i_2 * I0Dim_1 + Imin_1;
    float *pE0Data = out.VarDat ? out.VarDat + i_2 * I0Dim_1 + Imin_1 : nullptr;
    sums.run(in, f1_1[1], Df1, g2, g2end);
    update_row(
        {sums, factor_row, radius.data(), ave != 0, dummies, negative_power, I0Dummy, I0DDummy},
        pI0Data, pE0Data, width);
  }
}

// The questions after the files: output factor and constant, slope, power.
void user_io(CmdBlk *pcb, ImgBlk ib[], int *pstatus) {
  constexpr const char *Scaling = "<output image> = <input image> * Factor + Const";
  std::printf("%s\n", Scaling);
  argv_flexp(pcb, "Multiplication factor", &ib[0].Factor, "1.0", pstatus);
  if (*pstatus != Success) return;
  std::printf("%s\n", Scaling);
  argv_flexp(pcb, "Addition constant", &ib[0].Const, "0.0", pstatus);
  if (*pstatus != Success) return;

  constexpr const char *Weighting =
      "<output image> = <input image> * <slop> * (Radius(W_1,W_2))^<pow>";
  std::printf("%s\n", Weighting);
  argv_option(pcb, "Slope", SSlop, pstatus);
  if (*pstatus != Success) return;
  std::printf("%s\n", Weighting);
  argv_option(pcb, "Power", SPow, pstatus);
}

constexpr VeskProgramOption Options[] = {{IO_tpflexp, SSlop, "1.0"}, {IO_tpflexp, SPow, "1.0"}};

// The echo of the arguments that are set: every line as it is printed, with
// the argument's code in place of its value.
constexpr const char *Echo[] = {
    "i/p file           : i1nam", "o/p file           : onam",  "first image        : i1fst",
    "last image         : i1lst", "increment          : i1inc", "output dummy       : odum",
    "output dimension 1 : odim1", "output dimension 2 : odim2", "factor             : ofac",
    "constant           : ocon",  "slope              : slop",  "power              : pow"};

constexpr VeskProgram Program{Usage, Version, BlockNum, Options, user_io, Echo, vesk_circle};

} // namespace

int main(int, char *argv[]) {
  return RunVeskProgram(Program, argv);
}
