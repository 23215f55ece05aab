// Creating an output: the container from the forced format or the file name, one stream per wanted
// media kind with its encoder settings (encoders are opened later, by the transcode setup), the
// file-level settings, and the file opened for writing.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <limits>

#include "ErrorCause.h"
#include "FFmpeg.h"
#include "Opening.h"

namespace engine {

namespace {

// global_quality below is this lambda unit times the q scale.
constexpr int QP2Lambda = FF_QP2LAMBDA;

// Only space and tab count as blanks; a newline does not.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Returns a hexadecimal digit's value in either case, or -1. Decimal reading reuses it and stops
// at digits of 10 and above.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An integer as the options write them: blanks, a sign, then decimal digits or hexadecimal ones
// after "$", "x" or "0x". Leaves `pos` after the last digit; false without a digit or on overflow.
bool ReadInteger(const std::string& text, std::size_t& pos, int32_t& value) {
  // Works on a copy of pos, so on any failure pos and value stay as they were.
  std::size_t p = pos;
  while (p < text.size() && IsBlank(text[p])) ++p;
  bool negative = false;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
  int base = 10;
  // "$", "x" or "X" switch to base 16 even when no digit follows, which then fails for want of a
  // digit. "0x" counts only when a hex digit follows, so "0xg" reads as decimal 0 and stops at
  // "x".
  if (p < text.size() && (text[p] == '$' || text[p] == 'x' || text[p] == 'X')) {
    base = 16;
    ++p;
  } else if (p + 1 < text.size() && text[p] == '0' && (text[p + 1] == 'x' || text[p + 1] == 'X') &&
             HexDigit(p + 2 < text.size() ? text[p + 2] : '\0') >= 0) {
    base = 16;
    p += 2;
  }
  int64_t n = 0;
  const std::size_t first = p;
  for (; p < text.size(); ++p) {
    const int d = HexDigit(text[p]);
    if (d < 0 || d >= base) break;
    n = n * base + d;
    // The sum may reach INT32_MAX + 1 so that "-2147483648" still fits after negation. Going past
    // that fails at once, which also keeps n far from int64 overflow.
    if (n > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) return false;
  }
  if (p == first) return false;
  if (negative) n = -n;
  // Only the positive 2147483648 is left to refuse here: "-2147483648" passes and "2147483648"
  // fails.
  if (n > std::numeric_limits<int32_t>::max()) return false;
  value = static_cast<int32_t>(n);
  pos = p;
  return true;
}

// A file with content that this conversion would overwrite. An empty regular file is not one: a
// host claims an output name by creating it empty before handing the name over, so an empty file
// counts as this conversion's own; a link is never ours, whatever it points to.
bool HoldsContent(const std::string& name) {
  struct stat st = {};
  // A name that cannot be examined, such as a missing file, holds nothing. lstat examines a link
  // itself, not its target.
  if (::lstat(name.c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode) || st.st_size > 0;
}

// Same device and inode means the same file even under different names or links. If either stat
// fails, the two count as different.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa = {}, sb = {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Turns the display aspect into a sample aspect with sar = dar × height / width. For example, 16/9
// at 720x576 gives 1.4222…, which av_d2q with terms of at most 255 makes 64/45. A zero width or
// height falls back to a 4:3 frame, and a zero display aspect gives a zero ratio.
AVRational SampleAspect(float displayAspect, int32_t width, int32_t height) {
  const uint32_t area = static_cast<uint32_t>(width) * static_cast<uint32_t>(height);
  const double sar = area != 0 ? static_cast<double>(displayAspect) * height / width
                               : static_cast<double>(displayAspect) * 3 / 4;
  return lib::avutil.av_d2q(sar, 255);
}

// The limit is the engine's, not the container's: the setup's tables hold this many.
void CheckStreamRoom(const TOutputFile& file) {
  // Throws once nb_streams reaches MaxStreams, before anything is allocated for the new stream.
  if (file.Context->nb_streams >= static_cast<unsigned>(MaxStreams))
    throw FFMpegException("Too many streams in '" + file.FileName + "' (at most " +
                          std::to_string(MaxStreams) + ")");
}

CodecContextPtr NewEncoderContext(const AVCodec* codec) {
  // A null codec, as for stream copy, still gives a context, just not tied to any encoder.
  CodecContextPtr encoder(lib::avcodec.avcodec_alloc_context3(codec));
  if (!encoder) throw FFMpegException("Could not alloc stream");
  return encoder;
}

// The stream goes in last, once nothing can be refused any more, so a refusal leaves the output
// as it was.
AVStream* AddStream(TOutputFile& file) {
  // With room reserved in all three per-stream vectors, the push_backs that callers make after
  // adding the stream cannot throw. Any bad_alloc comes before the stream exists.
  file.Encoders.reserve(file.Encoders.size() + 1);
  file.StreamCopy.reserve(file.StreamCopy.size() + 1);
  file.BitstreamFilters.reserve(file.BitstreamFilters.size() + 1);
  AVStream* stream = lib::avformat.avformat_new_stream(file.Context.get(), nullptr);
  if (!stream) throw FFMpegException("Could not alloc stream");
  // The stream id follows its index within the file.
  stream->id = stream->index;
  return stream;
}

// Consumes the language: it is cleared after use, so it applies to this stream only.
void SetLanguage(AVStream* stream, std::string& language) {
  if (language.empty()) return;
  // Three-letter codes; longer text is cut as the old fixed field did.
  lib::avutil.av_dict_set(&stream->metadata, "language", language.substr(0, 3).c_str(), 0);
  language.clear();
}

// Scans up to the end sentinel, comparing with value converted to the element type; for example,
// -1 is never found in a list of valid formats.
template <typename T, typename V>
bool Listed(const T* list, T end, V value) {
  for (const T* p = list; *p != end; ++p)
    if (*p == static_cast<T>(value)) return true;
  return false;
}

}  // namespace

// Reads "start,end,q" entries separated by "/": any one character may separate the three numbers,
// and text after q up to the next "/" is skipped. A positive q is a fixed quantizer, while zero or
// negative gives quality factor -q/100. So "10,20,3/30,40,-200" yields {10, 20, q 3, factor 1} and
// {30, 40, q 0, factor 2}. Empty text gives no entries and true, and any unreadable number gives
// false.
bool ParseRcOverride(const std::string& text, std::vector<::RcOverride>& overrides) {
  overrides.clear();
  if (text.empty()) return true;
  std::size_t pos = 0;
  for (;;) {
    int32_t start, end, q;
    // Start and end are each followed by one separator; q may end the text.
    if (!ReadInteger(text, pos, start) || pos >= text.size()) return false;
    // Skips the one separator after the number, whatever character it is. The check before it
    // refused text that ends right after the number.
    ++pos;
    if (!ReadInteger(text, pos, end) || pos >= text.size()) return false;
    ++pos;
    if (!ReadInteger(text, pos, q)) return false;
    ::RcOverride entry{};
    entry.start_frame = start;
    entry.end_frame = end;
    // q is a fixed quantizer; the factor of 1 leaves it unscaled.
    if (q > 0) {
      entry.qscale = q;
      entry.quality_factor = 1.0f;
    } else {
      entry.qscale = 0;
      entry.quality_factor = static_cast<float>(-static_cast<double>(q) / 100);
    }
    overrides.push_back(entry);
    // Searched from just after q, so stray text before the next "/" is ignored and no "/" ends the
    // list.
    const auto slash = text.find('/', pos);
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return true;
}

// True when any comma-separated piece of the chain, lowercased, has a name (the text before "=")
// of crop, rotate, scale or transpose. So "Scale=640:360,fps=25" gives true and "fps=25" gives
// false; empty text gives false.
bool ChainResizesFrame(const std::string& filters) {
  static const std::string resizing = ",crop,rotate,scale,transpose,";
  std::string chain = filters;
  std::transform(chain.begin(), chain.end(), chain.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::size_t begin = 0;
  while (begin <= chain.size() && !chain.empty()) {
    auto end = chain.find(',', begin);
    if (end == std::string::npos) end = chain.size();
    const std::string piece = chain.substr(begin, end - begin);
    const std::string name = piece.substr(0, piece.find('='));
    // Wrapping the name in commas makes only whole names match, so "rop" or "cale" do not.
    if (!name.empty() && resizing.find("," + name + ",") != std::string::npos) return true;
    // After the last piece, begin passes the text's size and the loop ends.
    begin = end + 1;
  }
  return false;
}

int64_t SecondsToMicroseconds(float seconds) {
  // Widened first: in single precision 0.7 s times a million would round up to 700000.
  return static_cast<int64_t>(static_cast<double>(seconds) * 1000000.0);
}

// Reports which media kinds occur in any stream of any input file. Data, attachment and unknown
// streams count for none, and a type outside the known kinds throws.
void TCustomFFmpeg::check_audio_video_sub_inputs(bool& hasVideo, bool& hasAudio,
                                                 bool& hasSubtitle) {
  hasVideo = hasAudio = hasSubtitle = false;
  for (const TInputFile& file : InputFiles) {
    for (unsigned i = 0; i < file.Context->nb_streams; ++i) {
      switch (file.Context->streams[i]->codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
          hasVideo = true;
          break;
        case AVMEDIA_TYPE_AUDIO:
          hasAudio = true;
          break;
        case AVMEDIA_TYPE_SUBTITLE:
          hasSubtitle = true;
          break;
        case AVMEDIA_TYPE_UNKNOWN:
        case AVMEDIA_TYPE_DATA:
        case AVMEDIA_TYPE_ATTACHMENT:
          break;
        default:
          throw FFMpegException("invalid codec_type of input file");
      }
    }
  }
}

// Builds one video stream for file from the pending video options. An encoder context is set up
// but not opened. On success the per-stream options are consumed; on failure only the codec name
// is dropped.
void TCustomFFmpeg::new_video_stream(TOutputFile& file) {
  AVFormatContext* context = file.Context.get();
  try {
    CheckStreamRoom(file);
    AVCodecID id = AV_CODEC_ID_NONE;
    const AVCodec* codec = nullptr;
    std::vector<::RcOverride> overrides;
    // A copied stream needs no codec lookup and no rc_override parse, so its encoder context stays
    // without codec settings.
    if (!VideoCopy) {
      if (!VideoCodecName.empty()) {
        // On failure FindCodecId's message in ErrorText becomes the exception text.
        if (!FindCodecId(VideoCodecName, AVMEDIA_TYPE_VIDEO, true, id))
          throw FFMpegException(ErrorText);
        codec = lib::avcodec.avcodec_find_encoder_by_name(VideoCodecName.c_str());
      } else {
        // Without a codec name, the codec id is guessed from the container and the output name.
        // codec stays null when no encoder exists for it.
        id = lib::avformat.av_guess_codec(context->oformat, nullptr, context->url, nullptr,
                                          AVMEDIA_TYPE_VIDEO);
        codec = lib::avcodec.avcodec_find_encoder(id);
      }
      if (!ParseRcOverride(RcOverride, overrides))
        throw FFMpegException("error parsing rc_override");
    }

    CodecContextPtr encoder = NewEncoderContext(codec);
    AVCodecContext* enc = encoder.get();
    AVCodecContext* defaults = CodecDefaults[AVMEDIA_TYPE_VIDEO].get();
    enc->codec_type = AVMEDIA_TYPE_VIDEO;
    if (VideoCodecTag != 0) enc->codec_tag = VideoCodecTag;
    // Bit 1 of VideoGlobalHeader forces global headers, while 0 follows the container's
    // AVFMT_GLOBALHEADER. Bit 2 asks for local headers. The video defaults holder gets the same
    // flags.
    if ((VideoGlobalHeader & 1) ||
        (VideoGlobalHeader == 0 && (context->oformat->flags & AVFMT_GLOBALHEADER))) {
      enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
      if (defaults) defaults->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    if (VideoGlobalHeader & 2) {
      enc->flags2 |= AV_CODEC_FLAG2_LOCAL_HEADER;
      if (defaults) defaults->flags2 |= AV_CODEC_FLAG2_LOCAL_HEADER;
    }

    AVRational sampleAspect;
    if (VideoCopy) {
      // A copied stream takes its sample aspect from the frame size options alone, without
      // padding.
      sampleAspect = SampleAspect(FrameAspect, FrameWidth, FrameHeight);
    } else {
      // Falls back to 25/1 when either part of the rate is zero.
      const AVRational fps =
          FrameRate.num != 0 && FrameRate.den != 0 ? FrameRate : AVRational{25, 1};
      enc->codec_id = id;
      // Recorded video options go in before the settings below, so each explicit setting that
      // follows overrides a recorded option of the same field.
      ApplyCodecOptions(enc, defaults, 17);
      // The time base is the inverse rate: 30000/1001 gives 1001/30000.
      enc->time_base = AVRational{fps.den, fps.num};
      // An encoder with a fixed list of rates gets the listed one nearest the wanted rate.
      if (codec && codec->supported_framerates) {
        // Nearest listed rate; the first of equally near ones.
        const AVRational best = codec->supported_framerates[lib::avutil.av_find_nearest_q_idx(
            fps, codec->supported_framerates)];
        enc->time_base = AVRational{best.den, best.num};
      }
      // framerate is the inverse of the final time base, so it follows any snap to a listed rate.
      enc->framerate = AVRational{enc->time_base.den, enc->time_base.num};
      // Padding enlarges the coded frame: 640 wide with 20 padded on each side gives 680.
      enc->width = FrameWidth + FramePadRight + FramePadLeft;
      enc->height = FrameHeight + FramePadTop + FramePadBottom;
      // The sample aspect is taken from the padded size, matching the coded frame.
      sampleAspect = SampleAspect(FrameAspect, enc->width, enc->height);
      enc->sample_aspect_ratio = sampleAspect;
      enc->pix_fmt = static_cast<AVPixelFormat>(FramePixFmt);
      // When the encoder lists formats and the wanted one (-1 unless "pix_fmt" was given) is not
      // among them, the first listed format is used.
      if (codec && codec->pix_fmts && !Listed(codec->pix_fmts, AV_PIX_FMT_NONE, FramePixFmt))
        enc->pix_fmt = codec->pix_fmts[0];
      // A gop size of 0 makes every frame an intra frame.
      if (IntraOnly) enc->gop_size = 0;
      // q 4 gives four times FF_QP2LAMBDA. "sameq" without a q scale sets the flag with quality 0.
      if (VideoQScale != 0.0f || SameQuality) {
        enc->flags |= AV_CODEC_FLAG_QSCALE;
        enc->global_quality = static_cast<int>(static_cast<float>(QP2Lambda) * VideoQScale);
      }
      // The encoder context frees its matrices and overrides with the library's free call.
      for (auto [source, target] : {std::pair{&IntraMatrix, &enc->intra_matrix},
                                    std::pair{&InterMatrix, &enc->inter_matrix}}) {
        // Each given matrix becomes 64 entries: up to the first 64 values given, with 16 in every
        // slot left over.
        if (source->empty()) continue;
        auto* matrix = static_cast<uint16_t*>(lib::avutil.av_malloc(64 * sizeof(uint16_t)));
        if (!matrix) throw FFMpegException("Could not alloc stream");
        std::fill_n(matrix, 64, uint16_t{16});
        std::copy_n(source->begin(), std::min<std::size_t>(source->size(), 64), matrix);
        *target = matrix;
      }
      enc->thread_count = ThreadCount;
      // The overrides are copied into a library-allocated array that the encoder context then
      // owns, with rc_override_count matching it.
      if (!overrides.empty()) {
        auto* list = static_cast<::RcOverride*>(
            lib::avutil.av_malloc_array(overrides.size(), sizeof(::RcOverride)));
        if (!list) throw FFMpegException("Could not alloc stream");
        std::copy(overrides.begin(), overrides.end(), list);
        enc->rc_override = list;
        enc->rc_override_count = static_cast<int>(overrides.size());
      }
      // An unset initial occupancy becomes three quarters of the buffer size, which comes from the
      // recorded options, for example 1000000 gives 750000.
      if (enc->rc_initial_buffer_occupancy == 0)
        enc->rc_initial_buffer_occupancy = enc->rc_buffer_size * 3 / 4;
      // No motion-estimation threshold any more: "me_threshold" has nothing to set here.
      enc->intra_dc_precision = DcPrecision - 8;
      if (DoPsnr) enc->flags |= AV_CODEC_FLAG_PSNR;
      // Pass 1 sets PASS1, and any other nonzero pass number sets PASS2.
      if (PassNumber == 1)
        enc->flags |= AV_CODEC_FLAG_PASS1;
      else if (PassNumber != 0)
        enc->flags |= AV_CODEC_FLAG_PASS2;
    }

    // The stream is added only now, after every step that can throw, so a failure above leaves the
    // file unchanged.
    AVStream* stream = AddStream(file);
    stream->sample_aspect_ratio = sampleAspect;
    if (!VideoCopy) stream->time_base = enc->time_base;  // a hint; the muxer settles it
    // Encoders, StreamCopy and BitstreamFilters run parallel to the file's streams, one entry per
    // stream index.
    file.Encoders.push_back(std::move(encoder));
    file.StreamCopy.push_back(VideoCopy != 0);
    // The moved-from chain is cleared so the next video stream starts with none.
    file.BitstreamFilters.push_back(std::move(VideoBsfChain));
    VideoBsfChain.clear();
  } catch (const FFMpegException&) {
    VideoCodecName.clear();
    throw;
  }
  // The disable, codec and copy options are consumed: each applies to one video stream.
  VideoDisabled = 0;
  VideoCodecName.clear();
  VideoCopy = 0;
}

// The audio counterpart of new_video_stream, with the same order of steps and the same consumption
// of per-stream options.
void TCustomFFmpeg::new_audio_stream(TOutputFile& file) {
  AVFormatContext* context = file.Context.get();
  try {
    CheckStreamRoom(file);
    AVCodecID id = AV_CODEC_ID_NONE;
    const AVCodec* codec = nullptr;
    if (!AudioCopy) {
      if (!AudioCodecName.empty()) {
        if (!FindCodecId(AudioCodecName, AVMEDIA_TYPE_AUDIO, true, id))
          throw FFMpegException(ErrorText);
        codec = lib::avcodec.avcodec_find_encoder_by_name(AudioCodecName.c_str());
      } else {
        id = lib::avformat.av_guess_codec(context->oformat, nullptr, context->url, nullptr,
                                          AVMEDIA_TYPE_AUDIO);
        codec = lib::avcodec.avcodec_find_encoder(id);
      }
    }

    CodecContextPtr encoder = NewEncoderContext(codec);
    AVCodecContext* enc = encoder.get();
    AVCodecContext* defaults = CodecDefaults[AVMEDIA_TYPE_AUDIO].get();
    enc->codec_type = AVMEDIA_TYPE_AUDIO;
    if (AudioCodecTag != 0) enc->codec_tag = AudioCodecTag;
    // Audio has no switch like VideoGlobalHeader: only the container's flag decides.
    if (context->oformat->flags & AVFMT_GLOBALHEADER) {
      enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
      if (defaults) defaults->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    if (!AudioCopy) {
      // Recorded audio options go in before the explicit settings below, which then win.
      ApplyCodecOptions(enc, defaults, 9);
      enc->codec_id = id;
      // Only a q scale above the -99999 default sets a fixed audio quality.
      if (AudioQScale > -99999.0f) {
        enc->flags |= AV_CODEC_FLAG_QSCALE;
        enc->global_quality = static_cast<int>(static_cast<float>(QP2Lambda) * AudioQScale);
      }
      enc->thread_count = ThreadCount;
      enc->sample_fmt = static_cast<AVSampleFormat>(AudioSampleFmt);
      // The sample format falls back like the pixel format: the encoder's first listed one when
      // the wanted one (-1 by default) is not listed.
      if (codec && codec->sample_fmts &&
          !Listed(codec->sample_fmts, AV_SAMPLE_FMT_NONE, AudioSampleFmt))
        enc->sample_fmt = codec->sample_fmts[0];
    }
    // Set for copied streams too: any layout is cleared, then the default layout for AudioChannels
    // channels is built.
    lib::avutil.av_channel_layout_uninit(&enc->ch_layout);
    lib::avutil.av_channel_layout_default(&enc->ch_layout, AudioChannels);
    enc->sample_rate = AudioSampleRate;
    // One tick per sample: 44100 Hz gives a time base of 1/44100.
    enc->time_base = AVRational{1, AudioSampleRate};

    AVStream* stream = AddStream(file);
    stream->time_base = enc->time_base;
    SetLanguage(stream, AudioLanguage);
    file.Encoders.push_back(std::move(encoder));
    file.StreamCopy.push_back(AudioCopy != 0);
    file.BitstreamFilters.push_back(std::move(AudioBsfChain));
    AudioBsfChain.clear();
  } catch (const FFMpegException&) {
    AudioCodecName.clear();
    AudioLanguage.clear();
    throw;
  }
  AudioDisabled = 0;
  AudioCodecName.clear();
  AudioCopy = 0;
}

// The subtitle counterpart of new_video_stream. It sets no time base or size, and consumes its
// per-stream options the same way.
void TCustomFFmpeg::new_subtitle_stream(TOutputFile& file) {
  try {
    CheckStreamRoom(file);
    AVCodecID id = AV_CODEC_ID_NONE;
    const AVCodec* codec = nullptr;
    // FindCodecId is called even with an empty name. In that case codec stays null.
    if (!SubtitleCopy) {
      // No guess from the container: without a name the stream has no codec.
      if (!FindCodecId(SubtitleCodecName, AVMEDIA_TYPE_SUBTITLE, true, id))
        throw FFMpegException(ErrorText);
      if (!SubtitleCodecName.empty())
        codec = lib::avcodec.avcodec_find_encoder_by_name(SubtitleCodecName.c_str());
    }
    CodecContextPtr encoder = NewEncoderContext(codec);
    AVCodecContext* enc = encoder.get();
    enc->codec_type = AVMEDIA_TYPE_SUBTITLE;
    if (!SubtitleCopy) {
      ApplyCodecOptions(enc, CodecDefaults[AVMEDIA_TYPE_SUBTITLE].get(), 33);
      enc->codec_id = id;
    }
    // The stream is added after every step that can throw.
    AVStream* stream = AddStream(file);
    SetLanguage(stream, SubtitleLanguage);
    file.Encoders.push_back(std::move(encoder));
    file.StreamCopy.push_back(SubtitleCopy != 0);
    file.BitstreamFilters.push_back(std::move(SubtitleBsfChain));
    SubtitleBsfChain.clear();
  } catch (const FFMpegException&) {
    SubtitleCodecName.clear();
    SubtitleLanguage.clear();
    throw;
  }
  SubtitleDisabled = 0;
  SubtitleCodecName.clear();
  SubtitleCopy = 0;
}

// The option adds to the most recently opened output and needs one to exist; the same holds for
// the audio and subtitle variants below.
void TCustomFFmpeg::NewVideoStreamOption() {
  if (OutputFiles.empty()) throw FFMpegException("At least one output file must be specified");
  new_video_stream(OutputFiles.back());
}

void TCustomFFmpeg::NewAudioStreamOption() {
  if (OutputFiles.empty()) throw FFMpegException("At least one output file must be specified");
  new_audio_stream(OutputFiles.back());
}

void TCustomFFmpeg::NewSubtitleStreamOption() {
  if (OutputFiles.empty()) throw FFMpegException("At least one output file must be specified");
  new_subtitle_stream(OutputFiles.back());
}

// Creates and registers one output. It returns false with the reason in ErrorText, leaving
// OutputFiles unchanged and discarding the partly built context and streams.
bool TCustomFFmpeg::OpenOutputFile(const std::string& fileName) {
  // Runs on every return, success or failure, so a forced format applies to this one opening only.
  struct FormatReset {
    TCustomFFmpeg& E;
    ~FormatReset() {
      E.ForcedOutputFormat = nullptr;
      E.ForcedInputFormat = nullptr;
    }
  } reset{*this};
  // Every failure goes through here, so ErrorText always holds the reason for a false result.
  auto fail = [this](std::string message) {
    ErrorText = std::move(message);
    return false;
  };

  // Crop options and a filter chain exclude each other.
  if (!VideoFilters.empty() && FrameCropLeft + FrameCropRight + FrameCropTop + FrameCropBottom != 0)
    return fail("Cannot enable crop options and filters at the same time.");
  // Pad options may go with a filter chain only if no filter in it resizes the frame.
  if (ChainResizesFrame(VideoFilters) &&
      FramePadLeft + FramePadRight + FramePadTop + FramePadBottom != 0)
    return fail(
        "Cannot enable pad options and the filters which resize frame at the same time. (crop, "
        "rotate, scale, transpose, etc.)");
  // The filter graph is chosen for any non-empty chain.
  UseFilterGraph = !VideoFilters.empty();
  if (std::string e = FileNameLengthError(fileName); !e.empty()) return fail(e);
  // The limit counts the outputs opened so far, before this one.
  if (OutputFileCount() >= MaxFiles)
    return fail("Too many output files (at most " + std::to_string(MaxFiles) + "): '" + fileName +
                "'");

  const AVOutputFormat* format = ForcedOutputFormat;
  // Without a forced format, the format is guessed from the file name's extension.
  if (!format) format = lib::avformat.av_guess_format(nullptr, fileName.c_str(), nullptr);
  if (!format) return fail("Unable to find a suitable output format for '" + fileName + "'");
  AVFormatContext* context = nullptr;
  const int allocated =
      lib::avformat.avformat_alloc_output_context2(&context, format, nullptr, fileName.c_str());
  // A missing context without an error code is reported as ENOMEM.
  if (allocated < 0 || !context)
    return fail(OpenErrorText(fileName, allocated < 0 ? allocated : AVERROR(ENOMEM)));
  // Built aside and registered only once complete: a failure leaves the table as it was.
  TOutputFile file;
  file.Context.reset(context);
  file.FileName = fileName;

  // A kind is wanted when the container has a default codec for it, or when copy or a codec name
  // was given.
  bool wantVideo = format->video_codec != AV_CODEC_ID_NONE || VideoCopy || !VideoCodecName.empty();
  bool wantAudio = format->audio_codec != AV_CODEC_ID_NONE || AudioCopy || !AudioCodecName.empty();
  bool wantSubtitle =
      format->subtitle_codec != AV_CODEC_ID_NONE || SubtitleCopy || !SubtitleCodecName.empty();
  // With inputs, a kind is kept only if some input has it; without inputs, the container alone
  // decides.
  if (InputFileCount() > 0) {
    bool hasVideo, hasAudio, hasSubtitle;
    try {
      check_audio_video_sub_inputs(hasVideo, hasAudio, hasSubtitle);
    } catch (const FFMpegException& e) {
      return fail(std::string("check_audio_video_sub_inputs fail: ") + e.what());
    }
    wantVideo = wantVideo && hasVideo;
    wantAudio = wantAudio && hasAudio;
    wantSubtitle = wantSubtitle && hasSubtitle;
  }
  // A disable option wins over everything above.
  if (VideoDisabled) wantVideo = false;
  if (AudioDisabled) wantAudio = false;
  if (SubtitleDisabled) wantSubtitle = false;

  // Each stream kind reports its own failure, prefixed by its stage name; streams added before the
  // failure go with the discarded file.
  try {
    if (wantVideo) new_video_stream(file);
  } catch (const FFMpegException& e) {
    return fail(std::string("new_video_stream fail: ") + e.what());
  }
  try {
    if (wantAudio) new_audio_stream(file);
  } catch (const FFMpegException& e) {
    return fail(std::string("new_audio_stream fail: ") + e.what());
  }
  try {
    if (wantSubtitle) new_subtitle_stream(file);
  } catch (const FFMpegException& e) {
    return fail(std::string("new_subtitle_stream fail: ") + e.what());
  }

  // Tags first: the header fields and a record time below are the more explicit settings.
  for (const auto& [key, value] : OutputMetadata)
    lib::avutil.av_dict_set(&context->metadata, key.c_str(), value.empty() ? nullptr : value.c_str(), 0);
  // The old fixed-size fields cut long texts; the metadata dictionary keeps them whole.
  auto put = [context](const char* key, const std::string& value) {
    if (!value.empty()) lib::avutil.av_dict_set(&context->metadata, key, value.c_str(), 0);
  };
  put("title", Title);
  put("artist", Author);
  put("copyright", Copyright);
  put("comment", Comment);
  put("album", Album);
  if (Year > 0) put("date", std::to_string(Year));
  if (Track > 0) put("track", std::to_string(Track));
  put("genre", Genre);
  // RecordTimestamp is taken as seconds since the epoch and written in UTC, with a fraction of
  // zero. If the conversion or formatting fails, no tag is written.
  if (RecordTimestamp != 0) {
    const std::time_t seconds = static_cast<std::time_t>(RecordTimestamp);
    std::tm utc{};
    char text[64];
    // The 64-byte buffer holds the fixed-width text with room to spare.
    if (gmtime_r(&seconds, &utc) &&
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000000Z", &utc))
      put("creation_time", text);
  }

  // A format that needs a frame number in the name (AVFMT_NEEDNUMBER) refuses a name without a
  // number pattern, reported as EDOM.
  if ((format->flags & AVFMT_NEEDNUMBER) && !lib::avformat.av_filename_number_test(context->url))
    return fail(OpenErrorText(context->url, AVERROR(EDOM)));

  // Muxer settings go in before the file is created, so nothing can fail once it exists.
  context->max_delay = static_cast<int>(SecondsToMicroseconds(MuxMaxDelay));
  // Preload and looping are private options of the muxers that know them; the others refuse.
  lib::avutil.av_opt_set_int(context, "preload", SecondsToMicroseconds(MuxPreload),
                             AV_OPT_SEARCH_CHILDREN);
  // LoopOutput is passed as given, -1 unless "loop_output" was used.
  lib::avutil.av_opt_set_int(context, "loop", LoopOutput, AV_OPT_SEARCH_CHILDREN);
  // Recorded format options are applied last, so a recorded option of the same name wins over the
  // settings above.
  ApplyCodecOptions(context, FormatDefaults.get(), 1);

  // Room in the table first: once the file exists, registering it cannot fail.
  OutputFiles.reserve(OutputFiles.size() + 1);
  // A format flagged AVFMT_NOFILE opens no file, so these checks and the overwrite log do not
  // apply.
  if (!(format->flags & AVFMT_NOFILE)) {
    // Writing over any input is refused, with the check by device and inode so that other names of
    // the same file are caught too.
    for (const TInputFile& input : InputFiles)
      if (SameFile(fileName, input.Context->url))
        return fail("Cannot write '" + fileName + "': it is an input file of this conversion");
    // Must be checked before avio_open, which creates or truncates the file.
    const bool existed = HoldsContent(fileName);
    const int opened = lib::avformat.avio_open(&context->pb, fileName.c_str(), AVIO_FLAG_WRITE);
    if (opened < 0) return fail(WithCause("Could not open '" + fileName + "'", opened));
    // CreatedFile is true when the file was absent or an empty regular file.
    file.CreatedFile = !existed;
    if (existed) Log(1, "Overwriting '" + fileName + "'");
  }
  // Both belong to this output only.
  file.FileTime = OutputFileTime;
  // The tags and file time are consumed by this output. After a failure they stay for the next
  // try.
  OutputMetadata.clear();
  OutputFileTime = AV_NOPTS_VALUE;
  // Registration is the last step. With room reserved earlier, it cannot fail once the file
  // exists.
  OutputFiles.push_back(std::move(file));
  return true;
}

}  // namespace engine
