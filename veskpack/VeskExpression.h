// Expression values of the framework: the evaluators of the expression module
// on a complete text, with their error values turned into status codes.
#pragma once

// The status code (VeskStatus) of an expression error value.
int errval2status(int errval);

// Evaluates the whole text s: comments and white space are removed first
// ("1 + 2 # sum" is 3); text after a "," is ignored; anything else left over
// gives Failed.
double doubleexpr(const char *s, int *pstatus);
float floatexpr(const char *s, int *pstatus);
long longexpr(const char *s, int *pstatus);

// The float nearest to `value`, rounded as the hardware rounds: beyond the
// float range FLT_MAX up to half a unit above it, infinite from there on (a
// plain conversion is undefined there).
float double2float(double value);
