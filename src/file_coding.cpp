// SPDX-License-Identifier: MIT
#include "file_coding.h"

#include <sys/stat.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>

#include "header_facts.h"
#include "read_bounds.h"

namespace {

// libtiff's I/O over a stdio stream, which stays open after TIFFClose.
tmsize_t ReadStream(thandle_t handle, void* buffer, tmsize_t size) {
  // With an item size of 1, `fread` returns a count of bytes, so a read cut short by the end of
  // the file reports how much it got.
  return static_cast<tmsize_t>(std::fread(buffer, 1, static_cast<size_t>(size),
                                          static_cast<std::FILE*>(handle)));
}

tmsize_t WriteNothing(thandle_t, void*, tmsize_t) { return 0; }

toff_t SeekStream(thandle_t handle, toff_t offset, int origin) {
  auto* file = static_cast<std::FILE*>(handle);
  // `toff_t` is unsigned, so an offset above INT64_MAX would turn negative in the cast to `off_t`;
  // it is refused before the seek.
  if (offset > static_cast<toff_t>(INT64_MAX) ||
      fseeko(file, static_cast<off_t>(offset), origin) != 0) {
    return static_cast<toff_t>(-1);
  }
  return static_cast<toff_t>(ftello(file));
}

int KeepOpen(thandle_t) { return 0; }

toff_t StreamSize(thandle_t handle) {
  struct stat status;
  // A failed `fstat` is reported to libtiff as an empty file.
  if (fstat(fileno(static_cast<std::FILE*>(handle)), &status) != 0) return 0;
  return static_cast<toff_t>(status.st_size);
}

// Returning 0 says that no mapping was made, so libtiff gets its data through ReadStream and
// SeekStream.
int MapNothing(thandle_t, void**, toff_t*) { return 0; }
void UnmapNothing(thandle_t, void*, toff_t) {}

// More strips or tiles than this are not looked through: the file then
// counts as one whose coding is not known.
constexpr uint32_t kMostStrilesLooked = uint32_t{1} << 22;

uint32_t TiffCoding(std::FILE* file) {
  // The "m" in the mode turns memory mapping off.
  TIFF* tiff = TIFFClientOpen("", "rm", file, ReadStream, WriteNothing,
                              SeekStream, KeepOpen, StreamSize, MapNothing,
                              UnmapNothing);
  if (tiff == nullptr) return kUnknownCoding;
  uint16_t compression = 0;
  uint32_t coding = kUnknownCoding;
  // The defaulted getter also succeeds when the tag is absent, giving the standard's default of 1
  // (no compression).
  if (TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression) == 1) {
    coding = compression;
    const uint32_t striles = TIFFNumberOfStrips(tiff);
    if (striles > kMostStrilesLooked) coding = kUnknownCoding;
    for (uint32_t i = 0; i < striles && coding != kUnknownCoding; ++i) {
      // One empty strip or tile is enough: kSparseTiff replaces the compression value and the
      // search ends.
      if (TIFFGetStrileByteCount(tiff, i) == 0) {
        coding = kSparseTiff;
        break;
      }
    }
  }
  TIFFClose(tiff);
  return coding;
}

// The facts of the header of `file`, read as far as the file goes.
HeaderFacts FactsOf(std::FILE* file) {
  struct stat status;
  if (fstat(fileno(file), &status) != 0 || status.st_size < 0) return {};
  return ReadHeaderFactsOf(file, static_cast<uint64_t>(status.st_size));
}

// The compression field of a BMP's info header: 0 for the 12-byte OS/2
// header, which has none.
uint32_t BmpCoding(std::FILE* file) {
  const HeaderFacts facts = FactsOf(file);
  return facts.format == FIF_BMP && facts.whole ? facts.coding : kUnknownCoding;
}

}  // namespace

int JpegFrameMarker(std::FILE* file) {
  const HeaderFacts facts = FactsOf(file);
  if (facts.format != FIF_JPEG || facts.coding == 0) return -1;
  return static_cast<int>(facts.coding);
}

bool ReadGifFrameSize(std::FILE* file, unsigned& width, unsigned& height) {
  const HeaderFacts facts = FactsOf(file);
  if (facts.format != FIF_GIF || !facts.whole) return false;
  width = facts.width;
  height = facts.height;
  return true;
}

uint32_t ReadFileCoding(FREE_IMAGE_FORMAT format, std::FILE* file) {
  switch (format) {
    case FIF_TIFF: return TiffCoding(file);
    case FIF_BMP: return BmpCoding(file);
    case FIF_JPEG: {
      const int marker = JpegFrameMarker(file);
      // The -1 is mapped explicitly, since a plain cast would turn it into 0xFFFFFFFF.
      return marker < 0 ? kUnknownCoding : static_cast<uint32_t>(marker);
    }
    default: return 0;
  }
}
