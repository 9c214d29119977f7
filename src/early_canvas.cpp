// SPDX-License-Identifier: MIT
#include "early_canvas.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "bitmap_memory.h"
#include "rotation.h"
#include "row_pitch.h"

namespace {

// Canvases up to this size are turned onto as soon as the source is here,
// while the reader child exits, when no early canvas was made for them: too
// small for early work, they cost the memory budget nothing that matters.
constexpr size_t kSmallTurnBytes = size_t{1} << 20;

// AllocateRotatedCanvas's question, put to the read's ReadGoesOn.
bool ReadStillGoesOn(void* room) {
  const auto& early = *static_cast<const EarlyRoom*>(room);
  return early.goes_on(early.read);
}

}  // namespace

size_t MakeCanvasEarly(unsigned width, unsigned height, unsigned bpp,
                       void* context, const EarlyRoom& room) {
  auto& early = *static_cast<EarlyCanvas*>(context);
  if (early.canvas != nullptr) return 0;
  const size_t pitch = RowPitch(size_t{width}, size_t{bpp});
  if (height != 0 && pitch > SIZE_MAX / 2 / height) return 0;
  uint32_t canvas_width = 0;
  uint32_t canvas_height = 0;
  ComputeExtentOfSize(width, height, early.degrees, canvas_width,
                      canvas_height);
  const size_t canvas_pitch = RowPitch(size_t{canvas_width}, size_t{bpp});
  if (canvas_height != 0 && canvas_pitch > room.bytes / canvas_height) return 0;
  EarlyRoom asked = room;
  early.canvas = AllocateRotatedCanvas(
      width, height, bpp, early.degrees, 2 * pitch * height,
      room.goes_on != nullptr ? ReadStillGoesOn : nullptr, &asked);
  if (early.canvas == nullptr) return 0;
  early.width = width;
  early.height = height;
  early.bpp = bpp;
  return canvas_pitch * canvas_height;
}

namespace {

// True when `source` turned by `degrees` fills a canvas of at most
// kSmallTurnBytes.
bool IsSmallTurn(FIBITMAP* source, double degrees) {
  uint32_t width = 0;
  uint32_t height = 0;
  ComputeExtentOfSize(FreeImage_GetWidth(source), FreeImage_GetHeight(source),
                      degrees, width, height);
  const size_t pitch = RowPitch(size_t{width},
                                size_t{FreeImage_GetBPP(source)});
  return height == 0 || pitch <= kSmallTurnBytes / height;
}

bool IsMadeFor(const EarlyCanvas& early, FIBITMAP* source) {
  return early.canvas != nullptr && early.width == FreeImage_GetWidth(source) &&
         early.height == FreeImage_GetHeight(source) &&
         early.bpp == FreeImage_GetBPP(source);
}

}  // namespace

void FillEarlyCanvas(FIBITMAP* source, void* context) {
  auto& early = *static_cast<EarlyCanvas*>(context);
  if (early.rotated != nullptr || !IsRotatableBitmap(source)) return;
  if (!IsMadeFor(early, source)) {
    // A picture too small for early work is turned now all the same, onto
    // a canvas of its own: the reader child's exit takes longer.
    if (early.canvas == nullptr && IsSmallTurn(source, early.degrees)) {
      early.rotated = RotateNearest(source, early.degrees);
      early.rotated_from = source;
    }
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
  ReleaseBitmap(early.canvas);
  ReleaseBitmap(early.rotated);
  early.canvas = nullptr;
  early.rotated = nullptr;
  early.rotated_from = nullptr;
}
