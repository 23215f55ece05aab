// Records of one run: built by the setup, used by the loop and the media paths, released when
// the run ends by any path (their owners free everything they hold).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "LibPtr.h"

namespace engine {

class TEncoderThread;

struct TInputFileState {
  int32_t EofReached = 0;
  int32_t FirstStream = 0;
  int32_t StreamCount = 0;
};

struct TInputStreamState {
  int32_t FileIndex = 0;
  int32_t Index = 0;
  AVStream* Stream = nullptr;         // owned by the input format context
  AVCodecContext* Decoder = nullptr;  // owned by the engine's input file record
  int32_t Discard = 1;
  int32_t DecodingNeeded = 0;
  int32_t RateEmulation = 0;  // its file was opened with "re"
  int64_t RateEmuStart = 0;   // wall clock at its first paced packet
  int64_t RateEmuFirstPts = AV_NOPTS_VALUE;
  int32_t RateEmuFrames = 0;
  int64_t NextPts = AV_NOPTS_VALUE;
  int64_t Pts = 0;
  int32_t AtStart = 1;
  // NextPts came from a packet's own time (until then it is only a count from zero).
  int32_t Clocked = 0;
  // Microseconds taken off this stream's packet times after its own discontinuities.
  int64_t Correction = 0;
  // A video stream's last packet time plus a frame: where its clock stands whatever the decoder
  // still holds back (threaded decoders hold back more pictures than one thread).
  int64_t PacketClock = AV_NOPTS_VALUE;
  // The last picture's own time was not followed (already reported).
  int32_t PictureTimeDistrusted = 0;
  FramePtr DecodedFrame;  // reused for every decode of this stream
  // Turns the decoder's frames into interleaved 16-bit samples at the decoder's rate and channels;
  // rebuilt when the decoded format changes.
  SwrContextPtr DecodeConverter;
  int32_t DecodeFormat = -1, DecodeRate = 0, DecodeChannels = 0;
  // Pictures shown rotated and asked to be turned upright are turned as they leave the decoder,
  // so the hooks and every output see them upright: a graph of the library's turning filters,
  // built for pictures of TurnWidth x TurnHeight in TurnFormat with TurnAspect pixels. Null when
  // no turn is asked.
  FilterGraphPtr TurnGraph;
  AVFilterContext* TurnSource = nullptr;
  AVFilterContext* TurnSink = nullptr;
  int32_t TurnWidth = 0, TurnHeight = 0, TurnFormat = -1;
  AVRational TurnAspect{0, 1};
};

// A two-pass statistics file held by one output stream until released or destroyed: conversions
// running side by side in the process never share one.
class TPassLogClaim {
 public:
  TPassLogClaim() = default;
  TPassLogClaim(const TPassLogClaim&) = delete;
  TPassLogClaim& operator=(const TPassLogClaim&) = delete;
  ~TPassLogClaim() { Release(); }
  // False when another holder has the file (names compared as absolute paths).
  bool Claim(const std::string& fileName);
  void Release();

 private:
  std::string Key;
};

struct TOutputStreamState {
  int32_t FileIndex = 0;
  int32_t Index = 0;
  int32_t SourceIndex = 0;
  AVStream* Stream = nullptr;         // owned by the output format context
  AVCodecContext* Encoder = nullptr;  // owned by the engine's output file record
  int32_t EncodingNeeded = 0;
  int32_t FrameNumber = 0;
  TInputStreamState* SyncInput = nullptr;
  int64_t NextOutputPts = 0;
  // Video.
  // The stream's own filter graph (user filters or turned pictures): fed every picture of its
  // source, its sink gives the pictures this stream encodes. Each output has its own, so outputs
  // of different sizes can share a source. The filters belong to the graph.
  FilterGraphPtr FilterGraph;
  AVFilterContext* InputFilter = nullptr;
  AVFilterContext* OutputFilter = nullptr;
  FramePtr FilteredPicture;
  int32_t FilterChainWidth = 0, FilterChainHeight = 0;  // the picture size the user's chain takes
  int32_t VideoResample = 0;
  FramePtr PictureBuffer;
  SwsContextPtr ScaleContext;
  int32_t ScaleSourceHeight = 0;
  // The decoded picture the crop, scale and pad were set up for (width 0: not known).
  int32_t SourceWidth = 0, SourceHeight = 0, SourceFormat = -1;
  int32_t VideoCrop = 0;
  int32_t CropTop = 0, CropLeft = 0;
  int32_t VideoPad = 0;
  int32_t PadTop = 0, PadBottom = 0, PadLeft = 0, PadRight = 0;
  // Audio.
  int32_t AudioResample = 0;
  SwrContextPtr Resampler;
  int32_t ConvertPair = -6;
  SwrContextPtr SampleConverter;
  // Encoder-format samples awaiting a whole encoder frame. The audio path creates it on first use
  // (encoder sample format and channel count) when the setup left it null.
  AudioFifoPtr SampleFifo;
  // Two-pass statistics written in pass 1.
  std::FILE* PassLogFile = nullptr;
  TPassLogClaim PassLogClaim;
  // Bitstream filters applied to every packet of this stream, in order.
  std::vector<BsfContextPtr> BitstreamFilters;
  // End of the last packet written, in the stream's time base: the stream's time for the report.
  int64_t LastPacketEnd = AV_NOPTS_VALUE;
  int32_t CopyStarted = 0;  // stream copy waits for the first key packet
  // Figures the encoder attached to its last packet (quality in lambda units, AVPictureType,
  // squared error per plane), for the progress report and the statistics file; written by the
  // stream's encoder thread while the report reads them.
  std::atomic<int32_t> LastQuality{0};
  std::atomic<int32_t> LastPictType{0};
  std::array<std::atomic<uint64_t>, 4> LastErrors{};
  // Audio path scratch of this stream (several engines run at once): resampler output,
  // silence-padded block, sample-format converter output.
  std::vector<uint8_t> ResampleBuffer, PaddingBuffer, ConvertBuffer;
  FramePtr EncodeFrame;    // frame handed to the encoder, reused by the media paths
  PacketPtr EncodePacket;  // packet received from the encoder, reused by the media paths
  // A re-encoded video stream's encoder and writer when it runs on a thread of its own; it uses
  // the rest of this record, so it ends first.
  std::unique_ptr<TEncoderThread> EncoderThread;

  TOutputStreamState();
  ~TOutputStreamState();
};

}  // namespace engine
