// SPDX-License-Identifier: MIT
#include "file_coding.h"

#include <sys/stat.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>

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

// The compression field of a BMP's info header: 0 for the 12-byte OS/2
// header, which has none.
uint32_t BmpCoding(std::FILE* file) {
  // 14 bytes of file header and the first 20 of the info header, just enough to reach the
  // compression field at offsets 30 to 33.
  unsigned char header[34];
  if (std::fread(header, 1, sizeof header, file) != sizeof header) {
    return kUnknownCoding;
  }
  // Each byte is widened to `uint32_t` before its shift, so a high byte of 0x80 or more cannot
  // overflow a signed int.
  const auto little = [&header](int at) {
    return uint32_t{header[at]} | uint32_t{header[at + 1]} << 8 |
           uint32_t{header[at + 2]} << 16 | uint32_t{header[at + 3]} << 24;
  };
  if (little(14) == 12) return 0;
  return little(30);
}

int ReadByte(std::FILE* file) { return std::fgetc(file); }

// Skips GIF sub-blocks up to and including the empty one that ends them.
bool SkipSubBlocks(std::FILE* file) {
  while (true) {
    const int length = ReadByte(file);
    if (length == EOF) return false;
    if (length == 0) return true;
    // `fseek` can succeed beyond the end of the file; the next ReadByte then gives EOF, so a
    // truncated chain still returns false.
    if (std::fseek(file, length, SEEK_CUR) != 0) return false;
  }
}

}  // namespace

int JpegFrameMarker(std::FILE* file) {
  const int first = std::fgetc(file);
  const int second = std::fgetc(file);
  if (first != 0xFF || second != 0xD8) return -1;
  // The cap bounds the walk through a file made of very many small segments.
  for (int segments = 0; segments < 256; ++segments) {
    int marker = std::fgetc(file);
    if (marker != 0xFF) return -1;
    while (marker == 0xFF) marker = std::fgetc(file);
    if (marker == EOF || marker == 0xDA || marker == 0xD9) return -1;
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
        marker != 0xCC) {
      return marker;
    }
    const int high = std::fgetc(file);
    const int low = std::fgetc(file);
    // The length counts its own two bytes, so a value below 2 would seek backwards. Bytes 00 10
    // give 16, and 14 more are skipped.
    if (high == EOF || low == EOF || (high << 8 | low) < 2) return -1;
    if (std::fseek(file, (high << 8 | low) - 2, SEEK_CUR) != 0) return -1;
  }
  return -1;
}

bool ReadGifFrameSize(std::FILE* file, unsigned& width, unsigned& height) {
  unsigned char screen[13];
  if (std::fread(screen, 1, sizeof screen, file) != sizeof screen ||
      screen[0] != 'G' || screen[1] != 'I' || screen[2] != 'F') {
    return false;
  }
  // The global colour table has 2^(n+1) entries of 3 bytes: n = 7 skips 3 << 8 = 768.
  if ((screen[10] & 0x80) != 0 &&
      std::fseek(file, 3L << ((screen[10] & 7) + 1), SEEK_CUR) != 0) {
    return false;
  }
  for (int blocks = 0; blocks < 4096; ++blocks) {
    const int introducer = ReadByte(file);
    if (introducer == 0x21) {
      // An extension has a label byte before its sub-blocks.
      if (ReadByte(file) == EOF || !SkipSubBlocks(file)) return false;
      continue;
    }
    if (introducer != 0x2C) return false;
    unsigned char descriptor[8];
    if (std::fread(descriptor, 1, sizeof descriptor, file) !=
        sizeof descriptor) {
      return false;
    }
    // The first four bytes are the frame's left and top position; the sizes follow, low byte
    // first: 40 01 (hex) is 320.
    width = descriptor[4] | unsigned{descriptor[5]} << 8;
    height = descriptor[6] | unsigned{descriptor[7]} << 8;
    return true;
  }
  return false;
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
