// Helper for the documentation pictures, not part of the tool.
//
//   make_pictures chart OUT.png      a colourful 24-bit test chart
//   make_pictures palette OUT.png    an 8-bit colour-mapped version of it
//   make_pictures topng IN OUT.png   any readable image converted to PNG
//   make_pictures pair A B OUT.png   A and B side by side on light grey

#include <FreeImage.h>
#include <tiffio.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "image_io.h"

namespace {

constexpr int kWidth = 240;
constexpr int kHeight = 160;

struct Colour {
  BYTE r, g, b;
};

Colour Hue(double h, double value) {
  const double x = std::fmod(h * 6.0, 6.0);
  const int sector = static_cast<int>(x);
  const double f = x - sector;
  double r = 0, g = 0, b = 0;
  switch (sector) {
    case 0:
      r = 1;
      g = f;
      break;
    case 1:
      r = 1 - f;
      g = 1;
      break;
    case 2:
      g = 1;
      b = f;
      break;
    case 3:
      g = 1 - f;
      b = 1;
      break;
    case 4:
      r = f;
      b = 1;
      break;
    default:
      r = 1;
      b = 1 - f;
      break;
  }
  return {static_cast<BYTE>(r * value * 255),
          static_cast<BYTE>(g * value * 255),
          static_cast<BYTE>(b * value * 255)};
}

// The chart as displayed: (x, y) with y counting down from the top.
Colour ChartPixel(int x, int y) {
  if (x < 3 || y < 3 || x >= kWidth - 3 || y >= kHeight - 3)
    return {200, 30, 30};
  if (y < 40) {  // colour bars
    static const Colour bars[8] = {
        {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
        {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    return bars[(x - 3) * 8 / (kWidth - 6)];
  }
  // An "F" on white shows which way the picture turned.
  if (x >= 12 && x < 72 && y >= 50 && y < 150) {
    const int fx = x - 12;
    const int fy = y - 50;
    const bool stem = fx >= 10 && fx < 24 && fy >= 10 && fy < 90;
    const bool top = fx >= 10 && fx < 52 && fy >= 10 && fy < 24;
    const bool middle = fx >= 10 && fx < 42 && fy >= 44 && fy < 56;
    if (stem || top || middle) return {20, 20, 20};
    return {250, 250, 250};
  }
  if (y >= 120 && x >= 80) {  // checkerboard
    const bool dark = (((x - 80) / 8) + ((y - 120) / 8)) % 2 == 0;
    return dark ? Colour{40, 40, 40} : Colour{220, 220, 220};
  }
  return Hue((x - 80) / 160.0, 1.0 - (y - 40) / 100.0);
}

FIBITMAP* MakeChart() {
  FIBITMAP* chart = FreeImage_Allocate(kWidth, kHeight, 24);
  for (int y = 0; y < kHeight; ++y) {
    BYTE* row = FreeImage_GetScanLine(chart, kHeight - 1 - y);
    for (int x = 0; x < kWidth; ++x) {
      const Colour c = ChartPixel(x, y);
      row[3 * x + FI_RGBA_RED] = c.r;
      row[3 * x + FI_RGBA_GREEN] = c.g;
      row[3 * x + FI_RGBA_BLUE] = c.b;
    }
  }
  FreeImage_SetDotsPerMeterX(chart, 3780);
  FreeImage_SetDotsPerMeterY(chart, 3780);
  return chart;
}

FIBITMAP* LoadAs24(const char* path) {
  FIBITMAP* loaded = FreeImage_Load(FreeImage_GetFileType(path, 0), path, 0);
  if (loaded == nullptr) return nullptr;
  FIBITMAP* converted = FreeImage_ConvertTo24Bits(loaded);
  FreeImage_Unload(loaded);
  return converted;
}

// Both images, top-aligned, with a margin around and between them.
FIBITMAP* Pair(const char* left_path, const char* right_path) {
  FIBITMAP* left = LoadAs24(left_path);
  FIBITMAP* right = LoadAs24(right_path);
  FIBITMAP* pair = nullptr;
  if (left != nullptr && right != nullptr) {
    const int margin = 16;
    const int lw = static_cast<int>(FreeImage_GetWidth(left));
    const int lh = static_cast<int>(FreeImage_GetHeight(left));
    const int rw = static_cast<int>(FreeImage_GetWidth(right));
    const int rh = static_cast<int>(FreeImage_GetHeight(right));
    const int width = lw + rw + 3 * margin;
    const int height = (lh > rh ? lh : rh) + 2 * margin;
    pair = FreeImage_Allocate(width, height, 24);
    BYTE* bits = FreeImage_GetBits(pair);
    std::memset(bits, 236,
                static_cast<size_t>(FreeImage_GetPitch(pair)) * height);
    FreeImage_Paste(pair, left, margin, margin, 256);
    FreeImage_Paste(pair, right, 2 * margin + lw, margin, 256);
  }
  if (left != nullptr) FreeImage_Unload(left);
  if (right != nullptr) FreeImage_Unload(right);
  return pair;
}

int Usage() {
  std::fputs(
      "usage: make_pictures chart|palette OUT.png | topng IN OUT.png | "
      "pair A B OUT.png\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  TIFFSetErrorHandler(ReportTiffError);
  TIFFSetWarningHandler(ReportTiffWarning);
  FIBITMAP* image = nullptr;
  const char* out = argv[2];
  if (std::strcmp(argv[1], "chart") == 0) {
    image = MakeChart();
  } else if (std::strcmp(argv[1], "palette") == 0) {
    FIBITMAP* chart = MakeChart();
    image = FreeImage_ColorQuantizeEx(chart, FIQ_NNQUANT, 256);
    FreeImage_Unload(chart);
  } else if (std::strcmp(argv[1], "topng") == 0 && argc == 4) {
    image = FreeImage_Load(FreeImage_GetFileType(argv[2], 0), argv[2], 0);
    out = argv[3];
  } else if (std::strcmp(argv[1], "pair") == 0 && argc == 5) {
    image = Pair(argv[2], argv[3]);
    out = argv[4];
  } else {
    return Usage();
  }
  if (image == nullptr || !FreeImage_Save(FIF_PNG, image, out, 0)) {
    std::fprintf(stderr, "make_pictures: could not write %s\n", out);
    return 1;
  }
  FreeImage_Unload(image);
  return 0;
}
