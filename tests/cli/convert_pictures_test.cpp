// `convert` with a filter chain given through --set and with rotated phone clips: the outputs
// decoded end to end and their pictures read.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "AviCheck.h"
#include "ConvertProcess.h"
#include "TestMedia.h"
#include "fixture_names.h"

namespace fs = std::filesystem;
namespace fx = qv::fixtures;
using convert_process::Convert;
using convert_process::FilesIn;
using convert_process::TResult;
using testmedia::Fixture;
using transcode_test::DecodeLuma;
using transcode_test::TLuma;

namespace {

fs::path Scratch(const std::string& name) { return testmedia::Scratch("convert_pictures", name); }

std::string Avi(const fs::path& dir, const std::string& stem) { return (dir / (stem + " (AVI Video).avi")).string(); }

// Mean luma of the 16-pixel squares two pixels in from each corner.
struct TCorners {
  double TopLeft, TopRight, BottomLeft, BottomRight;
};
TCorners CornersOf(const TLuma& p) {
  const int side = 16, right = p.Width - side - 2, bottom = p.Height - side - 2;
  return {p.Mean(2, 2, side), p.Mean(right, 2, side), p.Mean(2, bottom, side), p.Mean(right, bottom, side)};
}

}  // namespace

// A chain given as an engine option line runs on every picture; one the libraries cannot build
// fails its file with the reason and leaves nothing.
TEST(ConvertPictures, FilterChainFromAnOptionLine) {
  const fs::path dir = Scratch("chain");
  const std::string h263 = Fixture(fx::kH263Aac);
  TResult plain = Convert({"-q", "-o", (dir / "plain").string(), h263}, dir);
  TResult flipped = Convert({"-q", "-o", (dir / "flipped").string(), "--set", "vfilters=hflip", h263}, dir);
  ASSERT_EQ(flipped.Exit, 0) << flipped.Out << flipped.Err;
  ASSERT_EQ(plain.Exit, 0) << plain.Out << plain.Err;
  const std::string a = Avi(dir / "plain", "h263_aac"), b = Avi(dir / "flipped", "h263_aac");
  EXPECT_TRUE(avi_check::CompleteAvi(b, avi_check::kH263Aac));
  const TLuma left = DecodeLuma(a, 12), right = DecodeLuma(b, 12);
  ASSERT_EQ(right.Width, 176);
  double mirrored = 0;
  for (int y = 0; y < 144; ++y)
    for (int x = 0; x < 176; ++x) mirrored += std::abs(left.At(175 - x, y) - right.At(x, y));
  EXPECT_LT(mirrored / (176 * 144), 4.0);

  TResult refused = Convert({"-q", "-o", (dir / "refused").string(), "--set", "vfilters=nosuchfilter", h263}, dir);
  EXPECT_EQ(refused.Exit, 1);
  EXPECT_EQ(refused.Ordered, std::vector<std::string>{"Failed\t" + h263 + "\tError opening filters!"});
  EXPECT_TRUE(FilesIn(dir / "refused").empty());
}

// Portrait phone clips come out upright in an AVI: a portrait picture with the marker the
// source shows at its top left in the output's top-left corner; --no-autorotate keeps the
// stored landscape pictures, the marker where it was stored.
TEST(ConvertPictures, RotatedClipsComeOutUpright) {
  const fs::path dir = Scratch("upright");
  const std::string right = Fixture(fx::kRotated), left = Fixture(fx::kRotated270);
  TResult turned = Convert({"-q", "-o", (dir / "turned").string(), right, left}, dir);
  ASSERT_EQ(turned.Exit, 0) << turned.Out << turned.Err;
  for (const std::string stem : {"rotated", "rotated270"}) {
    const std::string file = Avi(dir / "turned", stem);
    EXPECT_TRUE(avi_check::CompleteAvi(file, avi_check::kRotatedUpright));
    for (int index : {0, 29}) {
      const TCorners c = CornersOf(DecodeLuma(file, index));
      EXPECT_LT(c.TopLeft, 30) << stem << " picture " << index;
      EXPECT_GT(std::min({c.TopRight, c.BottomLeft, c.BottomRight}), c.TopLeft + 15) << stem << " picture " << index;
    }
  }

  TResult stored = Convert({"-q", "-o", (dir / "stored").string(), "--no-autorotate", right, left}, dir);
  ASSERT_EQ(stored.Exit, 0) << stored.Out << stored.Err;
  // Turned clockwise for display, the bottom-left corner goes to the top left; turned the other
  // way, the top-right one does.
  const TCorners cw90 = CornersOf(DecodeLuma(Avi(dir / "stored", "rotated"), 0));
  const TCorners cw270 = CornersOf(DecodeLuma(Avi(dir / "stored", "rotated270"), 0));
  EXPECT_TRUE(avi_check::CompleteAvi(Avi(dir / "stored", "rotated"), avi_check::kRotated));
  EXPECT_TRUE(avi_check::CompleteAvi(Avi(dir / "stored", "rotated270"), avi_check::kRotated));
  EXPECT_LT(cw90.BottomLeft, 30);
  EXPECT_GT(cw90.TopLeft, 30);
  EXPECT_LT(cw270.TopRight, 30);
  EXPECT_GT(cw270.TopLeft, 30);
}
