#include "geometry/ipol.h"
#include "geometry/vector_path.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace {

constexpr int default_mode = IPOL_NORMAL;
constexpr int default_weight = IPOL_EQUAL;
constexpr float default_min = 0.5f;

// A weight below this is no result, whatever the minimum valid fraction.
constexpr float weight_floor = 1e-32f;

struct IpolSettings {
  int mode = default_mode;
  int weight = default_weight;
  float min = default_min;
  // Take the reference sweep for every term (see ipol_general_sweep_only).
  bool general_only = false;
};

IpolSettings settings;

// The dummy test with DUMMYDEFINED taken out of the per-pixel loop; valid()
// agrees with NODUMMY for every value.
struct DummyRule {
  float dummy;
  float ddummy;
  bool defined;
  DummyRule(float Dummy, float DDummy)
      : dummy(Dummy), ddummy(DDummy), defined(DUMMYDEFINED(Dummy, DDummy)) {}
  bool valid(float v) const { return !defined || std::fabs(v - dummy) > ddummy; }
};

// Counts are kept wide inside and saturated on return, so that huge images
// cannot overflow the int result.
int count_result(long count) {
  return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

// Position on one axis for bilinear interpolation: the lower neighbour and the
// fraction towards the upper one. False when no neighbour can lie inside
// 0..dim-1 (also for NaN), checked before the floor is converted to int.
bool ipol_axis(float f, int dim, int &i, float &r) {
  if (!(f >= -1.0f) || !(static_cast<double>(f) < static_cast<double>(dim))) return false;
  // f lies in [-1, dim): the conversion truncates and the correction makes it
  // the floor; (float)i is exact (i < 2^24, or f is integral anyway).
  i = static_cast<int>(f);
  if (static_cast<float>(i) > f) --i;
  r = f - static_cast<float>(i);
  return true;
}

// Bilinear weights of the up to four neighbours P1 (i_1, i_2), P2 (i_1 + 1,
// i_2), P3 (i_1, i_2 + 1), P4 (i_1 + 1, i_2 + 1), in that order; neighbours
// whose fraction is below IPOLEPS are left out. Calls term(i_1, i_2, w).
template <class Term> void bilinear_terms(int i_1, int i_2, float r_1, float r_2, Term &&term) {
  const bool on_1 = r_1 < IPOLEPS;
  const bool on_2 = r_2 < IPOLEPS;
  if (on_1 && on_2) {
    term(i_1, i_2, 1.0f);
  } else if (on_1) {
    term(i_1, i_2, 1.0f - r_2);
    term(i_1, i_2 + 1, r_2);
  } else if (on_2) {
    term(i_1, i_2, 1.0f - r_1);
    term(i_1 + 1, i_2, r_1);
  } else {
    term(i_1, i_2, (1.0f - r_1) * (1.0f - r_2));
    term(i_1 + 1, i_2, r_1 * (1.0f - r_2));
    term(i_1, i_2 + 1, (1.0f - r_1) * r_2);
    term(i_1 + 1, i_2 + 1, r_1 * r_2);
  }
}

// A rectangle with f1 <= f3 on both axes (NaN aside) and the sign s of its
// requested orientation.
struct Rect {
  float f1_1, f1_2, f3_1, f3_2;
  float Df_1, Df_2;
  float s;
};

// Puts the borders of each axis in increasing order; each exchange negates s.
Rect orient(float f1_1, float f1_2, float f3_1, float f3_2, float Df_1, float Df_2) {
  Rect r{f1_1, f1_2, f3_1, f3_2, Df_1, Df_2, 1.0f};
  if (r.Df_1 < 0.0f) {
    r.f1_1 = f3_1;
    r.f3_1 = f1_1;
    r.Df_1 = -r.Df_1;
    r.s = -r.s;
  }
  if (r.Df_2 < 0.0f) {
    r.f1_2 = f3_2;
    r.f3_2 = f1_2;
    r.Df_2 = -r.Df_2;
    r.s = -r.s;
  }
  return r;
}

// Antialiased mode: an axis no longer than one pixel is widened to one pixel
// around its centre. Returns the widened area DfA_1 * DfA_2.
float widen(Rect &r) {
  float DfA_1 = r.Df_1;
  float DfA_2 = r.Df_2;
  if (r.Df_1 <= 1.0f) {
    const float centre = (r.f1_1 + r.f3_1) / 2.0f;
    r.f1_1 = centre - 0.5f;
    r.f3_1 = centre + 0.5f;
    DfA_1 = 1.0f;
  }
  if (r.Df_2 <= 1.0f) {
    const float centre = (r.f1_2 + r.f3_2) / 2.0f;
    r.f1_2 = centre - 0.5f;
    r.f3_2 = centre + 0.5f;
    DfA_2 = 1.0f;
  }
  return DfA_1 * DfA_2;
}

// Pixels covered on one axis: first pixel i1 with weight w1, end i3 (one past
// the last pixel) with the end correction w3 (between -1 and 0).
struct Span {
  int i1;
  float w1;
  int i3;
  float w3;
};

// Clamps the borders f1 <= f3 (already shifted so that pixel k spans k to
// k + 1) to 0..dim. False when nothing is covered, also for NaN borders;
// every float is range-checked before it is converted to int.
bool axis_span(float f1, float f3, int dim, Span &a) {
  if (std::isnan(f1) || std::isnan(f3)) return false;
  const double d = dim;
  if (f1 < 0.0f) {
    a.i1 = 0;
    a.w1 = 1.0f;
  } else {
    if (static_cast<double>(f1) >= d) return false;
    // 0 <= f1 < dim: truncation is the floor, and converting back is exact.
    a.i1 = static_cast<int>(f1);
    a.w1 = 1.0f - (f1 - static_cast<float>(a.i1));
  }
  if (static_cast<double>(f3) > d) {
    a.i3 = dim;
    a.w3 = 0.0f;
  } else {
    // ceil(f3) <= 0 either lies left of the image or equals i1 = 0.
    if (!(f3 > 0.0f)) return false;
    // 0 < f3 <= dim: the ceiling by truncation and correction, exact as above.
    a.i3 = static_cast<int>(f3);
    if (static_cast<float>(a.i3) < f3) ++a.i3;
    a.w3 = f3 - static_cast<float>(a.i3);
  }
  return a.i3 != a.i1;
}

// Visits every term of the area sum in sweep order: first row, middle rows,
// last row again with its end correction; within a row first column, middle
// columns, last column again. Calls term(index, wx * wy).
template <class Term> void sweep(int Dim_1, const Span &x, const Span &y, Term &&term) {
  auto row_pass = [&](int row, float wy) {
    const std::ptrdiff_t base = static_cast<std::ptrdiff_t>(row) * Dim_1;
    term(base + x.i1, x.w1 * wy);
    for (int c = x.i1 + 1; c < x.i3; ++c)
      term(base + c, wy);
    term(base + x.i3 - 1, x.w3 * wy);
  };
  row_pass(y.i1, y.w1);
  for (int row = y.i1 + 1; row < y.i3; ++row)
    row_pass(row, 1.0f);
  row_pass(y.i3 - 1, y.w3);
}

// The validity rule of the area sums; a NaN weight is no result either.
bool enough_area(float weight, float A) {
  const float w = std::fabs(weight);
  return w >= weight_floor && !(w < settings.min * std::fabs(A));
}

// Everything an area sum needs before its sweep: the requested signed area A,
// the factor s of sum and weight, the factor v of the variance sum, and the
// pixels covered on both axes.
struct Area {
  float A;
  float s;
  float v;
  Span x, y;
};

// How prepare_area found the footprint.
enum class Footprint { empty, general, whole_pixels };

// Orients the rectangle (in antialiased mode also widens it) and clamps it to
// the image, and tells whether its pixels are whole.
inline Footprint prepare_area(const float *Data, int Dim_1, int Dim_2, float f1_1, float f1_2,
                              float f3_1, float f3_2, float Df_1, float Df_2, Area &p) {
  p.A = Df_1 * Df_2;
  Rect r = orient(f1_1, f1_2, f3_1, f3_2, Df_1, Df_2);
  if (!Data || Dim_1 <= 0 || Dim_2 <= 0) return Footprint::empty;
  p.s = r.s;
  p.v = 1.0f;
  if (settings.mode == IPOL_ANTIALIASED) {
    const float DfA = widen(r);
    if (DfA == 0.0f) return Footprint::empty;
    p.s = p.s * p.A / DfA;
    p.v = std::fabs(p.A) / DfA;
  }
  if (!axis_span(r.f1_1 + 0.5f, r.f3_1 + 0.5f, Dim_1, p.x) ||
      !axis_span(r.f1_2 + 0.5f, r.f3_2 + 0.5f, Dim_2, p.y))
    return Footprint::empty;
  // Borders on pixel borders or outside the image: every weight of the sweep
  // is 1 or 0. Each row pass takes every column with weight 1 and the last
  // column again with weight 0, and the last row pass comes again with weight
  // 0, so the terms of weight 0 only count (see run_terms).
  const bool whole = p.x.w1 == 1.0f && p.x.w3 == 0.0f && p.y.w1 == 1.0f && p.y.w3 == 0.0f;
  return whole ? Footprint::whole_pixels : Footprint::general;
}

// Runs the terms of an area sum: over a whole-pixel footprint by `whole`,
// which visits each pixel once and gives the sums of the sweep as long as they
// stay finite (false otherwise), else by the sweep term by term. `reset`
// clears the sums in between.
//
// Why whole pixels may skip the terms of weight 0: such a term adds +-0 to a
// sum as long as the value it multiplies is finite, and a sum that starts at
// +0 and only ever adds is never -0, so it stays unchanged. Every pixel of a
// term of weight 0 also has a term of weight 1, where a non-finite value makes
// the sum non-finite for good.
template <class Whole, class Full, class Reset>
void run_terms(Footprint kind, int Dim_1, const Span &x, const Span &y, Whole &&whole, Full &&full,
               Reset &&reset) {
  if (kind == Footprint::whole_pixels && !settings.general_only) {
    if (whole()) return;
    reset();
  }
  sweep(Dim_1, x, y, full);
}

// Resets the outputs of a variance form as for "no result".
void reset_variance_outputs(float *sum, float *weight, float *varsum, float *varweight) {
  *sum = 0.0f;
  *weight = 0.0f;
  *varweight = 0.0f;
  *varsum = VarDummy;
}

// Applies s and v, the unknown-variance rule and the validity rule, and writes
// the outputs of a variance form.
int finish_variance_sum(const Area &p, long count, long varcount, float sum, float weight,
                        float varsum, float *psum, float *pweight, float *pvarsum,
                        float *pvarweight) {
  sum *= p.s;
  weight *= p.s;
  varsum = varcount != count ? VarDummy : varsum * p.v;
  *psum = sum;
  *pweight = weight;
  *pvarsum = varsum;
  *pvarweight = std::fabs(weight);
  return enough_area(weight, p.A) ? count_result(count) : 0;
}

} // namespace

int Ipolmode(int mode) {
  if (mode == IPOL_NORMAL || mode == IPOL_ANTIALIASED) settings.mode = mode;
  return settings.mode;
}

const char *Ipolmode2str(int mode) {
  switch (mode) {
  case IPOL_NORMAL:
    return "normal";
  case IPOL_ANTIALIASED:
    return "antialiased";
  default:
    return "undefined";
  }
}

int Ipolweight(int method) {
  if (method == IPOL_EQUAL || method == IPOL_WEIGHTED) settings.weight = method;
  return settings.weight;
}

const char *Ipolweight2str(int method) {
  switch (method) {
  case IPOL_EQUAL:
    return "equal";
  case IPOL_WEIGHTED:
    return "weighted";
  default:
    return "undefined";
  }
}

float Ipolmin(float minimum) {
  // NaN fails the comparison and only queries, like a negative value.
  if (minimum >= 0.0f) settings.min = minimum;
  return settings.min;
}

void ipol_reset() {
  settings = IpolSettings{};
}

void ipol_general_sweep_only(bool on) {
  settings.general_only = on;
}

int Ipol2ldw(float *Data, int Dim_1, int Dim_2, float Dummy, float DDummy, float f_1, float f_2,
             float *sum, float *weight) {
  if (!sum || !weight) return 0;
  *sum = 0.0f;
  *weight = 0.0f;
  if (!Data || Dim_1 <= 0 || Dim_2 <= 0) return 0;
  int i_1 = 0, i_2 = 0;
  float r_1 = 0.0f, r_2 = 0.0f;
  if (!ipol_axis(f_1, Dim_1, i_1, r_1) || !ipol_axis(f_2, Dim_2, i_2, r_2)) return 0;

  const DummyRule rule(Dummy, DDummy);
  int count = 0;
  float s = 0.0f, w = 0.0f;
  bilinear_terms(i_1, i_2, r_1, r_2, [&](int j_1, int j_2, float wt) {
    if (j_1 < 0 || j_1 >= Dim_1 || j_2 < 0 || j_2 >= Dim_2) return;
    const float v = Data[j_1 + static_cast<std::ptrdiff_t>(j_2) * Dim_1];
    if (!rule.valid(v)) return;
    ++count;
    w += wt;
    s += wt * v;
  });
  *sum = s;
  *weight = w;
  if (settings.min > std::fabs(w)) count = 0;
  return count;
}

int Ipol2ld(float *Data, int Dim_1, int Dim_2, float Dummy, float DDummy, float f_1, float f_2,
            float *value) {
  if (!value) return 0;
  float sum = 0.0f, weight = 0.0f;
  const int count = Ipol2ldw(Data, Dim_1, Dim_2, Dummy, DDummy, f_1, f_2, &sum, &weight);
  *value = count ? sum / weight : sum;
  return count;
}

int Ipol2d(float *Data, int Dim_1, int Dim_2, float Dummy, float DDummy, float f_1, float f_2,
           float *value) {
  return Ipol2ld(Data, Dim_1, Dim_2, Dummy, DDummy, f_1, f_2, value);
}

void Ipol2(float *Data, int Dim_1, int Dim_2, float f_1, float f_2, float *value) {
  if (!Data || !value || Dim_1 <= 0 || Dim_2 <= 0) return;
  int i_1 = 0, i_2 = 0;
  float r_1 = 0.0f, r_2 = 0.0f;
  if (!ipol_axis(f_1, Dim_1, i_1, r_1) || !ipol_axis(f_2, Dim_2, i_2, r_2)) return;
  int used = 0;
  float s = 0.0f, w = 0.0f;
  bilinear_terms(i_1, i_2, r_1, r_2, [&](int j_1, int j_2, float wt) {
    if (j_1 < 0 || j_1 >= Dim_1 || j_2 < 0 || j_2 >= Dim_2) return;
    ++used;
    w += wt;
    s += wt * Data[j_1 + static_cast<std::ptrdiff_t>(j_2) * Dim_1];
  });
  if (used) *value = s / w;
}

namespace {

// The area sums in full, for every footprint.

[[gnu::noinline]] int plain_sum(float *Data, int Dim_1, int Dim_2, float Dummy, float DDummy,
                                float f1_1, float f1_2, float f3_1, float f3_2, float Df_1,
                                float Df_2, float *sum, float *weight) {
  *sum = 0.0f;
  *weight = 0.0f;
  Area p;
  const Footprint kind = prepare_area(Data, Dim_1, Dim_2, f1_1, f1_2, f3_1, f3_2, Df_1, Df_2, p);
  if (kind == Footprint::empty) return 0;
  const Span &x = p.x, &y = p.y;
  const DummyRule rule(Dummy, DDummy);
  long count = 0;
  float ssum = 0.0f, wsum = 0.0f;
  run_terms(
      kind, Dim_1, x, y,
      // Whole pixels: w * v is v and every weight 1; a pixel of the last row
      // or column counts once more per term of weight 0.
      [&] {
        long row_count = 0;
        for (int row = y.i1; row < y.i3; ++row) {
          const float *d = Data + static_cast<std::ptrdiff_t>(row) * Dim_1;
          row_count = 0;
          for (int c = x.i1; c < x.i3; ++c) {
            const float v = d[c];
            if (rule.valid(v)) {
              ++row_count;
              wsum += 1.0f;
              ssum += v;
            }
          }
          row_count += rule.valid(d[x.i3 - 1]);
          count += row_count;
        }
        count += row_count; // the last row again
        return std::isfinite(ssum);
      },
      [&](std::ptrdiff_t index, float w) {
        const float v = Data[index];
        if (!rule.valid(v)) return;
        ++count;
        wsum += w;
        ssum += w * v;
      },
      [&] {
        count = 0;
        ssum = wsum = 0.0f;
      });
  ssum *= p.s;
  wsum *= p.s;
  *sum = ssum;
  *weight = wsum;
  return enough_area(wsum, p.A) ? count_result(count) : 0;
}

[[gnu::noinline]] int equal_sum(float *Data, float *VarDat, int Dim_1, int Dim_2, float Dummy,
                                float DDummy, float f1_1, float f1_2, float f3_1, float f3_2,
                                float *sum, float *weight, float *varsum, float *varweight) {
  reset_variance_outputs(sum, weight, varsum, varweight);
  Area p;
  const Footprint kind =
      prepare_area(Data, Dim_1, Dim_2, f1_1, f1_2, f3_1, f3_2, f3_1 - f1_1, f3_2 - f1_2, p);
  if (kind == Footprint::empty) return 0;
  *varsum = 0.0f;
  const Span &x = p.x, &y = p.y;
  const DummyRule rule(Dummy, DDummy);
  long count = 0, varcount = 0;
  float ssum = 0.0f, wsum = 0.0f, vsum = 0.0f;
  run_terms(
      kind, Dim_1, x, y,
      // Whole pixels, as in plain_sum.
      [&] {
        long row_count = 0, row_varcount = 0;
        for (int row = y.i1; row < y.i3; ++row) {
          const std::ptrdiff_t base = static_cast<std::ptrdiff_t>(row) * Dim_1;
          const float *d = Data + base;
          const float *e = VarDat ? VarDat + base : nullptr;
          row_count = row_varcount = 0;
          for (int c = x.i1; c < x.i3; ++c) {
            const float v = d[c];
            if (!rule.valid(v)) continue;
            ++row_count;
            wsum += 1.0f;
            ssum += v;
            const float var = e ? e[c] : VarDummy;
            if (var >= 0.0f) {
              vsum += var;
              ++row_varcount;
            }
          }
          if (rule.valid(d[x.i3 - 1])) {
            ++row_count;
            if (e && e[x.i3 - 1] >= 0.0f) ++row_varcount;
          }
          count += row_count;
          varcount += row_varcount;
        }
        count += row_count; // the last row again
        varcount += row_varcount;
        return std::isfinite(ssum) && std::isfinite(vsum);
      },
      [&](std::ptrdiff_t index, float w) {
        const float v = Data[index];
        if (!rule.valid(v)) return;
        ++count;
        wsum += w;
        ssum += w * v;
        const float var = VarDat ? VarDat[index] : VarDummy;
        if (var >= 0.0f) {
          vsum += w * var;
          ++varcount;
        }
      },
      [&] {
        count = varcount = 0;
        ssum = wsum = vsum = 0.0f;
      });
  return finish_variance_sum(p, count, varcount, ssum, wsum, vsum, sum, weight, varsum, varweight);
}

[[gnu::noinline]] int weighted_sum(float *Data, float *VarDat, int Dim_1, int Dim_2, float Dummy,
                                   float DDummy, float f1_1, float f1_2, float f3_1, float f3_2,
                                   float *sum, float *weight, float *varsum, float *varweight) {
  reset_variance_outputs(sum, weight, varsum, varweight);
  Area p;
  if (prepare_area(Data, Dim_1, Dim_2, f1_1, f1_2, f3_1, f3_2, f3_1 - f1_1, f3_2 - f1_2, p) ==
      Footprint::empty)
    return 0;
  *varsum = 0.0f;
  const DummyRule rule(Dummy, DDummy);
  // Terms of variance 0, which take precedence once one is seen.
  long count = 0, varcount = 0;
  float ssum = 0.0f, wsum = 0.0f;
  // Terms of positive variance, weighted by 1 / variance.
  long wcount = 0, wvarcount = 0;
  float weightv = 0.0f, sumv = 0.0f, suminvvar = 0.0f, varsumv = 0.0f;
  bool all_positive = true;
  // Every term adds its inverse variance to suminvvar, those of weight 0 too:
  // whole pixels of more than one take the full sweep.
  sweep(Dim_1, p.x, p.y, [&](std::ptrdiff_t index, float w) {
    const float v = Data[index];
    if (!rule.valid(v)) return;
    const float var = VarDat ? VarDat[index] : VarDummy;
    if (var == 0.0f) {
      ++count;
      wsum += w;
      ssum += w * v;
      ++varcount;
      all_positive = false;
    } else if (var > 0.0f && all_positive) {
      const float iv = 1.0f / var;
      const float wd = w * iv;
      ++wcount;
      weightv += wd;
      sumv += wd * v;
      suminvvar += iv;
      varsumv += w;
      ++wvarcount;
    }
  });
  float vsum = 0.0f;
  // Without any weighted term there is no mean inverse variance to divide by:
  // the empty plain sums stand and the count stays 0.
  if (all_positive && wcount > 0) {
    const float mean = suminvvar / static_cast<float>(wcount);
    count = wcount;
    varcount = wvarcount;
    ssum = sumv / mean;
    wsum = weightv / mean;
    vsum = varsumv / mean;
  }
  return finish_variance_sum(p, count, varcount, ssum, wsum, vsum, sum, weight, varsum, varweight);
}

// The pixel k whose borders on one axis are exactly f1 and f3: f1 + 0.5 = k and
// f3 + 0.5 = k + 1 with 0 <= k < dim. axis_span gives i1 = k, w1 = 1,
// i3 = k + 1 and w3 = 0 for it, and the borders are in increasing order.
inline bool one_pixel(float f1, float f3, int dim, std::ptrdiff_t &k) {
  const float b1 = f1 + 0.5f;
  // Below 2^24 an integer and its successor are both floats.
  if (!(b1 >= 0.0f && b1 < 16777216.0f)) return false;
  const int i = static_cast<int>(b1);
  k = i;
  return i < dim && static_cast<float>(i) == b1 && f3 + 0.5f == static_cast<float>(i + 1);
}

// A footprint of exactly one pixel in normal mode, as the variance forms sum
// it: the sweep has the four terms of weight 1, 0, 0 and 0 on that pixel, and
// s = v = 1. Sets the index of the pixel and the area A.
inline bool one_pixel_footprint(const float *Data, int Dim_1, int Dim_2, float f1_1, float f1_2,
                                float f3_1, float f3_2, std::ptrdiff_t &index, Area &p) {
  std::ptrdiff_t k_1 = 0, k_2 = 0;
  if (settings.mode != IPOL_NORMAL || settings.general_only || !Data ||
      !one_pixel(f1_1, f3_1, Dim_1, k_1) || !one_pixel(f1_2, f3_2, Dim_2, k_2))
    return false;
  index = k_1 + k_2 * Dim_1;
  p.A = (f3_1 - f1_1) * (f3_2 - f1_2);
  p.s = 1.0f;
  p.v = 1.0f;
  return true;
}

} // namespace

int Isum2ldw(float *Data, int Dim_1, int Dim_2, float Dummy, float DDummy, float f1_1, float f1_2,
             float f3_1, float f3_2, float *sum, float *weight) {
  if (!sum || !weight) return 0;
  const float Df_1 = f3_1 - f1_1;
  const float Df_2 = f3_2 - f1_2;
  // A unit square is the bilinear interpolation at its centre.
  if (Df_1 == 1.0f && Df_2 == 1.0f)
    return Ipol2ldw(Data, Dim_1, Dim_2, Dummy, DDummy, f1_1 + 0.5f, f1_2 + 0.5f, sum, weight);
  return plain_sum(Data, Dim_1, Dim_2, Dummy, DDummy, f1_1, f1_2, f3_1, f3_2, Df_1, Df_2, sum,
                   weight);
}

namespace {

// Footprints summed side by side by Isum2ldwColumn, one in each of the L
// lanes of a vector (4 on the baseline, 8 with AVX2): lanes add as the
// scalar instructions do.
//
// The 8-lane helpers pass 32-byte vectors, which the baseline passes
// otherwise than AVX. They are local to this file and only ever inlined
// into the AVX2 build, so no call crosses the two conventions; GCC tells
// of them at the end of the file, so its note stays off from here on.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
template <int L> struct LaneTypes;
template <> struct LaneTypes<4> {
  typedef float Lanes __attribute__((vector_size(16)));
  typedef std::int32_t Mask __attribute__((vector_size(16)));
  typedef std::int64_t Counts __attribute__((vector_size(32)));
};
template <> struct LaneTypes<8> {
  typedef float Lanes __attribute__((vector_size(32)));
  typedef std::int32_t Mask __attribute__((vector_size(32)));
  typedef std::int64_t Counts __attribute__((vector_size(64)));
};

template <int L> struct Side {
  using Lanes = typename LaneTypes<L>::Lanes;
  using Mask = typename LaneTypes<L>::Mask;
  using Counts = typename LaneTypes<L>::Counts;
  typedef std::ptrdiff_t Offsets[L];

  // The values of the lanes at `at`, lane l `offset[l]` elements further.
  VESK_ALWAYS_INLINE static Lanes values(const float *at, const Offsets &offset) {
    Lanes v;
    for (int l = 0; l < L; ++l)
      v[l] = at[offset[l]];
    return v;
  }

  // DummyRule::valid in every lane: all bits set where the value is valid.
  VESK_ALWAYS_INLINE static Mask valid(const DummyRule &rule, Lanes v) {
    if (!rule.defined) return Mask{} - 1;
    Lanes d = v - rule.dummy;
    d = reinterpret_cast<Lanes>(reinterpret_cast<Mask>(d) & 0x7fffffff);
    return d > rule.ddummy;
  }

  // x where the mask is set, else +0.
  VESK_ALWAYS_INLINE static Lanes where(Mask m, Lanes x) {
    return reinterpret_cast<Lanes>(reinterpret_cast<Mask>(x) & m);
  }

  // The sums of plain_sum for L footprints of one sweep, footprint l
  // `offset[l]` elements away from the first, the terms of each footprint
  // added in the order in which plain_sum adds them. An invalid value adds
  // +0, which changes no sum: the sums start at +0 and only add, so they
  // are never -0. The chains of additions of the footprints are
  // independent and overlap in the processor. A whole-pixel sum that does
  // not stay finite must be taken again by the sweep (see run_terms).
  VESK_ALWAYS_INLINE static void sums(const float *Data, int Dim_1, const DummyRule &rule,
                                      bool whole, const Area &p, const Offsets &offset,
                                      Counts &count, Lanes &ssum, Lanes &wsum) {
    if (!whole) {
      // The terms in the order of sweep, counted row pass by row pass.
      const auto row_pass = [&](int row, float wy) {
        const float *d = Data + static_cast<std::ptrdiff_t>(row) * Dim_1;
        Mask row_count{};
        const auto term = [&](int c, float w) {
          const Lanes v = values(d + c, offset);
          const Mask ok = valid(rule, v);
          row_count -= ok;
          wsum += where(ok, Lanes{} + w);
          ssum += where(ok, w * v);
        };
        term(p.x.i1, p.x.w1 * wy);
        for (int c = p.x.i1 + 1; c < p.x.i3; ++c)
          term(c, wy);
        term(p.x.i3 - 1, p.x.w3 * wy);
        count += __builtin_convertvector(row_count, Counts);
      };
      row_pass(p.y.i1, p.y.w1);
      for (int row = p.y.i1 + 1; row < p.y.i3; ++row)
        row_pass(row, 1.0f);
      row_pass(p.y.i3 - 1, p.y.w3);
      return;
    }
    // Every pixel once with weight 1, the last column's and the last row's
    // terms of weight 0 only counted, as in plain_sum.
    Mask row_count{};
    for (int row = p.y.i1; row < p.y.i3; ++row) {
      const float *d = Data + static_cast<std::ptrdiff_t>(row) * Dim_1;
      row_count = Mask{};
      for (int c = p.x.i1; c < p.x.i3; ++c) {
        const Lanes v = values(d + c, offset);
        const Mask ok = valid(rule, v);
        row_count -= ok;
        wsum += where(ok, Lanes{} + 1.0f);
        ssum += where(ok, v);
      }
      row_count -= valid(rule, values(d + p.x.i3 - 1, offset));
      count += __builtin_convertvector(row_count, Counts);
    }
    count += __builtin_convertvector(row_count, Counts);
  }
};

// Whether the sweep of footprint q is the sweep of p moved by whole rows:
// the same columns and weights, as many rows with the same weights, and the
// same orientation.
bool same_sweep(const Area &p, const Area &q) {
  const auto same = [](float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
  };
  return p.x.i1 == q.x.i1 && p.x.i3 == q.x.i3 && same(p.x.w1, q.x.w1) && same(p.x.w3, q.x.w3) &&
         p.y.i3 - p.y.i1 == q.y.i3 - q.y.i1 && same(p.y.w1, q.y.w1) && same(p.y.w3, q.y.w3) &&
         same(p.s, q.s);
}

// Isum2ldwColumn with L footprints side by side.
template <int L>
VESK_ALWAYS_INLINE void column_sums(float *Data, int Dim_1, int Dim_2, float Dummy, float DDummy,
                                    float f1_1, float f3_1, float f1_2, float Df_2, int n,
                                    int *count, float *sum, float *weight) {
  const DummyRule rule(Dummy, DDummy);
  const float Df_1 = f3_1 - f1_1;
  float g = f1_2;
  int k = 0;
  // One footprint by Isum2ldw, the corner advanced as the caller does.
  const auto one = [&] {
    count[k] =
        Isum2ldw(Data, Dim_1, Dim_2, Dummy, DDummy, f1_1, g, f3_1, g + Df_2, &sum[k], &weight[k]);
    ++k;
    g += Df_2;
  };
  while (k < n) {
    // L footprints whose sweeps differ by whole rows only, else the first
    // alone.
    Area p[L];
    Footprint kind = Footprint::empty;
    float h = g;
    int m = 0;
    for (; m < L && k + m < n; ++m, h += Df_2) {
      const float f3_2 = h + Df_2, Df_2k = f3_2 - h;
      // A unit square is an interpolation (see Isum2ldw).
      if (Df_1 == 1.0f && Df_2k == 1.0f) break;
      const Footprint kind_m =
          prepare_area(Data, Dim_1, Dim_2, f1_1, h, f3_1, f3_2, Df_1, Df_2k, p[m]);
      if (kind_m == Footprint::empty || (m > 0 && (kind_m != kind || !same_sweep(p[0], p[m]))))
        break;
      kind = kind_m;
    }
    if (m < L) {
      one();
      continue;
    }
    typename Side<L>::Offsets offset;
    for (int l = 0; l < L; ++l)
      offset[l] = static_cast<std::ptrdiff_t>(p[l].y.i1 - p[0].y.i1) * Dim_1;
    const bool whole = kind == Footprint::whole_pixels && !settings.general_only;
    typename Side<L>::Counts counts{};
    typename Side<L>::Lanes ssum{}, wsum{};
    Side<L>::sums(Data, Dim_1, rule, whole, p[0], offset, counts, ssum, wsum);
    for (int l = 0; l < L; ++l) {
      if (whole && !std::isfinite(ssum[l])) {
        one();
        continue;
      }
      sum[k] = ssum[l] * p[l].s;
      weight[k] = wsum[l] * p[l].s;
      count[k] = enough_area(weight[k], p[l].A) ? count_result(counts[l]) : 0;
      ++k;
      g += Df_2;
    }
  }
}

#define VESK_COLUMN_PARAMETERS                                                                     \
  (float *Data, int Dim_1, int Dim_2, float Dummy, float DDummy, float f1_1, float f3_1,           \
   float f1_2, float Df_2, int n, int *count, float *sum, float *weight)
#define VESK_COLUMN_ARGUMENTS                                                                      \
  (Data, Dim_1, Dim_2, Dummy, DDummy, f1_1, f3_1, f1_2, Df_2, n, count, sum, weight)

void column_sums_baseline VESK_COLUMN_PARAMETERS {
  column_sums<4> VESK_COLUMN_ARGUMENTS;
}

VESK_TARGET_AVX2 void column_sums_avx2 VESK_COLUMN_PARAMETERS {
  column_sums<8> VESK_COLUMN_ARGUMENTS;
}

} // namespace

void Isum2ldwColumn VESK_COLUMN_PARAMETERS {
  if (n <= 0 || !count || !sum || !weight) return;
  if (vector_path::avx2())
    column_sums_avx2 VESK_COLUMN_ARGUMENTS;
  else
    column_sums_baseline VESK_COLUMN_ARGUMENTS;
}

namespace {

// The bilinear terms shared by a row of unit squares whose centres lie the
// same fraction past whole pixels on axis 1 and at one place on axis 2: the
// column offset, the data row and the weight of each term, in the order of
// bilinear_terms. Terms on rows outside the image are left out, as they never
// add anything.
struct RowTerms {
  int n = 0;
  int dc[4] = {};
  const float *row[4] = {};
  float w[4] = {};
};

// Ipol2ldw for the unit squares centred i0 + k + r_1 on axis 1, k0 <= k < k1,
// whose terms are t (N of them), at the edges of the image.
template <int N>
void unit_row_span(const RowTerms &t, int Dim_1, const DummyRule &rule, int i0, int k0, int k1,
                   int *count, float *sum, float *weight) {
  const float min = settings.min;
  for (int k = k0; k < k1; ++k) {
    const int i_1 = i0 + k;
    int c = 0;
    float s = 0.0f, w = 0.0f;
    for (int j = 0; j < N; ++j) {
      const int col = i_1 + t.dc[j];
      if (col < 0 || col >= Dim_1) continue;
      const float v = t.row[j][col];
      if (!rule.valid(v)) continue;
      ++c;
      w += t.w[j];
      s += t.w[j] * v;
    }
    sum[k] = s;
    weight[k] = w;
    count[k] = min > std::fabs(w) ? 0 : c;
  }
}

// unit_row_span inside the image, where every column of every term is
// there, without branches, so that the loop runs on vectors. A term that is
// not taken adds +0 to its sums, which changes no bit: a sum that starts at
// +0 and only ever adds is never -0.
template <int N>
VESK_ALWAYS_INLINE void unit_row_inside_body(const RowTerms &t, const DummyRule &rule, int i0,
                                             int k0, int k1, int *count, float *sum,
                                             float *weight) {
  const float min = settings.min;
  const float *p[N];
  int first[N];
  float wt[N];
  for (int j = 0; j < N; ++j) {
    p[j] = t.row[j];
    first[j] = i0 + t.dc[j];
    wt[j] = t.w[j];
  }
  const float dummy = rule.dummy, ddummy = rule.ddummy;
  const bool undefined = !rule.defined;
  for (int k = k0; k < k1; ++k) {
    int c = 0;
    float s = 0.0f, w = 0.0f;
    for (int j = 0; j < N; ++j) {
      const float v = p[j][first[j] + k];
      const int ok = undefined | (std::fabs(v - dummy) > ddummy);
      const float term = wt[j] * v;
      c += ok;
      w += ok ? wt[j] : 0.0f;
      s += ok ? term : 0.0f;
    }
    sum[k] = s;
    weight[k] = w;
    count[k] = min > std::fabs(w) ? 0 : c;
  }
}

template <int N>
void unit_row_inside_baseline(const RowTerms &t, const DummyRule &rule, int i0, int k0, int k1,
                              int *count, float *sum, float *weight) {
  unit_row_inside_body<N>(t, rule, i0, k0, k1, count, sum, weight);
}

template <int N>
VESK_TARGET_AVX2 void unit_row_inside_avx2(const RowTerms &t, const DummyRule &rule, int i0, int k0,
                                           int k1, int *count, float *sum, float *weight) {
  unit_row_inside_body<N>(t, rule, i0, k0, k1, count, sum, weight);
}

template <int N>
void unit_row_inside(const RowTerms &t, const DummyRule &rule, int i0, int k0, int k1, int *count,
                     float *sum, float *weight) {
  if (vector_path::avx2())
    unit_row_inside_avx2<N>(t, rule, i0, k0, k1, count, sum, weight);
  else
    unit_row_inside_baseline<N>(t, rule, i0, k0, k1, count, sum, weight);
}

// The footprints k0 <= k < k1 of a row of n whose columns i0 + k to
// i0 + k + last all lie in the image; the bounds come in long, as i0 may be
// far out.
struct Inside {
  int k0, k1;
};
Inside inside_columns(int i0, int last, int Dim_1, int n) {
  const long lo = std::clamp(-static_cast<long>(i0), 0L, static_cast<long>(n));
  const long hi = std::clamp(static_cast<long>(Dim_1) - last - i0, lo, static_cast<long>(n));
  return {static_cast<int>(lo), static_cast<int>(hi)};
}

template <int N>
void unit_row(const RowTerms &t, int Dim_1, const DummyRule &rule, int i0, int n, int *count,
              float *sum, float *weight) {
  // Columns i0 + k and i0 + k + 1 (the latter for N > 1 with r_1 > 0).
  int last_dc = 0;
  for (int j = 0; j < N; ++j)
    last_dc = t.dc[j] > last_dc ? t.dc[j] : last_dc;
  const auto [k0, k1] = inside_columns(i0, last_dc, Dim_1, n);
  unit_row_span<N>(t, Dim_1, rule, i0, 0, k0, count, sum, weight);
  unit_row_inside<N>(t, rule, i0, k0, k1, count, sum, weight);
  unit_row_span<N>(t, Dim_1, rule, i0, k1, n, count, sum, weight);
}

// A row of unit squares whose corners g_k = f1_1 + k are all exact, and so
// are their centres g_k + 0.5 and far corners g_k + 1: f1_1 is a multiple of
// 0.5 and the row stays below 2^22 in magnitude.
bool exact_unit_row(const float *Data, int Dim_1, int Dim_2, float f1_1, float Df_1, float Df_2,
                    int n) {
  if (!Data || Dim_1 <= 0 || Dim_2 <= 0 || Df_1 != 1.0f || Df_2 != 1.0f || settings.general_only)
    return false;
  const double f = f1_1;
  return std::fabs(f) + n + 2.0 <= 4194304.0 && 2.0 * f == std::trunc(2.0 * f);
}

} // namespace

void Isum2ldwRow(float *Data, int Dim_1, int Dim_2, float Dummy, float DDummy, float f1_1,
                 float Df_1, float f1_2, float f3_2, int n, int *count, float *sum, float *weight) {
  if (n <= 0 || !count || !sum || !weight) return;
  if (!exact_unit_row(Data, Dim_1, Dim_2, f1_1, Df_1, f3_2 - f1_2, n)) {
    float g = f1_1;
    for (int k = 0; k < n; ++k, g += Df_1)
      count[k] =
          Isum2ldw(Data, Dim_1, Dim_2, Dummy, DDummy, g, f1_2, g + Df_1, f3_2, &sum[k], &weight[k]);
    return;
  }
  // Isum2ldw takes a unit square for the bilinear interpolation at its centre.
  const float c_1 = f1_1 + 0.5f;
  const int i0 = static_cast<int>(std::floor(c_1));
  const float r_1 = c_1 - static_cast<float>(i0);
  int i_2 = 0;
  float r_2 = 0.0f;
  RowTerms t;
  if (ipol_axis(f1_2 + 0.5f, Dim_2, i_2, r_2))
    bilinear_terms(0, i_2, r_1, r_2, [&](int dc, int row, float w) {
      if (row < 0 || row >= Dim_2) return;
      t.dc[t.n] = dc;
      t.row[t.n] = Data + static_cast<std::ptrdiff_t>(row) * Dim_1;
      t.w[t.n] = w;
      ++t.n;
    });
  const DummyRule rule(Dummy, DDummy);
  // 1, 2 or 4 terms, fewer when rows are outside the image.
  switch (t.n) {
  case 0:
    // No row of the image is near: Ipol2ldw finds nothing for any square.
    std::fill_n(count, n, 0);
    std::fill_n(sum, n, 0.0f);
    std::fill_n(weight, n, 0.0f);
    break;
  case 1:
    unit_row<1>(t, Dim_1, rule, i0, n, count, sum, weight);
    break;
  case 2:
    unit_row<2>(t, Dim_1, rule, i0, n, count, sum, weight);
    break;
  case 3:
    unit_row<3>(t, Dim_1, rule, i0, n, count, sum, weight);
    break;
  default:
    unit_row<4>(t, Dim_1, rule, i0, n, count, sum, weight);
    break;
  }
}

namespace {

// Isum2ldwEe over the whole pixels i0 + k (k0 <= k < k1) of one data row d
// and its variance row e, as its one-pixel path sums them, without branches:
// a valid pixel gives 4 terms of weight 1, 0, 0 and 0, a dummy none. Pixels
// whose sums are not finite are left to the caller, which takes the full
// sweep for them.
template <bool variances>
VESK_ALWAYS_INLINE void
whole_pixel_variance_row_body(const float *__restrict d, const float *__restrict e,
                              const DummyRule &rule, int i0, int k0, int k1, int *__restrict count,
                              float *__restrict sum, float *__restrict weight,
                              float *__restrict varsum, float *__restrict varweight) {
  // The area of every footprint is 1.
  const bool enough = !(1.0f < settings.min * 1.0f);
  const float dummy = rule.dummy, ddummy = rule.ddummy;
  const bool undefined = !rule.defined;
  for (int k = k0; k < k1; ++k) {
    const float v = d[i0 + k];
    const int ok = undefined | (std::fabs(v - dummy) > ddummy);
    const float x = variances ? e[i0 + k] : VarDummy;
    const int varok = ok & (x >= 0.0f);
    // The sums of the sweep, then the factors s = v = 1 of finish_variance_sum.
    const float ssum = (0.0f + v) * 1.0f;
    const float vsum = (0.0f + x) * 1.0f;
    const float w = ok ? 1.0f : 0.0f;
    sum[k] = ok ? ssum : 0.0f;
    weight[k] = w;
    // Unknown (VarDummy) when a valid pixel has no variance; otherwise -0 is
    // added, which changes no sum. (Two nested selects would not run on
    // vectors.)
    const float known = varok ? vsum : 0.0f;
    const float unknown = static_cast<float>(ok & !varok) * VarDummy;
    varsum[k] = known + unknown;
    varweight[k] = w;
    count[k] = (ok & enough) ? 4 : 0;
  }
}

template <bool variances>
void whole_pixel_variance_row_baseline(const float *d, const float *e, const DummyRule &rule,
                                       int i0, int k0, int k1, int *count, float *sum,
                                       float *weight, float *varsum, float *varweight) {
  whole_pixel_variance_row_body<variances>(d, e, rule, i0, k0, k1, count, sum, weight, varsum,
                                           varweight);
}

template <bool variances>
VESK_TARGET_AVX2 void whole_pixel_variance_row_avx2(const float *d, const float *e,
                                                    const DummyRule &rule, int i0, int k0, int k1,
                                                    int *count, float *sum, float *weight,
                                                    float *varsum, float *varweight) {
  whole_pixel_variance_row_body<variances>(d, e, rule, i0, k0, k1, count, sum, weight, varsum,
                                           varweight);
}

template <bool variances>
void whole_pixel_variance_row(const float *d, const float *e, const DummyRule &rule, int i0, int k0,
                              int k1, int *count, float *sum, float *weight, float *varsum,
                              float *varweight) {
  if (vector_path::avx2())
    whole_pixel_variance_row_avx2<variances>(d, e, rule, i0, k0, k1, count, sum, weight, varsum,
                                             varweight);
  else
    whole_pixel_variance_row_baseline<variances>(d, e, rule, i0, k0, k1, count, sum, weight, varsum,
                                                 varweight);
}

} // namespace

void Isum2ldwERow(float *Data, float *VarDat, int Dim_1, int Dim_2, float Dummy, float DDummy,
                  float f1_1, float Df_1, float f1_2, float f3_2, int n, int *count, float *sum,
                  float *weight, float *varsum, float *varweight) {
  if (n <= 0 || !count || !sum || !weight || !varsum || !varweight) return;
  // Footprint k spans g to g + Df_1 on axis 1.
  auto single = [&](int k, float g) {
    count[k] = Isum2ldwE(Data, VarDat, Dim_1, Dim_2, Dummy, DDummy, g, f1_2, g + Df_1, f3_2,
                         &sum[k], &weight[k], &varsum[k], &varweight[k]);
  };
  // Whole pixels in normal mode with equal weighting take the one-pixel path
  // of Isum2ldwEe; any other row goes pixel by pixel, g adding up Df_1.
  const float c_1 = f1_1 + 0.5f;
  std::ptrdiff_t row = 0;
  if (settings.mode != IPOL_NORMAL || settings.weight != IPOL_EQUAL ||
      !exact_unit_row(Data, Dim_1, Dim_2, f1_1, Df_1, f3_2 - f1_2, n) || c_1 != std::floor(c_1) ||
      !one_pixel(f1_2, f3_2, Dim_2, row)) {
    float g = f1_1;
    for (int k = 0; k < n; ++k, g += Df_1)
      single(k, g);
    return;
  }
  // Here every g_k = f1_1 + k is exact, and footprint k is pixel i0 + k.
  const int i0 = static_cast<int>(c_1);
  const auto [k0, k1] = inside_columns(i0, 0, Dim_1, n);
  for (int k = 0; k < k0; ++k)
    single(k, f1_1 + static_cast<float>(k));
  const float *d = Data + row * Dim_1;
  const DummyRule rule(Dummy, DDummy);
  if (VarDat)
    whole_pixel_variance_row<true>(d, VarDat + row * Dim_1, rule, i0, k0, k1, count, sum, weight,
                                   varsum, varweight);
  else
    whole_pixel_variance_row<false>(d, nullptr, rule, i0, k0, k1, count, sum, weight, varsum,
                                    varweight);
  // Sums that are not finite take the full sweep, as in Isum2ldwEe.
  for (int k = k0; k < k1; ++k)
    if (!std::isfinite(sum[k]) || !std::isfinite(varsum[k]))
      single(k, f1_1 + static_cast<float>(k));
  for (int k = k1; k < n; ++k)
    single(k, f1_1 + static_cast<float>(k));
}

int Isum2ldwE(float *Data, float *VarDat, int Dim_1, int Dim_2, float Dummy, float DDummy,
              float f1_1, float f1_2, float f3_1, float f3_2, float *sum, float *weight,
              float *varsum, float *varweight) {
  switch (settings.weight) {
  case IPOL_EQUAL:
    return Isum2ldwEe(Data, VarDat, Dim_1, Dim_2, Dummy, DDummy, f1_1, f1_2, f3_1, f3_2, sum,
                      weight, varsum, varweight);
  case IPOL_WEIGHTED:
    return Isum2ldwEw(Data, VarDat, Dim_1, Dim_2, Dummy, DDummy, f1_1, f1_2, f3_1, f3_2, sum,
                      weight, varsum, varweight);
  default:
    return 0;
  }
}

int Isum2ldwEe(float *Data, float *VarDat, int Dim_1, int Dim_2, float Dummy, float DDummy,
               float f1_1, float f1_2, float f3_1, float f3_2, float *sum, float *weight,
               float *varsum, float *varweight) {
  if (!sum || !weight || !varsum || !varweight) return 0;
  std::ptrdiff_t index = 0;
  Area p;
  if (one_pixel_footprint(Data, Dim_1, Dim_2, f1_1, f1_2, f3_1, f3_2, index, p)) {
    const float v = Data[index];
    long count = 0, varcount = 0;
    float ssum = 0.0f, wsum = 0.0f, vsum = 0.0f;
    if (DummyRule(Dummy, DDummy).valid(v)) {
      count = 4;
      wsum += 1.0f;
      ssum += v;
      const float var = VarDat ? VarDat[index] : VarDummy;
      if (var >= 0.0f) {
        vsum += var;
        varcount = 4;
      }
    }
    if (std::isfinite(ssum) && std::isfinite(vsum))
      return finish_variance_sum(p, count, varcount, ssum, wsum, vsum, sum, weight, varsum,
                                 varweight);
  }
  return equal_sum(Data, VarDat, Dim_1, Dim_2, Dummy, DDummy, f1_1, f1_2, f3_1, f3_2, sum, weight,
                   varsum, varweight);
}

int Isum2ldwEw(float *Data, float *VarDat, int Dim_1, int Dim_2, float Dummy, float DDummy,
               float f1_1, float f1_2, float f3_1, float f3_2, float *sum, float *weight,
               float *varsum, float *varweight) {
  if (!sum || !weight || !varsum || !varweight) return 0;
  std::ptrdiff_t index = 0;
  Area p;
  if (one_pixel_footprint(Data, Dim_1, Dim_2, f1_1, f1_2, f3_1, f3_2, index, p)) {
    const float v = Data[index];
    const float var = VarDat ? VarDat[index] : VarDummy;
    long count = 0, varcount = 0;
    float ssum = 0.0f, wsum = 0.0f, vsum = 0.0f;
    bool finite = true;
    if (DummyRule(Dummy, DDummy).valid(v)) {
      if (var == 0.0f) {
        count = varcount = 4;
        wsum += 1.0f;
        ssum += v;
        finite = std::isfinite(ssum);
      } else if (var > 0.0f) {
        // Every term adds the inverse variance, and 4 terms make the mean.
        const float iv = 1.0f / var;
        const float weightv = 0.0f + iv;
        const float sumv = 0.0f + iv * v;
        const float suminvvar = 0.0f + iv + iv + iv + iv;
        const float mean = suminvvar / 4.0f;
        count = varcount = 4;
        ssum = sumv / mean;
        wsum = weightv / mean;
        vsum = (0.0f + 1.0f) / mean;
        finite = std::isfinite(sumv) && std::isfinite(weightv);
      }
    }
    if (finite)
      return finish_variance_sum(p, count, varcount, ssum, wsum, vsum, sum, weight, varsum,
                                 varweight);
  }
  return weighted_sum(Data, VarDat, Dim_1, Dim_2, Dummy, DDummy, f1_1, f1_2, f3_1, f3_2, sum,
                      weight, varsum, varweight);
}

void IpolRebin2(float *Data, int Dim_1, int Dim_2, float *DataOut, int *pOutDim_1, int *pOutDim_2,
                float Dummy, float DDummy, int Bin_1, int Bin_2, int Average) {
  if (pOutDim_1) *pOutDim_1 = Dim_1;
  if (pOutDim_2) *pOutDim_2 = Dim_2;
  if (Bin_1 < 1) Bin_1 = 1;
  if (Bin_2 < 1) Bin_2 = 1;
  if (!(Bin_1 > 1 || Bin_2 > 1 || DataOut != Data) || !DataOut) return;
  if (!Data || Dim_1 <= 0 || Dim_2 <= 0) return;

  const DummyRule rule(Dummy, DDummy);
  const int out_1 = Dim_1 / Bin_1;
  const int out_2 = Dim_2 / Bin_2;
  float *out = DataOut;
  // Output pixel k is written after its block is read and no later block
  // starts before element k, so rebinning in place is safe.
  for (int b_2 = 0; b_2 < out_2; ++b_2) {
    const std::ptrdiff_t row0 = static_cast<std::ptrdiff_t>(b_2) * Bin_2;
    for (int b_1 = 0; b_1 < out_1; ++b_1) {
      const std::ptrdiff_t col0 = static_cast<std::ptrdiff_t>(b_1) * Bin_1;
      float sum = 0.0f;
      long n = 0;
      for (std::ptrdiff_t j_2 = row0; j_2 < row0 + Bin_2; ++j_2) {
        const float *row = Data + j_2 * Dim_1;
        for (std::ptrdiff_t j_1 = col0; j_1 < col0 + Bin_1; ++j_1) {
          const float v = row[j_1];
          if (rule.valid(v)) {
            sum += v;
            ++n;
          }
        }
      }
      *out++ = n == 0 ? Dummy : (Average ? sum / static_cast<float>(n) : sum);
    }
  }
  if (pOutDim_1) *pOutDim_1 = out_1;
  if (pOutDim_2) *pOutDim_2 = out_2;
}
