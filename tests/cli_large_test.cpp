// SPDX-License-Identifier: MIT
// The densest legitimate files, at 20000 x 20000: all-zero pictures saved by
// the library with each of its codings (and a PCX of the longest runs, which
// it cannot write), each decoding to hundreds of megabytes from a few. The
// bound on what a file can hold must let every one of them through: the
// tool turns each by 0 degrees into an exact copy. Labelled "large" (up to
// 1.2 GB per picture, about 4 GB for the tool and its reader at once) and
// run by .ci/large.

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "image_io.h"
#include "test_support.h"

#ifndef SPINPIX_EXE
#error "SPINPIX_EXE must name the built tool"
#endif

namespace {

namespace fs = std::filesystem;

constexpr unsigned kSide = 20000;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct DenseCase {
  const char* name;
  FREE_IMAGE_FORMAT format;  // FIF_PCX: made here
  unsigned bpp;
  int flags;
  const char* file;
};

void PrintTo(const DenseCase& c, std::ostream* out) { *out << c.name; }

class DenseFileTest : public TempDirectoryTest,
                      public ::testing::WithParamInterface<DenseCase> {
 protected:
  void SetUp() override {
    // Keep libtiff's probing noise out of the test log when reading back.
    TIFFSetErrorHandler(ReportTiffError);
    TIFFSetWarningHandler(ReportTiffWarning);
    TempDirectoryTest::SetUp();
  }
};

TEST_P(DenseFileTest, TurnsByZeroIntoAnExactCopy) {
  const DenseCase& c = GetParam();
  const fs::path input = dir_ / c.file;
  BitmapPtr source;
  if (c.format == FIF_PCX) {
    std::ofstream(input, std::ios::binary) << LongestRunsPcx(63 * 320, kSide);
    source.reset(FreeImage_Load(FIF_PCX, input.c_str(), 0));
  } else {
    source.reset(FreeImage_Allocate(kSide, kSide, static_cast<int>(c.bpp)));
    ASSERT_TRUE(source);
    ASSERT_TRUE(FreeImage_Save(c.format, source.get(), input.c_str(), c.flags));
  }
  ASSERT_TRUE(source);
  const std::string command = "cd '" + dir_.string() +
                              "' && '" SPINPIX_EXE "' '" + c.file +
                              "' 0 >out.txt 2>err.txt";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(ReadText(dir_ / "out.txt"), "")
      << fs::file_size(input) << "-byte file";
  EXPECT_EQ(ReadText(dir_ / "err.txt"), "");
  BitmapPtr written(
      FreeImage_Load(FIF_TIFF, (dir_ / "filtered.tif").c_str(), 0));
  ASSERT_TRUE(written);
  EXPECT_EQ(ComparePixels(source.get(), written.get()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Densest, DenseFileTest,
    ::testing::Values(
        DenseCase{"png_8", FIF_PNG, 8, PNG_Z_BEST_COMPRESSION, "zero.png"},
        DenseCase{"tiff_24_none", FIF_TIFF, 24, TIFF_NONE, "zero.tif"},
        DenseCase{"tiff_24_lzw", FIF_TIFF, 24, TIFF_LZW, "zero.tif"},
        DenseCase{"tiff_24_deflate", FIF_TIFF, 24, TIFF_DEFLATE, "zero.tif"},
        DenseCase{"tiff_24_adobe_deflate", FIF_TIFF, 24, TIFF_ADOBE_DEFLATE,
                  "zero.tif"},
        DenseCase{"tiff_24_packbits", FIF_TIFF, 24, TIFF_PACKBITS, "zero.tif"},
        DenseCase{"gif_one_colour", FIF_GIF, 8, 0, "zero.gif"},
        DenseCase{"tga_one_run", FIF_TARGA, 24, TARGA_SAVE_RLE, "zero.tga"},
        DenseCase{"pcx_longest_runs", FIF_PCX, 8, 0, "runs.pcx"}),
    [](const ::testing::TestParamInfo<DenseCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace

namespace {

// The densest JPEG there is, as cjpeg makes it: one colour, Y sampled 4 x 1,
// Cb 1 x 4 and Cr 1 x 1 (9 blocks in a 32 x 32 MCU), progressive with one
// DC scan and nothing else, some 2,700 bytes of pixels per byte at 8192 x
// 8192. The tool turns it by 0 degrees into what the library reads of it.
TEST_F(DenseFileTest, DensestJpegTurnsByZeroIntoAnExactCopy) {
  if (std::system("command -v cjpeg > /dev/null") != 0) {
    GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) is not installed";
  }
  constexpr unsigned kJpegSide = 8192;
  {
    std::ofstream ppm(dir_ / "flat.ppm", std::ios::binary);
    ppm << "P6 " << kJpegSide << " " << kJpegSide << " 255\n";
    const std::string row(size_t{kJpegSide} * 3, '\0');
    for (unsigned y = 0; y < kJpegSide; ++y) ppm << row;
  }
  std::ofstream(dir_ / "dc.scans") << "0,1,2: 0-0, 0, 0;\n";
  const std::string make = "cd '" + dir_.string() +
                           "' && cjpeg -optimize -progressive -scans dc.scans "
                           "-sample 4x1,1x4,1x1 flat.ppm > dense.jpg && "
                           "rm flat.ppm";
  ASSERT_EQ(std::system(make.c_str()), 0);
  BitmapPtr source(FreeImage_Load(FIF_JPEG, (dir_ / "dense.jpg").c_str(), 0));
  ASSERT_TRUE(source);
  const uint64_t pixels = uint64_t{FreeImage_GetPitch(source.get())} *
                          FreeImage_GetHeight(source.get());
  EXPECT_GT(pixels / fs::file_size(dir_ / "dense.jpg"), 2560u)
      << "not denser than the old bound allowed";
  const std::string command = "cd '" + dir_.string() +
                              "' && '" SPINPIX_EXE
                              "' dense.jpg 0 >out.txt 2>err.txt";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(ReadText(dir_ / "out.txt"), "");
  EXPECT_EQ(ReadText(dir_ / "err.txt"), "");
  BitmapPtr written(
      FreeImage_Load(FIF_TIFF, (dir_ / "filtered.tif").c_str(), 0));
  ASSERT_TRUE(written);
  EXPECT_EQ(ComparePixels(source.get(), written.get()), "");
}

}  // namespace
