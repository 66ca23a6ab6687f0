// BSL input: data sets of a header file naming binary files of frames.
#include "kytio_open.h"

int open_as_bsl_file(const char *, const char *, int *pErrorValue, int *pstatus) {
  kyt_set_result(pErrorValue, pstatus, CannotOpenAsBslFile);
  return -1;
}
