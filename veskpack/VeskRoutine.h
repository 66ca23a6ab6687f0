// Geometry routines of the framework: the (offset, pixel size) pairs of the
// reference systems per image block and axis, the header update of the output
// image, and the common ranges of several images along one axis.
#pragma once

#include "VeskDefinition.h"
#include "VeskImage.h"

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
