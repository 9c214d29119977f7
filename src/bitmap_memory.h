// SPDX-License-Identifier: MIT
#ifndef SPINPIX_BITMAP_MEMORY_H_
#define SPINPIX_BITMAP_MEMORY_H_

#include <FreeImage.h>

#include <cstddef>

// Bitmaps whose pixels the library does not clear. FreeImage_Allocate
// writes zeros over every byte of a new bitmap before it returns, which for
// an image of gigabytes takes seconds that nothing can interrupt; pixels
// mapped here are zero pages that cost nothing until they are written.

// Pixel buffers of this many bytes or more are mapped; smaller ones come
// from the library as usual, whose clearing of them takes under a
// millisecond.
constexpr size_t kSmallestMappedPixels = size_t{4} << 20;

// A bitmap of `type`, `width` x `height` pixels of `bpp` bits, as
// FreeImage_AllocateT makes it (zero pixels, zero colour masks, the
// library's default palette and resolution), whose pixels are an anonymous
// mapping of this process's when they take kSmallestMappedPixels or more.
// Null when either cannot be had. The caller releases it with
// ReleaseBitmap.
FIBITMAP* AllocateBitmap(FREE_IMAGE_TYPE type, unsigned width, unsigned height,
                         unsigned bpp);

// Asked between steps of a few milliseconds; false stops the work.
using KeepGoing = bool (*)(void* context);

// Has the kernel back every page of `bitmap`'s pixels now, a few MiB at a
// time, asking `keep_going(context)` (when not null) before each step, so
// that the first writes to them later cost no page faults. The pixels stay
// as they are. Returns false when `keep_going` said false, true otherwise
// (at once for pixels the library allocated, which it has written already).
bool PrefaultPixels(FIBITMAP* bitmap, KeepGoing keep_going, void* context);

// Releases `bitmap` (null is allowed), from AllocateBitmap or from anywhere
// else in the library: FreeImage_Unload, then the pixels' mapping if
// AllocateBitmap made one.
void ReleaseBitmap(FIBITMAP* bitmap);

#endif  // SPINPIX_BITMAP_MEMORY_H_
