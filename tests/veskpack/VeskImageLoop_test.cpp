// The image loop: ranges of files and images, accumulation into output
// images, numbered file patterns, progress lines, and the release of images
// and files when a step fails.
#include "VeskImageLoop.h"

#include "VeskError.h"
#include "VeskOption.h"
#include "capture.h"
#include "kytio.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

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
      kyt_write_header_line(stream, n, 1, "Sample", ("s" + std::to_string(n)).c_str(), &err,
                            &status);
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
  std::string run(int blocks, std::vector<std::string> args, int allneeded = 1) {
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
        [&] { ImageLoop(cb.get(), ib.get(), accumulate, nullptr, nullptr, allneeded, &status); });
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
  for (long f = 1; f <= 3; ++f)
    make_file("in" + std::to_string(f) + ".kyt", {1}, f);
  const std::string gathered = dir.path("gathered.kyt");
  std::string text = run(2, {"-i1nam", dir.path("in%.kyt") + ",1,3", "-i1mod", "o+fp", "-onam",
                             gathered, "-omod", "n"});
  EXPECT_EQ(status, Success) << text;
  EXPECT_EQ(Multi2Single(), 1);
  EXPECT_EQ(images(gathered), expected({{1, {{1, 1}}}, {2, {{2, 1}}}, {3, {{3, 1}}}}));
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
// before stay whole, the pending output image is not written and every file
// is closed.
TEST_F(Loop, FailingSteps) {
  // A truncated input: its last image cannot be read.
  std::string in = make_file("in.kyt", {1, 2, 3});
  const std::string whole = test_support::read_file(in);
  const std::size_t data3 = whole.rfind("\r\n}\n") + 4; // the data of image 3
  test_support::write_file(in, whole.substr(0, data3 + 8));
  const std::string out = dir.path("out.kyt");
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

} // namespace
