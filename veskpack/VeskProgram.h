// The scaffolding every program shares: the run of main, the start of the
// dialogue and the echo of the given parameters. A program describes itself
// in one VeskProgram and hands it to RunVeskProgram.
#pragma once

#include "VeskDefinition.h"
#include "VeskImage.h"
#include "VeskImageLoop.h"

#include <span>

// An option a program defines for itself: its parameter type (IO_tpflexp,
// ...), its name and its default text, as option_define takes them.
struct VeskProgramOption {
  int ptyp;
  const char *name;
  const char *defval;
};

// The program's questions after the file dialogue; the answers go into the
// image blocks or the program's options.
using VeskDialogueFunction = void (*)(CmdBlk *pcb, ImgBlk ib[], int *pstatus);

// What makes a program: its help text and version banner, its number of
// image blocks (0 the output, 1.. the inputs), its own options, its
// questions, its echo and its per-image function.
//
// Each echo line is written as it is printed, with the code of an argument
// in place of its value: "first image        : i1fst". The text up to the
// last ": " is printed as it stands, followed by the value, and only when
// the value is set. The code is "o" or "i" and a block digit, followed by an
// image option code and, for a vector, the element ("odim2"), or the name of
// one of the program's expression options ("slop"). Numbers are printed as
// integers, texts and expressions as they were given.
struct VeskProgram {
  const char *help;
  const char *version;
  int blocks;
  std::span<const VeskProgramOption> options;
  VeskDialogueFunction dialogue;
  std::span<const char *const> echo;
  VeskImageFunction function;
};

// The whole run of a program on the command line argv: the command block
// with the program's options, the long options, the options of argv, the
// dialogue (usage line without arguments, banner, the files of every block,
// the program's questions, the echo), the image loop and the final report.
// Returns the exit status: that of the final report, 0 after "--help" or
// "--version"; -1 after "ERROR: " on standard error for an echo line that
// names no value of the program.
int RunVeskProgram(const VeskProgram &program, char *argv[]);

// The start of every image step of a per-image function: status Success,
// the line " Calculating ihb[0, N] = Function(ihb[ 1, N] ...)" and, with
// TestBit, the input headers. A step with other than `blocks` image blocks
// says so and fails with Failed.
void StartCalculation(const CmdBlk *pcb, ImgHeadBlk ihb[], int blocks, int *pstatus);

// The reference offsets and pixel sizes of every block of a step in the
// calculation reference system, and the output header adapted to the
// inputs (blocks 1..); each array holds one value per image block.
void StepReference(CmdBlk *pcb, ImgHeadBlk ihb[], float Off_1[], float Off_2[], float Ps_1[],
                   float Ps_2[], int *pstatus);

// Asks for the text of program option `option` (an expression option) with
// its current text as default; the answer stays in the option's own value.
// OutOfRange for an option of another type.
void argv_option(CmdBlk *pcb, const char *prompt, const char *option, int *pstatus);
