// SPDX-License-Identifier: MIT
#include "rotation.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "read_bounds.h"
#include "reference_rotation.h"
#include "test_support.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr BYTE kMarker = 0xA5;

// ---------------------------------------------------------------------------
// Extent

struct ExtentCase {
  unsigned width, height;
  double degrees;
  uint32_t out_width, out_height;
};

void PrintTo(const ExtentCase& c, std::ostream* out) {
  *out << c.width << "x" << c.height << " at " << c.degrees;
}

class ExtentTest : public ::testing::TestWithParam<ExtentCase> {};

TEST_P(ExtentTest, MatchesTurnedFrame) {
  const ExtentCase& c = GetParam();
  if (LibraryRejectsBmpHere()) GTEST_SKIP() << kLibraryRejectsBmp;
  BitmapPtr header = MakeHeaderOnlyBitmap(static_cast<int>(c.width),
                                          static_cast<int>(c.height), 24);
  ASSERT_TRUE(header);
  uint32_t width = 12345;
  uint32_t height = 12345;
  ComputeRotatedExtent(header.get(), c.degrees, width, height);
  EXPECT_EQ(width, c.out_width);
  EXPECT_EQ(height, c.out_height);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ExtentTest,
    ::testing::Values(
        ExtentCase{100, 50, 0, 100, 50}, ExtentCase{100, 50, 30, 112, 93},
        ExtentCase{100, 50, -30, 112, 93}, ExtentCase{100, 50, 45, 106, 106},
        ExtentCase{100, 50, 90, 50, 100}, ExtentCase{100, 50, 180, 100, 50},
        ExtentCase{100, 50, 270, 50, 100}, ExtentCase{100, 50, 360, 100, 50},
        ExtentCase{1, 1, 0, 1, 1}, ExtentCase{1, 1, 45, 1, 1},
        ExtentCase{1, 1, 137.25, 1, 1}, ExtentCase{1, 1, -1e20, 1, 1},
        ExtentCase{1, 7, 90, 7, 1},
        // Inside the range of the cosine and sine, just below
        // 2^63 radians.
        ExtentCase{1, 1, 5.28e20, 1, 1},
        // Exact ties: twice the span is exactly n + 0.5 in double, and the
        // half goes up (ties to even would give a side of 2 in the 1 x 3
        // cases and 4 in the 1 x 5 one; 1.5 goes up either way).
        ExtentCase{1, 3, 33.803807270042945, 3, 3},
        ExtentCase{1, 3, -33.803807270042945, 3, 3},
        ExtentCase{1, 3, 56.196192729957041, 3, 3},
        ExtentCase{1, 5, 50.63824512749418, 5, 4},
        ExtentCase{1, 2, 15.565363584288612, 2, 2}));

class NoBitmapAngleTest : public ::testing::TestWithParam<double> {};

TEST_P(NoBitmapAngleTest, GivesEmptyExtentAndNoBitmap) {
  const double degrees = GetParam();
  for (unsigned bpp : {8u, 24u}) {
    BitmapPtr source = MakeRandomBitmap(9, 4, bpp, 1);
    uint32_t width = 1;
    uint32_t height = 1;
    ComputeRotatedExtent(source.get(), degrees, width, height);
    EXPECT_EQ(width, 0u) << bpp << " bits";
    EXPECT_EQ(height, 0u) << bpp << " bits";
    BitmapPtr rotated(RotateNearest(source.get(), degrees));
    EXPECT_FALSE(rotated) << bpp << " bits";
  }
}

// |degrees| of 5.29e20 and more is 2^63 radians or more; the platform's sine
// and cosine still return ordinary values there, so this is a check of its own.
INSTANTIATE_TEST_SUITE_P(OutOfRange, NoBitmapAngleTest,
                         ::testing::Values(kInf, -kInf, kNaN, 1e21, -1e21,
                                           5.29e20, -5.29e20, 1e300));

TEST(ExtentBoundaryTest, RangeEndsAtTwoToTheSixtyThreeRadians) {
  // The largest angle whose working angle stays below 2^63.
  const double factor = 0.017453292519943295;
  double inside = 9223372036854775808.0 / factor;
  while (inside * -factor <= -9223372036854775808.0) {
    inside = std::nextafter(inside, 0.0);
  }
  const double outside = std::nextafter(inside, kInf);
  if (LibraryRejectsBmpHere()) GTEST_SKIP() << kLibraryRejectsBmp;
  BitmapPtr header = MakeHeaderOnlyBitmap(40, 30, 8);
  uint32_t width = 0;
  uint32_t height = 0;
  ComputeRotatedExtent(header.get(), inside, width, height);
  EXPECT_GT(width, 0u);
  EXPECT_GT(height, 0u);
  ComputeRotatedExtent(header.get(), outside, width, height);
  EXPECT_EQ(width, 0u);
  EXPECT_EQ(height, 0u);
}

// In exact arithmetic the extent is W|cos| + H|sin| by W|sin| + H|cos|,
// rounded half up; away from halves the corner form must agree.
TEST(ExtentPropertyTest, AgreesWithClosedFormAwayFromHalves) {
  if (LibraryRejectsBmpHere()) GTEST_SKIP() << kLibraryRejectsBmp;
  std::mt19937 generator(7);
  std::uniform_int_distribution<unsigned> side(1, 5000);
  std::uniform_real_distribution<double> angle(-720.0, 720.0);
  int checked = 0;
  for (int i = 0; i < 2000; ++i) {
    const unsigned w = side(generator);
    const unsigned h = side(generator);
    const double degrees = angle(generator);
    const long double theta = degrees * -0.017453292519943295L;
    const long double c = std::fabs(std::cos(theta));
    const long double s = std::fabs(std::sin(theta));
    const long double exact_w = w * c + h * s;
    const long double exact_h = w * s + h * c;
    const auto near_half = [](long double v) {
      return std::fabs(v - std::floor(v) - 0.5L) < 1e-6L;
    };
    if (near_half(exact_w) || near_half(exact_h)) continue;
    BitmapPtr header = MakeHeaderOnlyBitmap(static_cast<int>(w),
                                            static_cast<int>(h), 24);
    uint32_t width = 0;
    uint32_t height = 0;
    ComputeRotatedExtent(header.get(), degrees, width, height);
    EXPECT_EQ(width, static_cast<uint32_t>(std::floor(exact_w + 0.5L)))
        << w << "x" << h << " at " << degrees;
    EXPECT_EQ(height, static_cast<uint32_t>(std::floor(exact_h + 0.5L)))
        << w << "x" << h << " at " << degrees;
    ++checked;
  }
  EXPECT_GT(checked, 1900);
}

// A turned side above INT_MAX cannot be allocated as asked: no bitmap, and
// the header-only source's missing pixels are never touched.
TEST(ExtentLimitTest, SideAboveIntMaxGivesNoBitmap) {
  if (LibraryRejectsBmpHere()) GTEST_SKIP() << kLibraryRejectsBmp;
  BitmapPtr header = MakeHeaderOnlyBitmap(INT_MAX, INT_MAX, 24);
  ASSERT_TRUE(header);
  uint32_t width = 0;
  uint32_t height = 0;
  ComputeRotatedExtent(header.get(), 45.0, width, height);
  EXPECT_GT(width, static_cast<uint32_t>(INT_MAX));
  EXPECT_GT(height, static_cast<uint32_t>(INT_MAX));
  BitmapPtr rotated(RotateNearest(header.get(), 45.0));
  EXPECT_FALSE(rotated);
}

// ---------------------------------------------------------------------------
// What the rotation accepts

struct KindCase {
  const char* name;
  FREE_IMAGE_TYPE type;
  int bpp;
  bool header_only;
  bool rotatable;
};

void PrintTo(const KindCase& c, std::ostream* out) { *out << c.name; }

class RotatableTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(RotatableTest, AcceptsOnlyStandardBitmapsOfEightOrTwentyFourBits) {
  const KindCase& c = GetParam();
  if (c.header_only && LibraryRejectsBmpHere()) {
    GTEST_SKIP() << kLibraryRejectsBmp;
  }
  BitmapPtr bitmap(c.header_only ? MakeHeaderOnlyBitmap(5, 3, c.bpp).release()
                                 : FreeImage_AllocateT(c.type, 5, 3, c.bpp));
  ASSERT_TRUE(bitmap);
  ASSERT_EQ(FreeImage_GetImageType(bitmap.get()), c.type);
  EXPECT_EQ(IsRotatableBitmap(bitmap.get()), c.rotatable);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RotatableTest,
    ::testing::Values(KindCase{"bitmap_1", FIT_BITMAP, 1, false, false},
                      KindCase{"bitmap_4", FIT_BITMAP, 4, false, false},
                      KindCase{"bitmap_8", FIT_BITMAP, 8, false, true},
                      KindCase{"bitmap_16", FIT_BITMAP, 16, false, false},
                      KindCase{"bitmap_24", FIT_BITMAP, 24, false, true},
                      KindCase{"bitmap_32", FIT_BITMAP, 32, false, false},
                      KindCase{"header_only_8", FIT_BITMAP, 8, true, true},
                      KindCase{"header_only_24", FIT_BITMAP, 24, true, true},
                      KindCase{"header_only_32", FIT_BITMAP, 32, true, false},
                      KindCase{"grey_16", FIT_UINT16, 16, false, false},
                      KindCase{"signed_grey_16", FIT_INT16, 16, false, false},
                      KindCase{"float_32", FIT_FLOAT, 32, false, false},
                      KindCase{"rgb_48", FIT_RGB16, 48, false, false},
                      KindCase{"rgb_float_96", FIT_RGBF, 96, false, false}),
    [](const ::testing::TestParamInfo<KindCase>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// Pixels against the reference

// Allocates a width x height bitmap of `bpp` bits with every byte, row
// padding included, set to kMarker.
BitmapPtr MakeMarkedBitmap(uint64_t width, uint64_t height, unsigned bpp) {
  BitmapPtr bitmap(FreeImage_Allocate(static_cast<int>(width),
                                      static_cast<int>(height),
                                      static_cast<int>(bpp)));
  if (bitmap) {
    std::memset(FreeImage_GetBits(bitmap.get()), kMarker,
                static_cast<size_t>(FreeImage_GetPitch(bitmap.get())) * height);
  }
  return bitmap;
}

// Empty when, on a canvas of the reference extent, the tool's extent is that
// size, the tool's fill gives the reference fill's bytes for the whole buffer
// and keeps the marker in the row padding, and RotateNearest gives the same
// pixels; otherwise the first thing that differs. An angle without a picture
// (a side of 0) is a difference too: callers ask only for angles that have
// one.
std::string CompareWithReference(FIBITMAP* source, double degrees) {
  uint64_t width = 0;
  uint64_t height = 0;
  ReferenceExtent(FreeImage_GetWidth(source), FreeImage_GetHeight(source),
                  degrees, width, height);
  if (width == 0 || height == 0) return "the reference extent has a side of 0";
  uint32_t tool_width = 0;
  uint32_t tool_height = 0;
  ComputeRotatedExtent(source, degrees, tool_width, tool_height);
  if (tool_width != width || tool_height != height) {
    return "extent " + std::to_string(tool_width) + "x" +
           std::to_string(tool_height) + ", expected " + std::to_string(width) +
           "x" + std::to_string(height);
  }
  const unsigned bpp = FreeImage_GetBPP(source);
  BitmapPtr actual = MakeMarkedBitmap(width, height, bpp);
  BitmapPtr expected = MakeMarkedBitmap(width, height, bpp);
  if (!actual || !expected) return "the destinations could not be allocated";
  FillRotatedPixels(source, actual.get(), degrees);
  ReferenceFill(source, expected.get(), degrees);
  std::string difference = ComparePixels(expected.get(), actual.get());
  if (!difference.empty()) return "fill: " + difference;
  const size_t pitch = FreeImage_GetPitch(actual.get());
  const size_t row_bytes = static_cast<size_t>(
                               FreeImage_GetWidth(actual.get())) *
                           BytesPerPixel(actual.get());
  for (unsigned y = 0; y < FreeImage_GetHeight(actual.get()); ++y) {
    const BYTE* row = FreeImage_GetBits(actual.get()) + y * pitch;
    for (size_t i = row_bytes; i < pitch; ++i) {
      if (row[i] != kMarker) {
        return "row padding written in stored row " + std::to_string(y);
      }
    }
  }
  BitmapPtr rotated(RotateNearest(source, degrees));
  if (!rotated) return "RotateNearest gave no bitmap";
  difference = ComparePixels(expected.get(), rotated.get());
  if (!difference.empty()) return "RotateNearest: " + difference;
  return "";
}

// The kinds of source the fill sees. The fill copies bytes whatever the
// palette says; the palettes are there so that no kind is left out.
struct SourceKind {
  const char* name;
  unsigned bpp;
  enum Palette { kNone, kAscending, kDescending, kColour } palette;
};

void PrintTo(const SourceKind& k, std::ostream* out) { *out << k.name; }

BitmapPtr MakeSource(const SourceKind& kind, unsigned width, unsigned height,
                     uint32_t seed) {
  BitmapPtr source = MakeRandomBitmap(width, height, kind.bpp, seed);
  switch (kind.palette) {
    case SourceKind::kNone:
    case SourceKind::kAscending: break;
    case SourceKind::kDescending: SetGreyPalette(source.get(), true); break;
    case SourceKind::kColour: SetColourPalette(source.get()); break;
  }
  return source;
}

struct Size {
  unsigned width, height;
};

// Angles where the fill is most likely to part from the reference: exact
// multiples of 90 degrees (whole-number coordinates decided by the tiny sine
// or cosine), tiny turns either way, huge angles inside the range, and
// random ones.
std::vector<double> SweepAngles(std::mt19937& generator, int random_count) {
  std::vector<double> angles = {
      0,    90,    180,  270,    360,    -90,  -180,  -270,  450,     3600,
      -720, 45,    -45,  30,     3.7,    -3.7, 1e-9,  -1e-9, 1e-300,  -1e-300,
      5e20, -5e20, 1e15, 89.999, 90.001, 135,  359.5, 0.01,  -179.99, 225};
  std::uniform_real_distribution<double> angle(-1000.0, 1000.0);
  for (int i = 0; i < random_count; ++i) angles.push_back(angle(generator));
  return angles;
}

// The turns by whole quarters, where the fill moves whole blocks, and angles
// within 1e-9 and 1e-6 degrees of each either way.
std::vector<double> NearQuarterTurns() {
  std::vector<double> angles;
  for (double quarter :
       {0.0, 90.0, 180.0, 270.0, 360.0, 450.0, -90.0, -270.0}) {
    for (double offset : {0.0, 1e-9, -1e-9, 1e-6, -1e-6}) {
      angles.push_back(quarter + offset);
    }
  }
  return angles;
}

class FillSweepTest : public ::testing::TestWithParam<SourceKind> {};

// Compares the fill with the reference for sources of `kind` in each of
// `sizes` (random pixels, seeds counting up from `seed`) at each angle.
template <typename Sizes>
void ExpectFillMatchesReference(const SourceKind& kind, const Sizes& sizes,
                                const std::vector<double>& angles,
                                uint32_t seed) {
  for (const Size& size : sizes) {
    BitmapPtr source = MakeSource(kind, size.width, size.height, seed++);
    for (double degrees : angles) {
      EXPECT_EQ(CompareWithReference(source.get(), degrees), "")
          << size.width << "x" << size.height << " at " << degrees
          << " degrees";
    }
  }
}

// Sizes from 1 x 1 up, odd and even, thin in either direction, and widths
// that are multiples of 4 (no row padding: the last source pixel ends the
// buffer), each at every sweep angle.
TEST_P(FillSweepTest, MatchesReferenceOnSizesAndAngles) {
  const SourceKind& kind = GetParam();
  std::vector<Size> sizes = {{1, 1},  {1, 2},   {2, 1},  {1, 9},   {9, 1},
                             {1, 40}, {40, 1},  {2, 2},  {3, 2},   {7, 5},
                             {8, 6},  {13, 17}, {64, 3}, {31, 32}, {16, 16},
                             {12, 9}, {33, 8}};
  std::mt19937 generator(2024 + kind.bpp);
  std::uniform_int_distribution<unsigned> side(1, 48);
  for (int i = 0; i < 12; ++i) {
    sizes.push_back({side(generator), side(generator)});
  }
  std::vector<double> angles = SweepAngles(generator, 24);
  for (double degrees : NearQuarterTurns()) angles.push_back(degrees);
  ExpectFillMatchesReference(kind, sizes, angles, 1);
}

// Images that span many destination tiles, at random and special angles.
TEST_P(FillSweepTest, MatchesReferenceOnLargerImages) {
  const SourceKind& kind = GetParam();
  std::mt19937 generator(77 + kind.bpp);
  std::uniform_int_distribution<unsigned> side(100, 700);
  std::vector<double> angles = {90.0, 180.0, 270.0, 33.3, -61.0, 1e-9, 45.0};
  std::uniform_real_distribution<double> angle(-360.0, 360.0);
  for (int i = 0; i < 5; ++i) angles.push_back(angle(generator));
  for (double degrees : NearQuarterTurns()) angles.push_back(degrees);
  const Size sizes[] = {{641, 479},
                        {side(generator), side(generator)},
                        {side(generator), side(generator)}};
  ExpectFillMatchesReference(kind, sizes, angles, 99);
}

// Destinations whose inside runs begin or end on a side of the fill's tiles
// (128 pixels for turned rows; near a quarter turn 384 rows by 512 columns,
// which a source's width and height become), one off either way, and with
// run lengths around the eight pixels the fill handles at once.
TEST_P(FillSweepTest, MatchesReferenceAtTileBoundaries) {
  const SourceKind& kind = GetParam();
  const Size sizes[] = {{128, 128}, {127, 129}, {129, 127}, {256, 130},
                        {255, 257}, {257, 9},   {384, 3},   {10, 256},
                        {136, 138}, {18, 19},   {1, 300},   {300, 1},
                        {160, 161}, {2, 129},   {383, 5},   {385, 4},
                        {5, 511},   {6, 512},   {7, 513},   {385, 513}};
  std::vector<double> angles = {0.0,   1e-9,  -1e-9, 90.0, 180.0,
                                270.0, 360.0, 0.3,   -0.3, 89.7};
  for (double degrees : NearQuarterTurns()) angles.push_back(degrees);
  ExpectFillMatchesReference(kind, sizes, angles, 500);
}

INSTANTIATE_TEST_SUITE_P(
    SourceKinds, FillSweepTest,
    ::testing::Values(SourceKind{"grey8", 8, SourceKind::kAscending},
                      SourceKind{"descending_grey8", 8,
                                 SourceKind::kDescending},
                      SourceKind{"palette8", 8, SourceKind::kColour},
                      SourceKind{"rgb24", 24, SourceKind::kNone}),
    [](const ::testing::TestParamInfo<SourceKind>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// Worked examples

struct Pixel {
  int x, y;  // source column and stored row; -1 for background
};

// The source pixel each destination pixel of a coordinate bitmap was copied
// from, stored row by stored row.
std::vector<std::vector<Pixel>> SourcePixels(FIBITMAP* rotated) {
  std::vector<std::vector<Pixel>> rows;
  for (unsigned y = 0; y < FreeImage_GetHeight(rotated); ++y) {
    const BYTE* row = FreeImage_GetScanLine(rotated, static_cast<int>(y));
    std::vector<Pixel> pixels;
    for (size_t x = 0; x < FreeImage_GetWidth(rotated); ++x) {
      const BYTE* p = row + 3 * x;
      if (p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF) {
        pixels.push_back({-1, -1});
      } else {
        pixels.push_back({p[0], p[1]});
      }
    }
    rows.push_back(pixels);
  }
  return rows;
}

bool operator==(const Pixel& a, const Pixel& b) {
  return a.x == b.x && a.y == b.y;
}

std::ostream& operator<<(std::ostream& out, const Pixel& p) {
  return out << "(" << p.x << "," << p.y << ")";
}

TEST(WorkedExampleTest, ThreeByTwoAt360MovesSomePixels) {
  BitmapPtr source = MakeCoordinateBitmap(3, 2);
  BitmapPtr rotated(RotateNearest(source.get(), 360.0));
  ASSERT_TRUE(rotated);
  const std::vector<std::vector<Pixel>> expected = {{{0, 0}, {0, 0}, {1, 0}},
                                                    {{0, 1}, {1, 1}, {2, 0}}};
  EXPECT_EQ(SourcePixels(rotated.get()), expected);
}

TEST(WorkedExampleTest, SevenByFiveAt180HasBackgroundRowAndColumn) {
  BitmapPtr source = MakeCoordinateBitmap(7, 5);
  BitmapPtr rotated(RotateNearest(source.get(), 180.0));
  ASSERT_TRUE(rotated);
  const auto pixels = SourcePixels(rotated.get());
  ASSERT_EQ(pixels.size(), 5u);
  ASSERT_EQ(pixels[0].size(), 7u);
  for (unsigned x = 0; x < 7; ++x) {
    EXPECT_EQ(pixels[0][x], (Pixel{-1, -1})) << "column " << x;
  }
  for (unsigned y = 0; y < 5; ++y) {
    EXPECT_EQ(pixels[y][0], (Pixel{-1, -1})) << "stored row " << y;
  }
  // Elsewhere the half turn, shifted by one pixel.
  EXPECT_EQ(pixels[1][1], (Pixel{6, 4}));
  EXPECT_EQ(pixels[4][6], (Pixel{1, 1}));
}

TEST(WorkedExampleTest, OneByOneAt180IsOneBackgroundPixel) {
  for (unsigned bpp : {8u, 24u}) {
    BitmapPtr source = MakeRandomBitmap(1, 1, bpp, 5);
    FreeImage_GetBits(source.get())[0] = 0x10;
    BitmapPtr rotated(RotateNearest(source.get(), 180.0));
    ASSERT_TRUE(rotated);
    ASSERT_EQ(FreeImage_GetWidth(rotated.get()), 1u);
    ASSERT_EQ(FreeImage_GetHeight(rotated.get()), 1u);
    const BYTE* pixel = FreeImage_GetBits(rotated.get());
    for (unsigned b = 0; b < bpp / 8; ++b) EXPECT_EQ(pixel[b], 0xFF);
  }
}

TEST(WorkedExampleTest, ZeroDegreesIsAnExactCopy) {
  for (unsigned bpp : {8u, 24u}) {
    BitmapPtr source = MakeRandomBitmap(37, 23, bpp, 11);
    BitmapPtr rotated(RotateNearest(source.get(), 0.0));
    ASSERT_TRUE(rotated);
    EXPECT_EQ(ComparePixels(source.get(), rotated.get()), "") << bpp;
  }
}

// A quarter turn swaps the sides and turns clockwise as displayed: a pixel
// near the source's top-left corner (stored rows run upward) lands near the
// destination's top-right corner. Exact coordinates at 90 degrees are whole
// numbers that the tiny cosine truncates either way, hence the tolerance.
TEST(WorkedExampleTest, QuarterTurnSwapsSidesAndTurnsClockwiseAsDisplayed) {
  BitmapPtr source = MakeCoordinateBitmap(40, 30);
  BitmapPtr rotated(RotateNearest(source.get(), 90.0));
  ASSERT_TRUE(rotated);
  ASSERT_EQ(FreeImage_GetWidth(rotated.get()), 30u);
  ASSERT_EQ(FreeImage_GetHeight(rotated.get()), 40u);
  const Pixel top_right = SourcePixels(rotated.get())[38][28];
  EXPECT_GE(top_right.x, 1);
  EXPECT_LE(top_right.x, 2);
  EXPECT_GE(top_right.y, 27);
  EXPECT_LE(top_right.y, 28);
}

// ---------------------------------------------------------------------------
// Palette and resolution

struct PaletteCase {
  const char* name;
  enum Kind { kAscending, kDescending, kColour } kind;
  FREE_IMAGE_COLOR_TYPE source_type;
};

void PrintTo(const PaletteCase& c, std::ostream* out) { *out << c.name; }

class PaletteTest : public ::testing::TestWithParam<PaletteCase> {};

TEST_P(PaletteTest, DestinationPaletteFollowsSourceColourType) {
  const PaletteCase& c = GetParam();
  BitmapPtr source = MakeRandomBitmap(20, 10, 8, 3);
  // Source reserved bytes differ from the freshly allocated ones, which the
  // destination must keep.
  if (c.kind == PaletteCase::kColour) {
    SetColourPalette(source.get(), 0x77);
  } else {
    SetGreyPalette(source.get(), c.kind == PaletteCase::kDescending, 0x77);
  }
  ASSERT_EQ(FreeImage_GetColorType(source.get()), c.source_type);
  BitmapPtr fresh(FreeImage_Allocate(4, 4, 8));

  BitmapPtr rotated(RotateNearest(source.get(), 30.0));
  ASSERT_TRUE(rotated);
  const RGBQUAD* from = FreeImage_GetPalette(source.get());
  const RGBQUAD* to = FreeImage_GetPalette(rotated.get());
  const RGBQUAD* allocated = FreeImage_GetPalette(fresh.get());
  for (int i = 0; i < 256; ++i) {
    BYTE blue = 0;
    BYTE green = 0;
    BYTE red = 0;
    switch (c.kind) {
      case PaletteCase::kAscending:
        blue = green = red = static_cast<BYTE>(i);
        break;
      case PaletteCase::kDescending:
        blue = green = red = static_cast<BYTE>(255 - i);
        break;
      case PaletteCase::kColour:
        blue = from[i].rgbBlue;
        green = from[i].rgbGreen;
        red = from[i].rgbRed;
        break;
    }
    EXPECT_EQ(to[i].rgbBlue, blue) << "entry " << i;
    EXPECT_EQ(to[i].rgbGreen, green) << "entry " << i;
    EXPECT_EQ(to[i].rgbRed, red) << "entry " << i;
    EXPECT_EQ(to[i].rgbReserved, allocated[i].rgbReserved) << "entry " << i;
  }
  EXPECT_EQ(CompareWithReference(source.get(), 30.0), "");
}

INSTANTIATE_TEST_SUITE_P(
    ColourTypes, PaletteTest,
    ::testing::Values(
        PaletteCase{"ascending_grey", PaletteCase::kAscending, FIC_MINISBLACK},
        PaletteCase{"descending_grey", PaletteCase::kDescending,
                    FIC_MINISWHITE},
        PaletteCase{"colour_mapped", PaletteCase::kColour, FIC_PALETTE}),
    [](const ::testing::TestParamInfo<PaletteCase>& info) {
      return std::string(info.param.name);
    });

// Background bytes are 0xFF for every kind of 8-bit source, whatever colour
// the palette gives them: every pixel the reference puts outside the source,
// and no other (the source holds no 0xFF byte).
TEST(PaletteTest, BackgroundIsIndex255ForColourMappedSource) {
  BitmapPtr source = MakeRandomBitmap(10, 10, 8, 4);
  SetColourPalette(source.get());
  for (unsigned y = 0; y < 10; ++y) {
    BYTE* row = FreeImage_GetScanLine(source.get(), static_cast<int>(y));
    for (unsigned x = 0; x < 10; ++x) row[x] = std::min<BYTE>(row[x], 0xFE);
  }
  BitmapPtr rotated(RotateNearest(source.get(), 45.0));
  ASSERT_TRUE(rotated);
  const unsigned width = FreeImage_GetWidth(rotated.get());
  const unsigned height = FreeImage_GetHeight(rotated.get());
  ASSERT_EQ(width, 14u);
  ASSERT_EQ(height, 14u);
  unsigned background = 0;
  for (unsigned r = 0; r < height; ++r) {
    const BYTE* row = FreeImage_GetScanLine(rotated.get(), static_cast<int>(r));
    for (unsigned k = 0; k < width; ++k) {
      size_t x = 0;
      size_t y = 0;
      const bool outside = !ReferenceSourcePixel(10, 10, width, height, 45.0, k,
                                                 r, x, y);
      EXPECT_EQ(row[k] == 0xFF, outside)
          << "column " << k << ", stored row " << r << ": byte " << int{row[k]};
      if (outside) ++background;
    }
  }
  // The four corners of the canvas, well over a quarter of it.
  EXPECT_GT(background, width * height / 4);
}

TEST(ResolutionTest, CopiesDotsPerMetre) {
  for (unsigned bpp : {8u, 24u}) {
    BitmapPtr source = MakeRandomBitmap(12, 8, bpp, 8);
    FreeImage_SetDotsPerMeterX(source.get(), 3779);
    FreeImage_SetDotsPerMeterY(source.get(), 1234);
    BitmapPtr rotated(RotateNearest(source.get(), 17.0));
    ASSERT_TRUE(rotated);
    EXPECT_EQ(FreeImage_GetDotsPerMeterX(rotated.get()), 3779u);
    EXPECT_EQ(FreeImage_GetDotsPerMeterY(rotated.get()), 1234u);
    EXPECT_EQ(FreeImage_GetBPP(rotated.get()), bpp);
  }
}

TEST(SourceTest, RotationLeavesSourceUnchanged) {
  BitmapPtr source = MakeRandomBitmap(15, 9, 24, 21);
  BitmapPtr copy(FreeImage_Clone(source.get()));
  BitmapPtr rotated(RotateNearest(source.get(), 123.0));
  ASSERT_TRUE(rotated);
  EXPECT_EQ(ComparePixels(copy.get(), source.get()), "");
}

// ---------------------------------------------------------------------------
// The canvas made first, filled later

struct CanvasCase {
  const char* name;
  unsigned width, height, bpp;
  double degrees;
  enum Palette { kNone, kDescending, kColour } palette;
};

void PrintTo(const CanvasCase& c, std::ostream* out) { *out << c.name; }

class CanvasTest : public ::testing::TestWithParam<CanvasCase> {};

// A canvas allocated from the source's size alone has its background
// painted, and is RotateNearest's result, byte for byte, once filled: size,
// pixels, palette, resolution. The fill writes every other pixel, whatever
// it held.
TEST_P(CanvasTest, AllocateThenFillIsRotateNearest) {
  const CanvasCase& c = GetParam();
  BitmapPtr source = MakeRandomBitmap(c.width, c.height, c.bpp, 11);
  if (c.palette == CanvasCase::kColour) SetColourPalette(source.get());
  if (c.palette == CanvasCase::kDescending) SetGreyPalette(source.get(), true);
  FreeImage_SetDotsPerMeterX(source.get(), 2835);
  FreeImage_SetDotsPerMeterY(source.get(), 1417);
  BitmapPtr expected(RotateNearest(source.get(), c.degrees));
  ASSERT_TRUE(expected);

  FIBITMAP* canvas = AllocateRotatedCanvas(c.width, c.height, c.bpp, c.degrees,
                                           0);
  ASSERT_NE(canvas, nullptr);
  BitmapPtr owned(canvas);
  ASSERT_EQ(FreeImage_GetWidth(canvas), FreeImage_GetWidth(expected.get()));
  ASSERT_EQ(FreeImage_GetHeight(canvas), FreeImage_GetHeight(expected.get()));
  ASSERT_EQ(FreeImage_GetBPP(canvas), c.bpp);
  // The background alone: what an all-zero source turns into.
  BitmapPtr zero = MakeRandomBitmap(c.width, c.height, c.bpp, 11);
  std::memset(FreeImage_GetBits(zero.get()), 0,
              size_t{FreeImage_GetPitch(zero.get())} * c.height);
  BitmapPtr background(RotateNearest(zero.get(), c.degrees));
  EXPECT_EQ(ComparePixels(background.get(), canvas), "");
  const size_t row_bytes = size_t{FreeImage_GetWidth(canvas)} * (c.bpp / 8);
  for (unsigned r = 0; r < FreeImage_GetHeight(canvas); ++r) {
    BYTE* row = FreeImage_GetScanLine(canvas, static_cast<int>(r));
    std::replace(row, row + row_bytes, BYTE{0}, BYTE{kMarker});
  }
  EXPECT_EQ(FillRotatedCanvas(source.get(), c.degrees, canvas), canvas);
  EXPECT_EQ(ComparePixels(expected.get(), canvas), "");
  if (c.bpp == 8) {
    EXPECT_EQ(ComparePaletteColours(expected.get(), canvas), "");
  }
  EXPECT_EQ(FreeImage_GetDotsPerMeterX(canvas), 2835u);
  EXPECT_EQ(FreeImage_GetDotsPerMeterY(canvas), 1417u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CanvasTest,
    ::testing::Values(
        CanvasCase{"rgb_30", 37, 23, 24, 30.0, CanvasCase::kNone},
        CanvasCase{"rgb_0", 37, 23, 24, 0.0, CanvasCase::kNone},
        CanvasCase{"rgb_90", 37, 23, 24, 90.0, CanvasCase::kNone},
        CanvasCase{"grey_minus_45", 30, 41, 8, -45.0, CanvasCase::kNone},
        CanvasCase{"descending_grey_180", 30, 41, 8, 180.0,
                   CanvasCase::kDescending},
        CanvasCase{"colour_mapped_17", 30, 41, 8, 17.0, CanvasCase::kColour}),
    [](const ::testing::TestParamInfo<CanvasCase>& info) {
      return std::string(info.param.name);
    });

// No canvas where RotateNearest gives no bitmap, nor when the canvas and the
// bytes to be held beside it do not fit in the memory available together.
TEST(CanvasLimitTest, RefusesWhatRotateNearestRefusesAndWhatDoesNotFitBeside) {
  EXPECT_EQ(AllocateRotatedCanvas(100, 50, 24, kInf, 0), nullptr);
  EXPECT_EQ(AllocateRotatedCanvas(100, 50, 8, 1e21, 0), nullptr);
  EXPECT_EQ(AllocateRotatedCanvas(INT_MAX, INT_MAX, 24, 45.0, 0), nullptr);
  EXPECT_EQ(AllocateRotatedCanvas(100, 50, 24, 30.0, SIZE_MAX), nullptr);
  BitmapPtr small(AllocateRotatedCanvas(100, 50, 24, 30.0, 4096));
  ASSERT_TRUE(small);
  EXPECT_EQ(FreeImage_GetWidth(small.get()), 112u);
  EXPECT_EQ(FreeImage_GetHeight(small.get()), 93u);
  if (AvailableMemoryBytes() == SIZE_MAX) {
    GTEST_SKIP() << "available memory unknown";
  }
  // All of the machine's memory is never available beside anything.
  const auto memory = static_cast<size_t>(sysconf(_SC_PHYS_PAGES)) *
                      static_cast<size_t>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(AllocateRotatedCanvas(100, 50, 24, 30.0, memory), nullptr);
}

// ---------------------------------------------------------------------------
// Destination offsets past 2 GiB

// Destinations of 1 x 3 and 16 x 3 pixels (a run long enough for the wide
// paths) whose rows lie 2^31 - 4 bytes apart, so that the last stored row
// starts at 2^32 - 8: held in an int, that offset would be -8. The rows sit
// in a sparse mapping with a guard page in front, so only the few pages
// touched take memory.
TEST(FillOffsetTest, RowsPastTwoGibibytesAreWrittenInPlace) {
  constexpr size_t kPitch = 2147483644;
  constexpr size_t kGuard = 4096;
  constexpr size_t kMarked = 64;  // bytes checked from each row's start
  if (sizeof(size_t) < 8) {
    GTEST_SKIP() << "rows 2 GiB apart do not fit a 32-bit address space";
  }
  const size_t length = kGuard + 2 * kPitch + kGuard;
  void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) {
    GTEST_SKIP() << "no sparse mapping of " << length << " bytes";
  }
  const std::unique_ptr<void, std::function<void(void*)>> unmap(
      mapping, [](void* p) { munmap(p, length); });
  BYTE* const base = static_cast<BYTE*>(mapping);
  BYTE* const bits = base + kGuard;
  for (const unsigned width : {1u, 16u}) {
    for (const unsigned bpp : {8u, 24u}) {
      // No byte of either source is kMarker or 0xFF.
      BitmapPtr source = MakeCoordinateBitmap(width, 3);
      if (bpp == 8) {
        source.reset(FreeImage_Allocate(static_cast<int>(width), 3, 8));
        for (int y = 0; y < 3; ++y) {
          BYTE* row = FreeImage_GetScanLine(source.get(), y);
          for (unsigned x = 0; x < width; ++x) {
            row[x] = static_cast<BYTE>(0x10 + 16 * y + x);
          }
        }
      }
      ASSERT_TRUE(source);
      const size_t row_bytes = size_t{width} * (bpp / 8);
      BitmapPtr destination(FreeImage_ConvertFromRawBitsEx(
          FALSE, bits, FIT_BITMAP, static_cast<int>(width), 3,
          static_cast<int>(kPitch), bpp, 0, 0, 0, FALSE));
      ASSERT_TRUE(destination);
      ASSERT_EQ(FreeImage_GetBits(destination.get()), bits);
      ASSERT_EQ(FreeImage_GetPitch(destination.get()), kPitch);
      BitmapPtr expected(FreeImage_Allocate(static_cast<int>(width), 3,
                                            static_cast<int>(bpp)));
      ASSERT_TRUE(expected);
      for (const double degrees : {0.0, 180.0, 90.0, -30.0}) {
        const std::string where = std::to_string(width) + "x3, " +
                                  std::to_string(bpp) + " bits at " +
                                  std::to_string(degrees) + " degrees: ";
        std::memset(base, kMarker, kGuard);
        for (size_t r = 0; r < 3; ++r) {
          std::memset(bits + r * kPitch, kMarker, kMarked);
        }
        FillRotatedPixels(source.get(), destination.get(), degrees);
        ReferenceFill(source.get(), expected.get(), degrees);
        for (int r = 0; r < 3; ++r) {
          const BYTE* row = bits + static_cast<size_t>(r) * kPitch;
          const BYTE* want = FreeImage_GetScanLine(expected.get(), r);
          for (size_t b = 0; b < kMarked; ++b) {
            ASSERT_EQ(row[b], b < row_bytes ? want[b] : kMarker)
                << where << "stored row " << r << ", byte " << b;
          }
        }
        for (size_t i = 0; i < kGuard; ++i) {
          ASSERT_EQ(base[i], kMarker) << where << "written " << kGuard - i
                                      << " bytes before the buffer";
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Turns by whole quarters, as the README's table and the man page describe
// them (docs/quarter-turns.sh measures them). Everything as displayed: rows
// from the top, columns from the left.

struct QuarterTurnCase {
  double degrees;
  unsigned width, height;
};

void PrintTo(const QuarterTurnCase& c, std::ostream* out) {
  *out << c.width << "x" << c.height << " at " << c.degrees;
}

// What a turn of a numbered source gave: for every canvas pixel, whether it
// is background and how far its source pixel lies from the one an exact
// turn by whole quarters would put there.
struct QuarterTurnSurvey {
  unsigned width = 0, height = 0;  // of the canvas
  std::vector<bool> background;    // row by row, from the top
  std::vector<int> dx, dy;         // source column and row taken less exact
  std::vector<bool> source_seen;   // source pixels taken, from the top
  bool swaps = false;              // a quarter turn rather than a half

  bool Background(unsigned column, unsigned row) const {
    return background[size_t{row} * width + column];
  }
  // Share of the pixels inside the picture taken at (dx, dy) from exact.
  double Share(int want_dx, int want_dy) const {
    size_t inside = 0, matching = 0;
    for (size_t i = 0; i < background.size(); ++i) {
      if (background[i]) continue;
      ++inside;
      matching += dx[i] == want_dx && dy[i] == want_dy;
    }
    return inside == 0
               ? 0.0
               : static_cast<double>(matching) / static_cast<double>(inside);
  }
};

QuarterTurnSurvey SurveyQuarterTurn(const QuarterTurnCase& c) {
  QuarterTurnSurvey survey;
  const unsigned w = c.width;
  const unsigned h = c.height;
  // Pixel number 1 + row * w + column; 0xFFFFFF is the background.
  BitmapPtr source(
      FreeImage_Allocate(static_cast<int>(w), static_cast<int>(h), 24));
  if (!source) return survey;
  for (unsigned row = 0; row < h; ++row) {
    BYTE* bits = FreeImage_GetScanLine(source.get(),
                                       static_cast<int>(h - 1 - row));
    for (unsigned column = 0; column < w; ++column) {
      const unsigned number = 1 + row * w + column;
      for (int b = 0; b < 3; ++b)
        bits[3 * column + b] = static_cast<BYTE>(number >> (8 * b));
    }
  }
  BitmapPtr turned(RotateNearest(source.get(), c.degrees));
  if (!turned) return survey;
  survey.width = FreeImage_GetWidth(turned.get());
  survey.height = FreeImage_GetHeight(turned.get());
  int quarters = static_cast<int>(c.degrees / 90.0) % 4;
  if (quarters < 0) quarters += 4;
  survey.swaps = quarters % 2 == 1;
  survey.source_seen.assign(size_t{w} * h, false);
  for (unsigned row = 0; row < survey.height; ++row) {
    const BYTE* bits = FreeImage_GetScanLine(
        turned.get(), static_cast<int>(survey.height - 1 - row));
    for (unsigned column = 0; column < survey.width; ++column) {
      const BYTE* p = bits + size_t{3} * column;
      const unsigned number = p[0] | p[1] << 8 | p[2] << 16;
      const int col = static_cast<int>(column);
      const int r = static_cast<int>(row);
      int exact_column = col, exact_row = r;
      if (quarters == 1) {
        exact_column = r;
        exact_row = static_cast<int>(h) - 1 - col;
      } else if (quarters == 2) {
        exact_column = static_cast<int>(w) - 1 - col;
        exact_row = static_cast<int>(h) - 1 - r;
      } else if (quarters == 3) {
        exact_column = static_cast<int>(w) - 1 - r;
        exact_row = col;
      }
      survey.background.push_back(number == 0xFFFFFF);
      if (number == 0xFFFFFF) {
        survey.dx.push_back(0);
        survey.dy.push_back(0);
        continue;
      }
      survey.source_seen[number - 1] = true;
      survey.dx.push_back(static_cast<int>((number - 1) % w) - exact_column);
      survey.dy.push_back(static_cast<int>((number - 1) / w) - exact_row);
    }
  }
  return survey;
}

// Share of the source's `edge` ('l'eft, 'r'ight, 't'op, 'b'ottom) that
// appears anywhere on the canvas.
double EdgeSeen(const QuarterTurnSurvey& survey, const QuarterTurnCase& c,
                char edge) {
  const bool column = edge == 'l' || edge == 'r';
  const unsigned length = column ? c.height : c.width;
  size_t seen = 0;
  for (unsigned i = 0; i < length; ++i) {
    const size_t x = edge == 'l' ? 0 : edge == 'r' ? c.width - 1 : i;
    const size_t y = edge == 't' ? 0 : edge == 'b' ? c.height - 1 : i;
    seen += survey.source_seen[y * c.width + x];
  }
  return static_cast<double>(seen) / length;
}

class QuarterTurnTest : public ::testing::TestWithParam<QuarterTurnCase> {};

TEST_P(QuarterTurnTest, BackgroundAndShiftsAreAsDocumented) {
  const QuarterTurnCase& c = GetParam();
  const QuarterTurnSurvey t = SurveyQuarterTurn(c);
  ASSERT_EQ(t.width, t.swaps ? c.height : c.width);
  ASSERT_EQ(t.height, t.swaps ? c.width : c.height);
  // Every pixel inside the picture is the exact one or a neighbour of it.
  for (size_t i = 0; i < t.background.size(); ++i) {
    if (t.background[i]) continue;
    ASSERT_LE(std::abs(t.dx[i]), 1) << "canvas pixel " << i;
    ASSERT_LE(std::abs(t.dy[i]), 1) << "canvas pixel " << i;
  }
  // Background in the left column and in the bottom row, counted apart
  // (the bottom-left pixel with the column), and anywhere else.
  size_t left = 0, bottom = 0, elsewhere = 0;
  for (unsigned row = 0; row < t.height; ++row) {
    for (unsigned column = 0; column < t.width; ++column) {
      if (!t.Background(column, row)) continue;
      if (column == 0) {
        ++left;
      } else if (row == t.height - 1) {
        ++bottom;
      } else {
        ++elsewhere;
      }
    }
  }
  EXPECT_EQ(elsewhere, 0u);
  const double left_share = static_cast<double>(left) / t.height;
  const double bottom_share = static_cast<double>(bottom) / (t.width - 1);
  if (c.degrees == 90) {
    // The exact quarter turn moved up by one row; some 2 to 18% of it one
    // column to the right as well; the source's left column gone.
    for (unsigned column = 0; column < t.width; ++column) {
      EXPECT_TRUE(t.Background(column, t.height - 1)) << "column " << column;
    }
    EXPECT_EQ(left, 1u);  // the bottom row's
    EXPECT_GE(t.Share(1, 0), 0.80);
    EXPECT_GE(t.Share(1, 0) + t.Share(1, 1), 0.96);
    EXPECT_EQ(EdgeSeen(t, c, 'l'), 0.0);
  } else if (c.degrees == -90) {
    // Moved right by one column; the source's bottom row mostly gone.
    EXPECT_EQ(left_share, 1.0);
    EXPECT_EQ(bottom, 0u);
    EXPECT_GE(t.Share(0, -1), 0.80);
    EXPECT_LE(EdgeSeen(t, c, 'b'), 0.30);
  } else if (c.degrees == 180) {
    // Moved right by one column and up by one row; the source's left
    // column all but gone and its bottom row mostly.
    EXPECT_EQ(left_share, 1.0);
    EXPECT_GE(bottom_share, 0.84);
    EXPECT_GE(t.Share(1, -1), 0.65);
    EXPECT_LE(t.Share(1, -1), 0.80);
    EXPECT_LE(EdgeSeen(t, c, 'l'), 0.02);
    EXPECT_LE(EdgeSeen(t, c, 'b'), 0.40);
  } else if (c.degrees == 270) {
    // Not like -90: part of the left column, and four pixels in ten not
    // moved right by one column but exact or moved up as well.
    EXPECT_GE(left_share, 0.70);
    // All of it only on the smallest source.
    if (c.width > 7) {
      EXPECT_LT(left_share, 1.0);
    }
    EXPECT_EQ(bottom, 0u);
    EXPECT_GE(t.Share(0, -1), 0.55);
    EXPECT_LE(t.Share(0, -1), 0.65);
    EXPECT_GE(t.Share(0, 0), 0.18);
    EXPECT_LE(EdgeSeen(t, c, 'b'), 0.43);
  } else {
    // 360: no background, about half the pixels exact.
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(bottom, 0u);
    EXPECT_GE(t.Share(0, 0), 0.45);
    EXPECT_LE(t.Share(0, 0), 0.55);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, QuarterTurnTest, ::testing::ValuesIn([] {
      std::vector<QuarterTurnCase> cases;
      for (const double degrees : {90.0, -90.0, 180.0, 270.0, 360.0}) {
        for (const auto& [w, h] :
             std::vector<std::pair<unsigned, unsigned>>{{7, 5},
                                                        {40, 30},
                                                        {200, 100},
                                                        {251, 97},
                                                        {300, 200},
                                                        {640, 480}}) {
          cases.push_back({degrees, w, h});
        }
      }
      return cases;
    }()));

// Straight lines one pixel wide, which an exact turn keeps in one canvas
// column or row, step by a pixel at every one of these angles: on a 40 x 30
// source some canvas columns or rows take more than one source line.
TEST(QuarterTurnTest, LinesStepOnFortyByThirty) {
  for (const double degrees : {90.0, -90.0, 180.0, 270.0, 360.0}) {
    const QuarterTurnCase c{degrees, 40, 30};
    const QuarterTurnSurvey t = SurveyQuarterTurn(c);
    ASSERT_EQ(t.background.size(), size_t{40} * 30);
    size_t stepped = 0;
    for (unsigned column = 0; column < t.width; ++column) {
      std::vector<int> lines;
      for (unsigned row = 0; row < t.height; ++row) {
        const size_t i = size_t{row} * t.width + column;
        if (t.background[i]) continue;
        // The source line an exact turn keeps in this canvas column.
        lines.push_back(t.swaps ? t.dy[i] : t.dx[i]);
      }
      stepped += std::adjacent_find(lines.begin(), lines.end(),
                                    std::not_equal_to<>()) != lines.end();
    }
    EXPECT_GT(stepped, 0u) << degrees << " degrees";
  }
}

}  // namespace
