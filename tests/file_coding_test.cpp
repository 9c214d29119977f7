// SPDX-License-Identifier: MIT
// What a file's header says of its coding, read from files that the library
// (or libtiff) writes here, and from files cut or changed by hand.
#include "file_coding.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "read_bounds.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

struct FileCloser {
  // unique_ptr calls its deleter for a non-null pointer alone, so a failed fopen never reaches
  // fclose, which must not be given null.
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string ReadBytes(const fs::path& path) {
  // A file that cannot be opened gives an empty string, not an error. The stream-buffer iterators
  // take raw bytes, so whitespace and NULs survive.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file, so a caller can open the path again at once. Earlier content is replaced.
  std::ofstream(path, std::ios::binary) << bytes;
}

uint32_t CodingOf(FREE_IMAGE_FORMAT format, const fs::path& path) {
  FilePtr file(std::fopen(path.c_str(), "rb"));
  // 0 is also the right answer for a plain BMP or a PNG, so this expectation is what tells a
  // failed open from a real result. ASSERT_TRUE cannot stand here, since it needs a function
  // returning void.
  EXPECT_TRUE(file);
  return file ? ReadFileCoding(format, file.get()) : 0;
}

// A 64 x 48 noisy image of `bpp` bits (1: alternate black and white rows)
// saved by the library with `flags`; changed by `edit` when given.
struct CodingCase {
  const char* name;
  FREE_IMAGE_FORMAT format;
  unsigned bpp;
  int flags;
  // The scale depends on the format: an LZW TIFF expects 5, a run-length BMP 1, a progressive JPEG
  // 0xC2.
  uint32_t coding;
  std::string (*edit)(const std::string& bytes) = nullptr;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name on failure instead
// of the struct's raw bytes.
void PrintTo(const CodingCase& c, std::ostream* out) { *out << c.name; }

class FileCodingTest : public TempDirectoryTest,
                       public ::testing::WithParamInterface<CodingCase> {};

TEST_P(FileCodingTest, IsWhatTheHeaderSays) {
  const CodingCase& c = GetParam();
  BitmapPtr image;
  if (c.bpp == 1) {
    image.reset(FreeImage_Allocate(64, 48, 1));
    for (unsigned y = 0; y < 48; y += 2) {
      // 64 pixels of one bit are 8 bytes, so this fills the whole row; the odd rows keep the zeros
      // they were allocated with.
      std::fill_n(FreeImage_GetScanLine(image.get(), static_cast<int>(y)), 8,
                  BYTE{0xFF});
    }
  } else {
    image = MakeRandomBitmap(64, 48, c.bpp, 5);
  }
  const fs::path path = dir_ / "image";
  ASSERT_TRUE(FreeImage_Save(c.format, image.get(), path.c_str(), c.flags));
  // The argument is evaluated first, so the file is read in full and closed before WriteBytes
  // truncates the same path.
  if (c.edit != nullptr) WriteBytes(path, c.edit(ReadBytes(path)));
  EXPECT_EQ(CodingOf(c.format, path), c.coding);
}

// A count past the end gives the whole string. The cuts used below fall inside the headers: 6
// bytes end within TIFF's 8-byte header, and 30 bytes of a BMP (14 of file header, 16 of info
// header) end just before the compression field.
std::string FirstBytes(const std::string& bytes, size_t count) {
  return bytes.substr(0, count);
}

// The baseline frame marker turned into the arithmetic-coded one.
std::string MadeArithmetic(const std::string& bytes) {
  std::string changed = bytes;
  const size_t at = changed.find("\xFF\xC0");
  // The match is two bytes long, so at + 1 is in range. The entropy-coded data stays as it was, so
  // the result suits a test of the header but not decoding. Without a match the bytes come back
  // unchanged, and the case would fail on its expected 0xC9.
  if (at != std::string::npos) changed[at + 1] = '\xC9';
  return changed;
}

INSTANTIATE_TEST_SUITE_P(
    Files, FileCodingTest,
    ::testing::Values(
        CodingCase{"tiff_none", FIF_TIFF, 24, TIFF_NONE, 1},
        CodingCase{"tiff_lzw", FIF_TIFF, 24, TIFF_LZW, 5},
        CodingCase{"tiff_deflate", FIF_TIFF, 8, TIFF_DEFLATE, 32946},
        CodingCase{"tiff_adobe_deflate", FIF_TIFF, 24, TIFF_ADOBE_DEFLATE, 8},
        CodingCase{"tiff_packbits", FIF_TIFF, 8, TIFF_PACKBITS, 32773},
        CodingCase{"tiff_fax4", FIF_TIFF, 1, TIFF_CCITTFAX4, 4},
        CodingCase{"tiff_jpeg", FIF_TIFF, 24, TIFF_JPEG, 7},
        CodingCase{"tiff_cut_in_header", FIF_TIFF, 24, TIFF_NONE,
                   kUnknownCoding,
                   [](const std::string& b) { return FirstBytes(b, 6); }},
        CodingCase{"bmp", FIF_BMP, 24, 0, 0},
        CodingCase{"bmp_rle8", FIF_BMP, 8, BMP_SAVE_RLE, 1},
        CodingCase{"bmp_cut_in_info_header", FIF_BMP, 24, 0, kUnknownCoding,
                   [](const std::string& b) { return FirstBytes(b, 30); }},
        CodingCase{"jpeg_baseline", FIF_JPEG, 24, 0, 0xC0},
        CodingCase{"jpeg_progressive", FIF_JPEG, 24, JPEG_PROGRESSIVE, 0xC2},
        CodingCase{"jpeg_arithmetic", FIF_JPEG, 8, 0, 0xC9, MadeArithmetic},
        CodingCase{"jpeg_cut_before_frame", FIF_JPEG, 24, 0, kUnknownCoding,
                   [](const std::string& b) { return FirstBytes(b, 20); }},
        CodingCase{"png", FIF_PNG, 24, 0, 0}),
    [](const ::testing::TestParamInfo<CodingCase>& info) {
      // This becomes part of the test's name, so case names must be unique and hold only letters,
      // digits and underscores.
      return std::string(info.param.name);
    });

// A strip that was never written has no bytes, and the library reads it as
// blank: the file says nothing of how large its image can be.
TEST_F(FileCodingTest, TiffWithAnEmptyStripIsSparse) {
  const fs::path path = dir_ / "sparse.tif";
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 64);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 64);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  // 64 rows at 16 a strip make four strips, numbered 0 to 3.
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16);
  // One 8-bit sample per pixel makes a full strip 64 * 16 = 1024 bytes before compression.
  std::vector<unsigned char> strip(size_t{64} * 16, 7);
  // Strip 2 is left out on purpose. A later strip is still written, so the gap lies inside the
  // image and not at its end.
  for (const uint32_t written : {0u, 1u, 3u}) {
    ASSERT_GT(TIFFWriteEncodedStrip(tiff, written, strip.data(),
                                    static_cast<tmsize_t>(strip.size())),
              0);
  }
  // Closing writes the directory with the strip sizes, so it has to come before the file is read
  // back.
  TIFFClose(tiff);
  EXPECT_EQ(CodingOf(FIF_TIFF, path), kSparseTiff);
}

TEST_F(FileCodingTest, JpegMarkerIsTheFrameBeforeTheScan) {
  BitmapPtr image = MakeRandomBitmap(16, 16, 8, 2);
  const fs::path path = dir_ / "image.jpg";
  ASSERT_TRUE(FreeImage_Save(FIF_JPEG, image.get(), path.c_str(), 0));
  FilePtr file(std::fopen(path.c_str(), "rb"));
  ASSERT_TRUE(file);
  // Saving with flags 0 gives a baseline file, the same 0xC0 that the jpeg_baseline case expects
  // through ReadFileCoding.
  EXPECT_EQ(JpegFrameMarker(file.get()), 0xC0);
  // Not a JPEG at all.
  const fs::path other = dir_ / "other";
  WriteBytes(other, "\x89PNG\r\n\x1a\n");
  FilePtr png(std::fopen(other.c_str(), "rb"));
  EXPECT_EQ(JpegFrameMarker(png.get()), -1);
}

// The first frame's own size, which is what the library allocates, not the
// logical screen's.
TEST_F(FileCodingTest, GifFrameSizeIsTheFirstImageDescriptors) {
  BitmapPtr image = MakeRandomBitmap(60, 40, 8, 4);
  const fs::path path = dir_ / "image.gif";
  ASSERT_TRUE(FreeImage_Save(FIF_GIF, image.get(), path.c_str(), 0));
  std::string bytes = ReadBytes(path);
  // The replacement below covers bytes 6 to 9, after the six-byte signature.
  ASSERT_GT(bytes.size(), 10u);
  // Sizes are 16-bit with the low byte first, so 64 00 is 100. The explicit length 4 keeps the
  // NULs, at which a plain C string would end.
  bytes.replace(6, 4, std::string("\x64\x00\x64\x00", 4));  // 100 x 100
  WriteBytes(path, bytes);
  // The library's own bitmap serves as the reference for what it allocates from the changed file.
  BitmapPtr read(FreeImage_Load(FIF_GIF, path.c_str(), 0));
  ASSERT_TRUE(read);
  unsigned width = 0;
  unsigned height = 0;
  FilePtr file(std::fopen(path.c_str(), "rb"));
  ASSERT_TRUE(file);
  ASSERT_TRUE(ReadGifFrameSize(file.get(), width, height));
  EXPECT_EQ(width, FreeImage_GetWidth(read.get()));
  EXPECT_EQ(height, FreeImage_GetHeight(read.get()));
  // The literal sizes also rule out that both readers agree on the screen's 100 x 100.
  EXPECT_EQ(width, 60u);
  EXPECT_EQ(height, 40u);

  // The screen descriptor alone: no frame.
  WriteBytes(path, bytes.substr(0, 13));
  FilePtr cut(std::fopen(path.c_str(), "rb"));
  EXPECT_FALSE(ReadGifFrameSize(cut.get(), width, height));
}

}  // namespace
