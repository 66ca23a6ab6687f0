// New output images and the writing of images with their headers: an output
// image is created from the output block's options (optionally on an input
// image as template), tested against its file, filled with dummies, and
// written with its header keys, history, data and variance.
#pragma once

#include "VeskImage.h"

// ------------------------------------------------------------ new images

// Creates the header of image Num[blkno] of block blkno in ihb[blkno],
// optionally copied from `ptemplate`, with the block's options merged in and
// the init function (the per-image signature) called on it. An image that
// already exists in a file opened with image protection is refused
// (ImageProtected) and nothing is written. No arrays are allocated.
void new_image_header(CmdBlk *pcb, ImgBlk ib[], int blkno, long Num[], ImgHeadBlk ihb[],
                      const ImgHeadBlk *ptemplate,
                      void (*InitFunction)(CmdBlk *, long *, ImgHeadBlk *, int *), int *pstatus);
// new_image_header with entry trace and error registration; no arrays, no
// interpolation settings.
void NewImageHeader(CmdBlk *pcb, ImgBlk ib[], int blkno, long Num[], ImgHeadBlk ihb[],
                    const ImgHeadBlk *ptemplate,
                    void (*InitFunction)(CmdBlk *, long *, ImgHeadBlk *, int *), int *pstatus);
// A new image: interpolation settings from the command block, the header as
// above, then Data filled with the dummy value and, when variances are
// created and the block's memory is positive, VarDat filled with -1.
void NewImage(CmdBlk *pcb, ImgBlk ib[], int blkno, long Num[], ImgHeadBlk ihb[],
              const ImgHeadBlk *ptemplate,
              void (*InitFunction)(CmdBlk *, long *, ImgHeadBlk *, int *), int *pstatus);

// ------------------------------------------------------------ writing

// Conditions the image of block blkno with the block's output options, marks
// its dummies and writes header keys, history, data (chain Memory) and the
// variances (chain -Memory). Nothing is written for a dummy file.
void WriteImage(CmdBlk *pcb, ImgBlk ib[], int blkno, ImgHeadBlk ihb[], int *pstatus);
// Writes the header keys and the history of the image into the header of
// (stream, pihb->ImNum, DataChain); the library's error value goes to
// *pErrorValue.
void write_image_header(int stream, int DataChain, CmdBlk *pcb, ImgHeadBlk *pihb, int *pErrorValue,
                        int *pstatus);
// Dummy 0, DDummy from the dummy and offsets 0 where they are unset (flag 1).
void set_output_header_defaults(ImgHeadBlk *pihb);
// Recomputes beam centre, beam distance and tilts from the standard geometry.
void update_beam_params(CmdBlk *pcb, ImgHeadBlk *pihb, int *pstatus);

// Single keys (and a whole header list of the library) into the header of
// the block's current image; nothing is written for a dummy file.
void WriteHeader(CmdBlk *pcb, int blkno, ImgHeadBlk ihb[], const char *header_key, int *pstatus);
void WriteHeaderLine(CmdBlk *pcb, int blkno, ImgHeadBlk ihb[], const char *keyword,
                     const char *Value, int *pstatus);
void WriteHeaderFloat(CmdBlk *pcb, int blkno, ImgHeadBlk ihb[], const char *keyword, float Value,
                      int *pstatus);
void WriteHeaderLong(CmdBlk *pcb, int blkno, ImgHeadBlk ihb[], const char *keyword, long Value,
                     int *pstatus);
// The value (internal units, e.g. radians) converted into `unit` and written
// with the unit text.
void WriteHeaderUnit(CmdBlk *pcb, int blkno, ImgHeadBlk ihb[], const char *keyword, float Value,
                     const char *unit, int *pstatus);

// Forgets every passed header still waiting for the first write into its
// image (the images were abandoned); their files stay as they are.
void vesk_drop_passed_headers();
