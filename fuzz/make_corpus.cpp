// Writes the fuzz targets' seed corpus: `make_fuzz_corpus <dir>` fills
// <dir>/image with small images in every format the image library both
// writes and reads, at 8 and 24 bits (and a few depths and types the tool
// refuses), whole and cut short, and <dir>/angle with angle texts.

#include <FreeImage.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A width x height bitmap of `bpp` bits with a pattern that compresses
// neither to nothing nor to noise; 8-bit bitmaps get a grey palette.
FIBITMAP* MakePattern(FREE_IMAGE_TYPE type, int width, int height, int bpp) {
  FIBITMAP* bitmap = FreeImage_AllocateT(type, width, height, bpp);
  if (bitmap == nullptr) return nullptr;
  const unsigned pitch = FreeImage_GetPitch(bitmap);
  for (int y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(bitmap, y);
    for (unsigned i = 0; i < pitch; ++i) {
      row[i] = static_cast<BYTE>((i * 37 + y * 11) ^ (i * y));
    }
  }
  if (RGBQUAD* palette = FreeImage_GetPalette(bitmap)) {
    const unsigned colours = FreeImage_GetColorsUsed(bitmap);
    for (unsigned i = 0; i < colours; ++i) {
      const auto grey = static_cast<BYTE>(i * 255 / (colours - 1));
      palette[i] = RGBQUAD{grey, grey, grey, 0};
    }
  }
  return bitmap;
}

std::string SaveToBytes(FREE_IMAGE_FORMAT format, FIBITMAP* bitmap,
                        int flags = 0) {
  FIMEMORY* memory = FreeImage_OpenMemory();
  std::string bytes;
  if (FreeImage_SaveToMemory(format, bitmap, memory, flags)) {
    BYTE* data = nullptr;
    DWORD size = 0;
    FreeImage_AcquireMemory(memory, &data, &size);
    bytes.assign(reinterpret_cast<const char*>(data), size);
  }
  FreeImage_CloseMemory(memory);
  return bytes;
}

// The file, a copy with two bytes that make the image target turn it by
// `degrees`, and copies cut at a few points.
void WriteVariants(const fs::path& dir, const std::string& name,
                   const std::string& bytes, double degrees) {
  WriteFile(dir / name, bytes);
  const auto sixteenths = static_cast<uint16_t>(static_cast<int>(degrees * 16));
  WriteFile(dir / (name + "-turn"), bytes +
                                        static_cast<char>(sixteenths & 0xFF) +
                                        static_cast<char>(sixteenths >> 8));
  for (size_t cut : {size_t{8}, size_t{40}, bytes.size() / 2,
                     bytes.size() - bytes.size() / 8}) {
    if (cut > 1 && cut < bytes.size()) {
      WriteFile(dir / (name + "-cut" + std::to_string(cut)),
                bytes.substr(0, cut));
    }
  }
}

struct Kind {
  FREE_IMAGE_TYPE type;
  int bpp;
  const char* name;
};

void WriteImages(const fs::path& dir) {
  const Kind kinds[] = {{FIT_BITMAP, 8, "8"},     {FIT_BITMAP, 24, "24"},
                        {FIT_BITMAP, 1, "1"},     {FIT_BITMAP, 4, "4"},
                        {FIT_BITMAP, 32, "32"},   {FIT_UINT16, 16, "grey16"},
                        {FIT_FLOAT, 32, "float"}, {FIT_RGBF, 96, "rgbfloat"}};
  const double angles[] = {30, 90, -45, 180, 0.0625, 360};
  int count = 0;
  for (int i = 0; i < FreeImage_GetFIFCount(); ++i) {
    const auto format = static_cast<FREE_IMAGE_FORMAT>(i);
    if (!FreeImage_FIFSupportsReading(format) ||
        !FreeImage_FIFSupportsWriting(format)) {
      continue;
    }
    for (const Kind& kind : kinds) {
      if (!FreeImage_FIFSupportsExportType(format, kind.type) ||
          (kind.type == FIT_BITMAP &&
           !FreeImage_FIFSupportsExportBPP(format, kind.bpp))) {
        continue;
      }
      FIBITMAP* bitmap = MakePattern(kind.type, 13, 7, kind.bpp);
      const std::string bytes = SaveToBytes(format, bitmap);
      FreeImage_Unload(bitmap);
      if (bytes.empty()) continue;
      const std::string name = std::string(FreeImage_GetFormatFromFIF(format)) +
                               "-" + kind.name;
      WriteVariants(dir, name, bytes, angles[count++ % 6]);
    }
  }

  // Writer options that lead the readers into other decoders.
  struct Option {
    FREE_IMAGE_FORMAT format;
    int flags;
    const char* name;
  };
  const Option options[] = {{FIF_BMP, BMP_SAVE_RLE, "BMP-rle"},
                            {FIF_TARGA, TARGA_SAVE_RLE, "TARGA-rle"},
                            {FIF_PNG, PNG_INTERLACED, "PNG-interlaced"},
                            {FIF_JPEG, JPEG_PROGRESSIVE, "JPEG-progressive"},
                            {FIF_TIFF, TIFF_LZW, "TIFF-lzw"},
                            {FIF_TIFF, TIFF_PACKBITS, "TIFF-packbits"},
                            {FIF_TIFF, TIFF_ADOBE_DEFLATE, "TIFF-deflate"},
                            {FIF_TIFF, TIFF_JPEG, "TIFF-jpeg"},
                            {FIF_TIFF, TIFF_NONE, "TIFF-none"}};
  for (const Option& option : options) {
    for (int bpp : {8, 24}) {
      FIBITMAP* bitmap = MakePattern(FIT_BITMAP, 13, 7, bpp);
      const std::string bytes = SaveToBytes(option.format, bitmap,
                                            option.flags);
      FreeImage_Unload(bitmap);
      if (bytes.empty()) continue;
      WriteVariants(dir, std::string(option.name) + "-" + std::to_string(bpp),
                    bytes, angles[count++ % 6]);
    }
  }
}

void WriteAngles(const fs::path& dir) {
  const std::vector<std::string> texts = {
      "30",
      "-30.5",
      "+.5",
      "5.",
      "1d1",
      "1D+2",
      "2.5E-1",
      "7e",
      "7e+",
      "30.5xyz",
      "1.2.3",
      " \t\n\v\f\r12",
      "- 5",
      "abc",
      "",
      ".",
      "inf",
      "-infinity",
      "nan",
      "0x10",
      "0x1p3",
      "1e999",
      "-1e-999",
      "1e99999999999999999999",
      "0e99999999999999999999",
      "1.7976931348623158e308",
      "4.9406564584124654e-324",
      "2.5e-324",
      "2.2250738585072014e-308",
      "9007199254740993",
      "9007199254740993.00000000000000000000001",
      "-0",
      "0.1000000000000000055511151231257827021181583404541015625",
      "0." + std::string(400, '0') + "1e401",
      std::string(400, '9')};
  int n = 0;
  for (const std::string& text : texts) {
    WriteFile(dir / ("text" + std::to_string(n++)), text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  fs::create_directories(root / "image");
  fs::create_directories(root / "angle");
  WriteImages(root / "image");
  WriteAngles(root / "angle");
  return 0;
}
