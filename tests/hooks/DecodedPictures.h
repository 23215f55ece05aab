// The pictures of a finished file's video stream, decoded through the libraries linked directly and
// turned into planar 4:2:0, with their times: what a hook did shows in them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace decoded {

struct TPicture {
  double Seconds = 0;
  int Width = 0, Height = 0;
  std::vector<uint8_t> Y, U, V;  // rows packed, chroma (Width + 1) / 2 wide

  uint8_t Luma(int x, int y) const { return Y[static_cast<size_t>(y * Width + x)]; }
  // A white rectangle: bright on average (a big change costs a frame or two of coding error) and
  // neutral in every chroma sample inside it.
  bool White(int left, int top, int width, int height) const {
    double sum = 0;
    for (int y = top; y < top + height; ++y)
      for (int x = left; x < left + width; ++x) sum += Luma(x, y);
    if (sum / (width * height) < 200) return false;
    const int cw = (Width + 1) / 2;
    for (int y = top / 2 + 1; y < (top + height) / 2 - 1; ++y)
      for (int x = left / 2 + 1; x < (left + width) / 2 - 1; ++x)
        for (const auto* plane : {&U, &V})
          if (std::abs((*plane)[static_cast<size_t>(y * cw + x)] - 128) > 12) return false;
    return true;
  }
  // The largest distance of a chroma sample from neutral: a grey picture has next to none.
  int ChromaSpread() const {
    int spread = 0;
    for (const auto* plane : {&U, &V})
      for (uint8_t c : *plane) spread = std::max(spread, std::abs(c - 128));
    return spread;
  }
  // Mean difference between neighbouring luma rows: large for alternating lines.
  double RowContrast() const {
    double sum = 0;
    for (int y = 0; y + 1 < Height; ++y)
      for (int x = 0; x < Width; ++x) sum += std::abs(Luma(x, y) - Luma(x, y + 1));
    return Height > 1 ? sum / ((Height - 1) * Width) : 0;
  }
};

struct TPictures {
  bool Opened = false;
  int DecodeErrors = 0;
  std::vector<TPicture> Pictures;

  // The picture shown at `seconds`.
  const TPicture* At(double seconds) const {
    const TPicture* found = nullptr;
    for (const TPicture& p : Pictures)
      if (p.Seconds <= seconds + 1e-6) found = &p;
    return found;
  }
};

inline TPictures DecodePictures(const std::string& path) {
  TPictures out;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
  const AVCodec* codec = nullptr;
  const int index = avformat_find_stream_info(fmt, nullptr) >= 0
                        ? av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0)
                        : -1;
  AVCodecContext* dec = index >= 0 ? avcodec_alloc_context3(codec) : nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwsContext* sws = nullptr;
  if (dec && packet && frame && avcodec_parameters_to_context(dec, fmt->streams[index]->codecpar) >= 0 &&
      avcodec_open2(dec, codec, nullptr) >= 0) {
    out.Opened = true;
    const AVRational tb = fmt->streams[index]->time_base;
    auto receive = [&] {
      for (int r; (r = avcodec_receive_frame(dec, frame)) != AVERROR(EAGAIN) && r != AVERROR_EOF;) {
        if (r < 0) {
          ++out.DecodeErrors;
          return;
        }
        TPicture p;
        p.Width = frame->width;
        p.Height = frame->height;
        p.Seconds = frame->best_effort_timestamp == AV_NOPTS_VALUE ? 0 : frame->best_effort_timestamp * av_q2d(tb);
        const int cw = (p.Width + 1) / 2, ch = (p.Height + 1) / 2;
        p.Y.resize(static_cast<size_t>(p.Width * p.Height));
        p.U.resize(static_cast<size_t>(cw * ch));
        p.V.resize(p.U.size());
        uint8_t* planes[4] = {p.Y.data(), p.U.data(), p.V.data(), nullptr};
        int lines[4] = {p.Width, cw, cw, 0};
        sws = sws_getCachedContext(sws, p.Width, p.Height, static_cast<AVPixelFormat>(frame->format), p.Width,
                                   p.Height, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
        if (!sws) {
          ++out.DecodeErrors;
        } else {
          sws_scale(sws, frame->data, frame->linesize, 0, p.Height, planes, lines);
          out.Pictures.push_back(std::move(p));
        }
        av_frame_unref(frame);
      }
    };
    while (av_read_frame(fmt, packet) >= 0) {
      if (packet->stream_index == index && avcodec_send_packet(dec, packet) < 0) ++out.DecodeErrors;
      av_packet_unref(packet);
      receive();
    }
    avcodec_send_packet(dec, nullptr);
    receive();
  }
  sws_freeContext(sws);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&dec);
  avformat_close_input(&fmt);
  return out;
}

}  // namespace decoded
