/*
 * Allocates the packed BGR pixel store and returns row pointers; the const row lookup reuses the
 * non-const one.
 */
#include "Bitmap.h"

#include <new>

namespace engine {

// A zero or negative side makes both sides 0, giving an empty picture.
TBitmap::TBitmap(int32_t width, int32_t height)
    : WidthValue(width > 0 && height > 0 ? width : 0), HeightValue(width > 0 && height > 0 ? height : 0) {
  // 40000x40000 needs 4.8e9 bytes, over 2^32, so it throws.
  if (static_cast<uint64_t>(WidthValue) * 3 * static_cast<uint64_t>(HeightValue) > (1ull << 32))
    throw std::bad_alloc();
  Pixels.resize(static_cast<size_t>(WidthValue) * 3 * static_cast<size_t>(HeightValue));
}

uint8_t* TBitmap::ScanLine(int32_t y) {
  if (y < 0 || y >= HeightValue) return nullptr;
  return Pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(RowBytes());
}

const uint8_t* TBitmap::ScanLine(int32_t y) const {
  return const_cast<TBitmap*>(this)->ScanLine(y);
}

}  // namespace engine
