// The installed tree as a user gets it: programs started through bin/, the codec libraries found
// beside the programs' real path, the menu entry and its icon.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "AviCheck.h"
#include "TestFiles.h"
#include "fixture_names.h"

// Declared so RunProgram can hand each child the test's own environment, from which SetUpTestSuite
// has already removed DESTDIR.
extern char** environ;

namespace fs = std::filesystem;
namespace fx = qv::fixtures;

namespace {

// Everything the suite writes goes under here; SetUpTestSuite wipes it first, so links and outputs
// from an earlier run never collide with this one.
const fs::path kScratch = fs::path(QV_TEST_BUILD_DIR) / "scratch";
// The install prefix; EverythingLandsUnderThePrefix checks every manifest line against it.
const fs::path kPrefix = kScratch / "prefix";

// Reads the whole file; a file that cannot be opened yields an empty string rather than an error.
std::string ReadFile(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Exit stays -1 when the spawn or the wait fails, or when the child ends by a signal instead of
// exiting.
struct TRun {
  int Exit = -1;
  std::string Out, Err;
};

// Starts args[0] as a path (posix_spawn, not posix_spawnp, so there is no PATH search) with stdin
// on /dev/null and stdout and stderr in files under dir, waits for it, then reads both files back.
TRun RunProgram(const std::vector<std::string>& args, const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
  // A copy, because argv needs mutable char* and args is const.
  std::vector<std::string> all = args;
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Stdin from /dev/null, so a program that reads input gets end of file instead of blocking the
  // test.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  TRun run;
  pid_t pid = -1;
  int status = 0;
  // Exit is set only when the spawn succeeds, this child is the one reaped, and it exited
  // normally.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
      waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    run.Exit = WEXITSTATUS(status);
  posix_spawn_file_actions_destroy(&actions);
  run.Out = ReadFile(out);
  run.Err = ReadFile(err);
  return run;
}

// Key=value lines of one group of a desktop entry file.
std::map<std::string, std::string> DesktopEntry(const fs::path& file, const std::string& group = "Desktop Entry") {
  std::map<std::string, std::string> entry;
  std::istringstream in(ReadFile(file));
  bool inGroup = false;
  // A "[...]" line switches groups, and only the exact header counts: asking for "Desktop Action
  // ConvertAvi" matches "[Desktop Action ConvertAvi]" and no other group.
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) inGroup = line == "[" + group + "]";
    auto eq = line.find('=');
    // The key ends at the first '=', so "Exec=prog --x=1" stores "prog --x=1" under "Exec";
    // nothing is trimmed, and a repeated key keeps its last value.
    if (inGroup && eq != std::string::npos) entry[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return entry;
}

// The install runs once for the whole suite, and every test then works on that one prefix.
class InstallTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Clears earlier runs, so create_symlink in ProbeFindsLibrariesThroughLinks does not hit
    // existing links and the prefix holds only this install.
    fs::remove_all(kScratch);
    // A DESTDIR left in the environment would move the install out of the build tree.
    unsetenv("DESTDIR");
    Install = new TRun(RunProgram(
        {QV_CMAKE_COMMAND, "--install", QV_BUILD_ROOT, "--prefix", kPrefix.string()}, kScratch / "install"));
  }
  static void TearDownTestSuite() { delete Install; }
  // Every test fails early with cmake's output when the install did not exit 0, instead of
  // reporting missing files.
  void SetUp() override { ASSERT_EQ(Install->Exit, 0) << Install->Out << Install->Err; }
  static fs::path Bin(const std::string& program) { return kPrefix / QV_INSTALL_BINDIR / program; }

  // Allocated in SetUpTestSuite and freed in TearDownTestSuite; shared by all tests.
  static TRun* Install;
};
TRun* InstallTest::Install = nullptr;

TEST_F(InstallTest, EverythingLandsUnderThePrefix) {
  // cmake writes this manifest into the build root, one installed path per line.
  std::istringstream manifest(ReadFile(fs::path(QV_BUILD_ROOT) / "install_manifest.txt"));
  int files = 0;
  for (std::string line; std::getline(manifest, line); ++files)
    EXPECT_TRUE(line.starts_with(kPrefix.string() + "/")) << line;
  // Guards against an empty manifest passing the loop above without checking anything.
  EXPECT_GT(files, 0);
}

// lib/ holds exactly the versioned names the programs bind, each pointing at the system's soname
// rather than at a fully versioned file that the next library update replaces.
TEST_F(InstallTest, LibFolderLinksTheSystemSonames) {
  const fs::path link = Bin("quorvendale-cli");
  ASSERT_TRUE(fs::is_symlink(link));
  // A relative link keeps the tree working when the prefix is moved as a whole.
  EXPECT_TRUE(fs::read_symlink(link).is_relative()) << fs::read_symlink(link);
  // lib/ is looked for beside the program's real file, not beside the bin/ link.
  const fs::path lib = fs::canonical(link).parent_path() / "lib";

  const std::map<std::string, int> sonames = {
      {"libavcodec.so", LIBAVCODEC_VERSION_MAJOR},     {"libavfilter.so", LIBAVFILTER_VERSION_MAJOR},
      {"libavformat.so", LIBAVFORMAT_VERSION_MAJOR},   {"libavutil.so", LIBAVUTIL_VERSION_MAJOR},
      {"libswresample.so", LIBSWRESAMPLE_VERSION_MAJOR}, {"libswscale.so", LIBSWSCALE_VERSION_MAJOR}};
  std::vector<std::string> expected, found;
  // The map iterates sorted by base name, and the appended ".<major>" cannot change that order, so
  // expected is already sorted for the comparison below.
  for (const auto& [base, major] : sonames) expected.push_back(base + "." + std::to_string(major));
  for (const auto& entry : fs::directory_iterator(lib)) {
    const std::string name = entry.path().filename().string();
    found.push_back(name);
    ASSERT_TRUE(fs::is_symlink(entry.path())) << name;
    const fs::path target = fs::read_symlink(entry.path());
    EXPECT_TRUE(target.is_absolute()) << name << " -> " << target;
    // The target's file name must equal the link's own name, i.e. the soname, not a fully
    // versioned file.
    EXPECT_EQ(target.filename(), name) << "not the soname: " << target;
    // fs::exists follows the link, so a dangling target fails here.
    EXPECT_TRUE(fs::exists(entry.path())) << name << " -> " << target;
  }
  std::sort(found.begin(), found.end());
  // Sorting found makes the check independent of directory order, and it also catches extra
  // entries in lib/.
  EXPECT_EQ(found, expected);
}

// /proc/self/exe names the real file however the program was reached, so lib/ is found through
// any chain of links; a copy elsewhere has no lib/ beside it and must say so.
TEST_F(InstallTest, ProbeFindsLibrariesThroughLinks) {
  const fs::path links = kScratch / "links";
  fs::create_directories(links / "deeper");
  // An absolute link to the bin/ link, which is itself relative.
  fs::create_symlink(Bin("quorvendale-cli"), links / "direct");
  fs::create_symlink(links / "direct", links / "chained");
  // Resolved from deeper/, so it goes through "chained" and then "direct".
  fs::create_symlink("../chained", links / "deeper" / "relative");
  // A copy of the real file sits in links/, where no lib/ exists.
  fs::copy_file(fs::canonical(Bin("quorvendale-cli")), links / "copy");

  const std::string clip = transcode_test::Fixture(fx::kH263Aac);
  struct TCase {
    fs::path Program;
    bool Binds;
  } cases[] = {{Bin("quorvendale-cli"), true},
               {links / "direct", true},
               {links / "chained", true},
               {links / "deeper" / "relative", true},
               {links / "copy", false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Program);
    // Each case writes to its own folder, named by the program's file name, which differs for all
    // five cases.
    TRun run = RunProgram({c.Program.string(), "probe", clip}, kScratch / "probe" / c.Program.filename());
    if (c.Binds) {
      EXPECT_EQ(run.Exit, 0) << run.Err;
      EXPECT_NE(run.Out.find("video_streams: 1"), std::string::npos) << run.Out;
      EXPECT_NE(run.Out.find("audio_streams: 1"), std::string::npos) << run.Out;
    } else {
      EXPECT_NE(run.Exit, 0);
      // The error message must name the lib/ path that was looked for beside the copy.
      EXPECT_NE(run.Err.find((links / "lib").string()), std::string::npos) << run.Err;
    }
  }
}

TEST_F(InstallTest, ConvertWritesAPlayableAvi) {
  const fs::path out = kScratch / "converted";
  TRun run = RunProgram({Bin("quorvendale-cli").string(), "convert", "-q", "-o", out.string(),
                  transcode_test::Fixture(fx::kH263Aac)},
                 kScratch / "convert");
  ASSERT_EQ(run.Exit, 0) << run.Out << run.Err;
  ASSERT_TRUE(run.Out.starts_with("Done\t")) << run.Out;
  // The output path follows the last tab: "Done\t/s/converted/a.avi\n" gives "/s/converted/a.avi"
  // once the newline below is dropped.
  std::string avi = run.Out.substr(run.Out.rfind('\t') + 1);
  if (!avi.empty() && avi.back() == '\n') avi.pop_back();
  EXPECT_EQ(fs::path(avi).parent_path(), out);

  EXPECT_TRUE(avi_check::CompleteAvi(avi, avi_check::kH263Aac));
}

// The example modules sit in hooks/ beside the programs and are found there by their bare names.
TEST_F(InstallTest, ExampleHookModulesRunFromTheirInstalledFolder) {
  // The hooks folder is located, like lib/, from the program's real path.
  const fs::path hooks = fs::canonical(Bin("quorvendale-cli")).parent_path() / "hooks";
  for (const char* name : {"qv_hook_grayscale.so", "qv_hook_box.so"})
    EXPECT_TRUE(fs::is_regular_file(hooks / name)) << hooks / name;
  const fs::path out = kScratch / "hooked";
  // Only the bare module name is passed, so the program must resolve it in its own hooks/ folder.
  TRun run = RunProgram({Bin("quorvendale-cli").string(), "convert", "-q", "-o", out.string(), "--set",
                         "vhook=qv_hook_grayscale.so",
                         transcode_test::Fixture(fx::kH263Aac)},
                        kScratch / "hooked-run");
  EXPECT_EQ(run.Exit, 0) << run.Out << run.Err;
  EXPECT_TRUE(run.Out.starts_with("Done\t")) << run.Out;
  // The output name is fixed here, so a change in output naming fails this test.
  EXPECT_TRUE(avi_check::CompleteAvi((out / "h263_aac (AVI Video).avi").string(), avi_check::kH263Aac));
}

// The menu entry starts the installed window program and names an installed icon; without the
// window program there is no entry that would start nothing.
TEST_F(InstallTest, MenuEntryMatchesTheWindowProgram) {
  const fs::path share = kPrefix / QV_INSTALL_DATADIR;
  const fs::path desktop = share / "applications" / "quorvendale.desktop";
  const fs::path icon = share / "icons" / "hicolor" / "scalable" / "apps" / "quorvendale.svg";
  if (!QV_WINDOW_TARGET) {
    // symlink_status also counts a dangling link as present, which the window-less build must not
    // leave either.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Bin("quorvendale"))));
    EXPECT_FALSE(fs::exists(desktop));
    EXPECT_FALSE(fs::exists(icon));
    return;
  }
  ASSERT_TRUE(fs::is_symlink(Bin("quorvendale")));
  EXPECT_TRUE(fs::read_symlink(Bin("quorvendale")).is_relative());
  const fs::path real = fs::canonical(Bin("quorvendale"));
  EXPECT_TRUE(fs::is_regular_file(real));
  EXPECT_EQ(access(real.c_str(), X_OK), 0);
  // Both programs must sit in the same real folder so they share one lib/.
  EXPECT_EQ(real.parent_path(), fs::canonical(Bin("quorvendale-cli")).parent_path()) << "lib/ is shared";

  ASSERT_TRUE(fs::is_regular_file(desktop));
  EXPECT_EQ(ReadFile(desktop), ReadFile(fs::path(QV_DATA_DIR) / "quorvendale.desktop"));
  auto entry = DesktopEntry(desktop);
  // Exec's program is its first word: "quorvendale %F" gives "quorvendale", which must exist in
  // bindir.
  const std::string exec = entry["Exec"].substr(0, entry["Exec"].find(' '));
  EXPECT_TRUE(fs::exists(Bin(exec))) << entry["Exec"];
  // The file manager's actions start the same program converting the chosen files to their format.
  EXPECT_EQ(entry["Actions"], "ConvertAvi;ConvertMp4;ConvertMp3;");
  struct TAction {
    const char *Id, *Name, *Format;
  };
  for (const TAction& a : {TAction{"ConvertAvi", "Convert to AVI", "avi"}, TAction{"ConvertMp4", "Convert to MP4", "mp4"},
                           TAction{"ConvertMp3", "Convert to MP3", "mp3"}}) {
    auto action = DesktopEntry(desktop, std::string("Desktop Action ") + a.Id);
    EXPECT_EQ(action["Name"], a.Name);
    EXPECT_EQ(action["Exec"], exec + " --convert --format " + a.Format + " %F");
  }
  // Icon holds the bare name; appending ".svg" in the scalable apps folder must give the installed
  // icon.
  EXPECT_EQ(share / "icons" / "hicolor" / "scalable" / "apps" / (entry["Icon"] + ".svg"), icon);
  ASSERT_TRUE(fs::is_regular_file(icon));
  EXPECT_EQ(ReadFile(icon), ReadFile(fs::path(QV_DATA_DIR) / "quorvendale.svg"));
}

}  // namespace

// The installed completion loads in bash and offers the commands, every long option the help of
// `convert` names, the formats and files, with "--format=" written either way.
TEST_F(InstallTest, BashCompletionOffersCommandsOptionsFormatsAndFiles) {
  const fs::path script = kPrefix / QV_INSTALL_DATADIR / "bash-completion" / "completions" / "quorvendale-cli";
  ASSERT_TRUE(fs::is_regular_file(script));
  const fs::path dir = kScratch / "completion";
  fs::create_directories(dir / "clips");
  // The space in the name checks that completion keeps file names with spaces whole.
  std::ofstream(dir / "clips" / "phone clip.3gp") << "x";
  const std::string program = Bin("quorvendale-cli").string();
  // Each case: the words of the line, the last being completed; one reply a line.
  auto complete = [&](const std::vector<std::string>& words) {
    std::string list;
    for (const std::string& word : words) list += " '" + word + "'";
    // set -u makes a reference to an unset variable inside the completion fail the run, which the
    // exit and stderr checks then report.
    const std::string code = "set -u; source \"$1\"; cd \"$2\"; COMP_WORDS=(" + list + "); COMP_CWORD=" +
                             std::to_string(words.size() - 1) +
                             "; _quorvendale_cli; printf '%s\\n' \"${COMPREPLY[@]}\"; complete -p quorvendale-cli";
    TRun run = RunProgram({"/bin/bash", "--norc", "-c", code, "bash", script.string(), dir.string()}, dir);
    EXPECT_EQ(run.Exit, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    std::vector<std::string> lines;
    std::istringstream in(run.Out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_FALSE(lines.empty());
    if (!lines.empty()) {
      // "complete -p" printed last proves that sourcing registered the function for this command;
      // that line is removed before the replies are compared.
      EXPECT_EQ(lines.back(), "complete -F _quorvendale_cli quorvendale-cli");
      lines.pop_back();
    }
    // Sorted so the comparisons ignore reply order and binary_search below works.
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  using TLines = std::vector<std::string>;
  EXPECT_EQ(complete({program, ""}), (TLines{"--help", "--version", "convert", "probe"}));
  EXPECT_EQ(complete({program, "convert", "--format", ""}), (TLines{"avi", "mkv", "mp3", "mp4"}));
  // Bash's default word breaks split "--format=m" into "--format", "=" and "m", so this is the
  // split form, while the next line passes it as one word.
  EXPECT_EQ(complete({program, "convert", "--format", "=", "m"}), (TLines{"mkv", "mp3", "mp4"}));
  EXPECT_EQ(complete({program, "convert", "--format=m"}), (TLines{"--format=mkv", "--format=mp3", "--format=mp4"}));
  EXPECT_EQ(complete({program, "convert", "--progress", ""}), (TLines{"json", "text"}));
  EXPECT_EQ(complete({program, "convert", "cl"}), (TLines{"clips"}));
  EXPECT_EQ(complete({program, "convert", "clips/"}), (TLines{"clips/phone clip.3gp"}));
  EXPECT_EQ(complete({program, "convert", "-o", "cl"}), (TLines{"clips"}));

  // Every long option the help names is offered after "--".
  TRun help = RunProgram({program, "convert", "--help"}, dir);
  std::set<std::string> named;
  // Scans the help for each "--": e.g. "  --format FMT" yields "--format", while a lone "--", a
  // "--" followed by a non-letter, or one preceded by '-' is skipped; the at == 0 check keeps at -
  // 1 in range.
  for (size_t at = 0; (at = help.Out.find("--", at)) != std::string::npos; at += 2) {
    size_t end = at + 2;
    while (end < help.Out.size() && (std::isalnum(static_cast<unsigned char>(help.Out[end])) || help.Out[end] == '-'))
      ++end;
    if (end > at + 2 && std::isalpha(static_cast<unsigned char>(help.Out[at + 2])) && (at == 0 || help.Out[at - 1] != '-'))
      named.insert(help.Out.substr(at, end - at));
  }
  // Completing after "--" must list at least every option found in the help; extra offers are
  // allowed.
  const TLines offered = complete({program, "convert", "--"});
  for (const std::string& option : named)
    EXPECT_TRUE(std::binary_search(offered.begin(), offered.end(), option)) << option << " is not offered";
}
