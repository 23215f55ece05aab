/*
 * Runs the convert subcommand. It parses the options into settings, expands the files and folders
 * into numbered slots, and builds one engine task per convertible source, claiming the output name
 * before the task gets its target. While a main loop waits, the converter runs the tasks.
 * Progress, termination and log callbacks find each task's job through its engine pointer and feed
 * a reporter, which prints result lines in slot order. Claims remove failed outputs at once and
 * canceled ones after all tasks are dropped. A watcher thread turns the first stop signal into a
 * cancel and a second into an immediate exit.
 */
#include "ConvertCommand.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "AVProbe.h"
#include "ArgParser.h"
#include "Commands.h"
#include "JobRules.h"
#include "LibraryLoader.h"
#include "MainLoop.h"
#include "OrvAVConverter.h"
#include "ProgressLine.h"
#include "TextEscape.h"

namespace cli {

namespace {

using namespace component;
using Clock = std::chrono::steady_clock;

// Exit codes. Usage returns 2, which is zero or more, so ParseOptions stops and passes it straight
// through.
constexpr int kExitDone = 0;
constexpr int kExitNotAllDone = 1;
constexpr int kExitUsageError = 2;
// After a stop by signal: 128 + its number, as a shell reports a process the signal ended.
int ExitAfterSignal(int signal) { return 128 + signal; }

// Printed by -h/--help, which then stops parsing with exit 0. The format keys themselves are
// checked through jobrules::FindFormatByKey, not against this text.
const char kHelp[] =
    "Usage: quorvendale-cli convert [OPTIONS] FILE|FOLDER...\n"
    "\n"
    "Converts each FILE, and every file under each FOLDER, to the chosen format (default avi):\n"
    "  avi  MS-MPEG4 v2 video at 1,200,000 bit/s, 16-bit PCM audio, 2 channels at 44100 Hz\n"
    "  mp4  H.264 (libx264, constant quality CRF 23, preset fast, yuv420p), AAC 128 kbit/s\n"
    "       stereo, the index at the front of the file\n"
    "  mkv  H.264 and AAC as mp4, in Matroska; subtitles are kept (text as ASS, pictures as\n"
    "       they are)\n"
    "  mp3  MP3 (libmp3lame) 192 kbit/s, 2 channels at 44100 Hz, the sound only\n"
    "A source without video, or with an audio extension, gives an output holding only audio.\n"
    "The frame size is the source's; an odd width or height loses its last column or line.\n"
    "Files the media libraries cannot open are skipped.\n"
    "\n"
    "Folders: every file under a FOLDER is taken, folders within folders too, in name order;\n"
    "links are followed, but never back into a folder already taken. Files in it that are no media\n"
    "are left out silently (with --verbose each gets a Skipped line). With -o the folder's tree is\n"
    "mirrored in DIR: Phone/2024/clip.3gp, given as Phone, goes to DIR/Phone/2024/clip (AVI\n"
    "Video).avi, the folders made as needed; without -o each output goes beside its source.\n"
    "\n"
    "Output names: the source's name with \" (AVI Video)\" before the extension .avi (\" (MP4\n"
    "Video)\" and .mp4, ...), numbered \" (AVI Video [1])\", \" (AVI Video [2])\", ... when the name\n"
    "is taken. Nothing is ever overwritten.\n"
    "\n"
    "Options (short ones bundle and take attached values: -qj2 -oDIR):\n"
    "  -o, --output DIR         write the outputs into DIR (created with its parents); without it\n"
    "                           each output goes beside its source\n"
    "  -j, --jobs N             convert N files at once (default 1), each with its share of the\n"
    "                           cores for its codecs; 0 converts them one after another on the\n"
    "                           main thread (--set codec_threads=N and --set encoder_thread=0\n"
    "                           limit the threads of each file)\n"
    "      --format FORMAT      avi, mp4, mkv or mp3 (default avi)\n"
    "      --list-formats       list the formats with their settings and exit\n"
    "      --set NAME=VALUE     add an engine option line to every output (repeatable), e.g.\n"
    "                           --set t=10 or --set crf=20; a NAME alone sets a flag option;\n"
    "                           a NAME neither the engine nor the codec libraries know is\n"
    "                           reported on stderr and ignored. The format's own lines come\n"
    "                           first, so these override them; the record's fields (the AVI\n"
    "                           parameters among them) are applied after: change those with\n"
    "                           --field\n"
    "      --input-set NAME=VALUE   the same for every input\n"
    "      --field NAME=VALUE   set a field of the output record by its name (repeatable), after\n"
    "                           the format's parameters and the source's facts, so it overrides\n"
    "                           them; e.g. --field VideoCodec=mpeg4, --field FrameSize=320x240,\n"
    "                           --field NoAudio=1\n"
    "      --input-field NAME=VALUE the same for the input record, e.g. --input-field StartMs=5000\n"
    "      --hook-ranges TEXT   run the frame hook modules (--set vhook=MODULE) only within these\n"
    "                           times of the source: START-END in milliseconds, separated by\n"
    "                           commas, e.g. --hook-ranges 0-5000,10000-12000\n"
    "      --list-fields        list the fields --field and --input-field take, with their kinds\n"
    "      --log-level LEVEL    quiet, error, info, debug or all (default quiet): print log lines\n"
    "                           on stderr as \"[task] text\"\n"
    "      --no-autorotate      keep the pictures as stored: a source's display rotation (a\n"
    "                           portrait phone clip) is neither applied to the pictures nor kept\n"
    "                           in the output\n"
    "      --verify             decode each output end to end once it is written and compare it\n"
    "                           with what was converted (the streams, each one's length within\n"
    "                           0.5 s or 1 %, no decoding error): Done only when it passes\n"
    "  -q, --quiet              no progress display and no summary\n"
    "  -v, --verbose            a Skipped line also for each file of a FOLDER that is no media\n"
    "      --skip-converted     leave out a source whose output exists and is complete: under the\n"
    "                           first name (\"clip (AVI Video).avi\") or, while such files exist,\n"
    "                           a numbered one (\"[1]\", ...); complete means it opens and lasts as\n"
    "                           long as its source, within half a second or 2%. A re-run of a\n"
    "                           stopped batch converts only the rest (an output cut short is\n"
    "                           converted again under the next free name). Options that change the\n"
    "                           length (--set t=10) make every output look incomplete\n"
    "      --json               one JSON object per file on stdout instead of the tab lines\n"
    "      --progress MODE      json: progress as JSON objects on stderr; text (default): as below\n"
    "      --version            show the program's version\n"
    "  -h, --help               show this help\n"
    "\n"
    "Progress goes to stderr: a live line per running file on a terminal (percentage, bar, name,\n"
    "frames per second, speed, time left as \"ETA 0:42\"; on a narrow terminal the speed and the\n"
    "bar give way first and the name is shortened from the front), otherwise a line at 25, 50 and\n"
    "75 percent. At the end a summary line, e.g. \"4 Done, 1 Skipped in 0:12, average speed 9.8x\":\n"
    "how many files ended how, the batch's total time and its average speed (seconds of media\n"
    "converted per second).\n"
    "With --progress json, at most four objects a second for each file, one per line:\n"
    "  {\"file\":SOURCE,\"percent\":42,\"seconds\":12.5,\"speed\":3.1,\"eta\":5.2}\n"
    "percent never goes back, speed and eta (seconds left) are null until known.\n"
    "\n"
    "Results go to stdout, one tab-separated line per FILE, in the order the files were given:\n"
    "  Done<TAB>SOURCE<TAB>OUTPUT[<TAB>verified]\n"
    "  Failed<TAB>SOURCE<TAB>MESSAGE\n"
    "  Canceled<TAB>SOURCE[<TAB>OUTPUT]\n"
    "  Skipped<TAB>SOURCE<TAB>REASON\n"
    "Skipped: FILE is no media file the libraries can open, a FOLDER holds no file, or with\n"
    "--skip-converted \"already converted: OUTPUT\". Failed: it could not be converted,\n"
    "or its output could not be created or written (the message names the file and the system's\n"
    "reason); no part of an output is left. With --verify, Done lines end in \"verified\", and an\n"
    "output that fails the check is Failed with what the check found, and kept under the name\n"
    "the message gives. Canceled: OUTPUT is named when the file stopped in the middle stays (it\n"
    "plays up to where it stopped).\n"
    "\n"
    "Each output keeps the source's recording date (its creation time, else its date tags, else\n"
    "the file's time) inside where the format has a place for it, and as its file time; MP4 and\n"
    "MKV also keep the place, all four the title.\n"
    "\n"
    "Escaping: every field is escaped so that a line holds exactly its fields: a backslash is\n"
    "written \\\\, a tab \\t, a newline \\n, a carriage return \\r, and any other control character\n"
    "or byte that is not part of valid UTF-8 \\xHH (two lower-case hexadecimal digits). Other\n"
    "characters are written as they are, so ordinary names read unchanged and every name can be\n"
    "turned back into its bytes. Progress and log lines on stderr are escaped the same way.\n"
    "\n"
    "With --json each line is an object instead:\n"
    "  {\"status\":\"Done\",\"source\":S,\"output\":O,\"reason\":R,\"duration\":D,\"size\":N,\n"
    "   \"format\":\"avi\",\"elapsed\":E}\n"
    "status as the lines' first field; output the file written (null when none stays); reason the\n"
    "message of Failed and Skipped (else null); duration the output's length in seconds and size\n"
    "its bytes (null without output); elapsed the seconds its conversion took; with --verify also\n"
    "verified: true when the output passed its check, false when it failed, else null. A name\n"
    "that is not UTF-8 has its bytes replaced by U+FFFD and comes again as hexadecimal in\n"
    "source_hex or output_hex, as probe --json does.\n"
    "\n"
    "Ctrl-C, SIGTERM and SIGHUP cancel: files being converted are finished early and stay\n"
    "playable, the others are Canceled and leave no file. A second signal exits at once and\n"
    "removes the outputs that were not finished.\n"
    "\n"
    "Exit status: 0 when every file is Done (files left out by --skip-converted and files of a\n"
    "FOLDER that are no media count as done), 1 otherwise, 2 for a usage error; after a cancel\n"
    "130 (Ctrl-C, SIGINT), 143 (SIGTERM) or 129 (SIGHUP).\n";

// Serves both as ParseOptions' usage callback and as the error path of the option callbacks; its
// status of 2 ends parsing.
int Usage(const std::string& message) {
  std::fprintf(stderr, "quorvendale-cli convert: %s\nTry 'quorvendale-cli convert --help'.\n",
               message.c_str());
  return kExitUsageError;
}

// Everything the command line sets, filled by ParseArguments before any file is touched. Format
// starts at the first entry of the format list, which is used when --format is absent.
struct TSettings {
  std::string OutputDir;
  // Kept apart from OutputDir: every choice between mirrored folders and outputs beside their
  // sources tests this flag.
  bool HasOutputDir = false;
  int Jobs = 1;
  const jobrules::TOutputFormat* Format = &jobrules::OutputFormats().front();
  // Raw option lines in command-line order. They are joined with newlines only when a task is
  // built.
  std::vector<std::string> Sets, InputSets;
  // Pairs already checked against a scratch record; they are applied to each real record later, in
  // this order.
  std::vector<std::pair<std::string, std::string>> Fields, InputFields;
  TLogLevel LogLevel = llQuiet;
  std::string HookRanges;
  bool Quiet = false;
  bool Verbose = false;
  bool SkipConverted = false;
  bool Json = false;
  bool JsonProgress = false;
  bool NoAutorotate = false;
  bool Verify = false;
  // Operands from ParseOptions. The list is never empty once ParseArguments returns -1.
  std::vector<std::string> Files;
};

// Splits at the first '=': "crf=20" gives ("crf", "20") and "a=b=c" gives ("a", "b=c"). Text
// without '=', or with an empty name, is refused; an empty value is kept.
bool SplitAssignment(const std::string& text, std::pair<std::string, std::string>& out) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  out = {text.substr(0, eq), text.substr(eq + 1)};
  return true;
}

// Returns 0, which stops ParseOptions, so words after --list-formats are never read.
int ListFormats() {
  for (const auto& format : jobrules::OutputFormats())
    std::printf("%-4s %-18s %s\n", format.Key, format.Label, format.Summary);
  return kExitDone;
}

// Like ListFormats, it ends parsing with exit 0 after printing both field tables.
int ListFields() {
  auto list = [](const char* heading, const std::vector<TFieldKind>& fields) {
    std::printf("%s\n", heading);
    for (const auto& field : fields) std::printf("  %-22s %s\n", field.Name.c_str(), field.Kind.c_str());
  };
  list("--field (output record):", OutputFieldKinds());
  std::printf("\n");
  list("--input-field (input record):", InputFieldKinds());
  return kExitDone;
}

// Returns -1 when parsing went through, else the exit status.
int ParseArguments(const std::vector<std::string>& args, TSettings& s) {
  // Makes the Apply for --field (output true) or --input-field. The name is checked at once, so an
  // error stops the command before any file is probed.
  auto field = [&s](bool output) {
    return [&s, output](const std::string& value) {
      const char* option = output ? "--field" : "--input-field";
      std::pair<std::string, std::string> assignment;
      if (!SplitAssignment(value, assignment)) return Usage(std::string("option '") + option + "' needs NAME=VALUE");
      // Checked now against a scratch record so a bad name never reaches a conversion.
      std::string error;
      // Fresh records on each call, so the check leaves no trace; only the pair itself is kept.
      TOutputOptions outputScratch;
      TInputOptions inputScratch;
      if (output ? !SetOutputField(outputScratch, assignment.first, assignment.second, error)
                 : !SetInputField(inputScratch, assignment.first, assignment.second, error))
        return Usage(option + (": " + error));
      (output ? s.Fields : s.InputFields).push_back(assignment);
      return -1;
    };
  };
  auto optionLine = [&s](bool output) {
    return [&s, output](const std::string& value) {
      // Lines are later joined with '\n', so a value holding a line break would become two option
      // lines; such a value, and an empty one, is refused.
      if (value.empty() || value.find_first_of("\r\n") != std::string::npos)
        return Usage(std::string("option '") + (output ? "--set" : "--input-set") + "' needs one NAME=VALUE option line");
      (output ? s.Sets : s.InputSets).push_back(value);
      return -1;
    };
  };
  const std::vector<TOption> options = {
      {'h', "help", false, [](const std::string&) { return std::fputs(kHelp, stdout), kExitDone; }},
      {0, "version", false, [](const std::string&) { return PrintVersion(); }},
      {'q', "quiet", false, [&s](const std::string&) { return s.Quiet = true, -1; }},
      {'v', "verbose", false, [&s](const std::string&) { return s.Verbose = true, -1; }},
      {0, "skip-converted", false, [&s](const std::string&) { return s.SkipConverted = true, -1; }},
      {0, "json", false, [&s](const std::string&) { return s.Json = true, -1; }},
      {0, "progress", true, [&s](const std::string& value) {
         // Any value other than json or text ends parsing with exit 2.
         if (value != "json" && value != "text") return Usage("option '--progress' needs json or text, not '" + value + "'");
         s.JsonProgress = value == "json";
         return -1;
       }},
      {'o', "output", true, [&s](const std::string& value) {
         if (value.empty()) return Usage("option '-o/--output' needs a folder");
         s.OutputDir = value;
         s.HasOutputDir = true;
         return -1;
       }},
      {'j', "jobs", true, [&s](const std::string& value) {
         // stoi must use up the whole word. "2x" stops after one character and is refused. A word
         // stoi rejects, including the empty one, leaves n at -1 through the catch. "08" parses to
         // 8 and is accepted.
         size_t used = 0;
         int n = -1;
         try {
           n = std::stoi(value, &used);
         } catch (const std::exception&) {
           used = 0;
         }
         if (used != value.size() || n < 0 || n > 64)
           return Usage("option '-j/--jobs' needs a whole number from 0 to 64, not '" + value + "'");
         s.Jobs = n;
         return -1;
       }},
      {0, "format", true, [&s](const std::string& value) {
         // An unknown key leaves Format null and ends parsing with exit 2, so RunConvert never
         // sees it.
         s.Format = jobrules::FindFormatByKey(value);
         if (!s.Format) return Usage("option '--format' needs avi, mp4, mkv or mp3, not '" + value + "'");
         return -1;
       }},
      {0, "list-formats", false, [](const std::string&) { return ListFormats(); }},
      {0, "list-fields", false, [](const std::string&) { return ListFields(); }},
      {0, "set", true, optionLine(true)},
      {0, "input-set", true, optionLine(false)},
      {0, "field", true, field(true)},
      {0, "input-field", true, field(false)},
      {0, "hook-ranges", true, [&s](const std::string& value) { return s.HookRanges = value, -1; }},
      {0, "no-autorotate", false, [&s](const std::string&) { return s.NoAutorotate = true, -1; }},
      {0, "verify", false, [&s](const std::string&) { return s.Verify = true, -1; }},
      {0, "log-level", true, [&s](const std::string& value) {
         // Built once and shared by every parse. The values are the converter's levels, compared
         // later against each log line's level.
         static const std::map<std::string, TLogLevel> kLevels = {
             {"quiet", llQuiet}, {"error", llError}, {"info", llInfo}, {"debug", llDebug}, {"all", llAll}};
         auto it = kLevels.find(value);
         if (it == kLevels.end())
           return Usage("option '--log-level' needs quiet, error, info, debug or all, not '" + value + "'");
         s.LogLevel = it->second;
         return -1;
       }},
  };
  // With "--format mp4 --format avi" the last one wins. The first status of zero or more ends the
  // command: help, version, the lists, or a usage error.
  if (int status = ParseOptions(args, options, s.Files, Usage); status >= 0) return status;
  if (s.Files.empty()) return Usage("no FILE or FOLDER given");
  return -1;
}

// Joins with '\n' and adds no trailing break: {"a", "b"} gives "a\nb" and {} gives "".
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// Always three decimals: 1.5 gives "1.500", 12 gives "12.000".
std::string JsonNumber(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%.3f", value);
  return buffer;
}

// "key":NAME, and "key_hex" with its bytes when the name is not UTF-8 (JSON carries only text).
std::string JsonName(const char* key, const std::string& name) {
  // For the key "file", a name that is not UTF-8 adds a second member, "file_hex", holding
  // HexBytes of the raw name after the text one.
  std::string out = JsonString(key);
  out += ':';
  out += JsonString(name);
  if (!IsValidUtf8(name)) {
    out += ',';
    out += JsonString(std::string(key) + "_hex");
    out += ":\"";
    out += HexBytes(name);
    out += '"';
  }
  return out;
}

// One per slot, held by unique_ptr so its address stays fixed while the reporter's Active list and
// the callbacks hold raw pointers to it.
struct TJob {
  size_t Slot = 0;  // its place in the list of files
  jobrules::TSourceItem Item;
  std::string Source;
  std::string Output;
  int64_t DurationMs = -1;  // the source's, once probed
  // Set only after the task has its target. jobOf compares this pointer with the engine of a
  // callback's index.
  TFFmpeg* Task = nullptr;
  // Set by report. Jobs still unreported after the run are the ones that get Canceled lines.
  bool Reported = false;
  // Progress.
  int Percent = -1;
  // Next quarter to print when stderr is no terminal: 25, then 50, then 75; at 100 no more lines
  // come.
  int NextPlainMark = 25;
  int Fps = 0;
  double Speed = 0;
  double Eta = -1;  // seconds left, -1 unknown
  int32_t LastMs = 0;
  bool Started = false;
  Clock::time_point LastJson{};
  // Time and media position of the first report. Speed and elapsed time are measured from here,
  // not from the run's start.
  Clock::time_point FirstTime;
  int32_t FirstMs = 0;
};

// Result lines on stdout and progress on stderr; every call is made under one mutex.
class TReporter {
 public:
  // JSON progress needs quiet off. A live block needs neither quiet nor JSON and a terminal on
  // stderr. Lines starts with one unfilled slot per file.
  TReporter(bool quiet, bool jsonProgress, size_t files)
      : Quiet(quiet), Json(jsonProgress && !quiet), Live(!quiet && !Json && isatty(STDERR_FILENO)), Lines(files) {}

  // A file's line waits for the lines of the files given before it, so that the output lists
  // the files in their given order whatever order they end in. An empty line holds its place and
  // prints nothing.
  void Result(size_t slot, const std::string& line) {
    std::lock_guard lock(Mutex);
    // Even an empty string fills the slot, so it lets the lines after it through.
    Lines.at(slot) = line;
    // Only the file at Next can release lines. If slots 1 and 2 arrive first, nothing prints; when
    // slot 0 arrives, all three print in order.
    if (Next != slot) return;
    // The progress rows are cleared before result lines and drawn again after, so the two never
    // mix on the terminal.
    ClearBlock();
    for (; Next < Lines.size() && Lines[Next]; ++Next)
      if (!Lines[Next]->empty()) std::fprintf(stdout, "%s\n", Lines[Next]->c_str());
    std::fflush(stdout);
    DrawBlock();
  }
  void LogLine(const std::string& line) {
    std::lock_guard lock(Mutex);
    ClearBlock();
    std::fprintf(stderr, "%s\n", line.c_str());
    DrawBlock();
  }
  void Progress(TJob& job, int32_t currentMs, int32_t totalMs, int32_t fps) {
    std::lock_guard lock(Mutex);
    if (Quiet) return;
    auto now = Clock::now();
    // The first report fixes the start point. The job joins the drawn block only on a live
    // terminal.
    if (!job.Started) {
      job.Started = true;
      job.FirstTime = now;
      job.FirstMs = currentMs;
      if (Live) Active.push_back(&job);
    }
    // Never back, whatever a report says.
    if (totalMs > 0)
      job.Percent = std::max(job.Percent, static_cast<int>(std::min<int64_t>(100, int64_t{currentMs} * 100 / totalMs)));
    job.LastMs = std::max(job.LastMs, currentMs);
    job.Fps = fps;
    double seconds = std::chrono::duration<double>(now - job.FirstTime).count();
    // Speed waits for 0.2 s of wall time. 10 s of media in 2 s gives 5.0.
    if (seconds > 0.2) job.Speed = (currentMs - job.FirstMs) / 1000.0 / seconds;
    // With 60000 ms in total, 10000 reached and a speed of 5.0, 50 s of media is left, which gives
    // 10 s. Without a total or a speed the value is -1.
    job.Eta = totalMs > 0 && job.Speed > 0 ? std::max(0, totalMs - job.LastMs) / 1000.0 / job.Speed : -1;
    if (Json) {
      // At most four a second, and always the end.
      if (job.Percent < 100 && now - job.LastJson < std::chrono::milliseconds(250)) return;
      job.LastJson = now;
      std::string line = "{" + JsonName("file", job.Source);
      line += ",\"percent\":";
      line += job.Percent < 0 ? "null" : std::to_string(job.Percent);
      line += ",\"seconds\":" + JsonNumber(job.LastMs / 1000.0);
      line += ",\"speed\":" + (job.Speed > 0 ? JsonNumber(job.Speed) : std::string("null"));
      line += ",\"eta\":" + (job.Eta >= 0 ? JsonNumber(job.Eta) : std::string("null"));
      std::fprintf(stderr, "%s}\n", line.c_str());
      std::fflush(stderr);
      return;
    }
    if (!Live) {
      // A line for each quarter passed, also when one report passes several (a short file may
      // report only its end): every file gets the same three lines, whatever its speed.
      for (; job.NextPlainMark < 100 && job.Percent >= job.NextPlainMark; job.NextPlainMark += 25)
        std::fprintf(stderr, "%s: %d%%\n", EscapeField(job.Source).c_str(), job.NextPlainMark);
      return;
    }
    // The live block is redrawn at most every 100 ms. Reports in between only update the job's
    // fields, which the next draw shows.
    if (now - LastDraw < std::chrono::milliseconds(100)) return;
    ClearBlock();
    DrawBlock();
  }
  void Finished(TJob& job) {
    std::lock_guard lock(Mutex);
    // Only the live block lists jobs. Taking the job out stops the block from drawing a file that
    // has ended.
    if (!Live) return;
    ClearBlock();
    std::erase(Active, &job);
    DrawBlock();
  }

 private:
  // Moves the cursor up over the Drawn rows, blanks each one, then moves up again so the next
  // output starts where the block began.
  void ClearBlock() {
    if (!Live || Drawn == 0) return;
    std::fprintf(stderr, "\x1b[%dA", Drawn);
    for (int i = 0; i < Drawn; ++i) std::fputs("\x1b[2K\n", stderr);
    std::fprintf(stderr, "\x1b[%dA", Drawn);
    Drawn = 0;
  }
  // A line that wraps takes two rows, and ClearBlock would leave the second behind: each line is
  // fitted to the terminal's width.
  void DrawBlock() {
    if (!Live) return;
    winsize size{};
    // Falls back to 80 columns when the width cannot be read or reads as 0.
    const size_t columns = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    for (TJob* job : Active) {
      const std::string name = EscapeField(std::filesystem::path(job->Source).filename().string());
      std::fprintf(stderr, "\x1b[2K%s\n",
                   ProgressLine(job->Percent, name, job->Fps, job->Speed, columns, job->Eta).c_str());
    }
    // ClearBlock relies on this count to move back over exactly the rows just drawn.
    Drawn = static_cast<int>(Active.size());
    LastDraw = Clock::now();
    std::fflush(stderr);
  }

  std::mutex Mutex;
  bool Quiet;
  bool Json;
  bool Live;
  // One entry per slot: nullopt until the file ends, then its line, which may be empty.
  std::vector<std::optional<std::string>> Lines;
  size_t Next = 0;  // the first file whose line is not printed yet
  // Jobs shown in the live block, in the order of their first reports.
  std::vector<TJob*> Active;
  int Drawn = 0;
  Clock::time_point LastDraw{};
};

// SIGINT (Ctrl-C), SIGTERM and SIGHUP: the first cancels the run, the second ends the process at
// once after `onForced`. Runs on a thread of its own, so neither callback is held to what a signal
// handler may do.
class TInterruptWatch {
 public:
  TInterruptWatch(std::function<void(int signal)> onFirst, std::function<void()> onForced)
      : OnFirst(std::move(onFirst)), OnForced(std::move(onForced)) {
    sigset_t set;
    sigemptyset(&set);
    // SIGUSR2 is in the set only so the destructor can wake the watcher; it never reaches OnFirst.
    sigaddset(&set, SIGUSR2);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
      // One the caller chose to ignore (nohup, a background job) stays ignored.
      struct sigaction current {};
      if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaddset(&set, signal);
    }
    // Blocked here, before any task thread starts, so these signals wait for sigwait instead of
    // reaching a default action in another thread.
    pthread_sigmask(SIG_BLOCK, &set, &Previous);  // inherited by every thread made from now on
    Watcher = std::thread([this, set] {
      for (int count = 0;;) {
        int signal = 0;
        // A failing sigwait ends the watcher, just as SIGUSR2 does.
        if (sigwait(&set, &signal) != 0 || signal == SIGUSR2) return;
        // The count lives across the loop: the first signal only calls OnFirst, and the watcher
        // goes on waiting for a second.
        if (++count == 1) {
          OnFirst(signal);
        } else {
          OnForced();
          static const char kMessage[] = "quorvendale-cli convert: interrupted\n";
          // The message goes out through write and the process ends with _exit, so no destructors
          // or atexit handlers run while other threads are still working.
          ssize_t ignored = write(STDERR_FILENO, kMessage, sizeof(kMessage) - 1);
          (void)ignored;
          _exit(ExitAfterSignal(signal));
        }
      }
    });
  }
  // Wakes the watcher with SIGUSR2 and joins it, then restores the mask saved at construction, so
  // stop signals act as they did before.
  ~TInterruptWatch() {
    pthread_kill(Watcher.native_handle(), SIGUSR2);
    Watcher.join();
    pthread_sigmask(SIG_SETMASK, &Previous, nullptr);
  }

 private:
  std::function<void(int)> OnFirst;
  std::function<void()> OnForced;
  sigset_t Previous;
  std::thread Watcher;
};

// The outputs claimed and not yet finished, so that a forced exit can take back what it leaves
// unfinished. Finished (Done) outputs leave the list.
class TClaims {
 public:
  // ReleaseAll passes true to ReleaseOutputName only for Canceled; Running and Failed entries are
  // released the same way.
  enum class TEnd { Running, Failed, Canceled };

  // Claims under the lock: a forced exit either sees the new file or runs before it exists.
  explicit TClaims(const std::string& label)
      : Extension(jobrules::OutputExtension(label)), FormatName(jobrules::FormatName(label)) {}

  const std::string& OutputExtension() const { return Extension; }
  const std::string& OutputFormatName() const { return FormatName; }

  // A claim with an empty FileName is a failure, with error set by ClaimOutputName. On success the
  // slot is recorded as Running, so a forced exit's ReleaseAll can take it back.
  bool Claim(size_t slot, const std::string& base, jobrules::TOutputClaim& claim, std::string& error) {
    const std::string& extension = Extension;
    const std::string& formatName = FormatName;
    std::lock_guard lock(Mutex);
    claim = jobrules::ClaimOutputName(base, extension, formatName, error);
    if (claim.FileName.empty()) return false;
    Open[slot] = {claim, TEnd::Running};
    return true;
  }
  // A kept output leaves the list, so neither End nor ReleaseAll touches it afterwards.
  void Keep(size_t slot) {
    std::lock_guard lock(Mutex);
    Open.erase(slot);
  }
  // A failed output is removed now; a canceled one is marked, and removed by ReleaseAll when empty.
  void End(size_t slot, TEnd end) {
    std::lock_guard lock(Mutex);
    auto it = Open.find(slot);
    // A slot that was never claimed, or that was already kept or failed, is ignored.
    if (it == Open.end()) return;
    it->second.End = end;
    if (end == TEnd::Failed) {
      // Released and dropped from the list right away, so a later ReleaseAll does not see it
      // again.
      jobrules::ReleaseOutputName(it->second.Claim, false);
      Open.erase(it);
    }
  }
  // What is left once every task is gone: a failed or unfinished output goes, a canceled one only
  // when nothing was written to it (one stopped in the middle is complete and stays). Returns the
  // canceled outputs that stay, by slot.
  std::map<size_t, std::string> ReleaseAll() {
    std::lock_guard lock(Mutex);
    std::map<size_t, std::string> kept;
    for (const auto& [slot, open] : Open) {
      jobrules::ReleaseOutputName(open.Claim, open.End == TEnd::Canceled);
      // A canceled output is named only while the claimed file is still the one at its name, with
      // the same device and inode. A file removed by the release, or replaced at that name, is not
      // named.
      if (open.End == TEnd::Canceled && StillOurs(open.Claim)) kept[slot] = open.Claim.FileName;
    }
    Open.clear();
    return kept;
  }

 private:
  struct TOpen {
    jobrules::TOutputClaim Claim;
    TEnd End;
  };
  // The claimed file is still there under its name.
  static bool StillOurs(const jobrules::TOutputClaim& claim) {
    // lstat checks the name itself, so a link put at the name does not pass for the claimed file.
    struct stat created {}, named {};
    return claim.File && ::fstat(*claim.File, &created) == 0 && ::lstat(claim.FileName.c_str(), &named) == 0 &&
           named.st_dev == created.st_dev && named.st_ino == created.st_ino;
  }
  const std::string Extension, FormatName;
  std::mutex Mutex;
  // Keyed by slot, so each file holds at most one claim.
  std::map<size_t, TOpen> Open;
};

}  // namespace

int RunConvert(const std::vector<std::string>& args) {
  TSettings settings;
  if (int status = ParseArguments(args, settings); status >= 0) return status;
  // A reader that went away costs its result lines, never the files being written.
  std::signal(SIGPIPE, SIG_IGN);
  jobrules::RaiseOpenFileLimit();

  const auto runStart = Clock::now();
  // Slots follow the order of items, and every result line is placed by its slot.
  const std::vector<jobrules::TSourceItem> items = jobrules::ExpandSources(settings.Files);
  TReporter reporter(settings.Quiet, settings.JsonProgress, items.size());
  std::vector<std::unique_ptr<TJob>> jobs;
  for (size_t slot = 0; slot < items.size(); ++slot) {
    // Every item gets a job, even one that will be skipped, so every slot ends with a line.
    auto& job = *jobs.emplace_back(std::make_unique<TJob>());
    job.Slot = slot;
    job.Item = items[slot];
    job.Source = items[slot].Source;
  }
  // Atomic because report is also entered from the converter's termination callback. Any counted
  // end other than Done clears it.
  std::atomic<bool> allDone{true};
  std::mutex countMutex;
  // Counts by kind for the summary, guarded by countMutex together with outputProbe and
  // mediaSeconds.
  std::map<std::string, int> counts;
  double mediaSeconds = 0;  // of the outputs finished, for the average speed
  // Opened on an output to read its duration and closed right after; the skip-converted check uses
  // it as well.
  TAVProbe outputProbe;
  // `detail` is the output for Done and Canceled, the reason otherwise. `counted`: the file's end
  // decides the exit status (false for files left out on purpose); `shown`: it gets its line.
  auto report = [&](TJob& job, const std::string& kind, const std::string& detail = {}, bool counted = true,
                    bool shown = true, const std::string& existing = {}) {
    job.Reported = true;
    // An end that is not counted, such as a skip left out on purpose, never spoils the exit
    // status.
    if (counted && kind != "Done") allDone = false;
    const bool hasOutput = kind == "Done" || kind == "Canceled";
    // With --verify: whether the finished output passed its check; unknown for a file never checked.
    // A task is looked at only while it lives: Canceled lines come once every task is gone.
    enum { vUnknown, vFailed, vPassed } verified = vUnknown;
    // A Done whose task passed gives passed. Any Done or Failed whose task flagged VerifyFailed
    // gives failed. Anything else, such as a conversion that failed before any check, stays
    // unknown.
    if (settings.Verify && job.Task && (kind == "Done" || kind == "Failed"))
      verified = kind == "Done" && job.Task->Verified ? vPassed : job.Task->VerifyFailed ? vFailed : vUnknown;
    const std::string output = hasOutput ? detail : existing;
    int64_t outputMs = -1;
    // Measured from the first progress report; a file that never reported gets 0.
    double elapsed = job.Started ? std::chrono::duration<double>(Clock::now() - job.FirstTime).count() : 0;
    {
      std::lock_guard lock(countMutex);
      // A file left out silently, neither shown nor counted, stays out of the summary.
      if (shown || counted) ++counts[kind];
      // Probed for any JSON line that names an output, and for every Done, whose duration feeds
      // the average speed. A failed probe leaves -1, which adds 0 s.
      if (!output.empty() && (settings.Json || kind == "Done") && outputProbe.OpenMedia(output)) {
        outputMs = jobrules::MediaDurationMs(outputProbe);
        outputProbe.CloseMedia();
      }
      if (kind == "Done") mediaSeconds += std::max<int64_t>(0, outputMs) / 1000.0;
    }
    // A hidden file still fills its slot, or the lines of later files would wait forever.
    if (!shown) return reporter.Result(job.Slot, {});
    // Appended piece by piece: g++ 12 at -O3 takes "text" + std::string for overlapping copies.
    std::string line;
    if (settings.Json) {
      struct stat info {};
      // Size comes from stat of the output; without an output, or when stat fails, it is null.
      const bool sized = !output.empty() && ::stat(output.c_str(), &info) == 0;
      line = "{\"status\":";
      line += JsonString(kind);
      line += ',';
      line += JsonName("source", job.Source);
      line += ',';
      line += output.empty() ? std::string("\"output\":null") : JsonName("output", output);
      line += ",\"reason\":";
      line += hasOutput ? std::string("null") : JsonString(detail);
      line += ",\"duration\":";
      line += outputMs >= 0 ? JsonNumber(outputMs / 1000.0) : std::string("null");
      line += ",\"size\":";
      line += sized ? std::to_string(info.st_size) : std::string("null");
      line += ",\"format\":";
      line += JsonString(settings.Format->Key);
      line += ",\"elapsed\":";
      line += JsonNumber(elapsed);
      if (settings.Verify) {
        line += ",\"verified\":";
        line += verified == vUnknown ? "null" : verified == vPassed ? "true" : "false";
      }
      line += '}';
    } else {
      line = kind;
      line += '\t';
      line += EscapeField(job.Source);
      // A Canceled file with no output left has only two fields: "Canceled<TAB>SOURCE".
      if (kind != "Canceled" || !detail.empty()) {
        line += '\t';
        line += EscapeField(detail);
      }
      if (verified == vPassed) line += "\tverified";
    }
    reporter.Result(job.Slot, line);
  };
  // Something that stops every file before any is tried still gives each its line.
  auto failAll = [&](const std::string& message) {
    for (auto& job : jobs) report(*job, "Failed", message);
    return kExitNotAllDone;
  };

  TOrvAVConverter converter;
  // Without the libraries nothing can be probed, so every file fails with the loader's message.
  if (!converter.BindLibraries(libbind::ExecutableLibDir(), true))
    return failAll("Error: Lib cannot be loaded. " + converter.LastFailure());
  converter.SetLogLevel(settings.LogLevel);
  converter.SetVerifyOutputs(settings.Verify);
  if (settings.HasOutputDir) {
    std::string error;
    // The -o folder is made once, before any file. Failing that fails every file.
    if (!jobrules::MakeOutputFolder(settings.OutputDir, error)) return failAll(error);
  }

  // The engine ignores names it does not know; a typing error should not pass unnoticed.
  for (const auto* lines : {&settings.Sets, &settings.InputSets})
    for (const std::string& line : *lines) {
      // The name is everything before the first '=', or the whole line for a flag: "crf=20" checks
      // "crf".
      const std::string name = line.substr(0, line.find('='));
      if (!TFFmpeg::KnowsOption(name))
        std::fprintf(stderr,
                     "quorvendale-cli convert: warning: option '%s' is known to neither the engine nor the "
                     "codec libraries; it is ignored\n",
                     EscapeField(name).c_str());
    }

  TMainLoop loop;
  // The extension and format name come from the chosen format's label, and every claim uses them.
  TClaims claims(settings.Format->Label);
  std::mutex runMutex;
  // Guarded by runMutex and shared with the watcher: 0 until a first signal arrives.
  int stopSignal = 0;
  bool runStarted = false;
  // Created before any task runs, so every thread made afterwards inherits the blocked mask. A
  // signal that comes before RunTasks is only recorded; the build loop and the run check then skip
  // what is left.
  TInterruptWatch watch(
      [&](int signal) {
        std::lock_guard lock(runMutex);
        stopSignal = signal;
        if (runStarted) converter.CancelTasks();
      },
      [&claims] { claims.ReleaseAll(); });

  // Set before the tasks are built: the reasons an option was refused (a frame hook module that
  // would not load) come as log lines while the task gets its output.
  if (settings.LogLevel != llQuiet) {
    const TLogLevel shown = settings.LogLevel;
    converter.OnLog = [&reporter, shown](TCustomOrvAVConverter*, int32_t index, TLogLevel level,
                                         const std::string& text) {
      // Levels compare as ordered values, so a line above the chosen level is dropped.
      if (level > shown) return;
      std::string line = "[";
      line += std::to_string(index);
      line += "] ";
      // Its own line break goes; one inside it is escaped like any other.
      std::string_view body = text;
      while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
      // Goes through the reporter, so a log line never lands inside the live progress block.
      reporter.LogLine(line + EscapeField(body));
    };
  }
  // Build the tasks: each source tied to its own task by identity.
  for (auto& entry : jobs) {
    TJob& j = *entry;
    const std::string& source = j.Source;
    {
      // Still listed, so it gets its Canceled line.
      std::lock_guard lock(runMutex);
      if (stopSignal) continue;
    }
    if (!j.Item.Problem.empty()) {
      // A minor problem is neither counted nor shown unless --verbose is given; any other problem
      // counts against the exit status.
      report(j, "Skipped", j.Item.Problem, !j.Item.Minor, !j.Item.Minor || settings.Verbose);
      continue;
    }
    // The converter's one probe is opened for each source, and every path below closes it before
    // the next source opens it.
    if (!converter.Probe().OpenMedia(source)) {
      // In a folder, something that is no media is no loss: a line only when asked for.
      report(j, "Skipped", converter.Probe().LastError(), !j.Item.InFolder, !j.Item.InFolder || settings.Verbose);
      continue;
    }
    // Kept for the skip-converted check, which compares an existing output's length with this one.
    j.DurationMs = jobrules::MediaDurationMs(converter.Probe());
    std::string error;
    // Every output of a folder goes into its mirrored folder; without -o that is the source's own.
    const std::string outputFolder = jobrules::OutputFolderFor(j.Item, settings.HasOutputDir ? settings.OutputDir : "");
    // Only a folder's file needs its mirrored folder made here; a file given directly goes into
    // -o, which was made before the loop.
    if (settings.HasOutputDir && j.Item.InFolder && !jobrules::MakeOutputFolder(outputFolder, error)) {
      converter.Probe().CloseMedia();
      report(j, "Failed", error);
      continue;
    }
    // The second argument is true when there is no -o, so the base is placed beside the source.
    const std::string base = jobrules::BaseFileName(source, !settings.HasOutputDir, outputFolder);
    if (settings.SkipConverted) {
      const std::string done = jobrules::ConvertedOutput(outputProbe, base, claims.OutputExtension(),
                                                         claims.OutputFormatName(), j.DurationMs);
      if (!done.empty()) {
        converter.Probe().CloseMedia();
        // Left out on purpose: not counted but shown, and the existing output fills the JSON
        // output field.
        report(j, "Skipped", "already converted: " + done, false, true, done);
        continue;
      }
    }
    TInputOptions input;
    input.FileName = source;
    input.ExtraOptions = JoinLines(settings.InputSets);
    // Input fields are applied after the file name and the extra lines, so a field overrides them.
    for (const auto& [name, value] : settings.InputFields) SetInputField(input, name, value, error);
    // Added while the probe is still open; the probe is closed right after, whatever the result.
    int32_t index = converter.AddSourceTask(source, &input);
    converter.Probe().CloseMedia();
    if (index < 0) {
      report(j, "Failed", converter.LastFailure());
      continue;
    }
    TFFmpeg* task = converter.TaskEngine(index);
    jobrules::TOutputClaim claim;
    // The name is claimed only once the task exists, so a failed claim drops the task and nothing
    // stays queued for this slot.
    if (!claims.Claim(j.Slot, base, claim, error)) {
      report(j, "Failed", error);
      converter.DropTask(index);
      continue;
    }
    jobrules::TSourceFacts facts = jobrules::ReadSourceFacts(task->Probe());
    // Read after the task exists, from the task's own probe rather than the converter's, which is
    // already closed.
    if (settings.NoAutorotate) facts.VideoRotation = 0;  // stored pictures: no turn, no matrix
    TOutputOptions record =
        jobrules::TargetRecord(settings.Format->Label, task->Probe().MediaFileName(), facts);
    // The format's own lines first, so that a --set of the same name wins.
    std::vector<std::string> lines = settings.Sets;
    // With --set t=10 and a format line X, the result is "X\nt=10": the format's line comes first.
    if (!record.ExtraOptions.empty()) lines.insert(lines.begin(), record.ExtraOptions);
    record.ExtraOptions = JoinLines(lines);
    record.HookRanges = settings.HookRanges;
    // Applied last, over the format's parameters and the source's facts.
    for (const auto& [name, value] : settings.Fields) SetOutputField(record, name, value, error);
    // If the target is refused, the claim ends as Failed, which releases the claimed file at once.
    if (!converter.SetTaskTarget(index, claim.FileName, &record)) {
      const std::string failure = converter.LastFailure();
      converter.DropTask(task->TaskIndex());
      claims.End(j.Slot, TClaims::TEnd::Failed);
      report(j, "Failed", failure);
      continue;
    }
    j.Output = claim.FileName;
    // Set last: only a job that has a target can be matched by jobOf and reached by the callbacks.
    j.Task = task;
  }

  // Maps a callback's task index to its job through the engine pointer, searching the jobs one by
  // one.
  auto jobOf = [&](int32_t index) -> TJob* {
    TFFmpeg* task = converter.TaskEngine(index);
    for (auto& job : jobs)
      if (job->Task == task) return job.get();
    return nullptr;
  };
  converter.OnProgress = [&](TCustomOrvAVConverter*, int32_t index, int32_t, int32_t fps,
                             int32_t currentMs, float, float, int64_t, int32_t totalMs) {
    // A report for a task with no job is ignored.
    if (TJob* job = jobOf(index)) reporter.Progress(*job, currentMs, totalMs, fps);
  };
  converter.OnTerminate = [&](TCustomOrvAVConverter*, int32_t index, bool finished, bool exception,
                              const std::string& message) {
    // A negative index quits the main loop, so RunConvert goes on past loop.Run.
    if (index < 0) {
      loop.Quit();
      return;
    }
    TJob* job = jobOf(index);
    if (!job) return;
    // Taken out of the live block before its result line is printed.
    reporter.Finished(*job);
    if (exception) {
      // A failed conversion leaves no half-written file behind; one that failed its check is
      // complete, and stays for the user to look at.
      if (job->Task->VerifyFailed)
        claims.Keep(job->Slot);
      else
        claims.End(job->Slot, TClaims::TEnd::Failed);
      // An engine that gives no message still yields a readable reason.
      report(*job, "Failed", message.empty() ? "conversion failed" : message);
    } else if (finished) {
      // Kept before the report, so the output has left the claim list by the time its Done line
      // can be seen.
      claims.Keep(job->Slot);
      report(*job, "Done", job->Output);
    } else {
      // Its file may still be open in a task that never ran: it is removed once the tasks are gone,
      // and the line, which names a file that stays, waits until then.
      claims.End(job->Slot, TClaims::TEnd::Canceled);
    }
  };
  // The converter's delayed actions run on the main loop that loop.Run drives.
  converter.PostDelayed = [&loop](int ms, std::function<void()> action) {
    loop.PostDelayed(ms, std::move(action));
  };

  bool run = false;
  {
    std::lock_guard lock(runMutex);
    // Checked under runMutex together with runStarted. A signal either comes first, and nothing
    // runs, or comes after, and CancelTasks reaches the started tasks.
    if (!stopSignal && converter.TaskTotal() > 0) {
      runStarted = true;
      run = true;
      // Each running file gets its share of the cores for its codecs.
      converter.SetCodecThreads(0);
      // Takes the parsed count, 0 to 64. Per the help, 0 runs the files one after another on the
      // main thread.
      converter.RunTasks(settings.Jobs);
    }
  }
  // Blocks until OnTerminate sees a negative index; with no task, the loop never starts.
  if (run) loop.Run();

  int stoppedBy;
  {
    std::lock_guard lock(runMutex);
    stoppedBy = stopSignal;
    // Cleared so a late first signal no longer calls CancelTasks on tasks about to be dropped.
    runStarted = false;
  }
  // The callbacks are cleared before DropAllTasks, so none of them reaches report or the reporter
  // while the tasks go.
  converter.OnProgress = nullptr;
  converter.OnTerminate = nullptr;
  converter.OnLog = nullptr;
  converter.DropAllTasks();
  // Every job without a line is marked Canceled. For one that never claimed a name, End does
  // nothing.
  for (auto& job : jobs)
    if (!job->Reported) claims.End(job->Slot, TClaims::TEnd::Canceled);
  // Runs only after the tasks are dropped, so each release happens once no task still has its file
  // open.
  const std::map<size_t, std::string> kept = claims.ReleaseAll();
  for (auto& job : jobs) {
    if (job->Reported) continue;
    auto it = kept.find(job->Slot);
    // These lines come last but still print in slot order through the reporter.
    report(*job, "Canceled", it == kept.end() ? std::string() : it->second);
  }
  if (!settings.Quiet) {
    const double seconds = std::chrono::duration<double>(Clock::now() - runStart).count();
    std::string summary;
    // Short enough for a narrow terminal: the kinds no file ended as are left out.
    for (const char* kind : {"Done", "Failed", "Canceled", "Skipped"}) {
      // Done is always shown, even at 0, e.g. "0 Done, 2 Failed in 0:03, average speed 0.0x".
      if (counts[kind] == 0 && std::string(kind) != "Done") continue;
      summary += summary.empty() ? "" : ", ";
      summary += std::to_string(counts[kind]) + " " + kind;
    }
    // Seconds of finished media per second of the whole run: 120 s converted in 12 s gives 10.0.
    const double speed = seconds > 0 ? mediaSeconds / seconds : 0.0;
    if (settings.JsonProgress) {
      // Whoever reads stderr as JSON reads this too.
      std::string object = "{\"summary\":{";
      for (const char* kind : {"Done", "Failed", "Canceled", "Skipped"}) {
        std::string key = kind;
        // Keys are lower-cased: "Done" becomes "done".
        key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
        object += JsonString(key) + ":" + std::to_string(counts[kind]) + ",";
      }
      object += "\"seconds\":" + JsonNumber(seconds) + ",\"speed\":" + JsonNumber(speed) + "}}";
      std::fprintf(stderr, "%s\n", object.c_str());
    } else {
      char text[32];
      std::snprintf(text, sizeof(text), "%.1fx", speed);
      std::fprintf(stderr, "%s in %s, average speed %s\n", summary.c_str(),
                   ClockTime(seconds).c_str(), text);
    }
  }
  // A stop by signal decides the exit status over the files' ends: Ctrl-C gives 130 (128 + 2).
  if (stoppedBy) return ExitAfterSignal(stoppedBy);
  return allDone ? kExitDone : kExitNotAllDone;
}

}  // namespace cli
