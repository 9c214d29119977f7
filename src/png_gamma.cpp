// SPDX-License-Identifier: MIT
#include "png_gamma.h"

#include <mpfr.h>

#include <cmath>
#include <cstddef>
#include <cstring>

namespace {

// libpng's fixed-point unit and its threshold for a gamma worth correcting.
constexpr double kFixedOne = 100000;
constexpr std::int32_t kFixedOneInt = 100000;
constexpr std::int32_t kThreshold = 5000;
// The display gamma the library asks for, and the file gammas libpng takes
// for it (0.01 to 100).
constexpr double kDisplayGamma = 2.2;
constexpr std::int32_t kLeastFileGamma = 1000;
constexpr std::int32_t kGreatestFileGamma = 10000000;
// More chunks than any real file has ahead of its image data.
constexpr int kMostChunks = 1 << 16;

std::uint32_t Big32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) << 24 |
         static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

// floor(r + 0.5) as an int32, or false where libpng's range check fails.
bool RoundToFixed(double r, std::int32_t* out) {
  r = std::floor(r + .5);
  if (!(r <= 2147483647. && r >= -2147483648.)) return false;
  *out = static_cast<std::int32_t>(r);
  return true;
}

// libpng's png_muldiv: a * times / divisor, rounded.
bool MulDiv(std::int32_t a, std::int32_t times, std::int32_t divisor,
            std::int32_t* out) {
  if (divisor == 0) return false;
  if (a == 0 || times == 0) {
    *out = 0;
    return true;
  }
  double r = a;
  r *= times;
  r /= divisor;
  return RoundToFixed(r, out);
}

bool IsSignificant(std::int32_t gamma) {
  return gamma < kFixedOneInt - kThreshold || gamma > kFixedOneInt + kThreshold;
}

// Reads `size` bytes of chunk data and the CRC that follows; true when the
// CRC over `type` and the data is right.
bool ReadCheckedData(std::FILE* file, const unsigned char* type,
                     unsigned char* data, std::size_t size) {
  unsigned char crc[4];
  if (std::fread(data, 1, size, file) != size ||
      std::fread(crc, 1, 4, file) != 4) {
    return false;
  }
  DWORD sum = FreeImage_ZLibCRC32(0, const_cast<BYTE*>(type), 4);
  if (size > 0) sum = FreeImage_ZLibCRC32(sum, data, static_cast<DWORD>(size));
  return sum == Big32(crc);
}

bool Skip(std::FILE* file, std::uint32_t bytes) {
  return std::fseek(file, static_cast<long>(bytes), SEEK_CUR) == 0;
}

// (v / 255)^exponent, correctly rounded to double.
double CorrectlyRoundedPower(double base, double exponent) {
  mpfr_t x;
  mpfr_t e;
  mpfr_inits2(53, x, e, static_cast<mpfr_ptr>(nullptr));
  mpfr_set_d(x, base, MPFR_RNDN);
  mpfr_set_d(e, exponent, MPFR_RNDN);
  mpfr_pow(x, x, e, MPFR_RNDN);
  const double result = mpfr_get_d(x, MPFR_RNDN);
  mpfr_clears(x, e, static_cast<mpfr_ptr>(nullptr));
  return result;
}

// libpng's png_gamma_8bit_correct, floating-point build, for 0 < v < 255.
std::uint8_t CorrectSample(unsigned v, std::int32_t table_gamma) {
  const double base = static_cast<int>(v) / 255.;
  const double exponent = table_gamma * .00001;
  // The C library's pow may be an ulp off; that matters only where the
  // scaled power lies next to a half, and there the correctly rounded one
  // decides.
  double scaled = 255 * std::pow(base, exponent) + .5;
  if (std::fabs(scaled - std::nearbyint(scaled)) < 1e-9) {
    scaled = 255 * CorrectlyRoundedPower(base, exponent) + .5;
  }
  return static_cast<std::uint8_t>(std::floor(scaled));
}

void CorrectBytes(BYTE* bytes, std::size_t count, const std::uint8_t* table) {
  for (std::size_t i = 0; i < count; ++i) bytes[i] = table[bytes[i]];
}

}  // namespace

PngGammaChunks ReadPngGammaChunks(std::FILE* file) {
  PngGammaChunks chunks = {0, -1, 0};
  static const unsigned char kSignature[8] = {0x89, 'P',  'N',  'G',
                                              '\r', '\n', 0x1A, '\n'};
  unsigned char signature[8];
  if (std::fseek(file, 0, SEEK_SET) != 0 ||
      std::fread(signature, 1, 8, file) != 8 ||
      std::memcmp(signature, kSignature, 8) != 0) {
    return chunks;
  }
  bool seen_palette = false;
  for (int index = 0; index < kMostChunks; ++index) {
    unsigned char head[8];
    if (std::fread(head, 1, 8, file) != 8) break;
    const std::uint32_t length = Big32(head);
    const unsigned char* type = head + 4;
    if (length > 0x7FFFFFFFU) break;
    if (index == 0) {
      unsigned char header[13];
      if (std::memcmp(type, "IHDR", 4) != 0 || length != 13 ||
          !ReadCheckedData(file, type, header, 13)) {
        return chunks;
      }
      chunks.colour_type = header[9];
      continue;
    }
    if (std::memcmp(type, "IDAT", 4) == 0 ||
        std::memcmp(type, "IEND", 4) == 0) {
      break;
    }
    if (std::memcmp(type, "PLTE", 4) == 0) {
      seen_palette = true;
      chunks.palette_entries = length <= 768 ? length / 3 : 0;
    } else if (std::memcmp(type, "gAMA", 4) == 0 && !seen_palette &&
               length == 4 && chunks.gamma == 0) {
      unsigned char data[4];
      if (ReadCheckedData(file, type, data, 4) && Big32(data) <= 0x7FFFFFFFU) {
        chunks.gamma = Big32(data);
      }
      continue;
    }
    if (length > 0x7FFFFFFBU || !Skip(file, length + 4)) break;
  }
  return chunks;
}

bool MakePngGammaTable(std::uint32_t file_gamma, std::uint8_t table[256]) {
  if (file_gamma == 0 || file_gamma > 0x7FFFFFFFU) return false;
  // The library hands libpng's own double back to png_set_gamma, which takes
  // a value of 128 or more as already in fixed point.
  double file = .00001 * static_cast<double>(file_gamma);
  if (file > 0 && file < 128) file *= kFixedOne;
  double screen = kDisplayGamma * kFixedOne;
  std::int32_t file_fixed = 0;
  std::int32_t screen_fixed = 0;
  if (!RoundToFixed(file, &file_fixed) ||
      !RoundToFixed(screen, &screen_fixed) || file_fixed < kLeastFileGamma ||
      file_fixed > kGreatestFileGamma) {
    return false;
  }
  std::int32_t product = 0;
  if (MulDiv(screen_fixed, file_fixed, kFixedOneInt, &product) &&
      !IsSignificant(product)) {
    return false;
  }
  // The table's exponent, png_reciprocal2(file, screen).
  double reciprocal = 1E15 / file_fixed;
  reciprocal /= screen_fixed;
  std::int32_t table_gamma = 0;
  if (!RoundToFixed(reciprocal, &table_gamma)) table_gamma = 0;
  for (unsigned v = 0; v < 256; ++v) {
    table[v] = static_cast<std::uint8_t>(v);
  }
  if (IsSignificant(table_gamma)) {
    for (unsigned v = 1; v < 255; ++v) table[v] = CorrectSample(v, table_gamma);
  }
  return true;
}

void ApplyPngGamma(FIBITMAP* bitmap, const PngGammaChunks& chunks) {
  std::uint8_t table[256];
  if (bitmap == nullptr || !FreeImage_HasPixels(bitmap) ||
      FreeImage_GetImageType(bitmap) != FIT_BITMAP ||
      !MakePngGammaTable(chunks.gamma, table)) {
    return;
  }
  const unsigned bpp = FreeImage_GetBPP(bitmap);
  if (chunks.colour_type == 3 && bpp == 8) {
    RGBQUAD* palette = FreeImage_GetPalette(bitmap);
    const unsigned entries = chunks.palette_entries <
                                     FreeImage_GetColorsUsed(bitmap)
                                 ? chunks.palette_entries
                                 : FreeImage_GetColorsUsed(bitmap);
    for (unsigned i = 0; i < entries; ++i) {
      palette[i].rgbRed = table[palette[i].rgbRed];
      palette[i].rgbGreen = table[palette[i].rgbGreen];
      palette[i].rgbBlue = table[palette[i].rgbBlue];
    }
  } else if ((chunks.colour_type == 0 && bpp == 8) ||
             (chunks.colour_type == 2 && bpp == 24)) {
    const std::size_t row_bytes =
        static_cast<std::size_t>(FreeImage_GetWidth(bitmap)) * (bpp / 8);
    const std::size_t pitch = FreeImage_GetPitch(bitmap);
    const std::size_t height = FreeImage_GetHeight(bitmap);
    BYTE* bits = FreeImage_GetBits(bitmap);
    for (std::size_t y = 0; y < height; ++y) {
      CorrectBytes(bits + y * pitch, row_bytes, table);
    }
  }
}
