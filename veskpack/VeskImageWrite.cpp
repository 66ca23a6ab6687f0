// New output images and the writing of images with their headers.
#include "VeskImageWrite.h"

#include "VeskError.h"
#include "VeskImageModule.h"
#include "VeskImageRead.h"
#include "VeskOption.h"
#include "datafile/cmpr.h"
#include "datafile/kytio.h"
#include "geometry/ipol.h"
#include "geometry/sx.h"
#include "text/filename.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <span>
#include <string>

using namespace vesk_image;

namespace {

constexpr const char *vesk_data_version = "2.40";
constexpr const char *degree_unit = "deg";
constexpr float variance_dummy = -1.0f;
constexpr float variance_ddummy = 0.1f;

using InitFn = void (*)(CmdBlk *, long *, ImgHeadBlk *, int *);

// " -- <step> (blkno=%d)" for the steps of a new image.
void step_trace(const CmdBlk *pcb, const char *step, int blkno) {
  if (pcb->TestBit > 1) std::printf(" -- %s (blkno=%d)\n", step, blkno);
}

// The data compression of the library for the writes of one image; set
// back to "None" on every way out.
class CompressionScope {
public:
  explicit CompressionScope(long compression) {
    kyt_set_datacompression(static_cast<int>(compression));
  }
  ~CompressionScope() { kyt_set_datacompression(CMPR_NONE); }
  CompressionScope(const CompressionScope &) = delete;
  CompressionScope &operator=(const CompressionScope &) = delete;
};

// Keys of one output header; each writer stops at the first failure and
// leaves the library's error value in `err`.
struct KeyWriter {
  int stream;
  long number;
  int chain;
  int err = 0;
  int *pstatus;

  bool done(int st) {
    if (st == status_success) return true;
    *pstatus = st;
    return false;
  }
  bool line(const char *key, const char *value) {
    int st = 0;
    kyt_write_header_line(stream, number, chain, key, value, &err, &st);
    return done(st);
  }
  bool flt(const char *key, float value) {
    int st = 0;
    kyt_write_header_float(stream, number, chain, key, value, &err, &st);
    return done(st);
  }
  bool lng(const char *key, long value) {
    int st = 0;
    kyt_write_header_long(stream, number, chain, key, value, &err, &st);
    return done(st);
  }
  bool unit(const char *key, float value, const char *u) {
    int st = 0;
    kyt_write_header_unit(stream, number, chain, key, value, u, &err, &st);
    return done(st);
  }
  bool erase(const char *key) {
    int st = 0;
    kyt_delete_key(stream, number, chain, key, &err, &st);
    return done(st);
  }
  // Writes a set float, does nothing for an unset one.
  bool flt_if(const char *key, const IO_float &v) { return !v.I || flt(key, v.V); }
  bool deg_if(const char *key, const IO_float &v) { return !v.I || unit(key, v.V, degree_unit); }
};

// One geometry key: a float, or an angle written in degrees.
struct GeometryKey {
  const char *key;
  const IO_float *field;
  bool angle;
};

// Writes the set values of a key group, or deletes the whole group (keys
// that may have come in with a passed header).
bool write_group(KeyWriter &w, std::span<const GeometryKey> group, bool write) {
  for (const GeometryKey &g : group) {
    if (!write) {
      if (!w.erase(g.key)) return false;
    } else if (!(g.angle ? w.deg_if(g.key, *g.field) : w.flt_if(g.key, *g.field))) {
      return false;
    }
  }
  return true;
}

// The keys of the output header table, in their order.
bool write_header_keys(KeyWriter &w, const CmdBlk *pcb, const ImgHeadBlk &h) {
  if (!w.line("VeskDataVersion", vesk_data_version)) return false;
  if (!w.flt_if("Dummy", h.Dummy) || !w.flt_if("DDummy", h.DDummy) ||
      !w.flt_if("Offset_1", h.Offset[1]) || !w.flt_if("Offset_2", h.Offset[2]))
    return false;

  // A bin size is written when it is set or when either axis is binned.
  const bool binned = h.BinSiz[1].V != 1.0f || h.BinSiz[2].V != 1.0f;
  if ((h.BinSiz[1].I || binned) && !w.flt("BSize_1", h.BinSiz[1].V)) return false;
  if ((h.BinSiz[2].I || binned) && !w.flt("BSize_2", h.BinSiz[2].V)) return false;

  if (!w.flt_if("PSize_1", h.PixSiz[1]) || !w.flt_if("PSize_2", h.PixSiz[2]) ||
      !w.flt_if("WaveLength", h.WaveLength))
    return false;

  // "beam" absent: standard keys only; "-beam": beam keys only; "+beam": both.
  const GeometryKey standard[] = {
      {"Center_1", &h.Center[1], false},
      {"Center_2", &h.Center[2], false},
      {"SampleDistance", &h.SampleDistance, false},
      {"DetectorRotation_1", &h.DetRot[1], true},
      {"DetectorRotation_2", &h.DetRot[2], true},
      {"DetectorRotation_3", &h.DetRot[3], true},
  };
  const GeometryKey beam[] = {
      {"BeamCenter_1", &h.BeamCenter[1], false}, {"BeamCenter_2", &h.BeamCenter[2], false},
      {"BeamDistance", &h.BeamDistance, false},  {"DetectorTilt_1", &h.DetTilt[1], true},
      {"DetectorTilt_2", &h.DetTilt[2], true},   {"DetectorTilt_3", &h.DetTilt[3], true},
  };
  const int sign = pcb->Beam.I;
  if (!write_group(w, standard, sign >= 0) || !write_group(w, beam, sign != 0)) return false;

  if (h.Title.I && !w.line("Title", h.Title.V)) return false;
  if (h.Time.I && !w.line("Time", h.Time.V)) return false;

  // Orientation, projection and axis types at their defaults only with a
  // passed header, which may carry other values.
  const bool passed = h.Header.I != 0;
  auto shown = [passed](const IO_long &v) { return v.I && (v.V > 1 || passed); };
  if (shown(h.Orientation) && !w.lng("RasterOrientation", h.Orientation.V)) return false;
  if (shown(h.Projection) && !w.line("ProjectionType", protostr(h.Projection.V))) return false;
  if (shown(h.AxisType[1]) && !w.line("AxisType_1", axistostr(h.AxisType[1].V))) return false;
  if (shown(h.AxisType[2]) && !w.line("AxisType_2", axistostr(h.AxisType[2].V))) return false;
  return true;
}

// A passed header waiting for its image: the copy of the template's input
// header that goes into the image's file header with the first write into
// it, so that an image that is never written leaves its file as it was.
struct PendingPass {
  int stream;
  long number;
  int chain;
  std::string list; // the module's own copy of the header list
};
// By block index; a new image of the block replaces its entry.
std::map<int, PendingPass> pending_pass;

void drop_pending_pass(int blkno) {
  const auto it = pending_pass.find(blkno);
  if (it == pending_pass.end()) return;
  kyt_free_header(it->second.list.c_str());
  pending_pass.erase(it);
}

// Copies the header list `from` into the fresh list `to`; false on failure
// (status set).
bool copy_header_list(const char *from, const char *to, int *pstatus) {
  if (!kyt_new_header(to)) {
    *pstatus = ExternalErrorReport;
    return false;
  }
  int err = 0, st = 0;
  const char *key = nullptr, *value = nullptr;
  kyt_first_header_element(from, &key, &value, &err, &st);
  while (st == status_success && key) {
    kyt_add_header_element(to, key, value, &err, &st);
    if (st == status_success) kyt_next_header_element(from, &key, &value, &err, &st);
  }
  return library_ok(err, st, pstatus);
}

// Writes the passed header waiting for this image, if any; false on failure
// (status set).
bool flush_pending_pass(int blkno, int stream, long number, int chain, int *pstatus) {
  const auto it = pending_pass.find(blkno);
  if (it == pending_pass.end()) return true;
  const PendingPass &p = it->second;
  if (p.stream != stream || p.number != number || p.chain != chain) return true;
  int err = 0, st = 0;
  kyt_write_header(stream, number, chain, p.list.c_str(), &err, &st);
  if (!library_ok(err, st, pstatus)) return false;
  drop_pending_pass(blkno);
  return true;
}

// The header block of a single-key writer, or none (status
// HeaderNotInitialized) when it holds no image.
const ImgHeadBlk *key_target(CmdBlk *pcb, int blkno, ImgHeadBlk ihb[], const char *routine,
                             const char *keyword, int *pstatus) {
  *pstatus = Success;
  enter(routine, keyword);
  if (pcb->TestBit) std::printf(" %s (blkno = %d, keyword = %s)\n", routine, blkno, keyword);
  const ImgHeadBlk &h = ihb[blkno];
  if (!h.I) {
    *pstatus = HeaderNotInitialized;
    return nullptr;
  }
  return &h;
}

// Runs one library write into the header of the block's current image.
template <typename Write>
void write_key(CmdBlk *pcb, int blkno, const ImgHeadBlk &h, long mode, int *pstatus, Write write) {
  if (no_file(mode)) return;
  const int chain = static_cast<int>(pcb->ib[blkno].Memory.V);
  if (!flush_pending_pass(blkno, h.Stream, h.ImNum, chain, pstatus)) return;
  int err = 0, st = 0;
  write(h.Stream, h.ImNum, chain, &err, &st);
  library_ok(err, st, pstatus);
}

} // namespace

// ------------------------------------------------------------ new images

void new_image_header(CmdBlk *pcb, ImgBlk ib[], int blkno, long Num[], ImgHeadBlk ihb[],
                      const ImgHeadBlk *ptemplate, InitFn InitFunction, int *pstatus) {
  *pstatus = Success;
  trace(pcb, "new_image_header", blkno);
  const ImgBlk &b = ib[blkno];
  ImgHeadBlk &h = ihb[blkno];

  char full[VeskImageMessageLength];
  if (!filename_full(full, sizeof full, b.FileName))
    std::snprintf(full, sizeof full, "%s", b.FileName);
  set_message(full);
  const long number = Num[blkno];
  const int chain = static_cast<int>(b.Memory.V);

  drop_pending_pass(blkno);
  init_header_block(ihb, blkno);
  step_trace(pcb, "init_header_block", blkno);
  if (pcb->TestBit > 1) PrintImageHeaderBlock(&h);

  if (ptemplate) {
    template_header_block(number, 0, 0, 0, ptemplate->Dim, nullptr, ptemplate, &h);
    step_trace(pcb, "template_header_block", blkno);
  }

  balance_header_block(pcb, blkno, Num, ib, ihb, pstatus);
  if (*pstatus != Success) return;
  step_trace(pcb, "balance_header_block", blkno);

  if (InitFunction) {
    InitFunction(pcb, Num, ihb, pstatus);
    if (*pstatus != Success) return;
    step_trace(pcb, "InitFunction", blkno);
  }

  if (h.Orientation.V < 1 || h.Orientation.V > 16) {
    *pstatus = InvalidOrientation;
    return;
  }

  // The protection checks report the output file, not the last helper run.
  enter("NewImageHeader", full);
  h.Stream = b.Stream;
  h.StreamOpenMode = b.StreamOpenMode;
  if (h.StreamOpenMode & IO_FileProtect) {
    *pstatus = FileProtected;
    return;
  }
  if (no_file(h.StreamOpenMode)) {
    h.I = 1;
    return;
  }
  if (h.Stream < 0) return;

  int err = 0, st = 0;
  const int exists = kyt_test_header(h.Stream, number, chain, &err, &st);
  if (!library_ok(err, st, pstatus)) return;
  if (exists && (h.StreamOpenMode & IO_ImageProtect)) {
    *pstatus = ImageProtected;
    return;
  }
  h.I = 1;
  // Pass-header: the template's input header starts the image's file header;
  // it is written together with the image, never ahead of it.
  if (ptemplate && ptemplate->Header.I) {
    char list[64];
    std::snprintf(list, sizeof list, "vesk_pass_%d", blkno);
    if (!copy_header_list(ptemplate->Header.V, list, pstatus)) {
      kyt_free_header(list);
      return;
    }
    pending_pass[blkno] = {h.Stream, number, chain, list};
  }
}

void NewImageHeader(CmdBlk *pcb, ImgBlk ib[], int blkno, long Num[], ImgHeadBlk ihb[],
                    const ImgHeadBlk *ptemplate, InitFn InitFunction, int *pstatus) {
  *pstatus = Success;
  enter("NewImageHeader", ib[blkno].FileName);
  trace(pcb, "NewImageHeader", blkno);
  new_image_header(pcb, ib, blkno, Num, ihb, ptemplate, InitFunction, pstatus);
}

void NewImage(CmdBlk *pcb, ImgBlk ib[], int blkno, long Num[], ImgHeadBlk ihb[],
              const ImgHeadBlk *ptemplate, InitFn InitFunction, int *pstatus) {
  *pstatus = Success;
  enter("NewImage", ib[blkno].FileName);
  trace(pcb, "NewImage", blkno);

  Ipolmode(pcb->AntiAliased.V ? IPOL_ANTIALIASED : IPOL_NORMAL);
  Ipolweight(pcb->VarianceWeight.V ? IPOL_WEIGHTED : IPOL_EQUAL);
  if (pcb->TestBit > 1)
    std::printf("Interpolation mode is set to %s.\n", Ipolmode2str(Ipolmode(0)));

  new_image_header(pcb, ib, blkno, Num, ihb, ptemplate, InitFunction, pstatus);
  if (*pstatus != Success) return;
  if (ib[blkno].StreamOpenMode & IO_DontReadData) return;

  ImgHeadBlk &h = ihb[blkno];
  step_trace(pcb, "alloc_image_memory", blkno);
  const long dim[3] = {2, h.Dim[1], h.Dim[2]};
  const int variance = pcb->CreateVariance.V && ib[blkno].Memory.V > 0 ? 1 : 0;
  alloc_image_memory(pcb, dim, &h, h.Dummy.V, 1, variance, variance_dummy, 1, pstatus);
  if (*pstatus == NotEnoughMemoryAvailable) {
    enter("NewImage");
    out_of_memory_message(ib[blkno], Num[blkno], dim[1], dim[2]);
  }
}

// ------------------------------------------------------------ writing

void set_output_header_defaults(ImgHeadBlk *pihb) {
  ImgHeadBlk &h = *pihb;
  if (!h.Dummy.I) h.Dummy = {0.0f, 1};
  if (!h.DDummy.I) h.DDummy = {DDSET(h.Dummy.V), 1};
  for (int k = 1; k <= 2; ++k)
    if (!h.Offset[k].I) h.Offset[k] = {0.0f, 1};
}

void update_beam_params(CmdBlk *pcb, ImgHeadBlk *pihb, int *pstatus) {
  *pstatus = Success;
  trace(pcb, "update_beam_params", pihb->blkno);
  const int saved_debug = sx_debug();
  const bool debug = pcb->TestBit > 1;
  if (debug) sx_debug_set(SX_SHOWDATA);
  char text[VeskImageMessageLength];

  SXParams params, completed;
  vesk_header2params(pihb, &params, pstatus);
  if (*pstatus != Success) {
    std::snprintf(text, sizeof text, "vesk_header2params: error (status=%d)\n", *pstatus);
    set_message(text);
  } else {
    int errval = 0;
    if (sx_tf_img(&completed, nullptr, nullptr, 0, &params, nullptr, nullptr, 0, 0, 1, &errval) !=
        0) {
      sx_errval2str(text, sizeof text, errval);
      set_message(text);
      *pstatus = Failed;
    } else {
      vesk_beamparams2header(pihb, &completed, pstatus);
      if (*pstatus != Success) {
        std::snprintf(text, sizeof text, "vesk_beamparams2header: error (status=%d)\n", *pstatus);
        set_message(text);
      }
    }
  }
  if (debug) sx_debug_set(saved_debug);
}

void write_image_header(int stream, int DataChain, CmdBlk *pcb, ImgHeadBlk *pihb, int *pErrorValue,
                        int *pstatus) {
  *pstatus = Success;
  *pErrorValue = RoutineSucceeded;
  trace(pcb, "write_image_header", pihb->blkno);
  set_output_header_defaults(pihb);
  update_beam_params(pcb, pihb, pstatus);
  if (*pstatus != Success) return;

  KeyWriter w{stream, pihb->ImNum, DataChain, 0, pstatus};
  const bool ok = write_header_keys(w, pcb, *pihb);
  *pErrorValue = w.err;
  if (!ok) return;

  // The history is carried on where it can be; a failure here loses no image
  // and is no later failure's reason.
  int err = 0, st = 0;
  kyt_write_header_history(stream, pihb->ImNum, DataChain, VeskHistoryKey, &err, &st);
  if (st != status_success) kyt_clear_system_error();
  *pstatus = Success;
}

void WriteImage(CmdBlk *pcb, ImgBlk ib[], int blkno, ImgHeadBlk ihb[], int *pstatus) {
  *pstatus = Success;
  enter("WriteImage", ib[blkno].FileName);
  trace(pcb, "WriteImage", blkno);
  ImgHeadBlk &h = ihb[blkno];
  if (!h.I) {
    *pstatus = HeaderNotInitialized;
    return;
  }
  const int stream = h.Stream;
  const long number = h.ImNum;
  const int chain = static_cast<int>(ib[blkno].Memory.V);
  const int varchain = -chain;
  if (no_file(h.StreamOpenMode)) return;

  condition_2d(&h, h.MinClip, h.MaxClip, h.Gnaw[1], h.Gnaw[2], h.Bin[1], h.Bin[2], h.Val, h.ErrVal,
               h.Factor, h.Const, ib[blkno].Ave, 0, pcb->TestBit, pstatus);
  if (*pstatus != Success) return;

  if (DUMMYDEFINED(h.Dummy.V, h.DDummy.V) && h.Data)
    mark_float_2d(h.Data, h.Dim[1], h.Dim[2], h.Dummy.V, h.DDummy.V);
  if (h.VarDat) mark_float_2d(h.VarDat, h.Dim[1], h.Dim[2], variance_dummy, variance_ddummy);

  // The conditioning registered its own routines; the writes are this one's.
  enter("WriteImage", ib[blkno].FileName);
  if (!flush_pending_pass(blkno, stream, number, chain, pstatus)) return;
  int err = 0, st = 0;
  write_image_header(stream, chain, pcb, &h, &err, &st);
  if (!library_ok(err, st, pstatus)) return;

  const long dim[3] = {2, h.Dim[1], h.Dim[2]};
  {
    CompressionScope compression(pcb->OutputCompression.V);
    kyt_write_data(stream, number, chain, dim, h.Data, MFloat, &err, &st);
    if (!library_ok(err, st, pstatus)) return;
  }

  if (h.VarDat && chain > 0) {
    kyt_write_header_float(stream, number, varchain, "Dummy", variance_dummy, &err, &st);
    if (!library_ok(err, st, pstatus)) return;
    CompressionScope compression(pcb->OutputCompression.V);
    kyt_write_data(stream, number, varchain, dim, h.VarDat, MFloat, &err, &st);
    if (!library_ok(err, st, pstatus)) return;
  }
}

// ------------------------------------------------------------ single keys

void WriteHeader(CmdBlk *pcb, int blkno, ImgHeadBlk ihb[], const char *header_key, int *pstatus) {
  const ImgHeadBlk *h = key_target(pcb, blkno, ihb, "WriteHeader", header_key, pstatus);
  if (!h) return;
  write_key(
      pcb, blkno, *h, pcb->ib[blkno].StreamOpenMode, pstatus,
      [&](int s, long n, int c, int *e, int *st) { kyt_write_header(s, n, c, header_key, e, st); });
}

void WriteHeaderLine(CmdBlk *pcb, int blkno, ImgHeadBlk ihb[], const char *keyword,
                     const char *Value, int *pstatus) {
  const ImgHeadBlk *h = key_target(pcb, blkno, ihb, "WriteHeaderLine", keyword, pstatus);
  if (!h) return;
  write_key(pcb, blkno, *h, pcb->ib[blkno].StreamOpenMode, pstatus,
            [&](int s, long n, int c, int *e, int *st) {
              kyt_write_header_line(s, n, c, keyword, Value, e, st);
            });
}

void WriteHeaderFloat(CmdBlk *pcb, int blkno, ImgHeadBlk ihb[], const char *keyword, float Value,
                      int *pstatus) {
  const ImgHeadBlk *h = key_target(pcb, blkno, ihb, "WriteHeaderFloat", keyword, pstatus);
  if (!h) return;
  write_key(pcb, blkno, *h, h->StreamOpenMode, pstatus, [&](int s, long n, int c, int *e, int *st) {
    kyt_write_header_float(s, n, c, keyword, Value, e, st);
  });
}

void WriteHeaderLong(CmdBlk *pcb, int blkno, ImgHeadBlk ihb[], const char *keyword, long Value,
                     int *pstatus) {
  const ImgHeadBlk *h = key_target(pcb, blkno, ihb, "WriteHeaderLong", keyword, pstatus);
  if (!h) return;
  write_key(pcb, blkno, *h, h->StreamOpenMode, pstatus, [&](int s, long n, int c, int *e, int *st) {
    kyt_write_header_long(s, n, c, keyword, Value, e, st);
  });
}

void WriteHeaderUnit(CmdBlk *pcb, int blkno, ImgHeadBlk ihb[], const char *keyword, float Value,
                     const char *unit, int *pstatus) {
  const ImgHeadBlk *h = key_target(pcb, blkno, ihb, "WriteHeaderUnit", keyword, pstatus);
  if (!h) return;
  write_key(pcb, blkno, *h, h->StreamOpenMode, pstatus, [&](int s, long n, int c, int *e, int *st) {
    kyt_write_header_unit(s, n, c, keyword, Value, unit, e, st);
  });
}

void vesk_drop_passed_headers() {
  while (!pending_pass.empty())
    drop_pending_pass(pending_pass.begin()->first);
}
