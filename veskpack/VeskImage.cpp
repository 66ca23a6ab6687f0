// Image header blocks: defaults, arrays, template headers and geometry copies.
#include "VeskImage.h"

#include "VeskError.h"
#include "VeskImageModule.h"
#include "datafile/kytio.h"
#include "expr/numio.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

char VeskImageMessage[VeskImageMessageLength];

using namespace vesk_image;

namespace {

constexpr const char *module_version = "VeskImage V2.60 Marvane 2016-01-11";
// Version of the header data that the writer stores under "VeskDataVersion".
constexpr const char *vesk_data_version = "2.40";

void set_line(IO_line &line, const char *text, int flag) {
  std::snprintf(line.V, sizeof line.V, "%s", text ? text : "");
  line.I = flag;
}

// A flag copied into a template: only whether the value is set.
int copied(int flag) {
  return flag ? 1 : 0;
}

template <typename T> void copy_value(const T &in, T &out) {
  out.V = in.V;
  out.I = copied(in.I);
}

void release_program(IO_prog &prog) {
  if (prog.V) {
    int ignored = 0;
    num_rmprog(prog.V, &ignored);
  }
  prog.V = nullptr;
  prog.I = 0;
}

// Values 0..n-1 of an array, as "v0 v1 ..." with the flags.
template <typename T> void print_array(const char *name, const T *values, int n) {
  std::printf("  %-16s =", name);
  for (int i = 0; i < n; ++i)
    std::printf(" %g (%d)", static_cast<double>(values[i].V), values[i].I);
  std::printf("\n");
}

template <typename T> void print_value(const char *name, const T &value) {
  std::printf("  %-16s = %g (%d)\n", name, static_cast<double>(value.V), value.I);
}

} // namespace

const char *VeskImageVersion() {
  static char text[256];
  std::snprintf(text, sizeof text, "%s (VDV = %s, GDV = %s)", module_version, vesk_data_version,
                kyt_dataformat_version());
  return text;
}

void init_header_block(ImgHeadBlk ihb[], int blkno) {
  if (!ihb) return;
  ImgHeadBlk &b = ihb[blkno];
  b.blkno = blkno;
  b.I = 0;
  b.ImNum = 0;
  b.Stream = -1;
  b.StreamOpenMode = 0;
  b.LoopCount = 0;
  b.ActualLoopCount = 0;
  b.ImgByteLen = 0;
  for (long &d : b.Dim)
    d = 0;
  b.Data = nullptr;
  b.VarDat = nullptr;
  b.DoNotScale = 0;
  set_line(b.Header, "", 0);
  b.rori = 1;
  b.MinClip = {-FLT_MAX, 0};
  b.MaxClip = {FLT_MAX, 0};
  b.Const = {0.0f, 0};
  b.Factor = {1.0f, 0};
  b.Val = {nullptr, 0};
  b.ErrVal = {nullptr, 0};
  b.Bin[0] = {2, 0};
  b.Gnaw[0] = {2, 0};
  b.Shift[0] = {2.0f, 0};
  for (int k = 1; k < 3; ++k) {
    b.Bin[k] = {1, 0};
    b.Gnaw[k] = {0, 0};
    b.Shift[k] = {0.0f, 0};
  }
  b.Dummy = {0.0f, 0};
  b.DDummy = {0.0f, 0};
  for (int k = 0; k < 3; ++k) {
    b.Offset[k] = {0.0f, 0};
    b.Center[k] = {0.0f, 0};
    b.BinSiz[k] = {1.0f, 0};
    b.PixSiz[k] = {1.0f, 0};
    b.AxisType[k] = {IO_AxisTypeDistance, 0};
    b.BeamCenter[k] = {0.0f, 0};
  }
  b.SampleDistance = {1.0f, 0};
  b.WaveLength = {1.0f, 0};
  for (int k = 0; k < 4; ++k) {
    b.DetRot[k] = {0.0f, 0};
    b.DetTilt[k] = {0.0f, 0};
  }
  set_line(b.Title, "", 0);
  set_line(b.Time, "", 0);
  b.Orientation = {1, 0};
  b.Projection = {IO_ProVesk, 0};
  b.BeamDistance = {1.0f, 0};
}

std::unique_ptr<ImgHeadBlk[]> vesk_new_all_images(int n) {
  if (n <= 0) return nullptr;
  std::unique_ptr<ImgHeadBlk[]> ihb(new (std::nothrow) ImgHeadBlk[static_cast<std::size_t>(n)]);
  if (!ihb) return nullptr;
  for (int i = 0; i < n; ++i)
    init_header_block(ihb.get(), i);
  return ihb;
}

void vesk_free_all_images(CmdBlk *pcb, ImgHeadBlk ihb[]) {
  enter("vesk_free_all_images");
  if (!pcb || !ihb) return;
  for (int i = 0; i < pcb->ImgBlkLen; ++i)
    free_image_memory(&ihb[i]);
}

namespace {

// Arrays of this size and more are large.
constexpr std::size_t large_array = std::size_t{4} << 20;
constexpr std::size_t huge_page = std::size_t{2} << 20;

// Large arrays released by the last steps, kept for the next ones: a step
// allocates the arrays the step before released, and fresh memory would have
// the system clear every page of it again. Six are as many as a step of two
// inputs and an output, with variances, releases. The address sanitizer
// build keeps none, so that it still sees every use of a released array.
struct SpareArray {
  void *p = nullptr;
  std::size_t bytes = 0;
};
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t spare_count = 0;
#else
constexpr std::size_t spare_count = 6;
#endif
std::array<SpareArray, spare_count> spares;

// The array of an image, released with release_image_array. Large arrays
// start on a 2 MiB boundary and ask for huge pages: every step touches each
// page of fresh image memory once, and page faults would cost more than the
// work.
void *image_array(std::size_t bytes) {
  if (bytes < large_array) return std::malloc(bytes);
  // A spare of at least the bytes asked for and less than a huge page more.
  for (SpareArray &s : spares)
    if (s.p && s.bytes >= bytes && s.bytes - bytes < huge_page) return std::exchange(s.p, nullptr);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const std::size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
  void *p = std::aligned_alloc(huge_page, rounded);
  if (p) ::madvise(p, rounded, MADV_HUGEPAGE);
  return p;
#else
  return std::malloc(bytes);
#endif
}

// The bytes an array from malloc or image_array holds, at least `bytes`:
// binning an image keeps its array and shortens its byte length to the
// binned data, so that a released array may hold more than its image says.
std::size_t allocated_bytes(void *p, std::size_t bytes) {
#if defined(__GLIBC__)
  return std::max(bytes, malloc_usable_size(p));
#else
  return bytes;
#endif
}

// Frees an array of at least `bytes` bytes from malloc or image_array, or
// keeps it for the next step when it is large; the oldest spare goes.
void release_image_array(void *p, std::size_t bytes) {
  if (!p) return;
  bytes = allocated_bytes(p, bytes);
  if (bytes < large_array || spares.empty()) {
    std::free(p);
    return;
  }
  std::free(spares.back().p);
  std::move_backward(spares.begin(), spares.end() - 1, spares.end());
  spares.front() = {p, bytes};
}

} // namespace

void alloc_image_memory(CmdBlk *pcb, const long Dim[], ImgHeadBlk *pihb, float DummyFill,
                        int DummyFlag, int Variance, float VarFill, int VarFlag, int *pstatus) {
  enter("alloc_image_memory");
  if (pihb) trace(pcb, "alloc_image_memory", pihb->blkno);
  *pstatus = Success;
  if (!pihb || !Dim) return;
  pihb->LoopCount = 0;
  pihb->ActualLoopCount = 0;
  const long d1 = Dim[1] > 0 ? Dim[1] : 0;
  const long d2 = Dim[2] > 0 ? Dim[2] : 0;
  // The element count must fit the byte length of the block.
  std::size_t count = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(d1), static_cast<std::size_t>(d2), &count) ||
      count > SIZE_MAX / sizeof(float)) {
    *pstatus = NotEnoughMemoryAvailable;
    return;
  }
  pihb->ImgByteLen = count * sizeof(float);
  pihb->Dim[0] = 2;
  pihb->Dim[1] = Dim[1];
  pihb->Dim[2] = Dim[2];
  if (count == 0) {
    pihb->Data = nullptr;
    pihb->VarDat = nullptr;
    return;
  }
  // Released by free_image_memory, the one owner of the block's arrays.
  pihb->Data = static_cast<float *>(image_array(pihb->ImgByteLen));
  if (!pihb->Data) {
    *pstatus = NotEnoughMemoryAvailable;
    return;
  }
  if (DummyFlag) {
    for (std::size_t i = 0; i < count; ++i)
      pihb->Data[i] = DummyFill;
  }
  if (Variance) {
    pihb->VarDat = static_cast<float *>(image_array(pihb->ImgByteLen));
    if (!pihb->VarDat) {
      *pstatus = NotEnoughMemoryAvailable;
      return;
    }
    if (VarFlag) {
      for (std::size_t i = 0; i < count; ++i)
        pihb->VarDat[i] = VarFill;
    }
  }
}

// A block owns the header copy named after its own block number; a copy of
// another block's name (an output made on an input) only refers to it.
bool owns_header_copy(const ImgHeadBlk &b) {
  char own[32];
  std::snprintf(own, sizeof own, "i%u", static_cast<unsigned>(b.blkno));
  return std::strcmp(b.Header.V, own) == 0;
}

void free_image_memory(ImgHeadBlk *pihb) {
  if (!pihb) return;
  if (pihb->Header.I) {
    if (owns_header_copy(*pihb)) kyt_free_header(pihb->Header.V);
    pihb->Header.I = 0;
  }
  release_image_array(pihb->Data, pihb->ImgByteLen);
  release_image_array(pihb->VarDat, pihb->ImgByteLen);
  pihb->Data = nullptr;
  pihb->VarDat = nullptr;
  pihb->Dim[0] = pihb->Dim[1] = pihb->Dim[2] = 0;
  pihb->ImgByteLen = 0;
  pihb->I = 0;
  pihb->LoopCount = 0;
  pihb->ActualLoopCount = 0;
  release_program(pihb->Val);
  release_program(pihb->ErrVal);
}

void FreeImage(CmdBlk *pcb, int blkno, ImgHeadBlk ihb[]) {
  enter("FreeImage");
  trace(pcb, "FreeImage", blkno);
  if (ihb) free_image_memory(&ihb[blkno]);
}

void template_header_block(long ImNum, long LoopCount, long ActualLoopCount, std::size_t ImgByteLen,
                           const long Dim[], float *Data, const ImgHeadBlk *pin, ImgHeadBlk *pout) {
  enter("template_header_block");
  if (!pin || !pout) return;
  pout->ImNum = ImNum;
  pout->LoopCount = LoopCount;
  pout->ActualLoopCount = ActualLoopCount;
  pout->ImgByteLen = ImgByteLen;
  for (int k = 0; k < 3; ++k)
    pout->Dim[k] = Dim ? Dim[k] : 0;
  pout->Data = Data;
  pout->Stream = -1;
  pout->StreamOpenMode = 0;
  pout->DoNotScale = pin->DoNotScale;
  set_line(pout->Header, pin->Header.V, copied(pin->Header.I));
  copy_value(pin->Dummy, pout->Dummy);
  copy_value(pin->DDummy, pout->DDummy);
  set_line(pout->Title, pin->Title.V, copied(pin->Title.I));
  set_line(pout->Time, pin->Time.V, copied(pin->Time.I));

  // The conditioning settings start anew.
  pout->rori = 1;
  pout->MinClip = {-FLT_MAX, 0};
  pout->MaxClip = {FLT_MAX, 0};
  pout->Const = {0.0f, 0};
  pout->Factor = {1.0f, 0};
  pout->Val = {nullptr, 0};
  pout->ErrVal = {nullptr, 0};
  pout->Bin[0] = {2, 0};
  pout->Gnaw[0] = {2, 0};
  pout->Shift[0] = {2.0f, 0};
  for (int k = 1; k < 3; ++k) {
    pout->Bin[k] = {1, 0};
    pout->Gnaw[k] = {0, 0};
    pout->Shift[k] = {0.0f, 0};
  }
  geo_header_copy(pin, pout);
}

void geo_header_copy(const ImgHeadBlk *pin, ImgHeadBlk *pout) {
  if (!pin || !pout || pin == pout) return;
  for (int k = 0; k < 3; ++k) {
    copy_value(pin->Offset[k], pout->Offset[k]);
    copy_value(pin->Center[k], pout->Center[k]);
    copy_value(pin->BinSiz[k], pout->BinSiz[k]);
    copy_value(pin->PixSiz[k], pout->PixSiz[k]);
    copy_value(pin->AxisType[k], pout->AxisType[k]);
    copy_value(pin->BeamCenter[k], pout->BeamCenter[k]);
  }
  copy_value(pin->SampleDistance, pout->SampleDistance);
  copy_value(pin->BeamDistance, pout->BeamDistance);
  copy_value(pin->WaveLength, pout->WaveLength);
  for (int k = 0; k < 4; ++k) {
    copy_value(pin->DetRot[k], pout->DetRot[k]);
    copy_value(pin->DetTilt[k], pout->DetTilt[k]);
  }
  copy_value(pin->Orientation, pout->Orientation);
  copy_value(pin->Projection, pout->Projection);
}

void GeoHeaderCopy(ImgHeadBlk ihb[], int blkin, int blkout) {
  enter("GeoHeaderCopy");
  if (ihb) geo_header_copy(&ihb[blkin], &ihb[blkout]);
}

void DoNotScaleWith(ImgHeadBlk ihb[], int blkno) {
  enter("DoNotScaleWith");
  if (ihb) ihb[blkno].DoNotScale = 1;
}

void PrintImageHeaderBlock(const ImgHeadBlk *pihb) {
  if (!pihb) return;
  const ImgHeadBlk &b = *pihb;
  std::printf("Image Header Block (blkno = %d)\n", b.blkno);
  std::printf("  %-16s = %d\n", "I", b.I);
  std::printf("  %-16s = %ld\n", "ImNum", b.ImNum);
  std::printf("  %-16s = %d\n", "Stream", b.Stream);
  std::printf("  %-16s = %#lx\n", "StreamOpenMode", static_cast<unsigned long>(b.StreamOpenMode));
  std::printf("  %-16s = %ld\n", "LoopCount", b.LoopCount);
  std::printf("  %-16s = %ld\n", "ActualLoopCount", b.ActualLoopCount);
  std::printf("  %-16s = %zu\n", "ImgByteLen", b.ImgByteLen);
  std::printf("  %-16s = %ld %ld %ld\n", "Dim", b.Dim[0], b.Dim[1], b.Dim[2]);
  std::printf("  %-16s = %p\n", "Data", static_cast<const void *>(b.Data));
  std::printf("  %-16s = %p\n", "VarDat", static_cast<const void *>(b.VarDat));
  std::printf("  %-16s = %d\n", "DoNotScale", b.DoNotScale);
  std::printf("  %-16s = %s (%d)\n", "Header", b.Header.V, b.Header.I);
  std::printf("  %-16s = %ld\n", "rori", b.rori);
  print_value("MinClip", b.MinClip);
  print_value("MaxClip", b.MaxClip);
  print_value("Const", b.Const);
  print_value("Factor", b.Factor);
  std::printf("  %-16s = %p (%d)\n", "Val", static_cast<const void *>(b.Val.V), b.Val.I);
  std::printf("  %-16s = %p (%d)\n", "ErrVal", static_cast<const void *>(b.ErrVal.V), b.ErrVal.I);
  print_array("Bin", b.Bin, 3);
  print_array("Gnaw", b.Gnaw, 3);
  print_array("Shift", b.Shift, 3);
  print_value("Dummy", b.Dummy);
  print_value("DDummy", b.DDummy);
  print_array("Offset", b.Offset, 3);
  print_array("Center", b.Center, 3);
  print_array("BinSiz", b.BinSiz, 3);
  print_array("PixSiz", b.PixSiz, 3);
  print_value("SampleDistance", b.SampleDistance);
  print_value("WaveLength", b.WaveLength);
  print_array("DetRot", b.DetRot, 4);
  std::printf("  %-16s = %s (%d)\n", "Title", b.Title.V, b.Title.I);
  std::printf("  %-16s = %s (%d)\n", "Time", b.Time.V, b.Time.I);
  print_value("Orientation", b.Orientation);
  print_value("Projection", b.Projection);
  print_array("AxisType", b.AxisType, 3);
  print_array("BeamCenter", b.BeamCenter, 3);
  print_value("BeamDistance", b.BeamDistance);
  print_array("DetTilt", b.DetTilt, 4);
}
