// VeskInput: the prompting readers. Each prints a prompt with the offered
// default on standard output, reads one answer line from the given stream and
// turns it into a value, recognising the abort, skip and null words on the
// way.
#include "VeskInput.h"

#include "VeskError.h"
#include "VeskExpression.h"

#include <climits>
#include <cstring>

namespace {

// One answer line: at most BufLen-1 characters and the terminator.
constexpr int BufLen = 1024;
// The answer buffer of the module (single-threaded by design).
char Buffer[BufLen];

// Prints "<Prompt> ", "[<default>] " when one is offered, then ": ".
void print_prompt(const char *Prompt, const char *shown_default) {
  std::printf("%s ", Prompt ? Prompt : "");
  if (shown_default) std::printf("[%-s] ", shown_default);
  std::printf(": ");
  std::fflush(stdout);
}

// Reads one line of at most BufLen-1 characters into Buffer. The line end
// (newline, and a carriage return before it) is not part of the answer;
// whatever of a longer line does not fit is read and discarded, so that the
// next prompt starts with the next line. End of input (or no stream) leaves
// the answer empty.
void read_answer(std::FILE *Fptr) {
  std::memset(Buffer, 0, sizeof Buffer);
  if (!Fptr) return;
  if (!std::fgets(Buffer, BufLen, Fptr)) {
    Buffer[0] = '\0';
    return;
  }
  std::size_t len = std::strlen(Buffer);
  const bool line_complete = len > 0 && Buffer[len - 1] == '\n';
  if (line_complete) {
    Buffer[--len] = '\0';
  } else if (!std::feof(Fptr)) {
    // The line was longer than the buffer: drop the rest of it. (A last
    // line without newline has already met the end of input.)
    int c;
    while ((c = std::fgetc(Fptr)) != EOF && c != '\n') {
    }
  }
  if (len > 0 && Buffer[len - 1] == '\r') Buffer[--len] = '\0';
}

// What one answer amounts to before it becomes a value.
enum class Answer {
  Status,  // *pstatus holds the result (Abort, SkipInput, NoDefault)
  Null,    // a null word: the empty value (text readers only)
  Default, // empty answer: take the default
  Text,    // Buffer holds the edited answer
};

// Prompts and reads one answer. `text` enables the null words; `Flag` tells
// whether a default is offered; `DefVal` is the default as text for the
// prompt (and, for text readers, the value and the skip-word test).
Answer ask(std::FILE *Fptr, int Flag, const char *Prompt, const char *DefVal, bool text,
           int *pstatus) {
  *pstatus = Success;
  // The prompt is printed before the answer buffer is touched: the default
  // may be a caller's text that is not the buffer, and nothing else needs
  // it afterwards.
  print_prompt(Prompt, Flag ? (DefVal ? DefVal : "") : nullptr);
  read_answer(Fptr);
  if (AbortCheck(Buffer)) {
    *pstatus = Abort;
    return Answer::Status;
  }
  if (SkipCheck(Buffer)) {
    *pstatus = SkipInput;
    return Answer::Status;
  }
  if (text && NullCheck(Buffer)) return Answer::Null;
  EditLine(EditAnswer, Buffer);
  if (Buffer[0] == '\0') {
    if (!Flag) {
      *pstatus = NoDefault;
      return Answer::Status;
    }
    if (text && SkipCheck(DefVal)) {
      *pstatus = SkipInput;
      return Answer::Status;
    }
    return Answer::Default;
  }
  return Answer::Text;
}

// Copies `text` into a 1024-character value unless it is the value itself.
void store_text(char Value[], const char *text) {
  if (Value == text) return;
  CopyLine(text, Value, BufLen, 0);
}

// The numeric readers: `eval` converts the edited answer (status set), the
// result is stored only on success.
template <typename T, typename Eval>
int get_number(std::FILE *Fptr, T *Value, int Flag, const char *Prompt, T DefVal, const char *shown,
               Eval eval) {
  int status = Success;
  switch (ask(Fptr, Flag, Prompt, shown, false, &status)) {
  case Answer::Status:
    return status;
  case Answer::Default:
    if (Value) *Value = DefVal;
    return Success;
  case Answer::Null: // not reached: numbers do not know the null words
  case Answer::Text:
    break;
  }
  const T result = eval(Buffer, &status);
  if (status == Success && Value) *Value = result;
  return status;
}

} // namespace

int GetLine(std::FILE *Fptr, char Value[], int Flag, const char *Prompt, const char *DefVal) {
  int status = Success;
  switch (ask(Fptr, Flag, Prompt, DefVal, true, &status)) {
  case Answer::Status:
    return status;
  case Answer::Null:
    if (Value) Value[0] = '\0';
    return Success;
  case Answer::Default:
    if (Value) store_text(Value, DefVal);
    return Success;
  case Answer::Text:
    if (Value) store_text(Value, Buffer);
    return Success;
  }
  return status;
}

int GetString(std::FILE *Fptr, std::string *Value, int Flag, const char *Prompt,
              const char *DefVal) {
  int status = Success;
  switch (ask(Fptr, Flag, Prompt, DefVal, true, &status)) {
  case Answer::Status:
    return status;
  case Answer::Null:
    if (Value) Value->clear();
    return Success;
  case Answer::Default:
    if (Value) *Value = DefVal ? DefVal : "";
    return Success;
  case Answer::Text:
    if (Value) *Value = Buffer;
    return Success;
  }
  return status;
}

int GetLong(std::FILE *Fptr, long *Value, int Flag, const char *Prompt, long DefVal) {
  char shown[64];
  std::snprintf(shown, sizeof shown, "%-ld", DefVal);
  return get_number(Fptr, Value, Flag, Prompt, DefVal, shown, longexpr);
}

// An integer answer outside the range of int is an IntegerOverflow.
int GetInteger(std::FILE *Fptr, int *Value, int Flag, const char *Prompt, int DefVal) {
  char shown[64];
  std::snprintf(shown, sizeof shown, "%-d", DefVal);
  return get_number(Fptr, Value, Flag, Prompt, DefVal, shown, [](const char *s, int *pstatus) {
    const long v = longexpr(s, pstatus);
    if (*pstatus != Success) return 0;
    if (v < INT_MIN || v > INT_MAX) {
      *pstatus = IntegerOverflow;
      return 0;
    }
    return static_cast<int>(v);
  });
}

int GetReal(std::FILE *Fptr, float *Value, int Flag, const char *Prompt, float DefVal) {
  char shown[64];
  std::snprintf(shown, sizeof shown, "%-g", static_cast<double>(DefVal));
  return get_number(Fptr, Value, Flag, Prompt, DefVal, shown, floatexpr);
}

int GetDouble(std::FILE *Fptr, double *Value, int Flag, const char *Prompt, double DefVal) {
  char shown[64];
  std::snprintf(shown, sizeof shown, "%-g", DefVal);
  return get_number(Fptr, Value, Flag, Prompt, DefVal, shown, doubleexpr);
}
