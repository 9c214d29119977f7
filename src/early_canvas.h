// SPDX-License-Identifier: MIT
#ifndef SPINPIX_EARLY_CANVAS_H_
#define SPINPIX_EARLY_CANVAS_H_

#include <FreeImage.h>

#include <cstddef>

#include "read_hooks.h"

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
// `height` pixels of `bpp` bits (8 or 24) at the context's angle, and paints
// its background, when it fits in `room.bytes` and in the memory available
// together with two copies of the source's pixels (the reader child's and
// this process's). Asks `room.goes_on` between bands of the painting, and
// releases the canvas and stops when it says false. Returns the bytes of
// pixels it holds afterwards: 0 when it made no canvas, or does nothing
// because the context holds one already.
size_t MakeCanvasEarly(unsigned width, unsigned height, unsigned bpp,
                       void* context, const EarlyRoom& room = {});

// The read's pixels hook, with an EarlyCanvas as `context`: fills the early
// canvas with `source` turned, as RotateOntoEarlyCanvas would, when the
// canvas was made for the width, height and bits per pixel of `source` and
// `source` is a bitmap RotateNearest takes; when no early canvas was made
// and the turned picture needs at most 1 MiB, turns `source` with
// RotateNearest onto a canvas of its own. Does nothing otherwise, or when
// it has turned one already.
void FillEarlyCanvas(FIBITMAP* source, void* context);

// Returns `source` turned by the context's angle, exactly as RotateNearest
// returns it: the canvas FillEarlyCanvas filled from `source`, or else the
// early canvas filled now when that was made for the width, height and bits
// per pixel of `source`, or else a canvas of its own (one made for another
// size is released first). The early canvas is no longer held afterwards.
// REQUIRES: `source` is as RotateNearest requires.
FIBITMAP* RotateOntoEarlyCanvas(EarlyCanvas& early, FIBITMAP* source);

// Releases the early canvas, filled or not, if one is held (after a failed
// read, or when the source is not turned). A canvas that RotateOntoEarlyCanvas
// returned is the caller's, to release with ReleaseBitmap.
void ReleaseEarlyCanvas(EarlyCanvas& early);

#endif  // SPINPIX_EARLY_CANVAS_H_
