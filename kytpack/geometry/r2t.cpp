// PONI and beam centre of a rotated detector, each computed from the other.
#include "geometry/r2t.h"
#include "text/diag.h"

#include <cmath>
#include <cstdio>

namespace {

constexpr const char *r2t_version_text = "r2t : V1.02 Marvane 2014-07-06";

// Reports a missing argument of `routine` and gives the routine's failure.
int null_pointer(const char *routine) {
  diag_printf(DiagSeverity::Error, "ERROR: %s: NULL pointer\n", routine);
  return -1;
}

// True when |v| is a usable divisor; false for NaN as well.
bool usable_divisor(double v) {
  return std::fabs(v) >= r2t_eps;
}

// Stores a finite result; 1 (nothing stored) otherwise.
int store(double *out, double value) {
  if (!std::isfinite(value)) return 1;
  *out = value;
  return 0;
}

// D = r10 r01 - r00 r11, the divisor of the PONI to beam-centre conversions.
double beam_divisor(const double R[3][3]) {
  return R[1][0] * R[0][1] - R[0][0] * R[1][1];
}

double determinant(const double R[3][3]) {
  return R[0][0] * (R[1][1] * R[2][2] - R[1][2] * R[2][1]) -
         R[1][0] * (R[0][1] * R[2][2] - R[0][2] * R[2][1]) +
         R[2][0] * (R[0][1] * R[1][2] - R[0][2] * R[1][1]);
}

} // namespace

int r2t_bcen1(double *bcen1, double pix1, double cen1, double dis, const double R[3][3]) {
  if (!bcen1 || !R) return null_pointer("r2t_bcen1");
  const double D = beam_divisor(R);
  if (!usable_divisor(D) || !usable_divisor(pix1)) return 1;
  return store(bcen1, cen1 + dis * (R[1][0] * R[2][1] - R[1][1] * R[2][0]) / (pix1 * D));
}

int r2t_bcen2(double *bcen2, double pix2, double cen2, double dis, const double R[3][3]) {
  if (!bcen2 || !R) return null_pointer("r2t_bcen2");
  const double D = beam_divisor(R);
  if (!usable_divisor(D) || !usable_divisor(pix2)) return 1;
  return store(bcen2, cen2 + dis * (R[0][1] * R[2][0] - R[0][0] * R[2][1]) / (pix2 * D));
}

int r2t_bdis(double *bdis, double dis, const double R[3][3]) {
  if (!bdis || !R) return null_pointer("r2t_bdis");
  const double D = beam_divisor(R);
  if (!usable_divisor(D)) return 1;
  const double off_axis = (R[1][0] * R[0][2] - R[0][0] * R[1][2]) * R[2][1] +
                          (R[0][1] * R[1][2] - R[1][1] * R[0][2]) * R[2][0];
  return store(bdis, dis * (R[2][2] - off_axis / D));
}

int r2t_cen1(double *cen1, double pix1, double bcen1, double bdis, const double R[3][3]) {
  if (!cen1 || !R) return null_pointer("r2t_cen1");
  const double det = determinant(R);
  if (!usable_divisor(det) || !usable_divisor(pix1)) return 1;
  return store(cen1, bcen1 - bdis * (R[1][1] * R[2][0] - R[2][1] * R[1][0]) / (pix1 * det));
}

int r2t_cen2(double *cen2, double pix2, double bcen2, double bdis, const double R[3][3]) {
  if (!cen2 || !R) return null_pointer("r2t_cen2");
  const double det = determinant(R);
  if (!usable_divisor(det) || !usable_divisor(pix2)) return 1;
  return store(cen2, bcen2 - bdis * (R[2][1] * R[0][0] - R[0][1] * R[2][0]) / (pix2 * det));
}

int r2t_dis(double *dis, double bdis, const double R[3][3]) {
  if (!dis || !R) return null_pointer("r2t_dis");
  const double det = determinant(R);
  if (!usable_divisor(det)) return 1;
  return store(dis, bdis * (R[1][1] * R[0][0] - R[0][1] * R[1][0]) / det);
}

const char *r2t_version() {
  return r2t_version_text;
}
