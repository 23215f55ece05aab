// qv-fuzz-seeds FIXTUREDIR OUTDIR [MS]: small seeds from the generated test media. Containers are
// remuxed (no re-encoding) to their first MS milliseconds with the header first, so that a seed
// stays a few kilobytes and a mutation that cuts its tail still leaves a readable header; files
// without an index (.wav, .mp3, text) are cut to their first bytes. Links the codec libraries
// directly, like the fixture tool: seed making is test code.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Both the size of a raw seed and the size at or below which a .3gp file is copied rather than
// remuxed.
constexpr size_t kRawSeedBytes = 4096;

struct InputCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct OutputCloser {
  // The output's I/O is opened separately by avio_open, so it is closed only when that step was
  // reached.
  void operator()(AVFormatContext* context) const {
    if (context->pb) avio_closep(&context->pb);
    avformat_free_context(context);
  }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct DictFreer {
  void operator()(AVDictionary* dict) const { av_dict_free(&dict); }
};

// Returns false at the first failing step. The unique_ptr owners release the contexts, the packet
// and the options on every early return.
bool Remux(const fs::path& from, const fs::path& to, int64_t keepMs) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, from.c_str(), nullptr, nullptr) < 0) return false;
  std::unique_ptr<AVFormatContext, InputCloser> in(raw);
  // Stream info fills the codec parameters before they are copied to the output.
  if (avformat_find_stream_info(in.get(), nullptr) < 0) return false;

  AVFormatContext* rawOut = nullptr;
  // With no format given, the muxer is chosen from the target's file name.
  if (avformat_alloc_output_context2(&rawOut, nullptr, nullptr, to.c_str()) < 0) return false;
  std::unique_ptr<AVFormatContext, OutputCloser> out(rawOut);
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    const AVStream* source = in->streams[i];
    AVStream* stream = avformat_new_stream(out.get(), nullptr);
    if (!stream || avcodec_parameters_copy(stream->codecpar, source->codecpar) < 0) return false;
    // A zero tag lets the output muxer pick its own tag instead of keeping the input's, which may
    // not fit it.
    stream->codecpar->codec_tag = 0;
    // Only a hint: the muxer may change it while writing the header. That is why packets are later
    // rescaled to the output stream's time base.
    stream->time_base = source->time_base;
    // Side data such as the display matrix of the rotated clip.
    for (int s = 0; s < source->nb_side_data; ++s) {
      const AVPacketSideData& side = source->side_data[s];
      uint8_t* copy = av_stream_new_side_data(stream, side.type, side.size);
      if (!copy) return false;
      std::copy(side.data, side.data + side.size, copy);
    }
  }
  if (avio_open(&out->pb, to.c_str(), AVIO_FLAG_WRITE) < 0) return false;
  AVDictionary* rawOptions = nullptr;
  av_dict_set(&rawOptions, "movflags", "+faststart", 0);
  std::unique_ptr<AVDictionary, DictFreer> options(rawOptions);
  // avformat_write_header may replace the dictionary with the options it did not use, so the raw
  // pointer is handed over and its result owned again afterwards.
  rawOptions = options.release();
  const int header = avformat_write_header(out.get(), &rawOptions);
  options.reset(rawOptions);
  if (header < 0) return false;

  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  if (!packet) return false;
  while (av_read_frame(in.get(), packet.get()) >= 0) {
    const AVStream* source = in->streams[packet->stream_index];
    // The dts is preferred and the pts used when it is missing. A packet with neither is kept.
    const int64_t at = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    // With a time base of 1/90000, a dts of 45000 is 500 ms, which is dropped when keepMs is 400.
    // The loop continues rather than stopping, because a later packet of another stream may still
    // fall before the cut.
    if (at != AV_NOPTS_VALUE && av_rescale_q(at, source->time_base, AVRational{1, 1000}) >= keepMs) {
      av_packet_unref(packet.get());
      continue;
    }
    av_packet_rescale_ts(packet.get(), source->time_base, out->streams[packet->stream_index]->time_base);
    // Byte positions in the source file mean nothing in the output.
    packet->pos = -1;
    if (av_interleaved_write_frame(out.get(), packet.get()) < 0) return false;
  }
  // The trailer writes the index, which faststart moves to the front.
  return av_write_trailer(out.get()) >= 0;
}

bool CopyHead(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  std::vector<char> bytes(kRawSeedBytes);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // gcount shrinks the buffer for short files, so a 1000-byte file gives a 1000-byte seed.
  bytes.resize(static_cast<size_t>(in.gcount()));
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  int keepMs = 400;
  if (argc == 4) {
    const std::string_view text = argv[3];
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), keepMs);
    // Rejects trailing text such as "300ms" and values of zero or below. Setting argc to 0 sends
    // both cases to the usage message.
    if (ec != std::errc() || end != text.data() + text.size() || keepMs <= 0) argc = 0;
  }
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: qv-fuzz-seeds FIXTUREDIR OUTDIR [MS]\n");
    return 2;
  }
  av_log_set_level(AV_LOG_QUIET);
  const fs::path fixtures = argv[1], seeds = argv[2];
  std::error_code ec;
  fs::create_directories(seeds, ec);
  if (ec) {
    std::fprintf(stderr, "qv-fuzz-seeds: %s: %s\n", seeds.c_str(), ec.message().c_str());
    return 1;
  }
  std::vector<fs::path> files;
  // Lists the top level only, keeping regular files. The error_code form turns a missing folder
  // into the message below instead of an exception.
  for (const auto& entry : fs::directory_iterator(fixtures, ec))
    if (entry.is_regular_file()) files.push_back(entry.path());
  if (ec || files.empty()) {
    std::fprintf(stderr, "qv-fuzz-seeds: no fixtures in %s\n", fixtures.c_str());
    return 1;
  }
  int written = 0;
  for (const fs::path& file : files) {
    const fs::path target = seeds / file.filename();
    // The truncated clip's point is its lost index: remuxing would give it one again.
    const bool remux = file.extension() == ".3gp" && file.filename() != "truncated.3gp" &&
                       fs::file_size(file, ec) > kRawSeedBytes;
    bool ok = remux ? Remux(file, target, keepMs) : CopyHead(file, target);
    // A .3gp file that cannot be remuxed still gets a seed made of its first bytes.
    if (!ok && remux) ok = CopyHead(file, target);
    if (!ok) {
      std::fprintf(stderr, "qv-fuzz-seeds: cannot make a seed of %s\n", file.c_str());
      // One failure ends the run with status 1, and the seeds already written stay on disk.
      return 1;
    }
    ++written;
  }
  std::printf("%d seeds in %s\n", written, seeds.c_str());
  return 0;
}
