// The sink of the library's diagnostics: by default standard error, byte for
// byte; replaced, it gets every message whole and standard error nothing.
#include "diag.h"
#include "kytio.h"
#include "rot3d.h"

#include "capture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

void collect(const char *text, void *context) {
  static_cast<std::vector<std::string> *>(context)->push_back(text);
}

// A matrix whose determinant is positive but which is no rotation.
const double sheared[3][3] = {{1, 1, 0}, {0, 1, 0}, {0, 0, 1}};

TEST(Diag, DefaultSinkIsStandardErrorByteForByte) {
  double rot[3];
  EXPECT_EQ(test_support::capture_stderr([&] { EXPECT_EQ(rot3d_angles(rot, sheared), -1); }),
            "ERROR: rot3d_angles: R is not a rotation matrix\n");
  // Also past a null character that a broken file may put into a message.
  EXPECT_EQ(test_support::capture_stderr([] { diag_printf("'%c' read\n", '\0'); }),
            std::string("'\0' read\n", 9));
  EXPECT_EQ(test_support::capture_stderr(
                [] { diag_stream([](std::FILE *out) { std::fputs("a listing\n", out); }); }),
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
    diag_stream([](std::FILE *out) { std::fputs("line 1\nline 2\n", out); });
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

} // namespace
