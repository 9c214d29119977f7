// SPDX-License-Identifier: MIT
#ifndef SPINPIX_ROTATION_H_
#define SPINPIX_ROTATION_H_

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>

#include "bitmap_memory.h"

// Stores in `width` and `height` the size of the canvas that holds the frame
// of `bitmap` turned by `degrees` (positive turns clockwise as displayed):
// twice the spans of the turned quarter frame, rounded half up. Reads only
// the bitmap's width and height. A non-finite angle, or one of 2^63 radians
// or more, gives 0 x 0; a side too large for 32 bits saturates at
// UINT32_MAX.
void ComputeRotatedExtent(FIBITMAP* bitmap, double degrees, uint32_t& width,
                          uint32_t& height);

// ComputeRotatedExtent for a source of `source_width` x `source_height`
// pixels, without a bitmap.
void ComputeExtentOfSize(unsigned source_width, unsigned source_height,
                         double degrees, uint32_t& width, uint32_t& height);

// True when `bitmap` is of a kind RotateNearest handles: a standard bitmap
// (FIT_BITMAP) of 8 or 24 bits per pixel. Reads only the type and depth, so a
// header-only bitmap can be checked too.
bool IsRotatableBitmap(FIBITMAP* bitmap);

// Returns a new bitmap holding `bitmap` turned by `degrees` with
// nearest-neighbour inverse mapping on a canvas of ComputeRotatedExtent's
// size: same bits per pixel, 0xFF bytes where the mapping falls outside the
// source, the source's resolution. An 8-bit result takes the source's
// palette when the source is colour-mapped, otherwise the grey ramp of the
// source's colour type. The caller releases it with FreeImage_Unload.
// Returns null when a side is 0 or exceeds INT_MAX, when its pixels do not
// fit in the memory available (AvailableMemoryBytes), or when the library
// cannot allocate it. REQUIRES: `bitmap` is a FIT_BITMAP of 8 or 24 bits per
// pixel. Never modifies `bitmap`.
FIBITMAP* RotateNearest(FIBITMAP* bitmap, double degrees);

// RotateNearest in two steps, so that the canvas can be made, and its
// background painted, before the source's pixels are there.
// AllocateRotatedCanvas returns the canvas RotateNearest allocates for a
// source of `source_width` x `source_height` pixels of `bpp` bits (8 or 24)
// turned by `degrees`: ComputeRotatedExtent's size, `bpp` bits per pixel,
// 0xFF bytes already in every pixel whose mapping falls outside the source,
// zero in the others. Its pixels come from AllocateBitmap, so that a large
// canvas costs no clearing by the library; every page of them is backed
// before the painting starts. Returns null where RotateNearest
// would, when the canvas and `held_beside` further bytes do not fit in the
// memory available together, and when `keep_painting(context)` (not null),
// asked before each band of the background, says false (the canvas is then
// released). The caller releases it with ReleaseBitmap.
FIBITMAP* AllocateRotatedCanvas(unsigned source_width, unsigned source_height,
                                unsigned bpp, double degrees,
                                size_t held_beside,
                                KeepGoing keep_painting = nullptr,
                                void* context = nullptr);

// Fills `canvas` with `source` turned by `degrees` as RotateNearest fills
// its result (palette, resolution, and every pixel whose mapping falls
// inside the source; the others are AllocateRotatedCanvas's) and returns
// it. REQUIRES: `canvas` comes from AllocateRotatedCanvas for the width,
// height and bits per pixel of `source` and for `degrees`, with its
// background as that left it; `source` is as RotateNearest requires. Never
// modifies `source`.
FIBITMAP* FillRotatedCanvas(FIBITMAP* source, double degrees, FIBITMAP* canvas);

// Writes every pixel of `destination` from `source` turned by `degrees`: the
// destination's centre maps onto the source's, each destination pixel takes
// the bytes of the source pixel its position truncates to, or 0xFF bytes
// when that lies outside the source. Writes only the first width x
// bytes-per-pixel bytes of each destination row, never the row's padding.
// Writes nothing for a non-finite angle. REQUIRES: both bitmaps are
// FIT_BITMAP with the same bits per pixel, 8 or 24.
void FillRotatedPixels(FIBITMAP* source, FIBITMAP* destination, double degrees);

#endif  // SPINPIX_ROTATION_H_
