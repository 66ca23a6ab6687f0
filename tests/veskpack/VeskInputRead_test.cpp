// The prompting readers: prompt format, defaults on empty answers, the abort,
// skip and null words, answer editing, expression answers, the end of input
// and answer lines longer than the buffer.
#include "VeskInput.h"

#include "VeskError.h"
#include "capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using test_support::capture_stdout;

// A stream that holds the prepared answers; closed on destruction.
class Answers {
public:
  // Writes the answers into a temporary file and rewinds it, so the reader starts at the first
  // answer. If tmpfile fails, f_ stays null and get() hands GetLine a null stream, which it reads
  // like the end of input.
  explicit Answers(const std::string &text) : f_(std::tmpfile()) {
    if (f_) {
      std::fwrite(text.data(), 1, text.size(), f_);
      // Without the rewind, the position would sit past the text, and every prompt would see the
      // end of input and take its default.
      std::rewind(f_);
    }
  }
  // Closing the temporary file also removes it, so each Answers leaves nothing behind.
  ~Answers() {
    if (f_) std::fclose(f_);
  }
  // Copying is deleted so that two objects never fclose the same FILE.
  Answers(const Answers &) = delete;
  Answers &operator=(const Answers &) = delete;
  std::FILE *get() const { return f_; }

private:
  std::FILE *f_;
};

// status is what the reader returned, value is the buffer after the call, and out is everything
// printed to stdout, i.e. the prompt.
struct LineResult {
  int status;
  std::string value;
  std::string out;
};

// One GetLine on a fresh stream with `text`; the value starts as "old".
LineResult get_line(const std::string &text, int flag, const char *defval) {
  Answers in(text);
  // "old" marks a buffer the call left alone, as opposed to one set to the default. The 1024 bytes
  // hold at most 1023 characters plus the terminator.
  char value[1024] = "old";
  LineResult r{};
  // status is set inside the lambda because capture_stdout returns only the printed text.
  r.out = capture_stdout([&] { r.status = GetLine(in.get(), value, flag, "Name", defval); });
  r.value = value;
  return r;
}

TEST(GetLine, PromptShowsTheDefaultInBrackets) {
  // With flag 1 the default appears in brackets, even when it is empty; with flag 0 it is hidden.
  EXPECT_EQ(get_line("x\n", 1, "abc").out, "Name [abc] : ");
  EXPECT_EQ(get_line("x\n", 0, "abc").out, "Name : ");
  EXPECT_EQ(get_line("x\n", 1, "").out, "Name [] : ");
}

TEST(GetLine, AnswerIsTheValue) {
  const LineResult r = get_line("answer.kyt\n", 1, "abc");
  EXPECT_EQ(r.status, Success);
  EXPECT_EQ(r.value, "answer.kyt");
}

TEST(GetLine, EmptyAnswerTakesTheDefault) {
  const LineResult r = get_line("\n", 1, "abc");
  EXPECT_EQ(r.status, Success);
  EXPECT_EQ(r.value, "abc");
  // Blanks and a comment only: empty after the edit.
  const LineResult c = get_line("   # nothing\n", 1, "abc");
  EXPECT_EQ(c.status, Success);
  EXPECT_EQ(c.value, "abc");
}

TEST(GetLine, EmptyAnswerWithoutDefaultIsNoDefault) {
  // With flag 0 an empty answer is NoDefault, and the value stays "old" although a default string
  // was passed.
  const LineResult r = get_line("\n", 0, "abc");
  EXPECT_EQ(r.status, NoDefault);
  EXPECT_EQ(r.value, "old");
}

TEST(GetLine, DefaultThatIsASkipWordSkips) {
  // An empty answer takes the default, and the default then goes through the same skip-word check
  // as a typed answer.
  const LineResult r = get_line("\n", 1, "...");
  EXPECT_EQ(r.status, SkipInput);
  EXPECT_EQ(r.value, "old");
}

TEST(GetLine, EndOfInputIsAnEmptyAnswer) {
  // An empty stream is at its end from the start.
  const LineResult r = get_line("", 1, "abc");
  EXPECT_EQ(r.status, Success);
  EXPECT_EQ(r.value, "abc");
  EXPECT_EQ(get_line("", 0, "abc").status, NoDefault);
  // No stream at all reads like the end of input.
  char value[1024] = "old";
  int status = -99;
  capture_stdout([&] { status = GetLine(nullptr, value, 1, "Name", "abc"); });
  EXPECT_EQ(status, Success);
  EXPECT_STREQ(value, "abc");
}

TEST(GetLine, AbortWordsAbortInAnyCase) {
  // The third literal is split after \x04 because a hex escape runs on through the following hex
  // digits, so "\x04cd" would be a single character.
  for (const char *answer : {"$EXIT\n", "$exit\n", "$Exi\n", "$eod\n", "$EOD now\n", "\\\\\n",
                             "ab\x04"
                             "cd\n",
                             "x\\\\\n"}) {
    SCOPED_TRACE(answer);
    const LineResult r = get_line(answer, 1, "abc");
    EXPECT_EQ(r.status, Abort);
    EXPECT_EQ(r.value, "old");
  }
  // Beyond the first four characters the word is an ordinary answer.
  EXPECT_EQ(get_line("  $exit\n", 1, "abc").value, "$exit");
}

TEST(GetLine, SkipWordSkips) {
  const LineResult r = get_line("...\n", 1, "abc");
  EXPECT_EQ(r.status, SkipInput);
  EXPECT_EQ(r.value, "old");
  // The skip word works without a default too, even when the default is nullptr.
  EXPECT_EQ(get_line("...", 0, nullptr).status, SkipInput);
  EXPECT_EQ(get_line("...\r\n", 1, "abc").status, SkipInput);
  // Only exactly the three dots.
  EXPECT_EQ(get_line("....\n", 1, "abc").value, "....");
}

TEST(GetLine, NullWordsGiveAnEmptyValue) {
  // Null words match in any case, and text after the word is ignored.
  for (const char *answer : {"$nul\n", "$NUL\n", "$nix\n", "$Nix and more\n"}) {
    SCOPED_TRACE(answer);
    const LineResult r = get_line(answer, 1, "abc");
    EXPECT_EQ(r.status, Success);
    EXPECT_EQ(r.value, "");
  }
}

TEST(GetLine, AnswerIsTrimmedAndUncommented) {
  // Inner runs of blanks and tabs collapse to one blank, and everything from # on is dropped.
  const LineResult r = get_line("  a \t  b   # comment\n", 1, "abc");
  EXPECT_EQ(r.status, Success);
  EXPECT_EQ(r.value, "a b");
  // Case is kept; a carriage return before the newline is not part of it.
  EXPECT_EQ(get_line("MiXeD\r\n", 1, "abc").value, "MiXeD");
  // A last line without newline is read as it is.
  EXPECT_EQ(get_line("last", 1, "abc").value, "last");
}

TEST(GetLine, ValueMayBeItsOwnDefault) {
  Answers in("\n");
  char value[1024] = "same";
  int status = -99;
  // Passing the buffer as its own default must work: the prompt shows "same" and the value keeps
  // it.
  const std::string out =
      capture_stdout([&] { status = GetLine(in.get(), value, 1, "Name", value); });
  EXPECT_EQ(status, Success);
  EXPECT_STREQ(value, "same");
  EXPECT_EQ(out, "Name [same] : ");
}

TEST(GetLine, LongAnswerIsCutAndTheRestOfTheLineDropped) {
  // 5000 characters is far beyond the 1023 that the buffer holds.
  const std::string longline(5000, 'x');
  Answers in(longline + "\nsecond\n");
  char value[1024] = "";
  int status = -99;
  capture_stdout([&] { status = GetLine(in.get(), value, 1, "Name", "abc"); });
  EXPECT_EQ(status, Success);
  EXPECT_EQ(std::string(value), std::string(1023, 'x'));
  // The next prompt reads the next line, not the rest of the long one.
  capture_stdout([&] { status = GetLine(in.get(), value, 1, "Name", "abc"); });
  // Reading "second" proves that the remaining 3977 x's were discarded along with the long line's
  // newline.
  EXPECT_EQ(status, Success);
  EXPECT_STREQ(value, "second");
}

TEST(GetLine, AnswerOfExactlyTheBufferLengthKeepsTheNextLine) {
  // With exactly 1023 characters, the newline is still unread when the buffer fills. It must be
  // taken as the end of this line; read as an empty next answer, it would give the default "abc"
  // instead of "next".
  Answers in(std::string(1023, 'y') + "\nnext\n");
  char value[1024] = "";
  int status = -99;
  capture_stdout([&] { status = GetLine(in.get(), value, 1, "Name", "abc"); });
  EXPECT_EQ(std::strlen(value), 1023u);
  capture_stdout([&] { status = GetLine(in.get(), value, 1, "Name", "abc"); });
  EXPECT_STREQ(value, "next");
}

TEST(GetLine, SuccessiveAnswersComeFromSuccessiveLines) {
  // Four lines for four prompts: an answer, an empty line (default "d"), the skip word, and an
  // answer.
  Answers in("one\n\n...\nfour\n");
  char value[1024] = "";
  int s1 = -99, s2 = -99, s3 = -99, s4 = -99;
  capture_stdout([&] {
    s1 = GetLine(in.get(), value, 1, "A", "d");
    EXPECT_STREQ(value, "one");
    s2 = GetLine(in.get(), value, 1, "B", "d");
    EXPECT_STREQ(value, "d");
    s3 = GetLine(in.get(), value, 1, "C", "e");
    // The skip leaves the "d" from the previous call in place; the default "e" is not used.
    EXPECT_STREQ(value, "d");
    s4 = GetLine(in.get(), value, 1, "D", "e");
    EXPECT_STREQ(value, "four");
  });
  EXPECT_EQ(s1, Success);
  EXPECT_EQ(s2, Success);
  EXPECT_EQ(s3, SkipInput);
  EXPECT_EQ(s4, Success);
}

TEST(GetString, ReturnsTheAnswerAsString) {
  std::string value = "old";
  int status = -99;
  {
    // Each Answers lives in its own scope, so its file is closed before the next case opens a
    // fresh one.
    Answers in("  hello world # c\n");
    const std::string out =
        capture_stdout([&] { status = GetString(in.get(), &value, 1, "Text", "def"); });
    EXPECT_EQ(out, "Text [def] : ");
  }
  EXPECT_EQ(status, Success);
  EXPECT_EQ(value, "hello world");
  {
    Answers in("\n");
    capture_stdout([&] { status = GetString(in.get(), &value, 1, "Text", "def"); });
  }
  EXPECT_EQ(value, "def");
  {
    Answers in("$nul\n");
    capture_stdout([&] { status = GetString(in.get(), &value, 1, "Text", "def"); });
  }
  EXPECT_EQ(status, Success);
  EXPECT_EQ(value, "");
  // A distinct value shows that Abort, and then NoDefault, leave the string untouched.
  value = "kept";
  {
    Answers in("$exit\n");
    capture_stdout([&] { status = GetString(in.get(), &value, 1, "Text", "def"); });
  }
  EXPECT_EQ(status, Abort);
  EXPECT_EQ(value, "kept");
  {
    Answers in("\n");
    capture_stdout([&] { status = GetString(in.get(), &value, 0, "Text", nullptr); });
  }
  EXPECT_EQ(status, NoDefault);
  EXPECT_EQ(value, "kept");
}

TEST(GetLong, EvaluatesTheAnswer) {
  long value = 7;
  int status = -99;
  // Six lines serve the six calls below, in order.
  Answers in("2*3 # six\n\n...\nnonsense(\n$exit\n$nul\n");
  std::string out = capture_stdout([&] { status = GetLong(in.get(), &value, 1, "N", 5); });
  EXPECT_EQ(out, "N [5] : ");
  EXPECT_EQ(status, Success);
  // The comment is stripped first, then "2*3" is evaluated to 6.
  EXPECT_EQ(value, 6);
  capture_stdout([&] { status = GetLong(in.get(), &value, 1, "N", 5); });
  EXPECT_EQ(status, Success);
  EXPECT_EQ(value, 5);
  // On a skip the default 9 is not used; the 5 from the previous call stays.
  capture_stdout([&] { status = GetLong(in.get(), &value, 1, "N", 9); });
  EXPECT_EQ(status, SkipInput);
  EXPECT_EQ(value, 5);
  capture_stdout([&] { status = GetLong(in.get(), &value, 1, "N", 9); });
  // Only failure is checked for "nonsense(", not which status.
  EXPECT_NE(status, Success);
  EXPECT_EQ(value, 5); // a bad expression leaves the value alone
  capture_stdout([&] { status = GetLong(in.get(), &value, 1, "N", 9); });
  EXPECT_EQ(status, Abort);
  // Numbers know no null words: "$nul" is evaluated, and fails.
  capture_stdout([&] { status = GetLong(in.get(), &value, 1, "N", 9); });
  EXPECT_NE(status, Success);
  EXPECT_EQ(value, 5);
}

TEST(GetLong, NegativeDefaultAndNoDefault) {
  long value = 7;
  int status = -99;
  Answers in("\n\n");
  // A negative default is printed with its sign inside the brackets.
  std::string out = capture_stdout([&] { status = GetLong(in.get(), &value, 1, "N", -12); });
  EXPECT_EQ(out, "N [-12] : ");
  EXPECT_EQ(value, -12);
  out = capture_stdout([&] { status = GetLong(in.get(), &value, 0, "N", 3); });
  EXPECT_EQ(out, "N : ");
  EXPECT_EQ(status, NoDefault);
  EXPECT_EQ(value, -12);
}

TEST(GetInteger, EvaluatesAndRefusesValuesBeyondInt) {
  int value = 1;
  int status = -99;
  // 99999999999 is larger than a 32-bit int can hold (2147483647), so GetInteger must refuse it
  // rather than truncate it.
  Answers in("40+2\n\n99999999999\n");
  capture_stdout([&] { status = GetInteger(in.get(), &value, 1, "I", 3); });
  EXPECT_EQ(status, Success);
  EXPECT_EQ(value, 42);
  capture_stdout([&] { status = GetInteger(in.get(), &value, 1, "I", 3); });
  EXPECT_EQ(value, 3);
  capture_stdout([&] { status = GetInteger(in.get(), &value, 1, "I", 3); });
  // On overflow the value keeps the 3 from the empty line before.
  EXPECT_EQ(status, IntegerOverflow);
  EXPECT_EQ(value, 3);
}

TEST(GetReal, EvaluatesTheAnswerAndShowsTheDefaultWithG) {
  float value = 0.0f;
  int status = -99;
  Answers in("1.5*2\n\n");
  std::string out = capture_stdout([&] { status = GetReal(in.get(), &value, 1, "R", 0.25f); });
  // The float default is printed in %g style: 0.25, not 0.250000.
  EXPECT_EQ(out, "R [0.25] : ");
  EXPECT_EQ(status, Success);
  EXPECT_FLOAT_EQ(value, 3.0f);
  // An empty line takes even a very small default unchanged.
  capture_stdout([&] { status = GetReal(in.get(), &value, 1, "R", 1e-10f); });
  EXPECT_FLOAT_EQ(value, 1e-10f);
}

TEST(GetDouble, EvaluatesTheAnswer) {
  double value = 0.0;
  int status = -99;
  Answers in("1/4\n\n");
  std::string out = capture_stdout([&] { status = GetDouble(in.get(), &value, 1, "D", 1e20); });
  // The %g style writes 1e20 in exponent form, "1e+20".
  EXPECT_EQ(out, "D [1e+20] : ");
  EXPECT_EQ(status, Success);
  EXPECT_DOUBLE_EQ(value, 0.25);
  capture_stdout([&] { status = GetDouble(in.get(), &value, 1, "D", 1e20); });
  EXPECT_DOUBLE_EQ(value, 1e20);
}

} // namespace
