// Detector geometry: parameter sets, their completion and their transformation
// (with image data) between raster orientations.
#include "geometry/sx.h"

#include "expr/numio.h"
#include "geometry/r2t.h"
#include "geometry/raster.h"
#include "geometry/rot3d.h"
#include "geometry/tilt3d.h"
#include "text/strlib.h"
#include "trace.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace {

constexpr const char *sx_version_text = "sx : V1.12 Marvane 2014-07-06";

using std::numbers::pi;

// ------------------------------------------------------------ module state

// The module's process-wide state; sx_debug_set(0) restores it.
struct SxState {
  int debug = 0;
  int level = 0;
};
// Holds the debug bits and the level derived from them; sx_debug_set writes both fields together.
SxState state;

// True when any bit of `flag` is set in the debug word.
bool debugging(int flag) {
  return (state.debug & flag) != 0;
}

// A trace of a routine while the module's debug output is on.
struct Trace : RoutineTrace {
  // The trace is switched by the SX_DEBUG bit as it stands when the trace is constructed.
  explicit Trace(const char *name) : RoutineTrace(name, debugging(SX_DEBUG)) {}
};

// The error value pointer is optional throughout the module.
void set_errval(int *perrval, int value) {
  if (perrval) *perrval = value;
}

void fprint_debug(FILE *out) {
  std::fprintf(out, "debug      = 0x%x\n", state.debug);
  std::fprintf(out, "verbose    = %d\n", debugging(SX_VERBOSE) ? 1 : 0);
  std::fprintf(out, "level      = %d\n", state.level);
  std::fprintf(out, "showdata   = %d\n", debugging(SX_SHOWDATA) ? 1 : 0);
  std::fprintf(out, "showtemp   = %d\n", debugging(SX_SHOWTEMP) ? 1 : 0);
  std::fprintf(out, "sxdebug    = %d\n", debugging(SX_DEBUG) ? 1 : 0);
  std::fprintf(out, "sxraster   = %d\n", debugging(SX_RASTER_DEBUG) ? 1 : 0);
}

// With SX_SHOWTEMP: a [row][column] matrix in the layout of the raster module.
void show_matrix(const char *label, const double M[3][3]) {
  if (!debugging(SX_SHOWTEMP)) return;
  std::printf("%14s \n", label);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j)
      std::printf("%14g ", M[i][j]);
    std::printf("\n");
  }
  std::printf("\n");
}

void show_angles(const char *label, const double a[3]) {
  if (debugging(SX_SHOWTEMP)) std::printf("%14s = %14g %14g %14g\n", label, a[0], a[1], a[2]);
}

// ------------------------------------------------------------ field table

enum class Kind { projection, orientation, axis_type, dimension, real, angle };

using Member = std::variant<SXI SXParams::*, SXL SXParams::*, SXD SXParams::*>;

// A row of the field table: the member pointer variant lets one std::visit reach an int, long or
// double field, and `kind` selects both the reader and the printf arguments that the description
// takes.
struct Field {
  const char *name;
  Member member;
  Kind kind;
  const char *description; // printf format for sx_pr_params, arguments by kind
};

// The fields in their order (SXPARAMS).
const Field fields[SX_FIELDS] = {
    {"pro", &SXParams::pro, Kind::projection, "projection type (%d,%d)"},
    {"ori", &SXParams::ori, Kind::orientation, "orientation number (1-16)"},
    {"axis1", &SXParams::axis1, Kind::axis_type, "type of axis 1 (%d,%d,%d)"},
    {"axis2", &SXParams::axis2, Kind::axis_type, "type of axis 2 (%d,%d,%d)"},
    {"dim1", &SXParams::dim1, Kind::dimension, "dimension 1 of 2d array"},
    {"dim2", &SXParams::dim2, Kind::dimension, "dimension 2 of 2d array"},
    {"off1", &SXParams::off1, Kind::real, "offset 1 of array coordinates"},
    {"off2", &SXParams::off2, Kind::real, "offset 2 of array coordinates"},
    {"bis1", &SXParams::bis1, Kind::real, "binning size 1"},
    {"bis2", &SXParams::bis2, Kind::real, "binning size 2"},
    {"ras1", &SXParams::ras1, Kind::real, "raster region of axis 1"},
    {"ras2", &SXParams::ras2, Kind::real, "raster region of axis 2"},
    {"pix1", &SXParams::pix1, Kind::real, "pixel size 1 [m]"},
    {"pix2", &SXParams::pix2, Kind::real, "pixel size 2 [m]"},
    {"cen1", &SXParams::cen1, Kind::real, "PONI 1 (point of normal incidence)"},
    {"cen2", &SXParams::cen2, Kind::real, "PONI 2 (point of normal incidence)"},
    {"dis", &SXParams::dis, Kind::real, "distance sample-PONI [m]"},
    {"rot1", &SXParams::rot1, Kind::angle, "detector rotation 1 [rad] (%10lg deg)"},
    {"rot2", &SXParams::rot2, Kind::angle, "detector rotation 2 [rad] (%10lg deg)"},
    {"rot3", &SXParams::rot3, Kind::angle, "detector rotation 3 [rad] (%10lg deg)"},
    {"wvl", &SXParams::wvl, Kind::real, "wavelength [m]"},
    {"bcen1", &SXParams::bcen1, Kind::real, "beam center 1"},
    {"bcen2", &SXParams::bcen2, Kind::real, "beam center 2"},
    {"bdis", &SXParams::bdis, Kind::real, "distance sample-bcen [m]"},
    {"tilt1", &SXParams::tilt1, Kind::angle, "detector tilt 1 [rad] (%10lg deg)"},
    {"tilt2", &SXParams::tilt2, Kind::angle, "detector tilt 2 [rad] (%10lg deg)"},
    {"tilt3", &SXParams::tilt3, Kind::angle, "detector tilt 3 [rad] (%10lg deg)"},
};

// Projection and axis-type codes.
constexpr int PRO_VESK = 1;
constexpr int PRO_WAXS = 2;
constexpr int AXIS_DISTANCE = 1;
constexpr int AXIS_ANGLE = 2;
constexpr int AXIS_NUMERATOR = 3;

// Fixed-width values for sx_pr_params, whatever the field's flag.
int print_value(FILE *out, const SXI &v) {
  return std::fprintf(out, "%10d", v.V);
}
int print_value(FILE *out, const SXL &v) {
  return std::fprintf(out, "%10ld", v.V);
}
int print_value(FILE *out, const SXD &v) {
  return std::fprintf(out, "%10lg", v.V);
}

// Unset fields (flag I == 0) print as "-"; doubles print with 15 significant digits.
int print_line_value(FILE *out, const SXI &v) {
  return v.I ? std::fprintf(out, "%d ", v.V) : std::fprintf(out, "- ");
}
int print_line_value(FILE *out, const SXL &v) {
  return v.I ? std::fprintf(out, "%ld ", v.V) : std::fprintf(out, "- ");
}
int print_line_value(FILE *out, const SXD &v) {
  return v.I ? std::fprintf(out, "%.*g ", 15, v.V) : std::fprintf(out, "- ");
}

// ------------------------------------------------------------ reading

// True when only white space is left at `tail`.
bool at_end(const char *tail) {
  while (*tail && strlib_is_white(static_cast<unsigned char>(*tail)))
    ++tail;
  return *tail == '\0';
}

// integer = integer expression, nothing but white space after it
int read_long(const char *text, long &value) {
  const char *tail = text;
  int err = NumSuccess;
  // A reader error is returned unchanged; trailing non-white text gives NumScanError; `value` is
  // written only on success.
  const long v = num_str2long(text, &tail, &err);
  if (err != NumSuccess) return err;
  if (!at_end(tail)) return NumScanError;
  value = v;
  return NumSuccess;
}

// real = floating-point expression, nothing but white space after it
int read_double(const char *text, double &value) {
  const char *tail = text;
  int err = NumSuccess;
  const double v = num_str2double(text, &tail, &err);
  if (err != NumSuccess) return err;
  if (!at_end(tail)) return NumScanError;
  value = v;
  return NumSuccess;
}

bool starts_with(const char *text, const char *prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// projection = "vesk" | "v" | "no"... | "waxs" | "sp" | "ewa"... | integer
int read_projection(char *text, long &value) {
  // Lowercases the caller's text in place, so the argv entry itself changes. Any text starting
  // with "no" or "ewa" is accepted; otherwise the integer path is taken, and its range is checked
  // only later, in transform.
  strlib_tolower(text);
  if (std::strcmp(text, "vesk") == 0 || std::strcmp(text, "v") == 0 || starts_with(text, "no")) {
    value = PRO_VESK;
    return NumSuccess;
  }
  if (std::strcmp(text, "waxs") == 0 || std::strcmp(text, "sp") == 0 || starts_with(text, "ewa")) {
    value = PRO_WAXS;
    return NumSuccess;
  }
  return read_long(text, value);
}

// axis type = "distance" | "angle" | "numerator" | integer
int read_axis_type(char *text, long &value) {
  strlib_tolower(text);
  const std::string_view name(text);
  if (name == "distance")
    value = AXIS_DISTANCE;
  else if (name == "angle")
    value = AXIS_ANGLE;
  else if (name == "numerator")
    value = AXIS_NUMERATOR;
  else
    return read_long(text, value);
  return NumSuccess;
}

// orientation = raster arrangement of 3 axes (a number or 3 signed axes)
int read_orientation(const char *text, long &value) {
  const char *tail = text;
  int err = 0;
  // Errors here are raster_str2number's values, not NumScan codes, except NumScanError for
  // trailing text.
  const long number = raster_str2number(3, text, &tail, &err);
  if (err != 0) return err;
  if (!at_end(tail)) return NumScanError;
  value = number;
  return 0;
}

// Reads entry `text` into field `field` of `params` (value and flag); returns
// the reader's error value, the field untouched on failure.
int read_field(SXParams &params, const Field &field, char *text) {
  // Both holders start at zero; the visit below stores the one that matches the member's type.
  long integer = 0;
  double real = 0.0;
  int err = 0;
  switch (field.kind) {
  case Kind::projection:
    err = read_projection(text, integer);
    break;
  case Kind::orientation:
    err = read_orientation(text, integer);
    break;
  case Kind::axis_type:
    err = read_axis_type(text, integer);
    break;
  case Kind::dimension:
    err = read_long(text, integer);
    break;
  case Kind::real:
  case Kind::angle:
    err = read_double(text, real);
    break;
  }
  if (err != 0) return err;
  std::visit(
      [&](auto member) {
        // A double member takes `real`; an int or long member takes `integer`, narrowed by the
        // cast. Either way the field is marked set.
        auto &value = params.*member;
        using V = decltype(value.V);
        if constexpr (std::is_same_v<V, double>)
          value.V = real;
        else
          value.V = static_cast<V>(integer); // integers are read in 32-bit range
        value.I = 1;
      },
      field.member);
  return 0;
}

// ------------------------------------------------------------ transformation

// Matrix products in the [row][column] convention: P = A B.
void multiply(double P[3][3], const double A[3][3], const double B[3][3]) {
  // P must be distinct from A and B, because P[i][j] is written while later rows still read B.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k)
        s += A[i][k] * B[k][j];
      P[i][j] = s;
    }
}

// The positive raster number of the arrangement that `number` names (a
// negative number names the inverse of -number); 0 when it names none.
long positive_orientation(long number) {
  // Negating LONG_MIN would overflow, so it is rejected first.
  if (number == std::numeric_limits<long>::min()) return 0;
  return number < 0 ? raster_inversion(-number) : number;
}

// +1 for orientations 1..8, -1 for 9..16 (third axis reversed).
double third_axis_sign(long ori) {
  // Example: ori 10 gives (10 - 1) % 16 = 9 > 7, so -1; ori 1..8 give 0..7 and so +1.
  return (ori - 1) % 16 > 7 ? -1.0 : 1.0;
}

// The [row][column] matrix of the 3-axis arrangement `number`: T[l][k] =
// sign(o[l+1]) for k = |o[l+1]| - 1, with T[2][2] forced to 1.
int arrangement_matrix(double T[3][3], long number) {
  // Four slots hold N = 3 followed by the three signed axes.
  long order[4];
  if (!raster_number2order(order, 4, 3, number)) return SX_ORDER_CALCULATION_ERROR;
  // Column-major storage read row after row is the [row][column] layout wanted.
  if (!raster_order2matrix(&T[0][0], 9, order)) return SX_MATRIX_CALCULATION_ERROR;
  // Orientations 9..16 would put -1 here; the third axis' reversal is applied through the s
  // factors instead, so the matrix never flips it.
  T[2][2] = 1.0;
  return SX_SUCCESS;
}

// One axis reversed: new offset (from the raster region when it is set) and
// the centres mirrored in image coordinates. `beam` is mirrored like the
// centre so that it stays right where it cannot be recomputed.
int reverse_axis(SXD &off, SXD &cen, SXD &beam, const SXD &ras, const SXD &bis, long dim) {
  // With a raster region, the offset is mirrored inside it. Example: ras 100, bis 1, off 10, dim
  // 20 gives new off 70, sum 100, and a centre of 30 becomes 70. Without a region the offset
  // stays, so off 10, dim 20 gives sum 40 and a centre of 15 becomes 25.
  const double old_off = off.V;
  if (ras.I) {
    const double new_off = ras.V / bis.V - (old_off + static_cast<double>(dim));
    // A non-finite offset, for example from a zero binning size, fails before anything has been
    // written.
    if (!std::isfinite(new_off)) return SX_CENTER_CALCULATION_ERROR;
    off = {new_off, 1};
  }
  const double sum = off.V + old_off + static_cast<double>(dim);
  cen.V = sum - cen.V;
  beam.V = sum - beam.V;
  return SX_SUCCESS;
}

// Beam values from PONI values for projection 1 (only unset ones, flags left).
int beam_from_poni(SXParams &p, const double R[3][3]) {
  // Only unset beam values are computed, and their flags stay clear, so computed values remain
  // marked as not given.
  if (!p.bdis.I && r2t_bdis(&p.bdis.V, p.dis.V, R) != 0) return SX_BEAMDISTANCE_CALCULATION_ERROR;
  if (!p.bcen1.I && r2t_bcen1(&p.bcen1.V, p.pix1.V, p.cen1.V, p.dis.V, R) != 0)
    return SX_BEAMCENTER_CALCULATION_ERROR;
  if (!p.bcen2.I && r2t_bcen2(&p.bcen2.V, p.pix2.V, p.cen2.V, p.dis.V, R) != 0)
    return SX_BEAMCENTER_CALCULATION_ERROR;
  return SX_SUCCESS;
}

// PONI values from beam values for projection 1 (only unset ones). A given
// beam distance, or beam centre with pixel size and a distance, makes the
// rotation known when `rot` is set.
int poni_from_beam(SXParams &p, const double R[3][3], int rot, bool &rot_known) {
  // Rotation-derived PONI values count as known only when `rot` is requested and beam data fix the
  // rotation.
  if (rot && p.bdis.I) rot_known = true;
  if (!p.dis.I) {
    if (r2t_dis(&p.dis.V, p.bdis.V, R) != 0) return SX_DISTANCE_CALCULATION_ERROR;
    // A computed distance is flagged only when the rotation is known and the beam distance was
    // given.
    p.dis.I = rot_known && p.bdis.I;
  }
  // The distance may come from either flag; later checks in this routine can see dis.I set above.
  const bool distance = p.bdis.I || p.dis.I;
  if (rot && p.bcen1.I && p.pix1.I && distance) rot_known = true;
  if (!p.cen1.I) {
    if (r2t_cen1(&p.cen1.V, p.pix1.V, p.bcen1.V, p.bdis.V, R) != 0)
      return SX_CENTER_CALCULATION_ERROR;
    p.cen1.I = rot_known && p.bcen1.I && p.pix1.I && p.bdis.I;
  }
  if (rot && p.bcen2.I && p.pix2.I && distance) rot_known = true;
  if (!p.cen2.I) {
    if (r2t_cen2(&p.cen2.V, p.pix2.V, p.bcen2.V, p.bdis.V, R) != 0)
      return SX_CENTER_CALCULATION_ERROR;
    p.cen2.I = rot_known && p.bcen2.I && p.pix2.I && p.bdis.I;
  }
  return SX_SUCCESS;
}

// The detector rotation of the input: rotations first, tilts filling in what
// is not given as a rotation. `s` is the sign of the third axis.
int combined_rotation(double R[3][3], const SXParams &p, double s) {
  // Steps: matrix from the rotations; tilts from it, overridden by the given tilts; a new matrix;
  // rotations from that, overridden by the given rotations; the final matrix. Given rotations
  // therefore win over given tilts. The third angles take `s` so that a reversed third axis flips
  // their sign.
  double rot[3] = {p.rot1.V, p.rot2.V, s * p.rot3.V};
  if (rot3d_matrix(rot, R) != 0) return SX_MATRIX_CALCULATION_ERROR;
  show_matrix("R(rot)", R);
  double tilt[3];
  if (tilt3d_angles(tilt, R) != 0) return SX_ANGLE_CALCULATION_ERROR;
  if (p.tilt1.I) tilt[0] = s * p.tilt1.V;
  if (p.tilt2.I) tilt[1] = p.tilt2.V;
  if (p.tilt3.I) tilt[2] = s * p.tilt3.V;
  show_angles("tilt", tilt);
  if (tilt3d_matrix(tilt, R) != 0) return SX_MATRIX_CALCULATION_ERROR;
  show_matrix("R(tilt)", R);
  if (rot3d_angles(rot, R) != 0) return SX_ANGLE_CALCULATION_ERROR;
  if (p.rot1.I) rot[0] = p.rot1.V;
  if (p.rot2.I) rot[1] = p.rot2.V;
  if (p.rot3.I) rot[2] = s * p.rot3.V;
  show_angles("rot", rot);
  if (rot3d_matrix(rot, R) != 0) return SX_MATRIX_CALCULATION_ERROR;
  show_matrix("R", R);
  return SX_SUCCESS;
}

// An angle at or below -pi gains 2 pi.
double above_minus_pi(double a) {
  // Example: pi with s_out = -1 becomes -pi, and this returns pi, which keeps results in (-pi,
  // pi].
  return a <= -pi ? a + 2.0 * pi : a;
}

// The whole transformation of `in` to orientation `ori` into `out`; returns
// the error value. `out` is only written on success.
int transform(SXParams &out, const SXParams &in, long ori, int rot) {
  // Fill in and validate.
  SXParams p = in;
  // Zero fields take defaults (projection 1, orientation 1, distance axes) before validation, so
  // an empty set is valid.
  if (p.pro.V == 0) p.pro.V = PRO_VESK;
  // A negative orientation is replaced by the positive number of the same arrangement.
  p.ori.V = p.ori.V == 0 ? 1 : positive_orientation(p.ori.V);
  if (p.axis1.V == 0) p.axis1.V = AXIS_DISTANCE;
  if (p.axis2.V == 0) p.axis2.V = AXIS_DISTANCE;
  if (p.pro.V != PRO_VESK && p.pro.V != PRO_WAXS) return SX_INVALID_PROJECTION;
  if (p.ori.V < 1 || p.ori.V > 16) return SX_INVALID_ORIENTATION;
  if (p.axis1.V < AXIS_DISTANCE || p.axis1.V > AXIS_NUMERATOR || p.axis2.V < AXIS_DISTANCE ||
      p.axis2.V > AXIS_NUMERATOR)
    return SX_INVALID_AXISTYPE;
  // ori 0 means the output keeps the input orientation.
  const long target = ori == 0 ? p.ori.V : positive_orientation(ori);
  if (target < 1 || target > 16) return SX_INVALID_ORIENTATION;

  // One matrix for rotations and tilts.
  const double s_in = third_axis_sign(p.ori.V);
  // The rotation counts as known when any angle was given.
  bool rot_known = p.rot1.I || p.rot2.I || p.rot3.I || p.tilt1.I || p.tilt2.I || p.tilt3.I;
  double R[3][3];
  if (int err = combined_rotation(R, p, s_in); err != SX_SUCCESS) return err;

  // Complete the input.
  if (std::fabs(R[2][2]) > SxEps && std::fabs(p.pix1.V) > SxPixEps) {
    if (p.pro.V == PRO_VESK) {
      if (int err = beam_from_poni(p, R); err != SX_SUCCESS) return err;
      if (int err = poni_from_beam(p, R, rot, rot_known); err != SX_SUCCESS) return err;
    } else {
      // For the other projection, beam and PONI values copy each other. bcen and bdis take only
      // the value, while cen and dis take value and flag together.
      if (!p.bcen1.I) p.bcen1.V = p.cen1.V;
      if (!p.bcen2.I) p.bcen2.V = p.cen2.V;
      if (!p.bdis.I) p.bdis.V = p.dis.V;
      if (!p.dis.I) p.dis = p.bdis;
      if (!p.cen1.I) p.cen1 = p.bcen1;
      if (!p.cen2.I) p.cen2 = p.bcen2;
    }
  }

  // The orientation change t and its matrices.
  SXParams o = p;
  o.ori = {target, 1};
  // t = target * input^-1 is the change applied to the data. The same orientation gives t = 1 and
  // no reversal or swap.
  const long t = raster_multiplication(target, raster_inversion(p.ori.V));
  double T[3][3], Tinv[3][3];
  if (int err = arrangement_matrix(T, t); err != SX_SUCCESS) return err;
  if (int err = arrangement_matrix(Tinv, raster_inversion(t)); err != SX_SUCCESS) return err;
  show_matrix("T", T);
  show_matrix("T^-1", Tinv);
  // The bits of t - 1 drive the changes. Example: t = 4 reverses both axes without swapping; t = 5
  // only swaps. Reversals use the input's ras, bis and dims, and come before the swap, in input
  // axis numbering.
  if ((t - 1) % 2 == 1) {
    if (int err = reverse_axis(o.off1, o.cen1, o.bcen1, p.ras1, p.bis1, p.dim1.V);
        err != SX_SUCCESS)
      return err;
  }
  if ((t - 1) % 4 > 1) {
    if (int err = reverse_axis(o.off2, o.cen2, o.bcen2, p.ras2, p.bis2, p.dim2.V);
        err != SX_SUCCESS)
      return err;
  }
  if ((t - 1) % 8 > 3) {
    // Each swap exchanges value and flag of the per-axis fields.
    std::swap(o.axis1, o.axis2);
    std::swap(o.dim1, o.dim2);
    std::swap(o.off1, o.off2);
    std::swap(o.cen1, o.cen2);
    std::swap(o.bis1, o.bis2);
    std::swap(o.pix1, o.pix2);
    std::swap(o.ras1, o.ras2);
    std::swap(o.bcen1, o.bcen2);
  }
  const double s_out = third_axis_sign(target);

  // New angles from TRT = T R T^-1.
  double TR[3][3], TRT[3][3];
  // TRT = T R T^-1 expresses the detector rotation in the output axes.
  multiply(TR, T, R);
  multiply(TRT, TR, Tinv);
  show_matrix("TRT", TRT);
  double angles[3];
  if (rot3d_angles(angles, TRT) != 0) return SX_ANGLE_CALCULATION_ERROR;
  // One known flag applies to all six output angles.
  const int known = rot_known ? 1 : 0;
  o.rot1 = {angles[0], known};
  o.rot2 = {angles[1], known};
  // The sign of the output's third axis is put back on the third rotation and on tilts 1 and 3.
  o.rot3 = {above_minus_pi(s_out * angles[2]), known};
  if (tilt3d_angles(angles, TRT) != 0) return SX_ANGLE_CALCULATION_ERROR;
  o.tilt1 = {above_minus_pi(s_out * angles[0]), known};
  o.tilt2 = {angles[1], known};
  o.tilt3 = {above_minus_pi(s_out * angles[2]), known};

  // Output beam values.
  if (std::fabs(TRT[2][2]) > SxEps && std::fabs(o.pix1.V) > SxPixEps) {
    if (o.pro.V == PRO_VESK) {
      if (r2t_bdis(&o.bdis.V, o.dis.V, TRT) != 0) return SX_BEAMDISTANCE_CALCULATION_ERROR;
      o.bdis.I = o.dis.I && rot_known;
      if (r2t_bcen1(&o.bcen1.V, o.pix1.V, o.cen1.V, o.dis.V, TRT) != 0)
        return SX_BEAMCENTER_CALCULATION_ERROR;
      o.bcen1.I = o.cen1.I && rot_known && o.pix1.I;
      if (r2t_bcen2(&o.bcen2.V, o.pix2.V, o.cen2.V, o.dis.V, TRT) != 0)
        return SX_BEAMCENTER_CALCULATION_ERROR;
      o.bcen2.I = o.cen2.I && rot_known && o.pix2.I;
    } else {
      o.bdis = {o.dis.V, o.dis.I && rot_known};
      o.bcen1 = {o.cen1.V, o.cen1.I && rot_known};
      o.bcen2 = {o.cen2.V, o.cen2.I && rot_known};
    }
  }
  // `out` is written only here, so a failure leaves it as it was.
  out = o;
  return SX_SUCCESS;
}

// transform() with the input and output sets shown under SX_SHOWDATA.
int transform_shown(SXParams &out, const SXParams &in, long ori, int rot) {
  if (debugging(SX_SHOWDATA)) {
    std::printf("  Input parameters\n");
    sx_pr_params(stdout, &in);
  }
  const int err = transform(out, in, ori, rot);
  if (err == SX_SUCCESS && debugging(SX_SHOWDATA)) {
    std::printf("  Output parameters\n");
    sx_pr_params(stdout, &out);
  }
  return err;
}

// 3-axis order of orientation `number` into `order` (4 elements).
bool orientation_order(long *order, long number) {
  // True when the number has a 3-axis order.
  return raster_number2order(order, 4, 3, number) != nullptr;
}

} // namespace

// ------------------------------------------------------------ parameter sets

SXParams *sx_init_params(SXParams *params) {
  // Resets every field to its default-constructed value.
  if (!params) return nullptr;
  *params = SXParams{};
  return params;
}

SXParams *sx_init(SXParams *params) {
  Trace trace("sx_init");
  return sx_init_params(params);
}

SXParamsPtr sx_new(SXParams *params) {
  Trace trace("sx_new");
  // A caller's set is reinitialised and wrapped with SXParamsRelease{false}; otherwise a new set
  // is allocated without throwing, and a null pointer means out of memory.
  if (params) return SXParamsPtr(sx_init_params(params), SXParamsRelease{false});
  return SXParamsPtr(new (std::nothrow) SXParams{});
}

SXParamsPtr sx_free(SXParamsPtr params) {
  Trace trace("sx_free");
  // Returns null so that callers can write p = sx_free(std::move(p)).
  params.reset();
  return nullptr;
}

SXParams *sx_cp_params(SXParams *params_out, const SXParams *params_in) {
  if (!params_out || !params_in) return nullptr;
  // Copying onto itself is skipped.
  if (params_out != params_in) *params_out = *params_in;
  return params_out;
}

int sx_pr_params(FILE *out, const SXParams *params) {
  if (!out || !params) return -1;
  bool ok = true;
  for (const Field &field : fields) {
    std::visit(
        [&](auto member) {
          const auto &value = params->*member;
          // "X" marks a set field. `ok` accumulates, so the remaining fields are still printed
          // after a failed write.
          ok = std::fprintf(out, "  %s %-9s = ", value.I ? "X" : " ", field.name) >= 0 && ok;
          ok = print_value(out, value) >= 0 && ok;
          ok = std::fputs(" : ", out) >= 0 && ok;
          int n = 0;
          switch (field.kind) {
          case Kind::projection:
            n = std::fprintf(out, field.description, PRO_VESK, PRO_WAXS);
            break;
          case Kind::axis_type:
            n = std::fprintf(out, field.description, AXIS_DISTANCE, AXIS_ANGLE, AXIS_NUMERATOR);
            break;
          case Kind::angle:
            // The angle descriptions hold a %10lg that receives the value in degrees.
            n = std::fprintf(out, field.description, static_cast<double>(value.V) * rad2deg);
            break;
          default:
            n = std::fputs(field.description, out);
            break;
          }
          ok = n >= 0 && std::fputs("\n", out) >= 0 && ok;
        },
        field.member);
  }
  return ok ? 0 : -1;
}

int sx_pr_params_line(FILE *out, const SXParams *params, int head) {
  if (!out || !params) return -1;
  bool ok = true;
  // The header line is printed only for head > 0.
  if (head > 0) ok = std::fprintf(out, "%s\n", SXPARAMS) >= 0;
  for (const Field &field : fields)
    std::visit([&](auto member) { ok = print_line_value(out, params->*member) >= 0 && ok; },
               field.member);
  ok = std::fputs("\n", out) >= 0 && ok;
  return ok ? 0 : -1;
}

SXParamsPtr sx_rd_params(SXParams *params_out, char **argv, int *perrval) {
  Trace trace("sx_rd_params");
  SXParamsPtr params = sx_new(params_out);
  if (!params) {
    set_errval(perrval, SX_MEMORY_ALLOCATION_ERROR);
    return nullptr;
  }
  // Entries are matched to fields by position, stopping at the first null entry or after SX_FIELDS
  // entries.
  for (int i = 0; argv && i < SX_FIELDS && argv[i]; ++i) {
    if (debugging(SX_DEBUG)) std::printf("reading %s from >>%s<<\n", fields[i].name, argv[i]);
    // Entries for which strlib_is_no_skip is false are skipped, and their fields stay unset.
    if (!strlib_is_no_skip(argv[i])) continue;
    // A failure can leave earlier fields of a caller's set already written.
    if (int err = read_field(*params, fields[i], argv[i]); err != 0) {
      set_errval(perrval, err);
      return nullptr; // releases a set allocated here
    }
  }
  set_errval(perrval, SX_SUCCESS);
  return params;
}

SXParamsPtr sx_tf_params(SXParams *params_out, const SXParams *params_in, long ori, int rot,
                         int *perrval) {
  Trace trace("sx_tf_params");
  if (!params_in) {
    set_errval(perrval, SX_NULL_POINTER);
    return nullptr;
  }
  // Transforming into a local set leaves params_out untouched on failure.
  SXParams result;
  if (int err = transform_shown(result, *params_in, ori, rot); err != SX_SUCCESS) {
    set_errval(perrval, err);
    return nullptr;
  }
  SXParamsPtr out = params_out ? SXParamsPtr(params_out, SXParamsRelease{false})
                               : SXParamsPtr(new (std::nothrow) SXParams);
  if (!out) {
    set_errval(perrval, SX_MEMORY_ALLOCATION_ERROR);
    return nullptr;
  }
  *out = result;
  set_errval(perrval, SX_SUCCESS);
  return out;
}

int sx_tf_img(SXParams *params_out, void *data_out, void *variance_out, std::size_t item_number,
              const SXParams *params_in, const void *data_in, const void *variance_in,
              std::size_t item_size, long ori, int rot, int *perrval) {
  Trace trace("sx_tf_img");
  auto fail = [perrval](int err) {
    set_errval(perrval, err);
    return -1;
  };
  if (!params_out || !params_in) return fail(SX_NULL_POINTER);
  // Half an array pair is a caller's mistake, not a request to skip the array.
  if (!data_in != !data_out || !variance_in != !variance_out) return fail(SX_NULL_POINTER);

  const SXParams in = *params_in; // params_out may be the same set
  SXParams out;
  if (int err = transform_shown(out, in, ori, rot); err != SX_SUCCESS) return fail(err);

  if (data_in || variance_in) {
    // Copy order: from the input arrangement into the normal one, then into
    // the output arrangement.
    long order_in[4], order_out[4], inverse_out[4], order[4];
    // order = order_in * order_out^-1 maps the stored input arrangement straight onto the output
    // one.
    if (!orientation_order(order_in, in.ori.V) || !orientation_order(order_out, out.ori.V) ||
        !raster_order_inversion(inverse_out, 4, order_out) ||
        !raster_order_multiplication(order, 4, order_in, inverse_out))
      return fail(SX_INVALID_ORIENTATION);

    // The dimension array has 3 axes: the output's two lengths and a third axis of length 1.
    const long dim[4] = {3, out.dim1.V, out.dim2.V, 1};
    // Without positive lengths no size check is made; the raster copy then reports the bad
    // dimensions itself.
    if (dim[1] > 0 && dim[2] > 0) {
      std::size_t needed = 0;
      // The element count is checked for overflow before it is compared with item_number.
      if (__builtin_mul_overflow(static_cast<std::size_t>(dim[1]), static_cast<std::size_t>(dim[2]),
                                 &needed) ||
          item_number < needed)
        return fail(SX_ARRAY_TOOSMALL);
    }
    int rerr = 0;
    // Raster error values are offset by SX_RASTER_ERROR. If the variance copy fails, data_out has
    // already been written, but params_out has not.
    if (data_in && raster_order_normalization(data_out, data_in, dim, order, item_size, &rerr) != 0)
      return fail(SX_RASTER_ERROR + rerr);
    if (variance_in &&
        raster_order_normalization(variance_out, variance_in, dim, order, item_size, &rerr) != 0)
      return fail(SX_RASTER_ERROR + rerr);
  }
  *params_out = out;
  set_errval(perrval, SX_SUCCESS);
  return 0;
}

// ------------------------------------------------------------ texts and debug

char *sx_errval2str(char *buffer, std::size_t buflen, int errval) {
  if (!buffer || buflen == 0) return nullptr;
  static const char *const texts[] = {"success",
                                      "NULL pointer",
                                      "invalid projection",
                                      "invalid orientation",
                                      "invalid axis type",
                                      "memory allocation error",
                                      "order calculation error",
                                      "matrix calculation error",
                                      "angle calculation error",
                                      "beam center calculation error",
                                      "beam distance calculation error",
                                      "center calculation error",
                                      "distance calculation error",
                                      "copying error",
                                      "array size too small"};
  // Values from SX_RASTER_ERROR up give "raster error", negative values give "error value", and
  // the others index the table.
  const char *text = errval >= SX_RASTER_ERROR ? "raster error"
                     : errval >= 0             ? texts[errval]
                                               : "error value";
  // The text is cut to buflen - 1 characters and always terminated.
  const std::size_t n = std::min(std::strlen(text), buflen - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  return buffer;
}

int sx_debug_set(int debug) {
  state.debug = debug;
  // The level is the SX_LEVEL bits shifted down by one.
  state.level = (debug & SX_LEVEL) >> 1;
  // The raster module's trace follows the SX_RASTER_DEBUG bit.
  raster_debug(debug & SX_RASTER_DEBUG ? 1 : 0);
  if (debugging(SX_DEBUG)) fprint_debug(stdout);
  return 0;
}

int sx_debug() {
  return state.debug;
}

int sx_level() {
  return state.level;
}

const char *sx_usage2str() {
  // The usage text is built once, on the first call, and then reused.
  static const std::string usage = [] {
    char buffer[160];
    std::snprintf(buffer, sizeof buffer,
                  "verbose:0x%x,level:0x%x,showdata:0x%x,showtemp:0x%x,sxdebug:0x%x,sxraster:0x%x",
                  SX_VERBOSE, SX_LEVEL, SX_SHOWDATA, SX_SHOWTEMP, SX_DEBUG, SX_RASTER_DEBUG);
    return std::string(buffer);
  }();
  return usage.c_str();
}

const char *sx_version() {
  return sx_version_text;
}
