// `convert` where the world is against it: folders it cannot write, a full disk, sources that
// change under it or are no media files, names no line can carry as they are, and another
// `convert` writing into the same folder at the same moment. Every file gets its line, every
// failure names the file and the cause, and nothing is lost or left half-written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "AviCheck.h"
#include "ConvertProcess.h"
#include "TestMedia.h"
#include "TextChecks.h"
#include "fixture_names.h"

namespace fs = std::filesystem;
namespace fx = qv::fixtures;
using convert_process::Convert;
using convert_process::FilesIn;
using convert_process::TLimits;
using convert_process::TProcess;
using convert_process::TResult;
using testmedia::Fixture;

namespace {

std::string Reason(int code) { return std::system_category().message(code); }

// A small file system of the test's own on `dir`, unmounted at the end. Mounting needs root with
// CAP_SYS_ADMIN, which a container may not give.
class TMount {
 public:
  TMount(const fs::path& dir, unsigned long flags, const std::string& options) : Dir(dir) {
    fs::create_directories(dir);
    if (mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) == 0)
      Mounted = true;
    else
      Error = Reason(errno);
  }
  ~TMount() {
    if (Mounted) umount2(Dir.c_str(), MNT_DETACH);
  }
  TMount(const TMount&) = delete;
  TMount& operator=(const TMount&) = delete;

  const fs::path Dir;
  bool Mounted = false;
  std::string Error;
};

// A scratch folder; a file system a crashed earlier run left mounted in it goes first.
fs::path Scratch(const std::string& name) {
  const fs::path dir = fs::path(QV_TEST_BUILD_DIR) / "convert_hostile" / name;
  umount2((dir / "mount").c_str(), MNT_DETACH);
  return testmedia::Scratch("convert_hostile", name);
}

std::string Avi(const fs::path& dir, const std::string& stem) { return (dir / (stem + " (AVI Video).avi")).string(); }

}  // namespace

// The folder cannot be made: nothing is tried, and every file, media or not, says why.
TEST(ConvertHostile, OutputFolderThatCannotBeMadeFailsEveryFileInOrder) {
  const fs::path dir = Scratch("folder");
  std::ofstream(dir / "file") << "x";
  const std::string h263 = Fixture(fx::kH263Aac), text = Fixture(fx::kText), memo = Fixture(fx::kAudioOnly);
  for (const fs::path& folder : {dir / "file", dir / "file/sub"}) {
    TResult r = Convert({"-q", "-o", folder.string(), h263, text, memo}, dir);
    EXPECT_EQ(r.Exit, 1);
    const std::string why = "\tCannot create the output folder " + folder.string() + ": " + Reason(ENOTDIR);
    EXPECT_EQ(r.Ordered, (std::vector<std::string>{"Failed\t" + h263 + why, "Failed\t" + text + why,
                                                   "Failed\t" + memo + why}))
        << r.Err;
  }
  EXPECT_EQ(FilesIn(dir), (std::set<std::string>{"file", "stdout.txt", "stderr.txt"}));
}

namespace {

// An output folder the command may not write: every file fails with the system's reason, and a
// folder to be made inside it fails the same way, as a folder.
void ExpectUnwritableFolderFailsEachFile(const fs::path& dir, const fs::path& out, int expected) {
  const std::string h263 = Fixture(fx::kH263Aac), memo = Fixture(fx::kAudioOnly);
  TLimits noOverride;
  noOverride.NoOverride = true;
  TResult r = Convert({"-q", "-o", out.string(), h263, memo}, dir, noOverride);
  if (r.Exit == convert_process::kCannotGiveUpOverride)
    GTEST_SKIP() << "root without CAP_SETPCAP cannot run the command without its override";
  EXPECT_EQ(r.Exit, 1);
  EXPECT_EQ(r.Ordered,
            (std::vector<std::string>{
                "Failed\t" + h263 + "\tCannot create the output file " + Avi(out, "h263_aac") + ": " + Reason(expected),
                "Failed\t" + memo + "\tCannot create the output file " + Avi(out, "audio_only") + ": " +
                    Reason(expected)}))
      << r.Err;
  TResult below = Convert({"-q", "-o", (out / "sub").string(), h263}, dir, noOverride);
  EXPECT_EQ(below.Ordered, (std::vector<std::string>{"Failed\t" + h263 + "\tCannot create the output folder " +
                                                     (out / "sub").string() + ": " + Reason(expected)}));
  EXPECT_TRUE(FilesIn(out).empty());
}

}  // namespace

TEST(ConvertHostile, FolderWithoutWritePermissionFailsEachFile) {
  const fs::path dir = Scratch("no_permission");
  const fs::path out = dir / "out";
  fs::create_directories(out);
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_exec);
  ExpectUnwritableFolderFailsEachFile(dir, out, EACCES);
  fs::permissions(out, fs::perms::owner_all, fs::perm_options::add);
}

TEST(ConvertHostile, ReadOnlyFileSystemFailsEachFile) {
  const fs::path dir = Scratch("read_only");
  TMount mounted(dir / "mount", MS_RDONLY, "size=64k");
  if (!mounted.Mounted) GTEST_SKIP() << "mounting a file system needs root with CAP_SYS_ADMIN: " << mounted.Error;
  ExpectUnwritableFolderFailsEachFile(dir, mounted.Dir, EROFS);
}

namespace {

// A disk that fills up part-way: what fits is done and complete, what does not fails with the
// system's reason after the engine's message, and leaves nothing. The audio-only output takes about
// 550 kB, the H.263 one about 610 kB: room for one of them.
void ExpectOnlyTheFirstFits(const fs::path& dir, const fs::path& out, TLimits limits, int expected) {
  const std::string memo = Fixture(fx::kAudioOnly), h263 = Fixture(fx::kH263Aac);
  TResult r = Convert({"-q", "-o", out.string(), memo, h263}, dir, limits);
  EXPECT_EQ(r.Exit, 1) << r.Err;
  ASSERT_EQ(r.Ordered.size(), 2u) << r.Out << r.Err;
  EXPECT_EQ(r.Ordered[0], "Done\t" + memo + "\t" + Avi(out, "audio_only"));
  const std::string failed = "Failed\t" + h263 + "\t";
  EXPECT_EQ(r.Ordered[1].rfind(failed, 0), 0u) << r.Ordered[1];
  EXPECT_TRUE(r.Ordered[1].ends_with(": " + Reason(expected))) << r.Ordered[1];
  EXPECT_NE(r.Ordered[1].find(Avi(out, "h263_aac")), std::string::npos) << "names the file: " << r.Ordered[1];
  EXPECT_EQ(FilesIn(out), std::set<std::string>{"audio_only (AVI Video).avi"});
  EXPECT_TRUE(avi_check::CompleteAvi(Avi(out, "audio_only"), avi_check::kAudioOnly));
}

}  // namespace

TEST(ConvertHostile, FullDiskFailsTheFileThatDoesNotFitAndLeavesNoPart) {
  const fs::path dir = Scratch("full");
  TMount disk(dir / "mount", 0, "size=1m");
  if (!disk.Mounted) GTEST_SKIP() << "mounting a file system needs root with CAP_SYS_ADMIN: " << disk.Error;
  ExpectOnlyTheFirstFits(dir, disk.Dir, {}, ENOSPC);
}

// The same through the file size limit, which any user can set.
TEST(ConvertHostile, FileSizeLimitFailsTheFileThatDoesNotFitAndLeavesNoPart) {
  const fs::path dir = Scratch("size_limit");
  TLimits limits;
  limits.FileSize = 580 * 1024;
  ExpectOnlyTheFirstFits(dir, dir / "out", limits, EFBIG);
}

// Sources the command cannot convert, each with its own reason, the rest converted.
TEST(ConvertHostile, SourcesThatCannotBeConvertedSayWhy) {
  const fs::path dir = Scratch("sources");
  const fs::path out = dir / "out";
  const fs::path folder = dir / "folder.3gp";
  fs::create_directory(folder);
  // 240 characters before the extension: the output's name is over the 255 bytes a name may have.
  const fs::path longName = dir / (std::string(240, 'n') + ".3gp");
  fs::copy_file(Fixture(fx::kH263Aac), longName);
  const std::string missing = (dir / "missing.3gp").string(), empty = Fixture(fx::kEmpty),
                    good = Fixture(fx::kMpeg4Aac);
  TResult r = Convert({"-q", "-o", out.string(), folder.string(), longName.string(), missing, empty, good}, dir);
  EXPECT_EQ(r.Exit, 1);
  ASSERT_EQ(r.Ordered.size(), 5u) << r.Out;
  EXPECT_EQ(r.Ordered[0], "Skipped\t" + folder.string() + "\t" + folder.string() + ": " + Reason(EISDIR));
  EXPECT_EQ(r.Ordered[1], "Failed\t" + longName.string() + "\tCannot create the output file " +
                              Avi(out, std::string(240, 'n')) + ": " + Reason(ENAMETOOLONG));
  EXPECT_EQ(r.Ordered[2].rfind("Skipped\t" + missing + "\t" + missing + ": ", 0), 0u) << r.Ordered[2];
  EXPECT_EQ(r.Ordered[3].rfind("Skipped\t" + empty + "\t" + empty + ": ", 0), 0u) << r.Ordered[3];
  EXPECT_EQ(r.Ordered[4], "Done\t" + good + "\t" + Avi(out, "mpeg4_aac"));
  EXPECT_EQ(FilesIn(out), std::set<std::string>{"mpeg4_aac (AVI Video).avi"});
  EXPECT_TRUE(avi_check::CompleteAvi(Avi(out, "mpeg4_aac"), avi_check::kMpeg4Aac));
}

// Every source is opened when the list is examined, before any is converted. A source deleted
// after that still converts from the open file; one cut short converts what is left of it.
TEST(ConvertHostile, SourcesChangedAfterTheyWereExamined) {
  const fs::path dir = Scratch("changed");
  const fs::path out = dir / "out";
  const fs::path deleted = dir / "deleted.3gp", cut = dir / "cut.3gp", held = dir / "held.3gp";
  fs::copy_file(Fixture(fx::kMpeg4Aac), deleted);
  fs::copy_file(Fixture(fx::kH263Aac), cut);
  ASSERT_EQ(mkfifo(held.c_str(), 0600), 0);
  // The pipe holds the examination after the first two until the test has changed them.
  TProcess process({"-q", "-o", out.string(), deleted.string(), cut.string(), held.string()}, dir);
  const int writer = open(held.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  fs::remove(deleted);
  // The index sits before the pictures and sounds in this file: 60 % of them are lost.
  fs::resize_file(cut, fs::file_size(cut) * 2 / 5);
  close(writer);
  TResult r = convert_process::Collect(process);
  EXPECT_EQ(r.Exit, 1) << r.Err;
  ASSERT_EQ(r.Ordered.size(), 3u) << r.Out;
  EXPECT_EQ(r.Ordered[0], "Done\t" + deleted.string() + "\t" + Avi(out, "deleted"));
  EXPECT_TRUE(avi_check::CompleteAvi(Avi(out, "deleted"), avi_check::kMpeg4Aac));
  EXPECT_EQ(r.Ordered[1], "Done\t" + cut.string() + "\t" + Avi(out, "cut"));
  const transcode_test::TDecoded part = transcode_test::DecodeFile(Avi(out, "cut"));
  EXPECT_TRUE(avi_check::CompleteAvi(Avi(out, "cut"), {176, 144, true}));
  EXPECT_LT(part.VideoSeconds, 2.5) << "what is left, not the whole clip";
  EXPECT_EQ(r.Ordered[2].rfind("Skipped\t" + held.string() + "\t", 0), 0u) << r.Ordered[2];
  EXPECT_EQ(FilesIn(out), (std::set<std::string>{"deleted (AVI Video).avi", "cut (AVI Video).avi"}));
}

// Tabs, newlines, quotes, backslashes and bytes that are not UTF-8: each result line still has
// exactly its fields, and unescaped they give the names back byte for byte.
TEST(ConvertHostile, NamesALineCannotCarryAreEscaped) {
  const fs::path dir = Scratch("names");
  const std::vector<std::string> stems = {"with space and 'quotes\"", "tab\there", "new\nline\rreturn",
                                          "back\\slash\\t", "latin1 \xE9t\xE9", "cut \xE2\x82", "Ünïcödé ✓"};
  std::vector<std::string> args = {"-q"};
  for (const std::string& stem : stems) {
    fs::copy_file(Fixture(fx::kH263Amr), dir / (stem + ".3gp"));
    args.push_back((dir / (stem + ".3gp")).string());
  }
  TResult r = Convert(args, dir);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  ASSERT_EQ(r.Ordered.size(), stems.size()) << r.Out;
  for (size_t i = 0; i < stems.size(); ++i) {
    SCOPED_TRACE(r.Ordered[i]);
    const std::vector<std::string> fields = SplitFields(r.Ordered[i]);
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0], "Done");
    EXPECT_EQ(UnescapeField(fields[1]), args[i + 1]);
    EXPECT_EQ(UnescapeField(fields[2]), Avi(dir, stems[i]));
    for (char c : r.Ordered[i]) EXPECT_FALSE(c == '\r' || (c != '\t' && static_cast<unsigned char>(c) < 0x20));
    EXPECT_TRUE(avi_check::CompleteAvi(Avi(dir, stems[i]), avi_check::kH263Amr));
  }
  EXPECT_EQ(SplitFields(r.Ordered[1])[1], (dir / "tab\\there.3gp").string());
  EXPECT_EQ(SplitFields(r.Ordered[5])[1], (dir / "cut \\xe2\\x82.3gp").string());
  EXPECT_EQ(SplitFields(r.Ordered[6])[1], (dir / "Ünïcödé ✓.3gp").string()) << "valid UTF-8 stays as it is";
}

// Two commands started together on the same sources and folder: the names they claim never
// collide, so every Done line has a file of its own, complete. Both go through the same names at
// the same moment, one source several times over, to make a clash as likely as it can be.
TEST(ConvertHostile, TwoProcessesAtOnceNeverShareAnOutput) {
  const fs::path dir = Scratch("race");
  const fs::path out = dir / "out";
  const std::string tone = Fixture(fx::kToneWav);
  constexpr int kRounds = 10, kCopies = 8;
  std::vector<std::string> args = {"-q", "-o", out.string()};
  args.insert(args.end(), kCopies, tone);
  std::set<std::string> outputs;  // every file a Done line named
  for (int round = 0; round < kRounds; ++round) {
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    TProcess a(args, dir / "a"), b(args, dir / "b");
    for (const TResult& r : {convert_process::Collect(a), convert_process::Collect(b)}) {
      EXPECT_EQ(r.Exit, 0) << r.Err;
      ASSERT_EQ(r.Ordered.size(), size_t{kCopies}) << r.Out;
      for (const std::string& line : r.Ordered) {
        const std::vector<std::string> fields = SplitFields(line);
        ASSERT_EQ(fields.size(), 3u) << line;
        EXPECT_EQ(fields[0], "Done");
        EXPECT_TRUE(outputs.insert(fields[2]).second) << "two Done lines for " << fields[2];
      }
    }
  }
  EXPECT_EQ(FilesIn(out).size(), outputs.size()) << "a file for every Done line, and no other";
  for (const std::string& output : outputs) EXPECT_TRUE(avi_check::CompleteAvi(output, avi_check::kTone));
}
