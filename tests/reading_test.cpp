// SPDX-License-Identifier: MIT
// What the image library's readers hand the tool, read as the tool reads
// (LoadImageFile with flags 0) from files made here, many of them by hand
// because the library cannot write what they hold: a PNG's gamma, the
// JPEG decoder's default, low-bit palettes and the run-length BMPs that the
// library refuses. README.md's "Formats and depths" states each.

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bitmap_memory.h"
#include "confined_read.h"
#include "image_io.h"
#include "rotation.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

struct ReleaseDeleter {
  void operator()(FIBITMAP* bitmap) const { ReleaseBitmap(bitmap); }
};
using ReadBitmap = std::unique_ptr<FIBITMAP, ReleaseDeleter>;

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Reads `path` as the tool does, with the tool's framing of the library's
// messages; `output` gets what the read printed.
ReadBitmap ReadAsTheToolDoes(const fs::path& path, std::string* output) {
  InstallLibraryMessageHandlers();
  FIBITMAP* bitmap = nullptr;
  const std::string printed = CaptureOutput(
      1, [&] { bitmap = LoadImageFile(path.c_str(), 0); });
  if (output != nullptr) *output = printed;
  return ReadBitmap(bitmap);
}

// ---------------------------------------------------------------------------
// Gamma: the tool corrects every sample (or palette entry) for a display
// gamma of 2.2 from the file's gAMA chunk, as v' = 255 (v / 255)^(1 / (2.2 g))
// rounded as libpng rounds, and leaves the samples alone where 2.2 g lies
// within 5% of 1, whichever libpng build reads the file.

struct GammaCase {
  const char* name;
  int colour_type;  // 0 grey, 2 RGB, 3 palette
  uint32_t gamma;   // gAMA's value, 100000 times the file's gamma; 0: none
  bool as_stored;   // the samples are read as stored
};

void PrintTo(const GammaCase& c, std::ostream* out) { *out << c.name; }

class PngGammaTest : public TempDirectoryTest,
                     public ::testing::WithParamInterface<GammaCase> {};

TEST_P(PngGammaTest, SamplesFollowTheFilesGamma) {
  const GammaCase& c = GetParam();
  // Every sample value 0 to 255 once: one row of 256 grey pixels, 256
  // palette entries, or 86 RGB pixels.
  std::string samples;
  for (int v = 0; v < 256; ++v) samples += static_cast<char>(v);
  std::string row;
  std::string palette;
  unsigned width = 256;
  if (c.colour_type == 2) {
    row = samples + std::string(2, '\0');
    width = 86;
  } else if (c.colour_type == 3) {
    for (int v = 0; v < 256; ++v) {
      palette += std::string(3, static_cast<char>(v));
      row += static_cast<char>(v);
    }
  } else {
    row = samples;
  }
  const std::string gamma = c.gamma == 0
                                ? ""
                                : MakePngChunk("gAMA", BigEndian32(c.gamma));
  const std::string png = MakePng(width, 8, c.colour_type, {row}, gamma,
                                  palette);
  ASSERT_FALSE(png.empty());
  WriteFile(dir_ / "in.png", png);

  std::string output;
  ReadBitmap read = ReadAsTheToolDoes(dir_ / "in.png", &output);
  EXPECT_EQ(output, "");
  ASSERT_TRUE(read);
  ASSERT_TRUE(IsRotatableBitmap(read.get()));
  std::vector<int> got;
  if (c.colour_type == 3) {
    const RGBQUAD* entries = FreeImage_GetPalette(read.get());
    for (int v = 0; v < 256; ++v) got.push_back(entries[v].rgbRed);
  } else if (c.colour_type == 2) {
    // The file's red, green and blue, in the library's order in memory.
    const BYTE* bits = FreeImage_GetScanLine(read.get(), 0);
    const int order[3] = {FI_RGBA_RED, FI_RGBA_GREEN, FI_RGBA_BLUE};
    for (int v = 0; v < 256; ++v) got.push_back(bits[v - v % 3 + order[v % 3]]);
  } else {
    const BYTE* bits = FreeImage_GetScanLine(read.get(), 0);
    for (int v = 0; v < 256; ++v) got.push_back(bits[v]);
  }
  // libpng's exponent is fixed point: 1 / (2.2 g) in units of 1e-5,
  // rounded; each sample is rounded half up.
  const double exponent =
      c.gamma == 0 ? 1.0 : std::floor(1e15 / c.gamma / 220000 + 0.5) * 1e-5;
  for (int v = 0; v < 256; ++v) {
    if (c.as_stored || v == 0 || v == 255) {
      ASSERT_EQ(got[v], v) << "sample " << v;
    } else {
      const int want = static_cast<int>(
          std::floor(255 * std::pow(v / 255.0, exponent) + 0.5));
      ASSERT_EQ(got[v], want) << "sample " << v;
    }
  }
  if (!c.as_stored) {
    // Brighter (or darker) everywhere but at 0 and 255.
    const bool brighter = exponent < 1.0;
    for (const int v : {17, 64, 128, 200}) {
      EXPECT_EQ(got[v] > v, brighter) << "sample " << v << " reads " << got[v];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, PngGammaTest,
    ::testing::Values(
        GammaCase{"grey_without_gama", 0, 0, true},
        GammaCase{"grey_gama_1_over_2_2", 0, 45455, true},
        GammaCase{"grey_gama_0_45", 0, 45000, true},
        GammaCase{"grey_gama_0_46", 0, 46000, true},
        // Where the correction starts: 2.2 g within about 5% of 1.
        GammaCase{"grey_gama_0_433", 0, 43300, true},
        GammaCase{"grey_gama_0_477", 0, 47700, true},
        GammaCase{"grey_gama_0_425_darker", 0, 42500, false},
        GammaCase{"grey_gama_0_485_brighter", 0, 48500, false},
        GammaCase{"grey_gama_1_brighter", 0, 100000, false},
        GammaCase{"grey_gama_0_5_brighter", 0, 50000, false},
        GammaCase{"grey_gama_1_over_4_4_darker", 0, 22727, false},
        GammaCase{"rgb_without_gama", 2, 0, true},
        GammaCase{"rgb_gama_1_over_2_2", 2, 45455, true},
        GammaCase{"rgb_gama_1_brighter", 2, 100000, false},
        GammaCase{"palette_gama_1_over_2_2", 3, 45455, true},
        GammaCase{"palette_gama_1_brighter", 3, 100000, false}),
    [](const ::testing::TestParamInfo<GammaCase>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// Low-bit PNGs: the library expands 2-bit palettes and grey to 8 bits
// always, 1- and 4-bit ones only when the file has a tRNS chunk; without
// it they stay 1 or 4 bits, which the tool refuses.

struct LowBitCase {
  const char* name;
  int depth;
  int colour_type;  // 0 grey, 3 palette
  bool transparency;
  unsigned bpp;  // as read
};

void PrintTo(const LowBitCase& c, std::ostream* out) { *out << c.name; }

class LowBitPngTest : public TempDirectoryTest,
                      public ::testing::WithParamInterface<LowBitCase> {};

TEST_P(LowBitPngTest, IsExpandedOrRefused) {
  const LowBitCase& c = GetParam();
  const unsigned width = 9;
  const int levels = 1 << c.depth;
  // Pixel x holds sample x mod levels, packed from the high bit.
  std::string row((width * static_cast<unsigned>(c.depth) + 7) / 8, '\0');
  for (unsigned x = 0; x < width; ++x) {
    const unsigned bit = x * static_cast<unsigned>(c.depth);
    row[bit / 8] = static_cast<char>(row[bit / 8] |
                                     (static_cast<int>(x) % levels)
                                         << (8 - c.depth - bit % 8));
  }
  std::string palette;
  std::string transparency;
  if (c.colour_type == 3) {
    for (int i = 0; i < levels; ++i) {
      palette += static_cast<char>(i * 255 / (levels - 1));
      palette += "\x0A\x14";
    }
    if (c.transparency) transparency = "\x80";  // entry 0 half transparent
  } else if (c.transparency) {
    transparency = std::string(2, '\0');  // grey 0 transparent
  }
  WriteFile(dir_ / "in.png", MakePng(width, c.depth, c.colour_type, {row, row},
                                     "", palette, transparency));

  std::string output;
  ReadBitmap read = ReadAsTheToolDoes(dir_ / "in.png", &output);
  EXPECT_EQ(output, "");
  ASSERT_TRUE(read);
  EXPECT_EQ(FreeImage_GetBPP(read.get()), c.bpp);
  EXPECT_EQ(IsRotatableBitmap(read.get()), c.bpp == 8);
  if (c.bpp == 8) {
    // One sample per byte, as stored; a palette's entries as stored.
    const BYTE* bits = FreeImage_GetScanLine(read.get(), 0);
    for (unsigned x = 0; x < width; ++x) {
      const int sample = static_cast<int>(x) % levels;
      if (c.colour_type == 3) {
        EXPECT_EQ(bits[x], sample) << "pixel " << x;
      } else {
        // Grey expanded to 8 bits: the sample scaled to 0..255.
        const RGBQUAD* entries = FreeImage_GetPalette(read.get());
        EXPECT_EQ(entries[bits[x]].rgbRed, sample * 255 / (levels - 1))
            << "pixel " << x;
      }
    }
    if (c.colour_type == 3) {
      const RGBQUAD* entries = FreeImage_GetPalette(read.get());
      for (int i = 0; i < levels; ++i) {
        EXPECT_EQ(entries[i].rgbRed, i * 255 / (levels - 1)) << "entry " << i;
        EXPECT_EQ(entries[i].rgbGreen, 0x0A) << "entry " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, LowBitPngTest,
    ::testing::Values(LowBitCase{"palette_1_bit", 1, 3, false, 1},
                      LowBitCase{"palette_1_bit_trns", 1, 3, true, 8},
                      LowBitCase{"palette_2_bit", 2, 3, false, 8},
                      LowBitCase{"palette_2_bit_trns", 2, 3, true, 8},
                      LowBitCase{"palette_4_bit", 4, 3, false, 4},
                      LowBitCase{"palette_4_bit_trns", 4, 3, true, 8},
                      LowBitCase{"grey_1_bit", 1, 0, false, 1},
                      LowBitCase{"grey_1_bit_trns", 1, 0, true, 8},
                      LowBitCase{"grey_2_bit", 2, 0, false, 8},
                      LowBitCase{"grey_2_bit_trns", 2, 0, true, 8},
                      LowBitCase{"grey_4_bit", 4, 0, false, 4},
                      LowBitCase{"grey_4_bit_trns", 4, 0, true, 8}),
    [](const ::testing::TestParamInfo<LowBitCase>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// Run-length BMPs (RLE8). Codes, after the count byte 0: 0 end of line,
// 1 end of bitmap, 2 dx dy a move, 3 to 255 that many bytes as they stand
// (padded to an even length). Whatever leaves the picture's last row, or
// does not fit in its row, fails the whole read.

struct RleCase {
  const char* name;
  std::vector<int> data;
  // The 4 x 2 picture's rows from the top, or empty when the read fails.
  std::vector<std::vector<int>> rows;
};

void PrintTo(const RleCase& c, std::ostream* out) { *out << c.name; }

class Rle8BmpTest : public TempDirectoryTest,
                    public ::testing::WithParamInterface<RleCase> {};

TEST_P(Rle8BmpTest, ReadsOrFails) {
  const RleCase& c = GetParam();
  if (LibraryRejectsBmpHere()) GTEST_SKIP() << kLibraryRejectsBmp;
  std::string bmp = BmpHeader(4, 2, 8, 1);
  for (const int byte : c.data) bmp += static_cast<char>(byte);
  WriteFile(dir_ / "in.bmp", bmp);

  std::string output;
  ReadBitmap read = ReadAsTheToolDoes(dir_ / "in.bmp", &output);
  if (c.rows.empty()) {
    EXPECT_FALSE(read);
    EXPECT_EQ(output,
              "\n*** BMP Format\nError encountered while decoding RLE8 BMP "
              "data ***\nFile \"" +
                  (dir_ / "in.bmp").string() + "\" not found.\n");
    return;
  }
  EXPECT_EQ(output, "");
  ASSERT_TRUE(read);
  ASSERT_EQ(FreeImage_GetBPP(read.get()), 8u);
  for (int row = 0; row < 2; ++row) {
    // Stored rows run upward: the top row is stored row 1.
    const BYTE* bits = FreeImage_GetScanLine(read.get(), 1 - row);
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(bits[x], c.rows[row][x]) << "row " << row << ", pixel " << x;
    }
  }
}

// Runs of four 1s for the bottom row, then four 2s for the top one.
INSTANTIATE_TEST_SUITE_P(
    Files, Rle8BmpTest,
    ::testing::Values(
        RleCase{"end_of_line_between_rows",
                {4, 1, 0, 0, 4, 2, 0, 1},
                {{2, 2, 2, 2}, {1, 1, 1, 1}}},
        RleCase{
            "end_of_bitmap_early", {4, 1, 0, 1}, {{0, 0, 0, 0}, {1, 1, 1, 1}}},
        RleCase{"end_of_bitmap_then_more_bytes",
                {4, 1, 0, 0, 4, 2, 0, 1, 9, 9},
                {{2, 2, 2, 2}, {1, 1, 1, 1}}},
        RleCase{"move_within_the_picture",
                {1, 1, 0, 2, 2, 0, 1, 3, 0, 0, 4, 2, 0, 1},
                {{2, 2, 2, 2}, {1, 0, 0, 3}}},
        RleCase{"move_up_to_the_last_row",
                {4, 1, 0, 2, 0, 1, 0, 1},
                {{0, 0, 0, 0}, {1, 1, 1, 1}}},
        // A run longer than the rest of its row is cut at the row's end.
        RleCase{"run_past_the_row_end",
                {6, 1, 0, 0, 6, 2, 0, 1},
                {{2, 2, 2, 2}, {1, 1, 1, 1}}},
        RleCase{"literal_3_padded_to_4",
                {0, 3, 7, 8, 9, 0, 1, 1, 0, 0, 4, 2, 0, 1},
                {{2, 2, 2, 2}, {7, 8, 9, 1}}},
        RleCase{"literal_filling_its_row",
                {1, 1, 0, 3, 7, 8, 9, 0, 0, 0, 4, 2, 0, 1},
                {{2, 2, 2, 2}, {1, 7, 8, 9}}},
        // Failures. The end of line after the last row, before the end of
        // bitmap, is how many encoders end every row.
        RleCase{"end_of_line_after_the_last_row",
                {4, 1, 0, 0, 4, 2, 0, 0, 0, 1},
                {}},
        RleCase{"no_end_of_bitmap", {4, 1, 0, 0, 4, 2}, {}},
        RleCase{"end_of_line_after_the_last_row_no_end_of_bitmap",
                {4, 1, 0, 0, 4, 2, 0, 0},
                {}},
        RleCase{"cut_short", {4, 1, 0, 0, 2, 2}, {}},
        RleCase{"no_data", {}, {}},
        RleCase{"move_past_the_last_row", {4, 1, 0, 2, 0, 2, 0, 1}, {}},
        RleCase{"literal_past_the_row_end",
                {2, 1, 0, 3, 7, 8, 9, 0, 0, 0, 4, 2, 0, 1},
                {}},
        RleCase{"literal_at_the_row_end",
                {4, 1, 0, 3, 7, 8, 9, 0, 0, 0, 4, 2, 0, 1},
                {}},
        RleCase{"run_after_a_move_past_the_row_end",
                {0, 2, 5, 0, 2, 9, 0, 0, 4, 2, 0, 1},
                {}}),
    [](const ::testing::TestParamInfo<RleCase>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// JPEG: the library's default decode (flags 0, JPEG_FAST), the fast
// integer transform without smooth chroma upsampling, not JPEG_ACCURATE's.

// A photo-like picture: smooth gradients and fine detail.
BitmapPtr MakeGradientPhoto(unsigned width, unsigned height, unsigned bpp) {
  BitmapPtr bitmap(FreeImage_Allocate(static_cast<int>(width),
                                      static_cast<int>(height),
                                      static_cast<int>(bpp)));
  if (!bitmap) return bitmap;
  if (bpp == 8) SetGreyPalette(bitmap.get(), false);
  const unsigned bytes = bpp / 8;
  for (unsigned y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(bitmap.get(), static_cast<int>(y));
    for (unsigned x = 0; x < width; ++x) {
      for (unsigned b = 0; b < bytes; ++b) {
        const double v = 128 + 90 * std::sin(0.05 * x * (b + 1) + 0.03 * y) +
                         30 * std::cos(0.7 * (x + 2 * y) + b);
        row[bytes * x + b] = static_cast<BYTE>(
            std::lround(std::fmin(255, std::fmax(0, v))));
      }
    }
  }
  return bitmap;
}

struct JpegCase {
  const char* name;
  unsigned bpp;
  int save_flags;
};

void PrintTo(const JpegCase& c, std::ostream* out) { *out << c.name; }

class JpegDecodeTest : public TempDirectoryTest,
                       public ::testing::WithParamInterface<JpegCase> {};

TEST_P(JpegDecodeTest, IsTheLibrarysFastDecodeNotTheAccurateOne) {
  const JpegCase& c = GetParam();
  BitmapPtr picture = MakeGradientPhoto(96, 64, c.bpp);
  ASSERT_TRUE(picture);
  const std::string path = (dir_ / "in.jpg").string();
  ASSERT_TRUE(
      FreeImage_Save(FIF_JPEG, picture.get(), path.c_str(), c.save_flags));

  std::string output;
  ReadBitmap read = ReadAsTheToolDoes(path, &output);
  EXPECT_EQ(output, "");
  ASSERT_TRUE(read);
  BitmapPtr fast(FreeImage_Load(FIF_JPEG, path.c_str(), JPEG_FAST));
  BitmapPtr accurate(FreeImage_Load(FIF_JPEG, path.c_str(), JPEG_ACCURATE));
  ASSERT_TRUE(fast);
  ASSERT_TRUE(accurate);
  ASSERT_EQ(FreeImage_GetBPP(read.get()), c.bpp);
  EXPECT_EQ(ComparePixels(fast.get(), read.get()), "");
  EXPECT_NE(ComparePixels(accurate.get(), read.get()), "");
}

// Grey and 4:4:4 files have no chroma to upsample: there the transform
// alone makes the difference.
INSTANTIATE_TEST_SUITE_P(
    Files, JpegDecodeTest,
    ::testing::Values(JpegCase{"colour_4_2_0", 24, JPEG_DEFAULT},
                      JpegCase{"colour_4_4_4", 24, JPEG_SUBSAMPLING_444},
                      JpegCase{"grey", 8, JPEG_DEFAULT}),
    [](const ::testing::TestParamInfo<JpegCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
