// SPDX-License-Identifier: MIT
#ifndef SPINPIX_ROW_PITCH_H_
#define SPINPIX_ROW_PITCH_H_

// The bytes of one row of a bitmap `width` pixels wide at `bpp` bits per
// pixel as the image library lays it out: padded to a multiple of 4 bytes.
// In the caller's unsigned type, which must hold width * bpp + 31.
template <typename Unsigned>
constexpr Unsigned RowPitch(Unsigned width, Unsigned bpp) {
  return (width * bpp + 31) / 32 * 4;
}

#endif  // SPINPIX_ROW_PITCH_H_
