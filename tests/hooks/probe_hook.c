/* A frame hook module for the tests that shows what the host did to it. Built several times: with
 * -DWITHOUT_CONFIGURE, -DWITHOUT_PROCESS or -DWITHOUT_RELEASE it lacks that entry point.
 * Configure: argv[1], when given, is a digit mark for this context, or "fail" to refuse.
 * Process: luma sample (0,0) becomes 10 * itself + mark, so the order of contexts shows. */
#include <stdlib.h>
#include <string.h>

#include "frame_hook.h"

QV_HOOK_EXPORT int probe_loads, probe_configures, probe_releases, probe_last_argc;
QV_HOOK_EXPORT int probe_argv_terminated, probe_last_pix_fmt, probe_last_width, probe_last_height;
QV_HOOK_EXPORT int64_t probe_last_pts;

__attribute__((constructor)) static void count_load(void) {
  __atomic_add_fetch(&probe_loads, 1, __ATOMIC_RELAXED);
}

typedef struct Context {
  int mark;
} Context;

#ifndef WITHOUT_CONFIGURE
int Configure(void **context, int argc, char *argv[]) {
  __atomic_add_fetch(&probe_configures, 1, __ATOMIC_RELAXED);
  __atomic_store_n(&probe_last_argc, argc, __ATOMIC_RELAXED);
  __atomic_store_n(&probe_argv_terminated, argv[argc] == NULL, __ATOMIC_RELAXED);
  if (argc > 1 && strcmp(argv[1], "fail") == 0) return -1;
#ifdef WITHOUT_RELEASE
  /* Nothing would free a context, so this variant keeps one for all. */
  static Context shared;
  Context *c = &shared;
#else
  Context *c = malloc(sizeof *c);
  if (!c) return -1;
#endif
  c->mark = argc > 1 ? atoi(argv[1]) : 0;
  *context = c;
  return 0;
}
#endif

#ifndef WITHOUT_PROCESS
void Process(void *context, QvHookPicture *picture, int pix_fmt, int width, int height,
             int64_t pts) {
  const Context *c = context;
  picture->data[0][0] = (uint8_t)(picture->data[0][0] * 10 + (c ? c->mark : 7));
  __atomic_store_n(&probe_last_pix_fmt, pix_fmt, __ATOMIC_RELAXED);
  __atomic_store_n(&probe_last_width, width, __ATOMIC_RELAXED);
  __atomic_store_n(&probe_last_height, height, __ATOMIC_RELAXED);
  __atomic_store_n(&probe_last_pts, pts, __ATOMIC_RELAXED);
}
#endif

#ifndef WITHOUT_RELEASE
void Release(void *context) {
  __atomic_add_fetch(&probe_releases, 1, __ATOMIC_RELAXED);
  free(context);
}
#endif
