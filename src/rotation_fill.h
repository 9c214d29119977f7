// SPDX-License-Identifier: MIT
#ifndef SPINPIX_ROTATION_FILL_H_
#define SPINPIX_ROTATION_FILL_H_

#include <cstddef>
#include <cstdint>

// The pixel fill behind FillRotatedPixels, on raw buffers.
//
// Writes every pixel of the destination (dest_width x dest_height pixels of
// `bytes_per_pixel` bytes, rows `dest_pitch` bytes apart) by inverse
// nearest-neighbour mapping into the source (likewise): with dx = k - cxd and
// dy = r - cyd, destination pixel (k, r) takes the bytes of source pixel
//   sx = trunc((dx * c + dy * s) + cxs),  sy = trunc((dy * c - dx * s) + cys)
// (each product and sum rounded on its own, centres at half the sides), or
// 0xFF bytes when (sx, sy) lies outside the source. Writes only the first
// dest_width x bytes_per_pixel bytes of each row. REQUIRES: bytes_per_pixel
// is 1 or 3; c and s are finite; both buffers hold their rows; no side
// exceeds INT_MAX.
//
// `part` splits the work in two, for a caller that can paint the
// background before the source's pixels are there: kBackground writes the
// 0xFF pixels alone, and reads nothing of the source but its width and
// height (`source_bits` may then be null); kInside writes the others alone.
//
// Built with SPINPIX_SCALAR_FILL defined, only the portable scalar loop is
// compiled in (the tests run the sweeps against that build too).
enum class FillPart { kAll, kBackground, kInside };

void FillRotatedRows(size_t bytes_per_pixel, const uint8_t* source_bits,
                     size_t source_pitch, uint32_t source_width,
                     uint32_t source_height, uint8_t* dest_bits,
                     size_t dest_pitch, uint32_t dest_width,
                     uint32_t dest_height, double c, double s,
                     FillPart part = FillPart::kAll);

// FillRotatedRows's kBackground part for destination rows `first_row` to
// `end_row` - 1 alone (those beyond dest_height are none), so that the
// background of a large canvas can be painted a band at a time; the bytes
// are those the whole call writes there.
void PaintRotatedBackground(size_t bytes_per_pixel, uint32_t source_width,
                            uint32_t source_height, uint8_t* dest_bits,
                            size_t dest_pitch, uint32_t dest_width,
                            uint32_t dest_height, double c, double s,
                            uint32_t first_row, uint32_t end_row);

#endif  // SPINPIX_ROTATION_FILL_H_
