// SPDX-License-Identifier: MIT
#ifndef SPINPIX_EARLY_CANVAS_H_
#define SPINPIX_EARLY_CANVAS_H_

#include <FreeImage.h>

// The destination made while the reader child decodes the source, from the
// size that the child sends ahead of the pixels.
struct EarlyCanvas {
  double degrees = 0.0;        // the angle it is made for
  FIBITMAP* canvas = nullptr;  // null until made
  // The source's width, height and bits per pixel that it is made for.
  unsigned width = 0;
  unsigned height = 0;
  unsigned bpp = 0;
};

// The read's early-size hook, with an EarlyCanvas as `context`: allocates
// the canvas that RotateNearest would allocate for a source of `width` x
// `height` pixels of `bpp` bits (8 or 24) at the context's angle, when it
// fits in the memory available together with two copies of the source's
// pixels (the reader child's and this process's). Does nothing when it does
// not fit or the context holds a canvas already.
void MakeCanvasEarly(unsigned width, unsigned height, unsigned bpp,
                     void* context);

// Returns `source` turned by the context's angle, exactly as RotateNearest
// returns it, filled into the early canvas when that was made for the
// width, height and bits per pixel of `source`; a canvas made for another
// size is released first. The early canvas is no longer held afterwards.
// REQUIRES: `source` is as RotateNearest requires.
FIBITMAP* RotateOntoEarlyCanvas(EarlyCanvas& early, FIBITMAP* source);

// Releases the early canvas, if one is held (after a failed read).
void ReleaseEarlyCanvas(EarlyCanvas& early);

#endif  // SPINPIX_EARLY_CANVAS_H_
