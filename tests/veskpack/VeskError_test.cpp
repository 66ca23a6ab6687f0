/*
 * Tests the error module's global context block, VeskErrorBlock, and how statuses are reported on
 * standard error. SetVeskError stores module, routine and message texts; SetVeskErrorExternal adds
 * an external error code and an optional reporter function. ReportVeskStatus prints that context
 * and then a status line, empties the context after a failure, and keeps it after Success.
 * ReportInputStatus prints a status line even for Success. With exit flag 1, any status other than
 * Success ends the process with that status.
 */
#include "VeskError.h"

#include "capture.h"
#include "datafile/kytio.h"

#include <cstdlib>
#include <gtest/gtest.h>

using test_support::capture_stderr;

namespace {

// Each test starts by calling VeskError_init, so the global VeskErrorBlock the tests inspect
// begins from the module's initial state.
class VeskErrorTest : public ::testing::Test {
protected:
  void SetUp() override { VeskError_init(); }
};

// Runs ReportVeskStatus with exit flag 0 and returns what it wrote to standard error. The lambda
// cannot return the status, so the status is stored through result when a pointer is given.
std::string report(int status, int *result = nullptr) {
  return capture_stderr([&] {
    const int r = ReportVeskStatus(status, 0);
    if (result) *result = r;
  });
}

// Success returns Success and prints nothing. The context set beforehand is checked afterwards.
TEST_F(VeskErrorTest, SuccessPrintsNothingAndKeepsContext) {
  SetVeskError("VeskOption", "ReadOptions", "arg");
  int result = -99;
  EXPECT_EQ(report(Success, &result), "");
  EXPECT_EQ(result, Success);
  // The context stays for a later failure.
  EXPECT_EQ(VeskErrorBlock.RoutineName.value_or(""), "ReadOptions");
}

// A failure prints a blank line, the MODULE and ROUTINE lines, the message line and then "Status =
// code -- name". After that, all three optional texts are empty.
TEST_F(VeskErrorTest, FailurePrintsContextThenStatusAndEmptiesIt) {
  SetVeskError("VeskImage", "ReadImage", "input.kyt");
  int result = 0;
  EXPECT_EQ(report(FileNotFound, &result), "\nMODULE   : VeskImage\nROUTINE  : ReadImage\n"
                                           "input.kyt\nStatus = 22 -- FileNotFound\n");
  EXPECT_EQ(result, FileNotFound);
  EXPECT_FALSE(VeskErrorBlock.ModuleName);
  EXPECT_FALSE(VeskErrorBlock.RoutineName);
  EXPECT_FALSE(VeskErrorBlock.Message);
  // A second report has nothing left to print but the status line.
  EXPECT_EQ(report(FileNotFound), "\nStatus = 22 -- FileNotFound\n");
}

// StoppedAfterHelp prints only the status line, although a context was set, and still empties
// module and message.
TEST_F(VeskErrorTest, HelpStopHidesContextButClearsIt) {
  SetVeskError("VeskOption", "ReadOptions", "    -h ... ");
  EXPECT_EQ(report(StoppedAfterHelp), "\nStatus = 40 -- StoppedAfterHelp\n");
  EXPECT_FALSE(VeskErrorBlock.ModuleName);
  EXPECT_FALSE(VeskErrorBlock.Message);
}

// Without a reporter, the external code is printed as the data file module's text,
// CouldNotOpenFile, between blank lines. The null message adds no line of its own.
TEST_F(VeskErrorTest, ExternalErrorUsesDataFileTextWithoutReporter) {
  SetVeskError("VeskImage", "OpenImageFile", nullptr);
  SetVeskErrorExternal(CouldNotOpenFile, nullptr);
  EXPECT_EQ(report(ExternalErrorReport), "\nMODULE   : VeskImage\nROUTINE  : OpenImageFile\n"
                                         "\nCouldNotOpenFile\n\n"
                                         "Status = 100 -- ExternalErrorReport\n");
}

// A stored reporter's return value, here "reported 7" for code 7, takes the place of the built-in
// text.
TEST_F(VeskErrorTest, ExternalErrorUsesStoredReporter) {
  SetVeskErrorExternal(7, [](int e) { return "reported " + std::to_string(e); });
  EXPECT_EQ(report(ExternalErrorReport), "\nreported 7\nStatus = 100 -- ExternalErrorReport\n");
}

// A later SetVeskError replaces all three texts, with a null message leaving Message empty, and
// zeroes the external code and reporter. SetVeskErrorMessage then changes Message alone.
TEST_F(VeskErrorTest, SetVeskErrorResetsExternalPartAndReplacesTexts) {
  SetVeskError("A", "a", "first");
  SetVeskErrorExternal(9, kyt_report_data_error);
  SetVeskError("B", "b", nullptr);
  EXPECT_EQ(VeskErrorBlock.ModuleName.value_or(""), "B");
  EXPECT_EQ(VeskErrorBlock.RoutineName.value_or(""), "b");
  EXPECT_FALSE(VeskErrorBlock.Message);
  EXPECT_EQ(VeskErrorBlock.ExternalError, 0);
  EXPECT_EQ(VeskErrorBlock.ReportError, nullptr);
  SetVeskErrorMessage("later");
  EXPECT_EQ(VeskErrorBlock.Message.value_or(""), "later");
}

// Named codes print their name, some followed by a colon and a description. The listed codes
// without a name, 53, 77, 99, 101 and -2, print "...".
TEST_F(VeskErrorTest, StatusLines) {
  const struct {
    int status;
    const char *line;
  } cases[] = {
      {Success, "Status = 0 -- Success: Normal successful operation\n"},
      {Abort, "Status = 1 -- Abort: Input aborted\n"},
      {ScanEmpty, "Status = 4 -- ScanEmpty: Unexpected end of argument list\n"},
      {NoFlag, "Status = 12 -- NoFlag: No flag (true|false|yes|no)\n"},
      {CommaExpected, "Status = 13 -- CommaExpected\n"},
      {NoAccumulator, "Status = 52 -- NoAccumulator\n"},
      {53, "Status = 53 -- ...\n"},
      {77, "Status = 77 -- ...\n"},
      {99, "Status = 99 -- ...\n"},
      {ExternalErrorReport, "Status = 100 -- ExternalErrorReport\n"},
      {101, "Status = 101 -- ...\n"},
      {Failed, "Status = -1 -- Failed: Routine failed\n"},
      {-2, "Status = -2 -- ...\n"},
  };
  // result starts at -99, so the check proves that ReportInputStatus returns its input status
  // unchanged.
  for (const auto &c : cases) {
    int result = -99;
    EXPECT_EQ(capture_stderr([&] { result = ReportInputStatus(c.status, 0); }), c.line);
    EXPECT_EQ(result, c.status);
  }
}

// ReportVeskStatus prints the unassigned code 77 as "..." after the context lines. The null
// message leaves out the message line.
TEST_F(VeskErrorTest, UnassignedCodeInFinalReport) {
  SetVeskError("prog", "main", nullptr);
  EXPECT_EQ(report(77), "\nMODULE   : prog\nROUTINE  : main\nStatus = 77 -- ...\n");
}

// With exit flag 1 and Success, both calls return instead of exiting; only ReportInputStatus
// prints the Success line.
TEST_F(VeskErrorTest, ExitFlagWithSuccessReturns) {
  EXPECT_EQ(capture_stderr([] { EXPECT_EQ(ReportVeskStatus(Success, 1), Success); }), "");
  EXPECT_EQ(capture_stderr([] { EXPECT_EQ(ReportInputStatus(Success, 1), Success); }),
            "Status = 0 -- Success: Normal successful operation\n");
}

// A null text gives an empty optional, while "" gives an optional holding an empty text, so "none"
// and "empty" stay distinct.
TEST_F(VeskErrorTest, NewstrCopies) {
  EXPECT_FALSE(VeskError_newstr(nullptr));
  EXPECT_EQ(VeskError_newstr("abc").value_or("?"), "abc");
  EXPECT_EQ(VeskError_newstr("").value_or("?"), "");
}

using VeskErrorDeathTest = VeskErrorTest;

// The process exits with the value ReportVeskStatus returns. Failed (-1) shows up as exit code 255
// because a process exit status keeps only its low 8 bits.
TEST_F(VeskErrorDeathTest, FailedStatusFromMainGivesExitStatus255) {
  EXPECT_EXIT(std::exit(ReportVeskStatus(Failed, 0)), ::testing::ExitedWithCode(255),
              "Status = -1 -- Failed: Routine failed");
  EXPECT_EXIT(std::exit(ReportVeskStatus(StoppedAfterHelp, 0)), ::testing::ExitedWithCode(40),
              "StoppedAfterHelp");
}

// With flag 1, the report call itself ends the process, after printing the status line, with the
// status as the exit code.
TEST_F(VeskErrorDeathTest, ExitFlagEndsProcessWithStatus) {
  EXPECT_EXIT(ReportVeskStatus(ScanError, 1), ::testing::ExitedWithCode(ScanError),
              "Status = 3 -- ScanError");
  EXPECT_EXIT(ReportInputStatus(FileNotFound, 1), ::testing::ExitedWithCode(FileNotFound),
              "Status = 22 -- FileNotFound");
}

// The version text is compared in full.
TEST(VeskErrorVersion, Text) {
  EXPECT_STREQ(VeskErrorVersion(), "VeskError V1.55 Marvane 2015-10-03");
}

} // namespace
