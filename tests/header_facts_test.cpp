// SPDX-License-Identifier: MIT
#include "header_facts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "read_bounds.h"

namespace {

// ---- Hand-made headers -----------------------------------------------------

std::string Little(uint32_t value, int bytes) {
  std::string out;
  // Low byte first, so Little(300, 2) gives 2C 01. Bytes above the requested count are dropped.
  // The count must stay at four or less, since shifting a 32-bit value by 32 is undefined.
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
  return out;
}

std::string Big(uint32_t value, int bytes) {
  std::string out;
  // Same bytes as Little with the order turned round: Big(300, 2) gives 01 2C.
  for (int i = bytes - 1; i >= 0; --i)
    out += static_cast<char>(value >> (8 * i));
  return out;
}

// The 14-byte file header comes first, then the info header. An `info_size` of 12 selects the
// short layout with 16-bit sizes. Any other value is only written into the size field over the
// 40-byte layout, which is how the case with size 16 gets an otherwise ordinary header. A negative
// height is stored as two's complement.
std::string Bmp(uint32_t info_size, int32_t width, int32_t height, uint32_t bpp,
                uint32_t compression) {
  std::string out = "BM" + Little(0, 4) + Little(0, 4) + Little(54, 4) +
                    Little(info_size, 4);
  if (info_size == 12) {
    return out + Little(static_cast<uint32_t>(width), 2) +
           Little(static_cast<uint32_t>(height), 2) + Little(1, 2) +
           Little(bpp, 2);
  }
  return out + Little(static_cast<uint32_t>(width), 4) +
         Little(static_cast<uint32_t>(height), 4) + Little(1, 2) +
         Little(bpp, 2) + Little(compression, 4) + std::string(20, '\0');
}

// Signature, then one IHDR chunk: 8 + 4 + 4 + 13 + 4 = 33 bytes. The CRC is left at zero rather
// than computed, so a reader that checked it would refuse these headers.
std::string Png(uint32_t width, uint32_t height, int depth, int colour) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + Big(13, 4) + "IHDR" +
         Big(width, 4) + Big(height, 4) + static_cast<char>(depth) +
         static_cast<char>(colour) + std::string(3, '\0') + Big(0, 4);
}

// In the flags byte 0x81 the top bit announces a colour table and the low three bits, here 1, give
// its size as 2^(1+1) = 4 entries. That is why exactly 12 bytes of colours follow; another count
// would put the next block where the reader does not look for it.
std::string GifScreen(bool colour_table) {
  return "GIF89a" + Little(100, 2) + Little(80, 2) +
         static_cast<char>(colour_table ? 0x81 : 0) + std::string(2, '\0') +
         (colour_table ? std::string(12, '\x7f') : "");
}

// The image descriptor of 10 bytes: separator, left and top at zero, the frame's own size, and
// flags without a local colour table. The size differs from the 100 x 80 of the screen, so a test
// can tell which of the two was read.
std::string GifFrame(uint32_t width, uint32_t height) {
  return "\x2c" + Little(0, 4) + Little(width, 2) + Little(height, 2) +
         std::string(1, '\0');
}

// A comment extension of two sub-blocks, then its end.
const std::string kGifComment = std::string(
                                    "\x21\xfe\x03"
                                    "abc"
                                    "\x01z",
                                    8) +
                                std::string(1, '\0');

// PSD stores height before width. The fixed header takes 26 bytes and the empty colour section's
// length 4 more, so the first 30 bytes end just before the length of the resources section. The
// case of a section past the end cuts there and puts a length of 1000 in its place. The four bytes
// "abcd" make the reader skip a section that is not empty to reach the compression.
std::string Psd(uint32_t width, uint32_t height, uint32_t compression) {
  return "8BPS" + Big(1, 2) + std::string(6, '\0') + Big(3, 2) +
         Big(height, 4) + Big(width, 4) + Big(8, 2) + Big(3, 2) + Big(0, 4) +
         Big(4, 4) + "abcd" + Big(0, 4) + Big(compression, 2);
}

// A JPEG segment's length counts its own two bytes but not the marker, hence the + 2: an empty
// body gives a length of 2.
std::string Segment(int marker, const std::string& body) {
  return std::string("\xff", 1) + static_cast<char>(marker) +
         Big(static_cast<uint32_t>(body.size() + 2), 2) + body;
}

// A frame of `width` x `height` with components of the given factors (h in
// the high half of each byte).
std::string Frame(int marker, uint32_t width, uint32_t height,
                  const std::vector<int>& factors) {
  // Six fixed bytes, precision, height, width and component count, and then three per component.
  // One component thus makes a body of 9 bytes; the case with a wrong frame length passes 10.
  std::string body = std::string(1, '\x08') + Big(height, 2) + Big(width, 2) +
                     static_cast<char>(factors.size());
  for (size_t i = 0; i < factors.size(); ++i) {
    body += static_cast<char>(i + 1);
    body += static_cast<char>(factors[i]);
    // The quantisation table number. It has to be appended as a character, because the string
    // literal "\0" would append nothing.
    body += '\0';
  }
  return Segment(marker, body);
}

const std::string kSoi("\xff\xd8", 2);
// Factors 4 x 1, 1 x 4 and 1 x 1: the largest in each direction is 4, so an MCU covers 32 x 32
// pixels although it holds only 4 + 4 + 1 = 9 blocks.
const std::string kSof0 = Frame(0xC0, 320, 240, {0x41, 0x14, 0x11});

std::string ManyComments(int count) {
  std::string out;
  // Each empty comment is 4 bytes, so 300 of them put the frame 1200 bytes further into the
  // header.
  for (int i = 0; i < count; ++i) out += Segment(0xFE, "");
  return out;
}

// A little-endian TIFF whose first directory has `width`, the given
// compression, and strips at `offsets` of `counts` bytes, padded to
// `size` bytes.
std::string Tiff(uint32_t compression, const std::vector<uint32_t>& offsets,
                 const std::vector<uint32_t>& counts, size_t size) {
  const uint32_t entries = 4;
  // Where the directory ends and the strip arrays begin: 8 bytes of file header, 2 of entry count,
  // 4 entries of 12 and 4 for the next directory's offset, 62 in all. Adding an entry below means
  // raising `entries` too, or the array offsets point to the wrong place.
  const uint32_t arrays = 8 + 2 + 12 * entries + 4;
  // `counts` must be as long as `offsets`, since this one number is written as the length of both
  // arrays.
  const auto n = static_cast<uint32_t>(offsets.size());
  auto entry = [](uint32_t tag, uint32_t type, uint32_t count, uint32_t value) {
    return Little(tag, 2) + Little(type, 2) + Little(count, 4) +
           Little(value, 4);
  };
  // Entries stand in ascending tag order, as TIFF asks. A single offset or count fits the entry's
  // 4-byte value field and is stored there; with more strips the field holds the position of an
  // array instead.
  std::string out = "II*" + std::string(1, '\0') + Little(8, 4) +
                    Little(entries, 2) + entry(256, 4, 1, 64) +
                    entry(259, 3, 1, compression) +
                    entry(273, 4, n, n == 1 ? offsets[0] : arrays) +
                    entry(279, 4, n, n == 1 ? counts[0] : arrays + 4 * n) +
                    Little(0, 4);
  // With two strips the offsets take bytes 62 to 69 and the counts 70 to 77, so a file cut to 70
  // bytes keeps the first array and loses the second.
  if (n > 1) {
    for (const uint32_t offset : offsets) out += Little(offset, 4);
    for (const uint32_t count : counts) out += Little(count, 4);
  }
  // The larger of the two sizes is taken so that padding never cuts the directory; a `size` of 0
  // adds nothing.
  out.resize(std::max(out.size(), size), '\x55');
  return out;
}

// A TIFF of 2000 directory entries: Compression (none), then others.
std::string TiffOfManyTags() {
  std::string out = "II*" + std::string(1, '\0') + Little(8, 4) +
                    Little(2000, 2);
  out += Little(259, 2) + Little(3, 2) + Little(1, 4) + Little(1, 4);
  for (int i = 1; i < 2000; ++i) {
    // Tags run from 40001 to 41999, still ascending and within 16 bits. Four bytes of type 7 fit
    // the value field, so no entry points elsewhere.
    out += Little(40000 + i, 2) + Little(7, 2) + Little(4, 4) + Little(0, 4);
  }
  return out + Little(0, 4);
}

// ---- The case table --------------------------------------------------------

struct FactsCase {
  const char* name;
  std::string bytes;
  FREE_IMAGE_FORMAT format;
  // When false, only `format` is compared as well, and the zeros in the remaining fields are
  // fillers.
  bool whole;
  // The compression field for BMP, PSD and TIFF, the frame's marker for JPEG, and 0 in the PNG and
  // GIF rows.
  uint32_t coding;
  uint32_t width;
  uint32_t height;
  uint32_t depth;  // and channels for JPEG, in `channels`
  uint32_t channels;
  uint64_t stored_bytes;  // TIFF
};

// GoogleTest finds this by the type's namespace and prints the case's name; without it a failure
// would show the struct as raw bytes.
void PrintTo(const FactsCase& c, std::ostream* out) { *out << c.name; }

class HeaderFactsTest : public ::testing::TestWithParam<FactsCase> {};

TEST_P(HeaderFactsTest, ReadsWhatTheHeaderSays) {
  const FactsCase& c = GetParam();
  const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
  const HeaderFacts facts = ReadHeaderFacts(bytes, c.bytes.size());
  EXPECT_EQ(facts.format, c.format);
  EXPECT_EQ(facts.whole, c.whole);
  if (!c.whole) return;
  EXPECT_EQ(facts.coding, c.coding);
  EXPECT_EQ(facts.width, c.width);
  EXPECT_EQ(facts.height, c.height);
  EXPECT_EQ(facts.depth, c.depth);
  EXPECT_EQ(facts.channels, c.channels);
  EXPECT_EQ(facts.striles.stored_bytes, c.stored_bytes);
  // The same read as the format alone; half the header is not enough.
  const HeaderFacts as = ReadHeaderFactsAs(c.format, bytes, c.bytes.size());
  EXPECT_EQ(as.whole, facts.whole);
  EXPECT_EQ(as.coding, facts.coding);
  // TIFF is left out because its directory sits at the front and the rest is padding: half of a
  // 400-byte case still holds the directory and its arrays, which end at byte 94 at the latest.
  if (c.format != FIF_TIFF) {
    EXPECT_FALSE(ReadHeaderFacts(bytes, c.bytes.size() / 2).whole);
  }
}

// Stored bytes count each byte of the file once. Strips at 200 (three times) and 220, 40 bytes
// each, cover 200 to 260, which is 60 and not 160. A strip of 500 bytes at 300 in a file of 400
// counts for the 100 that are there. Among the refused headers, colour type 2 with 4 bits is no
// valid PNG combination, and 0x51 asks for a sampling factor of 5 where JPEG allows 1 to 4.
INSTANTIATE_TEST_SUITE_P(
    HandMade, HeaderFactsTest,
    ::testing::Values(
        FactsCase{"bmp_rle8", Bmp(40, 300, -200, 8, 1), FIF_BMP, true, 1, 300,
                  200, 8, 0, 0},
        FactsCase{"bmp_uncompressed", Bmp(40, 7, 9, 24, 0), FIF_BMP, true, 0, 7,
                  9, 24, 0, 0},
        FactsCase{"bmp_os2", Bmp(12, 640, 480, 8, 0), FIF_BMP, true, 0, 640,
                  480, 8, 0, 0},
        FactsCase{"bmp_cut", Bmp(40, 7, 9, 24, 0).substr(0, 20), FIF_BMP, false,
                  0, 0, 0, 0, 0, 0},
        FactsCase{"bmp_small_info", Bmp(16, 7, 9, 24, 0), FIF_BMP, false, 0, 0,
                  0, 0, 0, 0},
        FactsCase{"png_grey_8", Png(100, 50, 8, 0), FIF_PNG, true, 0, 100, 50,
                  8, 0, 0},
        FactsCase{"png_palette_1", Png(3, 2, 1, 3), FIF_PNG, true, 0, 3, 2, 1,
                  0, 0},
        FactsCase{"png_colour_of_4_bits", Png(3, 2, 4, 2), FIF_PNG, false, 0, 0,
                  0, 0, 0, 0},
        FactsCase{"png_other_chunk_first",
                  std::string("\x89PNG\r\n\x1a\n", 8) + Big(13, 4) + "gAMA" +
                      std::string(17, '\0'),
                  FIF_PNG, false, 0, 0, 0, 0, 0, 0},
        FactsCase{"gif_first_frame", GifScreen(true) + GifFrame(30, 20),
                  FIF_GIF, true, 0, 30, 20, 0, 0, 0},
        FactsCase{"gif_after_extension",
                  GifScreen(false) + kGifComment + GifFrame(1, 4000), FIF_GIF,
                  true, 0, 1, 4000, 0, 0, 0},
        FactsCase{"gif_screen_only", GifScreen(true), FIF_GIF, false, 0, 0, 0,
                  0, 0, 0},
        FactsCase{"gif_trailer_first", GifScreen(true) + "\x3b", FIF_GIF, false,
                  0, 0, 0, 0, 0, 0},
        FactsCase{"psd_raw", Psd(15000, 20000, 0), FIF_PSD, true, 0, 15000,
                  20000, 8, 3, 0},
        FactsCase{"psd_packbits", Psd(10, 20, 1), FIF_PSD, true, 1, 10, 20, 8,
                  3, 0},
        FactsCase{"psd_section_past_the_end",
                  Psd(10, 20, 1).substr(0, 30) + Big(1000, 4), FIF_PSD, false,
                  0, 0, 0, 0, 0, 0},
        FactsCase{"jpeg_frame", kSoi + kSof0, FIF_JPEG, true, 0xC0, 320, 240, 8,
                  3, 0},
        FactsCase{"jpeg_stray_byte_before_frame",
                  kSoi + std::string("\x00", 1) + kSof0, FIF_JPEG, true, 0xC0,
                  320, 240, 8, 3, 0},
        FactsCase{"jpeg_300_comments", kSoi + ManyComments(300) + kSof0,
                  FIF_JPEG, true, 0xC0, 320, 240, 8, 3, 0},
        FactsCase{"jpeg_fill_bytes",
                  kSoi + std::string("\xff\xff\xff", 3) + kSof0.substr(1),
                  FIF_JPEG, true, 0xC0, 320, 240, 8, 3, 0},
        FactsCase{"jpeg_stuffed_zero_and_junk",
                  kSoi + std::string("\xff\x00zz", 4) + kSof0, FIF_JPEG, true,
                  0xC0, 320, 240, 8, 3, 0},
        FactsCase{"jpeg_restart_and_tem",
                  kSoi + std::string("\xff\xd3\xff\x01", 4) +
                      Frame(0xC2, 9, 8, {0x11}),
                  FIF_JPEG, true, 0xC2, 9, 8, 8, 1, 0},
        FactsCase{"jpeg_soi_twice", kSoi + kSoi + kSof0, FIF_JPEG, false, 0, 0,
                  0, 0, 0, 0},
        FactsCase{"jpeg_scan_first", kSoi + Segment(0xDA, "x") + kSof0,
                  FIF_JPEG, false, 0, 0, 0, 0, 0, 0},
        FactsCase{"jpeg_factor_of_5", kSoi + Frame(0xC0, 8, 8, {0x51}),
                  FIF_JPEG, false, 0, 0, 0, 0, 0, 0},
        FactsCase{"jpeg_frame_length_wrong",
                  kSoi + Segment(0xC0, std::string("\x08\x00\x08\x00\x08\x01"
                                                   "\x01\x11\x00\x00",
                                                   10)),
                  FIF_JPEG, false, 0, 0, 0, 0, 0, 0},
        FactsCase{"tiff_one_strip", Tiff(1, {100}, {50}, 400), FIF_TIFF, true,
                  1, 64, 0, 0, 0, 50},
        FactsCase{"tiff_shared_strips_once",
                  Tiff(5, {200, 200, 200, 220}, {40, 40, 40, 40}, 400),
                  FIF_TIFF, true, 5, 64, 0, 0, 0, 60},
        FactsCase{"tiff_strip_past_the_end", Tiff(1, {300}, {500}, 400),
                  FIF_TIFF, true, 1, 64, 0, 0, 0, 100},
        FactsCase{"tiff_offsets_cut",
                  Tiff(1, {300, 310}, {5, 5}, 0).substr(0, 70), FIF_TIFF, false,
                  0, 0, 0, 0, 0, 0},
        FactsCase{"not_one_of_these", "P5 3 2 255\n", FIF_UNKNOWN, false, 0, 0,
                  0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<FactsCase>& info) {
      // GoogleTest needs these names to be unique and made of letters, digits and underscores, so
      // a new row must keep to that.
      return std::string(info.param.name);
    });

TEST(HeaderFactsTest, EmptyStripIsSeen) {
  const std::string bytes = Tiff(1, {100, 200}, {10, 0}, 400);
  const HeaderFacts facts = ReadHeaderFacts(
      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  ASSERT_TRUE(facts.whole);
  EXPECT_TRUE(facts.striles.any_empty);
  // UINT64_MAX means that no bound can be given. One empty strip is enough for that, although the
  // other holds 10 bytes and the header reads as whole.
  EXPECT_EQ(DecodedBytesBoundOf(facts, bytes.size()), UINT64_MAX);
}

// ---- Bounds by what the header says ----------------------------------------

struct BoundCase {
  const char* name;
  std::string bytes;
  // Kept apart from the size of `bytes`, so that a header of a few dozen bytes can stand for a
  // file of 200,000.
  uint64_t file_bytes;
  uint64_t bound;  // without the allowance
};

void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.name; }

class HeaderBoundTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(HeaderBoundTest, IsWhatTheLayoutAllows) {
  const BoundCase& c = GetParam();
  const HeaderFacts facts = ReadHeaderFacts(
      reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size());
  const uint64_t bound = DecodedBytesBoundOf(facts, c.file_bytes);
  // Checked first, because subtracting the allowance from the "no bound" value would give a huge
  // number that looks like a bound.
  ASSERT_NE(bound, UINT64_MAX);
  EXPECT_EQ(bound - kDecodedBytesAllowance, c.bound);
}

constexpr uint64_t k200K = 200000;

// Five columns pad to 8, so 3,413,000 becomes 5,460,800. The three shared strips count as 40
// bytes, neither 120 nor the file's 400. A PNG without a readable depth gets 10320, the same ratio
// as the 1-bit row and the largest of the PNG rows.
INSTANTIATE_TEST_SUITE_P(
    Formats, HeaderBoundTest,
    ::testing::Values(
        // Deflate's 1032 with the margin of a quarter (1290), times the
        // widening of the bit depth.
        BoundCase{"png_8_bits", Png(1, 1, 8, 0), k200K, k200K * 2580},
        BoundCase{"png_1_bit", Png(1, 1, 1, 0), k200K, k200K * 10320},
        BoundCase{"png_2_bits", Png(1, 1, 2, 0), k200K, k200K * 5160},
        BoundCase{"png_16_bits", Png(1, 1, 16, 4), k200K, k200K * 5160},
        // LZW's 2730 with its margin (3413), times pad4(w) / w.
        BoundCase{"gif_one_column", GifScreen(false) + GifFrame(1, 9), 1000,
                  uint64_t{3413000} * 4},
        BoundCase{"gif_wide", GifScreen(false) + GifFrame(4000, 9), 1000,
                  3413000},
        BoundCase{"gif_five_columns", GifScreen(false) + GifFrame(5, 9), 1000,
                  uint64_t{3413000} * 8 / 5},
        BoundCase{"psd_raw", Psd(15000, 20000, 0), k200K, k200K * 40},
        BoundCase{"psd_packbits", Psd(15000, 20000, 1), k200K, k200K * 2560},
        BoundCase{"bmp_uncompressed", Bmp(40, 7, 9, 24, 0), k200K, k200K * 2},
        BoundCase{"tiff_shared_strips",
                  Tiff(5, {200, 200, 200}, {40, 40, 40}, 400), 400,
                  uint64_t{40} * 27300},
        // Too many tags to look through: the ratio of its coding (none, 8)
        // over the whole file, with the margin.
        BoundCase{"tiff_many_tags", TiffOfManyTags(), k200K, k200K * 10},
        // No frame before the scan: nothing decodes.
        BoundCase{"jpeg_without_frame", kSoi + ManyComments(3), 100, 0},
        // A damaged header: the format's ratio, as before.
        BoundCase{"png_without_header", std::string("\x89PNG\r\n\x1a\n", 8),
                  100, uint64_t{100} * 10320}),
    [](const ::testing::TestParamInfo<BoundCase>& info) {
      return std::string(info.param.name);
    });

// JPEG: a 32 x 32 MCU of Y 4 x 1, Cb 1 x 4, Cr 1 x 1 is 9 blocks of at
// least a bit each for 3072 bytes of pixels; a file of exactly that many
// bits holds the frame (with the margin), and one of fewer does not.
TEST(JpegBoundTest, AFileHoldsAFrameOfABitPerBlock) {
  const uint32_t side = 32 * 250;  // 62,500 MCUs, 562,500 blocks
  const std::string bytes = kSoi + Frame(0xC0, side, side, {0x41, 0x14, 0x11});
  const HeaderFacts facts = ReadHeaderFacts(
      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  ASSERT_TRUE(facts.whole);
  // The cast comes first so that the whole product is worked out in 64 bits: 192,000,000 bytes.
  const uint64_t pixels = uint64_t{side} * 3 * side;
  const uint64_t blocks = uint64_t{9} * 62500;
  // 2,730.7 bytes of pixels per byte at the densest.
  EXPECT_EQ(pixels * 8 / blocks, 3072u * 8 / 9);
  // 562,500 bits are 70,312.5 bytes, and the division drops the half. The margin of a quarter more
  // than covers the lost 4 bits.
  const uint64_t fits = DecodedBytesBoundOf(facts, blocks / 8);
  EXPECT_GE(fits - kDecodedBytesAllowance, pixels);
  // The upper limit, 240,000,000 and one for rounding, keeps the margin from growing beyond a
  // quarter unnoticed.
  EXPECT_LT(fits - kDecodedBytesAllowance, pixels * 5 / 4 + 1);
  // Three quarters of the bytes, because the margin gives back a quarter: 3/4 x 5/4 = 15/16, still
  // short of the frame. At four fifths the two would cancel out and the check would have nothing
  // to tell apart.
  const uint64_t too_few = DecodedBytesBoundOf(facts, blocks / 8 * 3 / 4);
  EXPECT_LT(too_few - kDecodedBytesAllowance, pixels);
  // Grey: a block of 64 bytes per bit, 512 per byte.
  const std::string grey = kSoi + Frame(0xC0, 800, 800, {0x11});
  const HeaderFacts grey_facts = ReadHeaderFacts(
      reinterpret_cast<const unsigned char*>(grey.data()), grey.size());
  // 800 x 800 is 100 x 100 blocks, so 10,000 bits or 1250 bytes. Times 512 that is exactly the
  // 640,000 bytes of pixels, and 800,000 with the margin, so equality can be asked for here.
  EXPECT_EQ(DecodedBytesBoundOf(grey_facts, 1250) - kDecodedBytesAllowance,
            uint64_t{800} * 800 * 5 / 4);
}

}  // namespace
