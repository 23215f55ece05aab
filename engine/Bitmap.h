// The picture a host's bitmap hook draws on: 24-bit BGR, row 0 on top, with a lock for the canvas.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace engine {

enum TPixelFormat { pf24bit };

class TBitmap {
 public:
  // Throws std::bad_alloc when the pixels cannot be had.
  TBitmap(int32_t width, int32_t height);
  TBitmap(const TBitmap&) = delete;
  TBitmap& operator=(const TBitmap&) = delete;

  int32_t Width() const { return WidthValue; }
  int32_t Height() const { return HeightValue; }
  TPixelFormat PixelFormat() const { return pf24bit; }
  // Bytes of one row: three per pixel (blue, green, red), rows packed one after the other.
  int32_t RowBytes() const { return WidthValue * 3; }
  // Row `y` (0 is the top), or null outside the picture.
  uint8_t* ScanLine(int32_t y);
  const uint8_t* ScanLine(int32_t y) const;

  // The canvas lock. The engine holds it while the host's handler runs; it is re-entrant, so the
  // handler may take it again around its own drawing.
  void Lock() { CanvasLock.lock(); }
  void Unlock() { CanvasLock.unlock(); }
  bool TryLock() { return CanvasLock.try_lock(); }
  // For std::lock_guard and friends.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  int32_t WidthValue, HeightValue;
  std::vector<uint8_t> Pixels;
  std::recursive_mutex CanvasLock;
};

}  // namespace engine
