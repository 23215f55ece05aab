// The Debian package as a user installs it: what it declares, what it holds, and that the
// programs it holds convert once unpacked, with nothing from the build tree.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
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

namespace fs = std::filesystem;
namespace fx = qv::fixtures;

namespace {

// Kept apart from the install test's scratch folder, since both wipe theirs.
const fs::path kScratch = fs::path(QV_TEST_BUILD_DIR) / "package-scratch";

// Runs a shell command line; returns its exit status and what it wrote on stdout.
std::pair<int, std::string> Shell(const std::string& command) {
  std::string out;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {-1, out};
  char buffer[4096];
  // Reads in chunks until fread returns 0, so output of any length is kept.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Single quotes keep paths with spaces as one shell word.
std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

class PackageTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    fs::remove_all(kScratch);
    fs::create_directories(kScratch);
    unsetenv("DESTDIR");
    // cpack is taken from the same folder as the cmake that configured the build.
    const fs::path cpack = fs::path(QV_CMAKE_COMMAND).parent_path() / "cpack";
    auto [status, out] = Shell(Quoted(cpack) + " -G DEB -B " + Quoted(kScratch) + " --config " +
                               Quoted(fs::path(QV_BUILD_ROOT) / "CPackConfig.cmake") + " 2>&1");
    Log = new std::string(out);
    // If several .deb files turn up, whichever the directory iteration yields last is kept.
    for (const auto& entry : fs::directory_iterator(kScratch))
      if (entry.path().extension() == ".deb") Deb = new fs::path(entry.path());
    // Unpacked without installing, so the tests inspect the files exactly as the package holds
    // them.
    if (Deb) Shell("dpkg-deb -x " + Quoted(*Deb) + " " + Quoted(kScratch / "root"));
  }
  static void TearDownTestSuite() {
    delete Deb;
    delete Log;
  }
  // Every test fails with cpack's log when no package was made.
  void SetUp() override { ASSERT_NE(Deb, nullptr) << *Log; }

  static std::string Field(const std::string& name) {
    // dpkg-deb -f prints the field's value; the trailing newlines are dropped so it compares as a
    // plain string.
    std::string value = Shell("dpkg-deb -f " + Quoted(*Deb) + " " + name).second;
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }
  static fs::path Root() { return kScratch / "root"; }

  static fs::path* Deb;
  static std::string* Log;
};
fs::path* PackageTest::Deb = nullptr;
std::string* PackageTest::Log = nullptr;

// The codec libraries are opened at run time, so nothing but the package's own list brings them
// in: each must be named, by the package the system really has for that soname.
TEST_F(PackageTest, DeclaresTheCodecLibrariesAndTheWindowToolkit) {
  EXPECT_EQ(Field("Package"), "quorvendale");
  EXPECT_EQ(Field("Version"), QV_VERSION);
  // Compares only the first five characters of the output, e.g. "amd64\n" gives "amd64".
  EXPECT_EQ(Field("Architecture"), Shell("dpkg --print-architecture").second.substr(0, 5));
  EXPECT_EQ(*Deb, kScratch / ("quorvendale_" + std::string(QV_VERSION) + "_" + Field("Architecture") + ".deb"));

  std::vector<std::string> depends;
  std::istringstream list(Field("Depends"));
  // Splits Depends on commas, drops leading spaces and any version constraint: " libfoo1 (>= 2)"
  // becomes "libfoo1".
  for (std::string item; std::getline(list, item, ',');) {
    item.erase(0, item.find_first_not_of(' '));
    depends.push_back(item.substr(0, item.find(' ')));
  }
  const std::map<std::string, int> codec = {
      {"libavcodec", LIBAVCODEC_VERSION_MAJOR},     {"libavfilter", LIBAVFILTER_VERSION_MAJOR},
      {"libavformat", LIBAVFORMAT_VERSION_MAJOR},   {"libavutil", LIBAVUTIL_VERSION_MAJOR},
      {"libswresample", LIBSWRESAMPLE_VERSION_MAJOR}, {"libswscale", LIBSWSCALE_VERSION_MAJOR}};
  std::vector<std::string> wanted;
  // The package name is the library name followed by its major, e.g. libavutil with major N gives
  // "libavutilN".
  for (const auto& [name, major] : codec) wanted.push_back(name + std::to_string(major));
  if (QV_WINDOW_TARGET) wanted.push_back("libqt6widgets6");
  for (const std::string& package : wanted) {
    EXPECT_NE(std::find(depends.begin(), depends.end(), package), depends.end())
        << package << " missing from: " << Field("Depends");
    // The named package must be installed here, which shows the name is one this system uses for
    // that library.
    auto [status, state] = Shell("dpkg-query -W -f='${Status}' " + package + " 2>/dev/null");
    EXPECT_EQ(state, "install ok installed") << package << " is no package of this system";
  }
}

// Installed-Size is what the package's own files take, as dpkg counts them: each file and link by
// its own size in whole KiB, each folder as 1 KiB. The codec libraries lib/ points at belong to
// other packages.
TEST_F(PackageTest, InstalledSizeCountsItsOwnFiles) {
  uintmax_t kib = 0;
  for (const auto& entry : fs::recursive_directory_iterator(Root())) {
    // Directories keep bytes = 1, so each counts as exactly 1 KiB.
    uintmax_t bytes = 1;
    if (entry.is_symlink())
      bytes = fs::read_symlink(entry.path()).string().size();
    else if (entry.is_regular_file())
      bytes = entry.file_size();
    // Rounds up per entry: a 1025-byte file adds 2 KiB and a 10-byte link adds 1.
    kib += (bytes + 1023) / 1024;
  }
  EXPECT_EQ(Field("Installed-Size"), std::to_string(kib));
}

TEST_F(PackageTest, HoldsProgramsLinksModulesMenuEntryIconAndManualPages) {
  const fs::path usr = Root() / "usr";
  std::vector<std::string> programs = {"quorvendale-cli"};
  if (QV_WINDOW_TARGET) programs.push_back("quorvendale");
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    const fs::path link = usr / "bin" / program;
    ASSERT_TRUE(fs::is_symlink(link));
    // A relative link into usr/lib/quorvendale, so the package's bin/ entries resolve wherever the
    // root is unpacked.
    EXPECT_EQ(fs::read_symlink(link), fs::path("../lib/quorvendale") / program);
    EXPECT_TRUE(fs::is_regular_file(usr / "lib" / "quorvendale" / program));
    // Debugging information stays out of the package.
    EXPECT_EQ(Shell("objdump -h " + Quoted(usr / "lib" / "quorvendale" / program) +
                    " | grep -c '\\.debug_'").second, "0\n");
    // Manual pages are expected only when the build generates them.
    if (QV_HELP2MAN) {
      const fs::path page = usr / "share" / "man" / "man1" / (program + ".1.gz");
      ASSERT_TRUE(fs::is_regular_file(page));
      const std::string text = Shell("zcat " + Quoted(page)).second;
      EXPECT_NE(text.find(".SH SYNOPSIS"), std::string::npos) << text;
      // The window program's page must mention --version, the command-line program's page must
      // have the convert command section.
      EXPECT_NE(text.find(program == "quorvendale" ? "\\-\\-version" : ".SH \"COMMAND CONVERT\""),
                std::string::npos) << text;
    }
  }
  for (const char* module : {"qv_hook_grayscale.so", "qv_hook_box.so"})
    EXPECT_TRUE(fs::is_regular_file(usr / "lib" / "quorvendale" / "hooks" / module)) << module;
  for (const auto& entry : fs::directory_iterator(usr / "lib" / "quorvendale" / "lib")) {
    ASSERT_TRUE(fs::is_symlink(entry.path()));
    // Links must point at system library paths, never into the build tree.
    EXPECT_TRUE(fs::read_symlink(entry.path()).string().starts_with("/usr/lib/"))
        << fs::read_symlink(entry.path());
  }
  if (QV_WINDOW_TARGET) {
    EXPECT_TRUE(fs::is_regular_file(usr / "share" / "applications" / "quorvendale.desktop"));
    EXPECT_TRUE(fs::is_regular_file(usr / "share" / "icons" / "hicolor" / "scalable" / "apps" / "quorvendale.svg"));
  }
}

TEST_F(PackageTest, UnpackedProgramConvertsAPhoneClip) {
  const fs::path out = kScratch / "converted";
  fs::create_directories(out);
  // Runs the program from the unpacked tree; 2>&1 puts any errors into result so the assertions
  // can show them.
  auto [status, result] =
      Shell(Quoted(Root() / "usr" / "bin" / "quorvendale-cli") + " convert -q -o " + Quoted(out) + " " +
            Quoted(transcode_test::Fixture(fx::kH263Amr)) + " 2>&1");
  ASSERT_EQ(status, 0) << result;
  ASSERT_TRUE(result.starts_with("Done\t")) << result;
  // The output path is what follows the last tab, with the trailing newline dropped below.
  std::string avi = result.substr(result.rfind('\t') + 1);
  if (!avi.empty() && avi.back() == '\n') avi.pop_back();

  EXPECT_TRUE(avi_check::CompleteAvi(avi, avi_check::kH263Amr));
}

}  // namespace
