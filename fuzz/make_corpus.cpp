// SPDX-License-Identifier: MIT
// Writes the fuzz targets' seed corpus: `make_fuzz_corpus <dir>` fills
// <dir>/image with small images in every format the image library both
// writes and reads, at 8 and 24 bits (and a few depths and types the tool
// refuses), whole and cut short, and <dir>/angle with angle texts.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "seed_images.h"

namespace fs = std::filesystem;

namespace {

// The file, a copy with two bytes that make the image target turn it by
// `degrees`, and copies cut at a few points.
void WriteVariants(const fs::path& dir, const std::string& name,
                   const std::string& bytes, double degrees) {
  WriteFile(dir / name, bytes);
  const auto sixteenths = static_cast<uint16_t>(static_cast<int>(degrees * 16));
  WriteFile(dir / (name + "-turn"), bytes +
                                        static_cast<char>(sixteenths & 0xFF) +
                                        static_cast<char>(sixteenths >> 8));
  for (size_t cut : {size_t{8}, size_t{40}, bytes.size() / 2,
                     bytes.size() - bytes.size() / 8}) {
    if (cut > 1 && cut < bytes.size()) {
      WriteFile(dir / (name + "-cut" + std::to_string(cut)),
                bytes.substr(0, cut));
    }
  }
}

void WriteImages(const fs::path& dir) {
  const double angles[] = {30, 90, -45, 180, 0.0625, 360};
  int count = 0;
  for (const SeedImage& image : LibraryWrittenImages()) {
    WriteVariants(dir, image.name, image.bytes, angles[count++ % 6]);
  }
}

void WriteAngles(const fs::path& dir) {
  const std::vector<std::string> texts = {
      "30",
      "-30.5",
      "+.5",
      "5.",
      "1d1",
      "1D+2",
      "2.5E-1",
      "7e",
      "7e+",
      "30.5xyz",
      "1.2.3",
      " \t\n\v\f\r12",
      "- 5",
      "abc",
      "",
      ".",
      "inf",
      "-infinity",
      "nan",
      "0x10",
      "0x1p3",
      "1e999",
      "-1e-999",
      "1e99999999999999999999",
      "0e99999999999999999999",
      "1.7976931348623158e308",
      "4.9406564584124654e-324",
      "2.5e-324",
      "2.2250738585072014e-308",
      "9007199254740993",
      "9007199254740993.00000000000000000000001",
      "-0",
      "0.1000000000000000055511151231257827021181583404541015625",
      "0." + std::string(400, '0') + "1e401",
      std::string(400, '9')};
  int n = 0;
  for (const std::string& text : texts) {
    WriteFile(dir / ("text" + std::to_string(n++)), text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  fs::create_directories(root / "image");
  fs::create_directories(root / "angle");
  WriteImages(root / "image");
  WriteAngles(root / "angle");
  return 0;
}
