// The filter graph of a video output stream: a buffer source fed the decoded pictures, the
// engine's own turn (upright pictures), crop and scale, the user's chain, and a sink limited to
// the encoder's pixel format. Pictures enter the graph by reference, without a copy.
#include <string>
#include <utility>
#include <vector>

#include "AVProbe.h"
#include "MediaPaths.h"

namespace engine {

namespace {

constexpr AVRational MicrosecondBase{1, AV_TIME_BASE};

// Library filters (name, arguments) that turn a picture clockwise by `degrees`.
std::vector<std::pair<const char*, const char*>> TurnFilters(int degrees) {
  switch (degrees) {
    case 90: return {{"transpose", "clock"}};
    case 180: return {{"hflip", ""}, {"vflip", ""}};
    case 270: return {{"transpose", "cclock"}};
    default: return {};
  }
}

// A library filter linked after `last`; null when it cannot be made or linked.
AVFilterContext* Append(AVFilterGraph* graph, AVFilterContext* last, const char* name,
                        const std::string& args) {
  const AVFilter* filter = lib::avfilter.avfilter_get_by_name(name);
  AVFilterContext* added = nullptr;
  if (!filter || lib::avfilter.avfilter_graph_create_filter(&added, filter, nullptr,
                                                            args.empty() ? nullptr : args.c_str(),
                                                            nullptr, graph) < 0)
    return nullptr;
  return lib::avfilter.avfilter_link(last, 0, added, 0) < 0 ? nullptr : added;
}

// An open end of the user's chain for the parser: `name` joins pad 0 of `filter`.
InOutPtr OpenEnd(const char* name, AVFilterContext* filter) {
  InOutPtr end(lib::avfilter.avfilter_inout_alloc());
  if (!end) return end;
  end->name = lib::avutil.av_strdup(name);
  end->filter_ctx = filter;
  end->pad_idx = 0;
  end->next = nullptr;
  if (!end->name) end.reset();
  return end;
}

// The user's chain between `last` and the sink, or a direct link without one.
bool JoinChain(AVFilterGraph* graph, AVFilterContext* last, AVFilterContext* sink,
               const std::string& chain) {
  if (chain.empty()) return lib::avfilter.avfilter_link(last, 0, sink, 0) >= 0;
  InOutPtr inputs = OpenEnd("out", sink), outputs = OpenEnd("in", last);
  if (!inputs || !outputs) return false;
  AVFilterInOut* in = inputs.release();
  AVFilterInOut* out = outputs.release();
  const int r = lib::avfilter.avfilter_graph_parse_ptr(graph, chain.c_str(), &in, &out, nullptr);
  // What the parser hands back (ends it left open) is ours to free.
  inputs.reset(in);
  outputs.reset(out);
  return r >= 0;
}

}  // namespace

int TCustomFFmpeg::ConfigureFilters(TInputStreamState& ist, TOutputStreamState& ost) {
  AVCodecContext* enc = ost.Encoder;
  const AVCodecContext* dec = ist.Decoder;
  const int cropWidth = FrameCropLeft + FrameCropRight, cropHeight = FrameCropTop + FrameCropBottom;
  if (!VideoFilters.empty() && cropWidth + cropHeight != 0) {
    ErrorText = "Cannot enable crop options and filters at the same time.";
    return -1;
  }
  if (!dec || dec->width <= 0 || dec->height <= 0 || dec->pix_fmt < 0) return -1;
  FilterGraphPtr graph(lib::avfilter.avfilter_graph_alloc());
  if (!graph) return -1;

  AVRational aspect = dec->sample_aspect_ratio;
  if (aspect.num <= 0 || aspect.den <= 0) aspect = AVRational{0, 1};
  const std::string sourceArgs =
      media::Format("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", dec->width,
                    dec->height, static_cast<int>(dec->pix_fmt), MicrosecondBase.num,
                    MicrosecondBase.den, aspect.num, aspect.den);
  const AVFilter* buffer = lib::avfilter.avfilter_get_by_name("buffer");
  const AVFilter* bufferSink = lib::avfilter.avfilter_get_by_name("buffersink");
  AVFilterContext* source = nullptr;
  if (!buffer || !bufferSink ||
      lib::avfilter.avfilter_graph_create_filter(&source, buffer, "ffmpeg_input", sourceArgs.c_str(),
                                                 nullptr, graph.get()) < 0)
    return -1;
  AVFilterContext* sink = lib::avfilter.avfilter_graph_alloc_filter(graph.get(), bufferSink, "ffmpeg_output");
  if (!sink) return -1;
  // An encoder without a format of its own takes whatever the graph ends in.
  if (enc->pix_fmt >= 0) {
    const AVPixelFormat formats[] = {enc->pix_fmt};
    if (lib::avutil.av_opt_set_bin(sink, "pix_fmts", reinterpret_cast<const uint8_t*>(formats),
                                   sizeof formats, AV_OPT_SEARCH_CHILDREN) < 0)
      return -1;
  }
  if (lib::avfilter.avfilter_init_str(sink, nullptr) < 0) return -1;

  AVFilterContext* last = source;
  int width = dec->width, height = dec->height;
  if (RotationMode == rmTurn) {
    const int turn = DisplayRotation(ist.Stream);
    for (const auto& [name, args] : TurnFilters(turn))
      if (!(last = Append(graph.get(), last, name, args))) return -1;
    if (turn == 90 || turn == 270) std::swap(width, height);
  }
  // Only a graph of the engine's own (turned pictures) gets here with crop bands: they apply to
  // the upright picture, whose size the options were given in.
  if (cropWidth + cropHeight != 0) {
    width -= cropWidth;
    height -= cropHeight;
    if (width <= 0 || height <= 0) return -1;
    if (!(last = Append(graph.get(), last, "crop",
                        media::Format("%d:%d:%d:%d", width, height, FrameCropLeft, FrameCropTop))))
      return -1;
  }
  const int padWidth = FramePadLeft + FramePadRight, padHeight = FramePadTop + FramePadBottom;
  if (width + padWidth != enc->width || height + padHeight != enc->height) {
    const std::string size = media::Format("%d:%d", enc->width - padWidth, enc->height - padHeight);
    if (!(last = Append(graph.get(), last, "scale", size))) return -1;
  }
  if (!JoinChain(graph.get(), last, sink, VideoFilters)) return -1;
  if (lib::avfilter.avfilter_graph_config(graph.get(), nullptr) < 0) return -1;

  const int w = lib::avfilter.av_buffersink_get_w(sink), h = lib::avfilter.av_buffersink_get_h(sink);
  // What the encoder was given (the frame size option) is what the padding was meant to surround.
  if ((FramePadTop || FramePadBottom || FramePadLeft || FramePadRight) &&
      (w != enc->width - padWidth || h != enc->height - padHeight)) {
    ErrorText =
        "Cannot enable pad options and the filters which resize frame at the same time. (crop, "
        "rotate, scale, transpose, etc.)";
    return -1;
  }
  FramePtr filtered(lib::avutil.av_frame_alloc());
  if (!filtered) return -1;
  enc->width = w + padWidth;
  enc->height = h + padHeight;
  if (enc->pix_fmt < 0) enc->pix_fmt = static_cast<AVPixelFormat>(lib::avfilter.av_buffersink_get_format(sink));
  ost.InputFilter = source;
  ost.OutputFilter = sink;
  ost.FilteredPicture = std::move(filtered);
  ost.FilterGraph = std::move(graph);
  return 0;
}

void TCustomFFmpeg::FilterVideoFrame(TOutputFile& file, TOutputStreamState& ost, TInputStreamState& ist,
                                     const AVFrame* picture) {
  if (!ost.FilterGraph) return;
  auto refuse = [&](const std::string& what) {
    const std::string message = media::Format("%s for output stream #%d.%d of %s", what.c_str(),
                                              ost.FileIndex, ost.Index, file.FileName.c_str());
    if (ExitOnError) throw FFMpegException(message);
    Log(0, message);
  };
  int r = 0;
  if (picture) {
    FramePtr input(lib::avutil.av_frame_alloc());
    if (!input) throw FFMpegException("Out of memory while filtering video for " + file.FileName);
    if (media::WithinBuffers(picture, picture->data)) {
      r = lib::avutil.av_frame_ref(input.get(), picture);
    } else {
      // Memory the picture does not own (a hook's buffer) may change before the graph is done.
      input->format = picture->format;
      input->width = picture->width;
      input->height = picture->height;
      r = lib::avutil.av_frame_get_buffer(input.get(), 0);
      if (r >= 0) {
        lib::avutil.av_image_copy(input->data, input->linesize, const_cast<const uint8_t**>(picture->data),
                                  picture->linesize, static_cast<AVPixelFormat>(picture->format),
                                  picture->width, picture->height);
        r = lib::avutil.av_frame_copy_props(input.get(), picture);
      }
    }
    if (r < 0) throw FFMpegException("Out of memory while filtering video for " + file.FileName);
    input->pts = ist.Pts;
    if (input->sample_aspect_ratio.num <= 0 && ist.Decoder)
      input->sample_aspect_ratio = ist.Decoder->sample_aspect_ratio;
    r = lib::avfilter.av_buffersrc_add_frame_flags(ost.InputFilter, input.get(), 0);
  } else {
    r = lib::avfilter.av_buffersrc_add_frame_flags(ost.InputFilter, nullptr, 0);
  }
  if (r < 0 && r != AVERROR_EOF) {
    refuse(picture ? media::Format("Cannot filter a %dx%d picture", picture->width, picture->height)
                   : std::string("Cannot end the filters"));
    return;
  }

  // Every picture keeps its own time while it is encoded; the stream's clock is the decoder's
  // again afterwards.
  struct TRestore {
    TInputStreamState& Stream;
    int64_t Pts;
    AVFrame* Picture;
    ~TRestore() {
      Stream.Pts = Pts;
      lib::avutil.av_frame_unref(Picture);
    }
  } restore{ist, ist.Pts, ost.FilteredPicture.get()};
  AVFrame* filtered = ost.FilteredPicture.get();
  const AVCodecContext* enc = ost.Encoder;
  const int width = enc->width - FramePadLeft - FramePadRight;
  const int height = enc->height - FramePadTop - FramePadBottom;
  const AVRational timeBase = lib::avfilter.av_buffersink_get_time_base(ost.OutputFilter);
  for (;;) {
    lib::avutil.av_frame_unref(filtered);
    r = lib::avfilter.av_buffersink_get_frame(ost.OutputFilter, filtered);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
    if (r < 0) return refuse("Cannot take a picture from the filters");
    // A source that changes its picture size mid-way can make the chain's output change too; the
    // encoder would read such a picture past its end.
    if (filtered->width != width || filtered->height != height || filtered->format != enc->pix_fmt) {
      refuse(media::Format("The filters gave a %dx%d picture instead of %dx%d", filtered->width,
                           filtered->height, width, height));
      continue;
    }
    if (filtered->pts != AV_NOPTS_VALUE)
      ist.Pts = lib::avutil.av_rescale_q(filtered->pts, timeBase, MicrosecondBase);
    int frameSize = 0;
    EncodeVideoFrame(file, ost, ist, filtered, frameSize);
    if (!VstatsFileName.empty() && frameSize != 0) WriteVideoStats(file, ost, frameSize);
  }
}

}  // namespace engine
