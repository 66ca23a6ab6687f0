/*
 * Builds the option tables and the default values that option parsing and the argument readers
 * work on. Two declaration arrays (the fixed command options with the program slot ranges, and the
 * image options each bound to an ImgBlk member) are checked at compile time for order, code length
 * and type fit, then copied into OptDsc tables by fill_table. InitOptions runs everything in
 * order: the command block, each image block, allocation of both table vectors, filling them, then
 * the version line. image_option_entry reaches an image option's declaration by direct indexing,
 * which the compile-time order checks make possible.
 */
#include "VeskOption.h"

#include "geometry/ipol.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

namespace {

constexpr const char *version_text = "VeskOption V6.78 Marvane 2015-11-17";
constexpr const char *libversion_text = "V2.478";
// Printed with the table name before InitOptions ends the process when a table vector cannot be
// allocated.
constexpr const char *no_memory = "ERROR: Cannot allocate memory";

// One fixed command option: its table index, the code copied into the descriptor, parameter type
// and parameter count; declares_in_order checks index and code length at compile time.
struct OptionEntry {
  int index;
  const char *code;
  int ptyp;
  int npar;
};

// The fixed command options; the slots 22 .. 121 are left for the program.
constexpr std::array<OptionEntry, 21> command_options = {{
    {NTest, "test", IO_tpflag, 0},
    {NHelp, "h", IO_tpflag, 0},
    {NPrompt, "p", IO_tpflag, 0},
    {NShift, "shft", IO_tpflexp, 2},
    {NRSys, "rsys", IO_tprsys, 1},
    {NUSys, "usys", IO_tprsys, 1},
    {NGeneralBlock, "gblk", IO_tpflag, 0},
    {NPassHeader, "pass", IO_tpflag, 0},
    {NCreateVariance, "var", IO_tpflag, 0},
    {NAntiAliased, "aa", IO_tpflag, 0},
    {NVarianceWeight, "vw", IO_tpflag, 0},
    {NOutputDataType, "type", IO_tplong, 1},
    {NOutputDataValueOffset, "dvo", IO_tplong, 1},
    {NOutputCompression, "cmpr", IO_tplong, 1},
    {NBslInputByteOrder, "bibo", IO_tplong, 1},
    {NAdd, "add", IO_tplong, 1},
    {NIPMin, "pmin", IO_tpfloat, 1},
    {NMaxLineWidth, "mlw", IO_tplong, 1},
    {NMinHeaderSize, "mhs", IO_tplong, 1},
    {NCommonOrientation, "cori", IO_tpflag, 0},
    {NBeam, "beam", IO_tpflag, 0},
}};

// Type and parameter count of the program-defined slot ranges.
struct SlotRange {
  // `first` is the table index of the range's first slot and `count` the number of slots;
  // slots_fill_the_rest requires each range to start where the previous one ended.
  int first;
  int count;
  int ptyp;
  int npar;
};
// Only ptyp and npar of these slots are set by InitCommandOptions; their codes stay empty, as
// fill_table left them.
constexpr std::array<SlotRange, 6> program_slots = {{
    {NFirstArg, IO_MaxFloatOpt, IO_tpfloat, 1},
    {NFirstFlexp, IO_MaxFlexpOpt, IO_tpflexp, 1},
    {NFirstNum, IO_MaxIntOpt, IO_tplong, 1},
    {NFirstLvexp, IO_MaxLvexpOpt, IO_tplvexp, 1},
    {NFirstLin, IO_MaxLineOpt, IO_tpline, 1},
    {NFirstFlg, IO_MaxFlagOpt, IO_tpflag, 0},
}};

// The binding of an image option to the block's member `Member`: the value
// itself, or elements 1.. of a vector setting, whose element 0 holds the
// number of components.
template <auto Member> constexpr ImageOptionField bound() {
  using Field = std::remove_reference_t<decltype(std::declval<ImgBlk &>().*Member)>;
  // For an array member, element 0 holds the component count, so the binding starts at element 1
  // and covers extent-1 values; a member of four elements binds three, enough for an npar of 3.
  if constexpr (std::is_array_v<Field>) {
    using Value = std::remove_extent_t<Field>;
    return ImgBlkValues<Value>{[](ImgBlk &b) { return &(b.*Member)[1]; },
                               static_cast<int>(std::extent_v<Field>) - 1};
  } else {
    // A plain member binds exactly one value, so binding_suits_type rejects it for any npar above
    // 1.
    return ImgBlkValues<Field>{[](ImgBlk &b) { return &(b.*Member); }, 1};
  }
}

// Every image option, in the order of its index: InitImageOptions fills the
// descriptor table from it, and DoImgOption reads type, count and values.
constexpr std::array<ImageOptionEntry, 34> image_options = {{
    {NOpenMode, "mod", IO_tpmode, 1, bound<&ImgBlk::OpenMode>()},
    {NName, "nam", IO_tpline, 1, bound<&ImgBlk::Name>()},
    {NMemory, "mem", IO_tplong, 1, bound<&ImgBlk::Memory>()},
    {NFirst, "fst", IO_tplong, 1, bound<&ImgBlk::First>()},
    {NLast, "lst", IO_tplong, 1, bound<&ImgBlk::Last>()},
    {NInc, "inc", IO_tplong, 1, bound<&ImgBlk::Inc>()},
    {NMinClip, "min", IO_tpflexp, 1, bound<&ImgBlk::MinClip>()},
    {NMaxClip, "max", IO_tpflexp, 1, bound<&ImgBlk::MaxClip>()},
    {NConst, "con", IO_tpflexp, 1, bound<&ImgBlk::Const>()},
    {NFactor, "fac", IO_tpflexp, 1, bound<&ImgBlk::Factor>()},
    {NVal, "val", IO_tpflexp, 1, bound<&ImgBlk::Val>()},
    {NErrVal, "err", IO_tpflexp, 1, bound<&ImgBlk::ErrVal>()},
    {NBin, "bin", IO_tplvexp, 2, bound<&ImgBlk::Bin>()},
    {NAve, "ave", IO_tpflag, 0, bound<&ImgBlk::Ave>()},
    {NGnaw, "gna", IO_tplvexp, 2, bound<&ImgBlk::Gnaw>()},
    {NTitle, "tit", IO_tpline, 1, bound<&ImgBlk::Title>()},
    {NTime, "time", IO_tpline, 1, bound<&ImgBlk::Time>()},
    {NDim, "dim", IO_tplvexp, 2, bound<&ImgBlk::Dim>()},
    {NDummy, "dum", IO_tpflexp, 1, bound<&ImgBlk::Dummy>()},
    {NDDummy, "ddum", IO_tpflexp, 1, bound<&ImgBlk::DDummy>()},
    {NOffset, "off", IO_tpflexp, 2, bound<&ImgBlk::Offset>()},
    {NBinSiz, "bis", IO_tpflexp, 2, bound<&ImgBlk::BinSiz>()},
    {NPixSiz, "pix", IO_tpflexp, 2, bound<&ImgBlk::PixSiz>()},
    {NWaveLength, "wvl", IO_tpflexp, 1, bound<&ImgBlk::WaveLength>()},
    {NOrientation, "ori", IO_tplvexp, 1, bound<&ImgBlk::Orientation>()},
    {NIndexOrder, "kori", IO_tplvexp, 1, bound<&ImgBlk::IndexOrder>()},
    {NProjection, "pro", IO_tppro, 1, bound<&ImgBlk::Projection>()},
    {NAxisType, "axis", IO_tpaxis, 2, bound<&ImgBlk::AxisType>()},
    {NCenter, "cen", IO_tpflexp, 2, bound<&ImgBlk::Center>()},
    {NSampleDistance, "dis", IO_tpflexp, 1, bound<&ImgBlk::SampleDistance>()},
    {NDetRot, "rot", IO_tpflexp, 3, bound<&ImgBlk::DetRot>()},
    {NBeamCenter, "bcen", IO_tpflexp, 2, bound<&ImgBlk::BeamCenter>()},
    {NBeamDistance, "bdis", IO_tpflexp, 1, bound<&ImgBlk::BeamDistance>()},
    {NDetTilt, "tilt", IO_tpflexp, 3, bound<&ImgBlk::DetTilt>()},
}};

// A code the descriptor can hold, and not empty (an empty code ends a table).
constexpr bool code_fits(const char *code) {
  // char_traits length is usable in a constant expression, which the static_asserts below need;
  // the length must stay below IO_CodeLen so the terminator still fits.
  const std::size_t length = std::char_traits<char>::length(code);
  return length > 0 && length < static_cast<std::size_t>(IO_CodeLen);
}

// The entries declare indices first .. end-1, each once and in this order,
// which lets a lookup index the table directly.
template <typename Entry, std::size_t N>
constexpr bool declares_in_order(const std::array<Entry, N> &entries, int first, int end) {
  // The count must match the index span, e.g. 21 command options require NFirstArg - NTest == 21.
  if (static_cast<int>(N) != end - first) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (entries[i].index != first + static_cast<int>(i) || !code_fits(entries[i].code))
      return false;
  return true;
}

// The program slots follow the fixed command options up to the end entry.
constexpr bool slots_fill_the_rest() {
  // Starting at NFirstArg and adding each count, the ranges must be contiguous and end exactly at
  // NCmdEnd.
  int next = NFirstArg;
  for (const SlotRange &range : program_slots) {
    if (range.first != next) return false;
    next += range.count;
  }
  return next == NCmdEnd;
}

// The entry binds values of type `Value`, enough for its parameters.
template <typename Value> constexpr bool binds(const ImageOptionEntry &e) {
  // get_if yields null when the variant holds another value type, so a member of the wrong type
  // fails the check.
  const auto *values = std::get_if<ImgBlkValues<Value>>(&e.field);
  return values && e.npar <= values->count;
}
// The values suit the parameter type: a flag takes no parameter (its sign is
// the value), every other type at least one.
constexpr bool binding_suits_type(const ImageOptionEntry &e) {
  // Mode, reference system, projection and axis names are stored as IO_long codes, so they share
  // the IO_long check.
  switch (e.ptyp) {
  case IO_tpflag:
    return e.npar == 0 && binds<IO_long>(e);
  case IO_tplong:
  case IO_tpmode:
  case IO_tprsys:
  case IO_tppro:
  case IO_tpaxis:
    return e.npar >= 1 && binds<IO_long>(e);
  case IO_tpline:
    return e.npar >= 1 && binds<IO_line>(e);
  case IO_tplvexp:
    return e.npar >= 1 && binds<IO_lvexp>(e);
  case IO_tpflexp:
    return e.npar >= 1 && binds<IO_flexp>(e);
  // IO_tpfloat and any unlisted type fail, so declaring such an image option stops compilation.
  default: // no image block value holds a float
    return false;
  }
}

// These checks turn an option added out of order, with a code too long, or bound to an unsuitable
// member into a compile error instead of a wrong table.
static_assert(declares_in_order(command_options, NTest, NFirstArg),
              "the fixed command options are NTest .. NBeam, in order");
static_assert(slots_fill_the_rest(), "the program slots reach from NFirstArg to NCmdEnd");
static_assert(declares_in_order(image_options, NOpenMode, NImgEnd),
              "the image options are NOpenMode .. NDetTilt, in order");
static_assert(std::all_of(image_options.begin(), image_options.end(), binding_suits_type),
              "every image option binds values of its type, enough for its parameters");

// Copies `text` into a fixed text of `N` characters, cut to N-1.
template <std::size_t N> void set_text(char (&dst)[N], const char *text) {
  // strncpy leaves no terminator when text has N-1 or more characters; the next line sets it, so a
  // longer text is cut to N-1.
  std::strncpy(dst, text, N - 1);
  dst[N - 1] = '\0';
}

// The value starts value-initialised, so every member other than the text V is zero.
template <typename Text> Text text_value(const char *text) {
  Text value{};
  set_text(value.V, text);
  return value;
}

// A vector setting: element 0 holds the number of components.
template <typename Text, std::size_t N>
void set_vector(Text (&vec)[N], const char *count, const char *component) {
  // With count "3" and component "0", element 0 reads "3" and every later element reads "0".
  vec[0] = text_value<Text>(count);
  for (std::size_t k = 1; k < N; ++k)
    vec[k] = text_value<Text>(component);
}

void set_entry(OptDsc &entry, const char *code, int ptyp, int npar) {
  set_text(entry.code, code);
  entry.ptyp = ptyp;
  entry.npar = npar;
}

// Fills a table: the header entry, the listed entries, empty slots and the end
// entry at `end`.
template <typename Entry, std::size_t N>
void fill_table(OptDsc table[], int end, const std::array<Entry, N> &entries) {
  // The loop clears entries 0 through end inclusive, so the table must hold end+1 entries; callers
  // only compare its length with IO_CmdOptLen or IO_ImgOptLen.
  for (int i = 0; i <= end; ++i)
    set_entry(table[i], "", 0, 0);
  // The header entry keeps the end index in npar, where a lookup finds the table's extent.
  set_entry(table[0], "Cmd", IO_tpflag, end);
  for (const Entry &e : entries)
    set_entry(table[e.index], e.code, e.ptyp, e.npar);
}

} // namespace

const char *VeskOptionVersion() {
  return version_text;
}

const char *vesk_libversion() {
  return libversion_text;
}

const char *vesk_progversion(const CmdBlk *pcb) {
  // A missing block or banner gives "", so the snprintf in InitOptions never receives a null
  // string.
  if (!pcb || !pcb->MainVersion) return "";
  return pcb->MainVersion;
}

// VeskVersion holds the version line only after InitOptions has written it.
const char *vesk_version(const CmdBlk *pcb) {
  return pcb ? pcb->VeskVersion : "";
}

void InitCommandOptions(OptDsc co[], int cl) {
  // A short table prints an error and ends the process with status 0.
  if (cl < IO_CmdOptLen) {
    std::printf("ERROR: Command option array too short\n");
    std::exit(0);
  }
  // The fixed options are placed first; the slot loop then only sets type and count, keeping the
  // empty codes.
  fill_table(co, NCmdEnd, command_options);
  for (const SlotRange &range : program_slots)
    for (int i = range.first; i < range.first + range.count; ++i) {
      co[i].ptyp = range.ptyp;
      co[i].npar = range.npar;
    }
}

void InitImageOptions(OptDsc io[], int il) {
  if (il < IO_ImgOptLen) {
    std::printf("ERROR: Image option array too short\n");
    std::exit(0);
  }
  fill_table(io, NImgEnd, image_options);
}

const ImageOptionEntry *image_option_entry(int opt_no) {
  // The index is range-checked first; the offset from NOpenMode is valid because image_options is
  // asserted to declare every index in order.
  if (opt_no < NOpenMode || opt_no >= NImgEnd) return nullptr;
  return &image_options[static_cast<std::size_t>(opt_no - NOpenMode)];
}

void InitCommandBlock(const char *mhlp, const char *mvers, void *mdat, int rjctnum, ImgBlk ib[],
                      int ib_len, CmdBlk *pcb) {
  *pcb = CmdBlk{};
  // The block was value-initialised on the line before; these assignments set the fields that need
  // something other than zero or null.
  pcb->MainName = nullptr;
  pcb->MainVersion = mvers;
  pcb->MainHelp = mhlp;
  pcb->MainData = mdat;
  pcb->argc = 0;
  pcb->argv = nullptr;
  pcb->parg_no = nullptr;
  // The argument readers ask on infile when the dialogue is on.
  pcb->infile = stdin;
  pcb->ib = ib;
  pcb->ImgBlkLen = ib_len;
  pcb->RejectNum = rjctnum;
  pcb->Cycles = 0;
  pcb->TestBit = 0;

  pcb->Help = {0, 0};
  // The dialogue starts switched on.
  pcb->Prompt = {1, 0};
  pcb->RSys = {IO_Image, 0};
  pcb->USys = {IO_Image, 0};
  pcb->GeneralBlock = {0, 0};
  pcb->PassHeader = {0, 0};
  pcb->CreateVariance = {0, 0};
  pcb->AntiAliased = {0, 0};
  pcb->VarianceWeight = {0, 0};
  pcb->OutputDataType = {0, 0}; // "Invalid": not chosen
  pcb->OutputDataValueOffset = {0, 0};
  pcb->OutputCompression = {1, 0}; // "None"
  pcb->BslInputByteOrder = {0, 0};
  pcb->Add = {1, 0};
  pcb->MaxLineWidth = {0, 0};
  pcb->MinHeaderSize = {0, 0};
  pcb->CommonOrientation = {0, 0};
  pcb->Beam = {0, 0};
  pcb->IPMin = {Ipolmin(-1.0f), 0}; // ask, do not change
  pcb->Ave = {0, 0};
  // The shift vector has 2 components, both "0.0".
  set_vector(pcb->Shift, "2.0", "0.0");

  // Every program slot starts at zero or an empty text until an option or argument sets it.
  for (IO_float &v : pcb->Arg)
    v = {0.0f, 0};
  for (IO_flexp &v : pcb->Flexp)
    v = text_value<IO_flexp>("");
  for (IO_long &v : pcb->Num)
    v = {0, 0};
  for (IO_lvexp &v : pcb->Lvexp)
    v = text_value<IO_lvexp>("");
  for (IO_line &v : pcb->Lin)
    v = text_value<IO_line>("");
  for (IO_long &v : pcb->Flg)
    v = {0, 0};
}

void InitImageBlock(ImgBlk ib[], int blkno) {
  // blkno is not checked: ib must hold at least blkno+1 blocks.
  ImgBlk &b = ib[blkno];
  b = ImgBlk{};
  b.blkno = blkno;
  b.Stream = -1;
  b.StreamOpenMode = 0;
  b.FileNumber = 1;
  b.LoopNumber = 1;
  set_text(b.FileName, "");

  // Each block starts with the name DefaultFilename.
  b.Name = text_value<IO_line>(DefaultFilename);
  b.FFirst = {1, 0};
  b.FLast = {1, 0};
  b.FInc = {1, 0};
  b.OpenMode = {IO_ImageProtect, 0}; // "a+ip"
  b.Memory = {1, 0};
  b.First = {1, 0};
  b.Last = {1, 0};
  b.Inc = {1, 0};
  b.MinClip = text_value<IO_flexp>("-inf");
  b.MaxClip = text_value<IO_flexp>("inf");
  b.Const = text_value<IO_flexp>("0.0");
  b.Factor = text_value<IO_flexp>("1.0");
  b.Val = text_value<IO_flexp>("1.0");
  b.ErrVal = text_value<IO_flexp>("0.0");
  // Bin and Dim default to two components of 1, Gnaw to two of 0.
  set_vector(b.Bin, "2", "1");
  b.Ave = {1, 0};
  set_vector(b.Gnaw, "2", "0");
  b.Title = text_value<IO_line>("");
  b.Time = text_value<IO_line>("");
  set_vector(b.Dim, "2", "1");
  b.Dummy = text_value<IO_flexp>("0.0");
  b.DDummy = text_value<IO_flexp>("0.5");
  set_vector(b.Offset, "2", "0");
  set_vector(b.BinSiz, "2", "1");
  set_vector(b.PixSiz, "2", "1");
  b.WaveLength = text_value<IO_flexp>("1e-10");
  b.Orientation = text_value<IO_lvexp>("1");
  b.IndexOrder = text_value<IO_lvexp>(""); // no default
  b.Projection = {IO_ProVesk, 0};
  // Element 0 is the count slot of the axis setting; elements 1 and 2, which the axis option binds
  // to, both get the distance type.
  b.AxisType[0] = {0, 0};
  b.AxisType[1] = {IO_AxisTypeDistance, 0};
  b.AxisType[2] = {IO_AxisTypeDistance, 0};
  set_vector(b.Center, "2", "0");
  b.SampleDistance = text_value<IO_flexp>("1");
  set_vector(b.DetRot, "3", "0");
  set_vector(b.BeamCenter, "2", ""); // no default
  b.BeamDistance = text_value<IO_flexp>("");
  set_vector(b.DetTilt, "3", "");
}

void InitOptions(const char *mainhelp, const char *mainvers, void *maindata, int rjctnum,
                 CmdBlk *pcb, ImgBlk ib[], int ib_len) {
  // The blocks are initialised before the tables are built; the command block keeps ib and ib_len
  // for later use.
  InitCommandBlock(mainhelp, mainvers, maindata, rjctnum, ib, ib_len, pcb);
  for (int blkno = 0; blkno < ib_len; ++blkno)
    InitImageBlock(ib, blkno);

  try {
    // assign can throw bad_alloc, which is caught and ends the process with status -1.
    pcb->co.assign(IO_CmdOptLen, OptDsc{});
  } catch (const std::bad_alloc &) {
    std::printf("%s for command options\n", no_memory);
    std::exit(-1);
  }
  try {
    pcb->io.assign(IO_ImgOptLen, OptDsc{});
  } catch (const std::bad_alloc &) {
    std::printf("%s for image options\n", no_memory);
    std::exit(-1);
  }
  // The vectors were just sized to IO_CmdOptLen and IO_ImgOptLen, so the length checks inside both
  // calls pass.
  InitCommandOptions(pcb->co.data(), static_cast<int>(pcb->co.size()));
  InitImageOptions(pcb->io.data(), static_cast<int>(pcb->io.size()));

  // Written last because it reads MainVersion, which InitCommandBlock set; snprintf cuts the line
  // to the buffer.
  std::snprintf(pcb->VeskVersion, sizeof pcb->VeskVersion, "# %s %s %s", vesk_progversion(pcb),
                vesk_libversion(), kyt_libversion());
}
