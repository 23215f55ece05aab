// End to end: fixtures opened and converted the way the application does it (input, options,
// output, start), the result checked by decoding it with the libraries directly.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <limits>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "FFmpeg.h"
#include "FFmpegThread.h"
#include "TestFiles.h"
#include "fixture_names.h"

namespace {

using namespace transcode_test;
using engine::TCustomFFmpeg;
using engine::TFFmpeg;
namespace fx = qv::fixtures;

// Opens `source`, applies the AVI parameters then `extra`, and opens `target`.
// Returns the engine's error text, empty on success.
std::string OpenAsApplication(TFFmpeg& e, const std::string& source, const std::string& target,
                              const TOptions& extra = {}) {
  if (!e.OpenInputFile(source)) return "input: " + e.ErrorText;
  for (const auto& [name, value] : kAviOptions) e.ApplyOption(name, value);
  e.ApplyGenericOptionInt("vb", 1200000);
  e.ApplyGenericOptionInt("ab", 128000);
  for (const auto& [name, value] : extra) e.ApplyOption(name, value);
  if (!e.OpenOutputFile(target)) return "output: " + e.ErrorText;
  return {};
}

// A case named after its source file, as test names allow.
std::string FileCaseName(std::string_view file) {
  std::string name(file);
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

struct LogLine {
  int Level;
  std::string Text;
};

class TranscodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(BindLibraries());
    Watch(Engine);
    Engine.Prepare();
  }

  void Watch(TFFmpeg& e) {
    e.LogCallback = [this](TCustomFFmpeg*, int level, const std::string& text) {
      std::lock_guard<std::mutex> guard(LogMutex);
      Lines.push_back({level, text});
    };
    e.TerminateCallback = [this](TCustomFFmpeg*) {
      std::lock_guard<std::mutex> guard(TerminateMutex);
      ++Terminations;
      TerminateSignal.notify_all();
    };
  }

  void WaitTerminated() {
    std::unique_lock<std::mutex> guard(TerminateMutex);
    ASSERT_TRUE(TerminateSignal.wait_for(guard, std::chrono::seconds(120),
                                         [this] { return Terminations > 0; }));
  }

  void Run(bool threaded) {
    if (!threaded) {
      EXPECT_EQ(Engine.Start(false), nullptr);
      return;
    }
    engine::TFFmpegThread* thread = Engine.Start(true);
    ASSERT_NE(thread, nullptr);
    thread->Resume();
    WaitTerminated();
  }

  std::vector<LogLine> LinesAt(int level) {
    std::lock_guard<std::mutex> guard(LogMutex);
    std::vector<LogLine> result;
    for (const LogLine& line : Lines)
      if (line.Level == level) result.push_back(line);
    return result;
  }

  bool Logged(const std::string& piece) {
    std::lock_guard<std::mutex> guard(LogMutex);
    for (const LogLine& line : Lines)
      if (line.Text.find(piece) != std::string::npos) return true;
    return false;
  }

  TFFmpeg Engine;
  std::mutex LogMutex, TerminateMutex;
  std::condition_variable TerminateSignal;
  std::vector<LogLine> Lines;
  int Terminations = 0;
};

struct FixtureCase {
  std::string_view Name;
  bool Threaded = false;
};

class FixtureToAvi : public TranscodeTest, public ::testing::WithParamInterface<FixtureCase> {};

// Every source with media becomes an AVI with the application's streams: MS-MPEG4 v2 of the
// source's size (no video stream for a sound-only source), PCM s16le stereo at 44.1 kHz, as long
// as the source and with sound and picture ending together (a late sound start is kept).
TEST_P(FixtureToAvi, ConvertsWithTheApplicationsParameters) {
  const FixtureCase& c = GetParam();
  const std::string source = Fixture(c.Name);
  if (!FileExists(source)) GTEST_SKIP() << source << " not generated here";
  const std::string target = OutputPath(std::string(c.Name) + (c.Threaded ? ".t" : "") + ".avi");
  const TDecoded in = DecodeFile(source);
  ASSERT_TRUE(in.Opened);
  const bool video = in.VideoCodec != AV_CODEC_ID_NONE, audio = in.AudioCodec != AV_CODEC_ID_NONE;

  std::vector<engine::TProgressFigures> progress;
  Engine.ProgressInterval = 0;
  Engine.ProgressCallback = [&](TCustomFFmpeg*, const engine::TProgressFigures& f) {
    progress.push_back(f);
  };
  ASSERT_EQ(OpenAsApplication(Engine, source, target), "");

  // The encoders hold exactly the application's settings.
  const engine::TOutputFile& file = Engine.OutputFiles.at(0);
  ASSERT_EQ(file.Encoders.size(), static_cast<size_t>(video) + audio);
  for (const auto& encoder : file.Encoders) {
    if (encoder->codec_type == AVMEDIA_TYPE_VIDEO) {
      EXPECT_EQ(encoder->codec_id, AV_CODEC_ID_MSMPEG4V2);
      EXPECT_EQ(encoder->bit_rate, 1200000);
      EXPECT_EQ(encoder->width, in.Width);
      EXPECT_EQ(encoder->height, in.Height);
    } else {
      EXPECT_EQ(encoder->codec_id, AV_CODEC_ID_PCM_S16LE);
      EXPECT_EQ(encoder->bit_rate, 128000);
      EXPECT_EQ(encoder->sample_rate, 44100);
      EXPECT_EQ(encoder->ch_layout.nb_channels, 2);
    }
  }

  Run(c.Threaded);
  EXPECT_FALSE(Engine.ExceptionRaised) << Engine.ErrorMessage;
  EXPECT_TRUE(Engine.Finished);
  EXPECT_TRUE(Engine.Terminated);
  EXPECT_EQ(Terminations, 1);
  EXPECT_TRUE(Engine.OpenEncoders.empty());
  EXPECT_TRUE(Engine.OpenDecoders.empty());

  const TDecoded out = DecodeFile(target);
  ASSERT_TRUE(out.Opened);
  EXPECT_EQ(out.DecodeErrors, 0);
  EXPECT_EQ(out.Streams, static_cast<int>(video) + audio);
  if (video) {
    EXPECT_EQ(out.VideoCodec, AV_CODEC_ID_MSMPEG4V2);
    EXPECT_EQ(out.Width, in.Width);
    EXPECT_EQ(out.Height, in.Height);
    EXPECT_EQ(out.VideoFrames, in.VideoFrames);
  } else {
    EXPECT_EQ(out.VideoCodec, AV_CODEC_ID_NONE);
  }
  if (audio) {
    EXPECT_EQ(out.AudioCodec, AV_CODEC_ID_PCM_S16LE);
    EXPECT_EQ(out.SampleRate, 44100);
    EXPECT_EQ(out.Channels, 2);
    // Every sample, in PCM; a late start in the source becomes silence at the start of the output.
    EXPECT_EQ(out.AudioSamples, SamplesAt(in, 44100));
  }

  // A host can show a percentage: the figures count up to the expected length.
  ASSERT_FALSE(progress.empty());
  const double length = std::max(video ? in.VideoStart + in.VideoSeconds : 0.0,
                                 audio ? in.AudioStart + in.AudioSeconds : 0.0);
  for (const engine::TProgressFigures& f : progress) {
    EXPECT_NEAR(f.TotalOutputDurationMs, length * 1000, 100);
    EXPECT_GE(f.CurrentDurationMs, 0);
    EXPECT_LE(f.CurrentDurationMs, f.TotalOutputDurationMs + 100);
  }
  EXPECT_NEAR(progress.back().CurrentDurationMs, length * 1000, 100);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, FixtureToAvi,
    ::testing::Values(FixtureCase{fx::kH263Aac}, FixtureCase{fx::kMpeg4Aac},
                      FixtureCase{fx::kMpeg4Aac, true}, FixtureCase{fx::kH264Aac},
                      FixtureCase{fx::kAudioOnly}, FixtureCase{fx::kVideoOnly},
                      FixtureCase{fx::kToneWav}, FixtureCase{fx::kToneMp3},
                      FixtureCase{fx::kAudioOffset}, FixtureCase{fx::kRotated},
                      FixtureCase{fx::kH263Amr}, FixtureCase{fx::kH264Variable}),
    [](const auto& testInfo) {
      std::string name(testInfo.param.Name);
      std::replace(name.begin(), name.end(), '.', '_');
      return name + (testInfo.param.Threaded ? "_threaded" : "");
    });

// Copied AAC keeps its packets, the encoder's priming frame among them: the source's index marks
// it for the decoder to drop, as an MP4 or 3GP output's does again; an AVI cannot, and its 1024
// samples play.
int64_t CopiedAacSamples(const TDecoded& in, const TDecoded& out) {
  return in.AudioSamples + (out.Container == "avi" ? 1024 : 0);
}

struct CopyCase {
  const char* Name;
  std::string_view Source;
  const char* Target;
  TOptions Options;
};

class StreamCopy : public TranscodeTest, public ::testing::WithParamInterface<CopyCase> {};

// A copied stream keeps its codec and every packet; the other one is still re-encoded.
TEST_P(StreamCopy, KeepsEveryPacket) {
  const CopyCase& c = GetParam();
  const std::string source = Fixture(c.Source);
  const std::string target = OutputPath(c.Target);
  ASSERT_EQ(OpenAsApplication(Engine, source, target, c.Options), "");
  Engine.Start(false);
  ASSERT_FALSE(Engine.ExceptionRaised) << Engine.ErrorMessage;
  EXPECT_TRUE(Engine.Finished);

  const TDecoded in = DecodeFile(source);
  const TDecoded out = DecodeFile(target);
  EXPECT_EQ(out.DecodeErrors, 0);
  bool copyVideo = false, copyAudio = false;
  for (const auto& [name, value] : c.Options) {
    copyVideo |= name == "vcodec" && value == "copy";
    copyAudio |= name == "acodec" && value == "copy";
  }
  EXPECT_EQ(out.VideoCodec, copyVideo ? in.VideoCodec : AV_CODEC_ID_MSMPEG4V2);
  EXPECT_EQ(out.AudioCodec, copyAudio ? in.AudioCodec : AV_CODEC_ID_PCM_S16LE);
  EXPECT_EQ(out.VideoFrames, in.VideoFrames);
  EXPECT_EQ(out.AudioSamples, copyAudio ? CopiedAacSamples(in, out) : SamplesAt(in, 44100));
  EXPECT_GT(Engine.VideoBytes, 0);
  EXPECT_GT(Engine.AudioBytes, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamCopy,
    ::testing::Values(
        CopyCase{"both_into_avi", fx::kMpeg4Aac, "copy_both.avi",
                 {{"vcodec", "copy"}, {"acodec", "copy"}}},
        CopyCase{"video_into_avi", fx::kH263Aac, "copy_video.avi", {{"vcodec", "copy"}}},
        CopyCase{"audio_into_avi", fx::kMpeg4Aac, "copy_audio.avi", {{"acodec", "copy"}}},
        CopyCase{"both_into_3gp", fx::kH263Aac, "copy_both.3gp",
                 {{"vcodec", "copy"}, {"acodec", "copy"}}},
        CopyCase{"both_into_mp4", fx::kH264Aac, "copy_both.mp4",
                 {{"vcodec", "copy"}, {"acodec", "copy"}}}),
    [](const auto& testInfo) { return std::string(testInfo.param.Name); });

// One input stream re-encoded into one output and copied into another: the copy must get each
// packet once, not once per decoded frame and not twice.
TEST_F(TranscodeTest, StreamDecodedForOneOutputIsCopiedOnceToAnother) {
  const std::string source = Fixture(fx::kMpeg4Aac);
  const std::string encoded = OutputPath("encoded.avi");
  const std::string copied = OutputPath("copied.avi");
  ASSERT_EQ(OpenAsApplication(Engine, source, encoded), "");
  Engine.ApplyOption("vcodec", "copy");
  Engine.ApplyOption("acodec", "copy");
  ASSERT_TRUE(Engine.OpenOutputFile(copied)) << Engine.ErrorText;
  Engine.Start(false);
  ASSERT_FALSE(Engine.ExceptionRaised) << Engine.ErrorMessage;

  const TDecoded in = DecodeFile(source);
  const TDecoded outEncoded = DecodeFile(encoded);
  const TDecoded outCopied = DecodeFile(copied);
  EXPECT_EQ(outEncoded.VideoCodec, AV_CODEC_ID_MSMPEG4V2);
  EXPECT_EQ(outEncoded.VideoFrames, in.VideoFrames);
  EXPECT_EQ(outEncoded.AudioSamples, SamplesAt(in, 44100));
  EXPECT_EQ(outCopied.VideoCodec, AV_CODEC_ID_MPEG4);
  EXPECT_EQ(outCopied.VideoFrames, in.VideoFrames);
  EXPECT_EQ(outCopied.AudioSamples, CopiedAacSamples(in, outCopied));
  EXPECT_EQ(outCopied.DecodeErrors, 0);
}

struct LimitCase {
  const char* Name;
  TOptions Options;
  int Frames;          // exact frame count expected
  double Seconds;      // expected length of the sound
  double Tolerance;    // of the sound's, cut at a packet's end
  std::string_view Source = fx::kMpeg4Aac;
};

class Limits : public TranscodeTest, public ::testing::WithParamInterface<LimitCase> {};

// A limit ends the run early with complete files, sound and picture of the same length, and the
// progress figures expect the limited length.
TEST_P(Limits, EndTheRunWithCompleteFiles) {
  const LimitCase& c = GetParam();
  const std::string target = OutputPath(std::string("limit_") + c.Name + ".avi");
  int32_t expected = 0;
  Engine.ProgressCallback = [&](TCustomFFmpeg*, const engine::TProgressFigures& f) {
    expected = f.TotalOutputDurationMs;
  };
  ASSERT_EQ(OpenAsApplication(Engine, Fixture(c.Source), target, c.Options), "");
  Engine.Start(false);
  ASSERT_FALSE(Engine.ExceptionRaised) << Engine.ErrorMessage;
  EXPECT_TRUE(Engine.Finished);
  const TDecoded out = DecodeFile(target);
  EXPECT_EQ(out.DecodeErrors, 0);
  EXPECT_EQ(out.VideoFrames, c.Frames);
  EXPECT_NEAR(out.AudioSeconds, c.Seconds, c.Tolerance);
  // A time limit is the length to expect.
  if (c.Options.back().first == "t") {
    EXPECT_NEAR(expected, c.Seconds * 1000, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Limits,
    ::testing::Values(LimitCase{"vframes", {{"vframes", "10"}}, 10, 0.4, 0.1},
                      LimitCase{"t", {{"t", "1"}}, 25, 1.0, 2.0 / 25},
                      // Given before the 3 s input or after it, a 1 s limit is what to expect.
                      LimitCase{"t_twice", {{"t", "5"}, {"t", "1"}}, 25, 1.0, 2.0 / 25},
                      // Pictures still inside the decoder when reading stops (B-frames) stay
                      // out: 30 frames of 1001/30000 s.
                      LimitCase{"t_reordered", {{"t", "1"}}, 30, 1.001, 0.05, fx::kH264Aac}),
    [](const auto& testInfo) { return std::string(testInfo.param.Name); });

class StartTime : public TranscodeTest, public ::testing::WithParamInterface<std::string_view> {};

// "ss" seeks back to the key frame before the start: what decodes before the start point stays
// out, so picture and sound both begin there (H.264's key frame lies a second before it).
TEST_P(StartTime, OutputBeginsAtTheStartPoint) {
  const std::string source = Fixture(GetParam());
  const std::string target = OutputPath(std::string("ss_") + std::string(GetParam()) + ".avi");
  const TDecoded in = DecodeFile(source);
  Engine.ApplyOption("ss", "1");
  ASSERT_EQ(OpenAsApplication(Engine, source, target), "");
  // A host's percentage counts what is converted, not what was skipped.
  EXPECT_NEAR(Engine.ExpectedDurationMs, (std::max(in.VideoSeconds, in.AudioSeconds) - 1.0) * 1000, 100);
  Engine.Start(false);
  ASSERT_FALSE(Engine.ExceptionRaised) << Engine.ErrorMessage;
  const TDecoded out = DecodeFile(target);
  EXPECT_EQ(out.DecodeErrors, 0);
  EXPECT_NEAR(out.VideoSeconds, in.VideoSeconds - 1.0, 1.0 / av_q2d(in.FrameRate));
  EXPECT_NEAR(out.AudioSeconds, out.VideoSeconds, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Sources, StartTime,
                         ::testing::Values(fx::kH264Aac, fx::kMpeg4Aac, fx::kH263Amr),
                         [](const auto& testInfo) { return FileCaseName(testInfo.param); });

struct StartCase {
  std::string_view Source;
  int Frames;  // the source's pictures shown from 2 s on
};

class StartOffset : public TranscodeTest, public ::testing::WithParamInterface<StartCase> {};

// A 2 s start on a 7 s clip leaves the last 5 s in every container, Matroska too, whose first
// packets carry no decode time (B-frames): each picture from 2 s on once, and the sound from 2 s on
// to the source's end, to within Matroska's millisecond clock.
TEST_P(StartOffset, LeavesWhatFollowsTheStart) {
  const StartCase& c = GetParam();
  const std::string source = Fixture(c.Source);
  const std::string target = OutputPath("start_" + std::string(c.Source) + ".avi");
  const TDecoded in = DecodeFile(source);
  Engine.ApplyOption("ss", "2");
  ASSERT_EQ(OpenAsApplication(Engine, source, target), "");
  Engine.Start(false);
  ASSERT_FALSE(Engine.ExceptionRaised) << Engine.ErrorMessage;
  const TDecoded out = DecodeFile(target);
  EXPECT_EQ(out.DecodeErrors, 0);
  EXPECT_EQ(out.VideoFrames, c.Frames);
  EXPECT_DOUBLE_EQ(out.VideoSeconds, c.Frames / 25.0);
  EXPECT_NEAR(out.AudioSeconds, in.AudioStart + in.AudioSeconds - 2.0, 0.001);
}

INSTANTIATE_TEST_SUITE_P(Containers, StartOffset,
                         ::testing::Values(StartCase{fx::kStartMkv, 126}, StartCase{fx::kStartMp4, 125},
                                           StartCase{fx::kStart3gp, 125}, StartCase{fx::kStartAvi, 125}),
                         [](const auto& testInfo) { return FileCaseName(testInfo.param.Source); });

struct JumpCase {
  std::string_view Source;
  int Frames;             // every picture of the source, each once
  std::string Jump;       // the warning's words before the file's name
  std::string GoesOnFrom;  // and after it
};

class TimeJump : public TranscodeTest, public ::testing::WithParamInterface<JumpCase> {};

// A picture time hours past where the recording is (the sound, and the declared duration by
// which a muxer only repeats the jump) is a damaged file: the pictures go on from where they were,
// every picture and every sound sample is kept, nothing is filled in, and the run finishes with a
// warning that names the file, the stream and the jump.
TEST_P(TimeJump, KeepsEveryPictureAndWarns) {
  const JumpCase& c = GetParam();
  const std::string source = Fixture(c.Source);
  const std::string target = OutputPath("jump_" + std::string(c.Source) + ".avi");
  const TDecoded in = DecodeFile(source);
  ASSERT_EQ(OpenAsApplication(Engine, source, target), "");
  Engine.Start(false);
  EXPECT_FALSE(Engine.ExceptionRaised) << Engine.ErrorMessage;
  EXPECT_TRUE(Engine.Finished);
  const TDecoded out = DecodeFile(target);
  EXPECT_EQ(out.DecodeErrors, 0);
  EXPECT_EQ(out.VideoFrames, c.Frames);
  EXPECT_DOUBLE_EQ(out.VideoSeconds, c.Frames / 25.0);
  // Resampled to 44.1 kHz: exact where the source has that rate, else to the nearest sample.
  EXPECT_NEAR(static_cast<double>(out.AudioSamples),
              static_cast<double>(in.AudioSamples) * out.SampleRate / in.SampleRate, 0.5);
  const std::string warning = c.Jump + source + c.GoesOnFrom;
  std::vector<std::string> warnings;
  for (const LogLine& line : LinesAt(0)) warnings.push_back(line.Text);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), warning), 1) << warning;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, TimeJump,
    ::testing::Values(
        // The sound's priming puts the file's start 23 ms early, and every time 23 ms later.
        JumpCase{fx::kTimeJump, 500, "Time jump of 10800.000 s in stream #0.0 of '",
                 "': the stream goes on from 10.023 s"},
        // The one picture goes where the input begins, 0.128 s (the sound's priming) before 5 h.
        JumpCase{fx::kLatePicture, 1, "Time jump of 18000.128 s in stream #0.0 of '",
                 "': the stream goes on from 0.000 s"}),
    [](const auto& testInfo) { return FileCaseName(testInfo.param.Source); });

// A still stretch of 12 s inside the clip's duration is no jump: the pictures after it keep their
// time, beside the sound or alone (then the declared duration vouches for them), and nothing is
// reported.
TEST_F(TranscodeTest, LongStillKeepsItsTiming) {
  const std::string source = Fixture(fx::kLongStill);
  const TDecoded in = DecodeFile(source);
  for (const bool sound : {true, false}) {
    SCOPED_TRACE(sound ? "with sound" : "picture only");
    TFFmpeg engine;
    engine.Prepare();
    Watch(engine);
    if (!sound) engine.ApplyOption("an", "");
    const std::string target = OutputPath(sound ? "still.avi" : "still_alone.avi");
    ASSERT_EQ(OpenAsApplication(engine, source, target), "");
    engine.Start(false);
    ASSERT_FALSE(engine.ExceptionRaised) << engine.ErrorMessage;
    const TDecoded out = DecodeFile(target);
    EXPECT_EQ(out.DecodeErrors, 0);
    // The output runs at the clip's average rate; its last picture ends within a frame or two of
    // the clip's end.
    EXPECT_NEAR(out.VideoSeconds, 15.0, 2.0 / av_q2d(out.FrameRate));
    if (sound) {
      EXPECT_EQ(out.AudioSamples, in.AudioSamples * out.SampleRate / in.SampleRate);
    }
  }
  EXPECT_TRUE(LinesAt(0).empty());
}

// A limit longer than the source: the source's length is what a host should expect, or its
// percentage never reaches 100.
TEST_F(TranscodeTest, ExpectedLengthIsTheShorterOfLimitAndSource) {
  Engine.ApplyOption("t", "1");
  ASSERT_TRUE(Engine.OpenInputFile(Fixture(fx::kMpeg4Aac)));
  EXPECT_EQ(Engine.ExpectedDurationMs, 1000);

  TFFmpeg other;
  other.Prepare();
  ASSERT_TRUE(other.OpenInputFile(Fixture(fx::kMpeg4Aac)));
  const int32_t length = other.ExpectedDurationMs;
  EXPECT_GT(length, 2900);
  other.ApplyOption("t", "60");
  EXPECT_EQ(other.ExpectedDurationMs, length);
}

// A stop request in the middle of the run still leaves a complete file: the trailer (the AVI
// index) is written and the libraries decode it without error. Stopped before anything was written,
// the run leaves no file at all (a header alone is no file a player opens), and is no failure.
TEST_F(TranscodeTest, StopRequestGivesAPlayableFileAndNotFinished) {
  struct StopCase {
    const char* Name;
    bool BeforeResume;
  };
  for (const StopCase& c : {StopCase{"before_resume", true}, StopCase{"mid_run", false}}) {
    SCOPED_TRACE(c.Name);
    TFFmpeg engine;
    engine.Prepare();
    std::mutex mutex;
    std::condition_variable done;
    bool terminated = false;
    engine.TerminateCallback = [&](TCustomFFmpeg*) {
      std::lock_guard<std::mutex> guard(mutex);
      terminated = true;
      done.notify_all();
    };
    engine.ProgressInterval = 0;
    engine.ProgressCallback = [&](TCustomFFmpeg* sender, const engine::TProgressFigures& figures) {
      if (figures.FrameNumber >= 10) sender->Stop();
    };
    const std::string target = OutputPath(std::string("stop_") + c.Name + ".avi");
    ASSERT_EQ(OpenAsApplication(engine, Fixture(fx::kMpeg4Aac), target), "");

    engine::TFFmpegThread* thread = engine.Start(true);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(engine.Thread, thread);
    if (c.BeforeResume)
      engine.Stop();  // resumes the suspended worker, which then ends at once
    else
      thread->Resume();
    {
      std::unique_lock<std::mutex> guard(mutex);
      ASSERT_TRUE(done.wait_for(guard, std::chrono::seconds(60), [&] { return terminated; }));
    }
    EXPECT_FALSE(engine.ExceptionRaised) << engine.ErrorMessage;
    EXPECT_FALSE(engine.Finished);
    EXPECT_EQ(engine.Thread, nullptr);

    if (c.BeforeResume) {
      EXPECT_FALSE(FileExists(target));
      continue;
    }
    const TDecoded out = DecodeFile(target);
    ASSERT_TRUE(out.Opened);
    EXPECT_EQ(out.DecodeErrors, 0);
    EXPECT_NE(ReadAll(target).find("idx1"), std::string::npos);
    {
      EXPECT_GE(out.VideoFrames, 10);
      EXPECT_LT(out.VideoFrames, DecodeFile(Fixture(fx::kMpeg4Aac)).VideoFrames);
      EXPECT_NEAR(out.AudioSeconds, out.VideoSeconds, 0.1);
    }
  }
}

struct SetupErrorCase {
  const char* Name;
  std::string_view Source;
  TOptions Options;
  std::string Message;
};

class SetupErrors : public TranscodeTest, public ::testing::WithParamInterface<SetupErrorCase> {};

// Each refusal ends the run with its message, a level -1 log line and one termination notice,
// leaves no codec open and no empty output file behind.
TEST_P(SetupErrors, EndTheRunWithTheirMessage) {
  const SetupErrorCase& c = GetParam();
  const std::string target = OutputPath(std::string("error_") + c.Name + ".avi");
  ASSERT_EQ(OpenAsApplication(Engine, Fixture(c.Source), target, c.Options), "");
  Engine.Start(false);
  EXPECT_TRUE(Engine.ExceptionRaised);
  EXPECT_EQ(Engine.ErrorMessage, c.Message);
  const auto errors = LinesAt(-1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Text, c.Message);
  EXPECT_EQ(Terminations, 1);
  EXPECT_FALSE(Engine.Finished);
  EXPECT_TRUE(Engine.OpenEncoders.empty());
  EXPECT_TRUE(Engine.OpenDecoders.empty());
  EXPECT_TRUE(Engine.OutputStreamTable.empty());
  EXPECT_FALSE(FileExists(target));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetupErrors,
    ::testing::Values(
        SetupErrorCase{"map_count", fx::kMpeg4Aac, {{"map", "0.0"}},
                       "Number of stream maps must match number of output streams"},
        SetupErrorCase{"missing_stream", fx::kMpeg4Aac, {{"map", "0.0"}, {"map", "0.5"}},
                       "Could not find input stream #0.5"},
        SetupErrorCase{"missing_file", fx::kMpeg4Aac, {{"map", "0.0"}, {"map", "1.0"}},
                       "Could not find input stream #1.0"},
        SetupErrorCase{"missing_sync", fx::kMpeg4Aac, {{"map", "0.0"}, {"map", "0.1:0.7"}},
                       "Could not find sync stream #0.7"},
        SetupErrorCase{"copy_with_volume", fx::kMpeg4Aac, {{"vol", "512"}, {"acodec", "copy"}},
                       "-acodec copy and -vol are incompatible (frames are not decoded)"},
        // Raised after the codecs were opened: they must be closed before the tables go.
        SetupErrorCase{"metadata_map_after_codecs", fx::kMpeg4Aac, {{"map_meta_data", "3:0"}},
                       "Invalid output file index 3 map_meta_data(3,0)"}),
    [](const auto& testInfo) { return std::string(testInfo.param.Name); });

// An output created before its input is known gets the format's streams; with a sound-only
// input, the video stream has no source.
TEST_F(TranscodeTest, OutputStreamWithoutASourceIsRefused) {
  const std::string target = OutputPath("no_source.avi");
  for (const auto& [name, value] : kAviOptions) Engine.ApplyOption(name, value);
  ASSERT_TRUE(Engine.OpenOutputFile(target)) << Engine.ErrorText;
  ASSERT_TRUE(Engine.OpenInputFile(Fixture(fx::kAudioOnly))) << Engine.ErrorText;
  Engine.Start(false);
  EXPECT_EQ(Engine.ErrorMessage, "Could not find input stream matching output stream #0.0");
  EXPECT_FALSE(FileExists(target));
}

TEST_F(TranscodeTest, StartWithoutFilesIsRefusedAsATermination) {
  EXPECT_EQ(Engine.Start(true), nullptr);
  EXPECT_TRUE(Engine.ExceptionRaised);
  EXPECT_EQ(Engine.ErrorMessage, "Must supply at least one output file");
  EXPECT_EQ(Terminations, 1);
  // Terminated: a second start does nothing until the engine is prepared again.
  EXPECT_EQ(Engine.Start(false), nullptr);
  EXPECT_EQ(Terminations, 1);

  Engine.Prepare();
  const std::string target = OutputPath("no_input.avi");
  Engine.ApplyOption("vn", "");
  ASSERT_TRUE(Engine.OpenOutputFile(target)) << Engine.ErrorText;
  Engine.Start(false);
  EXPECT_EQ(Engine.ErrorMessage, "Must supply at least one input file");
  EXPECT_EQ(Terminations, 2);
  EXPECT_FALSE(FileExists(target));
}

// Without a progress callback the periodic line goes to the log; with one, the figures go to the
// callback and only the final summary reaches the log.
TEST_F(TranscodeTest, ReportGoesToTheCallbackOrToTheLog) {
  for (const bool callback : {false, true}) {
    SCOPED_TRACE(callback ? "callback" : "log");
    TFFmpeg e;
    Watch(e);
    e.Prepare();
    e.ProgressInterval = 0;
    int calls = 0;
    if (callback) e.ProgressCallback = [&](TCustomFFmpeg*, const engine::TProgressFigures&) { ++calls; };
    {
      std::lock_guard<std::mutex> guard(LogMutex);
      Lines.clear();
    }
    ASSERT_EQ(OpenAsApplication(e, Fixture(fx::kH263Aac), OutputPath("report.avi")), "");
    e.Start(false);
    ASSERT_FALSE(e.ExceptionRaised) << e.ErrorMessage;
    EXPECT_EQ(Logged("frame="), !callback);
    EXPECT_EQ(calls > 1, callback);
    EXPECT_TRUE(Logged("muxing overhead"));
  }
}

TEST_F(TranscodeTest, VstatsFileGetsALinePerFrame) {
  const std::string stats = OutputPath("vstats.log");
  ASSERT_EQ(OpenAsApplication(Engine, Fixture(fx::kH263Aac), OutputPath("vstats.avi"),
                              {{"vstats_file", stats}}),
            "");
  Engine.Start(false);
  ASSERT_FALSE(Engine.ExceptionRaised) << Engine.ErrorMessage;
  const std::string text = ReadAll(stats);
  ASSERT_FALSE(text.empty());
  const std::string first = text.substr(0, text.find('\n'));
  EXPECT_EQ(first.rfind("frame=     1 q= ", 0), 0u) << first;
  EXPECT_NE(first.find("f_size= "), std::string::npos);
  EXPECT_NE(first.find("type= I"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), DecodeFile(Fixture(fx::kH263Aac)).VideoFrames);
}


// The library's own lines, counted as a host's log callback would receive them.
std::mutex LibraryMutex;
std::vector<std::string> LibraryLines;
void KeepLibraryLine(void*, int level, const char* format, va_list args) {
  if (level > av_log_get_level()) return;
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  std::lock_guard<std::mutex> guard(LibraryMutex);
  LibraryLines.emplace_back(text);
}

// At the information level (the default) the library's lines stay few: the file descriptions,
// not a line per encoded frame. "v" 2 lets the encoder's own chatter through.
TEST_F(TranscodeTest, VerbosityKeepsTheLibrarysLogReadable) {
  for (const char* verbose : {"1", "2"}) {
    SCOPED_TRACE(verbose);
    TFFmpeg e;
    e.Prepare();
    e.ApplyOption("v", verbose);
    {
      std::lock_guard<std::mutex> guard(LibraryMutex);
      LibraryLines.clear();
    }
    av_log_set_callback(KeepLibraryLine);
    ASSERT_EQ(OpenAsApplication(e, Fixture(fx::kMpeg4Aac), OutputPath("verbose.avi")), "");
    e.Start(false);
    av_log_set_callback(av_log_default_callback);
    av_log_set_level(AV_LOG_ERROR);
    ASSERT_FALSE(e.ExceptionRaised) << e.ErrorMessage;
    std::lock_guard<std::mutex> guard(LibraryMutex);
    const auto clipping = std::count_if(LibraryLines.begin(), LibraryLines.end(), [](const auto& t) {
      return t.find("clipping") != std::string::npos;
    });
    if (std::string(verbose) == "1") {
      EXPECT_EQ(clipping, 0);
      EXPECT_LT(LibraryLines.size(), 100u);
    } else {
      EXPECT_GT(clipping, 0);
    }
  }
}

}  // namespace

namespace {

// Luma of the last picture of `path` at its top-left and bottom-right corners.
std::pair<int, int> LastPictureCorners(const std::string& path) {
  const TLuma last = DecodeLuma(path, std::numeric_limits<int>::max());
  if (last.Width < 4 || last.Height < 4) return {-1, -1};
  return {last.At(4, 4), last.At(last.Width - 4, last.Height - 4)};
}

}  // namespace

// Pictures that stop matching the size the run was set up for are scaled to the output's size
// rather than handed to the encoder as they are.
TEST_F(TranscodeTest, PicturesThatChangeSizeMidStreamKeepTheOutputSize) {
  const std::string source = OutputPath("shrinking.m4v");
  WriteShrinkingClip(source);
  const std::string target = OutputPath("shrinking.avi");
  ASSERT_EQ(OpenAsApplication(Engine, source, target), "");
  Engine.Start(false);
  ASSERT_FALSE(Engine.ExceptionRaised) << Engine.ErrorMessage;
  const TDecoded out = DecodeFile(target);
  EXPECT_EQ(out.Width, 128);
  EXPECT_EQ(out.Height, 96);
  EXPECT_EQ(out.VideoFrames, 20);
  EXPECT_EQ(out.DecodeErrors, 0);
  // The last picture is one flat grey: scaled, the whole of it; read as it was set up for, only
  // its top-left quarter.
  const auto [topLeft, bottomRight] = LastPictureCorners(target);
  EXPECT_NEAR(topLeft, 88, 6);
  EXPECT_NEAR(bottomRight, 88, 6);
}

// Pixels that are not square keep their shape: the AVI tells a player the display aspect, and
// the re-encoded picture keeps the source's size.
TEST_F(TranscodeTest, NonSquarePixelsKeepTheDisplayAspect) {
  const std::string source = Fixture(fx::kH263WidePixels);
  const TDecoded in = DecodeFile(source);
  ASSERT_TRUE(in.Opened);
  ASSERT_EQ(av_cmp_q(in.SampleAspect, AVRational{12, 11}), 0);
  const std::string target = OutputPath("wide_pixels.avi");
  ASSERT_EQ(OpenAsApplication(Engine, source, target), "");
  Engine.Start(false);
  ASSERT_FALSE(Engine.ExceptionRaised) << Engine.ErrorMessage;
  const TDecoded out = DecodeFile(target);
  ASSERT_TRUE(out.Opened);
  EXPECT_EQ(out.DecodeErrors, 0);
  EXPECT_EQ(out.Width, 176);
  EXPECT_EQ(out.Height, 144);
  const AVRational display = av_mul_q(out.SampleAspect, AVRational{out.Width, out.Height});
  EXPECT_EQ(av_cmp_q(display, AVRational{4, 3}), 0)
      << out.SampleAspect.num << ":" << out.SampleAspect.den;
}

// The output's description names what is written: the encoders' codecs, picture size, sample
// rate and channels, not a stream of unknown kind.
TEST_F(TranscodeTest, OutputDescriptionNamesTheEncodedStreams) {
  {
    std::lock_guard<std::mutex> guard(LibraryMutex);
    LibraryLines.clear();
  }
  av_log_set_callback(KeepLibraryLine);
  av_log_set_level(AV_LOG_INFO);
  const std::string target = OutputPath("described.avi");
  const std::string opened = OpenAsApplication(Engine, Fixture(fx::kH263Aac), target);
  if (opened.empty()) Engine.Start(false);
  av_log_set_callback(av_log_default_callback);
  av_log_set_level(AV_LOG_ERROR);
  ASSERT_EQ(opened, "");
  ASSERT_FALSE(Engine.ExceptionRaised) << Engine.ErrorMessage;
  std::string text;
  {
    std::lock_guard<std::mutex> guard(LibraryMutex);
    for (const std::string& line : LibraryLines) text += line;
  }
  const size_t output = text.find("Output #0, avi");
  ASSERT_NE(output, std::string::npos) << text;
  const std::string described = text.substr(output);
  EXPECT_EQ(described.find("Unknown"), std::string::npos) << described;
  for (const char* piece : {"Video: msmpeg4v2", "176x144", "15 fps", "Audio: pcm_s16le", "44100 Hz",
                            "stereo"})
    EXPECT_NE(described.find(piece), std::string::npos) << piece << " in\n" << described;
}

// Rate emulation paces a stream by its own clock from its first time: a stream that starts at
// 10 s waits nothing for its first packet, then as long as its data runs ahead of the wall clock.
TEST(RateEmulation, PacesFromTheStreamsFirstTime) {
  engine::TInputStreamState ist;
  struct Step {
    int64_t Pts, Now, Wait;
  };
  const Step steps[] = {
      {10000000, 5000000, 0},       // first packet: the clock starts here
      {10500000, 5100000, 400000},  // half a second of data after a tenth of a second
      {10600000, 5800000, 0},       // the reading fell behind: no wait
      {12000000, 6000000, 1000000},
  };
  for (const Step& s : steps) {
    ist.Pts = s.Pts;
    EXPECT_EQ(engine::RateEmulationWait(ist, s.Now), s.Wait) << s.Pts;
  }
}

// "re" given for an input reaches its file's reading: the run is held back, and still converts
// the whole of what was asked for.
TEST_F(TranscodeTest, RateEmulationGivenForTheInputPacesItsReading) {
  for (const bool paced : {true, false}) {
    SCOPED_TRACE(paced);
    TFFmpeg e;
    e.Prepare();
    if (paced) e.ApplyOption("re", "");
    const std::string target = OutputPath(paced ? "paced.avi" : "unpaced.avi");
    ASSERT_EQ(OpenAsApplication(e, Fixture(fx::kH263Aac), target, {{"t", "0.6"}}), "");
    EXPECT_EQ(e.InputFiles.at(0).RateEmulation, paced ? 1 : 0);
    e.Start(false);
    ASSERT_FALSE(e.ExceptionRaised) << e.ErrorMessage;
    EXPECT_EQ(e.RateEmulationHeld > 0, paced) << e.RateEmulationHeld;
    const TDecoded out = DecodeFile(target);
    EXPECT_EQ(out.DecodeErrors, 0);
    EXPECT_EQ(out.VideoFrames, 9);
    EXPECT_NEAR(out.AudioSeconds, 0.6, 0.1);
  }
}

// DVB pictures go out as two packets per cue, the picture at its start and an empty page that
// clears it at its end, timed in the container's own clock: milliseconds in Matroska, 90 kHz in a
// transport stream.
class DvbSubtitles : public TranscodeTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DvbSubtitles, ShowAndClearEachCueOnTime) {
  const std::string source = Fixture(fx::kPictureSubtitled);
  // The source's own times, as its pictures' decoder gives them (DVD delays come in 1024/90000 s).
  const TSubtitles in = DecodeSubtitles(source);
  ASSERT_EQ(in.Cues.size(), 2u);
  std::vector<int64_t> expected;
  for (const TCue& cue : in.Cues) {
    expected.push_back(cue.StartMs - in.Cues[0].StartMs);
    expected.push_back(cue.EndMs - in.Cues[0].StartMs);
  }
  {
    const std::string target = OutputPath(GetParam());
    ASSERT_EQ(OpenAsApplication(Engine, source, target, {{"vcodec", "mpeg4"}, {"scodec", "dvbsub"}}), "");
    Engine.Start(false);
    ASSERT_FALSE(Engine.ExceptionRaised) << Engine.ErrorMessage;
    EXPECT_EQ(DecodeFile(target).DecodeErrors, 0);

    AVFormatContext* context = nullptr;
    ASSERT_GE(avformat_open_input(&context, target.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(context, nullptr), 0);
    const int index = av_find_best_stream(context, AVMEDIA_TYPE_SUBTITLE, -1, -1, nullptr, 0);
    ASSERT_GE(index, 0);
    const AVStream* stream = context->streams[index];
    EXPECT_EQ(stream->codecpar->codec_id, AV_CODEC_ID_DVB_SUBTITLE);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_DVB_SUBTITLE);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, stream->codecpar);
    ASSERT_GE(avcodec_open2(decoder, codec, nullptr), 0);
    std::vector<int64_t> times;  // ms from the first packet
    std::vector<unsigned> rects;
    int64_t first = AV_NOPTS_VALUE;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(context, packet) >= 0) {
      if (packet->stream_index == index) {
        if (first == AV_NOPTS_VALUE) first = packet->pts;
        times.push_back(av_rescale_q(packet->pts - first, stream->time_base, AVRational{1, 1000}));
        AVSubtitle subtitle{};
        int got = 0;
        EXPECT_GE(avcodec_decode_subtitle2(decoder, &subtitle, &got, packet), 0);
        rects.push_back(got ? subtitle.num_rects : 0);
        if (got) avsubtitle_free(&subtitle);
      }
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&context);
    ASSERT_EQ(times.size(), expected.size());
    for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], expected[i], 1) << i;
    EXPECT_EQ(rects, (std::vector<unsigned>{1, 0, 1, 0}));
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, DvbSubtitles, ::testing::Values("dvb.mkv", "dvb.ts"),
                         [](const auto& testInfo) { return std::string(testInfo.param).substr(4); });

struct SubtitleCase {
  const char* Name;
  const char* Target;
  const char* Codec;  // "copy" keeps the source's packets
  AVCodecID Expected;
};

class SubtitleOutput : public TranscodeTest, public ::testing::WithParamInterface<SubtitleCase> {};

// A subtitle stream is carried through, re-encoded into the container's text format or copied:
// every cue arrives with its text and its display times.
TEST_P(SubtitleOutput, CarriesTheTextsAndTimes) {
  const SubtitleCase& c = GetParam();
  const std::string source = Fixture(fx::kSubtitled);
  const TSubtitles in = DecodeSubtitles(source);
  ASSERT_TRUE(in.Found);
  const std::vector<TCue> expected = {{500, 1500, "First line"}, {2000, 2800, "Second line"}};
  ASSERT_EQ(in.Cues, expected);

  const std::string target = OutputPath(c.Target);
  ASSERT_EQ(OpenAsApplication(Engine, source, target, {{"vcodec", "mpeg4"}, {"scodec", c.Codec}}), "");
  Engine.Start(false);
  ASSERT_FALSE(Engine.ExceptionRaised) << Engine.ErrorMessage;
  EXPECT_FALSE(Logged("Subtitle packets must have a pts"));

  const TDecoded out = DecodeFile(target);
  ASSERT_TRUE(out.Opened);
  EXPECT_EQ(out.Streams, 2);
  EXPECT_EQ(out.VideoCodec, AV_CODEC_ID_MPEG4);
  EXPECT_EQ(out.DecodeErrors, 0);
  const TSubtitles subtitles = DecodeSubtitles(target);
  ASSERT_TRUE(subtitles.Found);
  EXPECT_EQ(subtitles.Codec, c.Expected);
  EXPECT_EQ(subtitles.DecodeErrors, 0);
  EXPECT_EQ(subtitles.Cues, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Containers, SubtitleOutput,
    ::testing::Values(SubtitleCase{"AssInMatroska", "subtitles_ass.mkv", "ass", AV_CODEC_ID_ASS},
                      SubtitleCase{"MovTextInMp4", "subtitles.mp4", "mov_text", AV_CODEC_ID_MOV_TEXT},
                      SubtitleCase{"CopiedInMatroska", "subtitles_copy.mkv", "copy", AV_CODEC_ID_SUBRIP}),
    [](const auto& testInfo) { return std::string(testInfo.param.Name); });

// Text cues cannot become pictures, nor pictures text: the run is refused with both codecs and the
// source named, and leaves no output.
TEST_F(TranscodeTest, SubtitlesAcrossTextAndPicturesAreRefused) {
  struct TCase {
    std::string_view Source;
    const char* Target;
    const char* Codec;
    const char* Failure;
  } cases[] = {
      {fx::kSubtitled, "text_to_dvb.mkv", "dvbsub", "subrip text cannot become dvb_subtitle pictures"},
      {fx::kPictureSubtitled, "pictures_to_ass.mkv", "ass", "dvd_subtitle pictures cannot become ass text"},
      {fx::kPictureSubtitled, "pictures_to_mov_text.mp4", "mov_text", "dvd_subtitle pictures cannot become mov_text text"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Target);
    TFFmpeg e;
    e.Prepare();
    const std::string source = Fixture(c.Source), target = OutputPath(c.Target);
    ASSERT_EQ(OpenAsApplication(e, source, target, {{"vcodec", "mpeg4"}, {"scodec", c.Codec}}), "");
    e.Start(false);
    EXPECT_TRUE(e.ExceptionRaised);
    EXPECT_EQ(e.ErrorMessage, "Cannot convert the subtitles of '" + source + "': " + c.Failure);
    EXPECT_FALSE(FileExists(target));
  }
}
