// Tests of the help and the block listings.
#include "VeskOptionHelp.h"

#include "VeskError.h"
#include "VeskImage.h"
#include "VeskInput.h"
#include "VeskOption.h"
#include "VeskReplacekey.h"
#include "capture.h"
#include "datafile/kytio.h"
#include "datafile/kytio_convert.h"
#include "expr/numio.h"

#include <cstring>
#include <gtest/gtest.h>
#include <initializer_list>
#include <memory>
#include <string>

namespace {

using test_support::capture_stdout;

// A small program: "prog" with a version banner, a usage text, `n` image blocks
// and the program-defined float option "xyz".
struct Program {
  // Allocates at least one image block even when n is 0, so InitOptions never gets a null block
  // pointer while still being told the real count n.
  explicit Program(int n)
      : cb(std::make_unique<CmdBlk>()), ib(std::make_unique<ImgBlk[]>(n ? n : 1)) {
    // The writes to co below follow this call, which sets up the option tables they index.
    InitOptions("<in> <out> <factor>", "prog V1.0 2024-01-01, Marvane", nullptr, 1, cb.get(),
                ib.get(), n);
    cb->MainName = "prog";
    // Naming the first program argument slot "xyz" with one float parameter is what makes "-xyz [
    // 1, f]" close the command listing.
    std::strcpy(cb->co[NFirstArg].code, "xyz");
    cb->co[NFirstArg].ptyp = IO_tpfloat;
    cb->co[NFirstArg].npar = 1;
  }
  std::unique_ptr<CmdBlk> cb;
  std::unique_ptr<ImgBlk[]> ib;
};

// An option listing: the separator before the first row and between rows of
// four entries, then the closing newline.
std::string listing(std::initializer_list<const char *> rows) {
  // Each row is preceded by " \n " and the whole ends with a newline, so {"A", "B"} gives " \n A
  // \n B\n".
  std::string text;
  for (const char *row : rows)
    text += std::string(" \n ") + row;
  return text + "\n";
}

// The complete output of the short help: a leading blank line, the banner given to InitOptions,
// and the usage text after the main name.
const std::string short_help = "\nMain    : prog V1.0 2024-01-01, Marvane\n"
                               "Usage   : prog <in> <out> <factor>\n";

// Entries sit in fixed-width columns, four per row; the final "-xyz" entry is the option Program
// defines.
const std::string command_listing =
    listing({"     -test [ 0, +]        -h [ 0, +]        -p [ 0, +]     -shft [ 2, F]",
             "     -rsys [ 1, R]     -usys [ 1, R]     -gblk [ 0, +]     -pass [ 0, +]",
             "      -var [ 0, +]       -aa [ 0, +]       -vw [ 0, +]     -type [ 1, d]",
             "      -dvo [ 1, d]     -cmpr [ 1, d]     -bibo [ 1, d]      -add [ 1, d]",
             "     -pmin [ 1, f]      -mlw [ 1, d]      -mhs [ 1, d]     -cori [ 0, +]",
             "     -beam [ 0, +]      -xyz [ 1, f]"});

// Output block options carry the "-o" prefix and are listed whatever the block count.
const std::string output_listing =
    listing({"     -omod [ 1, M]     -onam [ 1, s]     -omem [ 1, d]     -ofst [ 1, d]",
             "     -olst [ 1, d]     -oinc [ 1, d]     -omin [ 1, F]     -omax [ 1, F]",
             "     -ocon [ 1, F]     -ofac [ 1, F]     -oval [ 1, F]     -oerr [ 1, F]",
             "     -obin [ 2, D]     -oave [ 0, +]     -ogna [ 2, D]     -otit [ 1, s]",
             "    -otime [ 1, s]     -odim [ 2, D]     -odum [ 1, F]    -oddum [ 1, F]",
             "     -ooff [ 2, F]     -obis [ 2, F]     -opix [ 2, F]     -owvl [ 1, F]",
             "     -oori [ 1, D]    -okori [ 1, D]     -opro [ 1, P]    -oaxis [ 2, A]",
             "     -ocen [ 2, F]     -odis [ 1, F]     -orot [ 3, F]    -obcen [ 2, F]",
             "    -obdis [ 1, F]    -otilt [ 3, F]"});

// Input block options use the placeholder <n> for the block number; long_help adds them only when
// more than one block exists.
const std::string input_listing =
    listing({"  -i<n>mod [ 1, M]  -i<n>nam [ 1, s]  -i<n>mem [ 1, d]  -i<n>fst [ 1, d]",
             "  -i<n>lst [ 1, d]  -i<n>inc [ 1, d]  -i<n>min [ 1, F]  -i<n>max [ 1, F]",
             "  -i<n>con [ 1, F]  -i<n>fac [ 1, F]  -i<n>val [ 1, F]  -i<n>err [ 1, F]",
             "  -i<n>bin [ 2, D]  -i<n>ave [ 0, +]  -i<n>gna [ 2, D]  -i<n>tit [ 1, s]",
             " -i<n>time [ 1, s]  -i<n>dim [ 2, D]  -i<n>dum [ 1, F] -i<n>ddum [ 1, F]",
             "  -i<n>off [ 2, F]  -i<n>bis [ 2, F]  -i<n>pix [ 2, F]  -i<n>wvl [ 1, F]",
             "  -i<n>ori [ 1, D] -i<n>kori [ 1, D]  -i<n>pro [ 1, P] -i<n>axis [ 2, A]",
             "  -i<n>cen [ 2, F]  -i<n>dis [ 1, F]  -i<n>rot [ 3, F] -i<n>bcen [ 2, F]",
             " -i<n>bdis [ 1, F] -i<n>tilt [ 3, F]"});

// The long help of the test program with `blocks` image blocks (1 or 3).
std::string long_help(int blocks) {
  // Builds the expected text piece by piece in the order ShowHelp prints it; sections owned by
  // other modules are taken from those modules rather than written out.
  std::string text = short_help;
  text += "\nVeskDefinition V2.32 Marvane 2015-10-13 (V2.478)\n"
          "reference : V2.34 Marvane 2011-05-14\n";
  // Module version lines are read from the modules themselves, so the expected text follows them
  // when one changes.
  for (const char *version :
       {VeskErrorVersion(), VeskInputVersion(), VeskOptionVersion(), VeskImageVersion(),
        "VeskRoutine : V1.54 Marvane 2016-04-01", numio_version(), kytio_version()})
    text += std::string(version) + "\n";
  text += "Contact : the maintainers of this program\n";

  text += "\nConversion of file data types to internal data types\n";
  // The data type table is produced by kyt_showdatatypes with the same argument and captured as it
  // appears on stdout.
  text += capture_stdout([] { kyt_showdatatypes(1); });

  text += "\nList of options [<num of parameters>,<type>]\n";
  text += command_listing + output_listing;
  // With one block only the output block 0 exists, so no input options are listed; with three
  // blocks the inputs are 1 and 2, hence the maximum <n> of 2 below.
  if (blocks > 1) text += input_listing;

  text += "\nNumber of image blocks            : " + std::to_string(blocks) + "\n";
  if (blocks > 1) text += "Maximum number <n> of input blocks: 2\n";
  text += "Dummy file name                   : /dev/null\n";

  text += "\n"
          "Use -omod with one of the following modes : \n"
          "     n+fp,     n+ip,        n\n"
          "     o+fp,     o+ip,        o\n"
          "     a+fp,     a+ip,        a\n"
          "\n"
          "Use -rsys and -usys with one of the following reference systems : \n"
          "    array,    image,   center,   region,     real,   normal,  tangens,     vesk\n"
          "\nPredefined variables in expressions:\n";
  // The predefined expression variables and the replace keys are each appended with their own
  // trailing newline.
  text += std::string(VeskImageShow()) + "\n";
  text += "\nThe following keys in square brackets are replaced by parameters:\n";
  text += std::string(replacekey_show()) + "\n";
  return text;
}

TEST(ShowHelp, ShortFormShowsBannerAndUsageOnly) {
  for (int blocks : {1, 3}) {
    Program prog(blocks);
    // Help {0, -1} is the state "-h" leaves behind: V of 0 selects the short form.
    prog.cb->Help = {0, -1};
    // The block count streamed after the check names the failing iteration.
    EXPECT_EQ(capture_stdout([&] { ShowHelp(prog.cb.get()); }), short_help) << blocks;
  }
}

TEST(ShowHelp, LongFormShowsEverythingInOrder) {
  for (int blocks : {1, 3}) {
    Program prog(blocks);
    // {1, 1} is the state "+h" leaves behind, selecting the long form.
    prog.cb->Help = {1, 1};
    EXPECT_EQ(capture_stdout([&] { ShowHelp(prog.cb.get()); }), long_help(blocks)) << blocks;
  }
}

// Hidden ("#") and empty codes are skipped, the entry at the end index is not
// shown, and a full row of four is followed by the separator.
TEST(ShowOptions, SkipsHiddenAndEmptyCodesAndStopsBeforeEnd) {
  // Entry 0 is the header whose npar, 7, is the end index, so "f" at index 7 is not shown; of
  // entries 1 to 6, "#b" is hidden and the empty code skipped, leaving a, c, d and e, one full
  // row.
  const OptDsc table[] = {
      {"Cmd", IO_tpflag, 7}, {"a", IO_tpflag, 0}, {"#b", IO_tpline, 1}, {"", IO_tpline, 1},
      {"c", IO_tprsys, 1},   {"d", IO_tppro, 1},  {"e", 42, 2},         {"f", IO_tpaxis, 2},
  };
  // The prefix "-x" is put before each code, and the unknown type 42 is shown as "?".
  EXPECT_EQ(capture_stdout([&] { ShowOptions("-x", table); }),
            " \n        -xa [ 0, +]       -xc [ 1, R]       -xd [ 1, P]       -xe [ 2, ?] \n \n");
}

TEST(PrintOptions, ListsNamedEntriesBeforeTheLast) {
  // Entry 2 has an empty code and entry 3 is the last of the 4 given, so only the header and "ab"
  // follow the title line; types are printed as numbers and the poff column gets no values.
  const OptDsc table[] = {{"Cmd", IO_tpflag, 3}, {"ab", IO_tpflexp, 2}, {"", 0, 0}, {"zz", 1, 0}};
  EXPECT_EQ(capture_stdout([&] { PrintOptions("Opt", table, 4); }),
            "                 Opt\t\t    code      ptyp\t   npar      poff\n"
            "                 Opt[   0]       Cmd         1         3\n"
            "                 Opt[   1]        ab         6         2\n");
}

TEST(PrintBlocks, NothingForUnsetValues) {
  // Right after InitOptions no value is marked as given, so each of the two blocks prints only its
  // heading.
  Program prog(2);
  EXPECT_EQ(capture_stdout([&] { PrintBlocks(prog.cb.get(), prog.ib.get()); }),
            "Image Block (blkno = 0)\nImage Block (blkno = 1)\n");
}

TEST(PrintCommandBlock, GivenValuesInFieldOrder) {
  Program prog(1);
  CmdBlk &cb = *prog.cb;
  cb.Help = {1, 1};
  cb.Prompt = {0, -1};
  std::strcpy(cb.Shift[2].V, "0.5");
  cb.Shift[2].I = 1;
  cb.USys = {6, -1};
  // Data type and compression are printed by name; the compression value 2 appears as
  // GzipCompression.
  cb.OutputDataType = {FloatValue, -1};
  cb.OutputCompression = {2, -1};
  cb.Beam = {-1, -1};
  cb.Add = {3, 1};
  cb.IPMin = {0.25f, -1};
  // Arg values are printed in exponent form after a tab, unlike the other float fields.
  cb.Arg[2] = {1.5f, -1};
  std::strcpy(cb.Flexp[0].V, "2*pi");
  cb.Flexp[0].I = 1;
  cb.Num[9] = {7, -1};
  std::strcpy(cb.Lin[1].V, "text");
  cb.Lin[1].I = -1;
  cb.Flg[0] = {1, 1};
  EXPECT_EQ(capture_stdout([&] { PrintCommandBlock(&cb); }),
            "CommandBlock.Prompt.V                = 0\n"
            "CommandBlock.Help.V                  = 1\n"
            "CommandBlock.Shift[2].V              = 0.5\n"
            "CommandBlock.USys.V                  = 6\n"
            "CommandBlock.OutputDataType.V        = FloatValue\n"
            "CommandBlock.OutputCompression.V     = GzipCompression\n"
            "CommandBlock.Beam.V                  = -1\n"
            "CommandBlock.Add.V                   = 3\n"
            "CommandBlock.IPMin.V                 = 0.25\n"
            "CommandBlock.Arg[2].V\t         = 1.500000e+00\n"
            "CommandBlock.Flexp[0].V          = 2*pi\n"
            "CommandBlock.Num[9].V\t         = 7\n"
            "CommandBlock.Lin[1].V\t         = text\n"
            "CommandBlock.Flg[0].V              = 1\n");
}

TEST(PrintImageBlock, GivenValuesInFieldOrder) {
  // Block 2 of three is printed with its own number on every line.
  Program prog(3);
  ImgBlk &ib = prog.ib[2];
  ib.Name.I = -1;
  ib.FLast = {7, -1};
  // OpenMode is printed in hexadecimal, IO_New | IO_FileProtect as 0x5, while AxisType stays
  // decimal.
  ib.OpenMode = {IO_New | IO_FileProtect, -1};
  ib.First = {3, -1};
  ib.Factor.I = 1;
  ib.ErrVal.I = -1;
  std::strcpy(ib.Bin[2].V, "4");
  ib.Bin[2].I = -1;
  ib.Ave = {0, -1};
  ib.AxisType[2] = {IO_AxisTypeAngle, -1};
  std::strcpy(ib.DetRot[3].V, "10_deg");
  ib.DetRot[3].I = -1;
  std::strcpy(ib.DetTilt[1].V, "1");
  ib.DetTilt[1].I = 1;
  EXPECT_EQ(capture_stdout([&] { PrintImageBlock(&ib); }),
            "Image Block (blkno = 2)\n"
            "ImageBlock[2].Name.V      = datafile.kyt\n"
            "ImageBlock[2].FLast.V     = 7\n"
            "ImageBlock[2].OpenMode.V  = 0x5\n"
            "ImageBlock[2].First.V     = 3\n"
            "ImageBlock[2] Factor.V    = 1.0\n"
            "ImageBlock[2] ErrVal.V    = 0.0\n"
            "ImageBlock[2].Bin[2].V    = 4\n"
            "ImageBlock[2].Ave.V       = 0\n"
            "ImageBlock[2].AxisType[2].V = 2\n"
            "ImageBlock[2].DetRot[3].V = 10_deg\n"
            "ImageBlock[2].DetTilt[1].V = 1\n");
}

} // namespace
