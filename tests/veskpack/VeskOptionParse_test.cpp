// Tests of the option parser: command lines into blocks, the scanners, the
// name conversions, the history line and the failure report.
#include "VeskOption.h"

#include "VeskError.h"
#include "capture.h"
#include "datafile/kytio_convert.h"
#include "datafile/kytio_headerlist.h"
#include "datafile/kytio_history.h"
#include "geometry/ipol.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using test_support::capture_stdout;

// MainName takes this full path, and failure messages for unknown options begin with it.
constexpr const char *prog_path = "/opt/vesk/bin/prog";

// A program with `n` image blocks after InitOptions; parses `args` (the
// program name is put in front) and keeps the argument array alive.
struct Program {
  // Four image blocks are always allocated so checks can read ib[1] and ib[2] whatever n is; with
  // n of 0 InitOptions gets a null block pointer instead.
  explicit Program(int n = 3) : cb(std::make_unique<CmdBlk>()), ib(std::make_unique<ImgBlk[]>(4)) {
    InitOptions("<in> <out>", "prog V1.0", nullptr, 1, cb.get(), n ? ib.get() : nullptr, n);
  }

  // Each call replaces storage and argv, so pointers kept in cb from an earlier parse no longer
  // point at live text; the error block is reset so the failure message read afterwards comes from
  // this parse only.
  Program &parse(std::vector<std::string> args) {
    storage = std::move(args);
    storage.insert(storage.begin(), prog_path);
    argv.clear();
    for (std::string &s : storage)
      argv.push_back(s.data());
    // argv is null-terminated like a main argument array.
    argv.push_back(nullptr);
    VeskError_init();
    // ReadOptions moves cursor to the index of the last argument it consumed; 0 means no option
    // was read, argv[0] being the program path.
    cursor = 0;
    out = capture_stdout([&] { ReadOptions(argv.data(), &cursor, cb.get(), ib.get(), &status); });
    return *this;
  }

  std::unique_ptr<CmdBlk> cb;
  std::unique_ptr<ImgBlk[]> ib;
  std::vector<std::string> storage;
  std::vector<char *> argv;
  int cursor = 0;
  // Starts at -99 so that a status never written would fail the status checks.
  int status = -99;
  std::string out;
};

using Check = std::function<void(const CmdBlk &, const ImgBlk *)>;

// blocks is the image block count given to InitOptions; check, if set, inspects the blocks after
// status and cursor are compared.
struct ParseCase {
  std::vector<std::string> args;
  int blocks;
  int status;
  int cursor;
  Check check;
};

// Defines a program option in a free command slot, as programs do before
// parsing.
void define(CmdBlk &cb, int index, const char *code) {
  std::strcpy(cb.co[index].code, code);
}

// Brackets each argument for the trace and cuts it after 40 characters: {"ab", ""} gives " [ab]
// []", and a 5000-character word shows its first 40 followed by "...".
std::string describe(const std::vector<std::string> &args) {
  std::string s;
  for (const std::string &a : args)
    s += " [" + a.substr(0, 40) + (a.size() > 40 ? "..." : "") + "]";
  return s;
}

TEST(ReadOptions, CommandLinesIntoBlocks) {
  const ParseCase cases[] = {
      // cursor ends on the last option argument, positional ones untouched
      {{"-i1fst", "3", "in.kyt"},
       3,
       Success,
       2,
       [](const CmdBlk &, const ImgBlk *ib) {
         EXPECT_EQ(ib[1].First.V, 3);
         EXPECT_EQ(ib[1].First.I, -1);
       }},
      {{"in.kyt", "-i1fst", "3"},
       3,
       Success,
       0,
       [](const CmdBlk &, const ImgBlk *ib) {
         // An option after a positional argument is never read: First keeps its default 1 with
         // mark 0, and the cursor stays 0.
         EXPECT_EQ(ib[1].First.V, 1);
         EXPECT_EQ(ib[1].First.I, 0);
       }},
      {{}, 3, Success, 0, nullptr},
      // parameters are taken whatever they look like; numbers are positional
      {{"-i1fst", "-2", "-3"},
       3,
       Success,
       2,
       [](const CmdBlk &, const ImgBlk *ib) { EXPECT_EQ(ib[1].First.V, -2); }},
      {{"+i2lst", "2*3+1"},
       3,
       Success,
       2,
       [](const CmdBlk &, const ImgBlk *ib) {
         // A "+" sign marks the value with 1; the parameter is an expression, 2*3+1 giving 7.
         EXPECT_EQ(ib[2].Last.V, 7);
         EXPECT_EQ(ib[2].Last.I, 1);
       }},
      {{"-1.5", "-gblk"}, 3, Success, 0, nullptr},
      {{"-.5"}, 3, NoOption, 1, nullptr},
      // flags take the sign
      {{"+gblk", "-pass", "+var", "-aa", "+vw", "-p"},
       3,
       Success,
       6,
       [](const CmdBlk &cb, const ImgBlk *) {
         // A flag's value follows its sign: "+" gives V 1 and I 1, "-" gives V 0 and I -1; no
         // parameter is consumed, so the cursor reaches 6.
         EXPECT_EQ(cb.GeneralBlock.V, 1);
         EXPECT_EQ(cb.GeneralBlock.I, 1);
         EXPECT_EQ(cb.PassHeader.V, 0);
         EXPECT_EQ(cb.PassHeader.I, -1);
         EXPECT_EQ(cb.CreateVariance.V, 1);
         EXPECT_EQ(cb.AntiAliased.I, -1);
         EXPECT_EQ(cb.VarianceWeight.V, 1);
         EXPECT_EQ(cb.Prompt.V, 0);
         EXPECT_EQ(cb.Prompt.I, -1);
       }},
      {{"-gblk"},
       3,
       Success,
       1,
       [](const CmdBlk &cb, const ImgBlk *) {
         EXPECT_EQ(cb.GeneralBlock.V, 0);
         EXPECT_EQ(cb.GeneralBlock.I, -1);
       }},
      {{"-cori", "-beam", "-i1ave"},
       3,
       Success,
       3,
       [](const CmdBlk &cb, const ImgBlk *ib) {
         // Under "-", Beam takes -1 where CommonOrientation and Ave take 0.
         EXPECT_EQ(cb.CommonOrientation.V, 0);
         EXPECT_EQ(cb.CommonOrientation.I, -1);
         EXPECT_EQ(cb.Beam.V, -1);
         EXPECT_EQ(cb.Beam.I, -1);
         EXPECT_EQ(ib[1].Ave.V, 0);
         EXPECT_EQ(ib[1].Ave.I, -1);
       }},
      {{"+test", "+test"},
       3,
       Success,
       2,
       [](const CmdBlk &cb, const ImgBlk *) { EXPECT_EQ(cb.TestBit, 2); }},
      {{"+test", "-test"},
       3,
       Success,
       2,
       [](const CmdBlk &cb, const ImgBlk *) { EXPECT_EQ(cb.TestBit, 0); }},
      // reference systems: rsys sets usys unless usys was given
      {{"-rsys", "Normal"},
       3,
       Success,
       2,
       [](const CmdBlk &cb, const ImgBlk *) {
         // Reference system names are matched without regard to case; RSys also fills USys, but
         // USys keeps mark 0 since it was not given.
         EXPECT_EQ(cb.RSys.V, IO_Normal);
         EXPECT_EQ(cb.RSys.I, -1);
         EXPECT_EQ(cb.USys.V, IO_Normal);
         EXPECT_EQ(cb.USys.I, 0);
       }},
      {{"-usys", "real", "-rsys", "normal"},
       3,
       Success,
       4,
       [](const CmdBlk &cb, const ImgBlk *) {
         // Because usys was given first, the later rsys does not override it.
         EXPECT_EQ(cb.USys.V, IO_Real);
         EXPECT_EQ(cb.RSys.V, IO_Normal);
       }},
      {{"-rsys", "=", "x"},
       3,
       Success,
       2,
       [](const CmdBlk &cb, const ImgBlk *) {
         // "=" keeps the default reference system with mark 0, and "x" is left as a positional
         // argument.
         EXPECT_EQ(cb.RSys.V, IO_Image);
         EXPECT_EQ(cb.RSys.I, 0);
       }},
      {{"-rsys", "polar"}, 3, ScanError, 2, nullptr},
      // vector settings: "=" keeps one element, the next is still read
      {{"-i1bin", "2", "="},
       3,
       Success,
       3,
       [](const CmdBlk &, const ImgBlk *ib) {
         // The first element takes "2" marked -1; "=" keeps element 2 at its default "1" with mark
         // 0 but still counts as read, so the cursor is 3.
         EXPECT_STREQ(ib[1].Bin[1].V, "2");
         EXPECT_EQ(ib[1].Bin[1].I, -1);
         EXPECT_STREQ(ib[1].Bin[2].V, "1");
         EXPECT_EQ(ib[1].Bin[2].I, 0);
       }},
      {{"+orot", "=", "2", "3"},
       3,
       Success,
       4,
       [](const CmdBlk &, const ImgBlk *ib) {
         // Elements are numbered from 1; element 1 keeps mark 0 through "=", while elements 2 and
         // 3 take the "+" mark.
         EXPECT_EQ(ib[0].DetRot[1].I, 0);
         EXPECT_STREQ(ib[0].DetRot[2].V, "2");
         EXPECT_STREQ(ib[0].DetRot[3].V, "3");
         EXPECT_EQ(ib[0].DetRot[3].I, 1);
       }},
      {{"-shft", "1.5", "-2"},
       3,
       Success,
       3,
       [](const CmdBlk &cb, const ImgBlk *) {
         // A parameter beginning with a minus is still taken as a parameter; element 0 is not one
         // of the two parameters and holds "2.0".
         EXPECT_STREQ(cb.Shift[1].V, "1.5");
         EXPECT_STREQ(cb.Shift[2].V, "-2");
         EXPECT_STREQ(cb.Shift[0].V, "2.0");
       }},
      // a failing element ends the option; later parameters stay unread
      {{"-i1axis", "bogus", "angle"},
       3,
       ScanError,
       2,
       [](const CmdBlk &, const ImgBlk *ib) {
         // The failing first element leaves both elements at Distance, and "angle" is neither
         // scanned nor consumed.
         EXPECT_EQ(ib[1].AxisType[1].V, IO_AxisTypeDistance);
         EXPECT_EQ(ib[1].AxisType[2].V, IO_AxisTypeDistance);
       }},
      {{"-i1axis", "ANGLE", "numerator", "-opro", "waxs", "-omod", "O+FP"},
       3,
       Success,
       7,
       [](const CmdBlk &, const ImgBlk *ib) {
         // Axis, projection and mode names are matched without regard to case; "O+FP" gives IO_Old
         // | IO_FileProtect.
         EXPECT_EQ(ib[1].AxisType[1].V, IO_AxisTypeAngle);
         EXPECT_EQ(ib[1].AxisType[2].V, IO_AxisTypeNumerator);
         EXPECT_EQ(ib[0].Projection.V, IO_ProWaxs);
         EXPECT_EQ(ib[0].OpenMode.V, IO_Old | IO_FileProtect);
         EXPECT_EQ(ib[0].OpenMode.I, -1);
       }},
      // texts: expressions must not be empty, plain texts may
      {{"-i1tit", "", "-i1dum", "-1"},
       3,
       Success,
       4,
       [](const CmdBlk &, const ImgBlk *ib) {
         // An empty title is kept as given with mark -1, and "-1" after -i1dum is its parameter
         // rather than an option.
         EXPECT_STREQ(ib[1].Title.V, "");
         EXPECT_EQ(ib[1].Title.I, -1);
         EXPECT_STREQ(ib[1].Dummy.V, "-1");
       }},
      {{"-i1min", ""}, 3, ScanError, 2, nullptr},
      {{"-i1ori", ""}, 3, ScanError, 2, nullptr},
      {{"-ofst"}, 3, ScanEmpty, 2, nullptr},
      {{"-i1off", "1"}, 3, ScanEmpty, 3, nullptr},
      {{"-rsys"}, 3, ScanEmpty, 2, nullptr},
      // data type and compression by name
      {{"-type", "Float", "-cmpr", "Gzip"},
       3,
       Success,
       4,
       [](const CmdBlk &cb, const ImgBlk *) {
         // The expected value comes from the data file converter itself; the nonzero check keeps
         // the comparison from passing on two unset values.
         EXPECT_EQ(cb.OutputDataType.V, kyt_string2datatype("Float"));
         EXPECT_NE(cb.OutputDataType.V, 0);
         EXPECT_EQ(cb.OutputDataType.I, -1);
         EXPECT_EQ(cb.OutputCompression.V, kyt_string2compression("Gzip"));
       }},
      {{"-type", "bogus"}, 3, ScanError, 2, nullptr},
      {{"-type"}, 3, ScanError, 2, nullptr},
      {{"-type", "=", "-cmpr", "="},
       3,
       Success,
       4,
       [](const CmdBlk &cb, const ImgBlk *) {
         // "=" leaves the data type unmarked and the compression at 1.
         EXPECT_EQ(cb.OutputDataType.I, 0);
         EXPECT_EQ(cb.OutputCompression.V, 1);
       }},
      {{"-cmpr", "bogus"}, 3, ScanError, 2, nullptr},
      {{"-add", "4", "-dvo", "-100", "+mlw", "80", "-mhs", "2048", "-bibo", "1"},
       3,
       Success,
       10,
       [](const CmdBlk &cb, const ImgBlk *) {
         // Negative and large integer parameters pass unchanged, and "+mlw" marks MaxLineWidth
         // with 1.
         EXPECT_EQ(cb.Add.V, 4);
         EXPECT_EQ(cb.OutputDataValueOffset.V, -100);
         EXPECT_EQ(cb.MaxLineWidth.V, 80);
         EXPECT_EQ(cb.MaxLineWidth.I, 1);
         EXPECT_EQ(cb.MinHeaderSize.V, 2048);
         EXPECT_EQ(cb.BslInputByteOrder.V, 1);
       }},
      // unknown, malformed or absent options and blocks
      {{"-x"}, 3, NoOption, 1, nullptr},
      {{"-i1dum", "1"}, 1, NoOption, 1, nullptr},
      {{"-i5nam", "a"}, 3, NoOption, 1, nullptr},
      {{"-i0nam", "a"}, 3, NoOption, 1, nullptr},
      {{"-i"}, 3, NoOption, 1, nullptr},
      {{"-i1"}, 3, NoOption, 1, nullptr},
      {{"-o"}, 3, NoOption, 1, nullptr},
      {{"-odum", "1"}, 0, NoOption, 1, nullptr},
      {{"-"}, 3, NoOption, 1, nullptr},
      {{"+"}, 3, NoOption, 1, nullptr},
      {{"-Gblk"}, 3, NoOption, 1, nullptr},
      {{"-gbl"}, 3, NoOption, 1, nullptr},
      {{"-Odum", "1"}, 3, NoOption, 1, nullptr},
      // help stops parsing; what follows is not read
      {{"-h", "-gblk"},
       3,
       StoppedAfterHelp,
       1,
       [](const CmdBlk &cb, const ImgBlk *) {
         // "-h" sets V 0 and I -1 and returns at once: the cursor stays on "-h" and "-gblk" leaves
         // GeneralBlock unmarked.
         EXPECT_EQ(cb.Help.V, 0);
         EXPECT_EQ(cb.Help.I, -1);
         EXPECT_EQ(cb.GeneralBlock.I, 0);
       }},
      {{"-ofst", "2", "+h", "-x"},
       3,
       StoppedAfterHelp,
       3,
       [](const CmdBlk &cb, const ImgBlk *) {
         // Options before the help are still read; "-x" after "+h" is never looked at, so no
         // NoOption arises.
         EXPECT_EQ(cb.Help.V, 1);
         EXPECT_EQ(cb.Help.I, 1);
       }},
      // file numbers after the name: file range with "%", else image range
      {{"-i1nam", "b%%.kyt,,4"},
       3,
       Success,
       2,
       [](const CmdBlk &, const ImgBlk *ib) {
         // With "%" in the name the numbers after the commas set the file range; the empty field
         // leaves FFirst unset, and the image range (Last) is untouched. Name keeps the whole
         // text, commas included.
         EXPECT_STREQ(ib[1].Name.V, "b%%.kyt,,4");
         EXPECT_EQ(ib[1].Name.I, -1);
         EXPECT_EQ(ib[1].FFirst.I, 0);
         EXPECT_EQ(ib[1].FLast.V, 4);
         EXPECT_EQ(ib[1].FLast.I, -1);
         EXPECT_EQ(ib[1].FInc.I, 0);
         EXPECT_EQ(ib[1].Last.I, 0);
       }},
      {{"-i1nam", "img%%%.kyt,3,7"},
       3,
       Success,
       2,
       [](const CmdBlk &, const ImgBlk *ib) {
         // With "%%%" both file numbers are given, 3 and 7, and the image range First stays
         // unmarked.
         EXPECT_EQ(ib[1].FFirst.V, 3);
         EXPECT_EQ(ib[1].FLast.V, 7);
         EXPECT_EQ(ib[1].First.I, 0);
       }},
      {{"+onam", "a.kyt,2,9,3"},
       3,
       Success,
       2,
       [](const CmdBlk &, const ImgBlk *ib) {
         // Without "%" the three numbers set the image range First, Last and Inc, marked with the
         // option's "+" sign.
         EXPECT_EQ(ib[0].First.V, 2);
         EXPECT_EQ(ib[0].First.I, 1);
         EXPECT_EQ(ib[0].Last.V, 9);
         EXPECT_EQ(ib[0].Inc.V, 3);
         EXPECT_EQ(ib[0].Inc.I, 1);
         EXPECT_EQ(ib[0].FFirst.I, 0);
       }},
      {{"-i1nam", "a.kyt,2.5,-2.5,1+1"},
       3,
       Success,
       2,
       [](const CmdBlk &, const ImgBlk *ib) {
         // Numbers are evaluated and rounded: 2.5 gives 3, -2.5 gives -2 and 1+1 gives 2.
         EXPECT_EQ(ib[1].First.V, 3);
         EXPECT_EQ(ib[1].Last.V, -2);
         EXPECT_EQ(ib[1].Inc.V, 2);
       }},
      {{"-i1nam", "[k,2]a.kyt,5"},
       3,
       Success,
       2,
       [](const CmdBlk &, const ImgBlk *ib) {
         // The comma inside the leading "[k,2]" does not split the name; only ",5" after it sets
         // First, and Last stays unmarked.
         EXPECT_EQ(ib[1].First.V, 5);
         EXPECT_EQ(ib[1].Last.I, 0);
       }},
      {{"-i1nam", "a.kyt,2,zz"},
       3,
       NoFloatNumber,
       2,
       [](const CmdBlk &, const ImgBlk *ib) { EXPECT_EQ(ib[1].First.V, 2); }},
      {{"-i1nam", "a.kyt,1e300"}, 3, IntegerOverflow, 2, nullptr},
      {{"-i1nam", "="},
       3,
       Success,
       2,
       [](const CmdBlk &, const ImgBlk *ib) {
         // "=" gives the default file name with mark 0.
         EXPECT_STREQ(ib[1].Name.V, DefaultFilename);
         EXPECT_EQ(ib[1].Name.I, 0);
       }},
  };
  // Each case gets a fresh Program so no value or table state carries over between cases.
  for (const ParseCase &c : cases) {
    Program r(c.blocks);
    r.parse(c.args);
    SCOPED_TRACE(describe(c.args));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.cursor, c.cursor);
    if (c.check) c.check(*r.cb, r.ib.get());
  }
}

// One option value record of an image block as the test sees it: where it
// lies, and its value as text with its mark.
struct BoundValue {
  // bytes and size locate the record inside the image block array so the test can allow exactly
  // those bytes to change.
  const unsigned char *bytes;
  std::size_t size;
  std::string V;
  int I;
};

// IO_long values are turned into decimal text so they compare with the expected strings in
// samples; text records already hold V as a string.
BoundValue view(const IO_long &v) {
  return {reinterpret_cast<const unsigned char *>(&v), sizeof v, std::to_string(v.V), v.I};
}
template <typename Text> BoundValue view(const Text &v) {
  return {reinterpret_cast<const unsigned char *>(&v), sizeof v, v.V, v.I};
}

// The records an option must set: the member itself, or elements 1..N of a
// vector setting.
using Binding = std::vector<BoundValue> (*)(const ImgBlk &);
template <auto Member> std::vector<BoundValue> single(const ImgBlk &b) {
  return {view(b.*Member)};
}
// Reads elements 1 to N; element 0 is not set by the option.
template <auto Member, int N> std::vector<BoundValue> elements(const ImgBlk &b) {
  std::vector<BoundValue> values;
  for (int k = 1; k <= N; ++k)
    values.push_back(view((b.*Member)[k]));
  return values;
}

// For every image option, gives it with a sample parameter to block 0 and to block 2, and checks
// that the option's own records take the value and mark and that no other byte of any block
// changes.
TEST(ReadOptions, EveryImageOptionSetsItsOwnValuesOnly) {
  const std::map<std::string, Binding> bindings = {
      {"mod", single<&ImgBlk::OpenMode>},      {"nam", single<&ImgBlk::Name>},
      {"mem", single<&ImgBlk::Memory>},        {"fst", single<&ImgBlk::First>},
      {"lst", single<&ImgBlk::Last>},          {"inc", single<&ImgBlk::Inc>},
      {"min", single<&ImgBlk::MinClip>},       {"max", single<&ImgBlk::MaxClip>},
      {"con", single<&ImgBlk::Const>},         {"fac", single<&ImgBlk::Factor>},
      {"val", single<&ImgBlk::Val>},           {"err", single<&ImgBlk::ErrVal>},
      {"bin", elements<&ImgBlk::Bin, 2>},      {"ave", single<&ImgBlk::Ave>},
      {"gna", elements<&ImgBlk::Gnaw, 2>},     {"tit", single<&ImgBlk::Title>},
      {"time", single<&ImgBlk::Time>},         {"dim", elements<&ImgBlk::Dim, 2>},
      {"dum", single<&ImgBlk::Dummy>},         {"ddum", single<&ImgBlk::DDummy>},
      {"off", elements<&ImgBlk::Offset, 2>},   {"bis", elements<&ImgBlk::BinSiz, 2>},
      {"pix", elements<&ImgBlk::PixSiz, 2>},   {"wvl", single<&ImgBlk::WaveLength>},
      {"ori", single<&ImgBlk::Orientation>},   {"kori", single<&ImgBlk::IndexOrder>},
      {"pro", single<&ImgBlk::Projection>},    {"axis", elements<&ImgBlk::AxisType, 2>},
      {"cen", elements<&ImgBlk::Center, 2>},   {"dis", single<&ImgBlk::SampleDistance>},
      {"rot", elements<&ImgBlk::DetRot, 3>},   {"bcen", elements<&ImgBlk::BeamCenter, 2>},
      {"bdis", single<&ImgBlk::BeamDistance>}, {"tilt", elements<&ImgBlk::DetTilt, 3>},
  };
  // a parameter of each type that no default equals, and the value it gives
  const std::map<int, std::pair<std::string, std::string>> samples = {
      {IO_tpline, {"a b.kyt", "a b.kyt"}}, {IO_tplong, {"2*3+1", "7"}},
      {IO_tplvexp, {"n+1", "n+1"}},        {IO_tpflexp, {"2.5*x", "2.5*x"}},
      {IO_tpmode, {"O+FP", "6"}},          {IO_tppro, {"waxs", "2"}},
      {IO_tpaxis, {"numerator", "3"}},
  };
  const struct {
    const char *prefix;
    int block;
    int sign;
  } addresses[] = {{"+o", 0, 1}, {"-i2", 2, -1}};
  constexpr int blocks = 3;

  // The io table is copied out of a temporary Program, which is gone by the end of this statement.
  const std::vector<OptDsc> table = Program(blocks).cb->io;
  ASSERT_EQ(table.size(), static_cast<std::size_t>(IO_ImgOptLen));
  // Entry 0 of io is the header, so the image options are indices 1 to NImgEnd - 1, one binding
  // each.
  EXPECT_EQ(bindings.size(), static_cast<std::size_t>(NImgEnd - 1));
  for (int index = 1; index < NImgEnd; ++index) {
    const OptDsc &option = table[static_cast<std::size_t>(index)];
    const auto binding = bindings.find(option.code);
    ASSERT_NE(binding, bindings.end()) << option.code;
    const bool flag = option.ptyp == IO_tpflag;
    // Flags need no sample; their npar is 0, so the sample is never read below for them.
    const auto sample = samples.find(option.ptyp);
    ASSERT_TRUE(flag || sample != samples.end()) << option.code;

    for (const auto &a : addresses) {
      Program r(blocks);
      const auto *whole = reinterpret_cast<const unsigned char *>(r.ib.get());
      // Snapshot of all blocks after InitOptions, to compare byte by byte once the option is
      // parsed.
      const std::vector<unsigned char> before(whole, whole + blocks * sizeof(ImgBlk));
      std::vector<std::string> args = {a.prefix + std::string(option.code)};
      for (int k = 0; k < option.npar; ++k)
        args.push_back(sample->second.first);
      // A trailing positional argument checks that parsing stops right after the option's npar
      // parameters, at cursor 1 + npar.
      args.push_back("in.kyt");
      r.parse(args);
      SCOPED_TRACE(describe(args));
      EXPECT_EQ(r.status, Success);
      EXPECT_EQ(r.cursor, 1 + option.npar);

      const std::vector<BoundValue> values = binding->second(r.ib[a.block]);
      // A vector option sets as many elements as it takes parameters; a flag sets one record.
      EXPECT_EQ(values.size(), static_cast<std::size_t>(flag ? 1 : option.npar));
      std::vector<bool> may_change(before.size(), false);
      for (const BoundValue &v : values) {
        EXPECT_EQ(v.V, flag ? (a.sign > 0 ? "1" : "0") : sample->second.second);
        EXPECT_EQ(v.I, a.sign);
        // Offset of the record from the start of block 0; its bytes are the only ones allowed to
        // differ.
        const auto at = static_cast<std::size_t>(v.bytes - whole);
        std::fill_n(may_change.begin() + static_cast<std::ptrdiff_t>(at), v.size, true);
      }
      std::size_t changed_elsewhere = 0;
      for (std::size_t k = 0; k < before.size(); ++k)
        if (!may_change[k] && whole[k] != before[k]) ++changed_elsewhere;
      // Any other changed byte, in the addressed block or any other, fails the check.
      EXPECT_EQ(changed_elsewhere, 0u);
    }
  }
}

TEST(DoImgOption, IndicesOutsideTheTableAreNoOptions) {
  // -1, the header index 0, the end index and a value far beyond it must all be refused.
  for (const int opt_no : {-1, 0, static_cast<int>(NImgEnd), 99}) {
    Program r(1);
    std::string word = "7";
    // Both argument slots hold "7", so an index that wrongly reached an option would find a
    // parameter to consume.
    char *argv[] = {word.data(), word.data(), nullptr};
    const auto *block = reinterpret_cast<const unsigned char *>(&r.ib[0]);
    const std::vector<unsigned char> before(block, block + sizeof(ImgBlk));
    int cursor = 0, status = -99;
    DoImgOption(argv, &cursor, opt_no, 1, &r.ib[0], &status);
    EXPECT_EQ(status, NoOption) << opt_no;
    EXPECT_EQ(cursor, 0) << opt_no;
    // Refusal leaves the cursor and the block untouched byte for byte.
    EXPECT_TRUE(std::equal(before.begin(), before.end(), block)) << opt_no;
  }
}

TEST(ReadOptions, ExpressionErrorsKeepTheValue) {
  // Bad expressions, the empty one included, fail without touching First or its mark.
  for (const char *bad : {"abc", "", "1/0", "(1", "3x"}) {
    Program r;
    r.parse({"-ofst", bad});
    SCOPED_TRACE(bad);
    EXPECT_NE(r.status, Success);
    EXPECT_EQ(r.ib[0].First.V, 1);
    EXPECT_EQ(r.ib[0].First.I, 0);
  }
}

TEST(ReadOptions, ProgramDefinedOptions) {
  Program r;
  // Program options are placed in the first slot of each kind before parsing; each kind stores
  // into element 0 of its array.
  define(*r.cb, NFirstArg, "slop");
  define(*r.cb, NFirstFlexp, "pow");
  define(*r.cb, NFirstNum, "col1");
  define(*r.cb, NFirstLvexp, "lv");
  define(*r.cb, NFirstLin, "lab");
  define(*r.cb, NFirstFlg, "ign"); // begins with "i" but names no block
  r.parse({"-slop", "2*3", "+pow", "", "-col1", "7", "-lv", "n+1", "-lab", "x y", "+ign", "in"});
  EXPECT_EQ(r.status, Success);
  // Twelve arguments follow the program name; the cursor stops at 11, before the positional "in".
  EXPECT_EQ(r.cursor, 11);
  const CmdBlk &cb = *r.cb;
  // The float argument evaluates its expression, 2*3 giving 6.
  EXPECT_EQ(cb.Arg[0].V, 6.0f);
  EXPECT_EQ(cb.Arg[0].I, -1);
  // An empty parameter to the program expression option is stored as empty with the "+" mark.
  EXPECT_STREQ(cb.Flexp[0].V, "");
  EXPECT_EQ(cb.Flexp[0].I, 1);
  EXPECT_EQ(cb.Num[0].V, 7);
  EXPECT_STREQ(cb.Lvexp[0].V, "n+1");
  EXPECT_STREQ(cb.Lin[0].V, "x y");
  EXPECT_EQ(cb.Flg[0].V, 1);
  EXPECT_EQ(cb.Flg[0].I, 1);
}

TEST(ReadOptions, PminIsHandedToTheInterpolation) {
  // Ipolmin called with -1.0f is used to read the current minimum; it is restored at the end so
  // other tests see the old value.
  const float saved = Ipolmin(-1.0f);
  Program r;
  r.parse({"-pmin", "0.25"});
  EXPECT_EQ(r.status, Success);
  EXPECT_EQ(r.cb->IPMin.V, 0.25f);
  EXPECT_EQ(r.cb->IPMin.I, -1);
  // Parsing -pmin passes the value on, so the interpolation minimum now reads 0.25.
  EXPECT_EQ(Ipolmin(-1.0f), 0.25f);
  Ipolmin(saved);
}

// A scan error on a name prints the list of valid names on stdout; the mode list begins without
// the blank line the others have.
TEST(ReadOptions, NameErrorsListTheValidNames) {
  const struct {
    std::vector<std::string> args;
    const char *listing;
  } cases[] = {
      {{"-usys", "polar"},
       "\nUse -rsys and -usys with one of the following reference systems : \n"
       "    array,    image,   center,   region,     real,   normal,  tangens,     vesk\n"},
      {{"-i1pro", "x"},
       "\nUse -pro with one of the following projection types : \n"
       "     Vesk,     Waxs\n"},
      {{"-i1axis", "angle", "x"},
       "\nUse -axis with one of the following axis types : \n"
       " Distance,    Angle, Numerator\n"},
      {{"-omod", "z"},
       "Use -omod with one of the following modes : \n"
       "     n+fp,     n+ip,        n\n"
       "     o+fp,     o+ip,        o\n"
       "     a+fp,     a+ip,        a\n"},
  };
  for (const auto &c : cases) {
    Program r;
    r.parse(c.args);
    EXPECT_EQ(r.status, ScanError) << describe(c.args);
    EXPECT_EQ(r.out, c.listing) << describe(c.args);
  }
}

TEST(ReadOptions, HelpIsShownByTheHelpModule) {
  Program quiet;
  quiet.parse({"-gblk", "in.kyt"});
  // Without help nothing is printed.
  EXPECT_EQ(quiet.out, "");
  Program shortform;
  shortform.parse({"-h"});
  Program longform;
  longform.parse({"+h"});
  // the help itself belongs to the help module; it is printed at least
  // as long for "+h" as for "-h"
  EXPECT_GE(longform.out.size(), shortform.out.size());
  // The long help stops the parse just as the short one does.
  EXPECT_EQ(longform.status, StoppedAfterHelp);
}

TEST(ReadOptions, DebugLevelTracesTheParse) {
  Program r;
  // TestBit 1 makes ReadOptions trace its work on stdout.
  r.cb->TestBit = 1;
  r.parse({"-ofst", "3", "x"});
  EXPECT_EQ(r.status, Success);
  EXPECT_EQ(r.out.rfind(" ReadOptions \n", 0), 0u) << r.out;
  // opt_no 4 is the table index of "fst", after mod, nam and mem, and "-" gives the on/off value
  // -1.
  EXPECT_NE(r.out.find("blk_no = 0, opt_no = 4, opt_onoff = -1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("List : -ofst 3 x\n"), std::string::npos) << r.out;
}

TEST(ReadOptions, CompletesTheCommandBlock) {
  Program r;
  r.parse({"-gblk", "in.kyt"});
  // ReadOptions stores the program path, the argument count including the program name, and
  // pointers to the test's argv and cursor in the command block.
  EXPECT_STREQ(r.cb->MainName, prog_path);
  EXPECT_EQ(r.cb->argc, 3);
  EXPECT_EQ(r.cb->argv, r.argv.data());
  EXPECT_EQ(r.cb->parg_no, &r.cursor);
}

// The command line of the history block "i0", as it would be written.
std::string history_line() {
  int err = 0, st = 0;
  kyt_new_header("parse_test");
  kyt_history_write_header("parse_test", VeskHistoryKey, &err, &st);
  const char *value = nullptr;
  std::string line = "<none>";
  if (kyt_search_header_element("parse_test", "History-1", &value, &err, &st) && value)
    line = value;
  kyt_free_header("parse_test");
  return line;
}

TEST(ReadOptions, RecordsProgramAndOptionsInTheHistory) {
  Program r;
  r.parse({"-i1nam", "a b.kyt", "+gblk", "-ofst", "3", "in.kyt", "out.kyt"});
  ASSERT_EQ(r.status, Success);
  // The history keeps the short program name and each option with its parameters, quoting one that
  // holds a space, but not the positional arguments.
  EXPECT_EQ(history_line(), "prog -i1nam \"a b.kyt\" +gblk -ofst 3");

  Program plain;
  plain.parse({"in.kyt"});
  // A later parse replaces the recorded line; with no options only the name remains.
  EXPECT_EQ(history_line(), "prog");
  // The history is freed so no line carries over into later tests.
  kyt_history_free(VeskHistoryKey);
}

TEST(ReadOptions, FailureMessageNamesTheOffendingArguments) {
  const struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"-x"}, "    /opt/vesk/bin/prog -x ... "},
      {{"-ofst"}, "    -ofst ... "},
      {{"-i1fst", "2", "-rsys", "polar", "in.kyt"}, "    -rsys polar ... "},
      {{"-i1bin", "2"}, "    2 ... "},
      {{"-h"}, "    /opt/vesk/bin/prog -h ... "},
  };
  // Each failure names where it happened: the program path and option for an unknown option or for
  // help, the option alone when its parameter is missing, the option and bad parameter on a scan
  // error, and the last parameter read when a vector runs short.
  for (const auto &c : cases) {
    Program r;
    r.parse(c.args);
    SCOPED_TRACE(describe(c.args));
    EXPECT_NE(r.status, Success);
    // The error block is filled even for a help stop, which is not Success.
    EXPECT_EQ(VeskErrorBlock.ModuleName, std::optional<std::string>("VeskOption"));
    EXPECT_EQ(VeskErrorBlock.RoutineName, std::optional<std::string>("ReadOptions"));
    EXPECT_EQ(VeskErrorBlock.Message, std::optional<std::string>(c.message));
  }
}

TEST(ReadOptions, ReleasesTheOptionTables) {
  Program ok;
  ok.parse({"-gblk"});
  // After success the image table is freed and the command table kept at full length; after a
  // failure both are emptied.
  EXPECT_TRUE(ok.cb->io.empty());
  EXPECT_EQ(ok.cb->co.size(), static_cast<std::size_t>(IO_CmdOptLen));

  Program failed;
  failed.parse({"-x"});
  EXPECT_TRUE(failed.cb->io.empty());
  EXPECT_TRUE(failed.cb->co.empty());

  // without tables every option is unknown, and nothing breaks
  failed.parse({"-gblk"});
  // Parsing again with emptied tables finds no option but does not fail otherwise.
  EXPECT_EQ(failed.status, NoOption);
  // On ok, io was freed by the first parse, so the image option -ofst is unknown.
  ok.parse({"-ofst", "2"});
  EXPECT_EQ(ok.status, NoOption);
}

TEST(ReadOptions, BadInputNeverOverflows) {
  // A word far longer than any option text.
  const std::string long_word(5000, 'a');
  const std::string long_option = "-" + long_word;
  const struct {
    std::vector<std::string> args;
    int status;
    int cursor;
  } cases[] = {
      {{long_option}, NoOption, 1},
      {{"-gblk" + long_word}, NoOption, 1},
      {{long_word, "-gblk"}, Success, 0},
      {{"-rsys", long_word}, ScanError, 2},
      {{"-omod", long_word}, ScanError, 2},
      {{"-type", long_word}, ScanError, 2},
      {{"-\xff\xfe"}, NoOption, 1},
      {{"+\xc3\xa9", "x"}, NoOption, 1},
      {{"-i\xb9nam", "x"}, NoOption, 1},
      {{"-rsys", "n\xc3\xb6rmal"}, ScanError, 2},
      {{"-i1nam", "\xe9t\xe9.kyt"}, Success, 2},
      {{""}, Success, 0},
      {{"", "-gblk"}, Success, 0},
      {{"-i1fst", ""}, NoIntegerNumber, 2},
  };
  // Cases cover overlong options and parameters, bytes above 127 and empty arguments; each must
  // end with its status and cursor, and the error message must stay within a fixed length.
  for (const auto &c : cases) {
    Program r;
    r.parse(c.args);
    SCOPED_TRACE(describe(c.args));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.cursor, c.cursor);
    EXPECT_LE(VeskErrorBlock.Message.value_or("").size(), 2u * 1023 + 10);
  }

  // long texts are cut to the option text
  Program r;
  // Text options are cut to IO_len - 1 characters; the status is not Success, and the cursor ends
  // on the last parameter, index 8.
  r.parse({"-i1nam", long_word, "-i1tit", long_word, "-i2min", long_word, "-ofst", long_word});
  EXPECT_EQ(std::strlen(r.ib[1].Name.V), static_cast<std::size_t>(IO_len - 1));
  EXPECT_EQ(std::strlen(r.ib[1].Title.V), static_cast<std::size_t>(IO_len - 1));
  EXPECT_EQ(std::strlen(r.ib[2].MinClip.V), static_cast<std::size_t>(IO_len - 1));
  EXPECT_NE(r.status, Success);
  EXPECT_EQ(r.cursor, 8);
}

TEST(Scanners, WildcardEmptyAndConversion) {
  long l = 11;
  float f = 1.5f;
  // Eight bytes, so ScanLine below keeps at most seven characters.
  char line[8] = "keep";
  int st = -99;
  const struct {
    const char *name;
    std::function<int(const char *)> scan;
  } scanners[] = {
      {"ScanLong", [&](const char *s) { return ScanLong(s, &l, &st); }},
      {"ScanFloat", [&](const char *s) { return ScanFloat(s, &f, &st); }},
      {"ScanLvExp", [&](const char *s) { return ScanLvExp(s, line, sizeof line, &st); }},
      {"ScanFlExp", [&](const char *s) { return ScanFlExp(s, line, sizeof line, &st); }},
      {"ScanLine", [&](const char *s) { return ScanLine(s, line, sizeof line, &st); }},
      {"ScanSys", [&](const char *s) { return ScanSys(s, &l, &st); }},
      {"ScanPro", [&](const char *s) { return ScanPro(s, &l, &st); }},
      {"ScanAxis", [&](const char *s) { return ScanAxis(s, &l, &st); }},
      {"ScanMode", [&](const char *s) { return ScanMode(s, &l, &st); }},
  };
  for (const auto &s : scanners) {
    // "=" succeeds, returns 0 and writes nothing; a null text returns 0 with ScanEmpty.
    EXPECT_EQ(s.scan("="), 0) << s.name;
    EXPECT_EQ(st, Success) << s.name;
    EXPECT_EQ(s.scan(nullptr), 0) << s.name;
    EXPECT_EQ(st, ScanEmpty) << s.name;
  }
  // None of these calls changed the targets.
  EXPECT_EQ(l, 11);
  EXPECT_EQ(f, 1.5f);
  EXPECT_STREQ(line, "keep");

  // An overlong text is cut to the buffer size minus one, giving "0123456".
  EXPECT_EQ(ScanLine("0123456789", line, sizeof line, &st), 1);
  EXPECT_STREQ(line, "0123456");
  // Float parameters are expressions: 1.5*2 gives 3.
  EXPECT_EQ(ScanFloat("1.5*2", &f, &st), 1);
  EXPECT_EQ(f, 3.0f);
  // Text from "#" on is not part of the number.
  EXPECT_EQ(ScanLong("7 # seven", &l, &st), 1);
  EXPECT_EQ(l, 7);

  const struct {
    const char *text;
    long mode;
  } modes[] = {{"n+fp", 5}, {"N+IP", 9}, {"n", 1},    {"o+fp", 6}, {"o+ip", 10},
               {"O", 2},    {"a+ip", 8}, {"a+fp", 4}, {"a", 0}};
  // Mode names are matched without regard to case.
  for (const auto &m : modes) {
    l = -1;
    EXPECT_EQ(ScanMode(m.text, &l, &st), 1) << m.text;
    EXPECT_EQ(l, m.mode) << m.text;
  }
  const char *systems[] = {"array", "IMAGE",  "Center",  "region",
                           "real",  "normal", "tangens", "vesk"};
  // Reference systems are numbered 1 to 8 in listing order, with names matched without regard to
  // case.
  for (long n = 1; n <= 8; ++n) {
    EXPECT_EQ(ScanSys(systems[n - 1], &l, &st), 1);
    EXPECT_EQ(l, n);
  }
}

TEST(NameConversions, NumbersAndNames) {
  const char *refs[] = {"<unknown>", "Array",  "Image",   "Center", "Region",
                        "Real",      "Normal", "Tangens", "Vesk",   "<unknown>"};
  // reftostr names systems 1 to 8 and gives "<unknown>" for 0, 9 and negatives.
  for (long n = 0; n <= 9; ++n)
    EXPECT_STREQ(reftostr(n), refs[n]) << n;
  EXPECT_STREQ(reftostr(-1), "<unknown>");

  const struct {
    long number;
    const char *pro;
    const char *axis;
  } names[] = {{0, "<unknown>", "<unknown>"},
               {1, "Vesk", "Distance"},
               {2, "Waxs", "Angle"},
               {3, "<unknown>", "Numerator"},
               {4, "<unknown>", "<unknown>"}};
  // Projection names exist only for 1 and 2, axis names only for 1 to 3.
  for (const auto &c : names) {
    EXPECT_STREQ(protostr(c.number), c.pro) << c.number;
    EXPECT_STREQ(axistostr(c.number), c.axis) << c.number;
  }

  const struct {
    const char *text;
    long pro;
    long axis;
  } texts[] = {{"Vesk", 1, 0},      {"WAXS", 2, 0},    {"distance", 0, 1}, {"Angle", 0, 2},
               {"NUMERATOR", 0, 3}, {"", 0, 0},        {"Ves", 0, 0},      {"Anglex", 0, 0},
               {nullptr, 0, 0},     {"\xff\xfe", 0, 0}};
  // Names must match whole, without regard to case; empty, partial, longer, null and non-ASCII
  // texts give 0.
  for (const auto &c : texts) {
    EXPECT_EQ(strtopro(c.text), c.pro) << (c.text ? c.text : "(none)");
    EXPECT_EQ(strtoaxis(c.text), c.axis) << (c.text ? c.text : "(none)");
  }
}

TEST(OptionNames, ReservedAndDuplicated) {
  Program r;
  // Only "slop" is defined here; "col1" is not, so it is free.
  define(*r.cb, NFirstFlexp, "slop");
  const struct {
    const char *name;
    bool input, output, taken;
  } cases[] = {
      {"i1", true, false, true},     {"i2x", true, false, true},    {"i", false, false, false},
      {"ix", false, false, false},   {"o", false, true, true},      {"out", false, true, true},
      {"shftx", false, false, true}, {"shft", false, false, true},  {"shf", false, false, false},
      {"h", false, false, true},     {"hx", false, false, false},   {"slop", false, false, true},
      {"slope", false, false, true}, {"col1", false, false, false}, {"TEST", false, false, false},
  };
  // Input names are "i" followed by a digit and output names begin with "o"; both are reserved.
  // Matching is case-sensitive, so "TEST" is free.
  for (const auto &c : cases) {
    EXPECT_EQ(IsInputOption(c.name), c.input) << c.name;
    EXPECT_EQ(IsOutputOption(c.name), c.output) << c.name;
    EXPECT_EQ(CheckOptionDuplication(r.cb.get(), c.name), c.taken) << c.name;
  }
  // Null names are neither input options nor taken.
  EXPECT_FALSE(IsInputOption(nullptr));
  EXPECT_FALSE(CheckOptionDuplication(r.cb.get(), nullptr));
}

TEST(GetOption, ExactCodesBeforeTheEnd) {
  Program r;
  const struct {
    const char *code;
    int index;
  } cases[] = {{"test", NTest}, {"beam", NBeam}, {"h", NHelp}, {"tes", 0},
               {"testx", 0},    {"Test", 0},     {"Cmd", 0},   {"", 0}};
  for (const auto &c : cases) {
    int index = -1, st = -99;
    // Codes must match exactly and case-sensitively; on a miss index becomes 0 with NoOption, and
    // the header "Cmd" at index 0 is never found.
    GetOption(c.code, r.cb->co.data(), &index, &st);
    EXPECT_EQ(index, c.index) << c.code;
    EXPECT_EQ(st, c.index ? Success : NoOption) << c.code;
  }
  int index = -1, st = -99;
  // The same lookup works on the image table.
  GetOption("tilt", r.cb->io.data(), &index, &st);
  EXPECT_EQ(index, NDetTilt);
  // A null table finds nothing.
  GetOption("test", nullptr, &index, &st);
  EXPECT_EQ(st, NoOption);
}

} // namespace
