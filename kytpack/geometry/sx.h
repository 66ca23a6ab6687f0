// Detector geometry: one parameter set holding the complete geometry of a
// two-dimensional detector image, its completion (beam centre and beam
// distance from the point of normal incidence and the rotations, or the
// reverse) and its transformation, optionally with the image data and
// variances, to another raster orientation so that every parameter keeps
// describing the same physical detector.
//
// Every value carries a flag `I`: non-zero when the value is set (given or
// derived from given values), 0 when it is a default. Angles are radians,
// lengths metres, centres and offsets pixel coordinates (an axis of `dim`
// pixels spans offset .. offset + dim).
//
// No routine throws or ends the process; failures come back as an error value
// (`SX_...`, texts from `sx_errval2str`) with a null result or -1, and leave
// the caller's output set untouched.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <numbers>

struct SXI {
  int V;
  int I;
};
struct SXL {
  long V;
  int I;
};
struct SXD {
  double V;
  int I;
};

// One detector geometry; a default-constructed set holds the defaults, all
// unset.
struct sx_params {
  SXI pro{1, 0};   // projection type: 1 vesk projection, 2 waxs projection
  SXL ori{1, 0};   // raster orientation 1..16 (9..16: 1..8 with the third axis reversed)
  SXI axis1{1, 0}; // axis types: 1 distance, 2 angle, 3 numerator
  SXI axis2{1, 0};
  SXL dim1{0, 0}; // dimensions of the 2-d array
  SXL dim2{1, 0};
  SXD off1{0.0, 0}; // offsets of array coordinates
  SXD off2{0.0, 0};
  SXD bis1{1.0, 0}; // binning sizes
  SXD bis2{1.0, 0};
  SXD ras1{0.0, 0}; // raster region of the axis (used when the axis is reversed)
  SXD ras2{0.0, 0};
  SXD pix1{1.0, 0}; // pixel sizes [m]
  SXD pix2{1.0, 0};
  SXD cen1{0.0, 0}; // PONI, point of normal incidence
  SXD cen2{0.0, 0};
  SXD dis{1.0, 0};  // distance sample-PONI [m]
  SXD rot1{0.0, 0}; // detector rotations [rad]
  SXD rot2{0.0, 0};
  SXD rot3{0.0, 0};
  SXD wvl{1.0, 0};   // wave length [m]
  SXD bcen1{0.0, 0}; // beam centre
  SXD bcen2{0.0, 0};
  SXD bdis{1.0, 0};  // distance sample-beam centre [m]
  SXD tilt1{0.0, 0}; // detector tilts [rad]
  SXD tilt2{0.0, 0};
  SXD tilt3{0.0, 0};
};
using SXParams = sx_params;

// Number of fields of a parameter set, and their names in field order.
inline constexpr int SX_FIELDS = 27;
inline constexpr const char *SXPARAMS =
    "#pro ori axis1 axis2 dim1 dim2 off1 off2 bis1 bis2 ras1 ras2 "
    "pix1 pix2 cen1 cen2 dis rot1 rot2 rot3 wvl bcen1 bcen2 bdis "
    "tilt1 tilt2 tilt3";

// Error values.
enum SXErrorValue : int {
  SX_SUCCESS = 0,
  SX_NULL_POINTER = 1,
  SX_INVALID_PROJECTION = 2,
  SX_INVALID_ORIENTATION = 3,
  SX_INVALID_AXISTYPE = 4,
  SX_MEMORY_ALLOCATION_ERROR = 5,
  SX_ORDER_CALCULATION_ERROR = 6,
  SX_MATRIX_CALCULATION_ERROR = 7,
  SX_ANGLE_CALCULATION_ERROR = 8,
  SX_BEAMCENTER_CALCULATION_ERROR = 9,
  SX_BEAMDISTANCE_CALCULATION_ERROR = 10,
  SX_CENTER_CALCULATION_ERROR = 11,
  SX_DISTANCE_CALCULATION_ERROR = 12,
  SX_COPY_ERROR = 13,
  SX_ARRAY_TOOSMALL = 14,
  SX_RASTER_ERROR = 15, // SX_RASTER_ERROR + n: error n of the raster copy
};

// Debug flags of sx_debug_set.
inline constexpr int SX_VERBOSE = 0x1;
inline constexpr int SX_LEVEL = 0x6;         // level = (debug >> 1) & 3
inline constexpr int SX_SHOWDATA = 0x8;      // print input and output parameter sets
inline constexpr int SX_SHOWTEMP = 0x10;     // print intermediate matrices and values
inline constexpr int SX_DEBUG = 0x20;        // BEGIN/END lines of every routine
inline constexpr int SX_RASTER_DEBUG = 0x40; // the raster module's trace

// A matrix element below SxEps in magnitude counts as zero; so does a pixel
// size below SxPixEps.
inline constexpr double SxEps = 1e-8;
inline constexpr double SxPixEps = 1e-16;
inline constexpr double rad2deg = 180.0 / std::numbers::pi;

// Releases a parameter set only when this module allocated it; a set handed
// in by the caller stays the caller's.
struct SXParamsRelease {
  bool owned = true;
  void operator()(SXParams *params) const noexcept {
    if (owned) delete params;
  }
};
// The parameter set a routine returns: either the caller's own set (not owned)
// or a new one (owned and released with the handle).
using SXParamsPtr = std::unique_ptr<SXParams, SXParamsRelease>;

// Sets the defaults; none for none.
SXParams *sx_init_params(SXParams *params);
// sx_init_params that fails (none) on none.
SXParams *sx_init(SXParams *params);
// The defaults in `params`, or in a new set when `params` is none (none if
// it cannot be allocated).
SXParamsPtr sx_new(SXParams *params);
// Releases a set from sx_new (if allocated there); returns none.
SXParamsPtr sx_free(SXParamsPtr params);
// Copies the whole set; returns params_out, none when either is none.
SXParams *sx_cp_params(SXParams *params_out, const SXParams *params_in);

// One line per field ("  X pro       =          1 : projection type (1,2)"),
// "X" marking a set value. Returns 0, -1 for no set or a write error.
int sx_pr_params(FILE *out, const SXParams *params);
// With head > 0 first the field-name line SXPARAMS; then every field as "%d ",
// "%ld " or "%.15g ", or "- " when unset, and a newline. The line reads back
// with sx_rd_params. Returns 0, -1 for no set or a write error.
int sx_pr_params_line(FILE *out, const SXParams *params, int head);

// Reads a set from `argv[0..26]` in field order; the list may end early with a
// null entry and the remaining fields keep their defaults. "-", "." and "..."
// leave a field unset; any other entry sets it and its flag: `pro` by name
// ("vesk", "v", "no..." 1; "waxs", "sp", "ewa..." 2) or integer, `ori` as a
// raster orientation text of 3 axes, `axis1` and `axis2` by name ("distance"
// 1, "angle" 2, "numerator" 3) or integer, `dim1` and `dim2` as integers, all
// others as floating-point expressions. `pro`, `axis1` and `axis2` entries
// are lower-cased in place. The set is `params_out` re-initialised, or a new
// one when `params_out` is none. An entry that cannot be read in full gives
// none with the reader's error value (NumScanError for text left after the
// value).
SXParamsPtr sx_rd_params(SXParams *params_out, char **argv, int *perrval);

// The set transformed to raster orientation `ori` (0: the input's; negative:
// the inverse of -ori), with missing beam and PONI values completed. With
// `rot` non-zero a given beam distance (or beam centre with pixel size and a
// distance) counts as knowing the rotations. The result is `params_out`
// (which may be `params_in`) or a new set when `params_out` is none; on
// failure none, with the error value and `params_out` untouched.
SXParamsPtr sx_tf_params(SXParams *params_out, const SXParams *params_in, long ori, int rot,
                         int *perrval);

// sx_tf_params into `params_out` plus the reordering of the data and variance
// arrays (`item_size` bytes per element, `item_number` elements of room in
// each output array) from the input orientation into the output orientation.
// Arrays come in pairs (input and output, which may be the same array); with
// neither pair only the parameters are transformed. Returns 0, or -1 with the
// error value; a failure is found before any array or `params_out` is
// written, except for a raster copy that runs out of memory.
int sx_tf_img(SXParams *params_out, void *data_out, void *variance_out, std::size_t item_number,
              const SXParams *params_in, const void *data_in, const void *variance_in,
              std::size_t item_size, long ori, int rot, int *perrval);

// The text of an error value (at most buflen-1 characters, always
// terminated); none for no buffer or buflen 0.
char *sx_errval2str(char *buffer, std::size_t buflen, int errval);

// Sets the debug flags (and the raster module's trace with SX_RASTER_DEBUG);
// with SX_DEBUG also prints them. sx_debug_set(0) restores the start-up state.
int sx_debug_set(int debug);
int sx_debug();
int sx_level();
// "verbose:0x1,level:0x6,..." with the values of the debug flags.
const char *sx_usage2str();
const char *sx_version();
