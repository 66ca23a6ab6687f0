// The argument readers: the decision about the dialogue, arguments and typed
// answers for every value type, the words "=" and "...", flags, coordinates
// and distances, file names with numbers, the history line and the warning
// about arguments left over.
#include "VeskOption.h"

#include "VeskError.h"
#include "VeskInput.h"
#include "capture.h"
#include "datafile/kytio_headerlist.h"
#include "datafile/kytio_history.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using test_support::capture_stdout;

// A program with three image blocks whose options were parsed from `args`,
// with the prepared `answers` as dialogue input.
class Program {
public:
  // Sets up three image blocks with the usage text "<a> <b> <c>", which the too-many-arguments
  // warning prints. argv[0] is a full path: warnings show it whole, while the history shows
  // "prog". The argv array ends with null. ReadOptions consumes the leading options and leaves the
  // cursor on the last one it took, 0 when there are none. The error block is reset first so each
  // test sees only its own errors. The answers go into a rewound temporary file that replaces
  // cb->infile, so the dialogue reads them instead of the terminal.
  Program(std::vector<std::string> args, const std::string &answers = "")
      : cb(std::make_unique<CmdBlk>()), ib(std::make_unique<ImgBlk[]>(3)) {
    InitOptions("<a> <b> <c>", "prog V1.0", nullptr, 1, cb.get(), ib.get(), 3);
    storage = std::move(args);
    storage.insert(storage.begin(), "/opt/bin/prog");
    for (std::string &s : storage)
      argv.push_back(s.data());
    argv.push_back(nullptr);
    VeskError_init();
    int status = -99;
    capture_stdout([&] { ReadOptions(argv.data(), &cursor, cb.get(), ib.get(), &status); });
    EXPECT_EQ(status, Success);
    infile = std::tmpfile();
    std::fwrite(answers.data(), 1, answers.size(), infile);
    std::rewind(infile);
    cb->infile = infile;
  }
  // The history is freed under its key so the next Program starts with an empty line.
  ~Program() {
    std::fclose(infile);
    kyt_history_free(VeskHistoryKey);
  }
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;

  // Dialogue on or off, whatever the arguments.
  Program &prompt(bool on) {
    // This runs after ReadOptions, so it overrides "+p", "-p" and whatever argv_start decided.
    cb->Prompt.V = on ? 1 : 0;
    return *this;
  }

  // Runs `fn` and keeps what it printed.
  template <typename Fn> std::string run(Fn &&fn) {
    // The captured output is also kept in out, so it can still be read after the call.
    out = capture_stdout(std::forward<Fn>(fn));
    return out;
  }

  std::unique_ptr<CmdBlk> cb;
  std::unique_ptr<ImgBlk[]> ib;
  std::vector<std::string> storage;
  std::vector<char *> argv;
  int cursor = 0;
  std::FILE *infile = nullptr;
  std::string out;
};

// The command line of "i0" as it is written into a header (cut behind the
// last required argument).
std::string history_line() {
  int err = 0, st = 0;
  kyt_new_header("argv_test");
  kyt_history_write_header("argv_test", VeskHistoryKey, &err, &st);
  const char *value = nullptr;
  std::string line = "<none>";
  if (kyt_search_header_element("argv_test", "History-1", &value, &err, &st) && value) line = value;
  kyt_free_header("argv_test");
  return line;
}

// The whole command line of "i0", optional arguments included (a required
// "END" is appended; writing cuts the block's line, so use one of the two).
std::string full_history_line() {
  int err = 0, st = 0;
  // The history is taken before "END" is added, so optional values at the end are not cut from the
  // written line.
  kyt_history_take(VeskHistoryKey);
  kyt_history_argv(VeskHistoryKey, "END");
  kyt_new_header("argv_test");
  kyt_history_write_header("argv_test", VeskHistoryKey, &err, &st);
  const char *value = nullptr;
  std::string line = "<none>";
  if (kyt_search_header_element("argv_test", "History-1", &value, &err, &st) && value) line = value;
  kyt_free_header("argv_test");
  return line;
}

// ----------------------------------------------------------- start and end

TEST(ArgvStart, DialogueRunsWhenArgumentsAreMissing) {
  // The dialogue is switched on only when fewer arguments are left behind the cursor than the
  // count given. Two arguments with a count of 3 switch it on; a count of 2 or 1 leaves it off.
  Program two({"a", "b"});
  argv_start(two.cb.get(), 3);
  EXPECT_EQ(two.cb->Prompt.V, 1);
  argv_start(two.cb.get(), 2);
  EXPECT_EQ(two.cb->Prompt.V, 0);
  argv_start(two.cb.get(), 1);
  EXPECT_EQ(two.cb->Prompt.V, 0);

  // Options before the positional arguments do not count.
  Program opts({"-i1fst", "3", "a"});
  // Index 2 is "3", the value of "-i1fst", so only "a" is left as a positional argument.
  EXPECT_EQ(opts.cursor, 2);
  argv_start(opts.cb.get(), 1);
  EXPECT_EQ(opts.cb->Prompt.V, 0);
  argv_start(opts.cb.get(), 2);
  EXPECT_EQ(opts.cb->Prompt.V, 1);
}

TEST(ArgvStart, PromptOptionDecides) {
  // "-p" keeps the dialogue off even with 5 arguments missing, and "+p" turns it on even when
  // enough were given.
  Program off({"-p"});
  argv_start(off.cb.get(), 5);
  EXPECT_EQ(off.cb->Prompt.V, 0);
  Program on({"+p", "a", "b"});
  argv_start(on.cb.get(), 1);
  EXPECT_EQ(on.cb->Prompt.V, 1);
}

TEST(ArgvEnd, WarnsAboutArgumentsLeftAndSetsTheCursorToTheEnd) {
  Program p({"a", "b", "c"});
  p.prompt(false);
  int status = -99;
  p.run([&] { argv_line(p.cb.get(), "A", &p.ib[1].Title, "", &status); });
  const std::string out = p.run([&] { argv_end(p.cb.get()); });
  EXPECT_EQ(out, "WARNING : /opt/bin/prog : Too many arguments\n"
                 "Usage: /opt/bin/prog <a> <b> <c>\n");
  // argc is 4 here, counting argv[0], and argv_end moves the cursor there so no later reader takes
  // "b" or "c".
  EXPECT_EQ(p.cursor, 4);
}

TEST(ArgvEnd, SilentWhenAllArgumentsWereRead) {
  Program p({"a"});
  p.prompt(false);
  int status = -99;
  p.run([&] {
    argv_line(p.cb.get(), "A", &p.ib[1].Title, "", &status);
    argv_line(p.cb.get(), "B", &p.ib[2].Title, "", &status);
  });
  // One argument was given, and the second reader found none but still moved the cursor from 1 to
  // 2, which equals argc.
  EXPECT_EQ(p.cursor, 2); // every reader advances the cursor, argument or not
  EXPECT_EQ(p.run([&] { argv_end(p.cb.get()); }), "");
  EXPECT_EQ(p.cursor, 2);
}

TEST(ShowArgNo, PrintsCountAndCursor) {
  Program p({"a", "b"});
  // Printed before anything is read, so arg_no is still 0, where ReadOptions left it.
  EXPECT_EQ(p.run([&] { show_arg_no("argv_x", p.cb.get()); }), " argv_x: argc = 3, arg_no = 0\n");
}

// ------------------------------------------------------------- argv_line

TEST(ArgvLine, ArgumentIsStoredAndMarked) {
  Program p({"in.kyt"});
  p.prompt(false);
  int status = -99;
  const std::string out =
      p.run([&] { argv_line(p.cb.get(), "Input", &p.ib[1].Title, "def", &status); });
  EXPECT_EQ(status, Success);
  EXPECT_EQ(out, "");
  EXPECT_STREQ(p.ib[1].Title.V, "in.kyt");
  EXPECT_EQ(p.ib[1].Title.I, 1);
  EXPECT_EQ(p.cursor, 1);
  EXPECT_EQ(history_line(), "prog in.kyt");
}

// With neither an argument nor a dialogue, the default "def" is stored and marked like a given
// value.
TEST(ArgvLine, WithoutArgumentOrDialogueTheDefaultIsTaken) {
  Program p({});
  p.prompt(false);
  int status = -99;
  p.run([&] { argv_line(p.cb.get(), "Input", &p.ib[1].Title, "def", &status); });
  EXPECT_EQ(status, Success);
  EXPECT_STREQ(p.ib[1].Title.V, "def");
  EXPECT_EQ(p.ib[1].Title.I, 1);
  // Recorded as optional: dropped from the written line, there when a
  // required argument follows.
  EXPECT_EQ(history_line(), "prog");
}

TEST(ArgvLine, OptionalValueStaysWhenARequiredOneFollows) {
  Program p({});
  p.prompt(false);
  int status = -99;
  p.run([&] { argv_line(p.cb.get(), "Input", &p.ib[1].Title, "def", &status); });
  EXPECT_EQ(full_history_line(), "prog def END");
}

TEST(ArgvLine, WildcardKeepsTheOptionValueAndMarksIt) {
  Program p({"-i1tit", "from option", "="});
  p.prompt(false);
  EXPECT_EQ(p.ib[1].Title.I, -1);
  int status = -99;
  p.run([&] { argv_line(p.cb.get(), "Title", &p.ib[1].Title, "def", &status); });
  EXPECT_EQ(status, Success);
  EXPECT_STREQ(p.ib[1].Title.V, "from option");
  EXPECT_EQ(p.ib[1].Title.I, 1);

  // On an unset value "=" keeps the default and marks it.
  Program q({"="});
  q.prompt(false);
  q.run([&] { argv_line(q.cb.get(), "Title", &q.ib[1].Title, "def", &status); });
  EXPECT_STREQ(q.ib[1].Title.V, "def");
  EXPECT_EQ(q.ib[1].Title.I, 1);
  // The value taken through "=" is written to the history as its text "def", not as "=".
  EXPECT_EQ(history_line(), "prog def");
}

TEST(ArgvLine, SkipArgumentLeavesTheValueUnmarked) {
  // "..." takes an argument position, so "x" goes to the second reader. The history keeps "..."
  // literally, so the positions still line up.
  Program p({"...", "x"});
  p.prompt(false);
  int status = -99;
  const std::string out = p.run([&] {
    argv_line(p.cb.get(), "A", &p.ib[1].Title, "def", &status);
    EXPECT_EQ(status, Success);
    argv_line(p.cb.get(), "B", &p.ib[2].Title, "def", &status);
  });
  EXPECT_EQ(out, "... skipped\n");
  EXPECT_STREQ(p.ib[1].Title.V, "def");
  EXPECT_EQ(p.ib[1].Title.I, 0);
  EXPECT_STREQ(p.ib[2].Title.V, "x");
  EXPECT_EQ(history_line(), "prog ... x");
}

TEST(ArgvLine, DialogueOffersTheCurrentValue) {
  // The argument "arg" is offered as the current value, and the empty answer keeps it. The second
  // prompt falls back to its default because no argument is left.
  Program p({"arg"}, "\n\n");
  p.prompt(true);
  int status = -99;
  const std::string out = p.run([&] {
    argv_line(p.cb.get(), "First", &p.ib[1].Title, "def", &status);
    EXPECT_EQ(status, Success);
    argv_line(p.cb.get(), "Second", &p.ib[2].Title, "def2", &status);
  });
  EXPECT_EQ(status, Success);
  EXPECT_EQ(out, "First [arg] : Second [def2] : ");
  EXPECT_STREQ(p.ib[1].Title.V, "arg");
  EXPECT_STREQ(p.ib[2].Title.V, "def2");
  EXPECT_EQ(p.ib[2].Title.I, 1);
  // A value answered in the dialogue is required in the history.
  EXPECT_EQ(history_line(), "prog arg def2");
}

TEST(ArgvLine, TypedAnswers) {
  Program p({}, "typed # comment\n...\n$nul\n$EXIT\n");
  p.prompt(true);
  int status = -99;
  p.run([&] { argv_line(p.cb.get(), "A", &p.ib[0].Title, "def", &status); });
  EXPECT_EQ(status, Success);
  EXPECT_STREQ(p.ib[0].Title.V, "typed");
  EXPECT_EQ(p.ib[0].Title.I, 1);

  const std::string out =
      p.run([&] { argv_line(p.cb.get(), "B", &p.ib[1].Title, "def", &status); });
  EXPECT_EQ(status, Success);
  EXPECT_EQ(out, "B [def] : ... skipped\n");
  EXPECT_STREQ(p.ib[1].Title.V, "def");
  EXPECT_EQ(p.ib[1].Title.I, 0);

  p.run([&] { argv_line(p.cb.get(), "C", &p.ib[2].Title, "def", &status); });
  EXPECT_EQ(status, Success);
  EXPECT_STREQ(p.ib[2].Title.V, "");
  EXPECT_EQ(p.ib[2].Title.I, 1);

  p.run([&] { argv_line(p.cb.get(), "D", &p.ib[2].Time, "def", &status); });
  EXPECT_EQ(status, Abort);
  EXPECT_EQ(p.ib[2].Time.I, 0);
  EXPECT_EQ(full_history_line(), "prog typed ... \"\" END");
}

TEST(ArgvLine, EndOfInputTakesTheShownDefault) {
  // An empty answer file counts as end of input, and each prompt then takes its own default with
  // Success.
  Program p({}, "");
  p.prompt(true);
  int status = -99;
  p.run([&] {
    argv_line(p.cb.get(), "A", &p.ib[1].Title, "def", &status);
    EXPECT_EQ(status, Success);
    argv_line(p.cb.get(), "B", &p.ib[2].Title, "other", &status);
  });
  EXPECT_EQ(status, Success);
  EXPECT_STREQ(p.ib[1].Title.V, "def");
  EXPECT_STREQ(p.ib[2].Title.V, "other");
}

TEST(ArgvLine, LongAnswerDoesNotSpillIntoTheNextPrompt) {
  // The stored value stops at 1023 characters and the rest of that line is thrown away, so "b"
  // answers the second prompt.
  Program p({}, std::string(5000, 'a') + "\nb\n");
  p.prompt(true);
  int status = -99;
  p.run([&] {
    argv_line(p.cb.get(), "A", &p.ib[1].Title, "def", &status);
    argv_line(p.cb.get(), "B", &p.ib[2].Title, "def", &status);
  });
  EXPECT_EQ(std::string(p.ib[1].Title.V), std::string(1023, 'a'));
  EXPECT_STREQ(p.ib[2].Title.V, "b");
}

TEST(ArgvLine, LongArgumentIsCut) {
  // Arguments are cut to the same 1023 characters as typed answers.
  Program p({std::string(3000, 'z')});
  p.prompt(false);
  int status = -99;
  p.run([&] { argv_line(p.cb.get(), "A", &p.ib[1].Title, "def", &status); });
  EXPECT_EQ(status, Success);
  EXPECT_EQ(std::string(p.ib[1].Title.V), std::string(1023, 'z'));
}

TEST(ArgvLine, DebugLevelTracesCursorAndValue) {
  // "+test" is consumed as an option, so the trace already shows the cursor on "x", index 2,
  // before printing the value.
  Program p({"+test", "x"});
  p.prompt(false);
  int status = -99;
  const std::string out =
      p.run([&] { argv_line(p.cb.get(), "A", &p.ib[1].Title, "def", &status); });
  EXPECT_EQ(out, " argv_line: argc = 3, arg_no = 2\nValue = x\n");
}

// ------------------------------------------------------ expression texts

TEST(ArgvFlexp, EmptyTextOffersNoDefaultAndAnEmptyAnswerSkips) {
  // With an empty text there is no "[...]" in the prompt, and an empty answer acts like "...":
  // printed as skipped, unmarked and written as "...".
  Program p({}, "\n");
  p.prompt(true);
  int status = -99;
  const std::string out =
      p.run([&] { argv_flexp(p.cb.get(), "Dummy", &p.ib[0].Dummy, "", &status); });
  EXPECT_EQ(status, Success);
  EXPECT_EQ(out, "Dummy : ... skipped\n");
  EXPECT_EQ(p.ib[0].Dummy.I, 0);
  EXPECT_EQ(full_history_line(), "prog ... END");
}

// Without dialogue an empty text (here the empty default) is not a given
// value: it stays unmarked and nothing is printed; a non-empty default is
// marked like any other.
TEST(ArgvFlexp, EmptyTextWithoutDialogueStaysUnmarked) {
  Program p({});
  p.prompt(false);
  int status = -99;
  const std::string out = p.run([&] {
    argv_flexp(p.cb.get(), "Dummy", &p.ib[0].Dummy, "", &status);
    EXPECT_EQ(status, Success);
    argv_lvexp(p.cb.get(), "Dim", &p.ib[0].Dim[1], "", &status);
    EXPECT_EQ(status, Success);
    argv_flexp(p.cb.get(), "Factor", &p.ib[0].Factor, "1.0", &status);
  });
  EXPECT_EQ(status, Success);
  EXPECT_EQ(out, "");
  EXPECT_EQ(p.ib[0].Dummy.I, 0);
  EXPECT_STREQ(p.ib[0].Dummy.V, "");
  EXPECT_EQ(p.ib[0].Dim[1].I, 0);
  EXPECT_EQ(p.ib[0].Factor.I, 1);
  EXPECT_STREQ(p.ib[0].Factor.V, "1.0");
  // Each unmarked empty text still takes its place in the history as "...", followed by the marked
  // default "1.0".
  EXPECT_EQ(full_history_line(), "prog ... ... 1.0 END");
}

TEST(ArgvFlexp, AnswerKeptAsText) {
  // Only white space at the ends is trimmed; the expression is kept as text and not evaluated.
  Program p({}, "  2 * pi  \n");
  p.prompt(true);
  int status = -99;
  const std::string out =
      p.run([&] { argv_flexp(p.cb.get(), "Factor", &p.ib[1].Factor, "1.0", &status); });
  EXPECT_EQ(status, Success);
  EXPECT_EQ(out, "Factor [1.0] : ");
  EXPECT_STREQ(p.ib[1].Factor.V, "2 * pi");
  EXPECT_EQ(p.ib[1].Factor.I, 1);
}

TEST(ArgvFlexp, NullAnswerRestoresThePreviousText) {
  Program p({}, "$nul\n");
  p.prompt(true);
  int status = -99;
  const std::string out =
      p.run([&] { argv_lvexp(p.cb.get(), "Bin", &p.ib[1].Bin[1], "3", &status); });
  EXPECT_EQ(status, Success);
  EXPECT_EQ(out, "Bin [3] : ... skipped\n");
  EXPECT_STREQ(p.ib[1].Bin[1].V, "3");
  EXPECT_EQ(p.ib[1].Bin[1].I, 0);
}

TEST(ArgvFlexp, ArgumentIsNotEvaluated) {
  // Arguments that would not evaluate are still stored unchanged with Success, because these
  // readers keep text only.
  Program p({"1/0", "nonsense("});
  p.prompt(false);
  int status = -99;
  p.run([&] {
    argv_flexp(p.cb.get(), "A", &p.ib[1].Factor, "1", &status);
    EXPECT_EQ(status, Success);
    argv_lvexp(p.cb.get(), "B", &p.ib[1].Bin[1], "1", &status);
  });
  EXPECT_EQ(status, Success);
  EXPECT_STREQ(p.ib[1].Factor.V, "1/0");
  EXPECT_STREQ(p.ib[1].Bin[1].V, "nonsense(");
}

// ---------------------------------------------------------------- numbers

TEST(ArgvLong, ArgumentIsEvaluated) {
  // "2*3" is evaluated and stored as 6. "..." keeps 4 unmarked. "=" on an unset value takes the
  // default 2 and marks it. The history records the result 6, not the expression.
  Program p({"2*3", "...", "="});
  p.prompt(false);
  int status = -99;
  const std::string out = p.run([&] {
    argv_long(p.cb.get(), "A", &p.ib[1].First, 1, &status);
    EXPECT_EQ(status, Success);
    argv_long(p.cb.get(), "B", &p.ib[1].Last, 4, &status);
    EXPECT_EQ(status, Success);
    argv_long(p.cb.get(), "C", &p.ib[1].Inc, 2, &status);
  });
  EXPECT_EQ(status, Success);
  EXPECT_EQ(out, "... skipped\n");
  EXPECT_EQ(p.ib[1].First.V, 6);
  EXPECT_EQ(p.ib[1].First.I, 1);
  EXPECT_EQ(p.ib[1].Last.V, 4);
  EXPECT_EQ(p.ib[1].Last.I, 0);
  EXPECT_EQ(p.ib[1].Inc.V, 2);
  EXPECT_EQ(p.ib[1].Inc.I, 1);
  EXPECT_EQ(history_line(), "prog 6 ... 2");
}

TEST(ArgvLong, BadArgumentFailsWithTheArgumentAsMessage) {
  // On failure the value stays unmarked. The error block records the argument text together with
  // the module and routine names.
  Program p({"3+"});
  p.prompt(false);
  int status = -99;
  p.run([&] { argv_long(p.cb.get(), "A", &p.ib[1].First, 1, &status); });
  EXPECT_NE(status, Success);
  EXPECT_EQ(p.ib[1].First.I, 0);
  ASSERT_TRUE(VeskErrorBlock.Message.has_value());
  EXPECT_EQ(*VeskErrorBlock.Message, "3+");
  EXPECT_EQ(VeskErrorBlock.ModuleName.value_or(""), "VeskOption");
  EXPECT_EQ(VeskErrorBlock.RoutineName.value_or(""), "argv_long");
}

TEST(ArgvLong, TypedAnswers) {
  // A failed answer does not stop the Program: the next reader goes on with the next answer line,
  // and "10/2" gives 5.
  Program p({"7"}, "\n3+\n10/2\n");
  p.prompt(true);
  int status = -99;
  std::string out = p.run([&] { argv_long(p.cb.get(), "N", &p.ib[1].First, 1, &status); });
  EXPECT_EQ(out, "N [7] : ");
  EXPECT_EQ(status, Success);
  EXPECT_EQ(p.ib[1].First.V, 7);
  // A bad typed expression returns its status and keeps the value.
  p.run([&] { argv_long(p.cb.get(), "M", &p.ib[1].Last, 4, &status); });
  EXPECT_NE(status, Success);
  EXPECT_EQ(p.ib[1].Last.V, 4);
  EXPECT_EQ(p.ib[1].Last.I, 0);
  p.run([&] { argv_long(p.cb.get(), "M", &p.ib[1].Inc, 4, &status); });
  EXPECT_EQ(status, Success);
  EXPECT_EQ(p.ib[1].Inc.V, 5);
}

TEST(ArgvFloat, ArgumentAndAnswerAreEvaluated) {
  // The trace shows arg_no already at 1 for "1.5*2". TestBit is set directly and not taken from
  // the second argument. The prompt shows the evaluated 3, and the empty answer keeps it.
  Program p({"1.5*2", "+test"}, "\n");
  p.prompt(true);
  p.cb->TestBit = 1;
  int status = -99;
  const std::string out = p.run([&] { argv_float(p.cb.get(), "F", &p.cb->Arg[0], 0.5f, &status); });
  EXPECT_EQ(status, Success);
  EXPECT_FLOAT_EQ(p.cb->Arg[0].V, 3.0f);
  EXPECT_EQ(out, " argv_float: argc = 3, arg_no = 1\nF [3] : Value = 3\n");
  EXPECT_EQ(p.cb->Arg[0].I, 1);
}

// ------------------------------------------------------------------ flags

TEST(ArgvFlag, ArgumentsAreIntegerExpressions) {
  // Any nonzero result is stored as 1, "5" included. The history holds these 0 or 1 results and
  // not the words typed.
  Program p({"yes", "0", "5", "false"});
  p.prompt(false);
  int status = -99;
  p.run([&] {
    for (int k = 0; k < 4; ++k)
      argv_flag(p.cb.get(), "F", &p.cb->Flg[k], 0, &status);
  });
  EXPECT_EQ(status, Success);
  EXPECT_EQ(p.cb->Flg[0].V, 1);
  EXPECT_EQ(p.cb->Flg[1].V, 0);
  EXPECT_EQ(p.cb->Flg[2].V, 1);
  EXPECT_EQ(p.cb->Flg[3].V, 0);
  EXPECT_EQ(history_line(), "prog 1 0 1 0");
}

TEST(ArgvFlag, SingleCharacterAnswers) {
  // Only the first character of the answer counts: "10" and "true" give 1, "no" gives 0. A
  // character that is not a flag gives NoFlag and keeps the start value. An empty line or end of
  // input keeps the start value with Success.
  const struct {
    const char *answer;
    long start;
    int status;
    long value;
  } cases[] = {
      {"y\n", 0, Success, 1},      {"Y\n", 0, Success, 1},   {" y \n", 0, Success, 1},
      {"t\n", 0, Success, 1},      {"1\n", 0, Success, 1},   {"n\n", 1, Success, 0},
      {"f # no\n", 1, Success, 0}, {"0\n", 1, Success, 0},   {"2\n", 0, NoFlag, 0},
      {"x\n", 1, NoFlag, 1},       {"10\n", 0, Success, 1},  {"true\n", 0, Success, 1},
      {"no\n", 1, Success, 0},     {"\n", 1, Success, 1},    {"\n", 0, Success, 0},
      {"", 1, Success, 1},         {"$exit\n", 0, Abort, 0}, {"1+\n", 0, -1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.answer);
    Program p({}, c.answer);
    p.prompt(true);
    int status = -99;
    p.run([&] { argv_flag(p.cb.get(), "Flag", &p.cb->Flg[0], c.start, &status); });
    // A negative status in the table means any status other than Success.
    if (c.status >= 0)
      EXPECT_EQ(status, c.status);
    else
      EXPECT_NE(status, Success);
    EXPECT_EQ(p.cb->Flg[0].V, c.value);
  }
}

TEST(ArgvFlag, DefaultShownAsTrueOrFalse) {
  // The default 7 is shown as TRUE and stored as 1, which is the same rule as for arguments.
  Program p({}, "\n\n...\n");
  p.prompt(true);
  int status = -99;
  const std::string out = p.run([&] {
    argv_flag(p.cb.get(), "On", &p.cb->Flg[0], 7, &status);
    argv_flag(p.cb.get(), "Off", &p.cb->Flg[1], 0, &status);
    argv_flag(p.cb.get(), "Skip", &p.cb->Flg[2], 0, &status);
  });
  EXPECT_EQ(out, "On [TRUE] : Off [FALSE] : Skip [FALSE] : ... skipped\n");
  EXPECT_EQ(p.cb->Flg[0].V, 1);
  EXPECT_EQ(p.cb->Flg[0].I, 1);
  EXPECT_EQ(p.cb->Flg[1].I, 1);
  EXPECT_EQ(p.cb->Flg[2].I, 0);
}

// ------------------------------------------------- coordinates, distances

TEST(ArgvCoord, ArgumentInUserCoordinatesIsStoredInReferenceCoordinates) {
  // The user gives 3 in Image coordinates, and 1*(0 + 3/2 - 0.5) = 1 is stored. The reference line
  // is printed once before the prompt. The default 0 is not shown, because an argument was given.
  Program p({"3"}, "\n");
  p.prompt(true);
  int status = -99;
  const std::string out = p.run([&] {
    argv_coord(p.cb.get(), IO_Array, 0.0f, 1.0f, IO_Image, 0.5f, 2.0f, "Center", &p.cb->Arg[0],
               0.0f, &status);
  });
  EXPECT_EQ(status, Success);
  EXPECT_FLOAT_EQ(p.cb->Arg[0].V, 1.0f);
  EXPECT_EQ(p.cb->Arg[0].I, 1);
  EXPECT_EQ(out, "Input reference system is Image\nCenter [3] : ");
  // The history holds what the user gave.
  EXPECT_EQ(history_line(), "prog 3");
}

TEST(ArgvCoord, AnswerIsConvertedAndDefaultIsConvertedBack) {
  Program p({}, "5\n");
  p.prompt(true);
  int status = -99;
  const std::string out = p.run([&] {
    argv_coord(p.cb.get(), IO_Array, 0.0f, 1.0f, IO_Real, 0.5f, 2.0f, "X", &p.cb->Arg[0], 1.0f,
               &status);
  });
  EXPECT_EQ(status, Success);
  // The default 1 is converted back for display as (1 - 0 + 0.5)*2 = 3.
  EXPECT_EQ(out, "Input reference system is Real\nX [3] : ");
  EXPECT_FLOAT_EQ(p.cb->Arg[0].V, 2.0f); // 1 * (0 + 5/2 - 0.5)
}

TEST(ArgvCoord, WithoutDialogueNoReferenceLine) {
  Program p({"=", "..."});
  p.prompt(false);
  int status = -99;
  const std::string out = p.run([&] {
    argv_coord(p.cb.get(), IO_Array, 0.0f, 1.0f, IO_Image, 0.5f, 2.0f, "X", &p.cb->Arg[0], 4.0f,
               &status);
    argv_coord(p.cb.get(), IO_Array, 0.0f, 1.0f, IO_Image, 0.5f, 2.0f, "Y", &p.cb->Arg[1], 4.0f,
               &status);
  });
  EXPECT_EQ(out, "... skipped\n");
  EXPECT_FLOAT_EQ(p.cb->Arg[0].V, 4.0f);
  EXPECT_EQ(p.cb->Arg[0].I, 1);
  EXPECT_EQ(p.cb->Arg[1].I, 0);
  // "=" on an unset value takes the default 4 in reference coordinates. The history converts it
  // back to user coordinates, (4 + 0.5)*2 = 9.
  EXPECT_EQ(history_line(), "prog 9 ...");
}

TEST(ArgvCoord, ZeroPixelSizeIsRefused) {
  Program p({"3"});
  p.prompt(false);
  int status = -99;
  p.run([&] {
    argv_coord(p.cb.get(), IO_Array, 0.0f, 1.0f, IO_Image, 0.0f, 0.0f, "X", &p.cb->Arg[0], 0.0f,
               &status);
  });
  // A user scale of 0 cannot be divided by, so the read fails with DivByZero before anything is
  // stored.
  EXPECT_EQ(status, DivByZero);
}

TEST(ArgvDist, DistancesScaleByThePixelSizes) {
  // Distances use only the scales, not the offsets. The argument 8 gives 8/4*2 = 4, and the answer
  // 6 gives 6/4*2 = 3. The default 1 is shown as 1/2*4 = 2.
  Program p({"8"}, "\n6\n");
  p.prompt(true);
  int status = -99;
  const std::string out = p.run([&] {
    argv_dist(p.cb.get(), IO_Array, 10.0f, 2.0f, IO_Real, 7.0f, 4.0f, "D", &p.cb->Arg[0], 0.0f,
              &status);
    EXPECT_EQ(status, Success);
    argv_dist(p.cb.get(), IO_Array, 10.0f, 2.0f, IO_Real, 7.0f, 4.0f, "E", &p.cb->Arg[1], 1.0f,
              &status);
  });
  EXPECT_EQ(status, Success);
  EXPECT_FLOAT_EQ(p.cb->Arg[0].V, 4.0f);
  EXPECT_FLOAT_EQ(p.cb->Arg[1].V, 3.0f);
  EXPECT_EQ(out, "Input reference system is Real\nD [8] : "
                 "Input reference system is Real\nE [2] : ");
}

TEST(ArgvCoord, BadArgumentFails) {
  // The user scale is 1 here, so the failure comes from the expression and not from a division by
  // zero.
  Program p({"x*"});
  p.prompt(false);
  int status = -99;
  p.run([&] {
    argv_coord(p.cb.get(), IO_Array, 0.0f, 1.0f, IO_Image, 0.0f, 1.0f, "X", &p.cb->Arg[0], 0.0f,
               &status);
  });
  EXPECT_NE(status, Success);
  EXPECT_EQ(VeskErrorBlock.Message.value_or(""), "x*");
}

// -------------------------------------------------------------- file names

TEST(ArgvFilename, NumbersAfterTheNameAreExtracted) {
  // The full text, numbers included, stays as the name. The numbers after the commas fill First,
  // Last and Inc, each marked. For "b%%.kyt,,4" the numbers go to FFirst and FLast instead; the
  // empty field leaves FFirst unmarked, and Last is untouched.
  Program p({"a.kyt,2,9,3", "b%%.kyt,,4"});
  p.prompt(false);
  int status = -99;
  p.run([&] {
    argv_filename(p.cb.get(), "In", p.ib.get(), 1, "input.kyt", &status);
    EXPECT_EQ(status, Success);
    argv_filename(p.cb.get(), "Out", p.ib.get(), 2, "output.kyt", &status);
  });
  EXPECT_EQ(status, Success);
  EXPECT_STREQ(p.ib[1].Name.V, "a.kyt,2,9,3");
  EXPECT_EQ(p.ib[1].Name.I, 1);
  EXPECT_EQ(p.ib[1].First.V, 2);
  EXPECT_EQ(p.ib[1].First.I, 1);
  EXPECT_EQ(p.ib[1].Last.V, 9);
  EXPECT_EQ(p.ib[1].Inc.V, 3);
  EXPECT_EQ(p.ib[1].Inc.I, 1);
  EXPECT_EQ(p.ib[2].FLast.V, 4);
  EXPECT_EQ(p.ib[2].FLast.I, 1);
  EXPECT_EQ(p.ib[2].FFirst.I, 0);
  EXPECT_EQ(p.ib[2].Last.I, 0);
}

TEST(ArgvFilename, DialogueAndSkip) {
  Program p({"-i1nam", "x.kyt,3", "..."}, "\n$nul\n");
  p.prompt(true);
  EXPECT_EQ(p.ib[1].First.I, -1);
  int status = -99;
  const std::string out = p.run([&] {
    argv_filename(p.cb.get(), "In", p.ib.get(), 1, "input.kyt", &status);
    EXPECT_EQ(status, Success);
    argv_filename(p.cb.get(), "Out", p.ib.get(), 0, "output.kyt", &status);
  });
  EXPECT_EQ(status, Success);
  EXPECT_EQ(out, "In [x.kyt,3] : Out [output.kyt] : ");
  EXPECT_EQ(p.ib[1].First.V, 3);
  EXPECT_EQ(p.ib[1].First.I, 1); // confirmed in the dialogue
  EXPECT_STREQ(p.ib[0].Name.V, "");
  EXPECT_EQ(p.ib[0].Name.I, 1);
}

TEST(ArgvFilename, SkippedNameKeepsTheOptionMarks) {
  // Without the dialogue, "..." leaves both the option's name and its number at their -1 marks.
  Program p({"-i1nam", "x.kyt,3", "..."});
  p.prompt(false);
  int status = -99;
  p.run([&] { argv_filename(p.cb.get(), "In", p.ib.get(), 1, "input.kyt", &status); });
  EXPECT_EQ(status, Success);
  EXPECT_STREQ(p.ib[1].Name.V, "x.kyt,3");
  EXPECT_EQ(p.ib[1].Name.I, -1);
  EXPECT_EQ(p.ib[1].First.I, -1);
}

TEST(ArgvFilename, BadNumberFails) {
  // A bad number after the comma fails the whole read, and the error message holds the complete
  // argument.
  Program p({"a.kyt,2+"});
  p.prompt(false);
  int status = -99;
  p.run([&] { argv_filename(p.cb.get(), "In", p.ib.get(), 1, "input.kyt", &status); });
  EXPECT_NE(status, Success);
  EXPECT_EQ(VeskErrorBlock.Message.value_or(""), "a.kyt,2+");
}

} // namespace
