// The programs as a user meets them: the dialogue on standard input, help
// and option errors, and bad input files, each with its message and exit
// status, and without touching files that exist.
#include "program_support.h"

#include <string>
#include <vector>

namespace {

using program_test::Image;
using program_test::read_block;
using program_test::Result;
using program_test::run;
using program_test::write_sequence;

Image image(long number) {
  Image im;
  im.number = number;
  im.dim1 = 3;
  im.dim2 = 2;
  for (int k = 0; k < 6; ++k)
    im.data.push_back(static_cast<float>(10 * number + k));
  im.keys = {{"Dummy", "-1"}};
  return im;
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

class Programs : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    write_sequence(dir.path("in.kyt"), {image(1), image(2)});
  }
  test_support::TempDir dir;
};

// Every question answered on standard input: empty answers take the shown
// defaults (the last image defaults to the highest in the file), "..." and
// "$nul" skip, typed numbers are evaluated; the summary shows what was set.
TEST_F(Programs, DialogueOnStandardInput) {
  const std::string answers = "in.kyt\n"
                              "out.kyt\n"
                              "\n"     // first image [1]
                              "\n"     // last image [2]
                              "\n"     // increment [1]
                              "...\n"  // output dummy
                              "$nul\n" // output dimension 1
                              "\n"     // output dimension 2
                              "2*3\n"  // multiplication factor
                              "\n"     // addition constant [0.0]
                              "\n"     // slope [1.0]
                              "0\n";   // power
  const Result r = run(VESK_CIRCLE, {}, dir.path(""), answers);
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("Usage: vesk_circle [options] \n", 0), 0u) << r.out;
  for (const char *line :
       {"Input sequence 1 [input.kyt] : ", "Output sequence [output.kyt] : ",
        "Last image of input sequence 1 [2] : ", "Output dummy, e.g. -1 : ... skipped\n",
        "Multiplication factor [1.0] : ", "Power [1.0] : ", "\ni/p file           : in.kyt\n",
        "o/p file           : out.kyt\n", "first image        : 1\n", "last image         : 2\n",
        "increment          : 1\n", "factor             : 2*3\n", "constant           : 0.0\n",
        "slope              : 1.0\n", "power              : 0\n"})
    EXPECT_TRUE(contains(r.out, line)) << line << "\n--- in ---\n" << r.out;
  EXPECT_FALSE(contains(r.out, "output dummy       :")) << r.out;
  for (long n = 1; n <= 2; ++n) {
    const program_test::Block b = read_block(dir.path("out.kyt"), n);
    ASSERT_TRUE(b.found) << n;
    for (std::size_t k = 0; k < 6; ++k)
      EXPECT_FLOAT_EQ(b.data[k], 6.0f * image(n).data[k]) << n << " " << k;
  }
}

// Arguments on the command line: "=" keeps an option's value and marks it
// given, "..." leaves the default; too many arguments warn with the usage.
TEST_F(Programs, ArgumentWords) {
  const Result r = run(VESK_CIRCLE,
                       {"-slop", "4", "in.kyt", "out.kyt", "2", "...", "...", "...", "...", "...",
                        "...", "...", "=", "0", "surplus"},
                       dir.path(""));
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "slope              : 4\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "vesk_circle : Too many arguments\n")) << r.out;
  EXPECT_EQ(program_test::block_numbers(dir.path("out.kyt")), (std::vector<long>{2}));
  const program_test::Block b = read_block(dir.path("out.kyt"), 2);
  ASSERT_TRUE(b.found);
  EXPECT_FLOAT_EQ(b.data[5], 4.0f * image(2).data[5]);
}

// Aborting in the dialogue ends the program with status 1 and writes nothing.
TEST_F(Programs, AbortInTheDialogue) {
  for (const char *exe : {VESK_CIRCLE, VESK_SUBCOL}) {
    SCOPED_TRACE(exe);
    const Result r = run(exe, {}, dir.path(""), "in.kyt\n$EXIT\n");
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Abort")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path("output.kyt")));
  }
}

// Help and option errors: exit status and where the message goes.
TEST_F(Programs, HelpAndOptionErrors) {
  struct Row {
    const char *exe;
    std::vector<std::string> args;
    int exit_status;
    const char *out; // part of standard output
    const char *err; // part of standard error
  };
  const std::vector<Row> rows = {
      {VESK_CIRCLE,
       {"-h"},
       40,
       "Main    : vesk_circle V4.60 2012-01-31, Marvane",
       "StoppedAfterHelp"},
      {VESK_SUBCOL, {"+h"}, 40, "Average columns of i2 and subtract", "StoppedAfterHelp"},
      {VESK_CIRCLE, {"+h"}, 40, "Special options: -slop <slop>, -pow <pow>", "StoppedAfterHelp"},
      {VESK_CIRCLE, {"-xyz", "in.kyt"}, 6, "", "NoOption"},
      {VESK_CIRCLE, {"-i5nam", "in.kyt"}, 6, "", "NoOption"},
      {VESK_SUBCOL, {"-col1"}, 4, "", "ScanEmpty"},
      {VESK_CIRCLE, {"-rsys", "sideways", "in.kyt", "out.kyt"}, 3, "reference systems", "-rsys"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.args[0]);
    const Result r = run(row.exe, row.args, dir.path(""));
    EXPECT_EQ(r.exit_status, row.exit_status) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, row.out)) << r.out;
    EXPECT_TRUE(contains(r.err, row.err)) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path("out.kyt")));
  }
}

// With both streams on one pipe, the final status line follows all the
// help, and a missing centre names the option that gives it.
TEST_F(Programs, StatusLineComesLastAndMissingCentreNamesItsOption) {
  for (const char *exe : {VESK_CIRCLE, VESK_SUBCOL}) {
    SCOPED_TRACE(exe);
    const Result r = run("/bin/sh", {"-c", std::string(exe) + " +h 2>&1"}, dir.path(""));
    EXPECT_TRUE(r.out.ends_with("\nStatus = 40 -- StoppedAfterHelp\n")) << r.out;
  }
  write_sequence(dir.path("plain.kyt"), {{1, 3, 2, std::vector<float>(6, 1.0f), {}, {}}});
  const Result r = run(VESK_CIRCLE, {"-rsys", "center", "plain.kyt", "out.kyt"}, dir.path(""));
  EXPECT_NE(r.exit_status, 0);
  EXPECT_TRUE(contains(r.err, "image block 1 has no Center_1: give -i1cen")) << r.err;
}

// "--help" prints what "+h" prints and "--version" the banner and module
// versions, both with exit status 0, nothing on standard error and nothing
// else done, wherever they stand on the command line.
TEST_F(Programs, LongHelpAndVersion) {
  const struct {
    const char *exe, *banner;
  } programs[] = {{VESK_CIRCLE, "vesk_circle V"}, {VESK_SUBCOL, "vesk_subcol V"}};
  for (const auto &[exe, banner] : programs) {
    SCOPED_TRACE(exe);
    const Result full = run(exe, {"+h"}, dir.path(""));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--help"}, {"-rsys", "center", "--help", "in.kyt", "out.kyt"}}) {
      const Result r = run(exe, args, dir.path(""));
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_EQ(r.out, full.out);
      EXPECT_EQ(r.err, "");
    }
    const Result v = run(exe, {"--version"}, dir.path(""));
    EXPECT_EQ(v.exit_status, 0) << v.err;
    EXPECT_EQ(v.err, "");
    EXPECT_EQ(v.out.rfind(banner, 0), 0u) << v.out;
    for (const char *module : {"VeskImage V", "kytio : V", "numio : V"})
      EXPECT_TRUE(contains(v.out, module)) << v.out;
    EXPECT_FALSE(std::filesystem::exists(dir.path("out.kyt")));
  }
}

// Bad input files and outputs: a message on standard error, the status as
// exit status, no crash, and existing files unchanged byte for byte.
TEST_F(Programs, BadInput) {
  test_support::write_file(dir.path("text.kyt"), "a text file, not a kyt file\n");
  const std::string whole = test_support::read_file(dir.path("in.kyt"));
  // The last block loses half of its 24 bytes of data and the padding.
  test_support::write_file(dir.path("cut.kyt"), whole.substr(0, whole.size() - 512 + 12));
  write_sequence(dir.path("done.kyt"), {image(1)});
  const std::string done = test_support::read_file(dir.path("done.kyt"));

  struct Row {
    const char *what;
    std::vector<std::string> args;
    int exit_status;
    const char *err;
  };
  const std::vector<Row> rows = {
      {"missing input", {"nothing.kyt", "o1.kyt"}, 22, "FileNotFound"},
      {"not a kyt file", {"text.kyt", "o2.kyt"}, 100, "ExternalErrorReport"},
      // The cut image is no image of the file: the complete one is computed.
      {"truncated input",
       {"cut.kyt", "o3.kyt", "1", "2"},
       0,
       "cut.kyt ends in an incomplete block"},
      {"no output folder", {"in.kyt", "nowhere/o.kyt"}, 42, "FileNameError"},
      {"protected output image", {"in.kyt", "done.kyt"}, 23, "ImageProtected"},
      {"absurd output size",
       {"in.kyt", "o4.kyt", "1", "1", "1", "...", "2000000000", "2000000000"},
       21,
       "NotEnoughMemoryAvailable"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const Result r = run(VESK_CIRCLE, row.args, dir.path(""));
    EXPECT_EQ(r.exit_status, row.exit_status) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, row.err)) << r.err;
  }
  EXPECT_EQ(test_support::read_file(dir.path("done.kyt")), done);
  EXPECT_EQ(test_support::read_file(dir.path("in.kyt")), whole);

  // The incomplete block is reported once, however often the file is opened.
  const Result cut = run(VESK_CIRCLE, {"cut.kyt", "o5.kyt", "1", "2"}, dir.path(""));
  const std::string warning = "cut.kyt ends in an incomplete block";
  const std::size_t first = cut.err.find(warning);
  EXPECT_NE(first, std::string::npos) << cut.err;
  EXPECT_EQ(cut.err.find(warning, first + 1), std::string::npos) << cut.err;
}

} // namespace
