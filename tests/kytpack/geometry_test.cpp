// Tests of the detector matrix modules: rotation angles (rot3d), tilt angles
// (tilt3d) and the PONI / beam-centre conversions (r2t).
#include "geometry/r2t.h"
#include "geometry/rot3d.h"
#include "geometry/tilt3d.h"

#include "capture.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace {

using std::numbers::pi;
using test_support::capture_stderr;

using Angles = std::array<double, 3>;
using Matrix = std::array<std::array<double, 3>, 3>;

// Views a Matrix as the double[3][3] the modules take.
double (*raw(Matrix &m))[3] {
  // The cast treats each inner std::array<double, 3> of m as one double[3] row, so writes through
  // the result land in m's elements in row order.
  return reinterpret_cast<double(*)[3]>(m.data());
}

// Row-by-column product, accumulated into p, which starts zero-initialised. The tests use it both
// to compose the elementary rotations and to check that R times its inverse gives the identity.
Matrix product(const Matrix &a, const Matrix &b) {
  Matrix p{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k)
        p[i][j] += a[i][k] * b[k][j];
  return p;
}

Matrix transposed(const Matrix &m) {
  Matrix t{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      t[i][j] = m[j][i];
  return t;
}

// Elementary frame rotations about axis 1, 2 and 3.
Matrix turn1(double a) {
  // Frame rotations, not vector rotations: the sine sits above the diagonal in the rows of the
  // turned axes. For example, turn3(pi/2) maps (1, 0, 0) to (0, -1, 0).
  const double c = std::cos(a), s = std::sin(a);
  return {{{1, 0, 0}, {0, c, s}, {0, -s, c}}};
}
Matrix turn2(double a) {
  const double c = std::cos(a), s = std::sin(a);
  return {{{c, 0, -s}, {0, 1, 0}, {s, 0, c}}};
}
Matrix turn3(double a) {
  const double c = std::cos(a), s = std::sin(a);
  return {{{c, s, 0}, {-s, c, 0}, {0, 0, 1}}};
}

// Reference rotation and tilt matrices built from the elementary factors.
Matrix reference_rotation(const Angles &r) {
  return product(product(turn1(r[0]), turn2(r[1])), turn3(r[2]));
}
Matrix reference_tilt(const Angles &t) {
  const double A = t[0] + pi / 2.0;
  return product(product(turn3(-A), turn1(t[1])), turn3(t[2] + A));
}

Matrix rotation(const Angles &r) {
  Matrix m{};
  // The return code of rot3d_matrix is not checked here; a failure would show up as a mismatch
  // against the reference matrix.
  rot3d_matrix(r.data(), raw(m));
  return m;
}
Matrix tilt(const Angles &t) {
  Matrix m{};
  tilt3d_matrix(t.data(), raw(m));
  return m;
}

// A tolerance of 0.0 demands exact equality, as used for the inverse-versus-transpose checks.
void expect_matrix_near(const Matrix &actual, const Matrix &expected, double tolerance,
                        const std::string &what) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      EXPECT_NEAR(actual[i][j], expected[i][j], tolerance) << what << " [" << i << "][" << j << "]";
}

void expect_angles_near(const Angles &actual, const Angles &expected, const std::string &what) {
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(actual[i], expected[i], 1e-9) << what << " angle " << i + 1;
}

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// --------------------------------------------------------------- rot3d

TEST(Rot3d, MatrixAndAnglesRoundTrip) {
  struct Row {
    Angles rot;
    Angles expected; // angles read back
  };
  // At rot2 = ±pi/2 the axes of rot1 and rot3 coincide, so only their difference or sum is fixed.
  // The reader puts it in rot1 and sets rot3 to 0: 0.7 - 0.2 = 0.5 and 0.7 + 0.2 = 0.9.
  const double g = pi / 2.0;
  const Row rows[] = {
      {{0, 0, 0}, {0, 0, 0}},
      {{0.1, 0.2, 0.3}, {0.1, 0.2, 0.3}},
      {{-1.0, 0.5, 2.5}, {-1.0, 0.5, 2.5}},
      {{pi, 0.3, -2.0}, {pi, 0.3, -2.0}},
      {{-pi, 0.3, 1.0}, {pi, 0.3, 1.0}},                 // -pi becomes pi
      {{0.4, 2.0, 0.5}, {0.4 - pi, pi - 2.0, 0.5 - pi}}, // |rot2| > pi/2: equivalent triple
      {{0.7, g, 0.2}, {0.5, g, 0.0}},                    // gimbal lock: rot1 carries rot1 - rot3
      {{0.7, -g, 0.2}, {0.9, -g, 0.0}},                  // gimbal lock: rot1 carries rot1 + rot3
      {{2.0 * pi + 0.1, -0.2, -2.0 * pi + 0.3}, {0.1, -0.2, 0.3}}, // angles come back in (-pi, pi]
  };
  for (const Row &row : rows) {
    const std::string what = "rot (" + std::to_string(row.rot[0]) + ", " +
                             std::to_string(row.rot[1]) + ", " + std::to_string(row.rot[2]) + ")";
    // Each row is checked against the reference product, for determinant 1 and for a passing
    // rotation check. The angles are then read back and must lie in (-pi, pi].
    Matrix R = rotation(row.rot);
    expect_matrix_near(R, reference_rotation(row.rot), 1e-15, what);
    EXPECT_NEAR(rot3d_determinante(raw(R)), 1.0, 1e-14) << what;
    EXPECT_EQ(rot3d_isnotrot(raw(R)), 0) << what;

    Angles back{};
    EXPECT_EQ(rot3d_angles(back.data(), raw(R)), 0) << what;
    expect_angles_near(back, row.expected, what);
    for (double a : back) {
      EXPECT_GT(a, -pi) << what;
      EXPECT_LE(a, pi) << what;
    }
    // The read-back angles may differ from the input (rows with |rot2| > pi/2 or gimbal lock), but
    // they must rebuild the same matrix.
    expect_matrix_near(rotation(back), R, 1e-12, what);

    // The inverse matrix is the transpose, and R R^T = 1.
    Matrix inverse{};
    // Exact equality with transposed(R) is required, so the inverse must be the transpose element
    // for element rather than a separately rounded product.
    EXPECT_EQ(rot3d_inverse_matrix(row.rot.data(), raw(inverse)), 0);
    expect_matrix_near(inverse, transposed(R), 0.0, what);
    expect_matrix_near(product(R, inverse), {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 1e-15, what);
  }
}

// --------------------------------------------------------------- tilt3d

TEST(Tilt3d, MatrixAndAnglesRoundTrip) {
  struct Row {
    Angles tilt;
    Angles expected;
  };
  // With tilt2 = pi, the matrix depends only on 2 tilt1 + tilt3. Here 2·0.3 + 0.1 = 0.7 = 2·0.35 +
  // 0, so the reader returns (0.35, pi, 0).
  const Row rows[] = {
      {{0.3, 0.2, 0.1}, {0.3, 0.2, 0.1}},
      {{-2.0, 0.5, 1.0}, {-2.0, 0.5, 1.0}},
      {{1.0, 2.5, -0.4}, {1.0, 2.5, -0.4}},
      {{0.3, 0.0, 0.4}, {-pi / 2.0, 0.0, 0.4}},   // no tilt: only the in-plane rotation
      {{1.0, 0.0, -0.5}, {-pi / 2.0, 0.0, -0.5}}, //
      {{0.3, -0.2, 0.1}, {0.3 - pi, 0.2, 0.1}},   // negative tilt2: tilt axis turned by pi
      {{-1.2, -1.0, 2.0}, {-1.2 + pi, 1.0, 2.0}}, //
      {{0.3, pi, 0.1}, {0.35, pi, 0.0}},          // detector facing backwards
  };
  for (const Row &row : rows) {
    const std::string what = "tilt (" + std::to_string(row.tilt[0]) + ", " +
                             std::to_string(row.tilt[1]) + ", " + std::to_string(row.tilt[2]) + ")";
    Matrix R = tilt(row.tilt);
    expect_matrix_near(R, reference_tilt(row.tilt), 1e-15, what);
    EXPECT_NEAR(R[2][2], std::cos(row.tilt[1]), 1e-15) << what << ": r22 = cos tilt2";
    EXPECT_NEAR(tilt3d_determinante(raw(R)), 1.0, 1e-14) << what;
    EXPECT_EQ(tilt3d_isnottilt(raw(R)), 0) << what;

    Angles back{};
    EXPECT_EQ(tilt3d_angles(back.data(), raw(R)), 0) << what;
    expect_angles_near(back, row.expected, what);
    // A negative tilt2 is read back as its absolute value, with tilt1 turned by pi, so the
    // read-back tilt2 is never negative.
    EXPECT_GE(back[1], 0.0) << what;
    expect_matrix_near(tilt(back), R, 1e-12, what);

    Matrix inverse{};
    EXPECT_EQ(tilt3d_inverse_matrix(row.tilt.data(), raw(inverse)), 0);
    expect_matrix_near(inverse, transposed(R), 0.0, what);
  }
}

// --------------------------------------------- both angle readers on bad matrices

struct AngleReader {
  const char *name;
  int (*angles)(double[3], const double[3][3]);
  int (*isnot)(const double[3][3]);
  // For tilt3d, (-pi/2, 0, 0) makes A = 0, so these angles describe the identity matrix, just as
  // (0, 0, 0) does for rot3d.
  Angles start; // the angles returned on failure
};

const AngleReader readers[] = {
    {"rot3d", rot3d_angles, rot3d_isnotrot, {0, 0, 0}},
    {"tilt3d", tilt3d_angles, tilt3d_isnottilt, {-pi / 2.0, 0, 0}},
};

TEST(AngleReaders, RejectMatricesThatAreNoRotation) {
  struct Row {
    const char *what;
    Matrix m;
    const char *message; // after "ERROR: <name>_angles: "
  };
  // The first three rows fail the determinant test and the message prints the value. The shear
  // rows have positive determinant (1 and 8) but are not orthogonal, so they fail the second
  // check.
  const Row rows[] = {
      {"reflection", {{{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}, "Det(R) = -1 is not positive\n"},
      {"zero", {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}}, "Det(R) = 0 is not positive\n"},
      {"not finite", {{{nan, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, "Det(R) = nan is not positive\n"},
      {"shear", {{{1, 1, 0}, {0, 1, 0}, {0, 0, 1}}}, "R is not a rotation matrix\n"},
      {"scaled shear", {{{2, 2, 0}, {0, 2, 0}, {0, 0, 2}}}, "R is not a rotation matrix\n"},
  };
  for (const AngleReader &reader : readers)
    for (const Row &row : rows) {
      Matrix m = row.m;
      const Matrix before = m;
      Angles out{9, 9, 9};
      int rc = 0;
      std::string err = capture_stderr([&] { rc = reader.angles(out.data(), raw(m)); });
      // NaN may print with a minus sign depending on its sign bit, so "-nan" is reduced to "nan"
      // before the comparison.
      if (const auto at = err.find("-nan"); at != std::string::npos) err.erase(at, 1); // NaN sign
      EXPECT_EQ(rc, -1) << reader.name << " " << row.what;
      EXPECT_EQ(err, std::string("ERROR: ") + reader.name + "_angles: " + row.message)
          << reader.name << " " << row.what;
      // A rejected matrix overwrites the 9s with the reader's start angles instead of leaving the
      // output untouched.
      EXPECT_EQ(out, reader.start) << reader.name << " " << row.what;
      EXPECT_EQ(reader.isnot(raw(m)), 1) << reader.name << " " << row.what;
      // A byte comparison, so the reader may not even rescale or normalise the caller's matrix in
      // place.
      EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0) << "matrix left as it was";
    }
}

// 2R has determinant 2^3 = 8 and fails the strict check, yet the reader accepts it silently and
// returns the angles of R itself.
TEST(AngleReaders, UniformlyScaledRotationGivesItsAngles) {
  const Angles r = {0.3, -0.4, 1.1};
  for (const AngleReader &reader : readers) {
    Matrix R = std::string(reader.name) == "rot3d" ? rotation(r) : tilt(r);
    Angles expected{};
    reader.angles(expected.data(), raw(R));
    Matrix scaled = R;
    // rot3d_mat_scale is used for the tilt matrix too; scaling works on any 3 x 3 array.
    rot3d_mat_scale(raw(scaled), 2.0);
    EXPECT_NEAR(rot3d_determinante(raw(scaled)), 8.0, 1e-13);
    EXPECT_EQ(reader.isnot(raw(scaled)), 1);
    Angles got{};
    EXPECT_EQ(capture_stderr([&] { EXPECT_EQ(reader.angles(got.data(), raw(scaled)), 0); }), "")
        << reader.name;
    expect_angles_near(got, expected, reader.name);
  }
}

TEST(MatrixRoutines, ScaleAndTranspose) {
  Matrix m = {{{1, 2, 3}, {4, 5, 6}, {7, 8, 10}}};
  Matrix t = m;
  // Transposing once with each module's routine must restore m, so the two routines agree.
  EXPECT_EQ(rot3d_mat_transpose(raw(t)), 0);
  expect_matrix_near(t, transposed(m), 0.0, "rot3d transpose");
  EXPECT_EQ(tilt3d_mat_transpose(raw(t)), 0);
  expect_matrix_near(t, m, 0.0, "tilt3d transpose back");
  EXPECT_DOUBLE_EQ(rot3d_determinante(raw(m)), -3.0);
  EXPECT_DOUBLE_EQ(tilt3d_determinante(raw(m)), -3.0);
  EXPECT_EQ(tilt3d_mat_scale(raw(m), -1.0), 0);
  EXPECT_DOUBLE_EQ(m[2][2], -10.0);
  EXPECT_DOUBLE_EQ(rot3d_determinante(raw(m)), 3.0);
}

// Every routine receives a null pointer in one argument and must return -1 and print its own name.
// The lambdas convert int and double results to double, so all routines fit one table type.
TEST(MatrixRoutines, NullArgumentsAreReportedByName) {
  double a[3] = {0, 0, 0};
  double R[3][3] = {};
  struct Row {
    const char *name;
    double (*call)(double *a, double (*R)[3]);
  };
  const Row rows[] = {
      {"rot3d_matrix",
       [](double *, double(*)[3]) { return double(rot3d_matrix(nullptr, nullptr)); }},
      {"rot3d_inverse_matrix",
       [](double *, double(*R)[3]) { return double(rot3d_inverse_matrix(nullptr, R)); }},
      {"rot3d_angles", [](double *a, double(*)[3]) { return double(rot3d_angles(a, nullptr)); }},
      {"rot3d_determinante", [](double *, double(*)[3]) { return rot3d_determinante(nullptr); }},
      {"rot3d_isnotrot", [](double *, double(*)[3]) { return double(rot3d_isnotrot(nullptr)); }},
      {"rot3d_mat_scale",
       [](double *, double(*)[3]) { return double(rot3d_mat_scale(nullptr, 2)); }},
      {"rot3d_mat_transpose",
       [](double *, double(*)[3]) { return double(rot3d_mat_transpose(nullptr)); }},
      {"tilt3d_matrix", [](double *a, double(*)[3]) { return double(tilt3d_matrix(a, nullptr)); }},
      {"tilt3d_inverse_matrix",
       [](double *, double(*R)[3]) { return double(tilt3d_inverse_matrix(nullptr, R)); }},
      {"tilt3d_angles", [](double *, double(*R)[3]) { return double(tilt3d_angles(nullptr, R)); }},
      {"tilt3d_determinante", [](double *, double(*)[3]) { return tilt3d_determinante(nullptr); }},
      {"tilt3d_isnottilt",
       [](double *, double(*)[3]) { return double(tilt3d_isnottilt(nullptr)); }},
      {"tilt3d_mat_scale",
       [](double *, double(*)[3]) { return double(tilt3d_mat_scale(nullptr, 2)); }},
      {"tilt3d_mat_transpose",
       [](double *, double(*)[3]) { return double(tilt3d_mat_transpose(nullptr)); }},
      {"r2t_bcen1", [](double *, double(*R)[3]) { return double(r2t_bcen1(nullptr, 1, 0, 1, R)); }},
      {"r2t_bcen2", [](double *a, double(*)[3]) { return double(r2t_bcen2(a, 1, 0, 1, nullptr)); }},
      {"r2t_bdis", [](double *, double(*R)[3]) { return double(r2t_bdis(nullptr, 1, R)); }},
      {"r2t_cen1", [](double *, double(*R)[3]) { return double(r2t_cen1(nullptr, 1, 0, 1, R)); }},
      {"r2t_cen2", [](double *a, double(*)[3]) { return double(r2t_cen2(a, 1, 0, 1, nullptr)); }},
      {"r2t_dis", [](double *, double(*R)[3]) { return double(r2t_dis(nullptr, 1, R)); }},
  };
  for (const Row &row : rows) {
    double result = 0;
    const std::string err = capture_stderr([&] { result = row.call(a, R); });
    EXPECT_EQ(result, -1.0) << row.name;
    EXPECT_EQ(err, std::string("ERROR: ") + row.name + ": NULL pointer\n");
  }
}

TEST(MatrixRoutines, VersionTexts) {
  EXPECT_STREQ(rot3d_version(), "rot3d : V1.02 Marvane 2012-06-04");
  EXPECT_STREQ(tilt3d_version(), "tilt3d : Marvane V1.12 2015-12-08");
  EXPECT_STREQ(r2t_version(), "r2t : V1.02 Marvane 2014-07-06");
}

// --------------------------------------------------------------- r2t

// Position of detector point x relative to the sample: R^T (pix1 (x1 - cen1),
// pix2 (x2 - cen2), -dis).
std::array<double, 3> lab_position(const Matrix &R, double pix1, double pix2, double cen1,
                                   double cen2, double dis, double x1, double x2) {
  // u is the pixel's offset from the PONI in length units, in the detector frame, lying -dis along
  // axis 3. The loop forms R^T u, taking it into the frame in which the beam runs along axis 3.
  const double u[3] = {pix1 * (x1 - cen1), pix2 * (x2 - cen2), -dis};
  std::array<double, 3> L{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      L[i] += R[j][i] * u[j];
  return L;
}

TEST(R2t, BeamCentreLiesOnTheBeamAndConvertsBack) {
  // The two axes use different pixel sizes and centres, so swapping axis 1 and axis 2 anywhere in
  // the conversions would fail.
  const double pix1 = 1e-4, pix2 = 2e-4, cen1 = 100.5, cen2 = 200.25, dis = 0.5;
  const Angles rotations[] = {
      {0, 0, 0}, {0.1, -0.2, 0.3}, {0.5, 0.3, -1.2}, {-0.3, 0.6, 2.0}, {0.0, 0.0, 2.5},
  };
  for (const Angles &r : rotations) {
    const std::string what = "rot (" + std::to_string(r[0]) + ", " + std::to_string(r[1]) + ", " +
                             std::to_string(r[2]) + ")";
    Matrix R = rotation(r);
    double bcen1 = 0, bcen2 = 0, bdis = 0;
    ASSERT_EQ(r2t_bcen1(&bcen1, pix1, cen1, dis, raw(R)), 0) << what;
    ASSERT_EQ(r2t_bcen2(&bcen2, pix2, cen2, dis, raw(R)), 0) << what;
    ASSERT_EQ(r2t_bdis(&bdis, dis, raw(R)), 0) << what;

    // The beam centre is on the beam axis, bdis away from the sample.
    const auto L = lab_position(R, pix1, pix2, cen1, cen2, dis, bcen1, bcen2);
    // A zero first and second lab component places the beam centre on axis 3. Its distance from
    // the sample is bdis, which equals dis / r22: for the unit matrix bdis = dis = 0.5 and the
    // beam centre is the PONI itself.
    EXPECT_NEAR(L[0], 0.0, 1e-13) << what;
    EXPECT_NEAR(L[1], 0.0, 1e-13) << what;
    EXPECT_NEAR(std::fabs(L[2]), bdis, 1e-13) << what;
    EXPECT_NEAR(bdis, dis / R[2][2], 1e-13) << what;

    double c1 = 0, c2 = 0, d = 0;
    // The inverse conversions start from the beam-centre values and must recover the original PONI
    // and distance.
    ASSERT_EQ(r2t_cen1(&c1, pix1, bcen1, bdis, raw(R)), 0) << what;
    ASSERT_EQ(r2t_cen2(&c2, pix2, bcen2, bdis, raw(R)), 0) << what;
    ASSERT_EQ(r2t_dis(&d, bdis, raw(R)), 0) << what;
    EXPECT_NEAR(c1, cen1, 1e-9) << what;
    EXPECT_NEAR(c2, cen2, 1e-9) << what;
    EXPECT_NEAR(d, dis, 1e-12) << what;
  }
}

TEST(R2t, VanishingDivisorsAndNonFiniteResultsFail) {
  // r22 here is cos(pi/2), which in double is only close to zero, yet all three rows using this
  // matrix must fail.
  Matrix edge_on = rotation({pi / 2.0, 0, 0}); // beam in the detector plane: D = 0
  Matrix zero{};                               // det = 0
  Matrix unit = rotation({0, 0, 0});
  struct Row {
    const char *what;
    int (*call)(double *out, double (*R)[3]);
    Matrix *R;
  };
  const Row rows[] = {
      {"bcen1 edge-on", [](double *o, double(*R)[3]) { return r2t_bcen1(o, 1, 0, 1, R); },
       &edge_on},
      {"bcen2 edge-on", [](double *o, double(*R)[3]) { return r2t_bcen2(o, 1, 0, 1, R); },
       &edge_on},
      {"bdis edge-on", [](double *o, double(*R)[3]) { return r2t_bdis(o, 1, R); }, &edge_on},
      {"bcen1 pixel 0", [](double *o, double(*R)[3]) { return r2t_bcen1(o, 0, 0, 1, R); }, &unit},
      {"bcen2 pixel 1e-13", [](double *o, double(*R)[3]) { return r2t_bcen2(o, 1e-13, 0, 1, R); },
       &unit},
      {"bcen1 pixel NaN", [](double *o, double(*R)[3]) { return r2t_bcen1(o, nan, 0, 1, R); },
       &unit},
      {"cen1 det 0", [](double *o, double(*R)[3]) { return r2t_cen1(o, 1, 0, 1, R); }, &zero},
      {"cen2 det 0", [](double *o, double(*R)[3]) { return r2t_cen2(o, 1, 0, 1, R); }, &zero},
      {"dis det 0", [](double *o, double(*R)[3]) { return r2t_dis(o, 1, R); }, &zero},
      {"cen2 pixel 0", [](double *o, double(*R)[3]) { return r2t_cen2(o, 0, 0, 1, R); }, &unit},
      {"bdis NaN distance", [](double *o, double(*R)[3]) { return r2t_bdis(o, nan, R); }, &unit},
      {"bcen1 infinite centre", [](double *o, double(*R)[3]) { return r2t_bcen1(o, 1, inf, 1, R); },
       &unit},
      {"dis infinite", [](double *o, double(*R)[3]) { return r2t_dis(o, -inf, R); }, &unit},
  };
  for (const Row &row : rows) {
    double out = 42.0;
    // These failures return 1, unlike the -1 of the null-pointer cases, and must leave the output
    // unwritten.
    EXPECT_EQ(row.call(&out, raw(*row.R)), 1) << row.what;
    EXPECT_EQ(out, 42.0) << row.what << ": result left unwritten";
  }
}

} // namespace
