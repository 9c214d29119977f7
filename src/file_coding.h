// SPDX-License-Identifier: MIT
#ifndef SPINPIX_FILE_CODING_H_
#define SPINPIX_FILE_CODING_H_

#include <FreeImage.h>

#include <cstdint>
#include <cstdio>

// What a file's own header says of how its pixels are coded, read by the
// confined reader before the library decodes it, for DecodedBytesBound
// (read_bounds.h). Each reads `file` from its start and leaves its position
// anywhere; none allocates more than a few bytes or prints anything.

// The coding that DecodedBytesBound takes for a file of `format`: for TIFF
// the Compression tag of the first image, or kSparseTiff when one of its
// strips or tiles has no bytes; for BMP the compression field of the info
// header (0 for a 12-byte header); for JPEG the first start-of-frame marker
// before a scan; 0 for every other format. kUnknownCoding where the header
// cannot be read that far.
uint32_t ReadFileCoding(FREE_IMAGE_FORMAT format, std::FILE* file);

// The marker (0xC0 to 0xCF, but 0xC4, 0xC8 and 0xCC) of the frame header
// of the JPEG in `file`, when it comes before the first scan; -1 otherwise.
int JpegFrameMarker(std::FILE* file);

// The width and height of the first image of the GIF in `file`, from its
// image descriptor; false when there is none before the trailer or the end.
bool ReadGifFrameSize(std::FILE* file, unsigned& width, unsigned& height);

#endif  // SPINPIX_FILE_CODING_H_
