// SPDX-License-Identifier: MIT
#include "seed_images.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

// Builds seed images for the fuzz corpus by painting a patterned bitmap, saving it through
// FreeImage into memory and keeping the encoded bytes under a name. LibraryWrittenImages asks the
// library which formats and depths it can write, while LibraryWrittenSizedImages simply tries a
// fixed table. In both, an empty byte string means no seed, and that entry is dropped. One kind of
// save runs in a forked child, which sends its bytes back through a pipe so that the parent's heap
// stays untouched.
void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

FIBITMAP* MakePattern(FREE_IMAGE_TYPE type, int width, int height, int bpp) {
  FIBITMAP* bitmap = FreeImage_AllocateT(type, width, height, bpp);
  if (bitmap == nullptr) return nullptr;
  // The pitch is the row's full length in bytes, padding included, so the fill below suits any
  // type and depth without knowing the pixel layout.
  const unsigned pitch = FreeImage_GetPitch(bitmap);
  for (int y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(bitmap, y);
    for (unsigned i = 0; i < pitch; ++i) {
      // The cast keeps the low 8 bits: at i = 10, y = 2 the sum is 392, XOR 20 gives 412, and 156
      // is stored.
      row[i] = static_cast<BYTE>((i * 37 + y * 11) ^ (i * y));
    }
  }
  // Bitmaps without a palette give null here and are left as they are.
  if (RGBQUAD* palette = FreeImage_GetPalette(bitmap)) {
    const unsigned colours = FreeImage_GetColorsUsed(bitmap);
    for (unsigned i = 0; i < colours; ++i) {
      // Spreads the greys evenly from 0 to 255: with 16 colours entry 5 becomes 5 * 255 / 15 = 85,
      // with 2 colours the entries are 0 and 255.
      const auto grey = static_cast<BYTE>(i * 255 / (colours - 1));
      palette[i] = RGBQUAD{grey, grey, grey, 0};
    }
  }
  return bitmap;
}

std::string SaveToBytes(FREE_IMAGE_FORMAT format, FIBITMAP* bitmap, int flags) {
  FIMEMORY* memory = FreeImage_OpenMemory();
  std::string bytes;
  if (FreeImage_SaveToMemory(format, bitmap, memory, flags)) {
    BYTE* data = nullptr;
    DWORD size = 0;
    FreeImage_AcquireMemory(memory, &data, &size);
    // The acquired pointer refers to the stream's own buffer, so the bytes must be copied before
    // the stream is closed.
    bytes.assign(reinterpret_cast<const char*>(data), size);
  }
  FreeImage_CloseMemory(memory);
  return bytes;
}

namespace {

// SaveToBytes in a child process, whose heap alone the save may corrupt;
// an empty string when the child cannot be made or fails.
std::string SaveToBytesInChild(FREE_IMAGE_FORMAT format, FIBITMAP* bitmap,
                               int flags) {
  int channel[2];
  if (pipe(channel) != 0) return "";
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    const std::string bytes = SaveToBytes(format, bitmap, flags);
    size_t done = 0;
    while (done < bytes.size()) {
      // A pipe may take only part of the data, so the loop goes on from what was accepted.
      const ssize_t written = write(channel[1], bytes.data() + done,
                                    bytes.size() - done);
      if (written <= 0) _exit(1);
      done += static_cast<size_t>(written);
    }
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be flushed twice.
    _exit(0);
  }
  // While the parent still held a write end, its read loop would never see the end of the data.
  close(channel[1]);
  std::string bytes;
  if (child > 0) {
    char buffer[4096];
    ssize_t got = 0;
    // The pipe is drained before waitpid, because a child blocked on a full pipe would never exit.
    while ((got = read(channel[0], buffer, sizeof buffer)) > 0) {
      bytes.append(buffer, static_cast<size_t>(got));
    }
    int status = 0;
    // A child that crashed or failed may have sent part of a file, so what arrived is thrown away.
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      bytes.clear();
    }
  }
  close(channel[0]);
  return bytes;
}

// The library's PSD writer, at 1 bit per pixel, writes two bytes outside
// any block it holds: into whatever the heap gives out next, which, as the
// C library lays out its heap (Debian 13's does), can be the bytes of a seed
// made later.
bool SavesOutsideItsBlocks(FREE_IMAGE_FORMAT format, FREE_IMAGE_TYPE type,
                           int bpp) {
  return format == FIF_PSD && type == FIT_BITMAP && bpp == 1;
}

struct Kind {
  FREE_IMAGE_TYPE type;
  int bpp;
  const char* name;
};

struct Option {
  FREE_IMAGE_FORMAT format;
  int flags;
  const char* name;
};

}  // namespace

std::vector<SeedImage> LibraryWrittenImages() {
  // The order matters beyond this function: make_corpus.cpp picks each image's angle by its
  // position modulo 6, so an entry added in the middle shifts the angles of those after it.
  const Kind kinds[] = {{FIT_BITMAP, 8, "8"},     {FIT_BITMAP, 24, "24"},
                        {FIT_BITMAP, 1, "1"},     {FIT_BITMAP, 4, "4"},
                        {FIT_BITMAP, 32, "32"},   {FIT_UINT16, 16, "grey16"},
                        {FIT_FLOAT, 32, "float"}, {FIT_RGBF, 96, "rgbfloat"}};
  std::vector<SeedImage> images;
  for (int i = 0; i < FreeImage_GetFIFCount(); ++i) {
    const auto format = static_cast<FREE_IMAGE_FORMAT>(i);
    if (!FreeImage_FIFSupportsReading(format) ||
        !FreeImage_FIFSupportsWriting(format)) {
      continue;
    }
    for (const Kind& kind : kinds) {
      // Depth is asked about only for FIT_BITMAP; for the other types the type itself settles it.
      if (!FreeImage_FIFSupportsExportType(format, kind.type) ||
          (kind.type == FIT_BITMAP &&
           !FreeImage_FIFSupportsExportBPP(format, kind.bpp))) {
        continue;
      }
      FIBITMAP* bitmap = MakePattern(kind.type, 13, 7, kind.bpp);
      std::string bytes = SavesOutsideItsBlocks(format, kind.type, kind.bpp)
                              ? SaveToBytesInChild(format, bitmap, 0)
                              : SaveToBytes(format, bitmap);
      FreeImage_Unload(bitmap);
      if (bytes.empty()) continue;
      images.push_back(
          {std::string(FreeImage_GetFormatFromFIF(format)) + "-" + kind.name,
           format, std::move(bytes)});
    }
  }

  // Writer options that lead the readers into other decoders.
  const Option options[] = {{FIF_BMP, BMP_SAVE_RLE, "BMP-rle"},
                            {FIF_TARGA, TARGA_SAVE_RLE, "TARGA-rle"},
                            {FIF_PNG, PNG_INTERLACED, "PNG-interlaced"},
                            {FIF_JPEG, JPEG_PROGRESSIVE, "JPEG-progressive"},
                            {FIF_TIFF, TIFF_LZW, "TIFF-lzw"},
                            {FIF_TIFF, TIFF_PACKBITS, "TIFF-packbits"},
                            {FIF_TIFF, TIFF_ADOBE_DEFLATE, "TIFF-deflate"},
                            {FIF_TIFF, TIFF_JPEG, "TIFF-jpeg"},
                            {FIF_TIFF, TIFF_NONE, "TIFF-none"}};
  // No support check here: a refused save comes back empty and is skipped. Names take the depth as
  // a suffix, such as "TIFF-lzw-8", which keeps the two depths in separate corpus files.
  for (const Option& option : options) {
    for (int bpp : {8, 24}) {
      FIBITMAP* bitmap = MakePattern(FIT_BITMAP, 13, 7, bpp);
      std::string bytes = SaveToBytes(option.format, bitmap, option.flags);
      FreeImage_Unload(bitmap);
      if (bytes.empty()) continue;
      images.push_back({std::string(option.name) + "-" + std::to_string(bpp),
                        option.format, std::move(bytes)});
    }
  }
  return images;
}

std::vector<SeedImage> LibraryWrittenSizedImages() {
  struct Sized {
    FREE_IMAGE_FORMAT format;
    int side;
    int bpp;
  };
  const Sized sized[] = {{FIF_ICO, 16, 8}, {FIF_ICO, 16, 24}, {FIF_ICO, 16, 32},
                         {FIF_J2K, 64, 8}, {FIF_J2K, 64, 24}, {FIF_JP2, 64, 8},
                         {FIF_JP2, 64, 24}};
  std::vector<SeedImage> images;
  for (const Sized& entry : sized) {
    FIBITMAP* bitmap = MakePattern(FIT_BITMAP, entry.side, entry.side,
                                   entry.bpp);
    std::string bytes = SaveToBytes(entry.format, bitmap);
    FreeImage_Unload(bitmap);
    if (bytes.empty()) continue;
    images.push_back({std::string(FreeImage_GetFormatFromFIF(entry.format)) +
                          "-" + std::to_string(entry.bpp),
                      entry.format, std::move(bytes)});
  }
  return images;
}

std::string FirstExtension(FREE_IMAGE_FORMAT format) {
  const char* list = FreeImage_GetFIFExtensionList(format);
  if (list == nullptr || *list == '\0') return "bin";
  const std::string extensions = list;
  // A list such as "jpg,jif" gives "jpg"; without a comma, find returns npos and substr keeps the
  // whole text.
  return extensions.substr(0, extensions.find(','));
}
