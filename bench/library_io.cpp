// SPDX-License-Identifier: MIT
// The image library's own share of a run of the tool, for
// bench/end_to_end.sh: the decode of the input (FreeImage_Load with default
// flags) and the save of the turned bitmap as "filtered.tif" (FreeImage_Save
// as TIFF with default options, LZW), each timed in this one process. The
// turn between them, RotateNearest, is not timed.
//
//   library_io INPUT ANGLE OUT.tif
//
// Prints "decode SECONDS save SECONDS" on one line.

#include <FreeImage.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "rotation.h"

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: library_io INPUT ANGLE OUT.tif\n");
    return 2;
  }
  const FREE_IMAGE_FORMAT format = FreeImage_GetFileType(argv[1], 0);
  auto start = std::chrono::steady_clock::now();
  FIBITMAP* source = FreeImage_Load(format, argv[1], 0);
  const double decode = SecondsSince(start);
  if (source == nullptr) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  FIBITMAP* rotated = RotateNearest(source, std::strtod(argv[2], nullptr));
  if (rotated == nullptr) {
    std::fprintf(stderr, "cannot turn %s\n", argv[1]);
    FreeImage_Unload(source);
    return 1;
  }
  // The source stays allocated during the save, as in the tool.
  start = std::chrono::steady_clock::now();
  const bool saved = FreeImage_Save(FIF_TIFF, rotated, argv[3], 0);
  const double save = SecondsSince(start);
  FreeImage_Unload(rotated);
  FreeImage_Unload(source);
  if (!saved) {
    std::fprintf(stderr, "cannot write %s\n", argv[3]);
    return 1;
  }
  std::printf("decode %.6f save %.6f\n", decode, save);
  return 0;
}
