// Opening image files and reading images into header blocks: the file of an
// image block is a stream of the data-file library; an image is read with its
// header keys, merged with the user's options for the block and conditioned.
#pragma once

#include "VeskImage.h"
#include "geometry/sx.h"

#include <cstddef>
#include <string>

// The data-file library's text for an error value; the reporter registered
// with every library failure of this module.
std::string ReportVeskImageError(int ErrorValue);

// ------------------------------------------------------------- files

// Resolves the block's file name (header-key references, number parameters,
// file number n) and opens it in open mode `OpenMode` (IO_New ... IO_Dummy).
// "/dev/null" is a dummy file: no stream, images filled with the dummy value.
// Sets the block's Stream, StreamOpenMode, FileNumber and FileName.
void OpenImageFile(CmdBlk *pcb, ImgBlk ib[], int blkno, const char *fname, long FileNumber,
                   long OpenMode, int *pstatus);
// The stream already open for this file and mode, else a newly opened one;
// -1 on failure (status set).
int reopen_image_file(const char *fullname, const char *mode, int *pstatus);
// Closes the block's stream unless another block still uses it; the block
// is left without stream and name.
void CloseImageFile(CmdBlk *pcb, ImgBlk ib[], int blkno, int *pstatus);
// 1 when no other block uses the block's stream.
int StreamCanBeClosed(CmdBlk *pcb, ImgBlk ib[], int blkno, int *pstatus);
// 1 when the block's open file is the file of `fname` with file number n.
int AlreadyOpen(CmdBlk *pcb, ImgBlk ib[], int blkno, const char *fname, long FileNumber,
                int *pstatus);
// The lowest and highest image numbers of the block's file; lowest 1 and
// highest 0 for a file that is not read. Returns the library's result.
int SearchMinMaxImage(CmdBlk *pcb, ImgBlk ib[], int blkno, long *pMinImage, long *pMaxImage,
                      int *pstatus);

// ------------------------------------------------------------- images

// Reads image Num[blkno] of the block into ihb[blkno]: 1 when read (or when
// reading failed, status set), 0 when it was not read (status set). An image
// the block still holds is released first; a failed read leaves the header
// block without arrays. The header blocks must have been initialised.
int ReadImage(CmdBlk *pcb, ImgBlk ib[], int blkno, long Num[], ImgHeadBlk ihb[], int *pstatus);
// The same without the data.
int ReadImageHeader(CmdBlk *pcb, ImgBlk ib[], int blkno, long Num[], ImgHeadBlk ihb[],
                    int *pstatus);
int read_vesk_image(CmdBlk *pcb, ImgBlk ib[], int blkno, long Num[], ImgHeadBlk ihb[], int DontRead,
                    int *pstatus);

// Merges the block's options into ihb[blkno] (a given option overrides the
// header value and gets the flag -1), applies the dummy rules and completes
// the detector geometry.
void balance_header_block(CmdBlk *pcb, int blkno, long Num[], ImgBlk ib[], ImgHeadBlk ihb[],
                          int *pstatus);
void BalanceHeaderBlock(CmdBlk *pcb, ImgBlk ib[], int blkno, long Num[], ImgHeadBlk ihb[],
                        int *pstatus);

// The sizes of the block's current image, from the "dim" options or from the
// file; -1 where unknown. 1 when the sizes are known.
int ReadImageDimension(CmdBlk *pcb, int blkno, ImgHeadBlk ihb[], long *pDim1, long *pDim2,
                       int *pstatus);

// One header key of the block's current image; 1 when found. The text is
// cut to buflen-1 characters.
int ReadHeaderLine(CmdBlk *pcb, int blkno, ImgHeadBlk ihb[], const char *keyword, char *buffer,
                   std::size_t buflen, int *pstatus);
int ReadHeaderFloat(CmdBlk *pcb, int blkno, ImgHeadBlk ihb[], const char *keyword, float *pvalue,
                    int *pstatus);
int ReadHeaderLong(CmdBlk *pcb, int blkno, ImgHeadBlk ihb[], const char *keyword, long *pvalue,
                   int *pstatus);

// ------------------------------------------------------------- geometry

// Header block to detector-geometry parameter set.
void vesk_header2params(const ImgHeadBlk *pihb, SXParams *params, int *pstatus);
// Parameter set back to the header block.
void vesk_params2header(ImgHeadBlk *pihb, const SXParams *params, int *pstatus);
// Only the beam centre, beam distance and tilts back to the header block.
void vesk_beamparams2header(ImgHeadBlk *pihb, const SXParams *params, int *pstatus);
