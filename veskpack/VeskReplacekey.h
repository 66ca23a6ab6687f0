// References in square brackets, "[key]", "[key,blkno]" and
// "[key,blkno,npar]", replaced by header values of input images or by the
// state of an image block before a text is evaluated.
#pragma once

#include "VeskDefinition.h"

#include <cstddef>

inline constexpr char VESKRPK_START = '[';
inline constexpr char VESKRPK_END = ']';
inline constexpr char VESKRPK_SEPARATOR = ',';

// Copies `string` into `buffer` (at most buflen-1 characters) with every
// reference replaced (traced on standard output by the command block's
// TestBit); npar is the default word number, Num the current image
// number per block (or none), blkno the default block. Returns buffer, none
// for buflen 0.
char *replacekey(char *buffer, std::size_t buflen, const char *string, long npar, CmdBlk *pcb,
                 ImgBlk ib[], long Num[], long blkno, int *pstatus);

// Replaced with word 1 by default, then evaluated; on an evaluation error the
// replaced text becomes the error message.
double doublekeyvalue(const char *string, CmdBlk *pcb, ImgBlk ib[], long Num[], long blkno,
                      int *pstatus);
float floatkeyvalue(const char *string, CmdBlk *pcb, ImgBlk ib[], long Num[], long blkno,
                    int *pstatus);
long longkeyvalue(const char *string, CmdBlk *pcb, ImgBlk ib[], long Num[], long blkno,
                  int *pstatus);
// replacekey with the given default word number.
char *linekeyvalue(char *buffer, std::size_t buflen, const char *string, long npar, CmdBlk *pcb,
                   ImgBlk ib[], long Num[], long blkno, int *pstatus);

// True when the text holds a "[" with a "]" somewhere after it.
int hasreplacekey(const char *string);
// Help text on references.
const char *replacekey_show();
// "VeskReplacekey V1.23 Marvane 2015-12-08"
const char *replacekey_version();
