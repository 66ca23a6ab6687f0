// Conversions between the point of normal incidence (PONI) with the
// sample-PONI distance and the beam centre with the sample-beam-centre distance
// of a detector turned by the rotation matrix R (double[3][3], [row][column]).
//
// Centres are pixel coordinates, pixel sizes and distances metres. A detector
// point x lies at R^T (pix1 (x1 - cen1), pix2 (x2 - cen2), -dis) from the
// sample; the beam centre is the point on the beam axis, at distance bdis.
//
// Every routine returns 0 and writes its result, 1 (nothing written) when a
// divisor is below r2t_eps in magnitude or the result would not be finite, and
// -1 for a missing pointer with "ERROR: <routine>: NULL pointer" on standard
// error.
#pragma once

// Smallest magnitude of a divisor.
inline constexpr double r2t_eps = 1e-12;

// Beam centre along axis 1 and 2 from the PONI.
int r2t_bcen1(double *bcen1, double pix1, double cen1, double dis, const double R[3][3]);
int r2t_bcen2(double *bcen2, double pix2, double cen2, double dis, const double R[3][3]);
// Sample-beam-centre distance from the sample-PONI distance.
int r2t_bdis(double *bdis, double dis, const double R[3][3]);

// PONI along axis 1 and 2 from the beam centre.
int r2t_cen1(double *cen1, double pix1, double bcen1, double bdis, const double R[3][3]);
int r2t_cen2(double *cen2, double pix2, double bcen2, double bdis, const double R[3][3]);
// Sample-PONI distance from the sample-beam-centre distance.
int r2t_dis(double *dis, double bdis, const double R[3][3]);

const char *r2t_version();
