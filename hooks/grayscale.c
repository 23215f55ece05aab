/* Frame hook module: turns planar YUV pictures grey by setting every chroma sample to the neutral
 * value; other formats pass unchanged. Takes no arguments. */
#include <string.h>

#include "frame_hook.h"
#include "planar_yuv.h"

int Configure(void **context, int argc, char *argv[]) {
  (void)argv;
  *context = NULL; /* nothing to keep: the whole job is in Process */
  return argc == 1 ? 0 : 1;
}

void Process(void *context, QvHookPicture *picture, int pix_fmt, int width, int height,
             int64_t pts) {
  (void)context;
  (void)pts;
  PlanarYuv layout;
  if (!planar_yuv_layout(pix_fmt, &layout) || width <= 0 || height <= 0) return;
  int chroma_width = planar_yuv_chroma_size(width, layout.chroma_shift_x);
  int chroma_height = planar_yuv_chroma_size(height, layout.chroma_shift_y);
  for (int plane = 1; plane <= 2; ++plane) {
    uint8_t *row = picture->data[plane];
    if (!row) continue;
    for (int y = 0; y < chroma_height; ++y, row += picture->linesize[plane])
      memset(row, 128, (size_t)chroma_width);
  }
}
