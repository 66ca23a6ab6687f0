// New output images and image writing: the output header keys with their
// conditions, the beam key sets, variance chains, history, new images on a
// template, protection of existing images and files, and round trips.
#include "VeskImageWrite.h"

#include "VeskError.h"
#include "VeskImageRead.h"
#include "VeskOption.h"
#include "datafile/kytio.h"
#include "geometry/ipol.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

struct Key {
  const char *key;
  const char *value;
};

long mode(const char *text) {
  long value = -1;
  int status = 0;
  ScanMode(text, &value, &status);
  return value;
}

// Geometry of the input image used as template.
const std::vector<Key> geometry = {{"Dummy", "-5"},         {"Center_1", "10"},
                                   {"Center_2", "20"},      {"PSize_1", "1e-4"},
                                   {"PSize_2", "2e-4"},     {"SampleDistance", "0.5"},
                                   {"WaveLength", "1e-10"}, {"Title", "input title"}};

// A command block with an output block (0) and one input block (1).
class ImageWrite : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    kyt_free_all();
    VeskError_init();
    kyt_history_new(VeskHistoryKey);
    InitOptions("", "test V1", nullptr, 1, cb.get(), ib.get(), 2);
    ihb = vesk_new_all_images(2);
    ASSERT_TRUE(ihb);
  }
  void TearDown() override {
    vesk_free_all_images(cb.get(), ihb.get());
    vesk_drop_passed_headers();
    kyt_free_all();
  }
  // A clean start within one test (files in the folder stay).
  void restart() {
    TearDown();
    SetUp();
  }

  // One 3 x 2 image per number, pixel k of image n holding 100 n + k.
  std::string make_file(const std::string &name, const std::vector<long> &numbers,
                        const std::vector<Key> &keys) {
    const std::string path = dir.path(name);
    int err = 0, status = 0;
    const int stream = kyt_open_data_file(path.c_str(), "new", &err, &status);
    EXPECT_GE(stream, 0);
    for (long n : numbers) {
      long dim[3] = {2, 3, 2};
      std::vector<float> data(6);
      for (std::size_t k = 0; k < data.size(); ++k)
        data[k] = static_cast<float>(100 * n + static_cast<long>(k));
      kyt_write_data(stream, n, 1, dim, data.data(), MFloat, &err, &status);
      for (const Key &k : keys)
        kyt_write_header_line(stream, n, 1, k.key, k.value, &err, &status);
      EXPECT_EQ(status, status_success);
    }
    kyt_close_data_file(stream, &err, &status);
    EXPECT_EQ(status, status_success);
    return path;
  }

  // Reads image 1 of a new input file with `keys` into block 1.
  void read_input(const std::vector<Key> &keys) {
    const std::string path = make_file("in.kyt", {1}, keys);
    int status = -99;
    OpenImageFile(cb.get(), ib.get(), 1, path.c_str(), 1, mode("o+fp"), &status);
    ASSERT_EQ(status, Success);
    ASSERT_EQ(ReadImage(cb.get(), ib.get(), 1, Num, ihb.get(), &status), 1);
    ASSERT_EQ(status, Success);
  }

  void open_output(const std::string &path, const char *m, int expected = Success) {
    int status = -99;
    OpenImageFile(cb.get(), ib.get(), 0, path.c_str(), 1, mode(m), &status);
    ASSERT_EQ(status, expected);
  }

  void close_all() {
    int status = -99;
    for (int b : {0, 1}) {
      CloseImageFile(cb.get(), ib.get(), b, &status);
      EXPECT_EQ(status, Success);
    }
  }

  // Output image Num[0] on the input template, written and the files closed.
  void write_output(const std::string &path, const char *m = "n") {
    open_output(path, m);
    int status = -99;
    NewImage(cb.get(), ib.get(), 0, Num, ihb.get(), &ihb[1], nullptr, &status);
    ASSERT_EQ(status, Success);
    WriteImage(cb.get(), ib.get(), 0, ihb.get(), &status);
    ASSERT_EQ(status, Success);
    close_all();
  }

  // Every key of one block of a closed file (general keys included).
  static std::map<std::string, std::string> header(const std::string &path, long number,
                                                   int chain) {
    std::map<std::string, std::string> keys;
    int err = 0, status = 0;
    const int stream = kyt_open_data_file(path.c_str(), "read", &err, &status);
    if (stream < 0) return keys;
    if (kyt_read_header(stream, number, chain, "list", &err, &status) == 1) {
      const char *key = nullptr, *value = nullptr;
      kyt_first_header_element("list", &key, &value, &err, &status);
      while (key) {
        keys[key] = value;
        kyt_next_header_element("list", &key, &value, &err, &status);
      }
    }
    kyt_free_header("list");
    kyt_close_data_file(stream, &err, &status);
    return keys;
  }

  template <typename Opt> static void set(Opt &opt, const char *text) {
    std::snprintf(opt.V, sizeof opt.V, "%s", text);
    opt.I = -1;
  }

  test_support::TempDir dir;
  std::unique_ptr<CmdBlk> cb = std::make_unique<CmdBlk>();
  std::unique_ptr<ImgBlk[]> ib = std::make_unique<ImgBlk[]>(2);
  std::unique_ptr<ImgHeadBlk[]> ihb;
  long Num[2] = {1, 1};
};

// Which keys an output header carries under the options of the output block
// and the command block.
TEST_F(ImageWrite, HeaderKeyTable) {
  const std::vector<std::string> all = {"VeskDataVersion", "Dummy",
                                        "DDummy",          "Offset_1",
                                        "Offset_2",        "BSize_1",
                                        "BSize_2",         "PSize_1",
                                        "PSize_2",         "WaveLength",
                                        "Center_1",        "Center_2",
                                        "SampleDistance",  "DetectorRotation_1",
                                        "BeamCenter_1",    "BeamCenter_2",
                                        "BeamDistance",    "DetectorTilt_1",
                                        "Title",           "RasterOrientation",
                                        "ProjectionType",  "AxisType_1",
                                        "AxisType_2"};
  const std::vector<std::string> standard = {"Center_1", "Center_2", "SampleDistance",
                                             "DetectorRotation_1"};
  const std::vector<std::string> beam = {"BeamCenter_1", "BeamCenter_2", "BeamDistance",
                                         "DetectorTilt_1"};
  const std::vector<std::string> common = {"VeskDataVersion", "Dummy",      "DDummy",
                                           "Offset_1",        "Offset_2",   "PSize_1",
                                           "PSize_2",         "WaveLength", "Title"};
  auto join = [&](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out = common;
    for (auto &p : parts)
      out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<std::string> bsize = {"BSize_1", "BSize_2"};
  // Projection and axis types stay unset: the input carries none.
  const std::vector<std::string> orientation = {"RasterOrientation"};
  // The input carries beam keys and a custom key: with "pass" they reach the
  // output header and the beam rules must still hold.
  std::vector<Key> input = geometry;
  input.push_back({"BeamCenter_1", "1"});
  input.push_back({"Sample", "water"});

  const struct {
    const char *name;
    int beam;        // "beam" option sign, 0 absent
    int pass;        // "pass" option
    const char *bin; // output "bin" option, or none
    const char *ori; // output "ori" option, or none
    std::vector<std::string> present;
  } cases[] = {
      {"defaults", 0, 0, nullptr, nullptr, join({standard})},
      {"binned output", 0, 0, "2", nullptr, join({standard, bsize})},
      {"orientation above 1", 0, 0, nullptr, "2", join({standard, orientation})},
      {"passed header", 0, 1, nullptr, nullptr, join({standard, orientation})},
      {"-beam", -1, 0, nullptr, nullptr, join({beam})},
      {"-beam passed", -1, 1, nullptr, nullptr, join({beam, orientation})},
      {"+beam", 1, 0, nullptr, nullptr, join({standard, beam})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    cb->Beam = {c.beam, c.beam};
    cb->PassHeader = {c.pass, c.pass ? 1 : 0};
    if (c.bin) set(ib[0].Bin[1], c.bin);
    if (c.ori) {
      std::snprintf(ib[0].Orientation.V, sizeof ib[0].Orientation.V, "%s", c.ori);
      ib[0].Orientation.I = -1;
    }
    read_input(input);
    const std::string out = dir.path("out.kyt");
    write_output(out);
    const auto keys = header(out, 1, 1);
    for (const std::string &k : all) {
      const bool expected = std::find(c.present.begin(), c.present.end(), k) != c.present.end();
      EXPECT_EQ(keys.count(k) == 1, expected) << k;
    }
    EXPECT_EQ(keys.count("Sample") == 1, c.pass == 1);
    if (keys.count("VeskDataVersion")) {
      EXPECT_EQ(keys.at("VeskDataVersion"), "2.40");
    }
    if (keys.count("RasterOrientation")) {
      EXPECT_EQ(keys.at("RasterOrientation"), c.ori ? c.ori : "1");
    }
    if (c.bin) {
      EXPECT_EQ(keys.at("BSize_1"), "2");
      EXPECT_EQ(keys.at("BSize_2"), "1");
      EXPECT_EQ(keys.at("Dim_1"), "1");
    }
  }
}

// Rotations and tilts are kept in radians and written in degrees.
TEST_F(ImageWrite, AnglesInDegrees) {
  read_input(geometry);
  const std::string out = dir.path("out.kyt");
  open_output(out, "n");
  int status = -99;
  NewImage(cb.get(), ib.get(), 0, Num, ihb.get(), &ihb[1], nullptr, &status);
  ASSERT_EQ(status, Success);
  ihb[0].DetRot[3] = {static_cast<float>(std::numbers::pi / 2), 1};
  cb->Beam = {1, 1};
  WriteImage(cb.get(), ib.get(), 0, ihb.get(), &status);
  ASSERT_EQ(status, Success);
  close_all();
  const auto keys = header(out, 1, 1);
  EXPECT_EQ(keys.at("DetectorRotation_3"), "90_deg");
  EXPECT_EQ(keys.at("DetectorRotation_1"), "0_deg");
  // The tilts follow the new rotation.
  EXPECT_EQ(keys.at("DetectorTilt_1"), "-90_deg");
}

// A new image on a template: header from the input, output options over it,
// every pixel the dummy, every variance -1.
TEST_F(ImageWrite, NewImageFromTemplate) {
  cb->CreateVariance = {1, 1};
  read_input(geometry);
  set(ib[0].Dummy, "7");
  set(ib[0].Center[1], "4");
  open_output(dir.path("out.kyt"), "n");
  Ipolmode(IPOL_ANTIALIASED);
  int status = -99;
  NewImageHeader(cb.get(), ib.get(), 0, Num, ihb.get(), &ihb[1], nullptr, &status);
  ASSERT_EQ(status, Success);
  EXPECT_EQ(ihb[0].I, 1);
  EXPECT_EQ(ihb[0].Data, nullptr);
  EXPECT_EQ(Ipolmode(0), IPOL_ANTIALIASED);

  free_image_memory(&ihb[0]);
  NewImage(cb.get(), ib.get(), 0, Num, ihb.get(), &ihb[1], nullptr, &status);
  ASSERT_EQ(status, Success);
  EXPECT_EQ(Ipolmode(0), IPOL_NORMAL);
  const ImgHeadBlk &h = ihb[0];
  ASSERT_NE(h.Data, nullptr);
  ASSERT_NE(h.VarDat, nullptr);
  EXPECT_EQ(h.Dim[1], 3);
  EXPECT_EQ(h.Dim[2], 2);
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(h.Data[k], 7.0f);
    EXPECT_EQ(h.VarDat[k], -1.0f);
  }
  EXPECT_FLOAT_EQ(h.Center[1].V, 4.0f);
  EXPECT_FLOAT_EQ(h.Center[2].V, 20.0f);
  EXPECT_FLOAT_EQ(h.PixSiz[2].V, 2e-4f);
  EXPECT_STREQ(h.Title.V, "input title");

  // Opened without data: a header only.
  free_image_memory(&ihb[0]);
  ib[0].StreamOpenMode |= IO_DontReadData;
  NewImage(cb.get(), ib.get(), 0, Num, ihb.get(), &ihb[1], nullptr, &status);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(ihb[0].I, 1);
  EXPECT_EQ(ihb[0].Data, nullptr);
}

// The init function sees the merged header and may change it before the
// arrays are made; its failure ends the creation.
TEST_F(ImageWrite, InitFunction) {
  read_input(geometry);
  open_output(dir.path("out.kyt"), "n");
  static int calls;
  calls = 0;
  auto grow = [](CmdBlk *, long *, ImgHeadBlk *ihb, int *pstatus) {
    ++calls;
    ihb[0].Dim[1] = 5;
    *pstatus = Success;
  };
  int status = -99;
  NewImage(cb.get(), ib.get(), 0, Num, ihb.get(), &ihb[1], grow, &status);
  ASSERT_EQ(status, Success);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ihb[0].Dim[1], 5);
  EXPECT_EQ(ihb[0].ImgByteLen, 5u * 2u * sizeof(float));

  free_image_memory(&ihb[0]);
  auto fail = [](CmdBlk *, long *, ImgHeadBlk *, int *pstatus) { *pstatus = Failed; };
  NewImage(cb.get(), ib.get(), 0, Num, ihb.get(), &ihb[1], fail, &status);
  EXPECT_EQ(status, Failed);
  EXPECT_EQ(ihb[0].I, 0);
  EXPECT_EQ(ihb[0].Data, nullptr);
}

// Output files and modes: an existing image is protected with "a+ip", a
// file opened protected is never written, "n" starts the file anew, "o"
// needs an existing file, "/dev/null" is not written at all.
TEST_F(ImageWrite, Protection) {
  const struct {
    const char *name;
    const char *mode;
    bool exists; // file with images 1 and 2 before
    long image;  // output image number
    int open;    // status of opening
    int created; // status of NewImage
    bool unchanged;
    bool old_kept; // image 2 of the old file still there
  } cases[] = {
      {"a+ip on an existing image", "a+ip", true, 1, Success, ImageProtected, true, true},
      {"a+ip on a new image", "a+ip", true, 3, Success, Success, false, true},
      {"a overwrites", "a", true, 1, Success, Success, false, true},
      {"a+fp", "a+fp", true, 3, Success, FileProtected, true, true},
      {"o+fp", "o+fp", true, 3, Success, FileProtected, true, true},
      {"n on an existing file", "n", true, 1, Success, Success, false, false},
      {"n+ip on an existing file", "n+ip", true, 1, Success, Success, false, false},
      {"o on a missing file", "o", false, 1, FileNotFound, Success, true, false},
      {"a+ip on a missing file", "a+ip", false, 1, Success, Success, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    read_input(geometry);
    const std::string out = dir.path("out.kyt");
    std::filesystem::remove(out);
    if (c.exists) make_file("out.kyt", {1, 2}, {{"Title", "old"}});
    const std::string before = c.exists ? test_support::read_file(out) : std::string();
    open_output(out, c.mode, c.open);
    Num[0] = c.image;
    int status = -99;
    if (c.open == Success) {
      NewImage(cb.get(), ib.get(), 0, Num, ihb.get(), &ihb[1], nullptr, &status);
      EXPECT_EQ(status, c.created);
      EXPECT_EQ(ihb[0].I, c.created == Success ? 1 : 0);
      if (status == Success) {
        WriteImage(cb.get(), ib.get(), 0, ihb.get(), &status);
        EXPECT_EQ(status, Success);
      } else {
        // A refused image is never written, not even by a later call.
        WriteImage(cb.get(), ib.get(), 0, ihb.get(), &status);
        EXPECT_EQ(status, HeaderNotInitialized);
      }
    }
    close_all();
    EXPECT_EQ(std::filesystem::exists(out), c.exists || c.open == Success);
    if (c.unchanged) {
      EXPECT_EQ(test_support::read_file(out), before);
    } else {
      const auto keys = header(out, c.image, 1);
      EXPECT_EQ(keys.count("VeskDataVersion"), 1u);
      EXPECT_EQ(keys.at("Title"), "input title");
    }
    EXPECT_EQ(header(out, 2, 1).count("Title") == 1, c.old_kept);
  }

  // A dummy output file: created, "written", nothing on disk.
  restart();
  read_input(geometry);
  open_output("/dev/null", "n");
  int status = -99;
  NewImage(cb.get(), ib.get(), 0, Num, ihb.get(), &ihb[1], nullptr, &status);
  ASSERT_EQ(status, Success);
  EXPECT_EQ(ihb[0].I, 1);
  WriteImage(cb.get(), ib.get(), 0, ihb.get(), &status);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(ib[0].Stream, -1);
}

// A passed header goes into the file together with its image: an image that
// is never written leaves the file as it was; keys the program writes after
// creating the image win over passed ones.
TEST_F(ImageWrite, PassedHeaderTravelsWithTheImage) {
  cb->PassHeader = {1, 1};
  std::vector<Key> input = geometry;
  input.push_back({"Sample", "water"});
  input.push_back({"Operator", "kim"});
  read_input(input);
  const std::string out = dir.path("out.kyt");
  make_file("out.kyt", {1, 2}, {{"Title", "old"}});
  const std::string before = test_support::read_file(out);

  open_output(out, "a");
  int status = -99;
  NewImage(cb.get(), ib.get(), 0, Num, ihb.get(), &ihb[1], nullptr, &status);
  ASSERT_EQ(status, Success);
  close_all(); // the program failed: the image is not written
  EXPECT_EQ(test_support::read_file(out), before);
  FreeImage(cb.get(), 0, ihb.get());

  open_output(out, "a");
  OpenImageFile(cb.get(), ib.get(), 1, dir.path("in.kyt").c_str(), 1, mode("o+fp"), &status);
  ASSERT_EQ(ReadImage(cb.get(), ib.get(), 1, Num, ihb.get(), &status), 1);
  NewImage(cb.get(), ib.get(), 0, Num, ihb.get(), &ihb[1], nullptr, &status);
  ASSERT_EQ(status, Success);
  WriteHeaderLine(cb.get(), 0, ihb.get(), "Sample", "oil", &status);
  EXPECT_EQ(status, Success);
  WriteImage(cb.get(), ib.get(), 0, ihb.get(), &status);
  ASSERT_EQ(status, Success);
  close_all();
  const auto keys = header(out, 1, 1);
  EXPECT_EQ(keys.at("Sample"), "oil");
  EXPECT_EQ(keys.at("Operator"), "kim");
  EXPECT_EQ(keys.at("Title"), "input title");
  EXPECT_EQ(header(out, 2, 1).at("Title"), "old");
}

// Variances go to chain -Memory with "Dummy" = -1; the history carries the
// input's lines and the new command line.
TEST_F(ImageWrite, VarianceAndHistory) {
  cb->CreateVariance = {1, 1};
  std::vector<Key> input = geometry;
  input.push_back({"History-1", "prog_a first.kyt"});
  input.push_back({"History-2", "prog_b second.kyt"});
  read_input(input);
  kyt_history_argv(VeskHistoryKey, "vesk_test");
  kyt_history_argv(VeskHistoryKey, "in.kyt");

  const std::string out = dir.path("out.kyt");
  open_output(out, "n");
  int status = -99;
  NewImage(cb.get(), ib.get(), 0, Num, ihb.get(), &ihb[1], nullptr, &status);
  ASSERT_EQ(status, Success);
  ImgHeadBlk &h = ihb[0];
  for (int k = 0; k < 6; ++k) {
    h.Data[k] = static_cast<float>(k) + 0.5f;
    h.VarDat[k] = static_cast<float>(k * k);
  }
  h.VarDat[2] = -1.0f; // unknown stays unknown
  WriteImage(cb.get(), ib.get(), 0, ihb.get(), &status);
  ASSERT_EQ(status, Success);
  close_all();

  const auto keys = header(out, 1, 1);
  EXPECT_EQ(keys.at("History-1"), "prog_a first.kyt");
  EXPECT_EQ(keys.at("History-2"), "prog_b second.kyt");
  EXPECT_EQ(keys.at("History-3"), "vesk_test in.kyt");
  EXPECT_EQ(keys.count("History-4"), 0u);
  const auto var = header(out, 1, -1);
  EXPECT_EQ(var.at("Dummy"), "-1");

  // Read back with variances.
  restart();
  cb->CreateVariance = {1, 1};
  open_output(out, "o+fp");
  OpenImageFile(cb.get(), ib.get(), 1, out.c_str(), 1, mode("o+fp"), &status);
  ASSERT_EQ(status, Success);
  ASSERT_EQ(ReadImage(cb.get(), ib.get(), 1, Num, ihb.get(), &status), 1);
  ASSERT_EQ(status, Success);
  ASSERT_NE(ihb[1].VarDat, nullptr);
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(ihb[1].Data[k], static_cast<float>(k) + 0.5f);
    EXPECT_EQ(ihb[1].VarDat[k], k == 2 ? -1.0f : static_cast<float>(k * k));
  }
}

// Write and read back in every compression: data bit for bit, header values
// as written, output conditioning applied just before writing.
TEST_F(ImageWrite, RoundTrip) {
  constexpr long dim1 = 64, dim2 = 32;
  const float values[6] = {1.25f, -3.0f, 7.0f, 1e-20f, 3.4e38f / 4, 0.1f};
  auto written = [&](long k) { return k == 2 ? -5.0f : values[k % 6]; };
  for (long compression : {1L, 2L, 3L}) {
    SCOPED_TRACE(compression);
    restart();
    cb->OutputCompression = {compression, 1};
    read_input(geometry);
    set(ib[0].Dim[1], "64");
    set(ib[0].Dim[2], "32");
    set(ib[0].Factor, "2");
    set(ib[0].Offset[1], "1.5");
    set(ib[0].BeamCenter[2], "30");
    set(ib[0].Time, "2016-01-11 10:00");
    const std::string out = dir.path("out.kyt");
    open_output(out, "n");
    int status = -99;
    NewImage(cb.get(), ib.get(), 0, Num, ihb.get(), &ihb[1], nullptr, &status);
    ASSERT_EQ(status, Success);
    ImgHeadBlk &h = ihb[0];
    ASSERT_EQ(h.Dim[1], dim1);
    ASSERT_EQ(h.Dim[2], dim2);
    EXPECT_EQ(h.Data[2], -5.0f); // the input's dummy
    for (long k = 0; k < dim1 * dim2; ++k)
      if (k != 2) h.Data[k] = written(k);
    WriteImage(cb.get(), ib.get(), 0, ihb.get(), &status);
    ASSERT_EQ(status, Success);
    close_all();

    restart();
    OpenImageFile(cb.get(), ib.get(), 1, out.c_str(), 1, mode("o+fp"), &status);
    ASSERT_EQ(ReadImage(cb.get(), ib.get(), 1, Num, ihb.get(), &status), 1);
    ASSERT_EQ(status, Success);
    const ImgHeadBlk &r = ihb[1];
    ASSERT_EQ(r.Dim[1], dim1);
    ASSERT_EQ(r.Dim[2], dim2);
    long wrong = 0;
    for (long k = 0; k < dim1 * dim2; ++k)
      if (r.Data[k] != (k == 2 ? -5.0f : written(k) * 2)) ++wrong; // a dummy is not scaled
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(r.Dummy.V, -5.0f);
    EXPECT_EQ(r.Offset[1].V, 1.5f);
    EXPECT_EQ(r.Center[1].V, 10.0f);
    EXPECT_EQ(r.Center[2].V, 20.0f);
    EXPECT_EQ(r.PixSiz[1].V, 1e-4f);
    EXPECT_EQ(r.PixSiz[2].V, 2e-4f);
    EXPECT_EQ(r.SampleDistance.V, 0.5f);
    EXPECT_EQ(r.WaveLength.V, 1e-10f);
    EXPECT_STREQ(r.Title.V, "input title");
    EXPECT_STREQ(r.Time.V, "2016-01-11 10:00");
    // Beam keys are not written without the "beam" option.
    EXPECT_EQ(header(out, 1, 1).count("BeamCenter_2"), 0u);
  }
}

// The single-key writers: into the current image's header, refused for a
// block without image, silent for a dummy file.
TEST_F(ImageWrite, SingleKeys) {
  int status = -99;
  WriteHeaderFloat(cb.get(), 0, ihb.get(), "Gain", 1.0f, &status);
  EXPECT_EQ(status, HeaderNotInitialized);
  WriteHeaderLine(cb.get(), 0, ihb.get(), "Note", "x", &status);
  EXPECT_EQ(status, HeaderNotInitialized);

  read_input(geometry);
  const std::string out = dir.path("out.kyt");
  open_output(out, "n");
  NewImage(cb.get(), ib.get(), 0, Num, ihb.get(), &ihb[1], nullptr, &status);
  ASSERT_EQ(status, Success);
  kyt_new_header("extra");
  int err = 0, st = 0;
  kyt_add_header_element("extra", "Listed", "yes", &err, &st);
  const struct {
    const char *key;
    const char *expected;
  } rows[] = {
      {"Note", "a note"}, {"Gain", "1.5"}, {"Frames", "12"}, {"Tilt", "45_deg"}, {"Listed", "yes"}};
  WriteHeaderLine(cb.get(), 0, ihb.get(), "Note", "a note", &status);
  EXPECT_EQ(status, Success);
  WriteHeaderFloat(cb.get(), 0, ihb.get(), "Gain", 1.5f, &status);
  EXPECT_EQ(status, Success);
  WriteHeaderLong(cb.get(), 0, ihb.get(), "Frames", 12, &status);
  EXPECT_EQ(status, Success);
  WriteHeaderUnit(cb.get(), 0, ihb.get(), "Tilt", static_cast<float>(std::numbers::pi / 4), "deg",
                  &status);
  EXPECT_EQ(status, Success);
  WriteHeader(cb.get(), 0, ihb.get(), "extra", &status);
  EXPECT_EQ(status, Success);
  WriteImage(cb.get(), ib.get(), 0, ihb.get(), &status);
  ASSERT_EQ(status, Success);
  close_all();
  const auto keys = header(out, 1, 1);
  for (const auto &r : rows) {
    ASSERT_EQ(keys.count(r.key), 1u) << r.key;
    EXPECT_EQ(keys.at(r.key), r.expected) << r.key;
  }
}

} // namespace
