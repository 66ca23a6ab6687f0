// Reference systems: the pairs (offset, pixel size) per block and axis, and
// the adaption of the output header to the pixel size of the output.
#include "VeskRoutine.h"
#include "text/diag.h"

#include "VeskError.h"
#include "VeskOption.h"
#include "geometry/reference.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr const char *VeskRoutineVersionText = "VeskRoutine : V1.54 Marvane 2016-04-01";
constexpr const char *ModuleName = "VeskRoutine";
constexpr const char *GetReferenceCName = "GetReferenceC";
constexpr const char *GetReferenceParametersCName = "GetReferenceParametersC";
constexpr const char *UpdateImageParametersCName = "UpdateImageParametersC";

// Below this magnitude a pixel size or binning ratio counts as zero.
constexpr double TinyValue = 1e-30;

bool valid_axis(int coordinate) {
  return coordinate == 1 || coordinate == 2;
}

bool is_set(const IO_float &value) {
  return value.I != 0;
}

bool is_fixed(const IO_float &value) {
  return value.I < 0;
}

// True when v is finite also after rounding to float.
bool finite_float(double v) {
  return std::isfinite(static_cast<float>(v));
}

int trace_level(const CmdBlk *pcb) {
  return pcb ? pcb->TestBit : 0;
}

// The parameters a reference system takes from a block, as flags.
enum Need { NeedOffset = 1, NeedCenter = 2, NeedPixSiz = 4, NeedSample = 8, NeedWave = 16 };

// The parameters system RSys needs; -1 for an unknown system.
int needs_of(long RSys) {
  switch (RSys) {
  case IO_Array:
    return 0;
  case IO_Image:
  case IO_Region:
    return NeedOffset;
  case IO_Center:
    return NeedOffset | NeedCenter;
  case IO_Real:
    return NeedOffset | NeedPixSiz;
  case IO_Normal:
    return NeedOffset | NeedPixSiz | NeedCenter;
  case IO_Tangens:
    return NeedOffset | NeedPixSiz | NeedCenter | NeedSample;
  case IO_Vesk:
    return NeedOffset | NeedPixSiz | NeedCenter | NeedSample | NeedWave;
  default:
    return -1;
  }
}

// One parameter of axis c of a block: its flag, its value, its header key
// (with the axis appended for a per-axis one) and the option that gives it.
struct Parameter {
  Need need;
  const IO_float &value;
  const char *key;
  bool per_axis;
  const char *option;
};

// The parameters `needed` of axis c of block `b` that are not set (nothing
// is allocated when all are).
std::vector<Parameter> unset_parameters(const ImgHeadBlk &b, int c, int needed) {
  const Parameter all[] = {{NeedOffset, b.Offset[c], "Offset_", true, "off"},
                           {NeedCenter, b.Center[c], "Center_", true, "cen"},
                           {NeedPixSiz, b.PixSiz[c], "PSize_", true, "pix"},
                           {NeedSample, b.SampleDistance, "SampleDistance", false, "dis"},
                           {NeedWave, b.WaveLength, "WaveLength", false, "wvl"}};
  std::vector<Parameter> unset;
  for (const Parameter &p : all)
    if ((needed & p.need) && !is_set(p.value)) unset.push_back(p);
  return unset;
}

// Says that block `blockno` lacks parameters of system RSys, then which
// ones of axis c, with the header keys and the options that give them.
void missing_parameters(long RSys, int c, int blockno, const std::vector<Parameter> &unset) {
  diag_printf(DiagSeverity::Error, "%s : Missing parameters for the chosen reference system (%s)\n",
              GetReferenceCName, reftostr(RSys));
  const std::string prefix = blockno == 0 ? "-o" : "-i" + std::to_string(blockno);
  std::string keys, options;
  for (const Parameter &p : unset) {
    keys += (keys.empty() ? "" : ", ") + std::string(p.key) + (p.per_axis ? std::to_string(c) : "");
    options += (options.empty() ? "" : ", ") + prefix + p.option;
  }
  diag_printf(DiagSeverity::Error,
              "%s : image block %d has no %s: give %s, or the key in its header\n",
              GetReferenceCName, blockno, keys.c_str(), options.c_str());
}

// The pair of system RSys for one axis of one block, in double. Success,
// Failed (missing parameters, unknown system, with its message), DivByZero
// for a vanishing sample distance, wave length or resulting pixel size, or
// FloatingPointError for a pair that is not finite as float.
int reference_pair(long RSys, const ImgHeadBlk &b, int c, int blockno, double &off, double &ps) {
  const IO_float &O = b.Offset[c];
  const IO_float &C = b.Center[c];
  const IO_float &B = b.BinSiz[c];
  const IO_float &P = b.PixSiz[c];
  const IO_float &S = b.SampleDistance;
  const IO_float &W = b.WaveLength;

  const int needed = needs_of(RSys);
  if (needed < 0) {
    diag_printf(DiagSeverity::Error, "%s : Unknown reference system %ld\n", GetReferenceCName,
                RSys);
    return Failed;
  }
  if (const std::vector<Parameter> unset = unset_parameters(b, c, needed); !unset.empty()) {
    missing_parameters(RSys, c, blockno, unset);
    return Failed;
  }

  if ((RSys == IO_Tangens || RSys == IO_Vesk) && S.V == 0.0f) return DivByZero;
  if (RSys == IO_Vesk && W.V == 0.0f) return DivByZero;

  switch (RSys) {
  case IO_Array:
    ARRAYREF(off, ps);
    break;
  case IO_Image:
    IMAGEREF(off, ps, O.V);
    break;
  case IO_Center:
    CENTERREF(off, ps, O.V, C.V);
    break;
  case IO_Region:
    REALREF(off, ps, O.V, B.V);
    break;
  case IO_Real:
    REALREF(off, ps, O.V, P.V);
    break;
  case IO_Normal:
    NORMALREF(off, ps, O.V, P.V, C.V);
    break;
  case IO_Tangens:
    TANGENSREF(off, ps, O.V, P.V, C.V, S.V);
    break;
  default: // IO_Vesk
    VESKREF(off, ps, O.V, P.V, C.V, S.V, W.V);
    break;
  }
  if (!finite_float(off) || !finite_float(ps)) return FloatingPointError;
  // A pair with pixel size 0 has no inverse: every index would divide by it.
  if (static_cast<float>(ps) == 0.0f) return DivByZero;
  return Success;
}

// Multiplies a field by bin unless an option fixed it. Success, or
// FloatingPointError (field unchanged) when the product overflows a float.
int scale_field(IO_float &field, double bin) {
  if (is_fixed(field)) return Success;
  const double v = static_cast<double>(field.V) * bin;
  if (!finite_float(v)) return FloatingPointError;
  field.V = static_cast<float>(v);
  return Success;
}

} // namespace

const char *VeskRoutineVersion() {
  return VeskRoutineVersionText;
}

// ------------------------------------------------------ reference systems

void GetReferenceC(long RSys, ImgHeadBlk *ihb, int coordinate, int blockno, float *Off, float *Ps,
                   int *pstatus) {
  if (!pstatus) return;
  *pstatus = Success;
  if (!ihb || !Off || !Ps || blockno < 0 || !valid_axis(coordinate)) {
    *pstatus = Failed;
    return;
  }
  double off = 0.0;
  double ps = 0.0;
  const int status = reference_pair(RSys, ihb[blockno], coordinate, blockno, off, ps);
  if (status != Success) {
    *pstatus = status;
    return;
  }
  *Off = static_cast<float>(off);
  *Ps = static_cast<float>(ps);
}

void GetReference(long RSys, int blockno, ImgHeadBlk *ihb, float *Off_1, float *Off_2, float *Ps_1,
                  float *Ps_2, int *pstatus) {
  if (!pstatus) return;
  GetReferenceC(RSys, ihb, 1, blockno, Off_1, Ps_1, pstatus);
  if (*pstatus != Success) return;
  GetReferenceC(RSys, ihb, 2, blockno, Off_2, Ps_2, pstatus);
}

void GetReferenceParametersC(long RSys, CmdBlk *pcb, ImgHeadBlk *ihb, int coordinate, int MinImage,
                             int MaxImage, float *Off, float *Ps, int *pstatus) {
  if (!pstatus) return;
  const int test = trace_level(pcb);
  if (test) std::printf("%s : %s\n", GetReferenceParametersCName, reftostr(RSys));

  SetVeskError(ModuleName, GetReferenceParametersCName, nullptr);
  *pstatus = Success;
  if (!ihb || !Off || !Ps || MinImage < 0 || !valid_axis(coordinate)) {
    *pstatus = Failed;
    return;
  }

  for (int b = MinImage; b <= MaxImage; ++b) {
    GetReferenceC(RSys, ihb, coordinate, b, &Off[b], &Ps[b], pstatus);
    if (*pstatus != Success) return;
  }

  // Output pixel I takes the world coordinate of unshifted pixel I - Shift:
  // the output content moves by +Shift pixels.
  if (MinImage == 0 && MaxImage >= 0 && is_set(ihb[0].Shift[coordinate])) {
    const double off = static_cast<double>(Off[0]) - ihb[0].Shift[coordinate].V;
    if (!finite_float(off)) {
      *pstatus = FloatingPointError;
      return;
    }
    Off[0] = static_cast<float>(off);
  }

  if (test) {
    const unsigned axis = static_cast<unsigned>(coordinate);
    for (int b = MinImage; b <= MaxImage; ++b)
      std::printf("Off_%u[%d] = % g, Ps_%u[%d] = % g\n", axis, b, static_cast<double>(Off[b]), axis,
                  b, static_cast<double>(Ps[b]));
  }
}

void GetReferenceParameters(CmdBlk *pcb, ImgHeadBlk *ihb, int MinImage, int MaxImage, float *Off_1,
                            float *Off_2, float *Ps_1, float *Ps_2, int *pstatus) {
  if (!pstatus) return;
  if (!pcb) {
    *pstatus = Failed;
    return;
  }
  GetReferenceParametersC(pcb->RSys.V, pcb, ihb, 1, MinImage, MaxImage, Off_1, Ps_1, pstatus);
  if (*pstatus != Success) return;
  GetReferenceParametersC(pcb->RSys.V, pcb, ihb, 2, MinImage, MaxImage, Off_2, Ps_2, pstatus);
}

void UpdateImageParametersC(long RSys, CmdBlk *pcb, ImgHeadBlk *ihb, int OutCoordinate,
                            int InCoordinate, int OutImage, int MinImage, int MaxImage,
                            float * /*Off_1*/, float * /*Off_2*/, float *Ps_1, float *Ps_2,
                            int *pstatus) {
  if (!pstatus) return;
  *pstatus = Failed;
  if (trace_level(pcb))
    std::printf("%s : (OutCoordinate %d, InCoordinate %d)\n", UpdateImageParametersCName,
                OutCoordinate, InCoordinate);

  if (OutImage < 0 || MinImage < 0 || MaxImage < MinImage) {
    *pstatus = Success;
    return;
  }

  const float *Ps = nullptr;
  switch (InCoordinate) {
  case 1:
    Ps = Ps_1;
    break;
  case 2:
    Ps = Ps_2;
    break;
  default:
    diag_printf(DiagSeverity::Error, "ERROR: Undefined input coordinate %d in %s\n", InCoordinate,
                UpdateImageParametersCName);
    std::exit(-1);
  }

  if (OutImage == MinImage) {
    *pstatus = Success;
    return;
  }
  if (!ihb || !Ps || !valid_axis(OutCoordinate)) return; // Failed

  const double ps_in = Ps[MinImage];
  const double ps_out = Ps[OutImage];
  if (!std::isfinite(ps_in) || !std::isfinite(ps_out)) {
    *pstatus = FloatingPointError;
    return;
  }
  if (std::fabs(ps_in) < TinyValue) {
    *pstatus = DivByZero;
    return;
  }
  const double bin = ps_out / ps_in;

  ImgHeadBlk &out = ihb[OutImage];
  const int c = OutCoordinate;
  if (RSys == IO_Region || RSys == IO_Real) {
    IO_float &size = RSys == IO_Region ? out.PixSiz[c] : out.BinSiz[c];
    *pstatus = scale_field(size, bin);
    if (*pstatus != Success) return;
    if (!is_fixed(out.Center[c])) {
      if (std::fabs(bin) < TinyValue) {
        *pstatus = DivByZero;
        return;
      }
      const double center = static_cast<double>(out.Center[c].V) / bin;
      if (!finite_float(center)) {
        *pstatus = FloatingPointError;
        return;
      }
      out.Center[c].V = static_cast<float>(center);
    }
  } else {
    *pstatus = scale_field(out.BinSiz[c], bin);
    if (*pstatus != Success) return;
  }
  *pstatus = Success;
}

void UpdateImageParameters(CmdBlk *pcb, ImgHeadBlk *ihb, int MinImage, int MaxImage, float *Off_1,
                           float *Off_2, float *Ps_1, float *Ps_2, int *pstatus) {
  if (!pstatus) return;
  if (!pcb) {
    *pstatus = Failed;
    return;
  }
  UpdateImageParametersC(pcb->RSys.V, pcb, ihb, 1, 1, 0, MinImage, MaxImage, Off_1, Off_2, Ps_1,
                         Ps_2, pstatus);
  if (*pstatus != Success) return;
  UpdateImageParametersC(pcb->RSys.V, pcb, ihb, 2, 2, 0, MinImage, MaxImage, Off_1, Off_2, Ps_1,
                         Ps_2, pstatus);
}
