// Tests of VeskExpression: whole texts evaluated with comments and white
// space removed, and error values turned into status codes.
#include "VeskExpression.h"

#include "VeskError.h"
#include "expr/numio.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace {

// Each numio error value maps to one status code. NumBadUnit and the values 18, -1 and 1000, which
// have no code of their own, all give Failed.
TEST(VeskExpressionTest, ErrorValueToStatus) {
  const struct {
    int errval;
    int status;
  } cases[] = {
      {NumSuccess, Success},
      {NumMemoryAllocationError, NotEnoughMemoryAvailable},
      {NumScanError, ScanError},
      {NumCommaExpected, CommaExpected},
      {NumBadParenthesis, BadParenthesis},
      {NumNoFloatNumber, NoFloatNumber},
      {NumNoFloatFunction, UnknownFloatFunction},
      {NumDomainError, DomainError},
      {NumNoIntegerNumber, NoIntegerNumber},
      {NumIntegerOverflow, IntegerOverflow},
      {NumDivByZero, DivByZero},
      {NumWriteError, ExpressionWriteError},
      {NumNoVariable, NoVariable},
      {NumVariableError, VariableError},
      {NumProgramError, ProgramError},
      {NumNoInstruction, NoInstruction},
      {NumNoAccumulator, NoAccumulator},
      {NumBadUnit, Failed},
      {18, Failed},
      {-1, Failed},
      {1000, Failed},
  };
  for (const auto &c : cases)
    EXPECT_EQ(errval2status(c.errval), c.status) << c.errval;
}

// One case of a text passed to an expression reader; value is compared only when status is
// Success.
struct ExprCase {
  const char *text;
  double value; // checked on Success only
  int status;
};

// Comments after "#" and all white space are removed before evaluation, which is why "1 2" reads
// as 12. Text from the first comma on is dropped, while any other leftover, such as "x" or ";4",
// gives Failed. Evaluation errors keep their mapped codes, and an empty or comment-only text is
// NoFloatNumber.
TEST(VeskExpressionTest, DoubleExpr) {
  const ExprCase cases[] = {
      // comments and white space are removed first
      {"1 + 2 # sum", 3, Success},
      {"\t2 *\t3\n", 6, Success},
      {"1 2", 12, Success},
      {"2_ mm", 0.002, Success},
      // text after a "," is ignored, any other leftover fails
      {"3,4", 3, Success},
      {"3, junk", 3, Success},
      {"3x", 0, Failed},
      {"3;4", 0, Failed},
      {"milex", 0, Failed},
      // evaluation errors as status codes
      {"1/0", 0, DivByZero},
      {"sqrt(-1)", 0, DomainError},
      {"(1+2", 0, BadParenthesis},
      {"1+2)", 0, BadParenthesis},
      {"foo(1)", 0, UnknownFloatFunction},
      {"foo", 0, NoFloatNumber},
      {"max(1 2)", 0, CommaExpected},
      {"_x", 0, NoVariable},
      {"1?2", 0, ScanError},
      {"", 0, NoFloatNumber},
      {"  # nothing but a comment", 0, NoFloatNumber},
  };
  for (const auto &c : cases) {
    int status = -99;
    // status starts at -99, so a call that never sets it fails the status check.
    const double value = doubleexpr(c.text, &status);
    EXPECT_EQ(status, c.status) << "\"" << c.text << "\"";
    if (c.status == Success) {
      EXPECT_DOUBLE_EQ(value, c.value) << "\"" << c.text << "\"";
    }
  }
}

// Integer division truncates toward zero: -7 / 2 gives -3. "yes" reads as 1. A leftover "x" or a
// fraction such as 2.5 gives ScanError here, where doubleexpr gives Failed for "3x". 3000000000 is
// reported as IntegerOverflow.
TEST(VeskExpressionTest, LongExpr) {
  const struct {
    const char *text;
    long value;
    int status;
  } cases[] = {
      {"1 + 2 # sum", 3, Success},
      {"3,4", 3, Success},
      {"1 2", 12, Success},
      {"-7 / 2", -3, Success},
      {"yes", 1, Success},
      {"3;4", 0, Failed},
      {"3x", 0, ScanError},
      {"2.5", 0, ScanError},
      {"1/0", 0, DivByZero},
      {"(1", 0, BadParenthesis},
      {"3000000000", 0, IntegerOverflow},
      {"", 0, NoIntegerNumber},
  };
  for (const auto &c : cases) {
    int status = -99;
    const long value = longexpr(c.text, &status);
    EXPECT_EQ(status, c.status) << "\"" << c.text << "\"";
    if (c.status == Success) {
      EXPECT_EQ(value, c.value) << "\"" << c.text << "\"";
    }
  }
}

// The double result is rounded to float: infinities pass through unchanged, and 1e-50, below the
// float range, becomes 0.
TEST(VeskExpressionTest, FloatExprRoundsToFloat) {
  const struct {
    const char *text;
    float value;
  } cases[] = {
      {"0.1", 0.1f},
      {"1 + 2 # sum", 3.0f},
      {"inf", std::numeric_limits<float>::infinity()},
      {"-inf", -std::numeric_limits<float>::infinity()},
      {"1e-50", 0.0f},
  };
  for (const auto &c : cases) {
    int status = -99;
    EXPECT_EQ(floatexpr(c.text, &status), c.value) << c.text;
    EXPECT_EQ(status, Success) << c.text;
  }
  // status is preset to Success, so the Failed must come from the call.
  int status = Success;
  floatexpr("3x", &status);
  EXPECT_EQ(status, Failed);
}

// A null text counts as empty: NoFloatNumber for the double and float readers, NoIntegerNumber for
// the long one.
TEST(VeskExpressionTest, NoneTextIsEmpty) {
  int status = Success;
  doubleexpr(nullptr, &status);
  EXPECT_EQ(status, NoFloatNumber);
  status = Success;
  floatexpr(nullptr, &status);
  EXPECT_EQ(status, NoFloatNumber);
  status = Success;
  longexpr(nullptr, &status);
  EXPECT_EQ(status, NoIntegerNumber);
}

// Option texts and answers hold up to 1024 characters; longer texts are
// evaluated whole.
TEST(VeskExpressionTest, TextsLongerThanALine) {
  // "1" followed by 999 copies of " + 1" sums to 1000 and is longer than 1024 characters.
  std::string sum = "1";
  for (int i = 1; i < 1000; ++i)
    sum += " + 1";
  ASSERT_GT(sum.size(), 1024U);
  // 2000 spaces, then 7, then a 2000-character comment: both the white space removal and the
  // comment removal must work past the 1024-character mark.
  const std::string padded = std::string(2000, ' ') + "7 # " + std::string(2000, 'c');
  // The stray "x" lies about 2000 characters in, yet it must still be seen and make the call fail.
  const std::string leftover = "1" + std::string(2000, ' ') + "x";

  int status = -99;
  EXPECT_DOUBLE_EQ(doubleexpr(sum.c_str(), &status), 1000.0);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(longexpr(sum.c_str(), &status), 1000);
  EXPECT_EQ(status, Success);
  EXPECT_DOUBLE_EQ(doubleexpr(padded.c_str(), &status), 7.0);
  EXPECT_EQ(status, Success);
  doubleexpr(leftover.c_str(), &status);
  EXPECT_EQ(status, Failed);
}

} // namespace
