// The video encoder on a thread of its own and the codecs' threads, against the run on one
// thread: the same files, stops that leave playable files, failures that end the task with their
// message, and threaded decoders that give the same pictures.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/hash.h>
}

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FFmpeg.h"
#include "FFmpegThread.h"
#include "TestFiles.h"
#include "fixture_names.h"

namespace {

using namespace transcode_test;
using engine::TCustomFFmpeg;
using engine::TFFmpeg;
namespace fx = qv::fixtures;

const TOptions kMp4 = {{"vcodec", "libx264"}, {"crf", "23"},  {"preset", "fast"},
                       {"pix_fmt", "yuv420p"}, {"acodec", "aac"}, {"ac", "2"}};
const TOptions kOneThread = {{"codec_threads", "1"}, {"encoder_thread", "0"}};
const TOptions kThreaded = {{"codec_threads", "3"}, {"encoder_thread", "1"}};

std::string ExampleHook(const std::string& name) {
  return std::string(QV_BIN_DIR) + "/hooks/qv_hook_" + name + ".so";
}

// One engine with its log and its end counted.
struct TRun {
  TFFmpeg Engine;
  std::mutex Mutex;
  std::condition_variable Ended;
  int Terminations = 0;
  std::vector<std::string> Errors;

  TRun() {
    Engine.Prepare();
    Engine.LogCallback = [this](TCustomFFmpeg*, int level, const std::string& text) {
      std::lock_guard<std::mutex> guard(Mutex);
      if (level <= 0) Errors.push_back(text);
    };
    Engine.TerminateCallback = [this](TCustomFFmpeg*) {
      std::lock_guard<std::mutex> guard(Mutex);
      ++Terminations;
      Ended.notify_all();
    };
  }
  void Apply(const TOptions& options) {
    for (const auto& [name, value] : options) Engine.ApplyOption(name, value);
  }
  // On a worker thread, as the window runs a task; false when it did not end in time.
  bool RunThreaded() {
    engine::TFFmpegThread* thread = Engine.Start(true);
    if (!thread) return false;
    thread->Resume();
    std::unique_lock<std::mutex> guard(Mutex);
    return Ended.wait_for(guard, std::chrono::minutes(5), [this] { return Terminations > 0; });
  }
};

// ---- pipelined against sequential: the same bytes ----

struct TSameCase {
  const char* Name;
  std::string Source;  // a fixture name; empty: the clip whose pictures shrink half-way
  TOptions Options;    // after the AVI parameters
  bool BitmapHook = false;
  bool SecondOutput = false;  // a second AVI of the same source at half the size, no sound
  bool Statistics = false;    // a pass-1 log and a statistics file, compared too
};

class PipelinedOutput : public ::testing::TestWithParam<TSameCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(BindLibraries()); }

  // The files one run writes, in a fixed order.
  std::vector<std::string> Convert(const TSameCase& c, bool pipelined) {
    const std::string tag = std::string(c.Name) + (pipelined ? ".pipelined" : ".sequential");
    std::string source = c.Source.empty() ? OutputPath("pipeline_shrinking.m4v") : Fixture(c.Source);
    if (c.Source.empty()) WriteShrinkingClip(source);
    TRun run;
    std::vector<std::string> files = {OutputPath(tag + ".avi")};
    EXPECT_TRUE(run.Engine.OpenInputFile(source)) << run.Engine.ErrorText;
    run.Apply(kAviOptions);
    run.Apply(c.Options);
    run.Engine.ApplyOption("encoder_thread", pipelined ? "1" : "0");
    if (c.Statistics) {
      files.push_back(OutputPath(tag + ".vstats"));
      run.Engine.ApplyOption("vstats_file", files.back());
      run.Engine.ApplyOption("pass", "1");
      run.Engine.ApplyOption("passlogfile", OutputPath(tag));
      // Statistics are named after the source, so that one prefix serves a whole batch.
      files.push_back(OutputPath(tag) + "-" + std::filesystem::path(source).filename().string() + "-0.log");
    }
    if (c.BitmapHook)
      run.Engine.CustomHookCallback = [](TCustomFFmpeg*, engine::TCustomHookData& data) {
        // A bar that moves with the picture number.
        std::lock_guard<engine::TBitmap> canvas(*data.Bitmap);
        const int y = data.FrameNumber % data.Bitmap->Height();
        for (int x = 0; x < data.Bitmap->Width() * 3; ++x) data.Bitmap->ScanLine(y)[x] = 255;
      };
    EXPECT_TRUE(run.Engine.OpenOutputFile(files[0])) << run.Engine.ErrorText;
    if (c.SecondOutput) {
      files.push_back(OutputPath(tag + ".second.avi"));
      run.Engine.ApplyOption("vcodec", "msmpeg4v2");
      run.Engine.ApplyOption("an", "");
      run.Engine.ApplyOption("s", "88x72");
      EXPECT_TRUE(run.Engine.OpenOutputFile(files.back())) << run.Engine.ErrorText;
    }
    run.Engine.Start(false);
    EXPECT_FALSE(run.Engine.ExceptionRaised) << run.Engine.ErrorMessage;
    EXPECT_TRUE(run.Engine.Finished);
    EXPECT_EQ(run.Terminations, 1);
    return files;
  }
};

// With deterministic encoders the file does not depend on which thread encoded: the muxer
// interleaves by time, whatever order the streams' packets reach it in.
TEST_P(PipelinedOutput, IsByteIdenticalToTheSequentialRun) {
  const TSameCase& c = GetParam();
  if (!c.Source.empty() && !FileExists(Fixture(c.Source))) GTEST_SKIP() << c.Source << " not generated here";
  const std::vector<std::string> sequential = Convert(c, false);
  const std::vector<std::string> pipelined = Convert(c, true);
  ASSERT_EQ(sequential.size(), pipelined.size());
  for (size_t i = 0; i < sequential.size(); ++i) {
    const std::string a = ReadAll(sequential[i]), b = ReadAll(pipelined[i]);
    EXPECT_FALSE(a.empty()) << sequential[i];
    EXPECT_EQ(a.size(), b.size()) << pipelined[i];
    EXPECT_TRUE(a == b) << pipelined[i] << " differs from " << sequential[i];
  }
  // And the file is a good one.
  const TDecoded out = DecodeFile(pipelined[0]);
  EXPECT_EQ(out.DecodeErrors, 0);
  EXPECT_GT(out.VideoFrames + out.AudioSamples, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipelinedOutput,
    ::testing::Values(
        TSameCase{"plain", std::string(fx::kMpeg4Aac), {}},
        TSameCase{"reordered", std::string(fx::kH264Aac), {}},
        TSameCase{"bitmap_hook", std::string(fx::kH263Aac), {}, true},
        TSameCase{"hook_module", std::string(fx::kH263Aac), {{"vhook", ExampleHook("box") + "|8|8|48|40|ffffff"}}},
        TSameCase{"filter_chain", std::string(fx::kH263Aac), {{"vfilters", "hflip,eq=contrast=1.5"}}},
        TSameCase{"two_outputs", std::string(fx::kH263Aac), {}, false, true},
        TSameCase{"portrait", std::string(fx::kRotated), {{"s", "144x176"}, {"autorotate", "turn"}}},
        TSameCase{"size_change", "", {}},
        TSameCase{"audio_only", std::string(fx::kAudioOnly), {}},
        TSameCase{"statistics", std::string(fx::kH263Aac), {}, false, false, true}),
    [](const auto& testInfo) { return std::string(testInfo.param.Name); });

// ---- stops at many moments ----

struct TStopCase {
  const char* Name;
  const TOptions* Format;
  const char* Extension;
  int StopAtFrame;  // stop once the run has output this many pictures
};

class StoppedPipelinedRun : public ::testing::TestWithParam<TStopCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(BindLibraries()); }
};

// A stop from another thread at any moment ends the task once, without a hang, and leaves a
// file that plays to its end (or none when nothing was written yet).
TEST_P(StoppedPipelinedRun, EndsOnceWithAPlayableFile) {
  const TStopCase& c = GetParam();
  const std::string target = OutputPath(std::string("pipeline_stop_") + c.Name + c.Extension);
  TRun run;
  ASSERT_TRUE(run.Engine.OpenInputFile(Fixture(fx::kMpeg4Aac)));
  run.Apply(*c.Format);
  run.Apply(kThreaded);
  std::atomic<int> reached{0};
  run.Engine.ProgressInterval = 0;
  run.Engine.ProgressCallback = [&](TCustomFFmpeg*, const engine::TProgressFigures& f) {
    reached = f.FrameNumber;
  };
  ASSERT_TRUE(run.Engine.OpenOutputFile(target)) << run.Engine.ErrorText;
  std::thread stopper([&] {
    while (reached < c.StopAtFrame && !run.Engine.Terminated)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    run.Engine.Stop();
  });
  const bool ended = run.RunThreaded();
  stopper.join();
  ASSERT_TRUE(ended) << "the run did not end";
  EXPECT_EQ(run.Terminations, 1);
  EXPECT_FALSE(run.Engine.ExceptionRaised) << run.Engine.ErrorMessage;
  EXPECT_TRUE(run.Engine.OpenEncoders.empty());
  if (!FileExists(target)) {
    EXPECT_EQ(c.StopAtFrame, 0) << "a run stopped after pictures were output left no file";
    return;
  }
  const TDecoded out = DecodeFile(target);
  EXPECT_EQ(out.DecodeErrors, 0);
  EXPECT_GE(out.VideoFrames, c.StopAtFrame);
  EXPECT_LE(out.VideoFrames, 75);
}

INSTANTIATE_TEST_SUITE_P(Moments, StoppedPipelinedRun,
                         ::testing::Values(TStopCase{"avi_at_once", &kAviOptions, ".avi", 0},
                                           TStopCase{"avi_first", &kAviOptions, ".avi", 1},
                                           TStopCase{"avi_early", &kAviOptions, ".avi", 4},
                                           TStopCase{"avi_middle", &kAviOptions, ".avi", 30},
                                           TStopCase{"avi_late", &kAviOptions, ".avi", 70},
                                           TStopCase{"mp4_at_once", &kMp4, ".mp4", 0},
                                           TStopCase{"mp4_first", &kMp4, ".mp4", 1},
                                           TStopCase{"mp4_middle", &kMp4, ".mp4", 30},
                                           TStopCase{"mp4_late", &kMp4, ".mp4", 70}),
                         [](const auto& testInfo) { return std::string(testInfo.param.Name); });

// ---- failures on either side ----

// An encoder that refuses pictures (or sound) after a count, swapped into the bound table.
std::atomic<int> PicturesBeforeFailure{0}, BlocksBeforeFailure{0};
decltype(lib::avcodec.avcodec_send_frame) RealSendFrame = nullptr;

int FailingSendFrame(AVCodecContext* context, const AVFrame* frame) {
  if (frame && context->codec_type == AVMEDIA_TYPE_VIDEO && PicturesBeforeFailure-- <= 0) return AVERROR(EINVAL);
  if (frame && context->codec_type == AVMEDIA_TYPE_AUDIO && BlocksBeforeFailure-- <= 0) return AVERROR(EINVAL);
  return RealSendFrame(context, frame);
}

struct TFailureCase {
  const char* Name;
  int Pictures, Blocks;  // accepted before the failure
  bool Pipelined;
  bool AudioFails;
};

class FailingEncoder : public ::testing::TestWithParam<TFailureCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(BindLibraries()); }
};

// The failure ends the task with the encoder's message, on either thread, and leaves no file.
TEST_P(FailingEncoder, EndsTheTaskWithItsMessage) {
  const TFailureCase& c = GetParam();
  const std::string target = OutputPath(std::string("pipeline_failing_") + c.Name + ".avi");
  TRun run;
  ASSERT_TRUE(run.Engine.OpenInputFile(Fixture(fx::kMpeg4Aac)));
  run.Apply(kAviOptions);
  run.Engine.ApplyOption("encoder_thread", c.Pipelined ? "1" : "0");
  ASSERT_TRUE(run.Engine.OpenOutputFile(target)) << run.Engine.ErrorText;
  PicturesBeforeFailure = c.Pictures;
  BlocksBeforeFailure = c.Blocks;
  RealSendFrame = lib::avcodec.avcodec_send_frame;
  lib::avcodec.avcodec_send_frame = FailingSendFrame;
  const bool ended = run.RunThreaded();
  lib::avcodec.avcodec_send_frame = RealSendFrame;
  ASSERT_TRUE(ended) << "the run did not end";
  EXPECT_EQ(run.Terminations, 1);
  EXPECT_TRUE(run.Engine.ExceptionRaised);
  EXPECT_FALSE(run.Engine.Finished);
  EXPECT_EQ(run.Engine.ErrorMessage,
            c.AudioFails ? "Audio encoding failed for " + target : std::string("Video encoding failed"));
  EXPECT_TRUE(run.Engine.OpenEncoders.empty());
  EXPECT_FALSE(FileExists(target));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailingEncoder,
    ::testing::Values(TFailureCase{"first_picture_pipelined", 0, 1 << 20, true, false},
                      TFailureCase{"first_picture_sequential", 0, 1 << 20, false, false},
                      TFailureCase{"later_picture_pipelined", 40, 1 << 20, true, false},
                      TFailureCase{"sound_pipelined", 1 << 20, 20, true, true}),
    [](const auto& testInfo) { return std::string(testInfo.param.Name); });

// ---- codec threads ----

// Each decoded picture of a file's video stream: its time and a digest of its planes.
std::vector<std::pair<int64_t, std::string>> Pictures(const std::string& path) {
  std::vector<std::pair<int64_t, std::string>> pictures;
  AVHashContext* hash = nullptr;
  if (av_hash_alloc(&hash, "md5") < 0) return pictures;
  ForEachPicture(path, [&](const AVFrame* frame) {
    av_hash_init(hash);
    for (int p = 0; p < 3 && frame->data[p]; ++p) {
      const int rows = p ? (frame->height + 1) / 2 : frame->height;
      const int bytes = p ? (frame->width + 1) / 2 : frame->width;
      for (int y = 0; y < rows; ++y) av_hash_update(hash, frame->data[p] + y * frame->linesize[p], bytes);
    }
    char digest[AV_HASH_MAX_SIZE * 2 + 1] = {};
    av_hash_final_hex(hash, reinterpret_cast<uint8_t*>(digest), sizeof digest);
    pictures.emplace_back(frame->best_effort_timestamp, digest);
    return true;
  });
  av_hash_freep(&hash);
  return pictures;
}

struct TThreadsCase {
  const char* Name;
  std::string_view Source;
  const TOptions* Format;
  const char* Extension;
  bool SamePictures;  // a deterministic encoder: the decoded outputs must match
};

class CodecThreads : public ::testing::TestWithParam<TThreadsCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(BindLibraries()); }
  std::string Convert(const TThreadsCase& c, const TOptions& threads, const char* tag) {
    const std::string target = OutputPath(std::string("pipeline_threads_") + c.Name + tag + c.Extension);
    TRun run;
    EXPECT_TRUE(run.Engine.OpenInputFile(Fixture(c.Source)));
    run.Apply(*c.Format);
    run.Apply(threads);
    EXPECT_TRUE(run.Engine.OpenOutputFile(target)) << run.Engine.ErrorText;
    EXPECT_TRUE(run.RunThreaded());
    EXPECT_FALSE(run.Engine.ExceptionRaised) << run.Engine.ErrorMessage;
    return target;
  }
};

// Threaded decoders give the same pictures at the same times; every encoder, threaded or not,
// gets every picture.
TEST_P(CodecThreads, GiveTheOneThreadRunsPictures) {
  const TThreadsCase& c = GetParam();
  if (!FileExists(Fixture(c.Source))) GTEST_SKIP() << c.Source << " not generated here";
  const std::string one = Convert(c, kOneThread, ".one");
  const std::string threaded = Convert(c, kThreaded, ".threaded");
  const TDecoded a = DecodeFile(one), b = DecodeFile(threaded);
  EXPECT_EQ(b.DecodeErrors, 0);
  EXPECT_EQ(a.VideoFrames, DecodeFile(Fixture(c.Source)).VideoFrames);
  EXPECT_EQ(b.VideoFrames, a.VideoFrames);
  EXPECT_EQ(b.AudioSamples, a.AudioSamples);
  EXPECT_DOUBLE_EQ(b.VideoSeconds, a.VideoSeconds);
  if (c.SamePictures) {
    EXPECT_EQ(Pictures(threaded), Pictures(one));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodecThreads,
    ::testing::Values(TThreadsCase{"h264_avi", fx::kH264Aac, &kAviOptions, ".avi", true},
                      TThreadsCase{"mpeg4_avi", fx::kMpeg4Aac, &kAviOptions, ".avi", true},
                      TThreadsCase{"variable_rate_avi", fx::kH264Variable, &kAviOptions, ".avi", true},
                      TThreadsCase{"time_jump_avi", fx::kTimeJump, &kAviOptions, ".avi", true},
                      TThreadsCase{"h264_mp4", fx::kH264Aac, &kMp4, ".mp4", false}),
    [](const auto& testInfo) { return std::string(testInfo.param.Name); });

TEST(CodecThreadsOption, TakesANumberOrAuto) {
  ASSERT_TRUE(BindLibraries());
  TFFmpeg e;
  e.Prepare();
  EXPECT_EQ(e.CodecThreadCount(), 1);  // a library's default: the "threads" count
  e.ApplyOption("codec_threads", "auto");
  EXPECT_EQ(e.CodecThreadCount(), engine::AvailableCores());
  e.ApplyOption("codec_threads", "3");
  EXPECT_EQ(e.CodecThreadCount(), 3);
  for (const char* bad : {"0", "65", "two", ""})
    EXPECT_THROW(e.ApplyOption("codec_threads", bad), engine::FFMpegException) << bad;
  EXPECT_THROW(e.ApplyOption("encoder_thread", "2"), engine::FFMpegException);
  EXPECT_TRUE(TCustomFFmpeg::KnowsOption("codec_threads"));
  EXPECT_TRUE(TCustomFFmpeg::KnowsOption("encoder_thread"));
}

}  // namespace
