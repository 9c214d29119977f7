// SPDX-License-Identifier: MIT
#ifndef SPINPIX_CONFINED_READ_H_
#define SPINPIX_CONFINED_READ_H_

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>

#include "read_bounds.h"
#include "read_hooks.h"

// The hook types (EarlyRoom, ReadHooks, ImageReader and the rest) are
// read_hooks.h's; ReaderWallSeconds is read_bounds.h's.

// Loads the image at `path`, as ReadImageFile reads it (the format from the
// content, then from the extension; `flags` to the library's reader;
// `File "<path>" not found.` for an identified, readable format that fails
// to load), in a confined child process (ReadInConfinedChild), which adds
// its own outcomes for a reader that crashes, runs out of time or answers
// wrongly. Returns a bitmap the caller releases with FreeImage_Unload, or
// null. The tool's one way to read its input.
//
// The child reports the size that the file's header claims, where a
// header-only read gives it, before it decodes; a claim of more bytes of
// pixels than a file of that format and size can hold (DecodedBytesBound)
// ends the read at once, and the child may never hold more than that bound.
// Where the claim is a standard bitmap of 8 or 24 bits per pixel and the file
// has 64 KiB or more, calls `hooks.early_size(width, height, bpp,
// hooks.context, room)` here while the child decodes. The size is the
// header's, which the decoded image need not match. Once the pixels of a
// bitmap the rotation takes are here, calls `hooks.pixels_here(bitmap,
// hooks.context)` while the child exits. The bitmap returned is released
// with ReleaseBitmap (its pixels may be mapped, bitmap_memory.h).
FIBITMAP* LoadImageFile(const char* path, int flags,
                        const ReadHooks& hooks = {});

// Opens the input at `path` here, read-only, and runs `reader` on it in a
// child process that is confined (see ConfineReader) and bounded in
// processor time and memory before it reads a byte, and that reads only
// through the descriptor it is handed (`reader` gets an InputSource over
// it; -1 where the open failed, so that the reader reports the failed open
// as the library would). Rebuilds its result here through the library:
// type, depth, size, palette, resolution, and the pixels of a bitmap the
// rotation takes (any other kind comes back as a bitmap without pixels).
// Everything the child prints comes through this side (output_relay.h):
// written to this process's standard output and error, vetted, in the
// order printed, before this returns and before any line of its own. The
// answer is checked against what was allocated here and is accepted only
// when the child then says it has released its bitmap (after which it
// exits, and is reaped by a later read or by ReapReaders). The child
// must have ended within `wall_seconds` of its start (0: ReaderWallSeconds
// of its processor-time bound, which follows the format once the child
// names it); one that has not is killed. Calls `hooks` as LoadImageFile
// does. The returned bitmap is released with ReleaseBitmap.
//
// The child's memory and this side's (its copy of the pixels, what the
// early hook holds) share one budget, AvailableMemoryBytes() when the read
// starts: the child may have half of it, or less once its format is known
// (DecodedBytesBound), this side's copy of the pixels is allocated only
// within what is left, and the early hook gets what is left beyond that.
//
// When the header claims more than its file can hold, prints "The image
// claims <w> x <h> pixels of <bpp> bits (<n> bytes); a <size>-byte <format>
// file can hold at most <m> bytes of pixels." framed as the library's
// messages are, then `File "<path>" not found.`, and returns null.
// When the child prints more than kReaderOutputCap bytes, it is killed, and
// the read prints "The reader printed more than <cap> bytes." framed as
// below. When the child dies by a signal, runs out of processor time or of
// its wall-clock time, exits with a failure status or answers malformed,
// prints one message framed as the library's are (for the identified
// format, "(null)" before one was identified), then `File "<path>" not
// found.`, and returns null. When no child can be started or confined, the file
// is not read: prints one message in the same frame ("(null)" for the format),
// "The reader could not be started: <what> (<reason>)." or "The reader
// could not be confined: <what> (<reason>).", with the step that failed
// and the system's reason, then the not-found line, and returns null. The
// returned bitmap is the caller's, to release with ReleaseBitmap.
FIBITMAP* ReadInConfinedChild(const char* path, int flags, ImageReader reader,
                              uint64_t wall_seconds = 0,
                              const ReadHooks& hooks = {});

// Waits for the children of earlier reads that answered and have not been
// reaped yet, so that their resource use counts in this process's children
// (wait4, /usr/bin/time). A process that read should call it before it
// exits. Each child gets a short while after its release to exit (reaping.h)
// and is killed then: this never waits for one without a deadline.
void ReapReaders();

#endif  // SPINPIX_CONFINED_READ_H_
