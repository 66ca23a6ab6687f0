// VeskParameter: options a program defines for itself. They take the free
// slots of the command option table (indices 22 to 121), one range per
// parameter type, keep their values in the matching arrays of the command
// block and are looked up by the first four characters of their name.
#include "VeskParameter.h"

#include "VeskError.h"
#include "VeskExpression.h"
#include "VeskInput.h"
#include "VeskOption.h"
#include "VeskReplacekey.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *module_name = "VeskParameter";
constexpr const char *duplicated_message = "ERROR: Option duplicated or reserved: ";
constexpr const char *definition_message = "ERROR: Option definition failed: ";
// Exit status of a program whose option definitions are faulty.
constexpr int definition_fault_exit = -1;

// The slots of one parameter type in the command option table.
struct SlotRange {
  int ptyp;
  int first;
  int count;
};

constexpr std::array<SlotRange, 6> slot_ranges = {{
    {IO_tpflag, NFirstFlg, IO_MaxFlagOpt},
    {IO_tpline, NFirstLin, IO_MaxLineOpt},
    {IO_tplong, NFirstNum, IO_MaxIntOpt},
    {IO_tplvexp, NFirstLvexp, IO_MaxLvexpOpt},
    {IO_tpfloat, NFirstArg, IO_MaxFloatOpt},
    {IO_tpflexp, NFirstFlexp, IO_MaxFlexpOpt},
}};

// The slot range of a parameter type, none for types that programs cannot
// define.
const SlotRange *range_of_type(int ptyp) {
  for (const SlotRange &r : slot_ranges)
    if (r.ptyp == ptyp) return &r;
  return nullptr;
}

// The slot range holding table index `index`, none for fixed options.
const SlotRange *range_of_index(int index) {
  for (const SlotRange &r : slot_ranges)
    if (index >= r.first && index < r.first + r.count) return &r;
  return nullptr;
}

// Number of table entries that can hold an option (the end entry excluded);
// a released or short table has fewer.
int table_end(const CmdBlk &cb) {
  const std::size_t size = cb.co.size();
  return size < static_cast<std::size_t>(NCmdEnd) ? static_cast<int>(size) : NCmdEnd;
}

// The table index 1..121 whose code equals the first four characters of
// `option`; 0 for none, for an empty name and for one beginning with "#".
int find_slot(const CmdBlk &cb, const char *option) {
  if (!option || option[0] == '\0' || option[0] == '#') return 0;
  char head[IO_CodeLen];
  CopyLine(option, head, IO_CodeLen, 0);
  const int end = table_end(cb);
  for (int i = 1; i < end; ++i)
    if (std::strcmp(head, cb.co[i].code) == 0) return i;
  return 0;
}

// The value record of program slot `index` (which must lie in a slot range).
void *value_record(CmdBlk &cb, int index) {
  if (index >= NFirstFlg) return &cb.Flg[index - NFirstFlg];
  if (index >= NFirstLin) return &cb.Lin[index - NFirstLin];
  if (index >= NFirstLvexp) return &cb.Lvexp[index - NFirstLvexp];
  if (index >= NFirstNum) return &cb.Num[index - NFirstNum];
  if (index >= NFirstFlexp) return &cb.Flexp[index - NFirstFlexp];
  return &cb.Arg[index - NFirstArg];
}

const char *text_or_empty(const char *s) {
  return s ? s : "";
}

// A name as the table keeps it: lower case, at most four characters.
void stored_name(const char *name, char code[IO_CodeLen]) {
  CopyLine(name, code, IO_CodeLen, -1);
}

// A name is refused when it, in the form the table keeps it, is reserved for
// image options or equals a code already present: the parser could never
// reach it, or a lookup would find the older option.
bool duplicated_or_reserved(const CmdBlk &cb, const char *name) {
  char code[IO_CodeLen];
  stored_name(name, code);
  return CheckOptionDuplication(&cb, name) || CheckOptionDuplication(&cb, code);
}

[[noreturn]] void definition_fault(FILE *stream, const char *format, const char *message,
                                   const char *name) {
  std::fprintf(stream, format, message, text_or_empty(name));
  std::fflush(stream);
  std::exit(definition_fault_exit);
}

// Outcome of finding the program slot of `option` for routine `routine`:
// the table index and Success, or 0 with Failed (no block), NoOption (unknown
// name) or OutOfRange (a fixed option, or a type the routine does not take).
template <std::size_t N>
int lookup(const char *routine, const char *option, CmdBlk *pcb, const std::array<int, N> &accepted,
           int *pstatus) {
  if (!pcb) {
    *pstatus = Failed;
    return 0;
  }
  SetVeskError(module_name, routine, option);
  const int index = find_slot(*pcb, option);
  if (index == 0) {
    *pstatus = NoOption;
    return 0;
  }
  const SlotRange *range = range_of_index(index);
  bool taken = false;
  for (int ptyp : accepted)
    taken = taken || (range && range->ptyp == ptyp);
  if (!taken) {
    *pstatus = OutOfRange;
    return 0;
  }
  *pstatus = Success;
  return index;
}

constexpr std::array<int, 6> any_type = {IO_tpflag,  IO_tpline,  IO_tplong,
                                         IO_tplvexp, IO_tpfloat, IO_tpflexp};

// Stores text `value` into the record of a slot of type `ptyp` with mark
// `I`: float, long and flag slots evaluate it, text slots copy it. On an
// evaluation error the record is left as it was and the status is kept.
void store_value(void *record, int ptyp, const char *value, int I, int *pstatus) {
  *pstatus = Success;
  switch (ptyp) {
  case IO_tpfloat: {
    const float v = floatexpr(value, pstatus);
    if (*pstatus == Success) *static_cast<IO_float *>(record) = {v, I};
    return;
  }
  case IO_tplong:
  case IO_tpflag: {
    const long v = longexpr(value, pstatus);
    if (*pstatus == Success) *static_cast<IO_long *>(record) = {v, I};
    return;
  }
  case IO_tpline: {
    IO_line &line = *static_cast<IO_line *>(record);
    CopyLine(value, line.V, IO_len, 0);
    line.I = I;
    return;
  }
  case IO_tplvexp: {
    IO_lvexp &line = *static_cast<IO_lvexp *>(record);
    CopyLine(value, line.V, IO_len, 0);
    line.I = I;
    return;
  }
  default: {
    IO_flexp &line = *static_cast<IO_flexp *>(record);
    CopyLine(value, line.V, IO_len, 0);
    line.I = I;
    return;
  }
  }
}

// Places `name` into program slot `index` of the range of `ptyp` for the
// fixed-slot definitions; `number_name` words the slot number in the message.
void define_fixed_slot(CmdBlk *pcb, const char *name, int number, int ptyp,
                       const char *number_name) {
  if (!pcb) return;
  if (duplicated_or_reserved(*pcb, name))
    definition_fault(stdout, "%s-%s\n", duplicated_message, name);
  const SlotRange *range = range_of_type(ptyp);
  const int index = range ? range->first + number : 0;
  // a slot that already holds an option would lose it and leave its value
  // to the newcomer
  if (!range || number < 0 || number >= range->count || index >= table_end(*pcb) ||
      pcb->co[index].code[0] != '\0') {
    std::printf("%s%s, %s = %d \n", definition_message, text_or_empty(name), number_name, number);
    std::fflush(stdout);
    std::exit(definition_fault_exit);
  }
  OptDsc &slot = pcb->co[index];
  stored_name(name, slot.code);
  slot.ptyp = ptyp;
  slot.npar = ptyp == IO_tpflag ? 0 : 1;
}

} // namespace

const char *option_parameter_version() {
  return "VeskParameter : V0.97 Marvane 2007-06-17";
}

void option_define(int ptyp, const char *option, const char *defval, CmdBlk *pcb) {
  if (!pcb) return;
  if (pcb->TestBit)
    std::printf("option_define: type=%s, default %s.V=%s\n", option_type2string(ptyp),
                text_or_empty(option), text_or_empty(defval));

  if (duplicated_or_reserved(*pcb, option))
    definition_fault(stderr, "%s-%s\n", duplicated_message, option);

  // an empty name would leave its slot free and could never be looked up
  const SlotRange *range = range_of_type(ptyp);
  int index = 0;
  if (range && option && option[0] != '\0') {
    const int end = std::min(range->first + range->count, table_end(*pcb));
    for (int i = range->first; i < end && index == 0; ++i)
      if (pcb->co[i].code[0] == '\0') index = i;
  }
  if (index == 0) definition_fault(stderr, "%s%s\n", definition_message, option);

  int status = Success;
  CmdBlk &cb = *pcb;
  store_value(value_record(cb, index), ptyp, defval, 0, &status);
  if (status != Success) {
    std::fprintf(stderr, "%s%s: %s\n", definition_message, text_or_empty(option),
                 text_or_empty(defval));
    std::fflush(stderr);
    std::exit(definition_fault_exit);
  }

  OptDsc &slot = cb.co[index];
  stored_name(option, slot.code);
  slot.ptyp = ptyp;
  slot.npar = ptyp == IO_tpflag ? 0 : 1;
}

void *option_parameter_search(const char *option, CmdBlk *pcb, int *pstatus) {
  int local_status = Success;
  if (!pstatus) pstatus = &local_status;
  const int index = lookup("option_parameter_search", option, pcb, any_type, pstatus);
  return index ? value_record(*pcb, index) : nullptr;
}

void *option_parameter_update(const char *Value, int I, const char *option, CmdBlk *pcb,
                              int *pstatus) {
  int local_status = Success;
  if (!pstatus) pstatus = &local_status;
  const int index = lookup("option_parameter_update", option, pcb, any_type, pstatus);
  if (!index) return nullptr;
  void *record = value_record(*pcb, index);
  // the value and the mark change together, or not at all
  store_value(record, range_of_index(index)->ptyp, Value, I, pstatus);
  if (*pstatus != Success) return nullptr;
  return record;
}

void *option_flag_update(long Value, int I, const char *option, CmdBlk *pcb, int *pstatus) {
  int local_status = Success;
  if (!pstatus) pstatus = &local_status;
  const int index = lookup("option_flag_update", option, pcb, std::array{int{IO_tpflag}}, pstatus);
  if (!index) return nullptr;
  IO_long *flag = static_cast<IO_long *>(value_record(*pcb, index));
  *flag = {Value, I};
  return flag;
}

IO_float option_float(const char *option, CmdBlk *pcb, ImgBlk ib[], long num[], int blkno,
                      int *pstatus) {
  int local_status = Success;
  if (!pstatus) pstatus = &local_status;
  IO_float result = {0.0f, 0};
  const int index =
      lookup("option_float", option, pcb, std::array{int{IO_tpfloat}, int{IO_tpflexp}}, pstatus);
  if (!index) return result;
  if (range_of_index(index)->ptyp == IO_tpfloat) {
    result = pcb->Arg[index - NFirstArg];
  } else {
    const IO_flexp &text = pcb->Flexp[index - NFirstFlexp];
    result.I = text.I;
    const float value = floatkeyvalue(text.V, pcb, ib, num, blkno, pstatus);
    if (*pstatus != Success) return result;
    result.V = value;
  }
  if (pcb->TestBit)
    std::printf("option_float: %s.I=%d, %s.V=%g\n", option, result.I, option,
                static_cast<double>(result.V));
  return result;
}

IO_long option_long(const char *option, CmdBlk *pcb, ImgBlk ib[], long num[], int blkno,
                    int *pstatus) {
  int local_status = Success;
  if (!pstatus) pstatus = &local_status;
  IO_long result = {0, 0};
  const int index =
      lookup("option_long", option, pcb, std::array{int{IO_tplong}, int{IO_tplvexp}}, pstatus);
  if (!index) return result;
  if (range_of_index(index)->ptyp == IO_tplong) {
    result = pcb->Num[index - NFirstNum];
  } else {
    const IO_lvexp &text = pcb->Lvexp[index - NFirstLvexp];
    result.I = text.I;
    const long value = longkeyvalue(text.V, pcb, ib, num, blkno, pstatus);
    if (*pstatus != Success) return result;
    result.V = value;
  }
  if (pcb->TestBit)
    std::printf("option_long: %s.I=%d, %s.V=%ld\n", option, result.I, option, result.V);
  return result;
}

IO_line option_line(const char *option, CmdBlk *pcb, ImgBlk ib[], long num[], int blkno,
                    int *pstatus) {
  int local_status = Success;
  if (!pstatus) pstatus = &local_status;
  IO_line result;
  result.V[0] = '\0';
  result.I = 0;
  const int index = lookup("option_line", option, pcb, std::array{int{IO_tpline}}, pstatus);
  if (!index) return result;
  const IO_line &text = pcb->Lin[index - NFirstLin];
  result.I = text.I;
  if (num) {
    linekeyvalue(result.V, IO_len, text.V, 0, pcb, ib, num, blkno, pstatus);
    if (*pstatus != Success) {
      result.V[0] = '\0';
      return result;
    }
  } else {
    CopyLine(text.V, result.V, IO_len, 0);
  }
  if (pcb->TestBit)
    std::printf("option_line: %s.I=%d, %s.V=\"%s\"\n", option, result.I, option, result.V);
  return result;
}

IO_long option_flag(const char *option, CmdBlk *pcb, int *pstatus) {
  int local_status = Success;
  if (!pstatus) pstatus = &local_status;
  IO_long result = {0, 0};
  const int index = lookup("option_flag", option, pcb, std::array{int{IO_tpflag}}, pstatus);
  if (!index) return result;
  result = pcb->Flg[index - NFirstFlg];
  if (pcb->TestBit)
    std::printf("option_flag: %s.I=%d, %s.V=%ld\n", option, result.I, option, result.V);
  return result;
}

int option_type(const char *option, CmdBlk *pcb) {
  if (!pcb) return 0;
  const int index = find_slot(*pcb, option);
  return index ? pcb->co[index].ptyp : 0;
}

const char *option_type2string(int ptyp) {
  switch (ptyp) {
  case IO_tpflag:
    return "flag";
  case IO_tpline:
    return "line";
  case IO_tplong:
    return "long";
  case IO_tplvexp:
    return "lvexp";
  case IO_tpfloat:
    return "float";
  case IO_tpflexp:
    return "flexp";
  case IO_tpmode:
    return "mode";
  case IO_tprsys:
    return "rsys";
  default:
    return "none";
  }
}

void DefFloatOption(CmdBlk *pcb, const char *name, int argopt_no) {
  define_fixed_slot(pcb, name, argopt_no, IO_tpfloat, "argopt_no");
}

void DefIntOption(CmdBlk *pcb, const char *name, int numopt_no) {
  define_fixed_slot(pcb, name, numopt_no, IO_tplong, "numopt_no");
}

void DefLineOption(CmdBlk *pcb, const char *name, int linopt_no) {
  define_fixed_slot(pcb, name, linopt_no, IO_tpline, "linopt_no");
}

void DefFlgOption(CmdBlk *pcb, const char *name, int flgopt_no) {
  define_fixed_slot(pcb, name, flgopt_no, IO_tpflag, "flgopt_no");
}
