// Help of the programs and debug listings of the option tables and blocks.
// Everything goes to standard output with printf, so nothing here throws.
#include "VeskOptionHelp.h"

#include "VeskError.h"
#include "VeskImage.h"
#include "VeskInput.h"
#include "VeskOption.h"
#include "VeskReplacekey.h"
#include "datafile/kytio.h"
#include "datafile/kytio_convert.h"
#include "expr/numio.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace {

constexpr const char *DefinitionVersion = "VeskDefinition V2.32 Marvane 2015-10-13 (V2.478)";
constexpr const char *ReferenceVersion = "reference : V2.34 Marvane 2011-05-14";
constexpr const char *VeskRoutineVersionText = "VeskRoutine : V1.54 Marvane 2016-04-01";
constexpr const char *ContactLine = "Contact : the maintainers of this program";

constexpr const char *CommandBlockName = "CommandBlock";
constexpr const char *ImageBlockName = "ImageBlock";
// Separator of the option listing: before the first entry and after every fourth.
constexpr const char *OptionBreak = " \n ";
constexpr int OptionsPerLine = 4;

const char *text_or_empty(const char *text) {
  return text ? text : "";
}

// The help letter of a parameter type; "?" for an unknown type.
const char *type_letter(int ptyp) {
  // The letter is found at index ptyp - IO_tpflag, so the order of the letters follows the type
  // constants from IO_tpflag up to IO_tpaxis; IO_tpflag itself gives "+".
  static constexpr const char *letters[] = {"+", "s", "d", "D", "f", "F", "M", "R", "P", "A"};
  // A type outside IO_tpflag..IO_tpaxis gets "?" rather than an index outside the letter table.
  if (ptyp < IO_tpflag || ptyp > IO_tpaxis) return "?";
  return letters[ptyp - IO_tpflag];
}

// Lists the shown entries 1 .. end-1 of `dsc` with prefix `c`.
void show_options(const char *c, const OptDsc dsc[], int end) {
  // This counts printed entries, not table indices, so hidden entries do not shift the row breaks.
  int shown = 0;
  for (int i = 1; i < end; ++i) {
    const char *code = dsc[i].code;
    // An empty code or one starting with '#' is a hidden entry: it is neither printed nor counted.
    if (code[0] == '\0' || code[0] == '#') continue;
    // The break comes only before the first shown entry, so a table with every entry hidden prints
    // just the closing newline.
    if (shown == 0) std::fputs(OptionBreak, stdout);
    char name[64];
    // %.*s cuts the code to IO_CodeLen - 1 characters, and snprintf keeps the name within 63
    // characters; prefix "-o" with code "mod" gives "-omod".
    std::snprintf(name, sizeof name, "%s%.*s", c, IO_CodeLen - 1, code);
    // The name is right-aligned in ten columns, and "% 1d" puts a blank before a non-negative
    // count.
    std::printf("%10s [% 1d, %s]", name, dsc[i].npar, type_letter(dsc[i].ptyp));
    // With six shown entries, breaks come before the first and after the fourth, and the last two
    // share a row that the final newline closes.
    if (++shown % OptionsPerLine == 0) std::fputs(OptionBreak, stdout);
  }
  std::printf("\n");
}

// Lists a table held by the command block, its end index limited to its size.
void show_table(const char *c, const std::vector<OptDsc> &table) {
  // Entry 0 carries the end index in npar, so an empty table has nothing to list, not even the
  // leading break.
  if (table.empty()) return;
  // The end index is limited to the vector size, so a too-large npar in entry 0 cannot make
  // show_options read past the table.
  show_options(c, table.data(), std::min(table[0].npar, static_cast<int>(table.size())));
}

// One debug line of a value that was given: the leading arguments, then V.
template <typename Value, typename... Lead>
void print_given(const char *format, const Value &value, Lead... lead) {
  if (value.I == 0) return;
  using V = std::remove_cvref_t<decltype(value.V)>;
  // A float V is promoted to double for %g or %e, and a long is passed as it is; any other V is
  // taken as text and passed as const char *. The lead arguments (block name, index) go first, so
  // the format uses them before V.
  if constexpr (std::is_same_v<V, float>)
    std::printf(format, lead..., static_cast<double>(value.V));
  else if constexpr (std::is_same_v<V, long>)
    std::printf(format, lead..., value.V);
  else
    std::printf(format, lead..., static_cast<const char *>(value.V));
}

// The debug lines of the program-defined slots of one type.
template <typename Value, int N> void print_slots(const char *format, const Value (&slots)[N]) {
  // N comes from the array type, so every slot, index 0 included, is listed with its index.
  for (int i = 0; i < N; ++i)
    print_given(format, slots[i], CommandBlockName, i);
}

// The framework's version line, then those of its modules and the contact.
void show_versions() {
  // The definition line comes first, alone; the reference, module, routine, numio and kytio lines
  // follow, and the contact line comes last.
  std::printf("%s\n", DefinitionVersion);
  for (const char *version :
       {ReferenceVersion, VeskErrorVersion(), VeskInputVersion(), VeskOptionVersion(),
        VeskImageVersion(), VeskRoutineVersionText, numio_version(), kytio_version(), ContactLine})
    std::printf("%s\n", version);
}

} // namespace

// The banner and usage lines always print; everything after them needs a nonzero Help.V.
void ShowHelp(const CmdBlk *pcb) {
  if (!pcb) return;
  std::printf("\nMain    : %s\n", vesk_progversion(pcb));
  std::printf("Usage   : %s %s\n", text_or_empty(pcb->MainName), text_or_empty(pcb->MainHelp));
  if (pcb->Help.V == 0) return;

  std::printf("\n");
  show_versions();

  ShowDataTypes();

  // The block count selects the option tables. With 0, only the command options are listed; with
  // 1, the "-o" options are listed too. With 3, the same io table is also listed as "-i<n>", with
  // n up to 2.
  const int blocks = pcb->ImgBlkLen;
  std::printf("\nList of options [<num of parameters>,<type>]\n");
  show_table("-", pcb->co);
  if (blocks > 0) show_table("-o", pcb->io);
  if (blocks > 1) show_table("-i<n>", pcb->io);

  std::printf("\nNumber of image blocks            : %d\n", blocks);
  if (blocks > 1) std::printf("Maximum number <n> of input blocks: %d\n", blocks - 1);
  if (blocks > 0) std::printf("Dummy file name                   : %s\n", DUMMYFILENAME);

  std::printf("\n");
  // The open modes only apply to image blocks, so they are left out when there are none.
  if (blocks > 0) ShowModes();
  ShowSys();
  ShowVeskImage();
  ShowReplaceKeys();
}

// The scan runs up to the null pointer that ends argv, so the array must end with one. Whichever
// of the two options comes first decides the output, and MainName is taken from argv[0] only when
// unset.
int LongOption(char *argv[], CmdBlk *pcb) {
  if (!argv || !pcb || !argv[0]) return 0;
  if (!pcb->MainName) pcb->MainName = argv[0];
  for (char **arg = argv + 1; *arg; ++arg) {
    if (std::strcmp(*arg, "--help") == 0) {
      // Both fields are set to 1, so ShowHelp sees a nonzero Help.V and prints the full help,
      // whatever the field order.
      pcb->Help = {1, 1};
      ShowHelp(pcb);
      return 1;
    }
    if (std::strcmp(*arg, "--version") == 0) {
      // Only the banner and the version lines are printed here, with no usage line.
      std::printf("%s\n", vesk_progversion(pcb));
      show_versions();
      return 1;
    }
  }
  return 0;
}

void ShowOptions(const char *c, const OptDsc dsc[]) {
  // The end index is read from dsc[0].npar without the size limit that show_table applies.
  if (!dsc) return;
  show_options(text_or_empty(c), dsc, dsc[0].npar);
}

void ShowSys() {
  std::printf("\n");
  std::printf("Use -%s and -%s with one of the following reference systems : \n", "rsys", "usys");
  std::printf(" %8s, %8s, %8s, %8s, %8s, %8s, %8s, %8s\n", "array", "image", "center", "region",
              "real", "normal", "tangens", "vesk");
}

void ShowPro() {
  std::printf("\n");
  std::printf("Use -%s with one of the following projection types : \n", "pro");
  std::printf(" %8s, %8s\n", "Vesk", "Waxs");
}

void ShowAxis() {
  std::printf("\n");
  std::printf("Use -%s with one of the following axis types : \n", "axis");
  std::printf(" %8s, %8s, %8s\n", "Distance", "Angle", "Numerator");
}

void ShowModes() {
  std::printf("Use -o%s with one of the following modes : \n", "mod");
  std::printf(" %8s, %8s, %8s\n %8s, %8s, %8s\n %8s, %8s, %8s\n", "n+fp", "n+ip", "n", "o+fp",
              "o+ip", "o", "a+fp", "a+ip", "a");
}

void ShowDataTypes() {
  std::printf("\n");
  std::printf("Conversion of file data types to internal data types\n");
  kyt_showdatatypes(1);
}

void ShowVeskImage() {
  std::printf("\n");
  std::printf("Predefined variables in expressions:\n");
  std::printf("%s\n", VeskImageShow());
}

void ShowReplaceKeys() {
  std::printf("\n");
  std::printf("The following keys in square brackets are replaced by parameters:\n");
  std::printf("%s\n", replacekey_show());
}

void PrintOptions(const char *dname, const OptDsc dsc[], int dscl) {
  // Here, unlike show_options, index 0 is listed and '#' codes are printed; only an empty code is
  // skipped. The loop stops before index dscl - 1.
  const char *name = text_or_empty(dname);
  std::printf("%20s\t\t    code      ptyp\t   npar      poff\n", name);
  if (!dsc) return;
  for (int i = 0; i < dscl - 1; ++i) {
    if (dsc[i].code[0] == '\0') continue;
    std::printf("%20s[% 4d] %9s %9d % 9d\n", name, i, dsc[i].code, dsc[i].ptyp, dsc[i].npar);
  }
}

// Only given values are printed. The data type and the compression are shown as names through the
// kytio conversions rather than as numbers.
void PrintCommandBlock(const CmdBlk *cb) {
  if (!cb) return;
  const char *n = CommandBlockName;
  print_given("%s.Prompt.V                = %ld\n", cb->Prompt, n);
  print_given("%s.Help.V                  = %ld\n", cb->Help, n);
  print_given("%s.Shift[1].V              = %s\n", cb->Shift[1], n);
  print_given("%s.Shift[2].V              = %s\n", cb->Shift[2], n);
  print_given("%s.RSys.V                  = %ld\n", cb->RSys, n);
  print_given("%s.USys.V                  = %ld\n", cb->USys, n);
  print_given("%s.GeneralBlock.V          = %ld\n", cb->GeneralBlock, n);
  print_given("%s.PassHeader.V            = %ld\n", cb->PassHeader, n);
  print_given("%s.CreateVariance.V        = %ld\n", cb->CreateVariance, n);
  print_given("%s.AntiAliased.V           = %ld\n", cb->AntiAliased, n);
  print_given("%s.VarianceWeight.V        = %ld\n", cb->VarianceWeight, n);
  if (cb->OutputDataType.I)
    std::printf("%s.OutputDataType.V        = %s\n", n,
                kyt_datatype2string(static_cast<int>(cb->OutputDataType.V)));
  print_given("%s.OutputDataValueOffset.V = %ld\n", cb->OutputDataValueOffset, n);
  if (cb->OutputCompression.I)
    std::printf("%s.OutputCompression.V     = %s\n", n,
                kyt_compression2string(static_cast<int>(cb->OutputCompression.V)));
  print_given("%s.BslInputByteOrder.V     = %ld\n", cb->BslInputByteOrder, n);
  print_given("%s.MaxLineWidth.V          = %ld\n", cb->MaxLineWidth, n);
  print_given("%s.MinHeaderSize.V         = %ld\n", cb->MinHeaderSize, n);
  print_given("%s.CommonOrientation.V     = %ld\n", cb->CommonOrientation, n);
  print_given("%s.Beam.V                  = %ld\n", cb->Beam, n);
  print_given("%s.Add.V                   = %ld\n", cb->Add, n);
  print_given("%s.IPMin.V                 = %g\n", cb->IPMin, n);

  // Each slot array of the program is listed with its own index, each kind in its own format.
  print_slots("%s.Arg[%d].V\t         = %e\n", cb->Arg);
  print_slots("%s.Flexp[%d].V          = %s\n", cb->Flexp);
  print_slots("%s.Num[%d].V\t         = %ld\n", cb->Num);
  print_slots("%s.Lvexp[%d].V          = %s\n", cb->Lvexp);
  print_slots("%s.Lin[%d].V\t         = %s\n", cb->Lin);
  print_slots("%s.Flg[%d].V              = %ld\n", cb->Flg);
}

// The header line is printed even when no field of the block was given.
void PrintImageBlock(const ImgBlk *ib) {
  if (!ib) return;
  const char *n = ImageBlockName;
  const int b = ib->blkno;
  std::printf("Image Block (blkno = %d)\n", b);
  print_given("%s[%d].Name.V      = %s\n", ib->Name, n, b);
  print_given("%s[%d].FFirst.V    = %ld\n", ib->FFirst, n, b);
  print_given("%s[%d].FLast.V     = %ld\n", ib->FLast, n, b);
  print_given("%s[%d].FInc.V      = %ld\n", ib->FInc, n, b);
  // The open mode is printed in hexadecimal with a 0x prefix, after a cast to unsigned long,
  // because %#lx expects one.
  if (ib->OpenMode.I)
    std::printf("%s[%d].OpenMode.V  = %#lx\n", n, b, static_cast<unsigned long>(ib->OpenMode.V));
  print_given("%s[%d].Memory.V    = %ld\n", ib->Memory, n, b);
  print_given("%s[%d].First.V     = %ld\n", ib->First, n, b);
  print_given("%s[%d].Last.V      = %ld\n", ib->Last, n, b);
  print_given("%s[%d].Inc.V       = %ld\n", ib->Inc, n, b);
  print_given("%s[%d].MinClip.V   = %s\n", ib->MinClip, n, b);
  print_given("%s[%d].MaxClip.V   = %s\n", ib->MaxClip, n, b);
  print_given("%s[%d].Const.V     = %s\n", ib->Const, n, b);
  print_given("%s[%d] Factor.V    = %s\n", ib->Factor, n, b);
  print_given("%s[%d] Val.V       = %s\n", ib->Val, n, b);
  print_given("%s[%d] ErrVal.V    = %s\n", ib->ErrVal, n, b);
  print_given("%s[%d].Bin[1].V    = %s\n", ib->Bin[1], n, b);
  print_given("%s[%d].Bin[2].V    = %s\n", ib->Bin[2], n, b);
  print_given("%s[%d].Ave.V       = %ld\n", ib->Ave, n, b);
  print_given("%s[%d].Gnaw[1].V   = %s\n", ib->Gnaw[1], n, b);
  print_given("%s[%d].Gnaw[2].V   = %s\n", ib->Gnaw[2], n, b);
  print_given("%s[%d].Title.V     = %s\n", ib->Title, n, b);
  print_given("%s[%d].Time.V      = %s\n", ib->Time, n, b);
  print_given("%s[%d].Dim[1].V    = %s\n", ib->Dim[1], n, b);
  print_given("%s[%d].Dim[2].V    = %s\n", ib->Dim[2], n, b);
  print_given("%s[%d].Dummy.V     = %s\n", ib->Dummy, n, b);
  print_given("%s[%d].DDummy.V    = %s\n", ib->DDummy, n, b);
  print_given("%s[%d].Offset[1].V = %s\n", ib->Offset[1], n, b);
  print_given("%s[%d].Offset[2].V = %s\n", ib->Offset[2], n, b);
  print_given("%s[%d].BinSiz[1].V = %s\n", ib->BinSiz[1], n, b);
  print_given("%s[%d].BinSiz[2].V = %s\n", ib->BinSiz[2], n, b);
  print_given("%s[%d].PixSiz[1].V = %s\n", ib->PixSiz[1], n, b);
  print_given("%s[%d].PixSiz[2].V = %s\n", ib->PixSiz[2], n, b);
  print_given("%s[%d].WaveLength.V = %s\n", ib->WaveLength, n, b);
  print_given("%s[%d].Orientation.V = %s\n", ib->Orientation, n, b);
  print_given("%s[%d].IndexOrder.V = %s\n", ib->IndexOrder, n, b);
  print_given("%s[%d].Projection.V = %ld\n", ib->Projection, n, b);
  print_given("%s[%d].AxisType[1].V = %ld\n", ib->AxisType[1], n, b);
  print_given("%s[%d].AxisType[2].V = %ld\n", ib->AxisType[2], n, b);
  print_given("%s[%d].Center[1].V = %s\n", ib->Center[1], n, b);
  print_given("%s[%d].Center[2].V = %s\n", ib->Center[2], n, b);
  print_given("%s[%d].SampleDistance.V = %s\n", ib->SampleDistance, n, b);
  print_given("%s[%d].DetRot[1].V = %s\n", ib->DetRot[1], n, b);
  print_given("%s[%d].DetRot[2].V = %s\n", ib->DetRot[2], n, b);
  print_given("%s[%d].DetRot[3].V = %s\n", ib->DetRot[3], n, b);
  print_given("%s[%d].BeamCenter[1].V = %s\n", ib->BeamCenter[1], n, b);
  print_given("%s[%d].BeamCenter[2].V = %s\n", ib->BeamCenter[2], n, b);
  print_given("%s[%d].BeamDistance.V = %s\n", ib->BeamDistance, n, b);
  print_given("%s[%d].DetTilt[1].V = %s\n", ib->DetTilt[1], n, b);
  print_given("%s[%d].DetTilt[2].V = %s\n", ib->DetTilt[2], n, b);
  print_given("%s[%d].DetTilt[3].V = %s\n", ib->DetTilt[3], n, b);
}

// The command block is printed even when ib is null. The image blocks run from 0 to ImgBlkLen - 1,
// so ib must hold at least ImgBlkLen entries.
void PrintBlocks(const CmdBlk *pcb, const ImgBlk ib[]) {
  if (!pcb) return;
  PrintCommandBlock(pcb);
  if (!ib) return;
  for (int blkno = 0; blkno < pcb->ImgBlkLen; ++blkno)
    PrintImageBlock(&ib[blkno]);
}
