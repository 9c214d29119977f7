#include "reference_rotation.h"

#include <cmath>
#include <cstddef>

void ReferenceFill(FIBITMAP* source, FIBITMAP* destination, double degrees) {
  const double theta = degrees * -0.017453292519943295;
  if (!std::isfinite(theta)) return;
  const double c = std::cos(theta);
  const double s = std::sin(theta);

  const double W = FreeImage_GetWidth(source);
  const double H = FreeImage_GetHeight(source);
  const size_t P = FreeImage_GetPitch(source);
  const size_t bytes = FreeImage_GetBPP(source) >> 3;
  const unsigned out_w = FreeImage_GetWidth(destination);
  const unsigned out_h = FreeImage_GetHeight(destination);
  const size_t out_pitch = FreeImage_GetPitch(destination);
  const BYTE* in = FreeImage_GetBits(source);
  BYTE* out = FreeImage_GetBits(destination);

  const double cxs = W * 0.5;
  const double cys = H * 0.5;
  const double cxd = out_w * 0.5;
  const double cyd = out_h * 0.5;

  double dy = -cyd;
  for (unsigned r = 0; r < out_h; ++r, dy += 1.0) {
    const double dys = dy * s;
    const double dyc = dy * c;
    double dx = -cxd;
    for (unsigned k = 0; k < out_w; ++k, dx += 1.0) {
      const double sx = std::trunc((dx * c + dys) + cxs);
      const double sy = std::trunc((dyc - dx * s) + cys);
      BYTE* pixel = out + r * out_pitch + k * bytes;
      if (sx < 0 || sy < 0 || sx >= W || sy >= H) {
        for (size_t b = 0; b < bytes; ++b) pixel[b] = 0xFF;
      } else {
        const BYTE* from = in + static_cast<size_t>(sy) * P +
                           static_cast<size_t>(sx) * bytes;
        for (size_t b = 0; b < bytes; ++b) pixel[b] = from[b];
      }
    }
  }
}
