// Whether an output of any format is complete: decoded end to end through the libraries linked
// directly, with the codecs, size, rate and channels it should have, and every picture and sample.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>

#include "TestFiles.h"

extern "C" {
#include <libavutil/log.h>
}

namespace media_check {

// Pictures are counted exactly: every codec of ours keeps the source's one for one, H.264 too
// (what its encoder holds back comes out at the end). Sound is counted against the source's
// samples at the output's rate, with what the codec adds (AddedSamples).
struct TExpect {
  AVCodecID Video = AV_CODEC_ID_NONE;  // none: no video stream
  int Width = 0, Height = 0;
  int Frames = 0;
  AVCodecID Audio = AV_CODEC_ID_NONE;  // none: no audio stream
  int SampleRate = 0, Channels = 0;
  int64_t Samples = 0;  // the source's, at SampleRate (transcode_test::SamplesAt)
  int Subtitles = 0;
};

// The least and the most samples a codec adds to the source's in a container, as a decoder reads
// them back. AAC starts with a priming frame of 1024 samples, which MP4 and MOV mark for the
// decoder to drop and Matroska does not, and fills its last frame up to a whole 1024 (up to 1023
// more, marked nowhere). PCM adds none, and neither does LAME's MP3: its header marks the
// encoder's delay and padding.
inline std::pair<int64_t, int64_t> AddedSamples(AVCodecID codec, const std::string& container) {
  if (codec != AV_CODEC_ID_AAC) return {0, 0};
  const int64_t priming = container.starts_with("matroska") ? 1024 : 0;
  return {priming, priming + 1023};
}

inline ::testing::AssertionResult Complete(const std::string& file, const TExpect& e) {
  av_log_set_level(AV_LOG_ERROR);
  const transcode_test::TDecoded d = transcode_test::DecodeFile(file);
  auto fail = [&](const std::string& what) {
    return ::testing::AssertionFailure()
           << file << ": " << what << " (" << d.Streams << " streams, " << d.Width << "x" << d.Height << ", "
           << d.VideoFrames << " pictures, " << d.SampleRate << " Hz " << d.Channels << " ch, " << d.AudioSamples
           << " samples, " << d.DecodeErrors << " decode errors)";
  };
  if (!d.Opened) return fail("does not open");
  if (d.DecodeErrors != 0) return fail("decode errors");
  const bool video = e.Video != AV_CODEC_ID_NONE, audio = e.Audio != AV_CODEC_ID_NONE;
  if (d.Streams != int{video} + int{audio} + e.Subtitles) return fail("stream count");
  if (d.VideoCodec != e.Video) return fail("video codec");
  if (d.AudioCodec != e.Audio) return fail("audio codec");
  if (video) {
    if (d.Width != e.Width || d.Height != e.Height) return fail("size");
    if (d.VideoFrames != e.Frames) return fail("not " + std::to_string(e.Frames) + " pictures");
  }
  if (audio) {
    if (d.SampleRate != e.SampleRate || d.Channels != e.Channels) return fail("audio format");
    const auto [least, most] = AddedSamples(e.Audio, d.Container);
    if (d.AudioSamples < e.Samples + least || d.AudioSamples > e.Samples + most)
      return fail("not " + std::to_string(e.Samples) + " samples and " + std::to_string(least) + " to " +
                  std::to_string(most) + " more");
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
