/* Interface of a Quorvendale frame hook module: a shared object named by the "vhook" option, e.g.
 *   vhook=/path/to/my_hook.so|arg1|arg2      or      vhook=/path/to/my_hook.so arg1 arg2
 * It exports Configure and Process, and may export Release, with C linkage. Plain C; nothing here
 * needs the codec libraries.
 *
 * A module is loaded once per process for a file name and may serve several conversions at once,
 * each with its own context: keep per-conversion state in the context, not in globals. Process is
 * called on the conversion's worker thread, one picture at a time per context. */
#ifndef QUORVENDALE_FRAME_HOOK_H
#define QUORVENDALE_FRAME_HOOK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A decoded picture, changed in place. Plane i starts at data[i]; its rows are linesize[i] bytes
 * apart. For planar YUV 4:2:0, plane 0 is luma (width x height), planes 1 and 2 are Cb and Cr
 * ((width + 1) / 2 x (height + 1) / 2). Unused planes are null. */
typedef struct QvHookPicture {
  uint8_t *data[4];
  int linesize[4];
} QvHookPicture;

/* Pixel formats are the codec library's AVPixelFormat values; the ones a module most often sees: */
#define QV_HOOK_PIX_FMT_YUV420P 0  /* planar 4:2:0, 8 bits, limited range */
#define QV_HOOK_PIX_FMT_YUV422P 4  /* planar 4:2:2 */
#define QV_HOOK_PIX_FMT_YUV444P 5  /* planar 4:4:4 */
#define QV_HOOK_PIX_FMT_YUV410P 6  /* planar, chroma 1/4 wide and 1/4 high */
#define QV_HOOK_PIX_FMT_YUV411P 7  /* planar, chroma 1/4 wide */
#define QV_HOOK_PIX_FMT_YUVJ420P 12 /* as YUV420P, full range */
#define QV_HOOK_PIX_FMT_YUVJ422P 13
#define QV_HOOK_PIX_FMT_YUVJ444P 14
#define QV_HOOK_PIX_FMT_YUV440P 31 /* planar, chroma full wide and 1/2 high */
#define QV_HOOK_PIX_FMT_YUVJ440P 32

/* Sets *context up from the arguments: argv[0] is the module file as the option named it,
 * argv[1..argc-1] the module's own words; argv[argc] is null. The strings stay valid until the
 * context is released. Returns 0 on success; anything else refuses the option, and then Release is
 * not called: free what was allocated before returning. Called even when there are no arguments; a
 * module without Configure accepts no arguments and gets a null context. */
typedef int (*QvHookConfigureFn)(void **context, int argc, char *argv[]);

/* Changes one picture in place. pts is the picture's presentation time in microseconds. */
typedef void (*QvHookProcessFn)(void *context, QvHookPicture *picture, int pix_fmt, int width,
                                int height, int64_t pts);

/* Frees the context at the end of the conversion. Optional. */
typedef void (*QvHookReleaseFn)(void *context);

#ifndef QV_FRAME_HOOK_HOST
/* Exported even when the module builds with hidden visibility. */
#define QV_HOOK_EXPORT __attribute__((visibility("default")))
QV_HOOK_EXPORT int Configure(void **context, int argc, char *argv[]);
QV_HOOK_EXPORT void Process(void *context, QvHookPicture *picture, int pix_fmt, int width,
                            int height, int64_t pts);
QV_HOOK_EXPORT void Release(void *context);
#endif

#ifdef __cplusplus
}
#endif

#endif
