// The bytes of kyt blocks: the written header layout, padding and end marker,
// in-place rewrites, the header reader and the end-marker search.
#include "kytio_format.h"
#include "kytio_model.h"

#include "capture.h"
#include "kyt_example.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

std::string file_bytes(std::FILE *f) {
  std::fflush(f);
  std::rewind(f);
  std::string bytes;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    bytes.append(buf, n);
  return bytes;
}

// A file entry on a temporary stream with its general block in memory, as a
// freshly opened new file has it.
class BlockFile : public testing::Test {
protected:
  void SetUp() override {
    kyt_free_data_file();
    kyt_set_minimumheadersize(8192);
    kyt_headersize(1);
    kyt_set_max_line_width(0);
    file.Used = 1;
    file.Name = "test.kyt";
    file.Channel.reset(std::tmpfile());
    ASSERT_NE(file.Channel, nullptr);
    file.Flags.NoGeneralHeader = 1;
    file.GeneralBlock = insert_data_block(*insert_data_chain(file, "General"), "All");
    insert_string(*file.GeneralBlock, "KYT_DataKey-1", "Image.Psd");
  }
  void TearDown() override {
    kyt_free_data_file();
    kyt_set_minimumheadersize(8192);
    kyt_headersize(1);
  }

  DBlock *image(const char *key, long dim) {
    DBlock *b = insert_data_block(*insert_data_chain(file, "Image.Psd"), key);
    insert_string(*b, "ByteOrder", "LowByteFirst");
    insert_string(*b, "DataType", "FloatValue");
    insert_string(*b, "Dim_1", std::to_string(dim).c_str());
    insert_string(*b, "Dim_2", std::to_string(dim).c_str());
    insert_string(*b, "Compression", "None");
    b->DataStore.assign(static_cast<std::size_t>(dim * dim * 4), 0x5a);
    b->Data = b->DataStore.data();
    b->DataLen = b->DataStore.size();
    b->Flags.HeaderChanged = 1;
    b->Flags.DataChanged = 1;
    return b;
  }

  DFile file;
};

TEST_F(BlockFile, FirstImageBlockIsWrittenByteForByte) {
  DBlock *b = image("1", 32);
  ASSERT_TRUE(put_data_block(file, *b));
  const std::string expected = test_support::first_image_header() + std::string(4096, 0x5a);
  EXPECT_EQ(file_bytes(file.Channel.get()), expected);
  EXPECT_EQ(b->TextLen, 8192u);
  EXPECT_EQ(b->BinaryPos, 8192);
  EXPECT_EQ(file.LastBlockInFile, b);
  EXPECT_EQ(file.NextSequenceNumber, 2u);

  // The next block starts after the data, at 12288.
  DBlock *next = image("2", 3);
  ASSERT_TRUE(put_data_block(file, *next));
  EXPECT_EQ(next->TextPos, 12288);
  EXPECT_EQ(next->BinaryLen, 512u);
  const std::string bytes = file_bytes(file.Channel.get());
  EXPECT_EQ(bytes.size(), 12288u + 8192u + 512u);
  EXPECT_EQ(bytes.substr(12288 + 8192 + 36), std::string(512 - 36, ' '));
}

// Headers whose padding is a whole number of padding lines (none at all
// included) end on their boundary like any other: the padding is laid out as
// the reader expects, every key reads back and the data follow the end marker.
TEST_F(BlockFile, PaddingOfWholeLinesEndsOnTheBoundary) {
  struct Row {
    unsigned long minimum; // minimum header size
    int header_size;       // whether "KYT_HeaderSize" is written
    std::size_t title;     // length of a "Title" value (0: none)
    unsigned long textlen;
    unsigned long padlen;
  };
  const Row rows[] = {
      {0, 1, 0, 512, 258},     // the net length rounded up
      {0, 0, 270, 512, 0},     // the end marker right after the last key
      {0, 1, 166, 512, 80},    // one padding line
      {0, 1, 86, 512, 160},    // two
      {0, 0, 782, 1024, 0},    // on the second boundary
      {0, 1, 677, 1024, 80},   // one line before the second boundary
      {8192, 1, 5, 8192, 7920} // 99 lines up to the minimum header size
  };
  long number = 0;
  for (const Row &r : rows) {
    const std::string label = std::to_string(r.title) + "/" + std::to_string(r.header_size);
    kyt_set_minimumheadersize(r.minimum);
    kyt_headersize(r.header_size);
    DBlock *b = image(std::to_string(++number).c_str(), 2);
    if (r.title) insert_string(*b, "Title", std::string(r.title, 'x').c_str());
    ASSERT_TRUE(put_data_block(file, *b)) << label;
    EXPECT_EQ(b->TextLen, r.textlen) << label;
    EXPECT_EQ(b->PadLen, r.padlen) << label;
    const std::size_t start = static_cast<std::size_t>(b->TextPos);
    EXPECT_EQ(start % 512, 0u) << label;
    const std::string bytes = file_bytes(file.Channel.get());
    const std::size_t pad_at = start + r.textlen - 4 - r.padlen;
    EXPECT_EQ(bytes.substr(pad_at - 4, 4), " ;\r\n") << label;
    EXPECT_EQ(bytes.substr(pad_at, r.padlen + 4),
              test_support::reference_padding(static_cast<long>(r.padlen)) + "\r\n}\n")
        << label;
    EXPECT_EQ(bytes.find("KYT_HeaderSize = " + std::to_string(r.textlen) + " ;", start) <
                  start + r.textlen,
              r.header_size == 1)
        << label;
    EXPECT_EQ(bytes.substr(start + r.textlen), std::string(16, 0x5a) + std::string(496, ' '))
        << label;

    std::FILE *f = file.Channel.get();
    const long end = find_header_end(f, b->TextPos, 512);
    EXPECT_EQ(end, b->TextPos + static_cast<long>(r.textlen)) << label;
    EXPECT_EQ(b->BinaryPos, end) << label;
    ASSERT_EQ(std::fseek(f, b->TextPos, SEEK_SET), 0);
    ASSERT_EQ(check_start(f), 1) << label;
    DBlock back;
    ASSERT_TRUE(get_symbol_list(f, back, false, end)) << label;
    std::map<std::string, std::string> written, found;
    for (const SElement &e : b->Symbols)
      written[e.Key] = e.Value;
    for (const SElement &e : back.Symbols)
      found[e.Key] = e.Value;
    EXPECT_EQ(found, written) << label;
  }
}

TEST_F(BlockFile, GeneralBlockCountsTheDataBlocks) {
  file.Flags.NoGeneralHeader = 0;
  file.GeneralBlock->Flags.HeaderChanged = 1;
  ASSERT_TRUE(put_data_block(file, *file.GeneralBlock));
  std::string bytes = file_bytes(file.Channel.get());
  EXPECT_EQ(bytes.rfind("{\r\nKYT_DataFormatVersion = 2.42 ;\r\nKYT_DataBlocks = 0            ;\r\n"
                        "KYT_BlockBoundary = 512 ;\r\nKYT_HeaderSize = 8192 ;\r\n"
                        "KYT_DataKey-1 = Image.Psd ;\r\nHeaderID = KH:000001:000000:000000 ;\r\n"
                        "Size = 0 ;\r\n",
                        0),
            0u);
  ASSERT_TRUE(put_data_block(file, *image("1", 2)));
  ASSERT_TRUE(put_data_block(file, *image("2", 2)));
  bytes = file_bytes(file.Channel.get());
  EXPECT_NE(bytes.find("KYT_DataBlocks = 2            ;"), std::string::npos);
  EXPECT_NE(bytes.find("HeaderID = KH:000003:000000:000000"), std::string::npos);
  EXPECT_EQ(bytes.size(), 3u * 8192u + 2u * 512u);
}

TEST_F(BlockFile, FixedBlockIsRewrittenInPlaceButNeverGrows) {
  DBlock *first = image("1", 2);
  ASSERT_TRUE(put_data_block(file, *first));
  ASSERT_TRUE(put_data_block(file, *image("2", 2)));
  const std::string before = file_bytes(file.Channel.get());

  insert_string(*first, "Title", "rewritten");
  first->Flags.HeaderChanged = 1;
  ASSERT_TRUE(put_data_block(file, *first));
  const std::string after = file_bytes(file.Channel.get());
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(8704), before.substr(8704)); // the second block is untouched
  EXPECT_NE(after.find("Title = rewritten ;"), std::string::npos);
  EXPECT_EQ(file.NextSequenceNumber, 3u);

  insert_string(*first, "Title", std::string(9000, 'x').c_str());
  first->Flags.HeaderChanged = 1;
  EXPECT_FALSE(put_data_block(file, *first));
  EXPECT_TRUE(first->Flags.BadBlock);
  EXPECT_EQ(file_bytes(file.Channel.get()), after);
}

// A stream over a text, positioned at its start.
struct TextStream {
  explicit TextStream(const std::string &text) : f(std::tmpfile()) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
  }
  ~TextStream() { std::fclose(f); }
  std::FILE *f;
};

TEST(HeaderReader, KeysValuesAndComments) {
  TextStream s("{\r\n"
               "# a comment = with ; separators\r\n"
               "Title  =   two\r\n  lines  ;\r\n"
               "dropped at semicolon ; Key 2 = v ;\r\n"
               "dropped at line end\r\n"
               "Esc = a\\:b ; Mid#Hash = x#y ;\r\n"
               "Empty = ;\r\n"
               "}\r\n");
  ASSERT_EQ(check_start(s.f), 1);
  DBlock b;
  ASSERT_TRUE(get_symbol_list(s.f, b, false));
  std::vector<std::pair<std::string, std::string>> got;
  for (const SElement &e : b.Symbols)
    got.emplace_back(e.Key, e.Value);
  const std::vector<std::pair<std::string, std::string>> expected = {{"Empty", ""},
                                                                     {"Esc", "a\\:b"},
                                                                     {"Key 2", "v"},
                                                                     {"Mid#Hash", "x#y"},
                                                                     {"Title ", "two\r\n  lines "}};
  EXPECT_EQ(got, expected);
  // Only one trailing blank leaves a key; positions point at key and value.
  const SElement *title = search_symbol(b, "Title");
  EXPECT_EQ(title->KeyPos, 36);
  EXPECT_EQ(title->ValPos, 47);
}

TEST(HeaderReader, StartCheck) {
  const std::pair<const char *, int> rows[] = {{"{", 1},    {"\r\n{", 1},  {"\n{", 1}, {"", 0},
                                               {"\r\n", 0}, {"\n\n{", -1}, {"x{", -1}};
  for (const auto &[text, expected] : rows) {
    TextStream s(text);
    EXPECT_EQ(check_start(s.f), expected) << text;
  }
}

TEST(HeaderReader, FormatKeysOnlyStopsAtTheFirstOtherKey) {
  TextStream s("{\r\nKYT_A = 1 ;\r\nKYT_B = 2 ;\r\nOther = 3 ;\r\nKYT_C = 4 ;\r\n}\n");
  ASSERT_EQ(check_start(s.f), 1);
  DBlock b;
  ASSERT_TRUE(get_symbol_list(s.f, b, true));
  ASSERT_EQ(b.Symbols.size(), 2u);
  EXPECT_EQ(b.Symbols.back().Key, "KYT_B");
}

TEST(HeaderReader, LongKeysAndValuesAreCut) {
  const std::string text =
      "{\n" + std::string(70, 'k') + " = " + std::string(3000, 'v') + " ;\n}\n";
  TextStream s(text);
  ASSERT_EQ(check_start(s.f), 1);
  DBlock b;
  test_support::capture_stderr([&] { ASSERT_TRUE(get_symbol_list(s.f, b, false)); });
  ASSERT_EQ(b.Symbols.size(), 1u);
  EXPECT_EQ(b.Symbols.front().Key, std::string(64, 'k'));
  EXPECT_EQ(b.Symbols.front().Value, std::string(2048, 'v'));
}

TEST(HeaderReader, UnreadableHeaders) {
  struct Row {
    const char *text;
    const char *message;
  };
  const Row rows[] = {
      {"{\r\nA = 1 ;\r\n}x", "\nERROR: position 14, end marker \xb4}\xb4 not followed by eol\n"},
      {"{\r\nA = 1 ;\r\nB }", "\nERROR: position 15, '}' read, separator '=' not found\n"},
      {"{\r\nA = 1 ;\r\nB", "\nERROR: position 13, '\xff' read, separator '=' not found\n"},
      {"{\r\nA = 1", "\nERROR: position 8,'\xff' read, terminator ';' not found\n"},
  };
  for (const Row &r : rows) {
    TextStream s(r.text);
    ASSERT_EQ(check_start(s.f), 1);
    DBlock b;
    bool ok = true;
    const std::string err =
        test_support::capture_stderr([&] { ok = get_symbol_list(s.f, b, false); });
    EXPECT_FALSE(ok) << r.text;
    EXPECT_EQ(err, r.message) << r.text;
  }
}

TEST(HeaderEnd, FoundOnBoundariesOrByScan) {
  // Marker on the second boundary.
  std::string on_boundary = "{\r\nA = 1 ;\r\n" + std::string(1024 - 12 - 4, ' ') + "\r\n}\n";
  on_boundary += std::string(100, 'd');
  // "}" LF off any boundary: only the scan finds it.
  const std::string off_boundary = "{\r\nA = 1 ;\r\n}\nbinary";
  // No marker at all, and a NUL ending the boundary search.
  const std::string none = "{\r\nA = 1 ;\r\n" + std::string(600, ' ');
  struct Row {
    std::string text;
    long start;
    unsigned long boundary;
    long end;
  };
  const Row rows[] = {
      {on_boundary, 0, 512, 1024},       {off_boundary, 0, 512, 14}, {off_boundary, 0, 1, 14},
      {"xx" + off_boundary, 2, 512, 16}, {"{\r\n}\r}\r\n", 0, 1, 8}, {none, 0, 512, -1},
  };
  for (const Row &r : rows) {
    TextStream s(r.text);
    EXPECT_EQ(find_header_end(s.f, r.start, r.boundary), r.end) << r.text.substr(0, 20);
  }
}

// The end-marker search and the key reader agree on where a header ends: a
// "}" on a comment line is comment text for both, a "}" with a line end in a
// value ends the header there, and the reader never takes a key or value
// from past the end the search found.
TEST(HeaderEnd, KeyReaderStopsWhereTheSearchEnds) {
  using Keys = std::vector<std::pair<std::string, std::string>>;
  struct Row {
    std::string text;
    unsigned long boundary;
    long end;  // from find_header_end
    bool read; // whether the keys can be read up to it
    Keys keys; // when they can
  };
  const std::string comment_first = "{\r\n#}\r\nA = 1 ;\r\n";
  const std::string padded_comment = comment_first +
                                     std::string(512 - comment_first.size() - 4, ' ') + "\r\n}\n" +
                                     "B = 2 ;\r\n}\n";
  const Row rows[] = {
      // A comment line "#}" and a key of nothing but "=" after it.
      {"{\n#}\n=}", 1, -1, false, {}},
      {"{\n#}\n=}", 512, -1, false, {}},
      {"{\n#}\nA = 1 ;\n}\n", 1, 15, true, {{"A", "1"}}},
      {"{\r\n#}\r\nA = 1 ;\r\n}\r\n", 1, 19, true, {{"A", "1"}}},
      {"{\r\n# a } b }\r\nA = 1 ;\r\n}\r\n", 1, 26, true, {{"A", "1"}}},
      {"{\r\n#}\r\n#}\nA = 1 ;\r\n}\n", 1, 21, true, {{"A", "1"}}},
      {"{\r\n#}", 1, -1, false, {}},
      // "#" after a CR alone, or inside a line, starts no comment.
      {"{\r#}\r\nA = 1 ;\r\n}\r\n", 1, 6, false, {}},
      {"{\r\nA = 1 ; #}\r\nB = 2 ;\r\n}\r\n", 1, 15, false, {}},
      // "}" with a line end in a value ends the header; the rest is never read.
      {"{\r\nA = x}\r\n;\r\nB = 2 ;\r\n}\r\n", 1, 11, true, {{"A", "x"}}},
      {"{\nA = x}\n;\nB = 2 ;\n}\n", 1, 9, true, {{"A", "x"}}},
      {"{\nA = x}y ;\n}\n", 1, 14, true, {{"A", "x}y"}}},
      // The marker on a boundary after a comment line "#}".
      {padded_comment, 512, 512, true, {{"A", "1"}}},
  };
  for (const Row &r : rows) {
    TextStream s(r.text);
    const long end = find_header_end(s.f, 0, r.boundary);
    EXPECT_EQ(end, r.end) << r.text;
    std::rewind(s.f);
    ASSERT_EQ(check_start(s.f), 1) << r.text;
    DBlock b;
    bool ok = false;
    test_support::capture_stderr([&] { ok = get_symbol_list(s.f, b, false, end); });
    EXPECT_EQ(ok, r.read) << r.text;
    const long limit = end >= 0 ? end : static_cast<long>(r.text.size());
    Keys got;
    for (const SElement &e : b.Symbols) {
      EXPECT_LT(e.ValPos, limit) << r.text;
      got.emplace_back(e.Key, e.Value);
    }
    if (r.read) {
      EXPECT_EQ(got, r.keys) << r.text;
    }
  }
}

TEST(FileReports, ErrorAndWarningFormats) {
  DFile f;
  f.Name = "x.kyt";
  EXPECT_EQ(
      test_support::capture_stderr([&] { print_file_error(f, "This file is not a KYT file"); }),
      "\n   KYT FILE ERROR\n   This file is not a KYT file\n   File name    : x.kyt\n"
      "   File position: 0 (0)\n   Last block ID: (no block read)\n\n");
  f.LastBlockInFile = insert_data_block(*insert_data_chain(f, "Image.Psd"), "3");
  EXPECT_NE(test_support::capture_stderr([&] { print_file_warning(f, "m"); })
                .find("KYT FILE WARNING\n   m\n   File name    : x.kyt\n   File position: 0 (0)\n"
                      "   Last block ID: 3.Image.Psd\n"),
            std::string::npos);
}

} // namespace
