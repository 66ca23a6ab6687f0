// The image loop: ranges of files and images, accumulation into output
// images, numbered file patterns, progress lines, and the release of images
// and files when a step fails.
#include "VeskImageLoop.h"

#include "VeskError.h"
#include "VeskOption.h"
#include "capture.h"
#include "datafile/kytio.h"
#include "geometry/raster.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using test_support::capture_stdout;

constexpr long pixels = 6; // 3 x 2

// Value of pixel k of input image `number` of file `file`.
float input_value(long file, long number, long k) {
  return static_cast<float>(1000 * file + 10 * number + k);
}

// What the per-image function saw and how it may fail.
struct Probe {
  long calls = 0;
  std::vector<long> cycles;
  long fail_at = 0;             // call number that returns Failed
  std::function<void()> action; // run at the first call
};
Probe probe;

// Accumulates the sum of all inputs into the output: a pixel still equal to
// the dummy is set, any other is added to.
void accumulate(CmdBlk *pcb, long *, ImgHeadBlk *ihb, int *pstatus) {
  *pstatus = Success;
  ++probe.calls;
  probe.cycles.push_back(pcb->Cycles);
  if (probe.calls == 1 && probe.action) probe.action();
  if (probe.calls == probe.fail_at) {
    *pstatus = Failed;
    return;
  }
  ImgHeadBlk &out = ihb[0];
  for (long k = 0; k < out.Dim[1] * out.Dim[2]; ++k) {
    float sum = 0.0f;
    for (int b = 1; b < pcb->ImgBlkLen; ++b)
      if (ihb[b].I && ihb[b].Data) sum += ihb[b].Data[k];
    if (out.Data[k] == out.Dummy.V)
      out.Data[k] = sum;
    else
      out.Data[k] += sum;
  }
}

class Loop : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    kyt_free_all();
    VeskError_init();
    probe = Probe{};
  }
  void TearDown() override { kyt_free_all(); }

  // A file with one 3 x 2 image per number; `file` tells the files apart.
  std::string make_file(const std::string &name, const std::vector<long> &numbers, long file = 1) {
    const std::string path = dir.path(name);
    int err = 0, status = 0;
    const int stream = kyt_open_data_file(path.c_str(), "new", &err, &status);
    EXPECT_GE(stream, 0);
    for (long n : numbers) {
      long dim[3] = {2, 3, 2};
      std::vector<float> data(pixels);
      for (long k = 0; k < pixels; ++k)
        data[static_cast<std::size_t>(k)] = input_value(file, n, k);
      kyt_write_data(stream, n, 1, dim, data.data(), MFloat, &err, &status);
      kyt_write_header_line(stream, n, 1, "Dummy", "-1", &err, &status);
      const std::string sample = std::string("s").append(std::to_string(n));
      kyt_write_header_line(stream, n, 1, "Sample", sample.c_str(), &err, &status);
    }
    kyt_close_data_file(stream, &err, &status);
    EXPECT_EQ(status, status_success);
    return path;
  }

  std::vector<long> range(long first, long last) {
    std::vector<long> v;
    for (long n = first; n <= last; ++n)
      v.push_back(n);
    return v;
  }

  // Runs the loop on a program with `blocks` image blocks and the options
  // `args`; returns its standard output.
  std::string run(int blocks, std::vector<std::string> args, int allneeded = 1,
                  VeskImageFunction function = accumulate, VeskImageFunction init = nullptr,
                  VeskImageFunction term = nullptr) {
    storage = std::move(args);
    storage.insert(storage.begin(), "/usr/bin/loop_test");
    std::vector<char *> argv;
    for (std::string &s : storage)
      argv.push_back(s.data());
    argv.push_back(nullptr);
    InitOptions("<in> <out>", "loop_test V1.0", nullptr, 1, cb.get(), ib.get(), blocks);
    int cursor = 0;
    status = -99;
    ReadOptions(argv.data(), &cursor, cb.get(), ib.get(), &status);
    EXPECT_EQ(status, Success);
    return capture_stdout(
        [&] { ImageLoop(cb.get(), ib.get(), function, init, term, allneeded, &status); });
  }

  // Every image of chain 1 of a file: number -> pixels.
  static std::map<long, std::vector<float>> images(const std::string &path) {
    std::map<long, std::vector<float>> out;
    int err = 0, st = 0;
    const int stream = kyt_open_data_file(path.c_str(), "read", &err, &st);
    if (stream < 0) return out;
    const long *numbers = kyt_block_numbers(stream, 1, &err, &st);
    std::vector<long> list(numbers ? numbers + 1 : nullptr,
                           numbers ? numbers + 1 + numbers[0] : nullptr);
    for (long n : list) {
      long *dim = nullptr;
      std::size_t size = 0;
      void *data = nullptr;
      if (kyt_read_data(stream, n, 1, &dim, &size, &data, MFloat, &err, &st) == 1 && st == 0)
        out[n].assign(static_cast<const float *>(data),
                      static_cast<const float *>(data) + size / sizeof(float));
      else
        out[n] = {};
    }
    kyt_close_data_file(stream, &err, &st);
    return out;
  }

  // The expected output: per output image the (file, image) pairs summed.
  using Sources = std::map<long, std::vector<std::pair<long, long>>>;
  static std::map<long, std::vector<float>> expected(const Sources &sources) {
    std::map<long, std::vector<float>> out;
    for (const auto &[number, inputs] : sources) {
      std::vector<float> v(pixels, 0.0f);
      for (long k = 0; k < pixels; ++k)
        for (const auto &[file, image] : inputs)
          v[static_cast<std::size_t>(k)] += input_value(file, image, k);
      out[number] = v;
    }
    return out;
  }

  // No stream of the library remains open on `path`.
  static bool closed(const std::string &path) {
    int err = 0, st = 0;
    return kyt_search_stream(path.c_str(), "read", &err, &st) < 0 &&
           kyt_search_stream(path.c_str(), "new", &err, &st) < 0;
  }

  static std::size_t count(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++n;
    return n;
  }

  test_support::TempDir dir;
  std::unique_ptr<CmdBlk> cb = std::make_unique<CmdBlk>();
  std::unique_ptr<ImgBlk[]> ib = std::make_unique<ImgBlk[]>(4);
  std::vector<std::string> storage;
  int status = -99;
};

// Image ranges of one file and of a second input, and what the output
// images receive.
TEST_F(Loop, RangesAndAccumulation) {
  struct Row {
    const char *what;
    long images1; // input 1 holds images 1..images1
    long images2; // input 2 holds images 1..images2 (0: no input 2)
    std::vector<std::string> options;
    Sources sources; // output image -> summed (file, image) inputs
    std::vector<long> cycles;
    std::vector<long> reads1; // order of the images read from input 1
    std::size_t reads2;       // images read from input 2 ("done")
  };
  auto each = [](long first, long last, long step) {
    Sources s;
    for (long n = first; step > 0 ? n <= last : n >= last; n += step)
      s[n] = {{1, n}};
    return s;
  };
  auto order = [](long first, long last, long step) {
    std::vector<long> v;
    for (long n = first; step > 0 ? n <= last : n >= last; n += step)
      v.push_back(n);
    return v;
  };
  Sources all10;
  for (long n = 1; n <= 10; ++n)
    all10[1].push_back({1, n});
  Sources with2;
  for (long n = 1; n <= 4; ++n)
    with2[n] = {{1, n}, {2, 1}};
  Sources shorter;
  for (long n = 1; n <= 3; ++n)
    shorter[n] = {{1, n}, {2, n}};

  const std::vector<Row> rows = {
      {"no ranges given", 10, 0, {}, each(1, 10, 1), std::vector<long>(10, 1), order(1, 10, 1), 0},
      {"reversed range, default increment",
       10,
       0,
       {"-i1fst", "10", "-i1lst", "1"},
       {{10, {{1, 10}}}},
       {1},
       {10},
       0},
      {"reversed range, increment -1",
       10,
       0,
       {"-i1fst", "10", "-i1lst", "1", "-i1inc", "-1"},
       each(10, 1, -1),
       std::vector<long>(10, 1),
       order(10, 1, -1),
       0},
      // with allneeded the last image stops at the file's lowest or highest
      {"downwards to image 0",
       3,
       0,
       {"-i1fst", "3", "-i1lst", "0", "-i1inc", "-1"},
       each(3, 1, -1),
       std::vector<long>(3, 1),
       order(3, 1, -1),
       0},
      {"downwards by 2 past the lowest image",
       3,
       0,
       {"-i1fst", "3", "-i1lst", "-5", "-i1inc", "-2"},
       each(3, 1, -2),
       std::vector<long>(2, 1),
       order(3, 1, -2),
       0},
      {"upwards past the highest image",
       3,
       0,
       {"-i1lst", "5"},
       each(1, 3, 1),
       std::vector<long>(3, 1),
       order(1, 3, 1),
       0},
      {"output increment 0",
       10,
       0,
       {"-oinc", "0"},
       all10,
       std::vector<long>(10, 10),
       order(1, 10, 1),
       0},
      {"add 3 over 7 images",
       7,
       0,
       {"-add", "3"},
       {{1, {{1, 1}, {1, 2}, {1, 3}}}, {4, {{1, 4}, {1, 5}, {1, 6}}}, {7, {{1, 7}}}},
       std::vector<long>(7, 1),
       order(1, 7, 1),
       0},
      {"input 2 read once and reused", 4, 1, {}, with2, std::vector<long>(4, 1), order(1, 4, 1), 1},
      {"input 2 shorter than input 1",
       5,
       3,
       {"-i2inc", "1"},
       shorter,
       std::vector<long>(3, 1),
       order(1, 5, 1),
       3},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    const std::string in1 = make_file("in1.kyt", range(1, row.images1), 1);
    const std::string out = dir.path("out.kyt");
    std::filesystem::remove(out);
    std::vector<std::string> args = {"-i1nam", in1, "-i1mod", "o+fp", "-onam", out, "-omod", "n"};
    int blocks = 2;
    std::string in2;
    if (row.images2) {
      in2 = make_file("in2.kyt", range(1, row.images2), 2);
      args.insert(args.end(), {"-i2nam", in2, "-i2mod", "o+fp"});
      blocks = 3;
    }
    args.insert(args.end(), row.options.begin(), row.options.end());
    const std::string text = run(blocks, args);
    EXPECT_EQ(status, Success) << text;
    EXPECT_EQ(images(out), expected(row.sources));
    EXPECT_EQ(probe.cycles, row.cycles);

    std::vector<long> reads;
    const std::string head = "Reading image: " + in1 + ", Image : ";
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1))
      reads.push_back(std::stol(text.substr(at + head.size())));
    EXPECT_EQ(reads, row.reads1);
    if (row.images2) {
      std::size_t done = 0;
      for (long n = 1; n <= row.images2; ++n)
        done += count(text, "Reading image: " + in2 + ", Image : " + std::to_string(n) + " done");
      EXPECT_EQ(done, row.reads2);
    }
    EXPECT_TRUE(closed(in1) && closed(out));
    TearDown();
  }
}

// The ranges the loop leaves in the blocks, where ImageIsFirst, ImageIsLast
// and the write decision read them: the output's image range follows input
// 1 from the output's own first on; without inputs it is not stored. The
// output's file range is stored in either case.
TEST_F(Loop, RangesKeptInTheBlocks) {
  struct Row {
    const char *what;
    int blocks;
    std::vector<std::string> options;
    std::array<long, 3> images0; // First, Last, Inc of block 0 afterwards
    std::array<long, 3> files0;  // FFirst, FLast, FInc of block 0 afterwards
    std::array<long, 3> images1; // First, Last, Inc of block 1 afterwards
    std::vector<long> written;   // output image numbers
  };
  const std::vector<Row> rows = {
      {"output shifted",
       2,
       {"-ofst", "10"},
       {10, 14, 1},
       {1, 1, 1},
       {2, 6, 1},
       {10, 11, 12, 13, 14}},
      {"input downwards", 2, {"-i1inc", "-2"}, {6, 2, -2}, {1, 1, 1}, {6, 2, -2}, {2, 4, 6}},
      {"input range given, output last given",
       2,
       {"-i1fst", "3", "-i1lst", "5", "-olst", "9"},
       {3, 9, 1},
       {1, 1, 1},
       {3, 5, 1},
       {3, 4, 5}},
      {"no inputs", 1, {"-ofst", "3"}, {3, 1, 1}, {4, 4, 1}, {1, 1, 1}, {3}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    const std::string in = make_file("in.kyt", range(2, 6));
    std::vector<std::string> args = {"-omod", "n"};
    std::string out;
    if (row.blocks > 1) {
      out = dir.path("out.kyt");
      args.insert(args.end(), {"-i1nam", in, "-i1mod", "o+fp", "-onam", out});
    } else {
      // the file number comes with the name: the output's file range
      args.insert(args.end(), {"-onam", dir.path("out%.kyt") + ",4"});
      out = dir.path("out4.kyt");
    }
    args.insert(args.end(), row.options.begin(), row.options.end());
    const std::string text = run(row.blocks, args);
    EXPECT_EQ(status, Success) << text;
    const ImgBlk &b0 = ib[0];
    EXPECT_EQ((std::array<long, 3>{b0.First.V, b0.Last.V, b0.Inc.V}), row.images0);
    EXPECT_EQ((std::array<long, 3>{b0.FFirst.V, b0.FLast.V, b0.FInc.V}), row.files0);
    const ImgBlk &b1 = ib[1];
    if (row.blocks > 1) {
      EXPECT_EQ((std::array<long, 3>{b1.First.V, b1.Last.V, b1.Inc.V}), row.images1);
    }
    std::vector<long> written;
    for (const auto &[number, pixels] : images(out))
      written.push_back(number);
    EXPECT_EQ(written, row.written);
    TearDown();
  }
}

// The progress lines of a run, exactly.
TEST_F(Loop, ProgressLines) {
  const std::string in = make_file("in.kyt", {1, 2});
  make_file("in2.kyt", {1});
  const std::string out = dir.path("out.kyt");
  const std::string text = run(3, {"-i1nam", in, "-i1mod", "o+fp", "-i2nam", dir.path("in2.kyt"),
                                   "-i2mod", "o+fp", "-i2inc", "1", "-onam", out, "-omod", "n"});
  EXPECT_EQ(status, Success);
  const std::string in2 = dir.path("in2.kyt");
  EXPECT_EQ(text, "Reading image: " + in + ", Image : 1 done\n" + "Reading image: " + in2 +
                      ", Image : 1 done\n" + "Writing : " + out + ", Image : 1\n\n" +
                      "Reading image: " + in + ", Image : 2 done\n" + "Reading image: " + in2 +
                      ", Image : 2 missing\n");
  EXPECT_EQ(images(out).size(), 1u);
}

// Many numbered input files into one output file, and one input file into
// many numbered output files.
TEST_F(Loop, NumberedFilePatterns) {
  // The file numbers after the name: first, last and increment; output
  // image n comes from file n.
  struct Row {
    const char *numbers;
    std::vector<long> files; // in the order gathered
  };
  const std::vector<Row> rows = {
      {",1,3", {1, 2, 3}},
      {",1,5,2", {1, 3, 5}},
      {",5,1,-2", {5, 3, 1}},
  };
  for (long f = 1; f <= 5; ++f)
    make_file("in" + std::to_string(f) + ".kyt", {1}, f);
  const std::string gathered = dir.path("gathered.kyt");
  std::string text;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.numbers);
    std::filesystem::remove(gathered);
    text = run(2, {"-i1nam", dir.path("in%.kyt") + row.numbers, "-i1mod", "o+fp", "-onam", gathered,
                   "-omod", "n"});
    EXPECT_EQ(status, Success) << text;
    EXPECT_EQ(Multi2Single(), 1);
    Sources sources;
    for (long f : row.files)
      sources[f] = {{f, 1}};
    EXPECT_EQ(images(gathered), expected(sources));
    std::vector<long> reads;
    const std::string head = "Reading image: " + dir.path("in");
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1))
      reads.push_back(std::stol(text.substr(at + head.size())));
    EXPECT_EQ(reads, row.files);
    TearDown();
    SetUp();
  }

  // Files holding images 4 and 5: each file step reads the first of them,
  // and the output images are numbered by file.
  for (long f = 1; f <= 3; ++f)
    make_file("high" + std::to_string(f) + ".kyt", {4, 5}, f);
  const std::string high = dir.path("high.kyt");
  text = run(
      2, {"-i1nam", dir.path("high%.kyt") + ",1,3", "-i1mod", "o+fp", "-onam", high, "-omod", "n"});
  EXPECT_EQ(status, Success) << text;
  EXPECT_EQ(images(high), expected({{1, {{1, 4}}}, {2, {{2, 4}}}, {3, {{3, 4}}}}));
  TearDown();
  SetUp();

  const std::string single = make_file("single.kyt", {1, 2, 3}, 7);
  text =
      run(2, {"-i1nam", single, "-i1mod", "o+fp", "-onam", dir.path("split%.kyt"), "-omod", "n"});
  EXPECT_EQ(status, Success) << text;
  EXPECT_EQ(Single2Multi(), 1);
  for (long n = 1; n <= 3; ++n)
    EXPECT_EQ(images(dir.path("split" + std::to_string(n) + ".kyt")), expected({{1, {{7, n}}}}))
        << n;
}

// Without the "var" option the output gets a variance when an input image
// has one in its file or when any block has an "err" option.
TEST_F(Loop, VarianceDefault) {
  struct Row {
    const char *what;
    bool input_variance;
    std::vector<std::string> options;
    bool output_variance;
  };
  const std::vector<Row> rows = {
      {"no variance anywhere", false, {}, false},
      {"input image with variance", true, {}, true},
      {"an err option", false, {"-i1err", "_i1val"}, true},
      {"switched off", true, {"-var"}, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    const std::string in = make_file("in.kyt", {1, 2});
    if (row.input_variance) {
      int err = 0, st = 0;
      const int stream = kyt_open_data_file(in.c_str(), "old", &err, &st);
      long dim[3] = {2, 3, 2};
      std::vector<float> var(pixels, 0.5f);
      for (long n = 1; n <= 2; ++n)
        kyt_write_data(stream, n, -1, dim, var.data(), MFloat, &err, &st);
      kyt_close_data_file(stream, &err, &st);
      ASSERT_EQ(st, status_success);
    }
    const std::string out = dir.path("out.kyt");
    std::filesystem::remove(out);
    std::vector<std::string> args = {"-i1nam", in, "-i1mod", "o+fp", "-onam", out, "-omod", "n"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    run(2, args);
    EXPECT_EQ(status, Success);
    int err = 0, st = 0;
    const int stream = kyt_open_data_file(out.c_str(), "read", &err, &st);
    ASSERT_GE(stream, 0);
    for (long n = 1; n <= 2; ++n)
      EXPECT_EQ(kyt_test_header(stream, n, -1, &err, &st), row.output_variance ? 1 : 0) << n;
    kyt_close_data_file(stream, &err, &st);
    TearDown();
  }
}

// "/dev/null" as output: every step runs, nothing is written or announced.
TEST_F(Loop, DummyOutput) {
  const std::string in = make_file("in.kyt", {1, 2, 3});
  const std::string text =
      run(2, {"-i1nam", in, "-i1mod", "o+fp", "-onam", "/dev/null", "-omod", "n"});
  EXPECT_EQ(status, Success);
  EXPECT_EQ(probe.calls, 3);
  EXPECT_EQ(text.find("Writing"), std::string::npos) << text;
  std::size_t files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir.path(""))) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

// With "pass" the input header goes into every output image: when the
// output image stays open over several steps, and when the input it was made
// on is kept for the next output images.
TEST_F(Loop, PassedHeader) {
  struct Row {
    const char *what;
    std::vector<std::string> options;
    std::map<long, std::string> samples; // output image -> "Sample" of its input
  };
  const std::vector<Row> rows = {
      {"one output per step", {}, {{1, "s1"}, {2, "s2"}, {3, "s3"}}},
      {"one output for all steps", {"-oinc", "0"}, {{1, "s1"}}},
      {"input kept over the steps",
       {"-i1inc", "0", "-i2nam", "", "-i2mod", "o+fp", "-i2lst", "3", "-i2inc", "1", "-oinc", "1"},
       {{1, "s1"}, {2, "s1"}, {3, "s1"}}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    const std::string in = make_file("in.kyt", {1, 2, 3});
    const std::string out = dir.path("out.kyt");
    std::filesystem::remove(out);
    std::vector<std::string> args = {"+pass", "-i1nam", in,      "-i1mod", "o+fp",
                                     "-onam", out,      "-omod", "n"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    int blocks = 2;
    for (std::string &a : args)
      if (a.empty()) {
        a = in;
        blocks = 3;
      }
    run(blocks, args);
    EXPECT_EQ(status, Success);
    std::map<long, std::string> samples;
    for (const auto &entry : images(out)) {
      char value[1024] = "";
      int err = 0, st = 0;
      const int stream = kyt_open_data_file(out.c_str(), "read", &err, &st);
      kyt_read_header_line(stream, entry.first, 1, "Sample", value, &err, &st);
      kyt_close_data_file(stream, &err, &st);
      samples[entry.first] = value;
    }
    EXPECT_EQ(samples, row.samples);
    TearDown();
  }
}

// A numbered input file that disappears during the run: its step is skipped
// and the others complete.
TEST_F(Loop, InputFileDisappears) {
  for (long f = 1; f <= 3; ++f)
    make_file("in" + std::to_string(f) + ".kyt", {1}, f);
  const std::string gone = dir.path("in2.kyt");
  probe.action = [gone] { std::filesystem::remove(gone); };
  const std::string out = dir.path("out.kyt");
  run(2, {"-i1nam", dir.path("in%.kyt") + ",1,3", "-i1mod", "o+fp", "-onam", out, "-omod", "n"});
  EXPECT_EQ(status, Success);
  EXPECT_EQ(images(out), expected({{1, {{1, 1}}}, {3, {{3, 1}}}}));
}

// Failures inside a step end the loop with their status; the images written
// before into an output file that was there stay whole, the pending output
// image is not written and every file is closed.
TEST_F(Loop, FailingSteps) {
  // The header of the last input image claims more data than its block
  // holds: that image cannot be read.
  std::string in = make_file("in.kyt", {1, 2, 3});
  std::string whole = test_support::read_file(in);
  whole.replace(whole.rfind("Dim_2 = 2 ;"), 11, "Dim_2 = 99;");
  test_support::write_file(in, whole);
  const std::string out = dir.path("out.kyt");
  test_support::write_file(out, "");
  std::string text;
  test_support::capture_stderr([&] {
    text = run(2, {"-i1nam", in, "-i1mod", "o+fp", "-onam", out, "-omod", "n"});
  });
  EXPECT_EQ(status, ExternalErrorReport) << text;
  EXPECT_NE(VeskErrorBlock.ExternalError, 0);
  EXPECT_EQ(images(out), expected({{1, {{1, 1}}}, {2, {{1, 2}}}}));
  EXPECT_TRUE(closed(in) && closed(out));
  TearDown();
  SetUp();

  // The function fails while the output image accumulates.
  in = make_file("in.kyt", {1, 2, 3});
  probe.fail_at = 2;
  std::filesystem::remove(out);
  text = run(2, {"-i1nam", in, "-i1mod", "o+fp", "-onam", out, "-omod", "n", "-oinc", "0"});
  EXPECT_EQ(status, Failed);
  EXPECT_EQ(VeskErrorBlock.RoutineName.value_or(""), "Function");
  EXPECT_EQ(text.find("Writing"), std::string::npos);
  EXPECT_TRUE(images(out).empty());
  EXPECT_TRUE(closed(in) && closed(out));
}

// A failing loop removes the output files it made, once they are closed,
// and no file that was there before it.
TEST_F(Loop, FailedLoopsRemoveTheFilesTheyMade) {
  struct Row {
    const char *what;
    const char *output;              // name of the output in the test folder
    std::vector<std::string> before; // output files there before the run
    long fail_at;                    // call of the function that fails (0: none)
    int status;
    std::vector<std::string> after; // output files there after the run
  };
  const std::vector<Row> rows = {
      {"new file, success", "out.kyt", {}, 0, Success, {"out.kyt"}},
      {"new file, images written before the failure", "out.kyt", {}, 3, Failed, {}},
      {"new file, failure at the first step", "out.kyt", {}, 1, Failed, {}},
      {"file that was there", "out.kyt", {"out.kyt"}, 3, Failed, {"out.kyt"}},
      {"numbered files, every one made is removed", "split%.kyt", {}, 3, Failed, {}},
      {"numbered files, the one that was there stays",
       "split%.kyt",
       {"split1.kyt"},
       3,
       Failed,
       {"split1.kyt"}},
      {"a dummy output", nullptr, {}, 2, Failed, {}},
  };
  const std::vector<std::string> names = {"out.kyt", "split1.kyt", "split2.kyt", "split3.kyt"};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    probe.fail_at = row.fail_at;
    for (const std::string &name : names)
      std::filesystem::remove(dir.path(name));
    const std::string in = make_file("in.kyt", {1, 2, 3});
    for (const std::string &name : row.before)
      test_support::write_file(dir.path(name), "was there");
    const std::string out = row.output ? dir.path(row.output) : DUMMYFILENAME;
    const std::string text = run(2, {"-i1nam", in, "-i1mod", "o+fp", "-onam", out, "-omod", "n"});
    EXPECT_EQ(status, row.status) << text;
    std::vector<std::string> after;
    for (const std::string &name : names)
      if (std::filesystem::exists(dir.path(name))) after.push_back(name);
    EXPECT_EQ(after, row.after);
    EXPECT_TRUE(std::filesystem::exists(DUMMYFILENAME));
    TearDown();
  }
}

// ------------------------------------------------------- common orientation

// What the per-image function found in each block: orientation and sizes.
struct Seen {
  long common = -1;
  std::vector<std::vector<long>> blocks; // per call: {ori, dim1, dim2} of blocks 0..n-1
};
Seen seen;

void sum_oriented(CmdBlk *pcb, long *num, ImgHeadBlk *ihb, int *pstatus) {
  seen.common = pcb->CommonOrientation.V;
  std::vector<long> call;
  for (int b = 0; b < pcb->ImgBlkLen; ++b)
    call.insert(call.end(), {ihb[b].Orientation.V, ihb[b].Dim[1], ihb[b].Dim[2]});
  seen.blocks.push_back(call);
  accumulate(pcb, num, ihb, pstatus);
}

// One stored image of s1 x s2 pixels in raster orientation `ori`; pixel k
// holds input_value(file, 1, k).
std::string make_oriented(test_support::TempDir &dir, const std::string &name, long s1, long s2,
                          long ori, long file) {
  const std::string path = dir.path(name);
  int err = 0, status = 0;
  const int stream = kyt_open_data_file(path.c_str(), "new", &err, &status);
  EXPECT_GE(stream, 0);
  long dim[3] = {2, s1, s2};
  std::vector<float> data(static_cast<std::size_t>(s1 * s2));
  for (long k = 0; k < s1 * s2; ++k)
    data[static_cast<std::size_t>(k)] = input_value(file, 1, k);
  kyt_write_data(stream, 1, 1, dim, data.data(), MFloat, &err, &status);
  kyt_write_header_line(stream, 1, 1, "Dummy", "-1", &err, &status);
  kyt_write_header_line(stream, 1, 1, "RasterOrientation", std::to_string(ori).c_str(), &err,
                        &status);
  kyt_close_data_file(stream, &err, &status);
  EXPECT_EQ(status, status_success);
  return path;
}

// A stored s1 x s2 array of orientation `ori` in the normal arrangement.
std::vector<float> normalised(const std::vector<float> &stored, long s1, long s2, long ori) {
  const bool swap = (ori - 1) % 8 > 3;
  long dim[3] = {2, swap ? s2 : s1, swap ? s1 : s2};
  std::vector<float> out(stored.size());
  int err = 0;
  EXPECT_EQ(raster_normalization(out.data(), stored.data(), dim, ori, sizeof(float), &err), 0)
      << err;
  return out;
}

// Two inputs stored in different orientations are brought into one before
// the function sees them; the output is written in that orientation with
// every pixel in its place.
TEST_F(Loop, CommonOrientation) {
  struct Row {
    const char *what;
    long ori1, ori2; // orientations of input 1 and input 2
    std::vector<std::string> options;
    long common; // orientation of the images the function sees and of the output
  };
  const std::vector<Row> rows = {
      {"orientation of the leading input", 1, 6, {"+cori"}, 1},
      {"leading input turned", 6, 1, {"+cori"}, 6},
      {"output orientation given", 1, 6, {"-oori", "6"}, 6},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    seen = Seen{};
    // 2 x 3 pixels in the normal arrangement: orientation 6 stores 3 x 2.
    auto stored = [](long ori) { return ori == 6 ? std::pair{3L, 2L} : std::pair{2L, 3L}; };
    const auto [a1, a2] = stored(row.ori1);
    const auto [b1, b2] = stored(row.ori2);
    const std::string in1 = make_oriented(dir, "in1.kyt", a1, a2, row.ori1, 1);
    const std::string in2 = make_oriented(dir, "in2.kyt", b1, b2, row.ori2, 2);
    const std::string out = dir.path("out.kyt");
    std::filesystem::remove(out);
    std::vector<std::string> args = {"-i1nam", in1,    "-i1mod", "o+fp", "-i2nam", in2,
                                     "-i2mod", "o+fp", "-onam",  out,    "-omod",  "n"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    const std::string text = run(3, args, 1, sum_oriented);
    ASSERT_EQ(status, Success) << text;

    // The function saw every block in the common orientation with equal sizes.
    const auto [c1, c2] = stored(row.common);
    EXPECT_EQ(seen.common, row.common);
    ASSERT_EQ(seen.blocks.size(), 1u);
    EXPECT_EQ(seen.blocks[0],
              (std::vector<long>{row.common, c1, c2, row.common, c1, c2, row.common, c1, c2}));

    // The written image: its orientation key, its stored sizes, and its
    // pixels in the normal arrangement equal to the sum of the normalised
    // inputs.
    int err = 0, st = 0;
    const int stream = kyt_open_data_file(out.c_str(), "read", &err, &st);
    ASSERT_GE(stream, 0);
    char key[1024] = "";
    const int has_key =
        kyt_read_header_line(stream, 1, 1, "RasterOrientation", key, &err, &st) == 1 && st == 0;
    st = 0;
    long *dim = nullptr;
    std::size_t size = 0;
    void *data = nullptr;
    ASSERT_EQ(kyt_read_data(stream, 1, 1, &dim, &size, &data, MFloat, &err, &st), 1);
    ASSERT_EQ(st, 0);
    const std::vector<long> sizes(dim, dim + 3);
    const std::vector<float> written(static_cast<const float *>(data),
                                     static_cast<const float *>(data) + size / sizeof(float));
    kyt_close_data_file(stream, &err, &st);
    EXPECT_EQ(has_key ? std::stol(key) : 1L, row.common);
    EXPECT_EQ(sizes, (std::vector<long>{2, c1, c2}));
    ASSERT_EQ(written.size(), 6u);

    auto raw = [](long file) {
      std::vector<float> v(6);
      for (long k = 0; k < 6; ++k)
        v[static_cast<std::size_t>(k)] = input_value(file, 1, k);
      return v;
    };
    const std::vector<float> n1 = normalised(raw(1), a1, a2, row.ori1);
    const std::vector<float> n2 = normalised(raw(2), b1, b2, row.ori2);
    std::vector<float> sum(6);
    for (std::size_t k = 0; k < 6; ++k)
      sum[k] = n1[k] + n2[k];
    const std::vector<float> result = normalised(written, c1, c2, row.common);
    EXPECT_EQ(result, sum);
    // Normal pixels (0,0), (1,0) and (0,2) by hand: orientation 6 puts the
    // stored pixel (i, j) of a 3 x 2 array at (1 - j, i) of the 2 x 3 array,
    // so (0,0) comes from stored pixel 3, (1,0) from 0 and (0,2) from 5.
    EXPECT_EQ(result[0], 3023.0f);
    EXPECT_EQ(result[1], 3021.0f);
    EXPECT_EQ(result[4], 3029.0f);
    EXPECT_TRUE(closed(in1) && closed(in2) && closed(out));
    TearDown();
  }
}

// ------------------------------------------------------ init and term

// The order in which the loop called the three functions, and how the init
// and term functions behave.
struct Calls {
  std::vector<std::string> log; // "i<out>" init, "f<in>" function, "t<out>" term
  std::vector<std::string> titles;
  std::vector<bool> allocated; // output arrays present when init ran
  long inits = 0, terms = 0;
  long fail_init = 0, fail_term = 0; // call number that fails
  long width = 0;                    // init makes the output width x 1
};
Calls calls;

constexpr float term_mark = 0.5f; // put into pixel 0 by the term function

void init_output(CmdBlk *, long *num, ImgHeadBlk *ihb, int *pstatus) {
  *pstatus = Success;
  ++calls.inits;
  calls.log.push_back("i" + std::to_string(num[0]));
  calls.titles.push_back(ihb[0].Title.I ? ihb[0].Title.V : "");
  calls.allocated.push_back(ihb[0].Data != nullptr || ihb[0].VarDat != nullptr);
  if (calls.inits == calls.fail_init) {
    *pstatus = Abort;
    return;
  }
  if (calls.width) {
    ihb[0].Dim[1] = calls.width;
    ihb[0].Dim[2] = 1;
  }
}

void traced(CmdBlk *pcb, long *num, ImgHeadBlk *ihb, int *pstatus) {
  calls.log.push_back("f" + std::to_string(num[1]));
  accumulate(pcb, num, ihb, pstatus);
}

void term_output(CmdBlk *, long *, ImgHeadBlk *ihb, int *pstatus) {
  *pstatus = Success;
  ++calls.terms;
  calls.log.push_back("t" + std::to_string(ihb[0].ImNum));
  if (calls.terms == calls.fail_term) {
    *pstatus = OutOfRange;
    return;
  }
  ihb[0].Data[0] = term_mark;
}

// The init function prepares every new output image (options merged, no
// arrays yet, may change the sizes); the term function sees every output
// image complete, just before it is written; a failure of either ends the
// loop with its status and closes every file.
TEST_F(Loop, InitAndTermFunctions) {
  struct Row {
    const char *what;
    long images;
    std::vector<std::string> options;
    long width, fail_init, fail_term;
    std::vector<std::string> log;
    int status;
    Sources sources; // written output images
  };
  const std::vector<Row> rows = {
      {"one output per step",
       3,
       {},
       0,
       0,
       0,
       {"i1", "f1", "t1", "i2", "f2", "t2", "i3", "f3", "t3"},
       Success,
       {{1, {{1, 1}}}, {2, {{1, 2}}}, {3, {{1, 3}}}}},
      {"output increment 0",
       3,
       {"-oinc", "0"},
       0,
       0,
       0,
       {"i1", "f1", "f2", "f3", "t1"},
       Success,
       {{1, {{1, 1}, {1, 2}, {1, 3}}}}},
      {"add 2 over 5 images",
       5,
       {"-add", "2"},
       0,
       0,
       0,
       {"i1", "f1", "f2", "t1", "i3", "f3", "f4", "t3", "i5", "f5", "t5"},
       Success,
       {{1, {{1, 1}, {1, 2}}}, {3, {{1, 3}, {1, 4}}}, {5, {{1, 5}}}}},
      {"init makes the output 4 x 1",
       2,
       {},
       4,
       0,
       0,
       {"i1", "f1", "t1", "i2", "f2", "t2"},
       Success,
       {{1, {{1, 1}}}, {2, {{1, 2}}}}},
      {"init fails at the second image",
       3,
       {},
       0,
       2,
       0,
       {"i1", "f1", "t1", "i2"},
       Abort,
       {{1, {{1, 1}}}}},
      {"term fails at the second image",
       3,
       {},
       0,
       0,
       2,
       {"i1", "f1", "t1", "i2", "f2", "t2"},
       OutOfRange,
       {{1, {{1, 1}}}}},
      {"term fails on the accumulated image",
       3,
       {"-oinc", "0"},
       0,
       0,
       1,
       {"i1", "f1", "f2", "f3", "t1"},
       OutOfRange,
       {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    calls = Calls{};
    calls.width = row.width;
    calls.fail_init = row.fail_init;
    calls.fail_term = row.fail_term;
    const std::string in = make_file("in.kyt", range(1, row.images));
    // An output file that is there before the run keeps what a failing run
    // wrote into it.
    const std::string out = dir.path("out.kyt");
    test_support::write_file(out, "");
    std::vector<std::string> args = {"-i1nam", in,      "-i1mod", "o+fp",  "-onam",
                                     out,      "-omod", "n",      "-otit", "merged"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    const std::string text = run(2, args, 1, traced, init_output, term_output);
    EXPECT_EQ(status, row.status) << text;
    EXPECT_EQ(calls.log, row.log);
    EXPECT_EQ(calls.titles, std::vector<std::string>(calls.titles.size(), "merged"));
    EXPECT_EQ(calls.allocated, std::vector<bool>(calls.allocated.size(), false));

    std::map<long, std::vector<float>> want = expected(row.sources);
    for (auto &[number, v] : want) {
      if (row.width) v.resize(static_cast<std::size_t>(row.width));
      v[0] = term_mark;
    }
    EXPECT_EQ(images(out), want);
    EXPECT_TRUE(closed(in) && closed(out));
    TearDown();
  }
}

// ------------------------------------------- first and last image of a block

// Per call of the function: "F" / "-" for ImageIsFirst and "L" / "-" for
// ImageIsLast, of the output block, a slash, then of input block 1.
std::vector<std::string> ends;

void mark_ends(CmdBlk *pcb, long *num, ImgHeadBlk *ihb, int *pstatus) {
  std::string mark;
  for (int b : {0, 1}) {
    if (b) mark += '/';
    mark += ImageIsFirst(pcb, b, ihb) ? 'F' : '-';
    mark += ImageIsLast(pcb, b, ihb) ? 'L' : '-';
  }
  ends.push_back(mark);
  accumulate(pcb, num, ihb, pstatus);
}

// ImageIsFirst and ImageIsLast while output images accumulate several steps
// and while many files are gathered into one.
TEST_F(Loop, FirstAndLastImage) {
  struct Row {
    const char *what;
    long files; // 0: one file with `images` images; else numbered files of one image
    long images;
    std::vector<std::string> options;
    std::vector<std::string> ends;
    Sources sources;
  };
  const std::vector<Row> rows = {
      // An output block with increment 0 stays at its only image: always
      // first and last.
      {"output increment 0",
       0,
       4,
       {"-oinc", "0"},
       {"FL/F-", "FL/--", "FL/--", "FL/-L"},
       {{1, {{1, 1}, {1, 2}, {1, 3}, {1, 4}}}}},
      // The output images 1, 4 and 7 of the range 1..7.
      {"add 3 over 7 images",
       0,
       7,
       {"-add", "3"},
       {"F-/F-", "F-/--", "F-/--", "--/--", "--/--", "--/--", "-L/-L"},
       {{1, {{1, 1}, {1, 2}, {1, 3}}}, {4, {{1, 4}, {1, 5}, {1, 6}}}, {7, {{1, 7}}}}},
      // Gathered files: every file holds one input image, first and last of
      // its range. The output file is opened once, for file number 1, and
      // keeps that number while it stays open: the output image counts as
      // the first of the first file and never reaches the last file.
      {"three files gathered",
       3,
       1,
       {},
       {"F-/FL", "F-/FL", "F-/FL"},
       {{1, {{1, 1}}}, {2, {{2, 1}}}, {3, {{3, 1}}}}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    ends.clear();
    std::string in;
    if (row.files) {
      for (long f = 1; f <= row.files; ++f)
        make_file("in" + std::to_string(f) + ".kyt", {1}, f);
      in = dir.path("in%.kyt") + ",1," + std::to_string(row.files);
    } else {
      in = make_file("in.kyt", range(1, row.images));
    }
    const std::string out = dir.path("out.kyt");
    std::filesystem::remove(out);
    std::vector<std::string> args = {"-i1nam", in, "-i1mod", "o+fp", "-onam", out, "-omod", "n"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    const std::string text = run(2, args, 1, mark_ends);
    EXPECT_EQ(status, Success) << text;
    EXPECT_EQ(ends, row.ends);
    EXPECT_EQ(images(out), expected(row.sources));
    TearDown();
  }
}

} // namespace
