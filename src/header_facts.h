// SPDX-License-Identifier: MIT
#ifndef SPINPIX_HEADER_FACTS_H_
#define SPINPIX_HEADER_FACTS_H_

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// What the tool reads itself of an input's header, without the library:
// fixed fields of the BMP, PNG, GIF, PSD, JPEG and TIFF headers, each read
// within the bytes the input has, with no allocation beyond a fixed buffer
// (and, for TIFF, a table of at most kMostTiffStriles entries).

// JPEG's sampling factors, per component of the frame (at most 4 kept; a
// frame of more counts as not read).
struct JpegSampling {
  uint8_t h = 0;
  uint8_t v = 0;
};

// The first image of a TIFF: its strips or tiles.
struct TiffStriles {
  uint32_t count = 0;
  // Bytes of the file the strips or tiles take, each byte counted once
  // however many of them point at it, and only those inside the file.
  uint64_t stored_bytes = 0;
  bool any_empty = false;  // a strip or tile of no bytes (read as blank)
};

struct HeaderFacts {
  // The format its signature names, where it is one of those read here
  // (FIF_BMP, FIF_PNG, FIF_GIF, FIF_PSD, FIF_JPEG, FIF_TIFF); FIF_UNKNOWN
  // for any other input.
  FREE_IMAGE_FORMAT format = FIF_UNKNOWN;
  // Every field below that the format has was read and is valid as its
  // reader requires (a JPEG's frame before its first scan; a GIF's first
  // image descriptor).
  bool whole = false;
  // BMP: the info header's compression (0 for a 12-byte header); JPEG: the
  // start-of-frame marker (0xC0 to 0xCF); PSD: the image data's
  // compression; TIFF: the Compression tag (1 when absent; read from the
  // first 1024 entries of the first directory even where the facts are not
  // whole); PNG, GIF: 0.
  uint32_t coding = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  // PNG: bit depth; PSD: bits per channel; BMP: bits per pixel; JPEG:
  // sample precision.
  uint32_t depth = 0;
  // PNG: colour type; PSD: colour mode.
  uint32_t colour = 0;
  // PSD: channels; JPEG: components.
  uint32_t channels = 0;
  JpegSampling sampling[4];
  TiffStriles striles;
};

// Where header bytes come from: `read_at` copies `size` bytes at `offset`
// of `source` into `buffer`, false when fewer are there.
struct ByteSource {
  bool (*read_at)(const void* source, uint64_t offset, void* buffer,
                  size_t size);
  const void* source;
  uint64_t size;  // bytes the input has
};

// The most strips or tiles of a TIFF's first image that are looked
// through; a TIFF of more is not read whole.
constexpr uint32_t kMostTiffStriles = uint32_t{1} << 16;

// The facts of the input in `source`, of whichever format its signature
// names.
HeaderFacts ReadHeaderFacts(const ByteSource& source);

// The same over `size` bytes at `bytes`, and over a descriptor (read with
// pread, its position left as it was) or a stream (its position left
// anywhere) of `size` bytes.
HeaderFacts ReadHeaderFacts(const unsigned char* bytes, size_t size);
HeaderFacts ReadHeaderFactsAt(int fd, uint64_t size);
HeaderFacts ReadHeaderFactsOf(std::FILE* file, uint64_t size);

// The facts of `bytes` read as `format` only (one of those above): a
// signature of another format leaves them unread. For each format's fuzz
// target.
HeaderFacts ReadHeaderFactsAs(FREE_IMAGE_FORMAT format,
                              const unsigned char* bytes, size_t size);

#endif  // SPINPIX_HEADER_FACTS_H_
