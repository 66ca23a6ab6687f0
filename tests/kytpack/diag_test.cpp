// The sink of the library's diagnostics: by default standard error, byte for
// byte; replaced, it gets every message whole and standard error nothing.
#include "datafile/kytio.h"
#include "geometry/rot3d.h"
#include "text/diag.h"

#include "capture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

void collect(DiagSeverity, const char *text, void *context) {
  static_cast<std::vector<std::string> *>(context)->push_back(text);
}

struct Said {
  DiagSeverity severity;
  std::string text;
};

void collect_said(DiagSeverity severity, const char *text, void *context) {
  static_cast<std::vector<Said> *>(context)->push_back({severity, text});
}

// A matrix whose determinant is positive but which is no rotation.
const double sheared[3][3] = {{1, 1, 0}, {0, 1, 0}, {0, 0, 1}};

TEST(Diag, DefaultSinkIsStandardErrorByteForByte) {
  double rot[3];
  EXPECT_EQ(test_support::capture_stderr([&] { EXPECT_EQ(rot3d_angles(rot, sheared), -1); }),
            "ERROR: rot3d_angles: R is not a rotation matrix\n");
  // Also past a null character that a broken file may put into a message.
  EXPECT_EQ(
      test_support::capture_stderr([] { diag_printf(DiagSeverity::Error, "'%c' read\n", '\0'); }),
      std::string("'\0' read\n", 9));
  EXPECT_EQ(test_support::capture_stderr([] {
              diag_stream(DiagSeverity::Info,
                          [](std::FILE *out) { std::fputs("a listing\n", out); });
            }),
            "a listing\n");
}

TEST(Diag, AReplacedSinkGetsWholeMessagesAndStandardErrorNothing) {
  std::vector<std::string> messages;
  test_support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  // A file whose header breaks off: the library's report of it has six lines.
  const std::string broken = dir.path("broken.kyt");
  test_support::write_file(broken, "{\nDim_1 = 2 ;\nDim_2 = 2 ;\nSize = 16");
  const std::string err = test_support::capture_stderr([&] {
    DiagSinkGuard guard(collect, &messages);
    double rot[3];
    rot3d_angles(rot, sheared);
    diag_stream(DiagSeverity::Info, [](std::FILE *out) { std::fputs("line 1\nline 2\n", out); });
    int e = 0, st = 0;
    const int s = kyt_open_data_file(broken.c_str(), "read", &e, &st);
    if (s >= 0) kyt_release_data_file(s, &e, &st);
  });
  EXPECT_EQ(err, "");
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0], "ERROR: rot3d_angles: R is not a rotation matrix\n");
  EXPECT_EQ(messages[1], "line 1\nline 2\n");
  for (const std::string &m : messages)
    EXPECT_EQ(m.back(), '\n') << m;

  // The guard put the default back.
  DiagSink sink = collect;
  void *context = &messages;
  diag_get_sink(&sink, &context);
  EXPECT_EQ(sink, nullptr);
  EXPECT_EQ(context, nullptr);
  kyt_free_all();
}

// Each message of the library comes with its severity: an error it returns,
// a warning about what it did anyway, information on how a file is read.
TEST(Diag, MessagesCarryTheirSeverity) {
  std::vector<Said> said;
  test_support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  // A header that ends off the block boundary before its binary section.
  const std::string misaligned = dir.path("misaligned.kyt");
  test_support::write_file(misaligned,
                           std::string("{\r\nKYT_DataBlockID = 1.Image.Psd ;\r\n"
                                       "KYT_BinarySize = 8 ;\r\nDim_1 = 2 ;\r\n"
                                       "Dim_2 = 1 ;\r\nDataType = FloatValue ;\r\n}\n") +
                               std::string(8, '\0'));
  {
    DiagSinkGuard guard(collect_said, &said);
    double rot[3];
    rot3d_angles(rot, sheared);
    int e = 0, st = 0;
    const int s = kyt_open_data_file(misaligned.c_str(), "read", &e, &st);
    if (s >= 0) kyt_release_data_file(s, &e, &st);
  }
  kyt_free_all();
  ASSERT_EQ(said.size(), 3u);
  const struct {
    DiagSeverity severity;
    const char *start;
  } expected[] = {{DiagSeverity::Error, "ERROR: rot3d_angles"},
                  {DiagSeverity::Warning, "WARNING: The binary section"},
                  {DiagSeverity::Info, "\nINFO: Reading the file"}};
  for (std::size_t i = 0; i < said.size(); ++i) {
    EXPECT_EQ(said[i].severity, expected[i].severity) << said[i].text;
    EXPECT_EQ(said[i].text.rfind(expected[i].start, 0), 0u) << said[i].text;
  }
}

} // namespace
