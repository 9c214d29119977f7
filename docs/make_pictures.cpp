// SPDX-License-Identifier: MIT
// Helper for the documentation pictures, not part of the tool.
//
//   make_pictures chart OUT.png      a colourful 24-bit test chart
//   make_pictures palette OUT.png    an 8-bit colour-mapped version of it
//   make_pictures photo OUT.png [W H]
//                                    a photo-like 24-bit landscape (300 x 200
//                                    unless W and H are given)
//   make_pictures topng IN OUT.png   any readable image converted to PNG
//   make_pictures pair A B OUT.png   A and B side by side on light grey

#include <FreeImage.h>
#include <tiffio.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image_io.h"

namespace {

// Produces one bitmap per run, drawn by formula or loaded from files, and saves it as PNG. main
// picks the producer from the first argument and owns the bitmap it returns. The chart and the
// landscape are computed pixel by pixel in displayed coordinates, and their makers flip the row
// because FreeImage's scanline 0 is the bottom one. The landscape's texture is built up from
// Lattice through ValueNoise to Fractal, which depend only on position and seed, so a given size
// repeats exactly.
constexpr int kWidth = 240;
constexpr int kHeight = 160;

struct Colour {
  BYTE r, g, b;
};

// One turn of the hue circle is h from 0 to 1, cut into six sectors; in each, one channel is full,
// one is zero and one moves linearly with f. For h = 0.25 and value 1, x is 1.5, so sector 1 with
// f = 0.5 gives (127, 255, 0).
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
  // Tested first, so the code below sees only x from 3 to 236 and y from 3 to 156.
  if (x < 3 || y < 3 || x >= kWidth - 3 || y >= kHeight - 3)
    return {200, 30, 30};
  if (y < 40) {  // colour bars
    static const Colour bars[8] = {
        {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
        {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    // With the border gone, x - 3 runs from 0 to 233 and the index from 0 to 233 * 8 / 234 = 7. A
    // thinner border without a matching change here would index outside the array.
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
    // Neither offset is negative here, so the integer divisions give even 8-pixel squares: (80,
    // 120) sums to 0 and is dark, (88, 120) sums to 1 and is light.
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
  // 3780 dots per metre is about 96 per inch.
  FreeImage_SetDotsPerMeterX(chart, 3780);
  FreeImage_SetDotsPerMeterY(chart, 3780);
  return chart;
}

// A deterministic lattice noise in [0, 1): integer hash of the grid point.
double Lattice(int x, int y, unsigned seed) {
  // The casts make the products wrap as unsigned arithmetic, so negative grid points are valid
  // too.
  uint32_t h = static_cast<uint32_t>(x) * 0x8DA6B343u ^
               static_cast<uint32_t>(y) * 0xD8163841u ^ seed * 0xCB1AB31Fu;
  h ^= h >> 13;
  h *= 0x5BD1E995u;
  h ^= h >> 15;
  // The low 24 bits divided by 2^24 stay below 1.
  return (h & 0xFFFFFF) / 16777216.0;
}

// Eases t from 0 to 1 with zero slope at both ends, so neighbouring noise cells join without a
// crease; 0.25 becomes 0.15625.
double Smooth(double t) { return t * t * (3.0 - 2.0 * t); }

// Smoothly interpolated value noise at (x, y), in lattice units.
double ValueNoise(double x, double y, unsigned seed) {
  // floor rather than a plain cast keeps the fraction in [0, 1) below zero as well: -0.5 lies in
  // cell -1 with fraction 0.5.
  const double fx = std::floor(x);
  const double fy = std::floor(y);
  const int ix = static_cast<int>(fx);
  const int iy = static_cast<int>(fy);
  const double tx = Smooth(x - fx);
  const double ty = Smooth(y - fy);
  const double top = Lattice(ix, iy, seed) +
                     (Lattice(ix + 1, iy, seed) - Lattice(ix, iy, seed)) * tx;
  const double bottom =
      Lattice(ix, iy + 1, seed) +
      (Lattice(ix + 1, iy + 1, seed) - Lattice(ix, iy + 1, seed)) * tx;
  return top + (bottom - top) * ty;
}

// Five octaves of value noise, in [0, 1).
double Fractal(double x, double y, unsigned seed) {
  double sum = 0.0;
  double weight = 0.5;
  double total = 0.0;
  for (int octave = 0; octave < 5; ++octave) {
    // Each octave has its own seed, so a call uses seed to seed + 4. The base seeds in
    // LandscapePixel are at least 12 apart, which keeps their lattices distinct.
    sum += weight * ValueNoise(x, y, seed + octave);
    total += weight;
    x *= 2.0;
    y *= 2.0;
    weight *= 0.5;
  }
  // The five weights add up to 0.96875; dividing by that restores the full range.
  return sum / total;
}

struct Rgb {
  double r, g, b;
};

// Clamps t, and callers rely on it: the cloud cover can pass 1 and the light on the near hills can
// fall below 0.
Rgb Mix(Rgb a, Rgb b, double t) {
  t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

BYTE ToByte(double v) {
  const double scaled = v * 255.0 + 0.5;
  // Written as a negated comparison so that NaN also ends as 0 instead of reaching the cast.
  if (!(scaled > 0.0)) return 0;
  return scaled >= 255.0 ? 255 : static_cast<BYTE>(scaled);
}

// A landscape at dusk as displayed: (u, v) in [0, 1) with v counting down
// from the top. Sky with a low sun at the upper right, clouds, two ridges
// of hills, a lake that mirrors the sky, and a meadow in front.
Rgb LandscapePixel(double u, double v, double aspect) {
  const double horizon = 0.62;
  const Rgb zenith{0.16, 0.30, 0.62};
  const Rgb haze{0.98, 0.78, 0.55};
  const double sun_u = 0.76;
  const double sun_v = 0.30;
  // Scaled to units of the picture height, like dv, so the sun stays round at any aspect. The
  // noise coordinates multiply u by aspect for the same reason.
  const double du = (u - sun_u) * aspect;
  const double dv = v - sun_v;
  const double sun_distance = std::sqrt(du * du + dv * dv);

  // Only the gradient and the clouds follow sv; glow and sun disc use the distance of the pixel
  // itself. Clouds are mixed in last and so pass in front of the sun.
  auto sky = [&](double sv) {
    Rgb colour = Mix(zenith, haze, std::pow(sv / horizon, 1.6));
    const double glow = std::exp(-sun_distance * 7.0);
    colour = Mix(colour, Rgb{1.0, 0.92, 0.70}, glow);
    if (sun_distance < 0.055) colour = {1.0, 0.97, 0.86};
    const double cloud = Fractal(u * 5.0 * aspect, sv * 12.0, 7);
    const double cover = (cloud - 0.55) * 5.0;
    if (cover > 0.0) colour = Mix(colour, Rgb{0.96, 0.86, 0.80}, cover * 0.8);
    return colour;
  };

  // The second noise coordinate is fixed, so a ridge's height varies with u alone. This one lies
  // between 0.40 and 0.56, the near one between 0.43 and 0.63.
  const double far_ridge = horizon - 0.06 -
                           0.16 * Fractal(u * 3.0 * aspect, 0.5, 21);
  const double near_ridge = horizon + 0.01 -
                            0.2 * Fractal(u * 2.0 * aspect + 9.0, 1.5, 33);
  const double shore = 0.80 + 0.03 * std::sin(u * 9.0);

  if (v < far_ridge) return sky(v);
  // The bands are tested from the top down and the first match wins. near_ridge can fall just
  // below the horizon, so the second condition keeps these hills out of the lake.
  if (v < near_ridge && v < horizon) {
    const double shade = Fractal(u * 12.0 * aspect, v * 12.0, 45);
    const Rgb far{0.36, 0.40, 0.58};
    return Mix(Mix(far, haze, 0.25), Rgb{0.22, 0.26, 0.40}, shade);
  }
  if (v < horizon) {
    const double shade = Fractal(u * 20.0 * aspect, v * 20.0, 57);
    // v is at or below the ridge line here, so the second term is never positive: the slope
    // darkens downwards and brightens to the right.
    const double light = (u - 0.3) * 0.6 + (near_ridge - v) * 2.0;
    return Mix(Mix(Rgb{0.14, 0.30, 0.16}, Rgb{0.30, 0.45, 0.20}, light),
               Rgb{0.08, 0.16, 0.10}, shade * 0.8);
  }
  if (v < shore) {
    // The lake mirrors the sky above the horizon, broken by ripples.
    const double ripple = 0.012 *
                          (Fractal(u * 40.0 * aspect, v * 90.0, 69) - 0.5);
    // The factor 1.4 compresses the reflection: v = 0.72, 0.1 below the horizon, shows the sky
    // 0.14 above it, at 0.48, give or take a ripple of 0.006.
    const double mirrored = horizon - (v - horizon) * 1.4 + ripple;
    // A negative height would make pow in sky return NaN. With the present shore the value stays
    // above 0.3, so the clamp matters only if the constants move.
    const Rgb water = sky(mirrored < 0.0 ? 0.0 : mirrored);
    return Mix(water, Rgb{0.10, 0.18, 0.30}, (v - horizon) * 2.5);
  }
  const double grass = Fractal(u * 60.0 * aspect, v * 30.0, 81);
  const Rgb meadow = Mix(Rgb{0.30, 0.42, 0.12}, Rgb{0.55, 0.58, 0.20},
                         (v - shore) * 2.0);
  return Mix(meadow, Rgb{0.12, 0.20, 0.06}, grass * 0.9);
}

FIBITMAP* MakePhoto(int width, int height) {
  FIBITMAP* photo = FreeImage_Allocate(width, height, 24);
  if (photo == nullptr) return nullptr;
  const double aspect = static_cast<double>(width) / height;
  for (int y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(photo, height - 1 - y);
    for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
      // Samples pixel centres, which keeps u and v strictly between 0 and 1.
      const Rgb c = LandscapePixel((static_cast<double>(x) + 0.5) / width,
                                   (static_cast<double>(y) + 0.5) / height,
                                   aspect);
      row[3 * x + FI_RGBA_RED] = ToByte(c.r);
      row[3 * x + FI_RGBA_GREEN] = ToByte(c.g);
      row[3 * x + FI_RGBA_BLUE] = ToByte(c.b);
    }
  }
  FreeImage_SetDotsPerMeterX(photo, 3780);
  FreeImage_SetDotsPerMeterY(photo, 3780);
  return photo;
}

FIBITMAP* LoadAs24(const char* path) {
  FIBITMAP* loaded = FreeImage_Load(FreeImage_GetFileType(path, 0), path, 0);
  if (loaded == nullptr) return nullptr;
  // The conversion returns a separate bitmap, so the loaded one is released either way; the caller
  // owns the result, which is null if the conversion fails.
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
    // Two 300 x 200 pictures give 300 + 300 + 48 = 648 by 200 + 32 = 232.
    const int width = lw + rw + 3 * margin;
    const int height = (lh > rh ? lh : rh) + 2 * margin;
    pair = FreeImage_Allocate(width, height, 24);
    BYTE* bits = FreeImage_GetBits(pair);
    // One byte value can fill the whole buffer, row padding included, only because the background
    // is grey, with equal channels.
    std::memset(bits, 236,
                static_cast<size_t>(FreeImage_GetPitch(pair)) * height);
    // An alpha above 255 makes FreeImage_Paste copy the pixels without blending; the top offset
    // counts from the upper edge.
    FreeImage_Paste(pair, left, margin, margin, 256);
    FreeImage_Paste(pair, right, 2 * margin + lw, margin, 256);
  }
  // One picture may have loaded although the other failed, so each is checked by itself.
  if (left != nullptr) FreeImage_Unload(left);
  if (right != nullptr) FreeImage_Unload(right);
  return pair;
}

int Usage() {
  std::fputs(
      "usage: make_pictures chart|palette OUT.png | photo OUT.png [W H] | "
      "topng IN OUT.png | pair A B OUT.png\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  // libtiff's handlers are global to the process, so they are set before anything is loaded.
  TIFFSetErrorHandler(ReportTiffError);
  TIFFSetWarningHandler(ReportTiffWarning);
  FIBITMAP* image = nullptr;
  // Right for chart, palette and photo; topng and pair have inputs first and replace it below.
  const char* out = argv[2];
  if (std::strcmp(argv[1], "chart") == 0) {
    image = MakeChart();
  } else if (std::strcmp(argv[1], "palette") == 0) {
    FIBITMAP* chart = MakeChart();
    image = FreeImage_ColorQuantizeEx(chart, FIQ_NNQUANT, 256);
    FreeImage_Unload(chart);
  } else if (std::strcmp(argv[1], "photo") == 0 && (argc == 3 || argc == 5)) {
    const int width = argc == 5 ? std::atoi(argv[3]) : 300;
    const int height = argc == 5 ? std::atoi(argv[4]) : 200;
    // atoi gives 0 for text that is not a number, so that ends here too.
    if (width <= 0 || height <= 0) return Usage();
    image = MakePhoto(width, height);
  } else if (std::strcmp(argv[1], "topng") == 0 && argc == 4) {
    image = FreeImage_Load(FreeImage_GetFileType(argv[2], 0), argv[2], 0);
    out = argv[3];
  } else if (std::strcmp(argv[1], "pair") == 0 && argc == 5) {
    image = Pair(argv[2], argv[3]);
    out = argv[4];
  } else {
    return Usage();
  }
  // A producer that returned null and a failed save share this message and exit status 1; wrong
  // arguments give 2.
  if (image == nullptr || !FreeImage_Save(FIF_PNG, image, out, 0)) {
    std::fprintf(stderr, "make_pictures: could not write %s\n", out);
    return 1;
  }
  FreeImage_Unload(image);
  return 0;
}
