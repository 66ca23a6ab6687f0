// VeskImageCondition: the conditioning of an image in memory (clip, gnaw,
// bin, value and variance programs, factor and constant) and the turning of
// data and header into another raster orientation. Every routine works in
// place on the float arrays of one block and never reaches outside
// Dim[1] x Dim[2] elements; sizes that are negative or too large for the
// address space leave the arrays untouched.
#include "VeskImage.h"

#include "VeskError.h"
#include "VeskExpression.h"
#include "expr/numio.h"
#include "geometry/ipol.h"
#include "geometry/raster.h"
#include "geometry/vector_path.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

namespace {

constexpr const char *ModuleName = "VeskImage";

// Dummy and tolerance of variance arrays: -1 marks an unknown variance.
constexpr float VarDDummy = 0.1f;

// Largest gnaw radius.
constexpr long MaxGnaw = std::numeric_limits<std::int32_t>::max();

// Size of the stamp of mark_float_2d.
constexpr long MarkColumns = 8;
constexpr long MarkRows = 80;

// The stamp: the digits 0 to 9 in cells of 8 rows, one byte per row, bit 7
// the first column. Rows run upwards, so that the digits stand upright with
// the first array row at the bottom.
constexpr unsigned char MarkBitmap[MarkRows] = {
    // 0
    0b00000000,
    0b00111000,
    0b01000100,
    0b01100100,
    0b01010100,
    0b01001100,
    0b01000100,
    0b00111000,
    // 1
    0b00000000,
    0b00111000,
    0b00010000,
    0b00010000,
    0b00010000,
    0b00010000,
    0b00110000,
    0b00010000,
    // 2
    0b00000000,
    0b01111100,
    0b00100000,
    0b00010000,
    0b00001000,
    0b00000100,
    0b01000100,
    0b00111000,
    // 3
    0b00000000,
    0b00111000,
    0b01000100,
    0b00000100,
    0b00001000,
    0b00010000,
    0b00001000,
    0b01111100,
    // 4
    0b00000000,
    0b00001000,
    0b00001000,
    0b01111100,
    0b01001000,
    0b00101000,
    0b00011000,
    0b00001000,
    // 5
    0b00000000,
    0b00111000,
    0b01000100,
    0b00000100,
    0b00000100,
    0b01111000,
    0b01000000,
    0b01111100,
    // 6
    0b00000000,
    0b00111000,
    0b01000100,
    0b01000100,
    0b01111000,
    0b01000000,
    0b00100000,
    0b00011000,
    // 7
    0b00000000,
    0b00100000,
    0b00100000,
    0b00100000,
    0b00010000,
    0b00001000,
    0b00000100,
    0b01111100,
    // 8
    0b00000000,
    0b00111000,
    0b01000100,
    0b01000100,
    0b00111000,
    0b01000100,
    0b01000100,
    0b00111000,
    // 9
    0b00000000,
    0b00110000,
    0b00001000,
    0b00000100,
    0b00111100,
    0b01000100,
    0b01000100,
    0b00111000,
};

constexpr const char *ShowText =
    "        image values (input block N): -i<N>val <expression(_i<N>val)>\n"
    "     variance values (input block N): -i<N>err <expression(_i<N>val, _i<N>err)>\n"
    "         image values (output block): -oval <expression(_oval)>\n"
    "      variance values (output block): -oerr <expression(_oval, _oerr)>\n"
    "\n"
    "     EX:  -i1err \"max(0,_i1val+1)";

__extension__ typedef unsigned __int128 uint128;

// Largest w >= 0 with w*w <= n.
std::uint64_t isqrt(std::uint64_t n) {
  std::uint64_t w = static_cast<std::uint64_t>(std::sqrt(static_cast<long double>(n)));
  while (w > 0 && static_cast<uint128>(w) * w > n)
    --w;
  while (static_cast<uint128>(w + 1) * (w + 1) <= n)
    ++w;
  return w;
}

// Half widths of the gnaw ellipse along axis 1 for the row distances
// 0 .. rows-1: the largest d1 <= g1 with
// d2^2 (g1^2 + 1) + d1^2 (g2^2 + 1) <= (g1^2 + 1)(g2^2 + 1).
std::vector<long> gnaw_half_widths(long g1, long g2, long rows) {
  const uint128 a = static_cast<uint128>(g1) * static_cast<std::uint64_t>(g1) + 1;
  const uint128 b = static_cast<uint128>(g2) * static_cast<std::uint64_t>(g2) + 1;
  std::vector<long> widths(static_cast<std::size_t>(rows));
  for (long d2 = 0; d2 < rows; ++d2) {
    const uint128 d2sq = static_cast<uint128>(d2) * static_cast<std::uint64_t>(d2);
    // d1^2 <= a (b - d2^2) / b, never above a, so it fits 64 bits
    const auto limit = static_cast<std::uint64_t>(a * (b - d2sq) / b);
    widths[static_cast<std::size_t>(d2)] =
        static_cast<long>(std::min<std::uint64_t>(isqrt(limit), static_cast<std::uint64_t>(g1)));
  }
  return widths;
}

// A run of dummies along axis 1, first and last index.
struct Run {
  long first, last;
};

// double2float of a sum or mean, without the call for a value in the float
// range (the common case), where it is the plain conversion.
inline float stored_float(double value) {
  return std::fabs(value) <= static_cast<double>(FLT_MAX) ? static_cast<float>(value)
                                                          : double2float(value);
}

// The blocks of one rebin pass: out1 x out2 output pixels from blocks of
// bin1 x bin2 input pixels, rows of dim1. B1 and B2, when not 0, are the bin
// sizes known to the compiler; Variance and Dummies select the work per pixel.
template <bool Variance, bool Dummies, long B1, long B2>
void rebin_blocks(const float *datain, float *dataout, const float *varin, float *varout, long dim1,
                  long out1, long out2, float dummy, float ddummy, long bin1, long bin2, int ave) {
  if constexpr (B1 > 0) bin1 = B1;
  if constexpr (B2 > 0) bin2 = B2;
  const auto row_len = static_cast<std::size_t>(dim1);
  // Output pixel o reads input from index o on, and writes only after
  // reading its whole block: working in place is safe.
  float *pout = dataout;
  float *vout = varout;
  for (long o2 = 0; o2 < out2; ++o2) {
    const std::size_t row0 = static_cast<std::size_t>(o2 * bin2) * row_len;
    for (long o1 = 0; o1 < out1; ++o1) {
      double sum = 0.0;
      double varsum = 0.0;
      long n = 0;
      std::size_t rowstart = row0 + static_cast<std::size_t>(o1 * bin1);
      for (long j2 = 0; j2 < bin2; ++j2, rowstart += row_len) {
        const float *prow = datain + rowstart;
        for (long j1 = 0; j1 < bin1; ++j1) {
          const float v = prow[j1];
          if (Dummies && !NODUMMY(v, dummy, ddummy)) continue;
          sum += v;
          ++n;
          if constexpr (Variance) {
            const float w = varin[rowstart + static_cast<std::size_t>(j1)];
            if (w > 0.0f) varsum += w;
          }
        }
      }
      float value = dummy;
      float var = VarDummy;
      if (n > 0) {
        if (ave) {
          const double dn = static_cast<double>(n);
          value = stored_float(sum / dn);
          if constexpr (Variance) var = stored_float(varsum / (dn * dn));
        } else {
          value = stored_float(sum);
          if constexpr (Variance) var = stored_float(varsum);
        }
      }
      *pout++ = value;
      if constexpr (Variance) *vout++ = var;
    }
  }
}

// stored_float without branches: values beyond the float range become the
// largest float or infinity with their sign, as double2float makes them.
VESK_ALWAYS_INLINE float stored_float_select(double value) {
  constexpr double FloatOverflow = 0x1.ffffffp127; // FLT_MAX + half a unit in the last place
  const double magnitude = std::fabs(value);
  const bool plain = magnitude <= static_cast<double>(FLT_MAX) || std::isnan(value);
  const float converted = static_cast<float>(plain ? value : 0.0);
  const double beyond = magnitude < FloatOverflow ? static_cast<double>(FLT_MAX)
                                                  : std::numeric_limits<double>::infinity();
  return plain ? converted : static_cast<float>(std::copysign(beyond, value));
}

// n outputs of 2 x 2 blocks without variances, block k from columns 2k and
// 2k + 1 of rows r0 and r1, as rebin_blocks gives them: the valid values
// summed in double in its order (an invalid value adds +0, which changes no
// sum: the sums start at +0 and only add, so they are never -0), then the
// sum or mean stored, or the dummy for a block without valid value. All
// sums are found before the first output is written, so that out may be
// r0 (rebinning in place).
VESK_ALWAYS_INLINE void block_row_2x2_body(const float *r0, const float *r1, long n, bool dummies,
                                           float dummy, float ddummy, bool ave, double *sum,
                                           int *count, float *out) {
  for (long k = 0; k < n; ++k) {
    const float v[4] = {r0[2 * k], r0[2 * k + 1], r1[2 * k], r1[2 * k + 1]};
    double s = 0.0;
    int c = 0;
    for (const float x : v) {
      const bool valid = !dummies | (std::fabs(x - dummy) > ddummy);
      s += valid ? static_cast<double>(x) : 0.0;
      c += valid;
    }
    sum[k] = s;
    count[k] = c;
  }
  for (long k = 0; k < n; ++k) {
    const int c = count[k];
    const double value = ave ? sum[k] / static_cast<double>(c > 0 ? c : 1) : sum[k];
    const float stored = stored_float_select(value);
    out[k] = c == 0 ? dummy : stored;
  }
}

VESK_VECTOR_PATHS(block_row_2x2,
                  (const float *r0, const float *r1, long n, bool dummies, float dummy,
                   float ddummy, bool ave, double *sum, int *count, float *out),
                  (r0, r1, n, dummies, dummy, ddummy, ave, sum, count, out))

// rebin_blocks for 2 x 2 blocks without variances, a piece of a row at a
// time (in place too, as there).
void rebin_2x2(const float *datain, float *dataout, long dim1, long out1, long out2, bool dummies,
               float dummy, float ddummy, int ave) {
  constexpr long piece = 512;
  double sum[piece];
  int count[piece];
  const auto row_len = static_cast<std::size_t>(dim1);
  float *pout = dataout;
  for (long o2 = 0; o2 < out2; ++o2) {
    const float *r0 = datain + static_cast<std::size_t>(o2 * 2) * row_len;
    const float *r1 = r0 + row_len;
    for (long o1 = 0; o1 < out1; o1 += piece) {
      const long n = std::min(piece, out1 - o1);
      block_row_2x2(r0 + 2 * o1, r1 + 2 * o1, n, dummies, dummy, ddummy, ave != 0, sum, count,
                    pout);
      pout += n;
    }
  }
}

template <bool Variance, bool Dummies>
void rebin_sizes(const float *datain, float *dataout, const float *varin, float *varout, long dim1,
                 long out1, long out2, float dummy, float ddummy, long bin1, long bin2, int ave) {
  if (bin1 == 2 && bin2 == 2) {
    // Without variances 2 x 2 blocks run on vectors.
    if constexpr (Variance)
      rebin_blocks<true, Dummies, 2, 2>(datain, dataout, varin, varout, dim1, out1, out2, dummy,
                                        ddummy, bin1, bin2, ave);
    else
      rebin_2x2(datain, dataout, dim1, out1, out2, Dummies, dummy, ddummy, ave);
  } else {
    rebin_blocks<Variance, Dummies, 0, 0>(datain, dataout, varin, varout, dim1, out1, out2, dummy,
                                          ddummy, bin1, bin2, ave);
  }
}

// One rebin pass over data (and variances when both arrays are given); see
// rebin_data_2d.
void rebin_2d(const float *datain, float *dataout, const float *varin, float *varout, long *pdim1,
              long *pdim2, float dummy, float ddummy, long bin1, long bin2, int ave) {
  if (!pdim1 || !pdim2) return;
  const long dim1 = *pdim1;
  const long dim2 = *pdim2;
  std::size_t count = 0;
  if (!pixel_count(dim1, dim2, &count)) return;
  bin1 = std::max(bin1, 1L);
  bin2 = std::max(bin2, 1L);
  const bool variance = varin && varout;
  if (bin1 == 1 && bin2 == 1 && datain == dataout && (!variance || varin == varout)) return;
  const long out1 = dim1 / bin1;
  const long out2 = dim2 / bin2;
  if (out1 > 0 && out2 > 0) {
    if (!datain || !dataout) return;
    const bool dummies = DUMMYDEFINED(dummy, ddummy);
    auto run = [&](auto with_variance, auto with_dummies) {
      rebin_sizes<decltype(with_variance)::value, decltype(with_dummies)::value>(
          datain, dataout, varin, varout, dim1, out1, out2, dummy, ddummy, bin1, bin2, ave);
    };
    if (variance)
      dummies ? run(std::true_type{}, std::true_type{}) : run(std::true_type{}, std::false_type{});
    else
      dummies ? run(std::false_type{}, std::true_type{})
              : run(std::false_type{}, std::false_type{});
  }
  *pdim1 = out1;
  *pdim2 = out2;
}

// Value and variance programs run over this many pixels at a time.
constexpr std::size_t ProgBlock = 1024;

// Inputs, results and error values of the runs of one block of pixels.
struct ProgBuffers {
  std::vector<double> x, x1, y, y1;
  std::vector<int> err, err1;
  // Pixels left to the second pass of a block.
  std::vector<int> other;
  // False when memory is short: the pixels are then run one by one.
  bool make() {
    try {
      for (auto *v : {&x, &x1, &y, &y1})
        v->resize(ProgBlock);
      for (auto *v : {&err, &err1, &other})
        v->resize(ProgBlock);
    } catch (const std::bad_alloc &) {
      return false;
    }
    return true;
  }
};

// The results of a block of value program runs for the pixels that are no
// dummies, whose runs succeeded and whose results lie in the float range:
// the value, and with `Variance` the variance as prog_data_2d gives it. Every
// other pixel keeps its value and variance and is marked in buf.other; true
// when there is one.
template <bool Variance>
VESK_ALWAYS_INLINE bool finish_block(float *pdata, float *pvar, std::size_t n, bool dummies,
                                     float dummy, float ddummy, bool uses_value, ProgBuffers &buf) {
  constexpr double most = FLT_MAX;
  int others = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const float v = pdata[j];
    const double y = buf.y[j];
    const int is_dummy = dummies & (std::fabs(v - dummy) <= ddummy);
    int ok = !is_dummy & (buf.err[j] == NumSuccess) & (std::fabs(y) <= most);
    if constexpr (Variance) {
      const float e = pvar[j];
      const double d = y - buf.y1[j];
      const double spread = d * d;
      // With a positive variance the program ran once more, one standard
      // deviation on.
      const int second = uses_value & (e > 0.0f);
      ok &= (!second) | ((buf.err1[j] == NumSuccess) & (spread <= most));
      const float known = e > 0.0f ? static_cast<float>(spread) : dummies ? e : 0.0f;
      const float updated = uses_value ? known : 0.0f;
      pvar[j] = ok ? updated : e;
    }
    pdata[j] = ok ? static_cast<float>(y) : v;
    buf.other[j] = !ok;
    others |= !ok;
  }
  return others != 0;
}

// The loops of a block of value program runs, built for the baseline and
// for AVX2: the inputs widened to double, the inputs one standard deviation
// on, and the results.
VESK_ALWAYS_INLINE void widen_block_body(const float *pdata, const float *pvar, std::size_t n,
                                         ProgBuffers *buf) {
  for (std::size_t j = 0; j < n; ++j)
    buf->x[j] = static_cast<double>(pdata[j]);
  if (!pvar) return;
  for (std::size_t j = 0; j < n; ++j)
    buf->x1[j] = pvar[j] > 0.0f ? buf->x[j] + std::sqrt(static_cast<double>(pvar[j])) : buf->x[j];
}

VESK_VECTOR_PATHS(widen_block,
                  (const float *pdata, const float *pvar, std::size_t n, ProgBuffers *buf),
                  (pdata, pvar, n, buf))

VESK_ALWAYS_INLINE void finish_block_any_body(float *pdata, float *pvar, std::size_t n,
                                              bool dummies, float dummy, float ddummy,
                                              bool uses_value, ProgBuffers *buf, bool *others) {
  *others = pvar ? finish_block<true>(pdata, pvar, n, dummies, dummy, ddummy, uses_value, *buf)
                 : finish_block<false>(pdata, nullptr, n, dummies, dummy, ddummy, uses_value, *buf);
}

VESK_VECTOR_PATHS(finish_block_any,
                  (float *pdata, float *pvar, std::size_t n, bool dummies, float dummy,
                   float ddummy, bool uses_value, ProgBuffers *buf, bool *others),
                  (pdata, pvar, n, dummies, dummy, ddummy, uses_value, buf, others))

// Prints the name line of a conditioning step at debug level 2 and above.
void step_line(int debug, const char *name) {
  if (debug >= 2) std::printf(" --- %s\n", name);
}

} // namespace

bool pixel_count(long dim1, long dim2, std::size_t *pcount) {
  if (dim1 < 0 || dim2 < 0) return false;
  std::size_t count = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(dim1), static_cast<std::size_t>(dim2),
                             &count))
    return false;
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(float)) return false;
  *pcount = count;
  return true;
}

// ------------------------------------------------------------ condition_2d

void condition_2d(ImgHeadBlk *pihb, IO_float MinClip, IO_float MaxClip, IO_long Gnaw1,
                  IO_long Gnaw2, IO_long Bin1, IO_long Bin2, IO_prog Val, IO_prog ErrVal,
                  IO_float Factor, IO_float Const, IO_long Ave, int Simulate, int Debug,
                  int *pstatus) {
  SetVeskError(ModuleName, "condition_2d", nullptr);
  int status = Success;
  if (!pihb) {
    if (pstatus) *pstatus = Failed;
    return;
  }
  if (Debug) std::printf(" %s (blkno = %d)\n", "condition_2d", pihb->blkno);

  std::size_t count = 0;
  if (!pixel_count(pihb->Dim[1], pihb->Dim[2], &count) || (!Simulate && count > 0 && !pihb->Data)) {
    if (pstatus) *pstatus = Failed;
    return;
  }
  const float dummy = pihb->Dummy.V;
  const float ddummy = pihb->DDummy.V;
  // The variance array travels only with the data.
  float *vardat = pihb->Data ? pihb->VarDat : nullptr;

  // 1 clip
  if ((MinClip.I || MaxClip.I) && !Simulate) {
    step_line(Debug, "clip_data_2d");
    clip_data_2d(pihb->Data, vardat, pihb->Dim[1], pihb->Dim[2], dummy, ddummy, MinClip.V,
                 MinClip.I, MaxClip.V, MaxClip.I);
  }

  // 2 gnaw
  if ((Gnaw1.I || Gnaw2.I) && !Simulate) {
    step_line(Debug, "gnaw_data_2d");
    gnaw_data_2d(pihb->Data, vardat, pihb->Dim[1], pihb->Dim[2], dummy, ddummy, Gnaw1.V, Gnaw2.V,
                 &status);
    if (status != Success) {
      if (pstatus) *pstatus = status;
      return;
    }
  }

  // 3 bin
  const long bin[3] = {2, Bin1.I ? std::max(Bin1.V, 1L) : 1L, Bin2.I ? std::max(Bin2.V, 1L) : 1L};
  if (bin[1] > 1 || bin[2] > 1) {
    if (Simulate) {
      pihb->Dim[1] /= bin[1];
      pihb->Dim[2] /= bin[2];
    } else {
      if (vardat) {
        step_line(Debug, "rebin_data_2d");
        rebin_data_2d(pihb->Data, pihb->Data, vardat, vardat, &pihb->Dim[1], &pihb->Dim[2], dummy,
                      ddummy, bin[1], bin[2], Ave.V != 0);
      } else {
        step_line(Debug, "rebin_float_2d");
        rebin_float_2d(pihb->Data, pihb->Data, &pihb->Dim[1], &pihb->Dim[2], dummy, ddummy, bin[1],
                       bin[2], Ave.V != 0);
      }
      // The arrays keep their allocation; the byte length follows the data.
      if (pihb->Data)
        pihb->ImgByteLen = static_cast<std::size_t>(pihb->Dim[1]) *
                           static_cast<std::size_t>(pihb->Dim[2]) * sizeof(float);
    }
    for (int k = 1; k <= 2; ++k) {
      const auto b = static_cast<float>(bin[k]);
      pihb->Offset[k].V = pihb->Offset[k].V / b;
      pihb->BinSiz[k].V = pihb->BinSiz[k].V * b;
      pihb->BinSiz[k].I = 1;
      pihb->PixSiz[k].V = pihb->PixSiz[k].V * b;
      pihb->Center[k].V = pihb->Center[k].V / b;
    }
  }

  // 4 value program
  if (Val.I && !Simulate) {
    step_line(Debug, "prog_data_2d");
    prog_data_2d(pihb->Data, vardat, pihb->Dim[1], pihb->Dim[2], dummy, ddummy, Val.V, &status);
    if (status != Success) {
      if (pstatus) *pstatus = status;
      return;
    }
  }

  // 5 variance program
  if (vardat && ErrVal.I && !Simulate) {
    step_line(Debug, "prog_vardat_2d");
    prog_vardat_2d(pihb->Data, vardat, pihb->Dim[1], pihb->Dim[2], dummy, ddummy, ErrVal.V,
                   &status);
    if (status != Success) {
      if (pstatus) *pstatus = status;
      return;
    }
  }

  // 6 factor and constant
  if ((Factor.I || Const.I) && !Simulate) {
    const float factor = Factor.I ? Factor.V : 1.0f;
    const float constant = Const.I ? Const.V : 0.0f;
    step_line(Debug, "transform_float_2d");
    transform_float_2d(pihb->Data, pihb->Dim[1], pihb->Dim[2], dummy, ddummy, factor, constant);
    if (vardat) {
      step_line(Debug, "transform_float_2d variance array");
      transform_float_2d(vardat, pihb->Dim[1], pihb->Dim[2], VarDummy, VarDDummy, factor * factor,
                         0.0f);
    }
  }

  if (pstatus) *pstatus = Success;
}

// ------------------------------------------------------------------- steps

void clip_data_2d(float *data, float *vardat, long dim1, long dim2, float dummy, float ddummy,
                  float minclip, int minclipI, float maxclip, int maxclipI) {
  SetVeskError(ModuleName, "clip_data_2d", nullptr);
  std::size_t count = 0;
  if (!data || !pixel_count(dim1, dim2, &count)) return;
  const bool dummies = DUMMYDEFINED(dummy, ddummy);
  // With dummies a clipped pixel becomes invalid, without it takes the limit.
  const float low = dummies ? dummy : minclip;
  const float high = dummies ? dummy : maxclip;
  for (std::size_t i = 0; i < count; ++i) {
    const float v = data[i];
    if (dummies && DUMMY(v, dummy, ddummy)) continue;
    if (minclipI && v < minclip) {
      data[i] = low;
      if (vardat) vardat[i] = VarDummy;
    } else if (maxclipI && v > maxclip) {
      data[i] = high;
      if (vardat) vardat[i] = VarDummy;
    }
  }
}

void gnaw_data_2d(float *data, float *vardat, long dim1, long dim2, float dummy, float ddummy,
                  long gnaw1, long gnaw2, int *pstatus) {
  SetVeskError(ModuleName, "gnaw_data_2d", nullptr);
  if (pstatus) *pstatus = Success;
  // Radii are 32-bit values; the bound also keeps the ellipse test exact.
  const long g1 = std::clamp(gnaw1, 0L, MaxGnaw);
  const long g2 = std::clamp(gnaw2, 0L, MaxGnaw);
  std::size_t count = 0;
  if (!data || (g1 == 0 && g2 == 0) || !pixel_count(dim1, dim2, &count) || count == 0) return;
  if (!DUMMYDEFINED(dummy, ddummy)) return;

  std::vector<unsigned char> mask;
  std::vector<long> widths;
  std::vector<Run> runs;
  try {
    mask.assign(count, 0);
    runs.reserve(static_cast<std::size_t>(dim1 / 2 + 1));
    // Row distances beyond the array never matter.
    widths = gnaw_half_widths(g1, g2, std::min(g2, dim2 - 1) + 1);
  } catch (const std::bad_alloc &) {
    if (pstatus) *pstatus = NotEnoughMemoryAvailable;
    return;
  }

  // The dummies of a row, as runs along axis 1, grow into one span per row
  // of the ellipse; spans that touch are merged, so that each pair of source
  // and mask row costs at most one row of the mask.
  const auto row_len = static_cast<std::size_t>(dim1);
  for (long i2 = 0; i2 < dim2; ++i2) {
    const float *prow = data + static_cast<std::size_t>(i2) * row_len;
    runs.clear();
    for (long i1 = 0; i1 < dim1; ++i1) {
      if (!DUMMY(prow[i1], dummy, ddummy)) continue;
      const long first = i1;
      while (i1 + 1 < dim1 && DUMMY(prow[i1 + 1], dummy, ddummy))
        ++i1;
      runs.push_back({first, i1});
    }
    if (runs.empty()) continue;
    const long j2lo = i2 - std::min(g2, i2);
    const long j2hi = i2 + std::min(g2, dim2 - 1 - i2);
    for (long j2 = j2lo; j2 <= j2hi; ++j2) {
      const long w = widths[static_cast<std::size_t>(j2 > i2 ? j2 - i2 : i2 - j2)];
      unsigned char *mrow = mask.data() + static_cast<std::size_t>(j2) * row_len;
      long lo = -1, hi = -2;
      for (const Run &run : runs) {
        const long first = run.first - std::min(w, run.first);
        const long last = run.last + std::min(w, dim1 - 1 - run.last);
        if (first <= hi + 1) {
          hi = std::max(hi, last);
          continue;
        }
        if (hi >= lo) std::memset(mrow + lo, 1, static_cast<std::size_t>(hi - lo + 1));
        lo = first;
        hi = last;
      }
      std::memset(mrow + lo, 1, static_cast<std::size_t>(hi - lo + 1));
    }
  }

  for (std::size_t i = 0; i < count; ++i) {
    if (mask[i]) {
      data[i] = dummy;
      if (vardat) vardat[i] = VarDummy;
    }
  }
}

void rebin_data_2d(const float *datain, float *dataout, const float *varin, float *varout,
                   long *pdim1, long *pdim2, float dummy, float ddummy, long bin1, long bin2,
                   int ave) {
  SetVeskError(ModuleName, "rebin_data_2d", nullptr);
  rebin_2d(datain, dataout, varin, varout, pdim1, pdim2, dummy, ddummy, bin1, bin2, ave);
}

void rebin_float_2d(const float *datain, float *dataout, long *pdim1, long *pdim2, float dummy,
                    float ddummy, long bin1, long bin2, int ave) {
  SetVeskError(ModuleName, "rebin_float_2d", nullptr);
  rebin_2d(datain, dataout, nullptr, nullptr, pdim1, pdim2, dummy, ddummy, bin1, bin2, ave);
}

void prog_data_2d(float *data, float *vardat, long dim1, long dim2, float dummy, float ddummy,
                  NumProg *program, int *pstatus) {
  SetVeskError(ModuleName, "prog_data_2d", nullptr);
  if (pstatus) *pstatus = Success;
  std::size_t count = 0;
  if (!data || !program || !pixel_count(dim1, dim2, &count)) return;
  int errval = NumSuccess;
  const bool uses_value = num_chkvar(program, 1, &errval) > 0;
  const bool dummies = DUMMYDEFINED(dummy, ddummy);

  // Pixel i of the image, run by run; every pixel goes through here unless
  // the program ran in blocks.
  auto single = [&](std::size_t i) {
    const float x = data[i];
    if (!vardat) {
      if (dummies && DUMMY(x, dummy, ddummy)) return;
      const double y = num_runprog(program, &errval, static_cast<double>(x));
      if (errval == NumSuccess) data[i] = double2float(y);
      return;
    }
    if (dummies && DUMMY(x, dummy, ddummy)) {
      vardat[i] = VarDummy;
      return;
    }
    const double y = num_runprog(program, &errval, static_cast<double>(x));
    if (errval != NumSuccess) return;
    data[i] = double2float(y);
    if (!uses_value) {
      vardat[i] = 0.0f;
    } else if (vardat[i] > 0.0f) {
      // The spread of the result over one standard deviation of the input.
      const double s = std::sqrt(static_cast<double>(vardat[i]));
      const double y1 = num_runprog(program, &errval, static_cast<double>(x) + s);
      if (errval == NumSuccess) vardat[i] = double2float((y - y1) * (y - y1));
    } else if (!dummies) {
      vardat[i] = 0.0f;
    }
  };

  // The same in blocks of pixels, with the results of single runs; a pixel
  // whose run fails is run once more on its own.
  std::size_t done = 0;
  ProgBuffers buf;
  if (buf.make()) {
    for (; done < count; done += ProgBlock) {
      const std::size_t n = std::min(ProgBlock, count - done);
      float *pdata = data + done;
      float *pvar = vardat ? vardat + done : nullptr;
      // The second run of a pixel with a variance: one standard deviation on.
      widen_block(pdata, pvar && uses_value ? pvar : nullptr, n, &buf);
      const double *x[1] = {buf.x.data()};
      if (!num_runprog_block(program, x, 1, n, buf.y.data(), buf.err.data())) break;
      if (pvar && uses_value) {
        const double *x1[1] = {buf.x1.data()};
        if (!num_runprog_block(program, x1, 1, n, buf.y1.data(), buf.err1.data())) break;
      }
      // First the pixels whose runs succeeded with results inside the float
      // range, without branches so that the loop runs on vectors; they are
      // the common case. The others (dummies, failed runs, results beyond
      // the floats) keep their values for the second pass.
      bool others = false;
      finish_block_any(pdata, pvar, n, dummies, dummy, ddummy, uses_value, &buf, &others);
      for (std::size_t j = 0; others && j < n; ++j) {
        if (!buf.other[j]) continue;
        const float v = pdata[j];
        if (dummies && DUMMY(v, dummy, ddummy)) {
          if (pvar) pvar[j] = VarDummy;
          continue;
        }
        if (buf.err[j] != NumSuccess ||
            (pvar && uses_value && pvar[j] > 0.0f && buf.err1[j] != NumSuccess)) {
          single(done + j);
          continue;
        }
        const double y = buf.y[j];
        pdata[j] = stored_float(y);
        if (!pvar) continue;
        if (!uses_value) {
          pvar[j] = 0.0f;
        } else if (pvar[j] > 0.0f) {
          const double y1 = buf.y1[j];
          pvar[j] = stored_float((y - y1) * (y - y1));
        } else if (!dummies) {
          pvar[j] = 0.0f;
        }
      }
    }
  }
  for (std::size_t i = done; i < count; ++i)
    single(i);
}

void prog_vardat_2d(float *data, float *vardat, long dim1, long dim2, float dummy, float ddummy,
                    NumProg *program, int *pstatus) {
  SetVeskError(ModuleName, "prog_vardat_2d", nullptr);
  if (pstatus) *pstatus = Success;
  std::size_t count = 0;
  if (!data || !vardat || !program || !pixel_count(dim1, dim2, &count)) return;
  const bool dummies = DUMMYDEFINED(dummy, ddummy);
  int errval = NumSuccess;
  auto single = [&](std::size_t i) {
    const float x = data[i];
    if (dummies && DUMMY(x, dummy, ddummy)) {
      vardat[i] = VarDummy;
      return;
    }
    const double r = num_runprog(program, &errval, static_cast<double>(x),
                                 static_cast<double>(std::max(vardat[i], 0.0f)));
    if (errval == NumSuccess) vardat[i] = double2float(r);
  };

  std::size_t done = 0;
  ProgBuffers buf;
  if (buf.make()) {
    for (; done < count; done += ProgBlock) {
      const std::size_t n = std::min(ProgBlock, count - done);
      const float *pdata = data + done;
      float *pvar = vardat + done;
      for (std::size_t j = 0; j < n; ++j) {
        buf.x[j] = static_cast<double>(pdata[j]);
        buf.x1[j] = static_cast<double>(std::max(pvar[j], 0.0f));
      }
      const double *x[2] = {buf.x.data(), buf.x1.data()};
      if (!num_runprog_block(program, x, 2, n, buf.y.data(), buf.err.data())) break;
      for (std::size_t j = 0; j < n; ++j) {
        if (dummies && DUMMY(pdata[j], dummy, ddummy)) {
          pvar[j] = VarDummy;
        } else if (buf.err[j] != NumSuccess) {
          single(done + j);
        } else {
          pvar[j] = stored_float(buf.y[j]);
        }
      }
    }
  }
  for (std::size_t i = done; i < count; ++i)
    single(i);
}

void transform_float_2d(float *data, long dim1, long dim2, float dummy, float ddummy, float factor,
                        float constant) {
  SetVeskError(ModuleName, "transform_float_2d", nullptr);
  std::size_t count = 0;
  if (!data || !pixel_count(dim1, dim2, &count)) return;
  if (std::fabs(factor - 1.0f) <= 1e-9f && std::fabs(constant) <= 1e-30f) return;
  if (DUMMYDEFINED(dummy, ddummy)) {
    for (std::size_t i = 0; i < count; ++i) {
      const float v = data[i];
      data[i] = DUMMY(v, dummy, ddummy) ? v : constant + factor * v;
    }
  } else {
    for (std::size_t i = 0; i < count; ++i)
      data[i] = constant + factor * data[i];
  }
}

void mark_float_2d(float *data, long dim1, long dim2, float dummy, float ddummy) {
  SetVeskError(ModuleName, "mark_float_2d", nullptr);
  std::size_t count = 0;
  if (!data || !pixel_count(dim1, dim2, &count) || !DUMMYDEFINED(dummy, ddummy)) return;
  const long cols = std::min(dim1, MarkColumns);
  const long rows = std::min(dim2, MarkRows);
  // With fewer rows the stamp's last rows are used.
  const long first_row = MarkRows - rows;
  const float mark = dummy + ddummy / 2.0f;
  for (long i2 = 0; i2 < rows; ++i2) {
    const unsigned bits = MarkBitmap[first_row + i2];
    float *prow = data + static_cast<std::size_t>(i2) * static_cast<std::size_t>(dim1);
    for (long i1 = 0; i1 < cols; ++i1) {
      if (((bits >> (MarkColumns - 1 - i1)) & 1u) && DUMMY(prow[i1], dummy, ddummy))
        prow[i1] = mark;
    }
  }
}

// ------------------------------------------------------------- orientation

void orientation_float_2d(const float *datain, float *dataout, long dim1, long dim2,
                          long orientation, int *pstatus) {
  SetVeskError(ModuleName, "orientation_float_2d", nullptr);
  std::size_t count = 0;
  if (orientation < -8 || orientation == 0 || orientation > 8 || !pixel_count(dim1, dim2, &count)) {
    if (pstatus) *pstatus = Failed;
    return;
  }
  if (count == 0) {
    if (pstatus) *pstatus = Success;
    return;
  }
  if (!datain || !dataout) {
    if (pstatus) *pstatus = Failed;
    return;
  }
  const long ori = orientation < 0 ? raster_inversion(-orientation) : orientation;
  // Lengths of the destination: the axes change places above 4.
  const long dim[3] = {2, ori > 4 ? dim2 : dim1, ori > 4 ? dim1 : dim2};
  int errval = 0;
  const int result = raster_normalization(dataout, datain, dim, ori, sizeof(float), &errval);
  if (pstatus) *pstatus = result == 0 ? Success : Failed;
}

long orientation_header_2d(ImgHeadBlk *pihb, long orientation) {
  SetVeskError(ModuleName, "orientation_header_2d", nullptr);
  if (!pihb || orientation < -8 || orientation == 0 || orientation > 8) return 0;
  const long relative = orientation < 0 ? raster_inversion(-orientation) : orientation;
  const long o = raster_inversion(relative);
  const long neworientation = raster_multiplication(o, pihb->Orientation.V);
  if (neworientation == 0) return 0;
  pihb->Orientation.V = neworientation;
  pihb->Orientation.I = 1;

  // A reversed axis mirrors the centre about the middle of the axis.
  const long code = (o - 1) % 8;
  if (code % 2 == 1)
    pihb->Center[1].V =
        2.0f * pihb->Offset[1].V + static_cast<float>(pihb->Dim[1]) - pihb->Center[1].V;
  if (code % 4 > 1)
    pihb->Center[2].V =
        2.0f * pihb->Offset[2].V + static_cast<float>(pihb->Dim[2]) - pihb->Center[2].V;
  if (code > 3) {
    std::swap(pihb->Dim[1], pihb->Dim[2]);
    std::swap(pihb->Offset[1], pihb->Offset[2]);
    std::swap(pihb->Center[1], pihb->Center[2]);
    std::swap(pihb->BinSiz[1], pihb->BinSiz[2]);
    std::swap(pihb->PixSiz[1], pihb->PixSiz[2]);
  }
  return neworientation;
}

const char *VeskImageShow() {
  return ShowText;
}
