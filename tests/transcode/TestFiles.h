// Test helpers: binding, fixture and output paths, and an independent decode of a finished file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "FFmpeg.h"

namespace transcode_test {

// Engine options by name and value, applied in order.
using TOptions = std::vector<std::pair<std::string, std::string>>;
// The window's AVI entry: MS-MPEG4 v2 video, 16-bit PCM stereo at 44.1 kHz.
inline const TOptions kAviOptions = {{"vcodec", "msmpeg4v2"}, {"acodec", "pcm_s16le"}, {"ac", "2"}, {"ar", "44100"}};

// Binds the codec libraries for the engine (once per process).
bool BindLibraries();

std::string Fixture(std::string_view name);
// A fresh path in the test's build folder (any old file of that name removed).
std::string OutputPath(const std::string& name);
bool FileExists(const std::string& path);

// What the libraries find in a finished file, decoded end to end.
struct TDecoded {
  bool Opened = false;
  int VideoFrames = 0, Width = 0, Height = 0;
  AVCodecID VideoCodec = AV_CODEC_ID_NONE, AudioCodec = AV_CODEC_ID_NONE;
  int SampleRate = 0, Channels = 0;
  int64_t AudioSamples = 0;
  double VideoSeconds = 0;  // frames / frame rate
  double AudioSeconds = 0;  // samples / rate
  AVRational FrameRate{0, 1};
  // The video stream's sample aspect, the container's where it has one.
  AVRational SampleAspect{0, 1};
  // First timestamp of each kind, seconds from the earliest stream start (0 when absent).
  double VideoStart = 0, AudioStart = 0;
  int Streams = 0;
  int DecodeErrors = 0;
  int64_t VideoBytes = 0;  // all video packets together
  // The settings libx264 writes as text into its stream ("cabac=1 ref=2 ... crf=23.0 ..."), each
  // by its name; empty for any other encoder.
  std::map<std::string, std::string> X264Settings;
  // Video bits per second over the decoded pictures' length.
  double VideoBitRate() const { return VideoSeconds > 0 ? VideoBytes * 8.0 / VideoSeconds : 0; }
  std::string Container;  // the demuxer's name
};
TDecoded DecodeFile(const std::string& path);

// A file's bytes, for comparing outputs byte for byte (empty when it cannot be read).
std::string ReadAll(const std::string& path);

// The sound of a decoded source as an output at `rate` that loses and adds nothing holds it: its
// late start as silence, then its samples converted to the rate, the last one rounded up (as the
// resampler does).
int64_t SamplesAt(const TDecoded& source, int rate);

// The first subtitle stream of a finished file, decoded: each cue's text (the dialogue text of
// its first rectangle, or "picture WxH" for a bitmap) and its display times in milliseconds.
struct TCue {
  int64_t StartMs = 0, EndMs = 0;
  std::string Text;
  bool operator==(const TCue&) const = default;
};
struct TSubtitles {
  bool Found = false;
  AVCodecID Codec = AV_CODEC_ID_NONE;
  std::vector<TCue> Cues;
  int DecodeErrors = 0;
};
TSubtitles DecodeSubtitles(const std::string& path);

// The luma plane of one decoded picture of a finished file's video stream.
struct TLuma {
  int Width = 0, Height = 0;
  std::vector<uint8_t> Pixels;  // row after row, Width bytes each
  int At(int x, int y) const { return Pixels[static_cast<size_t>(y) * Width + x]; }
  // Mean luma of the `side`-pixel square whose top-left corner is (x, y).
  double Mean(int x, int y, int side) const;
};
// Hands each decoded picture of a finished file's video stream, in display order, to `take`
// until it returns false.
void ForEachPicture(const std::string& path, const std::function<bool(const AVFrame*)>& take);

// The picture at position `index` in display order (the last one when there are fewer); Width 0
// when the file has no decodable picture.
TLuma DecodeLuma(const std::string& path, int index);

// Clockwise degrees of the display matrix of a file's first video stream; -1 without a matrix.
int DisplayMatrixDegrees(const std::string& path);

// An MPEG-4 elementary stream at 25 fps whose pictures shrink from 128x96 to 32x24 halfway, as a
// stream that changes its size mid-way does; each picture one flat grey, lighter frame by frame.
void WriteShrinkingClip(const std::string& path);

}  // namespace transcode_test
