// The image loop: files and images of all blocks stepped in lock step, the
// per-image function called, the output written when due.
#pragma once

#include "VeskImage.h"

// The per-image function of a program; the init and term functions share it:
// command block, current image number per block, header blocks, status.
using VeskImageFunction = void (*)(CmdBlk *, long *, ImgHeadBlk *, int *);

// Runs `Function` over all file and image numbers of the blocks. With
// `allneeded` a step runs only when every input image was read. Every image
// and every file is released when it returns, also after a failure; a failed
// loop then removes the output files that it made (regular files that were
// not there when it opened them), and the final report is that of the
// failure, not of the releases.
void ImageLoop(CmdBlk *pcb, ImgBlk ib[], VeskImageFunction Function, VeskImageFunction InitFunction,
               VeskImageFunction TermFunction, int allneeded, int *pstatus);
#define IMAGELOOP(pcb, ib, Function, InitFunction, TermFunction, allneeded, pstatus)               \
  ImageLoop(pcb, ib, Function, InitFunction, TermFunction, allneeded, pstatus)

// The image steps of file step `floop` of `floopmax` (file numbers FNum).
void vesk_image_loop(CmdBlk *pcb, ImgBlk ib[], ImgHeadBlk ihb[], long FNum[],
                     VeskImageFunction Function, VeskImageFunction InitFunction,
                     VeskImageFunction TermFunction, int allneeded, long floop, long floopmax,
                     int *pstatus);
// Opens the files of blocks 1.. and then 0 for file numbers FNum, keeping
// the files that are already open and the output file of a pending image.
void vesk_open_all_images(CmdBlk *pcb, ImgBlk ib[], ImgHeadBlk ihb[], long FNum[], int allneeded,
                          int *pstatus);
// Reads image Num[b] of every input block b; an image the block already holds
// is kept. A missing image leaves its block without image (status 0).
void vesk_read_all_images(CmdBlk *pcb, ImgBlk ib[], ImgHeadBlk ihb[], long Num[], long FNum[],
                          int allneeded, int *pstatus);
// Closes the files of blocks 0.. in this order; stops at the first failure.
void vesk_close_all_images(CmdBlk *pcb, ImgBlk ib[], int *pstatus);
// Turns data, variances and geometry of every held image into raster
// orientation `ori` (0: unchanged).
void vesk_tf_all_images(CmdBlk *pcb, ImgBlk ib[], ImgHeadBlk ihb[], long ori, int *pstatus);
// 1 when the output image of block 0 is due for writing after this step.
int image_to_write(CmdBlk *pcb, ImgBlk ib[], int blkno, ImgHeadBlk ihb[], long floop, long floopmax,
                   long loop, long loopmax);

// For per-image functions: the output image has not yet received a step.
int ImageIsNew(int blkno, ImgHeadBlk ihb[]);
// The block's image is the first, respectively the last, of its range.
int ImageIsFirst(CmdBlk *pcb, int blkno, ImgHeadBlk ihb[]);
int ImageIsLast(CmdBlk *pcb, int blkno, ImgHeadBlk ihb[]);
// One input file split into many output files, respectively many input files
// gathered into one output file (set by the running loop).
int Single2Multi();
int Multi2Single();
