// How a conversion ends when it cannot give a result: nothing to write, a full disk, a decoder that
// left its pictures undescribed. Every such run fails with a message that names the file and the
// cause, leaves no file of its own behind, and leaves the process able to run the next task. Also
// the regression tests of two earlier mends of the packet loop, on clips made here.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "FFmpeg.h"
#include "TestFiles.h"
#include "fixture_names.h"

namespace {

using namespace transcode_test;
using engine::TCustomFFmpeg;
using engine::TFFmpeg;
namespace fs = std::filesystem;
namespace fx = qv::fixtures;

// The application's AVI parameters after the input, then `extra`, then the output.
std::string OpenAsApplication(TFFmpeg& e, const std::string& source, const std::string& target,
                              const TOptions& before = {}, const TOptions& extra = {}) {
  for (const auto& [name, value] : before) e.ApplyOption(name, value);
  if (!e.OpenInputFile(source)) return "input: " + e.ErrorText;
  for (const auto& [name, value] :
       kAviOptions)
    e.ApplyOption(name, value);
  e.ApplyGenericOptionInt("vb", 1200000);
  e.ApplyGenericOptionInt("ab", 128000);
  for (const auto& [name, value] : extra) e.ApplyOption(name, value);
  if (!e.OpenOutputFile(target)) return "output: " + e.ErrorText;
  return {};
}

class Outcome : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(BindLibraries());
    Engine.TerminateCallback = [this](TCustomFFmpeg*) { ++Terminations; };
    Engine.Prepare();
  }

  // Runs on the caller's thread; the run is over (and reported) when this returns.
  void Run() {
    Engine.Start(false);
    EXPECT_EQ(Terminations, 1);
    EXPECT_TRUE(Engine.OpenEncoders.empty());
    EXPECT_TRUE(Engine.OpenDecoders.empty());
  }

  // A failed run: its message, no success, and nothing of it left on disk.
  void ExpectFailure(const std::string& message, const std::string& target) {
    EXPECT_TRUE(Engine.ExceptionRaised);
    EXPECT_FALSE(Engine.Finished);
    EXPECT_EQ(Engine.ErrorMessage, message);
    EXPECT_FALSE(FileExists(target)) << target;
  }

  // The same process converts the next file as usual: one failure does not end a batch.
  static void ExpectNextConversionWorks(const std::string& name) {
    TFFmpeg next;
    next.Prepare();
    const std::string target = OutputPath(name + ".next.avi");
    ASSERT_EQ(OpenAsApplication(next, Fixture(fx::kH263Aac), target), "");
    next.Start(false);
    EXPECT_FALSE(next.ExceptionRaised) << next.ErrorMessage;
    const TDecoded out = DecodeFile(target);
    EXPECT_GT(out.VideoFrames, 0);
    EXPECT_EQ(out.DecodeErrors, 0);
  }

  TFFmpeg Engine;
  int Terminations = 0;
};

// ---- nothing to write ----

struct NothingCase {
  const char* Name;
  std::string_view Source;
  TOptions Before, After;
  const char* Reason;
};

class NothingWritten : public Outcome, public ::testing::WithParamInterface<NothingCase> {};

// A run that writes no sound and no picture has failed: a header alone is no file a player opens.
TEST_P(NothingWritten, FailsAndLeavesNoFile) {
  const NothingCase& c = GetParam();
  const std::string target = OutputPath(std::string("nothing_") + c.Name + ".avi");
  ASSERT_EQ(OpenAsApplication(Engine, Fixture(c.Source), target, c.Before, c.After), "");
  ASSERT_TRUE(FileExists(target)) << "created when the output was opened";
  Run();
  ExpectFailure("Nothing was written to '" + target + "': " + c.Reason, target);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NothingWritten,
    ::testing::Values(
        // The start point lies beyond the end of a 3-second clip.
        NothingCase{"start_beyond_the_end", fx::kH263Aac, {{"ss", "10"}}, {},
                    "the input gave no picture or sound to convert"},
        NothingCase{"start_beyond_the_end_of_sound", fx::kToneWav, {{"ss", "10"}}, {},
                    "the input gave no picture or sound to convert"},
        NothingCase{"every_stream_disabled", fx::kMpeg4Aac, {}, {{"vn", ""}, {"an", ""}},
                    "it has no audio or video stream (every stream is disabled)"}),
    [](const auto& testInfo) { return std::string(testInfo.param.Name); });

// A NUT clip of one stream of `codec` whose 30 packets are all noise, as a damaged file holds.
void WriteNoiseClip(const std::string& path, AVMediaType kind, AVCodecID codec) {
  AVFormatContext* out = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&out, nullptr, "nut", path.c_str()), 0);
  AVStream* stream = avformat_new_stream(out, nullptr);
  stream->codecpar->codec_type = kind;
  stream->codecpar->codec_id = codec;
  if (kind == AVMEDIA_TYPE_VIDEO) {
    stream->codecpar->width = 176;
    stream->codecpar->height = 144;
    stream->time_base = {1, 15};
  } else {
    stream->codecpar->sample_rate = 44100;
    av_channel_layout_default(&stream->codecpar->ch_layout, 2);
    stream->time_base = {1, 44100};
  }
  ASSERT_GE(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(out, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  for (int i = 0; i < 30; ++i) {
    ASSERT_GE(av_new_packet(packet, 200), 0);
    // No byte of all ones: nothing that looks like an MPEG audio frame start.
    for (int b = 0; b < 200; ++b) packet->data[b] = static_cast<uint8_t>((0x5A ^ (b * 7 + i)) & 0x7F);
    packet->pts = packet->dts = kind == AVMEDIA_TYPE_VIDEO ? i : i * 1152;
    packet->duration = kind == AVMEDIA_TYPE_VIDEO ? 1 : 1152;
    packet->flags = AV_PKT_FLAG_KEY;
    ASSERT_GE(av_write_frame(out, packet), 0);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  av_write_trailer(out);
  avio_closep(&out->pb);
  avformat_free_context(out);
}

// A source whose every packet fails to decode gives nothing either.
TEST_F(Outcome, ASourceWithoutADecodablePacketFails) {
  const std::string source = OutputPath("undecodable.nut");
  WriteNoiseClip(source, AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_MP3);
  const std::string target = OutputPath("undecodable.avi");
  ASSERT_EQ(OpenAsApplication(Engine, source, target), "");
  Run();
  ExpectFailure("Nothing was written to '" + target + "': the input gave no picture or sound to convert",
                target);
}

// ---- an output name a host claimed by creating it empty ----

TEST_F(Outcome, AClaimedEmptyFileIsFilledOrRemovedAsTheConversionsOwn) {
  // Filled: the result stays.
  const std::string done = OutputPath("claimed_done.avi");
  std::ofstream(done).close();
  ASSERT_EQ(OpenAsApplication(Engine, Fixture(fx::kH263Aac), done), "");
  EXPECT_TRUE(Engine.OutputFiles[0].CreatedFile);
  Run();
  EXPECT_FALSE(Engine.ExceptionRaised) << Engine.ErrorMessage;
  EXPECT_GT(DecodeFile(done).VideoFrames, 0);

  // Nothing written: removed with the failure.
  TFFmpeg empty;
  empty.Prepare();
  const std::string nothing = OutputPath("claimed_nothing.avi");
  std::ofstream(nothing).close();
  ASSERT_EQ(OpenAsApplication(empty, Fixture(fx::kH263Aac), nothing, {{"ss", "10"}}), "");
  empty.Start(false);
  EXPECT_TRUE(empty.ExceptionRaised);
  EXPECT_FALSE(FileExists(nothing));

  // Stopped before it started: removed, and no failure.
  TFFmpeg stopped;
  stopped.Prepare();
  const std::string cancelled = OutputPath("claimed_cancelled.avi");
  std::ofstream(cancelled).close();
  ASSERT_EQ(OpenAsApplication(stopped, Fixture(fx::kH263Aac), cancelled), "");
  stopped.StopOrNotify();
  for (int i = 0; i < 500 && !stopped.Terminated; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(stopped.Terminated);
  EXPECT_FALSE(stopped.ExceptionRaised);
  EXPECT_FALSE(FileExists(cancelled));
}

// A file that held something before is another's: a failed run does not remove what it cannot
// give back, and the host decides.
TEST_F(Outcome, AFileThatHeldDataIsNotRemovedByAFailure) {
  const std::string target = OutputPath("foreign.avi");
  std::ofstream(target) << "old contents";
  ASSERT_EQ(OpenAsApplication(Engine, Fixture(fx::kH263Aac), target, {{"ss", "10"}}), "");
  EXPECT_FALSE(Engine.OutputFiles[0].CreatedFile);
  Run();
  EXPECT_TRUE(Engine.ExceptionRaised);
  EXPECT_TRUE(FileExists(target));
}

// ---- the system's reasons ----

// A device that takes nothing: every write ends in "no space left". It is not ours to remove.
TEST_F(Outcome, AFullDiskIsNamedInTheMessage) {
  if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  ASSERT_EQ(OpenAsApplication(Engine, Fixture(fx::kMpeg4Aac), "/dev/full", {}, {{"f", "avi"}}), "");
  EXPECT_FALSE(Engine.OutputFiles[0].CreatedFile);
  Run();
  EXPECT_TRUE(Engine.ExceptionRaised);
  EXPECT_FALSE(Engine.Finished);
  EXPECT_EQ(Engine.ErrorMessage, "Error while writing '/dev/full': No space left on device");
  EXPECT_TRUE(FileExists("/dev/full"));
  ExpectNextConversionWorks("full_disk");
}

// Holds the process's file-size limit at `bytes` (writes past it fail with EFBIG instead of the
// signal) for the life of the object.
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &Saved);
    OldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = Saved;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~TFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &Saved);
    std::signal(SIGXFSZ, OldHandler);
  }
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

 private:
  rlimit Saved{};
  void (*OldHandler)(int) = SIG_DFL;
};

// A write limit reached in the middle of the run, or only by the index the trailer writes: either
// is a failure naming the file and the reason, and the half-written file goes.
TEST_F(Outcome, AWriteLimitFailsTheRunWhereverItIsReached) {
  // The whole file's size, measured without a limit.
  const std::string measured = OutputPath("limit_measured.avi");
  ASSERT_EQ(OpenAsApplication(Engine, Fixture(fx::kH263Aac), measured), "");
  Run();
  ASSERT_FALSE(Engine.ExceptionRaised) << Engine.ErrorMessage;
  const auto size = fs::file_size(measured);
  ASSERT_GT(size, 100000u);

  // Mid-run: a third of the file; at the trailer: all but its last bytes (the index and the
  // header's final counts are written there, after every packet).
  for (const auto& [name, limit] : {std::pair{"mid_run", size / 3}, std::pair{"trailer", size - 64}}) {
    SCOPED_TRACE(name);
    TFFmpeg e;
    e.Prepare();
    const std::string target = OutputPath(std::string("limit_") + name + ".avi");
    ASSERT_EQ(OpenAsApplication(e, Fixture(fx::kH263Aac), target), "");
    {
      TFileSizeLimit hold(limit);
      e.Start(false);
    }
    EXPECT_TRUE(e.ExceptionRaised);
    EXPECT_FALSE(e.Finished);
    EXPECT_EQ(e.ErrorMessage, "Error while writing '" + target + "': File too large");
    EXPECT_FALSE(FileExists(target));
  }
  ExpectNextConversionWorks("write_limit");
}

// ---- states that make the libraries assert ----

// What a damaged phone clip leaves in the decoder before its first picture: no picture format (the
// scaler asserts on it, ending the process), no size. Each fails the task with the input named.
TEST_F(Outcome, AnUndescribedPictureFailsTheTaskAndNotTheProcess) {
  struct Case {
    const char* Name;
    std::function<void(TFFmpeg&)> Damage;
    std::string Reason;
  };
  auto videoDecoder = [](TFFmpeg& e) -> AVCodecContext* {
    for (auto& decoder : e.InputFiles.at(0).Decoders)
      if (decoder->codec_type == AVMEDIA_TYPE_VIDEO) return decoder.get();
    return nullptr;
  };
  auto encoder = [](TFFmpeg& e, AVMediaType kind) -> AVCodecContext* {
    for (auto& enc : e.OutputFiles.at(0).Encoders)
      if (enc->codec_type == kind) return enc.get();
    return nullptr;
  };
  const std::vector<Case> cases = {
      {"no_format", [&](TFFmpeg& e) { videoDecoder(e)->pix_fmt = AV_PIX_FMT_NONE; },
       "the decoder reported no picture format"},
      {"no_size", [&](TFFmpeg& e) { videoDecoder(e)->width = 0; },
       "the decoder reported no picture size (0x144)"},
      {"no_rate", [&](TFFmpeg& e) { encoder(e, AVMEDIA_TYPE_VIDEO)->time_base = {0, 15}; },
       "no frame rate for the output (time base 0/15)"},
      {"no_output_size", [&](TFFmpeg& e) { encoder(e, AVMEDIA_TYPE_VIDEO)->height = 0; },
       "no picture size for the output (176x0)"},
  };
  const std::string source = Fixture(fx::kH263Aac);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TFFmpeg e;
    e.Prepare();
    const std::string target = OutputPath(std::string("damaged_") + c.Name + ".avi");
    ASSERT_EQ(OpenAsApplication(e, source, target), "");
    c.Damage(e);
    e.Start(false);
    EXPECT_TRUE(e.ExceptionRaised);
    EXPECT_EQ(e.ErrorMessage, "Cannot convert the pictures of '" + source + "': " + c.Reason);
    EXPECT_FALSE(FileExists(target));
  }

  TFFmpeg e;
  e.Prepare();
  const std::string target = OutputPath("damaged_no_rate.avi");
  ASSERT_EQ(OpenAsApplication(e, source, target), "");
  encoder(e, AVMEDIA_TYPE_AUDIO)->sample_rate = 0;
  e.Start(false);
  EXPECT_EQ(e.ErrorMessage, "Cannot convert the sound of '" + source +
                                "': no channel count or sample rate for the output (2 channels at 0 Hz)");
  EXPECT_FALSE(FileExists(target));
  ExpectNextConversionWorks("damaged");
}

// The same from a real file: MPEG-4 video whose packets are all noise, so the stream analysis
// never learns the picture format, as a damaged phone clip leaves it.
TEST_F(Outcome, AClipWithoutAPictureFormatFailsWithItsName) {
  const std::string source = OutputPath("no_format.nut");
  WriteNoiseClip(source, AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MPEG4);
  const std::string target = OutputPath("no_format.avi");
  ASSERT_EQ(OpenAsApplication(Engine, source, target), "");
  ASSERT_EQ(Engine.InputFiles.at(0).Decoders.at(0)->pix_fmt, AV_PIX_FMT_NONE) << "the state the guard is for";
  Run();
  ExpectFailure("Cannot convert the pictures of '" + source + "': the decoder reported no picture format",
                target);
  ExpectNextConversionWorks("no_format");
}

// ---- regression tests of earlier mends of the packet loop ----

// The video of `source` copied into `target` (format `format`), with `change` applied to each
// packet (numbered from 0) before it is written; a packet `change` empties is written empty.
void CopyVideo(const std::string& source, const char* format, const std::string& target,
               const std::function<void(int, AVPacket*, AVRational)>& change) {
  AVFormatContext* in = nullptr;
  ASSERT_GE(avformat_open_input(&in, source.c_str(), nullptr, nullptr), 0);
  ASSERT_GE(avformat_find_stream_info(in, nullptr), 0);
  const int video = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  ASSERT_GE(video, 0);
  AVFormatContext* out = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&out, nullptr, format, target.c_str()), 0);
  AVStream* stream = avformat_new_stream(out, nullptr);
  avcodec_parameters_copy(stream->codecpar, in->streams[video]->codecpar);
  stream->codecpar->codec_tag = 0;
  stream->time_base = in->streams[video]->time_base;
  ASSERT_GE(avio_open(&out->pb, target.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(out, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  for (int n = 0; av_read_frame(in, packet) >= 0;) {
    if (packet->stream_index == video) {
      packet->stream_index = 0;
      av_packet_rescale_ts(packet, in->streams[video]->time_base, stream->time_base);
      change(n++, packet, stream->time_base);
      av_write_frame(out, packet);
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  av_write_trailer(out);
  avio_closep(&out->pb);
  avformat_free_context(out);
  avformat_close_input(&in);
}

// Mend 44f974c: an empty packet (NUT delivers them as they were written) is not handed to the
// decoder. Taken for the end of the stream (a packet without data) it would end the decoding; with
// the empty buffer the demuxer gives it, the decoder refuses it, which is a decoding error, and with
// "xerror" the end of the run.
TEST_F(Outcome, AnEmptyPacketDoesNotEndTheStream) {
  const std::string source = OutputPath("empty_packet.nut");
  CopyVideo(Fixture(fx::kMpeg4Aac), "nut", source, [](int n, AVPacket* packet, AVRational) {
    // The tenth picture's slot holds an empty packet; the pictures after it move one slot on.
    if (n >= 10) packet->pts = packet->dts = packet->dts + packet->duration;
    if (n == 10) {
      AVPacket* empty = av_packet_alloc();
      av_packet_copy_props(empty, packet);
      empty->pts = empty->dts = packet->dts - packet->duration;
      av_packet_unref(packet);
      av_packet_move_ref(packet, empty);
      av_packet_free(&empty);
    }
  });
  // The source itself holds the empty packet where it was put.
  {
    AVFormatContext* in = nullptr;
    ASSERT_GE(avformat_open_input(&in, source.c_str(), nullptr, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    int empty = 0;
    while (av_read_frame(in, packet) >= 0) {
      empty += packet->size == 0;
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&in);
    ASSERT_EQ(empty, 1);
  }
  const TDecoded in = DecodeFile(source);
  ASSERT_GT(in.VideoFrames, 60);
  const std::string target = OutputPath("empty_packet.avi");
  std::vector<std::string> errors;
  Engine.LogCallback = [&](TCustomFFmpeg*, int level, const std::string& text) {
    if (level <= 1 && text.find("Error while decoding") != std::string::npos) errors.push_back(text);
  };
  ASSERT_EQ(OpenAsApplication(Engine, source, target, {}, {{"xerror", ""}}), "");
  Run();
  ASSERT_FALSE(Engine.ExceptionRaised) << Engine.ErrorMessage;
  EXPECT_TRUE(errors.empty()) << errors.front();
  const TDecoded out = DecodeFile(target);
  EXPECT_EQ(out.DecodeErrors, 0);
  // Every picture, the empty slot filled with a copy of the one before.
  EXPECT_EQ(out.VideoFrames, in.VideoFrames + 1);
}

// Mend 727a947: a picture whose own time lies far off the packet clock (a corrupt presentation
// time, 100 s ahead) is placed by the clock; followed, the frame-rate conversion would fill the
// jump with copies of it: 1500 of them at 15 fps.
TEST_F(Outcome, APictureTimeFarOffThePacketClockIsNotFollowed) {
  const std::string source = OutputPath("far_picture_time.mp4");
  CopyVideo(Fixture(fx::kMpeg4Aac), "mp4", source, [](int n, AVPacket* packet, AVRational tb) {
    if (n == 10) packet->pts += av_rescale_q(100, {1, 1}, tb);
  });
  const TDecoded in = DecodeFile(source);
  ASSERT_GT(in.VideoFrames, 60);
  const std::string target = OutputPath("far_picture_time.avi");
  ASSERT_EQ(OpenAsApplication(Engine, source, target), "");
  Run();
  ASSERT_FALSE(Engine.ExceptionRaised) << Engine.ErrorMessage;
  const TDecoded out = DecodeFile(target);
  EXPECT_EQ(out.DecodeErrors, 0);
  EXPECT_NEAR(out.VideoFrames, in.VideoFrames, 2);
  EXPECT_LT(Engine.DupFrames, 3);
}

}  // namespace
