// SPDX-License-Identifier: MIT
#include "early_canvas.h"

#include <cstddef>
#include <cstdint>
#include <utility>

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

namespace {

bool IsMadeFor(const EarlyCanvas& early, FIBITMAP* source) {
  return early.canvas != nullptr && early.width == FreeImage_GetWidth(source) &&
         early.height == FreeImage_GetHeight(source) &&
         early.bpp == FreeImage_GetBPP(source);
}

}  // namespace

void FillEarlyCanvas(FIBITMAP* source, void* context) {
  auto& early = *static_cast<EarlyCanvas*>(context);
  if (early.rotated != nullptr || !IsRotatableBitmap(source) ||
      !IsMadeFor(early, source)) {
    return;
  }
  early.rotated = FillRotatedCanvas(source, early.degrees, early.canvas);
  early.rotated_from = source;
  early.canvas = nullptr;
}

FIBITMAP* RotateOntoEarlyCanvas(EarlyCanvas& early, FIBITMAP* source) {
  FillEarlyCanvas(source, &early);
  FIBITMAP* rotated = nullptr;
  if (early.rotated_from == source) std::swap(rotated, early.rotated);
  ReleaseEarlyCanvas(early);
  return rotated != nullptr ? rotated : RotateNearest(source, early.degrees);
}

void ReleaseEarlyCanvas(EarlyCanvas& early) {
  if (early.canvas != nullptr) FreeImage_Unload(early.canvas);
  if (early.rotated != nullptr) FreeImage_Unload(early.rotated);
  early.canvas = nullptr;
  early.rotated = nullptr;
  early.rotated_from = nullptr;
}
