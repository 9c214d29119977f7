// SPDX-License-Identifier: MIT
#include "rotation.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>

#include "bitmap_memory.h"
#include "cosine_sine.h"
#include "read_bounds.h"
#include "rotation_fill.h"
#include "row_pitch.h"

namespace {

// Degrees to the working angle; the minus sign turns clockwise-as-displayed
// into the library's bottom-up storage order.
constexpr double kRadiansPerDegreeTurned = -0.017453292519943295;

// Working angles of this magnitude or more are outside the range of the
// cosine and sine.
constexpr double kLargestAngle = 9223372036854775808.0;  // 2^63

double WorkingAngle(double degrees) {
  return degrees * kRadiansPerDegreeTurned;
}

bool IsAngleInRange(double theta) {
  return std::isfinite(theta) && std::fabs(theta) < kLargestAngle;
}

// Truncates a span-derived size toward zero into 32 bits: NaN gives 0, values
// of 2^32 and more give UINT32_MAX.
uint32_t TruncateToSide(double value) {
  if (!(value >= 0.0)) return 0;
  if (value >= 4294967296.0) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

void WritePalette(FIBITMAP* source, FIBITMAP* destination) {
  RGBQUAD* palette = FreeImage_GetPalette(destination);
  const FREE_IMAGE_COLOR_TYPE color_type = FreeImage_GetColorType(source);
  if (color_type == FIC_PALETTE) {
    const RGBQUAD* source_palette = FreeImage_GetPalette(source);
    for (int i = 0; i < 256; ++i) {
      palette[i].rgbBlue = source_palette[i].rgbBlue;
      palette[i].rgbGreen = source_palette[i].rgbGreen;
      palette[i].rgbRed = source_palette[i].rgbRed;
    }
    return;
  }
  const bool descending = color_type == FIC_MINISWHITE;
  for (int i = 0; i < 256; ++i) {
    const auto grey = static_cast<BYTE>(descending ? 255 - i : i);
    palette[i].rgbBlue = grey;
    palette[i].rgbGreen = grey;
    palette[i].rgbRed = grey;
  }
}

// ComputeRotatedExtent for a source of `source_width` x `source_height` and
// a working angle inside the range, whose cosine and sine are `cs`.
void ExtentOfSize(unsigned source_width, unsigned source_height, CosineSine cs,
                  uint32_t& width, uint32_t& height) {
  const double c = cs.c;
  const double s = cs.s;
  const double hw = source_width * 0.5;
  const double hh = source_height * 0.5;

  const double hwc = hw * c;
  const double hws = hw * s;
  const double hhc = hh * c;
  const double hhs = hh * s;
  const double xs[4] = {0.0, hwc, -hhs, hwc - hhs};
  const double ys[4] = {0.0, hws, hhc, hhc + hws};
  const auto [min_x, max_x] = std::minmax_element(xs, xs + 4);
  const auto [min_y, max_y] = std::minmax_element(ys, ys + 4);
  const double span_x = *max_x - *min_x;
  const double span_y = *max_y - *min_y;
  width = TruncateToSide(2.0 * span_x + 0.5);
  height = TruncateToSide(2.0 * span_y + 0.5);
}

// FillRotatedPixels for a finite working angle whose cosine and sine are
// `cs`, or the part of it that `part` names.
void FillOf(FIBITMAP* source, FIBITMAP* destination, CosineSine cs,
            FillPart part = FillPart::kAll) {
  FillRotatedRows(
      FreeImage_GetBPP(source) == 8 ? 1 : 3, FreeImage_GetBits(source),
      FreeImage_GetPitch(source), FreeImage_GetWidth(source),
      FreeImage_GetHeight(source), FreeImage_GetBits(destination),
      FreeImage_GetPitch(destination), FreeImage_GetWidth(destination),
      FreeImage_GetHeight(destination), cs.c, cs.s, part);
}

// AllocateRotatedCanvas for a working angle inside the range, whose cosine
// and sine are `cs`: the canvas from the library, or through AllocateBitmap
// when `mapped`.
FIBITMAP* CanvasOf(unsigned source_width, unsigned source_height, unsigned bpp,
                   CosineSine cs, size_t held_beside, bool mapped = false) {
  uint32_t width = 0;
  uint32_t height = 0;
  ExtentOfSize(source_width, source_height, cs, width, height);
  // FreeImage_Allocate takes int sides (and quietly takes the absolute value
  // of a negative one), so larger sides cannot be allocated as asked.
  if (width == 0 || height == 0 || width > INT_MAX || height > INT_MAX) {
    return nullptr;
  }
  // A canvas the memory available cannot hold is refused as the library
  // refuses one it cannot allocate, before the kernel would have to find it
  // page by page.
  const size_t pitch = RowPitch(size_t{width}, size_t{bpp});
  const size_t bytes = pitch * height;
  if (held_beside > SIZE_MAX - bytes ||
      !FitsInAvailableMemory(bytes + held_beside)) {
    return nullptr;
  }
  if (mapped) return AllocateBitmap(FIT_BITMAP, width, height, bpp);
  return FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height),
                            static_cast<int>(bpp), 0, 0, 0);
}

// Rows of background painted between two questions to `keep_painting`: about
// 4 MiB of canvas, a millisecond or two.
uint32_t RowsPerBand(size_t pitch) {
  const size_t rows = (size_t{4} << 20) / std::max<size_t>(pitch, 1);
  return static_cast<uint32_t>(std::clamp<size_t>(rows, 16, 1u << 20));
}

// FillRotatedCanvas for a working angle whose cosine and sine are `cs`;
// `part` is kAll for a canvas whose background is not painted yet.
FIBITMAP* FillCanvasOf(FIBITMAP* source, CosineSine cs, FIBITMAP* canvas,
                       FillPart part) {
  if (FreeImage_GetBPP(source) == 8) WritePalette(source, canvas);
  FillOf(source, canvas, cs, part);
  FreeImage_SetDotsPerMeterX(canvas, FreeImage_GetDotsPerMeterX(source));
  FreeImage_SetDotsPerMeterY(canvas, FreeImage_GetDotsPerMeterY(source));
  return canvas;
}

}  // namespace

void ComputeExtentOfSize(unsigned source_width, unsigned source_height,
                         double degrees, uint32_t& width, uint32_t& height) {
  const double theta = WorkingAngle(degrees);
  if (!IsAngleInRange(theta)) {
    width = 0;
    height = 0;
    return;
  }
  ExtentOfSize(source_width, source_height, ComputeCosineAndSine(theta), width,
               height);
}

void ComputeRotatedExtent(FIBITMAP* bitmap, double degrees, uint32_t& width,
                          uint32_t& height) {
  ComputeExtentOfSize(FreeImage_GetWidth(bitmap), FreeImage_GetHeight(bitmap),
                      degrees, width, height);
}

bool IsRotatableBitmap(FIBITMAP* bitmap) {
  if (FreeImage_GetImageType(bitmap) != FIT_BITMAP) return false;
  const unsigned bpp = FreeImage_GetBPP(bitmap);
  return bpp == 8 || bpp == 24;
}

FIBITMAP* AllocateRotatedCanvas(unsigned source_width, unsigned source_height,
                                unsigned bpp, double degrees,
                                size_t held_beside, KeepGoing keep_painting,
                                void* context) {
  const double theta = WorkingAngle(degrees);
  if (!IsAngleInRange(theta)) return nullptr;
  const CosineSine cs = ComputeCosineAndSine(theta);
  FIBITMAP* canvas = CanvasOf(source_width, source_height, bpp, cs, held_beside,
                              true);
  if (canvas == nullptr) return nullptr;
  if (!PrefaultPixels(canvas, keep_painting, context)) {
    ReleaseBitmap(canvas);
    return nullptr;
  }
  const uint32_t height = FreeImage_GetHeight(canvas);
  const uint32_t band = RowsPerBand(FreeImage_GetPitch(canvas));
  for (uint32_t row = 0; row < height; row += std::min(band, height - row)) {
    if (keep_painting != nullptr && !keep_painting(context)) {
      ReleaseBitmap(canvas);
      return nullptr;
    }
    // Only the source's width and height are read.
    PaintRotatedBackground(bpp == 8 ? 1 : 3, source_width, source_height,
                           FreeImage_GetBits(canvas),
                           FreeImage_GetPitch(canvas),
                           FreeImage_GetWidth(canvas), height, cs.c, cs.s, row,
                           row + std::min(band, height - row));
  }
  return canvas;
}

FIBITMAP* FillRotatedCanvas(FIBITMAP* source, double degrees,
                            FIBITMAP* canvas) {
  return FillCanvasOf(source, ComputeCosineAndSine(WorkingAngle(degrees)),
                      canvas, FillPart::kInside);
}

FIBITMAP* RotateNearest(FIBITMAP* bitmap, double degrees) {
  const double theta = WorkingAngle(degrees);
  if (!IsAngleInRange(theta)) return nullptr;
  // Worked out once for the canvas and the fill.
  const CosineSine cs = ComputeCosineAndSine(theta);
  FIBITMAP* canvas = CanvasOf(FreeImage_GetWidth(bitmap),
                              FreeImage_GetHeight(bitmap),
                              FreeImage_GetBPP(bitmap), cs, 0);
  if (canvas == nullptr) return nullptr;
  return FillCanvasOf(bitmap, cs, canvas, FillPart::kAll);
}

void FillRotatedPixels(FIBITMAP* source, FIBITMAP* destination,
                       double degrees) {
  const double theta = WorkingAngle(degrees);
  if (!std::isfinite(theta)) return;
  FillOf(source, destination, ComputeCosineAndSine(theta));
}
