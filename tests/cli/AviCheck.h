// Whether an output of ours is a complete AVI: decoded end to end through the libraries linked
// directly, and carrying the index that a player needs to seek (and that a file cut short lacks).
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

namespace avi_check {

// What an output of a given source should hold. Seconds 0: a run stopped early, of any length.
struct TShape {
  int Width = 0, Height = 0;  // 0: audio only
  bool Audio = true;
  double Seconds = 0;
};

// Walks the top-level chunks of the RIFF file for "idx1", which the muxer writes last.
inline bool HasIndex(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  char head[12];
  if (!in.read(head, 12) || std::string(head, 4) != "RIFF" || std::string(head + 8, 4) != "AVI ") return false;
  for (char chunk[8]; in.read(chunk, 8);) {
    if (std::string(chunk, 4) == "idx1") return true;
    uint32_t size = 0;
    for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<uint8_t>(chunk[4 + i]);
    in.seekg(size + (size & 1), std::ios::cur);
  }
  return false;
}

inline ::testing::AssertionResult CompleteAvi(const std::string& file, const TShape& shape) {
  av_log_set_level(AV_LOG_ERROR);  // what is wrong shows in the counts, not as chatter
  const transcode_test::TDecoded d = transcode_test::DecodeFile(file);
  auto fail = [&](const std::string& what) {
    return ::testing::AssertionFailure()
           << file << ": " << what << " (frames " << d.VideoFrames << ", " << d.VideoSeconds << " s video, "
           << d.AudioSeconds << " s audio, " << d.DecodeErrors << " decode errors)";
  };
  if (!d.Opened) return fail("does not open");
  if (d.DecodeErrors != 0) return fail("decode errors");
  if (!HasIndex(file)) return fail("no index");
  const bool video = shape.Width > 0;
  if (d.Streams != int{video} + int{shape.Audio}) return fail("streams: " + std::to_string(d.Streams));
  if (video) {
    if (d.VideoCodec != AV_CODEC_ID_MSMPEG4V2) return fail("video codec");
    if (d.Width != shape.Width || d.Height != shape.Height)
      return fail("size " + std::to_string(d.Width) + "x" + std::to_string(d.Height));
    if (d.VideoFrames == 0) return fail("no pictures");
  }
  if (shape.Audio) {
    if (d.AudioCodec != AV_CODEC_ID_PCM_S16LE || d.SampleRate != 44100 || d.Channels != 2) return fail("audio format");
    if (d.AudioSamples == 0) return fail("no sound");
  }
  // Each stream within a few frames of the source's length; a stopped run, of any length, still
  // keeps its streams together.
  if (shape.Seconds > 0) {
    if (video && std::abs(d.VideoSeconds - shape.Seconds) > 0.2) return fail("video length");
    if (shape.Audio && std::abs(d.AudioSeconds - shape.Seconds) > 0.1) return fail("audio length");
  } else if (video && shape.Audio && std::abs(d.VideoSeconds - d.AudioSeconds) > 0.5) {
    return fail("streams of different lengths");
  }
  return ::testing::AssertionSuccess();
}

// The outputs of the generated 3-second fixtures.
inline const TShape kH263Aac{176, 144, true, 3.0};
inline const TShape kMpeg4Aac{352, 288, true, 3.0};
inline const TShape kAudioOnly{0, 0, true, 3.0};
inline const TShape kVideoOnly{176, 144, false, 3.0};
// A run stopped part-way through the long clip.
inline const TShape kStoppedLong{352, 288, true, 0};

}  // namespace avi_check
