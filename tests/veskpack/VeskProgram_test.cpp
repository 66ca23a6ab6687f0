// A toy program run through the scaffolding: the echo of what is set, in
// the program's order; the usage line without arguments; the status of a
// failing step as the run's result; echo lines that name nothing.
#include "VeskProgram.h"

#include "VeskError.h"
#include "VeskParameter.h"
#include "capture.h"
#include "datafile/kytio.h"
#include "datafile/kytio_history.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using test_support::capture_stderr;
using test_support::capture_stdout;

constexpr const char *Help = "<i1nam> <onam> <i1fst> <i1lst> <i1inc> <odum> <odim1> <odim2> <gain>";
constexpr const char *Banner = "toy V1.0";

// What the toy's dialogue and per-image function do, set by each test.
int dialogue_status = Success; // the status the dialogue ends with
int step_blocks = 2;           // the image blocks a step asks for
long failing_image = 0;        // the input image whose step fails
int step_status = Success;     // and the status it fails with
int steps = 0;                 // steps run

void toy_dialogue(CmdBlk *pcb, ImgBlk[], int *pstatus) {
  argv_option(pcb, "Gain", "gain", pstatus);
  if (*pstatus == Success) *pstatus = dialogue_status;
}

void toy_step(CmdBlk *pcb, long[], ImgHeadBlk ihb[], int *pstatus) {
  ++steps;
  StartCalculation(pcb, ihb, step_blocks, pstatus);
  if (*pstatus == Success && ihb[1].ImNum == failing_image) *pstatus = step_status;
}

constexpr VeskProgramOption Options[] = {{IO_tpflexp, "gain", "1.0"}};
constexpr const char *Echo[] = {"dim 2  : odim2", "gain   : gain", "first  : i1fst",
                                "dummy  : odum", "output : onam"};

struct Result {
  int status;
  std::string out, err;
};

class Program : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    dialogue_status = Success;
    step_blocks = 2;
    failing_image = 0;
    step_status = Success;
    steps = 0;
    in = dir.path("in.kyt");
    out = dir.path("out.kyt");
    make_input();
  }
  void TearDown() override {
    EXPECT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
    kyt_history_free(VeskHistoryKey);
    kyt_free_all();
  }

  // Images 1 and 2, 3 x 2 pixels, in the input file.
  void make_input() {
    int err = 0, status = 0;
    const int stream = kyt_open_data_file(in.c_str(), "new", &err, &status);
    ASSERT_GE(stream, 0);
    for (long n = 1; n <= 2; ++n) {
      long dim[3] = {2, 3, 2};
      std::vector<float> data(6, static_cast<float>(n));
      kyt_write_data(stream, n, 1, dim, data.data(), MFloat, &err, &status);
    }
    kyt_close_data_file(stream, &err, &status);
    ASSERT_EQ(status, status_success);
  }

  // Runs `program` as "/opt/toy/bin/toy ARGS" with `answers` on standard input.
  Result run(const VeskProgram &program, std::vector<std::string> args,
             const std::string &answers = "") {
    const std::string answer_file = dir.path("answers");
    test_support::write_file(answer_file, answers);
    EXPECT_NE(std::freopen(answer_file.c_str(), "r", stdin), nullptr);
    VeskError_init();
    kyt_history_free(VeskHistoryKey);
    kyt_free_all();
    args.insert(args.begin(), "/opt/toy/bin/toy");
    std::vector<char *> argv;
    for (std::string &arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    Result r{};
    r.err = capture_stderr(
        [&] { r.out = capture_stdout([&] { r.status = RunVeskProgram(program, argv.data()); }); });
    return r;
  }

  test_support::TempDir dir;
  std::string in, out;
  const VeskProgram toy{Help, Banner, 2, Options, toy_dialogue, Echo, toy_step};
};

TEST_F(Program, EchoShowsTheLinesThatAreSetInTheProgramsOrder) {
  struct Case {
    std::vector<std::string> options;
    std::string echo;
  };
  const Case cases[] = {
      // no dummy, no dimensions
      {{}, "gain   : 1.0\nfirst  : 2\noutput : " + out + "\n"},
      {{"-odim", "5", "4", "-gain", "2*3", "-odum", "-7"},
       "dim 2  : 4\ngain   : 2*3\nfirst  : 2\ndummy  : -7\noutput : " + out + "\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {in, out, "2", "2"});
    const Result r = run(toy, args);
    EXPECT_EQ(r.status, Success) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find("Reading image")),
              "\n   toy toy V1.0\n\n\n" + c.echo + "\n")
        << r.out;
    EXPECT_EQ(steps, 1);
    steps = 0;
    std::filesystem::remove(out);
  }
}

TEST_F(Program, UsageLineOnlyWithoutArguments) {
  const std::string start = "\n   toy toy V1.0\n\n";
  // Aborted at the first question; stopped by a missing input file.
  const Result bare = run(toy, {}, "$exit\n");
  EXPECT_EQ(bare.status, Abort);
  EXPECT_EQ(bare.out.rfind(std::string("Usage: toy ") + Help + "\n" + start, 0), 0u) << bare.out;

  const Result given = run(toy, {dir.path("none.kyt")});
  EXPECT_EQ(given.status, FileNotFound);
  EXPECT_EQ(given.out.rfind(start, 0), 0u) << given.out;
}

TEST_F(Program, AFailingStepsStatusIsTheRunsResult) {
  struct Case {
    const char *name;
    int dialogue, blocks;
    long image;
    int status, steps;
    const char *said;
  };
  const Case cases[] = {
      {"dialogue", NoDefault, 2, 0, NoDefault, 0, ""},
      {"second step", Success, 2, 2, WrongImageNumber, 2,
       "\n Calculating ihb[0, 2] = Function(ihb[ 1, 2] )\n\n"},
      {"block count", Success, 3, 0, Failed, 1,
       "\n Calculating ihb[0, 1] = Function(ihb[ 1, 1] )\n\n"
       "2 images found, 2 input and 1 output image required\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dialogue_status = c.dialogue;
    step_blocks = c.blocks;
    failing_image = c.image;
    step_status = c.status;
    steps = 0;
    const Result r = run(toy, {in, out, "1", "2"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(steps, c.steps);
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Status = " + std::to_string(c.status) + " -- "), std::string::npos)
        << r.err;
    // A failed loop takes back the output file it made.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

TEST_F(Program, EchoLineThatNamesNothingStopsBeforeTheRun) {
  const char *const lines[] = {
      "gain",           // no ": "
      "gain : ",        // no code
      "input : i1xyz",  // no image option
      "input : i2nam",  // no block 2
      "input : i0nam",  // block 0 is the output
      "dim 3 : odim3",  // a dimension vector has two elements
      "offset : ooff0", // elements count from 1
      "name : onam1",   // a name has one
      "loss : loss",    // no such option
  };
  for (const char *line : lines) {
    const VeskProgram bad{Help, Banner, 2, Options, toy_dialogue, {&line, 1}, toy_step};
    const Result r = run(bad, {in, out});
    EXPECT_EQ(r.status, -1) << line;
    EXPECT_EQ(r.out, "") << line;
    EXPECT_EQ(r.err,
              std::string("ERROR: Echo line names no value of the program: \"") + line + "\"\n");
    EXPECT_EQ(steps, 0);
  }
}

} // namespace
