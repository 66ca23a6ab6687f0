// The image loop: steps through file numbers (outer loop) and image numbers
// (inner loop) of all image blocks in lock step, keeps the right files open,
// reads the inputs, creates the output, calls the per-image function and
// writes the output image when it is due.
#include "VeskImageLoop.h"

#include "VeskError.h"
#include "VeskImageModule.h"
#include "VeskImageRead.h"
#include "VeskImageWrite.h"
#include "VeskOption.h"
#include "VeskReplacekey.h"
#include "datafile/kytio.h"
#include "datafile/kytio_history.h"
#include "geometry/raster.h"
#include "geometry/sx.h"
#include "text/filename.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

using namespace vesk_image;

namespace {

constexpr const char *key_replacement_failed =
    "ERROR (ImgBlk[% d]): key replacement failed in >>%s<<.\n";
constexpr const char *file_open_trace = "ib[%d].FileName = %s (stream = %d) open\n";

// The loop's modes, computed once per ImageLoop call.
int single2multi = 0;
int multi2single = 0;

// A loop's range of image or file numbers.
struct Range {
  long first;
  long last;
  long inc;
};

// Where a block keeps the range of one of the two loops.
struct RangeFields {
  IO_long ImgBlk::*first;
  IO_long ImgBlk::*last;
  IO_long ImgBlk::*inc;
};
constexpr RangeFields image_numbers = {&ImgBlk::First, &ImgBlk::Last, &ImgBlk::Inc};
constexpr RangeFields file_numbers = {&ImgBlk::FFirst, &ImgBlk::FLast, &ImgBlk::FInc};

// The block's value of `field` where given, else `otherwise`.
long given_or(const ImgBlk &b, IO_long ImgBlk::*field, long otherwise) {
  const IO_long &value = b.*field;
  return value.I ? value.V : otherwise;
}

// The range of a block that leads on its own: first 1, last the first and
// increment 1 unless given.
Range own_range(const ImgBlk &b, RangeFields f) {
  const long first = given_or(b, f.first, 1);
  return {first, given_or(b, f.last, first), given_or(b, f.inc, 1)};
}

// Stores a range into the block's fields, where the loop's tests of first
// and last images and of the write decision read it.
void keep_range(ImgBlk &b, RangeFields f, const Range &r) {
  (b.*f.first).V = r.first;
  (b.*f.last).V = r.last;
  (b.*f.inc).V = r.inc;
}

// The ranges of all blocks, from their given values and, with inputs, from
// `lead`, the range of the leading block 1. The output block 0 then runs as
// many numbers as block 1 from its own first on; blocks 2 and up take block
// 1's first and last, and its increment only where their last was given
// (else 0: they do not limit the loop). Without inputs block 0 leads itself.
void loop_ranges(const ImgBlk ib[], int n, RangeFields f, const Range &lead,
                 std::vector<Range> &ranges) {
  if (n < 2) {
    ranges[0] = own_range(ib[0], f);
    return;
  }
  ranges[1] = lead;
  const long first0 = given_or(ib[0], f.first, lead.first);
  ranges[0] = {first0, given_or(ib[0], f.last, lead.last - lead.first + first0),
               given_or(ib[0], f.inc, lead.inc)};
  for (int b = 2; b < n; ++b)
    ranges[static_cast<std::size_t>(b)] = {
        given_or(ib[b], f.first, lead.first), given_or(ib[b], f.last, lead.last),
        given_or(ib[b], f.inc, (ib[b].*f.last).I ? lead.inc : 0)};
}

// Number of steps of a range: -1 when the increment is 0 (no constraint),
// else (last - first)/inc + 1, at least 1.
long range_count(const Range &r) {
  if (r.inc == 0) return -1;
  return std::max((r.last - r.first) / r.inc + 1, 1L);
}

// The smallest positive count of all blocks, 1 when none is positive.
long loop_length(const std::vector<Range> &ranges) {
  long length = 0;
  for (const Range &r : ranges) {
    const long count = range_count(r);
    if (count > 0 && (length == 0 || count < length)) length = count;
  }
  return length > 0 ? length : 1;
}

// The block's name with header-key references resolved; prints the error
// line on failure.
bool resolve_name(char *buffer, std::size_t buflen, CmdBlk *pcb, ImgBlk ib[], int blkno, long Num[],
                  int *pstatus) {
  linekeyvalue(buffer, buflen, ib[blkno].Name.V, 1, pcb, ib, Num, 1, pstatus);
  if (*pstatus == Success) return true;
  std::printf(key_replacement_failed, blkno, ib[blkno].Name.V);
  return false;
}

enum class Opened { yes, not_found, failed };

// Closes the block's file, releases its image and opens `fname`. A file
// that is not found leaves the block without stream (status 0).
Opened reopen_block(CmdBlk *pcb, ImgBlk ib[], ImgHeadBlk ihb[], int blkno, const char *fname,
                    long FileNumber, int *pstatus) {
  CloseImageFile(pcb, ib, blkno, pstatus);
  if (*pstatus != Success) return Opened::failed;
  FreeImage(pcb, blkno, ihb);
  OpenImageFile(pcb, ib, blkno, fname, FileNumber, ib[blkno].OpenMode.V, pstatus);
  if (*pstatus == FileNotFound) {
    *pstatus = Success;
    return Opened::not_found;
  }
  return *pstatus == Success ? Opened::yes : Opened::failed;
}

// Lowest and highest image numbers of the block's file: 1 and 0 without
// stream.
bool min_max_image(CmdBlk *pcb, ImgBlk ib[], int blkno, long *plow, long *phigh, int *pstatus) {
  *plow = 1;
  *phigh = 0;
  *pstatus = Success;
  if (ib[blkno].Stream < 0 && !no_file(ib[blkno].StreamOpenMode)) return true;
  long low = 1, high = 0;
  const int found = SearchMinMaxImage(pcb, ib, blkno, &low, &high, pstatus);
  if (*pstatus != Success) return false;
  if (found) {
    *plow = low;
    *phigh = high;
  }
  return true;
}

// The common raster orientation of this step (0: none).
long common_orientation(CmdBlk *pcb, ImgBlk ib[], ImgHeadBlk ihb[], long Num[], int firstblk,
                        int *pstatus) {
  *pstatus = Success;
  IO_long &cori = pcb->CommonOrientation;
  if (cori.I <= 0) {
    cori.V = 0;
    return 0;
  }
  if (cori.V == 0) {
    long number = 0;
    if (ib[0].Orientation.I) {
      char text[IO_len];
      linekeyvalue(text, sizeof text, ib[0].Orientation.V, 1, pcb, ib, Num, 0, pstatus);
      if (*pstatus != Success) return 0;
      const char *tail = nullptr;
      int errval = 0;
      number = raster_str2number(3, text, &tail, &errval);
      if (errval) {
        set_message(text);
        *pstatus = InvalidOrientation;
        return 0;
      }
    }
    if (ib[0].Orientation.I && number)
      cori.V = number;
    else
      cori.V = firstblk > 0 ? ihb[firstblk].Orientation.V : 0;
    if (cori.V == 0) cori.V = 1;
  }
  if (pcb->TestBit) std::printf("Common orientation is %ld\n", cori.V);
  return cori.V;
}

// The variance default of a step: with an "err" option of any block, or
// when block 1's file holds variances for its current image.
void variance_default(CmdBlk *pcb, ImgBlk ib[], long Num[], bool anyerr) {
  if (pcb->CreateVariance.I) return;
  if (anyerr) {
    pcb->CreateVariance.V = 1;
    return;
  }
  if (pcb->ImgBlkLen < 2 || ib[1].Memory.V <= 0) return;
  long value = 0;
  if (ib[1].Stream >= 0) {
    int err = 0, st = 0;
    const int exists =
        kyt_test_header(ib[1].Stream, Num[1], static_cast<int>(-ib[1].Memory.V), &err, &st);
    value = (st == 0 && exists == 1) ? 1 : 0;
  }
  pcb->CreateVariance.V = value;
}

// The output image of this step: its file opened when the name changed and
// the image created. False when the step cannot run (status 0: file missing
// with allneeded) or on failure.
bool new_output(CmdBlk *pcb, ImgBlk ib[], ImgHeadBlk ihb[], long Num[], long FNum[], int firstblk,
                long loopmax, VeskImageFunction InitFunction, int allneeded, int *pstatus) {
  char fname[IO_len];
  if (!resolve_name(fname, sizeof fname, pcb, ib, 0, Num, pstatus)) return false;
  const int open = AlreadyOpen(pcb, ib, 0, fname, FNum[0], pstatus);
  if (*pstatus != Success) return false;
  if (!open) {
    if (pcb->TestBit) {
      std::printf("Output file (%s, stream = %d) will be reopen\n", ib[0].FileName, ib[0].Stream);
      std::printf("All unsaved data will be lost.\n");
    }
    const Opened result = reopen_block(pcb, ib, ihb, 0, fname, FNum[0], pstatus);
    if (result == Opened::failed) return false;
    if (result == Opened::not_found && allneeded) return false;
    if (pcb->TestBit) std::printf(file_open_trace, 0, ib[0].FileName, ib[0].Stream);
  }
  pcb->Cycles = ib[0].Inc.V != 0 ? 1 : loopmax;
  FreeImage(pcb, 0, ihb); // a new image needs a block without arrays
  NewImage(pcb, ib, 0, Num, ihb, firstblk > 0 ? &ihb[firstblk] : nullptr, InitFunction, pstatus);
  return *pstatus == Success;
}

} // namespace

int Single2Multi() {
  return single2multi;
}

int Multi2Single() {
  return multi2single;
}

int ImageIsNew(int blkno, ImgHeadBlk ihb[]) {
  return ihb[blkno].ActualLoopCount < 1 ? 1 : 0;
}

int ImageIsFirst(CmdBlk *pcb, int blkno, ImgHeadBlk ihb[]) {
  const ImgBlk &b = pcb->ib[blkno];
  if (ihb[blkno].ImNum != b.First.V) return 0;
  if (multi2single && blkno == 0 && b.FileNumber != b.FFirst.V) return 0;
  return 1;
}

int ImageIsLast(CmdBlk *pcb, int blkno, ImgHeadBlk ihb[]) {
  const ImgBlk &b = pcb->ib[blkno];
  if (multi2single && blkno == 0 && b.FileNumber != b.FLast.V && b.FInc.V != 0) return 0;
  return (ihb[blkno].ImNum == b.Last.V || b.Inc.V == 0) ? 1 : 0;
}

int image_to_write(CmdBlk *pcb, ImgBlk ib[], int blkno, ImgHeadBlk ihb[], long floop, long floopmax,
                   long loop, long loopmax) {
  if (blkno != 0) return 0;
  const bool very_last = loop == loopmax && floop == floopmax;
  if (pcb->Add.I) return ((pcb->Add.V && ihb[0].LoopCount >= pcb->Add.V) || very_last) ? 1 : 0;
  if (ib[0].Inc.V != 0) return 1;
  return (loop == loopmax && (ib[0].FInc.V != 0 || floop == floopmax)) ? 1 : 0;
}

void vesk_close_all_images(CmdBlk *pcb, ImgBlk ib[], int *pstatus) {
  *pstatus = Success;
  for (int b = 0; b < pcb->ImgBlkLen; ++b) {
    CloseImageFile(pcb, ib, b, pstatus);
    if (*pstatus != Success) return;
  }
}

void vesk_tf_all_images(CmdBlk *pcb, ImgBlk ib[], ImgHeadBlk ihb[], long ori, int *pstatus) {
  (void)ib;
  *pstatus = Success;
  if (pcb->TestBit) std::printf("vesk_tf_all_images BEGIN\n");
  for (int b = 0; b < pcb->ImgBlkLen && ori != 0; ++b) {
    ImgHeadBlk &h = ihb[b];
    if (!h.I) continue;
    if (pcb->TestBit > 1) sx_debug_set(SX_SHOWDATA);
    if (pcb->TestBit) std::printf("  vesk_header2params\n");
    SXParams in{}, out{};
    vesk_header2params(&h, &in, pstatus);
    if (*pstatus != Success) {
      set_message("vesk_header2params: error\n");
      break;
    }
    if (pcb->TestBit) std::printf("  sx_tf_img\n");
    const std::size_t items =
        h.Data ? static_cast<std::size_t>(std::max(0L, h.Dim[1]) * std::max(0L, h.Dim[2])) : 0;
    float *var = h.Data ? h.VarDat : nullptr;
    int errval = 0;
    if (sx_tf_img(&out, h.Data, var, items, &in, h.Data, var, sizeof(float), ori, 1, &errval) < 0) {
      char text[VeskImageMessageLength];
      sx_errval2str(text, sizeof text, errval);
      set_message(text);
      *pstatus = Failed;
      break;
    }
    if (pcb->TestBit) std::printf("  vesk_params2header\n");
    vesk_params2header(&h, &out, pstatus);
    if (*pstatus != Success) {
      set_message("vesk_params2header: error\n");
      break;
    }
  }
  sx_debug_set(0);
  if (pcb->TestBit) {
    std::printf("vesk_tf_all_images END\n");
    std::printf("vesk_tf_all_images END (status=%d)\n", *pstatus);
  }
}

void vesk_open_all_images(CmdBlk *pcb, ImgBlk ib[], ImgHeadBlk ihb[], long FNum[], int allneeded,
                          int *pstatus) {
  *pstatus = Success;
  const int n = pcb->ImgBlkLen;
  std::vector<long> numbers;
  try {
    numbers.assign(static_cast<std::size_t>(n), 0);
  } catch (const std::bad_alloc &) {
    *pstatus = NotEnoughMemoryAvailable;
    return;
  }
  for (int k = 0; k < n; ++k)
    numbers[static_cast<std::size_t>(k)] = ib[k].First.V;

  for (int i = 1; i <= n; ++i) {
    const int b = i % n; // blocks 1, 2, ..., then 0
    ImgBlk &blk = ib[b];
    if (!blk.OpenMode.I) std::printf("WARNING (ImgBlk[% d]) : opening mode missing\n", b);
    if ((!blk.OpenMode.I || !(blk.OpenMode.V & IO_DontOpen)) && pcb->TestBit && !blk.Name.I)
      std::printf("INFO (ImgBlk[% d]) : using default file name >>%s<<\n", b, blk.Name.V);

    char fname[IO_len];
    if (!resolve_name(fname, sizeof fname, pcb, ib, b, numbers.data(), pstatus)) return;
    const int open = AlreadyOpen(pcb, ib, b, fname, FNum[b], pstatus);
    if (*pstatus != Success) return;
    if (!open && !(b == 0 && ihb[0].I)) {
      const Opened result = reopen_block(pcb, ib, ihb, b, fname, FNum[b], pstatus);
      if (result == Opened::failed) return;
      if (result == Opened::not_found && allneeded) return;
    }
    if (pcb->TestBit) std::printf(file_open_trace, b, blk.FileName, blk.Stream);

    if (b == 1 && !blk.First.I) {
      long low = 1, high = 0;
      if (!min_max_image(pcb, ib, 1, &low, &high, pstatus)) return;
      numbers[1] = blk.Inc.V > 0 ? low : high;
    }
  }
  *pstatus = Success;
}

void vesk_read_all_images(CmdBlk *pcb, ImgBlk ib[], ImgHeadBlk ihb[], long Num[], long FNum[],
                          int allneeded, int *pstatus) {
  *pstatus = Success;
  for (int b = 1; b < pcb->ImgBlkLen; ++b) {
    ImgBlk &blk = ib[b];
    char fname[IO_len];
    if (!resolve_name(fname, sizeof fname, pcb, ib, b, Num, pstatus)) return;
    const int open = AlreadyOpen(pcb, ib, b, fname, FNum[b], pstatus);
    if (*pstatus != Success) return;
    if (!open) {
      const Opened result = reopen_block(pcb, ib, ihb, b, fname, FNum[b], pstatus);
      if (result == Opened::failed) return;
      if (result == Opened::not_found && allneeded) return;
    }
    if (pcb->TestBit) std::printf(file_open_trace, b, blk.FileName, blk.Stream);

    // An input image with an unchanged number is not read again.
    if (ihb[b].I && ihb[b].ImNum != Num[b]) FreeImage(pcb, b, ihb);
    if (ihb[b].I) continue;

    const long mode = blk.StreamOpenMode | blk.OpenMode.V;
    const bool shown = !no_file(mode);
    if (shown) {
      std::printf((mode & IO_DontReadData) ? "Reading header: %s, Image : %ld"
                                           : "Reading image: %s, Image : %ld",
                  blk.FileName, Num[b]);
      if (blk.Memory.V != 1) std::printf(", Memory : %ld", blk.Memory.V);
    }
    int status = Success;
    const int read =
        (blk.Stream < 0 && !no_file(blk.StreamOpenMode))
            ? 0
            : ((mode & IO_DontReadData) ? ReadImageHeader(pcb, ib, b, Num, ihb, &status)
                                        : ReadImage(pcb, ib, b, Num, ihb, &status));
    if (!read) {
      std::printf(" missing\n");
      if (allneeded) break;
      continue;
    }
    if (status != Success) {
      std::printf("\n");
      *pstatus = status;
      return;
    }
    if (shown) std::printf(" done\n");
  }
  *pstatus = Success;
}

void vesk_image_loop(CmdBlk *pcb, ImgBlk ib[], ImgHeadBlk ihb[], long FNum[],
                     VeskImageFunction Function, VeskImageFunction InitFunction,
                     VeskImageFunction TermFunction, int allneeded, long floop, long floopmax,
                     int *pstatus) {
  *pstatus = Success;
  const int n = pcb->ImgBlkLen;
  std::vector<long> Num;
  std::vector<Range> ranges;
  try {
    Num.assign(static_cast<std::size_t>(n), 0);
    ranges.assign(static_cast<std::size_t>(n), Range{});
  } catch (const std::bad_alloc &) {
    *pstatus = NotEnoughMemoryAvailable;
    return;
  }
  int debug = 0;
  if (pcb->TestBit > 1) debug |= SX_SHOWDATA;
  if (pcb->TestBit > 2) debug |= SX_RASTER_DEBUG;
  if (pcb->TestBit > 3) debug |= SX_DEBUG;
  sx_debug_set(debug);

  bool anyerr = false;
  for (int b = 0; b < n; ++b)
    anyerr = anyerr || ib[b].ErrVal.I != 0;

  // Image ranges. Block 1 leads from the images its file holds, in the
  // direction of its increment; with allneeded it does not run past them.
  Range lead{};
  if (n > 1) {
    long low = 1, high = 0;
    if (!min_max_image(pcb, ib, 1, &low, &high, pstatus)) return;
    ImgBlk &b1 = ib[1];
    lead.inc = given_or(b1, &ImgBlk::Inc, 1);
    lead.first = given_or(b1, &ImgBlk::First, lead.inc < 0 ? high : low);
    lead.last = given_or(b1, &ImgBlk::Last, lead.inc < 0 ? low : high);
    b1.First.V = lead.first;
    b1.Last.V = lead.last;
    if (allneeded) {
      lead.last = lead.inc > 0 ? std::min(lead.last, high) : std::max(lead.last, low);
      if (!b1.Last.I) b1.Last.V = lead.last;
    }
    b1.Inc.V = lead.inc;
  }
  loop_ranges(ib, n, image_numbers, lead, ranges);
  if (n > 1) {
    keep_range(ib[0], image_numbers, ranges[0]);
    if (!ib[0].Memory.I) ib[0].Memory.V = ib[1].Memory.V;
  }
  const long loopmax = loop_length(ranges);
  for (int b = 0; b < n; ++b)
    Num[static_cast<std::size_t>(b)] = ranges[static_cast<std::size_t>(b)].first;

  for (long loop = 1; loop <= loopmax; ++loop) {
    variance_default(pcb, ib, Num.data(), anyerr);
    vesk_read_all_images(pcb, ib, ihb, Num.data(), FNum, allneeded, pstatus);
    if (*pstatus != Success) return;

    bool allfound = true;
    int firstblk = 0;
    for (int b = 1; b < n; ++b) {
      if (!ihb[b].I)
        allfound = false;
      else if (firstblk == 0)
        firstblk = b;
    }

    const long ori = common_orientation(pcb, ib, ihb, Num.data(), firstblk, pstatus);
    if (*pstatus != Success) return;
    vesk_tf_all_images(pcb, ib, ihb, ori, pstatus);
    if (*pstatus != Success) return;

    for (int b = 0; b < n; ++b) {
      const bool input = b > 0;
      if ((!single2multi && !multi2single) || (single2multi && input) || (multi2single && !input))
        ib[b].LoopNumber = Num[static_cast<std::size_t>(b)];
    }
    if (pcb->TestBit)
      for (int b = 1; b < n; ++b)
        PrintImageHeaderBlock(&ihb[b]);

    if (allfound || (!allneeded && firstblk > 0)) {
      if (!ihb[0].I && !ihb[0].Data) {
        if (!new_output(pcb, ib, ihb, Num.data(), FNum, firstblk, loopmax, InitFunction, allneeded,
                        pstatus))
          return; // status 0: output file missing, this file step ends
      }
      SetVeskError(pcb->MainName ? pcb->MainName : "", "Function", nullptr);
      if (pcb->TestBit) PrintImageHeaderBlock(&ihb[0]);
      Function(pcb, Num.data(), ihb, pstatus);
      if (pcb->TestBit) PrintImageHeaderBlock(&ihb[0]);
      if (*pstatus != Success) return;
      for (int b = 0; b < n; ++b)
        ihb[b].ActualLoopCount += 1;
    }
    for (int b = 0; b < n; ++b)
      ihb[b].LoopCount += 1;

    if (!ImageIsNew(0, ihb) && image_to_write(pcb, ib, 0, ihb, floop, floopmax, loop, loopmax)) {
      if (TermFunction) {
        TermFunction(pcb, Num.data(), ihb, pstatus);
        if (*pstatus != Success) return;
      }
      if (!no_file(ib[0].StreamOpenMode | ib[0].OpenMode.V))
        std::printf("Writing : %s, Image : %ld\n", ib[0].FileName, ihb[0].ImNum);
      WriteImage(pcb, ib, 0, ihb, pstatus);
      std::printf("\n");
      pcb->CommonOrientation.V = 0;
      if (*pstatus == Success)
        FreeImage(pcb, 0, ihb);
      else
        keep_report([&] { FreeImage(pcb, 0, ihb); });
      pcb->Cycles = 0;
      if (*pstatus != Success) return;
    }
    for (int b = 0; b < n; ++b)
      Num[static_cast<std::size_t>(b)] += ranges[static_cast<std::size_t>(b)].inc;
  }
  *pstatus = Success;
}

void ImageLoop(CmdBlk *pcb, ImgBlk ib[], VeskImageFunction Function, VeskImageFunction InitFunction,
               VeskImageFunction TermFunction, int allneeded, int *pstatus) {
  *pstatus = Success;
  kyt_history_argv_shorten(VeskHistoryKey);
  kyt_history_take(VeskHistoryKey);
  kyt_history_argv_noquotes(VeskHistoryKey, vesk_version(pcb));
  if (pcb->TestBit) std::printf(" %s\n", "ImageLoop");
  enter("ImageLoop");

  const int n = pcb->ImgBlkLen;
  std::vector<long> FNum;
  std::vector<Range> ranges;
  try {
    FNum.assign(static_cast<std::size_t>(std::max(n, 1)), 0);
    ranges.assign(static_cast<std::size_t>(std::max(n, 1)), Range{});
  } catch (const std::bad_alloc &) {
    *pstatus = NotEnoughMemoryAvailable;
    return;
  }
  std::unique_ptr<ImgHeadBlk[]> ihb = vesk_new_all_images(n);
  if (!ihb || !Function || n < 1) {
    *pstatus = ihb ? NotEnoughBlocks : NotEnoughMemoryAvailable;
    return;
  }

  // Every image and file is released on every way out; the first failure
  // keeps its status and its report (the releases register themselves). A
  // failed loop removes the output files it created, once they are closed.
  forget_created_files();
  auto finish = [&](int status) {
    VeskErrBlk report;
    if (status != Success) report = std::move(VeskErrorBlock);
    vesk_drop_passed_headers();
    vesk_free_all_images(pcb, ihb.get());
    // As vesk_close_all_images, but past a failure the files of the other
    // blocks are closed all the same.
    for (int b = 0; b < n; ++b) {
      int closing = Success;
      CloseImageFile(pcb, ib, b, &closing);
      if (closing != Success && status == Success) {
        status = closing;
        report = std::move(VeskErrorBlock);
      }
    }
    sx_debug_set(0);
    if (status != Success) {
      remove_created_files();
      VeskErrorBlock = std::move(report);
    }
    forget_created_files();
    *pstatus = status;
  };

  // Modes.
  single2multi = multi2single = 0;
  if (n >= 2) {
    bool input_pattern = false;
    for (int b = 1; b < n; ++b)
      input_pattern = input_pattern || filename_has_pattern(ib[b].Name.V);
    const bool output_pattern = filename_has_pattern(ib[0].Name.V);
    single2multi = (!input_pattern && output_pattern) ? 1 : 0;
    multi2single = (input_pattern && !output_pattern) ? 1 : 0;
  }

  int status = Success;
  if (single2multi) {
    ImgBlk &b1 = ib[1];
    if (!b1.First.I || !b1.Last.I) {
      OpenImageFile(pcb, ib, 1, b1.Name.V, b1.FFirst.V, b1.OpenMode.V | IO_Old | IO_FileProtect,
                    &status);
      long low = 1, high = 0;
      if (status == Success) min_max_image(pcb, ib, 1, &low, &high, &status);
      if (status != Success) return finish(status);
      if (!b1.First.I) b1.First = {low, 1};
      if (!b1.Last.I) b1.Last = {high, 1};
      CloseImageFile(pcb, ib, 1, &status);
      if (status != Success) return finish(status);
    }
    for (int b = 1; b < n; ++b) {
      ImgBlk &blk = ib[b];
      if (blk.FFirst.I) blk.First = blk.FFirst;
      if (blk.FLast.I) blk.Last = blk.FLast;
      if (blk.FInc.I) blk.Inc = blk.FInc;
      blk.FFirst = blk.First;
      blk.FLast = blk.Last;
      blk.FInc = blk.Inc;
    }
    if (!ib[0].First.I) ib[0].First = {1, 1};
  }

  // File ranges: block 1 leads on its own numbers.
  ImgBlk &b0 = ib[0];
  loop_ranges(ib, n, file_numbers, n > 1 ? own_range(ib[1], file_numbers) : Range{}, ranges);
  keep_range(b0, file_numbers, ranges[0]);

  const long floopmax = loop_length(ranges);
  for (int b = 0; b < n; ++b)
    FNum[static_cast<std::size_t>(b)] = ranges[static_cast<std::size_t>(b)].first;

  if (!pcb->CommonOrientation.I) pcb->CommonOrientation.I = b0.Orientation.I ? 1 : 0;
  pcb->CommonOrientation.V = 0;

  for (long floop = 1; floop <= floopmax; ++floop) {
    for (int b = 0; b < n; ++b)
      ib[b].LoopNumber = FNum[static_cast<std::size_t>(b)];
    if (multi2single) {
      b0.First = {FNum[0], 1};
      b0.Last = {FNum[0], 1};
    }
    if (single2multi)
      for (int b = 1; b < n; ++b) {
        ib[b].First = {FNum[static_cast<std::size_t>(b)], 1};
        ib[b].Inc = {0, 1};
      }
    vesk_open_all_images(pcb, ib, ihb.get(), FNum.data(), allneeded, &status);
    if (status == Success)
      vesk_image_loop(pcb, ib, ihb.get(), FNum.data(), Function, InitFunction, TermFunction,
                      allneeded, floop, floopmax, &status);
    if (status != Success) return finish(status);
    for (int b = 0; b < n; ++b)
      FNum[static_cast<std::size_t>(b)] += ranges[static_cast<std::size_t>(b)].inc;
  }
  finish(Success);
}
