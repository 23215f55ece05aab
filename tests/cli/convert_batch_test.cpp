// `convert` over whole folders as batches are run: trees mirrored under the output folder, re-runs
// of a stopped batch, JSON lines for scripts, and the README's recipe for several machines.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AviCheck.h"
#include "ConvertProcess.h"
#include "JsonParse.h"
#include "TestMedia.h"
#include "fixture_names.h"

namespace fs = std::filesystem;
namespace fx = qv::fixtures;
using namespace std::chrono_literals;
using convert_process::Convert;
using convert_process::TProcess;
using convert_process::TResult;
using json_parse::ParseJson;
using json_parse::TJson;
using testmedia::Fixture;

namespace {

fs::path Scratch(const std::string& name) { return testmedia::Scratch("convert_batch", name); }

void Copy(std::string_view fixture, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(Fixture(fixture), to);
}

std::string Avi(const fs::path& folder, const std::string& stem, const std::string& number = {}) {
  return (folder / (stem + " (AVI Video" + number + ").avi")).string();
}

// A name as the result lines write it.
std::string Escaped(const std::string& name) {
  std::string out;
  for (char c : name) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

void WaitFor(TProcess& process, const std::string& mark) {
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (process.Stderr().find(mark) == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(process.Stderr().find(mark), std::string::npos) << process.Stderr();
}

}  // namespace

// Media in folders within folders, a file that is no media, a link back up the tree and a name with
// a newline: the tree is mirrored under -o in name order, without -o each output lands beside its
// source, and the non-media file and the loop have lines only with --verbose.
TEST(ConvertBatch, FolderTreeIsMirroredUnderTheOutputFolder) {
  const fs::path dir = Scratch("tree");
  const fs::path phone = dir / "Phone", out = dir / "out";
  const std::string odd = "new\nline";
  Copy(fx::kH263Aac, phone / "2024" / "clip.3gp");
  Copy(fx::kText, phone / "2024" / "notes.txt");
  Copy(fx::kAudioOnly, phone / "b" / (odd + ".3gp"));
  fs::create_directory_symlink("..", phone / "b" / "loop");
  const std::string single = Fixture(fx::kMpeg4Aac);

  // Given as "Phone/" from its parent, a folder keeps its own name in the mirrored tree.
  TResult r = Convert({"-q", "-o", out.string(), "Phone/", single}, dir, {.WorkingFolder = dir});
  EXPECT_EQ(r.Exit, 0) << r.Out << r.Err;
  EXPECT_EQ(r.Ordered, (std::vector<std::string>{
                           "Done\tPhone/2024/clip.3gp\t" + Avi(out / "Phone/2024", "clip"),
                           "Done\tPhone/b/" + Escaped(odd) + ".3gp\t" + Escaped(Avi(out / "Phone/b", odd)),
                           "Done\t" + single + "\t" + Avi(out, "mpeg4_aac")}));
  EXPECT_TRUE(avi_check::CompleteAvi(Avi(out / "Phone/2024", "clip"), avi_check::kH263Aac));
  EXPECT_TRUE(avi_check::CompleteAvi(Avi(out / "Phone/b", odd), avi_check::kAudioOnly));
  EXPECT_TRUE(avi_check::CompleteAvi(Avi(out, "mpeg4_aac"), avi_check::kMpeg4Aac));

  // Again into the same tree: nothing is overwritten.
  r = Convert({"-q", "-o", out.string(), phone.string()}, dir);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  ASSERT_EQ(r.Ordered.size(), 2u) << r.Out;
  EXPECT_EQ(r.Ordered[0], "Done\t" + (phone / "2024/clip.3gp").string() + "\t" + Avi(out / "Phone/2024", "clip", " [1]"));

  // Without -o, beside each source; --verbose names what it left out.
  r = Convert({"-q", "--verbose", phone.string()}, dir);
  EXPECT_EQ(r.Exit, 0) << r.Out << r.Err;
  const std::string notes = (phone / "2024/notes.txt").string(), loop = (phone / "b/loop").string();
  ASSERT_EQ(r.Ordered.size(), 4u) << r.Out;
  EXPECT_EQ(r.Ordered[0], "Done\t" + (phone / "2024/clip.3gp").string() + "\t" + Avi(phone / "2024", "clip"));
  EXPECT_EQ(r.Ordered[1].rfind("Skipped\t" + notes + "\t" + notes + ": ", 0), 0u) << r.Ordered[1];
  EXPECT_EQ(r.Ordered[2], "Skipped\t" + loop + "\t" + loop + ": a link to a folder already converted");
  EXPECT_EQ(r.Ordered[3], "Done\t" + Escaped((phone / "b" / (odd + ".3gp")).string()) + "\t" +
                              Escaped(Avi(phone / "b", odd)));
  EXPECT_TRUE(avi_check::CompleteAvi(Avi(phone / "b", odd), avi_check::kAudioOnly));

  // A folder with no file at all is no success.
  fs::create_directory(dir / "empty");
  r = Convert({"-q", (dir / "empty").string()}, dir);
  EXPECT_EQ(r.Exit, 1);
  EXPECT_EQ(r.Ordered, std::vector<std::string>{"Skipped\t" + (dir / "empty").string() + "\t" +
                                                (dir / "empty").string() + ": no files in the folder"});
}

// A batch stopped half-way, by Ctrl-C (the running output stays, cut short) or by a kill (a file
// half-written, the later ones claimed and empty): a re-run with --skip-converted leaves out what
// was finished and converts the rest, and a third run has nothing left to do.
TEST(ConvertBatch, SkipConvertedAfterAStopConvertsOnlyTheRest) {
  for (int signal : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    const fs::path dir = Scratch("rerun_" + std::to_string(signal));
    const fs::path batch = dir / "batch", out = dir / "out", mirrored = out / "batch";
    Copy(fx::kH263Aac, batch / "a.3gp");
    fs::create_symlink(testmedia::LongClip(), batch / "b.3gp");
    Copy(fx::kMpeg4Aac, batch / "c.3gp");
    {
      TProcess first({"-j", "1", "-o", out.string(), batch.string()}, dir);
      WaitFor(first, (batch / "b.3gp").string() + ": 25%");
      first.Signal(signal);
      TResult r = convert_process::Collect(first);
      ASSERT_FALSE(r.Ordered.empty()) << r.Err;
      EXPECT_EQ(r.Ordered[0], "Done\t" + (batch / "a.3gp").string() + "\t" + Avi(mirrored, "a"));
    }
    ASSERT_TRUE(fs::exists(Avi(mirrored, "b"))) << "the stopped output is there, cut short";
    // Only a kill leaves the last file's claim.
    const std::string cNumber = signal == SIGKILL ? " [1]" : "";

    TResult r = Convert({"-q", "--skip-converted", "-o", out.string(), batch.string()}, dir);
    EXPECT_EQ(r.Exit, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Ordered, (std::vector<std::string>{
                             "Skipped\t" + (batch / "a.3gp").string() + "\talready converted: " + Avi(mirrored, "a"),
                             "Done\t" + (batch / "b.3gp").string() + "\t" + Avi(mirrored, "b", " [1]"),
                             "Done\t" + (batch / "c.3gp").string() + "\t" + Avi(mirrored, "c", cNumber)}));
    EXPECT_TRUE(avi_check::CompleteAvi(Avi(mirrored, "a"), avi_check::kH263Aac));
    EXPECT_TRUE(avi_check::CompleteAvi(Avi(mirrored, "b", " [1]"), avi_check::kStoppedLong));
    EXPECT_TRUE(avi_check::CompleteAvi(Avi(mirrored, "c", cNumber), avi_check::kMpeg4Aac));

    r = Convert({"-q", "--skip-converted", "-o", out.string(), batch.string()}, dir);
    EXPECT_EQ(r.Exit, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Ordered, (std::vector<std::string>{
                             "Skipped\t" + (batch / "a.3gp").string() + "\talready converted: " + Avi(mirrored, "a"),
                             "Skipped\t" + (batch / "b.3gp").string() + "\talready converted: " +
                                 Avi(mirrored, "b", " [1]"),
                             "Skipped\t" + (batch / "c.3gp").string() + "\talready converted: " +
                                 Avi(mirrored, "c", cNumber)}));
  }
}

// Every line on stdout is a JSON object with every field, for odd names too (a tab, a newline,
// quotes, a backslash, a byte that is not UTF-8), and every line on stderr is a progress object
// whose percentage never goes back, then the summary.
TEST(ConvertBatch, JsonLinesForResultsAndProgress) {
  const fs::path dir = Scratch("json");
  const fs::path clips = dir / "clips", out = dir / "out";
  const std::vector<std::string> names = {"a\tb.3gp", "c\nd.3gp", "q\"uote\\.3gp", "x\xff.3gp"};
  for (const std::string& name : names) Copy(fx::kH263Aac, clips / name);
  fs::create_symlink(testmedia::LongClip(), clips / "long.3gp");
  const std::string text = Fixture(fx::kText), tooLong = (dir / (std::string(240, 'n') + ".3gp")).string();
  fs::copy_file(Fixture(fx::kH263Aac), tooLong);
  TResult r = Convert(
      {"--json", "--progress=json", "--verify", "-j", "2", "-o", out.string(), clips.string(), text, tooLong}, dir);
  EXPECT_EQ(r.Exit, 1) << r.Err;

  ASSERT_EQ(r.Ordered.size(), 7u) << r.Out;
  std::map<std::string, std::string> statusOf;
  for (const std::string& line : r.Ordered) {
    SCOPED_TRACE(line);
    TJson o;
    ASSERT_NO_THROW(o = ParseJson(line));
    for (const char* field :
         {"status", "source", "output", "reason", "duration", "size", "format", "elapsed", "verified"})
      EXPECT_NO_THROW((void)o[field]) << field;
    EXPECT_EQ(o["format"].Text, "avi");
    EXPECT_EQ(o["elapsed"].Kind, TJson::jkNumber);
    // The bytes of a name that is not UTF-8 come back from its hexadecimal form.
    std::string source = o["source"].Text;
    if (source.find("\xEF\xBF\xBD") != std::string::npos) {
      source.clear();
      const std::string hex = o["source_hex"].Text;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) source += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      EXPECT_NO_THROW((void)o["output_hex"]);
    }
    statusOf[source] = o["status"].Text;
    if (o["status"].Text == "Done") {
      EXPECT_EQ(o["verified"].Kind, TJson::jkBool);
      EXPECT_EQ(o["verified"].Number, 1) << "true";
      EXPECT_EQ(o["reason"].Kind, TJson::jkNull);
      ASSERT_EQ(o["output"].Kind, TJson::jkString);
      const std::string output =
          source == (clips / names[3]).string() ? Avi(out / "clips", "x\xff") : o["output"].Text;
      EXPECT_EQ(o["size"].Number, static_cast<double>(fs::file_size(output)));
      const bool isLong = source.ends_with("long.3gp");
      EXPECT_NEAR(o["duration"].Number, isLong ? 120 : 3, 0.2);
      EXPECT_TRUE(avi_check::CompleteAvi(output, isLong ? avi_check::kStoppedLong : avi_check::kH263Aac));
    } else {
      EXPECT_EQ(o["reason"].Kind, TJson::jkString);
      EXPECT_EQ(o["output"].Kind, TJson::jkNull);
      EXPECT_EQ(o["size"].Kind, TJson::jkNull);
      EXPECT_EQ(o["verified"].Kind, TJson::jkNull) << "never checked";
    }
  }
  std::map<std::string, std::string> expected = {{text, "Skipped"}, {tooLong, "Failed"}, {(clips / "long.3gp").string(), "Done"}};
  for (const std::string& name : names) expected[(clips / name).string()] = "Done";
  EXPECT_EQ(statusOf, expected);

  std::map<std::string, double> last;
  size_t progress = 0;
  const std::vector<std::string> errLines = convert_process::Lines(r.Err);
  ASSERT_FALSE(errLines.empty());
  for (size_t i = 0; i < errLines.size(); ++i) {
    SCOPED_TRACE(errLines[i]);
    TJson o;
    ASSERT_NO_THROW(o = ParseJson(errLines[i]));
    if (i + 1 == errLines.size()) {
      EXPECT_EQ(o["summary"]["done"].Number, 5);
      EXPECT_EQ(o["summary"]["failed"].Number, 1);
      EXPECT_EQ(o["summary"]["skipped"].Number, 1);
      continue;
    }
    ++progress;
    for (const char* field : {"seconds", "speed", "eta"}) EXPECT_NO_THROW((void)o[field]) << field;
    const std::string file = o["file"].Text;
    const double percent = o["percent"].Number;
    EXPECT_GE(percent, last[file]);
    EXPECT_LE(percent, 100);
    last[file] = percent;
  }
  EXPECT_EQ(last[(clips / "long.3gp").string()], 100) << "the long clip's end is reported";
  EXPECT_GT(progress, 2u);
}

// The README's recipe for several machines, run as written with this machine as the only login
// (":"): every result line comes back into the one file and every output decodes.
TEST(ConvertBatch, ReadmeRecipeForSeveralMachinesRuns) {
  if (std::system("command -v parallel >/dev/null 2>&1") != 0) GTEST_SKIP() << "GNU parallel is not installed";
  std::ifstream readme(QV_SOURCE_DIR "/README.md");
  std::string recipe;
  bool inRecipe = false, inBlock = false;
  for (std::string line; std::getline(readme, line);) {
    if (line == "<!-- recipe: several machines -->") inRecipe = true;
    else if (inRecipe && line.starts_with("```")) {
      if (inBlock) break;
      inBlock = true;
    } else if (inBlock) recipe += line + "\n";
  }
  ASSERT_NE(recipe.find("parallel"), std::string::npos) << "no recipe in the README";

  const fs::path dir = Scratch("parallel");
  const fs::path clips = dir / "clips";
  Copy(fx::kH263Aac, clips / "2024" / "beach day.3gp");
  Copy(fx::kMpeg4Aac, clips / "2024" / "it's\nodd.3gp");
  Copy(fx::kAudioOnly, clips / "memo.3gp");
  std::ofstream(dir / "machines") << ":\n";
  std::ofstream(dir / "recipe.sh") << "cd \"$1\"\nPATH=\"$2:$PATH\"\n" << recipe;
  const std::string command = "bash " + (dir / "recipe.sh").string() + " " + dir.string() + " " QV_BIN_DIR " 2>" +
                              (dir / "recipe.err").string();
  ASSERT_EQ(std::system(command.c_str()), 0) << convert_process::ReadFile(dir / "recipe.err");

  const std::vector<std::string> lines = convert_process::Lines(convert_process::ReadFile(dir / "results.txt"));
  const std::set<std::string> got(lines.begin(), lines.end());
  EXPECT_EQ(lines.size(), got.size());
  const std::set<std::string> expected = {
      "Done\tclips/2024/beach day.3gp\tclips/2024/beach day (AVI Video).avi",
      "Done\tclips/2024/it's\\nodd.3gp\tclips/2024/it's\\nodd (AVI Video).avi",
      "Done\tclips/memo.3gp\tclips/memo (AVI Video).avi"};
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(avi_check::CompleteAvi(Avi(clips / "2024", "beach day"), avi_check::kH263Aac));
  EXPECT_TRUE(avi_check::CompleteAvi(Avi(clips / "2024", "it's\nodd"), avi_check::kMpeg4Aac));
  EXPECT_TRUE(avi_check::CompleteAvi(Avi(clips, "memo"), avi_check::kAudioOnly));
}
