// SPDX-License-Identifier: MIT
// The project and the image library agree on colour order: the project
// must name the bytes of 24-bit pixels and palette entries in the order in
// which the library's file readers and writers put them (BGR on every
// Debian architecture, s390x included; CMakeLists.txt). A bitmap is made by
// name (the FI_RGBA_* indexes, the RGBQUAD members), written and read back by
// the library, turned by RotateNearest and written as TIFF as the tool writes
// it; libtiff, which knows nothing of that order, must then read from the
// file the red, green and blue the project meant, at every pixel.

#include <FreeImage.h>
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image_io.h"
#include "reference_rotation.h"
#include "rotation.h"
#include "test_support.h"

namespace {

struct Colour {
  BYTE red, green, blue;
};

bool operator==(const Colour& a, const Colour& b) {
  return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

std::string Describe(const Colour& c) {
  return "(r,g,b) (" + std::to_string(c.red) + "," + std::to_string(c.green) +
         "," + std::to_string(c.blue) + ")";
}

void PrintTo(const Colour& c, std::ostream* out) { *out << Describe(c); }

// The colour of pixel (x, stored row y) of an 8- or 24-bit bitmap, read as
// the project reads it.
Colour ColourAt(FIBITMAP* bitmap, size_t x, unsigned y) {
  const BYTE* row = FreeImage_GetScanLine(bitmap, static_cast<int>(y));
  if (FreeImage_GetBPP(bitmap) == 24) {
    const BYTE* pixel = row + 3 * x;
    return {pixel[FI_RGBA_RED], pixel[FI_RGBA_GREEN], pixel[FI_RGBA_BLUE]};
  }
  const RGBQUAD& entry = FreeImage_GetPalette(bitmap)[row[x]];
  return {entry.rgbRed, entry.rgbGreen, entry.rgbBlue};
}

// A 24-bit bitmap whose channels all differ and each follow the position:
// red 40 + x, green 120 + y, blue 220 - x - y.
BitmapPtr MakeColourBitmap(unsigned width, unsigned height) {
  BitmapPtr bitmap(FreeImage_Allocate(static_cast<int>(width),
                                      static_cast<int>(height), 24));
  for (unsigned y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(bitmap.get(), static_cast<int>(y));
    for (unsigned x = 0; x < width; ++x) {
      row[3 * x + FI_RGBA_RED] = static_cast<BYTE>(40 + x);
      row[3 * x + FI_RGBA_GREEN] = static_cast<BYTE>(120 + y);
      row[3 * x + FI_RGBA_BLUE] = static_cast<BYTE>(220 - x - y);
    }
  }
  return bitmap;
}

// An 8-bit colour-mapped bitmap: random indexes, SetColourPalette's colours.
BitmapPtr MakePaletteBitmap(unsigned width, unsigned height) {
  BitmapPtr bitmap = MakeRandomBitmap(width, height, 8, 11);
  SetColourPalette(bitmap.get());
  return bitmap;
}

// `bitmap` written by the library in `format` into memory and read back.
BitmapPtr ThroughFormat(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format) {
  FIMEMORY* memory = FreeImage_OpenMemory();
  BitmapPtr read;
  if (FreeImage_SaveToMemory(format, bitmap, memory, 0)) {
    FreeImage_SeekMemory(memory, 0, SEEK_SET);
    read.reset(FreeImage_LoadFromMemory(format, memory, 0));
  }
  FreeImage_CloseMemory(memory);
  return read;
}

// The pixels of the TIFF file at `path` as libtiff reads them, bottom row
// first (the library's stored row order), in `width` and `height`; empty
// when libtiff cannot read them.
std::vector<Colour> ReadWithLibtiff(const std::string& path, uint32_t& width,
                                    uint32_t& height) {
  std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen(path.c_str(), "r"),
                                              TIFFClose);
  if (!tiff) return {};
  if (TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) != 1 ||
      TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) != 1) {
    return {};
  }
  std::vector<uint32_t> raster(size_t{width} * height);
  if (TIFFReadRGBAImageOriented(tiff.get(), width, height, raster.data(),
                                ORIENTATION_BOTLEFT, 0) != 1) {
    return {};
  }
  std::vector<Colour> pixels;
  pixels.reserve(raster.size());
  for (const uint32_t abgr : raster) {
    pixels.push_back({static_cast<BYTE>(TIFFGetR(abgr)),
                      static_cast<BYTE>(TIFFGetG(abgr)),
                      static_cast<BYTE>(TIFFGetB(abgr))});
  }
  return pixels;
}

// The tool's message handlers, which keep libtiff's complaints about the
// library's tag probing out of the log.
class LibraryHandlers : public ::testing::Environment {
 public:
  void SetUp() override { InstallLibraryMessageHandlers(); }
};
::testing::Environment* const kLibraryHandlers =
    ::testing::AddGlobalTestEnvironment(new LibraryHandlers);

// Only the tests read colour masks; the tool never does.
TEST(ColourOrderTest, LibraryMasksAreTheProjects) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  GTEST_SKIP() << "on big-endian machines Debian's FreeImage reports the "
                  "masks of RGB order (FreeImage_GetRedMask 0xFF000000) while "
                  "its file readers and writers use BGR: the library's own "
                  "parts disagree";
#endif
  BitmapPtr bitmap(FreeImage_Allocate(2, 2, 24));
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(FreeImage_GetRedMask(bitmap.get()), unsigned{FI_RGBA_RED_MASK});
  EXPECT_EQ(FreeImage_GetGreenMask(bitmap.get()), unsigned{FI_RGBA_GREEN_MASK});
  EXPECT_EQ(FreeImage_GetBlueMask(bitmap.get()), unsigned{FI_RGBA_BLUE_MASK});
}

struct ColourCase {
  const char* name;
  FREE_IMAGE_FORMAT format;  // of the source's round trip
  bool palette;              // 8-bit colour-mapped, or 24-bit
  double degrees;
};

void PrintTo(const ColourCase& c, std::ostream* out) { *out << c.name; }

class ColourOrderRotationTest
    : public TempDirectoryTest,
      public ::testing::WithParamInterface<ColourCase> {};

TEST_P(ColourOrderRotationTest, WrittenFileShowsTheColoursMeant) {
  const ColourCase& c = GetParam();
  const unsigned width = 7;
  const unsigned height = 5;
  BitmapPtr made = c.palette ? MakePaletteBitmap(width, height)
                             : MakeColourBitmap(width, height);
  ASSERT_TRUE(made);
  BitmapPtr source = ThroughFormat(made.get(), c.format);
  ASSERT_TRUE(source) << "the library did not read back what it wrote";
  ASSERT_EQ(FreeImage_GetBPP(source.get()), c.palette ? 8u : 24u);
  if (c.palette) {
    ASSERT_EQ(FreeImage_GetColorType(source.get()), FIC_PALETTE);
    EXPECT_EQ(ComparePaletteColours(made.get(), source.get()), "");
  }
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      ASSERT_EQ(ColourAt(source.get(), x, y), ColourAt(made.get(), x, y))
          << "read back at column " << x << ", stored row " << y << ": "
          << Describe(ColourAt(source.get(), x, y)) << " instead of "
          << Describe(ColourAt(made.get(), x, y));
    }
  }

  BitmapPtr rotated(RotateNearest(source.get(), c.degrees));
  ASSERT_TRUE(rotated);
  const std::string path = (dir_ / "filtered.tif").string();
  ASSERT_TRUE(FreeImage_Save(FIF_TIFF, rotated.get(), path.c_str(), 0));
  uint32_t file_width = 0;
  uint32_t file_height = 0;
  const std::vector<Colour> file = ReadWithLibtiff(path, file_width,
                                                   file_height);
  ASSERT_FALSE(file.empty()) << "libtiff could not read " << path;
  ASSERT_EQ(file_width, FreeImage_GetWidth(rotated.get()));
  ASSERT_EQ(file_height, FreeImage_GetHeight(rotated.get()));

  // Outside the source: white at 24 bits, the last palette entry at 8.
  const Colour outside =
      c.palette ? Colour{FreeImage_GetPalette(made.get())[255].rgbRed,
                         FreeImage_GetPalette(made.get())[255].rgbGreen,
                         FreeImage_GetPalette(made.get())[255].rgbBlue}
                : Colour{255, 255, 255};
  int inside = 0;
  for (unsigned r = 0; r < file_height; ++r) {
    for (unsigned k = 0; k < file_width; ++k) {
      size_t x = 0;
      size_t y = 0;
      const bool in = ReferenceSourcePixel(width, height, file_width,
                                           file_height, c.degrees, k, r, x, y);
      inside += in ? 1 : 0;
      const Colour want = in ? ColourAt(made.get(), x, static_cast<unsigned>(y))
                             : outside;
      const Colour got = file[size_t{r} * file_width + k];
      ASSERT_EQ(got, want) << "column " << k << ", stored row " << r
                           << " of the written file: " << Describe(got)
                           << " instead of " << Describe(want);
    }
  }
  EXPECT_GT(inside, 0);
}

INSTANTIATE_TEST_SUITE_P(
    FormatsAndKinds, ColourOrderRotationTest,
    ::testing::Values(ColourCase{"tiff_24_bit_90", FIF_TIFF, false, 90.0},
                      ColourCase{"tiff_24_bit_30", FIF_TIFF, false, 30.0},
                      ColourCase{"tiff_palette_90", FIF_TIFF, true, 90.0},
                      ColourCase{"tiff_palette_30", FIF_TIFF, true, 30.0},
                      ColourCase{"png_24_bit_90", FIF_PNG, false, 90.0},
                      ColourCase{"png_24_bit_30", FIF_PNG, false, 30.0},
                      ColourCase{"png_palette_90", FIF_PNG, true, 90.0},
                      ColourCase{"png_palette_30", FIF_PNG, true, 30.0}),
    [](const ::testing::TestParamInfo<ColourCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
