// `convert` as a process: result lines, exit codes, output names, usage errors, Ctrl-C.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AviCheck.h"
#include "ConvertProcess.h"
#include "MediaCheck.h"
#include "TestMedia.h"
#include "fixture_names.h"

extern char** environ;

namespace fs = std::filesystem;
namespace fx = qv::fixtures;
using namespace std::chrono_literals;

namespace {

using convert_process::Convert;
using convert_process::TProcess;
using convert_process::TResult;
using testmedia::Fixture;
using testmedia::LongClip;

fs::path Scratch(const std::string& name) { return testmedia::Scratch("convert_cli", name); }

}  // namespace

TEST(ConvertCommand, BatchWritesUniqueNamesAndOneResultPerFile) {
  fs::path dir = Scratch("batch");
  fs::path out = dir / "out/a/b";  // created with its parents
  const std::string h263 = Fixture(fx::kH263Aac), mpeg4 = Fixture(fx::kMpeg4Aac),
                    memo = Fixture(fx::kAudioOnly), text = Fixture(fx::kText), missing = (dir / "missing.3gp").string();
  TResult r = Convert({"-q", "-j", "2", "-o", out.string(), h263, text, mpeg4, memo, missing, mpeg4}, dir);
  EXPECT_EQ(r.Exit, 1) << r.Err;
  const std::string h263Out = (out / "h263_aac (AVI Video).avi").string();
  const std::string mp4Out = (out / "mpeg4_aac (AVI Video).avi").string();
  const std::string mp4Again = (out / "mpeg4_aac (AVI Video [1]).avi").string();
  const std::string memoOut = (out / "audio_only (AVI Video).avi").string();
  // Two at once end in any order; the lines still follow the order the files were given.
  ASSERT_EQ(r.Ordered.size(), 6u) << r.Out;
  EXPECT_EQ(r.Ordered[0], "Done\t" + h263 + "\t" + h263Out) << r.Err;
  EXPECT_EQ(r.Ordered[1].rfind("Skipped\t" + text + "\t", 0), 0u) << r.Ordered[1];
  EXPECT_EQ(r.Ordered[2], "Done\t" + mpeg4 + "\t" + mp4Out);
  EXPECT_EQ(r.Ordered[3], "Done\t" + memo + "\t" + memoOut) << "audio-only sources convert";
  EXPECT_EQ(r.Ordered[4].rfind("Skipped\t" + missing + "\t", 0), 0u) << r.Ordered[4];
  EXPECT_EQ(r.Ordered[5], "Done\t" + mpeg4 + "\t" + mp4Again) << "the same source twice gets two names";
  EXPECT_EQ(convert_process::FilesIn(out),
            (std::set<std::string>{"h263_aac (AVI Video).avi", "mpeg4_aac (AVI Video).avi",
                                   "mpeg4_aac (AVI Video [1]).avi", "audio_only (AVI Video).avi"}));
  EXPECT_TRUE(avi_check::CompleteAvi(h263Out, avi_check::kH263Aac));
  EXPECT_TRUE(avi_check::CompleteAvi(mp4Out, avi_check::kMpeg4Aac));
  EXPECT_TRUE(avi_check::CompleteAvi(mp4Again, avi_check::kMpeg4Aac));
  EXPECT_TRUE(avi_check::CompleteAvi(memoOut, avi_check::kAudioOnly));

  // A second run never overwrites: the next free number, and the first file is left alone.
  auto before = fs::last_write_time(mp4Out);
  auto size = fs::file_size(mp4Out);
  TResult again = Convert({"-q", "-o", out.string(), mpeg4}, dir);
  EXPECT_EQ(again.Exit, 0) << again.Err;
  EXPECT_EQ(again.Lines, (std::set<std::string>{"Done\t" + mpeg4 + "\t" + (out / "mpeg4_aac (AVI Video [2]).avi").string()}));
  EXPECT_EQ(fs::last_write_time(mp4Out), before);
  EXPECT_EQ(fs::file_size(mp4Out), size);
}

// Every format converts the phone clips; each output decodes with its format's codecs and the
// source's size, rate, pictures and sound. MP3 holds the sound only, so a clip without sound fails.
TEST(ConvertCommand, EachFormatConvertsThePhoneClips) {
  using media_check::TExpect;
  constexpr AVCodecID kNone = AV_CODEC_ID_NONE, kH264 = AV_CODEC_ID_H264, kAac = AV_CODEC_ID_AAC,
                      kMp3 = AV_CODEC_ID_MP3;
  struct TSource {
    std::string_view Name;
    int Width, Height, Rate;  // width 0: no video; rate 0: no sound
  };
  const TSource sources[] = {{fx::kH263Amr, 176, 144, 8000},
                             {fx::kH264Aac, 320, 240, 22050},
                             {fx::kMpeg4Aac, 352, 288, 44100},
                             {fx::kAudioOnly, 0, 0, 8000},
                             {fx::kVideoOnly, 176, 144, 0}};
  struct TFormat {
    const char* Key;
    const char* Name;  // as the output names carry it
    const char* Extension;
  };
  for (const TFormat& format : {TFormat{"mp4", "MP4 Video", ".mp4"}, TFormat{"mkv", "MKV Video", ".mkv"},
                                TFormat{"mp3", "MP3 Audio", ".mp3"}}) {
    SCOPED_TRACE(format.Key);
    fs::path dir = Scratch(std::string("format_") + format.Key);
    std::vector<std::string> args = {"-qj2", "-o" + dir.string(), "--format", format.Key};
    for (const TSource& source : sources) args.push_back(Fixture(source.Name));
    TResult r = Convert(args, dir);
    ASSERT_EQ(r.Ordered.size(), std::size(sources)) << r.Out << r.Err;
    const bool mp3 = format.Key == std::string("mp3");
    for (size_t i = 0; i < std::size(sources); ++i) {
      const TSource& source = sources[i];
      SCOPED_TRACE(source.Name);
      const std::string input = Fixture(source.Name);
      const std::string output =
          (dir / (fs::path(input).stem().string() + " (" + format.Name + ")" + format.Extension)).string();
      if (mp3 && source.Rate == 0) {
        EXPECT_EQ(r.Ordered[i].rfind("Failed\t" + input + "\t", 0), 0u) << r.Ordered[i];
        EXPECT_FALSE(fs::exists(output));
        continue;
      }
      ASSERT_EQ(r.Ordered[i], "Done\t" + input + "\t" + output) << r.Err;
      const transcode_test::TDecoded in = transcode_test::DecodeFile(input);
      TExpect expect;
      if (!mp3 && source.Width > 0) expect = {kH264, source.Width, source.Height, in.VideoFrames};
      if (source.Rate > 0) {
        expect.Audio = mp3 ? kMp3 : kAac;
        expect.SampleRate = mp3 ? 44100 : source.Rate;
        expect.Channels = 2;
        expect.Samples = transcode_test::SamplesAt(in, expect.SampleRate);
      }
      EXPECT_TRUE(media_check::Complete(output, expect));
      if (format.Key == std::string("mp4")) {
        EXPECT_TRUE(media_check::IndexAtFront(output)) << "plays while loading";
      }
    }
    EXPECT_EQ(r.Exit, mp3 ? 1 : 0);
  }

  // Matroska keeps the subtitles, as ASS with their texts and times; MP4 leaves them out.
  fs::path dir = Scratch("format_subtitles");
  const std::string subtitled = Fixture(fx::kSubtitled);
  TResult r = Convert({"-q", "-o", dir.string(), "--format=mkv", subtitled}, dir);
  ASSERT_EQ(r.Exit, 0) << r.Out << r.Err;
  const std::string mkv = (dir / "subtitled (MKV Video).mkv").string();
  EXPECT_TRUE(media_check::Complete(mkv, {kH264, 176, 144, 45, kNone, 0, 0, 0, 1}));
  const transcode_test::TSubtitles cues = transcode_test::DecodeSubtitles(mkv);
  EXPECT_EQ(cues.Codec, AV_CODEC_ID_ASS);
  EXPECT_EQ(cues.Cues, (std::vector<transcode_test::TCue>{{500, 1500, "First line"}, {2000, 2800, "Second line"}}));
  // DVD subtitles, pictures that cannot become text, are copied as they are.
  const std::string pictures = Fixture(fx::kPictureSubtitled);
  r = Convert({"-q", "-o", dir.string(), "--format=mkv", pictures}, dir);
  ASSERT_EQ(r.Exit, 0) << r.Out << r.Err;
  const std::string copied = (dir / "picture_subtitled (MKV Video).mkv").string();
  EXPECT_TRUE(media_check::Complete(copied, {kH264, 176, 144, 45, kNone, 0, 0, 0, 1}));
  const transcode_test::TSubtitles pictureCues = transcode_test::DecodeSubtitles(copied);
  EXPECT_EQ(pictureCues.Codec, AV_CODEC_ID_DVD_SUBTITLE);
  ASSERT_EQ(pictureCues.Cues.size(), 2u);
  EXPECT_EQ(pictureCues.Cues[0].StartMs, 500);
  EXPECT_EQ(pictureCues.Cues[1].StartMs, 2000);
  EXPECT_EQ(pictureCues.Cues, transcode_test::DecodeSubtitles(pictures).Cues) << "the same pictures and times";
  EXPECT_EQ(pictureCues.Cues[0].Text, "picture 64x16");

  r = Convert({"-q", "-o", dir.string(), "--format", "mp4", subtitled}, dir);
  ASSERT_EQ(r.Exit, 0) << r.Out << r.Err;
  EXPECT_TRUE(media_check::Complete((dir / "subtitled (MP4 Video).mp4").string(), {kH264, 176, 144, 45}));

  // Names are numbered per format: the MKV beside it did not count, a second MP4 is [1].
  r = Convert({"-q", "-o", dir.string(), "--format", "mp4", subtitled}, dir);
  EXPECT_EQ(r.Ordered, std::vector<std::string>{"Done\t" + subtitled + "\t" + (dir / "subtitled (MP4 Video [1]).mp4").string()});
}

// What an MP4 of `source` holds: every picture at its size, every sample at its rate, in stereo.
media_check::TExpect Mp4Of(const std::string& source, int width, int height, int rate) {
  const transcode_test::TDecoded in = transcode_test::DecodeFile(source);
  return {AV_CODEC_ID_H264, width, height, in.VideoFrames, AV_CODEC_ID_AAC, rate, 2,
          transcode_test::SamplesAt(in, rate)};
}

// An odd frame size loses its last column and line in every format, and every picture is kept. A
// sound at a rate AAC cannot take (22000 Hz) becomes 48000 Hz in MP4 and MKV, every sample kept:
// AAC adds the padding of its last frame (under 1024 samples), and its priming frame (1024) where
// the container does not mark it (Matroska). PCM in AVI is sample-exact; MP3 marks its own.
TEST(ConvertCommand, OddSizeAndAnUnusualRateInEveryFormat) {
  struct TFormat {
    const char* Key;
    const char* Output;  // the output's name
    AVCodecID Video, Audio;
    int Rate;
    int64_t Padding;  // samples the codec may add
  };
  const TFormat formats[] = {
      {"avi", "odd_size (AVI Video).avi", AV_CODEC_ID_MSMPEG4V2, AV_CODEC_ID_PCM_S16LE, 44100, 0},
      {"mp4", "odd_size (MP4 Video).mp4", AV_CODEC_ID_H264, AV_CODEC_ID_AAC, 48000, 1023},
      {"mkv", "odd_size (MKV Video).mkv", AV_CODEC_ID_H264, AV_CODEC_ID_AAC, 48000, 1024 + 1023},
      {"mp3", "odd_size (MP3 Audio).mp3", AV_CODEC_ID_NONE, AV_CODEC_ID_MP3, 44100, 0},
  };
  const std::string source = Fixture(fx::kOddSize);
  const fs::path dir = Scratch("odd_size");
  for (const TFormat& format : formats) {
    SCOPED_TRACE(format.Key);
    const std::string output = (dir / format.Output).string();
    TResult r = Convert({"-q", "-o", dir.string(), "--format", format.Key, source}, dir);
    ASSERT_EQ(r.Ordered, std::vector<std::string>{"Done\t" + source + "\t" + output}) << r.Err;
    const bool video = format.Video != AV_CODEC_ID_NONE;
    EXPECT_TRUE(media_check::Complete(
        output, {format.Video, video ? 174 : 0, video ? 142 : 0, video ? 20 : 0, format.Audio, format.Rate, 2,
                 2 * format.Rate}));
    const transcode_test::TDecoded d = transcode_test::DecodeFile(output);
    EXPECT_EQ(d.VideoFrames, video ? 20 : 0) << "2 s at 10 fps";
    EXPECT_GE(d.AudioSamples, 2 * format.Rate) << "2 s of sound";
    EXPECT_LE(d.AudioSamples, 2 * format.Rate + format.Padding);
  }
}

// Text cues asked to become pictures fail their file with both codecs named and leave nothing,
// where the picture encoder would write empty pictures and say "Done".
TEST(ConvertCommand, TextSubtitlesDoNotBecomePictures) {
  const fs::path dir = Scratch("subtitle_kinds"), out = dir / "out";
  const std::string source = Fixture(fx::kSubtitled);
  TResult r = Convert({"-q", "-o", out.string(), "--format=mkv", "--set", "scodec=dvbsub", source}, dir);
  EXPECT_EQ(r.Exit, 1);
  EXPECT_EQ(r.Ordered, std::vector<std::string>{"Failed\t" + source + "\tCannot convert the subtitles of '" + source +
                                                "': subrip text cannot become dvb_subtitle pictures"});
  EXPECT_TRUE(convert_process::FilesIn(out).empty());
}

// The format's own lines come first, so that a --set of the same name wins: the settings libx264
// writes into the stream show the format's quality, or the one asked for.
TEST(ConvertCommand, SetLinesComeAfterTheFormatsOwn) {
  const fs::path dir = Scratch("set_after_format");
  const std::string source = Fixture(fx::kH263Aac);
  TResult r = Convert({"-q", "-o", dir.string(), "--format", "mp4", source}, dir);
  ASSERT_EQ(r.Exit, 0) << r.Out << r.Err;
  r = Convert({"-q", "-o", dir.string(), "--format", "mp4", "--set", "crf=20", source}, dir);
  ASSERT_EQ(r.Exit, 0) << r.Out << r.Err;
  for (const auto& [name, crf] : {std::pair{"h263_aac (MP4 Video).mp4", "23.0"}, {"h263_aac (MP4 Video [1]).mp4", "20.0"}}) {
    const std::string mp4 = (dir / name).string();
    EXPECT_TRUE(media_check::Complete(mp4, Mp4Of(source, 176, 144, 8000)));
    std::map<std::string, std::string> settings = transcode_test::DecodeFile(mp4).X264Settings;
    EXPECT_EQ(settings["rc"], "crf") << name;
    EXPECT_EQ(settings["crf"], crf) << name;
  }
}

// Two passes at a bit rate: the statistics go where passlogfile says, libx264's own file too,
// nothing lands in the folder the command runs in, and the second pass meets the rate. A second
// pass without a bit rate or without its statistics is refused with the file named.
TEST(ConvertCommand, TwoPassesAtTheBitRateAsked) {
  const fs::path dir = Scratch("two_pass"), here = dir / "here", stats = dir / "stats";
  fs::create_directories(here);
  fs::create_directories(stats);
  const std::string source = Fixture(fx::kMpeg4Aac), prefix = (stats / "clip").string();
  convert_process::TLimits inHere;
  inHere.WorkingFolder = here;
  auto pass = [&](const std::string& number, const std::string& out, const std::string& logs,
                  const std::vector<std::string>& rate) {
    std::vector<std::string> args = {"-q", "-o", (dir / out).string(), "--format", "mp4", "--set", "pass=" + number,
                                     "--set", "passlogfile=" + logs};
    args.insert(args.end(), rate.begin(), rate.end());
    args.push_back(source);
    return Convert(args, dir, inHere);
  };
  TResult first = pass("1", "first", prefix, {"--set", "b=300k"});
  ASSERT_EQ(first.Exit, 0) << first.Out << first.Err;
  EXPECT_EQ(convert_process::FilesIn(stats),
            (std::set<std::string>{"clip-mpeg4_aac.3gp-0.log", "clip-mpeg4_aac.3gp-0.log.mbtree"}));
  TResult second = pass("2", "second", prefix, {"--set", "b=300k"});
  ASSERT_EQ(second.Exit, 0) << second.Out << second.Err;
  EXPECT_TRUE(convert_process::FilesIn(here).empty());

  const std::string mp4 = (dir / "second" / "mpeg4_aac (MP4 Video).mp4").string();
  EXPECT_TRUE(media_check::Complete(mp4, Mp4Of(source, 352, 288, 44100)));
  const transcode_test::TDecoded decoded = transcode_test::DecodeFile(mp4);
  EXPECT_EQ(decoded.X264Settings.count("crf"), 0u);
  EXPECT_EQ(decoded.X264Settings.at("rc"), "2pass");
  EXPECT_EQ(decoded.X264Settings.at("bitrate"), "300");
  EXPECT_NEAR(decoded.VideoBitRate(), 300000, 45000);

  const std::string refusedOut = (dir / "refused" / "mpeg4_aac (MP4 Video).mp4").string();
  TResult noRate = pass("2", "refused", prefix, {});
  EXPECT_EQ(noRate.Exit, 1);
  EXPECT_EQ(noRate.Ordered, std::vector<std::string>{"Failed\t" + source + "\tCannot encode '" + refusedOut +
                                                     "' in two passes: no bit rate was given (option b)"});
  TResult noStatistics = pass("2", "refused", (dir / "none").string(), {"--set", "b=300k"});
  EXPECT_EQ(noStatistics.Exit, 1);
  EXPECT_EQ(noStatistics.Ordered, std::vector<std::string>{"Failed\t" + source + "\tcreat open fail: " +
                                                           (dir / "none").string() +
                                                           "-mpeg4_aac.3gp-0.log: No such file or directory"});
  EXPECT_TRUE(convert_process::FilesIn(dir / "refused").empty());
  EXPECT_TRUE(convert_process::FilesIn(here).empty());
}

// Two sources at once with the default prefix: each keeps its statistics beside the outputs, and
// each second pass finds its own (the other's would fail it: the picture sizes differ).
TEST(ConvertCommand, TwoPassesSideBySideKeepTheirOwnStatistics) {
  const fs::path dir = Scratch("two_pass_side_by_side"), out = dir / "out";
  const std::string h263 = Fixture(fx::kH263Aac), mpeg4 = Fixture(fx::kMpeg4Aac);
  for (const char* pass : {"1", "2"}) {
    TResult r = Convert({"-q", "-j", "2", "-o", out.string(), "--format", "mp4", "--set", std::string("pass=") + pass,
                         "--set", "b=200k", h263, mpeg4},
                        dir);
    ASSERT_EQ(r.Exit, 0) << pass << "\n" << r.Out << r.Err;
  }
  EXPECT_EQ(convert_process::FilesIn(out),
            (std::set<std::string>{"ffmpeg2pass-h263_aac.3gp-0.log", "ffmpeg2pass-h263_aac.3gp-0.log.mbtree",
                                   "ffmpeg2pass-mpeg4_aac.3gp-0.log", "ffmpeg2pass-mpeg4_aac.3gp-0.log.mbtree",
                                   "h263_aac (MP4 Video).mp4", "h263_aac (MP4 Video [1]).mp4",
                                   "mpeg4_aac (MP4 Video).mp4", "mpeg4_aac (MP4 Video [1]).mp4"}));
  const std::pair<std::string, media_check::TExpect> seconds[] = {
      {"h263_aac (MP4 Video [1]).mp4", Mp4Of(Fixture(fx::kH263Aac), 176, 144, 8000)},
      {"mpeg4_aac (MP4 Video [1]).mp4", Mp4Of(Fixture(fx::kMpeg4Aac), 352, 288, 44100)}};
  for (const auto& [name, expect] : seconds) {
    EXPECT_TRUE(media_check::Complete((out / name).string(), expect));
    EXPECT_EQ(transcode_test::DecodeFile((out / name).string()).X264Settings["rc"], "2pass") << name;
  }
}

TEST(ConvertCommand, WithoutOutputFolderWritesBesideTheSourceOnTheMainThread) {
  fs::path dir = Scratch("beside");
  fs::copy_file(Fixture(fx::kH263Aac), dir / "clip.3gp");
  fs::copy_file(Fixture(fx::kVideoOnly), dir / "silent.3gp");
  TResult r = Convert({"--jobs=0", (dir / "clip.3gp").string(), (dir / "silent.3gp").string()}, dir);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(r.Lines, (std::set<std::string>{
                         "Done\t" + (dir / "clip.3gp").string() + "\t" + (dir / "clip (AVI Video).avi").string(),
                         "Done\t" + (dir / "silent.3gp").string() + "\t" + (dir / "silent (AVI Video).avi").string()}));
  EXPECT_TRUE(avi_check::CompleteAvi((dir / "silent (AVI Video).avi").string(), avi_check::kVideoOnly));
  // Not a terminal: only occasional plain progress lines.
  std::istringstream err(r.Err);
  int lines = 0;
  for (std::string line; std::getline(err, line);) ++lines;
  EXPECT_LE(lines, 6) << r.Err;
}

// A recording whose pictures jump three hours ahead half-way is "Done", with every picture, and
// the warning on stderr names the file, the stream and the jump.
TEST(ConvertCommand, ATimeJumpIsAWarningAndTheFileIsDone) {
  fs::path dir = Scratch("jump");
  const std::string source = Fixture(fx::kTimeJump);
  const std::string output = (dir / "time_jump (AVI Video).avi").string();
  TResult r = Convert({"-q", "--log-level", "error", "-o", dir.string(), source}, dir);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(r.Ordered, std::vector<std::string>{"Done\t" + source + "\t" + output});
  EXPECT_NE(r.Err.find("Time jump of 10800.000 s in stream #0.0 of '" + source + "'"), std::string::npos) << r.Err;
  const transcode_test::TDecoded out = transcode_test::DecodeFile(output);
  EXPECT_EQ(out.DecodeErrors, 0);
  EXPECT_EQ(out.VideoFrames, 500);
}

TEST(ConvertCommand, RejectedOptionsFailTheFileWithTheEngineMessage) {
  fs::path dir = Scratch("failed");
  const std::string source = Fixture(fx::kH263Aac);
  TResult r = Convert({"-q", "-o", dir.string(), "--set", "threads=4", source}, dir);
  EXPECT_EQ(r.Exit, 1);
  EXPECT_EQ(r.Lines, (std::set<std::string>{"Failed\t" + source + "\tTODO: option - threads"}));
  EXPECT_FALSE(fs::exists(dir / "h263_aac (AVI Video).avi")) << "no empty output left behind";

  TResult odd = Convert({"-q", "-o", dir.string(), "--field", "FrameSize=175x144", source}, dir);
  EXPECT_EQ(odd.Exit, 1);
  EXPECT_EQ(odd.Lines, (std::set<std::string>{"Failed\t" + source + "\tFrame size must be a multiple of 2"}));
  EXPECT_EQ(convert_process::FilesIn(dir), (std::set<std::string>{"stdout.txt", "stderr.txt"}))
      << "the claimed names are given back";
}

TEST(ConvertCommand, UsageErrorsNameTheirCause) {
  fs::path dir = Scratch("usage");
  const std::string source = Fixture(fx::kH263Aac);
  struct TCase {
    std::vector<std::string> Args;
    const char* Mentions;
  };
  const TCase cases[] = {
      {{}, "no FILE"},
      {{"--field", "Bogus=1", source}, "Bogus"},
      {{"--field", "AudioRate=fast", source}, "AudioRate"},
      {{"--input-field", "FrameSize=1x1", source}, "FrameSize"},
      {{"--field", "NoVideo", source}, "NAME=VALUE"},
      {{"-j", "two", source}, "two"},
      {{"--log-level", "loud", source}, "loud"},
      {{"--frobnicate", source}, "--frobnicate"},
      {{"-o"}, "-o"},
  };
  for (const auto& c : cases) {
    TResult r = Convert(c.Args, dir);
    EXPECT_EQ(r.Exit, 2) << c.Mentions;
    EXPECT_TRUE(r.Lines.empty());
    EXPECT_NE(r.Err.find(c.Mentions), std::string::npos) << r.Err;
  }
  EXPECT_FALSE(fs::exists(fs::path(source).replace_filename("h263_aac (AVI Video).avi")));

  TResult help = Convert({"--help"}, dir);
  EXPECT_EQ(help.Exit, 0);
  for (const char* word : {"--output", "--jobs", "--set", "--input-set", "--field", "--input-field",
                           "--log-level", "--hook-ranges", "--format", "--list-fields", "Done<TAB>", "Skipped<TAB>", "130"})
    EXPECT_NE(help.Out.find(word), std::string::npos) << word;
}

// Options as getopt users know them, the listings, --version everywhere, and the warning for a
// --set name nobody knows (the file still converts: the engine ignores the name).
TEST(ConvertCommand, CommandLineConventions) {
  fs::path dir = Scratch("conventions");
  const std::string source = Fixture(fx::kH263Aac);
  const std::string out = (dir / "out").string(), avi = out + "/h263_aac (AVI Video).avi";
  struct TCase {
    std::vector<std::string> Args;
    int Exit;
    std::string InOut, InErr, NotInErr;
  };
  const std::string version = "quorvendale-cli 0.1.0\n";
  const std::string warning = "warning: option 'bogus_name'";
  const TCase cases[] = {
      {{"-qj2", "-o" + out, source}, 0, "Done\t" + source + "\t" + avi, "", "%"},
      {{"-q", "-j2", "-o", out, "--", source}, 0, "(AVI Video [1]).avi", "", ""},
      {{"-qo" + out, source}, 0, "(AVI Video [2]).avi", "", ""},
      {{"--version"}, 0, version, "", ""},
      {{"-q", "--version", "--bogus"}, 0, version, "", ""},
      {{"--list-formats"}, 0, "avi  AVI Video (*.avi)", "", ""},
      {{"--list-formats"}, 0, "mp3  MP3 Audio (*.mp3)", "", ""},
      {{"--list-fields"}, 0, "VideoBitRate", "", ""},
      {{"--list-fields"}, 0, "NoVideo                flag, 1 or 0", "", ""},
      {{"--list-fields"}, 0, "Title                  text, at most 511 bytes", "", ""},
      {{"--list-fields"}, 0, "StartMs                integer", "", ""},
      {{"-q", "-o", out, "--set", "bogus_name=1", source}, 0, "Done", warning, ""},
      {{"-q", "-o", out, "--input-set=bogus_name", source}, 0, "Done", warning, ""},
      {{"-q", "-o", out, "--set", "crf=20", "--set=movflags=+faststart", "--set", "t=1", "--set", "vcodec=mpeg4",
        "--set", "deinterlace", source},
       0, "Done", "", "warning"},
      {{"-q", "--format", "flac", source}, 2, "", "flac", ""},
      {{"-x", source}, 2, "", "'-x'", ""},
      {{"-qx", source}, 2, "", "'-x'", ""},
      {{"--quiet=yes", source}, 2, "", "takes no value", ""},
      {{"-j"}, 2, "", "'-j' needs a value", ""},
  };
  for (const TCase& c : cases) {
    std::string shown;
    for (const auto& arg : c.Args) shown += arg + " ";
    SCOPED_TRACE(shown);
    TResult r = Convert(c.Args, dir);
    EXPECT_EQ(r.Exit, c.Exit) << r.Out << r.Err;
    EXPECT_NE(r.Out.find(c.InOut), std::string::npos) << r.Out;
    EXPECT_NE(r.Err.find(c.InErr), std::string::npos) << r.Err;
    if (!c.NotInErr.empty()) {
      EXPECT_EQ(r.Err.find(c.NotInErr), std::string::npos) << r.Err;
    }
  }
  EXPECT_TRUE(avi_check::CompleteAvi(avi, avi_check::kH263Aac));
}

// Ctrl-C, a shutdown's SIGTERM and a closed terminal's SIGHUP all stop the run the same way.
TEST(ConvertCommand, StopSignalsFinishTheRunningFileAndCancelTheRest) {
  const std::string first = Fixture(fx::kH263Aac), running = LongClip(), last = Fixture(fx::kMpeg4Aac);
  for (auto [signal, status] : {std::pair{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}}) {
    SCOPED_TRACE(strsignal(signal));
    fs::path dir = Scratch("stop_" + std::to_string(signal));
    TProcess process({"--log-level", "error", "-o", dir.string(), first, running, last}, dir);
    // Wait until the long clip reports progress (plain lines, since stderr is a file).
    const std::string mark = running + ": ";
    auto until = std::chrono::steady_clock::now() + 120s;
    while (process.Stderr().find(mark) == std::string::npos && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    ASSERT_NE(process.Stderr().find(mark), std::string::npos) << process.Stderr();
    process.Signal(signal);
    TResult r = convert_process::Collect(process);
    EXPECT_EQ(r.Exit, status) << r.Err;
    const std::string firstOut = (dir / "h263_aac (AVI Video).avi").string();
    const std::string runningOut = (dir / (fs::path(running).stem().string() + " (AVI Video).avi")).string();
    // The stopped file stays, and its line names it; the unstarted one has none.
    EXPECT_EQ(r.Ordered, (std::vector<std::string>{"Done\t" + first + "\t" + firstOut,
                                                   "Canceled\t" + running + "\t" + runningOut, "Canceled\t" + last}));
    EXPECT_FALSE(fs::exists(dir / "mpeg4_aac (AVI Video).avi")) << "the unstarted file leaves nothing";
    EXPECT_TRUE(avi_check::CompleteAvi(firstOut, avi_check::kH263Aac));
    EXPECT_TRUE(avi_check::CompleteAvi(runningOut, avi_check::kStoppedLong)) << "the stopped output is complete";
  }
}

// A second signal does not wait for the running file; what it leaves unfinished is removed.
TEST(ConvertCommand, SecondSignalExitsAtOnceAndLeavesNothingUnfinished) {
  fs::path dir = Scratch("forced");
  const std::string first = Fixture(fx::kH263Aac), running = LongClip(), last = Fixture(fx::kMpeg4Aac);
  TProcess process({"-o", dir.string(), first, running, last}, dir);
  const std::string mark = running + ": ";
  auto until = std::chrono::steady_clock::now() + 120s;
  while (process.Stderr().find(mark) == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(process.Stderr().find(mark), std::string::npos) << process.Stderr();
  // Both arrive together once it runs again, SIGINT first (the lower number).
  ASSERT_TRUE(process.Pause());
  process.Signal(SIGTERM);
  process.Signal(SIGINT);
  process.Signal(SIGCONT);
  TResult r = convert_process::Collect(process);
  EXPECT_EQ(r.Exit, 143) << r.Err;
  EXPECT_NE(r.Err.find("interrupted"), std::string::npos) << r.Err;
  const std::string firstOut = (dir / "h263_aac (AVI Video).avi").string();
  ASSERT_FALSE(r.Ordered.empty());
  EXPECT_EQ(r.Ordered[0], "Done\t" + first + "\t" + firstOut);
  EXPECT_TRUE(avi_check::CompleteAvi(firstOut, avi_check::kH263Aac));
  EXPECT_FALSE(fs::exists(dir / "mpeg4_aac (AVI Video).avi")) << "the unstarted file's claim is given back";
  // The running file is gone, unless its early end was quick enough to complete it.
  const fs::path runningOut = dir / (fs::path(running).stem().string() + " (AVI Video).avi");
  if (fs::exists(runningOut)) {
    EXPECT_TRUE(avi_check::CompleteAvi(runningOut.string(), avi_check::kStoppedLong));
  }
}

TEST(ConvertCommand, InterruptWhileFilesAreExaminedStillReportsEveryFile) {
  fs::path dir = Scratch("interrupt_early");
  // A pipe holds the examination of the first file until the test has interrupted.
  const std::string pipe = (dir / "held.3gp").string();
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string second = Fixture(fx::kH263Aac), third = Fixture(fx::kMpeg4Aac);
  TProcess process({"-q", "-o", dir.string(), pipe, second, third}, dir);
  int writer = open(pipe.c_str(), O_WRONLY);  // returns once the command opened the pipe
  ASSERT_GE(writer, 0);
  process.Signal(SIGINT);
  std::this_thread::sleep_for(300ms);
  close(writer);
  TResult r = convert_process::Collect(process);
  EXPECT_EQ(r.Exit, 130) << r.Err;
  ASSERT_EQ(r.Ordered.size(), 3u) << r.Out;
  EXPECT_EQ(r.Ordered[0].rfind("Skipped\t" + pipe + "\t", 0), 0u) << r.Ordered[0];
  EXPECT_EQ(r.Ordered[1], "Canceled\t" + second);
  EXPECT_EQ(r.Ordered[2], "Canceled\t" + third);
}

// Not on a terminal, each file's progress is a plain line at 25, 50 and 75 percent, also for a
// file short enough to report only its end, and no line is redrawn.
TEST(ConvertCommand, PlainProgressLinesAtEachQuarter) {
  fs::path dir = Scratch("plain_progress");
  const std::string clip = Fixture(fx::kH263Aac), memo = Fixture(fx::kAudioOnly);
  TResult r = Convert({"-j", "2", "-o", dir.string(), clip, memo}, dir);
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(r.Err.find('\x1b'), std::string::npos) << r.Err;
  for (const std::string& source : {clip, memo}) {
    std::vector<std::string> lines;
    for (const std::string& line : convert_process::Lines(r.Err))
      if (line.rfind(source + ":", 0) == 0) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{source + ": 25%", source + ": 50%", source + ": 75%"})) << r.Err;
  }
}

TEST(ConvertCommand, LiveProgressLinesFitTheTerminal) {
  fs::path dir = Scratch("terminal");
  // A long name with two-byte characters: its bar must not wrap, or the redraw leaves debris.
  const fs::path source = dir / "Urlaubsvideo vom Strand mit der ganzen Familie, Teil zwei (Ü).3gp";
  fs::copy_file(Fixture(fx::kH263Aac), source);
  int master = -1, slave = -1;
  winsize size{};
  size.ws_col = 60;
  size.ws_row = 24;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
  std::vector<std::string> all = {QV_BIN_DIR "/quorvendale-cli", "convert", "-o", dir.string(), source.string()};
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, slave, STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, master);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(slave);
  std::string screen;
  char buffer[4096];
  for (ssize_t n; (n = read(master, buffer, sizeof(buffer))) > 0;) screen.append(buffer, n);
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;

  // Visible text of each line: escape sequences out, characters counted, not bytes.
  int bars = 0;
  std::istringstream lines(screen);
  for (std::string line; std::getline(lines, line);) {
    size_t columns = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
        i += 2;
        while (i < line.size() && !std::isalpha(static_cast<unsigned char>(line[i]))) ++i;
        continue;
      }
      if (line[i] != '\r' && (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++columns;
    }
    if (line.find("fps") != std::string::npos) ++bars;
    EXPECT_LT(columns, size.ws_col) << line;
  }
  EXPECT_GT(bars, 0) << screen;
}
