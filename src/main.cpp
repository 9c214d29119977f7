// SPDX-License-Identifier: MIT
// spinpix: turns one image by an angle in degrees with nearest-neighbour
// sampling and writes the result to "filtered.tif" in the working directory.
// Every message goes to standard output; the exit status is 0 on every run
// that no signal ends.

#include <FreeImage.h>

#include <cstdio>

#include "angle.h"
#include "bitmap_memory.h"
#include "confined_read.h"
#include "early_canvas.h"
#include "image_io.h"
#include "output_guard.h"
#include "rotation.h"

int main(int argc, char** argv) {
  InstallLibraryMessageHandlers();

  if (argc != 3) {
    std::fputs("Usage : spinpix <input_file> <angle (double degrees)>\n",
               stdout);
    return 0;
  }

  // The angle is known before the read (its conversion prints nothing), so
  // that the destination can be allocated while the reader child decodes,
  // and filled while it exits.
  EarlyCanvas early;
  early.degrees = ParseAngle(argv[2]);
  FIBITMAP* source = LoadImageFile(argv[1], 0,
                                   {MakeCanvasEarly, FillEarlyCanvas, &early});
  if (source == nullptr) {
    ReleaseEarlyCanvas(early);
    ReapReaders();
    return 0;
  }

  if (!IsRotatableBitmap(source)) {
    std::printf("%s\n", "Unsupported color mode.");
  } else if (FIBITMAP* rotated = RotateOntoEarlyCanvas(early, source)) {
    const char* const output_name = "filtered.tif";
    const FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(output_name);
    if (format != FIF_UNKNOWN) {
      // SIGINT, SIGTERM or SIGHUP during the write or its check remove the
      // partial file before they end the run.
      StartOutputGuard(output_name);
      // The TIFF writer can report a failed write on standard error alone
      // and still call the save successful; the check reads the header back.
      if (FreeImage_Save(format, rotated, output_name, 0)) {
        CheckWrittenImage(output_name, rotated);
      }
      StopOutputGuard();
    }
    ReleaseBitmap(rotated);
  }

  ReleaseEarlyCanvas(early);
  ReleaseBitmap(source);
  // The reader child has exited meanwhile; reaped, its processor time and
  // memory count in the run's.
  ReapReaders();
  return 0;
}
