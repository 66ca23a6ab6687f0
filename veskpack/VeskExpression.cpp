// VeskExpression: the evaluators of the expression module applied to a whole
// option or answer text, with their error values turned into status codes.
#include "VeskExpression.h"

#include "VeskError.h"
#include "VeskInput.h"
#include "expr/numio.h"

#include <array>
#include <cfloat>
#include <cmath>
#include <limits>
#include <new>
#include <string>

namespace {

// Status code of each error value, indexed by the value.
constexpr std::array<int, NumNoAccumulator + 1> StatusOfErrval = {
    Success,                  // NumSuccess
    NotEnoughMemoryAvailable, // NumMemoryAllocationError
    ScanError,                // NumScanError
    CommaExpected,            // NumCommaExpected
    BadParenthesis,           // NumBadParenthesis
    NoFloatNumber,            // NumNoFloatNumber
    UnknownFloatFunction,     // NumNoFloatFunction
    DomainError,              // NumDomainError
    NoIntegerNumber,          // NumNoIntegerNumber
    IntegerOverflow,          // NumIntegerOverflow
    DivByZero,                // NumDivByZero
    ExpressionWriteError,     // NumWriteError
    NoVariable,               // NumNoVariable
    VariableError,            // NumVariableError
    ProgramError,             // NumProgramError
    NoInstruction,            // NumNoInstruction
    NoAccumulator,            // NumNoAccumulator
};

// Evaluates the text s with evaluate(text, &tail, &errval): the text is
// copied, cut at "#" and freed of all white space (edit flags 17); only a
// "," may follow the expression.
template <typename T, typename Evaluator>
T evaluate_text(const char *s, int *pstatus, Evaluator evaluate) {
  int status = Success;
  T value{};
  try {
    std::string line(s ? s : "");
    EditLine(EditExpression, line.data());
    const char *tail = nullptr;
    int errval = NumSuccess;
    value = evaluate(line.c_str(), &tail, &errval);
    status = errval2status(errval);
    if (status == Success && tail && *tail != '\0' && *tail != ',') status = Failed;
  } catch (const std::bad_alloc &) {
    status = NotEnoughMemoryAvailable;
  }
  if (pstatus) *pstatus = status;
  return value;
}

} // namespace

float double2float(double value) {
  const double magnitude = std::fabs(value);
  if (std::isnan(value) || magnitude <= FLT_MAX) return static_cast<float>(value);
  constexpr double FloatOverflow = 0x1.ffffffp127; // FLT_MAX + half a unit in the last place
  const float rounded =
      magnitude < FloatOverflow ? FLT_MAX : std::numeric_limits<float>::infinity();
  return std::signbit(value) ? -rounded : rounded;
}

int errval2status(int errval) {
  if (errval < 0 || errval >= static_cast<int>(StatusOfErrval.size())) return Failed;
  return StatusOfErrval[static_cast<std::size_t>(errval)];
}

double doubleexpr(const char *s, int *pstatus) {
  return evaluate_text<double>(s, pstatus, num_str2double);
}

float floatexpr(const char *s, int *pstatus) {
  return double2float(doubleexpr(s, pstatus));
}

long longexpr(const char *s, int *pstatus) {
  return evaluate_text<long>(s, pstatus, num_str2long);
}
