// From opened files to a running loop: run tables, stream choice, codec parameters, codecs,
// headers.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "AVProbe.h"
#include "ErrorCause.h"
#include "FFmpeg.h"
#include "MediaPaths.h"
#include "TranscodeText.h"

namespace engine {

std::string media::InputName(const TCustomFFmpeg& e, const TInputStreamState& ist) {
  if (ist.FileIndex < 0 || ist.FileIndex >= e.InputFileCount()) return {};
  const AVFormatContext* context = e.InputFiles[ist.FileIndex].Context.get();
  return context && context->url ? context->url : "";
}

namespace {

AVMediaType InputKind(const TInputStreamState& ist) { return ist.Stream->codecpar->codec_type; }

// A stream copy's context has no codec; its kind is still set by the output's creation.
AVMediaType OutputKind(const TOutputStreamState& ost) {
  if (ost.Encoder && ost.Encoder->codec_type != AVMEDIA_TYPE_UNKNOWN) return ost.Encoder->codec_type;
  return ost.Stream->codecpar->codec_type;
}

// Copy is what the output asked for; an encoder that could not be found is an error in the
// encoder opening, never a silent copy.
bool IsStreamCopy(const TOutputFile& file, const TOutputStreamState& ost) {
  const size_t index = static_cast<size_t>(ost.Index);
  if (index < file.StreamCopy.size()) return file.StreamCopy[index];
  return !ost.Encoder->codec;
}

// The decoder's own time base where it has one; today's decoders mostly do not, and then a video
// stream's frame duration (or an audio stream's sample duration) stands in for it.
AVRational DecoderTimeBase(const TInputStreamState& ist) {
  const AVCodecContext* dec = ist.Decoder;
  if (dec && dec->time_base.num > 0 && dec->time_base.den > 0) return dec->time_base;
  const AVStream* st = ist.Stream;
  if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
    AVRational rate = dec && dec->framerate.num > 0 ? dec->framerate : st->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = st->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) return av_inv_q(rate);
  } else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && st->codecpar->sample_rate > 0) {
    return AVRational{1, st->codecpar->sample_rate};
  }
  return AVRational{0, 1};
}

void DumpOutput(TCustomFFmpeg& engine, int i) {
  TOutputFile& file = engine.OutputFiles[i];
  lib::avformat.av_dump_format(file.Context.get(), i, file.FileName.c_str(), 1);
}

void CopyStreamParameters(TCustomFFmpeg& engine, TOutputFile& file, TOutputStreamState& ost,
                          TInputStreamState& ist) {
  AVCodecContext* enc = ost.Encoder;
  AVCodecParameters* par = ost.Stream->codecpar;
  const AVCodecParameters* in = ist.Stream->codecpar;
  const AVMediaType kind = OutputKind(ost);
  if (kind == AVMEDIA_TYPE_AUDIO && engine.AudioVolume != 256)
    throw FFMpegException("-acodec copy and -vol are incompatible (frames are not decoded)");
  if (kind == AVMEDIA_TYPE_VIDEO) {
    if (engine.CustomHookCallback)
      throw FFMpegException("-vcodec copy and CustomHook are incompatible (frames are not decoded)");
    if (engine.UsingVhook)
      throw FFMpegException("-vcodec copy and -vhook are incompatible (frames are not decoded)");
  }
  if (kind != AVMEDIA_TYPE_AUDIO && kind != AVMEDIA_TYPE_VIDEO && kind != AVMEDIA_TYPE_SUBTITLE)
    throw FFMpegException("invalid codec_type of output stream");

  // A tag the user asked for survives the copy of the source's parameters. The source's own tag
  // is kept only where the container reads it as the same codec (a 3GP "s263" means another
  // codec to AVI); otherwise the muxer picks its own.
  const uint32_t userTag = enc->codec_tag ? enc->codec_tag : par->codec_tag;
  if (lib::avcodec.avcodec_parameters_copy(par, in) < 0) throw FFMpegException("av_mallocz fail");
  enc->codec_id = in->codec_id;
  enc->codec_type = in->codec_type;
  const AVCodecTag* const* table = file.Context->oformat->codec_tag;
  if (userTag) {
    par->codec_tag = userTag;
  } else if (!table || lib::avformat.av_codec_get_id(table, in->codec_tag) == in->codec_id ||
             lib::avformat.av_codec_get_tag(table, in->codec_id) == 0) {
    par->codec_tag = in->codec_tag;
  } else {
    par->codec_tag = 0;
  }
  enc->codec_tag = par->codec_tag;
  enc->bit_rate = in->bit_rate;

  const AVRational decTb = DecoderTimeBase(ist);
  const AVRational stTb = ist.Stream->time_base;
  const bool useDecoder = decTb.num > 0 && av_q2d(decTb) > av_q2d(stTb) && av_q2d(stTb) < 1.0 / 1000;
  enc->time_base = useDecoder ? decTb : stTb;
  ost.Stream->time_base = enc->time_base;

  if (kind == AVMEDIA_TYPE_AUDIO) {
    if ((par->block_align == 1 && par->codec_id == AV_CODEC_ID_MP3) || par->codec_id == AV_CODEC_ID_AC3)
      par->block_align = 0;
  } else if (kind == AVMEDIA_TYPE_VIDEO) {
    ost.Stream->avg_frame_rate = ist.Stream->avg_frame_rate;
    // Muxers refuse a stream whose aspect differs from its parameters': the container's value
    // wins where it has one, for both.
    const AVRational sar = ist.Stream->sample_aspect_ratio.num ? ist.Stream->sample_aspect_ratio
                                                               : in->sample_aspect_ratio;
    ost.Stream->sample_aspect_ratio = sar;
    par->sample_aspect_ratio = sar;
  }
}

using media::InputName;

std::string PixelFormatName(int format) {
  const char* name = lib::avutil.av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
  return name ? name : "unknown (" + std::to_string(format) + ")";
}

// The scaler asserts (ending the process) on a format it has no description of, so everything it
// would refuse is refused here first, with the input named.
void CheckScalable(const TCustomFFmpeg& e, const TInputStreamState& ist, int srcWidth, int srcHeight,
                   int srcFormat, int dstWidth, int dstHeight, int dstFormat) {
  const std::string what = "Cannot convert the pictures of '" + InputName(e, ist) + "'";
  if (srcFormat < 0 || !lib::avutil.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(srcFormat)))
    throw FFMpegException(what + ": the decoder reported no picture format");
  if (!lib::swscale.sws_isSupportedInput(static_cast<AVPixelFormat>(srcFormat)))
    throw FFMpegException(what + ": the scaler cannot read " + PixelFormatName(srcFormat) + " pictures");
  if (dstFormat < 0 || !lib::avutil.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(dstFormat)) ||
      !lib::swscale.sws_isSupportedOutput(static_cast<AVPixelFormat>(dstFormat)))
    throw FFMpegException(what + ": the scaler cannot write " + PixelFormatName(dstFormat) + " pictures");
  if (srcWidth <= 0 || srcHeight <= 0)
    throw FFMpegException(what + Format(": nothing is left of a %dx%d picture to scale", srcWidth, srcHeight));
  if (dstWidth <= 0 || dstHeight <= 0)
    throw FFMpegException(what + Format(": cannot scale to a %dx%d picture", dstWidth, dstHeight));
}

// What a damaged input can leave unset (no size, no frame rate, no channels or sample rate) is
// refused with the input named, before any library sees it.
void CheckEncoderParameters(const TCustomFFmpeg& e, const TOutputStreamState& ost,
                            const TInputStreamState& ist) {
  const AVCodecContext* enc = ost.Encoder;
  if (enc->codec_type == AVMEDIA_TYPE_VIDEO) {
    const std::string what = "Cannot convert the pictures of '" + InputName(e, ist) + "'";
    if (enc->width <= 0 || enc->height <= 0)
      throw FFMpegException(what + Format(": no picture size for the output (%dx%d)", enc->width, enc->height));
    if (enc->time_base.num <= 0 || enc->time_base.den <= 0)
      throw FFMpegException(what + Format(": no frame rate for the output (time base %d/%d)",
                                          enc->time_base.num, enc->time_base.den));
  } else if (enc->codec_type == AVMEDIA_TYPE_AUDIO) {
    if (enc->sample_rate <= 0 || enc->ch_layout.nb_channels <= 0)
      throw FFMpegException("Cannot convert the sound of '" + InputName(e, ist) +
                            Format("': no channel count or sample rate for the output (%d channels at %d Hz)",
                                   enc->ch_layout.nb_channels, enc->sample_rate));
  }
}

// Text cues stay text and pictures stay pictures: a picture encoder handed text writes empty
// pictures, a text encoder handed pictures fails on the first cue.
void CheckSubtitleKinds(const TCustomFFmpeg& e, const TOutputStreamState& ost,
                        const TInputStreamState& ist) {
  const AVCodecDescriptor* in = lib::avcodec.avcodec_descriptor_get(ist.Stream->codecpar->codec_id);
  const AVCodecDescriptor* out = lib::avcodec.avcodec_descriptor_get(ost.Encoder->codec_id);
  if (!in || !out) return;
  auto kind = [](const AVCodecDescriptor* d) {
    return d->props & AV_CODEC_PROP_TEXT_SUB ? "text" : d->props & AV_CODEC_PROP_BITMAP_SUB ? "pictures" : "";
  };
  const std::string from = kind(in), to = kind(out);
  if (from.empty() || to.empty() || from == to) return;
  throw FFMpegException("Cannot convert the subtitles of '" + InputName(e, ist) + "': " + in->name + " " +
                        from + " cannot become " + out->name + " " + to);
}

void PrepareAudio(TCustomFFmpeg& engine, TOutputStreamState& ost, TInputStreamState& ist) {
  CheckEncoderParameters(engine, ost, ist);
  AVCodecContext* enc = ost.Encoder;
  ost.SampleFifo.reset(
      lib::avutil.av_audio_fifo_alloc(enc->sample_fmt, enc->ch_layout.nb_channels, 1024));
  if (!ost.SampleFifo) throw FFMpegException("av_fifo_init fail");
  ost.ConvertPair = -6;
  const int decRate = ist.Decoder ? ist.Decoder->sample_rate : ist.Stream->codecpar->sample_rate;
  ost.AudioResample = decRate != enc->sample_rate || engine.AudioSyncMethod > 1;
}

FramePtr AllocatePicture(const AVCodecContext* enc, const char* failure) {
  FramePtr picture(lib::avutil.av_frame_alloc());
  if (!picture) throw FFMpegException(failure);
  picture->format = enc->pix_fmt;
  picture->width = enc->width;
  picture->height = enc->height;
  if (lib::avutil.av_frame_get_buffer(picture.get(), 0) < 0) throw FFMpegException(failure);
  return picture;
}

// The stream's pictures (upright already where they are turned) come out of its filter graph,
// which crops and scales them and gives the encoder its size; only the padding is left to the
// video path, in a picture buffer of the final size.
void PrepareFilteredVideo(TCustomFFmpeg& e, TOutputStreamState& ost, TInputStreamState& ist) {
  ost.VideoCrop = 0;
  ost.VideoResample = 0;
  ost.VideoPad = e.FramePadTop + e.FramePadBottom + e.FramePadLeft + e.FramePadRight != 0;
  const int format = ist.Decoder ? ist.Decoder->pix_fmt : ist.Stream->codecpar->format;
  if (format < 0 || !lib::avutil.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format)))
    throw FFMpegException("Cannot convert the pictures of '" + InputName(e, ist) +
                          "': the decoder reported no picture format");
  e.ErrorText.clear();
  if (e.ConfigureFilters(ist, ost) < 0)
    throw FFMpegException(e.ErrorText.empty() ? std::string("Error opening filters!")
                                              : "Error opening filters: " + e.ErrorText);
  if (ost.VideoPad) ost.PictureBuffer = AllocatePicture(ost.Encoder, "avpicture_alloc fail");
}

// A player turns the pictures by the output stream's display matrix, as it would the source's.
void KeepDisplayMatrix(const TInputStreamState& ist, TOutputStreamState& ost) {
  size_t size = 0;
  const uint8_t* matrix =
      lib::avformat.av_stream_get_side_data(ist.Stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!matrix || size < 9 * sizeof(int32_t)) return;
  uint8_t* copy = lib::avformat.av_stream_new_side_data(ost.Stream, AV_PKT_DATA_DISPLAYMATRIX, size);
  if (!copy) throw FFMpegException("av_mallocz fail");
  std::memcpy(copy, matrix, size);
}

void PrepareVideo(TCustomFFmpeg& e, TOutputStreamState& ost, TInputStreamState& ist) {
  AVCodecContext* enc = ost.Encoder;
  const AVCodecParameters* in = ist.Stream->codecpar;
  const int decWidth = ist.Decoder ? ist.Decoder->width : in->width;
  const int decHeight = ist.Decoder ? ist.Decoder->height : in->height;
  const auto decFormat =
      static_cast<AVPixelFormat>(ist.Decoder ? ist.Decoder->pix_fmt : in->format);
  // A damaged stream may leave the decoder without a size before its first picture.
  if (decWidth <= 0 || decHeight <= 0)
    throw FFMpegException("Cannot convert the pictures of '" + InputName(e, ist) +
                          Format("': the decoder reported no picture size (%dx%d)", decWidth, decHeight));
  CheckEncoderParameters(e, ost, ist);
  if (e.UseFilterGraph ||
      (e.RotationMode == TCustomFFmpeg::rmTurn && DisplayRotation(ist.Stream) != 0)) {
    PrepareFilteredVideo(e, ost, ist);
    return;
  }
  ost.SourceWidth = decWidth;
  ost.SourceHeight = decHeight;
  ost.SourceFormat = decFormat;
  ost.VideoCrop = e.FrameCropTop + e.FrameCropBottom + e.FrameCropLeft + e.FrameCropRight != 0;
  ost.VideoPad = e.FramePadTop + e.FramePadBottom + e.FramePadLeft + e.FramePadRight != 0;
  ost.VideoResample =
      enc->width != decWidth - e.FrameCropLeft - e.FrameCropRight + e.FramePadLeft + e.FramePadRight ||
      enc->height != decHeight - e.FrameCropTop - e.FrameCropBottom + e.FramePadTop + e.FramePadBottom ||
      enc->pix_fmt != decFormat;
  if (ost.VideoCrop) {
    ost.CropTop = e.FrameCropTop;
    ost.CropLeft = e.FrameCropLeft;
  }
  if (ost.VideoPad) {
    ost.PadTop = e.FramePadTop;
    ost.PadBottom = e.FramePadBottom;
    ost.PadLeft = e.FramePadLeft;
    ost.PadRight = e.FramePadRight;
    if (!ost.VideoResample) ost.PictureBuffer = AllocatePicture(enc, "avpicture_alloc fail");
  }
  if (ost.VideoResample) {
    CheckScalable(e, ist, decWidth - e.FrameCropLeft - e.FrameCropRight,
                  decHeight - e.FrameCropTop - e.FrameCropBottom, decFormat,
                  enc->width - e.FramePadLeft - e.FramePadRight,
                  enc->height - e.FramePadTop - e.FramePadBottom, enc->pix_fmt);
    ost.PictureBuffer = AllocatePicture(enc, "Cannot allocate temp picture, check pix fmt");
    int64_t flags = 0;
    if (e.ScalerDefaults &&
        lib::avutil.av_opt_get_int(e.ScalerDefaults.get(), "sws_flags", 0, &flags) >= 0)
      e.SwsFlags = static_cast<int32_t>(flags);
    ost.ScaleContext.reset(lib::swscale.sws_getContext(
        decWidth - e.FrameCropLeft - e.FrameCropRight, decHeight - e.FrameCropTop - e.FrameCropBottom,
        decFormat, enc->width - e.FramePadLeft - e.FramePadRight,
        enc->height - e.FramePadTop - e.FramePadBottom, enc->pix_fmt, e.SwsFlags, nullptr, nullptr,
        nullptr));
    if (!ost.ScaleContext) throw FFMpegException("Cannot get resampling context");
    ost.ScaleSourceHeight = decHeight - e.FrameCropTop - e.FrameCropBottom;
  }
}

// Statistics files held by the process's running conversions, by absolute name.
struct TPassLogNames {
  std::mutex Lock;
  std::set<std::string> Held;
};

TPassLogNames& PassLogNames() {
  static TPassLogNames names;
  return names;
}

// Two-pass statistics of output stream `position`: "<prefix>-<source file>-<position>.log", the
// default prefix "ffmpeg2pass" beside the output. The source's name keeps apart the files of tasks
// that share one prefix, and the second pass of a source finds the file its first pass wrote
// whatever its output is called.
std::string PassLogName(const TCustomFFmpeg& e, const TOutputStreamState& ost, int position) {
  std::string prefix = e.PassLogPrefix;
  if (prefix.empty()) {
    const std::string folder =
        std::filesystem::path(e.OutputFiles[ost.FileIndex].FileName).parent_path().string();
    prefix = (folder.empty() ? std::string() : folder + "/") + "ffmpeg2pass";
  }
  const std::string source =
      std::filesystem::path(InputName(e, *e.InputStreamTable[ost.SourceIndex])).filename().string();
  std::string name = prefix + "-" + source + "-" + std::to_string(position) + ".log";
  if (name.size() >= 1024) name.resize(1023);
  return name;
}

// An encoder option of the encoder's own part (libx264's "stats", "crf"); null when it has none.
const AVOption* PrivateOption(AVCodecContext* enc, const char* name) {
  return enc->priv_data ? lib::avutil.av_opt_find(enc->priv_data, name, nullptr, 0, 0) : nullptr;
}

void OpenPassLog(TCustomFFmpeg& e, TOutputStreamState& ost, int position) {
  AVCodecContext* enc = ost.Encoder;
  if (!(enc->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2))) return;
  const std::string& output = e.OutputFiles[ost.FileIndex].FileName;
  // Two passes aim at a bit rate; without one an encoder keeps no statistics worth a second pass
  // (libx264 refuses its second).
  if (enc->bit_rate <= 0)
    throw FFMpegException("Cannot encode '" + output +
                          "' in two passes: no bit rate was given (option b)");
  const std::string name = PassLogName(e, ost, position);
  if (!ost.PassLogClaim.Claim(name))
    throw FFMpegException("Cannot encode '" + output + "' in two passes: the statistics file " + name +
                          " is in use by another conversion");
  // A constant quality would take the first pass's place of the bit rate.
  if (PrivateOption(enc, "crf")) lib::avutil.av_opt_set(enc->priv_data, "crf", "-1", 0);
  // Some encoders (libx264) write and read their statistics themselves: they are given the name,
  // which is tried here so that a failure names it.
  const bool ownFile = PrivateOption(enc, "stats") != nullptr;
  if (ownFile && lib::avutil.av_opt_set(enc->priv_data, "stats", name.c_str(), 0) < 0)
    throw FFMpegException("av_mallocz fail");
  if (enc->flags & AV_CODEC_FLAG_PASS1) {
    ost.PassLogFile = std::fopen(name.c_str(), "w");
    if (!ost.PassLogFile) throw FFMpegException(WithCause("creat file fail: " + name, AVERROR(errno)));
    if (ownFile) {
      std::fclose(ost.PassLogFile);
      ost.PassLogFile = nullptr;
    }
    return;
  }
  std::FILE* f = std::fopen(name.c_str(), "r");
  if (!f) throw FFMpegException(WithCause("creat open fail: " + name, AVERROR(errno)));
  if (ownFile) {
    std::fclose(f);
    return;
  }
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  char* text = size >= 0 ? static_cast<char*>(lib::avutil.av_malloc(size + 1)) : nullptr;
  if (!text) {
    std::fclose(f);
    throw FFMpegException("Could not allocate log buffer");
  }
  const size_t got = std::fread(text, 1, static_cast<size_t>(size), f);
  std::fclose(f);
  text[got] = 0;
  lib::avutil.av_freep(&enc->stats_in);
  enc->stats_in = text;
}

void CreateBitstreamFilters(TOutputFile& file, TOutputStreamState& ost) {
  if (ost.Index >= static_cast<int>(file.BitstreamFilters.size())) return;
  const AVCodecParameters* previous = ost.Stream->codecpar;
  AVRational timeBase = ost.Stream->time_base;
  for (const std::string& name : file.BitstreamFilters[ost.Index]) {
    const AVBitStreamFilter* filter = lib::avcodec.av_bsf_get_by_name(name.c_str());
    if (!filter) throw FFMpegException(Format("Unknown bitstream filter %s", name.c_str()));
    AVBSFContext* raw = nullptr;
    if (lib::avcodec.av_bsf_alloc(filter, &raw) < 0) throw FFMpegException("av_mallocz fail");
    BsfContextPtr context(raw);
    if (lib::avcodec.avcodec_parameters_copy(context->par_in, previous) < 0)
      throw FFMpegException("av_mallocz fail");
    context->time_base_in = timeBase;
    if (lib::avcodec.av_bsf_init(context.get()) < 0)
      throw FFMpegException(Format("Error initializing bitstream filter %s for output stream #%d.%d",
                                   name.c_str(), ost.FileIndex, ost.Index));
    previous = context->par_out;
    timeBase = context->time_base_out;
    ost.BitstreamFilters.push_back(std::move(context));
  }
}

void CopyMetadata(AVFormatContext* out, const AVFormatContext* in) {
  static const char* const keys[] = {"title", "author", "artist", "copyright", "comment",
                                     "album", "date",   "year",   "track",     "genre"};
  for (const char* key : keys) {
    const AVDictionaryEntry* entry = lib::avutil.av_dict_get(in->metadata, key, nullptr, 0);
    if (entry) lib::avutil.av_dict_set(&out->metadata, key, entry->value, 0);
  }
}

}  // namespace

bool TPassLogClaim::Claim(const std::string& fileName) {
  Release();
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(fileName, ec);
  if (!ec) key = std::filesystem::weakly_canonical(key, ec);
  if (ec) key = fileName;
  TPassLogNames& names = PassLogNames();
  std::lock_guard<std::mutex> guard(names.Lock);
  if (!names.Held.insert(key.string()).second) return false;
  Key = key.string();
  return true;
}

void TPassLogClaim::Release() {
  if (Key.empty()) return;
  TPassLogNames& names = PassLogNames();
  std::lock_guard<std::mutex> guard(names.Lock);
  names.Held.erase(Key);
  Key.clear();
}

int TCustomFFmpeg::FindProgramStream(int programId, int kind) {
  for (int f = 0; f < InputFileCount(); ++f) {
    const AVFormatContext* context = InputFiles[f].Context.get();
    for (unsigned p = 0; p < context->nb_programs; ++p) {
      const AVProgram* program = context->programs[p];
      if (program->id != programId) continue;
      for (unsigned k = 0; k < program->nb_stream_indexes; ++k) {
        const unsigned index = program->stream_index[k];
        if (index >= context->nb_streams) continue;
        const int position = InputFileTable[f].FirstStream + static_cast<int>(index);
        if (InputStreamTable[position]->Discard &&
            context->streams[index]->codecpar->codec_type == kind)
          return position;
      }
    }
  }
  return -1;
}

void TCustomFFmpeg::Transcode() {
  try {
    SetupTranscode();
    RunMainLoop();
  } catch (...) {
    // The encoder threads still use the codecs and files; they stop first.
    AbortEncoderThreads();
    // The open-codec lists point into the run tables, so the codecs go before the tables.
    CloseOpenEncoders();
    CloseOpenDecoders();
    for (TOutputFile& file : OutputFiles)
      for (CodecContextPtr& enc : file.Encoders)
        if (enc) lib::avutil.av_freep(&enc->stats_in);
    ReleaseRunTables();
    throw;
  }
}

void TCustomFFmpeg::OpenDecoder(TInputStreamState& ist) {
  if (ist.DecodedFrame) return;  // opened already, for a subtitle encoder's header
  const AVCodecID id = ist.Stream->codecpar->codec_id;
  const AVCodec* codec =
      !ist.Decoder ? nullptr
                   : ist.Decoder->codec ? ist.Decoder->codec : lib::avcodec.avcodec_find_decoder(id);
  if (!codec)
    throw FFMpegException(Format("Unsupported codec (id=%d) for input stream #%d.%d",
                                 static_cast<int>(id), ist.FileIndex, ist.Index));
  ApplyCodecThreads(ist.Decoder, codec);
  int r;
  {
    std::lock_guard<std::mutex> guard(CodecLock());
    r = lib::avcodec.avcodec_open2(ist.Decoder, codec, nullptr);
  }
  if (r < 0)
    throw FFMpegException(
        Format("Error while opening codec for input stream #%d.%d", ist.FileIndex, ist.Index));
  AddOpenDecoder(&ist);
  ist.DecodedFrame.reset(lib::avutil.av_frame_alloc());
  if (!ist.DecodedFrame) throw FFMpegException("av_mallocz fail");
}

void TCustomFFmpeg::UseSubtitleHeader(TOutputStreamState& ost) {
  AVCodecContext* enc = ost.Encoder;
  TInputStreamState& ist = *InputStreamTable[ost.SourceIndex];
  OpenDecoder(ist);
  const AVCodecContext* dec = ist.Decoder;
  if (enc->subtitle_header || !dec->subtitle_header || dec->subtitle_header_size <= 0) return;
  // The encoder context frees its header with the library's free call.
  auto* header = static_cast<uint8_t*>(lib::avutil.av_mallocz(static_cast<size_t>(dec->subtitle_header_size) + 1));
  if (!header) throw FFMpegException("av_mallocz fail");
  std::memcpy(header, dec->subtitle_header, static_cast<size_t>(dec->subtitle_header_size));
  enc->subtitle_header = header;
  enc->subtitle_header_size = dec->subtitle_header_size;
}

void TCustomFFmpeg::SetupTranscode() {
  const int inputCount = InputFileCount();
  const int outputCount = OutputFileCount();

  // Input files and streams.
  InputFileTable.assign(inputCount, TInputFileState{});
  InputStreamTable.clear();
  for (int f = 0; f < inputCount; ++f) {
    AVFormatContext* context = InputFiles[f].Context.get();
    InputFileTable[f].FirstStream = static_cast<int32_t>(InputStreamTable.size());
    InputFileTable[f].StreamCount = static_cast<int32_t>(context->nb_streams);
    for (unsigned s = 0; s < context->nb_streams; ++s) {
      auto ist = std::make_unique<TInputStreamState>();
      ist->FileIndex = f;
      ist->Index = static_cast<int32_t>(s);
      ist->Stream = context->streams[s];
      ist->Decoder = s < InputFiles[f].Decoders.size() ? InputFiles[f].Decoders[s].get() : nullptr;
      ist->Discard = 1;
      // The flag belongs to the file: the engine-wide one only lasts until its file is open.
      ist->RateEmulation = InputFiles[f].RateEmulation;
      InputStreamTable.push_back(std::move(ist));
    }
  }

  // Output files and stream maps.
  int streamCount = 0;
  for (const TOutputFile& file : OutputFiles) {
    if (file.Context->nb_streams == 0)
      throw FFMpegException("Nothing was written to '" + file.FileName +
                            "': it has no audio or video stream (every stream is disabled)");
    streamCount += static_cast<int>(file.Context->nb_streams);
  }
  const bool mapped = StreamMapCount() > 0;
  if (mapped) {
    if (StreamMapCount() != streamCount)
      throw FFMpegException("Number of stream maps must match number of output streams");
    auto exists = [&](int file, int stream) {
      return file >= 0 && file < inputCount && stream >= 0 && stream < InputFileTable[file].StreamCount;
    };
    for (const TStreamMap& map : StreamMaps) {
      if (!exists(map.InputFile, map.InputStream))
        throw FFMpegException(
            Format("Could not find input stream #%d.%d", map.InputFile, map.InputStream));
      if (!exists(map.SyncFile, map.SyncStream))
        throw FFMpegException(Format("Could not find sync stream #%d.%d", map.SyncFile, map.SyncStream));
    }
  }

  // Output streams and their sources.
  OutputStreamTable.clear();
  for (int i = 0, n = 0; i < outputCount; ++i) {
    TOutputFile& file = OutputFiles[i];
    for (unsigned j = 0; j < file.Context->nb_streams; ++j, ++n) {
      auto owned = std::make_unique<TOutputStreamState>();
      TOutputStreamState& ost = *owned;
      ost.FileIndex = i;
      ost.Index = static_cast<int32_t>(j);
      ost.Stream = file.Context->streams[j];
      ost.Encoder = j < file.Encoders.size() ? file.Encoders[j].get() : nullptr;
      if (!ost.Encoder)
        throw FFMpegException(Format("Output stream #%d.%d has no codec context", i, ost.Index));
      OutputStreamTable.push_back(std::move(owned));
      const AVMediaType kind = OutputKind(ost);
      int source = -1;
      if (mapped) {
        const TStreamMap& map = StreamMaps[n];
        source = InputFileTable[map.InputFile].FirstStream + map.InputStream;
        if (InputKind(*InputStreamTable[source]) != kind) {
          DumpOutput(*this, i);
          throw FFMpegException(Format("Codec type mismatch for mapping #%d.%d -> #%d.%d",
                                       map.InputFile, map.InputStream, i, ost.Index));
        }
      } else {
        if (ProgramId != 0) {
          source = FindProgramStream(ProgramId, kind);
        } else {
          for (size_t k = 0; k < InputStreamTable.size() && source < 0; ++k)
            if (InputStreamTable[k]->Discard && InputKind(*InputStreamTable[k]) == kind)
              source = static_cast<int>(k);
          // A second output of a kind with a single input stream shares it.
          for (size_t k = 0; k < InputStreamTable.size() && source < 0; ++k)
            if (InputKind(*InputStreamTable[InputStreamTable.size() - 1 - k]) == kind)
              source = static_cast<int>(InputStreamTable.size() - 1 - k);
        }
        if (source < 0) {
          DumpOutput(*this, i);
          throw FFMpegException(
              Format("Could not find input stream matching output stream #%d.%d", i, ost.Index));
        }
      }
      ost.SourceIndex = source;
      InputStreamTable[source]->Discard = 0;
      ost.SyncInput =
          mapped ? InputStreamTable[InputFileTable[StreamMaps[n].SyncFile].FirstStream +
                                    StreamMaps[n].SyncStream]
                       .get()
                 : InputStreamTable[source].get();
    }
  }

  // Codec parameters, copy or re-encoding.
  for (size_t n = 0; n < OutputStreamTable.size(); ++n) {
    TOutputStreamState& ost = *OutputStreamTable[n];
    TInputStreamState& ist = *InputStreamTable[ost.SourceIndex];
    TOutputFile& file = OutputFiles[ost.FileIndex];
    AVCodecContext* enc = ost.Encoder;
    // A stream's language and title follow it, copied or not, unless the options set them.
    for (const char* key : {"language", "title"}) {
      if (lib::avutil.av_dict_get(ost.Stream->metadata, key, nullptr, 0)) continue;
      const AVDictionaryEntry* tag = lib::avutil.av_dict_get(ist.Stream->metadata, key, nullptr, 0);
      if (tag) lib::avutil.av_dict_set(&ost.Stream->metadata, key, tag->value, 0);
    }
    ost.Stream->disposition = ist.Stream->disposition;

    const AVMediaType kind = OutputKind(ost);
    if (IsStreamCopy(file, ost)) {
      CopyStreamParameters(*this, file, ost, ist);
    } else {
      switch (kind) {
        case AVMEDIA_TYPE_AUDIO:
          PrepareAudio(*this, ost, ist);
          break;
        case AVMEDIA_TYPE_VIDEO:
          PrepareVideo(*this, ost, ist);
          break;
        case AVMEDIA_TYPE_SUBTITLE:
          CheckSubtitleKinds(*this, ost, ist);
          // Encoders refuse to open without a time base; subtitle times are the source's.
          if (enc->time_base.num <= 0 || enc->time_base.den <= 0) enc->time_base = ist.Stream->time_base;
          break;
        default:
          throw FFMpegException("invalid codec_type of output stream");
      }
      ost.EncodingNeeded = 1;
      ist.DecodingNeeded = 1;
      OpenPassLog(*this, ost, static_cast<int>(n));
    }
    if (kind == AVMEDIA_TYPE_VIDEO && RotationMode == rmKeep) KeepDisplayMatrix(ist, ost);
    if (kind == AVMEDIA_TYPE_VIDEO) {
      const AVCodecParameters* par = ost.Stream->codecpar;
      const int64_t need =
          ost.EncodingNeeded ? 4LL * enc->width * enc->height : 4LL * par->width * par->height;
      if (need > VideoBitBufferSize) VideoBitBufferSize = static_cast<int32_t>(need);
    }
  }
  if (VideoBitBuffer.empty()) {
    try {
      VideoBitBuffer.resize(static_cast<size_t>(VideoBitBufferSize));
    } catch (const std::bad_alloc&) {
      throw FFMpegException("av_malloc fail");
    }
  }


  // Encoders; the stream takes the opened encoder's parameters.
  for (const auto& owned : OutputStreamTable) {
    TOutputStreamState& ost = *owned;
    AVCodecContext* enc = ost.Encoder;
    AVFormatContext* context = OutputFiles[ost.FileIndex].Context.get();
    if (ost.EncodingNeeded) {
      const AVCodec* codec = enc->codec ? enc->codec : lib::avcodec.avcodec_find_encoder(enc->codec_id);
      if (!codec)
        throw FFMpegException(
            Format("Unsupported codec for output stream #%d.%d", ost.FileIndex, ost.Index));
      if (context->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
      // Encoders report routine events at the information level once per frame (MS-MPEG4's
      // "clipping dct coefficients"): at the engine's information level they would bury every
      // other line, so they move one level down and show from the debug level on.
      if (Verbose == 1) enc->log_level_offset = AV_LOG_VERBOSE - AV_LOG_INFO;
      if (enc->codec_type == AVMEDIA_TYPE_SUBTITLE) UseSubtitleHeader(ost);
      ApplyCodecThreads(enc, codec);
      int r;
      {
        std::lock_guard<std::mutex> guard(CodecLock());
        r = lib::avcodec.avcodec_open2(enc, codec, nullptr);
      }
      if (r < 0)
        throw FFMpegException(Format("Error while opening codec for output stream #%d.%d - maybe "
                                     "incorrect parameters such as bit_rate, rate, width or height",
                                     ost.FileIndex, ost.Index));
      AddOpenEncoder(&ost);
      ExtraBytes += enc->extradata_size;
      if (lib::avcodec.avcodec_parameters_from_context(ost.Stream->codecpar, enc) < 0)
        throw FFMpegException("av_mallocz fail");
      ost.Stream->time_base = enc->time_base;
      if (enc->codec_type == AVMEDIA_TYPE_VIDEO && enc->framerate.num > 0)
        ost.Stream->avg_frame_rate = enc->framerate;
    }
    CreateBitstreamFilters(OutputFiles[ost.FileIndex], ost);
  }

  // Described only now: a re-encoded stream has its codec, size, rate and channels once its
  // opened encoder's parameters have reached it.
  for (int i = 0; i < outputCount; ++i) DumpOutput(*this, i);
  if (Verbose >= 0 && LogCallback) {
    Log(1, "Stream mapping:");
    for (const auto& ost : OutputStreamTable) {
      const TInputStreamState& ist = *InputStreamTable[ost->SourceIndex];
      Log(1, Format("  Stream #%d.%d -> #%d.%d", ist.FileIndex, ist.Index, ost->FileIndex, ost->Index));
      if (ost->SyncInput != &ist)
        Log(1, Format(" [sync #%d.%d]", ost->SyncInput->FileIndex, ost->SyncInput->Index));
    }
  }

  // Decoders.
  for (const auto& owned : InputStreamTable)
    if (owned->DecodingNeeded) OpenDecoder(*owned);

  for (const auto& ist : InputStreamTable) {
    ist->Pts = 0;
    ist->NextPts = AV_NOPTS_VALUE;
    ist->AtStart = 1;
  }

  for (const TMetadataMap& map : MetadataMaps) {
    if (map.OutputFile < 0 || map.OutputFile >= outputCount)
      throw FFMpegException(Format("Invalid output file index %d map_meta_data(%d,%d)", map.OutputFile,
                                   map.OutputFile, map.InputFile));
    if (map.InputFile < 0 || map.InputFile >= inputCount)
      throw FFMpegException(Format("Invalid input file index %d map_meta_data(%d,%d)", map.InputFile,
                                   map.OutputFile, map.InputFile));
    CopyMetadata(OutputFiles[map.OutputFile].Context.get(), InputFiles[map.InputFile].Context.get());
  }

  bool allRtp = true;
  for (int i = 0; i < outputCount; ++i) {
    AVFormatContext* context = OutputFiles[i].Context.get();
    // Muxer options were set on the context when the output was created.
    const int r = lib::avformat.avformat_write_header(context, nullptr);
    // The system's refusal (a full disk) is a write error; the muxer's own is about parameters.
    if (r < 0 && IsStorageError(r))
      throw FFMpegException(WriteErrorText(OutputFiles[i].FileName, r));
    if (r < 0)
      throw FFMpegException(WithCause(
          Format("Could not write header for output file #%d (incorrect codec parameters ?)", i), r));
    if (std::strcmp(context->oformat->name, "rtp") != 0) allRtp = false;
  }
  if (allRtp && LogCallback) {
    std::vector<AVFormatContext*> contexts;
    for (TOutputFile& file : OutputFiles) contexts.push_back(file.Context.get());
    char sdp[2048] = {};
    lib::avformat.av_sdp_create(contexts.data(), outputCount, sdp, sizeof sdp);
    std::string text(sdp);
    const size_t begin = text.find_first_not_of(" \t\r\n");
    const size_t end = text.find_last_not_of(" \t\r\n");
    text = begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
    Log(1, "SDP: " + text);
  }

  TimerStart = lib::avutil.av_gettime();
  ReportedTime = 0;
  ReportedSize = 0;
}

}  // namespace engine
