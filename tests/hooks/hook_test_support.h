// What the frame hook tests share: module paths, a captured library log, a small planar picture.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "FrameHook.h"
#include "Functions.h"
#include "LibrarySet.h"

namespace hooktest {

inline std::string TestModule(const std::string& variant) {
  return std::string(QV_TEST_BUILD_DIR) + "/modules/" + variant + "_hook.so";
}
inline std::string ExampleModule(const std::string& name) {
  return std::string(QV_BIN_DIR) + "/hooks/qv_hook_" + name + ".so";
}

// A variable the loaded test module exports; the module must already be loaded.
template <typename T>
T ModuleValue(const std::string& path, const char* name) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return T{};
  T value = __atomic_load_n(static_cast<T*>(dlsym(handle, name)), __ATOMIC_RELAXED);
  dlclose(handle);
  return value;
}

// Level-0 lines of the library log while it lives.
class TLogCapture {
 public:
  TLogCapture() {
    std::lock_guard<std::mutex> guard(Lock());
    Lines().clear();
    lib::avutil.av_log_set_callback(&Callback);
  }
  ~TLogCapture() { lib::avutil.av_log_set_callback(lib::avutil.av_log_default_callback); }
  std::vector<std::string> Taken() {
    std::lock_guard<std::mutex> guard(Lock());
    return Lines();
  }

 private:
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Callback(void*, int level, const char* format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> guard(Lock());
    if (level == AV_LOG_PANIC) Lines().push_back(text);
  }
};

// The libraries bound once for the test program: the hook log goes through them.
class TBoundLibraries : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(libbind::BindLibrarySet(QV_LIB_DIR, true)) << libbind::LibrarySetError();
  }
};

// A YUV 4:2:0 picture whose rows may be longer than its width; every byte starts as `fill`.
struct TPicture {
  TPicture(int width, int height, int padding = 0, uint8_t fill = 50)
      : Width(width), Height(height) {
    int cw = (width + 1) / 2, ch = (height + 1) / 2;
    Linesize[0] = width + padding;
    Linesize[1] = Linesize[2] = cw + padding;
    Planes[0].assign(static_cast<size_t>(Linesize[0]) * height, fill);
    Planes[1].assign(static_cast<size_t>(Linesize[1]) * ch, fill);
    Planes[2].assign(static_cast<size_t>(Linesize[2]) * ch, fill);
    for (int i = 0; i < 3; ++i) Data[i] = Planes[i].data();
  }
  uint8_t& At(int plane, int x, int y) {
    return Planes[plane][static_cast<size_t>(y * Linesize[plane] + x)];
  }
  void Run(libbind::TFrameHookList& list, int pixFmt = AV_PIX_FMT_YUV420P, int64_t pts = 0) {
    libbind::ProcessFrameHooks(list, Data, Linesize, pixFmt, Width, Height, pts);
  }

  int Width, Height;
  std::vector<uint8_t> Planes[3];
  uint8_t* Data[4] = {};
  int Linesize[4] = {};
};

}  // namespace hooktest
