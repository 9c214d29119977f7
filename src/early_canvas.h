// SPDX-License-Identifier: MIT
#ifndef SPINPIX_EARLY_CANVAS_H_
#define SPINPIX_EARLY_CANVAS_H_

#include <FreeImage.h>

// The destination made while the reader child decodes the source, from the
// size that the child sends ahead of the pixels.
struct EarlyCanvas {
  double degrees = 0.0;        // the angle it is made for
  FIBITMAP* canvas = nullptr;  // null until made
  // The canvas once FillEarlyCanvas has filled it, and the source it was
  // filled from.
  FIBITMAP* rotated = nullptr;
  const FIBITMAP* rotated_from = nullptr;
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

// The read's pixels hook, with an EarlyCanvas as `context`: fills the early
// canvas with `source` turned, as RotateOntoEarlyCanvas would, when the
// canvas was made for the width, height and bits per pixel of `source` and
// `source` is a bitmap RotateNearest takes. Does nothing otherwise, or
// when it has filled one already.
void FillEarlyCanvas(FIBITMAP* source, void* context);

// Returns `source` turned by the context's angle, exactly as RotateNearest
// returns it: the canvas FillEarlyCanvas filled from `source`, or else the
// early canvas filled now when that was made for the width, height and bits
// per pixel of `source`, or else a canvas of its own (one made for another
// size is released first). The early canvas is no longer held afterwards.
// REQUIRES: `source` is as RotateNearest requires.
FIBITMAP* RotateOntoEarlyCanvas(EarlyCanvas& early, FIBITMAP* source);

// Releases the early canvas, filled or not, if one is held (after a failed
// read, or when the source is not turned).
void ReleaseEarlyCanvas(EarlyCanvas& early);

#endif  // SPINPIX_EARLY_CANVAS_H_
