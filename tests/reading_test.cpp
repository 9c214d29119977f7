// SPDX-License-Identifier: MIT
// What the image library's readers hand the tool, read as the tool reads
// (LoadImageFile with flags 0) from files made here, many of them by hand
// because the library cannot write what they hold: a PNG's gamma, the
// JPEG decoder's default, low-bit palettes and the run-length BMPs that the
// library refuses. README.md's "Formats and depths" states each.

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bitmap_memory.h"
#include "confined_read.h"
#include "rotation.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

struct ReleaseDeleter {
  void operator()(FIBITMAP* bitmap) const { ReleaseBitmap(bitmap); }
};
using ReadBitmap = std::unique_ptr<FIBITMAP, ReleaseDeleter>;

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Reads `path` as the tool does; `output` gets what the read printed.
ReadBitmap ReadAsTheToolDoes(const fs::path& path, std::string* output) {
  FIBITMAP* bitmap = nullptr;
  const std::string printed = CaptureOutput(
      1, [&] { bitmap = LoadImageFile(path.c_str(), 0); });
  if (output != nullptr) *output = printed;
  return ReadBitmap(bitmap);
}

std::string Big(uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += static_cast<char>((value >> shift) & 0xFF);
  }
  return out;
}

std::string PngChunk(const std::string& type, const std::string& data) {
  std::string both = type + data;
  const DWORD crc = FreeImage_ZLibCRC32(0, reinterpret_cast<BYTE*>(both.data()),
                                        static_cast<DWORD>(both.size()));
  return Big(static_cast<uint32_t>(data.size())) + both + Big(crc);
}

// A PNG of `rows` (each row's packed samples, without the filter byte),
// `depth` bits per sample of colour type `colour_type` (0 grey, 2 RGB,
// 3 palette), with `before_data` (whole chunks) ahead of its palette,
// `palette` (PLTE data) and `transparency` (tRNS data) where not empty.
std::string MakePng(unsigned width, int depth, int colour_type,
                    const std::vector<std::string>& rows,
                    const std::string& before_data,
                    const std::string& palette = "",
                    const std::string& transparency = "") {
  std::string raw;
  for (const std::string& row : rows) raw += '\0' + row;
  std::vector<BYTE> deflated(raw.size() + raw.size() / 100 + 64);
  const DWORD size = FreeImage_ZLibCompress(
      deflated.data(), static_cast<DWORD>(deflated.size()),
      reinterpret_cast<BYTE*>(raw.data()), static_cast<DWORD>(raw.size()));
  if (size == 0) return "";
  std::string png("\x89PNG\r\n\x1A\n", 8);
  png += PngChunk("IHDR", Big(width) + Big(static_cast<uint32_t>(rows.size())) +
                              static_cast<char>(depth) +
                              static_cast<char>(colour_type) +
                              std::string(3, '\0'));
  png += before_data;
  if (!palette.empty()) png += PngChunk("PLTE", palette);
  if (!transparency.empty()) png += PngChunk("tRNS", transparency);
  png += PngChunk("IDAT",
                  std::string(reinterpret_cast<char*>(deflated.data()), size));
  png += PngChunk("IEND", "");
  return png;
}

// ---------------------------------------------------------------------------
// Gamma: the PNG reader corrects every sample for a display gamma of 2.2
// from the file's gAMA chunk, as v' = 255 (v / 255)^(1 / (2.2 g)), and
// leaves the samples alone where 2.2 g lies within 5% of 1.

struct GammaCase {
  const char* name;
  int colour_type;   // 0 grey, 2 RGB, 3 palette
  uint32_t gamma;    // gAMA's value, 100000 times the file's gamma; 0: none
  bool as_stored;    // the samples are read as stored
};

void PrintTo(const GammaCase& c, std::ostream* out) { *out << c.name; }

class PngGammaTest : public TempDirectoryTest,
                     public ::testing::WithParamInterface<GammaCase> {};

TEST_P(PngGammaTest, SamplesFollowTheFilesGamma) {
  const GammaCase& c = GetParam();
  // Every sample value 0 to 255 once: one row of 256 grey pixels, 256
  // palette entries, or 86 RGB pixels.
  std::string samples;
  for (int v = 0; v < 256; ++v) samples += static_cast<char>(v);
  std::string row;
  std::string palette;
  unsigned width = 256;
  if (c.colour_type == 2) {
    row = samples + std::string(2, '\0');
    width = 86;
  } else if (c.colour_type == 3) {
    for (int v = 0; v < 256; ++v) {
      palette += std::string(3, static_cast<char>(v));
      row += static_cast<char>(v);
    }
  } else {
    row = samples;
  }
  const std::string gamma =
      c.gamma == 0 ? "" : PngChunk("gAMA", Big(c.gamma));
  const std::string png = MakePng(width, 8, c.colour_type, {row}, gamma, palette);
  ASSERT_FALSE(png.empty());
  WriteFile(dir_ / "in.png", png);

  std::string output;
  ReadBitmap read = ReadAsTheToolDoes(dir_ / "in.png", &output);
  EXPECT_EQ(output, "");
  ASSERT_TRUE(read);
  ASSERT_TRUE(IsRotatableBitmap(read.get()));
  std::vector<int> got;
  if (c.colour_type == 3) {
    const RGBQUAD* entries = FreeImage_GetPalette(read.get());
    for (int v = 0; v < 256; ++v) got.push_back(entries[v].rgbRed);
  } else if (c.colour_type == 2) {
    // The file's red, green and blue, in the library's order in memory.
    const BYTE* bits = FreeImage_GetScanLine(read.get(), 0);
    const int order[3] = {FI_RGBA_RED, FI_RGBA_GREEN, FI_RGBA_BLUE};
    for (int v = 0; v < 256; ++v) got.push_back(bits[v - v % 3 + order[v % 3]]);
  } else {
    const BYTE* bits = FreeImage_GetScanLine(read.get(), 0);
    for (int v = 0; v < 256; ++v) got.push_back(bits[v]);
  }
  const double exponent = c.gamma == 0 ? 1.0 : 1.0 / (2.2e-5 * c.gamma);
  for (int v = 0; v < 256; ++v) {
    if (c.as_stored) {
      ASSERT_EQ(got[v], v) << "sample " << v;
    } else {
      const double want = 255.0 * std::pow(v / 255.0, exponent);
      ASSERT_LE(std::abs(got[v] - want), 1.0) << "sample " << v;
    }
  }
  if (!c.as_stored) {
    // Brighter (or darker) everywhere but at 0 and 255.
    const bool brighter = exponent < 1.0;
    for (const int v : {17, 64, 128, 200}) {
      EXPECT_EQ(got[v] > v, brighter) << "sample " << v << " reads " << got[v];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, PngGammaTest,
    ::testing::Values(
        GammaCase{"grey_without_gama", 0, 0, true},
        GammaCase{"grey_gama_1_over_2_2", 0, 45455, true},
        GammaCase{"grey_gama_0_45", 0, 45000, true},
        GammaCase{"grey_gama_0_46", 0, 46000, true},
        GammaCase{"grey_gama_1_brighter", 0, 100000, false},
        GammaCase{"grey_gama_0_5_brighter", 0, 50000, false},
        GammaCase{"grey_gama_1_over_4_4_darker", 0, 22727, false},
        GammaCase{"rgb_without_gama", 2, 0, true},
        GammaCase{"rgb_gama_1_over_2_2", 2, 45455, true},
        GammaCase{"rgb_gama_1_brighter", 2, 100000, false},
        GammaCase{"palette_gama_1_over_2_2", 3, 45455, true},
        GammaCase{"palette_gama_1_brighter", 3, 100000, false}),
    [](const ::testing::TestParamInfo<GammaCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
