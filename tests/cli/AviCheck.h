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

// What an output of ours should hold. The AVI format's codecs lose nothing and add nothing: its
// pictures are the source's one for one, and its PCM sound the source's samples converted to
// 44.1 kHz (the resampler rounds the last one up), so both counts are exact. Frames and Samples
// both 0: a run stopped part-way, of any length.
struct TShape {
  int Width = 0, Height = 0;  // 0: audio only
  bool Audio = true;
  int Frames = 0;
  int64_t Samples = 0;  // sample frames (one per channel pair)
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
           << file << ": " << what << " (" << d.VideoFrames << " pictures, " << d.AudioSamples << " samples, "
           << d.VideoSeconds << " s video, " << d.AudioSeconds << " s audio, " << d.DecodeErrors
           << " decode errors)";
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
  if (shape.Frames > 0 || shape.Samples > 0) {
    if (video && d.VideoFrames != shape.Frames) return fail("not " + std::to_string(shape.Frames) + " pictures");
    if (shape.Audio && d.AudioSamples != shape.Samples)
      return fail(std::to_string(d.AudioSamples) + " samples, not " + std::to_string(shape.Samples));
  } else if (video && shape.Audio && std::abs(d.VideoSeconds - d.AudioSeconds) > 0.5) {
    // A stopped run, of any length, still keeps its streams together.
    return fail("streams of different lengths");
  }
  return ::testing::AssertionSuccess();
}

// The outputs of the generated fixtures. The AAC fixtures' sound keeps the fill of their
// encoder's last frame, which their index does not mark (3 s at 8 kHz decode as 24576 samples,
// 3.072 s); AMR's is 3 s exactly.
inline const TShape kH263Aac{176, 144, true, 45, 135476};
inline const TShape kH263Amr{176, 144, true, 45, 132300};
inline const TShape kMpeg4Aac{352, 288, true, 75, 133120};
inline const TShape kH264Aac{320, 240, true, 90, 133120};
inline const TShape kH264Variable{320, 240, true, 68, 132653};
inline const TShape kAudioOnly{0, 0, true, 0, 135476};
inline const TShape kVideoOnly{176, 144, false, 38, 0};
// The sound starts 0.5 s late: 22050 samples of silence come first.
inline const TShape kAudioOffset{176, 144, true, 45, 134946};
inline const TShape kTone{0, 0, true, 0, 88200};
// The portrait clips as stored, and turned upright.
inline const TShape kRotated{176, 144, true, 30, 90317};
inline const TShape kRotatedUpright{144, 176, true, 30, 90317};
// A run stopped part-way through the long clip.
inline const TShape kStoppedLong{352, 288, true};

}  // namespace avi_check
