// The standard dialogue of the image blocks: input and output names, the
// image range of the first input, the first images of further inputs, the
// output defaults shown from the new output header, and the failures.
#include "VeskRoutine.h"

#include "VeskError.h"
#include "VeskImage.h"
#include "VeskOption.h"
#include "capture.h"
#include "datafile/kytio.h"
#include "datafile/kytio_headerlist.h"
#include "datafile/kytio_history.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using test_support::capture_stdout;

// Each test calls program() to parse a command line and queue dialogue answers, then run() to call
// ArgvBlocks with stdout captured into `out`. A second program() in the same test discards the
// first one's blocks and answer file.
class Dialogue : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    // Frees data-file state left over from an earlier test, so streams and headers start empty.
    kyt_free_all();
    // Resets the error block that MissingInputFileFails and BadFirstImageFails inspect.
    VeskError_init();
  }
  void TearDown() override {
    if (ihb) vesk_free_all_images(cb.get(), ihb.get());
    if (infile) std::fclose(infile);
    // Frees the history under VeskHistoryKey, so history_line in the next test sees only its own
    // program.
    kyt_history_free(VeskHistoryKey);
    kyt_free_all();
  }

  // A file with one 3 x 2 image (dummy -1) per number.
  std::string make_file(const std::string &name, long first, long last) {
    const std::string path = dir.path(name);
    int err = 0, status = 0;
    const int stream = kyt_open_data_file(path.c_str(), "new", &err, &status);
    EXPECT_GE(stream, 0);
    for (long n = first; n <= last; ++n) {
      // dim[0] is the number of axes, so the six floats form a 3 by 2 image. The dialogue tests
      // later expect ihb[1].Dim[1] == 3.
      long dim[3] = {2, 3, 2};
      // Every pixel of image n holds n.
      std::vector<float> data(6, static_cast<float>(n));
      kyt_write_data(stream, n, 1, dim, data.data(), MFloat, &err, &status);
      // The "-1" written here is what the dialogue later shows as "Output dummy, e.g. -1".
      kyt_write_header_line(stream, n, 1, "Dummy", "-1", &err, &status);
    }
    kyt_close_data_file(stream, &err, &status);
    // Only the status left after closing is checked.
    EXPECT_EQ(status, status_success);
    return path;
  }

  // A program with `blocks` image blocks, the command line `args` and the
  // dialogue answers `answers`; the dialogue runs when fewer than `narg`
  // positional arguments were given.
  void program(int blocks, std::vector<std::string> args, const std::string &answers = "",
               int narg = 8) {
    // A second program in the same test starts afresh.
    if (ihb) vesk_free_all_images(cb.get(), ihb.get());
    if (infile) std::fclose(infile);
    // Nulled after closing, so the checks here and in TearDown never close the same file twice.
    infile = nullptr;
    cursor = 0;
    VeskError_init();
    cb = std::make_unique<CmdBlk>();
    // ib gets exactly `blocks` entries, while ihb below never gets fewer than two.
    ib = std::make_unique<ImgBlk[]>(static_cast<std::size_t>(blocks));
    ihb = vesk_new_all_images(blocks < 2 ? 2 : blocks);
    // Eight names in the usage match the default narg of 8. With fewer positional arguments and no
    // "-p", the tests expect Prompt.V to be 1 and the prompts to appear.
    InitOptions("<in> <out> <first> <last> <inc> <dummy> <dim1> <dim2>", "dlg V1.0", nullptr, 1,
                cb.get(), ib.get(), blocks);
    storage = std::move(args);
    // The program path becomes argv[0], ahead of the test's arguments.
    storage.insert(storage.begin(), "/usr/bin/dlg");
    argv.clear();
    // argv points into the strings of `storage`. `storage` must not change until the call has
    // finished, or these pointers dangle.
    for (std::string &s : storage)
      argv.push_back(s.data());
    // ReadOptions gets a null-terminated argv, as main would.
    argv.push_back(nullptr);
    // -99 is no status the routines return, so the assertion below fails if ReadOptions leaves it
    // unset.
    int status = -99;
    capture_stdout([&] { ReadOptions(argv.data(), &cursor, cb.get(), ib.get(), &status); });
    ASSERT_EQ(status, Success);
    // The answers go to a temporary file, rewound so the dialogue reads them from the first
    // character. cb->infile points the dialogue there instead of the terminal.
    infile = std::tmpfile();
    std::fwrite(answers.data(), 1, answers.size(), infile);
    std::rewind(infile);
    cb->infile = infile;
    argv_start(cb.get(), narg);
  }

  // `first` and `last` are the block numbers handed to ArgvBlocks. `Extension`, when given, forms
  // the default output name, as in DefaultOutputNameWithExtension. `init` is passed through to
  // ArgvBlocks.
  int run(int first, int last, const char *Extension = nullptr,
          void (*init)(CmdBlk *, long *, ImgHeadBlk *, int *) = nullptr) {
    int status = -99;
    // `out` is replaced, not appended, on each run.
    out = capture_stdout(
        [&] { ArgvBlocks(cb.get(), ib.get(), ihb.get(), init, Extension, first, last, &status); });
    return status;
  }

  std::string history_line() {
    int err = 0, st = 0;
    kyt_new_header("dlg_test");
    kyt_history_write_header("dlg_test", VeskHistoryKey, &err, &st);
    const char *value = nullptr;
    std::string line = "<none>";
    if (kyt_search_header_element("dlg_test", "History-1", &value, &err, &st) && value)
      line = value;
    kyt_free_header("dlg_test");
    return line;
  }

  test_support::TempDir dir;
  std::unique_ptr<CmdBlk> cb;
  std::unique_ptr<ImgBlk[]> ib;
  std::unique_ptr<ImgHeadBlk[]> ihb;
  std::vector<std::string> storage;
  std::vector<char *> argv;
  int cursor = 0;
  std::FILE *infile = nullptr;
  std::string out;
};

TEST_F(Dialogue, FirstImageAloneAlsoSetsTheLastImage) {
  const std::string in = make_file("in.kyt", 1, 10);
  const std::string outname = dir.path("out.kyt");
  // The input, the output and a first image of 5 are given. The last image then follows the first,
  // 5, and the increment defaults to 1.
  program(2, {in, outname, "5"});
  ASSERT_EQ(cb->Prompt.V, 1); // fewer arguments than the usage: the dialogue runs
  EXPECT_EQ(run(0, 1), Success);
  EXPECT_EQ(ib[1].First.V, 5);
  EXPECT_EQ(ib[1].Last.V, 5);
  EXPECT_EQ(ib[1].Inc.V, 1);
  EXPECT_EQ(ib[1].First.I, 1);
  EXPECT_EQ(ib[1].Last.I, 1);
  EXPECT_STREQ(ib[0].Name.V, outname.c_str());
  // Shown defaults, taken at the end of the input.
  EXPECT_NE(out.find("Last image of input sequence 1 [5] : "), std::string::npos) << out;
  EXPECT_NE(out.find("Increment of input sequence 1 [1] : "), std::string::npos) << out;

  // Without dialogue the same.
  program(2, {"-p", in, outname, "5"});
  EXPECT_EQ(run(0, 1), Success);
  EXPECT_EQ(out, "");
  EXPECT_EQ(ib[1].First.V, 5);
  EXPECT_EQ(ib[1].Last.V, 5);
  EXPECT_EQ(ib[1].Inc.V, 1);
}

TEST_F(Dialogue, WithoutArgumentsTheRangeIsTheWholeFile) {
  const std::string in = make_file("in.kyt", 3, 12);
  // The first line answers the input name. The empty lines that follow accept the shown defaults,
  // so the range becomes the file's own images, 3 to 12.
  program(2, {}, in + "\n\n\n\n\n\n\n\n");
  ASSERT_EQ(cb->Prompt.V, 1);
  EXPECT_EQ(run(0, 1), Success);
  EXPECT_EQ(ib[1].First.V, 3);
  EXPECT_EQ(ib[1].Last.V, 12);
  EXPECT_EQ(ib[1].Inc.V, 1);
  EXPECT_STREQ(ib[0].Name.V, "output.kyt");
  const std::string expected = "Input sequence 1 [input.kyt] : "
                               "Output sequence [output.kyt] : "
                               "First image of input sequence 1 [3] : "
                               "Last image of input sequence 1 [12] : "
                               "Increment of input sequence 1 [1] : "
                               "Output dummy, e.g. -1 : ... skipped\n"
                               "Output dimension 1, e.g. 3 : ... skipped\n"
                               "Output dimension 2, e.g. 2 : ... skipped\n";
  EXPECT_EQ(out, expected);
  // The input file is closed again; the output is not opened.
  EXPECT_EQ(ib[1].Stream, -1);
  EXPECT_EQ(ib[0].Stream, -1);
  // Open modes were set where not given.
  EXPECT_EQ(ib[1].OpenMode.V, IO_Old | IO_FileProtect);
  EXPECT_EQ(ib[1].OpenMode.I, 1);
  EXPECT_EQ(ib[0].OpenMode.V, IO_ImageProtect);
  EXPECT_EQ(ib[0].OpenMode.I, 1);
  // The first input header was read into header block 1.
  EXPECT_EQ(ihb[1].ImNum, 3);
  EXPECT_EQ(ihb[1].Dim[1], 3);
  // Answered values are required in the history, the skipped ones "...".
  EXPECT_EQ(history_line(), "dlg " + in + " output.kyt 3 12 1 ... ... ...");
}

TEST_F(Dialogue, GivenOptionsAreKept) {
  const std::string in = make_file("in.kyt", 1, 10);
  // Options given before the dialogue become the shown defaults: "-i1lst 7" shows [7], and "-odim
  // 5 6" shows [5] and [6].
  program(2, {"-i1lst", "7", "-i1mod", "o", "-odim", "5", "6", "-omod", "n", in, "o.kyt"},
          "\n\n\n\n\n\n");
  EXPECT_EQ(run(0, 1), Success);
  EXPECT_EQ(ib[1].First.V, 1);
  EXPECT_EQ(ib[1].Last.V, 7);
  EXPECT_EQ(ib[1].OpenMode.V, IO_Old);
  EXPECT_EQ(ib[0].OpenMode.V, IO_New);
  EXPECT_STREQ(ib[0].Dim[1].V, "5");
  EXPECT_NE(out.find("Last image of input sequence 1 [7] : "), std::string::npos) << out;
  EXPECT_NE(out.find("Output dimension 1, e.g. 5 [5] : "), std::string::npos) << out;
  EXPECT_NE(out.find("Output dimension 2, e.g. 6 [6] : "), std::string::npos) << out;
}

TEST_F(Dialogue, DefaultOutputNameWithExtension) {
  const std::string in = make_file("scan.v1.kyt", 1, 2);
  program(2, {"-p", in + ",1,2"});
  // "scan.v1.kyt" with ".out" gives "scan.v1.out". Below, "frame.kyt.gz" with "_x.kyt" gives
  // "frame_x.kyt".
  EXPECT_EQ(run(0, 1, ".out"), Success);
  EXPECT_STREQ(ib[0].Name.V, "scan.v1.out");
  EXPECT_EQ(ib[1].First.V, 1);
  EXPECT_EQ(ib[1].Last.V, 2);

  const std::string gz = make_file("frame.kyt.gz", 1, 1);
  program(2, {"-p", gz});
  EXPECT_EQ(run(0, 1, "_x.kyt"), Success);
  EXPECT_STREQ(ib[0].Name.V, "frame_x.kyt");

  // An output name given as option is kept.
  program(2, {"-p", "-onam", "given.kyt", gz});
  EXPECT_EQ(run(0, 1, ".out"), Success);
  EXPECT_STREQ(ib[0].Name.V, "given.kyt");
}

TEST_F(Dialogue, FurtherInputsDefaultToThePreviousName) {
  const std::string in = make_file("in.kyt", 2, 4);
  // Three blocks: the second input's name defaults to the first input, and its first image to that
  // input's first image, 2. The "9" answer moves only the first image, while the last image stays
  // 4.
  program(3, {}, in + "\n\nout.kyt\n\n\n\n9\n");
  EXPECT_EQ(run(0, 2), Success) << out;
  EXPECT_STREQ(ib[2].Name.V, in.c_str());
  EXPECT_NE(out.find("Input sequence 2 [" + in + "] : "), std::string::npos) << out;
  EXPECT_NE(out.find("First image of input sequence 2 [2] : "), std::string::npos) << out;
  EXPECT_EQ(ib[2].First.V, 9);
  EXPECT_EQ(ib[2].Last.V, 4);
  EXPECT_EQ(ib[1].Stream, -1);
  EXPECT_EQ(ib[2].Stream, -1);
}

TEST_F(Dialogue, InputsOnly) {
  const std::string in = make_file("in.kyt", 1, 3);
  program(3, {"-p", in, "2", "3", "1"});
  // run(1, 1) asks for the first input only. The output keeps its name "datafile.kyt", and
  // OpenMode.I is expected to stay 0.
  EXPECT_EQ(run(1, 1), Success);
  EXPECT_EQ(ib[1].First.V, 2);
  EXPECT_EQ(ib[1].Last.V, 3);
  EXPECT_EQ(ib[0].OpenMode.I, 0); // the output was not asked for
  EXPECT_STREQ(ib[0].Name.V, "datafile.kyt");
  // Only the second input: no range dialogue for block 1.
  program(3, {"-p", in, "3"});
  // Asking for block 2 alone takes the first positional name and "3" for the second input.
  EXPECT_EQ(run(2, 2), Success);
  EXPECT_STREQ(ib[2].Name.V, in.c_str());
  EXPECT_EQ(ib[2].First.V, 3);
  EXPECT_EQ(ib[2].Last.V, 3);
}

// The dialogue neither opens nor tests the output file: a protected output
// (image protection on an existing image, file protection) is left to the
// image loop, and the file stays as it was.
TEST_F(Dialogue, ProtectedOutputIsNotTouched) {
  const std::string in = make_file("in.kyt", 1, 3);
  const std::string existing = make_file("existing.kyt", 1, 3);
  const std::string before = test_support::read_file(existing);
  program(2, {"-p", "-omod", "n+ip", in, existing});
  EXPECT_EQ(run(0, 1), Success);
  EXPECT_EQ(ib[0].OpenMode.V, IO_New | IO_ImageProtect);
  // The expected OpenMode.I here differs from the value 1 that DialogueWithoutArguments expects
  // when no mode is given.
  EXPECT_EQ(ib[0].OpenMode.I, -1);
  EXPECT_EQ(ib[0].Stream, -1);
  EXPECT_EQ(ihb[0].I, 0); // no file tested: the header is not marked valid
  EXPECT_EQ(test_support::read_file(existing), before);

  // With "a+fp" the test expects only IO_FileProtect in the output open mode.
  program(2, {"-p", "-omod", "a+fp", in, existing});
  EXPECT_EQ(run(0, 1), Success);
  EXPECT_EQ(ib[0].OpenMode.V, IO_FileProtect);
  EXPECT_EQ(test_support::read_file(existing), before);
}

TEST_F(Dialogue, FailureClosesTheInputsOpenedSoFar) {
  const std::string in = make_file("in.kyt", 1, 3);
  program(3, {"-p", in, dir.path("missing.kyt")});
  // The second input's file does not exist. The first input, already opened, is expected closed
  // again as well.
  EXPECT_NE(run(1, 2), Success);
  EXPECT_EQ(ib[1].Stream, -1);
  EXPECT_EQ(ib[2].Stream, -1);
}

TEST_F(Dialogue, MissingInputFileFails) {
  program(2, {"-p", dir.path("missing.kyt")});
  EXPECT_NE(run(0, 1), Success);
  EXPECT_EQ(ib[1].Stream, -1);
  EXPECT_EQ(VeskErrorBlock.ModuleName.has_value(), true);
}

TEST_F(Dialogue, MissingImageFails) {
  const std::string in = make_file("in.kyt", 1, 3);
  program(2, {"-p", in, "o.kyt", "8"});
  EXPECT_NE(run(0, 1), Success);
  EXPECT_EQ(ib[1].Stream, -1);
}

TEST_F(Dialogue, AbortAnswerEndsTheDialogue) {
  make_file("in.kyt", 1, 3);
  // "$EXIT" as the first answer ends the dialogue with Abort, and no input stream stays open.
  program(2, {}, "$EXIT\n");
  EXPECT_EQ(run(0, 1), Abort);
  EXPECT_EQ(ib[1].Stream, -1);
}

TEST_F(Dialogue, BadFirstImageFails) {
  const std::string in = make_file("in.kyt", 1, 3);
  program(2, {"-p", in, "o.kyt", "1+"});
  EXPECT_NE(run(0, 1), Success);
  // The error block keeps the unparsable text "1+" as its message.
  EXPECT_EQ(VeskErrorBlock.Message.value_or(""), "1+");
  EXPECT_EQ(ib[1].Stream, -1);
}

TEST_F(Dialogue, TooFewBlocksAreRefused) {
  program(2, {"-p"});
  // Block numbers 0 to 2 need three image blocks, but only two were made.
  EXPECT_EQ(run(0, 2), NotEnoughBlocks);
}

int init_calls = 0;
// Counts its calls in `init_calls`, which each test must reset itself. It writes a dummy of -7 and
// a first dimension of 11 into output header block 0, and the test expects these in the shown
// examples.
void init_function(CmdBlk *, long *, ImgHeadBlk *ihb, int *pstatus) {
  ++init_calls;
  ihb[0].Dummy.V = -7.0f;
  ihb[0].Dim[1] = 11;
  *pstatus = Success;
}

TEST_F(Dialogue, InitFunctionShapesTheShownOutput) {
  const std::string in = make_file("in.kyt", 1, 3);
  // Five positional arguments are fewer than eight, so the dialogue runs. With no answers, the
  // prompts still show the values set by init_function.
  program(2, {in, "o.kyt", "1", "3", "1"}, "");
  init_calls = 0;
  EXPECT_EQ(run(0, 1, nullptr, init_function), Success);
  EXPECT_EQ(init_calls, 1);
  EXPECT_NE(out.find("Output dummy, e.g. -7 : "), std::string::npos) << out;
  EXPECT_NE(out.find("Output dimension 1, e.g. 11 : "), std::string::npos) << out;
}

TEST_F(Dialogue, ArgvFilenamesIsArgvBlocksWithoutExtras) {
  const std::string in = make_file("in.kyt", 1, 3);
  program(2, {"-p", in});
  int status = -99;
  // Without an extension or an init function, the output name takes the default "output.kyt", and
  // the last image is the file's last, 3.
  out = capture_stdout([&] { ArgvFilenames(cb.get(), ib.get(), ihb.get(), 0, 1, &status); });
  EXPECT_EQ(status, Success);
  EXPECT_STREQ(ib[0].Name.V, "output.kyt");
  EXPECT_EQ(ib[1].Last.V, 3);
}

} // namespace
