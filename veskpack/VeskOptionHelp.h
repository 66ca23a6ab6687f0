// Help of the programs and debug listings of the option tables and blocks;
// everything goes to standard output.
#pragma once

#include "VeskDefinition.h"

// "-h": banner and usage line; "+h" (Help.V set): also the module versions,
// data types, options, block counts, modes, reference systems, expression
// variables and reference keys.
void ShowHelp(const CmdBlk *pcb);
// The long options that users of command-line tools try first, anywhere on
// the command line: "--help" prints what "+h" prints, "--version" the
// program's banner and the version lines of its modules. Returns 1 when it
// printed either, and the program then ends with exit status 0; 0 when
// neither was given.
int LongOption(char *argv[], CmdBlk *pcb);
// The options of table dsc (its end index in dsc[0].npar) with prefix c.
void ShowOptions(const char *c, const OptDsc dsc[]);
// The name lists of reference systems, projections, axis types, open modes.
void ShowSys();
void ShowPro();
void ShowAxis();
void ShowModes();
void ShowDataTypes();
void ShowVeskImage();
void ShowReplaceKeys();

// Debug listings.
void PrintOptions(const char *dname, const OptDsc dsc[], int dscl);
void PrintCommandBlock(const CmdBlk *cb);
void PrintImageBlock(const ImgBlk *ib);
// The command block, then every image block.
void PrintBlocks(const CmdBlk *pcb, const ImgBlk ib[]);
