// Fuzz target for the expression readers: the floating-point and integer
// evaluators, program compilation and runs, and units in number writing.
// Every failure must come back as an error value with the value 0. A program
// without variables must give what the evaluator gives, and a conditional
// must give the same with its branches swapped: the input is read as the
// three lines "c", "a" and "b" of "(c)?(a):(b)" against "!(c)?(b):(a)".
#include "expr/numio.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// The tail must point into the text (its terminator included).
void require_tail(const std::string &text, const char *tail) {
  require(tail >= text.c_str() && tail <= text.c_str() + std::strlen(text.c_str()));
}

// Errors of values, as opposed to texts that do not follow the grammar.
bool value_error(int err) {
  return err == NumDomainError || err == NumIntegerOverflow || err == NumDivByZero;
}

void require_same(double r1, int err1, double r2, int err2) {
  require(err1 == err2);
  require(r1 == r2 || (std::isnan(r1) && std::isnan(r2)));
}

// True when `text` reads as one whole expression (whose value may fail) that
// keeps its meaning in parentheses. It is read as an operand that no run
// selects, so that no value error can stand in for a later fault of the text.
bool whole(const std::string &text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  long depth = 0;
  for (const char c : text) {
    depth += c == '(' ? 1 : c == ')' ? -1 : 0;
    if (depth < 0) return false;
  }
  if (depth != 0) return false;
  const std::string guarded = "0?(" + text + "):0";
  const char *tail = nullptr;
  int err = -1;
  num_str2double(guarded.c_str(), &tail, &err);
  return err == NumSuccess && *tail == '\0';
}

// Lines of the input, missing ones filled in with operands that always fail.
void split(const std::string &text, std::string parts[3]) {
  parts[1] = "1/0";
  parts[2] = "sqrt(-1)";
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? text.find('\n', start) : std::string::npos;
    parts[i] = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

void check_swapped_branches(const std::string &text) {
  std::string parts[3];
  split(text, parts);
  for (const std::string &part : parts) {
    if (!whole(part)) return;
  }
  const std::string &c = parts[0], &a = parts[1], &b = parts[2];
  const std::string direct = "(" + c + ")?(" + a + "):(" + b + ")";
  const std::string swapped = "!(" + c + ")?(" + b + "):(" + a + ")";
  int err1 = -1, err2 = -1;
  const double r1 = num_str2double(direct.c_str(), nullptr, &err1);
  const double r2 = num_str2double(swapped.c_str(), nullptr, &err2);
  if (!(err1 == NumSuccess || value_error(err1))) return; // nested too deep
  require_same(r1, err1, r2, err2);

  NumProg *p1 = num_str2prog("direct", direct.c_str(), nullptr, &err1, 2, "x", "y");
  NumProg *p2 = num_str2prog("swapped", swapped.c_str(), nullptr, &err2, 2, "x", "y");
  require(err1 == err2);
  require((p1 == nullptr) == (p2 == nullptr));
  if (!p1) return;
  for (double x : {0.0, 1.0, -2.5, 1e308}) {
    for (double y : {0.0, -0.0, 3.0}) {
      const double v1 = num_runprog(p1, &err1, x, y);
      const double v2 = num_runprog(p2, &err2, x, y);
      require_same(v1, err1, v2, err2);
    }
  }
  num_rmprog(p1, &err1);
  num_rmprog(p2, &err2);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The readers take C texts: the input ends at its first zero byte.
  const std::string text(reinterpret_cast<const char *>(data),
                         strnlen(reinterpret_cast<const char *>(data), size));
  const char *tail = nullptr;
  int err = -1;

  const double d = num_str2double(text.c_str(), &tail, &err);
  require(err >= NumSuccess && err <= NumBadUnit);
  require(err == NumSuccess || d == 0);
  require_tail(text, tail);

  // Folded at compilation or run step by step: the same value or error.
  const int derr = err;
  NumProg *constant = num_str2prog("constant", text.c_str(), nullptr, &err, 0);
  if (constant) {
    require_same(num_runprog(constant, &err), err, d, derr);
    num_rmprog(constant, &err);
  } else {
    require(err == derr);
  }

  err = -1;
  const long l = num_str2long(text.c_str(), &tail, &err);
  require(err >= NumSuccess && err <= NumBadUnit);
  require(err == NumSuccess || l == 0);
  require(l >= -2147483647L - 1 && l <= 2147483647L);
  require_tail(text, tail);

  err = -1;
  NumProg *prog = num_str2prog("fuzz", text.c_str(), &tail, &err, 3, "x", "xy", "i1val");
  require_tail(text, tail);
  if (prog) {
    require(err == NumSuccess);
    require(num_searchprog("fuzz", &err) == prog);
    for (double x : {0.0, 1.0, -2.5, 1e308}) {
      const double r = num_runprog(prog, &err, x, x * 0.5, -x);
      require(err == NumSuccess || r == 0);
    }
    num_chkvar(prog, 2, &err);
    num_rmprog(prog, &err);
    require(err == NumSuccess);
  } else {
    require(err != NumSuccess);
  }
  require(num_searchprog("fuzz", &err) == nullptr);

  check_swapped_branches(text);

  char buffer[64];
  err = -1;
  const char *written = num_double2str(buffer, sizeof buffer, 1.5, text.c_str(), 7, &err);
  require((written != nullptr) == (err == NumSuccess));
  if (written) require(std::strlen(buffer) < sizeof buffer);
  return 0;
}
