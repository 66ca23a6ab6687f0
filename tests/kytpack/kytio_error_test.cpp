/*
 * Checks the text kyt_report_data_error gives for each error code, whether named or not, and the
 * exact version strings the library reports.
 */
#include "datafile/kytio.h"

#include <gtest/gtest.h>

namespace {

TEST(KytReportDataError, Texts) {
  // Mixes named codes with unnamed ones inside, above and below the named range; the int minimum
  // is written as -2147483647 - 1 because the literal 2147483648 does not fit in an int.
  const struct {
    int value;
    const char *text;
  } cases[] = {
      {RoutineFailed, "\nRoutineFailed\n"},
      {RoutineSucceeded, "\nRoutineSucceeded\n"},
      {CouldNotOpenFile, "\nCouldNotOpenFile\n"},
      {CouldNotFindSymbol, "\nCouldNotFindSymbol\n"},
      {11, "\nUnknownErrorValue : 11\n"},
      {BadDataBlock, "\nBadDataBlock\n"},
      {NotKytDataFile, "\nNotKUTADataFile\n"},
      {BlockIdDuplication, "\nBlockIDDuplicaton\n"},
      {GeneralBlockNotFirst, "\nGeneralBlockNotFirst\n"},
      {NoKeyGiven, "\nNoKeyGiven\n"},
      {FileInUse, "\nFileInUseByAnotherWriter\n"},
      {57, "\nUnknownErrorValue : 57\n"},
      {-2, "\nUnknownErrorValue : -2\n"},
      {-2147483647 - 1, "\nUnknownErrorValue : -2147483648\n"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(kyt_report_data_error(c.value), c.text) << c.value;
}

TEST(KytReportDataError, EveryUsedValueHasAName) {
  // Walks every integer from RoutineFailed to FileInUse, so each new code added inside that range
  // must get a name; 11 is the one expected gap.
  for (int value = RoutineFailed; value <= FileInUse; ++value) {
    const std::string text = kyt_report_data_error(value);
    if (value == 11)
      EXPECT_EQ(text, "\nUnknownErrorValue : 11\n");
    else
      EXPECT_EQ(text.find("Unknown"), std::string::npos) << value;
  }
}

TEST(KytVersions, Texts) {
  EXPECT_STREQ(kytio_version(), "kytio : V2.55 Marvane 2016-03-30 (K2.268a_linux)");
  EXPECT_STREQ(kyt_libversion(), "K2.268a_linux");
  EXPECT_STREQ(kyt_dataformat_version(), "2.42");
}

} // namespace
