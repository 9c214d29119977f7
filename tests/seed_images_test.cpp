// SPDX-License-Identifier: MIT
// The fuzzers' seed images: every hand-made file, and every library-written
// one, loads through the library from a file, as the tool reads it, in the
// format it is meant to be in and with the size it was made at.

#include "seed_images.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

namespace fs = std::filesystem;

struct Expected {
  const char* name;
  FREE_IMAGE_FORMAT format;
  unsigned width;
  unsigned height;
  unsigned bpp;
};

// The library-written seeds, the sized ones after the others. The library's
// PSD writer loses a block on every save; under LeakSanitizer what the
// writers allocate here is not counted.
std::vector<SeedImage> WrittenSeeds() {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
#endif
  std::vector<SeedImage> images = LibraryWrittenImages();
  for (SeedImage& image : LibraryWrittenSizedImages()) {
    images.push_back(std::move(image));
  }
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  return images;
}

class SeedImagesTest : public TempDirectoryTest {
 protected:
  // Writes `image` to a file named after it, with its format's extension.
  fs::path Write(const SeedImage& image) {
    fs::path path = dir_ / (image.name + "." + FirstExtension(image.format));
    WriteFile(path, image.bytes);
    return path;
  }

  // The format from the file's content, failing that from its name.
  static FREE_IMAGE_FORMAT DetectAsTheToolDoes(const fs::path& path) {
    const FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path.c_str(), 0);
    return format != FIF_UNKNOWN ? format
                                 : FreeImage_GetFIFFromFilename(path.c_str());
  }

  // Loads `image` from a file named after it, with the format chosen as the
  // tool chooses it, and checks format, size and depth.
  void ExpectLoads(const SeedImage& image, FREE_IMAGE_FORMAT format,
                   unsigned width, unsigned height, unsigned bpp) {
    const fs::path path = Write(image);
    const FREE_IMAGE_FORMAT detected = DetectAsTheToolDoes(path);
    EXPECT_EQ(detected, format) << image.name;
    FIBITMAP* bitmap = FreeImage_Load(detected, path.c_str(), 0);
    ASSERT_NE(bitmap, nullptr) << image.name;
    EXPECT_EQ(FreeImage_GetWidth(bitmap), width) << image.name;
    EXPECT_EQ(FreeImage_GetHeight(bitmap), height) << image.name;
    EXPECT_EQ(FreeImage_GetBPP(bitmap), bpp) << image.name;
    FreeImage_Unload(bitmap);
  }
};

TEST_F(SeedImagesTest, HandMadeImagesLoadInTheirFormat) {
  const Expected expected[] = {
      {"KOALA", FIF_KOALA, 320, 200, 4}, {"IFF-8", FIF_LBM, 13, 7, 8},
      {"IFF-24", FIF_LBM, 13, 7, 24},    {"MNG-24", FIF_MNG, 13, 7, 24},
      {"PCD", FIF_PCD, 768, 512, 24},    {"PCX-8", FIF_PCX, 13, 7, 8},
      {"PCX-24", FIF_PCX, 13, 7, 24},    {"RAS-8", FIF_RAS, 13, 7, 8},
      {"RAS-24", FIF_RAS, 13, 7, 24},    {"CUT", FIF_CUT, 13, 7, 8},
      {"XBM", FIF_XBM, 13, 7, 1},        {"DDS-24", FIF_DDS, 13, 7, 24},
      {"DDS-dxt1", FIF_DDS, 16, 8, 32},  {"SGI-8", FIF_SGI, 13, 7, 8},
      {"SGI-24", FIF_SGI, 13, 7, 24},    {"PICT-8", FIF_PICT, 13, 7, 8},
      {"PICT-32", FIF_PICT, 13, 7, 32},  {"RAW", FIF_RAW, 640, 480, 48}};
  const std::vector<SeedImage> images = HandMadeImages();
  ASSERT_EQ(images.size(), std::size(expected));
  for (size_t i = 0; i < images.size(); ++i) {
    ASSERT_EQ(images[i].name, expected[i].name);
    ExpectLoads(images[i], expected[i].format, expected[i].width,
                expected[i].height, expected[i].bpp);
  }
}

// Each library-written seed but the few the library cannot read back
// itself (PSD at 1 and 8 bits and as floating point, RLE-compressed 8-bit
// BMP; 8-bit JNG, whose writer writes past a heap block, reads back or not
// depending on the heap) loads as its own format at the size it was
// written.
TEST_F(SeedImagesTest, LibraryWrittenImagesLoadBack) {
  const std::vector<std::string> unreadable = {"PSD-1", "PSD-8", "PSD-float",
                                               "BMP-rle-8", "JNG-8"};
  const std::vector<SeedImage> images = WrittenSeeds();
  std::vector<FREE_IMAGE_FORMAT> formats;
  for (const SeedImage& image : images) {
    if (std::find(unreadable.begin(), unreadable.end(), image.name) !=
        unreadable.end()) {
      continue;
    }
    if (std::find(formats.begin(), formats.end(), image.format) ==
        formats.end()) {
      formats.push_back(image.format);
    }
    const bool sized = image.format == FIF_ICO || image.format == FIF_J2K ||
                       image.format == FIF_JP2;
    const unsigned side = image.format == FIF_ICO ? 16 : 64;
    // The PNM writers write one of the PNM formats by depth, whose content
    // then names it: detection gives a PNM format, not always the writer's.
    const bool pnm = image.name.rfind("PBM", 0) == 0 ||
                     image.name.rfind("PGM", 0) == 0 ||
                     image.name.rfind("PPM", 0) == 0;
    const fs::path path = Write(image);
    const FREE_IMAGE_FORMAT detected = DetectAsTheToolDoes(path);
    if (!pnm) {
      EXPECT_EQ(detected, image.format) << image.name;
    }
    FIBITMAP* bitmap = FreeImage_Load(detected, path.c_str(), 0);
    ASSERT_NE(bitmap, nullptr) << image.name;
    EXPECT_EQ(FreeImage_GetWidth(bitmap), sized ? side : 13U) << image.name;
    EXPECT_EQ(FreeImage_GetHeight(bitmap), sized ? side : 7U) << image.name;
    FreeImage_Unload(bitmap);
  }
  // All the formats the library both reads and writes but JPEG-XR, whose
  // writer fails at every size.
  size_t writable = 0;
  for (int i = 0; i < FreeImage_GetFIFCount(); ++i) {
    const auto format = static_cast<FREE_IMAGE_FORMAT>(i);
    if (FreeImage_FIFSupportsReading(format) &&
        FreeImage_FIFSupportsWriting(format)) {
      ++writable;
    }
  }
  EXPECT_EQ(formats.size(), writable - 1);
}

}  // namespace
