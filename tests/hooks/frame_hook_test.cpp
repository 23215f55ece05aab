/*
 * Tests the frame-hook loader through the hooktest helpers. A hook line is split into words,
 * AddVideoHook or AddFrameHook loads the named module, calls its Configure with those words and
 * appends the resulting context to a TFrameHookList, and TPicture::Run passes a small test picture
 * through every hook in list order. ReleaseFrameHooks, or the list's destructor, hands each
 * context back to its module's Release. The shipped grayscale and box examples are checked sample
 * by sample. The probe test modules report what they received through exported variables, read
 * with ModuleValue. TLogCapture collects the log so that the exact message behind each result code
 * can be compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hook_test_support.h"

using namespace libbind;
using namespace hooktest;

namespace {

// Registering the environment at static initialisation means gtest sets it up before the first
// test of the program runs, so every test below finds the libraries already bound.
const auto* const BoundLibraries = ::testing::AddGlobalTestEnvironment(new TBoundLibraries);

// A bar anywhere in the text makes bars the only separators, so a path with a space or a "1 2"
// argument stays one word; otherwise blanks and tabs separate. Empty words are dropped either way.
TEST(FrameHookText, SplitsAtBarsWhenThereAreAnyElseAtBlanks) {
  struct Case {
    std::string Text;
    std::vector<std::string> Words;
  } cases[] = {
      {"hook.so -x 3", {"hook.so", "-x", "3"}},
      {"/my hooks/box.so|1 2|#ff0000", {"/my hooks/box.so", "1 2", "#ff0000"}},
      {"  hook.so \t a  ", {"hook.so", "a"}},
      {"hook.so||a|", {"hook.so", "a"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitHookText(c.Text), c.Words) << c.Text;
}

TEST(FrameHookExamples, GrayscaleMakesEveryChromaSampleNeutralAndLeavesTheRest) {
  TFrameHookList list;
  ASSERT_EQ(AddVideoHook(list, ExampleModule("grayscale")), kHookOk);
  // With width 7 the chroma planes are (7+1)/2 = 4 samples wide and (5+1)/2 = 3 rows high, and
  // each row carries 3 padding bytes. The check expects 128 exactly in columns 0 to 3, while the
  // padding columns must keep their earlier values.
  TPicture picture(7, 5, /*padding=*/3);  // odd sizes: the last chroma column and row count too
  for (size_t i = 0; i < picture.Planes[1].size(); ++i) picture.Planes[1][i] = uint8_t(i);
  picture.Run(list);
  for (int plane = 1; plane <= 2; ++plane)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < picture.Linesize[plane]; ++x)
        EXPECT_EQ(picture.At(plane, x, y) == 128, x < 4) << plane << ": " << x << "," << y;
  // 50 is the fill a TPicture starts with, as Drawn below also assumes, so an unchanged luma plane
  // reads 50 everywhere.
  EXPECT_TRUE(std::all_of(picture.Planes[0].begin(), picture.Planes[0].end(),
                          [](uint8_t v) { return v == 50; }));

  // The hook must recognise the pixel format itself: an RGB24 picture passes through with its fill
  // intact.
  TPicture rgb(4, 2);  // not planar YUV: left alone
  rgb.Run(list, AV_PIX_FMT_RGB24);
  EXPECT_EQ(rgb.At(1, 0, 0), 50);
}

TEST(FrameHookExamples, GrayscaleTakesNoArguments) {
  TLogCapture log;
  TFrameHookList list;
  // A refused Configure adds nothing to the list and logs exactly one line naming the module as it
  // was written.
  EXPECT_EQ(AddVideoHook(list, ExampleModule("grayscale") + " 1"), kHookConfigureFailed);
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(log.Taken(),
            std::vector<std::string>{"Failed to Configure " + ExampleModule("grayscale") + "\n"});
}

// Marks where the box put its colour: 'Y' luma, 'C' chroma, '.' untouched.
std::string Drawn(TPicture& picture, int plane, uint8_t value) {
  // Chroma planes are measured as (Width + 1) / 2 by (Height + 1) / 2, but every column up to
  // Linesize is printed, so padding shows as '.' when it is untouched.
  std::string rows;
  int w = plane == 0 ? picture.Width : (picture.Width + 1) / 2;
  int h = plane == 0 ? picture.Height : (picture.Height + 1) / 2;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < picture.Linesize[plane]; ++x) {
      uint8_t v = picture.At(plane, x, y);
      // '?' marks any value that is neither the colour nor the fill, which a partly written or
      // blended sample would produce.
      rows += v == value ? (plane == 0 ? 'Y' : 'C') : v == 50 ? '.' : '?';
      if (x >= w && v != 50) rows += '!';  // written beyond the picture's width
    }
    rows += '/';
  }
  return rows;
}

TEST(FrameHookExamples, BoxFillsItsRectangleInLumaAndTheChromaItShares) {
  TFrameHookList list;
  // 4:2:0 red, limited range: Y 82, Cb 90, Cr 240.
  ASSERT_EQ(AddVideoHook(list, ExampleModule("box") + "|3|1|2|3|#FF0000"), kHookOk);
  TPicture picture(8, 6, /*padding=*/2);
  picture.Run(list);
  EXPECT_EQ(Drawn(picture, 0, 82),
            "........../"
            "...YY...../"
            "...YY...../"
            "...YY...../"
            "........../"
            "........../");
  EXPECT_EQ(Drawn(picture, 1, 90), ".CC.../.CC.../....../");
  EXPECT_EQ(Drawn(picture, 2, 240), ".CC.../.CC.../....../");
}

TEST(FrameHookExamples, BoxIsClippedToThePictureAndUsesFullRangeForJpegFormats) {
  TFrameHookList list;
  // The blank-separated form works as well. The rectangle from (5,4) is cut to the picture's last
  // two columns and last row, so chroma columns 2 and 3 of row 2 change. In the JPEG format white
  // is full-range luma 255 with neutral chroma 128.
  ASSERT_EQ(AddVideoHook(list, ExampleModule("box") + " 5 4 100 100 0xffffff"), kHookOk);
  TPicture picture(7, 5);  // rows exactly as long as the picture: a write past them is caught
  picture.Run(list, AV_PIX_FMT_YUVJ420P);
  EXPECT_EQ(Drawn(picture, 0, 255), "......./......./......./......./.....YY/");
  EXPECT_EQ(Drawn(picture, 1, 128), "..../..../..CC/");
}

TEST(FrameHookExamples, BoxRefusesArgumentsItCannotRead) {
  // Each string is refused: no arguments, too few, too many, a non-number, a negative value, a
  // three-digit colour, a bad hex digit, and a size too large to read.
  for (const char* arguments : {"", "|1|2|3|4", "|1|2|3|4|ff0000|5", "|a|2|3|4|ff0000",
                                "|-1|2|3|4|ff0000", "|1|2|3|4|fff", "|1|2|3|4|#ff00zz",
                                "|1|2|3|99999999999|ff0000"}) {
    TLogCapture log;
    TFrameHookList list;
    EXPECT_EQ(AddVideoHook(list, ExampleModule("box") + arguments), kHookConfigureFailed)
        << arguments;
    EXPECT_TRUE(list.Empty());
    EXPECT_EQ(log.Taken(),
              std::vector<std::string>{"Failed to Configure " + ExampleModule("box") + "\n"});
  }
}

TEST(FrameHookModules, ProcessGetsThePictureFormatSizeAndTimeInListOrder) {
  std::string path = TestModule("probe");
  TFrameHookList list;
  ASSERT_EQ(AddVideoHook(list, path + " 1"), kHookOk);
  ASSERT_EQ(AddVideoHook(list, path + "|2"), kHookOk);
  EXPECT_EQ(list.Count(), 2u);
  TPicture picture(6, 4, 0, 0);
  // The time is larger than 32 bits; the probe must still report it unchanged, so the value
  // reaches Process at full 64-bit width.
  picture.Run(list, AV_PIX_FMT_YUV422P, 3'000'000'000'123);
  // Both hooks write the same sample, so the value depends on which context ran first.
  EXPECT_EQ(picture.At(0, 0, 0), 12);  // context 1, then context 2
  EXPECT_EQ(ModuleValue<int>(path, "probe_last_pix_fmt"), AV_PIX_FMT_YUV422P);
  EXPECT_EQ(ModuleValue<int>(path, "probe_last_width"), 6);
  EXPECT_EQ(ModuleValue<int>(path, "probe_last_height"), 4);
  EXPECT_EQ(ModuleValue<int64_t>(path, "probe_last_pts"), 3'000'000'000'123);
}

TEST(FrameHookModules, OneLoadPerFileNameWhateverItsCaseEachAddWithItsOwnContext) {
  std::string path = TestModule("probe");
  TFrameHookList first, second;
  ASSERT_EQ(AddVideoHook(first, path + " 3"), kHookOk);
  std::string shouted = path;
  auto name = shouted.begin() + static_cast<std::ptrdiff_t>(shouted.rfind('/'));
  // Only the file-name part after the last '/' is upper-cased; the folders stay as they are.
  std::transform(name, shouted.end(), name, [](unsigned char c) { return std::toupper(c); });
  // No file has this name: only the loaded copy can answer for it.
  ASSERT_EQ(AddVideoHook(second, shouted + " 4"), kHookOk);
  // One load serves both lists, yet each add has its own Configure, which is why a and b below
  // read 3 and 4.
  EXPECT_EQ(ModuleValue<int>(path, "probe_loads"), 1);

  int releases = ModuleValue<int>(path, "probe_releases");
  TPicture a(2, 2, 0, 0), b(2, 2, 0, 0);
  a.Run(first);
  b.Run(second);
  EXPECT_EQ(a.At(0, 0, 0), 3);
  EXPECT_EQ(b.At(0, 0, 0), 4);
  ReleaseFrameHooks(first);
  EXPECT_TRUE(first.Empty());
  EXPECT_EQ(ModuleValue<int>(path, "probe_releases"), releases + 1);
  ReleaseFrameHooks(second);
  EXPECT_EQ(ModuleValue<int>(path, "probe_releases"), releases + 2);
  // Releasing a list clears it, so a repeated release calls nothing.
  ReleaseFrameHooks(second);  // a second clean-up finds nothing left to release
  EXPECT_EQ(ModuleValue<int>(path, "probe_releases"), releases + 2);
}

TEST(FrameHookModules, ConfigureGetsTheWordsAndARefusalKeepsTheListAsItWas) {
  std::string path = TestModule("probe");
  TLogCapture log;
  TFrameHookList list;
  ASSERT_EQ(AddVideoHook(list, path + "|1"), kHookOk);
  // argc counts the module path as a word: "|1" gives 2, and the argv array ends with a null
  // entry.
  EXPECT_EQ(ModuleValue<int>(path, "probe_last_argc"), 2);
  EXPECT_EQ(ModuleValue<int>(path, "probe_argv_terminated"), 1);
  int releases = ModuleValue<int>(path, "probe_releases");
  // The refused context is not released, and the list keeps only the earlier hook.
  EXPECT_EQ(AddVideoHook(list, path + "|fail"), kHookConfigureFailed);
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_EQ(ModuleValue<int>(path, "probe_releases"), releases);
  EXPECT_EQ(log.Taken(), std::vector<std::string>{"Failed to Configure " + path + "\n"});
}

TEST(FrameHookModules, MissingEntryPoints) {
  TLogCapture log;
  TFrameHookList list;
  // Without Release: processed, and clean-up has nothing to call.
  std::string noRelease = TestModule("no_release");
  ASSERT_EQ(AddVideoHook(list, noRelease + " 5"), kHookOk);
  // Without Configure: fine with no arguments (a null context), refused with some.
  std::string noConfigure = TestModule("no_configure");
  ASSERT_EQ(AddVideoHook(list, noConfigure), kHookOk);
  EXPECT_EQ(AddVideoHook(list, noConfigure + " 1"), kHookMissingEntryPoint);
  // Without Process: refused before Configure runs.
  std::string noProcess = TestModule("no_process");
  EXPECT_EQ(AddVideoHook(list, noProcess + " 1"), kHookMissingEntryPoint);
  // The Process check comes before Configure, so the module's configure counter stays at zero.
  EXPECT_EQ(ModuleValue<int>(noProcess, "probe_configures"), 0);

  EXPECT_EQ(log.Taken(), (std::vector<std::string>{
                             "Failed to find Configure entrypoint in " + noConfigure + "\n",
                             "Failed to find Process entrypoint in " + noProcess + "\n"}));
  ASSERT_EQ(list.Count(), 2u);
  TPicture picture(2, 2, 0, 0);
  picture.Run(list);
  // The value comes from both accepted hooks; the one without Release is processed like any other.
  EXPECT_EQ(picture.At(0, 0, 0), 57);
  ReleaseFrameHooks(list);
  EXPECT_TRUE(list.Empty());
}

TEST(FrameHookModules, MissingFileLogsTheLoadersReason) {
  TLogCapture log;
  TFrameHookList list;
  std::string path = std::string(QV_TEST_BUILD_DIR) + "/modules/absent_hook.so";
  // The logged text is the system loader's own reason after the path.
  EXPECT_EQ(AddVideoHook(list, path + " 1"), kHookLoadFailed);
  EXPECT_TRUE(list.Empty());
  std::vector<std::string> lines = log.Taken();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], path + ": cannot open shared object file: No such file or directory\n");
  // Nothing was remembered for the name: a second try fails the same way.
  EXPECT_EQ(AddVideoHook(list, path), kHookLoadFailed);
}

// A bare file name: the program's own hooks/ folder first (this test program sits where the
// shipped modules' folder is), then the current folder, then PATH's folders in order, and last the
// system loader's search, whose reason is logged when no folder holds the name.
TEST(FrameHookModules, BareNamesAreLookedForBesideTheProgramInTheCurrentFolderAndInPath) {
  namespace fs = std::filesystem;
  const fs::path scratch = fs::path(QV_TEST_BUILD_DIR) / "bare_names";
  fs::remove_all(scratch);
  const fs::path here = scratch / "current", first = scratch / "first", second = scratch / "second";
  for (const fs::path& dir : {here, first, second}) fs::create_directories(dir);
  const fs::path module = TestModule("probe");
  // A file that is no module stands behind every good copy: reaching it would fail the add.
  auto bogus = [](const fs::path& file) { std::ofstream(file) << "not a module"; };
  bogus(here / "qv_hook_grayscale.so");
  fs::copy_file(module, here / "current_hook.so");
  bogus(first / "current_hook.so");
  fs::copy_file(module, second / "path_hook.so");
  bogus(first / "not_a_module_hook.so");

  const fs::path oldDir = fs::current_path();
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  fs::current_path(here);
  // The search list starts with an empty entry, then the first folder, a folder that does not
  // exist, and the second folder; path_hook.so exists only in the last one.
  setenv("PATH", (":" + first.string() + ":/nonexistent:" + second.string()).c_str(), 1);
  TLogCapture log;
  TFrameHookList list;
  EXPECT_EQ(AddVideoHook(list, "qv_hook_grayscale.so"), kHookOk);
  EXPECT_EQ(AddVideoHook(list, "current_hook.so 5"), kHookOk);
  EXPECT_EQ(AddVideoHook(list, "path_hook.so 6"), kHookOk);
  EXPECT_EQ(AddVideoHook(list, "not_a_module_hook.so"), kHookLoadFailed);
  EXPECT_EQ(AddVideoHook(list, "absent_bare_hook.so"), kHookLoadFailed);
  // The working folder and PATH are restored before any ASSERT, so a failing assertion cannot
  // leave later tests in the scratch folder or with the altered PATH.
  fs::current_path(oldDir);
  setenv("PATH", oldPath.c_str(), 1);

  const std::vector<std::string> lines = log.Taken();
  ASSERT_EQ(lines.size(), 2u);
  // The bogus file found in a PATH folder is reported under its full path, whereas a name found
  // nowhere is reported bare.
  EXPECT_EQ(lines[0].find(first.string() + "/not_a_module_hook.so: "), 0u) << lines[0];
  EXPECT_EQ(lines[1], "absent_bare_hook.so: cannot open shared object file: No such file or directory\n");
  ASSERT_EQ(list.Count(), 3u);
  TPicture picture(2, 2, 0, 1);
  picture.Run(list);
  EXPECT_EQ(picture.At(0, 0, 0), 156);  // the copy in the current folder, then the one in PATH
  EXPECT_EQ(picture.At(1, 0, 0), 128);  // and the shipped module
}

TEST(FrameHookModules, AtMostSixtyFourWords) {
  std::string path = TestModule("probe");
  std::string text = path;
  // The module path is the first word, so this builds exactly kMaxHookWords words.
  for (int i = 1; i < kMaxHookWords; ++i) text += " 1";
  TLogCapture log;
  TFrameHookList list;
  ASSERT_EQ(AddVideoHook(list, text), kHookOk);
  EXPECT_EQ(ModuleValue<int>(path, "probe_last_argc"), 64);
  int configures = ModuleValue<int>(path, "probe_configures");
  EXPECT_EQ(AddVideoHook(list, text + " 1"), kHookTooManyWords);
  // 66 entries cover 65 words plus a terminating slot. Both forms are refused before Configure
  // runs, and each refusal logs one line.
  std::vector<char*> argv(66, path.data());
  EXPECT_EQ(AddFrameHook(list, 65, argv.data()), kHookTooManyWords);
  EXPECT_EQ(ModuleValue<int>(path, "probe_configures"), configures);
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_EQ(log.Taken(), std::vector<std::string>(2, "Too many arguments for " + path + "\n"));
}

TEST(FrameHookModules, NoModuleNamed) {
  TFrameHookList list;
  // A blank hook line or zero words names no module, and both are reported as a missing entry
  // point.
  EXPECT_EQ(AddVideoHook(list, "  "), kHookMissingEntryPoint);
  EXPECT_EQ(AddFrameHook(list, 0, nullptr), kHookMissingEntryPoint);
  EXPECT_TRUE(list.Empty());
}

TEST(FrameHookModules, ListReleasesItsContextsWhenDestroyed) {
  std::string path = TestModule("probe");
  int releases;
  {
    TFrameHookList list;
    ASSERT_EQ(AddVideoHook(list, path), kHookOk);
    releases = ModuleValue<int>(path, "probe_releases");
  }
  // Leaving the scope destroys the list, and the destructor releases its one context.
  EXPECT_EQ(ModuleValue<int>(path, "probe_releases"), releases + 1);
}

}  // namespace
