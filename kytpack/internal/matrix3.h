// 3 x 3 matrix helpers shared by the rotation and tilt modules. Internal to
// the library.
#pragma once

#include "text/diag.h"

#include <cmath>
#include <cstdio>
#include <numbers>

namespace matrix3 {

// Reports a missing argument of `routine` and gives the routine's failure.
inline int null_pointer(const char *routine) {
  diag_printf(DiagSeverity::Error, "ERROR: %s: NULL pointer\n", routine);
  return -1;
}

inline double determinant(const double R[3][3]) {
  return R[0][0] * (R[1][1] * R[2][2] - R[1][2] * R[2][1]) -
         R[1][0] * (R[0][1] * R[2][2] - R[0][2] * R[2][1]) +
         R[2][0] * (R[0][1] * R[1][2] - R[0][2] * R[1][1]);
}

// True when R is a rotation within eps; false for any value that is not
// finite (the negated comparisons let NaN fail).
inline bool is_rotation(const double R[3][3], double eps) {
  if (!(std::fabs(determinant(R) - 1.0) <= eps)) return false;
  for (int i = 0; i < 3; ++i) {
    const double length2 = R[i][0] * R[i][0] + R[i][1] * R[i][1] + R[i][2] * R[i][2];
    if (!(std::fabs(length2 - 1.0) <= eps)) return false;
  }
  return true;
}

inline void scale(double R[3][3], double factor) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      R[i][j] *= factor;
}

inline void transpose(double R[3][3]) {
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j) {
      const double t = R[i][j];
      R[i][j] = R[j][i];
      R[j][i] = t;
    }
}

// Brings an angle into (-pi, pi]; a value within eps of -pi becomes pi.
inline double wrap_angle(double a, double eps) {
  using std::numbers::pi;
  if (std::fabs(a + pi) <= eps) return pi;
  if (a > pi) return a - 2.0 * pi;
  if (a <= -pi) return a + 2.0 * pi;
  return a;
}

} // namespace matrix3
