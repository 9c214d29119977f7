// SPDX-License-Identifier: MIT
// Prints, for a table of generated images and angles, the size of the
// turned canvas and a hash of its pixel rows (and of its palette at 8 bits),
// one line a case. .ci/architectures runs it on each architecture it builds
// and compares the lines with those of the x86-64 build made in the same
// run: any difference is a pixel that depends on the machine.

#include <FreeImage.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "rotation.h"
#include "test_support.h"

namespace {

// FNV-1a, 64 bits.
void Hash(uint64_t& state, const BYTE* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    state = (state ^ bytes[i]) * 0x100000001B3u;
  }
}

// The hash of the first width x bytes-per-pixel bytes of every row, and of
// the palette's blue, green and red at 8 bits, in that order on every
// machine; 0 for no bitmap.
uint64_t HashOf(FIBITMAP* bitmap) {
  if (bitmap == nullptr) return 0;
  uint64_t state = 0xCBF29CE484222325u;
  const size_t row_bytes = size_t{FreeImage_GetWidth(bitmap)} *
                           BytesPerPixel(bitmap);
  for (unsigned y = 0; y < FreeImage_GetHeight(bitmap); ++y) {
    Hash(state, FreeImage_GetScanLine(bitmap, static_cast<int>(y)), row_bytes);
  }
  if (FreeImage_GetBPP(bitmap) == 8) {
    const RGBQUAD* palette = FreeImage_GetPalette(bitmap);
    for (int i = 0; i < 256; ++i) {
      const BYTE colour[3] = {palette[i].rgbBlue, palette[i].rgbGreen,
                              palette[i].rgbRed};
      Hash(state, colour, 3);
    }
  }
  return state;
}

enum class Kind { kColour24, kGrey8, kDescendingGrey8, kPalette8 };

const char* NameOf(Kind kind) {
  switch (kind) {
    case Kind::kColour24: return "24-bit";
    case Kind::kGrey8: return "grey";
    case Kind::kDescendingGrey8: return "white-to-black";
    case Kind::kPalette8: return "palette";
  }
  return "?";
}

BitmapPtr MakeImage(unsigned width, unsigned height, Kind kind) {
  const uint32_t seed = width * 7919 + height * 31 +
                        static_cast<uint32_t>(kind);
  BitmapPtr bitmap = MakeRandomBitmap(width, height,
                                      kind == Kind::kColour24 ? 24 : 8, seed);
  if (kind == Kind::kDescendingGrey8) SetGreyPalette(bitmap.get(), true);
  if (kind == Kind::kPalette8) SetColourPalette(bitmap.get());
  return bitmap;
}

void PrintCase(FIBITMAP* source, const char* kind, double degrees) {
  BitmapPtr rotated(RotateNearest(source, degrees));
  const unsigned width = rotated ? FreeImage_GetWidth(rotated.get()) : 0;
  const unsigned height = rotated ? FreeImage_GetHeight(rotated.get()) : 0;
  std::printf("%ux%u %s %.17g: %ux%u %016" PRIx64 "\n",
              FreeImage_GetWidth(source), FreeImage_GetHeight(source), kind,
              degrees, width, height, HashOf(rotated.get()));
}

}  // namespace

int main() {
  const double angles[] = {0,   0.5,    1e-9,  30,  33.803807270042945,
                           45,  89.999, 90,    180, 270,
                           360, -30,    1234.5};
  const struct {
    unsigned width, height;
  } sizes[] = {{1, 1}, {2, 3}, {7, 5}, {64, 64}, {251, 97}, {640, 480}};
  for (const auto& size : sizes) {
    for (const Kind kind : {Kind::kColour24, Kind::kGrey8,
                            Kind::kDescendingGrey8, Kind::kPalette8}) {
      BitmapPtr source = MakeImage(size.width, size.height, kind);
      for (const double degrees : angles) {
        PrintCase(source.get(), NameOf(kind), degrees);
      }
    }
  }
  // A sweep of the angle, small turns to huge ones, on a small image.
  BitmapPtr colour = MakeImage(37, 23, Kind::kColour24);
  BitmapPtr grey = MakeImage(37, 23, Kind::kGrey8);
  for (int i = -720; i <= 720; ++i) {
    PrintCase(colour.get(), "24-bit", i * 0.5 + 0.0123);
  }
  for (int e = -12; e <= 21; ++e) {
    for (const double m : {1.0, 3.3, -7.77}) {
      PrintCase(grey.get(), "grey", m * std::stod("1e" + std::to_string(e)));
    }
  }
  return 0;
}
