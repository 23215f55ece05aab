/*
 * Turns option records into calls on a TOptionTarget and lets a record's fields be set by name
 * from text. ApplyInputOptions and ApplyOutputOptions fill an empty FileName, pass the record's
 * free-form option lines, then hand on each set field in a fixed order. ApplyOutputOptions also
 * turns the record time into a second count and connects at most one of the three hook kinds. The
 * two field tables are each built once on first use and map a field name to a setter that parses
 * text by the field's kind; a failed parse reports which kind was expected.
 */
#include "OptionRecords.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <functional>
#include <limits>
#include <map>

#include "FFmpeg.h"

namespace component {

// Assigning a value-initialised record returns every field to the defaults declared with the
// record type.
void ResetInputOptions(TInputOptions& record) { record = TInputOptions{}; }
void ResetOutputOptions(TOutputOptions& record) { record = TOutputOptions{}; }

namespace {

// The byte is read unsigned, so every byte up to the space (tabs, line breaks, other control
// codes) counts as blank, and bytes above 127 never do.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlankOrControl(text[begin])) ++begin;
  while (end > begin && IsBlankOrControl(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// CR LF, lone CR and lone LF all become one LF.
std::string NormaliseLineBreaks(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Each CR is written as an LF and swallows one LF right after it: "a\r\nb" and "a\rb" both give
  // "a\nb", while "\r\r\n" gives two LFs.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A whole decimal 64-bit number, or -1 for anything else.
int64_t ReadMilliseconds(const std::string& text) {
  // The '+' is skipped by hand because from_chars does not accept one. Empty text, a lone "+",
  // trailing text or a value out of range all give -1, the same as a written "-1".
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last || first == last) return -1;
  return value;
}

// Milliseconds to microseconds; an overflowing count reads like text that is not a number.
int64_t ToMicroseconds(int64_t ms) {
  // kLimit is max/1000 (9223372036854775), so the multiplication below cannot overflow. Anything
  // beyond it gives -1000, exactly what an unreadable value (-1 ms) becomes.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000;
  if (ms > kLimit || ms < -kLimit) return -1000;
  return ms * 1000;
}

// Any value other than 1 or 2 reads as "auto".
std::string NormText(int32_t norm) {
  if (norm == 1) return "pal";
  if (norm == 2) return "ntsc";
  return "auto";
}

}  // namespace

namespace {

// The option lines of a text, its line breaks in any convention.
std::vector<std::string> Lines(const std::string& text) {
  // The whole text is trimmed, not each line: leading and trailing blank lines go, but "a\n\nb"
  // gives "a", "" and "b", and blanks inside a line stay.
  std::vector<std::string> lines;
  std::string rest = NormaliseLineBreaks(Trim(text));
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    lines.push_back(lf == std::string::npos ? rest : rest.substr(0, lf));
    rest = lf == std::string::npos ? std::string() : rest.substr(lf + 1);
  }
  return lines;
}

}  // namespace

void ApplyExtraOptions(TOptionTarget& target, const std::string& text) {
  for (const std::string& line : Lines(text)) {
    // The split is at the first '=': "a=b=c" gives name "a" and value "b=c"; a line without '=',
    // an empty one included, goes on as a name with an empty value.
    size_t eq = line.find('=');
    // Name and value go on exactly as written: blanks around "=" stay part of them.
    if (eq == std::string::npos)
      target.ApplyOption(line, "");
    else
      target.ApplyOption(line.substr(0, eq), line.substr(eq + 1));
  }
}

// A file name already in the record wins over `fileName`. The extra lines go to the target before
// the record's own fields. StartMs is widened before multiplying, so even the largest int32 count
// fits in microseconds.
void ApplyInputOptions(TOptionTarget& target, TInputOptions& record, const std::string& fileName) {
  if (record.FileName.empty()) record.FileName = fileName;
  ApplyExtraOptions(target, record.ExtraOptions);
  if (!record.InputFormat.empty()) target.SetInputFormat(record.InputFormat);
  if (record.StartMs > 0) target.SetStartTimeUs(static_cast<int64_t>(record.StartMs) * 1000);
  if (record.ProgramId >= 0) target.SetProgramId(record.ProgramId);
}

// Reads a comma-separated list of "start-end" millisecond pairs into microsecond ranges. Each item
// is split at its first '-', so "1000-2500" gives 1000000 to 2500000. "-500" gives an empty left
// side, Start -1000 and End 500000, and is kept. An item without a dash has End -1000 and is
// dropped, as is any with Start after End.
std::vector<engine::THookTimeRange> ParseHookRanges(const std::string& text) {
  std::vector<engine::THookTimeRange> ranges;
  std::string rest = Trim(text);
  ranges.reserve(std::count(rest.begin(), rest.end(), ',') + 1);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string item = Trim(comma == std::string::npos ? rest : rest.substr(0, comma));
    rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
    size_t dash = item.find('-');
    std::string left = dash == std::string::npos ? item : Trim(item.substr(0, dash));
    std::string right = dash == std::string::npos ? std::string() : Trim(item.substr(dash + 1));
    engine::THookTimeRange range;
    range.Start = ToMicroseconds(ReadMilliseconds(left));
    range.End = ToMicroseconds(ReadMilliseconds(right));
    if (range.Start <= range.End && range.End >= 0) ranges.push_back(range);
  }
  // The stable sort orders by End only, keeping the written order among ranges with equal ends.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const auto& a, const auto& b) { return a.End < b.End; });
  return ranges;
}

// tzset refreshes the POSIX `timezone` global from the environment first; one hour east of UTC
// gives -3600 seconds, so -60 minutes.
int StandardTimeBiasMinutes() {
  tzset();
  // `timezone` is seconds west of UTC for standard time: UTC = local + timezone.
  return static_cast<int>(timezone / 60);
}

// recordTime counts days. Subtracting 25569 days and adding the standard bias (as a day fraction)
// gives the seconds handed to SetRecordTimestamp. Example: 25569.5 with bias -60 gives (0.5 -
// 0.041667) * 86400 = 39600. Negative input sets nothing.
bool RecordTimeSeconds(double recordTime, int standardBiasMinutes, int64_t& seconds) {
  if (recordTime < 0) return false;
  if (recordTime == 0) {
    // Taken from the clock itself: a local time converted with the standard bias would be an
    // hour off while daylight saving is in force.
    seconds = static_cast<int64_t>(std::time(nullptr));
    return true;
  }
  double value = (recordTime - 25569.0 + standardBiasMinutes / 1440.0) * 86400.0;
  // The bound lies below the int64 maximum (about 9.22e18) so the cast cannot overflow; NaN also
  // fails here because every comparison with it is false.
  if (!(std::fabs(value) < 9.0e18)) return false;
  seconds = static_cast<int64_t>(std::nearbyint(value));  // halves to even
  return true;
}

void ApplyOutputOptions(TOptionTarget& target, TOutputOptions& record, const std::string& fileName) {
  TOutputOptions& r = record;
  if (r.FileName.empty()) r.FileName = fileName;
  // The source's tags go first, so that an option line naming the same tag overrides them.
  for (const std::string& line : Lines(r.Metadata)) target.ApplyOption("metadata", line);
  ApplyExtraOptions(target, r.ExtraOptions);
  auto text = [](int64_t n) { return std::to_string(n); };

  if (!r.OutputFormat.empty()) target.SetOutputFormat(r.OutputFormat);  // 1
  if (r.PacketSize > 0) target.ApplyGenericOptionInt("packetsize", r.PacketSize);
  if (r.MuxRate > 0) target.ApplyGenericOptionInt("muxrate", r.MuxRate);
  if (r.MuxDelay > 0) target.SetMuxMaxDelay(r.MuxDelay);
  if (r.MuxPreload > 0) target.SetMuxPreload(r.MuxPreload);  // 5
  if (!r.AudioCodec.empty()) target.ApplyOption("acodec", r.AudioCodec);
  if (r.NoAudio) target.SetAudioDisabled();
  if (r.AudioVolume >= 0) target.SetAudioVolume(r.AudioVolume);
  // Unlike the bit rates, channels and sample rate go to the target whatever their value, written
  // as decimal text.
  target.ApplyOption("ac", text(r.AudioChannels));
  target.ApplyOption("ar", text(r.AudioRate));  // 10
  if (r.AudioBitRate > 0) target.ApplyGenericOptionInt("ab", r.AudioBitRate);
  if (r.AudioBitRateTolerance > 0) target.ApplyGenericOptionInt("abt", r.AudioBitRateTolerance);
  target.SetAudioLanguage(r.AudioLanguage);
  target.SetAudioSync(r.AudioSync);
  if (!r.AudioTag.empty()) target.ApplyOption("atag", r.AudioTag);  // 15
  if (!r.VideoCodec.empty()) target.ApplyOption("vcodec", r.VideoCodec);
  if (r.NoVideo) target.SetVideoDisabled();
  if (!r.FrameRate.empty()) target.ApplyOption("r", r.FrameRate);
  if (!r.FrameSize.empty()) target.ApplyOption("s", r.FrameSize);
  if (!r.Aspect.empty()) target.ApplyOption("aspect", r.Aspect);  // 20
  // The eight crop and pad sides are likewise always passed, zero included.
  target.ApplyOption("croptop", text(r.CropTop));
  target.ApplyOption("cropbottom", text(r.CropBottom));
  target.ApplyOption("cropleft", text(r.CropLeft));
  target.ApplyOption("cropright", text(r.CropRight));
  target.ApplyOption("padtop", text(r.PadTop));
  target.ApplyOption("padbottom", text(r.PadBottom));
  target.ApplyOption("padleft", text(r.PadLeft));
  target.ApplyOption("padright", text(r.PadRight));
  // There is no system palette here: a system colour reference (high bit set) stands for black.
  target.SetPadColor((r.PadColor & 0x80000000u) ? 0 : static_cast<int32_t>(r.PadColor & 0xFFFFFFu));
  if (r.GopSize > 0) target.ApplyGenericOptionInt("gop", r.GopSize);
  if (r.VideoBitRate > 0) target.ApplyGenericOptionInt("vb", r.VideoBitRate);  // 25
  if (r.MaxRate > 0) target.ApplyGenericOptionInt("maxrate", r.MaxRate);
  if (r.MinRate > 0) target.ApplyGenericOptionInt("minrate", r.MinRate);
  if (r.VideoBitRateTolerance > 0) target.ApplyGenericOptionInt("bt", r.VideoBitRateTolerance);
  if (r.BufSize > 0) target.ApplyGenericOptionInt("bufsize", r.BufSize);
  target.SetVideoSync(r.VideoSync);  // 30
  if (!r.VideoTag.empty()) target.ApplyOption("vtag", r.VideoTag);
  if (!r.VideoFilters.empty()) target.ApplyOption("vfilters", r.VideoFilters);
  if (!r.Rotation.empty()) target.ApplyOption("autorotate", r.Rotation);
  if (r.NoSubtitle) target.SetSubtitleDisabled();
  target.SetSubtitleLanguage(r.SubtitleLanguage);
  target.SetCopyTs(r.CopyTimestamps);  // 35
  if (r.DurationMs > 0) target.SetRecordingTimeMs(r.DurationMs);
  // RecordTimeSeconds is asked afresh for each record, so a change of the TZ setting between runs
  // is seen. When it fails (negative or out of range), no timestamp is set.
  int64_t stamp = 0;
  if (RecordTimeSeconds(r.RecordTime, StandardTimeBiasMinutes(), stamp))
    target.SetRecordTimestamp(stamp);
  if (!r.FileTime.empty()) target.ApplyOption("filetime", r.FileTime);
  if (r.Year > 0) target.SetYear(r.Year);
  if (r.Track > 0) target.SetTrack(r.Track);
  // Header fields are read from their fixed buffers with HeaderText; empty ones are not passed at
  // all.
  const std::pair<const char*, std::string> headers[] = {
      {"title", HeaderText(r.Title)},         {"author", HeaderText(r.Author)},
      {"copyright", HeaderText(r.Copyright)}, {"comment", HeaderText(r.Comment)},
      {"album", HeaderText(r.Album)},         {"genre", HeaderText(r.Genre)}};
  for (const auto& [name, value] : headers)  // 40
    if (!value.empty()) target.SetHeaderField(name, value);
  // TargetKind 1, 2 and 3 index "vcd", "svcd" and "dvd"; any other value applies no target. A
  // fallback norm other than 1 means "ntsc".
  if (r.TargetKind >= 1 && r.TargetKind <= 3) {
    static const char* const kKinds[] = {"vcd", "svcd", "dvd"};
    target.ApplyTarget(kKinds[r.TargetKind - 1], NormText(r.TargetNorm),
                       r.TargetFallbackNorm == 1 ? "pal" : "ntsc");
  }
  // The custom hook wins over the before hook. Only when neither flag is set are ranges passed,
  // and then always, even as an empty list when HookRanges is blank.
  if (r.UseCustomHook)  // 42: at most one of the three
    target.ConnectCustomHook();
  else if (r.UseBeforeHook)
    target.ConnectBeforeHook();
  else
    target.SetHookRanges(ParseHookRanges(r.HookRanges));
}

// ---- fields by name ----

namespace {

// The whole text must be the number, with at most one leading '+'. Text such as "3000000000" fails
// as out of range, and `out` keeps its old value on any failure.
bool ParseInt32(const std::string& text, int32_t& out) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  int32_t value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last || first == last) return false;
  out = value;
  return true;
}

// The "0x" or "0X" prefix counts only with digits after it, so "0x" alone is read as decimal and
// fails at the 'x'. Example: "0xFF0000" gives 16711680. A sign of either kind fails.
bool ParseUInt32(const std::string& text, uint32_t& out) {
  int base = 10;
  const char* first = text.data();
  const char* last = first + text.size();
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    first += 2;
  }
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(first, last, value, base);
  if (ec != std::errc() || end != last || first == last) return false;
  out = value;
  return true;
}

// Accepts forms such as "1.5e3" but no leading '+'. "inf" and "nan", which from_chars would
// accept, are refused by the finiteness test; `out` changes only on success.
bool ParseDouble(const std::string& text, double& out) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() ||
      !std::isfinite(value))
    return false;
  out = value;
  return true;
}

// Only these eight exact, lower-case words are recognised; "True" or "2" fail.
bool ParseBool(const std::string& text, bool& out) {
  if (text == "1" || text == "true" || text == "yes" || text == "on") return out = true, true;
  if (text == "0" || text == "false" || text == "no" || text == "off") return out = false, true;
  return false;
}

using TSetter = std::function<bool(const std::string& value, std::string& kind)>;

// Fields maps each name to a function that binds a record and returns that record's setter; Listed
// keeps the names with a kind description in registration order.
template <typename Record>
struct TFieldTable {
  std::map<std::string, std::function<TSetter(Record&)>> Fields;
  std::vector<TFieldKind> Listed;  // in the record's order

  void Text(const char* name, std::string Record::*field) {
    Listed.push_back({name, "text"});
    Fields[name] = [field](Record& r) -> TSetter {
      return [&r, field](const std::string& v, std::string&) { return (r.*field) = v, true; };
    };
  }
  void Int(const char* name, int32_t Record::*field) {
    Listed.push_back({name, "integer"});
    Fields[name] = [field](Record& r) -> TSetter {
      return [&r, field](const std::string& v, std::string& kind) {
        kind = "a whole number";
        return ParseInt32(v, r.*field);
      };
    };
  }
  // One byte of the buffer is kept for the terminating zero: for N = 31, at most 30 bytes are
  // accepted. Text with an embedded zero byte is refused because it would end early.
  template <size_t N>
  void Header(const char* name, std::array<char, N> Record::*field) {
    Listed.push_back({name, "text, at most " + std::to_string(N - 1) + " bytes"});
    Fields[name] = [field](Record& r) -> TSetter {
      return [&r, field](const std::string& v, std::string& kind) {
        kind = "text of at most " + std::to_string(N - 1) + " bytes";
        if (v.size() > N - 1 || v.find('\0') != std::string::npos) return false;
        SetHeaderText(r.*field, v);
        return true;
      };
    };
  }
  void Flag(const char* name, bool Record::*field) {
    Listed.push_back({name, "flag, 1 or 0"});
    Fields[name] = [field](Record& r) -> TSetter {
      return [&r, field](const std::string& v, std::string& kind) {
        kind = "1 or 0";
        return ParseBool(v, r.*field);
      };
    };
  }
  // The value is parsed as double and checked against the float range, so "1e39" fails instead of
  // becoming infinity.
  void Float(const char* name, float Record::*field) {
    Listed.push_back({name, "number"});
    Fields[name] = [field](Record& r) -> TSetter {
      return [&r, field](const std::string& v, std::string& kind) {
        kind = "a number";
        double d = 0;
        if (!ParseDouble(v, d) || std::fabs(d) > std::numeric_limits<float>::max()) return false;
        r.*field = static_cast<float>(d);
        return true;
      };
    };
  }
  void Double(const char* name, double Record::*field) {
    Listed.push_back({name, "number"});
    Fields[name] = [field](Record& r) -> TSetter {
      return [&r, field](const std::string& v, std::string& kind) {
        kind = "a number";
        return ParseDouble(v, r.*field);
      };
    };
  }
  void Colour(const char* name, uint32_t Record::*field) {
    Listed.push_back({name, "colour, decimal or 0x hexadecimal"});
    Fields[name] = [field](Record& r) -> TSetter {
      return [&r, field](const std::string& v, std::string& kind) {
        kind = "a colour number (decimal or 0x hexadecimal)";
        return ParseUInt32(v, r.*field);
      };
    };
  }

  // An unknown name leaves the record untouched. A bad value gives, for example, "field 'GopSize'
  // needs a whole number, not 'x'"; the parsers here change the field only on success.
  bool Set(Record& record, const std::string& name, const std::string& value,
           std::string& error) const {
    auto it = Fields.find(name);
    if (it == Fields.end()) {
      error = "unknown field '" + name + "'";
      return false;
    }
    std::string kind;
    if (!it->second(record)(value, kind)) {
      error = "field '" + name + "' needs " + kind + ", not '" + value + "'";
      return false;
    }
    return true;
  }
};

const TFieldTable<TInputOptions>& InputFields() {
  // A function-local static, so the table is built once, on first use, and C++ makes that first
  // initialisation thread-safe.
  static const TFieldTable<TInputOptions> table = [] {
    TFieldTable<TInputOptions> t;
    using R = TInputOptions;
    t.Text("FileName", &R::FileName);
    t.Text("InputFormat", &R::InputFormat);
    t.Int("StartMs", &R::StartMs);
    t.Int("ProgramId", &R::ProgramId);
    t.Text("ExtraOptions", &R::ExtraOptions);
    return t;
  }();
  return table;
}

// The registration order here is the order OutputFieldKinds reports.
const TFieldTable<TOutputOptions>& OutputFields() {
  static const TFieldTable<TOutputOptions> table = [] {
    TFieldTable<TOutputOptions> t;
    using R = TOutputOptions;
    t.Text("FileName", &R::FileName);
    t.Text("OutputFormat", &R::OutputFormat);
    t.Int("PacketSize", &R::PacketSize);
    t.Int("MuxRate", &R::MuxRate);
    t.Float("MuxDelay", &R::MuxDelay);
    t.Float("MuxPreload", &R::MuxPreload);
    t.Text("AudioCodec", &R::AudioCodec);
    t.Flag("NoAudio", &R::NoAudio);
    t.Int("AudioVolume", &R::AudioVolume);
    t.Int("AudioChannels", &R::AudioChannels);
    t.Int("AudioRate", &R::AudioRate);
    t.Int("AudioBitRate", &R::AudioBitRate);
    t.Int("AudioBitRateTolerance", &R::AudioBitRateTolerance);
    t.Text("AudioLanguage", &R::AudioLanguage);
    t.Int("AudioSync", &R::AudioSync);
    t.Text("AudioTag", &R::AudioTag);
    t.Text("VideoCodec", &R::VideoCodec);
    t.Flag("NoVideo", &R::NoVideo);
    t.Text("FrameRate", &R::FrameRate);
    t.Text("FrameSize", &R::FrameSize);
    t.Text("Aspect", &R::Aspect);
    t.Int("CropTop", &R::CropTop);
    t.Int("CropBottom", &R::CropBottom);
    t.Int("CropLeft", &R::CropLeft);
    t.Int("CropRight", &R::CropRight);
    t.Int("PadTop", &R::PadTop);
    t.Int("PadBottom", &R::PadBottom);
    t.Int("PadLeft", &R::PadLeft);
    t.Int("PadRight", &R::PadRight);
    t.Colour("PadColor", &R::PadColor);
    t.Int("GopSize", &R::GopSize);
    t.Int("VideoBitRate", &R::VideoBitRate);
    t.Int("MaxRate", &R::MaxRate);
    t.Int("MinRate", &R::MinRate);
    t.Int("VideoBitRateTolerance", &R::VideoBitRateTolerance);
    t.Int("BufSize", &R::BufSize);
    t.Int("VideoSync", &R::VideoSync);
    t.Text("VideoTag", &R::VideoTag);
    t.Text("VideoFilters", &R::VideoFilters);
    t.Text("Rotation", &R::Rotation);
    t.Flag("NoSubtitle", &R::NoSubtitle);
    t.Text("SubtitleLanguage", &R::SubtitleLanguage);
    t.Flag("CopyTimestamps", &R::CopyTimestamps);
    t.Int("DurationMs", &R::DurationMs);
    t.Double("RecordTime", &R::RecordTime);
    t.Int("Year", &R::Year);
    t.Int("Track", &R::Track);
    t.Header("Title", &R::Title);
    t.Header("Author", &R::Author);
    t.Header("Copyright", &R::Copyright);
    t.Header("Comment", &R::Comment);
    t.Header("Album", &R::Album);
    t.Header("Genre", &R::Genre);
    t.Text("Metadata", &R::Metadata);
    t.Text("FileTime", &R::FileTime);
    t.Int("TargetKind", &R::TargetKind);
    t.Int("TargetNorm", &R::TargetNorm);
    t.Int("TargetFallbackNorm", &R::TargetFallbackNorm);
    t.Flag("UseCustomHook", &R::UseCustomHook);
    t.Flag("UseBeforeHook", &R::UseBeforeHook);
    t.Text("HookRanges", &R::HookRanges);
    t.Text("ExtraOptions", &R::ExtraOptions);
    return t;
  }();
  return table;
}

}  // namespace

// Returns a copy of the list, in the order the fields were registered.
std::vector<TFieldKind> InputFieldKinds() { return InputFields().Listed; }
std::vector<TFieldKind> OutputFieldKinds() { return OutputFields().Listed; }

bool SetInputField(TInputOptions& record, const std::string& name, const std::string& value,
                   std::string& error) {
  return InputFields().Set(record, name, value, error);
}

bool SetOutputField(TOutputOptions& record, const std::string& name, const std::string& value,
                    std::string& error) {
  return OutputFields().Set(record, name, value, error);
}

}  // namespace component
