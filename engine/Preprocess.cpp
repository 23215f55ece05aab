// Video pre-processing: each decoded picture may be deinterlaced, turned upright and handed to the
// frame hooks (the host's bitmap hook, or the "vhook" modules, gated per picture by the host or by
// time ranges) before anything downstream sees it.
//
// The decoder's picture is reference-counted and its buffers may be the decoder's own reference
// pictures: the step never writes into them. Whatever it changes lives in a working copy of ours,
// which the picture then references, so downstream holds it as long as it needs to.
#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "FFmpeg.h"

namespace engine {

namespace {

constexpr AVPixelFormat HookRgbFormat = AV_PIX_FMT_BGR24;
constexpr int HookScaleFlags = 4;  // SWS_BICUBIC

std::string ExceptionText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

// Makes `frame` an unshared picture of the given format and size; what it held is dropped unless it
// already was one.
bool UnsharedPicture(AVFrame* frame, int format, int width, int height) {
  if (frame->buf[0] && frame->format == format && frame->width == width && frame->height == height &&
      lib::avutil.av_frame_is_writable(frame))
    return true;
  lib::avutil.av_frame_unref(frame);
  frame->format = format;
  frame->width = width;
  frame->height = height;
  if (lib::avutil.av_frame_get_buffer(frame, 0) >= 0) return true;
  lib::avutil.av_frame_unref(frame);
  return false;
}

// One plane, vertically low-passed: even rows stay, each odd row becomes (-1 4 2 4 -1) / 8 of its
// column, which rebuilds it from the even field around it. Rows past the edges are mirrored, so
// the even field stays the only source there too.
void DeinterlacePlane(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int width,
                      int height) {
  auto row = [&](int y) {
    if (y < 0) y = -y;
    if (y > height - 1) y = 2 * (height - 1) - y;
    y = std::clamp(y, 0, height - 1);
    return src + static_cast<ptrdiff_t>(y) * srcStride;
  };
  for (int y = 0; y < height; ++y) {
    uint8_t* out = dst + static_cast<ptrdiff_t>(y) * dstStride;
    if (y % 2 == 0 || height < 3) {
      std::memcpy(out, row(y), static_cast<size_t>(width));
      continue;
    }
    const uint8_t *m2 = row(y - 2), *m1 = row(y - 1), *c = row(y), *p1 = row(y + 1), *p2 = row(y + 2);
    for (int x = 0; x < width; ++x) {
      const int sum = -m2[x] + 4 * m1[x] + 2 * c[x] + 4 * p1[x] - p2[x];
      out[x] = static_cast<uint8_t>(std::clamp((sum + 4) >> 3, 0, 255));
    }
  }
}

// Planar 8-bit pictures (YUV of any subsampling, with or without alpha, and grey); false for any
// other format, leaving `dst` as it was.
bool DeinterlacePicture(AVFrame* dst, const AVFrame* src) {
  const AVPixFmtDescriptor* desc =
      lib::avutil.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(src->format));
  if (!desc || desc->nb_components < 1 ||
      (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                      AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BAYER)))
    return false;
  if (desc->nb_components > 1 && !(desc->flags & AV_PIX_FMT_FLAG_PLANAR)) return false;
  int planes = 0;
  for (int c = 0; c < desc->nb_components; ++c) {
    const AVComponentDescriptor& comp = desc->comp[c];
    if (comp.depth != 8 || comp.step != 1 || comp.shift != 0 || comp.offset != 0) return false;
    planes = std::max(planes, comp.plane + 1);
  }
  for (int p = 0; p < planes; ++p) {
    const bool chroma = p == 1 || p == 2;
    const int width = chroma ? -((-src->width) >> desc->log2_chroma_w) : src->width;
    const int height = chroma ? -((-src->height) >> desc->log2_chroma_h) : src->height;
    if (!src->data[p] || !dst->data[p]) return false;
    DeinterlacePlane(dst->data[p], dst->linesize[p], src->data[p], src->linesize[p], width, height);
  }
  return true;
}

// The scaler's cached context for one direction; null when the scaler cannot take the formats (it
// would end the process on one it has no description of).
SwsContextPtr& CachedScaler(SwsContextPtr& context, int width, int height, AVPixelFormat from,
                            AVPixelFormat to) {
  if (from < 0 || to < 0 || !lib::avutil.av_pix_fmt_desc_get(from) ||
      !lib::avutil.av_pix_fmt_desc_get(to) || !lib::swscale.sws_isSupportedInput(from) ||
      !lib::swscale.sws_isSupportedOutput(to)) {
    context.reset();
    return context;
  }
  context.reset(lib::swscale.sws_getCachedContext(context.release(), width, height, from, width, height,
                                                  to, HookScaleFlags, nullptr, nullptr, nullptr));
  return context;
}

// The engine's working copy, ready for a picture of `picture`'s format and size; null, with the
// failure logged, when it cannot be had.
AVFrame* WorkingCopy(TCustomFFmpeg& e, const AVFrame* picture) {
  if (!e.HookBuffer) e.HookBuffer.reset(lib::avutil.av_frame_alloc());
  AVFrame* copy = e.HookBuffer.get();
  if (copy && UnsharedPicture(copy, picture->format, picture->width, picture->height)) return copy;
  e.Log(0, "hook buf malloc error.");
  return nullptr;
}

}  // namespace

void TCustomFFmpeg::ReleaseFrameHookResources() {
  libbind::ReleaseFrameHooks(FrameHooks);
  HookBuffer.reset();
  RgbBuffer.reset();
  HookBitmap.reset();
  ToRgbContext.reset();
  FromRgbContext.reset();
  HookAction = haContinue;
  HookRangeIndex = 0;
  HookFrameCounter = 0;
}

namespace {

// Whether the modules run on this picture: the host's answer, else the time ranges, else what
// was decided before (the modules run until something says otherwise).
void ModuleGate(TCustomFFmpeg& e, int64_t pts) {
  if (e.BeforeHookCallback) {
    try {
      e.BeforeHookCallback(&e, pts, e.HookAction);
    } catch (...) {
      e.Log(0, "Error occurs OnBeforeHook: " + ExceptionText(std::current_exception()));
      e.HookAction = haStop;
    }
    if (e.HookAction == haStop) e.UsingVhook = false;
    return;
  }
  const int32_t count = static_cast<int32_t>(e.HookTimeRanges.size());
  if (count == 0) return;
  e.HookAction = haIgnore;
  // Sorted by end: the search goes forward only, from the last range that matched.
  for (int32_t i = std::max(e.HookRangeIndex, 0); i < count; ++i) {
    const THookTimeRange& range = e.HookTimeRanges[static_cast<size_t>(i)];
    if (range.Start <= pts && pts <= range.End) {
      e.HookRangeIndex = i;
      e.HookAction = haContinue;
      return;
    }
    if (i == count - 1 && range.End < pts) {
      e.HookAction = haStop;
      e.UsingVhook = false;
    }
  }
}

// Offers the working picture to the host as a bitmap and takes back what it drew.
void BitmapHook(TCustomFFmpeg& e, AVFrame* working, int64_t pts) {
  const int width = working->width, height = working->height;
  const auto format = static_cast<AVPixelFormat>(working->format);
  if (!e.HookBitmap) {
    try {
      e.HookBitmap = std::make_unique<TBitmap>(width, height);
    } catch (const std::bad_alloc&) {
      e.Log(0, "hook buf malloc error.");
      return;
    }
  }
  TBitmap& bitmap = *e.HookBitmap;
  // The host's bitmap keeps the run's first size: a picture of another size is not offered.
  if (bitmap.Width() != width || bitmap.Height() != height) return;

  bool stop = false;
  AVFrame* rgb = working;
  if (format != HookRgbFormat) {
    if (!e.RgbBuffer) e.RgbBuffer.reset(lib::avutil.av_frame_alloc());
    if (!e.RgbBuffer || !UnsharedPicture(e.RgbBuffer.get(), HookRgbFormat, width, height)) {
      e.Log(0, "hook buf malloc error.");
      return;
    }
    rgb = e.RgbBuffer.get();
    if (SwsContext* toRgb = CachedScaler(e.ToRgbContext, width, height, format, HookRgbFormat).get()) {
      lib::swscale.sws_scale(toRgb, working->data, working->linesize, 0, height, rgb->data, rgb->linesize);
    } else {
      e.Log(0, "Cannot initialize the toRGB conversion context");
      stop = true;
    }
  }

  if (!stop) {
    // A decoder's own BGR24 rows may be longer than the bitmap's: only the picture is copied.
    const size_t rowBytes = static_cast<size_t>(bitmap.RowBytes());
    for (int y = 0; y < height; ++y)
      std::memcpy(bitmap.ScanLine(y), rgb->data[0] + static_cast<ptrdiff_t>(y) * rgb->linesize[0], rowBytes);
    TCustomHookData data;
    data.Bitmap = &bitmap;
    data.FrameNumber = e.HookFrameCounter;
    data.Pts = pts;
    {
      std::lock_guard<TBitmap> canvas(bitmap);
      try {
        e.CustomHookCallback(&e, data);
      } catch (...) {
        e.Log(0, "Error occurs OnCustomHook: " + ExceptionText(std::current_exception()));
        data.Update = false;
      }
    }
    stop = data.StopHook;
    if (data.Update) {
      for (int y = 0; y < height; ++y)
        std::memcpy(rgb->data[0] + static_cast<ptrdiff_t>(y) * rgb->linesize[0], bitmap.ScanLine(y), rowBytes);
      if (rgb != working) {
        if (SwsContext* fromRgb = CachedScaler(e.FromRgbContext, width, height, HookRgbFormat, format).get()) {
          lib::swscale.sws_scale(fromRgb, rgb->data, rgb->linesize, 0, height, working->data,
                                 working->linesize);
        } else {
          e.Log(0, "Cannot initialize the fromRGB conversion context");
          stop = true;
        }
      }
    }
  }
  if (stop) {
    e.CustomHookCallback = nullptr;
    e.HookAction = haStop;
    e.UsingVhook = false;
  }
}

}  // namespace

void TCustomFFmpeg::PreprocessVideoFrame(TInputStreamState& ist, AVFrame* picture) {
  ++HookFrameCounter;
  const int64_t pts = ist.Pts;
  if (HookFrameCounter == 1)
    std::stable_sort(HookTimeRanges.begin(), HookTimeRanges.end(),
                     [](const THookTimeRange& a, const THookTimeRange& b) { return a.End < b.End; });
  if (!CustomHookCallback && UsingVhook) ModuleGate(*this, pts);
  const bool modules = !CustomHookCallback && UsingVhook && HookAction == haContinue;
  const bool hooks = CustomHookCallback || modules;
  if (!Deinterlace && !hooks && !ist.TurnGraph) return;
  // A picture without a known format or size cannot be copied; it goes on as it is.
  if (!picture || !picture->data[0] || picture->format < 0 || picture->width <= 0 || picture->height <= 0)
    return;

  // Fields are rows of the stored picture, so deinterlacing comes before the turn upright; the
  // hooks come after it and see the picture as it is shown.
  AVFrame* working = picture;
  bool deinterlaced = false;
  if (Deinterlace) {
    AVFrame* copy = WorkingCopy(*this, picture);
    if (!copy) return;
    deinterlaced = DeinterlacePicture(copy, picture);
    if (deinterlaced)
      working = copy;
    else
      Log(0, "Deinterlacing failed.");
  }
  const FramePtr turned = TurnUpright(ist, working);
  if (turned) working = turned.get();
  if (hooks && working == picture) {
    AVFrame* copy = WorkingCopy(*this, picture);
    if (!copy) return;
    if (lib::avutil.av_frame_copy(copy, picture) < 0) {
      Log(0, "hook buf malloc error.");
      return;
    }
    working = copy;
  }
  if (hooks && lib::avutil.av_frame_make_writable(working) < 0) {
    Log(0, "hook buf malloc error.");
    return;
  }

  if (CustomHookCallback)
    BitmapHook(*this, working, pts);
  else if (modules)
    libbind::ProcessFrameHooks(FrameHooks, working->data, working->linesize, working->format,
                               working->width, working->height, pts);
  // Nothing changed the picture: it goes on untouched, without a copy.
  if (working == picture) return;

  // The picture now references the working picture, with its own times and properties.
  FramePtr handOver(lib::avutil.av_frame_alloc());
  if (!handOver || lib::avutil.av_frame_ref(handOver.get(), working) < 0 ||
      lib::avutil.av_frame_copy_props(handOver.get(), picture) < 0) {
    Log(0, "hook buf malloc error.");
    return;
  }
  if (deinterlaced) handOver->interlaced_frame = 0;
  if (turned) handOver->sample_aspect_ratio = turned->sample_aspect_ratio;
  lib::avutil.av_frame_unref(picture);
  lib::avutil.av_frame_move_ref(picture, handOver.get());
}

}  // namespace engine
