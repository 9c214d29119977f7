// SPDX-License-Identifier: MIT
#include "reference_rotation.h"

#include <mpfr.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>

// Works out a rotation in double arithmetic from one cosine and sine pair computed with MPFR.
// ReferenceRotate takes the canvas size from ReferenceExtent, allocates the bitmap, sets its
// palette at 8 bits and hands it to ReferenceFill for the pixels. ReferenceFill and
// ReferenceSourcePixel share SourcePixelOf, so a single pixel query and a whole fill follow the
// same formula. Degrees are turned into radians with the sign flipped, by the same constant in
// each place, which has to stay identical for size and pixels to match.
void ReferenceCosineSine(double theta, double& c, double& s) {
  mpfr_t x;
  mpfr_t value;
  // 53 bits hold a double's significand, so loading theta loses nothing.
  mpfr_init2(x, 53);
  mpfr_init2(value, 256);
  mpfr_set_d(x, theta, MPFR_RNDN);
  mpfr_cos(value, x, MPFR_RNDN);
  c = mpfr_get_d(value, MPFR_RNDN);
  mpfr_sin(value, x, MPFR_RNDN);
  s = mpfr_get_d(value, MPFR_RNDN);
  mpfr_clear(x);
  mpfr_clear(value);
  // MPFR keeps constants such as pi cached between calls; this releases them, so the next call
  // computes them again.
  mpfr_free_cache();
}

void ReferenceExtent(unsigned source_width, unsigned source_height,
                     double degrees, uint64_t& width, uint64_t& height) {
  width = 0;
  height = 0;
  const double theta = degrees * -0.017453292519943295;
  // The finite test is needed for NaN, which would pass the comparison.
  if (!std::isfinite(theta) || std::fabs(theta) >= 9223372036854775808.0) {
    return;
  }
  double c = 0.0;
  double s = 0.0;
  ReferenceCosineSine(theta, c, s);
  const double hw = source_width * 0.5;
  const double hh = source_height * 0.5;
  // For 100 x 50 at 90 degrees, c is nearly 0 and s is -1: x runs from 0 to 25 and y from -50 to
  // 0, giving a 50 x 100 canvas.
  const double x[4] = {0.0, hw * c, -(hh * s), hw * c - hh * s};
  const double y[4] = {0.0, hw * s, hh * c, hh * c + hw * s};
  const double span_x = *std::max_element(x, x + 4) -
                        *std::min_element(x, x + 4);
  const double span_y = *std::max_element(y, y + 4) -
                        *std::min_element(y, y + 4);
  // Spans are never negative, so adding 0.5 and truncating rounds halves up: 2.5 gives 3.
  width = static_cast<uint64_t>(std::trunc(2.0 * span_x + 0.5));
  height = static_cast<uint64_t>(std::trunc(2.0 * span_y + 0.5));
}

namespace {

// ReferenceSourcePixel for a working angle whose cosine c and sine s are
// already known.
bool SourcePixelOf(unsigned source_width, unsigned source_height,
                   unsigned dest_width, unsigned dest_height, double c,
                   double s, unsigned k, unsigned r, size_t& x, size_t& y) {
  const double W = source_width;
  const double H = source_height;
  const double cxs = W * 0.5;
  const double cys = H * 0.5;
  const double cxd = dest_width * 0.5;
  const double cyd = dest_height * 0.5;
  // Exact in double: both are whole or half numbers below 2^33.
  const double dx = k - cxd;
  const double dy = r - cyd;
  // Truncation goes toward zero, so a position between -1 and 0 becomes -0, passes the test below
  // and samples column 0. Using floor would turn those pixels into background.
  const double sx = std::trunc((dx * c + dy * s) + cxs);
  const double sy = std::trunc((dy * c - dx * s) + cys);
  // This has to come before the casts, as converting a negative double to size_t is undefined.
  if (sx < 0 || sy < 0 || sx >= W || sy >= H) return false;
  x = static_cast<size_t>(sx);
  y = static_cast<size_t>(sy);
  return true;
}

}  // namespace

bool ReferenceSourcePixel(unsigned source_width, unsigned source_height,
                          unsigned dest_width, unsigned dest_height,
                          double degrees, unsigned k, unsigned r, size_t& x,
                          size_t& y) {
  const double theta = degrees * -0.017453292519943295;
  if (!std::isfinite(theta)) return false;
  double c = 0.0;
  double s = 0.0;
  ReferenceCosineSine(theta, c, s);
  return SourcePixelOf(source_width, source_height, dest_width, dest_height, c,
                       s, k, r, x, y);
}

void ReferenceFill(FIBITMAP* source, FIBITMAP* destination, double degrees) {
  const double theta = degrees * -0.017453292519943295;
  // The destination keeps its old bytes in this case.
  if (!std::isfinite(theta)) return;
  // Worked out once, as the tool does, so that the benchmark's reference
  // times the per-pixel formula rather than a cosine and sine per pixel.
  double c = 0.0;
  double s = 0.0;
  ReferenceCosineSine(theta, c, s);
  const unsigned W = FreeImage_GetWidth(source);
  const unsigned H = FreeImage_GetHeight(source);
  const size_t P = FreeImage_GetPitch(source);
  const size_t bytes = FreeImage_GetBPP(source) >> 3;
  const unsigned out_w = FreeImage_GetWidth(destination);
  const unsigned out_h = FreeImage_GetHeight(destination);
  const size_t out_pitch = FreeImage_GetPitch(destination);
  const BYTE* in = FreeImage_GetBits(source);
  BYTE* out = FreeImage_GetBits(destination);

  for (unsigned r = 0; r < out_h; ++r) {
    for (unsigned k = 0; k < out_w; ++k) {
      // The offset is computed in size_t, so it does not wrap at 32 bits where size_t is wider.
      BYTE* pixel = out + r * out_pitch + k * bytes;
      size_t x = 0;
      size_t y = 0;
      if (!SourcePixelOf(W, H, out_w, out_h, c, s, k, r, x, y)) {
        for (size_t b = 0; b < bytes; ++b) pixel[b] = 0xFF;
      } else {
        const BYTE* from = in + y * P + x * bytes;
        for (size_t b = 0; b < bytes; ++b) pixel[b] = from[b];
      }
    }
  }
}

FIBITMAP* ReferenceRotate(FIBITMAP* source, double degrees) {
  uint64_t width = 0;
  uint64_t height = 0;
  ReferenceExtent(FreeImage_GetWidth(source), FreeImage_GetHeight(source),
                  degrees, width, height);
  // Checked while still 64 bits wide, because FreeImage_Allocate takes int sides.
  if (width == 0 || height == 0 || width > INT_MAX || height > INT_MAX) {
    return nullptr;
  }
  const unsigned bpp = FreeImage_GetBPP(source);
  FIBITMAP* rotated = FreeImage_Allocate(
      static_cast<int>(width), static_cast<int>(height), static_cast<int>(bpp));
  if (rotated == nullptr) return nullptr;
  if (bpp == 8) {
    const RGBQUAD* from = FreeImage_GetPalette(source);
    RGBQUAD* to = FreeImage_GetPalette(rotated);
    const FREE_IMAGE_COLOR_TYPE type = FreeImage_GetColorType(source);
    for (int i = 0; i < 256; ++i) {
      if (type == FIC_PALETTE) {
        // rgbReserved is not copied, so the new palette keeps its allocated value.
        to[i].rgbBlue = from[i].rgbBlue;
        to[i].rgbGreen = from[i].rgbGreen;
        to[i].rgbRed = from[i].rgbRed;
      } else {
        const int grey = type == FIC_MINISWHITE ? 255 - i : i;
        to[i].rgbBlue = to[i].rgbGreen = to[i].rgbRed = static_cast<BYTE>(grey);
      }
    }
  }
  ReferenceFill(source, rotated, degrees);
  return rotated;
}
