// Projections of an image onto one axis.
//
// Every element of the line is the area sum (or mean) of one strip of the
// image; the strips follow each other by a fixed index step. Elements outside
// imin..imax, and elements whose strip gives no valid area sum, keep the
// initial value (and -1, an unknown variance, in the variance line).
#include "geometry/project.h"

#include "geometry/ipol.h"

#include <algorithm>
#include <cmath>

namespace {

// A divisor smaller than this gives no mean.
constexpr float min_divisor = 1e-30f;

// Tolerance of the unknown-variance marker VarDummy when accumulating.
constexpr float var_ddummy = 0.1f;

void fill(float *a, int dim, float value) {
  if (a) std::fill(a, a + dim, value);
}

// One area sum over the strip from (f1_1, f1_2) to (f3_1, f3_2): the variance
// form when a variance line is wanted, else the plain form. Returns the count.
struct StripSum {
  float sum = 0.0f;
  float weight = 0.0f;
  float varsum = VarDummy;
  float varweight = 0.0f;
};

int strip_sum(bool with_variance, float *data, float *vardat, int dim_1, int dim_2, float dummy,
              float ddummy, float f1_1, float f1_2, float f3_1, float f3_2, StripSum &s) {
  if (with_variance)
    return Isum2ldwE(data, vardat, dim_1, dim_2, dummy, ddummy, f1_1, f1_2, f3_1, f3_2, &s.sum,
                     &s.weight, &s.varsum, &s.varweight);
  return Isum2ldw(data, dim_1, dim_2, dummy, ddummy, f1_1, f1_2, f3_1, f3_2, &s.sum, &s.weight);
}

// Mean of an element by `divisor`, or `invalid` when the divisor vanishes.
float mean_or(float value, float divisor, float invalid) {
  return std::fabs(divisor) > min_divisor ? value / divisor : invalid;
}

// Variance of a mean: variance / divisor^2, or unknown (-1) when the variance
// is unknown or the divisor vanishes.
float var_mean_or_unknown(float variance, float divisor) {
  return variance >= 0.0f && std::fabs(divisor) > min_divisor ? variance / (divisor * divisor)
                                                              : VarDummy;
}

} // namespace

// Element i (imin <= i <= imax) integrates the strip f1_1..f3_1 along axis 1
// and, along axis 2, f1_2 + (i - max(0, imin)) * Df_2 over one step Df_2.
void project_2(float *line, float *varline, int dim, int imin, int imax, float initvalue,
               float factor, float *data, float *vardat, int dim_1, int dim_2, float f1_1,
               float f3_1, float f1_2, float /*f3_2*/, float Df_2, float dummy, float ddummy,
               int ave) {
  if (!line || dim <= 0) return;
  const int i0 = std::max(0, imin);
  const int i1 = std::min(dim - 1, imax);

  fill(line, dim, initvalue);
  fill(varline, dim, VarDummy);

  const bool with_variance = varline != nullptr;
  // The plain sums of the strips come a chunk at a time.
  constexpr int chunk = 64;
  int counts[chunk];
  float sums[chunk], weights[chunk];
  float f = f1_2;
  for (int i = i0; i <= i1; ++i) {
    StripSum s;
    int count = 0;
    if (with_variance) {
      count =
          strip_sum(true, data, vardat, dim_1, dim_2, dummy, ddummy, f1_1, f, f3_1, f + Df_2, s);
    } else {
      const int j = (i - i0) % chunk;
      if (j == 0)
        Isum2ldwColumn(data, dim_1, dim_2, dummy, ddummy, f1_1, f3_1, f, Df_2,
                       std::min(chunk, i1 - i + 1), counts, sums, weights);
      count = counts[j];
      s.sum = sums[j];
      s.weight = weights[j];
    }
    if (count) {
      line[i] = factor * s.sum;
      if (with_variance && s.varsum >= 0.0f) varline[i] = factor * factor * s.varsum;
      if (ave) {
        line[i] = mean_or(line[i], s.weight, initvalue);
        if (with_variance) varline[i] = var_mean_or_unknown(varline[i], s.varweight);
      }
    }
    f = f + Df_2;
  }
}

// Element i integrates the strip f1_2..f3_2 along axis 2 and, along axis 1,
// one step Df_1 from f1_1 + (i - max(0, imin)) * Df_1. Mode 0 stores the
// integrals, mode 1 the means; with weight arrays and another mode the
// integrals and weights accumulate over calls.
void project_1u(float *line, float *varline, float *lineweight, float *varlineweight, int dim,
                int imin, int imax, float initvalue, float factor, float *data, float *vardat,
                int dim_1, int dim_2, float f1_1, float /*f3_1*/, float Df_1, float f1_2,
                float f3_2, float dummy, float ddummy, int mode) {
  if (!line || dim <= 0) return;
  const float initddummy = DDSET(initvalue);
  const int i0 = std::max(0, imin);
  const int i1 = std::min(dim - 1, imax);

  if (mode == 0 || !lineweight) {
    fill(line, dim, initvalue);
    fill(lineweight, dim, 0.0f);
  }
  if (mode == 0 || !varlineweight) {
    fill(varline, dim, VarDummy);
    fill(varlineweight, dim, 0.0f);
  }

  const bool with_variance = varline != nullptr;
  float f = f1_1;
  for (int i = i0; i <= i1; ++i) {
    StripSum s;
    const int count = strip_sum(with_variance, data, vardat, dim_1, dim_2, dummy, ddummy, f, f1_2,
                                f + Df_1, f3_2, s);
    if (count) {
      UPDATE(line[i], factor * s.sum, initvalue, initddummy);
      if (lineweight) lineweight[i] += s.weight;
      if (with_variance && s.varsum >= 0.0f) {
        UPDATE(varline[i], factor * factor * s.varsum, VarDummy, var_ddummy);
        if (varlineweight) varlineweight[i] += s.varweight;
      }
      if (mode == 1) {
        const float divisor = lineweight ? lineweight[i] : s.weight;
        line[i] = mean_or(line[i], divisor, initvalue);
        if (with_variance) {
          const float vardivisor = varlineweight ? varlineweight[i] : s.varweight;
          varline[i] = var_mean_or_unknown(varline[i], vardivisor);
        }
      }
    }
    f = f + Df_1;
  }
}

void project_1(float *line, float *varline, int dim, int imin, int imax, float initvalue,
               float factor, float *data, float *vardat, int dim_1, int dim_2, float f1_1,
               float f3_1, float Df_1, float f1_2, float f3_2, float dummy, float ddummy, int ave) {
  project_1u(line, varline, nullptr, nullptr, dim, imin, imax, initvalue, factor, data, vardat,
             dim_1, dim_2, f1_1, f3_1, Df_1, f1_2, f3_2, dummy, ddummy, ave);
}
