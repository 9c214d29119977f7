// SPDX-License-Identifier: MIT
#ifndef SPINPIX_FUZZ_SEED_IMAGES_H_
#define SPINPIX_FUZZ_SEED_IMAGES_H_

// Small, valid image files of every format the image library reads, for the
// fuzzers' seeds: written by the library where it can write the format, put
// together byte by byte from the format's published layout where it cannot.

#include <FreeImage.h>

#include <filesystem>
#include <string>
#include <vector>

// One seed file: a name without extension (the format's name and what
// varies, e.g. "PNG-24"), the format it is written in, and its bytes.
struct SeedImage {
  std::string name;
  FREE_IMAGE_FORMAT format;
  std::string bytes;
};

// Writes `bytes` to `path`, replacing the file.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

// A width x height bitmap of `type` and `bpp` bits with a pattern that
// compresses neither to nothing nor to noise; 8-bit bitmaps get a grey
// palette. Returns a bitmap the caller releases, or null.
FIBITMAP* MakePattern(FREE_IMAGE_TYPE type, int width, int height, int bpp);

// `bitmap` saved in `format` with `flags`, or an empty string when the
// library refuses the save.
std::string SaveToBytes(FREE_IMAGE_FORMAT format, FIBITMAP* bitmap,
                        int flags = 0);

// 13 x 7 images in every format the library both writes and reads, at each
// depth and type of a fixed list that the format's writer takes (8 and 24
// bits, and a few the tool refuses), then a few writer options that lead the
// readers into other decoders. The order is fixed.
std::vector<SeedImage> LibraryWrittenImages();

// Images in the formats whose writer refuses 13 x 7: icons of 16 x 16 (ICO)
// and JPEG 2000 code streams and files of 64 x 64 (J2K, JP2), at 8 and 24
// bits (and 32 for icons). JPEG-XR is missing: its writer fails at every
// size tried.
std::vector<SeedImage> LibraryWrittenSizedImages();

// Files in the formats that the library reads but cannot write (KOALA, IFF,
// MNG, PCD, PCX, RAS, CUT, XBM, DDS, SGI, PICT, RAW), made from each format's
// published layout, one or more per format. Each is meant to load through
// the library; the fuzzer checks that it does before using it.
std::vector<SeedImage> HandMadeImages();

// The extension the library lists first for `format` ("bin" for none).
std::string FirstExtension(FREE_IMAGE_FORMAT format);

#endif  // SPINPIX_FUZZ_SEED_IMAGES_H_
