/*
 * Decodes finished files on their own with libavformat and libavcodec, so tests can check an
 * engine's output against what the libraries themselves find: counts, sizes, start offsets,
 * subtitle cues, luma planes and display rotation. Each reader follows the same path: open the
 * input, find stream info, pick streams and open decoders, send packets and receive frames, flush
 * with a null packet, then free everything. DecodeLuma is built on ForEachPicture.
 * WriteShrinkingClip goes the other way and encodes a synthetic source. BindLibraries should run
 * first.
 */
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/log.h>
}

#include "LibrarySet.h"

namespace transcode_test {

bool BindLibraries() {
  // The static local binds only on the first call, and every later call returns that first result;
  // the log level is still set on every call.
  static const bool bound = libbind::BindLibrarySet(QV_LIB_DIR, true);
  av_log_set_level(AV_LOG_ERROR);
  return bound;
}

std::string Fixture(std::string_view name) { return std::string(QV_FIXTURE_DIR) + "/" + std::string(name); }

std::string OutputPath(const std::string& name) {
  std::string path = std::string(QV_TEST_BUILD_DIR) + "/" + name;
  // Removing any old file means a file found after the run was made by this run; a failure to
  // remove a missing file is ignored.
  std::remove(path.c_str());
  return path;
}

namespace {

// libx264 leaves its settings in an SEI of the first access unit as plain text: "x264 - core ...
// - options: name=value name=value ...", ended by a zero byte.
std::map<std::string, std::string> X264Settings(const uint8_t* data, int size) {
  std::map<std::string, std::string> settings;
  // The packet is copied whole, zero bytes included, so find can search across them.
  const std::string bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  const size_t start = bytes.find("x264 - core");
  if (start == std::string::npos) return settings;
  // If no zero byte follows, find returns npos and the count runs past the end, which substr
  // clamps to the end of the string.
  const std::string text = bytes.substr(start, bytes.find('\0', start) - start);
  const size_t options = text.find("options: ");
  if (options == std::string::npos) return settings;
  // 9 is the length of "options: ".
  std::istringstream words(text.substr(options + 9));
  for (std::string word; words >> word;) {
    const size_t equals = word.find('=');
    // Words without '=' are skipped, and a name that repeats keeps its last value.
    if (equals != std::string::npos) settings[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return settings;
}

}  // namespace

TDecoded DecodeFile(const std::string& path) {
  TDecoded result;
  AVFormatContext* context = nullptr;
  if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) return result;
  if (avformat_find_stream_info(context, nullptr) < 0) {
    avformat_close_input(&context);
    return result;
  }
  result.Opened = true;
  result.Container = context->iformat->name;
  result.Streams = static_cast<int>(context->nb_streams);
  // Start times are compared in AV_TIME_BASE units (microseconds). For example, video starting at
  // 0.5 s and audio at 0 s gives VideoStart 0.5 and AudioStart 0.
  int64_t earliest = INT64_MAX;
  for (unsigned s = 0; s < context->nb_streams; ++s) {
    const AVStream* st = context->streams[s];
    if (st->start_time != AV_NOPTS_VALUE)
      earliest = std::min(earliest, av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q));
  }
  for (unsigned s = 0; s < context->nb_streams; ++s) {
    const AVStream* st = context->streams[s];
    if (st->start_time == AV_NOPTS_VALUE) continue;
    const double start =
        static_cast<double>(av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q) - earliest) / 1e6;
    // With several streams of one kind, the last one's start wins, as the last stream's codec
    // details do below.
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) result.VideoStart = start;
    if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) result.AudioStart = start;
  }
  // Indexed by stream number, with nullptr for streams that are not decoded, so a packet's
  // stream_index can pick its decoder directly.
  std::vector<AVCodecContext*> decoders(context->nb_streams, nullptr);
  for (unsigned s = 0; s < context->nb_streams; ++s) {
    const AVCodecParameters* par = context->streams[s]->codecpar;
    // Subtitles have a decoding call of their own (DecodeSubtitles).
    if (par->codec_type != AVMEDIA_TYPE_VIDEO && par->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) continue;
    decoders[s] = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoders[s], par);
    avcodec_open2(decoders[s], codec, nullptr);
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      result.VideoCodec = par->codec_id;
      result.Width = par->width;
      result.Height = par->height;
      result.SampleAspect = context->streams[s]->sample_aspect_ratio.num
                                ? context->streams[s]->sample_aspect_ratio
                                : par->sample_aspect_ratio;
      // Falls back to the inverse time base, so a 1/25 time base gives 25 fps.
      result.FrameRate = context->streams[s]->avg_frame_rate.num ? context->streams[s]->avg_frame_rate
                                                                  : av_inv_q(context->streams[s]->time_base);
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      result.AudioCodec = par->codec_id;
      result.SampleRate = par->sample_rate;
      result.Channels = par->ch_layout.nb_channels;
    }
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // Pulls every frame the decoder has ready: video adds one per frame, audio adds its sample
  // count.
  auto drain = [&](unsigned s) {
    while (avcodec_receive_frame(decoders[s], frame) == 0) {
      if (decoders[s]->codec_type == AVMEDIA_TYPE_VIDEO)
        ++result.VideoFrames;
      else
        result.AudioSamples += frame->nb_samples;
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(context, packet) >= 0) {
    const unsigned s = static_cast<unsigned>(packet->stream_index);
    if (s < decoders.size() && decoders[s] && decoders[s]->codec_type == AVMEDIA_TYPE_VIDEO) {
      result.VideoBytes += packet->size;
      // Packets are tried one after another until one yields a non-empty settings map, after which
      // the search stops.
      if (result.VideoCodec == AV_CODEC_ID_H264 && result.X264Settings.empty())
        result.X264Settings = X264Settings(packet->data, packet->size);
    }
    if (s < decoders.size() && decoders[s]) {
      // A refused packet is counted, but the drain still runs so frames already buffered are not
      // lost.
      if (avcodec_send_packet(decoders[s], packet) < 0) ++result.DecodeErrors;
      drain(s);
    }
    av_packet_unref(packet);
  }
  for (unsigned s = 0; s < decoders.size(); ++s)
    if (decoders[s]) {
      // A null packet puts the decoder into draining, so its held-back frames come out before it
      // is freed.
      avcodec_send_packet(decoders[s], nullptr);
      drain(s);
      avcodec_free_context(&decoders[s]);
    }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avformat_close_input(&context);
  // For example, 75 frames at 25/1 gives 3.0 seconds.
  if (result.FrameRate.num > 0) result.VideoSeconds = result.VideoFrames / av_q2d(result.FrameRate);
  if (result.SampleRate > 0) result.AudioSeconds = static_cast<double>(result.AudioSamples) / result.SampleRate;
  return result;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int64_t SamplesAt(const TDecoded& source, int rate) {
  if (source.SampleRate <= 0) return 0;
  // The sample count is converted with division rounded up. For example, AudioStart 0.5 at 48000
  // adds 24000 samples, and 1000 samples at 44100 become 1000*48000/44100 ≈ 1088.4, so 1089.
  return std::llround(source.AudioStart * rate) +
         (source.AudioSamples * rate + source.SampleRate - 1) / source.SampleRate;
}

bool FileExists(const std::string& path) {
  struct stat info {};
  // Any path that stat succeeds on counts, directories included.
  return ::stat(path.c_str(), &info) == 0;
}

TSubtitles DecodeSubtitles(const std::string& path) {
  TSubtitles result;
  AVFormatContext* context = nullptr;
  if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) return result;
  AVCodecContext* decoder = nullptr;
  int index = -1;
  if (avformat_find_stream_info(context, nullptr) >= 0)
    index = av_find_best_stream(context, AVMEDIA_TYPE_SUBTITLE, -1, -1, nullptr, 0);
  // index stays -1 when stream info fails or no subtitle stream exists, and then no decoder is
  // made.
  const AVCodec* codec = index >= 0 ? avcodec_find_decoder(context->streams[index]->codecpar->codec_id) : nullptr;
  if (codec) {
    decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, context->streams[index]->codecpar);
    // The decoder is given the stream's time base so it can convert packet times.
    decoder->pkt_timebase = context->streams[index]->time_base;
    // A failed open frees the context and nulls decoder, so Found stays false.
    if (avcodec_open2(decoder, codec, nullptr) < 0) avcodec_free_context(&decoder);
  }
  if (decoder) {
    result.Found = true;
    result.Codec = decoder->codec_id;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(context, packet) >= 0) {
      if (packet->stream_index == index) {
        AVSubtitle subtitle{};
        int got = 0;
        if (avcodec_decode_subtitle2(decoder, &subtitle, &got, packet) < 0) ++result.DecodeErrors;
        if (got && subtitle.num_rects > 0 && subtitle.rects[0]->ass) {
          // A dialogue line: eight fields before the text.
          std::string text = subtitle.rects[0]->ass;
          size_t at = 0;
          // Skips past eight commas. For example, "0,0,Default,,0,0,0,,Hello" becomes "Hello";
          // with fewer commas the whole text is kept.
          for (int comma = 0; comma < 8 && at != std::string::npos; ++comma) {
            at = text.find(',', at);
            if (at != std::string::npos) ++at;
          }
          text = at == std::string::npos ? text : text.substr(at);
          while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
          // subtitle.pts is in microseconds and /1000 gives milliseconds, to which the display
          // times (already in milliseconds) are added.
          const int64_t base = subtitle.pts != AV_NOPTS_VALUE ? subtitle.pts / 1000 : 0;
          result.Cues.push_back({base + subtitle.start_display_time, base + subtitle.end_display_time, text});
        } else if (got && subtitle.num_rects > 0 && subtitle.rects[0]->type == SUBTITLE_BITMAP) {
          const AVSubtitleRect& picture = *subtitle.rects[0];
          const int64_t base = subtitle.pts != AV_NOPTS_VALUE ? subtitle.pts / 1000 : 0;
          result.Cues.push_back({base + subtitle.start_display_time, base + subtitle.end_display_time,
                                 "picture " + std::to_string(picture.w) + "x" + std::to_string(picture.h)});
        }
        // Only a subtitle that was filled in is freed.
        if (got) avsubtitle_free(&subtitle);
      }
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
  }
  avformat_close_input(&context);
  return result;
}

double TLuma::Mean(int x, int y, int side) const {
  double sum = 0;
  for (int row = y; row < y + side; ++row)
    for (int column = x; column < x + side; ++column) sum += At(column, row);
  // No bounds are checked, so the square must lie inside the picture; side 0 returns 0.
  return side > 0 ? sum / (side * side) : 0;
}

void ForEachPicture(const std::string& path, const std::function<bool(const AVFrame*)>& take) {
  AVFormatContext* context = nullptr;
  if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) return;
  // stream is -1 when stream info fails or there is no video stream.
  const int stream = avformat_find_stream_info(context, nullptr) < 0
                         ? -1
                         : av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVCodec* codec =
      stream >= 0 ? avcodec_find_decoder(context->streams[stream]->codecpar->codec_id) : nullptr;
  AVCodecContext* decoder = codec ? avcodec_alloc_context3(codec) : nullptr;
  // If either step fails, the context is freed and decoder becomes null, which skips decoding.
  if (decoder && (avcodec_parameters_to_context(decoder, context->streams[stream]->codecpar) < 0 ||
                  avcodec_open2(decoder, codec, nullptr) < 0))
    avcodec_free_context(&decoder);
  if (decoder) {
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool more = true;
    auto receive = [&] {
      // Once take returns false, no further frame is handed over, even one already decoded.
      while (more && avcodec_receive_frame(decoder, frame) == 0) {
        more = take(frame);
        av_frame_unref(frame);
      }
    };
    while (more && av_read_frame(context, packet) >= 0) {
      // Packets of other streams are dropped; frames are received after every packet.
      if (packet->stream_index == stream) avcodec_send_packet(decoder, packet);
      av_packet_unref(packet);
      receive();
    }
    // The flush runs even after take stopped; receive then hands over nothing because more is
    // false.
    avcodec_send_packet(decoder, nullptr);
    receive();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
  }
  avformat_close_input(&context);
}

TLuma DecodeLuma(const std::string& path, int index) {
  TLuma result;
  int seen = 0;
  ForEachPicture(path, [&](const AVFrame* frame) {
    result.Width = frame->width;
    result.Height = frame->height;
    // Copies only the first plane, width bytes per row, skipping the stride padding. Each picture
    // overwrites the last, so the final call's picture remains.
    result.Pixels.resize(static_cast<size_t>(frame->width) * frame->height);
    for (int y = 0; y < frame->height; ++y)
      std::copy_n(frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0], frame->width,
                  result.Pixels.begin() + static_cast<ptrdiff_t>(y) * frame->width);
    // It returns true while seen <= index. For index 2: 1 <= 2, then 2 <= 2, then 3 <= 2 is false,
    // leaving the third picture. A shorter file leaves its last picture.
    return ++seen <= index;
  });
  return result;
}

int DisplayMatrixDegrees(const std::string& path) {
  AVFormatContext* context = nullptr;
  if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) return -1;
  int degrees = -1;
  const int stream = avformat_find_stream_info(context, nullptr) < 0
                         ? -1
                         : av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const auto* matrix = stream < 0 ? nullptr
                                  : reinterpret_cast<const int32_t*>(av_stream_get_side_data(
                                        context->streams[stream], AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  // av_display_rotation_get gives counterclockwise degrees, so it is negated and folded into
  // 0..359. For example, 90 becomes -90, then (-90 % 360 + 360) % 360 = 270.
  if (matrix) degrees = static_cast<int>((std::lround(-av_display_rotation_get(matrix)) % 360 + 360) % 360);
  avformat_close_input(&context);
  return degrees;
}

void WriteShrinkingClip(const std::string& path) {
  AVFormatContext* out = nullptr;
  // ASSERT_* inside a void function returns early on failure, leaving the file unfinished.
  ASSERT_GE(avformat_alloc_output_context2(&out, nullptr, "m4v", path.c_str()), 0);
  AVStream* stream = avformat_new_stream(out, nullptr);
  ASSERT_GE(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  AVPacket* packet = av_packet_alloc();
  // Two encoders write into one stream in turn. The parameters and header come only from the
  // first, 128x96, so the size change shows only in the pictures.
  for (int half = 0; half < 2; ++half) {
    const int width = half ? 32 : 128, height = half ? 24 : 96;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    AVCodecContext* encoder = avcodec_alloc_context3(codec);
    encoder->width = width;
    encoder->height = height;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->time_base = {1, 25};
    ASSERT_GE(avcodec_open2(encoder, codec, nullptr), 0);
    if (half == 0) {
      avcodec_parameters_from_context(stream->codecpar, encoder);
      stream->time_base = encoder->time_base;
      ASSERT_GE(avformat_write_header(out, nullptr), 0);
    }
    AVFrame* frame = av_frame_alloc();
    frame->width = width;
    frame->height = height;
    frame->format = AV_PIX_FMT_YUV420P;
    ASSERT_GE(av_frame_get_buffer(frame, 0), 0);
    // The pass with i == 10 sends null to flush the encoder's remaining packets.
    for (int i = 0; i <= 10; ++i) {
      if (i < 10) {
        for (int p = 0; p < 3; ++p)
          std::fill_n(frame->data[p], frame->linesize[p] * (p ? height / 2 : height), 16 + 8 * i);
        // pts runs 0 to 19 across both halves, in the 1/25 time base.
        frame->pts = half * 10 + i;
      }
      avcodec_send_frame(encoder, i < 10 ? frame : nullptr);
      while (avcodec_receive_packet(encoder, packet) == 0) {
        packet->stream_index = 0;
        av_write_frame(out, packet);
      }
    }
    av_frame_free(&frame);
    avcodec_free_context(&encoder);
  }
  av_packet_free(&packet);
  av_write_trailer(out);
  avio_closep(&out->pb);
  avformat_free_context(out);
}

}  // namespace transcode_test
