// Detector rotations: the rotation matrix of the three detector rotation
// angles and the angles of a rotation matrix.
//
// Matrices are double[3][3], indexed [row][column]. The matrix of the angles
// (rot1, rot2, rot3) is R = R1(rot1) R2(rot2) R3(rot3), each factor turning the
// coordinate frame about axis 1, 2 and 3 in turn:
//
//   row 0:  c2 c3               c2 s3               -s2
//   row 1:  s1 s2 c3 - c1 s3    s1 s2 s3 + c1 c3     s1 c2
//   row 2:  c1 s2 c3 + s1 s3    c1 s2 s3 - s1 c3     c1 c2
//
// Routines return 0 on success and -1 for a missing argument, printing
// "ERROR: <routine>: NULL pointer" on standard error. They never throw.
#pragma once

// Tolerance of the rotation tests and of the angle extraction.
inline constexpr double rot3d_eps = 1e-10;

// R = the rotation matrix of `rot` (radians).
int rot3d_matrix(const double rot[3], double R[3][3]);

// R = the inverse (transpose) of the rotation matrix of `rot`.
int rot3d_inverse_matrix(const double rot[3], double R[3][3]);

// The angles of R, each in (-pi, pi]; at gimbal lock (|r02| = 1) rot3 is 0
// and rot1 carries the combined angle. R is first divided by the cube root of
// its determinant, so a uniformly scaled rotation gives the angles of the
// rotation. Returns -1, with the angles (0, 0, 0) and a message on standard
// error, when det(R) is not positive (or not finite) or when R is not a
// rotation after scaling. R itself is never changed.
int rot3d_angles(double rot[3], const double R[3][3]);

// The determinant of R (-1 for a missing matrix).
double rot3d_determinante(const double R[3][3]);

// 1 when R is not a rotation (|det - 1| or the squared length of a row
// differing from 1 by more than rot3d_eps, or a value that is not finite),
// 0 when it is, -1 for a missing matrix.
int rot3d_isnotrot(const double R[3][3]);

// Multiplies every element of R by `scale`.
int rot3d_mat_scale(double R[3][3], double scale);

// Transposes R in place.
int rot3d_mat_transpose(double R[3][3]);

const char *rot3d_version();
