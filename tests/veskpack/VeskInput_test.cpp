// Tests of VeskInput: the line editor, the bounded copy, the splitters and the
// answer words.
#include "VeskInput.h"

#include "guarded_buffer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// A text in a buffer of exactly its own size, to edit in place.
GuardedBuffer exact_buffer(const std::string &text) {
  // The buffer holds exactly the text and its terminator, so an edit that writes even one byte
  // more than the input had shows up in the guard check.
  GuardedBuffer buffer(text.size() + 1);
  std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
  return buffer;
}

TEST(VeskInputTest, Version) {
  // The whole text is compared exactly, so any change to the version text must be copied here.
  EXPECT_STREQ(VeskInputVersion(), "VeskInput V4.41 Marvane 2015-12-07");
}

// One in-place edit: the EditLine flag bits, the input text and the text expected in the same
// buffer afterwards.
struct EditCase {
  int flags;
  const char *in;
  const char *out;
};

// Worked cases: flags 0 still fold each run of white space, tabs and line ends included, into one
// blank, so "\ta  b\t\tc " gives " a b c ". EditUncomment with EditLower turns "  Y # yes" into "
// y ": the comment is cut and the leading run folded, but nothing is trimmed.
TEST(VeskInputTest, EditLineFlags) {
  const EditCase cases[] = {
      // expressions and answers
      {EditExpression, "1 + 2 # sum", "1+2"},
      {EditAnswer, "   alpha\tbeta    gamma  # note", "alpha beta gamma"},
      {EditAnswer, "  # only a comment", ""},
      {EditAnswer, " \t \n", ""},
      // no flags: tabs become blanks, runs of any white space one blank
      {0, "\ta  b\t\tc ", " a b c "},
      {0, "a\r\n", "a "},
      {0, "x\v\fy", "x y"},
      {0, "a # b", "a # b"},
      // cut at the first "#" only, nothing trimmed
      {EditUncomment, "a # b # c", "a "},
      {EditUncomment, "#", ""},
      // remove all white space (trimmed as well)
      {EditCollapse, " a b\tc\n", "abc"},
      {EditCollapse, "a#b c", "a#bc"},
      // trim only
      {EditTrim, "  a   b \n", "a b"},
      {EditTrim, "\t", ""},
      // case: lower wins over upper
      {EditUpper, "Mixed Case", "MIXED CASE"},
      {EditLower, "Mixed Case", "mixed case"},
      {EditLower | EditUpper, "Mixed", "mixed"},
      // flag answers: cut comment and lower-case, no trim
      {EditUncomment | EditLower, "  Y # yes", " y "},
      {EditAnswer | EditUpper, " $nul \t# x", "$NUL"},
      {EditExpression, "", ""},
  };
  // Each input gets its own exact-size buffer, so no case can leave room or leftovers for the next
  // one.
  for (const auto &c : cases) {
    GuardedBuffer buffer = exact_buffer(c.in);
    // EditLine hands back the pointer it was given, so calls can be nested or chained.
    EXPECT_EQ(EditLine(c.flags, buffer.data()), buffer.data());
    EXPECT_EQ(buffer.text(), c.out) << "flags " << c.flags << " on \"" << c.in << "\"";
    EXPECT_TRUE(buffer.guards_intact()) << c.in;
  }
}

TEST(VeskInputTest, EditLineToleratesNone) {
  // A null line comes back as null and is never written.
  EXPECT_EQ(EditLine(EditAnswer, nullptr), nullptr);
}

// len is the full size of the output buffer, terminator included; conversion -1 lowers the case, 0
// keeps it and 1 raises it.
struct CopyCase {
  const char *in;
  int len;
  int conversion;
  const char *out;
};

// At most len-1 characters are copied and a terminator always follows. For "Hello" with len 5 that
// gives "Hell", and with len 1 only the terminator. A null source gives an empty string.
TEST(VeskInputTest, CopyLineIsBoundedAndConverts) {
  const CopyCase cases[] = {
      {"Hello World", 32, 0, "Hello World"},
      {"Hello World", 32, -1, "hello world"},
      {"Hello World", 32, 1, "HELLO WORLD"},
      {"Hello", 6, 0, "Hello"},
      {"Hello", 5, 0, "Hell"},
      {"Hello", 3, 1, "HE"},
      {"Hello", 1, 0, ""},
      {"", 8, 0, ""},
      {nullptr, 8, 1, ""},
  };
  for (const auto &c : cases) {
    GuardedBuffer buffer(static_cast<std::size_t>(c.len));
    EXPECT_EQ(CopyLine(c.in, buffer.data(), c.len, c.conversion), buffer.data());
    EXPECT_EQ(buffer.text(), c.out) << (c.in ? c.in : "(none)") << " len " << c.len;
    EXPECT_TRUE(buffer.guards_intact());
  }
}

// With len 0 or -1 there is no room even for the terminator, so not a single byte may be written.
TEST(VeskInputTest, CopyLineWithoutRoomWritesNothing) {
  for (const int len : {0, -1}) {
    GuardedBuffer buffer(0);
    CopyLine("text", buffer.data(), len, 0);
    EXPECT_TRUE(buffer.untouched()) << len;
  }
  // A null destination is answered with null, whatever the source.
  EXPECT_EQ(CopyLine("text", nullptr, 8, 0), nullptr);
}

using Splitter = const char *(*)(const char *, const char *, char *, int);

// s1 is searched for the separator s2, and the chosen side is copied into an output buffer of len
// bytes.
struct SplitCase {
  const char *name;
  Splitter split;
  const char *s1;
  const char *s2;
  int len;
  const char *out;
  long offset; // of the returned occurrence in s1, -1 for none
};

// FR cases use the last occurrence and FL cases the first, and the separator is never part of the
// copied side. For "a::b::c" RightFR finds "::" at offset 4 and copies "c". With len 3,
// "dir/sub/file" gives two characters, "fi" or "di".
TEST(VeskInputTest, Splitters) {
  const SplitCase cases[] = {
      {"RightFR", RightFR, "dir/sub/file", "/", 64, "file", 7},
      {"LeftFR", LeftFR, "dir/sub/file", "/", 64, "dir/sub", 7},
      {"RightFL", RightFL, "dir/sub/file", "/", 64, "sub/file", 3},
      {"LeftFL", LeftFL, "dir/sub/file", "/", 64, "dir", 3},
      // no occurrence: the R-right and L-left sides take the whole text
      {"RightFR", RightFR, "file", "/", 64, "file", -1},
      {"LeftFR", LeftFR, "file", "/", 64, "", -1},
      {"RightFL", RightFL, "file", "/", 64, "", -1},
      {"LeftFL", LeftFL, "file", "/", 64, "file", -1},
      // an empty separator never occurs
      {"RightFR", RightFR, "a/b", "", 64, "a/b", -1},
      {"LeftFR", LeftFR, "a/b", "", 64, "", -1},
      {"RightFL", RightFL, "a/b", "", 64, "", -1},
      {"LeftFL", LeftFL, "a/b", "", 64, "a/b", -1},
      // separators of several characters and at the ends
      {"RightFR", RightFR, "a::b::c", "::", 64, "c", 4},
      {"LeftFL", LeftFL, "a::b::c", "::", 64, "a", 1},
      {"RightFR", RightFR, "/abs/", "/", 64, "", 4},
      {"LeftFL", LeftFL, "/abs/", "/", 64, "", 0},
      // output limited to len-1 characters
      {"RightFR", RightFR, "dir/sub/file", "/", 3, "fi", 7},
      {"LeftFR", LeftFR, "dir/sub/file", "/", 3, "di", 7},
      {"RightFL", RightFL, "dir/sub/file", "/", 3, "su", 3},
      {"LeftFL", LeftFL, "dir/sub/file", "/", 3, "di", 3},
      {"RightFR", RightFR, "dir/sub/file", "/", 1, "", 7},
      {"LeftFL", LeftFL, "nosep", "/", 3, "no", -1},
      // none texts
      {"RightFR", RightFR, nullptr, "/", 64, "", -1},
      {"LeftFL", LeftFL, "a/b", nullptr, 64, "a/b", -1},
  };
  for (const auto &c : cases) {
    GuardedBuffer buffer(static_cast<std::size_t>(c.len));
    // The return value points into s1 at the separator that was used, not into the output.
    const char *found = c.split(c.s1, c.s2, buffer.data(), c.len);
    const std::string what = std::string(c.name) + "(" + (c.s1 ? c.s1 : "(none)") + ", " +
                             (c.s2 ? c.s2 : "(none)") + ", len " + std::to_string(c.len) + ")";
    EXPECT_EQ(buffer.text(), c.out) << what;
    EXPECT_TRUE(buffer.guards_intact()) << what;
    // A negative offset in the table means the splitter reports no occurrence.
    if (c.offset < 0) {
      EXPECT_EQ(found, nullptr) << what;
    } else {
      EXPECT_EQ(found, c.s1 + c.offset) << what;
    }
  }
}

// Finding the separator does not depend on the output. A len of 0 or a null output still returns
// the position, at offset 7 or 3 here, and writes nothing.
TEST(VeskInputTest, SplittersWithoutRoomStillFindTheOccurrence) {
  const char *s1 = "dir/sub/file";
  GuardedBuffer buffer(0);
  EXPECT_EQ(RightFR(s1, "/", buffer.data(), 0), s1 + 7);
  EXPECT_EQ(LeftFL(s1, "/", nullptr, 64), s1 + 3);
  EXPECT_TRUE(buffer.untouched());
}

using AnswerCheck = int (*)(const char *);

// The check returns an int; only whether it is zero or not matters, compared with expected.
struct AnswerCase {
  const char *name;
  AnswerCheck check;
  const char *answer;
  bool expected;
};

// The backslash pair must end within the first four characters: "ab\\\\" has it at positions 2 and
// 3 and aborts, while "abc\\\\" ends at position 4 and does not. "...." and "... " fail SkipCheck
// because only a single control character may follow the dots. DefaultCheck treats null as an
// empty answer and so gives true.
TEST(VeskInputTest, AnswerWords) {
  const AnswerCase cases[] = {
      // abort: a terminator within the first four characters, any case
      {"AbortCheck", AbortCheck, "$exi", true},
      {"AbortCheck", AbortCheck, "$EXIT", true},
      {"AbortCheck", AbortCheck, "$eXiT\n", true},
      {"AbortCheck", AbortCheck, "$eod", true},
      {"AbortCheck", AbortCheck, "$EOD please", true},
      {"AbortCheck", AbortCheck, "\\\\", true},
      {"AbortCheck", AbortCheck, "ab\\\\", true},
      {"AbortCheck", AbortCheck, "abc\\\\", false},
      {"AbortCheck", AbortCheck, " $exit", false},
      {"AbortCheck", AbortCheck, "$ex", false},
      {"AbortCheck", AbortCheck, "exit", false},
      // abort: the end-of-data character anywhere
      {"AbortCheck", AbortCheck, "\x04", true},
      {"AbortCheck", AbortCheck, "a long answer\x04", true},
      {"AbortCheck", AbortCheck, "", false},
      {"AbortCheck", AbortCheck, nullptr, false},
      // skip: exactly "...", optionally one control character
      {"SkipCheck", SkipCheck, "...", true},
      {"SkipCheck", SkipCheck, "...\n", true},
      {"SkipCheck", SkipCheck, "...\r", true},
      {"SkipCheck", SkipCheck, "... ", false},
      {"SkipCheck", SkipCheck, "...\n\n", false},
      {"SkipCheck", SkipCheck, "....", false},
      {"SkipCheck", SkipCheck, "...x", false},
      {"SkipCheck", SkipCheck, " ...", false},
      {"SkipCheck", SkipCheck, "..", false},
      {"SkipCheck", SkipCheck, nullptr, false},
      // null: a null word in the first four characters, any case
      {"NullCheck", NullCheck, "$nul", true},
      {"NullCheck", NullCheck, "$NULL", true},
      {"NullCheck", NullCheck, "$Nix\n", true},
      {"NullCheck", NullCheck, " $nul", false},
      {"NullCheck", NullCheck, "$nu", false},
      {"NullCheck", NullCheck, "nul", false},
      {"NullCheck", NullCheck, nullptr, false},
      // default: nothing left after the answer edit
      {"DefaultCheck", DefaultCheck, "", true},
      {"DefaultCheck", DefaultCheck, "\n", true},
      {"DefaultCheck", DefaultCheck, " \t  ", true},
      {"DefaultCheck", DefaultCheck, "  # comment", true},
      {"DefaultCheck", DefaultCheck, nullptr, true},
      {"DefaultCheck", DefaultCheck, "0", false},
      {"DefaultCheck", DefaultCheck, " x ", false},
      {"DefaultCheck", DefaultCheck, "...", false},
  };
  // Only whether the result is zero or not is compared, since the checks need not return exactly
  // 1.
  for (const auto &c : cases) {
    EXPECT_EQ(c.check(c.answer) != 0, c.expected)
        << c.name << "(\"" << (c.answer ? c.answer : "(none)") << "\")";
  }
}

} // namespace
