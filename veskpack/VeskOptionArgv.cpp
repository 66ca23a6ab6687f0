// The argument readers: every positional value of a program is taken by one
// call, from the next command-line argument and, when the dialogue is on,
// from the user's answer to a prompt that offers the current value. Each call
// records the value in the command line of the history "i0".
#include "VeskOption.h"

#include "VeskError.h"
#include "VeskExpression.h"
#include "VeskInput.h"
#include "datafile/kytio_history.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char *module_name = "VeskOption";

// The cursor of the block; a block without one gets a private cursor, so
// that the readers still work (without arguments).
int *cursor(CmdBlk *pcb) {
  static int orphan_cursor = 0;
  return pcb->parg_no ? pcb->parg_no : &orphan_cursor;
}

// Common step 1: error context, status, cursor advance and debug trace.
void reader_start(CmdBlk *pcb, const char *routine, int *pstatus) {
  SetVeskError(module_name, routine, nullptr);
  *pstatus = Success;
  ++*cursor(pcb);
  if (pcb->TestBit) show_arg_no(routine, pcb);
}

// The argument at the cursor, or none when the command line has ended.
const char *current_argument(CmdBlk *pcb) {
  const int n = *cursor(pcb);
  if (!pcb->argv || n < 1 || n >= pcb->argc) return nullptr;
  for (int i = 0; i < n; ++i) // an argument array shorter than argc ends here
    if (!pcb->argv[i]) return nullptr;
  return pcb->argv[n];
}

bool is_skip_argument(const char *arg) {
  return std::strcmp(arg, SkipToken) == 0;
}
bool is_wildcard_argument(const char *arg) {
  return std::strcmp(arg, WildCard) == 0;
}

// What the argument at the cursor asks for (common step 3).
enum class Arg { None, Skip, Keep, Value };

Arg classify(const char *arg) {
  if (!arg) return Arg::None;
  if (is_skip_argument(arg)) return Arg::Skip;
  if (is_wildcard_argument(arg)) return Arg::Keep;
  return Arg::Value;
}

// Takes the argument at the cursor: none marks the history entry optional,
// "..." skips, "=" keeps the value, anything else is stored by `store`, which
// returns a status (a failure leaves the argument as error message). False
// when the reader has to stop.
template <typename Store>
bool take_argument(CmdBlk *pcb, bool *pskipped, Store store, int *pstatus) {
  const char *arg = current_argument(pcb);
  switch (classify(arg)) {
  case Arg::None:
    kyt_history_skip(VeskHistoryKey);
    break;
  case Arg::Skip:
    *pskipped = true;
    break;
  case Arg::Keep:
    break;
  case Arg::Value:
    if (const int status = store(arg); status != Success) {
      SetVeskErrorMessage(arg);
      *pstatus = status;
      return false;
    }
    break;
  }
  return true;
}

// Common steps 5 to 7: mark or report the skip, trace, record the history.
// `shown` is the value as text.
// With `silent`, an unmarked value is left unmarked without the skip line.
void reader_finish(CmdBlk *pcb, int *pI, bool skipped, const char *shown, bool silent = false) {
  if (!skipped)
    *pI = 1;
  else if (!silent)
    std::printf("%s\n", InputSkipped);
  if (pcb->TestBit) std::printf("%s %s\n", InputValue, shown);
  kyt_history_argv(VeskHistoryKey, *pI ? shown : SkipToken);
}

// Decides whether an answer status of the dialogue ends the reader: SkipInput
// (and the listed extra status) is a skip; anything else but Success is
// returned. True when the reader goes on.
bool answer_ok(int status, bool *skipped, int *pstatus, int also_skip = Success) {
  if (status == SkipInput || (also_skip != Success && status == also_skip)) {
    *skipped = true;
  } else if (status != Success) {
    *pstatus = status;
    return false;
  } else {
    *skipped = false;
  }
  kyt_history_take(VeskHistoryKey);
  return true;
}

std::string format_long(long v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%ld", v);
  return buf;
}
std::string format_float(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// The text readers (line, flexp, lvexp). `expression` selects the rule of the
// expression texts: a default is offered only for a non-empty text, an empty
// answer without default (NoDefault) or an answer that leaves the text empty
// is a skip that restores the previous text, and an empty text is never
// marked as given. Returns true when the value was
// stored or kept as given (not skipped and no failure).
bool read_text(CmdBlk *pcb, const char *routine, const char *prompt, char V[], int *pI,
               const char *defval, bool expression, int *pstatus) {
  reader_start(pcb, routine, pstatus);
  if (!*pI) CopyLine(defval, V, IO_len, 0);
  bool skipped = false;
  take_argument(
      pcb, &skipped,
      [&](const char *arg) {
        CopyLine(arg, V, IO_len, 0);
        return Success;
      },
      pstatus);
  if (pcb->Prompt.V) {
    char previous[IO_len];
    CopyLine(V, previous, IO_len, 0);
    const int flag = expression ? (V[0] != '\0') : 1;
    const int status = GetLine(pcb->infile, V, flag, prompt, previous);
    if (!answer_ok(status, &skipped, pstatus, expression ? NoDefault : Success)) return false;
    if (expression && V[0] == '\0') {
      CopyLine(previous, V, IO_len, 0);
      skipped = true;
    }
  }
  // An expression text that is still empty (an empty default, or an empty
  // argument, taken without dialogue) cannot be a given value: it stays
  // unmarked, silently, so that nobody evaluates the empty text.
  const bool empty_expression = expression && !skipped && V[0] == '\0';
  reader_finish(pcb, pI, skipped || empty_expression, V, empty_expression);
  return !skipped && !empty_expression;
}

// argv_long and argv_float: an argument is evaluated at once; the dialogue
// asks with the current value as default.
template <typename Record, typename T, typename Eval, typename Ask, typename Format>
void read_number(CmdBlk *pcb, const char *routine, const char *prompt, Record *value, T defval,
                 Eval eval, Ask ask, Format format, int *pstatus) {
  reader_start(pcb, routine, pstatus);
  if (!value->I) value->V = defval;
  bool skipped = false;
  const bool taken = take_argument(
      pcb, &skipped,
      [&](const char *arg) {
        int status = Success;
        const T v = eval(arg, &status);
        if (status == Success) value->V = v;
        return status;
      },
      pstatus);
  if (!taken) return;
  if (pcb->Prompt.V) {
    const int status = ask(pcb->infile, &value->V, 1, prompt, value->V);
    if (!answer_ok(status, &skipped, pstatus)) return;
  }
  reader_finish(pcb, &value->I, skipped, format(value->V).c_str());
}

// Conversion of user coordinates (or distances) into reference ones and
// back; DivByZero for a pixel size of 0.
struct Conversion {
  float ROff, RPs, UOff, UPs;
  bool distance;

  bool valid() const { return RPs != 0.0f && UPs != 0.0f; }
  float to_reference(float u) const {
    if (distance) return (RPs / UPs) * u;
    return RPs * (ROff + u / UPs - UOff);
  }
  float to_user(float r) const {
    if (distance) return (UPs / RPs) * r;
    return (r / RPs - ROff + UOff) * UPs;
  }
};

// argv_coord and argv_dist. The value stays in reference coordinates; the
// argument, the answer, the shown default and the history text are user
// coordinates.
void read_converted(CmdBlk *pcb, const char *routine, long USys, const Conversion &conv,
                    const char *prompt, IO_float *value, float defval, int *pstatus) {
  reader_start(pcb, routine, pstatus);
  if (!conv.valid()) {
    *pstatus = DivByZero;
    return;
  }
  if (!value->I) value->V = defval;
  bool skipped = false;
  const bool taken = take_argument(
      pcb, &skipped,
      [&](const char *arg) {
        int status = Success;
        const float u = floatexpr(arg, &status);
        if (status == Success) value->V = conv.to_reference(u);
        return status;
      },
      pstatus);
  if (!taken) return;
  if (pcb->Prompt.V) {
    std::printf("%s %s\n", InputRefSys, reftostr(USys));
    const float shown = conv.to_user(value->V);
    float u = shown;
    const int status = GetReal(pcb->infile, &u, 1, prompt, shown);
    if (!answer_ok(status, &skipped, pstatus)) return;
    // The default taken back unchanged keeps the value exactly.
    if (status == Success && u != shown) value->V = conv.to_reference(u);
  }
  if (!skipped)
    value->I = 1;
  else
    std::printf("%s\n", InputSkipped);
  if (pcb->TestBit) std::printf("%s %g\n", InputValue, static_cast<double>(value->V));
  kyt_history_argv(VeskHistoryKey,
                   value->I ? format_float(conv.to_user(value->V)).c_str() : SkipToken);
}

// The one-character answers of a flag; -1 for any other character.
int flag_character(char c) {
  switch (c) {
  case '0':
  case 'n':
  case 'f':
    return 0;
  case '1':
  case 't':
  case 'y':
    return 1;
  default:
    return -1;
  }
}

} // namespace

void show_arg_no(const char *RoutineName, const CmdBlk *pcb) {
  if (!pcb) return;
  std::printf(" %s: argc = %d, arg_no = %d\n", RoutineName ? RoutineName : "", pcb->argc,
              pcb->parg_no ? *pcb->parg_no : 0);
}

void argv_start(CmdBlk *pcb, int narg) {
  if (!pcb || pcb->Prompt.I) return;
  pcb->Prompt.V = pcb->argc < narg + *cursor(pcb) + 1 ? 1 : 0;
}

void argv_end(CmdBlk *pcb) {
  if (!pcb) return;
  int *pc = cursor(pcb);
  ++*pc;
  if (*pc < pcb->argc) {
    std::printf("WARNING : %s : Too many arguments\n", pcb->MainName ? pcb->MainName : "");
    std::printf("Usage: %s %s\n", pcb->MainName ? pcb->MainName : "",
                pcb->MainHelp ? pcb->MainHelp : "");
  }
  *pc = pcb->argc;
}

void argv_line(CmdBlk *pcb, const char *prompt, IO_line *value, const char *defval, int *pstatus) {
  read_text(pcb, "argv_line", prompt, value->V, &value->I, defval, false, pstatus);
}

void argv_flexp(CmdBlk *pcb, const char *prompt, IO_flexp *value, const char *defval,
                int *pstatus) {
  read_text(pcb, "argv_flexp", prompt, value->V, &value->I, defval, true, pstatus);
}

void argv_lvexp(CmdBlk *pcb, const char *prompt, IO_lvexp *value, const char *defval,
                int *pstatus) {
  read_text(pcb, "argv_lvexp", prompt, value->V, &value->I, defval, true, pstatus);
}

void argv_long(CmdBlk *pcb, const char *prompt, IO_long *value, long defval, int *pstatus) {
  read_number(pcb, "argv_long", prompt, value, defval, longexpr, GetLong, format_long, pstatus);
}

void argv_float(CmdBlk *pcb, const char *prompt, IO_float *value, float defval, int *pstatus) {
  read_number(pcb, "argv_float", prompt, value, defval, floatexpr, GetReal, format_float, pstatus);
}

// The answer is read with GetLine, that is edited with the answer flags (cut
// comment, trim: a typed "y" with blanks around it is one character), and is
// then lower-cased, which together is the flag edit 24 plus trimming. The
// default is shown as "[TRUE]" or "[FALSE]"; an empty answer, and a null
// word, keep the current value.
void argv_flag(CmdBlk *pcb, const char *prompt, IO_long *value, long defval, int *pstatus) {
  reader_start(pcb, "argv_flag", pstatus);
  if (!value->I) value->V = defval ? 1 : 0;
  bool skipped = false;
  const bool taken = take_argument(
      pcb, &skipped,
      [&](const char *arg) {
        int status = Success;
        const long v = longexpr(arg, &status);
        if (status == Success) value->V = v ? 1 : 0;
        return status;
      },
      pstatus);
  if (!taken) return;
  if (pcb->Prompt.V) {
    // "<prompt> [TRUE] : " is the prompt with the default in it, no default
    // of GetLine's own: an empty answer then comes back as NoDefault.
    const std::string shown =
        std::string(prompt ? prompt : "") + " [" + (value->V ? "TRUE" : "FALSE") + "]";
    char answer[IO_len] = "";
    int status = GetLine(pcb->infile, answer, 0, shown.c_str(), nullptr);
    if (status == NoDefault) status = Success; // keep the current value
    if (!answer_ok(status, &skipped, pstatus)) return;
    if (status == Success && answer[0]) {
      for (char *p = answer; *p; ++p)
        *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
      if (answer[1] == '\0') {
        const int v = flag_character(answer[0]);
        if (v < 0) {
          *pstatus = NoFlag;
          return;
        }
        value->V = v;
      } else {
        const long v = longexpr(answer, &status);
        if (status != Success) {
          *pstatus = status;
          return;
        }
        value->V = v ? 1 : 0;
      }
    }
  }
  reader_finish(pcb, &value->I, skipped, format_long(value->V).c_str());
}

void argv_coord(CmdBlk *pcb, long RSys, float ROff, float RPs, long USys, float UOff, float UPs,
                const char *prompt, IO_float *value, float defval, int *pstatus) {
  (void)RSys;
  read_converted(pcb, "argv_coord", USys, Conversion{ROff, RPs, UOff, UPs, false}, prompt, value,
                 defval, pstatus);
}

void argv_dist(CmdBlk *pcb, long RSys, float ROff, float RPs, long USys, float UOff, float UPs,
               const char *prompt, IO_float *value, float defval, int *pstatus) {
  (void)RSys;
  read_converted(pcb, "argv_dist", USys, Conversion{ROff, RPs, UOff, UPs, true}, prompt, value,
                 defval, pstatus);
}

// The file numbers are taken from the name only when this call stored or
// confirmed it (not when it was skipped), with the mark +1.
void argv_filename(CmdBlk *pcb, const char *prompt, ImgBlk ib[], int blkno, const char *defval,
                   int *pstatus) {
  ImgBlk &b = ib[blkno];
  const bool stored =
      read_text(pcb, "argv_filename", prompt, b.Name.V, &b.Name.I, defval, false, pstatus);
  if (*pstatus != Success || !stored) return;
  extract_file_numbers(&b, +1, pstatus);
  if (*pstatus != Success) SetVeskErrorMessage(b.Name.V);
}
