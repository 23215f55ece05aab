// The progress figures of whole conversions, reported after every packet: what a host's bar shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "FFmpeg.h"
#include "TestFiles.h"
#include "fixture_names.h"

namespace {

using namespace transcode_test;
namespace fx = qv::fixtures;

// The application's formats, and copies.
const TOptions kH264Aac = {{"vcodec", "libx264"}, {"acodec", "aac"}, {"crf", "23"}, {"preset", "fast"},
                           {"pix_fmt", "yuv420p"}};
const TOptions kMp3 = {{"vn", ""}, {"acodec", "libmp3lame"}, {"ab", "192k"}, {"ac", "2"}, {"ar", "44100"}};
const TOptions kCopy = {{"vcodec", "copy"}, {"acodec", "copy"}};

// Takes the options by value, so the shared constants stay untouched; the extra pair goes last,
// after the format's own options, e.g. With(kH264Aac, {"movflags", "+faststart"}) gives six pairs.
TOptions With(TOptions options, std::pair<std::string, std::string> more) {
  options.push_back(std::move(more));
  return options;
}

// One conversion: the fixture to read, the output file name, whose extension picks the container,
// and the options applied in order after the input is opened.
struct TProgressCase {
  const char* Name;
  std::string_view Source;
  const char* Target;
  TOptions Options;
  int PictureRate = 0;  // a source without sound: its pictures per second
};

// Makes gtest print only the case's name when a parameterised test fails.
void PrintTo(const TProgressCase& c, std::ostream* os) { *os << c.Name; }

class Progress : public ::testing::TestWithParam<TProgressCase> {};

TEST_P(Progress, NeverGoesBackAndEndsAtTheTotal) {
  const TProgressCase& c = GetParam();
  ASSERT_TRUE(BindLibraries());
  const std::string source = Fixture(c.Source);
  const std::string target = OutputPath(c.Target);
  engine::TFFmpeg e;
  e.Prepare();
  e.ProgressInterval = 0;  // a report after every packet
  std::vector<engine::TProgressFigures> reports;
  e.ProgressCallback = [&](engine::TCustomFFmpeg*, const engine::TProgressFigures& f) {
    reports.push_back(f);
  };
  ASSERT_TRUE(e.OpenInputFile(source)) << e.ErrorText;
  for (const auto& [name, value] : c.Options) e.ApplyOption(name, value);
  ASSERT_TRUE(e.OpenOutputFile(target)) << e.ErrorText;
  e.Start(false);
  ASSERT_FALSE(e.ExceptionRaised) << e.ErrorMessage;
  ASSERT_TRUE(e.Finished);

  const TDecoded out = DecodeFile(target);
  ASSERT_TRUE(out.Opened);
  EXPECT_EQ(out.DecodeErrors, 0);

  // More than ten reports, so the ordering checks below cover a whole run and not one or two
  // reports.
  ASSERT_GT(reports.size(), 10u);
  // The first report fixes the total, and every later one must repeat it, so a host's percentage
  // never changes its denominator mid-run.
  const int32_t total = reports.front().TotalOutputDurationMs;
  EXPECT_GT(total, 0);
  const engine::TProgressFigures* previous = nullptr;
  for (const engine::TProgressFigures& f : reports) {
    // f refers into reports, so its distance from data() is the report's index.
    SCOPED_TRACE(::testing::Message() << "report " << &f - reports.data() << " of " << reports.size()
                                      << ": frame " << f.FrameNumber << ", " << f.CurrentDurationMs
                                      << " ms, " << f.CurrentSize << " bytes");
    EXPECT_EQ(f.TotalOutputDurationMs, total);
    EXPECT_LE(f.CurrentDurationMs, total);
    // The write position: the header is written before the first packet, while the file on disk
    // stays empty until the muxer's buffer is first flushed.
    EXPECT_GT(f.CurrentSize, 0);
    // With sound absent, the pictures alone say how far the run has got, whatever the cues do.
    if (c.PictureRate > 0) {
      // Frame 1 starts at 0 ms, hence FrameNumber - 1: at 15 pictures per second, frame 16 must be
      // at least (16 - 1) * 1000 / 15 = 1000 ms, with the division rounding down.
      EXPECT_GE(f.CurrentDurationMs, (f.FrameNumber - 1) * 1000 / c.PictureRate);
    }
    if (previous) {
      EXPECT_GE(f.CurrentDurationMs, previous->CurrentDurationMs);
      EXPECT_GE(f.CurrentSize, previous->CurrentSize);
    }
    // The pointer stays valid because reports no longer grows once the run has ended.
    previous = &f;
  }
  // The last report lands exactly on the total, so the host's bar reaches 100.
  EXPECT_EQ(reports.back().CurrentDurationMs, total);
  // The final size must match the finished file on disk, trailer included.
  EXPECT_EQ(reports.back().CurrentSize, static_cast<int64_t>(std::filesystem::file_size(target)));
}

// Test names come from each case's Name, e.g.
// Conversions/Progress.NeverGoesBackAndEndsAtTheTotal/Mp4Copied.
INSTANTIATE_TEST_SUITE_P(
    Conversions, Progress,
    ::testing::Values(
        TProgressCase{"AviEncoded", fx::kH264Aac, "progress.avi", kAviOptions},
        TProgressCase{"AviCopied", fx::kMpeg4Aac, "progress_copy.avi", kCopy},
        TProgressCase{"Mp4Encoded", fx::kMpeg4Aac, "progress.mp4", With(kH264Aac, {"movflags", "+faststart"})},
        TProgressCase{"Mp4Copied", fx::kH264Aac, "progress_copy.mp4", kCopy},
        TProgressCase{"MkvEncodedWithSubtitles", fx::kSubtitled, "progress.mkv", With(kH264Aac, {"scodec", "ass"}),
                      15},
        TProgressCase{"MkvCopiedWithSubtitles", fx::kSubtitled, "progress_copy.mkv",
                      {{"vcodec", "copy"}, {"scodec", "copy"}}, 15},
        TProgressCase{"Mp3Encoded", fx::kH264Aac, "progress.mp3", kMp3},
        TProgressCase{"Mp3Copied", fx::kToneMp3, "progress_copy.mp3", {{"acodec", "copy"}}}),
    [](const auto& testInfo) { return std::string(testInfo.param.Name); });

}  // namespace
