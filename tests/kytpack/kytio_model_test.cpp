// The in-memory file model: key order, symbol lists, chains and blocks, their
// numbers and identifications, versions and the key order table.
#include "datafile/kytio.h"
#include "kytio_keyorder.h"
#include "kytio_model.h"

#include "capture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <strings.h>

namespace {

int sign(int v) {
  // Reduces any int to -1, 0 or 1, so results can be compared by sign alone.
  return (v > 0) - (v < 0);
}

// The key comparison step by step, as a plain reference for the sort keys.
int reference_depth(const std::string &key) {
  // Blanks around the key are ignored. A key without '~' has depth 0. A '~' followed by anything
  // other than one to nine digits with a positive value gives -1, so "Title~a", "Title~" and
  // "Title~0" all get -1 while "Title~12" gets 12.
  std::size_t b = 0, e = key.size();
  while (b < e && std::isspace(static_cast<unsigned char>(key[b])))
    ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(key[e - 1])))
    --e;
  const std::string t = key.substr(b, e - b);
  const std::size_t tilde = t.find('~');
  if (tilde == std::string::npos) return 0;
  const std::string digits = t.substr(tilde + 1);
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  const int depth = std::stoi(digits);
  return depth > 0 ? depth : -1;
}

std::string reference_base(const std::string &key, int depth, bool upper) {
  std::string base;
  // Only the first 64 characters count, and '~' ends the base only for a valid depth. Non-graphic
  // characters such as blanks are dropped, so "Dim _1" and "Dim_1" share a base. Modes 1 and 2
  // also fold to upper case.
  for (std::size_t i = 0; i < key.size() && i < 64; ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (depth > 0 && c == '~') break;
    if (std::isgraph(c)) base.push_back(static_cast<char>(upper ? std::toupper(c) : c));
  }
  return base;
}

int reference_compare(const std::string &k1, const std::string &k2, int mode) {
  // Keys starting with KYT_, in any case, come before all others whatever follows.
  const bool kyt1 = strncasecmp(k1.c_str(), "KYT_", 4) == 0;
  const bool kyt2 = strncasecmp(k2.c_str(), "KYT_", 4) == 0;
  if (kyt1 != kyt2) return kyt1 ? -1 : 1;
  const int d1 = reference_depth(k1), d2 = reference_depth(k2);
  std::string b1 = reference_base(k1, d1, mode != 0), b2 = reference_base(k2, d2, mode != 0);
  int r;
  if (mode == 2) {
    // Mode 2 compares block numbers. The sign goes first, then leading zeros, keeping a single
    // zero when only zeros remain, so "000" and "0" both become "0" and "+5" equals "5".
    auto strip = [](std::string &b) {
      bool neg = false;
      if (!b.empty() && (b[0] == '+' || b[0] == '-')) {
        neg = b[0] == '-';
        b.erase(0, 1);
      }
      const std::size_t nz = b.find_first_not_of('0');
      b.erase(0, nz == std::string::npos ? (b.empty() ? 0 : b.size() - 1) : nz);
      return neg;
    };
    const bool n1 = strip(b1), n2 = strip(b2);
    if (n1 != n2) return n1 ? -1 : 1;
    // Once both are padded with zeros to the same length, a plain string comparison is numeric.
    // For two negatives the result is reversed: "-2" against "-10" compares "02" with "10", gets
    // -1 and returns 1.
    if (b1.size() < b2.size()) b1.insert(0, b2.size() - b1.size(), '0');
    if (b2.size() < b1.size()) b2.insert(0, b1.size() - b2.size(), '0');
    r = sign(b1.compare(b2));
    if (n1) r = -r;
  } else {
    r = sign(b1.compare(b2));
  }
  // Equal bases are ordered by depth. The plain key comes first, then valid depths ascending, and
  // an invalid depth (-1) after all of them.
  if (r != 0) return r;
  if (d1 == d2) return 0;
  if (d1 < 0) return 1;
  if (d2 < 0) return -1;
  return d1 < d2 ? -1 : 1;
}

TEST(CompareKeys, OrdersByTable) {
  struct Row {
    const char *a;
    const char *b;
    int mode;
    int expected;
  };
  const Row rows[] = {
      // Format keys first, in any case.
      {"KYT_DataBlockID", "ByteOrder", 1, -1},
      {"kyt_something", "ByteOrder", 1, -1},
      {"ByteOrder", "KYT_HeaderSize", 1, 1},
      // Case and white space do not count; punctuation does.
      {"Dim_1", "dim_1", 1, 0},
      {"Dim_1", "Dim _1", 1, 0},
      {"Dim_1", "dim_1", 0, -1},
      {"Image.Psd", "ImagePsd", 1, -1},
      // Continuation keys follow their base; a depth that is no number sorts last.
      {"Title", "Title~1", 1, -1},
      {"Title~1", "Title~2", 1, -1},
      {"Title~2", "title~a", 1, -1},
      {"Title", "title~a", 1, -1},
      {"Title~x", "Title~y", 1, -1},
      {"Title~10", "Title~9", 1, 1},
      // Numeric block keys.
      {"-1", "9", 2, -1},
      {"9", "10", 2, -1},
      {"10", "010", 2, 0},
      {"+5", "5", 2, 0},
      {"-2", "-10", 2, 1},
      {"000", "0", 2, 0},
      {"All", "1", 2, 1},
  };
  for (const Row &r : rows) {
    // Each row is also checked with its keys swapped, which catches a comparison that is not
    // antisymmetric.
    EXPECT_EQ(sign(compare_keys(r.a, r.b, r.mode)), r.expected) << r.a << " vs " << r.b;
    EXPECT_EQ(sign(compare_keys(r.b, r.a, r.mode)), -r.expected) << r.b << " vs " << r.a;
  }
}

TEST(CompareKeys, AgreesWithThePlainReferenceOnGeneratedKeys) {
  // The fixed seed gives the same keys on every run. The alphabet mixes zeros, signs, '~', case,
  // blanks and KYT_ so that each branch of the reference is reached.
  std::mt19937 rng(12345);
  const std::string alphabet = "0001299aAbB +-~.#!kyt_KYT_ ";
  std::vector<std::string> keys = {"", "0", "00", "-0", "+", "-", "KYT_", "kyt_a", "~1"};
  for (int i = 0; i < 300; ++i) {
    std::string k;
    const int len = static_cast<int>(rng() % 7);
    for (int j = 0; j < len; ++j)
      k.push_back(alphabet[rng() % alphabet.size()]);
    if (rng() % 4 == 0) k = "KYT_" + k;
    if (rng() % 4 == 0) k += "~" + std::to_string(rng() % 12);
    keys.push_back(k);
  }
  for (int mode = 0; mode <= 2; ++mode)
    for (const std::string &a : keys)
      for (const std::string &b : keys)
        ASSERT_EQ(compare_keys(a.c_str(), b.c_str(), mode), reference_compare(a, b, mode))
            << "mode " << mode << ": \"" << a << "\" vs \"" << b << "\"";
}

// The blocks of one image number: the image, its variance, then the other
// chains by magnitude, positive before negative, up to the ends of long.
TEST(CompareChains, ImageVarianceThenByMagnitude) {
  const long big = std::numeric_limits<long>::max(), low = std::numeric_limits<long>::min();
  // Listed in the expected order: 1 and -1 first, then 0, then each magnitude with the positive
  // chain before the negative. The minimum of long comes last because its magnitude exceeds the
  // maximum.
  const std::vector<long> in_order = {1, -1, 0, 2, -2, 3, 2000000000, -2000000000, big, -big, low};
  for (std::size_t i = 0; i < in_order.size(); ++i)
    for (std::size_t j = 0; j < in_order.size(); ++j) {
      const int r = kyt_compare_chains(in_order[i], in_order[j]);
      // Every pair is compared, including each chain with itself, so the sign of the result must
      // match the order of the two indices.
      EXPECT_EQ((r > 0) - (r < 0), (i > j) - (i < j)) << in_order[i] << " " << in_order[j];
    }
}

// An unknown sortmode is said and taken as 0; the process goes on.
TEST(CompareKeys, UnknownSortmodeIsSaidAndTakenAsZero) {
  for (int mode : {3, -1}) {
    // r starts at 2, outside -1..1, so a call that never assigned it would fail the second check.
    int r = 2;
    EXPECT_EQ(test_support::capture_stderr([&] { r = compare_keys("B", "a", mode); }),
              "ERROR: Unknown sortmode\n");
    EXPECT_EQ(r, compare_keys("B", "a", 0));
  }
}

std::vector<std::string> keys_of(const DBlock &b) {
  std::vector<std::string> keys;
  for (const SElement &s : b.Symbols)
    keys.push_back(s.Key);
  return keys;
}

TEST(Symbols, InsertKeepsOrderAndFirstSpelling) {
  DBlock b;
  insert_symbol(b, "Title~2", "c");
  insert_symbol(b, "title~a", "d");
  insert_symbol(b, "Title", "a");
  insert_symbol(b, "Title~1", "b");
  insert_symbol(b, "KYT_X", "k");
  insert_symbol(b, "TITLE", "A");
  // "TITLE" updates the value of the existing Title rather than adding a key, so the first
  // spelling stays. The order is that of compare_keys: KYT_X first, continuations after their
  // base, and the invalid depth ~a last.
  EXPECT_EQ(keys_of(b),
            (std::vector<std::string>{"KYT_X", "Title", "Title~1", "Title~2", "title~a"}));
  EXPECT_EQ(search_symbol(b, " title ")->Value, "A");

  // insert_symbol_root puts the key at the front, outside the sorted order.
  insert_symbol_root(b, "Zeta", "z");
  EXPECT_EQ(b.Symbols.front().Key, "Zeta");

  EXPECT_TRUE(update_symbol(b, "Title", "B"));
  // A value longer than the stored one is refused and the old value stays, as the next check
  // shows.
  EXPECT_FALSE(update_symbol(b, "Title", "longer"));
  EXPECT_EQ(search_symbol(b, "Title")->Value, "B");
  EXPECT_TRUE(remove_symbol(b, "Title~1"));
  EXPECT_FALSE(remove_symbol(b, "Title~1"));
  // 3 + 4 + Σ(key + value + 7)
  unsigned long expected = 7;
  for (const SElement &s : b.Symbols)
    expected += s.Key.size() + s.Value.size() + 7;
  // The sum runs over the symbols left after the update and the removal, Zeta included.
  EXPECT_EQ(netto_header_length(b), expected);
}

TEST(Symbols, LongKeysAreCutWithWarning) {
  DBlock b;
  const std::string key(70, 'k');
  const std::string err = test_support::capture_stderr([&] { insert_symbol(b, key.c_str(), "v"); });
  // A 70-character key keeps its first 64 characters, and the warning gives the original length
  // and key.
  EXPECT_EQ(b.Symbols.front().Key, std::string(64, 'k'));
  EXPECT_EQ(err, "\nWARNING: The length 70 of " + key + "... exceeds 64\n");
}

TEST(Symbols, UpdateSymbolPadsToTheOldLength) {
  DBlock b;
  insert_symbol(b, "KYT_DataBlocks", "Undetermined");
  ASSERT_TRUE(update_symbol(b, "KYT_DataBlocks", "2"));
  // The old value had 12 characters, so "2" is followed by 11 blanks.
  EXPECT_EQ(search_symbol(b, "KYT_DataBlocks")->Value, "2           ");
}

TEST(Strings, LongValuesSpreadOverContinuationKeysAndShrinkBack) {
  DBlock b;
  const std::string plain(3000, 'x');
  ASSERT_NE(insert_string(b, "Title", plain.c_str()), nullptr);
  ASSERT_EQ(keys_of(b), (std::vector<std::string>{"Title", "Title~1", "Title~2"}));
  // The 3000 characters are spread as 1021 in Title, 1021 in Title~1 and the remaining 958 in
  // Title~2. search_string joins them back into one value.
  EXPECT_EQ(search_symbol(b, "Title~1")->Value.size(), 1021u);
  EXPECT_EQ(search_symbol(b, "Title~2")->Value.size(), 958u);
  EXPECT_EQ(search_string(b, "Title")->String, plain);

  insert_string(b, "Title", std::string(1500, 'y').c_str());
  // A shorter value of 1500 characters drops Title~2, which is no longer needed, leaving 1021 +
  // 479.
  EXPECT_EQ(keys_of(b), (std::vector<std::string>{"Title", "Title~1"}));
  EXPECT_EQ(search_string(b, "title")->String, std::string(1500, 'y'));

  // Removing the string deletes the base key together with its continuation keys, leaving the
  // block empty.
  EXPECT_TRUE(remove_string(b, "Title"));
  EXPECT_TRUE(b.Symbols.empty());
  EXPECT_EQ(search_string(b, "Title"), nullptr);
}

TEST(Strings, GeneralBlockSuppliesDefaultsExceptFormatKeys) {
  DFile f;
  DBlock *g = insert_data_block(*insert_data_chain(f, "General"), "All");
  f.GeneralBlock = g;
  insert_string(*g, "Dummy", "-1");
  insert_string(*g, "KYT_BinarySize", "512");
  DBlock *b = insert_data_block(*insert_data_chain(f, "Image.Psd"), "1");
  ASSERT_NE(search_general(*b, "Dummy"), nullptr);
  EXPECT_EQ(search_general(*b, "Dummy")->String, "-1");
  // Keys starting with KYT_ are never taken from the general block, so block 1 finds no
  // KYT_BinarySize even though the general block has one.
  EXPECT_EQ(search_general(*b, "KYT_BinarySize"), nullptr);
  // A value in the block itself takes precedence over the general block.
  insert_string(*b, "Dummy", "0");
  EXPECT_EQ(search_general(*b, "Dummy")->String, "0");
}

TEST(Chains, BlocksOrderNumericallyAndNumbersSort) {
  DFile f;
  DChain *images = insert_data_chain(f, "Image.Psd");
  insert_data_chain(f, "General");
  insert_data_chain(f, "Image.Error");
  insert_data_chain(f, "Image.Psd.3");
  // Chain keys match regardless of case, so this returns the chain already there.
  EXPECT_EQ(insert_data_chain(f, "image.psd"), images);
  for (const char *key : {"10", "9", "010", "-1"})
    insert_data_block(*images, key);
  std::vector<std::string> order;
  for (const DBlock &b : images->BlockList)
    order.push_back(b.BlockKey);
  EXPECT_EQ(order, (std::vector<std::string>{"-1", "9", "10"}));

  ASSERT_TRUE(update_chain_info(*images));
  // The numbers array starts with its count: three blocks, then -1, 9 and 10.
  EXPECT_EQ(images->BlockNumbers, (std::vector<long>{3, -1, 9, 10}));
  ASSERT_TRUE(update_file_info(f));
  // General is chain 0, Image.Psd 1, Image.Psd.3 3 and Image.Error -1, in the order of
  // compare_chains.
  EXPECT_EQ(f.ChainNumbers, (std::vector<long>{4, -1, 0, 1, 3}));

  // A chain key that yields no number, such as Other, makes update_file_info fail and report it.
  insert_data_chain(f, "Other");
  const std::string err = test_support::capture_stderr([&] { EXPECT_FALSE(update_file_info(f)); });
  EXPECT_EQ(err.rfind("update_file_info: ", 0), 0u) << err;

  // A block key that is no number makes update_chain_info fail, naming the key.
  insert_data_block(*images, "x");
  const std::string err2 =
      test_support::capture_stderr([&] { EXPECT_FALSE(update_chain_info(*images)); });
  EXPECT_EQ(err2.rfind("update_chain_info->num_str2long(x,...):", 0), 0u) << err2;

  DChain *three = search_data_chain(f, "Image.Psd.3");
  f.ActiveBlock = insert_data_block(*three, "1");
  // Freeing the chain that holds the active block also sets ActiveBlock back to null.
  free_data_chain(f, three);
  EXPECT_EQ(search_data_chain(f, "Image.Psd.3"), nullptr);
  EXPECT_EQ(f.ActiveBlock, nullptr);
}

TEST(Chains, KeysAndIdentifications) {
  const std::pair<long, const char *> defaults[] = {{0, "General"},
                                                    {1, "Image.Psd"},
                                                    {2, "Image.Psd.2"},
                                                    {-1, "Image.Error"},
                                                    {-3, "Image.Error.3"}};
  for (const auto &[n, key] : defaults)
    EXPECT_EQ(default_chainkey(n), key) << n;

  DFile f;
  f.GeneralBlock = insert_data_block(*insert_data_chain(f, "General"), "All");
  insert_string(*f.GeneralBlock, "KYT_DataKey-2", "Mask.Psd");
  EXPECT_EQ(chain_key(f, 2), "Mask.Psd");
  // Chain 2 is named by KYT_DataKey-2 in the general block. Chain 3 has no such key and falls back
  // to its default key.
  EXPECT_EQ(chain_key(f, 3), "Image.Psd.3");

  DBlock *b = insert_data_block(*insert_data_chain(f, "Image.Psd"), "7");
  EXPECT_STREQ(block_id(*b), "7.Image.Psd");
  EXPECT_STREQ(header_id(2), "KH:000002:000000:000000");
  std::string blockkey, chainkey;
  // The block key is the part before the first dot; the chain key is everything after it.
  split_block_id("12.Image.Psd.2", blockkey, chainkey);
  EXPECT_EQ(blockkey, "12");
  EXPECT_EQ(chainkey, "Image.Psd.2");
}

TEST(Versions, ReadFromFirstDigitAndCompare) {
  struct Row {
    const char *text;
    bool ok;
    unsigned major, minor;
  };
  // Parsing starts at the first digit, so a leading V or blank is skipped. A missing or unreadable
  // minor part reads as 0, and text without any digit fails.
  const Row rows[] = {{"2.42", true, 2, 42}, {"V1.00", true, 1, 0}, {"3", true, 3, 0},
                      {" 2.x", true, 2, 0},  {"none", false, 0, 0}, {"", false, 0, 0}};
  for (const Row &r : rows) {
    DFVersion v{};
    EXPECT_EQ(str2version(r.text, v), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(v.Major, r.major) << r.text;
      EXPECT_EQ(v.Minor, r.minor) << r.text;
    }
  }
  // Versions compare by major number first, then by minor.
  EXPECT_LT(compare_versions({2, 0}, {2, 42}), 0);
  EXPECT_GT(compare_versions({2, 0}, {1, 99}), 0);
}

TEST(KeyOrder, PatternMatching) {
  struct Row {
    const char *key;
    const char *pattern;
    bool match;
  };
  // Keys match regardless of case. A '*' stands for any run of characters, the blank in "Offset_
  // 1" included, and a key must match the whole pattern, not merely contain it.
  const Row rows[] = {
      {"Dim_1", "Dim_*", true},        {"dim_12", "Dim_*", true},  {"Dummy", "Dummy", true},
      {"DDummy", "Dummy", false},      {"Dummy2", "Dummy", false}, {"HeaderID", "H*", true},
      {"Title", "T*", true},           {"Time", "T**e", true},     {"Tim", "T*e", false},
      {"Offset_ 1", "Offset_*", true}, {"XHeader", "H*", false},   {"Center_1", "C*_*", true},
  };
  for (const Row &r : rows)
    EXPECT_EQ(keyorder_compare(r.key, r.pattern) == 0, r.match) << r.key << " ~ " << r.pattern;
}

TEST(KeyOrder, WalkPutsFormatKeysThenTableThenRest) {
  DBlock b;
  for (const char *key : {"Title", "Dim_2", "Dim_1", "Size", "ByteOrder", "Image"})
    insert_symbol(b, key, "v");
  insert_symbol_root(b, "KYT_DataBlockID", "1.Image.Psd");
  std::vector<std::string> order;
  for (SElement *s : keyorder_walk(b.Symbols, true))
    order.push_back(s->Key);
  // With the default table, KYT_ keys come first, then the keys the table names in table order,
  // then the rest (Image, Size) in their sorted order.
  EXPECT_EQ(order, (std::vector<std::string>{"KYT_DataBlockID", "ByteOrder", "Dim_1", "Dim_2",
                                             "Title", "Image", "Size"}));

  const char *const only_t[] = {"T*", nullptr};
  // The table is global and ends with a null entry. It is set back with nullptr before the check,
  // so later tests again see the default.
  kyt_keyorder_set_table(only_t);
  insert_symbol(b, "Time", "v");
  order.clear();
  for (SElement *s : keyorder_walk(b.Symbols, true))
    order.push_back(s->Key);
  kyt_keyorder_set_table(nullptr);
  EXPECT_EQ(order, (std::vector<std::string>{"KYT_DataBlockID", "Time", "Title", "ByteOrder",
                                             "Dim_1", "Dim_2", "Image", "Size"}));

  const std::string listing =
      test_support::capture_stdout([] { kyt_keyorder_print_table(stdout); });
  EXPECT_EQ(listing.rfind("keyorder_DefaultTable[0] = ByteOrder\n", 0), 0u);
  EXPECT_NE(listing.find("keyorder_DefaultTable[40] = H*\n"), std::string::npos);
}

TEST(FileTable, LowestFreeEntryAndReset) {
  // Resets the whole file table, so the test starts with no entry in use.
  kyt_free_data_file();
  DFile *table = file_table();
  EXPECT_EQ(new_stream(), 0);
  table[0].Used = 1;
  table[0].Name = "a";
  table[0].Channel.reset(std::tmpfile());
  insert_data_chain(table[0], "General");
  EXPECT_EQ(new_stream(), 1);
  // With all KytMaxFiles entries in use there is no free stream, and new_stream returns -1.
  for (int i = 1; i < KytMaxFiles; ++i)
    table[i].Used = 1;
  EXPECT_EQ(new_stream(), -1);
  kyt_free_data_file();
  EXPECT_EQ(new_stream(), 0);
  // The reset drops the chains, closes the channel and restores a block boundary of 512 in entry
  // 0.
  EXPECT_TRUE(table[0].ChainList.empty());
  EXPECT_EQ(table[0].Channel, nullptr);
  EXPECT_EQ(table[0].BlockBoundary, 512u);
  EXPECT_EQ(kyt_maxfiles(), 20);
  EXPECT_EQ(kyt_maxdimensions(), 512);
}

} // namespace
