// Whole-image transformations: rebinning, clipping, a linear transformation
// of the values, gnawing, the affine geometric transformation of one image
// into another with the adaption of the output header, and the intensity
// factor for patterns with cylindrical symmetry.
//
// Every routine works on Dim_1 x Dim_2 float arrays stored row after row and
// never reaches outside them; negative sizes, sizes too large for the address
// space and null arrays leave the data untouched.
#include "VeskRoutine.h"
#include "text/diag.h"

#include "VeskError.h"
#include "VeskOption.h"
#include "geometry/ipol.h"
#include "geometry/reference.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <new>
#include <vector>

namespace {

constexpr const char *ModuleName = "VeskRoutine";

// Dummy and tolerance of variance arrays: -1 marks an unknown variance.
constexpr float VarDDummy = 0.1f;

// Below this magnitude the determinant of an affine map counts as zero.
constexpr double amat_eps = 1e-6;

// The factor of a pixel on the symmetry axis (pi / 2).
constexpr double arc_csym_fac = 1.57079632679489661923;
// Radii up to this count as the origin, where the factor is 0.
constexpr double arc_radius_eps = 1e-32;

// True when [a, a + na) and [b, b + nb) share an element.
bool overlap(const float *a, std::size_t na, const float *b, std::size_t nb) {
  if (!a || !b || na == 0 || nb == 0) return false;
  const std::less<const float *> less;
  return less(a, b + nb) && less(b, a + na);
}

// True when v is finite also after rounding to float.
bool finite_float(double v) {
  return std::isfinite(static_cast<float>(v));
}

void set_status(int *pstatus, int status) {
  if (pstatus) *pstatus = status;
}

} // namespace

// ------------------------------------------------------------ value arrays

void RebinFloat2d(float *dataIn, float *dataOut, long *dim_1, long *dim_2, float dummy,
                  float ddummy, long bin_1, long bin_2, long ave) {
  rebin_float_2d(dataIn, dataOut, dim_1, dim_2, dummy, ddummy, bin_1, bin_2, ave != 0);
}

void ClipFloat2d(float *data, long dim_1, long dim_2, float dummy, float ddummy, float minclip,
                 int minclipI, float maxclip, int maxclipI) {
  std::size_t count = 0;
  if (!data || !pixel_count(dim_1, dim_2, &count) || (!minclipI && !maxclipI)) return;
  // With dummies a clipped value becomes invalid, without it takes the limit.
  // The upper limit is applied to the result of the lower one.
  const bool dummies = DUMMYDEFINED(dummy, ddummy);
  for (std::size_t i = 0; i < count; ++i) {
    float v = data[i];
    if (minclipI && v < minclip) {
      if (!dummies)
        v = minclip;
      else if (NODUMMY(v, dummy, ddummy))
        v = dummy;
    }
    if (maxclipI && v > maxclip) {
      if (!dummies)
        v = maxclip;
      else if (NODUMMY(v, dummy, ddummy))
        v = dummy;
    }
    data[i] = v;
  }
}

void TransformFloat2d(float *data, long dim_1, long dim_2, float dummy, float ddummy, float factor,
                      float constant) {
  transform_float_2d(data, dim_1, dim_2, dummy, ddummy, factor, constant);
}

void GnawFloat2d(float *data, float *vardat, long dim_1, long dim_2, float dummy, float ddummy,
                 long gnaw_1, long gnaw_2, int *pstatus) {
  int status = Success;
  gnaw_data_2d(data, vardat, dim_1, dim_2, dummy, ddummy, gnaw_1, gnaw_2, &status);
  // The context names this routine, not the helper that did the work.
  SetVeskError(ModuleName, "GnawFloat2d", nullptr);
  set_status(pstatus, status);
}

// ------------------------------------------------------------- affine maps

int copy_amat(double t[3][2], double p[3][2]) {
  if (!t || !p) return -1;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j)
      p[i][j] = t[i][j];
  return 0;
}

int invert_amat(double t[3][2], double p[3][2]) {
  if (!t || !p) return -1;
  const double det = t[0][0] * t[1][1] - t[1][0] * t[0][1];
  // A determinant that is not a number has no inverse either.
  if (!(std::fabs(det) >= amat_eps)) return -1;
  double q[3][2];
  q[0][0] = t[1][1] / det;
  q[1][0] = -t[1][0] / det;
  q[2][0] = (t[1][0] * t[2][1] - t[2][0] * t[1][1]) / det;
  q[0][1] = -t[0][1] / det;
  q[1][1] = t[0][0] / det;
  q[2][1] = (t[0][1] * t[2][0] - t[0][0] * t[2][1]) / det;
  return copy_amat(q, p); // p may be t
}

void AffineFloat2d(float *data, float *vardat, long dim_1, long dim_2, float dummy, float ddummy,
                   float *out, float *varout, long odim_1, long odim_2, float odummy, float oddummy,
                   double t[3][2], int isw, int initialize, int *pstatus) {
  SetVeskError(ModuleName, "AffineFloat2d", nullptr);
  set_status(pstatus, Failed);
  if (!t) return;
  // The interpolation routines address the input with int indices.
  std::size_t count = 0;
  std::size_t ocount = 0;
  if (dim_1 > INT_MAX || dim_2 > INT_MAX || !pixel_count(dim_1, dim_2, &count) ||
      !pixel_count(odim_1, odim_2, &ocount))
    return;
  if (ocount > 0 && !out) return;
  if (count == 0) data = vardat = nullptr;

  if (isw < 1 && invert_amat(t, t) != 0) {
    set_status(pstatus, FloatingPointError);
    return;
  }

  // An output that shares memory with the input is computed from a copy of
  // the input, so that no output value is read back as input.
  std::vector<float> datacopy, varcopy;
  const bool shared = overlap(data, count, out, ocount) || overlap(data, count, varout, ocount) ||
                      overlap(vardat, count, out, ocount) || overlap(vardat, count, varout, ocount);
  if (shared) {
    try {
      datacopy.assign(data, data + count);
      if (vardat) varcopy.assign(vardat, vardat + count);
    } catch (const std::bad_alloc &) {
      set_status(pstatus, NotEnoughMemoryAvailable);
      return;
    }
    data = datacopy.data();
    if (vardat) vardat = varcopy.data();
  }

  if (initialize) {
    for (std::size_t i = 0; i < ocount; ++i)
      out[i] = odummy;
    if (varout)
      for (std::size_t i = 0; i < ocount; ++i)
        varout[i] = VarDummy;
  }

  const int d1 = static_cast<int>(dim_1);
  const int d2 = static_cast<int>(dim_2);
  std::size_t k = 0;
  for (long n2 = 0; n2 < odim_2; ++n2) {
    for (long n1 = 0; n1 < odim_1; ++n1, ++k) {
      const double x1 = static_cast<double>(n1);
      const double x2 = static_cast<double>(n2);
      const auto f1 = static_cast<float>(x1 * t[0][0] + x2 * t[1][0] + t[2][0]);
      const auto f2 = static_cast<float>(x1 * t[0][1] + x2 * t[1][1] + t[2][1]);
      if (!varout) {
        float value = 0.0f;
        if (Ipol2ld(data, d1, d2, dummy, ddummy, f1, f2, &value))
          UPDATE(out[k], value, odummy, oddummy);
      } else {
        // The unit square centred on the input position: the footprint of
        // one output pixel, as the bilinear value above is taken at its
        // centre.
        float sum = 0.0f, weight = 0.0f, varsum = 0.0f, varweight = 0.0f;
        if (Isum2ldwE(data, vardat, d1, d2, dummy, ddummy, f1 - 0.5f, f2 - 0.5f, f1 + 0.5f,
                      f2 + 0.5f, &sum, &weight, &varsum, &varweight)) {
          UPDATE(out[k], sum / weight, odummy, oddummy);
          if (varsum >= 0.0f)
            UPDATE(varout[k], varsum / (varweight * varweight), VarDummy, VarDDummy);
        }
      }
    }
  }
  set_status(pstatus, Success);
}

void Affine(CmdBlk *pcb, ImgHeadBlk *ihb, int InputBlock, int OutputBlock, double t[3][2],
            int initialize, int *pstatus) {
  SetVeskError(ModuleName, "Affine", nullptr);
  set_status(pstatus, Failed);
  if (!pstatus || !pcb || !ihb || !t) return;

  const int blocks = pcb->ImgBlkLen;
  if (blocks < 2) {
    diag_printf(DiagSeverity::Error, " ERROR in Affine: Not enough image blocks (%d / 2) found\n",
                blocks);
    return;
  }
  if (InputBlock < 0 || InputBlock >= blocks || OutputBlock < 0 || OutputBlock >= blocks) return;

  std::vector<float> Off_1, Off_2, Ps_1, Ps_2;
  try {
    const auto n = static_cast<std::size_t>(blocks);
    Off_1.assign(n, 0.0f);
    Off_2.assign(n, 0.0f);
    Ps_1.assign(n, 1.0f);
    Ps_2.assign(n, 1.0f);
  } catch (const std::bad_alloc &) {
    *pstatus = NotEnoughMemoryAvailable;
    return;
  }

  GetReferenceParameters(pcb, ihb, 0, blocks - 1, Off_1.data(), Off_2.data(), Ps_1.data(),
                         Ps_2.data(), pstatus);
  if (*pstatus != Success) return;

  // The world map t as a map of input indices to output indices.
  const int i = InputBlock;
  const int o = OutputBlock;
  const double psi_1 = Ps_1[i], psi_2 = Ps_2[i], pso_1 = Ps_1[o], pso_2 = Ps_2[o];
  const double offi_1 = Off_1[i], offi_2 = Off_2[i], offo_1 = Off_1[o], offo_2 = Off_2[o];
  double tp[3][2];
  tp[0][0] = (psi_1 / pso_1) * t[0][0];
  tp[1][0] = (psi_2 / pso_1) * t[1][0];
  tp[2][0] = t[2][0] / pso_1 + offi_1 * tp[0][0] + offi_2 * tp[1][0] - offo_1;
  tp[0][1] = (psi_1 / pso_2) * t[0][1];
  tp[1][1] = (psi_2 / pso_2) * t[1][1];
  tp[2][1] = t[2][1] / pso_2 + offi_1 * tp[0][1] + offi_2 * tp[1][1] - offo_2;
  if (pcb->TestBit)
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 2; ++c)
        std::printf("tp[%d][%d] = %g\n", r, c, tp[r][c]);

  ImgHeadBlk &in = ihb[i];
  ImgHeadBlk &out = ihb[o];
  // tp is inverted in place: output indices to input indices.
  AffineFloat2d(in.Data, in.VarDat, in.Dim[1], in.Dim[2], in.Dummy.V, in.DDummy.V, out.Data,
                out.VarDat, out.Dim[1], out.Dim[2], out.Dummy.V, out.DDummy.V, tp, -1, initialize,
                pstatus);
  if (*pstatus != Success) return;
  SetVeskError(ModuleName, "Affine", nullptr);

  double pp[3][2];
  if (invert_amat(tp, pp) != 0) {
    *pstatus = FloatingPointError;
    return;
  }
  if (pcb->TestBit)
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 2; ++c)
        std::printf("pp[%d][%d] = %g\n", r, c, pp[r][c]);

  // The output header: the new values are computed first and stored only
  // when all of them are finite floats.
  const long rsys = pcb->RSys.V;
  const double s[3] = {0.0, std::hypot(pp[0][0], pp[0][1]), std::hypot(pp[1][0], pp[1][1])};
  const bool binsiz = rsys != IO_Region;
  const bool pixsiz =
      (rsys == IO_Array || rsys == IO_Image || rsys == IO_Center || rsys == IO_Region) &&
      in.PixSiz[1].I && in.PixSiz[2].I;
  const bool center =
      (rsys == IO_Array || rsys == IO_Image || rsys == IO_Region || rsys == IO_Real) &&
      in.Center[1].I && in.Center[2].I;
  double newbin[3] = {0.0, 0.0, 0.0}, newpix[3] = {0.0, 0.0, 0.0}, newcen[3] = {0.0, 0.0, 0.0};
  bool finite = true;
  for (int c = 1; c <= 2; ++c) {
    newbin[c] = static_cast<double>(in.BinSiz[c].V) / s[c];
    newpix[c] = static_cast<double>(in.PixSiz[c].V) / s[c];
    if (binsiz) finite = finite && finite_float(newbin[c]);
    if (pixsiz) finite = finite && finite_float(newpix[c]);
  }
  if (center) {
    const double F_1 = static_cast<double>(in.Center[1].V) - in.Offset[1].V - DAI;
    const double F_2 = static_cast<double>(in.Center[2].V) - in.Offset[2].V - DAI;
    newcen[1] = F_1 * pp[0][0] + F_2 * pp[1][0] + pp[2][0] + out.Offset[1].V + DAI;
    newcen[2] = F_1 * pp[0][1] + F_2 * pp[1][1] + pp[2][1] + out.Offset[2].V + DAI;
    for (int c = 1; c <= 2; ++c) {
      if (o == 0 && out.Shift[c].I) newcen[c] -= out.Shift[c].V;
      finite = finite && finite_float(newcen[c]);
    }
  }
  if (!finite) {
    *pstatus = FloatingPointError;
    return;
  }
  for (int c = 1; c <= 2; ++c) {
    if (binsiz) out.BinSiz[c].V = static_cast<float>(newbin[c]);
    if (pixsiz) out.PixSiz[c].V = static_cast<float>(newpix[c]);
    if (center) out.Center[c].V = static_cast<float>(newcen[c]);
  }
  *pstatus = Success;
}

// ------------------------------------------------- cylindrical symmetry

void arc_lfactor(float *Data, float *EData, int Dim_1, int Dim_2, float Offset_1, float PSize_1,
                 float Center_1, float Offset_2, float PSize_2, float Center_2,
                 float SampleDistance, float WaveLength, float Dummy, float DDummy, float sangle,
                 int rsys, int csym, int s2, int testbit, int *pstatus) {
  SetVeskError(ModuleName, "arc_lfactor", nullptr);
  set_status(pstatus, Success);

  // The pixel sizes in the chosen system.
  double P_1 = 1.0, P_2 = 1.0;
  bool zero_divisor = false;
  switch (rsys) {
  case IO_Center:
    break;
  case IO_Normal:
    P_1 = PSize_1;
    P_2 = PSize_2;
    break;
  case IO_Tangens:
  case IO_Vesk:
    zero_divisor = SampleDistance == 0.0f || (rsys == IO_Vesk && WaveLength == 0.0f);
    P_1 = static_cast<double>(PSize_1) / SampleDistance;
    P_2 = static_cast<double>(PSize_2) / SampleDistance;
    if (rsys == IO_Vesk) {
      P_1 *= WAVENUMBER(WaveLength);
      P_2 *= WAVENUMBER(WaveLength);
    }
    break;
  default:
    diag_printf(DiagSeverity::Error,
                "Only the following reference systems can be chosen:\n%s, %s, %s, %s \n",
                reftostr(IO_Center), reftostr(IO_Normal), reftostr(IO_Tangens), reftostr(IO_Vesk));
    set_status(pstatus, Failed);
    return;
  }
  if (testbit) std::printf("arc_lfactor : %s, P_1 = %g, P_2 = %g\n", reftostr(rsys), P_1, P_2);

  if (!csym && !s2) return;

  // A vanishing sample distance or wave length has no pixel size.
  if (zero_divisor) {
    set_status(pstatus, DivByZero);
    return;
  }
  if (!std::isfinite(P_1) || !std::isfinite(P_2)) {
    set_status(pstatus, FloatingPointError);
    return;
  }
  std::size_t count = 0;
  if (!pixel_count(Dim_1, Dim_2, &count)) {
    set_status(pstatus, Failed);
    return;
  }
  if (count == 0) return;
  if (!Data) {
    set_status(pstatus, Failed);
    return;
  }

  const double cs = std::cos(static_cast<double>(sangle));
  const double sn = std::sin(static_cast<double>(sangle));
  const double o_1 = static_cast<double>(Offset_1) - Center_1 + DAI;
  const double o_2 = static_cast<double>(Offset_2) - Center_2 + DAI;
  std::size_t k = 0;
  for (int i_2 = 0; i_2 < Dim_2; ++i_2) {
    const double w_2 = P_2 * (o_2 + i_2);
    for (int i_1 = 0; i_1 < Dim_1; ++i_1, ++k) {
      if (!NODUMMY(Data[k], Dummy, DDummy)) continue;
      const double w_1 = P_1 * (o_1 + i_1);
      const double r = std::sqrt(w_1 * w_1 + w_2 * w_2);
      double B = 1.0;
      if (csym)
        B = r > arc_radius_eps ? arc_csym_fac * std::fabs(cs * w_2 / r - sn * w_1 / r) : 0.0;
      if (s2) B *= r * r;
      Data[k] = static_cast<float>(B * Data[k]);
      // An unknown (negative) variance stays unknown.
      if (EData && EData[k] >= 0.0f) EData[k] = static_cast<float>(B * B * EData[k]);
    }
  }
}
