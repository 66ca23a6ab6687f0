// Detector rotations: rotation matrix from the three rotation angles and back.
#include "geometry/rot3d.h"

#include "matrix3.h"
#include "text/diag.h"

#include <cmath>
#include <cstdio>
#include <numbers>

namespace {

constexpr const char *rot3d_version_text = "rot3d : V1.02 Marvane 2012-06-04";

using std::numbers::pi;

using matrix3::determinant;
using matrix3::null_pointer;

// The tolerance passed to matrix3 is rot3d_eps, the same tolerance the angle extraction below
// uses.
bool is_rotation(const double R[3][3]) {
  return matrix3::is_rotation(R, rot3d_eps);
}
double wrap_angle(double a) {
  return matrix3::wrap_angle(a, rot3d_eps);
}

} // namespace

// All nine entries are written from the sines and cosines of the three angles, so R needs no prior
// initialisation; after the null check the result is always 0.
int rot3d_matrix(const double rot[3], double R[3][3]) {
  if (!rot || !R) return null_pointer("rot3d_matrix");
  const double c1 = std::cos(rot[0]), s1 = std::sin(rot[0]);
  const double c2 = std::cos(rot[1]), s2 = std::sin(rot[1]);
  const double c3 = std::cos(rot[2]), s3 = std::sin(rot[2]);
  R[0][0] = c2 * c3;
  R[0][1] = c2 * s3;
  R[0][2] = -s2;
  R[1][0] = s1 * s2 * c3 - c1 * s3;
  R[1][1] = s1 * s2 * s3 + c1 * c3;
  R[1][2] = s1 * c2;
  R[2][0] = c1 * s2 * c3 + s1 * s3;
  R[2][1] = c1 * s2 * s3 - s1 * c3;
  R[2][2] = c1 * c2;
  return 0;
}

int rot3d_inverse_matrix(const double rot[3], double R[3][3]) {
  if (!rot || !R) return null_pointer("rot3d_inverse_matrix");
  rot3d_matrix(rot, R);
  // The transpose of a rotation is its inverse, so building the forward matrix and transposing it
  // in place gives the inverse matrix.
  return rot3d_mat_transpose(R);
}

int rot3d_angles(double rot[3], const double R[3][3]) {
  if (!rot || !R) return null_pointer("rot3d_angles");
  // Zeroing first means every failure return below leaves the angles (0, 0, 0).
  rot[0] = rot[1] = rot[2] = 0.0;

  const double det = determinant(R);
  // The negated test also rejects a NaN determinant, which compares false with everything.
  if (!(det >= rot3d_eps)) {
    diag_printf(DiagSeverity::Error, "ERROR: rot3d_angles: Det(R) = %lg is not positive\n", det);
    return -1;
  }
  // Work on R scaled to unit determinant; the caller's matrix stays as it is.
  double M[3][3];
  // Dividing by the cube root gives det(M) = det(R) / scale^3 = 1; for R = 2 times a rotation, det
  // = 8, scale = 2 and M is that rotation.
  const double scale = std::cbrt(det);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      M[i][j] = R[i][j] / scale;
  if (!is_rotation(M)) {
    diag_printf(DiagSeverity::Error, "ERROR: rot3d_angles: R is not a rotation matrix\n");
    return -1;
  }

  double rot1;
  // M[0][2] = -s2. Away from |s2| = 1, rot1 = atan2(s1 c2, c1 c2) from the third column.
  if (1.0 - std::fabs(M[0][2]) > rot3d_eps) {
    rot1 = std::atan2(M[1][2], M[2][2]);
  } else if (M[0][2] < 0.0) { // gimbal lock: rot3 taken as 0
    // With s2 = 1 and rot3 set to 0, M[1][0] = s1 and M[2][0] = c1; with s2 = -1 both change sign,
    // hence the negations in the next branch.
    rot1 = std::atan2(M[1][0], M[2][0]);
  } else {
    rot1 = std::atan2(-M[1][0], -M[2][0]);
  }
  const double c1 = std::cos(rot1), s1 = std::sin(rot1);
  // cos2 comes from M[1][2] = s1 c2, or from M[2][2] = c1 c2 when s1 is near 0 and |c1| is
  // therefore near 1.
  const double cos2 = std::fabs(s1) > rot3d_eps ? M[1][2] / s1 : M[2][2] / c1;
  const double rot2 = std::atan2(-M[0][2], cos2);
  const double c2 = std::cos(rot2);
  double rot3;
  if (std::fabs(c2) > rot3d_eps) {
    // The first row is c2 c3, c2 s3, so dividing by c2 keeps the signs of s3 and c3.
    rot3 = std::atan2(M[0][1] / c2, M[0][0] / c2);
  } else {
    // At c2 near 0, s1 M[1][1] + c1 M[2][1] reduces to s2 s3 and s1 M[1][0] + c1 M[2][0] to s2 c3;
    // dividing by -M[0][2] = s2 leaves s3 and c3.
    rot3 = std::atan2(-(s1 * M[1][1] + c1 * M[2][1]) / M[0][2],
                      -(s1 * M[1][0] + c1 * M[2][0]) / M[0][2]);
  }
  // Each angle is brought into (-pi, pi] before it is stored.
  rot[0] = wrap_angle(rot1);
  rot[1] = wrap_angle(rot2);
  rot[2] = wrap_angle(rot3);
  return 0;
}

double rot3d_determinante(const double R[3][3]) {
  if (!R) return null_pointer("rot3d_determinante");
  return determinant(R);
}

int rot3d_isnotrot(const double R[3][3]) {
  if (!R) return null_pointer("rot3d_isnotrot");
  // The sense of the test is inverted, so 1 means not a rotation.
  return is_rotation(R) ? 0 : 1;
}

int rot3d_mat_scale(double R[3][3], double scale) {
  if (!R) return null_pointer("rot3d_mat_scale");
  matrix3::scale(R, scale);
  return 0;
}

int rot3d_mat_transpose(double R[3][3]) {
  if (!R) return null_pointer("rot3d_mat_transpose");
  matrix3::transpose(R);
  return 0;
}

const char *rot3d_version() {
  return rot3d_version_text;
}
