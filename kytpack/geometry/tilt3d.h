// Detector tilts: the rotation matrix of the three detector tilt angles and the
// tilt angles of a rotation matrix.
//
// Matrices are double[3][3], indexed [row][column]. With A = tilt1 + pi/2,
// B = tilt2 and G = tilt3 + A the matrix is R3(-A) R1(B) R3(G):
//
//   row 0:  cos A cos G + sin G sin A cos B   sin G cos A - cos G cos B sin A   -sin A sin B
//   row 1:  cos G sin A - sin G cos A cos B   cos G cos A cos B + sin G sin A    cos A sin B
//   row 2:  sin G sin B                       -cos G sin B                       cos B
//
// So tilt2 is the angle between the detector normal and the beam (r22 =
// cos tilt2), tilt1 the direction of the tilt axis and tilt3 the rotation of
// the detector in its own plane.
//
// Routines return 0 on success and -1 for a missing argument, printing
// "ERROR: <routine>: NULL pointer" on standard error. They never throw.
#pragma once

// Tolerance of the rotation tests and of the angle extraction.
inline constexpr double tilt3d_eps = 1e-8;

// R = the rotation matrix of the tilts `tilt` (radians).
int tilt3d_matrix(const double tilt[3], double R[3][3]);

// R = the inverse (transpose) of the rotation matrix of `tilt`.
int tilt3d_inverse_matrix(const double tilt[3], double R[3][3]);

// The tilt angles of R, each in (-pi, pi]; tilt2 is never negative. Without
// tilt (tilt2 = 0) the result is (-pi/2, 0, in-plane rotation). R is first
// divided by the cube root of its determinant. Returns -1, with the angles
// (-pi/2, 0, 0) and a message on standard error, when det(R) is not positive
// (or not finite) or when R is not a rotation after scaling. R itself is
// never changed.
int tilt3d_angles(double tilt[3], const double R[3][3]);

// The determinant of R (-1 for a missing matrix).
double tilt3d_determinante(const double R[3][3]);

// 1 when R is not a rotation (|det - 1| or the squared length of a row
// differing from 1 by more than tilt3d_eps, or a value that is not finite),
// 0 when it is, -1 for a missing matrix.
int tilt3d_isnottilt(const double R[3][3]);

// Multiplies every element of R by `scale`.
int tilt3d_mat_scale(double R[3][3], double scale);

// Transposes R in place.
int tilt3d_mat_transpose(double R[3][3]);

const char *tilt3d_version();
