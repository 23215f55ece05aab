// Handlers of the named options: parsing, checks in their stated order, stored values, messages.
#include "OptionHandlers.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>

#include "MediaTags.h"
#include "MessageFormat.h"

namespace engine {

namespace {

// Only space and tab count as blanks here, and only leading ones are skipped, so an integer with
// trailing blanks or a newline fails to parse.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Sign, then "$", "x" or "0x" for hexadecimal; the rest must be digits of that base. Hexadecimal
// may use the whole unsigned range of the width (it reads as a bit pattern).
template <typename T>
T ParseInteger(const std::string& text) {
  using U = std::make_unsigned_t<T>;
  // Declared to return T so that every failure path can be written as "return fail();"; it always
  // throws, naming the whole original text.
  auto fail = [&]() -> T { throw FFMpegException("'" + text + "' is not a valid integer value"); };
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  // At most one sign is taken; a second sign, as in "--5", later fails as a non-digit.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  bool hex = false;
  // The "$", "x" or "X" prefix may follow the sign directly, so "-$10" and "x1F" are hexadecimal.
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // Text that ends after the sign or prefix, such as "-", "0x" or an empty string, is rejected
  // here rather than read as 0.
  if (i >= text.size()) return fail();
  const unsigned base = hex ? 16 : 10;
  // For decimal the bound allows one more when negative, so the most negative value fits. For
  // int32_t, "-2147483648" reaches a magnitude of 2147483648, which equals the limit, while
  // "2147483648" exceeds it.
  const U limit = hex ? std::numeric_limits<U>::max()
                      : static_cast<U>(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
  U magnitude = 0;
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned digit;
    if (std::isdigit(c))
      digit = c - '0';
    else if (hex && std::isxdigit(c))
      digit = static_cast<unsigned>(std::tolower(c) - 'a' + 10);
    else
      return fail();
    // Rejects the digit before multiplying, because magnitude * base + digit <= limit holds
    // exactly when magnitude <= (limit - digit) / base. For decimal int32_t, "2147483648" fails at
    // its last digit: 214748364 > (2147483647 - 8) / 10 = 214748363.
    if (magnitude > (limit - digit) / base) return fail();
    magnitude = magnitude * base + digit;
  }
  // Negation is done in the unsigned type, where it wraps, and the cast gives the signed bit
  // pattern. For example, int32_t "$FFFFFFFF" becomes -1 and "-1" becomes 0xFFFFFFFF before the
  // cast.
  U bits = negative ? static_cast<U>(U{0} - magnitude) : magnitude;
  return static_cast<T>(bits);
}

// Reads a number the way strtol does (base 0) and moves `p` past it.
long ReadLong(const char*& p) {
  char* end = nullptr;
  // Base 0 lets strtol accept leading whitespace, a sign, "0x" hexadecimal and leading-zero octal.
  // When no digits are found, end equals p, so p does not move and 0 is returned.
  long v = std::strtol(p, &end, 0);
  p = end;
  return v;
}

// Steps over exactly one separator of any kind, so "0:1", "0.1" and "0,1" read alike; it never
// steps past the terminator.
void SkipOne(const char*& p) {
  if (*p) ++p;
}

// Any letter other than t, b or l names the right side, which matches the 'r' that SideOf returns
// for a name with nothing after the prefix.
const char* SideName(char side) {
  switch (side) {
    case 't': return "Top";
    case 'b': return "Bottom";
    case 'l': return "Left";
    default: return "Right";
  }
}

// The side letter of "croptop", "padleft", ...: the first letter after the prefix.
char SideOf(const std::string& name, size_t prefixLength) {
  // With prefix length 4, "croptop" gives 't' and "cropleft" gives 'l'; a bare "crop" gives 'r'.
  return name.size() > prefixLength ? name[prefixLength] : 'r';
}

std::string ProgramFolder() {
  std::error_code ec;
  // The executable's path comes from the Linux /proc link. If it cannot be read, the current
  // folder "./" is used instead.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "./";
  std::string folder = exe.parent_path().string();
  // The result always ends in '/', so callers can append a file name directly.
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

// Both wrappers share one parser; only the width, and with it the overflow limit and the
// hexadecimal range, differs.
int32_t StrToInt(const std::string& text) { return ParseInteger<int32_t>(text); }
int64_t StrToInt64(const std::string& text) { return ParseInteger<int64_t>(text); }

double StrToFloat(const std::string& text) {
  auto fail = [&]() -> double {
    throw FFMpegException("'" + text + "' is not a valid floating point value");
  };
  std::string t = Trim(text);
  // Any 'x' is refused because strtod would otherwise read hexadecimal floats such as "0x1p3".
  if (t.empty() || t.find_first_of("xX") != std::string::npos) return fail();
  size_t first = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  // Only digits or the decimal separator may open the number: no "inf" or "nan".
  if (first >= t.size() || std::isalpha(static_cast<unsigned char>(t[first]))) return fail();
  // strtod only sets errno and never clears it, so it is cleared first to make the ERANGE test
  // reflect this call alone.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // The number must use all of the trimmed text: "1.5s" fails, while "  2.5 " passes because it
  // was trimmed first.
  if (end != t.c_str() + t.size() || end == t.c_str() || errno == ERANGE || !std::isfinite(v))
    return fail();
  return v;
}

// Unlike IsBlank, isspace also strips newlines, carriage returns and other whitespace. Text made
// only of whitespace becomes empty.
std::string Trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

// ---- formats ----

namespace {

// "pgmyuv" is read by the image2 demuxer/muxer nowadays.
std::string FormatName(TCustomFFmpeg& e, const std::string& name) {
  // Every name other than "pgmyuv" passes through unchanged. That one name also sets PgmyuvMode
  // and logs a notice at level 1 on each call.
  if (name != "pgmyuv") return name;
  e.PgmyuvMode = 1;
  e.Log(1, "pgmyuv format is deprecated, use image2");
  return "image2";
}

}  // namespace

void TCustomFFmpeg::SetInputFormat(const std::string& name) {
  if (name.empty()) return;
  std::string n = FormatName(*this, name);
  ForcedInputFormat = lib::avformat.av_find_input_format(n.c_str());
  // The message carries the translated name, so a failed "pgmyuv" reports "image2".
  if (!ForcedInputFormat) throw FFMpegException(FormatMessage("Unknown input format: %s", {n}));
}

void TCustomFFmpeg::SetOutputFormat(const std::string& name) {
  if (name.empty()) return;
  std::string n = FormatName(*this, name);
  // The name is matched as a short format name only; no file name or MIME type is given.
  ForcedOutputFormat = lib::avformat.av_guess_format(n.c_str(), nullptr, nullptr);
  if (!ForcedOutputFormat) throw FFMpegException(FormatMessage("Unknown output format: %s", {n}));
}

void TCustomFFmpeg::SetFormat(const std::string& name) {
  if (name.empty()) return;
  std::string n = FormatName(*this, name);
  ForcedInputFormat = lib::avformat.av_find_input_format(n.c_str());
  // Each field is overwritten even when its lookup fails, so a name known only as a muxer leaves
  // ForcedInputFormat null. The error is raised only when neither lookup finds the name.
  ForcedOutputFormat = lib::avformat.av_guess_format(n.c_str(), nullptr, nullptr);
  if (!ForcedInputFormat && !ForcedOutputFormat)
    throw FFMpegException(FormatMessage("Unknown input or output format: %s", {n}));
}

// ---- times ----

// The limit is kept in whole milliseconds; 64 bits all the way, so long limits do not wrap.
void TCustomFFmpeg::SetRecordingTimeMs(int64_t ms) {
  // A zero or negative limit leaves any earlier limit and ExpectedDurationMs as they were.
  if (ms <= 0) return;
  RecordingTime = ms * 1000;
  // The output is no longer than the longest input already open: a host's percentage must be
  // able to reach 100.
  int64_t expected = ms, longest = -1;
  for (const TInputFile& file : InputFiles)
    if (file.Context && file.Context->duration != AV_NOPTS_VALUE)
      longest = std::max<int64_t>(longest, file.Context->duration / 1000);
  // For example, a 60000 ms limit with a 45 s input gives 45000; with no input of known duration,
  // the limit itself is used.
  if (longest >= 0) expected = std::min(expected, longest);
  // The expected duration is clamped to the int32_t range, so very long limits saturate instead of
  // wrapping.
  ExpectedDurationMs =
      static_cast<int32_t>(std::min<int64_t>(expected, std::numeric_limits<int32_t>::max()));
}

namespace handlers {

namespace {

int64_t ParseTime(const std::string& name, const std::string& value, bool duration) {
  int64_t p = 0;
  // av_parse_time yields microseconds. A duration accepts forms like "90" or "00:01:30.5", while a
  // date expects an absolute date and time.
  if (lib::avutil.av_parse_time(&p, value.c_str(), duration ? 1 : 0) < 0)
    throw FFMpegException(FormatMessage("Invalid %s specification for %s: %s",
                                        {duration ? "duration" : "date", name, value}));
  return p;
}

}  // namespace

void Duration(TCustomFFmpeg& e, const std::string& name, const std::string& value) {
  int64_t p = ParseTime(name, value, true);
  // "-t" is stored through SetRecordingTimeMs, with fractions of a millisecond dropped. Any name
  // other than "t" or "ss" sets the input timestamp offset.
  if (name == "t")
    e.SetRecordingTimeMs(p / 1000);
  else if (name == "ss")
    e.StartTime = p;
  else
    e.InputTsOffset = p;
}

void Timestamp(TCustomFFmpeg& e, const std::string& name, const std::string& value) {
  int64_t p = ParseTime(name, value, false);
  // The date arrives in microseconds and is stored in seconds, rounded with llrint under the
  // default rounding mode: 1.5 s gives 2 and 2.5 s also gives 2.
  e.RecordTimestamp = std::llrint(static_cast<double>(p) / 1000000.0);  // halves to even
}

// ---- maps ----

void Map(TCustomFFmpeg& e, const std::string&, const std::string& value) {
  // The count is checked before anything is parsed, so a refused map leaves StreamMaps unchanged.
  if (e.StreamMaps.size() >= static_cast<size_t>(MaxStreamMaps))
    throw FFMpegException(
        FormatMessage("Too many stream maps: at most %d are allowed", {MaxStreamMaps}));
  TStreamMap m;
  const char* p = value.c_str();
  // The value reads as file, separator, stream, then optionally separator, sync file, separator,
  // sync stream. "0:1" maps stream 1 of file 0 and syncs to it; "0:1,2:0" syncs to stream 0 of
  // file 2. Missing numbers read as 0.
  m.InputFile = static_cast<int32_t>(ReadLong(p));
  SkipOne(p);
  m.InputStream = static_cast<int32_t>(ReadLong(p));
  // Any text left after the stream number, even a lone separator, selects the four-number form.
  if (*p) {
    SkipOne(p);
    m.SyncFile = static_cast<int32_t>(ReadLong(p));
    SkipOne(p);
    m.SyncStream = static_cast<int32_t>(ReadLong(p));
  } else {
    m.SyncFile = m.InputFile;
    m.SyncStream = m.InputStream;
  }
  e.StreamMaps.push_back(m);
}

void MapMetaData(TCustomFFmpeg& e, const std::string&, const std::string& value) {
  // Metadata maps are bounded by the file limit, not the stream-map limit.
  if (e.MetadataMaps.size() >= static_cast<size_t>(MaxFiles))
    throw FFMpegException(
        FormatMessage("Too many metadata maps: at most %d are allowed", {MaxFiles}));
  TMetadataMap m;
  const char* p = value.c_str();
  // For example, "1:0" copies the metadata of input 0 to output 1.
  m.OutputFile = static_cast<int32_t>(ReadLong(p));
  SkipOne(p);
  m.InputFile = static_cast<int32_t>(ReadLong(p));
  e.MetadataMaps.push_back(m);
}

void ItsScale(TCustomFFmpeg& e, const std::string&, const std::string& value) {
  const char* p = value.c_str();
  long s = ReadLong(p);
  SkipOne(p);
  // The scale is not validated, so text that strtod cannot read stores 0.0.
  double scale = std::strtod(p, nullptr);
  // The stream index must fall in [0, MaxStreams), and it is checked before the input count.
  if (s < 0 || s >= MaxStreams)
    throw FFMpegException(FormatMessage("stream index over MAX_STREAMS(%d)", {MaxStreams}));
  // The scale belongs to the input opened next; the table has rows for MaxFiles inputs only.
  int32_t file = e.InputFileCount();
  if (file >= MaxFiles)
    throw FFMpegException(FormatMessage("input file index over MAX_FILES(%d)", {MaxFiles}));
  e.InputTsScale[file][s] = scale;
}

// ---- video and audio values ----

void BitRate(TCustomFFmpeg& e, const std::string& name, const std::string& value) {
  if (name.empty() || value.empty()) return;
  // The option itself goes through the generic handler. The warning check below runs only when
  // that handler accepted the option and a log callback exists.
  bool ok = e.ApplyGenericOption(name, value);
  if (!ok || !e.LogCallback) return;
  // Names starting with 'a' check the audio defaults and all others the video defaults; the stored
  // "b" below 1000 triggers the warning, so "128" warns while "128k" does not.
  AVCodecContext* holder = e.CodecDefaults[name[0] == 'a' ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO].get();
  int64_t rate = 0;
  if (holder && lib::avutil.av_opt_get_int(holder, "b", 0, &rate) >= 0 && rate < 1000)
    e.Log(1,
          "WARNING: The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s");
}

void FrameRate(TCustomFFmpeg& e, const std::string&, const std::string& value) {
  if (value.empty()) return;
  // The rate may be a number, a fraction such as "30000/1001", or a libavutil abbreviation such as
  // "ntsc".
  if (lib::avutil.av_parse_video_rate(&e.FrameRate, value.c_str()) < 0)
    throw FFMpegException("Incorrect frame rate");
}

void AutoRotate(TCustomFFmpeg& e, const std::string&, const std::string& value) {
  // Matching is exact and case-sensitive; "0" is accepted as a synonym for "off".
  if (value == "off" || value == "0")
    e.RotationMode = TCustomFFmpeg::rmOff;
  else if (value == "keep")
    e.RotationMode = TCustomFFmpeg::rmKeep;
  else if (value == "turn")
    e.RotationMode = TCustomFFmpeg::rmTurn;
  else
    throw FFMpegException("Incorrect autorotate value '" + value + "': off, keep or turn");
}

void Metadata(TCustomFFmpeg& e, const std::string&, const std::string& value) {
  const size_t eq = value.find('=');
  // Splitting at the first '=' lets the value contain '=' and allows an empty value ("KEY="), but
  // the key must not be empty.
  if (eq == std::string::npos || eq == 0)
    throw FFMpegException("Incorrect metadata value '" + value + "': KEY=VALUE");
  // Entries are appended in order, and a repeated key adds another entry.
  e.OutputMetadata.emplace_back(value.substr(0, eq), value.substr(eq + 1));
}

void FileTime(TCustomFFmpeg& e, const std::string&, const std::string& value) {
  if (value.empty()) {
    // An empty value clears any earlier file time.
    e.OutputFileTime = AV_NOPTS_VALUE;
    return;
  }
  TRecordingDate date;
  if (!ParseIsoDateTime(value, date))
    throw FFMpegException("Incorrect filetime value '" + value + "': an ISO 8601 date and time");
  e.OutputFileTime = date.Seconds;
}

void CodecThreads(TCustomFFmpeg& e, const std::string&, const std::string& value) {
  if (value == "auto") {
    e.CodecThreads = 0;
    return;
  }
  int32_t n = 0;
  // Unparseable text leaves n at 0, so it gets the same range message as an out-of-range number.
  try {
    n = StrToInt(value);
  } catch (const FFMpegException&) {
  }
  if (n < 1 || n > 64)
    throw FFMpegException("Incorrect codec_threads value '" + value + "': a number from 1 to 64, or auto");
  e.CodecThreads = n;
}

void EncoderThread(TCustomFFmpeg& e, const std::string&, const std::string& value) {
  // Only the exact strings "0" and "1" are accepted; "true" or " 1" are refused.
  if (value != "0" && value != "1")
    throw FFMpegException("Incorrect encoder_thread value '" + value + "': 1 (on) or 0 (off)");
  e.PipelinedEncoding = value == "1";
}

void FrameSize(TCustomFFmpeg& e, const std::string&, const std::string& value) {
  if (value.empty()) return;
  // The size may be "WxH" or a libavutil abbreviation. The evenness check runs after parsing into
  // the fields, so an odd size is already stored when its error is raised.
  if (lib::avutil.av_parse_video_size(&e.FrameWidth, &e.FrameHeight, value.c_str()) < 0)
    throw FFMpegException("Incorrect frame size");
  if ((e.FrameWidth % 2) != 0 || (e.FrameHeight % 2) != 0)
    throw FFMpegException("Frame size must be a multiple of 2");
}

void Aspect(TCustomFFmpeg& e, const std::string&, const std::string& value) {
  if (value.empty()) return;
  double ratio = 0.0;
  // Unparseable parts read as 0; with a zero height or a zero result, the ratio is refused below.
  auto lenientInt = [](const std::string& t) -> int32_t {
    try {
      return StrToInt(t);
    } catch (const FFMpegException&) {
      return 0;
    }
  };
  size_t colon = value.find(':');
  if (colon != std::string::npos) {
    int32_t x = lenientInt(value.substr(0, colon));
    int32_t y = lenientInt(value.substr(colon + 1));
    // For example, "16:9" gives about 1.778 and "4:0" gives 0, which is then rejected.
    ratio = y > 0 ? static_cast<double>(x) / y : 0.0;
  } else {
    try {
      ratio = StrToFloat(value);
    } catch (const FFMpegException&) {
      ratio = 0.0;
    }
  }
  if (ratio == 0.0) throw FFMpegException("Incorrect aspect ratio specification.");
  e.FrameAspect = static_cast<float>(ratio);
}

void PixFmt(TCustomFFmpeg& e, const std::string&, const std::string& value) {
  if (value != "list") {
    // An unknown name stores AV_PIX_FMT_NONE without an error.
    e.FramePixFmt = lib::avutil.av_get_pix_fmt(value.c_str());
    return;
  }
  if (!e.LogCallback) return;
  char buf[128];
  // Starting at -1 makes libavutil write its column header first; numbers with no descriptor are
  // gaps in the enum and are skipped.
  for (int i = -1; i < AV_PIX_FMT_NB; ++i) {
    if (i >= 0 && !lib::avutil.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(i))) continue;
    if (lib::avutil.av_get_pix_fmt_string(buf, sizeof buf, static_cast<AVPixelFormat>(i)))
      e.Log(1, Trim(buf));
  }
}

void SampleFmt(TCustomFFmpeg& e, const std::string&, const std::string& value) {
  if (value != "list") {
    // As with pixel formats, an unknown name stores the "none" sample format silently, and "list"
    // at -1 logs the header row first.
    e.AudioSampleFmt = lib::avutil.av_get_sample_fmt(value.c_str());
    return;
  }
  if (!e.LogCallback) return;
  char buf[128];
  for (int i = -1; i < AV_SAMPLE_FMT_NB; ++i)
    if (lib::avutil.av_get_sample_fmt_string(buf, sizeof buf, static_cast<AVSampleFormat>(i)))
      e.Log(1, Trim(buf));
}

void Crop(TCustomFFmpeg& e, const std::string& name, const std::string& value) {
  // Invalid text throws, while a negative number is ignored. The checks then run in order:
  // evenness first, then the size against the current frame.
  int32_t n = StrToInt(value);
  if (n < 0) return;
  char side = SideOf(name, 4);
  if (n % 2 != 0)
    throw FFMpegException(std::string(SideName(side)) + " crop size must be a multiple of 2");
  bool vertical = side == 't' || side == 'b';
  if (vertical && n >= e.FrameHeight)
    throw FFMpegException(
        "Vertical crop dimensions are outside the range of the original image.\n"
        "Remember to crop first and scale second.");
  if (!vertical && n >= e.FrameWidth)
    throw FFMpegException(
        "Horizontal crop dimensions are outside the range of the original image.\n"
        "Remember to crop first and scale second.");
  switch (side) {
    case 't': e.FrameCropTop = n; break;
    case 'b': e.FrameCropBottom = n; break;
    case 'l': e.FrameCropLeft = n; break;
    default: e.FrameCropRight = n; break;
  }
  (vertical ? e.FrameHeight : e.FrameWidth) -= n;
}

void Pad(TCustomFFmpeg& e, const std::string& name, const std::string& value) {
  // Padding is only checked for evenness; it is neither compared with nor added to the frame size.
  int32_t n = StrToInt(value);
  if (n < 0) return;
  char side = SideOf(name, 3);
  if (n % 2 != 0)
    throw FFMpegException(std::string(SideName(side)) + " pad size must be a multiple of 2");
  switch (side) {
    case 't': e.FramePadTop = n; break;
    case 'b': e.FramePadBottom = n; break;
    case 'l': e.FramePadLeft = n; break;
    default: e.FramePadRight = n; break;
  }
}

void PadColor(TCustomFFmpeg& e, const std::string&, const std::string& value) {
  e.SetPadColor(StrToInt(value));
}

void QScale(TCustomFFmpeg& e, const std::string&, const std::string& value) {
  double q = StrToFloat(value);
  // The negated test also refuses NaN, which fails every comparison.
  if (!(q > 0.0 && q <= 255.0)) throw FFMpegException("qscale must be > 0.0 and <= 255");
  e.VideoQScale = static_cast<float>(q);
}

// ---- codecs and tags ----

void Codec(TCustomFFmpeg& e, const std::string& name, const std::string& value) {
  if (value.empty()) return;
  std::string* codecName = &e.SubtitleCodecName;
  int32_t* copy = &e.SubtitleCopy;
  // The first letter of the option name picks the stream kind: 'v' for video, 'a' for audio, and
  // anything else for subtitles.
  if (name[0] == 'v') {
    codecName = &e.VideoCodecName;
    copy = &e.VideoCopy;
  } else if (name[0] == 'a') {
    codecName = &e.AudioCodecName;
    copy = &e.AudioCopy;
  }
  // The stored name is cleared even when the value is "copy", so "copy" also drops an earlier
  // codec name.
  codecName->clear();
  // A "copy" given earlier stays in force: the stream is copied whatever name follows.
  if (value == "copy")
    *copy = 1;
  else
    *codecName = value;
}

void Tag(TCustomFFmpeg& e, const std::string& name, const std::string& value) {
  if (value.empty()) return;
  bool video = name[0] == 'v';
  // The length is counted in bytes, so a multibyte character counts as more than one.
  if (value.size() != 4)
    throw FFMpegException(video ? "video tag parameter must be 4 chars"
                                : "audio tag parameter must be 4 chars");
  uint32_t tag = 0;
  // The first character ends up in the lowest byte: "XVID" gives 'X' | 'V' << 8 | 'I' << 16 | 'D'
  // << 24.
  for (int i = 3; i >= 0; --i) tag = (tag << 8) | static_cast<uint8_t>(value[i]);
  (video ? e.VideoCodecTag : e.AudioCodecTag) = tag;
}

void Pass(TCustomFFmpeg& e, const std::string&, const std::string& value) {
  int32_t n = StrToInt(value);
  // Parse errors from StrToInt propagate with their own message before this range check.
  if (n != 1 && n != 2) throw FFMpegException("pass number can be only 1 or 2");
  e.PassNumber = n;
}

// A new value replaces the earlier matrix; what was read before a syntax error stays stored.
void Matrix(TCustomFFmpeg& e, const std::string& name, const std::string& value) {
  // Any option name other than "intra_matrix" sets the inter matrix.
  std::vector<uint16_t>& m = name == "intra_matrix" ? e.IntraMatrix : e.InterMatrix;
  m.assign(64, 0);
  const char* p = value.c_str();
  for (int i = 0; i < 64; ++i) {
    while (*p == ' ' || *p == '\t') ++p;
    char* end = nullptr;
    // Each coefficient is read in base 10 without a check, so text that is not a number stores 0,
    // and values above 65535 are cut to 16 bits.
    m[i] = static_cast<uint16_t>(std::strtol(p, &end, 10));
    // Text after the 64th coefficient is ignored.
    if (i == 63) break;
    const char* comma = std::strchr(p, ',');
    if (!comma)
      throw FFMpegException(FormatMessage("Syntax error in matrix \"%s\" at coeff %d", {value, i}));
    p = comma + 1;
  }
}

// ---- files and hooks ----

void Vstats(TCustomFFmpeg& e, const std::string&, const std::string&) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char clock[16];
  // The name gets the local time as six digits, HHMMSS, so two calls in the same second produce
  // the same name.
  std::strftime(clock, sizeof clock, "%H%M%S", &local);
  // The file goes in the executable's folder; the option's value is not used.
  e.VstatsFileName = FormatMessage("%svstats_%s.log", {ProgramFolder(), clock});
}

void VstatsFile(TCustomFFmpeg& e, const std::string&, const std::string& value) {
  // The value is stored as given; an empty value clears the name.
  e.VstatsFileName = value;
}

// The reason a module was refused (load error, missing entry point, refused arguments) is in the
// library log; the option's own failure names the text it was given.
void Vhook(TCustomFFmpeg& e, const std::string&, const std::string& value) {
  if (libbind::AddVideoHook(e.FrameHooks, value) != libbind::kHookOk)
    throw FFMpegException("Failed to add video hook function: " + value);
  // The flag is set only after the hook was added.
  e.UsingVhook = true;
}

void Bsf(TCustomFFmpeg& e, const std::string& name, const std::string& value) {
  // Only the filter name before '=' is looked up and stored, so any text after '=' is dropped. A
  // value starting with '=' is ignored without a message.
  if (value.empty() || value[0] == '=') return;
  std::string filter = value.substr(0, value.find('='));
  if (!lib::avcodec.av_bsf_get_by_name(filter.c_str()))
    throw FFMpegException(FormatMessage("Unknown bitstream filter %s", {Trim(value)}));
  // As with Codec, the first letter picks the video, audio or subtitle chain; filters are appended
  // in the order they are given.
  std::vector<std::string>& chain = name[0] == 'v'   ? e.VideoBsfChain
                                    : name[0] == 'a' ? e.AudioBsfChain
                                                     : e.SubtitleBsfChain;
  chain.push_back(filter);
}

}  // namespace handlers

// R, G, B in the three low bytes; full-range YUV with the weights scaled by 1024.
void TCustomFFmpeg::SetPadColor(int32_t colour) {
  const int32_t r = colour & 0xff, g = (colour >> 8) & 0xff, b = (colour >> 16) & 0xff;
  // The +512 rounds Y to the nearest value. For pure red (0x0000FF), Y = (78285 + 512) >> 10 = 76.
  PadColor[0] = (307 * r + 602 * g + 117 * b + 512) >> 10;
  // Shifting a negative sum rounds down: for red, U = (-44115 + 511) >> 10 = -43, plus 128 gives
  // 85.
  PadColor[1] = ((-173 * r - 340 * g + 512 * b + 511) >> 10) + 128;
  // For red, V = (130560 + 511) >> 10 = 127, plus 128 gives 255. Black gives 0, 128, 128.
  PadColor[2] = ((512 * r - 429 * g - 84 * b + 511) >> 10) + 128;
}

}  // namespace engine
