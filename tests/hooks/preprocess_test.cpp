// The engine's pre-processing step on pictures made here: when it copies, what deinterlacing does,
// the bitmap hook's answers, the module gate, and that the decoder's buffers are never written.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "FFmpeg.h"
#include "hook_test_support.h"

using namespace engine;
using namespace hooktest;

namespace {

// Binds the libraries once for the whole test program, before any test runs; the pointer is kept
// only so the registration happens at start-up.
const auto* const BoundLibraries = ::testing::AddGlobalTestEnvironment(new TBoundLibraries);

// A reference-counted picture as a decoder hands it over; `Kept` is a second reference, standing for
// the decoder's own use of the buffer as a reference picture.
struct TDecoded {
  // Asks the library to pick the buffer alignment, then adds a second reference to the same
  // buffer. With two references the buffer is shared, so reading through Kept shows whether the
  // engine wrote into the decoder's pixels or into a copy.
  TDecoded(AVPixelFormat format, int width, int height) {
    Frame.reset(lib::avutil.av_frame_alloc());
    Frame->format = format;
    Frame->width = width;
    Frame->height = height;
    EXPECT_GE(lib::avutil.av_frame_get_buffer(Frame.get(), 0), 0);
    Kept.reset(lib::avutil.av_frame_alloc());
    EXPECT_GE(lib::avutil.av_frame_ref(Kept.get(), Frame.get()), 0);
  }
  // Goes through Frame's current data and linesize, so after the engine swaps in a copy this reads
  // the copy, and any row padding past the width is skipped.
  uint8_t& At(int plane, int x, int y) { return Frame->data[plane][y * Frame->linesize[plane] + x]; }
  uint8_t KeptAt(int plane, int x, int y) const { return Kept->data[plane][y * Kept->linesize[plane] + x]; }
  // Luma rows alternating `even` and `odd`; chroma `chroma`.
  void Stripes(uint8_t even, uint8_t odd, uint8_t chroma = 128) {
    for (int y = 0; y < Frame->height; ++y)
      for (int x = 0; x < Frame->width; ++x) At(0, x, y) = y % 2 ? odd : even;
    // The loop stops at the first missing plane, so a single-plane format such as GRAY8 gets only
    // its luma; chroma sizes round up, as in 4:2:0 (8 x 10 gives 4 x 5).
    for (int p = 1; p <= 2 && Frame->data[p]; ++p)
      for (int y = 0; y < (Frame->height + 1) / 2; ++y)
        for (int x = 0; x < (Frame->width + 1) / 2; ++x) At(p, x, y) = chroma;
  }
  FramePtr Frame, Kept;
};

class Preprocess : public ::testing::Test {
 protected:
  void SetUp() override {
    E.Prepare();
    // Only level-0 lines are kept, which is the level every expected log line in these tests comes
    // at.
    E.LogCallback = [this](TCustomFFmpeg*, int level, const std::string& text) {
      if (level == 0) Logs.push_back(text);
    };
  }
  // The engine may replace the frame's buffers in place, which is why the tests compare data
  // pointers before and after.
  void Run(TDecoded& picture, int64_t pts = 0) {
    Ist.Pts = pts;
    E.PreprocessVideoFrame(Ist, picture.Frame.get());
  }

  TFFmpeg E;
  TInputStreamState Ist;
  std::vector<std::string> Logs;
};

TEST_F(Preprocess, WithoutDeinterlacingOrHooksThePictureGoesOnUntouched) {
  TDecoded picture(AV_PIX_FMT_YUV420P, 8, 6);
  picture.Stripes(200, 50);
  uint8_t* before = picture.Frame->data[0];
  Run(picture);
  // Nothing asked for a change, so no copy is made and no hook buffer is allocated.
  EXPECT_EQ(picture.Frame->data[0], before);
  EXPECT_EQ(picture.At(0, 0, 1), 50);
  EXPECT_FALSE(E.HookBuffer);
}

TEST_F(Preprocess, DeinterlacingRebuildsOddRowsFromTheEvenFieldIntoACopy) {
  E.ApplyOption("deinterlace", "");
  TDecoded picture(AV_PIX_FMT_YUV420P, 8, 10);
  picture.Stripes(200, 50, 90);
  // Marked interlaced so the flag can be seen cleared; pts is set to check that it survives the
  // copy.
  picture.Frame->interlaced_frame = 1;
  picture.Frame->pts = 1234;
  Run(picture);
  for (int y = 0; y < 10; ++y) EXPECT_EQ(picture.At(0, 3, y), 200) << "row " << y;
  EXPECT_EQ(picture.At(1, 2, 3), 90);
  EXPECT_EQ(picture.Frame->interlaced_frame, 0);
  EXPECT_EQ(picture.Frame->pts, 1234);
  EXPECT_EQ(picture.KeptAt(0, 3, 1), 50);  // the decoder's buffer holds what it decoded
  // The output lives in a new buffer, while the decoder's copy still has row 1 at 50.
  EXPECT_NE(picture.Frame->data[0], picture.Kept->data[0]);

  // Vertical detail that is no interlacing (a ramp) survives inside the picture.
  TDecoded ramp(AV_PIX_FMT_GRAY8, 4, 10);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 4; ++x) ramp.At(0, x, y) = static_cast<uint8_t>(10 * y);
  // The ramp is not marked interlaced, yet GRAY8 is still accepted without a failure log; only the
  // inner rows 2 to 7 are checked, so rows at the picture's edges may differ.
  Run(ramp);
  for (int y = 2; y < 8; ++y) EXPECT_EQ(ramp.At(0, 1, y), 10 * y) << "row " << y;
  EXPECT_TRUE(Logs.empty());
}

TEST_F(Preprocess, AFormatTheDeinterlacerDoesNotTakeGoesOnAsItCame) {
  E.ApplyOption("deinterlace", "");
  TDecoded picture(AV_PIX_FMT_RGB24, 4, 4);
  std::fill_n(picture.Frame->data[0], picture.Frame->linesize[0] * 4, 77);
  uint8_t* before = picture.Frame->data[0];
  Run(picture);
  // RGB24 is refused: the original buffer goes on unchanged and one failure line is logged.
  EXPECT_EQ(picture.Frame->data[0], before);
  EXPECT_EQ(Logs, std::vector<std::string>{"Deinterlacing failed."});
}

// Draws a white 4x4 square at (2, 2) of the bitmap.
void DrawWhiteSquare(TCustomHookData& data) {
  // Rows hold 3 bytes per pixel, so pixel 2 starts at byte 6; this fills pixels 2 to 5 of rows 2
  // to 5.
  for (int y = 2; y < 6; ++y) std::fill_n(data.Bitmap->ScanLine(y) + 2 * 3, 4 * 3, 255);
}

TEST_F(Preprocess, BitmapHookSeesEachPictureAndItsDrawingIsKeptOnlyWithUpdate) {
  std::vector<TCustomHookData> seen;
  bool update = true;
  E.CustomHookCallback = [&](TCustomFFmpeg*, TCustomHookData& data) {
    seen.push_back(data);
    EXPECT_EQ(data.Bitmap->Width(), 16);
    EXPECT_EQ(data.Bitmap->Height(), 8);
    // The picture arrives as BGR: the mid-grey source reads near (128, 128, 128).
    EXPECT_NEAR(data.Bitmap->ScanLine(7)[15 * 3 + 1], 128, 3);
    DrawWhiteSquare(data);
    data.Update = update;
  };
  for (int i = 0; i < 2; ++i) {
    update = i == 0;
    TDecoded picture(AV_PIX_FMT_YUV420P, 16, 8);
    picture.Stripes(126, 126);
    Run(picture, 40000 * (i + 1));
    // White RGB maps back to luma 16 + 219 = 235, above 230, but only when Update was left true;
    // pixel (12, 6) lies outside the square and stays near 126 either way.
    EXPECT_EQ(picture.At(0, 3, 3) > 230, update) << i;
    EXPECT_NEAR(picture.At(0, 12, 6), 126, 2) << i;
    EXPECT_EQ(picture.KeptAt(0, 3, 3), 126);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].FrameNumber, 1);
  EXPECT_EQ(seen[1].FrameNumber, 2);
  // The second call was run at 40000 * 2.
  EXPECT_EQ(seen[1].Pts, 80000);
  EXPECT_TRUE(seen[0].Update);  // offered as true
  EXPECT_FALSE(seen[0].StopHook);
  EXPECT_TRUE(E.ToRgbContext && E.FromRgbContext);
}

TEST_F(Preprocess, BgrPicturesNeedNoConversionAndLongRowsAreCutToTheBitmap) {
  E.CustomHookCallback = [&](TCustomFFmpeg*, TCustomHookData& data) {
    EXPECT_EQ(data.Bitmap->ScanLine(1)[0], 11);
    EXPECT_EQ(data.Bitmap->ScanLine(6)[6 * 3 + 2], 11);
    DrawWhiteSquare(data);
  };
  TDecoded picture(AV_PIX_FMT_BGR24, 7, 7);
  // The library's alignment makes each row longer than 7 pixels of 3 bytes, so the bitmap must
  // take only the first 21 bytes of each row.
  ASSERT_GT(picture.Frame->linesize[0], 7 * 3);
  std::fill_n(picture.Frame->data[0], picture.Frame->linesize[0] * 7, 11);
  Run(picture);
  // Byte 6 of row 2 is pixel 2, inside the square; byte 3 is pixel 1, outside it. No scaler
  // contexts are made, because BGR24 is the bitmap's own layout.
  EXPECT_EQ(picture.At(0, 2 * 3, 2), 255);
  EXPECT_EQ(picture.At(0, 1 * 3, 2), 11);
  EXPECT_FALSE(E.ToRgbContext);
  EXPECT_FALSE(E.FromRgbContext);
}

TEST_F(Preprocess, AThrowingHandlerLosesItsDrawingButNotTheHookAndTheCanvasIsLockedMeanwhile) {
  int calls = 0;
  E.CustomHookCallback = [&](TCustomFFmpeg*, TCustomHookData& data) {
    ++calls;
    // Another thread cannot take the canvas while the handler runs.
    EXPECT_FALSE(std::async(std::launch::async, [&] { return data.Bitmap->TryLock(); }).get());
    DrawWhiteSquare(data);
    throw std::runtime_error("boom");
  };
  TDecoded picture(AV_PIX_FMT_YUV420P, 8, 8);
  picture.Stripes(100, 100);
  Run(picture);
  EXPECT_NEAR(picture.At(0, 3, 3), 100, 2);
  EXPECT_EQ(Logs, std::vector<std::string>{"Error occurs OnCustomHook: boom"});
  EXPECT_TRUE(E.CustomHookCallback);
  // Once the handler has thrown, the canvas can be taken again; it is unlocked right away so the
  // next picture can use it.
  EXPECT_TRUE(std::async(std::launch::async, [&] {
                bool taken = E.HookBitmap->TryLock();
                if (taken) E.HookBitmap->Unlock();
                return taken;
              }).get());
  TDecoded next(AV_PIX_FMT_YUV420P, 8, 8);
  next.Stripes(100, 100);
  Run(next);
  EXPECT_EQ(calls, 2);
}

// A software format the scaler takes only one way (or not at all), found among the library's own.
AVPixelFormat FormatTheScalerTakes(bool asInput, bool asOutput) {
  for (const AVPixFmtDescriptor* d = nullptr; (d = lib::avutil.av_pix_fmt_desc_next(d));) {
    const AVPixelFormat f = lib::avutil.av_pix_fmt_desc_get_id(d);
    // BGR24 is skipped because it needs no scaler and so could never make the bitmap hook fail;
    // hardware and bitstream formats have no buffer to process.
    if ((d->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM)) || f == AV_PIX_FMT_BGR24) continue;
    if ((lib::swscale.sws_isSupportedInput(f) > 0) != asInput) continue;
    if ((lib::swscale.sws_isSupportedOutput(f) > 0) != asOutput) continue;
    FramePtr probe(lib::avutil.av_frame_alloc());
    probe->format = f;
    probe->width = probe->height = 8;
    // A format is returned only if an 8 x 8 buffer can really be allocated for it; otherwise the
    // search moves on, ending with AV_PIX_FMT_NONE.
    if (lib::avutil.av_frame_get_buffer(probe.get(), 0) >= 0) return f;
  }
  return AV_PIX_FMT_NONE;
}

TEST_F(Preprocess, AFormatTheScalerCannotConvertEndsTheBitmapHook) {
  struct TCase {
    bool In, Out;
    int Calls;
    const char* Log;
  } cases[] = {{false, false, 0, "Cannot initialize the toRGB conversion context"},
               {true, false, 1, "Cannot initialize the fromRGB conversion context"}};
  for (const TCase& c : cases) {
    const AVPixelFormat format = FormatTheScalerTakes(c.In, c.Out);
    if (format == AV_PIX_FMT_NONE) continue;  // this library converts every format it has
    SCOPED_TRACE(lib::avutil.av_get_pix_fmt_name(format));
    Logs.clear();
    int calls = 0;
    // Set beforehand to show that a failed conversion also clears the module flag.
    E.UsingVhook = true;
    E.CustomHookCallback = [&](TCustomFFmpeg*, TCustomHookData&) { ++calls; };
    TDecoded picture(format, 8, 8);
    Run(picture);
    EXPECT_EQ(calls, c.Calls);
    EXPECT_EQ(Logs, std::vector<std::string>{c.Log});
    EXPECT_FALSE(E.CustomHookCallback);
    EXPECT_FALSE(E.UsingVhook);
    // Clears the engine's hook state so the next case starts fresh.
    E.Reset();
  }
}

TEST_F(Preprocess, StopHookEndsTheBitmapHookAndKeepsThatPicturesDrawing) {
  int calls = 0;
  E.UsingVhook = true;
  E.CustomHookCallback = [&](TCustomFFmpeg*, TCustomHookData& data) {
    ++calls;
    DrawWhiteSquare(data);
    data.StopHook = true;
  };
  TDecoded picture(AV_PIX_FMT_YUV420P, 8, 8);
  picture.Stripes(100, 100);
  Run(picture);
  // Stopping keeps this picture's drawing: luma rises above 230.
  EXPECT_GT(picture.At(0, 3, 3), 230);
  EXPECT_FALSE(E.CustomHookCallback);
  EXPECT_FALSE(E.UsingVhook);
  EXPECT_EQ(E.HookAction, haStop);
  TDecoded next(AV_PIX_FMT_YUV420P, 8, 8);
  next.Stripes(100, 100);
  Run(next);
  EXPECT_EQ(calls, 1);
}

// The probe module (mark 1) turns luma sample (0, 0) from 0 into 1: which pictures it saw.
class ModuleGate : public Preprocess {
 protected:
  void SetUp() override {
    Preprocess::SetUp();
    // With argument 1 the probe turns a luma of v into v * 10 + 1, so 0 becomes 1 and 5 becomes
    // 51.
    E.ApplyOption("vhook", TestModule("probe") + " 1");
  }
  std::string Processed(const std::vector<int64_t>& times) {
    std::string marks;
    for (int64_t t : times) {
      TDecoded picture(AV_PIX_FMT_YUV420P, 4, 4);
      picture.Stripes(0, 0);
      Run(picture, t);
      marks += picture.At(0, 0, 0) == 1 ? 'P' : '.';
      // The modules must work on a copy: the decoder's sample stays 0.
      EXPECT_EQ(picture.KeptAt(0, 0, 0), 0);
    }
    return marks;
  }
};

TEST_F(ModuleGate, RangesSortedByEndAreSearchedForwardAndStopAfterTheLast) {
  ASSERT_TRUE(E.UsingVhook);
  // Given out of order, in microseconds. Trace: 3 s and 5 s (end inclusive) fall in 0 to 5 s; 7 s
  // moves the search on to 10 to 12 s; 11 s is inside; the later 3 s is not searched back to;
  // 12.000001 s is past the last range, so the modules stop, and 11 s then stays unmarked.
  E.HookTimeRanges = {{10'000'000, 12'000'000}, {0, 5'000'000}};
  EXPECT_EQ(Processed({3'000'000, 5'000'000, 7'000'000, 11'000'000, 3'000'000, 12'000'001, 11'000'000}),
            "PP.P...");
  EXPECT_FALSE(E.UsingVhook);
  EXPECT_EQ(E.HookAction, haStop);
}

TEST_F(ModuleGate, TheHostsAnswerHoldsUntilItChangesItAndStopIsForGood) {
  std::vector<int64_t> asked;
  E.BeforeHookCallback = [&](TCustomFFmpeg*, int64_t pts, THookAction& action) {
    asked.push_back(pts);
    if (asked.size() == 2) action = haIgnore;
    if (asked.size() == 4) action = haContinue;
    if (asked.size() == 5) action = haStop;
  };
  // Call 2 sets ignore, and call 3 leaves it, so it still holds; call 4 brings back continue; call
  // 5 stops, and the sixth picture is not asked.
  EXPECT_EQ(Processed({1, 2, 3, 4, 5, 6}), "P..P..");
  EXPECT_EQ(asked, (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

TEST_F(ModuleGate, AThrowingBeforeHookStopsTheModules) {
  E.BeforeHookCallback = [&](TCustomFFmpeg*, int64_t pts, THookAction&) {
    if (pts == 2) throw std::runtime_error("no answer");
  };
  // The throw at pts 2 stops the modules for that picture and for every one after it.
  EXPECT_EQ(Processed({1, 2, 3}), "P..");
  EXPECT_EQ(Logs, std::vector<std::string>{"Error occurs OnBeforeHook: no answer"});
}

TEST_F(ModuleGate, WhatGoesDownstreamStaysValidWhileHeld) {
  TDecoded first(AV_PIX_FMT_YUV420P, 4, 4);
  first.Stripes(0, 0);
  Run(first);
  // An encoder keeps the first picture while the next one is processed.
  FramePtr held(lib::avutil.av_frame_alloc());
  // This second reference stands for the encoder; dropping first's own reference leaves held as
  // the only owner of the processed buffer.
  ASSERT_GE(lib::avutil.av_frame_ref(held.get(), first.Frame.get()), 0);
  first.Frame.reset();
  TDecoded second(AV_PIX_FMT_YUV420P, 4, 4);
  second.Stripes(5, 5);
  Run(second);
  // 5 * 10 + 1 = 51, written into a different buffer from held's, which keeps its 1.
  EXPECT_EQ(second.At(0, 0, 0), 5 * 10 + 1);
  EXPECT_EQ(held->data[0][0], 1);
  EXPECT_NE(held->data[0], second.Frame->data[0]);
}

TEST_F(Preprocess, ModulesAndTheBitmapAreReleasedAtReset) {
  const std::string probe = TestModule("probe");
  E.ApplyOption("vhook", probe);
  // The same module is added twice, the second time with an argument, and counts as two entries.
  E.ApplyOption("vhook", probe + "|2");
  EXPECT_EQ(E.FrameHooks.Count(), 2u);
  // An empty bitmap hook is enough to make the engine allocate HookBitmap on the next picture.
  E.CustomHookCallback = [](TCustomFFmpeg*, TCustomHookData&) {};
  TDecoded picture(AV_PIX_FMT_YUV420P, 4, 4);
  picture.Stripes(0, 0);
  Run(picture);
  ASSERT_TRUE(E.HookBitmap);
  // The module is still loaded by the engine here, so its exported counter can be read; Reset must
  // release each entry once, 2 in all.
  const int releases = ModuleValue<int>(probe, "probe_releases");
  E.Reset();
  EXPECT_EQ(ModuleValue<int>(probe, "probe_releases"), releases + 2);
  EXPECT_TRUE(E.FrameHooks.Empty());
  EXPECT_FALSE(E.HookBitmap || E.HookBuffer || E.RgbBuffer || E.ToRgbContext);
  EXPECT_EQ(E.HookFrameCounter, 0);
}

}  // namespace
