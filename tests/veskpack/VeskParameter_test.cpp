// Program-defined options: definitions into the free slots of the command
// table, their refusal, values given on the command line, lookups with their
// failures, updates, expressions evaluated against an image header, and the
// fixed-slot definitions.
#include "VeskParameter.h"

#include "VeskError.h"
#include "VeskOption.h"
#include "capture.h"
#include "datafile/kytio.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using test_support::capture_stdout;

// Every definition fault in these tests ends the process with exit status 255.
const auto DefinitionFault = testing::ExitedWithCode(255);

// A program with three image blocks after InitOptions; options are defined
// on it before `parse` hands it a command line.
struct Program {
  // Three image blocks and no main data. Each test defines its options on this block before
  // calling parse.
  Program() { InitOptions("<in> <out>", "prog V1.0", nullptr, 1, cb.get(), ib.get(), 3); }

  // Prepends "prog" as argv[0] and null-terminates argv. Standard output is captured so parser
  // output stays out of the test log.
  Program &parse(std::vector<std::string> args) {
    storage = std::move(args);
    storage.insert(storage.begin(), "prog");
    argv.clear();
    // argv is built only after storage is final, because a later reallocation of storage would
    // leave these data() pointers dangling.
    for (std::string &s : storage)
      argv.push_back(s.data());
    argv.push_back(nullptr);
    // Clears the error block so that earlier failures cannot leak into this parse.
    VeskError_init();
    int cursor = 0;
    // A status of -99 cannot be a real result, so a parse that never writes status stays visible.
    status = -99;
    capture_stdout([&] { ReadOptions(argv.data(), &cursor, cb.get(), ib.get(), &status); });
    return *this;
  }

  // The table index of the code, 0 when absent.
  int index_of(const char *code) const {
    // Starts at 1 to skip the "Cmd" header and returns the first match, which lets 0 mean
    // "absent".
    for (int i = 1; i < NCmdEnd; ++i)
      if (std::strcmp(cb->co[i].code, code) == 0) return i;
    return 0;
  }

  std::unique_ptr<CmdBlk> cb = std::make_unique<CmdBlk>();
  std::unique_ptr<ImgBlk[]> ib = std::make_unique<ImgBlk[]>(3);
  std::vector<std::string> storage;
  std::vector<char *> argv;
  int status = -99;
};

// Codes 0, 9, 10 and negative codes all give "none".
TEST(OptionParameter, VersionAndTypeNames) {
  EXPECT_STREQ(option_parameter_version(), "VeskParameter : V0.97 Marvane 2007-06-17");
  const char *names[] = {"none",  "flag", "line", "long", "lvexp", "float",
                         "flexp", "mode", "rsys", "none", "none"};
  for (int ptyp = 0; ptyp <= 10; ++ptyp)
    EXPECT_STREQ(option_type2string(ptyp), names[ptyp]) << ptyp;
  EXPECT_STREQ(option_type2string(-1), "none");
}

// Each type lands in the first free slot of its own range, under its name in
// lower case cut to four characters, with its default stored unmarked.
TEST(OptionDefine, EachTypeTakesTheFirstFreeSlotOfItsRange) {
  Program p;
  // Stored as "slop": the name is lower-cased and cut to four characters.
  option_define(IO_tpflexp, "Slope", "1.0", p.cb.get());
  // The second expression option takes the next slot, NFirstFlexp + 1.
  option_define(IO_tpflexp, "pow", "2", p.cb.get());
  // Float and long defaults are evaluated at definition, so "3*2" is stored as 6 and "7-2" as 5.
  // Expression and line defaults are kept as text.
  option_define(IO_tpfloat, "col1", "3*2", p.cb.get());
  option_define(IO_tplong, "cnt", "7-2", p.cb.get());
  option_define(IO_tplvexp, "bins", "2*[FNUM]", p.cb.get());
  option_define(IO_tpline, "note", "a b", p.cb.get());
  option_define(IO_tpflag, "sw", "3", p.cb.get());

  const struct {
    const char *code;
    int index;
    int ptyp;
    int npar;
  } slots[] = {
      {"slop", NFirstFlexp, IO_tpflexp, 1}, {"pow", NFirstFlexp + 1, IO_tpflexp, 1},
      {"col1", NFirstArg, IO_tpfloat, 1},   {"cnt", NFirstNum, IO_tplong, 1},
      {"bins", NFirstLvexp, IO_tplvexp, 1}, {"note", NFirstLin, IO_tpline, 1},
      {"sw", NFirstFlg, IO_tpflag, 0},
  };
  for (const auto &s : slots) {
    SCOPED_TRACE(s.code);
    EXPECT_EQ(p.index_of(s.code), s.index);
    EXPECT_EQ(p.cb->co[s.index].ptyp, s.ptyp);
    EXPECT_EQ(p.cb->co[s.index].npar, s.npar);
    EXPECT_EQ(option_type(s.code, p.cb.get()), s.ptyp);
  }

  const CmdBlk &cb = *p.cb;
  EXPECT_STREQ(cb.Flexp[0].V, "1.0");
  EXPECT_STREQ(cb.Flexp[1].V, "2");
  EXPECT_EQ(cb.Arg[0].V, 6.0f);
  EXPECT_EQ(cb.Num[0].V, 5);
  EXPECT_STREQ(cb.Lvexp[0].V, "2*[FNUM]");
  EXPECT_STREQ(cb.Lin[0].V, "a b");
  EXPECT_EQ(cb.Flg[0].V, 3); // a flag default is kept as evaluated
  for (int mark : {cb.Flexp[0].I, cb.Flexp[1].I, cb.Arg[0].I, cb.Num[0].I, cb.Lvexp[0].I,
                   cb.Lin[0].I, cb.Flg[0].I})
    EXPECT_EQ(mark, 0);

  // lookups use the first four characters; fixed options keep their types
  EXPECT_EQ(option_type("slopes", p.cb.get()), IO_tpflexp);
  // Fixed options report their table types through the same lookup.
  EXPECT_EQ(option_type("rsys", p.cb.get()), IO_tprsys);
  EXPECT_EQ(option_type("nope", p.cb.get()), 0);
  // A null command block gives type 0.
  EXPECT_EQ(option_type("slop", nullptr), 0);
}

TEST(OptionDefine, TracesAtDebugLevel) {
  Program p;
  // TestBit set to 1 makes the definition print a trace line with the type name and the stored
  // default.
  p.cb->TestBit = 1;
  const std::string out =
      capture_stdout([&] { option_define(IO_tpflexp, "slop", "1.0", p.cb.get()); });
  EXPECT_EQ(out, "option_define: type=flexp, default slop.V=1.0\n");
}

TEST(OptionDefineDeathTest, DuplicatedOrReservedNamesEndTheProgram) {
  const struct {
    const char *name;
  } cases[] = {
      {"col1"},        // defined just before
      {"COL1"},        // the same code once stored in lower case
      {"out"},         // output image options begin with "o"
      {"i2x"},         // input image options begin with "i" and a digit
      {"Oval"},        // stored as "oval", which the parser reads as an output option
      {"shftx"},       // its first four characters are the fixed "shft"
      {"test"},  {""}, // an empty name could never be looked up
  };
  // Each case gets a fresh Program holding only "col1". The message echoes the name as given, so
  // "COL1" appears in upper case.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    option_define(IO_tpfloat, "col1", "0", p.cb.get());
    // The pattern is anchored with ^ and $, so the message must be the whole of standard error.
    EXPECT_EXIT(option_define(IO_tpflexp, c.name, "1", p.cb.get()), DefinitionFault,
                std::string("^ERROR: Option duplicated or reserved: -") + c.name + "\n$");
  }
}

TEST(OptionDefineDeathTest, BadTypesAndDefaultsEndTheProgram) {
  const struct {
    int ptyp;
    const char *name;
    const char *defval;
    const char *message;
  } cases[] = {
      {0, "zero", "1", "^ERROR: Option definition failed: zero\n$"},
      {IO_tprsys, "sys", "1", "^ERROR: Option definition failed: sys\n$"},
      {IO_tpfloat, "slop", "1+", "^ERROR: Option definition failed: slop: 1\\+\n$"},
      {IO_tplong, "cnt", "2.5", "^ERROR: Option definition failed: cnt: 2\\.5\n$"},
      {IO_tpflag, "sw", "x", "^ERROR: Option definition failed: sw: x\n$"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    EXPECT_EXIT(option_define(c.ptyp, c.name, c.defval, p.cb.get()), DefinitionFault, c.message);
  }
}

TEST(OptionDefineDeathTest, ARangeHoldsItsLimitAndNoMore) {
  const struct {
    int ptyp;
    int limit;
  } ranges[] = {
      {IO_tpflexp, IO_MaxFlexpOpt}, {IO_tplong, IO_MaxIntOpt}, {IO_tpflag, IO_MaxFlagOpt}};
  // The names x0 to x(limit-1) fill the range exactly and the last of them is still found. One
  // more definition then fails as a definition fault, not as a duplicate.
  for (const auto &r : ranges) {
    SCOPED_TRACE(r.ptyp);
    Program p;
    for (int i = 0; i < r.limit; ++i)
      option_define(r.ptyp, std::string("x").append(std::to_string(i)).c_str(), "1", p.cb.get());
    EXPECT_EQ(option_type(std::string("x").append(std::to_string(r.limit - 1)).c_str(), p.cb.get()),
              r.ptyp);
    EXPECT_EXIT(option_define(r.ptyp, "last", "1", p.cb.get()), DefinitionFault,
                "^ERROR: Option definition failed: last\n$");
  }
}

// The parser accepts defined codes; a float expression is kept as text and
// evaluated on lookup, a float is evaluated at once.
TEST(OptionFloat, ValuesGivenOnTheCommandLine) {
  const struct {
    int ptyp;
    std::vector<std::string> args;
    float value;
    int mark;
  } cases[] = {
      {IO_tpflexp, {}, 1.0f, 0},
      {IO_tpflexp, {"-slop", "2*3"}, 6.0f, -1},
      {IO_tpflexp, {"+slop", "2"}, 2.0f, 1},
      {IO_tpflexp, {"-slop", "="}, 1.0f, 0},
      {IO_tpfloat, {}, 1.0f, 0},
      {IO_tpfloat, {"-slop", "2*3"}, 6.0f, -1},
      {IO_tpfloat, {"+slop", "2"}, 2.0f, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.ptyp << " " << testing::PrintToString(c.args));
    Program p;
    option_define(c.ptyp, "slop", "1.0", p.cb.get());
    p.parse(c.args);
    ASSERT_EQ(p.status, Success);
    int status = -99;
    // Image block 1 with no image numbers, so no header is read while the expression is evaluated.
    const IO_float v = option_float("slop", p.cb.get(), p.ib.get(), nullptr, 1, &status);
    EXPECT_EQ(status, Success);
    EXPECT_EQ(v.V, c.value);
    EXPECT_EQ(v.I, c.mark);
  }
}

TEST(OptionLookup, FailuresGiveZeroValueAndMark) {
  Program p;
  option_define(IO_tpfloat, "col1", "5", p.cb.get());
  option_define(IO_tpflag, "sw", "1", p.cb.get());
  option_define(IO_tpline, "note", "text", p.cb.get());
  option_define(IO_tplong, "cnt", "4", p.cb.get());
  // Marks are set to 1 first, so the zero marks checked below must come from the failure path
  // itself.
  for (int i = 0; i < IO_MaxFloatOpt; ++i)
    p.cb->Arg[i].I = 1;
  p.cb->Flg[0].I = 1;
  p.cb->Lin[0].I = 1;
  p.cb->Num[0].I = 1;

  CmdBlk *cb = p.cb.get();
  ImgBlk *ib = p.ib.get();
  struct Outcome {
    double value;
    int mark;
  };
  // Unknown, empty, "#"-prefixed and null names give NoOption. An option of another type, fixed or
  // defined, gives OutOfRange. A null command block gives Failed.
  const struct {
    const char *routine;
    const char *name;
    CmdBlk *cb;
    int status;
  } cases[] = {
      {"float", "nope", cb, NoOption},     {"float", "", cb, NoOption},
      {"float", "#col", cb, NoOption},     {"float", nullptr, cb, NoOption},
      {"float", "rsys", cb, OutOfRange},   {"float", "test", cb, OutOfRange},
      {"float", "sw", cb, OutOfRange},     {"float", "col1", nullptr, Failed},
      {"long", "col1", cb, OutOfRange},    {"long", "sw", cb, OutOfRange},
      {"long", "add", cb, OutOfRange},     {"long", "nope", cb, NoOption},
      {"line", "cnt", cb, OutOfRange},     {"line", "nope", cb, NoOption},
      {"flag", "col1", cb, OutOfRange},    {"flag", "gblk", cb, OutOfRange},
      {"flag", "nope", cb, NoOption},      {"flag", "sw", nullptr, Failed},
      {"search", "rsys", cb, OutOfRange},  {"search", "nope", cb, NoOption},
      {"search", "col1", nullptr, Failed},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.routine << " " << (c.name ? c.name : "<none>"));
    int status = -99;
    // Preset to -1 so that a routine leaving the result untouched fails the zero checks.
    Outcome o{-1, -1};
    const std::string r = c.routine;
    if (r == "float") {
      const IO_float v = option_float(c.name, c.cb, ib, nullptr, 1, &status);
      o = {v.V, v.I};
    } else if (r == "long") {
      const IO_long v = option_long(c.name, c.cb, ib, nullptr, 1, &status);
      o = {static_cast<double>(v.V), v.I};
    } else if (r == "line") {
      const IO_line v = option_line(c.name, c.cb, ib, nullptr, 1, &status);
      // Measured by string length, so an empty text counts as 0.
      o = {static_cast<double>(std::strlen(v.V)), v.I};
    } else if (r == "flag") {
      const IO_long v = option_flag(c.name, c.cb, &status);
      o = {static_cast<double>(v.V), v.I};
    } else {
      // The search returns a pointer, counted as 1 when non-null.
      o = {option_parameter_search(c.name, c.cb, &status) ? 1.0 : 0.0, 0};
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(o.value, 0.0);
    EXPECT_EQ(o.mark, 0);
  }

  // the error context names the routine and the option
  int status = -99;
  // Reset so the error context seen below comes from this call alone.
  VeskError_init();
  option_float("rsys", cb, ib, nullptr, 1, &status);
  EXPECT_EQ(VeskErrorBlock.ModuleName, "VeskParameter");
  EXPECT_EQ(VeskErrorBlock.RoutineName, "option_float");
  EXPECT_EQ(VeskErrorBlock.Message, "rsys");
}

// Float and long values are evaluated at once, while expression and line texts are stored as
// given. Each update returns the record it changed.
TEST(OptionParameterUpdate, SetsValueAndMarkByTheTypeOfTheSlot) {
  Program p;
  option_define(IO_tpfloat, "col1", "0", p.cb.get());
  option_define(IO_tpflexp, "slop", "1.0", p.cb.get());
  option_define(IO_tplong, "cnt", "0", p.cb.get());
  option_define(IO_tplvexp, "bins", "1", p.cb.get());
  option_define(IO_tpline, "note", "", p.cb.get());
  option_define(IO_tpflag, "sw", "0", p.cb.get());
  CmdBlk &cb = *p.cb;

  int status = -99;
  EXPECT_EQ(option_parameter_update("2*3", 1, "col1", &cb, &status), &cb.Arg[0]);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(option_parameter_update("2*3", -1, "slop", &cb, &status), &cb.Flexp[0]);
  // The integer result of 7/2 is 3.
  EXPECT_EQ(option_parameter_update("7/2", 1, "cnt", &cb, &status), &cb.Num[0]);
  EXPECT_EQ(option_parameter_update("2*2", 1, "bins", &cb, &status), &cb.Lvexp[0]);
  EXPECT_EQ(option_parameter_update("[Title]", 1, "note", &cb, &status), &cb.Lin[0]);
  EXPECT_EQ(option_parameter_update("2", 1, "sw", &cb, &status), &cb.Flg[0]);
  EXPECT_EQ(cb.Arg[0].V, 6.0f);
  EXPECT_EQ(cb.Arg[0].I, 1);
  EXPECT_STREQ(cb.Flexp[0].V, "2*3");
  EXPECT_EQ(cb.Flexp[0].I, -1);
  EXPECT_EQ(cb.Num[0].V, 3);
  EXPECT_STREQ(cb.Lvexp[0].V, "2*2");
  EXPECT_STREQ(cb.Lin[0].V, "[Title]");
  EXPECT_EQ(cb.Flg[0].V, 2);

  // the search hands out the same records, for the dialogue to work on
  EXPECT_EQ(option_parameter_search("slop", &cb, &status), &cb.Flexp[0]);
  EXPECT_EQ(option_parameter_search("sw", &cb, &status), &cb.Flg[0]);

  // a bad expression keeps the status and leaves value and mark alone
  EXPECT_EQ(option_parameter_update("1+", 1, "cnt", &cb, &status), nullptr);
  EXPECT_NE(status, Success);
  EXPECT_EQ(cb.Num[0].V, 3);
  EXPECT_EQ(cb.Num[0].I, 1);
  // Fixed options are refused, and RSys keeps its default.
  EXPECT_EQ(option_parameter_update("1", 1, "rsys", &cb, &status), nullptr);
  EXPECT_EQ(status, OutOfRange);
  EXPECT_EQ(cb.RSys.V, IO_Image);

  // Sets value and mark directly, without evaluating anything. Only flag slots are accepted.
  EXPECT_EQ(option_flag_update(5, -1, "sw", &cb, &status), &cb.Flg[0]);
  EXPECT_EQ(status, Success);
  const IO_long flag = option_flag("sw", &cb, &status);
  EXPECT_EQ(flag.V, 5);
  EXPECT_EQ(flag.I, -1);
  EXPECT_EQ(option_flag_update(1, 1, "cnt", &cb, &status), nullptr);
  EXPECT_EQ(status, OutOfRange);
  EXPECT_EQ(cb.Num[0].V, 3);
  EXPECT_EQ(option_flag_update(1, 1, "nope", &cb, &status), nullptr);
  EXPECT_EQ(status, NoOption);
}

// Expressions of block 1's current image: "seq.kyt" holds ExposureTime and
// Title for images 1 and 2.
class OptionHeaderValues : public testing::Test {
protected:
  // Writes a kyt file in which only image 1 has a Title, then defines options whose defaults use
  // header keys. Block 1 is given the file to read, and FileNumber 17, which [FNUM] evaluates to.
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    // Releases kyt state left over from earlier tests before a new file is written.
    kyt_free_all();
    VeskError_init();
    const std::string name = dir.path("seq.kyt");
    int err = 0, status = 0;
    const int out = kyt_open_data_file(name.c_str(), "new", &err, &status);
    ASSERT_GE(out, 0);
    kyt_write_header_line(out, 1, 1, "ExposureTime", "0.5 s", &err, &status);
    kyt_write_header_line(out, 1, 1, "Title", "first run", &err, &status);
    kyt_write_header_line(out, 2, 1, "ExposureTime", "2 s", &err, &status);
    ASSERT_EQ(status, status_success);
    kyt_close_data_file(out, &err, &status);
    ASSERT_EQ(status, status_success);

    CmdBlk *cb = p.cb.get();
    // The header values carry units ("0.5 s"), yet this expression evaluates to 2*0.5 = 1 in the
    // test below.
    option_define(IO_tpflexp, "slop", "2*[ExposureTime]", cb);
    option_define(IO_tpflexp, "bad", "[NoSuchKey]+1", cb);
    option_define(IO_tplvexp, "bins", "[FNUM]+1", cb);
    option_define(IO_tpline, "tit", "[Title]_[FNUM]", cb);
    // "bad" is given with "+" so that its mark is 1, which the failing lookup must still report.
    p.parse({"+bad", "[NoSuchKey]+1"});
    ASSERT_EQ(p.status, Success);
    p.ib[1].Stream = kyt_open_data_file(name.c_str(), "read", &err, &status);
    ASSERT_GE(p.ib[1].Stream, 0);
    p.ib[1].FileNumber = 17;
  }
  void TearDown() override { kyt_free_all(); }

  test_support::TempDir dir;
  Program p;
};

TEST_F(OptionHeaderValues, ExpressionsReadTheHeaderOfTheImageAtHand) {
  CmdBlk *cb = p.cb.get();
  ImgBlk *ib = p.ib.get();
  // The arrays differ only in element 1, which switches block 1's header from image 1 to image 2.
  long first[] = {1, 1, 1};
  long second[] = {1, 2, 1};
  int status = -99;

  // 2 * 0.5 = 1.
  IO_float v = option_float("slop", cb, ib, first, 1, &status);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(v.V, 1.0f);
  EXPECT_EQ(v.I, 0);
  // 2 * 2 = 4 from image 2's ExposureTime.
  v = option_float("slop", cb, ib, second, 1, &status);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(v.V, 4.0f);

  // [FNUM] is block 1's FileNumber, so 17 + 1 = 18.
  const IO_long n = option_long("bins", cb, ib, first, 1, &status);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(n.V, 18);

  // whole values with image numbers, the text as it stands without
  IO_line t = option_line("tit", cb, ib, first, 1, &status);
  EXPECT_EQ(status, Success);
  EXPECT_STREQ(t.V, "first run_17");
  // Without image numbers the line is returned unexpanded.
  t = option_line("tit", cb, ib, nullptr, 1, &status);
  EXPECT_EQ(status, Success);
  EXPECT_STREQ(t.V, "[Title]_[FNUM]");

  // a missing key fails in the evaluation, with the option's mark
  v = option_float("bad", cb, ib, first, 1, &status);
  // The failure is an evaluation status, not NoOption, and the value is 0 while the mark stays 1.
  EXPECT_NE(status, Success);
  EXPECT_NE(status, NoOption);
  EXPECT_EQ(v.V, 0.0f);
  EXPECT_EQ(v.I, 1);
}

TEST_F(OptionHeaderValues, LookupsTraceAtDebugLevel) {
  CmdBlk *cb = p.cb.get();
  option_define(IO_tpflag, "sw", "1", cb);
  long first[] = {1, 1, 1};
  int status = -99;
  cb->TestBit = 1;
  const std::string out = capture_stdout([&] {
    option_float("slop", cb, p.ib.get(), first, 1, &status);
    option_long("bins", cb, p.ib.get(), first, 1, &status);
    option_line("tit", cb, p.ib.get(), nullptr, 1, &status);
    option_flag("sw", cb, &status);
  });
  // Each line is searched for with find, so the order and any other output in between do not
  // matter. The line option's text is traced in quotes.
  for (const char *line :
       {"option_float: slop.I=0, slop.V=1\n", "option_long: bins.I=0, bins.V=18\n",
        "option_line: tit.I=0, tit.V=\"[Title]_[FNUM]\"\n", "option_flag: sw.I=0, sw.V=1\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out;
}

TEST(FixedSlotOptions, NamesGoIntoTheNumberedSlot) {
  Program p;
  CmdBlk *cb = p.cb.get();
  // "Col1x" is stored as "col1". Slot 29 is the last of the 30 float slots, and line slot 0 is
  // NFirstLin itself.
  DefFloatOption(cb, "Col1x", 29);
  DefIntOption(cb, "cnt", 9);
  DefLineOption(cb, "note", 0);
  DefFlgOption(cb, "sw", 3);
  const struct {
    const char *code;
    int index;
    int ptyp;
    int npar;
  } slots[] = {{"col1", NFirstArg + 29, IO_tpfloat, 1},
               {"cnt", NFirstNum + 9, IO_tplong, 1},
               {"note", NFirstLin, IO_tpline, 1},
               {"sw", NFirstFlg + 3, IO_tpflag, 0}};
  for (const auto &s : slots) {
    SCOPED_TRACE(s.code);
    EXPECT_EQ(p.index_of(s.code), s.index);
    EXPECT_EQ(p.cb->co[s.index].ptyp, s.ptyp);
    EXPECT_EQ(p.cb->co[s.index].npar, s.npar);
  }

  // they are parsed and looked up like defined options
  p.parse({"-col1", "2*4", "+sw"});
  ASSERT_EQ(p.status, Success);
  int status = -99;
  EXPECT_EQ(option_float("col1", cb, p.ib.get(), nullptr, 1, &status).V, 8.0f);
  EXPECT_EQ(option_flag("sw", cb, &status).V, 1);
  // a later definition takes the next free slot around them
  option_define(IO_tpline, "more", "", cb);
  // Line slot 0 is taken by "note", so the next free one is NFirstLin + 1.
  EXPECT_EQ(p.index_of("more"), NFirstLin + 1);
}

TEST(FixedSlotOptionsDeathTest, BadNumbersTakenSlotsAndReservedNamesEndTheProgram) {
  // the messages go to standard output; the death test reads standard error
  const auto on_stderr = [](auto define) {
    // In the child process, standard output is pointed at standard error so that EXPECT_EXIT's
    // pattern sees the message.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    define();
  };
  Program p;
  CmdBlk *cb = p.cb.get();
  // Taking float slot 0 here makes DefFloatOption(cb, "col1", 0) fail as an occupied slot.
  option_define(IO_tpfloat, "slop", "1", cb); // float slot 0
  // 30 is one past the last float slot. The messages end with a space before the newline.
  EXPECT_EXIT(on_stderr([&] { DefFloatOption(cb, "col1", 30); }), DefinitionFault,
              "^ERROR: Option definition failed: col1, argopt_no = 30 \n$");
  EXPECT_EXIT(on_stderr([&] { DefFloatOption(cb, "col1", 0); }), DefinitionFault,
              "^ERROR: Option definition failed: col1, argopt_no = 0 \n$");
  EXPECT_EXIT(on_stderr([&] { DefIntOption(cb, "cnt", -1); }), DefinitionFault,
              "^ERROR: Option definition failed: cnt, numopt_no = -1 \n$");
  // 10 is one past the ten line slots, and likewise for the ten flag slots below.
  EXPECT_EXIT(on_stderr([&] { DefLineOption(cb, "note", 10); }), DefinitionFault,
              "^ERROR: Option definition failed: note, linopt_no = 10 \n$");
  EXPECT_EXIT(on_stderr([&] { DefFlgOption(cb, "sw", 10); }), DefinitionFault,
              "^ERROR: Option definition failed: sw, flgopt_no = 10 \n$");
  // A fixed-slot definition also refuses a name already defined, even one of another type.
  EXPECT_EXIT(on_stderr([&] { DefFlgOption(cb, "slop", 1); }), DefinitionFault,
              "^ERROR: Option duplicated or reserved: -slop\n$");
  // Names of "i" followed by a digit are reserved here too.
  EXPECT_EXIT(on_stderr([&] { DefIntOption(cb, "i1x", 1); }), DefinitionFault,
              "^ERROR: Option duplicated or reserved: -i1x\n$");
}

} // namespace
