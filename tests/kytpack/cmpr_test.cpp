// Tests of the deflate and inflate wrappers and the compressed file names in cmpr.
#include "datafile/cmpr.h"

#include "capture.h"
#include "guarded_buffer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using test_support::capture_stderr;
using test_support::capture_stdout;
using Bytes = std::vector<char>;

// Closes the stream when a File goes out of scope; a stream from std::tmpfile is also removed when
// it is closed.
struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Every round trip and limit test runs once for the gzip wrapper and once for the zlib wrapper.
const int methods[] = {CMPR_GZIP, CMPR_ZLIB};

// The one line a failing cmpr routine is expected to print on stderr: the routine's name, the
// error text, and cmpr_version() in brackets.
std::string failure_line(const char *function, const char *text) {
  return std::string(function) + ": " + text + " (" + cmpr_version() + ")\n";
}
const std::string buffer_error_text = "error reading or writing data buffer";
const std::string data_error_text = "invalid or incomplete deflate data";

// Seeded generator, so the same start gives the same bytes on every run; uniform bytes barely
// compress, which the tests use to make output larger than input.
Bytes random_bytes(std::size_t n, unsigned start) {
  std::mt19937 generator(start);
  Bytes bytes(n);
  for (char &c : bytes)
    c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// Text of random words: compressible, but with a long stream.
Bytes random_words(std::size_t n, unsigned start) {
  // Eight fixed words, so the text compresses well, but their random order gives a stream long
  // enough to need several output chunks.
  static const char *const words[] = {"detector ", "image ",   "pixel ",   "beam ",
                                      "sample ",   "1.25e-3 ", "header\n", "dummy "};
  std::mt19937 generator(start);
  Bytes bytes;
  while (bytes.size() < n) {
    const std::string word = words[generator() % 8];
    bytes.insert(bytes.end(), word.begin(), word.end());
  }
  // The last word is cut so the result has exactly n bytes.
  bytes.resize(n);
  return bytes;
}

Bytes text_bytes(const std::string &text) {
  return Bytes(text.begin(), text.end());
}

Bytes concat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One compressed stream of `data` made by cmpr_deflate.
Bytes deflated(const Bytes &data, int method) {
  // Output room of the input size plus 1% plus 1024 bytes, enough for incompressible data and the
  // wrapper's header and trailer; 1 MiB gets 1048576 + 10485 + 1024 bytes.
  Bytes out(data.size() + data.size() / 100 + 1024);
  std::size_t converted = 0;
  // Starts at 99, not 0, so a call that never sets errval fails the check.
  int errval = 99;
  EXPECT_EQ(
      cmpr_deflate(out.data(), out.size(), data.data(), data.size(), method, &converted, &errval),
      0);
  EXPECT_EQ(errval, 0);
  // Trims the buffer to the stream's real length, so callers can cut or concatenate streams byte
  // by byte.
  out.resize(converted);
  return out;
}

// A temporary file holding `bytes`, positioned at its start.
File file_with(const Bytes &bytes) {
  // std::tmpfile may fail and give a null File; callers check it with ASSERT_TRUE.
  File file(std::tmpfile());
  if (!file) return file;
  // An empty vector may have no data pointer, so nothing is written for it.
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file.get());
  // Rewound so the routine under test reads from the first byte.
  std::rewind(file.get());
  return file;
}

// Everything in the file, read from its start.
Bytes contents(FILE *file) {
  Bytes bytes;
  // A file just written is positioned at its end, so it is rewound before reading.
  std::rewind(file);
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + n);
  return bytes;
}

struct Sample {
  const char *name;
  Bytes data;
};

std::vector<Sample> samples() {
  // The samples cover no bytes, a short text, 1 MiB of zeros that shrinks to almost nothing, and
  // incompressible bytes of 3 * 16384 + 123.
  return {{"empty", {}},
          {"small", text_bytes("Dim_1 = 2 ; Dim_2 = 3 ;")},
          {"1 MiB zeros", Bytes(1 << 20, '\0')},
          {"random", random_bytes(3 * 16384 + 123, 7)}};
}

// The first bytes say which wrapper a stream has.
void expect_wrapper(const Bytes &stream, int method) {
  // Two bytes are needed to tell the wrapper.
  ASSERT_GE(stream.size(), 2u);
  const auto b0 = static_cast<unsigned char>(stream[0]);
  const auto b1 = static_cast<unsigned char>(stream[1]);
  if (method == CMPR_GZIP) {
    // A gzip stream starts with the bytes 0x1F 0x8B.
    EXPECT_EQ(b0, 0x1F);
    EXPECT_EQ(b1, 0x8B);
  } else {
    // A zlib header's low nibble 8 means deflate, and its first two bytes read as a 16-bit number
    // are a multiple of 31.
    EXPECT_EQ(b0 & 0x0F, 8);
    EXPECT_EQ((b0 * 256 + b1) % 31, 0);
  }
}

TEST(CmprRoundTrip, MemoryToMemory) {
  for (int method : methods) {
    for (const Sample &sample : samples()) {
      SCOPED_TRACE(std::string(sample.name) + " method " + std::to_string(method));
      const Bytes stream = deflated(sample.data, method);
      if (sample.data.empty()) {
        // For empty data cmpr_deflate writes no bytes, not even a wrapper.
        EXPECT_TRUE(stream.empty()); // no stream at all
      } else {
        expect_wrapper(stream, method);
      }
      if (sample.data.size() == (1u << 20)) {
        // 1 MiB of zeros must shrink below 1%, 10485 bytes.
        EXPECT_LT(stream.size(), sample.data.size() / 100);
      }

      // Exactly the room of the data: the stream's trailer is still checked.
      GuardedBuffer exact(sample.data.size());
      std::size_t converted = 99;
      int errval = 99;
      // The buffer is full just as the data ends; inflating must still read the trailer and
      // succeed.
      ASSERT_EQ(cmpr_inflate(exact.data(), exact.size(), stream.data(), stream.size(), method,
                             &converted, &errval),
                0);
      EXPECT_EQ(errval, 0);
      ASSERT_EQ(converted, sample.data.size());
      EXPECT_TRUE(std::equal(sample.data.begin(), sample.data.end(), exact.data()));
      EXPECT_TRUE(exact.guards_intact());

      // 100000 bytes of spare room must not change the count, and a null errval must be accepted.
      Bytes roomy(sample.data.size() + 100000);
      ASSERT_EQ(cmpr_inflate(roomy.data(), roomy.size(), stream.data(), stream.size(), method,
                             &converted, nullptr),
                0);
      EXPECT_EQ(converted, sample.data.size());
    }
  }
}

// Streams made by either wrapper are read by both.
TEST(CmprRoundTrip, FilesAndCrossWrappers) {
  for (int method : methods) {
    for (const Sample &sample : samples()) {
      SCOPED_TRACE(std::string(sample.name) + " method " + std::to_string(method));
      File raw = file_with(sample.data);
      File packed(std::tmpfile());
      ASSERT_TRUE(raw && packed);
      std::size_t converted = 99;
      int errval = 99;
      // The stream is written from the current position of raw, which file_with left at its start.
      ASSERT_EQ(cmpr_deflatefile(packed.get(), raw.get(), method, &converted, &errval), 0);
      EXPECT_EQ(errval, 0);
      const Bytes stream = contents(packed.get());
      // converted here counts the compressed bytes written to the file.
      EXPECT_EQ(converted, stream.size());
      expect_wrapper(stream, method);

      Bytes memory(sample.data.size());
      ASSERT_EQ(cmpr_inflate(memory.data(), memory.size(), stream.data(), stream.size(), method,
                             &converted, nullptr),
                0);
      EXPECT_EQ(converted, sample.data.size());
      EXPECT_EQ(memory, sample.data);

      // cmpr_inflatefile must read the stream made from a file and the one made in memory alike.
      for (const Bytes &input : {stream, deflated(sample.data, method)}) {
        File in = file_with(input);
        File out(std::tmpfile());
        ASSERT_TRUE(in && out);
        ASSERT_EQ(cmpr_inflatefile(out.get(), in.get(), method, &converted, &errval), 0);
        EXPECT_EQ(errval, 0);
        EXPECT_EQ(converted, sample.data.size());
        EXPECT_EQ(contents(out.get()), sample.data);
      }
    }
  }
}

// Every routine refuses methods other than 2 and 3, and missing buffers or streams.
TEST(CmprArguments, RefusedWithBufferError) {
  // The text is 9 bytes long, the input length each call below uses.
  char buffer[64] = "some data";
  File file(std::tmpfile());
  ASSERT_TRUE(file);
  FILE *f = file.get();
  struct Row {
    const char *function;
    std::function<int(int, std::size_t *, int *)> call;
  };
  // Each row calls one routine with the method and pointers of the loop; the first five rows pass
  // sound buffers and streams.
  const Row rows[] = {
      {"cmpr_deflate",
       [&](int m, std::size_t *c, int *e) { return cmpr_deflate(buffer, 64, buffer, 9, m, c, e); }},
      {"cmpr_inflate",
       [&](int m, std::size_t *c, int *e) { return cmpr_inflate(buffer, 64, buffer, 9, m, c, e); }},
      {"cmpr_frinflate",
       [&](int m, std::size_t *c, int *e) { return cmpr_frinflate(buffer, 64, f, 9, m, c, e); }},
      {"cmpr_inflatefile",
       [&](int m, std::size_t *c, int *e) { return cmpr_inflatefile(f, f, m, c, e); }},
      {"cmpr_deflatefile",
       [&](int m, std::size_t *c, int *e) { return cmpr_deflatefile(f, f, m, c, e); }},
      {"cmpr_deflate", [&](int m, std::size_t *c,
                           int *e) { return cmpr_deflate(nullptr, 64, buffer, 9, m, c, e); }},
      {"cmpr_deflate", [&](int m, std::size_t *c,
                           int *e) { return cmpr_deflate(buffer, 64, nullptr, 9, m, c, e); }},
      {"cmpr_inflate", [&](int m, std::size_t *c,
                           int *e) { return cmpr_inflate(nullptr, 64, buffer, 9, m, c, e); }},
      {"cmpr_inflate", [&](int m, std::size_t *c,
                           int *e) { return cmpr_inflate(buffer, 64, nullptr, 9, m, c, e); }},
      {"cmpr_frinflate", [&](int m, std::size_t *c,
                             int *e) { return cmpr_frinflate(buffer, 64, nullptr, 9, m, c, e); }},
      {"cmpr_inflatefile",
       [&](int m, std::size_t *c, int *e) { return cmpr_inflatefile(nullptr, f, m, c, e); }},
      {"cmpr_deflatefile",
       [&](int m, std::size_t *c, int *e) { return cmpr_deflatefile(f, nullptr, m, c, e); }},
  };
  // The row index picks the bad values: rows 0 to 4 get wrong methods, the rest only missing
  // buffers or streams with good methods.
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row &row = rows[i];
    // The first five rows have sound arguments but a wrong method; the others
    // miss a buffer or stream with a right one.
    const std::vector<int> bad = i < 5 ? std::vector<int>{CMPR_INVALID, CMPR_NONE, 4, -1}
                                       : std::vector<int>{CMPR_GZIP, CMPR_ZLIB};
    for (int method : bad) {
      SCOPED_TRACE("row " + std::to_string(i) + " method " + std::to_string(method));
      std::size_t converted = 99;
      int errval = 99;
      int result = 0;
      const std::string err =
          capture_stderr([&] { result = row.call(method, &converted, &errval); });
      // Refused arguments give -1 as the result and as errval, set converted to 0 from 99, and
      // print one line.
      EXPECT_EQ(result, -1);
      EXPECT_EQ(errval, -1);
      EXPECT_EQ(converted, 0u);
      EXPECT_EQ(err, failure_line(row.function, buffer_error_text.c_str()));
    }
  }
}

TEST(CmprLimits, OutputBufferTooSmall) {
  for (int method : methods) {
    SCOPED_TRACE(method);
    // Random data grows when compressed: it does not fit into its own size.
    const Bytes noise = random_bytes(65536, 3);
    GuardedBuffer same(noise.size());
    std::size_t converted = 0;
    int errval = 0;
    int result = 0;
    std::string err = capture_stderr([&] {
      result = cmpr_deflate(same.data(), same.size(), noise.data(), noise.size(), method,
                            &converted, &errval);
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errval, -1);
    // On this failure converted reports the whole input size, 65536.
    EXPECT_EQ(converted, noise.size());
    // The guards show the failed deflate stayed inside the buffer.
    EXPECT_TRUE(same.guards_intact());
    EXPECT_EQ(err, failure_line("cmpr_deflate", buffer_error_text.c_str()));

    // One byte short of 1 MiB of zeros: input remains when the buffer is full.
    const Bytes zeros(1 << 20, '\0');
    const Bytes stream = deflated(zeros, method);
    // The buffer is 1048575 bytes for 1048576 bytes of output, so it is full while input is still
    // left.
    GuardedBuffer short_by_one(zeros.size() - 1);
    err = capture_stderr([&] {
      result = cmpr_inflate(short_by_one.data(), short_by_one.size(), stream.data(), stream.size(),
                            method, &converted, &errval);
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errval, -1);
    // Every byte that fit is counted: one short of 1 MiB.
    EXPECT_EQ(converted, short_by_one.size());
    EXPECT_TRUE(short_by_one.guards_intact());
    EXPECT_EQ(err, failure_line("cmpr_inflate", buffer_error_text.c_str()));

    // No output room at all.
    err = capture_stderr([&] {
      // A null buffer of size 0 gives no room at all and fails the same way.
      result = cmpr_inflate(nullptr, 0, stream.data(), stream.size(), method, &converted, &errval);
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errval, -1);
  }
}

TEST(CmprInflate, DamagedStreams) {
  // 50000 bytes of random words, long enough that half of their stream still decodes some output.
  const Bytes data = random_words(50000, 11);
  const Bytes gzip = deflated(data, CMPR_GZIP);
  const Bytes zlib = deflated(data, CMPR_ZLIB);
  // A stream that ends before its end mark prints this line before the failure line.
  const std::string not_ended = "inflate should report Z_STREAM_END\n";
  // A zlib header that asks for a preset dictionary (id 1), then data.
  const Bytes with_dictionary = {0x78, 0x20, 0, 0, 0, 1, 0x4B, 0x04, 0x00};
  struct Row {
    const char *name;
    Bytes stream;
    int method;
    bool cut_short; // the stream ends before its end mark
  };
  // Rows: three streams cut at different points, each wrapper read as the other, a zlib header
  // asking for a preset dictionary, and plain text.
  const Row rows[] = {
      {"gzip cut in half", Bytes(gzip.begin(), gzip.begin() + gzip.size() / 2), CMPR_GZIP, true},
      {"zlib without trailer", Bytes(zlib.begin(), zlib.end() - 4), CMPR_ZLIB, true},
      {"gzip header only", Bytes(gzip.begin(), gzip.begin() + 10), CMPR_GZIP, true},
      {"gzip read as zlib", gzip, CMPR_ZLIB, false},
      {"zlib read as gzip", zlib, CMPR_GZIP, false},
      {"preset dictionary", with_dictionary, CMPR_ZLIB, false},
      {"plain text", text_bytes("Dim_1 = 2 ;"), CMPR_GZIP, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Bytes out(data.size());
    std::size_t converted = 0;
    int errval = 0;
    int result = 0;
    const std::string err = capture_stderr([&] {
      result = cmpr_inflate(out.data(), out.size(), row.stream.data(), row.stream.size(),
                            row.method, &converted, &errval);
    });
    EXPECT_EQ(result, -1);
    // Damaged data gives errval -3, whose text is data_error_text.
    EXPECT_EQ(errval, -3);
    EXPECT_EQ(err, (row.cut_short ? not_ended : std::string()) +
                       failure_line("cmpr_inflate", data_error_text.c_str()));
    // The output written before the cut must match the start of the data.
    if (row.cut_short) {
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + converted, data.begin()));
    }
  }
}

// The stream lies between other bytes; only `inbytes` bytes are read from the
// current position, so whatever follows stays unread.
TEST(CmprFrinflate, ReadsOnlyTheGivenBytes) {
  for (int method : methods) {
    // 40000 random bytes, used here because they compress to a stream of three chunks.
    const Bytes data = random_bytes(40000, 5); // a stream of three chunks
    const Bytes stream = deflated(data, method);
    const Bytes head = text_bytes("HEAD");
    const Bytes tail = text_bytes("TAIL");
    struct Row {
      const char *name;
      Bytes after;         // bytes after the stream in the file
      std::size_t inbytes; // bytes handed to cmpr_frinflate
      bool ok;
      long end_position; // expected position afterwards, -1: not checked
    };
    // Decompression starts after the four bytes of "HEAD".
    const long start = static_cast<long>(head.size());
    const long stream_end = start + static_cast<long>(stream.size());
    // Rows: exactly the stream's length with "TAIL" after it, SIZE_MAX with nothing after it, ten
    // bytes too few, and zero bytes.
    const Row rows[] = {
        {"exact", tail, stream.size(), true, stream_end},
        {"to the end of the file", {}, SIZE_MAX, true, -1},
        {"cut short", tail, stream.size() - 10, false, stream_end - 10},
        {"nothing", tail, 0, true, start},
    };
    for (const Row &row : rows) {
      SCOPED_TRACE(std::string(row.name) + " method " + std::to_string(method));
      File file = file_with(concat(concat(head, stream), row.after));
      ASSERT_TRUE(file);
      // The file is positioned at the stream's first byte before each call.
      ASSERT_EQ(std::fseek(file.get(), start, SEEK_SET), 0);
      Bytes out(data.size());
      std::size_t converted = 0;
      int errval = 0;
      int result = 0;
      capture_stderr([&] {
        result = cmpr_frinflate(out.data(), out.size(), file.get(), row.inbytes, method, &converted,
                                &errval);
      });
      // The file position shows how many bytes were taken: just the stream, ten fewer for the cut
      // row, none for the empty one; SIZE_MAX only reads to the end.
      if (row.end_position >= 0) {
        EXPECT_EQ(std::ftell(file.get()), row.end_position);
      }
      if (!row.ok) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errval, -3);
      } else if (row.inbytes == 0) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(converted, 0u);
      } else {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(converted, data.size());
        EXPECT_EQ(out, data);
      }
    }
  }
}

// The growing buffer gives what a buffer of the full limit gives: the same
// outcome, bytes, messages and file position, for good streams around the
// start size and the limit, streams cut short and junk; it never holds more
// than the limit, nor more than the start for a stream that fails at once.
TEST(CmprFrinflate, GrowingBufferMatchesAFixedOne) {
  // The growing buffer starts with room for 5000 bytes and may hold at most 100000.
  const std::size_t start = 5000;
  const std::size_t limit = 100000;
  for (int method : methods) {
    // One word byte more than the limit, so a prefix of any length up to limit + 1 can be
    // compressed.
    const Bytes words = random_words(limit + 1, 19);
    const auto stream_of = [&](std::size_t n) {
      return deflated(Bytes(words.begin(), words.begin() + static_cast<long>(n)), method);
    };
    // 41234 bytes need three doublings of 5000: 10000, 20000, 40000, then more room than 40000.
    const Bytes long_stream = stream_of(41234);
    struct Row {
      const char *name;
      Bytes stream;
      std::size_t within_start; // 0, or the most a failing read may allocate
    };
    // Rows test lengths around the start and the limit; "one past the limit" does not fit in the
    // fixed buffer, so both calls must fail alike.
    const Row rows[] = {
        {"one byte", stream_of(1), 0},
        {"one short of the start", stream_of(start - 1), 0},
        {"the start", stream_of(start), 0},
        {"one past the start", stream_of(start + 1), 0},
        {"three doublings", long_stream, 0},
        {"exactly the limit", stream_of(limit), 0},
        {"one past the limit", stream_of(limit + 1), 0},
        {"cut short", Bytes(long_stream.begin(), long_stream.end() - 100), 0},
        {"junk", random_bytes(200000, 23), start},
        {"nothing", {}, 0},
    };
    for (const Row &row : rows) {
      SCOPED_TRACE(std::string(row.name) + " method " + std::to_string(method));
      // "TAIL" follows the stream so both calls must stop at the same position before it.
      File file = file_with(concat(row.stream, text_bytes("TAIL")));
      ASSERT_TRUE(file);
      // The reference is a fixed buffer of the full limit, given the stream's exact length.
      Bytes fixed(limit);
      std::size_t fixed_converted = 99;
      int fixed_errval = 99;
      int fixed_result = 0;
      const std::string fixed_err = capture_stderr([&] {
        fixed_result = cmpr_frinflate(fixed.data(), fixed.size(), file.get(), row.stream.size(),
                                      method, &fixed_converted, &fixed_errval);
      });
      const long fixed_end = std::ftell(file.get());

      // Rewound so the growing-buffer call reads the same bytes from the start.
      std::rewind(file.get());
      // Seven 'x' bytes in the vector; after the call its size must equal converted, so they must
      // be gone.
      std::vector<unsigned char> grown(7, 'x'); // former contents are dropped
      std::size_t converted = 99;
      int errval = 99;
      int result = 0;
      const std::string err = capture_stderr([&] {
        result = cmpr_frinflate(grown, limit, start, file.get(), row.stream.size(), method,
                                &converted, &errval);
      });
      EXPECT_EQ(result, fixed_result);
      EXPECT_EQ(errval, fixed_errval);
      EXPECT_EQ(converted, fixed_converted);
      EXPECT_EQ(err, fixed_err);
      EXPECT_EQ(std::ftell(file.get()), fixed_end);
      // The vector is resized to exactly the bytes written, so its size tells the output length.
      ASSERT_EQ(grown.size(), converted);
      EXPECT_TRUE(std::equal(grown.begin(), grown.end(), fixed.begin()));
      // Whatever the stream, the vector never gets more capacity than the limit.
      EXPECT_LE(grown.capacity(), limit);
      if (row.within_start > 0) {
        EXPECT_EQ(result, -1);
        EXPECT_LE(grown.capacity(), row.within_start);
      }
    }
  }
}

// Bad arguments fail as for the fixed buffer and leave no output.
TEST(CmprFrinflate, GrowingBufferArguments) {
  const Bytes stream = deflated(text_bytes("some data"), CMPR_GZIP);
  File file = file_with(stream);
  ASSERT_TRUE(file);
  // Wrong methods fail with -1 and also empty the vector passed in.
  for (int method : {CMPR_NONE, 4}) {
    std::vector<unsigned char> out(3);
    int errval = 0;
    const std::string err = capture_stderr([&] {
      // A null converted pointer is allowed.
      EXPECT_EQ(cmpr_frinflate(out, 100, 10, file.get(), stream.size(), method, nullptr, &errval),
                -1);
    });
    EXPECT_EQ(errval, -1);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(err, failure_line("cmpr_frinflate", buffer_error_text.c_str()));
  }
  std::vector<unsigned char> out;
  int errval = 0;
  capture_stderr([&] {
    // A null file fails the same way.
    EXPECT_EQ(cmpr_frinflate(out, 100, 10, nullptr, 9, CMPR_GZIP, nullptr, &errval), -1);
  });
  EXPECT_EQ(errval, -1);
  // A start of 0 still makes room; a limit of 0 has none.
  std::size_t converted = 0;
  // A start size of 0 still lets the buffer grow, and all nine bytes come out.
  EXPECT_EQ(cmpr_frinflate(out, 100, 0, file.get(), stream.size(), CMPR_GZIP, &converted, nullptr),
            0);
  EXPECT_EQ(std::string(out.begin(), out.end()), "some data");
  // The earlier call read the whole stream, so the file is rewound for the next one.
  std::rewind(file.get());
  capture_stderr([&] {
    // A limit of 0 leaves no room; the call fails and the vector is emptied.
    EXPECT_EQ(cmpr_frinflate(out, 0, 10, file.get(), stream.size(), CMPR_GZIP, nullptr, &errval),
              -1);
  });
  EXPECT_EQ(errval, -1);
  EXPECT_TRUE(out.empty());
}

// Streams following each other in one file give one output, as when blocks
// are appended to a compressed file.
TEST(CmprInflatefile, ConcatenatedStreams) {
  for (int method : methods) {
    SCOPED_TRACE(method);
    const Bytes first = text_bytes("first member\n");
    const Bytes second = random_bytes(20000, 9);
    // Three complete streams back to back, the last of one byte.
    File in = file_with(concat(concat(deflated(first, method), deflated(second, method)),
                               deflated(text_bytes("."), method)));
    File out(std::tmpfile());
    ASSERT_TRUE(in && out);
    std::size_t converted = 0;
    int errval = 99;
    ASSERT_EQ(cmpr_inflatefile(out.get(), in.get(), method, &converted, &errval), 0);
    EXPECT_EQ(errval, 0);
    // The output is the three inputs joined in order, as if one stream had been read.
    const Bytes expected = concat(concat(first, second), text_bytes("."));
    EXPECT_EQ(converted, expected.size());
    EXPECT_EQ(contents(out.get()), expected);
  }
}

// A sink gets the same bytes as a file, whatever room it offers at a time;
// one that gives no room or refuses its bytes makes the call fail.
TEST(CmprInflatefile, SinkGetsWhatAFileGets) {
  // A test sink: room hands out its own buffer, filled copies the given count of bytes from it
  // into got.
  class Sink : public CmprSink {
  public:
    explicit Sink(std::size_t step, std::size_t refuse_after = SIZE_MAX)
        : step_(step), refuse_after_(refuse_after) {}
    bool room(unsigned char *&at, std::size_t &n) override {
      // A step of 0 gives no room, and the call must fail.
      if (step_ == 0) return false;
      // Sizes step, step + 1, step + 2 repeat, so chunk borders fall at changing places.
      buffer_.resize(step_ + (calls_++ % 3)); // rooms of changing size
      at = reinterpret_cast<unsigned char *>(buffer_.data());
      n = buffer_.size();
      return true;
    }
    bool filled(std::size_t n) override {
      // Refuses the bytes as soon as got would grow past refuse_after.
      if (got.size() + n > refuse_after_) return false;
      got.insert(got.end(), buffer_.begin(), buffer_.begin() + static_cast<long>(n));
      return true;
    }
    Bytes got;

  private:
    std::size_t step_, refuse_after_, calls_ = 0;
    Bytes buffer_;
  };
  const Bytes words = random_words(100000, 3);
  const Bytes expected = concat(words, random_bytes(20000, 4));
  for (int method : methods) {
    // Two concatenated streams, words and random bytes, to be decoded as one output through the
    // sink.
    const Bytes stream = concat(deflated(words, method), deflated(random_bytes(20000, 4), method));
    // Rooms of 1 byte, 4096 bytes and 1 MiB must give the same bytes.
    for (std::size_t step : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(method) + " room " + std::to_string(step));
      File in = file_with(stream);
      ASSERT_TRUE(in);
      Sink sink(step);
      std::size_t converted = 0;
      int errval = 99;
      ASSERT_EQ(cmpr_inflatefile(sink, in.get(), method, &converted, &errval), 0);
      EXPECT_EQ(errval, 0);
      EXPECT_EQ(converted, expected.size());
      EXPECT_EQ(sink.got, expected);
    }
    // One sink gives no room; the other refuses after 50000 bytes, before the 120000 of output.
    for (Sink sink : {Sink(0), Sink(4096, 50000)}) {
      File in = file_with(stream);
      ASSERT_TRUE(in);
      int errval = 0;
      std::string err = capture_stderr(
          [&] { EXPECT_EQ(cmpr_inflatefile(sink, in.get(), method, nullptr, &errval), -1); });
      // A sink's failure gives errval Z_ERRNO, whose text is buffer_error_text.
      EXPECT_EQ(errval, Z_ERRNO);
      EXPECT_EQ(err, failure_line("cmpr_inflatefile", buffer_error_text.c_str()));
    }
  }
}

// A file cut short gives what could be decompressed, without an error: every
// byte that inflating the cut stream in memory yields, also at the input's end.
TEST(CmprInflatefile, TruncatedFileGivesItsPrefix) {
  // In `runs` the last match crosses the end of the first output chunk.
  const Bytes runs(16384 + 100, 'a');
  const Bytes words = random_words(300000, 13);
  for (const Bytes *data : {&runs, &words}) {
    const Bytes stream = deflated(*data, CMPR_GZIP);
    // Cuts keep no bytes, 5 bytes, half the stream and all but the last byte.
    std::vector<std::size_t> keeps = {0, 5, stream.size() / 2, stream.size() - 1};
    if (data == &runs) {
      // For runs every length from 6 up is tried, so the cut falls at each point of the stream.
      for (std::size_t keep = 6; keep < stream.size(); ++keep)
        keeps.push_back(keep);
    }
    for (std::size_t keep : keeps) {
      SCOPED_TRACE(std::to_string(data->size()) + " cut to " + std::to_string(keep));
      const Bytes cut(stream.begin(), stream.begin() + static_cast<long>(keep));
      Bytes memory(data->size());
      std::size_t expected = 0;
      // The expected length is what cmpr_inflate yields from the same cut bytes in memory; its
      // failure messages are discarded.
      capture_stderr([&] {
        cmpr_inflate(memory.data(), memory.size(), cut.data(), cut.size(), CMPR_GZIP, &expected,
                     nullptr);
      });

      File in = file_with(cut);
      File out(std::tmpfile());
      ASSERT_TRUE(in && out);
      std::size_t converted = 0;
      int errval = 99;
      // A truncated file still succeeds with errval 0.
      ASSERT_EQ(cmpr_inflatefile(out.get(), in.get(), CMPR_GZIP, &converted, &errval), 0);
      EXPECT_EQ(errval, 0);
      const Bytes got = contents(out.get());
      EXPECT_EQ(converted, got.size());
      ASSERT_EQ(got.size(), expected);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), data->begin()));
      if (data == &words && keep == stream.size() / 2) {
        // Half of the words' stream must yield more than a quarter of the data, 75000 bytes.
        EXPECT_GT(got.size(), data->size() / 4);
      }
      if (keep == stream.size() - 1) {
        // All but the last byte keeps every data byte; only the trailer is incomplete.
        EXPECT_EQ(got.size(), data->size()); // only the trailer is cut
      }
    }
  }
}

// Corrupt data after a complete stream, failing reads and failing writes are
// errors, not a silent success.
TEST(CmprFiles, Failures) {
  const Bytes data = random_bytes(30000, 17);
  const Bytes stream = deflated(data, CMPR_GZIP);
  // A 64-byte store opened with fmemopen as a read-only or write-only stream.
  char store[64] = {};
  struct Row {
    const char *function;
    std::function<File()> input;
    std::function<File()> output;
    int errval;
  };
  const auto readable = [&] { return file_with(stream); };
  const auto raw = [&] { return file_with(data); };
  const auto garbage_after = [&] { return file_with(concat(stream, text_bytes("trailing"))); };
  const auto writable = [] { return File(std::tmpfile()); };
  // A read-only output makes writing fail; a write-only input makes reading fail.
  const auto read_only = [&] { return File(fmemopen(store, sizeof store, "r")); };
  const auto write_only = [&] { return File(fmemopen(store, sizeof store, "w")); };
  // Rows: bytes after a complete stream give -3, failed writes or reads give -1, for both
  // routines.
  const Row rows[] = {
      {"cmpr_inflatefile", garbage_after, writable, -3},
      {"cmpr_inflatefile", readable, read_only, -1},
      {"cmpr_inflatefile", write_only, writable, -1},
      {"cmpr_deflatefile", raw, read_only, -1},
      {"cmpr_deflatefile", write_only, writable, -1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.function) + " " + std::to_string(row.errval));
    File in = row.input();
    File out = row.output();
    ASSERT_TRUE(in && out);
    int errval = 0;
    int result = 0;
    const std::string err = capture_stderr([&] {
      result = std::string(row.function) == "cmpr_inflatefile"
                   ? cmpr_inflatefile(out.get(), in.get(), CMPR_GZIP, nullptr, &errval)
                   : cmpr_deflatefile(out.get(), in.get(), CMPR_GZIP, nullptr, &errval);
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errval, row.errval);
    // The printed text is cmpr_errval2string of the row's errval.
    EXPECT_EQ(err, failure_line(row.function, cmpr_errval2string(row.errval)));
  }

  // A read error in the middle of the stream.
  File write_only_in = write_only();
  Bytes out(100);
  int errval = 0;
  capture_stderr([&] {
    // cmpr_frinflate reading 100 bytes from a write-only stream fails with -1.
    EXPECT_EQ(cmpr_frinflate(out.data(), out.size(), write_only_in.get(), 100, CMPR_GZIP, nullptr,
                             &errval),
              -1);
  });
  EXPECT_EQ(errval, -1);
}

TEST(CmprNames, Extensions) {
  struct Row {
    const char *extension;
    int method;
  };
  // The gzip names are matched without regard to case and give 2, "Z" or "z" give 3, and anything
  // else, with no dot, empty or null, gives 1.
  const Row rows[] = {
      {".gz", 2},    {".GZ", 2},  {".gZ", 2}, {".gzip", 2}, {".kytgz", 2},
      {".KytGz", 2}, {".Z", 3},   {".z", 3},  {".kyt", 1},  {".kytg", 1},
      {".g", 1},     {".tgz", 1}, {"gz", 1},  {"", 1},      {nullptr, 1},
  };
  for (const Row &row : rows)
    EXPECT_EQ(cmpr_checkextension(row.extension), row.method)
        << (row.extension ? row.extension : "(none)");

  // Only the last extension counts, and a comma ends the name, so "a.kyt.GZ,1,10" is gzip while
  // "a.kyt.gz.old" is not.
  const Row files[] = {
      {"a.gz", 2}, {"dir/img0001.kyt.gz", 2}, {"a.kyt.GZ,1,10", 2}, {"a.Z", 3}, {"a.kyt", 1},
      {"a", 1},    {"a.kyt.gz.old", 1},       {nullptr, 1},
  };
  for (const Row &row : files)
    EXPECT_EQ(cmpr_checkfiletype(row.extension), row.method)
        << (row.extension ? row.extension : "(none)");
}

TEST(CmprNames, FileNameForMethod) {
  struct Row {
    const char *filename;
    int method;
    std::size_t buflen;
    const char *expected;
  };
  // An existing compression extension is replaced or, for CMPR_NONE and CMPR_INVALID, removed; a
  // buffer of 6 keeps 5 characters and the terminator, and a null name gives only the extension.
  const Row rows[] = {
      {"a.kyt", CMPR_GZIP, 64, "a.kyt.gz"},   {"a.kyt", CMPR_ZLIB, 64, "a.kyt.Z"},
      {"a.kyt.gz", CMPR_ZLIB, 64, "a.kyt.Z"}, {"a.kyt.Z", CMPR_GZIP, 64, "a.kyt.gz"},
      {"a.kyt.gz", CMPR_NONE, 64, "a.kyt"},   {"a.kyt", CMPR_NONE, 64, "a.kyt"},
      {"d/a.kytgz", CMPR_GZIP, 64, "d/a.gz"}, {"a.kyt.GZIP", CMPR_INVALID, 64, "a.kyt"},
      {"abc.kyt", CMPR_GZIP, 6, "abc.k"},     {"abc.kyt", CMPR_GZIP, 1, ""},
      {nullptr, CMPR_GZIP, 64, ".gz"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.filename ? row.filename : "(none)");
    GuardedBuffer buffer(row.buflen);
    // The call returns the buffer it filled.
    EXPECT_EQ(cmpr_filename(buffer.data(), buffer.size(), row.filename, row.method), buffer.data());
    EXPECT_EQ(buffer.text(), row.expected);
    EXPECT_TRUE(buffer.guards_intact());
  }
  GuardedBuffer none(0);
  // A zero-length buffer gives null and is not written at all.
  EXPECT_EQ(cmpr_filename(none.data(), 0, "a.kyt", CMPR_GZIP), nullptr);
  EXPECT_TRUE(none.untouched());
  // A null buffer also gives null.
  EXPECT_EQ(cmpr_filename(nullptr, 64, "a.kyt", CMPR_GZIP), nullptr);
}

TEST(CmprTexts, ErrorValuesAndVersion) {
  struct Row {
    int errval;
    const char *text;
  };
  // Known values from -6 to -1 have texts except -5; -5 and values of 0 and above give an empty
  // text.
  const Row rows[] = {{-6, "zlib version mismatch!"},
                      {-4, "out of memory"},
                      {-3, "invalid or incomplete deflate data"},
                      {-2, "invalid compression level"},
                      {-1, "error reading or writing data buffer"},
                      {-5, ""},
                      {0, ""},
                      {1, ""},
                      {2, ""}};
  for (const Row &row : rows)
    EXPECT_STREQ(cmpr_errval2string(row.errval), row.text) << row.errval;

  // The version line is cmpr's own version followed by zlibVersion().
  EXPECT_EQ(std::string(cmpr_version()),
            std::string("cmpr : V1.10 Marvane 2016-01-12 -- zlib : ") + zlibVersion());
}

TEST(CmprDebug, TracesOnlyWhenSwitchedOn) {
  char out[8];
  const auto run = [&] {
    return capture_stdout([&] {
      // One byte is no valid stream; the failure line on stderr is discarded, leaving only the
      // stdout trace.
      capture_stderr([&] { cmpr_inflate(out, sizeof out, "x", 1, CMPR_GZIP, nullptr, nullptr); });
    });
  };
  cmpr_debug(1);
  EXPECT_EQ(run(), "cmpr_inflate BEGIN\ncmpr_inflate END\n");
  // Tracing is switched off again, so later tests print nothing on stdout.
  cmpr_debug(0);
  EXPECT_EQ(run(), "");
}

} // namespace
