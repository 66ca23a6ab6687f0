// Images in memory: the image header block with its header parameters and
// arrays, their allocation and release, the copying of template headers and
// geometry, and the conditioning of input and output images (clip, gnaw,
// bin, value and variance programs, factor and constant, orientation).
#pragma once

#include "VeskDefinition.h"

#include <cstddef>
#include <memory>

// One image in memory. Data and VarDat (Dim[1]*Dim[2] floats, axis 1 running
// fastest) and the two compiled programs belong to the block and are released
// only by free_image_memory. The flag I of every option value: 0 unset (the
// default stands), 1 from the file header or a framework default, -1 from
// the command line.
struct ImageHeaderBlock {
  int blkno;              // index of the image block (0: output)
  int I;                  // 1 while it holds a read or created image header
  long ImNum;             // image number within its file
  int Stream;             // data-file stream, -1 when none
  long StreamOpenMode;    // open mode of that file (IO_New ... IO_Dummy)
  long LoopCount;         // loop steps this block took part in
  long ActualLoopCount;   // loop steps in which the per-image function ran
  std::size_t ImgByteLen; // byte length of Data
  long Dim[4];            // [0] dimensions (2 once allocated), [1], [2] sizes
  float *Data;
  float *VarDat;  // variances of the same shape, or none
  int DoNotScale; // left out when the common extent of several images is computed
  IO_line Header; // name of the library's copy of the input header (pass-header)
  long rori;      // raster orientation given by option
  IO_float MinClip, MaxClip;
  IO_float Const, Factor;
  IO_prog Val, ErrVal;
  IO_long Bin[3];  // [0] dimensions, [1], [2] bin size per axis
  IO_long Gnaw[3]; // [0] dimensions, [1], [2] gnaw radius per axis
  IO_float Shift[3];
  IO_float Dummy, DDummy;
  IO_float Offset[3];
  IO_float Center[3];
  IO_float BinSiz[3];
  IO_float PixSiz[3];
  IO_float SampleDistance;
  IO_float WaveLength;
  IO_float DetRot[4];
  IO_line Title, Time;
  IO_long Orientation;
  IO_long Projection;
  IO_long AxisType[3];
  IO_float BeamCenter[3];
  IO_float BeamDistance;
  IO_float DetTilt[4];
};
typedef ImageHeaderBlock ImgHeadBlk;

// Text buffer of the module for file names and error texts in reports.
inline constexpr std::size_t VeskImageMessageLength = 1024;
extern char VeskImageMessage[VeskImageMessageLength];

// "VeskImage V2.60 Marvane 2016-01-11 (VDV = 2.40, GDV = <data-format version>)"
const char *VeskImageVersion();

// ------------------------------------------------------ header blocks (3.1)

// Puts the defaults into ihb[blkno]; releases nothing.
void init_header_block(ImgHeadBlk ihb[], int blkno);
// An array of n initialised blocks; none when memory is short.
std::unique_ptr<ImgHeadBlk[]> vesk_new_all_images(int n);
// free_image_memory on each of the command block's ImgBlkLen elements.
void vesk_free_all_images(CmdBlk *pcb, ImgHeadBlk ihb[]);
// Allocates Data (filled with DummyFill when DummyFlag is set) and, when
// wanted, VarDat (filled with VarFill when VarFlag is set) for the
// dimensions Dim[1] x Dim[2]. The block must hold no arrays.
void alloc_image_memory(CmdBlk *pcb, const long Dim[], ImgHeadBlk *pihb, float DummyFill,
                        int DummyFlag, int Variance, float VarFill, int VarFlag, int *pstatus);
// Releases arrays, programs and header copy and resets the identity fields.
void free_image_memory(ImgHeadBlk *pihb);
void FreeImage(CmdBlk *pcb, int blkno, ImgHeadBlk ihb[]);
// Makes pout a copy of pin's header with a fresh identity.
void template_header_block(long ImNum, long LoopCount, long ActualLoopCount, std::size_t ImgByteLen,
                           const long Dim[], float *Data, const ImgHeadBlk *pin, ImgHeadBlk *pout);
// Copies the geometry parameters (values and flags as 0 or 1).
void geo_header_copy(const ImgHeadBlk *pin, ImgHeadBlk *pout);
void GeoHeaderCopy(ImgHeadBlk ihb[], int blkin, int blkout);
void DoNotScaleWith(ImgHeadBlk ihb[], int blkno);
// Every field on a line of its own, headed "Image Header Block (blkno = %d)".
void PrintImageHeaderBlock(const ImgHeadBlk *pihb);

// ----------------------------------------------------- conditioning (3.5)

// Clip, gnaw, bin, value program, variance program, factor and constant, in
// this order; with Simulate set (no data read) only the header changes.
void condition_2d(ImgHeadBlk *pihb, IO_float MinClip, IO_float MaxClip, IO_long Gnaw1,
                  IO_long Gnaw2, IO_long Bin1, IO_long Bin2, IO_prog Val, IO_prog ErrVal,
                  IO_float Factor, IO_float Const, IO_long Ave, int Simulate, int Debug,
                  int *pstatus);
void clip_data_2d(float *data, float *vardat, long dim1, long dim2, float dummy, float ddummy,
                  float minclip, int minclipI, float maxclip, int maxclipI);
void gnaw_data_2d(float *data, float *vardat, long dim1, long dim2, float dummy, float ddummy,
                  long gnaw1, long gnaw2, int *pstatus);
// Input and output may be the same arrays; *pdim1, *pdim2 become the binned
// sizes.
void rebin_data_2d(const float *datain, float *dataout, const float *varin, float *varout,
                   long *pdim1, long *pdim2, float dummy, float ddummy, long bin1, long bin2,
                   int ave);
// The number of elements of a dim1 x dim2 float array: false when a size is
// negative or the byte count does not fit the address space.
bool pixel_count(long dim1, long dim2, std::size_t *pcount);
void rebin_float_2d(const float *datain, float *dataout, long *pdim1, long *pdim2, float dummy,
                    float ddummy, long bin1, long bin2, int ave);
void prog_data_2d(float *data, float *vardat, long dim1, long dim2, float dummy, float ddummy,
                  NumProg *program, int *pstatus);
void prog_vardat_2d(float *data, float *vardat, long dim1, long dim2, float dummy, float ddummy,
                    NumProg *program, int *pstatus);
void transform_float_2d(float *data, long dim1, long dim2, float dummy, float ddummy, float factor,
                        float constant);
void mark_float_2d(float *data, long dim1, long dim2, float dummy, float ddummy);
void orientation_float_2d(const float *datain, float *dataout, long dim1, long dim2,
                          long orientation, int *pstatus);
long orientation_header_2d(ImgHeadBlk *pihb, long orientation);
// Help text for the value and variance options.
const char *VeskImageShow();
