// Tests of the expression evaluators, the number writers and the compiled
// programs with their registry.
#include "expr/gamma.h"
#include "expr/numio.h"

#include "capture.h"
#include "guarded_buffer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Written with enough digits to round to one particular double, so rows such as "asin(1)",
// "rad(180)" and "pi" can compare with pi/2, pi and pi exactly, with a tolerance of 0.
constexpr double pi = 3.141592653589793;

// Every test starts with an empty registry and debug level 0.
class Numio : public ::testing::Test {
protected:
  // Resetting in TearDown as well leaves nothing behind for the plain TEST cases of this file,
  // which run without the fixture, and for programs such as "p" that later tests register again
  // under the same name.
  void SetUp() override { numio_reset(); }
  void TearDown() override { numio_reset(); }
};

// One expected outcome of num_str2double: the value, the error code and the tail where parsing
// stopped. Every error row here expects 0 as the value.
struct FloatRow {
  const char *text;
  double value;
  int err;
  // Compared with EXPECT_STREQ, so "" means the whole text was consumed and the returned tail must
  // point at a real empty string, not be null.
  const char *tail;
  // The bound given to EXPECT_NEAR is tol * |value| + 1e-300. For example, tol 1e-15 with value
  // 0.5 allows 5e-16. The tiny absolute part keeps the bound above zero when the expected value is
  // 0.
  double tol = 0; // relative tolerance; 0: bit for bit
};

// Runs each row through num_str2double and checks error, tail and value in that order. Each row
// reports its own text, so one failing row does not hide the others.
void check_float_rows(const std::vector<FloatRow> &rows) {
  for (const FloatRow &row : rows) {
    // Both outputs start with values no row expects (null and -1), so a call that leaves them
    // unwritten fails the checks.
    const char *tail = nullptr;
    int err = -1;
    const double value = num_str2double(row.text, &tail, &err);
    EXPECT_EQ(err, row.err) << row.text;
    EXPECT_STREQ(tail, row.tail) << row.text;
    if (row.tol == 0) {
      // EXPECT_EQ on doubles treats -0 and +0 as equal, which is why the sign of zero is checked
      // separately with std::signbit further down.
      EXPECT_EQ(value, row.value) << row.text;
    } else {
      EXPECT_NEAR(value, row.value, row.tol * std::fabs(row.value) + 1e-300) << row.text;
    }
  }
}

TEST_F(Numio, FloatGrammar) {
  // Worked cases for the sign rule: "-7//2" is -(7//2) = -3, while "(-7)//2" is floor(-3.5) = -4.
  // The rest follows floor division, so "7%(-3)" is 7 - (-3)*(-3) = -2 and "-7%3" is -(7%3) = -1.
  // A stop without an error keeps the value parsed so far, as with "1<2<3" giving 1 with "<3"
  // left, or "milex" reading "mile" and leaving "x".
  check_float_rows({
      {"1+2*3", 7, NumSuccess, ""},
      {"2_mm", 0.002, NumSuccess, ""},
      {"3_m/2_s", 1.5, NumSuccess, ""},
      {"1_km/1_hr", 1000.0 / 3600.0, NumSuccess, "", 1e-15},
      {"90_deg", pi / 2, NumSuccess, "", 1e-15},
      {"sin(30_deg)", 0.5, NumSuccess, "", 1e-15},
      // Division, floor division, rest; the leading sign covers the first term.
      {"7//2", 3, NumSuccess, ""},
      {"(-7)//2", -4, NumSuccess, ""},
      {"-7//2", -3, NumSuccess, ""},
      {"7%(-3)", -2, NumSuccess, ""},
      {"-7%3", -1, NumSuccess, ""},
      {"-2*3", -6, NumSuccess, ""},
      // A sign only starts an additive expression.
      {"2*-3", 0, NumNoFloatNumber, "-3"},
      {"7%-3", 0, NumNoFloatNumber, "-3"},
      // Comparisons and logic, without chaining.
      {"1<2", 1, NumSuccess, ""},
      {"2<=2", 1, NumSuccess, ""},
      {"1>2", 0, NumSuccess, ""},
      {"2>=3", 0, NumSuccess, ""},
      {"1==1", 1, NumSuccess, ""},
      {"1!=1", 0, NumSuccess, ""},
      {"1<2<3", 1, NumSuccess, "<3"},
      {"2&&0", 0, NumSuccess, ""},
      {"0||2", 1, NumSuccess, ""},
      {"1|2", 1, NumSuccess, "|2"},
      {"1&2", 1, NumSuccess, "&2"},
      {"!0", 1, NumSuccess, ""},
      {"!3", 0, NumSuccess, ""},
      {"!!0", 0, NumNoFloatNumber, "!0"},
      // Conditional; nesting needs parentheses.
      {"1?2:3", 2, NumSuccess, ""},
      {"0?2:3", 3, NumSuccess, ""},
      {"1?2", 0, NumScanError, ""},
      {"0?1:(1?2:3)", 2, NumSuccess, ""},
      {"1?2:3?4:5", 2, NumSuccess, "?4:5"},
      // Numbers and casts.
      {"0x10", 16, NumSuccess, ""},
      {".5e1", 5, NumSuccess, ""},
      {"1e", 1, NumSuccess, "e"},
      {".", 0, NumNoFloatNumber, "."},
      {"(double)7/2", 3.5, NumSuccess, ""},
      {"(double)(7/2)", 3, NumSuccess, ""},
      {"(double)(long int)(double)(long int)2.7", 2, NumSuccess, ""},
      {"inf", DBL_MAX, NumSuccess, ""},
      {"-inf", -DBL_MAX, NumSuccess, ""},
      // Where parsing stops.
      {"  3 rest", 3, NumSuccess, " rest"},
      {"1,2", 1, NumSuccess, ",2"},
      {"milex", 1609.344, NumSuccess, "x"},
      // Errors.
      {"", 0, NumNoFloatNumber, ""},
      {"1/0", 0, NumDivByZero, ""},
      {"1//0", 0, NumDivByZero, ""},
      {"1%0", 0, NumDivByZero, ""},
      {"(1+2", 0, NumBadParenthesis, ""},
      {"1+2)", 0, NumBadParenthesis, ")"},
      {"foo(1)", 0, NumNoFloatFunction, "foo(1)"},
      {"foo", 0, NumNoFloatNumber, "foo"},
      {"fooz(1)", 0, NumNoFloatNumber, "fooz(1)"},
      {"atan2(1)", 0, NumCommaExpected, ")"},
      {"sin(1,2)", 0, NumBadParenthesis, ",2)"},
      {"pi(1)", 0, NumBadParenthesis, "1)"},
      {"_x", 0, NumNoVariable, "_x"},
  });
  // Null tail and error pointers are accepted. The "-0" text must give a negative zero, which the
  // value comparison in the rows cannot see.
  EXPECT_TRUE(std::signbit(num_str2double("-0", nullptr, nullptr)));
}

// "?:", "&&" and "||" run only the operand they select: an error in the other
// one does not count, an error in the selected one or the condition does.
TEST_F(Numio, GuardedOperands) {
  // "-0&&1/0" succeeds because -0 counts as false, so the division never runs. In "1?(double)(long
  // int)1e10+(:2" the cast overflows before the parser reaches the broken "+(", so that overflow
  // is the reported error and "+(:2" is the tail.
  check_float_rows({
      {"0>0?log(0):5", 5, NumSuccess, ""},
      {"1>0?log(0):5", 0, NumDomainError, ""},
      {"1?7:1/0", 7, NumSuccess, ""},
      {"0?7:1/0", 0, NumDivByZero, ""},
      {"1?sqrt(4):sqrt(-1)", 2, NumSuccess, ""},
      {"0?sqrt(4):sqrt(-1)", 0, NumDomainError, ""},
      {"1?8:pow(0,-1)", 8, NumSuccess, ""},
      {"0?8:pow(0,-1)", 0, NumDomainError, ""},
      {"0?(double)(long int)1e10:7", 7, NumSuccess, ""},
      {"1?(double)(long int)1e10:7", 0, NumIntegerOverflow, ""},
      {"0?(double)(1/0):7", 7, NumSuccess, ""},
      {"1?(double)(1/0):7", 0, NumDivByZero, ""},
      // Nested conditionals, each selecting in turn.
      {"1?(0?1/0:2):log(0)", 2, NumSuccess, ""},
      {"0?1/0:(1?3:log(0))", 3, NumSuccess, ""},
      {"0?1/0:(0?3:log(0))", 0, NumDomainError, ""},
      {"(1?0:1/0)?1/0:(0?1/0:4)", 4, NumSuccess, ""},
      // "&&" and "||" where the left operand decides, and where it does not.
      {"0&&1/0", 0, NumSuccess, ""},
      {"1&&1/0", 0, NumDivByZero, ""},
      {"-0&&1/0", 0, NumSuccess, ""},
      {"2&&log(0)==0", 0, NumDomainError, ""},
      {"1||log(0)", 1, NumSuccess, ""},
      {"0||log(0)", 0, NumDomainError, ""},
      {"0&&1/0||5", 1, NumSuccess, ""},
      {"1||1/0&&1/0", 1, NumSuccess, ""},
      {"0||0&&1/0", 0, NumSuccess, ""},
      {"0||1&&1/0", 0, NumDivByZero, ""},
      {"0?1:0||sqrt(-1)", 0, NumDomainError, ""},
      {"1?1&&0:sqrt(-1)", 0, NumSuccess, ""},
      // The condition itself always runs.
      {"log(0)?1:2", 0, NumDomainError, ""},
      {"1/0&&0", 0, NumDivByZero, ""},
      // A text that does not follow the grammar fails in any operand; the
      // first error in the text counts.
      {"1?2:(", 0, NumNoFloatNumber, ""},
      {"1?2:foo(1)", 0, NumNoFloatFunction, "foo(1)"},
      {"1?(double)(long int)1e10+(:2", 0, NumIntegerOverflow, "+(:2"},
  });
  // The selected operand keeps its sign of zero, and the unselected 1/0 never runs. The check
  // after it shows that "&&" yields a fresh truth value of 0 or 1, not its left operand, so -0
  // does not come back as -0.
  EXPECT_TRUE(std::signbit(num_str2double("1?-0:1/0", nullptr, nullptr)));
  EXPECT_FALSE(std::signbit(num_str2double("-0&&1", nullptr, nullptr)));
}

TEST_F(Numio, FunctionsAndTheirDomains) {
  // Two rows show the rounding rule: "round(2.5)" gives 3 and "round(-2.5)" gives -2. This matches
  // floor(x + 0.5) on both rows, not std::round, which gives -3 for -2.5. "pow(-2,-2)" is allowed
  // because its exponent is whole, while "pow(-8,1/3)" is refused. "gamma(0.5)" needs the looser
  // 1e-6 tolerance described with the gamma test.
  check_float_rows({
      {"rad(180)", pi, NumSuccess, ""},
      {"deg(pi)", 180, NumSuccess, ""},
      {"pi()", pi, NumSuccess, ""},
      {"sin(0)", 0, NumSuccess, ""},
      {"cos(0)", 1, NumSuccess, ""},
      {"tan(45_deg)", 1, NumSuccess, "", 1e-15},
      {"asin(1)", pi / 2, NumSuccess, ""},
      {"asin(-1.5)", 0, NumDomainError, ""},
      {"acos(1)", 0, NumSuccess, ""},
      {"acos(2)", 0, NumDomainError, ""},
      {"atan(1)", pi / 4, NumSuccess, ""},
      {"atan2(1,0)", pi / 2, NumSuccess, ""},
      {"atan2(0,-1)", pi, NumSuccess, ""},
      {"sinh(0)", 0, NumSuccess, ""},
      {"cosh(0)", 1, NumSuccess, ""},
      {"tanh(0)", 0, NumSuccess, ""},
      {"floor(-1.5)", -2, NumSuccess, ""},
      {"ceil(-1.5)", -1, NumSuccess, ""},
      {"abs(-2)", 2, NumSuccess, ""},
      {"exp(1)", std::exp(1.0), NumSuccess, ""},
      {"log(e)", 1, NumSuccess, ""},
      {"log(0)", 0, NumDomainError, ""},
      {"log10(1000)", 3, NumSuccess, ""},
      {"log10(-1)", 0, NumDomainError, ""},
      {"sqrt(16)", 4, NumSuccess, ""},
      {"sqrt(-1)", 0, NumDomainError, ""},
      {"round(2.5)", 3, NumSuccess, ""},
      {"round(-2.5)", -2, NumSuccess, ""},
      {"gamma(5)", 24, NumSuccess, ""},
      {"gamma(0.5)", std::sqrt(pi), NumSuccess, "", 1e-6},
      {"min(1,2)", 1, NumSuccess, ""},
      {"max(1,2)", 2, NumSuccess, ""},
      {"degC2K(0)", 273.15, NumSuccess, ""},
      {"K2degC(273.15)", 0, NumSuccess, ""},
      {"degF2K(32)", 273.15, NumSuccess, ""},
      {"K2degF(273.15)", 32, NumSuccess, ""},
      {"degK2K(5)", 5, NumSuccess, ""},
      {"K2degK(5)", 5, NumSuccess, ""},
      {"degF2degC(212)", 100, NumSuccess, ""},
      {"degC2degF(100)", 212, NumSuccess, ""},
      // Power rules.
      {"pow(2,10)", 1024, NumSuccess, ""},
      {"pow(2,-2)", 0.25, NumSuccess, ""},
      {"pow(0,0)", 1, NumSuccess, ""},
      {"pow(0,2)", 0, NumSuccess, ""},
      {"pow(0,-1)", 0, NumDomainError, ""},
      {"pow(-2,3)", -8, NumSuccess, ""},
      {"pow(-2,-2)", 0.25, NumSuccess, ""},
      {"pow(-8,1/3)", 0, NumDomainError, ""},
  });
}

TEST_F(Numio, ConstantsAndUnits) {
  // Prefix and unit are looked up as one key, so "mm2x" reads "mm2", squares the factor to 1e-6
  // and leaves "x". Case matters and the longest key is tried first, so "nmi" is 1852 while "nm"
  // is 1e-9. "Pi" alone matches no key even though "PiB" does.
  check_float_rows({
      // Named constants.
      {"pi", pi, NumSuccess, ""},
      {"e", 2.718281828459045, NumSuccess, ""},
      {"gamma", 0.5772156649015329, NumSuccess, ""},
      {"NA", 6.0221415e23, NumSuccess, ""},
      {"c", 299792458, NumSuccess, ""},
      {"h", 6.6260693e-34, NumSuccess, ""},
      {"u0", 1.2566370614359173e-06, NumSuccess, ""},
      {"e0", 8.854187817620389e-12, NumSuccess, ""},
      // Units without prefixes.
      {"arcsec", pi / 648000, NumSuccess, ""},
      {"mdeg", pi / 180 * 1e-3, NumSuccess, ""},
      {"min", 60, NumSuccess, ""},
      {"d", 86400, NumSuccess, ""},
      {"NM", 1852, NumSuccess, ""},
      {"kn", 1852.0 / 3600.0, NumSuccess, ""},
      {"Ao", 1e-10, NumSuccess, ""},
      {"ha", 10000, NumSuccess, ""},
      {"lb", 0.45359237, NumSuccess, ""},
      {"degF", 5.0 / 9.0, NumSuccess, ""},
      {"psi", 6894.757293168361, NumSuccess, ""},
      {"Torr", 133.3224, NumSuccess, ""},
      // Prefixed units; the key is prefix and unit.
      {"km", 1000, NumSuccess, ""},
      {"us", 1e-6, NumSuccess, ""},
      {"keV", 1.60217653e-16, NumSuccess, "", 1e-15},
      {"GHz", 1e9, NumSuccess, ""},
      {"mbar", 100, NumSuccess, ""},
      {"kcal", 4186.8, NumSuccess, "", 1e-15},
      {"MOhm", 1e6, NumSuccess, ""},
      {"kg", 1, NumSuccess, ""},
      {"ml", 1e-6, NumSuccess, "", 1e-15},
      {"mG", 1e-7, NumSuccess, "", 1e-15},
      {"ymol", 1e-24, NumSuccess, ""},
      {"YPa", 1e24, NumSuccess, ""},
      // Squared and cubed units: the factor squared or cubed.
      {"cm2", 1e-4, NumSuccess, "", 1e-15},
      {"ms2", 1e-6, NumSuccess, "", 1e-15},
      {"km2", 1e6, NumSuccess, ""},
      {"cm3", 1e-6, NumSuccess, "", 1e-15},
      {"dm3", 1e-3, NumSuccess, "", 1e-15},
      // Information units.
      {"B", 1, NumSuccess, ""},
      {"kB", 1e3, NumSuccess, ""},
      {"MByte", 1e6, NumSuccess, ""},
      {"YB", 1e24, NumSuccess, ""},
      {"KiB", 1024, NumSuccess, ""},
      {"GiByte", 1073741824, NumSuccess, ""},
      {"YiB", std::ldexp(1.0, 80), NumSuccess, ""},
      // Longest key wins; case matters.
      {"nmi", 1852, NumSuccess, ""},
      {"nm", 1e-9, NumSuccess, ""},
      {"mm2x", 1e-6, NumSuccess, "x", 1e-15},
      {"PiB", std::ldexp(1.0, 50), NumSuccess, ""},
      {"Pi", 0, NumNoFloatNumber, "Pi"},
  });
}

TEST_F(Numio, TooDeepNestingIsRefused) {
  // Each opener nests a different way: bare parentheses, function calls, and the two cast orders.
  // Five thousand levels of each must end in an error and a value of 0 from both evaluators,
  // rather than being followed all the way down.
  for (const char *open : {"(", "sin(", "(double)(long int)", "(long int)(double)"}) {
    std::string text;
    for (int i = 0; i < 5000; ++i)
      text += open;
    // The single "1" makes each text complete apart from the missing closing parentheses. The
    // refusal therefore has to come from depth alone.
    text += "1";
    int err = NumSuccess;
    EXPECT_EQ(num_str2double(text.c_str(), nullptr, &err), 0) << open;
    EXPECT_NE(err, NumSuccess) << open;
    EXPECT_EQ(num_str2long(text.c_str(), nullptr, &err), 0) << open;
    EXPECT_NE(err, NumSuccess) << open;
  }
  std::string text(5000, '(');
  // Set to NumSuccess beforehand, so the check shows the float evaluator wrote NumScanError for a
  // text of nothing but opening parentheses.
  int err = NumSuccess;
  num_str2double(text.c_str(), nullptr, &err);
  EXPECT_EQ(err, NumScanError);
  num_str2long(text.c_str(), nullptr, &err);
  EXPECT_EQ(err, NumScanError);
  // Moderate nesting still works.
  text = std::string(50, '(') + "1" + std::string(50, ')');
  // Fifty levels, well inside the limit, still evaluate normally and reset the error to
  // NumSuccess.
  EXPECT_EQ(num_str2double(text.c_str(), nullptr, &err), 1);
  EXPECT_EQ(err, NumSuccess);
}

TEST_F(Numio, IntegerGrammar) {
  struct Row {
    const char *text;
    long value;
    int err;
    const char *tail;
  };
  // Integer division and rest truncate toward zero here: "-7/2" is -3, unlike the floor division
  // of the float grammar. Constants and units are converted on reading, so "pi" gives 3 and "kB"
  // gives 1000. The range is that of a 32-bit integer, so "2147483648" already overflows, and
  // "(round)2147483647.5" rounds up to 2147483648 and overflows too. In "2+(round)log(0)/0" the
  // domain error at log(0) is reported first, with "/0" as the tail.
  const Row rows[] = {
      {"7/2", 3, NumSuccess, ""},
      {"-7/2", -3, NumSuccess, ""},
      {"-7%3", -1, NumSuccess, ""},
      {"7%-3", 0, NumNoIntegerNumber, "-3"},
      {"(1+2)*3", 9, NumSuccess, ""},
      {"+5", 5, NumSuccess, ""},
      {"TRUE", 1, NumSuccess, ""},
      {"Yes", 1, NumSuccess, ""},
      {"false", 0, NumSuccess, ""},
      {"no", 0, NumSuccess, ""},
      {"pi", 3, NumSuccess, ""},
      {"kB", 1000, NumSuccess, ""},
      {"(round)2.5", 3, NumSuccess, ""},
      {"(round)(-2.5)", -2, NumSuccess, ""},
      {"(long int)2.7", 2, NumSuccess, ""},
      {"(long int)(-2.7)", -2, NumSuccess, ""},
      {"(long int)-2.7", 0, NumNoFloatNumber, "-2.7"},
      {"(long int)2_km", 2000, NumSuccess, ""},
      {"round(2.5)", 3, NumSuccess, ""},
      {"sqrt(16)*2", 8, NumSuccess, ""},
      {"(long int)(double)(long int)2.7", 2, NumSuccess, ""},
      // Where the expression ends.
      {"1 2", 1, NumSuccess, " 2"},
      {"1,2", 1, NumSuccess, ",2"},
      {"1;2", 1, NumSuccess, ";2"},
      {"2.5", 0, NumScanError, ".5"},
      {"2_mm", 0, NumScanError, "_mm"},
      {"(1+2", 0, NumBadParenthesis, ""},
      {"1+2)", 0, NumBadParenthesis, ")"},
      {"", 0, NumNoIntegerNumber, ""},
      {"x1", 0, NumNoIntegerNumber, "x1"},
      {"1/0", 0, NumDivByZero, ""},
      {"1%0", 0, NumDivByZero, ""},
      {"foo(1)", 0, NumNoFloatFunction, "foo(1)"},
      // The 32-bit range.
      {"2147483647", 2147483647, NumSuccess, ""},
      {"-2147483648", -2147483647L - 1, NumSuccess, ""},
      {"2147483647+1", 0, NumIntegerOverflow, ""},
      {"-2147483647-2", 0, NumIntegerOverflow, ""},
      {"65536*32768", 0, NumIntegerOverflow, ""},
      {"(-2147483648)/(-1)", 0, NumIntegerOverflow, ""},
      {"2147483648", 0, NumIntegerOverflow, ""},
      {"99999999999999999999", 0, NumIntegerOverflow, ""},
      {"inf", 0, NumIntegerOverflow, ""},
      {"(long int)1e10", 0, NumIntegerOverflow, ""},
      {"(round)2147483647.4", 2147483647, NumSuccess, ""},
      {"(round)2147483647.5", 0, NumIntegerOverflow, ""},
      // The first error in the text counts, with the tail where it arose.
      {"1/0+(", 0, NumDivByZero, "+("},
      {"(long int)1e10*(2", 0, NumIntegerOverflow, "*(2"},
      {"2+(round)log(0)/0", 0, NumDomainError, "/0"},
      // Only the selected operand of a floating-point factor runs.
      {"(round)(0?1/0:2)", 2, NumSuccess, ""},
      {"(long int)(1?7.5:log(0))", 7, NumSuccess, ""},
      {"(round)(1?1/0:2)", 0, NumDivByZero, ""},
      {"(round)(0?1e10:2)", 2, NumSuccess, ""},
      {"(round)(1?1e10:2)", 0, NumIntegerOverflow, ""},
  };
  for (const Row &row : rows) {
    const char *tail = nullptr;
    int err = -1;
    // The value, the error and the tail are checked separately per row, so a row that gets the
    // value right but reports the wrong error still fails.
    EXPECT_EQ(num_str2long(row.text, &tail, &err), row.value) << row.text;
    EXPECT_EQ(err, row.err) << row.text;
    EXPECT_STREQ(tail, row.tail) << row.text;
  }
}

TEST_F(Numio, NoneCountsAsEmptyText) {
  int err = -1;
  const char *tail = nullptr;
  // A null text acts like "": the value is 0, the error is NumNoFloatNumber, and the tail is set
  // to an empty string, not left null.
  EXPECT_EQ(num_str2double(nullptr, &tail, &err), 0);
  EXPECT_EQ(err, NumNoFloatNumber);
  EXPECT_STREQ(tail, "");
  // The integer evaluator reports its own "no number" code for the same null text. A null tail
  // pointer is accepted there too.
  EXPECT_EQ(num_str2long(nullptr, nullptr, &err), 0);
  EXPECT_EQ(err, NumNoIntegerNumber);
}

TEST(Gamma, FunctionAndLogarithm) {
  // Whole arguments give exact factorials, so Γ(5) = 4! = 24 and Γ(3) = 2! = 2 compare with
  // EXPECT_EQ.
  EXPECT_EQ(gamma_function(5), 24);
  EXPECT_EQ(gamma_function(3), 2);
  // The polynomial on [2, 3) holds about 3e-7 relative.
  EXPECT_NEAR(gamma_function(0.5), std::sqrt(pi), 1e-6);
  // Γ(-0.5) = -2√π, reached from the positive range. The polynomial error carries over, hence the
  // same 1e-6 tolerance.
  EXPECT_NEAR(gamma_function(-0.5), -2 * std::sqrt(pi), 1e-6);
  EXPECT_NEAR(gamma_function(7.5), std::tgamma(7.5), 1e-6 * std::tgamma(7.5));
  EXPECT_NEAR(gamma_function(25), std::tgamma(25.0), 1e-10 * std::tgamma(25.0));
  // Poles give the largest double.
  EXPECT_EQ(gamma_function(0), DBL_MAX);
  EXPECT_EQ(gamma_function(-3), DBL_MAX);
  // An argument as small as 1e-31 is treated like the pole at 0 and gives DBL_MAX rather than a
  // huge finite value.
  EXPECT_EQ(gamma_function(1e-31), DBL_MAX);
  // Large negative arguments end at once instead of counting up to 2.
  EXPECT_EQ(gamma_function(-1e300), DBL_MAX);
  // -1e15 + 0.5 is exactly representable (the step between doubles there is 0.125), so it is not a
  // pole and gives 0. At -1e300 every double is whole, so it counts as a pole and gives DBL_MAX.
  EXPECT_EQ(gamma_function(-1e15 + 0.5), 0);
  EXPECT_EQ(gamma_function(-HUGE_VAL), DBL_MAX);

  EXPECT_NEAR(loggamma(10), std::lgamma(10.0), 1e-8);
  EXPECT_NEAR(loggamma(0.5), std::lgamma(0.5), 1e-6);
  EXPECT_NEAR(loggamma(100), std::lgamma(100.0), 1e-9);
  // loggamma answers DBL_MAX for arguments at or below zero, whole or not, as the -0.5 and 0 cases
  // show.
  EXPECT_EQ(loggamma(-0.5), DBL_MAX);
  EXPECT_EQ(loggamma(0), DBL_MAX);
  EXPECT_EQ(_loggamma(2), 1);
  EXPECT_NEAR(_loggamma(30), std::lgamma(30.0), 1e-10);
}

// ----------------------------------------------------------------- writers

TEST(NumWriters, ErrorMessages) {
  // Every code from NumSuccess to NumBadUnit has its own text except NumVariableError, which the
  // row expects to read "unknown error value". Codes outside the table, 18 and -1 here, give that
  // same text.
  const struct {
    int errval;
    const char *text;
  } rows[] = {
      {NumSuccess, "success"},
      {NumMemoryAllocationError, "memory allocation failed"},
      {NumScanError, "error scanning expression"},
      {NumCommaExpected, "missing comma in expression"},
      {NumBadParenthesis, "bad parenthesis in expression"},
      {NumNoFloatNumber, "expression is not a float number"},
      {NumNoFloatFunction, "unknown float function in expression"},
      {NumDomainError, "domain error"},
      {NumNoIntegerNumber, "expression is not an integer number"},
      {NumIntegerOverflow, "integer overflow"},
      {NumDivByZero, "division by zero"},
      {NumWriteError, "error writing value"},
      {NumNoVariable, "undefined variable"},
      {NumVariableError, "unknown error value"},
      {NumProgramError, "error creating program"},
      {NumNoInstruction, "unknown program instruction"},
      {NumNoAccumulator, "not enough program registers"},
      {NumBadUnit, "bad unit"},
      {18, "unknown error value"},
      {-1, "unknown error value"},
  };
  for (const auto &row : rows) {
    char buffer[64];
    EXPECT_STREQ(num_errval2str(buffer, sizeof buffer, row.errval), row.text) << row.errval;
  }
  // Six bytes hold five characters and the terminating NUL, so the message is cut to "domai". The
  // guard check shows nothing was written past the sixth byte.
  GuardedBuffer small(6);
  EXPECT_EQ(num_errval2str(small.data(), small.size(), NumDomainError), small.data());
  EXPECT_EQ(small.text(), "domai");
  EXPECT_TRUE(small.guards_intact());
  // With size 0 the function returns null and writes not even a NUL. A null buffer of nonzero size
  // also gives null.
  GuardedBuffer none(0);
  EXPECT_EQ(num_errval2str(none.data(), 0, NumDomainError), nullptr);
  EXPECT_TRUE(none.untouched());
  EXPECT_EQ(num_errval2str(nullptr, 10, NumDomainError), nullptr);
}

TEST_F(Numio, Double2Str) {
  struct Row {
    double value;
    const char *unit;
    int ndigits;
    const char *text;
    int err;
  };
  // The value is in base units and is divided by the unit's factor. For example, 1.5 with "km/s"
  // gives 1.5 / 1000 = 0.0015, and "1+mm" reads as 1.001, so 4 / 1.001 = 3.996004... prints as
  // "3.996" at the default six significant digits. ndigits 0 and negative ndigits both take that
  // default, and 200 digits print the full decimal expansion of 0.1. A unit text that is not
  // wholly an expression, such as "mm x", gives NumBadUnit.
  const Row rows[] = {
      {1234.5678, nullptr, 0, "1234.57", NumSuccess},
      {1234.5678, "", 3, "1.23e+03", NumSuccess},
      {1234.5678, nullptr, -6, "1234.57", NumSuccess},
      {0.1, nullptr, 200, "0.1000000000000000055511151231257827021181583404541015625", NumSuccess},
      {0.002, "mm", 7, "2_mm", NumSuccess},
      {1.5, "km/s", 0, "0.0015_km/s", NumSuccess},
      {0.5, "mm ", 0, "500_mm ", NumSuccess},
      // A unit that is more than a factor is put in parentheses.
      {4, "1+mm", 0, "3.996_(1+mm)", NumSuccess},
      {-0.002, "-mm", 0, "2_(-mm)", NumSuccess},
      // Unusable units.
      {1, "mm x", 0, "", NumBadUnit},
      {1, "0_m", 0, "", NumDivByZero},
      {1, "foo", 0, "", NumNoFloatNumber},
  };
  for (const Row &row : rows) {
    char buffer[128];
    int err = -1;
    const char *result =
        num_double2str(buffer, sizeof buffer, row.value, row.unit, row.ndigits, &err);
    EXPECT_EQ(err, row.err) << row.text;
    if (row.err == NumSuccess) {
      EXPECT_STREQ(result, row.text);
    } else {
      EXPECT_EQ(result, nullptr) << row.text;
    }
  }
}

TEST_F(Numio, Double2StrNeedsRoomForTheWholeText) {
  // "2_mm" needs five bytes with its NUL. Each smaller size, down to 0, must fail as a whole.
  for (std::size_t buflen : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{5}}) {
    GuardedBuffer buffer(buflen);
    int err = -1;
    const char *result = num_double2str(buffer.data(), buflen, 0.002, "mm", 7, &err);
    EXPECT_TRUE(buffer.guards_intact()) << buflen;
    if (buflen == 5) {
      EXPECT_EQ(result, buffer.data());
      EXPECT_EQ(err, NumSuccess);
      EXPECT_EQ(buffer.text(), "2_mm");
    } else {
      EXPECT_EQ(result, nullptr) << buflen;
      EXPECT_EQ(err, NumWriteError) << buflen;
      // A failed write leaves an empty string whenever there is room for the NUL, never a cut
      // "2_m". Size 0 is left out because not even the NUL fits.
      if (buflen > 0) {
        EXPECT_EQ(buffer.text(), "");
      }
    }
  }
}

TEST(NumWriters, LongAndHex) {
  char buffer[32];
  int err = -1;
  EXPECT_STREQ(num_long2str(buffer, sizeof buffer, -42, &err), "-42");
  EXPECT_EQ(err, NumSuccess);
  EXPECT_STREQ(num_long2hex(buffer, sizeof buffer, 255, &err), "0xff");
  EXPECT_EQ(err, NumSuccess);
  // A cut number is reported, with the documented cut text kept.
  GuardedBuffer small(4);
  // Unlike num_double2str, the long writer keeps the cut text "123" and returns the buffer, yet
  // still reports NumWriteError. Callers must read err, not the return value, to see the cut.
  EXPECT_EQ(num_long2str(small.data(), small.size(), 123456, &err), small.data());
  EXPECT_EQ(small.text(), "123");
  EXPECT_EQ(err, NumWriteError);
  EXPECT_TRUE(small.guards_intact());
  // A null buffer gives null with NumWriteError.
  EXPECT_EQ(num_long2hex(nullptr, 8, 1, &err), nullptr);
  EXPECT_EQ(err, NumWriteError);
}

TEST(NumWriters, Double2Hex) {
  struct Row {
    double value;
    int ndigits;
    std::size_t buflen;
    const char *text; // none: no output
    int err;
  };
  // ndigits counts integer and fraction digits together, with its sign ignored. For example, 256
  // with 5 gives three integer digits and two fraction digits, "0x100.00", and -31.5 with -4 gives
  // "-0x1f.80". Integer digits are never dropped: 255 with 1 still gives "0xff". Three bytes
  // cannot hold "0x1" and its NUL, so that row gives no output, while 4096 in four bytes keeps
  // "0x1" as a cut text. Infinity and NaN are refused.
  const Row rows[] = {
      {255, 0, 32, "0xff", NumSuccess},
      {255, 1, 32, "0xff", NumSuccess},
      {256, 5, 32, "0x100.00", NumSuccess},
      {0.5, 3, 32, "0x0.80", NumSuccess},
      {-31.5, -4, 32, "-0x1f.80", NumSuccess},
      {0.0, 1, 32, "0x0", NumSuccess},
      {1.0 / 3.0, 6, 32, "0x0.55555", NumSuccess},
      {4096, 0, 4, "0x1", NumWriteError}, // cut and reported
      {1, 0, 3, nullptr, NumWriteError},
      {-1, 0, 4, nullptr, NumWriteError},
      {-1, 0, 5, "-0x1", NumSuccess},
      {HUGE_VAL, 3, 32, nullptr, NumWriteError},
      {NAN, 3, 32, nullptr, NumWriteError},
  };
  for (const Row &row : rows) {
    GuardedBuffer buffer(row.buflen);
    int err = -1;
    const char *result = num_double2hex(buffer.data(), row.buflen, row.value, row.ndigits, &err);
    EXPECT_EQ(err, row.err) << row.value;
    EXPECT_TRUE(buffer.guards_intact()) << row.value;
    if (row.text) {
      EXPECT_EQ(result, buffer.data()) << row.value;
      EXPECT_EQ(buffer.text(), row.text);
    } else {
      EXPECT_EQ(result, nullptr) << row.value;
    }
  }
  // The largest double writes all its 256 digits when there is room.
  std::vector<char> big(300);
  int err = -1;
  // DBL_MAX is 53 one-bits shifted left by 971 bits. 971 is 4 * 242 + 3, so the top hex digits are
  // 0x1FFFFFFFFFFFFF shifted by 3, giving thirteen f and an 8, followed by 242 zeros, 256 digits
  // in all. ndigits 1 does not shorten the integer part.
  ASSERT_NE(num_double2hex(big.data(), big.size(), DBL_MAX, 1, &err), nullptr);
  EXPECT_EQ(err, NumSuccess);
  EXPECT_EQ(std::string(big.data()), "0x" + std::string(13, 'f') + "8" + std::string(242, '0'));
}

TEST(NumWriters, StrncasecmpAndVersion) {
  // At most n characters are compared, ignoring case. Within n, a shorter string sorts first, so
  // "ab" is less than "abc" with n 5, and a null string compares like "".
  EXPECT_EQ(num_strncasecmp("TRUE", "true", 4), 0);
  EXPECT_EQ(num_strncasecmp("abcX", "ABCy", 3), 0);
  EXPECT_LT(num_strncasecmp("abcX", "ABCy", 4), 0);
  EXPECT_GT(num_strncasecmp("b", "A", 1), 0);
  EXPECT_LT(num_strncasecmp("ab", "abc", 5), 0);
  EXPECT_EQ(num_strncasecmp(nullptr, "", 3), 0);
  EXPECT_STREQ(numio_version(), "numio : V1.42 Marvane 2015-12-08");
}

TEST_F(Numio, DebugTraces) {
  // Level 1 prints one line per unit the evaluator looks up, with its factor in base units and its
  // kind.
  numio_debug(1);
  EXPECT_EQ(test_support::capture_stdout([] { num_str2double("2_mm", nullptr, nullptr); }),
            "  mm = 0.001 m (length)\n");
  dpconstant_free();
  // The level-2 listing has to contain entries the text "pi" never asks for, such as 'k' and
  // 'YiB'. This shows the whole constant table is printed, not only the key found.
  numio_debug(2);
  const std::string listing =
      test_support::capture_stdout([] { num_str2double("pi", nullptr, nullptr); });
  EXPECT_NE(listing.find("   'pi' = 3.14159 (pi)\n"), std::string::npos);
  EXPECT_NE(listing.find("   'k' = 1.38065e-23 J/K (Boltzmann constant)\n"), std::string::npos);
  EXPECT_NE(listing.find("   'YiB' = 1.20893e+24 Byte (information)\n"), std::string::npos);
  numio_debug(0);
  // Back at level 0 the same evaluation prints nothing, so the traces depend only on the level set
  // last.
  EXPECT_EQ(test_support::capture_stdout([] { num_str2double("2_mm", nullptr, nullptr); }), "");
}

// ---------------------------------------------------------------- programs

// The instructions of a program as "NAME value" lines (value for PUSHVAL,
// distance for a jump, error for FAIL, the variable for PUSHADDR).
std::vector<std::string> instructions(const NumProg *prog) {
  // Builds one line per instruction. PUSHVAL values go through std::to_string and so carry six
  // decimals ("6.000000"), and jump-family values are cast to int. A PUSHADDR is named by finding
  // the variable whose Value field has the address the instruction holds.
  std::vector<std::string> out;
  for (const NumInstr &in : prog->InstructionList) {
    std::string line = numprog_cmd2str(in.Command);
    if (in.Command == NUM_PUSHVAL) line.append(1, ' ').append(std::to_string(in.Value));
    // This covers every command whose code lies from NUM_JUMP to NUM_FAIL, inclusive.
    if (in.Command >= NUM_JUMP && in.Command <= NUM_FAIL) {
      line.append(1, ' ').append(std::to_string(static_cast<int>(in.Value)));
    }
    if (in.Command == NUM_PUSHADDR) {
      for (const auto &var : prog->VariableList) {
        if (&var->Value == in.Address) line.append(1, ' ').append(var->Key);
      }
    }
    out.push_back(line);
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST_F(Numio, ConstantFolding) {
  const struct {
    const char *text;
    // Jump distances count the instructions skipped. For example, in "_x>0?2*2:_x", JUMPIFZERO 2
    // passes over "PUSHVAL 4" and "JUMP 1", and JUMP 1 passes over the last PUSHADDR. ANDJUMP 4 in
    // "_x&&_x<1" also passes over the final AND. An operand that fails on constants is kept as its
    // instructions when it runs only on some inputs ("_x?1/0:2"), or becomes one FAIL carrying the
    // error code.
    Lines compiled;
  } rows[] = {
      {"2*3+_x", {"PUSHVAL 6.000000", "PUSHADDR x", "ADD"}},
      {"_x+2*3", {"PUSHADDR x", "PUSHVAL 6.000000", "ADD"}},
      {"_x*2+1", {"PUSHADDR x", "PUSHVAL 2.000000", "MUL", "PUSHVAL 1.000000", "ADD"}},
      {"1+2*sqrt(4)", {"PUSHVAL 5.000000"}},
      {"sin(_x)*(1+1)", {"PUSHADDR x", "SIN", "PUSHVAL 2.000000", "MUL"}},
      // A conditional on a variable jumps over the operand it does not select.
      {"_x>0?2*2:_x",
       {"PUSHADDR x", "PUSHVAL 0.000000", "GT", "JUMPIFZERO 2", "PUSHVAL 4.000000", "JUMP 1",
        "PUSHADDR x"}},
      {"(_x?1:2)*3",
       {"PUSHADDR x", "JUMPIFZERO 2", "PUSHVAL 1.000000", "JUMP 1", "PUSHVAL 2.000000",
        "PUSHVAL 3.000000", "MUL"}},
      {"_x&&_x<1", {"PUSHADDR x", "ANDJUMP 4", "PUSHADDR x", "PUSHVAL 1.000000", "LT", "AND"}},
      {"_x||2", {"PUSHADDR x", "ORJUMP 2", "PUSHVAL 2.000000", "OR"}},
      // A constant condition selects now; the other operand is dropped.
      {"(1?2:3)*4+_x", {"PUSHVAL 8.000000", "PUSHADDR x", "ADD"}},
      {"0?_x:3", {"PUSHVAL 3.000000"}},
      {"1&&_x", {"PUSHVAL 1.000000", "PUSHADDR x", "AND"}},
      {"0&&_x", {"PUSHVAL 0.000000"}},
      {"1||_x", {"PUSHVAL 1.000000"}},
      {"_x?(1?5:6):7",
       {"PUSHADDR x", "JUMPIFZERO 2", "PUSHVAL 5.000000", "JUMP 1", "PUSHVAL 7.000000"}},
      // What fails on constants where only some runs go fails there at run time.
      {"_x?1/0:2",
       {"PUSHADDR x", "JUMPIFZERO 4", "PUSHVAL 1.000000", "PUSHVAL 0.000000", "DIV", "JUMP 1",
        "PUSHVAL 2.000000"}},
      {"_x&&(double)(long int)1e10",
       {"PUSHADDR x", "ANDJUMP 2", "FAIL " + std::to_string(NumIntegerOverflow), "AND"}},
  };
  for (const auto &row : rows) {
    int err = -1;
    const char *tail = nullptr;
    // The trailing arguments are the number of variables and their names, which the text refers to
    // with a leading underscore.
    NumProg *prog = num_str2prog("p", row.text, &tail, &err, 1, "x");
    ASSERT_NE(prog, nullptr) << row.text;
    EXPECT_EQ(err, NumSuccess);
    EXPECT_STREQ(tail, "");
    EXPECT_EQ(instructions(prog), row.compiled) << row.text;
    EXPECT_EQ(num_prog_instructions(prog, 1), 0);
  }
}

TEST_F(Numio, RunningPrograms) {
  int err = -1;
  NumProg *val = num_str2prog("val", "_x*2+1", nullptr, &err, 1, "x");
  ASSERT_NE(val, nullptr);
  // Values are passed in the order the variables were defined. A float argument such as -0.5f
  // arrives as the double -0.5, giving -0.5*2+1 = 0.
  EXPECT_EQ(num_runprog(val, &err, 3.0), 7);
  EXPECT_EQ(err, NumSuccess);
  EXPECT_EQ(num_runprog(val, &err, -0.5f), 0);
  EXPECT_EQ(err, NumSuccess);

  NumProg *only = num_str2prog("only", "_x", nullptr, &err, 1, "x");
  EXPECT_EQ(num_runprog(only, &err, 5), 5);

  // Two variables in definition order; a run-time fault spares later runs.
  NumProg *ratio = num_str2prog("ratio", "_a/_b", nullptr, &err, 2, "a", "b");
  EXPECT_EQ(num_runprog(ratio, &err, 6, 3), 2);
  // Dividing 6 by 0 returns 0 with NumDivByZero. The following run with 1 and 4 returns 0.25 and
  // resets the error to NumSuccess, so a fault in one run leaves no state in the program.
  EXPECT_EQ(num_runprog(ratio, &err, 6, 0), 0);
  EXPECT_EQ(err, NumDivByZero);
  EXPECT_EQ(num_runprog(ratio, &err, 1, 4), 0.25);
  EXPECT_EQ(err, NumSuccess);
  // A call with fewer values than the program has variables returns 0 with NumVariableError.
  EXPECT_EQ(num_runprog(ratio, &err, 1.0), 0);
  EXPECT_EQ(err, NumVariableError);

  // A null program returns 0 with NumProgramError.
  EXPECT_EQ(num_runprog(nullptr, &err, 1.0), 0);
  EXPECT_EQ(err, NumProgramError);
}

// Guards in compiled programs: run again and again with inputs that switch
// between the branches, each run gives the guarded value or the selected
// operand's error, and no run disturbs the next.
TEST_F(Numio, GuardedOperandsInPrograms) {
  struct Row {
    const char *text;
    // Returns NaN exactly on the inputs where the selected operand fails. err is read only for
    // those inputs, so rows that never fail hold 0 there.
    double (*value)(double); // the result, NaN where the selected operand fails
    int err;                 // its error there
  };
  // Worked case for the nested row: x = 0.5 takes the outer branch, fails the inner test 0.5 > 1,
  // and runs pow(0,-1), giving NumDomainError. x = 2 gives log(1) = 0, and x = -4 gives 2. The
  // input -0.0 makes "_x!=0" false, so the row gives 0 rather than 1/-0.
  const Row rows[] = {
      {"_x>0?log(_x):0", [](double x) { return x > 0 ? std::log(x) : 0; }, 0},
      {"_x!=0?1/_x:0", [](double x) { return x != 0 ? 1 / x : 0; }, 0},
      {"_x>=0?sqrt(_x):-sqrt(-_x)", [](double x) { return x >= 0 ? std::sqrt(x) : -std::sqrt(-x); },
       0},
      {"_x>=0&&sqrt(_x)>1", [](double x) { return x >= 0 && std::sqrt(x) > 1 ? 1.0 : 0.0; }, 0},
      {"_x<0||sqrt(_x)<1", [](double x) { return x < 0 || std::sqrt(x) < 1 ? 1.0 : 0.0; }, 0},
      {"_x>0?(_x>1?log(_x-1):pow(0,-1)):2",
       [](double x) { return x > 1   ? std::log(x - 1)
                             : x > 0 ? std::nan("")
                                     : 2.0; },
       NumDomainError},
      {"_x>0?1/0:_x", [](double x) { return x > 0 ? std::nan("") : x; }, NumDivByZero},
      {"_x>0?_x:(double)(long int)1e10", [](double x) { return x > 0 ? x : std::nan(""); },
       NumIntegerOverflow},
  };
  const double inputs[] = {2, -1, 0, 3.5, -0.0, 0.5, 1, -4, 8};
  for (const Row &row : rows) {
    int err = -1;
    NumProg *prog = num_str2prog("p", row.text, nullptr, &err, 1, "x");
    ASSERT_NE(prog, nullptr) << row.text;
    ASSERT_EQ(err, NumSuccess) << row.text;
    // Fifty passes over the same mixed inputs, so that any value or error one run leaves in the
    // program's reused accumulators would show in a later run.
    for (int pass = 0; pass < 50; ++pass) {
      for (double x : inputs) {
        const double expected = row.value(x);
        const double got = num_runprog(prog, &err, x);
        // On inputs where the selected operand fails, the program must return 0 together with that
        // operand's error.
        if (std::isnan(expected)) {
          EXPECT_EQ(err, row.err) << row.text << " with " << x;
          EXPECT_EQ(got, 0) << row.text << " with " << x;
        } else {
          EXPECT_EQ(err, NumSuccess) << row.text << " with " << x;
          // Compared exactly, so the program must produce the very double that std::log, std::sqrt
          // and the plain operators produce for these inputs.
          EXPECT_EQ(got, expected) << row.text << " with " << x;
        }
      }
    }
  }
}

// Runs in blocks give the bits and error values of single runs, for
// straight programs of one and two variables with operations that fail on
// some inputs; programs that jump or lack inputs are left to single runs.
TEST_F(Numio, BlockRunsMatchSingleRuns) {
  const struct {
    const char *text;
    int nvar;
  } rows[] = {
      {"_x*2+1", 1},
      {"-_x/3-_x*_x", 1},
      {"1/(_x-2)", 1},
      {"log(_x)+sqrt(_x+1)", 1},
      {"asin(_x/4)*pow(_x,0.5)", 1},
      {"min(_x,1)+max(2,_x)+floor(_x)+round(_x)", 1},
      {"(_x>1)+(_x==0)*7+!_x", 1},
      {"5", 1},
      {"pi*2", 1},
      {"_x/_y", 2},
      {"_y*4+_x", 2},
      {"_x-_y*(_x+_y)/(_y-1)", 2},
  };
  // The inputs include a signed zero, a huge value, a subnormal, NaN and infinity. Pairs such as x
  // = 0 with y = 0, or x = 2 with y = 1 in "1/(_y-1)"-style rows, make some operations fail.
  const double xs[] = {2, -1, 0, 3.5, -0.0, 0.5, 1, -4, 8, 1e308, -1e-310, NAN, INFINITY};
  const double ys[] = {1, 0, -2, 0.25, 1, 3, -0.0, 1, 0, 2, 1, 5, -INFINITY};
  constexpr std::size_t n = sizeof xs / sizeof xs[0];
  for (const auto &row : rows) {
    SCOPED_TRACE(row.text);
    int err = -1;
    NumProg *prog = num_str2prog("p", row.text, nullptr, &err, row.nvar, "x", "y");
    ASSERT_NE(prog, nullptr);
    // Both arrays are always passed. One-variable programs read only the first.
    double results[n];
    int errors[n];
    const double *values[2] = {xs, ys};
    // A straight program of one or two variables is accepted for block runs, which fill one result
    // and one error per input position.
    ASSERT_TRUE(num_runprog_block(prog, values, 2, n, results, errors));
    for (std::size_t i = 0; i < n; ++i) {
      const double want = num_runprog(prog, &err, xs[i], ys[i]);
      EXPECT_EQ(errors[i], err) << i;
      if (err == NumSuccess) {
        // The comparison uses memcmp, not ==, so a block run that gave +0 where the single run
        // gave -0, or a different NaN, would fail. Results are compared only where the single run
        // succeeded.
        EXPECT_EQ(std::memcmp(&results[i], &want, sizeof want), 0)
            << i << ": " << results[i] << " " << want;
      }
    }
    // Removes the program before the next row registers another one under the same name.
    numprog_remove("p");
  }

  int err = -1;
  double result = 0;
  int error = 0;
  const double x = 1;
  const double *one[1] = {&x};
  NumProg *jumps = num_str2prog("j", "_x>0?log(_x):0", nullptr, &err, 1, "x");
  ASSERT_NE(jumps, nullptr);
  // Programs with jumps are refused for block runs, and so is a two-variable program given a
  // single value array. A null program is refused too.
  EXPECT_FALSE(num_runprog_block(jumps, one, 1, 1, &result, &error));
  NumProg *two = num_str2prog("t", "_x+_y", nullptr, &err, 2, "x", "y");
  ASSERT_NE(two, nullptr);
  EXPECT_FALSE(num_runprog_block(two, one, 1, 1, &result, &error));
  EXPECT_FALSE(num_runprog_block(nullptr, one, 1, 1, &result, &error));
}

TEST_F(Numio, VariablesAndUseCounts) {
  int err = -1;
  const char *tail = nullptr;
  // The longest variable name wins, so both x and xy are reachable.
  NumProg *prog = num_str2prog("p", "_xy+_x+_xy", &tail, &err, 3, "x", "xy", "unused");
  ASSERT_NE(prog, nullptr);
  // With x = 1, xy = 10 and unused = 100, the text reads 10 + 1 + 10 = 21.
  EXPECT_EQ(num_runprog(prog, &err, 1, 10, 100), 21);
  // Variables are numbered from 1 in definition order, and num_chkvar returns how often the text
  // uses each one: x once, xy twice, unused never. An index of 0 or past the last variable gives 0
  // with NumNoVariable.
  EXPECT_EQ(num_chkvar(prog, 1, &err), 1);
  EXPECT_EQ(num_chkvar(prog, 2, &err), 2);
  EXPECT_EQ(num_chkvar(prog, 3, &err), 0);
  EXPECT_EQ(err, NumSuccess);
  EXPECT_EQ(num_chkvar(prog, 4, &err), 0);
  EXPECT_EQ(err, NumNoVariable);
  EXPECT_EQ(num_chkvar(prog, 0, &err), 0);
  EXPECT_EQ(err, NumNoVariable);
  EXPECT_EQ(num_chkvar(nullptr, 1, &err), 0);
  EXPECT_EQ(err, NumProgramError);

  // A name that continues after the variable leaves the rest as tail.
  ASSERT_NE(num_str2prog("q", "_xz", &tail, &err, 2, "x", "xy"), nullptr);
  EXPECT_STREQ(tail, "z");
  // "_" binds a unit; "_x" inside a unit product reads the constant table.
  EXPECT_EQ(num_str2prog("r", "2_x", &tail, &err, 1, "x"), nullptr);
  EXPECT_EQ(err, NumNoFloatNumber);
  EXPECT_EQ(num_str2prog("r", "_y", &tail, &err, 1, "x"), nullptr);
  EXPECT_EQ(err, NumNoVariable);
}

// Names starting with a digit, a name given twice, and a name with a minus sign each fail as
// NumVariableError. Errors found while folding constants, such as "1/0", fail compilation as a
// whole.
TEST_F(Numio, FailedCompilationLeavesNoProgram) {
  const struct {
    const char *text;
    std::vector<const char *> names;
    int err;
  } rows[] = {
      {"1/0+_x", {"x"}, NumDivByZero},      {"log(-1)*_x", {"x"}, NumDomainError},
      {"(_x", {"x"}, NumBadParenthesis},    {"_x", {"1x"}, NumVariableError},
      {"_x", {"x", "x"}, NumVariableError}, {"_x", {"x-y"}, NumVariableError},
  };
  for (const auto &row : rows) {
    int err = -1;
    // An older program of the same name is replaced, even by a failure.
    ASSERT_NE(num_str2prog("p", "1", nullptr, &err, 0), nullptr);
    NumProg *prog = row.names.size() == 1
                        ? num_str2prog("p", row.text, nullptr, &err, 1, row.names[0])
                        : num_str2prog("p", row.text, nullptr, &err, 2, row.names[0], row.names[1]);
    EXPECT_EQ(prog, nullptr) << row.text;
    EXPECT_EQ(err, row.err) << row.text;
    EXPECT_EQ(num_searchprog("p", &err), nullptr) << row.text;
  }
  int err = -1;
  // Two variables announced but only one name passed fails with NumVariableError. A null program
  // name fails with NumProgramError.
  EXPECT_EQ(num_str2prog("p", "_x", nullptr, &err, 2, "x"), nullptr);
  EXPECT_EQ(err, NumVariableError);
  EXPECT_EQ(num_str2prog(nullptr, "1", nullptr, &err, 0), nullptr);
  EXPECT_EQ(err, NumProgramError);
  // Every "p" registered in the loop was dropped again by the failure that followed it, so no
  // memory is counted for any program.
  EXPECT_EQ(num_prog_size_all(), 0u);
}

TEST_F(Numio, Registry) {
  int err = -1;
  // The return value for "a" is not kept. It is fetched later through num_searchprog.
  NumProg *b = num_str2prog("b", "1", nullptr, &err, 0);
  num_str2prog("a", "2", nullptr, &err, 0);
  NumProg *c = num_str2prog("c", "3", nullptr, &err, 0);
  NumProg *b2 = num_str2prog("b", "4", nullptr, &err, 0);
  ASSERT_NE(b2, nullptr);
  // Registering "b" a second time replaces the first program. The search then finds only the new
  // one.
  EXPECT_EQ(num_searchprog("b", &err), b2);
  (void)b; // replaced: must not be used any more
  EXPECT_EQ(num_runprog(b2, &err), 4);

  // Listed in descending name order, one program per name.
  const std::string all =
      test_support::capture_stdout([] { num_prog_print_list(stdout, nullptr, 1, false); });
  EXPECT_EQ(all, " Program             = 'c'\n Program             = 'b'\n"
                 " Program             = 'a'\n");
  // The total size is the sum of the three registered programs, with the replaced "b" no longer
  // counted.
  EXPECT_EQ(num_prog_size_all(),
            num_prog_size(c) + num_prog_size(b2) + num_prog_size(num_searchprog("a", &err)));

  // Removing the same program twice fails the second time. So does removing a NumProg that was
  // never registered, so removal only acts on programs the registry holds.
  num_rmprog(c, &err);
  EXPECT_EQ(err, NumSuccess);
  EXPECT_EQ(num_searchprog("c", &err), nullptr);
  num_rmprog(c, &err);
  EXPECT_EQ(err, NumProgramError);
  NumProg loose;
  num_rmprog(&loose, &err);
  EXPECT_EQ(err, NumProgramError);

  // Evaluating never disturbs a registered program of the evaluator's name.
  NumProg *user = num_str2prog("str2double", "_x", nullptr, &err, 1, "x");
  // (double)(long int)2.5 is 2, times 2 gives 4. Afterwards the user's program named "str2double"
  // is still the one registered and still returns its input.
  EXPECT_EQ(num_str2double("(double)(long int)2.5*2", nullptr, &err), 4);
  EXPECT_EQ(num_searchprog("str2double", &err), user);
  EXPECT_EQ(num_runprog(user, &err, 9), 9);
}

TEST_F(Numio, CountsAndSize) {
  int err = -1;
  NumProg *prog = num_str2prog("val", "_x*2+1", nullptr, &err, 1, "x");
  ASSERT_NE(prog, nullptr);
  EXPECT_EQ(num_prog_variables(prog), 1);
  // The five instructions are PUSHADDR x, PUSHVAL 2, MUL, PUSHVAL 1 and ADD. The second argument,
  // 0 or 2 here, does not change the count for this program.
  EXPECT_EQ(num_prog_instructions(prog, 0), 5);
  EXPECT_EQ(num_prog_instructions(prog, 2), 5);
  const long accumulators = num_prog_accumulators(prog);
  // At least two accumulators are needed, because MUL and ADD each take two operands at once.
  EXPECT_GE(accumulators, 2);
  // Runs reuse the accumulators they have.
  for (int i = 0; i < 10; ++i)
    num_runprog(prog, &err, i);
  EXPECT_EQ(num_prog_accumulators(prog), accumulators);
  // Worked size: the NumProg itself, 4 bytes for the name "val" with its NUL, one NumVar with 2
  // bytes for "x" and its NUL, then each accumulator and each of the five instructions.
  EXPECT_EQ(num_prog_size(prog), sizeof(NumProg) + 4 + sizeof(NumVar) + 2 +
                                     accumulators * sizeof(NumAccu) + 5 * sizeof(NumInstr));
  EXPECT_EQ(num_prog_size(nullptr), 0u);
}

TEST_F(Numio, Listing) {
  int err = -1;
  NumProg *prog = num_str2prog("val", "_x*2+1", nullptr, &err, 1, "x");
  ASSERT_NE(prog, nullptr);
  // After the run with x = 3, the first accumulator holds the result 3*2+1 = 7, which the listing
  // prints.
  num_runprog(prog, &err, 3.0);
  // The expected text is built from the real address of x's value, printed with %p, so it matches
  // whatever address this run gives.
  char addr[64];
  std::snprintf(addr, sizeof addr, "%p", static_cast<void *>(&prog->VariableList[0]->Value));
  char pushaddr[64];
  std::snprintf(pushaddr, sizeof pushaddr, "  %10s *%10p\n", "PUSHADDR",
                static_cast<void *>(&prog->VariableList[0]->Value));
  std::string expected = " Program             = 'val'\n"
                         "  'x' = 3 = *" +
                         std::string(addr) +
                         "\n"
                         "  InstructionList\n" +
                         pushaddr +
                         "     PUSHVAL           2\n"
                         "         MUL             (2 args)\n"
                         "     PUSHVAL           1\n"
                         "         ADD             (2 args)\n";
  // One line is written per accumulator the program holds, so the expected text does not depend on
  // how many the run needed.
  for (const NumAccu &acc : prog->AccumulatorList) {
    expected += "  Accumulator #" + std::to_string(acc.Number) + " =";
    char value[32];
    std::snprintf(value, sizeof value, " %g\n", acc.Value);
    expected += value;
  }
  EXPECT_EQ(test_support::capture_stdout([&] { num_prog_print_list(stdout, prog, 2, false); }),
            expected);
  EXPECT_EQ(prog->AccumulatorList[0].Value, 7);

  const std::string verbose =
      test_support::capture_stdout([&] { num_prog_print_list(stdout, prog, 2, true); });
  // The verbose listing also describes the links between registry entries and variables, including
  // those that are empty.
  EXPECT_NE(verbose.find("(no previous program)"), std::string::npos);
  EXPECT_NE(verbose.find("(no next variable)"), std::string::npos);
  EXPECT_NE(verbose.find("- - -"), std::string::npos);

  // Debug level 3 lists the program after every run.
  numio_debug(3);
  // Running again with 3 leaves the same values behind, so the listing printed by debug level 3
  // must equal the one built above.
  const std::string traced = test_support::capture_stdout([&] { num_runprog(prog, &err, 3.0); });
  EXPECT_EQ(traced, expected);
}

TEST_F(Numio, StackMachineFaults) {
  NumProg *prog = numprog_new("m");
  ASSERT_NE(prog, nullptr);
  int err = -1;
  // A program without instructions neither runs nor compiles: both report NumNoInstruction.
  EXPECT_EQ(dpprogram_run(prog, &err), 0);
  EXPECT_EQ(err, NumNoInstruction);
  dpprogram_compile(prog, &err);
  EXPECT_EQ(err, NumNoInstruction);

  // An operation short of operands; the listing goes to standard error.
  numprog_append_instruction(prog, 0, NUM_PUSHVAL, 0, 2, nullptr, nullptr);
  numprog_append_instruction(prog, 0, NUM_ADD, 2, 0, nullptr, nullptr);
  std::string listing =
      test_support::capture_stderr([&] { EXPECT_EQ(num_runprog(prog, &err), 0); });
  EXPECT_EQ(err, NumNoAccumulator);
  EXPECT_NE(listing.find(" Program             = 'm'\n"), std::string::npos);
  EXPECT_NE(listing.find("         ADD             (2 args)\n"), std::string::npos);

  // Unknown commands, including one with a wrong argument count.
  for (int command : {int{NUM_INVALID}, int{NUM_COMMANDS}, -7}) {
    numprog_free_instruction_list(prog, 0);
    numprog_append_instruction(prog, 0, NUM_PUSHVAL, 0, 2, nullptr, nullptr);
    numprog_append_instruction(prog, 0, command, 5, 0, nullptr, nullptr);
    listing = test_support::capture_stderr([&] { num_runprog(prog, &err); });
    EXPECT_EQ(err, NumNoInstruction) << command;
    EXPECT_NE(listing.find("Invalid"), std::string::npos);
  }

  // Hand-made jumps may not leave the list or go back; FAIL needs an error.
  const struct {
    int command;
    double value;
    int err;
    double result;
  } jumps[] = {
      {NUM_JUMP, 0, NumSuccess, 3},
      {NUM_JUMP, 1, NumSuccess, 2},
      {NUM_JUMP, 2, NumNoInstruction, 0},
      {NUM_JUMP, -1, NumNoInstruction, 0},
      {NUM_JUMP, 0.5, NumNoInstruction, 0},
      {NUM_JUMP, std::nan(""), NumNoInstruction, 0},
      {NUM_ORJUMP, 1, NumSuccess, 1},
      {NUM_JUMPIFZERO, 1, NumSuccess, 3},
      {NUM_FAIL, NumDomainError, NumDomainError, 0},
      {NUM_FAIL, 0, NumNoInstruction, 0},
      {NUM_FAIL, 99, NumNoInstruction, 0},
  };
  for (const auto &row : jumps) {
    numprog_free_instruction_list(prog, 0);
    numprog_append_instruction(prog, 0, NUM_PUSHVAL, 0, 2, nullptr, nullptr);
    numprog_append_instruction(prog, 0, row.command, 0, row.value, nullptr, nullptr);
    numprog_append_instruction(prog, 0, NUM_PUSHVAL, 0, 3, nullptr, nullptr);
    EXPECT_EQ(dpprogram_run(prog, &err), row.result) << row.command << " " << row.value;
    EXPECT_EQ(err, row.err) << row.command << " " << row.value;
    // Folding takes the jump too, with the same result.
    NumProg *copy = numprog_new("copy");
    // The copy is given the same instructions and then compiled. Folding must take the same jump
    // and reach the same error or result as the plain run.
    copy->InstructionList = prog->InstructionList;
    dpprogram_compile(copy, &err);
    EXPECT_EQ(err, row.err) << row.command << " " << row.value;
    if (err == NumSuccess) {
      EXPECT_EQ(dpprogram_run(copy, &err), row.result);
    }
    numprog_remove("copy");
  }
  numprog_free_instruction_list(prog, 0);
  // JUMPIFZERO as the only instruction has nothing to test, in a run and in folding alike.
  numprog_append_instruction(prog, 0, NUM_JUMPIFZERO, 1, 0, nullptr, nullptr);
  EXPECT_EQ(dpprogram_run(prog, &err), 0);
  EXPECT_EQ(err, NumNoAccumulator);
  dpprogram_compile(prog, &err);
  EXPECT_EQ(err, NumNoAccumulator);

  // A domain error leaves the operand in its accumulator.
  numprog_free_instruction_list(prog, 0);
  numprog_append_instruction(prog, 0, NUM_PUSHVAL, 0, -4, nullptr, nullptr);
  numprog_append_instruction(prog, 0, NUM_SQRT, 1, 0, nullptr, nullptr);
  EXPECT_EQ(dpprogram_run(prog, &err), 0);
  EXPECT_EQ(err, NumDomainError);
  // The failed square root leaves -4 in the first accumulator rather than clearing it.
  EXPECT_EQ(prog->AccumulatorList[0].Value, -4);

  // Push and pop by hand: accumulators stay and are numbered by depth.
  prog->CurrentAccumulator = 0;
  EXPECT_EQ(numprog_up_accumulator(prog, 1)->Number, 1);
  EXPECT_EQ(numprog_up_accumulator(prog, 2)->Number, 2);
  // Each down returns the accumulator now on top, and null once none is left. Popping frees
  // nothing, so two accumulators remain counted.
  EXPECT_EQ(numprog_down_accumulator(prog)->Value, 1);
  EXPECT_EQ(numprog_down_accumulator(prog), nullptr);
  EXPECT_EQ(numprog_down_accumulator(prog), nullptr);
  EXPECT_EQ(num_prog_accumulators(prog), 2);

  // A step with a null program reports NumProgramError. A step with a program but a null
  // instruction reports NumNoInstruction.
  dpprogram_step(nullptr, nullptr, &err);
  EXPECT_EQ(err, NumProgramError);
  dpprogram_step(prog, nullptr, &err);
  EXPECT_EQ(err, NumNoInstruction);
  EXPECT_EQ(dpprogram_run(nullptr, &err), 0);
  EXPECT_EQ(err, NumProgramError);
}

TEST_F(Numio, VariableNames) {
  const struct {
    const char *name;
    bool ok;
  } rows[] = {{"x", true},   {"i1val", true}, {"Ab9", true},  {"", true},
              {"1x", false}, {"x_y", false},  {"x y", false}, {nullptr, false}};
  for (const auto &row : rows) {
    // A name must start with a letter and hold only letters and digits, so "1x", "x_y" and "x y"
    // fail. The empty name passes and null does not.
    EXPECT_EQ(numprog_checkvar(row.name), row.ok) << (row.name ? row.name : "(none)");
  }
  NumProg *prog = numprog_new("v");
  NumVar *var = nullptr;
  EXPECT_EQ(numprog_append_variable(prog, "ab", 2.5, &var), NumSuccess);
  EXPECT_EQ(numprog_search_variable(prog, "ab", &var, 0), 0);
  EXPECT_EQ(var->Value, 2.5);
  // The last argument chooses the match. With 0 only the exact name "ab" is found, and "abc" gives
  // -1. With 1 the variable whose name begins the text is found, so "abc" finds "ab" at index 0.
  EXPECT_EQ(numprog_search_variable(prog, "abc", &var, 0), -1);
  EXPECT_EQ(numprog_search_variable(prog, "abc", &var, 1), 0);
  // Appending a name the program already has fails with NumVariableError.
  EXPECT_EQ(numprog_append_variable(prog, "ab", 1, &var), NumVariableError);
}

} // namespace
