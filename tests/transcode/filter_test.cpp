// Video filter chains ("vfilters") and upright pictures of rotated sources, run through the engine
// and checked by decoding the outputs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "FFmpeg.h"
#include "JobRules.h"
#include "TestFiles.h"
#include "fixture_names.h"

namespace {

using namespace transcode_test;
using engine::TCustomFFmpeg;
using engine::TFFmpeg;
namespace fx = qv::fixtures;

// Mean absolute luma difference between `a` and `b`, read mirrored left to right when `mirrored`,
// over the rows of `b` from `top` (those of `a` from 0).
double Difference(const TLuma& a, const TLuma& b, bool mirrored, int top = 0) {
  double sum = 0;
  int count = 0;
  for (int y = 0; y < a.Height; ++y)
    for (int x = 0; x < a.Width; ++x, ++count)
      sum += std::abs(a.At(mirrored ? a.Width - 1 - x : x, y) - b.At(x, y + top));
  return count ? sum / count : 1e9;
}

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(BindLibraries());
    Engine.LogCallback = [this](TCustomFFmpeg*, int level, const std::string& text) {
      if (level <= 0) Errors.push_back(text);
    };
    Engine.Prepare();
  }

  // Converts `source` to `target` (its container from the extension) with the AVI parameters
  // where the target is an AVI and `options` after them; the engine's failure text, or empty.
  std::string Convert(std::string_view source, const std::string& target, const TOptions& options) {
    if (!Engine.OpenInputFile(Fixture(source))) return "input: " + Engine.ErrorText;
    const bool avi = target.ends_with(".avi");
    const TOptions parameters =
        avi ? kAviOptions
            : TOptions{{"vcodec", "mpeg4"}, {"an", ""}};
    for (const auto& [name, value] : parameters) Engine.ApplyOption(name, value);
    for (const auto& [name, value] : options) Engine.ApplyOption(name, value);
    if (!Engine.OpenOutputFile(target)) return "output: " + Engine.ErrorText;
    Engine.Start(false);
    return Engine.ExceptionRaised ? Engine.ErrorMessage : std::string();
  }

  TFFmpeg Engine;
  std::vector<std::string> Errors;
};

// The plain conversion of the H.263 fixture, the reference the filtered ones are read against.
const std::string& PlainAvi() {
  static const std::string path = [] {
    const std::string target = OutputPath("filters_plain.avi");
    TFFmpeg e;
    e.Prepare();
    if (!e.OpenInputFile(Fixture(fx::kH263Aac))) return std::string();
    for (const auto& [name, value] :
         kAviOptions)
      e.ApplyOption(name, value);
    if (!e.OpenOutputFile(target)) return std::string();
    e.Start(false);
    return e.ExceptionRaised ? std::string() : target;
  }();
  return path;
}

// A chain that keeps the size runs on every picture; nothing else changes (size, length, sound).
TEST_F(FilterTest, SizeKeepingChainFiltersEveryPicture) {
  ASSERT_FALSE(PlainAvi().empty());
  const std::string target = OutputPath("filters_hflip.avi");
  ASSERT_EQ(Convert(fx::kH263Aac, target, {{"vfilters", "hflip"}}), "");
  EXPECT_TRUE(Errors.empty()) << Errors.front();
  const TDecoded plain = DecodeFile(PlainAvi()), out = DecodeFile(target);
  ASSERT_TRUE(out.Opened);
  EXPECT_EQ(out.DecodeErrors, 0);
  EXPECT_EQ(out.Width, 176);
  EXPECT_EQ(out.Height, 144);
  EXPECT_EQ(out.VideoFrames, plain.VideoFrames);
  EXPECT_NEAR(out.AudioSeconds, plain.AudioSeconds, 0.01);
  // The same pictures, mirrored: the gradient runs the other way.
  for (int index : {0, 20, 44}) {
    const TLuma reference = DecodeLuma(PlainAvi(), index), flipped = DecodeLuma(target, index);
    ASSERT_EQ(flipped.Width, 176);
    EXPECT_LT(Difference(reference, flipped, true), 4.0) << "picture " << index;
    EXPECT_GT(Difference(reference, flipped, false), 20.0) << "picture " << index;
  }
}

struct SizeCase {
  const char* Name;
  TOptions Options;
  int Width, Height;
};

class FilterSizes : public FilterTest, public ::testing::WithParamInterface<SizeCase> {};

// The encoder takes the size the chain ends in; a frame size option scales the decoded picture
// first, so the chain works on pictures of that size.
TEST_P(FilterSizes, EncoderTakesTheChainsSize) {
  const SizeCase& c = GetParam();
  const std::string target = OutputPath(std::string("filters_size_") + c.Name + ".avi");
  ASSERT_EQ(Convert(fx::kH263Aac, target, c.Options), "");
  const TDecoded out = DecodeFile(target);
  ASSERT_TRUE(out.Opened);
  EXPECT_EQ(out.DecodeErrors, 0);
  EXPECT_EQ(out.Width, c.Width);
  EXPECT_EQ(out.Height, c.Height);
  EXPECT_EQ(out.VideoFrames, DecodeFile(PlainAvi()).VideoFrames);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterSizes,
    ::testing::Values(SizeCase{"crop", {{"vfilters", "crop=88:72:0:0"}}, 88, 72},
                      SizeCase{"transpose", {{"vfilters", "transpose=clock"}}, 144, 176},
                      SizeCase{"scaled_then_flipped", {{"s", "88x72"}, {"vfilters", "hflip"}}, 88, 72},
                      // Scaled before the crop: a quarter of the scaled picture, not the
                      // crop scaled to the option's size.
                      SizeCase{"scaled_then_cropped", {{"s", "88x72"}, {"vfilters", "crop=44:36:0:0"}}, 44, 36}),
    [](const auto& testInfo) { return std::string(testInfo.param.Name); });

// Padding goes around the filtered picture: the encoder's size is the chain's plus the bands.
TEST_F(FilterTest, PaddingSurroundsTheFilteredPicture) {
  ASSERT_FALSE(PlainAvi().empty());
  const std::string target = OutputPath("filters_padded.avi");
  ASSERT_EQ(Convert(fx::kH263Aac, target, {{"padtop", "16"}, {"padbottom", "16"}, {"vfilters", "hflip"}}), "");
  const TDecoded out = DecodeFile(target);
  EXPECT_EQ(out.DecodeErrors, 0);
  EXPECT_EQ(out.Width, 176);
  EXPECT_EQ(out.Height, 176);
  const TLuma reference = DecodeLuma(PlainAvi(), 10), padded = DecodeLuma(target, 10);
  ASSERT_EQ(padded.Height, 176);
  EXPECT_NEAR(padded.Mean(0, 0, 12), 16, 3);
  EXPECT_NEAR(padded.Mean(164, 164, 12), 16, 3);
  EXPECT_LT(Difference(reference, padded, true, 16), 5.0);
}

// A source that changes its picture size mid-way gets a graph made for the new pictures: every
// picture is encoded, at the size the run began with, and still filtered.
TEST_F(FilterTest, PicturesThatChangeSizeMidStreamGetANewGraph) {
  const std::string source = OutputPath("filters_shrinking.m4v");
  WriteShrinkingClip(source);
  const std::string target = OutputPath("filters_shrinking.avi");
  ASSERT_TRUE(Engine.OpenInputFile(source));
  Engine.ApplyOption("vcodec", "msmpeg4v2");
  Engine.ApplyOption("vfilters", "crop=iw/2:ih:0:0");
  ASSERT_TRUE(Engine.OpenOutputFile(target)) << Engine.ErrorText;
  Engine.Start(false);
  ASSERT_FALSE(Engine.ExceptionRaised) << Engine.ErrorMessage;
  EXPECT_TRUE(Errors.empty()) << Errors.front();
  const TDecoded out = DecodeFile(target);
  EXPECT_EQ(out.DecodeErrors, 0);
  EXPECT_EQ(out.Width, 64);
  EXPECT_EQ(out.Height, 96);
  EXPECT_EQ(out.VideoFrames, 20);
  // The last picture is flat grey (88) all over.
  const TLuma last = DecodeLuma(target, 19);
  ASSERT_EQ(last.Width, 64);
  EXPECT_NEAR(last.Mean(2, 2, 8), 88, 6);
  EXPECT_NEAR(last.Mean(54, 86, 8), 88, 6);
}

// Two outputs of one source, each with its own size: each has a graph of its own, fed every
// picture, and gets pictures of its own size.
TEST_F(FilterTest, OutputsOfOneSourceEachHaveTheirOwnGraph) {
  const std::string small = OutputPath("filters_two_small.avi"), full = OutputPath("filters_two_full.avi");
  ASSERT_TRUE(Engine.OpenInputFile(Fixture(fx::kH263Aac)));
  Engine.ApplyOption("vfilters", "hflip");
  for (const auto& [target, size] : {std::pair{small, "88x72"}, std::pair{full, "176x144"}}) {
    Engine.ApplyOption("vcodec", "msmpeg4v2");
    Engine.ApplyOption("an", "");
    Engine.ApplyOption("s", size);
    ASSERT_TRUE(Engine.OpenOutputFile(target)) << Engine.ErrorText;
  }
  Engine.Start(false);
  ASSERT_FALSE(Engine.ExceptionRaised) << Engine.ErrorMessage;
  EXPECT_TRUE(Errors.empty()) << Errors.front();
  const int frames = DecodeFile(PlainAvi()).VideoFrames;
  for (const auto& [target, width] : {std::pair{small, 88}, std::pair{full, 176}}) {
    const TDecoded out = DecodeFile(target);
    EXPECT_EQ(out.DecodeErrors, 0) << target;
    EXPECT_EQ(out.Width, width) << target;
    EXPECT_EQ(out.VideoFrames, frames) << target;
  }
  EXPECT_LT(Difference(DecodeLuma(PlainAvi(), 10), DecodeLuma(full, 10), true), 4.0);
}

struct RefusalCase {
  const char* Name;
  TOptions Options;
  std::string Message;
  bool CropAfterOpening = false;
};

class FilterRefusals : public FilterTest, public ::testing::WithParamInterface<RefusalCase> {};

// A graph that cannot be built ends the run at its setup with the reason, and leaves no file.
TEST_P(FilterRefusals, EndTheRunAtSetup) {
  const RefusalCase& c = GetParam();
  const std::string target = OutputPath(std::string("filters_refused_") + c.Name + ".avi");
  ASSERT_TRUE(Engine.OpenInputFile(Fixture(fx::kH263Aac)));
  Engine.ApplyOption("vcodec", "msmpeg4v2");
  for (const auto& [name, value] : c.Options) Engine.ApplyOption(name, value);
  ASSERT_TRUE(Engine.OpenOutputFile(target)) << Engine.ErrorText;
  // Crop bands that the output's opening did not see (they came later).
  if (c.CropAfterOpening) Engine.FrameCropTop = 8;
  Engine.Start(false);
  EXPECT_TRUE(Engine.ExceptionRaised);
  EXPECT_EQ(Engine.ErrorMessage, c.Message);
  EXPECT_FALSE(Engine.Finished);
  EXPECT_TRUE(Engine.OpenEncoders.empty());
  EXPECT_TRUE(Engine.OutputStreamTable.empty());
  EXPECT_FALSE(FileExists(target));
}

const std::string kPadRefusal =
    "Error opening filters: Cannot enable pad options and the filters which resize frame at the same "
    "time. (crop, rotate, scale, transpose, etc.)";

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterRefusals,
    ::testing::Values(
        RefusalCase{"unknown_filter", {{"vfilters", "nosuchfilter"}}, "Error opening filters!"},
        RefusalCase{"bad_arguments", {{"vfilters", "crop=w=nonsense"}}, "Error opening filters!"},
        // An output left open: the chain does not reach the sink.
        RefusalCase{"open_end", {{"vfilters", "split"}}, "Error opening filters!"},
        // "pad" is not among the names the output's opening knows to resize.
        RefusalCase{"pad_with_resizing_chain", {{"padtop", "8"}, {"vfilters", "pad=176:160"}}, kPadRefusal},
        RefusalCase{"crop_with_chain",
                    {{"vfilters", "hflip"}},
                    "Error opening filters: Cannot enable crop options and filters at the same time.",
                    true}),
    [](const auto& testInfo) { return std::string(testInfo.param.Name); });

// Rotated sources. The fixtures carry a dark square in the corner that shows at the top left once
// the picture is turned as displayed.
struct TCorners {
  double TopLeft = 0, Others = 1e9;  // the darkest of the other three
};
TCorners CornersOf(const TLuma& picture) {
  const int side = 16, right = picture.Width - side - 2, bottom = picture.Height - side - 2;
  TCorners c;
  c.TopLeft = picture.Mean(2, 2, side);
  for (auto [x, y] : {std::pair{right, 2}, std::pair{2, bottom}, std::pair{right, bottom}})
    c.Others = std::min(c.Others, picture.Mean(x, y, side));
  return c;
}

struct RotationCase {
  std::string_view Source;
  std::string Container;  // the output's, as the job rules name it
  std::string Extension;
};

class Upright : public FilterTest, public ::testing::WithParamInterface<RotationCase> {};

// Each container shows a rotated source upright by the job rules' choice: the matrix kept with
// the stored pictures, or the pictures turned (with the turned size) and no matrix.
TEST_P(Upright, ByMatrixOrTurnedPictures) {
  const RotationCase& c = GetParam();
  const std::string handling = component::jobrules::RotationHandling(c.Container);
  const bool turn = handling == "turn";
  const std::string target =
      OutputPath("upright_" + std::string(c.Source) + "_" + c.Container + c.Extension);
  ASSERT_EQ(Convert(c.Source, target, {{"s", turn ? "144x176" : "176x144"}, {"autorotate", handling}}), "");
  const TDecoded out = DecodeFile(target);
  ASSERT_TRUE(out.Opened);
  EXPECT_EQ(out.DecodeErrors, 0);
  EXPECT_EQ(out.Width, turn ? 144 : 176);
  EXPECT_EQ(out.Height, turn ? 176 : 144);
  EXPECT_EQ(out.VideoFrames, 30);
  // Square pixels either way: the stored pictures' aspect is not the turned ones'.
  EXPECT_TRUE(out.SampleAspect.num == 0 || out.SampleAspect.num == out.SampleAspect.den)
      << out.SampleAspect.num << ":" << out.SampleAspect.den;
  const int stored = c.Source == fx::kRotated ? 90 : 270;
  EXPECT_EQ(DisplayMatrixDegrees(target), turn ? -1 : stored);
  if (turn) {
    for (int index : {0, 15, 29}) {
      const TCorners corners = CornersOf(DecodeLuma(target, index));
      EXPECT_LT(corners.TopLeft, 30) << "picture " << index;
      EXPECT_GT(corners.Others, corners.TopLeft + 15) << "picture " << index;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Upright,
                         ::testing::Values(RotationCase{fx::kRotated, "avi", ".avi"},
                                           RotationCase{fx::kRotated270, "avi", ".avi"},
                                           RotationCase{fx::kRotated, "mp4", ".mp4"},
                                           RotationCase{fx::kRotated270, "mov", ".mov"},
                                           RotationCase{fx::kRotated, "matroska", ".mkv"}),
                         [](const auto& testInfo) {
                           return std::string(testInfo.param.Source == fx::kRotated ? "cw90_" : "cw270_") +
                                  testInfo.param.Container;
                         });

// Turning happens before the user's chain and the engine's own scale: the chain sees the upright
// picture, and a size option is the upright one.
TEST_F(FilterTest, TurnedPicturesMeetTheUsersChainUpright) {
  const std::string target = OutputPath("upright_then_cropped.avi");
  ASSERT_EQ(Convert(fx::kRotated, target,
                    {{"s", "72x88"}, {"autorotate", "turn"}, {"vfilters", "crop=36:44:0:0"}}),
            "");
  const TLuma picture = DecodeLuma(target, 5);
  EXPECT_EQ(picture.Width, 36);
  EXPECT_EQ(picture.Height, 44);
  // The marker, a sixth of the picture's height, fills most of the quarter's top-left corner.
  EXPECT_LT(picture.Mean(1, 1, 4), 30);
}

// Without a chain of the user's, crop bands go with turned pictures: they apply to the upright
// picture, as its size option does, and the padding goes around it.
TEST_F(FilterTest, TurnedPicturesAreCroppedAndPaddedUpright) {
  const std::string target = OutputPath("upright_cropped_padded.avi");
  ASSERT_EQ(Convert(fx::kRotated, target,
                    {{"s", "144x176"}, {"autorotate", "turn"}, {"croptop", "16"}, {"padbottom", "8"}}),
            "");
  const TDecoded out = DecodeFile(target);
  EXPECT_EQ(out.DecodeErrors, 0);
  EXPECT_EQ(out.Width, 144);
  EXPECT_EQ(out.Height, 168);
  const TLuma picture = DecodeLuma(target, 5);
  ASSERT_EQ(picture.Height, 168);
  // What is left of the 24-row marker: its last 8 rows, at the top.
  EXPECT_LT(picture.Mean(1, 1, 5), 30);
  EXPECT_GT(picture.Mean(1, 12, 5), 30);
  EXPECT_NEAR(picture.Mean(60, 161, 6), 16, 3);
}

}  // namespace
