// A scratch folder of this fuzzing process, where each input is written as a file: the probe and
// the engine open files by name, as the product does.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qvfuzz {

inline const std::filesystem::path& ScratchDir() {
  static const std::filesystem::path dir = [] {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "qv-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      std::perror("qv fuzz: mkdtemp");
      std::abort();
    }
    // Per process, so parallel fuzzing jobs never share it; gone at a normal exit.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(ScratchDir(), ignored);
    });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

// Writes the bytes to `name` in the scratch folder and returns its path.
inline std::string WriteInput(const uint8_t* data, size_t size, const std::string& name) {
  std::filesystem::path path = ScratchDir() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) {
    std::fprintf(stderr, "qv fuzz: cannot write %s\n", path.c_str());
    std::abort();
  }
  return path.string();
}

// Stops the run on a broken promise of our own code, so libFuzzer keeps the input.
[[noreturn]] inline void Broken(const char* what) {
  std::fprintf(stderr, "qv fuzz: broken promise: %s\n", what);
  std::abort();
}

}  // namespace qvfuzz
