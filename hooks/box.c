/* Frame hook module: draws a filled rectangle on planar YUV pictures; other formats pass unchanged.
 * Arguments: X Y WIDTH HEIGHT COLOUR, in luma pixels from the top left corner; COLOUR is RRGGBB in
 * hexadecimal, with an optional "#" or "0x". Example: vhook=qv_hook_box.so|16|16|64|32|#ff0000 */
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "frame_hook.h"
#include "planar_yuv.h"

typedef struct Box {
  int x, y, width, height;
  int r, g, b;
} Box;

static int parse_int(const char *text, long max, int *value) {
  char *end;
  errno = 0;
  long n = strtol(text, &end, 10);
  if (errno || end == text || *end || n < 0 || n > max) return 0;
  *value = (int)n;
  return 1;
}

static int parse_colour(const char *text, Box *box) {
  if (text[0] == '#')
    text += 1;
  else if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text += 2;
  if (strlen(text) != 6 || strspn(text, "0123456789abcdefABCDEF") != 6) return 0;
  unsigned long rgb = strtoul(text, NULL, 16);
  box->r = (int)(rgb >> 16) & 0xff;
  box->g = (int)(rgb >> 8) & 0xff;
  box->b = (int)rgb & 0xff;
  return 1;
}

int Configure(void **context, int argc, char *argv[]) {
  *context = NULL;
  if (argc != 6) return 1;
  Box parsed;
  const long limit = 1 << 16; /* far beyond any picture, and no overflow in x + width */
  if (!parse_int(argv[1], limit, &parsed.x) || !parse_int(argv[2], limit, &parsed.y) ||
      !parse_int(argv[3], limit, &parsed.width) || !parse_int(argv[4], limit, &parsed.height) ||
      !parse_colour(argv[5], &parsed))
    return 1;
  Box *box = malloc(sizeof *box);
  if (!box) return 1;
  *box = parsed;
  *context = box;
  return 0;
}

static uint8_t clamp_byte(int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

/* Fills columns [x0, x1) of rows [y0, y1) of one plane, clipped to its size. */
static void fill(uint8_t *plane, int linesize, int plane_width, int plane_height, int x0, int y0,
                 int x1, int y1, uint8_t value) {
  if (!plane) return;
  if (x1 > plane_width) x1 = plane_width;
  if (y1 > plane_height) y1 = plane_height;
  for (int y = y0; y < y1 && x0 < x1; ++y)
    memset(plane + (ptrdiff_t)y * linesize + x0, value, (size_t)(x1 - x0));
}

void Process(void *context, QvHookPicture *picture, int pix_fmt, int width, int height,
             int64_t pts) {
  (void)pts;
  const Box *box = context;
  PlanarYuv layout;
  if (!box || !planar_yuv_layout(pix_fmt, &layout) || width <= 0 || height <= 0) return;
  int r = box->r, g = box->g, b = box->b;
  uint8_t luma, cb, cr; /* BT.601 */
  if (layout.full_range) {
    luma = clamp_byte((77 * r + 150 * g + 29 * b + 128) >> 8);
    cb = clamp_byte((-43 * r - 85 * g + 128 * b + 32896) >> 8);
    cr = clamp_byte((128 * r - 107 * g - 21 * b + 32896) >> 8);
  } else {
    luma = clamp_byte(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    cb = clamp_byte((-38 * r - 74 * g + 112 * b + 32896) >> 8);
    cr = clamp_byte((112 * r - 94 * g - 18 * b + 32896) >> 8);
  }
  int x1 = box->x + box->width, y1 = box->y + box->height;
  fill(picture->data[0], picture->linesize[0], width, height, box->x, box->y, x1, y1, luma);
  /* A chroma sample shared with pixels inside the box takes the box's colour. */
  int sx = layout.chroma_shift_x, sy = layout.chroma_shift_y;
  int cw = planar_yuv_chroma_size(width, sx), ch = planar_yuv_chroma_size(height, sy);
  int cx0 = box->x >> sx, cy0 = box->y >> sy;
  int cx1 = planar_yuv_chroma_size(x1, sx), cy1 = planar_yuv_chroma_size(y1, sy);
  fill(picture->data[1], picture->linesize[1], cw, ch, cx0, cy0, cx1, cy1, cb);
  fill(picture->data[2], picture->linesize[2], cw, ch, cx0, cy0, cx1, cy1, cr);
}

void Release(void *context) { free(context); }
