// Runs the built quorvendale-cli and checks its output, streams and exit codes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TextChecks.h"
#include "fixture_names.h"

namespace fs = std::filesystem;
namespace fx = qv::fixtures;

namespace {

// Builds the path by plain joining and never checks that the file exists, so a test can also get
// the path of a clip that is not there.
std::string Fixture(std::string_view name) {
  return std::string(QV_FIXTURE_DIR) + "/" + std::string(name);
}

// Wraps text in single quotes for the shell that popen starts, turning each embedded quote into
// '\'' (close, escaped quote, reopen); "it's" becomes 'it'\''s', so names with spaces, tabs,
// newlines or backslashes reach the command as one argument.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Exit stays -1 when popen fails or the child did not exit normally, for example when it was
// killed by a signal.
struct TRun {
  int Exit = -1;
  std::string Out;
  std::string Err;
};

// Runs the command through the shell, reading stdout through the pipe while stderr goes to a file
// that is read back after the child ends. Every run truncates and reuses that one file, so runs
// must not overlap.
TRun RunCli(const std::vector<std::string>& args,
            const std::string& exe = QV_BIN_DIR "/quorvendale-cli") {
  fs::path errFile = fs::path(QV_TEST_BUILD_DIR) / "stderr.txt";
  std::string command = Quote(exe);
  for (const std::string& arg : args) command += " " + Quote(arg);
  command += " 2>" + Quote(errFile.string());
  TRun run;
  // The pipe is opened for reading only, so it carries stdout alone.
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.Out.append(buffer, n);
  // pclose waits for the child and returns its wait status; only a normal exit yields a real exit
  // code.
  int status = pclose(pipe);
  run.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The file is read only after pclose, so it holds everything the child wrote.
  std::ifstream err(errFile);
  run.Err.assign(std::istreambuf_iterator<char>(err), {});
  return run;
}

// Always yields at least one part, and a trailing separator leaves a trailing empty part: "a\nb\n"
// split at "\n" gives {"a", "b", ""}. The tests count lines with this in mind, and empty text
// gives {""}.
std::vector<std::string> Split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  size_t start = 0, at;
  while ((at = text.find(separator, start)) != std::string::npos) {
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Padding both sides with newlines matches whole lines only, at the start and end as well, so
// "streams: 2" does not match inside "video_streams: 2".
bool HasLine(const std::string& block, const std::string& line) {
  return ("\n" + block + "\n").find("\n" + line + "\n") != std::string::npos;
}

// Just enough JSON to check that the output parses and to read values back.
struct TJson {
  // For jkBool only the kind is recorded; true and false are not told apart.
  enum EKind { jkNull, jkBool, jkNumber, jkString, jkArray, jkObject } Kind = jkNull;
  double Number = 0;
  std::string Text;
  // Array elements, or object member values in the order they appeared.
  std::vector<TJson> Items;
  // Parallel to Items for objects, so Names[i] names Items[i]; empty for arrays.
  std::vector<std::string> Names;

  // Linear search that returns the first match for a duplicate name; throwing for an absent member
  // is how the tests detect a missing field.
  const TJson& operator[](const std::string& name) const {
    for (size_t i = 0; i < Names.size(); ++i)
      if (Names[i] == name) return Items[i];
    throw std::runtime_error("no member " + name);
  }
  // at() throws std::out_of_range past the end.
  const TJson& operator[](size_t index) const { return Items.at(index); }
};

class TJsonParser {
 public:
  // Keeps a reference, so the text must outlive the parser; ParseJson satisfies this by using the
  // parser within one call.
  explicit TJsonParser(const std::string& text) : Text(text) {}
  // After one value only whitespace may follow, so two objects on one line fail.
  TJson ParseDocument() {
    TJson value = Value();
    Space();
    if (At != Text.size()) Fail("trailing text");
    return value;
  }

 private:
  // The message carries the byte offset reached, to locate the failure.
  [[noreturn]] void Fail(const std::string& why) {
    throw std::runtime_error(why + " at " + std::to_string(At));
  }
  void Space() {
    while (At < Text.size() && std::isspace(static_cast<unsigned char>(Text[At]))) ++At;
  }
  // Skips whitespace before comparing, so callers never call Space themselves before punctuation.
  bool Take(char c) {
    Space();
    if (At < Text.size() && Text[At] == c) return ++At, true;
    return false;
  }
  void Expect(char c) {
    if (!Take(c)) Fail(std::string("expected ") + c);
  }
  // Neither skips whitespace nor checks the following character; Value has already called Space.
  bool Word(const char* word) {
    size_t length = std::strlen(word);
    if (Text.compare(At, length, word) != 0) return false;
    At += length;
    return true;
  }
  std::string String() {
    Expect('"');
    std::string out;
    // Stops at the closing quote or at the end of the text; in the latter case the Expect below
    // fails, which catches an unterminated string.
    while (At < Text.size() && Text[At] != '"') {
      unsigned char c = static_cast<unsigned char>(Text[At++]);
      if (c < 0x20) Fail("raw control character");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (At >= Text.size()) Fail("bad escape");
      char e = Text[At++];
      // Parallel strings: the position of the escape letter in simple picks the byte in meaning,
      // so 'n' at index 5 gives '\n'.
      const std::string simple = "\"\\/bfnrt", meaning = "\"\\/\b\f\n\r\t";
      if (auto p = simple.find(e); p != std::string::npos) {
        out += meaning[p];
      } else if (e == 'u' && At + 4 <= Text.size()) {
        unsigned code = std::stoul(Text.substr(At, 4), nullptr, 16);
        At += 4;
        if (code > 0x7F) Fail("only ASCII escapes expected");
        out += static_cast<char>(code);
      } else {
        Fail("bad escape");
      }
    }
    Expect('"');
    return out;
  }
  // The first non-space character chooses the kind; anything unrecognised falls through to the
  // number scan.
  TJson Value() {
    Space();
    TJson v;
    if (At >= Text.size()) Fail("missing value");
    char c = Text[At];
    if (c == '{') {
      v.Kind = TJson::jkObject;
      ++At;
      // Take handles the empty object before the loop; after the last member a closing brace is
      // required, so a trailing comma fails when Value meets '}'.
      if (!Take('}')) {
        do {
          Space();
          v.Names.push_back(String());
          Expect(':');
          v.Items.push_back(Value());
        } while (Take(','));
        Expect('}');
      }
    } else if (c == '[') {
      v.Kind = TJson::jkArray;
      ++At;
      if (!Take(']')) {
        do {
          v.Items.push_back(Value());
        } while (Take(','));
        Expect(']');
      }
    } else if (c == '"') {
      v.Kind = TJson::jkString;
      v.Text = String();
    } else if (Word("null")) {
      v.Kind = TJson::jkNull;
    } else if (Word("true") || Word("false")) {
      v.Kind = TJson::jkBool;
    } else {
      // Scans the longest run of characters that can appear in a number and gives it to stod; an
      // empty run means no value starts here.
      size_t end = At;
      while (end < Text.size() && std::strchr("-+.eE0123456789", Text[end])) ++end;
      if (end == At) Fail("unexpected character");
      v.Kind = TJson::jkNumber;
      v.Number = std::stod(Text.substr(At, end - At));
      At = end;
    }
    return v;
  }

  const std::string& Text;
  size_t At = 0;
};

// The parser is a temporary, and text outlives it for the whole call.
TJson ParseJson(const std::string& text) { return TJsonParser(text).ParseDocument(); }

// Three files give three blocks separated by one blank line, in argument order.
TEST(CliProbe, PrintsKeyLinesPerFileAndStream) {
  std::string h263 = Fixture(fx::kH263Aac), audio = Fixture(fx::kAudioOnly),
              wav = Fixture(fx::kToneWav);
  TRun run = RunCli({"probe", h263, audio, wav});
  EXPECT_EQ(run.Exit, 0);
  EXPECT_EQ(run.Err, "");
  std::vector<std::string> blocks = Split(run.Out, "\n\n");
  // ASSERT stops the test before blocks is indexed when the count is wrong.
  ASSERT_EQ(blocks.size(), 3u) << run.Out;

  // Each expected line must appear as a whole line of the first block; their order is not checked.
  for (const std::string& line : {"file: " + h263,
                                  std::string("format: mov,mp4,m4a,3gp,3g2,mj2"),
                                  std::string("duration_us: 3000000"),
                                  std::string("streams: 2"),
                                  std::string("audio_streams: 1"),
                                  std::string("video_streams: 1"),
                                  std::string("subtitle_streams: 0"),
                                  std::string("stream.0.type: video"),
                                  std::string("stream.0.codec: h263"),
                                  std::string("stream.0.width: 176"),
                                  std::string("stream.0.height: 144"),
                                  std::string("stream.0.display_aspect: 1.2222"),
                                  std::string("stream.0.pixel_format: yuv420p"),
                                  std::string("stream.0.frame_rate: 15/1"),
                                  std::string("stream.1.type: audio"),
                                  std::string("stream.1.codec: aac"),
                                  std::string("stream.1.channels: 1"),
                                  std::string("stream.1.sample_rate: 8000"),
                                  std::string("stream.1.start_us: 0"),
                                  std::string("stream.1.duration_us: 3000000"),
                                  std::string("stream.1.language: und")})
    EXPECT_TRUE(HasLine(blocks[0], line)) << line << "\n" << blocks[0];

  EXPECT_TRUE(HasLine(blocks[1], "file: " + audio));
  EXPECT_TRUE(HasLine(blocks[1], "video_streams: 0"));
  // The audio-only clip has a single stream, so no stream.1 keys appear.
  EXPECT_EQ(blocks[1].find("stream.1."), std::string::npos);

  // WAV states neither a start time nor a language.
  EXPECT_TRUE(HasLine(blocks[2], "stream.0.start_us: unknown"));
  EXPECT_TRUE(HasLine(blocks[2], "stream.0.language: unknown"));
  EXPECT_TRUE(HasLine(blocks[2], "stream.0.sample_format: s16"));

  // Every non-empty line of every block has the key: value shape that scripts split on.
  for (const std::string& block : blocks) {
    for (const std::string& line : Split(block, "\n")) {
      if (!line.empty()) {
        EXPECT_NE(line.find(": "), std::string::npos) << line;
      }
    }
  }
}

// The display aspect is the one a conversion keeps: the container's pixel shape where it states
// one (square over H.263's own 12:11 pixels), else the bitstream's.
TEST(CliProbe, DisplayAspectIsTheOneAConversionKeeps) {
  // The folder is cleared so the output names built below are the first-choice ones.
  const fs::path dir = fs::path(QV_TEST_BUILD_DIR) / "aspect";
  fs::remove_all(dir);
  const std::string square = Fixture(fx::kH263Aac), wide = Fixture(fx::kH263WidePixels);
  TRun convert = RunCli({"convert", "-q", "--format", "mkv", "-o", dir.string(), square, wide});
  ASSERT_EQ(convert.Exit, 0) << convert.Out << convert.Err;
  // Square pixels over 176×144 give 176/144 = 1.2222; 12:11 pixels give 176×12/11 = 192, and
  // 192/144 = 1.3333. Each aspect must be the same in the source and in its MKV.
  for (const auto& [source, aspect] : {std::pair{square, "1.2222"}, std::pair{wide, "1.3333"}}) {
    const std::string output = (dir / (fs::path(source).stem().string() + " (MKV Video).mkv")).string();
    for (const std::string& file : {source, output}) {
      TRun probe = RunCli({"probe", file});
      EXPECT_TRUE(HasLine(probe.Out, std::string("stream.0.display_aspect: ") + aspect)) << probe.Out;
    }
  }
}

// The clockwise turn a player gives the pictures, from the display matrix; 0 without one.
TEST(CliProbe, ReportsTheDisplayRotation) {
  // The first clip has no display matrix and supplies the 0 case.
  TRun run = RunCli({"probe", Fixture(fx::kH263Aac), Fixture(fx::kRotated), Fixture(fx::kRotated270)});
  EXPECT_EQ(run.Exit, 0);
  std::vector<std::string> blocks = Split(run.Out, "\n\n");
  ASSERT_EQ(blocks.size(), 3u) << run.Out;
  EXPECT_TRUE(HasLine(blocks[0], "stream.0.rotation: 0")) << blocks[0];
  EXPECT_TRUE(HasLine(blocks[1], "stream.0.rotation: 90")) << blocks[1];
  EXPECT_TRUE(HasLine(blocks[2], "stream.0.rotation: 270")) << blocks[2];
  // Rotation is reported alone; width and height stay the stored size, not swapped.
  EXPECT_TRUE(HasLine(blocks[1], "stream.0.width: 176")) << "the stored size";
  TRun json = RunCli({"probe", "--json", Fixture(fx::kRotated)});
  // Searched as raw text, so the JSON must put no space after the colon.
  EXPECT_NE(json.Out.find("\"rotation\":90"), std::string::npos) << json.Out;
}

TEST(CliProbe, FailedFilesReportOnStderrAndOthersStillPrint) {
  std::string good = Fixture(fx::kMpeg4Aac), missing = Fixture("no-such-clip.3gp"),
              truncated = Fixture(fx::kTruncated);
  // The missing file comes first, so a failure before a good file must not stop it; any failure
  // makes the exit 1.
  TRun run = RunCli({"probe", missing, good, truncated});
  EXPECT_EQ(run.Exit, 1);
  EXPECT_EQ(run.Out.rfind("file: " + good + "\n", 0), 0u) << run.Out;
  // Only one file succeeds, so there is a single block and no blank separator.
  EXPECT_EQ(run.Out.find("\n\n"), std::string::npos);
  // Only our lines: the libraries' own messages are silenced.
  std::vector<std::string> lines = Split(run.Err, "\n");
  // Two error lines plus the empty part left by the final newline.
  ASSERT_EQ(lines.size(), 3u) << run.Err;
  EXPECT_EQ(lines[0], "error: " + missing + ": no such file or directory");
  EXPECT_EQ(lines[1].rfind("error: " + truncated + ": ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "");

  TRun verbose = RunCli({"probe", "--verbose", truncated});
  EXPECT_EQ(verbose.Exit, 1);
  // With --verbose the libraries' own messages are let through, giving more than one line.
  EXPECT_GT(Split(verbose.Err, "\n").size(), 2u) << verbose.Err;
}

TEST(CliProbe, JsonObjectPerFileParses) {
  // A name that needs escaping in JSON.
  fs::path odd = fs::path(QV_TEST_BUILD_DIR) / "quote\"back\\slash\ttab.3gp";
  // create_symlink fails if the link already exists, so any link from an earlier run is removed
  // first.
  fs::remove(odd);
  fs::create_symlink(Fixture(fx::kH263Aac), odd);
  TRun run = RunCli({"probe", "--json", odd.string(), Fixture(fx::kToneWav)});
  EXPECT_EQ(run.Exit, 0) << run.Err;
  std::vector<std::string> lines = Split(run.Out, "\n");
  // One JSON object per line: two files, plus the empty part after the last newline.
  ASSERT_EQ(lines.size(), 3u) << run.Out;
  EXPECT_EQ(lines[2], "");

  TJson clip = ParseJson(lines[0]);
  EXPECT_EQ(clip["file"].Text, odd.string());
  EXPECT_EQ(clip["format"].Text, "mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_EQ(clip["streams"].Number, 2);
  ASSERT_EQ(clip["stream"].Items.size(), 2u);
  EXPECT_EQ(clip["stream"][0]["type"].Text, "video");
  EXPECT_EQ(clip["stream"][0]["width"].Number, 176);
  EXPECT_EQ(clip["stream"][0]["frame_rate"].Text, "15/1");
  EXPECT_EQ(clip["stream"][1]["sample_rate"].Number, 8000);
  EXPECT_EQ(clip["stream"][1]["language"].Text, "und");

  TJson tone = ParseJson(lines[1]);
  // The unknown start time that text output writes as "unknown" is null in JSON.
  EXPECT_EQ(tone["stream"][0]["start_us"].Kind, TJson::jkNull);
  EXPECT_EQ(tone["stream"][0]["channels"].Number, 2);
}

// Names JSON and key lines cannot carry as they are: a newline, and bytes that are not UTF-8.
TEST(CliProbe, NamesOfAnyBytesKeepEveryFormatParseable) {
  const fs::path dir = fs::path(QV_TEST_BUILD_DIR) / "odd_names";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // A newline, the byte 0xFF (not UTF-8) and a backslash.
  const fs::path odd = dir / "new\nline\xFF\\.3gp";
  fs::create_symlink(Fixture(fx::kH263Aac), odd);

  TRun json = RunCli({"probe", "--json", odd.string()});
  EXPECT_EQ(json.Exit, 0) << json.Err;
  ASSERT_EQ(Split(json.Out, "\n").size(), 2u) << json.Out;
  EXPECT_TRUE(ValidUtf8(json.Out)) << json.Out;
  TJson facts = ParseJson(Split(json.Out, "\n")[0]);
  EXPECT_EQ(facts["file"].Text, dir.string() + "/new\nline\uFFFD\\.3gp");
  // Every byte of the full path as two lowercase hex digits; digits holds both digits and the
  // terminating NUL.
  std::string hex;
  for (unsigned char c : odd.string()) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", c);
    hex += digits;
  }
  EXPECT_EQ(facts["file_hex"].Text, hex) << "the bytes themselves";
  EXPECT_EQ(facts["streams"].Number, 2);

  TRun text = RunCli({"probe", odd.string()});
  EXPECT_EQ(text.Exit, 0) << text.Err;
  // The text form escapes the newline, the 0xFF byte and the backslash as \n, \xff and \\, the
  // scheme UnescapeField reverses.
  EXPECT_EQ(text.Out.rfind("file: " + dir.string() + "/new\\nline\\xff\\\\.3gp\n", 0), 0u) << text.Out;

  fs::remove(odd);
  TRun missing = RunCli({"probe", odd.string()});
  EXPECT_EQ(missing.Exit, 1);
  // Two parts mean exactly one error line, even though the name contains a newline.
  EXPECT_EQ(Split(missing.Err, "\n").size(), 2u) << "one line: " << missing.Err;
}

TEST(CliProbe, UsageErrorsExitTwo) {
  // Each case must exit 2, print nothing on stdout and start stderr with "error: ".
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"probe"},
      {"probe", "--bogus", Fixture(fx::kH263Aac)},
      {"bogus"},
      {"--bogus"},
      {"probe", "--json"},
      {"probe", "--format"},
  };
  for (const auto& args : cases) {
    TRun run = RunCli(args);
    // Labels a failure by its last argument, or "(none)" for the empty case.
    std::string shown = args.empty() ? "(none)" : args.back();
    EXPECT_EQ(run.Exit, 2) << shown;
    EXPECT_EQ(run.Out, "") << shown;
    EXPECT_EQ(run.Err.rfind("error: ", 0), 0u) << shown << ": " << run.Err;
  }
}

TEST(CliProbe, HelpAndVersion) {
  TRun version = RunCli({"--version"});
  EXPECT_EQ(version.Exit, 0);
  EXPECT_EQ(version.Out, "quorvendale-cli 0.1.0\n");
  // Each subcommand answers --version with the same text as the top level.
  for (const char* command : {"probe", "convert"}) {
    TRun own = RunCli({command, "--version"});
    EXPECT_EQ(own.Exit, 0) << command;
    EXPECT_EQ(own.Out, version.Out) << command;
  }

  TRun help = RunCli({"--help"});
  EXPECT_EQ(help.Exit, 0);
  EXPECT_NE(help.Out.find("probe"), std::string::npos);

  TRun probeHelp = RunCli({"probe", "--help"});
  EXPECT_EQ(probeHelp.Exit, 0);
  EXPECT_NE(probeHelp.Out.find("stream.N.codec"), std::string::npos);
  EXPECT_NE(probeHelp.Out.find("--json"), std::string::npos);
}

TEST(CliProbe, MissingLibrariesExitOne) {
  // A copy of the binary is run from its own folder, away from QV_BIN_DIR; the test expects it to
  // stop at loading libavcodec, print nothing on stdout and exit 1.
  fs::path dir = fs::path(QV_TEST_BUILD_DIR) / "nolibs";
  fs::create_directories(dir);
  fs::copy_file(QV_BIN_DIR "/quorvendale-cli", dir / "quorvendale-cli",
                fs::copy_options::overwrite_existing);
  TRun run = RunCli({"probe", Fixture(fx::kH263Aac)}, (dir / "quorvendale-cli").string());
  EXPECT_EQ(run.Exit, 1);
  EXPECT_EQ(run.Out, "");
  EXPECT_EQ(run.Err.rfind("error: Load libraray libavcodec.so.", 0), 0u) << run.Err;
}

}  // namespace
