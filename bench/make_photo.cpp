// SPDX-License-Identifier: MIT
// Writes a photo-like 24-bit PNG for the end-to-end measurement: smooth
// colour gradients, soft discs and a little grain, so that the file
// compresses and decodes like a photograph rather than like noise.
//
//   make_photo WIDTH HEIGHT OUT.png

#include <FreeImage.h>

#include <cstdio>
#include <cstdlib>

#include "synthetic_image.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_photo WIDTH HEIGHT OUT.png\n");
    return 2;
  }
  const int width = std::atoi(argv[1]);
  const int height = std::atoi(argv[2]);
  FIBITMAP* bitmap = MakePhotoBitmap(width, height);
  if (bitmap == nullptr) {
    std::fprintf(stderr, "cannot allocate %d x %d\n", width, height);
    return 1;
  }
  const bool saved = FreeImage_Save(FIF_PNG, bitmap, argv[3], PNG_DEFAULT);
  FreeImage_Unload(bitmap);
  if (!saved) {
    std::fprintf(stderr, "cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
