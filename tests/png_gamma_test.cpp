// SPDX-License-Identifier: MIT
// The tool's own PNG gamma: which chunk gives a file's gamma, and the table
// it corrects with, checked without the image library's reader.

#include "png_gamma.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "test_support.h"

namespace {

// The value goes in as four big-endian bytes in units of 1e-5, so 50000 stands for a gamma of 0.5.
std::string Gama(uint32_t value) {
  return MakePngChunk("gAMA", BigEndian32(value));
}

// A chunk ends in its CRC, so flipping one bit of the last byte spoils the checksum and leaves
// length, type and data as they were. The chunk must not be empty, as back() needs a byte.
std::string WithBadCrc(std::string chunk) {
  chunk.back() = static_cast<char>(chunk.back() ^ 1);
  return chunk;
}

struct ChunkCase {
  const char* name;
  int colour_type;
  std::string before_palette;
  std::string after_palette;
  uint32_t gamma;
  // Counted in RGB triples: the 30 palette bytes make 10 entries for colour type 3. The other
  // types get no palette and expect 0.
  unsigned palette_entries;
};

void PrintTo(const ChunkCase& c, std::ostream* out) { *out << c.name; }

class PngGammaChunksTest : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(PngGammaChunksTest, FindsTheGammaLibpngHandsOn) {
  const ChunkCase& c = GetParam();
  const std::string palette = c.colour_type == 3 ? std::string(30, '\x40') : "";
  std::string png = MakePng(4, 8, c.colour_type, {std::string(4, '\0')},
                            c.before_palette, palette, "", c.after_palette);
  ASSERT_FALSE(png.empty());
  // The stream reads png's own buffer, so png must outlive it. The size is passed because the
  // bytes hold zeros.
  std::FILE* file = fmemopen(png.data(), png.size(), "rb");
  ASSERT_NE(file, nullptr);
  const PngGammaChunks chunks = ReadPngGammaChunks(file);
  std::fclose(file);
  EXPECT_EQ(chunks.gamma, c.gamma);
  EXPECT_EQ(chunks.colour_type, c.colour_type);
  EXPECT_EQ(chunks.palette_entries, c.palette_entries);
}

const std::string kSrgb = MakePngChunk("sRGB", std::string(1, '\0'));

// The first gAMA that is whole, in range and in time is expected to win: 100000 then 50000 gives
// 100000, but 50000 once the first one's CRC is broken. 0x80000000 is one more than the largest
// integer PNG allows. A grey file has no palette, so a gAMA in the second slot still counts there,
// while with colour type 3 it comes too late and gives 0.
INSTANTIATE_TEST_SUITE_P(
    Chunks, PngGammaChunksTest,
    ::testing::Values(
        ChunkCase{"none", 0, "", "", 0, 0},
        ChunkCase{"grey", 0, Gama(100000), "", 100000, 0},
        ChunkCase{"palette", 3, Gama(50000), "", 50000, 10},
        ChunkCase{"after_palette", 3, "", Gama(50000), 0, 10},
        ChunkCase{"grey_before_data", 0, "", Gama(50000), 50000, 0},
        ChunkCase{"first_of_two", 2, Gama(100000) + Gama(50000), "", 100000, 0},
        ChunkCase{"bad_crc_then_good", 2,
                  WithBadCrc(Gama(100000)) + Gama(50000), "", 50000, 0},
        ChunkCase{"too_big_then_good", 2, Gama(0x80000000) + Gama(50000), "",
                  50000, 0},
        ChunkCase{"five_bytes", 2,
                  MakePngChunk("gAMA", BigEndian32(100000) + "x"), "", 0, 0},
        ChunkCase{"srgb_changes_nothing", 2, kSrgb + Gama(100000), "", 100000,
                  0},
        ChunkCase{"srgb_alone", 2, kSrgb, "", 0, 0},
        ChunkCase{"after_text", 0,
                  MakePngChunk("tEXt", std::string("a\0b", 3)) + Gama(70000),
                  "", 70000, 0}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) {
      return std::string(info.param.name);
    });

TEST(PngGammaChunksTest, GivesNoGammaForWhatIsNotAPng) {
  std::string png = MakePng(4, 8, 0, {std::string(4, '\0')}, Gama(100000));
  // The signature takes 8 bytes, then IHDR has 4 of length, 4 of type, 13 of data and 4 of CRC. So
  // 20 bytes end just after the width, and byte 29 is the first of the CRC.
  for (const std::string& bytes :
       {std::string("GIF89a"), std::string(), png.substr(0, 20),
        // IHDR's CRC broken: libpng refuses the file.
        png.substr(0, 29) + std::string(1, static_cast<char>(png[29] ^ 1)) +
            png.substr(30)}) {
    std::string copy = bytes;
    // fmemopen may refuse a size of zero, so the empty case passes a null buffer of size one,
    // which fmemopen allocates itself.
    std::FILE* file = fmemopen(copy.empty() ? nullptr : copy.data(),
                               copy.empty() ? 1 : copy.size(), "rb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ReadPngGammaChunks(file).gamma, 0U);
    std::fclose(file);
  }
}

struct TableCase {
  const char* name;
  uint32_t gamma;
  bool corrects;
  // The correction's exponent in libpng's fixed point (units of 1e-5),
  // 1e15 / (gamma * 220000) rounded, where it corrects.
  int exponent;
};

void PrintTo(const TableCase& c, std::ostream* out) { *out << c.name; }

class PngGammaTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(PngGammaTableTest, RoundsAsLibpngDoes) {
  const TableCase& c = GetParam();
  uint8_t table[256];
  // A known pattern beforehand shows whether a refused gamma left the table untouched.
  for (int v = 0; v < 256; ++v) table[v] = 0x5A;
  ASSERT_EQ(MakePngGammaTable(c.gamma, table), c.corrects);
  if (!c.corrects) {
    for (int v = 0; v < 256; ++v) ASSERT_EQ(table[v], 0x5A) << v;
    return;
  }
  EXPECT_EQ(table[0], 0);
  EXPECT_EQ(table[255], 255);
  for (int v = 1; v < 255; ++v) {
    // Adding 0.5 before floor rounds to the nearest value. For gamma 50000 the exponent is
    // 0.90909, so sample 128 gives 136.28 and the table must hold 136.
    const int want = static_cast<int>(
        std::floor(255 * std::pow(v / 255.0, c.exponent * .00001) + 0.5));
    ASSERT_EQ(table[v], want) << "sample " << v;
  }
}

// Exponents within 5000 of 100000 are expected to count as no correction: 43300 gives about 104976
// and is left alone, while 43100 gives 105463 and is corrected.
INSTANTIATE_TEST_SUITE_P(
    Gammas, PngGammaTableTest,
    ::testing::Values(
        TableCase{"none", 0, false, 0}, TableCase{"one", 100000, true, 45455},
        TableCase{"half", 50000, true, 90909},
        TableCase{"one_over_4_4", 22727, true, 200002},
        TableCase{"within_five_percent_below", 43300, false, 0},
        TableCase{"within_five_percent_above", 47700, false, 0},
        TableCase{"just_beyond_below", 43100, true, 105463},
        TableCase{"just_beyond_above", 47900, true, 94895},
        TableCase{"least_taken", 1000, true, 4545455},
        TableCase{"below_least", 999, false, 0},
        TableCase{"greatest_taken", 10000000, true, 455},
        TableCase{"above_greatest", 10000001, false, 0},
        // 12800000 and more are read as already fixed point: 1e8 is 1000.
        TableCase{"read_as_fixed_point_below_least", 12800000, false, 0},
        TableCase{"read_as_fixed_point", 100000000, true, 4545455}),
    [](const ::testing::TestParamInfo<TableCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
