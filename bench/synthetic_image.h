// SPDX-License-Identifier: MIT
// Generated test pictures for the benchmarks and measuring programs.

#ifndef SPINPIX_BENCH_SYNTHETIC_IMAGE_H_
#define SPINPIX_BENCH_SYNTHETIC_IMAGE_H_

#include <FreeImage.h>

// Returns a new 24-bit bitmap of width x height that compresses and decodes
// like a photograph: smooth colour gradients, soft discs and a little grain.
// The same size always gives the same pixels. The caller releases it with
// FreeImage_Unload; null when the library cannot allocate it.
FIBITMAP* MakePhotoBitmap(int width, int height);

// Returns a new 24-bit bitmap of width x height filled with one colour, the
// most compressible content. Ownership as for MakePhotoBitmap.
FIBITMAP* MakeFlatBitmap(int width, int height);

#endif  // SPINPIX_BENCH_SYNTHETIC_IMAGE_H_
