// Detector tilts: rotation matrix from the three tilt angles and back.
#include "geometry/tilt3d.h"

#include "matrix3.h"
#include "text/diag.h"

#include <cmath>
#include <cstdio>
#include <numbers>

namespace {

constexpr const char *tilt3d_version_text = "tilt3d : Marvane V1.12 2015-12-08";

using std::numbers::pi;

using matrix3::determinant;
using matrix3::null_pointer;

bool is_rotation(const double R[3][3]) {
  return matrix3::is_rotation(R, tilt3d_eps);
}
double wrap_angle(double a) {
  return matrix3::wrap_angle(a, tilt3d_eps);
}

// tilt2 from the scaled matrix M for the tilt-axis angle A.
double tilt_angle(const double M[3][3], double A) {
  const double sA = std::sin(A);
  const double B = std::fabs(sA) > tilt3d_eps ? std::atan2(-M[0][2] / sA, M[2][2])
                                              : std::atan2(M[1][2] / std::cos(A), M[2][2]);
  return wrap_angle(B);
}

} // namespace

// Builds the matrix with A = tilt[0] + pi/2 as the tilt-axis angle and G = tilt[2] + A; for
// example, all tilts 0 give A = G = pi/2, B = 0 and the identity matrix.
int tilt3d_matrix(const double tilt[3], double R[3][3]) {
  if (!tilt || !R) return null_pointer("tilt3d_matrix");
  const double A = tilt[0] + pi / 2.0;
  const double B = tilt[1];
  const double G = tilt[2] + A;
  const double cA = std::cos(A), sA = std::sin(A);
  const double cB = std::cos(B), sB = std::sin(B);
  const double cG = std::cos(G), sG = std::sin(G);
  R[0][0] = cA * cG + sG * sA * cB;
  R[0][1] = sG * cA - cG * cB * sA;
  R[0][2] = -sA * sB;
  R[1][0] = cG * sA - sG * cA * cB;
  R[1][1] = cG * cA * cB + sG * sA;
  R[1][2] = cA * sB;
  R[2][0] = sG * sB;
  R[2][1] = -cG * sB;
  R[2][2] = cB;
  return 0;
}

// A rotation's transpose is its inverse, so the forward matrix is built and transposed in place.
int tilt3d_inverse_matrix(const double tilt[3], double R[3][3]) {
  if (!tilt || !R) return null_pointer("tilt3d_inverse_matrix");
  tilt3d_matrix(tilt, R);
  return tilt3d_mat_transpose(R);
}

int tilt3d_angles(double tilt[3], const double R[3][3]) {
  if (!tilt || !R) return null_pointer("tilt3d_angles");
  // The outputs are set before any check, so they are overwritten even when the routine fails.
  tilt[0] = -pi / 2.0;
  tilt[1] = tilt[2] = 0.0;

  const double det = determinant(R);
  // Written as a negation so that a NaN determinant is also rejected.
  if (!(det >= tilt3d_eps)) {
    diag_printf(DiagSeverity::Error, "ERROR: tilt3d_angles: Det(R) = %lg is not positive\n", det);
    return -1;
  }
  // Work on R scaled to unit determinant; the caller's matrix stays as it is.
  double M[3][3];
  const double scale = std::cbrt(det);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      M[i][j] = R[i][j] / scale;
  if (!is_rotation(M)) {
    diag_printf(DiagSeverity::Error, "ERROR: tilt3d_angles: R is not a rotation matrix\n");
    return -1;
  }

  // Direction of the tilt axis.
  double A;
  // Here sin B is not near zero, and R[0][2] = -sA·sB with R[1][2] = cA·sB gives A directly.
  if (1.0 - std::fabs(M[2][2]) > tilt3d_eps) {
    A = std::atan2(-M[0][2], M[1][2]);
  } else if (M[2][2] > 0.0) {
    A = 0.0;
  } else {
    // For B near pi only A + G is fixed; A takes half of it so that G comes out as 0 modulo 2pi.
    const double a = std::atan2(M[1][0], M[0][0]);
    A = M[1][0] >= 0.0 ? a / 2.0 : (2.0 * pi + a) / 2.0;
  }
  A = wrap_angle(A);

  // Tilt angle, made non-negative by turning the tilt axis by pi.
  double B = tilt_angle(M, A);
  // Adding pi to A flips the signs of sin A and cos A, which flips the sign of the derived tilt.
  if (B <= -tilt3d_eps) {
    A = wrap_angle(A + pi);
    B = tilt_angle(M, A);
  }
  if (B < 0.0 && B > -tilt3d_eps) B = 0.0;

  // Rotation in the detector plane.
  const double sB = std::sin(B);
  double G;
  if (std::fabs(sB) > tilt3d_eps) {
    // R[2][0] = sG·sB and R[2][1] = -cG·sB give the combined angle; subtracting A leaves tilt[2].
    G = std::atan2(M[2][0] / sB, -M[2][1] / sB) - A;
  } else if (M[2][2] > 0.0) {
    // With B near 0, M[0][1] and M[1][1] are sin and cos of tilt[2].
    G = std::atan2(M[0][1], M[1][1]);
  } else {
    G = std::atan2(M[1][0], M[0][0]) - 2.0 * A;
  }

  // Removes the pi/2 offset added in tilt3d_matrix.
  tilt[0] = wrap_angle(A - pi / 2.0);
  tilt[1] = B;
  tilt[2] = wrap_angle(G);
  return 0;
}

double tilt3d_determinante(const double R[3][3]) {
  if (!R) return null_pointer("tilt3d_determinante");
  return determinant(R);
}

int tilt3d_isnottilt(const double R[3][3]) {
  if (!R) return null_pointer("tilt3d_isnottilt");
  // There is no determinant scaling here, so a scaled rotation counts as not a tilt.
  return is_rotation(R) ? 0 : 1;
}

int tilt3d_mat_scale(double R[3][3], double scale) {
  if (!R) return null_pointer("tilt3d_mat_scale");
  matrix3::scale(R, scale);
  return 0;
}

int tilt3d_mat_transpose(double R[3][3]) {
  if (!R) return null_pointer("tilt3d_mat_transpose");
  matrix3::transpose(R);
  return 0;
}

const char *tilt3d_version() {
  return tilt3d_version_text;
}
