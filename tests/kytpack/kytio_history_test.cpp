// Header history: the command line built argument by argument with quoting,
// optional arguments and the length limit; numbering after the history of an
// input header; the same through header lists; copies, and the result rules.
#include "datafile/kytio.h"

#include "capture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

class KytHistory : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    kyt_free_all();
    name = dir.path("history.kyt");
    stream = kyt_open_data_file(name.c_str(), "new", &err, &status);
    ASSERT_GE(stream, 0);
    // Input headers: two history lines, none, and three.
    put(1, "History-1", "first");
    put(1, "History-2", "second");
    put(2, "Title", "no history");
    put(3, "History-1", "h1");
    put(3, "History-2", "h2");
    put(3, "History-3", "h3");
  }
  void TearDown() override { kyt_free_all(); }

  void put(long number, const char *key, const std::string &value) {
    kyt_write_header_string(stream, number, 1, key, value.c_str(), &err, &status);
    ASSERT_EQ(status, status_success) << key;
  }
  // "History-1", "History-2", ... of a block up to the first missing number.
  Lines history_of(long number) {
    Lines lines;
    for (int n = 1;; ++n) {
      const std::string key = "History-" + std::to_string(n);
      const char *text = nullptr;
      int e = 0, s = 0;
      kyt_read_header_string(stream, number, 1, key.c_str(), &text, &e, &s);
      if (s != status_success) return lines;
      lines.emplace_back(text);
    }
  }
  // Writes the history block into a fresh block of the file and reads it back.
  Lines written(const char *history_key) {
    const long number = ++last_block;
    EXPECT_EQ(kyt_write_header_history(stream, number, 1, history_key, &err, &status), 1);
    EXPECT_EQ(status, status_success) << err;
    return history_of(number);
  }
  void reopen() {
    kyt_close_data_file(stream, &err, &status);
    ASSERT_EQ(status, status_success);
    stream = kyt_open_data_file(name.c_str(), "read", &err, &status);
    ASSERT_GE(stream, 0);
  }

  test_support::TempDir dir;
  std::string name;
  int stream = -1;
  long last_block = 100;
  int err = 0;
  int status = 0;
};

enum class Op { Arg, Raw, Skip, Take, Shorten };
struct Step {
  Op op;
  const char *text = nullptr;
};
Step arg(const char *t) {
  return {Op::Arg, t};
}
Step raw(const char *t) {
  return {Op::Raw, t};
}
const Step skip{Op::Skip}, take{Op::Take}, shorten{Op::Shorten};

TEST_F(KytHistory, CommandLineQuotesArgumentsAndDropsTrailingOptionalOnes) {
  struct Row {
    std::vector<Step> steps;
    const char *line;
  };
  const Row rows[] = {
      {{arg("prog"), arg("-i"), arg("a b"), arg("")}, "prog -i \"a b\" \"\""},
      {{arg("f(x)"), arg("*.kyt"), arg("[1]"), arg("{a}"), arg("tab\there"),
        arg("\"quoted already\" x"), raw("a b")},
       "\"f(x)\" \"*.kyt\" \"[1]\" \"{a}\" \"tab\there\" \"quoted already\" x a b"},
      // An optional argument at the end is not written ...
      {{arg("prog"), arg("-i"), skip, arg("x")}, "prog -i"},
      // ... but stays when a required one follows, and only one is optional.
      {{arg("prog"), arg("-i"), skip, arg("x"), arg("y")}, "prog -i x y"},
      {{arg("prog"), skip, arg("x"), arg("y"), skip, arg("z")}, "prog x y"},
      {{arg("prog"), skip, take, arg("x")}, "prog x"},
      {{arg("prog"), arg("-i"), skip, arg("x"), shorten, arg("y")}, "prog -i y"},
  };
  for (const Row &row : rows) {
    ASSERT_EQ(kyt_history_new("i0"), 1);
    for (const Step &s : row.steps) {
      switch (s.op) {
      case Op::Arg:
        EXPECT_EQ(kyt_history_argv("i0", s.text), 1);
        break;
      case Op::Raw:
        EXPECT_EQ(kyt_history_argv_noquotes("i0", s.text), 1);
        break;
      case Op::Skip:
        EXPECT_EQ(kyt_history_skip("i0"), 1);
        break;
      case Op::Take:
        EXPECT_EQ(kyt_history_take("i0"), 1);
        break;
      case Op::Shorten:
        EXPECT_EQ(kyt_history_argv_shorten("i0"), 1);
        break;
      }
    }
    EXPECT_EQ(written("i0"), Lines{row.line}) << row.line;
  }
  // An empty command line is not written at all.
  kyt_history_new("i0");
  EXPECT_EQ(written("i0"), Lines{});
}

TEST_F(KytHistory, LinesAreCutTo2048Characters) {
  // A 3000-character command line; what comes after the full line is lost.
  kyt_history_new("i0");
  kyt_history_argv("i0", std::string(3000, 'a').c_str());
  kyt_history_argv("i0", "lost");
  // The space goes in while there is room, then as much as fits.
  kyt_history_new("j0");
  kyt_history_argv("j0", std::string(2046, 'b').c_str());
  kyt_history_argv("j0", "xyz");
  // A history line of 3000 characters read from a header.
  put(4, "History-1", std::string(3000, 'c'));
  kyt_history_new("k0");
  ASSERT_EQ(kyt_read_header_history(stream, 4, 1, "k0", &err, &status), 1);
  kyt_write_header_history(stream, 11, 1, "i0", &err, &status);
  kyt_write_header_history(stream, 12, 1, "j0", &err, &status);
  kyt_write_header_history(stream, 13, 1, "k0", &err, &status);
  ASSERT_EQ(status, status_success);
  reopen();
  // 2048 characters take the key and continuation keys.
  EXPECT_NE(test_support::read_file(name).find("History-1~1 ="), std::string::npos);
  EXPECT_EQ(history_of(11), Lines{std::string(2048, 'a')});
  EXPECT_EQ(history_of(12), Lines{std::string(2046, 'b') + " x"});
  EXPECT_EQ(history_of(13), Lines{std::string(2048, 'c')});
}

TEST_F(KytHistory, CommandLineTakesTheNextFreeNumberOfTheHeaderRead) {
  struct Row {
    std::vector<long> sources; // blocks read one after the other
    Lines lines;
  };
  const Row rows[] = {
      {{1}, {"first", "second", "prog -o out"}},
      {{3}, {"h1", "h2", "h3", "prog -o out"}},
      {{2}, {"prog -o out"}},
      {{9}, {"prog -o out"}},    // no such block
      {{1, 2}, {"prog -o out"}}, // a new read replaces the old lines
      {{2, 1}, {"first", "second", "prog -o out"}},
  };
  for (const Row &row : rows) {
    kyt_history_new("i0");
    kyt_history_argv("i0", "prog");
    kyt_history_argv("i0", "-o");
    kyt_history_argv("i0", "out");
    for (long source : row.sources) {
      EXPECT_EQ(kyt_read_header_history(stream, source, 1, "i0", &err, &status), 1);
      EXPECT_EQ(status, status_success);
    }
    EXPECT_EQ(written("i0"), row.lines) << row.sources.front();
  }
}

TEST_F(KytHistory, HeaderListsCarryTheHistoryLikeHeaders) {
  int e = 0, s = 0;
  ASSERT_EQ(kyt_new_header("in"), 1);
  kyt_add_header_element("in", "Title", "t", &e, &s);
  kyt_add_header_element("in", "History-1", "first", &e, &s);
  kyt_add_header_element("in", "History-2", std::string(3000, 'x').c_str(), &e, &s);
  ASSERT_EQ(kyt_new_header("empty"), 1);
  ASSERT_EQ(kyt_new_header("out"), 1);
  ASSERT_EQ(kyt_new_header("out2"), 1);

  kyt_history_new("i0");
  kyt_history_argv("i0", "prog");
  EXPECT_EQ(kyt_history_read_header("in", "i0", &err, &status), 1);
  EXPECT_EQ(status, status_success);
  EXPECT_EQ(kyt_history_write_header("out", "i0", &err, &status), 1);
  EXPECT_EQ(status, status_success);
  const std::string expected[] = {"first", std::string(2048, 'x'), "prog"};
  for (int n = 1; n <= 4; ++n) {
    const std::string key = "History-" + std::to_string(n);
    const char *value = nullptr;
    const int found = kyt_search_header_element("out", key.c_str(), &value, &e, &s);
    if (n <= 3) {
      ASSERT_EQ(found, 1) << key;
      EXPECT_EQ(value, expected[n - 1]);
    } else {
      EXPECT_EQ(found, 0);
    }
  }

  EXPECT_EQ(kyt_history_read_header("empty", "i0", &err, &status), 1);
  kyt_history_write_header("out2", "i0", &err, &status);
  const char *value = nullptr;
  EXPECT_EQ(kyt_search_header_element("out2", "History-1", &value, &e, &s), 1);
  EXPECT_STREQ(value, "prog");
  EXPECT_EQ(kyt_search_header_element("out2", "History-2", &value, &e, &s), 0);

  // Unknown lists: reading fails; writing reports through the status.
  EXPECT_EQ(kyt_history_read_header("nolist", "i0", &err, &status), 0);
  EXPECT_EQ(err, CouldNotFindHeaderKey);
  EXPECT_EQ(status, status_error);
  kyt_history_new("i0");
  kyt_history_argv("i0", "prog");
  EXPECT_EQ(kyt_history_write_header("nolist", "i0", &err, &status), 1);
  EXPECT_EQ(err, CouldNotFindHeaderKey);
  EXPECT_EQ(status, status_error);
}

TEST_F(KytHistory, CopyIsIndependentAndComplete) {
  kyt_history_new("src");
  kyt_history_argv("src", "prog");
  kyt_history_skip("src");
  kyt_history_argv("src", "optional");
  kyt_read_header_history(stream, 1, 1, "src", &err, &status);
  // The copy replaces what the block held: three lines of block 3.
  kyt_history_new("dst");
  kyt_read_header_history(stream, 3, 1, "dst", &err, &status);

  const Lines expected{"first", "second", "prog"};
  EXPECT_EQ(kyt_history_copy("dst", "src"), 1);
  EXPECT_EQ(kyt_history_copy("src", "SRC"), 1); // onto itself: nothing lost
  EXPECT_EQ(written("src"), expected);
  EXPECT_EQ(kyt_history_copy("dst", "nosuch"), 0);
  kyt_history_new("src");
  kyt_history_argv("src", "other");
  EXPECT_EQ(written("dst"), expected);
  EXPECT_EQ(written("src"), Lines{"other"});
}

TEST_F(KytHistory, ResultRules) {
  kyt_history_new("i0");
  kyt_history_argv("i0", "prog");
  // A history key that names no block.
  struct Row {
    const char *name;
    std::function<int()> call;
    bool reports; // has error value and status
  };
  const Row rows[] = {
      {"argv", [] { return kyt_history_argv("x0", "a"); }, false},
      {"argv_noquotes", [] { return kyt_history_argv_noquotes("x0", "a"); }, false},
      {"skip", [] { return kyt_history_skip("x0"); }, false},
      {"take", [] { return kyt_history_take("x0"); }, false},
      {"shorten", [] { return kyt_history_argv_shorten("x0"); }, false},
      {"copy", [] { return kyt_history_copy("i0", "x0"); }, false},
      {"free", [] { return kyt_history_free("x0"); }, false},
      {"no key", [] { return kyt_history_argv(nullptr, "a"); }, false},
      {"no argument", [] { return kyt_history_argv("i0", nullptr); }, false},
      {"read_header_history",
       [&] { return kyt_read_header_history(stream, 1, 1, "x0", &err, &status); }, true},
      {"write_header_history",
       [&] { return kyt_write_header_history(stream, 1, 1, "x0", &err, &status); }, true},
      {"history_read_header", [&] { return kyt_history_read_header("h", "x0", &err, &status); },
       true},
      {"history_write_header", [&] { return kyt_history_write_header("h", "x0", &err, &status); },
       true},
  };
  kyt_new_header("h");
  for (const Row &row : rows) {
    status = status_success;
    EXPECT_EQ(row.call(), 0) << row.name;
    if (row.reports) {
      EXPECT_EQ(status, status_error) << row.name;
    }
  }
  EXPECT_EQ(written("i0"), Lines{"prog"}); // untouched by the failures

  // A read that fails for another reason than a missing key fails.
  EXPECT_EQ(kyt_read_header_history(40, 1, 1, "i0", &err, &status), 0);
  EXPECT_EQ(err, InvalidStream);
  EXPECT_EQ(status, status_error);
  // A write that fails still returns 1; the status tells.
  reopen();
  kyt_history_new("i0");
  kyt_history_argv("i0", "prog");
  EXPECT_EQ(kyt_write_header_history(stream, 1, 1, "i0", &err, &status), 1);
  EXPECT_EQ(err, FileIsNotWritable);
  EXPECT_EQ(status, status_error);
}

TEST_F(KytHistory, FreeOneOrAll) {
  kyt_history_new("i0");
  kyt_history_new("j0");
  kyt_history_argv("j0", "listed");
  auto listing = [] {
    return test_support::capture(stdout, [] { kyt_history_print(stdout, nullptr, 0, 1); });
  };
  EXPECT_NE(listing().find("listed"), std::string::npos);
  EXPECT_EQ(kyt_history_free("I0"), 1);
  EXPECT_EQ(kyt_history_argv("i0", "a"), 0);
  EXPECT_EQ(kyt_history_argv("j0", "a"), 1);
  EXPECT_EQ(kyt_history_free(nullptr), 1);
  EXPECT_EQ(kyt_history_argv("j0", "a"), 0);
  EXPECT_EQ(listing(), "");
}

} // namespace
