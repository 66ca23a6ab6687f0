// Header keys by name: text, numbers with units, integers from expressions,
// the general-block fallback, long values, deletion and the result rules.
#include "datafile/kytio.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The general block is switched on in SetUp, so every test reads block 0 keys as defaults;
// TearDown switches it off again.
class KytKeys : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    kyt_free_all();
    kyt_general_block(1);
    name = dir.path("keys.kyt");
    stream = kyt_open_data_file(name.c_str(), "new", &err, &status);
    ASSERT_GE(stream, 0);
    // The general block holds defaults for every block of the file.
    kyt_write_header_string(stream, 0, 0, "Dummy", "-1", &err, &status);
    // A "KYT_" key in the general block, used to show that such keys never serve as defaults.
    kyt_write_header_string(stream, 0, 0, "KYT_Private", "general only", &err, &status);
    ASSERT_EQ(status, status_success);
  }
  void TearDown() override {
    kyt_free_all();
    kyt_general_block(0);
  }
  // Closing writes the file out. Reopening in "read" mode makes the stream read-only, which
  // ResultAndErrorRules relies on.
  void reopen() {
    kyt_close_data_file(stream, &err, &status);
    ASSERT_EQ(status, status_success);
    stream = kyt_open_data_file(name.c_str(), "read", &err, &status);
    ASSERT_GE(stream, 0);
  }

  test_support::TempDir dir;
  std::string name;
  int stream = -1;
  int err = 0;
  int status = 0;
};

TEST_F(KytKeys, ValuesSurviveTheFileAndTheGeneralBlockSuppliesDefaults) {
  const std::string long_value(2000, 'v');
  EXPECT_EQ(kyt_write_header_string(stream, 1, 1, "Title", "A;B", &err, &status), 1);
  kyt_write_header_line(stream, 1, 1, "Blanks", "  padded  ", &err, &status);
  kyt_write_header_unit(stream, 1, 1, "PSize_1", 0.0001f, "mm", &err, &status);
  kyt_write_header_float(stream, 1, 1, "Wave", 1.5e-10f, &err, &status);
  kyt_write_header_long(stream, 1, 1, "Count", -42, &err, &status);
  kyt_write_header_string(stream, 1, 1, "Expr", "2*3", &err, &status);
  kyt_write_header_string(stream, 1, 1, "Unit", "1.5_mm", &err, &status);
  kyt_write_header_string(stream, 1, 1, "Long", long_value.c_str(), &err, &status);
  ASSERT_EQ(status, status_success);
  reopen();
  const std::string bytes = test_support::read_file(name);
  EXPECT_NE(bytes.find("Title = A\\:B ;"), std::string::npos);
  EXPECT_NE(bytes.find("Blanks = \"  padded  \" ;"), std::string::npos);
  EXPECT_NE(bytes.find("PSize_1 = 0.1_mm ;"), std::string::npos);

  const char *text = nullptr;
  // A lowercase key finds "Title".
  EXPECT_EQ(kyt_read_header_string(stream, 1, 1, "title", &text, &err, &status), 1);
  EXPECT_STREQ(text, "A;B");
  kyt_read_header_string(stream, 1, 1, "Blanks", &text, &err, &status);
  EXPECT_STREQ(text, "  padded  ");
  float f = 0;
  kyt_read_header_float(stream, 1, 1, "PSize_1", &f, &err, &status);
  EXPECT_FLOAT_EQ(f, 0.0001f);
  kyt_read_header_float(stream, 1, 1, "Unit", &f, &err, &status);
  EXPECT_FLOAT_EQ(f, 0.0015f);
  kyt_read_header_float(stream, 1, 1, "Wave", &f, &err, &status);
  EXPECT_FLOAT_EQ(f, 1.5e-10f);
  long l = 0;
  kyt_read_header_long(stream, 1, 1, "Expr", &l, &err, &status);
  EXPECT_EQ(l, 6);
  kyt_read_header_long(stream, 1, 1, "Count", &l, &err, &status);
  EXPECT_EQ(l, -42);
  char line[1024];
  // The 1024-byte buffer receives the first 1023 characters of the 2000-character value plus the
  // terminator.
  EXPECT_EQ(kyt_read_header_line(stream, 1, 1, "Long", line, &err, &status), 1);
  EXPECT_EQ(std::string(line), long_value.substr(0, 1023));
  // Defaults from the general block, but never for "KYT_" keys.
  kyt_read_header_string(stream, 1, 1, "Dummy", &text, &err, &status);
  EXPECT_STREQ(text, "-1");
  // The key exists only in the general block, but "KYT_" keys get no default, so the read fails
  // with CouldNotFindSymbol.
  EXPECT_EQ(kyt_read_header_string(stream, 1, 1, "KYT_Private", &text, &err, &status), 0);
  EXPECT_EQ(err, CouldNotFindSymbol);
}

TEST_F(KytKeys, ResultAndErrorRules) {
  kyt_write_header_string(stream, 1, 1, "Text", "not a number", &err, &status);
  reopen();
  struct Row {
    long number;
    const char *key;
    int result;
    int error;
  };
  // A found key that is not a number returns 1 with NumberConversionFailed. A missing key or block
  // returns 0. A null key returns 1 with NoKeyGiven. Status is error in every row.
  const Row rows[] = {
      {1, "Text", 1, NumberConversionFailed},
      {1, "Missing", 0, CouldNotFindSymbol},
      {9, "Text", 0, CouldNotFindHeader},
      {1, nullptr, 1, NoKeyGiven},
  };
  for (const Row &r : rows) {
    long l = 0;
    EXPECT_EQ(kyt_read_header_long(stream, r.number, 1, r.key, &l, &err, &status), r.result)
        << (r.key ? r.key : "(none)");
    EXPECT_EQ(err, r.error);
    EXPECT_EQ(status, status_error);
  }
  long l = 0;
  // An invalid stream also returns 1, reported only through err.
  EXPECT_EQ(kyt_read_header_long(40, 1, 1, "Text", &l, &err, &status), 1);
  EXPECT_EQ(err, InvalidStream);
  // The stream is read-only now.
  EXPECT_EQ(kyt_write_header_string(stream, 1, 1, "New", "x", &err, &status), 0);
  EXPECT_EQ(err, FileIsNotWritable);
}

// A number read from a header ends with the value or at white space; what
// follows it without white space makes the value no number, and the caller's
// variable keeps its value.
TEST_F(KytKeys, NumbersEndWithTheValueOrAtWhiteSpace) {
  struct Row {
    const char *key;
    const char *value;
    bool is_float; // read by kyt_read_header_float as `f`
    float f;
    bool is_long; // read by kyt_read_header_long as `l`
    long l;
  };
  // A number may be followed by white space and more text. A unit glued on with "_" is converted:
  // "1.5_mm" gives 0.0015 and "90_deg" gives 90 × π/180 = 1.5707964. The integer reader rejects
  // every value with a unit or a fraction.
  const Row rows[] = {
      {"Plain", "12", true, 12.0f, true, 12},
      {"Expression", "2*3", true, 6.0f, true, 6},
      {"Seconds", "0.5 s", true, 0.5f, false, 0},
      {"Metres", "2.1 m", true, 2.1f, false, 0},
      {"Tab", "3\tcounts", true, 3.0f, true, 3},
      {"Unit", "1.5_mm", true, 0.0015f, false, 0},
      {"Degrees", "90_deg", true, 1.5707964f, false, 0},
      {"Glued", "12abc", false, 0, false, 0},
      {"Letters", "abc", false, 0, false, 0},
      {"Call", "-1x(", false, 0, false, 0},
      {"Comma", "12,5", false, 0, false, 0},
      {"Semicolon", "7;", false, 0, false, 0},
      {"Parenthesis", "(", false, 0, false, 0},
  };
  for (const Row &r : rows)
    kyt_write_header_string(stream, 1, 1, r.key, r.value, &err, &status);
  // What the writers store reads back as the number written.
  kyt_write_header_unit(stream, 1, 1, "Angle", 0.25f, "deg", &err, &status);
  kyt_write_header_float(stream, 1, 1, "Small", -1.5e-10f, &err, &status);
  ASSERT_EQ(status, status_success);
  reopen();
  for (const Row &r : rows) {
    SCOPED_TRACE(r.value);
    // Set to -7 first, so a failed conversion can be seen to leave the variable untouched.
    float f = -7.0f;
    // The result is 1 even when conversion fails, because the key was found; err tells the two
    // cases apart.
    EXPECT_EQ(kyt_read_header_float(stream, 1, 1, r.key, &f, &err, &status), 1);
    EXPECT_EQ(err, r.is_float ? RoutineSucceeded : NumberConversionFailed);
    EXPECT_FLOAT_EQ(f, r.is_float ? r.f : -7.0f);
    long l = -7;
    EXPECT_EQ(kyt_read_header_long(stream, 1, 1, r.key, &l, &err, &status), 1);
    EXPECT_EQ(err, r.is_long ? RoutineSucceeded : NumberConversionFailed);
    EXPECT_EQ(l, r.is_long ? r.l : -7);
  }
  float f = 0;
  kyt_read_header_float(stream, 1, 1, "Angle", &f, &err, &status);
  EXPECT_NEAR(f, 0.25f, 1e-6f); // 14.32394_deg: 7 digits
  EXPECT_EQ(err, RoutineSucceeded);
  kyt_read_header_float(stream, 1, 1, "Small", &f, &err, &status);
  // An exact comparison: the float writer keeps enough digits for -1.5e-10 to read back unchanged.
  EXPECT_EQ(f, -1.5e-10f);
}

TEST_F(KytKeys, DeleteRules) {
  kyt_write_header_string(stream, 1, 1, "Title", std::string(3000, 't').c_str(), &err, &status);
  kyt_write_header_string(stream, 1, 1, "Keep", "k", &err, &status);
  // KYT_DataBlockID cannot be deleted; the call returns 0 with CouldNotDeleteString.
  EXPECT_EQ(kyt_delete_key(stream, 1, 1, "KYT_DataBlockID", &err, &status), 0);
  EXPECT_EQ(err, CouldNotDeleteString);
  // Deleting from a block that does not exist returns 1 and leaves status at success.
  EXPECT_EQ(kyt_delete_key(stream, 7, 1, "Title", &err, &status), 1);
  EXPECT_EQ(status, status_success);
  EXPECT_EQ(kyt_delete_key(stream, 1, 1, "Title", &err, &status), 1);
  reopen();
  const std::string bytes = test_support::read_file(name);
  EXPECT_EQ(bytes.find("Title"), std::string::npos); // with its continuation keys
  const char *text = nullptr;
  kyt_read_header_string(stream, 1, 1, "Keep", &text, &err, &status);
  EXPECT_STREQ(text, "k");
}

TEST_F(KytKeys, KeysThatWouldBreakTheHeaderAreRefusedBeforeAnythingChanges) {
  kyt_write_header_string(stream, 1, 1, "Title", "kept", &err, &status);
  ASSERT_EQ(status, status_success);
  using Writer = int (*)(int, long, int, const char *, int *, int *);
  const Writer writers[] = {
      [](int s, long n, int c, const char *k, int *e, int *st) {
        return kyt_write_header_string(s, n, c, k, "v", e, st);
      },
      [](int s, long n, int c, const char *k, int *e, int *st) {
        return kyt_write_header_line(s, n, c, k, "v", e, st);
      },
      [](int s, long n, int c, const char *k, int *e, int *st) {
        return kyt_write_header_float(s, n, c, k, 1.5f, e, st);
      },
      [](int s, long n, int c, const char *k, int *e, int *st) {
        return kyt_write_header_unit(s, n, c, k, 1.5f, "mm", e, st);
      },
      [](int s, long n, int c, const char *k, int *e, int *st) {
        return kyt_write_header_long(s, n, c, k, 7, e, st);
      },
  };
  const char *const bad_keys[] = {"A}\r\nB", "A=B", "A;B", "A{B", "A}B", "A\rB", "A\nB", "#A",
                                  // Would make image 1 the general block.
                                  "KYT_DataFormatVersion",
                                  // Would make readers skip past the next block.
                                  "kyt_binarysize", "KYT_DataBlockID", "KYT_HeaderSize",
                                  "KYT_DataBlocks"};
  for (const char *key : bad_keys)
    for (const Writer write : writers)
      for (long number : {1L, 2L}) { // a block in the file and a new one
        EXPECT_EQ(write(stream, number, 1, key, &err, &status), 0) << key;
        EXPECT_EQ(err, CouldNotInsertSymbol);
        EXPECT_EQ(status, status_error);
      }
  // A key with "#" inside, not in front, is an ordinary key.
  EXPECT_EQ(kyt_write_header_string(stream, 1, 1, "A#B", "hash", &err, &status), 1);
  reopen();
  // Block 2 was only ever the target of refused writes, so the file must show no block made by
  // them.
  const long *numbers = kyt_block_numbers(stream, 1, &err, &status);
  ASSERT_NE(numbers, nullptr);
  EXPECT_EQ(numbers[0], 1) << "a refused key made a block";
  const char *text = nullptr;
  kyt_read_header_string(stream, 1, 1, "Title", &text, &err, &status);
  EXPECT_STREQ(text, "kept");
  kyt_read_header_string(stream, 1, 1, "A#B", &text, &err, &status);
  EXPECT_STREQ(text, "hash");
  // "A#B" stays one key; it is not split at "#" into "A" and "B".
  EXPECT_EQ(kyt_read_header_string(stream, 1, 1, "A", &text, &err, &status), 0);
  EXPECT_EQ(kyt_read_header_string(stream, 1, 1, "B", &text, &err, &status), 0);
}

// kyt_same_key says what the lookup does: a key written under one text is
// read under the other exactly when the two are the same key.
TEST_F(KytKeys, SameKeyAgreesWithTheLookup) {
  // Keys match ignoring case and leading or trailing blanks. A key is never matched by a prefix of
  // itself, as "Center" and "Dim_11" show.
  const struct {
    const char *written, *read;
    int same;
  } rows[] = {
      {"Center_1", "Center_1", 1},  {"Center_1", "center_1", 1}, {"Center_1", "CENTER_1 ", 1},
      {"Center_1", " Center_1", 1}, {"Center_1", "Center_2", 0}, {"Center_1", "Center", 0},
      {"Dim_1", "Dim_11", 0},
  };
  long number = 10;
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.written) + " / " + row.read);
    EXPECT_EQ(kyt_same_key(row.written, row.read), row.same);
    EXPECT_EQ(kyt_same_key(row.read, row.written), row.same);
    // Each row writes to a new block, 11, 12 and so on, so no row can find a key written by
    // another.
    ASSERT_EQ(kyt_write_header_line(stream, ++number, 1, row.written, "v", &err, &status), 1);
    const char *text = nullptr;
    EXPECT_EQ(kyt_read_header_string(stream, number, 1, row.read, &text, &err, &status), row.same);
  }
  // A null key counts as the same as the empty string and as different from any other text.
  EXPECT_EQ(kyt_same_key(nullptr, ""), 1);
  EXPECT_EQ(kyt_same_key(nullptr, "A"), 0);
}

} // namespace
