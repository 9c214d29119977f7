// SPDX-License-Identifier: MIT
// Rotation at sizes where 32-bit offsets would wrap: a destination of over
// 5 GB. Needs about 6 GB of memory; labelled "large" and left out of the
// default test run.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "reference_rotation.h"
#include "rotation.h"
#include "test_support.h"

namespace {

// A 24-bit bitmap whose pixel (x, stored row y) holds x in its first two
// bytes (low byte first) and 0x40 + y in its third; x stays below 0xFF00, so
// no pixel reads as background.
BitmapPtr MakeWideCoordinateBitmap(unsigned width, unsigned height) {
  BitmapPtr bitmap(FreeImage_Allocate(static_cast<int>(width),
                                      static_cast<int>(height), 24));
  if (!bitmap) return bitmap;
  for (unsigned y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(bitmap.get(), static_cast<int>(y));
    for (size_t x = 0; x < width; ++x) {
      row[3 * x] = static_cast<BYTE>(x & 0xFF);
      row[3 * x + 1] = static_cast<BYTE>(x >> 8);
      row[3 * x + 2] = static_cast<BYTE>(0x40 + y);
    }
  }
  return bitmap;
}

TEST(RotationLargeTest, FiveGigabyteDestinationMatchesReferenceInSampledRows) {
  const unsigned kWidth = 60000;
  const unsigned kHeight = 2;
  const double kDegrees = 45;
  BitmapPtr source = MakeWideCoordinateBitmap(kWidth, kHeight);
  ASSERT_TRUE(source);
  BitmapPtr rotated(RotateNearest(source.get(), kDegrees));
  ASSERT_TRUE(rotated) << "the destination could not be allocated";

  const unsigned width = FreeImage_GetWidth(rotated.get());
  const unsigned height = FreeImage_GetHeight(rotated.get());
  const size_t pitch = FreeImage_GetPitch(rotated.get());
  EXPECT_EQ(width, 42428u);
  EXPECT_EQ(height, 42428u);
  ASSERT_GT(pitch * height, size_t{1} << 32) << "not past 32-bit offsets";

  // Rows around each multiple of 2^32 bytes, the first and the last rows,
  // and a few between; every pixel of each.
  std::vector<unsigned> rows = {0,          1,          2,         height / 2,
                                height - 3, height - 2, height - 1};
  for (size_t wrap = size_t{1} << 32; wrap < pitch * height;
       wrap += size_t{1} << 32) {
    const auto first_past = static_cast<unsigned>((wrap + pitch - 1) / pitch);
    rows.push_back(first_past - 1);
    rows.push_back(first_past);
  }

  const BYTE* bits = FreeImage_GetBits(rotated.get());
  const BYTE* source_bits = FreeImage_GetBits(source.get());
  const size_t source_pitch = FreeImage_GetPitch(source.get());
  size_t inside = 0;
  for (const unsigned r : rows) {
    const BYTE* row = bits + r * pitch;
    for (unsigned k = 0; k < width; ++k) {
      const BYTE* pixel = row + size_t{3} * k;
      size_t x = 0;
      size_t y = 0;
      BYTE expected[3] = {0xFF, 0xFF, 0xFF};
      if (ReferenceSourcePixel(kWidth, kHeight, width, height, kDegrees, k, r,
                               x, y)) {
        const BYTE* from = source_bits + y * source_pitch + 3 * x;
        expected[0] = from[0];
        expected[1] = from[1];
        expected[2] = from[2];
        ++inside;
      }
      if (pixel[0] != expected[0] || pixel[1] != expected[1] ||
          pixel[2] != expected[2]) {
        ADD_FAILURE() << "destination pixel (" << k << ", stored row " << r
                      << "): expected bytes " << int{expected[0]} << ","
                      << int{expected[1]} << "," << int{expected[2]} << ", got "
                      << int{pixel[0]} << "," << int{pixel[1]} << ","
                      << int{pixel[2]};
        return;
      }
    }
  }
  // The source's thin diagonal crosses every sampled row but the corners.
  EXPECT_GT(inside, rows.size());
}

}  // namespace
