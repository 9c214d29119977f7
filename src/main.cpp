// SPDX-License-Identifier: MIT
// spinpix: turns one image by an angle in degrees with nearest-neighbour
// sampling and writes the result to "filtered.tif" in the working directory.
// Every message goes to standard output; the exit status is 0 on every run
// that no signal ends.

#include <cstdio>

#include "confined_read.h"
#include "image_io.h"
#include "turn_image.h"

int main(int argc, char** argv) {
  InstallLibraryMessageHandlers();

  if (argc != 3) {
    std::fputs("Usage : spinpix <input_file> <angle (double degrees)>\n",
               stdout);
    return 0;
  }

  TurnImageFile(argv[1], argv[2], "filtered.tif");
  // The reader child has exited meanwhile; reaped, its processor time and
  // memory count in the run's.
  ReapReaders();
  return 0;
}
