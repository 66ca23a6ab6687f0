// Header lists: copying a header out of one block and into another, the
// element operations with their statistics and errors, the walk in header
// order, and the header dump.
#include "datafile/kytio.h"

#include "capture.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each test starts with no header lists. The key-order table and the general-block switch are set
// by free functions that take no stream, so TearDown puts both back; otherwise the next test would
// inherit them.
class HeaderList : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    // Drops lists left by an earlier test, so names such as "i1" and "h" start out unknown.
    kyt_free_all();
  }
  void TearDown() override {
    kyt_free_all();
    kyt_keyorder_set_table(nullptr);
    kyt_general_block(0);
  }

  // The keys of a list in walk order.
  std::vector<std::string> walk(const char *list) {
    std::vector<std::string> keys;
    const char *key = nullptr, *value = nullptr;
    // The first call sets key to the first element, or to null for an empty list. Each later call
    // moves on by one, and the loop stops when key comes back null.
    kyt_first_header_element(list, &key, &value, &err, &status);
    for (; key; kyt_next_header_element(list, &key, &value, &err, &status))
      keys.push_back(key);
    return keys;
  }
  std::string element(const char *list, const char *key) {
    const char *value = nullptr;
    // A found key with an empty value gives "", so "<missing>" keeps the two cases apart in
    // comparisons.
    return kyt_search_header_element(list, key, &value, &err, &status) ? value : "<missing>";
  }

  test_support::TempDir dir;
  // Shared out-parameters that every call overwrites; a check reads them straight after the call
  // it is about.
  int err = 0;
  int status = 0;
};

TEST_F(HeaderList, HeaderCopiedFromOneBlockIntoAnother) {
  // With the general block on, keys written to block 0, class 0 are merged into every block's
  // header when it is read. That is how "Owner" reaches list i1 although block 1 never had it.
  kyt_general_block(1);
  const std::string in = dir.path("in.kyt"), out = dir.path("out.kyt");
  const std::string long_value(3000, 'x');
  int s = kyt_open_data_file(in.c_str(), "new", &err, &status);
  ASSERT_GE(s, 0);
  kyt_write_header_string(s, 0, 0, "Owner", "general", &err, &status);
  kyt_write_header_string(s, 0, 0, "Title", "from general", &err, &status);
  kyt_write_header_string(s, 1, 1, "Title", "a;b {c} ", &err, &status);
  kyt_write_header_string(s, 1, 1, "Comment", long_value.c_str(), &err, &status);
  float data[6] = {1, 2, 3, 4, 5, 6};
  // The six values fill a 3 × 2 array, and Dim_1 reads back as "3".
  long dim[] = {2, 3, 2};
  kyt_write_data(s, 1, 1, dim, data, MFloat, &err, &status);
  ASSERT_EQ(status, status_success) << err;
  kyt_close_data_file(s, &err, &status);

  s = kyt_open_data_file(in.c_str(), "read", &err, &status);
  ASSERT_GE(s, 0);
  ASSERT_EQ(kyt_read_header(s, 1, 1, "i1", &err, &status), 1);
  ASSERT_EQ(status, status_success) << err;
  EXPECT_EQ(element("i1", "Title"), "a;b {c} "); // the block key replaces the general key
  EXPECT_EQ(element("i1", "Owner"), "general");
  EXPECT_EQ(element("i1", "Comment"), long_value);
  EXPECT_EQ(element("i1", "Comment~1"), "<missing>");
  EXPECT_EQ(element("i1", "Dim_1"), "3");
  // No "KYT_"-prefixed key is copied into a header list.
  for (const std::string &key : walk("i1"))
    EXPECT_NE(key.rfind("KYT_", 0), 0u) << key;
  // A block that does not exist: result 0 and the list unchanged.
  EXPECT_EQ(kyt_read_header(s, 7, 1, "i1", &err, &status), 0);
  EXPECT_EQ(err, CouldNotFindHeader);
  EXPECT_EQ(status, status_error);
  kyt_close_data_file(s, &err, &status);

  // The general block is off now, so "Owner" can read back from block 2 only because the list
  // itself carried it.
  kyt_general_block(0);
  s = kyt_open_data_file(out.c_str(), "new", &err, &status);
  ASSERT_GE(s, 0);
  EXPECT_EQ(kyt_write_header(s, 2, 1, "i1", &err, &status), 1);
  kyt_close_data_file(s, &err, &status);
  ASSERT_EQ(status, status_success) << err;
  s = kyt_open_data_file(out.c_str(), "read", &err, &status);
  ASSERT_GE(s, 0);
  const char *value = nullptr;
  for (const char *key : {"Title", "Owner", "Comment", "Dim_2"}) {
    ASSERT_EQ(kyt_read_header_string(s, 2, 1, key, &value, &err, &status), 1) << key;
    EXPECT_EQ(value, element("i1", key)) << key;
  }
  // On output ";" becomes "\:" and "{" "}" become "\(" "\)". The value is quoted because of its
  // trailing blank.
  EXPECT_NE(test_support::read_file(out).find("Title = \"a\\:b \\(c\\) \" ;"), std::string::npos);
  kyt_close_data_file(s, &err, &status);
}

TEST_F(HeaderList, ElementsAndTheirStatistics) {
  ASSERT_EQ(kyt_new_header("h"), 1);
  // Title is added three times, so KeyUpdateCount is 3. The value changes only from nothing to "a"
  // and from "a" to "bb", so ValueUpdateCount is 2. The shortest and longest values have lengths 1
  // and 2.
  for (const char *v : {"a", "a", "bb"})
    kyt_add_header_element("h", "Title", v, &err, &status);
  kyt_add_header_element("h", "Empty", "", &err, &status);
  struct Row {
    const char *key, *stat;
    unsigned long value;
    int error;
  };
  // Key and statistic names match regardless of case and blanks, as "title" and "max val len"
  // show. An unknown key gives 0 with success; an unknown statistic name gives
  // CouldNotFindStatParamKey.
  const Row rows[] = {
      {"Title", "KeyUpdateCount", 3, RoutineSucceeded},
      {"title", "ValueUpdateCount", 2, RoutineSucceeded},
      {"Title", "MinValLen", 1, RoutineSucceeded},
      {"Title", "max val len", 2, RoutineSucceeded},
      {"Empty", "ValueUpdateCount", 0, RoutineSucceeded},
      {"Nothing", "KeyUpdateCount", 0, RoutineSucceeded},
      {"Title", "Length", 0, CouldNotFindStatParamKey},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(kyt_stat_header_element("h", r.key, r.stat, &err, &status), r.value) << r.stat;
    EXPECT_EQ(err, r.error) << r.stat;
  }
  // Lookup ignores case, and the last value added wins.
  EXPECT_EQ(element("h", "TITLE"), "bb");
  const std::string listing =
      test_support::capture(stdout, [] { kyt_print_header_stat(stdout, "h", 0, 0); });
  EXPECT_NE(listing.find("Title = bb"), std::string::npos) << listing;
  EXPECT_NE(listing.find("KeyUpdateCount = 3, ValueUpdateCount = 2"), std::string::npos);
  // All lists, greatest name first.
  kyt_new_header("a");
  const std::string all =
      test_support::capture(stdout, [] { kyt_print_header(stdout, nullptr, 0, 1); });
  // "h" is printed before "a".
  EXPECT_LT(all.find("\"h\""), all.find("\"a\""));
  EXPECT_NE(all.find("2 header lists"), std::string::npos);
  // A null value pointer is accepted. An absent key in a known list returns 0 but leaves status at
  // success, unlike an unknown list.
  EXPECT_EQ(kyt_search_header_element("h", "Nothing", nullptr, &err, &status), 0);
  EXPECT_EQ(status, status_success);
  EXPECT_EQ(kyt_delete_header_element("h", "Title", &err, &status), 1);
  EXPECT_EQ(element("h", "Title"), "<missing>");
  // Emptied by a new start.
  kyt_new_header("h");
  EXPECT_EQ(element("h", "Empty"), "<missing>");
}

TEST_F(HeaderList, UnknownListsAreErrors) {
  const char *key = nullptr, *value = nullptr;
  // The braced initializers run left to right, so the checks after the loop see only what the last
  // call, kyt_write_header, left in err and status.
  const int results[] = {
      kyt_first_header_element("none", &key, &value, &err, &status),
      kyt_next_header_element("none", &key, &value, &err, &status),
      kyt_search_header_element("none", "k", &value, &err, &status),
      kyt_add_header_element("none", "k", "v", &err, &status),
      kyt_delete_header_element("none", "k", &err, &status),
      static_cast<int>(kyt_stat_header_element("none", "k", "MinValLen", &err, &status)),
      kyt_write_header(0, 1, 1, "none", &err, &status),
  };
  for (int r : results)
    EXPECT_EQ(r, 0);
  EXPECT_EQ(err, CouldNotFindHeaderKey);
  EXPECT_EQ(status, status_error);
  // Freeing an unknown list returns 0.
  EXPECT_EQ(kyt_free_header("none"), 0);
}

TEST_F(HeaderList, KeysThatWouldBreakAHeaderAreRefused) {
  kyt_new_header("bad");
  // Each of these keys contains a character that ends or opens a header construct, or starts with
  // "#"; every one is refused with CouldNotInsertSymbol.
  for (const char *key : {"A}\r\nB", "A=B", "A;B", "A{B", "A\nB", "#A"}) {
    EXPECT_EQ(kyt_add_header_element("bad", key, "v", &err, &status), 0) << key;
    EXPECT_EQ(err, CouldNotInsertSymbol);
  }
  EXPECT_TRUE(walk("bad").empty());

  // A reader takes "{" into a key; such a list is not written back at all.
  const std::string in = dir.path("in.kyt"), out = dir.path("out.kyt");
  // A hand-made header whose last key contains "{", which the reader accepts as part of the key.
  test_support::write_file(in, "{\r\nKYT_DataBlockID = 1.Image.Psd ;\r\nTitle = t ;\r\n"
                               "A{B = v ;\r\n}\n");
  int s = kyt_open_data_file(in.c_str(), "read", &err, &status);
  ASSERT_GE(s, 0);
  ASSERT_EQ(kyt_read_header(s, 1, 1, "copy", &err, &status), 1);
  EXPECT_EQ(element("copy", "A{B"), "v");
  const int o = kyt_open_data_file(out.c_str(), "new", &err, &status);
  ASSERT_GE(o, 0);
  EXPECT_EQ(kyt_write_header(o, 1, 1, "copy", &err, &status), 0);
  EXPECT_EQ(err, CouldNotInsertSymbol);
  kyt_close_data_file(o, &err, &status);
  EXPECT_EQ(status, status_success);
  EXPECT_EQ(test_support::read_file(out), "");
}

TEST_F(HeaderList, WalkFollowsTheKeyOrderTable) {
  kyt_new_header("w");
  for (const char *k : {"Title", "Dim_2", "Dim_1", "Size", "ByteOrder", "Image", "Time"})
    kyt_add_header_element("w", k, "v", &err, &status);
  // The walk does not follow insertion order: the same seven keys come out in a fixed order.
  EXPECT_EQ(walk("w"), (std::vector<std::string>{"ByteOrder", "Dim_1", "Dim_2", "Title", "Time",
                                                 "Image", "Size"}));
  // A null-terminated pattern table. Keys matching "T*" come first, then the rest, and each group
  // shows in alphabetical order: Time before Title, Image before Size.
  const char *only_t[] = {"T*", nullptr};
  kyt_keyorder_set_table(only_t);
  EXPECT_EQ(walk("w"), (std::vector<std::string>{"Time", "Title", "ByteOrder", "Dim_1", "Dim_2",
                                                 "Image", "Size"}));
  // An element removed during the walk is passed over.
  const char *key = nullptr, *value = nullptr;
  kyt_first_header_element("w", &key, &value, &err, &status);
  EXPECT_STREQ(key, "Time");
  // Title is the next key the walk would return; deleting it makes the next call skip straight to
  // ByteOrder.
  kyt_delete_header_element("w", "Title", &err, &status);
  kyt_next_header_element("w", &key, &value, &err, &status);
  EXPECT_STREQ(key, "ByteOrder");
  // An empty list hands out nothing.
  kyt_new_header("empty");
  // The call succeeds but sets key to null, which is how walk() ends at once.
  EXPECT_EQ(kyt_first_header_element("empty", &key, &value, &err, &status), 1);
  EXPECT_EQ(key, nullptr);
}

TEST_F(HeaderList, DumpFormats) {
  const std::string name = dir.path("dump.kyt");
  int s = kyt_open_data_file(name.c_str(), "new", &err, &status);
  ASSERT_GE(s, 0);
  kyt_write_header_string(s, 1, 1, "Title", "one", &err, &status);
  kyt_write_header_string(s, 2, 1, "Title", "two", &err, &status);
  kyt_write_header_string(s, 2, 1, "Time", "t2", &err, &status);
  kyt_close_data_file(s, &err, &status);
  s = kyt_open_data_file(name.c_str(), "read", &err, &status);
  ASSERT_GE(s, 0);
  const char *keywords[] = {"Title", "Time", nullptr};
  // Both selection arrays end in nullptr. A null array means no selection by blocks or keywords.
  const char *blocks[] = {"2", nullptr};
  auto dump = [&](int format, const char *const *b, const char *const *k) {
    return test_support::capture(stdout, [&] { kyt_dump(stdout, s, format, nullptr, b, k); });
  };
  // Format 0 nests file, chain, block and keyword lines, ending each with CRLF.
  EXPECT_EQ(dump(0, nullptr, keywords), "file = " + name +
                                            "\r\nchain = Image.Psd\r\n  block = 1\r\n   Title = "
                                            "one\r\n  block = 2\r\n   Title = two\r\n   Time = "
                                            "t2\r\n");
  // Format 1 prints one tab-separated row per block. Block 1 has no Time, so its row ends in an
  // empty field before CRLF.
  EXPECT_EQ(dump(1, nullptr, keywords),
            name + "\tImage.Psd\t1\tone\t\r\n" + name + "\tImage.Psd\t2\ttwo\tt2\r\n");
  // Without keywords, format 1 lists the block numbers of the chain in one row.
  EXPECT_EQ(dump(1, nullptr, nullptr), name + "\tImage.Psd\t1\t2\r\n");
  EXPECT_EQ(dump(2, blocks, keywords), "two\tt2\r\n");
  // Format 6 gives the same values as format 2 but ends the line with LF only.
  EXPECT_EQ(dump(6, blocks, keywords), "two\tt2\n");
  const std::string positions = dump(10001, blocks, keywords);
  EXPECT_NE(positions.find("   HeaderBlockPos = "), std::string::npos);
  EXPECT_NE(positions.find("      KeyPos = "), std::string::npos);
  EXPECT_EQ(positions.substr(positions.size() - 4), "\r\n\r\n");
  kyt_close_data_file(s, &err, &status);
}

} // namespace
