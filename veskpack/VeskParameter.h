// Options a program defines for itself ("col1", "slop", ...): they take the
// free slots of the command option table by type, and their values are
// looked up by name, expressions evaluated against the header of an image.
#pragma once

#include "VeskDefinition.h"

// The parameter types are the IO_tp* values of VeskDefinition.h (1 to 6).

// "VeskParameter : V0.97 Marvane 2007-06-17"
const char *option_parameter_version();

// Defines option `option` of type ptyp (1 to 6) with default text defval.
// A reserved or taken name, a full range, a bad type or a default that does
// not evaluate end the process with exit status -1.
void option_define(int ptyp, const char *option, const char *defval, CmdBlk *pcb);

// The value record of the option (IO_float, IO_flexp, IO_long, IO_lvexp or
// IO_line, by the type of its slot; option_type tells which), or null.
void *option_parameter_search(const char *option, CmdBlk *pcb, int *pstatus);
// Sets the option's value from text (numbers evaluated) and its mark; the
// value record, or null on failure.
void *option_parameter_update(const char *Value, int I, const char *option, CmdBlk *pcb,
                              int *pstatus);
void *option_flag_update(long Value, int I, const char *option, CmdBlk *pcb, int *pstatus);

// Values with their marks; value and mark 0 when the lookup fails. Expression
// options are evaluated with header-key references against image block blkno
// and the image numbers num.
IO_float option_float(const char *option, CmdBlk *pcb, ImgBlk ib[], long num[], int blkno,
                      int *pstatus);
IO_long option_long(const char *option, CmdBlk *pcb, ImgBlk ib[], long num[], int blkno,
                    int *pstatus);
IO_line option_line(const char *option, CmdBlk *pcb, ImgBlk ib[], long num[], int blkno,
                    int *pstatus);
IO_long option_flag(const char *option, CmdBlk *pcb, int *pstatus);

// The parameter type of the option's slot (0 when not found).
int option_type(const char *option, CmdBlk *pcb);
// "flag", "line", "long", "lvexp", "float", "flexp", "mode", "rsys", "none".
const char *option_type2string(int ptyp);

// Fixed-slot definitions: the option goes into slot number no of its type;
// a reserved name or a number out of range end the process with -1.
void DefFloatOption(CmdBlk *pcb, const char *name, int argopt_no);
void DefIntOption(CmdBlk *pcb, const char *name, int numopt_no);
void DefLineOption(CmdBlk *pcb, const char *name, int linopt_no);
void DefFlgOption(CmdBlk *pcb, const char *name, int flgopt_no);
