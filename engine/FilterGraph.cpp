// The filter graph of a video output stream: a buffer source fed the decoded pictures, the
// engine's own crop and scale, the user's chain, and a sink limited to the encoder's pixel format.
// Pictures enter the graph by reference, without a copy. Also the turn of an input stream's
// pictures upright, made of the same library filters in a graph of its own.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "AVProbe.h"
#include "MediaPaths.h"

namespace engine {

namespace {

constexpr AVRational MicrosecondBase{1, AV_TIME_BASE};

// Library filters (name, arguments) that turn a picture clockwise by `degrees`. The half turn
// flips the rows first: vflip only points at them bottom-up, and hflip then writes them anew, so
// hooks get rows that run downwards.
std::vector<std::pair<const char*, const char*>> TurnFilters(int degrees) {
  switch (degrees) {
    case 90: return {{"transpose", "clock"}};
    case 180: return {{"vflip", ""}, {"hflip", ""}};
    case 270: return {{"transpose", "cclock"}};
    default: return {};
  }
}

// The source's pixel aspect: the container's wins over the codec's, as it does for the output's.
AVRational SourceAspect(const TInputStreamState& ist) {
  if (ist.Stream && ist.Stream->sample_aspect_ratio.num > 0) return ist.Stream->sample_aspect_ratio;
  return ist.Decoder ? ist.Decoder->sample_aspect_ratio : AVRational{0, 1};
}

// What the graph's source is told of the pictures it will be fed.
struct TGraphInput {
  int Width = 0, Height = 0, Format = -1;
  AVRational Aspect{0, 1};
};

// The two ends of a new graph: a buffer source told of `input` and a buffer sink limited to
// `sinkFormat` (none: whatever the graph ends in). False when either cannot be made.
bool OpenEnds(AVFilterGraph* graph, const TGraphInput& input, int sinkFormat, AVFilterContext*& source,
              AVFilterContext*& sink) {
  if (input.Width <= 0 || input.Height <= 0 || input.Format < 0) return false;
  // Parallel conversions come from running tasks at once, as with the codecs: no thread pool per
  // graph.
  graph->nb_threads = 1;
  const AVRational aspect = input.Aspect.num > 0 && input.Aspect.den > 0 ? input.Aspect : AVRational{0, 1};
  const std::string sourceArgs =
      media::Format("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", input.Width,
                    input.Height, input.Format, MicrosecondBase.num, MicrosecondBase.den, aspect.num,
                    aspect.den);
  const AVFilter* buffer = lib::avfilter.avfilter_get_by_name("buffer");
  const AVFilter* bufferSink = lib::avfilter.avfilter_get_by_name("buffersink");
  if (!buffer || !bufferSink ||
      lib::avfilter.avfilter_graph_create_filter(&source, buffer, "ffmpeg_input", sourceArgs.c_str(),
                                                 nullptr, graph) < 0)
    return false;
  sink = lib::avfilter.avfilter_graph_alloc_filter(graph, bufferSink, "ffmpeg_output");
  if (!sink) return false;
  if (sinkFormat >= 0) {
    const AVPixelFormat formats[] = {static_cast<AVPixelFormat>(sinkFormat)};
    if (lib::avutil.av_opt_set_bin(sink, "pix_fmts", reinterpret_cast<const uint8_t*>(formats),
                                   sizeof formats, AV_OPT_SEARCH_CHILDREN) < 0)
      return false;
  }
  return lib::avfilter.avfilter_init_str(sink, nullptr) >= 0;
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

// A configured graph and its two ends.
struct TGraph {
  FilterGraphPtr Graph;
  AVFilterContext* Source = nullptr;
  AVFilterContext* Sink = nullptr;
};

// Source, crop and scale, the user's chain, sink; false when any part cannot be made, linked or
// configured. The scale goes to `chainSize` when it is given (a graph rebuilt for pictures of
// another size: the chain gets what it was set up with), else to the encoder's size less the
// padding where that differs; `chainSize` receives what the chain is given.
bool BuildGraph(const TCustomFFmpeg& e, const AVCodecContext* enc, const TGraphInput& input,
                std::pair<int, int>& chainSize, TGraph& out) {
  FilterGraphPtr graph(lib::avfilter.avfilter_graph_alloc());
  AVFilterContext *source = nullptr, *sink = nullptr;
  // An encoder without a format of its own takes whatever the graph ends in.
  if (!graph || !OpenEnds(graph.get(), input, enc->pix_fmt, source, sink)) return false;

  AVFilterContext* last = source;
  int width = input.Width, height = input.Height;
  // Only a graph of the engine's own (turned pictures) gets here with crop bands: the pictures
  // come upright, the size the options were given in.
  const int cropWidth = e.FrameCropLeft + e.FrameCropRight, cropHeight = e.FrameCropTop + e.FrameCropBottom;
  if (cropWidth + cropHeight != 0) {
    width -= cropWidth;
    height -= cropHeight;
    if (width <= 0 || height <= 0) return false;
    if (!(last = Append(graph.get(), last, "crop",
                        media::Format("%d:%d:%d:%d", width, height, e.FrameCropLeft, e.FrameCropTop))))
      return false;
  }
  const int padWidth = e.FramePadLeft + e.FramePadRight, padHeight = e.FramePadTop + e.FramePadBottom;
  if (chainSize.first <= 0) chainSize = {enc->width - padWidth, enc->height - padHeight};
  if (std::pair{width, height} != chainSize) {
    const std::string size = media::Format("%d:%d", chainSize.first, chainSize.second);
    if (!(last = Append(graph.get(), last, "scale", size))) return false;
  }
  if (!JoinChain(graph.get(), last, sink, e.VideoFilters)) return false;
  if (lib::avfilter.avfilter_graph_config(graph.get(), nullptr) < 0) return false;
  out = TGraph{std::move(graph), source, sink};
  return true;
}

// Encodes every picture the stream's sink has ready, each at its own time.
void PullFiltered(TCustomFFmpeg& e, TOutputFile& file, TOutputStreamState& ost, TInputStreamState& ist,
                  const std::function<void(const std::string&)>& refuse) {
  // The stream's clock is the decoder's again afterwards.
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
  const int width = enc->width - ost.PadLeft - ost.PadRight;
  const int height = enc->height - ost.PadTop - ost.PadBottom;
  const AVRational timeBase = lib::avfilter.av_buffersink_get_time_base(ost.OutputFilter);
  for (;;) {
    lib::avutil.av_frame_unref(filtered);
    const int r = lib::avfilter.av_buffersink_get_frame(ost.OutputFilter, filtered);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
    if (r < 0) return refuse("Cannot take a picture from the filters");
    // The encoder would read a picture of another size past its end.
    if (filtered->width != width || filtered->height != height || filtered->format != enc->pix_fmt) {
      refuse(media::Format("The filters gave a %dx%d picture instead of %dx%d", filtered->width,
                           filtered->height, width, height));
      continue;
    }
    if (filtered->pts != AV_NOPTS_VALUE)
      ist.Pts = lib::avutil.av_rescale_q(filtered->pts, timeBase, MicrosecondBase);
    int frameSize = 0;
    e.EncodeVideoFrame(file, ost, ist, filtered, frameSize);
    if (!e.VstatsFileName.empty() && frameSize != 0) e.WriteVideoStats(file, ost, frameSize);
  }
}

}  // namespace

int TCustomFFmpeg::ConfigureFilters(TInputStreamState& ist, TOutputStreamState& ost) {
  AVCodecContext* enc = ost.Encoder;
  const AVCodecContext* dec = ist.Decoder;
  if (!VideoFilters.empty() && FrameCropLeft + FrameCropRight + FrameCropTop + FrameCropBottom != 0) {
    ErrorText = "Cannot enable crop options and filters at the same time.";
    return -1;
  }
  if (!dec) return -1;
  // Pictures to be turned come upright, in the turn's format and pixel aspect; one turn serves
  // every output of the stream.
  if (!ist.TurnGraph) PrepareTurn(ist, dec->width, dec->height, dec->pix_fmt);
  const TGraphInput input =
      ist.TurnGraph ? TGraphInput{lib::avfilter.av_buffersink_get_w(ist.TurnSink),
                                  lib::avfilter.av_buffersink_get_h(ist.TurnSink),
                                  lib::avfilter.av_buffersink_get_format(ist.TurnSink),
                                  lib::avfilter.av_buffersink_get_sample_aspect_ratio(ist.TurnSink)}
                    : TGraphInput{dec->width, dec->height, dec->pix_fmt, SourceAspect(ist)};
  TGraph built;
  std::pair<int, int> chainSize{0, 0};
  FramePtr filtered(lib::avutil.av_frame_alloc());
  if (!filtered || !BuildGraph(*this, enc, input, chainSize, built)) return -1;
  const int w = lib::avfilter.av_buffersink_get_w(built.Sink), h = lib::avfilter.av_buffersink_get_h(built.Sink);
  const int padWidth = FramePadLeft + FramePadRight, padHeight = FramePadTop + FramePadBottom;
  // The size the encoder was given (the frame size option) is what the padding was meant to
  // surround.
  if ((FramePadTop || FramePadBottom || FramePadLeft || FramePadRight) &&
      (w != enc->width - padWidth || h != enc->height - padHeight)) {
    ErrorText =
        "Cannot enable pad options and the filters which resize frame at the same time. (crop, "
        "rotate, scale, transpose, etc.)";
    return -1;
  }
  enc->width = w + padWidth;
  enc->height = h + padHeight;
  if (enc->pix_fmt < 0) enc->pix_fmt = static_cast<AVPixelFormat>(lib::avfilter.av_buffersink_get_format(built.Sink));
  // Turned a quarter, the pictures have the turned shape: the pixel aspect worked out for the
  // stored pictures would stretch them.
  if (RotationMode == rmTurn && DisplayRotation(ist.Stream) % 180 != 0) {
    const AVRational turned = lib::avfilter.av_buffersink_get_sample_aspect_ratio(built.Sink);
    enc->sample_aspect_ratio = turned.num > 0 && turned.den > 0 ? turned : AVRational{1, 1};
    if (ost.Stream) ost.Stream->sample_aspect_ratio = enc->sample_aspect_ratio;
  }
  ost.PadTop = FramePadTop;
  ost.PadBottom = FramePadBottom;
  ost.PadLeft = FramePadLeft;
  ost.PadRight = FramePadRight;
  ost.SourceWidth = input.Width;
  ost.SourceHeight = input.Height;
  ost.SourceFormat = input.Format;
  ost.FilterChainWidth = chainSize.first;
  ost.FilterChainHeight = chainSize.second;
  ost.InputFilter = built.Source;
  ost.OutputFilter = built.Sink;
  ost.FilteredPicture = std::move(filtered);
  ost.FilterGraph = std::move(built.Graph);
  return 0;
}

void TCustomFFmpeg::FilterVideoFrame(TOutputFile& file, TOutputStreamState& ost, TInputStreamState& ist,
                                     const AVFrame* picture) {
  if (!ost.FilterGraph) return;
  const auto refuse = [&](const std::string& what) {
    const std::string message = media::Format("%s for output stream #%d.%d of %s", what.c_str(),
                                              ost.FileIndex, ost.Index, file.FileName.c_str());
    if (ExitOnError) throw FFMpegException(message);
    Log(0, message);
  };
  if (!picture) {
    const int r = lib::avfilter.av_buffersrc_add_frame_flags(ost.InputFilter, nullptr, 0);
    if (r < 0 && r != AVERROR_EOF) return refuse("Cannot end the filters");
    return PullFiltered(*this, file, ost, ist, refuse);
  }

  // A stream that changes its picture size or format mid-way gets a graph made for the new
  // pictures, after the old one has given up what it held; the encoder's size stays.
  if (picture->width != ost.SourceWidth || picture->height != ost.SourceHeight ||
      picture->format != ost.SourceFormat) {
    if (lib::avfilter.av_buffersrc_add_frame_flags(ost.InputFilter, nullptr, 0) >= 0)
      PullFiltered(*this, file, ost, ist, refuse);
    const TGraphInput input{picture->width, picture->height, picture->format,
                            picture->sample_aspect_ratio.num > 0 ? picture->sample_aspect_ratio
                                                                 : ist.Decoder->sample_aspect_ratio};
    TGraph built;
    std::pair chainSize{ost.FilterChainWidth, ost.FilterChainHeight};
    if (!BuildGraph(*this, ost.Encoder, input, chainSize, built) ||
        lib::avfilter.av_buffersink_get_w(built.Sink) != ost.Encoder->width - ost.PadLeft - ost.PadRight ||
        lib::avfilter.av_buffersink_get_h(built.Sink) != ost.Encoder->height - ost.PadTop - ost.PadBottom)
      return refuse(media::Format("Cannot filter a %dx%d picture", picture->width, picture->height));
    ost.InputFilter = built.Source;
    ost.OutputFilter = built.Sink;
    ost.FilterGraph = std::move(built.Graph);
    ost.SourceWidth = input.Width;
    ost.SourceHeight = input.Height;
    ost.SourceFormat = input.Format;
  }

  FramePtr frame(lib::avutil.av_frame_alloc());
  if (!frame || media::ReferOrCopy(frame.get(), picture) < 0)
    throw FFMpegException("Out of memory while filtering video for " + file.FileName);
  frame->pts = ist.Pts;
  if (frame->sample_aspect_ratio.num <= 0 && ist.Decoder)
    frame->sample_aspect_ratio = ist.Decoder->sample_aspect_ratio;
  if (lib::avfilter.av_buffersrc_add_frame_flags(ost.InputFilter, frame.get(), 0) < 0)
    return refuse(media::Format("Cannot filter a %dx%d picture", picture->width, picture->height));
  PullFiltered(*this, file, ost, ist, refuse);
}

void TCustomFFmpeg::PrepareTurn(TInputStreamState& ist, int width, int height, int format) {
  const int turn = RotationMode == rmTurn ? DisplayRotation(ist.Stream) : 0;
  if (turn == 0) return;
  FilterGraphPtr graph(lib::avfilter.avfilter_graph_alloc());
  const TGraphInput input{width, height, format, SourceAspect(ist)};
  AVFilterContext *source = nullptr, *sink = nullptr;
  bool built = graph && OpenEnds(graph.get(), input, -1, source, sink);
  AVFilterContext* last = source;
  for (const auto& [name, args] : TurnFilters(turn))
    if (built) built = (last = Append(graph.get(), last, name, args)) != nullptr;
  built = built && lib::avfilter.avfilter_link(last, 0, sink, 0) >= 0 &&
          lib::avfilter.avfilter_graph_config(graph.get(), nullptr) >= 0;
  if (!built)
    throw FFMpegException(media::Format("Cannot turn the %dx%d pictures of '%s' upright", width, height,
                                        media::InputName(*this, ist).c_str()));
  ist.TurnGraph = std::move(graph);
  ist.TurnSource = source;
  ist.TurnSink = sink;
  ist.TurnWidth = width;
  ist.TurnHeight = height;
  ist.TurnFormat = format;
  ist.TurnAspect = input.Aspect;
}

FramePtr TCustomFFmpeg::TurnUpright(TInputStreamState& ist, const AVFrame* picture) {
  if (!ist.TurnGraph) return nullptr;
  // A stream that changes its picture size or format mid-way gets a turn made for the new
  // pictures (the turning filters hold none back).
  if (picture->width != ist.TurnWidth || picture->height != ist.TurnHeight || picture->format != ist.TurnFormat)
    PrepareTurn(ist, picture->width, picture->height, picture->format);
  FramePtr stored(lib::avutil.av_frame_alloc()), turned(lib::avutil.av_frame_alloc());
  bool done = stored && turned && media::ReferOrCopy(stored.get(), picture) >= 0;
  if (done) {
    // The container's pixel aspect, as the turn was told; the turn swaps it.
    if (ist.TurnAspect.num > 0) stored->sample_aspect_ratio = ist.TurnAspect;
    done = lib::avfilter.av_buffersrc_add_frame_flags(ist.TurnSource, stored.get(), 0) >= 0 &&
           lib::avfilter.av_buffersink_get_frame(ist.TurnSink, turned.get()) >= 0;
  }
  if (!done)
    throw FFMpegException(media::Format("Cannot turn a %dx%d picture of '%s' upright", picture->width,
                                        picture->height, media::InputName(*this, ist).c_str()));
  return turned;
}

}  // namespace engine
