// Whether an output of any format is complete: decoded end to end through the libraries linked
// directly, with the codecs, size, rate, channels and length it should have.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>

#include "TestFiles.h"

extern "C" {
#include <libavutil/log.h>
}

namespace media_check {

struct TExpect {
  AVCodecID Video = AV_CODEC_ID_NONE;  // none: no video stream
  int Width = 0, Height = 0;
  AVCodecID Audio = AV_CODEC_ID_NONE;  // none: no audio stream
  int SampleRate = 0, Channels = 0;
  int Subtitles = 0;
  double Seconds = 0;
};

inline ::testing::AssertionResult Complete(const std::string& file, const TExpect& e) {
  av_log_set_level(AV_LOG_ERROR);
  const transcode_test::TDecoded d = transcode_test::DecodeFile(file);
  auto fail = [&](const std::string& what) {
    return ::testing::AssertionFailure()
           << file << ": " << what << " (" << d.Streams << " streams, " << d.Width << "x" << d.Height << ", frames "
           << d.VideoFrames << ", " << d.VideoSeconds << " s video, " << d.SampleRate << " Hz " << d.Channels
           << " ch, " << d.AudioSeconds << " s audio, " << d.DecodeErrors << " decode errors)";
  };
  if (!d.Opened) return fail("does not open");
  if (d.DecodeErrors != 0) return fail("decode errors");
  const bool video = e.Video != AV_CODEC_ID_NONE, audio = e.Audio != AV_CODEC_ID_NONE;
  if (d.Streams != int{video} + int{audio} + e.Subtitles) return fail("stream count");
  if (d.VideoCodec != e.Video) return fail("video codec");
  if (d.AudioCodec != e.Audio) return fail("audio codec");
  if (video) {
    if (d.Width != e.Width || d.Height != e.Height) return fail("size");
    if (std::abs(d.VideoSeconds - e.Seconds) > 0.2) return fail("video length");
  }
  if (audio) {
    if (d.SampleRate != e.SampleRate || d.Channels != e.Channels) return fail("audio format");
    // An encoder's priming frame and the padding of its last frame, up to 2048 samples (0.26 s
    // at 8 kHz), stay in where the container does not mark them (AAC in Matroska); the source's
    // own come on top (0.1 s).
    const double longest = e.Seconds + 2048.0 / e.SampleRate + 0.1;
    if (d.AudioSeconds < e.Seconds - 0.1 || d.AudioSeconds > longest) return fail("audio length");
  }
  return ::testing::AssertionSuccess();
}

// The order of an MP4's top-level boxes: true when "moov" (the index) comes before "mdat".
inline bool IndexAtFront(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  for (char head[8]; in.read(head, 8);) {
    const std::string type(head + 4, 4);
    if (type == "moov") return true;
    if (type == "mdat") return false;
    uint64_t size = 0;
    for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<uint8_t>(head[i]);
    if (size == 1) {
      char large[8];
      if (!in.read(large, 8)) return false;
      size = 0;
      for (char c : large) size = size << 8 | static_cast<uint8_t>(c);
      size -= 8;
    }
    if (size < 8) return false;
    in.seekg(static_cast<std::streamoff>(size - 8), std::ios::cur);
  }
  return false;
}

}  // namespace media_check
