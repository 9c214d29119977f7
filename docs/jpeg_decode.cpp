// SPDX-License-Identifier: MIT
// Measures how the image library's default JPEG decode (flags 0, which the
// tool uses) differs from its JPEG_ACCURATE decode, for README.md
// ("Formats and depths") and the man page. Not part of the tool.
//
//   jpeg_decode                  photo-like pictures of 300 x 200 and
//                                3000 x 2000, saved by the library as JPEG
//                                (its default quality 75 with 4:2:0 chroma,
//                                then 4:4:4, then grey)
//   jpeg_decode FILE.jpg ...     those files
//   jpeg_decode photo W H OUT.jpg
//                                a photo-like picture saved as JPEG with the
//                                library's defaults
//   jpeg_decode dump FILE.jpg FLAGS OUT.pnm
//                                FILE decoded with FLAGS (0 or 2, the value
//                                of JPEG_ACCURATE), written as binary PNM

#include <FreeImage.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "synthetic_image.h"

namespace {

// Compares the two decodes of the JPEG file at `path` and prints one line.
bool Compare(const std::string& path, const std::string& label) {
  FIBITMAP* fast = FreeImage_Load(FIF_JPEG, path.c_str(), 0);
  FIBITMAP* accurate = FreeImage_Load(FIF_JPEG, path.c_str(), JPEG_ACCURATE);
  bool ok = fast != nullptr && accurate != nullptr &&
            FreeImage_GetBPP(fast) == FreeImage_GetBPP(accurate);
  if (ok) {
    const unsigned width = FreeImage_GetWidth(fast);
    const unsigned height = FreeImage_GetHeight(fast);
    const unsigned bytes = FreeImage_GetBPP(fast) / 8;
    double pixels_differing = 0, samples_differing = 0;
    std::vector<double> by_difference(256, 0);  // pixels by largest difference
    int largest = 0;
    for (unsigned y = 0; y < height; ++y) {
      const BYTE* a = FreeImage_GetScanLine(fast, static_cast<int>(y));
      const BYTE* b = FreeImage_GetScanLine(accurate, static_cast<int>(y));
      for (unsigned x = 0; x < width; ++x) {
        int pixel_largest = 0;
        for (unsigned i = 0; i < bytes; ++i) {
          const int d = std::abs(a[bytes * x + i] - b[bytes * x + i]);
          samples_differing += d != 0;
          if (d > pixel_largest) pixel_largest = d;
        }
        pixels_differing += pixel_largest != 0;
        ++by_difference[static_cast<size_t>(pixel_largest)];
        if (pixel_largest > largest) largest = pixel_largest;
      }
    }
    const double pixels = static_cast<double>(width) * height;
    std::printf(
        "%-34s %5u x %-5u %2u bits: %5.1f%% of pixels differ "
        "(%5.1f%% of samples), by at most %d; by more than 2: "
        "%.2f%%; pixels by largest difference:",
        label.c_str(), width, height, 8 * bytes,
        100.0 * pixels_differing / pixels,
        100.0 * samples_differing / (pixels * bytes), largest,
        100.0 * (pixels_differing - by_difference[1] - by_difference[2]) /
            pixels);
    for (int d = 1; d <= largest; ++d) {
      std::printf(" %d: %.3g%%", d, 100.0 * by_difference[d] / pixels);
    }
    std::printf("\n");
  } else {
    std::fprintf(stderr, "%s: cannot decode\n", path.c_str());
  }
  FreeImage_Unload(fast);
  FreeImage_Unload(accurate);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "dump") {
    FIBITMAP* bitmap = FreeImage_Load(FIF_JPEG, argv[2], std::atoi(argv[3]));
    const bool saved =
        bitmap != nullptr &&
        FreeImage_Save(FreeImage_GetBPP(bitmap) == 8 ? FIF_PGMRAW : FIF_PPMRAW,
                       bitmap, argv[4], 0);
    FreeImage_Unload(bitmap);
    return saved ? 0 : 1;
  }
  if (argc == 5 && std::string(argv[1]) == "photo") {
    FIBITMAP* photo = MakePhotoBitmap(std::atoi(argv[2]), std::atoi(argv[3]));
    const bool saved = photo != nullptr &&
                       FreeImage_Save(FIF_JPEG, photo, argv[4], JPEG_DEFAULT);
    FreeImage_Unload(photo);
    return saved ? 0 : 1;
  }
  bool ok = true;
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) ok = Compare(argv[i], argv[i]) && ok;
    return ok ? 0 : 1;
  }
  char directory[] = "/tmp/jpeg-decode-XXXXXX";
  if (mkdtemp(directory) == nullptr) return 1;
  const std::string path = std::string(directory) + "/photo.jpg";
  for (const auto& [width, height] :
       {std::pair{300, 200}, std::pair{3000, 2000}}) {
    FIBITMAP* photo = MakePhotoBitmap(width, height);
    FIBITMAP* grey = photo ? FreeImage_ConvertToGreyscale(photo) : nullptr;
    if (grey == nullptr) return 1;
    const struct {
      const char* label;
      FIBITMAP* bitmap;
      int flags;
    } files[] = {{"photo-like, quality 75, 4:2:0", photo, JPEG_DEFAULT},
                 {"photo-like, quality 75, 4:4:4", photo, JPEG_SUBSAMPLING_444},
                 {"photo-like, quality 75, grey", grey, JPEG_DEFAULT}};
    for (const auto& file : files) {
      ok = FreeImage_Save(FIF_JPEG, file.bitmap, path.c_str(), file.flags) &&
           Compare(path, file.label) && ok;
    }
    FreeImage_Unload(grey);
    FreeImage_Unload(photo);
  }
  std::remove(path.c_str());
  std::remove(directory);
  return ok ? 0 : 1;
}
