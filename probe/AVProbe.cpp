/*
 * Opens or attaches a media container through the bound codec libraries, caches its stream counts
 * and first stream of each kind, and fills per-stream audio and video records on request.
 * OpenMedia, AttachMedia and CloseMedia each end in Recount, so the cached counts always describe
 * the current Context, and -1 everywhere means nothing is loaded. Each query resolves its stream
 * through QueriedStream, which turns a negative index into the first stream of the kind and logs
 * through the library rather than failing. The four libraries are bound process-wide, and
 * RequireProbeLibraries throws before any open or attach when one is missing.
 */
#include "AVProbe.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <limits>

#include "Functions.h"
#include "Modules.h"
#include "OpenErrorText.h"

namespace {

// Query messages are diagnostics, not failures: "file not loaded." maps onto the information level,
// the others onto the error level, as the library's levels 1 and 0 did.
constexpr int kNotLoadedLevel = AV_LOG_INFO;
constexpr int kQueryErrorLevel = AV_LOG_ERROR;

// Frees a context that was allocated but never opened; it guards only the gap before
// avformat_open_input takes ownership.
struct TFreeContext {
  void operator()(AVFormatContext* context) const { lib::avformat.avformat_free_context(context); }
};

// The whole buffer is zeroed first and at most N-1 bytes are copied, so the text is always
// terminated; for example "english" into Language[4] gives "eng", and a null source leaves it
// empty.
template <size_t N>
void CopyText(char (&target)[N], const char* source) {
  std::memset(target, 0, N);
  if (source) std::strncpy(target, source, N - 1);
}

// The library's bit rate is 64-bit; 3,000,000,000 becomes 2147483647 instead of wrapping to a
// negative number.
int32_t ClampToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// Runs before the stream lookup, so a failed query still hands back a record marked unknown
// throughout.
template <typename TRecord>
void ResetCommon(TRecord& info) {
  std::memset(info.Language, 0, sizeof info.Language);
  std::memset(info.CodecName, 0, sizeof info.CodecName);
  info.StartTimeRaw = -1;
  info.StartTime = -1;
  info.DurationRaw = -1;
  info.Duration = -1;
  info.BitRate = -1;
}

// The raw value is always stored, AV_NOPTS_VALUE included; only a real value is rescaled, so
// microseconds otherwise keeps its reset -1. With time base 1/90000, 180000 becomes 2,000,000.
void ReadTime(const AVStream* stream, int64_t value, int64_t& raw, int64_t& microseconds) {
  raw = value;
  if (value != AV_NOPTS_VALUE)
    microseconds = lib::avutil.av_rescale_q(value, stream->time_base, AVRational{1, 1000000});
}

template <typename TRecord>
void ReadCommon(const AVStream* stream, TRecord& info) {
  // A stream without a language tag leaves Language empty.
  const AVDictionaryEntry* language =
      lib::avutil.av_dict_get(stream->metadata, "language", nullptr, 0);
  CopyText(info.Language, language ? language->value : nullptr);
  CopyText(info.CodecName, lib::avcodec.avcodec_get_name(stream->codecpar->codec_id));
  ReadTime(stream, stream->start_time, info.StartTimeRaw, info.StartTime);
  ReadTime(stream, stream->duration, info.DurationRaw, info.Duration);
  info.BitRate = ClampToInt32(stream->codecpar->bit_rate);
}

// The stream a query is about, or null after logging why there is none.
const AVStream* QueriedStream(const AVFormatContext* context, int index, int firstOfKind,
                              AVMediaType kind, const char* noStreamText,
                              const char* wrongKindText) {
  if (!context) {
    lib::avutil.av_log(nullptr, kNotLoadedLevel, "file not loaded.\n");
    return nullptr;
  }
  if (index < 0) {
    if (firstOfKind < 0) {
      lib::avutil.av_log(nullptr, kQueryErrorLevel, "%s", noStreamText);
      return nullptr;
    }
    index = firstOfKind;
  }
  // Only an explicit index can be out of range here, since a first-of-kind index always comes from
  // Recount.
  if (static_cast<unsigned>(index) >= context->nb_streams) {
    lib::avutil.av_log(nullptr, kQueryErrorLevel, "stream index #%d is invalid.\n", index);
    return nullptr;
  }
  const AVStream* stream = context->streams[index];
  // wrongKindText is a format string that takes the stream index.
  if (stream->codecpar->codec_type != kind) {
    lib::avutil.av_log(nullptr, kQueryErrorLevel, wrongKindText, index);
    return nullptr;
  }
  return stream;
}

}  // namespace

void TAVProbe::TCloseInput::operator()(AVFormatContext* context) const {
  lib::avformat.avformat_close_input(&context);
}

TAVProbe::TAVProbe() = default;

TAVProbe::~TAVProbe() { CloseMedia(); }

// Returns at once when all four are already bound. The chain stops at the first failing library,
// so `error` holds that library's text.
bool TAVProbe::BindProbeLibraries(const std::string& dir, bool versionedName) {
  if (AVCodecHlpr::LibBound() && AVFormatHlpr::LibBound() && AVUtilHlpr::LibBound() &&
      SwScaleHlpr::LibBound())
    return true;
  std::string error;
  bool ok = AVCodecHlpr::BindLib(error, dir, versionedName, true) &&
            AVFormatHlpr::BindLib(error, dir, versionedName, true) &&
            AVUtilHlpr::BindLib(error, dir, versionedName) &&
            SwScaleHlpr::BindLib(error, dir, versionedName);
  // Unloads all four, including those bound before this call, so the probe is never left half
  // bound.
  if (!ok) {
    LastErrorText = error;
    AVCodecHlpr::CloseLib();
    AVFormatHlpr::CloseLib();
    AVUtilHlpr::CloseLib();
    SwScaleHlpr::CloseLib();
  }
  return ok;
}

void TAVProbe::RequireProbeLibraries() {
  if (!AVCodecHlpr::LibBound()) throw EProbeLibrariesException("LibAVCodec not loaded.");
  if (!AVFormatHlpr::LibBound()) throw EProbeLibrariesException("LibAVFormat not loaded.");
  if (!AVUtilHlpr::LibBound()) throw EProbeLibrariesException("LibAVUtil not loaded.");
  if (!SwScaleHlpr::LibBound()) throw EProbeLibrariesException("LibSwScale not loaded.");
}

// CloseMedia comes first, so every failure below leaves nothing loaded and the counts at -1.
bool TAVProbe::OpenMedia(const std::string& fileName, const std::string& forcedFormat) {
  RequireProbeLibraries();
  CloseMedia();

  const AVInputFormat* format = nullptr;
  if (!forcedFormat.empty()) {
    format = lib::avformat.av_find_input_format(forcedFormat.c_str());
    if (!format) {
      LastErrorText = "Unknown input format: " + forcedFormat;
      return false;
    }
  }

  std::unique_ptr<AVFormatContext, TFreeContext> allocated(lib::avformat.avformat_alloc_context());
  if (!allocated) {
    LastErrorText = OpenErrorText(fileName, AVERROR(ENOMEM));
    return false;
  }
  // On failure avformat_open_input frees the context itself, so ownership passes to it here.
  AVFormatContext* context = allocated.release();
  // On success `context` holds the opened context, which only then becomes owned by OwnedContext.
  int result = lib::avformat.avformat_open_input(&context, fileName.c_str(), format, nullptr);
  if (result < 0) {
    LastErrorText = OpenErrorText(fileName, result);
    return false;
  }
  OwnedContext.reset(context);
  Context = context;

  // CloseMedia here closes the context just opened through OwnedContext and resets the counts.
  if (lib::avformat.avformat_find_stream_info(Context, nullptr) < 0) {
    LastErrorText = fileName + ": could not find codec parameters";
    CloseMedia();
    return false;
  }
  Recount();
  // Set only after success, since CloseMedia cleared it.
  ForcedFormat = forcedFormat;
  return true;
}

// OwnedContext stays empty, so CloseMedia forgets this context without closing it.
void TAVProbe::AttachMedia(AVFormatContext* context) {
  RequireProbeLibraries();
  CloseMedia();
  Context = context;
  Recount();
}

void TAVProbe::CloseMedia() {
  ForcedFormat.clear();
  Context = nullptr;
  // Closes the context only when this probe opened it; an attached one is merely forgotten.
  OwnedContext.reset();
  Recount();
}

// -1 marks nothing loaded; a loaded file with none of a kind has count 0 and first -1. Streams
// video, audio, audio give video 1 (first 0), audio 2 (first 1), subtitle 0 (first -1).
void TAVProbe::Recount() {
  StreamCountValue = ProgramCountValue = -1;
  AudioStreamCountValue = VideoStreamCountValue = SubtitleStreamCountValue = -1;
  FirstAudioStreamValue = FirstVideoStreamValue = FirstSubtitleStreamValue = -1;
  if (!Context) return;
  StreamCountValue = static_cast<int>(Context->nb_streams);
  ProgramCountValue = static_cast<int>(Context->nb_programs);
  AudioStreamCountValue = VideoStreamCountValue = SubtitleStreamCountValue = 0;
  for (int i = 0; i < StreamCountValue; ++i) {
    auto tally = [i](int& count, int& first) {
      ++count;
      if (first < 0) first = i;
    };
    switch (Context->streams[i]->codecpar->codec_type) {
      case AVMEDIA_TYPE_VIDEO:
        tally(VideoStreamCountValue, FirstVideoStreamValue);
        break;
      case AVMEDIA_TYPE_AUDIO:
        tally(AudioStreamCountValue, FirstAudioStreamValue);
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        tally(SubtitleStreamCountValue, FirstSubtitleStreamValue);
        break;
      default:
        break;
    }
  }
}

void TAVProbe::ReadAudioInfo(int index, TAudioProbeInfo& info) const {
  ResetCommon(info);
  info.Channels = info.SampleRate = info.SampleFormat = -1;
  const AVStream* stream = QueriedStream(Context, index, FirstAudioStreamValue, AVMEDIA_TYPE_AUDIO,
                                         "no audio stream.\n", "stream #%d is not audio stream.\n");
  if (!stream) return;
  ReadCommon(stream, info);
  const AVCodecParameters* params = stream->codecpar;
  info.Channels = params->ch_layout.nb_channels;
  info.SampleRate = params->sample_rate;
  info.SampleFormat = params->format;
}

void TAVProbe::ReadVideoInfo(int index, TVideoProbeInfo& info) const {
  ResetCommon(info);
  info.Height = info.Width = info.PixelFormat = info.FrameRateNum = info.FrameRateDen = -1;
  info.Rotation = 0;
  info.DisplayAspectRatio = -1.0f;
  const AVStream* stream = QueriedStream(Context, index, FirstVideoStreamValue, AVMEDIA_TYPE_VIDEO,
                                         "no video stream.\n", "stream #%d is not video stream.\n");
  if (!stream) return;
  ReadCommon(stream, info);
  const AVCodecParameters* params = stream->codecpar;
  info.Height = params->height;
  info.Width = params->width;
  // The container's pixel shape wins over the bitstream's where it states one, as in a conversion.
  const AVRational sar = stream->sample_aspect_ratio.num > 0 && stream->sample_aspect_ratio.den > 0
                             ? stream->sample_aspect_ratio
                             : params->sample_aspect_ratio;
  // A zero height would divide by zero; it reads like an unknown ratio.
  info.DisplayAspectRatio =
      (sar.num == 0 || sar.den == 0 || params->height == 0)
          ? 0.0f
          : static_cast<float>(params->width * (static_cast<double>(sar.num) / sar.den) /
                               params->height);
  info.PixelFormat = params->format;
  info.FrameRateNum = stream->r_frame_rate.num;
  info.FrameRateDen = stream->r_frame_rate.den;
  info.Rotation = DisplayRotation(stream);
}

// The side data must hold the full 3x3 int32 matrix (36 bytes) before it is read.
int DisplayRotation(const AVStream* stream) {
  if (!stream) return 0;
  size_t size = 0;
  const auto* matrix = reinterpret_cast<const int32_t*>(
      lib::avformat.av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size));
  if (!matrix || size < 9 * sizeof(int32_t)) return 0;
  // The library's angle is counterclockwise, NaN for a degenerate matrix.
  const double counterclockwise = lib::avutil.av_display_rotation_get(matrix);
  if (!std::isfinite(counterclockwise)) return 0;
  // Negating turns the angle clockwise: -90 gives one quarter, 90, while 90 gives -1. An 80-degree
  // angle also rounds to one quarter.
  const long quarters = std::lround(-counterclockwise / 90.0);
  // Folds negative quarters into 0..3: -1 % 4 is -1, plus 4 is 3, so 270 degrees.
  return static_cast<int>(((quarters % 4) + 4) % 4) * 90;
}

std::string TAVProbe::MediaFileName() const {
  if (!Context) {
    lib::avutil.av_log(nullptr, kNotLoadedLevel, "file not loaded.\n");
    return {};
  }
  // The historic record held the name in 1024 bytes with its terminating zero.
  constexpr size_t kMaxName = 1023;
  // A null url reads as an empty name; longer names are cut to kMaxName bytes.
  const char* url = Context->url ? Context->url : "";
  return std::string(url, strnlen(url, kMaxName));
}
