// Tests of the kyt value text: encoding, decoding, line breaking and
// continuation keys.
#include "kytio_value.h"

#include "datafile/kytio.h"
#include "guarded_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The plain text as it reads back: every newline (CR, CR LF, LF) is LF.
std::string newlines_as_lf(const std::string &plain) {
  std::string out;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (plain[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < plain.size() && plain[i + 1] == '\n') ++i;
    } else {
      out.push_back(plain[i]);
    }
  }
  return out;
}

std::string decode(const std::string &text) {
  return val2str(text.c_str());
}

std::string decode_all(const std::vector<std::string> &pieces) {
  std::string plain;
  for (const std::string &piece : pieces)
    plain += decode(piece);
  return plain;
}

// The single value text that stores `plain` under a short key, unbroken.
std::string on_disk(const std::string &plain) {
  const std::vector<std::string> pieces = value_pieces("Title", plain.c_str(), 0);
  EXPECT_EQ(pieces.size(), 1u) << plain;
  return pieces.empty() ? std::string() : pieces[0];
}

TEST(KytValueEncode, ValueTextOnDiskAndBack) {
  const struct {
    std::string plain;
    std::string text;
  } rows[] = {
      {"", "\"\""},
      {"abc", "abc"},
      {" a", "\" a\""},
      {"a ", "\"a \""},
      {"  a b  ", "\"  a b  \""},
      {"\ta", "\"\ta\""},
      {"a\f", "\"a\f\""},
      {"a;b{c}", "a\\:b\\(c\\)"},
      {"a\\b", "a\\\\b"},
      {"\\", "\\\\"},
      {"a\nb", "a\\lb"},
      {"a\r\nb", "a\\lb"},
      {"a\rb", "a\\lb"},
      {"a\n\rb", "a\\l\\lb"},
      {"a\r\n\r\nb", "a\\l\\lb"},
      {"a\n", "\"a\\l\""}, // the encoded text ends with the CR LF of the newline
      {"\na", "\\la"},
      {"a\"b", "a\"b"},
      {"\"q\"", "\"\"q\"\""},
      {"\"", "\"\"\""},
      {"x=1 # y", "x=1 # y"},
      {"()[]*", "()[]*"},
  };
  for (const auto &row : rows) {
    const std::string text = on_disk(row.plain);
    EXPECT_EQ(text, row.text) << "plain: " << row.plain;
    EXPECT_EQ(decode(text), newlines_as_lf(row.plain)) << "plain: " << row.plain;
  }
}

TEST(KytValueEncode, Str2valKeepsTheCountedLineEndAndReportsTheRest) {
  char buffer[KytValueBufferLen];
  const char *plain = "a\nb";
  const char *next = nullptr;
  ASSERT_EQ(str2val(buffer, sizeof buffer, plain, &next), buffer);
  EXPECT_STREQ(buffer, "a\\l\r\nb");
  EXPECT_EQ(next, plain + 3);
  // The CR LF goes again before the text is stored.
  char stored[KytValueBufferLen];
  EXPECT_STREQ(breakval(stored, sizeof stored, buffer, -1, -1), "a\\lb");

  EXPECT_STREQ(str2val(buffer, sizeof buffer, nullptr, &next), "\"\"");
  EXPECT_STREQ(next, "");
}

// Where a piece ends: 1021 positions, a newline counting four while four remain,
// a pair at the last position taken whole unless the text is quoted at its start.
TEST(KytValueEncode, PieceBorder) {
  const std::string x1017(1017, 'x');
  const std::string x1018(1018, 'x');
  const std::string x1019(1019, 'x');
  const std::string x1020(1020, 'x');
  const struct {
    std::string plain;
    std::size_t piece_len; // as stored
    std::size_t consumed;
  } rows[] = {
      {std::string(3000, 'x'), 1021, 1021},
      {x1017 + "\nyy", 1021, 1018},       // four left: the newline fills them, its CR LF quotes
      {x1018 + "\nyy", 1021, 1020},       // three left: backslash "l" and one more character
      {x1020 + "\nyy", 1022, 1021},       // one left: backslash "l" taken whole
      {x1020 + "\r\nyy", 1022, 1022},     // CR LF stays one newline
      {x1020 + ";yy", 1022, 1021},        // pair at the last position
      {" " + x1019 + ";yy", 1022, 1020},  // quoted: the pair would make 1024
      {" " + x1019 + "\nyy", 1022, 1020}, // the same for a newline
      {x1020 + " yy", 1023, 1021},        // a last blank: quoted 1021 characters
      {" " + x1020 + "yy", 1023, 1021},   // a first blank
  };
  for (const auto &row : rows) {
    char buffer[KytValueBufferLen];
    const char *next = nullptr;
    str2val(buffer, sizeof buffer, row.plain.c_str(), &next);
    EXPECT_EQ(next - row.plain.c_str(), static_cast<std::ptrdiff_t>(row.consumed));

    const std::vector<std::string> pieces = value_pieces("Title", row.plain.c_str(), 0);
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces[0].size(), row.piece_len) << row.plain.substr(row.consumed - 3, 6);
    for (const std::string &piece : pieces)
      EXPECT_LE(piece.size(), KytMaxKeyTextLen);
    EXPECT_EQ(decode_all(pieces), newlines_as_lf(row.plain));
  }
}

TEST(KytValueEncode, SmallBufferTakesWholeCharactersAndPairs) {
  const struct {
    const char *plain;
    std::size_t buflen;
    const char *text;
    std::size_t consumed;
  } rows[] = {
      {"a;b;c", 5, "a\\:b", 3},    {"a;b;c", 4, "a\\:", 2}, {"a;b;c", 3, "a", 1},
      {" ab", 5, "\" a\"", 2},     {" ab", 3, "\"\"", 0},   {"ab", 2, "a", 1},
      {"a\nb", 8, "a\\l\r\nb", 3}, {"a\nb", 5, "a", 1},
  };
  for (const auto &row : rows) {
    GuardedBuffer buffer(row.buflen);
    const char *next = nullptr;
    ASSERT_EQ(str2val(buffer.data(), buffer.size(), row.plain, &next), buffer.data());
    EXPECT_EQ(buffer.text(), row.text) << row.plain << " in " << row.buflen;
    EXPECT_EQ(next, row.plain + row.consumed) << row.plain << " in " << row.buflen;
    EXPECT_TRUE(buffer.guards_intact());
  }
  GuardedBuffer none(0);
  const char *next = nullptr;
  EXPECT_EQ(str2val(none.data(), 0, "abc", &next), nullptr);
  EXPECT_TRUE(none.untouched());
}

TEST(KytValueDecode, EscapesQuotesAndLineEnds) {
  const struct {
    std::string text;
    std::string plain;
  } rows[] = {
      {"\\s\\t\\f\\v\\n\\r\\l", " \t\f\v\n\r\n"},
      {"a\\:b\\(c\\)", "a;b{c}"},
      {"a\\\\b", "a\\b"},
      {"a\\qb\\\"c", "aqb\"c"}, // unknown escape gives the character
      {"abc\\", "abc"},         // trailing backslash dropped
      {"ab\\\r\ncd", "abcd"},   // backslash line-end joins
      {"ab\\\rcd", "abcd"},
      {"ab\\\ncd", "abcd"},
      {"a\rb\nc\r\nd", "abcd"}, // unescaped line ends dropped
      {"  \t abc  \t", "abc"},
      {"\"  abc  \"", "  abc  "},
      {"  \" abc \"  ", " abc "},
      {"abc\"", "abc"},
      {"\"abc", "abc"},
      {"\"\"", ""},
      {"\"\"\"", "\""},
      {"\"", ""},
      {"", ""},
      {"a\\s", "a "},           // escaped white space stays
      {"a\\t  ", "a\t"},        // unescaped trailing blanks go, the escaped TAB stays
      {"a\\\"", "a\""},         // an escaped quote is not the closing quote
      {"a\" \"", "a\" "},       // only one trailing quote goes
      {"a\"\\\r\n", "a"},       // a join after the closing quote
      {"\"\\\r\n ab\"", " ab"}, // a join after the opening quote
  };
  for (const auto &row : rows)
    EXPECT_EQ(decode(row.text), row.plain) << row.text;
}

TEST(KytValueDecode, CutsToTheBuffer) {
  const struct {
    const char *text;
    std::size_t buflen;
    const char *plain;
  } rows[] = {
      {"\"abcdef\"", 4, "abc"}, {"a\\:b", 3, "a;"}, {"abc   ", 4, "abc"},
      {"ab\"", 3, "ab"},        {"abc", 1, ""},     {"a\\s\\s", 10, "a  "},
  };
  for (const auto &row : rows) {
    GuardedBuffer buffer(row.buflen);
    ASSERT_EQ(val2str(buffer.data(), buffer.size(), row.text), buffer.data());
    EXPECT_EQ(buffer.text(), row.plain) << row.text << " in " << row.buflen;
    EXPECT_TRUE(buffer.guards_intact());
  }
  GuardedBuffer none(0);
  EXPECT_EQ(val2str(none.data(), 0, "abc"), nullptr);
  EXPECT_TRUE(none.untouched());
}

TEST(KytValueBreak, Rules) {
  const struct {
    std::string text;
    long pos1;
    long pos2;
    std::string broken;
  } rows[] = {
      {"abcdefgh", 4, 4, "abc\\\r\ndef\\\r\ngh"},
      {"abcdefg", 4, 4, "abc\\\r\ndefg"},         // no break before a single last character
      {"abcdefgh", 2, 5, "a\\\r\nbcde\\\r\nfgh"}, // first line shorter
      {"ab\\:cd", 4, 4, "ab\\\r\n\\:cd"},         // the pair is not split
      {"a\\:\\:", 4, 3, "a\\:\\\r\n\\:"},
      {"ab cdefg", 6, 6, "ab \\\r\ncdefg"}, // after the last blank
      {"a b cdefghij", 6, 6, "a b \\\r\ncdefg\\\r\nhij"},
      {"a\\lb\r\nc", -1, 4, "a\\lbc"},       // raw line ends dropped
      {"a\\lb\r\nc", 3, -1, "a\\\r\n\\lbc"}, // only the first line is broken
      {"ab\\\r\n:", -1, -1, "ab:"},          // an old break is dropped, not made an escape
      {"ab\\\\\r\n:", -1, -1, "ab\\\\:"},
      {"abcdef", 0, 1, "a\\\r\nb\\\r\nc\\\r\nd\\\r\nef"}, // positions below 2 count as 2
      {"", 4, 4, ""},
  };
  for (const auto &row : rows) {
    char buffer[64];
    ASSERT_EQ(breakval(buffer, sizeof buffer, row.text.c_str(), row.pos1, row.pos2), buffer);
    EXPECT_EQ(std::string(buffer), row.broken) << row.text << " " << row.pos1 << " " << row.pos2;
    EXPECT_EQ(decode(buffer), decode(row.text)) << row.text;
  }
}

TEST(KytValueBreak, NoBreakOnce1021CharactersAreWritten) {
  const std::string text(1040, 'x');
  std::vector<char> buffer(2048);
  // The line would end at 1021 characters: no break, the rest follows on it.
  breakval(buffer.data(), buffer.size(), text.c_str(), 1022, 1022);
  EXPECT_EQ(std::string(buffer.data()), text);
  // At 1020 the break is still inserted.
  breakval(buffer.data(), buffer.size(), text.c_str(), 1021, 1021);
  EXPECT_EQ(std::string(buffer.data()), std::string(1020, 'x') + "\\\r\n" + std::string(20, 'x'));
}

TEST(KytValueBreak, SmallBufferCutsAtWholePairsAndBreaks) {
  const struct {
    std::size_t buflen;
    const char *broken;
  } rows[] = {{8, "ab\\\r\n\\:"}, {7, "ab\\\r\n"}, {6, "ab\\\r\n"}, {5, "ab"}};
  for (const auto &row : rows) {
    GuardedBuffer buffer(row.buflen);
    breakval(buffer.data(), buffer.size(), "ab\\:cd", 3, 3);
    EXPECT_EQ(buffer.text(), row.broken) << row.buflen;
    EXPECT_TRUE(buffer.guards_intact());
  }
}

// Checks the pieces of `plain` under `key` for width `width`: each fits one key,
// lines ending in a break keep to the width, and the value reads back whole.
void check_pieces(const char *key, const std::string &plain, long width) {
  SCOPED_TRACE(testing::Message() << "key " << key << " width " << width << " length "
                                  << plain.size());
  const std::vector<std::string> pieces = value_pieces(key, plain.c_str(), width);
  ASSERT_FALSE(pieces.empty());
  for (std::size_t depth = 0; depth < pieces.size(); ++depth) {
    const std::string &piece = pieces[depth];
    EXPECT_LE(piece.size(), KytMaxKeyTextLen);
    const std::string k = continuation_key(key, static_cast<unsigned>(depth));
    ASSERT_FALSE(k.empty());
    const long first_pos = width - static_cast<long>(k.size()) - 3;
    std::size_t start = 0;
    bool first = true;
    for (std::size_t end; (end = piece.find("\r\n", start)) != std::string::npos;) {
      ASSERT_GT(width, 0) << "a break without a line width";
      ASSERT_GE(first_pos, 0) << "a break although the key leaves no room";
      ASSERT_GT(end, start);
      EXPECT_EQ(piece[end - 1], '\\') << "a raw line end";
      const std::string line =
          (first ? k + " = " : std::string()) + piece.substr(start, end - start);
      // A first line too narrow for its first character or pair holds just that.
      const std::size_t one_token = k.size() + 3 + (piece[0] == '\\' ? 2 : 1) + 1;
      if (first && first_pos < 2) {
        EXPECT_EQ(line.size(), one_token) << line;
      }
      EXPECT_LE(line.size(), std::max(static_cast<std::size_t>(width), first ? one_token : 0))
          << line;
      start = end + 2;
      first = false;
    }
    EXPECT_EQ(piece.find_first_of("\r\n", start), std::string::npos);
  }
  EXPECT_EQ(decode_all(pieces), newlines_as_lf(plain));
}

std::string words(std::size_t len) {
  const char *vocabulary[] = {"alpha", "be", "{gamma}", "d;e", "epsilon\\", "z", "\n"};
  std::string text;
  for (std::size_t i = 0; text.size() < len; ++i) {
    text += vocabulary[(i * 7 + i / 3) % 7];
    text += ' ';
  }
  text.resize(len);
  return text;
}

TEST(KytValuePieces, LongValueUnderContinuationKeys) {
  const std::string plain(3000, 'x');
  const std::vector<std::string> pieces = value_pieces("Title", plain.c_str(), 0);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], std::string(1021, 'x'));
  EXPECT_EQ(pieces[1], std::string(1021, 'x'));
  EXPECT_EQ(pieces[2], std::string(958, 'x'));
  EXPECT_EQ(continuation_key("Title", 1), "Title~1");
  EXPECT_EQ(continuation_key("Title", 2), "Title~2");
  EXPECT_EQ(decode_all(pieces), plain);
}

TEST(KytValuePieces, BlanksAtPieceBordersAreKept) {
  // Both pieces begin and end with blanks: each is quoted on its own.
  const std::string plain = "  " + std::string(1017, 'x') + "  " + "  tail  ";
  const std::vector<std::string> pieces = value_pieces("Title", plain.c_str(), 0);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].front(), '"');
  EXPECT_EQ(pieces[0].back(), '"');
  EXPECT_EQ(pieces[1], "\"  tail  \"");
  EXPECT_EQ(decode_all(pieces), plain);
}

TEST(KytValuePieces, KeyThatCannotContinueKeepsItsFirstPiece) {
  const std::string plain(3000, 'y');
  for (const std::string &key :
       {std::string("Title~x"), std::string("Title~1"), std::string(KytMaxKeyLen, 'K')}) {
    const std::vector<std::string> pieces = value_pieces(key.c_str(), plain.c_str(), 0);
    ASSERT_EQ(pieces.size(), 1u) << key;
    EXPECT_EQ(pieces[0], std::string(1021, 'y'));
  }
  EXPECT_TRUE(value_pieces(nullptr, "a", 0).empty());
  EXPECT_TRUE(value_pieces("", "a", 0).empty());
  EXPECT_EQ(value_pieces("Title", nullptr, 0), std::vector<std::string>{"\"\""});
}

TEST(KytValuePieces, LineWidths) {
  const std::string title = "Title";
  const std::string texts[] = {words(3000), std::string(2500, 'w'), words(200),
                               "  " + words(1500) + "  ", std::string(700, ';')};
  const long widths[] = {0, 3, 7, 8, 9, 10, 11, 12, 13, 20, 80, 1100};
  for (const std::string &text : texts)
    for (long width : widths)
      check_pieces(title.c_str(), text, width);
}

TEST(KytValuePieces, BrokenPiecesStayNearlyFull) {
  // Breaks cost room, but a piece is not cut much below one key's text.
  const std::string plain = words(6000);
  for (long width : {10L, 20L, 80L}) {
    const std::vector<std::string> pieces = value_pieces("Title", plain.c_str(), width);
    ASSERT_GE(pieces.size(), 2u);
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
      EXPECT_GE(pieces[i].size(), KytMaxKeyTextLen - 2 * static_cast<std::size_t>(width))
          << "width " << width << " piece " << i;
  }
}

TEST(KytValuePieces, RandomRoundTrip) {
  std::mt19937 draw(20160330u);
  const char alphabet[] = {'a', 'b', ' ', ' ', '\t', ';',  '{',  '}', '\\', '"', '\r', '\n',
                           'l', ':', '(', ')', 's',  '\f', '\v', '#', '=',  '~', 'x',  'y'};
  const char *keys[] = {"Title", "K", "History-1", " Spaced Key "};
  const long widths[] = {0, 0, 1, 6, 7, 8, 9, 10, 16, 33, 80};
  for (int round = 0; round < 600; ++round) {
    const std::size_t len = draw() % (round % 10 == 0 ? 4000 : 300);
    std::string plain;
    for (std::size_t i = 0; i < len; ++i)
      plain.push_back(alphabet[draw() % sizeof alphabet]);
    check_pieces(keys[draw() % 4], plain, widths[draw() % 11]);
    if (HasFailure()) {
      ADD_FAILURE() << "round " << round;
      return;
    }
  }
}

TEST(KytContinuationKey, Table) {
  const std::string long62(62, 'k');
  const struct {
    const char *key;
    unsigned depth;
    std::string expected;
  } rows[] = {
      {"Title", 0, "Title"},
      {"Title", 1, "Title~1"},
      {"Title", 12, "Title~12"},
      {" Title\t", 2, "Title~2"},
      {" Title ", 0, " Title "},
      {"Ti tle", 3, "Ti tle~3"},
      {"Title~1", 0, "Title~1"},
      {"Title~1", 1, ""},
      {"Title~", 1, ""},
      {"", 1, ""},
      {"  ", 1, ""},
      {nullptr, 0, ""},
      {long62.c_str(), 9, long62 + "~9"}, // 64 characters
      {long62.c_str(), 10, ""},           // 65 would not fit
  };
  for (const auto &row : rows)
    EXPECT_EQ(continuation_key(row.key, row.depth), row.expected)
        << (row.key ? row.key : "(none)") << " " << row.depth;
}

TEST(KytContinuationDepth, Table) {
  const struct {
    const char *key;
    int depth;
  } rows[] = {
      {"Title", 0},
      {"Title~1", 1},
      {"Title~12", 12},
      {"Title~01", 1}, // same key as Title~1 in the key comparison
      {" Title~2 ", 2},
      {"Title ~2", 2},
      {" Title ~ 2", -1},
      {"Title~ 2", -1},
      {"Title~0", -1},
      {"Title~", -1},
      {"Title~x", -1},
      {"Title~1x", -1},
      {"Title~+2", -1},
      {"Title~-2", -1},
      {"Title~1~2", -1},
      {"Title~2147483647", INT_MAX},
      {"Title~2147483648", -1},
      {"Title~99999999999999999999", -1},
      {"~3", 3},
      {"", 0},
  };
  for (const auto &row : rows)
    EXPECT_EQ(continuation_depth(row.key), row.depth) << row.key;
  for (unsigned depth : {1u, 9u, 10u, 4711u})
    EXPECT_EQ(continuation_depth(continuation_key("Title", depth).c_str()),
              static_cast<int>(depth));
}

TEST(KytValueNumbers, FormatAndRead) {
  char buffer[32];
  EXPECT_STREQ(float2s(buffer, sizeof buffer, 1.5f), "1.5");
  EXPECT_STREQ(float2s(buffer, sizeof buffer, 1e20f), "1e+20");
  EXPECT_STREQ(long2sn(buffer, sizeof buffer, LONG_MIN), "-9223372036854775808");
  EXPECT_STREQ(u_long2s(buffer, sizeof buffer, ULONG_MAX), "18446744073709551615");
  GuardedBuffer small(4);
  EXPECT_EQ(long2sn(small.data(), small.size(), -12345), small.data());
  EXPECT_EQ(small.text(), "-12");
  EXPECT_TRUE(small.guards_intact());
  EXPECT_EQ(u_long2s(nullptr, 8, 1), nullptr);

  const struct {
    const char *text;
    unsigned long value;
  } rows[] = {
      {"42", 42},
      {"  \t42abc", 42},
      {"+7", 7},
      {"", 0},
      {"x1", 0},
      {"-1", 0}, // a sign would wrap round to a huge number
      {"18446744073709551615", ULONG_MAX},
      {"18446744073709551616", 0},
      {nullptr, 0},
  };
  for (const auto &row : rows)
    EXPECT_EQ(s2u_long(row.text), row.value) << (row.text ? row.text : "(none)");
}

TEST(KytValueText, TrimAndCharacterClasses) {
  const struct {
    const char *text;
    std::size_t buflen;
    const char *trimmed;
  } rows[] = {
      {"  a b \t\r\n", 16, "a b"}, {" \t ", 16, ""}, {"  abcdef ", 4, "abc"}, {nullptr, 4, ""}};
  for (const auto &row : rows) {
    GuardedBuffer buffer(row.buflen);
    strtrm(buffer.data(), buffer.size(), row.text);
    EXPECT_EQ(buffer.text(), row.trimmed);
    EXPECT_TRUE(buffer.guards_intact());
  }

  const struct {
    int c;
    bool white, quote, number, tobequoted;
  } classes[] = {
      {' ', true, false, false, false},   {'\v', true, false, false, false},
      {'\r', true, false, false, false},  {'"', false, true, false, false},
      {'\'', false, false, false, false}, {'0', false, false, true, false},
      {'9', false, false, true, false},   {'(', false, false, false, true},
      {']', false, false, false, true},   {'*', false, false, false, true},
      {'\0', false, false, false, false}, {'(' + 256, false, false, false, false},
      {-1, false, false, false, false},
  };
  for (const auto &row : classes) {
    EXPECT_EQ(is_white(row.c), row.white) << row.c;
    EXPECT_EQ(is_quote(row.c), row.quote) << row.c;
    EXPECT_EQ(is_number(row.c), row.number) << row.c;
    EXPECT_EQ(is_tobequoted(row.c), row.tobequoted) << row.c;
  }
}

} // namespace
