// Ranges of several images along one axis, and the traced projections.
//
// An image's extent along an axis runs from the lower border of its first
// pixel to the upper border of its last pixel, in world coordinates of the
// (Off, Ps) pairs of its block. The common range of the images is snapped to
// whole output pixels and expressed as index intervals of every image.
#include "VeskRoutine.h"
#include "text/diag.h"

#include "geometry/ipol.h"
#include "geometry/project.h"
#include "geometry/reference.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// The pixel that contains x when a border belongs to the pixel above it.
float ROUND1(float x) {
  return std::floor(x + 0.5f);
}
// The pixel that contains x when a border belongs to the pixel below it.
float ROUND3(float x) {
  return std::ceil(x - 0.5f);
}

// A double result in float; values beyond the float range become infinite.
float to_float(double d) {
  if (d > static_cast<double>(FLT_MAX)) return HUGE_VALF;
  if (d < -static_cast<double>(FLT_MAX)) return -HUGE_VALF;
  return static_cast<float>(d);
}

// World coordinates and offsets are floats: an image border seen through the
// world coordinate of another image that shares its grid (the same pixel size,
// a whole number of pixels away) lands a few units in the last place off the
// pixel border, unless the pixel size is a power of two. An index that close
// to a pixel border is taken as the border itself, so that the footprint of
// an output pixel is exactly its input pixel and takes no sliver of the
// neighbours. The tolerance is 8 units in the last place of a float (2^-20,
// relative) of the largest of 1 and the magnitudes, in pixels, that the index
// is computed from; float coordinates cannot tell shifts smaller than that
// from rounding.
constexpr double border_tolerance = 0x1p-20;

// INDEX(W, Off, Ps) from the pixel position W / Ps, without rounding to
// float in between, and snapped to a pixel border within the tolerance.
float border_index(double position, float Off) {
  const double index = position - Off;
  const double border = std::floor(index) + 0.5;
  const double magnitude = std::max({1.0, std::fabs(position), std::fabs(double{Off})});
  return to_float(std::fabs(index - border) <= border_tolerance * magnitude ? border : index);
}

float index_of(float W, float Off, float Ps) {
  return border_index(static_cast<double>(W) / Ps, Off);
}

// The index in block b of index f of block o: the world coordinate in
// between is not rounded to float, so that grids that coincide map pixel
// borders onto pixel borders.
float index_through(float f, float Off_o, float Ps_o, float Off_b, float Ps_b) {
  const double ratio = static_cast<double>(Ps_o) / Ps_b;
  return border_index((static_cast<double>(f) + Off_o) * ratio, Off_b);
}

float world_of(float I, float Off, float Ps) {
  return to_float(WORLD(I, Off, Ps));
}

// A pixel size below this has no usable index map (as for the header update).
constexpr double min_pixel_size = 1e-30;

// Output pixel numbers are kept within this bound, so that the integer
// results and their difference never overflow.
constexpr float max_pixel_number = 1073741824.0f; // 2^30

// The Off and Ps arrays of one axis.
struct AxisArrays {
  float *Off;
  float *Ps;
};

// The arrays of axis `coordinate`; any other axis is a programming error and
// ends the program with the message `format` ("... %d in %s\n").
AxisArrays axis_arrays(int coordinate, float *Off_1, float *Ps_1, float *Off_2, float *Ps_2,
                       const char *format, const char *routine) {
  switch (coordinate) {
  case 1:
    return {Off_1, Ps_1};
  case 2:
    return {Off_2, Ps_2};
  default:
    diag_printf(DiagSeverity::Error, format, coordinate, routine);
    std::exit(-1);
  }
}

constexpr const char *undefined_input = "ERROR: Undefined input coordinate %d in %s\n";
constexpr const char *undefined_output = "ERROR: Undefined output coordinate %d in %s\n";

// The world extent of block b along an axis of `dim` pixels, ordered low to
// high (Ps may be negative). A negative number of pixels counts as 0.
struct Extent {
  float low;
  float high;
};

Extent extent(float Off, float Ps, long dim) {
  const double n = dim > 0 ? static_cast<double>(dim) : 0.0;
  const float a = to_float(WORLD(LOWERBORDER, Off, Ps));
  const float b = to_float(WORLD(n + LOWERBORDER, Off, Ps));
  return a <= b ? Extent{a, b} : Extent{b, a};
}

// True when block b takes part in a range as an input.
bool used_input(const ImgHeadBlk *ihb, int b, int OutImage) {
  return b != OutImage && !ihb[b].DoNotScale;
}

// True when an axis of `dim` pixels has an extent and its pair maps indices
// to world coordinates and back.
bool usable_axis(float Off, float Ps, long dim) {
  return dim > 0 && std::isfinite(Off) && std::isfinite(Ps) && std::fabs(Ps) >= min_pixel_size;
}

// Intersection (small) or union (large) of the extents.
enum class Combine { Small, Large };

// A NaN end propagates, so that an unplaceable image never yields a range
// that looks valid.
float combine_low(Combine how, float w, float e) {
  if (std::isnan(e)) return e;
  return how == Combine::Small ? std::max(w, e) : std::min(w, e);
}
float combine_high(Combine how, float w, float e) {
  if (std::isnan(e)) return e;
  return how == Combine::Small ? std::min(w, e) : std::max(w, e);
}

void rectangle(Combine how, const char *routine, ImgHeadBlk *ihb, int OutCoordinate,
               int InCoordinate, int OutImage, int MinImage, int MaxImage, float *Off_1,
               float *Ps_1, float *Off_2, float *Ps_2, float *W1, float *W3) {
  const AxisArrays in =
      axis_arrays(InCoordinate, Off_1, Ps_1, Off_2, Ps_2, undefined_input, routine);
  const int first = std::max(0, MinImage);

  // The first extent: the output block, or else the first input that takes
  // part (without one the range is empty at 0).
  Extent range{0.0f, 0.0f};
  int next = first;
  if (OutImage >= 0) {
    const AxisArrays out =
        axis_arrays(OutCoordinate, Off_1, Ps_1, Off_2, Ps_2, undefined_output, routine);
    range = extent(out.Off[OutImage], out.Ps[OutImage], ihb[OutImage].Dim[OutCoordinate]);
  } else {
    while (next <= MaxImage && !used_input(ihb, next, OutImage))
      ++next;
    if (next <= MaxImage) {
      range = extent(in.Off[next], in.Ps[next], ihb[next].Dim[InCoordinate]);
      ++next;
    }
  }

  for (int b = next; b <= MaxImage; ++b) {
    if (!used_input(ihb, b, OutImage)) continue;
    const Extent e = extent(in.Off[b], in.Ps[b], ihb[b].Dim[InCoordinate]);
    range.low = combine_low(how, range.low, e.low);
    range.high = combine_high(how, range.high, e.high);
  }
  *W1 = range.low;
  *W3 = range.high;
}

void print_w(float w1, float w3) {
  std::printf("         W1 = %g,      W3 = %g\n", w1, w3);
}

} // namespace

void GetSmallRectangle(CmdBlk * /*pcb*/, ImgHeadBlk *ihb, int OutCoordinate, int InCoordinate,
                       int OutImage, int MinImage, int MaxImage, float *Off_1, float *Ps_1,
                       float *Off_2, float *Ps_2, float *W1, float *W3) {
  rectangle(Combine::Small, "GetSmallRectangle", ihb, OutCoordinate, InCoordinate, OutImage,
            MinImage, MaxImage, Off_1, Ps_1, Off_2, Ps_2, W1, W3);
}

void GetLargeRectangle(CmdBlk * /*pcb*/, ImgHeadBlk *ihb, int OutCoordinate, int InCoordinate,
                       int OutImage, int MinImage, int MaxImage, float *Off_1, float *Ps_1,
                       float *Off_2, float *Ps_2, float *W1, float *W3) {
  rectangle(Combine::Large, "GetLargeRectangle", ihb, OutCoordinate, InCoordinate, OutImage,
            MinImage, MaxImage, Off_1, Ps_1, Off_2, Ps_2, W1, W3);
}

// The common range of the images along one axis, snapped to whole output
// pixels: output pixel k (Imin <= k <= Imax) lies over the index interval
// f1[b] + (k - Imin) * Df[b] .. f1[b] + (k - Imin + 1) * Df[b] of block b.
// An image without pixels or without a usable index map (zero or non-finite
// pixel size or offset) along the axis makes the range empty (Imin 0,
// Imax -1), with all its index values 0.
void GetLinearRange(CmdBlk *pcb, ImgHeadBlk *ihb, int OutCoordinate, int InCoordinate, int OutImage,
                    int MinImage, int MaxImage, int W1InI, float W1In, int W3InI, float W3In,
                    float *Off_1, float *Ps_1, float *Off_2, float *Ps_2, float *f1, float *f3,
                    float *Df, int *Imin, int *Imax, float *Wmin, float *Wmax, float *DW,
                    int mode) {
  constexpr const char *routine = "GetLinearRange";
  const int test = pcb ? pcb->TestBit : 0;
  if (test)
    std::printf("%s : mode=%d (OutCoordinate %d, InCoordinate %d)\n", routine, mode, OutCoordinate,
                InCoordinate);

  const AxisArrays in =
      axis_arrays(InCoordinate, Off_1, Ps_1, Off_2, Ps_2, undefined_input, routine);
  *Imin = 0;
  *Imax = -1;
  *Wmin = *Wmax = *DW = 0.0f;
  int n = 1;

  // Range of the images, narrowed or widened by the user's limits.
  float w1 = 0.0f, w3 = 0.0f;
  if (mode == 1)
    GetSmallRectangle(pcb, ihb, OutCoordinate, InCoordinate, OutImage, MinImage, MaxImage, Off_1,
                      Ps_1, Off_2, Ps_2, &w1, &w3);
  else if (mode == 2)
    GetLargeRectangle(pcb, ihb, OutCoordinate, InCoordinate, OutImage, MinImage, MaxImage, Off_1,
                      Ps_1, Off_2, Ps_2, &w1, &w3);
  else {
    diag_printf(DiagSeverity::Error, "%s : undefined mode %d\n", routine, mode);
    std::exit(-1);
  }
  {
    const float W1 = W1InI && !std::isnan(W1In) ? W1In : w1;
    const float W3 = W3InI && !std::isnan(W3In) ? W3In : w3;
    if (mode == 1) {
      w1 = std::max(w1, std::min(W1, W3));
      w3 = std::min(w3, std::max(W1, W3));
    } else {
      w1 = std::min(w1, std::min(W1, W3));
      w3 = std::max(w3, std::max(W1, W3));
    }
  }
  if (test && (W1InI || W3InI)) {
    std::printf("W1In = ");
    if (W1InI)
      std::printf("%g, ", W1In);
    else
      std::printf("(none), ");
    std::printf("W3In = ");
    if (W3InI)
      std::printf("%g, ", W3In);
    else
      std::printf("(none) ");
    std::printf("\n");
  }

  const int first = std::max(0, MinImage);
  AxisArrays out{nullptr, nullptr};
  if (OutImage >= 0)
    out = axis_arrays(OutCoordinate, Off_1, Ps_1, Off_2, Ps_2, undefined_output, routine);

  // Every block that takes part needs pixels and a usable index map.
  bool usable = OutImage < 0 ||
                usable_axis(out.Off[OutImage], out.Ps[OutImage], ihb[OutImage].Dim[OutCoordinate]);
  for (int b = first; usable && b <= MaxImage; ++b)
    if (used_input(ihb, b, OutImage))
      usable = usable_axis(in.Off[b], in.Ps[b], ihb[b].Dim[InCoordinate]);
  if (!usable) {
    if (OutImage >= 0) f1[OutImage] = f3[OutImage] = Df[OutImage] = 0.0f;
    for (int b = first; b <= MaxImage; ++b) {
      if (!used_input(ihb, b, OutImage)) continue;
      f1[b] = f3[b] = 0.0f;
      if (OutImage >= 0) Df[b] = 0.0f;
    }
    return;
  }

  if (OutImage >= 0) {
    const int o = OutImage;
    const float Off = out.Off[o];
    const float Ps = out.Ps[o];
    f1[o] = index_of(w1, Off, Ps);
    f3[o] = index_of(w3, Off, Ps);
    if (test >= 2) {
      std::printf(" Begin intermediate results\n");
      std::printf("       W1 = %g,      W3 = %g\n", w1, w3);
      std::printf("  f1[%3u] = %g, f3[%3u] = %g\n", static_cast<unsigned>(o), f1[o],
                  static_cast<unsigned>(o), f3[o]);
      std::printf(" End intermediate results\n");
    }

    // Every output pixel that the range overlaps with positive length, within
    // the output image. A range that is not a number covers no pixel.
    float fmin = 0.0f, fmax = -1.0f;
    if (!std::isnan(f1[o]) && !std::isnan(f3[o])) {
      fmin = ROUND1(std::min(f1[o], f3[o]));
      fmax = ROUND3(std::max(f1[o], f3[o]));
      if (!(fmin > 0.0f)) fmin = 0.0f;
      const long dim = ihb[o].Dim[OutCoordinate];
      fmax = std::min(fmax, static_cast<float>(dim) - 1.0f);
      fmin = std::min(fmin, max_pixel_number);
      fmax = std::clamp(fmax, -max_pixel_number, max_pixel_number);
    }
    f1[o] = fmin - 0.5f;
    f3[o] = fmax + 0.5f;
    w1 = world_of(f1[o], Off, Ps);
    w3 = world_of(f3[o], Off, Ps);

    *Imin = static_cast<int>(fmin);
    *Imax = static_cast<int>(fmax);
    *Wmin = world_of(fmin, Off, Ps);
    *Wmax = world_of(fmax, Off, Ps);

    n = *Imax - *Imin + 1;
    *DW = w3 - w1;
    Df[o] = f3[o] - f1[o];
    if (n > 1) {
      *DW /= static_cast<float>(n);
      Df[o] /= static_cast<float>(n);
    }

    if (test) {
      std::printf(" Output image\n");
      print_w(w1, w3);
      std::printf("    f1[%3u] = %g, f3[%3u] = %g, Df[%3u] = %g\n", static_cast<unsigned>(o), f1[o],
                  static_cast<unsigned>(o), f3[o], static_cast<unsigned>(o), Df[o]);
      std::printf("  fmin      = %g, fmax    = %g\n", fmin, fmax);
      std::printf("  Imin      = %d, Imax    = %d\n", *Imin, *Imax);
      std::printf("       Wmin = %g,    Wmax = %g ,   DW = %g\n", *Wmin, *Wmax, *DW);
    }
  }

  for (int b = first; b <= MaxImage; ++b) {
    if (!used_input(ihb, b, OutImage)) continue;
    if (OutImage >= 0) {
      const int o = OutImage;
      f1[b] = index_through(f1[o], out.Off[o], out.Ps[o], in.Off[b], in.Ps[b]);
      f3[b] = index_through(f3[o], out.Off[o], out.Ps[o], in.Off[b], in.Ps[b]);
      Df[b] = f3[b] - f1[b];
      if (n > 1) Df[b] /= static_cast<float>(n);
    } else {
      f1[b] = index_of(w1, in.Off[b], in.Ps[b]);
      f3[b] = index_of(w3, in.Off[b], in.Ps[b]);
    }
  }

  if (test) {
    std::printf(" Input images\n");
    print_w(w1, w3);
    for (int b = first; b <= MaxImage; ++b) {
      if (!used_input(ihb, b, OutImage)) continue;
      const unsigned u = static_cast<unsigned>(b);
      if (OutImage >= 0)
        std::printf("    f1[%3u] = %g, f3[%3u] = %g, Df[%3u] = %g\n", u, f1[b], u, f3[b], u, Df[b]);
      else
        std::printf("    f1[%3u] = %g, f3[%3u] = %g\n", u, f1[b], u, f3[b]);
    }
  }
}

void GetImageRange(CmdBlk *pcb, ImgHeadBlk *ihb, int MinImage, int MaxImage, float *Off_1,
                   float *Off_2, float *Ps_1, float *Ps_2, float *f1_1, float *f3_1, float *Df_1,
                   float *f1_2, float *f3_2, float *Df_2, int *Imin_1, int *Imax_1, int *Imin_2,
                   int *Imax_2, float *Wmin_1, float *Wmax_1, float *DW_1, float *Wmin_2,
                   float *Wmax_2, float *DW_2, int mode) {
  GetLinearRange(pcb, ihb, 1, 1, 0, MinImage, MaxImage, 0, 0.0f, 0, 0.0f, Off_1, Ps_1, Off_2, Ps_2,
                 f1_1, f3_1, Df_1, Imin_1, Imax_1, Wmin_1, Wmax_1, DW_1, mode);
  GetLinearRange(pcb, ihb, 2, 2, 0, MinImage, MaxImage, 0, 0.0f, 0, 0.0f, Off_1, Ps_1, Off_2, Ps_2,
                 f1_2, f3_2, Df_2, Imin_2, Imax_2, Wmin_2, Wmax_2, DW_2, mode);
}

void Projection_2(float *line, float *varline, int dim, int imin, int imax, float initvalue,
                  float factor, float *data, float *vardat, int dim_1, int dim_2, float f1_1,
                  float f3_1, float f1_2, float f3_2, float Df_2, float dummy, float ddummy,
                  int ave, int testbit) {
  if (testbit) std::printf("+++ %s\n", "Projection_2");
  project_2(line, varline, dim, imin, imax, initvalue, factor, data, vardat, dim_1, dim_2, f1_1,
            f3_1, f1_2, f3_2, Df_2, dummy, ddummy, ave);
}

void Projection_1(float *line, float *varline, int dim, int imin, int imax, float initvalue,
                  float factor, float *data, float *vardat, int dim_1, int dim_2, float f1_1,
                  float f3_1, float Df_1, float f1_2, float f3_2, float dummy, float ddummy,
                  int ave, int testbit) {
  if (testbit) std::printf("+++ %s\n", "Projection_1");
  project_1(line, varline, dim, imin, imax, initvalue, factor, data, vardat, dim_1, dim_2, f1_1,
            f3_1, Df_1, f1_2, f3_2, dummy, ddummy, ave);
}

void Projection_1U(float *line, float *varline, float *lineweight, float *varlineweight, int dim,
                   int imin, int imax, float initvalue, float factor, float *data, float *vardat,
                   int dim_1, int dim_2, float f1_1, float f3_1, float Df_1, float f1_2, float f3_2,
                   float dummy, float ddummy, int mode, int testbit) {
  if (testbit) std::printf("+++ %s\n", "Projection_1U");
  project_1u(line, varline, lineweight, varlineweight, dim, imin, imax, initvalue, factor, data,
             vardat, dim_1, dim_2, f1_1, f3_1, Df_1, f1_2, f3_2, dummy, ddummy, mode);
}

bool RowSums::make(std::size_t width, bool variances) {
  try {
    count.resize(width);
    sum.resize(width);
    weight.resize(width);
    varsum.resize(variances ? width : 0);
    varweight.resize(variances ? width : 0);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

void RowSums::run(const ImgHeadBlk &in, float f1_1, float Df_1, float f1_2, float f3_2) {
  const int n = static_cast<int>(count.size());
  const int dim_1 = static_cast<int>(in.Dim[1]), dim_2 = static_cast<int>(in.Dim[2]);
  if (!varsum.empty())
    Isum2ldwERow(in.Data, in.VarDat, dim_1, dim_2, in.Dummy.V, in.DDummy.V, f1_1, Df_1, f1_2, f3_2,
                 n, count.data(), sum.data(), weight.data(), varsum.data(), varweight.data());
  else
    Isum2ldwRow(in.Data, dim_1, dim_2, in.Dummy.V, in.DDummy.V, f1_1, Df_1, f1_2, f3_2, n,
                count.data(), sum.data(), weight.data());
}
