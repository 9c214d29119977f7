// SPDX-License-Identifier: MIT
#ifndef SPINPIX_TESTS_TEST_SUPPORT_H_
#define SPINPIX_TESTS_TEST_SUPPORT_H_

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct BitmapDeleter {
  void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
using BitmapPtr = std::unique_ptr<FIBITMAP, BitmapDeleter>;

// A test with a new, empty directory `dir_` under /tmp, removed with all
// it holds after the test.
class TempDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path dir_;
};

// Bytes per pixel of an 8- or 24-bit bitmap.
unsigned BytesPerPixel(FIBITMAP* bitmap);

// A width x height bitmap of `bpp` bits (8 or 24) whose pixel bytes come
// from a generator seeded with `seed`; 8-bit bitmaps get an ascending grey
// palette.
BitmapPtr MakeRandomBitmap(unsigned width, unsigned height, unsigned bpp,
                           uint32_t seed);

// A 24-bit bitmap whose pixel (x, stored row y) holds the bytes x, y, 0x5A:
// each destination pixel then names the source pixel it was copied from.
BitmapPtr MakeCoordinateBitmap(unsigned width, unsigned height);

// Palettes of 256 entries; reserved bytes are set to `reserved`.
void SetGreyPalette(FIBITMAP* bitmap, bool descending, BYTE reserved = 0);
void SetColourPalette(FIBITMAP* bitmap, BYTE reserved = 0);

// Empty when both bitmaps have the same size, depth and pixel bytes (row
// padding excluded); otherwise a description of the first difference.
std::string ComparePixels(FIBITMAP* expected, FIBITMAP* actual);

// Empty when the first 256 palette entries of both bitmaps have the same
// red, green and blue; otherwise the first entry that differs.
std::string ComparePaletteColours(FIBITMAP* expected, FIBITMAP* actual);

// Runs `body` with standard output (fd 1) or standard error (fd 2)
// redirected to a temporary file and returns what it wrote.
std::string CaptureOutput(int fd, const std::function<void()>& body);

// A bitmap with the given size and depth and no pixel buffer, read with
// FIF_LOAD_NOPIXELS from a BMP header built in memory. Any side up to
// INT_MAX works, since no pixels are allocated.
BitmapPtr MakeHeaderOnlyBitmap(int width, int height, int bpp);

// True when the image library cannot read MakeHeaderOnlyBitmap's BMP header
// on a big-endian machine: Debian's FreeImage on s390x rejects every BMP
// ("Invalid magic number"), the library's own fault. Always false on
// little-endian machines, where such a failure is a test failure. Tests
// that need a header-only bitmap skip with kLibraryRejectsBmp when it holds.
bool LibraryRejectsBmpHere();
extern const char kLibraryRejectsBmp[];

// The bytes of a BMP file header and info header declaring width x height x
// bpp, uncompressed or with the info header's `compression` (1: RLE8), with
// a zero palette for 8 bits or fewer and without pixel data.
std::string BmpHeader(int width, int height, int bpp, uint32_t compression = 0);

// The bytes of an 8-bit PCX of `width` (a multiple of 63) x `height`
// pixels of index 0, in runs of 63 bytes, the longest a count byte holds,
// with a grey 256-colour palette at the end: the densest PCX there is (the
// library cannot write PCX).
std::string LongestRunsPcx(unsigned width, unsigned height);

// Creates folders under `base` as needed and returns a path below `base` of
// exactly `length` bytes that ends in `suffix`; the file itself is not made.
std::string MakePathOfLength(const std::string& base, size_t length,
                             const std::string& suffix);

// `value` as four big-endian bytes.
std::string BigEndian32(uint32_t value);

// A PNG chunk: its length, `type`, `data` and CRC.
std::string MakePngChunk(const std::string& type, const std::string& data);

// A PNG of `rows` (each row's packed samples, without the filter byte),
// `depth` bits per sample of colour type `colour_type` (0 grey, 2 RGB,
// 3 palette), with `before_data` (whole chunks) ahead of its palette,
// `palette` (PLTE data) and `transparency` (tRNS data) where not empty, and
// `after_palette` (whole chunks) between those and the image data. Empty
// when the rows could not be compressed.
std::string MakePng(unsigned width, int depth, int colour_type,
                    const std::vector<std::string>& rows,
                    const std::string& before_data,
                    const std::string& palette = "",
                    const std::string& transparency = "",
                    const std::string& after_palette = "");

// libtiff's version at run time, from TIFFGetVersion() ("LIBTIFF, Version
// 4.7.0 ..."), as major * 10000 + minor * 100 + micro: 40500 for Debian 12's
// 4.5.0; 0 when the text does not parse.
int LibtiffVersion();

// The version of OpenEXR that the image library runs with, in the same form,
// from OpenEXR's own exr_get_library_version() looked up among the loaded
// libraries; 0 when none of them has it (OpenEXR before 3.1, or an image
// library built without EXR).
int OpenExrVersion();

#endif  // SPINPIX_TESTS_TEST_SUPPORT_H_
