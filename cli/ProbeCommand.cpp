// `quorvendale-cli probe`: prints what each media file holds, as key lines or JSON.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "AVProbe.h"
#include "ArgParser.h"
#include "Commands.h"
#include "Functions.h"
#include "LibraryLoader.h"
#include "TextEscape.h"

namespace {

// The text --help prints. Its keys, escaping and exit statuses describe what Collect, PrintText,
// PrintJson and RunProbe below produce, so changing one side means changing the other.
constexpr const char* kProbeHelp =
    "Usage: quorvendale-cli probe [--json] [--verbose] [--format NAME] FILE...\n"
    "\n"
    "Prints the container and stream facts of each FILE.\n"
    "\n"
    "Options:\n"
    "  --json          one JSON object per file, one per line\n"
    "  --verbose       let the codec libraries print their own messages on stderr\n"
    "  --format NAME   open the files as input format NAME instead of detecting it\n"
    "  --help          show this help\n"
    "\n"
    "Text output: one 'key: value' line per fact, a blank line between files.\n"
    "  file, format, duration_us, streams, audio_streams, video_streams, subtitle_streams\n"
    "  recorded                      when it was filmed, ISO 8601 with the zone it was filmed\n"
    "                                in (Z: UTC, the zone unknown)\n"
    "  recorded_from                 where that came from: creation_time, stream, date_tag\n"
    "                                (QuickTime or 3GPP date text) or file_time (the file's\n"
    "                                modification time, when the file states no date)\n"
    "  latitude, longitude, altitude where it was filmed (degrees, metres)\n"
    "  title                         the recording's title\n"
    "  stream.N.type                 video, audio, subtitle, data or attachment\n"
    "  video: stream.N.codec, .width, .height, .display_aspect, .pixel_format,\n"
    "         .frame_rate (num/den), .bit_rate, .start_us, .duration_us, .language,\n"
    "         .rotation (clockwise degrees a player turns the pictures: 0, 90, 180, 270)\n"
    "  audio: stream.N.codec, .channels, .sample_rate, .sample_format,\n"
    "         .bit_rate, .start_us, .duration_us, .language\n"
    "A value the file does not state prints as 'unknown'. Times are in microseconds.\n"
    "Values are escaped as in the result lines of 'convert' (see 'convert --help'):\n"
    "\\\\, \\t, \\n, \\r, and \\xHH for other control bytes and bytes that are not UTF-8.\n"
    "\n"
    "JSON output: the same keys; the streams are the array \"stream\" (stream.N is\n"
    "stream[N]); unknown values are null. Bytes that are not UTF-8 read as U+FFFD; a\n"
    "file name holding any also comes as \"file_hex\", its bytes in hexadecimal.\n"
    "\n"
    "A file that cannot be opened prints 'error: <reason>' on stderr and nothing on\n"
    "stdout. Exit status: 0 when every file opened, 1 when any failed or the codec\n"
    "libraries could not be loaded, 2 for a usage error.\n";

// One fact of a file or stream. Quoted matters only for JSON: text such as a codec name or "25/1"
// becomes a JSON string, while counts and times stay bare numbers. PrintText ignores it.
struct TField {
  std::string Key;
  std::optional<std::string> Value;  // empty: unknown
  bool Quoted = false;
};
using TFields = std::vector<TField>;

// FileName keeps the name's raw bytes as given, so PrintJson can test them for UTF-8 and add
// file_hex. Streams holds one field list per stream, in stream order.
struct TFileFacts {
  std::string FileName;
  TFields Fields;
  std::vector<TFields> Streams;
};

// A null and an empty C string both count as unknown, so a file whose title tag is empty prints
// "title: unknown" rather than an empty value.
TField Text(const std::string& key, const char* value) {
  if (!value || !*value) return {key, std::nullopt, true};
  return {key, std::string(value), true};
}

// Non-positive values are the library's "not stated".
TField Positive(const std::string& key, int64_t value) {
  if (value <= 0) return {key, std::nullopt, false};
  return {key, std::to_string(value), false};
}

// Unlike Positive, zero is a stated value here, since a stream may start at 0 us. Only negatives
// mean unknown, which is why Collect maps AV_NOPTS_VALUE to -1.
TField Time(const std::string& key, int64_t microseconds) {
  if (microseconds < 0) return {key, std::nullopt, false};
  return {key, std::to_string(microseconds), false};
}

// Degrees or metres without trailing zeros: 48.8584, 2.2945, 35.
TField Number(const std::string& key, bool known, double value) {
  if (!known) return {key, std::nullopt, false};
  // snprintf returns the length it wrote, which shrinks the buffer to the text. Trimming then
  // turns 48.858400 into 48.8584 and 35.000000 into 35. A tiny negative such as -0.0000001 prints
  // as -0.000000, is trimmed to -0 and reported as 0.
  std::string text(32, '\0');
  text.resize(static_cast<size_t>(std::snprintf(text.data(), text.size(), "%.6f", value)));
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return {key, text == "-0" ? "0" : text, false};
}

TFields TagFields(const TMediaTags& tags) {
  const TRecordingDate& date = tags.Date;
  const TRecordingPlace& place = tags.Place;
  // The string from FormatIsoDateTime is a temporary, but it lives until the end of this whole
  // initialiser, and Text copies it before then.
  return {Text("recorded", date.Known ? FormatIsoDateTime(date).c_str() : nullptr),
          Text("recorded_from", date.Known ? date.Origin.c_str() : nullptr),
          Number("latitude", place.Known, place.Latitude),
          Number("longitude", place.Known, place.Longitude),
          Number("altitude", place.Known && place.HasAltitude, place.Altitude),
          Text("title", tags.Title.c_str())};
}

TFields VideoFields(const TAVProbe& probe, int index) {
  TVideoProbeInfo info;
  probe.ReadVideoInfo(index, info);
  TFields fields{Text("codec", info.CodecName), Positive("width", info.Width),
                 Positive("height", info.Height)};
  TField aspect{"display_aspect", std::nullopt, false};
  // Stored unquoted, so JSON gets a bare number such as 1.7778 for a 16:9 picture; zero or less
  // stays unknown.
  if (info.DisplayAspectRatio > 0) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.4f", info.DisplayAspectRatio);
    aspect.Value = buffer;
  }
  fields.push_back(aspect);
  // av_get_pix_fmt_name gives NULL for a format it has no name for, which Text reports as unknown.
  fields.push_back(Text("pixel_format", lib::avutil.av_get_pix_fmt_name(
                                            static_cast<AVPixelFormat>(info.PixelFormat))));
  // Quoted, because "30000/1001" is not a JSON number. Both parts must be positive or the rate
  // stays unknown.
  TField rate{"frame_rate", std::nullopt, true};
  if (info.FrameRateNum > 0 && info.FrameRateDen > 0)
    rate.Value = std::to_string(info.FrameRateNum) + "/" + std::to_string(info.FrameRateDen);
  fields.push_back(rate);
  fields.push_back(Positive("bit_rate", info.BitRate));
  fields.push_back(Time("start_us", info.StartTime));
  fields.push_back(Time("duration_us", info.Duration));
  fields.push_back(Text("language", info.Language));
  // Always a number, never unknown: 0 is an ordinary value here.
  fields.push_back({"rotation", std::to_string(info.Rotation), false});
  return fields;
}

TFields AudioFields(const TAVProbe& probe, int index) {
  TAudioProbeInfo info;
  probe.ReadAudioInfo(index, info);
  return {Text("codec", info.CodecName),
          Positive("channels", info.Channels),
          Positive("sample_rate", info.SampleRate),
          Text("sample_format",
               lib::avutil.av_get_sample_fmt_name(static_cast<AVSampleFormat>(info.SampleFormat))),
          Positive("bit_rate", info.BitRate),
          Time("start_us", info.StartTime),
          Time("duration_us", info.Duration),
          Text("language", info.Language)};
}

TFileFacts Collect(const TAVProbe& probe, const std::string& fileName) {
  const AVFormatContext* context = probe.FormatContext();
  TFileFacts facts;
  facts.FileName = fileName;
  facts.Fields = {
      Text("file", fileName.c_str()),
      Text("format", context->iformat ? context->iformat->name : nullptr),
      Time("duration_us", context->duration == AV_NOPTS_VALUE ? -1 : context->duration),
      {"streams", std::to_string(probe.StreamCount())},
      {"audio_streams", std::to_string(probe.AudioStreamCount())},
      {"video_streams", std::to_string(probe.VideoStreamCount())},
      {"subtitle_streams", std::to_string(probe.SubtitleStreamCount())},
  };
  // Tag facts follow the stream counts, so in both outputs they come after subtitle_streams and
  // before the streams.
  TFields tags = TagFields(probe.ReadMediaTags());
  facts.Fields.insert(facts.Fields.end(), tags.begin(), tags.end());
  for (int i = 0; i < probe.StreamCount(); ++i) {
    // Streams are taken in container order, so stream.N and stream[N] refer to the library's
    // stream index N.
    AVMediaType type = context->streams[i]->codecpar->codec_type;
    // av_get_media_type_string gives NULL for a type it does not know, which prints as unknown.
    TFields stream{Text("type", lib::avutil.av_get_media_type_string(type))};
    // Only video and audio have further facts; every other stream lists just its type.
    TFields more = type == AVMEDIA_TYPE_VIDEO   ? VideoFields(probe, i)
                   : type == AVMEDIA_TYPE_AUDIO ? AudioFields(probe, i)
                                                : TFields{};
    stream.insert(stream.end(), more.begin(), more.end());
    facts.Streams.push_back(std::move(stream));
  }
  return facts;
}

void PrintText(const TFileFacts& facts) {
  auto print = [](const std::string& key, const TField& field) {
    // Values go through EscapeField so that a tab, newline or invalid byte in a file name or tag
    // cannot split or break the line.
    std::printf("%s: %s\n", key.c_str(), field.Value ? cli::EscapeField(*field.Value).c_str() : "unknown");
  };
  for (const TField& field : facts.Fields) print(field.Key, field);
  for (size_t i = 0; i < facts.Streams.size(); ++i)
    for (const TField& field : facts.Streams[i])
      print("stream." + std::to_string(i) + "." + field.Key, field);
}

// Members only, comma-separated and without braces, so the same text fills both the file object
// and each stream object.
std::string JsonMembers(const TFields& fields) {
  std::string out;
  for (const TField& field : fields) {
    if (!out.empty()) out += ',';
    out += cli::JsonString(field.Key) + ':';
    // An unknown value becomes null whatever Quoted says.
    out += !field.Value ? "null" : field.Quoted ? cli::JsonString(*field.Value) : *field.Value;
  }
  return out;
}

void PrintJson(const TFileFacts& facts) {
  // Appended piece by piece: g++ 12 at -O3 takes "text" + std::string for overlapping copies.
  std::string out = "{";
  out += JsonMembers(facts.Fields);
  // JSON carries text, not bytes: a name that is not UTF-8 also comes as its bytes.
  if (!cli::IsValidUtf8(facts.FileName)) {
    out += ",\"file_hex\":\"";
    // The raw bytes in hexadecimal: a name of bytes 61 FF gives "61ff", while "file" carries
    // U+FFFD in place of the 0xFF byte.
    out += cli::HexBytes(facts.FileName);
    out += '"';
  }
  out += ",\"stream\":[";
  for (size_t i = 0; i < facts.Streams.size(); ++i)
    out += (i ? ",{" : "{") + JsonMembers(facts.Streams[i]) + "}";
  // The stream array and the file object close here, and the newline puts one object on each line.
  std::printf("%s]}\n", out.c_str());
}

}  // namespace

// Parses the options, loads the codec libraries once, then opens, collects, closes and prints each
// file in turn. A file that fails is reported and the loop goes on to the next.
int cli::RunProbe(const std::vector<std::string>& args) {
  bool json = false;
  bool verbose = false;
  std::string format;
  std::vector<std::string> files;
  // Each callback returns -1 to let parsing continue, or an exit status that ends the command at
  // once, as --help and --version do.
  const std::vector<TOption> options = {
      {'h', "help", false, [](const std::string&) { return std::fputs(kProbeHelp, stdout), kExitOk; }},
      {0, "version", false, [](const std::string&) { return PrintVersion(); }},
      {0, "json", false, [&](const std::string&) { return json = true, -1; }},
      {0, "verbose", false, [&](const std::string&) { return verbose = true, -1; }},
      {0, "format", true, [&](const std::string& value) {
         if (value.empty()) return UsageError("--format needs a format name");
         return format = value, -1;
       }},
  };
  // A status of zero or more from the parser ends the command with that status before any library
  // is loaded.
  if (int status = ParseOptions(args, options, files, UsageError); status >= 0) return status;
  if (files.empty()) return UsageError("no files given");

  TAVProbe probe;
  if (!probe.BindProbeLibraries(libbind::ExecutableLibDir(), true)) {
    std::fprintf(stderr, "error: %s\n", probe.LastError().c_str());
    return kExitFailure;
  }
  // Quiet unless --verbose, so the libraries' own messages do not mix with the error lines on
  // stderr.
  lib::avutil.av_log_set_level(verbose ? AV_LOG_INFO : AV_LOG_QUIET);

  int status = kExitOk;
  bool printedOne = false;
  for (const std::string& file : files) {
    if (!probe.OpenMedia(file, format)) {
      // stdout is flushed first so that, when both streams go to the same place, the error comes
      // after the facts of the files before it.
      std::fflush(stdout);
      std::fprintf(stderr, "error: %s\n", cli::EscapeField(probe.LastError()).c_str());
      // The status stays at failure for the rest of the run, even if later files open.
      status = kExitFailure;
      continue;
    }
    TFileFacts facts = Collect(probe, file);
    // Collect has copied every fact into strings, so the media can be closed before printing.
    probe.CloseMedia();
    if (json) {
      PrintJson(facts);
    } else {
      // The blank separator goes only between printed files, so a file that failed leaves no extra
      // blank line.
      if (printedOne) std::printf("\n");
      PrintText(facts);
    }
    printedOne = true;
  }
  return status;
}
