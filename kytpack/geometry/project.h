// Projections of a two-dimensional image onto one axis: each element of the
// line integrates (or averages) a strip of the image with the area sums of
// the interpolation module.
#pragma once

void project_2(float *line, float *varline, int dim, int imin, int imax, float initvalue,
               float factor, float *data, float *vardat, int dim_1, int dim_2, float f1_1,
               float f3_1, float f1_2, float f3_2, float Df_2, float dummy, float ddummy, int ave);
void project_1u(float *line, float *varline, float *lineweight, float *varlineweight, int dim,
                int imin, int imax, float initvalue, float factor, float *data, float *vardat,
                int dim_1, int dim_2, float f1_1, float f3_1, float Df_1, float f1_2, float f3_2,
                float dummy, float ddummy, int mode);
void project_1(float *line, float *varline, int dim, int imin, int imax, float initvalue,
               float factor, float *data, float *vardat, int dim_1, int dim_2, float f1_1,
               float f3_1, float Df_1, float f1_2, float f3_2, float dummy, float ddummy, int ave);
