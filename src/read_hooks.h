// SPDX-License-Identifier: MIT
#ifndef SPINPIX_READ_HOOKS_H_
#define SPINPIX_READ_HOOKS_H_

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>

#include "image_io.h"

// What a caller of the confined read (confined_read.h) hands it: the read
// the child runs, and the work this side does while the child decodes.

// Asked by early work on this side between steps of a few milliseconds,
// with the `read` of an EarlyRoom: false once the read has failed (the
// child said so, or ended), when the work is wasted and should stop.
using ReadGoesOn = bool (*)(void* read);

// What early work on this side may take: `bytes` of memory, out of the
// read's one budget, beyond the child's share and this side's copy of the
// pixels; `goes_on(read)`, when not null, to be asked between steps.
struct EarlyRoom {
  size_t bytes = SIZE_MAX;
  ReadGoesOn goes_on = nullptr;
  void* read = nullptr;
};

// Called by the confined read on this side with the size and depth of the
// image that the child is decoding, ahead of its pixels, and the room the
// work may take. Returns how many bytes of memory it holds afterwards.
using EarlySizeHook = size_t (*)(unsigned width, unsigned height, unsigned bpp,
                                 void* context, const EarlyRoom& room);

// Called by the confined read on this side with the bitmap once its pixels
// are here, while the child releases its own copy and exits. The read's
// verdict comes after the hook returns: when the child then fails, the
// read releases the bitmap and returns null, so the hook keeps no reference
// to it, and whatever it made from it is for its caller to discard.
using PixelsHook = void (*)(FIBITMAP* bitmap, void* context);

// What a caller does on this side while the confined child works; each hook
// may be null, and both get `context`.
struct ReadHooks {
  EarlySizeHook early_size = nullptr;
  PixelsHook pixels_here = nullptr;
  void* context = nullptr;
};

// Reads the image that `input` opens, named `path`, with reader flags
// `flags` in the calling process, printing what a failed read prints, and
// calls `hook(format, context)` once a readable format is identified.
// Returns a bitmap the caller releases with FreeImage_Unload, or null.
// ReadImageInput is one; the confined child runs one.
using ImageReader = FIBITMAP* (*)(const char* path, const InputSource& input,
                                  int flags, FormatHook hook, void* context);

#endif  // SPINPIX_READ_HOOKS_H_
