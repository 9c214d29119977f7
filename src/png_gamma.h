// SPDX-License-Identifier: MIT
#ifndef SPINPIX_PNG_GAMMA_H_
#define SPINPIX_PNG_GAMMA_H_

#include <FreeImage.h>

#include <cstdint>
#include <cstdio>

// The gamma correction of a PNG, worked out by the tool rather than by
// libpng. The image library's PNG reader asks libpng to correct every file
// with a gamma for a display gamma of 2.2; whether libpng does so for a
// palette has depended on the libpng build. The tool reads PNGs with the
// correction off (PNG_IGNOREGAMMA) and applies it itself, with the same
// formula and rounding as libpng's floating-point build, so that the samples
// and palettes it turns do not depend on which libpng is installed.

// What the chunks ahead of a PNG's image data say about its gamma.
struct PngGammaChunks {
  // The file's gamma times 100000 (the gAMA chunk's value), or 0 for none.
  std::uint32_t gamma;
  // IHDR's colour type (0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGB and
  // alpha), and the number of PLTE entries seen before the image data.
  int colour_type;
  unsigned palette_entries;
};

// Reads the chunks of the PNG that `file` holds, from its start up to the
// first IDAT (or IEND), and returns what they say of its gamma, as libpng
// 1.6.47 and later hand it to the image library: the value of the first gAMA
// chunk that comes before PLTE, is 4 bytes long, has a correct CRC and holds
// at most 2^31 - 1. An sRGB, iCCP or cICP chunk changes nothing, and a
// second gAMA is ignored. Gives gamma 0 for anything that is not such a PNG.
// Leaves `file` at an unspecified position; reads the chunks' headers and
// the IHDR and gAMA chunks, and seeks past the rest.
PngGammaChunks ReadPngGammaChunks(std::FILE* file);

// Fills `table` with libpng's 8-bit correction for a file gamma of
// `file_gamma` / 100000 and a display gamma of 2.2, as the image library asks
// for it: table[v] = floor(255 (v / 255)^e + 0.5) for 0 < v < 255, with
// e = 1 / (2.2 g) in libpng's fixed point, and 0 and 255 unchanged; the power
// correctly rounded, whatever the C library's pow does. g is libpng's reading
// of the library's value, in which a `file_gamma` of 12800000 or more is
// taken as already in fixed point. Returns false, and leaves `table` alone,
// when libpng would not correct: a g outside 0.01 to 100 (libpng's supported
// range), or 2.2 g within 5% of 1 (libpng's threshold).
bool MakePngGammaTable(std::uint32_t file_gamma, std::uint8_t table[256]);

// Applies the correction that `chunks` call for to `bitmap`, as the image
// library read it from that PNG with PNG_IGNOREGAMMA: the first
// palette_entries palette entries of a colour-mapped file, or every sample
// of an 8-bit grey or 24-bit RGB bitmap. Bitmaps of other kinds (alpha,
// 16 bits, fewer than 8 bits), which the tool does not turn, and header-only
// bitmaps are left as read.
void ApplyPngGamma(FIBITMAP* bitmap, const PngGammaChunks& chunks);

#endif  // SPINPIX_PNG_GAMMA_H_
