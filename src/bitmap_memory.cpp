// SPDX-License-Identifier: MIT
#include "bitmap_memory.h"

#include <sys/mman.h>

#include <climits>
#include <cstddef>
#include <cstdint>

namespace {

// The mapped bitmaps alive: a run holds at most the source and one canvas,
// so a few places are plenty; when they are taken the library allocates.
struct Mapped {
  FIBITMAP* bitmap;
  void* pixels;
  size_t bytes;
};
Mapped mapped[8];

}  // namespace

FIBITMAP* AllocateBitmap(FREE_IMAGE_TYPE type, unsigned width, unsigned height,
                         unsigned bpp) {
  const size_t pitch = (size_t{width} * bpp + 31) / 32 * 4;
  const bool fits_int = width <= INT_MAX && height <= INT_MAX;
  if (!fits_int || width == 0 || height == 0 || bpp == 0 ||
      (height != 0 && pitch > SIZE_MAX / height) ||
      pitch * height < kSmallestMappedPixels || pitch > INT_MAX) {
    return fits_int ? FreeImage_AllocateT(type, static_cast<int>(width),
                                          static_cast<int>(height),
                                          static_cast<int>(bpp))
                    : nullptr;
  }
  Mapped* slot = nullptr;
  for (Mapped& entry : mapped) {
    if (entry.bitmap == nullptr) slot = &entry;
  }
  if (slot == nullptr) {
    return FreeImage_AllocateT(type, static_cast<int>(width),
                               static_cast<int>(height), static_cast<int>(bpp));
  }
  const size_t bytes = pitch * height;
  void* pixels = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pixels == MAP_FAILED) return nullptr;
  // Huge pages, where the kernel offers them on request, make both the
  // first touch and the fill cheaper; without them nothing changes.
  madvise(pixels, bytes, MADV_HUGEPAGE);
  FIBITMAP* bitmap = FreeImage_ConvertFromRawBitsEx(
      FALSE, static_cast<BYTE*>(pixels), type, static_cast<int>(width),
      static_cast<int>(height), static_cast<int>(pitch), bpp, 0, 0, 0, FALSE);
  if (bitmap == nullptr) {
    munmap(pixels, bytes);
    return nullptr;
  }
  *slot = {bitmap, pixels, bytes};
  return bitmap;
}

void ReleaseBitmap(FIBITMAP* bitmap) {
  if (bitmap == nullptr) return;
  FreeImage_Unload(bitmap);
  for (Mapped& entry : mapped) {
    if (entry.bitmap == bitmap) {
      munmap(entry.pixels, entry.bytes);
      entry = {};
    }
  }
}
