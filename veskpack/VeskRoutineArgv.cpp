// The standard dialogue of the image-sequence programs: the file names of the
// input and output sequences, the image range of the first input sequence,
// the first images of the other inputs, and the output dummy and dimensions
// shown with the values that the output image would get.
#include "VeskRoutine.h"

#include "VeskError.h"
#include "VeskImageRead.h"
#include "VeskImageWrite.h"
#include "VeskInput.h"
#include "VeskOption.h"
#include "text/filename.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr const char *module_name = "VeskRoutine : V1.54 Marvane 2016-04-01";
constexpr const char *gz_suffix = ".gz";

// The default output name made from the name of input block 1: parameter 0
// of the name text without directory, without a final ".gz" and without its
// extension, followed by `Extension`.
std::string output_name_from(const char *input_name, const char *Extension) {
  char buffer[IO_len];
  std::string name = filename_parameter(buffer, sizeof buffer, input_name, 0) ? buffer : "";
  const std::size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  const std::string gz(gz_suffix);
  if (name.size() >= gz.size() && name.compare(name.size() - gz.size(), gz.size(), gz) == 0)
    name.erase(name.size() - gz.size());
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  name += Extension;
  if (name.size() >= static_cast<std::size_t>(IO_len)) name.resize(IO_len - 1);
  return name;
}

std::string format(const char *fmt, long value) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, value);
  return buf;
}

// Closes the input files opened so far; keeps the first failure in *pstatus
// unless a failure is already there.
void close_inputs(CmdBlk *pcb, ImgBlk ib[], int first, int last, int *pstatus) {
  for (int b = first; b <= last; ++b) {
    int status = Success;
    CloseImageFile(pcb, ib, b, &status);
    if (status != Success && *pstatus == Success) *pstatus = status;
  }
}

} // namespace

// On a failure after input files were opened they are closed again before the
// status is returned, so that no stream is left behind.
void ArgvBlocks(CmdBlk *pcb, ImgBlk ib[], ImgHeadBlk ihb[],
                void (*InitFunction)(CmdBlk *, long *, ImgHeadBlk *, int *), const char *Extension,
                int block_1st, int block_lst, int *pstatus) {
  SetVeskError(module_name, "ArgvBlocks", nullptr);
  *pstatus = Success;
  if (block_lst >= pcb->ImgBlkLen) {
    *pstatus = NotEnoughBlocks;
    return;
  }
  const int first_input = std::max(block_1st, 1);
  const bool with_output = block_1st < 1;

  // One image number per block 0 .. block_lst (at least blocks 0 and 1, the
  // ones the header routines below may look at).
  const std::size_t count = static_cast<std::size_t>(std::max(block_lst + 1, 2));
  std::vector<long> num;
  try {
    num.assign(count, 1L);
  } catch (const std::bad_alloc &) {
    std::printf("ERROR: Failed to allocate %lu bytes\n",
                static_cast<unsigned long>(count * sizeof(long)));
    std::exit(-1);
  }

  // The input files: names, opened to find their image ranges.
  int opened = first_input - 1; // last input block with an open file
  long last_lowest = 1;         // lowest image number of the last input opened
  // The failure's error context survives the closing of the inputs.
  auto fail = [&](int status) {
    *pstatus = status;
    const VeskErrBlk context = VeskErrorBlock;
    int ignored = Success;
    close_inputs(pcb, ib, first_input, opened, &ignored);
    VeskErrorBlock = context;
  };
  for (int b = first_input; b <= block_lst; ++b) {
    ImgBlk &blk = ib[b];
    if (!blk.OpenMode.I) {
      blk.OpenMode.V = IO_Old | IO_FileProtect;
      blk.OpenMode.I = 1;
    }
    char defval[IO_len];
    CopyLine(b == 1 ? DefaultInput : ib[b - 1].Name.V, defval, IO_len, 0);
    argv_filename(pcb, format("Input sequence %ld", b).c_str(), ib, b, defval, pstatus);
    if (*pstatus != Success) return fail(*pstatus);

    OpenImageFile(pcb, ib, b, blk.Name.V, blk.FFirst.V, IO_Old | IO_FileProtect, pstatus);
    if (*pstatus != Success) return fail(*pstatus);
    opened = b;
    long lowest = 1, highest = 0;
    SearchMinMaxImage(pcb, ib, b, &lowest, &highest, pstatus);
    if (*pstatus != Success) return fail(*pstatus);
    if (!blk.First.I) blk.First.V = lowest;
    if (!blk.Last.I) blk.Last.V = highest;
    num[static_cast<std::size_t>(b)] = blk.First.V;
    last_lowest = lowest;
  }

  // The output file name.
  if (with_output) {
    ImgBlk &out = ib[0];
    if (!out.OpenMode.I) {
      out.OpenMode.V = IO_ImageProtect;
      out.OpenMode.I = 1;
    }
    std::string defval = out.Name.V;
    if (!out.Name.I) {
      defval = Extension && pcb->ImgBlkLen > 1 ? output_name_from(ib[1].Name.V, Extension)
                                               : std::string(DefaultOutput);
    }
    argv_filename(pcb, "Output sequence", ib, 0, defval.c_str(), pstatus);
    if (*pstatus != Success) return fail(*pstatus);
  }

  // The image range of the first input sequence and its first header.
  if (first_input == 1 && block_lst >= 1 && pcb->ImgBlkLen >= 2) {
    ImgBlk &in = ib[1];
    argv_long(pcb, "First image of input sequence 1", &in.First, in.First.V, pstatus);
    if (*pstatus != Success) return fail(*pstatus);
    const bool on_last_argument = pcb->parg_no && *pcb->parg_no == pcb->argc - 1;
    argv_long(pcb, "Last image of input sequence 1", &in.Last,
              on_last_argument ? in.First.V : in.Last.V, pstatus);
    if (*pstatus != Success) return fail(*pstatus);
    argv_long(pcb, "Increment of input sequence 1", &in.Inc, 1, pstatus);
    if (*pstatus != Success) return fail(*pstatus);

    num[1] = in.First.V;
    ReadImageHeader(pcb, ib, 1, num.data(), ihb, pstatus);
    if (*pstatus != Success) return fail(*pstatus);
    if (pcb->TestBit) PrintImageHeaderBlock(&ihb[1]);
  }

  // The first images of the other input sequences.
  for (int b = std::max(first_input, 2); b <= block_lst; ++b) {
    argv_long(pcb, format("First image of input sequence %ld", b).c_str(), &ib[b].First,
              ib[b].First.V, pstatus);
    if (*pstatus != Success) return fail(*pstatus);
  }

  // The output header, shown through its dummy and dimensions.
  if (with_output) {
    ImgBlk &out = ib[0];
    num[0] = out.First.I ? out.First.V : last_lowest;
    const ImgHeadBlk *ptemplate = pcb->ImgBlkLen >= 2 && ihb[1].I ? &ihb[1] : nullptr;
    NewImageHeader(pcb, ib, 0, num.data(), ihb, ptemplate, InitFunction, pstatus);
    if (*pstatus != Success) return fail(*pstatus);

    char prompt[IO_len];
    std::snprintf(prompt, sizeof prompt, "Output dummy, e.g. %g",
                  static_cast<double>(ihb[0].Dummy.V));
    argv_flexp(pcb, prompt, &out.Dummy, "", pstatus);
    if (*pstatus != Success) return fail(*pstatus);
    for (int k = 1; k <= 2; ++k) {
      std::snprintf(prompt, sizeof prompt, "Output dimension %d, e.g. %ld", k, ihb[0].Dim[k]);
      char defval[IO_len];
      CopyLine(out.Dim[k].I ? out.Dim[k].V : "", defval, IO_len, 0);
      argv_lvexp(pcb, prompt, &out.Dim[k], defval, pstatus);
      if (*pstatus != Success) return fail(*pstatus);
    }
  }

  close_inputs(pcb, ib, first_input, opened, pstatus);
}

void ArgvFilenames(CmdBlk *pcb, ImgBlk ib[], ImgHeadBlk ihb[], int block_1st, int block_lst,
                   int *pstatus) {
  ArgvBlocks(pcb, ib, ihb, nullptr, nullptr, block_1st, block_lst, pstatus);
}
