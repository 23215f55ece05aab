// The end of a finished run: every output read back and decoded end to end when the host asks
// for it, then its file time set to the recording date.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "ErrorCause.h"
#include "FFmpeg.h"

namespace engine {

namespace {

constexpr AVRational MicrosecondBase{1, AV_TIME_BASE};

int64_t ToMicroseconds(int64_t value, AVRational timeBase) {
  return lib::avutil.av_rescale_q(value, timeBase, MicrosecondBase);
}

const char* KindName(AVMediaType kind) {
  switch (kind) {
    case AVMEDIA_TYPE_VIDEO: return "video";
    case AVMEDIA_TYPE_AUDIO: return "audio";
    case AVMEDIA_TYPE_SUBTITLE: return "subtitle";
    default: return "data";
  }
}

std::string SecondsText(int64_t microseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(microseconds) / AV_TIME_BASE);
  return text;
}

// What one stream of the written file decodes to. Pictures count by their own durations, so that
// pictures lost in the middle show as well as a lost end.
struct TDecoded {
  AVMediaType Kind = AVMEDIA_TYPE_UNKNOWN;
  CodecContextPtr Decoder;
  int64_t Frames = 0;
  int64_t PictureTime = 0;  // microseconds
  int64_t Samples = 0;
  int SampleRate = 0;
  int64_t Errors = 0;

  int64_t Microseconds() const {
    if (Kind == AVMEDIA_TYPE_AUDIO) return SampleRate > 0 ? Samples * AV_TIME_BASE / SampleRate : 0;
    return PictureTime;
  }
};

// The decoders of the check, closed under the engine-wide codec lock as every other codec is.
struct TDecoders {
  std::vector<TDecoded> Streams;
  ~TDecoders() {
    std::lock_guard<std::mutex> guard(CodecLock());
    Streams.clear();
  }
};

void CountFrame(TDecoded& stream, const AVFrame* frame, const AVStream* st) {
  ++stream.Frames;
  if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT)) ++stream.Errors;
  if (stream.Kind == AVMEDIA_TYPE_AUDIO) {
    stream.Samples += frame->nb_samples;
    stream.SampleRate = frame->sample_rate;
    return;
  }
  int64_t length = frame->pkt_duration > 0 ? ToMicroseconds(frame->pkt_duration, st->time_base) : 0;
  if (length == 0) {
    const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) length = lib::avutil.av_rescale(AV_TIME_BASE, rate.den, rate.num);
  }
  stream.PictureTime += length;
}

// Hands one packet (null: the end) to the stream's decoder and takes every frame it gives.
void Decode(TDecoded& stream, const AVStream* st, AVPacket* packet, AVFrame* frame) {
  AVCodecContext* decoder = stream.Decoder.get();
  if (stream.Kind == AVMEDIA_TYPE_SUBTITLE) {
    if (!packet) return;
    AVSubtitle subtitle{};
    int got = 0;
    if (lib::avcodec.avcodec_decode_subtitle2(decoder, &subtitle, &got, packet) < 0) {
      ++stream.Errors;
      return;
    }
    if (got) {
      ++stream.Frames;
      lib::avcodec.avsubtitle_free(&subtitle);
    }
    return;
  }
  // A decoder that is full takes the packet once what it holds has been taken.
  for (bool sent = false; !sent;) {
    const int r = lib::avcodec.avcodec_send_packet(decoder, packet);
    sent = r != AVERROR(EAGAIN);
    if (r < 0 && sent && r != AVERROR_EOF) ++stream.Errors;
    for (;;) {
      const int got = lib::avcodec.avcodec_receive_frame(decoder, frame);
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
      if (got < 0) {
        ++stream.Errors;
        break;
      }
      CountFrame(stream, frame, st);
      lib::avutil.av_frame_unref(frame);
    }
  }
}

// How far an output stream got: an encoded picture stream by the pictures handed to its encoder,
// any other by the end of its last packet.
int64_t WrittenMicroseconds(const TOutputStreamState& ost) {
  if (ost.EncodingNeeded && ost.Encoder && ost.Encoder->codec_type == AVMEDIA_TYPE_VIDEO)
    return ToMicroseconds(ost.NextOutputPts, ost.Encoder->time_base);
  return ost.LastPacketEnd == AV_NOPTS_VALUE ? 0 : ToMicroseconds(ost.LastPacketEnd, ost.Stream->time_base);
}

}  // namespace

void TCustomFFmpeg::NoteConvertedSpans() {
  for (const auto& owned : OutputStreamTable) {
    const TOutputStreamState& ost = *owned;
    if (ost.FileIndex < 0 || ost.FileIndex >= OutputFileCount() || ost.Index < 0) continue;
    TOutputFile& file = OutputFiles[ost.FileIndex];
    if (file.Spans.size() <= static_cast<size_t>(ost.Index)) file.Spans.resize(ost.Index + 1);
    TConvertedSpan& span = file.Spans[ost.Index];
    span.Kind = ost.Stream->codecpar->codec_type;
    const TInputStreamState& ist = *InputStreamTable[ost.SourceIndex];
    if (ist.NextPts == AV_NOPTS_VALUE) continue;
    // In the run's clock, from where the output begins (the start point, or the input's own
    // start) to where the source's reading ended. A re-encoded stream fills a late start of its
    // source (silence, a repeated first picture); a copy begins where its source does.
    const TInputFile& input = InputFiles[ist.FileIndex];
    const AVFormatContext* context = input.Context.get();
    int64_t begin = input.StartPoint;
    if (begin == AV_NOPTS_VALUE)
      begin = (context->start_time != AV_NOPTS_VALUE ? context->start_time : 0) + input.TsOffset;
    if (!ost.EncodingNeeded && ist.Stream->start_time != AV_NOPTS_VALUE)
      begin = std::max(begin, ToMicroseconds(ist.Stream->start_time, ist.Stream->time_base) + input.TsOffset);
    const int64_t converted = std::clamp<int64_t>(ist.NextPts - begin, 0, RecordingTime);
    // A limit is met at whole codec frames and blocks: what the stream was given past it counts.
    span.Microseconds = std::max(converted, WrittenMicroseconds(ost));
  }
}

std::string TCustomFFmpeg::VerifyOutput(const TOutputFile& file, bool& stopped) {
  stopped = false;
  AVFormatContext* opened = nullptr;
  const int r = lib::avformat.avformat_open_input(&opened, file.FileName.c_str(), nullptr, nullptr);
  if (r < 0) return WithCause("it cannot be opened", r);
  InputContextPtr context(opened);
  int analysed;
  {
    std::lock_guard<std::mutex> guard(CodecLock());
    analysed = lib::avformat.avformat_find_stream_info(opened, nullptr);
  }
  if (analysed < 0) return "its streams cannot be read";

  const unsigned written = file.Context ? file.Context->nb_streams : 0;
  std::vector<std::string> problems;
  TDecoders decoders;
  decoders.Streams.resize(opened->nb_streams);
  for (unsigned i = 0; i < opened->nb_streams; ++i) {
    TDecoded& stream = decoders.Streams[i];
    const AVCodecParameters* par = opened->streams[i]->codecpar;
    stream.Kind = par->codec_type;
    const AVCodec* codec = lib::avcodec.avcodec_find_decoder(par->codec_id);
    if (!codec || i >= written) continue;
    stream.Decoder.reset(lib::avcodec.avcodec_alloc_context3(codec));
    if (!stream.Decoder || lib::avcodec.avcodec_parameters_to_context(stream.Decoder.get(), par) < 0)
      throw FFMpegException("Cannot allocate a decoder to check '" + file.FileName + "'");
    stream.Decoder->pkt_timebase = opened->streams[i]->time_base;
    stream.Decoder->thread_count = ThreadCount;
    // A damage that a decoder would paper over is reported instead.
    stream.Decoder->err_recognition |= AV_EF_EXPLODE;
    int ready;
    {
      std::lock_guard<std::mutex> guard(CodecLock());
      ready = lib::avcodec.avcodec_open2(stream.Decoder.get(), codec, nullptr);
    }
    if (ready < 0) stream.Decoder.reset();
  }

  PacketPtr packet(lib::avcodec.av_packet_alloc());
  FramePtr frame(lib::avutil.av_frame_alloc());
  if (!packet || !frame) throw FFMpegException("Cannot allocate a packet to check '" + file.FileName + "'");
  bool readError = false;
  for (;;) {
    if (StopRequested) {
      stopped = true;
      return {};
    }
    const int read = lib::avformat.av_read_frame(opened, packet.get());
    if (read < 0) {
      readError = read != AVERROR_EOF;
      break;
    }
    const int index = packet->stream_index;
    if (index >= 0 && static_cast<unsigned>(index) < decoders.Streams.size() &&
        decoders.Streams[index].Decoder)
      Decode(decoders.Streams[index], opened->streams[index], packet.get(), frame.get());
    lib::avcodec.av_packet_unref(packet.get());
  }
  for (unsigned i = 0; i < decoders.Streams.size(); ++i)
    if (decoders.Streams[i].Decoder) Decode(decoders.Streams[i], opened->streams[i], nullptr, frame.get());
  if (readError) problems.push_back("reading it ends in an error before its end");

  for (unsigned i = 0; i < written; ++i) {
    const AVMediaType kind = file.Context->streams[i]->codecpar->codec_type;
    const std::string name = "stream #" + std::to_string(i) + " (" + KindName(kind) + ")";
    if (i >= decoders.Streams.size() || decoders.Streams[i].Kind != kind) {
      problems.push_back(name + " is missing");
      continue;
    }
    const TDecoded& stream = decoders.Streams[i];
    if (!stream.Decoder) {
      problems.push_back(name + " has no decoder");
      continue;
    }
    if (stream.Errors > 0)
      problems.push_back(name + " has " + std::to_string(stream.Errors) + " decoding error" +
                         (stream.Errors == 1 ? "" : "s"));
    if (kind != AVMEDIA_TYPE_AUDIO && kind != AVMEDIA_TYPE_VIDEO) continue;
    if (stream.Frames == 0) {
      problems.push_back(name + " decodes to nothing");
      continue;
    }
    const int64_t expected = i < file.Spans.size() ? file.Spans[i].Microseconds : -1;
    if (expected < 0) continue;
    const int64_t tolerance = std::max<int64_t>(AV_TIME_BASE / 2, expected / 100);
    const int64_t decoded = stream.Microseconds();
    if (std::llabs(decoded - expected) > tolerance)
      problems.push_back(name + " decodes to " + SecondsText(decoded) + " where " + SecondsText(expected) +
                         " were converted");
  }
  std::string found;
  for (const std::string& problem : problems) found += (found.empty() ? "" : "; ") + problem;
  return found;
}

void TCustomFFmpeg::FinishOutputs() {
  std::string failure;
  for (TOutputFile& file : OutputFiles) {
    if (file.MediaPackets == 0 || (file.Context && file.Context->oformat &&
                                   (file.Context->oformat->flags & AVFMT_NOFILE)))
      continue;
    if (VerifyOutputs) {
      if (BeforeVerify) BeforeVerify(file.FileName);
      std::string found;
      bool stopped = false;
      try {
        found = VerifyOutput(file, stopped);
      } catch (const std::exception& e) {
        found = e.what();
      }
      if (stopped) {
        // Stopped while checking: complete, but neither checked nor done.
        Finished = false;
        return;
      }
      if (!found.empty()) {
        failure = "The check of '" + file.FileName + "' failed: " + found + "; the file is kept";
        continue;
      }
    }
    if (file.FileTime == AV_NOPTS_VALUE) continue;
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(file.FileTime), 0}};
    if (::utimensat(AT_FDCWD, file.FileName.c_str(), times, 0) != 0)
      Log(0, "Cannot set the modification time of '" + file.FileName + "': " +
                 std::system_category().message(errno));
  }
  if (failure.empty()) {
    Verified = VerifyOutputs;
    return;
  }
  VerifyFailed = true;
  Finished = false;
  ExceptionRaised = true;
  ErrorMessage = failure;
  Log(-1, failure);
}

}  // namespace engine
