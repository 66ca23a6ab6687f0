// Command block, image blocks and their option tables: initialisation with
// every default, and the version texts of the framework.
#pragma once

#include "VeskDefinition.h"

#include <cstddef>
#include <variant>

// "VeskOption V6.78 Marvane 2015-11-17"
const char *VeskOptionVersion();
// The version of the framework library, "V2.478".
const char *vesk_libversion();
// The program's version banner, "" without block or banner.
const char *vesk_progversion(const CmdBlk *pcb);
// The version line "# <program> <framework> <data-file library>", "" without block.
const char *vesk_version(const CmdBlk *pcb);

// The one call a program makes before anything else: fills the command block
// and the `ib_len` image blocks with their defaults and builds both option
// tables. Ends the process when the tables cannot be allocated.
void InitOptions(const char *mainhelp, const char *mainvers, void *maindata, int rjctnum,
                 CmdBlk *pcb, ImgBlk ib[], int ib_len);
// Sets the command block to its initial values (option tables left empty).
void InitCommandBlock(const char *mhlp, const char *mvers, void *mdat, int rjctnum, ImgBlk ib[],
                      int ib_len, CmdBlk *pcb);
// Sets image block `blkno` of `ib` to its initial values.
void InitImageBlock(ImgBlk ib[], int blkno);
// Fill the command table (`cl` entries) and the image table (`il` entries).
// A table that is too short is refused and ends the process.
void InitCommandOptions(OptDsc co[], int cl);
void InitImageOptions(OptDsc io[], int il);

// The values of an image block that an image option binds to: `values(b)` is
// the first one (element 1 of a vector setting), and `count` of them follow
// one another.
template <typename Value> struct ImgBlkValues {
  Value *(*values)(ImgBlk &);
  int count;
};
using ImageOptionField = std::variant<ImgBlkValues<IO_long>, ImgBlkValues<IO_line>,
                                      ImgBlkValues<IO_lvexp>, ImgBlkValues<IO_flexp>>;

// An image option as it is declared once: table index, code, parameter type,
// number of parameters and the values it sets. The value type always suits
// the parameter type, and `npar` values are there to take the parameters.
struct ImageOptionEntry {
  int index;
  const char *code;
  int ptyp;
  int npar;
  ImageOptionField field;
};
// The declaration of image option `opt_no`; none outside 1 .. NImgEnd-1.
const ImageOptionEntry *image_option_entry(int opt_no);

// ---------------------------------------------------------------------------
// Option parsing (VeskOptionParse.cpp)
//
// Options precede the positional arguments: "-" or "+", then a command code,
// "o" and an output image code, or "i", a block digit 1 to 9 and an input
// image code. The sign is stored in the option's mark `I` (-1, +1); a flag
// takes it as its value. Parameters follow as separate arguments; "=" keeps
// the current value. Cursors index the last consumed argument of an argument
// array that ends with a null pointer; option arguments are read up to 1023
// characters, text values are cut to their buffer.

// Parses every leading option after the cursor into the command block and the
// image blocks, leaving *parg_no on the last option argument, and records the
// program name and the options as command line of the history "i0". Releases
// the image option table afterwards, and both tables after a failure, whose
// offending arguments it leaves as message in the error context.
void ReadOptions(char *argv[], int *parg_no, CmdBlk *pcb, ImgBlk ib[], int *pstatus);
// 1 (cursor advanced onto it) when the argument after the cursor is an option,
// with its block number (-1 command, 0 output, 1..9 input; -2 malformed),
// table index (0 unknown) and sign; 0 for a positional argument or none.
int FindOption(char *argv[], int *parg_no, CmdBlk *pcb, int *pblk_no, int *popt_no, int *popt_onoff,
               int *pstatus);
// The index of code `ps` in table `dsc` (end index in dsc[0].npar): Success,
// or index 0 with NoOption. An empty code or a missing table finds nothing.
void GetOption(const char *ps, const OptDsc dsc[], int *popt_no, int *pstatus);
// Handles option `opt_no` of block `blk_no` (-1 command, 0..ib_len-1 image);
// NoOption for any other block number.
void DoOption(char *argv[], int *parg_no, int blk_no, int opt_no, int opt_onoff, CmdBlk *pcb,
              ImgBlk ib[], int ib_len, int *pstatus);
// Consume the parameters of command option `opt_no`, respectively image option
// `opt_no`, from `ps` after cursor *pc (which ends on the last one taken) and
// store them with the mark `opt_onoff`. "h" shows the help and ends with
// StoppedAfterHelp.
void DoCmdOption(char *ps[], int *pc, int opt_no, int opt_onoff, CmdBlk *pcb, int *pstatus);
void DoImgOption(char *ps[], int *pc, int opt_no, int opt_onoff, ImgBlk *pib, int *pstatus);

// Parameter scanners: 1 when a value was stored, else 0. Status Success (also
// for "=", which keeps the value), ScanEmpty for no text, or the conversion
// error. Texts are cut to buflen-1 characters.
int ScanLong(const char *s1, long *pvalue, int *pstatus);
int ScanFloat(const char *s1, float *pvalue, int *pstatus);
// Expression texts, kept unevaluated; an empty text is a ScanError.
int ScanLvExp(const char *s1, char *line, std::size_t buflen, int *pstatus);
int ScanFlExp(const char *s1, char *line, std::size_t buflen, int *pstatus);
// Plain text; empty text is allowed.
int ScanLine(const char *s1, char *line, std::size_t buflen, int *pstatus);
// Names of reference systems, projections, axis types and open modes, in any
// case; an unknown name prints the valid names and gives ScanError.
int ScanSys(const char *s1, long *pvalue, int *pstatus);
int ScanPro(const char *s1, long *pvalue, int *pstatus);
int ScanAxis(const char *s1, long *pvalue, int *pstatus);
int ScanMode(const char *s1, long *pvalue, int *pstatus);

// Name conversions; "<unknown>" for other numbers, 0 for other names.
const char *reftostr(long refsys);
const char *protostr(long protyp);
long strtopro(const char *str);
const char *axistostr(long axistyp);
long strtoaxis(const char *str);

// "i" and a digit: the name of an input image option.
bool IsInputOption(const char *name);
// "o" first: the name of an output image option.
bool IsOutputOption(const char *name);
// True when `name` is reserved for image options or its first four
// characters equal the code of a command option (indices 1 to 121).
bool CheckOptionDuplication(const CmdBlk *pcb, const char *name);

// Reads parameters 1 to 3 of the block's name text into FFirst, FLast, FInc
// (name with a "%" pattern) or First, Last, Inc, each rounded to the nearest
// integer and marked with `opt_onoff`; absent or empty parameters leave their
// value alone. An evaluation error stops with its status.
void extract_file_numbers(ImgBlk *pib, int opt_onoff, int *pstatus);

// ---------------------------------------------------- argument readers
//
// Each takes the next positional argument after the cursor (*pcb->parg_no,
// advanced by exactly one per call), and asks on pcb->infile when the
// dialogue is on (Prompt.V), offering the current value as default. The value
// is appended to the output's history under "i0".

// The dialogue runs ("p" not given) when fewer than narg positional
// arguments follow the cursor.
void argv_start(CmdBlk *pcb, int narg);
// Moves the cursor past the last argument, warning about arguments left.
void argv_end(CmdBlk *pcb);
// " %s: argc = %d, arg_no = %d\n"
void show_arg_no(const char *RoutineName, const CmdBlk *pcb);

void argv_line(CmdBlk *pcb, const char *prompt, IO_line *value, const char *defval, int *pstatus);
void argv_flexp(CmdBlk *pcb, const char *prompt, IO_flexp *value, const char *defval, int *pstatus);
void argv_lvexp(CmdBlk *pcb, const char *prompt, IO_lvexp *value, const char *defval, int *pstatus);
void argv_long(CmdBlk *pcb, const char *prompt, IO_long *value, long defval, int *pstatus);
void argv_float(CmdBlk *pcb, const char *prompt, IO_float *value, float defval, int *pstatus);
void argv_flag(CmdBlk *pcb, const char *prompt, IO_long *value, long defval, int *pstatus);
// Values kept in reference coordinates (RSys, ROff, RPs), given and shown
// in user coordinates (USys, UOff, UPs).
void argv_coord(CmdBlk *pcb, long RSys, float ROff, float RPs, long USys, float UOff, float UPs,
                const char *prompt, IO_float *value, float defval, int *pstatus);
void argv_dist(CmdBlk *pcb, long RSys, float ROff, float RPs, long USys, float UOff, float UPs,
               const char *prompt, IO_float *value, float defval, int *pstatus);
// The file name of image block blkno, followed by its file numbers.
void argv_filename(CmdBlk *pcb, const char *prompt, ImgBlk ib[], int blkno, const char *defval,
                   int *pstatus);
