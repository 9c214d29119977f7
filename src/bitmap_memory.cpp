// SPDX-License-Identifier: MIT
#include "bitmap_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "row_pitch.h"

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
  const size_t pitch = RowPitch(size_t{width}, size_t{bpp});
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

bool PrefaultPixels(FIBITMAP* bitmap, KeepGoing keep_going, void* context) {
  const Mapped* found = nullptr;
  for (const Mapped& entry : mapped) {
    if (entry.bitmap != nullptr && entry.bitmap == bitmap) found = &entry;
  }
  if (found == nullptr) return true;
  constexpr size_t kStep = size_t{4} << 20;
  const long page_size = sysconf(_SC_PAGESIZE);
  const size_t page = page_size > 0 ? static_cast<size_t>(page_size) : 4096;
  auto* const bytes = static_cast<unsigned char*>(found->pixels);
  for (size_t done = 0; done < found->bytes; done += kStep) {
    if (keep_going != nullptr && !keep_going(context)) return false;
    const size_t size = std::min(kStep, found->bytes - done);
#if defined(MADV_POPULATE_WRITE)
    if (madvise(bytes + done, size, MADV_POPULATE_WRITE) == 0) continue;
#endif
    // Kernels before 5.14: a write of what is there to each page.
    for (size_t at = 0; at < size; at += page) {
      volatile unsigned char* const byte = bytes + done + at;
      *byte = *byte;
    }
  }
  return true;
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
