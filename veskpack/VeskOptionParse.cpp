// Option parsing: the leading options of the command line into the command
// block and the image blocks, the parameter scanners and the name conversions
// of reference systems, projections, axis types and open modes.
#include "VeskOption.h"

#include "VeskError.h"
#include "VeskExpression.h"
#include "VeskInput.h"
#include "VeskOptionHelp.h"
#include "datafile/kytio_convert.h"
#include "datafile/kytio_history.h"
#include "geometry/ipol.h"
#include "text/filename.h"
#include "text/strlib.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <variant>

namespace {

constexpr const char *module_name = "VeskOption";
constexpr const char *unknown_name = "<unknown>";
// Longest option argument that is looked at.
constexpr std::size_t max_option_length = IO_len - 1;

struct NamedValue {
  const char *name;
  long value;
};

// Reference systems in the order of their numbers, as written and as accepted.
constexpr std::array<const char *, 8> refsys_names = {"Array", "Image",  "Center",  "Region",
                                                      "Real",  "Normal", "Tangens", "Vesk"};
constexpr std::array<const char *, 2> projection_names = {"Vesk", "Waxs"};
constexpr std::array<const char *, 3> axis_names = {"Distance", "Angle", "Numerator"};
constexpr std::array<NamedValue, 9> mode_names = {{
    {"n+fp", IO_New | IO_FileProtect},
    {"n+ip", IO_New | IO_ImageProtect},
    {"n", IO_New},
    {"o+fp", IO_Old | IO_FileProtect},
    {"o+ip", IO_Old | IO_ImageProtect},
    {"o", IO_Old},
    {"a+ip", IO_ImageProtect},
    {"a+fp", IO_FileProtect},
    {"a", 0},
}};

// The argument at `index`, or none when the array ends before it.
const char *arg_at(char *const argv[], int index) {
  if (!argv || index < 0) return nullptr;
  for (int i = 0; i < index; ++i)
    if (!argv[i]) return nullptr;
  return argv[index];
}

// Number of arguments before the terminating null pointer.
int count_args(char *const argv[]) {
  int n = 0;
  if (argv)
    while (argv[n])
      ++n;
  return n;
}

// Advances the cursor onto the next parameter and returns it; at the end of
// the arguments the cursor stops on the terminator and the result is none.
const char *next_param(char *const ps[], int *pc) {
  if (!arg_at(ps, *pc)) return nullptr;
  ++*pc;
  return ps[*pc];
}

bool is_wildcard(const char *s) {
  return s && std::strcmp(s, WildCard) == 0;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Position (1-based) of `s` among `names`, ignoring case; 0 when absent.
template <std::size_t N> long name_number(const char *s, const std::array<const char *, N> &names) {
  if (!s) return 0;
  for (std::size_t k = 0; k < N; ++k)
    if (strlib_ncasecmp(s, names[k], IO_len) == 0) return static_cast<long>(k + 1);
  return 0;
}

template <std::size_t N>
const char *number_name(long number, const std::array<const char *, N> &names) {
  if (number < 1 || number > static_cast<long>(N)) return unknown_name;
  return names[static_cast<std::size_t>(number - 1)];
}

// Copies `s1` into a caller's buffer, cut to buflen-1 (and to 1023) characters.
void copy_text(const char *s1, char *line, std::size_t buflen) {
  const std::size_t len = buflen < static_cast<std::size_t>(IO_len) ? buflen : IO_len;
  CopyLine(s1, line, static_cast<int>(len), 0);
}

// Common start of every scanner: handles none and "=". Returns true when the
// caller should go on converting `s1`.
bool scan_start(const char *s1, int *pstatus) {
  if (!s1) {
    *pstatus = ScanEmpty;
    return false;
  }
  if (is_wildcard(s1)) {
    *pstatus = Success;
    return false;
  }
  return true;
}

// Converts a name by lookup; an unknown name prints the listing and fails.
template <typename Lookup, typename Listing>
int scan_name(const char *s1, long *pvalue, int *pstatus, Lookup lookup, Listing listing) {
  if (!scan_start(s1, pstatus)) return 0;
  char lower[IO_len];
  CopyLine(s1, lower, IO_len, -1);
  const long value = lookup(lower);
  if (value < 0) {
    listing();
    *pstatus = ScanError;
    return 0;
  }
  *pvalue = value;
  *pstatus = Success;
  return 1;
}

// A flag: "+" gives 1, "-" gives 0; the mark is the sign.
void set_flag(IO_long &flag, int opt_onoff) {
  flag.V = opt_onoff > 0 ? 1 : 0;
  flag.I = opt_onoff;
}

// Reads one parameter with `scan` into `value`; marks it when stored, and
// returns 1 then.
template <typename Value, typename Scan>
int take_one(char *ps[], int *pc, Value &value, int opt_onoff, int *pstatus, Scan scan) {
  if (!scan(next_param(ps, pc), value, pstatus)) return 0;
  value.I = opt_onoff;
  return 1;
}

// Reads `n` values from `first` on, one parameter each; the first failing
// parameter ends the option with its status. Returns 1 when the last value
// read was stored.
template <typename Value, typename Scan>
int take_values(char *ps[], int *pc, Value *first, int n, int opt_onoff, int *pstatus, Scan scan) {
  int stored = 0;
  for (int k = 0; k < n; ++k) {
    stored = take_one(ps, pc, first[k], opt_onoff, pstatus, scan);
    if (*pstatus != Success) return 0;
  }
  return stored;
}

// Reads elements 1..n of a vector setting (element 0 is its size).
template <typename Value, std::size_t N, typename Scan>
void take_vector(char *ps[], int *pc, Value (&vec)[N], int n, int opt_onoff, int *pstatus,
                 Scan scan) {
  take_values(ps, pc, &vec[1], std::min(n, static_cast<int>(N) - 1), opt_onoff, pstatus, scan);
}

// Scanner adaptors from a parameter to an option value record.
int scan_long(const char *s, IO_long &v, int *pstatus) {
  return ScanLong(s, &v.V, pstatus);
}
int scan_float(const char *s, IO_float &v, int *pstatus) {
  return ScanFloat(s, &v.V, pstatus);
}
template <typename Text> int scan_line(const char *s, Text &v, int *pstatus) {
  return ScanLine(s, v.V, sizeof v.V, pstatus);
}
int scan_lvexp(const char *s, IO_lvexp &v, int *pstatus) {
  return ScanLvExp(s, v.V, sizeof v.V, pstatus);
}
int scan_flexp(const char *s, IO_flexp &v, int *pstatus) {
  return ScanFlExp(s, v.V, sizeof v.V, pstatus);
}
int scan_sys(const char *s, IO_long &v, int *pstatus) {
  return ScanSys(s, &v.V, pstatus);
}
int scan_pro(const char *s, IO_long &v, int *pstatus) {
  return ScanPro(s, &v.V, pstatus);
}
int scan_axis(const char *s, IO_long &v, int *pstatus) {
  return ScanAxis(s, &v.V, pstatus);
}
int scan_mode(const char *s, IO_long &v, int *pstatus) {
  return ScanMode(s, &v.V, pstatus);
}

// A name converted by a data-file library function that answers 0 for an
// unknown (or missing) name.
void take_named_number(char *ps[], int *pc, IO_long &value, int opt_onoff, int *pstatus,
                       int (*convert)(const char *)) {
  const char *s = next_param(ps, pc);
  if (is_wildcard(s)) {
    *pstatus = Success;
    return;
  }
  char name[IO_len];
  CopyLine(s, name, IO_len, 0);
  const int number = s ? convert(name) : 0;
  if (number == 0) {
    *pstatus = ScanError;
    return;
  }
  value.V = number;
  value.I = opt_onoff;
  *pstatus = Success;
}

// The values image option `entry` binds in `b`, of the type its table entry
// is checked to hold.
template <typename Value> Value *bound_values(const ImageOptionEntry &entry, ImgBlk &b) {
  const auto *field = std::get_if<ImgBlkValues<Value>>(&entry.field);
  assert(field);
  return field->values(b);
}

// Takes the parameters of an image option by its parameter type and count
// into the values it binds. Returns 1 when the last value was stored.
int take_image_option(char *ps[], int *pc, const ImageOptionEntry &entry, ImgBlk &b, int opt_onoff,
                      int *pstatus) {
  const auto take = [&]<typename Value>(int (*scan)(const char *, Value &, int *)) {
    return take_values(ps, pc, bound_values<Value>(entry, b), entry.npar, opt_onoff, pstatus, scan);
  };
  switch (entry.ptyp) {
  case IO_tpflag:
    set_flag(*bound_values<IO_long>(entry, b), opt_onoff);
    *pstatus = Success;
    return 1;
  case IO_tpline:
    return take(scan_line<IO_line>);
  case IO_tplong:
    return take(scan_long);
  case IO_tplvexp:
    return take(scan_lvexp);
  case IO_tpflexp:
    return take(scan_flexp);
  case IO_tpmode:
    return take(scan_mode);
  case IO_tprsys:
    return take(scan_sys);
  case IO_tppro:
    return take(scan_pro);
  case IO_tpaxis:
    return take(scan_axis);
  default: // the table holds no other type
    *pstatus = NoOption;
    return 0;
  }
}

void release_tables(CmdBlk *pcb, bool command_too) {
  pcb->io.clear();
  pcb->io.shrink_to_fit();
  if (command_too) {
    pcb->co.clear();
    pcb->co.shrink_to_fit();
  }
}

// An argument for the failure message, cut like an option.
std::string message_word(const char *s) {
  return std::string(s ? s : "").substr(0, max_option_length);
}

// Records the program name without directory and the arguments 1..last.
void record_history(char *const argv[], int last) {
  const char *prog = arg_at(argv, 0);
  if (!prog) return;
  const char *slash = std::strrchr(prog, '/');
  kyt_history_argv(VeskHistoryKey, slash ? slash + 1 : prog);
  for (int i = 1; i <= last; ++i) {
    const char *a = arg_at(argv, i);
    if (!a) break;
    kyt_history_argv(VeskHistoryKey, a);
  }
}

void print_arguments(char *const argv[]) {
  std::printf("List :");
  for (int i = 1; arg_at(argv, i); ++i)
    std::printf(" %s", argv[i]);
  std::printf("\n");
}

} // namespace

// ---------------------------------------------------------------------------
// Parsing

// options := { sign code | sign "o" code | sign "i" digit code { param } }
void ReadOptions(char *argv[], int *parg_no, CmdBlk *pcb, ImgBlk ib[], int *pstatus) {
  if (!pcb) {
    *pstatus = Failed;
    return;
  }
  if (pcb->TestBit) std::printf(" %s \n", "ReadOptions");

  if (!argv) argv = pcb->argv;
  int own_cursor = 0;
  if (!parg_no) parg_no = pcb->parg_no ? pcb->parg_no : &own_cursor;
  if (!pcb->MainName && arg_at(argv, 0)) pcb->MainName = argv[0];
  if (pcb->argc == 0) pcb->argc = count_args(argv);
  if (!pcb->argv) pcb->argv = argv;
  if (!pcb->parg_no) pcb->parg_no = parg_no;
  const int ib_len = ib ? pcb->ImgBlkLen : 0;

  SetVeskError(module_name, "ReadOptions", nullptr);
  *pstatus = Success;
  kyt_history_new(VeskHistoryKey);

  int blk_no = 0, opt_no = 0, opt_onoff = 0;
  while (FindOption(argv, parg_no, pcb, &blk_no, &opt_no, &opt_onoff, pstatus)) {
    DoOption(argv, parg_no, blk_no, opt_no, opt_onoff, pcb, ib, ib_len, pstatus);
    if (*pstatus != Success) break;
  }

  if (*pstatus != Success) {
    const char *at = arg_at(argv, *parg_no);
    const char *before = arg_at(argv, *parg_no - 1);
    try {
      std::string message = "    ";
      message += message_word(before);
      if (at) {
        message += ' ';
        message += message_word(at);
      }
      message += " ... ";
      SetVeskErrorMessage(message.c_str());
    } catch (const std::bad_alloc &) {
      // the status alone still tells what failed
    }
    release_tables(pcb, true);
    return;
  }

  record_history(argv, *parg_no);

  if (pcb->TestBit) {
    print_arguments(argv);
    PrintOptions("CommandOption", pcb->co.data(), static_cast<int>(pcb->co.size()));
    PrintOptions("ImageOption", pcb->io.data(), static_cast<int>(pcb->io.size()));
    PrintBlocks(pcb, ib);
  }
  release_tables(pcb, false);
}

// option := ("-" | "+") ( code | "o" code | "i" ("1".."9") code )
int FindOption(char *argv[], int *parg_no, CmdBlk *pcb, int *pblk_no, int *popt_no, int *popt_onoff,
               int *pstatus) {
  *pblk_no = -2;
  *popt_no = 0;
  *popt_onoff = 0;
  *pstatus = Success;
  if (!pcb || !parg_no) return 0;

  const char *arg = arg_at(argv, *parg_no + 1);
  if (!arg || (arg[0] != '-' && arg[0] != '+')) return 0;
  char option[IO_len];
  CopyLine(arg, option, IO_len, 0);
  if (pcb->RejectNum && is_digit(option[1])) return 0;

  ++*parg_no;
  *popt_onoff = option[0] == '+' ? 1 : -1;
  const char *code = option + 1;
  if (code[0] == 'i' && is_digit(code[1])) {
    // "i0" is no block; the block number stays invalid
    if (code[1] != '0') *pblk_no = code[1] - '0';
    code += 2;
  } else if (code[0] == 'o') {
    if (pcb->ImgBlkLen > 0) *pblk_no = 0;
    code += 1;
  } else {
    // commands, including program-defined codes beginning with "i"
    *pblk_no = -1;
  }

  int status = Success;
  if (*pblk_no >= 0)
    GetOption(code, pcb->io.empty() ? nullptr : pcb->io.data(), popt_no, &status);
  else if (*pblk_no == -1)
    GetOption(code, pcb->co.empty() ? nullptr : pcb->co.data(), popt_no, &status);
  return 1;
}

void GetOption(const char *ps, const OptDsc dsc[], int *popt_no, int *pstatus) {
  *popt_no = 0;
  *pstatus = NoOption;
  if (!ps || !ps[0] || !dsc) return;
  const int end = dsc[0].npar;
  for (int i = 1; i < end; ++i)
    if (std::strcmp(ps, dsc[i].code) == 0) {
      *popt_no = i;
      *pstatus = Success;
      return;
    }
}

void DoOption(char *argv[], int *parg_no, int blk_no, int opt_no, int opt_onoff, CmdBlk *pcb,
              ImgBlk ib[], int ib_len, int *pstatus) {
  if (pcb && pcb->TestBit)
    std::printf("blk_no = %d, opt_no = %d, opt_onoff = %d\n", blk_no, opt_no, opt_onoff);
  if (ib && blk_no >= 0 && blk_no < ib_len)
    DoImgOption(argv, parg_no, opt_no, opt_onoff, &ib[blk_no], pstatus);
  else if (blk_no == -1 && pcb)
    DoCmdOption(argv, parg_no, opt_no, opt_onoff, pcb, pstatus);
  else
    *pstatus = NoOption;
}

void DoCmdOption(char *ps[], int *pc, int opt_no, int opt_onoff, CmdBlk *pcb, int *pstatus) {
  if (!pc || !pcb) {
    *pstatus = Failed;
    return;
  }
  *pstatus = ScanError;
  CmdBlk &cb = *pcb;
  switch (opt_no) {
  case NTest:
    cb.TestBit = opt_onoff > 0 ? cb.TestBit + 1 : 0;
    *pstatus = Success;
    return;
  case NHelp:
    set_flag(cb.Help, opt_onoff);
    ShowHelp(pcb);
    *pstatus = StoppedAfterHelp;
    return;
  case NPrompt:
    set_flag(cb.Prompt, opt_onoff);
    break;
  case NShift:
    take_vector(ps, pc, cb.Shift, 2, opt_onoff, pstatus, scan_flexp);
    return;
  case NRSys: {
    const char *s = next_param(ps, pc);
    if (ScanSys(s, &cb.RSys.V, pstatus)) {
      cb.RSys.I = opt_onoff;
      if (!cb.USys.I) cb.USys.V = cb.RSys.V;
    }
    return;
  }
  case NUSys:
    take_one(ps, pc, cb.USys, opt_onoff, pstatus, scan_sys);
    return;
  case NGeneralBlock:
    set_flag(cb.GeneralBlock, opt_onoff);
    break;
  case NPassHeader:
    set_flag(cb.PassHeader, opt_onoff);
    break;
  case NCreateVariance:
    set_flag(cb.CreateVariance, opt_onoff);
    break;
  case NAntiAliased:
    set_flag(cb.AntiAliased, opt_onoff);
    break;
  case NVarianceWeight:
    set_flag(cb.VarianceWeight, opt_onoff);
    break;
  case NOutputDataType:
    take_named_number(ps, pc, cb.OutputDataType, opt_onoff, pstatus, kyt_string2datatype);
    return;
  case NOutputCompression:
    take_named_number(ps, pc, cb.OutputCompression, opt_onoff, pstatus, kyt_string2compression);
    return;
  case NOutputDataValueOffset:
    take_one(ps, pc, cb.OutputDataValueOffset, opt_onoff, pstatus, scan_long);
    return;
  case NBslInputByteOrder:
    take_one(ps, pc, cb.BslInputByteOrder, opt_onoff, pstatus, scan_long);
    return;
  case NAdd:
    take_one(ps, pc, cb.Add, opt_onoff, pstatus, scan_long);
    return;
  case NMaxLineWidth:
    take_one(ps, pc, cb.MaxLineWidth, opt_onoff, pstatus, scan_long);
    return;
  case NMinHeaderSize:
    take_one(ps, pc, cb.MinHeaderSize, opt_onoff, pstatus, scan_long);
    return;
  case NIPMin:
    if (ScanFloat(next_param(ps, pc), &cb.IPMin.V, pstatus)) {
      cb.IPMin.I = opt_onoff;
      Ipolmin(cb.IPMin.V);
    }
    return;
  case NCommonOrientation:
    cb.CommonOrientation.I = opt_onoff;
    break;
  case NBeam:
    cb.Beam.V = opt_onoff;
    cb.Beam.I = opt_onoff;
    break;
  default:
    if (opt_no >= NFirstArg && opt_no < NFirstFlexp)
      take_one(ps, pc, cb.Arg[opt_no - NFirstArg], opt_onoff, pstatus, scan_float);
    else if (opt_no >= NFirstFlexp && opt_no < NFirstNum)
      take_one(ps, pc, cb.Flexp[opt_no - NFirstFlexp], opt_onoff, pstatus, scan_line<IO_flexp>);
    else if (opt_no >= NFirstNum && opt_no < NFirstLvexp)
      take_one(ps, pc, cb.Num[opt_no - NFirstNum], opt_onoff, pstatus, scan_long);
    else if (opt_no >= NFirstLvexp && opt_no < NFirstLin)
      take_one(ps, pc, cb.Lvexp[opt_no - NFirstLvexp], opt_onoff, pstatus, scan_line<IO_lvexp>);
    else if (opt_no >= NFirstLin && opt_no < NFirstFlg)
      take_one(ps, pc, cb.Lin[opt_no - NFirstLin], opt_onoff, pstatus, scan_line<IO_line>);
    else if (opt_no >= NFirstFlg && opt_no < NCmdEnd) {
      set_flag(cb.Flg[opt_no - NFirstFlg], opt_onoff);
      *pstatus = Success;
    } else
      *pstatus = NoOption;
    return;
  }
  // the flags that broke out of the switch
  *pstatus = Success;
}

void DoImgOption(char *ps[], int *pc, int opt_no, int opt_onoff, ImgBlk *pib, int *pstatus) {
  if (!pc || !pib) {
    *pstatus = Failed;
    return;
  }
  const ImageOptionEntry *entry = image_option_entry(opt_no);
  if (!entry) {
    *pstatus = NoOption;
    return;
  }
  *pstatus = ScanError;
  const int stored = take_image_option(ps, pc, *entry, *pib, opt_onoff, pstatus);
  // The only option with more to do: first, last and increment numbers may
  // follow the file name and are taken out of it at once.
  if (opt_no == NName && stored) extract_file_numbers(pib, opt_onoff, pstatus);
}

// name := filename { "," [ number ] }   (at most three numbers: first, last, inc)
void extract_file_numbers(ImgBlk *pib, int opt_onoff, int *pstatus) {
  *pstatus = Success;
  if (!pib) return;
  char buffer[IO_len];
  const bool pattern =
      filename_parameter(buffer, sizeof buffer, pib->Name.V, 0) && filename_has_pattern(buffer);
  IO_long *targets[3] = {&pib->First, &pib->Last, &pib->Inc};
  if (pattern) {
    targets[0] = &pib->FFirst;
    targets[1] = &pib->FLast;
    targets[2] = &pib->FInc;
  }
  for (int parno = 1; parno <= 3; ++parno) {
    if (!filename_parameter(buffer, sizeof buffer, pib->Name.V, parno) || !buffer[0]) continue;
    const double value = doubleexpr(buffer, pstatus);
    if (*pstatus != Success) return;
    const double rounded = std::floor(value + 0.5);
    // beyond the range of a long (or not a number) nothing can be stored
    if (!(rounded >= -9.2e18 && rounded <= 9.2e18)) {
      *pstatus = IntegerOverflow;
      return;
    }
    targets[parno - 1]->V = static_cast<long>(rounded);
    targets[parno - 1]->I = opt_onoff;
  }
}

// ---------------------------------------------------------------------------
// Scanners

int ScanLong(const char *s1, long *pvalue, int *pstatus) {
  if (!scan_start(s1, pstatus)) return 0;
  const long value = longexpr(s1, pstatus);
  if (*pstatus != Success) return 0;
  *pvalue = value;
  return 1;
}

int ScanFloat(const char *s1, float *pvalue, int *pstatus) {
  if (!scan_start(s1, pstatus)) return 0;
  const float value = floatexpr(s1, pstatus);
  if (*pstatus != Success) return 0;
  *pvalue = value;
  return 1;
}

int ScanLine(const char *s1, char *line, std::size_t buflen, int *pstatus) {
  if (!scan_start(s1, pstatus)) return 0;
  if (!line || buflen == 0) {
    *pstatus = Failed;
    return 0;
  }
  copy_text(s1, line, buflen);
  *pstatus = Success;
  return 1;
}

int ScanLvExp(const char *s1, char *line, std::size_t buflen, int *pstatus) {
  if (s1 && !s1[0]) {
    *pstatus = ScanError;
    return 0;
  }
  return ScanLine(s1, line, buflen, pstatus);
}

int ScanFlExp(const char *s1, char *line, std::size_t buflen, int *pstatus) {
  return ScanLvExp(s1, line, buflen, pstatus);
}

int ScanSys(const char *s1, long *pvalue, int *pstatus) {
  return scan_name(
      s1, pvalue, pstatus,
      [](const char *s) {
        const long n = name_number(s, refsys_names);
        return n ? n : -1L;
      },
      ShowSys);
}

int ScanPro(const char *s1, long *pvalue, int *pstatus) {
  return scan_name(
      s1, pvalue, pstatus,
      [](const char *s) {
        const long n = strtopro(s);
        return n ? n : -1L;
      },
      ShowPro);
}

int ScanAxis(const char *s1, long *pvalue, int *pstatus) {
  return scan_name(
      s1, pvalue, pstatus,
      [](const char *s) {
        const long n = strtoaxis(s);
        return n ? n : -1L;
      },
      ShowAxis);
}

int ScanMode(const char *s1, long *pvalue, int *pstatus) {
  return scan_name(
      s1, pvalue, pstatus,
      [](const char *s) {
        for (const NamedValue &m : mode_names)
          if (std::strcmp(s, m.name) == 0) return m.value;
        return -1L;
      },
      ShowModes);
}

// ---------------------------------------------------------------------------
// Name conversions

const char *reftostr(long refsys) {
  return number_name(refsys, refsys_names);
}

const char *protostr(long protyp) {
  return number_name(protyp, projection_names);
}

long strtopro(const char *str) {
  return name_number(str, projection_names);
}

const char *axistostr(long axistyp) {
  return number_name(axistyp, axis_names);
}

long strtoaxis(const char *str) {
  return name_number(str, axis_names);
}

bool IsInputOption(const char *name) {
  return name && name[0] == 'i' && is_digit(name[1]);
}

bool IsOutputOption(const char *name) {
  return name && name[0] == 'o';
}

bool CheckOptionDuplication(const CmdBlk *pcb, const char *name) {
  if (!name) return false;
  if (IsInputOption(name) || IsOutputOption(name)) return true;
  if (!pcb) return false;
  char head[IO_CodeLen];
  CopyLine(name, head, IO_CodeLen, 0);
  const int end = pcb->co.size() < static_cast<std::size_t>(NCmdEnd)
                      ? static_cast<int>(pcb->co.size())
                      : static_cast<int>(NCmdEnd);
  for (int i = 1; i < end; ++i)
    if (std::strcmp(head, pcb->co[i].code) == 0) return true;
  return false;
}
