// SPDX-License-Identifier: MIT
#include "early_canvas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <tuple>

#include "bitmap_memory.h"
#include "confined_read.h"
#include "read_bounds.h"
#include "rotation.h"
#include "test_support.h"

namespace {

struct EarlyCase {
  const char* name;
  unsigned bpp;
  double degrees;
  bool colour_mapped;
};

void PrintTo(const EarlyCase& c, std::ostream* out) { *out << c.name; }

class EarlyCanvasTest : public ::testing::TestWithParam<EarlyCase> {};

// The canvas made from the size alone is the one filled and returned, and
// the result is RotateNearest's, byte for byte.
TEST_P(EarlyCanvasTest, CanvasMadeForTheSizeIsFilledAndReturned) {
  const EarlyCase& c = GetParam();
  BitmapPtr source = MakeRandomBitmap(41, 29, c.bpp, 5);
  if (c.colour_mapped) SetColourPalette(source.get());
  FreeImage_SetDotsPerMeterX(source.get(), 3000);
  FreeImage_SetDotsPerMeterY(source.get(), 2000);
  BitmapPtr expected(RotateNearest(source.get(), c.degrees));
  ASSERT_TRUE(expected);

  EarlyCanvas early;
  early.degrees = c.degrees;
  MakeCanvasEarly(41, 29, c.bpp, &early);
  ASSERT_NE(early.canvas, nullptr);
  FIBITMAP* const made = early.canvas;
  BitmapPtr rotated(RotateOntoEarlyCanvas(early, source.get()));
  EXPECT_EQ(rotated.get(), made);
  EXPECT_EQ(early.canvas, nullptr);
  EXPECT_EQ(ComparePixels(expected.get(), rotated.get()), "");
  if (c.bpp == 8) {
    EXPECT_EQ(ComparePaletteColours(expected.get(), rotated.get()), "");
  }
  EXPECT_EQ(FreeImage_GetDotsPerMeterX(rotated.get()), 3000u);
  EXPECT_EQ(FreeImage_GetDotsPerMeterY(rotated.get()), 2000u);
}

// A source that comes back with another size or depth than the one sent
// ahead is turned onto a canvas of its own, with the same result.
TEST_P(EarlyCanvasTest, SourceOfAnotherSizeGetsItsOwnCanvas) {
  const EarlyCase& c = GetParam();
  BitmapPtr source = MakeRandomBitmap(41, 29, c.bpp, 6);
  if (c.colour_mapped) SetColourPalette(source.get());
  BitmapPtr expected(RotateNearest(source.get(), c.degrees));
  ASSERT_TRUE(expected);
  const unsigned other_bpp = c.bpp == 8 ? 24 : 8;
  for (const auto& [width, height, bpp] :
       {std::make_tuple(29u, 41u, c.bpp), std::make_tuple(41u, 30u, c.bpp),
        std::make_tuple(41u, 29u, other_bpp)}) {
    EarlyCanvas early;
    early.degrees = c.degrees;
    MakeCanvasEarly(width, height, bpp, &early);
    ASSERT_NE(early.canvas, nullptr);
    BitmapPtr rotated(RotateOntoEarlyCanvas(early, source.get()));
    EXPECT_EQ(early.canvas, nullptr);
    ASSERT_TRUE(rotated);
    EXPECT_EQ(ComparePixels(expected.get(), rotated.get()), "")
        << width << " x " << height << " x " << bpp << " sent ahead";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, EarlyCanvasTest,
    ::testing::Values(EarlyCase{"rgb_30", 24, 30.0, false},
                      EarlyCase{"rgb_90", 24, 90.0, false},
                      EarlyCase{"grey_minus_12", 8, -12.5, false},
                      EarlyCase{"colour_mapped_200", 8, 200.0, true}),
    [](const ::testing::TestParamInfo<EarlyCase>& info) {
      return std::string(info.param.name);
    });

// The tool's own release, for a canvas whose pixels may be mapped.
struct ReleasingDeleter {
  void operator()(FIBITMAP* bitmap) const { ReleaseBitmap(bitmap); }
};
using MappedBitmapPtr = std::unique_ptr<FIBITMAP, ReleasingDeleter>;

// A canvas of several megabytes is mapped rather than allocated by the
// library, and its background painted a band of rows at a time, asking
// between bands whether to go on: the result is still RotateNearest's.
TEST_P(EarlyCanvasTest, LargeCanvasPaintedInBandsTurnsAsRotateNearest) {
  const EarlyCase& c = GetParam();
  BitmapPtr source = MakeRandomBitmap(2500, 1800, c.bpp, 8);
  if (c.colour_mapped) SetColourPalette(source.get());
  BitmapPtr expected(RotateNearest(source.get(), c.degrees));
  ASSERT_TRUE(expected);

  int asked = 0;
  EarlyRoom room;
  room.goes_on = [](void* read) {
    ++*static_cast<int*>(read);
    return true;
  };
  room.read = &asked;
  EarlyCanvas early;
  early.degrees = c.degrees;
  const size_t held = MakeCanvasEarly(2500, 1800, c.bpp, &early, room);
  ASSERT_NE(early.canvas, nullptr);
  EXPECT_EQ(held, size_t{FreeImage_GetPitch(early.canvas)} *
                      FreeImage_GetHeight(early.canvas));
  EXPECT_GE(held, kSmallestMappedPixels);
  EXPECT_GT(asked, 1);
  MappedBitmapPtr rotated(RotateOntoEarlyCanvas(early, source.get()));
  ASSERT_TRUE(rotated);
  EXPECT_EQ(ComparePixels(expected.get(), rotated.get()), "");
  if (c.bpp == 8) {
    EXPECT_EQ(ComparePaletteColours(expected.get(), rotated.get()), "");
  }
}

// The painting stops, and the canvas goes, once the read has failed; a
// canvas larger than the room it is given is not made.
TEST(EarlyCanvasLimitTest, StopsWhenTheReadFailsAndKeepsToItsRoom) {
  int asked = 0;
  EarlyRoom room;
  room.goes_on = [](void* read) { return ++*static_cast<int*>(read) < 3; };
  room.read = &asked;
  EarlyCanvas early;
  early.degrees = 30.0;
  EXPECT_EQ(MakeCanvasEarly(3000, 2000, 24, &early, room), 0u);
  EXPECT_EQ(early.canvas, nullptr);
  EXPECT_EQ(asked, 3);

  EarlyRoom small;
  small.bytes = size_t{3000} * 2000 * 3;  // the source's size, not the canvas
  EXPECT_EQ(MakeCanvasEarly(3000, 2000, 24, &early, small), 0u);
  EXPECT_EQ(early.canvas, nullptr);
  small.bytes = size_t{3000} * 2000 * 3 * 2;
  EXPECT_GT(MakeCanvasEarly(3000, 2000, 24, &early, small), 0u);
  EXPECT_NE(early.canvas, nullptr);
  ReleaseEarlyCanvas(early);
}

// Without an early canvas, the result is RotateNearest's.
TEST(EarlyCanvasLimitTest, NoCanvasTurnsAsRotateNearest) {
  BitmapPtr source = MakeRandomBitmap(23, 17, 24, 7);
  BitmapPtr expected(RotateNearest(source.get(), 33.0));
  EarlyCanvas early;
  early.degrees = 33.0;
  BitmapPtr rotated(RotateOntoEarlyCanvas(early, source.get()));
  ASSERT_TRUE(rotated);
  EXPECT_EQ(ComparePixels(expected.get(), rotated.get()), "");
}

// No canvas where RotateNearest would make none, and none that fits only
// without the two copies of the source beside it.
TEST(EarlyCanvasLimitTest, MakesNoCanvasThatCannotBeHad) {
  for (const double degrees : {std::numeric_limits<double>::infinity(), 1e21}) {
    EarlyCanvas early;
    early.degrees = degrees;
    MakeCanvasEarly(100, 50, 24, &early);
    EXPECT_EQ(early.canvas, nullptr) << degrees;
  }
  EarlyCanvas huge;
  huge.degrees = 45.0;
  MakeCanvasEarly(INT32_MAX, INT32_MAX, 24, &huge);
  EXPECT_EQ(huge.canvas, nullptr);

  const size_t available = AvailableMemoryBytes();
  if (available == SIZE_MAX) GTEST_SKIP() << "available memory unknown";
  // At 0 degrees the canvas is the source's size: half of what is
  // available, which fits alone but not beside two copies of the source.
  const size_t side = static_cast<size_t>(
      std::sqrt(static_cast<double>(available) / 2 / 3));
  ASSERT_GT(side, 0u);
  EarlyCanvas refused;
  MakeCanvasEarly(static_cast<unsigned>(side), static_cast<unsigned>(side), 24,
                  &refused);
  EXPECT_EQ(refused.canvas, nullptr);
}

// Only the first size sent ahead makes a canvas; a released one is gone.
TEST(EarlyCanvasLimitTest, KeepsTheFirstCanvasAndReleasesOnRequest) {
  EarlyCanvas early;
  early.degrees = 10.0;
  MakeCanvasEarly(30, 20, 24, &early);
  FIBITMAP* const first = early.canvas;
  ASSERT_NE(first, nullptr);
  MakeCanvasEarly(60, 40, 24, &early);
  EXPECT_EQ(early.canvas, first);
  EXPECT_EQ(early.width, 30u);
  ReleaseEarlyCanvas(early);
  EXPECT_EQ(early.canvas, nullptr);
  ReleaseEarlyCanvas(early);
}

// Through the read: the canvas made from the size that the reader child
// sends ahead is the one the turned picture lands in.
class EarlyCanvasReadTest : public TempDirectoryTest {};

TEST_F(EarlyCanvasReadTest, ReadMakesAndFillsTheCanvasThatIsReturned) {
  const std::string path = (dir_ / "input.png").string();
  BitmapPtr image = MakeRandomBitmap(160, 150, 24, 3);
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, image.get(), path.c_str(), 0));
  EarlyCanvas early;
  early.degrees = -30.0;
  FIBITMAP* made = nullptr;
  struct Watch {
    EarlyCanvas* early;
    FIBITMAP** made;
  } watch{&early, &made};
  // The size hook as the tool's, noting the canvas it made.
  const EarlySizeHook make = [](unsigned w, unsigned h, unsigned bpp,
                                void* context, const EarlyRoom& room) {
    auto& seen = *static_cast<Watch*>(context);
    const size_t held = MakeCanvasEarly(w, h, bpp, seen.early, room);
    *seen.made = seen.early->canvas;
    return held;
  };
  const PixelsHook fill = [](FIBITMAP* source, void* context) {
    FillEarlyCanvas(source, static_cast<Watch*>(context)->early);
  };
  BitmapPtr source(LoadImageFile(path.c_str(), 0, {make, fill, &watch}));
  ASSERT_TRUE(source);
  ASSERT_NE(made, nullptr);
  // Filled during the read.
  EXPECT_EQ(early.canvas, nullptr);
  EXPECT_EQ(early.rotated, made);
  BitmapPtr rotated(RotateOntoEarlyCanvas(early, source.get()));
  EXPECT_EQ(rotated.get(), made);
  EXPECT_EQ(early.rotated, nullptr);
  BitmapPtr expected(RotateNearest(image.get(), -30.0));
  EXPECT_EQ(ComparePixels(expected.get(), rotated.get()), "");
}

// A canvas filled for a source that then is not turned (a read that fails
// after the pixels came, or a caller that stops) is released with the rest;
// LeakSanitizer sees one that is not.
TEST(EarlyCanvasFillTest, FilledCanvasIsReleasedWithTheRest) {
  BitmapPtr source = MakeRandomBitmap(41, 29, 24, 8);
  EarlyCanvas early;
  early.degrees = 12.5;
  MakeCanvasEarly(41, 29, 24, &early);
  ASSERT_NE(early.canvas, nullptr);
  FillEarlyCanvas(source.get(), &early);
  EXPECT_EQ(early.canvas, nullptr);
  ASSERT_NE(early.rotated, nullptr);
  ReleaseEarlyCanvas(early);
  EXPECT_EQ(early.rotated, nullptr);
}

// The fill before the verdict takes only the source the canvas was made
// for; anything else is turned afterwards, as before.
TEST(EarlyCanvasFillTest, OtherSourcesAreLeftForLater) {
  BitmapPtr other = MakeRandomBitmap(40, 29, 24, 8);
  EarlyCanvas early;
  early.degrees = 12.5;
  MakeCanvasEarly(41, 29, 24, &early);
  FIBITMAP* const made = early.canvas;
  ASSERT_NE(made, nullptr);
  FillEarlyCanvas(other.get(), &early);
  EXPECT_EQ(early.canvas, made);
  EXPECT_EQ(early.rotated, nullptr);
  BitmapPtr rotated(RotateOntoEarlyCanvas(early, other.get()));
  BitmapPtr expected(RotateNearest(other.get(), 12.5));
  EXPECT_EQ(ComparePixels(expected.get(), rotated.get()), "");
  EXPECT_EQ(early.canvas, nullptr);

  // Filled from one bitmap, asked for another of the same size: that one
  // is turned on its own canvas, and the filled one released.
  BitmapPtr first = MakeRandomBitmap(41, 29, 24, 8);
  BitmapPtr second = MakeRandomBitmap(41, 29, 24, 9);
  MakeCanvasEarly(41, 29, 24, &early);
  FillEarlyCanvas(first.get(), &early);
  ASSERT_NE(early.rotated, nullptr);
  BitmapPtr turned(RotateOntoEarlyCanvas(early, second.get()));
  BitmapPtr second_expected(RotateNearest(second.get(), 12.5));
  EXPECT_EQ(ComparePixels(second_expected.get(), turned.get()), "");
  EXPECT_EQ(early.rotated, nullptr);
}

// Without an early canvas, a source whose turned canvas needs at most 1 MiB
// is turned as soon as its pixels are here (while the reader child exits),
// and that canvas is the one returned, RotateNearest's byte for byte; a
// larger one is left for afterwards, when the reader's copy is gone.
struct SmallTurnCase {
  const char* name;
  unsigned width;
  unsigned height;
  unsigned bpp;
  double degrees;
  bool turned_at_once;
};

void PrintTo(const SmallTurnCase& c, std::ostream* out) { *out << c.name; }

class SmallTurnTest : public ::testing::TestWithParam<SmallTurnCase> {};

TEST_P(SmallTurnTest, TurnedWhenThePixelsComeOnlyWhenSmall) {
  const SmallTurnCase& c = GetParam();
  BitmapPtr source = MakeRandomBitmap(c.width, c.height, c.bpp, 3);
  if (c.bpp == 8) SetColourPalette(source.get());
  EarlyCanvas early;
  early.degrees = c.degrees;
  FillEarlyCanvas(source.get(), &early);
  EXPECT_EQ(early.rotated != nullptr, c.turned_at_once);
  FIBITMAP* const turned_early = early.rotated;
  BitmapPtr rotated(RotateOntoEarlyCanvas(early, source.get()));
  ASSERT_TRUE(rotated);
  if (c.turned_at_once) {
    EXPECT_EQ(rotated.get(), turned_early);
  }
  EXPECT_EQ(early.rotated, nullptr);
  BitmapPtr expected(RotateNearest(source.get(), c.degrees));
  EXPECT_EQ(ComparePixels(expected.get(), rotated.get()), "");
}

// 64 x 48 at 30 degrees: an 80 x 74 canvas. At 0 degrees, 590 x 590 24-bit
// fills 1 045 480 bytes (rows padded to 4 bytes), within 1 MiB, and
// 591 x 591 1 049 616, just above it.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SmallTurnTest,
    ::testing::Values(
        SmallTurnCase{"icon_24_30deg", 64, 48, 24, 30.0, true},
        SmallTurnCase{"icon_8_minus_90deg", 64, 48, 8, -90.0, true},
        SmallTurnCase{"fits_24_0deg", 590, 590, 24, 0.0, true},
        SmallTurnCase{"too_big_24_0deg", 591, 591, 24, 0.0, false},
        SmallTurnCase{"too_big_8_45deg", 800, 800, 8, 45.0, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
