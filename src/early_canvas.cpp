// SPDX-License-Identifier: MIT
#include "early_canvas.h"

#include <cstddef>
#include <cstdint>

#include "rotation.h"

void MakeCanvasEarly(unsigned width, unsigned height, unsigned bpp,
                     void* context) {
  auto& early = *static_cast<EarlyCanvas*>(context);
  if (early.canvas != nullptr) return;
  const size_t pitch = (size_t{width} * bpp + 31) / 32 * 4;
  if (height != 0 && pitch > SIZE_MAX / 2 / height) return;
  early.canvas = AllocateRotatedCanvas(width, height, bpp, early.degrees,
                                       2 * pitch * height);
  if (early.canvas == nullptr) return;
  early.width = width;
  early.height = height;
  early.bpp = bpp;
}

FIBITMAP* RotateOntoEarlyCanvas(EarlyCanvas& early, FIBITMAP* source) {
  FIBITMAP* canvas = early.canvas;
  early.canvas = nullptr;
  if (canvas != nullptr && early.width == FreeImage_GetWidth(source) &&
      early.height == FreeImage_GetHeight(source) &&
      early.bpp == FreeImage_GetBPP(source)) {
    return FillRotatedCanvas(source, early.degrees, canvas);
  }
  if (canvas != nullptr) FreeImage_Unload(canvas);
  return RotateNearest(source, early.degrees);
}

void ReleaseEarlyCanvas(EarlyCanvas& early) {
  if (early.canvas != nullptr) FreeImage_Unload(early.canvas);
  early.canvas = nullptr;
}
