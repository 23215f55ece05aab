/* The planar 8-bit YUV layouts our example modules understand. */
#ifndef QUORVENDALE_PLANAR_YUV_H
#define QUORVENDALE_PLANAR_YUV_H

#include "frame_hook.h"

typedef struct PlanarYuv {
  int chroma_shift_x, chroma_shift_y; /* chroma plane = luma size >> shift, rounded up */
  int full_range;
} PlanarYuv;

/* Fills *layout and returns 1 for a planar 8-bit YUV format, 0 for anything else. */
static inline int planar_yuv_layout(int pix_fmt, PlanarYuv *layout) {
  int sx, sy, full = 0;
  switch (pix_fmt) {
    case QV_HOOK_PIX_FMT_YUVJ420P: full = 1; /* fall through */
    case QV_HOOK_PIX_FMT_YUV420P: sx = 1; sy = 1; break;
    case QV_HOOK_PIX_FMT_YUVJ422P: full = 1; /* fall through */
    case QV_HOOK_PIX_FMT_YUV422P: sx = 1; sy = 0; break;
    case QV_HOOK_PIX_FMT_YUVJ444P: full = 1; /* fall through */
    case QV_HOOK_PIX_FMT_YUV444P: sx = 0; sy = 0; break;
    case QV_HOOK_PIX_FMT_YUVJ440P: full = 1; /* fall through */
    case QV_HOOK_PIX_FMT_YUV440P: sx = 0; sy = 1; break;
    case QV_HOOK_PIX_FMT_YUV410P: sx = 2; sy = 2; break;
    case QV_HOOK_PIX_FMT_YUV411P: sx = 2; sy = 0; break;
    default: return 0;
  }
  layout->chroma_shift_x = sx;
  layout->chroma_shift_y = sy;
  layout->full_range = full;
  return 1;
}

/* Size of a chroma plane side for a luma side of n samples. */
static inline int planar_yuv_chroma_size(int n, int shift) {
  return (n + (1 << shift) - 1) >> shift;
}

#endif
