// Geometry routines of the framework: the (offset, pixel size) pairs of the
// reference systems per image block and axis, the header update of the output
// image, and the common ranges of several images along one axis.
#pragma once

#include "VeskDefinition.h"
#include "VeskImage.h"

#include <cmath>
#include <cstddef>
#include <vector>

// "VeskRoutine : V1.54 Marvane 2016-04-01"
const char *VeskRoutineVersion();

// ---------------------------------------------------- reference systems

void GetReferenceC(long RSys, ImgHeadBlk *ihb, int coordinate, int blockno, float *Off, float *Ps,
                   int *pstatus);
void GetReference(long RSys, int blockno, ImgHeadBlk *ihb, float *Off_1, float *Off_2, float *Ps_1,
                  float *Ps_2, int *pstatus);
void GetReferenceParametersC(long RSys, CmdBlk *pcb, ImgHeadBlk *ihb, int coordinate, int MinImage,
                             int MaxImage, float *Off, float *Ps, int *pstatus);
void GetReferenceParameters(CmdBlk *pcb, ImgHeadBlk *ihb, int MinImage, int MaxImage, float *Off_1,
                            float *Off_2, float *Ps_1, float *Ps_2, int *pstatus);
void UpdateImageParametersC(long RSys, CmdBlk *pcb, ImgHeadBlk *ihb, int OutCoordinate,
                            int InCoordinate, int OutImage, int MinImage, int MaxImage,
                            float *Off_1, float *Off_2, float *Ps_1, float *Ps_2, int *pstatus);
void UpdateImageParameters(CmdBlk *pcb, ImgHeadBlk *ihb, int MinImage, int MaxImage, float *Off_1,
                           float *Off_2, float *Ps_1, float *Ps_2, int *pstatus);

// ------------------------------------------------------------- ranges

void GetSmallRectangle(CmdBlk *pcb, ImgHeadBlk *ihb, int OutCoordinate, int InCoordinate,
                       int OutImage, int MinImage, int MaxImage, float *Off_1, float *Ps_1,
                       float *Off_2, float *Ps_2, float *W1, float *W3);
void GetLargeRectangle(CmdBlk *pcb, ImgHeadBlk *ihb, int OutCoordinate, int InCoordinate,
                       int OutImage, int MinImage, int MaxImage, float *Off_1, float *Ps_1,
                       float *Off_2, float *Ps_2, float *W1, float *W3);
void GetLinearRange(CmdBlk *pcb, ImgHeadBlk *ihb, int OutCoordinate, int InCoordinate, int OutImage,
                    int MinImage, int MaxImage, int W1InI, float W1In, int W3InI, float W3In,
                    float *Off_1, float *Ps_1, float *Off_2, float *Ps_2, float *f1, float *f3,
                    float *Df, int *Imin, int *Imax, float *Wmin, float *Wmax, float *DW, int mode);
void GetImageRange(CmdBlk *pcb, ImgHeadBlk *ihb, int MinImage, int MaxImage, float *Off_1,
                   float *Off_2, float *Ps_1, float *Ps_2, float *f1_1, float *f3_1, float *Df_1,
                   float *f1_2, float *f3_2, float *Df_2, int *Imin_1, int *Imax_1, int *Imin_2,
                   int *Imax_2, float *Wmin_1, float *Wmax_1, float *DW_1, float *Wmin_2,
                   float *Wmax_2, float *DW_2, int mode);

// Projections with a trace "+++ <name>" when testbit is set (project.h).
void Projection_2(float *line, float *varline, int dim, int imin, int imax, float initvalue,
                  float factor, float *data, float *vardat, int dim_1, int dim_2, float f1_1,
                  float f3_1, float f1_2, float f3_2, float Df_2, float dummy, float ddummy,
                  int ave, int testbit);
void Projection_1(float *line, float *varline, int dim, int imin, int imax, float initvalue,
                  float factor, float *data, float *vardat, int dim_1, int dim_2, float f1_1,
                  float f3_1, float Df_1, float f1_2, float f3_2, float dummy, float ddummy,
                  int ave, int testbit);
void Projection_1U(float *line, float *varline, float *lineweight, float *varlineweight, int dim,
                   int imin, int imax, float initvalue, float factor, float *data, float *vardat,
                   int dim_1, int dim_2, float f1_1, float f3_1, float Df_1, float f1_2, float f3_2,
                   float dummy, float ddummy, int mode, int testbit);

// The area sums of one output row over the footprints of an input image, in
// buffers kept from row to row: Isum2ldwRow, or Isum2ldwERow when made with
// variances. Footprint k spans f1_1 + k Df_1 (by repeated addition) to the
// next corner on axis 1, and f1_2 to f3_2 on axis 2.
struct RowSums {
  std::vector<int> count;
  std::vector<float> sum, weight, varsum, varweight;
  // Buffers for `width` footprints; false when memory is short.
  bool make(std::size_t width, bool variances);
  void run(const ImgHeadBlk &in, float f1_1, float Df_1, float f1_2, float f3_2);
};

// What the row loops of the programs do with the area sums of a pixel,
// without branches so that the loops run on vectors (the quotients are
// found whether they are used or not).

// The value of an area sum: with `ave` its mean over the weight, except
// for a weight of exactly 1, where the sum stands as it is.
inline float sum_value(float sum, float weight, bool ave) {
  const float quotient = sum / weight;
  return ave && weight != 1.0f ? quotient : sum;
}

// The variance of that value: with `ave` over the squared weight.
inline float variance_value(float varsum, float varweight, bool ave) {
  const float quotient = varsum / (varweight * varweight);
  return ave ? quotient : varsum;
}

// A cell after adding x: a cell that holds the dummy (while dummies are in
// use) takes x, any other adds it.
inline float added_to_cell(float old, float x, bool dummies, float dummy, float ddummy) {
  return dummies & (std::fabs(old - dummy) <= ddummy) ? x : old + x;
}

// ------------------------------------------------ the standard dialogue

// File names, image ranges, output dummy and dimensions of image blocks
// block_1st to block_lst (block 0 the output); ihb holds at least two
// blocks. InitFunction and Extension may be null.
void ArgvBlocks(CmdBlk *pcb, ImgBlk ib[], ImgHeadBlk ihb[],
                void (*InitFunction)(CmdBlk *, long *, ImgHeadBlk *, int *), const char *Extension,
                int block_1st, int block_lst, int *pstatus);
// ArgvBlocks without init function and extension.
void ArgvFilenames(CmdBlk *pcb, ImgBlk ib[], ImgHeadBlk ihb[], int block_1st, int block_lst,
                   int *pstatus);

// ------------------------------------------------ image transformations
//
// Dim_1 x Dim_2 float arrays stored row after row; dummies follow the
// dummy rule (tolerance at least 0.1). Negative sizes, sizes beyond the
// address space and null arrays leave the data untouched.

// Sums (ave 0) or averages the valid values of bin_1 x bin_2 blocks; a block
// without valid value gives dummy, incomplete blocks at the high ends are
// dropped, bins below 1 count as 1. dataOut may equal dataIn; *dim_1 and
// *dim_2 become the binned sizes.
void RebinFloat2d(float *dataIn, float *dataOut, long *dim_1, long *dim_2, float dummy,
                  float ddummy, long bin_1, long bin_2, long ave);
// Values below minclip (minclipI set), then values above maxclip (maxclipI
// set) become dummy while dummies are in use, else take the limit.
void ClipFloat2d(float *data, long dim_1, long dim_2, float dummy, float ddummy, float minclip,
                 int minclipI, float maxclip, int maxclipI);
// v -> constant + factor * v for every valid value; the identity does nothing.
void TransformFloat2d(float *data, long dim_1, long dim_2, float dummy, float ddummy, float factor,
                      float constant);
// Widens every dummy to the ellipse of half axes gnaw_1, gnaw_2 (one step,
// no propagation); gnawed variances become -1. NotEnoughMemoryAvailable
// leaves the data unchanged.
void GnawFloat2d(float *data, float *vardat, long dim_1, long dim_2, float dummy, float ddummy,
                 long gnaw_1, long gnaw_2, int *pstatus);
// An affine map (x_1, x_2) -> (t[0][0] x_1 + t[1][0] x_2 + t[2][0],
//                              t[0][1] x_1 + t[1][1] x_2 + t[2][1]).
// copy_amat copies t to p; invert_amat writes the inverse map to p (which may
// be t) and returns 0, or returns -1 with p unchanged when |det| < 1e-6.
int copy_amat(double t[3][2], double p[3][2]);
int invert_amat(double t[3][2], double p[3][2]);
// Transforms data into out by the map t of input to output indices (isw < 1;
// t is then inverted in place) or of output to input indices (isw >= 1).
// Output pixels are taken bilinearly, or, with varout, as the mean over the
// unit square around the input position with its variance; they accumulate
// with UPDATE, so several inputs go into one output when initialize (fill
// with odummy and -1) is set only for the first. Output arrays that share
// memory with the input are computed from a copy of the input.
// Success, Failed, FloatingPointError (singular t), NotEnoughMemoryAvailable.
void AffineFloat2d(float *data, float *vardat, long dim_1, long dim_2, float dummy, float ddummy,
                   float *out, float *varout, long odim_1, long odim_2, float odummy, float oddummy,
                   double t[3][2], int isw, int initialize, int *pstatus);
// AffineFloat2d of block InputBlock into block OutputBlock by the map t of
// world coordinates of the command block's reference system, with the bin
// size, pixel size and centre of the output header adapted to the scale of
// the map as the system requires. t is not changed.
void Affine(CmdBlk *pcb, ImgHeadBlk *ihb, int InputBlock, int OutputBlock, double t[3][2],
            int initialize, int *pstatus);
// Multiplies every valid value by (pi/2) |sin(phi - sangle)| (csym) and by
// r^2 (s2), with the azimuth phi and the radius r from the centre in the
// center, normal, tangens or vesk system rsys; known variances by the square
// of the factor. Failed with a message for any other system, DivByZero for a
// vanishing sample distance or wave length.
void arc_lfactor(float *Data, float *EData, int Dim_1, int Dim_2, float Offset_1, float PSize_1,
                 float Center_1, float Offset_2, float PSize_2, float Center_2,
                 float SampleDistance, float WaveLength, float Dummy, float DDummy, float sangle,
                 int rsys, int csym, int s2, int testbit, int *pstatus);
