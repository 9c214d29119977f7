// SPDX-License-Identifier: MIT
#include "turn_image.h"

#include <FreeImage.h>

#include <cstdio>

#include "angle.h"
#include "bitmap_memory.h"
#include "confined_read.h"
#include "early_canvas.h"
#include "image_io.h"
#include "output_guard.h"
#include "rotation.h"

bool TurnImageFile(const char* input_path, const char* angle_text,
                   const char* output_path) {
  // The angle is known before the read (its conversion prints nothing), so
  // that the destination can be allocated while the reader child decodes,
  // and filled while it exits.
  EarlyCanvas early;
  early.degrees = ParseAngle(angle_text);
  FIBITMAP* source = LoadImageFile(input_path, 0,
                                   {MakeCanvasEarly, FillEarlyCanvas, &early});
  if (source == nullptr) {
    ReleaseEarlyCanvas(early);
    return false;
  }

  bool written = false;
  if (!IsRotatableBitmap(source)) {
    std::printf("%s\n", "Unsupported color mode.");
  } else if (FIBITMAP* rotated = RotateOntoEarlyCanvas(early, source)) {
    const FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(output_path);
    if (format != FIF_UNKNOWN) {
      // SIGINT, SIGTERM or SIGHUP during the write or its check remove the
      // partial file before they end the run.
      StartOutputGuard(output_path);
      // The TIFF writer can report a failed write on standard error alone
      // and still call the save successful; the check reads the header back.
      written = FreeImage_Save(format, rotated, output_path, 0) &&
                CheckWrittenImage(output_path, rotated);
      StopOutputGuard();
    }
    ReleaseBitmap(rotated);
  }

  ReleaseEarlyCanvas(early);
  ReleaseBitmap(source);
  return written;
}
