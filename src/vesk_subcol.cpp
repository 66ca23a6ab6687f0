// vesk_subcol: averages a band of columns of every image of the second
// sequence into one row profile and subtracts that profile from every column
// of the corresponding image of the first sequence.
//
// Image blocks: 0 the output, 1 the first input (the minuend), 2 the second
// input (the columns to average).
#include "VeskError.h"
#include "VeskImageLoop.h"
#include "VeskOption.h"
#include "VeskParameter.h"
#include "VeskProgram.h"
#include "VeskRoutine.h"
#include "geometry/ipol.h"
#include "geometry/vector_path.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <new>

namespace {

constexpr const char *Version = "vesk_subcol V4.62 2012-01-31, Marvane";
constexpr const char *Usage =
    "[options] \n"
    "             <i1nam> <i2nam> <onam> <i1fst> <i1lst> <i1inc> <i2fst>\n"
    "             <odum> <odim1> <odim2> <i1fac> <i1con> <i2fac> <i2con>\n"
    "             <ofac> <ocon>\n"
    "         --- Average columns of i2 and subtract results from columns of i1 ---";

constexpr const char *SCol1 = "col1"; // first column of the averaged range
constexpr const char *SCol2 = "col2"; // last column of the averaged range

// What the update of an output row takes: the area sums of the row, the
// value of the subtracted column at the row and its variance, and the
// output's dummy rule.
struct RowUpdate {
  const RowSums &sums;
  float line, eline;
  bool ave, dummies;
  float dummy, ddummy;
};

// UPDATE without branches, so that the loops run on vectors: every pixel is
// computed, and those without a sum keep their value. The variance dummy is
// always in use.
VESK_ALWAYS_INLINE void update_row_body(const RowUpdate &u, float *data, float *vardat,
                                        std::size_t width) {
  const int *count = u.sums.count.data();
  const float *sum = u.sums.sum.data(), *weight = u.sums.weight.data();
  const bool ave = u.ave, dummies = u.dummies;
  const float line = u.line, eline = u.eline, dummy = u.dummy, ddummy = u.ddummy;
  for (std::size_t k = 0; k < width; ++k) {
    const float Difference = sum_value(sum[k], weight[k], ave) - line;
    const float Old = data[k];
    const float New = added_to_cell(Old, Difference, dummies, dummy, ddummy);
    data[k] = count[k] != 0 ? New : Old;
  }
  if (!vardat) return;
  const float *varsum = u.sums.varsum.data(), *varweight = u.sums.varweight.data();
  for (std::size_t k = 0; k < width; ++k) {
    const float VarSum = varsum[k];
    const float Sum = variance_value(VarSum, varweight[k], ave) + eline;
    const float Old = vardat[k];
    const float New = added_to_cell(Old, Sum, true, VarDummy, 0.1f);
    vardat[k] = (count[k] != 0) & (VarSum >= 0.0f) ? New : Old;
  }
}

VESK_VECTOR_PATHS(update_row, (const RowUpdate &u, float *data, float *vardat, std::size_t width),
                  (u, data, vardat, width))

// Image blocks of a step.
constexpr int BlockNum = 3;

// The per-image function: output = image 1 - (averaged columns of image 2).
void vesk_subcol(CmdBlk *pcb, long num[], ImgHeadBlk ihb[], int *pstatus) {
  StartCalculation(pcb, ihb, BlockNum, pstatus);
  if (*pstatus != Success) return;

  float Off_1[BlockNum], Off_2[BlockNum], Ps_1[BlockNum], Ps_2[BlockNum];
  StepReference(pcb, ihb, Off_1, Off_2, Ps_1, Ps_2, pstatus);
  if (*pstatus != Success) return;

  const IO_float Col1 = option_float(SCol1, pcb, pcb->ib, num, 1, pstatus);
  if (*pstatus != Success) return;
  const IO_float Col2 = option_float(SCol2, pcb, pcb->ib, num, 1, pstatus);
  if (*pstatus != Success) return;

  // The averaged columns: image 2's extent along axis 1, narrowed by the
  // given limits.
  float W1 = 0.0f, W3 = 0.0f;
  GetSmallRectangle(pcb, ihb, 1, 1, -1, 2, 2, Off_1, Ps_1, Off_2, Ps_2, &W1, &W3);
  if (Col1.I) W1 = Col1.V;
  if (Col2.I) W3 = Col2.V;

  float f1_1[BlockNum], f3_1[BlockNum], Df_1[BlockNum];
  float f1_2[BlockNum], f3_2[BlockNum], Df_2[BlockNum];
  int Imin_1 = 0, Imax_1 = -1, Imin_2 = 0, Imax_2 = -1;
  float Wmin = 0.0f, Wmax = 0.0f, DW = 0.0f;
  GetLinearRange(pcb, ihb, 1, 1, -1, 2, 2, 1, W1, 1, W3, Off_1, Ps_1, Off_2, Ps_2, f1_1, f3_1, Df_1,
                 &Imin_1, &Imax_1, &Wmin, &Wmax, &DW, 1);
  const float col_first = f1_1[2], col_last = f3_1[2];

  // Output rows.
  GetLinearRange(pcb, ihb, 2, 2, 0, 1, BlockNum - 1, 0, 0.0f, 0, 0.0f, Off_1, Ps_1, Off_2, Ps_2,
                 f1_2, f3_2, Df_2, &Imin_2, &Imax_2, &Wmin, &Wmax, &DW, 1);

  ImgHeadBlk &out = ihb[0];
  ImgHeadBlk &in1 = ihb[1];
  ImgHeadBlk &in2 = ihb[2];
  const long rows = out.Dim[2];
  std::unique_ptr<float[]> L(new (std::nothrow) float[rows > 0 ? rows : 1]);
  std::unique_ptr<float[]> EL;
  if (out.VarDat) EL.reset(new (std::nothrow) float[rows > 0 ? rows : 1]);
  if (!L || (out.VarDat && !EL)) {
    *pstatus = NotEnoughMemoryAvailable;
    return;
  }

  const float I2Dummy = in2.Dummy.V, I2DDummy = in2.DDummy.V;
  Projection_2(L.get(), EL.get(), static_cast<int>(rows), Imin_2, Imax_2, I2Dummy, 1.0f, in2.Data,
               in2.VarDat, static_cast<int>(in2.Dim[1]), static_cast<int>(in2.Dim[2]), col_first,
               col_last, f1_2[2], f3_2[2], Df_2[2], I2Dummy, I2DDummy,
               static_cast<int>(pcb->ib[2].Ave.V), pcb->TestBit);

  // Output columns.
  GetLinearRange(pcb, ihb, 1, 1, 0, 1, 1, 0, 0.0f, 0, 0.0f, Off_1, Ps_1, Off_2, Ps_2, f1_1, f3_1,
                 Df_1, &Imin_1, &Imax_1, &Wmin, &Wmax, &DW, 1);

  const int ave = static_cast<int>(pcb->ib[1].Ave.V);
  const float I0Dummy = out.Dummy.V, I0DDummy = out.DDummy.V;
  const long I0Dim_1 = out.Dim[1];

  // The area sums of an output row.
  const std::size_t width = Imax_1 >= Imin_1 ? static_cast<std::size_t>(Imax_1 - Imin_1 + 1) : 0;
  RowSums sums;
  if (!sums.make(width, out.VarDat != nullptr)) {
    *pstatus = NotEnoughMemoryAvailable;
    return;
  }

  // Only image 1's footprint is followed; its corners advance by repeated
  // addition, row by row and pixel by pixel. A sum is never a signalling NaN:
  // dividing it by a weight of 1 changes no bit.
  const float Df1 = Df_1[1], Df2 = Df_2[1];
  const bool dummies = DUMMYDEFINED(I0Dummy, I0DDummy);
  float g2 = f1_2[1];
  for (int i_2 = Imin_2; i_2 <= Imax_2; ++i_2, g2 += Df2) {
    const float line = L[i_2];
    const float eline = EL ? EL[i_2] : -1.0f;
    if (DUMMY(line, I2Dummy, I2DDummy)) continue;
    const float g2end = g2 + Df2;
    float *pI0Data = out.Data + i_2 * I0Dim_1 + Imin_1;
    float *pE0Data = out.VarDat ? out.VarDat + i_2 * I0Dim_1 + Imin_1 : nullptr;
    sums.run(in1, f1_1[1], Df1, g2, g2end);
    update_row({sums, line, eline, ave != 0, dummies, I0Dummy, I0DDummy}, pI0Data,
               pE0Data && eline >= 0.0f ? pE0Data : nullptr, width);
  }
}

// The questions after the files: factor and constant of every block.
void user_io(CmdBlk *pcb, ImgBlk ib[], int *pstatus) {
  struct Block {
    int blkno;
    const char *formula;
  };
  constexpr Block blocks[] = {
      {1, "<1st sequence> = <read 1st sequence> * Factor + Const"},
      {2, "<2nd sequence> = <read 2nd sequence> * Factor + Const"},
      {0, "<output sequence> = (<1st sequence>+<2nd sequence>)*Factor+Const"},
  };
  for (const Block &block : blocks) {
    std::printf("%s\n", block.formula);
    argv_flexp(pcb, "Multiplication factor", &ib[block.blkno].Factor, "1.0", pstatus);
    if (*pstatus != Success) return;
    argv_flexp(pcb, "Addition constant", &ib[block.blkno].Const, "0.0", pstatus);
    if (*pstatus != Success) return;
  }
}

constexpr VeskProgramOption Options[] = {{IO_tpflexp, SCol1, "0.0"}, {IO_tpflexp, SCol2, "0.0"}};

// The echo of the arguments that are set: every line as it is printed, with
// the argument's code in place of its value. "first image in 2" is the first
// image of sequence 1.
constexpr const char *Echo[] = {
    "i/p file 1         : i1nam", "i/p file 2         : i2nam", "o/p file           : onam",
    "first image in 2   : i1fst", "last image         : i1lst", "increment          : i1inc",
    "image in 2         : i2fst", "output dummy       : odum",  "output dimension 1 : odim1",
    "output dimension 2 : odim2", "i/p 1 factor       : i1fac", "i/p 1 constant     : i1con",
    "i/p 2 factor       : i2fac", "i/p 2 constant     : i2con", "output factor      : ofac",
    "output constant    : ocon"};

constexpr VeskProgram Program{Usage, Version, BlockNum, Options, user_io, Echo, vesk_subcol};

} // namespace

int main(int, char *argv[]) {
  return RunVeskProgram(Program, argv);
}
