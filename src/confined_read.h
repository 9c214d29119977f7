// SPDX-License-Identifier: MIT
#ifndef SPINPIX_CONFINED_READ_H_
#define SPINPIX_CONFINED_READ_H_

#include <FreeImage.h>

#include <cstdint>

#include "image_io.h"

// Called by the confined read on this side with the size and depth of the
// image that the child is decoding, ahead of its pixels, and before this
// side allocates its own copy of them.
using EarlySizeHook = void (*)(unsigned width, unsigned height, unsigned bpp,
                               void* context);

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

// Loads the image at `path`, as ReadImageFile reads it (the format from the
// content, then from the extension; `flags` to the library's reader;
// `File "<path>" not found.` for an identified, readable format that fails
// to load), in a confined child process (ReadInConfinedChild), which adds
// its own outcomes for a reader that crashes, runs out of time or answers
// wrongly. Returns a bitmap the caller releases with FreeImage_Unload, or
// null. The tool's one way to read its input.
//
// Where the child learns the size from a header-only read before it decodes
// (files of 64 KiB or more in formats whose header is cheap to read), and
// the image is a standard bitmap of 8 or 24 bits per pixel, calls
// `hooks.early_size(width, height, bpp, hooks.context)` here while the
// child decodes. The size is the header's, which the decoded image need not
// match. Once the pixels of a bitmap the rotation takes are here, calls
// `hooks.pixels_here(bitmap, hooks.context)` while the child exits.
FIBITMAP* LoadImageFile(const char* path, int flags,
                        const ReadHooks& hooks = {});

// Reads the image at `path` with reader flags `flags` in the calling
// process, printing what a failed read prints, and calls `hook(format,
// context)` once a readable format is identified. Returns a bitmap the
// caller releases with FreeImage_Unload, or null.
using ImageReader = FIBITMAP* (*)(const char* path, int flags, FormatHook hook,
                                  void* context);

// The wall-clock time, in whole seconds, that a reader with a processor-time
// bound of `cpu_seconds` may take: twice that bound plus 10 s.
uint64_t ReaderWallSeconds(uint64_t cpu_seconds);

// Runs `reader` on `path` in a child process that is confined (see
// ConfineReader) and bounded in processor time and memory before it reads a
// byte, and rebuilds its result here through the library: type, depth,
// size, palette, resolution, and the pixels of a bitmap the rotation takes
// (any other kind comes back as a bitmap without pixels). Everything the
// child prints reaches standard output before this returns, and nothing
// twice. The answer is checked against what was allocated here and is
// accepted only when the child then releases its bitmap and exits normally.
// The child must have ended within `wall_seconds` of its start (0:
// ReaderWallSeconds of its processor-time bound, which follows the format
// once the child names it); one that has not is killed. Calls `hooks` as
// LoadImageFile does.
//
// When the child dies by a signal, runs out of processor time or of its
// wall-clock time, exits with a failure status or answers malformed, prints
// one message framed as the library's are (for the identified format,
// "(null)" before one was identified), then `File "<path>" not found.`, and
// returns null. When no child can be started or confined, the file is not
// read: prints one message in the same frame ("(null)" for the format),
// "The reader could not be started: <what> (<reason>)." or "The reader
// could not be confined: <what> (<reason>).", with the step that failed
// and the system's reason, then the not-found line, and returns null. The
// returned bitmap is the caller's, to release with FreeImage_Unload.
FIBITMAP* ReadInConfinedChild(const char* path, int flags, ImageReader reader,
                              uint64_t wall_seconds = 0,
                              const ReadHooks& hooks = {});

#endif  // SPINPIX_CONFINED_READ_H_
