// Output naming, the AVI record and what a source's facts fill in.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "AVProbe.h"
#include "JobRules.h"
#include "LibrarySet.h"
#include "fixture_names.h"

using namespace component;
using namespace component::jobrules;
namespace fs = std::filesystem;

namespace {

fs::path ScratchDir(const std::string& name) {
  fs::path dir = fs::path(QV_TEST_BUILD_DIR) / "jobrules" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void Touch(const fs::path& file) { std::ofstream(file) << "x"; }

// What a phone's clip holds: H.263 QCIF and AMR-NB speech.
TSourceFacts PhoneFacts() {
  TSourceFacts phone;
  phone.HasAudio = true;
  phone.AudioChannels = 1;
  phone.AudioSampleRate = 8000;
  phone.AudioBitRate = 12200;
  phone.HasVideo = true;
  phone.VideoWidth = 176;
  phone.VideoHeight = 144;
  return phone;
}

}  // namespace

TEST(JobRules, LabelGivesExtensionAndFormatName) {
  EXPECT_EQ(OutputExtension(kAviLabel), ".avi");
  EXPECT_EQ(FormatName(kAviLabel), "AVI Video");
  EXPECT_EQ(FormatName("MPEG*4 Video (*.mp4)"), "MPEGx4 Video");
  EXPECT_EQ(OutputExtension("MPEG*4 Video (*.mp4)"), ".mp4");
}

TEST(JobRules, UniqueOutputNameNumbersCollisionsAndNeverReusesAName) {
  fs::path dir = ScratchDir("unique");
  const std::string base = (dir / "clip.3gp").string();
  std::string first = UniqueOutputName(base, ".avi", "AVI Video");
  EXPECT_EQ(first, (dir / "clip (AVI Video).avi").string());
  Touch(first);
  std::string second = UniqueOutputName(base, ".avi", "AVI Video");
  EXPECT_EQ(second, (dir / "clip (AVI Video [1]).avi").string());
  Touch(second);
  EXPECT_EQ(UniqueOutputName(base, ".avi", "AVI Video"), (dir / "clip (AVI Video [2]).avi").string());
  // A dangling link is taken too: writing through it would create a file elsewhere.
  fs::create_symlink(dir / "nowhere", dir / "clip (AVI Video [2]).avi");
  EXPECT_EQ(UniqueOutputName(base, ".avi", "AVI Video"), (dir / "clip (AVI Video [3]).avi").string());

  // Names handed out in one batch but not yet on disk count as taken as well.
  std::set<std::string> reserved = {"out/a (AVI Video).avi"};
  auto taken = [&](const std::string& name) { return reserved.count(name) > 0; };
  EXPECT_EQ(UniqueOutputName("out/a.3gp", ".avi", "AVI Video", taken), "out/a (AVI Video [1]).avi");
  // Only the last extension goes; a dotted folder keeps its dot.
  EXPECT_EQ(UniqueOutputName("my.dir/clip", ".avi", "AVI Video", taken), "my.dir/clip (AVI Video).avi");
  EXPECT_EQ(UniqueOutputName("a.b.3gp", ".avi", "AVI Video", taken), "a.b (AVI Video).avi");
}

TEST(JobRules, ClaimCreatesTheFirstFreeNameEmptyAndNumbersPastAnythingInTheWay) {
  fs::path dir = ScratchDir("claim");
  const std::string base = (dir / "clip.3gp").string();
  std::string error;
  TOutputClaim first = ClaimOutputName(base, ".avi", "AVI Video", error);
  EXPECT_EQ(first.FileName, (dir / "clip (AVI Video).avi").string()) << error;
  EXPECT_TRUE(fs::is_regular_file(first.FileName));
  EXPECT_EQ(fs::file_size(first.FileName), 0u);
  // Taken in any form: a claim, a folder, a dangling link.
  fs::create_directory(dir / "clip (AVI Video [1]).avi");
  fs::create_symlink(dir / "nowhere", dir / "clip (AVI Video [2]).avi");
  EXPECT_EQ(ClaimOutputName(base, ".avi", "AVI Video", error).FileName, (dir / "clip (AVI Video [3]).avi").string());
  EXPECT_FALSE(fs::exists(dir / "nowhere")) << "never created through a link";
}

TEST(JobRules, ClaimFailureNamesTheFileAndTheSystemReason) {
  fs::path dir = ScratchDir("claim_errors");
  Touch(dir / "file");
  // 239 characters: the plain name just fits in 255 bytes, the first numbered one does not.
  const std::string stem(239, 'x');
  struct TCase {
    std::string Base, Refused, Reason;
  } cases[] = {
      {(dir / "file/clip.3gp").string(), (dir / "file/clip (AVI Video).avi").string(), "Not a directory"},
      {(dir / "missing/clip.3gp").string(), (dir / "missing/clip (AVI Video).avi").string(), "No such file or directory"},
      {(dir / (std::string(240, 'y') + ".3gp")).string(), (dir / (std::string(240, 'y') + " (AVI Video).avi")).string(),
       "File name too long"},
      {(dir / (stem + ".3gp")).string(), (dir / (stem + " (AVI Video [1]).avi")).string(), "File name too long"},
  };
  std::string ignored;
  ASSERT_FALSE(ClaimOutputName((dir / (stem + ".3gp")).string(), ".avi", "AVI Video", ignored).FileName.empty());
  for (const TCase& c : cases) {
    std::string error;
    TOutputClaim claim = ClaimOutputName(c.Base, ".avi", "AVI Video", error);
    EXPECT_TRUE(claim.FileName.empty()) << claim.FileName;
    EXPECT_EQ(error, "Cannot create the output file " + c.Refused + ": " + c.Reason);
  }
}

TEST(JobRules, ReleaseRemovesOnlyTheClaimedFile) {
  fs::path dir = ScratchDir("release");
  const std::string base = (dir / "clip.3gp").string();
  std::string error;
  TOutputClaim unused = ClaimOutputName(base, ".avi", "AVI Video", error);
  ReleaseOutputName(unused, true);
  EXPECT_FALSE(fs::exists(unused.FileName)) << "an empty claim goes";

  TOutputClaim written = ClaimOutputName(base, ".avi", "AVI Video", error);
  Touch(written.FileName);
  ReleaseOutputName(written, true);
  EXPECT_TRUE(fs::exists(written.FileName)) << "something was written: only a failure removes it";
  ReleaseOutputName(written, false);
  EXPECT_FALSE(fs::exists(written.FileName));

  // Once ours is gone another may claim the name: its file is not ours to remove.
  TOutputClaim gone = ClaimOutputName(base, ".avi", "AVI Video", error);
  fs::remove(gone.FileName);
  TOutputClaim other = ClaimOutputName(base, ".avi", "AVI Video", error);
  ASSERT_EQ(other.FileName, gone.FileName);
  ReleaseOutputName(gone, false);
  EXPECT_TRUE(fs::exists(other.FileName));
}

// What two processes at once would do, in threads: each round the threads leave a start line
// together, each on a processor of its own, and claim one fresh base at the same instant; every
// claim gets a name of its own. A claim that looks before it creates loses this race in a good
// share of the rounds.
TEST(JobRules, ClaimsRacingForOneBaseAllGetDistinctNames) {
  fs::path dir = ScratchDir("claim_race");
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  const int threads = std::clamp(static_cast<int>(cpus.size()), 2, 8);
  constexpr int kRounds = 200;
  std::vector<std::vector<std::string>> names(kRounds, std::vector<std::string>(threads));
  std::atomic<int> arrived = 0, started = -1;
  std::vector<std::thread> racers;
  for (int t = 0; t < threads; ++t)
    racers.emplace_back([&, t] {
      // Two threads the scheduler kept on one processor would take turns and never race.
      cpu_set_t own;
      CPU_ZERO(&own);
      CPU_SET(cpus[t % cpus.size()], &own);
      pthread_setaffinity_np(pthread_self(), sizeof own, &own);
      for (int round = 0; round < kRounds; ++round) {
        // The last to arrive starts the round; the others spin, so that they see it at once.
        if (arrived.fetch_add(1) + 1 == threads * (round + 1))
          started.store(round);
        else
          while (started.load() < round) {
          }
        std::string error;
        const std::string base = (dir / ("clip" + std::to_string(round) + ".3gp")).string();
        const std::string name = ClaimOutputName(base, ".avi", "AVI Video", error).FileName;
        names[round][t] = name.empty() ? error : name;
      }
    });
  for (auto& racer : racers) racer.join();
  int lost = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::set<std::string> wanted;
    for (int n = 0; n < threads; ++n)
      wanted.insert((dir / ("clip" + std::to_string(round) + " (AVI Video" +
                            (n ? " [" + std::to_string(n) + "]" : std::string()) + ").avi"))
                        .string());
    const std::set<std::string> got(names[round].begin(), names[round].end());
    if (got != wanted && lost++ == 0)
      ADD_FAILURE() << "round " << round << ": " << testing::PrintToString(got) << ", not a name each from "
                    << testing::PrintToString(wanted);
  }
  EXPECT_EQ(lost, 0) << "rounds in which a name was claimed twice or a number skipped";
}

TEST(JobRules, AudioExtensionListMatchesWholeEntries) {
  for (const char* ext : {".mp3", ".wav", ".ra", ".flac", ".MP3"}) EXPECT_TRUE(InAudioExtensionList(ext)) << ext;
  for (const char* ext : {"", ".a", ".3gp", ".mp", "mp3", ".avi"}) EXPECT_FALSE(InAudioExtensionList(ext)) << ext;
  EXPECT_EQ(FileExtension("dir.x/clip"), "");
  EXPECT_EQ(FileExtension("dir/clip.3gp"), ".3gp");
}

TEST(JobRules, BaseNameAndOutputFolder) {
  EXPECT_EQ(BaseFileName("/src/clip.3gp", true, "/ignored"), "/src/clip.3gp");
  EXPECT_EQ(BaseFileName("/src/clip.3gp", false, "/out"), "/out/clip.3gp");
  EXPECT_EQ(BaseFileName("/src/clip.3gp", false, "/out/"), "/out/clip.3gp");

  fs::path dir = ScratchDir("folder");
  std::string error;
  EXPECT_TRUE(MakeOutputFolder((dir / "a/b/c").string(), error)) << error;
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_TRUE(MakeOutputFolder((dir / "a/b/c").string(), error));
  Touch(dir / "file");
  EXPECT_FALSE(MakeOutputFolder((dir / "file").string(), error));
  EXPECT_NE(error.find((dir / "file").string()), std::string::npos) << error;
}

TEST(JobRules, TargetRecordSetsAviParametersThenFillsWhatIsOpen) {
  TSourceFacts phone = PhoneFacts();
  TOutputOptions avi = TargetRecord(kAviLabel, "/src/clip.3gp", phone);
  EXPECT_EQ(avi.VideoCodec, "msmpeg4v2");
  EXPECT_EQ(avi.AudioCodec, "pcm_s16le");
  // The AVI entry is set before the facts are consulted, so they do not override it.
  EXPECT_EQ(avi.AudioChannels, 2);
  EXPECT_EQ(avi.AudioRate, 44100);
  EXPECT_EQ(avi.AudioBitRate, 128000);
  EXPECT_EQ(avi.VideoBitRate, 1200000);
  EXPECT_EQ(avi.FrameSize, "176x144");
  EXPECT_FALSE(avi.NoVideo);

  // Another label leaves the audio open: the facts fill it, and video gets 1,500,000.
  TOutputOptions other = TargetRecord("Other (*.mkv)", "/src/clip.3gp", phone);
  EXPECT_EQ(other.AudioChannels, 1);
  EXPECT_EQ(other.AudioRate, 8000);
  EXPECT_EQ(other.AudioBitRate, 12200);
  EXPECT_EQ(other.VideoBitRate, 1500000);
  EXPECT_TRUE(other.VideoCodec.empty());
}

// The format list in its order, each entry's names and fixed parameters over the source's facts.
TEST(JobRules, FormatListGivesEachEntryItsParameters) {
  TSourceFacts phone = PhoneFacts();
  struct TCase {
    const char* Key;
    const char* Label;
    const char* Extension;
    const char* Name;
    const char* VideoCodec;
    const char* AudioCodec;
    int32_t Channels, Rate, AudioBitRate, VideoBitRate;
    bool NoVideo, NoSubtitle;
    std::vector<std::string> Lines;  // option lines the record carries
  };
  const TCase cases[] = {
      {"avi", kAviLabel, ".avi", "AVI Video", "msmpeg4v2", "pcm_s16le", 2, 44100, 128000, 1200000, false, false, {}},
      {"mp4", kMp4Label, ".mp4", "MP4 Video", "libx264", "aac", 2, 8000, 128000, 0, false, true,
       {"crf=23", "preset=fast", "pix_fmt=yuv420p", "movflags=+faststart"}},
      {"mkv", kMkvLabel, ".mkv", "MKV Video", "libx264", "aac", 2, 8000, 128000, 0, false, false,
       {"crf=23", "preset=fast", "pix_fmt=yuv420p", "scodec=ass"}},
      {"mp3", kMp3Label, ".mp3", "MP3 Audio", "", "libmp3lame", 2, 44100, 192000, -1, true, true, {}},
  };
  ASSERT_EQ(OutputFormats().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(c.Key);
    const TOutputFormat& format = OutputFormats()[i];
    EXPECT_STREQ(format.Key, c.Key);
    EXPECT_STREQ(format.Label, c.Label);
    EXPECT_EQ(FindFormatByKey(c.Key), &format);
    EXPECT_EQ(&FormatOrDefault(c.Label), &format);
    EXPECT_EQ(OutputExtension(c.Label), c.Extension);
    EXPECT_EQ(FormatName(c.Label), c.Name);
    const TOutputOptions r = TargetRecord(c.Label, "/src/clip.3gp", phone);
    EXPECT_EQ(r.VideoCodec, c.VideoCodec);
    EXPECT_EQ(r.AudioCodec, c.AudioCodec);
    EXPECT_EQ(r.AudioChannels, c.Channels);
    EXPECT_EQ(r.AudioRate, c.Rate);
    EXPECT_EQ(r.AudioBitRate, c.AudioBitRate);
    EXPECT_EQ(r.VideoBitRate, c.VideoBitRate) << "constant quality has no bit rate of its own";
    EXPECT_EQ(r.NoVideo, c.NoVideo);
    EXPECT_EQ(r.NoSubtitle, c.NoSubtitle);
    EXPECT_EQ(r.FrameSize, c.NoVideo ? "" : "176x144");
    for (const std::string& line : c.Lines) EXPECT_NE(("\n" + r.ExtraOptions + "\n").find("\n" + line + "\n"), std::string::npos) << line;
    if (c.Lines.empty()) {
      EXPECT_EQ(r.ExtraOptions, "");
    }
    // Names and their numbering are the format's own.
    const std::string first = std::string("/out/clip (") + c.Name + ")" + c.Extension;
    EXPECT_EQ(UniqueOutputName("/out/clip.3gp", c.Extension, c.Name, [&](const std::string& n) { return n == first; }),
              std::string("/out/clip (") + c.Name + " [1])" + c.Extension);
  }
  EXPECT_EQ(FindFormatByKey("flac"), nullptr);
  EXPECT_EQ(FindFormatByLabel("AVI Video"), nullptr);
  EXPECT_STREQ(FormatOrDefault("").Key, "avi");

  // Odd sides lose a line or column (the engine takes even sizes only); AAC takes its own rates.
  TSourceFacts odd = phone;
  odd.VideoWidth = 175;
  odd.VideoHeight = 145;
  odd.AudioSampleRate = 37800;
  for (const char* label : {kAviLabel, kMp4Label, kMkvLabel}) EXPECT_EQ(TargetRecord(label, "/src/clip.3gp", odd).FrameSize, "174x144") << label;
  EXPECT_EQ(TargetRecord(kMp4Label, "/src/clip.3gp", odd).AudioRate, 48000);
  // Matroska copies picture subtitles, which cannot become text.
  odd.HasSubtitle = odd.BitmapSubtitle = true;
  const std::string lines = "\n" + TargetRecord(kMkvLabel, "/src/film.vob", odd).ExtraOptions + "\n";
  EXPECT_NE(lines.find("\nscodec=copy\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("scodec=ass"), std::string::npos) << lines;
  odd.AudioSampleRate = 22050;
  EXPECT_EQ(TargetRecord(kMkvLabel, "/src/clip.3gp", odd).AudioRate, 22050);
}

TEST(JobRules, SourcesWithoutVideoConvertToAudioOnly) {
  TSourceFacts voiceMemo;  // a .3gp holding only audio
  voiceMemo.HasAudio = true;
  voiceMemo.AudioChannels = 1;
  TOutputOptions memo = TargetRecord(kAviLabel, "/src/memo.3gp", voiceMemo);
  EXPECT_TRUE(memo.NoVideo);
  EXPECT_TRUE(memo.FrameSize.empty()) << "never \"-1x-1\"";

  TSourceFacts song = voiceMemo;
  song.HasVideo = true;  // cover art counts as video, the extension still says audio
  EXPECT_TRUE(TargetRecord(kAviLabel, "/src/song.mp3", song).NoVideo);
  EXPECT_TRUE(TargetRecord("Wave (*.wav)", "/src/clip.3gp", song).NoVideo);

  TSourceFacts unknownSize = song;
  unknownSize.VideoWidth = unknownSize.VideoHeight = -1;
  TOutputOptions keep = TargetRecord(kAviLabel, "/src/clip.3gp", unknownSize);
  EXPECT_FALSE(keep.NoVideo);
  EXPECT_TRUE(keep.FrameSize.empty());
}

// A rotated source keeps its matrix where the container carries one players follow; elsewhere
// its pictures are turned, and a quarter turn swaps the frame size taken from the source.
TEST(JobRules, RotationIsKeptOrTurnedByTheContainer) {
  struct Case {
    const char* Label;
    const char* Container;
    const char* Handling;
  };
  for (const Case& c : {Case{kAviLabel, "avi", "turn"}, Case{"MP4 Video (*.mp4)", "mp4", "keep"},
                        Case{"QuickTime (*.mov)", "mov", "keep"}, Case{"MKV Video (*.mkv)", "matroska", "turn"},
                        Case{"Other (*.xyz)", "", "turn"}}) {
    EXPECT_EQ(OutputContainer(c.Label), c.Container) << c.Label;
    EXPECT_EQ(RotationHandling(c.Container), c.Handling) << c.Label;
  }
  TSourceFacts portrait;
  portrait.HasVideo = true;
  portrait.VideoWidth = 176;
  portrait.VideoHeight = 144;
  for (int rotation : {0, 90, 180, 270}) {
    portrait.VideoRotation = rotation;
    const TOutputOptions avi = TargetRecord(kAviLabel, "/src/clip.3gp", portrait);
    EXPECT_EQ(avi.Rotation, rotation ? "turn" : "") << rotation;
    EXPECT_EQ(avi.FrameSize, rotation % 180 ? "144x176" : "176x144") << rotation;
    const TOutputOptions mp4 = TargetRecord("MP4 Video (*.mp4)", "/src/clip.3gp", portrait);
    EXPECT_EQ(mp4.Rotation, rotation ? "keep" : "") << rotation;
    EXPECT_EQ(mp4.FrameSize, "176x144") << "stored pictures, turned by the player";
  }
  // Nothing to turn in an output without pictures.
  EXPECT_EQ(TargetRecord("Wave (*.wav)", "/src/clip.3gp", portrait).Rotation, "");
}

TEST(JobRules, FactsComeFromTheProbe) {
  ASSERT_TRUE(libbind::BindLibrarySet(QV_LIB_DIR, true)) << libbind::LibrarySetError();
  TAVProbe probe;
  ASSERT_TRUE(probe.OpenMedia(std::string(QV_FIXTURE_DIR) + "/" + std::string(qv::fixtures::kMpeg4Aac)));
  TSourceFacts facts = ReadSourceFacts(probe);
  EXPECT_TRUE(facts.HasVideo);
  EXPECT_EQ(facts.VideoWidth, 352);
  EXPECT_EQ(facts.VideoHeight, 288);
  EXPECT_TRUE(facts.HasAudio);
  EXPECT_EQ(facts.AudioChannels, 2);
  EXPECT_EQ(facts.AudioSampleRate, 44100);
  EXPECT_EQ(facts.VideoRotation, 0);
  ASSERT_TRUE(probe.OpenMedia(std::string(QV_FIXTURE_DIR) + "/" + std::string(qv::fixtures::kRotated)));
  EXPECT_EQ(ReadSourceFacts(probe).VideoRotation, 90);

  ASSERT_TRUE(probe.OpenMedia(std::string(QV_FIXTURE_DIR) + "/" + std::string(qv::fixtures::kAudioOnly)));
  facts = ReadSourceFacts(probe);
  EXPECT_FALSE(facts.HasVideo);
  EXPECT_TRUE(facts.HasAudio);
  EXPECT_EQ(facts.AudioChannels, 1);
  EXPECT_TRUE(TargetRecord(kAviLabel, probe.MediaFileName(), facts).NoVideo);
  EXPECT_FALSE(facts.HasSubtitle);

  ASSERT_TRUE(probe.OpenMedia(std::string(QV_FIXTURE_DIR) + "/" + std::string(qv::fixtures::kSubtitled)));
  facts = ReadSourceFacts(probe);
  EXPECT_TRUE(facts.HasSubtitle);
  EXPECT_FALSE(facts.BitmapSubtitle) << "SubRip is text";
}
