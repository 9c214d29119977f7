// SPDX-License-Identifier: MIT
#include "synthetic_image.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

// Builds generated 24-bit bitmaps, one photo-like and one of a single colour; both builders return
// null when the allocation fails. A photo pixel starts as sine gradients, is blended with the
// discs in array order, so a later disc lies over an earlier one, and then gets grain. The grain
// state runs on from pixel to pixel, row by row from the top, so another loop order would give
// another picture.
FIBITMAP* MakePhotoBitmap(int width, int height) {
  FIBITMAP* bitmap = FreeImage_Allocate(width, height, 24);
  if (bitmap == nullptr) return nullptr;
  struct Disc {
    double x, y, radius, r, g, b;
  };
  const Disc discs[] = {{0.3, 0.35, 0.18, 230, 180, 60},
                        {0.7, 0.6, 0.22, 40, 120, 200},
                        {0.55, 0.25, 0.1, 200, 60, 80},
                        {0.2, 0.75, 0.14, 90, 190, 110}};
  uint32_t grain = 12345;
  for (int y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(bitmap, height - 1 - y);
    const double v = static_cast<double>(y) / height;
    for (int x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / width;
      double r = 120 + 90 * std::sin(3.1 * u + 1.3 * v);
      double g = 110 + 70 * std::cos(2.3 * v - 0.7 * u);
      double b = 140 + 60 * std::sin(1.7 * (u + v));
      for (const Disc& d : discs) {
        // Radii are fractions of the width, so the vertical part is scaled by height / width to
        // keep the discs round. The factor 40 softens the rim: t is 0.4 at 0.01 inside it and 1
        // from 0.025 inwards.
        const double dist = std::hypot(u - d.x, (v - d.y) * height / width);
        const double t = std::fmin(1.0, std::fmax(0.0, (d.radius - dist) * 40));
        r += t * (d.r - r);
        g += t * (d.g - g);
        b += t * (d.b - b);
      }
      grain = grain * 1664525u + 1013904223u;
      // Three high bits give 0 to 7, hence a grain of -3.5 to 3.5.
      const double n = static_cast<double>((grain >> 28) & 7) - 3.5;
      const size_t at = 3 * static_cast<size_t>(x);
      row[at + FI_RGBA_RED] = static_cast<BYTE>(
          std::fmin(255, std::fmax(0, r + n)));
      row[at + FI_RGBA_GREEN] = static_cast<BYTE>(
          std::fmin(255, std::fmax(0, g + n)));
      row[at + FI_RGBA_BLUE] = static_cast<BYTE>(
          std::fmin(255, std::fmax(0, b + n)));
    }
  }
  return bitmap;
}

FIBITMAP* MakeFlatBitmap(int width, int height) {
  FIBITMAP* bitmap = FreeImage_Allocate(width, height, 24);
  if (bitmap == nullptr) return nullptr;
  for (int y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(bitmap, y);
    for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
      row[3 * x + FI_RGBA_RED] = 70;
      row[3 * x + FI_RGBA_GREEN] = 130;
      row[3 * x + FI_RGBA_BLUE] = 180;
    }
  }
  return bitmap;
}
