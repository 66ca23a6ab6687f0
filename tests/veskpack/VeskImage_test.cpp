// Tests of the image header blocks: defaults, arrays and their release,
// template headers and geometry copies.
#include "VeskError.h"
#include "VeskImage.h"
#include "VeskOption.h"
#include "datafile/kytio.h"
#include "expr/numio.h"

#include "capture.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstring>
#include <memory>

namespace {

// A command block with `n` image blocks, as a program sets it up.
struct Blocks {
  explicit Blocks(int n) : ib(new ImgBlk[static_cast<std::size_t>(n)]) {
    InitCommandBlock("", "", nullptr, 1, ib.get(), n, &cb);
  }
  CmdBlk cb{};
  std::unique_ptr<ImgBlk[]> ib;
};

TEST(ImageHeaderBlock, Defaults) {
  auto ihb = vesk_new_all_images(3);
  ASSERT_NE(ihb, nullptr);
  const ImgHeadBlk &b = ihb[2];
  EXPECT_EQ(b.blkno, 2);
  EXPECT_EQ(b.I, 0);
  EXPECT_EQ(b.Stream, -1);
  EXPECT_EQ(b.Data, nullptr);
  EXPECT_EQ(b.VarDat, nullptr);
  EXPECT_EQ(b.Dim[0], 0);
  EXPECT_EQ(b.rori, 1);
  EXPECT_STREQ(b.Header.V, "");
  EXPECT_EQ(b.MinClip.V, -FLT_MAX);
  EXPECT_EQ(b.MaxClip.V, FLT_MAX);
  EXPECT_EQ(b.Factor.V, 1.0f);
  EXPECT_EQ(b.Val.V, nullptr);
  EXPECT_EQ(b.Bin[0].V, 2);
  EXPECT_EQ(b.Bin[1].V, 1);
  EXPECT_EQ(b.Gnaw[2].V, 0);
  EXPECT_EQ(b.Shift[0].V, 2.0f);
  EXPECT_EQ(b.PixSiz[1].V, 1.0f);
  EXPECT_EQ(b.BinSiz[2].V, 1.0f);
  EXPECT_EQ(b.SampleDistance.V, 1.0f);
  EXPECT_EQ(b.WaveLength.V, 1.0f);
  EXPECT_EQ(b.BeamDistance.V, 1.0f);
  EXPECT_EQ(b.Orientation.V, 1);
  EXPECT_EQ(b.Projection.V, IO_ProVesk);
  EXPECT_EQ(b.AxisType[1].V, IO_AxisTypeDistance);
  // Every value starts unset.
  const int flags[] = {b.MinClip.I,      b.MaxClip.I,    b.Const.I,       b.Factor.I,
                       b.Val.I,          b.ErrVal.I,     b.Bin[1].I,      b.Gnaw[1].I,
                       b.Shift[1].I,     b.Dummy.I,      b.DDummy.I,      b.Offset[1].I,
                       b.Center[2].I,    b.BinSiz[1].I,  b.PixSiz[2].I,   b.SampleDistance.I,
                       b.WaveLength.I,   b.DetRot[3].I,  b.Title.I,       b.Time.I,
                       b.Orientation.I,  b.Projection.I, b.AxisType[2].I, b.BeamCenter[1].I,
                       b.BeamDistance.I, b.DetTilt[1].I, b.Header.I};
  for (int flag : flags)
    EXPECT_EQ(flag, 0);
  EXPECT_EQ(vesk_new_all_images(0), nullptr);
}

TEST(ImageHeaderBlock, AllocateAndRelease) {
  Blocks blocks(2);
  auto ihb = vesk_new_all_images(2);
  int status = -1;

  // A zero size gives no arrays but the dimensions.
  const long empty[] = {2, 0, 7};
  alloc_image_memory(&blocks.cb, empty, &ihb[1], -1.0f, 1, 1, -1.0f, 1, &status);
  EXPECT_EQ(status, Success);
  EXPECT_EQ(ihb[1].Data, nullptr);
  EXPECT_EQ(ihb[1].VarDat, nullptr);
  EXPECT_EQ(ihb[1].ImgByteLen, 0u);
  EXPECT_EQ(ihb[1].Dim[0], 2);
  EXPECT_EQ(ihb[1].Dim[1], 0);
  EXPECT_EQ(ihb[1].Dim[2], 7);

  // Filled arrays of the given shape.
  const long dim[] = {2, 3, 2};
  alloc_image_memory(&blocks.cb, dim, &ihb[0], 5.0f, 1, 1, -1.0f, 1, &status);
  EXPECT_EQ(status, Success);
  ASSERT_NE(ihb[0].Data, nullptr);
  ASSERT_NE(ihb[0].VarDat, nullptr);
  EXPECT_EQ(ihb[0].ImgByteLen, 6 * sizeof(float));
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(ihb[0].Data[i], 5.0f);
    EXPECT_EQ(ihb[0].VarDat[i], -1.0f);
  }

  // A size beyond memory is refused, not wrapped.
  const long huge[] = {2, LONG_MAX, LONG_MAX};
  ImgHeadBlk big{};
  init_header_block(&big, 0);
  alloc_image_memory(&blocks.cb, huge, &big, 0.0f, 1, 0, 0.0f, 0, &status);
  EXPECT_EQ(status, NotEnoughMemoryAvailable);
  EXPECT_EQ(big.Data, nullptr);

  // Release takes the arrays, the programs and the header copy.
  int err = 0;
  ihb[0].I = 1;
  ihb[0].Val = {num_str2prog("i0val", "_x*2", nullptr, &err, 1, "x"), 1};
  ASSERT_NE(ihb[0].Val.V, nullptr);
  // Block 1 owns its copy "i1"; block 0, made on block 1, only names it.
  ASSERT_EQ(kyt_new_header("i1"), 1);
  for (int i = 0; i < 2; ++i) {
    std::strcpy(ihb[i].Header.V, "i1");
    ihb[i].Header.I = 1;
  }
  FreeImage(&blocks.cb, 0, ihb.get());
  EXPECT_EQ(ihb[0].Header.I, 0);
  int st = 0;
  EXPECT_EQ(kyt_add_header_element("i1", "Title", "kept", &err, &st), 1); // still there for block 1
  vesk_free_all_images(&blocks.cb, ihb.get());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ihb[i].Data, nullptr);
    EXPECT_EQ(ihb[i].VarDat, nullptr);
    EXPECT_EQ(ihb[i].I, 0);
    EXPECT_EQ(ihb[i].Dim[1], 0);
    EXPECT_EQ(ihb[i].ImgByteLen, 0u);
    EXPECT_EQ(ihb[i].Val.V, nullptr);
    EXPECT_EQ(ihb[i].Header.I, 0);
  }
  EXPECT_EQ(num_searchprog("i0val", &err), nullptr);
  EXPECT_EQ(kyt_free_header("i1"), 0); // already gone

  // Releasing a block that never held anything is harmless.
  free_image_memory(&ihb[1]);
  EXPECT_EQ(ihb[1].Stream, -1);
  EXPECT_EQ(ihb[1].blkno, 1);
}

// The arrays of an image binned in place hold their size still: the next
// step of the same size takes them again, values and all, instead of fresh
// memory, which the system clears. (The address sanitizer build keeps no
// arrays, to see every use of a released one.)
TEST(ImageHeaderBlock, BinnedArraysServeTheNextStep) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no arrays kept under the address sanitizer";
#endif
  Blocks blocks(1);
  auto ihb = vesk_new_all_images(1);
  const long dim[] = {2, 2048, 1024};
  const std::size_t count = 2048 * 1024;
  int status = -1;
  alloc_image_memory(&blocks.cb, dim, &ihb[0], 7.0f, 1, 1, 7.0f, 1, &status);
  ASSERT_EQ(status, Success);
  ihb[0].Dummy = {-1.0f, 1};
  ihb[0].DDummy = {0.1f, 1};
  condition_2d(&ihb[0], {-FLT_MAX, 0}, {FLT_MAX, 0}, {0, 0}, {0, 0}, {2, 1}, {2, 1}, {nullptr, 0},
               {nullptr, 0}, {1.0f, 0}, {0.0f, 0}, {1, 1}, 0, 0, &status);
  ASSERT_EQ(status, Success);
  EXPECT_EQ(ihb[0].Dim[1] * ihb[0].Dim[2], 1024 * 512);
  free_image_memory(&ihb[0]);
  // Without filling: a kept array still holds the 7s past the binned data.
  alloc_image_memory(&blocks.cb, dim, &ihb[0], 0.0f, 0, 1, 0.0f, 0, &status);
  ASSERT_EQ(status, Success);
  EXPECT_EQ(ihb[0].Data[count - 1], 7.0f);
  EXPECT_EQ(ihb[0].VarDat[count - 1], 7.0f);
  free_image_memory(&ihb[0]);
}

TEST(ImageHeaderBlock, TemplateAndGeometry) {
  auto ihb = vesk_new_all_images(2);
  ImgHeadBlk &in = ihb[1];
  ImgHeadBlk &out = ihb[0];
  in.Stream = 3;
  in.DoNotScale = 1;
  in.Dummy = {-1.0f, -1};
  in.DDummy = {0.1f, 1};
  std::strcpy(in.Title.V, "title");
  in.Title.I = -1;
  in.Offset[1] = {2.5f, -1};
  in.PixSiz[2] = {1e-4f, 1};
  in.DetTilt[3] = {0.5f, -1};
  in.Orientation = {3, -1};
  in.Projection = {IO_ProWaxs, 1};
  in.BeamCenter[1] = {12.0f, -1};
  // Settings of the output that a template does not keep.
  out.Factor = {3.0f, -1};
  out.Bin[1] = {4, -1};
  out.rori = 5;
  float var = 0;
  out.VarDat = &var;

  const long dim[] = {2, 4, 5};
  float data[20];
  template_header_block(7, 2, 1, sizeof data, dim, data, &in, &out);
  EXPECT_EQ(out.ImNum, 7);
  EXPECT_EQ(out.LoopCount, 2);
  EXPECT_EQ(out.ActualLoopCount, 1);
  EXPECT_EQ(out.ImgByteLen, sizeof data);
  EXPECT_EQ(out.Dim[2], 5);
  EXPECT_EQ(out.Data, data);
  EXPECT_EQ(out.VarDat, &var); // not touched
  EXPECT_EQ(out.Stream, -1);
  EXPECT_EQ(out.DoNotScale, 1);
  EXPECT_EQ(out.Dummy.V, -1.0f);
  EXPECT_STREQ(out.Title.V, "title");
  EXPECT_EQ(out.Factor.V, 1.0f);
  EXPECT_EQ(out.Factor.I, 0);
  EXPECT_EQ(out.Bin[1].V, 1);
  EXPECT_EQ(out.rori, 1);
  EXPECT_EQ(out.Offset[1].V, 2.5f);
  EXPECT_EQ(out.PixSiz[2].V, 1e-4f);
  EXPECT_EQ(out.DetTilt[3].V, 0.5f);
  EXPECT_EQ(out.Orientation.V, 3);
  EXPECT_EQ(out.Projection.V, IO_ProWaxs);
  EXPECT_EQ(out.BeamCenter[1].V, 12.0f);
  // Copied flags only say that a value is set.
  const int flags[] = {out.Dummy.I,      out.DDummy.I,        out.Title.I,
                       out.Offset[1].I,  out.DetTilt[3].I,    out.Orientation.I,
                       out.Projection.I, out.BeamCenter[1].I, out.PixSiz[2].I};
  for (int flag : flags)
    EXPECT_EQ(flag, 1);
  EXPECT_EQ(out.Offset[2].I, 0);

  // GeoHeaderCopy moves the geometry alone.
  auto more = vesk_new_all_images(2);
  more[1].Center[2] = {9.0f, -1};
  more[1].Dummy = {4.0f, -1};
  GeoHeaderCopy(more.get(), 1, 0);
  EXPECT_EQ(more[0].Center[2].V, 9.0f);
  EXPECT_EQ(more[0].Center[2].I, 1);
  EXPECT_EQ(more[0].Dummy.I, 0);

  DoNotScaleWith(more.get(), 1);
  EXPECT_EQ(more[1].DoNotScale, 1);
  EXPECT_EQ(more[0].DoNotScale, 0);
}

TEST(ImageHeaderBlock, TracesAndTexts) {
  Blocks blocks(3);
  auto ihb = vesk_new_all_images(3);
  blocks.cb.TestBit = 1;
  EXPECT_EQ(test_support::capture_stdout([&] { FreeImage(&blocks.cb, 2, ihb.get()); }),
            " FreeImage (blkno = 2)\n");
  blocks.cb.TestBit = 0;
  EXPECT_EQ(test_support::capture_stdout([&] { FreeImage(&blocks.cb, 2, ihb.get()); }), "");
  EXPECT_STREQ(VeskErrorBlock.ModuleName->c_str(), "VeskImage");
  EXPECT_STREQ(VeskErrorBlock.RoutineName->c_str(), "FreeImage");

  const std::string listing = test_support::capture_stdout([&] { PrintImageHeaderBlock(&ihb[1]); });
  EXPECT_EQ(listing.rfind("Image Header Block (blkno = 1)\n", 0), 0u);
  EXPECT_NE(listing.find("DetTilt"), std::string::npos);

  EXPECT_EQ(std::string(VeskImageVersion()),
            std::string("VeskImage V2.60 Marvane 2016-01-11 (VDV = 2.40, GDV = ") +
                kyt_dataformat_version() + ")");
}

} // namespace
